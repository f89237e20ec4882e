// Loading the benchmark's customer.fds (qvtool gen, 1,000,000 rows by default) from memory into a
// data manager: the "Dataset load" step.
//
//   BM_LoadCustomer/cold   a new manager per load, spare row memory unmapped first: fresh
//                          pages, page faults included (a first load in a new process)
//   BM_LoadCustomer/warm   the same manager loaded again (cleared untimed): memory reused
//   BM_RecordsMemory       what the loaded table's rows take, against the same rows held as
//                          plain std::vector<std::u16string> records (one string per value, the
//                          value's text for numbers): counters in bytes per row, and both plus
//                          the file's bytes (what a process holds at its peak while loading)
//   BM_TouchFloor/<huge>   the floor under the cold load: the file's bytes copied into a fresh
//                          mapping of the same size, with (1) or without (0) huge pages
//
// The file is made once per run in a temporary folder with `qvtool gen` (QV_CUSTOMER_FDS names
// an existing file instead; QV_BENCH_ROWS another row count). Counters: rows per second and the
// file's bytes per second.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dats_manager.h"
#include "engine/dats_row_memory.h"
#include "engine/dats_storage.h"
#include "engine/dats_table.h"
#include "platform/rtl/stream.h"
#include "storage/bin_storage.h"
#include "support/factory.h"
#include "tools/qvtool.h"

namespace qv {
namespace {

// The customer file's bytes, made once.
const TMemoryStream& CustomerFile() {
  static TMemoryStream* mem = [] {
    std::string path;
    if (const char* given = std::getenv("QV_CUSTOMER_FDS")) {
      path = given;
    } else {
      char tmpl[] = "/tmp/qv_bench_XXXXXX";
      const std::string dir = ::mkdtemp(tmpl);
      const char* rows = std::getenv("QV_BENCH_ROWS");
      const std::string n = rows != nullptr ? rows : "1000000";
      const std::string_view args[] = {"gen", "--rows", n, dir};
      std::ostringstream out, err;
      if (QvToolMain(args, out, err) != kToolOk) {
        std::fprintf(stderr, "%s", err.str().c_str());
        std::abort();
      }
      path = dir + "/customer.fds";
    }
    auto* m = new TMemoryStream;
    m->LoadFromFile(path);
    return m;
  }();
  return *mem;
}

void Setup() {
  static bool done = [] {
    InitFactories();
    RegisterBinStorage();
    RegisterEngineStorage();
    return true;
  }();
  (void)done;
}

void LoadInto(TQvDatSManager& m, const TMemoryStream& file) {
  // The storage reads the memory stream's bytes in place.
  auto& mem = const_cast<TMemoryStream&>(file);
  mem.SetPosition(0);
  IntfPtr<IQvStanStorage> st(new TQvBinStorage);
  st->Open(nullptr, "", &mem, TQvStorageMode::smRead);
  LoadManagerFromStorage(m, *st);
  st->Close();
}

void BM_LoadCustomer(benchmark::State& state, bool warm) {
  Setup();
  const TMemoryStream& file = CustomerFile();
  std::int64_t rows = 0;
  {
    // Prove the answer before timing it.
    TQvDatSManager check;
    LoadInto(check, file);
    rows = check.Tables().ItemsI(0).Rows().Count();
    if (rows <= 0 || check.Tables().ItemsI(0).Name() != "Customer")
      state.SkipWithError("the customer file did not load");
  }
  auto reused = std::make_unique<TQvDatSManager>();
  if (warm)
    LoadInto(*reused, file);
  for (auto _ : state) {
    if (warm) {
      state.PauseTiming();
      reused->Clear();  // the rows go back to the table's row memory, which keeps its pages
      state.ResumeTiming();
      LoadInto(*reused, file);
      benchmark::DoNotOptimize(reused.get());
    } else {
      state.PauseTiming();
      RowBlockPool::ReleaseSpares();  // no reused pages: a first load
      state.ResumeTiming();
      auto m = std::make_unique<TQvDatSManager>();
      LoadInto(*m, file);
      benchmark::DoNotOptimize(m.get());
      state.PauseTiming();
      m.reset();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * rows);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(file.Bytes().size()));
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK_CAPTURE(BM_LoadCustomer, cold, false)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_LoadCustomer, warm, true)->Unit(benchmark::kMillisecond)->Iterations(5);

// Heap bytes in use (the general allocator's count).
std::size_t HeapInUse() {
  return mallinfo2().uordblks;
}

void BM_RecordsMemory(benchmark::State& state) {
  Setup();
  const TMemoryStream& file = CustomerFile();
  for (auto _ : state) {
    RowBlockPool::ReleaseSpares();
    const std::size_t heap0 = HeapInUse();
    auto m = std::make_unique<TQvDatSManager>();
    LoadInto(*m, file);
    TQvDatSTable& t = m->Tables().ItemsI(0);
    const auto rows = static_cast<std::size_t>(t.Rows().Count());
    const double table_bytes =
        static_cast<double>(t.Memory().MappedBytes() + (HeapInUse() - heap0));
    // The same rows as plain records.
    const std::size_t heap1 = HeapInUse();
    std::vector<std::vector<std::u16string>> records;
    records.reserve(rows);
    const std::int32_t cols = t.Columns().Count();
    for (const TQvDatSRow* r : t.Rows().Items()) {
      std::vector<std::u16string> rec;
      rec.reserve(static_cast<std::size_t>(cols));
      for (std::int32_t c = 0; c < cols; ++c) {
        const Variant v = r->GetData(c);
        rec.push_back(v.IsNull() ? std::u16string() : v.ToUnicodeString());
      }
      records.push_back(std::move(rec));
    }
    const double records_bytes = static_cast<double>(HeapInUse() - heap1);
    if (records.size() != rows || rows == 0)
      state.SkipWithError("wrong record count");
    const auto n = static_cast<double>(rows);
    const auto file_bytes = static_cast<double>(file.Bytes().size());
    state.counters["table_B_per_row"] = table_bytes / n;
    state.counters["records_B_per_row"] = records_bytes / n;
    state.counters["table_MiB"] = table_bytes / 1048576.0;
    state.counters["records_MiB"] = records_bytes / 1048576.0;
    state.counters["table_and_file_MiB"] = (table_bytes + file_bytes) / 1048576.0;
    state.counters["records_and_file_MiB"] = (records_bytes + file_bytes) / 1048576.0;
  }
}
BENCHMARK(BM_RecordsMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

// Copies the file into a fresh anonymous mapping (huge pages asked for or refused): what touching
// that much new memory costs under the same page policy as the row memory.
void BM_TouchFloor(benchmark::State& state) {
  const TMemoryStream& file = CustomerFile();
  const auto size = static_cast<std::size_t>(static_cast<std::int64_t>(file.Bytes().size()));
  for (auto _ : state) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      state.SkipWithError("mmap failed");
      break;
    }
    ::madvise(p, size, state.range(0) != 0 ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
    std::memcpy(p, file.Memory(), size);
    benchmark::DoNotOptimize(p);
    state.PauseTiming();
    ::munmap(p, size);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(file.Bytes().size()));
}
BENCHMARK(BM_TouchFloor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace qv
