// Views over a 1,000,000-row table: a search by a wide-string column without an index (a scan
// for a value near the end), building a view sorted on that column, and the same search on the
// sorted view (a binary search).
//
// Arg 0 is the table's locale: 1024 collates (ICU root), 0 compares UTF-16 code units.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/dats_compare.h"
#include "engine/dats_table.h"
#include "engine/dats_view.h"

namespace qv {
namespace {

constexpr std::int32_t kRows = 1'000'000;
// Ten rows from the end, so the unindexed scan passes nearly all 1,000,000 rows;
// BM_LocateUnindexed counts that many items per search.
constexpr std::int32_t kTarget = kRows - 10;  // the row searched for

// Company names: mixed-case letters and blanks of 10 to 30 characters, made unique by the row
// number at the end (fixed seed).
std::u16string CompanyName(std::int32_t row) {
  // Built once, on the first call, with a fixed seed: 8192 random names that are reused
  // round-robin over the rows.
  static const std::vector<std::u16string> pool = [] {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> len(10, 30);
    std::uniform_int_distribution<int> ch(0, 52);
    std::vector<std::u16string> out(8192);
    for (auto& s : out) {
      s.resize(static_cast<std::size_t>(len(rng)));
      for (auto& c : s) {
        // k picks lowercase for 0 to 25, uppercase for 26 to 51 and a blank for 52; for example, k
        // = 30 gives 'E'.
        const int k = ch(rng);
        c = k == 52 ? u' ' : static_cast<char16_t>(k < 26 ? u'a' + k : u'A' + (k - 26));
      }
    }
    return out;
  }();
  // Names stay distinct although pool entries repeat every 8192 rows, because digits appear only
  // at the end: row 8197 reuses pool[5] but ends in 8197, where row 5 ends in 5.
  std::u16string s = pool[static_cast<std::size_t>(row) % pool.size()];
  for (char c : std::to_string(row))
    s += static_cast<char16_t>(c);
  return s;
}

// The table owns its views, and unsorted points into the table's view list. key is a row never
// added to the table that holds the target's Company value, and key_cols names that column for
// Search.
struct Fixture {
  std::unique_ptr<TQvDatSTable> table;
  TQvDatSView* unsorted = nullptr;
  TQvDatSColumnSublist key_cols;
  std::unique_ptr<TQvDatSRow> key;
};

// CustNo, Company (WideString(40)), City (WideString(40)), loaded as a storage reader does.
Fixture& GetFixture(std::uint32_t locale) {
  // One fixture is cached and tagged with its locale, where 0xFFFFFFFF means none yet. A call with
  // another locale rebuilds every row, so alternating Arg values cause a rebuild between runs.
  static std::unique_ptr<Fixture> f;
  static std::uint32_t made_for = 0xFFFFFFFF;
  if (f && made_for == locale)
    return *f;
  RegisterViews();
  f = std::make_unique<Fixture>();
  made_for = locale;
  f->table = std::make_unique<TQvDatSTable>("Customer");
  TQvDatSTable& t = *f->table;
  t.SetLocale(locale);
  t.Columns().Add("CustNo", TQvDataType::dtInt32);
  t.Columns().Add("Company", TQvDataType::dtWideString).SetSize(40);
  t.Columns().Add("City", TQvDataType::dtWideString).SetSize(40);
  // The layout is fixed after all the columns are added and before any row is made.
  t.UpdateLayout();
  TQvDatSLoadState st;
  t.BeginLoadData(st, TQvDatSHandleMode::lmHavyLoading);
  t.SetMinimumCapacity(kRows);
  const std::u16string city = u"Harborside";
  for (std::int32_t i = 0; i < kRows; ++i) {
    std::unique_ptr<TQvDatSRow> row = t.NewRow(false);
    row->SetData(0, &i, 4);
    const std::u16string name = CompanyName(i);
    row->SetData(1, name.data(), static_cast<std::uint32_t>(name.size()));
    row->SetData(2, city.data(), static_cast<std::uint32_t>(city.size()));
    TQvDatSRow& r = t.Rows().Add(std::move(row));
    // Each loaded row keeps its data as the original version and is marked unchanged, like rows
    // read from storage rather than rows inserted.
    r.MoveVersionBuffer(TQvDatSRowVersion::rvProposed, TQvDatSRowVersion::rvOriginal);
    r.SetRowStates(TQvDatSRowState::rsUnchanged, TQvDatSRowState::rsDetached);
  }
  t.EndLoadData(st);
  auto views = static_cast<TQvDatSViewList*>(&t.Views());
  auto v = std::make_unique<TQvDatSView>();
  v->SetName("Unsorted");
  v->SetActive(true);
  f->unsorted = &views->Add(std::move(v));
  f->key_cols.Fill(t.Columns(), "Company");
  f->key = t.NewRow(false);
  f->key->SetData(1, Variant(CompanyName(kTarget)));
  return *f;
}

// Activating the view builds its sort on Company, which is the work BM_BuildSortedView times;
// callers remove the view afterwards.
TQvDatSView& AddSortedView(TQvDatSTable& t) {
  auto v = std::make_unique<TQvDatSView>();
  v->SetName("ByCompany");
  v->Mechanisms().AddSort("Company");
  v->SetActive(true);
  return static_cast<TQvDatSViewList&>(t.Views()).Add(std::move(v));
}

// The CustNo of the row the search finds, or -1.
std::int32_t Locate(Fixture& f, TQvDatSView& v) {
  std::int32_t index = -1;
  bool found = false;
  v.Search(*f.key, &f.key_cols, &f.key_cols, -1, {}, index, found);
  // Column 0 of the found row is its CustNo, which equals the row's number at load.
  return found ? v.Rows().GetItemsI(index).GetData(0).ToInt32() : -1;
}

void BM_LocateUnindexed(benchmark::State& state) {
  Fixture& f = GetFixture(static_cast<std::uint32_t>(state.range(0)));
  if (f.unsorted->Rows().Count() != kRows || Locate(f, *f.unsorted) != kTarget)
    state.SkipWithError("the scan does not find the row");
  for (auto _ : state)
    benchmark::DoNotOptimize(Locate(f, *f.unsorted));
  state.SetItemsProcessed(state.iterations() * kTarget);
}

void BM_BuildSortedView(benchmark::State& state) {
  Fixture& f = GetFixture(static_cast<std::uint32_t>(state.range(0)));
  auto& views = static_cast<TQvDatSViewList&>(f.table->Views());
  for (auto _ : state) {
    // Only the add and the sort are timed. The checks and the removal run while timing is paused,
    // and the removal lets the next iteration build from scratch.
    TQvDatSView& v = AddSortedView(*f.table);
    state.PauseTiming();
    const std::u16string first = v.Rows().GetItemsI(0).GetData(1).ToUnicodeString();
    const std::u16string second = v.Rows().GetItemsI(1).GetData(1).ToUnicodeString();
    // The first two rows must be in order under the table's locale, and the search must still find
    // the target.
    if (v.Rows().Count() != kRows || CompareStrings(first, second, {}, f.table->Locale()) > 0 ||
        Locate(f, v) != kTarget)
      state.SkipWithError("the sorted view is wrong");
    views.Remove(v);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_LocateSorted(benchmark::State& state) {
  Fixture& f = GetFixture(static_cast<std::uint32_t>(state.range(0)));
  TQvDatSView& v = AddSortedView(*f.table);
  // A non-null sorting mechanism shows the view has a sort to search on.
  if (Locate(f, v) != kTarget || v.SortingMechanism() == nullptr)
    state.SkipWithError("the binary search does not find the row");
  for (auto _ : state)
    benchmark::DoNotOptimize(Locate(f, v));
  // Removed so that later runs on the cached fixture see only the unsorted view.
  static_cast<TQvDatSViewList&>(f.table->Views()).Remove(v);
}

BENCHMARK(BM_LocateUnindexed)->Arg(1024)->Arg(0)->Unit(benchmark::kMillisecond);
// Three iterations only, because each one sorts a million rows.
BENCHMARK(BM_BuildSortedView)->Arg(1024)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LocateSorted)->Arg(1024)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv
