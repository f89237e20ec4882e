#pragma once
// The dataset layer: TQvDataSet shows one table of the in-memory engine as a navigable dataset of
// the framework (platform/db/dataset.h). The cursor walks an engine view; a record buffer holds
// only the row and its position; field values are read from and written to the rows on demand;
// edits go through the row versions of the engine.
//
//   TQvMemTable t(nullptr);                            // dataset/memtable.h
//   t.FieldDefs().Add("Company", TFieldType::ftWideString, 40);
//   t.CreateDataSet();
//   t.AppendRecord({Variant("Larkmoor")});
//   t.Locate("Company", Variant("Larkmoor"), {});     // a scan of the column
//   TQvIndex& i = t.Indexes().Add(); i.SetName("ByCompany"); i.SetFields("Company");
//   i.SetSelected(true);                               // sorted view; Locate is a binary search
//
// The view chain: the table (or a given base view `View`), the sort view of the current index
// (`FSortView`), the filter view (`FFilterView`: ranges, filter, row-state filter; by default
// it hides deleted rows) and the source view (`FSourceView`, the top of the chain) that the
// cursor walks. `FRecordIndex` is a position in the source view's rows.
//
// Record buffer: the framework's calculated-field area, then (8-byte aligned) the record header
// {row pointer, position in the source view, bookmark flag}. A bookmark is 24 bytes: the row
// pointer (8), its position when taken (4), the row list's result-set number (4) and the row id
// (4) plus padding; going to it finds the pointer in the source view by identity (the position
// is the first guess) before the row is read, then checks the row id.
//
// Ownership: the dataset references its table and views (engine reference counts); the table's
// owner (the data manager of TQvAdaptedDataSet) keeps it alive. The dataset owns its index
// collection, search row, key buffer rows and options.
//
// Hot paths: Locate hands the search to the engine view (binary search on a fitting sort, else
// a typed scan of the column); reading a field copies one slot into the field's buffer.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dataset/dataset_storage.h"
#include "engine/dats_column.h"
#include "engine/dats_manager.h"
#include "engine/dats_mech.h"
#include "engine/dats_row.h"
#include "engine/dats_table.h"
#include "engine/dats_view.h"
#include "platform/db/data_source.h"
#include "platform/db/dataset.h"
#include "platform/rtl/stream.h"
#include "support/options.h"

namespace qv {

class TQvDataSet;
class TQvDatSAggregate;
class TQvDatSCheckConstraint;
class TQvDatSMechRange;

enum class TQvDataSetFlag : std::uint8_t {
  dfOpenBlob,
  dfOfflining,
  dfKeyBuffersAllocated,
  dfRangeFromExclusive,
  dfRangeToExclusive,
  dfLockNoBMK,
  dfClearIndexDefs,
  dfColumnAttributesUpdated,
  dfCalcFieldInIndex,
  dfStreamedActive,
  dfPreserveCurrentIndex,
  dfPostRow,
  dfDataSetOpened,
  dfNoRecNoCmp,
  dfDataSetOpening,
  dfDeleting,
};
using TQvDataSetFlags = EnumSet<TQvDataSetFlag>;

enum class TQvDataSetLocateOption : std::uint8_t {
  lxoCaseInsensitive,
  lxoPartialKey,
  lxoFromCurrent,
  lxoBackward,
  lxoCheckOnly,
  lxoNoFetchAll,
};
using TQvDataSetLocateOptions = EnumSet<TQvDataSetLocateOption>;

enum class TQvUpdateRecordType : std::uint8_t {
  rtModified,
  rtInserted,
  rtDeleted,
  rtUnmodified,
  rtHasErrors,
};
using TQvUpdateRecordTypes = EnumSet<TQvUpdateRecordType>;

// One field definition's engine column (Part of the field map, in field-number order).
struct TQvColMapItem {
  TQvDatSColumn* FColumn = nullptr;
  std::int32_t FColumnIndex = -1;
  std::vector<std::int32_t> FPath;  // nested-table column indexes leading to the column's table
};

// The dataset layer's field classes for auto-increment, interval and XML fields.
class TQvAutoIncField : public TAutoIncField {
 public:
  using TAutoIncField::TAutoIncField;
};
class TQvSQLTimeIntervalField : public TIntervalField {
 public:
  using TIntervalField::TIntervalField;
};
class TQvXMLField : public TWideMemoField {
 public:
  explicit TQvXMLField(TComponent* owner) : TWideMemoField(owner, TFieldType::ftDBaseOle) {
    SetWide(true);
  }
};

// An index of a dataset: a named sort order (with an optional filter and distinct rows) held as
// a view of the dataset's table while it is active.
class TQvIndex {
 public:
  explicit TQvIndex(TQvDataSet* dataset);
  TQvIndex(const TQvIndex&) = delete;
  TQvIndex& operator=(const TQvIndex&) = delete;
  ~TQvIndex();

