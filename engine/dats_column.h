#pragma once
// Columns and column lists: a table's columns define the shape of every row. The column list turns
// them into the row-buffer layout (slot offsets, null bitmap, per-row information block), keeps
// the auto-increment counters and prepares expression columns. Column sublists are ordered
// selections of columns given as name lists ("Name:D;City:N"), used as keys.
//
//   TQvDatSColumnList columns(nullptr);
//   columns.Add("ID", TQvDataType::dtInt32);
//   columns.Add("Name", TQvDataType::dtWideString).SetSize(40);
//   columns.UpdateLayout();
//   columns.ItemsI(1).Slot();   // SlotDesc for the slot functions of engine/dats_types.h
//   columns.StorageSize();      // bytes of one row buffer
//
// A table owns its column list and passes itself as the list's ColumnListHost, through which the
// columns ask for "no rows" before structural changes, for the unique constraint and for the
// metadata callback. A list without host (tests, storage readers) skips those steps.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dats_object.h"
#include "engine/dats_types.h"
#include "platform/rtl/intf.h"
#include "support/data_type.h"
#include "support/enum_set.h"

namespace qv {

class IQvStanExpressionEvaluator;
class IQvStanExpressionDataSource;

// What the column list has, decided at layout time.
enum class TQvDatSColumnThing : std::uint8_t {
  ctCalcs,        // a column has caCalculated
  ctExps,         // a column has an expression but no caCalculated
  ctDefs,         // a column has an expression or auto-increment: new rows need defaults
  ctInvars,       // invariant columns exist
  ctComp,         // a column is a blob slot or dtObject: slots need clean-up
  ctAutoIncs,     // auto-increment columns exist
  ctSerializing,  // the list is being read from storage
  ctLateSer,      // a column of the types dtByteString .. dtHBFile exists
};
using TQvDatSColumnThings = EnumSet<TQvDatSColumnThing>;

// A hook the dataset layer installs on a table to override a column's actual values. Each member
// receives the column and may change the value it is given. Defaults leave it unchanged.
class ColumnMetadata {
 public:
  virtual void Caption(const TQvDatSColumn& column, std::string& value);
  virtual void Attributes(const TQvDatSColumn& column, TQvDataAttributes& value);
  virtual void Options(const TQvDatSColumn& column, TQvDataOptions& value);
  virtual void OriginTabName(const TQvDatSColumn& column, std::string& value);
  virtual void OriginColName(const TQvDatSColumn& column, std::string& value);
  virtual void Generator(const TQvDatSColumn& column, std::string& value);
  // The table's ActualOriginName (starts as its source name).
  virtual void OriginName(const TQvDatSTable& table, std::string& value);

 protected:
  ~ColumnMetadata() = default;
};

// What a column list needs of the table that owns it. The table implements it.
class ColumnListHost {
 public:
  // Before a change of the row layout: raises error 35 (data_type_change) or error 38 when the
  // table has rows and is not being destroyed.
  virtual void CheckNoRows(const TQvDatSColumn& column, bool data_type_change) = 0;
  // coUnique of `column` became `unique` (or a unique column entered/left the table): enable or
  // create (except while reading from storage), or destroy, the single-column unique constraint.
  // May raise; the column then takes coUnique back.
  virtual void UniqueChanged(TQvDatSColumn& column, bool unique) = 0;
  // The table's metadata callback, or nullptr.
  virtual ColumnMetadata* Metadata() const = 0;
  // The expression data source over the table that expression columns are prepared against;
  // nullptr when the table offers none (then expressions are not prepared). The default makes a
  // TQvDatSTableExpressionDS (engine/dats_column_expr.h) over the list and this host.
  virtual IntfPtr<IQvStanExpressionDataSource> ExpressionDataSource();

