#pragma once
// Runs a benchmark several times in one process and sums up its steps.
//
//   BenchReport report = RunBench("memtable", runs, [&](TBenchSink& sink) { RunOnce(sink); },
//                                 out_lines);
//   PrintBenchTable(report, out);   // or PrintBenchJson(report, out)
//
// Every run's log lines go to `lines` as they are written, so a failing run still shows what it
// logged before its error.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/bench_log.h"

namespace qv {

struct MachineFacts;

// One step's figures over the runs.
struct BenchStepFigures {
  std::string name;
  std::vector<std::int64_t> micros;  // one per run that reached the step
  std::int64_t Min() const;
  std::int64_t Median() const;  // of an even count, the mean of the middle two, rounded down
  std::int64_t Max() const;
};

struct BenchReport {
  std::string bench;
  int runs = 0;
  std::int64_t records = 0;
  std::vector<BenchStepFigures> steps;  // in the order the first run measured them
  std::int64_t peak_rss_bytes = 0;

  const BenchStepFigures* Find(std::string_view step) const;
};

// Receives each log line of a run as it is written.
using BenchLineSink = std::function<void(std::string_view line)>;
// One run of a benchmark.
using BenchBody = std::function<void(TBenchSink& sink)>;

// Collects the lines and figures of runs into a report.
class BenchCollector final : public TBenchSink {
 public:
  BenchCollector(BenchReport& report, BenchLineSink lines)
      : report_(report), lines_(std::move(lines)) {}

  void Log(std::string_view line) override;
  void Step(std::string_view name, std::int64_t micros) override;
  void Records(std::int64_t count) override { report_.records = count; }

 private:
  BenchReport& report_;
  BenchLineSink lines_;
};

// Runs `body` `runs` times. An exception from a run passes on (after its lines were written).
BenchReport RunBench(std::string bench, int runs, const BenchBody& body,
                     const BenchLineSink& lines);

// Min, median and max per step, in milliseconds with three decimals.
void PrintBenchTable(const BenchReport& report, std::ostream& out);
// {"bench": .., "runs": .., "records": .., "steps": {name: {"min_us", "median_us", "max_us"}},
//  "peak_rss_bytes": .., "machine": {..}} (see PrintMachineFactsJson)
void PrintBenchJson(const BenchReport& report, const MachineFacts& machine, std::ostream& out);
// Only the "steps" object: {name: {"min_us", "median_us", "max_us"}, ...}
void PrintBenchStepsJson(const BenchReport& report, std::ostream& out);

// `text` as a JSON string, quotes included.
std::string JsonString(std::string_view text);

// The process's peak resident set size in bytes.
std::int64_t PeakRssBytes();

}  // namespace qv