  const std::string& Name() const { return FName; }
  void SetName(std::string_view value);
  const std::string& Fields() const { return FFields; }
  void SetFields(std::string_view value);
  const std::string& CaseInsFields() const { return FCaseInsFields; }
  void SetCaseInsFields(std::string_view value);
  const std::string& DescFields() const { return FDescFields; }
  void SetDescFields(std::string_view value);
  const std::string& Expression() const { return FExpression; }
  void SetExpression(std::string_view value);
  TQvSortOptions Options() const { return FOptions; }
  void SetOptions(TQvSortOptions value);
  bool Distinct() const { return FDistinct; }
  void SetDistinct(bool value);
  const std::string& Filter() const { return FFilter; }
  void SetFilter(std::string_view value);
  TQvExpressionOptions FilterOptions() const { return FFilterOptions; }
  void SetFilterOptions(TQvExpressionOptions value);
  bool Active() const { return FActive; }
  // Error 209 when the index has no name or neither Fields, Expression nor Filter.
  void SetActive(bool value);
  // Active, no update pending, the dataset has a table and IndexesActive.
  bool ActualActive() const;
  // IndexName equals Name (ignoring case), or Fields equals IndexFieldNames.
  bool Selected() const;
  void SetSelected(bool value);
  TQvDatSView* View() const { return FView; }
  TQvDataSet* DataSet() const { return FDataSet; }
  const std::string& DisplayName() const;
  void BeginUpdate() { ++FUpdateCount; }
  void EndUpdate();
  void Assign(const TQvIndex& source);
  void AssignFromDef(const TIndexDef& def);
  void AssignToDef(TIndexDef& def) const;

  // Releases the view and builds it again when actually active.
  void Refresh();
  void ReleaseView();

 private:
  void BuildView();

  std::int32_t FUpdateCount = 0;
  bool FActive = false;
  std::string FFilter;
  std::string FFields;
  std::string FCaseInsFields;
  std::string FExpression;
  std::string FDescFields;
  TQvExpressionOptions FFilterOptions;
  TQvSortOptions FOptions;
  TQvDatSView* FView = nullptr;
  std::string FName;
  bool FDistinct = false;
  TQvDataSet* FDataSet;
};

// The dataset's index collection. Owns its indexes.
class TQvIndexes {
 public:
  explicit TQvIndexes(TQvDataSet* dataset) : FDataSet(dataset) {}
  TQvIndexes(const TQvIndexes&) = delete;
  TQvIndexes& operator=(const TQvIndexes&) = delete;

  std::int32_t Count() const { return static_cast<std::int32_t>(items_.size()); }
  TQvIndex& Items(std::int32_t index) const { return *items_[static_cast<std::size_t>(index)]; }
  TQvIndex& operator[](std::int32_t index) const { return Items(index); }
  TQvIndex& Add();
  // Deletes the item: its Selected turns off first, then its view is released.
  void Delete(std::int32_t index);
  void Clear();
  TQvIndex* FindIndex(std::string_view name) const;
  // Error 207 "Index [%s] is not found for dataset [%s]".
  TQvIndex& IndexByName(std::string_view name) const;
  TQvIndex* FindIndexForFields(std::string_view fields, TQvSortOptions required,
                               TQvSortOptions prohibited) const;
  TQvDataSet* DataSet() const { return FDataSet; }

 private:
  TQvDataSet* FDataSet;
  std::vector<std::unique_ptr<TQvIndex>> items_;
};

// An aggregate of a dataset: a named expression over the dataset's rows ("Sum(Amount)"),
// optionally per group of the current order's first GroupingLevel fields. While the dataset is
// open, AggregatesActive is true, the aggregate is Active and its IndexName is empty or names
// the current index, it lives as an engine aggregate of the dataset's own view.
class TQvAggregate {
 public:
  explicit TQvAggregate(TQvDataSet* dataset) : FDataSet(dataset) {}
  TQvAggregate(const TQvAggregate&) = delete;
  TQvAggregate& operator=(const TQvAggregate&) = delete;

  const std::string& Name() const { return FName; }
  void SetName(std::string_view value);
  const std::string& Expression() const { return FExpression; }
  void SetExpression(std::string_view value);
  std::int32_t GroupingLevel() const { return FGroupingLevel; }
  void SetGroupingLevel(std::int32_t value);
  const std::string& IndexName() const { return FIndexName; }
  void SetIndexName(std::string_view value);
  bool Active() const { return FActive; }
  // An open dataset builds (or drops) the engine aggregate at once; a failure to build (an
  // invalid expression) switches Active off again and is passed on. Switching on an aggregate
  // without an expression fails with error 210.
  void SetActive(bool value);
  // Built in the dataset's view now.
  bool InUse() const { return engine_ != nullptr; }
  // The value for the current record's group (the whole view at level 0); unassigned while
  // not in use; null for an empty dataset. An error the engine met maintaining the value is
  // raised here.
  Variant Value() const;
  TQvDataType DataType() const;
  TQvDataSet* DataSet() const { return FDataSet; }

 private:
  friend class TQvDataSet;
  friend class TQvAggregates;
  void Changed();

  std::string FName;
  std::string FExpression;
  std::int32_t FGroupingLevel = 0;
  std::string FIndexName;
  bool FActive = false;
  TQvDataSet* FDataSet;
  TQvDatSAggregate* engine_ = nullptr;  // owned by the view's aggregate list
};

// The dataset's aggregates. Owns its items.
class TQvAggregates {
 public:
  friend class TQvDataSet;
  explicit TQvAggregates(TQvDataSet* dataset) : FDataSet(dataset) {}
  TQvAggregates(const TQvAggregates&) = delete;
  TQvAggregates& operator=(const TQvAggregates&) = delete;
  std::int32_t Count() const { return static_cast<std::int32_t>(items_.size()); }
  TQvAggregate& Items(std::int32_t index) const { return *items_[static_cast<std::size_t>(index)]; }
  TQvAggregate& operator[](std::int32_t index) const { return Items(index); }
  TQvAggregate& Add();
  // Adds an active aggregate.
  TQvAggregate& Add(std::string_view name, std::string_view expression,
                    std::int32_t grouping_level = 0);
  void Delete(std::int32_t index);
  void Clear();
  // Case-insensitive; nullptr when absent.
  TQvAggregate* FindAggregate(std::string_view name) const;
  // Error 208 "Aggregate [%s] is not found for dataset [%s]".
  TQvAggregate& AggregateByName(std::string_view name) const;

 private:
  TQvDataSet* FDataSet;
  std::vector<std::unique_ptr<TQvAggregate>> items_;
};

// A check constraint of a dataset: a condition each posted record must meet, with the message
// raised when it does not. Built into an engine check constraint of the table while the
// dataset is open.
struct TQvCheckConstraint {
  std::string Name;
  std::string CustomConstraint;
  std::string ErrorMessage;
};

// The data of a dataset as another dataset takes it: the table and the view it shows. Neither is
// owned; the dataset they come from keeps them alive.
struct TQvDataSetReference {
  TQvDatSTable* DataTable = nullptr;
  TQvDatSView* DataView = nullptr;
};

class TQvDataSet : public TDataSet {
 public:
  explicit TQvDataSet(TComponent* owner);
  ~TQvDataSet() override;