  // Row access for the expression data source. A row is the table's TQvDatSRow.
  // The rvDefault value of `column` in `row` (default: null).
  virtual Variant RowValue(TQvDatSRow& row, std::int32_t column);
  // Writes `value` into `column` of `row` as the row's variant write (default: nothing).
  virtual void SetRowValue(TQvDatSRow& row, std::int32_t column, const Variant& value);
  // The row's index in the table's row list, -1 when not in it (default: -1).
  virtual std::int32_t RowIndex(const TQvDatSRow& row) const;
  // The buffer that rvDefault reads, or nullptr (no typed fast reads then; default nullptr).
  virtual const std::byte* RowBuffer(const TQvDatSRow& row) const;
  // The column list of this host (REQUIRES for the default ExpressionDataSource).
  virtual TQvDatSColumnList* HostColumns() { return nullptr; }

  // Relations (default: none). The child table of the manager's relation whose parent column is
  // `column`; the first parent column of the relation in which this table is the nested table.
  virtual TQvDatSTable* NestedTableOf(const TQvDatSColumn& column) const;
  virtual TQvDatSColumn* ParentColumnOf(const TQvDatSColumn& column) const;

 protected:
  ~ColumnListHost() = default;
};

// One column of a table. Owned by its TQvDatSColumnList.
class TQvDatSColumn : public TQvDatSBindedObject {
 public:
  TQvDatSColumn();
  ~TQvDatSColumn() override;

  std::string_view ClassName() const override { return "TQvDatSColumn"; }
  std::unique_ptr<TQvDatSObject> NewInstance() const override;

  // The owning column list, or nullptr.
  TQvDatSColumnList* ColumnList() const;
  // Cached position while laid out, else the list's IndexOf (-1 without list).
  std::int32_t Index() const override;

  TQvDataType DataType() const { return FDataType; }
  // Sets Size and Precision for the type, drops AutoIncrement for non auto-increment types,
  // fixes caSearchable and caBlobData; the Source* values follow when they equalled the old ones.
  // Structural: error 35 when the table has rows.
  void SetDataType(TQvDataType value);
  std::uint32_t Size() const { return FSize; }
  void SetSize(std::uint32_t value);  // structural (error 38)
  std::int32_t Precision() const { return FPrecision; }
  void SetPrecision(std::int32_t value);
  std::int32_t Scale() const { return FScale; }
  void SetScale(std::int32_t value);
  TQvDataAttributes Attributes() const { return FAttributes; }
  // Removing caCalculated clears Expression; blob and invariant types never keep caSearchable;
  // caAllowNull and caReadOnly are mirrored into coAllowNull and coReadOnly. Changing caBlobData,
  // caAutoInc, caCalculated or caVirtual is structural (error 38).
  void SetAttributes(TQvDataAttributes value);
  TQvDataOptions Options() const { return FOptions; }
  // A change of coUnique on a column of a table enables or destroys its unique constraint; when
  // that fails coUnique is taken back and the error passed on.
  void SetOptions(TQvDataOptions value);

  bool AutoIncrement() const { return FAutoIncrement; }
  // Turning it on for a type that cannot auto-increment changes the type to dtUInt32. Structural.
  void SetAutoIncrement(bool value);
  std::int32_t AutoIncrementSeed() const { return FAutoIncrementSeed; }
  void SetAutoIncrementSeed(std::int32_t value) { FAutoIncrementSeed = value; }
  std::int32_t AutoIncrementStep() const { return FAutoIncrementStep; }
  void SetAutoIncrementStep(std::int32_t value) { FAutoIncrementStep = value; }
  bool ServerAutoIncrement() const;
  void SetServerAutoIncrement(bool value);

  // The name while no caption of its own is stored.
  const std::string& Caption() const { return FCaption.empty() ? FName : FCaption; }
  void SetCaption(std::string_view value);  // a value equal to the name is stored as empty

  const std::string& Expression() const { return FExpression; }
  // Drops the evaluator; for a column not bound to a source column (SourceID < 1) a non-empty
  // expression adds caReadOnly, caCalculated and coReadOnly, an empty one removes caCalculated.
  // With a layout the evaluator is prepared at once; otherwise the layout is cleared.
  void SetExpression(std::string_view value);
  const IntfPtr<IQvStanExpressionEvaluator>& Evaluator() const;
  // Installing an evaluator clears Expression and adds caReadOnly, caCalculated, coReadOnly.
  void SetEvaluator(IntfPtr<IQvStanExpressionEvaluator> value);

  TQvDataType SourceDataType() const { return FSourceDataType; }
  void SetSourceDataType(TQvDataType value) { FSourceDataType = value; }
  std::int32_t SourcePrecision() const { return FSourcePrecision; }
  void SetSourcePrecision(std::int32_t value) { FSourcePrecision = value; }
  std::int32_t SourceScale() const { return FSourceScale; }
  void SetSourceScale(std::int32_t value) { FSourceScale = value; }
  std::uint32_t SourceSize() const { return FSourceSize; }
  void SetSourceSize(std::uint32_t value) { FSourceSize = value; }
  const std::string& SourceDataTypeName() const { return FSourceDataTypeName; }
  void SetSourceDataTypeName(std::string_view value) { FSourceDataTypeName = value; }
  const std::string& SourceDirectory() const { return FSourceDataTypeName; }
  void SetSourceDirectory(std::string_view value) { FSourceDataTypeName = value; }
  const std::string& OriginTabName() const { return FOriginTabName; }
  void SetOriginTabName(std::string_view value) { FOriginTabName = value; }
  const std::string& OriginColName() const { return FOriginColName; }
  void SetOriginColName(std::string_view value) { FOriginColName = value; }
  const std::string& SourceGenerator() const { return FSourceGenerator; }
  void SetSourceGenerator(std::string_view value);  // also adds coInUpdate

  // Derived values.
  std::int32_t DisplayWidth() const;
  // Bytes of the value in its slot (cached; error 3 for dtUnknown).
  std::uint32_t StorageSize() const;
  bool AllowDBNull() const { return ActualOptions().Contains(TQvDataOption::coAllowNull); }
  bool ReadOnly() const { return ActualOptions().Contains(TQvDataOption::coReadOnly); }
  bool Unique() const { return FOptions.Contains(TQvDataOption::coUnique); }
  bool IsBlob() const { return FAttributes.Contains(TQvDataAttribute::caBlobData); }
  // Through the table's relations (nullptr without a table or relation).
  TQvDatSTable* NestedTable() const;
  TQvDatSColumn* ParentColumn() const;

  // Own values passed through the table's metadata callback, when there is one.
  std::string ActualCaption() const;
  TQvDataAttributes ActualAttributes() const;
  TQvDataOptions ActualOptions() const;
  std::string ActualOriginTabName() const;
  std::string ActualOriginColName() const;  // origin column name, else the source name
  std::string ActualGenerator() const;

  // The slot description (offsets, null bit, type). REQUIRES: the list's layout is built.
  const SlotDesc& Slot() const { return slot_; }

  void Assign(const TQvDatSObject& source) override;
  bool IsEqualTo(const TQvDatSObject& other) const override;
  void DoListRemoved(TQvDatSObject* owner) override;

 private:
  friend class TQvDatSColumnList;
  // Asks the table for "no rows" before a layout change.
  void CheckStructureChange(bool data_type_change) const;
  // Sends snColumnDefChanged (layout_affected as FValue).
  void DefChanged(bool layout_affected);
  ColumnListHost* Host() const;
  void FixAttributesForType();

