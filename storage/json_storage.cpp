/*
 * Reads and writes the storage stream as JSON text, with a writer that emits members through a
 * stack of container states and a pull reader that walks an in-memory input with one cursor and a
 * stack of open brackets. Each typed Write call leaves out a member whose value equals its
 * default, and the matching Read call returns that default when the member is missing or null, so
 * the two sides keep their defaults in step. Reading is driven by the caller naming what it wants:
 * TestAndReadProperty matches the next key case-insensitively, BeginPropertyValue takes the colon,
 * and ReadObjectEnd skips whatever the caller did not ask for. Column values use text forms that
 * WriteValue produces and ReadValue parses back into a scratch buffer reused across calls: compact
 * dates, P-style intervals, hex for binary and quoted NAN/INF. Bookmarks save the cursor and the
 * bracket stack so a reader can return to an earlier point.
 */
#include "storage/json_storage.h"

#include <locale.h>
#include <stdlib.h>
#include <strings.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>

#include "platform/rtl/bcd.h"
#include "platform/rtl/currency.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/float_text.h"
#include "platform/rtl/guid.h"
#include "platform/rtl/sql_time_interval.h"
#include "platform/rtl/sql_timestamp.h"
#include "platform/rtl/text_convert.h"
#include "storage/storage_registry.h"
#include "support/exception.h"

