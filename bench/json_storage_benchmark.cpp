// Saving and loading the generated customer table (qvtool gen, 1,000,000 rows by default) in the
// binary and the JSON format, in memory. Counters: rows per second and the stored bytes per
// second of each format.
//
//   BM_Save/BIN  BM_Save/JSON   the loaded manager written to a fresh memory stream
//   BM_Load/BIN  BM_Load/JSON   a new manager read from the stored bytes
//
// QV_CUSTOMER_FDS names an existing file instead of generating one; QV_BENCH_ROWS another row
// count.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "engine/dats_manager.h"
#include "engine/dats_storage.h"
#include "engine/dats_table.h"
#include "engine/dats_view.h"
#include "platform/rtl/stream.h"
#include "storage/bin_storage.h"
#include "storage/json_storage.h"
#include "support/expr.h"
#include "support/factory.h"
#include "tools/qvtool.h"

namespace qv {
namespace {

void Setup() {
  static bool done = [] {
    InitFactories();
    RegisterExpressionParser();
    RegisterBinStorage();
    RegisterJSONStorage();
    RegisterViews();
    RegisterEngineStorage();
    return true;
  }();
  (void)done;
}

// The storages are made directly: qvtool gen ends with the factory registry shut down.
IntfPtr<IQvStanStorage> MakeStorage(std::string_view provider) {
  if (provider == "BIN")
    return IntfPtr<IQvStanStorage>(new TQvBinStorage);
  return IntfPtr<IQvStanStorage>(new TQvJSONStorage);
}

void SaveTo(const TQvDatSManager& m, std::string_view provider, TMemoryStream& mem) {
  IntfPtr<IQvStanStorage> st = MakeStorage(provider);
  st->Open(nullptr, "", &mem, TQvStorageMode::smWrite);
  SaveManagerToStorage(m, *st);
  st->Close();
}

void LoadFrom(TQvDatSManager& m, std::string_view provider, TMemoryStream& mem) {
  mem.SetPosition(0);
  IntfPtr<IQvStanStorage> st = MakeStorage(provider);
  st->Open(nullptr, "", &mem, TQvStorageMode::smRead);
  LoadManagerFromStorage(m, *st);
  st->Close();
}

// The customer table loaded once, and its bytes in both formats.
struct Customer {
  TQvDatSManager manager;
  TMemoryStream bin;
  TMemoryStream json;
  std::int64_t rows = 0;
};

Customer& CustomerData() {
  static Customer* c = [] {
    Setup();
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
    auto* data = new Customer;
    data->bin.LoadFromFile(path);
    LoadFrom(data->manager, "BIN", data->bin);
    SaveTo(data->manager, "JSON", data->json);
    data->rows = data->manager.Tables().ItemsI(0).Rows().Count();
    return data;
  }();
  return *c;
}

void BM_Save(benchmark::State& state, std::string_view provider) {
  Customer& c = CustomerData();
  const TMemoryStream& expected = provider == "BIN" ? c.bin : c.json;
  {
    TMemoryStream check;
    SaveTo(c.manager, provider, check);
    if (check.Bytes().size() != expected.Bytes().size())
      state.SkipWithError("the saved size differs from the stored file");
  }
  for (auto _ : state) {
    TMemoryStream mem;
    SaveTo(c.manager, provider, mem);
    benchmark::DoNotOptimize(mem.Bytes().data());
  }
  state.SetItemsProcessed(state.iterations() * c.rows);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(expected.Bytes().size()));
}

void BM_Load(benchmark::State& state, std::string_view provider) {
  Customer& c = CustomerData();
  TMemoryStream& file = provider == "BIN" ? c.bin : c.json;
  {
    TQvDatSManager check;
    LoadFrom(check, provider, file);
    if (check.Tables().ItemsI(0).Rows().Count() != c.rows)
      state.SkipWithError("the stored file did not load");
  }
  for (auto _ : state) {
    auto m = std::make_unique<TQvDatSManager>();
    LoadFrom(*m, provider, file);
    benchmark::DoNotOptimize(m.get());
    state.PauseTiming();
    m.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * c.rows);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(file.Bytes().size()));
}

BENCHMARK_CAPTURE(BM_Save, BIN, "BIN")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Save, JSON, "JSON")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Load, BIN, "BIN")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Load, JSON, "JSON")->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace qv
