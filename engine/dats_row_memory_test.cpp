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

}  // namespace
}  // namespace qv
