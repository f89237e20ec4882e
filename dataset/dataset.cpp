// The dataset's core: options, tables, opening and closing, the view chain, records and
// bookmarks, counting and editing.
#include "dataset/dataset.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "engine/dats_aggregate.h"
#include "engine/dats_constraint.h"
#include "support/exception.h"
#include "support/factory.h"

namespace qv {

namespace {

using RS = TQvDatSRowState;

// The fields packed into a bookmark. The defaults (null row, position -1, result set 0, all-ones
// row id) are also what DecodeBookmark returns for a span that is too short, and they fail the
// null-row and position checks downstream.
struct BookmarkData {
  TQvDatSRow* row = nullptr;
  std::int32_t position = -1;
  std::uint32_t result_set = 0;
  std::uint32_t row_id = 0xFFFFFFFFu;
};

// Layout of the 24 bytes: the row pointer at offset 0 (up to 8 bytes), the view position at 8, the
// result set number at 12 and the row id at 16. The last 4 bytes stay zero. The constructor
// registers this size, and BookmarkValid rejects any other length.
constexpr std::int32_t kBookmarkSize = 24;

// Zeroing the whole span first makes the unused bytes deterministic. Those are the pointer slack
// when pointers are 4 bytes, and bytes 20 to 23.
void EncodeBookmark(const BookmarkData& b, std::span<std::byte> out) {
  std::memset(out.data(), 0, out.size());
  std::memcpy(out.data(), &b.row, sizeof(void*));
  std::memcpy(out.data() + 8, &b.position, 4);
  std::memcpy(out.data() + 12, &b.result_set, 4);
  std::memcpy(out.data() + 16, &b.row_id, 4);
}

// Input shorter than kBookmarkSize yields the default BookmarkData rather than a partial read.
BookmarkData DecodeBookmark(std::span<const std::byte> in) {
  BookmarkData b;
  if (in.size() < static_cast<std::size_t>(kBookmarkSize))
    return b;
  std::memcpy(&b.row, in.data(), sizeof(void*));
  std::memcpy(&b.position, in.data() + 8, 4);
  std::memcpy(&b.result_set, in.data() + 12, 4);
  std::memcpy(&b.row_id, in.data() + 16, 4);
  return b;
}

// The table's view list is downcast to the concrete list type, so that Add can take ownership of a
// new view.
TQvDatSViewList& ViewListOf(TQvDatSTable& table) {
  return static_cast<TQvDatSViewList&>(table.Views());
}

}  // namespace

// Runs the three registrations the dataset layer relies on, for views, constraints and aggregates.
void RegisterDataSetLayer() {
  RegisterViews();
  RegisterConstraints();
  RegisterAggregates();
}

// ---- Construction and options -----------------------------------------------------------------

TQvDataSet::TQvDataSet(TComponent* owner)
    : TDataSet(owner),
      FIndexes(std::make_unique<TQvIndexes>(this)),
      FAggregates(std::make_unique<TQvAggregates>(this)),
      FFieldAggregates(std::make_unique<TQvAggregates>(this)) {
  // Sets the object-view mode on the base dataset.
  SetObjectView(true);
  // The framework's bookmark buffers must match EncodeBookmark's 24-byte layout.
  SetBookmarkSize(kBookmarkSize);
  // Field definitions are re-read from the table only while a table is attached. With no table,
  // the hook does nothing.
  FieldDefs().SetUpdateHook([this] {
    if (FTable != nullptr)
      InternalInitFieldDefs();
  });
  IndexDefs().SetUpdateHook([this] { UpdateIndexDefsFromIndexes(); });
}

// Destroying is called first, then this dataset is removed from the master source's listeners, so
// no notification reaches a half-destroyed object during Close.
TQvDataSet::~TQvDataSet() {
  Destroying();
  if (master_source_ != nullptr)
    master_source_->RemoveListener(this);
  master_source_ = nullptr;
  // A close that would save must not throw out of a destructor.
  try {
    Close();
  } catch (...) {
  }
  // Indexes are cleared before their temporary views are released. HoldTable(nullptr) comes last
  // and drops the manager reference, which can free a manager that was given up.
  FIndexes->Clear();
  ReleaseTempIndexViews();
  FTable = nullptr;
  FView = nullptr;
  HoldTable(nullptr);
}

// The parent lookup returns the manager options captured when the container is created, so a later
// change of manager does not reach this container.
IntfPtr<IQvStanOptions> TQvDataSet::CreateOptions() {
  IntfPtr<IQvStanOptions> parent = ManagerOptions();
  return IntfPtr<IQvStanOptions>(TQvOptionsContainer::Create(
      this, [parent] { return parent; }, OptionsClassOf<TQvBottomResourceOptions>(),
      OptionsClassOf<TQvBottomUpdateOptions>(), OptionsClassOf<TQvFetchOptions>()));
}

// Lazily creates the options on first use, even from const callers. Every options accessor
// therefore goes through this single instance.
IQvStanOptions& TQvDataSet::OptionsIntf() const {
  if (!FOptionsIntf)
    FOptionsIntf = const_cast<TQvDataSet*>(this)->CreateOptions();
  return *FOptionsIntf;
}

// The static_cast relies on CreateOptions having supplied TQvBottomResourceOptions as the resource
// options class.
TQvBottomResourceOptions& TQvDataSet::ResourceOptions() const {
  return static_cast<TQvBottomResourceOptions&>(*OptionsIntf().ResourceOptions());
}

// Silent mode or a negative counter turns waiting off. Only the 0-to-1 transition requests the
// service. With nested calls, the counter goes 0 to 1 with a request and then 1 to 2 without one.
void TQvDataSet::StartWait() {
  if (ResourceOptions().ActualSilentMode())
    return;
  if (FWaitCounter < 0)
    return;
  if (FWaitCounter++ == 0) {
    // No wait-cursor service is registered in this system: the required request raises the
    // factory registry's missing-factory error, as a non-silent dataset must.
    void* service = nullptr;
    try {
      CreateStanInterface(kIID_IQvGUIxWaitCursor, &service, true);
    } catch (...) {
      // The counter is undone before rethrowing, so the next StartWait tries the request again
      // instead of believing a wait is already running.
      --FWaitCounter;
      throw;
    }
    // The service is released at once; only whether the request succeeds matters here.
    if (service != nullptr)
      static_cast<IInterface*>(service)->Release();
  }
}

// The counter never drops below zero, so an unmatched StopWait has no effect.
void TQvDataSet::StopWait() {
  if (FWaitCounter > 0)
    --FWaitCounter;
}

namespace {
// Start-wait and stop-wait around a block, whatever happens.
class WaitScope {
 public:
  // start runs in the constructor. If it throws, the object never exists and stop_ is not run,
  // which matches StartWait undoing its own counter.
  WaitScope(std::function<void()> start, std::function<void()> stop) : stop_(std::move(stop)) {
    start();
  }
  // Runs the stop action on normal exit and during exception unwinding alike.
  ~WaitScope() { stop_(); }
  WaitScope(const WaitScope&) = delete;
  WaitScope& operator=(const WaitScope&) = delete;

