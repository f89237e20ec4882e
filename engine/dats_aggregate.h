#pragma once
// Aggregates: named expressions over the rows of a view, such as "Sum(Balance)" or
// "Max(Balance) - Min(Balance)", whose value is held per group of rows. A group is a run of
// rows that are equal on the view's first GroupingLevel sort columns, or all rows of the view
// at level 0. Every row of the view refers to its group's value object, so reading an
// aggregate for a row is an index into a slot of the view's row list.
//
//   RegisterViews(); RegisterAggregates();              // once, before tables are made
//   TQvDatSView& v = TQvDatSView::Create(table, "", "City", {});
//   TQvDatSAggregate& total = v.Aggregates().Add("Total", "Sum(Balance)", 1);
//   total.GetValue(0);                                   // the first city's total
//
// The view tells its aggregate list of every row it adds, moves, changes in place or removes,
// and its rebuild recalculates them. A row change touches one group: its arguments are taken
// away and added, and the expression is evaluated once for the group.
//
// Ownership: a view owns its TQvDatSAggregateList, which owns its aggregates. The group values
// are reference counted by the rows that refer to them (one reference per row): a value lives
// as long as some row of its group. The slots (which value each row refers to, and what each
// row contributed to it) live in the view's row list (AggregateSlotStore) and move with the
// rows.
//
// Hot path: a sub-aggregate whose argument is a plain column of an integer, currency or
// floating-point type reads the row buffers typed (no variant per row); its running sum, count
// and extremum are typed too. Sums of integers and currency are exact and taken away in O(1);
// floating-point sums are recalculated over the group when a row leaves it (no drift).
// Every other argument is evaluated per row as a variant.
//
// Thread safety: none (one thread per table).

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dats_hooks.h"
#include "engine/dats_object.h"
#include "engine/dats_table.h"
#include "engine/dats_types.h"
#include "platform/rtl/variant.h"
#include "support/enum_set.h"
#include "support/expr.h"

namespace qv {

class TQvDatSAggregate;
class TQvDatSAggregateList;
class TQvDatSColumn;
class TQvDatSRowListWithAggregates;
class TQvDatSView;
class TQvDatSViewRowList;
class IQvDatSMechSort;

// Exact sums of 64-bit values.
__extension__ typedef __int128 AggregateInt128;

enum class TQvDatSAggregateState : std::uint8_t { agActual, agMinMax, agPrepared };
using TQvDatSAggregateStates = EnumSet<TQvDatSAggregateState>;

// How a sub-aggregate reads its argument, decided once at preparation.
enum class AggregateArgPath : std::uint8_t {
  kVariant,   // evaluated per row through the expression engine
  kStar,      // COUNT(*): every row counts
  kInteger,   // a plain integer column (dtSByte .. dtInt64, dtByte .. dtUInt32), exact
  kCurrency,  // a plain dtCurrency column, exact in ten-thousandths
  kReal,      // a plain dtSingle or dtDouble column
};

// One aggregate function of the expression.
struct TQvDatSSubAggregate {
  TQvAggregateKind FKind = TQvAggregateKind::akSum;
  std::int32_t FValueIndex = -1;  // place of its running value in a group value
  std::int32_t FCountIndex = -1;  // akAvg: place of its count of values; -1 otherwise
  AggregateArgPath path = AggregateArgPath::kVariant;
  TQvDataType column_type = TQvDataType::dtUnknown;  // typed paths: the column's type
  // Typed paths: the column, whose slot is read at each use (the layout of a table without
  // rows is made with its first row).
  const TQvDatSColumn* column = nullptr;
  std::int32_t column_index = -1;
};

// The running value of one sub-aggregate in one group. `count` is the number of non-null
// arguments taken, so a sum, a count or an average of no values is null.
struct AggregatePlace {
  std::int64_t count = 0;
  AggregateInt128 exact = 0;   // kInteger, kCurrency: the sum; the extremum for min/max/first/last
  long double real = 0;        // kReal: the sum; the extremum for min/max/first/last
  long double real_error = 0;  // kReal sums: what the rounding of `real` lost (compensated sum)
  Variant value;               // kVariant: V (the sum or the extremum)
};

// One group's value. Reference counted by the rows of the group (not an engine object).
class TQvDatSAggregateValue {
 public:
  explicit TQvDatSAggregateValue(std::int32_t sub_aggregate_count);
  TQvDatSAggregateValue(const TQvDatSAggregateValue&) = delete;
  TQvDatSAggregateValue& operator=(const TQvDatSAggregateValue&) = delete;