  // ---- Table and views ------------------------------------------------------------------------
  // Closes the dataset; references the new table and view (listeners are told). While attached,
  // the table's manager is held (reference counted): its owner, reloading or going, gives it up
  // instead of destroying it, and the last holder frees it.
  void AttachTable(TQvDatSTable* table, TQvDatSView* view);
  TQvDatSTable* Table() const { return FTable; }
  TQvDatSView* View() const { return FView; }
  TQvDatSView* SourceView() const { return FSourceView; }
  TQvDatSView* SortView() const { return FSortView; }
  TQvDatSView* FilterView() const { return FFilterView; }
  // The table and the rows this dataset shows (an empty view while closed).
  TQvDataSetReference Data() const { return {FTable, Active() ? FSourceView : nullptr}; }
  virtual TQvDatSManager* DatSManager() const { return nullptr; }
  // Told when a table is attached (true) or detached (false).
  std::vector<std::function<void(TQvDataSet&, TQvDatSTable&, bool attached)>> EventListeners;

  // ---- Options --------------------------------------------------------------------------------
  // The options container (made on first use by CreateOptions).
  IQvStanOptions& OptionsIntf() const;
  TQvFetchOptions& FetchOptions() const { return *OptionsIntf().FetchOptions(); }
  TQvFormatOptions& FormatOptions() const { return *OptionsIntf().FormatOptions(); }
  TQvUpdateOptions& UpdateOptions() const { return *OptionsIntf().UpdateOptions(); }
  TQvBottomResourceOptions& ResourceOptions() const;

  // ---- Rows and fields ------------------------------------------------------------------------
  // The row of `buffer` (the active, or forced, buffer when null). For a before-first,
  // after-last or inserted buffer: the new row while inserting, unless `force_buffer_read`.
  TQvDatSRow* GetRow(const std::byte* buffer = nullptr, bool force_buffer_read = false) const;
  TQvDatSColumn* GetFieldColumn(const TField& field) const;
  TField* GetColumnField(const TQvDatSColumn& column) const;
  const std::vector<TQvColMapItem>& ColumnMap() const { return FColumns; }
  TQvUpdateRecordTypes FilterChanges() const { return FFilterChanges; }
  void SetFilterChanges(TQvUpdateRecordTypes value);
  // An open dataset rebuilds its filter view and goes to the first record.
  void SetFiltered(bool value) override;
  void SetFilterText(std::string_view value) override;
  void SetFilterOptions(TFilterOptions value) override;

  // ---- Counting -------------------------------------------------------------------------------
  std::int32_t RecordCount() override;
  std::int32_t RecNo() override;
  void SetRecNo(std::int32_t value) override;
  bool IsSequenced() override { return true; }
  bool BookmarkValid(const TBookmark& bookmark) override;
  int CompareBookmarks(const TBookmark& a, const TBookmark& b) override;

  // ---- Creating -------------------------------------------------------------------------------
  // Opens a dataset with no table: the table is made from the field definitions.
  void CreateDataSet();
  // Appends a record with `values` (one per field, in field order; Empty skips) and posts it.
  void AppendRecord(const std::vector<Variant>& values);
  // A change counter of the dataset's posts and deletes (persistent mode compares it).
  std::uint64_t ChangeCount() const { return change_count_; }

  // ---- Locate and lookup ----------------------------------------------------------------------
  bool Locate(std::string_view key_fields, const Variant& key_values,
              TLocateOptions options) override;
  bool LocateEx(std::string_view key_fields, const Variant& key_values,
                TQvDataSetLocateOptions options, std::int32_t* record_index = nullptr);
  bool LocateEx(std::string_view expression, TQvDataSetLocateOptions options,
                std::int32_t* record_index = nullptr);
  Variant Lookup(std::string_view key_fields, const Variant& key_values,
                 std::string_view result_fields) override;
  Variant LookupEx(std::string_view key_fields, const Variant& key_values,
                   std::string_view result_fields, TQvDataSetLocateOptions options,
                   std::int32_t* record_index = nullptr);
  Variant LookupEx(std::string_view expression, std::string_view result_fields,
                   TQvDataSetLocateOptions options, std::int32_t* record_index = nullptr);
  TQvDatSRow* GetLocateRow() const { return FLocateRow.get(); }
  bool FindKey(const std::vector<Variant>& values);
  void FindNearest(const std::vector<Variant>& values);
  bool GotoKey();
  void GotoNearest();
  // The expression a search by values uses when a key field is no column (exposed for tests).
  std::string BuildLocateExpression(std::string_view key_fields, const Variant& key_values,
                                    bool partial) const;

