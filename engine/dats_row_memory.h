#pragma once
// Row memory: fixed-size, zero-filled blocks for row buffers and information blocks, cut from
// large chunks mapped from the system (asking for transparent huge pages), with a free list for
// reuse and release of all chunks at once when no block is in use any more.
//
// Every block carries an 8-byte header pointing to its pool, so a block is returned to the pool
// that made it even after the table's layout changed. A block from the general heap
// (AllocateHeap) carries a null header, so FreeAny takes either kind.
//
// Chunks a pool lets go (Trim, or the pool's end) are kept mapped in a process-wide spare list
// (up to SpareLimit bytes) and handed to the next pool that needs a chunk: a table loaded again
// reuses pages that are already backed, instead of paying a fault and a kernel clear for every
// fresh page. Blocks cut from a reused chunk are zeroed one by one as they are handed out.
//
//   RowMemory memory;
//   std::byte* b = memory.Allocate(512);  // zeroed
//   RowMemory::Free(b);
//   memory.Trim();                        // unmaps every chunk when nothing is in use
//
// Packed row buffers (any size, see TQvDatSColumnList::Pack) come from one arena per table
// (PackedArena): no header, no reuse of a single block, all chunks back at once.
//
// Thread safety: none (one table, one thread).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace qv {

// The chunks one pool or arena mapped: 2 MiB-aligned, asking for huge pages when the process
// does; spares of the same size are taken first.
class RowChunks {
 public:
  RowChunks() = default;
  RowChunks(const RowChunks&) = delete;
  RowChunks& operator=(const RowChunks&) = delete;

  // A chunk of `size` bytes (a multiple of 2 MiB); `reused` tells whether it was a spare (dirty).
  std::byte* Add(std::size_t size, bool& reused);
  // Every chunk to the spares (`unmap`: to the system, for chunks that may still be in use).
  void Release(bool unmap = false);
  std::size_t MappedBytes() const { return mapped_; }

 private:
  struct Chunk {
    std::byte* base;
    std::size_t size;
    bool huge;  // asked for huge pages
  };
  std::vector<Chunk> chunks_;
  std::size_t mapped_ = 0;
};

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
  // A block as Allocate, but not zeroed when it comes from the free list or a reused chunk.
  std::byte* AllocateRaw();
  // A block whose first `zeroed` bytes are zero (the rest as AllocateRaw leaves it).
  std::byte* AllocatePrefixZeroed(std::uint32_t zeroed);
  // Returns a block to its pool (found through the block's header). nullptr is ignored.
  static void Free(std::byte* block);
  // A block of `size` bytes from the general heap with a null header (not zeroed), for objects
  // that are made from row memory or the heap alike. Throws std::bad_alloc.
  static void* AllocateHeap(std::size_t size);
  // Frees a block of either kind: to its pool, or to the heap. nullptr is ignored.
  static void FreeAny(void* block);
  // Blocks handed out and not yet freed.
  std::size_t Live() const { return live_; }
  // Bytes mapped from the system.
  std::size_t MappedBytes() const { return chunks_.MappedBytes(); }
  // Unmaps every chunk. REQUIRES: Live() == 0.
  void ReleaseAll();

  // Whether new chunks ask for transparent huge pages (process-wide; default true).
  static void SetUseHugePages(bool value);
  static bool UseHugePages();
  // The most bytes of released chunks kept mapped for reuse (process-wide; default 1 GiB; 0
  // unmaps every released chunk at once). Lowering it unmaps the spares above the new limit.
  static void SetSpareLimit(std::size_t bytes);
  static std::size_t SpareLimit();
  // Bytes of released chunks kept mapped for reuse.
  static std::size_t SpareBytes();
  // Unmaps every spare chunk.
  static void ReleaseSpares();

 private:
  void NewChunk();

  std::uint32_t block_size_;  // payload bytes
  std::uint32_t stride_;      // header + payload, rounded to 8
  RowChunks chunks_;
  std::byte* bump_ = nullptr;
  std::byte* bump_end_ = nullptr;
  bool bump_dirty_ = false;    // the bump chunk was reused: zero each block cut from it
  std::byte* free_ = nullptr;  // free list through the payload's first 8 bytes
  std::size_t live_ = 0;
};

// Blocks of any size (packed row buffers) cut one after another from chunks, with no header and
// no reuse of a single block: a block's end only counts it off, and the chunks go back when no
// block is in use (ReleaseAll). Blocks are 8-byte aligned and not zeroed.
class PackedArena {
 public:
  // Blocks above this size are not cut from chunks (packed buffers are never that large).
  static constexpr std::uint32_t kMaxBlock = 64u << 10;

  PackedArena() = default;
  ~PackedArena();
  PackedArena(const PackedArena&) = delete;
  PackedArena& operator=(const PackedArena&) = delete;

  // REQUIRES: 0 < size <= kMaxBlock. Throws std::bad_alloc.
  std::byte* Allocate(std::uint32_t size);
  void Free(std::byte* block);
  std::size_t Live() const { return live_; }
  std::size_t MappedBytes() const { return chunks_.MappedBytes(); }
  // Gives every chunk back (to the spares). REQUIRES: Live() == 0.
  void ReleaseAll();

 private:
  RowChunks chunks_;
  std::byte* bump_ = nullptr;
  std::byte* bump_end_ = nullptr;
  std::size_t live_ = 0;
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
  // Storage for one object of `size` bytes (a row), from the pool of that size; released by
  // RowBlockPool::FreeAny.
  // Address-sanitized builds take the heap, so that a row used after its end is still caught.
  void* AllocateObject(std::size_t size) {
#if defined(__SANITIZE_ADDRESS__)
    return RowBlockPool::AllocateHeap(size);
#else
    return Pool(static_cast<std::uint32_t>(size)).AllocateRaw();
#endif
  }
  // A packed row buffer of `size` bytes (not zeroed); ends with FreePacked of the same memory.
  // Address-sanitized builds take the heap, so that a read past a packed buffer is caught.
  std::byte* AllocatePacked(std::uint32_t size) {
#if defined(__SANITIZE_ADDRESS__)
    return static_cast<std::byte*>(::operator new(size));
#else
    return packed_.Allocate(size);
#endif
  }
  void FreePacked(std::byte* block) {
#if defined(__SANITIZE_ADDRESS__)
    ::operator delete(block);
#else
    packed_.Free(block);
#endif
  }
  // Unmaps the chunks of every pool (and the packed arena) that has no block in use.
  void Trim();
  std::size_t MappedBytes() const;

 private:
  std::vector<std::unique_ptr<RowBlockPool>> pools_;
  PackedArena packed_;
};

}  // namespace qv
