// Indexes: the index collection, its views, the index definitions, and the choice of the
// dataset's order (IndexName, IndexFieldNames, Selected).
#include <algorithm>

#include "dataset/dataset.h"
#include "support/exception.h"

namespace qv {

namespace {

// Returns the table's view list as TQvDatSViewList, the type on which this file calls Add,
// FindSortedView and ItemByName.
TQvDatSViewList& ViewListOf(TQvDatSTable& table) {
  return static_cast<TQvDatSViewList&>(table.Views());
}

// Runs `f` with the dataset's controls disabled.
template <class F>
void WithControlsDisabled(TDataSet& ds, F&& f) {
  // Controls are enabled again whether f returns or throws, so every DisableControls here is
  // matched by exactly one EnableControls.
  ds.DisableControls();
  try {
    f();
  } catch (...) {
    ds.EnableControls();
    throw;
  }
  ds.EnableControls();
}

}  // namespace

// ---- TQvIndex ---------------------------------------------------------------------------------

TQvIndex::TQvIndex(TQvDataSet* dataset) : FDataSet(dataset) {
  // The sort options start as the dataset's format sort options; an index without a dataset keeps
  // the default options.
  if (FDataSet != nullptr)
    FOptions = FDataSet->FormatOptions().SortOptions();
}

// Drops the reference this index holds on its view, if it has one.
TQvIndex::~TQvIndex() {
  ReleaseView();
}

// Each setter returns early when the value is unchanged. Otherwise it stores the value, runs
// Extra, and calls Refresh, which rebuilds the view unless a BeginUpdate is pending.
#define QV_INDEX_SETTER(Setter, Field, Type, Extra) \
  void TQvIndex::Setter(Type value) {               \
    if (Field == value)                             \
      return;                                       \
    Field = value;                                  \
    Extra;                                          \
    Refresh();                                      \
  }

// A field list and an expression exclude each other. Setting any of the three field lists clears
// the expression, and setting the expression clears all three lists.
QV_INDEX_SETTER(SetName, FName, std::string_view, (void)0)
QV_INDEX_SETTER(SetFields, FFields, std::string_view, FExpression.clear())
QV_INDEX_SETTER(SetCaseInsFields, FCaseInsFields, std::string_view, FExpression.clear())
QV_INDEX_SETTER(SetDescFields, FDescFields, std::string_view, FExpression.clear())
QV_INDEX_SETTER(SetExpression, FExpression, std::string_view,
                (FFields.clear(), FDescFields.clear(), FCaseInsFields.clear()))
QV_INDEX_SETTER(SetOptions, FOptions, TQvSortOptions, (void)0)
QV_INDEX_SETTER(SetDistinct, FDistinct, bool, (void)0)
QV_INDEX_SETTER(SetFilter, FFilter, std::string_view, (void)0)
QV_INDEX_SETTER(SetFilterOptions, FFilterOptions, TQvExpressionOptions, (void)0)

#undef QV_INDEX_SETTER

const std::string& TQvIndex::DisplayName() const {
  // Unnamed indexes show the fixed default text.
  static const std::string kDefault = "TQvIndex";
  return FName.empty() ? kDefault : FName;
}

void TQvIndex::SetActive(bool value) {
  if (FActive == value)
    return;
  // Activation needs a name and at least one of fields, expression or filter, else error 209. The
  // check is skipped while the dataset is loading, so an index still being assigned can be
  // switched on then.
  if (value && (FName.empty() || (FFields.empty() && FExpression.empty() && FFilter.empty())) &&
      !(FDataSet != nullptr && FDataSet->IsLoading()))
    ThrowQvError(kLayersDS, {FName, FDataSet != nullptr ? FDataSet->Name() : std::string()}, 209);
  // The flag is stored before Refresh, which builds a view only when ActualActive also holds.
  FActive = value;
  Refresh();
}

// The index only gets a view when its flag is set, no BeginUpdate is pending, the dataset has a
// table and the dataset's indexes are switched on.
bool TQvIndex::ActualActive() const {
  return FActive && FUpdateCount == 0 && FDataSet != nullptr && FDataSet->Table() != nullptr &&
         FDataSet->IndexesActive();
}

bool TQvIndex::Selected() const {
  if (FDataSet == nullptr)
    return false;
  // An index counts as selected when the dataset's IndexName matches its name, or when the
  // dataset's IndexFieldNames matches its field list. Both comparisons use SameText.
  return (!FName.empty() && SameText(FDataSet->IndexName(), FName)) ||
         (!FFields.empty() && SameText(FFields, FDataSet->IndexFieldNames()));
}

void TQvIndex::SetSelected(bool value) {
  // Nothing happens without a dataset, when the state already matches, or while
  // dfPreserveCurrentIndex is set. IndexDefsToIndexes and CloseIndexes set that flag around Clear,
  // so deleting indexes there leaves the dataset's order names alone.
  if (FDataSet == nullptr || value == Selected() ||
      FDataSet->Flags().Contains(TQvDataSetFlag::dfPreserveCurrentIndex))
    return;
  if (value) {
    // The index is activated before its name is handed to the dataset, so the order switch finds a
    // view.
    SetActive(true);
    FDataSet->SetIndexName(FName);
  } else {
    // Both names are cleared, so Selected is false afterwards whichever of the two matched.
    FDataSet->SetIndexName("");
    FDataSet->SetIndexFieldNames("");
  }
}

void TQvIndex::EndUpdate() {
  // Extra EndUpdate calls at zero do nothing. Only the call that brings the count to zero
  // refreshes, once for all changes batched since BeginUpdate.
  if (FUpdateCount > 0 && --FUpdateCount == 0)
    Refresh();
}

void TQvIndex::ReleaseView() {
  if (FView == nullptr)
    return;
  // The member is cleared before RemRef, so FView never points at a view whose reference was
  // already dropped.
  TQvDatSView* v = FView;
  FView = nullptr;
  v->RemRef();
}

// Only called when ActualActive holds, so the dataset and its table exist. A field list wins over
// an expression; distinct and filter are added as further mechanisms on the same view.
void TQvIndex::BuildView() {
  TQvDatSTable& table = *FDataSet->Table();
  auto v = std::make_unique<TQvDatSView>(table, FName, TQvDatSViewCreator::vcDataSetIndex, true);
  if (!FFields.empty())
    v->Mechanisms().AddSort(FFields, FDescFields, FCaseInsFields, FOptions);
  else if (!FExpression.empty())
    v->Mechanisms().AddSort(FExpression, FOptions);
  if (FDistinct)
    v->Mechanisms().AddDistinct(-1);
  if (!FFilter.empty())
    v->Mechanisms().AddFilter(FFilter, FFilterOptions);
  // The view list takes ownership of the new view.
  TQvDatSView& added = ViewListOf(table).Add(std::move(v));
  try {
    if (FActive)
      added.SetActive(true);
  } catch (...) {
    // A view that fails to activate loses its reference and FView stays null.
    added.RemRef();
    throw;
  }
  FView = &added;
}

void TQvIndex::Refresh() {
  if (FUpdateCount > 0)
    return;
  // This index's view is the dataset's current order, so it is detached from the dataset before
  // being released and attached again once rebuilt, all with controls disabled.
  if (FDataSet != nullptr && FView != nullptr && FView == FDataSet->SortView()) {
    WithControlsDisabled(*FDataSet, [this] {
      FDataSet->SetSortView(nullptr);
      ReleaseView();
      try {
        if (ActualActive())
          BuildView();
      } catch (...) {
        // On failure the index is switched off and the dataset's order names are cleared, so no
        // name is left pointing at a view that was not built.
        FActive = false;
        FDataSet->FIndexName.clear();
        FDataSet->FLocalIndexName.clear();
        FDataSet->FIndexFieldNames.clear();
        throw;
      }
      if (FView != nullptr) {
        FDataSet->SetSortView(FView);
      } else {
        // No new view means the dataset stays unsorted, so its order names are cleared to match.
        FDataSet->FIndexName.clear();
        FDataSet->FLocalIndexName.clear();
        FDataSet->FIndexFieldNames.clear();
      }
    });
  } else {
    ReleaseView();
    if (ActualActive()) {
      try {
        BuildView();
      } catch (...) {
        // A failed build leaves the index inactive, so later refreshes do not try again.
        FActive = false;
        throw;
      }
    }
  }
  // Any change to an index marks IndexDefs out of date, so UpdateIndexDefsFromIndexes rebuilds
  // them when next asked.
  if (FDataSet != nullptr)
    FDataSet->IndexDefs().SetUpdated(false);
}

void TQvIndex::Assign(const TQvIndex& source) {
  // The members are written directly inside one update, so the mutual clearing in the setters is
  // skipped and Refresh runs once at the end. The dataset pointer is not copied.
  BeginUpdate();
  FName = source.FName;
  FFields = source.FFields;
  FCaseInsFields = source.FCaseInsFields;
  FDescFields = source.FDescFields;
  FExpression = source.FExpression;
  FOptions = source.FOptions;
  FDistinct = source.FDistinct;
  FFilter = source.FFilter;
  FFilterOptions = source.FFilterOptions;
  FActive = source.FActive;
  EndUpdate();
}

void TQvIndex::AssignFromDef(const TIndexDef& def) {
  BeginUpdate();
  FName = def.Name();
  FFields = def.Fields();
  FDescFields = def.DescFields();
  FCaseInsFields = def.CaseInsFields();
  FExpression = def.Expression();
  // An index definition carries no filter and no distinct flag, so both are reset.
  FFilter.clear();
  FFilterOptions = {};
  FDistinct = false;
  TQvSortOptions o =
      FDataSet != nullptr ? FDataSet->FormatOptions().SortOptions() : TQvSortOptions{};
  const TIndexOptions io = def.Options();
  // ixPrimary implies uniqueness. For example, ixPrimary plus ixDescending gives soUnique,
  // soPrimary and soDescending on top of the dataset's sort options.
  if (io.Contains(TIndexOption::ixPrimary) || io.Contains(TIndexOption::ixUnique))
    o += TQvSortOption::soUnique;
  if (io.Contains(TIndexOption::ixPrimary))
    o += TQvSortOption::soPrimary;
  if (io.Contains(TIndexOption::ixDescending))
    o += TQvSortOption::soDescending;
  if (io.Contains(TIndexOption::ixCaseInsensitive))
    o += TQvSortOption::soNoCase;
  FOptions = o;
  // Definitions marked ixNonMaintained come in as inactive indexes.
  FActive = !io.Contains(TIndexOption::ixNonMaintained);
  EndUpdate();
}

void TQvIndex::AssignToDef(TIndexDef& def) const {
  def.SetName(FName);
  // This is the inverse of AssignFromDef, minus filter and distinct. An index with fields writes
  // no expression, and ixExpression is set only when the expression is used.
  if (!FFields.empty()) {
    def.SetFields(FFields);
    def.SetCaseInsFields(FCaseInsFields);
    def.SetDescFields(FDescFields);
  } else {
    def.SetExpression(FExpression);
  }
  TIndexOptions io;
  if (FOptions.Contains(TQvSortOption::soUnique))
    io += TIndexOption::ixUnique;
  if (FOptions.Contains(TQvSortOption::soPrimary))
    io += TIndexOption::ixPrimary;
  if (FOptions.Contains(TQvSortOption::soDescending))
    io += TIndexOption::ixDescending;
  if (FOptions.Contains(TQvSortOption::soNoCase))
    io += TIndexOption::ixCaseInsensitive;
  if (!FActive)
    io += TIndexOption::ixNonMaintained;
  if (FFields.empty() && !FExpression.empty())
    io += TIndexOption::ixExpression;
  def.SetOptions(io);
}

// ---- TQvIndexes -------------------------------------------------------------------------------

TQvIndex& TQvIndexes::Add() {
  // Items are held by unique_ptr, so the returned reference stays valid when the vector grows,
  // until the item is deleted.
  items_.push_back(std::make_unique<TQvIndex>(FDataSet));
  return *items_.back();
}

void TQvIndexes::Delete(std::int32_t index) {
  TQvIndex& item = Items(index);
  // The index is deselected first, which resets the dataset's order unless dfPreserveCurrentIndex
  // is set, and then loses its view before it is destroyed.
  item.SetSelected(false);
  item.ReleaseView();
  items_.erase(items_.begin() + index);
  if (FDataSet != nullptr)
    FDataSet->IndexDefs().SetUpdated(false);
}

void TQvIndexes::Clear() {
  // Deleting from the end means no remaining item shifts while the loop runs.
  while (!items_.empty())
    Delete(Count() - 1);
}

TQvIndex* TQvIndexes::FindIndex(std::string_view name) const {
  // Returns the first index whose name matches under SameText, or nullptr.
  for (const auto& i : items_) {
    if (SameText(i->Name(), name))
      return i.get();
  }
  return nullptr;
}

TQvIndex& TQvIndexes::IndexByName(std::string_view name) const {
  TQvIndex* i = FindIndex(name);
  // Same lookup as FindIndex, but a missing name raises error 207 with the index and dataset
  // names.
  if (i == nullptr)
    ThrowQvError(kLayersDS, {name, FDataSet != nullptr ? FDataSet->Name() : std::string()}, 207);
  return *i;
}

TQvIndex* TQvIndexes::FindIndexForFields(std::string_view fields, TQvSortOptions required,
                                         TQvSortOptions prohibited) const {
  for (const auto& i : items_) {
    // Expression, distinct and filtered indexes are skipped; a filtered one is still used when it
    // is the selected index.
    if (!i->Expression().empty() || i->Distinct() || (!i->Filter().empty() && !i->Selected()))
      continue;
    const std::string& f = i->Fields();
    // The requested list must be a prefix of the index's list that ends at a field boundary. For
    // "A;B": index "A;B;C" fits (the next char is ';'), "A;BC" does not, and "A" is too short.
    if (f.size() < fields.size() || !SameText(std::string_view(f).substr(0, fields.size()), fields))
      continue;
    if (f.size() != fields.size() && f[fields.size()] != ';')
      continue;
    // The index must carry every required option and none of the prohibited ones.
    if (!i->Options().ContainsAll(required) || i->Options().ContainsAny(prohibited))
      continue;
    return i.get();
  }
  return nullptr;
}

// ---- The dataset's order ----------------------------------------------------------------------

void TQvDataSet::SetIndexesActive(bool value) {
  if (value == FIndexesActive)
    return;
  FIndexesActive = value;
  // Switching indexes off detaches the order and drops every index's view. The stored order names
  // are kept.
  if (!value) {
    SetSortView(nullptr);
    for (std::int32_t i = 0; i < FIndexes->Count(); ++i)
      FIndexes->Items(i).ReleaseView();
    return;
  }
  for (std::int32_t i = 0; i < FIndexes->Count(); ++i)
    FIndexes->Items(i).Refresh();
  // After the views are rebuilt, the stored order is applied again. A field list takes priority,
  // and the local index name is used only when there is none.
  if (Active() && (!FIndexFieldNames.empty() || !FLocalIndexName.empty()))
    SwitchOrder(FIndexFieldNames, FIndexFieldNames.empty() ? FLocalIndexName : "");
}

void TQvDataSet::SetIndexName(std::string_view value) {
  if (value == FIndexName)
    return;
  // Index name and field list exclude each other. The name goes to both name members and the field
  // list is cleared.
  FIndexName = value;
  FLocalIndexName = value;
  FIndexFieldNames.clear();
  if (Active()) {
    try {
      SwitchOrder("", value);
    } catch (...) {
      // If the switch fails, both names are cleared; the field list was already cleared above.
      FIndexName.clear();
      FLocalIndexName.clear();
      throw;
    }
  }
}

void TQvDataSet::SetIndexFieldNames(std::string_view value) {
  if (value == FIndexFieldNames)
    return;
  // Mirror of SetIndexName: the names are cleared and, if the switch fails, the field list is
  // cleared too.
  FIndexName.clear();
  FLocalIndexName.clear();
  FIndexFieldNames = value;
  if (Active()) {
    try {
      SwitchOrder(value, "");
    } catch (...) {
      FIndexFieldNames.clear();
      throw;
    }
  }
}

void TQvDataSet::SwitchOrder(std::string_view field_list, std::string_view name) {
  // An open dataset leaves edit or insert mode first. Without active indexes or a table, the
  // stored names simply wait for later.
  if (Active())
    CheckBrowseMode();
  if (!FIndexesActive || FTable == nullptr)
    return;
  TQvDatSView* view = nullptr;
  if (!field_list.empty()) {
    // An existing sorted view on these fields is reused; the second option set passed is soNoCase
    // and soDescending.
    view = ViewListOf(*FTable).FindSortedView(
        field_list, {}, {TQvSortOption::soNoCase, TQvSortOption::soDescending});
    if (view == nullptr) {
      // The temporary view is named from the list, e.g. "A;B" gives "_FD_IND_A;B". It is
      // remembered in FTempIndexViews so ReleaseTempIndexViews drops it.
      auto v = std::make_unique<TQvDatSView>(*FTable, "_FD_IND_" + std::string(field_list),
                                             TQvDatSViewCreator::vcDataSetTempIndex, true);
      v->Mechanisms().AddSort(field_list, {}, {}, FormatOptions().SortOptions());
      TQvDatSView& added = ViewListOf(*FTable).Add(std::move(v));
      try {
        added.SetActive(true);
      } catch (...) {
        added.RemRef();
        throw;
      }
      FTempIndexViews.push_back(&added);
      view = &added;
    }
  } else if (!name.empty()) {
    // The index of that name answers with its own view; a stored view that merely shares the
    // name is taken only when no index has it.
    if (TQvIndex* index = FIndexes->FindIndex(name)) {
      // A named index without a view that is inactive is switched on, which builds its view
      // through Refresh.
      if (index->View() == nullptr && !index->Active())
        index->SetActive(true);
      view = index->View();
    }
    if (view == nullptr)
      view = static_cast<TQvDatSView*>(&ViewListOf(*FTable).ItemByName(name));
    // A view with no sorting mechanism, such as one made only for a filter, cannot serve as an
    // order: error 201.
    if (view->SortingMechanism() == nullptr)
      ThrowQvError(kLayersDS, {view->Name()}, 201);
  }
  // With neither a field list nor a name, view stays null and the dataset becomes unsorted.
  SetSortView(view);
}

void TQvDataSet::SetSortView(TQvDatSView* view) {
  if (view == FSortView)
    return;
  TQvDatSRow* current = nullptr;
  // The current row is taken before anything changes, so the cursor can return to the same record
  // in the new order.
  if (Active() && BufferedRecords() > 0 && ActiveBuffer() != nullptr)
    current = GetRow(ActiveBuffer(), true);
  // A range belongs to the order it was set on.
  const bool range_cancelled = Active() && RangeSet();
  if (range_cancelled)
    ResetRangeBuffers();
  // The flag is set again only if a sort column of the new view is a calculated column.
  FFlags -= TQvDataSetFlag::dfCalcFieldInIndex;
  if (FSortView != nullptr) {
    TQvDatSView* old = FSortView;
    FSortView = nullptr;
    // Links to the old view are moved to FView or cleared before its reference is dropped.
    if (FFilterView != nullptr && FFilterView->SourceView() == old)
      FFilterView->SetSourceView(FView);
    if (FSourceView == old)
      FSourceView = nullptr;
    old->RemRef();
  }
  FSortView = view;
  if (FSortView != nullptr) {
    FSortView->AddRef();
    if (const IQvDatSMechSort* sort = FSortView->SortingMechanism()) {
      for (TQvDatSColumn* c : sort->SortColumnList()->Items()) {
        if (c->Attributes().Contains(TQvDataAttribute::caCalculated))
          FFlags += TQvDataSetFlag::dfCalcFieldInIndex;
      }
    }
    // Key buffers are allocated here only in browse state with a table.
    if (State() == TDataSetState::dsBrowse && FTable != nullptr)
      AllocDatasetKeyBuffers();
  }
  if (!Active())
    return;
  // The range mechanisms take their order when they activate: build them again on the new one.
  if (range_cancelled || master_linked_)
    BuildFilterView();
  BuildSourceView();
  // The remembered row's position in the new order, or -1 if there is none. A found row is kept
  // exactly; otherwise the dataset resyncs without a position.
  const std::int32_t pos = FindRowPosition(current, -1);
  FRecordIndex = pos;
  if (pos >= 0)
    Resync({TResyncModeItem::rmExact});
  else
    Resync({});
  if (master_linked_)
    ApplyMasterLink();
}

std::int32_t TQvDataSet::IndexFieldCount() const {
  // An unsorted dataset has no key fields.
  if (!IsIndexed())
    return 0;
  return FSortView->SortingMechanism()->SortColumnList()->Count();
}

bool TQvDataSet::IsIndexed() const {
  return FSortView != nullptr && FSortView->SortingMechanism() != nullptr;
}

void TQvDataSet::AddIndex(std::string_view name, std::string_view fields, bool distinct,
                          std::string_view case_ins_fields, std::string_view desc_fields,
                          TQvSortOptions options, std::string_view expression) {
  // A duplicate name is rejected with error 1 before anything is added.
  if (FIndexes->FindIndex(name) != nullptr)
    ThrowQvError(kLayersDatS, {name}, 1);
  TQvIndex& i = FIndexes->Add();
  // Inside the update the setters' Refresh calls do nothing. EndUpdate builds nothing yet because
  // the index is still inactive, and SetActive then checks the definition (error 209) and builds
  // the view once.
  i.BeginUpdate();
  i.SetName(name);
  if (!fields.empty()) {
    i.SetFields(fields);
    i.SetDescFields(desc_fields);
    i.SetCaseInsFields(case_ins_fields);
  } else {
    i.SetExpression(expression);
  }
  i.SetOptions(options);
  i.SetDistinct(distinct);
  i.EndUpdate();
  i.SetActive(true);
}

void TQvDataSet::DeleteIndex(std::string_view name) {
  // IndexByName raises error 207 for an unknown name. The position needed by Delete is then found
  // by identity.
  TQvIndex& i = FIndexes->IndexByName(name);
  for (std::int32_t k = 0; k < FIndexes->Count(); ++k) {
    if (&FIndexes->Items(k) == &i) {
      FIndexes->Delete(k);
      return;
    }
  }
}

void TQvDataSet::DeleteIndexes() {
  FIndexes->Clear();
}

std::vector<std::string> TQvDataSet::GetIndexNames() {
  // Index definitions are brought up to date before their names are read.
  IndexDefs().Update();
  std::vector<std::string> names;
  for (std::int32_t i = 0; i < IndexDefs().Count(); ++i)
    names.push_back(IndexDefs().Items(i).Name());
  return names;
}

void TQvDataSet::UpdateIndexDefsFromIndexes() {
  // Index definitions are rebuilt only when marked out of date. dfClearIndexDefs records that they
  // came from the indexes, so IndexDefsToIndexes does not turn them back into indexes and
  // CloseIndexes drops them.
  if (IndexDefs().Updated())
    return;
  IndexDefs().Clear();
  for (std::int32_t i = 0; i < FIndexes->Count(); ++i)
    FIndexes->Items(i).AssignToDef(IndexDefs().AddIndexDef());
  IndexDefs().SetUpdated(true);
  FFlags += TQvDataSetFlag::dfClearIndexDefs;
}

void TQvDataSet::IndexDefsToIndexes() {
  // Definitions not derived from indexes replace the index collection. dfPreserveCurrentIndex
  // keeps Clear from resetting the dataset's order names, and the flag is removed on both paths.
  if (IndexDefs().Count() > 0 && !FFlags.Contains(TQvDataSetFlag::dfClearIndexDefs)) {
    FFlags += TQvDataSetFlag::dfPreserveCurrentIndex;
    try {
      FIndexes->Clear();
      for (std::int32_t i = 0; i < IndexDefs().Count(); ++i)
        FIndexes->Add().AssignFromDef(IndexDefs().Items(i));
    } catch (...) {
      FFlags -= TQvDataSetFlag::dfPreserveCurrentIndex;
      throw;
    }
    FFlags -= TQvDataSetFlag::dfPreserveCurrentIndex;
  } else {
    // Otherwise the definitions are forced to be rebuilt from the current indexes.
    IndexDefs().SetUpdated(false);
    UpdateIndexDefsFromIndexes();
  }
  for (std::int32_t i = 0; i < FIndexes->Count(); ++i)
    FIndexes->Items(i).Refresh();
  // Each Refresh above marks the definitions out of date, so they are marked up to date only after
  // the loop.
  IndexDefs().SetUpdated(true);
}

void TQvDataSet::ReleaseTempIndexViews() {
  // Drops the references that SwitchOrder kept on the temporary views it created.
  for (TQvDatSView* v : FTempIndexViews)
    v->RemRef();
  FTempIndexViews.clear();
}

void TQvDataSet::CloseIndexes() {
  // Definitions derived from indexes are dropped and the indexes kept. Otherwise the indexes are
  // cleared without touching the order names, and the definitions stay.
  if (FFlags.Contains(TQvDataSetFlag::dfClearIndexDefs)) {
    IndexDefs().Clear();
    FFlags -= TQvDataSetFlag::dfClearIndexDefs;
  } else {
    FFlags += TQvDataSetFlag::dfPreserveCurrentIndex;
    FIndexes->Clear();
    FFlags -= TQvDataSetFlag::dfPreserveCurrentIndex;
  }
  if (FSortView != nullptr) {
    // The order is detached directly rather than through SetSortView, so no resync or range
    // handling runs while closing.
    TQvDatSView* v = FSortView;
    FSortView = nullptr;
    if (FFilterView != nullptr && FFilterView->SourceView() == v)
      FFilterView->SetSourceView(FView);
    v->RemRef();
  }
  for (std::int32_t i = 0; i < FIndexes->Count(); ++i)
    FIndexes->Items(i).ReleaseView();
  ReleaseTempIndexViews();
  IndexDefs().SetUpdated(false);
}

}  // namespace qv