  // ---- Indexes --------------------------------------------------------------------------------
  TQvIndexes& Indexes() { return *FIndexes; }
  bool IndexesActive() const { return FIndexesActive; }
  void SetIndexesActive(bool value);
  const std::string& IndexName() const { return FIndexName; }
  void SetIndexName(std::string_view value);
  const std::string& IndexFieldNames() const { return FIndexFieldNames; }
  void SetIndexFieldNames(std::string_view value);
  std::int32_t IndexFieldCount() const;
  bool IsIndexed() const;
  void AddIndex(std::string_view name, std::string_view fields, bool distinct = false,
                std::string_view case_ins_fields = {}, std::string_view desc_fields = {},
                TQvSortOptions options = {}, std::string_view expression = {});
  void DeleteIndex(std::string_view name);
  void DeleteIndexes();
  std::vector<std::string> GetIndexNames();
  // Makes `view` the current order (nullptr: none), keeping the current record.
  void SetSortView(TQvDatSView* view);

  // ---- Ranges ---------------------------------------------------------------------------------
  // Enter dsSetKey on the range start or end key buffer (cleared, or as it is for Edit...).
  // "No index currently active" without an index.
  void SetRangeStart();
  void SetRangeEnd();
  void EditRangeStart();
  void EditRangeEnd();
  // Shows only the records between the edited bounds (a bound not edited: open); the cursor
  // goes to the first record. "No index currently active" without an index.
  void ApplyRange();
  // Shows all records again; the current record stays current.
  void CancelRange();
  // Sets both bounds (values of the leading index fields) and applies them.
  void SetRange(const std::vector<Variant>& start_values, const std::vector<Variant>& end_values);
  bool IsRanged() const;

  // ---- Master-detail --------------------------------------------------------------------------
  // The detail shows the records whose DetailFields equal the master's MasterFields on the
  // master's current record; an empty DetailFields means the same names as MasterFields. The
  // link needs an order that begins with the detail fields: without one the dataset orders by
  // them. A master that is open but empty leaves the detail empty; a closed master unlinks.
  // Error "Circular datalinks are not allowed" when the source leads back to this dataset.
  TDataSource* MasterSource() const { return master_source_; }
  void SetMasterSource(TDataSource* value);
  const std::string& MasterFields() const { return FMasterFields; }
  void SetMasterFields(std::string_view value);
  const std::string& DetailFields() const { return FDetailFields; }
  void SetDetailFields(std::string_view value);
  // A master source with an open dataset and master fields.
  bool IsLinked() const;

  // ---- Nested datasets ------------------------------------------------------------------------
  // A nested dataset shows the rows of the parent's nested-table column that belong to the
  // parent's current record, follows the parent's scrolling, and inserts its rows under that
  // record (a parent that is being edited or inserted is posted first). Opening it opens the
  // parent. Error 203 when the dataset has a MasterSource.
  void SetDataSetField(TDataSetField* value) override;
  // The dataset of DataSetField (nullptr: not nested, or not of this layer).
  TQvDataSet* ParentDataSet() const;
  // The parent row whose nested rows are shown (nullptr: none).
  TQvDatSRow* NestedParentRow() const { return nested_parent_row_; }

  // ---- Aggregates and constraints -------------------------------------------------------------
  TQvAggregates& Aggregates() { return *FAggregates; }
  // The aggregates of the aggregate fields: one per field while the dataset is open.
  TQvAggregates& FieldAggregates() { return *FFieldAggregates; }
  bool AggregatesActive() const { return FAggregatesActive; }
  void SetAggregatesActive(bool value);
  std::vector<TQvCheckConstraint>& Constraints() { return FConstraints; }
  // Enforced while the disable count is 0 (a new dataset starts with constraints disabled).
  bool ConstraintsEnabled() const { return FConstraintsDisableCount == 0; }
  void SetConstraintsEnabled(bool value);
  void EnableConstraints();
  void DisableConstraints();
  // Rebuilds the engine constraints from Constraints on an open dataset.
  void UpdateConstraints();

