// qvtool bench NAME [--data DIR] [--find FIELD=VALUE] [--show FIELD] [--runs N] [--json]: runs a
// benchmark without the window and prints its log lines as the window shows them; with --runs,
// ends with min, median and max per step; with --json, prints only the figures as one JSON
// object.

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "clientdataset/client_dataset_bench.h"
#include "dataset/memtable.h"
#include "dataset/memtable_bench.h"
#include "platform/rtl/file_util.h"
#include "platform/rtl/large_alloc.h"
#include "platform/rtl/stream.h"
#include "tools/bench_harness.h"
#include "tools/bench_registry.h"
#include "tools/bench_report.h"
#include "tools/machine_facts.h"
#include "tools/qvtool.h"
#include "tools/sqlite_bench.h"

namespace qv {
namespace {

// The memory table over the engine, kept across runs as the window keeps its table.
class MemTableSession final : public BenchSession {
 public:
  // The table is built here with a null argument and then lives as long as the session, so every
  // Run passes the same object to RunMemTableBench and a later run starts from whatever state the
  // earlier one left in it.
  MemTableSession() : table_(nullptr) {}
  void Run(const std::string& data_path, const BenchSearch& search, TBenchSink& sink) override {
    // The log lines reach the sink as the benchmark writes them, but the step timings are only
    // handed over once the whole run has returned.
    const MemTableBenchResult r =
        RunMemTableBench(table_, data_path, [&sink](std::string_view line) { sink.Log(line); },
                         {search.field, search.value, search.show});
    // step_us is read at the same index as kMemTableBenchSteps, so the result must hold a timing
    // for every name in that list. The steps reach the sink in the list's order.
    for (std::size_t i = 0; i < std::size(kMemTableBenchSteps); ++i) {
      sink.Step(kMemTableBenchSteps[i], r.step_us[i]);
    }
    // The record count is reported once per run, after all of the steps.
    sink.Records(r.records);
  }

 private:
  TQvMemTable table_;
};

// The client dataset, kept across runs as the window reuses its component: a second run
// closes and reloads the same object.
class ClientDataSetSession final : public BenchSession {
 public:
  // The name is set once, before any run, so every reload of the same object keeps it.
  ClientDataSetSession() : dataset_(nullptr) { dataset_.SetName("ClientDataSet1"); }
  void Run(const std::string& data_path, const BenchSearch& search, TBenchSink& sink) override {
    // The client dataset benchmark reports its steps and log lines to the sink itself. Only the
    // three search fields are copied out of the search.
    RunClientDataSetBench(dataset_, data_path, sink, {search.field, search.value, search.show});
  }

