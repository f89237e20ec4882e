#include "platform/rtl/large_alloc.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace qv {

std::byte* AllocateLarge(std::size_t size) {
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  const bool huge = size >= kHugePage;
  const std::size_t align = huge ? kHugePage : alignof(std::max_align_t);
  if (size > SIZE_MAX - align)
    throw std::bad_alloc();
  const std::size_t rounded = std::max((size + align - 1) / align * align, align);
  void* p = nullptr;
  if (::posix_memalign(&p, align, rounded) != 0)
    throw std::bad_alloc();
  if (huge)
    ::madvise(p, rounded, MADV_HUGEPAGE);
  return static_cast<std::byte*>(p);
}

void FreeLarge(void* block) noexcept {
  std::free(block);
}

}  // namespace qv
