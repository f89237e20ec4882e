#pragma once
// View mechanisms: the parts of a view that decide which rows it holds (filters: row state,
// expression, range, distinct, error) and in which order (the sort mechanism). A view owns its
// mechanisms through its mechanism list (engine/dats_view.h).
//
//   TQvDatSView& v = ...;
//   v.Mechanisms().AddSort("Company:D;City", "", "", {});    // active at once
//   v.Mechanisms().AddFilter("Amount > 10", {}, nullptr);
//   v.SetActive(true);                                      // built in one pass
//
// Each mechanism has an Active flag (wanted) and an actual activation (wanted and its view is
// actually active, plus the mechanism's own conditions). Changing a parameter deactivates the
// mechanism; its owner reactivates it. A change of the actual activation runs the activation
// hook (the sort builds its column lists, the filter prepares its expression) and, unless the
// mechanism is a locator, tells the view with snMechanismStateChanged.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dats_column.h"
#include "engine/dats_object.h"
#include "engine/dats_row.h"
#include "platform/rtl/intf.h"
#include "platform/rtl/large_alloc.h"
#include "support/data_type.h"
#include "support/enum_set.h"
#include "support/expr.h"

namespace qv {

class IQvStanExpressionEvaluator;
class RowComparator;
class TQvDatSView;
class TQvDatSViewMechList;
class TQvDatSViewRowList;
class TQvDatSTableRowList;
class TQvDatSRelation;
class TQvDatSConstraintBase;

enum class TQvDatSMechanismKind : std::uint8_t { mkFilter, mkSort, mkHasList, mkHasRow, mkPost };
using TQvDatSMechanismKinds = EnumSet<TQvDatSMechanismKind>;

enum class TQvDatSMechSortSource : std::uint8_t { ssColumns, ssExpression, ssRowId };

// The base of every mechanism. Owned by a view's mechanism list.
class TQvDatSMechBase : public TQvDatSObject {
 public:
  explicit TQvDatSMechBase(TQvDatSMechanismKinds kinds) : FKinds(kinds) {}
  std::string_view ClassName() const override { return "TQvDatSMechBase"; }

  bool Active() const { return FActive; }
  // Sets the wanted state and re-evaluates the actual activation.
  void SetActive(bool value);
  // Active, and the view is actually active (mechanisms may add conditions).
  virtual bool ActualActive() const;
  TQvDatSMechanismKinds Kinds() const { return FKinds; }
  bool Locator() const { return FLocator; }
  void SetLocator(bool value);
  // The owning view (through the mechanism list), or nullptr.
  TQvDatSView* View() const;
  TQvDatSTable* Table() const override;

  // Compares the actual activation with the last known one and runs the hook on a change.
  void CheckActivation();

  // Rebuild: may narrow [first, last] of `rows` (the candidate list), or replace the list and
  // set the range on it; true when it did either.
  virtual bool GetRange(std::span<TQvDatSRow* const>& rows, std::int32_t& first,
                        std::int32_t& last);
  // True when the row belongs in the view. Base: accepts.
  virtual bool AcceptRow(const TQvDatSRow& row, TQvDatSRowVersion version);
  // Works on the finished row list (mkPost). Base: nothing.
  virtual void PostProcess(std::vector<TQvDatSRow*>& rows);
  // `row` left `list`, or (`row` nullptr) the whole list was emptied. A mechanism that holds a
  // row of that list drops it and from then on shows no rows. Base: nothing.
  virtual void RowLeft(const TQvDatSTableRowList& list, const TQvDatSRow* row);

  bool IsEqualTo(const TQvDatSObject& other) const override;
  void Assign(const TQvDatSObject& source) override;

 protected:
  // The actual activation changed to `active`. Base: sends snMechanismStateChanged unless the
  // mechanism is a locator.
  virtual void DoActiveChanged(bool active);
  // A parameter changed: deactivates the mechanism.
  void ParamChanged() { SetActive(false); }
  // A held row was dropped: an active mechanism takes its parameters again and its view
  // rebuilds.
  void RowDropped();
  // True when `held` (a row of `table`) is the row that left (see RowLeft).
  static bool LeftWith(const TQvDatSRow* held, const TQvDatSTable* table,
                       const TQvDatSTableRowList& list, const TQvDatSRow* row);

  friend class TQvDatSView;
  friend class TQvDatSViewMechList;

