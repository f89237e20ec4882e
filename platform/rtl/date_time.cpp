/*
 * Implements calendar and date-time conversions on top of std::chrono's civil calendar. Three
 * forms meet here: calendar parts, a day number counted from 0001-01-01 (kDay1Offset bridges it to
 * chrono's sys_days), and the double TDateTime, offset from the day number by kDateDelta.
 * DateTimeToTimeStamp rounds to the millisecond once and splits the day from the time of day;
 * decoding, text output and millisecond counts build on it. Parsing reads digits with ReadNumber
 * and fills a TTimeStamp before converting, so dates are checked against DaysInMonth and times
 * against 23:59:59.
 */
#include "platform/rtl/date_time.h"

#include <chrono>
#include <cmath>

#include "platform/rtl/float_text.h"
#include "platform/rtl/format.h"

namespace qv {
namespace {

namespace chr = std::chrono;

constexpr std::int32_t kMaxDayNumber = 3652059;  // 9999-12-31
// Days from the system clock's epoch to 0001-01-01, so day number = sys days - this + 1.
constexpr std::int64_t kDay1Offset =
    chr::sys_days(chr::year{1} / chr::January / 1).time_since_epoch().count();

[[noreturn]] void InvalidDateTime(TDateTime dt) {
  throw EConvertError(Format("Invalid date-time value [%s]", {FloatToStr(dt)}));
}

[[noreturn]] void InvalidTimeStamp(const TTimeStamp& ts) {
  throw EConvertError(Format("'%d.%d' is not a valid timestamp", {ts.Date, ts.Time}));
}

// Left-pads with zeros to `width`; a longer number is returned whole.
std::string Pad(int value, int width) {
  std::string s = std::to_string(value);
  if (static_cast<int>(s.size()) >= width) {
    return s;
  }
  std::string out(static_cast<std::size_t>(width) - s.size(), '0');
  out += s;
  return out;
}

// Reads 1..max_digits decimal digits at text[pos].
bool ReadNumber(std::string_view text, std::size_t& pos, int max_digits, int& out) {
  std::size_t start = pos;
  out = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' &&
         static_cast<int>(pos - start) < max_digits) {
    out = out * 10 + (text[pos] - '0');
    ++pos;
  }
  // Fails when a further digit follows the limit, so "123" read with max_digits 2 is rejected
  // rather than split.
  return pos > start && (pos >= text.size() || text[pos] < '0' || text[pos] > '9');
}

// "hh:nn[:ss[.zzz]]" from text[pos] to the end.
bool ParseTime(std::string_view text, std::size_t pos, std::int32_t& msecs) {
  int h = 0, n = 0, s = 0, ms = 0;
  if (!ReadNumber(text, pos, 2, h) || pos >= text.size() || text[pos] != ':') {
    return false;
  }
  ++pos;
  if (!ReadNumber(text, pos, 2, n)) {
    return false;
  }
  if (pos < text.size()) {
    if (text[pos] != ':') {
      return false;
    }
    ++pos;
    if (!ReadNumber(text, pos, 2, s)) {
      return false;
    }
    if (pos < text.size()) {
      if (text[pos] != '.') {
        return false;
      }
      ++pos;
      std::size_t start = pos;
      if (!ReadNumber(text, pos, 3, ms)) {
        return false;
      }
      // Scales the fraction to milliseconds: ".5" gives 500 and ".05" gives 50.
      for (std::size_t d = pos - start; d < 3; ++d) {
        ms *= 10;
      }
    }
  }
  // All the remaining text must be consumed. Hours stop at 23, so "24:00" is rejected.
  if (pos != text.size() || h > 23 || n > 59 || s > 59) {
    return false;
  }
  msecs = ((h * 60 + n) * 60 + s) * 1000 + ms;
  return true;
}

}  // namespace

bool IsLeapYear(int year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) {
    return 0;
  }
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

bool TryDateToDayNumber(int year, int month, int day, std::int32_t& out) {
  if (year < 1 || year > 9999 || day < 1 || day > DaysInMonth(year, month)) {
    return false;
  }
  chr::sys_days days(chr::year{year} / chr::month{static_cast<unsigned>(month)} /
                     chr::day{static_cast<unsigned>(day)});
  // For 0001-01-01 the sys_days count equals kDay1Offset, which gives day number 1.
  out = static_cast<std::int32_t>(days.time_since_epoch().count() - kDay1Offset + 1);
  return true;
}