 private:
  TClientDataSet dataset_;
};

// The session keeps no state of its own, so each run starts from the data file. The search is
// passed on whole rather than field by field.
class SqliteSession final : public BenchSession {
 public:
  void Run(const std::string& data_path, const BenchSearch& search, TBenchSink& sink) override {
    RunSqliteBench(data_path, sink, search);
  }
};

template <class Session>
std::unique_ptr<BenchSession> Open() {
  // Its address fills a definition's open member, so each call to open yields a new session that
  // the caller owns.
  return std::make_unique<Session>();
}

// The order of this array is the order in which RunInterleaved runs and reports the benchmarks.
// Each file name is appended to a data folder that ends with a path delimiter. ScaleData also
// checks these three names when it decides whether to generate a folder.
const std::array<BenchDefinition, 3> kBenches = {{
    {"memtable", "customer.fds", &Open<MemTableSession>},
    {"clientdataset", "customer.cds", &Open<ClientDataSetSession>},
    {"sqlite", "customer.db", &Open<SqliteSession>},
}};

struct BenchArgs {
  std::string name;
  std::string data_path;
  BenchSearch search;
  // Stays 1 when --runs is absent.
  int runs = 1;
  // Separates an explicit "--runs 1" from the default. Only an explicit --runs prints the min,
  // median and max table for a single benchmark.
  bool runs_given = false;
  bool json = false;
  std::string report;  // with "all" or "scale": the HTML page to write
  // With "scale":
  std::vector<std::int64_t> sizes = {10000, 100000, 1000000};
  // Always ends with a path delimiter once it is set, because ScaleData appends "rows-N/" straight
  // onto it.
  std::string data_root;
};

// Returns kToolUsage so that a caller can write "return Usage(...)" and stop parsing at the first
// error.
int Usage(std::ostream& err, std::string_view message) {
  err << "qvtool bench: " << message << "\n";
  return kToolUsage;
}

void WriteTextFile(const std::string& path, const std::string& text) {
  // fmCreate creates the file or overwrites an existing one, and the whole text goes out in one
  // buffer.
  TFileStream file(path, TFileMode::fmCreate);
  file.WriteBuffer(text.data(), static_cast<std::int64_t>(text.size()));
}

// The step name under which each floor is recorded. Because it comes after the benchmark's own
// steps, it is listed last.
constexpr std::string_view kFloorStep = "Floor: copy of the file image";

// A run's yardstick: the file image copied into fresh memory from the allocator the engines
// take their large blocks from. The file is read before the clock starts.
std::int64_t FloorMicros(const std::string& path) {
  TMemoryStream image;
  // The file is read into memory before the clock starts, so disk time stays out of the figure.
  image.LoadFromFile(path);
  const auto size = static_cast<std::size_t>(image.Size());
  // The timed span covers both the allocation and the copy, so the floor includes the cost of the
  // large-block allocator as well as the memcpy.
  const auto start = std::chrono::steady_clock::now();
  std::byte* copy = AllocateLarge(size);
  std::memcpy(copy, image.Memory(), size);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
  // The block is freed after the clock has stopped, so freeing it is not counted.
  FreeLarge(copy);
  return micros;
}

// Every benchmark over one data folder, interleaved run by run so that a drift of the
// machine's speed reaches all of them alike, with a floor per run.
std::vector<BenchReport> RunInterleaved(const std::string& data_path, const BenchSearch& search,
                                        int runs, const BenchLineSink& lines) {
  const std::span<const BenchDefinition> defs = BenchDefinitions();
  // reports, sinks, sessions and floors are all indexed by the position of the definition in defs.
  std::vector<BenchReport> reports(defs.size());
  std::vector<BenchCollector> sinks;
  std::vector<std::unique_ptr<BenchSession>> sessions;
  // Each collector keeps a reference to its report. reports is sized in full first, and the
  // reserve stops emplace_back from reallocating, so no collector is moved once it has been made.
  sinks.reserve(defs.size());
  for (std::size_t i = 0; i < defs.size(); ++i) {
    sessions.push_back(defs[i].open());
    reports[i].bench = std::string(defs[i].name);
    sinks.emplace_back(reports[i], lines);
  }
  // The floors first, while no session holds its data: the image and its copy are the
  // largest blocks, and the process's peak memory should stay the benchmarks' own.
  // They are recorded after the measured steps, the yardstick below them.
  std::vector<std::vector<std::int64_t>> floors(defs.size());
  // With 3 runs and three benchmarks this makes nine timed copies: three per benchmark, taken in
  // the order memtable, clientdataset, sqlite, run after run.
  for (int run = 0; run < runs; ++run) {
    for (std::size_t i = 0; i < defs.size(); ++i) {
      floors[i].push_back(FloorMicros(data_path + std::string(defs[i].file)));
    }
  }
  // The run loop is on the outside, so run 1 of each benchmark finishes before run 2 of any
  // benchmark starts. Each session is reused across runs, as a single benchmark would reuse it.
  for (int run = 0; run < runs; ++run) {
    for (std::size_t i = 0; i < defs.size(); ++i) {
      sessions[i]->Run(data_path, search, sinks[i]);
      // Counts the runs that have finished. An exception from Run leaves this function before the
      // floors or the peak are recorded.
      reports[i].runs = run + 1;
    }
  }
  // The floors are added only after every run, so they come after the measured steps in each
  // report.
  for (std::size_t i = 0; i < defs.size(); ++i) {
    for (std::int64_t micros : floors[i]) {
      sinks[i].Step(kFloorStep, micros);
    }
  }
  // Read once, after every benchmark, so every report carries the same process-wide peak rather
  // than a figure of its own.
  const std::int64_t peak = PeakRssBytes();
  for (BenchReport& r : reports) {
    r.peak_rss_bytes = peak;
  }
  return reports;
}

void PrintMachineFacts(const MachineFacts& machine, std::ostream& out) {
  // One line per label and text pair, e.g. "cores: 8".
  for (const auto& [label, text] : MachineFactLines(machine)) {
    out << label << ": " << text << "\n";
  }
}

// Every benchmark interleaved, then their medians side by side.
int RunAll(const BenchArgs& a, std::ostream& out, std::ostream& err) {
  try {
    // Log lines are written to out as soon as they are logged. The side-by-side table and the
    // machine facts follow after the last run.
    const std::vector<BenchReport> reports = RunInterleaved(
        a.data_path, a.search, a.runs, [&out](std::string_view line) { out << line << "\n"; });
    const MachineFacts machine = ReadMachineFacts();
    PrintBenchSideBySide(reports, out);
    PrintMachineFacts(machine, out);
    if (!a.report.empty()) {
      // The HTML page is written only when --report gives it a file name. The page gets the same
      // machine facts that were just printed.
      WriteTextFile(a.report, BenchReportHtml(reports, "Quorvane benchmark", machine));
      out << "report: " << a.report << "\n";
    }
    out.flush();
    return kToolOk;
  } catch (const std::exception& e) {
    // Flushing out before writing to err makes the lines logged so far reach their stream ahead of
    // the error message.
    out.flush();
    err << e.what() << "\n";
    return kToolFailed;
  }
}

// The folder of generated data for `rows` under `root`, made by `qvtool gen` unless it holds
// the three files already.
std::string ScaleData(const std::string& root, std::int64_t rows, bool quiet, std::ostream& out) {
  // For example, root "data/" and 10000 rows give "data/rows-10000/". root has to end with a
  // delimiter for this to be a folder inside it.
  const std::string dir = root + "rows-" + std::to_string(rows) + "/";
  bool complete = true;
  for (const BenchDefinition& d : BenchDefinitions()) {
    // The folder counts as complete only when every benchmark's file is there. If even one is
    // missing, gen runs again for the whole folder.
    complete = complete && FileExists(dir + std::string(d.file));
  }
  if (complete) {
    return dir;
  }
  // quiet is set with --json, so that out holds nothing except the JSON object.
  if (!quiet) {
    out << "generating " << rows << " rows in " << dir << "\n";
    out.flush();
  }
  const std::string rows_text = std::to_string(rows);
  // The call is the same as "qvtool gen --rows N DIR" from the command line.
  const std::string_view args[] = {"--rows", rows_text, dir};
  std::ostringstream gen_out, gen_err;
  // gen's own output is captured and never shown. Its stderr text becomes the exception message,
  // or a fixed message is used when that text is empty.
  if (kGenCommand.run(std::span<const std::string_view>(args), gen_out, gen_err) != kToolOk) {
    throw std::runtime_error(gen_err.str().empty() ? "qvtool gen failed" : gen_err.str());
  }
  return dir;
}

// Every benchmark at every size, each size's data generated once and kept under the root.
int RunScale(const BenchArgs& a, std::ostream& out, std::ostream& err) {
  try {
    BenchScale scale;
    // scale.reports gets one entry per size, in the same order as sizes, so the two vectors stay
    // paired.
    scale.sizes = a.sizes;
    for (std::int64_t rows : scale.sizes) {
      // Generates the data when it is missing, before any timing happens at this size.
      const std::string dir = ScaleData(a.data_root, rows, a.json, out);
      if (!a.json) {
        out << "running " << rows << " rows, " << a.runs << (a.runs == 1 ? " run" : " runs")
            << "\n";
        out.flush();
      }
      // The default search is used at every size, and the null line sink keeps the per-run log
      // lines out of out.
      scale.reports.push_back(RunInterleaved(dir, BenchSearch{}, a.runs, nullptr));
    }
    const MachineFacts machine = ReadMachineFacts();
    if (a.json) {
      // With --json the JSON object is the only thing printed. Otherwise the median table and the
      // machine facts are printed.
      PrintBenchScaleJson(scale, machine, out);
    } else {
      PrintBenchScaleTable(scale, out);
      PrintMachineFacts(machine, out);
    }
    if (!a.report.empty()) {
      WriteTextFile(a.report, BenchScaleHtml(scale, "Quorvane benchmark: scaling", machine));
      // With --json the report file is still written, but the line naming it is left out so that
      // out stays valid JSON.
      if (!a.json) {
        out << "report: " << a.report << "\n";
      }
    }
    out.flush();
    return kToolOk;
  } catch (const std::exception& e) {
    // Flushed before the message so that the progress lines already written come out ahead of it.
    out.flush();
    err << e.what() << "\n";
    return kToolFailed;
  }
}

// "10000,100000": whole numbers from 1 to 100,000,000, in ascending order without repeats.
bool ParseSizes(std::string_view text, std::vector<std::int64_t>& sizes) {
  sizes.clear();
  // Each pass takes the text up to the next comma. substr with npos takes the rest, so the last
  // item needs no comma after it.
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), n);
    // from_chars accepts neither a leading '+' nor spaces, and the end check rejects a partly
    // numeric item such as "10k". An empty item, as in ",10", fails the parse.
    if (ec != std::errc() || end != item.data() + item.size() || n < 1 || n > 100000000) {
      return false;
    }
    sizes.push_back(n);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    // A trailing comma, as in "10,", leaves empty text after a consumed comma and is rejected
    // instead of ending the loop quietly.
    if (comma != std::string_view::npos && text.empty()) {
      return false;
    }
  }
  // "100000,10000,10000" becomes {10000, 100000}. An empty text never enters the loop, so it
  // returns false here.
  std::sort(sizes.begin(), sizes.end());
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  return !sizes.empty();
}

