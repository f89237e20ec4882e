/*
 * Tests the date-time conversions in both directions: calendar parts to date-time numbers and day
 * numbers, date-times to time stamps, text formatting and parsing, and the TSQLTimeStamp record
 * with its text, byte and millisecond forms. Each table runs every case through a conversion and
 * its inverse, so a change to one direction shows up as a failed round trip. Throwing forms must
 * raise EConvertError on invalid input and the Try forms must return false.
 */
#include "platform/rtl/date_time.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/rtl/sql_timestamp.h"

namespace qv {
namespace {

// Calendar dates and their date-time numbers, across the whole range.
TEST(DateTime, EncodeDecodeDates) {
  // In every case day_number equals dt + 693594: 0 gives 693594 for 1899-12-30, and -693593 gives
  // 1 for 0001-01-01.
  struct Case {
    int y, m, d;
    double dt;
    std::int32_t day_number;
  };
  const Case cases[] = {
      {1899, 12, 30, 0, 693594},        {1899, 12, 29, -1, 693593},   {1, 1, 1, -693593, 1},
      {9999, 12, 31, 2958465, 3652059}, {2000, 2, 29, 36585, 730179}, {1900, 3, 1, 61, 693655},
      {2024, 2, 29, 45351, 738945},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.y << "-" << c.m << "-" << c.d);
    EXPECT_EQ(EncodeDate(c.y, c.m, c.d), c.dt);
    std::int32_t n = 0;
    ASSERT_TRUE(TryDateToDayNumber(c.y, c.m, c.d, n));
    EXPECT_EQ(n, c.day_number);
    int y, m, d;
    DecodeDate(c.dt, y, m, d);
    // Packs the parts into one number so that one check covers all three; 2024-02-29 becomes
    // 20240229.
    EXPECT_EQ(y * 10000 + m * 100 + d, c.y * 10000 + c.m * 100 + c.d);
  }
}

TEST(DateTime, RejectsInvalidParts) {
  struct Case {
    int y, m, d;
  };
  // 1900 is not a leap year although it is divisible by 4. Years 0 and 10000 lie outside the
  // range. 2024-04-31 has a valid month but an invalid day.
  const Case cases[] = {{1900, 2, 29}, {2023, 2, 29}, {0, 1, 1},   {10000, 1, 1},
                        {2024, 13, 1}, {2024, 4, 31}, {2024, 1, 0}};
  for (const auto& c : cases) {
    TDateTime out = 0;
    EXPECT_FALSE(TryEncodeDate(c.y, c.m, c.d, out)) << c.y << "-" << c.m << "-" << c.d;
  }
  try {
    EncodeDate(2023, 2, 29);
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "Invalid argument to date encode");
  }
  EXPECT_THROW(EncodeTime(24, 0, 0, 0), EConvertError);
  EXPECT_THROW(EncodeTime(0, 0, 60, 0), EConvertError);
  EXPECT_THROW(EncodeTime(0, 0, 0, 1000), EConvertError);
}

// Negative date-times: the whole part is the day, the fraction's absolute value the time.
TEST(DateTime, TimeStampsOfDateTimes) {
  struct Case {
    double dt;
    std::int32_t date;
    std::int32_t time;
  };
  // -1.25 splits into day -1, which is 693593, and 0.25 of a day, which is 0.25 * 86400000 =
  // 21600000 ms, or 06:00.
  const Case cases[] = {
      {0, 693594, 0},
      {-1.25, 693593, 21600000},
      {1.5, 693595, 43200000},
      {-693593, 1, 0},
      {2958465 + 86399999.0 / 86400000, 3652059, 86399999},
      {0.9999999999, 693595, 0},   // rounds up to midnight of the next day, never 24:00
      {-0.9999999999, 693593, 0},  // and away from zero before 1899-12-30
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dt);
    TTimeStamp ts = DateTimeToTimeStamp(c.dt);
    EXPECT_EQ(ts.Date, c.date);
    EXPECT_EQ(ts.Time, c.time);
    EXPECT_EQ(TimeStampToMSecs(ts), static_cast<std::int64_t>(c.date) * kMSecsPerDay + c.time);
    EXPECT_EQ(MSecsToTimeStamp(TimeStampToMSecs(ts)), ts);
    EXPECT_NEAR(TimeStampToDateTime(ts), c.dt, 1e-8);
  }
  int h, n, s, ms;
  DecodeTime(0.9999999999, h, n, s, ms);
  // Packed as hh nn ss mmm, so 0 means 00:00:00.000. DecodeTime, like the stamp, rounds up to the
  // next midnight rather than giving hour 24.
  EXPECT_EQ(h * 10000000 + n * 100000 + s * 1000 + ms, 0);
}

