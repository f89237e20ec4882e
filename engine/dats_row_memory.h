#pragma once
// Row memory: fixed-size, zero-filled blocks for row buffers and information blocks, cut from
// large chunks mapped from the system (asking for transparent huge pages), with a free list for
// reuse and release of all chunks at once when no block is in use any more.
//
// Every block carries an 8-byte header pointing to its pool, so a block is returned to the pool
// that made it even after the table's layout changed.
//
//   RowMemory memory;
//   std::byte* b = memory.Allocate(512);  // zeroed
//   RowMemory::Free(b);
//   memory.Trim();                        // unmaps every chunk when nothing is in use
//
// Thread safety: none (one table, one thread).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace qv {

// One pool of blocks of one size.
class RowBlockPool {
 public:
  explicit RowBlockPool(std::uint32_t block_size);
  ~RowBlockPool();
  RowBlockPool(const RowBlockPool&) = delete;
  RowBlockPool& operator=(const RowBlockPool&) = delete;

  std::uint32_t BlockSize() const { return block_size_; }
  // A zeroed block of BlockSize() bytes, 8-byte aligned. Throws std::bad_alloc.
  std::byte* Allocate();
  // Returns a block to its pool (found through the block's header). nullptr is ignored.
  static void Free(std::byte* block);
  // Blocks handed out and not yet freed.
  std::size_t Live() const { return live_; }
  // Bytes mapped from the system.
  std::size_t MappedBytes() const { return mapped_; }
  // Unmaps every chunk. REQUIRES: Live() == 0.
  void ReleaseAll();

  // Whether new chunks ask for transparent huge pages (process-wide; default true).
  static void SetUseHugePages(bool value);
  static bool UseHugePages();

 private:
  struct Chunk {
    std::byte* base;
    std::size_t size;
  };
  void NewChunk();

  std::uint32_t block_size_;  // payload bytes
  std::uint32_t stride_;      // header + payload, rounded to 8
  std::vector<Chunk> chunks_;
  std::byte* bump_ = nullptr;
  std::byte* bump_end_ = nullptr;
  std::byte* free_ = nullptr;  // free list through the payload's first 8 bytes
  std::size_t live_ = 0;
  std::size_t mapped_ = 0;
};

// The pools of one table, one per block size in use.
class RowMemory {
 public:
  RowMemory() = default;
  RowMemory(const RowMemory&) = delete;
  RowMemory& operator=(const RowMemory&) = delete;

  // The pool for blocks of `size` bytes (made on first need).
  RowBlockPool& Pool(std::uint32_t size);
  std::byte* Allocate(std::uint32_t size) { return Pool(size).Allocate(); }
  static void Free(std::byte* block) { RowBlockPool::Free(block); }
  // Unmaps the chunks of every pool that has no block in use.
  void Trim();
  std::size_t MappedBytes() const;

 private:
  std::vector<std::unique_ptr<RowBlockPool>> pools_;
};

}  // namespace qv
