#include "dataset/memtable_bench.h"

#include <chrono>

#include "dataset/memtable.h"
#include "platform/rtl/format.h"
#include "platform/rtl/stopwatch.h"
#include "platform/rtl/stream.h"

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t MicrosSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

// One search for the value in its field; logs the found line with the record's shown field.
void Search(TQvMemTable& table, const MemTableBenchSearch& search, const BenchLogSink& log) {
  const Variant key = Variant::Array({Variant::FromUtf8(std::string(search.value))});
  if (table.Locate(search.field, key, {}))
    log(Format("Search & found data (\"%s\")", {table.FieldByName(search.show).AsString()}));
}

}  // namespace

MemTableBenchResult RunMemTableBench(TQvMemTable& table, std::string_view data_path,
                                     const BenchLogSink& log, const MemTableBenchSearch& search) {
  MemTableBenchResult result;
  log("[TQuorvane] --------------------------------");
  while (table.Indexes().Count() > 0)
    table.Indexes().Delete(0);
  table.Close();

  TStopwatch watch = TStopwatch::StartNew();
  const Clock::time_point start = Clock::now();
  // The mark keeps the low 32 bits of a reading, as the window's handler does.
  std::int32_t mark = 0;
  std::int64_t mark_us = 0;
  // A step ends: its microseconds are kept and its whole milliseconds answered.
  auto end_step = [&](int step) {
    result.step_us[step] = MicrosSince(start) - mark_us;
    return watch.ElapsedMilliseconds() - static_cast<std::int64_t>(mark);
  };
  // Taken right after a step's line is logged.
  auto take_mark = [&] {
    mark_us = MicrosSince(start);
    mark = static_cast<std::int32_t>(watch.ElapsedMilliseconds());
  };

  {
    TMemoryStream stream;
    stream.LoadFromFile(std::string(data_path) + "customer.fds");
    log(Format("File load: %dms", {static_cast<long long>(end_step(0))}));
    take_mark();

    stream.SetPosition(0);
    table.LoadFromStream(stream, TQvStorageFormat::sfBinary);
    result.records = table.RecordCount();
    const std::int64_t load_ms = end_step(1);
    log(Format("Dataset load (%d record): %dms",
               {static_cast<long long>(result.records), static_cast<long long>(load_ms)}));
    take_mark();
  }
  // Both fields must be there before the search: FieldByName's error names a missing one.
  table.FieldByName(search.field);
  table.FieldByName(search.show);

  Search(table, search, log);
  log(Format("Locate WITHOUT index: %dms", {static_cast<long long>(end_step(2))}));
  take_mark();

  table.First();
  TQvIndex& index = table.Indexes().Add();
  index.SetName("Idx_" + std::string(search.field));
  index.SetFields(std::string(search.field));
  index.SetSelected(true);
  log(Format("Setting index: %dms", {static_cast<long long>(end_step(3))}));
  take_mark();

  Search(table, search, log);
  log(Format("Locate WITH index: %dms", {static_cast<long long>(end_step(4))}));
  take_mark();
  log("");
  return result;
}

}  // namespace qv
