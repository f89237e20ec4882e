#include "dsengine/ds_filter.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <deque>
#include <string_view>

#include "support/expr_like.h"

namespace qv::dsengine {

// ---------------------------------------------------------------------------------------------
// The wire format: a 10-byte header (version 2, total size, FFFF, start of the node area = 10,
// start of the literal area), the node area, the literal area. A node is a 32-bit class, a
// 32-bit operator and 16-bit operands.

namespace {

constexpr std::uint32_t kClassUnary = 1;
constexpr std::uint32_t kClassBinary = 2;
constexpr std::uint32_t kClassCompare = 3;
constexpr std::uint32_t kClassField = 4;
constexpr std::uint32_t kClassConst = 5;
constexpr std::uint32_t kClassFunc = 10;
constexpr std::uint32_t kClassListElem = 11;

enum : std::uint32_t {
  coISBLANK = 1,
  coNOTBLANK = 2,
  coEQ = 3,
  coNE = 4,
  coGT = 5,
  coLT = 6,
  coGE = 7,
  coLE = 8,
  coNOT = 9,
  coAND = 10,
  coOR = 11,
  coFIELD2 = 13,
  coCONST2 = 14,
  coADD = 16,
  coSUB = 17,
  coMUL = 18,
  coDIV = 19,
  coLIKE = 30,
  coIN = 31,
  coFUNC2 = 35,
  coLISTELEM2 = 36,
};

constexpr std::size_t kHeaderSize = 10;
constexpr std::size_t kNameBlockSize = 257;
constexpr double kMSecsPerDay = 86400000.0;

std::uint16_t Load16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t Load32(const std::uint8_t* p) {
  return Load16(p) | (std::uint32_t{Load16(p + 2)} << 16);
}
template <class T>
T LoadAs(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));  // the stored forms are little-endian, as x86_64
  return v;
}

// ---------------------------------------------------------------------------------------------
// Case folding. 8-bit text: ASCII and the windows-1252 letters; wide text: Unicode simple
// case folding, with ASCII answered from the table.

struct Tables8 {
  std::array<std::uint8_t, 256> fold{};
  std::array<std::uint8_t, 256> upper{};
};
const Tables8& Tables() {
  static const Tables8 t = [] {
    Tables8 x;
    for (int c = 0; c < 256; ++c) {
      x.fold[c] = static_cast<std::uint8_t>(c);
      x.upper[c] = static_cast<std::uint8_t>(c);
    }
    auto pair = [&x](int up, int low) {
      x.fold[up] = static_cast<std::uint8_t>(low);
      x.upper[low] = static_cast<std::uint8_t>(up);
    };
    for (int c = 'A'; c <= 'Z'; ++c)
      pair(c, c + 32);
    for (int c = 0xC0; c <= 0xDE; ++c) {
      if (c != 0xD7)
        pair(c, c + 32);
    }
    pair(0x8A, 0x9A);
    pair(0x8C, 0x9C);
    pair(0x8E, 0x9E);
    pair(0x9F, 0xFF);
    return x;
  }();
  return t;
}

std::uint32_t FoldCodePoint(std::uint32_t cp) {
  if (cp < 0x80)
    return cp >= 'A' && cp <= 'Z' ? cp + 32 : cp;
  return static_cast<std::uint32_t>(u_foldCase(static_cast<UChar32>(cp), U_FOLD_CASE_DEFAULT));
}

// A text value: 8-bit bytes, or UTF-16LE code units (possibly unaligned).
struct TextRef {
  const std::uint8_t* p;
  std::uint64_t n;  // bytes or code units
  bool wide;

  std::uint32_t Unit(std::uint64_t i) const { return wide ? Load16(p + 2 * i) : p[i]; }
  // The code point at `i`, advancing `i`; an unpaired surrogate stands for itself.
  std::uint32_t Next(std::uint64_t& i) const {
    const std::uint32_t u = Unit(i++);
    if (wide && u >= 0xD800 && u <= 0xDBFF && i < n) {
      const std::uint32_t lo = Unit(i);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        ++i;
        return 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
      }
    }
    return u;
  }
  TextRef Head(std::uint64_t units) const { return {p, std::min(n, units), wide}; }
};

// -1, 0 or 1.
int CompareText(const TextRef& a, const TextRef& b, bool fold) {
  if (!a.wide && !b.wide) {
    const std::uint64_t m = std::min(a.n, b.n);
    if (!fold) {
      const int c = m == 0 ? 0 : std::memcmp(a.p, b.p, m);
      if (c != 0)
        return c < 0 ? -1 : 1;
    } else {
      const auto& f = Tables().fold;
      for (std::uint64_t i = 0; i < m; ++i) {
        if (f[a.p[i]] != f[b.p[i]])
          return f[a.p[i]] < f[b.p[i]] ? -1 : 1;
      }
    }
    return a.n == b.n ? 0 : (a.n < b.n ? -1 : 1);
  }
  std::uint64_t i = 0;
  std::uint64_t j = 0;
  while (i < a.n && j < b.n) {
    std::uint32_t x;
    std::uint32_t y;
    if (!fold) {
      x = a.Unit(i++);
      y = b.Unit(j++);
    } else {
      x = FoldCodePoint(a.Next(i));
      y = FoldCodePoint(b.Next(j));
    }
    if (x != y)
      return x < y ? -1 : 1;
  }
  if (i < a.n)
    return 1;
  return j < b.n ? -1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Decimals: precision byte, sign-and-places byte, then the digits two per byte.

struct Decimal {
  bool negative = false;
  int int_digits = 0;  // after leading zeros are dropped
  int count = 0;       // digits held in `digits`, trailing fraction zeros dropped
  std::array<std::uint8_t, 64> digits{};
};

bool DecodeDecimal(const std::uint8_t* p, std::uint64_t size, Decimal& out) {
  if (size < 2)
    return false;
  const int precision = p[0];
  const int places = p[1] & 0x3F;
  if (precision > 64 || places > precision ||
      2 + static_cast<std::uint64_t>(precision + 1) / 2 > size)
    return false;
  std::array<std::uint8_t, 64> raw{};
  for (int k = 0; k < precision; ++k) {
    const std::uint8_t byte = p[2 + k / 2];
    raw[k] = static_cast<std::uint8_t>(k % 2 == 0 ? byte >> 4 : byte & 0x0F);
    if (raw[k] > 9)
      return false;
  }
  int first = 0;
  const int int_len = precision - places;
  while (first < int_len && raw[first] == 0)
    ++first;
  int last = precision;
  while (last > int_len && raw[last - 1] == 0)
    --last;
  out.int_digits = int_len - first;
  out.count = last - first;
  std::copy(raw.begin() + first, raw.begin() + last, out.digits.begin());
  out.negative = (p[1] & 0x80) != 0 && out.count > 0;
  return true;
}

int CompareDecimal(const Decimal& a, const Decimal& b) {
  if (a.negative != b.negative)
    return a.negative ? -1 : 1;
  const int sign = a.negative ? -1 : 1;
  if (a.int_digits != b.int_digits)
    return a.int_digits < b.int_digits ? -sign : sign;
  const int m = std::min(a.count, b.count);
  for (int k = 0; k < m; ++k) {
    if (a.digits[k] != b.digits[k])
      return a.digits[k] < b.digits[k] ? -sign : sign;
  }
  if (a.count == b.count)
    return 0;
  return a.count < b.count ? -sign : sign;
}

long double DecimalValue(const Decimal& d) {
  long double v = 0;
  for (int k = 0; k < d.count; ++k)
    v = v * 10 + d.digits[k];
  const int scale = d.count - d.int_digits;
  v = scale >= 0 ? v / std::pow(10.0L, scale) : v * std::pow(10.0L, -scale);
  return d.negative ? -v : v;
}

// ---------------------------------------------------------------------------------------------
// Calendar: day number 1 is 0001-01-01 (proleptic Gregorian).

std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}
const std::int64_t kDayOne = DaysFromCivil(1, 1, 1) - 1;  // so that 0001-01-01 is day 1

void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

// Milliseconds since 0001-01-01 00:00 of day 1 (the platform's time stamp count).
double TimeStampMSecs(const std::uint8_t* p) {
  const std::int16_t year = LoadAs<std::int16_t>(p);
  const unsigned month = std::clamp<unsigned>(Load16(p + 2), 1, 12);
  const unsigned day = std::clamp<unsigned>(Load16(p + 4), 1, 31);
  const std::int64_t days = DaysFromCivil(year, month, day) - kDayOne;
  return static_cast<double>(days) * kMSecsPerDay + Load16(p + 6) * 3600000.0 +
         Load16(p + 8) * 60000.0 + Load16(p + 10) * 1000.0 + Load32(p + 12);
}

// ---------------------------------------------------------------------------------------------
// Values of the stack machine.

enum class VK : std::uint8_t {
  kNull,
  kBool,
  kInt,
  kFloat,
  kDecimal,
  kTime,
  kText8,
  kText16,
  kBytes
};

struct Value {
  VK kind = VK::kNull;
  bool b = false;
  std::int64_t i = 0;
  double f = 0;  // kFloat; kTime: milliseconds
  const std::uint8_t* p = nullptr;
  std::uint64_t n = 0;  // bytes, code units (kText16) or decimal bytes

  static Value Bool(bool v) {
    Value x;
    x.kind = VK::kBool;
    x.b = v;
    return x;
  }
  static Value Null() { return {}; }
  bool IsText() const { return kind == VK::kText8 || kind == VK::kText16; }
  bool IsNumber() const {
    return kind == VK::kBool || kind == VK::kInt || kind == VK::kFloat || kind == VK::kDecimal;
  }
  TextRef Text() const { return {p, n, kind == VK::kText16}; }
  long double Number() const {
    switch (kind) {
      case VK::kBool:
        return b ? 1 : 0;
      case VK::kInt:
        return static_cast<long double>(i);
      case VK::kDecimal: {
        Decimal d;
        return DecodeDecimal(p, n, d) ? DecimalValue(d) : 0;
      }
      default:
        return f;
    }
  }
};

// How a column's values are read.
enum class ColKind : std::uint8_t {
  kText8Var,
  kText8Fixed,
  kText16Var,
  kText16Fixed,
  kBytesVar,
  kBytesFixed,
  kBytesPrefixed,
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kUInt8,
  kUInt16,
  kUInt32,
  kBool,
  kSingle,
  kDouble,
  kLongDouble,
  kDecimal,
  kDate,
  kTime,
  kDateTime,
  kTimeStamp,
};

bool ColumnKind(const DsColumnData& c, ColKind& out) {
  const std::uint32_t w = c.width;
  const bool var = w == 0;
  if (var ? (c.offsets == nullptr || c.arena == nullptr) : c.fixed == nullptr)
    return false;
  auto by_width = [&](ColKind k1, ColKind k2, ColKind k4, ColKind k8) {
    switch (w) {
      case 1:
        out = k1;
        return true;
      case 2:
        out = k2;
        return true;
      case 4:
        out = k4;
        return true;
      case 8:
        out = k8;
        return true;
      default:
        return false;
    }
  };
  switch (c.field_type) {
    case 1:
      out = var ? ColKind::kText8Var : ColKind::kText8Fixed;
      return true;
    case 26:
    case 0x1007:
      if (!var && w < 2)
        return false;
      out = var ? ColKind::kText16Var : ColKind::kText16Fixed;
      return true;
    case 3:
      if (c.sub_type == 22 || c.sub_type == 24 || c.sub_type == 33)
        out = var ? ColKind::kText8Var : ColKind::kText8Fixed;
      else if (c.sub_type == 32)
        out = var ? ColKind::kText16Var : ColKind::kText16Fixed;
      else
        out = var ? ColKind::kBytesVar : ColKind::kBytesFixed;
      return var || c.sub_type != 32 || w >= 2;
    case 9:
      out = var ? ColKind::kBytesVar : ColKind::kBytesFixed;
      return true;
    case 15:
      if (!var && w < 2)
        return false;
      out = var ? ColKind::kBytesVar : ColKind::kBytesPrefixed;
      return true;
    case 2:
      out = ColKind::kDate;
      return w == 4;
    case 10:
      out = ColKind::kTime;
      return w == 4;
    case 11:
      out = ColKind::kDateTime;
      return w == 8;
    case 24:
    case 36:
      out = ColKind::kTimeStamp;
      return w >= 16;
    case 4:
      return by_width(ColKind::kBool, ColKind::kBool, ColKind::kBool, ColKind::kBool);
    case 5:
    case 6:
    case 18:
    case 19:
    case 28:
      return by_width(ColKind::kInt8, ColKind::kInt16, ColKind::kInt32, ColKind::kInt64);
    case 12:
    case 13:
    case 29:
      return by_width(ColKind::kUInt8, ColKind::kUInt16, ColKind::kUInt32, ColKind::kInt64);
    case 7:
    case 27:
      if (w == 4) {
        out = ColKind::kSingle;
        return true;
      }
      out = ColKind::kDouble;
      return w == 8;
    case 14:
      if (w == 8) {
        out = ColKind::kDouble;
        return true;
      }
      out = ColKind::kLongDouble;
      return w == 10 || w == 16;
    case 8:
    case 25:
      out = ColKind::kDecimal;
      return w >= 2;
    default:
      return false;
  }
}

bool IsBlank(const DsColumnData& c, std::uint64_t row) {
  return c.null_bits != nullptr && ((c.null_bits[row >> 6] >> (row & 63)) & 1) != 0;
}

// Reads row `row` of a column whose kind is `k`.
Value ReadColumn(const DsColumnData& c, ColKind k, std::uint64_t row) {
  Value v;
  if (IsBlank(c, row))
    return v;
  const std::uint8_t* f = c.fixed + row * c.width;
  switch (k) {
    case ColKind::kText8Var:
    case ColKind::kText16Var:
    case ColKind::kBytesVar: {
      const std::uint64_t begin = c.offsets[row];
      const std::uint64_t end = c.offsets[row + 1];
      v.p = c.arena + begin;
      v.n = end >= begin ? end - begin : 0;
      v.kind = k == ColKind::kText8Var   ? VK::kText8
               : k == ColKind::kBytesVar ? VK::kBytes
                                         : VK::kText16;
      if (v.kind == VK::kText16)
        v.n /= 2;
      return v;
    }
    case ColKind::kText8Fixed: {
      const void* zero = std::memchr(f, 0, c.width);
      v.kind = VK::kText8;
      v.p = f;
      v.n = zero != nullptr ? static_cast<const std::uint8_t*>(zero) - f : c.width;
      return v;
    }
    case ColKind::kText16Fixed:
      v.kind = VK::kText16;
      v.p = f + 2;
      v.n = std::min<std::uint64_t>(Load16(f), c.width - 2) / 2;
      return v;
    case ColKind::kBytesFixed:
      v.kind = VK::kBytes;
      v.p = f;
      v.n = c.width;
      return v;
    case ColKind::kBytesPrefixed:
      v.kind = VK::kBytes;
      v.p = f + 2;
      v.n = std::min<std::uint64_t>(Load16(f), c.width - 2);
      return v;
    case ColKind::kInt8:
      v.kind = VK::kInt;
      v.i = LoadAs<std::int8_t>(f);
      return v;
    case ColKind::kInt16:
      v.kind = VK::kInt;
      v.i = LoadAs<std::int16_t>(f);
      return v;
    case ColKind::kInt32:
      v.kind = VK::kInt;
      v.i = LoadAs<std::int32_t>(f);
      return v;
    case ColKind::kInt64:
      v.kind = VK::kInt;
      v.i = LoadAs<std::int64_t>(f);
      return v;
    case ColKind::kUInt8:
      v.kind = VK::kInt;
      v.i = f[0];
      return v;
    case ColKind::kUInt16:
      v.kind = VK::kInt;
      v.i = Load16(f);
      return v;
    case ColKind::kUInt32:
      v.kind = VK::kInt;
      v.i = Load32(f);
      return v;
    case ColKind::kBool: {
      bool any = false;
      for (std::uint32_t k2 = 0; k2 < c.width; ++k2)
        any = any || f[k2] != 0;
      return Value::Bool(any);
    }
    case ColKind::kSingle:
      v.kind = VK::kFloat;
      v.f = LoadAs<float>(f);
      return v;
    case ColKind::kDouble:
      v.kind = VK::kFloat;
      v.f = LoadAs<double>(f);
      return v;
    case ColKind::kLongDouble:
      v.kind = VK::kFloat;
      v.f = LoadAs<long double>(f);
      return v;
    case ColKind::kDecimal:
      v.kind = VK::kDecimal;
      v.p = f;
      v.n = c.width;
      return v;
    case ColKind::kDate:
      v.kind = VK::kTime;
      v.f = static_cast<long double>(LoadAs<std::int32_t>(f)) * kMSecsPerDay;
      return v;
    case ColKind::kTime:
      v.kind = VK::kTime;
      v.f = LoadAs<std::int32_t>(f);
      return v;
    case ColKind::kDateTime:
      v.kind = VK::kTime;
      v.f = LoadAs<double>(f);
      return v;
    case ColKind::kTimeStamp:
      v.kind = VK::kTime;
      v.f = TimeStampMSecs(f);
      return v;
  }
  return v;
}

