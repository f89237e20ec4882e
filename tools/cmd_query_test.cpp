/*
 * Exercises the "query" subcommand end to end by calling QvToolMain with an argument list and
 * capturing what it writes to its output and error streams. The fixture table is a CSV of eight
 * customers under the source tree, read with kColumns. It drives the tests of full printing,
 * sorting, filtering, locating and grouping. The QvToolQueryInput fixture writes ad hoc CSV text
 * to a temporary file for the tests of parsing, type round trips, file endings and error messages.
 * Each table-driven test checks the return code (kToolOk, kToolFailed or kToolUsage) and compares
 * the text exactly or through the first field of each row.
 */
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

// Each item is Name:Type with an optional size in parentheses, and items are separated by ';'. The
// list must name exactly the fixture's header columns, because a header column not in the list and
// a listed column missing from the header are both errors.
constexpr const char* kColumns =
    "CustNo:Int32;Company:WideString(30);City:WideString(20);Balance:Double;Since:Date";

// The path is built once in a static string and returned by reference, so the string_views that
// tests put into argument lists stay valid for the whole run.
const std::string& Fixture() {
  static const std::string path = std::string(QV_SOURCE_DIR) + "/tools/testdata/customers.csv";
  return path;
}

struct Result {
  int code;
  std::string out;
  std::string err;
};

// The args are taken by value, so prepending the subcommand does not touch the caller's list. The
// views must still point at strings that outlive this call.
Result Query(std::vector<std::string_view> args) {
  args.insert(args.begin(), "query");
  std::ostringstream out;
  std::ostringstream err;
  int code = QvToolMain(args, out, err);
  return {code, out.str(), err.str()};
}

// The first field of each line after the header, joined by ','.
std::string FirstFields(const std::string& csv) {
  // Reading the header line first drops it. When no data rows follow, the result is "", which is
  // how the locate cases spell "no row found".
  std::istringstream in(csv);
  std::string line, out;
  std::getline(in, line);
  while (std::getline(in, line)) {
    if (!out.empty())
      out += ',';
    // A line without a comma makes find return npos, so substr keeps the whole line. This is the
    // case for a one-column result.
    out += line.substr(0, line.find(','));
  }
  return out;
}

TEST(QvToolQuery, PrintsTheWholeTableAsCsv) {
  Result r = Query({Fixture(), "--columns", kColumns});
  EXPECT_EQ(r.code, kToolOk) << r.err;
  // Row 102 shows a field with a comma being quoted and a null Balance printed as an empty field.
  // Row 105 shows inner quotes doubled on output.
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
  // With --locale 0 the lower-case names "alder & finch" (106) and "larkmoor annex" (108) move to
  // the end. Adding --nocase or using the :N sort option brings back the default order.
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
    // The trace reads c.args[0] and c.args[1], so every case needs at least two extra arguments.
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
  // Traced for "Lark" --partial: in file order the case-sensitive matches are 101 and 104, so
  // first gives 101 and --last gives 104. Sorted by Company the order is 104, 108, 101, so first
  // gives 104 and last gives 101. With --nocase the sort also ignores case, so under locale 0 the
  // last match is still 101 and not 108.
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
    // This reads c.args[1], so each case must have at least two extra arguments.
    SCOPED_TRACE(testing::Message() << c.args[1] << " " << c.args.size());
    Result r = Query(args);
    EXPECT_EQ(r.code, kToolOk) << r.err;
    EXPECT_EQ(FirstFields(r.out), c.id);
    // The header line is printed even when nothing is found.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "CustNo,Company,City,Balance,Since");
  }
}

// Every test in this fixture uses one file named by the process id in the temp directory. Each
// Write overwrites it, and TearDown deletes it.
class QvToolQueryInput : public testing::Test {
 protected:
  void TearDown() override { std::filesystem::remove(path_); }
  // Writes `text` to the test's file and answers its path.
  const std::string& Write(const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // Query opens the path. Binary mode keeps "\r\n" exactly as given.
    std::ofstream(path_, std::ios::binary) << text;
    return path_;
  }
  std::string path_ = (std::filesystem::temp_directory_path() /
                       ("qvtool_query_" + std::to_string(::getpid()) + ".csv"))
                          .string();
};