  bool FPrevActualActive = false;
  bool FActive = false;
  bool FLocator = false;
  TQvDatSMechanismKinds FKinds;
};

// The sort interface a sorting mechanism offers to its view and to searches.
class IQvDatSMechSort {
 public:
  virtual TQvSortOptions SortOptions() const = 0;
  virtual const TQvDatSColumnSublist* SortColumnList() const = 0;
  virtual const TQvDatSColumnSublist* SortDescendingColumnList() const = 0;
  virtual const TQvDatSColumnSublist* SortCaseInsensitiveColumnList() const = 0;
  virtual TQvDatSMechSortSource SortSource() const = 0;
  // The rows of the mechanism's view.
  virtual TQvDatSViewRowList& SortRows() const = 0;
  // Sorts `rows`; a unique or primary sort raises error 15 on two equal neighbours.
  virtual void Sort(std::vector<TQvDatSRow*>& rows) = 0;
  // The sort orders by the name list `names` (":A", ":D", ":N" flags) with fitting options.
  virtual bool SortsOnFields(std::string_view names, TQvSortOptions required,
                             TQvSortOptions prohibited) const = 0;
  // The sort's column list begins with the first `count` columns (-1: all) of `columns`.
  virtual bool SortsOnColumns(const TQvDatSColumnSublist& columns, std::int32_t count,
                              TQvSortOptions required, TQvSortOptions prohibited) const = 0;
  virtual int CompareRows(const TQvDatSRow& a, const TQvDatSRow& b, TQvCompareDataOptions options,
                          std::int32_t count) = 0;
  // With the sort's own options.
  virtual int CompareRowsSorted(const TQvDatSRow& a, const TQvDatSRow& b, std::int32_t count) = 0;
  // Binary search of `rows` (sorted by this mechanism) for `key`. Answers 0 when found, else
  // the sign of the last comparison; `index` as described for the view's Search.
  virtual int Search(const std::vector<TQvDatSRow*>& rows, const TQvDatSRow& key,
                     TQvDatSRowVersion version, bool& found, std::int32_t& index,
                     TQvLocateOptions options, std::int32_t key_count,
                     const TQvDatSColumnSublist* key_columns,
                     const TQvDatSColumnSublist* row_columns) = 0;
  // One comparison of a row with `key` as Search makes it (without the row-id tie-break).
  virtual int CompareKey(const TQvDatSRow& row, const TQvDatSRow& key, TQvDatSRowVersion version,
                         TQvLocateOptions options, std::int32_t key_count,
                         const TQvDatSColumnSublist* key_columns,
                         const TQvDatSColumnSublist* row_columns) = 0;
  // Removes rows equal to their predecessor on the first `count` sort columns.
  virtual void RemoveDuplicates(std::vector<TQvDatSRow*>& rows, std::int32_t count) = 0;

 protected:
  ~IQvDatSMechSort() = default;
};

// Orders the view by columns, by an expression, or by row id ("#" or no columns).
class TQvDatSMechSort : public TQvDatSMechBase, public IQvDatSMechSort {
 public:
  TQvDatSMechSort();
  ~TQvDatSMechSort() override;
  std::string_view ClassName() const override { return "TQvDatSMechSort"; }
  std::unique_ptr<TQvDatSObject> NewInstance() const override {
    return std::make_unique<TQvDatSMechSort>();
  }

  const std::string& Columns() const { return FColumns; }
  void SetColumns(std::string_view value);
  const std::string& DescendingColumns() const { return FDescendingColumns; }
  void SetDescendingColumns(std::string_view value);
  const std::string& CaseInsensitiveColumns() const { return FCaseInsensitiveColumns; }
  void SetCaseInsensitiveColumns(std::string_view value);
  const std::string& Expression() const { return FExpression; }
  void SetExpression(std::string_view value);
  // The unique constraint this unique or primary sort made for itself while active (none when
  // the table had one on these columns already), or nullptr.
  TQvDatSConstraintBase* UniqueKey() const { return unique_key_; }
  // Explicitly set options (a sort whose options were never set takes soNoCase from a
  // case-insensitive table).
  void SetSortOptions(TQvSortOptions value);

