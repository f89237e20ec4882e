#pragma once
// Tables: a table owns its columns, constraints, rows, views and update journal, and offers the
// bulk operations on its rows (load modes, import, copy, clear, reset, accept and reject).
//
//   TQvDatSTable table("Customers");
//   table.Columns().Add("ID", TQvDataType::dtInt32);
//   table.Rows().Add(Variant::Array({Variant(1)}));      // rsInserted, id 0
//   TQvDatSLoadState st;
//   table.BeginLoadData(st, TQvDatSHandleMode::lmHavyLoading);  // bulk: no notifications
//   ...
//   table.EndLoadData(st);                               // views rebuilt once
//
// A table inside a manager is owned by the manager's table list (engine/dats_manager.h).
// Thread safety: none.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dats_column.h"
#include "engine/dats_hooks.h"
#include "engine/dats_merge.h"
#include "engine/dats_object.h"
#include "engine/dats_row.h"
#include "engine/dats_row_list.h"
#include "engine/dats_row_memory.h"
#include "platform/rtl/variant.h"

namespace qv {

class IQvStanOptions;
class TQvDatSView;

// The table's load mode.
enum class TQvDatSHandleMode : std::uint8_t {
  lmStandard,      // all checks, journal, calculation and notifications
  lmMove,          // rows move between tables; constraints suspended
  lmHavyMove,      // bulk move: constraints suspended, views off, notifications locked
  lmFetching,      // inserted rows become unchanged, fetched bits tracked, no write checks
  lmHavyFetching,  // as lmFetching, plus views off and notifications locked
  lmDestroying,    // emptied or destroyed: no structure checks, views off, notifications locked
  lmRefreshing,    // as fetching for values, constraints stay on
  lmLoading,       // read from storage: the loader sets states and buffers
  lmHavyLoading,   // as lmLoading, plus views off, notifications locked, no journal
};

struct TQvDatSSubLoadState;

// What BeginLoadData changed, for EndLoadData to restore.
struct TQvDatSLoadState {
  bool FRestoreState = false;
  TQvDatSHandleMode FPrevMode = TQvDatSHandleMode::lmStandard;
  bool FViewsActive = false;
  bool FConstraintsEnforce = false;
  // Nested tables reached through invariant columns, with their states. (A vector may hold a
  // type that is complete only below; a std::pair of this struct inside it may not.)
  std::vector<TQvDatSSubLoadState> FSubStates;
};

// One nested table's load state.
struct TQvDatSSubLoadState {
  TQvDatSSubLoadState(TQvDatSTable* table, TQvDatSLoadState state)
      : first(table), second(std::move(state)) {}
  TQvDatSTable* first;
  TQvDatSLoadState second;
};

// An optional reference count (tables, managers, views, relations, aggregates): -1 means not
// counted. Only the count ends the object: when it drops from 1 to 0 the object asks its holder
// to release it.
class TQvRefCounter {
 public:
  std::int32_t Refs() const { return refs_; }
  bool IsRefCounted() const { return refs_ >= 0; }
  // Turns counting on with `init` when it is off.
  void CountRef(std::int32_t init = 1) {
    if (refs_ == -1)
      refs_ = init;
  }
  void AddRef() {
    if (refs_ >= 0)
      ++refs_;
  }
  // True when the count dropped from 1 to 0.
  bool RemRef() {
    if (refs_ > 0)
      return --refs_ == 0;
    return false;
  }

 private:
  std::int32_t refs_ = -1;
};

class TQvDatSTable : public TQvDatSBindedObject, public ColumnListHost {
 public:
  TQvDatSTable();
  explicit TQvDatSTable(std::string_view name);
  ~TQvDatSTable() override;

  std::string_view ClassName() const override { return "TQvDatSTable"; }
  std::unique_ptr<TQvDatSObject> NewInstance() const override;
  TQvDatSTable* AsTable() override { return this; }
  TQvDatSTable* Table() const override { return const_cast<TQvDatSTable*>(this); }

  // ---- Parts ---------------------------------------------------------------------------------
  TQvDatSColumnList& Columns() const { return *columns_; }
  TQvDatSConstraintListBase& Constraints() const { return *constraints_; }
  TQvDatSTableRowList& Rows() const { return *rows_; }
  TQvDatSViewListBase& Views() const { return *views_; }
  // The table's own journal; nullptr when no journal unit is registered.
  UpdatesJournal* Updates() const { return journal_.get(); }
  // The journal that records this table's changes now: the manager's when the manager's
  // UpdatesRegistry is on, else the table's own while its UpdatesRegistry is on; else nullptr.
  UpdatesJournal* ActiveJournal() const;
  RowMemory& Memory() { return memory_; }

