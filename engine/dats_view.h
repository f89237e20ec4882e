#pragma once
// Views: ordered, filtered lists of references to a table's rows. What a view holds and in
// which order is decided by its mechanisms (engine/dats_mech.h). A view is built in one pass
// (Rebuild) and then kept current row by row from the table's notifications; a view whose
// SourceView is set takes its rows from that view instead of the table.
//
//   RegisterViews();                          // once, before tables are made
//   TQvDatSTable table("Customers");
//   ... columns, rows ...
//   TQvDatSView& v = table.Select("Amount > 10", "Company", {});  // filtered, sorted, active
//   std::int32_t index = -1;
//   bool found = false;
//   v.Search(key_row, &cols, &cols, -1, {TQvLocateOption::loNoCase}, index, found);
//
// Searches use the view's sort (binary search) when it orders the key the same way, and scan
// the rows otherwise (see Search). After a rebuild the sort keeps a 64-bit head of each row's
// leading key (SortRows in engine/dats_sort.h), so that a binary search reads few rows; the heads
// serve until the view's rows or their values change. A scan of a large view runs in two halves
// on two threads. Views never own rows: a row removed from the table leaves every view first.
//
// Thread safety: none (one thread per table; a scan's helper thread only reads).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dats_hooks.h"
#include "engine/dats_mech.h"
#include "engine/dats_row_list.h"
#include "engine/dats_table.h"

namespace qv {

class TQvDatSAggregateList;

enum class TQvDatSViewState : std::uint8_t { vsOutdated, vsProcessing };
using TQvDatSViewStates = EnumSet<TQvDatSViewState>;

enum class TQvDatSViewCreator : std::uint8_t {
  vcUser,
  vcUniqueConstraint,
  vcForeignKeyConstraint,
  vcChildRelation,
  vcDefaultView,
  vcErrorView,
  vcChangesView,
  vcSelectView,
  vcDataSetIndex,
  vcDataSetTempIndex,
  vcDataSetFilter,
  vsDataSetDelta,
  vcMerge,  // the view a merge by key searches in (active only during the merge)
};

enum class TQvDatSGroupPosition : std::uint8_t { gpFirst, gpMiddle, gpLast };
using TQvDatSGroupPositions = EnumSet<TQvDatSGroupPosition>;

// The change a view reports to the views built on it (snViewUpdated; FValue points to it for
// the duration of the notification).
struct TQvDatSViewUpdate {
  enum class Kind : std::uint8_t { kAdded, kChanged, kRemoved };
  Kind FKind = Kind::kAdded;
  TQvDatSRow* FRow = nullptr;
  std::int32_t FNewPosition = -1;
  std::int32_t FOldPosition = -1;
};

// The rows of a view. Does not own them and sends no notifications.
class TQvDatSViewRowList : public TQvDatSRowListWithAggregates {
 public:
  explicit TQvDatSViewRowList(TQvDatSObject* owner) : TQvDatSRowListWithAggregates(owner) {}
  std::string_view ClassName() const override { return "TQvDatSViewRowList"; }

  void Insert(std::int32_t index, TQvDatSRow& row) { PutRow(index, &row); }
  void Delete(std::int32_t index) { TakeRow(index); }
  bool Move(std::int32_t from, std::int32_t to) { return MoveRow(from, to); }
  void Clear() { DropAll(); }
  // Replaces the rows (a rebuild).
  void Assign(std::vector<TQvDatSRow*>&& rows);
  const std::vector<TQvDatSRow*>& Vector() const { return FItems; }
};

// A view's mechanisms (owns them).
class TQvDatSViewMechList : public TQvDatSList {
 public:
  explicit TQvDatSViewMechList(TQvDatSObject* owner) : TQvDatSList(owner) {}
  std::string_view ClassName() const override { return "TQvDatSViewMechList"; }

