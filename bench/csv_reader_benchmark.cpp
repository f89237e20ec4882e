// Reading CSV as qvtool import-csv and qvtool query do, from memory (no file system):
//
//   BM_CsvRead/<rows>      records through CsvReader::Next only
//   BM_CsvLoadRows/<rows>  records into a new table's rows (stored unchanged, as import-csv
//                          does), a new table each time, its teardown included
//
// The CSV is made once per row count with a fixed seed: an integer key, three text columns
// (one in four values with non-ASCII letters, one in eight quoted with a comma or a doubled
// quote), a currency, a double and a date-time. Counters: rows and CSV bytes per second.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "engine/dats_table.h"
#include "tools/csv_reader.h"

namespace qv {
namespace {

constexpr const char* kColumns =
    "CustNo:Int32;Company:WideString(40);Contact:WideString(40);City:WideString(30);"
    "CreditLimit:Currency;TaxRate:Double;Since:DateTime";

const std::string& Csv(std::int64_t rows) {
  static std::map<std::int64_t, std::string> made;
  std::string& csv = made[rows];
  if (!csv.empty())
    return csv;
  std::mt19937 gen(20240229);
  auto rng = [&] { return static_cast<unsigned>(gen()); };
  const char* const plain[] = {"Larkmoor", "Cobalt Reef", "Alder & Finch", "Oslo",
                               "Lyon",     "Ulla Jensen", "Brno",          "Lisboa"};
  const char* const wide[] = {"K\xC3\xB6ln", "Elif I\xC5\x9F\xC4\xB1k",
                              "A Coru\xC3\xB1"
                              "a",
                              "Z\xC3\xBCrich"};
  const char* const quoted[] = {"\"Reef, North\"", "\"The \"\"Deep\"\" End\""};
  auto text = [&] {
    const std::uint32_t r = rng() % 8;
    if (r == 0)
      return std::string(quoted[rng() % 2]);
    if (r < 3)
      return std::string(wide[rng() % 4]);
    return std::string(plain[rng() % 8]) + " " + std::to_string(rng() % 1000);
  };
  csv = "CustNo,Company,Contact,City,CreditLimit,TaxRate,Since\n";
  for (std::int64_t i = 0; i < rows; ++i) {
    char tail[80];
    std::snprintf(tail, sizeof tail, ",%u,0.%02u,20%02u-%02u-%02u %02u:%02u:%02u\n",
                  rng() % 100 * 1000, rng() % 25, rng() % 24, 1 + rng() % 12, 1 + rng() % 28,
                  rng() % 24, rng() % 60, rng() % 60);
    csv += std::to_string(1000 + i) + "," + text() + "," + text() + "," + text() + tail;
  }
  return csv;
}

std::int64_t LoadRows(const std::string& csv) {
  TQvDatSTable table("Bench");
  AddColumns(table, ParseColumns(kColumns));
  std::istringstream in(csv);
  TQvDatSLoadState ls;
  table.BeginLoadData(ls, TQvDatSHandleMode::lmHavyFetching);
  CsvReader reader(in);
  LoadCsvRows(table, reader);
  table.EndLoadData(ls);
  return table.Rows().Count();
}

void BM_CsvRead(benchmark::State& state) {
  const std::string& csv = Csv(state.range(0));
  auto count = [&] {
    std::istringstream in(csv);
    CsvReader reader(in);
    CsvRecord rec;
    std::int64_t n = 0;
    while (reader.Next(rec))
      n += rec.count == 7 ? 1 : 0;
    return n - 1;  // the header
  };
  if (count() != state.range(0)) {
    state.SkipWithError("wrong record count");
    return;
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(count());
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(csv.size()));
}
BENCHMARK(BM_CsvRead)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_CsvLoadRows(benchmark::State& state) {
  const std::string& csv = Csv(state.range(0));
  if (LoadRows(csv) != state.range(0)) {
    state.SkipWithError("wrong row count");
    return;
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(LoadRows(csv));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(csv.size()));
}
BENCHMARK(BM_CsvLoadRows)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv
