/*
 * Implements the stream classes over POSIX file descriptors and a growable memory block. TStream
 * builds Size, exact-count ReadBuffer and WriteBuffer and CopyFrom on the virtual Read, Write and
 * Seek of its subclasses. TFileStream keeps its own position and moves every byte with positioned
 * pread and pwrite. TBufferedFileStream adds one buffer that holds either a clean copy of a file
 * range for reads or, when dirty_, pending bytes, flushed before reads, resizes, non-adjacent or
 * overfull writes and destruction.
 */
#include "platform/rtl/stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>
#include <utility>

#include "platform/rtl/format.h"
#include "platform/rtl/large_alloc.h"

namespace qv {
namespace {

constexpr const char* kReadError = "Stream read error";
constexpr const char* kWriteError = "Stream write error";
constexpr const char* kInvalidPosition = "Invalid stream position";
// The most one read(2)/write(2) call moves on Linux.
constexpr std::int64_t kMaxIo = 0x7ffff000;

// Absolute path for error messages; an empty name or a failed lookup returns the name unchanged.
std::string FullName(const std::string& file_name) {
  if (file_name.empty()) {
    return file_name;
  }
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(file_name, ec);
  return ec ? file_name : full.string();
}

std::string SystemReason(int code) {
  return std::system_category().message(code);
}

// Adds the offset to the base the origin picks; a position past the end is allowed, a negative or
// overflowing one raises. With size 100, soEnd and -30 give 70; soCurrent at 10 with -20 raises.
std::int64_t NewPosition(std::int64_t offset, TSeekOrigin origin, std::int64_t current,
                         std::int64_t size) {
  std::int64_t base = 0;
  switch (origin) {
    case TSeekOrigin::soBeginning:
      base = 0;
      break;
    case TSeekOrigin::soCurrent:
      base = current;
      break;
    case TSeekOrigin::soEnd:
      base = size;
      break;
  }
  std::int64_t result = 0;
  if (__builtin_add_overflow(base, offset, &result) || result < 0) {
    throw EStreamError(kInvalidPosition);
  }
  return result;
}

// Reads from `fd` at `offset` until `count` bytes or the end of the file.
std::int64_t PRead(int fd, std::int64_t offset, void* buffer, std::int64_t count) {
  auto* out = static_cast<char*>(buffer);
  std::int64_t done = 0;
  // pread may move fewer bytes than asked, so it loops in chunks of at most kMaxIo, retries on
  // EINTR and stops at end of file, returning a short count for the caller to judge.
  while (done < count) {
    std::int64_t chunk = std::min(count - done, kMaxIo);
    ssize_t n = ::pread(fd, out + done, static_cast<std::size_t>(chunk), offset + done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw EReadError(kReadError);
    }
    if (n == 0) {
      break;
    }
    done += n;
  }
  return done;
}

std::int64_t PWrite(int fd, std::int64_t offset, const void* buffer, std::int64_t count) {
  const auto* in = static_cast<const char*>(buffer);
  std::int64_t done = 0;
  // Same loop as PRead; a write that moves nothing ends it and the short count is returned.
  while (done < count) {
    std::int64_t chunk = std::min(count - done, kMaxIo);
    ssize_t n = ::pwrite(fd, in + done, static_cast<std::size_t>(chunk), offset + done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw EWriteError(kWriteError);
    }
    if (n == 0) {
      break;
    }
    done += n;
  }
  return done;
}

// An open file descriptor that closes itself.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  // -1 marks no descriptor, so nothing is closed.
  ~FileHandle() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// fmCreate truncates an existing file; new files get 0666, narrowed by the process umask.
int OpenFile(const std::string& file_name, TFileMode mode) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case TFileMode::fmCreate:
      flags |= O_RDWR | O_CREAT | O_TRUNC;
      break;
    case TFileMode::fmOpenRead:
      flags |= O_RDONLY;
      break;
    case TFileMode::fmOpenWrite:
      flags |= O_WRONLY;
      break;
    case TFileMode::fmOpenReadWrite:
      flags |= O_RDWR;
      break;
  }
  int fd = -1;
  do {
    fd = ::open(file_name.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) {
    // A directory opens read-only on Linux; it is not a file to stream.
    struct stat st;
    // Opening succeeds on a directory, so it is closed and reported as EISDIR through the normal
    // error path.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd);
      fd = -1;
      errno = EISDIR;
    }
  }
  if (fd < 0) {
    // errno is saved before the message is built, since the calls building it can change errno.
    int err = errno;
    if (mode == TFileMode::fmCreate) {
      throw EFCreateError(
          Format("Cannot create file \"%s\". %s", {FullName(file_name), SystemReason(err)}));
    }
    throw EFOpenError(
        Format("Cannot open file \"%s\". %s", {FullName(file_name), SystemReason(err)}));
  }
  return fd;
}

}  // namespace