  // ---- Properties ----------------------------------------------------------------------------
  bool UpdatesRegistry() const { return FUpdatesRegistry; }
  void SetUpdatesRegistry(bool value) { FUpdatesRegistry = value; }
  TQvDatSHandleMode DataHandleMode() const { return FDataHandleMode; }
  // lmFetching, lmHavyFetching or lmRefreshing.
  bool IsFetching() const {
    return FDataHandleMode == TQvDatSHandleMode::lmFetching ||
           FDataHandleMode == TQvDatSHandleMode::lmHavyFetching ||
           FDataHandleMode == TQvDatSHandleMode::lmRefreshing;
  }
  // True while the table is being destroyed.
  bool Destroying() const { return destroying_; }
  // `row` (nullptr: every row) left `list`, a row list of this table, and some view's mechanism
  // held it: the views of every table of the manager (of this table alone without one) let go.
  void LetGoOfHeldRow(const TQvDatSTableRowList& list, const TQvDatSRow* row);
  TQvDatSManager* Manager() const override;
  std::uint32_t Locale() const { return FLocale; }
  // A new value rebuilds the views and re-checks the constraints.
  void SetLocale(std::uint32_t value);
  bool CaseSensitive() const { return FCaseSensitive; }
  void SetCaseSensitive(bool value);
  bool Nested() const { return FNested; }
  void SetNested(bool value) { FNested = value; }
  ColumnMetadata* MetadataCallback() const { return metadata_; }
  void SetMetadataCallback(ColumnMetadata* value) { metadata_ = value; }
  bool Round2Scale() const { return FRound2Scale; }
  void SetRound2Scale(bool value) { FRound2Scale = value; }
  bool CheckPrecision() const { return FCheckPrecision; }
  void SetCheckPrecision(bool value) { FCheckPrecision = value; }
  bool StrsTrim2Len() const { return FStrsTrim2Len; }
  void SetStrsTrim2Len(bool value) { FStrsTrim2Len = value; }
  bool CheckNotNull() const { return FCheckNotNull; }
  void SetCheckNotNull(bool value) { FCheckNotNull = value; }
  bool CheckReadOnly() const { return FCheckReadOnly; }
  void SetCheckReadOnly(bool value) { FCheckReadOnly = value; }
  // The constraint list's Enforce.
  bool EnforceConstraints() const { return constraints_->Enforce(); }
  void SetEnforceConstraints(bool value) { constraints_->SetEnforce(value); }
  // The row list's MinimumCapacity.
  std::int32_t MinimumCapacity() const { return rows_->MinimumCapacity(); }
  void SetMinimumCapacity(std::int32_t value) { rows_->SetMinimumCapacity(value); }
  // The primary key constraint's column names, else the columns with coInKey, joined by ";".
  std::string PrimaryKey() const;
  // A different value updates or creates the primary key constraint; empty destroys it.
  void SetPrimaryKey(std::string_view value);
  // Any row has an error.
  bool HasErrors() const;
  // SourceName passed through the metadata callback.
  std::string ActualOriginName() const;
  // The manager's relations in which this table is the parent / the child; empty without a
  // manager.
  std::vector<TQvDatSRelation*> ChildRelations() const;
  std::vector<TQvDatSRelation*> ParentRelations() const;

  // ---- Data callbacks ------------------------------------------------------------------------
  void AddDataCallback(TableDataCallback* callback);
  // Removes the first (or, with `remove_last_one`, the last) registration of `callback`.
  void RemoveDataCallback(TableDataCallback* callback, bool remove_last_one = false);
  std::span<TableDataCallback* const> DataCallbacks() const { return data_callbacks_; }

  // ---- Rows ----------------------------------------------------------------------------------
  // A new detached row of this table (defaults assigned on request).
  std::unique_ptr<TQvDatSRow> NewRow(bool set_to_defaults = true);
  // Takes `row` (in this table's row list) out in lmDestroying mode, without checks, and frees
  // it. REQUIRES: the caller does not use the row afterwards.
  void DestroyRow(TQvDatSRow& row);
  // A new detached row with SetValues(values) applied.
  std::unique_ptr<TQvDatSRow> NewRow(const Variant& values, bool set_to_defaults = true);
  // A new detached row; each enforced cascade-insert foreign key whose parent table is a given
  // parent row's table copies that parent's key into it.
  std::unique_ptr<TQvDatSRow> NewRow(bool set_to_defaults, std::span<TQvDatSRow* const> parents);
  // A new row with `values`; when the primary key finds an existing row, that row takes the
  // values in an edit instead. With `accept_changes` the row's changes are accepted.
  TQvDatSRow& LoadDataRow(const Variant& values, bool accept_changes);

