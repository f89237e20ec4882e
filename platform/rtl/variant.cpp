/*
 * Implements the Variant tagged value: conversions between kinds, three-way comparison,
 * arithmetic, and access to byte and variant arrays. The storage is a std::variant whose
 * alternative index equals the VariantKind value, so As<K> reads a value by kind once the caller
 * has checked Kind(). Conversions run through shared helpers that widen to a 128-bit integer or a
 * long double first, then range-check before narrowing. Failures raise EVariantTypeCastError or
 * EVariantOverflowError. Array payloads sit behind shared pointers to const data, and SetElement
 * replaces the payload instead of editing it, so copies of a Variant never see each other's
 * writes. Arithmetic tries these branches in order: Null or Empty operands, string concatenation,
 * temporal values, floating point, BCD, Currency, then plain integers.
 */
#include "platform/rtl/variant.h"

#include <array>
#include <cmath>
#include <limits>

#include "platform/rtl/float_text.h"
#include "platform/rtl/format.h"
#include "platform/rtl/text_convert.h"

namespace qv {

namespace variant_internal {
struct ArrayData {
  std::int32_t low = 0;
  std::vector<Variant> items;
};
}  // namespace variant_internal

using variant_internal::ArrayData;
using variant_internal::ByteArrayData;
using variant_internal::DateValue;
using VK = VariantKind;

// Gives the helpers below access to the storage.
struct VariantAccess {
  static const variant_internal::Storage& Get(const Variant& v) { return v.v_; }
  static variant_internal::Storage& Get(Variant& v) { return v.v_; }
};

namespace {

// A signed 128-bit integer holds every Int64 and UInt64 value, plus their sums and products, so
// range checks can be done after the operation. __extension__ keeps pedantic builds from warning
// about the compiler extension.
__extension__ typedef __int128 Int128;

// These asserts pin the storage layout that As<K> relies on: kind values are used directly as
// alternative indexes.
static_assert(std::variant_size_v<variant_internal::Storage> == 23);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(VK::kDate),
                                                        variant_internal::Storage>,
                             DateValue>);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(VK::kInterval),
                                                        variant_internal::Storage>,
                             TQvSQLTimeIntervalData>);

template <VK K>
const auto& As(const Variant& v) {
  // std::get throws std::bad_variant_access when the stored alternative differs, so every caller
  // checks Kind() before calling this.
  return std::get<static_cast<std::size_t>(K)>(VariantAccess::Get(v));
}

// Every raise helper is [[noreturn]], so the switches below may end in a raise without a following
// return.
[[noreturn]] void TypeCast(VK from, VK to) {
  throw EVariantTypeCastError(from, to);
}
[[noreturn]] void ConvertOverflow(VK from, VK to) {
  throw EVariantOverflowError(from, to);
}
[[noreturn]] void ArithOverflow() {
  throw EVariantOverflowError("Arithmetic overflow");
}
[[noreturn]] void InvalidOp() {
  throw EVariantInvalidOpError("Invalid variant operation");
}
[[noreturn]] void DivByZero() {
  throw EVariantDivByZeroError("Division by zero");
}
[[noreturn]] void NotArray() {
  throw EVariantInvalidOpError("Variant is not an array");
}
[[noreturn]] void OutOfBounds() {
  throw EVariantArrayBoundsError("Variant or safe array index out of bounds");
}

// Relies on the enum listing Boolean through UInt64 as one contiguous run.
bool IsOrdinalKind(VK k) {
  return k >= VK::kBoolean && k <= VK::kUInt64;
}
bool IsFloatKind(VK k) {
  return k == VK::kSingle || k == VK::kDouble;
}
bool IsStringKind(VK k) {
  return k == VK::kAnsiString || k == VK::kUnicodeString;
}
bool IsNumericKind(VK k) {
  return IsOrdinalKind(k) || IsFloatKind(k) || k == VK::kCurrency || k == VK::kBcd;
}
bool IsDateKind(VK k) {
  return k == VK::kDate || k == VK::kSQLTimeStamp;
}
// Kinds whose every value fits Int32 (the arithmetic result stays Int32 when it fits).
bool IsSmallIntKind(VK k) {
  return k == VK::kBoolean || k == VK::kInt8 || k == VK::kInt16 || k == VK::kInt32 ||
         k == VK::kUInt8 || k == VK::kUInt16;
}

// REQUIRES: IsOrdinalKind(v.Kind()).
Int128 OrdinalValue(const Variant& v) {
  // Returns the exact value of any ordinal kind. The 128-bit result holds both the Int64 and the
  // UInt64 extremes.
  switch (v.Kind()) {
    case VK::kBoolean:
      // True maps to -1 (all bits set), not 1. So, for example, true + Int32 1 gives Int32 0, and
      // ToUInt8 of true raises an overflow.
      return As<VK::kBoolean>(v) ? -1 : 0;
    case VK::kInt8:
      return As<VK::kInt8>(v);
    case VK::kInt16:
      return As<VK::kInt16>(v);
    case VK::kInt32:
      return As<VK::kInt32>(v);
    case VK::kInt64:
      return As<VK::kInt64>(v);
    case VK::kUInt8:
      return As<VK::kUInt8>(v);
    case VK::kUInt16:
      return As<VK::kUInt16>(v);
    case VK::kUInt32:
      return As<VK::kUInt32>(v);
    case VK::kUInt64:
      return As<VK::kUInt64>(v);
    default:
      return 0;
  }
}

// The text of a string variant as UTF-8. REQUIRES: IsStringKind.
std::string StringText(const Variant& v) {
  // Both string kinds are brought to UTF-8 so that the number and date parsers see one encoding.
  // ANSI bytes go through the process code page.
  return v.Kind() == VK::kAnsiString ? AnsiToUtf8(As<VK::kAnsiString>(v))
                                     : Utf16ToUtf8(As<VK::kUnicodeString>(v));
}

// Folds only ASCII A-Z. Every other byte, including those of multi-byte characters, must match
// exactly.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') {
      x = static_cast<char>(x - 'A' + 'a');
    }
    if (y >= 'A' && y <= 'Z') {
      y = static_cast<char>(y - 'A' + 'a');
    }
    if (x != y) {
      return false;
    }
  }
  return true;
}

// kNotWhole and kOutOfRange are kept apart so that callers can raise a type-cast error for
// fractional text but an overflow for numbers that are too large.
enum class IntText { kOk, kNotNumber, kNotWhole, kOutOfRange };

// The integer value of a BCD whose fraction is zero; kOutOfRange beyond 128 bits' reach.
IntText WholeBcdValue(const TBcd& b, Int128& out) {
  // Rounding to zero places and comparing with the original detects any fraction: 12.5 rounds to
  // 13 and differs, while 12.0 compares equal.
  TBcd whole = BcdRound(b, 0);
  if (BcdCompare(whole, b) != 0) {
    return IntText::kNotWhole;
  }
  std::string s = BcdToStr(whole);
  // Counts digits without the sign. Thirty digits stay below 10^30, which is less than 2^127, so
  // the loop below cannot overflow Int128.
  std::size_t digits = s.size() - (s[0] == '-' ? 1 : 0);
  if (digits > 30) {
    return IntText::kOutOfRange;
  }
  Int128 v = 0;
  // Non-digit characters such as the sign are skipped, so "-120" builds 120 and then becomes -120.
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      v = v * 10 + (c - '0');
    }
  }
  out = s[0] == '-' ? -v : v;
  return IntText::kOk;
}

// Integer text, or a number with a whole value ("1e3", "12.0"), read exactly.
IntText ParseIntegerText(std::string_view text, Int128& out) {
  // Tries the parsers from narrowest to widest: Int64 first, then UInt64 for text above the Int64
  // maximum, then BCD for text those reject, such as decimal or exponent forms.
  std::int64_t i = 0;
  if (TryStrToInt64(text, i)) {
    out = i;
    return IntText::kOk;
  }
  std::uint64_t u = 0;
  if (TryStrToUInt64(text, u)) {
    out = u;
    return IntText::kOk;
  }
  // The BCD result decides between an exact whole value and kNotWhole. For example, "12.5" is not
  // whole, and IntegerOf then raises a type-cast error rather than rounding.
  TBcd b;
  if (TryStrToBcd(text, b)) {
    return WholeBcdValue(b, out);
  }
  double d = 0;
  // Text that parses as a float but not as a BCD is taken to be too large to represent, so it
  // counts as out of range rather than as non-numeric.
  return TryStrToFloat(text, d) ? IntText::kOutOfRange : IntText::kNotNumber;
}

