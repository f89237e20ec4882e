// Loads and saves whose cost must grow with the data, not faster: binary streams of unusual
// shapes made in memory (untimed), then loaded into a data manager; and records appended through
// a memory table.
//
//   BM_LoadRows/<rowid>       300,000 rows of an Int32 and a string column; with (1) or without
//                             (0) the ROWID attribute on the Int32 column
//   BM_LoadJournal/<n>        n modified rows whose stored journal lists the changes with
//                             descending numbers
//   BM_LoadTables/<n>         n tables of one column and one row each
//   BM_LoadColumns/<n>        one table of n Int32 columns and one row
//   BM_SaveRows               the 300,000 rows of BM_LoadRows/0 saved
//   BM_AppendRecords/<n>      n records appended through an open memory table

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "dataset/memtable.h"
#include "engine/dats_journal.h"
#include "engine/dats_manager.h"
#include "engine/dats_storage.h"
#include "engine/dats_table.h"
#include "platform/rtl/stream.h"
#include "storage/bin_storage.h"
#include "support/factory.h"

namespace qv {
namespace {

// Every object in the hand-written stream uses the object style.
constexpr auto kObj = TQvStorageObjectStyle::osObject;
using T = TQvDataType;

// The static's initializer runs once per process, so every benchmark can call Setup before
// building its stream without registering twice.
void Setup() {
  static bool done = [] {
    InitFactories();
    RegisterBinStorage();
    RegisterJournal();
    RegisterEngineStorage();
    return true;
  }();
  (void)done;
}

// The stream is left positioned at its end; Load rewinds it.
std::unique_ptr<TMemoryStream> Save(const TQvDatSManager& m) {
  auto mem = std::make_unique<TMemoryStream>();
  IntfPtr<IQvStanStorage> st(new TQvBinStorage);
  st->Open(nullptr, "", mem.get(), TQvStorageMode::smWrite);
  SaveManagerToStorage(m, *st);
  st->Close();
  return mem;
}

// Rewinding first lets every iteration load the same stream.
void Load(TQvDatSManager& m, TMemoryStream& mem) {
  mem.SetPosition(0);
  IntfPtr<IQvStanStorage> st(new TQvBinStorage);
  st->Open(nullptr, "", &mem, TQvStorageMode::smRead);
  LoadManagerFromStorage(m, *st);
  st->Close();
}

// Row i holds (i, "name i"), e.g. row 7 is (7, "name 7"). AcceptChanges runs before the manager is
// saved.
void MakeRows(TQvDatSManager& m, std::int32_t rows, bool rowid) {
  TQvDatSTable& t = m.Tables().Add("T");
  TQvDatSColumn& id = t.Columns().Add("ID", T::dtInt32);
  // The attribute set is copied, extended with caROWID and written back.
  if (rowid) {
    TQvDataAttributes a = id.Attributes();
    a += TQvDataAttribute::caROWID;
    id.SetAttributes(a);
  }
  t.Columns().Add("Name", T::dtWideString).SetSize(20);
  for (std::int32_t i = 0; i < rows; ++i)
    t.Rows().Add(Variant::Array({Variant(i), Variant::FromUtf8("name " + std::to_string(i))}));
  t.AcceptChanges();
}

// Times loads of `file` into fresh managers; `check` proves the loaded manager first.
template <class Check>
void TimeLoads(benchmark::State& state, TMemoryStream& file, Check&& check) {
  {
    // The load is checked once, outside the timed loop. A SkipWithError before the loop keeps the
    // loop from running, so a stream that does not load as made gives no timing.
    TQvDatSManager m;
    Load(m, file);
    if (!check(m))
      state.SkipWithError("the stream did not load as made");
  }
  for (auto _ : state) {
    auto m = std::make_unique<TQvDatSManager>();
    Load(*m, file);
    benchmark::DoNotOptimize(m.get());
    // Only the load is timed: the manager is destroyed while the timer is paused.
    state.PauseTiming();
    m.reset();
    state.ResumeTiming();
  }
}

void BM_LoadRows(benchmark::State& state) {
  Setup();
  constexpr std::int32_t kRows = 300'000;
  TQvDatSManager m;
  MakeRows(m, kRows, state.range(0) != 0);
  auto file = Save(m);
  TimeLoads(state, *file,
            [](TQvDatSManager& back) { return back.Tables().ItemsI(0).Rows().Count() == kRows; });
}
BENCHMARK(BM_LoadRows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LoadJournal(benchmark::State& state) {
  Setup();
  const auto n = static_cast<std::int32_t>(state.range(0));
  // Each row is stored as modified, and its Original and Current versions both hold ID = i.
  TMemoryStream file;
  {
    IntfPtr<IQvStanStorage> st(new TQvBinStorage);
    st->Open(nullptr, "", &file, TQvStorageMode::smWrite);
    st->WriteObjectBegin("Manager", kObj);
    st->WriteObjectBegin("TableList", kObj);
    st->WriteObjectBegin("Table", kObj);
    st->WriteString("Name", "T", "");
    st->WriteObjectBegin("ColumnList", kObj);
    st->WriteObjectBegin("Column", kObj);
    st->WriteString("Name", "ID", "");
    st->WriteEnum("DataType", kDataTypeEnumInfo, static_cast<int>(T::dtInt32), 0);
    st->WriteObjectEnd("Column", kObj);
    st->WriteObjectEnd("ColumnList", kObj);
    st->WriteObjectBegin("ConstraintList", kObj);
    st->WriteObjectEnd("ConstraintList", kObj);
    st->WriteObjectBegin("ViewList", kObj);
    st->WriteObjectEnd("ViewList", kObj);
    st->WriteObjectBegin("RowList", kObj);
    for (std::int32_t i = 0; i < n; ++i) {
      st->WriteObjectBegin("Row", kObj);
      st->WriteLongWord("RowID", static_cast<std::uint32_t>(i), 0xFFFFFFFFu);
      st->WriteEnum("RowState", kRowStateEnumInfo, static_cast<int>(TQvDatSRowState::rsModified),
                    static_cast<int>(TQvDatSRowState::rsUnchanged));
      for (const char* version : {"Original", "Current"}) {
        st->WriteObjectBegin(version, kObj);
        // The 4 bytes of i are written as the Int32 value.
        st->WriteValue("ID", 0, T::dtInt32, reinterpret_cast<const std::byte*>(&i), 4);
        st->WriteObjectEnd(version, kObj);
      }
      st->WriteObjectEnd("Row", kObj);
    }
    st->WriteObjectEnd("RowList", kObj);
    st->WriteObjectBegin("UpdatesJournal", kObj);
    // SavePoint is n, one past the highest change number written below.
    st->WriteLongWord("SavePoint", static_cast<std::uint32_t>(n), 0);
    st->WriteObjectBegin("Changes", kObj);
    for (std::int32_t i = 0; i < n; ++i) {
      st->WriteObjectBegin("Change", kObj);
      st->WriteLongWord("RowID", static_cast<std::uint32_t>(i), 0xFFFFFFFFu);
      // The numbers run downward: with n = 3, rows 0, 1 and 2 get change numbers 2, 1 and 0.
      st->WriteLongWord("ChangeNumber", static_cast<std::uint32_t>(n - 1 - i), 0xFFFFFFFFu);
      st->WriteObjectEnd("Change", kObj);
    }
    st->WriteObjectEnd("Changes", kObj);
    st->WriteObjectEnd("UpdatesJournal", kObj);
    st->WriteObjectEnd("Table", kObj);
    st->WriteObjectEnd("TableList", kObj);
    st->WriteObjectBegin("RelationList", kObj);
    st->WriteObjectEnd("RelationList", kObj);
    st->WriteObjectEnd("Manager", kObj);
    st->Close();
  }
  TimeLoads(state, file, [n](TQvDatSManager& back) {
    TQvDatSTable& t = back.Tables().ItemsI(0);
    // The first change in the chain is the last row's (number 0).
    return t.Rows().Count() == n && t.Updates() != nullptr &&
           t.Updates()->FirstChange(nullptr) == &t.Rows().GetItemsI(n - 1);
  });
}
// The second argument is four times the first, so the two timings show how the cost grows with the
// journal.
BENCHMARK(BM_LoadJournal)->Arg(15'000)->Arg(60'000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LoadTables(benchmark::State& state) {
  Setup();
  const auto n = static_cast<std::int32_t>(state.range(0));
  TQvDatSManager m;
  // Table T<i> has one Int32 column and one row holding i.
  for (std::int32_t i = 0; i < n; ++i) {
    TQvDatSTable& t = m.Tables().Add("T" + std::to_string(i));
    t.Columns().Add("ID", T::dtInt32);
    t.Rows().Add(Variant::Array({Variant(i)}));
  }
  auto file = Save(m);
  TimeLoads(state, *file, [n](TQvDatSManager& back) { return back.Tables().Count() == n; });
}
// Every table reserves its own row memory (about 1 MiB): 20,000 tables would take 23 GiB.
BENCHMARK(BM_LoadTables)
    ->Arg(500)
    ->Arg(1'000)
    ->Arg(2'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_LoadColumns(benchmark::State& state) {
  Setup();
  const auto n = static_cast<std::int32_t>(state.range(0));
  TQvDatSManager m;
  TQvDatSTable& t = m.Tables().Add("Wide");
  std::vector<Variant> values;
  // The values are gathered first, so the single row is added with all n columns at once.
  for (std::int32_t i = 0; i < n; ++i) {
    t.Columns().Add("C" + std::to_string(i), T::dtInt32);
    values.emplace_back(i);
  }
  t.Rows().Add(Variant::Array(std::move(values)));
  auto file = Save(m);
  TimeLoads(state, *file,
            [n](TQvDatSManager& back) { return back.Tables().ItemsI(0).Columns().Count() == n; });
}
// The column counts differ by a factor of four between the runs.
BENCHMARK(BM_LoadColumns)->Arg(10'000)->Arg(40'000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SaveRows(benchmark::State& state) {
  Setup();
  TQvDatSManager m;
  MakeRows(m, 300'000, false);
  // Each iteration times a whole save, including creating the memory stream.
  for (auto _ : state) {
    auto file = Save(m);
    benchmark::DoNotOptimize(file.get());
  }
}
BENCHMARK(BM_SaveRows)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_AppendRecords(benchmark::State& state) {
  // Registers through RegisterDataSetLayer instead of Setup.
  RegisterDataSetLayer();
  const auto n = static_cast<std::int32_t>(state.range(0));
  for (auto _ : state) {
    // Creating the table is paused, so only the n AppendRecord calls are timed. The count check
    // and the destruction are paused too.
    state.PauseTiming();
    auto t = std::make_unique<TQvMemTable>(nullptr);
    t->FieldDefs().Add("ID", TFieldType::ftInteger);
    t->FieldDefs().Add("Name", TFieldType::ftWideString, 20);
    t->CreateDataSet();
    state.ResumeTiming();
    for (std::int32_t i = 0; i < n; ++i)
      t->AppendRecord({Variant(i), Variant("name")});
    state.PauseTiming();
    // A record count other than n marks the run as failed.
    if (t->RecordCount() != n)
      state.SkipWithError("wrong record count");
    t.reset();
    state.ResumeTiming();
  }
}
// n doubles between runs, which shows how the append cost grows.
BENCHMARK(BM_AppendRecords)
    ->Arg(20'000)
    ->Arg(40'000)
    ->Arg(80'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace qv