  TQvDataType FDataType = TQvDataType::dtUnknown;
  std::uint32_t FSize = 0;
  std::int32_t FPrecision = 0;
  std::int32_t FScale = 0;
  TQvDataAttributes FAttributes{TQvDataAttribute::caAllowNull};
  TQvDataOptions FOptions{TQvDataOption::coAllowNull, TQvDataOption::coInUpdate,
                          TQvDataOption::coInWhere};
  bool FAutoIncrement = false;
  std::int32_t FAutoIncrementSeed = 1;
  std::int32_t FAutoIncrementStep = 1;
  std::string FCaption;
  std::string FExpression;
  IntfPtr<IQvStanExpressionEvaluator> FEvaluator;
  TQvDataType FSourceDataType = TQvDataType::dtUnknown;
  std::int32_t FSourcePrecision = 0;
  std::int32_t FSourceScale = 0;
  std::uint32_t FSourceSize = 0;
  std::string FSourceDataTypeName;
  std::string FOriginTabName;
  std::string FOriginColName;
  std::string FSourceGenerator;

  // Layout caches (valid while the list's layout exists).
  std::int32_t FIndex = -1;
  mutable std::uint32_t FStorageSize = 0;
  SlotDesc slot_;
};

// The columns of a table (owns them) and the row-buffer layout built from them.
class TQvDatSColumnList : public TQvDatSBindedList {
 public:
  // `host` is the owning table's hook, nullptr for a free-standing list.
  explicit TQvDatSColumnList(TQvDatSObject* owner, ColumnListHost* host = nullptr);
  ~TQvDatSColumnList() override;

  std::string_view ClassName() const override { return "TQvDatSColumnList"; }
  std::unique_ptr<TQvDatSObject> NewInstance() const override;
  ColumnListHost* Host() const { return host_; }
  void SetHost(ColumnListHost* host) { host_ = host; }

  TQvDatSColumn& ItemsI(std::int32_t index) const {
    return static_cast<TQvDatSColumn&>(TQvDatSList::ItemsI(index));
  }
  // Adds `column`; returns its index. Structural (error 38 on a table with rows).
  std::int32_t Add(std::unique_ptr<TQvDatSColumn> column);
  // Creates a column, sets name, DataType and Expression in that order, and adds it (the column
  // is freed when adding fails).
  TQvDatSColumn& Add(std::string_view name, TQvDataType type, std::string_view expression = {});
  // Error 2 when absent.
  TQvDatSColumn& ColumnByName(std::string_view name) const;
  // nullptr when absent.
  TQvDatSColumn* FindColumn(std::string_view name) const;

  // ---- Layout --------------------------------------------------------------------------------
  bool HasLayout() const { return has_layout_; }
  // Builds the layout when there is none: error 4 without columns, 21 for a second
  // dtParentRowRef, 3 for dtUnknown; on failure no layout is left.
  void UpdateLayout();
  // Drops the layout (columns lose their index cache, evaluator and storage size).
  void ClearLayout();

  // Bytes of one full row buffer: the packed flag, the slots, the null bitmap, then the room of
  // every inline string column at its full width. REQUIRES: layout.
  std::uint32_t StorageSize() const { return FStorageSize; }
  // Bytes of the packed flag, the slots and the null bitmap (a packed buffer's first part).
  std::uint32_t FixedSize() const { return FFixedSize; }
  // Whether the layout has an inline string column (only then is a packed buffer smaller).
  bool HasInlineStrings() const { return !FInlineSlots.empty(); }