  // ---- Change log -----------------------------------------------------------------------------
  // Makes every change of the table permanent: deleted rows go, the others become unchanged;
  // the update journal forgets them.
  void CommitUpdates();

  // ---- Loading and saving ---------------------------------------------------------------------
  void LoadFromStream(TStream& stream, TQvStorageFormat format = TQvStorageFormat::sfAuto);
  void LoadFromFile(std::string_view file_name = {},
                    TQvStorageFormat format = TQvStorageFormat::sfAuto);
  void SaveToStream(TStream& stream, TQvStorageFormat format = TQvStorageFormat::sfAuto);
  void SaveToFile(std::string_view file_name = {},
                  TQvStorageFormat format = TQvStorageFormat::sfAuto);
  bool LoadFromFileAtOpen();
  bool SaveToFileAtClose();

  TQvDataSetFlags Flags() const { return FFlags; }
  std::int32_t RecordIndex() const { return FRecordIndex; }
  bool SourceEOF() const { return FSourceEOF; }
  void SetSourceEOF(bool value) { FSourceEOF = value; }
  std::int32_t WaitCounter() const { return FWaitCounter; }

 protected:
  friend class TQvIndex;
  friend class TQvIndexes;
  friend class TQvAggregate;

  // Options for a dataset that has none of its own: the manager's.
  virtual IntfPtr<IQvStanOptions> CreateOptions();
  // The load and save routines that all four calls share.
  virtual void DoLoad(TStream* stream, std::string_view file_name, TQvStorageFormat format);
  virtual void DoSave(TStream* stream, std::string_view file_name, TQvStorageFormat format);
  void ReadDataFromStorage(TStream& stream, const std::string& file_name,
                           const TQvManagerStorage& storage, bool merge);
  void ReleaseTempIndexViews();
  // Takes a reference on the manager of `table` (nullptr: none) after dropping the one held.
  void HoldTable(TQvDatSTable* table);
  // Before the data manager is reset for a load: a manager other datasets still hold is given up
  // to them and a new one takes its place.
  virtual void RenewSharedManager() {}

  // Framework hooks.
  void OpenCursor(bool info_query) override;
  void InternalOpen() override;
  void InternalClose() override;
  void InternalInitFieldDefs() override;
  bool IsCursorOpen() const override;
  std::size_t RecordBufferSize() const override { return FBufferSize; }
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
  void InternalEdit() override;
  void PrepareInsert() override;
  void InternalInsert() override;
  void DataEvent(TDataEvent event, std::intptr_t info) override;
  void InternalPost() override;
  void InternalCancel() override;
  void InternalDelete() override;
  bool GetFieldData(const TField& field, std::span<std::byte> buffer) const override;
  void SetFieldData(TField& field, const std::byte* data, std::size_t length) override;
  bool GetBlobData(const TField& field, std::vector<std::byte>& value) const override;
  void SetBlobData(TField& field, const std::byte* data, std::size_t length) override;
  std::unique_ptr<TField> CreateFieldOfType(TFieldType type) override;
  Variant GetAggregateValue(const TAggregateField& field) const override;
  void AggregateFieldChanged(TAggregateField& field) override;
  void CheckRequiredFields() override;
  bool IsKeyField(const TField& field) const override;
  void InitKeyBuffer(TKeyBuffer& buffer) override;
  void DoOnNewRecord() override;

  // Rebuilds the filter and source views, keeping the current record when it is still shown
  // (else the first record).
  void Refilter(bool to_first);

  // Wait requests (no-ops when silent).
  void StartWait();
  void StopWait();

