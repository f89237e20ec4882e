/*
 * Implements the table: its lists of columns, constraints, views, rows and an optional journal,
 * the row import paths between tables, bulk accept and reject of changes, and the load modes that
 * suspend parts of the table during bulk work. BeginLoadData and EndLoadData bracket each bulk row
 * operation here (DestroyRow, Clear, ImportRows, ImportNested, GetChanges) and must be paired on
 * the same state object, because only the outermost pair changes and restores anything. An import
 * builds a column map with MakeColumnMap, then ImportOne fills each version buffer of the
 * destination row, either whole when SameLayout holds or slot by slot, imports nested rows, and
 * sets the row states. Joining or leaving a manager moves pending changes between the table's own
 * journal and the manager's journal.
 */
#include "engine/dats_table.h"

#include <algorithm>

#include "engine/dats_manager.h"
#include "support/exception.h"

namespace qv {

using RS = TQvDatSRowState;
using RV = TQvDatSRowVersion;
using HM = TQvDatSHandleMode;

namespace {

// The modes in which BeginLoadData locks notifications and deactivates views, and in which
// EndLoadData undoes both; lmFetching and lmRefreshing leave views live.
constexpr bool IsHeavy(HM mode) {
  return mode == HM::lmHavyMove || mode == HM::lmHavyFetching || mode == HM::lmDestroying ||
         mode == HM::lmHavyLoading;
}
// Relies on enum ordinal order: every type from dtRowSetRef through dtParentRowRef counts as a
// reference column, which import never copies as a value but handles through nested rows.
constexpr bool IsInvariant(TQvDataType t) {
  return t >= TQvDataType::dtRowSetRef && t <= TQvDataType::dtParentRowRef;
}

}  // namespace

// ---- Construction --------------------------------------------------------------------------

TQvDatSTable::TQvDatSTable() : TQvDatSBindedObject("TQvDatSTable") {
  // Init runs before the name is set, so the lists exist when SetName takes effect.
  Init();
}

TQvDatSTable::TQvDatSTable(std::string_view name) : TQvDatSBindedObject("TQvDatSTable") {
  Init();
  // An empty name keeps the class default name; otherwise the source name starts out equal to the
  // name.
  if (!name.empty()) {
    SetName(name);
    SetSourceName(name);
  }
}

// Engine hooks may supply the constraint list, view list and journal; without a hook the base
// lists are used and journal_ stays null, which is why every journal use in this file checks it
// first.
void TQvDatSTable::Init() {
  const EngineHooks& hooks = GetEngineHooks();
  columns_ = std::make_unique<TQvDatSColumnList>(this, this);
  constraints_ = hooks.new_constraint_list ? hooks.new_constraint_list(*this)
                                           : std::make_unique<TQvDatSConstraintListBase>(this);
  views_ = hooks.new_view_list ? hooks.new_view_list(*this)
                               : std::make_unique<TQvDatSViewListBase>(this);
  if (hooks.new_journal)
    journal_ = hooks.new_journal(*this);
  rows_ = std::make_unique<TQvDatSTableRowList>(*this);
}

TQvDatSTable::~TQvDatSTable() {
  // destroying_ makes Clear, CheckNoRows and DoListRemoved skip their work while the lists are
  // torn down; notifications are locked and never unlocked, since the table goes away.
  destroying_ = true;
  FDataHandleMode = HM::lmDestroying;
  LockNotification();
  // Views and constraints refer to rows: they go first; rows free into memory_.
  views_->Clear();
  constraints_->Clear();
  if (journal_)
    journal_->Clear();
  rows_->Clear();
  // The row list is released before the views and constraints lists, after all of them have been
  // cleared.
  rows_.reset();
  views_.reset();
  constraints_.reset();
  columns_.reset();
}

std::unique_ptr<TQvDatSObject> TQvDatSTable::NewInstance() const {
  return std::make_unique<TQvDatSTable>();
}

// ---- Properties ----------------------------------------------------------------------------

UpdatesJournal* TQvDatSTable::ActiveJournal() const {
  // The manager's journal wins when the manager keeps an updates registry; otherwise the table's
  // own journal is used only while FUpdatesRegistry is set, and null means changes live in the
  // rows alone.
  TQvDatSManager* m = Manager();
  if (m != nullptr && m->UpdatesRegistry())
    return m->Updates();
  return FUpdatesRegistry ? journal_.get() : nullptr;
}

TQvDatSManager* TQvDatSTable::Manager() const {
  return TQvDatSObject::Manager();
}

void TQvDatSTable::SetLocale(std::uint32_t value) {
  // An unchanged value returns early so views are not rebuilt and constraints not rechecked for
  // nothing; a new locale changes comparisons, so ordering and uniqueness must be redone.
  if (value == FLocale)
    return;
  FLocale = value;
  views_->Rebuild();
  constraints_->CheckAll();
}

void TQvDatSTable::SetCaseSensitive(bool value) {
  // Same reasoning as SetLocale: case sensitivity changes comparisons, so views are rebuilt and
  // constraints rechecked.
  if (value == FCaseSensitive)
    return;
  FCaseSensitive = value;
  views_->Rebuild();
  constraints_->CheckAll();
}

// The constraint list's key names come first; only if it has none are the columns with coInKey
// joined by ';', e.g. columns A (in key), B, C (in key) give "A;C".
std::string TQvDatSTable::PrimaryKey() const {
  std::string names = constraints_->PrimaryKeyNames();
  if (!names.empty())
    return names;
  for (std::int32_t i = 0; i < columns_->Count(); ++i) {
    const TQvDatSColumn& c = columns_->ItemsI(i);
    if (!c.ActualOptions().Contains(TQvDataOption::coInKey))
      continue;
    if (!names.empty())
      names += ';';
    names += c.Name();
  }
  return names;
}

void TQvDatSTable::SetPrimaryKey(std::string_view value) {
  // Compared with the derived key, so setting the value already implied by coInKey columns creates
  // no constraint.
  if (value == PrimaryKey())
    return;
  constraints_->SetPrimaryKeyNames(value);
}

bool TQvDatSTable::HasErrors() const {
  // Stops at the first row with errors.
  for (TQvDatSRow* r : rows_->Items()) {
    if (r->HasErrors())
      return true;
  }
  return false;
}

std::string TQvDatSTable::ActualOriginName() const {
  std::string name = SourceName();
  // The metadata may rewrite the name in place, starting from the source name.
  if (metadata_ != nullptr)
    metadata_->OriginName(*this, name);
  return name;
}

std::vector<TQvDatSRelation*> TQvDatSTable::ChildRelations() const {
  TQvDatSManager* m = Manager();
  return m ? m->Relations().ChildRelationsOf(*this) : std::vector<TQvDatSRelation*>{};
}

std::vector<TQvDatSRelation*> TQvDatSTable::ParentRelations() const {
  TQvDatSManager* m = Manager();
  return m ? m->Relations().ParentRelationsOf(*this) : std::vector<TQvDatSRelation*>{};
}

void TQvDatSTable::AddDataCallback(TableDataCallback* callback) {
  // A null callback is ignored; the same callback may be added more than once and each removal
  // takes out one occurrence.
  if (callback != nullptr)
    data_callbacks_.push_back(callback);
}

// Views of any table under the manager may hold a row of this table, so every table's views are
// told to release it; without a manager only this table's views are asked.
void TQvDatSTable::LetGoOfHeldRow(const TQvDatSTableRowList& list, const TQvDatSRow* row) {
  TQvDatSManager* m = Manager();
  if (m == nullptr) {
    if (views_)
      views_->LetGoOfRow(list, row);
    return;
  }
  // During manager destruction nothing is released, as the existing comment explains.
  if (m->Destroying())
    return;  // every view goes with it
  TQvDatSTableList& tables = m->Tables();
  for (std::int32_t i = 0; i < tables.Count(); ++i) {
    TQvDatSTable& t = tables.ItemsI(i);
    if (t.views_)
      t.views_->LetGoOfRow(list, row);
  }
}

void TQvDatSTable::RemoveDataCallback(TableDataCallback* callback, bool remove_last_one) {
  // The reverse search finds the last occurrence; std::next(it).base() turns the reverse iterator
  // into the forward iterator of that same element. An absent callback changes nothing.
  if (remove_last_one) {
    auto it = std::find(data_callbacks_.rbegin(), data_callbacks_.rend(), callback);
    if (it != data_callbacks_.rend())
      data_callbacks_.erase(std::next(it).base());
  } else {
    auto it = std::find(data_callbacks_.begin(), data_callbacks_.end(), callback);
    if (it != data_callbacks_.end())
      data_callbacks_.erase(it);
  }
}

void TQvDatSTable::NotifyDataCallbacks(TQvDatSRow& row, RS state) {
  if (data_callbacks_.empty())
    return;
  // Bulk move, fetch, refresh and heavy load modes report no row changes; lmStandard, lmDestroying
  // and any other mode fall through and notify.
  switch (FDataHandleMode) {
    case HM::lmHavyMove:
    case HM::lmFetching:
    case HM::lmHavyFetching:
    case HM::lmRefreshing:
    case HM::lmHavyLoading:
      return;
    default:
      break;
  }
  // A callback may remove itself: walk a copy.
  std::vector<TableDataCallback*> callbacks = data_callbacks_;
  for (TableDataCallback* cb : callbacks)
    cb->RowChanged(row, state);
}

// ---- Rows ----------------------------------------------------------------------------------

std::unique_ptr<TQvDatSRow> TQvDatSTable::NewRow(bool set_to_defaults) {
  // The row is constructed with the placement form of new in memory_, the table's row memory.
  return std::unique_ptr<TQvDatSRow>(new (memory_) TQvDatSRow(*this, set_to_defaults));
}

std::unique_ptr<TQvDatSRow> TQvDatSTable::NewRow(const Variant& values, bool set_to_defaults) {
  std::unique_ptr<TQvDatSRow> row = NewRow(set_to_defaults);
  row->SetValues(values);
  return row;
}

std::unique_ptr<TQvDatSRow> TQvDatSTable::NewRow(bool set_to_defaults,
                                                 std::span<TQvDatSRow* const> parents) {
  std::unique_ptr<TQvDatSRow> row = NewRow(set_to_defaults);
  // Each non-null parent contributes its key values through the constraints; null entries are
  // skipped.
  for (TQvDatSRow* parent : parents) {
    if (parent != nullptr)
      constraints_->CopyParentKeys(*row, *parent);
  }
  return row;
}

// Acts as an upsert: with a primary key, a row with matching key values is updated in place;
// without a key or without a match the new row is added.
TQvDatSRow& TQvDatSTable::LoadDataRow(const Variant& values, bool accept_changes) {
  std::unique_ptr<TQvDatSRow> row = NewRow(values, true);
  TQvDatSRow* existing = nullptr;
  if (!constraints_->PrimaryKeyNames().empty())
    existing = constraints_->FindByPrimaryKey(*row);
  TQvDatSRow* result;
  if (existing != nullptr) {
    // The probe row is discarded; a pending edit of the existing row is cancelled so the new
    // values start a fresh edit.
    row.reset();
    if (existing->RowState() == RS::rsEditing)
      existing->CancelEdit();
    existing->BeginEdit();
    try {
      existing->SetValues(values);
      existing->EndEdit();
    } catch (...) {
      // On failure the edit is cancelled, leaving the existing row as it was, and the exception
      // goes on.
      existing->CancelEdit();
      throw;
    }
    result = existing;
  } else {
    result = &rows_->Add(std::move(row));
  }
  // accept_changes applies to the updated or the added row alike.
  if (accept_changes)
    result->AcceptChanges();
  return *result;
}

// map[i] is the source index of the column named like destination column i, or -1. Example:
// destination (ID, Name), source (Name, Code, ID) gives {2, 0}. A table mapped onto itself gets
// the identity map.
void TQvDatSTable::MakeColumnMap(const TQvDatSTable& source, std::vector<std::int32_t>& map) const {
  std::int32_t n = columns_->Count();
  map.assign(static_cast<std::size_t>(n), -1);
  for (std::int32_t i = 0; i < n; ++i) {
    if (&source == this) {
      map[static_cast<std::size_t>(i)] = i;
      continue;
    }
    const TQvDatSColumn& c = columns_->ItemsI(i);
    std::int32_t s = source.Columns().IndexOfName(c.Name());
    // Two reference columns of different types never map onto each other, since their nested rows
    // could not be carried over.
    if (s >= 0 && IsInvariant(c.DataType()) &&
        source.Columns().ItemsI(s).DataType() != c.DataType()) {
      s = -1;
    }
    map[static_cast<std::size_t>(i)] = s;
  }
}

namespace {

// True when every destination column maps to the source column of the same index with the same
// slot: whole buffers can then be copied.
bool SameLayout(const TQvDatSTable& dst, const TQvDatSTable& src,
                const std::vector<std::int32_t>& map) {
  const TQvDatSColumnList& dc = dst.Columns();
  const TQvDatSColumnList& sc = src.Columns();
  // Both tables need computed layouts; reference columns rule out whole-buffer copies because
  // their nested rows must be imported one by one.
  if (dc.Count() != sc.Count() || !dc.HasLayout() || !sc.HasLayout())
    return false;
  if (dc.StorageSize() != sc.StorageSize())
    return false;
  if (dc.HasThings().Contains(TQvDatSColumnThing::ctInvars))
    return false;
  // Every column must map to its own index and every slot field must match, else bytes would land
  // in the wrong place.
  for (std::int32_t i = 0; i < dc.Count(); ++i) {
    if (map[static_cast<std::size_t>(i)] != i)
      return false;
    const SlotDesc& a = dc.ItemsI(i).Slot();
    const SlotDesc& b = sc.ItemsI(i).Slot();
    if (a.data_type != b.data_type || a.blob != b.blob || a.size != b.size ||
        a.data_offset != b.data_offset || a.storage_size != b.storage_size ||
        a.region_rel != b.region_rel) {
      return false;
    }
  }
  return true;
}

// States ordered above rsDetached count as in the table, except rsForceWrite entered from
// detached, which still has a detached row's versions.
constexpr bool BelongsToTable(RS state, RS prior) {
  return state > RS::rsDetached && !(state == RS::rsForceWrite && prior == RS::rsDetached);
}

}  // namespace

// Rows of another table, or rows in no list, are ignored.
void TQvDatSTable::DestroyRow(TQvDatSRow& row) {
  TQvDatSTableRowList* list = row.RowList();
  if (list == nullptr || list != rows_.get())
    return;
  TQvDatSLoadState st;
  // The removal runs in lmDestroying mode, so constraints stop being enforced for it; EndLoadData
  // runs on both the normal and the failure path.
  BeginLoadData(st, HM::lmDestroying);
  try {
    list->RemoveAt(list->IndexOf(row));
  } catch (...) {
    EndLoadData(st);
    throw;
  }
  EndLoadData(st);
}

TQvDatSRow& TQvDatSTable::Import(const TQvDatSRow& source, TQvDatSRow* dest,
                                 const std::vector<std::int32_t>* map) {
  // A caller-supplied map is reused as is, as GetChanges does to avoid building one per row;
  // otherwise it is built from the source row's table.
  if (map != nullptr)
    return ImportOne(source, dest, *map, nullptr);
  std::vector<std::int32_t> own_map;
  MakeColumnMap(source.OwnerTable(), own_map);
  return ImportOne(source, dest, own_map, nullptr);
}

namespace {

// Row-set types hold several nested rows.
constexpr bool IsRowSetType(TQvDataType t) {
  return t == TQvDataType::dtRowSetRef || t == TQvDataType::dtCursorRef;
}
// Row-ref types hold at most one nested row.
constexpr bool IsRowRefType(TQvDataType t) {
  return t == TQvDataType::dtRowRef || t == TQvDataType::dtArrayRef;
}

// Takes an imported row (and, first, the rows nested in it) out of its table and frees it.
void DiscardImported(TQvDatSRow& row) {
  row.FreeNestedRows();
  // A row already out of every list needs no removal.
  if (row.RowList() != nullptr)
    row.OwnerTable().DestroyRow(row);
}

}  // namespace

// Copies the nested rows of a source reference column into the nested table of the destination
// column, parented to dest, and appends each to `imported` so ImportOne can discard them if the
// import fails. No manager, no nested table or no nested rows means nothing happens.
void TQvDatSTable::ImportNested(const TQvDatSRow& source, std::int32_t source_col, TQvDatSRow& dest,
                                std::int32_t dest_col, std::vector<TQvDatSRow*>& imported) {
  TQvDatSManager* m = Manager();
  if (m == nullptr)
    return;
  const TQvDatSColumn& column = columns_->ItemsI(dest_col);
  TQvDatSTable* nested = m->Relations().NestedTable(column);
  if (nested == nullptr)
    return;
  std::vector<const TQvDatSRow*> rows;
  if (IsRowSetType(column.DataType())) {
    for (const TQvDatSRow* r : source.GetNestedRows(source_col).Items())
      rows.push_back(r);
  } else if (IsRowRefType(column.DataType())) {
    if (const TQvDatSRow* r = source.GetNestedRow(source_col))
      rows.push_back(r);
  }
  if (rows.empty())
    return;
  std::vector<std::int32_t> map;
  // One map, built from the first nested row's table, is used for every nested row.
  nested->MakeColumnMap(rows.front()->OwnerTable(), map);
  TQvDatSLoadState st;
  nested->BeginLoadData(st, HM::lmHavyMove);
  try {
    for (const TQvDatSRow* r : rows)
      imported.push_back(&nested->ImportOne(*r, nullptr, map, &dest));
  } catch (...) {
    nested->EndLoadData(st);
    throw;
  }
  nested->EndLoadData(st);
}

// Given no dest, a new row with defaults is made and parented; given dest, it takes over the
// source's versions. Example: a modified source with original and current versions made into a new
// row is added as rsImportingCurent, then takes rsModified, registers its change, and loses its
// proposed version.
TQvDatSRow& TQvDatSTable::ImportOne(const TQvDatSRow& source, TQvDatSRow* dest,
                                    const std::vector<std::int32_t>& map, TQvDatSRow* parent) {
  std::unique_ptr<TQvDatSRow> made;
  TQvDatSRow* d = dest;
  // A row of a table cannot take a detached row's state: it would stay listed without the
  // versions its state needs.
  if (d != nullptr && d->RowList() != nullptr &&
      !BelongsToTable(source.RowState(), source.RowPriorState())) {
    // Raised before anything in d has changed.
    ThrowQvError(kLayersDatS, {}, 28);
  }
  if (d == nullptr) {
    made = NewRow(true);
    d = made.get();
    if (parent != nullptr)
      d->SetParentRow(parent);
  } else {
    // Versions the source lacks are freed, so d ends with the same set of versions as the source.
    for (RV v : {RV::rvOriginal, RV::rvCurrent, RV::rvProposed}) {
      if (source.NamedBuffer(v) == nullptr)
        d->FreeVersionBuffer(v);
    }
  }
  bool inserted = false;
  std::vector<TQvDatSRow*> nested_rows;
  try {
    const TQvDatSTable& st = source.OwnerTable();
    // Decided once per row; it does not depend on the version.
    bool same = SameLayout(*this, st, map);
    SlotWriteOptions options = d->WriteOptions();
    for (RV v : {RV::rvOriginal, RV::rvCurrent, RV::rvProposed}) {
      if (source.NamedBuffer(v) == nullptr)
        continue;
      // The destination first: making it writable may replace a packed buffer of the same row.
      std::byte* db = d->VersionBuffer(v, true);
      const std::byte* sb = source.NamedBuffer(v);
      if (same) {
        // Whole-buffer path: the destination is cleaned before the deep copy.
        d->CleanBuffer(db);
        d->CopyBufferDeep(sb, db);
        continue;
      }
      for (std::int32_t i = 0; i < columns_->Count(); ++i) {
        std::int32_t s = map[static_cast<std::size_t>(i)];
        if (s < 0)
          continue;
        const SlotDesc& dd = columns_->ItemsI(i).Slot();
        const SlotDesc& sd = st.Columns().ItemsI(s).Slot();
        if (IsInvariant(dd.data_type))
          continue;  // nested rows below, once for all versions
        // An unset source slot clears the destination slot.
        if (!SlotHasValue(sd, sb)) {
          WriteRaw(dd, db, nullptr, 0, options);
        } else if (dd.data_type == TQvDataType::dtObject && sd.data_type == dd.data_type) {
          WriteObject(dd, db, ReadObject(sd, sb));
        } else if (sd.data_type == dd.data_type) {
          const std::byte* data;
          std::uint32_t len;
          ReadRawRef(sd, sb, data, len);
          WriteRaw(dd, db, data, len, options);
        } else {
          WriteVariant(dd, db, ReadVariant(sd, sb), options);
        }
      }
    }
    // Nested rows are imported after all versions are filled, once per reference column.
    if (columns_->HasThings().Contains(TQvDatSColumnThing::ctInvars)) {
      for (std::int32_t i = 0; i < columns_->Count(); ++i) {
        std::int32_t s = map[static_cast<std::size_t>(i)];
        if (s >= 0 && IsInvariant(columns_->ItemsI(i).DataType()))
          ImportNested(source, s, *d, i, nested_rows);
      }
    }
    RS s_state = source.RowState();
    RS s_prior = source.RowPriorState();
    bool source_in_table = BelongsToTable(s_state, s_prior);
    RS d_state = d->RowState();
    // A row counts as new while initializing, detached, or force-written from detached.
    bool dest_new = d_state == RS::rsInitializing || d_state == RS::rsDetached ||
                    (d_state == RS::rsForceWrite && d->RowPriorState() == RS::rsDetached);
    // Only a freshly made row from an in-table source is added here: deleted and unchanged sources
    // enter as rsImportingOriginal, the others as rsImportingCurent, keeping the prior state.
    if (source_in_table && dest_new && made) {
      d->SetRowStates((s_state == RS::rsDeleted || s_state == RS::rsUnchanged)
                          ? RS::rsImportingOriginal
                          : RS::rsImportingCurent,
                      d->RowPriorState());
      rows_->Add(std::move(made));
      inserted = true;
    }
    // The source row's error is duplicated; without one, any old error is dropped and the extra
    // info freed when it is no longer needed.
    if (source.RowError() != nullptr) {
      d->Extra().FRowException = source.RowError()->Duplicate();
    } else if (d->FExtraInfo) {
      d->FExtraInfo->FRowException.reset();
      d->DropExtraIfIdle();
    }
    if (d->RowList() == nullptr) {
      // A row outside the table takes no table state and stays out of the journal: it is
      // detached, with the source's default values as its proposed values.
      if (d->NamedBuffer(RV::rvProposed) == nullptr) {
        // Example: a destination with only a current version has it moved to proposed before
        // current and original are freed.
        d->MoveVersionBuffer(
            d->NamedBuffer(RV::rvCurrent) != nullptr ? RV::rvCurrent : RV::rvOriginal,
            RV::rvProposed);
      }
      d->FreeVersionBuffer(RV::rvCurrent);
      d->FreeVersionBuffer(RV::rvOriginal);
      if (d->NamedBuffer(RV::rvProposed) == nullptr)
        d->VersionBuffer(RV::rvProposed, true);
      d->SetRowStates(RS::rsDetached, RS::rsDetached);
    } else if (source_in_table) {
      d->SetRowStates(s_state, s_prior);
      d->edit_prior_ = source.edit_prior_;
      d->edit_saved_prior_ = source.edit_saved_prior_;
      d->NotifyState(RS::rsDetached);
      if (d->HasErrors()) {
        d->Notify(TQvDatSNotificationKind::snRowErrorStateChanged,
                  TQvDatSNotificationReason::srDataChange, d);
      }
      if (s_state == RS::rsInserted || s_state == RS::rsDeleted || s_state == RS::rsModified) {
        d->RegisterChange();
      }
      // Only an editing row keeps its proposed version.
      if (s_state != RS::rsEditing)
        d->FreeVersionBuffer(RV::rvProposed);
    } else {
      d->SetRowStates(s_state, s_prior);
    }
  } catch (...) {
    // The nested rows imported for a new row go with it; a given destination keeps them.
    if (made || inserted) {
      // Discarded in reverse order of import; failures are swallowed so the original exception is
      // the one rethrown.
      for (auto it = nested_rows.rbegin(); it != nested_rows.rend(); ++it) {
        try {
          DiscardImported(**it);
        } catch (...) {
        }
      }
    }
    if (inserted) {
      // Take the half-imported row out again and free it.
      d->SetRowStates(RS::rsDestroying, RS::rsDetached);
      std::int32_t i = rows_->TQvDatSRowListBase::IndexOf(*d);
      if (i >= 0)
        delete rows_->Unlink(i);
    }
    throw;
  }
  if (made) {
    // Not inserted (a detached source): the caller gets nothing to own, so the row would be
    // lost; it joins the table as a new row instead.
    return rows_->Add(std::move(made));
  }
  return *d;
}

void TQvDatSTable::Import(const TQvDatSRowListBase& rows) {
  ImportRows(rows.Items());
}

// An empty span returns before any load mode is entered; otherwise one map, built from the first
// row's table, serves every row.
void TQvDatSTable::ImportRows(std::span<TQvDatSRow* const> rows) {
  if (rows.empty())
    return;
  std::vector<std::int32_t> map;
  MakeColumnMap(rows.front()->OwnerTable(), map);
  TQvDatSLoadState st;
  BeginLoadData(st, HM::lmHavyMove);
  try {
    for (TQvDatSRow* r : rows)
      ImportOne(*r, nullptr, map, nullptr);
  } catch (...) {
    EndLoadData(st);
    throw;
  }
  EndLoadData(st);
}

void TQvDatSTable::Import(const TQvDatSTable& source) {
  Import(source.Rows());
}

std::unique_ptr<TQvDatSTable> TQvDatSTable::Copy() const {
  // Assign copies the structure and settings, then every row is imported; the copy has no manager.
  auto t = std::make_unique<TQvDatSTable>();
  t->Assign(*this);
  t->Import(*this);
  return t;
}

// Rows are copied only if their state is in `states`, e.g. {rsInserted} copies just the inserted
// rows, keeping that state; the caller owns the new table.
std::unique_ptr<TQvDatSTable> TQvDatSTable::GetChanges(TQvDatSRowStates states) {
  auto t = std::make_unique<TQvDatSTable>();
  t->Assign(*this);
  std::vector<std::int32_t> map;
  t->MakeColumnMap(*this, map);
  TQvDatSLoadState st;
  t->BeginLoadData(st, HM::lmHavyMove);
  try {
    for (TQvDatSRow* r : rows_->Items()) {
      if (states.Contains(r->RowState()))
        t->Import(*r, nullptr, &map);
    }
  } catch (...) {
    t->EndLoadData(st);
    throw;
  }
  t->EndLoadData(st);
  return t;
}

void TQvDatSTable::Clear() {
  // Nothing happens without rows or while the table is being destroyed.
  if (rows_->Count() == 0 || destroying_)
    return;
  TQvDatSLoadState st;
  BeginLoadData(st, HM::lmDestroying);
  try {
    // The journal is emptied before the rows, so it keeps no links to freed rows.
    if (journal_)
      journal_->Clear();
    rows_->Clear();
  } catch (...) {
    EndLoadData(st);
    throw;
  }
  EndLoadData(st);
}

// Strips the table to an empty structure; the lmDestroying check stops re-entry, and the mode ends
// as lmStandard on both paths.
void TQvDatSTable::Reset() {
  if (destroying_ || FDataHandleMode == HM::lmDestroying)
    return;
  FDataHandleMode = HM::lmDestroying;
  LockNotification();
  try {
    constraints_->Clear();
    views_->Clear();
    special_views_ = {};
    if (journal_)
      journal_->Clear();
    rows_->Clear();
    if (TQvDatSManager* m = Manager())
      m->Relations().RemoveForTable(*this);
    columns_->Clear();
  } catch (...) {
    FDataHandleMode = HM::lmStandard;
    UnlockNotification();
    throw;
  }
  FDataHandleMode = HM::lmStandard;
  UnlockNotification();
}

void TQvDatSTable::AcceptChanges() {
  // With an active journal the journal accepts the table's changes; otherwise each row is asked
  // directly.
  if (UpdatesJournal* j = ActiveJournal()) {
    j->AcceptChanges(this);
    return;
  }
  for (std::int32_t i = 0; i < rows_->Count();) {
    TQvDatSRow* r = &rows_->GetItemsI(i);
    r->AcceptChanges(true);
    // Accepting a row can take it out of the list, e.g. for rows [A deleted, B], A leaves and B
    // moves to index 0, so i advances only while the same row is still at i.
    if (i < rows_->Count() && &rows_->GetItemsI(i) == r)
      ++i;
  }
}

void TQvDatSTable::RejectChanges() {
  // Same pattern as AcceptChanges: rejecting an inserted row can take it out of the list, so the
  // index advances only past rows that stay.
  if (UpdatesJournal* j = ActiveJournal()) {
    j->RejectChanges(this);
    return;
  }
  for (std::int32_t i = 0; i < rows_->Count();) {
    TQvDatSRow* r = &rows_->GetItemsI(i);
    r->RejectChanges(true);
    if (i < rows_->Count() && &rows_->GetItemsI(i) == r)
      ++i;
  }
}

namespace {
// The only state set the journal answers for in HasChanges.
const TQvDatSRowStates kChangeStates{TQvDatSRowState::rsInserted, TQvDatSRowState::rsDeleted,
                                     TQvDatSRowState::rsModified};
}  // namespace

bool TQvDatSTable::HasChanges(TQvDatSRowStates states) const {
  // The journal answers for the three change states only; other sets are found in the rows.
  if (UpdatesJournal* j = ActiveJournal(); j != nullptr && states == kChangeStates)
    return j->HasChanges(this);
  for (TQvDatSRow* r : rows_->Items()) {
    if (states.Contains(r->RowState()))
      return true;
  }
  return false;
}

// ---- Load modes ----------------------------------------------------------------------------

void TQvDatSTable::BeginNestedLoad(TQvDatSLoadState& state, HM mode) {
  // Puts each nested table of a row-set or row-ref column into the same mode, keeping its
  // sub-state for EndLoadData; the table itself is skipped so it does not enter its own mode
  // twice.
  TQvDatSManager* m = Manager();
  if (m == nullptr || !columns_->HasThings().Contains(TQvDatSColumnThing::ctInvars))
    return;
  for (std::int32_t i = 0; i < columns_->Count(); ++i) {
    const TQvDatSColumn& c = columns_->ItemsI(i);
    TQvDataType t = c.DataType();
    if (t < TQvDataType::dtRowSetRef || t > TQvDataType::dtArrayRef)
      continue;
    TQvDatSTable* nested = m->Relations().NestedTable(c);
    if (nested == nullptr || nested == this)
      continue;
    state.FSubStates.emplace_back(nested, TQvDatSLoadState{});
    nested->BeginLoadData(state.FSubStates.back().second, mode);
  }
}

void TQvDatSTable::BeginLoadData(TQvDatSLoadState& state, HM mode) {
  // If the table is already in a non-standard mode, the state stays reset with FRestoreState
  // false, so the matching EndLoadData does nothing and only the outermost pair acts.
  state = TQvDatSLoadState{};
  if (FDataHandleMode != HM::lmStandard)
    return;
  state.FRestoreState = true;
  if (columns_->Count() > 0)
    UpdateLayout();
  bool heavy = IsHeavy(mode);
  if (heavy)
    LockNotification();
  // lmRefreshing keeps constraints enforced; every other mode saves the enforce flag and switches
  // it off.
  if (mode != HM::lmRefreshing) {
    state.FConstraintsEnforce = constraints_->Enforce();
    constraints_->SetEnforce(false);
  }
  if (heavy) {
    state.FViewsActive = views_->Active();
    views_->SetActive(false);
  }
  state.FPrevMode = FDataHandleMode;
  FDataHandleMode = mode;
  // Fetch modes record the row count at the start.
  if (mode == HM::lmFetching || mode == HM::lmHavyFetching)
    rows_->SetLastRowCount(rows_->Count());
  BeginNestedLoad(state, mode);
}

// Nested tables are ended first, then the mode, views and constraints are restored and
// notifications unlocked last; each step runs even if an earlier one threw, and the first
// exception is rethrown at the end.
void TQvDatSTable::EndLoadData(TQvDatSLoadState& state) {
  if (FDataHandleMode == HM::lmStandard || !state.FRestoreState)
    return;
  // Cleared first, so a second call with the same state does nothing.
  state.FRestoreState = false;
  HM mode = FDataHandleMode;
  bool heavy = IsHeavy(mode);
  std::exception_ptr failure;
  for (auto& [nested, sub] : state.FSubStates) {
    try {
      nested->EndLoadData(sub);
    } catch (...) {
      if (!failure)
        failure = std::current_exception();
    }
  }
  FDataHandleMode = state.FPrevMode;
  rows_->SetLastRowCount(-1);
  if (heavy) {
    try {
      views_->SetActive(state.FViewsActive);
      if (state.FViewsActive)
        views_->Rebuild();
    } catch (...) {
      if (!failure)
        failure = std::current_exception();
    }
  }
  if (mode != HM::lmRefreshing && state.FConstraintsEnforce) {
    try {
      // Re-enforcing constraints may throw for rows loaded while enforcement was off.
      constraints_->SetEnforce(true);
    } catch (...) {
      if (!failure)
        failure = std::current_exception();
    }
  }
  if (heavy)
    UnlockNotification();
  if (failure)
    std::rethrow_exception(failure);
}

// The column layout is computed only when missing.
void TQvDatSTable::UpdateLayout() {
  if (!columns_->HasLayout())
    columns_->UpdateLayout();
}

// ---- Reference counting --------------------------------------------------------------------

void TQvDatSTable::RemRef() {
  // Only the release of the last reference acts.
  if (!refs_.RemRef())
    return;
  if (auto* list = dynamic_cast<TQvDatSTableList*>(Owner())) {
    // The table no longer exists after Remove, so nothing may follow.
    list->Remove(*this);  // destroys this table
    return;
  }
  if (release_)
    release_(*this);
}

// ---- Object model --------------------------------------------------------------------------

void TQvDatSTable::HandleNotification(const TQvDatSNotifyParam& param) {
  // Data-change notifications are ignored in heavy move, fetch and load modes.
  if (param.FReason == TQvDatSNotificationReason::srDataChange &&
      (FDataHandleMode == HM::lmHavyMove || FDataHandleMode == HM::lmHavyFetching ||
       FDataHandleMode == HM::lmHavyLoading)) {
    return;
  }
  // When a view leaves the view list, any special view pointer to it is cleared so none dangles.
  if (param.FKind == TQvDatSNotificationKind::snObjectRemoved && param.FParam1 == views_.get()) {
    for (TQvDatSNamedObject** v :
         {&special_views_.default_view, &special_views_.errors, &special_views_.changes}) {
      if (*v == param.FParam2)
        *v = nullptr;
    }
  }
  columns_->HandleNotification(param);
  constraints_->HandleNotification(param);
  rows_->HandleNotification(param);
  views_->HandleNotification(param);
}

// Reset runs first, so the table's rows and relations are discarded before the source's structure
// is copied.
void TQvDatSTable::Assign(const TQvDatSObject& source) {
  const auto* src = dynamic_cast<const TQvDatSTable*>(&source);
  if (src == nullptr || src == this)
    return;
  Reset();
  TQvDatSBindedObject::Assign(source);
  SetMinimumCapacity(src->MinimumCapacity());
  FCaseSensitive = src->FCaseSensitive;
  FLocale = src->FLocale;
  FUpdatesRegistry = src->FUpdatesRegistry;
  FRound2Scale = src->FRound2Scale;
  FCheckPrecision = src->FCheckPrecision;
  FStrsTrim2Len = src->FStrsTrim2Len;
  FCheckNotNull = src->FCheckNotNull;
  FCheckReadOnly = src->FCheckReadOnly;
  columns_->Assign(*src->columns_);
  views_->Assign(*src->views_);
  // The special views are found by name among the newly assigned views, because the source's
  // pointers belong to the source.
  auto refind = [&](TQvDatSNamedObject* v) -> TQvDatSNamedObject* {
    return v ? views_->FindName(v->Name()) : nullptr;
  };
  special_views_.default_view = refind(src->special_views_.default_view);
  special_views_.errors = refind(src->special_views_.errors);
  special_views_.changes = refind(src->special_views_.changes);
  constraints_->Assign(*src->constraints_);
}

// Compares settings and structure only: rows, the name-independent registry flag and special views
// take no part.
bool TQvDatSTable::IsEqualTo(const TQvDatSObject& other) const {
  const auto* o = dynamic_cast<const TQvDatSTable*>(&other);
  if (o == nullptr || !TQvDatSBindedObject::IsEqualTo(other))
    return false;
  return FCaseSensitive == o->FCaseSensitive && FLocale == o->FLocale &&
         FRound2Scale == o->FRound2Scale && FCheckPrecision == o->FCheckPrecision &&
         FStrsTrim2Len == o->FStrsTrim2Len && FCheckNotNull == o->FCheckNotNull &&
         FCheckReadOnly == o->FCheckReadOnly && columns_->IsEqualTo(*o->columns_) &&
         constraints_->IsEqualTo(*o->constraints_) && views_->IsEqualTo(*o->views_);
}

void TQvDatSTable::DoListInserted(TQvDatSList& list) {
  TQvDatSBindedObject::DoListInserted(list);
  if (TQvDatSObject* owner = list.Owner()) {
    if (TQvDatSManager* m = owner->AsManager()) {
      // The table keeps its own journal only when the manager keeps no updates registry.
      FUpdatesRegistry = !m->UpdatesRegistry();
      // The manager's journal takes over the table's pending changes, in their order and under
      // its own numbers; the table's chain is emptied so no row is linked twice.
      if (m->UpdatesRegistry() && m->Updates() != nullptr && journal_ != nullptr &&
          journal_->FirstChange(nullptr) != nullptr) {
        // The chain is read into a vector before Clear, which empties it.
        std::vector<TQvDatSRow*> changed;
        for (TQvDatSRow* r = journal_->FirstChange(nullptr); r != nullptr;
             r = journal_->NextChange(*r, nullptr))
          changed.push_back(r);
        journal_->Clear();
        for (TQvDatSRow* r : changed)
          m->Updates()->RegisterRow(*r);
      }
    }
  }
}

void TQvDatSTable::DoListRemoved(TQvDatSObject* owner) {
  TQvDatSBindedObject::DoListRemoved(owner);
  TQvDatSManager* m = owner ? owner->AsManager() : nullptr;
  if (m == nullptr)
    return;
  // What ties the table to the manager goes first: the relations and the manager journal's
  // links to its rows. Then the table is reset, so that nothing in it (a foreign key, a view
  // over a related table) refers to the manager's other tables any more.
  m->Relations().RemoveForTable(*this);
  // Every table's constraints, this one included, drop what refers to the leaving table.
  for (std::int32_t i = 0; i < m->Tables().Count(); ++i)
    m->Tables().ItemsI(i).Constraints().TableLeaving(*this);
  Constraints().TableLeaving(*this);
  if (m->UpdatesRegistry() && m->Updates() != nullptr) {
    for (TQvDatSRow* r : rows_->Items())
      m->Updates()->UnregisterRow(*r);
  }
  // Outside a manager the table again uses its own journal.
  FUpdatesRegistry = true;
  if (!destroying_)
    Reset();
}

// ---- ColumnListHost ------------------------------------------------------------------------

void TQvDatSTable::CheckNoRows(const TQvDatSColumn& column, bool data_type_change) {
  // Detached rows count too: their buffers have the layout the change would replace.
  if (rows_ == nullptr || (rows_->Count() == 0 && live_rows_ == 0) || destroying_ ||
      FDataHandleMode == HM::lmDestroying) {
    return;
  }
  // A data type change reports the column name; any other layout change reports the table name.
  if (data_type_change)
    ThrowQvError(kLayersDatS, {column.Name()}, 35);
  ThrowQvError(kLayersDatS, {Name()}, 38);
}

void TQvDatSTable::UniqueChanged(TQvDatSColumn& column, bool unique) {
  constraints_->UniqueChanged(column, unique);
}

// The ColumnListHost callbacks here forward to the row or row list.
Variant TQvDatSTable::RowValue(TQvDatSRow& row, std::int32_t column) {
  return row.GetData(column);
}

void TQvDatSTable::SetRowValue(TQvDatSRow& row, std::int32_t column, const Variant& value) {
  row.SetData(column, value);
}

std::int32_t TQvDatSTable::RowIndex(const TQvDatSRow& row) const {
  return rows_->IndexOf(row);
}

const std::byte* TQvDatSTable::RowBuffer(const TQvDatSRow& row) const {
  return row.Buffer();
}

TQvDatSTable* TQvDatSTable::NestedTableOf(const TQvDatSColumn& column) const {
  TQvDatSManager* m = Manager();
  return m != nullptr ? m->Relations().NestedTable(column) : nullptr;
}

TQvDatSColumn* TQvDatSTable::ParentColumnOf(const TQvDatSColumn&) const {
  TQvDatSManager* m = Manager();
  // The parent column comes from the relations of this table.
  return m != nullptr ? m->Relations().NestedParentColumn(*this) : nullptr;
}

// ---- Table list ----------------------------------------------------------------------------

std::int32_t TQvDatSTableList::Add(std::unique_ptr<TQvDatSTable> table) {
  return TQvDatSList::Add(std::move(table));
}

TQvDatSTable& TQvDatSTableList::Add(std::string_view name) {
  auto table = std::make_unique<TQvDatSTable>(name);
  // The raw pointer is taken before the move empties the unique_ptr.
  TQvDatSTable* t = table.get();
  TQvDatSList::Add(std::move(table));
  return *t;
}

TQvDatSTable& TQvDatSTableList::TableByName(std::string_view name) const {
  // The cast relies on the list holding only tables.
  return static_cast<TQvDatSTable&>(ItemByName(name));
}

}  // namespace qv
