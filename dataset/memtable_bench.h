#pragma once
// The memory-table benchmark: the steps of the window's "QvMemTable" button, shared by the
// window and the headless `qvtool bench memtable`, so both run the same code.
//
//   TQvMemTable table(nullptr);
//   MemTableBenchResult r = RunMemTableBench(table, "/opt/qv/", [](std::string_view line) {
//     std::puts(std::string(line).c_str());
//   });
//
// The run logs the title, "File load: %dms", "Dataset load (%d record): %dms", the found line
// when the company (or the searched value) is found, "Locate WITHOUT index: %dms", "Setting index:
// %dms", the second found line, "Locate WITH index: %dms" and an empty line. A stopwatch starts
// once; each step's time is the reading minus the mark taken after the previous step's line (whole
// milliseconds), and the same steps are also timed in microseconds for reports.
//
// Failures are not caught: the lines logged so far stay with the caller's sink and the
// exception passes on (a missing file: "Cannot open file ..." after the title; a damaged file:
// the storage's error after the "File load" line). The table is left closed then.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qv {

class TQvMemTable;

// Appends one line to the log ("" appends an empty line).
using BenchLogSink = std::function<void(std::string_view line)>;

struct MemTableBenchResult {
  std::int32_t records = 0;
  // Microseconds of the five timed steps, in log order: "File load", "Dataset load",
  // "Locate WITHOUT index", "Setting index", "Locate WITH index".
  std::int64_t step_us[5] = {};
};

inline constexpr std::string_view kMemTableBenchSteps[5] = {
    "File load", "Dataset load", "Locate WITHOUT index", "Setting index", "Locate WITH index"};

// What the run searches: `value` in the field `field` (the index is built on it too), showing
// the field `show` of the record found. The default is the window's search.
struct MemTableBenchSearch {
  std::string_view field = "Company";
  std::string_view value = "Larkmoor";
  std::string_view show = "Contact";
};

// Runs the benchmark on `table` with the file `data_path` + "customer.fds" (joined as given:
// `data_path` ends with its separator). Every run starts by deleting the table's indexes and
// closing it, so a second run repeats the first. A field of `search` that the file does not
// have raises FieldByName's error after the "Dataset load" line; a value that is not found
// logs no found line.
MemTableBenchResult RunMemTableBench(TQvMemTable& table, std::string_view data_path,
                                     const BenchLogSink& log,
                                     const MemTableBenchSearch& search = {});

}  // namespace qv