TEST_F(QvToolQueryInput, ReadsQuotedFieldsLineBreaksAndEmptyStrings) {
  // The input has a byte order mark, CRLF endings, a quoted field spanning a CRLF, a quoted empty
  // string (row 2) and an unquoted empty field, which is null (row 3).
  Result r = Query({Write("\xEF\xBB\xBFN,S\r\n1,\"two\r\nlines\"\r\n2,\"\"\r\n3,\r\n"), "--columns",
                    "N:Int32;S:WideString(20)", "--sort", "S"});
  EXPECT_EQ(r.code, kToolOk) << r.err;
  // The empty string sorts before the text, null after it; each prints back as it was read.
  EXPECT_EQ(r.out, "N,S\n2,\"\"\n1,\"two\r\nlines\"\n3,\n");
}

// Each type prints in a form the reader takes back: printing what was printed again gives the
// same text.
TEST_F(QvToolQueryInput, PrintsEachTypeAsItReadsIt) {
  struct Case {
    const char* column;  // the --columns item of column X
    const char* in;      // the field values, one per line
    const char* out;     // the values printed
  };
  const Case cases[] = {
      {"X:Int32", "+3\n-2147483648\n 5 \n", "3\n-2147483648\n5\n"},
      {"X:Int64", "-9223372036854775808\n", "-9223372036854775808\n"},
      {"X:UInt64", "18446744073709551615\n", "18446744073709551615\n"},
      {"X:Boolean", "true\nFALSE\n1\n0\n", "True\nFalse\nTrue\nFalse\n"},
      {"X:Double", "0.1\n+2.5E-3\n-1e3\n1e300\n", "0.1\n0.0025\n-1000\n1E300\n"},
      // A Single prints its own shortest digits, not those of the double it widens to.
      {"X:Single", "0.1\n3.4e38\n-1.5\n", "0.1\n3.4E38\n-1.5\n"},
      {"X:Extended", "0.1\n", "0.1\n"},
      {"X:Currency", "12.5\n-0.0001\n922337203685477.5807\n",
       "12.5\n-0.0001\n922337203685477.5807\n"},
      {"X:FmtBCD(18,4)", "123.4500\n-0.5\n100\n", "123.45\n-0.5\n100\n"},
      {"X:BCD(18,4)", "0.000\n", "0\n"},
      {"X:Date", "2020-02-29\n0001-01-01\n", "2020-02-29\n0001-01-01\n"},
      {"X:Time", "13:45\n00:00:00.001\n", "13:45:00\n00:00:00.001\n"},
      // A date-time has its date and its time, also at midnight and on day 0.
      {"X:DateTime", "1999-12-31\n2000-01-01T10:00:00.5\n10:00\n",
       "1999-12-31 00:00:00\n2000-01-01 10:00:00.500\n1899-12-30 10:00:00\n"},
      {"X:DateTimeStamp", "2000-01-01\n2020-02-29T13:45:30.123\n",
       "2000-01-01 00:00:00\n2020-02-29 13:45:30.123\n"},
      {"X:GUID", "{01234567-89AB-CDEF-0123-456789ABCDEF}\n01234567-89ab-cdef-0123-456789abcdef\n",
       "{01234567-89AB-CDEF-0123-456789ABCDEF}\n{01234567-89AB-CDEF-0123-456789ABCDEF}\n"},
      {"X:WideString(10)", "h\xC3\xA9llo\n\" a \"\n\"x,\"\"y\"\n",
       "h\xC3\xA9llo\n a \n\"x,\"\"y\"\n"},
  };
  // ASSERT_EQ stops at the first type that fails to load, because the round-trip check below would
  // then compare meaningless text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    Result r = Query({Write(std::string("X\n") + c.in), "--columns", c.column});
    ASSERT_EQ(r.code, kToolOk) << r.err;
    EXPECT_EQ(r.out, std::string("X\n") + c.out);
    // The printed output, including its "X" header, is fed back as the input file. Reading it
    // again must print the same text, e.g. "+3" prints "3", and "3" prints "3" again.
    Result again = Query({Write(r.out), "--columns", c.column});
    EXPECT_EQ(again.out, r.out);
  }
}

