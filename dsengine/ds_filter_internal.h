#pragma once
// The filter evaluator's internals, shared by its units: the values of the stack machine, how
// a column is read, the program's instructions and DsFilter::Impl. Only the ds_filter*.cpp
// units include it.
//
//   ds_filter_value.cpp    text, decimal and column reading; comparing two values
//   ds_filter_direct.cpp   the field = constant tests of the direct path
//   ds_filter_run.cpp      the stack machine: one row through the program
//   ds_filter.cpp          validation and compilation of an expression

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "dsengine/ds_abi.h"
#include "dsengine/ds_filter.h"
#include "support/expr_like.h"

namespace qv::dsengine {
namespace dsfilter {

// ---------------------------------------------------------------------------------------------
// Reading the expression: its layout, node classes and operators are those of ds_abi.h
// (DS_FILTER_*, DS_NODE_*, DS_OP_*).

constexpr double kMSecsPerDay = 86400000.0;

inline std::uint16_t Load16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t Load32(const std::uint8_t* p) {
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
inline const Tables8& Tables() {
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

inline std::uint32_t FoldCodePoint(std::uint32_t cp) {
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
int CompareText(const TextRef& a, const TextRef& b, bool fold);

// ---------------------------------------------------------------------------------------------
// Decimals: precision byte, sign-and-places byte, then the digits two per byte.

struct Decimal {
  bool negative = false;
  int int_digits = 0;  // after leading zeros are dropped
  int count = 0;       // digits held in `digits`, trailing fraction zeros dropped
  std::array<std::uint8_t, 64> digits{};
};

bool DecodeDecimal(const std::uint8_t* p, std::uint64_t size, Decimal& out);
int CompareDecimal(const Decimal& a, const Decimal& b);
long double DecimalValue(const Decimal& d);

// ---------------------------------------------------------------------------------------------
// Calendar: day number 1 is 0001-01-01 (proleptic Gregorian).

inline std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}
inline const std::int64_t kDayOne = DaysFromCivil(1, 1, 1) - 1;  // so that 0001-01-01 is day 1

inline void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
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
inline double TimeStampMSecs(const std::uint8_t* p) {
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

// How column `c` is read; false when it cannot be.
bool ColumnKind(const DsColumnData& c, ColKind& out);

inline bool IsBlank(const DsColumnData& c, std::uint64_t row) {
  return c.null_bits != nullptr && ((c.null_bits[row >> 6] >> (row & 63)) & 1) != 0;
}

// Reads row `row` of a column whose kind is `k`.
Value ReadColumn(const DsColumnData& c, ColKind k, std::uint64_t row);

// Compares two non-blank values: false when they cannot be ordered against each other.
bool CompareValues(const Value& a, const Value& b, bool fold, int& out);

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

// Builds the direct test of `column` (of kind `kind`) against the constant `v`; false when the
// pair has no direct form (mixed text widths, a non-integer constant beside integers, ...).
bool MakeDirectTest(const DsColumnData& column, ColKind kind, std::uint32_t op, bool fold,
                    std::uint32_t partial, const Value& v, std::deque<std::string>& folded,
                    DsDirectTest& t);

}  // namespace dsfilter

struct DsFilter::Impl {
  std::vector<std::uint8_t> expr;
  std::vector<const DsColumnData*> columns;
  std::vector<dsfilter::ColKind> column_kinds;
  std::vector<dsfilter::Value> constants;
  std::vector<dsfilter::Instr> program;
  std::vector<dsfilter::Value> stack;
  std::vector<dsfilter::LikePatterns> patterns;
  std::vector<std::string> scratch;          // 8-bit text or UTF-16LE bytes
  std::vector<std::u16string> wide_scratch;  // LIKE operands
  std::deque<std::string> folded;            // folded constants of the direct tests
  std::vector<DsDirectTest> direct_tests;
  long double now_ms = 0;

  bool Run(std::uint64_t row);
  void RunFunc(const dsfilter::Instr& ins, dsfilter::Value* args, dsfilter::Value& out);
  bool RunLike(const dsfilter::Instr& ins, const dsfilter::Value& value,
               const dsfilter::Value& pattern);
};

}  // namespace qv::dsengine