  // Imports `source` into `dest` (or into a new row of this table), copying the versions the
  // source has, its state, prior state and error. `map` gives per column of this table the
  // source column index or -1 (nullptr: built with MakeColumnMap). The nested rows of row-set,
  // cursor, row and array columns are imported into the nested table (found through the
  // manager's relations) as children of the destination row. On failure a new row and the
  // nested rows imported for it are freed. Returns the destination row.
  TQvDatSRow& Import(const TQvDatSRow& source, TQvDatSRow* dest = nullptr,
                     const std::vector<std::int32_t>* map = nullptr);
  TQvDatSRow& ImportRow(const TQvDatSRow& source) { return Import(source); }
  // Imports every row in lmHavyMove mode (the map from the first row's table).
  void Import(const TQvDatSRowListBase& rows);
  void Import(const TQvDatSTable& source);
  void Import(const TQvDatSView& view);
  // As Import of a row list; the rows may come from different tables of one structure.
  void ImportRows(std::span<TQvDatSRow* const> rows);
  // Per column of this table the index of the source column of the same name, or -1;
  // identity for this table itself. An invariant column of another type maps to -1.
  void MakeColumnMap(const TQvDatSTable& source, std::vector<std::int32_t>& map) const;

  // Merges `source` (nothing for nullptr or this table) by the data and meta modes (see
  // engine/dats_merge.h). Error 44 on a structural difference under mmError, for a Merge mode
  // without a primary key here, or for incompatible keys. A failure leaves the rows merged so
  // far; the load mode is restored.
  void Merge(const TQvDatSTable* source, TQvMergeDataMode data_mode, TQvMergeMetaMode meta_mode);

  // A new table with this structure and a copy of every row (freed on failure).
  std::unique_ptr<TQvDatSTable> Copy() const;
  // Empties the row list and the journal (in lmDestroying mode).
  void Clear();
  // Removes constraints, views, journal entries, rows, the manager's relations of this table
  // and the columns.
  void Reset();
  void AcceptChanges();
  void RejectChanges();
  bool HasChanges(TQvDatSRowStates states = {TQvDatSRowState::rsInserted,
                                             TQvDatSRowState::rsDeleted,
                                             TQvDatSRowState::rsModified}) const;
  // A new table with this structure holding copies of the rows whose state is in `states`.
  std::unique_ptr<TQvDatSTable> GetChanges(TQvDatSRowStates states = {TQvDatSRowState::rsInserted,
                                                                      TQvDatSRowState::rsDeleted,
                                                                      TQvDatSRowState::rsModified});

  // ---- Load modes ----------------------------------------------------------------------------
  // Enters `mode` (see TQvDatSHandleMode); records in `state` what EndLoadData restores. A table
  // that is not in lmStandard records that nothing is to be restored.
  void BeginLoadData(TQvDatSLoadState& state, TQvDatSHandleMode mode);
  // Restores what BeginLoadData changed: mode, views (rebuilt after heavy modes), constraint
  // enforcement, notifications; also when a nested table fails.
  void EndLoadData(TQvDatSLoadState& state);
  void UpdateLayout();
  // Settings from option groups: minimum capacity, inline data size (no rows), value rules,
  // locale, not-null and read-only checks.
  void Setup(IQvStanOptions& options);

  // ---- Views (defined by the views unit) -----------------------------------------------------
  TQvDatSView& DefaultView();
  TQvDatSView& FullView();
  TQvDatSView& Errors();
  TQvDatSView& Changes();
  TQvDatSView& GetChangesView(TQvDatSRowStates states);
  TQvDatSView& Select(std::string_view filter, std::string_view sort, TQvDatSRowStates states);
  Variant Compute(std::string_view expression, std::string_view filter);
  // The special views made on first use; forgotten when they leave the view list.
  // (Held as named objects: the views unit casts them to TQvDatSView.)
  struct SpecialViews {
    TQvDatSNamedObject* default_view = nullptr;  // DefaultView and FullView share it
    TQvDatSNamedObject* errors = nullptr;
    TQvDatSNamedObject* changes = nullptr;
  };
  SpecialViews& Special() { return special_views_; }

  // ---- Reference counting --------------------------------------------------------------------
  std::int32_t RefCount() const { return refs_.Refs(); }
  bool IsRefCounted() const { return refs_.IsRefCounted(); }
  void CountRef(std::int32_t init = 1) { refs_.CountRef(init); }
  void AddRef() { refs_.AddRef(); }
  // At 0 the table leaves its table list (destroyed), or calls the release handler.
  void RemRef();
  // Called when the count drops to 0 and the table is in no list (the holder of its unique_ptr
  // releases it).
  void SetReleaseHandler(std::function<void(TQvDatSTable&)> handler) {
    release_ = std::move(handler);
  }

  // ---- Object model --------------------------------------------------------------------------
  // Hands the notification to columns, constraints, rows and views (data changes dropped in the
  // heavy modes).
  void HandleNotification(const TQvDatSNotifyParam& param) override;
  void Assign(const TQvDatSObject& source) override;
  bool IsEqualTo(const TQvDatSObject& other) const override;
  void DoListInserted(TQvDatSList& list) override;
  // Leaving a manager's table list: the relations of the table go, and the table is reset.
  void DoListRemoved(TQvDatSObject* owner) override;

