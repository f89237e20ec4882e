// Memory-table storage: appending customer-like rows in heavy-loading mode, reading a string
// column back through the typed accessor, and clearing the table.
//
// Counters: rows per second (items), bytes of memory per row (row memory chunks plus heap), and
// minor page faults per row. The second argument of the append and read benchmarks selects huge
// pages for the row memory (1) or not (0). Removing rows one by one from the end must scale
// linearly: compare the per-row time of the two sizes.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/dats_row_memory.h"
#include "engine/dats_table.h"

namespace qv {
namespace {

constexpr int kStringColumns = 6;

// A pool of UTF-16 strings of 10 to 40 characters (fixed seed).
const std::vector<std::u16string>& StringPool() {
  static const std::vector<std::u16string> pool = [] {
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> len(10, 40);
    std::uniform_int_distribution<int> ch('a', 'z');
    std::vector<std::u16string> out(4096);
    for (auto& s : out) {
      s.resize(static_cast<std::size_t>(len(rng)));
      for (auto& c : s)
        c = static_cast<char16_t>(ch(rng));
    }
    return out;
  }();
  return pool;
}

// CustNo, six wide strings of 40, a double, a date-time.
std::unique_ptr<TQvDatSTable> MakeCustomerTable() {
  auto t = std::make_unique<TQvDatSTable>("Customer");
  TQvDatSColumnList& c = t->Columns();
  c.Add("CustNo", TQvDataType::dtInt32);
  const char* names[kStringColumns] = {"Company", "Addr1", "Addr2", "City", "State", "Contact"};
  for (const char* n : names)
    c.Add(n, TQvDataType::dtWideString).SetSize(40);
  c.Add("TaxRate", TQvDataType::dtDouble);
  c.Add("LastInvoiceDate", TQvDataType::dtDateTime);
  t->UpdateLayout();
  return t;
}

// Appends `rows` rows the way a storage reader does: heavy loading, raw writes into the new
// row's buffer, the loader then makes the values the original version of an unchanged row.
void Fill(TQvDatSTable& t, std::int64_t rows) {
  const auto& pool = StringPool();
  TQvDatSLoadState st;
  t.BeginLoadData(st, TQvDatSHandleMode::lmHavyLoading);
  t.SetMinimumCapacity(static_cast<std::int32_t>(rows));
  for (std::int64_t i = 0; i < rows; ++i) {
    std::unique_ptr<TQvDatSRow> row = t.NewRow(false);
    auto id = static_cast<std::int32_t>(i);
    row->SetData(0, &id, 4);
    for (int k = 0; k < kStringColumns; ++k) {
      const std::u16string& s = pool[static_cast<std::size_t>(i * 7 + k * 131) % pool.size()];
      row->SetData(1 + k, s.data(), static_cast<std::uint32_t>(s.size()));
    }
    double tax = static_cast<double>(i % 100) / 8.0;
    row->SetData(7, &tax, 8);
    double when = 63'800'000'000'000.0 + static_cast<double>(i) * 1000.0;
    row->SetData(8, &when, 8);
    TQvDatSRow& r = t.Rows().Add(std::move(row));
    r.MoveVersionBuffer(TQvDatSRowVersion::rvProposed, TQvDatSRowVersion::rvOriginal);
    r.SetRowStates(TQvDatSRowState::rsUnchanged, TQvDatSRowState::rsDetached);
  }
  t.EndLoadData(st);
}

long MinorFaults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

void CheckTable(const TQvDatSTable& t, std::int64_t rows, benchmark::State& state) {
  if (t.Rows().Count() != rows)
    state.SkipWithError("wrong row count");
  const TQvDatSRow& last = t.Rows().GetItemsI(static_cast<std::int32_t>(rows - 1));
  if (last.GetData(0).ToInt32() != static_cast<std::int32_t>(rows - 1) ||
      last.RowState() != TQvDatSRowState::rsUnchanged) {
    state.SkipWithError("wrong last row");
  }
}

// A checked table of `rows` customer rows, made outside the timed part of an iteration.
std::unique_ptr<TQvDatSTable> FilledTableUntimed(std::int64_t rows, benchmark::State& state) {
  state.PauseTiming();
  auto t = MakeCustomerTable();
  Fill(*t, rows);
  CheckTable(*t, rows, state);
  state.ResumeTiming();
  return t;
}

void BM_AppendHeavyLoading(benchmark::State& state) {
  const std::int64_t rows = state.range(0);
  RowBlockPool::SetUseHugePages(state.range(1) != 0);
  double bytes = 0;
  double faults = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto t = MakeCustomerTable();
    std::size_t heap_before = mallinfo2().uordblks;
    long faults_before = MinorFaults();
    state.ResumeTiming();
    Fill(*t, rows);
    state.PauseTiming();
    faults = static_cast<double>(MinorFaults() - faults_before) / static_cast<double>(rows);
    bytes = static_cast<double>(t->Memory().MappedBytes() + mallinfo2().uordblks - heap_before) /
            static_cast<double>(rows);
    CheckTable(*t, rows, state);
    t.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * rows);
  state.counters["bytes_per_row"] = bytes;
  state.counters["faults_per_row"] = faults;
  RowBlockPool::SetUseHugePages(true);
}

void BM_ReadStringColumn(benchmark::State& state) {
  const std::int64_t rows = state.range(0);
  RowBlockPool::SetUseHugePages(state.range(1) != 0);
  auto t = MakeCustomerTable();
  Fill(*t, rows);
  RowBlockPool::SetUseHugePages(true);
  CheckTable(*t, rows, state);
  const SlotDesc& d = t->Columns().ColumnByName("City").Slot();
  // The answer first: the sum of the lengths must match the pool's.
  const auto& pool = StringPool();
  std::size_t expect = 0;
  for (std::int64_t i = 0; i < rows; ++i) {
    expect += pool[static_cast<std::size_t>(i * 7 + 3 * 131) % pool.size()].size();
  }
  auto sum_lengths = [&] {
    std::size_t total = 0;
    for (const TQvDatSRow* r : t->Rows().Items()) {
      const std::byte* b = r->Buffer();
      if (SlotHasValue(d, b))
        total += ReadWideString(d, SlotData(d, b)).size();
    }
    return total;
  };
  if (sum_lengths() != expect)
    state.SkipWithError("wrong string lengths");
  for (auto _ : state)
    benchmark::DoNotOptimize(sum_lengths());
  state.SetItemsProcessed(state.iterations() * rows);
}

void BM_Clear(benchmark::State& state) {
  const std::int64_t rows = state.range(0);
  for (auto _ : state) {
    auto t = FilledTableUntimed(rows, state);
    t->Clear();
    state.PauseTiming();
    if (t->Rows().Count() != 0 || t->Memory().MappedBytes() != 0) {
      state.SkipWithError("table not empty");
    }
    t.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

// Removes every row one at a time from the end in a bulk mode (notifications held back), the
// way a dataset empties a table row by row: each removal must cost the same at any size.
void BM_RemoveFromEnd(benchmark::State& state) {
  const std::int64_t rows = state.range(0);
  for (auto _ : state) {
    auto t = FilledTableUntimed(rows, state);
    TQvDatSLoadState st;
    t->BeginLoadData(st, TQvDatSHandleMode::lmHavyMove);
    TQvDatSTableRowList& list = t->Rows();
    while (list.Count() > 0)
      list.RemoveAt(list.Count() - 1);
    t->EndLoadData(st);
    state.PauseTiming();
    if (t->Rows().Count() != 0 || !t->Rows().RowIDOrdered())
      state.SkipWithError("rows left");
    t.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

BENCHMARK(BM_AppendHeavyLoading)
    ->Args({1'000'000, 1})
    ->Args({1'000'000, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_ReadStringColumn)
    ->Args({1'000'000, 1})
    ->Args({1'000'000, 0})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Clear)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RemoveFromEnd)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
}  // namespace qv