  // Every place and Value become null.
  void Clear();
  std::int32_t Refs() const { return FRefs; }
  const Variant& Value() const { return FValue; }
  // The value starts with one reference, held by whoever made it.
  void AddRef() {
    if (FRefs >= 0)
      ++FRefs;
  }
  // Drops one reference; the value is freed when the count drops from 1 to 0.
  void Release();

  std::int32_t FRefs = 1;
  Variant FValue;
  std::vector<AggregatePlace> FSubValues;
};

// The aggregate slots of one row list: at most 64, each an array of value references in row
// order plus what every row contributed to its group. Installed in the view's row list by the
// first slot taken; the row list keeps it in step with its rows.
class AggregateSlotStore final : public AggregateSlots {
 public:
  // What one row contributed to one sub-aggregate of its group (kept for the O(1) removal of
  // a row whose values have changed since).
  struct Contributions {
    AggregateArgPath path = AggregateArgPath::kStar;  // which of the arrays are kept
    std::vector<std::int64_t> exact;                  // kInteger, kCurrency
    std::vector<double> real;                         // kReal
    std::vector<std::uint8_t> has;                    // the typed paths: a non-null value was taken
    std::vector<Variant> value;                       // kVariant
  };
  struct Slot {
    TQvDatSAggregate* owner = nullptr;
    std::vector<TQvDatSAggregateValue*> values;  // one per row; nullptr where unset
    std::vector<Contributions> contributions;    // one per sub-aggregate
  };

  explicit AggregateSlotStore(TQvDatSRowListWithAggregates& rows) : rows_(rows) {}
  ~AggregateSlotStore() override;

  // The store of `rows`, made and installed when it has none.
  static AggregateSlotStore& Of(TQvDatSRowListWithAggregates& rows);

  // Takes the lowest free slot for `owner`: error 30 when all 64 are taken.
  std::int32_t TakeSlot(TQvDatSAggregate& owner);
  // Releases every row's reference in the slot and frees it.
  void FreeSlot(std::int32_t slot);
  Slot& SlotAt(std::int32_t slot) { return *slots_[static_cast<std::size_t>(slot)]; }
  // Sets row `row`'s reference (takes one) after releasing the one it held.
  void SetValue(std::int32_t slot, std::int32_t row, TQvDatSAggregateValue* value);
  // Releases every row's reference in the slot and forgets every contribution.
  void ReleaseAll(std::int32_t slot);

  void RowInserted(std::int32_t index) override;
  void RowRemoved(std::int32_t index) override;
  void RowMoved(std::int32_t from, std::int32_t to) override;
  void Cleared() override;

 private:
  TQvDatSRowListWithAggregates& rows_;
  std::uint64_t FAggregateSlots = 0;
  std::array<std::unique_ptr<Slot>, 64> slots_;
};

// The data source an aggregate's expression is prepared against: the table's columns, then the
// view's other aggregates by name (case-insensitive), numbered after the columns in the order
// the expression names them. An aggregate variable is bound to that aggregate object, not to a
// list position.
class TQvDatSAggregateExpressionDS final : public IQvStanExpressionDataSource,
                                           public TInterfacedObject {
 public:
  TQvDatSAggregateExpressionDS(TQvDatSView& view, TQvDatSAggregate& aggregate);

  bool QueryInterface(const TGUID& iid, void** out) override;
  std::int32_t AddRef() override { return DoAddRef(); }
  std::int32_t Release() override { return DoRelease(); }

  std::int32_t VarIndexOf(std::string_view name) override;
  TQvDataType VarDataTypeOf(std::int32_t index) override;
  TQvExpressionScopeKind VarScopeOf(std::int32_t index) override;
  Variant ReadVar(std::int32_t index) override;
  void WriteVar(std::int32_t index, const Variant& value) override;
  Variant SubAggregateValueOf(std::int32_t index) override;
  void* CurrentPosition() override { return columns_->CurrentPosition(); }
  void SetCurrentPosition(void* position) override { columns_->SetCurrentPosition(position); }
  std::int32_t RowNumber() override;
  std::string DatabaseName() override { return {}; }
  std::string UserName() override { return {}; }
  ExprVarRead ReadVarAnsi(std::int32_t index, std::string_view& out) override;
  ExprVarRead ReadVarWide(std::int32_t index, std::u16string_view& out) override;
  ExprVarRead ReadVarNumber(std::int32_t index, long double& out) override;

  // The aggregates the expression names, in the order it names them.
  const std::vector<TQvDatSAggregate*>& Bound() const { return bound_; }

 private:
  TQvDatSView& FView;
  TQvDatSAggregate& FAggregate;
  IntfPtr<IQvStanExpressionDataSource> columns_;  // the table's data source
  std::int32_t column_count_;                     // the table's columns at preparation
  std::vector<TQvDatSAggregate*> bound_;
};

class TQvDatSAggregate : public TQvDatSNamedObject {
 public:
  TQvDatSAggregate();
  // Sets the name when one is given, then Expression, GroupingLevel, and Active true.
  TQvDatSAggregate(std::string_view name, std::string_view expression, std::int32_t grouping_level);
  ~TQvDatSAggregate() override;
  std::string_view ClassName() const override { return "TQvDatSAggregate"; }
  std::unique_ptr<TQvDatSObject> NewInstance() const override {
    return std::make_unique<TQvDatSAggregate>();
  }

