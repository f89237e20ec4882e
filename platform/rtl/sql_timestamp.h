#pragma once
// The SQL time stamp record: calendar parts of a date and time to the millisecond.
//
//   TSQLTimeStamp ts = DateTimeToSQLTimeStamp(EncodeDate(2024, 2, 29));
//   std::string s = SQLTimeStampToStr(ts);  // "2024-02-29"
//
// The null time stamp is all zero. Its 16-byte stored form is the fields in order,
// little-endian.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/rtl/date_time.h"

namespace qv {

struct TSQLTimeStamp {
  std::int16_t Year = 0;
  std::uint16_t Month = 0;
  std::uint16_t Day = 0;
  std::uint16_t Hour = 0;
  std::uint16_t Minute = 0;
  std::uint16_t Second = 0;
  std::uint32_t Fractions = 0;  // milliseconds, 0..999

  friend constexpr bool operator==(const TSQLTimeStamp&, const TSQLTimeStamp&) = default;
};
static_assert(sizeof(TSQLTimeStamp) == 16);

inline constexpr TSQLTimeStamp kNullSQLTimeStamp{};
inline constexpr std::size_t kSQLTimeStampBytes = 16;

inline bool IsNullSQLTimeStamp(const TSQLTimeStamp& ts) {
  return ts == kNullSQLTimeStamp;
}
// True for a stamp whose date part is empty (year, month and day 0): a time of day, as a time
// column reads. Such a stamp converts as that time on the zero date 1899-12-30. (The null stamp
// is midnight of that kind too; callers that must tell them apart check for null first.)
bool IsTimeOnlySQLTimeStamp(const TSQLTimeStamp& ts);
// True for a real date (years 1..9999) or an empty date part, with a time of day below 24:00
// and fractions below 1000.
bool IsValidSQLTimeStamp(const TSQLTimeStamp& ts);

// Conversions; EConvertError "Invalid SQL time stamp" for an invalid (or null) stamp where a
// value is needed, and as DateTimeToTimeStamp for a date-time out of range.
TSQLTimeStamp DateTimeToSQLTimeStamp(TDateTime dt);
TDateTime SQLTimeStampToDateTime(const TSQLTimeStamp& ts);
TSQLTimeStamp TimeStampToSQLTimeStamp(const TTimeStamp& ts);
TTimeStamp SQLTimeStampToTimeStamp(const TSQLTimeStamp& ts);
// Milliseconds with day 1 = 0001-01-01, as TimeStampToMSecs.
std::int64_t SQLTimeStampToMSecs(const TSQLTimeStamp& ts);
TSQLTimeStamp MSecsToSQLTimeStamp(std::int64_t msecs);

// -1, 0 or 1 by date and time; the null stamp is less than every other.
int SQLTimeStampCompare(const TSQLTimeStamp& a, const TSQLTimeStamp& b);

// Text in the DateTimeToStr form; "" for the null stamp.
std::string SQLTimeStampToStr(const TSQLTimeStamp& ts);
// Reads the StrToDateTime forms; "" gives the null stamp.
TSQLTimeStamp StrToSQLTimeStamp(std::string_view text);

// The 16-byte stored form. Decoding does not validate the parts.
void SQLTimeStampToBytes(const TSQLTimeStamp& ts, std::span<std::uint8_t, kSQLTimeStampBytes> out);
TSQLTimeStamp SQLTimeStampFromBytes(std::span<const std::uint8_t, kSQLTimeStampBytes> in);

}  // namespace qv