// ---- TStream ----

std::int64_t TStream::Size() {
  // Seeks to the end and back, leaving the position as it was.
  std::int64_t pos = Position();
  std::int64_t size = Seek(0, TSeekOrigin::soEnd);
  Seek(pos, TSeekOrigin::soBeginning);
  return size;
}

void TStream::ReadBuffer(void* buffer, std::int64_t count) {
  // Read may return fewer bytes; anything short of count raises, and count 0 or less does nothing.
  if (count > 0 && Read(buffer, count) != count) {
    throw EReadError(kReadError);
  }
}

void TStream::WriteBuffer(const void* buffer, std::int64_t count) {
  if (count > 0 && Write(buffer, count) != count) {
    throw EWriteError(kWriteError);
  }
}

std::int64_t TStream::CopyFrom(TStream& source, std::int64_t count) {
  // A count of 0 or less copies the whole source from its start; otherwise copying starts at the
  // source's current position.
  if (count <= 0) {
    source.SetPosition(0);
    count = source.Size();
  }
  constexpr std::int64_t kChunk = 65536;
  // The buffer is min(count, 64 KiB): copying 150000 bytes runs chunks of 65536, 65536 and 18928.
  std::vector<std::byte> chunk(static_cast<std::size_t>(std::min(count, kChunk)));
  std::int64_t left = count;
  while (left > 0) {
    std::int64_t n = std::min(left, kChunk);
    source.ReadBuffer(chunk.data(), n);
    WriteBuffer(chunk.data(), n);
    left -= n;
  }
  return count;
}

// ---- TMemoryStream ----

// Large buffers sit on 2 MiB boundaries and ask for huge pages (AllocateLarge): filling a file
// of hundreds of megabytes then costs a few hundred page faults instead of one per 4 KiB, and
// freeing it is a cheap unmap.
TMemoryStream::Block TMemoryStream::AllocateBlock(std::size_t size) {
  return Block(AllocateLarge(size));
}

void TMemoryStream::BlockFree::operator()(std::byte* p) const noexcept {
  FreeLarge(p);
}

void TMemoryStream::Reserve(std::size_t needed) {
  if (needed <= capacity_) {
    return;
  }
  // Grows to the largest of the need, 1.5 times the capacity and 256 bytes (capacity 1000, need
  // 1001: 1500), so small writes reallocate rarely. Only size_ bytes are copied; the rest of the
  // new block is left as allocated.
  std::size_t grown = capacity_ + capacity_ / 2;
  std::size_t capacity = std::max({needed, grown, std::size_t{256}});
  Block data = AllocateBlock(capacity);
  if (size_ > 0) {
    std::memcpy(data.get(), data_.get(), size_);
  }
  data_ = std::move(data);
  capacity_ = capacity;
}

std::int64_t TMemoryStream::Read(void* buffer, std::int64_t count) {
  // At or past the end reads nothing; otherwise copies what remains, up to count.
  if (count <= 0 || position_ >= size_) {
    return 0;
  }
  std::size_t n = std::min(static_cast<std::size_t>(count), size_ - position_);
  std::memcpy(buffer, data_.get() + position_, n);
  position_ += n;
  return static_cast<std::int64_t>(n);
}

std::int64_t TMemoryStream::Write(const void* buffer, std::int64_t count) {
  if (count <= 0) {
    return 0;
  }
  std::size_t n = static_cast<std::size_t>(count);
  std::size_t end = position_ + n;
  // A wrapped size_t sum means the end cannot be addressed.
  if (end < position_) {
    throw EWriteError(kWriteError);
  }
  Reserve(end);
  // Reserve copied only size_ bytes, so the gap left by a seek past the end would otherwise hold
  // whatever the block had.
  if (position_ > size_) {
    // A write past the end fills the gap with zeros.
    std::memset(data_.get() + size_, 0, position_ - size_);
  }
  std::memcpy(data_.get() + position_, buffer, n);
  position_ = end;
  size_ = std::max(size_, end);
  return count;
}

std::int64_t TMemoryStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  position_ = static_cast<std::size_t>(NewPosition(
      offset, origin, static_cast<std::int64_t>(position_), static_cast<std::int64_t>(size_)));
  return static_cast<std::int64_t>(position_);
}

// Growing zero-fills the new bytes; shrinking keeps the capacity and pulls the position back to
// the new end.
void TMemoryStream::SetSize(std::int64_t size) {
  if (size < 0) {
    throw EStreamError(kInvalidPosition);
  }
  std::size_t n = static_cast<std::size_t>(size);
  Reserve(n);
  if (n > size_) {
    std::memset(data_.get() + size_, 0, n - size_);
  }
  size_ = n;
  position_ = std::min(position_, size_);
}