namespace qv {

namespace {

using T = TQvDataType;
using Style = TQvStorageObjectStyle;
using IK = TQvSQLTimeIntervalKind;

// Significant digits given to to_chars in general format for double and single values; enough for
// a double to read back to the same value.
constexpr int kDoubleDigits = 18;
// Significant digits for extended values written through FloatText.
constexpr int kExtendedDigits = 21;
// A 64-bit copy, so that day-times-milliseconds products and their remainders stay in int64
// arithmetic.
constexpr std::int64_t kMSecsPerDay64 = kMSecsPerDay;

bool EqualsNoCase(std::string_view a, std::string_view b) {
  // Strings of different lengths are unequal without comparing any bytes; two empty strings are
  // equal.
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Flat arrays whose elements are of varying classes: their elements carry "class" as a typed
// array's do, so that a reader can make each through the class registry.
bool HasClassedElements(std::string_view array_name) {
  // Matched without regard to case, so the writer marks this array whatever case its caller uses.
  return EqualsNoCase(array_name, "ViewMechList");
}

bool IsBlank(std::uint8_t c) {
  // Only the four JSON whitespace bytes are skipped; any other control byte stays in place and
  // makes the next token fail.
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool IsNumberChar(std::uint8_t c) {
  // Any byte a number token may contain; ScanNumber takes the longest run of these without
  // checking their order, so the parsers that follow must apply the real grammar.
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

int HexDigit(std::uint8_t c) {
  // -1 for a non-hex byte, so that callers can fail at the exact offset; both cases are accepted
  // although the writer uses uppercase only.
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1;
}

constexpr char kHex[] = "0123456789ABCDEF";

template <class V>
V LoadLE(const std::byte* p) {
  V v;
  std::memcpy(&v, p, sizeof(V));
  return v;
}

// Appends the JSON form of UTF-16 code units: quotes, backslashes and control characters
// escaped, surrogates (paired or not) as \u escapes, the rest as UTF-8.
void EscapeUnits(std::u16string_view text, std::string& out) {
  for (const char16_t u : text) {
    // Printable ASCII other than quote and backslash passes through as a single byte.
    if (u >= 0x20 && u < 0x80 && u != '"' && u != '\\') {
      out.push_back(static_cast<char>(u));
      continue;
    }
    switch (u) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    if (u < 0x20 || (u >= 0xD800 && u <= 0xDFFF)) {
      const char esc[6] = {
          '\\', 'u', kHex[(u >> 12) & 15], kHex[(u >> 8) & 15], kHex[(u >> 4) & 15], kHex[u & 15]};
      out.append(esc, 6);
    } else if (u < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (u >> 6)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else {
      // Every remaining unit of the basic plane takes three bytes.
      out.push_back(static_cast<char>(0xE0 | (u >> 12)));
      out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
  }
}

bool NeedsEscapeUtf8(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<std::uint8_t>(ch);
    // Any byte of 0x80 or above counts, so all non-ASCII text goes through UTF-16 conversion and
    // escaping even when nothing in it needs an escape.
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\')
      return true;
  }
  return false;
}

void AppendDigits(std::string& out, std::uint32_t v, int width) {
  // Sixteen bytes hold the ten digits of any uint32 value.
  char buf[16];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  // Zeros pad up to width, but a longer number keeps all its digits: 12345 at width 4 gives
  // "12345".
  for (int i = n; i < width; ++i)
    out.push_back('0');
  while (n > 0)
    out.push_back(buf[--n]);
}

// "yyyymmdd", "hhnnss" and their join with "T".
std::string DateText(int y, int m, int d) {
  std::string s;
  // A negative year is written as '-' followed by its padded magnitude, so year -44 gives "-0044".
  if (y < 0) {
    s.push_back('-');
    y = -y;
  }
  AppendDigits(s, static_cast<std::uint32_t>(y), 4);
  AppendDigits(s, static_cast<std::uint32_t>(m), 2);
  AppendDigits(s, static_cast<std::uint32_t>(d), 2);
  return s;
}
std::string TimeText(int h, int n, int s) {
  std::string t;
  AppendDigits(t, static_cast<std::uint32_t>(h), 2);
  AppendDigits(t, static_cast<std::uint32_t>(n), 2);
  AppendDigits(t, static_cast<std::uint32_t>(s), 2);
  return t;
}

// ".zzz" for milliseconds that are not zero: whole seconds keep the short form.
void AppendFraction(std::string& s, std::int64_t ms) {
  if (ms == 0)
    return;
  s.push_back('.');
  // ms is taken as below 1000 and padded to three digits: 5 gives ".005".
  AppendDigits(s, static_cast<std::uint32_t>(ms), 3);
}

// Milliseconds of the day as "hhnnss[.zzz]".
std::string TimeOfDayText(std::int64_t ms) {
  // For 45296789 ms: secs 45296 gives hours 12, minutes 754 % 60 = 34 and seconds 56, and the
  // remainder 789 gives "123456.789".
  const auto secs = static_cast<int>(ms / 1000);
  std::string t = TimeText(secs / 3600, secs / 60 % 60, secs % 60);
  AppendFraction(t, ms % 1000);
  return t;
}

// Whole milliseconds of a day number and time to "yyyymmddThhnnss[.zzz]".
std::string MSecsText(std::int64_t ms) {
  std::int64_t day = ms / kMSecsPerDay64;
  std::int64_t time = ms % kMSecsPerDay64;
  // Division truncates toward zero, so a negative ms leaves a negative remainder; this moves it
  // into the day and borrows one day. For -1 ms: day 0 and time -1 become day -1 and time
  // 86399999.
  if (time < 0) {
    time += kMSecsPerDay64;
    --day;
  }
  int y, m, d;
  // The day is narrowed to int32; DayNumberToDate decides which date day 0 stands for.
  DayNumberToDate(static_cast<std::int32_t>(day), y, m, d);
  return DateText(y, m, d) + "T" + TimeOfDayText(time);
}

bool ParseFixedDigits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  // Exactly n digits starting at `at`: no sign and no shorter run; `out` is written only on
  // success.
  if (at + n > s.size())
    return false;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9')
      return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// "hhnnss" or "hhnnss.zzz" from `at` to the end of `s`.
bool ParseTimeOfDay(std::string_view s, std::size_t at, std::int32_t& ms) {
  int h, n, sec, frac = 0;
  // Only two lengths are accepted after `at`: six or ten characters. Hours above 23 and minutes or
  // seconds above 59 are refused, so a 60th second cannot be read.
  if ((s.size() != at + 6 && s.size() != at + 10) || !ParseFixedDigits(s, at, 2, h) ||
      !ParseFixedDigits(s, at + 2, 2, n) || !ParseFixedDigits(s, at + 4, 2, sec) || h > 23 ||
      n > 59 || sec > 59)
    return false;
  if (s.size() == at + 10 && (s[at + 6] != '.' || !ParseFixedDigits(s, at + 7, 3, frac)))
    return false;
  // "235959.999" gives ((23*60+59)*60+59)*1000+999 = 86399999.
  ms = ((h * 60 + n) * 60 + sec) * 1000 + frac;
  return true;
}

// The sizes of "hhnnss" and "hhnnss.zzz" after a date and its "T".
bool IsDateTimeSize(std::size_t size, std::size_t date) {
  // `date` is the length of the date part; 7 adds "T" with six digits and 11 adds "T" with
  // "hhnnss.zzz".
  return size == date || size == date + 7 || size == date + 11;
}

// A time stamp the JSON form holds: a valid one, or one whose year is negative and otherwise
// valid.
bool StorableTimeStamp(TSQLTimeStamp ts) {
  // The sign is dropped on a copy, so validity is judged on the absolute year and a negative year
  // is accepted when it is otherwise valid.
  if (ts.Year < 0)
    ts.Year = static_cast<std::int16_t>(-ts.Year);
  return ts.Year >= 0 && IsValidSQLTimeStamp(ts);
}

// "[-]yyyymmdd" or "[-]yyyymmddThhnnss[.zzz]" into a time stamp checked as StorableTimeStamp.
bool ParseTimeStamp(std::string_view s, TSQLTimeStamp& ts) {
  // A leading '-' shifts every following offset by one.
  const std::size_t at = !s.empty() && s[0] == '-' ? 1 : 0;
  int y, m, d;
  std::int32_t time = 0;
  if (!IsDateTimeSize(s.size(), at + 8) || !ParseFixedDigits(s, at, 4, y) ||
      !ParseFixedDigits(s, at + 4, 2, m) || !ParseFixedDigits(s, at + 6, 2, d))
    return false;
  if (s.size() > at + 8 && (s[at + 8] != 'T' || !ParseTimeOfDay(s, at + 9, time)))
    return false;
  // Cleared first, so that fields not set below start at zero.
  ts = TSQLTimeStamp{};
  ts.Year = static_cast<std::int16_t>(at == 1 ? -y : y);
  ts.Month = static_cast<std::uint16_t>(m);
  ts.Day = static_cast<std::uint16_t>(d);
  // The milliseconds of the day are split back into fields: 45296789 gives 12, 34, 56 and 789, and
  // Fractions holds milliseconds.
  ts.Hour = static_cast<std::uint16_t>(time / 3600000);
  ts.Minute = static_cast<std::uint16_t>(time / 60000 % 60);
  ts.Second = static_cast<std::uint16_t>(time / 1000 % 60);
  ts.Fractions = static_cast<std::uint32_t>(time % 1000);
  return StorableTimeStamp(ts);
}

// A value of `type` the JSON form cannot hold: raised when writing, so that nothing is written
// that cannot be read back.
[[noreturn]] void RaiseOutOfRange(const std::string& value, std::string_view type) {
  // Never returns; the value text and the type name go into the error's arguments.
  ThrowQvError(kLayersDatS, {value, std::string(type)}, 43);
}

// "yyyymmdd" into a day number, checked against the calendar.
bool ParseDay(std::string_view s, std::int32_t& day) {
  int y, m, d;
  // Only the first eight characters are read, so each caller must check the length itself.
  if (!ParseFixedDigits(s, 0, 4, y) || !ParseFixedDigits(s, 4, 2, m) ||
      !ParseFixedDigits(s, 6, 2, d))
    return false;
  // The calendar check refuses dates such as day 30 of month 02 even though each field has a valid
  // form.
  return TryDateToDayNumber(y, m, d, day);
}

// "yyyymmdd" or "yyyymmddThhnnss[.zzz]" into milliseconds since day 0.
bool ParseDateTimeMSecs(std::string_view s, std::int64_t& ms) {
  std::int32_t day;
  // The size is checked first because ParseDay reads no further than eight characters; a leading
  // '-' is not accepted here, unlike in ParseTimeStamp.
  if (!IsDateTimeSize(s.size(), 8))
    return false;
  if (!ParseDay(s, day))
    return false;
  std::int32_t time = 0;
  if (s.size() > 8 && (s[8] != 'T' || !ParseTimeOfDay(s, 9, time)))
    return false;
  // Day 1 with "T000001" gives 86400000 + 1000 = 86401000.
  ms = std::int64_t{day} * kMSecsPerDay64 + time;
  return true;
}

std::string IntervalText(const TQvSQLTimeInterval& v) {
  // An unknown kind and any kind not listed below both give empty text.
  if (v.Kind == IK::itUnknown)
    return "";
  // The parts of each kind in order: Y M D, then (after "T") H M S F.
  struct Part {
    std::uint32_t value;
    char letter;
    bool time;
  };
  // All seven parts are built up front, and the kind chooses which of them are written and in what
  // order.
  const Part y{v.Years(), 'Y', false}, mo{v.Months(), 'M', false}, d{v.Days(), 'D', false};
  const Part h{v.Hours(), 'H', true}, mi{v.Minutes(), 'M', true}, sec{v.Seconds(), 'S', true};
  const Part f{v.Fractions(), 'F', true};
  std::vector<Part> parts;
  switch (v.Kind) {
    case IK::itYear:
      parts = {y};
      break;
    case IK::itMonth:
      parts = {mo};
      break;
    case IK::itDay:
      parts = {d};
      break;
    case IK::itHour:
      parts = {h};
      break;
    case IK::itMinute:
      parts = {mi};
      break;
    case IK::itSecond:
      // A seconds part always carries F, so the fraction is written even when it is zero: 1 h 2
      // min 3 s gives "PT1H2M3S0F".
      parts = {sec, f};
      break;
    case IK::itYear2Month:
      parts = {y, mo};
      break;
    case IK::itDay2Hour:
      parts = {d, h};
      break;
    case IK::itDay2Minute:
      parts = {d, h, mi};
      break;
    case IK::itDay2Second:
      parts = {d, h, mi, sec, f};
      break;
    case IK::itHour2Minute:
      parts = {h, mi};
      break;
    case IK::itHour2Second:
      parts = {h, mi, sec, f};
      break;
    case IK::itMinute2Second:
      parts = {mi, sec, f};
      break;
    default:
      return "";
  }
  // The sign comes before P, and "T" is put once before the first time part: 2 days and 5 hours
  // with sign -1 give "-P2DT5H".
  std::string s = v.Sign < 0 ? "-P" : "P";
  bool in_time = false;
  for (const Part& p : parts) {
    if (p.time && !in_time) {
      s.push_back('T');
      in_time = true;
    }
    s += std::to_string(p.value);
    s.push_back(p.letter);
  }
  return s;
}

[[noreturn]] void RaiseInterval(std::string_view text) {
  ThrowQvError(kLayersStan, {std::string(text)}, 716);
}

// The interval text back into its record: the parts present decide the kind.
TQvSQLTimeInterval ParseInterval(std::string_view text) {
  TQvSQLTimeInterval v;
  // Empty text returns the default-constructed record, with no sign set.
  if (text.empty())
    return v;
  std::size_t i = 0;
  v.Sign = 1;
  if (text[i] == '-') {
    v.Sign = -1;
    ++i;
  }
  if (i >= text.size() || text[i] != 'P')
    RaiseInterval(text);
  ++i;
  // Parts in order: Y M D, then after T: H M S F. `mask` bit per part seen.
  enum : unsigned { kY = 1, kMo = 2, kD = 4, kH = 8, kMi = 16, kS = 32, kF = 64 };
  unsigned mask = 0;
  std::uint32_t val[7] = {};
  bool time = false;
  int last = -1;
  while (i < text.size()) {
    if (text[i] == 'T') {
      // A second 'T' is refused.
      if (time)
        RaiseInterval(text);
      time = true;
      ++i;
      continue;
    }
    std::uint64_t n = 0;
    const std::size_t start = i;
    // At most ten digits are read per number, then anything above 0xFFFFFFFF is refused, so each
    // value fits uint32; a letter must follow the digits.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 10)
      n = n * 10 + static_cast<std::uint64_t>(text[i++] - '0');
    if (i == start || i >= text.size() || n > 0xFFFFFFFFu)
      RaiseInterval(text);
    const char letter = text[i++];
    int part = -1;
    if (!time)
      part = letter == 'Y' ? 0 : letter == 'M' ? 1 : letter == 'D' ? 2 : -1;
    else
      part = letter == 'H' ? 3 : letter == 'M' ? 4 : letter == 'S' ? 5 : letter == 'F' ? 6 : -1;
    // Each part's index must be greater than the last one seen, so every part appears at most once
    // and in Y M D H M S F order; F is accepted only straight after S.
    if (part < 0 || part <= last || (part == 6 && last != 5))
      RaiseInterval(text);
    last = part;
    mask |= 1u << part;
    val[part] = static_cast<std::uint32_t>(n);
  }
  // F is left out when choosing the kind because it only ever follows S. Mixes not listed, such as
  // Y with D or H with S but no M, are refused, and so are "P" and "PT" with no parts at all (mask
  // 0).
  const unsigned t = mask & ~static_cast<unsigned>(kF);
  IK kind;
  switch (t) {
    case kY:
      kind = IK::itYear;
      break;
    case kMo:
      kind = IK::itMonth;
      break;
    case kY | kMo:
      kind = IK::itYear2Month;
      break;
    case kD:
      kind = IK::itDay;
      break;
    case kH:
      kind = IK::itHour;
      break;
    case kD | kH:
      kind = IK::itDay2Hour;
      break;
    case kD | kH | kMi:
      kind = IK::itDay2Minute;
      break;
    case kD | kH | kMi | kS:
      kind = IK::itDay2Second;
      break;
    case kMi:
      kind = IK::itMinute;
      break;
    case kH | kMi:
      kind = IK::itHour2Minute;
      break;
    case kH | kMi | kS:
      kind = IK::itHour2Second;
      break;
    case kMi | kS:
      kind = IK::itMinute2Second;
      break;
    case kS:
      kind = IK::itSecond;
      break;
    default:
      RaiseInterval(text);
  }
  v.Kind = kind;
  // Year-month kinds keep Y and M in the first two fields; every other kind keeps D, H, M, S and F
  // in five fields.
  if (IsYearMonthKind(kind)) {
    v.Fields[0] = val[0];
    v.Fields[1] = val[1];
  } else {
    v.Fields[0] = val[2];
    v.Fields[1] = val[3];
    v.Fields[2] = val[4];
    v.Fields[3] = val[5];
    v.Fields[4] = val[6];
  }
  return v;
}

// Exact decimal with at most `max_places` fraction digits into an integer scaled by
// 10^max_places: "[-]digits[.digits]". False on other text or overflow.
bool ParseScaledDecimal(std::string_view s, int max_places, std::int64_t& out) {
  std::size_t i = 0;
  const bool neg = !s.empty() && s[0] == '-';
  if (neg)
    ++i;
  std::uint64_t v = 0;
  bool overflow = false;
  // Multiplies by ten and adds one digit; once `overflow` is set it stays set, and the later steps
  // are skipped because of the short-circuit.
  const auto push = [&](unsigned digit) {
    overflow =
        overflow || __builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, digit, &v);
  };
  const std::size_t int_start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9')
    push(static_cast<unsigned>(s[i++] - '0'));
  // At least one digit must come before any '.'.
  if (i == int_start)
    return false;
  int places = 0;
  if (i < s.size() && s[i] == '.') {
    const std::size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past max_places are accepted only when they are zero: with four places "1.00000"
      // reads, while "1.00001" is refused.
      if (places == max_places) {
        if (s[i] != '0')
          return false;  // more precision than the type holds
      } else {
        push(static_cast<unsigned>(s[i] - '0'));
        ++places;
      }
      ++i;
    }
    // A '.' with no digit after it is refused.
    if (i == start)
      return false;
  }
  // No exponent, no leading '+' and no trailing text may remain.
  if (i != s.size())
    return false;
  // Scales up to the full number of places: "12.5" with four places becomes 125, then 125000.
  for (; places < max_places; ++places)
    push(0);
  // The negative limit is 2^63, so INT64_MIN is reachable; 0 - v wraps in unsigned arithmetic and
  // the cast gives the negative value.
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (overflow || v > limit)
    return false;
  out = neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return true;
}

std::string CurrencyText(std::int64_t raw) {
  // ReadValue reads this text back with ParseScaledDecimal at four places.
  return Currency::FromRaw(raw).ToString();
}

// "[-]int[.frac]" without trailing fraction zeros and without a final ".".
std::string BcdText(const TBcd& bcd) {
  // For example "12.3400" gives "12.34", "5.000" gives "5", and "-0.00" gives "-0." and then "-0",
  // which becomes "0"; text without a '.' keeps its zeros, as in "100".
  std::string s = BcdToStr(bcd);
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0')
      s.pop_back();
    if (!s.empty() && s.back() == '.')
      s.pop_back();
  }
  if (s == "-0")
    s = "0";
  return s;
}

bool IsPlainDecimal(std::string_view s) {
  // Accepts only "[-]digits[.digits]": it keeps out the exponent and sign forms that ScanNumber
  // lets through for BCD input.
  std::size_t i = s.empty() || s[0] != '-' ? 0 : 1;
  std::size_t d = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9')
    ++i, ++d;
  if (d == 0)
    return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t f = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
      ++i, ++f;
    if (f == 0)
      return false;
  }
  return i == s.size();
}

template <class I>
bool ParseInteger(std::string_view s, I& out) {
  // Empty text and a leading '+' are refused outright.
  if (s.empty() || s[0] == '+')
    return false;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // from_chars fails when the value is out of range for I, and the whole text must be consumed:
  // "300" into int8 fails, and so does "1.5" because parsing stops at '.'.
  return ec == std::errc() && p == s.data() + s.size();
}

// A JSON number in the full grammar: "-"? int frac? exp?
bool IsJsonNumber(std::string_view s) {
  // Rejects a leading '+', a leading '.' and a trailing '.' or 'e'; leading zeros such as "007"
  // pass because only a run of digits is checked.
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-')
    ++i;
  const std::size_t start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9')
    ++i;
  if (i == start)
    return false;
  if (i < s.size() && s[i] == '.') {
    const std::size_t f = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
      ++i;
    if (i == f)
      return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
      ++i;
    const std::size_t e = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
      ++i;
    if (i == e)
      return false;
  }
  return i == s.size();
}

template <class F>
bool ParseFloat(std::string_view s, F& out) {
  // The exact uppercase spellings that FloatText writes inside quotes.
  if (s == "NAN") {
    out = std::numeric_limits<F>::quiet_NaN();
    return true;
  }
  if (s == "INF" || s == "-INF") {
    out = s[0] == '-' ? -std::numeric_limits<F>::infinity() : std::numeric_limits<F>::infinity();
    return true;
  }
  if (!IsJsonNumber(s))
    return false;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // from_chars reports out_of_range for both overflow and underflow, so strtold_l decides which
  // one it was.
  if (ec == std::errc::result_out_of_range && p == s.data() + s.size()) {
    // A value below the smallest normal number (as the writer writes subnormals) reads as its
    // nearest value; only an overflow is refused.
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
    const std::string text(s);
    const long double v = ::strtold_l(text.c_str(), nullptr, c_locale);
    // For long double, isinf catches the overflow; for narrower types the magnitude is compared
    // with F's largest value.
    if (std::isinf(v) || std::fabs(v) > std::numeric_limits<F>::max())
      return false;
    out = static_cast<F>(v);
    return true;
  }
  return ec == std::errc() && p == s.data() + s.size();
}

template <class F>
std::string FloatText(F v, int digits) {
  // JSON numbers cannot express non-finite values, so these are written as strings, and the reader
  // accepts quoted text only for them.
  if (std::isnan(v))
    return "\"NAN\"";
  if (std::isinf(v))
    return v < 0 ? "\"-INF\"" : "\"INF\"";
  char buf[64];
  // General format with `digits` significant digits, into a 64-byte buffer.
  const auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, digits);
  (void)ec;
  return std::string(buf, p);
}

std::string ShortEnumName(std::string_view full) {
  // Drops the first two characters of the enum identifier; ReadEnum puts back the first two
  // characters of the default's name. "xxName" gives "Name", and a name of two characters or fewer
  // gives empty text.
  return std::string(full.size() > 2 ? full.substr(2) : std::string_view());
}

// Holds the input offset (or, when writing, the output size) and a copy of the open-bracket stack.
struct JSONBookmark : TQvStorageBookmark {
  std::size_t pos = 0;
  std::vector<char> open;
};

}  // namespace

