#pragma once
// TCustomClientDataSet / TClientDataSet: a dataset whose rows live in the external dataset
// engine (libdsengine.so). The dataset keeps a data packet, hands it to an engine base object at
// open, describes fields and indexes from the engine's descriptors, and turns each step of the
// dataset framework (fetch a record, read a field, count, order, key search, locate) into engine
// calls through a cursor.
//
//   TClientDataSet cds(nullptr);
//   cds.SetName("ClientDataSet1");
//   TMemoryStream packet;  packet.LoadFromFile("customer.cds");
//   cds.LoadFromStream(packet);                          // closes, reads the packet, opens
//   cds.Locate("Company", Variant("Larkmoor"), {});      // the engine scans with a filter tree
//   cds.IndexDefs().Add("Idx_Company", "Company", {});
//   cds.SetIndexName("Idx_Company");                     // the engine builds the index once
//   cds.FindKey({Variant("Larkmoor")});                  // binary search in the engine
//
// Record buffer: the engine's record image (FRecordSize bytes), the calculated-field area, the
// record info at FRecInfoOfs (int32 sequence number, bookmark flag byte, attribute byte), then
// the bookmark (4 bytes) at FBookmarkOfs. Key buffers hold a record image at offset 0.
//
// At open the dataset reads each field's extras from the packet: "ORIGIN" (Origin), "PROVFLAGS"
// (ProviderFlags, bit i = flag ordinal i) and, for object fields at any depth, "TYPENAME"
// (ObjectTypeName).
// Persistent internal calculated fields are handed to the engine, which has OnCalcFields fill
// them whenever it builds a record (an exception of the handler leaves them blank). 8-bit text
// of a packet in a code page other than the ANSI one comes as wide fields (the engine decodes
// it); an engine that does not do so makes the open fail with a message naming both pages.
// Not supported: "FIELDPROPS" (a stream of component properties this framework cannot read
// onto a field; it is ignored), clones, providers, master links and aggregates. A close hands
// the engine's packet back unchanged while no parameter was added to it, and the indexes
// defined on it are defined again at the next open of that packet.
//
// Ownership: the dataset holds one reference to the base object and one to each cursor, and
// owns the saved packet while no base object holds it. A packet handed to AddPacket is adopted
// by the engine, which frees it with the release function given beside it.
//
// Errors: engine statuses raise EDBClient with the engine's text and the status as ErrorCode
// (no component prefix); the dataset's own errors are EDatabaseError "Name: message".
//
// Thread safety: none; one thread per dataset. Only the loading of the library is shared.

#include <array>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "clientdataset/ds_library.h"
#include "clientdataset/filter_expr.h"
#include "platform/db/dataset.h"
#include "platform/rtl/stream.h"

namespace qv {

enum class TDataPacketFormat : std::uint8_t { dfBinary, dfXML, dfXMLUTF8 };

enum class TDataSetOption : std::uint8_t {
  doDisableInserts,
  doDisableDeletes,
  doDisableEdits,
  doNoResetCall,
};
using TDataSetOptions = EnumSet<TDataSetOption>;

// The bytes of a data packet with the function that frees them. Large packets are 2 MiB
// aligned and advised for huge pages; every packet is at least 8-byte aligned, so the engine
// can read its columns in place.
class TDataPacket {
 public:
  TDataPacket() = default;
  TDataPacket(const TDataPacket&) = delete;
  TDataPacket& operator=(const TDataPacket&) = delete;
  TDataPacket(TDataPacket&& o) noexcept : buffer_(o.buffer_) { o.buffer_ = {}; }
  TDataPacket& operator=(TDataPacket&& o) noexcept;
  ~TDataPacket() { Release(); }

  // Fresh uninitialised bytes; std::bad_alloc when they cannot be had.
  static TDataPacket Allocate(std::uint64_t size);
  // Takes a buffer the engine handed out (ExportPacket).
  static TDataPacket Adopt(const DSBuffer& buffer);

