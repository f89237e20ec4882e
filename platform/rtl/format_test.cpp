/*
 * Table-driven checks of Format. One table lists templates, arguments and expected output. The
 * other lists template and argument mismatches, each of which must make FormatOrNull return
 * nullopt and Format throw EConvertError with the fixed message.
 */
#include "platform/rtl/format.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv {
namespace {

TEST(Format, FillsDirectives) {
  struct Case {
    const char* fmt;
    std::vector<FormatArg> args;
    const char* expected;
  };
  // The "%u" of -1 case relies on the 32-bit wrap of negative values, "%.0e" on the clamp to one
  // digit, and "%1:s %0:s %s" on the index moving the argument cursor for later directives.
  const Case cases[] = {
      {"Name [%s] is duplicated in the list",
       {"Customers"},
       "Name [Customers] is duplicated in the list"},
      {"Value length - [%d], column fixed length - [%d]",
       {25, 20},
       "Value length - [25], column fixed length - [20]"},
      {"%d", {-9223372036854775807LL - 1}, "-9223372036854775808"},
      {"%d", {18446744073709551615ULL}, "18446744073709551615"},
      {"%u", {-1}, "4294967295"},
      {"%u", {7u}, "7"},
      {"%.3f", {-2.5}, "-2.500"},
      {"%.0f", {2.5}, "2"},
      {"%e", {1234.5}, "1.23450000000000E+003"},
      {"%.3e", {-0.000123}, "-1.23E-004"},
      {"%.0e", {5.0}, "5E+000"},
      {"%e", {1e300}, "1.00000000000000E+300"},
      {"%x", {255}, "FF"},
      {"%.4x", {255}, "00FF"},
      {"%.3d", {-5}, "-005"},
      {"%5s|%-5s|", {"ab", "cd"}, "   ab|cd   |"},
      {"%.2s", {"abcdef"}, "ab"},
      {"%*d", {4, 7}, "   7"},
      {"%1:s %0:s %s", {"a", "b"}, "b a b"},
      {"100%%", {}, "100%"},
      {"%S %D", {"up", 3}, "up 3"},
      // Arguments beyond the directives are ignored.
      {"%s", {"a", 1, 2.0}, "a"},
      {"no directives", {"x"}, "no directives"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fmt);
    EXPECT_EQ(Format(c.fmt, FormatArgs(c.args)), c.expected);
  }
}

TEST(Format, ArgumentsThatDoNotFitAreAnError) {
  struct Case {
    const char* fmt;
    std::vector<FormatArg> args;
  };
  // "%5:s" fails because index 5 is past the single argument, "%999999d" because the width literal
  // exceeds 100000, and "%u" with 1.5 because only integer kinds qualify.
  const Case cases[] = {
      {"%d", {"x"}},  {"%s", {1}}, {"%f", {1}},  {"%u", {1.5}},  {"%d %d", {1}},  {"%", {}},
      {"abc %", {1}}, {"%q", {1}}, {"%.2", {1}}, {"%*d", {"x"}}, {"%5:s", {"a"}}, {"%999999d", {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fmt);
    EXPECT_EQ(FormatOrNull(c.fmt, FormatArgs(c.args)), std::nullopt);
    try {
      Format(c.fmt, FormatArgs(c.args));
      ADD_FAILURE() << "nothing raised";
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(),
                "Format '" + std::string(c.fmt) + "' invalid or incompatible with argument");
    }
  }
}

}  // namespace
}  // namespace qv
