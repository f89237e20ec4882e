/*
 * Converts to and from a currency held as a signed 64-bit count of ten-thousandths. Both text and
 * doubles go through ParsePlain, which reads a plain decimal into an __int128, rounds digits past
 * the fourth fraction digit and checks that the result fits 64 bits. A double is first printed in
 * fixed notation, so it rounds by its decimal digits. The Try functions report failure by their
 * result, while the others throw EConvertError and tell unreadable text apart from numbers out of
 * range.
 */
#include "platform/rtl/currency.h"

#include <cmath>
#include <limits>

#include "platform/rtl/float_text.h"
#include "platform/rtl/format.h"

namespace qv {
namespace {

__extension__ typedef __int128 Int128;

[[noreturn]] void Overflow() {
  throw EConvertError("Currency overflow");
}

bool Fits(Int128 v) {
  return v >= std::numeric_limits<std::int64_t>::min() &&
         v <= std::numeric_limits<std::int64_t>::max();
}

// Reads "[sign]digits[.digits]" into ten-thousandths; digits past the fourth fraction digit
// are rounded with `ties_to_even` or half away from zero. False for other text or overflow.
bool ParsePlain(std::string_view text, bool ties_to_even, std::int64_t& out) {
  text = TrimBlanks(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  Int128 units = 0;
  int fraction_digits = 0;
  bool seen_point = false;
  int digits = 0;
  int first_dropped = -1;
  bool rest_nonzero = false;
  for (char c : text) {
    if (c == '.' && !seen_point) {
      seen_point = true;
      continue;
    }
    if (c < '0' || c > '9') {
      return false;
    }
    ++digits;
    // Digits past the fourth fraction digit are not added to units. Only the first dropped digit
    // and whether any later one is nonzero are kept for rounding.
    if (seen_point && fraction_digits >= 4) {
      if (first_dropped == -1) {
        first_dropped = c - '0';
      } else if (c != '0') {
        rest_nonzero = true;
      }
      continue;
    }
    units = units * 10 + (c - '0');
    // The 2^80 cap keeps the later multiplications by 10 within __int128; a value this large could
    // not pass Fits anyway.
    if (units > (Int128(1) << 80)) {
      return false;
    }
    if (seen_point) {
      ++fraction_digits;
    }
  }
  if (digits == 0) {
    return false;
  }
  // Scales units to exactly four places: "12.5" reads as 125 and becomes 125000.
  for (; fraction_digits < 4; ++fraction_digits) {
    units *= 10;
  }
  // With ties away from zero, "1.23455" drops a 5 and becomes 12346. With ties to even, "0.00005"
  // stays 0 and "0.00015" becomes 2.
  if (first_dropped > 5 || (first_dropped == 5 && (rest_nonzero || !ties_to_even)) ||
      (first_dropped == 5 && ties_to_even && (units % 2) != 0)) {
    ++units;
  }
  if (negative) {
    units = -units;
  }
  if (!Fits(units)) {
    return false;
  }
  out = static_cast<std::int64_t>(units);
  return true;
}

}  // namespace

Currency Currency::FromInt64(std::int64_t value) {
  Int128 raw = Int128(value) * kScale;
  if (!Fits(raw)) {
    Overflow();
  }
  return FromRaw(static_cast<std::int64_t>(raw));
}

bool Currency::TryFromDouble(double value, Currency& out) {
  // Values above 1e15 are rejected before formatting; 1e15 times 10000 is still below the int64
  // maximum.
  if (!std::isfinite(value) || std::fabs(value) > 1e15) {
    return false;
  }
  // Round the value as it reads (its shortest decimal digits), not its binary expansion:
  // 0.00005 is a tie and goes to even.
  std::int64_t raw = 0;
  if (!ParsePlain(FormatFloatFixed(value, 18), true, raw)) {
    return false;
  }
  out = FromRaw(raw);
  return true;
}

Currency Currency::FromDouble(double value) {
  Currency c;
  if (!TryFromDouble(value, c)) {
    Overflow();
  }
  return c;
}

bool Currency::TryFromString(std::string_view text, Currency& out) {
  std::int64_t raw = 0;
  if (ParsePlain(text, false, raw)) {
    out = FromRaw(raw);
    return true;
  }
  double d = 0;
  // Text that is not a plain decimal, such as text with an exponent, is read as a double and
  // rounds ties to even.
  if (TryStrToFloat(text, d) && std::isfinite(d)) {
    return TryFromDouble(d, out);
  }
  return false;
}

Currency Currency::FromString(std::string_view text) {
  Currency c;
  if (TryFromString(text, c)) {
    return c;
  }
  double d = 0;
  if (TryStrToFloat(text, d)) {
    // Readable numeric text that still failed conversion is reported as an overflow rather than as
    // invalid text.
    Overflow();  // a number, but none that fits
  }
  throw EConvertError(Format("'%s' is not a valid currency value", {std::string(text)}));
}

std::string Currency::ToString() const {
  bool negative = raw_ < 0;
  std::uint64_t magnitude =
      negative ? 0 - static_cast<std::uint64_t>(raw_) : static_cast<std::uint64_t>(raw_);
  std::string out = negative ? "-" : "";
  out += std::to_string(magnitude / kScale);
  std::uint64_t fraction = magnitude % kScale;
  if (fraction != 0) {
    std::string f = std::to_string(fraction);
    // Pads the fraction to four digits before trimming: 50 becomes "0050", then "005".
    f.insert(0, 4 - f.size(), '0');
    while (f.back() == '0') {
      f.pop_back();
    }
    out += '.';
    out += f;
  }
  return out;
}

}  // namespace qv
