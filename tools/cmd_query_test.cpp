#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/qvtool.h"

namespace qv {
namespace {

constexpr const char* kColumns =
    "CustNo:Int32;Company:WideString(30);City:WideString(20);Balance:Double;Since:Date";

const std::string& Fixture() {
  static const std::string path = std::string(QV_SOURCE_DIR) + "/tools/testdata/customers.csv";
  return path;
}

struct Result {
  int code;
  std::string out;
  std::string err;
};

Result Query(std::vector<std::string_view> args) {
  args.insert(args.begin(), "query");
  std::ostringstream out;
  std::ostringstream err;
  int code = QvToolMain(args, out, err);
  return {code, out.str(), err.str()};
}

// The first field of each line after the header, joined by ','.
std::string FirstFields(const std::string& csv) {
  std::istringstream in(csv);
  std::string line, out;
  std::getline(in, line);
  while (std::getline(in, line)) {
    if (!out.empty())
      out += ',';
    out += line.substr(0, line.find(','));
  }
  return out;
}

TEST(QvToolQuery, PrintsTheWholeTableAsCsv) {
  Result r = Query({Fixture(), "--columns", kColumns});
  EXPECT_EQ(r.code, kToolOk) << r.err;
  EXPECT_EQ(r.out,
            "CustNo,Company,City,Balance,Since\n"
            "101,Larkmoor Traders,Oslo,120.5,2019-03-01\n"
            "102,\"Harbor, Rope and Sail\",Lyon,,2021-07-15\n"
            "103,Cobalt Reef Outfitters,Zürich,99.95,\n"
            "104,Larkmoor,Oslo,0,2018-01-31\n"
            "105,\"The \"\"Deep\"\" End\",Lyon,12.25,2020-02-29\n"
            "106,alder & finch,,300,2022-12-24\n"
            "107,Brightwater Supply,Zürich,-5.5,2017-06-30\n"
            "108,larkmoor annex,Oslo,45,2023-05-05\n");
}

TEST(QvToolQuery, SortsAndFiltersAsTheEngine) {
  struct Case {
    std::vector<std::string_view> args;
    const char* ids;
  };
  const Case cases[] = {
      // The root collation: letters first, lower case before upper case on a tie.
      {{"--sort", "Company"}, "106,107,103,102,104,108,101,105"},
      {{"--sort", "Company", "--locale", "0"}, "107,103,102,104,101,105,106,108"},
      {{"--sort", "Company", "--locale", "0", "--nocase"}, "106,107,103,102,104,108,101,105"},
      {{"--sort", "Company:N", "--locale", "0"}, "106,107,103,102,104,108,101,105"},
      // Descending: the null city first.
      {{"--sort", "City:D;Company"}, "106,107,103,104,108,101,102,105"},
      {{"--sort", "City;Company", "--desc", "--desc-nulls-last"},
       "103,107,101,108,104,105,102,106"},
      {{"--sort", "Since", "--nulls-first"}, "103,107,104,101,105,102,106,108"},
      {{"--sort", "Balance:D", "--filter", "Balance > 0"}, "106,101,103,108,105"},
      {{"--filter", "City = 'Oslo'"}, "101,104,108"},
      {{"--filter", "Balance IS NULL"}, "102"},
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> args = {Fixture(), "--columns", kColumns};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(testing::Message() << c.args[0] << " " << c.args[1] << " ...");
    Result r = Query(args);
    EXPECT_EQ(r.code, kToolOk) << r.err;
    EXPECT_EQ(FirstFields(r.out), c.ids);
  }
}

// The same key finds the same row whether the view's sort serves a binary search or the rows
// are scanned: the first (with --last the last) match of the view's order.
TEST(QvToolQuery, LocatesOneRow) {
  struct Case {
    std::vector<std::string_view> args;
    const char* id;  // "" when none is found
  };
  const Case cases[] = {
      {{"--locate", "Company=Larkmoor"}, "104"},
      {{"--locate", "Company=Larkmoor", "--sort", "Company"}, "104"},
      {{"--locate", "Company=larkmoor"}, ""},
      {{"--locate", "Company=larkmoor", "--sort", "Company"}, ""},
      {{"--locate", "Company=larkmoor", "--nocase"}, "104"},
      {{"--locate", "Company=larkmoor", "--nocase", "--sort", "Company"}, "104"},
      {{"--locate", "Company=Lark", "--partial"}, "101"},
      {{"--locate", "Company=Lark", "--partial", "--last"}, "104"},
      {{"--locate", "Company=Lark", "--partial", "--sort", "Company"}, "104"},
      {{"--locate", "Company=Lark", "--partial", "--last", "--sort", "Company"}, "101"},
      {{"--locate", "Company=lark", "--partial", "--nocase", "--last", "--sort", "Company",
        "--locale", "0"},
       "101"},
      {{"--locate", "City=Oslo;Company=larkmoor annex", "--sort", "City;Company"}, "108"},
      {{"--locate", "CustNo=105"}, "105"},
      {{"--locate", "CustNo=105", "--sort", "CustNo"}, "105"},
      {{"--locate", "CustNo=999", "--sort", "CustNo"}, ""},
      {{"--locate", "City="}, "106"},  // an empty value looks for null
      {{"--locate", "City=Oslo", "--filter", "Balance < 100"}, "104"},
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> args = {Fixture(), "--columns", kColumns};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(testing::Message() << c.args[1] << " " << c.args.size());
    Result r = Query(args);
    EXPECT_EQ(r.code, kToolOk) << r.err;
    EXPECT_EQ(FirstFields(r.out), c.id);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "CustNo,Company,City,Balance,Since");
  }
}

class QvToolQueryInput : public testing::Test {
 protected:
  void TearDown() override { std::filesystem::remove(path_); }
  // Writes `text` to the test's file and answers its path.
  const std::string& Write(const std::string& text) {
    std::ofstream(path_, std::ios::binary) << text;
    return path_;
  }
  std::string path_ = (std::filesystem::temp_directory_path() /
                       ("qvtool_query_" + std::to_string(::getpid()) + ".csv"))
                          .string();
};

TEST_F(QvToolQueryInput, ReadsQuotedFieldsLineBreaksAndEmptyStrings) {
  Result r = Query({Write("\xEF\xBB\xBFN,S\r\n1,\"two\r\nlines\"\r\n2,\"\"\r\n3,\r\n"), "--columns",
                    "N:Int32;S:WideString(20)", "--sort", "S"});
  EXPECT_EQ(r.code, kToolOk) << r.err;
  // The empty string sorts before the text, null after it; each prints back as it was read.
  EXPECT_EQ(r.out, "N,S\n2,\"\"\n1,\"two\r\nlines\"\n3,\n");
}

TEST_F(QvToolQueryInput, BadInputNamesTheLine) {
  struct Case {
    const char* csv;
    const char* columns;
    std::vector<std::string_view> more;
    const char* message;
  };
  const Case cases[] = {
      {"N,S\n1,a\n2,\"open\n\n",
       "N:Int32;S:WideString(9)",
       {},
       "qvtool query: line 3: a quoted field is not closed\n"},
      {"N,S\n1,\"a\"b\n",
       "N:Int32;S:WideString(9)",
       {},
       "qvtool query: line 2: unexpected text after a closing quote\n"},
      {"N,S\n1,a\"b\n",
       "N:Int32;S:WideString(9)",
       {},
       "qvtool query: line 2: a quote inside an unquoted field\n"},
      {"N,S\n1,a\n2\n",
       "N:Int32;S:WideString(9)",
       {},
       "qvtool query: line 3: expected 2 fields, found 1\n"},
      {"N,S\n1,\"x\ny\"\n2,a,b\n",
       "N:Int32;S:WideString(9)",
       {},
       "qvtool query: line 4: expected 2 fields, found 3\n"},
      {"N,S\n1,a\nx,b\n",
       "N:Int32;S:WideString(9)",
       {},
       "qvtool query: line 3: column \"N\": [Quorvane][DatS]-42. Assigning value [x] is not "
       "compatible with column [N] data type. Could not convert variant of type (UnicodeString) "
       "into type (Integer)\n"},
      {"N,S\n1,a\xff\n",
       "N:Int32;S:WideString(9)",
       {},
       "qvtool query: line 2: the text is not valid UTF-8\n"},
      {"N,T\n1,a\n",
       "N:Int32;S:WideString(9)",
       {},
       "qvtool query: line 1: unknown column \"T\" (not in --columns)\n"},
      {"N\n1\n",
       "N:Int32;S:WideString(9)",
       {},
       "qvtool query: line 1: column \"S\" of --columns is not in the header\n"},
      {"", "N:Int32", {}, "qvtool query: line 1: the header line is missing\n"},
      {"N\n1\n", "N:Integer", {}, "qvtool query: --columns: column \"N\": bad type \"Integer\"\n"},
      {"N\n1\n", "N:Blob", {}, "qvtool query: --columns: column \"N\": bad type \"Blob\"\n"},
      {"N\n1\n", "N", {}, "qvtool query: --columns: \"N\" is not Name:Type\n"},
      {"N\n1\n",
       "N:WideString(x)",
       {},
       "qvtool query: --columns: column \"N\": bad size \"(x)\"\n"},
      {"N\n1\n",
       "N:Int32",
       {"--sort", "M"},
       "qvtool query: --sort: [Quorvane][DatS]-2. Object [M] is not found\n"},
      {"N\n1\n",
       "N:Int32",
       {"--locate", "M=1"},
       "qvtool query: --locate: [Quorvane][DatS]-2. Object [M] is not found\n"},
      {"N\n1\n",
       "N:Int32",
       {"--locate", "N"},
       "qvtool query: --locate: \"N\" is not Column=Value\n"},
      {"N\n1\n1\n",
       "N:Int32",
       {"--sort", "N", "--unique"},
       "qvtool query: [Quorvane][DatS]-15. Duplicate row found on unique index. Constraint "
       "[Query]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string_view> args = {Write(c.csv), "--columns", c.columns};
    args.insert(args.end(), c.more.begin(), c.more.end());
    Result r = Query(args);
    EXPECT_EQ(r.code, kToolFailed);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message);
  }
  Result filter = Query({Write("N\n1\n"), "--columns", "N:Int32", "--filter", "M > 1"});
  EXPECT_EQ(filter.code, kToolFailed);
  EXPECT_EQ(filter.err.rfind("qvtool query: --filter: [Quorvane][Stan][Eval]-100. Column or "
                             "function [M] is not found",
                             0),
            0u)
      << filter.err;
  Result missing = Query({"/nonexistent/x.csv", "--columns", "N:Int32"});
  EXPECT_EQ(missing.code, kToolFailed);
  EXPECT_EQ(missing.err, "qvtool query: cannot open \"/nonexistent/x.csv\"\n");
}

TEST(QvToolQuery, CommandLineErrorsAreUsageErrors) {
  const std::vector<std::string_view> cases[] = {
      {},
      {Fixture()},
      {"--columns", "N:Int32"},
      {Fixture(), "--columns"},
      {Fixture(), "--columns", "N:Int32", "--frobnicate"},
      {Fixture(), "other.csv", "--columns", "N:Int32"},
      {Fixture(), "--columns", "N:Int32", "--locale", "x"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.size());
    EXPECT_EQ(Query(args).code, kToolUsage);
  }
}

}  // namespace
}  // namespace qv
