#pragma once
// Rows: the values of one record of a table in up to three buffers (original, current,
// proposed), one per kept version, and the state machine a row moves through as it is created,
// inserted, edited, deleted, accepted or rejected.
//
//   auto row = table.NewRow();                       // rsDetached, values in the proposed buffer
//   row->SetData(0, Variant(1));
//   TQvDatSRow& r = table.Rows().Add(std::move(row)); // rsInserted, values now "current"
//   r.AcceptChanges();                               // rsUnchanged, values now "original"
//   r.BeginEdit(); r.SetData(0, Variant(2)); r.EndEdit();  // rsModified: original 1, current 2
//
// Which buffer a version reads depends on the state (VersionBuffer): an unchanged row keeps its
// values only in the original buffer, an inserted row only in the current one, a modified row in
// both, and an open edit writes into the proposed buffer. Temporary states (initializing,
// calculating, checking, destroying, force write) read through the prior state.
//
// Ownership: a row in its table's row list is owned by the list; a detached row by whoever holds
// its unique_ptr. REQUIRES: a row never outlives its table. Buffers come from the table's row
// memory (engine/dats_row_memory.h), freed in bulk when the table is cleared.
//
// Row lifetime: some transitions destroy the row they are called on (Delete of an inserted row,
// AcceptChanges of a deleted row, RejectChanges of an inserted row), and through cascades and
// nested rows any transition (EndEdit, Delete, AcceptChanges, RejectChanges) may destroy other
// rows of the manager. A caller that holds several rows as raw pointers while it makes such calls
// never reads a row after a call that may have destroyed it: it walks them with ForEachLiveRow,
// which finds each row again by its table and id before acting on it.
//
// Hot path: Buffer(rvDefault) and the column's SlotDesc give typed reads without variants:
//   const std::byte* b = row.Buffer();
//   if (b && SlotHasValue(d, b)) ReadWideString(d, SlotData(d, b));

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dats_hooks.h"
#include "engine/dats_object.h"
#include "engine/dats_row_memory.h"
#include "engine/dats_types.h"
#include "platform/rtl/variant.h"

namespace qv {

class EQvException;
class TQvDatSNestedRowList;
class TQvDatSRow;

// Everything a row keeps only while it needs it: a value being checked, an error, a lock.
struct TQvDatSRowExtraInfo {
  std::int32_t FCheckColumn = -1;
  // The value being checked, as a row buffer of the table's layout (slot FCheckColumn only).
  std::byte* FCheckValue = nullptr;
  std::uint32_t FCheckLen = 0;
  std::unique_ptr<EQvException> FRowException;
  std::uint32_t FLockID = 0;
  // Detached nested rows this row owns while it is outside its table: handed over with
  // AddNestedRow, or taken out of their table when this row left it.
  std::vector<std::unique_ptr<TQvDatSRow>> FDetachedNested;
};

class TQvDatSRow : public TQvDatSObject {
 public:
  // A row of `table` (use TQvDatSTable::NewRow): builds the table's layout when needed, state
  // and prior state rsDetached, ids all ones, a zeroed proposed buffer, all fetched bits set
  // (cleared while the table fetches or refreshes), empty nested lists for row-set and cursor
  // columns. With `set_to_defaults` the defaults are assigned.
  TQvDatSRow(TQvDatSTable& table, bool set_to_defaults);
  static std::unique_ptr<TQvDatSRow> CreateForTable(TQvDatSTable& table, bool set_to_defaults);
  // Row objects are made in their table's row memory (large blocks, not the general heap):
  // `new (table.Memory()) TQvDatSRow(table, ...)`. A plain `new` takes the heap; delete frees
  // either kind.
  static void* operator new(std::size_t size, RowMemory& memory) {
    return memory.AllocateObject(size);
  }
  static void* operator new(std::size_t size) { return RowBlockPool::AllocateHeap(size); }
  static void operator delete(void* p) { RowBlockPool::FreeAny(p); }
  static void operator delete(void* p, RowMemory&) { RowBlockPool::FreeAny(p); }
  // Cancels an open edit, frees nested lists, the error, the lock and the buffers. A row still
  // in a list is taken out of it first.
  ~TQvDatSRow() override;

  std::string_view ClassName() const override { return "TQvDatSRow"; }
  // Marks a detached row used only as a search key: it does not count as a row of its table
  // when the table's structure changes (it must not be used after such a change).
  void MarkKeyRow();
  // Marks a row that a view's mechanism holds (a parent, child or key row): when it leaves its
  // table, every view of the manager is told at once, whatever mode the tables are in.
  void MarkHeld() { held_ = true; }