// A missing line break at the end, blank lines after the last record and a BOM are no
// trouble; an empty line of a one-column file is a null value.
TEST_F(QvToolQueryInput, ToleratesTheEndsOfAFile) {
  struct Case {
    const char* csv;
    const char* columns;
    const char* out;
  };
  // The third case has one column, so its blank line is a null row that prints as an empty line.
  // With two columns the trailing blank lines of the second case produce no rows.
  const Case cases[] = {
      {"N,S\n1,a", "N:Int32;S:WideString(5)", "N,S\n1,a\n"},
      {"N,S\r\n1,a\r\n\r\n\n", "N:Int32;S:WideString(5)", "N,S\n1,a\n"},
      {"\xEF\xBB\xBFN\n1\n\n2\n", "N:Int32", "N\n1\n\n2\n"},
      {"N,S\n", "N:Int32;S:WideString(5)", "N,S\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.csv);
    Result r = Query({Write(c.csv), "--columns", c.columns});
    EXPECT_EQ(r.code, kToolOk) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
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
      {"N,S\n1,a\n\n2,b\n",
       "N:Int32;S:WideString(9)",
       {},
       "qvtool query: line 3: expected 2 fields, found 1\n"},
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
      {"N,S\n1,a\n2,b\n1,c\n",
       "N:Int32;S:WideString(9)",
       {"--unique-key", "N"},
       "qvtool query: line 4: [Quorvane][DatS]-15. Duplicate row found on unique index. "
       "Constraint [UK_Query]\n"},
      {"N,S\n1,a\n2,a\n2,b\n", "N:Int32;S:WideString(9)", {"--unique-key", "N;S"}, "<no error>"},
      {"N,S\n1,a\n,a\n,a\n", "N:Int32;S:WideString(9)", {"--unique-key", "N"}, "<no error>"},
      {"N,S\n1,a\n-2,b\n",
       "N:Int32;S:WideString(9)",
       {"--check", "N > 0"},
       "qvtool query: line 3: [Quorvane][DatS]-5. Check condition violated. Constraint [N > 0]\n"},
      {"N\n1\n",
       "N:Int32",
       {"--unique-key", "M"},
       "qvtool query: --unique-key: [Quorvane][DatS]-2. Object [M] is not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string_view> args = {Write(c.csv), "--columns", c.columns};
    args.insert(args.end(), c.more.begin(), c.more.end());
    Result r = Query(args);
    // The sentinel marks cases that must load without error. A two-column key allows (2,a) and
    // (2,b), and rows whose key N is null do not clash with each other.
    if (std::string_view(c.message) == "<no error>") {
      EXPECT_EQ(r.code, kToolOk) << r.err;
      continue;
    }
    // A failing run writes nothing to the output stream and exactly one message line to the error
    // stream.
    EXPECT_EQ(r.code, kToolFailed);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message);
  }
  Result check = Query({Write("N\n1\n"), "--columns", "N:Int32", "--check", "M > 1"});
  EXPECT_EQ(check.code, kToolFailed);
  // rfind with position 0 can only match at the start, so this checks only the prefix of the
  // engine's message.
  EXPECT_EQ(check.err.rfind("qvtool query: --check: [Quorvane][Stan][Eval]-100.", 0), 0u)
      << check.err;
  Result filter = Query({Write("N\n1\n"), "--columns", "N:Int32", "--filter", "M > 1"});
  EXPECT_EQ(filter.code, kToolFailed);
  EXPECT_EQ(filter.err.rfind("qvtool query: --filter: [Quorvane][Stan][Eval]-100. Column or "
                             "function [M] is not found",
                             0),
            0u)
      << filter.err;
  // An unreadable path fails with its own message before any CSV is parsed.
  Result missing = Query({"/nonexistent/x.csv", "--columns", "N:Int32"});
  EXPECT_EQ(missing.code, kToolFailed);
  EXPECT_EQ(missing.err, "qvtool query: cannot open \"/nonexistent/x.csv\"\n");
}

TEST(QvToolQuery, PrintsOneLinePerGroupWithItsAggregates) {
  struct Case {
    std::vector<std::string_view> extra;
    const char* out;
  };
  // Traced for Oslo: the rows 101, 104 and 108 have balances 120.5, 0 and 45. That gives a Sum of
  // 165.5, a Count(*) of 3 and a Max of 120.5. The group with the null City prints last, with an
  // empty first field.
  const Case cases[] = {
      {{"--group", "City", "--aggregate", "Total=Sum(Balance);N=Count(*);Top=Max(Balance)"},
       "City,Total,N,Top\n"
       "Lyon,12.25,2,12.25\n"
       "Oslo,165.5,3,120.5\n"
       "Zürich,94.45,2,99.95\n"
       ",300,1,300\n"},
      // The group columns lead the sort; --filter and --sort still apply.
      {{"--group", "City", "--sort", "Since:D", "--filter", "Balance > 10", "--aggregate",
        "Last=TLast(Since);Ids=Sum(CustNo)"},
       "City,Last,Ids\nLyon,2020-02-29,105\nOslo,2019-03-01,209\nZürich,,103\n"
       ",2022-12-24,106\n"},
      {{"--group", "", "--aggregate", "N=Count(Balance);Avg=Avg(CustNo)"}, "N,Avg\n7,104.5\n"},
      {{"--group", "", "--filter", "CustNo > 999", "--aggregate", "N=Count(*)"}, "N\n\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> args = {Fixture(), "--columns", kColumns};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    SCOPED_TRACE(c.out);
    Result r = Query(args);
    EXPECT_EQ(r.code, kToolOk) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(QvToolQuery, AggregateErrorsCarryTheEngineMessage) {
  struct Case {
    std::vector<std::string_view> extra;
    const char* err;
  };
  // Expression errors carry the aggregate's name after the option prefix. A bad --group column is
  // reported under --group instead.
  const Case cases[] = {
      {{"--group", "City", "--aggregate", "Total=Balance"},
       "qvtool query: --aggregate: Total: [Quorvane][Stan][Eval]-102. Expression must be "
       "aggregated\n"},
      {{"--group", "City", "--aggregate", "Total=Sum(Nope)"},
       "qvtool query: --aggregate: Total: [Quorvane][Stan][Eval]-100. Column or function [Nope] "
       "is not found. Hint: if the name is a function name, then add Quorvane.Stan.ExprFuncs to "
       "uses clause\n"},
      {{"--group", "Town", "--aggregate", "N=Count(*)"},
       "qvtool query: --group: [Quorvane][DatS]-2. Object [Town] is not found\n"},
      {{"--aggregate", "Count(*)"}, "qvtool query: --aggregate: \"Count(*)\" is not Name=EXPR\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> args = {Fixture(), "--columns", kColumns};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    SCOPED_TRACE(c.err);
    Result r = Query(args);
    EXPECT_EQ(r.code, kToolFailed);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(QvToolQuery, CommandLineErrorsAreUsageErrors) {
  // The cases are: no arguments, no --columns, no path, --columns without a value, an unknown
  // option, two paths, a non-numeric --locale, --group together with --locate, and --aggregate
  // without a value. Only the return code is checked.
  const std::vector<std::string_view> cases[] = {
      {},
      {Fixture()},
      {"--columns", "N:Int32"},
      {Fixture(), "--columns"},
      {Fixture(), "--columns", "N:Int32", "--frobnicate"},
      {Fixture(), "other.csv", "--columns", "N:Int32"},
      {Fixture(), "--columns", "N:Int32", "--locale", "x"},
      {Fixture(), "--columns", "N:Int32", "--group", "N", "--locate", "N=1"},
      {Fixture(), "--columns", "N:Int32", "--aggregate"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.size());
    EXPECT_EQ(Query(args).code, kToolUsage);
  }
}

}  // namespace
}  // namespace qv
