/*
 * Implements SQL intervals of two families: year-month values kept as years and months, and
 * day-time values kept as days, hours, minutes, seconds and milliseconds, each with a separate
 * sign. Arithmetic and comparison turn the record into a signed total of months or milliseconds,
 * compute with overflow checks, and write the result back through SetMonths or SetMSecs. Those
 * setters spread the total over the fields, starting at the kind's leading one. Records also
 * convert to a little-endian byte layout and to text; TryParse infers a kind from the shape of the
 * text when none is given.
 */
#include "platform/rtl/sql_time_interval.h"

#include <limits>

#include "platform/rtl/float_text.h"
#include "platform/rtl/format.h"

namespace qv {
namespace {

using IK = TQvSQLTimeIntervalKind;

constexpr std::int64_t kMSecsPerSecond = 1000;
constexpr std::int64_t kMSecsPerMinute = 60 * kMSecsPerSecond;
constexpr std::int64_t kMSecsPerHour = 60 * kMSecsPerMinute;
constexpr std::int64_t kMSecsPerDay64 = 24 * kMSecsPerHour;
// Every field is a 32-bit count; values that would need more raise Overflow or fail to parse.
constexpr std::uint32_t kMaxField = std::numeric_limits<std::uint32_t>::max();

[[noreturn]] void Overflow() {
  throw EConvertError("Interval overflow");
}
[[noreturn]] void Incompatible() {
  throw EConvertError("Incompatible interval kinds");
}
[[noreturn]] void InvalidValue() {
  throw EConvertError("Invalid interval value");
}

// Index of the leading field of a day-time kind: 0 days, 1 hours, 2 minutes, 3 seconds.
int LeadingField(IK kind) {
  // Every kind not listed, itSecond among them, maps to 3.
  switch (kind) {
    case IK::itDay:
    case IK::itDay2Hour:
    case IK::itDay2Minute:
    case IK::itDay2Second:
      return 0;
    case IK::itHour:
    case IK::itHour2Minute:
    case IK::itHour2Second:
      return 1;
    case IK::itMinute:
    case IK::itMinute2Second:
      return 2;
    default:
      return 3;
  }
}

// Index of the last field a day-time kind shows.
int LastField(IK kind) {
  switch (kind) {
    case IK::itDay:
      return 0;
    case IK::itDay2Hour:
    case IK::itHour:
      return 1;
    case IK::itDay2Minute:
    case IK::itHour2Minute:
    case IK::itMinute:
      return 2;
    default:
      return 3;
  }
}

// Accepts the integer range itUnknown..itMinute2Second; kinds read from bytes or passed to the
// constructor are vetted with it.
bool ValidKind(std::int32_t k) {
  return k >= static_cast<std::int32_t>(IK::itUnknown) &&
         k <= static_cast<std::int32_t>(IK::itMinute2Second);
}

std::uint32_t Get32(std::span<const std::uint8_t, kSQLTimeIntervalBytes> in, std::size_t at) {
  // Little-endian: bytes 01 02 00 00 at `at` give 0x0201 = 513.
  return static_cast<std::uint32_t>(in[at]) | static_cast<std::uint32_t>(in[at + 1]) << 8 |
         static_cast<std::uint32_t>(in[at + 2]) << 16 |
         static_cast<std::uint32_t>(in[at + 3]) << 24;
}

// At least two digits: 7 gives "07", 123 stays "123".
std::string Pad2(std::uint32_t v) {
  std::string s = std::to_string(v);
  if (s.size() >= 2) {
    return s;
  }
  std::string out(1, '0');
  out += s;
  return out;
}

// Reads an unsigned decimal number of at most 10 digits.
bool ReadField(std::string_view text, std::size_t& pos, std::uint64_t& out) {
  std::size_t start = pos;
  out = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    out = out * 10 + static_cast<std::uint64_t>(text[pos] - '0');
    ++pos;
    // Stopping at the eleventh digit keeps the value within 64 bits. The final check then rejects
    // anything above 4294967295, and an empty run of digits fails.
    if (pos - start > 10) {
      return false;
    }
  }
  return pos > start && out <= kMaxField;
}

}  // namespace