  void Release();
  bool Empty() const { return buffer_.data == nullptr; }
  std::uint64_t Size() const { return buffer_.size; }
  std::uint8_t* Data() const { return static_cast<std::uint8_t*>(buffer_.data); }
  // The buffer as AddPacket takes it; ownership stays here until Disown().
  const DSBuffer& Buffer() const { return buffer_; }
  // Gives up the bytes (after the engine adopted them).
  void Disown() { buffer_ = {}; }

 private:
  DSBuffer buffer_{};
};

class TCustomClientDataSet : public TDataSet {
 public:
  explicit TCustomClientDataSet(TComponent* owner);
  ~TCustomClientDataSet() override;

  // ---- Loading and saving ---------------------------------------------------------------------
  // Closes, takes the rest of `stream` as the packet (nothing when it is at its end: a packet
  // kept by the last close stays), opens. "Stream read error" on a short read.
  void LoadFromStream(TStream& stream);
  // As LoadFromStream on the file (`file_name`, or FileName when empty).
  void LoadFromFile(std::string_view file_name = {});
  // Writes the data as a packet. dfBinary only; others raise the engine's "not supported".
  void SaveToStream(TStream& stream, TDataPacketFormat format = TDataPacketFormat::dfBinary);
  // Writes a work file beside the target and renames it over the target after success.
  void SaveToFile(std::string_view file_name = {},
                  TDataPacketFormat format = TDataPacketFormat::dfBinary);
  const std::string& FileName() const { return FFileName; }
  void SetFileName(std::string_view v) { FFileName = v; }
  bool ReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool v) { FReadOnly = v; }
  bool DisableStringTrim() const { return FDisableStringTrim; }
  void SetDisableStringTrim(bool v) { FDisableStringTrim = v; }
  TDataSetOptions DSOptions() const { return FDSOptions; }
  // True while a packet waits for the next open (read by LoadFromStream or kept by Close).
  bool HasSavedPacket() const { return !FSavedPacket.Empty(); }

  // A data-set-level optional parameter of the packet (Empty when absent).
  Variant GetOptionalParam(std::string_view param_name);
  // The object type name of the object field numbered `field_no` (its packet's "TYPENAME"
  // parameter; object fields nested in others have field definitions only), else empty.
  std::string ObjectTypeName(std::int32_t field_no) const;

  // ---- Counting -------------------------------------------------------------------------------
  std::int32_t RecordCount() override;
  std::int32_t RecNo() override;

  // ---- Orders ---------------------------------------------------------------------------------
  std::string IndexName() const { return FFieldsIndex ? std::string() : FIndexName; }
  void SetIndexName(std::string_view value) { SetIndex(value, false); }
  std::string IndexFieldNames() const { return FFieldsIndex ? FIndexName : std::string(); }
  void SetIndexFieldNames(std::string_view value) { SetIndex(value, !value.empty()); }
  // Adds an index definition and, when open, has the engine define it at once.
  void AddIndex(std::string_view name, std::string_view fields, TIndexOptions options,
                std::string_view desc_fields = {}, std::string_view case_ins_fields = {},
                std::int32_t grouping_level = 0);
  // The index definitions' names (rebuilt from the engine when out of date).
  std::vector<std::string> GetIndexNames();
  // The active order as the engine reports it: number of key fields (0 = stored order).
  std::int32_t IndexFieldCount() const { return FIndexFieldCount; }

  // ---- Searches -------------------------------------------------------------------------------
  bool Locate(std::string_view key_fields, const Variant& key_values,
              TLocateOptions options) override;
  Variant Lookup(std::string_view key_fields, const Variant& key_values,
                 std::string_view result_fields) override;
  bool FindKey(const std::vector<Variant>& key_values);
  void FindNearest(const std::vector<Variant>& key_values);
  bool GotoKey();
  void GotoNearest();

  // ---- Ranges ---------------------------------------------------------------------------------
  // The visible records become the span of the active order from the range start key to the
  // range end key (an unset end is open; an exclusive end leaves out the records equal to its
  // key). A key with fewer values than the order has fields compares on those fields only.
  // SetRangeStart/SetRangeEnd enter dsSetKey on a cleared range key, EditRangeStart/EditRangeEnd
  // on the key as it is; ApplyRange hands both keys to the engine and goes to the first record.
  // All raise "No index currently active" without an order.
  void SetRangeStart();
  void SetRangeEnd();
  void EditRangeStart();
  void EditRangeEnd();
  void ApplyRange();
  // Shows every record again; the current record stays.
  void CancelRange();
  // Fills both range keys from the values (an empty list leaves that end open) and applies them.
  void SetRange(const std::vector<Variant>& start_values, const std::vector<Variant>& end_values);

  // ---- Filters --------------------------------------------------------------------------------
  // With Filtered, the engine shows only the records that OnFilterRecord accepts and, for a
  // non-empty Filter text, that the filter expression accepts. An exception thrown by
  // OnFilterRecord is kept while the engine runs and raised when its call returns.
  void SetFiltered(bool value) override;
  void SetFilterText(std::string_view value) override;
  void SetFilterOptions(TFilterOptions value) override;

  // The filter text Locate builds (for tests and tools): "[F]='v' and [G] IS NULL".
  std::string LocateFilterText(std::string_view key_fields, const Variant& key_values,
                               TLocateOptions options) const;

 protected:
  // ---- Framework hooks ------------------------------------------------------------------------
  void OpenCursor(bool info_query) override;
  void CloseCursor() override;
  void InternalOpen() override;
  void InternalClose() override;
  void InternalInitFieldDefs() override;
  bool IsCursorOpen() const override { return FDSCursor.get() != nullptr; }
  std::size_t RecordBufferSize() const override { return FRecBufSize; }
  std::size_t CalcAreaOffset() const override { return FRecordSize; }
  void InternalInitRecord(std::byte* buffer) override;
  TGetResult GetRecord(std::byte* buffer, TGetMode mode, bool do_check) override;
  void InternalFirst() override;
  void InternalLast() override;
  void InternalSetToRecord(std::byte* buffer) override;
  TBookmarkFlag GetBookmarkFlag(const std::byte* buffer) const override;
  void SetBookmarkFlag(std::byte* buffer, TBookmarkFlag flag) override;
  void GetBookmarkData(const std::byte* buffer, std::span<std::byte> data) const override;
  void SetBookmarkData(std::byte* buffer, std::span<const std::byte> data) override;
  void InternalGotoBookmark(std::span<const std::byte> bookmark) override;
  void InternalPost() override;
  void InternalDelete() override;
  bool CanModifyHook() const override { return FCanModify; }
  bool GetFieldData(const TField& field, std::span<std::byte> buffer) const override;
  void SetFieldData(TField& field, const std::byte* data, std::size_t length) override;
  bool GetBlobData(const TField& field, std::vector<std::byte>& value) const override;
  bool IsKeyField(const TField& field) const override;

  // The status check: 0 passes; anything else raises EDBClient with the engine's text.
  void Check(DSStatus status) const;

 private:
  struct FieldLayout {
    std::uint32_t type = 0;
    std::uint32_t length = 0;  // bytes of the value in the record image
  };

