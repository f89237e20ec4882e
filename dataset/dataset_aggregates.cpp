// Aggregates and check constraints of a dataset, and committing its change log. The
// aggregates live as engine aggregates of the dataset's filter view (which exists while any
// is in use); the check constraints as engine check constraints of the table while the
// dataset is open.
#include <algorithm>

#include "dataset/dataset.h"
#include "engine/dats_aggregate.h"
#include "engine/dats_constraint.h"
#include "support/exception.h"

namespace qv {

namespace {

// A field's condition: checked only when its own column changes (a write into another column
// of the row leaves it alone), so that a field whose value is still null does not block the
// other fields of the row.
class FieldCheckConstraint : public TQvDatSCheckConstraint {
 public:
  // Keeps only the address of the column, so the column has to outlive this constraint.
  explicit FieldCheckConstraint(const TQvDatSColumn& column) : column_(&column) {}
  const TQvDatSColumn& Column() const { return *column_; }
  // Rows of the table only: search and key rows take any value.
  bool RowFilter(const TQvDatSRow& row) const override {
    // A row counts only if it belongs to a row list; while that row is in rsChecking state it also
    // has to be checking this constraint's column, so a check of another column skips this
    // constraint.
    return row.RowList() != nullptr &&
           (row.RowState() != TQvDatSRowState::rsChecking || row.CheckingColumn(column_->Index()));
  }

