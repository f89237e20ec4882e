/*
 * Tests RunMemTableBench against a fake storage in which each dataset builder is registered under
 * a key, and WriteData writes that key as the file's content. Run collects the logged lines with
 * timing figures masked, so whole logs compare exactly. The tests cover a repeated run, searches
 * that find nothing, a missing file and an unreadable file, along with the table state each one
 * leaves behind.
 */
#include "dataset/memtable_bench.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "dataset/dataset_fixtures_test.h"
#include "dataset/memtable.h"

namespace qv {
namespace {

using dataset_test::AddCustomerTable;
using dataset_test::FakeStorage;

class MemTableBenchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterDataSetLayer();
    table_.SetName("QvMemTable1");
    storage_.Add("two", [](TQvDatSManager& m) {
      // Two rows share the searched company and Bob comes first, so both searches must land on
      // Bob.
      AddCustomerTable(m, {{1, "Alder", "Ann"},
                           {2, "Larkmoor", "Bob"},
                           {3, "Brightwater", "Cy"},
                           {4, "Larkmoor", "Dee"}});
    });
    storage_.Add("case", [](TQvDatSManager& m) {
      // Only case differs from the searched value; Locate is called with no options, and the
      // expected missing found line shows the match is case-sensitive.
      AddCustomerTable(m, {{1, "larkmoor", "Ann"}, {2, "LARKMOOR", "Bob"}});
    });
    storage_.Add("empty", [](TQvDatSManager& m) { AddCustomerTable(m, {}); });
    // Named after the current test so tests never share a data file.
    dir_ = std::filesystem::temp_directory_path() /
           ("qv_bench_" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::create_directories(dir_);
    // The trailing separator is needed because the benchmark joins the path and file name as
    // given.
    path_ = dir_.string() + "/";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void WriteData(std::string_view content) { std::ofstream(path_ + "customer.fds") << content; }
  // Runs the benchmark; answers its lines with each "%dms" figure replaced by "Nms".
  std::vector<std::string> Run(std::string* error = nullptr) {
    std::vector<std::string> lines;
    try {
      RunMemTableBench(table_, path_, [&](std::string_view line) {
        // Only a figure at the end of a line after ": " is masked, so the title and found lines
        // pass through unchanged.
        lines.push_back(std::regex_replace(std::string(line), std::regex(": [0-9]+ms$"), ": Nms"));
      });
    } catch (const std::exception& e) {
      // With no error pointer the exception is rethrown so an unexpected failure fails the test;
      // otherwise the lines logged before it are still returned.
      if (error == nullptr)
        throw;
      *error = e.what();
    }
    return lines;
  }

  FakeStorage storage_;
  TQvMemTable table_{nullptr};
  std::filesystem::path dir_;
  std::string path_;
};

const char* const kTitle = "[TQuorvane] --------------------------------";

TEST_F(MemTableBenchTest, LogsTheBlockAndRepeatsOnASecondRun) {
  WriteData("two");
  const std::vector<std::string> expected = {
      kTitle,
      "File load: Nms",
      "Dataset load (4 record): Nms",
      "Search & found data (\"Bob\")",
      "Locate WITHOUT index: Nms",
      "Setting index: Nms",
      "Search & found data (\"Bob\")",  // equal keys keep their stored order in the index
      "Locate WITH index: Nms",
      "",
  };
  EXPECT_EQ(Run(), expected);
  // The second run deletes the index and closes first, so it logs the same block and leaves just
  // one index.
  EXPECT_EQ(Run(), expected);
  EXPECT_EQ(table_.Indexes().Count(), 1);
  EXPECT_EQ(table_.IndexName(), "Idx_Company");
  EXPECT_TRUE(table_.Active());
}

TEST_F(MemTableBenchTest, NoMatchWritesNoFoundLine) {
  for (const char* data : {"case", "empty"}) {
    SCOPED_TRACE(data);
    WriteData(data);
    const std::vector<std::string> lines = Run();
    // Seven lines are the full block of nine minus the two found lines.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[2],
              std::string("Dataset load (") + (data[0] == 'c' ? "2" : "0") + " record): Nms");
    EXPECT_EQ(lines[3], "Locate WITHOUT index: Nms");
    EXPECT_EQ(lines[5], "Locate WITH index: Nms");
  }
}

TEST_F(MemTableBenchTest, MissingFileLogsOnlyTheTitle) {
  WriteData("two");
  // The first run leaves an index and an open table, so the checks below show the reset happens
  // before the load fails.
  Run();
  std::filesystem::remove(path_ + "customer.fds");
  std::string error;
  EXPECT_EQ(Run(&error), std::vector<std::string>{kTitle});
  EXPECT_EQ(error, "Cannot open file \"" + path_ + "customer.fds\". No such file or directory");
  EXPECT_FALSE(table_.Active());
  EXPECT_EQ(table_.Indexes().Count(), 0);
}

TEST_F(MemTableBenchTest, DamagedFileLogsTheFileLoadLine) {
  WriteData("not a stored table");
  std::string error;
  // The file opens and reads, so its line is logged; the storage then rejects the content.
  EXPECT_EQ(Run(&error), (std::vector<std::string>{kTitle, "File load: Nms"}));
  EXPECT_EQ(error, "[Quorvane][Stan]-710. Invalid binary storage format");
  EXPECT_FALSE(table_.Active());
}

TEST_F(MemTableBenchTest, StepTimesAreReported) {
  WriteData("two");
  const MemTableBenchResult r = RunMemTableBench(table_, path_, [](std::string_view) {});
  EXPECT_EQ(r.records, 4);
  // Timings vary between runs, so only their sign is checked.
  for (std::int64_t us : r.step_us)
    EXPECT_GE(us, 0);
}

}  // namespace
}  // namespace qv