TQvJSONStorage::TQvJSONStorage() = default;
TQvJSONStorage::~TQvJSONStorage() = default;

// ---- Open and close -------------------------------------------------------------------------

void TQvJSONStorage::DoOpen() {
  // The tokenizer and writer state are cleared before either mode starts.
  DoReset();
  // Versions of 10 or below are refused in both modes, failing at offset 0.
  if (FStreamVersion <= 10)
    Fail(0);
  if (FMode == TQvStorageMode::smWrite) {
    // The three-byte prefix is written only for a work file; the reader skips the same three bytes
    // when they lead the input.
    if (!WorkFileName().empty())
      PutText("\xEF\xBB\xBF");
    PutByte('{');
    stack_.push_back({});
    // The whole stream is the FDBS object inside the outer brace; since the version is above 10 it
    // never equals the -1 default, so Version is always written first.
    WriteObjectBegin("FDBS", Style::osObject);
    WriteInteger("Version", FStreamVersion, -1);
    return;
  }
  // The whole input is held, and pos_ moves through it.
  in_ = Input();
  if (in_.size() >= 3 && std::memcmp(in_.data(), "\xEF\xBB\xBF", 3) == 0)
    pos_ = 3;
  if (Peek() != '{')
    Fail();
  ++pos_;
  open_.push_back('{');
  // FDBS is optional: without it FStreamVersion keeps its value, and without Version the version
  // is taken as kStorageVersion.
  if (TestAndReadObjectBegin("FDBS", Style::osObject)) {
    std::int32_t version = kStorageVersion;
    if (TestAndReadProperty("Version")) {
      if (!BeginPropertyValue())
        Fail();
      const std::size_t at = pos_;
      // Peek skips the blanks and catches the end of the input before ScanNumber is called.
      if (Peek() < 0 || !ParseInteger(ScanNumber(), version))
        Fail(at);
      if (version <= 10)
        Fail(at);
    }
    // A newer stream version is capped at the version this code knows.
    FStreamVersion = version > kStorageVersion ? kStorageVersion : version;
  }
}

