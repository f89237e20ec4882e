/*
 * Checks the text conversions with table-driven cases. Each UTF-8/UTF-16 pair is converted both
 * ways, and ill-formed input must come out as the replacement character. The well-formedness check
 * must reject each malformed form listed. The ANSI conversions are checked under the default code
 * page and again after switching it.
 */
#include "platform/rtl/text_convert.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(TextConvert, Utf8AndUtf16) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  const Case cases[] = {
      {"", u""},
      {"Larkmoor", u"Larkmoor"},
      {"Caf\xC3\xA9", u"Caf\u00E9"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},  // a surrogate pair
  };
  for (const auto& c : cases) {
    // Labels any failure with the case's input, so a failing row of the table can be told from the
    // others.
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16);
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8);
  }
}

TEST(TextConvert, IllFormedInputIsReplacedNotTrusted) {
  EXPECT_EQ(Utf8ToUtf16("a\xC3"), u"a\uFFFD");          // truncated sequence
  EXPECT_EQ(Utf8ToUtf16("\xFF\xFE"), u"\uFFFD\uFFFD");  // bytes that never occur
  std::u16string lone = u"x";
  // A lone high surrogate with nothing after it. It is appended as a number because a universal
  // character name cannot name a surrogate.
  lone += static_cast<char16_t>(0xD800);
  EXPECT_EQ(Utf16ToUtf8(lone), "x\xEF\xBF\xBD");
}

TEST(TextConvert, WellFormedUtf8) {
  struct Case {
    std::string_view text;
    bool well_formed;
  };
  const Case cases[] = {
      {"", true},
      {"Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {std::string_view("a\0b", 3), true},
      {"a\xC3", false},             // truncated
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong, three bytes
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\x80", false},              // a lone continuation byte
      {"\xFF", false},
  };
  for (const Case& c : cases) {
    // PrintToString escapes the text, so the embedded NUL and the high bytes show readably in the
    // failure trace.
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(IsWellFormedUtf8(c.text), c.well_formed);
  }
}

TEST(TextConvert, AnsiIsWindows1252ByDefault) {
  EXPECT_EQ(AnsiCodePage(), "windows-1252");
  struct Case {
    std::string ansi;
    std::u16string utf16;
  };
  const Case cases[] = {
      {"abc", u"abc"},
      {"\x80", u"\u20AC"},
      {"\xE9t\xE9", u"\u00E9t\u00E9"},
      {"\x93q\x94", u"\u201Cq\u201D"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AnsiToUtf16(c.ansi), c.utf16);
    EXPECT_EQ(Utf16ToAnsi(c.utf16), c.ansi);
  }
  EXPECT_EQ(Utf16ToAnsi(u"\u4E2D"), "?");  // not in the code page
  EXPECT_EQ(AnsiToUtf8("\xE9"), "\xC3\xA9");
  EXPECT_EQ(Utf8ToAnsi("\xC3\xA9"), "\xE9");
}

TEST(TextConvert, CodePageSetting) {
  // An unknown name must throw and leave the previous page in place, which the next line checks.
  EXPECT_THROW(SetAnsiCodePage("no-such-code-page"), EConvertError);
  EXPECT_EQ(AnsiCodePage(), "windows-1252");
  SetAnsiCodePage("windows-1251");
  EXPECT_EQ(AnsiToUtf16("\xC0"), u"\u0410");
  // Restores the default, because the code page is process-wide and later tests expect
  // windows-1252.
  SetAnsiCodePage("windows-1252");
  EXPECT_EQ(AnsiToUtf16("\xC0"), u"\u00C0");
}

}  // namespace
}  // namespace qv
