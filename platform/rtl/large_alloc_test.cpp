/*
 * Checks AllocateLarge alignment on both sides of the 2 MiB threshold, and that a vector can grow
 * through LargeAllocator.
 */
#include "platform/rtl/large_alloc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace qv {
namespace {

TEST(LargeAlloc, BlocksOfAHugePageOrMoreStartOnAHugePageBoundary) {
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  // 40 MiB lies above the 32 MiB heap limit, so it also takes the malloc_trim path.
  for (std::size_t size : {std::size_t{1}, std::size_t{4096}, kHugePage - 1, kHugePage,
                           3 * kHugePage + 5, std::size_t{40} << 20}) {
    std::byte* p = AllocateLarge(size);
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    EXPECT_EQ(at % (size >= kHugePage ? kHugePage : alignof(std::max_align_t)), 0u) << size;
    std::memset(p, 0x5A, size);  // the whole block is usable
    FreeLarge(p);
  }
  FreeLarge(nullptr);
}

TEST(LargeAlloc, AVectorGrowsThroughTheAllocator) {
  std::vector<std::uint64_t, LargeAllocator<std::uint64_t>> v;
  for (std::uint64_t i = 0; i < 600000; ++i)
    v.push_back(i * 3);
  EXPECT_EQ(v[599999], 599999u * 3);
  // 600000 eight-byte elements need over 2 MiB, so the final buffer has huge-page alignment.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v.data()) % (std::size_t{2} << 20), 0u);
}

}  // namespace
}  // namespace qv
