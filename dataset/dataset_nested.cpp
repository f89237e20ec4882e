// Nested datasets: a dataset whose DataSetField is a nested-table field of a parent dataset
// shows the nested rows of the parent's current record through a childs mechanism at the bottom
// of its filter view, and follows the parent as it scrolls.
#include "dataset/dataset.h"
#include "dataset/memtable.h"
#include "support/exception.h"

namespace qv {

std::unique_ptr<TDataSet> TQvAdaptedDataSet::CreateNestedDataSet(TDataSetField& field) {
  auto nested = std::make_unique<TQvCustomMemTable>(nullptr);
  nested->SetName(Name() + field.FieldName());
  return nested;
}

void TQvDataSet::SetDataSetField(TDataSetField* value) {
  if (value != nullptr && master_source_ != nullptr)
    ThrowQvError(kLayersDS, {Name()}, 203);
  TDataSet::SetDataSetField(value);
}

TQvDataSet* TQvDataSet::ParentDataSet() const {
  return DataSetField() != nullptr ? dynamic_cast<TQvDataSet*>(DataSetField()->DataSet()) : nullptr;
}

void TQvDataSet::AttachNestedTable() {
  TQvDataSet* parent = ParentDataSet();
  if (parent == nullptr)
    ThrowQvError(kLayersDS, {Name()}, 206);
  if (!parent->Active())
    parent->Open();
  const TQvDatSColumn* column = parent->GetFieldColumn(*DataSetField());
  TQvDatSTable* nested = column != nullptr ? column->NestedTable() : nullptr;
  if (nested == nullptr)
    ThrowQvError(kLayersDS, {Name()}, 206);
  if (nested != FTable) {
    DetachNestedTable();
    FTable = nested;
    FieldDefs().SetUpdated(false);
    for (auto& l : EventListeners)
      l(*this, *FTable, true);
  }
  FView = nullptr;
}

void TQvDataSet::DetachNestedTable() {
  // The nested table belongs to the parent's data: a closed nested dataset keeps no hold on it.
  if (DataSetField() == nullptr || FTable == nullptr)
    return;
  TQvDatSTable* old = FTable;
  FTable = nullptr;
  FView = nullptr;
  for (auto& l : EventListeners)
    l(*this, *old, false);
}

TQvDatSRow* TQvDataSet::ParentRecordRow() const {
  const TQvDataSet* parent = ParentDataSet();
  // A record being inserted is outside its table and has no nested rows there yet.
  if (parent == nullptr || !parent->Active() || parent->State() == TDataSetState::dsInsert ||
      parent->ActiveBuffer() == nullptr)
    return nullptr;
  return parent->GetRow(nullptr, true);
}

void TQvDataSet::AddChildsMech(TQvDatSView& view) {
  auto mech = std::make_unique<TQvDatSMechChilds>();
  nested_parent_row_ = ParentRecordRow();
  mech->SetParentRow(nested_parent_row_);
  childs_mech_ = mech.get();
  view.Mechanisms().Add(std::move(mech));
}

void TQvDataSet::ParentRecordChanged() {
  if (!Active() || FFlags.Contains(TQvDataSetFlag::dfDataSetOpening))
    return;
  TQvDatSRow* row = ParentRecordRow();
  // The mechanism forgets a parent row that left its table, even when another row took its
  // address since.
  if (row == nested_parent_row_ && childs_mech_ != nullptr && childs_mech_->ParentRow() == row)
    return;
  CheckBrowseMode();
  RefilterOpen();
}

void TQvDataSet::NotifyNestedDataSets(bool check_browse) {
  if (!has_dataset_fields_)
    return;
  for (const auto& f : Fields()) {
    if (f->DataType() != TFieldType::ftDataSet)
      continue;
    auto* field = dynamic_cast<TDataSetField*>(f.get());
    auto* nested =
        field != nullptr ? dynamic_cast<TQvDataSet*>(field->RegisteredDataSet()) : nullptr;
    if (nested == nullptr || !nested->Active())
      continue;
    if (check_browse)
      nested->CheckBrowseMode();
    else
      nested->ParentRecordChanged();
  }
}

void TQvDataSet::CloseNestedDataSets() {
  if (!has_dataset_fields_)
    return;
  for (const auto& f : Fields()) {
    auto* field = dynamic_cast<TDataSetField*>(f.get());
    if (field != nullptr && field->RegisteredDataSet() != nullptr)
      field->RegisteredDataSet()->Close();
  }
}

void TQvDataSet::DataEvent(TDataEvent event, std::intptr_t info) {
  // Nested datasets follow the record even while controls are disabled: a loop over the parent
  // reads its nested rows.
  switch (event) {
    case TDataEvent::deDataSetChange:
    case TDataEvent::deDataSetScroll:
    case TDataEvent::deRecordChange:
    case TDataEvent::deUpdateState:
    case TDataEvent::deLayoutChange:
      NotifyNestedDataSets(false);
      break;
    case TDataEvent::deCheckBrowseMode:
      NotifyNestedDataSets(true);
      break;
    default:
      break;
  }
  TDataSet::DataEvent(event, info);
}

void TQvDataSet::PrepareInsert() {
  TQvDataSet* parent = ParentDataSet();
  if (parent == nullptr || !Active())
    return;
  // New nested rows need a parent row in its table.
  if (parent->State() == TDataSetState::dsEdit || parent->State() == TDataSetState::dsInsert)
    parent->Post();
  if (ParentRecordRow() == nullptr)
    DatabaseError(kSDataSetEmpty, parent);
}

}  // namespace qv