  void CreateDSBase();
  // An optional parameter of the data set (field 0) or of a field. REQUIRES: FDSBase.
  Variant OptionalParam(std::string_view param_name, std::uint32_t field_no) const;
  // Open: persistent internal calculated fields to the base object, and the per-field extras.
  void AddInternalCalcFields();
  void ReadFieldExtras();
  static DSStatus CalcFieldsThunk(std::uintptr_t client_data, void* record) noexcept;
  // Moves the base object's data into FSavedPacket (the adopted packet when unchanged, with the
  // engine's index descriptors in FKeptIndexes). REQUIRES: FDSBase set, no cursor open on it.
  void KeepPacket();
  // The engine's index descriptors (DS_INDEX_DESC_SIZE bytes each).
  std::vector<std::uint8_t> EngineIndexDescs() const;
  void ReadPacketFromStream(TStream& stream);
  // Reads `count` definitions (with their children, `depth` levels below the top) into `defs`.
  void ReadFieldDefs(const std::vector<std::uint8_t>& descs, std::uint32_t& index,
                     std::uint32_t count, TFieldDefs& defs, std::int32_t& field_no,
                     std::uint32_t depth);
  void ReadDataSetOptions();
  const std::byte* RecordBufferFor(TDataSetState state) const;
  // Orders (client_dataset_index.cpp).
  void SetIndex(std::string_view value, bool fields_index);
  void SwitchToIndex(std::string_view name);
  void SortOnFields(std::string_view names);
  void ReadActiveOrder(std::string_view index_name);
  void MarkIndexFields();
  void UpdateIndexDefsFromEngine();
  std::vector<std::uint8_t> BuildIndexDesc(const TIndexDef& def) const;
  void DropAppliedRange();
  void FillKey(TKeyIndex index, const std::vector<Variant>& key_values);
  void CheckKeyOrder();
  // The key fields a seek or range uses: the buffer's FieldCount, or when it is 0 the leading
  // index fields that hold a value (at least 1).
  std::uint32_t KeyFieldsUsed(const TKeyBuffer& kb) const;
  bool SetCursorRange();
  void EditRange(TKeyIndex index, bool clear);
  std::vector<TFilterField> FilterFieldList() const;
  bool SeekByFilterText(std::string_view key_fields, const Variant& key_values,
                        TLocateOptions options);
  std::int32_t RecInfoNumber(const std::byte* buffer) const;
  // Filters (client_dataset_filter.cpp).
  // The expression of the Filter text (empty when there is none); parser errors raise.
  std::vector<std::uint8_t> BuildFilterExpression() const;
  void AttachFilters(const std::vector<std::uint8_t>& expression);
  void DetachFilters();
  void RefreshFilters();
  static DSStatus FilterRecordThunk(std::uintptr_t client_data, const void* record,
                                    std::int32_t* accept) noexcept;

  EnginePtr<IDSBase> FDSBase;
  EnginePtr<IDSCursor> FDSCursor;
  EnginePtr<IDSCursor> FFindCursor;
  TDataPacket FSavedPacket;
  // Index descriptors to define again when FSavedPacket (handed back unchanged) is opened.
  std::vector<std::uint8_t> FKeptIndexes;
  std::string FFileName;
  std::size_t FRecordSize = 0;
  std::size_t FRecInfoOfs = 0;
  std::size_t FBookmarkOfs = 0;
  std::size_t FRecBufSize = 0;
  bool FCanModify = false;
  bool FReadOnly = false;
  bool FDisableStringTrim = false;
  TDataSetOptions FDSOptions;
  bool FProviderEOF = true;
  bool FSavePacketOnClose = false;
  bool FOpeningFile = false;
  std::vector<std::byte> FLastParentBM;
  // The active order.
  std::string FIndexName;
  bool FFieldsIndex = false;
  std::int32_t FIndexFieldCount = 0;
  std::array<std::uint32_t, DS_MAX_INDEX_FIELDS> FIndexFieldMap{};
  std::uint16_t FKeySize = 0;
  std::int32_t FIndexGroupingLevel = 0;
  // Per field number (index = number - 1): type and image length, from the descriptors.
  std::vector<FieldLayout> layouts_;
  std::uint32_t max_value_length_ = 0;
  mutable std::vector<std::uint8_t> scratch_;
  // Per field number: the object type name of an object field.
  std::vector<std::string> FObjectTypeNames;
  // The record buffer the calculation handler fills.
  std::vector<std::byte> calc_record_;
  std::uint32_t FExprFilter = 0;
  std::uint32_t FFuncFilter = 0;
  // An exception a callback threw during the current engine call; Check raises it.
  mutable std::exception_ptr callback_error_;
};

class TClientDataSet : public TCustomClientDataSet {
 public:
  using TCustomClientDataSet::TCustomClientDataSet;
};

}  // namespace qv