  TQvDatSMechBase& ItemsI(std::int32_t index) const {
    return static_cast<TQvDatSMechBase&>(TQvDatSList::ItemsI(index));
  }
  // Each adds the mechanism, active.
  TQvDatSMechSort& AddSort(std::string_view columns, std::string_view descending = {},
                           std::string_view case_insensitive = {}, TQvSortOptions options = {});
  TQvDatSMechSort& AddSort(std::string_view expression, TQvSortOptions options);
  TQvDatSMechFilter& AddFilter(std::string_view expression, TQvExpressionOptions options = {},
                               TQvDatSMechFilter::FilterRowEvent callback = nullptr);
  TQvDatSMechRowState& AddStates(TQvDatSRowStates states);
  TQvDatSMechDistinct& AddDistinct(std::int32_t column_count = -1);
  TQvDatSMechError& AddError();
  // The child rows of `parent_row` through `parent_relation` (a details mechanism).
  TQvDatSMechDetails& AddDetail(TQvDatSRelation* parent_relation, TQvDatSRow* parent_row);
  TQvDatSMechBase& Add(std::unique_ptr<TQvDatSMechBase> mech);
  // True when every mechanism accepts the row.
  bool AcceptRow(const TQvDatSRow& row, TQvDatSRowVersion version);
  // Deactivates every mechanism, then frees them.
  void Clear() override;
  // Only metadata notifications reach the mechanisms.
  void HandleNotification(const TQvDatSNotifyParam& param) override;
};

class TQvDatSView : public TQvDatSNamedObject {
 public:
  // Empty, inactive, outdated.
  TQvDatSView();
  // Named from `base_name` made unique in the table's views, not activated; with `count_ref`
  // its reference count starts at 1. The caller adds it to the table's views.
  TQvDatSView(TQvDatSTable& table, std::string_view base_name, TQvDatSViewCreator creator,
              bool count_ref);
  ~TQvDatSView() override;
  std::string_view ClassName() const override { return "TQvDatSView"; }
  std::unique_ptr<TQvDatSObject> NewInstance() const override {
    return std::make_unique<TQvDatSView>();
  }

  // A view over `table` with a sort (when `sort` is given), a filter (when `filter` is given)
  // and a row-state mechanism (the default-view states when `states` is empty); activated and
  // added to the table's views.
  static TQvDatSView& Create(TQvDatSTable& table, std::string_view filter, std::string_view sort,
                             TQvDatSRowStates states);

  bool Active() const { return FActive; }
  void SetActive(bool value);
  bool ActualActive() const;
  TQvDatSViewMechList& Mechanisms() { return mechs_; }
  const TQvDatSViewMechList& Mechanisms() const { return mechs_; }
  // True from a rebuild until the first row is added, changed or removed by the view's
  // maintenance, or the view is cleared or marked out of date.
  bool Fresh() const { return fresh_; }
  // True when the view's rows are `rows` (a list of this view or of a view it is built on) row
  // for row: each view between has taken all its source's rows in their order and nothing
  // changed since.
  bool SameRowsAs(const TQvDatSViewRowList& rows) const;
  TQvDatSViewRowList& Rows() { return rows_; }
  const TQvDatSViewRowList& Rows() const { return rows_; }
  TQvDatSView* SourceView() const { return FSourceView; }
  // Deactivates the view first; a source standing after this view in the list moves to its
  // place. Error 712 naming the source when the source is this view or stands on it.
  void SetSourceView(TQvDatSView* value);
  TQvDatSViewStates State() const { return FState; }
  bool Actual() const { return !FState.Contains(TQvDatSViewState::vsOutdated); }
  TQvDatSViewCreator Creator() const { return FCreator; }
  void SetCreator(TQvDatSViewCreator value) { FCreator = value; }
  // The mechanism that orders the view (its own or its source's), or nullptr.
  IQvDatSMechSort* SortingMechanism() const;
  std::int32_t ProposedPosition() const { return FProposedPosition; }
  void SetProposedPosition(std::int32_t value) { FProposedPosition = value; }
  std::int32_t LastUpdatePosition() const { return FLastUpdatePosition; }
  TQvDatSViewList* ViewList() const;
  TQvDatSTable* Table() const override;

  std::string RowFilter() const;
  void SetRowFilter(std::string_view value);
  // All fourteen states without a row-state mechanism.
  TQvDatSRowStates RowStateFilter() const;
  // The view's aggregates (engine/dats_aggregate.h), made on first use.
  TQvDatSAggregateList& Aggregates();
  void SetRowStateFilter(TQvDatSRowStates value);
  std::string Sort() const;
  void SetSort(std::string_view value);
  std::int32_t GroupingLevel() const;
  TQvDatSGroupPositions GetGroupState(std::int32_t index, std::int32_t level) const;

  // The first mechanism whose class name is `class_name` and whose kinds contain `kind`.
  TQvDatSMechBase* GetMechanismByClass(std::string_view class_name, TQvDatSMechanismKind kind);