  // IQvDatSMechSort
  TQvSortOptions SortOptions() const override { return actual_options_; }
  const TQvDatSColumnSublist* SortColumnList() const override { return &FColumnList; }
  const TQvDatSColumnSublist* SortDescendingColumnList() const override {
    return FDescendingColumnList.get();
  }
  const TQvDatSColumnSublist* SortCaseInsensitiveColumnList() const override {
    return FCaseInsensitiveColumnList.get();
  }
  TQvDatSMechSortSource SortSource() const override { return FSortSource; }
  TQvDatSViewRowList& SortRows() const override;
  void Sort(std::vector<TQvDatSRow*>& rows) override;
  bool SortsOnFields(std::string_view names, TQvSortOptions required,
                     TQvSortOptions prohibited) const override;
  bool SortsOnColumns(const TQvDatSColumnSublist& columns, std::int32_t count,
                      TQvSortOptions required, TQvSortOptions prohibited) const override;
  int CompareRows(const TQvDatSRow& a, const TQvDatSRow& b, TQvCompareDataOptions options,
                  std::int32_t count) override;
  int CompareRowsSorted(const TQvDatSRow& a, const TQvDatSRow& b, std::int32_t count) override;
  int Search(const std::vector<TQvDatSRow*>& rows, const TQvDatSRow& key, TQvDatSRowVersion version,
             bool& found, std::int32_t& index, TQvLocateOptions options, std::int32_t key_count,
             const TQvDatSColumnSublist* key_columns,
             const TQvDatSColumnSublist* row_columns) override;
  int CompareKey(const TQvDatSRow& row, const TQvDatSRow& key, TQvDatSRowVersion version,
                 TQvLocateOptions options, std::int32_t key_count,
                 const TQvDatSColumnSublist* key_columns,
                 const TQvDatSColumnSublist* row_columns) override;
  void RemoveDuplicates(std::vector<TQvDatSRow*>& rows, std::int32_t count) override;

  // Options fit: every required option present, no prohibited one (soUnique and soPrimary
  // count as each other).
  static bool OptionsFit(TQvSortOptions have, TQvSortOptions required, TQvSortOptions prohibited);

  void HandleNotification(const TQvDatSNotifyParam& param) override;
  void Assign(const TQvDatSObject& source) override;
  bool IsEqualTo(const TQvDatSObject& other) const override;

  // Called by the view once a rebuild stands: with `keep`, the rows are those of this
  // mechanism's last Sort in its order, and the heads it made then serve searches for as long
  // as the view's rows and their values stay as they are. Without, the heads are dropped.
  void AdoptHeads(bool keep);

 protected:
  void DoActiveChanged(bool active) override;

 private:
  // The heads of the leading column (see SortRows), one per row of the view, when they still
  // describe the view's rows (`rows`, the list searched) and the comparator `cmp` orders the
  // leading column as the sort did; else nullptr.
  const std::uint64_t* ServingHeads(const std::vector<TQvDatSRow*>& rows,
                                    const RowComparator& cmp) const;
  void DropHeads();
  bool Unique() const;
  void MakeUniqueKey();
  void DropUniqueKey();
  TQvCompareDataOptions SearchOptions(TQvLocateOptions options) const;
  // A comparator of view rows (rvDefault) against keys in `key_version`.
  RowComparator MakeComparator(TQvCompareDataOptions options, std::int32_t count,
                               const TQvDatSTable& key_table,
                               const TQvDatSColumnSublist* key_columns,
                               const TQvDatSColumnSublist* row_columns,
                               TQvDatSRowVersion key_version) const;

  std::string FColumns;
  std::string FDescendingColumns;
  std::string FCaseInsensitiveColumns;
  std::string FExpression;
  TQvSortOptions FSortOptions;
  bool FSortOptionsChanged = false;
  TQvSortOptions actual_options_;
  TQvDatSMechSortSource FSortSource = TQvDatSMechSortSource::ssRowId;
  TQvDatSColumnSublist FColumnList;
  std::unique_ptr<TQvDatSColumnSublist> FDescendingColumnList;
  std::unique_ptr<TQvDatSColumnSublist> FCaseInsensitiveColumnList;
  IntfPtr<IQvStanExpressionEvaluator> FEvaluator;
  TQvDatSConstraintBase* unique_key_ = nullptr;

  // Heads of the last Sort, in the sorted order, and what they were made for: the row array
  // (until adopted), then the view rows' stamp; the leading column's slot, options and collator.
  std::vector<std::uint64_t, LargeAllocator<std::uint64_t>> heads_;
  const void* heads_rows_ = nullptr;
  std::uint64_t heads_stamp_ = 0;
  bool heads_adopted_ = false;
  const void* heads_slot_ = nullptr;
  TQvCompareDataOptions heads_options_;
  const void* heads_collator_ = nullptr;
};

// Keeps rows for which the expression is true and the callback agrees.
class TQvDatSMechFilter : public TQvDatSMechBase {
 public:
  using FilterRowEvent =
      std::function<bool(TQvDatSMechFilter& mech, const TQvDatSRow& row, TQvDatSRowVersion)>;
  TQvDatSMechFilter() : TQvDatSMechBase({TQvDatSMechanismKind::mkFilter}) {}
  ~TQvDatSMechFilter() override;
  std::string_view ClassName() const override { return "TQvDatSMechFilter"; }
  std::unique_ptr<TQvDatSObject> NewInstance() const override {
    return std::make_unique<TQvDatSMechFilter>();
  }

