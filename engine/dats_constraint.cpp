/*
 * Table constraints: unique and primary keys, foreign keys and check expressions, plus the list
 * that holds them. Each constraint tracks whether it is actually enforced, which needs its own
 * flag, the list's flag, a table not being destroyed, and a manager (if any) that enforces. When
 * that state changes, DoEnforceChanged resolves or drops the constraint's columns, views or
 * prepared expression, and turning enforcement on without Rely re-checks every row. Row checks
 * flow through Check, then RowFilter, then CheckRow. Keys find matching rows by binary search in a
 * sort view that ConstraintView either borrows from the table or creates and owns. Foreign keys
 * also act on the parent side: CheckParentRestrict refuses a delete or key change, and
 * CheckParentCascade deletes, nulls or rewrites the children.
 */
#include "engine/dats_constraint.h"

#include <algorithm>

#include "engine/dats_compare.h"
#include "engine/dats_manager.h"
#include "engine/dats_mech.h"
#include "engine/dats_relation.h"
#include "engine/dats_row.h"
#include "engine/dats_table.h"
#include "engine/dats_types.h"
#include "engine/dats_view.h"
#include "platform/rtl/variant.h"
#include "support/exception.h"
#include "support/expr.h"
#include "support/factory.h"

namespace qv {

using RS = TQvDatSRowState;
using RV = TQvDatSRowVersion;
using LO = TQvLocateOption;
using SO = TQvSortOption;
using NK = TQvDatSNotificationKind;
using NR = TQvDatSNotificationReason;

namespace {

// The state a row really has (a temporary state keeps it in the prior state).
RS RealState(const TQvDatSRow& row) {
  // A row in rsChecking over a prior rsInserted counts as rsInserted, so checks and Gone see the
  // state the row keeps once the temporary step ends.
  RS s = row.RowState();
  if (s == RS::rsInitializing || s == RS::rsCalculating || s == RS::rsChecking ||
      s == RS::rsDestroying || s == RS::rsForceWrite) {
    return row.RowPriorState();
  }
  return s;
}

// Gone rows are never counted as key matches, duplicates or live children.
bool Gone(const TQvDatSRow& row) {
  RS s = RealState(row);
  return s == RS::rsInitializing || s == RS::rsDetached || s == RS::rsDeleted;
}

// Marks a row a foreign key is changing in a cascade (its checks skip that row) for the scope.
// The mark is taken off by address only: the row may be gone by then.
class CascadingRow {
 public:
  // Nested cascades can mark several rows, and even the same row twice; each guard adds one entry
  // and removes one.
  CascadingRow(std::vector<TQvDatSRow*>& list, TQvDatSRow& row) : list_(list), row_(&row) {
    list_.push_back(row_);
  }
  CascadingRow(const CascadingRow&) = delete;
  CascadingRow& operator=(const CascadingRow&) = delete;
  ~CascadingRow() {
    // The first matching entry is removed by comparing addresses only; the row is never
    // dereferenced.
    auto it = std::find(list_.begin(), list_.end(), row_);
    if (it != list_.end())
      list_.erase(it);
  }

 private:
  std::vector<TQvDatSRow*>& list_;
  TQvDatSRow* row_;
};

bool HasValue(const TQvDatSRow& row, const TQvDatSColumn& column, RV version) {
  // True when the row holds a value (not null) in this column for `version`; the data itself is
  // not read.
  const std::byte* data = nullptr;
  std::uint32_t length = 0;
  return row.GetData(column.Index(), version, data, length);
}

// Raises `code` with the custom text when one is set, else the standard text naming `name`.
[[noreturn]] void Violation(std::int32_t code, const std::string& custom, const std::string& name) {
  // A custom message replaces the whole text; otherwise the standard text for `code` names the
  // constraint.
  if (!custom.empty())
    ThrowQvError(kLayersDatS, {custom}, code);
  ThrowQvError(kLayersDatS, {name, 1}, code);
}

// Compares two name lists as sets of names in order, case-insensitively, ignoring blanks.
bool SameNames(std::string_view a, std::string_view b) {
  // Positions are 1-based, as the `<=` bounds show. The inner loops skip empty names, so "A; ;b"
  // matches "a;B", while "A;B" against "A" fails because one list runs out first.
  std::size_t pa = 1, pb = 1;
  while (true) {
    std::string na, nb;
    while (pa <= a.size() && na.empty())
      na = QvTakeFieldName(a, pa);
    while (pb <= b.size() && nb.empty())
      nb = QvTakeFieldName(b, pb);
    if (na.empty() || nb.empty())
      return na.empty() && nb.empty();
    if (!SameName(na, nb))
      return false;
  }
}

// Keys are checked for a new or changed row, in a re-check, and for a deleted row that comes back
// (proposed rsUnchanged).
bool ChecksKeys(RS proposed) {
  // rsChecking comes from CheckAllRows. States such as rsDeleted or rsEditing never trigger a key
  // check.
  return proposed == RS::rsInserted || proposed == RS::rsModified || proposed == RS::rsChecking ||
         proposed == RS::rsUnchanged;
}

// The rows a restrict dry run has reached so far: keys may lead back to a row (a cycle of rows
// through a self-referencing key). The outermost run empties it.
class DryRun {
 public:
  // A dry run may reach other keys' CheckParentRestrict, which start their own DryRun. All of them
  // share one thread-local list that is emptied only when the outermost run ends, so a row reached
  // by an inner run stays reached for the rest of the outer run.
  DryRun() { ++depth_; }
  DryRun(const DryRun&) = delete;
  DryRun& operator=(const DryRun&) = delete;
  ~DryRun() {
    if (--depth_ == 0)
      reached_.clear();
  }
  // True the first time `row` is reached in this run.
  static bool Reach(const TQvDatSRow& row) {
    // The search is linear. A row reached a second time returns false and is skipped, which ends a
    // cycle of self-referencing rows.
    if (std::find(reached_.begin(), reached_.end(), &row) != reached_.end())
      return false;
    reached_.push_back(&row);
    return true;
  }