// A long double rounded half to even to an integer; false when not finite or beyond 2^100.
bool RoundFloat(long double v, Int128& out) {
  // 1e30 is just under 2^100, which keeps every accepted value well inside Int128.
  if (!std::isfinite(v) || std::fabs(v) > 1e30L) {
    return false;
  }
  // nearbyint uses the current rounding mode, which by default rounds to nearest even: 2.5 gives 2
  // and 3.5 gives 4.
  out = static_cast<Int128>(std::nearbyint(v));
  return true;
}

Int128 RoundCurrency(Currency c) {
  Int128 raw = c.Raw();
  // Integer division truncates toward zero, so the remainder carries the sign of raw. The two
  // tests below then round half away from zero.
  Int128 q = raw / Currency::kScale;
  Int128 r = raw % Currency::kScale;
  // Worked case: raw 25000 (2.5) gives q 2 and r 5000; 2 × 5000 reaches 10000, so the result is 3.
  // Raw -25000 gives q -2 and r -5000, so the result is -3.
  if (r * 2 >= Currency::kScale) {
    ++q;
  } else if (r * 2 <= -Currency::kScale) {
    --q;
  }
  return q;
}

// The value of `v` as an integer for a conversion to `to`; raises as the rules say.
Int128 IntegerOf(const Variant& v, VK to) {
  // `to` is used only to name the target kind in the errors raised here; range checks against it
  // are left to the caller.
  VK k = v.Kind();
  Int128 r = 0;
  switch (k) {
    // Empty converts to zero. Null is not handled here and falls to the default case, which raises
    // a type-cast error.
    case VK::kEmpty:
      return 0;
    // Single, Double and Date all round half to even. A Date contributes its day count, including
    // any fraction.
    case VK::kSingle:
    case VK::kDouble:
    case VK::kDate:
      if (!RoundFloat(k == VK::kSingle
                          ? As<VK::kSingle>(v)
                          : (k == VK::kDouble ? As<VK::kDouble>(v) : As<VK::kDate>(v).value),
                      r)) {
        ConvertOverflow(k, to);
      }
      return r;
    // Currency rounds half away from zero, unlike the floating kinds above.
    case VK::kCurrency:
      return RoundCurrency(As<VK::kCurrency>(v));
    // A BCD is rounded first, so only its size can fail here: more than thirty digits raises an
    // overflow.
    case VK::kBcd:
      if (WholeBcdValue(BcdRound(As<VK::kBcd>(v), 0), r) != IntText::kOk) {
        ConvertOverflow(k, to);
      }
      return r;
    case VK::kAnsiString:
    case VK::kUnicodeString:
      // Whole text such as "1e3" converts exactly. Fractional text raises a type-cast error, and
      // text too large for Int128 raises an overflow.
      switch (ParseIntegerText(StringText(v), r)) {
        case IntText::kOk:
          return r;
        case IntText::kOutOfRange:
          ConvertOverflow(k, to);
        default:
          TypeCast(k, to);
      }
    // A time stamp that is not a valid calendar value is refused as a type-cast error; a valid one
    // converts to its rounded date-time day count.
    case VK::kSQLTimeStamp: {
      const TSQLTimeStamp& ts = As<VK::kSQLTimeStamp>(v);
      if (!IsValidSQLTimeStamp(ts)) {
        TypeCast(k, to);
      }
      if (!RoundFloat(SQLTimeStampToDateTime(ts), r)) {
        ConvertOverflow(k, to);
      }
      return r;
    }
    // Any kind not handled above and not ordinal, such as strings already excluded, arrays or
    // intervals, reaches the type-cast raise.
    default:
      if (IsOrdinalKind(k)) {
        return OrdinalValue(v);
      }
      TypeCast(k, to);
  }
}

template <class T>
T ToIntegral(const Variant& v, VK to) {
  // Null is refused here because IntegerOf itself has no Null case, and the error should name Null
  // as the source kind.
  if (v.Kind() == VK::kNull) {
    TypeCast(VK::kNull, to);
  }
  Int128 r = IntegerOf(v, to);
  // The check is done in Int128, so every source value compares correctly: UInt64 max converted to
  // Int64 overflows instead of wrapping to -1.
  if (r < std::numeric_limits<T>::min() || r > std::numeric_limits<T>::max()) {
    ConvertOverflow(v.Kind(), to);
  }
  return static_cast<T>(r);
}

// Same dispatch as IntegerOf but without rounding or range checks. String text must parse as a
// float, and ordinals widen exactly up to the long double's precision.
long double FloatOf(const Variant& v, VK to) {
  VK k = v.Kind();
  switch (k) {
    case VK::kEmpty:
      return 0;
    case VK::kSingle:
      return As<VK::kSingle>(v);
    case VK::kDouble:
      return As<VK::kDouble>(v);
    case VK::kCurrency:
      return As<VK::kCurrency>(v).ToLongDouble();
    case VK::kBcd:
      return BcdToLongDouble(As<VK::kBcd>(v));
    case VK::kDate:
      return As<VK::kDate>(v).value;
    case VK::kSQLTimeStamp: {
      const TSQLTimeStamp& ts = As<VK::kSQLTimeStamp>(v);
      if (!IsValidSQLTimeStamp(ts)) {
        TypeCast(k, to);
      }
      return SQLTimeStampToDateTime(ts);
    }
    case VK::kAnsiString:
    case VK::kUnicodeString: {
      double d = 0;
      if (!TryStrToFloat(StringText(v), d)) {
        TypeCast(k, to);
      }
      return d;
    }
    default:
      if (IsOrdinalKind(k)) {
        return static_cast<long double>(OrdinalValue(v));
      }
      TypeCast(k, to);
  }
}

// Used by the floating, currency, date and BCD conversions, whose helpers would otherwise let Null
// fall into their default case.
void CheckNotNull(const Variant& v, VK to) {
  if (v.IsNull()) {
    TypeCast(VK::kNull, to);
  }
}

// Picks the narrowest result kind that holds r: Int32 only when both operands were small kinds,
// then Int64, then UInt64 for non-negative values above the Int64 range.
Variant MakeIntResult(Int128 r, bool small) {
  // For example, Int16 30000 + Int16 30000 gives Int32 60000. Int64 1 + Int64 1 stays Int64,
  // because small is false.
  if (small && r >= std::numeric_limits<std::int32_t>::min() &&
      r <= std::numeric_limits<std::int32_t>::max()) {
    return Variant(static_cast<std::int32_t>(r));
  }
  if (r >= std::numeric_limits<std::int64_t>::min() &&
      r <= std::numeric_limits<std::int64_t>::max()) {
    return Variant(static_cast<std::int64_t>(r));
  }
  if (r >= 0 && r <= std::numeric_limits<std::uint64_t>::max()) {
    return Variant(static_cast<std::uint64_t>(r));
  }
  // Reached for negatives below the Int64 minimum and for values above the UInt64 maximum.
  ArithOverflow();
}

// A string operand of arithmetic as a number: Int64 (or UInt64) when it is integer text,
// else Double; EVariantTypeCastError when it is no number.
Variant StringAsNumber(const Variant& v) {
  // Same order as ParseIntegerText, so integer text keeps full precision instead of becoming a
  // Double.
  std::string text = StringText(v);
  std::int64_t i = 0;
  if (TryStrToInt64(text, i)) {
    return Variant(i);
  }
  std::uint64_t u = 0;
  if (TryStrToUInt64(text, u)) {
    return Variant(u);
  }
  // Fractional or exponent text becomes a Double here, so "2.5" + 1 adds in floating point.
  double d = 0;
  if (TryStrToFloat(text, d)) {
    return Variant(d);
  }
  TypeCast(v.Kind(), VK::kDouble);
}

// A string operand beside a date, time stamp or interval: a date-time when it reads as one,
// else a number.
Variant StringBesideTemporal(const Variant& v) {
  // Date text is tried first, so a string such as a date plus an interval is read as a date-time.
  // Only text that does not parse as one is read as a number.
  TDateTime dt = 0;
  if (TryStrToDateTime(StringText(v), dt)) {
    return Variant::FromDateTime(dt);
  }
  return StringAsNumber(v);
}