  const std::string& Expression() const { return FExpression; }
  void SetExpression(std::string_view value);
  TQvExpressionOptions Options() const { return FOptions; }
  void SetOptions(TQvExpressionOptions value);
  const FilterRowEvent& OnFilterRow() const { return FOnFilterRow; }
  void SetOnFilterRow(FilterRowEvent value);

  bool AcceptRow(const TQvDatSRow& row, TQvDatSRowVersion version) override;
  void Assign(const TQvDatSObject& source) override;
  bool IsEqualTo(const TQvDatSObject& other) const override;

 protected:
  void DoActiveChanged(bool active) override;

 private:
  std::string FExpression;
  TQvExpressionOptions FOptions;
  FilterRowEvent FOnFilterRow;
  IntfPtr<IQvStanExpressionEvaluator> FEvaluator;
};

// Keeps rows whose state is in RowStates (states above 15 never).
class TQvDatSMechRowState : public TQvDatSMechBase {
 public:
  TQvDatSMechRowState() : TQvDatSMechBase({TQvDatSMechanismKind::mkFilter}) {}
  std::string_view ClassName() const override { return "TQvDatSMechRowState"; }
  std::unique_ptr<TQvDatSObject> NewInstance() const override {
    return std::make_unique<TQvDatSMechRowState>();
  }
  TQvDatSRowStates RowStates() const { return FRowStates; }
  void SetRowStates(TQvDatSRowStates value);
  bool AcceptRow(const TQvDatSRow& row, TQvDatSRowVersion version) override;
  void Assign(const TQvDatSObject& source) override;
  bool IsEqualTo(const TQvDatSObject& other) const override;

 private:
  TQvDatSRowStates FRowStates;
};

// Keeps rows that have an error.
class TQvDatSMechError : public TQvDatSMechBase {
 public:
  TQvDatSMechError() : TQvDatSMechBase({TQvDatSMechanismKind::mkFilter}) {}
  std::string_view ClassName() const override { return "TQvDatSMechError"; }
  std::unique_ptr<TQvDatSObject> NewInstance() const override {
    return std::make_unique<TQvDatSMechError>();
  }
  bool AcceptRow(const TQvDatSRow& row, TQvDatSRowVersion version) override;
};

// Keeps rows between two key rows of the view's sort order.
class TQvDatSMechRange : public TQvDatSMechBase {
 public:
  TQvDatSMechRange() : TQvDatSMechBase({TQvDatSMechanismKind::mkFilter}) {}
  std::string_view ClassName() const override { return "TQvDatSMechRange"; }
  std::unique_ptr<TQvDatSObject> NewInstance() const override {
    return std::make_unique<TQvDatSMechRange>();
  }
  // Bound rows are not owned; they must outlive the mechanism's use (nullptr: no bound).
  const TQvDatSRow* Bottom() const { return FBottom; }
  void SetBottom(const TQvDatSRow* value);
  const TQvDatSRow* Top() const { return FTop; }
  void SetTop(const TQvDatSRow* value);
  bool BottomExclusive() const { return FBottomExclusive; }
  void SetBottomExclusive(bool value);
  bool TopExclusive() const { return FTopExclusive; }
  void SetTopExclusive(bool value);
  std::int32_t BottomColumnCount() const { return FBottomColumnCount; }
  void SetBottomColumnCount(std::int32_t value);
  std::int32_t TopColumnCount() const { return FTopColumnCount; }
  void SetTopColumnCount(std::int32_t value);
  IQvDatSMechSort* SortMech() const { return sort_; }
  void SetSortMech(IQvDatSMechSort* value);

  bool GetRange(std::span<TQvDatSRow* const>& rows, std::int32_t& first,
                std::int32_t& last) override;
  bool AcceptRow(const TQvDatSRow& row, TQvDatSRowVersion version) override;
  // Bounds (the same rows), exclusiveness and column counts; a sort set explicitly on the
  // source stays with it (the copy takes its own view's sort).
  void Assign(const TQvDatSObject& source) override;
  bool IsEqualTo(const TQvDatSObject& other) const override;

