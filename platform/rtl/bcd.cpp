/*
 * Implements packed decimal arithmetic and conversions. It decodes a TBcd record into a sign, an
 * arbitrary-precision coefficient and a scale (Dec), works on that, then encodes the result back,
 * rounding to the 64-digit limit. Add, subtract and multiply first try a path on 64- and 128-bit
 * integers when both operands have at most 19 digits and 19 places, and fall back to big integers
 * otherwise. Comparison walks the packed digits in place through a DigitView instead of decoding.
 * Most operations that read a record check it first, in Decode, View or DecodeSmall, and raise
 * EBcdError for a nibble above 9.
 */
#include "platform/rtl/bcd.h"

#include <boost/multiprecision/cpp_int.hpp>
#include <charconv>
#include <cmath>

#include "platform/rtl/float_text.h"
#include "platform/rtl/format.h"

namespace qv {
namespace {

using BigInt = boost::multiprecision::cpp_int;

// A decimal value: (-1)^negative * coef * 10^-scale, coef >= 0.
struct Dec {
  bool negative = false;
  BigInt coef;
  // Fraction digit count. After Encode it is at most kMaxBcdScale, but values from ParseDec or a
  // product can carry a larger scale until Encode rounds it down.
  int scale = 0;
};

// Builds the power by repeated multiplication; n <= 0 yields 1.
BigInt Pow10(int n) {
  BigInt r = 1;
  static const BigInt kTen = 10;
  for (int i = 0; i < n; ++i) {
    r *= kTen;
  }
  return r;
}

// Counts decimal digits through the string form. Zero counts as 0 digits, not 1, so callers add
// their own minimum of one digit. Callers pass only non-negative coefficients, whose string has no
// sign character.
int DigitCount(const BigInt& v) {
  if (v == 0) {
    return 0;
  }
  return static_cast<int>(v.str().size());
}

// Divides by 10^n rounding half away from zero.
BigInt DivRound(const BigInt& v, int n) {
  // A non-positive n scales up instead; BcdToCurrency relies on this when a value has fewer than 4
  // places.
  if (n <= 0) {
    return v * Pow10(-n);
  }
  // Callers pass non-negative v and apply the sign afterwards, which makes the rounding half away
  // from zero. For v=125, n=1: q=12, r=5, and 10 >= 10, so q becomes 13.
  BigInt p = Pow10(n);
  BigInt q = v / p;
  BigInt r = v % p;
  if (r * 2 >= p) {
    ++q;
  }
  return q;
}

// Digit i counts from the left of the packed digits. Even indexes sit in the high nibble, so index
// 3 is the low nibble of byte 1. Callers keep i below Precision.
int Digit(const TBcd& bcd, int i) {
  std::uint8_t b = bcd.Fraction[static_cast<std::size_t>(i / 2)];
  return i % 2 == 0 ? b >> 4 : b & 0x0F;
}

[[noreturn]] void InvalidRecord() {
  throw EBcdError("Invalid BCD value");
}
[[noreturn]] void Overflow() {
  throw EBcdOverflowError("BCD overflow");
}

// Accumulates Precision digits, most significant first: digits 1,2,3,4,5,6 with scale 3 give coef
// 123456, meaning 123.456. Bit 7 counts only for a non-zero coefficient, so a record marked
// negative zero decodes as plain zero.
Dec Decode(const TBcd& bcd) {
  if (!BcdIsValid(bcd)) {
    InvalidRecord();
  }
  Dec d;
  for (int i = 0; i < bcd.Precision; ++i) {
    d.coef = d.coef * 10 + Digit(bcd, i);
  }
  d.scale = bcd.SignSpecialPlaces & 0x3F;
  d.negative = (bcd.SignSpecialPlaces & 0x80) != 0 && d.coef != 0;
  return d;
}

// Builds the record: leading integer zeros dropped, at least `min_digits` digits (leading
// zeros added), fraction digits beyond what fits 64 digits (or scale 63) rounded away.
TBcd Encode(Dec d, int min_digits = 0) {
  // Caps the scale at 63 by rounding first: a scale of 70 drops 7 digits.
  if (d.scale > kMaxBcdScale) {
    d.coef = DivRound(d.coef, d.scale - kMaxBcdScale);
    d.scale = kMaxBcdScale;
  }
  // Drops fraction digits until the wider of coefficient and scale fits 64. Rounding can carry
  // into a new digit, so the width is recomputed each pass. Overflow is raised only when no
  // fraction digit is left to drop.
  for (;;) {
    // The scale counts when the coefficient is shorter, because a pure fraction stores its leading
    // zeros: 0.05 holds the digits 05.
    int digits = std::max({DigitCount(d.coef), d.scale, 1});
    if (digits <= kMaxBcdDigits) {
      break;
    }
    int excess = digits - kMaxBcdDigits;
    if (d.scale == 0) {
      Overflow();
    }
    int drop = std::min(excess, d.scale);
    d.coef = DivRound(d.coef, drop);
    d.scale -= drop;
  }
  // Zero becomes an empty string so the padding below supplies exactly the wanted number of zeros.
  std::string digits = d.coef == 0 ? std::string() : d.coef.str();
  // Width is at least the scale, so every fraction digit is stored, and at least one digit.
  // NormalizeBcd raises it through min_digits. For example, coef 5, scale 2 and min_digits 0 give
  // "05".
  std::size_t want = static_cast<std::size_t>(std::max({d.scale, 1, min_digits}));
  // Capped so the padded digits never exceed the 32 bytes of Fraction.
  if (want > static_cast<std::size_t>(kMaxBcdDigits)) {
    want = kMaxBcdDigits;
  }
  if (digits.size() < want) {
    digits.insert(0, want - digits.size(), '0');
  }
  // Fraction starts zeroed, which lets the loop OR each nibble in.
  TBcd out;
  out.Precision = static_cast<std::uint8_t>(digits.size());
  // The scale is at most 63 here, so it fits the low six bits without touching the sign bit.
  out.SignSpecialPlaces = static_cast<std::uint8_t>(d.scale);
  if (d.negative && d.coef != 0) {
    out.SignSpecialPlaces |= 0x80;
  }
  for (std::size_t i = 0; i < digits.size(); ++i) {
    auto v = static_cast<std::uint8_t>(digits[i] - '0');
    out.Fraction[i / 2] |= static_cast<std::uint8_t>(i % 2 == 0 ? v << 4 : v);
  }
  return out;
}

// Both coefficients at the larger scale.
void Align(Dec& a, Dec& b) {
  if (a.scale < b.scale) {
    a.coef *= Pow10(b.scale - a.scale);
    a.scale = b.scale;
  } else if (b.scale < a.scale) {
    b.coef *= Pow10(a.scale - b.scale);
    b.scale = a.scale;
  }
}

// Sign-magnitude addition. Equal signs add magnitudes; unlike signs subtract the smaller from the
// larger and take the larger's sign. For 1.5 + -2.25, the aligned coefficients are 150 and 225 at
// scale 2, giving 75 negative, or -0.75. Equal magnitudes give coef 0 with a's sign, which Encode
// drops.
Dec AddDec(Dec a, Dec b) {
  Align(a, b);
  Dec r;
  r.scale = a.scale;
  if (a.negative == b.negative) {
    r.coef = a.coef + b.coef;
    r.negative = a.negative;
  } else if (a.coef >= b.coef) {
    r.coef = a.coef - b.coef;
    r.negative = a.negative;
  } else {
    r.coef = b.coef - a.coef;
    r.negative = b.negative;
  }
  return r;
}

// Strips trailing fraction zeros. A zero coefficient loses all its scale, so 0.000 becomes 0 at
// scale 0.
Dec TrimDec(Dec d) {
  while (d.scale > 0 && d.coef % 10 == 0) {
    d.coef /= 10;
    --d.scale;
  }
  return d;
}

// Reads an optional sign, digits with at most one point, and an optional exponent into an
// unbounded Dec. It returns false for any other text and leaves out untouched. The 4000 limits
// bound the big-integer work on long input.
bool ParseDec(std::string_view text, Dec& out) {
  text = TrimBlanks(text);
  Dec d;
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    d.negative = text[i] == '-';
    ++i;
  }
  std::string digits;
  int fraction = 0;
  bool point = false;
  int count = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      ++count;
      // Leading zeros are not stored but still count, so "000" parses as zero while "." alone
      // fails.
      if (!(digits.empty() && c == '0')) {
        digits += c;
      }
      if (point) {
        ++fraction;
      }
      if (digits.size() > 4000 || fraction > 4000) {
        return false;
      }
    } else if (c == '.' && !point) {
      point = true;
    } else {
      // A second point or any other character ends the digits; the check further down rejects
      // whatever remains unless it is an exponent.
      break;
    }
  }
  if (count == 0) {
    return false;
  }
  long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      negative = text[i] == '-';
      ++i;
    }
    std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      exponent = exponent * 10 + (text[i] - '0');
      if (exponent > 4000) {
        return false;
      }
      ++i;
    }
    // "e" with no digits after it, such as "1e" or "1e+", is rejected.
    if (i == start) {
      return false;
    }
    if (negative) {
      exponent = -exponent;
    }
  }
  if (i != text.size()) {
    return false;
  }
  d.coef = digits.empty() ? BigInt(0) : BigInt(digits);
  // Scale is fraction digits minus exponent, and a negative result is folded into the coefficient.
  // For "1.5e3": digits "15", fraction 1, exponent 3, scale -2, so coef becomes 1500 at scale 0.
  long scale = fraction - exponent;
  if (scale < 0) {
    d.coef *= Pow10(static_cast<int>(-scale));
    scale = 0;
  }
  d.scale = static_cast<int>(scale);
  out = d;
  return true;
}