  // ---- Packed buffers --------------------------------------------------------------------------
  // A packed buffer holds the fixed part of a full one, then only the characters its inline
  // strings use, back to back (each starting at an even offset). Reads work on both kinds;
  // writes need a full buffer. A zeroed buffer is full.
  // The flag is the buffer's first byte, whatever the layout: a buffer made under an earlier
  // layout (a search row outliving a change of columns) still tells its kind.
  static bool IsPacked(const std::byte* buffer) { return buffer[0] != std::byte{0}; }
  static constexpr std::uint32_t kPackedFlagSize = 2;
  // Bytes a packed copy of `buffer` (either kind) takes.
  std::uint32_t PackedSize(const std::byte* buffer) const;
  // Writes a packed copy of `buffer` (either kind) into `out` (PackedSize bytes). Blob blocks and
  // object references are not copied: the copy shares them.
  void Pack(const std::byte* buffer, std::byte* out) const;
  // Writes a full copy of `buffer` (either kind) into the zeroed full buffer `out`, sharing blob
  // blocks and object references like Pack.
  void Unpack(const std::byte* buffer, std::byte* out) const;
  std::uint32_t NullBitmapSize() const { return (static_cast<std::uint32_t>(Count()) + 7) / 8; }
  // count + 1 entries; the last is the start of the null bitmap.
  std::span<const std::uint32_t> DataOffsets() const { return FDataOffsets; }
  std::span<const std::uint32_t> NullOffsets() const { return FNullOffsets; }
  std::span<const std::uint8_t> NullMasks() const { return FNullMasks; }
  std::int32_t ParentRowRefCol() const { return FParentRowRefCol; }
  // The parent column's index (in the parent table) of the dtParentRowRef column, -1 if none.
  std::int32_t ParentCol() const { return FParentCol; }
  TQvDatSColumnThings HasThings() const { return FHasThings; }
  void SetSerializing(bool value);  // sets or clears ctSerializing

  // Per-row information block: the fetched bitmap (FetchedSize bytes), then one pointer-size
  // reference per invariant column, in InvariantMap order.
  std::uint32_t FetchedSize() const { return FFetchedSize; }
  std::uint32_t InvariantSize() const { return FInvariantSize; }
  std::int32_t Invariants() const { return FInvariants; }
  // Per column: its slot among the invariant columns, -1 for other columns.
  std::span<const std::int32_t> InvariantMap() const { return FInvariantMap; }
  // Offset of column `index`'s reference in the info block. REQUIRES: an invariant column.
  std::uint32_t InvariantOffset(std::int32_t index) const {
    return FFetchedSize +
           static_cast<std::uint32_t>(FInvariantMap[static_cast<std::size_t>(index)]) *
               static_cast<std::uint32_t>(sizeof(void*));
  }
  std::uint32_t InfoSize() const { return FInfoSize; }

  std::uint16_t InlineDataSize() const { return FInlineDataSize; }
  // Clears the layout when it changes; structural (error 38 on a table with rows).
  void SetInlineDataSize(std::uint16_t value);

  // Computes the calculated columns of a row (set by the dataset layer).
  using CalcColumnsEvent = std::function<void(TQvDatSRow& row)>;
  const CalcColumnsEvent& OnCalcColumns() const { return FOnCalcColumns; }
  void SetOnCalcColumns(CalcColumnsEvent value) { FOnCalcColumns = std::move(value); }

  // ---- Auto-increment ------------------------------------------------------------------------
  // Advances column `index`'s counter by its step and answers the new counter. REQUIRES: layout,
  // an auto-increment column.
  std::int64_t NextAutoIncValue(std::int32_t index);
  // A stored row's value `value` moves the counter (step > 0: up to a greater value; else down
  // to a smaller one).
  void AdjustAutoIncValue(std::int32_t index, std::int64_t value);
  std::int64_t AutoIncCounter(std::int32_t index) const {
    return FAutoIncs[static_cast<std::size_t>(index)];
  }
  // The current counter as a variant of the column's type; null for other columns.
  Variant GetCurrValues(std::int32_t index) const;

  // Structural: asks the table for "no rows" before inserting or removing a column.
  std::int32_t Insert(std::int32_t index, std::unique_ptr<TQvDatSObject> item) override;
  void Notify(const TQvDatSNotifyParam& param) override;
  void Assign(const TQvDatSObject& source) override;

 protected:
  void CheckInsert(TQvDatSObject& item) override;
  void CheckRemove(TQvDatSObject& item) override;
  void ItemInserted(TQvDatSObject& item) override;
  void ItemRemoved(TQvDatSObject& item) override;

 private:
  friend class TQvDatSColumn;
  void BuildLayout();
  void BuildLayoutOnce();
  void PrepareEvaluator(TQvDatSColumn& column);