int Sign(long double a, long double b) {
  bool na = std::isnan(a);
  bool nb = std::isnan(b);
  // NaN is made comparable: two NaNs compare equal, and a NaN sorts below every number. For
  // example, Sign(NaN, 1) is -1.
  if (na || nb) {
    return na == nb ? 0 : (na ? -1 : 1);
  }
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Uses only operator<, so it suits Int128, int64 and int32 alike, and returns -1, 0 or 1.
template <class T>
int Sign3(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Both numeric kinds.
int CompareNumbers(const Variant& a, const Variant& b) {
  // Chooses the most exact common form: integers are compared in Int128, then BCD, then floating
  // point, and Currency with integers is compared in ten-thousandths.
  VK ka = a.Kind();
  VK kb = b.Kind();
  // Exact even across signedness: UInt64 max compares above Int64 -1.
  if (IsOrdinalKind(ka) && IsOrdinalKind(kb)) {
    return Sign3(OrdinalValue(a), OrdinalValue(b));
  }
  // A BCD against a float compares in BCD unless the float is infinite or NaN, which BCD cannot
  // hold. Those cases compare as long doubles.
  if (ka == VK::kBcd || kb == VK::kBcd) {
    const Variant& other = ka == VK::kBcd ? b : a;
    // Checked up front because ToBcd would raise an overflow for an infinite or NaN float.
    if (IsFloatKind(other.Kind())) {
      long double f = FloatOf(other, VK::kBcd);
      if (!std::isfinite(f)) {
        return Sign(FloatOf(a, VK::kDouble), FloatOf(b, VK::kDouble));
      }
    }
    try {
      return BcdCompare(a.ToBcd(), b.ToBcd());
    } catch (const EVariantOverflowError&) {
      // A float too large for 64 digits.
      return Sign(FloatOf(a, VK::kDouble), FloatOf(b, VK::kDouble));
    }
  }
  // Any float with a non-BCD operand compares as long double, so Currency 0.1 against Double 0.1
  // uses their binary values.
  if (IsFloatKind(ka) || IsFloatKind(kb)) {
    return Sign(FloatOf(a, VK::kDouble), FloatOf(b, VK::kDouble));
  }
  // Currency with Currency or an ordinal: exactly, in ten-thousandths.
  auto units = [](const Variant& v) {
    // For example, Int32 3 against Currency 2.9999 compares 30000 with 29999 and gives 1.
    return v.Kind() == VK::kCurrency ? Int128(As<VK::kCurrency>(v).Raw())
                                     : OrdinalValue(v) * Currency::kScale;
  };
  return Sign3(units(a), units(b));
}

int CompareStrings(const Variant& a, const Variant& b) {
  // Two ANSI strings compare as raw bytes, so their order follows the code page's byte values.
  if (a.Kind() == VK::kAnsiString && b.Kind() == VK::kAnsiString) {
    int c = As<VK::kAnsiString>(a).compare(As<VK::kAnsiString>(b));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  int c = 0;
  if (a.Kind() == VK::kUnicodeString && b.Kind() == VK::kUnicodeString) {
    c = As<VK::kUnicodeString>(a).compare(As<VK::kUnicodeString>(b));
  } else {
    c = a.ToUnicodeString().compare(b.ToUnicodeString());
  }
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Time stamps convert straight to milliseconds. Other kinds pass through ToDateTime, so strings
// are parsed as dates and numbers are read as day counts.
std::int64_t DateMSecs(const Variant& v) {
  if (v.Kind() == VK::kSQLTimeStamp) {
    return SQLTimeStampToMSecs(As<VK::kSQLTimeStamp>(v));
  }
  return DateTimeToMSecs(v.ToDateTime());
}

// Returns -1, 0 or 1, or raises when the kinds cannot be ordered. The checks run from most to
// least specific, and each branch returns.
int CompareImpl(const Variant& a, const Variant& b) {
  VK ka = a.Kind();
  VK kb = b.Kind();
  // Null and Empty count as equal to each other and sort below every other value, so nothing
  // converts them.
  if (a.IsNullOrEmpty() || b.IsNullOrEmpty()) {
    if (a.IsNullOrEmpty() && b.IsNullOrEmpty()) {
      return 0;
    }
    return a.IsNullOrEmpty() ? -1 : 1;
  }
  if (IsStringKind(ka) && IsStringKind(kb)) {
    return CompareStrings(a, b);
  }
  // Numeric kinds compare numerically; for example, Int32 1 equals Double 1.0.
  if (IsNumericKind(ka) && IsNumericKind(kb)) {
    return CompareNumbers(a, b);
  }
  // The string takes the numeric side's form. Against a float it is parsed as a float; otherwise
  // it is parsed as a BCD, so "1.5" against an Int32 compares exactly. Text that is not a number
  // raises a type-cast error.
  if ((IsNumericKind(ka) && IsStringKind(kb)) || (IsStringKind(ka) && IsNumericKind(kb))) {
    bool a_is_string = IsStringKind(ka);
    const Variant& s = a_is_string ? a : b;
    const Variant& n = a_is_string ? b : a;
    Variant converted;
    if (IsFloatKind(n.Kind())) {
      converted = Variant(FloatOf(s, n.Kind()));
    } else {
      TBcd bcd;
      if (!TryStrToBcd(StringText(s), bcd)) {
        TypeCast(s.Kind(), n.Kind());
      }
      converted = Variant(bcd);
    }
    // The original operand order is kept so that the sign of the result stays right.
    return a_is_string ? CompareNumbers(converted, n) : CompareNumbers(n, converted);
  }
  if (IsDateKind(ka) || IsDateKind(kb)) {
    if (ka == VK::kSQLTimeStamp && kb == VK::kSQLTimeStamp) {
      return SQLTimeStampCompare(As<VK::kSQLTimeStamp>(a), As<VK::kSQLTimeStamp>(b));
    }
    // A date can only be compared with another date, a number or a string. Anything else, such as
    // an interval or an array, raises a type-cast error.
    bool ok_a = IsDateKind(ka) || IsNumericKind(ka) || IsStringKind(ka);
    bool ok_b = IsDateKind(kb) || IsNumericKind(kb) || IsStringKind(kb);
    if (!ok_a || !ok_b) {
      TypeCast(kb, ka);
    }
    // Two Dates are compared through whole milliseconds of their calendar time stamps.
    if (ka == VK::kDate && kb == VK::kDate) {
      double x = As<VK::kDate>(a).value;
      double y = As<VK::kDate>(b).value;
      TTimeStamp tx, ty;
      try {
        tx = DateTimeToTimeStamp(x);
        ty = DateTimeToTimeStamp(y);
      } catch (const EConvertError&) {
        return Sign(x, y);  // outside the calendar only the numbers are left
      }
      return Sign3(TimeStampToMSecs(tx), TimeStampToMSecs(ty));
    }
    // A date or time stamp against another temporal value or a string is compared in milliseconds.
    if ((IsDateKind(ka) || IsStringKind(ka)) && (IsDateKind(kb) || IsStringKind(kb))) {
      return Sign3(DateMSecs(a), DateMSecs(b));
    }
    // What remains is a date against a number, and both are compared as day counts.
    return Sign(a.ToDateTime(), b.ToDateTime());
  }
  // Interval comparison uses the interval type's own Compare, after parsing a string operand as an
  // interval.
  if (ka == VK::kInterval && kb == VK::kInterval) {
    return As<VK::kInterval>(a).Compare(As<VK::kInterval>(b));
  }
  if (ka == VK::kInterval && IsStringKind(kb)) {
    return As<VK::kInterval>(a).Compare(b.ToInterval());
  }
  if (IsStringKind(ka) && kb == VK::kInterval) {
    return a.ToInterval().Compare(As<VK::kInterval>(b));
  }
  // Interfaces are only equal when they hold the same object. Two different objects have no order,
  // so the comparison raises.
  if (ka == VK::kInterface && kb == VK::kInterface) {
    if (As<VK::kInterface>(a).get() == As<VK::kInterface>(b).get()) {
      return 0;
    }
    InvalidOp();
  }
  // Arrays compare element by element, recursively, from each array's own low bound. If one is a
  // prefix of the other, the shorter comes first: [1,2] sorts before [1,2,3].
  if (a.IsArray() && b.IsArray()) {
    std::int32_t n = std::min(a.ArrayCount(), b.ArrayCount());
    for (std::int32_t i = 0; i < n; ++i) {
      int c = CompareImpl(a.GetElement(a.ArrayLowBound() + i), b.GetElement(b.ArrayLowBound() + i));
      if (c != 0) {
        return c;
      }
    }
    return Sign3(a.ArrayCount(), b.ArrayCount());
  }
  // Everything left over has no defined order, such as an interval against a number.
  TypeCast(kb, ka);
}

enum class Op { kAdd, kSub, kMul, kDiv };

// Handles arithmetic where either operand is a date, a time stamp or an interval; string operands
// have already been read as dates or numbers. Any case not listed raises an invalid operation.
Variant TemporalArith(Op op, const Variant& a, const Variant& b) {
  VK ka = a.Kind();
  VK kb = b.Kind();
  // Time stamp or date with an interval.
  if (kb == VK::kInterval && IsDateKind(ka) && (op == Op::kAdd || op == Op::kSub)) {
    // Date ± interval turns the date into a time stamp, so the result is always an SQLTimeStamp,
    // even when the date operand was a Date.
    TSQLTimeStamp ts = a.ToSQLTimeStamp();
    const auto& iv = As<VK::kInterval>(b);
    return Variant(op == Op::kAdd ? iv.AddTo(ts) : iv.SubtractFrom(ts));
  }
  // Only interval + date is accepted in this order. Interval − date falls through to the
  // invalid-operation raise.
  if (ka == VK::kInterval && IsDateKind(kb) && op == Op::kAdd) {
    return Variant(As<VK::kInterval>(a).AddTo(b.ToSQLTimeStamp()));
  }
  if (ka == VK::kInterval && kb == VK::kInterval && (op == Op::kAdd || op == Op::kSub)) {
    TQvSQLTimeIntervalData r = As<VK::kInterval>(a);
    if (op == Op::kAdd) {
      r.Increment(As<VK::kInterval>(b));
    } else {
      r.Decrement(As<VK::kInterval>(b));
    }
    return Variant(r);
  }
  // An interval can be scaled by an integer. Dividing an interval is only accepted with the
  // interval on the left, and a number divided by an interval falls through to the raise.
  if ((ka == VK::kInterval && IsOrdinalKind(kb) && (op == Op::kMul || op == Op::kDiv)) ||
      (kb == VK::kInterval && IsOrdinalKind(ka) && op == Op::kMul)) {
    const Variant& iv = ka == VK::kInterval ? a : b;
    const Variant& n = ka == VK::kInterval ? b : a;
    TQvSQLTimeIntervalData r = As<VK::kInterval>(iv);
    // The factor goes through ToInt64, so an out-of-range UInt64 raises a conversion overflow
    // here.
    std::int64_t factor = n.ToInt64();
    if (op == Op::kMul) {
      r.Multiply(factor);
    } else {
      if (factor == 0) {
        DivByZero();
      }
      r.Divide(factor);
    }
    return Variant(r);
  }
  // Any other pairing with an interval, such as an interval plus a date-time difference, is not
  // defined.
  if (ka == VK::kInterval || kb == VK::kInterval) {
    InvalidOp();
  }
  // Dates and time stamps, computed on milliseconds so that days before 1899-12-30 move
  // the right way.
  if (IsDateKind(ka) && IsDateKind(kb) && op == Op::kSub) {
    // For example, two values 1.5 days apart differ by 129,600,000 ms, which gives Double 1.5.
    return Variant(static_cast<double>(DateMSecs(a) - DateMSecs(b)) / kMSecsPerDay);
  }
  // Date + number, number + date and date − number are accepted. Number − date is not, because the
  // subtraction requires the date on the left.
  if (IsDateKind(ka) != IsDateKind(kb) && (op == Op::kAdd || (op == Op::kSub && IsDateKind(ka)))) {
    const Variant& d = IsDateKind(ka) ? a : b;
    const Variant& n = IsDateKind(ka) ? b : a;
    if (!IsNumericKind(n.Kind())) {
      InvalidOp();
    }
    // Fractional days are rounded to whole milliseconds: 0.5 days gives 43,200,000 ms.
    long double days = FloatOf(n, VK::kDouble);
    long double delta = std::nearbyint(days * kMSecsPerDay);
    // The 1e15 ms cap keeps the cast and the addition below inside int64.
    if (!std::isfinite(delta) || std::fabs(delta) > 1e15L) {
      ArithOverflow();
    }
    // The result keeps the kind of the date operand: a time stamp stays a time stamp, and a Date
    // stays a Date.
    std::int64_t ms = DateMSecs(d) + (op == Op::kSub ? -1 : 1) * static_cast<std::int64_t>(delta);
    try {
      if (d.Kind() == VK::kSQLTimeStamp) {
        return Variant(MSecsToSQLTimeStamp(ms));
      }
      return Variant::FromDateTime(MSecsToDateTime(ms));
    } catch (const EVariantError&) {
      // Variant errors pass through unchanged. Only the conversion errors that remain are reported
      // as an arithmetic overflow of the date range.
      throw;
    } catch (const EConvertError&) {
      ArithOverflow();
    }
  }
  InvalidOp();
}

// The entry point for the four binary operators. The comments below trace which branch each pair
// of kinds takes.
Variant Arith(Op op, const Variant& a0, const Variant& b0) {
  // Null or Empty on either side makes the whole result Null, as in SQL.
  if (a0.IsNullOrEmpty() || b0.IsNullOrEmpty()) {
    return Variant::Null();
  }
  VK ka0 = a0.Kind();
  VK kb0 = b0.Kind();
  // + on two strings concatenates rather than adds, so "1" + "2" gives "12".
  if (op == Op::kAdd && IsStringKind(ka0) && IsStringKind(kb0)) {
    // Two ANSI strings stay ANSI. Mixing in a Unicode string makes the result Unicode.
    if (ka0 == VK::kAnsiString && kb0 == VK::kAnsiString) {
      return Variant::FromAnsi(As<VK::kAnsiString>(a0) + As<VK::kAnsiString>(b0));
    }
    return Variant(a0.ToUnicodeString() + b0.ToUnicodeString());
  }
  // Any temporal operand routes both operands to TemporalArith, with strings read as date-times
  // where they parse.
  if (ka0 == VK::kInterval || kb0 == VK::kInterval || IsDateKind(ka0) || IsDateKind(kb0)) {
    const Variant a = IsStringKind(ka0) ? StringBesideTemporal(a0) : a0;
    const Variant b = IsStringKind(kb0) ? StringBesideTemporal(b0) : b0;
    return TemporalArith(op, a, b);
  }
  // Strings become Int64, UInt64 or Double according to their text, so "3" * 2 multiplies
  // integers.
  const Variant a = IsStringKind(ka0) ? StringAsNumber(a0) : a0;
  const Variant b = IsStringKind(kb0) ? StringAsNumber(b0) : b0;
  VK ka = a.Kind();
  VK kb = b.Kind();
  if (!IsNumericKind(ka) || !IsNumericKind(kb)) {
    InvalidOp();
  }
  bool any_float = IsFloatKind(ka) || IsFloatKind(kb);
  // Division without a BCD operand is always done in floating point: Int32 7 / Int32 2 gives
  // Double 3.5.
  if (any_float || (op == Op::kDiv && ka != VK::kBcd && kb != VK::kBcd)) {
    long double x = FloatOf(a, VK::kDouble);
    long double y = FloatOf(b, VK::kDouble);
    switch (op) {
      case Op::kAdd:
        return Variant(static_cast<double>(x + y));
      case Op::kSub:
        return Variant(static_cast<double>(x - y));
      case Op::kMul:
        return Variant(static_cast<double>(x * y));
      case Op::kDiv:
        // A zero divisor raises even for floating operands, so no infinity or NaN is produced
        // here.
        if (y == 0) {
          DivByZero();
        }
        return Variant(static_cast<double>(x / y));
    }
  }
  // Any remaining BCD operand makes the other side BCD as well. ToBcd can raise a conversion
  // overflow before the operation starts.
  if (ka == VK::kBcd || kb == VK::kBcd) {
    TBcd x = a.ToBcd();
    TBcd y = b.ToBcd();
    try {
      switch (op) {
        case Op::kAdd:
          return Variant(BcdAdd(x, y));
        case Op::kSub:
          return Variant(BcdSubtract(x, y));
        case Op::kMul:
          return Variant(BcdMultiply(x, y));
        case Op::kDiv:
          if (BcdIsZero(y)) {
            DivByZero();
          }
          return Variant(BcdDivide(x, y));
      }
    } catch (const EBcdOverflowError&) {
      ArithOverflow();
    }
  }
  // Currency with Currency or with an integer is computed exactly in ten-thousandths. Division
  // never reaches here, because it took the floating-point branch above.
  if (ka == VK::kCurrency || kb == VK::kCurrency) {
    auto units = [](const Variant& v) {
      return v.Kind() == VK::kCurrency ? Int128(As<VK::kCurrency>(v).Raw())
                                       : OrdinalValue(v) * Currency::kScale;
    };
    Int128 x = units(a);
    Int128 y = units(b);
    Int128 r = 0;
    switch (op) {
      case Op::kAdd:
        r = x + y;
        break;
      case Op::kSub:
        r = x - y;
        break;
      // Worked case: 1.5 × 2.5 gives raws 15000 and 25000, p is 375,000,000, and r is 37500, which
      // is 3.75. For 0.0001 × 0.5, p is 5000 and rounds up to raw 1.
      case Op::kMul: {
        // (x / 10^4) * (y / 10^4) in ten-thousandths, rounded half away from zero.
        Int128 p = 0;
        if (__builtin_mul_overflow(x, y, &p)) {
          ArithOverflow();
        }
        r = p / Currency::kScale;
        Int128 rem = p % Currency::kScale;
        if (rem * 2 >= Currency::kScale) {
          ++r;
        } else if (rem * 2 <= -Currency::kScale) {
          --r;
        }
        break;
      }
      case Op::kDiv:
        break;  // handled as floating point above
    }
    // The raw value of a Currency is an int64, so a larger result overflows.
    if (r < std::numeric_limits<std::int64_t>::min() ||
        r > std::numeric_limits<std::int64_t>::max()) {
      ArithOverflow();
    }
    return Variant(Currency::FromRaw(static_cast<std::int64_t>(r)));
  }
  // Both ordinal.
  Int128 x = OrdinalValue(a);
  // Int128 cannot overflow for 64-bit operands, but the builtins report it all the same.
  // MakeIntResult then raises for results beyond the UInt64 range.
  Int128 y = OrdinalValue(b);
  Int128 r = 0;
  bool overflow = false;
  switch (op) {
    case Op::kAdd:
      overflow = __builtin_add_overflow(x, y, &r);
      break;
    case Op::kSub:
      overflow = __builtin_sub_overflow(x, y, &r);
      break;
    case Op::kMul:
      overflow = __builtin_mul_overflow(x, y, &r);
      break;
    // Division never reaches here; it took the floating-point branch.
    case Op::kDiv:
      break;
  }
  if (overflow) {
    ArithOverflow();
  }
  // The result is Int32 only when both operands were small kinds and the value fits. For example,
  // Int32 max + Int32 1 becomes Int64.
  return MakeIntResult(r, IsSmallIntKind(ka) && IsSmallIntKind(kb));
}

// Integer operands of div and mod.
Int128 IntOperand(const Variant& v) {
  // Returns an integer for div and mod. Ordinals are used as they are.
  if (IsOrdinalKind(v.Kind())) {
    return OrdinalValue(v);
  }
  // A string is parsed first: "7" becomes 7, and "7.6" becomes a Double that IntegerOf rounds to
  // 8.
  if (IsStringKind(v.Kind())) {
    return IntOperand(StringAsNumber(v));
  }
  // Only numeric kinds are accepted, so dates and intervals raise an invalid operation.
  if (!IsNumericKind(v.Kind())) {
    InvalidOp();
  }
  // Floats round half to even and Currency half away from zero, both through IntegerOf.
  return IntegerOf(v, VK::kInt64);
}

// Judged on the operand as given, so a string operand is never small even when its text is a small
// integer.
bool SmallOperand(const Variant& v) {
  return IsSmallIntKind(v.Kind());
}

}  // namespace

std::string_view VariantKindName(VariantKind kind) {
  // Indexed by the kind's value, in the same order as the storage alternatives; the size matches
  // the static_assert above.
  static constexpr std::array<std::string_view, 23> kNames = {
      "Empty",         "Null",     "Boolean", "ShortInt",     "SmallInt",       "Integer",
      "Int64",         "Byte",     "Word",    "LongWord",     "UInt64",         "Single",
      "Double",        "Currency", "Date",    "String",       "UnicodeString",  "Array Byte",
      "Array Variant", "Unknown",  "FMTBcd",  "SQLTimeStamp", "SQLTimeInterval"};
  // A value outside the table, such as an out-of-range cast, reads as "Unknown" instead of
  // indexing past the end.
  auto i = static_cast<std::size_t>(kind);
  return i < kNames.size() ? kNames[i] : std::string_view("Unknown");
}

// The messages name both kinds through VariantKindName, for example "Could not convert variant of
// type (Null) into type (Double)".
EVariantTypeCastError::EVariantTypeCastError(VariantKind from, VariantKind to)
    : EVariantError(Format("Could not convert variant of type (%s) into type (%s)",
                           {VariantKindName(from), VariantKindName(to)})) {}

EVariantOverflowError::EVariantOverflowError(VariantKind from, VariantKind to)
    : EVariantError(Format("Overflow while converting variant of type (%s) into type (%s)",
                           {VariantKindName(from), VariantKindName(to)})) {}

// Starts from a default-constructed Variant and switches its storage to the null alternative.
Variant Variant::Null() {
  Variant v;
  v.v_.emplace<variant_internal::NullTag>();
  return v;
}

// A null pointer is treated as empty text. The text is stored as a UnicodeString after decoding
// from UTF-8.
Variant::Variant(const char* utf8) : v_(Utf8ToUtf16(utf8 ? utf8 : "")) {}

// Wraps the value in DateValue so that it lands in the Date alternative rather than the Double
// one.
Variant Variant::FromDateTime(TDateTime value) {
  Variant v;
  v.v_ = DateValue{value};
  return v;
}

Variant Variant::FromUtf8(std::string_view utf8) {
  return Variant(Utf8ToUtf16(utf8));
}

// The bytes are stored as they are, without checking or converting them against the code page.
Variant Variant::FromAnsi(std::string ansi_bytes) {
  Variant v;
  v.v_ = std::move(ansi_bytes);
  return v;
}

// Copies the span into a vector, then applies the same bounds checks as the vector overload.
Variant Variant::FromBytes(std::span<const std::uint8_t> bytes, std::int32_t low) {
  return FromBytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), low);
}

Variant Variant::FromBytes(std::vector<std::uint8_t> bytes, std::int32_t low) {
  // The high bound, low + size − 1, is computed in int64 and must still fit int32. For example,
  // low = INT32_MAX with two bytes would need INT32_MAX + 1 and raises out of bounds.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) ||
      static_cast<std::int64_t>(low) + static_cast<std::int64_t>(bytes.size()) - 1 >
          std::numeric_limits<std::int32_t>::max()) {
    OutOfBounds();
  }
  auto data = std::make_shared<ByteArrayData>();
  data->low = low;
  data->bytes = std::move(bytes);
  Variant v;
  // Stored behind a pointer to const, so copies of this Variant share the bytes until SetElement
  // replaces them.
  v.v_ = std::shared_ptr<const ByteArrayData>(std::move(data));
  return v;
}