void TQvJSONStorage::DoClose() {
  // Closing in read mode changes nothing.
  if (FMode != TQvStorageMode::smWrite)
    return;
  // Closes FDBS and then the outer brace that DoOpen opened.
  WriteObjectEnd("FDBS", Style::osObject);
  PutByte('}');
  // A reused stream that was longer keeps nothing of its old tail.
  TruncateOut();
  // The root state is dropped, so writing cannot go on without a new DoOpen.
  stack_.clear();
}

void TQvJSONStorage::DoReset() {
  stack_.clear();
  in_ = {};
  pos_ = 0;
  open_.clear();
}

// ---- Writing --------------------------------------------------------------------------------

void TQvJSONStorage::BeginItem() {
  WriterState& top = stack_.back();
  // Every item except the first in its container is preceded by a comma.
  if (top.first)
    top.first = false;
  else
    PutByte(',');
  // With FFormat, each item starts a new line indented two spaces per stack entry, the root
  // included: FDBS members sit at depth 2, so they get four spaces.
  if (FFormat) {
    PutText("\r\n");
    const std::string indent(2 * stack_.size(), ' ');
    PutText(indent);
  }
}

void TQvJSONStorage::PutName(std::string_view name) {
  BeginItem();
  PutUtf8String(name);
  PutByte(':');
}

void TQvJSONStorage::PutUtf8String(std::string_view utf8) {
  // Pure ASCII with nothing to escape is copied straight through; anything else is converted to
  // UTF-16 and escaped.
  if (!NeedsEscapeUtf8(utf8)) {
    PutByte('"');
    Put(utf8.data(), utf8.size());
    PutByte('"');
    return;
  }
  PutUtf16String(Utf8ToUtf16(utf8));
}

void TQvJSONStorage::PutUtf16String(std::u16string_view text) {
  // str_ is a reused buffer: the whole quoted text is built first and then written with one Put.
  str_.clear();
  str_.push_back('"');
  EscapeUnits(text, str_);
  str_.push_back('"');
  Put(str_.data(), str_.size());
}

void TQvJSONStorage::PutDouble(double value) {
  PutText(FloatText(value, kDoubleDigits));
}

void TQvJSONStorage::WriteBoolean(std::string_view name, bool value, bool def) {
  if (value == def)
    return;
  PutName(name);
  PutText(value ? "true" : "false");
}

void TQvJSONStorage::WriteDate(std::string_view name, double value, double def) {
  if (value == def)
    return;
  PutName(name);
  PutByte('"');
  // The date-time double goes through a time stamp to whole milliseconds, which are written inside
  // quotes as "yyyymmdd[Thhnnss[.zzz]]"; ReadDate runs the steps in reverse.
  const std::int64_t ms = TimeStampToMSecs(DateTimeToTimeStamp(value));
  PutText(MSecsText(ms));
  PutByte('"');
}

void TQvJSONStorage::WriteFloat(std::string_view name, double value, double def) {
  // A value within 1e-14 of the default is also left out, so the reader gets the default back.
  if (value == def || std::fabs(value - def) < 1e-14)
    return;
  PutName(name);
  PutDouble(value);
}

void TQvJSONStorage::WriteInteger(std::string_view name, std::int32_t value, std::int32_t def) {
  if (value == def)
    return;
  PutName(name);
  PutText(std::to_string(value));
}

void TQvJSONStorage::WriteLongWord(std::string_view name, std::uint32_t value, std::uint32_t def) {
  if (value == def)
    return;
  PutName(name);
  PutText(std::to_string(value));
}

void TQvJSONStorage::WriteInt64(std::string_view name, std::int64_t value, std::int64_t def) {
  if (value == def)
    return;
  PutName(name);
  PutText(std::to_string(value));
}

void TQvJSONStorage::WriteObjectBegin(std::string_view name, TQvStorageObjectStyle style) {
  // A copy, not a reference: the push_back below may reallocate stack_.
  const WriterState container = stack_.back();
  const bool array = style != Style::osObject;
  // Inside an object the child needs a member name; inside an array it is an unnamed element.
  if (container.style == Style::osObject)
    PutName(name);
  else
    BeginItem();
  PutByte(array ? '[' : '{');
  WriterState state;
  state.style = style;
  // Only flat arrays whose name HasClassedElements matches mark their elements for a class name.
  state.classed_elements = style == Style::osFlatArray && HasClassedElements(name);
  stack_.push_back(state);
  // An object inside a typed array or a marked flat array gets "class" as its first member;
  // ProbeObject looks only at the first member to name the element.
  if (!array && (container.style == Style::osTypedArray || container.classed_elements)) {
    PutName("class");
    PutUtf8String(name);
  }
}

void TQvJSONStorage::WriteObjectEnd(std::string_view, TQvStorageObjectStyle) {
  // Copied before the pop; the closing bracket follows the saved style, and the name and style
  // arguments are not used.
  const WriterState top = stack_.back();
  stack_.pop_back();
  PutByte(top.style == Style::osObject ? '}' : ']');
}

void TQvJSONStorage::WriteAnsiString(std::string_view name, std::string_view value,
                                     std::string_view def) {
  if (value == def)
    return;
  PutName(name);
  // Converted with AnsiToUtf16 and escaped; ReadAnsiString converts back with Utf16ToAnsi.
  PutUtf16String(AnsiToUtf16(value));
}

void TQvJSONStorage::WriteString(std::string_view name, std::string_view value,
                                 std::string_view def) {
  if (value == def)
    return;
  PutName(name);
  PutUtf8String(value);
}

void TQvJSONStorage::WriteEnum(std::string_view name, const TQvEnumTypeInfo& type,
                               std::int32_t value, std::int32_t def) {
  if (value == def)
    return;
  PutName(name);
  // Written without the two-character prefix, which ReadEnum restores.
  PutUtf8String(ShortEnumName(EnumName(type, value)));
}