TEST(DateTime, OutOfRangeValuesRaise) {
  // -693594 is one day before 0001-01-01 and 2958466 is one day after 9999-12-31. Huge and NaN
  // values also raise.
  for (double dt : {-693594.0, 2958466.0, 1e300, std::nan("")}) {
    EXPECT_THROW(DateTimeToTimeStamp(dt), EConvertError) << dt;
  }
  // Millisecond counts must fall on day numbers 1 to 3652059, so 0, negatives and the start of day
  // 3652060 are rejected.
  EXPECT_THROW(MSecsToTimeStamp(0), EConvertError);
  EXPECT_THROW(MSecsToTimeStamp(-5), EConvertError);
  EXPECT_THROW(MSecsToTimeStamp(3652060LL * kMSecsPerDay), EConvertError);
  EXPECT_THROW(TimeStampToMSecs(TTimeStamp{kMSecsPerDay, 5}), EConvertError);
  EXPECT_THROW(TimeStampToDateTime(TTimeStamp{0, 0}), EConvertError);
}

TEST(DateTime, TextBothWays) {
  struct Case {
    double dt;
    const char* text;
  };
  // The date alone is printed when the time is midnight. The time alone is printed when the whole
  // part is 0 but the fraction is not, and 0 itself prints as a date. Milliseconds appear only
  // when they are not zero.
  const Case cases[] = {
      {EncodeDate(2024, 2, 29), "2024-02-29"},
      {EncodeDate(2024, 2, 29) + EncodeTime(10, 30, 0, 0), "2024-02-29 10:30:00"},
      {EncodeTime(10, 30, 0, 250), "10:30:00.250"},
      {-1.25, "1899-12-29 06:00:00"},
      {EncodeDate(1, 1, 1), "0001-01-01"},
      {0, "1899-12-30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DateTimeToStr(c.dt), c.text);
    EXPECT_NEAR(StrToDateTime(c.text), c.dt, 1e-9);
  }
  struct Parse {
    const char* text;
    bool ok;
    double dt;
  };
  // Parsing trims outer spaces and allows one-digit parts and up to three fraction digits. A date
  // may use '/' or '-' but not both. A 'T' separator, hour 24 and a date without its day are
  // rejected.
  const Parse parses[] = {
      {" 2024/02/29 ", true, EncodeDate(2024, 2, 29)},
      {"2024-2-9 1:02", true, EncodeDate(2024, 2, 9) + EncodeTime(1, 2, 0, 0)},
      {"10:00:00.5", true, EncodeTime(10, 0, 0, 500)},
      {"2024-02-30", false, 0},
      {"2024-02", false, 0},
      {"2024-02/01", false, 0},
      {"24:00", false, 0},
      {"10:00:00.1234", false, 0},
      {"2024-02-29T10:00", false, 0},
      {"", false, 0},
  };
  for (const auto& p : parses) {
    SCOPED_TRACE(p.text);
    TDateTime dt = 0;
    EXPECT_EQ(TryStrToDateTime(p.text, dt), p.ok);
    if (p.ok) {
      EXPECT_NEAR(dt, p.dt, 1e-9);
    }
  }
  try {
    StrToDateTime("x");
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'x' is not a valid date and time");
  }
}

TEST(TSQLTimeStamp, RoundTrips) {
  struct Case {
    TSQLTimeStamp ts;
    const char* text;
  };
  // 1600-02-29 and 1899-12-29 lie before 1899-12-30, so their round trip through
  // SQLTimeStampToDateTime passes through negative date-times.
  const Case cases[] = {
      {{1, 1, 1, 0, 0, 0, 0}, "0001-01-01"},
      {{9999, 12, 31, 23, 59, 59, 999}, "9999-12-31 23:59:59.999"},
      {{2024, 2, 29, 12, 0, 0, 0}, "2024-02-29 12:00:00"},
      {{1899, 12, 29, 6, 0, 0, 0}, "1899-12-29 06:00:00"},
      {{1600, 2, 29, 0, 0, 1, 0}, "1600-02-29 00:00:01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SQLTimeStampToStr(c.ts), c.text);
    EXPECT_EQ(StrToSQLTimeStamp(c.text), c.ts);
    EXPECT_EQ(DateTimeToSQLTimeStamp(SQLTimeStampToDateTime(c.ts)), c.ts);
    EXPECT_EQ(MSecsToSQLTimeStamp(SQLTimeStampToMSecs(c.ts)), c.ts);
    std::uint8_t bytes[kSQLTimeStampBytes];
    SQLTimeStampToBytes(c.ts, bytes);
    EXPECT_EQ(SQLTimeStampFromBytes(bytes), c.ts);
  }
  EXPECT_EQ(SQLTimeStampToStr(kNullSQLTimeStamp), "");
  EXPECT_EQ(StrToSQLTimeStamp("  "), kNullSQLTimeStamp);
}

TEST(TSQLTimeStamp, ByteLayoutIsLittleEndianFields) {
  TSQLTimeStamp ts{-2, 0x0102, 3, 4, 5, 6, 0x0A0B0C0D};
  std::uint8_t bytes[kSQLTimeStampBytes];
  SQLTimeStampToBytes(ts, bytes);
  // Each field is little-endian: year -2 as FE FF, then five 16-bit fields, then the 32-bit
  // fraction as 0D 0C 0B 0A, 16 bytes in all.
  const std::uint8_t expected[kSQLTimeStampBytes] = {0xFE, 0xFF, 0x02, 0x01, 3,    0,    4,   0, 5,
                                                     0,    6,    0,    0x0D, 0x0C, 0x0B, 0x0A};
  for (std::size_t i = 0; i < kSQLTimeStampBytes; ++i) {
    EXPECT_EQ(bytes[i], expected[i]) << i;
  }
}

TEST(TSQLTimeStamp, InvalidStampsRaiseAndCompareInOrder) {
  const TSQLTimeStamp bad[] = {
      {2023, 2, 29, 0, 0, 0, 0}, {2024, 0, 1, 0, 0, 0, 0},    {2024, 1, 1, 24, 0, 0, 0},
      {2024, 1, 1, 0, 60, 0, 0}, {2024, 1, 1, 0, 0, 0, 1000}, {0, 1, 1, 0, 0, 0, 0},
      {-5, 1, 1, 0, 0, 0, 0},
  };
  for (const auto& ts : bad) {
    EXPECT_FALSE(IsValidSQLTimeStamp(ts));
    EXPECT_THROW(SQLTimeStampToDateTime(ts), EConvertError);
    EXPECT_THROW(SQLTimeStampToMSecs(ts), EConvertError);
  }
  // An empty date part is a time of day (as a time column reads), not an invalid stamp.
  TSQLTimeStamp time_only{0, 0, 0, 10, 30, 0, 250};
  EXPECT_TRUE(IsValidSQLTimeStamp(time_only));
  // 10:30:00.250 is 10.5 * 3600 + 0.25 seconds, divided by 86400 to give a fraction of a day with
  // a zero whole part.
  EXPECT_DOUBLE_EQ(SQLTimeStampToDateTime(time_only), (10.5 * 3600 + 0.25) / 86400.0);
  EXPECT_EQ(SQLTimeStampToStr(time_only), "10:30:00.250");
  TSQLTimeStamp a{2024, 1, 1, 0, 0, 0, 1};
  TSQLTimeStamp b{2024, 1, 1, 0, 0, 1, 0};
  EXPECT_EQ(SQLTimeStampCompare(a, b), -1);
  EXPECT_EQ(SQLTimeStampCompare(b, a), 1);
  EXPECT_EQ(SQLTimeStampCompare(a, a), 0);
  // The null stamp sorts before the earliest valid date.
  EXPECT_EQ(SQLTimeStampCompare(kNullSQLTimeStamp, TSQLTimeStamp{1, 1, 1, 0, 0, 0, 0}), -1);
}

}  // namespace
}  // namespace qv