// Same bounds rule as FromBytes, applied to variant elements.
Variant Variant::Array(std::vector<Variant> items, std::int32_t low) {
  if (items.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) ||
      static_cast<std::int64_t>(low) + static_cast<std::int64_t>(items.size()) - 1 >
          std::numeric_limits<std::int32_t>::max()) {
    OutOfBounds();
  }
  auto data = std::make_shared<ArrayData>();
  data->low = low;
  data->items = std::move(items);
  Variant v;
  v.v_ = std::shared_ptr<const ArrayData>(std::move(data));
  return v;
}

Variant Variant::ArrayCreate(std::int32_t low, std::int32_t high) {
  // Computed in int64 so that extreme bounds cannot wrap. high = low − 1 gives an empty array, and
  // at most 2^28 elements are allowed.
  std::int64_t count = static_cast<std::int64_t>(high) - low + 1;
  if (count < 0 || count > (1 << 28)) {
    OutOfBounds();
  }
  // Each element is a default-constructed Variant.
  return Array(std::vector<Variant>(static_cast<std::size_t>(count)), low);
}

// True for Empty, Null and zero-length strings; a zero number is not blank.
bool Variant::IsBlank() const {
  switch (Kind()) {
    case VK::kEmpty:
    case VK::kNull:
      return true;
    case VK::kAnsiString:
      return As<VK::kAnsiString>(*this).empty();
    case VK::kUnicodeString:
      return As<VK::kUnicodeString>(*this).empty();
    default:
      return false;
  }
}

