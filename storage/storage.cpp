/*
 * TQvStorage is the shared base of the storage formats: it opens a caller's stream or a file,
 * buffers output, commits or abandons a written file, and queues deferred actions. Open resets all
 * state, checks the write version and start position, and for a file write creates a work file
 * beside the real target; for a read it takes the whole remaining input into memory before the
 * format's DoOpen runs. Output collects in out_ and reaches the stream through FlushOut, PutDirect
 * and PatchAt. Close lets the format finish, then fsyncs, backs up and renames the work file; any
 * failure, or destruction without Close, deletes the work file instead.
 */
#include "storage/storage.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "platform/rtl/file_util.h"
#include "platform/rtl/stream.h"
#include "support/exception.h"
#include "support/options.h"
#include "support/options_expand.h"

namespace qv {

namespace {

// Answers the canonical path, or `path` unchanged when realpath fails, as it does for a file that
// does not exist yet.
std::string RealPathOr(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) != nullptr)
    return buf;
  return path;
}

// The real path of a file that may not exist yet: its folder resolved, its name kept.
std::string RealPathOfNew(const std::string& path) {
  std::string dir = ExtractFileDir(path);
  std::string name = ExtractFileName(path);
  // A bare name such as "out.fds" has an empty folder; "." makes realpath resolve the current
  // directory instead.
  if (dir.empty())
    dir = ".";
  return IncludeTrailingPathDelimiter(RealPathOr(dir)) + name;
}

// Starts the write-back of every whole chunk of the work file that a write between the offsets
// `before` and `after` completed, so that the final fsync finds little left to write and the
// disk works while the rest is encoded. Only a hint: a failure shows in that fsync.
void StartWriteBack(int fd, std::int64_t before, std::int64_t after) {
  // Chunks are 8 MiB. Example: before 5 MiB, after 20 MiB gives from 0 and to 16 MiB, so 0..16 MiB
  // starts writing; the partial tail waits for a later write or the fsync.
  constexpr std::int64_t kChunk = std::int64_t{8} << 20;
  const std::int64_t from = before / kChunk * kChunk;
  const std::int64_t to = after / kChunk * kChunk;
  if (to > from)
    ::sync_file_range(fd, from, to - from, SYNC_FILE_RANGE_WRITE);
}

// Error 717 carries the source path, the destination path and the system text of `err`.
[[noreturn]] void RaiseMove(const std::string& from, const std::string& to, int err) {
  ThrowQvError(kLayersStan, {from, to, SysErrorMessage(err)}, 717);
}

// Syncs the folder entry so a rename in it survives a crash; a folder that cannot be opened is
// skipped without error.
void SyncFolder(const std::string& file) {
  std::string dir = ExtractFileDir(file);
  if (dir.empty())
    dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Copies `from` into a new file `to` (mode bits kept), synced. False with errno on failure.
bool CopyFile(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY);
  if (in < 0)
    return false;
  struct stat st {};
  ::fstat(in, &st);
  // The new file takes only the permission bits of the source.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, st.st_mode & 07777);
  if (out < 0) {
    int e = errno;
    ::close(in);
    errno = e;
    return false;
  }
  std::vector<char> buf(1 << 16);
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n == 0)
      break;
    // A read error, or a write that does not take all n bytes, ends the copy as failed.
    if (n < 0 || ::write(out, buf.data(), static_cast<std::size_t>(n)) != n) {
      ok = false;
      break;
    }
  }
  // errno is restored after the closes so they cannot overwrite the error of a failing read or
  // write.
  int e = errno;
  if (ok && ::fsync(out) != 0)
    ok = false;
  ::close(in);
  ::close(out);
  errno = e;
  return ok;
}

}  // namespace

TQvStorage::TQvStorage() = default;

TQvStorage::~TQvStorage() {
  // A write that was not closed is abandoned: no trailer, no rename, the work file goes.
  AbandonFile();
  if (FOwnStream && FStream != nullptr && !owned_stream_) {
    delete FStream;  // handed over by SetStreamOwned(true)
  }
  FStream = nullptr;
}

