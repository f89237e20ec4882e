#include "engine/dats_row_memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <new>

namespace qv {

namespace {

// Chunks are whole multiples of the huge page size and aligned to it, so that the kernel can back
// them with huge pages.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kHeader = 8;  // the block's pool pointer

std::atomic<bool> g_use_huge_pages{true};

std::byte* MapAligned(std::size_t size) {
  // Over-map by one huge page and trim both ends to get an aligned region.
  std::size_t span = size + kHugePage;
  void* p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED)
    throw std::bad_alloc();
  auto base = reinterpret_cast<std::uintptr_t>(p);
  std::uintptr_t aligned = (base + kHugePage - 1) & ~(kHugePage - 1);
  std::size_t head = aligned - base;
  std::size_t tail = span - head - size;
  if (head > 0)
    munmap(p, head);
  if (tail > 0)
    munmap(reinterpret_cast<void*>(aligned + size), tail);
  if (g_use_huge_pages.load(std::memory_order_relaxed)) {
    madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  }
  return reinterpret_cast<std::byte*>(aligned);
}

}  // namespace

RowBlockPool::RowBlockPool(std::uint32_t block_size)
    : block_size_(block_size),
      stride_(static_cast<std::uint32_t>((kHeader + std::max<std::uint32_t>(block_size, 8) + 7) &
                                         ~std::size_t{7})) {}

RowBlockPool::~RowBlockPool() {
  for (const Chunk& c : chunks_)
    munmap(c.base, c.size);
}

void RowBlockPool::SetUseHugePages(bool value) {
  g_use_huge_pages.store(value, std::memory_order_relaxed);
}

bool RowBlockPool::UseHugePages() {
  return g_use_huge_pages.load(std::memory_order_relaxed);
}

void RowBlockPool::NewChunk() {
  // At least 64 blocks per chunk; fresh mappings are zero-filled by the kernel.
  std::size_t want = std::max<std::size_t>(kHugePage, std::size_t{stride_} * 64);
  want = (want + kHugePage - 1) & ~(kHugePage - 1);
  std::byte* base = MapAligned(want);
  chunks_.push_back({base, want});
  mapped_ += want;
  bump_ = base;
  bump_end_ = base + want;
}

std::byte* RowBlockPool::Allocate() {
  std::byte* payload;
  if (free_ != nullptr) {
    payload = free_;
    std::memcpy(&free_, payload, sizeof(free_));
    std::memset(payload, 0, block_size_);
  } else {
    if (bump_ == nullptr || static_cast<std::size_t>(bump_end_ - bump_) < stride_)
      NewChunk();
    std::byte* header = bump_;
    bump_ += stride_;
    RowBlockPool* self = this;
    std::memcpy(header, &self, sizeof(self));
    payload = header + kHeader;  // fresh memory: already zero
  }
  ++live_;
  return payload;
}

void RowBlockPool::Free(std::byte* block) {
  if (block == nullptr)
    return;
  RowBlockPool* pool;
  std::memcpy(&pool, block - kHeader, sizeof(pool));
  std::memcpy(block, &pool->free_, sizeof(pool->free_));
  pool->free_ = block;
  assert(pool->live_ > 0);
  --pool->live_;
}

void RowBlockPool::ReleaseAll() {
  assert(live_ == 0);
  for (const Chunk& c : chunks_)
    munmap(c.base, c.size);
  chunks_.clear();
  mapped_ = 0;
  bump_ = bump_end_ = nullptr;
  free_ = nullptr;
}

RowBlockPool& RowMemory::Pool(std::uint32_t size) {
  for (auto& p : pools_) {
    if (p->BlockSize() == size)
      return *p;
  }
  pools_.push_back(std::make_unique<RowBlockPool>(size));
  return *pools_.back();
}

void RowMemory::Trim() {
  for (auto& p : pools_) {
    if (p->Live() == 0)
      p->ReleaseAll();
  }
}

std::size_t RowMemory::MappedBytes() const {
  std::size_t n = 0;
  for (const auto& p : pools_)
    n += p->MappedBytes();
  return n;
}

}  // namespace qv