bool IsYearMonthKind(TQvSQLTimeIntervalKind kind) {
  return kind == IK::itYear || kind == IK::itMonth || kind == IK::itYear2Month;
}

bool IsDayTimeKind(TQvSQLTimeIntervalKind kind) {
  // Everything but itUnknown and the three year-month kinds counts as day-time.
  return kind != IK::itUnknown && !IsYearMonthKind(kind);
}

void SQLTimeIntervalToBytes(const TQvSQLTimeInterval& value,
                            std::span<std::uint8_t, kSQLTimeIntervalBytes> out) {
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) {
      out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
  };
  // Layout: byte 0 is the sign, bytes 1-4 the kind, then the five fields at 5, 9, 13, 17 and 21,
  // each little-endian.
  out[0] = static_cast<std::uint8_t>(value.Sign);
  put32(1, static_cast<std::uint32_t>(value.Kind));
  for (std::size_t i = 0; i < 5; ++i) {
    put32(5 + 4 * i, value.Fields[i]);
  }
}

TQvSQLTimeInterval SQLTimeIntervalFromBytes(
    std::span<const std::uint8_t, kSQLTimeIntervalBytes> in) {
  TQvSQLTimeInterval rec;
  rec.Sign = static_cast<std::int8_t>(in[0]);
  auto kind = static_cast<std::int32_t>(Get32(in, 1));
  // The kind and sign are checked before any field is taken, so a bad record throws InvalidValue
  // instead of producing a value.
  if (!ValidKind(kind) || rec.Sign < -1 || rec.Sign > 1) {
    InvalidValue();
  }
  rec.Kind = static_cast<IK>(kind);
  for (std::size_t i = 0; i < 5; ++i) {
    rec.Fields[i] = Get32(in, 5 + 4 * i);
  }
  return rec;
}

TQvSQLTimeIntervalData::TQvSQLTimeIntervalData(const TQvSQLTimeInterval& record) {
  if (!ValidKind(static_cast<std::int32_t>(record.Kind)) || record.Sign < -1 || record.Sign > 1) {
    InvalidValue();
  }
  // An itUnknown record leaves the default, null value.
  if (record.Kind == IK::itUnknown) {
    return;
  }
  rec_.Kind = record.Kind;
  const auto& f = record.Fields;
  bool negative = record.Sign < 0;
  if (IsYearMonthKind(record.Kind)) {
    // Going through the total and the setter carries oversized fields: itYear2Month {1, 14} is 26
    // months, stored as {2, 2}. Likewise 25 hours under itDay2Hour become 1 day and 1 hour.
    std::int64_t months = static_cast<std::int64_t>(f[0]) * 12 + f[1];
    SetMonths(negative ? -months : months);
  } else {
    // At most 4294967295 of each field: the sum stays far below 2^63.
    std::int64_t ms = static_cast<std::int64_t>(f[0]) * kMSecsPerDay64 +
                      static_cast<std::int64_t>(f[1]) * kMSecsPerHour +
                      static_cast<std::int64_t>(f[2]) * kMSecsPerMinute +
                      static_cast<std::int64_t>(f[3]) * kMSecsPerSecond + f[4];
    SetMSecs(negative ? -ms : ms);
  }
}

// Both setters build the new record aside, so a failed operation leaves the value unchanged.
void TQvSQLTimeIntervalData::SetMonths(std::int64_t months) {
  TQvSQLTimeInterval r;
  r.Kind = rec_.Kind;
  r.Sign = months < 0 ? -1 : 1;
  // Negating through uint64 keeps INT64_MIN from overflowing. itMonth keeps every month in
  // Fields[1]; itYear and itYear2Month split the total into years and the months left over. Zero
  // gets sign +1.
  std::uint64_t m =
      months < 0 ? 0 - static_cast<std::uint64_t>(months) : static_cast<std::uint64_t>(months);
  if (r.Kind == IK::itMonth) {
    if (m > kMaxField) {
      Overflow();
    }
    r.Fields[1] = static_cast<std::uint32_t>(m);
  } else {
    if (m / 12 > kMaxField) {
      Overflow();
    }
    r.Fields[0] = static_cast<std::uint32_t>(m / 12);
    r.Fields[1] = static_cast<std::uint32_t>(m % 12);
  }
  rec_ = r;
}