// Small values (at most 19 digits and 19 places) take a path without big integers: their
// sums and products fit 128 bits.
__extension__ typedef unsigned __int128 UInt128;

// Same meaning as Dec with a 64-bit coefficient; 19 digits stay below 10^19, which fits uint64.
struct SmallDec {
  bool negative = false;
  std::uint64_t coef = 0;
  int scale = 0;
};

// Returns false, without raising, for more than 19 digits or places, which sends the caller to the
// big-integer path. Within range it checks each nibble itself and raises for one above 9.
bool DecodeSmall(const TBcd& bcd, SmallDec& out) {
  int scale = bcd.SignSpecialPlaces & 0x3F;
  if (bcd.Precision > 19 || scale > 19) {
    return false;
  }
  std::uint64_t coef = 0;
  for (int i = 0; i < bcd.Precision; ++i) {
    int d = Digit(bcd, i);
    if (d > 9) {
      InvalidRecord();
    }
    coef = coef * 10 + static_cast<std::uint64_t>(d);
  }
  out.coef = coef;
  out.scale = scale;
  out.negative = (bcd.SignSpecialPlaces & 0x80) != 0 && coef != 0;
  return true;
}

// Indexed by a scale difference, which stays within 0..19 because both scales are at most 19.
constexpr std::uint64_t kPow10U64[20] = {1ULL,
                                         10ULL,
                                         100ULL,
                                         1000ULL,
                                         10000ULL,
                                         100000ULL,
                                         1000000ULL,
                                         10000000ULL,
                                         100000000ULL,
                                         1000000000ULL,
                                         10000000000ULL,
                                         100000000000ULL,
                                         1000000000000ULL,
                                         10000000000000ULL,
                                         100000000000000ULL,
                                         1000000000000000ULL,
                                         10000000000000000ULL,
                                         100000000000000000ULL,
                                         1000000000000000000ULL,
                                         10000000000000000000ULL};

