/*
 * Tests of the benchmark run. BenchFolder writes a customer.cds with the given companies into a
 * folder of its own, the run logs into LinesSink, and ExpectBlock matches every collected line
 * against its regular expression, in order. The cases cover a repeated run on one kept dataset and
 * searches with no match, using an empty packet and names that differ only in case. They also
 * cover a missing file, after which only the title line is written and the dataset is left closed
 * with no index.
 */
#include "clientdataset/client_dataset_bench.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "dsengine/ds_packet_writer.h"
#include "platform/rtl/environment.h"
#include "platform/rtl/file_util.h"
#include "platform/rtl/stream.h"

namespace qv {
namespace {

class LinesSink : public TBenchSink {
 public:
  void Log(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

// A data folder holding customer.cds with the given companies (Contact = "C" + index).
class BenchFolder {
 public:
  // The process id and a counter make each folder name distinct, and the trailing slash is the
  // delimiter the run expects before "customer.cds".
  explicit BenchFolder(const std::vector<std::string>& companies)
      : path_(TempFolder() + "/qv_cds_bench_" + std::to_string(::getpid()) + "_" +
              std::to_string(counter_++) + "/") {
    std::filesystem::create_directories(path_);
    dsengine::PacketWriter w;
    w.AddField("CustNo", DS_TYPE_INT32);
    w.AddField("Company", DS_TYPE_WIDESTRING, 0, 30);
    w.AddField("Contact", DS_TYPE_WIDESTRING, 0, 30);
    for (std::size_t i = 0; i < companies.size(); ++i) {
      // CustNo is the row index, so with {"Alder", "Larkmoor", …} the first "Larkmoor" has CustNo
      // 1 and Contact "C1".
      w.AppendInt(static_cast<std::int64_t>(i));
      // Each byte becomes one UTF-16 unit, which keeps ASCII names as they are.
      w.AppendWide(std::u16string(companies[i].begin(), companies[i].end()));
      const std::string contact = "C" + std::to_string(i);
      w.AppendWide(std::u16string(contact.begin(), contact.end()));
      w.EndRow();
    }
    const auto bytes = w.Finish();
    TFileStream out(path_ + "customer.cds", TFileMode::fmCreate);
    out.WriteBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
  }
  // The file is deleted first because remove takes only an empty folder; its error_code form
  // reports a failure instead of throwing from the destructor.
  ~BenchFolder() {
    DeleteFile(path_ + "customer.cds");
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::string path_;
};

void ExpectBlock(const std::vector<std::string>& lines, const std::vector<std::string>& patterns) {
  // A size mismatch stops the helper before patterns is indexed past its end.
  ASSERT_EQ(lines.size(), patterns.size());
  for (std::size_t i = 0; i < lines.size(); ++i)
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i])))
        << lines[i] << " !~ " << patterns[i];
}

// Two rows carry "Larkmoor" and both searches report "C1", the first of them. The second run on
// the same dataset must log the same block and still hold one index definition.
TEST(ClientDataSetBench, WritesTheBlockAndEndsOnTheFoundRecord) {
  BenchFolder folder({"Alder", "Larkmoor", "Birch", "Larkmoor"});
  TClientDataSet cds(nullptr);
  cds.SetName("ClientDataSet1");
  for (int run = 0; run < 2; ++run) {  // a second run writes the same block
    SCOPED_TRACE(run);
    LinesSink sink;
    RunClientDataSetBench(cds, folder.Path(), sink);
    ExpectBlock(sink.lines,
                {"\\[TClientDataSet Test\\] -{32}", "File load: \\d+ms",
                 "Dataset load \\(4 record\\): \\d+ms", "Search & found data \\(\"C1\"\\)",
                 "Locate WITHOUT index: \\d+ms", "Setting index: \\d+ms",
                 "Search & found data \\(\"C1\"\\)", "FindKey WITH index: \\d+ms", ""});
    EXPECT_EQ(cds.IndexName(), "Idx_Company");
    EXPECT_EQ(cds.IndexDefs().Count(), 1);
    EXPECT_EQ(cds.FieldByName("CustNo").AsInteger(), 1);
  }
}

TEST(ClientDataSetBench, NoMatchWritesNoFoundLines) {
  for (const auto& companies : {std::vector<std::string>{}, {"larkmoor", "LARKMOOR", "Other"}}) {
    SCOPED_TRACE(companies.size());
    BenchFolder folder(companies);
    LinesSink sink;
    RunClientDataSetBench(folder.Path(), sink);
    ExpectBlock(sink.lines,
                {"\\[TClientDataSet Test\\] -{32}", "File load: \\d+ms",
                 "Dataset load \\(" + std::to_string(companies.size()) + " record\\): \\d+ms",
                 "Locate WITHOUT index: \\d+ms", "Setting index: \\d+ms",
                 "FindKey WITH index: \\d+ms", ""});
  }
}

// The preset "Old" index shows that the run clears the index name and definitions before it opens
// the file.
TEST(ClientDataSetBench, MissingFileLeavesOnlyTheTitle) {
  TClientDataSet cds(nullptr);
  cds.IndexDefs().Add("Old", "Company", {});
  cds.SetIndexName("Old");
  LinesSink sink;
  const std::string folder = TempFolder() + "/qv_no_such_folder/";
  try {
    RunClientDataSetBench(cds, folder, sink);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Cannot open file \"" + folder + "customer.cds\". ", 0),
              0u)
        << e.what();
  }
  EXPECT_EQ(sink.lines.size(), 1u);
  EXPECT_FALSE(cds.Active());
  EXPECT_EQ(cds.IndexDefs().Count(), 0);
  EXPECT_EQ(cds.IndexName(), "");
}

}  // namespace
}  // namespace qv