bool Variant::IsOrdinal() const {
  return IsOrdinalKind(Kind());
}
bool Variant::IsFloat() const {
  return IsFloatKind(Kind());
}
bool Variant::IsNumeric() const {
  return IsNumericKind(Kind());
}
bool Variant::IsString() const {
  return IsStringKind(Kind());
}
bool Variant::IsArray() const {
  return Kind() == VK::kByteArray || Kind() == VK::kArray;
}

// Empty gives false. Null is not a case here, so it falls to the default and raises a type-cast
// error.
bool Variant::ToBoolean() const {
  VK k = Kind();
  switch (k) {
    case VK::kEmpty:
      return false;
    case VK::kBoolean:
      return As<VK::kBoolean>(*this);
    case VK::kCurrency:
      return As<VK::kCurrency>(*this).Raw() != 0;
    case VK::kBcd:
      return !BcdIsZero(As<VK::kBcd>(*this));
    case VK::kSingle:
    case VK::kDouble:
    case VK::kDate:
      // Any nonzero float or date day count is true.
      return FloatOf(*this, VK::kBoolean) != 0;
    case VK::kAnsiString:
    case VK::kUnicodeString: {
      // Blanks are trimmed, then "true" and "false" are matched in any ASCII case. Any other text
      // must parse as a number: " TRUE " is true, "0.0" is false, and "yes" raises.
      std::string text(TrimBlanks(StringText(*this)));
      if (EqualsNoCase(text, "true")) {
        return true;
      }
      if (EqualsNoCase(text, "false")) {
        return false;
      }
      double d = 0;
      if (!TryStrToFloat(text, d)) {
        TypeCast(k, VK::kBoolean);
      }
      return d != 0;
    }
    // Ordinals are true when nonzero, so a Boolean keeps its value through OrdinalValue's -1.
    default:
      if (IsOrdinalKind(k)) {
        return OrdinalValue(*this) != 0;
      }
      TypeCast(k, VK::kBoolean);
  }
}