void TQvStorage::Open(const TQvBottomResourceOptions* options, std::string_view file_name,
                      TStream* stream, TQvStorageMode mode) {
  FResOpts = options;
  FMode = mode;
  // Without options all three items, siMeta, siData and siDelta, are stored.
  store_items_ = options != nullptr ? options->StoreItems()
                                    : TQvStoreItems{TQvStoreItem::siMeta, TQvStoreItem::siData,
                                                    TQvStoreItem::siDelta};
  if (mode == TQvStorageMode::smWrite) {
    // -1 means the newest version. Example: 0 or 16 raise 710, 12 writes version 12, -1 writes
    // version 15.
    const std::int32_t v = options != nullptr ? options->StoreVersion() : -1;
    if (v != -1 && (v < 1 || v > kStorageVersion))
      ThrowQvError(kLayersStan, {}, 710);
    FStreamVersion = v == -1 ? kStorageVersion : v;
  } else {
    FStreamVersion = kStorageVersion;
  }
  FFormat = options != nullptr && options->StorePrettyPrint();
  // These resets let one storage be opened again after a Close.
  out_.clear();
  out_.reserve(kOutBufferSize);
  flushed_ = 0;
  write_failed_ = false;
  input_ = {};
  input_owned_.clear();

  if (stream != nullptr) {
    FWorkFileName.clear();
    FStream = stream;
    FOwnStream = false;
    // Offsets inside the format are absolute: a storage must start at position 0.
    start_pos_ = stream->Position();
    if (start_pos_ != 0)
      ThrowQvError(kLayersStan, {}, 710);
  } else {
    std::string name =
        options != nullptr ? options->ResolveFileName(file_name) : std::string(file_name);
    if (mode == TQvStorageMode::smWrite) {
      // The work file sits beside the real target (a symlinked target is replaced at its
      // real path), so the final rename never crosses file systems.
      target_name_ = RealPathOfNew(FileExists(name) ? RealPathOr(name) : name);
      // mkstemp replaces the six X's with a unique suffix and creates the file with private
      // permissions; it is closed here and reopened as a TFileStream.
      std::string tmpl = target_name_ + ".~XXXXXX";
      int fd = ::mkstemp(tmpl.data());
      if (fd < 0)
        throw EFCreateError("Cannot create file \"" + tmpl + "\". " + LastSystemErrorText());
      ::close(fd);
      FWorkFileName = tmpl;
      auto fs = std::make_unique<TFileStream>(FWorkFileName, TFileMode::fmOpenReadWrite);
      // work_file_ marks a pending file write: Close commits only when it is set, AbandonFile
      // deletes it, and the output paths use its handle for write-back hints.
      work_file_ = fs.get();
      owned_stream_ = std::move(fs);
    } else {
      FWorkFileName = name;
      owned_stream_ = std::make_unique<TFileStream>(name, TFileMode::fmOpenRead);
    }
    FStream = owned_stream_.get();
    FOwnStream = true;
    start_pos_ = 0;
  }

  if (mode == TQvStorageMode::smRead) {
    // A memory stream's bytes are used in place; any other stream is read from its position to its
    // end into input_owned_, and a negative remainder gives an empty input.
    if (auto* mem = dynamic_cast<TMemoryStream*>(FStream)) {
      input_ = mem->Bytes();
    } else {
      const std::int64_t size = FStream->Size() - FStream->Position();
      input_owned_.resize(static_cast<std::size_t>(std::max<std::int64_t>(size, 0)));
      FStream->ReadBuffer(input_owned_.data(), static_cast<std::int64_t>(input_owned_.size()));
      input_ = input_owned_;
    }
  }
  // The format's own open hook runs only once the stream and the input are ready.
  DoOpen();
}

// A second Close does nothing, since ReleaseStream nulls FStream. On any exception the queue is
// dropped, the work file deleted and the stream released before the exception goes on.
void TQvStorage::Close() {
  if (FStream == nullptr)
    return;
  try {
    DoClose();
    if (FMode == TQvStorageMode::smWrite) {
      FlushOut();
      if (work_file_ != nullptr)
        CommitFile();
    } else if (!input_owned_.empty() || input_.data() != nullptr) {
      // The reader consumed the stream up to where the format stopped reading.
    }
  } catch (...) {
    FActions.clear();
    DoReset();
    AbandonFile();
    ReleaseStream();
    throw;
  }
  FActions.clear();
  DoReset();
  ReleaseStream();
}

// Frees the read copy fully (shrink_to_fit), so a closed storage keeps no input memory.
void TQvStorage::ReleaseStream() {
  if (FOwnStream && FStream != nullptr && !owned_stream_)
    delete FStream;
  owned_stream_.reset();
  work_file_ = nullptr;
  FStream = nullptr;
  input_ = {};
  input_owned_.clear();
  input_owned_.shrink_to_fit();
  out_.clear();
}