// REQUIRES: coef < 10^39 and scale <= 38, so the record always fits.
TBcd EncodeSmall(bool negative, UInt128 coef, int scale) {
  // Digits are collected least significant first into buf.
  char buf[40];
  int n = 0;
  UInt128 c = coef;
  // Divides in 128 bits only while the value exceeds 64 bits, then finishes with 64-bit division.
  for (; c > UINT64_MAX; c /= 10) {
    buf[n++] = static_cast<char>(c % 10);
  }
  for (auto c64 = static_cast<std::uint64_t>(c); c64 != 0; c64 /= 10) {
    buf[n++] = static_cast<char>(c64 % 10);
  }
  // As in Encode, the width covers the scale so a pure fraction gets leading zeros. Zero gives n =
  // 0 and a single stored 0.
  int digits = std::max({n, scale, 1});
  TBcd out;
  out.Precision = static_cast<std::uint8_t>(digits);
  out.SignSpecialPlaces = static_cast<std::uint8_t>(scale | (negative && coef != 0 ? 0x80 : 0));
  for (int i = 0; i < digits; ++i) {
    // buf is reversed, so digit i from the left is buf[digits-1-i], or a padding zero once that
    // index reaches n.
    int from_right = digits - 1 - i;
    auto v = static_cast<std::uint8_t>(from_right < n ? buf[from_right] : 0);
    out.Fraction[static_cast<std::size_t>(i / 2)] |=
        static_cast<std::uint8_t>(i % 2 == 0 ? v << 4 : v);
  }
  return out;
}

