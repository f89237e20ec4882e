#include "platform/rtl/large_alloc.h"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace qv {

namespace {

constexpr std::size_t kHeapLimit = std::size_t{32} << 20;  // larger blocks are mapped

}  // namespace

std::byte* AllocateLarge(std::size_t size) {
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  const bool huge = size >= kHugePage;
  // A block the heap does not hold is new memory: the heap first gives back what it keeps free
  // (see TuneHeapForLargeArrays), so that the two do not add up.
  if (size >= kHeapLimit)
    ::malloc_trim(0);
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

void TuneHeapForLargeArrays() {
  // The largest threshold the allocator takes on 64-bit systems; a fixed one also stops it
  // from adjusting itself after the first large block is freed.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapLimit));
  ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

}  // namespace qv
