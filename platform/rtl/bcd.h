#pragma once
// Packed binary-coded decimals of up to 64 digits.
//
//   TBcd a = StrToBcd("123.456");          // Precision 6, scale 3
//   TBcd b = BcdRound(a, 2);               // 123.46 (half away from zero)
//   std::string s = BcdToStr(BcdAdd(a, b)); // "246.916"
//
// Record layout (34 bytes): `Precision` is the number of digits held, `SignSpecialPlaces`
// has the sign in bit 7 and the number of fraction digits (the scale) in its low 6 bits,
// `Fraction` holds the digits two per byte, high nibble first, starting with the first
// integer digit. A record is valid when Precision <= 64, scale <= Precision and every used
// nibble is 0..9; the decoders below raise EBcdError for any other record and never read
// past the record.
//
// Values built here hold no leading integer zeros (0.5 is Precision 1, scale 1; 0 is
// Precision 1, scale 0) and keep the fraction digits they were given (123.40 stays
// Precision 5, scale 2). The null constant is all zero bytes; it reads as 0.
//
// Rounding is half away from zero everywhere. Results that need more than 64 digits drop
// fraction digits (rounding) and raise EBcdOverflowError "BCD overflow" when the integer
// digits alone exceed 64. Arithmetic and conversions use Boost.Multiprecision.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/rtl/currency.h"
#include "platform/rtl/exception.h"

namespace qv {

struct TBcd {
  std::uint8_t Precision = 0;
  std::uint8_t SignSpecialPlaces = 0;
  std::array<std::uint8_t, 32> Fraction{};

  // Bitwise equality of the records (123.4 and 123.40 differ); use BcdCompare for values.
  friend constexpr bool operator==(const TBcd&, const TBcd&) = default;
};
static_assert(sizeof(TBcd) == 34);

inline constexpr TBcd kNullBcd{};
inline constexpr std::size_t kBcdBytes = 34;
inline constexpr int kMaxBcdDigits = 64;
inline constexpr int kMaxBcdScale = 63;

// A malformed record, text that is no number, or a value out of range.
class EBcdError : public EConvertError {
 public:
  using EConvertError::EConvertError;
};
class EBcdOverflowError : public EBcdError {
 public:
  using EBcdError::EBcdError;
};

inline bool BcdIsNull(const TBcd& bcd) {
  return bcd == kNullBcd;
}
bool BcdIsValid(const TBcd& bcd);
// REQUIRES for the rest: a valid record (else EBcdError "Invalid BCD value").
bool BcdIsZero(const TBcd& bcd);
bool BcdIsNegative(const TBcd& bcd);  // false for zero
// Digits held and fraction digits, as stored in the record.
int BcdPrecision(const TBcd& bcd);
int BcdScale(const TBcd& bcd);

// -1, 0 or 1 by value (scale does not matter: 1.5 equals 1.50).
int BcdCompare(const TBcd& a, const TBcd& b);

// Rounds to at most `places` (0..63) fraction digits; a value with fewer keeps its digits.
TBcd BcdRound(const TBcd& bcd, int places);
// Fits `bcd` to `precision` digits with `places` fraction digits (rounding or padding the
// fraction). False when the integer digits do not fit in precision - places.
bool NormalizeBcd(const TBcd& bcd, TBcd& out, int precision, int places);
// Removes trailing fraction zeros (123.400 -> 123.4).
TBcd BcdTrimZeros(const TBcd& bcd);

// Text "[-]digits[.digits]" with '.'; the stored fraction digits are all written.
std::string BcdToStr(const TBcd& bcd);
// Reads blanks, optional sign, digits with an optional '.' fraction, optional exponent
// "e"/"E" [sign] digits, blanks. EBcdError "'%s' is not a valid BCD value" for other text;
// EBcdOverflowError when the integer digits exceed 64 (extra fraction digits are rounded).
TBcd StrToBcd(std::string_view text);
bool TryStrToBcd(std::string_view text, TBcd& out);

// From a double through FormatFloatFixed(value, 18) ("0.##################"): the shortest
// round-trip digits, at most 18 fraction digits, no trailing zeros. EBcdError for NaN or
// infinity.
TBcd DoubleToBcd(double value);
double BcdToDouble(const TBcd& bcd);
long double BcdToLongDouble(const TBcd& bcd);
TBcd Int64ToBcd(std::int64_t value);
TBcd UInt64ToBcd(std::uint64_t value);
// Integer part rounded half away from zero; EBcdOverflowError when it does not fit.
std::int64_t BcdToInt64(const TBcd& bcd);
TBcd CurrencyToBcd(Currency value);
// Rounded to 4 places; EBcdOverflowError when out of range.
Currency BcdToCurrency(const TBcd& bcd);

// Arithmetic. Sum, difference and product are exact while they fit 64 digits. The quotient
// has up to 64 significant digits (at most 63 fraction digits), rounded, trailing zeros
// removed; division by zero raises EBcdError "BCD division by zero".
TBcd BcdAdd(const TBcd& a, const TBcd& b);
TBcd BcdSubtract(const TBcd& a, const TBcd& b);
TBcd BcdMultiply(const TBcd& a, const TBcd& b);
TBcd BcdDivide(const TBcd& a, const TBcd& b);
TBcd BcdNegate(const TBcd& bcd);

// The 34-byte stored form (the record's bytes in order). Decoding checks nothing; call
// BcdIsValid on data read from outside.
void BcdToBytes(const TBcd& bcd, std::span<std::uint8_t, kBcdBytes> out);
TBcd BcdFromBytes(std::span<const std::uint8_t, kBcdBytes> in);

}  // namespace qv