void TMemoryStream::SetCapacity(std::int64_t capacity) {
  if (capacity < 0) {
    return;
  }
  // Capacity never drops below the size; 0 frees the block, and an unchanged value does nothing.
  std::size_t n = std::max(static_cast<std::size_t>(capacity), size_);
  if (n == capacity_) {
    return;
  }
  Block data;
  if (n > 0) {
    data = AllocateBlock(n);
    if (size_ > 0) {
      std::memcpy(data.get(), data_.get(), size_);
    }
  }
  data_ = std::move(data);
  capacity_ = n;
}

void TMemoryStream::Clear() {
  data_.reset();
  size_ = capacity_ = position_ = 0;
}

void TMemoryStream::LoadFromStream(TStream& source) {
  // Reads the whole source from its start; ReadBuffer raises if it yields less than Size reported.
  source.SetPosition(0);
  std::int64_t size = source.Size();
  SetSize(size);
  position_ = 0;
  if (size > 0) {
    source.ReadBuffer(data_.get(), size);
  }
}

void TMemoryStream::SaveToStream(TStream& target) const {
  // Writes every byte regardless of the current position.
  if (size_ > 0) {
    target.WriteBuffer(data_.get(), static_cast<std::int64_t>(size_));
  }
}

void TMemoryStream::LoadFromFile(const std::string& file_name) {
  FileHandle fd(OpenFile(file_name, TFileMode::fmOpenRead));
  struct stat st;
  // A failed fstat counts as size 0; the probe loop below then reads the file anyway.
  std::int64_t expected = ::fstat(fd.get(), &st) == 0 ? st.st_size : 0;
  Clear();
  SetCapacity(expected);
  // A shorter result than expected means the file shrank, and only what was read is kept.
  std::int64_t total = expected > 0 ? PRead(fd.get(), 0, data_.get(), expected) : 0;
  size_ = static_cast<std::size_t>(total);
  if (total == expected) {
    // A file that grew since fstat, or one that reports no size, reads on to its end.
    std::byte probe[4096];
    for (;;) {
      std::int64_t n = PRead(fd.get(), total, probe, sizeof probe);
      if (n == 0) {
        break;
      }
      // Write appends at the position, so it is moved to the end first; Write grows the block as
      // needed.
      position_ = size_;
      Write(probe, n);
      total += n;
    }
  }
  position_ = 0;
}

void TMemoryStream::SaveToFile(const std::string& file_name) const {
  // fmCreate truncates any existing file; it is closed when `file` leaves scope.
  TFileStream file(file_name, TFileMode::fmCreate);
  SaveToStream(file);
}

// ---- TFileStream ----

TFileStream::TFileStream(const std::string& file_name, TFileMode mode)
    : file_name_(file_name), fd_(OpenFile(file_name, mode)) {}

TFileStream::~TFileStream() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

std::int64_t TFileStream::ReadAt(std::int64_t offset, void* buffer, std::int64_t count) {
  // A count of 0 or less returns 0 without a system call.
  return count > 0 ? PRead(fd_, offset, buffer, count) : 0;
}

std::int64_t TFileStream::WriteAt(std::int64_t offset, const void* buffer, std::int64_t count) {
  return count > 0 ? PWrite(fd_, offset, buffer, count) : 0;
}

std::int64_t TFileStream::FileSize() {
  struct stat st;
  // The size comes from the descriptor, so it reflects writes through other handles too.
  if (::fstat(fd_, &st) != 0) {
    throw EStreamError(SystemReason(errno));
  }
  return st.st_size;
}

std::int64_t TFileStream::Read(void* buffer, std::int64_t count) {
  std::int64_t n = ReadAt(position_, buffer, count);
  position_ += n;
  return n;
}

std::int64_t TFileStream::Write(const void* buffer, std::int64_t count) {
  std::int64_t n = WriteAt(position_, buffer, count);
  position_ += n;
  return n;
}

std::int64_t TFileStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  // The file size is asked for only when seeking from the end.
  std::int64_t size = origin == TSeekOrigin::soEnd ? FileSize() : 0;
  position_ = NewPosition(offset, origin, position_, size);
  return position_;
}

void TFileStream::SetSize(std::int64_t size) {
  if (size < 0) {
    throw EStreamError(kInvalidPosition);
  }
  // ftruncate cuts the file or extends it with zero bytes.
  if (::ftruncate(fd_, size) != 0) {
    throw EWriteError(kWriteError);
  }
  position_ = std::min(position_, size);
}