void TQvJSONStorage::WriteValue(std::string_view name, std::uint16_t, TQvDataType type,
                                const std::byte* data, std::uint32_t length) {
  // Null data is a null column: no member is written, and ReadValue reports the missing member as
  // null.
  if (data == nullptr)
    return;
  // Row-set, cursor, row and array references, objects and unknown types are never written.
  if (type >= T::dtRowSetRef && type <= T::dtArrayRef)
    return;
  if (type == T::dtObject || type == T::dtUnknown)
    return;
  // The name goes out before the switch, so each branch writes only the value.
  PutName(name);
  char buf[64];
  const auto put_int = [&](auto v) {
    // Decimal digits into the local 64-byte buffer, which fits any 64-bit integer.
    const auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    Put(buf, static_cast<std::size_t>(p - buf));
  };
  switch (type) {
    case T::dtBoolean:
      // Booleans are held in 16 bits and any nonzero value is true; the reader stores 1.
      PutText(LoadLE<std::uint16_t>(data) != 0 ? "true" : "false");
      return;
    case T::dtSByte:
      put_int(static_cast<int>(LoadLE<std::int8_t>(data)));
      return;
    case T::dtInt16:
      put_int(LoadLE<std::int16_t>(data));
      return;
    case T::dtInt32:
      put_int(LoadLE<std::int32_t>(data));
      return;
    case T::dtInt64:
      put_int(LoadLE<std::int64_t>(data));
      return;
    case T::dtByte:
      put_int(static_cast<unsigned>(LoadLE<std::uint8_t>(data)));
      return;
    case T::dtUInt16:
      put_int(LoadLE<std::uint16_t>(data));
      return;
    case T::dtUInt32:
    case T::dtParentRowRef:
      put_int(LoadLE<std::uint32_t>(data));
      return;
    case T::dtUInt64:
      put_int(LoadLE<std::uint64_t>(data));
      return;
    case T::dtSingle:
      // Singles are widened to double and written with double precision.
      PutText(FloatText(static_cast<double>(LoadLE<float>(data)), kDoubleDigits));
      return;
    case T::dtDouble:
      PutDouble(LoadLE<double>(data));
      return;
    case T::dtExtended: {
      // Copied into a local array to form a fixed-size span.
      std::uint8_t b[kExtendedBytes];
      std::memcpy(b, data, kExtendedBytes);
      PutText(FloatText(
          ExtendedFromBytes(std::span<const std::uint8_t, kExtendedBytes>(b, kExtendedBytes)),
          kExtendedDigits));
      return;
    }
    case T::dtCurrency:
      PutText(CurrencyText(LoadLE<std::int64_t>(data)));
      return;
    case T::dtBCD:
    case T::dtFmtBCD: {
      TBcd bcd;
      std::memcpy(&bcd, data, sizeof bcd);
      // An invalid BCD throws instead of being written.
      if (!BcdIsValid(bcd))
        ThrowQvError(kLayersStan, {}, 710);
      PutText(BcdText(bcd));
      return;
    }
    case T::dtDateTime: {
      const double ms = LoadLE<double>(data);
      // Milliseconds since day 0 are held in a double, checked before the cast to int64:
      // non-finite, negative or values above 1e15 throw.
      if (!std::isfinite(ms) || ms < 0 || ms > 1e15)
        ThrowQvError(kLayersStan, {}, 710);
      PutByte('"');
      PutText(MSecsText(static_cast<std::int64_t>(ms)));
      PutByte('"');
      return;
    }
    case T::dtTime: {
      // Milliseconds of the day: a value outside the day has no time of day to write.
      const std::int64_t ms = LoadLE<std::int32_t>(data);
      // Refused values throw rather than being written, so nothing unreadable is ever written.
      if (ms < 0 || ms >= kMSecsPerDay64)
        RaiseOutOfRange(std::to_string(ms), "Time");
      PutByte('"');
      PutText(TimeOfDayText(ms));
      PutByte('"');
      return;
    }
    case T::dtDate: {
      const std::int32_t day = LoadLE<std::int32_t>(data);
      std::int32_t last;
      // The upper bound is the day number of the last day of year 9999, and day 0 and negative
      // days are refused, so each written date has a four-digit year of zero or more.
      TryDateToDayNumber(9999, 12, 31, last);
      if (day < 1 || day > last)
        RaiseOutOfRange(std::to_string(day), "Date");
      int y, m, d;
      DayNumberToDate(day, y, m, d);
      PutByte('"');
      PutText(DateText(y, m, d));
      PutByte('"');
      return;
    }
    case T::dtDateTimeStamp: {
      std::uint8_t b[kSQLTimeStampBytes];
      std::memcpy(b, data, kSQLTimeStampBytes);
      const TSQLTimeStamp ts = SQLTimeStampFromBytes(
          std::span<const std::uint8_t, kSQLTimeStampBytes>(b, kSQLTimeStampBytes));
      std::string text =
          DateText(ts.Year, ts.Month, ts.Day) + "T" + TimeText(ts.Hour, ts.Minute, ts.Second);
      // The text is built before the check so that the error carries it.
      if (!StorableTimeStamp(ts))
        RaiseOutOfRange(text + "." + std::to_string(ts.Fractions), "DateTimeStamp");
      // The fraction is added only after the check, and only when it is not zero.
      AppendFraction(text, ts.Fractions);
      PutByte('"');
      PutText(text);
      PutByte('"');
      return;
    }
    case T::dtTimeIntervalFull:
    case T::dtTimeIntervalYM:
    case T::dtTimeIntervalDS: {
      std::uint8_t b[kSQLTimeIntervalBytes];
      std::memcpy(b, data, kSQLTimeIntervalBytes);
      PutByte('"');
      PutText(IntervalText(SQLTimeIntervalFromBytes(
          std::span<const std::uint8_t, kSQLTimeIntervalBytes>(b, kSQLTimeIntervalBytes))));
      PutByte('"');
      return;
    }
    case T::dtGUID: {
      std::uint8_t b[16];
      std::memcpy(b, data, 16);
      PutByte('"');
      PutText(GUIDToString(GUIDFromBytes(b)));
      PutByte('"');
      return;
    }
    default:
      break;
  }
  if (IsStringType(type) || IsBlobType(type)) {
    if (type == T::dtByteString || type == T::dtBlob || type == T::dtHBlob || type == T::dtHBFile) {
      // Filling with quotes sets both the opening and closing quote, with two hex digits per byte
      // in between: bytes 0x0A 0xFF give "0AFF".
      str_.assign(std::size_t{length} * 2 + 2, '"');
      for (std::uint32_t i = 0; i < length; ++i) {
        const auto b = static_cast<std::uint8_t>(data[i]);
        str_[1 + 2 * i] = kHex[b >> 4];
        str_[2 + 2 * i] = kHex[b & 15];
      }
      Put(str_.data(), str_.size());
    } else if (CharWidth(type) == 2) {
      // `length` counts UTF-16 units, not bytes; data that is not aligned for char16_t is copied
      // into an aligned buffer first.
      std::u16string_view units(reinterpret_cast<const char16_t*>(data), length);
      std::u16string copy;
      if (reinterpret_cast<std::uintptr_t>(data) % alignof(char16_t) != 0) {
        copy.resize(length);
        std::memcpy(copy.data(), data, std::size_t{length} * 2);
        units = copy;
      }
      PutUtf16String(units);
    } else {
      // Any other string type is taken as single-byte ANSI text of `length` bytes.
      PutUtf16String(AnsiToUtf16(std::string_view(reinterpret_cast<const char*>(data), length)));
    }
  }
}

// ---- Tokenizer ------------------------------------------------------------------------------

void TQvJSONStorage::Fail(std::size_t at) const {
  // Throws with the byte offset `at` as its argument.
  ThrowQvError(kLayersStan, {static_cast<std::int64_t>(at)}, 719);
}

void TQvJSONStorage::SkipBlanks() {
  while (pos_ < in_.size() && IsBlank(static_cast<std::uint8_t>(in_[pos_])))
    ++pos_;
}

int TQvJSONStorage::Peek() {
  // Blanks are skipped first, so pos_ is left on the token; -1 marks the end of the input, and
  // otherwise the byte is returned unsigned.
  SkipBlanks();
  return pos_ < in_.size() ? static_cast<std::uint8_t>(in_[pos_]) : -1;
}

void TQvJSONStorage::SkipOptionalComma() {
  // Commas are optional to the reader: one is taken if present, and a missing one is no error.
  if (Peek() == ',')
    ++pos_;
}

void TQvJSONStorage::Expect(char c) {
  if (Peek() != static_cast<std::uint8_t>(c))
    Fail();
  ++pos_;
}

