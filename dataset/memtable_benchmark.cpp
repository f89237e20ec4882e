// The memory table's steps on a 1,000,000-row customer table built in memory (no storage
// format involved): the open over the loaded table, Locate without an index (a scan of the
// Company column), selecting an index on Company, and Locate with it (a binary search).

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "dataset/memtable.h"
#include "engine/dats_manager.h"

namespace qv {
namespace {

// Row count of the test table; Company also uses it as the modulus for its numbers.
constexpr std::int32_t kRows = 1'000'000;

// Builds "Company " followed by the decimal digits of (i * 7919) % kRows, widening each ASCII
// digit to one char16_t; for i = 3 that is 23757, giving "Company 23757".
std::u16string Company(std::int32_t i) {
  std::u16string s = u"Company ";
  for (char c : std::to_string((i * 7919) % kRows))
    s += static_cast<char16_t>(c);
  return s;
}

// A memory table over a loaded table whose last row holds "Larkmoor".
std::unique_ptr<TQvMemTable> MakeTable() {
  RegisterDataSetLayer();
  auto t = std::make_unique<TQvMemTable>(nullptr);
  TQvDatSTable& table = t->DatSManager()->Tables().Add("Customer");
  table.Columns().Add("CustNo", TQvDataType::dtInt32);
  table.Columns().Add("Company", TQvDataType::dtWideString).SetSize(40);
  table.Columns().Add("Contact", TQvDataType::dtWideString).SetSize(40);
  table.UpdateLayout();
  TQvDatSLoadState st;
  // The load state st opened here must be handed back to EndLoadData once all rows are in.
  table.BeginLoadData(st, TQvDatSHandleMode::lmHavyLoading);
  table.SetMinimumCapacity(kRows);
  const std::u16string contact = u"Someone";
  for (std::int32_t i = 0; i < kRows; ++i) {
    std::unique_ptr<TQvDatSRow> row = table.NewRow(false);
    // Column 0 is CustNo, so its value is the 4 bytes of the int32 i.
    row->SetData(0, &i, 4);
    // Row kRows - 10 (999990) alone gets "Larkmoor", so a scan of Company has to pass almost every
    // row before finding it.
    const std::u16string name = i == kRows - 10 ? u"Larkmoor" : Company(i);
    row->SetData(1, name.data(), static_cast<std::uint32_t>(name.size()));
    row->SetData(2, contact.data(), static_cast<std::uint32_t>(contact.size()));
    TQvDatSRow& r = table.Rows().Add(std::move(row));
    // Moves the proposed values into the original version and marks the row unchanged, so rows
    // stand as loaded data.
    r.MoveVersionBuffer(TQvDatSRowVersion::rvProposed, TQvDatSRowVersion::rvOriginal);
    r.SetRowStates(TQvDatSRowState::rsUnchanged, TQvDatSRowState::rsDetached);
  }
  table.EndLoadData(st);
  t->AttachTable(&table, nullptr);
  return t;
}

TQvMemTable& Shared() {
  // The function-local static builds the table once, on the first call, outside any timed loop;
  // every benchmark then shares this one instance.
  static std::unique_ptr<TQvMemTable> t = MakeTable();
  return *t;
}

void BM_Open(benchmark::State& state) {
  TQvMemTable& t = Shared();
  for (auto _ : state) {
    // Each iteration closes and reopens the whole table, so items processed counts all kRows rows
    // per iteration.
    t.Close();
    t.Open();
    benchmark::DoNotOptimize(t.RecordCount());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_Open)->Unit(benchmark::kMillisecond);

void BM_LocateWithoutIndex(benchmark::State& state) {
  TQvMemTable& t = Shared();
  t.Close();
  t.Open();
  const Variant key = Variant::Array({Variant("Larkmoor")});
  // Before timing, checks that Locate finds Larkmoor on CustNo 999990; if not, the benchmark is
  // skipped with an error.
  if (!t.Locate("Company", key, {}) || t.FieldByName("CustNo").AsInteger() != kRows - 10)
    state.SkipWithError("Larkmoor not found");
  for (auto _ : state) {
    // Returns to the first row before every search.
    t.First();
    benchmark::DoNotOptimize(t.Locate("Company", key, {}));
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_LocateWithoutIndex)->Unit(benchmark::kMillisecond);

void BM_SettingIndex(benchmark::State& state) {
  TQvMemTable& t = Shared();
  t.Close();
  t.Open();
  for (auto _ : state) {
    // Removing all existing indexes first means each iteration adds and selects exactly one
    // Idx_Company.
    while (t.Indexes().Count() > 0)
      t.Indexes().Delete(0);
    TQvIndex& i = t.Indexes().Add();
    i.SetName("Idx_Company");
    i.SetFields("Company");
    i.SetSelected(true);
  }
}
BENCHMARK(BM_SettingIndex)->Unit(benchmark::kMillisecond);

void BM_LocateWithIndex(benchmark::State& state) {
  TQvMemTable& t = Shared();
  t.Close();
  t.Open();
  // The same index setup as BM_SettingIndex, done once outside the timed loop.
  while (t.Indexes().Count() > 0)
    t.Indexes().Delete(0);
  TQvIndex& i = t.Indexes().Add();
  i.SetName("Idx_Company");
  i.SetFields("Company");
  i.SetSelected(true);
  const Variant key = Variant::Array({Variant("Larkmoor")});
  if (!t.Locate("Company", key, {}) || t.FieldByName("CustNo").AsInteger() != kRows - 10)
    state.SkipWithError("Larkmoor not found");
  for (auto _ : state)
    benchmark::DoNotOptimize(t.Locate("Company", key, {}));
}
// Reported in microseconds rather than milliseconds, unlike the other three benchmarks.
BENCHMARK(BM_LocateWithIndex)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv
