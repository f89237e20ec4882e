#pragma once
// SQL time intervals: a year-month or day-time span with a sign.
//
//   TQvSQLTimeIntervalData d = TQvSQLTimeIntervalData::Parse("1 02:03:04.5");  // itDay2Second
//   TSQLTimeStamp t = d.AddTo(ts);
//   d.AsString() == "1 02:03:04.500"
//
// The record holds Sign (1 or -1; 0 only in the null record), Kind and five unsigned
// 32-bit fields laid over each other: Years, Months for the year-month kinds (itYear,
// itMonth, itYear2Month), or Days, Hours, Minutes, Seconds, Fractions (milliseconds) for the
// day-time kinds. The null interval is the all-zero record (Kind itUnknown).
//
// Values are kept normalized: the fields below the leading field of the kind stay in range
// (months < 12, hours < 24, minutes and seconds < 60, fractions < 1000) and carry into the
// leading field. A year-month and a day-time interval cannot be combined or compared (a
// month has no fixed length): that raises EConvertError "Incompatible interval kinds".
//
// Text forms by kind (sign "-" in front when negative):
//   itYear "Y"  itMonth "M"  itYear2Month "Y-M"  itDay "D"  itHour "H"  itMinute "M"
//   itSecond "S.fff"  itDay2Hour "D H"  itDay2Minute "D H:MM"  itDay2Second "D H:MM:SS.fff"
//   itHour2Minute "H:MM"  itHour2Second "H:MM:SS.fff"  itMinute2Second "M:SS.fff"
// ".fff" is left out when the fractions are 0. Parse reads these forms; when no kind is
// given the shape decides: "Y-M", "D H", "D H:M", "D H:M:S", "H:M", "H:M:S", a number with
// a fraction is itSecond, a whole number itDay.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/rtl/exception.h"
#include "platform/rtl/sql_timestamp.h"

namespace qv {

enum class TQvSQLTimeIntervalKind : std::int32_t {
  itUnknown,
  itYear,
  itMonth,
  itDay,
  itHour,
  itMinute,
  itSecond,
  itYear2Month,
  itDay2Hour,
  itDay2Minute,
  itDay2Second,
  itHour2Minute,
  itHour2Second,
  itMinute2Second
};

struct TQvSQLTimeInterval {
  std::int8_t Sign = 0;
  TQvSQLTimeIntervalKind Kind = TQvSQLTimeIntervalKind::itUnknown;
  // Years, Months  or  Days, Hours, Minutes, Seconds, Fractions.
  std::array<std::uint32_t, 5> Fields{};

  std::uint32_t Years() const { return Fields[0]; }
  std::uint32_t Months() const { return Fields[1]; }
  std::uint32_t Days() const { return Fields[0]; }
  std::uint32_t Hours() const { return Fields[1]; }
  std::uint32_t Minutes() const { return Fields[2]; }
  std::uint32_t Seconds() const { return Fields[3]; }
  std::uint32_t Fractions() const { return Fields[4]; }

  friend constexpr bool operator==(const TQvSQLTimeInterval&, const TQvSQLTimeInterval&) = default;
};

inline constexpr TQvSQLTimeInterval kNullSQLTimeInterval{};
inline constexpr std::size_t kSQLTimeIntervalBytes = 25;

bool IsYearMonthKind(TQvSQLTimeIntervalKind kind);
bool IsDayTimeKind(TQvSQLTimeIntervalKind kind);

// The 25-byte stored form: Sign, Kind (int32), the five fields (uint32), little-endian.
void SQLTimeIntervalToBytes(const TQvSQLTimeInterval& value,
                            std::span<std::uint8_t, kSQLTimeIntervalBytes> out);
// Raises EConvertError "Invalid interval value" for a kind outside the enumeration or a
// sign other than -1, 0, 1; the all-zero bytes give the null record.
TQvSQLTimeInterval SQLTimeIntervalFromBytes(
    std::span<const std::uint8_t, kSQLTimeIntervalBytes> in);

// An interval value: one normalized record with arithmetic, comparison and text.
class TQvSQLTimeIntervalData {
 public:
  TQvSQLTimeIntervalData() = default;  // null
  // Takes the record and normalizes it; EConvertError "Invalid interval value" for a kind
  // outside the enumeration or a sign other than -1, 0, 1.
  explicit TQvSQLTimeIntervalData(const TQvSQLTimeInterval& record);

  // Builders; a negative count gives a negative interval. Overflow of a field raises
  // EConvertError "Interval overflow".
  static TQvSQLTimeIntervalData FromMonths(
      std::int64_t months, TQvSQLTimeIntervalKind kind = TQvSQLTimeIntervalKind::itYear2Month);
  static TQvSQLTimeIntervalData FromMSecs(
      std::int64_t msecs, TQvSQLTimeIntervalKind kind = TQvSQLTimeIntervalKind::itDay2Second);
  // The difference a - b of two time stamps as a day-time interval of `kind`.
  static TQvSQLTimeIntervalData Difference(
      const TSQLTimeStamp& a, const TSQLTimeStamp& b,
      TQvSQLTimeIntervalKind kind = TQvSQLTimeIntervalKind::itDay2Second);
  // Reads the text forms above; EConvertError "'%s' is not a valid interval value".
  static TQvSQLTimeIntervalData Parse(
      std::string_view text, TQvSQLTimeIntervalKind kind = TQvSQLTimeIntervalKind::itUnknown);
  static bool TryParse(std::string_view text, TQvSQLTimeIntervalKind kind,
                       TQvSQLTimeIntervalData& out);

  const TQvSQLTimeInterval& Record() const { return rec_; }
  TQvSQLTimeIntervalKind Kind() const { return rec_.Kind; }
  bool IsNull() const { return rec_.Kind == TQvSQLTimeIntervalKind::itUnknown; }
  bool IsNegative() const { return rec_.Sign < 0; }
  // Signed totals. REQUIRES: a year-month kind for TotalMonths, a day-time kind for
  // TotalMSecs (else EConvertError "Incompatible interval kinds"); a null interval gives 0.
  std::int64_t TotalMonths() const;
  std::int64_t TotalMSecs() const;

  // Time stamp plus or minus the interval. Year-month intervals move the month and keep the
  // day, clamped to the length of the target month (2024-01-31 + 1 month = 2024-02-29).
  // A null interval changes nothing; a result outside years 1..9999 raises EConvertError.
  TSQLTimeStamp AddTo(const TSQLTimeStamp& ts) const;
  TSQLTimeStamp SubtractFrom(const TSQLTimeStamp& ts) const;

  // this += other / this -= other; the kind stays this one's (a null this takes other's).
  void Increment(const TQvSQLTimeIntervalData& other);
  void Decrement(const TQvSQLTimeIntervalData& other);
  void Multiply(std::int64_t factor);
  // Truncates toward zero at the smallest unit (month or millisecond); EConvertError
  // "Interval division by zero" for 0.
  void Divide(std::int64_t divisor);
  void Negate();

  // -1, 0 or 1; null is less than every value. Incompatible kinds raise (see above).
  int Compare(const TQvSQLTimeIntervalData& other) const;

  std::string AsString() const;  // "" for null

  friend bool operator==(const TQvSQLTimeIntervalData& a, const TQvSQLTimeIntervalData& b) {
    return a.rec_ == b.rec_;
  }

 private:
  void SetMonths(std::int64_t months);
  void SetMSecs(std::int64_t msecs);

  TQvSQLTimeInterval rec_;
};

}  // namespace qv