void TQvJSONStorage::ScanString() {
  // Called with pos_ on the opening quote; decodes into units_ and leaves pos_ just past the
  // closing quote.
  units_.clear();
  ++pos_;  // the opening quote
  const std::size_t n = in_.size();
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(in_[i]); };
  while (true) {
    // Input that ends before the closing quote fails.
    if (pos_ >= n)
      Fail();
    const std::uint8_t c = byte(pos_);
    if (c == '"') {
      ++pos_;
      return;
    }
    if (c == '\\') {
      if (pos_ + 1 >= n)
        Fail();
      const std::uint8_t e = byte(pos_ + 1);
      char16_t u = 0;
      switch (e) {
        case '"':
          u = '"';
          break;
        case '\\':
          u = '\\';
          break;
        case '/':
          u = '/';
          break;
        case 'b':
          u = '\b';
          break;
        case 'f':
          u = '\f';
          break;
        case 'n':
          u = '\n';
          break;
        case 'r':
          u = '\r';
          break;
        case 't':
          u = '\t';
          break;
        case 'u': {
          if (pos_ + 6 > n)
            Fail();
          unsigned v = 0;
          for (std::size_t k = 2; k < 6; ++k) {
            const int h = HexDigit(byte(pos_ + k));
            if (h < 0)
              Fail(pos_ + k);
            v = v * 16 + static_cast<unsigned>(h);
          }
          units_.push_back(static_cast<char16_t>(v));
          pos_ += 6;
          continue;
        }
        default:
          Fail();
      }
      units_.push_back(u);
      pos_ += 2;
      continue;
    }
    // Any byte below 0x80 other than quote and backslash becomes a unit as it stands.
    if (c < 0x80) {
      units_.push_back(c);
      ++pos_;
      continue;
    }
    // UTF-8: 2, 3 or 4 bytes, no overlong forms, nothing above U+10FFFF. Three-byte forms of
    // surrogates are taken as the code units they encode (older writers split characters
    // outside the basic plane that way).
    std::size_t len;
    std::uint32_t cp;
    // Lead bytes 0xC0 and 0xC1 would only give overlong two-byte forms, and bytes from 0xF5 up
    // would go beyond U+10FFFF, so both fail here.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07;
    } else {
      Fail();
    }
    if (pos_ + len > n)
      Fail();
    for (std::size_t k = 1; k < len; ++k) {
      const std::uint8_t cc = byte(pos_ + k);
      // Each continuation byte must be of the form 10xxxxxx; a failure points at that byte.
      if ((cc & 0xC0) != 0x80)
        Fail(pos_ + k);
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Three-byte values below 0x800 and four-byte values below 0x10000 are overlong; surrogate
    // code points pass this check and are stored as units.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      Fail();
    // Split into a surrogate pair: U+1F600 gives 0xF600, so 0xD800 + 0x3D = D83D and 0xDC00 +
    // 0x200 = DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      units_.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      units_.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      units_.push_back(static_cast<char16_t>(cp));
    }
    pos_ += len;
  }
}

bool TQvJSONStorage::NextStringEquals(std::string_view name) {
  // Fast path: the raw bytes up to the closing quote when they hold no escape.
  const std::size_t start = pos_ + 1;
  const std::size_t n = in_.size();
  if (start + name.size() < n && static_cast<std::uint8_t>(in_[start + name.size()]) == '"') {
    bool plain = true;
    for (std::size_t i = 0; i < name.size(); ++i) {
      const auto c = static_cast<std::uint8_t>(in_[start + i]);
      if (c == '\\' || c == '"' || c >= 0x80) {
        plain = false;
        break;
      }
    }
    if (plain) {
      const bool eq = ::strncasecmp(reinterpret_cast<const char*>(in_.data() + start), name.data(),
                                    name.size()) == 0;
      // The key is consumed whether it matches or not.
      pos_ = start + name.size() + 1;
      return eq;
    }
  }
  // A key of another length, or one that has escapes or non-ASCII bytes, is fully decoded and
  // compared as UTF-8: key "abc" against name "ab" comes here and compares unequal.
  ScanString();
  return EqualsNoCase(UnitsToUtf8(), name);
}

std::string_view TQvJSONStorage::ScanNumber() {
  // No grammar is checked here; the returned view points into in_ and ParseInteger, ParseFloat and
  // the others decide whether the text is valid.
  const std::size_t start = pos_;
  while (pos_ < in_.size() && IsNumberChar(static_cast<std::uint8_t>(in_[pos_])))
    ++pos_;
  if (pos_ == start)
    Fail();
  return std::string_view(reinterpret_cast<const char*>(in_.data()) + start, pos_ - start);
}

void TQvJSONStorage::ScanLiteral(std::string_view rest) {
  // pos_ at the first letter, which matched.
  if (in_.size() - pos_ - 1 < rest.size() ||
      std::memcmp(in_.data() + pos_ + 1, rest.data(), rest.size()) != 0)
    Fail();
  pos_ += 1 + rest.size();
}

void TQvJSONStorage::SkipValue() {
  // Iterative, so that a deep nesting cannot exhaust the stack.
  std::vector<char> nest;
  do {
    const int c = Peek();
    switch (c) {
      case '{':
      case '[':
        // Nesting deeper than 1024 brackets fails.
        if (nest.size() >= 1024)
          Fail();
        nest.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      case '}':
      case ']':
        // A closing bracket must match the kind of the last one opened.
        if (nest.empty() || (nest.back() == '{') != (c == '}'))
          Fail();
        nest.pop_back();
        ++pos_;
        break;
      case ',':
      case ':':
        // A comma or colon outside any container is not a value and fails.
        if (nest.empty())
          Fail();
        ++pos_;
        continue;
      case '"':
        ScanString();
        break;
      case 't':
        ScanLiteral("rue");
        break;
      case 'f':
        ScanLiteral("alse");
        break;
      case 'n':
        ScanLiteral("ull");
        break;
      default:
        if (c < 0 || !IsNumberChar(static_cast<std::uint8_t>(c)))
          Fail();
        ScanNumber();
        break;
    }
  } while (!nest.empty());
}

std::string TQvJSONStorage::UnitsToUtf8() const {
  return Utf16ToUtf8(units_);
}

std::byte* TQvJSONStorage::Scratch(std::size_t size) {
  // The buffer only grows, so a later call asking for more may move it; a pointer returned by
  // ReadValue holds only until the next read that needs more space.
  if (scratch_.size() < size)
    scratch_.resize(size);
  return scratch_.data();
}

// ---- Reading --------------------------------------------------------------------------------

bool TQvJSONStorage::IsObjectEnd(std::string_view) {
  // The name is not used; either kind of closing bracket ends the container.
  const int c = Peek();
  if (c < 0)
    Fail();  // the end of the input is damage, not an end: a list loop must stop
  return c == '}' || c == ']';
}

bool TQvJSONStorage::TestProperty(std::string_view name) {
  // Lookahead only: the cursor is put back whether or not the key matched.
  const std::size_t save = pos_;
  const bool match = TestAndReadProperty(name);
  pos_ = save;
  return match;
}

bool TQvJSONStorage::TestAndReadProperty(std::string_view name) {
  // Keys exist only inside objects; in an array nothing is a property.
  if (open_.empty() || open_.back() != '{')
    return false;
  const std::size_t save = pos_;
  SkipOptionalComma();
  // NextStringEquals consumes the key even when it differs, so the cursor goes back to before the
  // optional comma.
  if (Peek() != '"' || !NextStringEquals(name)) {
    pos_ = save;
    return false;
  }
  return true;
}

bool TQvJSONStorage::BeginPropertyValue() {
  // Takes the colon after a matched key; a null value is consumed and reads the same as a missing
  // member.
  Expect(':');
  if (Peek() == 'n') {
    ScanLiteral("ull");
    return false;
  }
  return true;
}

bool TQvJSONStorage::ReadBoolean(std::string_view name, bool def) {
  if (!TestAndReadProperty(name) || !BeginPropertyValue())
    return def;
  const int c = Peek();
  if (c == 't') {
    ScanLiteral("rue");
    return true;
  }
  if (c == 'f') {
    ScanLiteral("alse");
    return false;
  }
  // Any other value for a boolean fails.
  Fail();
}

double TQvJSONStorage::ReadDate(std::string_view name, double def) {
  if (!TestAndReadProperty(name) || !BeginPropertyValue())
    return def;
  const std::size_t at = pos_;
  // The value must be a string of the form "yyyymmdd[Thhnnss[.zzz]]".
  const std::string_view s = ReadStringRaw();
  std::int64_t ms;
  if (!ParseDateTimeMSecs(s, ms))
    Fail(at);
  return TimeStampToDateTime(MSecsToTimeStamp(ms));
}

double TQvJSONStorage::ReadFloatValue() {
  const std::size_t at = pos_;
  double v;
  const int c = Peek();
  // A string is accepted only for NAN and INF; a quoted finite number fails.
  if (c == '"') {
    if (!ParseFloat(ReadStringRaw(), v))
      Fail(at);
    if (!std::isnan(v) && !std::isinf(v))
      Fail(at);  // only the non-finite values are strings
    return v;
  }
  if (c < 0 || !ParseFloat(ScanNumber(), v))
    Fail(at);
  return v;
}