// Each integer conversion shares ToIntegral, so all of them treat Empty as 0, round floats half to
// even, and raise an overflow outside the target's range.
std::int8_t Variant::ToInt8() const {
  return ToIntegral<std::int8_t>(*this, VK::kInt8);
}
std::int16_t Variant::ToInt16() const {
  return ToIntegral<std::int16_t>(*this, VK::kInt16);
}
std::int32_t Variant::ToInt32() const {
  return ToIntegral<std::int32_t>(*this, VK::kInt32);
}
std::int64_t Variant::ToInt64() const {
  return ToIntegral<std::int64_t>(*this, VK::kInt64);
}
std::uint8_t Variant::ToUInt8() const {
  return ToIntegral<std::uint8_t>(*this, VK::kUInt8);
}
std::uint16_t Variant::ToUInt16() const {
  return ToIntegral<std::uint16_t>(*this, VK::kUInt16);
}
std::uint32_t Variant::ToUInt32() const {
  return ToIntegral<std::uint32_t>(*this, VK::kUInt32);
}
std::uint64_t Variant::ToUInt64() const {
  return ToIntegral<std::uint64_t>(*this, VK::kUInt64);
}

float Variant::ToSingle() const {
  CheckNotNull(*this, VK::kSingle);
  // Reads the value at long double precision and rounds it once to float below.
  long double v = FloatOf(*this, VK::kSingle);
  // Overflow is judged after rounding: the shortest text of the largest single (3.4028235E38)
  // lies just above it and still rounds to it.
  const float f = static_cast<float>(v);
  // Only a finite source that becomes infinite counts as overflow. Infinite and NaN sources pass
  // through as they are.
  if (std::isfinite(v) && std::isinf(f)) {
    ConvertOverflow(Kind(), VK::kSingle);
  }
  return f;
}

double Variant::ToDouble() const {
  CheckNotNull(*this, VK::kDouble);
  // Double and BCD use their own conversions rather than the long double route.
  if (Kind() == VK::kDouble) {
    return As<VK::kDouble>(*this);
  }
  if (Kind() == VK::kBcd) {
    return BcdToDouble(As<VK::kBcd>(*this));
  }
  // Other kinds, including strings, ordinals, Currency, dates and Empty, go through FloatOf.
  long double v = FloatOf(*this, VK::kDouble);
  const double d = static_cast<double>(v);  // overflow judged after rounding, as for a single
  if (std::isfinite(v) && std::isinf(d)) {
    ConvertOverflow(Kind(), VK::kDouble);
  }
  return d;
}

// Skips the overflow check, because long double holds every value FloatOf returns; the error names
// Double as the target.
long double Variant::ToLongDouble() const {
  CheckNotNull(*this, VK::kDouble);
  return FloatOf(*this, VK::kDouble);
}

Currency Variant::ToCurrency() const {
  VK k = Kind();
  CheckNotNull(*this, VK::kCurrency);
  switch (k) {
    // Empty converts to zero. The Null check above runs first, so Null raises a type-cast error.
    case VK::kEmpty:
      return Currency();
    case VK::kCurrency:
      return As<VK::kCurrency>(*this);
    // A BCD outside the Currency range is reported as a conversion overflow.
    case VK::kBcd:
      try {
        return BcdToCurrency(As<VK::kBcd>(*this));
      } catch (const EBcdOverflowError&) {
        ConvertOverflow(k, VK::kCurrency);
      }
    // Text that fails as Currency but parses as a float is treated as too large and raises an
    // overflow. Text that is not a number raises a type-cast error.
    case VK::kAnsiString:
    case VK::kUnicodeString: {
      Currency c;
      std::string text = StringText(*this);
      if (Currency::TryFromString(text, c)) {
        return c;
      }
      double d = 0;
      if (TryStrToFloat(text, d)) {
        ConvertOverflow(k, VK::kCurrency);
      }
      TypeCast(k, VK::kCurrency);
    }
    // Floats, dates and time stamps pass through double, and TryFromDouble decides whether the
    // value fits.
    case VK::kSingle:
    case VK::kDouble:
    case VK::kDate:
    case VK::kSQLTimeStamp: {
      Currency c;
      if (!Currency::TryFromDouble(static_cast<double>(FloatOf(*this, VK::kCurrency)), c)) {
        ConvertOverflow(k, VK::kCurrency);
      }
      return c;
    }
    default: {
      if (!IsOrdinalKind(k)) {
        TypeCast(k, VK::kCurrency);
      }
      // Integers are scaled by 10^4 in Int128 before the int64 check: Int64 10^15 gives 10^19,
      // which overflows.
      Int128 r = OrdinalValue(*this) * Currency::kScale;
      if (r < std::numeric_limits<std::int64_t>::min() ||
          r > std::numeric_limits<std::int64_t>::max()) {
        ConvertOverflow(k, VK::kCurrency);
      }
      return Currency::FromRaw(static_cast<std::int64_t>(r));
    }
  }
}

// Returns a day count with a fractional time of day. Strings are parsed as date-time text, and
// Empty, numbers and time stamps give their numeric value.
TDateTime Variant::ToDateTime() const {
  VK k = Kind();
  CheckNotNull(*this, VK::kDate);
  switch (k) {
    case VK::kDate:
      return As<VK::kDate>(*this).value;
    case VK::kAnsiString:
    case VK::kUnicodeString: {
      TDateTime dt = 0;
      if (!TryStrToDateTime(StringText(*this), dt)) {
        TypeCast(k, VK::kDate);
      }
      return dt;
    }
    default:
      // For example, Currency 1.5 becomes the day count 1.5, and Empty becomes 0.
      if (k == VK::kEmpty || IsNumericKind(k) || k == VK::kSQLTimeStamp) {
        return static_cast<double>(FloatOf(*this, VK::kDate));
      }
      TypeCast(k, VK::kDate);
  }
}

// Every BCD overflow raised by the library calls below is rethrown as a conversion overflow naming
// the source kind.
TBcd Variant::ToBcd() const {
  VK k = Kind();
  CheckNotNull(*this, VK::kBcd);
  try {
    switch (k) {
      case VK::kEmpty:
        return Int64ToBcd(0);
      case VK::kBcd:
        return As<VK::kBcd>(*this);
      case VK::kCurrency:
        return CurrencyToBcd(As<VK::kCurrency>(*this));
      // UInt64 has its own conversion, because the Int64 route used for other ordinals would wrap
      // values above the Int64 maximum.
      case VK::kUInt64:
        return UInt64ToBcd(As<VK::kUInt64>(*this));
      case VK::kAnsiString:
      case VK::kUnicodeString: {
        TBcd b;
        if (!TryStrToBcd(StringText(*this), b)) {
          TypeCast(k, VK::kBcd);
        }
        return b;
      }
      case VK::kSingle: {
        // The single's own shortest digits, so 0.1f gives 0.1 rather than its double widening.
        float f = As<VK::kSingle>(*this);
        // Infinity and NaN have no BCD form and are reported as overflow.
        if (!std::isfinite(f)) {
          ConvertOverflow(k, VK::kBcd);
        }
        // The shortest text is rounded to 18 decimal places, and trailing zeros are trimmed.
        return BcdTrimZeros(BcdRound(StrToBcd(SingleToStr(f)), 18));
      }
      // Double, Date and time stamps convert through their double value; a time stamp must first
      // be a valid calendar value.
      case VK::kDouble:
      case VK::kDate:
      case VK::kSQLTimeStamp: {
        auto d = static_cast<double>(FloatOf(*this, VK::kBcd));
        if (!std::isfinite(d)) {
          ConvertOverflow(k, VK::kBcd);
        }
        return DoubleToBcd(d);
      }
      default:
        if (IsOrdinalKind(k)) {
          return Int64ToBcd(static_cast<std::int64_t>(OrdinalValue(*this)));
        }
        TypeCast(k, VK::kBcd);
    }
  } catch (const EBcdOverflowError&) {
    // For example, a number too large for the BCD type reaches this handler and becomes a
    // conversion overflow rather than a BCD error.
    ConvertOverflow(k, VK::kBcd);
  }
}

