/*
 * Drives `QvToolMain` through `RunTool` and checks the exit code and both output streams. It
 * covers the values and types `eval` prints, `eval`'s error messages, and the help and usage
 * behaviour that every listed command shares.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tools/qvtool_test_support.h"

namespace qv {
namespace {

using tools_test::Result;
using tools_test::RunTool;

// Each expression prints one line holding the value and its type in parentheses. A whole-number
// literal such as 7 still comes out as dtDouble.
TEST(QvToolEval, PrintsValueAndType) {
  struct Case {
    const char* expr;
    const char* line;
  };
  const Case cases[] = {
      {"'AB' + 'C'", "'ABC' (dtAnsiString)\n"},
      {"'it''s'", "'it''s' (dtAnsiString)\n"},
      {"1 / 4", "0.25 (dtDouble)\n"},
      {"0.1 + 0.2", "0.30000000000000004 (dtDouble)\n"},
      {"7", "7 (dtDouble)\n"},
      {"-2.5 * 2", "-5 (dtDouble)\n"},
      {"1 = 1", "True (dtBoolean)\n"},
      {"'a' > 'b'", "False (dtBoolean)\n"},
      {"NULL", "Null (dtUnknown)\n"},
      {"'Larkmoor' LIKE '%moor' AND NOT 'Lark' LIKE '%moor'", "True (dtBoolean)\n"},
      {"1 = 2 OR -1 < 0", "True (dtBoolean)\n"},
      {"{d 2024-02-28} + 1", "2024-02-29 00:00:00 (dtDateTime)\n"},
      {"{dt 2024-02-28 10:30:00}", "2024-02-28 10:30:00 (dtDateTime)\n"},
      // The parser leaves the type of a date written as text plus a number open.
      {"'2024-02-28' + 1", "2024-02-29 00:00:00 (dtUnknown)\n"},
      {"YEAR({d 2024-02-28})", "2024 (dtInt16)\n"},
      {"UPPER('abc')", "'ABC' (dtAnsiString)\n"},
      {"IIF(1 > 2, 'yes', 'no')", "'no' (dtAnsiString)\n"},
      {"SUBSTRING('Larkmoor', -4)", "'moor' (dtAnsiString)\n"},
  };
  // Checks that a successful evaluation prints nothing on stderr as well as the right line.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    Result r = RunTool({"eval", c.expr});
    EXPECT_EQ(r.code, kToolOk);
    EXPECT_EQ(r.out, c.line);
    EXPECT_EQ(r.err, "");
  }
}

// An evaluation error is a command failure, exit code 1, not a usage error. The whole message goes
// to stderr and stdout stays empty.
TEST(QvToolEval, PrintsTheWholeErrorMessage) {
  struct Case {
    const char* expr;
    const char* message;
  };
  const Case cases[] = {
      {"1 +", "[Quorvane][Stan][Eval]-114. Expected [<nothing>]\n"},
      {"Price * 2",
       "[Quorvane][Stan][Eval]-100. Column or function [Price] is not found. Hint: if the name is "
       "a function name, then add Quorvane.Stan.ExprFuncs to uses clause\n"},
      {"", "[Quorvane][Stan][Eval]-117. Empty expression\n"},
      {"SUM(1)", "[Quorvane][Stan][Eval]-103. Expression cannot be aggregated\n"},
      {"1 / 0", "[Quorvane][Stan][Eval]-118. Error evaluating expression. Division by zero\n"},
      {"1.2.3", "'1.2.3' is not a valid floating point value\n"},
      {"NULL + 1", "[Quorvane][Stan][Eval]-104. Type mismatch in expression\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    Result r = RunTool({"eval", c.expr});
    EXPECT_EQ(r.code, kToolFailed);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message);
  }
}

TEST(QvTool, HelpAndUsage) {
  Result list = RunTool({"--help"});
  EXPECT_EQ(list.code, kToolOk);
  EXPECT_NE(list.out.find("  eval      evaluate an expression"), std::string::npos) << list.out;
  // Runs over every registered command, so a newly added command must follow the same help rules.
  for (const QvToolCommand* c : QvToolCommands()) {
    SCOPED_TRACE(c->name);
    // --help wins wherever it stands after the command, even after other arguments that would
    // be wrong on their own.
    for (std::vector<std::string_view> args : {std::vector<std::string_view>{c->name, "--help"},
                                               {c->name, "-h"},
                                               {c->name, "x", "--help"},
                                               {c->name, "--bogus", "y", "--help"}}) {
      SCOPED_TRACE(args.back());
      // Help wins even over arguments that would be a usage error, and it goes only to stdout with
      // exit code 0.
      Result help = RunTool(args);
      EXPECT_EQ(help.code, kToolOk);
      EXPECT_EQ(help.out, c->usage);
      EXPECT_EQ(help.err, "");
    }
    // A wrong command line: what was wrong, then the usage, all on stderr.
    Result wrong = RunTool({c->name});
    EXPECT_EQ(wrong.code, kToolUsage);
    EXPECT_EQ(wrong.out, "");
    EXPECT_TRUE(wrong.err.ends_with(c->usage)) << wrong.err;
    EXPECT_FALSE(wrong.err.starts_with(c->usage)) << wrong.err;
  }
  // The case the README shows: a subcommand's arguments before --help.
  Result bench_help = RunTool({"bench", "memtable", "--help"});
  EXPECT_EQ(bench_help.code, kToolOk);
  EXPECT_THAT(bench_help.out, ::testing::StartsWith("Usage: qvtool bench"));
  // An empty command line and an unknown command both give exit code 2.
  EXPECT_EQ(RunTool({}).code, kToolUsage);
  Result unknown = RunTool({"frobnicate"});
  EXPECT_EQ(unknown.code, kToolUsage);
  EXPECT_NE(unknown.err.find("unknown command \"frobnicate\""), std::string::npos);
  EXPECT_EQ(RunTool({"eval"}).code, kToolUsage);
  // `eval` takes exactly one argument: none or two is a usage error.
  EXPECT_EQ(RunTool({"eval", "1", "2"}).code, kToolUsage);
}

}  // namespace
}  // namespace qv