long double TQvJSONStorage::ReadExtendedValue() {
  const std::size_t at = pos_;
  long double v;
  const int c = Peek();
  if (c == '"') {
    // The same rule as ReadFloatValue, parsed at long double precision.
    if (!ParseFloat(ReadStringRaw(), v) || (!std::isnan(v) && !std::isinf(v)))
      Fail(at);
    return v;
  }
  if (c < 0 || !ParseFloat(ScanNumber(), v))
    Fail(at);
  return v;
}

double TQvJSONStorage::ReadFloat(std::string_view name, double def) {
  if (!TestAndReadProperty(name) || !BeginPropertyValue())
    return def;
  return ReadFloatValue();
}

std::int32_t TQvJSONStorage::ReadInteger(std::string_view name, std::int32_t def) {
  if (!TestAndReadProperty(name) || !BeginPropertyValue())
    return def;
  const std::size_t at = pos_;
  std::int32_t v;
  // Peek skips blanks and detects the end before ScanNumber; values outside the target type fail
  // at the value's offset.
  if (Peek() < 0 || !ParseInteger(ScanNumber(), v))
    Fail(at);
  return v;
}

std::uint32_t TQvJSONStorage::ReadLongWord(std::string_view name, std::uint32_t def) {
  if (!TestAndReadProperty(name) || !BeginPropertyValue())
    return def;
  const std::size_t at = pos_;
  std::uint32_t v;
  if (Peek() < 0 || !ParseInteger(ScanNumber(), v))
    Fail(at);
  return v;
}

std::int64_t TQvJSONStorage::ReadInt64(std::string_view name, std::int64_t def) {
  if (!TestAndReadProperty(name) || !BeginPropertyValue())
    return def;
  const std::size_t at = pos_;
  std::int64_t v;
  if (Peek() < 0 || !ParseInteger(ScanNumber(), v))
    Fail(at);
  return v;
}

std::string_view TQvJSONStorage::ReadStringRaw() {
  // The value must be a string; the returned view points into str_ and is overwritten by the next
  // string read.
  if (Peek() != '"')
    Fail();
  ScanString();
  str_ = UnitsToUtf8();
  return str_;
}

std::string TQvJSONStorage::ReadAnsiString(std::string_view name, std::string_view def) {
  if (!TestAndReadProperty(name) || !BeginPropertyValue())
    return std::string(def);
  if (Peek() != '"')
    Fail();
  ScanString();
  // Converted from UTF-16 to ANSI without the UTF-8 step that ReadStringRaw takes.
  return Utf16ToAnsi(units_);
}

std::string TQvJSONStorage::ReadString(std::string_view name, std::string_view def) {
  if (!TestAndReadProperty(name) || !BeginPropertyValue())
    return std::string(def);
  return std::string(ReadStringRaw());
}

std::int32_t TQvJSONStorage::ReadEnum(std::string_view name, const TQvEnumTypeInfo& type,
                                      std::int32_t def) {
  // The default's name is looked up before reading, because its first two characters are the
  // prefix that the writer dropped.
  const auto count = static_cast<std::int32_t>(type.names.size());
  const std::string_view def_name =
      def >= 0 && def < count ? type.names[static_cast<std::size_t>(def)] : std::string_view();
  if (!TestAndReadProperty(name) || !BeginPropertyValue())
    return def;
  const std::size_t at = pos_;
  const std::string v(ReadStringRaw());
  // With names "xxOne" and "xxTwo" and the text "Two", full is "xxTwo" and index 1 is returned; a
  // default out of range gives an empty prefix, so the text must then be a full name. An unmatched
  // name fails.
  const std::string full = std::string(def_name.substr(0, 2)) + v;
  for (std::int32_t i = 0; i < count; ++i) {
    if (EqualsNoCase(type.names[static_cast<std::size_t>(i)], full))
      return i;
  }
  Fail(at);
}

bool TQvJSONStorage::ProbeObject(std::string& found, char& bracket) {
  // Looks at the next object without checking its name: either an unnamed container, whose name
  // comes from an optional first "class" member, or a key whose value is a container, whose name
  // is the key. It returns false for anything else, and callers restore pos_.
  found.clear();
  SkipOptionalComma();
  const int c = Peek();
  if (c == '{' || c == '[') {
    bracket = static_cast<char>(c);
    ++pos_;
    if (c == '{') {
      // A first member "class" names the object.
      const std::size_t after = pos_;
      // When the first member is not "class", the cursor goes back to just after the brace so that
      // member is read as usual.
      if (Peek() == '"' && NextStringEquals("class") && Peek() == ':') {
        ++pos_;
        if (Peek() != '"')
          Fail();
        found = std::string(ReadStringRaw());
      } else {
        pos_ = after;
      }
    }
    return true;
  }
  // The key-and-container form is possible only inside an object.
  if (c != '"' || open_.empty() || open_.back() != '{')
    return false;
  ScanString();
  if (Peek() != ':')
    return false;
  ++pos_;
  const int b = Peek();
  if (b != '{' && b != '[')
    return false;
  found = UnitsToUtf8();
  bracket = static_cast<char>(b);
  ++pos_;
  return true;
}

std::string TQvJSONStorage::ReadObjectBegin(std::string_view name, TQvStorageObjectStyle) {
  // pos_ is restored before every throw, so the caller sees the input as it was before the call.
  const std::size_t save = pos_;
  std::string found;
  char bracket = 0;
  if (!ProbeObject(found, bracket)) {
    pos_ = save;
    ThrowQvError(kLayersStan, {std::string("<unknown>")}, 712);
  }
  // A mismatch is raised only when both names are known; an unnamed array or an object without
  // "class" is accepted for any name.
  if (!name.empty() && !found.empty() && !EqualsNoCase(found, name)) {
    pos_ = save;
    ThrowQvError(kLayersStan, {std::string(name)}, 712);
  }
  // Refuses to open a container once the bracket stack holds kMaxObjectDepth + 2 entries.
  if (static_cast<std::int32_t>(open_.size()) >= kMaxObjectDepth + 2) {
    pos_ = save;
    ThrowQvError(kLayersStan, {found.empty() ? std::string(name) : found}, 712);
  }
  open_.push_back(bracket);
  // Returns the class name or key that was read, or else the name asked for.
  return found.empty() ? std::string(name) : found;
}

void TQvJSONStorage::ReadObjectEnd(std::string_view, TQvStorageObjectStyle) {
  if (open_.empty())
    Fail();
  // The closing bracket must match the one pushed by ReadObjectBegin.
  const char open = open_.back();
  const char close = open == '{' ? '}' : ']';
  // Members (or elements) the reader did not ask for are skipped up to the matching bracket.
  while (true) {
    const int c = Peek();
    if (c == close) {
      ++pos_;
      break;
    }
    // The end of the input or a mismatched closing bracket means damaged input.
    if (c < 0 || c == '}' || c == ']')
      Fail();
    if (c == ',') {
      ++pos_;
      continue;
    }
    // Inside an object, each skipped member is a key, a colon and a value.
    if (open == '{') {
      if (c != '"')
        Fail();
      ScanString();
      Expect(':');
    }
    SkipValue();
  }
  open_.pop_back();
}

bool TQvJSONStorage::TestObject(std::string_view name) {
  const std::size_t save = pos_;
  std::string found;
  char bracket = 0;
  // An anonymous element matches any name, as ReadObjectBegin accepts it for any name.
  const bool match = ProbeObject(found, bracket) && (found.empty() || EqualsNoCase(found, name));
  pos_ = save;
  return match;
}

bool TQvJSONStorage::TestAndReadObjectBegin(std::string_view name, TQvStorageObjectStyle style) {
  // The check comes first, so a missing object returns false instead of throwing.
  if (!TestObject(name))
    return false;
  ReadObjectBegin(name, style);
  return true;
}