// Subtraction flips b's sign while keeping zero non-negative. Scaled coefficients stay below
// 10^38, so their sum stays below 10^39 as EncodeSmall requires. For 1.25 - 0.5: common scale 2,
// 125 and 50 with unlike signs, giving 75 with a's sign, or 0.75.
bool AddSmall(const TBcd& a, const TBcd& b, bool negate_b, TBcd& out) {
  SmallDec x, y;
  if (!DecodeSmall(a, x) || !DecodeSmall(b, y)) {
    return false;
  }
  if (negate_b) {
    y.negative = !y.negative && y.coef != 0;
  }
  int scale = std::max(x.scale, y.scale);
  UInt128 cx = static_cast<UInt128>(x.coef) * kPow10U64[scale - x.scale];
  UInt128 cy = static_cast<UInt128>(y.coef) * kPow10U64[scale - y.scale];
  if (x.negative == y.negative) {
    out = EncodeSmall(x.negative, cx + cy, scale);
  } else if (cx >= cy) {
    out = EncodeSmall(x.negative, cx - cy, scale);
  } else {
    out = EncodeSmall(y.negative, cy - cx, scale);
  }
  return true;
}

// Two coefficients below 10^19 multiply to less than 10^38 and the scales add to at most 38, so
// the product is exact and needs no rounding.
bool MultiplySmall(const TBcd& a, const TBcd& b, TBcd& out) {
  SmallDec x, y;
  if (!DecodeSmall(a, x) || !DecodeSmall(b, y)) {
    return false;
  }
  out = EncodeSmall(x.negative != y.negative, static_cast<UInt128>(x.coef) * y.coef,
                    x.scale + y.scale);
  return true;
}

}  // namespace

// Checks the digit count and each nibble below Precision; bytes past the used digits are not read.
bool BcdIsValid(const TBcd& bcd) {
  if (bcd.Precision > kMaxBcdDigits) {
    return false;
  }
  for (int i = 0; i < bcd.Precision; ++i) {
    if (Digit(bcd, i) > 9) {
      return false;
    }
  }
  return true;
}

bool BcdIsZero(const TBcd& bcd) {
  return Decode(bcd).coef == 0;
}
bool BcdIsNegative(const TBcd& bcd) {
  return Decode(bcd).negative;
}

int BcdPrecision(const TBcd& bcd) {
  if (!BcdIsValid(bcd)) {
    InvalidRecord();
  }
  return bcd.Precision;
}

int BcdScale(const TBcd& bcd) {
  if (!BcdIsValid(bcd)) {
    InvalidRecord();
  }
  return bcd.SignSpecialPlaces & 0x3F;
}