  ColumnListHost* host_ = nullptr;
  bool has_layout_ = false;
  std::vector<std::int64_t> FAutoIncs;
  std::vector<std::uint32_t> FDataOffsets;
  std::vector<std::uint32_t> FNullOffsets;
  std::vector<std::uint8_t> FNullMasks;
  std::vector<std::int32_t> FInvariantMap;
  std::uint32_t FFetchedSize = 0;
  std::uint32_t FInvariantSize = 0;
  std::int32_t FInvariants = 0;
  std::int32_t FParentRowRefCol = -1;
  std::int32_t FParentCol = -1;
  TQvDatSColumnThings FHasThings;
  CalcColumnsEvent FOnCalcColumns;
  std::uint16_t FInlineDataSize = 1000;
  std::uint32_t FInfoSize = 0;
  std::uint32_t FStorageSize = 0;
  std::uint32_t FFixedSize = 0;
  // What packing needs of each inline string column, without a trip through the column.
  struct InlineSlot {
    std::uint32_t data_offset;
    std::uint32_t null_offset;
    std::uint32_t region_rel;
    std::uint8_t null_mask;
    std::uint8_t width;  // bytes per character
    bool HasValue(const std::byte* buffer) const {
      return (static_cast<std::uint8_t>(buffer[null_offset]) & null_mask) != 0;
    }
  };
  std::vector<InlineSlot> FInlineSlots;
};

// An ordered selection of columns (a key) filled from a name list. Does not own its columns.
class TQvDatSColumnSublist {
 public:
  TQvDatSColumnSublist() = default;

  // Fills from `names` over `columns`: "*" takes every column; otherwise each name may end in
  // ":" flags (A ascending, D descending -> also into `descending`, N no case -> also into
  // `no_case`; a later A cancels an earlier D). Error 2 for a name that is not a column.
  void Fill(const TQvDatSColumnList& columns, std::string_view names,
            TQvDatSColumnSublist* no_case = nullptr, TQvDatSColumnSublist* descending = nullptr);
  // As above over the columns of `owner`'s table (a table, or an object inside one). Without a
  // table there are no columns: any name is error 2.
  void Fill(const TQvDatSObject& owner, std::string_view names,
            TQvDatSColumnSublist* no_case = nullptr, TQvDatSColumnSublist* descending = nullptr);
  void Add(TQvDatSColumn& column) { FArray.push_back(&column); }
  void Clear();

  std::int32_t Count() const { return static_cast<std::int32_t>(FArray.size()); }
  TQvDatSColumn& ItemsI(std::int32_t index) const {
    return *FArray[static_cast<std::size_t>(index)];
  }
  std::span<TQvDatSColumn* const> Items() const { return FArray; }
  const std::string& Names() const { return FNames; }
  std::int32_t IndexOf(const TQvDatSColumn& column) const;
  std::int32_t IndexOfName(std::string_view name) const;  // linear, case-insensitive
  TQvDatSColumn* FindColumn(std::string_view name) const;
  // True when `other` is nullptr, else when this list has at least `count` columns (-1: all of
  // other's; -2: same length and all) and its first `count` are other's, in order.
  bool Matches(const TQvDatSColumnSublist* other, std::int32_t count) const;
  // True when the notification invalidates the key: a meta change that renames or removes one
  // of its columns.
  bool HandleNotification(const TQvDatSNotifyParam& param) const;

 private:
  std::vector<TQvDatSColumn*> FArray;
  std::string FNames;
};

// Takes the next name from a ";"-separated name list starting at `pos` (1-based: 1 is the first
// character) and advances `pos` past the name and its separator (beyond the text: size + 1). Quotes
// ("") and braces ({}) protect separators; a doubled quote inside quotes stands for one. The name
// is trimmed of blanks.
std::string QvTakeFieldName(std::string_view names, std::size_t& pos);

}  // namespace qv
