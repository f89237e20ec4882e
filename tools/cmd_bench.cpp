// qvtool bench NAME [--data DIR] [--find FIELD=VALUE] [--show FIELD] [--runs N] [--json]: runs a
// benchmark without the window and prints its log lines as the window shows them; with --runs,
// ends with min, median and max per step; with --json, prints only the figures as one JSON
// object.

#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <ostream>
#include <string>
#include <vector>

#include "dataset/memtable.h"
#include "dataset/memtable_bench.h"
#include "clientdataset/client_dataset_bench.h"
#include "platform/rtl/file_util.h"
#include "platform/rtl/large_alloc.h"
#include "platform/rtl/stream.h"
#include "tools/bench_harness.h"
#include "tools/bench_report.h"
#include "tools/bench_registry.h"
#include "tools/qvtool.h"
#include "tools/sqlite_bench.h"

namespace qv {
namespace {

// The memory table over the engine, kept across runs as the window keeps its table.
class MemTableSession final : public BenchSession {
 public:
  MemTableSession() : table_(nullptr) {}
  void Run(const std::string& data_path, const BenchSearch& search, TBenchSink& sink) override {
    const MemTableBenchResult r = RunMemTableBench(
        table_, data_path, [&sink](std::string_view line) { sink.Log(line); },
        {search.field, search.value, search.show});
    for (std::size_t i = 0; i < std::size(kMemTableBenchSteps); ++i) {
      sink.Step(kMemTableBenchSteps[i], r.step_us[i]);
    }
    sink.Records(r.records);
  }

 private:
  TQvMemTable table_;
};

// The client dataset, kept across runs as the window reuses its component: a second run
// closes and reloads the same object.
class ClientDataSetSession final : public BenchSession {
 public:
  ClientDataSetSession() : dataset_(nullptr) { dataset_.SetName("ClientDataSet1"); }
  void Run(const std::string& data_path, const BenchSearch& search, TBenchSink& sink) override {
    RunClientDataSetBench(dataset_, data_path, sink, {search.field, search.value, search.show});
  }

 private:
  TClientDataSet dataset_;
};

class SqliteSession final : public BenchSession {
 public:
  void Run(const std::string& data_path, const BenchSearch& search, TBenchSink& sink) override {
    RunSqliteBench(data_path, sink, search);
  }
};

template <class Session>
std::unique_ptr<BenchSession> Open() {
  return std::make_unique<Session>();
}

const std::array<BenchDefinition, 3> kBenches = {{
    {"memtable", "customer.fds", &Open<MemTableSession>},
    {"clientdataset", "customer.cds", &Open<ClientDataSetSession>},
    {"sqlite", "customer.db", &Open<SqliteSession>},
}};

struct BenchArgs {
  std::string name;
  std::string data_path;
  BenchSearch search;
  int runs = 1;
  bool runs_given = false;
  bool json = false;
  std::string report;  // with "all": the HTML page to write
};

int Usage(std::ostream& err, std::string_view message) {
  err << "qvtool bench: " << message << "\n";
  return kToolUsage;
}

void WriteTextFile(const std::string& path, const std::string& text) {
  TFileStream file(path, TFileMode::fmCreate);
  file.WriteBuffer(text.data(), static_cast<std::int64_t>(text.size()));
}

constexpr std::string_view kFloorStep = "Floor: copy of the file image";

// A run's yardstick: the file image copied into fresh memory from the allocator the engines
// take their large blocks from. The file is read before the clock starts.
std::int64_t FloorMicros(const std::string& path) {
  TMemoryStream image;
  image.LoadFromFile(path);
  const auto size = static_cast<std::size_t>(image.Size());
  const auto start = std::chrono::steady_clock::now();
  std::byte* copy = AllocateLarge(size);
  std::memcpy(copy, image.Memory(), size);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
  FreeLarge(copy);
  return micros;
}

// Every benchmark, interleaved run by run so that a drift of the machine's speed reaches all
// of them alike; then their medians side by side.
int RunAll(const BenchArgs& a, std::ostream& out, std::ostream& err) {
  const std::span<const BenchDefinition> defs = BenchDefinitions();
  std::vector<BenchReport> reports(defs.size());
  std::vector<BenchCollector> sinks;
  std::vector<std::unique_ptr<BenchSession>> sessions;
  sinks.reserve(defs.size());
  for (std::size_t i = 0; i < defs.size(); ++i) {
    sessions.push_back(defs[i].open());
    reports[i].bench = std::string(defs[i].name);
    sinks.emplace_back(reports[i], [&out](std::string_view line) { out << line << "\n"; });
  }
  try {
    for (int run = 0; run < a.runs; ++run) {
      for (std::size_t i = 0; i < defs.size(); ++i) {
        sessions[i]->Run(a.data_path, a.search, sinks[i]);
        sinks[i].Step(kFloorStep, FloorMicros(a.data_path + std::string(defs[i].file)));
        reports[i].runs = run + 1;
      }
    }
    const std::int64_t peak = PeakRssBytes();
    for (BenchReport& r : reports) {
      r.peak_rss_bytes = peak;
    }
    PrintBenchSideBySide(reports, out);
    if (!a.report.empty()) {
      WriteTextFile(a.report, BenchReportHtml(reports, "Quorvane benchmark"));
      out << "report: " << a.report << "\n";
    }
    out.flush();
    return kToolOk;
  } catch (const std::exception& e) {
    out.flush();
    err << e.what() << "\n";
    return kToolFailed;
  }
}

int RunBenchCommand(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  BenchArgs a;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--json") {
      a.json = true;
    } else if (arg == "--data" || arg == "--runs" || arg == "--report" || arg == "--find" ||
               arg == "--show") {
      if (i + 1 >= args.size()) {
        return Usage(err, std::string(arg) + " needs a value");
      }
      const std::string_view value = args[++i];
      if (arg == "--find") {
        const std::size_t eq = value.find('=');
        if (eq == std::string_view::npos || eq == 0) {
          return Usage(err, "--find takes FIELD=VALUE");
        }
        a.search.field = std::string(value.substr(0, eq));
        a.search.value = std::string(value.substr(eq + 1));
      } else if (arg == "--show") {
        if (value.empty()) {
          return Usage(err, "--show needs a field name");
        }
        a.search.show = std::string(value);
      } else if (arg == "--report") {
        if (value.empty()) {
          return Usage(err, "--report needs a file name");
        }
        a.report = std::string(value);
      } else if (arg == "--data") {
        if (value.empty()) {
          return Usage(err, "--data needs a folder");
        }
        a.data_path = IncludeTrailingPathDelimiter(value);
      } else {
        int runs = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), runs);
        if (ec != std::errc() || end != value.data() + value.size() || runs < 1 || runs > 1000) {
          return Usage(err, "--runs takes a whole number from 1 to 1000");
        }
        a.runs = runs;
        a.runs_given = true;
      }
    } else if (!arg.empty() && arg[0] == '-') {
      return Usage(err, "unknown option " + std::string(arg));
    } else if (a.name.empty()) {
      a.name = std::string(arg);
    } else {
      return Usage(err, "one benchmark at a time");
    }
  }
  if (a.name.empty()) {
    return Usage(err, "name a benchmark");
  }
  const bool all = a.name == "all";
  const BenchDefinition* def = FindBench(a.name);
  if (def == nullptr && !all) {
    return Usage(err, "unknown benchmark \"" + a.name + "\"");
  }
  if (!a.report.empty() && !all) {
    return Usage(err, "--report goes with \"all\"");
  }
  if (a.json && all) {
    return Usage(err, "--json goes with one benchmark");
  }
  if (a.data_path.empty()) {
    a.data_path = IncludeTrailingPathDelimiter(ExtractFilePath(ExecutablePath()));
  }
  if (all) {
    return RunAll(a, out, err);
  }

  // With --json the lines are kept back and shown only when a run fails.
  std::vector<std::string> held;
  BenchLineSink lines = [&](std::string_view line) {
    if (a.json) {
      held.emplace_back(line);
    } else {
      out << line << "\n";
    }
  };
  try {
    const std::unique_ptr<BenchSession> session = def->open();
    const BenchReport report = RunBench(
        std::string(def->name), a.runs,
        [&](TBenchSink& sink) { session->Run(a.data_path, a.search, sink); }, lines);
    if (a.json) {
      PrintBenchJson(report, out);
    } else if (a.runs_given) {
      PrintBenchTable(report, out);
    }
    out.flush();
    return kToolOk;
  } catch (const std::exception& e) {
    for (const std::string& line : held) {
      out << line << "\n";
    }
    out.flush();
    err << e.what() << "\n";
    return kToolFailed;
  }
}

}  // namespace