// Compares two non-blank values: false when they cannot be ordered against each other.
bool CompareValues(const Value& a, const Value& b, bool fold, int& out) {
  if (a.IsText() && b.IsText()) {
    out = CompareText(a.Text(), b.Text(), fold);
    return true;
  }
  if (a.IsNumber() && b.IsNumber()) {
    if ((a.kind == VK::kInt || a.kind == VK::kBool) &&
        (b.kind == VK::kInt || b.kind == VK::kBool)) {
      const std::int64_t x = a.kind == VK::kBool ? a.b : a.i;
      const std::int64_t y = b.kind == VK::kBool ? b.b : b.i;
      out = x == y ? 0 : (x < y ? -1 : 1);
      return true;
    }
    if (a.kind == VK::kDecimal && b.kind == VK::kDecimal) {
      Decimal x;
      Decimal y;
      if (!DecodeDecimal(a.p, a.n, x) || !DecodeDecimal(b.p, b.n, y))
        return false;
      out = CompareDecimal(x, y);
      return true;
    }
    const long double x = a.Number();
    const long double y = b.Number();
    if (std::isnan(x) || std::isnan(y))
      return false;
    out = x == y ? 0 : (x < y ? -1 : 1);
    return true;
  }
  if (a.kind == VK::kTime && b.kind == VK::kTime) {
    out = a.f == b.f ? 0 : (a.f < b.f ? -1 : 1);
    return true;
  }
  if (a.kind == VK::kBytes && b.kind == VK::kBytes) {
    const std::uint64_t m = std::min(a.n, b.n);
    const int c = m == 0 ? 0 : std::memcmp(a.p, b.p, m);
    out = c != 0 ? (c < 0 ? -1 : 1) : (a.n == b.n ? 0 : (a.n < b.n ? -1 : 1));
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// The program.

enum class Code : std::uint8_t {
  kDirect,  // a field = constant test of the direct path
  kField,
  kConst,
  kCompare,
  kLike,
  kIsBlank,
  kNotBlank,
  kNot,
  kAnd,
  kOr,
  kArith,
  kIn,
  kFunc,
};

enum class Func : std::uint8_t {
  kUpper,
  kLower,
  kSubstring,
  kTrim,
  kTrimLeft,
  kTrimRight,
  kYear,
  kMonth,
  kDay,
  kHour,
  kMinute,
  kSecond,
  kDate,
  kTime,
  kGetDate,
};

struct FuncSpec {
  const char* name;
  Func id;
  int min_args;
  int max_args;
};
constexpr FuncSpec kFuncs[] = {
    {"UPPER", Func::kUpper, 1, 1},
    {"LOWER", Func::kLower, 1, 1},
    {"SUBSTRING", Func::kSubstring, 2, 3},
    {"TRIM", Func::kTrim, 1, 2},
    {"TRIMLEFT", Func::kTrimLeft, 1, 2},
    {"TRIMRIGHT", Func::kTrimRight, 1, 2},
    {"YEAR", Func::kYear, 1, 1},
    {"MONTH", Func::kMonth, 1, 1},
    {"DAY", Func::kDay, 1, 1},
    {"HOUR", Func::kHour, 1, 1},
    {"MINUTE", Func::kMinute, 1, 1},
    {"SECOND", Func::kSecond, 1, 1},
    {"DATE", Func::kDate, 1, 1},
    {"TIME", Func::kTime, 1, 1},
    {"GETDATE", Func::kGetDate, 0, 0},
};

struct Instr {
  Code code;
  std::uint32_t op = 0;       // operator of kCompare, kLike, kArith
  bool fold = false;          // case-insensitive
  std::uint32_t partial = 0;  // partial length of a compare
  std::uint32_t arg = 0;      // column slot, constant slot, item or argument count
  Func func = Func::kUpper;
  std::int32_t pattern = -1;  // compiled LIKE pattern, when the pattern is a constant
  std::uint32_t scratch = 0;  // text buffer of a text-making instruction
};

struct LikePatterns {
  std::unique_ptr<ExprLikePattern<char>> narrow;  // when every character fits 8 bits
  std::unique_ptr<ExprLikePattern<char16_t>> wide;
};

constexpr char kNoEscape8 = '\0';
constexpr char16_t kNoEscape16 = 0xFFFF;

}  // namespace

struct DsFilter::Impl {
  std::vector<std::uint8_t> expr;
  std::vector<const DsColumnData*> columns;
  std::vector<ColKind> column_kinds;
  std::vector<Value> constants;
  std::vector<Instr> program;
  std::vector<Value> stack;
  std::vector<LikePatterns> patterns;
  std::vector<std::string> scratch;          // 8-bit text or UTF-16LE bytes
  std::vector<std::u16string> wide_scratch;  // LIKE operands
  std::deque<std::string> folded;            // folded constants of the direct tests
  std::vector<DsDirectTest> direct_tests;
  long double now_ms = 0;

  bool Run(std::uint64_t row);
  void RunFunc(const Instr& ins, Value* args, Value& out);
  bool RunLike(const Instr& ins, const Value& value, const Value& pattern);
};

namespace {

// ---------------------------------------------------------------------------------------------
// The direct path: field = constant tests.

// Row `row` of a text column, inlined into each direct test.
template <bool kWide, bool kVar>
[[gnu::always_inline]] inline TextRef RowText(const DsColumnData& c, std::uint64_t row) {
  if constexpr (kVar) {
    const std::uint64_t begin = c.offsets[row];
    const std::uint64_t end = c.offsets[row + 1];
    const std::uint64_t bytes = end >= begin ? end - begin : 0;
    return {c.arena + begin, kWide ? bytes / 2 : bytes, kWide};
  } else {
    const std::uint8_t* f = c.fixed + row * c.width;
    if constexpr (kWide) {
      return {f + 2, std::min<std::uint64_t>(Load16(f), c.width - 2) / 2, true};
    } else {
      const void* zero = std::memchr(f, 0, c.width);
      return {f,
              zero != nullptr
                  ? static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(zero) - f)
                  : c.width,
              false};
    }
  }
}

enum class Mode { kExact, kFold, kPrefix, kPrefixFold };

template <bool kWide, bool kVar, Mode kMode>
[[gnu::always_inline]] inline bool TextTest(const DsColumnData& c, const std::uint8_t* value,
                                            std::uint64_t length, std::uint64_t row) {
  const TextRef t = RowText<kWide, kVar>(c, row);
  constexpr bool kPrefix = kMode == Mode::kPrefix || kMode == Mode::kPrefixFold;
  constexpr bool kFold = kMode == Mode::kFold || kMode == Mode::kPrefixFold;
  if (kPrefix ? t.n < length : t.n != length)
    return false;
  const std::uint64_t bytes = kWide ? 2 * length : length;
  if (!kFold)
    return std::memcmp(t.p, value, bytes) == 0;
  if (!kWide) {
    const auto& f = Tables().fold;
    for (std::uint64_t i = 0; i < length; ++i) {
      if (f[t.p[i]] != value[i])  // the constant is folded already
        return false;
    }
    return true;
  }
  // ASCII code units compare through the table; the rest as folded code points.
  const TextRef v{value, length, true};
  std::uint64_t i = 0;
  std::uint64_t j = 0;
  while (i < length && j < length) {
    const std::uint32_t a = t.Unit(i);
    const std::uint32_t b = v.Unit(j);
    if (a < 0x80 && b < 0x80) {
      if (Tables().fold[a] != b)
        return false;
      ++i;
      ++j;
      continue;
    }
    if (FoldCodePoint(t.Next(i)) != v.Next(j))
      return false;
  }
  return i == length && j == length;
}

template <class T>
bool IntTest(const DsColumnData& c, std::int64_t number, std::uint64_t row) {
  return static_cast<std::int64_t>(LoadAs<T>(c.fixed + row * c.width)) == number;
}

// The predicates of the direct tests as types, so that the test of one row and the scan of a
// range are both instantiated around them.
template <bool kWide, bool kVar, Mode kMode>
struct TextPred {
  static bool Test(const DsDirectTest& d, std::uint64_t row) {
    return TextTest<kWide, kVar, kMode>(*d.column, d.value, d.length, row);
  }
};
template <class T>
struct IntPred {
  static bool Test(const DsDirectTest& d, std::uint64_t row) {
    return IntTest<T>(*d.column, d.number, row);
  }
};

template <class Pred>
bool TestRow(const DsDirectTest& d, std::uint64_t row) {
  return Pred::Test(d, row);
}
template <class Pred>
std::uint64_t ScanRows(const DsDirectTest& d, std::uint64_t from, std::uint64_t to) {
  for (; from < to; ++from) {
    if (!IsBlank(*d.column, from) && Pred::Test(d, from) != d.negate)
      return from;
  }
  return to;
}
template <class Pred>
void Bind(DsDirectTest& t) {
  t.test = TestRow<Pred>;
  t.scan = ScanRows<Pred>;
}
template <bool kWide, bool kVar>
void BindText(DsDirectTest& t, Mode mode) {
  switch (mode) {
    case Mode::kExact:
      return Bind<TextPred<kWide, kVar, Mode::kExact>>(t);
    case Mode::kFold:
      return Bind<TextPred<kWide, kVar, Mode::kFold>>(t);
    case Mode::kPrefix:
      return Bind<TextPred<kWide, kVar, Mode::kPrefix>>(t);
    case Mode::kPrefixFold:
      return Bind<TextPred<kWide, kVar, Mode::kPrefixFold>>(t);
  }
}

}  // namespace