 protected:
  void DoActiveChanged(bool active) override;

 private:
  const TQvDatSRow* FBottom = nullptr;
  const TQvDatSRow* FTop = nullptr;
  bool FBottomExclusive = false;
  bool FTopExclusive = false;
  std::int32_t FBottomColumnCount = -1;
  std::int32_t FTopColumnCount = -1;
  IQvDatSMechSort* sort_ = nullptr;
  bool own_sort_ = false;  // taken from the view at activation
};

// Keeps one row per distinct key of the first ColumnCount sort columns.
class TQvDatSMechDistinct : public TQvDatSMechBase {
 public:
  TQvDatSMechDistinct()
      : TQvDatSMechBase({TQvDatSMechanismKind::mkFilter, TQvDatSMechanismKind::mkPost}) {}
  std::string_view ClassName() const override { return "TQvDatSMechDistinct"; }
  std::unique_ptr<TQvDatSObject> NewInstance() const override {
    return std::make_unique<TQvDatSMechDistinct>();
  }
  std::int32_t ColumnCount() const { return FColumnCount; }
  void SetColumnCount(std::int32_t value);
  IQvDatSMechSort* SortMech() const { return sort_; }
  // The number of leading sort columns that make the key (taken at activation).
  std::int32_t KeyCount() const { return count_; }
  // The locate options of a key search under the sort (loNoCase when it ignores case).
  TQvLocateOptions KeyOptions() const;

  bool AcceptRow(const TQvDatSRow& row, TQvDatSRowVersion version) override;
  void PostProcess(std::vector<TQvDatSRow*>& rows) override;
  void Assign(const TQvDatSObject& source) override;
  bool IsEqualTo(const TQvDatSObject& other) const override;

 protected:
  void DoActiveChanged(bool active) override;

 private:
  std::int32_t FColumnCount = -1;
  std::int32_t count_ = 0;
  IQvDatSMechSort* sort_ = nullptr;
};

// The nested rows of one parent row: the rows of the parent's nested row list (row-set and
// cursor columns) or its one nested row (row and array columns). Actually active only while
// the manager has a nested relation from the parent row's table to the view's table.
class TQvDatSMechChilds : public TQvDatSMechBase {
 public:
  TQvDatSMechChilds()
      : TQvDatSMechBase({TQvDatSMechanismKind::mkFilter, TQvDatSMechanismKind::mkHasList}) {}
  std::string_view ClassName() const override { return "TQvDatSMechChilds"; }
  std::unique_ptr<TQvDatSObject> NewInstance() const override {
    return std::make_unique<TQvDatSMechChilds>();
  }
  // Not owned; dropped when it leaves its table (nullptr: no rows).
  TQvDatSRow* ParentRow() const { return FParentRow; }
  void SetParentRow(TQvDatSRow* value);

  bool ActualActive() const override;
  bool GetRange(std::span<TQvDatSRow* const>& rows, std::int32_t& first,
                std::int32_t& last) override;
  bool AcceptRow(const TQvDatSRow& row, TQvDatSRowVersion version) override;
  void RowLeft(const TQvDatSTableRowList& list, const TQvDatSRow* row) override;
  void Assign(const TQvDatSObject& source) override;

 protected:
  void DoActiveChanged(bool active) override;

 private:
  // The parent table's column that holds the nested rows of the view's table, or nullptr.
  TQvDatSColumn* ParentColumn() const;

  TQvDatSRow* FParentRow = nullptr;
  TQvDatSTable* parent_table_ = nullptr;  // FParentRow's table
  TQvDatSColumn* column_ = nullptr;       // resolved at activation
  bool row_set_ = false;                  // a row-set or cursor column (else row or array)
  TQvDatSRow* one_ = nullptr;             // the nested row of a row or array column
};

// The parent row of one nested row. Actually active only while it has a child row, or after
// that row left its table (then it shows no rows).
class TQvDatSMechParent : public TQvDatSMechBase {
 public:
  TQvDatSMechParent()
      : TQvDatSMechBase({TQvDatSMechanismKind::mkFilter, TQvDatSMechanismKind::mkHasRow}) {}
  std::string_view ClassName() const override { return "TQvDatSMechParent"; }
  std::unique_ptr<TQvDatSObject> NewInstance() const override {
    return std::make_unique<TQvDatSMechParent>();
  }
  // Not owned; dropped when it leaves its table (the view then shows no rows).
  TQvDatSRow* ChildRow() const { return FChildRow; }
  void SetChildRow(TQvDatSRow* value);

