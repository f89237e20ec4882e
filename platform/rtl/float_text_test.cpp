/*
 * Table-driven gtest checks of the float text functions and of Currency from currency.h. The
 * FloatToStr cases feed each output back through TryStrToFloat to confirm the round trip, and the
 * parser cases pin which spellings are accepted. The extended-record case checks both the round
 * trip and the exact byte layout of 1.0. The Currency cases fix the scaled raw value (12.5 is
 * 125000), the text produced back, and the EConvertError messages for bad text.
 */
#include "platform/rtl/float_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/rtl/currency.h"

namespace qv {
namespace {

TEST(FloatText, FloatToStrIsShortestAndReadsBack) {
  struct Case {
    double value;
    const char* text;
  };
  // -0.0 expects "0" because Layout ignores the sign of zero; the max and denorm_min cases check
  // the E form at both ends of the double range.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {0.25, "0.25"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {-12.5, "-12.5"},
      {1e14, "100000000000000"},
      {1e15, "1E15"},
      {1e20, "1E20"},
      {123456789012345680000.0, "1.2345678901234568E20"},
      {1e-5, "0.00001"},
      {1.5e-7, "1.5E-7"},
      {std::numeric_limits<double>::max(), "1.7976931348623157E308"},
      {std::numeric_limits<double>::denorm_min(), "5E-324"},
      {std::nan(""), "NAN"},
      {-HUGE_VAL, "-INF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FloatToStr(c.value), c.text);
    double back = 0;
    // Reads back the produced text, not the case text, so every output must also be valid parser
    // input.
    ASSERT_TRUE(TryStrToFloat(FloatToStr(c.value), back));
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(back));
    } else {
      // EXPECT_EQ treats -0.0 and 0.0 as equal, so the -0.0 case passes even though its sign is
      // not written.
      EXPECT_EQ(back, c.value);
    }
  }
  EXPECT_EQ(SingleToStr(0.1f), "0.1");
  // 16777216 is 2^24, exact in a float, and its exponent 7 keeps it in plain notation.
  EXPECT_EQ(SingleToStr(16777216.0f), "16777216");
}

TEST(FloatText, FormatFloatFixedKeepsAtMost18FractionDigits) {
  struct Case {
    double value;
    int places;
    const char* text;
  };
  // 0.995 at 2 places and 9.9999 at 3 carry through every digit and gain a leading one; -1e-30
  // loses its sign once it rounds to zero.
  const Case cases[] = {
      {0.1, 18, "0.1"},
      {123.456, 18, "123.456"},
      {1e20, 18, "100000000000000000000"},
      {1.5e-7, 18, "0.00000015"},
      {1e-19, 18, "0"},
      {5e-19, 18, "0.000000000000000001"},  // half away from zero at the limit
      {-2.5, 0, "-3"},
      {0.995, 2, "1"},
      {9.9999, 3, "10"},
      {-1e-30, 18, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatFloatFixed(c.value, c.places), c.text);
  }
}

