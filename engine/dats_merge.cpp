/*
 * Merges a source table into a table, and a source manager into a manager. Table Merge first
 * reconciles the columns under the meta mode: it adds or widens them, fails with error 44, or
 * hands over to Restructure when the table already holds rows. It then checks the primary keys for
 * the merge modes and passes the rows to MergeRows. In the merge modes, MergeRows finds each
 * source row's match through a view sorted on the primary key, pauses every other active view for
 * the loop, and raises auto-increment counters at the end. Manager Merge adds missing tables,
 * merges each table, then copies relations that are not there yet.
 */
#include "engine/dats_merge.h"

#include <string>
#include <utility>
#include <vector>

#include "engine/dats_manager.h"
#include "engine/dats_relation.h"
#include "engine/dats_table.h"
#include "engine/dats_view.h"
#include "support/exception.h"

namespace qv {

using RS = TQvDatSRowState;
using RV = TQvDatSRowVersion;
using DM = TQvMergeDataMode;
using MM = TQvMergeMetaMode;
using HM = TQvDatSHandleMode;

namespace {

// Merged rows carry the source's auto-increment values, written over the counters a new row
// took: every counter moves past the values the merged source rows gave its column (in the
// step's direction), so the next new row does not repeat one. Only the source is read: a small
// merge into a large table costs what the merge does. `map`: source column of each column.
void RaiseAutoIncCounters(TQvDatSTable& t, const TQvDatSTable& source,
                          const std::vector<std::int32_t>& map) {
  TQvDatSColumnList& cols = t.Columns();
  // A table without auto-increment columns skips the scan over the source rows entirely.
  if (!cols.HasThings().Contains(TQvDatSColumnThing::ctAutoIncs))
    return;
  for (std::int32_t i = 0; i < cols.Count(); ++i) {
    const std::int32_t from = map[static_cast<std::size_t>(i)];
    // A negative map entry means the column has no source column, so the source holds no values
    // for it.
    if (!cols.ItemsI(i).AutoIncrement() || from < 0)
      continue;
    for (TQvDatSRow* r : source.Rows().Items()) {
      // Both the original and the current version are read, so a value present in only one of them
      // still moves the counter.
      for (RV v : {RV::rvOriginal, RV::rvCurrent}) {
        if (r->NamedBuffer(v) == nullptr)
          continue;
        const Variant value = r->GetData(from, v);
        if (!value.IsNull())
          cols.AdjustAutoIncValue(i, value.ToInt64());
      }
    }
  }
}

// Every merge failure raises error 44 of the DatS layer with the offending name and a reason.
[[noreturn]] void FailMerge(std::string_view name, std::string_view why) {
  ThrowQvError(kLayersDatS, {std::string(name), std::string(why)}, 44);
}

// Only these three states are pending changes; MergeRowState uses this to keep the change journal
// in step.
bool IsChange(RS s) {
  return s == RS::rsInserted || s == RS::rsDeleted || s == RS::rsModified;
}

std::unique_ptr<TQvDatSColumn> CopyColumn(const TQvDatSColumn& source) {
  // The copy is made through NewInstance so it keeps the source column's concrete class; Assign
  // then copies its settings.
  std::unique_ptr<TQvDatSColumn> c(static_cast<TQvDatSColumn*>(source.NewInstance().release()));
  c->Assign(source);
  return c;
}

// Gives `to` the source column's type, size, precision and scale.
void TakeDefinition(TQvDatSColumn& to, const TQvDatSColumn& from) {
  to.SetDataType(from.DataType());
  to.SetSize(from.Size());
  to.SetPrecision(from.Precision());
  to.SetScale(from.Scale());
}

}  // namespace

// Writes version `from` of a source row into version `to` of `dest`, column by column through
// `map`; nothing happens when the source row lacks that version.
void TQvDatSTable::CopyVersion(const TQvDatSRow& source, RV from, TQvDatSRow& dest, RV to,
                               const std::vector<std::int32_t>& map) {
  if (source.NamedBuffer(from) == nullptr)
    return;
  const TQvDatSTable& st = source.OwnerTable();
  // The destination first: making it writable may replace a packed buffer of the same row.
  std::byte* db = dest.VersionBuffer(to, true);
  const std::byte* sb = source.NamedBuffer(from);
  SlotWriteOptions options = dest.WriteOptions();
  for (std::int32_t i = 0; i < columns_->Count(); ++i) {
    std::int32_t s = map[static_cast<std::size_t>(i)];
    // A destination column without a source column is not written.
    if (s < 0)
      continue;
    const SlotDesc& dd = columns_->ItemsI(i).Slot();
    const SlotDesc& sd = st.Columns().ItemsI(s).Slot();
    // Columns whose type lies between dtRowSetRef and dtParentRowRef hold row references, which
    // are never copied between tables.
    if (dd.data_type >= TQvDataType::dtRowSetRef && dd.data_type <= TQvDataType::dtParentRowRef)
      continue;
    // A source slot without a value clears the destination slot (written with no data and length
    // 0).
    if (!SlotHasValue(sd, sb)) {
      WriteRaw(dd, db, nullptr, 0, options);
    } else if (sd.data_type == dd.data_type && dd.data_type != TQvDataType::dtObject) {
      const std::byte* data;
      std::uint32_t len;
      ReadRawRef(sd, sb, data, len);
      WriteRaw(dd, db, data, len, options);
    } else {
      WriteVariant(dd, db, ReadVariant(sd, sb), options);
    }
  }
}

// Applies the consequences of a state already written to FRowState: it records the prior state,
// notifies, and keeps the journal in step. It does nothing when the state did not change.
void TQvDatSTable::MergeRowState(TQvDatSRow& row, RS before) {
  RS now = row.FRowState;
  if (now == before)
    return;
  row.FRowPriorState = before;
  // An unchanged row keeps its values in the original buffer only.
  if (now == RS::rsUnchanged)
    row.FreeVersionBuffer(RV::rvCurrent);
  row.NotifyState(before);
  if (row.HasErrors()) {
    row.Notify(TQvDatSNotificationKind::snRowErrorStateChanged,
               TQvDatSNotificationReason::srDataChange, &row);
  }
  // For example, rsInserted to rsModified leaves the journal alone (both are changes), while
  // rsModified to rsUnchanged unregisters the row.
  if (IsChange(now) && !IsChange(before))
    row.RegisterChange();
  else if (!IsChange(now) && IsChange(before))
    row.UnregisterChange();
}

void TQvDatSTable::Merge(const TQvDatSTable* source, DM data_mode, MM meta_mode) {
  // A null source, or the table itself, merges nothing.
  if (source == nullptr || source == this)
    return;
  if (meta_mode == MM::mmAddOrError)
    meta_mode = columns_->Count() > 0 ? MM::mmError : MM::mmAdd;
  if (meta_mode != MM::mmNone) {
    const bool has_rows = rows_->Count() > 0;
    const TQvDatSColumnList& sc = source->Columns();
    for (std::int32_t i = 0; i < sc.Count(); ++i) {
      const TQvDatSColumn& from = sc.ItemsI(i);
      TQvDatSColumn* to = columns_->FindColumn(from.Name());
      if (to != nullptr) {
        // A column of the same type and at least the source's size needs nothing; a narrower
        // column or a different type is a mismatch.
        if (to->DataType() == from.DataType() && to->Size() >= from.Size())
          continue;
        if (meta_mode == MM::mmError)
          FailMerge(source->Name() + "." + from.Name(), "type mismatch");
        if (meta_mode != MM::mmMerge && meta_mode != MM::mmUpdate)
          continue;
        // Columns cannot change under existing rows: Restructure rebuilds the table and merges the
        // data itself, so Merge stops here.
        if (has_rows) {
          Restructure(*source, data_mode);
          return;
        }
        TakeDefinition(*to, from);
      } else {
        if (meta_mode == MM::mmError)
          FailMerge(source->Name() + "." + from.Name(), "does not exist");
        if (meta_mode != MM::mmMerge && meta_mode != MM::mmAdd)
          continue;
        if (has_rows) {
          Restructure(*source, data_mode);
          return;
        }
        columns_->Add(CopyColumn(from));
      }
    }
  }
  // The set modes empty the table, then continue as the matching append mode.
  if (data_mode == DM::dmDataSet || data_mode == DM::dmDeltaSet) {
    Clear();
    data_mode = data_mode == DM::dmDataSet ? DM::dmDataAppend : DM::dmDeltaAppend;
  }
  if (data_mode == DM::dmDataMerge || data_mode == DM::dmDeltaMerge) {
    const std::string pk = PrimaryKey();
    if (pk.empty())
      FailMerge(Name(), "no destination key defined");
    const std::string source_pk = source->PrimaryKey();
    if (meta_mode != MM::mmNone && !source_pk.empty()) {
      // The source key must begin with the destination key. For example, "ID" against "ID;Line"
      // compares ";ID;" with the first four characters of ";ID;LINE;" and fits; against "IDX" it
      // compares with ";IDX" and fails.
      const std::string d = FoldName(";" + pk + ";");
      const std::string s = FoldName(";" + source_pk + ";");
      if (s.compare(0, d.size(), d) != 0)
        FailMerge(source->Name(), "keys are not compatible");
    }
  }
  // An empty source or dmNone changes only the structure.
  if (source->Rows().Count() == 0 || data_mode == DM::dmNone)
    return;
  MergeRows(*source, data_mode);
}

void TQvDatSTable::MergeRows(const TQvDatSTable& source, DM data_mode) {
  std::vector<std::int32_t> map;
  MakeColumnMap(source, map);
  TQvDatSLoadState st;
  BeginLoadData(st, HM::lmLoading);
  // Views other than the merge view stand still during the loop and are rebuilt once after it:
  // rows written in place would otherwise keep their old positions in sorted views.
  std::vector<TQvDatSView*> paused;
  // Runs on normal exit and on an exception alike, so paused views always come back and the load
  // state always ends.
  auto end = [&] {
    // The merge view serves the merge only: kept active it would be maintained on every change.
    if (auto* v = dynamic_cast<TQvDatSView*>(views_->FindName(kMergeViewName));
        v != nullptr && v->Creator() == TQvDatSViewCreator::vcMerge) {
      v->SetActive(false);
    }
    for (TQvDatSView* v : paused)
      v->SetActive(true);
    EndLoadData(st);
  };
  try {
    TQvDatSView* merge_view = nullptr;
    const bool merging = data_mode == DM::dmDataMerge || data_mode == DM::dmDeltaMerge;
    // On an empty destination every source row is new, so a merge degrades to an append and needs
    // no merge view.
    if (merging && rows_->Count() > 0) {
      merge_view = dynamic_cast<TQvDatSView*>(views_->FindName(kMergeViewName));
      if (merge_view == nullptr) {
        // The view sorts on the primary key and shows all five row states, so a deleted or editing
        // row is found too.
        merge_view = &TQvDatSView::Create(
            *this, "", PrimaryKey(),
            {RS::rsInserted, RS::rsModified, RS::rsUnchanged, RS::rsDeleted, RS::rsEditing});
        merge_view->SetName(kMergeViewName);
        merge_view->SetCreator(TQvDatSViewCreator::vcMerge);
      } else {
        // An existing merge view is re-sorted on the current primary key.
        merge_view->SetSort(PrimaryKey());
      }
      merge_view->SetActive(true);
    } else if (merging) {
      data_mode = data_mode == DM::dmDataMerge ? DM::dmDataAppend : DM::dmDeltaAppend;
    }
    for (std::int32_t i = 0; i < views_->Count(); ++i) {
      auto* v = dynamic_cast<TQvDatSView*>(&views_->ItemsI(i));
      if (v != nullptr && v != merge_view && v->Active()) {
        v->SetActive(false);
        paused.push_back(v);
      }
    }
    std::vector<Variant> key;
    TQvDatSColumnSublist key_cols;
    // Key columns are looked up by the destination's key names among the source's columns; values
    // are read in rvDefault.
    if (merge_view != nullptr)
      key_cols.Fill(source.Columns(), PrimaryKey());
    for (TQvDatSRow* sr : source.Rows().Items()) {
      const RS ss = sr->RowState();
      const bool source_deleted = ss == RS::rsDeleted;
      TQvDatSRow* found = nullptr;
      if (merge_view != nullptr) {
        key.clear();
        for (std::int32_t k = 0; k < key_cols.Count(); ++k)
          key.push_back(sr->GetData(key_cols.ItemsI(k).Index(), RV::rvDefault));
        std::int32_t at = merge_view->Find(key);
        if (at >= 0)
          found = &merge_view->Rows().GetItemsI(at);
        // The merge writes the row's stored versions: an open edit of it is given up, and the
        // row is judged by the state the edit began in.
        if (found != nullptr)
          found->CancelEdit();
      }
      // In a data merge, the source values become the found row's original buffer while its own
      // current values stay. An inserted row gains an original and so becomes modified.
      if (data_mode == DM::dmDataMerge) {
        if (found != nullptr) {
          const RS before = found->RowState();
          if (!source_deleted) {
            CopyVersion(*sr, sr->NamedBuffer(RV::rvCurrent) ? RV::rvCurrent : RV::rvOriginal,
                        *found, RV::rvOriginal, map);
            if (before == RS::rsInserted) {
              found->FRowState = RS::rsModified;
              MergeRowState(*found, before);
            } else {
              found->NotifyState(before);
            }
          } else if (before != RS::rsInserted) {
            // The row goes through the destroying path: no deletion checks, out of the journal.
            found->UnregisterChange();
            found->FRowPriorState = before;
            found->FRowState = RS::rsDestroying;
            rows_->RemoveAt(rows_->IndexOf(*found));
          }
          continue;
        }
        // An unmatched deleted source row is skipped; any other unmatched row is imported and
        // accepted, so it arrives unchanged.
        if (source_deleted)
          continue;
        TQvDatSRow& r = ImportOne(*sr, nullptr, map, nullptr);
        r.AcceptChanges(false);
        continue;
      }
      if (data_mode == DM::dmDeltaMerge) {
        // An unmatched row is imported with its source state.
        if (found == nullptr) {
          ImportOne(*sr, nullptr, map, nullptr);
          continue;
        }
        const RS before = found->RowState();
        if (ss == RS::rsInserted || ss == RS::rsModified)
          CopyVersion(*sr, RV::rvCurrent, *found, RV::rvCurrent, map);
        // The original is taken for deleted or unchanged source rows, and whenever an inserted
        // destination row meets a non-inserted source row. For example, rsInserted meeting
        // rsModified gets both buffers and ends rsModified.
        if (ss == RS::rsDeleted || ss == RS::rsUnchanged ||
            (before == RS::rsInserted && ss != RS::rsInserted)) {
          CopyVersion(*sr, sr->NamedBuffer(RV::rvOriginal) ? RV::rvOriginal : RV::rvCurrent, *found,
                      RV::rvOriginal, map);
        }
        RS now = ss;
        // An inserted source row over an existing modified or unchanged row becomes modified,
        // since that row already had an original.
        if (ss == RS::rsInserted && (before == RS::rsModified || before == RS::rsUnchanged))
          now = RS::rsModified;
        // The row error follows the source: a copy of its error, or none.
        if (sr->RowError() != nullptr) {
          found->Extra().FRowException = sr->RowError()->Duplicate();
        } else if (found->FExtraInfo && found->FExtraInfo->FRowException) {
          found->FExtraInfo->FRowException.reset();
          found->DropExtraIfIdle();
        }
        found->FRowState = now;
        if (now == before)
          found->NotifyState(before);
        else
          MergeRowState(*found, before);
        continue;
      }
      if (data_mode == DM::dmDataAppend) {
        if (source_deleted)
          continue;
        TQvDatSRow& r = ImportOne(*sr, nullptr, map, nullptr);
        r.AcceptChanges(false);
        continue;
      }
      // Delta append imports the row as it stands, state included.
      ImportOne(*sr, nullptr, map, nullptr);  // dmDeltaAppend
    }
    // Counters are raised once, after all rows are in, so later new rows do not repeat merged
    // values.
    RaiseAutoIncCounters(*this, source, map);
  } catch (...) {
    end();
    throw;
  }
  end();
}

void TQvDatSTable::Restructure(const TQvDatSTable& source, DM data_mode) {
  // The new structure: this table's columns, then the source's definitions over them.
  TQvDatSTable shape;
  // The shape table has no rows, so these merges only combine definitions and never recurse into
  // Restructure.
  shape.Merge(this, DM::dmNone, MM::mmAdd);
  shape.Merge(&source, DM::dmNone, MM::mmMerge);
  // This table keeps its constraints and pending changes: its rows wait in a holding table
  // with their states while the columns change in place.
  TQvDatSTable held;
  held.Merge(this, DM::dmNone, MM::mmAdd);
  // Delta append keeps each row's state, so pending changes survive the column change.
  held.MergeRows(*this, DM::dmDeltaAppend);
  {
    TQvDatSLoadState st;
    // The rows and the journal are cleared under lmDestroying, with the load state ended even if
    // clearing fails.
    BeginLoadData(st, HM::lmDestroying);
    try {
      if (journal_)
        journal_->Clear();
      rows_->Clear();
    } catch (...) {
      EndLoadData(st);
      throw;
    }
    EndLoadData(st);
  }
  for (std::int32_t i = 0; i < shape.Columns().Count(); ++i) {
    const TQvDatSColumn& c = shape.Columns().ItemsI(i);
    if (TQvDatSColumn* own = columns_->FindColumn(c.Name())) {
      if (own->DataType() != c.DataType() || own->Size() < c.Size())
        TakeDefinition(*own, c);
    } else {
      columns_->Add(CopyColumn(c));
    }
  }
  if (held.Rows().Count() > 0)
    MergeRows(held, DM::dmDeltaAppend);
  const DM rows_mode = data_mode;
  // The columns already fit, so the source's rows are merged with no meta changes.
  Merge(&source, rows_mode, MM::mmNone);
}

void TQvDatSManager::Merge(const TQvDatSManager* source, DM data_mode, MM meta_mode) {
  if (source == nullptr || source == this)
    return;
  if (meta_mode == MM::mmAddOrError)
    meta_mode = tables_->Count() > 0 ? MM::mmError : MM::mmAdd;
  // Every missing table is added, empty and not enforcing its constraints, before any is filled:
  // a child table's foreign key names its parent, which the source may list after it.
  std::vector<std::pair<TQvDatSTable*, const TQvDatSTable*>> merged;
  std::vector<std::pair<TQvDatSTable*, const TQvDatSTable*>> added;
  // Tables that are found are merged as they are; under mmError a missing table fails, and modes
  // other than mmMerge and mmAdd skip it.
  for (std::int32_t i = 0; i < source->Tables().Count(); ++i) {
    const TQvDatSTable& st = source->Tables().ItemsI(i);
    TQvDatSTable* t = dynamic_cast<TQvDatSTable*>(tables_->FindName(st.Name()));
    if (t == nullptr) {
      if (meta_mode == MM::mmError)
        FailMerge(st.Name(), "does not exist");
      if (meta_mode != MM::mmMerge && meta_mode != MM::mmAdd)
        continue;
      t = &tables_->Add(st.Name());
      t->SetEnforceConstraints(false);
      added.emplace_back(t, &st);
    }
    merged.emplace_back(t, &st);
  }
  // Added tables first take the source table's definition, then every table is merged; added
  // tables appear in both lists.
  try {
    for (auto [t, st] : added)
      t->Assign(*st);
    for (auto [t, st] : merged)
      t->Merge(st, data_mode, meta_mode);
  } catch (...) {
    // On failure, added tables get their source's enforcement back; errors while doing so are
    // swallowed so the first exception propagates.
    for (auto [t, st] : added) {
      try {
        t->SetEnforceConstraints(st->EnforceConstraints());
      } catch (...) {
      }
    }
    throw;
  }
  for (auto [t, st] : added)
    t->SetEnforceConstraints(st->EnforceConstraints());
  // Relations are copied only when tables may be added or merged.
  if (meta_mode != MM::mmMerge && meta_mode != MM::mmAdd)
    return;
  auto* own = dynamic_cast<TQvDatSRelationList*>(relations_.get());
  const auto* theirs = dynamic_cast<const TQvDatSRelationList*>(&source->Relations());
  if (own == nullptr || theirs == nullptr)
    return;
  for (std::int32_t i = 0; i < theirs->Count(); ++i) {
    const TQvDatSRelation& sr = theirs->ItemsI(i);
    // A relation whose name already exists, or that lacks either table, is skipped.
    if (own->FindName(sr.Name()) != nullptr || sr.ParentTable() == nullptr ||
        sr.ChildTable() == nullptr) {
      continue;
    }
    // The relation is rebuilt on this manager's tables, found by name.
    auto* parent = dynamic_cast<TQvDatSTable*>(tables_->FindName(sr.ParentTable()->Name()));
    auto* child = dynamic_cast<TQvDatSTable*>(tables_->FindName(sr.ChildTable()->Name()));
    if (parent == nullptr || child == nullptr)
      continue;
    bool exists = false;
    // A relation between the same parent and child with the same nesting counts as present even
    // under another name.
    for (std::int32_t k = 0; k < own->Count() && !exists; ++k) {
      const TQvDatSRelation& r = own->ItemsI(k);
      exists = r.ParentTable() == parent && r.ChildTable() == child && r.Nested() == sr.Nested();
    }
    if (exists)
      continue;
    // The last argument is true when the source relation has a parent or a child key constraint.
    own->Add(sr.Name(), *parent, sr.ParentColumnNames(), *child, sr.ChildColumnNames(), sr.Nested(),
             sr.ParentKeyConstraint() != nullptr || sr.ChildKeyConstraint() != nullptr);
  }
}

}  // namespace qv
