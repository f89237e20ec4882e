// The table's special views (default, full, errors, changes) and Select.
#include "engine/dats_table.h"
#include "engine/dats_view.h"
#include "platform/rtl/exception.h"

namespace qv {

using RS = TQvDatSRowState;

namespace {

// Deleted rows are left out of these states; FullView adds rsDeleted on top of them, and Select
// falls back to them when it is given an empty set.
constexpr TQvDatSRowStates kDefaultStates{RS::rsInitializing, RS::rsInserted, RS::rsModified,
                                          RS::rsUnchanged,    RS::rsEditing,  RS::rsCalculating,
                                          RS::rsChecking};

// Views() hands back the list's base type; the cast fails, and this throws, when the views unit
// has not been registered, so every view factory here needs RegisterViews first.
TQvDatSViewList& ViewsOf(TQvDatSTable& table) {
  auto* list = dynamic_cast<TQvDatSViewList*>(&table.Views());
  if (list == nullptr)
    throw Exception("The views unit is not registered (RegisterViews)");
  return *list;
}

// The view is recorded as the table's default before it is activated; the list owns it, and the
// returned reference points into that list.
TQvDatSView& MakeDefaultView(TQvDatSTable& table, TQvDatSRowStates states) {
  TQvDatSViewList& list = ViewsOf(table);
  auto v =
      std::make_unique<TQvDatSView>(table, "_FD_FDF", TQvDatSViewCreator::vcDefaultView, false);
  v->Mechanisms().AddStates(states);
  TQvDatSView& view = list.Add(std::move(v));
  table.Special().default_view = &view;
  view.SetActive(true);
  return view;
}

}  // namespace

TQvDatSView& TQvDatSTable::DefaultView() {
  if (special_views_.default_view != nullptr)
    return static_cast<TQvDatSView&>(*special_views_.default_view);
  return MakeDefaultView(*this, kDefaultStates);
}

// Shares the default-view slot with DefaultView: once either has made the view, both return it, so
// deleted rows appear only if FullView made it first.
TQvDatSView& TQvDatSTable::FullView() {
  if (special_views_.default_view != nullptr)
    return static_cast<TQvDatSView&>(*special_views_.default_view);
  TQvDatSRowStates states = kDefaultStates;
  states += RS::rsDeleted;
  return MakeDefaultView(*this, states);
}

TQvDatSView& TQvDatSTable::Errors() {
  if (special_views_.errors != nullptr)
    return static_cast<TQvDatSView&>(*special_views_.errors);
  TQvDatSViewList& list = ViewsOf(*this);
  auto v = std::make_unique<TQvDatSView>(*this, "_FD_ERR", TQvDatSViewCreator::vcErrorView, false);
  v->Mechanisms().AddError();
  TQvDatSView& view = list.Add(std::move(v));
  special_views_.errors = &view;
  view.SetActive(true);
  return view;
}

TQvDatSView& TQvDatSTable::Changes() {
  return GetChangesView({RS::rsInserted, RS::rsDeleted, RS::rsModified});
}

// The states count only on the first call; later calls return the cached changes view whatever
// states they pass.
TQvDatSView& TQvDatSTable::GetChangesView(TQvDatSRowStates states) {
  if (special_views_.changes != nullptr)
    return static_cast<TQvDatSView&>(*special_views_.changes);
  TQvDatSViewList& list = ViewsOf(*this);
  auto v =
      std::make_unique<TQvDatSView>(*this, "_FD_CHV", TQvDatSViewCreator::vcChangesView, false);
  v->Mechanisms().AddStates(states);
  TQvDatSView& view = list.Add(std::move(v));
  special_views_.changes = &view;
  view.SetActive(true);
  return view;
}

// Unlike the special views, each call adds a new view to the list; sort and filter are added only
// when non-empty.
TQvDatSView& TQvDatSTable::Select(std::string_view filter, std::string_view sort,
                                  TQvDatSRowStates states) {
  TQvDatSViewList& list = ViewsOf(*this);
  auto v = std::make_unique<TQvDatSView>(*this, "_FD_SEL", TQvDatSViewCreator::vcSelectView, false);
  if (!sort.empty())
    v->Mechanisms().AddSort(sort);
  if (!filter.empty())
    v->Mechanisms().AddFilter(filter);
  v->Mechanisms().AddStates(states.Empty() ? kDefaultStates : states);
  TQvDatSView& view = list.Add(std::move(v));
  // If activation throws, for instance on an unknown sort column, the view is taken out of the
  // list before rethrowing, so a failed Select leaves the list as it was.
  try {
    view.SetActive(true);
  } catch (...) {
    list.Remove(view);
    throw;
  }
  return view;
}

}  // namespace qv