  // ---- Identity --------------------------------------------------------------------------------
  TQvDatSRowState RowState() const { return FRowState; }
  TQvDatSRowState RowPriorState() const { return FRowPriorState; }
  std::uint32_t RowID() const { return FRowID; }
  void SetRowID(std::uint32_t id) { FRowID = id; }  // loaders
  std::uint32_t ChangeNumber() const { return FChangeNumber; }
  TQvDatSTable* Table() const override { return FTable; }
  TQvDatSTable& OwnerTable() const { return *FTable; }
  // The table's row list when the row belongs to it, else nullptr.
  TQvDatSTableRowList* RowList() const;
  std::int32_t Index() const override;

  // Journal links (the update journal maintains them).
  TQvDatSRow* NextChange() const { return FNextChange; }
  TQvDatSRow* PriorChange() const { return FPriorChange; }
  void SetChangeLinks(TQvDatSRow* prior, TQvDatSRow* next) {
    FPriorChange = prior;
    FNextChange = next;
  }
  void SetChangeNumber(std::uint32_t number) { FChangeNumber = number; }

  // ---- Buffers -------------------------------------------------------------------------------
  // The buffer `version` maps to in the current state, or nullptr when that version does not
  // exist.
  const std::byte* Buffer(TQvDatSRowVersion version = TQvDatSRowVersion::rvDefault) const {
    // Most rows of a loaded table are unchanged: their one buffer serves every version but
    // the proposed one.
    if (FRowState == TQvDatSRowState::rsUnchanged && version != TQvDatSRowVersion::rvProposed)
      return FpOriginal;
    return MapVersion(version);
  }
  bool HasVersion(TQvDatSRowVersion version) const { return MapVersion(version) != nullptr; }
  // True while a value for column `index` is being checked (reads of that column then return
  // the value under check, not the stored one).
  bool CheckingColumn(std::int32_t index) const {
    return FRowState == TQvDatSRowState::rsChecking && FExtraInfo &&
           FExtraInfo->FCheckColumn == index;
  }

  // Loader access to the three buffers by their own name (rvOriginal, rvCurrent, rvProposed),
  // independent of the state: the buffer, created zeroed when absent and `create` is set, made
  // full first when it is packed (the result may be written).
  std::byte* VersionBuffer(TQvDatSRowVersion which, bool create);
  // Moves the original and current versions into exactly-sized buffers: strings are packed
  // behind the fixed slots instead of each taking its column's full width. Every read sees the
  // same values; a later write to such a version first restores the full layout. Loaders call
  // it for each loaded row; nothing happens when the layout has no inline string column.
  void CompactVersions();
  // True when the named buffer (rvOriginal, rvCurrent, rvProposed) is in the packed layout.
  bool IsCompactVersion(TQvDatSRowVersion which) const;
  // The named buffer (rvOriginal, rvCurrent, rvProposed) or nullptr, independent of the state.
  const std::byte* NamedBuffer(TQvDatSRowVersion which) const {
    return const_cast<TQvDatSRow*>(this)->BufferRef(which);
  }
  // Cleans and frees the named buffer (rvOriginal, rvCurrent, rvProposed).
  void FreeVersionBuffer(TQvDatSRowVersion which);
  // Moves the named buffer `from` into `to` (the previous `to` buffer is freed).
  void MoveVersionBuffer(TQvDatSRowVersion from, TQvDatSRowVersion to);
  // Sets state and prior state without checks or notifications (loaders). A row restored in
  // rsEditing takes `prior` as the state its edit began in (rsInserted, rsModified or
  // rsUnchanged), so that its versions, EndEdit, CancelEdit and Delete work.
  void SetRowStates(TQvDatSRowState state, TQvDatSRowState prior) {
    FRowState = state;
    FRowPriorState = prior;
    if (state == TQvDatSRowState::rsEditing) {
      edit_prior_ = prior;
      edit_saved_prior_ = prior == TQvDatSRowState::rsModified ? TQvDatSRowState::rsUnchanged
                                                               : TQvDatSRowState::rsDetached;
    }
  }