namespace {

// The digits of a valid record without leading integer zeros or trailing fraction zeros.
struct DigitView {
  const TBcd* bcd;
  int int_end;     // index one past the last integer digit (negative: fraction zeros not held)
  int first;       // index of the first significant digit
  int end;         // one past the last non-zero digit
  int int_digits;  // significant integer digits
  bool negative;
  bool zero;
};

// Scans the packed digits in place, so the significant digits are [first, end). int_end =
// Precision - scale marks where the fraction starts. For digits 00120 at scale 2: int_end 3, first
// 2, end 4, int_digits 1, the value 1.2.
DigitView View(const TBcd& bcd) {
  if (!BcdIsValid(bcd)) {
    InvalidRecord();
  }
  DigitView v{};
  v.bcd = &bcd;
  int precision = bcd.Precision;
  v.int_end = precision - (bcd.SignSpecialPlaces & 0x3F);
  while (v.first < precision && Digit(bcd, v.first) == 0) {
    ++v.first;
  }
  v.end = precision;
  while (v.end > v.first && Digit(bcd, v.end - 1) == 0) {
    --v.end;
  }
  v.zero = v.first == precision;
  v.int_digits = std::max(0, v.int_end - v.first);
  v.negative = !v.zero && (bcd.SignSpecialPlaces & 0x80) != 0;
  return v;
}

// The digit at decimal position `pos` (0 units, 1 tens, -1 tenths ...).
int DigitAt(const DigitView& v, int pos) {
  // Indexes outside the significant span read as 0, so values of different lengths compare
  // position by position. In the example above, pos 0 is index 2 (digit 1) and pos -1 is index 3
  // (digit 2).
  int index = v.int_end - 1 - pos;
  if (index < v.first || index >= v.end) {
    return 0;
  }
  return Digit(*v.bcd, index);
}

}  // namespace

int BcdCompare(const TBcd& a, const TBcd& b) {
  // Digit by digit without building numbers: this runs when rows sort on a BCD column.
  DigitView x = View(a);
  DigitView y = View(b);
  // Zero has no significant digits, so its order comes from the other value's sign alone.
  if (x.zero || y.zero) {
    if (x.zero && y.zero) {
      return 0;
    }
    return x.zero ? (y.negative ? 1 : -1) : (x.negative ? -1 : 1);
  }
  if (x.negative != y.negative) {
    return x.negative ? -1 : 1;
  }
  int sign = x.negative ? -1 : 1;
  // With equal signs, more significant integer digits mean a larger magnitude; sign reverses the
  // result for negatives.
  if (x.int_digits != y.int_digits) {
    return x.int_digits < y.int_digits ? -sign : sign;
  }
  // int_end - end is the position of the last non-zero digit: 9.99 gives -2. The walk stops at the
  // lower of the two, since positions below read as 0 for both.
  int low = std::min(x.int_end - x.end, y.int_end - y.end);
  for (int pos = x.int_digits - 1; pos >= low; --pos) {
    int dx = DigitAt(x, pos);
    int dy = DigitAt(y, pos);
    if (dx != dy) {
      return dx < dy ? -sign : sign;
    }
  }
  return 0;
}

TBcd BcdRound(const TBcd& bcd, int places) {
  Dec d = Decode(bcd);
  places = std::clamp(places, 0, kMaxBcdScale);
  if (d.scale > places) {
    d.coef = DivRound(d.coef, d.scale - places);
    d.scale = places;
  }
  return Encode(d);
}

// Sets the scale to exactly places, then rejects a coefficient wider than precision, leaving out
// unchanged. Encode pads leading zeros to precision digits. Example: 1.5 with precision 5 and
// places 2 gives coef 150, stored as 00150.
bool NormalizeBcd(const TBcd& bcd, TBcd& out, int precision, int places) {
  Dec d = Decode(bcd);
  precision = std::clamp(precision, 1, kMaxBcdDigits);
  places = std::clamp(places, 0, std::min(precision, kMaxBcdScale));
  if (d.scale > places) {
    d.coef = DivRound(d.coef, d.scale - places);
  } else if (d.scale < places) {
    d.coef *= Pow10(places - d.scale);
  }
  d.scale = places;
  if (DigitCount(d.coef) > precision) {
    return false;
  }
  out = Encode(d, precision);
  return true;
}

