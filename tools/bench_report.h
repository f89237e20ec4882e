#pragma once
// Several benchmarks side by side: a text table of medians and a self-contained HTML page.

#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "tools/bench_harness.h"

namespace qv {

struct MachineFacts;

// One line per step (the union of the reports' steps, in first-seen order), one column of
// median milliseconds per report; "-" where a report lacks the step.
void PrintBenchSideBySide(std::span<const BenchReport> reports, std::ostream& out);

// A page with one grouped bar chart (inline SVG) per step, a bar per report at its median with
// its min-max range, the table of min, median and max, and the machine. No script, no outside
// resources.
std::string BenchReportHtml(std::span<const BenchReport> reports, const std::string& title,
                            const MachineFacts& machine);

// The figures of `qvtool bench scale`: for each size (rows, ascending), one report per benchmark
// in the same order.
struct BenchScale {
  std::vector<std::int64_t> sizes;
  std::vector<std::vector<BenchReport>> reports;  // [size][benchmark]

  std::vector<std::string> StepNames() const;  // first-seen order
  std::vector<std::string> Benches() const;
};

// One line per step and size, one column of median milliseconds per benchmark.
void PrintBenchScaleTable(const BenchScale& scale, std::ostream& out);
// {"sizes": [..], "benches": {name: {"size": {"steps": {..}, "peak_rss_bytes": ..}}},
//  "machine": {..}}
void PrintBenchScaleJson(const BenchScale& scale, const MachineFacts& machine, std::ostream& out);
// A page with one log-log chart per step (rows against median time, a line per benchmark), the
// table of medians and the machine, in the style of BenchReportHtml.
std::string BenchScaleHtml(const BenchScale& scale, const std::string& title,
                           const MachineFacts& machine);

}  // namespace qv