  void Rebuild();
  // Empties the rows and marks the view outdated.
  void Clear();
  // The first row from `index` on (or from the start with `restart`) in the direction that
  // every actual active locator mechanism accepts; false when none.
  bool Locate(std::int32_t& index, bool go_forward, bool restart);
  // Deletes every row of the view from the last to the first.
  void DeleteAll(bool accept_changes);

  // Searches the view for `key` (see the view's search rules): 0 when found, else the sign of
  // the last comparison or -1. `index` in: the current position (loFromCurrent); out: the row
  // found or the insertion position (loNearest).
  int Search(const TQvDatSRow& key, const TQvDatSColumnSublist* row_columns,
             const TQvDatSColumnSublist* key_columns, std::int32_t key_count,
             TQvLocateOptions options, std::int32_t& index, bool& found,
             TQvDatSRowVersion version = TQvDatSRowVersion::rvDefault);
  // Find by values in sort-column order (the first value is the row id for a row-id sort).
  std::int32_t Find(const std::vector<Variant>& values, TQvLocateOptions options = {});
  std::int32_t Find(const TQvDatSRow& key, TQvLocateOptions options = {});
  std::int32_t Find(const std::vector<Variant>& values, std::string_view names,
                    TQvLocateOptions options = {});
  std::int32_t Find(const TQvDatSRow& key, std::string_view names, TQvLocateOptions options = {});
  // The position of that very row in the view, or -1.
  std::int32_t IndexOf(const TQvDatSRow& row,
                       TQvDatSRowVersion version = TQvDatSRowVersion::rvDefault,
                       std::int32_t possible_index = -1) const;
  using TQvDatSObject::IndexOf;
  // The position of the row at address `row` in the view, or -1, comparing addresses only: the
  // row is never read, so a pointer to a row that was destroyed is safe to ask about. The
  // position `possible_index` is tried first.
  std::int32_t IndexOfPtr(const TQvDatSRow* row, std::int32_t possible_index = -1) const;

  std::int32_t RefCount() const { return refs_.Refs(); }
  bool IsRefCounted() const { return refs_.IsRefCounted(); }
  void CountRef(std::int32_t init = 1) { refs_.CountRef(init); }
  void AddRef() { refs_.AddRef(); }
  // At 0 the view leaves its list (destroyed).
  void RemRef();

  void HandleNotification(const TQvDatSNotifyParam& param) override;
  void Assign(const TQvDatSObject& source) override;
  bool IsEqualTo(const TQvDatSObject& other) const override;
  void DoListInserted(TQvDatSList& list) override;
  void DoListRemoving(TQvDatSList& list) override;
  void DoListRemoved(TQvDatSObject* owner) override;

  // Re-evaluates the actual activation (the view list calls it for every view).
  void CheckActivation();

 private:
  friend class TQvDatSViewList;
  void ChooseSortingMechanism();
  void MarkOutdated();
  void MechanismChanged();
  bool InSourceChain(const TQvDatSView* view) const;
  void RowAdded(TQvDatSRow& row, std::int32_t hint);
  std::int32_t TablePosition(const TQvDatSRow& row) const;
  // Tells the mechanisms that `row` left `list` (nullptr: the list was emptied).
  void LetGoOfRow(const TQvDatSTableRowList& list, const TQvDatSRow* row);
  std::int32_t SourceHint(const TQvDatSRow& row, std::int32_t source_position) const;
  void RowChanged(TQvDatSRow& row);
  bool HasPostFilter() const;
  void RebuildForDependants();
  // The view's distinct mechanism when it is the only post-processing mechanism, it has a sort
  // and no mechanism supplies its own candidate list: its rows are then kept row by row.
  TQvDatSMechDistinct* RowWiseDistinct() const;
  // Of the candidate rows other than `skip` whose distinct key equals `key`'s (in `version`)
  // and that the other filters accept, the one a rebuild keeps (first in sort order, equal
  // sort keys in row-id order); nullptr when none.
  TQvDatSRow* DistinctChoice(const TQvDatSMechDistinct& distinct, const TQvDatSRow& key,
                             TQvDatSRowVersion version, const TQvDatSRow* skip) const;
  // Takes out (reported) the view row other than `skip` whose distinct key equals `key`'s.
  void DropDistinctPeer(const TQvDatSMechDistinct& distinct, const TQvDatSRow& key,
                        TQvDatSRowVersion version, const TQvDatSRow* skip);
  // Shows `choice` (when not shown yet) as its key's row.
  void ShowDistinctChoice(const TQvDatSMechDistinct& distinct, TQvDatSRow* choice);
  void DistinctRowChanged(const TQvDatSMechDistinct& distinct, TQvDatSRow& row);
  void DistinctRowRemoved(const TQvDatSMechDistinct& distinct, TQvDatSRow& row);
  // Takes the row at `index` out, with its aggregate slot, and reports the removal.
  void DropAt(std::int32_t index, TQvDatSRow& row);
  void RowRemoved(TQvDatSRow& row);
  void Place(TQvDatSRow& row, bool added, std::int32_t hint, std::int32_t old_position);
  void Report(TQvDatSViewUpdate::Kind kind, TQvDatSRow& row, std::int32_t new_position,
              std::int32_t old_position);
  std::int32_t FindOldPosition(TQvDatSRow& row);
  TQvDatSRow& FindRow();
  // The linear path of Search.
  int ScanSearch(const TQvDatSRow& key, const TQvDatSColumnSublist* row_columns,
                 const TQvDatSColumnSublist* key_columns, std::int32_t key_count,
                 TQvLocateOptions options, std::int32_t& index, bool& found,
                 TQvDatSRowVersion version);
  bool SortServes(const IQvDatSMechSort& sort, const TQvDatSColumnSublist* row_columns,
                  std::int32_t key_count, TQvLocateOptions options) const;

