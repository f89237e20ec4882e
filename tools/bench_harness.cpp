/*
 * Gathers per-step timings from repeated runs of a benchmark body and prints them as a text table
 * or as JSON. RunBench hands one BenchCollector to every run. The collector forwards each log line
 * to the caller's sink and appends each step's microseconds to the report entry of that name,
 * creating the entry the first time the name appears. After the last run the report gets the
 * process's peak resident memory, and the printers derive min, median and max from the stored
 * samples.
 */
#include "tools/bench_harness.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <ostream>

#include "tools/machine_facts.h"

namespace qv {
namespace {

// Converts microseconds to milliseconds with three decimals, e.g. 1234 becomes "1.234".
std::string Millis(std::int64_t micros) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(micros) / 1000.0);
  return buf;
}

}  // namespace

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

void BenchCollector::Log(std::string_view line) {
  // With no line sink set, lines are dropped.
  if (lines_) {
    lines_(line);
  }
}

void BenchCollector::Step(std::string_view name, std::int64_t micros) {
  // A linear search by name keeps steps in first-seen order, and a name repeated within one run
  // adds a second sample to the same entry.
  for (BenchStepFigures& s : report_.steps) {
    if (s.name == name) {
      s.micros.push_back(micros);
      return;
    }
  }
  report_.steps.push_back(BenchStepFigures{std::string(name), {micros}});
}

std::int64_t BenchStepFigures::Min() const {
  return micros.empty() ? 0 : *std::min_element(micros.begin(), micros.end());
}

std::int64_t BenchStepFigures::Max() const {
  return micros.empty() ? 0 : *std::max_element(micros.begin(), micros.end());
}

std::int64_t BenchStepFigures::Median() const {
  if (micros.empty()) {
    return 0;
  }
  std::vector<std::int64_t> sorted = micros;
  std::sort(sorted.begin(), sorted.end());
  const std::size_t n = sorted.size();
  if (n % 2 == 1) {
    return sorted[n / 2];
  }
  // With an even count, e.g. {2, 5, 7, 10}, the median is (5 + 7) / 2 = 6.
  return (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

const BenchStepFigures* BenchReport::Find(std::string_view step) const {
  for (const BenchStepFigures& s : steps) {
    if (s.name == step) {
      return &s;
    }
  }
  return nullptr;
}

std::int64_t PeakRssBytes() {
  rusage usage{};
  // If the call fails, zero is returned rather than an error.
  if (getrusage(RUSAGE_SELF, &usage) != 0) {
    return 0;
  }
  return static_cast<std::int64_t>(usage.ru_maxrss) * 1024;  // kilobytes on Linux
}

BenchReport RunBench(std::string bench, int runs, const BenchBody& body,
                     const BenchLineSink& lines) {
  BenchReport report;
  report.bench = std::move(bench);
  BenchCollector sink(report, lines);
  // With runs zero or negative, body never runs and the report has no steps.
  for (int i = 0; i < runs; ++i) {
    body(sink);
    report.runs = i + 1;
  }
  report.peak_rss_bytes = PeakRssBytes();
  return report;
}

void PrintBenchTable(const BenchReport& report, std::ostream& out) {
  // The column is as wide as the longest step name, and at least 4 so the "step" header fits.
  std::size_t width = 4;
  for (const BenchStepFigures& s : report.steps) {
    width = std::max(width, s.name.size());
  }
  auto pad = [&](std::string_view text, std::size_t w) {
    return std::string(text) + std::string(w > text.size() ? w - text.size() : 0, ' ');
  };
  auto right = [](const std::string& text, std::size_t w) {
    return std::string(w > text.size() ? w - text.size() : 0, ' ') + text;
  };
  out << report.bench << ": " << report.runs << (report.runs == 1 ? " run, " : " runs, ")
      << report.records << " records\n";
  out << pad("step", width) << right("min ms", 12) << right("median ms", 12) << right("max ms", 12)
      << "\n";
  for (const BenchStepFigures& s : report.steps) {
    out << pad(s.name, width) << right(Millis(s.Min()), 12) << right(Millis(s.Median()), 12)
        << right(Millis(s.Max()), 12) << "\n";
  }
  // Integer division truncates, so a peak below 1 MiB prints as 0.
  out << "peak memory: " << report.peak_rss_bytes / (1024 * 1024) << " MiB\n";
}

void PrintBenchStepsJson(const BenchReport& report, std::ostream& out) {
  out << "{";
  // This flag keeps a comma from being written before the first entry.
  bool first = true;
  for (const BenchStepFigures& s : report.steps) {
    out << (first ? "" : ", ") << JsonString(s.name) << ": {\"min_us\": " << s.Min()
        << ", \"median_us\": " << s.Median() << ", \"max_us\": " << s.Max() << "}";
    first = false;
  }
  out << "}";
}

void PrintBenchJson(const BenchReport& report, const MachineFacts& machine, std::ostream& out) {
  out << "{\"bench\": " << JsonString(report.bench) << ", \"runs\": " << report.runs
      << ", \"records\": " << report.records << ", \"steps\": ";
  PrintBenchStepsJson(report, out);
  out << ", \"peak_rss_bytes\": " << report.peak_rss_bytes << ", \"machine\": ";
  PrintMachineFactsJson(machine, out);
  out << "}\n";
}

}  // namespace qv