bool DsFilter::MatchDirectOne(DsFilter& f, std::uint64_t row) {
  const DirectTest& t = f.direct_.front();
  return !IsBlank(*t.column, row) && t.test(t, row) != t.negate;
}

std::uint64_t DsFilter::FindFirst(std::uint64_t from, std::uint64_t to) {
  if (direct_.size() == 1)
    return direct_.front().scan(direct_.front(), from, to);
  for (; from < to; ++from) {
    if (match_(*this, from))
      return from;
  }
  return to;
}

bool DsFilter::MatchDirect(DsFilter& f, std::uint64_t row) {
  for (const DirectTest& t : f.direct_) {
    if (IsBlank(*t.column, row) || t.test(t, row) == t.negate)
      return false;
  }
  return true;
}

bool DsFilter::MatchProgram(DsFilter& f, std::uint64_t row) {
  return f.impl_->Run(row);
}

// ---------------------------------------------------------------------------------------------
// Evaluation.

bool DsFilter::Impl::RunLike(const Instr& ins, const Value& value, const Value& pattern) {
  const bool append_run = ins.partial != 0;
  if (ins.pattern < 0) {
    // A pattern computed per row: compiled per row.
    std::u16string pat;
    const TextRef p = pattern.Text();
    for (std::uint64_t k = 0; k < p.n; ++k)
      pat.push_back(static_cast<char16_t>(p.Unit(k)));
    if (ins.fold) {
      for (char16_t& ch : pat)
        ch = static_cast<char16_t>(ch < 0x80 ? FoldCodePoint(ch) : ch);
    }
    if (append_run)
      pat.push_back(u'%');
    std::u16string& v = wide_scratch[ins.scratch];
    v.clear();
    const TextRef t = value.Text();
    for (std::uint64_t k = 0; k < t.n; ++k) {
      const std::uint32_t u = t.Unit(k);
      v.push_back(static_cast<char16_t>(ins.fold && u < 0x80 ? FoldCodePoint(u) : u));
    }
    return ExprLikePattern<char16_t>(pat, kNoEscape16).Match(v);
  }
  const LikePatterns& lp = patterns[static_cast<std::size_t>(ins.pattern)];
  const TextRef t = value.Text();
  if (!t.wide && lp.narrow) {
    if (!ins.fold)
      return lp.narrow->Match(std::string_view(reinterpret_cast<const char*>(t.p), t.n));
    std::string& s = scratch[ins.scratch];
    s.resize(t.n);
    const auto& fold = Tables().fold;
    for (std::uint64_t k = 0; k < t.n; ++k)
      s[k] = static_cast<char>(fold[t.p[k]]);
    return lp.narrow->Match(s);
  }
  std::u16string& v = wide_scratch[ins.scratch];
  v.clear();
  for (std::uint64_t k = 0; k < t.n;) {
    std::uint32_t cp = t.wide ? t.Next(k) : t.p[k++];
    if (ins.fold)
      cp = FoldCodePoint(cp);
    if (cp >= 0x10000) {
      v.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      v.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      v.push_back(static_cast<char16_t>(cp));
    }
  }
  return lp.wide->Match(v);
}

