/*
 * Tests the decimal record API: text parsing and printing, the record layout, limits, damaged
 * records, comparison, rounding, normalization, conversions to and from numbers, arithmetic and
 * byte serialization. Most tests build records with StrToBcd and check the results as text through
 * BcdToStr, so the expectations read as decimal strings. The Record helper writes the precision,
 * the sign-and-places byte and the digit bytes directly, so a test can build records that parsing
 * never produces. The random test runs byte blobs through BcdFromBytes and requires only that each
 * operation either finishes or throws EBcdError.
 */
#include "platform/rtl/bcd.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace qv {
namespace {

// Builds a record field by field, writing the listed bytes into Fraction from index 0; the other
// bytes keep whatever a default TBcd holds.
TBcd Record(std::uint8_t precision, std::uint8_t sign_places, std::initializer_list<int> bytes) {
  TBcd b;
  b.Precision = precision;
  b.SignSpecialPlaces = sign_places;
  std::size_t i = 0;
  for (int v : bytes) {
    b.Fraction[i++] = static_cast<std::uint8_t>(v);
  }
  return b;
}

// Text -> record -> text; the record layout is checked for the first cases.
TEST(TBcd, TextRoundTripsAndLayout) {
  // One case holds the input text, its expected printed form, and the precision and scale the
  // parsed record must report.
  struct Case {
    const char* text;
    const char* back;
    int precision;
    int scale;
  };
  // Leading integer zeros are dropped ("007" has precision 1) but trailing fraction zeros are kept
  // ("123.40" has precision 5, scale 2). An exponent moves the point, so " +1.5e2 " becomes 150
  // with scale 0, and "-0" prints without a sign.
  const Case cases[] = {
      {"123.456", "123.456", 6, 3},
      {"-0.5", "-0.5", 1, 1},
      {"0", "0", 1, 0},
      {"-0", "0", 1, 0},
      {"0.00", "0.00", 2, 2},
      {"007", "7", 1, 0},
      {"123.40", "123.40", 5, 2},
      {"0.05", "0.05", 2, 2},
      {" +1.5e2 ", "150", 3, 0},
      {"1.5e-3", "0.0015", 4, 4},
      {"1234567890123456789012345678901234567890123456789012345678901234",
       "1234567890123456789012345678901234567890123456789012345678901234", 64, 0},
      {"0.123456789012345678901234567890123456789012345678901234567890123",
       "0.123456789012345678901234567890123456789012345678901234567890123", 63, 63},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TBcd b = StrToBcd(c.text);
    EXPECT_EQ(BcdToStr(b), c.back);
    EXPECT_EQ(BcdPrecision(b), c.precision);
    EXPECT_EQ(BcdScale(b), c.scale);
    // Parsing the printed text must give back an equal record, so printing loses nothing the
    // record holds, trailing zeros included.
    EXPECT_EQ(StrToBcd(BcdToStr(b)), b);
  }
  // Digits are packed two to a byte, high nibble first, and the second field carries the scale: 3
  // for "123.456".
  EXPECT_EQ(StrToBcd("123.456"), Record(6, 3, {0x12, 0x34, 0x56}));
  // 0x81 is the sign bit with one place. The three digits 1, 2, 5 leave the low nibble of the
  // second byte as 0.
  EXPECT_EQ(StrToBcd("-12.5"), Record(3, 0x81, {0x12, 0x50}));
}

TEST(TBcd, LimitsAndBadText) {
  // 65 integer digits cannot be held; extra fraction digits are rounded away.
  EXPECT_THROW(StrToBcd(std::string(65, '9')), EBcdOverflowError);
  // The input has 65 digits. The 64th fraction digit is dropped, and since it is 6 the last kept
  // zero rounds up to 1.
  EXPECT_EQ(BcdToStr(StrToBcd("1." + std::string(63, '0') + "6")),
            "1." + std::string(62, '0') + "1");
  // The expected text keeps 63 fraction digits, and the dropped fives round the last kept five up
  // to 6.
  EXPECT_EQ(BcdToStr(StrToBcd("0." + std::string(64, '5'))), "0." + std::string(62, '5') + "6");
  // Each string must be rejected without an exception: empty text, a lone sign or point, two
  // points, trailing letters, an exponent with no digits, hex and a comma.
  for (const char* bad : {"", "-", ".", "1.2.3", "12a", "1e", "0x12", "1,5"}) {
    TBcd out;
    EXPECT_FALSE(TryStrToBcd(bad, out)) << bad;
  }
  try {
    StrToBcd("abc");
    FAIL();
  } catch (const EBcdError& e) {
    // The message quotes the rejected text.
    EXPECT_STREQ(e.what(), "'abc' is not a valid BCD value");
  }
}

TEST(TBcd, DamagedRecordsRaise) {
  // The first and last records declare a precision above 64 (65 and 255). The middle two hold a
  // nibble above 9 in a digit that the precision covers.
  const TBcd bad[] = {
      Record(65, 0, {}),     // too many digits
      Record(2, 0, {0x1A}),  // a nibble above 9
      Record(1, 0, {0xF0}),
      Record(255, 0x3F, {}),
  };
  // Every bad record must fail BcdIsValid, and printing, comparing and converting must each throw
  // rather than return a value.
  for (const auto& b : bad) {
    EXPECT_FALSE(BcdIsValid(b));
    EXPECT_THROW(BcdToStr(b), EBcdError);
    EXPECT_THROW(BcdCompare(b, kNullBcd), EBcdError);
    EXPECT_THROW(BcdToDouble(b), EBcdError);
  }
  // Nibbles past the precision are not read.
  EXPECT_EQ(BcdToStr(Record(1, 0, {0x1F})), "1");
  // The null record reads as zero; more places than digits are leading fraction zeros.
  EXPECT_EQ(BcdToStr(kNullBcd), "0");
  // One digit, 5, with three places reads as 0.005, so the places may exceed the precision.
  EXPECT_EQ(BcdToStr(Record(1, 3, {0x50})), "0.005");
}

// Records read from damaged files: every operation either works or raises EBcdError, and
// never reads outside the record (the sanitizers watch this).
TEST(TBcd, RandomRecordsNeverCrash) {
  // The fixed seed makes every run draw the same thousand records.
  std::mt19937 rng(7);
  for (int n = 0; n < 1000; ++n) {
    std::uint8_t bytes[kBcdBytes];
    for (auto& b : bytes) {
      b = static_cast<std::uint8_t>(rng());
    }
    // The precision byte is limited to 0..71, so most records claim a plausible digit count and
    // some claim more than 64.
    bytes[0] = static_cast<std::uint8_t>(bytes[0] % 72);  // mostly plausible precisions
    if (n % 2 == 0) {
      // Each nibble from byte 2 on is folded into 0..9, for example 0xAB becomes 0x01. Bytes 0 and
      // 1 stay random.
      for (std::size_t i = 2; i < kBcdBytes; ++i) {  // half of them with decimal digits only
        bytes[i] = static_cast<std::uint8_t>((bytes[i] >> 4) % 10 << 4 | (bytes[i] & 0xF) % 10);
      }
    }
    TBcd b = BcdFromBytes(bytes);
    try {
      std::string text = BcdToStr(b);
      EXPECT_TRUE(BcdIsValid(b));
      // The check uses BcdCompare rather than record equality, since the reparsed record may hold
      // the value with a different layout.
      EXPECT_EQ(BcdCompare(StrToBcd(text), b), 0) << text;
      BcdAdd(b, b);
      BcdMultiply(b, StrToBcd("0.5"));
      BcdRound(b, 2);
    } catch (const EBcdError&) {
    }
  }
}

TEST(TBcd, CompareByValue) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  const Case cases[] = {
      {"1.5", "1.50", 0}, {"-0", "0", 0},     {"-1", "1", -1},      {"-2", "-10", 1},
      {"0.001", "0", 1},  {"10", "9.999", 1}, {"-0.5", "-0.4", -1}, {"123", "123.0001", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(BcdCompare(StrToBcd(c.a), StrToBcd(c.b)), c.sign);
    EXPECT_EQ(BcdCompare(StrToBcd(c.b), StrToBcd(c.a)), -c.sign);
  }
}

// The digit-wise compare against the sign of the difference, over records with leading
// zeros, missing leading fraction zeros and trailing zeros.
TEST(TBcd, CompareAgreesWithSubtraction) {
  // Each value is also widened to precision 40 and scale 5, which adds leading zero digits; values
  // that do not fit are not added twice.
  std::vector<TBcd> values;
  for (const char* t : {"0", "-0.000", "1", "-1", "0.005", "0.05", "10", "9.99", "-10.01", "123.45",
                        "123.450", "-123.4", "99999999999999999999.5", "1e-40"}) {
    TBcd b = StrToBcd(t);
    values.push_back(b);
    TBcd wide;
    if (NormalizeBcd(b, wide, 40, 5)) {
      values.push_back(wide);  // leading zero digits
    }
  }
  values.push_back(Record(1, 3, {0x50}));  // 0.005 held as one digit
  values.push_back(kNullBcd);
  // Every ordered pair is checked, including each value against itself, so the digit-wise compare
  // must agree with subtraction for every layout.
  for (const auto& a : values) {
    for (const auto& b : values) {
      SCOPED_TRACE(BcdToStr(a) + " vs " + BcdToStr(b));
      TBcd diff = BcdSubtract(a, b);
      int expected = BcdIsZero(diff) ? 0 : (BcdIsNegative(diff) ? -1 : 1);
      EXPECT_EQ(BcdCompare(a, b), expected);
    }
  }
}

TEST(TBcd, RoundHalfAwayFromZero) {
  struct Case {
    const char* in;
    int places;
    const char* out;
  };
  // Halves round away from zero (2.5 to 3, -2.5 to -3). A carry keeps the places (9.995 to 10.00).
  // Rounding to more places than the value has adds no zeros (1.2 stays 1.2). A negative value
  // that rounds to zero prints unsigned.
  const Case cases[] = {
      {"123.456", 2, "123.46"}, {"123.455", 2, "123.46"}, {"-123.455", 2, "-123.46"},
      {"2.5", 0, "3"},          {"-2.5", 0, "-3"},        {"0.4", 0, "0"},
      {"9.995", 2, "10.00"},    {"1.2", 4, "1.2"},        {"-0.004", 2, "0.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(BcdToStr(BcdRound(StrToBcd(c.in), c.places)), c.out);
  }
}

TEST(TBcd, NormalizeToPrecisionAndScale) {
  struct Case {
    const char* in;
    int precision;
    int places;
    bool ok;
    const char* out;
  };
  // "1234.5" at precision 5 and scale 2 needs six digits, and "999.995" rounds to 1000.00, which
  // also needs six, so both fail. "1.5" at scale 3 is padded to "1.500".
  const Case cases[] = {
      {"123.456", 5, 2, true, "123.46"}, {"1234.5", 5, 2, false, ""},
      {"1.5", 6, 3, true, "1.500"},      {"999.995", 5, 2, false, ""},
      {"-0.1", 32, 1, true, "-0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    TBcd out;
    ASSERT_EQ(NormalizeBcd(StrToBcd(c.in), out, c.precision, c.places), c.ok);
    if (c.ok) {
      EXPECT_EQ(BcdToStr(out), c.out);
      EXPECT_EQ(BcdPrecision(out), c.precision);
      EXPECT_EQ(BcdScale(out), c.places);
    }
  }
  // BcdTrimZeros drops trailing fraction zeros only: the zeros of "100" stay.
  EXPECT_EQ(BcdToStr(BcdTrimZeros(StrToBcd("123.400"))), "123.4");
  EXPECT_EQ(BcdToStr(BcdTrimZeros(StrToBcd("100"))), "100");
}

TEST(TBcd, FromAndToNumbers) {
  struct Case {
    double value;
    const char* text;
  };
  // A double becomes the shortest text that reads back as the same double, so 0.1 carries no
  // binary noise and 0.1 + 0.2 keeps its 17 significant digits. A value as small as 1e-19 becomes
  // "0".
  const Case cases[] = {
      {0.1, "0.1"},  // no binary fraction noise
      {123.456, "123.456"}, {-2.5, "-2.5"},         {1e20, "100000000000000000000"},
      {1e-19, "0"},         {1.5e-7, "0.00000015"}, {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TBcd b = DoubleToBcd(c.value);
    EXPECT_EQ(BcdToStr(b), c.text);
    // Converting back must give exactly the double that parsing the expected text gives.
    EXPECT_EQ(BcdToDouble(b), std::stod(c.text));
  }
  EXPECT_THROW(DoubleToBcd(std::nan("")), EBcdError);
  EXPECT_THROW(DoubleToBcd(1e70), EBcdOverflowError);
  EXPECT_EQ(BcdToStr(Int64ToBcd(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(BcdToStr(UInt64ToBcd(std::numeric_limits<std::uint64_t>::max())),
            "18446744073709551615");
  // BcdToInt64 rounds half away from zero: -2.5 gives -3. ".4" above the int64 maximum rounds down
  // to it, while ".5" would pass it and raises an overflow.
  EXPECT_EQ(BcdToInt64(StrToBcd("-2.5")), -3);
  EXPECT_EQ(BcdToInt64(StrToBcd("9223372036854775807.4")),
            std::numeric_limits<std::int64_t>::max());
  EXPECT_THROW(BcdToInt64(StrToBcd("9223372036854775807.5")), EBcdOverflowError);
  // A raw value of 125000 in ten-thousandths is 12.5.
  EXPECT_EQ(BcdToStr(CurrencyToBcd(Currency::FromRaw(125000))), "12.5");
  // 1.23455 has five fraction digits and rounds to 1.2346, so the raw value is 12346.
  EXPECT_EQ(BcdToCurrency(StrToBcd("1.23455")).Raw(), 12346);
  // 1e15 times 10000 is 1e19, which is above the int64 maximum of about 9.22e18.
  EXPECT_THROW(BcdToCurrency(StrToBcd("1e15")), EBcdOverflowError);
  EXPECT_EQ(BcdToLongDouble(StrToBcd("0.1")), 0.1L);
}

TEST(TBcd, Arithmetic) {
  struct Case {
    char op;
    const char* a;
    const char* b;
    std::string result;
  };
  // A sum keeps the larger scale (124.000). Quotients fill the 64 digits: 1/3 gets 63 fraction
  // digits, 2/3 rounds its last digit to 7, and 100/3 keeps 62 fraction digits after its two
  // integer digits. An exact quotient such as 6/2 prints as "3".
  const Case cases[] = {
      {'+', "123.456", "0.544", "124.000"},
      {'+', "-1.5", "1.25", "-0.25"},
      {'-', "1", "1.000", "0.000"},
      {'-', "-5", "-7.5", "2.5"},
      {'*', "1.5", "-1.5", "-2.25"},
      {'*', "0.1", "0.1", "0.01"},
      {'/', "1", "4", "0.25"},
      {'/', "10", "-4", "-2.5"},
      {'/', "1", "3", "0." + std::string(63, '3')},
      {'/', "2", "3", "0." + std::string(62, '6') + "7"},
      {'/', "100", "3", "33." + std::string(62, '3')},
      {'/', "6", "2", "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + c.op + c.b);
    TBcd a = StrToBcd(c.a);
    TBcd b = StrToBcd(c.b);
    TBcd r = c.op == '+'   ? BcdAdd(a, b)
             : c.op == '-' ? BcdSubtract(a, b)
             : c.op == '*' ? BcdMultiply(a, b)
                           : BcdDivide(a, b);
    EXPECT_EQ(BcdToStr(r), c.result);
  }
  // Dividing by a zero that has places still raises EBcdError.
  EXPECT_THROW(BcdDivide(StrToBcd("1"), StrToBcd("0.00")), EBcdError);
  std::string big(64, '9');
  // 64 nines plus 1 would need 65 integer digits.
  EXPECT_THROW(BcdAdd(StrToBcd(big), StrToBcd("1")), EBcdOverflowError);
  EXPECT_THROW(BcdMultiply(StrToBcd(big), StrToBcd("10")), EBcdOverflowError);
  // A product with too many fraction digits is rounded to fit 64 digits.
  std::string third = "0." + std::string(40, '3');
  // Two 40-place factors would give 80 fraction digits, so the product is rounded down to 63.
  EXPECT_EQ(BcdPrecision(BcdMultiply(StrToBcd(third), StrToBcd(third))), 63);
  // Negating zero must not print as "-0".
  EXPECT_EQ(BcdToStr(BcdNegate(StrToBcd("0"))), "0");
  EXPECT_EQ(BcdToStr(BcdNegate(StrToBcd("1.50"))), "-1.50");
}

// Short operands take a 128-bit path; the same values held with 40 digits take the general
// one. Both must give the same numbers.
TEST(TBcd, ShortAndWideOperandsAgree) {
  // All texts have 19 significant digits or fewer, which keeps them on the short path.
  const char* texts[] = {"0",
                         "1",
                         "-1",
                         "0.5",
                         "-2.25",
                         "12345.6789",
                         "9999999999999999999",
                         "-0.0000000000000000001",
                         "1234567890.123456789",
                         "7"};
  for (const char* ta : texts) {
    for (const char* tb : texts) {
      SCOPED_TRACE(std::string(ta) + " op " + tb);
      TBcd a = StrToBcd(ta);
      TBcd b = StrToBcd(tb);
      TBcd wa, wb;
      ASSERT_TRUE(NormalizeBcd(a, wa, 60, 20));
      ASSERT_TRUE(NormalizeBcd(b, wb, 60, 20));
      ASSERT_GT(BcdPrecision(wa), 19);
      // The wide results carry 20 places, so both sides are trimmed before comparing text.
      EXPECT_EQ(BcdToStr(BcdTrimZeros(BcdAdd(a, b))), BcdToStr(BcdTrimZeros(BcdAdd(wa, wb))));
      EXPECT_EQ(BcdToStr(BcdTrimZeros(BcdSubtract(a, b))),
                BcdToStr(BcdTrimZeros(BcdSubtract(wa, wb))));
      EXPECT_EQ(BcdToStr(BcdTrimZeros(BcdMultiply(a, b))),
                BcdToStr(BcdTrimZeros(BcdMultiply(wa, wb))));
    }
  }
  // Results keep the scale rules: the sum has the larger scale, the product the sum of both.
  EXPECT_EQ(BcdToStr(BcdAdd(StrToBcd("1.5"), StrToBcd("2.25"))), "3.75");
  // The product's scale is 2 + 1 = 3, so the trailing zeros stay.
  EXPECT_EQ(BcdToStr(BcdMultiply(StrToBcd("1.50"), StrToBcd("2.0"))), "3.000");
  EXPECT_EQ(BcdToStr(BcdSubtract(StrToBcd("0.001"), StrToBcd("0.001"))), "0.000");
}

TEST(TBcd, BytesRoundTrip) {
  // -98765.4321 has 9 digits and 4 places. The digits pack as 98 76 54 32 10 from byte 2, and byte
  // 1 is the sign bit with 4.
  TBcd b = StrToBcd("-98765.4321");
  std::uint8_t bytes[kBcdBytes];
  BcdToBytes(b, bytes);
  EXPECT_EQ(bytes[0], 9);
  EXPECT_EQ(bytes[1], 0x84);
  EXPECT_EQ(bytes[2], 0x98);
  EXPECT_EQ(bytes[6], 0x10);
  EXPECT_EQ(BcdFromBytes(bytes), b);
}

}  // namespace
}  // namespace qv