bool TQvJSONStorage::ReadValue(std::string_view name, std::uint16_t, TQvDataType type,
                               const std::byte*& data, std::uint32_t& length) {
  // A member that is missing or null returns false and leaves data and length unchanged.
  if (!TestAndReadProperty(name) || !BeginPropertyValue())
    return false;
  const std::size_t at = pos_;
  // Fails at the end of the input and otherwise takes one number token.
  const auto number = [&]() -> std::string_view {
    if (Peek() < 0)
      Fail();
    return ScanNumber();
  };
  // Copies v into scratch and sets data and length to it, with length as sizeof v.
  const auto put = [&](const auto& v) {
    std::byte* p = Scratch(sizeof v);
    std::memcpy(p, &v, sizeof v);
    data = p;
    length = sizeof v;
  };
  const auto integer = [&](auto v) {
    // The type of v sets the allowed range: 200 fails for dtSByte, and -1 fails for dtByte.
    if (!ParseInteger(number(), v))
      Fail(at);
    put(v);
  };
  switch (type) {
    case T::dtBoolean: {
      const int c = Peek();
      std::uint16_t v = 0;
      if (c == 't') {
        ScanLiteral("rue");
        v = 1;
      } else if (c == 'f') {
        ScanLiteral("alse");
      } else {
        Fail();
      }
      put(v);
      return true;
    }
    case T::dtSByte:
      integer(std::int8_t{});
      return true;
    case T::dtInt16:
      integer(std::int16_t{});
      return true;
    case T::dtInt32:
      integer(std::int32_t{});
      return true;
    case T::dtInt64:
      integer(std::int64_t{});
      return true;
    case T::dtByte:
      integer(std::uint8_t{});
      return true;
    case T::dtUInt16:
      integer(std::uint16_t{});
      return true;
    case T::dtUInt32:
    case T::dtParentRowRef:
      integer(std::uint32_t{});
      return true;
    case T::dtUInt64:
      integer(std::uint64_t{});
      return true;
    case T::dtSingle: {
      const double d = ReadFloatValue();
      // A finite value beyond the float range fails instead of becoming infinity; NAN and INF pass
      // through.
      if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max()))
        Fail(at);
      put(static_cast<float>(d));
      return true;
    }
    case T::dtDouble:
      put(ReadFloatValue());
      return true;
    case T::dtExtended: {
      std::uint8_t b[kExtendedBytes];
      ExtendedToBytes(ReadExtendedValue(),
                      std::span<std::uint8_t, kExtendedBytes>(b, kExtendedBytes));
      std::byte* p = Scratch(kExtendedBytes);
      std::memcpy(p, b, kExtendedBytes);
      data = p;
      length = kExtendedBytes;
      return true;
    }
    case T::dtCurrency: {
      std::int64_t raw;
      // Four decimal places, as CurrencyText writes them: "1.5" gives raw 15000, and "1.00001"
      // fails.
      if (!ParseScaledDecimal(number(), 4, raw))
        Fail(at);
      put(raw);
      return true;
    }
    case T::dtBCD:
    case T::dtFmtBCD: {
      const std::string_view s = number();
      TBcd bcd;
      // ScanNumber lets exponent forms through, and IsPlainDecimal refuses them before TryStrToBcd
      // sees them.
      if (!IsPlainDecimal(s) || !TryStrToBcd(s, bcd))
        Fail(at);
      std::byte* p = Scratch(kBcdBytes);
      std::memcpy(p, &bcd, kBcdBytes);
      data = p;
      length = kBcdBytes;
      return true;
    }
    case T::dtDateTime: {
      std::int64_t ms;
      if (!ParseDateTimeMSecs(ReadStringRaw(), ms))
        Fail(at);
      // Stored as a double of whole milliseconds since day 0, the form WriteValue reads.
      put(static_cast<double>(ms));
      return true;
    }
    case T::dtTime: {
      std::int32_t ms;
      if (!ParseTimeOfDay(ReadStringRaw(), 0, ms))
        Fail(at);
      put(ms);
      return true;
    }
    case T::dtDate: {
      const std::string_view s = ReadStringRaw();
      std::int32_t day;
      // The length is checked here because ParseDay reads only the first eight characters.
      if (s.size() != 8 || !ParseDay(s, day))
        Fail(at);
      put(day);
      return true;
    }
    case T::dtDateTimeStamp: {
      TSQLTimeStamp ts;
      if (!ParseTimeStamp(ReadStringRaw(), ts))
        Fail(at);
      std::byte* p = Scratch(kSQLTimeStampBytes);
      SQLTimeStampToBytes(ts, std::span<std::uint8_t, kSQLTimeStampBytes>(
                                  reinterpret_cast<std::uint8_t*>(p), kSQLTimeStampBytes));
      data = p;
      length = kSQLTimeStampBytes;
      return true;
    }
    case T::dtTimeIntervalFull:
    case T::dtTimeIntervalYM:
    case T::dtTimeIntervalDS: {
      // ParseInterval throws its own error for bad text, not Fail.
      const TQvSQLTimeInterval v = ParseInterval(ReadStringRaw());
      std::byte* p = Scratch(kSQLTimeIntervalBytes);
      SQLTimeIntervalToBytes(v, std::span<std::uint8_t, kSQLTimeIntervalBytes>(
                                    reinterpret_cast<std::uint8_t*>(p), kSQLTimeIntervalBytes));
      data = p;
      length = kSQLTimeIntervalBytes;
      return true;
    }
    case T::dtGUID: {
      TGUID g;
      // Text that TryStringToGUID does not accept fails.
      if (!TryStringToGUID(ReadStringRaw(), g))
        Fail(at);
      std::byte* p = Scratch(16);
      GUIDToBytes(g, reinterpret_cast<std::uint8_t*>(p));
      data = p;
      length = 16;
      return true;
    }
    default:
      break;
  }
  if (IsStringType(type) || IsBlobType(type)) {
    if (Peek() != '"')
      Fail();
    if (type == T::dtByteString || type == T::dtBlob || type == T::dtHBlob || type == T::dtHBFile) {
      // Hex digits straight from the input: a hex text holds no escapes.
      const std::size_t start = pos_ + 1;
      std::size_t end = start;
      while (end < in_.size() && static_cast<std::uint8_t>(in_[end]) != '"')
        ++end;
      // A missing closing quote or an odd number of digits fails at the end position.
      if (end >= in_.size() || (end - start) % 2 != 0)
        Fail(end);
      const std::size_t bytes = (end - start) / 2;
      if (bytes > 0xFFFFFFFEu)
        Fail(at);
      // At least one byte is asked for, so an empty blob still gets a non-null pointer.
      std::byte* p = Scratch(bytes == 0 ? 1 : bytes);
      for (std::size_t i = 0; i < bytes; ++i) {
        const int hi = HexDigit(static_cast<std::uint8_t>(in_[start + 2 * i]));
        const int lo = HexDigit(static_cast<std::uint8_t>(in_[start + 2 * i + 1]));
        if (hi < 0 || lo < 0)
          Fail(start + 2 * i);
        p[i] = static_cast<std::byte>(hi * 16 + lo);
      }
      pos_ = end + 1;
      data = p;
      length = static_cast<std::uint32_t>(bytes);
      return true;
    }
    ScanString();
    if (CharWidth(type) == 2) {
      // Wide strings get two spare bytes after the units, and length counts units, the same
      // measure the writer uses.
      std::byte* p = Scratch(units_.size() * 2 + 2);
      std::memcpy(p, units_.data(), units_.size() * 2);
      data = p;
      length = static_cast<std::uint32_t>(units_.size());
      return true;
    }
    const std::string a = Utf16ToAnsi(units_);
    // One spare byte after the ANSI text; length leaves it out.
    std::byte* p = Scratch(a.size() + 1);
    std::memcpy(p, a.data(), a.size());
    data = p;
    length = static_cast<std::uint32_t>(a.size());
    return true;
  }
  // Row-set, cursor, row and array references and objects are never written: a member found
  // for one is skipped and the column stays null.
  SkipValue();
  data = nullptr;
  length = 0;
  return false;
}

// ---- Bookmarks ------------------------------------------------------------------------------

std::unique_ptr<TQvStorageBookmark> TQvJSONStorage::GetBookmark() {
  auto b = std::make_unique<JSONBookmark>();
  // When writing, the bookmark holds the output size; SetBookmark restores only the read state and
  // checks the offset against the input size.
  b->pos = FMode == TQvStorageMode::smWrite ? static_cast<std::size_t>(OutSize()) : pos_;
  b->open = open_;
  return b;
}

void TQvJSONStorage::SetBookmark(const TQvStorageBookmark& bookmark) {
  const auto* b = dynamic_cast<const JSONBookmark*>(&bookmark);
  // A bookmark of another kind, or one past the end of the input, fails.
  if (b == nullptr || b->pos > in_.size())
    Fail();
  pos_ = b->pos;
  // The bracket stack is restored with the offset, so later key lookups and ReadObjectEnd see the
  // nesting of the saved point.
  open_ = b->open;
}

void RegisterJSONStorage() {
  // The factory is registered under the storage interface id with the text "JSON;.JSON", and
  // RegisterExceptionStorage is called next.
  RegisterFactory<TQvJSONStorage>(kIID_IQvStanStorage, "JSON;.JSON");
  RegisterExceptionStorage();
}

}  // namespace qv