  bool FActive = false;
  bool prev_actual_active_ = false;
  bool activating_ = false;
  TQvDatSViewMechList mechs_;
  TQvDatSViewRowList rows_;
  TQvDatSView* FSourceView = nullptr;
  TQvDatSViewStates FState{TQvDatSViewState::vsOutdated};
  TQvDatSViewCreator FCreator = TQvDatSViewCreator::vcUser;
  IQvDatSMechSort* sorting_ = nullptr;
  std::int32_t FProposedPosition = -1;
  std::int32_t FLastUpdatePosition = -1;
  std::unique_ptr<TQvDatSRow> FFindRow;
  TQvRefCounter refs_;
  // Built by the last Rebuild and untouched since, with this locale and case sensitivity.
  bool fresh_ = false;
  // The last rebuild kept every row of the source view in its order (see SameRowsAs), when the
  // source's rows had the stamp `mirror_stamp_`.
  bool mirror_ = false;
  std::uint64_t mirror_stamp_ = 0;
  std::uint32_t built_locale_ = 0;
  bool built_case_ = true;
  // Last: the aggregates hold slots in rows_ and go first.
  std::unique_ptr<TQvDatSAggregateList> aggregates_;
};

// The table's views (owns them).
class TQvDatSViewList : public TQvDatSViewListBase {
 public:
  explicit TQvDatSViewList(TQvDatSTable& table) : TQvDatSViewListBase(&table) {}
  std::string_view ClassName() const override { return "TQvDatSViewList"; }

  TQvDatSView& ItemsI(std::int32_t index) const {
    return static_cast<TQvDatSView&>(TQvDatSList::ItemsI(index));
  }
  TQvDatSView& Add(std::unique_ptr<TQvDatSView> view);
  void LetGoOfRow(const TQvDatSTableRowList& list, const TQvDatSRow* row) override;
  // Creates a view with that name, activates it and adds it.
  TQvDatSView& Add(std::string_view name);
  // Error 2 when absent.
  TQvDatSView& ViewByName(std::string_view name) const;
  // The first up-to-date view without a source view and with exactly one mechanism, a plain sort
  // that sorts on `columns` with fitting options; nullptr when none.
  TQvDatSView* FindSortedView(std::string_view columns, TQvSortOptions required,
                              TQvSortOptions prohibited) const;
  void SetActive(bool value) override;
  void Rebuild() override;
  // Deactivates every view, then frees them.
  void Clear() override;
  // Every view re-evaluates its actual activation, in list order.
  void CheckActivations();
  void HandleNotification(const TQvDatSNotifyParam& param) override;

 private:
  // The list was just reactivated and has seen nothing since: its views were rebuilt then,
  // and the next Rebuild (the end of a bulk load) does not build them twice.
  bool just_activated_ = false;
};

// Registers the view list factory with the engine hooks (tables made afterwards get views).
void RegisterViews();

}  // namespace qv
