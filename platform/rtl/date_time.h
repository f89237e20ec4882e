#pragma once
// Date-time numbers, time stamps and their calendar parts.
//
// A `TDateTime` is a day number as a double: whole days since 1899-12-30, the fraction the time
// of day. Before 1899-12-30 the whole part is the (negative) day and the absolute value of the
// fraction is the time, so -1.25 is 1899-12-29 06:00.
//
// A `TTimeStamp` splits a date-time into a day number (day 1 = 0001-01-01) and the
// milliseconds of the day; its millisecond count is Date * 86400000 + Time.
//
//   TDateTime dt = EncodeDate(2024, 2, 29) + EncodeTime(12, 30, 0, 0);
//   std::int64_t ms = TimeStampToMSecs(DateTimeToTimeStamp(dt));
//
// Calendar arithmetic is proleptic Gregorian over the years 1 to 9999. Conversions from a
// date-time round to the nearest millisecond first and carry into the day, so a time of day
// never reads as 24:00. Invalid parts or out-of-range values raise EConvertError.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/rtl/exception.h"

namespace qv {

using TDateTime = double;

struct TTimeStamp {
  std::int32_t Time = 0;  // milliseconds since midnight, 0..86399999
  std::int32_t Date = 0;  // day number, day 1 = 0001-01-01

  friend constexpr bool operator==(const TTimeStamp&, const TTimeStamp&) = default;
};

inline constexpr std::int32_t kHoursPerDay = 24;
inline constexpr std::int32_t kMinsPerDay = 24 * 60;
inline constexpr std::int32_t kSecsPerDay = 24 * 60 * 60;
inline constexpr std::int32_t kMSecsPerDay = 24 * 60 * 60 * 1000;
// The day number of 1899-12-30, where date-time 0 lies.
inline constexpr std::int32_t kDateDelta = 693594;
// The smallest and largest date-time: 0001-01-01 00:00 and 9999-12-31 23:59:59.999.
inline constexpr TDateTime kMinDateTime = -693593.0;
inline constexpr TDateTime kMaxDateTime = 2958465.99999999;

bool IsLeapYear(int year);
// Days of `month` in `year`; 0 for a month outside 1..12.
int DaysInMonth(int year, int month);

// Day number (day 1 = 0001-01-01) of a calendar date and back.
// REQUIRES for DayNumberToDate: 1 <= day <= 3652059 (else EConvertError).
bool TryDateToDayNumber(int year, int month, int day, std::int32_t& out);
void DayNumberToDate(std::int32_t day_number, int& year, int& month, int& day);

// Date-time of a date; EConvertError "Invalid argument to date encode" for an invalid date.
TDateTime EncodeDate(int year, int month, int day);
bool TryEncodeDate(int year, int month, int day, TDateTime& out);
// Fraction of a day; EConvertError "Invalid argument to time encode" for parts out of range.
TDateTime EncodeTime(int hour, int minute, int second, int msec);
bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& out);
// Date and time parts of a date-time, rounded to the millisecond (see the file comment).
void DecodeDate(TDateTime dt, int& year, int& month, int& day);
void DecodeTime(TDateTime dt, int& hour, int& minute, int& second, int& msec);
void DecodeDateTime(TDateTime dt, int& year, int& month, int& day, int& hour, int& minute,
                    int& second, int& msec);

// Date-time <-> time stamp. EConvertError when the date-time lies outside 0001-01-01 to
// 9999-12-31 or is not finite, or when the time stamp is invalid.
TTimeStamp DateTimeToTimeStamp(TDateTime dt);
TDateTime TimeStampToDateTime(const TTimeStamp& ts);
// REQUIRES: a valid time stamp (else EConvertError).
std::int64_t TimeStampToMSecs(const TTimeStamp& ts);
// EConvertError when `msecs` gives a day number outside 1..3652059.
TTimeStamp MSecsToTimeStamp(std::int64_t msecs);
bool IsValidTimeStamp(const TTimeStamp& ts);
// Milliseconds (day 1 = 0001-01-01) of a date-time and back, rounded to the millisecond.
std::int64_t DateTimeToMSecs(TDateTime dt);
TDateTime MSecsToDateTime(std::int64_t msecs);

// Text form: "yyyy-mm-dd" when the time is 0, "hh:nn:ss" when the date part is 0 (1899-12-30)
// and the time is not, else "yyyy-mm-dd hh:nn:ss"; ".zzz" follows the seconds when the
// milliseconds are not 0.
std::string DateTimeToStr(TDateTime dt);
// Reads "yyyy-mm-dd", "yyyy/mm/dd", either followed by blanks and a time, or a time alone:
// "hh:nn", "hh:nn:ss" or "hh:nn:ss.zzz" (1 to 3 fraction digits). Leading and trailing blanks
// are allowed. EConvertError "'%s' is not a valid date and time" otherwise.
TDateTime StrToDateTime(std::string_view text);
bool TryStrToDateTime(std::string_view text, TDateTime& out);

}  // namespace qv