void TQvStorage::CommitFile() {
  // Flush and sync the work file before anything renames it.
  if (::fsync(work_file_->Handle()) != 0)
    throw EWriteError("Stream write error");
  const std::string work = FWorkFileName;
  const std::string target = target_name_;
  struct stat old_st {};
  const bool target_exists = ::stat(target.c_str(), &old_st) == 0;
  // The work file takes the replaced file's permission bits. For a new file, umask(0) followed by
  // umask(mask) reads the mask without changing it; mask 022 gives 0644.
  if (target_exists) {
    ::chmod(work.c_str(), old_st.st_mode & 07777);
  } else {
    // A new file gets the usual mode (the work file was made private).
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::chmod(work.c_str(), 0666 & ~mask);
  }
  // The work file is closed before any rename so no handle stays open on the target.
  owned_stream_.reset();  // closes the work file
  work_file_ = nullptr;
  FStream = nullptr;

  // The backup sits beside the target, or in BackupFolder with variables expanded and trailing
  // slashes cut (a lone "/" kept). Example: target /d/a.fds with no folder and an empty BackupExt
  // gives /d/a.bak.
  if (target_exists && FResOpts != nullptr && FResOpts->Backup()) {
    std::string backup = target;
    const std::string folder = FResOpts->BackupFolder();
    if (!folder.empty()) {
      std::string dir = ExpandVariables(folder);
      while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
      backup = dir + "/" + ExtractFileName(target);
    }
    std::string ext = FResOpts->BackupExt();
    backup = ChangeFileExt(backup, ext.empty() ? ".bak" : ext);
    // No backup is made when its path resolves to the target itself, such as a BackupExt of ".fds"
    // with no folder.
    if (RealPathOfNew(backup) != RealPathOr(target)) {
      ::unlink(backup.c_str());
      // A hard link keeps the old content under the backup name without copying; only on EXDEV is
      // the file copied. When the backup fails, the work file is deleted and 717 raised, the
      // target left untouched.
      if (::link(target.c_str(), backup.c_str()) != 0) {
        const int err = errno;
        if (err != EXDEV || !CopyFile(target, backup)) {
          ::unlink(work.c_str());
          FWorkFileName.clear();
          RaiseMove(target, backup, err == EXDEV ? errno : err);
        }
      }
    }
  }
  // rename replaces the target in one step, so readers see the old file or the new one, never a
  // partial write.
  if (::rename(work.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(work.c_str());
    FWorkFileName.clear();
    RaiseMove(work, target, err);
  }
  // Cleared so the destructor's AbandonFile finds nothing to delete.
  FWorkFileName.clear();
  SyncFolder(target);
}

void TQvStorage::AbandonFile() noexcept {
  // A read's FWorkFileName names the source file; the smWrite check keeps it from being deleted.
  if (work_file_ != nullptr ||
      (!FWorkFileName.empty() && FMode == TQvStorageMode::smWrite && !target_name_.empty())) {
    owned_stream_.reset();
    work_file_ = nullptr;
    if (!FWorkFileName.empty())
      ::unlink(FWorkFileName.c_str());
    FWorkFileName.clear();
    if (FOwnStream)
      FStream = nullptr;
  }
}

// ---- Output -----------------------------------------------------------------------------------

void TQvStorage::FlushOut() {
  if (out_.empty())
    return;
  // flushed_ counts bytes written since Open, which with start_pos_ gives the stream's end for
  // TruncateOut.
  const std::int64_t before = flushed_;
  FStream->WriteBuffer(out_.data(), static_cast<std::int64_t>(out_.size()));
  flushed_ += static_cast<std::int64_t>(out_.size());
  out_.clear();
  if (work_file_ != nullptr)
    StartWriteBack(work_file_->Handle(), before, flushed_);
}

void TQvStorage::PutDirect(const void* data, std::size_t size) {
  // Flushes the buffer first so a large block lands after the bytes queued before it.
  FlushOut();
  const std::int64_t before = flushed_;
  FStream->WriteBuffer(data, static_cast<std::int64_t>(size));
  flushed_ += static_cast<std::int64_t>(size);
  if (work_file_ != nullptr)
    StartWriteBack(work_file_->Handle(), before, flushed_);
}

void TQvStorage::PatchAt(std::int64_t offset, const void* data, std::size_t size) {
  // Flushes first so the patched range is already on the stream, then seeks back to the end so
  // later writes append.
  FlushOut();
  const std::int64_t end = FStream->Position();
  FStream->Seek(start_pos_ + offset, TSeekOrigin::soBeginning);
  FStream->WriteBuffer(data, static_cast<std::int64_t>(size));
  FStream->Seek(end, TSeekOrigin::soBeginning);
}

void TQvStorage::TruncateOut() {
  FlushOut();
  // Cuts off stale bytes beyond what this storage wrote, as when an existing longer stream is
  // rewritten.
  const std::int64_t end = start_pos_ + flushed_;
  if (FStream->Size() > end)
    FStream->SetSize(end);
}

std::int64_t TQvStorage::StartGrowthEstimate() {
  return OutSize();
}

void TQvStorage::FinishGrowthEstimate(std::int32_t factor, std::int64_t start) {
  auto* mem = dynamic_cast<TMemoryStream*>(FStream);
  if (mem == nullptr || factor <= 0)
    return;
  // Example: start 1000, now 11000, factor 5 gives grown 10000 and a product 50000 above 40960, so
  // capacity is raised to 51000.
  const std::int64_t grown = OutSize() - start;
  if (grown <= 0)
    return;
  // Only a hint: capped, so a wrong count never asks for absurd memory.
  constexpr std::int64_t kCap = std::int64_t{1} << 32;
  // Keeps grown * factor under 4 GiB.
  if (grown > kCap / factor)
    return;
  const std::int64_t want = start_pos_ + start + grown * factor;
  if (grown * factor > 40960 && want > mem->Capacity())
    mem->SetCapacity(want);
}

// ---- Deferred actions ------------------------------------------------------------------------

void TQvStorage::BeginDeferral() {
  // Only the outermost Begin clears leftovers of an earlier load.
  if (FLevel == 0)
    FActions.clear();
  ++FLevel;
}

void TQvStorage::RunActions(bool failed) {
  std::vector<TDeferredAction> actions;
  // Swapping out the queue means actions queued while these run are not run by this pass.
  actions.swap(FActions);
  std::exception_ptr first;
  for (TDeferredAction& a : actions) {
    if (failed && !a.restores_state)
      continue;
    try {
      a.FAction(a.FPropName, a.FValue);
    } catch (...) {
      // Only the first error of a normal run is rethrown, after the state-restoring actions still
      // ran; in a cancelled run every error is swallowed.
      if (!failed && !first)
        first = std::current_exception();
      failed = true;  // after a failure only the state-restoring actions run
    }
  }
  if (first)
    std::rethrow_exception(first);
}

void TQvStorage::EndDeferral() {
  // An End without a Begin at level 0 does nothing.
  if (FLevel > 0 && --FLevel == 0)
    RunActions(false);
}

void TQvStorage::CancelDeferral() {
  if (FLevel > 0 && --FLevel == 0)
    RunActions(true);
}

void TQvStorage::AddDeferredAction(std::string_view prop, std::string_view value,
                                   TQvStorageDeferredAction action) {
  AddDeferredAction(nullptr, prop, value, std::move(action), false);
}

void TQvStorage::AddDeferredAction(const void* owner, std::string_view prop, std::string_view value,
                                   TQvStorageDeferredAction action, bool restores_state) {
  // An empty property name, empty value text or empty function is dropped without error.
  if (prop.empty() || value.empty() || !action)
    return;
  FActions.push_back(
      {owner, std::string(prop), std::string(value), std::move(action), restores_state});
}

void TQvStorage::PurgeDeferredActions(const void* owner) {
  // Called with nullptr, it drops every action queued without an owner.
  std::erase_if(FActions, [owner](const TDeferredAction& a) { return a.owner == owner; });
}

void IQvStanStorage::RaiseDamaged() {
  ThrowQvError(kLayersStan, {}, 710);
}

// ---- Filter objects and enumeration names ----------------------------------------------------

void TQvStorage::AddFilterObject(const void* key, const void* value) {
  // A key added again takes the new value.
  FFilterObjs[key] = value;
}

void TQvStorage::RemoveFilterObject(const void* key) {
  FFilterObjs.erase(key);
}

const void* TQvStorage::FindFilterObject(const void* key) {
  auto it = FFilterObjs.find(key);
  return it == FFilterObjs.end() ? nullptr : it->second;
}

std::string_view TQvStorage::EnumName(const TQvEnumTypeInfo& type, std::int32_t value) {
  // Ordinals outside the names list raise 710; a valid one is remembered as the last enumeration
  // written.
  if (value < 0 || static_cast<std::size_t>(value) >= type.names.size())
    ThrowQvError(kLayersStan, {}, 710);
  FLastEnumTypeInfo = &type;
  FLastEnumValue = value;
  return type.names[static_cast<std::size_t>(value)];
}

}  // namespace qv
