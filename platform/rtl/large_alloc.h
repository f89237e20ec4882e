#pragma once
// Memory for large arrays. A block of 2 MiB or more sits on a 2 MiB boundary and asks for
// transparent huge pages: filling it costs a page fault per 2 MiB instead of one per 4 KiB, and
// reading it at random misses the translation cache far less often. Smaller blocks come from
// the heap as usual.
//
//   std::byte* p = AllocateLarge(n);   // not zeroed; release with FreeLarge
//   std::vector<std::uint64_t, LargeAllocator<std::uint64_t>> heads(n);

#include <cstddef>
#include <new>

namespace qv {

// `size` bytes (at least 1), aligned for any type. Throws std::bad_alloc.
std::byte* AllocateLarge(std::size_t size);
// Releases a block of AllocateLarge. nullptr is ignored.
void FreeLarge(void* block) noexcept;

// Sets the process's heap up for programs that build and free arrays of tens of megabytes (a
// sort's work arrays, a view's rows): such blocks come from the heap and go back to it for the
// next one, instead of being mapped and unmapped each time. Unmapping memory empties the
// processor's address-translation caches, so the next steps would find every page cold; the heap
// gives its free memory back only above 256 MiB, or before a block too large for it is mapped
// (AllocateLarge). Called once at the start of the program.
void TuneHeapForLargeArrays();

template <class T>
struct LargeAllocator {
  using value_type = T;
  LargeAllocator() = default;
  template <class U>
  LargeAllocator(const LargeAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T))
      throw std::bad_alloc();
    return reinterpret_cast<T*>(AllocateLarge(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t) noexcept { FreeLarge(p); }
  template <class U>
  bool operator==(const LargeAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace qv