 private:
  const TQvDatSColumn* column_;
};

// Compares byte by byte with std::tolower, which is locale dependent; the cast to unsigned char
// keeps negative chars in the range std::tolower accepts. Equal lengths are required first, so
// "Sum" matches "SUM" but not "Sums".
bool SameTextCI(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// ---- TQvAggregate ------------------------------------------------------------------------------

void TQvAggregate::SetName(std::string_view value) {
  // An equal value returns early, so no engine rebuild or refilter happens; the other setters
  // below follow the same pattern.
  if (value == FName)
    return;
  FName = value;
  Changed();
}

void TQvAggregate::SetExpression(std::string_view value) {
  if (value == FExpression)
    return;
  FExpression = value;
  Changed();
}

void TQvAggregate::SetGroupingLevel(std::int32_t value) {
  if (value == FGroupingLevel)
    return;
  FGroupingLevel = value;
  Changed();
}

void TQvAggregate::SetIndexName(std::string_view value) {
  if (value == FIndexName)
    return;
  FIndexName = value;
  Changed();
}

void TQvAggregate::SetActive(bool value) {
  if (value == FActive)
    return;
  // The check runs before FActive changes, so a failed activation with error 210 leaves the
  // aggregate inactive.
  if (value && FExpression.empty())
    ThrowQvError(kLayersDS, {FName, FDataSet->Name()}, 210);
  FActive = value;
  Changed();
}

void TQvAggregate::Changed() {
  // Drop the engine aggregate; the dataset builds it again from the new definition.
  TQvDataSet& ds = *FDataSet;
  // The engine aggregate can be removed only through the filter view; engine_ is cleared before
  // Remove so it never points to a removed object.
  if (engine_ != nullptr && ds.FFilterView != nullptr) {
    TQvDatSAggregate* e = engine_;
    engine_ = nullptr;
    ds.FFilterView->Aggregates().Remove(*e);
  }
  // Without a filter view, the pointer is simply dropped.
  engine_ = nullptr;
  if (!ds.Active())
    return;
  // If the refilter throws, a second refilter shows the dataset without the failed aggregate and
  // the first exception is rethrown; an exception from the second refilter would propagate
  // instead.
  try {
    ds.Refilter(false);
  } catch (...) {
    // The failed aggregate is off now: show the dataset without it.
    ds.Refilter(false);
    throw;
  }
}

Variant TQvAggregate::Value() const {
  if (engine_ == nullptr)
    return Variant();
  // Recalculates before reading, so the value reflects the current rows.
  engine_->Update();
  TQvDataSet& ds = *FDataSet;
  std::int32_t position = 0;
  // The position comes from the active record's buffer header. With no buffer or in insert state
  // it is 0, and a negative header position such as -1 is clamped to 0.
  if (std::byte* b = ds.ActiveBuffer(); b != nullptr && ds.State() != TDataSetState::dsInsert)
    position = std::max(ds.Header(b).position, 0);
  return engine_->GetValue(position);
}

TQvDataType TQvAggregate::DataType() const {
  return engine_ != nullptr ? engine_->DataType() : TQvDataType::dtUnknown;
}

// ---- TQvAggregates -----------------------------------------------------------------------------

TQvAggregate& TQvAggregates::Add() {
  // Each item is held by a unique_ptr, so the returned reference stays valid when the vector
  // grows, until the item is erased.
  items_.push_back(std::make_unique<TQvAggregate>(FDataSet));
  return *items_.back();
}

TQvAggregate& TQvAggregates::Add(std::string_view name, std::string_view expression,
                                 std::int32_t grouping_level) {
  TQvAggregate& a = Add();
  // The fields are set directly so the single SetActive call below triggers only one Changed
  // rebuild.
  a.FName = name;
  a.FExpression = expression;
  a.FGroupingLevel = grouping_level;
  try {
    // If activation fails (empty expression or a failed rebuild), the new item is removed again
    // and the list is left as it was.
    a.SetActive(true);
  } catch (...) {
    items_.pop_back();
    throw;
  }
  return a;
}

void TQvAggregates::Delete(std::int32_t index) {
  TQvAggregate& a = Items(index);
  // The aggregate is switched off and rebuilt first, so its engine aggregate leaves the filter
  // view before erase destroys the object.
  a.FActive = false;
  a.Changed();
  items_.erase(items_.begin() + index);
}

void TQvAggregates::Clear() {
  // Deletes from the back, so no elements shift; each Delete refilters an active dataset.
  while (!items_.empty())
    Delete(Count() - 1);
}

TQvAggregate* TQvAggregates::FindAggregate(std::string_view name) const {
  for (const auto& a : items_) {
    // Names are matched without regard to case; with duplicate names the first item wins.
    if (SameTextCI(a->Name(), name))
      return a.get();
  }
  return nullptr;
}

TQvAggregate& TQvAggregates::AggregateByName(std::string_view name) const {
  TQvAggregate* a = FindAggregate(name);
  // A missing name raises error 208 instead of returning null.
  if (a == nullptr)
    ThrowQvError(kLayersDS, {name, FDataSet->Name()}, 208);
  return *a;
}

// ---- The dataset's side -------------------------------------------------------------------------

bool TQvDataSet::NeedOwnView() const {
  // An own view is needed only when the dataset switch is on and at least one aggregate in either
  // list has its definition flag set; empty lists give false.
  if (!FAggregatesActive)
    return false;
  for (const TQvAggregates* list : {FAggregates.get(), FFieldAggregates.get()}) {
    for (std::int32_t i = 0; i < list->Count(); ++i) {
      if (list->Items(i).Active())
        return true;
    }
  }
  return false;
}

void TQvDataSet::SetAggregatesActive(bool value) {
  if (value == FAggregatesActive)
    return;
  FAggregatesActive = value;
  if (!Active())
    return;
  try {
    Refilter(false);
  } catch (...) {
    // On failure the switch is turned back off and the dataset is shown without aggregates before
    // the exception is rethrown.
    FAggregatesActive = false;
    Refilter(false);
    throw;
  }
}

void TQvDataSet::BindAggregates() {
  try {
    // Dataset aggregates are bound first, so a failure there leaves the field aggregates unbound.
    BindAggregates(*FAggregates);
    BindAggregates(*FFieldAggregates);
  } catch (...) {
    // A field whose aggregate failed to build is switched off like the aggregate, so that the
    // dataset opens again.
    for (const auto& f : Fields()) {
      if (f->FieldKind() != TFieldKind::fkAggregate)
        continue;
      auto& field = static_cast<TAggregateField&>(*f);
      const auto* a = static_cast<const TQvAggregate*>(field.Handle());
      // This condition matches a field whose aggregate was switched off while the field itself
      // still asks for it, which is what a failed build leaves behind.
      if (a != nullptr && !a->FActive && field.Active() && !field.Expression().empty())
        field.SetActive(false);
    }
    // Result types are refreshed on both the failure and success paths.
    SetAggregateResultTypes();
    throw;
  }
  SetAggregateResultTypes();
}

void TQvDataSet::BindAggregates(TQvAggregates& aggregates) {
  // Without a filter view nothing is bound, and existing engine_ pointers are left untouched.
  if (FFilterView == nullptr)
    return;
  for (std::int32_t i = 0; i < aggregates.Count(); ++i) {
    TQvAggregate& a = aggregates.Items(i);
    // An aggregate tied to an index binds only while that index is current. For example, "ByName"
    // binds when FIndexName is "byname"; an empty index name binds under any index.
    const bool wanted = FAggregatesActive && a.FActive &&
                        (a.FIndexName.empty() || SameTextCI(a.FIndexName, FIndexName));
    if (!wanted) {
      if (a.engine_ != nullptr) {
        TQvDatSAggregate* e = a.engine_;
        a.engine_ = nullptr;
        FFilterView->Aggregates().Remove(*e);
      }
      continue;
    }
    // Already built engine aggregates are kept; Changed clears engine_, which is what forces a
    // rebuild.
    if (a.engine_ != nullptr)
      continue;
    // Added inactive and activated afterwards, so that a failure leaves nothing in the list.
    auto made = std::make_unique<TQvDatSAggregate>();
    if (!a.FName.empty())
      made->SetName(a.FName);
    made->SetExpression(a.FExpression);
    made->SetGroupingLevel(a.FGroupingLevel);
    // The reference is taken before the move, since made is empty afterwards.
    TQvDatSAggregate& e = *made;
    FFilterView->Aggregates().Add(std::move(made));
    try {
      e.SetActive(true);
      // Calculating once here makes an invalid definition fail now rather than on a later read.
      e.Update();
    } catch (...) {
      // A definition that cannot be calculated leaves no engine aggregate behind and is
      // switched off, so that the dataset stays usable.
      FFilterView->Aggregates().Remove(e);
      a.FActive = false;
      throw;
    }
    // engine_ is set only after a successful build.
    a.engine_ = &e;
  }
}

void TQvDataSet::UnbindAggregates() {
  UnbindAggregates(*FAggregates);
  UnbindAggregates(*FFieldAggregates);
}

// Without a filter view the pointers are just dropped.
void TQvDataSet::UnbindAggregates(const TQvAggregates& aggregates) {
  for (std::int32_t i = 0; i < aggregates.Count(); ++i) {
    TQvAggregate& a = aggregates.Items(i);
    if (a.engine_ == nullptr)
      continue;
    TQvDatSAggregate* e = a.engine_;
    a.engine_ = nullptr;
    if (FFilterView != nullptr)
      FFilterView->Aggregates().Remove(*e);
  }
}

// ---- Aggregate fields ---------------------------------------------------------------------------

void TQvDataSet::CreateFieldAggregates() {
  // Frees the old list first, so repeated calls create exactly one aggregate per aggregate field,
  // in field order.
  FreeFieldAggregates();
  for (const auto& f : Fields()) {
    if (f->FieldKind() != TFieldKind::fkAggregate)
      continue;
    auto& field = static_cast<TAggregateField&>(*f);
    TQvAggregate& a = FFieldAggregates->Add();
    a.FName = field.FieldName();
    a.FExpression = field.Expression();
    a.FGroupingLevel = field.GroupingLevel();
    a.FIndexName = field.IndexName();
    // A field without an expression has nothing to maintain.
    a.FActive = field.Active() && !field.Expression().empty();
    // The handle is the link that GetAggregateValue, AggregateFieldChanged and
    // SetAggregateResultTypes read back.
    field.SetHandle(&a);
  }
}

void TQvDataSet::FreeFieldAggregates() {
  for (const auto& f : Fields()) {
    if (f->FieldKind() == TFieldKind::fkAggregate) {
      auto& field = static_cast<TAggregateField&>(*f);
      // Handles are cleared before the items are destroyed, so no field is left pointing at a
      // freed aggregate.
      field.SetHandle(nullptr);
      field.SetResultType(TFieldType::ftUnknown);
    }
  }
  // Unbinding before clear removes the engine aggregates from the view while their owners still
  // exist.
  UnbindAggregates(*FFieldAggregates);
  FFieldAggregates->items_.clear();
}

void TQvDataSet::SetAggregateResultTypes() {
  for (const auto& f : Fields()) {
    if (f->FieldKind() != TFieldKind::fkAggregate)
      continue;
    auto& field = static_cast<TAggregateField&>(*f);
    const auto* a = static_cast<const TQvAggregate*>(field.Handle());
    TFieldType type = TFieldType::ftUnknown;
    // The type stays ftUnknown when there is no handle, when the aggregate is not in use, or when
    // the engine reports dtUnknown; otherwise the engine type is mapped through the format
    // options.
    if (a != nullptr && a->InUse()) {
      const TQvDataType dt = a->DataType();
      if (dt != TQvDataType::dtUnknown)
        type = FormatOptions().ColumnDef2FieldDef(dt, 0, {}, 0, 0).field_type;
    }
    field.SetResultType(type);
  }
}

Variant TQvDataSet::GetAggregateValue(const TAggregateField& field) const {
  const auto* a = static_cast<const TQvAggregate*>(field.Handle());
  if (a == nullptr)
    return Variant::Null();
  Variant v = a->Value();
  // An empty value, which Value returns when no engine aggregate exists, is reported as Null.
  return v.IsEmpty() ? Variant::Null() : v;
}

void TQvDataSet::AggregateFieldChanged(TAggregateField& field) {
  auto* a = static_cast<TQvAggregate*>(field.Handle());
  if (a == nullptr)
    return;
  const bool active = field.Active() && !field.Expression().empty();
  // An unchanged definition returns early, so no rebuild or refilter happens.
  if (a->FName == field.FieldName() && a->FExpression == field.Expression() &&
      a->FGroupingLevel == field.GroupingLevel() && a->FIndexName == field.IndexName() &&
      a->FActive == active)
    return;
  // The definition is taken over whole; one rebuild makes it (or fails and switches it off).
  a->FName = field.FieldName();
  a->FExpression = field.Expression();
  a->FGroupingLevel = field.GroupingLevel();
  a->FIndexName = field.IndexName();
  // In this case the new name, expression, level and index are already stored, FActive keeps its
  // old value, and error 210 is raised without a rebuild.
  if (field.Active() && field.Expression().empty())
    ThrowQvError(kLayersDS, {field.FieldName(), Name()}, 210);
  a->FActive = active;
  a->Changed();
}

void TQvDataSet::BindConstraints() {
  if (FTable == nullptr)
    return;
  // Constraints with empty text are skipped. Each added one is remembered in check_constraints_ so
  // UnbindConstraints removes exactly these.
  auto& list = static_cast<TQvDatSConstraintList&>(FTable->Constraints());
  for (const TQvCheckConstraint& c : FConstraints) {
    if (c.CustomConstraint.empty())
      continue;
    TQvDatSCheckConstraint& k = list.AddChk(c.Name, c.CustomConstraint, c.ErrorMessage);
    check_constraints_.push_back(&k);
  }
  for (const auto& f : Fields()) {
    if (f->CustomConstraint().empty() && f->ImportedConstraint().empty())
      continue;
    TQvDatSColumn* column = GetFieldColumn(*f);
    // Field constraints are made only for fields bound to a column of this table.
    if (column == nullptr || column->Table() != FTable)
      continue;
    // Imported and custom texts each become a separate constraint checked at column change, so a
    // field that has both gets two.
    for (const std::string* expression : {&f->ImportedConstraint(), &f->CustomConstraint()}) {
      if (expression->empty())
        continue;
      auto made = std::make_unique<FieldCheckConstraint>(*column);
      made->SetExpression(*expression);
      made->SetMessage(f->ConstraintErrorMessage());
      made->SetCheckTime(TQvDatSCheckTime::ctAtColumnChange);
      TQvDatSCheckConstraint& k = *made;
      list.Add(std::move(made));
      // Remembered before it is enforced: closing frees it even when its expression fails.
      check_constraints_.push_back(&k);
      field_constraints_.push_back(&k);
      k.SetEnforce(true);
    }
  }
}

void TQvDataSet::CheckFieldConstraints(TQvDatSRow& row, const TQvDatSColumn& column) {
  for (TQvDatSCheckConstraint* k : field_constraints_) {
    // Only enforced constraints on this exact column object run, and they check the row as
    // rsEditing.
    if (&static_cast<FieldCheckConstraint*>(k)->Column() == &column && k->ActualEnforce())
      k->CheckRow(row, TQvDatSRowState::rsEditing);
  }
}

bool TQvDataSet::HasFieldConstraints(const TQvDatSColumn& column) const {
  for (TQvDatSCheckConstraint* k : field_constraints_) {
    // Reports a constraint on the column whether or not it is currently enforced.
    if (&static_cast<FieldCheckConstraint*>(k)->Column() == &column)
      return true;
  }
  return false;
}

void TQvDataSet::UnbindConstraints() {
  // Field constraints also appear in check_constraints_, so they are removed from the table by the
  // loop below.
  field_constraints_.clear();
  if (FTable == nullptr) {
    check_constraints_.clear();
    return;
  }
  auto& list = static_cast<TQvDatSConstraintList&>(FTable->Constraints());
  for (TQvDatSCheckConstraint* k : check_constraints_)
    list.Remove(*k);
  check_constraints_.clear();
}

void TQvDataSet::UpdateConstraints() {
  if (!Active())
    return;
  // Runs only while open: CheckBrowseMode goes first, then every constraint is rebuilt from the
  // current definitions.
  CheckBrowseMode();
  UnbindConstraints();
  BindConstraints();
}

void TQvDataSet::EnableConstraints() {
  if (FConstraintsDisableCount == 0)
    return;
  // Disables nest. After two DisableConstraints calls the count is 2; the first Enable brings it
  // to 1 and does nothing else, and the second brings it to 0 and turns enforcement on.
  if (--FConstraintsDisableCount > 0 || FTable == nullptr || !Active())
    return;
  try {
    FTable->SetEnforceConstraints(true);
  } catch (...) {
    // Rows that break a constraint keep the constraints off.
    ++FConstraintsDisableCount;
    throw;
  }
}

void TQvDataSet::DisableConstraints() {
  // The post-increment means only the call that raises the count from 0 turns engine enforcement
  // off.
  if (FConstraintsDisableCount++ == 0 && FTable != nullptr && Active())
    FTable->SetEnforceConstraints(false);
}

void TQvDataSet::SetConstraintsEnabled(bool value) {
  if (value == ConstraintsEnabled())
    return;
  if (value) {
    const std::int32_t saved = FConstraintsDisableCount;
    // Forcing the count to 1 lets one EnableConstraints call reach 0 whatever the nesting was; on
    // failure the previous count is restored.
    FConstraintsDisableCount = 1;
    try {
      EnableConstraints();
    } catch (...) {
      FConstraintsDisableCount = saved;
      throw;
    }
  } else {
    DisableConstraints();
  }
}

void TQvDataSet::CommitUpdates() {
  CheckBrowseMode();
  if (FTable == nullptr)
    return;
  // Accepts every pending change in the table's log, then refilters an active dataset so it
  // reflects the committed rows.
  FTable->AcceptChanges();
  if (Active())
    Refilter(false);
}

}  // namespace qv