TEST(FloatText, ParsesOnlyDecimalNumbers) {
  struct Case {
    const char* text;
    bool ok;
    double value;
  };
  // "1E-400" underflows to 0 and succeeds while "1e400" fails, and lowercase "inf" is accepted
  // because the keyword check ignores case; "0x10" and "1,5" fail the hand-written grammar.
  const Case cases[] = {
      {" 12.5 ", true, 12.5}, {"+1e3", true, 1000},    {"-.5", true, -0.5}, {"5.", true, 5},
      {"1E-400", true, 0},    {"1e400", false, 0},     {"", false, 0},      {".", false, 0},
      {"1,5", false, 0},      {"0x10", false, 0},      {"1e", false, 0},    {"--1", false, 0},
      {"12abc", false, 0},    {"inf", true, HUGE_VAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts at -1 so that a success which leaves the value unwritten would show.
    double v = -1;
    EXPECT_EQ(TryStrToFloat(c.text, v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
  std::int64_t i = 0;
  // The int64 minimum parses, but its positive counterpart overflows.
  EXPECT_TRUE(TryStrToInt64(" -9223372036854775808 ", i));
  EXPECT_EQ(i, std::numeric_limits<std::int64_t>::min());
  EXPECT_FALSE(TryStrToInt64("9223372036854775808", i));
  EXPECT_FALSE(TryStrToInt64("+-1", i));
  std::uint64_t u = 0;
  EXPECT_TRUE(TryStrToUInt64("18446744073709551615", u));
  EXPECT_FALSE(TryStrToUInt64("-1", u));
}

TEST(FloatText, ExtendedBytesRoundTrip) {
  // 1e4000L lies outside the range of double, so this checks that the record keeps the full
  // extended exponent.
  for (long double v : {0.0L, 1.0L, -2.5L, 1e4000L, 1.0L / 3}) {
    std::uint8_t bytes[kExtendedBytes] = {};
    ExtendedToBytes(v, bytes);
    EXPECT_EQ(ExtendedFromBytes(bytes), v);
  }
  // 1.0: significand 0x8000000000000000, exponent 0x3FFF.
  std::uint8_t one[kExtendedBytes] = {};
  ExtendedToBytes(1.0L, one);
  // In little-endian order the eight significand bytes come first, with the top bit set in byte 7,
  // and then the 16-bit sign-and-exponent word 0x3FFF as FF, 3F.
  const std::uint8_t expected[kExtendedBytes] = {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F};
  for (std::size_t i = 0; i < kExtendedBytes; ++i) {
    EXPECT_EQ(one[i], expected[i]) << i;
  }
}

TEST(Currency, ConversionsRoundToTheGrid) {
  struct Case {
    double value;
    std::int64_t raw;
  };
  const Case cases[] = {
      {12.34565, 123456},  // tie goes to even
      {12.34575, 123458},  // tie goes to even
      {0.00005, 0},        {-0.00015, -2},
      {1.23456789, 12346}, {922337203685477.0, 9223372036854770000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Currency::FromDouble(c.value).Raw(), c.raw);
  }
  Currency out;
  EXPECT_FALSE(Currency::TryFromDouble(1e16, out));
  EXPECT_FALSE(Currency::TryFromDouble(std::nan(""), out));
  EXPECT_THROW(Currency::FromInt64(std::numeric_limits<std::int64_t>::max() / 100), EConvertError);
}

TEST(Currency, TextBothWays) {
  struct Case {
    const char* text;
    std::int64_t raw;
    const char* back;
  };
  // The raw value counts ten-thousandths, so the int64 minimum matches the most negative text with
  // four fraction digits; "1e2" shows that exponent notation is read too.
  const Case cases[] = {
      {"12.5", 125000, "12.5"},
      {" -0.0001 ", -1, "-0.0001"},
      {"3", 30000, "3"},
      {"1.23455", 12346, "1.2346"},  // the fifth digit rounds half away from zero
      {"-922337203685477.5808", std::numeric_limits<std::int64_t>::min(), "-922337203685477.5808"},
      {"1e2", 1000000, "100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Currency v = Currency::FromString(c.text);
    EXPECT_EQ(v.Raw(), c.raw);
    EXPECT_EQ(v.ToString(), c.back);
  }
  EXPECT_THROW(Currency::FromString("abc"), EConvertError);
  try {
    // This is one past the largest whole amount, since the int64 maximum over 10^4 is
    // 922337203685477.5807.
    Currency::FromString("922337203685478");
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "Currency overflow");
  }
  try {
    Currency::FromString("1.2.3");
    FAIL();
  } catch (const EConvertError& e) {
    // The message quotes the rejected text.
    EXPECT_STREQ(e.what(), "'1.2.3' is not a valid currency value");
  }
}

}  // namespace
}  // namespace qv
