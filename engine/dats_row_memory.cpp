#include "engine/dats_row_memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

namespace qv {

namespace {

// Chunks are whole multiples of the huge page size and aligned to it, so that the kernel can back
// them with huge pages.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kHeader = 8;  // the block's pool pointer

std::atomic<bool> g_use_huge_pages{true};

// Released chunks kept mapped for the next pool that needs one.
struct Spares {
  std::mutex lock;
  std::vector<std::pair<std::byte*, std::pair<std::size_t, bool>>> chunks;  // base, size, huge
  std::size_t bytes = 0;
  std::size_t limit = std::size_t{1} << 30;
};

Spares& TheSpares() {
  static Spares* spares = new Spares();  // never destroyed: pools may end after static exit
  return *spares;
}

// Keeps the chunk for reuse when it fits under the limit, else unmaps it.
void GiveBack(std::byte* base, std::size_t size, bool huge) {
  Spares& sp = TheSpares();
  {
    std::lock_guard<std::mutex> guard(sp.lock);
    if (sp.bytes + size <= sp.limit) {
      sp.chunks.push_back({base, {size, huge}});
      sp.bytes += size;
      return;
    }
  }
  munmap(base, size);
}

// A spare chunk of exactly `size` bytes and the same page policy, or nullptr.
std::byte* TakeSpare(std::size_t size, bool huge) {
  Spares& sp = TheSpares();
  std::lock_guard<std::mutex> guard(sp.lock);
  for (std::size_t i = sp.chunks.size(); i-- > 0;) {
    if (sp.chunks[i].second.first == size && sp.chunks[i].second.second == huge) {
      std::byte* base = sp.chunks[i].first;
      sp.chunks.erase(sp.chunks.begin() + static_cast<std::ptrdiff_t>(i));
      sp.bytes -= size;
      return base;
    }
  }
  return nullptr;
}

// Unmaps spares until at most `keep` bytes are left.
void TrimSpares(std::size_t keep) {
  Spares& sp = TheSpares();
  std::vector<std::pair<std::byte*, std::size_t>> drop;
  {
    std::lock_guard<std::mutex> guard(sp.lock);
    while (sp.bytes > keep && !sp.chunks.empty()) {
      drop.emplace_back(sp.chunks.back().first, sp.chunks.back().second.first);
      sp.bytes -= sp.chunks.back().second.first;
      sp.chunks.pop_back();
    }
  }
  for (const auto& [base, size] : drop)
    munmap(base, size);
}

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

std::byte* RowChunks::Add(std::size_t size, bool& reused) {
  const bool huge = RowBlockPool::UseHugePages();
  std::byte* base = TakeSpare(size, huge);
  reused = base != nullptr;
  if (base == nullptr)
    base = MapAligned(size);
  chunks_.push_back({base, size, huge});
  mapped_ += size;
  return base;
}

void RowChunks::Release(bool unmap) {
  for (const Chunk& c : chunks_) {
    if (unmap)
      munmap(c.base, c.size);
    else
      GiveBack(c.base, c.size, c.huge);
  }
  chunks_.clear();
  mapped_ = 0;
}

RowBlockPool::RowBlockPool(std::uint32_t block_size)
    : block_size_(block_size),
      stride_(static_cast<std::uint32_t>((kHeader + std::max<std::uint32_t>(block_size, 8) + 7) &
                                         ~std::size_t{7})) {}

RowBlockPool::~RowBlockPool() {
  // Chunks that still hold blocks in use are never handed to another pool.
  chunks_.Release(live_ != 0);
}

void RowBlockPool::SetUseHugePages(bool value) {
  g_use_huge_pages.store(value, std::memory_order_relaxed);
}

bool RowBlockPool::UseHugePages() {
  return g_use_huge_pages.load(std::memory_order_relaxed);
}

void RowBlockPool::SetSpareLimit(std::size_t bytes) {
  {
    Spares& sp = TheSpares();
    std::lock_guard<std::mutex> guard(sp.lock);
    sp.limit = bytes;
  }
  TrimSpares(bytes);
}

std::size_t RowBlockPool::SpareLimit() {
  Spares& sp = TheSpares();
  std::lock_guard<std::mutex> guard(sp.lock);
  return sp.limit;
}

std::size_t RowBlockPool::SpareBytes() {
  Spares& sp = TheSpares();
  std::lock_guard<std::mutex> guard(sp.lock);
  return sp.bytes;
}

void RowBlockPool::ReleaseSpares() {
  TrimSpares(0);
}

void RowBlockPool::NewChunk() {
  // At least 64 blocks per chunk; fresh mappings are zero-filled by the kernel, reused ones are
  // zeroed block by block as they are cut.
  std::size_t want = std::max<std::size_t>(kHugePage, std::size_t{stride_} * 64);
  want = (want + kHugePage - 1) & ~(kHugePage - 1);
  std::byte* base = chunks_.Add(want, bump_dirty_);
  bump_ = base;
  bump_end_ = base + want;
}

std::byte* RowBlockPool::AllocateRaw() {
  std::byte* payload;
  if (free_ != nullptr) {
    payload = free_;
    std::memcpy(&free_, payload, sizeof(free_));
  } else {
    if (bump_ == nullptr || static_cast<std::size_t>(bump_end_ - bump_) < stride_)
      NewChunk();
    std::byte* header = bump_;
    bump_ += stride_;
    RowBlockPool* self = this;
    std::memcpy(header, &self, sizeof(self));
    payload = header + kHeader;
  }
  ++live_;
  return payload;
}

std::byte* RowBlockPool::Allocate() {
  return AllocatePrefixZeroed(block_size_);
}

std::byte* RowBlockPool::AllocatePrefixZeroed(std::uint32_t zeroed) {
  // Only a block cut from a fresh chunk is known to be zero.
  const bool fresh = free_ == nullptr && !bump_dirty_ && bump_ != nullptr &&
                     static_cast<std::size_t>(bump_end_ - bump_) >= stride_;
  std::byte* payload = AllocateRaw();
  if (!fresh)
    std::memset(payload, 0, std::min(zeroed, block_size_));
  return payload;
}

void* RowBlockPool::AllocateHeap(std::size_t size) {
  auto* header = static_cast<std::byte*>(::operator new(size + kHeader));
  std::memset(header, 0, kHeader);
  return header + kHeader;
}

void RowBlockPool::FreeAny(void* block) {
  if (block == nullptr)
    return;
  auto* payload = static_cast<std::byte*>(block);
  RowBlockPool* pool;
  std::memcpy(&pool, payload - kHeader, sizeof(pool));
  if (pool == nullptr)
    ::operator delete(payload - kHeader);
  else
    Free(payload);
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
  chunks_.Release();
  bump_ = bump_end_ = nullptr;
  bump_dirty_ = false;
  free_ = nullptr;
}

PackedArena::~PackedArena() {
  chunks_.Release(live_ != 0);
}

std::byte* PackedArena::Allocate(std::uint32_t size) {
  assert(size > 0 && size <= kMaxBlock);
  const std::size_t stride = (std::size_t{size} + 7) & ~std::size_t{7};
  if (bump_ == nullptr || static_cast<std::size_t>(bump_end_ - bump_) < stride) {
    bool reused;  // packed blocks are written whole: a dirty chunk does
    std::byte* base = chunks_.Add(kHugePage, reused);
    bump_ = base;
    bump_end_ = base + kHugePage;
  }
  std::byte* block = bump_;
  bump_ += stride;
  ++live_;
  return block;
}

void PackedArena::Free(std::byte* block) {
  if (block == nullptr)
    return;
  assert(live_ > 0);
  --live_;
}

void PackedArena::ReleaseAll() {
  assert(live_ == 0);
  chunks_.Release();
  bump_ = bump_end_ = nullptr;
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
  if (packed_.Live() == 0)
    packed_.ReleaseAll();
}

std::size_t RowMemory::MappedBytes() const {
  std::size_t n = 0;
  for (const auto& p : pools_)
    n += p->MappedBytes();
  return n + packed_.MappedBytes();
}

}  // namespace qv
