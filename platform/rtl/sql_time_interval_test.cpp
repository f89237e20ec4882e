/*
 * Tests TQvSQLTimeIntervalData through its public calls: text read and written both ways,
 * normalization of raw records, the 25-byte stored form with damaged bytes, arithmetic against
 * time stamps, and arithmetic and comparison between intervals. Table cases check each value in
 * both directions, so a form Parse accepts but AsString cannot reproduce, or the reverse, shows up
 * as a mismatch. A seeded random test checks that decoding arbitrary bytes either raises
 * EConvertError or yields a value whose text parses back to an equal value.
 */
#include "platform/rtl/sql_time_interval.h"

#include <gtest/gtest.h>

#include <random>

namespace qv {
namespace {

using IK = TQvSQLTimeIntervalKind;

TEST(TQvSQLTimeIntervalData, TextBothWays) {
  struct Case {
    const char* text;
    IK kind;    // given to Parse
    IK parsed;  // kind of the result
    const char* back;
    // Months for year-month kinds, milliseconds for day-time kinds; "1 02:03:04.5" gives 86400000
    // + 7200000 + 180000 + 4000 + 500 = 93784500.
    std::int64_t total;  // months or milliseconds
  };
  const Case cases[] = {
      {"1-6", IK::itUnknown, IK::itYear2Month, "1-6", 18},
      {"-2-11", IK::itUnknown, IK::itYear2Month, "-2-11", -35},
      {"5", IK::itYear, IK::itYear, "5", 60},
      {"30", IK::itMonth, IK::itMonth, "30", 30},
      {"1 02:03:04.5", IK::itUnknown, IK::itDay2Second, "1 02:03:04.500", 93784500},
      {"1 2", IK::itUnknown, IK::itDay2Hour, "1 02", 93600000},
      {"1 2:30", IK::itUnknown, IK::itDay2Minute, "1 02:30", 95400000},
      {"3", IK::itUnknown, IK::itDay, "3", 259200000},
      {"2.25", IK::itUnknown, IK::itSecond, "2.250", 2250},
      {"26:00", IK::itUnknown, IK::itHour2Minute, "26:00", 93600000},
      {"-0:00:01", IK::itUnknown, IK::itHour2Second, "-0:00:01", -1000},
      {"5:30", IK::itMinute2Second, IK::itMinute2Second, "5:30", 330000},
      {"90", IK::itMinute, IK::itMinute, "90", 5400000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = TQvSQLTimeIntervalData::Parse(c.text, c.kind);
    EXPECT_EQ(d.Kind(), c.parsed);
    EXPECT_EQ(d.AsString(), c.back);
    // Only the total of the kind's own family is asked for, since the other one raises for a
    // mismatched kind.
    EXPECT_EQ(IsYearMonthKind(d.Kind()) ? d.TotalMonths() : d.TotalMSecs(), c.total);
    // Parsing the output again with the parsed kind must rebuild an equal record.
    EXPECT_EQ(TQvSQLTimeIntervalData::Parse(d.AsString(), d.Kind()), d);
  }
  // Rejected shapes include a month of 12, an hour of 24 under a day, a minute of 60, four
  // fraction digits, a dangling separator or dot, and a number larger than a 32-bit field can
  // hold.
  for (const char* bad : {"", "x", "1-12", "1 24", "1 2:60", "1:2:3:4", "1.5:2", "1-",
                          "99999999999", "1 2:3:4.", "1 2:3:4.5678"}) {
    TQvSQLTimeIntervalData out;
    EXPECT_FALSE(TQvSQLTimeIntervalData::TryParse(bad, IK::itUnknown, out)) << bad;
  }
  TQvSQLTimeIntervalData out;
  // A given kind limits the accepted shape: "1 2" is day-hour text, so it fails for itHour2Minute,
  // and "1-2" fails for a day-time kind.
  EXPECT_FALSE(TQvSQLTimeIntervalData::TryParse("1 2", IK::itHour2Minute, out));
  EXPECT_FALSE(TQvSQLTimeIntervalData::TryParse("1-2", IK::itDay2Second, out));
  try {
    TQvSQLTimeIntervalData::Parse("abc");
    FAIL();
  } catch (const EConvertError& e) {
    // The message quotes the text exactly as given.
    EXPECT_STREQ(e.what(), "'abc' is not a valid interval value");
  }
}

TEST(TQvSQLTimeIntervalData, RecordsAreNormalized) {
  TQvSQLTimeInterval rec;
  rec.Sign = -1;
  rec.Kind = IK::itDay2Second;
  // Carries run upward: 1500 ms is 1 s + 500, 62 s is 1 min + 2, 62 min is 1 h + 2, 26 h is 1 day
  // + 2, so days become 2.
  rec.Fields = {1, 25, 61, 61, 1500};
  TQvSQLTimeIntervalData d(rec);
  EXPECT_EQ(d.Record().Fields, (std::array<std::uint32_t, 5>{2, 2, 2, 2, 500}));
  EXPECT_EQ(d.Record().Sign, -1);
  rec.Kind = IK::itYear2Month;
  rec.Sign = 1;
  // Twenty-five months carry to 2 years and 1 month, so years become 3.
  rec.Fields = {1, 25, 0, 0, 0};
  EXPECT_EQ(TQvSQLTimeIntervalData(rec).Record().Fields,
            (std::array<std::uint32_t, 5>{3, 1, 0, 0, 0}));
  // A value past the last enumerator must be refused by the constructor as well as by the byte
  // decoder.
  rec.Kind = static_cast<IK>(99);
  EXPECT_THROW(TQvSQLTimeIntervalData{rec}, EConvertError);
  rec.Kind = IK::itDay;
  rec.Sign = 2;
  EXPECT_THROW(TQvSQLTimeIntervalData{rec}, EConvertError);
  // The hour field of an hour-led kind is unbounded; an overflowing leading field raises.
  EXPECT_EQ(TQvSQLTimeIntervalData::FromMSecs(100 * 3600000LL, IK::itHour2Minute).AsString(),
            "100:00");
  // 5000000000000 ms is 5000000000 seconds, more than a 32-bit seconds field holds.
  EXPECT_THROW(TQvSQLTimeIntervalData::FromMSecs(5000000000000LL, IK::itSecond), EConvertError);
}

TEST(TQvSQLTimeIntervalData, BytesRoundTripAndRejectDamage) {
  // Layout checked below: sign at 0, the Kind int32 at 1..4, then Days at 5, Hours at 9, Minutes
  // at 13, Seconds at 17 and Fractions at 21.
  auto d = TQvSQLTimeIntervalData::Parse("-1 02:03:04.005");
  std::uint8_t bytes[kSQLTimeIntervalBytes];
  SQLTimeIntervalToBytes(d.Record(), bytes);
  EXPECT_EQ(bytes[0], 0xFF);
  EXPECT_EQ(bytes[1], static_cast<int>(IK::itDay2Second));
  EXPECT_EQ(bytes[5], 1);
  EXPECT_EQ(bytes[21], 5);
  EXPECT_EQ(SQLTimeIntervalFromBytes(bytes), d.Record());

  std::uint8_t zero[kSQLTimeIntervalBytes] = {};
  EXPECT_EQ(SQLTimeIntervalFromBytes(zero), kNullSQLTimeInterval);
  EXPECT_TRUE(TQvSQLTimeIntervalData(SQLTimeIntervalFromBytes(zero)).IsNull());

  // 14 is one past itMinute2Second, the last of the 14 enumerators.
  bytes[1] = 14;  // no such kind
  EXPECT_THROW(SQLTimeIntervalFromBytes(bytes), EConvertError);
  bytes[1] = 0;
  // The top byte of the Kind int32 makes the kind negative, so it is outside the enumeration too.
  bytes[4] = 0x80;
  EXPECT_THROW(SQLTimeIntervalFromBytes(bytes), EConvertError);
  bytes[4] = 0;
  bytes[0] = 5;  // no such sign
  EXPECT_THROW(SQLTimeIntervalFromBytes(bytes), EConvertError);
}

// Bytes from a damaged file either raise EConvertError or give a usable value.
TEST(TQvSQLTimeIntervalData, RandomBytesNeverCrash) {
  // A fixed seed keeps the 2000 byte patterns the same on every run.
  std::mt19937 rng(11);
  int usable = 0;
  for (int n = 0; n < 2000; ++n) {
    std::uint8_t bytes[kSQLTimeIntervalBytes];
    for (auto& b : bytes) {
      b = static_cast<std::uint8_t>(rng());
    }
    // Restricts the sign byte to 0xFF, 0 or 1, that is -1, 0 and 1, so most failures come from the
    // kind and the fields.
    bytes[0] = static_cast<std::uint8_t>(bytes[0] % 3 - 1);
    // Kinds 14 and 15 are reachable, so some patterns must be rejected.
    bytes[1] = static_cast<std::uint8_t>(bytes[1] % 16);
    // Every 50th pattern puts a 1 in the upper kind bytes, pushing the kind far out of range.
    bytes[2] = bytes[3] = bytes[4] = static_cast<std::uint8_t>(n % 50 == 0 ? 1 : 0);
    try {
      TQvSQLTimeIntervalData d(SQLTimeIntervalFromBytes(bytes));
      std::string text = d.AsString();
      if (!d.IsNull()) {
        // Compare checks equal value rather than an identical record.
        EXPECT_EQ(TQvSQLTimeIntervalData::Parse(text, d.Kind()).Compare(d), 0) << text;
      }
      ++usable;
    } catch (const EConvertError&) {
    }
  }
  // Only EConvertError is caught, so any other exception fails the test; at least a quarter of the
  // patterns must give a value.
  EXPECT_GT(usable, 500);
}

TEST(TQvSQLTimeIntervalData, TimeStampArithmetic) {
  struct Case {
    TSQLTimeStamp ts;
    const char* interval;
    TSQLTimeStamp sum;
  };
  // "-0-3" from March crosses back into the previous year, and "-1 02" takes 26 hours off
  // 2024-03-01 01:00, passing through the leap day to 2024-02-28 23:00.
  const Case cases[] = {
      {{2024, 1, 31, 0, 0, 0, 0}, "0-1", {2024, 2, 29, 0, 0, 0, 0}},  // clamped to month end
      {{2023, 1, 31, 0, 0, 0, 0}, "0-1", {2023, 2, 28, 0, 0, 0, 0}},
      {{2024, 2, 29, 0, 0, 0, 0}, "1-0", {2025, 2, 28, 0, 0, 0, 0}},
      {{2024, 3, 15, 10, 0, 0, 0}, "-0-3", {2023, 12, 15, 10, 0, 0, 0}},
      {{2024, 12, 31, 23, 59, 59, 999}, "0 00:00:00.001", {2025, 1, 1, 0, 0, 0, 0}},
      {{2024, 3, 1, 1, 0, 0, 0}, "-1 02", {2024, 2, 28, 23, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    auto d = TQvSQLTimeIntervalData::Parse(c.interval);
    EXPECT_EQ(d.AddTo(c.ts), c.sum);
    // Only day-time kinds reverse exactly: clamping a year-month result to the month end loses the
    // original day (2024-02-29 minus 1 month is 2024-01-29, not 01-31).
    if (IsDayTimeKind(d.Kind())) {
      EXPECT_EQ(d.SubtractFrom(c.sum), c.ts);
      // Difference(sum, ts) is sum - ts, which must equal the interval added.
      EXPECT_EQ(TQvSQLTimeIntervalData::Difference(c.sum, c.ts).TotalMSecs(), d.TotalMSecs());
    }
  }
  TSQLTimeStamp last{9999, 12, 31, 0, 0, 0, 0};
  // One day or one month past 9999-12-31 leaves years 1..9999.
  EXPECT_THROW(TQvSQLTimeIntervalData::Parse("1").AddTo(last), EConvertError);
  EXPECT_THROW(TQvSQLTimeIntervalData::Parse("0-1").AddTo(last), EConvertError);
  // A non-null interval cannot be added to the null stamp.
  EXPECT_THROW(TQvSQLTimeIntervalData::Parse("1").AddTo(kNullSQLTimeStamp), EConvertError);
  // A null interval returns the stamp unchanged even on the last allowed day.
  EXPECT_EQ(TQvSQLTimeIntervalData().AddTo(last), last);
}

TEST(TQvSQLTimeIntervalData, IntervalArithmeticAndCompare) {
  // Steps below: 10:00 + 20:30 = 30.5 h = "1 06:30"; minus 48 h = -17.5 h; negated and tripled =
  // 52.5 h = "2 04:30"; divided by -7 = -7.5 h.
  auto d = TQvSQLTimeIntervalData::Parse("0 10:00");
  d.Increment(TQvSQLTimeIntervalData::Parse("0 20:30"));
  EXPECT_EQ(d.AsString(), "1 06:30");
  d.Decrement(TQvSQLTimeIntervalData::Parse("2 00:00"));
  EXPECT_EQ(d.AsString(), "-0 17:30");
  d.Negate();
  d.Multiply(3);
  EXPECT_EQ(d.AsString(), "2 04:30");
  d.Divide(-7);
  EXPECT_EQ(d.AsString(), "-0 07:30");
  // 7.5 h is 27000000 ms; divided by 7 that is 3857142.857, truncated toward zero to 3857142 ms =
  // 1 h 4 min 17 s 142 ms.
  d.Divide(7);
  EXPECT_EQ(d.AsString(), "-0 01:04:17.142");
  EXPECT_THROW(d.Divide(0), EConvertError);

  auto ym = TQvSQLTimeIntervalData::Parse("1-6");
  // Eighteen months divided by 4 is 4.5, truncated to 4.
  ym.Divide(4);
  EXPECT_EQ(ym.AsString(), "0-4");
  EXPECT_THROW(ym.Increment(d), EConvertError);
  EXPECT_THROW(ym.Compare(d), EConvertError);

  // 4000000000 days fits the 32-bit day field; doubling it does not, and times 100 the total
  // 3.456e19 ms passes the int64 range.
  auto big = TQvSQLTimeIntervalData::FromMSecs(4000000000LL * 86400000);
  EXPECT_THROW(big.Multiply(2), EConvertError);          // the day field overflows
  EXPECT_THROW(big.Multiply(100), EConvertError);        // the millisecond total overflows
  EXPECT_EQ(big.TotalMSecs(), 4000000000LL * 86400000);  // a failed operation changes nothing

  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  const Case cases[] = {
      {"1 00", "24:00", 0},
      {"-0:01", "0:01", -1},
      {"1-0", "0-11", 1},
      {"2.5", "2.500", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    auto a = TQvSQLTimeIntervalData::Parse(c.a);
    auto b = TQvSQLTimeIntervalData::Parse(c.b);
    EXPECT_EQ(a.Compare(b), c.sign);
    EXPECT_EQ(b.Compare(a), -c.sign);
  }
  // Null sorts below every value, even a negative one.
  EXPECT_EQ(TQvSQLTimeIntervalData().Compare(TQvSQLTimeIntervalData::Parse("-5")), -1);
}

}  // namespace
}  // namespace qv