 private:
  std::function<void()> stop_;
};
}  // namespace

// ---- Tables -----------------------------------------------------------------------------------

void TQvDataSet::AttachTable(TQvDatSTable* table, TQvDatSView* view) {
  // The dataset is closed before any table switch. Listeners hear false for the old table and then
  // true for the new one, and only when the table actually changes.
  Close();
  if (table != FTable) {
    if (FTable != nullptr) {
      for (auto& l : EventListeners)
        l(*this, *FTable, false);
    }
    FTable = table;
    // Marking the definitions stale makes the next open re-read them from the new table.
    FieldDefs().SetUpdated(false);
    if (FTable != nullptr) {
      for (auto& l : EventListeners)
        l(*this, *FTable, true);
    }
  }
  // The manager reference and FView are updated even when the table stays the same.
  HoldTable(table);
  FView = view;
}

namespace {

// Managers whose owner gave them up while datasets still held them: the last holder frees them.
std::mutex& GivenUpLock() {
  // Function-local statics are created on first use, so the lock and the set exist before any
  // dataset is destroyed.
  static std::mutex m;
  return m;
}
std::set<TQvDatSManager*>& GivenUpManagers() {
  static std::set<TQvDatSManager*> s;
  return s;
}

// Drops one reference on `manager`; frees a given-up manager with its last reference.
void DropManagerRef(TQvDatSManager& manager) {
  {
    // A manager that is not in the given-up set, or that others still hold, only loses one
    // reference. Example: a given-up manager with RefCount 2 drops to 1; with RefCount 1 it leaves
    // the set and is deleted.
    std::lock_guard<std::mutex> lock(GivenUpLock());
    auto& given_up = GivenUpManagers();
    if (given_up.count(&manager) == 0 || manager.RefCount() > 1) {
      manager.RemRef();
      return;
    }
    given_up.erase(&manager);
  }
  // The delete happens after the lock scope ends, so the manager's destructor never runs under the
  // mutex.
  delete &manager;
}

// The owner's part: a manager others still hold is handed to them (the owner's reference
// dropped), else it stays the owner's. True when it was handed over.
bool GiveUpManager(std::unique_ptr<TQvDatSManager>& manager) {
  // With RefCount 1 or less only the owner holds the manager, so it stays in the unique_ptr and is
  // freed normally. Example: at RefCount 3 the owner releases it, drops to 2 and records it, and
  // the last DropManagerRef deletes it.
  std::lock_guard<std::mutex> lock(GivenUpLock());
  if (manager == nullptr || manager->RefCount() <= 1)
    return false;
  TQvDatSManager* m = manager.release();
  m->RemRef();
  GivenUpManagers().insert(m);
  return true;
}

}  // namespace

// Keeps exactly one reference on the manager of the table in use. Re-holding the same manager is a
// no-op.
void TQvDataSet::HoldTable(TQvDatSTable* table) {
  TQvDatSManager* m = table != nullptr ? table->Manager() : nullptr;
  if (m == held_manager_)
    return;
  // The new manager is referenced before the old one is dropped. This order matters when freeing
  // the old manager would otherwise run first.
  if (m != nullptr)
    m->AddRef();
  TQvDatSManager* old = std::exchange(held_manager_, m);
  if (old != nullptr)
    DropManagerRef(*old);
}

// The table is looked up by the dataset's name in the manager. If none exists and there are no
// field definitions or fields, FTable stays null and InternalOpen raises its error.
void TQvDataSet::PrepareTable() {
  TQvDatSManager* manager = DatSManager();
  TQvDatSTable* table = nullptr;
  if (manager != nullptr && !Name().empty())
    table = static_cast<TQvDatSTable*>(manager->Tables().FindName(Name()));
  if (table == nullptr && FieldDefs().Count() == 0 && Fields().Count() == 0)
    return;
  if (table == nullptr) {
    // A new table takes the dataset name, or "_FD_TAB" when unnamed, made unique within the
    // manager's tables.
    std::string base = Name().empty() ? std::string("_FD_TAB") : Name();
    std::string name = base;
    if (manager != nullptr) {
      name = manager->Tables().BuildUniqueName(base);
      table = &manager->Tables().Add(name);
    } else {
      // Without a manager there is nowhere to create the table, so this raises.
      DatabaseError("A dataset without a data manager needs a table", this);
    }
  }
  table->Setup(OptionsIntf());
  // Definitions are derived from persistent fields only when none exist. Only data and
  // internal-calc fields become definitions; lookup and calculated fields never do.
  if (FieldDefs().Count() == 0 && Fields().Count() > 0) {
    for (const auto& f : Fields()) {
      if (f->FieldKind() == TFieldKind::fkData || f->FieldKind() == TFieldKind::fkInternalCalc) {
        TFieldDef& d = FieldDefs().Add(f->FieldName(), f->DataType(), f->Size(), f->Required());
        if (f->FieldKind() == TFieldKind::fkInternalCalc)
          d.SetInternalCalcField(true);
      }
    }
  }
  // An existing table that already has columns keeps them; columns are defined only for an empty
  // table.
  if (table->Columns().Count() == 0)
    DefineColumnsFromFieldDefs(*table);
  FTable = table;
  FieldDefs().SetUpdated(false);
  // Listeners learn of the table just as AttachTable would tell them.
  for (auto& l : EventListeners)
    l(*this, *FTable, true);
}

void TQvDataSet::DefineColumnsFromFieldDefs(TQvDatSTable& table) {
  // Only top-level definitions become columns; child definitions are skipped.
  for (TFieldDef* def : FieldDefs().Flat()) {
    if (def->Parent() != nullptr)
      continue;
    // Size and precision pass through the format options to get the column's type, size,
    // precision, scale and extra attributes.
    const FieldScalePrecision sp = TQvFormatOptions::FieldDefScalePrecision(
        def->DataType(), static_cast<std::uint32_t>(def->Size()), def->Precision());
    const ColumnDefShape shape = FormatOptions().FieldDef2ColumnDef(
        def->DataType(), static_cast<std::uint32_t>(def->Size()), sp.scale, sp.precision);
    TQvDatSColumn& c = table.Columns().Add(def->Name(), shape.data_type);
    c.SetSize(shape.size);
    c.SetPrecision(shape.precision);
    c.SetScale(shape.scale);
    // caBase is always added. Required removes caAllowNull, read-only adds caReadOnly, and an
    // internal-calc field adds caCalculated.
    TQvDataAttributes attrs = c.Attributes() + shape.attributes;
    attrs += TQvDataAttribute::caBase;
    if (def->Required())
      attrs -= TQvDataAttribute::caAllowNull;
    if (def->Attributes().Contains(TFieldAttribute::faReadonly))
      attrs += TQvDataAttribute::caReadOnly;
    if (def->InternalCalcField())
      attrs += TQvDataAttribute::caCalculated;
    if (def->DataType() == TFieldType::ftAutoInc)
      c.SetAutoIncrement(true);
    c.SetAttributes(attrs);
  }
}

void TQvDataSet::CreateDataSet() {
  // Raises if already active. Open then builds the table through PrepareTable.
  CheckInactive();
  Open();
}

// Values are matched to fields by position. Extra values are ignored, and empty variants leave the
// field's initial value.
void TQvDataSet::AppendRecord(const std::vector<Variant>& values) {
  Append();
  try {
    for (std::size_t i = 0; i < values.size() && i < static_cast<std::size_t>(Fields().Count());
         ++i) {
      if (!values[i].IsEmpty())
        Fields()[static_cast<std::int32_t>(i)].SetValue(values[i]);
    }
    Post();
  } catch (...) {
    // Any failure cancels the insert before rethrowing, so the dataset does not stay in insert
    // state.
    Cancel();
    throw;
  }
}

// ---- Opening and closing ----------------------------------------------------------------------

void TQvDataSet::OpenCursor(bool info_query) {
  // The wait spans the whole open, including any file load.
  WaitScope wait([this] { StartWait(); }, [this] { StopWait(); });
  // Per-open flags and caches are reset before anything reads them. FRecordCount of -1 means "not
  // counted yet".
  FFlags -= TQvDataSetFlag::dfColumnAttributesUpdated;
  FFlags -= TQvDataSetFlag::dfDataSetOpened;
  FFlags -= TQvDataSetFlag::dfDataSetOpening;
  FSourceEOF = false;
  FRecordCount = -1;
  FLastField = nullptr;
  FLastColumn = nullptr;
  // A nested dataset attaches its table. Otherwise, unless this is an info query, rows are loaded
  // from the assigned storage or from a file.
  if (DataSetField() != nullptr) {
    AttachNestedTable();
  } else if (!info_query) {
    if (FStorage != nullptr) {
      ReadDataFromStorage(*storage_stream_, storage_file_, *FStorage, false);
    } else if (LoadFromFileAtOpen()) {
      // The file name comes from the resource options, with the storage format chosen from the
      // defaults.
      const std::string file = ResourceOptions().ResolveFileName("");
      TQvManagerStorage storage = ChooseManagerStorage(file, ResourceOptions().DefaultStoreFormat(),
                                                       ResourceOptions().DefaultStoreExt(),
                                                       ResourceOptions().DefaultStoreFormat());
      TFileStream fs(file, TFileMode::fmOpenRead);
      ReadDataFromStorage(fs, file, storage, false);
    }
  }
  TDataSet::OpenCursor(info_query);
}

void TQvDataSet::InternalOpen() {
  // The opening flag is set before any step runs. RecordCount returns 0 while it stays set.
  FFlags += TQvDataSetFlag::dfDataSetOpened;
  FFlags += TQvDataSetFlag::dfDataSetOpening;
  if (FTable == nullptr)
    PrepareTable();
  if (FTable == nullptr)
    ThrowQvError(kLayersDS, {Name()}, 206);
  FTable->Setup(OptionsIntf());
  FTable->UpdateLayout();
  // A memory table has no data source: nothing is fetched.
  FSourceEOF = true;
  IndexDefsToIndexes();
  if (!FIndexFieldNames.empty() || !FLocalIndexName.empty()) {
    try {
      // The local index name is used only when no index field names are set. Example: "A;B" plus
      // "X" gives SwitchOrder("A;B", ""). On failure all three names are cleared, so the next open
      // does not retry the same order.
      SwitchOrder(FIndexFieldNames, FIndexFieldNames.empty() ? FLocalIndexName : "");
    } catch (...) {
      FIndexName.clear();
      FLocalIndexName.clear();
      FIndexFieldNames.clear();
      throw;
    }
  }
  // The fields come before the view chain here: the master link reads them.
  FRecordIndex = -1;
  FPrevRecordIndex = -1;
  // Definitions are read from the table only when stale. Otherwise the existing definitions are
  // checked against the columns.
  if (!FieldDefs().Updated()) {
    InternalInitFieldDefs();
    FieldDefs().SetUpdated(true);
  } else {
    CheckColumnMap();
  }
  CreateFields();
  BindFields(true);
  // Records whether any field holds a nested dataset.
  has_dataset_fields_ = std::any_of(Fields().begin(), Fields().end(), [](const auto& f) {
    return f->DataType() == TFieldType::ftDataSet;
  });
  CreateFieldAggregates();
  PrepareMasterLink();
  BuildFilterView();
  BuildSourceView();
  BindConstraints();
  SetFieldAttributesFromColumns();
  FTable->SetCheckNotNull(UpdateOptions().CheckRequired());
  FTable->SetCheckReadOnly(UpdateOptions().CheckReadOnly());
  // The record buffer is the 8-aligned calc-field area followed by the header. Example: 13 bytes
  // of calc fields give 16 plus sizeof(RecordHeader).
  FBufferSize = static_cast<std::uint32_t>(HeaderOffset() + sizeof(RecordHeader));
  // Key buffers are needed only when a sort view exists.
  if (FSortView != nullptr)
    AllocDatasetKeyBuffers();
  // Disabled constraints (the default of a new dataset) are not enforced on its table.
  FTable->SetEnforceConstraints(ConstraintsEnabled());
  FFlags -= TQvDataSetFlag::dfDataSetOpening;
}

void TQvDataSet::InternalClose() {
  // Captured before the flag is cleared: it decides both the teardown and the save at the end.
  const bool opened = FFlags.Contains(TQvDataSetFlag::dfDataSetOpened);
  if (opened) {
    // The nested datasets show rows of this dataset's records: they close first.
    CloseNestedDataSets();
    FFlags -= TQvDataSetFlag::dfDataSetOpened;
    FFlags -= TQvDataSetFlag::dfDataSetOpening;
    FForceRecBuffer = nullptr;
    // Teardown runs roughly in reverse of InternalOpen: constraints, ranges, aggregates and fields
    // go before indexes and views.
    UnbindConstraints();
    ResetRangeBuffers();
    FRecordCount = -1;
    FreeFieldAggregates();
    BindFields(false);
    if (DefaultFields())
      DestroyFields();
    CloseIndexes();
    ReleaseViews();
    // The range and master-link mechanisms pointed at these rows until the views went.
    FreeDatasetKeyBuffers();
    master_row_.reset();
    master_linked_ = false;
    master_empty_ = false;
    FRecordIndex = -1;
    FPrevRecordIndex = -1;
    FSourceEOF = true;
    // Locate state and any pending new row are dropped, so nothing points into released views.
    FLocateRow.reset();
    FLocateColumns.Clear();
    FLocateNames.clear();
    FNewRow.reset();
    FLastField = nullptr;
    FLastColumn = nullptr;
    nested_parent_row_ = nullptr;
    has_dataset_fields_ = false;
    DetachNestedTable();
  }
  // Persistent fields describe the data themselves: their definitions are derived again from
  // them at the next open. The table stays attached, so a closed memory table keeps its rows.
  if (DataSetField() == nullptr && !DefaultFields() && Fields().Count() > 0) {
    FieldDefs().Clear();
    FieldDefs().SetUpdated(false);
  }
  // Only a dataset that really opened is saved when it closes.
  if (opened && SaveToFileAtClose())
    DoSave(nullptr, "", ResourceOptions().DefaultStoreFormat());
}

bool TQvDataSet::IsCursorOpen() const {
  return FSourceView != nullptr && FSourceView->Active();
}

// ---- The view chain ---------------------------------------------------------------------------

void TQvDataSet::BuildFilterView() {
  // The initializing, editing, calculating and checking states are always included. Each requested
  // change kind adds its row state, with rtHasErrors handled separately.
  TQvDatSRowStates states{RS::rsInitializing, RS::rsEditing, RS::rsCalculating, RS::rsChecking};
  const TQvUpdateRecordTypes changes = FFilterChanges - TQvUpdateRecordType::rtHasErrors;
  if (changes.Contains(TQvUpdateRecordType::rtModified))
    states += RS::rsModified;
  if (changes.Contains(TQvUpdateRecordType::rtInserted))
    states += RS::rsInserted;
  if (changes.Contains(TQvUpdateRecordType::rtUnmodified))
    states += RS::rsUnchanged;
  if (changes.Contains(TQvUpdateRecordType::rtDeleted))
    states += RS::rsDeleted;
  // A states mechanism is needed unless all four change kinds are requested. Example: {rtModified,
  // rtHasErrors} gives changes {rtModified}, states with rsModified, and both need_states and
  // need_errors true.
  const bool need_states =
      changes !=
      TQvUpdateRecordTypes{TQvUpdateRecordType::rtModified, TQvUpdateRecordType::rtInserted,
                           TQvUpdateRecordType::rtDeleted, TQvUpdateRecordType::rtUnmodified};
  const bool need_errors = FFilterChanges.Contains(TQvUpdateRecordType::rtHasErrors);
  const bool need_filter = Filtered() && (!Filter().empty() || OnFilterRecord);
  // Range mechanisms serve both the master link and a range set on a sort view.
  const bool need_range = master_linked_ || (RangeSet() && FSortView != nullptr);
  const bool need_childs = DataSetField() != nullptr;
  childs_mech_ = nullptr;
  // When nothing needs filtering, the filter view is dropped, and FSourceView is cleared if it
  // pointed at that view.
  if (!need_states && !need_errors && !need_filter && !need_range && !need_childs &&
      !NeedOwnView()) {
    if (FFilterView != nullptr) {
      UnbindAggregates();
      TQvDatSView* v = FFilterView;
      FFilterView = nullptr;
      if (FSourceView == v)
        FSourceView = nullptr;
      v->RemRef();
    }
    return;
  }
  if (FFilterView == nullptr) {
    // The table's view list owns the new view, named after the dataset or "_FD_FLT" when unnamed.
    auto v = std::make_unique<TQvDatSView>(*FTable, Name().empty() ? "_FD_FLT" : Name() + "_FLT",
                                           TQvDatSViewCreator::vcDataSetFilter, true);
    FFilterView = &ViewListOf(*FTable).Add(std::move(v));
  } else {
    // A reused view is deactivated before its mechanisms are rebuilt; BuildSourceView activates it
    // again.
    FFilterView->SetActive(false);
    FFilterView->Mechanisms().Clear();
  }
  // Mechanisms are added in the order children, range, filter, states, errors.
  if (need_childs)
    AddChildsMech(*FFilterView);
  if (need_range)
    AddRangeMechs(*FFilterView);
  if (need_filter) {
    TQvExpressionOptions opts;
    // Case-insensitive filtering maps to ekNoCase. Partial compare is on unless foNoPartialCompare
    // is set.
    if (FilterOptions().Contains(TFilterOption::foCaseInsensitive))
      opts += TQvExpressionOption::ekNoCase;
    if (!FilterOptions().Contains(TFilterOption::foNoPartialCompare))
      opts += TQvExpressionOption::ekPartial;
    TQvDatSMechFilter::FilterRowEvent event;
    // The row event is set only when OnFilterRecord exists. Otherwise the filter uses the
    // expression alone.
    if (OnFilterRecord) {
      event = [this](TQvDatSMechFilter&, const TQvDatSRow& row, TQvDatSRowVersion) {
        return FilterRecord(row);
      };
    }
    FFilterView->Mechanisms().AddFilter(Filter(), opts, std::move(event));
  }
  if (need_states)
    FFilterView->Mechanisms().AddStates(states);
  if (need_errors)
    FFilterView->Mechanisms().AddError();
}

void TQvDataSet::BuildSourceView() {
  // The chain is FView, then FSortView, then FFilterView. FSourceView ends as the topmost view
  // present, or the table's full view when no other view exists.
  FSourceView = nullptr;
  if (FSourceViewLocator != nullptr) {
    FSourceViewLocator = nullptr;
  }
  if (FFilterView != nullptr) {
    TQvDatSView* source = FSortView != nullptr ? FSortView : FView;
    if (FFilterView->SourceView() != source)
      FFilterView->SetSourceView(source);
    FSourceView = FFilterView;
  }
  if (FSortView != nullptr) {
    if (FSortView->SourceView() != FView)
      FSortView->SetSourceView(FView);
    // The sort view is activated before the filter view that reads from it.
    FSortView->SetActive(true);
    if (FSourceView == nullptr)
      FSourceView = FSortView;
  }
  if (FFilterView != nullptr)
    FFilterView->SetActive(true);
  if (FSourceView == nullptr)
    FSourceView = FView != nullptr ? FView : &FTable->FullView();
  FSourceView->SetActive(true);
  // Aggregates bind to the final source view, so they see filtered and sorted rows.
  BindAggregates();
}

void TQvDataSet::ReleaseViews() {
  // The locator mechanism is removed from the source view before that pointer is cleared.
  if (FSourceViewLocator != nullptr && FSourceView != nullptr) {
    FSourceView->Mechanisms().Remove(*FSourceViewLocator);
  }
  FSourceViewLocator = nullptr;
  FSourceView = nullptr;
  // Aggregates are unbound before the views they read are released.
  UnbindAggregates();
  childs_mech_ = nullptr;
  if (FFilterView != nullptr) {
    TQvDatSView* v = FFilterView;
    FFilterView = nullptr;
    v->RemRef();
  }
  if (FSortView != nullptr) {
    TQvDatSView* v = FSortView;
    FSortView = nullptr;
    v->RemRef();
  }
}

void TQvDataSet::RefilterOpen() {
  // On a closed dataset the new settings are only stored; InternalOpen builds the chain from them.
  if (!Active())
    return;
  BuildFilterView();
  BuildSourceView();
  // The position is reset and First is called, since the old index may not exist in the rebuilt
  // view.
  FRecordIndex = -1;
  First();
}

void TQvDataSet::SetFilterChanges(TQvUpdateRecordTypes value) {
  if (value == FFilterChanges)
    return;
  // Browse mode is checked before the value changes, so an open edit is dealt with under the old
  // filter.
  if (Active())
    CheckBrowseMode();
  FFilterChanges = value;
  RefilterOpen();
}

void TQvDataSet::SetFiltered(bool value) {
  if (value == Filtered())
    return;
  if (Active())
    CheckBrowseMode();
  TDataSet::SetFiltered(value);
  RefilterOpen();
}

void TQvDataSet::SetFilterText(std::string_view value) {
  if (value == Filter())
    return;
  if (Active())
    CheckBrowseMode();
  TDataSet::SetFilterText(value);
  // Filter text changes the view only while filtering is on.
  if (Filtered())
    RefilterOpen();
}

void TQvDataSet::SetFilterOptions(TFilterOptions value) {
  if (value == FilterOptions())
    return;
  // Unlike the other filter setters, browse mode is not checked here.
  TDataSet::SetFilterOptions(value);
  if (Filtered())
    RefilterOpen();
}

bool TQvDataSet::FilterRecord(const TQvDatSRow& row) {
  // The fields read the row through a buffer of the dataset's own: the framework's spare
  // buffer does not exist yet while the dataset opens.
  const std::size_t size = HeaderOffset() + sizeof(RecordHeader);
  // The buffer grows only when the calc area needs more room, and it is reused across rows.
  if (filter_buffer_size_ < size) {
    filter_buffer_ = std::make_unique<std::byte[]>(size);
    filter_buffer_size_ = size;
  }
  RecordHeader& h = Header(filter_buffer_.get());
  // The header points at the candidate row, so the fields read that row while the event runs.
  h.row = const_cast<TQvDatSRow*>(&row);
  h.position = -1;
  h.flag = TBookmarkFlag::bfCurrent;
  std::byte* const saved_buffer = FForceRecBuffer;
  FForceRecBuffer = filter_buffer_.get();
  const TDataSetState saved_state = SetTempState(TDataSetState::dsFilter);
  // A handler that does not touch accept keeps the row.
  bool accept = true;
  try {
    OnFilterRecord(*this, accept);
  } catch (...) {
    // State and the forced buffer are restored on both paths, so an exception leaves reads aimed
    // at the normal buffer.
    RestoreState(saved_state);
    FForceRecBuffer = saved_buffer;
    throw;
  }
  RestoreState(saved_state);
  FForceRecBuffer = saved_buffer;
  return accept;
}

// ---- Records ----------------------------------------------------------------------------------

std::size_t TQvDataSet::HeaderOffset() const {
  // Rounds up to a multiple of 8. Examples: 13 becomes 16, 16 stays 16, and 0 stays 0.
  return (static_cast<std::size_t>(CalcFieldsSize()) + 7) & ~std::size_t{7};
}

TQvDataSet::RecordHeader& TQvDataSet::Header(std::byte* buffer) const {
  // The header sits right after the calc-field area in every record buffer.
  return *reinterpret_cast<RecordHeader*>(buffer + HeaderOffset());
}

const TQvDataSet::RecordHeader& TQvDataSet::Header(const std::byte* buffer) const {
  return *reinterpret_cast<const RecordHeader*>(buffer + HeaderOffset());
}

void TQvDataSet::InternalInitRecord(std::byte* buffer) {
  RecordHeader& h = Header(buffer);
  // The bfInserted flag makes GetRow return FNewRow for this buffer.
  h.row = nullptr;
  h.position = -1;
  h.flag = TBookmarkFlag::bfInserted;
}

TGetResult TQvDataSet::GetRecord(std::byte* buffer, TGetMode mode, bool do_check) {
  (void)do_check;
  // FRecordIndex runs from -1 (before the first row, BOF) to n (after the last row, EOF).
  if (FSourceView == nullptr)
    return TGetResult::grError;
  const std::int32_t n = FSourceView->Rows().Count();
  switch (mode) {
    case TGetMode::gmCurrent:
      break;
    case TGetMode::gmNext:
      // Example with n = 3: gmNext from 2 gives 3, which is EOF. gmPrior from 3 gives 2, which is
      // OK. gmPrior from -1 stays -1, which is BOF.
      FRecordIndex = FRecordIndex + 1 < n ? FRecordIndex + 1 : n;
      break;
    case TGetMode::gmPrior:
      if (FRecordIndex > n)
        FRecordIndex = n;
      if (FRecordIndex >= 0)
        --FRecordIndex;
      break;
  }
  if (FRecordIndex >= n)
    return TGetResult::grEOF;
  if (FRecordIndex < 0)
    return TGetResult::grBOF;
  RecordHeader& h = Header(buffer);
  h.row = &FSourceView->Rows().GetItemsI(FRecordIndex);
  h.position = FRecordIndex;
  h.flag = TBookmarkFlag::bfCurrent;
  // Calc fields are computed after the header points at the row, since they read through it.
  GetCalcFields(buffer);
  return TGetResult::grOK;
}

void TQvDataSet::InternalFirst() {
  // gmNext then moves to row 0.
  FRecordIndex = -1;
}

void TQvDataSet::InternalLast() {
  // gmPrior then moves to the last row, and an empty or missing view gives EOF at once.
  FRecordIndex = FSourceView != nullptr ? FSourceView->Rows().Count() : 0;
}

std::int32_t TQvDataSet::FindRowPosition(const TQvDatSRow* row, std::int32_t hint) const {
  // Gives -1 when there is no view or no row. The hint is the position tried first.
  if (FSourceView == nullptr || row == nullptr)
    return -1;
  return FSourceView->IndexOfPtr(row, hint);
}

void TQvDataSet::InternalSetToRecord(std::byte* buffer) {
  const RecordHeader& h = Header(buffer);
  // Only records showing a stored row can be positioned; inserted or boundary buffers are ignored.
  if (h.flag != TBookmarkFlag::bfCurrent)
    return;
  const std::int32_t pos = FindRowPosition(h.row, h.position);
  if (pos >= 0) {
    FRecordIndex = pos;
  } else if (FSourceView != nullptr) {
    // The row left the view (deleted or filtered out): its old place.
    FRecordIndex = std::min(h.position, FSourceView->Rows().Count());
  }
}

// The flag lives in the record header, next to the row pointer.
TBookmarkFlag TQvDataSet::GetBookmarkFlag(const std::byte* buffer) const {
  return Header(buffer).flag;
}

void TQvDataSet::SetBookmarkFlag(std::byte* buffer, TBookmarkFlag flag) {
  Header(buffer).flag = flag;
}

void TQvDataSet::GetBookmarkData(const std::byte* buffer, std::span<std::byte> data) const {
  const RecordHeader& h = Header(buffer);
  BookmarkData b;
  b.row = h.row;
  b.position = h.position;
  // The table's result set number is stored so that a later reload can be detected.
  b.result_set = FTable != nullptr ? FTable->Rows().ResultSetNum() : 0;
  // The row is read only when the view still holds it (the position is the first guess).
  b.row_id = FindRowPosition(h.row, h.position) >= 0 ? h.row->RowID() : 0xFFFFFFFFu;
  EncodeBookmark(b, data);
}

void TQvDataSet::SetBookmarkData(std::byte* buffer, std::span<const std::byte> data) {
  // Only the row and position go into the buffer; the flag, result set and row id are not kept
  // there.
  const BookmarkData b = DecodeBookmark(data);
  RecordHeader& h = Header(buffer);
  h.row = b.row;
  h.position = b.position;
}

void TQvDataSet::InternalGotoBookmark(std::span<const std::byte> bookmark) {
  const BookmarkData b = DecodeBookmark(bookmark);
  std::int32_t pos = -1;
  // A row list that was reloaded may hold new rows at the old addresses: check the result set
  // first, then the address, and only then read the row.
  if (FTable != nullptr && b.result_set == FTable->Rows().ResultSetNum())
    pos = FindRowPosition(b.row, b.position);
  // A reused address is caught by comparing the row id as well.
  if (pos >= 0 && FSourceView->Rows().GetItemsI(pos).RowID() != b.row_id)
    pos = -1;
  if (pos < 0) {
    // With dfLockNoBMK set, a lost bookmark leaves the position unchanged instead of raising.
    if (!FFlags.Contains(TQvDataSetFlag::dfLockNoBMK))
      ThrowQvError(kLayersDS, {Name()}, 200);
    return;
  }
  FRecordIndex = pos;
}

bool TQvDataSet::BookmarkValid(const TBookmark& bookmark) {
  // Beyond the checks in InternalGotoBookmark, this also requires the row to belong to this
  // dataset's table.
  if (bookmark.size() != static_cast<std::size_t>(kBookmarkSize) || FTable == nullptr ||
      FSourceView == nullptr)
    return false;
  const BookmarkData b = DecodeBookmark(bookmark);
  if (b.row == nullptr || b.result_set != FTable->Rows().ResultSetNum())
    return false;
  const std::int32_t pos = FindRowPosition(b.row, b.position);
  if (pos < 0)
    return false;
  const TQvDatSRow& row = FSourceView->Rows().GetItemsI(pos);
  return row.Table() == FTable && row.RowID() == b.row_id;
}

int TQvDataSet::CompareBookmarks(const TBookmark& a, const TBookmark& b) {
  // Empty bookmarks sort after non-empty ones, and two empties are equal.
  if (a.empty() && b.empty())
    return 0;
  if (a.empty())
    return 1;
  if (b.empty())
    return -1;
  // An invalid bookmark compares as equal to anything.
  if (!BookmarkValid(a) || !BookmarkValid(b))
    return 0;
  const BookmarkData da = DecodeBookmark(a);
  const BookmarkData db = DecodeBookmark(b);
  const std::int32_t pa = FindRowPosition(da.row, da.position);
  const std::int32_t pb = FindRowPosition(db.row, db.position);
  // Order is the current position in the source view, not the row address.
  return pa < pb ? -1 : (pa > pb ? 1 : 0);
}

TQvDatSRow* TQvDataSet::GetRow(const std::byte* buffer, bool force_buffer_read) const {
  if (buffer == nullptr)
    buffer = FForceRecBuffer != nullptr ? FForceRecBuffer : ActiveBuffer();
  if (buffer == nullptr)
    return nullptr;
  const RecordHeader& h = Header(buffer);
  // A non-current buffer with a pending new row yields that row. Edit, post, cancel and delete
  // pass true to reach the stored row instead.
  if (h.flag != TBookmarkFlag::bfCurrent && FNewRow && !force_buffer_read)
    return FNewRow.get();
  return h.row;
}

// ---- Counting ---------------------------------------------------------------------------------

std::int32_t TQvDataSet::RecordCount() {
  // Returns 0 while opening, since the view chain is not complete yet.
  if (!Active() || FFlags.Contains(TQvDataSetFlag::dfDataSetOpening) || FSourceView == nullptr)
    return 0;
  switch (FetchOptions().RecordCountMode()) {
    case TQvRecordCountMode::cmFetched:
      // cmFetched counts every row of the table, ignoring filters.
      return FTable->Rows().Count();
    case TQvRecordCountMode::cmTotal:
      // cmTotal caches the view's count until post, delete or open resets FRecordCount to -1.
      if (FRecordCount < 0)
        FRecordCount = FSourceView->Rows().Count();
      return FRecordCount;
    default:
      return FSourceView->Rows().Count();
  }
}

std::int32_t TQvDataSet::RecNo() {
  // RecNo is 1-based from the header position, -1 while inserting, and 0 with no buffer or when
  // inactive.
  if (State() == TDataSetState::dsInsert)
    return -1;
  std::byte* b = ActiveBuffer();
  if (b == nullptr || !Active())
    return 0;
  return Header(b).position + 1;
}

void TQvDataSet::SetRecNo(std::int32_t value) {
  CheckBrowseMode();
  const std::int32_t count = FSourceView != nullptr ? FSourceView->Rows().Count() : 0;
  if (count == 0)
    return;
  // The same number is skipped, except value 1 at Bof or value count at Eof, where the view may
  // still need to settle on that row.
  if (value == RecNo() && !(Bof() && value == 1) && !(Eof() && value == count))
    return;
  DoBeforeScroll();
  // Clamped to existing rows. Example with 3 rows: value 0 gives index 0, and value 10 gives index
  // 2.
  FRecordIndex = std::clamp(value - 1, 0, count - 1);
  Resync({TResyncModeItem::rmCenter});
  DoAfterScroll();
}

// ---- Editing ----------------------------------------------------------------------------------

void TQvDataSet::InternalEdit() {
  if (!UpdateOptions().EnableUpdate())
    ThrowQvError(kLayersDS, {Name()}, 213);
  // Reads the stored row even while a new row is pending.
  TQvDatSRow* row = GetRow(nullptr, true);
  if (row == nullptr)
    DatabaseError(kSDataSetEmpty, this);
  row->BeginEdit();
}

void TQvDataSet::InternalInsert() {
  if (!UpdateOptions().EnableInsert())
    ThrowQvError(kLayersDS, {Name()}, 214);
  // The new row stays outside the table, in FNewRow, until the post.
  FNewRow = FTable->NewRow(true);
}

void TQvDataSet::InternalPost() {
  WaitScope wait([this] { StartWait(); }, [this] { StopWait(); });
  if (State() == TDataSetState::dsInsert) {
    if (DataSetField() != nullptr) {
      // The new row goes under the parent record whose rows are shown.
      TQvDatSRow* parent = childs_mech_ != nullptr ? childs_mech_->ParentRow() : nullptr;
      // Raises the empty-dataset error on the parent dataset when there is no parent row to attach
      // to.
      if (parent == nullptr || parent->RowList() == nullptr)
        DatabaseError(kSDataSetEmpty, ParentDataSet() != nullptr
                                          ? static_cast<TComponent*>(ParentDataSet())
                                          : static_cast<TComponent*>(this));
      if (FNewRow->ParentRow() != parent)
        FNewRow->SetParentRow(parent);
    }
    // Add takes ownership, which leaves FNewRow empty.
    TQvDatSRow& row = FTable->Rows().Add(std::move(FNewRow));
    // An appended row mostly lands last in the view: that place is checked before any scan.
    const std::int32_t pos =
        FindRowPosition(&row, FSourceView != nullptr ? FSourceView->Rows().Count() - 1 : -1);
    if (pos >= 0)
      FRecordIndex = pos;
  } else {
    // Edits are finished first. The position is then looked up again starting from the current
    // index, since the row's place in the view may change.
    TQvDatSRow* row = GetRow(nullptr, true);
    if (row != nullptr)
      row->EndEdit();
    const std::int32_t pos = FindRowPosition(row, FRecordIndex);
    if (pos >= 0)
      FRecordIndex = pos;
  }
  // Every post bumps the change count and invalidates the cached total.
  ++change_count_;
  FRecordCount = -1;
}

void TQvDataSet::InternalCancel() {
  // Discarding FNewRow is all an insert cancel needs; the table never saw the row.
  if (State() == TDataSetState::dsInsert) {
    FNewRow.reset();
    return;
  }
  if (TQvDatSRow* row = GetRow(nullptr, true))
    row->CancelEdit();
}

void TQvDataSet::InternalDelete() {
  if (!UpdateOptions().EnableDelete())
    ThrowQvError(kLayersDS, {Name()}, 215);
  TQvDatSRow* row = GetRow(nullptr, true);
  if (row == nullptr)
    return;
  // The flag marks the deletion while Delete runs and is cleared on both paths.
  FFlags += TQvDataSetFlag::dfDeleting;
  try {
    row->Delete();
  } catch (...) {
    FFlags -= TQvDataSetFlag::dfDeleting;
    throw;
  }
  FFlags -= TQvDataSetFlag::dfDeleting;
  ++change_count_;
  FRecordCount = -1;
}

void TQvDataSet::CheckRequiredFields() {
  // When the option is off, required fields are not checked at post.
  if (!UpdateOptions().CheckRequired())
    return;
  TDataSet::CheckRequiredFields();
}

// ---- TQvAdaptedDataSet ------------------------------------------------------------------------

TQvAdaptedDataSet::TQvAdaptedDataSet(TComponent* owner)
    : TQvDataSet(owner), FDatSManager(std::make_unique<TQvDatSManager>()) {
  // The starting count of 1 is the dataset's own reference. GiveUpManager hands the manager over
  // only when the count is above 1.
  FDatSManager->CountRef(1);
  FDatSManager->SetUpdatesRegistry(true);
}

TQvAdaptedDataSet::~TQvAdaptedDataSet() {
  // Repeats the base teardown with the manager still owned, then hands the manager to its other
  // holders or lets the unique_ptr free it.
  Destroying();
  try {
    Close();
  } catch (...) {
  }
  FIndexes->Clear();
  ReleaseTempIndexViews();
  FTable = nullptr;
  FView = nullptr;
  HoldTable(nullptr);
  GiveUpManager(FDatSManager);
}

void TQvAdaptedDataSet::RenewSharedManager() {
  // Acts only when other holders share the manager. They keep the old one, and this dataset starts
  // on a fresh manager set up as in the constructor.
  if (!GiveUpManager(FDatSManager))
    return;
  FDatSManager = std::make_unique<TQvDatSManager>();
  FDatSManager->CountRef(1);
  FDatSManager->SetUpdatesRegistry(true);
}

}  // namespace qv