  TQvDatSTable* FTable = nullptr;
  TQvDatSView* FView = nullptr;
  TQvDatSView* FSortView = nullptr;
  TQvDatSView* FFilterView = nullptr;
  TQvDatSView* FSourceView = nullptr;
  TQvDatSMechFilter* FSourceViewLocator = nullptr;
  std::int32_t FRecordIndex = -1;
  std::int32_t FPrevRecordIndex = -1;
  std::vector<TQvColMapItem> FColumns;
  std::uint32_t FBufferSize = 0;
  std::unique_ptr<TQvDatSRow> FNewRow;
  std::byte* FForceRecBuffer = nullptr;
  std::unique_ptr<TQvIndexes> FIndexes;
  std::string FIndexName;
  std::string FIndexFieldNames;
  std::string FLocalIndexName;
  bool FIndexesActive = true;
  std::vector<TQvDatSView*> FTempIndexViews;
  std::unique_ptr<TQvDatSRow> FLocateRow;
  TQvDatSColumnSublist FLocateColumns;
  std::string FLocateNames;
  std::int32_t FRecordCount = -1;
  bool FSourceEOF = true;
  bool FClientCursor = true;
  TQvUpdateRecordTypes FFilterChanges{TQvUpdateRecordType::rtModified,
                                      TQvUpdateRecordType::rtInserted,
                                      TQvUpdateRecordType::rtUnmodified};
  TQvDataSetFlags FFlags;
  mutable const TField* FLastField = nullptr;
  mutable TQvDatSColumn* FLastColumn = nullptr;
  std::int32_t FWaitCounter = 0;
  std::uint64_t FLastSavePoint = 0;
  std::uint64_t change_count_ = 0;
  // The manager of the table AttachTable took (counted by HoldTable).
  TQvDatSManager* held_manager_ = nullptr;
  // The manager's reader or writer of a load in progress (opening step 3).
  const TQvManagerStorage* FStorage = nullptr;
  TStream* storage_stream_ = nullptr;
  std::string storage_file_;

 private:
  // What a record buffer holds after the calculated-field area.
  struct RecordHeader {
    TQvDatSRow* row;
    std::int32_t position;
    TBookmarkFlag flag;
  };
  RecordHeader& Header(std::byte* buffer) const;
  const RecordHeader& Header(const std::byte* buffer) const;
  std::size_t HeaderOffset() const;
  // The buffer field reads and writes use in the current state, or nullptr.
  std::byte* GetActiveRecBuf() const;
  void PrepareTable();
  void DefineColumnsFromFieldDefs(TQvDatSTable& table);
  void BuildFilterView();
  void BuildSourceView();
  void ReleaseViews();
  void RefilterOpen();
  void CheckColumnMap();
  void AddFieldDefsOfTable(TQvDatSTable& table, TFieldDefs& defs, std::vector<std::int32_t>& path,
                           std::vector<const TQvDatSTable*>& chain);
  void SetFieldAttributesFromColumns();
  TQvDatSRow* ColumnRow(TQvDatSRow* row, const TQvColMapItem& item) const;
  // Finds `row` in the source view by identity, `hint` first; -1 when absent.
  std::int32_t FindRowPosition(const TQvDatSRow* row, std::int32_t hint) const;
  // Locate machinery.
  bool BeginLocate(TQvDataSetLocateOptions options, std::int32_t* record_index, bool is_locate,
                   std::int32_t& start);
  bool SearchByValues(std::string_view key_fields, const Variant& key_values,
                      TQvDataSetLocateOptions options, std::int32_t& position);
  bool SearchByExpression(std::string_view expression, TQvDataSetLocateOptions options,
                          std::int32_t& position);
  void FinishLocate(bool found, std::int32_t position, TQvDataSetLocateOptions options,
                    std::int32_t* record_index);
  Variant ReadResultFields(std::int32_t position, std::string_view result_fields);
  bool DoGotoKey(bool nearest);
  void FillKeyBuffer(const std::vector<Variant>& values, TKeyIndex index = TKeyIndex::kiLookup);
  // Ranges and the master link (dataset_range.cpp).
  void CopyKeyBuffer(TKeyIndex from, TKeyIndex to);
  void ResetRangeBuffers();
  bool RangeSet() const;
  void AddRangeMechs(TQvDatSView& view);
  void MasterChanged(TDataEvent event);
  void ApplyMasterLink();
  void EnsureDetailOrder();
  // Orders by the detail fields when needed and fills the master row (no refiltering).
  void PrepareMasterLink();
  std::vector<std::string> DetailFieldNames() const;
  // Aggregates and constraints (dataset_aggregates.cpp).
  void BindAggregates();
  void UnbindAggregates();
  void BindAggregates(TQvAggregates& aggregates);
  void UnbindAggregates(const TQvAggregates& aggregates);
  // Opening: an aggregate of FieldAggregates for each aggregate field; closing frees them.
  void CreateFieldAggregates();
  void FreeFieldAggregates();
  void SetAggregateResultTypes();
  // Nested datasets (dataset_nested.cpp).
  void AttachNestedTable();
  void DetachNestedTable();
  TQvDatSRow* ParentRecordRow() const;
  void AddChildsMech(TQvDatSView& view);
  // The parent's record changed: show the nested rows of its new record.
  void ParentRecordChanged();
  // Tells the open nested datasets of this dataset's fields that the record changed, or asks
  // them to post (`check_browse`).
  void NotifyNestedDataSets(bool check_browse);
  void CloseNestedDataSets();
  void BindConstraints();
  void UnbindConstraints();
  // The field constraints of `column` on a row outside the table (the row being inserted),
  // which the engine's column-change check does not reach.
  void CheckFieldConstraints(TQvDatSRow& row, const TQvDatSColumn& column);
  bool HasFieldConstraints(const TQvDatSColumn& column) const;
  bool NeedOwnView() const;
  // OnFilterRecord for one row (state dsFilter, the fields reading `row`).
  bool FilterRecord(const TQvDatSRow& row);
  void SwitchOrder(std::string_view field_list, std::string_view name);
  void IndexDefsToIndexes();
  void UpdateIndexDefsFromIndexes();
  void CloseIndexes();
  void AllocDatasetKeyBuffers();
  void FreeDatasetKeyBuffers();

