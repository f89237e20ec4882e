/*
 * Converts column values to and from the byte slots of a row buffer. It sizes each column's slot
 * from its data type, reads values out by reference or into caller buffers, and writes them back.
 * Writes check lengths, trim or refuse long strings, check BCD precision and round time values to
 * the column's scale. Long strings and blob types keep their characters in a separately allocated
 * block, whose pointer and length the slot holds; object columns hold a reference-counted
 * interface pointer. A has-value flag beside each slot tells null from a value and is set or
 * cleared by every write; CleanSlot frees owned blocks and objects, CopySlotDeep duplicates them,
 * and TakeSlot copies slot bytes as they stand.
 */
#include "engine/dats_types.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <limits>
#include <memory>
#include <string>

#include "platform/rtl/date_time.h"
#include "platform/rtl/sql_time_interval.h"
#include "support/exception.h"

namespace qv {

namespace {

using T = TQvDataType;

// Inline string lengths are 16-bit: a longer string column always lives in a blob slot.
constexpr std::uint32_t kMaxInlineChars = 0xFFFF;
// Day number of 9999-12-31, the last day of the calendar.
constexpr std::int32_t kMaxDayNumber = 3652059;

// Gives an empty view when the descriptor carries no name, so error texts still build.
std::string_view NameOf(const SlotDesc& d) {
  return d.name != nullptr ? std::string_view(*d.name) : std::string_view();
}

// Raises the DatS error for a fixed-size value given with a length other than the slot's storage
// size, passing name, given length and expected size.
[[noreturn]] void RaiseFixedLength(const SlotDesc& d, std::uint32_t length) {
  ThrowQvError(kLayersDatS,
               {NameOf(d), static_cast<long long>(length), static_cast<long long>(d.storage_size)},
               10);
}

// Raised when raw access reaches a column of an invariant type, which has no slot bytes to read or
// write.
[[noreturn]] void RaiseInvariant(const SlotDesc& d) {
  ThrowQvError(kLayersDatS, {NameOf(d)}, 22);
}

// Character-counted types: their lengths are in characters of CharWidth bytes, and their data may
// live in a blob block.
bool IsCharType(TQvDataType t) {
  return IsStringType(t) || IsBlobType(t);
}

// ---- Blob blocks ---------------------------------------------------------------------------
// A block is a byte array from make_unique_for_overwrite; the slot keeps its raw address and the
// length in characters. Blocks are sized length * width + terminator.

std::byte* AllocateBlock(std::size_t bytes) {
  // The bytes are left uninitialised, so callers must fill every byte including the terminator.
  // The released pointer must go back through FreeBlock.
  return std::make_unique_for_overwrite<std::byte[]>(bytes).release();
}

void FreeBlock(std::byte* block) {
  // Re-wrapping the pointer lets unique_ptr run the array delete that matches AllocateBlock.
  std::unique_ptr<std::byte[]> owned(block);
}

// Blob slot layout: the block pointer, then its length in characters as a uint32 right after it; a
// null block with length 0 is the empty state.
void StoreBlob(std::byte* slot, std::byte* block, std::uint32_t length) {
  StoreSlot<std::byte*>(slot, block);
  StoreSlot<std::uint32_t>(slot + sizeof(void*), length);
}

// ---- BCD records ----------------------------------------------------------------------------
// Precision (1 byte), SignSpecialPlaces (bit 7 sign, low 6 bits scale), 32 bytes of digits, two
// per byte, high nibble first, starting with the first integer digit.

struct BcdDigits {
  std::array<std::uint8_t, 66> d{};  // room for a carry digit
  // precision counts all digits and scale the fraction digits among them; d holds the digits
  // left-aligned, integer digits first.
  int precision = 0;
  int scale = 0;
  bool negative = false;
};

// Returns false when precision exceeds 64, scale exceeds precision or a nibble is above 9; out may
// then hold partial data. Example: bytes 3, 0x81, 0x12, 0x30 give digits 1 2 3, scale 1, negative:
// -12.3.
bool DecodeBcd(const std::byte* rec, BcdDigits& out) {
  int p = static_cast<std::uint8_t>(rec[0]);
  auto ssp = static_cast<std::uint8_t>(rec[1]);
  int s = ssp & 0x3F;
  if (p > 64 || s > p)
    return false;
  out.precision = p;
  out.scale = s;
  out.negative = (ssp & 0x80) != 0;
  for (int i = 0; i < p; ++i) {
    // Digit i sits in byte 2 + i/2; an even i takes the high nibble, an odd i the low one.
    auto b = static_cast<std::uint8_t>(rec[2 + i / 2]);
    std::uint8_t digit =
        (i % 2 == 0) ? static_cast<std::uint8_t>(b >> 4) : static_cast<std::uint8_t>(b & 0x0F);
    if (digit > 9)
      return false;
    out.d[static_cast<std::size_t>(i)] = digit;
  }
  return true;
}

void EncodeBcd(const BcdDigits& in, std::byte* rec) {
  // Building in a zeroed buffer leaves unused nibbles and trailing bytes zero and writes the whole
  // record in one copy.
  std::array<std::byte, kBcdSize> r{};
  r[0] = static_cast<std::byte>(in.precision);
  r[1] = static_cast<std::byte>((in.negative ? 0x80 : 0) | (in.scale & 0x3F));
  for (int i = 0; i < in.precision; ++i) {
    auto digit = in.d[static_cast<std::size_t>(i)];
    auto& b = r[2 + static_cast<std::size_t>(i / 2)];
    b |= static_cast<std::byte>(i % 2 == 0 ? digit << 4 : digit);
  }
  std::memcpy(rec, r.data(), r.size());
}

std::string BcdText(const BcdDigits& v) {
  std::string s;
  if (v.negative)
    s += '-';
  // Example: precision 5, scale 2, digits 1 2 3 4 5 give "123.45"; when precision equals scale a
  // lone "0" precedes the point.
  int int_digits = v.precision - v.scale;
  if (int_digits <= 0)
    s += '0';
  for (int i = 0; i < int_digits; ++i)
    s += static_cast<char>('0' + v.d[static_cast<std::size_t>(i)]);
  if (v.scale > 0) {
    s += '.';
    for (int i = std::max(int_digits, 0); i < v.precision; ++i) {
      s += static_cast<char>('0' + v.d[static_cast<std::size_t>(i)]);
    }
  }
  return s;
}

// Rounds half away from zero to `places` fraction digits (no-op when the scale is not above it).
void RoundBcd(BcdDigits& v, int places) {
  if (v.scale <= places)
    return;
  // keep is the number of digits that survive. Example: 999.99 (precision 5, scale 2) to 1 place
  // gives keep 4; d[4] is 9 so it rounds up, all four kept 9s turn to 0, i ends at -1, the digits
  // shift right and a leading 1 gives 1000.0 with precision 5.
  int keep = v.precision - v.scale + places;
  bool up = v.d[static_cast<std::size_t>(keep)] >= 5;
  v.precision = keep;
  v.scale = places;
  if (up) {
    int i = keep - 1;
    while (i >= 0 && v.d[static_cast<std::size_t>(i)] == 9) {
      v.d[static_cast<std::size_t>(i)] = 0;
      --i;
    }
    if (i >= 0) {
      ++v.d[static_cast<std::size_t>(i)];
    } else {
      std::copy_backward(v.d.begin(), v.d.begin() + keep, v.d.begin() + keep + 1);
      v.d[0] = 1;
      ++v.precision;
    }
  }
  // Rounding 0.4 to zero places leaves no digits; a single 0 keeps the record valid.
  if (v.precision == 0) {
    v.precision = 1;
    v.d[0] = 0;
  }
  // A value that rounds to zero loses its sign: -0.004 rounded to two places stores as 0.00.
  bool zero = std::all_of(v.d.begin(), v.d.begin() + v.precision, [](auto x) { return x == 0; });
  if (zero)
    v.negative = false;
  // Clears digits past the new precision so the array holds only the value's digits.
  for (std::size_t i = static_cast<std::size_t>(v.precision); i < v.d.size(); ++i)
    v.d[i] = 0;
}

// Digit count and scale with one trailing fractional zero not counted.
void CheckDigits(const BcdDigits& v, std::int32_t& precision, std::int32_t& scale) {
  precision = v.precision;
  scale = v.scale;
  // Example: 12.30 (precision 4, scale 2) counts as precision 3, scale 1; only one zero is ever
  // dropped.
  if (scale > 0 && precision > 0 && v.d[static_cast<std::size_t>(precision - 1)] == 0) {
    --precision;
    --scale;
  }
}

bool BcdFits(const SlotDesc& d, const BcdDigits& v, bool round_to_scale) {
  std::int32_t p = 0, s = 0;
  CheckDigits(v, p, s);
  // When rounding to scale the fraction will be cut to the column's scale, so only integer digits
  // must fit; otherwise the total count must. Example: BCD(5,2) accepts 123.456 when rounding but
  // refuses it otherwise.
  return round_to_scale ? (d.precision - d.scale) >= (p - s) : d.precision >= p;
}

[[noreturn]] void RaiseBcdRange(const SlotDesc& d, const std::string& value_text) {
  std::string type_text = Format("BCD(%d,%d)", {d.precision, d.scale});
  ThrowQvError(kLayersDatS, {value_text, type_text}, 43);
}

// Checks and rounds a BCD value into `out` (34 bytes).
void PrepareBcd(const SlotDesc& d, const void* data, const SlotWriteOptions& o, std::byte* out) {
  // The raw record is copied first, so with neither checking nor rounding the value passes through
  // unchanged.
  std::memcpy(out, data, kBcdSize);
  bool check = o.check_precision && d.precision > 0;
  bool round = o.round_to_scale && d.scale >= 1;
  if (!check && !round)
    return;
  BcdDigits v;
  // An undecodable record is refused only when checking; rounding alone leaves its bytes as
  // copied.
  if (!DecodeBcd(out, v)) {
    if (check)
      RaiseBcdRange(d, "invalid BCD record");
    return;  // nothing to round in a record that holds no digits we can read
  }
  // The fit test runs before rounding, so a too-long value is reported with its full digits.
  if (check && !BcdFits(d, v, o.round_to_scale))
    RaiseBcdRange(d, BcdText(v));
  if (round && v.scale > d.scale) {
    RoundBcd(v, d.scale);
    // Rounding up may add an integer digit (999.995 -> 1000.00): check again.
    if (check && !BcdFits(d, v, o.round_to_scale))
      RaiseBcdRange(d, BcdText(v));
    // Only a rounded value is re-encoded; otherwise out keeps the caller's bytes exactly.
    EncodeBcd(v, out);
  }
}

// ---- Time rounding ------------------------------------------------------------------------

std::int64_t FloorToGrid(std::int64_t ms, std::int32_t scale) {
  // Grid 3 floors within each ten milliseconds to 0, 3 or 7: 1,238 becomes 1,237 and 1,235 becomes
  // 1,233.
  if (scale == 3) {
    std::int64_t d = ms % 10;
    return ms - d + (d >= 7 ? 7 : (d >= 3 ? 3 : 0));
  }
  // Other grids floor to a multiple of the scale: 1,999 at scale 500 becomes 1,500.
  return ms - ms % scale;
}

// Time of day rounded, kept below midnight.
std::int64_t RoundTimeOfDay(std::int64_t ms, std::int32_t scale) {
  std::int64_t r = RoundMSecsToScale(ms, scale);
  // Example: at scale 60000, 23:59:30.000 rounds up to kMSecsPerDay, so it is floored to
  // 23:59:00.000 instead.
  return r >= kMSecsPerDay ? FloorToGrid(ms, scale) : r;
}

// Rounds the seconds and fractions of a time of day / interval given as parts.
// Returns the new (seconds * 1000 + fractions) which may reach 60000 (carry to the caller).
std::int64_t RoundSecondsPart(std::int64_t seconds, std::int64_t fractions, std::int32_t scale) {
  // Only these two grids round to nearest; every branch below truncates.
  if (scale == 3 || scale == 60000)
    return RoundMSecsToScale(seconds * 1000 + fractions, scale);
  // Example: 12 s 345 ms at scale 100 gives 12,300.
  if (scale < 1000)
    return seconds * 1000 + (fractions - fractions % scale);
  if (scale == 1000)
    return seconds * 1000;
  // Scales between 1000 and 60000 are whole-second steps: at scale 5000, 57 s gives 55,000.
  std::int64_t step = scale / 1000;
  if (scale < 60000)
    return (seconds - seconds % step) * 1000;
  // Above a minute a timestamp caller replaces this result by flooring the whole time of day.
  return seconds * 1000 + fractions - (seconds * 1000 + fractions) % scale;
}

void RoundTimeStampSlot(const SlotDesc& d, std::byte* value) {
  // Time stamp layout: int16 year, uint16 month, day, hour, minute and second, then uint32
  // milliseconds at offset 12.
  std::int16_t year = LoadSlot<std::int16_t>(value);
  std::uint16_t month = LoadSlot<std::uint16_t>(value + 2);
  std::uint16_t day = LoadSlot<std::uint16_t>(value + 4);
  std::uint16_t hour = LoadSlot<std::uint16_t>(value + 6);
  std::uint16_t minute = LoadSlot<std::uint16_t>(value + 8);
  std::uint16_t second = LoadSlot<std::uint16_t>(value + 10);
  std::uint32_t fractions = LoadSlot<std::uint32_t>(value + 12);
  if (hour > 23 || minute > 59 || second > 59 || fractions > 999)
    return;  // not a time of day
  std::int64_t sec_part = RoundSecondsPart(second, fractions, d.scale);
  std::int64_t tod = (hour * 60 + minute) * 60000LL + sec_part;
  // Grids longer than a minute floor the whole time of day: 10:37 at scale 900000 becomes 10:30.
  if (d.scale > 60000) {
    std::int64_t raw = (hour * 60 + minute) * 60000LL + second * 1000LL + fractions;
    tod = raw - raw % d.scale;
  }
  // Example: 23:59:59.999 at scale 60000 reaches a full day; on the last day of a month the date
  // moves to the first of the next month at 00:00.
  bool carry_day = tod >= kMSecsPerDay;
  if (carry_day) {
    // Carry into the date when it is a real date; otherwise stay below midnight.
    if (year >= 1 && month >= 1 && month <= 12 && day >= 1 && day <= 31) {
      tod -= kMSecsPerDay;
      static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
      // Gregorian leap rule: divisible by 4, except centuries not divisible by 400.
      bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
      int dim = kDays[month - 1] + ((month == 2 && leap) ? 1 : 0);
      if (day < dim) {
        ++day;
      } else if (month < 12) {
        day = 1;
        ++month;
      } else if (year < 9999) {
        day = 1;
        month = 1;
        ++year;
      } else {
        // The calendar's last day has no next day, so the time is floored; second-based grids
        // other than the minute also drop the millisecond part.
        tod = FloorToGrid((hour * 60 + minute) * 60000LL + second * 1000 + fractions, d.scale);
        if (d.scale >= 1000 && d.scale != 60000)
          tod -= tod % 1000;
      }
    } else {
      // Without a usable date there is nothing to carry into, so the time is floored to stay below
      // midnight.
      tod = FloorToGrid((hour * 60 + minute) * 60000LL + second * 1000 + fractions, d.scale);
    }
  }
  StoreSlot<std::int16_t>(value, year);
  StoreSlot<std::uint16_t>(value + 2, month);
  StoreSlot<std::uint16_t>(value + 4, day);
  // The time of day goes back split into hours, minutes, seconds and milliseconds.
  StoreSlot<std::uint16_t>(value + 6, static_cast<std::uint16_t>(tod / 3600000));
  StoreSlot<std::uint16_t>(value + 8, static_cast<std::uint16_t>(tod / 60000 % 60));
  StoreSlot<std::uint16_t>(value + 10, static_cast<std::uint16_t>(tod / 1000 % 60));
  StoreSlot<std::uint32_t>(value + 12, static_cast<std::uint32_t>(tod % 1000));
}

// Interval record: Sign (1), Kind (4), then Days, Hours, Minutes, Seconds, Fractions for the
// day-time kinds (uint32 each). Year-month kinds have no seconds to round. Only the seconds and
// fractions are rounded; a round-up that fills a minute carries upward through the fields below
// the kind's leading field (itSecond keeps 60 seconds, itHour2Second keeps 24 hours). When the
// carry would overflow a 32-bit field the value is truncated to the grid instead.
void RoundIntervalSlot(const SlotDesc& d, std::byte* value) {
  using K = TQvSQLTimeIntervalKind;
  // The kind is an int32 after the one-byte sign; the five uint32 fields start at offset 5.
  auto kind = static_cast<K>(LoadSlot<std::int32_t>(value + 1));
  int lead = 0;  // index of the leading field: 0 days, 1 hours, 2 minutes, 3 seconds
  switch (kind) {
    case K::itDay:
    case K::itDay2Hour:
    case K::itDay2Minute:
    case K::itDay2Second:
      lead = 0;
      break;
    case K::itHour:
    case K::itHour2Minute:
    case K::itHour2Second:
      lead = 1;
      break;
    case K::itMinute:
    case K::itMinute2Second:
      lead = 2;
      break;
    case K::itSecond:
      lead = 3;
      break;
    default:
      return;  // null, year-month or not a kind at all
  }
  // Fields are held as 64-bit so a carry past the uint32 range does not wrap and the check below
  // can see it.
  std::array<std::int64_t, 5> f{};
  for (std::size_t i = 0; i < f.size(); ++i)
    f[i] = LoadSlot<std::uint32_t>(value + 5 + 4 * i);
  const std::int64_t seconds = f[3];
  const std::int64_t fractions = f[4];
  std::int64_t sec_part = RoundSecondsPart(seconds, fractions, d.scale);
  std::array<std::int64_t, 5> r = f;
  r[3] = sec_part / 1000;
  r[4] = sec_part % 1000;
  // Carry only out of a field that was in range before rounding: the leading field is
  // unbounded and a field that was out of range is not ours to normalize.
  static constexpr std::int64_t kLimit[4] = {0, 24, 60, 60};
  // Example: itHour2Second with 3:59:59.999 at scale 60000: the seconds part rounds to 60,000, so
  // 60 s carries into 60 minutes, which carries into 4 hours; the loop stops at the leading hours
  // field, giving 4:00:00.000.
  for (int i = 3; i > lead; --i) {
    auto ui = static_cast<std::size_t>(i);
    if (r[ui] < kLimit[ui] || f[ui] >= kLimit[ui])
      break;
    r[ui] -= kLimit[ui];
    ++r[ui - 1];
  }
  constexpr std::int64_t kMaxField = std::numeric_limits<std::uint32_t>::max();
  if (std::any_of(r.begin(), r.end(), [](std::int64_t x) { return x > kMaxField; })) {
    // Only the grids of 3 and 60000 round up; the others already truncated.
    r = f;
    std::int64_t floor = FloorToGrid(seconds * 1000 + fractions, d.scale);
    r[3] = floor / 1000;
    r[4] = floor % 1000;
  }
  for (std::size_t i = 0; i < r.size(); ++i)
    StoreSlot<std::uint32_t>(value + 5 + 4 * i, static_cast<std::uint32_t>(r[i]));
}

void RoundTimeValue(const SlotDesc& d, std::byte* value) {
  switch (d.data_type) {
    case T::dtDateTime: {
      // The value is a millisecond count held in a double; NaN and out-of-range counts fail the
      // test and stay as they are.
      double stored = LoadSlot<double>(value);
      if (!(stored >= 0 && stored < 9.0e15))
        return;  // not a millisecond count we can grid
      // Rounded to the nearest whole millisecond before gridding.
      auto ms = static_cast<std::int64_t>(stored + 0.5);
      std::int64_t rounded = RoundMSecsToScale(ms, d.scale);
      // 9999-12-31 has no next day to carry into.
      constexpr std::int64_t kEnd = (std::int64_t{kMaxDayNumber} + 1) * kMSecsPerDay;
      // Only a value that rounding pushes past the calendar's end is floored; one already past it
      // stays as rounded.
      if (rounded >= kEnd && ms < kEnd)
        rounded = FloorToGrid(ms, d.scale);
      StoreSlot<double>(value, static_cast<double>(rounded));
      return;
    }
    case T::dtTime: {
      std::int32_t ms = LoadSlot<std::int32_t>(value);
      // Values outside one day are left as they are.
      if (ms < 0 || ms >= kMSecsPerDay)
        return;
      StoreSlot<std::int32_t>(value, static_cast<std::int32_t>(RoundTimeOfDay(ms, d.scale)));
      return;
    }
    case T::dtDateTimeStamp:
      RoundTimeStampSlot(d, value);
      return;
    case T::dtTimeIntervalFull:
    case T::dtTimeIntervalYM:
    case T::dtTimeIntervalDS:
      RoundIntervalSlot(d, value);
      return;
    default:
      return;
  }
}

}  // namespace

// ---- Sizes and defaults -------------------------------------------------------------------------

std::int32_t DefaultPrecision(TQvDataType t) {
  // Default digit counts for types with a precision; 0 for every other type.
  switch (t) {
    case T::dtSingle:
      return 8;
    case T::dtDouble:
      return 16;
    case T::dtExtended:
    case T::dtCurrency:
      return 20;
    case T::dtBCD:
    case T::dtFmtBCD:
      return 64;
    default:
      return 0;
  }
}

std::int32_t DefaultDisplayWidth(TQvDataType t, std::int32_t precision, std::uint32_t size) {
  // With a precision the width is precision plus the type's addition, else a fixed width: dtInt32
  // with precision 9 gives 10, without it 11.
  auto w = [precision](std::int32_t add, std::int32_t otherwise) {
    return precision > 0 ? precision + add : otherwise;
  };
  switch (t) {
    case T::dtBoolean:
      return 5;
    case T::dtSByte:
      return w(1, 4);
    case T::dtInt16:
      return w(1, 6);
    case T::dtInt32:
      return w(1, 11);
    case T::dtInt64:
      return w(1, 21);
    case T::dtByte:
      return w(1, 3);
    case T::dtUInt16:
      return w(1, 5);
    case T::dtUInt32:
      return w(1, 10);
    case T::dtUInt64:
      return w(1, 20);
    case T::dtSingle:
      return w(2, 10);
    case T::dtDouble:
      return w(2, 18);
    case T::dtExtended:
    case T::dtCurrency:
    case T::dtBCD:
      return w(2, 22);
    case T::dtFmtBCD:
      return w(2, 38);
    case T::dtDateTime:
      return 27;
    case T::dtTime:
      return 11;
    case T::dtDate:
      return 16;
    case T::dtDateTimeStamp:
      return 27;
    case T::dtTimeIntervalFull:
      return w(26, 35);
    case T::dtTimeIntervalYM:
      return w(4, 13);
    case T::dtTimeIntervalDS:
      return w(14, 23);
    case T::dtAnsiString:
    case T::dtWideString:
    case T::dtByteString:
      // String widths are the declared size, clamped to the int32 range.
      return static_cast<std::int32_t>(
          std::min<std::uint32_t>(size, std::numeric_limits<std::int32_t>::max()));
    case T::dtGUID:
      return 38;
    default:
      return 20;
  }
}

std::uint32_t DataTypeStorageSize(TQvDataType t, std::uint32_t size, bool blob,
                                  std::string_view name) {
  // Blob types and strings flagged as blobs take only the pointer-and-length slot; their data
  // lives in a block.
  if (IsBlobType(t) || (blob && IsStringType(t)))
    return kBlobSlotSize;
  switch (t) {
    case T::dtUnknown:
      // dtUnknown has no size and raises the DatS error naming the column.
      ThrowQvError(kLayersDatS, {name}, 3);
    case T::dtBoolean:
      return 2;
    case T::dtSByte:
    case T::dtByte:
      return 1;
    case T::dtInt16:
    case T::dtUInt16:
      return 2;
    case T::dtInt32:
    case T::dtUInt32:
    case T::dtSingle:
    case T::dtTime:
    case T::dtDate:
      return 4;
    case T::dtInt64:
    case T::dtUInt64:
    case T::dtDouble:
    case T::dtCurrency:
    case T::dtDateTime:
      return 8;
    case T::dtExtended:
      return kExtendedSize;
    case T::dtBCD:
    case T::dtFmtBCD:
      return kBcdSize;
    case T::dtDateTimeStamp:
      return kSQLTimeStampSize;
    case T::dtTimeIntervalFull:
    case T::dtTimeIntervalYM:
    case T::dtTimeIntervalDS:
      return kIntervalSize;
    case T::dtAnsiString:
      // Strings longer than kMaxInlineChars move to a blob slot; shorter ones add header and
      // terminator bytes: 10 ANSI characters take 13 bytes, 10 wide ones 24.
      return size > kMaxInlineChars ? kBlobSlotSize : size + 3;
    case T::dtWideString:
      return size > kMaxInlineChars ? kBlobSlotSize : size * 2 + 4;
    case T::dtByteString:
      return size > kMaxInlineChars ? kBlobSlotSize : size + 2;
    case T::dtGUID:
      return kGuidSize;
    case T::dtObject:
      return kObjectSlotSize;
    default:  // invariant types: no slot bytes
      return 0;
  }
}

SlotDesc MakeSlotDesc(TQvDataType t, std::uint32_t size, std::int32_t precision, std::int32_t scale,
                      bool blob, const std::string* name) {
  SlotDesc d;
  d.data_type = t;
  d.size = size;
  d.precision = precision;
  d.scale = scale;
  // A string becomes a blob when flagged or too long for a 16-bit inline length, the same rule
  // DataTypeStorageSize uses.
  d.blob = IsBlobType(t) || (IsStringType(t) && (blob || size > kMaxInlineChars));
  d.name = name;
  d.storage_size =
      DataTypeStorageSize(t, size, d.blob, name != nullptr ? std::string_view(*name) : "");
  d.slot_size = EvenSize(d.storage_size);
  // Inline strings split the slot: slot_size covers only the header, and region reserves the
  // even-sized character bytes at region_rel past the slot start; TakeSlot and StoreInlineString
  // rely on this split.
  if (IsStringType(t) && !d.blob) {
    d.slot_size = kInlineHeader;
    d.region = EvenSize(size * static_cast<std::uint32_t>(CharWidth(t)));
    d.region_rel = kInlineHeader;
  }
  d.data_offset = 0;
  // The has-value flag lives at offset SlotSpan(d) and is tested with mask 1.
  d.null_offset = SlotSpan(d);
  d.null_mask = 1;
  return d;
}

long double ReadExtended(const std::byte* slot) {
  // Copying kExtendedSize raw bytes into a long double holds only where long double is the
  // 64-bit-mantissa extended format; the static_assert stops the build elsewhere.
  static_assert(std::numeric_limits<long double>::digits == 64, "x87 extended long double");
  long double v = 0;
  std::memcpy(&v, slot, kExtendedSize);
  return v;
}

void WriteExtended(std::byte* slot, long double v) {
  std::memcpy(slot, &v, kExtendedSize);
}

// ---- Value helpers ------------------------------------------------------------------------------

void BcdCheckPrecision(const std::byte* bcd, std::int32_t& precision, std::int32_t& scale) {
  // A record that does not decode reports its stored header precision and scale unchanged.
  BcdDigits v;
  if (!DecodeBcd(bcd, v)) {
    precision = static_cast<std::uint8_t>(bcd[0]);
    scale = static_cast<std::uint8_t>(bcd[1]) & 0x3F;
    return;
  }
  CheckDigits(v, precision, scale);
}

std::int64_t RoundMSecsToScale(std::int64_t ms, std::int32_t scale) {
  // Negative counts and scales below 1 pass unchanged.
  if (scale < 1 || ms < 0)
    return ms;
  if (scale == 3) {
    static constexpr std::int8_t kShift[10] = {0, -1, 1, 0, -1, 2, 1, 0, -1, 1};
    return ms + kShift[ms % 10];
  }
  std::int64_t rest = ms % scale;
  // The minute grid rounds half up: 90,000 ms becomes 120,000, 89,999 becomes 60,000.
  if (scale == 60000)
    return rest < 30000 ? ms - rest : ms - rest + scale;
  // All other scales truncate: 1,234 at scale 100 gives 1,200.
  return ms - rest;
}

// ---- Raw read -----------------------------------------------------------------------------------

bool ReadRawRef(const SlotDesc& d, const std::byte* row, const std::byte*& data,
                std::uint32_t& length) {
  if (IsInvariantType(d.data_type))
    RaiseInvariant(d);
  data = nullptr;
  length = 0;
  // A null slot returns false with data null and length 0.
  if (!SlotHasValue(d, row))
    return false;
  // The pointers handed out point into the row or its blob block, so a later write, resize or
  // clean of this slot makes them invalid.
  const std::byte* slot = SlotData(d, row);
  if (d.blob) {
    data = BlobBlock(slot);
    length = data != nullptr ? BlobLength(slot) : 0;
    if (data == nullptr) {
      // An empty, non-null blob: point at a terminator-sized empty value.
      static constexpr std::byte kEmpty[2] = {};
      data = kEmpty;
    }
  } else if (IsStringType(d.data_type)) {
    data = InlineChars(slot);
    length = InlineLength(slot);
  } else {
    data = slot;
    length = d.storage_size;
  }
  return true;
}

bool ReadRawCopy(const SlotDesc& d, const std::byte* row, std::byte* buffer,
                 std::uint32_t buffer_len, std::uint32_t& data_len) {
  if (IsInvariantType(d.data_type))
    RaiseInvariant(d);
  data_len = 0;
  bool is_char = IsCharType(d.data_type);
  // Fixed types accept a buffer length of 0, meaning unchecked, or exactly the storage size;
  // either way storage_size bytes are copied into buffer.
  if (!is_char && buffer_len != 0 && buffer_len != d.storage_size)
    RaiseFixedLength(d, buffer_len);
  const std::byte* data = nullptr;
  std::uint32_t length = 0;
  if (!ReadRawRef(d, row, data, length))
    return false;
  if (!is_char) {
    std::memcpy(buffer, data, d.storage_size);
    data_len = d.storage_size;
    return true;
  }
  std::uint32_t width = static_cast<std::uint32_t>(CharWidth(d.data_type));
  std::uint32_t term = TerminatorSize(d.data_type);
  // Example: a wide string of 10 characters, width 2, terminator 2, buffer of 12 bytes: room is 6
  // minus 1, so 5 characters (10 bytes) are copied and the terminator fills bytes 10 and 11.
  std::uint32_t room = buffer_len / width;
  if (term > 0)
    room = room > 0 ? room - 1 : 0;
  std::uint32_t n = std::min(length, room);
  if (n > 0)
    std::memcpy(buffer, data, static_cast<std::size_t>(n) * width);
  if (term > 0 && buffer_len >= (n + 1) * width)
    std::memset(buffer + n * width, 0, term);
  // data_len counts characters, not bytes, and excludes the terminator.
  data_len = n;
  return true;
}

// ---- Raw write ----------------------------------------------------------------------------------

std::byte* WriteBlob(const SlotDesc& d, std::byte* row, const void* data, std::int64_t length) {
  if (!d.blob || !IsCharType(d.data_type))
    ThrowQvError(kLayersDatS, {NameOf(d)}, 9);
  // Lengths are clamped to the range 0 through int32 max characters.
  if (length < 0)
    length = 0;
  if (length > std::numeric_limits<std::int32_t>::max())
    length = std::numeric_limits<std::int32_t>::max();
  auto chars = static_cast<std::uint32_t>(length);
  std::byte* slot = SlotData(d, row);
  std::byte* block = const_cast<std::byte*>(BlobBlock(slot));
  std::uint32_t old_len = block != nullptr ? BlobLength(slot) : 0;
  std::size_t width = static_cast<std::size_t>(CharWidth(d.data_type));
  std::uint32_t term = TerminatorSize(d.data_type);
  // The old block is freed only after the copy: `data` may point into it.
  std::byte* old_block = nullptr;
  // A zero length frees the block and leaves a null pointer.
  if (chars == 0) {
    old_block = block;
    block = nullptr;
  } else if (block == nullptr || old_len != chars) {
    old_block = block;
    block = AllocateBlock(chars * width + term);
  }
  if (block != nullptr) {
    if (data != nullptr) {
      std::memmove(block, data, chars * width);
    } else {
      std::memset(block, 0, chars * width);  // direct write: the caller fills it
    }
    if (term > 0)
      std::memset(block + chars * width, 0, term);
  }
  if (old_block != nullptr)
    FreeBlock(old_block);
  StoreBlob(slot, block, chars);
  // A zero-length write with data keeps the slot non-null; null data with zero length makes it
  // null.
  SetSlotHasValue(d, row, data != nullptr || chars > 0);
  // The returned block is null for length 0; after a null-data write the caller fills its
  // chars*width bytes.
  return block;
}

void ResizeBlob(const SlotDesc& d, std::byte* row, std::int64_t length) {
  if (!d.blob || !IsCharType(d.data_type))
    ThrowQvError(kLayersDatS, {NameOf(d)}, 9);
  if (length < 0)
    length = 0;
  std::byte* slot = SlotData(d, row);
  std::byte* block = const_cast<std::byte*>(BlobBlock(slot));
  std::uint32_t old_len = block != nullptr ? BlobLength(slot) : 0;
  auto chars = static_cast<std::uint32_t>(
      std::min<std::int64_t>(length, std::numeric_limits<std::int32_t>::max()));
  // The same length changes nothing, not even the has-value flag.
  if (chars == old_len)
    return;
  std::size_t width = static_cast<std::size_t>(CharWidth(d.data_type));
  std::uint32_t term = TerminatorSize(d.data_type);
  std::byte* fresh = nullptr;
  if (chars > 0) {
    fresh = AllocateBlock(chars * width + term);
    // The common prefix is kept and growth is zero-filled: growing "ab" to 4 characters gives "ab"
    // and two zero characters.
    std::size_t keep = std::min(old_len, chars) * width;
    if (keep > 0)
      std::memcpy(fresh, block, keep);
    if (chars > old_len)
      std::memset(fresh + keep, 0, (chars - old_len) * width);
    if (term > 0)
      std::memset(fresh + chars * width, 0, term);
  }
  if (block != nullptr)
    FreeBlock(block);
  StoreBlob(slot, fresh, chars);
  // Resizing to 0 frees the block and makes the slot null.
  SetSlotHasValue(d, row, chars > 0);
}

void StoreInlineString(const SlotDesc& d, std::byte* row, const void* data, std::uint32_t chars) {
  std::byte* slot = SlotData(d, row);
  const auto width = static_cast<std::size_t>(CharWidth(d.data_type));
  // Characters go at region_rel past the slot start; memmove lets the source overlap the
  // destination, and callers keep chars within d.size.
  if (chars > 0)
    std::memmove(slot + d.region_rel, data, chars * width);
  StoreInlineHeader(slot, chars, d.region_rel);
}

void WriteRaw(const SlotDesc& d, std::byte* row, const void* data, std::uint32_t length,
              const SlotWriteOptions& options) {
  // For invariant types writing null does nothing; writing a value raises.
  if (IsInvariantType(d.data_type)) {
    if (data != nullptr)
      RaiseInvariant(d);
    return;
  }
  std::byte* slot = SlotData(d, row);
  if (data == nullptr) {
    CleanSlot(d, row);
    // A null leaves the type's null constant (all zero bytes: null BCD, time stamp, interval,
    // GUID), not the previous value, in the slot.
    if (!d.blob && d.data_type != T::dtObject)
      std::memset(slot, 0, d.slot_size);
    return;
  }
  // data points at an interface pointer, not at the object; WriteObject takes its own reference.
  if (d.data_type == T::dtObject) {
    if (length != 0 && length != d.storage_size)
      RaiseFixedLength(d, length);
    WriteObject(d, row, LoadSlot<IInterface*>(static_cast<const std::byte*>(data)));
    return;
  }
  if (IsCharType(d.data_type)) {
    // For character types length counts characters, not bytes.
    std::uint32_t chars = length;
    // While fetching the overflow check is skipped, but a value never overruns its slot.
    if (IsStringType(d.data_type) && chars > d.size) {
      if (!options.strs_trim_to_len && !options.fetching) {
        // Raises the DatS error with the name, the given length and the column size.
        ThrowQvError(kLayersDatS,
                     {NameOf(d), static_cast<long long>(length), static_cast<long long>(d.size)},
                     32);
      }
      chars = d.size;
    }
    if (d.blob) {
      WriteBlob(d, row, data, chars);
      return;
    }
    StoreInlineString(d, row, data, chars);
    SetSlotHasValue(d, row, true);
    return;
  }
  // Fixed types. A wrong length is refused even while fetching: copying would overrun.
  if (length != 0 && length != d.storage_size)
    RaiseFixedLength(d, length);
  // The value is prepared in a local copy, so a BCD range error leaves the slot and its flag
  // untouched.
  std::array<std::byte, 40> value{};
  assert(d.storage_size <= value.size());
  std::memcpy(value.data(), data, d.storage_size);
  // BCD checks and time rounding run only outside fetching.
  if (!options.fetching) {
    if (d.data_type == T::dtBCD || d.data_type == T::dtFmtBCD) {
      PrepareBcd(d, data, options, value.data());
    } else if (options.round_to_scale && d.scale >= 1 && IsTimeScaleType(d.data_type)) {
      RoundTimeValue(d, value.data());
    }
  }
  if (d.data_type == T::dtBoolean) {
    // Booleans store as 0 or 1 whatever nonzero value came in.
    StoreSlot<std::uint16_t>(value.data(), LoadSlot<std::uint16_t>(value.data()) != 0 ? 1 : 0);
  }
  std::memcpy(slot, value.data(), d.storage_size);
  SetSlotHasValue(d, row, true);
}

// ---- Clean-up and copies
// --------------------------------------------------------------------------

void CleanSlot(const SlotDesc& d, std::byte* row) {
  // Owned blocks and objects are freed; other types keep their bytes and only lose the has-value
  // flag.
  std::byte* slot = SlotData(d, row);
  if (d.blob) {
    if (std::byte* block = const_cast<std::byte*>(BlobBlock(slot)))
      FreeBlock(block);
    StoreBlob(slot, nullptr, 0);
  } else if (d.data_type == T::dtObject) {
    if (IInterface* p = LoadSlot<IInterface*>(slot)) {
      // The slot is cleared before Release is called.
      StoreSlot<IInterface*>(slot, nullptr);
      p->Release();
    }
  }
  SetSlotHasValue(d, row, false);
}

void CopySlotDeep(const SlotDesc& d, const std::byte* src, std::byte* dst) {
  if (IsInvariantType(d.data_type))
    return;
  const std::byte* s = SlotData(d, src);
  if (!SlotHasValue(d, src)) {
    // A null source makes the destination null and frees what it owned.
    CleanSlot(d, dst);
    return;
  }
  if (d.blob) {
    const std::byte* block = BlobBlock(s);
    // An empty but present source blob passes a non-null pointer so WriteBlob keeps the
    // destination non-null.
    static constexpr std::byte kEmpty[2] = {};
    WriteBlob(d, dst, block != nullptr ? block : kEmpty, block != nullptr ? BlobLength(s) : 0);
    return;
  }
  if (d.data_type == T::dtObject) {
    // Objects are shared with an AddRef, not duplicated.
    WriteObject(d, dst, LoadSlot<IInterface*>(s));
    return;
  }
  TakeSlot(d, src, dst);  // nothing owned left: a plain copy
}

void TakeSlot(const SlotDesc& d, const std::byte* src, std::byte* dst) {
  if (IsInvariantType(d.data_type))
    return;
  const std::byte* s = SlotData(d, src);
  // Inline strings copy the header and only the used characters. Other slots copy slot_size bytes,
  // so a blob or object slot's pointer is copied without a new block or AddRef, leaving source and
  // destination on the same block or object.
  if (d.region != 0 && SlotHasValue(d, src)) {
    StoreInlineString(d, dst, InlineChars(s), InlineLength(s));
  } else {
    std::memcpy(SlotData(d, dst), s, d.slot_size);
  }
  SetSlotHasValue(d, dst, SlotHasValue(d, src));
}

void WriteObject(const SlotDesc& d, std::byte* row, IInterface* object) {
  std::byte* slot = SlotData(d, row);
  IInterface* old = LoadSlot<IInterface*>(slot);
  // AddRef runs before the old Release, which keeps an object alive when it is written over
  // itself.
  if (object != nullptr)
    object->AddRef();
  StoreSlot<IInterface*>(slot, object);
  SetSlotHasValue(d, row, object != nullptr);
  if (old != nullptr)
    old->Release();
}

IInterface* ReadObject(const SlotDesc& d, const std::byte* row) {
  // The pointer is returned without AddRef; it stays valid only while the slot holds it.
  return SlotHasValue(d, row) ? LoadSlot<IInterface*>(SlotData(d, row)) : nullptr;
}

}  // namespace qv
