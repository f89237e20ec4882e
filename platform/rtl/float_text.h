#pragma once
// Text forms of floating-point numbers, and the 80-bit x87 extended record.
//
//   FloatToStr(0.25) == "0.25";  FloatToStr(1e20) == "1E20";  FloatToStr(1.5e-7) == "1.5E-7"
//   FormatFloatFixed(0.1, 18) == "0.1"
//
// FloatToStr writes the shortest digits that read back to the same value; it uses plain
// notation when the decimal exponent lies in -5..14 and "dE[-]x" otherwise. Non-finite
// values are "NAN", "INF" and "-INF". Texts are read with '.' as the decimal separator.

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

namespace qv {

// `long double` is the x87 80-bit extended format on this platform; its stored form is 10
// bytes: the 64-bit significand then the sign and 15-bit exponent, little-endian.
static_assert(std::numeric_limits<long double>::digits == 64, "long double must be x87 extended");
inline constexpr std::size_t kExtendedBytes = 10;
void ExtendedToBytes(long double value, std::span<std::uint8_t, kExtendedBytes> out);
long double ExtendedFromBytes(std::span<const std::uint8_t, kExtendedBytes> in);

// Shortest round-trip text of a double or a single.
std::string FloatToStr(double value);
std::string SingleToStr(float value);
// Plain notation with at most `max_fraction_digits` (0..18) fraction digits, trailing zeros
// and a trailing '.' dropped; the digits are the shortest round-trip digits of `value`,
// rounded half away from zero to the fraction limit. "-0" is written as "0". Non-finite
// values as FloatToStr.
std::string FormatFloatFixed(double value, int max_fraction_digits);

// Reads a decimal number: blanks, optional sign, digits with an optional '.' fraction and an
// optional exponent "e"/"E" [sign] digits, blanks. At least one digit is required. Also
// "NAN", "INF", "-INF" (any case). False for other text; a value beyond the range of double
// reads as false too.
bool TryStrToFloat(std::string_view text, double& out);
// Same for integers: blanks, optional sign, decimal digits, blanks; false on overflow.
bool TryStrToInt64(std::string_view text, std::int64_t& out);
bool TryStrToUInt64(std::string_view text, std::uint64_t& out);

// Drops leading and trailing blanks (space, tab, CR, LF).
std::string_view TrimBlanks(std::string_view text);

}  // namespace qv