void TQvSQLTimeIntervalData::SetMSecs(std::int64_t msecs) {
  TQvSQLTimeInterval r;
  r.Kind = rec_.Kind;
  r.Sign = msecs < 0 ? -1 : 1;
  std::uint64_t ms =
      msecs < 0 ? 0 - static_cast<std::uint64_t>(msecs) : static_cast<std::uint64_t>(msecs);
  r.Fields[4] = static_cast<std::uint32_t>(ms % 1000);
  std::uint64_t s = ms / 1000;
  // Units of one step of each field below the leading one, in seconds.
  static constexpr std::uint64_t kUnit[4] = {86400, 3600, 60, 1};
  // Example: 90061001 ms as itHour2Second gives 1 ms and s = 90061, so 25 leading hours, then 1
  // minute and 1 second. Fields below the leading one are always filled, even past the kind's last
  // field; those above it stay 0.
  int lead = LeadingField(r.Kind);
  std::uint64_t leading = s / kUnit[lead];
  if (leading > kMaxField) {
    Overflow();
  }
  r.Fields[static_cast<std::size_t>(lead)] = static_cast<std::uint32_t>(leading);
  std::uint64_t rest = s % kUnit[lead];
  for (int i = lead + 1; i <= 3; ++i) {
    r.Fields[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(rest / kUnit[i]);
    rest %= kUnit[i];
  }
  rec_ = r;
}

TQvSQLTimeIntervalData TQvSQLTimeIntervalData::FromMonths(std::int64_t months,
                                                          TQvSQLTimeIntervalKind kind) {
  // A day-time kind throws Incompatible here, and FromMSecs applies the mirror rule; the setter
  // may still throw Overflow.
  if (!IsYearMonthKind(kind)) {
    Incompatible();
  }
  TQvSQLTimeIntervalData d;
  d.rec_.Kind = kind;
  d.SetMonths(months);
  return d;
}

TQvSQLTimeIntervalData TQvSQLTimeIntervalData::FromMSecs(std::int64_t msecs,
                                                         TQvSQLTimeIntervalKind kind) {
  if (!IsDayTimeKind(kind)) {
    Incompatible();
  }
  TQvSQLTimeIntervalData d;
  d.rec_.Kind = kind;
  d.SetMSecs(msecs);
  return d;
}

TQvSQLTimeIntervalData TQvSQLTimeIntervalData::Difference(const TSQLTimeStamp& a,
                                                          const TSQLTimeStamp& b,
                                                          TQvSQLTimeIntervalKind kind) {
  return FromMSecs(SQLTimeStampToMSecs(a) - SQLTimeStampToMSecs(b), kind);
}

std::int64_t TQvSQLTimeIntervalData::TotalMonths() const {
  // A null value totals 0. A value of the other family throws Incompatible, so Increment, Compare
  // and the rest reject mixed families through these calls.
  if (IsNull()) {
    return 0;
  }
  if (!IsYearMonthKind(rec_.Kind)) {
    Incompatible();
  }
  std::int64_t m = static_cast<std::int64_t>(rec_.Fields[0]) * 12 + rec_.Fields[1];
  return rec_.Sign < 0 ? -m : m;
}

std::int64_t TQvSQLTimeIntervalData::TotalMSecs() const {
  if (IsNull()) {
    return 0;
  }
  if (!IsDayTimeKind(rec_.Kind)) {
    Incompatible();
  }
  const auto& f = rec_.Fields;
  std::int64_t ms = static_cast<std::int64_t>(f[0]) * kMSecsPerDay64 +
                    static_cast<std::int64_t>(f[1]) * kMSecsPerHour +
                    static_cast<std::int64_t>(f[2]) * kMSecsPerMinute +
                    static_cast<std::int64_t>(f[3]) * kMSecsPerSecond + f[4];
  return rec_.Sign < 0 ? -ms : ms;
}

TSQLTimeStamp TQvSQLTimeIntervalData::AddTo(const TSQLTimeStamp& ts) const {
  // A null interval returns the stamp unchanged, before the stamp is checked.
  if (IsNull()) {
    return ts;
  }
  if (IsNullSQLTimeStamp(ts) || !IsValidSQLTimeStamp(ts)) {
    throw EConvertError("Invalid SQL time stamp");
  }
  if (IsDayTimeKind(rec_.Kind)) {
    std::int64_t base = SQLTimeStampToMSecs(ts);
    std::int64_t sum = 0;
    if (__builtin_add_overflow(base, TotalMSecs(), &sum)) {
      Overflow();
    }
    return MSecsToSQLTimeStamp(sum);
  }
  // Year-month arithmetic works on a month index: 12 is January of year 1 and 119999 December of
  // 9999, the accepted range. The time of day is kept and the day is clamped to the new month, so
  // day 31 of January plus one month lands on the last day of February.
  std::int64_t index = static_cast<std::int64_t>(ts.Year) * 12 + (ts.Month - 1) + TotalMonths();
  if (index < 12 || index >= 10000 * 12) {
    throw EConvertError("Interval result out of the date range");
  }
  TSQLTimeStamp out = ts;
  out.Year = static_cast<std::int16_t>(index / 12);
  out.Month = static_cast<std::uint16_t>(index % 12 + 1);
  int last = DaysInMonth(out.Year, out.Month);
  if (out.Day > last) {
    out.Day = static_cast<std::uint16_t>(last);
  }
  return out;
}

TSQLTimeStamp TQvSQLTimeIntervalData::SubtractFrom(const TSQLTimeStamp& ts) const {
  // Negates a copy, so this value is untouched.
  TQvSQLTimeIntervalData n = *this;
  n.Negate();
  return n.AddTo(ts);
}

void TQvSQLTimeIntervalData::Increment(const TQvSQLTimeIntervalData& other) {
  if (other.IsNull()) {
    return;
  }
  // A null receiver takes the other value whole, kind included; otherwise the result keeps this
  // value's kind.
  if (IsNull()) {
    *this = other;
    return;
  }
  std::int64_t sum = 0;
  if (IsYearMonthKind(rec_.Kind)) {
    if (__builtin_add_overflow(TotalMonths(), other.TotalMonths(), &sum)) {
      Overflow();
    }
    SetMonths(sum);
  } else {
    if (__builtin_add_overflow(TotalMSecs(), other.TotalMSecs(), &sum)) {
      Overflow();
    }
    SetMSecs(sum);
  }
}

void TQvSQLTimeIntervalData::Decrement(const TQvSQLTimeIntervalData& other) {
  TQvSQLTimeIntervalData n = other;
  n.Negate();
  Increment(n);
}

// The product is checked for overflow, and the setter also throws Overflow if the leading field no
// longer fits 32 bits.
void TQvSQLTimeIntervalData::Multiply(std::int64_t factor) {
  if (IsNull()) {
    return;
  }
  std::int64_t r = 0;
  if (IsYearMonthKind(rec_.Kind)) {
    if (__builtin_mul_overflow(TotalMonths(), factor, &r)) {
      Overflow();
    }
    SetMonths(r);
  } else {
    if (__builtin_mul_overflow(TotalMSecs(), factor, &r)) {
      Overflow();
    }
    SetMSecs(r);
  }
}

void TQvSQLTimeIntervalData::Divide(std::int64_t divisor) {
  // The zero check comes first, so even a null value rejects a zero divisor. Division truncates
  // toward zero: -7 months / 2 gives -3.
  if (divisor == 0) {
    throw EConvertError("Interval division by zero");
  }
  if (IsNull()) {
    return;
  }
  // Totals are far from INT64_MIN, so the division cannot overflow.
  if (IsYearMonthKind(rec_.Kind)) {
    SetMonths(TotalMonths() / divisor);
  } else {
    SetMSecs(TotalMSecs() / divisor);
  }
}

void TQvSQLTimeIntervalData::Negate() {
  if (IsNull()) {
    return;
  }
  rec_.Sign = rec_.Sign < 0 ? 1 : -1;
}

int TQvSQLTimeIntervalData::Compare(const TQvSQLTimeIntervalData& other) const {
  if (IsNull() || other.IsNull()) {
    // Null sorts below every non-null value, and two nulls are equal. Totals are compared, so 1
    // day under itDay equals 24 hours under itHour.
    return IsNull() == other.IsNull() ? 0 : (IsNull() ? -1 : 1);
  }
  if (IsYearMonthKind(rec_.Kind) != IsYearMonthKind(other.rec_.Kind)) {
    Incompatible();
  }
  std::int64_t a = IsYearMonthKind(rec_.Kind) ? TotalMonths() : TotalMSecs();
  std::int64_t b = IsYearMonthKind(rec_.Kind) ? other.TotalMonths() : other.TotalMSecs();
  return a < b ? -1 : (a > b ? 1 : 0);
}

std::string TQvSQLTimeIntervalData::AsString() const {
  if (IsNull()) {
    return "";
  }
  const auto& f = rec_.Fields;
  std::string out;
  bool zero = true;
  for (std::uint32_t v : f) {
    zero = zero && v == 0;
  }
  // A value whose fields are all zero prints without a minus, even when its sign is negative.
  if (rec_.Sign < 0 && !zero) {
    out += '-';
  }
  if (IsYearMonthKind(rec_.Kind)) {
    // itMonth shows its months alone; itYear shows only years unless months are left over, as in
    // "2-3".
    if (rec_.Kind == IK::itMonth) {
      out += std::to_string(f[1]);
    } else if (rec_.Kind == IK::itYear && f[1] == 0) {
      out += std::to_string(f[0]);
    } else {
      out += std::to_string(f[0]) + "-" + std::to_string(f[1]);
    }
    return out;
  }
  int first = LeadingField(rec_.Kind);
  int last = LastField(rec_.Kind);
  // Show finer parts the kind does not name rather than drop them.
  for (int i = 3; i > last; --i) {
    // Milliseconds count toward the seconds field, since they can only be shown after seconds.
    // Example: itDay2Hour {1, 2, 0, 5, 0} extends to seconds and prints "1 02:00:05".
    if (f[static_cast<std::size_t>(i)] != 0 || (i == 3 && f[4] != 0)) {
      last = i;
      break;
    }
  }
  for (int i = first; i <= last; ++i) {
    auto v = f[static_cast<std::size_t>(i)];
    if (i == first) {
      out += std::to_string(v);
    } else {
      // A space separates days from hours and colons separate the rest; the leading field is never
      // padded.
      out += (i == 1 ? " " : ":");
      out += Pad2(v);
    }
  }
  if (last == 3 && f[4] != 0) {
    std::string ms = std::to_string(f[4]);
    out += '.';
    // Milliseconds are left-padded to three digits: 5 prints as ".005".
    out.append(3 - ms.size(), '0');
    out += ms;
  }
  return out;
}

bool TQvSQLTimeIntervalData::TryParse(std::string_view text, TQvSQLTimeIntervalKind kind,
                                      TQvSQLTimeIntervalData& out) {
  text = TrimBlanks(text);
  std::size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) {
    negative = text[pos] == '-';
    ++pos;
  }
  std::uint64_t first = 0;
  if (!ReadField(text, pos, first)) {
    return false;
  }
  // Year-month: "Y-M", or a single number for itYear / itMonth.
  if (pos < text.size() && text[pos] == '-') {
    // The "Y-M" form is allowed only for itUnknown, itYear2Month and itYear; the month part must
    // be 0..11 and must end the text.
    if (kind != IK::itUnknown && kind != IK::itYear2Month && kind != IK::itYear) {
      return false;
    }
    ++pos;
    std::uint64_t months = 0;
    if (!ReadField(text, pos, months) || pos != text.size() || months > 11) {
      return false;
    }
    std::int64_t total = static_cast<std::int64_t>(first) * 12 + static_cast<std::int64_t>(months);
    out = FromMonths(negative ? -total : total, kind == IK::itUnknown ? IK::itYear2Month : kind);
    return true;
  }
  if (IsYearMonthKind(kind)) {
    if (pos != text.size()) {
      return false;
    }
    auto v = static_cast<std::int64_t>(first);
    // A bare number counts months for itMonth and years otherwise: "3" as itYear2Month is 36
    // months.
    std::int64_t total = kind == IK::itMonth ? v : v * 12;
    out = FromMonths(negative ? -total : total, kind);
    return true;
  }
  // Day-time: the fields in order from the leading one.
  std::uint64_t fields[4] = {0, 0, 0, 0};
  std::uint64_t fraction = 0;
  int lead = 0;
  int last = 0;
  // The separator after the first number picks the leading field. A space makes it days, with
  // hours next; a colon makes it hours when no kind is given; a '.' with no kind means seconds, as
  // in "5.5"; otherwise it is the kind's leading field, or days.
  if (pos < text.size() && text[pos] == ' ') {
    lead = 0;
    if (kind != IK::itUnknown && LeadingField(kind) != 0) {
      return false;
    }
    while (pos < text.size() && text[pos] == ' ') {
      ++pos;
    }
    fields[0] = first;
    last = 1;
    if (!ReadField(text, pos, fields[1])) {
      return false;
    }
  } else if (pos < text.size() && text[pos] == ':') {
    lead = kind == IK::itUnknown ? 1 : LeadingField(kind);
    fields[lead] = first;
    last = lead;
  } else {
    lead = kind != IK::itUnknown ? LeadingField(kind)
                                 : (pos < text.size() && text[pos] == '.' ? 3 : 0);
    fields[lead] = first;
    last = lead;
  }
  while (pos < text.size() && text[pos] == ':') {
    ++pos;
    // Each colon moves one field finer; a field after seconds fails.
    if (++last > 3 || !ReadField(text, pos, fields[last])) {
      return false;
    }
  }
  if (pos < text.size() && text[pos] == '.') {
    if (last != 3) {
      return false;
    }
    ++pos;
    std::size_t start = pos;
    // At most three fraction digits are read; a fourth stays unread and fails the end check. ".5"
    // is scaled to 500 ms.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      fraction = fraction * 10 + static_cast<std::uint64_t>(text[pos] - '0');
      ++pos;
    }
    if (pos == start) {
      return false;
    }
    for (std::size_t d = pos - start; d < 3; ++d) {
      fraction *= 10;
    }
  }
  if (pos != text.size()) {
    return false;
  }
  // Fields after the leading one must stay below 24, 60 and 60; the leading field is bounded only
  // by ReadField.
  static constexpr std::uint64_t kLimits[4] = {0, 24, 60, 60};
  for (int i = lead + 1; i <= last; ++i) {
    if (fields[i] >= kLimits[i]) {
      return false;
    }
  }
  IK result = kind;
  if (result == IK::itUnknown) {
    static constexpr IK kFromDay[4] = {IK::itDay, IK::itDay2Hour, IK::itDay2Minute,
                                       IK::itDay2Second};
    static constexpr IK kFromHour[4] = {IK::itUnknown, IK::itHour, IK::itHour2Minute,
                                        IK::itHour2Second};
    // Without a kind, lead and last choose one: "1 02:03" gives itDay2Minute, "10:30"
    // itHour2Minute and "5.5" itSecond. Lead 2 cannot arise here, and with lead 1, last is at
    // least 1.
    result = lead == 0 ? kFromDay[last] : (lead == 1 ? kFromHour[last] : IK::itSecond);
  }
  // Example: "1 02:03:04.5" totals 86400000 + 7200000 + 180000 + 4000 + 500 = 93784500 ms.
  auto ms = static_cast<std::int64_t>(fields[0]) * kMSecsPerDay64 +
            static_cast<std::int64_t>(fields[1]) * kMSecsPerHour +
            static_cast<std::int64_t>(fields[2]) * kMSecsPerMinute +
            static_cast<std::int64_t>(fields[3]) * kMSecsPerSecond +
            static_cast<std::int64_t>(fraction);
  // Any EConvertError from FromMSecs becomes a false answer rather than an exception.
  try {
    out = FromMSecs(negative ? -ms : ms, result);
  } catch (const EConvertError&) {
    return false;
  }
  return true;
}

TQvSQLTimeIntervalData TQvSQLTimeIntervalData::Parse(std::string_view text,
                                                     TQvSQLTimeIntervalKind kind) {
  TQvSQLTimeIntervalData d;
  if (!TryParse(text, kind, d)) {
    throw EConvertError(Format("'%s' is not a valid interval value", {std::string(text)}));
  }
  return d;
}

}  // namespace qv