std::span<const BenchDefinition> BenchDefinitions() {
  return kBenches;
}

const BenchDefinition* FindBench(std::string_view name) {
  for (const BenchDefinition& b : kBenches) {
    if (b.name == name) {
      return &b;
    }
  }
  return nullptr;
}

const QvToolCommand kBenchCommand = {
    "bench", "runs a benchmark of the window without it",
    "Usage: qvtool bench NAME [--data DIR] [--find FIELD=VALUE] [--show FIELD] [--runs N] [--json]\n"
    "       qvtool bench all [--data DIR] [--find FIELD=VALUE] [--show FIELD] [--runs N]\n"
    "                        [--report FILE.html]\n"
    "\n"
    "Runs the benchmark NAME as the window's button does and prints its log lines.\n"
    "  NAME         memtable (the memory table over DIR/customer.fds),\n"
    "               clientdataset (the client dataset over DIR/customer.cds),\n"
    "               sqlite (SQLite over DIR/customer.db, the reference: the file is read\n"
    "               straight into a block SQLite owns and opened in memory from it)\n"
    "  --data DIR   the folder that holds the data files (default: qvtool's own folder)\n"
    "  --find FIELD=VALUE\n"
    "               searches VALUE in FIELD and builds the index on FIELD (default:\n"
    "               Company=Larkmoor); a FIELD the data does not have fails the run, a VALUE\n"
    "               it does not hold logs no found line\n"
    "  --show FIELD the field whose value the found line shows (default: Contact)\n"
    "  --runs N     runs N times in one process, then prints min, median and max per step;\n"
    "               each run reuses the dataset of the one before, as the window does\n"
    "  --json       prints only the figures, as one JSON object:\n"
    "               {\"bench\", \"runs\", \"records\", \"steps\": {step: {\"min_us\",\n"
    "               \"median_us\", \"max_us\"}}, \"peak_rss_bytes\"}\n"
    "  all          every benchmark, interleaved run by run, then their medians side by side,\n"
    "               with a floor per benchmark: its file image copied into fresh memory;\n"
    "               --report writes them as an HTML page with a bar chart per step\n"
    "A failing run prints the lines logged so far, its message on stderr, and exits 1.\n",
    &RunBenchCommand};

}  // namespace qv
