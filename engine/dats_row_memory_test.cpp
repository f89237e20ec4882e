#include "engine/dats_row_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace qv {
namespace {

// Restores the process-wide spare limit a test changed.
class SpareLimitScope {
 public:
  explicit SpareLimitScope(std::size_t bytes) : saved_(RowBlockPool::SpareLimit()) {
    RowBlockPool::SetSpareLimit(bytes);
  }
  ~SpareLimitScope() { RowBlockPool::SetSpareLimit(saved_); }
  SpareLimitScope(const SpareLimitScope&) = delete;
  SpareLimitScope& operator=(const SpareLimitScope&) = delete;

 private:
  std::size_t saved_;
};

// Fills a pool past its first chunk with dirty blocks, then frees them all.
std::size_t DirtyAndRelease(std::uint32_t size, std::size_t count) {
  RowMemory memory;
  std::vector<std::byte*> blocks;
  for (std::size_t i = 0; i < count; ++i) {
    blocks.push_back(memory.Allocate(size));
    std::memset(blocks.back(), 0xAB, size);
  }
  for (std::byte* b : blocks)
    RowMemory::Free(b);
  const std::size_t mapped = memory.MappedBytes();
  memory.Trim();
  EXPECT_EQ(memory.MappedBytes(), 0u);
  return mapped;
}

// Chunks a table lets go are handed to the next one: blocks cut from them must read as zero
// (a row buffer's null flags and slots start cleared), whatever the earlier owner left there.
TEST(RowMemory, ReusedChunksGiveZeroedBlocks) {
  SpareLimitScope limit(std::size_t{64} << 20);
  RowBlockPool::ReleaseSpares();
  const std::uint32_t size = 680;
  const std::size_t count = 7000;  // more than one 2 MiB chunk
  const std::size_t mapped = DirtyAndRelease(size, count);
  ASSERT_GE(RowBlockPool::SpareBytes(), mapped);

  RowMemory next;
  std::vector<std::byte*> blocks;
  for (std::size_t i = 0; i < count; ++i) {
    std::byte* b = next.Allocate(size);
    bool zero = true;
    for (std::uint32_t k = 0; k < size; ++k)
      zero = zero && b[k] == std::byte{0};
    ASSERT_TRUE(zero) << "block " << i;
    blocks.push_back(b);
  }
  EXPECT_EQ(RowBlockPool::SpareBytes(), 0u);  // every spare went back into use
  for (std::byte* b : blocks)
    RowMemory::Free(b);
}

// The limit bounds what is kept; zero unmaps at once, lowering it drops the excess.
TEST(RowMemory, SpareLimit) {
  {
    SpareLimitScope limit(0);
    DirtyAndRelease(64, 100);
    EXPECT_EQ(RowBlockPool::SpareBytes(), 0u);
  }
  {
    SpareLimitScope limit(std::size_t{64} << 20);
    RowBlockPool::ReleaseSpares();
    DirtyAndRelease(64, 100);
    EXPECT_GT(RowBlockPool::SpareBytes(), 0u);
    RowBlockPool::SetSpareLimit(0);
    EXPECT_EQ(RowBlockPool::SpareBytes(), 0u);
  }
}

// Objects made from a pool or from the heap are both freed through FreeAny.
TEST(RowMemory, FreeAnyTakesPoolAndHeapBlocks) {
  RowMemory memory;
  void* pooled = memory.Pool(48).AllocateRaw();
  void* heap = RowBlockPool::AllocateHeap(48);
  std::memset(pooled, 0x11, 48);
  std::memset(heap, 0x22, 48);
  EXPECT_EQ(memory.Pool(48).Live(), 1u);
  RowBlockPool::FreeAny(heap);
  RowBlockPool::FreeAny(pooled);
  RowBlockPool::FreeAny(nullptr);
  EXPECT_EQ(memory.Pool(48).Live(), 0u);
  // The freed pool block is the next one handed out, zeroed by Allocate.
  std::byte* again = memory.Allocate(48);
  EXPECT_EQ(static_cast<void*>(again), pooled);
  EXPECT_EQ(again[47], std::byte{0});
  RowMemory::Free(again);
}

// Packed buffers of every size up to the largest come back 8-aligned and apart (each keeps what
// was written into it), across several chunks; with none in use the chunks go to the spares and
// the next arena takes them.
TEST(RowMemory, PackedArenaCutsAlignedBlocksAndGivesItsChunksBack) {
  SpareLimitScope limit(std::size_t{64} << 20);
  RowBlockPool::ReleaseSpares();
  std::vector<std::pair<std::byte*, std::uint32_t>> blocks;
  std::size_t mapped = 0;
  {
    PackedArena arena;
    for (std::uint32_t i = 0; i < 1200; ++i) {
      const std::uint32_t size = i % 50 == 0 ? PackedArena::kMaxBlock : 1 + (i * 37) % 3000;
      std::byte* b = arena.Allocate(size);
      ASSERT_EQ(reinterpret_cast<std::uintptr_t>(b) % 8, 0u) << i;
      std::memset(b, static_cast<int>(i & 0xFF), size);
      blocks.emplace_back(b, size);
    }
    for (std::uint32_t i = 0; i < blocks.size(); ++i) {
      const auto [b, size] = blocks[i];
      ASSERT_EQ(b[0], static_cast<std::byte>(i & 0xFF)) << i;
      ASSERT_EQ(b[size - 1], static_cast<std::byte>(i & 0xFF)) << i;
    }
    EXPECT_EQ(arena.Live(), blocks.size());
    mapped = arena.MappedBytes();
    EXPECT_GT(mapped, std::size_t{2} << 20);  // more than one chunk
    for (const auto& [b, size] : blocks)
      arena.Free(b);
    EXPECT_EQ(arena.Live(), 0u);
    arena.ReleaseAll();
    EXPECT_EQ(arena.MappedBytes(), 0u);
  }
  EXPECT_EQ(RowBlockPool::SpareBytes(), mapped);
  PackedArena next;
  next.Allocate(100);
  EXPECT_EQ(RowBlockPool::SpareBytes(), mapped - next.MappedBytes());
  next.Free(nullptr);
}

}  // namespace
}  // namespace qv