void DsFilter::Impl::RunFunc(const Instr& ins, Value* args, Value& out) {
  const std::uint32_t argc = ins.arg;
  for (std::uint32_t k = 0; k < argc; ++k) {
    if (args[k].kind == VK::kNull) {
      out = Value::Null();
      return;
    }
  }
  auto text_arg = [&]() -> bool { return args[0].IsText(); };
  switch (ins.func) {
    case Func::kUpper:
    case Func::kLower: {
      if (!text_arg())
        return;
      const bool upper = ins.func == Func::kUpper;
      std::string& s = scratch[ins.scratch];
      s.clear();
      const TextRef t = args[0].Text();
      if (!t.wide) {
        const auto& table = upper ? Tables().upper : Tables().fold;
        for (std::uint64_t k = 0; k < t.n; ++k)
          s.push_back(static_cast<char>(table[t.p[k]]));
      } else {
        for (std::uint64_t k = 0; k < t.n;) {
          const UChar32 cp = static_cast<UChar32>(t.Next(k));
          const UChar32 m = upper ? u_toupper(cp) : u_tolower(cp);
          auto put = [&s](std::uint32_t u) {
            s.push_back(static_cast<char>(u & 0xFF));
            s.push_back(static_cast<char>(u >> 8));
          };
          if (m >= 0x10000) {
            put(0xD800 + ((static_cast<std::uint32_t>(m) - 0x10000) >> 10));
            put(0xDC00 + ((static_cast<std::uint32_t>(m) - 0x10000) & 0x3FF));
          } else {
            put(static_cast<std::uint32_t>(m));
          }
        }
      }
      out = args[0];
      out.p = reinterpret_cast<const std::uint8_t*>(s.data());
      out.n = t.wide ? s.size() / 2 : s.size();
      return;
    }
    case Func::kSubstring: {
      if (!text_arg() || !args[1].IsNumber() || (argc == 3 && !args[2].IsNumber()))
        return;
      const long double start_ld = args[1].Number();
      const std::uint64_t n = args[0].n;
      std::uint64_t start =
          start_ld <= 1 ? 0 : static_cast<std::uint64_t>(std::min<long double>(start_ld - 1, n));
      std::uint64_t len = n - start;
      if (argc == 3) {
        const long double l = args[2].Number();
        len = l <= 0 ? 0 : static_cast<std::uint64_t>(std::min<long double>(l, len));
      }
      out = args[0];
      out.p += args[0].kind == VK::kText16 ? 2 * start : start;
      out.n = len;
      return;
    }
    case Func::kTrim:
    case Func::kTrimLeft:
    case Func::kTrimRight: {
      if (!text_arg() || (argc == 2 && !args[1].IsText()))
        return;
      std::uint32_t ch = ' ';
      if (argc == 2) {
        if (args[1].n == 0) {
          out = args[0];
          return;
        }
        ch = args[1].Text().Unit(0);
      }
      const TextRef t = args[0].Text();
      std::uint64_t b = 0;
      std::uint64_t e = t.n;
      if (ins.func != Func::kTrimRight) {
        while (b < e && t.Unit(b) == ch)
          ++b;
      }
      if (ins.func != Func::kTrimLeft) {
        while (e > b && t.Unit(e - 1) == ch)
          --e;
      }
      out = args[0];
      out.p += t.wide ? 2 * b : b;
      out.n = e - b;
      return;
    }
    case Func::kGetDate:
      out.kind = VK::kTime;
      out.f = now_ms;
      return;
    default:
      break;
  }
  // The calendar parts of a temporal value.
  if (args[0].kind != VK::kTime)
    return;
  const long double ms = args[0].f;
  const long double day = std::floor(ms / kMSecsPerDay);
  const long double in_day = ms - day * kMSecsPerDay;
  if (ins.func == Func::kDate || ins.func == Func::kTime) {
    out.kind = VK::kTime;
    out.f = ins.func == Func::kDate ? day * kMSecsPerDay : in_day;
    return;
  }
  if (!(std::fabs(day) < 1e9))
    return;
  std::int64_t y = 0;
  unsigned m = 0;
  unsigned d = 0;
  CivilFromDays(static_cast<std::int64_t>(day) + kDayOne, y, m, d);
  const auto ms_of_day = static_cast<std::int64_t>(in_day);
  out.kind = VK::kInt;
  switch (ins.func) {
    case Func::kYear:
      out.i = y;
      break;
    case Func::kMonth:
      out.i = m;
      break;
    case Func::kDay:
      out.i = d;
      break;
    case Func::kHour:
      out.i = ms_of_day / 3600000;
      break;
    case Func::kMinute:
      out.i = ms_of_day / 60000 % 60;
      break;
    default:
      out.i = ms_of_day / 1000 % 60;
      break;
  }
}

bool DsFilter::Impl::Run(std::uint64_t row) {
  Value* sp = stack.data();  // next free slot
  for (const Instr& ins : program) {
    switch (ins.code) {
      case Code::kDirect: {
        const DsDirectTest& t = direct_tests[ins.arg];
        *sp++ = IsBlank(*t.column, row) ? Value::Null() : Value::Bool(t.test(t, row) != t.negate);
        break;
      }
      case Code::kField:
        *sp++ = ReadColumn(*columns[ins.arg], column_kinds[ins.arg], row);
        break;
      case Code::kConst:
        *sp++ = constants[ins.arg];
        break;
      case Code::kCompare: {
        const Value& r = sp[-1];
        Value& l = sp[-2];
        --sp;
        if (l.kind == VK::kNull || r.kind == VK::kNull) {
          l = Value::Null();
          break;
        }
        int c = 0;
        bool ok;
        if (ins.partial != 0 && l.IsText() && r.IsText()) {
          // A partial compare: the value starts with the constant.
          const std::uint64_t len = std::min<std::uint64_t>(ins.partial, r.n);
          ok = true;
          c = l.n < len ? -1 : CompareText(l.Text().Head(len), r.Text().Head(len), ins.fold);
        } else {
          ok = CompareValues(l, r, ins.fold, c);
        }
        if (!ok) {
          l = Value::Null();
          break;
        }
        bool result = false;
        switch (ins.op) {
          case coEQ:
            result = c == 0;
            break;
          case coNE:
            result = c != 0;
            break;
          case coGT:
            result = c > 0;
            break;
          case coLT:
            result = c < 0;
            break;
          case coGE:
            result = c >= 0;
            break;
          default:
            result = c <= 0;
            break;
        }
        l = Value::Bool(result);
        break;
      }
      case Code::kLike: {
        const Value& r = sp[-1];
        Value& l = sp[-2];
        --sp;
        if (!l.IsText() || !r.IsText()) {
          l = Value::Null();
          break;
        }
        l = Value::Bool(RunLike(ins, l, r) != (ins.op == coNE));
        break;
      }
      case Code::kIsBlank:
      case Code::kNotBlank: {
        Value& v = sp[-1];
        v = Value::Bool((v.kind == VK::kNull) == (ins.code == Code::kIsBlank));
        break;
      }
      case Code::kNot: {
        Value& v = sp[-1];
        if (v.kind == VK::kBool)
          v.b = !v.b;
        else
          v = Value::Null();
        break;
      }
      case Code::kAnd:
      case Code::kOr: {
        const Value& r = sp[-1];
        Value& l = sp[-2];
        --sp;
        const bool is_and = ins.code == Code::kAnd;
        const bool l_known = l.kind == VK::kBool;
        const bool r_known = r.kind == VK::kBool;
        // AND: false wins over unknown; OR: true wins over unknown.
        if ((l_known && l.b != is_and) || (r_known && r.b != is_and))
          l = Value::Bool(!is_and);
        else if (l_known && r_known)
          l = Value::Bool(is_and);
        else
          l = Value::Null();
        break;
      }
      case Code::kArith: {
        const Value r = sp[-1];
        Value& l = sp[-2];
        --sp;
        if (l.kind == VK::kNull || r.kind == VK::kNull) {
          l = Value::Null();
          break;
        }
        if (ins.op == coADD && l.IsText() && r.IsText()) {
          std::string& s = scratch[ins.scratch];
          s.clear();
          const bool wide = l.kind == VK::kText16 || r.kind == VK::kText16;
          for (const Value* part : std::array<const Value*, 2>{&l, &r}) {
            const TextRef t = part->Text();
            if (!wide) {
              s.append(reinterpret_cast<const char*>(t.p), t.n);
              continue;
            }
            for (std::uint64_t k = 0; k < t.n; ++k) {
              const std::uint32_t u = t.Unit(k);
              s.push_back(static_cast<char>(u & 0xFF));
              s.push_back(static_cast<char>(u >> 8));
            }
          }
          l.kind = wide ? VK::kText16 : VK::kText8;
          l.p = reinterpret_cast<const std::uint8_t*>(s.data());
          l.n = wide ? s.size() / 2 : s.size();
          break;
        }
        if (l.kind == VK::kTime || r.kind == VK::kTime) {
          if (ins.op == coSUB && l.kind == VK::kTime && r.kind == VK::kTime) {
            const long double days = (l.f - r.f) / kMSecsPerDay;
            l = Value();
            l.kind = VK::kFloat;
            l.f = days;
          } else if (ins.op == coADD && (l.IsNumber() || r.IsNumber())) {
            const long double ms = l.kind == VK::kTime ? l.f + r.Number() * kMSecsPerDay
                                                       : r.f + l.Number() * kMSecsPerDay;
            l = Value();
            l.kind = VK::kTime;
            l.f = ms;
          } else if (ins.op == coSUB && l.kind == VK::kTime && r.IsNumber()) {
            l.f -= r.Number() * kMSecsPerDay;
          } else {
            l = Value::Null();
          }
          break;
        }
        if (!l.IsNumber() || !r.IsNumber()) {
          l = Value::Null();
          break;
        }
        const long double x = l.Number();
        const long double y = r.Number();
        l = Value();
        switch (ins.op) {
          case coADD:
            l.f = x + y;
            break;
          case coSUB:
            l.f = x - y;
            break;
          case coMUL:
            l.f = x * y;
            break;
          default:
            if (y == 0)
              break;
            l.f = x / y;
            break;
        }
        if (ins.op != coDIV || y != 0)
          l.kind = VK::kFloat;
        break;
      }
      case Code::kIn: {
        Value* items = sp - ins.arg;
        Value& tested = items[-1];
        sp = items;
        if (tested.kind == VK::kNull) {
          break;
        }
        bool found = false;
        bool unknown = false;
        for (std::uint32_t k = 0; k < ins.arg && !found; ++k) {
          int c = 0;
          if (items[k].kind == VK::kNull)
            unknown = true;
          else if (CompareValues(tested, items[k], false, c))
            found = c == 0;
        }
        tested = found ? Value::Bool(true) : unknown ? Value::Null() : Value::Bool(false);
        break;
      }
      case Code::kFunc: {
        Value* args = sp - ins.arg;
        Value out;
        RunFunc(ins, args, out);
        sp = args;
        *sp++ = out;
        break;
      }
    }
  }
  return stack[0].kind == VK::kBool && stack[0].b;
}

