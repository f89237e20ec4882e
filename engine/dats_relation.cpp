/*
 * Relations join a parent and a child table over column lists given as ';'-separated names, either
 * as ordinary key relations or as nested ones through reference columns. Each setter re-resolves
 * the names into column sublists and validates the result, restoring or clearing the changed side
 * when that fails. CreateConstraints reuses or adds the unique and foreign keys and remembers
 * which ones it owns, so only those are dropped later. The relation list builds relations from
 * tables, columns or constraints, and its finders prefer fully defined relations. Rows use all of
 * this to build views of related rows: a sorted source view filtered by a details or master
 * mechanism that keeps only rows whose key columns match a key row.
 */
#include "engine/dats_relation.h"

#include "engine/dats_constraint.h"
#include "engine/dats_manager.h"
#include "engine/dats_mech.h"
#include "engine/dats_row.h"
#include "engine/dats_view.h"
#include "support/exception.h"

namespace qv {

using LO = TQvLocateOption;
using NK = TQvDatSNotificationKind;
using RV = TQvDatSRowVersion;

namespace {

// Column types that a nested relation's single parent column may have; Validate rejects them in
// any non-nested relation.
bool IsNestingParentType(TQvDataType t) {
  return t == TQvDataType::dtRowSetRef || t == TQvDataType::dtCursorRef ||
         t == TQvDataType::dtRowRef || t == TQvDataType::dtArrayRef;
}

// Downcasts to the concrete list so that FindUnique, FindForeignKey, AddUK and AddFK are
// reachable.
TQvDatSConstraintList& ListOf(TQvDatSTable& table) {
  return static_cast<TQvDatSConstraintList&>(table.Constraints());
}

// Builds the ';'-separated form that the name-based overloads take; columns ID and Code give
// "ID;Code", and an empty span gives "".
std::string JoinNames(std::span<TQvDatSColumn* const> columns) {
  std::string s;
  for (TQvDatSColumn* c : columns) {
    if (!s.empty())
      s += ';';
    s += c->Name();
  }
  return s;
}

}  // namespace

// ---- TQvDatSRelation ---------------------------------------------------------------------------

TQvDatSRelation::~TQvDatSRelation() {
  // Only constraints this relation created are removed; borrowed keys stay on their tables.
  DropOwnConstraints();
}

// A constraint that is not in any list is just forgotten. Every pointer and flag is reset
// afterwards, so a second call does nothing.
void TQvDatSRelation::DropOwnConstraints() {
  if (own_child_key_ && FChildKeyConstraint != nullptr) {
    if (auto* list = FChildKeyConstraint->ConstraintList())
      list->Remove(*FChildKeyConstraint);
  }
  if (own_parent_key_ && FParentKeyConstraint != nullptr) {
    if (auto* list = FParentKeyConstraint->ConstraintList())
      list->Remove(*FParentKeyConstraint);
  }
  own_child_key_ = own_parent_key_ = false;
  FOwnConstraints = false;
  FChildKeyConstraint = nullptr;
  FParentKeyConstraint = nullptr;
}

// A relation counts as defined only when both tables are set and both sides resolved at least one
// column. Finders prefer such relations, and row views require them.
bool TQvDatSRelation::IsDefined() const {
  return FParentTable != nullptr && FChildTable != nullptr && FParentColumns.Count() > 0 &&
         FChildColumns.Count() > 0;
}

// Both sides are rebuilt from the stored names against the current tables. A side without a table
// or without names stays empty, so partly built relations are allowed.
void TQvDatSRelation::Refill() {
  FParentColumns.Clear();
  FChildColumns.Clear();
  if (FParentTable != nullptr && !FParentColumnNames.empty())
    FParentColumns.Fill(FParentTable->Columns(), FParentColumnNames);
  if (FChildTable != nullptr && !FChildColumnNames.empty())
    FChildColumns.Fill(FChildTable->Columns(), FChildColumnNames);
}

// A nested relation joins two different tables, a single row-set, cursor, row or array parent
// column and a single parent-row child column. Any other relation uses none of those column
// types and does not join columns of a table to themselves.
void TQvDatSRelation::Validate() const {
  // Only the sides that are filled in are checked, so a relation built one setter at a time passes
  // each intermediate step.
  auto fail = [this] { ThrowQvError(kLayersDatS, {Name()}, 36); };
  if (FNested) {
    if (FParentTable != nullptr && FParentTable == FChildTable)
      fail();
    if (FChildColumns.Count() > 0 &&
        (FChildColumns.Count() != 1 ||
         FChildColumns.ItemsI(0).DataType() != TQvDataType::dtParentRowRef)) {
      fail();
    }
    if (FParentColumns.Count() > 0 && (FParentColumns.Count() != 1 ||
                                       !IsNestingParentType(FParentColumns.ItemsI(0).DataType()))) {
      fail();
    }
    return;
  }
  for (TQvDatSColumn* c : FChildColumns.Items()) {
    if (c->DataType() == TQvDataType::dtParentRowRef)
      fail();
  }
  for (TQvDatSColumn* c : FParentColumns.Items()) {
    if (IsNestingParentType(c->DataType()))
      fail();
  }
  // A non-nested self-relation fails only when every position names the same column object: (ID)
  // to (ID) on one table fails, while (ID) to (ParentID) passes.
  if (FParentTable != nullptr && FParentTable == FChildTable &&
      FParentColumns.Count() == FChildColumns.Count() && FParentColumns.Count() > 0) {
    bool same = true;
    for (std::int32_t i = 0; i < FParentColumns.Count(); ++i)
      same = same && &FParentColumns.ItemsI(i) == &FChildColumns.ItemsI(i);
    if (same)
      fail();
  }
}

// On failure the old table is restored and the columns are resolved again. A second failure there
// is swallowed so that the first exception is the one rethrown.
void TQvDatSRelation::SetParentTable(TQvDatSTable* value) {
  TQvDatSTable* old = FParentTable;
  FParentTable = value;
  try {
    Refill();
    Validate();
  } catch (...) {
    FParentTable = old;
    try {
      Refill();
    } catch (...) {
    }
    throw;
  }
}

void TQvDatSRelation::SetChildTable(TQvDatSTable* value) {
  TQvDatSTable* old = FChildTable;
  FChildTable = value;
  try {
    Refill();
    Validate();
  } catch (...) {
    FChildTable = old;
    try {
      Refill();
    } catch (...) {
    }
    throw;
  }
}

// Unlike the table setters, a failure clears this side's names and columns instead of restoring
// the previous names.
void TQvDatSRelation::SetParentColumnNames(std::string_view value) {
  FParentColumnNames = value;
  try {
    Refill();
    Validate();
  } catch (...) {
    FParentColumnNames.clear();
    FParentColumns.Clear();
    throw;
  }
}

void TQvDatSRelation::SetChildColumnNames(std::string_view value) {
  FChildColumnNames = value;
  try {
    Refill();
    Validate();
  } catch (...) {
    FChildColumnNames.clear();
    FChildColumns.Clear();
    throw;
  }
}

// The resolved columns do not depend on the nesting flag, so only validation is rerun.
void TQvDatSRelation::SetNested(bool value) {
  bool old = FNested;
  FNested = value;
  try {
    Validate();
  } catch (...) {
    FNested = old;
    throw;
  }
}

// Adopting an existing key makes the relation non-nested, takes the parent table and columns from
// the key, and does not own the key. A null value only clears the pointer.
void TQvDatSRelation::SetParentKeyConstraint(TQvDatSUniqueConstraint* value) {
  FParentKeyConstraint = value;
  own_parent_key_ = false;
  if (value == nullptr)
    return;
  FNested = false;
  FParentTable = value->Table();
  FParentColumnNames = value->ColumnNames();
  Refill();
  Validate();
}

// The child side comes from the foreign key. The parent table is the key's related table, or, when
// that is not resolved yet, the table found by its related name in the child table's manager. If
// neither exists the parent stays null and the relation is not defined.
void TQvDatSRelation::SetChildKeyConstraint(TQvDatSForeignKeyConstraint* value) {
  FChildKeyConstraint = value;
  own_child_key_ = false;
  if (value == nullptr)
    return;
  FNested = false;
  FChildTable = value->Table();
  FChildColumnNames = value->ColumnNames();
  TQvDatSTable* parent = value->RelatedTable();
  if (parent == nullptr && FChildTable != nullptr) {
    if (TQvDatSManager* m = FChildTable->Manager()) {
      if (auto* n = m->Tables().FindName(value->RelatedTableName()))
        parent = static_cast<TQvDatSTable*>(n);
    }
  }
  FParentTable = parent;
  FParentColumnNames = value->RelatedColumnNames();
  Refill();
  Validate();
}

// Nested or undefined relations get no constraints. Missing keys are named after the relation and
// made unique in their list: relation "R" adds "R_PK", or "R_PK_1" when that name is taken.
// FOwnConstraints is true if either key was added here.
void TQvDatSRelation::CreateConstraints() {
  if (!IsDefined() || FNested)
    return;
  TQvDatSConstraintList& parents = ListOf(*FParentTable);
  TQvDatSConstraintList& children = ListOf(*FChildTable);
  // Keys that already exist on these columns serve; only missing ones are added and owned.
  TQvDatSUniqueConstraint* uk = parents.FindUnique(FParentColumnNames);
  if (uk == nullptr) {
    uk = &parents.AddUK(parents.BuildUniqueName(Name() + "_PK"), FParentColumnNames, true);
    own_parent_key_ = true;
  }
  FParentKeyConstraint = uk;
  TQvDatSForeignKeyConstraint* fk =
      children.FindForeignKey(FChildColumnNames, *FParentTable, FParentColumnNames);
  if (fk == nullptr) {
    fk = &children.AddFK(children.BuildUniqueName(Name() + "_FK"), *FParentTable,
                         FParentColumnNames, FChildColumnNames);
    own_child_key_ = true;
  }
  FChildKeyConstraint = fk;
  FOwnConstraints = own_parent_key_ || own_child_key_;
}

// Only when the counter's RemRef reports true does the relation take itself out of its owning
// list.
void TQvDatSRelation::RemRef() {
  if (!refs_.RemRef())
    return;
  if (auto* list = dynamic_cast<TQvDatSList*>(Owner()))
    list->Remove(*this);
}

// FParam2 carries the removed object. A removed key also loses its ownership flag, so
// DropOwnConstraints will not touch it. A removed table clears only that side's resolved columns;
// the names are kept.
void TQvDatSRelation::HandleNotification(const TQvDatSNotifyParam& param) {
  if (param.FKind == NK::snObjectRemoving || param.FKind == NK::snObjectRemoved) {
    TQvDatSObject* gone = param.FParam2;
    if (gone == nullptr)
      return;
    if (gone == FParentKeyConstraint) {
      FParentKeyConstraint = nullptr;
      own_parent_key_ = false;
    }
    if (gone == FChildKeyConstraint) {
      FChildKeyConstraint = nullptr;
      own_child_key_ = false;
    }
    if (gone == FParentTable) {
      FParentTable = nullptr;
      FParentColumns.Clear();
    }
    if (gone == FChildTable) {
      FChildTable = nullptr;
      FChildColumns.Clear();
    }
  }
  // A true result from the sublist means one of its columns is affected, and that side is then
  // emptied, names included.
  if (FParentColumns.HandleNotification(param)) {
    FParentColumnNames.clear();
    FParentColumns.Clear();
  }
  if (FChildColumns.HandleNotification(param)) {
    FChildColumnNames.clear();
    FChildColumns.Clear();
  }
}

// Only the nesting flag and the column names are copied. Tables and keys are not copied, and the
// columns are resolved only once the tables are set.
void TQvDatSRelation::Assign(const TQvDatSObject& source) {
  TQvDatSNamedObject::Assign(source);
  const auto& s = static_cast<const TQvDatSRelation&>(source);
  FNested = s.FNested;
  FParentColumnNames = s.FParentColumnNames;
  FChildColumnNames = s.FChildColumnNames;
}

// ---- TQvDatSRelationList -----------------------------------------------------------------------

TQvDatSRelationList::TQvDatSRelationList(TQvDatSManager& manager)
    : TQvDatSRelationListBase(&manager) {}

// The reference is taken before ownership moves into the list.
TQvDatSRelation& TQvDatSRelationList::Add(std::unique_ptr<TQvDatSRelation> relation) {
  TQvDatSRelation& ref = *relation;
  TQvDatSList::Add(std::move(relation));
  return ref;
}

// The nesting flag is set first because Validate depends on it, and the tables are set before the
// names so each side resolves against its table. A throwing setter destroys the unfinished
// relation while r still owns it. Once the relation is in the list, a failing CreateConstraints
// removes it again before rethrowing.
TQvDatSRelation& TQvDatSRelationList::Add(std::string_view name, TQvDatSTable& parent,
                                          std::string_view parent_columns, TQvDatSTable& child,
                                          std::string_view child_columns, bool nested,
                                          bool create_constraints) {
  auto r = std::make_unique<TQvDatSRelation>();
  if (!name.empty())
    r->SetName(name);
  r->SetNested(nested);
  r->SetParentTable(&parent);
  r->SetChildTable(&child);
  r->SetParentColumnNames(parent_columns);
  r->SetChildColumnNames(child_columns);
  TQvDatSRelation& ref = Add(std::move(r));
  if (create_constraints) {
    try {
      ref.CreateConstraints();
    } catch (...) {
      Remove(ref);
      throw;
    }
  }
  return ref;
}

// The tables come from the columns; a column that has no table fails with error 36.
TQvDatSRelation& TQvDatSRelationList::Add(std::string_view name, TQvDatSColumn& parent_column,
                                          TQvDatSColumn& child_column, bool nested,
                                          bool create_constraints) {
  TQvDatSTable* parent = parent_column.Table();
  TQvDatSTable* child = child_column.Table();
  if (parent == nullptr || child == nullptr)
    ThrowQvError(kLayersDatS, {std::string(name)}, 36);
  return Add(name, *parent, parent_column.Name(), *child, child_column.Name(), nested,
             create_constraints);
}

// Only the first column of each span supplies the table, and an empty span fails with error 36.
TQvDatSRelation& TQvDatSRelationList::Add(std::string_view name,
                                          std::span<TQvDatSColumn* const> parent_columns,
                                          std::span<TQvDatSColumn* const> child_columns,
                                          bool nested, bool create_constraints) {
  TQvDatSTable* parent = parent_columns.empty() ? nullptr : parent_columns.front()->Table();
  TQvDatSTable* child = child_columns.empty() ? nullptr : child_columns.front()->Table();
  if (parent == nullptr || child == nullptr)
    ThrowQvError(kLayersDatS, {std::string(name)}, 36);
  return Add(name, *parent, JoinNames(parent_columns), *child, JoinNames(child_columns), nested,
             create_constraints);
}

// The child key is applied first, so a given parent key then overrides the parent table and
// columns derived from the foreign key. The relation owns neither key.
TQvDatSRelation& TQvDatSRelationList::Add(std::string_view name,
                                          TQvDatSUniqueConstraint* parent_key,
                                          TQvDatSForeignKeyConstraint* child_key) {
  auto r = std::make_unique<TQvDatSRelation>();
  if (!name.empty())
    r->SetName(name);
  if (child_key != nullptr)
    r->SetChildKeyConstraint(child_key);
  if (parent_key != nullptr)
    r->SetParentKeyConstraint(parent_key);
  return Add(std::move(r));
}

// ItemByName throws when the name is absent, so this never returns a missing relation.
TQvDatSRelation& TQvDatSRelationList::RelationByName(std::string_view name) const {
  return static_cast<TQvDatSRelation&>(ItemByName(name));
}

namespace {

// Returns the first defined match, else the first match of any kind, else null.
template <class Pred>
TQvDatSRelation* FindPreferDefined(const TQvDatSRelationList& list, Pred pred) {
  TQvDatSRelation* first = nullptr;
  for (std::int32_t i = 0; i < list.Count(); ++i) {
    TQvDatSRelation& r = list.ItemsI(i);
    if (!pred(r))
      continue;
    if (r.IsDefined())
      return &r;
    if (first == nullptr)
      first = &r;
  }
  return first;
}

}  // namespace

TQvDatSRelation* TQvDatSRelationList::FindRelation(const TQvDatSTable& parent,
                                                   const TQvDatSTable& child,
                                                   bool nested_only) const {
  return FindPreferDefined(*this, [&](TQvDatSRelation& r) {
    return r.ParentTable() == &parent && r.ChildTable() == &child && (!nested_only || r.Nested());
  });
}

// Matches nested relations whose only parent column is this very column object.
TQvDatSRelation* TQvDatSRelationList::FindRelation(const TQvDatSTable& parent,
                                                   const TQvDatSColumn& column) const {
  return FindPreferDefined(*this, [&](TQvDatSRelation& r) {
    return r.Nested() && r.ParentTable() == &parent && r.ParentColumns().Count() == 1 &&
           &r.ParentColumns().ItemsI(0) == &column;
  });
}

TQvDatSRelation* TQvDatSRelationList::FindRelation(const TQvDatSTable& nested) const {
  return FindPreferDefined(
      *this, [&](TQvDatSRelation& r) { return r.Nested() && r.ChildTable() == &nested; });
}

// With parents set, collects the relations in which the table is the child (its parent relations);
// otherwise those in which it is the parent. List order is kept.
std::vector<TQvDatSRelation*> TQvDatSRelationList::GetRelationsForTable(
    bool parents, const TQvDatSTable& table) const {
  std::vector<TQvDatSRelation*> out;
  for (std::int32_t i = 0; i < Count(); ++i) {
    TQvDatSRelation& r = ItemsI(i);
    if ((parents ? r.ChildTable() : r.ParentTable()) == &table)
      out.push_back(&r);
  }
  return out;
}

bool TQvDatSRelationList::HasNestedRelation(const TQvDatSTable& parent,
                                            const TQvDatSTable& child) const {
  return FindRelation(parent, child, true) != nullptr;
}

// Counts relations of any kind, nested or not.
bool TQvDatSRelationList::IsChildTable(const TQvDatSTable& table) const {
  return !GetRelationsForTable(true, table).empty();
}

TQvDatSTable* TQvDatSRelationList::NestedTable(const TQvDatSColumn& column) const {
  TQvDatSTable* t = column.Table();
  if (t == nullptr)
    return nullptr;
  TQvDatSRelation* r = FindRelation(*t, column);
  return r != nullptr ? r->ChildTable() : nullptr;
}

TQvDatSColumn* TQvDatSRelationList::NestedParentColumn(const TQvDatSTable& nested) const {
  TQvDatSRelation* r = FindRelation(nested);
  return r != nullptr && r->ParentColumns().Count() > 0 ? &r->ParentColumns().ItemsI(0) : nullptr;
}

// Walking backwards keeps the unvisited indexes valid while RemoveAt shifts the later items.
void TQvDatSRelationList::RemoveForTable(const TQvDatSTable& table) {
  for (std::int32_t i = Count() - 1; i >= 0; --i) {
    TQvDatSRelation& r = ItemsI(i);
    if (r.ParentTable() == &table || r.ChildTable() == &table)
      RemoveAt(i);
  }
}

std::vector<TQvDatSRelation*> TQvDatSRelationList::ChildRelationsOf(
    const TQvDatSTable& table) const {
  return GetRelationsForTable(false, table);
}

std::vector<TQvDatSRelation*> TQvDatSRelationList::ParentRelationsOf(
    const TQvDatSTable& table) const {
  return GetRelationsForTable(true, table);
}

// ---- Details and master mechanisms -------------------------------------------------------------

void TQvDatSMechRelated::SetKeyRow(TQvDatSRow* value) {
  // ParamChanged is called before the fields change. The new key row is marked held, and any
  // earlier drop is forgotten.
  ParamChanged();
  FKeyRow = value;
  key_table_ = value != nullptr ? &value->OwnerTable() : nullptr;
  if (value != nullptr)
    value->MarkHeld();
  dropped_ = false;
}

// LeftWith decides whether the leaving row is the key row. The mechanism then forgets the row but
// records the drop, which keeps it active.
void TQvDatSMechRelated::RowLeft(const TQvDatSTableRowList& list, const TQvDatSRow* row) {
  if (!LeftWith(FKeyRow, key_table_, list, row))
    return;
  FKeyRow = nullptr;
  key_table_ = nullptr;
  dropped_ = true;
  RowDropped();
}

void TQvDatSMechRelated::SetRelation(TQvDatSRelation* value) {
  ParamChanged();
  FRelation = value;
}

// After the key row is dropped the mechanism stays active but shows nothing: GetRange gives the
// empty range 0..-1, and AcceptRow rejects every row.
bool TQvDatSMechRelated::ActualActive() const {
  return TQvDatSMechBase::ActualActive() && FRelation != nullptr &&
         (FKeyRow != nullptr || dropped_);
}

IQvDatSMechSort* TQvDatSMechRelated::Sort() const {
  // Taken from the view at each use: the view it stands on may change or go (a foreign key
  // switched off removes its own view).
  TQvDatSView* view = View();
  IQvDatSMechSort* s = view != nullptr ? view->SortingMechanism() : nullptr;
  const TQvDatSColumnSublist* cols = RowColumns();
  // The view's sort serves only if it sorts on columns, on the same number of columns as
  // RowColumns, and SortsOnColumns agrees for exactly those.
  if (s != nullptr && cols != nullptr && cols->Count() > 0 &&
      s->SortSource() == TQvDatSMechSortSource::ssColumns &&
      s->SortColumnList()->Count() == cols->Count() && s->SortsOnColumns(*cols, -2, {}, {})) {
    return s;
  }
  return nullptr;
}

// Narrows [first, last] to the block of rows whose key equals the key row's. Without a usable sort
// or a key row, the range becomes empty (0..-1) and true is returned. rows must be the sort's own
// row vector, same data and size; otherwise false tells the caller the range cannot be used.
// Example: sorted keys 1,2,2,2,3 with key 2, and Search reporting index 1: end grows to 3, and a
// caller range 0..4 becomes 1..3.
bool TQvDatSMechRelated::GetRange(std::span<TQvDatSRow* const>& rows, std::int32_t& first,
                                  std::int32_t& last) {
  IQvDatSMechSort* sort = Sort();
  if (sort == nullptr || FKeyRow == nullptr) {
    first = 0;
    last = -1;
    return true;
  }
  if (rows.data() != sort->SortRows().Vector().data() ||
      rows.size() != sort->SortRows().Vector().size()) {
    return false;
  }
  bool found = false;
  std::int32_t index = -1;
  sort->Search(sort->SortRows().Vector(), *FKeyRow, RV::rvDefault, found, index,
               {LO::loExcludeKeyRow}, -1, KeyColumns(), nullptr);
  if (!found) {
    first = 0;
    last = -1;
    return true;
  }
  std::int32_t end = index;
  const std::int32_t n = static_cast<std::int32_t>(rows.size());
  while (end + 1 < n && sort->CompareKey(*rows[static_cast<std::size_t>(end + 1)], *FKeyRow,
                                         RV::rvDefault, {}, -1, KeyColumns(), nullptr) == 0) {
    ++end;
  }
  first = std::max(first, index);
  last = std::min(last, end);
  return true;
}

// The row-by-row test: the key row itself is never accepted, no row is accepted without a usable
// sort, and the rest are accepted when their key columns compare equal to the key row's.
bool TQvDatSMechRelated::AcceptRow(const TQvDatSRow& row, TQvDatSRowVersion) {
  if (FKeyRow == nullptr || &row == FKeyRow)
    return false;
  IQvDatSMechSort* sort = Sort();
  if (sort == nullptr)
    return false;
  return sort->CompareKey(row, *FKeyRow, RV::rvDefault, {}, -1, KeyColumns(), nullptr) == 0;
}

// The pointers are copied, so both mechanisms then share the same key row and relation.
void TQvDatSMechRelated::Assign(const TQvDatSObject& source) {
  TQvDatSMechBase::Assign(source);
  const auto& s = static_cast<const TQvDatSMechRelated&>(source);
  FKeyRow = s.FKeyRow;
  key_table_ = s.key_table_;
  dropped_ = s.dropped_;
  FRelation = s.FRelation;
}

// When the relation is removed the pointer is cleared, and CheckActivation runs while ActualActive
// now reports false.
void TQvDatSMechRelated::HandleNotification(const TQvDatSNotifyParam& param) {
  if ((param.FKind == NK::snObjectRemoving || param.FKind == NK::snObjectRemoved) &&
      param.FParam2 != nullptr && param.FParam2 == FRelation) {
    FRelation = nullptr;
    CheckActivation();
  }
  TQvDatSMechBase::HandleNotification(param);
}

// For details the key row is a parent row, so its parent columns are matched against the child
// columns of the view's rows; master does the reverse.
const TQvDatSColumnSublist* TQvDatSMechDetails::KeyColumns() const {
  return Relation() ? &Relation()->ParentColumns() : nullptr;
}
const TQvDatSColumnSublist* TQvDatSMechDetails::RowColumns() const {
  return Relation() ? &Relation()->ChildColumns() : nullptr;
}
const TQvDatSColumnSublist* TQvDatSMechMaster::KeyColumns() const {
  return Relation() ? &Relation()->ChildColumns() : nullptr;
}
const TQvDatSColumnSublist* TQvDatSMechMaster::RowColumns() const {
  return Relation() ? &Relation()->ParentColumns() : nullptr;
}

TQvDatSMechDetails& TQvDatSViewMechList::AddDetail(TQvDatSRelation* parent_relation,
                                                   TQvDatSRow* parent_row) {
  auto m = std::make_unique<TQvDatSMechDetails>();
  m->SetParentRelation(parent_relation);
  m->SetParentRow(parent_row);
  return static_cast<TQvDatSMechDetails&>(Add(std::move(m)));
}

// ---- Rows: views of related rows ---------------------------------------------------------------

namespace {

// A view of `table` sorted on `names` that a relation view can stand on: the key's own view,
// else a fitting sorted view, else a new one.
TQvDatSView& SortedSource(TQvDatSTable& table, std::string_view names, TQvDatSView* key_view) {
  // A sorted view is reused only if it sorts without soNoCase or soNoSymbols. A new "_FD_REL" view
  // sorts on the names with no options and is activated before it is returned.
  if (key_view != nullptr)
    return *key_view;
  auto& views = static_cast<TQvDatSViewList&>(table.Views());
  TQvSortOptions prohibited{TQvSortOption::soNoCase, TQvSortOption::soNoSymbols};
  if (TQvDatSView* v = views.FindSortedView(names, {}, prohibited))
    return *v;
  auto v =
      std::make_unique<TQvDatSView>(table, "_FD_REL", TQvDatSViewCreator::vcChildRelation, false);
  auto sort = std::make_unique<TQvDatSMechSort>();
  sort->SetColumns(names);
  sort->SetSortOptions({});
  v->Mechanisms().Add(std::move(sort));
  TQvDatSView& ref = views.Add(std::move(v));
  ref.SetActive(true);
  return ref;
}

// The view is added inactive; callers add their mechanisms and then activate it.
TQvDatSView& NewRelationView(TQvDatSTable& table, std::string_view base) {
  auto v = std::make_unique<TQvDatSView>(table, base, TQvDatSViewCreator::vcChildRelation, false);
  return static_cast<TQvDatSViewList&>(table.Views()).Add(std::move(v));
}

// Returns null when the row's table has no manager.
TQvDatSRelationList* RelationsOf(const TQvDatSRow& row) {
  TQvDatSManager* m = row.OwnerTable().Manager();
  return m != nullptr ? dynamic_cast<TQvDatSRelationList*>(&m->Relations()) : nullptr;
}

}  // namespace

// Throws error 7 unless the relation is defined, this row's table is its parent, and a non-nested
// relation has a child key. A nested relation filters through a childs mechanism on this row.
// Otherwise the view stands on a view sorted by the child columns: the foreign key's own child
// view when it is enforced and its related table is resolved, else a reused or new sorted view. If
// any step fails, the new view is removed from the child table before the rethrow.
TQvDatSView& TQvDatSRow::GetChildRows(TQvDatSRelation& relation) {
  // A nested relation needs no child key constraint: its rows are the parent's nested rows.
  if (!relation.IsDefined() || relation.ParentTable() != FTable ||
      (!relation.Nested() && relation.ChildKeyConstraint() == nullptr)) {
    ThrowQvError(kLayersDatS, {relation.Name()}, 7);
  }
  TQvDatSTable& child = *relation.ChildTable();
  TQvDatSView& view = NewRelationView(child, "_FD_CHLD");
  try {
    if (relation.Nested()) {
      auto m = std::make_unique<TQvDatSMechChilds>();
      m->SetParentRow(this);
      view.Mechanisms().Add(std::move(m));
    } else {
      TQvDatSForeignKeyConstraint* fk = relation.ChildKeyConstraint();
      TQvDatSView* key_view =
          fk->ActualEnforce() && fk->RelatedTable() != nullptr ? &fk->ChildView() : nullptr;
      view.SetSourceView(&SortedSource(child, relation.ChildColumnNames(), key_view));
      view.Mechanisms().AddDetail(&relation, this);
    }
    view.SetActive(true);
  } catch (...) {
    child.Views().Remove(view);
    throw;
  }
  return view;
}

// Mirrors GetChildRows for the parent side, with error 37. The unique key's view is used as the
// source only while that key is enforced.
TQvDatSView& TQvDatSRow::GetParentRows(TQvDatSRelation& relation) {
  if (!relation.IsDefined() || relation.ChildTable() != FTable ||
      (!relation.Nested() && relation.ParentKeyConstraint() == nullptr)) {
    ThrowQvError(kLayersDatS, {relation.Name()}, 37);
  }
  TQvDatSTable& parent = *relation.ParentTable();
  TQvDatSView& view = NewRelationView(parent, "_FD_PRNT");
  try {
    if (relation.Nested()) {
      auto m = std::make_unique<TQvDatSMechParent>();
      m->SetChildRow(this);
      view.Mechanisms().Add(std::move(m));
    } else {
      TQvDatSUniqueConstraint* uk = relation.ParentKeyConstraint();
      TQvDatSView* key_view = uk->ActualEnforce() ? &uk->View() : nullptr;
      view.SetSourceView(&SortedSource(parent, relation.ParentColumnNames(), key_view));
      auto m = std::make_unique<TQvDatSMechMaster>();
      m->SetChildRelation(&relation);
      m->SetChildRow(this);
      view.Mechanisms().Add(std::move(m));
    }
    view.SetActive(true);
  } catch (...) {
    parent.Views().Remove(view);
    throw;
  }
  return view;
}

// Without a manager, error 7 is raised here; an unknown name throws from RelationByName.
TQvDatSView& TQvDatSRow::GetChildRows(std::string_view relation_name) {
  TQvDatSRelationList* rels = RelationsOf(*this);
  if (rels == nullptr)
    ThrowQvError(kLayersDatS, {std::string(relation_name)}, 7);
  return GetChildRows(rels->RelationByName(relation_name));
}

TQvDatSView& TQvDatSRow::GetParentRows(std::string_view relation_name) {
  TQvDatSRelationList* rels = RelationsOf(*this);
  if (rels == nullptr)
    ThrowQvError(kLayersDatS, {std::string(relation_name)}, 37);
  return GetParentRows(rels->RelationByName(relation_name));
}

// Takes the first relation, in list order, from this row's table to child_table that is nested or
// has a child key. Tables under another manager never match.
TQvDatSView& TQvDatSRow::GetChildRows(TQvDatSTable& child_table) {
  TQvDatSRelationList* rels = RelationsOf(*this);
  TQvDatSRelation* found = nullptr;
  if (rels != nullptr && child_table.Manager() == FTable->Manager()) {
    for (TQvDatSRelation* r : rels->GetRelationsForTable(false, *FTable)) {
      if (r->ChildTable() == &child_table && (r->Nested() || r->ChildKeyConstraint() != nullptr)) {
        found = r;
        break;
      }
    }
  }
  if (found == nullptr)
    ThrowQvError(kLayersDatS, {"<not found>"}, 7);
  return GetChildRows(*found);
}

// Takes the first relation, in list order, from parent_table to this row's table that is nested or
// has a parent key; failure raises error 37 with "<not found>".
TQvDatSView& TQvDatSRow::GetParentRows(TQvDatSTable& parent_table) {
  TQvDatSRelationList* rels = RelationsOf(*this);
  TQvDatSRelation* found = nullptr;
  if (rels != nullptr && parent_table.Manager() == FTable->Manager()) {
    for (TQvDatSRelation* r : rels->GetRelationsForTable(true, *FTable)) {
      if (r->ParentTable() == &parent_table &&
          (r->Nested() || r->ParentKeyConstraint() != nullptr)) {
        found = r;
        break;
      }
    }
  }
  if (found == nullptr)
    ThrowQvError(kLayersDatS, {"<not found>"}, 37);
  return GetParentRows(*found);
}

}  // namespace qv