  bool ActualActive() const override;
  bool GetRange(std::span<TQvDatSRow* const>& rows, std::int32_t& first,
                std::int32_t& last) override;
  bool AcceptRow(const TQvDatSRow& row, TQvDatSRowVersion version) override;
  void RowLeft(const TQvDatSTableRowList& list, const TQvDatSRow* row) override;
  void Assign(const TQvDatSObject& source) override;

 protected:
  void DoActiveChanged(bool active) override;

 private:
  TQvDatSRow* FChildRow = nullptr;
  TQvDatSTable* child_table_ = nullptr;  // FChildRow's table
  bool dropped_ = false;                 // the child row left its table: no rows
  TQvDatSRow* parent_ = nullptr;         // the child row's parent, taken at activation
};

// The related rows of one row through a relation that is not nested: Details keeps the child
// rows of a parent row, Master the parent rows of a child row. The key row's relation columns
// (parent columns for Details, child columns for Master) bound the range; the view's sorting
// mechanism serves only when it sorts on exactly the other side's columns in order, otherwise
// the view shows no rows. Actually active only while it has a relation and a row.
class TQvDatSMechRelated : public TQvDatSMechBase {
 public:
  TQvDatSMechRelated() : TQvDatSMechBase({TQvDatSMechanismKind::mkFilter}) {}
  // Not owned; dropped when it leaves its table (the view then shows no rows).
  TQvDatSRow* KeyRow() const { return FKeyRow; }
  void SetKeyRow(TQvDatSRow* value);
  TQvDatSRelation* Relation() const { return FRelation; }
  void SetRelation(TQvDatSRelation* value);

  bool ActualActive() const override;
  bool GetRange(std::span<TQvDatSRow* const>& rows, std::int32_t& first,
                std::int32_t& last) override;
  bool AcceptRow(const TQvDatSRow& row, TQvDatSRowVersion version) override;
  void RowLeft(const TQvDatSTableRowList& list, const TQvDatSRow* row) override;
  void Assign(const TQvDatSObject& source) override;
  void HandleNotification(const TQvDatSNotifyParam& param) override;

 protected:
  // The key row's columns and the view rows' columns.
  virtual const TQvDatSColumnSublist* KeyColumns() const = 0;
  virtual const TQvDatSColumnSublist* RowColumns() const = 0;

 private:
  TQvDatSRow* FKeyRow = nullptr;
  TQvDatSTable* key_table_ = nullptr;  // FKeyRow's table
  bool dropped_ = false;               // the key row left its table: no rows
  TQvDatSRelation* FRelation = nullptr;
  // The view's sorting mechanism when it sorts on exactly RowColumns() in order, else nullptr.
  IQvDatSMechSort* Sort() const;
};

class TQvDatSMechDetails : public TQvDatSMechRelated {
 public:
  std::string_view ClassName() const override { return "TQvDatSMechDetails"; }
  std::unique_ptr<TQvDatSObject> NewInstance() const override {
    return std::make_unique<TQvDatSMechDetails>();
  }
  TQvDatSRelation* ParentRelation() const { return Relation(); }
  void SetParentRelation(TQvDatSRelation* value) { SetRelation(value); }
  TQvDatSRow* ParentRow() const { return KeyRow(); }
  void SetParentRow(TQvDatSRow* value) { SetKeyRow(value); }

 protected:
  const TQvDatSColumnSublist* KeyColumns() const override;
  const TQvDatSColumnSublist* RowColumns() const override;
};

class TQvDatSMechMaster : public TQvDatSMechRelated {
 public:
  std::string_view ClassName() const override { return "TQvDatSMechMaster"; }
  std::unique_ptr<TQvDatSObject> NewInstance() const override {
    return std::make_unique<TQvDatSMechMaster>();
  }
  TQvDatSRelation* ChildRelation() const { return Relation(); }
  void SetChildRelation(TQvDatSRelation* value) { SetRelation(value); }
  TQvDatSRow* ChildRow() const { return KeyRow(); }
  void SetChildRow(TQvDatSRow* value) { SetKeyRow(value); }

 protected:
  const TQvDatSColumnSublist* KeyColumns() const override;
  const TQvDatSColumnSublist* RowColumns() const override;
};

}  // namespace qv
