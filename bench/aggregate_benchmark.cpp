// Aggregates over a 1,000,000-row table: the full calculation of a level-0 SUM of an Int32 column
// and of a COUNT(*) grouped by a column of 1,000 values, and 10,000 edits kept incrementally.
//
// The edits go through the view, which has costs of its own (finding and moving the row), so
// each edit benchmark runs without an aggregate beside with one: compare the two as a ratio. The
// SUM's edits change the summed value in a view sorted by CustNo (the row keeps its place), on
// tables of 100,000 and 1,000,000 rows, summing the Int32 column or the Double one (a running
// real sum must cost what an exact one does); the COUNT's edits move a row into another group
// (the row moves).

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <random>

#include "engine/dats_aggregate.h"
#include "engine/dats_table.h"
#include "engine/dats_view.h"
#include "support/expr.h"
#include "support/factory.h"

namespace qv {
namespace {

constexpr std::int32_t kRows = 1'000'000;
constexpr std::int32_t kGroups = 1000;
constexpr std::int32_t kEdits = 10'000;

// CustNo (Int32, the row number), Grp (Int32, CustNo % 1000), Amount (Int32, 0..999 from a
// fixed seed), Ratio (Double, Amount / 10); loaded as a storage reader does. One table per size.
TQvDatSTable& GetTable(std::int32_t rows = kRows) {
  static std::map<std::int32_t, std::unique_ptr<TQvDatSTable>> tables;
  std::unique_ptr<TQvDatSTable>& table = tables[rows];
  if (table)
    return *table;
  InitFactories();
  RegisterExpressionParser();
  RegisterViews();
  RegisterAggregates();
  table = std::make_unique<TQvDatSTable>("Sales");
  TQvDatSTable& t = *table;
  t.Columns().Add("CustNo", TQvDataType::dtInt32);
  t.Columns().Add("Grp", TQvDataType::dtInt32);
  t.Columns().Add("Amount", TQvDataType::dtInt32);
  t.Columns().Add("Ratio", TQvDataType::dtDouble);
  t.UpdateLayout();
  std::mt19937 rng(11);
  TQvDatSLoadState st;
  t.BeginLoadData(st, TQvDatSHandleMode::lmHavyLoading);
  t.SetMinimumCapacity(rows);
  for (std::int32_t i = 0; i < rows; ++i) {
    std::unique_ptr<TQvDatSRow> row = t.NewRow(false);
    const std::int32_t grp = i % kGroups;
    const auto amount = static_cast<std::int32_t>(rng() % 1000);
    const double ratio = amount / 10.0;
    row->SetData(0, &i, 4);
    row->SetData(1, &grp, 4);
    row->SetData(2, &amount, 4);
    row->SetData(3, &ratio, 8);
    TQvDatSRow& r = t.Rows().Add(std::move(row));
    r.MoveVersionBuffer(TQvDatSRowVersion::rvProposed, TQvDatSRowVersion::rvOriginal);
    r.SetRowStates(TQvDatSRowState::rsUnchanged, TQvDatSRowState::rsDetached);
  }
  t.EndLoadData(st);
  return t;
}

TQvDatSView& SortedView(TQvDatSTable& t, const char* name, const char* sort) {
  auto& views = static_cast<TQvDatSViewList&>(t.Views());
  if (TQvDatSNamedObject* v = views.FindName(name))
    return static_cast<TQvDatSView&>(*v);
  auto v = std::make_unique<TQvDatSView>();
  v->SetName(name);
  v->Mechanisms().AddSort(sort);
  v->SetActive(true);
  return views.Add(std::move(v));
}

std::int64_t SumOfAmounts(const TQvDatSTable& t) {
  std::int64_t sum = 0;
  for (const TQvDatSRow* r : t.Rows().Items())
    sum += r->GetData(2).ToInt32();
  return sum;
}

long double SumOfRatios(const TQvDatSTable& t) {
  long double sum = 0;
  for (const TQvDatSRow* r : t.Rows().Items())
    sum += r->GetData(3).ToDouble();
  return sum;
}

void BM_FullSumLevel0(benchmark::State& state) {
  TQvDatSTable& t = GetTable();
  TQvDatSView& v = SortedView(t, "ByCustNo", "CustNo");
  TQvDatSAggregate& a = v.Aggregates().Add("Total", "Sum(Amount)", 0);
  if (a.GetValue(0).ToInt64() != SumOfAmounts(t))
    state.SkipWithError("the sum is wrong");
  for (auto _ : state) {
    a.Recalc();
    benchmark::DoNotOptimize(a.GetValue(kRows - 1));
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  v.Aggregates().Remove(a);
}

void BM_FullCountGrouped(benchmark::State& state) {
  TQvDatSTable& t = GetTable();
  TQvDatSView& v = SortedView(t, "ByGrp", "Grp;CustNo");
  TQvDatSAggregate& a = v.Aggregates().Add("N", "Count(*)", 1);
  if (a.GetValue(0).ToInt32() != kRows / kGroups)
    state.SkipWithError("the count is wrong");
  for (auto _ : state) {
    a.Recalc();
    benchmark::DoNotOptimize(a.GetValue(kRows - 1));
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  v.Aggregates().Remove(a);
}

enum SumArg : std::int64_t { kNoSum, kInt32Sum, kDoubleSum };

// 10,000 edits of Amount (kNoSum, kInt32Sum) or Ratio (kDoubleSum) on a table of range(1) rows;
// the sums keep a level-0 SUM of the edited column.
void BM_EditsSumLevel0(benchmark::State& state) {
  const auto rows = static_cast<std::int32_t>(state.range(1));
  TQvDatSTable& t = GetTable(rows);
  TQvDatSView& v = SortedView(t, "ByCustNo", "CustNo");
  const bool real = state.range(0) == kDoubleSum;
  TQvDatSAggregate* a = state.range(0) == kNoSum
                            ? nullptr
                            : &v.Aggregates().Add("Total", real ? "Sum(Ratio)" : "Sum(Amount)", 0);
  // A new seed per run: a run repeating the last one's edits would find every value in place.
  static std::uint32_t seed = 5;
  std::mt19937 rng(seed += 100);
  auto edits = [&] {
    for (std::int32_t e = 0; e < kEdits; ++e) {
      TQvDatSRow& r = t.Rows().GetItemsI(static_cast<std::int32_t>(rng() % rows));
      const auto amount = static_cast<std::int32_t>(rng() % 1000);
      r.BeginEdit();
      if (real)
        r.SetData(3, Variant(amount / 10.0));
      else
        r.SetData(2, Variant(amount));
      r.EndEdit();
    }
  };
  edits();  // untimed: the first edits of a loaded table cost the view more
  for (auto _ : state)
    edits();
  state.SetItemsProcessed(state.iterations() * kEdits);
  if (a != nullptr) {
    if (real ? std::fabs(static_cast<long double>(a->GetValue(0).ToDouble()) - SumOfRatios(t)) >
                   1e-6L
             : a->GetValue(0).ToInt64() != SumOfAmounts(t)) {
      state.SkipWithError("the incremental sum is wrong");
    }
    v.Aggregates().Remove(*a);
  }
}

// 10,000 edits that move a row into another group; Arg 1 keeps a COUNT(*) per group.
void BM_EditsCountGrouped(benchmark::State& state) {
  TQvDatSTable& t = GetTable();
  TQvDatSView& v = SortedView(t, "ByGrp", "Grp;CustNo");
  TQvDatSAggregate* a = state.range(0) != 0 ? &v.Aggregates().Add("N", "Count(*)", 1) : nullptr;
  static std::uint32_t seed = 6;
  std::mt19937 rng(seed += 100);
  auto edits = [&] {
    for (std::int32_t e = 0; e < kEdits; ++e) {
      TQvDatSRow& r = t.Rows().GetItemsI(static_cast<std::int32_t>(rng() % kRows));
      r.BeginEdit();
      r.SetData(1, Variant(static_cast<std::int32_t>(rng() % kGroups)));
      r.EndEdit();
    }
  };
  edits();  // untimed, as above
  for (auto _ : state)
    edits();
  state.SetItemsProcessed(state.iterations() * kEdits);
  if (a != nullptr) {
    std::int64_t total = 0;
    for (std::int32_t i = 0; i < v.Rows().Count(); ++i)
      if (v.GetGroupState(i, 1).Contains(TQvDatSGroupPosition::gpFirst))
        total += a->GetValue(i).ToInt32();
    if (total != kRows)
      state.SkipWithError("the incremental counts are wrong");
    v.Aggregates().Remove(*a);
  }
}

BENCHMARK(BM_FullSumLevel0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullCountGrouped)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EditsSumLevel0)
    ->ArgsProduct({{kNoSum, kInt32Sum, kDoubleSum}, {100'000, kRows}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_EditsCountGrouped)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace qv