  // ---- Values --------------------------------------------------------------------------------
  // Variant read of column `index` in `version`; null when the version does not exist. Error 22
  // for an invariant column.
  Variant GetData(std::int32_t index,
                  TQvDatSRowVersion version = TQvDatSRowVersion::rvDefault) const;
  Variant GetData(const TQvDatSColumn& column,
                  TQvDatSRowVersion version = TQvDatSRowVersion::rvDefault) const;
  Variant GetData(std::string_view name,
                  TQvDatSRowVersion version = TQvDatSRowVersion::rvDefault) const;
  // Raw read by reference: false for null (data nullptr, length 0); see ReadRawRef.
  bool GetData(std::int32_t index, TQvDatSRowVersion version, const std::byte*& data,
               std::uint32_t& length) const;
  // Raw read by value into `buffer`; see ReadRawCopy.
  bool GetData(std::int32_t index, TQvDatSRowVersion version, std::byte* buffer,
               std::uint32_t buffer_len, std::uint32_t& data_len) const;

  // Variant write into the rvDefault buffer, with the write checks (errors 11, 12), the value
  // checks of the slot layer and the column-change constraint check.
  void SetData(std::int32_t index, const Variant& value);
  void SetData(const TQvDatSColumn& column, const Variant& value);
  void SetData(std::string_view name, const Variant& value);
  // Raw write (`data` nullptr writes null); see WriteRaw.
  void SetData(std::int32_t index, const void* data, std::uint32_t length);

  Variant GetDataI(std::int32_t index) const { return GetData(index); }
  void SetDataI(std::int32_t index, const Variant& value) { SetData(index, value); }
  Variant GetDataO(const TQvDatSColumn& column) const { return GetData(column); }
  void SetDataO(const TQvDatSColumn& column, const Variant& value) { SetData(column, value); }
  Variant GetDataS(std::string_view name) const { return GetData(name); }
  void SetDataS(std::string_view name, const Variant& value) { SetData(name, value); }
  // `key` holds an integer index or a column name.
  Variant GetDataV(const Variant& key) const;
  void SetDataV(const Variant& key, const Variant& value);
  std::string GetAsString(std::int32_t index) const;
  void SetAsString(std::int32_t index, std::string_view utf8);

  // One name: the value; "A;B": a variant array (low bound 0) of the values.
  Variant GetValues(std::string_view names) const;
  // One name sets one column; otherwise element k of `value` goes to the k-th name.
  void SetValues(std::string_view names, const Variant& value);
  // Element i of the array goes to column i; empty elements are skipped.
  void SetValues(const Variant& values);

  // Sizes the write buffer's blob block of column `index` to `length` characters and returns it
  // for the caller to fill (length 0 stores null, nullptr returned). Error 9 for a column that
  // is not a blob slot.
  std::byte* BeginDirectWriteBlob(std::int32_t index, std::int64_t length);
  // `final_length` other than -1 resizes the block to it. While the table fetches, sets the
  // column's fetched bit.
  void EndDirectWriteBlob(std::int32_t index, std::int64_t final_length = -1);

  bool GetFetched(std::int32_t index) const;
  void SetFetched(std::int32_t index, bool value);
  // Writes null into every column (while fetching: only those whose fetched bit is set).
  void Erase();
  // Cancels an edit, leaves the journal and makes the row blank: rsDetached (detached row) or
  // rsInserted (row in the list) with one cleared write buffer. The nested rows are freed (see
  // FreeNestedRows). Optionally assigns defaults.
  void Clear(bool set_cols_to_defaults = false);

  // True when column `index` has equal values in the two versions (both null counts as equal).
  bool CompareColumnVersions(std::int32_t index, TQvDatSRowVersion v1, TQvDatSRowVersion v2) const;
  bool CompareColumnsVersions(const TQvDatSColumnSublist& columns, TQvDatSRowVersion v1,
                              TQvDatSRowVersion v2) const;

  // ---- Edit state and changes ----------------------------------------------------------------
  // Error 6 outside rsInserted, rsModified, rsUnchanged. A row outside its table's list is left
  // as it is.
  void BeginEdit();
  // Ends an open edit (nothing outside rsEditing); with `no_version` an unchanged row stays
  // unchanged and nothing is registered. A failed check leaves the edit open.
  void EndEdit(bool no_version = false);
  // Ends the nested rows' edits first, then this row's.
  void EndEditNested(bool no_version = false);
  void CancelEdit();
  // Error 8 in rsInitializing, rsDetached, rsDeleted, rsCalculating, rsChecking, rsForceWrite.
  // An inserted row leaves the table: destroyed (nullptr returned), or handed back with
  // `not_destroy`. Any other row (an open edit is cancelled first) becomes rsDeleted in place.
  // REQUIRES: the caller does not use the row after a destroying Delete.
  std::unique_ptr<TQvDatSRow> Delete(bool not_destroy = false);
  // Error 28 in a temporary state. A deleted row is removed from its list and destroyed.
  void AcceptChanges(bool use_cascade = true);
  // Error 28 in a temporary state. An inserted row is removed from its list and destroyed.
  void RejectChanges(bool use_cascade = true);
  // Forces the row into rsInserted, rsDeleted or rsModified (buffers follow).
  void ForceChange(TQvDatSRowState state);
  // Writes without checks and without the journal (a loader filling a row); the row returns to
  // the state it had before.
  void BeginForceWrite();
  void EndForceWrite();
  void CheckRowConstraints(TQvDatSRowState proposed);
  void CheckColumnConstraints();
  void AssignDefaults();

