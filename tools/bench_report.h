#pragma once
// Several benchmarks side by side: a text table of medians and a self-contained HTML page.

#include <iosfwd>
#include <span>
#include <string>

#include "tools/bench_harness.h"

namespace qv {

// One line per step (the union of the reports' steps, in first-seen order), one column of
// median milliseconds per report; "-" where a report lacks the step.
void PrintBenchSideBySide(std::span<const BenchReport> reports, std::ostream& out);

// A page with one grouped bar chart (inline SVG) per step, a bar per report at its median with
// its min-max range, and the table of min, median and max. No script, no outside resources.
std::string BenchReportHtml(std::span<const BenchReport> reports, const std::string& title);

}  // namespace qv