void DayNumberToDate(std::int32_t day_number, int& year, int& month, int& day) {
  if (day_number < 1 || day_number > kMaxDayNumber) {
    throw EConvertError(Format("Invalid day number [%d]", {day_number}));
  }
  // The inverse of TryDateToDayNumber; the range check above keeps the year within 1..9999.
  chr::year_month_day ymd{chr::sys_days(chr::days(day_number - 1 + kDay1Offset))};
  year = static_cast<int>(ymd.year());
  month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  day = static_cast<int>(static_cast<unsigned>(ymd.day()));
}

bool TryEncodeDate(int year, int month, int day, TDateTime& out) {
  std::int32_t n = 0;
  if (!TryDateToDayNumber(year, month, day, n)) {
    return false;
  }
  // 1899-12-30 has day number kDateDelta and so becomes date-time 0; earlier dates are negative.
  out = static_cast<TDateTime>(n - kDateDelta);
  return true;
}

TDateTime EncodeDate(int year, int month, int day) {
  TDateTime dt = 0;
  if (!TryEncodeDate(year, month, day, dt)) {
    throw EConvertError("Invalid argument to date encode");
  }
  return dt;
}

bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& out) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || msec < 0 ||
      msec > 999) {
    return false;
  }
  // 12:00 is 43200000 ms, which gives 0.5.
  out = static_cast<double>(((hour * 60 + minute) * 60 + second) * 1000 + msec) / kMSecsPerDay;
  return true;
}

TDateTime EncodeTime(int hour, int minute, int second, int msec) {
  TDateTime dt = 0;
  if (!TryEncodeTime(hour, minute, second, msec, dt)) {
    throw EConvertError("Invalid argument to time encode");
  }
  return dt;
}

void DecodeDateTime(TDateTime dt, int& year, int& month, int& day, int& hour, int& minute,
                    int& second, int& msec) {
  TTimeStamp ts = DateTimeToTimeStamp(dt);
  DayNumberToDate(ts.Date, year, month, day);
  std::int32_t t = ts.Time;
  // 45296789 ms splits into 789 ms, 56 s, 34 min and 12 h.
  msec = t % 1000;
  t /= 1000;
  second = t % 60;
  t /= 60;
  minute = t % 60;
  hour = t / 60;
}

void DecodeDate(TDateTime dt, int& year, int& month, int& day) {
  int h, n, s, ms;
  DecodeDateTime(dt, year, month, day, h, n, s, ms);
}

void DecodeTime(TDateTime dt, int& hour, int& minute, int& second, int& msec) {
  int y, m, d;
  DecodeDateTime(dt, y, m, d, hour, minute, second, msec);
}

TTimeStamp DateTimeToTimeStamp(TDateTime dt) {
  // The bounds leave room for the rounding below; the day check decides.
  if (!std::isfinite(dt) || dt < kMinDateTime - 1 || dt > kMaxDateTime + 1) {
    InvalidDateTime(dt);
  }
  // Round the whole count to the millisecond first, so a time of day that rounds up to
  // 24:00 carries into the next day (away from zero for negative date-times).
  auto ms = static_cast<std::int64_t>(std::llround(dt * kMSecsPerDay));
  std::int64_t day = ms / kMSecsPerDay + kDateDelta;
  std::int64_t time = (ms < 0 ? -ms : ms) % kMSecsPerDay;
  if (day < 1 || day > kMaxDayNumber) {
    InvalidDateTime(dt);
  }
  return TTimeStamp{static_cast<std::int32_t>(time), static_cast<std::int32_t>(day)};
}

bool IsValidTimeStamp(const TTimeStamp& ts) {
  return ts.Date >= 1 && ts.Date <= kMaxDayNumber && ts.Time >= 0 && ts.Time < kMSecsPerDay;
}

TDateTime TimeStampToDateTime(const TTimeStamp& ts) {
  if (!IsValidTimeStamp(ts)) {
    InvalidTimeStamp(ts);
  }
  // Mirrors the layout: for a negative day the time is subtracted, so the fraction's absolute
  // value stays the time of day.
  double day = ts.Date - kDateDelta;
  double time = static_cast<double>(ts.Time) / kMSecsPerDay;
  return day >= 0 ? day + time : day - time;
}