  // ---- Errors and locks ----------------------------------------------------------------------
  const EQvException* RowError() const;
  // Stores a duplicate of `error`; nullptr clears. Clearing a present error notifies.
  void SetRowError(const EQvException* error);
  bool HasErrors() const { return RowError() != nullptr; }
  // Clears this row's and the nested rows' errors.
  void ClearErrors();
  // Error 40 when already locked.
  void DBLock(std::uint32_t id);
  // Error 41 when the row has extra information but no lock; nothing without extra information.
  void DBUnlock();
  std::uint32_t DBLockID() const { return FExtraInfo ? FExtraInfo->FLockID : 0; }

  // ---- Nested rows ---------------------------------------------------------------------------
  // Error 24 without a parent-row column.
  TQvDatSRow* ParentRow() const;
  // Error 23 without a nested relation from parent's table to this table, or when the row
  // already has another parent; error 24 without a parent-row column.
  void SetParentRow(TQvDatSRow* parent);
  // Error 26 unless `index` is a row-set or cursor column.
  TQvDatSNestedRowList& GetNestedRows(std::int32_t index) const;
  // Error 25 unless `index` is a row or array column.
  TQvDatSRow* GetNestedRow(std::int32_t index) const;
  void SetNestedRow(std::int32_t index, TQvDatSRow* row);
  // Makes the detached `row` a nested row of this row (errors as SetParentRow). While this row
  // belongs to its table, `row` is added to its own table at once; otherwise this row keeps it
  // and adds it to its table when this row is inserted (it is freed with this row if that never
  // happens). When this row leaves its table, its inserted nested rows leave theirs and are kept
  // here the same way.
  TQvDatSRow& AddNestedRow(std::unique_ptr<TQvDatSRow> row);
  // Frees the nested rows: those in their table leave it and are destroyed (their own nested
  // rows first), those kept by this row are destroyed, and detached rows held elsewhere are only
  // released (their parent reference cleared).
  void FreeNestedRows();

  // ---- Related rows (defined with the relations) ----------------------------------------------
  // A new active view, added to the related table's views, of the child rows of this row
  // (error 7 for an unusable relation; error 2 for an unknown name; "<not found>" names a
  // missing relation between the tables) or of its parent rows (error 37 likewise).
  TQvDatSView& GetChildRows(std::string_view relation_name);
  TQvDatSView& GetChildRows(TQvDatSTable& child_table);
  TQvDatSView& GetChildRows(TQvDatSRelation& relation);
  TQvDatSView& GetParentRows(std::string_view relation_name);
  TQvDatSView& GetParentRows(TQvDatSTable& parent_table);
  TQvDatSView& GetParentRows(TQvDatSRelation& relation);

  // ---- Diagnostics ---------------------------------------------------------------------------
  // "RowID=3 State=rsInserted | ID=1 | Name=Ann | Note=<null>" (current default values).
  std::string DumpRow() const;
  // "Name=Ann" for column `index`.
  std::string DumpCol(std::int32_t index) const;

 private:
  friend class TQvDatSTableRowList;
  friend class TQvDatSTable;
  friend class TQvDatSRowListBase;
  friend class RowStateScope;

