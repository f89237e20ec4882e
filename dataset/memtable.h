#pragma once
// The memory table: a dataset whose data lives only in its own data manager, filled by
// CreateDataSet from field definitions, by loading, or by code.
//
//   TQvMemTable t(nullptr);
//   t.LoadFromStream(stream, TQvStorageFormat::sfBinary);  // closes, loads, opens
//   t.RecordCount();
//
// Defaults that differ from the inherited options (each marked as the table's own):
// FetchOptions.Mode fmAll, ResourceOptions.SilentMode true, UpdateOptions.CheckRequired false,
// UpdateOptions.AutoCommitUpdates true. The options container's parent is the process-wide
// manager's options.
//
// Ownership: the memory table owns its data manager, options container and index collection.

#include <string_view>

#include "dataset/dataset.h"

namespace qv {

class TQvCustomMemTable : public TQvAdaptedDataSet {
 public:
  explicit TQvCustomMemTable(TComponent* owner);
  ~TQvCustomMemTable() override;

  bool StoreDefs() const { return FStoreDefs; }
  void SetStoreDefs(bool value) { FStoreDefs = value; }
  // True when the dataset is open.
  bool Exists() const { return Active(); }
  // True when the dataset (for a nested dataset: its top parent) has a clone source; no
  // dataset of this layer is a clone.
  bool IsClone() const {
    const auto* parent = dynamic_cast<const TQvCustomMemTable*>(ParentDataSet());
    return parent != nullptr && parent->IsClone();
  }
  // The command text of a table adapter's command: none here.
  std::string CommandText() const { return {}; }
  bool DisableStringTrim() const { return !FormatOptions().StrsTrim(); }
  void SetDisableStringTrim(bool value) { FormatOptions().SetStrsTrim(!value); }
  bool FetchOnDemand() const { return FetchOptions().Mode() == TQvFetchMode::fmOnDemand; }
  void SetFetchOnDemand(bool value) {
    FetchOptions().SetMode(value ? TQvFetchMode::fmOnDemand : TQvFetchMode::fmManual);
  }
  const std::string& FileName() const { return ResourceOptions().PersistentFileName(); }
  void SetFileName(std::string value) { ResourceOptions().SetPersistentFileName(std::move(value)); }
  std::int32_t PacketRecords() const { return FetchOptions().RowsetSize(); }
  void SetPacketRecords(std::int32_t value) { FetchOptions().SetRowsetSize(value); }
  bool ProviderEOF() const { return FSourceEOF; }
  void SetProviderEOF(bool value) { FSourceEOF = value; }
  bool ReadOnly() const { return UpdateOptions().ReadOnly(); }
  void SetReadOnly(bool value) { UpdateOptions().SetReadOnly(value); }
  TQvUpdateRecordTypes StatusFilter() const { return FilterChanges(); }
  void SetStatusFilter(TQvUpdateRecordTypes value) { SetFilterChanges(value); }

  // Closed: `data`'s table becomes this dataset's table (REQUIRES: it outlives that use).
  // Open: the rows of `data`'s view are imported into this dataset's table (matched by column
  // name) and the record buffers are resynchronised. `hit_eof` marks the data source as done.
  void AppendData(const TQvDataSetReference& data, bool hit_eof = true);
  // Commits the change log (CommitUpdates).
  void MergeChangeLog() { CommitUpdates(); }
  bool ConstraintsDisabled() const { return !ConstraintsEnabled(); }
  // The dataset saved in the XML format as UTF-8 text / loaded from such text. Without an XML
  // storage registered both fail with error 716.
  std::string XMLData();
  void SetXMLData(std::string_view value);

  // A named value kept with the data in the table "_FD_OPTIONAL_PARAMS": unassigned when the
  // parameter was never set.
  Variant GetOptionalParam(std::string_view name) const;
  // Stores the value (the column type follows the variant's kind); `include_in_delta` is kept
  // for callers and has no effect.
  void SetOptionalParam(std::string_view name, const Variant& value, bool include_in_delta = false);

 protected:
  IntfPtr<IQvStanOptions> CreateOptions() override;
  bool CanModifyHook() const override { return !UpdateOptions().ReadOnly(); }

 private:
  TQvDatSTable* OptionalParamsTable() const;
  bool FStoreDefs = false;
};

class TQvMemTable : public TQvCustomMemTable {
 public:
  using TQvCustomMemTable::TQvCustomMemTable;
};

}  // namespace qv