  const std::string& Expression() const { return FExpression; }
  // A different value deactivates the aggregate (it must be activated again).
  void SetExpression(std::string_view value);
  std::int32_t GroupingLevel() const { return FGroupingLevel; }
  void SetGroupingLevel(std::int32_t value);
  bool Active() const { return FActive; }
  void SetActive(bool value);
  // Active, inside the list of a view that is actually active.
  bool ActualActive() const;
  TQvDatSView* View() const;
  TQvDatSAggregateStates State() const { return FState; }
  // The expression's result type; dtUnknown while not prepared.
  TQvDataType DataType() const;

  // A full calculation when the values are not current and the aggregate is actually active.
  // Raises an error that incremental maintenance met since the last calculation.
  void Update();
  // A full calculation when actually active; otherwise the values are marked not current.
  void Recalc();
  // While prepared: the value of the group of the view's row at `row_index` (null outside the
  // rows or when the row holds none); otherwise an empty (unassigned) variant.
  Variant GetValue(std::int32_t row_index) const;

  void Assign(const TQvDatSObject& source) override;
  bool IsEqualTo(const TQvDatSObject& other) const override;
  void DoListInserted(TQvDatSList& list) override;
  void DoListRemoving(TQvDatSList& list) override;

  bool IsRefCounted() const { return FRefs.IsRefCounted(); }
  void CountRef(std::int32_t init = 1) { FRefs.CountRef(init); }
  void AddRef() { FRefs.AddRef(); }
  // At 0 the aggregate leaves its list (destroyed).
  void RemRef();

  // ---- For the view (through the list) -----------------------------------------------------
  // The row at `index` was placed in the view (its slot is empty).
  void RowAdded(std::int32_t index);
  // The row now at `index` changed; it stood at `old_index` before (it may be the same).
  void RowChanged(std::int32_t index, std::int32_t old_index);
  // The row at `index` is about to leave the view.
  void RowRemoving(std::int32_t index);
  // The slot store dropped every row's reference.
  void SlotsCleared() { FState -= TQvDatSAggregateState::agActual; }
  // The aggregates this one's expression reads (while prepared).
  const std::vector<TQvDatSAggregate*>& Dependencies() const;
  // `other` leaves the list: unprepares this aggregate when its expression reads it.
  void Forget(const TQvDatSAggregate& other);

 private:
  friend class TQvDatSAggregateExpressionDS;
  friend class TQvDatSAggregateList;
  struct Arg {
    bool null = true;
    std::int64_t exact = 0;
    long double real = 0;
    Variant value;
  };

