/*
 * Google Test checks for the benchmark runs, the qvtool bench command line and the median figures.
 * The BenchFolder fixture gives each test an empty folder of its own and writes the customer table
 * into it, either as an SQLite file or as a client dataset packet. Tests then call either
 * RunSqliteBench with a LinesSink, which records log lines and step names, or QvToolMain with
 * argument arrays. They check the exit codes kToolOk, kToolFailed and kToolUsage, and the text,
 * JSON or HTML produced.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "dsengine/ds_packet_writer.h"
#include "tools/bench_harness.h"
#include "tools/qvtool.h"
#include "tools/sqlite_bench.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

class LinesSink final : public TBenchSink {
 public:
  void Log(std::string_view line) override { lines.emplace_back(line); }
  // Only the step name is kept; the time just has to be non-negative, because real timings vary
  // from run to run.
  void Step(std::string_view name, std::int64_t micros) override {
    steps.emplace_back(name);
    EXPECT_GE(micros, 0);
  }
  std::vector<std::string> lines;
  std::vector<std::string> steps;
};

// A folder of its own per test, removed at the end.
class BenchFolder : public ::testing::Test {
 protected:
  // The process id and the test name keep runs in other processes, and other tests, out of this
  // folder. The remove_all first clears anything left by an earlier run that did not reach
  // TearDown.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("qv_bench_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Ends with '/', which is the form the benchmark runs expect for their data path.
  std::string Path() const { return dir_.string() + "/"; }

  // CustNo counts up from 1. An empty contact is stored as SQL NULL, not as empty text.
  void WriteCustomers(const std::vector<std::pair<std::string, std::string>>& rows) {
    SqliteTableWriter w(Path() + "customer.db", "Customer",
                        {{"CustNo", SqliteType::kInteger},
                         {"Company", SqliteType::kText},
                         {"Contact", SqliteType::kText}});
    int no = 1;
    for (const auto& [company, contact] : rows) {
      w.Int(0, no++);
      w.Text(1, company);
      if (contact.empty()) {
        w.Null(2);
      } else {
        w.Text(2, contact);
      }
      w.EndRow();
    }
    // Without Commit no file is left behind (see WriterWithoutCommitLeavesNoFile), so the table
    // exists only after this call.
    w.Commit();
  }

  // The same rows as a client dataset packet, customer.cds.
  void WritePacket(const std::vector<std::pair<std::string, std::string>>& rows) {
    dsengine::PacketWriter w;
    w.AddField("CustNo", DS_TYPE_INT32);
    w.AddField("Company", DS_TYPE_STRING, 0, 30);
    w.AddField("Contact", DS_TYPE_STRING, 0, 30);
    int no = 1;
    for (const auto& [company, contact] : rows) {
      w.AppendInt(no++);
      w.AppendText(company);
      w.AppendText(contact);
      w.EndRow();
    }
    const std::vector<std::uint8_t> bytes = w.Finish();
    // The ofstream is a temporary, so it is closed at the end of this statement and the file is
    // complete before the method returns.
    std::ofstream(Path() + "customer.cds", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }

  fs::path dir_;
};

// The lowercase "larkmoor" shows the match is case-sensitive. The second "Larkmoor" shows that the
// scan and the indexed search both return the earlier row. The trailing "" is the blank line that
// ends the block.
TEST_F(BenchFolder, SqliteRunLogsTheWindowsBlock) {
  // Equal keys stay in row order in the index, so both searches find the first stored row.
  WriteCustomers({{"Zeta", "Ann"},
                  {"Larkmoor", "First in file"},
                  {"larkmoor", "Case"},
                  {"Larkmoor", "Second"}});
  LinesSink sink;
  RunSqliteBench(Path(), sink);
  EXPECT_THAT(sink.lines, ElementsAre("[SQLite] --------------------------------",
                                      MatchesRegex("File load: [0-9]+ms"),
                                      MatchesRegex("Dataset load \\(4 record\\): [0-9]+ms"),
                                      "Search & found data (\"First in file\")",
                                      MatchesRegex("Locate WITHOUT index: [0-9]+ms"),
                                      MatchesRegex("Setting index: [0-9]+ms"),
                                      "Search & found data (\"First in file\")",
                                      MatchesRegex("Locate WITH index: [0-9]+ms"), ""));
  EXPECT_THAT(sink.steps, ElementsAre("File load", "Dataset load", "Locate WITHOUT index",
                                      "Setting index", "Locate WITH index"));
}

// With no rows there are no found lines, so the block has 7 lines and the first locate comes
// straight after the load line.
TEST_F(BenchFolder, SqliteRunWithoutAMatchWritesNoFoundLine) {
  WriteCustomers({});
  LinesSink sink;
  RunSqliteBench(Path(), sink);
  ASSERT_EQ(sink.lines.size(), 7u);
  EXPECT_THAT(sink.lines[2], MatchesRegex("Dataset load \\(0 record\\): [0-9]+ms"));
  EXPECT_THAT(sink.lines[3], MatchesRegex("Locate WITHOUT index: [0-9]+ms"));
}

// The title reaches out before the open fails, so out holds that one line and err names the full
// path of customer.db.
TEST_F(BenchFolder, MissingFileFailsAfterTheTitle) {
  std::ostringstream out, err;
  const std::string_view args[] = {"bench", "sqlite", "--data", dir_.c_str()};
  EXPECT_EQ(QvToolMain(args, out, err), kToolFailed);
  EXPECT_EQ(out.str(), "[SQLite] --------------------------------\n");
  EXPECT_THAT(err.str(), ::testing::StartsWith("Cannot open file \"" + Path() + "customer.db\"."));
}

TEST_F(BenchFolder, WriterWithoutCommitLeavesNoFile) {
  {
    SqliteTableWriter w(Path() + "customer.db", "Customer", {{"A", SqliteType::kInteger}});
    w.Int(0, 1);
    w.EndRow();
  }
  EXPECT_TRUE(fs::is_empty(dir_));
}

// A table run prints a summary line with the runs and records counts. The JSON run must print
// exactly one object, with the steps in run order, a non-zero peak memory and the machine facts.
TEST_F(BenchFolder, RunsGiveATableAndJsonGivesOneObject) {
  WriteCustomers({{"Larkmoor", "Ann"}});
  std::ostringstream out, err;
  const std::string_view table_args[] = {"bench", "sqlite", "--data", dir_.c_str(), "--runs", "2"};
  ASSERT_EQ(QvToolMain(table_args, out, err), kToolOk) << err.str();
  EXPECT_THAT(out.str(), ::testing::HasSubstr("sqlite: 2 runs, 1 records\n"));
  EXPECT_THAT(out.str(), ::testing::HasSubstr("\nLocate WITH index "));

  std::ostringstream json, err2;
  const std::string_view json_args[] = {"bench",  "sqlite", "--data", dir_.c_str(),
                                        "--runs", "3",      "--json"};
  ASSERT_EQ(QvToolMain(json_args, json, err2), kToolOk) << err2.str();
  EXPECT_TRUE(std::regex_match(
      json.str(),
      std::regex(
          "\\{\"bench\": \"sqlite\", \"runs\": 3, \"records\": 1, \"steps\": \\{"
          "\"File load\": \\{\"min_us\": [0-9]+, \"median_us\": [0-9]+, \"max_us\": [0-9]+\\}, "
          "\"Dataset load\": \\{[^}]*\\}, \"Locate WITHOUT index\": \\{[^}]*\\}, "
          "\"Setting index\": \\{[^}]*\\}, \"Locate WITH index\": \\{[^}]*\\}\\}, "
          "\"peak_rss_bytes\": [1-9][0-9]*, \"machine\": \\{\"cpu\": \"[^\"]*\", "
          "\"cores\": [1-9][0-9]*, \"memory_bytes\": [1-9][0-9]*, \"kernel\": \"Linux [^\"]+\", "
          "\"compiler\": \"[^\"]+\", \"sqlite\": \"3\\.[0-9.]+\", \"icu\": \"[0-9.]+\", "
          "\"commit\": \"[0-9a-f]*\", \"date\": "
          "\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z\"\\}\\}\n")))
      << json.str();
}

TEST_F(BenchFolder, AllWritesASelfContainedReport) {
  // The generator writes the same rows for all three: each finds the one "Larkmoor".
  std::ostringstream gen_out, gen_err;
  // gen writes the data files for all three benchmarks into the folder, 300 rows each.
  const std::string_view gen_args[] = {"gen", "--rows", "300", dir_.c_str()};
  ASSERT_EQ(QvToolMain(gen_args, gen_out, gen_err), kToolOk) << gen_err.str();
  std::ostringstream out, err;
  const std::string report = Path() + "report.html";
  const std::string_view args[] = {"bench",  "all", "--data",   dir_.c_str(),
                                   "--runs", "2",   "--report", report};
  ASSERT_EQ(QvToolMain(args, out, err), kToolOk) << err.str();
  EXPECT_THAT(out.str(), ::testing::HasSubstr("\nmedian ms "));
  EXPECT_THAT(out.str(), ::testing::HasSubstr("\nrecords "));
  EXPECT_THAT(out.str(), ::testing::HasSubstr("[TClientDataSet Test]"));
  EXPECT_THAT(out.str(), ::testing::HasSubstr("[TQuorvane] --------------------------------\n"
                                              "File load: "));
  EXPECT_THAT(out.str(), ::testing::HasSubstr("Dataset load (300 record): "));
  // One records line with three right-aligned columns of 300, one per benchmark in `bench all`
  // order.
  EXPECT_THAT(out.str(), ::testing::ContainsRegex("\nrecords +300 +300 +300\n"));
  std::ifstream in(report);
  const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(page, ::testing::StartsWith("<!DOCTYPE html>"));
  EXPECT_THAT(page, ::testing::HasSubstr("<h2>Setting index</h2>"));
  EXPECT_THAT(page, ::testing::HasSubstr("<svg "));
  EXPECT_THAT(page, ::testing::Not(::testing::HasSubstr("<script")));
}

// A user's own table, made with import-csv into the three files: the benches search another
// field and show another one.
TEST_F(BenchFolder, OwnDataWithAnotherSearchField) {
  // The CSV has "widget" once in lowercase and "Widget" three times, and row 5 has an empty
  // Colour.
  std::ofstream(Path() + "parts.csv", std::ios::binary)
      << "Sku,Name,Colour\n1,Bolt,grey\n2,widget,red\n3,Widget,blue\n4,Widget,green\n5,Nut,\n";
  // The same CSV is imported into each of the three data files the benchmarks read, each under the
  // table name Customer.
  for (const char* file : {"customer.fds", "customer.cds", "customer.db"}) {
    std::ostringstream out, err;
    const std::string in = Path() + "parts.csv";
    const std::string target = Path() + file;
    const std::string_view args[] = {"import-csv",
                                     in,
                                     target,
                                     "--columns",
                                     "Sku:Int32;Name:WideString(20);Colour:WideString(10)",
                                     "--table",
                                     "Customer"};
    ASSERT_EQ(QvToolMain(args, out, err), kToolOk) << err.str();
  }
  struct Case {
    std::vector<std::string_view> search;
    int code;
    std::string found;  // the found line every bench logs twice, or "" for none
  };
  const Case cases[] = {
      {{"--find", "Name=Widget", "--show", "Colour"}, kToolOk, "Search & found data (\"blue\")"},
      {{"--find", "Sku=4", "--show", "Name"}, kToolOk, "Search & found data (\"Widget\")"},
      // Not in the data: the window's "no match" path, no found line.
      {{"--find", "Name=Gizmo", "--show", "Colour"}, kToolOk, ""},
      // Only the default shown field is missing from this table.
      {{"--find", "Name=Widget"}, kToolFailed, ""},
      {{"--find", "Price=1", "--show", "Name"}, kToolFailed, ""},
  };
  for (const Case& c : cases) {
    for (const char* bench : {"memtable", "clientdataset", "sqlite"}) {
      SCOPED_TRACE(std::string(bench) + " " + std::string(c.search[1]));
      std::vector<std::string_view> args = {"bench", bench, "--data", dir_.c_str()};
      args.insert(args.end(), c.search.begin(), c.search.end());
      std::ostringstream out, err;
      ASSERT_EQ(QvToolMain(args, out, err), c.code) << err.str();
      const std::string log = out.str();
      std::size_t found = 0;
      // Each hit restarts the search one character further on, so every occurrence in the log is
      // counted once.
      for (std::size_t at = log.find("Search & found"); at != std::string::npos;
           at = log.find("Search & found", at + 1)) {
        ++found;
      }
      if (c.code == kToolOk) {
        // A match is logged twice, once by the locate without an index and once by the locate with
        // it.
        EXPECT_EQ(found, c.found.empty() ? 0u : 2u) << log;
        if (!c.found.empty()) {
          EXPECT_THAT(log, ::testing::HasSubstr(c.found + "\n"));
        }
        EXPECT_THAT(log, ::testing::HasSubstr("Dataset load (5 record): "));
      } else {
        // A missing field is named after the load, before any search.
        EXPECT_EQ(found, 0u);
        EXPECT_THAT(log, ::testing::HasSubstr("Dataset load (5 record): "));
        EXPECT_THAT(err.str(), ::testing::HasSubstr("Field '"));
        EXPECT_THAT(err.str(), ::testing::HasSubstr("' not found"));
      }
    }
  }
}

TEST_F(BenchFolder, FindNeedsAFieldAndAValue) {
  // A missing '=', an empty field and an empty argument are each a usage error, with the same
  // message.
  for (const char* find : {"Name", "=x", ""}) {
    std::ostringstream out, err;
    const std::string_view args[] = {"bench", "sqlite", "--find", find};
    EXPECT_EQ(QvToolMain(args, out, err), kToolUsage) << find;
    EXPECT_THAT(err.str(), ::testing::StartsWith("qvtool bench: --find takes FIELD=VALUE\n"));
  }
}

TEST_F(BenchFolder, ScaleGeneratesEachSizeOnceAndChartsIt) {
  const std::string root = Path() + "scale";
  const std::string report = Path() + "scale.html";
  std::ostringstream out, err;
  // The sizes are given unsorted and with 300 twice; the run below expects them in ascending order
  // and each run only once.
  const std::string_view args[] = {"bench", "scale",       "--rows", "300,100,300", "--runs",
                                   "1",     "--data-root", root,     "--report",    report};
  ASSERT_EQ(QvToolMain(args, out, err), kToolOk) << err.str();
  // Sizes run in ascending order, each once.
  EXPECT_THAT(out.str(), ::testing::StartsWith("generating 100 rows in " + root +
                                               "/rows-100/\n"
                                               "running 100 rows, 1 run\n"
                                               "generating 300 rows in " +
                                               root +
                                               "/rows-300/\n"
                                               "running 300 rows, 1 run\n"));
  // Each step gets one line per size: the size, then three medians.
  EXPECT_THAT(out.str(), ::testing::ContainsRegex("\nDataset load +100 +[0-9.]+ +[0-9.]+ +[0-9.]+\n"
                                                  "Dataset load +300 "));
  EXPECT_THAT(out.str(), ::testing::HasSubstr("\nSQLite: "));
  std::ifstream in(report);
  const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(page, ::testing::StartsWith("<!DOCTYPE html>"));
  EXPECT_THAT(page, ::testing::HasSubstr("<h2>Setting index</h2>"));
  EXPECT_THAT(page, ::testing::HasSubstr("<polyline points=\""));
  EXPECT_THAT(page, ::testing::HasSubstr("<h2>Machine</h2>"));
  EXPECT_THAT(page, ::testing::Not(::testing::HasSubstr("<script")));

  // The second time the data is there already; --json prints nothing but the object.
  std::ostringstream json, err2;
  // The data under root is already there, so nothing is generated; with --json, out must match the
  // single object alone.
  const std::string_view json_args[] = {"bench",       "scale", "--rows", "100",
                                        "--data-root", root,    "--json"};
  ASSERT_EQ(QvToolMain(json_args, json, err2), kToolOk) << err2.str();
  EXPECT_TRUE(std::regex_match(
      json.str(),
      std::regex(
          "\\{\"sizes\": \\[100\\], \"benches\": \\{"
          "\"memtable\": \\{\"100\": \\{\"steps\": \\{\"File load\": \\{[^}]*\\}, .*\\}, "
          "\"peak_rss_bytes\": [1-9][0-9]*\\}\\}, "
          "\"clientdataset\": \\{\"100\": \\{.*\\}\\}, \"sqlite\": \\{\"100\": \\{.*\\}\\}\\}, "
          "\"machine\": \\{\"cpu\": .*\\}\\}\n")))
      << json.str();
}

TEST(BenchHarness, MedianOfOddAndEvenCounts) {
  struct Case {
    std::vector<std::int64_t> micros;
    std::int64_t min, median, max;
  };
  // An even count takes the lower of the two middle values: {4, 1, 3, 10} sorts to 1, 3, 4, 10 and
  // gives 3, and {2, 3} gives 2. No figures give 0 for all three.
  const Case cases[] = {{{5}, 5, 5, 5},
                        {{9, 1, 5}, 1, 5, 9},
                        {{4, 1, 3, 10}, 1, 3, 10},
                        {{2, 3}, 2, 2, 3},
                        {{}, 0, 0, 0}};
  for (const Case& c : cases) {
    BenchStepFigures f{"s", c.micros};
    EXPECT_EQ(f.Min(), c.min);
    EXPECT_EQ(f.Median(), c.median);
    EXPECT_EQ(f.Max(), c.max);
  }
}

TEST(BenchHarness, CommandLineErrorsExitTwo) {
  // Besides missing or malformed values, these include options given to the wrong command:
  // --report or --data-root with one benchmark, --json or --rows with all, and --data with scale.
  const std::vector<std::vector<std::string_view>> cases = {
      {"bench"},
      {"bench", "nosuch"},
      {"bench", "sqlite", "--runs", "0"},
      {"bench", "sqlite", "--runs"},
      {"bench", "sqlite", "--bogus"},
      {"bench", "sqlite", "--report", "x.html"},
      {"bench", "all", "--json"},
      {"bench", "scale", "--rows", "0"},
      {"bench", "scale", "--rows", "10,"},
      {"bench", "scale", "--data", "x"},
      {"bench", "all", "--rows", "10"},
      {"bench", "sqlite", "--data-root", "x"}};
  for (const auto& args : cases) {
    std::ostringstream out, err;
    // Streaming the argument count helps tell which case failed.
    EXPECT_EQ(QvToolMain(args, out, err), kToolUsage) << args.size();
  }
}

}  // namespace
}  // namespace qv