 private:
  // thread_local: each thread keeps its own depth and list of reached rows.
  static thread_local inline int depth_ = 0;
  static thread_local inline std::vector<const TQvDatSRow*> reached_;
};

// Columns A and B become "A;B", the list form that SameNames and the column-name setters use.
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

// ---- TQvDatSConstraintBase ---------------------------------------------------------------------

TQvDatSConstraintList* TQvDatSConstraintBase::ConstraintList() const {
  // nullptr when the owner is not a constraint list, for example before the constraint has been
  // added to one.
  return dynamic_cast<TQvDatSConstraintList*>(Owner());
}

TQvDatSTable* TQvDatSConstraintBase::Table() const {
  TQvDatSConstraintList* list = ConstraintList();
  return list != nullptr && list->Owner() != nullptr ? list->Owner()->AsTable() : nullptr;
}

// Every condition must hold: the constraint's own flag, a list that enforces, a table that exists
// and is not being destroyed, and either no manager or a manager whose EnforceConstraints is on.
bool TQvDatSConstraintBase::ActualEnforce() const {
  TQvDatSConstraintList* list = ConstraintList();
  if (!FEnforce || list == nullptr || !list->Enforce())
    return false;
  TQvDatSTable* table = Table();
  if (table == nullptr || table->Destroying())
    return false;
  TQvDatSManager* m = table->Manager();
  return m == nullptr || m->EnforceConstraints();
}

// May throw, through UpdateActualEnforce, for example when existing rows break the key; in that
// case FEnforce ends false.
void TQvDatSConstraintBase::SetEnforce(bool value) {
  FEnforce = value;
  UpdateActualEnforce();
}

// Rely only decides whether the next switch to enforced re-checks existing rows; nothing runs now.
void TQvDatSConstraintBase::SetRely(bool value) {
  FRely = value;
}

// Runs from destructors and failure paths, so an error from the release hook is swallowed instead
// of propagated.
void TQvDatSConstraintBase::Disable() {
  FEnforce = false;
  if (FLastActualEnforce) {
    FLastActualEnforce = false;
    try {
      DoEnforceChanged(false);
    } catch (...) {
    }
  }
}

// FLastActualEnforce is set before the hook and the row check, because Check reads it. Example:
// enforcing a unique key on a table that holds two equal rows makes CheckAllRows raise error 15.
// The handler then clears FEnforce, calls the hook with false to drop columns and views, and
// rethrows the original error.
void TQvDatSConstraintBase::UpdateActualEnforce() {
  const bool now = ActualEnforce();
  if (now == FLastActualEnforce)
    return;
  try {
    FLastActualEnforce = now;
    DoEnforceChanged(now);
    if (now && !FRely)
      CheckAllRows();
  } catch (...) {
    FEnforce = false;
    if (FLastActualEnforce) {
      FLastActualEnforce = false;
      try {
        DoEnforceChanged(false);
      } catch (...) {
      }
    }
    throw;
  }
}

void TQvDatSConstraintBase::Check(TQvDatSRow& row, RS proposed, TQvDatSCheckTime time) {
  // ChecksAt(time) applies the constraint's check time, and RowFilter lets a foreign key skip the
  // rows it is cascading.
  if (!FLastActualEnforce || !ChecksAt(time) || !RowFilter(row))
    return;
  CheckRow(row, proposed);
}

void TQvDatSConstraintBase::CheckAllRows() {
  TQvDatSTable* table = Table();
  if (table == nullptr)
    return;
  // The row pointers are copied first, so the loop does not walk the table's live list while
  // CheckRow runs.
  std::vector<TQvDatSRow*> rows(table->Rows().Items().begin(), table->Rows().Items().end());
  for (TQvDatSRow* r : rows) {
    if (Gone(*r))
      continue;
    // rsChecking as the proposed state makes every kind check the row, whatever its check time.
    CheckRow(*r, RS::rsChecking);
  }
}

bool TQvDatSConstraintBase::RowFilter(const TQvDatSRow&) const {
  return true;
}

void TQvDatSConstraintBase::DoEnforceChanged(bool) {}

void TQvDatSConstraintBase::DoListInserted(TQvDatSList& list) {
  TQvDatSNamedObject::DoListInserted(list);
  // Joining a list can switch the constraint to enforced, which resolves its columns and may
  // re-check every row.
  UpdateActualEnforce();
}

void TQvDatSConstraintBase::DoListRemoved(TQvDatSObject* owner) {
  TQvDatSNamedObject::DoListRemoved(owner);
  // Leaving the list releases the constraint's resources. Unlike Disable, an error from the hook
  // propagates here, and FEnforce is kept.
  if (FLastActualEnforce) {
    FLastActualEnforce = false;
    DoEnforceChanged(false);
  }
}

// Only the definition is copied; the actual-enforce state stays with the target. The source must
// be of the same kind, because of the static_cast.
void TQvDatSConstraintBase::Assign(const TQvDatSObject& source) {
  TQvDatSNamedObject::Assign(source);
  const auto& s = static_cast<const TQvDatSConstraintBase&>(source);
  FMessage = s.FMessage;
  FCheckTime = s.FCheckTime;
  FRely = s.FRely;
  FEnforce = s.FEnforce;
}

bool TQvDatSConstraintBase::IsEqualTo(const TQvDatSObject& other) const {
  if (!TQvDatSNamedObject::IsEqualTo(other))
    return false;
  const auto& o = static_cast<const TQvDatSConstraintBase&>(other);
  return FEnforce == o.FEnforce && FMessage == o.FMessage && FCheckTime == o.FCheckTime &&
         FRely == o.FRely;
}

// ---- ConstraintView ----------------------------------------------------------------------------

bool ConstraintView::Fits(TQvDatSTable& table, std::string_view names, TQvSortOptions required,
                          TQvSortOptions prohibited) const {
  // An owned view was built for this key and fits while it is listed and actual. A borrowed view
  // must have no source view and a single sort mechanism on `names` that has the required options
  // and none of the prohibited ones.
  auto& views = static_cast<TQvDatSViewList&>(table.Views());
  if (view_ == nullptr || views.IndexOf(*view_) < 0 || !view_->Actual())
    return false;
  if (own_)
    return true;
  if (view_->Mechanisms().Count() != 1 || view_->SourceView() != nullptr)
    return false;
  auto* s = dynamic_cast<TQvDatSMechSort*>(&view_->Mechanisms().ItemsI(0));
  return s != nullptr && s->SortsOnFields(names, required, prohibited);
}

TQvDatSView& ConstraintView::Get(TQvDatSTable& table, std::string_view names,
                                 TQvSortOptions options, TQvSortOptions required,
                                 TQvSortOptions prohibited, std::string_view base_name,
                                 std::uint8_t creator) {
  // The same table with a view that still fits: no lookup and no reference change.
  if (table_ == &table && Fits(table, names, required, prohibited))
    return *view_;
  auto& views = static_cast<TQvDatSViewList&>(table.Views());
  // A view that left the list, or belongs to another table, must not be released: only the pointer
  // is dropped.
  if (table_ != &table || view_ == nullptr || views.IndexOf(*view_) < 0) {
    // The view left (or never was): nothing to give back.
    view_ = nullptr;
    own_ = false;
  }
  // Gives up a view that is still held before another is chosen: an owned one is removed and a
  // borrowed one gets RemRef.
  Release();
  table_ = &table;
  if (TQvDatSView* v = views.FindSortedView(names, required, prohibited)) {
    view_ = v;
    own_ = false;
    // AddRef keeps the borrowed view alive while this key uses it; RemRef in Release balances it.
    v->AddRef();
    return *v;
  }
  auto v = std::make_unique<TQvDatSView>(table, base_name, static_cast<TQvDatSViewCreator>(creator),
                                         false);
  auto sort = std::make_unique<TQvDatSMechSort>();
  sort->SetColumns(names);
  // Always explicit: a table that is not case-sensitive must not make the key case-insensitive.
  sort->SetSortOptions(options);
  v->Mechanisms().Add(std::move(sort));
  TQvDatSView& ref = views.Add(std::move(v));
  view_ = &ref;
  own_ = true;
  // Activating sorts the rows. If that fails, Release removes the new view again (own_ is true)
  // and the error propagates.
  try {
    ref.SetActive(true);
  } catch (...) {
    Release();
    throw;
  }
  return ref;
}

void ConstraintView::Release() {
  TQvDatSView* v = view_;
  TQvDatSTable* t = table_;
  bool own = own_;
  // The fields are cleared before the view is touched, so a removal notification raised by Remove
  // finds nothing held in Forget.
  view_ = nullptr;
  own_ = false;
  // A table being destroyed takes its views with it, so nothing is removed or dereferenced.
  if (v == nullptr || t == nullptr || t->Destroying())
    return;
  auto& views = static_cast<TQvDatSViewList&>(t->Views());
  if (views.IndexOf(*v) < 0)
    return;
  if (own)
    views.Remove(*v);
  else
    v->RemRef();
}

void ConstraintView::Forget(const TQvDatSObject* view) {
  // The view is already leaving, so only the pointer goes; calling RemRef or Remove on it would
  // act on an object in removal.
  if (view != nullptr && view == view_) {
    view_ = nullptr;
    own_ = false;
  }
}

// ---- TQvDatSUniqueConstraint -------------------------------------------------------------------

TQvDatSUniqueConstraint::~TQvDatSUniqueConstraint() {
  // Here the kind's own hook still runs: it lets go of its views.
  Disable();
}

void TQvDatSUniqueConstraint::SetColumnNames(std::string_view value) {
  DefinitionChanged(FColumnNames, value);
}

void TQvDatSUniqueConstraint::SetOptions(TQvSortOptions value) {
  DefinitionChanged(FOptions, value);
}

void TQvDatSUniqueConstraint::DoEnforceChanged(bool enforced) {
  TQvDatSTable* table = Table();
  if (enforced) {
    // Names are resolved again on each enforce. Error 34 is raised when the list is empty or no
    // name matches a column.
    FColumns.Clear();
    if (FColumnNames.empty())
      ThrowQvError(kLayersDatS, {Name()}, 34);
    FColumns.Fill(table->Columns(), FColumnNames);
    if (FColumns.Count() == 0)
      ThrowQvError(kLayersDatS, {Name()}, 34);
    took_null_.clear();
    took_key_.clear();
    // For a primary key every column must hold a value and is marked coInKey. Only the columns
    // actually changed are recorded, so disabling undoes exactly those changes and leaves flags
    // the columns had before.
    if (IsPrimaryKey()) {
      for (TQvDatSColumn* c : FColumns.Items()) {
        TQvDataAttributes a = c->Attributes();
        // AutoInc columns keep caAllowNull.
        if (!a.Contains(TQvDataAttribute::caAutoInc) && a.Contains(TQvDataAttribute::caAllowNull)) {
          a -= TQvDataAttribute::caAllowNull;
          c->SetAttributes(a);
          took_null_.push_back(c);
        }
        TQvDataOptions o = c->Options();
        if (!o.Contains(TQvDataOption::coInKey)) {
          o += TQvDataOption::coInKey;
          c->SetOptions(o);
          took_key_.push_back(c);
        }
      }
    }
  } else {
    // Only the columns the key took them from get caAllowNull and coInKey back.
    for (TQvDatSColumn* c : took_null_) {
      // Only columns still in FColumns get their flags back.
      if (FColumns.IndexOf(*c) >= 0) {
        TQvDataAttributes a = c->Attributes();
        a += TQvDataAttribute::caAllowNull;
        c->SetAttributes(a);
      }
    }
    for (TQvDatSColumn* c : took_key_) {
      if (FColumns.IndexOf(*c) >= 0) {
        TQvDataOptions o = c->Options();
        o -= TQvDataOption::coInKey;
        c->SetOptions(o);
      }
    }
    took_null_.clear();
    took_key_.clear();
    FColumns.Clear();
    view_.Release();
  }
}

TQvDatSView& TQvDatSUniqueConstraint::View() {
  // The scan direction and null placement do not change which rows are equal, so they are not
  // required. For a primary key the options {soUnique, soPrimary} become the required options, and
  // soNoCase and soNoSymbols are prohibited.
  TQvSortOptions required = FOptions;
  required -= SO::soNullFirst;
  required -= SO::soDescending;
  TQvSortOptions prohibited;
  // A case- or symbol-insensitive order cannot serve a case-sensitive key.
  if (!FOptions.Contains(SO::soNoCase)) {
    prohibited += SO::soNoCase;
    prohibited += SO::soNoSymbols;
  }
  // The view's name is the key's name with the "_FD_UC_" prefix.
  return view_.Get(*Table(), FColumnNames, FOptions, required, prohibited, "_FD_UC_" + Name(),
                   static_cast<std::uint8_t>(TQvDatSViewCreator::vcUniqueConstraint));
}

TQvDatSRow* TQvDatSUniqueConstraint::FindRow(const TQvDatSRow& key,
                                             const TQvDatSColumnSublist* key_columns) {
  const TQvDatSColumnSublist& kc = key_columns != nullptr ? *key_columns : FColumns;
  // Null never equals null in a unique key, as in the unique sort.
  for (TQvDatSColumn* c : kc.Items()) {
    if (!HasValue(key, *c, RV::rvDefault))
      return nullptr;
  }
  TQvDatSView& v = View();
  IQvDatSMechSort* sort = v.SortingMechanism();
  if (sort == nullptr)
    return nullptr;
  // The row under check is usually itself in the view. loExcludeKeyRow and the `r == &key` skip
  // keep it from counting as its own duplicate.
  TQvLocateOptions lo{LO::loExcludeKeyRow};
  // With soNoCase the search must fold case, as the view's sort does.
  if (FOptions.Contains(SO::soNoCase))
    lo += LO::loNoCase;
  const std::vector<TQvDatSRow*>& rows = v.Rows().Vector();
  bool found = false;
  std::int32_t index = -1;
  sort->Search(rows, key, RV::rvDefault, found, index, lo, -1, key_columns, nullptr);
  if (!found)
    return nullptr;
  // Starting at the found index (clamped to 0), the loop walks the run of rows equal to the key.
  // It skips the key row and gone rows, and stops at the first unequal row.
  for (std::size_t i = static_cast<std::size_t>(std::max(index, 0)); i < rows.size(); ++i) {
    TQvDatSRow* r = rows[i];
    if (r == &key)
      continue;
    if (sort->CompareKey(*r, key, RV::rvDefault, lo, -1, key_columns, nullptr) != 0)
      break;
    if (!Gone(*r))
      return r;
  }
  return nullptr;
}

void TQvDatSUniqueConstraint::CheckRow(TQvDatSRow& row, RS proposed) {
  if (!ChecksKeys(proposed))
    return;
  // Error 15: another live row holds the same key.
  if (FindRow(row, nullptr) != nullptr)
    Violation(15, FMessage, Name());
}

void TQvDatSUniqueConstraint::HandleNotification(const TQvDatSNotifyParam& param) {
  // The removed object may be this key's view, so it is forgotten before anything else.
  if (param.FKind == NK::snObjectRemoving || param.FKind == NK::snObjectRemoved)
    view_.Forget(param.FParam2);
  // When a notification affects this key's column list while the key is enforced, the key turns
  // itself off.
  if (FLastActualEnforce && FColumns.HandleNotification(param)) {
    // The removed column has no attributes to give back.
    if (param.FKind == NK::snObjectRemoved) {
      // A removed column is dropped from the records, so Disable sets no flags on it.
      std::erase(took_null_, static_cast<TQvDatSColumn*>(param.FParam2));
      std::erase(took_key_, static_cast<TQvDatSColumn*>(param.FParam2));
    }
    Disable();
  }
}

void TQvDatSUniqueConstraint::Assign(const TQvDatSObject& source) {
  TQvDatSConstraintBase::Assign(source);
  const auto& s = static_cast<const TQvDatSUniqueConstraint&>(source);
  FColumnNames = s.FColumnNames;
  FOptions = s.FOptions;
}

bool TQvDatSUniqueConstraint::IsEqualTo(const TQvDatSObject& other) const {
  if (!TQvDatSConstraintBase::IsEqualTo(other))
    return false;
  const auto& o = static_cast<const TQvDatSUniqueConstraint&>(other);
  return FColumnNames == o.FColumnNames && FOptions == o.FOptions;
}

// ---- TQvDatSForeignKeyConstraint ---------------------------------------------------------------

TQvDatSForeignKeyConstraint::~TQvDatSForeignKeyConstraint() {
  // Here the kind's own hook still runs: it lets go of its views.
  Disable();
}

void TQvDatSForeignKeyConstraint::SetColumnNames(std::string_view value) {
  DefinitionChanged(FColumnNames, value);
}

void TQvDatSForeignKeyConstraint::SetRelatedTableName(std::string_view value) {
  DefinitionChanged(FRelatedTableName, value);
}

void TQvDatSForeignKeyConstraint::SetRelatedTable(TQvDatSTable* value) {
  SetRelatedTableName(value != nullptr ? std::string_view(value->Name()) : std::string_view());
}

void TQvDatSForeignKeyConstraint::SetRelatedColumnNames(std::string_view value) {
  DefinitionChanged(FRelatedColumnNames, value);
}

void TQvDatSForeignKeyConstraint::DoEnforceChanged(bool enforced) {
  // Everything is dropped first, so a failed or disabled key holds no columns, views or related
  // table.
  FColumns.Clear();
  FRelatedColumns.Clear();
  child_view_.Release();
  parent_view_.Release();
  FRelatedTable = nullptr;
  if (!enforced)
    return;
  TQvDatSTable& table = *Table();
  TQvDatSManager* m = table.Manager();
  TQvDatSTable* related = nullptr;
  if (m != nullptr) {
    // With a manager the related table is looked up by name. Without one, only a self reference
    // can resolve.
    related = &m->TableByName(FRelatedTableName);
  } else if (SameName(FRelatedTableName, table.Name())) {
    related = &table;
  } else {
    // Without a manager another table cannot be found: the key waits, not actually checked,
    // until its table joins a manager that has the related table.
    return;
  }
  // Error 33: the related table belongs to another manager.
  if (related->Manager() != m)
    ThrowQvError(kLayersDatS, {Name()}, 33);
  FColumns.Fill(table.Columns(), FColumnNames);
  FRelatedColumns.Fill(related->Columns(), FRelatedColumnNames);
  // The definition is rejected when there are no columns, when the counts differ (child "A;B"
  // against parent "X" gives 2 against 1), when a self reference pairs every column with itself,
  // or when any pair differs in data type.
  bool bad = FColumns.Count() == 0 || FColumns.Count() != FRelatedColumns.Count();
  if (!bad && related == &table) {
    bool same = true;
    for (std::int32_t i = 0; i < FColumns.Count(); ++i)
      same = same && &FColumns.ItemsI(i) == &FRelatedColumns.ItemsI(i);
    bad = same;
  }
  for (std::int32_t i = 0; !bad && i < FColumns.Count(); ++i)
    bad = FColumns.ItemsI(i).DataType() != FRelatedColumns.ItemsI(i).DataType();
  if (bad) {
    FColumns.Clear();
    FRelatedColumns.Clear();
    ThrowQvError(kLayersDatS, {Name()}, 33);
  }
  FRelatedTable = related;
}

TQvDatSView& TQvDatSForeignKeyConstraint::ChildView() {
  // No options are required, and case- or symbol-insensitive sorts are prohibited, so children
  // match their parent's key exactly.
  return child_view_.Get(*Table(), FColumnNames, {}, {}, {SO::soNoCase, SO::soNoSymbols},
                         "_FD_FKC_" + Name(),
                         static_cast<std::uint8_t>(TQvDatSViewCreator::vcForeignKeyConstraint));
}

TQvDatSView& TQvDatSForeignKeyConstraint::ParentView() {
  return parent_view_.Get(*FRelatedTable, FRelatedColumnNames, {}, {},
                          {SO::soNoCase, SO::soNoSymbols}, "_FD_FKM_" + Name(),
                          static_cast<std::uint8_t>(TQvDatSViewCreator::vcForeignKeyConstraint));
}

bool TQvDatSForeignKeyConstraint::RowFilter(const TQvDatSRow& row) const {
  // Rows in the middle of this key's own cascade are exempt from its checks.
  return std::find(FCascadingRows.begin(), FCascadingRows.end(), &row) == FCascadingRows.end();
}

bool TQvDatSForeignKeyConstraint::KeyComplete(const TQvDatSRow& row,
                                              const TQvDatSColumnSublist& columns,
                                              RV version) const {
  // When FFieldValueRequired is false every key counts as complete, so a key with nulls is still
  // looked up.
  if (!FFieldValueRequired)
    return true;
  for (TQvDatSColumn* c : columns.Items()) {
    if (!HasValue(row, *c, version))
      return false;
  }
  return true;
}

[[noreturn]] void TQvDatSForeignKeyConstraint::FailParent() const {
  Violation(17, FParentMessage, Name());
}

void TQvDatSForeignKeyConstraint::CheckRow(TQvDatSRow& row, RS proposed) {
  if (FRelatedTable == nullptr || !ChecksKeys(proposed))
    return;
  if (!KeyComplete(row, FColumns, RV::rvDefault))
    return;
  TQvDatSView& v = ParentView();
  IQvDatSMechSort* sort = v.SortingMechanism();
  const std::vector<TQvDatSRow*>& rows = v.Rows().Vector();
  bool found = false;
  std::int32_t index = -1;
  TQvLocateOptions lo{LO::loExcludeKeyRow};
  // The search runs in the parent's view, using the child row's FColumns as the key columns,
  // paired with the view's sort columns.
  sort->Search(rows, row, RV::rvDefault, found, index, lo, -1, &FColumns, nullptr);
  if (found) {
    for (std::size_t i = static_cast<std::size_t>(std::max(index, 0)); i < rows.size(); ++i) {
      TQvDatSRow* r = rows[i];
      if (r == &row)
        continue;
      if (sort->CompareKey(*r, row, RV::rvDefault, lo, -1, &FColumns, nullptr) != 0)
        break;
      // One live parent with this key is enough.
      if (!Gone(*r))
        return;
    }
  }
  // Error 16: no live parent row holds this child's key.
  Violation(16, FMessage, Name());
}

std::vector<TQvDatSRow*> TQvDatSForeignKeyConstraint::FindChildRows(const TQvDatSRow& parent,
                                                                    RV version) {
  std::vector<TQvDatSRow*> out;
  // A parent without the asked version has no key to match, so it has no children.
  if (!parent.HasVersion(version))
    return out;
  TQvDatSView& v = ChildView();
  IQvDatSMechSort* sort = v.SortingMechanism();
  const std::vector<TQvDatSRow*>& rows = v.Rows().Vector();
  bool found = false;
  std::int32_t index = -1;
  TQvLocateOptions lo{LO::loExcludeKeyRow};
  sort->Search(rows, parent, version, found, index, lo, -1, &FRelatedColumns, nullptr);
  if (!found)
    return out;
  for (std::size_t i = static_cast<std::size_t>(std::max(index, 0)); i < rows.size(); ++i) {
    TQvDatSRow* r = rows[i];
    if (r == &parent)
      continue;
    if (sort->CompareKey(*r, parent, version, lo, -1, &FRelatedColumns, nullptr) != 0)
      break;
    // Error 39: a matching child is being re-checked at that moment. Gone children are still
    // returned; callers filter them out.
    if (r->RowState() == RS::rsChecking)
      ThrowQvError(kLayersDatS, {Name()}, 39);
    out.push_back(r);
  }
  return out;
}

void TQvDatSForeignKeyConstraint::CheckParentRestrict(TQvDatSRow& row, RS proposed) {
  // Only rows of the related, parent table concern this key.
  if (!FLastActualEnforce || FRelatedTable == nullptr || &row.OwnerTable() != FRelatedTable)
    return;
  // The key the children hold: the stored one (current when present, else the previous one),
  // never the unsaved values of an open edit.
  const RV stored = row.HasVersion(RV::rvCurrent) ? RV::rvCurrent : RV::rvPrevious;
  // Removal under restrict fails with error 17 when any live child exists. Under cascade, the
  // doomed children go through a dry run. Other rules have nothing to refuse here.
  switch (proposed) {
    case RS::rsInitializing:
    case RS::rsDetached:
    case RS::rsDeleted:
      if (!KeyComplete(row, FRelatedColumns, stored))
        return;
      if (FDeleteRule == TQvDatSConstraintRule::crRestrict) {
        for (TQvDatSRow* r : FindChildRows(row, stored)) {
          if (!Gone(*r))
            FailParent();
        }
      } else if (FDeleteRule == TQvDatSConstraintRule::crCascade) {
        // A dry run of the cascade: every row it would delete must pass the restrict rules
        // of its own children first, so that a refused delete changes nothing.
        DryRun run;
        for (TQvDatSRow* r : FindChildRows(row, stored)) {
          // Already gone, or already reached in this run: skipped. The second case stops a cycle
          // of rows.
          if (Gone(*r) || !DryRun::Reach(*r))
            continue;
          // Every enforcing table's foreign keys run their restrict checks on the child as if it
          // were deleted, so a grandchild under restrict stops the whole delete.
          ForEachEnforcingTable(*Table(), [&](TQvDatSTable& t) {
            t.Constraints().CheckParentRestrict(*r, RS::rsDeleted);
          });
        }
      }
      return;
    case RS::rsModified: {
      // Only the restrict rule refuses an edit, and only when the stored key is complete and
      // differs from the edited one. Example: parent key 5 edited to 6 while a live child holds 5
      // gives error 17.
      if (FUpdateRule != TQvDatSConstraintRule::crRestrict ||
          !KeyComplete(row, FRelatedColumns, RV::rvCurrent) ||
          row.CompareColumnsVersions(FRelatedColumns, RV::rvCurrent, RV::rvDefault)) {
        return;
      }
      for (TQvDatSRow* r : FindChildRows(row, RV::rvCurrent)) {
        if (!Gone(*r))
          FailParent();
      }
      return;
    }
    default:
      return;
  }
}

void TQvDatSForeignKeyConstraint::CheckParentCascade(TQvDatSRow& row, RS proposed) {
  if (!FLastActualEnforce || FRelatedTable == nullptr || &row.OwnerTable() != FRelatedTable)
    return;
  const RV stored = row.HasVersion(RV::rvCurrent) ? RV::rvCurrent : RV::rvPrevious;
  switch (proposed) {
    case RS::rsInitializing:
    case RS::rsDetached:
    case RS::rsDeleted:
      // Children exempt from checks by an incomplete key were never tied to this parent.
      if (FDeleteRule == TQvDatSConstraintRule::crRestrict ||
          !KeyComplete(row, FRelatedColumns, stored)) {
        return;
      }
      // The cascade rule deletes the children (passed as crRestrict, Cascade's code for deleting);
      // any other rule writes nulls.
      Cascade(FindChildRows(row, stored),
              FDeleteRule == TQvDatSConstraintRule::crCascade ? TQvDatSConstraintRule::crRestrict
                                                              : TQvDatSConstraintRule::crNullify,
              nullptr);
      return;
    case RS::rsModified:
      if (FUpdateRule == TQvDatSConstraintRule::crRestrict ||
          !KeyComplete(row, FRelatedColumns, RV::rvCurrent) ||
          row.CompareColumnsVersions(FRelatedColumns, RV::rvCurrent, RV::rvDefault)) {
        return;
      }
      // The update rule goes through unchanged: crCascade writes the parent's new key, and
      // crNullify writes nulls.
      Cascade(FindChildRows(row, RV::rvCurrent), FUpdateRule, &row);
      return;
    case RS::rsUnchanged:
    case RS::rsDestroying: {
      // Accepting the parent's changes accepts the children's, and rsDestroying rejects them. Only
      // children with pending changes are touched.
      if (FAcceptRejectRule != TQvDatSConstraintARRule::arCascade)
        return;
      // A child's own cascade may destroy a later child of the list.
      ForEachLiveRow(FindChildRows(row, RV::rvDefault), [&](TQvDatSRow& r) {
        RS s = r.RowState();
        if (s != RS::rsInserted && s != RS::rsModified && s != RS::rsDeleted &&
            s != RS::rsEditing) {
          return;
        }
        // While the child's changes are accepted or rejected, this key's own checks skip it.
        CascadingRow mark(FCascadingRows, r);
        if (proposed == RS::rsUnchanged)
          r.AcceptChanges(true);
        else
          r.RejectChanges(true);
      });
      return;
    }
    default:
      return;
  }
}

// `rule`: crRestrict here stands for "delete the rows", crNullify writes nulls, crCascade
// writes `parent`'s new key.
void TQvDatSForeignKeyConstraint::Cascade(const std::vector<TQvDatSRow*>& rows,
                                          TQvDatSConstraintRule rule, const TQvDatSRow* parent) {
  // Deleting one row may destroy a later one of the list (its own cascades).
  ForEachLiveRow(rows, [&](TQvDatSRow& r) {
    // Deleting an earlier row may have cascaded into this one.
    if (Gone(r))
      return;
    CascadingRow mark(FCascadingRows, r);
    if (rule == TQvDatSConstraintRule::crRestrict) {
      r.Delete();
      return;
    }
    if (rule == TQvDatSConstraintRule::crCascade &&
        CompareRows(r, &FColumns, nullptr, nullptr, -1, *parent, &FRelatedColumns, RV::rvDefault,
                    {}) == 0) {
      return;
    }
    // An edit is opened, and cancelled on failure, only when the child was not already editing, so
    // a caller's open edit is left as it was.
    const bool began = r.RowState() != RS::rsEditing;
    if (began)
      r.BeginEdit();
    try {
      for (std::int32_t i = 0; i < FColumns.Count(); ++i) {
        const TQvDatSColumn& c = FColumns.ItemsI(i);
        Variant value = rule == TQvDatSConstraintRule::crNullify
                            ? Variant::Null()
                            : parent->GetData(FRelatedColumns.ItemsI(i));
        r.SetData(c.Index(), value);
        // The original version then holds the new key too, so current and original agree on these
        // columns.
        if (FCascadeOriginal) {
          if (std::byte* o = r.VersionBuffer(RV::rvOriginal, false))
            WriteVariant(c.Slot(), o, value, {});
        }
      }
      r.EndEdit();
    } catch (...) {
      if (began)
        r.CancelEdit();
      throw;
    }
  });
}

void TQvDatSForeignKeyConstraint::TableLeaving(const TQvDatSTable& table) {
  // If either end of the key leaves, it stops enforcing.
  if (FRelatedTable != &table && Table() != &table)
    return;
  Disable();
}

void TQvDatSForeignKeyConstraint::CopyParentKey(TQvDatSRow& child, const TQvDatSRow& parent) {
  // Pairs child column i with related column i. Used by CopyParentKeys under the cascade insert
  // rule.
  for (std::int32_t i = 0; i < FColumns.Count(); ++i)
    child.SetData(FColumns.ItemsI(i).Index(), parent.GetData(FRelatedColumns.ItemsI(i)));
}

void TQvDatSForeignKeyConstraint::HandleNotification(const TQvDatSNotifyParam& param) {
  if (param.FKind == NK::snObjectRemoving || param.FKind == NK::snObjectRemoved) {
    child_view_.Forget(param.FParam2);
    parent_view_.Forget(param.FParam2);
  }
  if (param.FKind == NK::snObjectNameChanged && param.FParam1 != nullptr &&
      SameName(param.FText, FRelatedTableName)) {
    // The related table was renamed: the key follows it (enforced or not).
    const TQvDatSTable* renamed = param.FParam1->AsTable();
    const TQvDatSTable* own = Table();
    // The key follows a rename of its resolved related table. An unresolved key follows a table in
    // the same manager, or its own table when there is no manager.
    if (renamed != nullptr && own != nullptr &&
        (renamed == FRelatedTable ||
         (FRelatedTable == nullptr && renamed->Manager() == own->Manager() &&
          (renamed->Manager() != nullptr || renamed == own)))) {
      FRelatedTableName = renamed->Name();
    }
  }
  if (!FLastActualEnforce)
    return;
  if (FColumns.HandleNotification(param) || FRelatedColumns.HandleNotification(param)) {
    Disable();
    return;
  }
  // A table joining the manager may be the missing related table, so resolving is tried again.
  if (param.FKind == NK::snObjectInserted && FRelatedTable == nullptr && param.FParam2 != nullptr &&
      param.FParam2->AsTable() != nullptr) {
    // A table joined a manager: the related table may resolve now.
    try {
      // A failure here is not raised from the notification; the key stays enforced but unresolved,
      // which CheckRow treats as nothing to check.
      DoEnforceChanged(true);
    } catch (...) {
      FColumns.Clear();
      FRelatedColumns.Clear();
      FRelatedTable = nullptr;
    }
  }
}

void TQvDatSForeignKeyConstraint::Assign(const TQvDatSObject& source) {
  TQvDatSConstraintBase::Assign(source);
  const auto& s = static_cast<const TQvDatSForeignKeyConstraint&>(source);
  FColumnNames = s.FColumnNames;
  FRelatedTableName = s.FRelatedTableName;
  FRelatedColumnNames = s.FRelatedColumnNames;
  FDeleteRule = s.FDeleteRule;
  FUpdateRule = s.FUpdateRule;
  FInsertRule = s.FInsertRule;
  FAcceptRejectRule = s.FAcceptRejectRule;
  FParentMessage = s.FParentMessage;
  FFieldValueRequired = s.FFieldValueRequired;
  FCascadeOriginal = s.FCascadeOriginal;
}

bool TQvDatSForeignKeyConstraint::IsEqualTo(const TQvDatSObject& other) const {
  if (!TQvDatSConstraintBase::IsEqualTo(other))
    return false;
  const auto& o = static_cast<const TQvDatSForeignKeyConstraint&>(other);
  // The related table's name is compared by SameName; the column lists are compared as exact
  // strings.
  return FColumnNames == o.FColumnNames && SameName(FRelatedTableName, o.FRelatedTableName) &&
         FRelatedColumnNames == o.FRelatedColumnNames && FDeleteRule == o.FDeleteRule &&
         FUpdateRule == o.FUpdateRule && FInsertRule == o.FInsertRule &&
         FAcceptRejectRule == o.FAcceptRejectRule && FParentMessage == o.FParentMessage &&
         FFieldValueRequired == o.FFieldValueRequired && FCascadeOriginal == o.FCascadeOriginal;
}

// ---- TQvDatSCheckConstraint --------------------------------------------------------------------

TQvDatSCheckConstraint::~TQvDatSCheckConstraint() = default;

void TQvDatSCheckConstraint::SetExpression(std::string_view value) {
  DefinitionChanged(FExpression, value);
}

void TQvDatSCheckConstraint::DoEnforceChanged(bool enforced) {
  // The old evaluator is dropped even when enforcement goes on. A parse error propagates to
  // UpdateActualEnforce, which then turns the constraint off.
  FEvaluator = nullptr;
  if (!enforced)
    return;
  TQvDatSTable& table = *Table();
  IntfPtr<IQvStanExpressionDataSource> ds = table.ExpressionDataSource();
  auto parser = CreateStanInterface<IQvStanExpressionParser>();
  FEvaluator = parser->PrepareExpression(ds.get(), FExpression, {}, {TQvParserOption::poCheck}, "");
}

void TQvDatSCheckConstraint::CheckRow(TQvDatSRow& row, RS proposed) {
  if (!FEvaluator)
    return;
  bool wanted = false;
  // rsChecking always checks. At ctAtEditEnd only an inserted or modified row is checked;
  // otherwise an editing row and the three importing states are.
  if (proposed == RS::rsChecking) {
    wanted = true;
  } else if (FCheckTime == TQvDatSCheckTime::ctAtEditEnd) {
    wanted = proposed == RS::rsInserted || proposed == RS::rsModified;
  } else {
    wanted = proposed == RS::rsEditing || proposed == RS::rsImportingCurent ||
             proposed == RS::rsImportingOriginal || proposed == RS::rsImportingProposed;
  }
  if (!wanted)
    return;
  IntfPtr<IQvStanExpressionDataSource> ds = FEvaluator->EvaluatorDataSource();
  // The data source points at the row only during evaluation, and is cleared on error too.
  ds->SetCurrentPosition(&row);
  Variant v;
  try {
    v = FEvaluator->EvaluateValue();
  } catch (...) {
    ds->SetCurrentPosition(nullptr);
    throw;
  }
  ds->SetCurrentPosition(nullptr);
  // Null stays null under the negation and fails the conversion: not a silent pass.
  if (VarNot(v).ToBoolean()) {
    if (!FMessage.empty())
      ThrowQvError(kLayersDatS, {FMessage}, 5);
    // A constraint with its default name shows the expression instead.
    ThrowQvError(kLayersDatS, {HasDefaultName() ? FExpression : Name(), 1}, 5);
  }
}

void TQvDatSCheckConstraint::HandleNotification(const TQvDatSNotifyParam& param) {
  if (!FLastActualEnforce || param.FReason != NR::srMetaChange)
    return;
  // The prepared expression reads columns by index: any change of the table's column list
  // may make it read the wrong one.
  TQvDatSTable* table = Table();
  if (table == nullptr)
    return;
  bool affected = false;
  if (param.FKind == NK::snObjectInserted || param.FKind == NK::snObjectRemoved) {
    // A column added to or removed from this table's column list shifts the indexes.
    affected = param.FParam1 == &table->Columns();
  } else if (param.FKind == NK::snObjectNameChanged) {
    affected = param.FParam1 != nullptr && param.FParam1->Owner() == &table->Columns();
  }
  if (!affected && FEvaluator) {
    // The evaluator reports changes to anything else it depends on.
    affected = FEvaluator->HandleNotification(static_cast<std::int32_t>(param.FKind),
                                              static_cast<std::int32_t>(param.FReason),
                                              reinterpret_cast<std::intptr_t>(param.FParam1),
                                              reinterpret_cast<std::intptr_t>(param.FParam2));
  }
  if (affected)
    Disable();
}

void TQvDatSCheckConstraint::Assign(const TQvDatSObject& source) {
  TQvDatSConstraintBase::Assign(source);
  FExpression = static_cast<const TQvDatSCheckConstraint&>(source).FExpression;
}

bool TQvDatSCheckConstraint::IsEqualTo(const TQvDatSObject& other) const {
  return TQvDatSConstraintBase::IsEqualTo(other) &&
         FExpression == static_cast<const TQvDatSCheckConstraint&>(other).FExpression;
}

// ---- TQvDatSConstraintList ---------------------------------------------------------------------

TQvDatSConstraintBase& TQvDatSConstraintList::Add(std::unique_ptr<TQvDatSConstraintBase> c) {
  TQvDatSConstraintBase& ref = *c;
  TQvDatSList::Add(std::move(c));
  return ref;
}

TQvDatSUniqueConstraint& TQvDatSConstraintList::AddUK(std::string_view name,
                                                      std::string_view column_names, bool primary) {
  auto c = std::make_unique<TQvDatSUniqueConstraint>();
  if (!name.empty())
    c->SetName(name);
  c->SetColumnNames(column_names);
  TQvSortOptions o{SO::soUnique};
  if (primary)
    o += SO::soPrimary;
  c->SetOptions(o);
  // Set before insertion: the list insertion makes the constraint actually enforced.
  c->SetEnforce(true);  // not in a list yet: takes effect on insertion
  TQvDatSUniqueConstraint& ref = *c;
  TQvDatSList::Add(std::move(c));
  return ref;
}

TQvDatSUniqueConstraint& TQvDatSConstraintList::AddUK(std::string_view name,
                                                      const TQvDatSColumn& column, bool primary) {
  return AddUK(name, column.Name(), primary);
}

TQvDatSUniqueConstraint& TQvDatSConstraintList::AddUK(std::string_view name,
                                                      std::span<TQvDatSColumn* const> columns,
                                                      bool primary) {
  return AddUK(name, JoinNames(columns), primary);
}

TQvDatSForeignKeyConstraint& TQvDatSConstraintList::AddFK(std::string_view name,
                                                          std::string_view parent_table,
                                                          std::string_view parent_columns,
                                                          std::string_view child_columns) {
  auto c = std::make_unique<TQvDatSForeignKeyConstraint>();
  if (!name.empty())
    c->SetName(name);
  c->SetRelatedTableName(parent_table);
  c->SetRelatedColumnNames(parent_columns);
  c->SetColumnNames(child_columns);
  // Defaults of AddFK: cascade on delete, restrict on update.
  c->SetDeleteRule(TQvDatSConstraintRule::crCascade);
  c->SetUpdateRule(TQvDatSConstraintRule::crRestrict);
  c->SetEnforce(true);
  TQvDatSForeignKeyConstraint& ref = *c;
  TQvDatSList::Add(std::move(c));
  return ref;
}

TQvDatSForeignKeyConstraint& TQvDatSConstraintList::AddFK(std::string_view name,
                                                          TQvDatSTable& parent_table,
                                                          std::string_view parent_columns,
                                                          std::string_view child_columns) {
  return AddFK(name, parent_table.Name(), parent_columns, child_columns);
}

TQvDatSForeignKeyConstraint& TQvDatSConstraintList::AddFK(std::string_view name,
                                                          const TQvDatSColumn& parent_column,
                                                          const TQvDatSColumn& child_column) {
  TQvDatSTable* parent = parent_column.Table();
  return AddFK(name, parent != nullptr ? std::string_view(parent->Name()) : std::string_view(),
               parent_column.Name(), child_column.Name());
}

TQvDatSForeignKeyConstraint& TQvDatSConstraintList::AddFK(
    std::string_view name, std::span<TQvDatSColumn* const> parent_columns,
    std::span<TQvDatSColumn* const> child_columns) {
  // The first column's table names the parent; with no columns the name is empty.
  TQvDatSTable* parent = parent_columns.empty() ? nullptr : parent_columns.front()->Table();
  return AddFK(name, parent != nullptr ? std::string_view(parent->Name()) : std::string_view(),
               JoinNames(parent_columns), JoinNames(child_columns));
}

TQvDatSCheckConstraint& TQvDatSConstraintList::AddChk(std::string_view name,
                                                      std::string_view expression,
                                                      std::string_view message,
                                                      TQvDatSCheckTime time) {
  auto c = std::make_unique<TQvDatSCheckConstraint>();
  if (!name.empty())
    c->SetName(name);
  c->SetExpression(expression);
  c->SetMessage(message);
  c->SetCheckTime(time);
  c->SetEnforce(true);
  TQvDatSCheckConstraint& ref = *c;
  TQvDatSList::Add(std::move(c));
  return ref;
}

TQvDatSConstraintBase& TQvDatSConstraintList::ConstraintByName(std::string_view name) const {
  return static_cast<TQvDatSConstraintBase&>(ItemByName(name));
}

TQvDatSUniqueConstraint* TQvDatSConstraintList::FindUnique(std::string_view column_names) const {
  for (std::int32_t i = 0; i < Count(); ++i) {
    auto* u = dynamic_cast<TQvDatSUniqueConstraint*>(&ItemsI(i));
    if (u != nullptr && SameNames(u->ColumnNames(), column_names))
      return u;
  }
  return nullptr;
}

TQvDatSUniqueConstraint* TQvDatSConstraintList::FindPrimaryKey() const {
  for (std::int32_t i = 0; i < Count(); ++i) {
    auto* u = dynamic_cast<TQvDatSUniqueConstraint*>(&ItemsI(i));
    if (u != nullptr && u->IsPrimaryKey())
      return u;
  }
  return nullptr;
}

TQvDatSForeignKeyConstraint* TQvDatSConstraintList::FindForeignKey(
    std::string_view child_columns, const TQvDatSTable& parent,
    std::string_view parent_columns) const {
  for (std::int32_t i = 0; i < Count(); ++i) {
    auto* f = dynamic_cast<TQvDatSForeignKeyConstraint*>(&ItemsI(i));
    if (f != nullptr && SameNames(f->ColumnNames(), child_columns) &&
        SameName(f->RelatedTableName(), parent.Name()) &&
        SameNames(f->RelatedColumnNames(), parent_columns)) {
      return f;
    }
  }
  return nullptr;
}

void TQvDatSConstraintList::SetEnforce(bool value) {
  FEnforce = value;
  UpdateActualEnforce();
}

void TQvDatSConstraintList::UpdateActualEnforce() {
  std::exception_ptr first;
  // Every constraint is updated even after one fails; the first error is rethrown at the end.
  for (std::int32_t i = 0; i < Count(); ++i) {
    try {
      ItemsI(i).UpdateActualEnforce();
    } catch (...) {
      if (!first)
        first = std::current_exception();
    }
  }
  if (first)
    std::rethrow_exception(first);
}

void TQvDatSConstraintList::Check(TQvDatSRow& row, RS proposed, TQvDatSCheckTime time) {
  for (std::int32_t i = 0; i < Count(); ++i)
    ItemsI(i).Check(row, proposed, time);
}

void TQvDatSConstraintList::CheckParentRestrict(TQvDatSRow& row, RS proposed) {
  for (std::int32_t i = 0; i < Count(); ++i) {
    if (auto* f = dynamic_cast<TQvDatSForeignKeyConstraint*>(&ItemsI(i)))
      f->CheckParentRestrict(row, proposed);
  }
}

void TQvDatSConstraintList::CheckParentRow(TQvDatSRow& row, RS proposed) {
  for (std::int32_t i = 0; i < Count(); ++i) {
    if (auto* f = dynamic_cast<TQvDatSForeignKeyConstraint*>(&ItemsI(i)))
      f->CheckParentCascade(row, proposed);
  }
}

void TQvDatSConstraintList::CheckAll() {
  for (std::int32_t i = 0; i < Count(); ++i) {
    TQvDatSConstraintBase& c = ItemsI(i);
    // Only constraints that are enforced and not Rely are re-checked. One that fails with a
    // std::exception is switched off instead of raising.
    if (!c.Enforce() || c.Rely() || !c.ActualEnforce())
      continue;
    try {
      c.CheckAllRows();
    } catch (const std::exception&) {
      c.SetEnforce(false);
    }
  }
}

void TQvDatSConstraintList::CopyParentKeys(TQvDatSRow& child, const TQvDatSRow& parent) {
  for (std::int32_t i = 0; i < Count(); ++i) {
    auto* f = dynamic_cast<TQvDatSForeignKeyConstraint*>(&ItemsI(i));
    // Under the cascade insert rule, a new child takes the key of a parent from the key's related
    // table.
    if (f != nullptr && f->ActualEnforce() && f->RelatedTable() == &parent.OwnerTable() &&
        f->InsertRule() == TQvDatSConstraintRule::crCascade) {
      f->CopyParentKey(child, parent);
    }
  }
}

std::string TQvDatSConstraintList::PrimaryKeyNames() const {
  TQvDatSUniqueConstraint* pk = FindPrimaryKey();
  return pk != nullptr ? pk->ColumnNames() : std::string();
}

void TQvDatSConstraintList::SetPrimaryKeyNames(std::string_view names) {
  TQvDatSUniqueConstraint* pk = FindPrimaryKey();
  // An empty list removes the primary key. Otherwise one is made, or the existing one takes the
  // new columns and is enforced again.
  if (names.empty()) {
    if (pk != nullptr)
      Remove(*pk);
    return;
  }
  if (pk == nullptr) {
    // The name is made unique, starting from "_FD_PK".
    pk = &AddUK(BuildUniqueName("_FD_PK"), names, true);
    return;
  }
  pk->SetColumnNames(names);
  pk->SetEnforce(true);
}

TQvDatSRow* TQvDatSConstraintList::FindByPrimaryKey(const TQvDatSRow& key_row) {
  TQvDatSUniqueConstraint* pk = FindPrimaryKey();
  if (pk == nullptr || !pk->ActualEnforce())
    return nullptr;
  // The key row is of this table's layout; a row of the table is found as an equal, not itself.
  TQvDatSRow* r = pk->FindRow(key_row, nullptr);
  return r;
}

void TQvDatSConstraintList::UniqueChanged(TQvDatSColumn& column, bool unique) {
  TQvDatSUniqueConstraint* u = FindUnique(column.Name());
  // Marking a column unique adds a key, or re-enforces an existing one. Unmarking removes it,
  // unless it is the primary key.
  if (unique) {
    if (u == nullptr) {
      AddUK(BuildUniqueName("_FD_UC_" + column.Name()), column.Name(), false);
    } else {
      u->SetEnforce(true);
    }
  } else if (u != nullptr && !u->IsPrimaryKey()) {
    Remove(*u);
  }
}

void TQvDatSConstraintList::TableLeaving(const TQvDatSTable& table) {
  for (std::int32_t i = 0; i < Count(); ++i) {
    if (auto* f = dynamic_cast<TQvDatSForeignKeyConstraint*>(&ItemsI(i)))
      f->TableLeaving(table);
  }
}

// ---- Registration ------------------------------------------------------------------------------

void RegisterConstraints() {
  // Installs factories, so that tables and managers create these list kinds.
  EngineHooks hooks;
  hooks.new_constraint_list =
      [](TQvDatSTable& table) -> std::unique_ptr<TQvDatSConstraintListBase> {
    return std::make_unique<TQvDatSConstraintList>(table);
  };
  hooks.new_relation_list =
      [](TQvDatSManager& manager) -> std::unique_ptr<TQvDatSRelationListBase> {
    return std::make_unique<TQvDatSRelationList>(manager);
  };
  SetEngineHooks(hooks);
}

}  // namespace qv
