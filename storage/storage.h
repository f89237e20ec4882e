#pragma once
// TQvStorage: the part of every storage format that does not depend on the bytes: options and
// version, the stream or file, deferred actions, filter objects and the enumeration name cache.
//
// Input: a storage opened for reading sees the whole stream as one contiguous span (a memory
// stream's own bytes, otherwise the bytes read once), so that a format reads values with a
// pointer and a bound, never a virtual call per value.
//
// Output: writes go through one buffer to the stream. A file is never written in place: the
// storage writes a work file beside the target and, only on an explicit successful Close,
// flushes and syncs it, keeps the old file as a backup when asked (a hard link, or a copy across
// file systems), renames the work file over the target and syncs the folder. A storage released
// without a successful Close deletes its work file and renames nothing; the target keeps its
// bytes.
//
// Ownership: format classes derive from it; instances are made by the factory registry and live
// while referenced.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storage/stan_storage.h"
#include "support/factory.h"

namespace qv {

class TFileStream;

// A queued deferred action.
struct TDeferredAction {
  const void* owner = nullptr;
  std::string FPropName;
  std::string FValue;
  TQvStorageDeferredAction FAction;
  bool restores_state = false;
};

class TQvStorage : public QvObjectWith<IQvStanStorage> {
 public:
  TQvStorage();
  ~TQvStorage() override;

  TQvStorageMode GetMode() override { return FMode; }
  std::int32_t GetStreamVersion() override { return FStreamVersion; }
  bool GetStreamOwned() override { return FOwnStream; }
  void SetStreamOwned(bool value) override { FOwnStream = value; }
  void Open(const TQvBottomResourceOptions* options, std::string_view file_name, TStream* stream,
            TQvStorageMode mode) override;
  bool IsOpened() override { return FStream != nullptr; }
  void Close() override;

  void BeginDeferral() override;
  void EndDeferral() override;
  void CancelDeferral() override;
  void AddDeferredAction(std::string_view prop, std::string_view value,
                         TQvStorageDeferredAction action) override;
  void AddDeferredAction(const void* owner, std::string_view prop, std::string_view value,
                         TQvStorageDeferredAction action, bool restores_state) override;
  void PurgeDeferredActions(const void* owner) override;
  bool IsItemStored(TQvStoreItem item) override { return store_items_.Contains(item); }
  std::int64_t StartGrowthEstimate() override;
  void FinishGrowthEstimate(std::int32_t factor, std::int64_t start) override;
  void AddFilterObject(const void* key, const void* value) override;
  void RemoveFilterObject(const void* key) override;
  const void* FindFilterObject(const void* key) override;

  // The store items in force (the options' StoreItems, else meta, data and delta).
  TQvStoreItems StoreItems() const { return store_items_; }
  // The file actually written while a write is open (the work file), else "".
  const std::string& WorkFileName() const { return FWorkFileName; }

 protected:
  // The format's part of Open, after the common part: input is ready (Input()) when reading.
  virtual void DoOpen() = 0;
  // The format's part of Close, before the common part (the trailer when writing).
  virtual void DoClose() = 0;
  // Drops the format's state after a Close or an abandoned write.
  virtual void DoReset() {}

  // ---- Output -------------------------------------------------------------------------------
  // Appends bytes to the output (buffered).
  void Put(const void* data, std::size_t size) {
    if (out_.size() + size > kOutBufferSize)
      FlushOut();
    if (size > kOutBufferSize) {
      PutDirect(data, size);
      return;
    }
    const auto* p = static_cast<const std::byte*>(data);
    out_.insert(out_.end(), p, p + size);
  }
  void PutByte(std::uint8_t b) {
    if (out_.size() >= kOutBufferSize)
      FlushOut();
    out_.push_back(static_cast<std::byte>(b));
  }
  // Bytes written so far (flushed and buffered), from the start of the storage.
  std::int64_t OutSize() const { return flushed_ + static_cast<std::int64_t>(out_.size()); }
  void FlushOut();
  // Overwrites `size` bytes at `offset` from the start of the storage (after FlushOut).
  void PatchAt(std::int64_t offset, const void* data, std::size_t size);
  // Cuts the stream after what was written (a longer stream keeps nothing of its old tail).
  void TruncateOut();

  // ---- Input --------------------------------------------------------------------------------
  std::span<const std::byte> Input() const { return input_; }

  // The enumeration name cache (one entry).
  std::string_view EnumName(const TQvEnumTypeInfo& type, std::int32_t value);

  TQvStorageMode FMode = TQvStorageMode::smRead;
  std::int32_t FStreamVersion = kStorageVersion;
  bool FFormat = false;  // pretty print (JSON)

 private:
  static constexpr std::size_t kOutBufferSize = 1 << 16;
  void PutDirect(const void* data, std::size_t size);
  void ReleaseStream();
  void CommitFile();
  void AbandonFile() noexcept;
  void RunActions(bool failed);

  std::vector<TDeferredAction> FActions;
  std::int32_t FLevel = 0;
  bool FOwnStream = false;
  const TQvBottomResourceOptions* FResOpts = nullptr;
  std::string FWorkFileName;  // the work file while writing a file
  std::string target_name_;   // the file a write replaces
  std::map<const void*, const void*> FFilterObjs;
  const TQvEnumTypeInfo* FLastEnumTypeInfo = nullptr;
  std::int32_t FLastEnumValue = -1;
  TStream* FStream = nullptr;
  std::unique_ptr<TStream> owned_stream_;  // a file stream the storage opened itself
  TFileStream* work_file_ = nullptr;       // owned_stream_ while writing a work file
  TQvStoreItems store_items_;
  std::int64_t start_pos_ = 0;
  std::vector<std::byte> out_;
  std::int64_t flushed_ = 0;
  std::vector<std::byte> input_owned_;
  std::span<const std::byte> input_;
  bool write_failed_ = false;
};

}  // namespace qv