TBcd BcdTrimZeros(const TBcd& bcd) {
  return Encode(TrimDec(Decode(bcd)));
}

// Pads so at least one digit precedes the point: coef 5 at scale 2 becomes "005", then "0.05".
// Decode clears the sign of zero, so no "-0" appears.
std::string BcdToStr(const TBcd& bcd) {
  Dec d = Decode(bcd);
  std::string digits = d.coef == 0 ? std::string("0") : d.coef.str();
  if (static_cast<int>(digits.size()) <= d.scale) {
    digits.insert(0, static_cast<std::size_t>(d.scale) - digits.size() + 1, '0');
  }
  if (d.scale > 0) {
    digits.insert(digits.size() - static_cast<std::size_t>(d.scale), 1, '.');
  }
  if (d.negative) {
    digits.insert(0, 1, '-');
  }
  return digits;
}

// Bad text comes back as false from ParseDec; only Encode's overflow needs catching. An EBcdError
// from elsewhere would still propagate.
bool TryStrToBcd(std::string_view text, TBcd& out) {
  Dec d;
  if (!ParseDec(text, d)) {
    return false;
  }
  try {
    out = Encode(d);
  } catch (const EBcdOverflowError&) {
    return false;
  }
  return true;
}

TBcd StrToBcd(std::string_view text) {
  Dec d;
  if (!ParseDec(text, d)) {
    throw EBcdError(Format("'%s' is not a valid BCD value", {std::string(text)}));
  }
  return Encode(d);
}

// Parses the fixed-point text of the double with StrToBcd.
TBcd DoubleToBcd(double value) {
  if (!std::isfinite(value)) {
    throw EBcdError(Format("'%s' is not a valid BCD value", {FloatToStr(value)}));
  }
  return StrToBcd(FormatFloatFixed(value, 18));
}