std::int64_t TimeStampToMSecs(const TTimeStamp& ts) {
  if (!IsValidTimeStamp(ts)) {
    InvalidTimeStamp(ts);
  }
  return static_cast<std::int64_t>(ts.Date) * kMSecsPerDay + ts.Time;
}

TTimeStamp MSecsToTimeStamp(std::int64_t msecs) {
  // The lower bound is day 1; anything below it would give day number 0.
  if (msecs < kMSecsPerDay ||
      msecs >= static_cast<std::int64_t>(kMaxDayNumber + 1) * kMSecsPerDay) {
    throw EConvertError(Format("Invalid millisecond count [%d]", {static_cast<long long>(msecs)}));
  }
  return TTimeStamp{static_cast<std::int32_t>(msecs % kMSecsPerDay),
                    static_cast<std::int32_t>(msecs / kMSecsPerDay)};
}

std::int64_t DateTimeToMSecs(TDateTime dt) {
  return TimeStampToMSecs(DateTimeToTimeStamp(dt));
}

TDateTime MSecsToDateTime(std::int64_t msecs) {
  return TimeStampToDateTime(MSecsToTimeStamp(msecs));
}

std::string DateTimeToStr(TDateTime dt) {
  TTimeStamp ts = DateTimeToTimeStamp(dt);
  std::string out;
  // The date is printed unless it is 1899-12-30 with a nonzero time, so 0.5 prints "12:00:00"
  // while 0 prints "1899-12-30".
  if (ts.Time == 0 || ts.Date != kDateDelta) {
    int y, m, d;
    DayNumberToDate(ts.Date, y, m, d);
    out = Pad(y, 4) + "-" + Pad(m, 2) + "-" + Pad(d, 2);
  }
  if (ts.Time != 0) {
    if (!out.empty()) {
      out += ' ';
    }
    std::int32_t t = ts.Time;
    out += Pad(t / 3600000, 2) + ":" + Pad(t / 60000 % 60, 2) + ":" + Pad(t / 1000 % 60, 2);
    if (t % 1000 != 0) {
      out += '.';
      out += Pad(t % 1000, 3);
    }
  }
  return out;
}

bool TryStrToDateTime(std::string_view text, TDateTime& out) {
  text = TrimBlanks(text);
  std::size_t pos = 0;
  std::int32_t msecs = 0;
  int first = 0;
  // The first number may have up to four digits. If a colon follows, the whole text is re-read
  // from the start as a time, and the two-digit hour limit then applies.
  if (!ReadNumber(text, pos, 4, first)) {
    return false;
  }
  if (pos < text.size() && text[pos] == ':') {
    if (!ParseTime(text, 0, msecs)) {
      return false;
    }
    out = static_cast<double>(msecs) / kMSecsPerDay;
    return true;
  }
  if (pos >= text.size() || (text[pos] != '-' && text[pos] != '/')) {
    return false;
  }
  char sep = text[pos++];
  int month = 0, day = 0;
  // The same separator must appear twice, so "2024-02/29" fails.
  if (!ReadNumber(text, pos, 2, month) || pos >= text.size() || text[pos] != sep) {
    return false;
  }
  ++pos;
  if (!ReadNumber(text, pos, 2, day)) {
    return false;
  }
  TTimeStamp ts;
  if (!TryDateToDayNumber(first, month, day, ts.Date)) {
    return false;
  }
  if (pos < text.size()) {
    // At least one blank or tab must separate the date from a time.
    std::size_t blanks = pos;
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) {
      ++pos;
    }
    if (pos == blanks || !ParseTime(text, pos, ts.Time)) {
      return false;
    }
  }
  // Without a time part, ts.Time stays 0 and the result is midnight.
  out = TimeStampToDateTime(ts);
  return true;
}

TDateTime StrToDateTime(std::string_view text) {
  TDateTime dt = 0;
  if (!TryStrToDateTime(text, dt)) {
    throw EConvertError(Format("'%s' is not a valid date and time", {std::string(text)}));
  }
  return dt;
}

}  // namespace qv