  void CheckActivation();
  void Prepare();
  void Unprepare();
  void Calculate();
  // True while the table's column list is the one of the preparation: the prepared expression
  // and the typed paths read columns by position.
  bool ColumnsUnchanged() const;
  IQvDatSMechSort* GroupSort() const;
  TQvDatSViewRowList& ViewRows() const;
  TQvDatSRow& RowAt(std::int32_t index) const;
  TQvDatSAggregateValue* ValueAt(std::int32_t index) const;
  bool SameGroup(std::int32_t a, std::int32_t b) const;
  void Position(std::int32_t index);
  void ReadArg(std::size_t sub, std::int32_t index, Arg& arg);
  void StoreContribution(std::size_t sub, std::int32_t index, const Arg& arg);
  void StoredContribution(std::size_t sub, std::int32_t index, Arg& arg);
  static void AddArg(const TQvDatSSubAggregate& s, AggregatePlace& place, const Arg& arg);
  // Takes the argument away; true when the group must be recalculated instead.
  static bool TakeArg(const TQvDatSSubAggregate& s, AggregatePlace& place, const Arg& arg);
  // Accumulates the rows of [first, last] that refer to `value` (skipping `excluded`) after
  // clearing it, then evaluates it at the first of them.
  void RecalcGroup(std::int32_t first, std::int32_t last, TQvDatSAggregateValue* value,
                   std::int32_t excluded);
  // The range of rows around `anchor` that refer to `value` (`bridge` counts as one of them).
  void GroupRange(std::int32_t anchor, const TQvDatSAggregateValue* value, std::int32_t bridge,
                  std::int32_t& first, std::int32_t& last) const;
  void Evaluate(std::int32_t index, TQvDatSAggregateValue* value);
  // Adds the row's arguments to its value (which it already refers to) and evaluates it.
  void JoinGroup(std::int32_t index, TQvDatSAggregateValue* value);
  // Takes the row's stored contributions out of `value`; true when the group must be
  // recalculated instead.
  bool LeaveGroup(std::int32_t index, TQvDatSAggregateValue* value);
  // The value the row at `index` joins by its neighbours; nullptr for a new group.
  TQvDatSAggregateValue* NeighbourValue(std::int32_t index) const;
  void Incremental(void (TQvDatSAggregate::*step)(std::int32_t, std::int32_t), std::int32_t a,
                   std::int32_t b);
  void DoRowAdded(std::int32_t index, std::int32_t);
  void DoRowChanged(std::int32_t index, std::int32_t old_index);
  void DoRowRemoving(std::int32_t index, std::int32_t);
  Variant SubValue(std::int32_t sub, std::int32_t row_index) const;

  std::string FExpression;
  IntfPtr<IQvStanExpressionEvaluator> FEvaluator;
  IntfPtr<TQvDatSAggregateExpressionDS> data_source_;
  bool FActive = false;
  std::int32_t FGroupingLevel = 0;
  std::int32_t FValueIndex = -1;
  TQvDatSAggregateStates FState;
  std::vector<TQvDatSSubAggregate> FSubAggregates;
  std::vector<const TQvDatSColumn*> prepared_columns_;  // the table's columns at preparation
  std::int32_t FSubAggregateValues = 0;
  std::int32_t FCurrentRow = -1;
  TQvRefCounter FRefs;
  bool FPrevActualActive = false;
  bool preparing_ = false;
  bool first_last_ = false;  // the expression has a TFIRST or TLAST
  AggregateSlotStore* store_ = nullptr;
  std::exception_ptr pending_error_;  // met by incremental maintenance
};

// A view's aggregates (owns them). Its owner is the view.
class TQvDatSAggregateList : public TQvDatSNamedList {
 public:
  explicit TQvDatSAggregateList(TQvDatSView& view);
  std::string_view ClassName() const override { return "TQvDatSAggregateList"; }

  TQvDatSAggregate& ItemsI(std::int32_t index) const {
    return static_cast<TQvDatSAggregate&>(TQvDatSList::ItemsI(index));
  }
  TQvDatSView& View() const { return view_; }
  using TQvDatSList::Add;
  // Appends a new active aggregate; on an actually active view it is calculated at once, so
  // its preparation errors surface here (the aggregate then stays in the list unprepared, and
  // its next Update or Recalc tries again).
  TQvDatSAggregate& Add(std::string_view name, std::string_view expression,
                        std::int32_t grouping_level);
  // Error 2 when absent.
  TQvDatSAggregate& AggregateByName(std::string_view name) const;
  // Each aggregate's Update / Recalc, in dependency order.
  void Update();
  void Recalc();

  // ---- For the view --------------------------------------------------------------------------
  // The end of a rebuild: Recalc, except that an aggregate that fails keeps its error for its
  // next Update instead of failing the rebuild.
  void RecalcForRebuild();
  void RowAdded(std::int32_t index);
  void RowChanged(std::int32_t index, std::int32_t old_index);
  void RowRemoving(std::int32_t index);
  // The order changes when an aggregate is prepared, unprepared, added or removed.
  void OrderChanged() { order_valid_ = false; }

 protected:
  void ItemRemoved(TQvDatSObject& item) override;

 private:
  const std::vector<TQvDatSAggregate*>& Order();

  TQvDatSView& view_;
  std::vector<TQvDatSAggregate*> order_;
  bool order_valid_ = false;
};

// The value of `expression` at grouping level 0 over the rows of `view` (TQvDatSTable::Compute).
Variant ComputeAggregate(TQvDatSView& view, std::string_view expression);

// Registers Compute with the engine hooks. REQUIRES: RegisterViews.
void RegisterAggregates();

}  // namespace qv