// ---------------------------------------------------------------------------------------------
// Validation and compilation.

namespace {

struct NodeView {
  std::uint32_t cls = 0;
  std::uint32_t op = 0;
  std::array<std::uint16_t, 4> operands{};
};

int OperandCount(std::uint32_t cls) {
  switch (cls) {
    case kClassUnary:
      return 1;
    case kClassBinary:
      return 2;
    case kClassCompare:
      return 4;
    case kClassField:
      return 2;
    case kClassConst:
      return 3;
    case kClassFunc:
      return 2;
    case kClassListElem:
      return 2;
    default:
      return -1;
  }
}

// Decodes the constant node `n` over the literal area [lit, lit + lit_size).
bool DecodeConstantAt(const std::uint8_t* lit, std::size_t lit_size, const NodeView& n, Value& v) {
  const std::uint32_t code = n.operands[0];
  const std::size_t size = n.operands[1];
  const std::size_t at = n.operands[2];
  if (at > lit_size || size > lit_size - at)
    return false;
  const std::uint8_t* p = lit + at;
  auto integer = [&](bool is_signed) {
    v.kind = VK::kInt;
    switch (size) {
      case 1:
        v.i = is_signed ? std::int64_t{LoadAs<std::int8_t>(p)} : std::int64_t{p[0]};
        return true;
      case 2:
        v.i = is_signed ? std::int64_t{LoadAs<std::int16_t>(p)} : std::int64_t{Load16(p)};
        return true;
      case 4:
        v.i = is_signed ? std::int64_t{LoadAs<std::int32_t>(p)} : std::int64_t{Load32(p)};
        return true;
      case 8:
        v.i = LoadAs<std::int64_t>(p);
        return true;
      default:
        return false;
    }
  };
  bool ok = false;
  switch (code) {
    case 1: {
      const void* zero = std::memchr(p, 0, size);
      v.kind = VK::kText8;
      v.p = p;
      v.n = zero != nullptr ? static_cast<const std::uint8_t*>(zero) - p : size;
      ok = true;
      break;
    }
    case 26:
    case 0x1007:
      if (size >= 2) {
        const std::size_t bytes = Load16(p);
        ok = bytes % 2 == 0 && bytes + 2 <= size;
        v.kind = VK::kText16;
        v.p = p + 2;
        v.n = bytes / 2;
      }
      break;
    case 4:
      ok = size >= 1 && size <= 8;
      v = Value::Bool(std::any_of(p, p + size, [](std::uint8_t b) { return b != 0; }));
      break;
    case 5:
    case 6:
    case 18:
    case 19:
    case 28:
      ok = integer(true);
      break;
    case 12:
    case 13:
    case 29:
      ok = integer(false);
      break;
    case 7:
    case 14:
    case 27:
      v.kind = VK::kFloat;
      ok = size == 8 || size == 4;
      if (size == 8)
        v.f = LoadAs<double>(p);
      else if (size == 4)
        v.f = LoadAs<float>(p);
      break;
    case 8:
    case 25: {
      Decimal d;
      ok = DecodeDecimal(p, size, d);
      v.kind = VK::kDecimal;
      v.p = p;
      v.n = size;
      break;
    }
    case 2:
      ok = size == 4;
      v.kind = VK::kTime;
      v.f = ok ? static_cast<long double>(LoadAs<std::int32_t>(p)) * kMSecsPerDay : 0;
      break;
    case 10:
      ok = size == 4;
      v.kind = VK::kTime;
      v.f = ok ? LoadAs<std::int32_t>(p) : 0;
      break;
    case 11:
      ok = size == 8;
      v.kind = VK::kTime;
      v.f = ok ? LoadAs<double>(p) : 0;
      break;
    case 24:
    case 36:
      ok = size >= 16;
      v.kind = VK::kTime;
      v.f = ok ? TimeStampMSecs(p) : 0;
      break;
    case 9:
    case 15:
      ok = true;
      v.kind = VK::kBytes;
      v.p = p;
      v.n = size;
      break;
    default:
      break;
  }
  return ok;
}

// Builds the direct test of `column` (of kind `kind`) against the constant `v`; false when the
// pair has no direct form (mixed text widths, a non-integer constant beside integers, ...).
bool MakeDirectTest(const DsColumnData& column, ColKind kind, std::uint32_t op, bool fold,
                    std::uint32_t partial, const Value& v, std::deque<std::string>& folded,
                    DsDirectTest& t) {
  const bool var = kind == ColKind::kText8Var || kind == ColKind::kText16Var;
  switch (kind) {
    case ColKind::kText8Var:
    case ColKind::kText8Fixed:
      if (v.kind != VK::kText8)
        return false;
      break;
    case ColKind::kText16Var:
    case ColKind::kText16Fixed:
      if (v.kind != VK::kText16)
        return false;
      break;
    case ColKind::kInt8:
    case ColKind::kInt16:
    case ColKind::kInt32:
    case ColKind::kInt64:
    case ColKind::kUInt8:
    case ColKind::kUInt16:
    case ColKind::kUInt32:
      if (v.kind != VK::kInt || fold || partial != 0)
        return false;
      break;
    default:
      return false;
  }
  t.column = &column;
  t.negate = op == coNE;
  if (!v.IsText()) {
    t.number = v.i;
    switch (kind) {
      case ColKind::kInt8:
        Bind<IntPred<std::int8_t>>(t);
        break;
      case ColKind::kInt16:
        Bind<IntPred<std::int16_t>>(t);
        break;
      case ColKind::kInt32:
        Bind<IntPred<std::int32_t>>(t);
        break;
      case ColKind::kInt64:
        Bind<IntPred<std::int64_t>>(t);
        break;
      case ColKind::kUInt8:
        Bind<IntPred<std::uint8_t>>(t);
        break;
      case ColKind::kUInt16:
        Bind<IntPred<std::uint16_t>>(t);
        break;
      default:
        Bind<IntPred<std::uint32_t>>(t);
        break;
    }
    return true;
  }
  const bool wide = v.kind == VK::kText16;
  std::uint64_t length = v.n;
  Mode mode = fold ? Mode::kFold : Mode::kExact;
  if (partial != 0) {
    length = std::min<std::uint64_t>(partial, v.n);
    mode = fold ? Mode::kPrefixFold : Mode::kPrefix;
  }
  t.length = length;
  t.value = v.p;
  if (fold) {
    // The constant is folded once here; rows are folded as they are compared.
    std::string& buf = folded.emplace_back();
    const TextRef text = v.Text();
    if (!wide) {
      for (std::uint64_t k = 0; k < v.n; ++k)
        buf.push_back(static_cast<char>(Tables().fold[text.p[k]]));
    } else {
      auto put = [&buf](std::uint32_t u) {
        buf.push_back(static_cast<char>(u & 0xFF));
        buf.push_back(static_cast<char>(u >> 8));
      };
      for (std::uint64_t k = 0; k < v.n;) {
        const std::uint32_t cp = FoldCodePoint(text.Next(k));
        if (cp >= 0x10000) {
          put(0xD800 + ((cp - 0x10000) >> 10));
          put(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
          put(cp);
        }
      }
    }
    t.value = reinterpret_cast<const std::uint8_t*>(buf.data());
    t.length = std::min<std::uint64_t>(length, wide ? buf.size() / 2 : buf.size());
  }
  if (wide)
    var ? BindText<true, true>(t, mode) : BindText<true, false>(t, mode);
  else
    var ? BindText<false, true>(t, mode) : BindText<false, false>(t, mode);
  return true;
}

struct Compiler {
  Compiler(std::span<const std::uint8_t> e, std::span<const DsColumnData> c, DsFilter::Impl& i)
      : expr(e), columns(c), impl(i) {}

  std::span<const std::uint8_t> expr;
  std::span<const DsColumnData> columns;
  DsFilter::Impl& impl;
  std::size_t node_size = 0;
  std::size_t literal_start = 0;
  std::size_t literal_size = 0;
  std::vector<bool> visited;
  std::vector<std::int32_t> column_slot;  // per field number - 1: slot in impl.columns or -1
  std::uint32_t status = kDsFilterOk;
  int depth = 0;
  std::size_t height = 0;  // stack height while emitting
  std::size_t max_height = 0;

  bool Fail(std::uint32_t s) {
    if (status == kDsFilterOk)
      status = s;
    return false;
  }

  bool ReadHeader() {
    if (expr.size() < kHeaderSize || Load16(expr.data()) != 2)
      return Fail(kDsFilterBadHeader);
    const std::size_t total = Load16(expr.data() + 2);
    const std::size_t node_start = Load16(expr.data() + 6);
    literal_start = Load16(expr.data() + 8);
    if (total > expr.size() || node_start != kHeaderSize || literal_start < kHeaderSize ||
        literal_start > total)
      return Fail(kDsFilterBadHeader);
    node_size = literal_start - kHeaderSize;
    literal_size = total - literal_start;
    visited.assign(node_size, false);
    column_slot.assign(columns.size(), -1);
    return true;
  }

  // Reads the node at `offset` of the node area, once.
  bool Node(std::size_t offset, NodeView& out) {
    if (offset + 8 > node_size)
      return Fail(kDsFilterBadNode);
    if (visited[offset])
      return Fail(kDsFilterNodeReused);
    visited[offset] = true;
    const std::uint8_t* p = expr.data() + kHeaderSize + offset;
    out.cls = Load32(p);
    out.op = Load32(p + 4);
    const int count = OperandCount(out.cls);
    if (count < 0 || offset + 8 + 2 * static_cast<std::size_t>(count) > node_size)
      return Fail(kDsFilterBadNode);
    for (int k = 0; k < count; ++k)
      out.operands[k] = Load16(p + 8 + 2 * k);
    return true;
  }

  const std::uint8_t* Literal(std::size_t offset, std::size_t size) {
    if (offset > literal_size || size > literal_size - offset) {
      Fail(kDsFilterBadNode);
      return nullptr;
    }
    return expr.data() + literal_start + offset;
  }

  void Emit(Instr ins, int pops, int pushes) {
    height = height - static_cast<std::size_t>(pops) + static_cast<std::size_t>(pushes);
    max_height = std::max(max_height, height);
    impl.program.push_back(ins);
  }

  std::uint32_t NewScratch() {
    impl.scratch.emplace_back();
    impl.wide_scratch.emplace_back();
    return static_cast<std::uint32_t>(impl.scratch.size() - 1);
  }

  // The column slot of field number `field_no`.
  bool ColumnSlot(std::uint32_t field_no, std::uint32_t& slot) {
    if (field_no < 1 || field_no > columns.size())
      return Fail(kDsFilterBadField);
    std::int32_t& s = column_slot[field_no - 1];
    if (s < 0) {
      ColKind kind;
      if (!ColumnKind(columns[field_no - 1], kind))
        return Fail(kDsFilterBadField);
      s = static_cast<std::int32_t>(impl.columns.size());
      impl.columns.push_back(&columns[field_no - 1]);
      impl.column_kinds.push_back(kind);
    }
    slot = static_cast<std::uint32_t>(s);
    return true;
  }

  bool DecodeConstant(const NodeView& n, Value& v) {
    return DecodeConstantAt(expr.data() + literal_start, literal_size, n, v) ||
           Fail(kDsFilterBadConstant);
  }

  // Compiles the subtree at `offset`; `is_const` tells whether it was a constant node.
  bool Compile(std::size_t offset, const Value** constant = nullptr) {
    if (++depth > kDsFilterMaxDepth)
      return Fail(kDsFilterTooDeep);
    const bool ok = CompileNode(offset, constant);
    --depth;
    return ok;
  }

  bool CompileNode(std::size_t offset, const Value** constant) {
    NodeView n;
    if (!Node(offset, n))
      return false;
    Instr ins{};
    switch (n.cls) {
      case kClassField: {
        if (n.op != coFIELD2 || Literal(n.operands[1], kNameBlockSize) == nullptr)
          return Fail(kDsFilterBadNode);
        std::uint32_t slot;
        if (!ColumnSlot(n.operands[0], slot))
          return false;
        ins.code = Code::kField;
        ins.arg = slot;
        Emit(ins, 0, 1);
        return true;
      }
      case kClassConst: {
        Value v;
        if (n.op != coCONST2)
          return Fail(kDsFilterBadNode);
        if (!DecodeConstant(n, v))
          return false;
        ins.code = Code::kConst;
        ins.arg = static_cast<std::uint32_t>(impl.constants.size());
        impl.constants.push_back(v);
        if (constant != nullptr)
          *constant = &impl.constants.back();
        Emit(ins, 0, 1);
        return true;
      }
      case kClassUnary:
        if (n.op != coNOT && n.op != coISBLANK && n.op != coNOTBLANK)
          return Fail(kDsFilterUnsupported);
        if (!Compile(n.operands[0]))
          return false;
        ins.code = n.op == coNOT       ? Code::kNot
                   : n.op == coISBLANK ? Code::kIsBlank
                                       : Code::kNotBlank;
        Emit(ins, 1, 1);
        return true;
      case kClassCompare:
        if (n.op != coEQ && n.op != coNE && n.op != coLIKE)
          return Fail(kDsFilterUnsupported);
        return Relation(n.op, n.operands[2], n.operands[3], n.operands[0] != 0, n.operands[1]);
      case kClassBinary:
        switch (n.op) {
          case coEQ:
          case coNE:
          case coGT:
          case coLT:
          case coGE:
          case coLE:
          case coLIKE:
            return Relation(n.op, n.operands[0], n.operands[1], false, 0);
          case coAND:
          case coOR:
          case coADD:
          case coSUB:
          case coMUL:
          case coDIV:
            if (!Compile(n.operands[0]) || !Compile(n.operands[1]))
              return false;
            ins.code = n.op == coAND ? Code::kAnd : n.op == coOR ? Code::kOr : Code::kArith;
            ins.op = n.op;
            if (ins.code == Code::kArith)
              ins.scratch = NewScratch();
            Emit(ins, 2, 1);
            return true;
          case coIN: {
            std::uint32_t count = 0;
            if (!Compile(n.operands[0]) || !List(n.operands[1], true, count))
              return false;
            ins.code = Code::kIn;
            ins.arg = count;
            Emit(ins, static_cast<int>(count) + 1, 1);
            return true;
          }
          default:
            return Fail(kDsFilterUnsupported);
        }
      case kClassFunc:
        return Function(n);
      default:
        return Fail(kDsFilterUnsupported);
    }
  }

  // A chain of list elements; `count` receives the number of items compiled.
  bool List(std::size_t offset, bool required, std::uint32_t& count) {
    if (offset == 0 && !required)
      return true;
    for (;;) {
      NodeView e;
      if (!Node(offset, e))
        return false;
      if (e.cls != kClassListElem || e.op != coLISTELEM2)
        return Fail(kDsFilterBadNode);
      if (!Compile(e.operands[0]))
        return false;
      ++count;
      if (e.operands[1] == 0)
        return true;
      offset = e.operands[1];
    }
  }

  // Reads the node at `offset` without taking it.
  bool Peek(std::size_t offset, NodeView& out) const {
    if (offset + 8 > node_size)
      return false;
    const std::uint8_t* p = expr.data() + kHeaderSize + offset;
    out.cls = Load32(p);
    out.op = Load32(p + 4);
    const int count = OperandCount(out.cls);
    if (count < 0 || offset + 8 + 2 * static_cast<std::size_t>(count) > node_size)
      return false;
    for (int k = 0; k < count; ++k)
      out.operands[k] = Load16(p + 8 + 2 * k);
    return true;
  }

  // A field compared by = or <> with a constant of its own kind becomes one direct test.
  bool TryDirect(std::uint32_t op, std::size_t left, std::size_t right, bool fold,
                 std::uint32_t partial, bool& done) {
    done = false;
    NodeView f;
    NodeView c;
    if ((op != coEQ && op != coNE) || !Peek(left, f) || !Peek(right, c) || f.cls != kClassField ||
        f.op != coFIELD2 || c.cls != kClassConst || c.op != coCONST2 || left == right)
      return true;
    if (f.operands[0] < 1 || f.operands[0] > columns.size())
      return true;
    const DsColumnData& column = columns[f.operands[0] - 1];
    ColKind kind;
    Value v;
    if (!ColumnKind(column, kind) ||
        !DecodeConstantAt(expr.data() + literal_start, literal_size, c, v))
      return true;
    DsDirectTest t{};
    if (!MakeDirectTest(column, kind, op, fold, partial, v, impl.folded, t))
      return true;
    // Taken: the two nodes are validated and marked as any others.
    NodeView unused;
    std::uint32_t slot;
    if (!Node(left, unused) || !Node(right, unused) ||
        Literal(f.operands[1], kNameBlockSize) == nullptr || !ColumnSlot(f.operands[0], slot))
      return false;
    Instr ins{};
    ins.code = Code::kDirect;
    ins.arg = static_cast<std::uint32_t>(impl.direct_tests.size());
    impl.direct_tests.push_back(t);
    Emit(ins, 0, 1);
    done = true;
    return true;
  }

  bool Relation(std::uint32_t op, std::size_t left, std::size_t right, bool fold,
                std::uint32_t partial) {
    bool done = false;
    if (!TryDirect(op, left, right, fold, partial, done))
      return false;
    if (done)
      return true;
    const Value* pattern = nullptr;
    if (!Compile(left) || !Compile(right, &pattern))
      return false;
    Instr ins{};
    ins.op = op;
    ins.fold = fold;
    ins.partial = partial;
    ins.code = op == coLIKE ? Code::kLike : Code::kCompare;
    if (op == coLIKE) {
      ins.scratch = NewScratch();
      if (pattern != nullptr) {
        if (!pattern->IsText())
          return Fail(kDsFilterTypeMismatch);
        ins.pattern = static_cast<std::int32_t>(impl.patterns.size());
        impl.patterns.push_back(CompilePattern(*pattern, fold, partial != 0));
      }
    }
    Emit(ins, 2, 1);
    return true;
  }

  static LikePatterns CompilePattern(const Value& v, bool fold, bool append_run) {
    std::u16string wide;
    const TextRef t = v.Text();
    for (std::uint64_t k = 0; k < t.n;) {
      std::uint32_t cp = t.wide ? t.Next(k) : t.p[k++];
      if (fold)
        cp = FoldCodePoint(cp);
      if (cp >= 0x10000) {
        wide.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
        wide.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
      } else {
        wide.push_back(static_cast<char16_t>(cp));
      }
    }
    if (append_run)
      wide.push_back(u'%');
    LikePatterns lp;
    // 8-bit values are matched directly when the pattern is 8-bit text (folded by the 8-bit
    // table, as the values will be).
    if (!t.wide) {
      std::string narrow(reinterpret_cast<const char*>(t.p), t.n);
      if (fold) {
        for (char& ch : narrow)
          ch = static_cast<char>(Tables().fold[static_cast<std::uint8_t>(ch)]);
      }
      if (append_run)
        narrow.push_back('%');
      lp.narrow = std::make_unique<ExprLikePattern<char>>(narrow, kNoEscape8);
    }
    lp.wide = std::make_unique<ExprLikePattern<char16_t>>(wide, kNoEscape16);
    return lp;
  }

  bool Function(const NodeView& n) {
    if (n.op != coFUNC2)
      return Fail(kDsFilterBadNode);
    const std::size_t name_at = n.operands[0];
    const std::uint8_t* p = Literal(name_at, 1);
    if (p == nullptr)
      return false;
    const std::size_t room = literal_size - name_at;
    const void* zero = std::memchr(p, 0, room);
    if (zero == nullptr)
      return Fail(kDsFilterBadNode);
    const std::string_view name(reinterpret_cast<const char*>(p),
                                static_cast<const std::uint8_t*>(zero) - p);
    const FuncSpec* spec = nullptr;
    for (const FuncSpec& f : kFuncs) {
      const std::string_view fname(f.name);
      if (fname.size() == name.size() &&
          std::equal(name.begin(), name.end(), fname.begin(),
                     [](char a, char b) { return (a >= 'a' && a <= 'z' ? a - 32 : a) == b; }))
        spec = &f;
    }
    if (spec == nullptr)
      return Fail(kDsFilterUnsupported);
    std::uint32_t count = 0;
    if (!List(n.operands[1], false, count))
      return false;
    if (static_cast<int>(count) < spec->min_args || static_cast<int>(count) > spec->max_args)
      return Fail(kDsFilterTypeMismatch);
    Instr ins{};
    ins.code = Code::kFunc;
    ins.func = spec->id;
    ins.arg = count;
    ins.scratch = NewScratch();
    Emit(ins, static_cast<int>(count), 1);
    return true;
  }
};

}  // namespace

DsFilter::DsFilter() = default;
DsFilter::~DsFilter() = default;

std::uint32_t DsFilter::Compile(std::span<const std::uint8_t> expr,
                                std::span<const DsColumnData> columns) {
  match_ = MatchNothing;
  direct_.clear();
  impl_ = std::make_unique<Impl>();
  // Constants point into the expression: the filter keeps its own copy.
  impl_->expr.assign(expr.begin(), expr.end());
  expr = impl_->expr;
  Compiler c(expr, columns, *impl_);
  if (!c.ReadHeader() || !c.Compile(0))
    return c.status;
  if (c.max_height == 0 || c.height != 1)
    return kDsFilterBadNode;
  impl_->stack.resize(c.max_height);
  impl_->now_ms = [] {
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    const std::int64_t days =
        DaysFromCivil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                      static_cast<unsigned>(local.tm_mday)) -
        kDayOne;
    return static_cast<long double>(days) * kMSecsPerDay +
           ((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * 1000.0L;
  }();

  // A conjunction of direct tests needs no stack machine: the row matches when every test
  // holds.
  const bool conjunction = std::all_of(
      impl_->program.begin(), impl_->program.end(),
      [](const Instr& ins) { return ins.code == Code::kDirect || ins.code == Code::kAnd; });
  if (conjunction) {
    direct_ = impl_->direct_tests;
    match_ = direct_.size() == 1 ? MatchDirectOne : MatchDirect;
    return kDsFilterOk;
  }
  match_ = MatchProgram;
  return kDsFilterOk;
}

const char* DsFilterStatusText(std::uint32_t status) {
  switch (status & 0xFFFF) {
    case kDsFilterOk:
      return "Success";
    case kDsFilterBadHeader:
      return "Invalid filter expression: bad header";
    case kDsFilterBadNode:
      return "Invalid filter expression: node or operand outside its area";
    case kDsFilterNodeReused:
      return "Invalid filter expression: a node is used twice";
    case kDsFilterBadField:
      return "Invalid filter expression: unknown or unreadable field";
    case kDsFilterBadConstant:
      return "Invalid filter expression: bad constant";
    case kDsFilterTypeMismatch:
      return "Invalid filter expression: type mismatch";
    case kDsFilterUnsupported:
      return "Filter expression operation not supported";
    case kDsFilterTooDeep:
      return "Filter expression nested too deeply";
    default:
      return nullptr;
  }
}

}  // namespace qv::dsengine