// from_chars gives the double nearest to the full decimal text.
double BcdToDouble(const TBcd& bcd) {
  std::string s = BcdToStr(bcd);
  double v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

long double BcdToLongDouble(const TBcd& bcd) {
  std::string s = BcdToStr(bcd);
  long double v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// Negates in BigInt, so INT64_MIN, whose magnitude has no int64 form, converts exactly.
TBcd Int64ToBcd(std::int64_t value) {
  Dec d;
  d.negative = value < 0;
  d.coef = value < 0 ? BigInt(0) - BigInt(value) : BigInt(value);
  return Encode(d);
}

TBcd UInt64ToBcd(std::uint64_t value) {
  Dec d;
  d.coef = value;
  return Encode(d);
}

// Rounds the magnitude first, then applies the sign, so -2.5 gives -3. The range check runs on the
// big integer before narrowing.
std::int64_t BcdToInt64(const TBcd& bcd) {
  Dec d = Decode(bcd);
  BigInt v = DivRound(d.coef, d.scale);
  if (d.negative) {
    v = -v;
  }
  if (v < std::numeric_limits<std::int64_t>::min() ||
      v > std::numeric_limits<std::int64_t>::max()) {
    Overflow();
  }
  return static_cast<std::int64_t>(v);
}

// The raw integer is treated as a coefficient at scale 4, and trailing zeros are trimmed, so
// 1.5000 is stored as 1.5.
TBcd CurrencyToBcd(Currency value) {
  Dec d;
  std::int64_t raw = value.Raw();
  d.negative = raw < 0;
  d.coef = raw < 0 ? BigInt(0) - BigInt(raw) : BigInt(raw);
  d.scale = 4;
  return Encode(TrimDec(d));
}

// A scale below 4 multiplies up: 1.5 at scale 1 gives DivRound(15, -3) = 15000 raw.
Currency BcdToCurrency(const TBcd& bcd) {
  Dec d = Decode(bcd);
  BigInt v = DivRound(d.coef, d.scale - 4);
  if (d.negative) {
    v = -v;
  }
  if (v < std::numeric_limits<std::int64_t>::min() ||
      v > std::numeric_limits<std::int64_t>::max()) {
    Overflow();
  }
  return Currency::FromRaw(static_cast<std::int64_t>(v));
}

// Falls back to big integers when an operand has more than 19 digits or places.
TBcd BcdAdd(const TBcd& a, const TBcd& b) {
  TBcd out;
  if (AddSmall(a, b, false, out)) {
    return out;
  }
  return Encode(AddDec(Decode(a), Decode(b)));
}

TBcd BcdSubtract(const TBcd& a, const TBcd& b) {
  TBcd out;
  if (AddSmall(a, b, true, out)) {
    return out;
  }
  // The sign flip happens on the decoded value; if the sum is zero, Encode drops the sign.
  Dec nb = Decode(b);
  nb.negative = !nb.negative;
  return Encode(AddDec(Decode(a), nb));
}

TBcd BcdMultiply(const TBcd& a, const TBcd& b) {
  TBcd out;
  if (MultiplySmall(a, b, out)) {
    return out;
  }
  Dec x = Decode(a);
  Dec y = Decode(b);
  Dec r;
  // The big-integer product is exact; Encode then rounds away fraction digits beyond 64 in total.
  r.coef = x.coef * y.coef;
  r.scale = x.scale + y.scale;
  r.negative = x.negative != y.negative;
  return Encode(r);
}

TBcd BcdDivide(const TBcd& a, const TBcd& b) {
  Dec x = Decode(a);
  Dec y = Decode(b);
  if (y.coef == 0) {
    throw EBcdError("BCD division by zero");
  }
  // x / y = (x.coef * 10^y.scale) / (y.coef * 10^x.scale).
  BigInt num = x.coef * Pow10(y.scale);
  BigInt den = y.coef * Pow10(x.scale);
  // The integer length decides how many fraction digits still fit: 64 minus it, capped at 63. For
  // 10/3, the integer part has 1 digit, so the scale is 63 and the quotient is 3.333… with 63
  // threes after the point.
  int int_digits = DigitCount(num / den);
  if (int_digits > kMaxBcdDigits) {
    Overflow();
  }
  int scale = std::min(kMaxBcdScale, kMaxBcdDigits - int_digits);
  BigInt scaled = num * Pow10(scale);
  BigInt q = scaled / den;
  BigInt r = scaled % den;
  // Rounds half away from zero, as DivRound does, on the non-negative quotient.
  if (r * 2 >= den) {
    ++q;
  }
  Dec d;
  d.coef = q;
  d.scale = scale;
  d.negative = x.negative != y.negative;
  // Trims zeros of exact quotients, so 1/4 ends as 0.25 instead of carrying 63 places.
  return Encode(TrimDec(d));
}

// Zero stays non-negative because Encode sets the sign bit only for a non-zero coefficient.
TBcd BcdNegate(const TBcd& bcd) {
  Dec d = Decode(bcd);
  d.negative = !d.negative;
  return Encode(d);
}

void BcdToBytes(const TBcd& bcd, std::span<std::uint8_t, kBcdBytes> out) {
  // Bytes follow record order: Precision, the sign/scale byte, then the 32 digit bytes.
  out[0] = bcd.Precision;
  out[1] = bcd.SignSpecialPlaces;
  std::copy(bcd.Fraction.begin(), bcd.Fraction.end(), out.begin() + 2);
}

TBcd BcdFromBytes(std::span<const std::uint8_t, kBcdBytes> in) {
  TBcd bcd;
  bcd.Precision = in[0];
  bcd.SignSpecialPlaces = in[1];
  std::copy(in.begin() + 2, in.end(), bcd.Fraction.begin());
  return bcd;
}

}  // namespace qv
