/*
 * Turns doubles and floats into text and reads decimal text back. ShortestDigits asks
 * std::to_chars for the shortest round-trip scientific form and splits it into a digit string and
 * a decimal exponent. Layout then picks plain or "dE[-]x" notation, while FormatFloatFixed first
 * rounds the same digits to a fraction limit and then uses the shared Plain writer. The readers
 * trim blanks and check the decimal grammar by hand before calling std::from_chars, so hex and
 * similar forms from_chars would take are rejected first. The extended-record helpers copy the raw
 * bytes of a long double.
 */
#include "platform/rtl/float_text.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace qv {
namespace {

// The shortest round-trip decimal digits of a finite, non-zero |value|: digits d1d2...dn
// with the decimal exponent `exp` of d1 (value = 0.d1d2...dn * 10^(exp + 1)).
struct Digits {
  // Taken from signbit, so -0.0 sets it too; Layout and FormatFloatFixed return "0" for zero
  // without consulting it.
  bool negative = false;
  std::string digits;  // no leading or trailing zeros; "0" for zero
  int exp = 0;
};

template <class F>
Digits ShortestDigits(F value) {
  Digits d;
  d.negative = std::signbit(value);
  if (value == 0) {
    d.digits.push_back('0');
    return d;
  }
  char buf[64];
  // Without a precision, scientific to_chars writes the fewest digits that read back to the same
  // value, e.g. 0.25 gives "2.5e-01" and 1e20 gives "1e+20".
  auto res = std::to_chars(buf, buf + sizeof(buf), std::fabs(value), std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t e = text.find('e');
  // Copies the mantissa digits and skips the '.', so "2.5e-01" yields "25".
  for (std::size_t i = 0; i < e; ++i) {
    if (text[i] != '.') {
      d.digits += text[i];
    }
  }
  // Keeps the no-trailing-zeros rule of Digits::digits while leaving at least one digit.
  while (d.digits.size() > 1 && d.digits.back() == '0') {
    d.digits.pop_back();
  }
  // from_chars for int rejects a leading '+', so reading starts after it; a '-' is kept and gives
  // a negative exp, e.g. "e-01" gives -1.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), d.exp);
  return d;
}

// Any NaN, whatever its sign bit, becomes "NAN".
std::string NonFinite(double value) {
  if (std::isnan(value)) {
    return "NAN";
  }
  return value < 0 ? "-INF" : "INF";
}

// Plain notation of digits with exponent `exp`.
std::string Plain(bool negative, const std::string& digits, int exp) {
  std::string out;
  if (negative) {
    out += '-';
  }
  int n = static_cast<int>(digits.size());
  // There are three shapes, by where the point falls: digits "15" with exp -3 give "0.0015", with
  // exp 4 give "15000", and digits "12345" with exp 1 give "12.345".
  if (exp < 0) {
    out += "0.";
    // -exp - 1 zeros sit between the point and the first digit; exp -1 needs none.
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else if (exp + 1 >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(exp + 1 - n), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(exp + 1));
    out += '.';
    out.append(digits, static_cast<std::size_t>(exp + 1));
  }
  return out;
}

std::string Layout(const Digits& d) {
  if (d.digits == "0") {
    return "0";
  }
  // Plain notation is used only for exponents -5 through 14: 1e14 prints as 15 digits, while 1e15
  // and 1.5e-7 take the E form, digits "15" with exp -7 giving "1.5E-7".
  if (d.exp >= -5 && d.exp < 15) {
    return Plain(d.negative, d.digits, d.exp);
  }
  std::string out;
  if (d.negative) {
    out += '-';
  }
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  out += 'E';
  // to_string writes the exponent with no '+' and no zero padding.
  out += std::to_string(d.exp);
  return out;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Only a is uppercased, so b must already be uppercase, as the "NAN" and "INF" literals are.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'a' && x <= 'z') {
      x = static_cast<char>(x - 'a' + 'A');
    }
    if (x != b[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

void ExtendedToBytes(long double value, std::span<std::uint8_t, kExtendedBytes> out) {
  // Copies the first 10 bytes of the object's storage, the record the header describes; the
  // header's static_assert requires the x87 format.
  std::memcpy(out.data(), &value, kExtendedBytes);
}

long double ExtendedFromBytes(std::span<const std::uint8_t, kExtendedBytes> in) {
  long double value = 0;
  std::memcpy(&value, in.data(), kExtendedBytes);
  return value;
}

std::string FloatToStr(double value) {
  if (!std::isfinite(value)) {
    return NonFinite(value);
  }
  return Layout(ShortestDigits(value));
}

std::string SingleToStr(float value) {
  if (!std::isfinite(value)) {
    return NonFinite(value);
  }
  return Layout(ShortestDigits(value));
}

std::string FormatFloatFixed(double value, int max_fraction_digits) {
  if (!std::isfinite(value)) {
    return NonFinite(value);
  }
  // Clamps the limit to 0..18 instead of failing.
  if (max_fraction_digits < 0) {
    max_fraction_digits = 0;
  }
  if (max_fraction_digits > 18) {
    max_fraction_digits = 18;
  }
  Digits d = ShortestDigits(value);
  // Zero, including -0.0, prints as "0" with no sign.
  if (d.digits == "0") {
    return "0";
  }
  // Keep the digits down to 10^-max_fraction_digits.
  int keep = d.exp + 1 + max_fraction_digits;
  // keep counts the digits at or above 10^-max_fraction_digits: 0.995 (digits "995", exp -1) with
  // a limit of 2 gives keep 2. Nothing is cut when all digits already fit.
  if (keep < static_cast<int>(d.digits.size())) {
    // keep < 0 means even the first digit lies more than one place below the limit (1e-30 at 18
    // gives keep -11), so it cannot round up.
    if (keep < 0) {
      return "0";
    }
    // Rounds half away from zero on the digits of the magnitude, so the sign plays no part: -2.5
    // with limit 0 gives "-3". With keep 0 the first digit alone decides: 5e-19 at 18 rounds up to
    // 1e-18, while 1e-19 drops to "0".
    bool up = d.digits[static_cast<std::size_t>(keep)] >= '5';
    d.digits.resize(static_cast<std::size_t>(keep));
    if (up) {
      int i = keep - 1;
      // Propagates the carry: "99" becomes "00", then a leading '1' is added and exp grows, so
      // 0.995 becomes digits "100" with exp 0 and finally "1".
      while (i >= 0 && d.digits[static_cast<std::size_t>(i)] == '9') {
        d.digits[static_cast<std::size_t>(i)] = '0';
        --i;
      }
      if (i < 0) {
        d.digits.insert(d.digits.begin(), '1');
        ++d.exp;
      } else {
        ++d.digits[static_cast<std::size_t>(i)];
      }
    }
    // Restores the no-trailing-zeros rule so Plain writes no trailing fraction zeros or bare '.';
    // an empty result means the value rounded to zero.
    while (!d.digits.empty() && d.digits.back() == '0') {
      d.digits.pop_back();
    }
    if (d.digits.empty()) {
      return "0";
    }
  }
  return Plain(d.negative, d.digits, d.exp);
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && IsBlank(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

bool TryStrToFloat(std::string_view text, double& out) {
  text = TrimBlanks(text);
  bool negative = false;
  std::string_view body = text;
  // The sign is stripped before the grammar check and applied again at the end, so from_chars only
  // sees the unsigned body and "-0" gives -0.0.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // NAN is accepted only without a sign, while INF takes either sign; both match in any letter
  // case.
  if (EqualsNoCase(body, "NAN") && text.size() == body.size()) {
    out = std::nan("");
    return true;
  }
  if (EqualsNoCase(body, "INF")) {
    out = negative ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  // Check the grammar ourselves: from_chars also takes "inf", hex and the like.
  std::size_t i = 0;
  int digits = 0;
  int first_significant = -1;  // position of the first non-zero digit relative to '.'
  int int_digits = 0;
  bool in_fraction = false;
  // Scans digits with at most one '.', recording the counts used by the out-of-range branch below.
  // first_significant is int_digits for a non-zero integer digit and -(fraction digits before it)
  // - 1 inside the fraction: in "0.001" it is -3.
  while (i < body.size()) {
    char c = body[i];
    if (c >= '0' && c <= '9') {
      if (c != '0' && first_significant == -1) {
        first_significant = in_fraction ? -(digits - int_digits) - 1 : int_digits;
      }
      ++digits;
      if (!in_fraction) {
        ++int_digits;
      }
    } else if (c == '.' && !in_fraction) {
      in_fraction = true;
    } else {
      break;
    }
    ++i;
  }
  // An empty text, a sign alone or a lone '.' has no digit and fails here.
  if (digits == 0) {
    return false;
  }
  long long exponent = 0;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) {
      exp_negative = body[i] == '-';
      ++i;
    }
    std::size_t start = i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') {
      // Accumulation stops once the exponent reaches 100000, far beyond the range of double, so
      // long exponent strings cannot overflow while their digits are still consumed.
      if (exponent < 100000) {
        exponent = exponent * 10 + (body[i] - '0');
      }
      ++i;
    }
    if (i == start) {
      return false;
    }
    if (exp_negative) {
      exponent = -exponent;
    }
  }
  // Anything left after the number, as in "12abc" or "1,5", fails.
  if (i != body.size()) {
    return false;
  }
  double value = 0;
  auto res =
      std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // Too large, or too small: a tiny value reads as zero.
    if (first_significant == -1) {
      value = 0;
    } else {
      // magnitude is the power of ten just above the first significant digit: "1E-400" gives 1 -
      // 400 = -399 and reads as 0, while "1e400" gives 401 and fails.
      long long magnitude =
          (first_significant >= 0 ? int_digits : first_significant + 1) + exponent;
      if (magnitude > 0) {
        return false;
      }
      value = 0;
    }
  } else if (res.ec != std::errc() || res.ptr != body.data() + body.size()) {
    return false;
  }
  out = negative ? -value : value;
  return true;
}

bool TryStrToInt64(std::string_view text, std::int64_t& out) {
  text = TrimBlanks(text);
  // The '+' is stripped because from_chars takes only '-', so "+-1" must be rejected explicitly.
  // An overflow such as 9223372036854775808 makes from_chars report an error, and the result is
  // false.
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text[0] == '-') {
      return false;
    }
  }
  if (text.empty()) {
    return false;
  }
  auto res = std::from_chars(text.data(), text.data() + text.size(), out);
  return res.ec == std::errc() && res.ptr == text.data() + text.size();
}

bool TryStrToUInt64(std::string_view text, std::uint64_t& out) {
  text = TrimBlanks(text);
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
  }
  // A leading '-' fails, even in "-0".
  if (text.empty() || text[0] == '-') {
    return false;
  }
  auto res = std::from_chars(text.data(), text.data() + text.size(), out);
  return res.ec == std::errc() && res.ptr == text.data() + text.size();
}

}  // namespace qv