TSQLTimeStamp Variant::ToSQLTimeStamp() const {
  VK k = Kind();
  CheckNotNull(*this, VK::kSQLTimeStamp);
  if (k == VK::kSQLTimeStamp) {
    return As<VK::kSQLTimeStamp>(*this);
  }
  // Strings are parsed as date-time text and then converted. Unparseable text raises a type-cast
  // error.
  if (IsStringKind(k)) {
    TDateTime dt = 0;
    if (!TryStrToDateTime(StringText(*this), dt)) {
      TypeCast(k, VK::kSQLTimeStamp);
    }
    return DateTimeToSQLTimeStamp(dt);
  }
  // Empty, Date and numeric kinds are read as a day count, so Empty becomes day 0.
  if (k != VK::kEmpty && k != VK::kDate && !IsNumericKind(k)) {
    TypeCast(k, VK::kSQLTimeStamp);
  }
  double dt = static_cast<double>(FloatOf(*this, VK::kSQLTimeStamp));
  // A day count outside the calendar makes the conversion fail, and that failure is reported as an
  // overflow.
  try {
    return DateTimeToSQLTimeStamp(dt);
  } catch (const EConvertError&) {
    ConvertOverflow(k, VK::kSQLTimeStamp);
  }
}

// Null is not a case here, so it raises a type-cast error through the default.
TQvSQLTimeIntervalData Variant::ToInterval() const {
  VK k = Kind();
  switch (k) {
    // Empty gives a default-constructed interval.
    case VK::kEmpty:
      return TQvSQLTimeIntervalData();
    case VK::kInterval:
      return As<VK::kInterval>(*this);
    case VK::kAnsiString:
    case VK::kUnicodeString: {
      TQvSQLTimeIntervalData d;
      // The interval kind is left unknown, so the parser works it out from the text.
      if (!TQvSQLTimeIntervalData::TryParse(StringText(*this), TQvSQLTimeIntervalKind::itUnknown,
                                            d)) {
        TypeCast(k, VK::kInterval);
      }
      return d;
    }
    default:
      TypeCast(k, VK::kInterval);
  }
}

// Byte arrays are accepted here, unlike in ToUnicodeString, and their bytes are copied as they
// are.
std::string Variant::ToAnsiString() const {
  VK k = Kind();
  switch (k) {
    case VK::kNull:
      TypeCast(k, VK::kAnsiString);
    case VK::kAnsiString:
      return As<VK::kAnsiString>(*this);
    case VK::kUnicodeString:
      // Characters the code page lacks become '?'.
      return Utf16ToAnsi(As<VK::kUnicodeString>(*this));
    case VK::kByteArray: {
      const auto& bytes = As<VK::kByteArray>(*this)->bytes;
      return std::string(bytes.begin(), bytes.end());
    }
    default:
      // Every other kind is formatted by ToString as UTF-8 and then encoded to the code page, so
      // Empty gives an empty string.
      if (k == VK::kArray || k == VK::kInterface) {
        TypeCast(k, VK::kAnsiString);
      }
      return Utf8ToAnsi(ToString());
  }
}

std::u16string Variant::ToUnicodeString() const {
  VK k = Kind();
  switch (k) {
    // Null, arrays and interfaces have no text form. Byte arrays are refused here even though
    // ToAnsiString accepts them.
    case VK::kNull:
    case VK::kByteArray:
    case VK::kArray:
    case VK::kInterface:
      TypeCast(k, VK::kUnicodeString);
    case VK::kUnicodeString:
      return As<VK::kUnicodeString>(*this);
    case VK::kAnsiString:
      return AnsiToUtf16(As<VK::kAnsiString>(*this));
    default:
      return Utf8ToUtf16(ToString());
  }
}

IntfPtr<IInterface> Variant::ToInterface() const {
  // Empty gives a null interface pointer. Every other kind except an interface raises a type-cast
  // error.
  if (IsEmpty()) {
    return {};
  }
  if (Kind() != VK::kInterface) {
    TypeCast(Kind(), VK::kInterface);
  }
  return As<VK::kInterface>(*this);
}

// Returns UTF-8 text. Null and Empty give an empty string instead of raising, which VarToStr
// relies on.
std::string Variant::ToString() const {
  VK k = Kind();
  switch (k) {
    case VK::kEmpty:
    case VK::kNull:
      return "";
    case VK::kBoolean:
      return As<VK::kBoolean>(*this) ? "True" : "False";
    case VK::kSingle:
      return SingleToStr(As<VK::kSingle>(*this));
    case VK::kDouble:
      return FloatToStr(As<VK::kDouble>(*this));
    case VK::kCurrency:
      return As<VK::kCurrency>(*this).ToString();
    case VK::kDate: {
      double dt = As<VK::kDate>(*this).value;
      // A day count outside the calendar falls back to the plain number's text.
      try {
        return DateTimeToStr(dt);
      } catch (const EConvertError&) {
        // Outside the calendar: the number is all there is to show.
        return FloatToStr(dt);
      }
    }
    case VK::kAnsiString:
      return AnsiToUtf8(As<VK::kAnsiString>(*this));
    case VK::kUnicodeString:
      return Utf16ToUtf8(As<VK::kUnicodeString>(*this));
    case VK::kBcd:
      return BcdToStr(As<VK::kBcd>(*this));
    case VK::kSQLTimeStamp: {
      const TSQLTimeStamp& ts = As<VK::kSQLTimeStamp>(*this);
      // A null time stamp is still formatted, but a non-null invalid one raises a type-cast error.
      if (!IsNullSQLTimeStamp(ts) && !IsValidSQLTimeStamp(ts)) {
        TypeCast(k, VK::kUnicodeString);
      }
      return SQLTimeStampToStr(ts);
    }
    case VK::kInterval:
      return As<VK::kInterval>(*this).AsString();
    case VK::kByteArray:
    case VK::kArray:
    case VK::kInterface:
      TypeCast(k, VK::kUnicodeString);
    // Reached only by ordinals, since Boolean and every other kind are handled above.
    default: {
      Int128 v = OrdinalValue(*this);
      // The sign is written separately because std::to_string has no 128-bit overload. The
      // magnitude of the Int64 minimum, 9223372036854775808, still fits uint64.
      if (v < 0) {
        std::string text(1, '-');
        text += std::to_string(static_cast<std::uint64_t>(-v));
        return text;
      }
      return std::to_string(static_cast<std::uint64_t>(v));
    }
  }
}

// Builds a Variant of the requested kind with the matching To... conversion, so every rule of
// those conversions applies here too.
Variant Variant::ChangeType(VariantKind kind) const {
  // Null and Empty are returned unchanged whatever kind is requested, so changing Null to Int32
  // still gives Null.
  if (IsNull() || IsEmpty()) {
    return *this;
  }
  // Asking for the current kind returns a copy without any conversion.
  if (kind == Kind()) {
    return *this;
  }
  switch (kind) {
    case VK::kEmpty:
      return Variant();
    case VK::kNull:
      return Null();
    case VK::kBoolean:
      return Variant(ToBoolean());
    case VK::kInt8:
      return Variant(ToInt8());
    case VK::kInt16:
      return Variant(ToInt16());
    case VK::kInt32:
      return Variant(ToInt32());
    case VK::kInt64:
      return Variant(ToInt64());
    case VK::kUInt8:
      return Variant(ToUInt8());
    case VK::kUInt16:
      return Variant(ToUInt16());
    case VK::kUInt32:
      return Variant(ToUInt32());
    case VK::kUInt64:
      return Variant(ToUInt64());
    case VK::kSingle:
      return Variant(ToSingle());
    case VK::kDouble:
      return Variant(ToDouble());
    case VK::kCurrency:
      return Variant(ToCurrency());
    case VK::kDate:
      return FromDateTime(ToDateTime());
    case VK::kAnsiString:
      return FromAnsi(ToAnsiString());
    case VK::kUnicodeString:
      return Variant(ToUnicodeString());
    // Only an ANSI string can become a byte array, with one byte per character and a low bound of
    // the FromBytes default.
    case VK::kByteArray:
      if (Kind() == VK::kAnsiString) {
        const std::string& s = As<VK::kAnsiString>(*this);
        return FromBytes(std::vector<std::uint8_t>(s.begin(), s.end()));
      }
      TypeCast(Kind(), kind);
    // Nothing converts into a variant array.
    case VK::kArray:
      TypeCast(Kind(), kind);
    case VK::kInterface:
      return Variant(ToInterface());
    case VK::kBcd:
      return Variant(ToBcd());
    case VK::kSQLTimeStamp:
      return Variant(ToSQLTimeStamp());
    case VK::kInterval:
      return Variant(ToInterval());
  }
  // Kinds not listed in the switch, such as out-of-range values, end here.
  TypeCast(Kind(), kind);
}