  // ColumnListHost
  void CheckNoRows(const TQvDatSColumn& column, bool data_type_change) override;
  void UniqueChanged(TQvDatSColumn& column, bool unique) override;
  ColumnMetadata* Metadata() const override { return metadata_; }
  Variant RowValue(TQvDatSRow& row, std::int32_t column) override;
  void SetRowValue(TQvDatSRow& row, std::int32_t column, const Variant& value) override;
  std::int32_t RowIndex(const TQvDatSRow& row) const override;
  const std::byte* RowBuffer(const TQvDatSRow& row) const override;
  TQvDatSColumnList* HostColumns() override { return columns_.get(); }
  TQvDatSTable* NestedTableOf(const TQvDatSColumn& column) const override;
  TQvDatSColumn* ParentColumnOf(const TQvDatSColumn& column) const override;

  // Tells the data callbacks of a change of `row` unless the mode silences them.
  void NotifyDataCallbacks(TQvDatSRow& row, TQvDatSRowState state);

 private:
  void Init();
  void BeginNestedLoad(TQvDatSLoadState& state, TQvDatSHandleMode mode);
  // Merge helpers (engine/dats_merge.cpp).
  // Copies version `from` of `source` into version `to` of `dest` (created when missing).
  void CopyVersion(const TQvDatSRow& source, TQvDatSRowVersion from, TQvDatSRow& dest,
                   TQvDatSRowVersion to, const std::vector<std::int32_t>& map);
  // Gives a found row its new state with the notifications and the journal entry.
  void MergeRowState(TQvDatSRow& row, TQvDatSRowState before);
  // Rebuilds this table around its rows with the source's structure, then merges the source.
  void Restructure(const TQvDatSTable& source, TQvMergeDataMode data_mode);
  void MergeRows(const TQvDatSTable& source, TQvMergeDataMode data_mode);
  // Import with a given map; a new destination row becomes a child of `parent` before it is
  // inserted.
  TQvDatSRow& ImportOne(const TQvDatSRow& source, TQvDatSRow* dest,
                        const std::vector<std::int32_t>& map, TQvDatSRow* parent);
  // Imports the nested rows of `source`'s column `source_col` as children of `dest` (column
  // `dest_col` of this table); appends each imported row to `imported`.
  void ImportNested(const TQvDatSRow& source, std::int32_t source_col, TQvDatSRow& dest,
                    std::int32_t dest_col, std::vector<TQvDatSRow*>& imported);

  friend class TQvDatSRow;
  // Rows made for this table and not yet freed, in its row list or detached (search-key rows
  // aside); first, so that it outlives every row the members hold.
  std::int64_t live_rows_ = 0;
  std::unique_ptr<TQvDatSColumnList> columns_;
  std::unique_ptr<TQvDatSConstraintListBase> constraints_;
  std::unique_ptr<TQvDatSViewListBase> views_;
  std::unique_ptr<UpdatesJournal> journal_;
  RowMemory memory_;  // before rows_: rows free into it
  std::unique_ptr<TQvDatSTableRowList> rows_;
  std::vector<TableDataCallback*> data_callbacks_;
  ColumnMetadata* metadata_ = nullptr;
  SpecialViews special_views_;
  TQvRefCounter refs_;
  std::function<void(TQvDatSTable&)> release_;

  bool FUpdatesRegistry = true;
  TQvDatSHandleMode FDataHandleMode = TQvDatSHandleMode::lmStandard;
  std::uint32_t FLocale = 1024;
  bool FCaseSensitive = true;
  bool FNested = false;
  bool FRound2Scale = false;
  bool FCheckPrecision = false;
  bool FStrsTrim2Len = false;
  bool FCheckNotNull = true;
  bool FCheckReadOnly = true;
  bool destroying_ = false;
};

// The manager's tables (named, bound; owns them).
class TQvDatSTableList : public TQvDatSBindedList {
 public:
  explicit TQvDatSTableList(TQvDatSObject* owner) : TQvDatSBindedList(owner) {}
  std::string_view ClassName() const override { return "TQvDatSTableList"; }

  TQvDatSTable& ItemsI(std::int32_t index) const {
    return static_cast<TQvDatSTable&>(TQvDatSList::ItemsI(index));
  }
  // Adds `table`; returns its index.
  std::int32_t Add(std::unique_ptr<TQvDatSTable> table);
  // Creates, names and adds a table (freed if adding fails).
  TQvDatSTable& Add(std::string_view name);
  // Error 2 when absent.
  TQvDatSTable& TableByName(std::string_view name) const;
};

}  // namespace qv
