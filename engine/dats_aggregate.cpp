/*
 * Maintains aggregate values over the rows of a view: sums, averages, counts, minima, maxima,
 * first and last values. Values can be kept per group of rows that share leading sort columns.
 * Each TQvDatSAggregate prepares its expression through the parser, sorts each sub-aggregate onto
 * a path by the type of its argument, and takes a slot in the AggregateSlotStore attached to the
 * view's row list. The slot keeps, per row, a pointer to the group's shared TQvDatSAggregateValue
 * and the row's last contribution. Calculate builds every group from scratch, while RowAdded,
 * RowChanged and RowRemoving adjust groups from the stored contributions and recalculate a group
 * only when a held value may be lost. TQvDatSAggregateList runs all of this in dependency order.
 */
#include "engine/dats_aggregate.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "engine/dats_column.h"
#include "engine/dats_mech.h"
#include "engine/dats_row.h"
#include "engine/dats_view.h"
#include "support/exception.h"
#include "support/factory.h"

namespace qv {

using AK = TQvAggregateKind;
using AS = TQvDatSAggregateState;
using DT = TQvDataType;
using SS = TQvDatSMechSortSource;
using Path = AggregateArgPath;

namespace {

// Raises an error of the DatS layer with the given code and format arguments; it never returns.
[[noreturn]] void RaiseDatS(std::int32_t code, std::initializer_list<FormatArg> args = {}) {
  ThrowQvError(kLayersDatS, args, code);
}

// Types whose variant sum stays a 32-bit integer while it fits.
bool IsSmallInt(DT t) {
  return t == DT::dtSByte || t == DT::dtInt16 || t == DT::dtInt32 || t == DT::dtByte ||
         t == DT::dtUInt16;
}

// The sum of integers as the variant addition gives it: Int32 for small kinds while it fits,
// else Int64, else UInt64; beyond that an overflow.
Variant IntegerResult(AggregateInt128 v, bool small) {
  // Small kinds are tried as Int32 first. Other kinds, such as int64 and uint32 columns, start at
  // Int64. For example, an int32 column summing to 3,000,000,000 gives Int64 and a sum of 2^63
  // gives UInt64. The 128-bit sum lets these range tests run without overflowing themselves.
  if (small && v >= std::numeric_limits<std::int32_t>::min() &&
      v <= std::numeric_limits<std::int32_t>::max())
    return Variant(static_cast<std::int32_t>(v));
  if (v >= std::numeric_limits<std::int64_t>::min() &&
      v <= std::numeric_limits<std::int64_t>::max())
    return Variant(static_cast<std::int64_t>(v));
  if (v >= 0 && v <= std::numeric_limits<std::uint64_t>::max())
    return Variant(static_cast<std::uint64_t>(v));
  throw EVariantOverflowError("Arithmetic overflow");
}

Variant CurrencyResult(AggregateInt128 v) {
  // The sum of raw currency units must fit in int64, so that FromRaw can rebuild it unscaled.
  // Anything outside that range raises an overflow instead of wrapping.
  if (v < std::numeric_limits<std::int64_t>::min() || v > std::numeric_limits<std::int64_t>::max())
    throw EVariantOverflowError("Arithmetic overflow");
  return Variant(Currency::FromRaw(static_cast<std::int64_t>(v)));
}

// A value of an integer column, as the column's own variant kind.
Variant IntegerOfType(DT t, std::int64_t v) {
  // Used for min, max, first and last, whose value was loaded from this very column, so the
  // narrowing cast gives back the stored value exactly.
  switch (t) {
    case DT::dtSByte:
      return Variant(static_cast<signed char>(v));
    case DT::dtInt16:
      return Variant(static_cast<short>(v));
    case DT::dtInt32:
      return Variant(static_cast<int>(v));
    case DT::dtByte:
      return Variant(static_cast<unsigned char>(v));
    case DT::dtUInt16:
      return Variant(static_cast<unsigned short>(v));
    case DT::dtUInt32:
      return Variant(static_cast<unsigned>(v));
    default:
      return Variant(static_cast<long long>(v));
  }
}

// An integer or currency slot widened to 64 bits.
template <class T>
std::int64_t LoadExact(const std::byte* slot) {
  return static_cast<std::int64_t>(LoadSlot<T>(slot));
}

using ExactLoader = std::int64_t (*)(const std::byte*);

// Chosen once per sub-aggregate, so Calculate's row loop calls through a pointer instead of
// switching on the type for every row.
ExactLoader ExactLoaderOf(DT t) {
  switch (t) {
    case DT::dtSByte:
      return &LoadExact<std::int8_t>;
    case DT::dtInt16:
      return &LoadExact<std::int16_t>;
    case DT::dtInt32:
      return &LoadExact<std::int32_t>;
    case DT::dtByte:
      return &LoadExact<std::uint8_t>;
    case DT::dtUInt16:
      return &LoadExact<std::uint16_t>;
    case DT::dtUInt32:
      return &LoadExact<std::uint32_t>;
    default:  // dtInt64, dtCurrency (raw ten-thousandths)
      return &LoadExact<std::int64_t>;
  }
}

long double LoadReal(DT t, const std::byte* slot) {
  // Only dtSingle and dtDouble take the real path, so every type other than dtSingle is read as a
  // double here.
  return t == DT::dtSingle ? static_cast<long double>(ReadSingle(slot))
                           : static_cast<long double>(ReadDouble(slot));
}

// ---- Running values (one place, one argument that is not null) ------------------------------

template <class T>
void AddTo(AK kind, std::int64_t count, T& held, T v) {
  // count is the number of values already added, so count == 0 marks the first value, which seeds
  // min, max and first. For akCount nothing is held; the caller increments count.
  switch (kind) {
    case AK::akSum:
    case AK::akAvg:
      held += v;
      break;
    case AK::akCount:
      break;
    case AK::akMin:
      if (count == 0 || v < held)
        held = v;
      break;
    case AK::akMax:
      if (count == 0 || v > held)
        held = v;
      break;
    case AK::akFirst:
      if (count == 0)
        held = v;
      break;
    case AK::akLast:
      held = v;
      break;
  }
}

// A real argument into its place: sums run compensated (the error of each addition is kept
// apart), so that taking a value out again is exact enough to need no recalculation.
void AddReal(AK kind, AggregatePlace& place, long double v) {
  // Whichever operand has the larger magnitude decides how the rounding error of the addition is
  // recovered exactly into real_error. For example, adding 1e30, then 1, then -1e30 leaves real at
  // 0 but real_error at 1, so RealSum gives 1.
  if (kind != AK::akSum && kind != AK::akAvg) {
    AddTo<long double>(kind, place.count, place.real, v);
    return;
  }
  const long double sum = place.real + v;
  place.real_error +=
      std::fabs(place.real) >= std::fabs(v) ? (place.real - sum) + v : (v - sum) + place.real;
  place.real = sum;
}

bool IsFirstOrLast(AK kind) {
  return kind == AK::akFirst || kind == AK::akLast;
}

// The compensated sum of a real place.
long double RealSum(const AggregatePlace& place) {
  return place.real + place.real_error;
}

void AddVariant(AK kind, std::int64_t count, Variant& held, const Variant& v) {
  switch (kind) {
    case AK::akSum:
    case AK::akAvg:
      // The first value seeds the sum, so a Null held value never takes part in the addition.
      held = count == 0 ? v : held + v;
      break;
    case AK::akCount:
      break;
    case AK::akMin:
      if (count == 0 || VarCompare(v, held) < 0)
        held = v;
      break;
    case AK::akMax:
      if (count == 0 || VarCompare(v, held) > 0)
        held = v;
      break;
    case AK::akFirst:
      if (count == 0)
        held = v;
      break;
    case AK::akLast:
      held = v;
      break;
  }
}

}  // namespace

// ---- TQvDatSAggregateValue ------------------------------------------------------------------

TQvDatSAggregateValue::TQvDatSAggregateValue(std::int32_t sub_aggregate_count)
    : FValue(Variant::Null()), FSubValues(static_cast<std::size_t>(sub_aggregate_count)) {
  // Each place starts with a Null value. Its counters keep their defaults until Clear resets them.
  for (AggregatePlace& p : FSubValues)
    p.value = Variant::Null();
}

void TQvDatSAggregateValue::Clear() {
  // Resets the expression result and every place for RecalcGroup. The references that rows hold on
  // the value stay as they are.
  FValue = Variant::Null();
  for (AggregatePlace& p : FSubValues) {
    p.count = 0;
    p.exact = 0;
    p.real = 0;
    p.real_error = 0;
    p.value = Variant::Null();
  }
}

void TQvDatSAggregateValue::Release() {
  // The rows of the group own the value together: the last one to let go frees it.
  if (FRefs > 0 && --FRefs == 0)
    std::unique_ptr<TQvDatSAggregateValue>(this).reset();
}

// ---- AggregateSlotStore ---------------------------------------------------------------------

namespace {

// Moves entry `from` to `to`, shifting those between (one memmove for the plain arrays).
template <class T>
void MoveEntry(std::vector<T>& v, std::int32_t from, std::int32_t to) {
  // For example, on [a,b,c,d] moving 1 to 3 gives [a,c,d,b], and moving 3 to 1 gives [a,d,b,c].
  const auto f = static_cast<std::ptrdiff_t>(from);
  const auto t = static_cast<std::ptrdiff_t>(to);
  T item = std::move(v[static_cast<std::size_t>(from)]);
  if (f < t) {
    std::move(v.begin() + f + 1, v.begin() + t + 1, v.begin() + f);
  } else {
    std::move_backward(v.begin() + t, v.begin() + f, v.begin() + f + 1);
  }
  v[static_cast<std::size_t>(to)] = std::move(item);
}

// Applies fn to every per-row vector of a slot's contributions, picked by path. This keeps them
// aligned by index with values when rows are inserted, removed or moved. kStar keeps no per-row
// vector.
template <class Fn>
void ForEachColumn(AggregateSlotStore::Slot& s, Fn&& fn) {
  for (AggregateSlotStore::Contributions& c : s.contributions) {
    if (c.path == Path::kInteger || c.path == Path::kCurrency) {
      fn(c.exact);
      fn(c.has);
    } else if (c.path == Path::kReal) {
      fn(c.real);
      fn(c.has);
    } else if (c.path == Path::kVariant) {
      fn(c.value);
    }
  }
}

}  // namespace

AggregateSlotStore::~AggregateSlotStore() {
  // Drops the reference each row holds. A value shared by a group is freed when the last of its
  // rows lets go.
  for (auto& s : slots_) {
    if (s) {
      for (TQvDatSAggregateValue* v : s->values)
        if (v != nullptr)
          v->Release();
    }
  }
}

// One store per row list, made on first use and then owned by the list. Every later aggregate of
// the view finds the same store through the dynamic_cast.
AggregateSlotStore& AggregateSlotStore::Of(TQvDatSRowListWithAggregates& rows) {
  if (auto* store = dynamic_cast<AggregateSlotStore*>(rows.Aggregates()))
    return *store;
  auto store = std::make_unique<AggregateSlotStore>(rows);
  AggregateSlotStore& ref = *store;
  rows.SetAggregates(std::move(store));
  return ref;
}

std::int32_t AggregateSlotStore::TakeSlot(TQvDatSAggregate& owner) {
  // Slots live in a 64-bit mask, so at most 64 prepared aggregates share one row list, and a 65th
  // raises error 30. The lowest free bit is taken: mask 0b0111 gives slot 3. The new slot has one
  // null value per current row.
  if (FAggregateSlots == ~std::uint64_t{0})
    RaiseDatS(30);
  const auto n = static_cast<std::int32_t>(std::countr_one(FAggregateSlots));
  FAggregateSlots |= std::uint64_t{1} << n;
  auto s = std::make_unique<Slot>();
  s->owner = &owner;
  s->values.assign(static_cast<std::size_t>(rows_.Count()), nullptr);
  slots_[static_cast<std::size_t>(n)] = std::move(s);
  return n;
}

void AggregateSlotStore::FreeSlot(std::int32_t slot) {
  // Releases the group values before the slot is destroyed, and only then frees its bit for reuse.
  ReleaseAll(slot);
  slots_[static_cast<std::size_t>(slot)].reset();
  FAggregateSlots &= ~(std::uint64_t{1} << slot);
}

void AggregateSlotStore::SetValue(std::int32_t slot, std::int32_t row,
                                  TQvDatSAggregateValue* value) {
  TQvDatSAggregateValue*& entry = SlotAt(slot).values[static_cast<std::size_t>(row)];
  // AddRef comes before Release, so storing the value a row already holds never lets its count
  // reach zero in between.
  if (value != nullptr)
    value->AddRef();
  if (entry != nullptr)
    entry->Release();
  entry = value;
}

void AggregateSlotStore::ReleaseAll(std::int32_t slot) {
  // Keeps the slot and its row count. Value pointers are cleared and contributions reset to zero
  // or empty, ready for a full calculation.
  Slot& s = SlotAt(slot);
  for (TQvDatSAggregateValue*& v : s.values) {
    if (v != nullptr) {
      v->Release();
      v = nullptr;
    }
  }
  const std::size_t n = s.values.size();
  for (Contributions& c : s.contributions) {
    if (c.path == Path::kInteger || c.path == Path::kCurrency) {
      c.exact.assign(n, 0);
      c.has.assign(n, 0);
    } else if (c.path == Path::kReal) {
      c.real.assign(n, 0);
      c.has.assign(n, 0);
    } else if (c.path == Path::kVariant) {
      c.value.assign(n, Variant());
    }
  }
}

void AggregateSlotStore::RowInserted(std::int32_t index) {
  for (auto& s : slots_) {
    if (!s)
      continue;
    // A new row gets a null value and default contributions at index, so every vector stays the
    // length of the row list.
    s->values.insert(s->values.begin() + index, nullptr);
    ForEachColumn(*s, [index](auto& v) {
      v.insert(v.begin() + index, typename std::decay_t<decltype(v)>::value_type());
    });
  }
}

void AggregateSlotStore::RowRemoved(std::int32_t index) {
  for (auto& s : slots_) {
    if (!s)
      continue;
    // The row's reference is released before its entry is erased, so a group whose last row goes
    // is freed here.
    if (TQvDatSAggregateValue* v = s->values[static_cast<std::size_t>(index)])
      v->Release();
    s->values.erase(s->values.begin() + index);
    ForEachColumn(*s, [index](auto& v) { v.erase(v.begin() + index); });
  }
}

void AggregateSlotStore::RowMoved(std::int32_t from, std::int32_t to) {
  for (auto& s : slots_) {
    if (!s)
      continue;
    // The value pointers and every contribution vector move together, so the row's data follows
    // it.
    MoveEntry(s->values, from, to);
    ForEachColumn(*s, [from, to](auto& v) { MoveEntry(v, from, to); });
  }
}

void AggregateSlotStore::Cleared() {
  for (auto& s : slots_) {
    if (!s)
      continue;
    for (TQvDatSAggregateValue* v : s->values)
      if (v != nullptr)
        v->Release();
    s->values.clear();
    ForEachColumn(*s, [](auto& v) { v.clear(); });
    // After emptying the slot, each owning aggregate is told through SlotsCleared.
    s->owner->SlotsCleared();
  }
}

// ---- TQvDatSAggregateExpressionDS ------------------------------------------------------------

TQvDatSAggregateExpressionDS::TQvDatSAggregateExpressionDS(TQvDatSView& view,
                                                           TQvDatSAggregate& aggregate)
    : FView(view),
      FAggregate(aggregate),
      columns_(view.Table()->ExpressionDataSource()),
      column_count_(view.Table()->Columns().Count()) {}

bool TQvDatSAggregateExpressionDS::QueryInterface(const TGUID& iid, void** out) {
  // Only the expression data source interface and the base interface are answered. A successful
  // query adds a reference for the caller.
  if (iid == IQvStanExpressionDataSource::IID || iid == IInterface::IID) {
    *out = static_cast<IQvStanExpressionDataSource*>(this);
    AddRef();
    return true;
  }
  *out = nullptr;
  return false;
}

std::int32_t TQvDatSAggregateExpressionDS::VarIndexOf(std::string_view name) {
  // Table column names win. Another aggregate of the same view gets an index past the columns:
  // with 5 columns the first one bound gets 5 and the second gets 6. The aggregate itself is
  // refused, so an expression never reads its own value. Each aggregate is recorded in bound_
  // once, and bound_ becomes Dependencies.
  std::int32_t index = columns_->VarIndexOf(name);
  if (index >= 0)
    return index;
  TQvDatSAggregateList& list = FView.Aggregates();
  auto* other = static_cast<TQvDatSAggregate*>(list.FindName(name));
  if (other == nullptr || other == &FAggregate)
    return -1;
  auto it = std::find(bound_.begin(), bound_.end(), other);
  if (it == bound_.end())
    it = bound_.insert(bound_.end(), other);
  return column_count_ + static_cast<std::int32_t>(it - bound_.begin());
}

TQvDataType TQvDatSAggregateExpressionDS::VarDataTypeOf(std::int32_t index) {
  if (index < column_count_)
    return columns_->VarDataTypeOf(index);
  // index - column_count_ is a position in bound_, filled by VarIndexOf.
  TQvDatSAggregate& other = *bound_[static_cast<std::size_t>(index - column_count_)];
  // An aggregate read by another is calculated first, so that its type and values are known;
  // two that read each other see each other's type as unknown.
  if (!other.preparing_)
    other.Update();
  return other.DataType();
}

TQvExpressionScopeKind TQvDatSAggregateExpressionDS::VarScopeOf(std::int32_t index) {
  return index < column_count_ ? columns_->VarScopeOf(index) : TQvExpressionScopeKind::ckAgg;
}

Variant TQvDatSAggregateExpressionDS::ReadVar(std::int32_t index) {
  if (index < column_count_)
    return columns_->ReadVar(index);
  // The other aggregate is read at this aggregate's current row, so with groups it gives that
  // row's group value in the other aggregate.
  return bound_[static_cast<std::size_t>(index - column_count_)]->GetValue(FAggregate.FCurrentRow);
}

void TQvDatSAggregateExpressionDS::WriteVar(std::int32_t index, const Variant& value) {
  // Writes to another aggregate's index are dropped without effect.
  if (index < column_count_)
    columns_->WriteVar(index, value);
}

Variant TQvDatSAggregateExpressionDS::SubAggregateValueOf(std::int32_t index) {
  // A sub-aggregate of this expression, read from the group of the current row.
  return FAggregate.SubValue(index, FAggregate.FCurrentRow);
}

std::int32_t TQvDatSAggregateExpressionDS::RowNumber() {
  // FCurrentRow counts from 0; the number given out counts from 1.
  return FAggregate.FCurrentRow + 1;
}

ExprVarRead TQvDatSAggregateExpressionDS::ReadVarAnsi(std::int32_t index, std::string_view& out) {
  // Typed reads are offered for table columns only; a bound aggregate answers kUnsupported.
  return index < column_count_ ? columns_->ReadVarAnsi(index, out) : ExprVarRead::kUnsupported;
}

ExprVarRead TQvDatSAggregateExpressionDS::ReadVarWide(std::int32_t index,
                                                      std::u16string_view& out) {
  return index < column_count_ ? columns_->ReadVarWide(index, out) : ExprVarRead::kUnsupported;
}

ExprVarRead TQvDatSAggregateExpressionDS::ReadVarNumber(std::int32_t index, long double& out) {
  return index < column_count_ ? columns_->ReadVarNumber(index, out) : ExprVarRead::kUnsupported;
}

// ---- TQvDatSAggregate: properties and activation --------------------------------------------

TQvDatSAggregate::TQvDatSAggregate() : TQvDatSNamedObject("TQvDatSAggregate") {}

TQvDatSAggregate::TQvDatSAggregate(std::string_view name, std::string_view expression,
                                   std::int32_t grouping_level)
    : TQvDatSAggregate() {
  // An empty name is not stored. The aggregate starts active, but it is prepared only once
  // CheckActivation finds its view active.
  if (!name.empty())
    StoreName(std::string(name));
  FExpression.assign(expression);
  FGroupingLevel = grouping_level;
  FActive = true;
}

TQvDatSAggregate::~TQvDatSAggregate() {
  Unprepare();
}

void TQvDatSAggregate::SetExpression(std::string_view value) {
  // A changed expression or grouping level clears FActive. CheckActivation then always unprepares,
  // so the caller must set Active again to get values.
  if (value == FExpression)
    return;
  FExpression.assign(value);
  FActive = false;
  CheckActivation();
}

void TQvDatSAggregate::SetGroupingLevel(std::int32_t value) {
  if (value == FGroupingLevel)
    return;
  FGroupingLevel = value;
  FActive = false;
  CheckActivation();
}

void TQvDatSAggregate::SetActive(bool value) {
  if (value == FActive)
    return;
  FActive = value;
  CheckActivation();
}

TQvDatSView* TQvDatSAggregate::View() const {
  // Walks owners upward to the first view. An aggregate outside any view has none and is never
  // actually active.
  for (TQvDatSObject* o = Owner(); o != nullptr; o = o->Owner())
    if (auto* v = dynamic_cast<TQvDatSView*>(o))
      return v;
  return nullptr;
}

bool TQvDatSAggregate::ActualActive() const {
  if (!FActive)
    return false;
  TQvDatSView* v = View();
  return v != nullptr && v->ActualActive();
}

TQvDataType TQvDatSAggregate::DataType() const {
  return FEvaluator ? FEvaluator->ResultDataType() : DT::dtUnknown;
}

void TQvDatSAggregate::CheckActivation() {
  // Acts on changes of ActualActive. A change drops any preparation, and turning active calculates
  // at once.
  const bool now = ActualActive();
  if (now != FPrevActualActive) {
    Unprepare();
    FPrevActualActive = now;
    if (now)
      Update();
  } else if (!now) {
    // Also when a rebuild prepared it without an activation of its own.
    Unprepare();
  }
}

void TQvDatSAggregate::DoListInserted(TQvDatSList&) {
  CheckActivation();
}

void TQvDatSAggregate::DoListRemoving(TQvDatSList&) {
  // FActive is cleared as well, so inserting the aggregate into another list does not make it
  // active without SetActive.
  FActive = false;
  Unprepare();
  FPrevActualActive = false;
}

void TQvDatSAggregate::RemRef() {
  // When FRefs.RemRef reports true, the aggregate removes itself from the list that owns it, if
  // there is one.
  if (!FRefs.RemRef())
    return;
  if (TQvDatSList* list = Owner() ? Owner()->AsList() : nullptr) {
    list->Remove(*this);
  }
}

void TQvDatSAggregate::Assign(const TQvDatSObject& source) {
  // Copies through the setters, so each change deactivates as usual. The active flag goes last, so
  // it ends up as the source's.
  TQvDatSNamedObject::Assign(source);
  if (const auto* a = dynamic_cast<const TQvDatSAggregate*>(&source)) {
    SetExpression(a->FExpression);
    SetGroupingLevel(a->FGroupingLevel);
    SetActive(a->FActive);
  }
}

bool TQvDatSAggregate::IsEqualTo(const TQvDatSObject& other) const {
  if (!TQvDatSNamedObject::IsEqualTo(other))
    return false;
  const auto& a = static_cast<const TQvDatSAggregate&>(other);
  return FExpression == a.FExpression && FGroupingLevel == a.FGroupingLevel && FActive == a.FActive;
}

const std::vector<TQvDatSAggregate*>& TQvDatSAggregate::Dependencies() const {
  // The aggregates this expression bound by name. The list is empty while nothing is prepared.
  static const std::vector<TQvDatSAggregate*> kNone;
  return data_source_ ? data_source_->Bound() : kNone;
}

void TQvDatSAggregate::Forget(const TQvDatSAggregate& other) {
  const std::vector<TQvDatSAggregate*>& deps = Dependencies();
  // The evaluator of an aggregate that read the removed one still points at it, so that
  // preparation is dropped.
  if (std::find(deps.begin(), deps.end(), &other) != deps.end())
    Unprepare();
}

// ---- Preparation ----------------------------------------------------------------------------

TQvDatSViewRowList& TQvDatSAggregate::ViewRows() const {
  return View()->Rows();
}

TQvDatSRow& TQvDatSAggregate::RowAt(std::int32_t index) const {
  return ViewRows().GetItemsI(index);
}

IQvDatSMechSort* TQvDatSAggregate::GroupSort() const {
  // Groups need a sort by column values. Level 0, no sort, or a sort by row id gives no groups,
  // and the whole view is then one group.
  if (FGroupingLevel <= 0)
    return nullptr;
  IQvDatSMechSort* sort = View()->SortingMechanism();
  return sort != nullptr && sort->SortSource() != SS::ssRowId ? sort : nullptr;
}

void TQvDatSAggregate::Prepare() {
  // Steps in order: parse the expression with a data source bound to this aggregate, note the
  // table's columns for ColumnsUnchanged, and sort each sub-aggregate onto a path. Then take a
  // slot and size its contributions to the row count. Each sub-aggregate gets a value index, and
  // an average a second index for its count: SUM(a)+AVG(b) uses 0, then 1 and 2.
  if (FState.Contains(AS::agPrepared))
    return;
  FState = {};
  TQvDatSView& view = *View();
  // A grouping level deeper than the view's own cannot be formed; error 31 names the aggregate.
  if (FGroupingLevel > view.GroupingLevel())
    RaiseDatS(31, {Name()});
  // preparing_ stays set for the whole try block, unwinding included. VarDataTypeOf therefore does
  // not Update an aggregate that is being prepared, which ends the recursion between two
  // aggregates that read each other.
  struct Preparing {
    bool& flag;
    explicit Preparing(bool& f) : flag(f) { flag = true; }
    ~Preparing() { flag = false; }
  } preparing(preparing_);
  try {
    IntfPtr<IQvStanExpressionParser> parser = CreateStanInterface<IQvStanExpressionParser>();
    data_source_ = IntfPtr<TQvDatSAggregateExpressionDS>(
        std::make_unique<TQvDatSAggregateExpressionDS>(view, *this).release());
    FEvaluator = parser->PrepareExpression(
        data_source_.get(), FExpression, {},
        {TQvParserOption::poAggregate, TQvParserOption::poDefaultExpr}, {});
    const std::int32_t n = FEvaluator->SubAggregateCount();
    const TQvDatSColumnList& columns = view.Table()->Columns();
    prepared_columns_.clear();
    for (std::int32_t i = 0; i < columns.Count(); ++i)
      prepared_columns_.push_back(&columns.ItemsI(i));
    FSubAggregates.assign(static_cast<std::size_t>(n), {});
    FSubAggregateValues = 0;
    first_last_ = false;
    for (std::int32_t i = 0; i < n; ++i) {
      TQvDatSSubAggregate& s = FSubAggregates[static_cast<std::size_t>(i)];
      s.FKind = FEvaluator->SubAggregateKindOf(i);
      s.FValueIndex = FSubAggregateValues++;
      s.FCountIndex = s.FKind == AK::akAvg ? FSubAggregateValues++ : -1;
      if (s.FKind == AK::akMin || s.FKind == AK::akMax)
        FState += AS::agMinMax;
      if (s.FKind == AK::akFirst || s.FKind == AK::akLast)
        first_last_ = true;
      const std::int32_t var = FEvaluator->SubAggregateArgVar(i);
      // Only a plain table column that is not a blob is read straight from the row buffer.
      // Argument var -2 marks COUNT(*), which reads no argument.
      if (var >= 0 && var < columns.Count() && !columns.ItemsI(var).Slot().blob) {
        const TQvDatSColumn& c = columns.ItemsI(var);
        s.column_type = c.DataType();
        s.column = &c;
        s.column_index = var;
        switch (s.column_type) {
          case DT::dtSByte:
          case DT::dtInt16:
          case DT::dtInt32:
          case DT::dtInt64:
          case DT::dtByte:
          case DT::dtUInt16:
          case DT::dtUInt32:
            s.path = Path::kInteger;
            break;
          case DT::dtCurrency:
            s.path = Path::kCurrency;
            break;
          case DT::dtSingle:
          case DT::dtDouble:
            s.path = Path::kReal;
            break;
          default:
            s.path = Path::kVariant;
            break;
        }
      } else if (var == -2) {
        s.path = Path::kStar;  // COUNT(*)
      }
    }
    // The slot is taken only after parsing, so a parse error takes no slot. The catch frees it if
    // a later step throws.
    store_ = &AggregateSlotStore::Of(view.Rows());
    FValueIndex = store_->TakeSlot(*this);
    AggregateSlotStore::Slot& slot = store_->SlotAt(FValueIndex);
    slot.contributions.resize(FSubAggregates.size());
    const std::size_t rows = slot.values.size();
    for (std::size_t i = 0; i < FSubAggregates.size(); ++i) {
      AggregateSlotStore::Contributions& c = slot.contributions[i];
      c.path = FSubAggregates[i].path;
      if (c.path == Path::kInteger || c.path == Path::kCurrency) {
        c.exact.assign(rows, 0);
        c.has.assign(rows, 0);
      } else if (c.path == Path::kReal) {
        c.real.assign(rows, 0);
        c.has.assign(rows, 0);
      } else if (c.path == Path::kVariant) {
        c.value.assign(rows, Variant());
      }
    }
  } catch (...) {
    // Undoes every step so that a failed Prepare leaves the aggregate unprepared, then passes the
    // error on.
    FEvaluator = nullptr;
    data_source_ = nullptr;
    FSubAggregates.clear();
    if (store_ != nullptr && FValueIndex >= 0)
      store_->FreeSlot(FValueIndex);
    FValueIndex = -1;
    store_ = nullptr;
    FState = {};
    throw;
  }
  FState += AS::agPrepared;
  // The list is told because Dependencies now reflect the new bindings.
  if (auto* list = dynamic_cast<TQvDatSAggregateList*>(Owner()))
    list->OrderChanged();
}

void TQvDatSAggregate::Unprepare() {
  if (!FState.Contains(AS::agPrepared))
    return;
  FState = {};
  // A pending error belongs to the old preparation and goes with it.
  pending_error_ = nullptr;
  if (store_ != nullptr && FValueIndex >= 0)
    store_->FreeSlot(FValueIndex);
  store_ = nullptr;
  FValueIndex = -1;
  FSubAggregates.clear();
  prepared_columns_.clear();
  FEvaluator = nullptr;
  data_source_ = nullptr;
  if (auto* list = dynamic_cast<TQvDatSAggregateList*>(Owner()))
    list->OrderChanged();
}

// ---- Reading arguments and values -----------------------------------------------------------

TQvDatSAggregateValue* TQvDatSAggregate::ValueAt(std::int32_t index) const {
  // Requires a prepared aggregate and an index within the slot; nothing is checked here.
  return store_->SlotAt(FValueIndex).values[static_cast<std::size_t>(index)];
}

bool TQvDatSAggregate::SameGroup(std::int32_t a, std::int32_t b) const {
  IQvDatSMechSort* sort = GroupSort();
  // Without a group sort every pair of rows counts as one group.
  return sort == nullptr || sort->CompareRowsSorted(RowAt(a), RowAt(b), FGroupingLevel) == 0;
}

void TQvDatSAggregate::Position(std::int32_t index) {
  FCurrentRow = index;
  // The evaluator's reads go to this row, and ReadVar and SubAggregateValueOf use FCurrentRow.
  data_source_->SetCurrentPosition(&RowAt(index));
}

void TQvDatSAggregate::ReadArg(std::size_t sub, std::int32_t index, Arg& arg) {
  // Typed paths read the slot straight from the row buffer, bypassing the evaluator, and a row
  // without a buffer counts as Null. kVariant positions the evaluator and evaluates the argument
  // expression.
  const TQvDatSSubAggregate& s = FSubAggregates[sub];
  switch (s.path) {
    case Path::kStar:
      arg.null = false;
      return;
    case Path::kInteger:
    case Path::kCurrency:
    case Path::kReal: {
      const SlotDesc& slot = s.column->Slot();
      const std::byte* b = RowAt(index).Buffer();
      arg.null = b == nullptr || !SlotHasValue(slot, b);
      if (arg.null)
        return;
      if (s.path == Path::kReal) {
        arg.real = LoadReal(s.column_type, SlotData(slot, b));
      } else {
        arg.exact = ExactLoaderOf(s.column_type)(SlotData(slot, b));
      }
      return;
    }
    case Path::kVariant:
      Position(index);
      arg.value = FEvaluator->EvaluateSubAggregateArg(static_cast<std::int32_t>(sub));
      arg.null = arg.value.IsNullOrEmpty();
      return;
  }
}

void TQvDatSAggregate::StoreContribution(std::size_t sub, std::int32_t index, const Arg& arg) {
  // Remembers what the row added, so it can be taken out later without reading the row, whose data
  // may have changed by then. Reals are kept as double, which holds float and double column values
  // exactly.
  AggregateSlotStore::Contributions& c = store_->SlotAt(FValueIndex).contributions[sub];
  const auto i = static_cast<std::size_t>(index);
  switch (FSubAggregates[sub].path) {
    case Path::kInteger:
    case Path::kCurrency:
      c.exact[i] = arg.exact;
      c.has[i] = arg.null ? 0 : 1;
      break;
    case Path::kReal:
      c.real[i] = static_cast<double>(arg.real);
      c.has[i] = arg.null ? 0 : 1;
      break;
    case Path::kVariant:
      c.value[i] = arg.null ? Variant() : arg.value;
      break;
    case Path::kStar:
      break;
  }
}

void TQvDatSAggregate::StoredContribution(std::size_t sub, std::int32_t index, Arg& arg) {
  // Gives back what StoreContribution kept for the row. kStar always counts as present.
  const AggregateSlotStore::Contributions& c = store_->SlotAt(FValueIndex).contributions[sub];
  const auto i = static_cast<std::size_t>(index);
  switch (FSubAggregates[sub].path) {
    case Path::kInteger:
    case Path::kCurrency:
      arg.null = c.has[i] == 0;
      arg.exact = c.exact[i];
      break;
    case Path::kVariant:
      arg.value = c.value[i];
      arg.null = arg.value.IsNullOrEmpty();
      break;
    case Path::kStar:
      arg.null = false;
      break;
    case Path::kReal:
      arg.null = c.has[i] == 0;
      arg.real = c.real[i];
      break;
  }
}

void TQvDatSAggregate::AddArg(const TQvDatSSubAggregate& s, AggregatePlace& place, const Arg& arg) {
  // Null arguments are not counted, so COUNT(col) counts non-null values while COUNT(*) counts
  // every row.
  if (arg.null)
    return;
  switch (s.path) {
    case Path::kInteger:
    case Path::kCurrency:
      AddTo<AggregateInt128>(s.FKind, place.count, place.exact, arg.exact);
      break;
    case Path::kReal:
      AddReal(s.FKind, place, arg.real);
      break;
    case Path::kVariant:
      AddVariant(s.FKind, place.count, place.value, arg.value);
      break;
    case Path::kStar:
      break;
  }
  ++place.count;
}

bool TQvDatSAggregate::TakeArg(const TQvDatSSubAggregate& s, AggregatePlace& place,
                               const Arg& arg) {
  if (arg.null)
    return false;
  // When the last counted value goes, the place returns to its initial state, and nothing is left
  // to recalculate.
  if (--place.count <= 0) {
    place.count = 0;
    place.exact = 0;
    place.real = 0;
    place.real_error = 0;
    place.value = Variant::Null();
    return false;
  }
  const bool sum = s.FKind == AK::akSum || s.FKind == AK::akAvg;
  switch (s.path) {
    case Path::kInteger:
    case Path::kCurrency:
      if (sum) {
        place.exact -= arg.exact;
        return false;
      }
      return s.FKind != AK::akCount && arg.exact == place.exact;
    case Path::kReal:
      if (sum) {
        AddReal(s.FKind, place, -arg.real);
        return false;
      }
      return s.FKind != AK::akCount && arg.real == place.real;
    case Path::kVariant:
      if (sum) {
        if (place.value.IsFloat() || arg.value.IsFloat())
          return true;  // no drift
        place.value = place.value - arg.value;
        return false;
      }
      return s.FKind != AK::akCount && VarCompare(arg.value, place.value) == 0;
    default:
      return false;
  }
}

Variant TQvDatSAggregate::SubValue(std::int32_t sub, std::int32_t row_index) const {
  // Outside a preparation or the row range, or without a value, the result is Null. An empty place
  // is also Null, for example SUM over only Null values.
  if (!FState.Contains(AS::agPrepared) || row_index < 0 ||
      row_index >= static_cast<std::int32_t>(store_->SlotAt(FValueIndex).values.size()))
    return Variant::Null();
  const TQvDatSAggregateValue* v = ValueAt(row_index);
  if (v == nullptr)
    return Variant::Null();
  const TQvDatSSubAggregate& s = FSubAggregates[static_cast<std::size_t>(sub)];
  const AggregatePlace& p = v->FSubValues[static_cast<std::size_t>(sub)];
  if (p.count == 0)
    return Variant::Null();
  switch (s.FKind) {
    case AK::akCount:
      // COUNT gives Int32 while it fits, otherwise Int64.
      return p.count <= std::numeric_limits<std::int32_t>::max()
                 ? Variant(static_cast<std::int32_t>(p.count))
                 : Variant(static_cast<long long>(p.count));
    case AK::akSum:
      switch (s.path) {
        case Path::kInteger:
          return IntegerResult(p.exact, IsSmallInt(s.column_type));
        case Path::kCurrency:
          return CurrencyResult(p.exact);
        case Path::kReal:
          return Variant(static_cast<double>(RealSum(p)));
        default:
          return p.value;
      }
    case AK::akAvg:
      switch (s.path) {
        case Path::kInteger:
          // An integer average is always a double: a sum of 7 over 2 values gives 3.5.
          return Variant(static_cast<double>(static_cast<long double>(p.exact) /
                                             static_cast<long double>(p.count)));
        case Path::kCurrency:
          // The raw sum is unscaled before the division, so the average comes out in currency
          // units.
          return Variant(static_cast<double>(static_cast<long double>(p.exact) / Currency::kScale /
                                             static_cast<long double>(p.count)));
        case Path::kReal:
          return Variant(static_cast<double>(RealSum(p) / static_cast<long double>(p.count)));
        default:
          return p.value / Variant(static_cast<long long>(p.count));
      }
    default:
      switch (s.path) {
        case Path::kInteger:
          return IntegerOfType(s.column_type, static_cast<std::int64_t>(p.exact));
        case Path::kCurrency:
          return Variant(Currency::FromRaw(static_cast<std::int64_t>(p.exact)));
        case Path::kReal:
          // Min, max, first and last of a single column come back as float, not double.
          return s.column_type == DT::dtSingle ? Variant(static_cast<float>(p.real))
                                               : Variant(static_cast<double>(p.real));
        default:
          return p.value;
      }
  }
}

Variant TQvDatSAggregate::GetValue(std::int32_t row_index) const {
  // An unprepared aggregate gives Variant(), while a row out of range or without a value gives
  // Variant::Null().
  if (!FState.Contains(AS::agPrepared))
    return Variant();
  if (row_index < 0 ||
      row_index >= static_cast<std::int32_t>(store_->SlotAt(FValueIndex).values.size()))
    return Variant::Null();
  const TQvDatSAggregateValue* v = ValueAt(row_index);
  return v != nullptr ? v->FValue : Variant::Null();
}

// ---- Full calculation -----------------------------------------------------------------------

void TQvDatSAggregate::Update() {
  // A stored error from an incremental update is raised once before any calculation. Otherwise the
  // aggregate calculates only when its values are stale.
  if (pending_error_) {
    std::exception_ptr e = std::exchange(pending_error_, nullptr);
    std::rethrow_exception(e);
  }
  if (!FState.Contains(AS::agActual) && ActualActive())
    Calculate();
}

void TQvDatSAggregate::Recalc() {
  // Forces a full calculation when active and discards any pending error. When inactive it only
  // marks the values stale.
  pending_error_ = nullptr;
  if (ActualActive()) {
    Calculate();
  } else {
    FState -= AS::agActual;
  }
}

bool TQvDatSAggregate::ColumnsUnchanged() const {
  // Compares column objects by identity, not by name, so a rebuilt column list counts as changed
  // even with the same names.
  const TQvDatSColumnList& columns = View()->Table()->Columns();
  if (static_cast<std::size_t>(columns.Count()) != prepared_columns_.size())
    return false;
  for (std::int32_t i = 0; i < columns.Count(); ++i) {
    if (&columns.ItemsI(i) != prepared_columns_[static_cast<std::size_t>(i)])
      return false;
  }
  return true;
}

void TQvDatSAggregate::Calculate() {
  // A change of the table's columns (its views rebuild then) is met by a new preparation.
  if (FState.Contains(AS::agPrepared) && !ColumnsUnchanged())
    Unprepare();
  // A prepared aggregate keeps its slot and only clears it; an unprepared one takes a new slot.
  if (FState.Contains(AS::agPrepared)) {
    store_->ReleaseAll(FValueIndex);
  } else {
    Prepare();
  }
  FPrevActualActive = true;
  FState -= AS::agActual;
  AggregateSlotStore::Slot& slot = store_->SlotAt(FValueIndex);
  const std::span<TQvDatSRow* const> rows = ViewRows().Items();
  // Three passes: give each row its group value, accumulate every sub-aggregate over all rows,
  // then evaluate the expression once per group. For example, rows grouped A, A, B give two
  // values, the first shared by rows 0 and 1.
  const auto n = static_cast<std::int32_t>(rows.size());
  // Groups: a new value where the grouping columns change.
  IQvDatSMechSort* sort = GroupSort();
  const auto subs = static_cast<std::int32_t>(FSubAggregates.size());
  TQvDatSAggregateValue* current = nullptr;
  for (std::int32_t i = 0; i < n; ++i) {
    // current is null only at row 0, so rows[i - 1] is read only from row 1 on.
    if (current == nullptr ||
        (sort != nullptr && sort->CompareRowsSorted(*rows[i - 1], *rows[i], FGroupingLevel) != 0)) {
      auto made = std::make_unique<TQvDatSAggregateValue>(subs);
      current = made.release();
      store_->SetValue(FValueIndex, i, current);
      current->Release();  // the rows hold it from now on
    } else {
      store_->SetValue(FValueIndex, i, current);
    }
  }
  // Accumulation, one sub-aggregate at a time; plain numeric columns read typed.
  for (std::size_t k = 0; k < FSubAggregates.size(); ++k) {
    const TQvDatSSubAggregate& s = FSubAggregates[k];
    AggregateSlotStore::Contributions& c = slot.contributions[k];
    // Paths without a column never read sd, so a default SlotDesc is enough.
    const SlotDesc sd = s.column != nullptr ? s.column->Slot() : SlotDesc();
    switch (s.path) {
      case Path::kInteger:
      case Path::kCurrency: {
        const ExactLoader load = ExactLoaderOf(s.column_type);
        for (std::int32_t i = 0; i < n; ++i) {
          const std::byte* b = rows[static_cast<std::size_t>(i)]->Buffer();
          if (b == nullptr || !SlotHasValue(sd, b))
            continue;
          const std::int64_t v = load(SlotData(sd, b));
          AggregatePlace& p = slot.values[static_cast<std::size_t>(i)]->FSubValues[k];
          AddTo<AggregateInt128>(s.FKind, p.count, p.exact, v);
          ++p.count;
          c.exact[static_cast<std::size_t>(i)] = v;
          c.has[static_cast<std::size_t>(i)] = 1;
        }
        break;
      }
      case Path::kReal:
        for (std::int32_t i = 0; i < n; ++i) {
          const std::byte* b = rows[static_cast<std::size_t>(i)]->Buffer();
          if (b == nullptr || !SlotHasValue(sd, b))
            continue;
          const long double v = LoadReal(s.column_type, SlotData(sd, b));
          AggregatePlace& p = slot.values[static_cast<std::size_t>(i)]->FSubValues[k];
          AddReal(s.FKind, p, v);
          ++p.count;
          c.real[static_cast<std::size_t>(i)] = static_cast<double>(v);
          c.has[static_cast<std::size_t>(i)] = 1;
        }
        break;
      case Path::kStar:
        // COUNT(*) counts every row, whether its values are Null or not.
        for (std::int32_t i = 0; i < n; ++i)
          ++slot.values[static_cast<std::size_t>(i)]->FSubValues[k].count;
        break;
      case Path::kVariant: {
        Arg arg;
        for (std::int32_t i = 0; i < n; ++i) {
          ReadArg(k, i, arg);
          AddArg(s, slot.values[static_cast<std::size_t>(i)]->FSubValues[k], arg);
          StoreContribution(k, i, arg);
        }
        break;
      }
    }
  }
  // The expression, once per group.
  for (std::int32_t i = 0; i < n; ++i) {
    TQvDatSAggregateValue* v = slot.values[static_cast<std::size_t>(i)];
    // The rows of a group share one pointer, so a change of pointer marks the first row of a
    // group, where the evaluation runs.
    if (i == 0 || v != slot.values[static_cast<std::size_t>(i - 1)])
      Evaluate(i, v);
  }
  FState += AS::agActual;
}

void TQvDatSAggregate::Evaluate(std::int32_t index, TQvDatSAggregateValue* value) {
  // Positions first, so sub-aggregate reads and bound aggregates see the group of this row.
  Position(index);
  value->FValue = FEvaluator->EvaluateValue();
}

// ---- Incremental maintenance ----------------------------------------------------------------

void TQvDatSAggregate::GroupRange(std::int32_t anchor, const TQvDatSAggregateValue* value,
                                  std::int32_t bridge, std::int32_t& first,
                                  std::int32_t& last) const {
  // Extends from anchor in both directions while neighbouring rows hold value. bridge names a row
  // that counts as held even when it points elsewhere. Every caller here passes -1, which matches
  // no row.
  const AggregateSlotStore::Slot& slot = store_->SlotAt(FValueIndex);
  const auto n = static_cast<std::int32_t>(slot.values.size());
  auto holds = [&](std::int32_t i) {
    return i == bridge || slot.values[static_cast<std::size_t>(i)] == value;
  };
  first = anchor;
  while (first > 0 && holds(first - 1))
    --first;
  last = anchor;
  while (last + 1 < n && holds(last + 1))
    ++last;
}

void TQvDatSAggregate::RecalcGroup(std::int32_t first, std::int32_t last,
                                   TQvDatSAggregateValue* value, std::int32_t excluded) {
  // Rebuilds one group from its rows. Clear empties the places and sets FValue to Null. Every row
  // in first..last that points to value, except excluded, is added again and its contributions
  // renewed. The expression is evaluated at the first row kept, and it stays Null if no row is
  // kept.
  value->Clear();
  Arg arg;
  std::int32_t evaluate_at = -1;
  for (std::int32_t i = first; i <= last; ++i) {
    if (i == excluded || ValueAt(i) != value)
      continue;
    if (evaluate_at < 0)
      evaluate_at = i;
    for (std::size_t k = 0; k < FSubAggregates.size(); ++k) {
      ReadArg(k, i, arg);
      AddArg(FSubAggregates[k], value->FSubValues[k], arg);
      StoreContribution(k, i, arg);
    }
  }
  if (evaluate_at >= 0)
    Evaluate(evaluate_at, value);
}

TQvDatSAggregateValue* TQvDatSAggregate::NeighbourValue(std::int32_t index) const {
  // The previous row's group comes first. A row between two groups joins the one its sort values
  // match.
  const std::int32_t n = ViewRows().Count();
  if (index > 0 && SameGroup(index, index - 1))
    return ValueAt(index - 1);
  if (index + 1 < n && SameGroup(index, index + 1))
    return ValueAt(index + 1);
  return nullptr;
}

void TQvDatSAggregate::JoinGroup(std::int32_t index, TQvDatSAggregateValue* value) {
  const std::int32_t n = ViewRows().Count();
  // A first or last value depends on where the row stands in its group: only a row that ends
  // its group can be added on its own.
  if (first_last_ && index + 1 < n && ValueAt(index + 1) == value) {
    std::int32_t first = 0;
    std::int32_t last = 0;
    GroupRange(index, value, -1, first, last);
    RecalcGroup(first, last, value, -1);
    return;
  }
  // Otherwise the row's arguments are added to the places and the expression is evaluated again at
  // the row.
  Arg arg;
  for (std::size_t k = 0; k < FSubAggregates.size(); ++k) {
    ReadArg(k, index, arg);
    AddArg(FSubAggregates[k], value->FSubValues[k], arg);
    StoreContribution(k, index, arg);
  }
  Evaluate(index, value);
}

bool TQvDatSAggregate::LeaveGroup(std::int32_t index, TQvDatSAggregateValue* value) {
  // TakeArg is called before the || test, so every sub-aggregate loses its contribution even after
  // an earlier one has asked for recalculation.
  bool recalc = false;
  Arg arg;
  for (std::size_t k = 0; k < FSubAggregates.size(); ++k) {
    StoredContribution(k, index, arg);
    recalc = TakeArg(FSubAggregates[k], value->FSubValues[k], arg) || recalc;
  }
  return recalc;
}

void TQvDatSAggregate::Incremental(void (TQvDatSAggregate::*step)(std::int32_t, std::int32_t),
                                   std::int32_t a, std::int32_t b) {
  if (!FState.Contains(AS::agPrepared))
    return;  // takes no part in row changes until prepared again
  // Stale values, a change of activity, or changed columns mean the values cannot be adjusted.
  // Marking them stale makes the next Update calculate from scratch.
  if (!FState.Contains(AS::agActual) || !ActualActive() || !ColumnsUnchanged()) {
    FState -= AS::agActual;
    return;
  }
  try {
    (this->*step)(a, b);
  } catch (...) {
    // The values are no longer trustworthy: the next Update raises the error, the one after
    // it calculates again.
    FState -= AS::agActual;
    pending_error_ = std::current_exception();
  }
}

void TQvDatSAggregate::RowAdded(std::int32_t index) {
  Incremental(&TQvDatSAggregate::DoRowAdded, index, -1);
}

void TQvDatSAggregate::RowChanged(std::int32_t index, std::int32_t old_index) {
  Incremental(&TQvDatSAggregate::DoRowChanged, index, old_index);
}

void TQvDatSAggregate::RowRemoving(std::int32_t index) {
  Incremental(&TQvDatSAggregate::DoRowRemoving, index, -1);
}

void TQvDatSAggregate::DoRowAdded(std::int32_t index, std::int32_t) {
  // The row's entry is null at first. The row joins a neighbour's group or starts one of its own,
  // and starting one adds its first reference.
  TQvDatSAggregateValue* value = NeighbourValue(index);
  if (value == nullptr) {
    value =
        std::make_unique<TQvDatSAggregateValue>(static_cast<std::int32_t>(FSubAggregates.size()))
            .release();
    store_->SetValue(FValueIndex, index, value);
    value->Release();
  } else {
    store_->SetValue(FValueIndex, index, value);
  }
  JoinGroup(index, value);
}

void TQvDatSAggregate::DoRowRemoving(std::int32_t index, std::int32_t) {
  // A value the row alone holds is freed when the store drops the row. Otherwise the row's stored
  // contributions are taken out of the group.
  TQvDatSAggregateValue* value = ValueAt(index);
  if (value == nullptr || value->Refs() <= 1)
    return;  // freed with the row's reference
  if (LeaveGroup(index, value)) {
    std::int32_t first = 0;
    std::int32_t last = 0;
    GroupRange(index, value, -1, first, last);
    RecalcGroup(first, last, value, index);
  } else {
    // The row is still in the view: evaluate at a row that stays.
    const std::int32_t at = index > 0 && ValueAt(index - 1) == value ? index - 1 : index + 1;
    Evaluate(at, value);
  }
}

void TQvDatSAggregate::DoRowChanged(std::int32_t index, std::int32_t old_index) {
  // index is the row's position now and old_index its position before the change. The row's entry
  // still points at the group it had.
  TQvDatSAggregateValue* old_value = ValueAt(index);
  if (old_value == nullptr) {
    DoRowAdded(index, -1);
    return;
  }
  TQvDatSAggregateValue* joined = NeighbourValue(index);
  if (joined == nullptr && ViewRows().Count() > 1 && GroupSort() == nullptr)
    joined = old_value;  // one group: the row cannot leave it
  if (joined == old_value || (joined == nullptr && old_value->Refs() == 1)) {
    // Same group (or a group of its own that stays so): the new arguments replace the old.
    bool recalc = LeaveGroup(index, old_value);
    Arg arg;
    // A first or last value depends on where the row stands among the rows with a value: it
    // stays when the row kept its place and had and has a value, for then the row did not hold
    // it (LeaveGroup asks for a recalculation when the row's old value equals it).
    if (!recalc && first_last_) {
      recalc = index != old_index;
      for (std::size_t k = 0; k < FSubAggregates.size() && !recalc; ++k) {
        if (!IsFirstOrLast(FSubAggregates[k].FKind))
          continue;
        StoredContribution(k, index, arg);
        recalc = arg.null;
        if (!recalc) {
          ReadArg(k, index, arg);
          recalc = arg.null;
        }
      }
    }
    // No recalculation is needed, so the row's old contributions, already taken out, are replaced
    // by its new ones.
    if (!recalc) {
      for (std::size_t k = 0; k < FSubAggregates.size(); ++k) {
        const TQvDatSSubAggregate& s = FSubAggregates[k];
        AggregatePlace& place = old_value->FSubValues[k];
        ReadArg(k, index, arg);
        // A first or last value held by another row stays: the row only counts again.
        if (IsFirstOrLast(s.FKind) && place.count > 0)
          ++place.count;
        else
          AddArg(s, place, arg);
        StoreContribution(k, index, arg);
      }
      Evaluate(index, old_value);
      return;
    }
    // A held value may have gone, so the group is rebuilt from its rows, the changed row included.
    std::int32_t first = 0;
    std::int32_t last = 0;
    GroupRange(index, old_value, -1, first, last);
    RecalcGroup(first, last, old_value, -1);
    return;
  }
  // The row changed its group. The group it left: its contributions go.
  if (old_value->Refs() > 1) {
    const bool recalc = LeaveGroup(index, old_value);
    old_value->AddRef();  // held while the row lets go
    store_->SetValue(FValueIndex, index, nullptr);
    std::int32_t anchor = -1;
    // Rows left in the old group lie where the row stood: at old_index, now another row, or next
    // to it.
    for (std::int32_t i : {old_index - 1, old_index, old_index + 1}) {
      if (i >= 0 && i != index && i < ViewRows().Count() && ValueAt(i) == old_value) {
        anchor = i;
        break;
      }
    }
    if (anchor >= 0) {
      if (recalc) {
        std::int32_t first = 0;
        std::int32_t last = 0;
        GroupRange(anchor, old_value, -1, first, last);
        RecalcGroup(first, last, old_value, -1);
      } else {
        Evaluate(anchor, old_value);
      }
    }
    old_value->Release();
  }
  // The group it joined.
  if (joined == nullptr) {
    joined =
        std::make_unique<TQvDatSAggregateValue>(static_cast<std::int32_t>(FSubAggregates.size()))
            .release();
    store_->SetValue(FValueIndex, index, joined);
    joined->Release();
  } else {
    store_->SetValue(FValueIndex, index, joined);
  }
  JoinGroup(index, joined);
}

// ---- TQvDatSAggregateList -------------------------------------------------------------------

TQvDatSAggregateList::TQvDatSAggregateList(TQvDatSView& view)
    : TQvDatSNamedList(&view), view_(view) {
  // Aggregates concern only their view: their comings and goings are not broadcast.
  LockNotification();
}

TQvDatSAggregate& TQvDatSAggregateList::Add(std::string_view name, std::string_view expression,
                                            std::int32_t grouping_level) {
  auto a = std::make_unique<TQvDatSAggregate>(name, expression, grouping_level);
  TQvDatSAggregate& ref = *a;
  Add(std::move(a));
  return ref;
}

TQvDatSAggregate& TQvDatSAggregateList::AggregateByName(std::string_view name) const {
  return static_cast<TQvDatSAggregate&>(ItemByName(name));
}

void TQvDatSAggregateList::ItemRemoved(TQvDatSObject& item) {
  // Every remaining aggregate that read the removed one drops its preparation. The order is then
  // marked for rebuilding.
  TQvDatSNamedList::ItemRemoved(item);
  auto& gone = static_cast<TQvDatSAggregate&>(item);
  for (std::int32_t i = 0; i < Count(); ++i)
    ItemsI(i).Forget(gone);
  order_valid_ = false;
}

const std::vector<TQvDatSAggregate*>& TQvDatSAggregateList::Order() {
  // A cached order is used only while it covers every item of the list.
  if (order_valid_ && order_.size() == static_cast<std::size_t>(Count()))
    return order_;
  // Depth-first: an aggregate comes after those its expression reads; list order otherwise.
  order_.clear();
  std::vector<std::uint8_t> mark(static_cast<std::size_t>(Count()), 0);
  auto visit = [&](auto& self, TQvDatSAggregate& a) -> void {
    const std::int32_t i = IndexOf(a);
    if (i < 0 || mark[static_cast<std::size_t>(i)] != 0)
      return;
    // The mark is set before dependencies are visited, so a cycle stops instead of recursing.
    // Dependencies outside the list are skipped. For example, [A, B] with A reading B gives the
    // order [B, A].
    mark[static_cast<std::size_t>(i)] = 1;
    for (TQvDatSAggregate* d : a.Dependencies())
      self(self, *d);
    order_.push_back(&a);
  };
  for (std::int32_t i = 0; i < Count(); ++i)
    visit(visit, ItemsI(i));
  order_valid_ = true;
  return order_;
}

void TQvDatSAggregateList::Update() {
  // Runs over a copy, since Prepare and Unprepare tell the list of order changes while the loop
  // runs.
  const std::vector<TQvDatSAggregate*> order = Order();
  for (TQvDatSAggregate* a : order)
    a->Update();
}

void TQvDatSAggregateList::Recalc() {
  const std::vector<TQvDatSAggregate*> order = Order();
  for (TQvDatSAggregate* a : order)
    a->Recalc();
}

void TQvDatSAggregateList::RecalcForRebuild() {
  const std::vector<TQvDatSAggregate*> order = Order();
  // Errors are stored per aggregate instead of thrown, so one failure does not stop the others.
  // Each error is raised by that aggregate's next Update.
  for (TQvDatSAggregate* a : order) {
    try {
      a->Recalc();
    } catch (...) {
      a->pending_error_ = std::current_exception();
    }
  }
}

void TQvDatSAggregateList::RowAdded(std::int32_t index) {
  // Dependency order means an aggregate that reads another sees it already adjusted for this row.
  for (TQvDatSAggregate* a : Order())
    a->RowAdded(index);
}

void TQvDatSAggregateList::RowChanged(std::int32_t index, std::int32_t old_index) {
  for (TQvDatSAggregate* a : Order())
    a->RowChanged(index, old_index);
}

void TQvDatSAggregateList::RowRemoving(std::int32_t index) {
  for (TQvDatSAggregate* a : Order())
    a->RowRemoving(index);
}

// ---- Compute --------------------------------------------------------------------------------

Variant ComputeAggregate(TQvDatSView& view, std::string_view expression) {
  // A one-off value: a temporary unnamed aggregate at level 0 over the whole view, calculated and
  // read at row 0. Drop removes it from the list on every way out, exceptions included. An empty
  // view gives Null, because row 0 is out of range.
  TQvDatSAggregateList& list = view.Aggregates();
  TQvDatSAggregate& a = list.Add({}, expression, 0);
  struct Drop {
    TQvDatSAggregateList& list;
    TQvDatSAggregate& a;
    ~Drop() { list.Remove(a); }
  } drop{list, a};
  a.Update();
  return a.GetValue(0);
}

void RegisterAggregates() {
  // Installs ComputeAggregate as the engine's compute hook. The other fields of hooks are as
  // default-constructed.
  EngineHooks hooks;
  hooks.compute = &ComputeAggregate;
  SetEngineHooks(hooks);
}

}  // namespace qv