std::int64_t TFileStream::Size() {
  return FileSize();
}

// ---- TBufferedFileStream ----

TBufferedFileStream::TBufferedFileStream(const std::string& file_name, TFileMode mode,
                                         std::int64_t buffer_size)
    : TFileStream(file_name, mode),
      buffer_(static_cast<std::size_t>(std::max<std::int64_t>(buffer_size, 1))) {}

TBufferedFileStream::~TBufferedFileStream() {
  try {
    // An exception leaving a destructor would terminate the program, so errors are swallowed here.
    FlushBuffer();
  } catch (const std::exception&) {
    // Nothing can report it here; FlushBuffer is how callers see write errors.
  }
}

void TBufferedFileStream::FlushBuffer() {
  if (!dirty_) {
    return;
  }
  // Kept as a clean copy of the file afterwards, unless the write fell short.
  dirty_ = false;
  std::int64_t len = buffer_len_;
  if (WriteAt(buffer_start_, buffer_.data(), len) != len) {
    buffer_len_ = 0;
    throw EWriteError(kWriteError);
  }
}

std::int64_t TBufferedFileStream::Read(void* buffer, std::int64_t count) {
  // Pending writes reach the file first, so the buffer can only serve as a clean copy below.
  FlushBuffer();
  const auto cap = static_cast<std::int64_t>(buffer_.size());
  auto* out = static_cast<std::byte*>(buffer);
  std::int64_t done = 0;
  while (done < count) {
    // Each pass serves from the buffer if the position lies in it, reads directly into the
    // caller's memory when at least a buffer's worth remains, or refills. With 4096 bytes buffered
    // from 0, a 200-byte read at 4000 takes 96, refills at 4096 and takes 104.
    if (position_ >= buffer_start_ && position_ < buffer_start_ + buffer_len_) {
      std::int64_t at = position_ - buffer_start_;
      std::int64_t n = std::min(count - done, buffer_len_ - at);
      std::memcpy(out + done, buffer_.data() + at, static_cast<std::size_t>(n));
      done += n;
      position_ += n;
      continue;
    }
    std::int64_t left = count - done;
    if (left >= cap) {
      std::int64_t n = ReadAt(position_, out + done, left);
      done += n;
      position_ += n;
      break;
    }
    buffer_start_ = position_;
    // Zeroed before ReadAt so that, if it throws, the buffer does not claim bytes for the new
    // start.
    buffer_len_ = 0;
    buffer_len_ = ReadAt(position_, buffer_.data(), cap);
    // End of file ends the loop with a short count.
    if (buffer_len_ == 0) {
      break;
    }
  }
  return done;
}

std::int64_t TBufferedFileStream::Write(const void* buffer, std::int64_t count) {
  if (count <= 0) {
    return 0;
  }
  const auto cap = static_cast<std::int64_t>(buffer_.size());
  // A clean copy is dropped because this write would make it stale; a dirty buffer is kept only
  // when this write continues it and still fits. With 1000 bytes pending from 0 and capacity 4096,
  // 500 bytes at 1000 append, but a write at 2000 flushes first.
  if (!dirty_) {
    buffer_len_ = 0;  // the clean copy would go stale
  } else if (position_ != buffer_start_ + buffer_len_ || buffer_len_ + count > cap) {
    FlushBuffer();
    buffer_len_ = 0;
  }
  // A write of at least a buffer's size flushes, then goes straight to the file.
  if (count >= cap) {
    FlushBuffer();
    buffer_len_ = 0;
    std::int64_t n = WriteAt(position_, buffer, count);
    position_ += n;
    return n;
  }
  if (buffer_len_ == 0) {
    buffer_start_ = position_;
  }
  std::memcpy(buffer_.data() + buffer_len_, buffer, static_cast<std::size_t>(count));
  buffer_len_ += count;
  dirty_ = true;
  position_ += count;
  return count;
}

std::int64_t TBufferedFileStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  // Uses this class's Size, so pending bytes past the file end count for soEnd.
  std::int64_t size = origin == TSeekOrigin::soEnd ? Size() : 0;
  position_ = NewPosition(offset, origin, position_, size);
  return position_;
}

void TBufferedFileStream::SetSize(std::int64_t size) {
  // Pending bytes reach the file before truncation, and the buffer is dropped since it may cover
  // bytes past the new size.
  FlushBuffer();
  buffer_len_ = 0;
  TFileStream::SetSize(size);
}

std::int64_t TBufferedFileStream::Size() {
  std::int64_t size = FileSize();
  // Pending bytes may reach beyond the file's current end.
  if (dirty_) {
    size = std::max(size, buffer_start_ + buffer_len_);
  }
  return size;
}

}  // namespace qv