  const std::byte* MapVersion(TQvDatSRowVersion version) const;
  // The buffer rvDefault maps to, made full first when it is packed; nullptr when none.
  std::byte* WriteBuffer();
  std::byte*& BufferRef(TQvDatSRowVersion which);
  std::byte* NewBuffer();
  void FreeBuffer(std::byte*& buffer);
  // Gives the buffer's memory back without releasing what its slots hold.
  void DropBuffer(std::byte*& buffer);
  // Replaces a packed buffer by a full copy.
  void UnpackBuffer(std::byte*& buffer);
  void CopyBufferDeep(const std::byte* src, std::byte* dst) const;
  void CleanBuffer(std::byte* buffer) const;
  const TQvDatSColumn& ColumnAt(std::int32_t index) const;
  const SlotDesc& SlotAt(std::int32_t index) const;
  SlotWriteOptions WriteOptions() const;
  // The write checks (errors 11, 12) for column `index`; false when the write must go straight
  // to the buffer (no checks).
  void CheckWrite(const TQvDatSColumn& column) const;
  bool ColumnChangeCheckWanted() const;
  // Writes through a scratch buffer checked by the column-change constraints.
  template <class WriteFn>
  void CheckedWrite(std::int32_t index, WriteFn&& write);
  bool SkipConstraints() const;
  // Accept and reject cascade into child rows (the row's own table's enforcement aside).
  bool AcceptRejectCascadeWanted() const;
  TQvDatSRowExtraInfo& Extra();
  void DropExtraIfIdle();
  void NotifyState(TQvDatSRowState before);
  void RegisterChange();
  void UnregisterChange();
  void CallDataCallbacks(TQvDatSRowState state);
  void Calculate(bool defaults_mode);
  void NestedRulesCheck(TQvDatSRowState proposed);
  // Insertion into / removal from the table's row list (called by the list).
  void BeforeInsert();
  void AfterInsert(TQvDatSTableRowList& list);
  void BeforeRemove();
  void AfterRemove();
  void ReleaseInvariants();
  // Clears the parent reference and takes this row out of its parent's nested list or column.
  void LeaveParent();
  // Adds the detached nested rows this row keeps to their tables (after this row's insertion).
  // A row that fails stays kept; the error passes.
  void InsertKeptNested();
  // The nested rows of every row-set, cursor, row and array column, in column order.
  std::vector<TQvDatSRow*> AllNestedRows() const;
  void** InvariantRef(std::int32_t index) const;

  // The information block: in the row itself when it fits (info_inline_), else a block of the
  // table's row memory.
  std::byte* Info() { return info_inline_ ? info_bytes_ : FpInfo; }
  const std::byte* Info() const { return info_inline_ ? info_bytes_ : FpInfo; }
  bool HasInfo() const { return info_inline_ || FpInfo != nullptr; }
  void FreeInfo() {
    if (!info_inline_)
      RowMemory::Free(FpInfo);
  }

  // The small fields first: they share the padding behind the object base.
  TQvDatSRowState FRowState = TQvDatSRowState::rsDetached;
  TQvDatSRowState FRowPriorState = TQvDatSRowState::rsDetached;
  // While rsEditing: the state the edit began in and the prior state before it.
  TQvDatSRowState edit_prior_ = TQvDatSRowState::rsDetached;
  TQvDatSRowState edit_saved_prior_ = TQvDatSRowState::rsDetached;
  bool key_row_ : 1 = false;      // MarkKeyRow: not counted in the table's live rows
  bool held_ : 1 = false;         // MarkHeld: some view's mechanism holds this row
  bool info_inline_ : 1 = false;  // the information block is info_bytes_
  TQvDatSTable* FTable;
  union {
    std::byte* FpInfo = nullptr;
    std::byte info_bytes_[sizeof(std::byte*)];
  };
  std::byte* FpOriginal = nullptr;
  std::byte* FpCurrent = nullptr;
  std::byte* FpProposed = nullptr;
  TQvDatSRow* FNextChange = nullptr;
  TQvDatSRow* FPriorChange = nullptr;
  std::uint32_t FRowID = 0xFFFFFFFFu;
  std::uint32_t FChangeNumber = 0xFFFFFFFFu;
  std::unique_ptr<TQvDatSRowExtraInfo> FExtraInfo;
};

// A row held across calls that may destroy rows: its table's row list and id are kept, so that
// Live() can tell whether it is still there without reading the row itself.
class TQvDatSRowRef {
 public:
  explicit TQvDatSRowRef(TQvDatSRow& row) : list_(row.RowList()), row_(&row), id_(row.RowID()) {}
  // The row while it is still in the list it was in (nullptr once it left or was destroyed; a
  // row that was in no list counts as gone).
  TQvDatSRow* Live() const;

 private:
  const TQvDatSTableRowList* list_;
  TQvDatSRow* row_;
  std::uint32_t id_;
};

// Calls `fn(row)` once for each of `rows` that is still in its table's list when its turn comes.
// The one loop shape for acting on collected rows with calls that may destroy rows.
template <class Fn>
void ForEachLiveRow(std::span<TQvDatSRow* const> rows, Fn&& fn) {
  std::vector<TQvDatSRowRef> refs;
  refs.reserve(rows.size());
  for (TQvDatSRow* r : rows)
    refs.emplace_back(*r);
  for (const TQvDatSRowRef& ref : refs) {
    if (TQvDatSRow* r = ref.Live())
      fn(*r);
  }
}

}  // namespace qv
