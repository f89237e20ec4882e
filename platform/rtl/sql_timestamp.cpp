/*
 * Converts SQL time stamps to and from the date-time library's TTimeStamp, TDateTime and
 * millisecond forms, and compares, formats, parses and encodes them. Each conversion out goes
 * through SQLTimeStampToTimeStamp, which validates first, and each conversion in ends in
 * TimeStampToSQLTimeStamp, so the other converters only chain these two. The byte coding copies
 * the fields little-endian and checks nothing.
 */
#include "platform/rtl/sql_timestamp.h"

#include <tuple>

#include "platform/rtl/float_text.h"

namespace qv {
namespace {

[[noreturn]] void Invalid() {
  throw EConvertError("Invalid SQL time stamp");
}

}  // namespace

bool IsTimeOnlySQLTimeStamp(const TSQLTimeStamp& ts) {
  return ts.Year == 0 && ts.Month == 0 && ts.Day == 0;
}

bool IsValidSQLTimeStamp(const TSQLTimeStamp& ts) {
  // A time-only stamp skips the date check entirely; a dated one needs a real calendar day,
  // checked against the month length.
  bool date_ok = IsTimeOnlySQLTimeStamp(ts) ||
                 (ts.Year >= 1 && ts.Year <= 9999 && ts.Month >= 1 && ts.Month <= 12 &&
                  ts.Day >= 1 && ts.Day <= DaysInMonth(ts.Year, ts.Month));
  // The time fields are unsigned, so upper bounds suffice.
  return date_ok && ts.Hour < 24 && ts.Minute < 60 && ts.Second < 60 && ts.Fractions < 1000;
}

TSQLTimeStamp TimeStampToSQLTimeStamp(const TTimeStamp& ts) {
  if (!IsValidTimeStamp(ts)) {
    Invalid();
  }
  int y, m, d;
  DayNumberToDate(ts.Date, y, m, d);
  TSQLTimeStamp out;
  out.Year = static_cast<std::int16_t>(y);
  out.Month = static_cast<std::uint16_t>(m);
  out.Day = static_cast<std::uint16_t>(d);
  // Time counts milliseconds since midnight: 45296789 gives 789 ms, 45296 % 60 = 56 s, 754 % 60 =
  // 34 min and 12 h.
  std::int32_t t = ts.Time;
  out.Fractions = static_cast<std::uint32_t>(t % 1000);
  out.Second = static_cast<std::uint16_t>(t / 1000 % 60);
  out.Minute = static_cast<std::uint16_t>(t / 60000 % 60);
  out.Hour = static_cast<std::uint16_t>(t / 3600000);
  return out;
}

TTimeStamp SQLTimeStampToTimeStamp(const TSQLTimeStamp& ts) {
  if (!IsValidSQLTimeStamp(ts)) {
    Invalid();
  }
  TTimeStamp out;
  if (IsTimeOnlySQLTimeStamp(ts)) {
    out.Date = kDateDelta;  // a time of day on the zero date 1899-12-30
  } else {
    // The stamp was validated above, so its date is a real one in years 1..9999.
    TryDateToDayNumber(ts.Year, ts.Month, ts.Day, out.Date);
  }
  // The uint16 parts promote to int; 23:59:59.999 gives 86399999, well inside int32.
  out.Time = static_cast<std::int32_t>(((ts.Hour * 60 + ts.Minute) * 60 + ts.Second) * 1000 +
                                       ts.Fractions);
  return out;
}

TSQLTimeStamp DateTimeToSQLTimeStamp(TDateTime dt) {
  return TimeStampToSQLTimeStamp(DateTimeToTimeStamp(dt));
}

TDateTime SQLTimeStampToDateTime(const TSQLTimeStamp& ts) {
  return TimeStampToDateTime(SQLTimeStampToTimeStamp(ts));
}

std::int64_t SQLTimeStampToMSecs(const TSQLTimeStamp& ts) {
  return TimeStampToMSecs(SQLTimeStampToTimeStamp(ts));
}

TSQLTimeStamp MSecsToSQLTimeStamp(std::int64_t msecs) {
  return TimeStampToSQLTimeStamp(MSecsToTimeStamp(msecs));
}

int SQLTimeStampCompare(const TSQLTimeStamp& a, const TSQLTimeStamp& b) {
  // std::tie compares field by field from the year down, so year 0 (the null and time-only stamps)
  // sorts before every dated stamp.
  auto ka = std::tie(a.Year, a.Month, a.Day, a.Hour, a.Minute, a.Second, a.Fractions);
  auto kb = std::tie(b.Year, b.Month, b.Day, b.Hour, b.Minute, b.Second, b.Fractions);
  return ka < kb ? -1 : (kb < ka ? 1 : 0);
}

std::string SQLTimeStampToStr(const TSQLTimeStamp& ts) {
  // Without this check the null stamp, which passes validation as time-only midnight, would print
  // as midnight on the zero date.
  if (IsNullSQLTimeStamp(ts)) {
    return "";
  }
  return DateTimeToStr(SQLTimeStampToDateTime(ts));
}

TSQLTimeStamp StrToSQLTimeStamp(std::string_view text) {
  // Blank text gives the null stamp instead of a parse error.
  if (TrimBlanks(text).empty()) {
    return kNullSQLTimeStamp;
  }
  return DateTimeToSQLTimeStamp(StrToDateTime(text));
}

void SQLTimeStampToBytes(const TSQLTimeStamp& ts, std::span<std::uint8_t, kSQLTimeStampBytes> out) {
  auto put16 = [&](std::size_t at, std::uint16_t v) {
    out[at] = static_cast<std::uint8_t>(v);
    out[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  // The signed year is stored as its 16-bit two's complement, and the int16 cast on decoding
  // restores it.
  put16(0, static_cast<std::uint16_t>(ts.Year));
  put16(2, ts.Month);
  put16(4, ts.Day);
  put16(6, ts.Hour);
  put16(8, ts.Minute);
  put16(10, ts.Second);
  for (std::size_t i = 0; i < 4; ++i) {
    out[12 + i] = static_cast<std::uint8_t>(ts.Fractions >> (8 * i));
  }
}

TSQLTimeStamp SQLTimeStampFromBytes(std::span<const std::uint8_t, kSQLTimeStampBytes> in) {
  auto get16 = [&](std::size_t at) {
    // Low byte first; the high byte is shifted after promotion to int.
    return static_cast<std::uint16_t>(in[at] | (in[at + 1] << 8));
  };
  TSQLTimeStamp ts;
  ts.Year = static_cast<std::int16_t>(get16(0));
  ts.Month = get16(2);
  ts.Day = get16(4);
  ts.Hour = get16(6);
  ts.Minute = get16(8);
  ts.Second = get16(10);
  ts.Fractions = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    ts.Fractions |= static_cast<std::uint32_t>(in[12 + i]) << (8 * i);
  }
  return ts;
}

}  // namespace qv