int RunBenchCommand(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  BenchArgs a;
  std::vector<std::string> given;  // the options with a value, as given
  auto has = [&given](std::string_view option) {
    return std::find(given.begin(), given.end(), option) != given.end();
  };
  // Options and the name may come in any order. A repeated option keeps its last value.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--json") {
      a.json = true;
    } else if (arg == "--data" || arg == "--runs" || arg == "--report" || arg == "--find" ||
               arg == "--show" || arg == "--rows" || arg == "--data-root") {
      // An option that needs a value but is the last argument is a usage error.
      if (i + 1 >= args.size()) {
        return Usage(err, std::string(arg) + " needs a value");
      }
      const std::string_view value = args[++i];
      // Recorded before the value is checked, so that the combination checks after the loop can
      // see which options were given.
      given.emplace_back(arg);
      if (arg == "--rows") {
        if (!ParseSizes(value, a.sizes)) {
          return Usage(err, "--rows takes whole numbers from 1 to 100000000, separated by ','");
        }
      } else if (arg == "--data-root") {
        if (value.empty()) {
          return Usage(err, "--data-root needs a folder");
        }
        // The delimiter is added so that later code can append "rows-N/" directly.
        a.data_root = IncludeTrailingPathDelimiter(value);
      } else if (arg == "--find") {
        // The text is split at the first '=', so the value may itself contain '='. "Company="
        // searches for an empty value, and "=x" is rejected because it has no field.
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
        // The delimiter lets every benchmark append its file name directly.
        a.data_path = IncludeTrailingPathDelimiter(value);
      } else {
        // --runs is the only option left to reach this branch.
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
  // "scale" and "all" are not entries in kBenches, so both are handled by name before FindBench
  // could reject them.
  if (a.name == "scale") {
    if (has("--data") || has("--find") || has("--show")) {
      return Usage(err, "\"scale\" generates its own data: no --data, --find or --show");
    }
    if (a.data_root.empty()) {
      // The default is a scale-data folder beside the executable, ending with a delimiter like a
      // given --data-root.
      a.data_root = IncludeTrailingPathDelimiter(ExtractFilePath(ExecutablePath())) + "scale-data/";
    }
    return RunScale(a, out, err);
  }
  if (has("--rows") || has("--data-root")) {
    return Usage(err, "--rows and --data-root go with \"scale\"");
  }
  const bool all = a.name == "all";
  // def stays null for "all". Every use of def after this point comes after the "all" branch has
  // returned.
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
    // With no --data, the data files are looked for in the executable's own folder.
    a.data_path = IncludeTrailingPathDelimiter(ExtractFilePath(ExecutablePath()));
  }
  if (all) {
    return RunAll(a, out, err);
  }

  // With --json the lines are kept back and shown only when a run fails.
  std::vector<std::string> held;
  // Each line is either held back or printed at once, depending on --json.
  BenchLineSink lines = [&](std::string_view line) {
    if (a.json) {
      held.emplace_back(line);
    } else {
      out << line << "\n";
    }
  };
  try {
    // The session is opened once and shared by every run, so a repeat reuses the dataset of the
    // run before it.
    const std::unique_ptr<BenchSession> session = def->open();
    const BenchReport report = RunBench(
        std::string(def->name), a.runs,
        [&](TBenchSink& sink) { session->Run(a.data_path, a.search, sink); }, lines);
    if (a.json) {
      PrintBenchJson(report, ReadMachineFacts(), out);
    } else if (a.runs_given) {
      PrintBenchTable(report, out);
    }
    out.flush();
    return kToolOk;
  } catch (const std::exception& e) {
    // The held lines are printed only on failure. Without --json held stays empty, because those
    // lines were already printed.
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
  // A span over the static array, so it stays valid for the life of the program.
  return kBenches;
}

const BenchDefinition* FindBench(std::string_view name) {
  // The name must match exactly, case included. The returned pointer points into the static array.
  for (const BenchDefinition& b : kBenches) {
    if (b.name == name) {
      return &b;
    }
  }
  return nullptr;
}

// The command's name, its one-line summary, its help text and the function that runs it.
const QvToolCommand kBenchCommand = {
    "bench", "runs a benchmark of the window without it",
    "Usage: qvtool bench NAME [--data DIR] [--find FIELD=VALUE] [--show FIELD] [--runs N] "
    "[--json]\n"
    "       qvtool bench all [--data DIR] [--find FIELD=VALUE] [--show FIELD] [--runs N]\n"
    "                        [--report FILE.html]\n"
    "       qvtool bench scale [--rows 10000,100000,1000000] [--runs N] [--data-root DIR]\n"
    "                          [--report FILE.html] [--json]\n"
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
    "               \"median_us\", \"max_us\"}}, \"peak_rss_bytes\", \"machine\"}\n"
    "  all          every benchmark, interleaved run by run, then their medians side by side,\n"
    "               with a floor per benchmark: its file image copied into fresh memory;\n"
    "               --report writes them as an HTML page with a bar chart per step\n"
    "  scale        every benchmark at each row count of --rows (the data made by qvtool gen\n"
    "               once per count, kept in DIR/rows-N/ under --data-root, default: the\n"
    "               folder scale-data beside qvtool), interleaved run by run at each size;\n"
    "               prints the medians per step and size; --report draws one log-log chart\n"
    "               per step (rows against time, a line per benchmark); --json prints only\n"
    "               {\"sizes\": [..], \"benches\": {NAME: {SIZE: {\"steps\": {..},\n"
    "               \"peak_rss_bytes\"}}}, \"machine\"} (the process's peak after each size)\n"
    "The reports and the JSON name the machine: \"machine\": {\"cpu\", \"cores\",\n"
    "\"memory_bytes\", \"kernel\", \"compiler\", \"sqlite\", \"icu\", \"commit\", \"date\"}.\n"
    "A failing run prints the lines logged so far, its message on stderr, and exits 1.\n",
    &RunBenchCommand};

}  // namespace qv