// Returns a reference into this Variant's storage with no conversion. Assigning to the Variant can
// invalidate it.
const std::string& Variant::AnsiRef() const {
  if (Kind() != VK::kAnsiString) {
    TypeCast(Kind(), VK::kAnsiString);
  }
  return As<VK::kAnsiString>(*this);
}

const std::u16string& Variant::UnicodeRef() const {
  if (Kind() != VK::kUnicodeString) {
    TypeCast(Kind(), VK::kUnicodeString);
  }
  return As<VK::kUnicodeString>(*this);
}

// The span views the shared byte payload. SetElement replaces that payload rather than writing
// into it.
std::span<const std::uint8_t> Variant::Bytes() const {
  if (Kind() != VK::kByteArray) {
    TypeCast(Kind(), VK::kByteArray);
  }
  return As<VK::kByteArray>(*this)->bytes;
}

// As with Bytes, the span views the current shared payload.
std::span<const Variant> Variant::Items() const {
  if (Kind() != VK::kArray) {
    TypeCast(Kind(), VK::kArray);
  }
  return As<VK::kArray>(*this)->items;
}

std::int32_t Variant::ArrayLowBound() const {
  if (Kind() == VK::kByteArray) {
    return As<VK::kByteArray>(*this)->low;
  }
  if (Kind() == VK::kArray) {
    return As<VK::kArray>(*this)->low;
  }
  NotArray();
}

std::int32_t Variant::ArrayCount() const {
  if (Kind() == VK::kByteArray) {
    return static_cast<std::int32_t>(As<VK::kByteArray>(*this)->bytes.size());
  }
  if (Kind() == VK::kArray) {
    return static_cast<std::int32_t>(As<VK::kArray>(*this)->items.size());
  }
  NotArray();
}

// An empty array has a high bound one below its low bound.
std::int32_t Variant::ArrayHighBound() const {
  return ArrayLowBound() + ArrayCount() - 1;
}

Variant Variant::GetElement(std::int32_t index) const {
  // The offset from the low bound is computed in int64, so extreme indexes and bounds cannot wrap
  // before the range check.
  std::int64_t i = static_cast<std::int64_t>(index) - ArrayLowBound();
  if (i < 0 || i >= ArrayCount()) {
    OutOfBounds();
  }
  if (Kind() == VK::kByteArray) {
    // A byte element is returned as a UInt8 Variant. A variant element is returned as a copy.
    return Variant(As<VK::kByteArray>(*this)->bytes[static_cast<std::size_t>(i)]);
  }
  return As<VK::kArray>(*this)->items[static_cast<std::size_t>(i)];
}

// Copy-on-write: the payload is shared with other copies of this Variant, so the write is made on
// a fresh copy, which then replaces the pointer.
void Variant::SetElement(std::int32_t index, const Variant& value) {
  std::int64_t i = static_cast<std::int64_t>(index) - ArrayLowBound();
  if (i < 0 || i >= ArrayCount()) {
    OutOfBounds();
  }
  auto at = static_cast<std::size_t>(i);
  if (Kind() == VK::kByteArray) {
    // The value is converted before anything is copied, so an out-of-range value such as 256
    // raises and leaves the array untouched.
    std::uint8_t b = value.ToUInt8();
    auto data = std::make_shared<ByteArrayData>(*As<VK::kByteArray>(*this));
    data->bytes[at] = b;
    v_ = std::shared_ptr<const ByteArrayData>(std::move(data));
    return;
  }
  // Copy first: `value` may be an element of this very array.
  Variant copy = value;
  // Copies the whole element vector, so each write costs time in proportion to the array's length.
  auto data = std::make_shared<ArrayData>(*As<VK::kArray>(*this));
  data->items[at] = std::move(copy);
  v_ = std::shared_ptr<const ArrayData>(std::move(data));
}

// Raises when the kinds have no defined order, such as two different interfaces.
int VarCompare(const Variant& a, const Variant& b) {
  return CompareImpl(a, b);
}

bool VarEquals(const Variant& a, const Variant& b) {
  try {
    return CompareImpl(a, b) == 0;
  } catch (const EConvertError&) {
    return false;
  }
}

Variant operator+(const Variant& a, const Variant& b) {
  return Arith(Op::kAdd, a, b);
}
Variant operator-(const Variant& a, const Variant& b) {
  return Arith(Op::kSub, a, b);
}
Variant operator*(const Variant& a, const Variant& b) {
  return Arith(Op::kMul, a, b);
}
Variant operator/(const Variant& a, const Variant& b) {
  return Arith(Op::kDiv, a, b);
}

// Null or Empty gives Null. Strings are read as numbers first.
Variant operator-(const Variant& a0) {
  if (a0.IsNullOrEmpty()) {
    return Variant::Null();
  }
  const Variant a = a0.IsString() ? StringAsNumber(a0) : a0;
  VK k = a.Kind();
  if (IsOrdinalKind(k)) {
    // Negation is exact in Int128. Int32 min negated becomes Int64, and a UInt64 above the Int64
    // range negates below Int64 min and overflows.
    return MakeIntResult(-OrdinalValue(a), IsSmallIntKind(k));
  }
  switch (k) {
    case VK::kSingle:
    case VK::kDouble:
      // Single negates through Double, so the result is a Double.
      return Variant(-a.ToDouble());
    case VK::kCurrency: {
      std::int64_t raw = As<VK::kCurrency>(a).Raw();
      // The most negative raw Currency has no positive counterpart in int64.
      if (raw == std::numeric_limits<std::int64_t>::min()) {
        ArithOverflow();
      }
      return Variant(Currency::FromRaw(-raw));
    }
    case VK::kBcd:
      return Variant(BcdNegate(As<VK::kBcd>(a)));
    case VK::kInterval: {
      TQvSQLTimeIntervalData d = As<VK::kInterval>(a);
      d.Negate();
      return Variant(d);
    }
    default:
      InvalidOp();
  }
}

// Truncates toward zero: -7 div 2 gives -3. The result kind follows the same small-operand rule as
// the other operators.
Variant VarIntDiv(const Variant& a, const Variant& b) {
  if (a.IsNullOrEmpty() || b.IsNullOrEmpty()) {
    return Variant::Null();
  }
  Int128 x = IntOperand(a);
  Int128 y = IntOperand(b);
  if (y == 0) {
    DivByZero();
  }
  // Both operands must be small kinds for an Int32 result, so "7" div 2 gives Int64.
  return MakeIntResult(x / y, SmallOperand(a) && SmallOperand(b));
}

// The remainder takes the sign of the dividend: -7 mod 2 gives -1.
Variant VarMod(const Variant& a, const Variant& b) {
  if (a.IsNullOrEmpty() || b.IsNullOrEmpty()) {
    return Variant::Null();
  }
  Int128 x = IntOperand(a);
  Int128 y = IntOperand(b);
  if (y == 0) {
    DivByZero();
  }
  return MakeIntResult(x % y, SmallOperand(a) && SmallOperand(b));
}

// Boolean is negated logically. Integers get a bitwise complement in their own kind, and strings
// go through ToBoolean.
Variant VarNot(const Variant& a) {
  if (a.IsNullOrEmpty()) {
    return Variant::Null();
  }
  switch (a.Kind()) {
    case VK::kBoolean:
      return Variant(!As<VK::kBoolean>(a));
    case VK::kInt8:
      // ~ promotes to int, so the cast brings the result back to the original width: UInt8 5 gives
      // 250.
      return Variant(static_cast<std::int8_t>(~As<VK::kInt8>(a)));
    case VK::kInt16:
      return Variant(static_cast<std::int16_t>(~As<VK::kInt16>(a)));
    case VK::kInt32:
      return Variant(static_cast<std::int32_t>(~As<VK::kInt32>(a)));
    case VK::kInt64:
      return Variant(static_cast<std::int64_t>(~As<VK::kInt64>(a)));
    case VK::kUInt8:
      return Variant(static_cast<std::uint8_t>(~As<VK::kUInt8>(a)));
    case VK::kUInt16:
      return Variant(static_cast<std::uint16_t>(~As<VK::kUInt16>(a)));
    case VK::kUInt32:
      return Variant(static_cast<std::uint32_t>(~As<VK::kUInt32>(a)));
    case VK::kUInt64:
      return Variant(static_cast<std::uint64_t>(~As<VK::kUInt64>(a)));
    case VK::kAnsiString:
    case VK::kUnicodeString:
      // For example, "false" gives true, and "2" gives false.
      return Variant(!a.ToBoolean());
    default:
      InvalidOp();
  }
}

// Same as ToString, so Null and Empty give an empty string rather than raising.
std::string VarToStr(const Variant& v) {
  return v.ToString();
}

}  // namespace qv
