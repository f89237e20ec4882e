/*
 * Maintains live views over a table's rows, or over another view's rows, that filter, sort and
 * reduce them through a list of mechanisms. CheckActivation turns the mechanisms on whenever the
 * view becomes live. Rebuild then runs the filters over the candidate rows, applies every sort,
 * runs the post mechanisms and stores the result. Later table and source-view notifications enter
 * HandleNotification and are applied row by row through RowAdded, RowChanged and RowRemoved, which
 * lead to Place and DropAt. Each move is announced as an snViewUpdated notification, which views
 * stacked on this one consume. The view list activates and rebuilds all of a table's views in list
 * order; RegisterViews must run before Create can find that list.
 */
#include "engine/dats_view.h"

#include <algorithm>

#include "engine/dats_aggregate.h"
#include "engine/dats_compare.h"
#include "platform/rtl/exception.h"
#include "support/exception.h"

namespace qv {

using RS = TQvDatSRowState;
using RV = TQvDatSRowVersion;
using LO = TQvLocateOption;
using SO = TQvSortOption;
using CO = TQvCompareDataOption;
using MK = TQvDatSMechanismKind;
using NK = TQvDatSNotificationKind;
using SS = TQvDatSMechSortSource;

namespace {

// Row states shown by a view from Create when the caller passes an empty set; states missing here,
// such as the three importing ones, are left out of the row-state mechanism's set.
constexpr TQvDatSRowStates kDefaultViewStates{RS::rsInitializing, RS::rsInserted, RS::rsModified,
                                              RS::rsUnchanged,    RS::rsEditing,  RS::rsCalculating,
                                              RS::rsChecking};

// True for the three importing states only; HandleNotification ignores state changes into them, as
// it does for rsEditing, so such transitions do not move the row.
bool IsImporting(RS s) {
  return s == RS::rsImportingCurent || s == RS::rsImportingOriginal || s == RS::rsImportingProposed;
}

// Filtering mechanisms of a rebuild (with_post false) or of a row placement (with_post true).
bool IsFilter(const TQvDatSMechBase& m, bool with_post) {
  // Locator mechanisms only steer Locate and never drop rows. With with_post false, post
  // mechanisms are left to the separate PostProcess pass of Rebuild, which gets the whole list;
  // Place passes true and tests a single row against them as well.
  return m.ActualActive() && m.Kinds().Contains(MK::mkFilter) && !m.Locator() &&
         (with_post || !m.Kinds().Contains(MK::mkPost));
}

}  // namespace

// ---- TQvDatSViewRowList ------------------------------------------------------------------------

void TQvDatSViewRowList::Assign(std::vector<TQvDatSRow*>&& rows) {
  // The old contents go first, so the list holds only the new rows afterwards.
  DropAll();
  // Without aggregates the vector is adopted whole and FCapacity grows to its capacity; with
  // aggregates each row is put in through PutRow, one at a time.
  if (Aggregates() == nullptr) {
    FItems = std::move(rows);
    FCapacity = std::max(FCapacity, static_cast<std::int32_t>(FItems.capacity()));
    return;
  }
  for (TQvDatSRow* r : rows)
    PutRow(-1, r);
}

// ---- TQvDatSViewMechList -----------------------------------------------------------------------

TQvDatSMechBase& TQvDatSViewMechList::Add(std::unique_ptr<TQvDatSMechBase> mech) {
  // The reference is taken before the move, because the unique_ptr is empty afterwards and the
  // list owns the mechanism from then on.
  TQvDatSMechBase& m = *mech;
  TQvDatSList::Add(std::move(mech));
  // Every added mechanism is switched on only once it stands in the list.
  m.SetActive(true);
  return m;
}

TQvDatSMechSort& TQvDatSViewMechList::AddSort(std::string_view columns, std::string_view descending,
                                              std::string_view case_insensitive,
                                              TQvSortOptions options) {
  auto m = std::make_unique<TQvDatSMechSort>();
  m->SetColumns(columns);
  m->SetDescendingColumns(descending);
  m->SetCaseInsensitiveColumns(case_insensitive);
  // An empty option set keeps the mechanism's own defaults instead of clearing them.
  if (!options.Empty())
    m->SetSortOptions(options);
  // The cast holds because Add returns the very object built above.
  return static_cast<TQvDatSMechSort&>(Add(std::move(m)));
}

TQvDatSMechSort& TQvDatSViewMechList::AddSort(std::string_view expression, TQvSortOptions options) {
  auto m = std::make_unique<TQvDatSMechSort>();
  m->SetExpression(expression);
  if (!options.Empty())
    m->SetSortOptions(options);
  return static_cast<TQvDatSMechSort&>(Add(std::move(m)));
}

TQvDatSMechFilter& TQvDatSViewMechList::AddFilter(std::string_view expression,
                                                  TQvExpressionOptions options,
                                                  TQvDatSMechFilter::FilterRowEvent callback) {
  auto m = std::make_unique<TQvDatSMechFilter>();
  m->SetExpression(expression);
  m->SetOptions(options);
  // An empty callback leaves the mechanism's default filter-row handler untouched.
  if (callback)
    m->SetOnFilterRow(std::move(callback));
  return static_cast<TQvDatSMechFilter&>(Add(std::move(m)));
}

TQvDatSMechRowState& TQvDatSViewMechList::AddStates(TQvDatSRowStates states) {
  auto m = std::make_unique<TQvDatSMechRowState>();
  m->SetRowStates(states);
  return static_cast<TQvDatSMechRowState&>(Add(std::move(m)));
}

TQvDatSMechDistinct& TQvDatSViewMechList::AddDistinct(std::int32_t column_count) {
  auto m = std::make_unique<TQvDatSMechDistinct>();
  m->SetColumnCount(column_count);
  return static_cast<TQvDatSMechDistinct&>(Add(std::move(m)));
}

TQvDatSMechError& TQvDatSViewMechList::AddError() {
  return static_cast<TQvDatSMechError&>(Add(std::make_unique<TQvDatSMechError>()));
}

// A row passes only if every mechanism of the list accepts it, checked in list order and stopping
// at the first refusal; an empty list accepts every row.
bool TQvDatSViewMechList::AcceptRow(const TQvDatSRow& row, TQvDatSRowVersion version) {
  for (std::int32_t i = 0; i < Count(); ++i)
    if (!ItemsI(i).AcceptRow(row, version))
      return false;
  return true;
}

// Each mechanism is switched off through its flag and CheckActivation while it still stands in the
// list, so its deactivation runs before the list destroys it.
void TQvDatSViewMechList::Clear() {
  for (std::int32_t i = 0; i < Count(); ++i) {
    TQvDatSMechBase& m = ItemsI(i);
    m.FActive = false;
    m.CheckActivation();
  }
  TQvDatSList::Clear();
}

// Only metadata changes reach the mechanisms here; data notifications are handled by the view
// itself.
void TQvDatSViewMechList::HandleNotification(const TQvDatSNotifyParam& param) {
  if (param.FReason != TQvDatSNotificationReason::srMetaChange)
    return;
  TQvDatSList::HandleNotification(param);
}

// ---- TQvDatSView: life and activation
// ------------------------------------------------------------

TQvDatSView::TQvDatSView() : TQvDatSNamedObject("TQvDatSView"), mechs_(this), rows_(this) {}

// count_ref starts the reference count at one for an owner that later calls RemRef. The name is
// made unique among the table's views, but the view is not added to that list here.
TQvDatSView::TQvDatSView(TQvDatSTable& table, std::string_view base_name,
                         TQvDatSViewCreator creator, bool count_ref)
    : TQvDatSView() {
  FCreator = creator;
  if (count_ref)
    refs_.CountRef(1);
  StoreName(table.Views().BuildUniqueName(base_name));
}

// Aggregates go first, before the flag drops and the rows they were computed over are cleared.
TQvDatSView::~TQvDatSView() {
  aggregates_.reset();
  FActive = false;
  rows_.Clear();
  FFindRow.reset();
}

// Mechanisms are added as sort, filter, row states; that order matters, since Rebuild applies the
// sorts in list order. FActive is set directly, so activation runs only once the list takes the
// view in (DoListInserted).
TQvDatSView& TQvDatSView::Create(TQvDatSTable& table, std::string_view filter,
                                 std::string_view sort, TQvDatSRowStates states) {
  auto v = std::make_unique<TQvDatSView>();
  if (!sort.empty())
    v->mechs_.AddSort(sort);
  if (!filter.empty())
    v->mechs_.AddFilter(filter);
  v->mechs_.AddStates(states.Empty() ? kDefaultViewStates : states);
  v->FActive = true;
  // Only the list type that RegisterViews installs can hold views; any other list type gives the
  // error below.
  auto* list = dynamic_cast<TQvDatSViewList*>(&table.Views());
  if (list == nullptr)
    throw Exception("The views unit is not registered (RegisterViews)");
  return list->Add(std::move(v));
}

// Null when the view has no owner or its owner is another kind of list.
TQvDatSViewList* TQvDatSView::ViewList() const {
  return dynamic_cast<TQvDatSViewList*>(Owner());
}

TQvDatSTable* TQvDatSView::Table() const {
  TQvDatSViewList* list = ViewList();
  return list ? list->Owner()->AsTable() : nullptr;
}

// Live only when the own flag is set and the owning list is active. With a source view, that
// source must be live and belong to the same table, which recursively checks the whole chain down
// to a base view.
bool TQvDatSView::ActualActive() const {
  TQvDatSViewList* list = ViewList();
  if (!FActive || list == nullptr || !list->Active())
    return false;
  if (FSourceView == nullptr)
    return true;
  return FSourceView->ActualActive() && FSourceView->Table() == Table();
}

// The whole list is rechecked, not only this view, since views stacked on this one change their
// ActualActive with it. On failure the flag returns to its old value and this view is rechecked
// once, with a second error swallowed, before the first error is rethrown.
void TQvDatSView::SetActive(bool value) {
  const bool was = FActive;
  FActive = value;
  try {
    if (TQvDatSViewList* list = ViewList()) {
      list->CheckActivations();
    } else {
      CheckActivation();
    }
  } catch (...) {
    // A view this call was switching fails back to what it was.
    if (FActive != was) {
      FActive = was;
      try {
        CheckActivation();
      } catch (...) {
      }
    }
    throw;
  }
}

// Acts only when ActualActive has changed since the last pass, tracked in prev_actual_active_.
// Sorts are activated first, so that ChooseSortingMechanism sees their final state before the
// remaining mechanisms activate. While activating_ is set, HandleNotification ignores
// mechanism-state notifications raised by this pass.
void TQvDatSView::CheckActivation() {
  const bool now = ActualActive();
  if (now == prev_actual_active_)
    return;
  prev_actual_active_ = now;
  activating_ = true;
  try {
    NotificationLock lock(*this);
    FFindRow.reset();
    for (std::int32_t i = 0; i < mechs_.Count(); ++i)
      if (mechs_.ItemsI(i).Kinds().Contains(MK::mkSort))
        mechs_.ItemsI(i).CheckActivation();
    ChooseSortingMechanism();
    for (std::int32_t i = 0; i < mechs_.Count(); ++i)
      if (!mechs_.ItemsI(i).Kinds().Contains(MK::mkSort))
        mechs_.ItemsI(i).CheckActivation();
  } catch (...) {
    // A mechanism that cannot activate (an unknown column, a bad expression) has turned itself
    // off: the view comes up without it, and the error passes.
    activating_ = false;
    sorting_ = nullptr;
    // Flipping the remembered state makes the recursive call see a change and run a full pass
    // again, this time without the mechanism that failed.
    prev_actual_active_ = !now;
    MarkOutdated();
    try {
      CheckActivation();
    } catch (...) {
      // Another mechanism failed as well and turned itself off in that pass: it is reported
      // through the first error.
    }
    throw;
  }
  activating_ = false;
  // A live view builds its rows unless they are already current; a view that went inactive drops
  // them and stays outdated.
  if (now) {
    if (!Actual())
      Rebuild();
  } else {
    MarkOutdated();
  }
}

// The scan runs from the end, so the last active sort wins, which is the one Rebuild applies last
// and the one that decides the final order. Sort-kind mechanisms that do not implement
// IQvDatSMechSort are passed over.
void TQvDatSView::ChooseSortingMechanism() {
  sorting_ = nullptr;
  for (std::int32_t i = mechs_.Count() - 1; i >= 0; --i) {
    TQvDatSMechBase& m = mechs_.ItemsI(i);
    if (m.ActualActive() && m.Kinds().Contains(MK::mkSort)) {
      if (auto* s = dynamic_cast<IQvDatSMechSort*>(&m)) {
        sorting_ = s;
        return;
      }
    }
  }
}

// Without a sort of its own, a view keeps its source's order, so the source's sort (recursively)
// stands for it.
IQvDatSMechSort* TQvDatSView::SortingMechanism() const {
  if (sorting_ != nullptr)
    return sorting_;
  return FSourceView ? FSourceView->SortingMechanism() : nullptr;
}

// Besides dropping the rows, both positions return to -1, meaning none, and fresh_ turns false, so
// the view list's Rebuild will not skip this view.
void TQvDatSView::MarkOutdated() {
  FState += TQvDatSViewState::vsOutdated;
  rows_.Clear();
  FProposedPosition = -1;
  FLastUpdatePosition = -1;
  fresh_ = false;
}

// Unlike MarkOutdated, this leaves FProposedPosition and FLastUpdatePosition as they are.
void TQvDatSView::Clear() {
  rows_.Clear();
  FState += TQvDatSViewState::vsOutdated;
  fresh_ = false;
}

// For example, with A over B, calling B.SetSourceView(A) finds B in A's chain and throws, since
// the call would close a loop.
void TQvDatSView::SetSourceView(TQvDatSView* value) {
  if (value == FSourceView)
    return;
  // A view may not stand on itself, directly or through other views.
  if (value != nullptr && (value == this || value->InSourceChain(this)))
    ThrowQvError(kLayersStan, {value->Name()}, 712);
  // The view is switched off before the swap and stays off until SetActive(true) is called.
  SetActive(false);
  FSourceView = value;
  TQvDatSViewList* list = ViewList();
  // The source is moved ahead of this view because CheckActivations and the list's Rebuild walk
  // the list in order. With this view at 1 and its source at 3, the source moves to 1 and this
  // view to 2.
  if (value != nullptr && list != nullptr && value->ViewList() == list) {
    std::int32_t me = list->IndexOf(*this), src = list->IndexOf(*value);
    if (src > me)
      list->MoveTo(src, me);
  }
}

// The walk starts at the source, not at this view, so the view itself is found only through a
// loop.
bool TQvDatSView::InSourceChain(const TQvDatSView* view) const {
  for (const TQvDatSView* v = FSourceView; v != nullptr; v = v->FSourceView)
    if (v == view)
      return true;
  return false;
}

// The sort is chosen again before the rows are dropped, so the rebuild and later placements use
// the current one.
void TQvDatSView::MechanismChanged() {
  ChooseSortingMechanism();
  MarkOutdated();
  if (ActualActive())
    Rebuild();
}

// ---- Rebuild
// --------------------------------------------------------------------------------------

void TQvDatSView::Rebuild() {
  // vsProcessing keeps notifications raised during a build or placement from starting a second
  // build inside it.
  if (FState.Contains(TQvDatSViewState::vsProcessing))
    return;
  if (!ActualActive()) {
    MarkOutdated();
    return;
  }
  TQvDatSTable& table = *Table();
  FState += TQvDatSViewState::vsProcessing;
  try {
    std::span<TQvDatSRow* const> cand =
        FSourceView ? std::span<TQvDatSRow* const>(FSourceView->rows_.Vector())
                    : table.Rows().Items();
    std::vector<TQvDatSRow*> out;
    std::int32_t first = 0;
    const std::int32_t fetch_start = table.Rows().LastRowCount();
    // During a fetch into a current, unsorted base view, the rows already shown are kept and only
    // the rows from LastRowCount onward are scanned. With LastRowCount 100 and 150 table rows,
    // first is 100 and last is 149, and only those 50 rows are filtered and appended.
    if (FSourceView == nullptr && table.IsFetching() && fetch_start >= 0 &&
        fetch_start <= table.Rows().Count() && SortingMechanism() == nullptr && Actual()) {
      out = rows_.Vector();
      first = fetch_start;
    }
    std::int32_t last = static_cast<std::int32_t>(cand.size()) - 1;
    std::vector<TQvDatSMechBase*> filters;
    bool own_list = false;  // the candidates are not the source's rows
    bool list_set = false;  // a mechanism with its own list set the range: ask no other
    // Every rebuild filter is collected for the row test, and each may narrow the range through
    // GetRange. A span that differs from the candidates replaces them and drops the kept fetch
    // rows, which came from the old list. A range within the same span is intersected with the
    // current one: 10..40 and 25..60 give 25..40.
    for (std::int32_t i = 0; i < mechs_.Count(); ++i) {
      TQvDatSMechBase& m = mechs_.ItemsI(i);
      if (!IsFilter(m, false))
        continue;
      filters.push_back(&m);
      if (list_set)
        continue;
      std::span<TQvDatSRow* const> c = cand;
      std::int32_t f = first, l = last;
      if (!m.GetRange(c, f, l))
        continue;
      const bool replaced = c.data() != cand.data() || c.size() != cand.size();
      if (replaced || m.Kinds().Contains(MK::mkHasList)) {
        // A list of its own: the rows kept from a fetch are not among its candidates.
        own_list = true;
        if (replaced)
          out.clear();
        cand = c;
        first = f;
        last = l;
        list_set = m.Kinds().Contains(MK::mkHasList);
      } else {
        first = std::max(first, f);
        last = std::min(last, l);
      }
    }
    if (last >= first)
      out.reserve(out.size() + static_cast<std::size_t>(last - first + 1));
    for (std::int32_t i = first; i <= last; ++i) {
      TQvDatSRow* r = cand[static_cast<std::size_t>(i)];
      // Rows in rsChecking never enter a rebuilt list.
      if (r->RowState() == RS::rsChecking)
        continue;
      bool ok = true;
      for (TQvDatSMechBase* m : filters) {
        if (!m->AcceptRow(*r, RV::rvDefault)) {
          ok = false;
          break;
        }
      }
      if (ok)
        out.push_back(r);
    }
    // Every active sort is applied in list order, so the last one decides the final order;
    // last_sort records it.
    IQvDatSMechSort* last_sort = nullptr;
    for (std::int32_t i = 0; i < mechs_.Count(); ++i) {
      TQvDatSMechBase& m = mechs_.ItemsI(i);
      if (m.ActualActive() && m.Kinds().Contains(MK::mkSort))
        if (auto* s = dynamic_cast<IQvDatSMechSort*>(&m)) {
          s->Sort(out);
          last_sort = s;
        }
    }
    // Post mechanisms work on the whole filtered and sorted list at once.
    bool post_processed = false;
    for (std::int32_t i = 0; i < mechs_.Count(); ++i) {
      TQvDatSMechBase& m = mechs_.ItemsI(i);
      if (m.ActualActive() && m.Kinds().Contains(MK::mkFilter) && m.Kinds().Contains(MK::mkPost) &&
          !m.Locator()) {
        m.PostProcess(out);
        post_processed = true;
      }
    }
    // Rows kept in the source's order, none left out: the same list as the source's.
    mirror_ = FSourceView != nullptr && !own_list && last_sort == nullptr && !post_processed &&
              out.size() == FSourceView->rows_.Vector().size();
    mirror_stamp_ = mirror_ ? FSourceView->rows_.Stamp() : 0;
    rows_.Assign(std::move(out));
    // The heads of the sort that ordered the rows last serve searches while the rows stand.
    for (std::int32_t i = 0; i < mechs_.Count(); ++i) {
      if (auto* s = dynamic_cast<TQvDatSMechSort*>(&mechs_.ItemsI(i)))
        s->AdoptHeads(s == last_sort && !post_processed);
    }
    FState -= TQvDatSViewState::vsOutdated;
    FState -= TQvDatSViewState::vsProcessing;
    fresh_ = true;
    built_locale_ = table.Locale();
    built_case_ = table.CaseSensitive();
  } catch (...) {
    FState -= TQvDatSViewState::vsProcessing;
    MarkOutdated();
    throw;
  }
  // After the rows stand: an aggregate that fails keeps its error and leaves the view built.
  if (aggregates_)
    aggregates_->RecalcForRebuild();
}

// The aggregate list is created on first request and lives until the view is destroyed.
TQvDatSAggregateList& TQvDatSView::Aggregates() {
  if (!aggregates_)
    aggregates_ = std::make_unique<TQvDatSAggregateList>(*this);
  return *aggregates_;
}

// ---- Incremental maintenance
// ---------------------------------------------------------------------

void TQvDatSView::HandleNotification(const TQvDatSNotifyParam& param) {
  TQvDatSTable* table = Table();
  if (table == nullptr)
    return;
  switch (param.FKind) {
    // A change of a mechanism of this view, or of any view below it in its source chain, rebuilds
    // this view. During CheckActivation's own pass such changes are ignored.
    case NK::snMechanismStateChanged: {
      if (activating_)
        return;
      auto* m = dynamic_cast<TQvDatSMechBase*>(param.FParam1);
      if (m != nullptr && (m->View() == this || InSourceChain(m->View())))
        MechanismChanged();
      return;
    }
    case NK::snObjectInserted:
    case NK::snObjectRemoved:
      // A mechanism may hold a row of any table (a parent or child row): it lets go first.
      if (param.FKind == NK::snObjectRemoved && mechs_.Count() > 0 && param.FParam2 != nullptr) {
        if (auto* list = dynamic_cast<const TQvDatSTableRowList*>(param.FParam1))
          LetGoOfRow(*list, static_cast<const TQvDatSRow*>(param.FParam2));
      }
      // Only base views take inserts and removals of their table's rows directly; stacked views
      // receive them as snViewUpdated from their source, in the source's order. FProposedPosition
      // serves as the hint for an insert.
      if (param.FParam1 == &table->Rows()) {
        if (FSourceView != nullptr)
          return;
        auto* row = static_cast<TQvDatSRow*>(param.FParam2);
        if (param.FKind == NK::snObjectInserted) {
          RowAdded(*row, FProposedPosition);
        } else {
          RowRemoved(*row);
        }
        return;
      }
      break;
    case NK::snRowStateChanged:
    case NK::snRowErrorStateChanged: {
      if (FSourceView != nullptr)
        return;
      auto* row = static_cast<TQvDatSRow*>(param.FParam1);
      // Rows of other tables, and rows that are not in a row list, are ignored.
      if (row == nullptr || row->Table() != table || row->RowList() == nullptr)
        return;
      // Changes into editing or an importing state wait for a later change; error-state changes
      // are always applied.
      if (param.FKind == NK::snRowStateChanged &&
          (row->RowState() == RS::rsEditing || IsImporting(row->RowState())))
        return;
      RowChanged(*row);
      return;
    }
    case NK::snStructureChanged:
      // A null row tells the mechanisms to let go of every row of that emptied list.
      if (mechs_.Count() > 0) {
        // An emptied row list freed its rows.
        auto* list = dynamic_cast<const TQvDatSTableRowList*>(param.FParam1);
        if (list != nullptr && list->Count() == 0)
          LetGoOfRow(*list, nullptr);
      }
      // A base view rebuilds on a structure change of its table or its row list; a stacked view
      // rebuilds on one of its source view.
      if ((FSourceView == nullptr && (param.FParam1 == &table->Rows() || param.FParam1 == table)) ||
          (FSourceView != nullptr && param.FParam1 == FSourceView)) {
        MarkOutdated();
        if (ActualActive())
          Rebuild();
      }
      return;
    case NK::snViewUpdated: {
      // FValue holds the address of the update that Report builds on its stack, so it is read
      // during this call and never kept.
      if (FSourceView == nullptr || param.FParam1 != FSourceView || param.FValue == 0)
        return;
      const auto& u = *reinterpret_cast<const TQvDatSViewUpdate*>(param.FValue);
      switch (u.FKind) {
        case TQvDatSViewUpdate::Kind::kAdded:
          RowAdded(*u.FRow, SourceHint(*u.FRow, u.FNewPosition));
          break;
        case TQvDatSViewUpdate::Kind::kChanged:
          RowChanged(*u.FRow);
          break;
        case TQvDatSViewUpdate::Kind::kRemoved:
          RowRemoved(*u.FRow);
          break;
      }
      return;
    }
    default:
      break;
  }
  // Metadata changes that no case above consumed go on to the mechanisms.
  if (param.FReason == TQvDatSNotificationReason::srMetaChange)
    mechs_.HandleNotification(param);
}

// Walks from this view down the source chain to the view that owns rows. Each step must be fresh,
// a mirror of its source, and see the stamp it recorded at build time. For C over B over A, asked
// with A's rows: true only if C mirrors B and B mirrors A, both unchanged. A chain that never
// reaches rows ends at a base view and gives false.
bool TQvDatSView::SameRowsAs(const TQvDatSViewRowList& rows) const {
  for (const TQvDatSView* v = this; &v->rows_ != &rows; v = v->FSourceView) {
    if (!v->fresh_ || !v->mirror_ || v->FSourceView == nullptr ||
        v->FSourceView->rows_.Stamp() != v->mirror_stamp_)
      return false;
  }
  return true;
}

void TQvDatSView::LetGoOfRow(const TQvDatSTableRowList& list, const TQvDatSRow* row) {
  for (std::int32_t i = 0; i < mechs_.Count(); ++i)
    mechs_.ItemsI(i).RowLeft(list, row);
}

// Example: source rows a, b, c, d and this view a, d; c is added at source position 2. Position 0
// (a) matches mine[0], so j becomes 1; position 1 (b) does not match mine[1] (d). The result is 1,
// so c goes between a and d.
std::int32_t TQvDatSView::SourceHint(const TQvDatSRow& row, std::int32_t source_position) const {
  // Without an order of its own, a view over a source view keeps the source's order: the row
  // goes behind the rows of this view that stand before it in the source.
  if (SortingMechanism() != nullptr || FSourceView == nullptr)
    return -1;
  const std::vector<TQvDatSRow*>& src = FSourceView->rows_.Vector();
  const std::vector<TQvDatSRow*>& mine = rows_.Vector();
  // A stale position gives -1, which makes Place append the row at the end.
  if (source_position < 0 || source_position >= static_cast<std::int32_t>(src.size()) ||
      src[static_cast<std::size_t>(source_position)] != &row)
    return -1;
  std::size_t j = 0;
  for (std::int32_t i = 0; i < source_position && j < mine.size(); ++i)
    if (mine[j] == src[static_cast<std::size_t>(i)])
      ++j;
  return static_cast<std::int32_t>(j);
}

// Example of the walk: table rows p, q, r, s and view rows p, s; for r, p matches and j becomes 1,
// q does not match, and the walk stops at r, giving 1. A RowID-ordered list is searched by RowID
// instead, and the table's last row goes straight to the end.
std::int32_t TQvDatSView::TablePosition(const TQvDatSRow& row) const {
  // Without a sort or a source, the view follows the table's row order: the row goes behind
  // the view's rows that stand before it in the table.
  const std::int32_t n = rows_.Count();
  if (FSourceView != nullptr)
    return n;
  const TQvDatSTableRowList& list = Table()->Rows();
  const std::vector<TQvDatSRow*>& mine = rows_.Vector();
  if (list.RowIDOrdered()) {
    auto it =
        std::lower_bound(mine.begin(), mine.end(), row.RowID(),
                         [](const TQvDatSRow* r, std::uint32_t id) { return r->RowID() < id; });
    return static_cast<std::int32_t>(it - mine.begin());
  }
  if (n > 0 && list.Last() == &row)
    return n;
  std::size_t j = 0;
  for (TQvDatSRow* r : list.Items()) {
    if (r == &row)
      break;
    if (j < mine.size() && mine[j] == r)
      ++j;
  }
  return static_cast<std::int32_t>(j);
}

// A proposed position is used once and only if the row actually stands there. Expression sorts
// cannot search by previous values, and search errors fall back to the scan. The result is -1 when
// the view does not hold the row.
std::int32_t TQvDatSView::FindOldPosition(TQvDatSRow& row) {
  const std::int32_t pp = FProposedPosition;
  FProposedPosition = -1;
  if (pp >= 0 && pp < rows_.Count() && &rows_.GetItemsI(pp) == &row)
    return pp;
  // The row stands where its previous values put it: a search by those values and the row id
  // finds it in a sorted view; a scan settles everything else.
  IQvDatSMechSort* sort = SortingMechanism();
  if (sort != nullptr && sort->SortSource() != SS::ssExpression && row.HasVersion(RV::rvPrevious)) {
    bool found = false;
    std::int32_t index = -1;
    TQvLocateOptions lo{LO::loUseRowID};
    try {
      sort->Search(rows_.Vector(), row, RV::rvPrevious, found, index, lo, -1, nullptr, nullptr);
    } catch (const EQvException&) {
      found = false;
    }
    if (found && index >= 0 && index < rows_.Count() && &rows_.GetItemsI(index) == &row)
      return index;
  }
  return rows_.TQvDatSRowListBase::IndexOf(row);
}

void TQvDatSView::RowAdded(TQvDatSRow& row, std::int32_t hint) {
  fresh_ = false;
  // An inactive view only drops its rows and waits for a rebuild.
  if (!ActualActive()) {
    MarkOutdated();
    return;
  }
  // While a rebuild or placement runs, the notification is dropped.
  if (FState.Contains(TQvDatSViewState::vsProcessing))
    return;
  FProposedPosition = -1;
  Place(row, true, hint, -1);
}

// Any active non-locator post mechanism counts here, whether or not it is also of filter kind.
bool TQvDatSView::HasPostFilter() const {
  for (std::int32_t i = 0; i < mechs_.Count(); ++i) {
    const TQvDatSMechBase& m = mechs_.ItemsI(i);
    if (m.ActualActive() && m.Kinds().Contains(MK::mkPost) && !m.Locator())
      return true;
  }
  return false;
}

void TQvDatSView::RebuildForDependants() {
  // A distinct view that loses a row may have to show another row of the same key, which only
  // a new pass finds; the views built on it then rebuild too.
  MarkOutdated();
  Rebuild();
  Notify(NK::snStructureChanged, TQvDatSNotificationReason::srDataChange, this);
}

// With a post mechanism, a row cannot be judged alone: a single distinct mechanism with a sort
// takes the per-key path, and anything else forces a full rebuild.
void TQvDatSView::RowChanged(TQvDatSRow& row) {
  fresh_ = false;
  if (!ActualActive()) {
    MarkOutdated();
    return;
  }
  if (FState.Contains(TQvDatSViewState::vsProcessing))
    return;
  if (HasPostFilter()) {
    if (const TQvDatSMechDistinct* d = RowWiseDistinct()) {
      DistinctRowChanged(*d, row);
    } else {
      RebuildForDependants();
    }
    return;
  }
  const std::int32_t old = FindOldPosition(row);
  Place(row, false, -1, old);
}

void TQvDatSView::RowRemoved(TQvDatSRow& row) {
  fresh_ = false;
  if (!ActualActive()) {
    MarkOutdated();
    return;
  }
  if (HasPostFilter()) {
    if (const TQvDatSMechDistinct* d = RowWiseDistinct()) {
      DistinctRowRemoved(*d, row);
      return;
    }
  }
  // A row this view never showed needs no work.
  const std::int32_t old = FindOldPosition(row);
  if (old < 0)
    return;
  if (HasPostFilter()) {
    // The row is still in the rows: take it out first, the rebuild does not see it (it left
    // the table or its source).
    rows_.Delete(old);
    RebuildForDependants();
    return;
  }
  DropAt(old, row);
}

// Aggregates are told before the delete, while the row still stands at index; the report carries
// -1 as the new position.
void TQvDatSView::DropAt(std::int32_t index, TQvDatSRow& row) {
  if (aggregates_)
    aggregates_->RowRemoving(index);
  rows_.Delete(index);
  Report(TQvDatSViewUpdate::Kind::kRemoved, row, -1, index);
}

// ---- Distinct views, row by row
// A distinct view shows, of each key, the row a rebuild keeps. A change touches at most two
// keys: the row's new one (the row may now be the one to show, in place of another) and its
// previous one (when the row showed it and moved away, the next row of that key shows).

TQvDatSMechDistinct* TQvDatSView::RowWiseDistinct() const {
  // Null whenever the per-key path cannot stand in for a rebuild: an active mechanism with its own
  // list, a post mechanism that is not distinct, a second post mechanism, or a distinct mechanism
  // without a sort.
  TQvDatSMechDistinct* found = nullptr;
  for (std::int32_t i = 0; i < mechs_.Count(); ++i) {
    TQvDatSMechBase& m = mechs_.ItemsI(i);
    if (!m.ActualActive() || m.Locator())
      continue;
    if (m.Kinds().Contains(MK::mkHasList))
      return nullptr;
    if (m.Kinds().Contains(MK::mkPost)) {
      auto* d = dynamic_cast<TQvDatSMechDistinct*>(&m);
      if (d == nullptr || found != nullptr)
        return nullptr;
      found = d;
    }
  }
  return found != nullptr && found->SortMech() != nullptr ? found : nullptr;
}

// Scans every candidate of the key, that is the first KeyCount sort columns compared with the key
// row's given version, that passes every rebuild filter, and keeps the first one in sort order.
// Ties go to the lower RowID: of two equal rows with ids 7 and 4, row 4 is chosen. The skipped row
// never qualifies.
TQvDatSRow* TQvDatSView::DistinctChoice(const TQvDatSMechDistinct& distinct, const TQvDatSRow& key,
                                        TQvDatSRowVersion version, const TQvDatSRow* skip) const {
  IQvDatSMechSort& sort = *distinct.SortMech();
  const TQvLocateOptions lo = distinct.KeyOptions();
  std::span<TQvDatSRow* const> cand =
      FSourceView ? std::span<TQvDatSRow* const>(FSourceView->rows_.Vector())
                  : Table()->Rows().Items();
  TQvDatSRow* best = nullptr;
  for (TQvDatSRow* r : cand) {
    if (r == skip || r->RowState() == RS::rsChecking)
      continue;
    if (sort.CompareKey(*r, key, version, lo, distinct.KeyCount(), nullptr, nullptr) != 0)
      continue;
    bool ok = true;
    for (std::int32_t i = 0; i < mechs_.Count() && ok; ++i) {
      TQvDatSMechBase& m = mechs_.ItemsI(i);
      ok = !IsFilter(m, false) || m.AcceptRow(*r, RV::rvDefault);
    }
    if (!ok)
      continue;
    if (best != nullptr) {
      const int c = sort.CompareRowsSorted(*r, *best, -1);
      if (c > 0 || (c == 0 && r->RowID() >= best->RowID()))
        continue;
    }
    best = r;
  }
  return best;
}

// Drops the first shown row, other than skip, whose key matches; a scan is used because an edited
// row may still stand where its previous values put it.
void TQvDatSView::DropDistinctPeer(const TQvDatSMechDistinct& distinct, const TQvDatSRow& key,
                                   TQvDatSRowVersion version, const TQvDatSRow* skip) {
  IQvDatSMechSort& sort = *distinct.SortMech();
  const TQvLocateOptions lo = distinct.KeyOptions();
  // A scan: an edited row may still stand at the place of its previous values.
  for (std::int32_t i = 0; i < rows_.Count(); ++i) {
    TQvDatSRow& r = rows_.GetItemsI(i);
    if (&r != skip &&
        sort.CompareKey(r, key, version, lo, distinct.KeyCount(), nullptr, nullptr) == 0) {
      DropAt(i, r);
      return;
    }
  }
}

// Nothing happens for no choice or a choice already shown; the key's current row is dropped first,
// so each key shows once.
void TQvDatSView::ShowDistinctChoice(const TQvDatSMechDistinct& distinct, TQvDatSRow* choice) {
  if (choice == nullptr || rows_.TQvDatSRowListBase::IndexOf(*choice) >= 0)
    return;
  DropDistinctPeer(distinct, *choice, RV::rvDefault, choice);
  Place(*choice, true, -1, -1);
}

void TQvDatSView::DistinctRowChanged(const TQvDatSMechDistinct& distinct, TQvDatSRow& row) {
  // The old position is found before anything moves, while the row may still stand at its previous
  // place.
  const std::int32_t old = FindOldPosition(row);
  TQvDatSRow* choice = DistinctChoice(distinct, row, RV::rvDefault, nullptr);
  if (old < 0) {
    // A row that was not shown shows only as its key's new choice.
    if (choice == &row)
      ShowDistinctChoice(distinct, &row);
    return;
  }
  // The row becomes its key's shown row: the key's other row goes, and the row is re-placed from
  // its current index, which the drop may have shifted.
  if (choice == &row) {
    DropDistinctPeer(distinct, row, RV::rvDefault, &row);
    Place(row, false, -1, rows_.TQvDatSRowListBase::IndexOf(row));
  } else {
    DropAt(old, row);
    ShowDistinctChoice(distinct, choice);
  }
  // The row showed its previous key: when it no longer does, that key's next row shows.
  const bool shown = rows_.TQvDatSRowListBase::IndexOf(row) >= 0;
  // Without a previous version, the current values stand in for the previous key, and the
  // comparison below then matches.
  const RV before = row.HasVersion(RV::rvPrevious) ? RV::rvPrevious : RV::rvDefault;
  // Still shown under an unchanged key: the previous key is the same one and is already settled.
  if (shown && distinct.SortMech()->CompareKey(row, row, before, distinct.KeyOptions(),
                                               distinct.KeyCount(), nullptr, nullptr) == 0)
    return;
  ShowDistinctChoice(distinct, DistinctChoice(distinct, row, before, &row));
}

// Removing a shown row lets the next row of its key show, the removed row excluded.
void TQvDatSView::DistinctRowRemoved(const TQvDatSMechDistinct& distinct, TQvDatSRow& row) {
  const std::int32_t old = FindOldPosition(row);
  if (old < 0)
    return;
  DropAt(old, row);
  ShowDistinctChoice(distinct, DistinctChoice(distinct, row, RV::rvDefault, &row));
}

// Tests the row against every filter, including post ones; a refused row that is shown is dropped.
// An unsorted view keeps a changed row in place. A sorted one searches for the nearest slot after
// the last equal row, excluding the row itself: found at index 3 gives position 4.
void TQvDatSView::Place(TQvDatSRow& row, bool added, std::int32_t hint, std::int32_t old) {
  FState += TQvDatSViewState::vsProcessing;
  bool accepted = true;
  try {
    for (std::int32_t i = 0; i < mechs_.Count() && accepted; ++i) {
      TQvDatSMechBase& m = mechs_.ItemsI(i);
      if (IsFilter(m, true) && !m.AcceptRow(row, RV::rvDefault))
        accepted = false;
    }
  } catch (...) {
    FState -= TQvDatSViewState::vsProcessing;
    throw;
  }
  if (!accepted) {
    FState -= TQvDatSViewState::vsProcessing;
    if (old >= 0)
      DropAt(old, row);
    return;
  }
  IQvDatSMechSort* sort = SortingMechanism();
  std::int32_t pos;
  if (sort == nullptr) {
    if (old >= 0) {
      FState -= TQvDatSViewState::vsProcessing;
      FLastUpdatePosition = old;
      if (aggregates_)
        aggregates_->RowChanged(old, old);
      return;  // an unsorted view keeps the row where it is
    }
    // A new row without a hint goes to the end; a changed row that enters the view takes its
    // place in the table's order, where a rebuild would put it.
    if (hint >= 0 && hint <= rows_.Count()) {
      pos = hint;
    } else {
      pos = added ? rows_.Count() : TablePosition(row);
    }
  } else {
    bool found = false;
    std::int32_t index = -1;
    try {
      sort->Search(rows_.Vector(), row, RV::rvDefault, found, index,
                   {LO::loNearest, LO::loLast, LO::loExcludeKeyRow, LO::loUseRowID}, -1, nullptr,
                   nullptr);
    } catch (...) {
      FState -= TQvDatSViewState::vsProcessing;
      throw;
    }
    // Not found gives the insertion point itself, and a negative index means the front.
    pos = index < 0 ? 0 : (found ? index + 1 : index);
    if (pos > rows_.Count())
      pos = rows_.Count();
  }
  FState -= TQvDatSViewState::vsProcessing;
  if (old >= 0) {
    // Position pos was computed with the row still in the list; for old 2 and pos 6, the row ends
    // at 5 once it leaves index 2.
    const std::int32_t target = pos > old ? pos - 1 : pos;
    if (target != old)
      rows_.Move(old, target);
    if (aggregates_)
      aggregates_->RowChanged(target, old);
    Report(TQvDatSViewUpdate::Kind::kChanged, row, target, old);
    return;
  }
  rows_.Insert(pos, row);
  if (aggregates_)
    aggregates_->RowAdded(pos);
  Report(TQvDatSViewUpdate::Kind::kAdded, row, pos, -1);
}

// The update lives on this stack frame only for the Notify call, which is why receivers read it
// there and keep no pointer.
void TQvDatSView::Report(TQvDatSViewUpdate::Kind kind, TQvDatSRow& row, std::int32_t new_position,
                         std::int32_t old_position) {
  FLastUpdatePosition = new_position;
  TQvDatSViewUpdate u;
  u.FKind = kind;
  u.FRow = &row;
  u.FNewPosition = new_position;
  u.FOldPosition = old_position;
  Notify(NK::snViewUpdated, TQvDatSNotificationReason::srDataChange, this, &row,
         reinterpret_cast<std::intptr_t>(&u));
}

// ---- Properties
// ----------------------------------------------------------------------------------

namespace {

// The view's first mechanism of kind M, or null.
template <class M>
M* FirstMechanism(const TQvDatSViewMechList& mechs) {
  // Kinds match by dynamic type, so a subclass of M counts as well.
  for (std::int32_t i = 0; i < mechs.Count(); ++i)
    if (auto* m = dynamic_cast<M*>(&mechs.ItemsI(i)))
      return m;
  return nullptr;
}

}  // namespace

// Empty when the view has no filter mechanism.
std::string TQvDatSView::RowFilter() const {
  const auto* f = FirstMechanism<TQvDatSMechFilter>(mechs_);
  return f != nullptr ? f->Expression() : std::string{};
}

// The first filter mechanism is reused and switched on again; only when there is none is a new one
// added.
void TQvDatSView::SetRowFilter(std::string_view value) {
  if (auto* f = FirstMechanism<TQvDatSMechFilter>(mechs_)) {
    f->SetExpression(value);
    f->SetActive(true);
  } else {
    mechs_.AddFilter(value);
  }
}

// Without a row-state mechanism, every state from the first up to rsImportingProposed is reported,
// so no state is filtered out.
TQvDatSRowStates TQvDatSView::RowStateFilter() const {
  if (const auto* s = FirstMechanism<TQvDatSMechRowState>(mechs_))
    return s->RowStates();
  TQvDatSRowStates all;
  for (int s = 0; s <= static_cast<int>(RS::rsImportingProposed); ++s)
    all += static_cast<RS>(s);
  return all;
}

void TQvDatSView::SetRowStateFilter(TQvDatSRowStates value) {
  if (auto* s = FirstMechanism<TQvDatSMechRowState>(mechs_)) {
    s->SetRowStates(value);
    s->SetActive(true);
  } else {
    mechs_.AddStates(value);
  }
}

// Reports only the column form of the first sort; an expression sort yields whatever Columns()
// holds.
std::string TQvDatSView::Sort() const {
  const auto* s = FirstMechanism<TQvDatSMechSort>(mechs_);
  return s != nullptr ? s->Columns() : std::string{};
}

// Same reuse rule as SetRowFilter, applied to the first sort mechanism.
void TQvDatSView::SetSort(std::string_view value) {
  if (auto* s = FirstMechanism<TQvDatSMechSort>(mechs_)) {
    s->SetColumns(value);
    s->SetActive(true);
  } else {
    mechs_.AddSort(value);
  }
}

// 0 means no grouping, either with no sort or with a RowID sort. An expression counts as one
// level, and a column sort gives one level per column.
std::int32_t TQvDatSView::GroupingLevel() const {
  IQvDatSMechSort* s = SortingMechanism();
  if (s == nullptr || s->SortSource() == SS::ssRowId)
    return 0;
  if (s->SortSource() == SS::ssExpression)
    return 1;
  return s->SortColumnList()->Count();
}

// Index 0 is always first and index n-1 always last. With a sort and level above 0, a row also
// starts or ends a group where its first level sort keys differ from a neighbour's. For rows
// sorted by city and name at level 1, a row whose city differs from the row before it is first. A
// row that is neither is middle.
TQvDatSGroupPositions TQvDatSView::GetGroupState(std::int32_t index, std::int32_t level) const {
  using GP = TQvDatSGroupPosition;
  TQvDatSGroupPositions out;
  const std::int32_t n = rows_.Count();
  IQvDatSMechSort* s = SortingMechanism();
  auto differs = [&](std::int32_t a, std::int32_t b) {
    return s->CompareRowsSorted(rows_.GetItemsI(a), rows_.GetItemsI(b), level) != 0;
  };
  const bool by_key = level > 0 && s != nullptr;
  if (index <= 0 || (by_key && index < n && differs(index, index - 1)))
    out += GP::gpFirst;
  if (index >= n - 1 || (by_key && index >= 0 && differs(index, index + 1)))
    out += GP::gpLast;
  if (out.Empty())
    out += GP::gpMiddle;
  return out;
}

// The class name must match exactly and the mechanism must carry the given kind.
TQvDatSMechBase* TQvDatSView::GetMechanismByClass(std::string_view class_name,
                                                  TQvDatSMechanismKind kind) {
  for (std::int32_t i = 0; i < mechs_.Count(); ++i) {
    TQvDatSMechBase& m = mechs_.ItemsI(i);
    if (m.ClassName() == class_name && m.Kinds().Contains(kind))
      return &m;
  }
  return nullptr;
}

// Starts at the first or last row on restart, otherwise one step past index. Only active locator
// mechanisms judge each row, so with none, the next row in that direction matches. On success
// index is updated; on failure it is left unchanged.
bool TQvDatSView::Locate(std::int32_t& index, bool go_forward, bool restart) {
  const std::int32_t n = rows_.Count();
  std::vector<TQvDatSMechBase*> locators;
  for (std::int32_t i = 0; i < mechs_.Count(); ++i)
    if (mechs_.ItemsI(i).ActualActive() && mechs_.ItemsI(i).Locator())
      locators.push_back(&mechs_.ItemsI(i));
  std::int32_t i = restart ? (go_forward ? 0 : n - 1) : (go_forward ? index + 1 : index - 1);
  for (; i >= 0 && i < n; i += go_forward ? 1 : -1) {
    bool ok = true;
    for (TQvDatSMechBase* m : locators) {
      if (!m->AcceptRow(rows_.GetItemsI(i), RV::rvDefault)) {
        ok = false;
        break;
      }
    }
    if (ok) {
      index = i;
      return true;
    }
  }
  return false;
}

// Deleting a row may take rows out of the view through notifications, sometimes several at once,
// so i is clamped to the current count on each step.
void TQvDatSView::DeleteAll(bool accept_changes) {
  for (std::int32_t i = rows_.Count() - 1; i >= 0; --i) {
    if (i >= rows_.Count())
      i = rows_.Count() - 1;
    if (i < 0)
      break;
    TQvDatSRow* r = &rows_.GetItemsI(i);
    const bool inserted = r->RowState() == RS::rsInserted;
    r->Delete();
    // Inserted rows are not accepted, and neither are rows that left their row list on delete.
    if (accept_changes && !inserted && r->RowList() != nullptr)
      r->AcceptChanges();
  }
}

// When RemRef reports that the last reference is gone, the view takes itself out of its list.
void TQvDatSView::RemRef() {
  if (!refs_.RemRef())
    return;
  if (TQvDatSViewList* list = ViewList())
    list->Remove(*this);
}

// ---- Object model
// --------------------------------------------------------------------------------

void TQvDatSView::Assign(const TQvDatSObject& source) {
  const auto& s = static_cast<const TQvDatSView&>(source);
  // Deactivation comes first, so nothing rebuilds while the settings are copied.
  SetActive(false);
  TQvDatSNamedObject::Assign(source);
  FCreator = s.FCreator;
  FSourceView = nullptr;
  if (s.FSourceView != nullptr) {
    // A source in a list is resolved by name within this view's list, and is null when the name is
    // not found there.
    if (TQvDatSViewList* list = ViewList()) {
      FSourceView = dynamic_cast<TQvDatSView*>(list->FindName(s.FSourceView->Name()));
    } else {
      FSourceView = s.FSourceView;
    }
  }
  mechs_.Assign(s.mechs_);
  for (std::int32_t i = 0; i < mechs_.Count(); ++i)
    mechs_.ItemsI(i).FActive = s.mechs_.ItemsI(i).Active();
  SetActive(s.FActive);
}

bool TQvDatSView::IsEqualTo(const TQvDatSObject& other) const {
  if (!TQvDatSNamedObject::IsEqualTo(other))
    return false;
  const auto& o = static_cast<const TQvDatSView&>(other);
  // Sources compare by name, so views in different lists can be equal.
  const bool same_source = (FSourceView == nullptr && o.FSourceView == nullptr) ||
                           (FSourceView != nullptr && o.FSourceView != nullptr &&
                            SameName(FSourceView->Name(), o.FSourceView->Name()));
  return same_source && mechs_.IsEqualTo(o.mechs_);
}

// Insertion and removal change whether an owning list exists, on which ActualActive depends.
void TQvDatSView::DoListInserted(TQvDatSList&) {
  CheckActivation();
}

void TQvDatSView::DoListRemoving(TQvDatSList&) {}

void TQvDatSView::DoListRemoved(TQvDatSObject*) {
  CheckActivation();
}

// ---- TQvDatSViewList
// -----------------------------------------------------------------------------

void TQvDatSViewList::LetGoOfRow(const TQvDatSTableRowList& list, const TQvDatSRow* row) {
  for (std::int32_t i = 0; i < Count(); ++i) {
    TQvDatSView& v = ItemsI(i);
    // Views without mechanisms have nothing that could hold a row.
    if (v.mechs_.Count() > 0)
      v.LetGoOfRow(list, row);
  }
}

TQvDatSView& TQvDatSViewList::Add(std::unique_ptr<TQvDatSView> view) {
  TQvDatSView& v = *view;
  TQvDatSList::Add(std::move(view));
  return v;
}

TQvDatSView& TQvDatSViewList::Add(std::string_view name) {
  auto v = std::make_unique<TQvDatSView>();
  v->SetName(name);
  // The flag is set directly; activation runs when the list takes the view in.
  v->FActive = true;
  return Add(std::move(v));
}

TQvDatSView& TQvDatSViewList::ViewByName(std::string_view name) const {
  return static_cast<TQvDatSView&>(ItemByName(name));
}

TQvDatSView* TQvDatSViewList::FindSortedView(std::string_view columns, TQvSortOptions required,
                                             TQvSortOptions prohibited) const {
  for (std::int32_t i = 0; i < Count(); ++i) {
    TQvDatSView& v = ItemsI(i);
    // A view over another view holds only the rows that one lets through.
    if (!v.Actual() || v.mechs_.Count() != 1 || v.SourceView() != nullptr)
      continue;
    TQvDatSMechBase& m = v.mechs_.ItemsI(0);
    if (m.Kinds() != TQvDatSMechanismKinds{MK::mkSort})
      continue;
    auto* s = dynamic_cast<TQvDatSMechSort*>(&m);
    if (s != nullptr && s->SortsOnFields(columns, required, prohibited))
      return &v;
  }
  return nullptr;
}

void TQvDatSViewList::SetActive(bool value) {
  // just_activated_ stays false during the checks, then becomes true only on activation, so the
  // next Rebuild may skip views this activation has just built.
  FActive = value;
  just_activated_ = false;
  CheckActivations();
  just_activated_ = value;
}

void TQvDatSViewList::CheckActivations() {
  for (std::int32_t i = 0; i < Count(); ++i)
    ItemsI(i).CheckActivation();
}

void TQvDatSViewList::Rebuild() {
  TQvDatSTable* table = Owner() ? Owner()->AsTable() : nullptr;
  // Only right after a reactivation is a view known to hold the current rows: changes made
  // while the table held its notifications back reach no view.
  const bool skip_fresh = just_activated_;
  just_activated_ = false;
  for (std::int32_t i = 0; i < Count(); ++i) {
    TQvDatSView& v = ItemsI(i);
    // A view built just now from the same rows and settings (a reactivation after a bulk load
    // rebuilt it) is not built twice.
    if (skip_fresh && v.fresh_ && v.Actual() && table != nullptr &&
        v.built_locale_ == table->Locale() && v.built_case_ == table->CaseSensitive())
      continue;
    v.MarkOutdated();
    v.Rebuild();
  }
}

void TQvDatSViewList::Clear() {
  // All views are switched off first, so their deactivation runs while they still stand in the
  // list.
  for (std::int32_t i = 0; i < Count(); ++i)
    ItemsI(i).FActive = false;
  CheckActivations();
  TQvDatSList::Clear();
}

void TQvDatSViewList::HandleNotification(const TQvDatSNotifyParam& param) {
  // Any notification ends the window in which a reactivated view counts as current.
  just_activated_ = false;
  // When a view leaves this list, views standing on it become base views over the table. The
  // remembered state is flipped so CheckActivation runs a full pass and rebuilds them.
  if (param.FKind == NK::snObjectRemoved && param.FParam1 == this) {
    for (std::int32_t i = 0; i < Count(); ++i) {
      TQvDatSView& v = ItemsI(i);
      if (v.FSourceView == param.FParam2) {
        v.FSourceView = nullptr;
        v.MarkOutdated();
        v.prev_actual_active_ = !v.ActualActive();
        v.CheckActivation();
      }
    }
  }
  // Data changes are not forwarded while the list is inactive; views rebuild when it comes back.
  if (param.FReason == TQvDatSNotificationReason::srDataChange && !FActive)
    return;
  TQvDatSList::HandleNotification(param);
}

void RegisterViews() {
  EngineHooks hooks;
  // Installs the factory that gives each table a TQvDatSViewList, which Create requires.
  hooks.new_view_list = [](TQvDatSTable& table) -> std::unique_ptr<TQvDatSViewListBase> {
    return std::make_unique<TQvDatSViewList>(table);
  };
  SetEngineHooks(hooks);
}

}  // namespace qv
