#pragma once
// Fixed-point currency: a signed 64-bit count of ten-thousandths.
//
//   Currency c = Currency::FromDouble(12.34565);   // 12.3456 (ties to even)
//   std::string s = c.ToString();                   // "12.3456"
//
// Conversions from floating point round to the 1/10000 grid, ties to even; a value outside
// the range raises EConvertError "Currency overflow".

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/rtl/exception.h"

namespace qv {

class Currency {
 public:
  static constexpr std::int64_t kScale = 10000;

  constexpr Currency() = default;
  static constexpr Currency FromRaw(std::int64_t raw) {
    Currency c;
    c.raw_ = raw;
    return c;
  }
  // EConvertError "Currency overflow" when `value` * 10000 does not fit.
  static Currency FromInt64(std::int64_t value);
  // Rounds to the grid (ties to even); EConvertError for NaN, infinity or out of range.
  static Currency FromDouble(double value);
  static bool TryFromDouble(double value, Currency& out);
  // Reads an optional sign, digits and up to 4 fraction digits after '.', with blanks
  // around; more fraction digits are rounded (ties away from zero). EConvertError
  // "'%s' is not a valid currency value" or "Currency overflow".
  static Currency FromString(std::string_view text);
  static bool TryFromString(std::string_view text, Currency& out);

  constexpr std::int64_t Raw() const { return raw_; }
  double ToDouble() const { return static_cast<double>(raw_) / kScale; }
  long double ToLongDouble() const { return static_cast<long double>(raw_) / kScale; }
  // The shortest text: no trailing fraction zeros, no '.' for a whole value ("-0.5", "12").
  std::string ToString() const;

  friend constexpr auto operator<=>(Currency, Currency) = default;

 private:
  std::int64_t raw_ = 0;
};

}  // namespace qv