  std::vector<std::unique_ptr<TQvDatSRow>> key_rows_;
  // The master link.
  TDataSource* master_source_ = nullptr;
  std::string FMasterFields;
  std::string FDetailFields;
  std::unique_ptr<TQvDatSRow> master_row_;  // the master's values in a row of this table
  bool master_empty_ = false;
  bool master_linked_ = false;  // the filter view holds the link
  bool applying_link_ = false;
  // Aggregates and constraints.
  std::unique_ptr<TQvAggregates> FAggregates;
  std::unique_ptr<TQvAggregates> FFieldAggregates;
  // Nested datasets.
  bool has_dataset_fields_ = false;
  TQvDatSMechChilds* childs_mech_ = nullptr;  // owned by the filter view
  TQvDatSRow* nested_parent_row_ = nullptr;
  bool FAggregatesActive = false;
  std::vector<TQvCheckConstraint> FConstraints;
  std::int32_t FConstraintsDisableCount = 1;
  std::vector<TQvDatSCheckConstraint*> check_constraints_;  // owned by the table's list
  std::vector<TQvDatSCheckConstraint*> field_constraints_;  // the fields' among them
  std::unique_ptr<std::byte[]> filter_buffer_;
  std::size_t filter_buffer_size_ = 0;
  mutable IntfPtr<IQvStanOptions> FOptionsIntf;
};

// Adds a data manager of its own (reference-counted, updates registry on) and the option groups.
class TQvAdaptedDataSet : public TQvDataSet {
 public:
  explicit TQvAdaptedDataSet(TComponent* owner);
  ~TQvAdaptedDataSet() override;
  TQvDatSManager* DatSManager() const override { return FDatSManager.get(); }

 protected:
  // A TQvCustomMemTable.
  std::unique_ptr<TDataSet> CreateNestedDataSet(TDataSetField& field) override;
  void RenewSharedManager() override;
  std::unique_ptr<TQvDatSManager> FDatSManager;
};

// Registers what the dataset layer needs of the engine (views). Call at start-up and in tests.
void RegisterDataSetLayer();

}  // namespace qv
