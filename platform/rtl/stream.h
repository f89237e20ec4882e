#pragma once
// Byte streams: the abstract TStream, a growable in-memory stream and file streams.
//
//   TMemoryStream mem;
//   mem.LoadFromFile(path);                  // one read into a buffer sized to the file
//   std::span<const std::byte> bytes = mem.Bytes();
//
//   TBufferedFileStream out(path, TFileMode::fmCreate);
//   out.WriteBuffer(data, size);
//   out.FlushBuffer();                       // reports a failed write; the destructor cannot
//
// Read and Write move as many bytes as they can and answer how many; ReadBuffer and
// WriteBuffer move exactly `count` bytes or throw EReadError "Stream read error" /
// EWriteError "Stream write error". Positions and sizes are 64-bit byte counts.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/exception.h"

namespace qv {

class EStreamError : public Exception {
 public:
  using Exception::Exception;
};
class EReadError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EWriteError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
// A file could not be opened: `Cannot open file "<full name>". <system reason>`.
class EFOpenError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
// A file could not be created: `Cannot create file "<full name>". <system reason>`.
class EFCreateError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};

enum class TSeekOrigin : std::uint8_t { soBeginning, soCurrent, soEnd };

class TStream {
 public:
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;
  virtual ~TStream() = default;

  // Reads up to `count` bytes at the position into `buffer`; answers the number read (0 at
  // the end) and advances the position by it.
  virtual std::int64_t Read(void* buffer, std::int64_t count) = 0;
  // Writes `count` bytes at the position (extending the stream); answers the number written.
  virtual std::int64_t Write(const void* buffer, std::int64_t count) = 0;
  // Moves the position and answers it. A position before the start throws EStreamError
  // "Invalid stream position"; one past the end is allowed (a write there fills the gap).
  virtual std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) = 0;
  // Sets the size; a position past the new end moves to the end.
  virtual void SetSize(std::int64_t size) = 0;
  virtual std::int64_t Size();

  std::int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(std::int64_t position) { Seek(position, TSeekOrigin::soBeginning); }

  void ReadBuffer(void* buffer, std::int64_t count);
  void WriteBuffer(const void* buffer, std::int64_t count);
  void ReadBuffer(std::span<std::byte> buffer) {
    ReadBuffer(buffer.data(), static_cast<std::int64_t>(buffer.size()));
  }
  void WriteBuffer(std::span<const std::byte> buffer) {
    WriteBuffer(buffer.data(), static_cast<std::int64_t>(buffer.size()));
  }

  // Copies `count` bytes from `source`'s position; a count of 0 or less copies the whole
  // source from its start. Answers the number copied; a short source throws EReadError.
  std::int64_t CopyFrom(TStream& source, std::int64_t count);
};

// A stream over one growable block of memory.
class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  ~TMemoryStream() override = default;

  std::int64_t Read(void* buffer, std::int64_t count) override;
  std::int64_t Write(const void* buffer, std::int64_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  void SetSize(std::int64_t size) override;
  std::int64_t Size() override { return static_cast<std::int64_t>(size_); }

  // Reserves room for `capacity` bytes (never below the size) so that writes up to it do
  // not reallocate.
  void SetCapacity(std::int64_t capacity);
  std::int64_t Capacity() const { return static_cast<std::int64_t>(capacity_); }
  // Empties the stream and frees its memory.
  void Clear();

  // The bytes, valid until the next write, SetSize or SetCapacity.
  std::byte* Memory() { return data_.get(); }
  const std::byte* Memory() const { return data_.get(); }
  std::span<const std::byte> Bytes() const { return {data_.get(), size_}; }
  std::span<std::byte> Bytes() { return {data_.get(), size_}; }

  // Replaces the content with the whole of `source` (from its start); position 0.
  void LoadFromStream(TStream& source);
  // Writes the whole content to `target` at its position.
  void SaveToStream(TStream& target) const;
  // Replaces the content with the file's bytes (one read into a buffer of the file's size);
  // EFOpenError when it cannot be opened, EReadError when it cannot be read.
  void LoadFromFile(const std::string& file_name);
  // Writes the content to a new file (replacing one of that name).
  void SaveToFile(const std::string& file_name) const;

 private:
  struct BlockFree {
    void operator()(std::byte* p) const noexcept;
  };
  using Block = std::unique_ptr<std::byte[], BlockFree>;
  static Block AllocateBlock(std::size_t size);
  void Reserve(std::size_t needed);

  Block data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t position_ = 0;
};

enum class TFileMode : std::uint8_t {
  fmCreate,         // create anew (an existing file is emptied), read and write
  fmOpenRead,       // an existing file, read only
  fmOpenWrite,      // an existing file, write only
  fmOpenReadWrite,  // an existing file, read and write
};

// A stream over an open file, unbuffered: every Read and Write is a system call.
class TFileStream : public TStream {
 public:
  // Opens `file_name` in `mode`; EFOpenError (or EFCreateError for fmCreate) with the
  // system's reason when that fails.
  TFileStream(const std::string& file_name, TFileMode mode);
  ~TFileStream() override;

  std::int64_t Read(void* buffer, std::int64_t count) override;
  std::int64_t Write(const void* buffer, std::int64_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  void SetSize(std::int64_t size) override;
  std::int64_t Size() override;

  const std::string& FileName() const { return file_name_; }
  int Handle() const { return fd_; }

 protected:
  // Direct reads and writes at `offset`, bypassing the position.
  std::int64_t ReadAt(std::int64_t offset, void* buffer, std::int64_t count);
  std::int64_t WriteAt(std::int64_t offset, const void* buffer, std::int64_t count);
  std::int64_t FileSize();

  std::int64_t position_ = 0;

 private:
  std::string file_name_;
  int fd_ = -1;
};

// A file stream with one buffer for reads and writes. Pending writes go to the file when the
// buffer is full, before a read or a resize, on FlushBuffer and on destruction. A write error
// during destruction cannot be reported: call FlushBuffer before destroying a written stream.
class TBufferedFileStream : public TFileStream {
 public:
  static constexpr std::int64_t kDefaultBufferSize = 32768;

  TBufferedFileStream(const std::string& file_name, TFileMode mode,
                      std::int64_t buffer_size = kDefaultBufferSize);
  ~TBufferedFileStream() override;

  std::int64_t Read(void* buffer, std::int64_t count) override;
  std::int64_t Write(const void* buffer, std::int64_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  void SetSize(std::int64_t size) override;
  std::int64_t Size() override;

  // Writes the pending bytes; EWriteError when the file takes fewer.
  void FlushBuffer();

 private:
  std::vector<std::byte> buffer_;
  std::int64_t buffer_start_ = 0;  // file offset of buffer_[0]
  std::int64_t buffer_len_ = 0;    // valid bytes in the buffer
  bool dirty_ = false;             // the valid bytes are pending writes, not file content
};

}  // namespace qv
