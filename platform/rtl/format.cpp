/*
 * Fills printf-like directives in a message template from a span of tagged arguments. Run copies
 * literal characters and hands each '%' to Directive, which parses an optional "n:" index, a '-'
 * flag, a width and a precision. Directive then takes the next argument, renders it in Convert and
 * pads it with spaces. The cursor next_ is the only state shared between directives: an index
 * moves it, and later directives continue from there. The first directive that cannot be satisfied
 * stops the whole run, which FormatOrNull turns into nullopt and Format into EConvertError.
 */
#include "platform/rtl/format.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace qv {
namespace {

class Formatter {
 public:
  // Holds views of both fmt and args, so a Formatter must not outlive them; next_ is never reset,
  // so a second Run would continue where the first stopped.
  Formatter(std::string_view fmt, FormatArgs args) : fmt_(fmt), args_(args) {}

  // Returns false when the arguments do not fit the text.
  bool Run(std::string& out) {
    std::size_t i = 0;
    while (i < fmt_.size()) {
      char c = fmt_[i++];
      if (c != '%') {
        out += c;
        continue;
      }
      if (!Directive(i, out)) {
        return false;
      }
    }
    return true;
  }

 private:
  // A '*' takes the next argument as the value and requires an integer kind; otherwise decimal
  // digits are read. present reports whether either form was found, and with no digits value is 0
  // and the call still succeeds. A literal above 100000 fails, which is why "%999999d" is an
  // error.
  bool ReadNumber(std::size_t& i, int& value, bool& present) {
    present = false;
    if (i < fmt_.size() && fmt_[i] == '*') {
      ++i;
      const FormatArg* a = Next();
      if (a == nullptr || !a->IsInteger()) {
        return false;
      }
      value = static_cast<int>(a->AsInt());
      present = true;
      return true;
    }
    value = 0;
    while (i < fmt_.size() && fmt_[i] >= '0' && fmt_[i] <= '9') {
      value = value * 10 + (fmt_[i++] - '0');
      if (value > 100000) {
        return false;
      }
      present = true;
    }
    return true;
  }

  const FormatArg* Next() {
    // Running past the arguments yields nullptr, which every caller treats as failure; extra
    // arguments are never checked.
    if (next_ >= args_.size()) {
      return nullptr;
    }
    return &args_[next_++];
  }

  bool Directive(std::size_t& i, std::string& out) {
    if (i >= fmt_.size()) {
      return false;
    }
    // "%%" emits one '%' without consuming an argument.
    if (fmt_[i] == '%') {
      out += '%';
      ++i;
      return true;
    }
    int width = 0;
    int precision = -1;
    bool left = false;
    bool present = false;
    // An index "n:" or "*:"; without the colon the number is read again as the width, and an
    // argument a "*" took is given back.
    std::size_t save = i;
    std::size_t save_next = next_;
    int index = 0;
    if (!ReadNumber(i, index, present)) {
      return false;
    }
    // With "%1:s %0:s %s" and "a", "b", the first directive sets next_ to 1 and prints "b", the
    // second resets it to 0 and prints "a", and the third continues at 1 and prints "b" again. An
    // index past the arguments fails later in Next.
    if (present && i < fmt_.size() && fmt_[i] == ':') {
      // Only a '*' index can be negative.
      if (index < 0) {
        return false;
      }
      next_ = static_cast<std::size_t>(index);
      ++i;
    } else {
      i = save;
      next_ = save_next;
    }
    // The '-' flag must come before the width; it puts the padding on the right.
    if (i < fmt_.size() && fmt_[i] == '-') {
      left = true;
      ++i;
    }
    if (!ReadNumber(i, width, present)) {
      return false;
    }
    // A '.' with no digits gives precision 0, since ReadNumber sets value to 0; precision stays -1
    // only when '.' is absent.
    if (i < fmt_.size() && fmt_[i] == '.') {
      ++i;
      if (!ReadNumber(i, precision, present)) {
        return false;
      }
    }
    if (i >= fmt_.size()) {
      return false;
    }
    // OR-ing 0x20 lowercases ASCII letters, so "%S" and "%D" behave like "%s" and "%d"; any other
    // character falls to Convert's default and fails.
    char type = static_cast<char>(fmt_[i++] | 0x20);
    const FormatArg* a = Next();
    if (a == nullptr) {
      return false;
    }
    std::string piece;
    if (!Convert(type, precision, *a, piece)) {
      return false;
    }
    // Width pads with spaces after Convert, so zero-padding from the precision comes first; a
    // width from a negative '*' argument pads nothing.
    if (static_cast<int>(piece.size()) < width) {
      std::string pad(static_cast<std::size_t>(width) - piece.size(), ' ');
      piece = left ? piece + pad : pad + piece;
    }
    out += piece;
    return true;
  }

  // Tries a 512-byte buffer first. When snprintf reports a longer result, as "%f" of 1e300 does,
  // it formats again into n + 1 bytes and drops the terminator slot. A negative return gives an
  // empty piece.
  static std::string Printf(const char* spec, int precision, double v) {
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, spec, precision, v);
    if (n < 0) {
      return {};
    }
    if (static_cast<std::size_t>(n) < sizeof buf) {
      return std::string(buf, static_cast<std::size_t>(n));
    }
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), spec, precision, v);
    big.resize(static_cast<std::size_t>(n));
    return big;
  }

  // "-d.ddd...E+ddd" with `digits` digits in all and an exponent of at least three digits.
  static std::string Scientific(double v, int digits) {
    // Precision is digits - 1 because one digit precedes the point. printf writes at least two
    // exponent digits, so "E+03" is widened to "E+003" by inserting after the sign, e + 2 being
    // the first exponent digit.
    std::string piece = Printf("%.*E", digits - 1, v);
    std::size_t e = piece.find('E');
    if (e != std::string::npos && e + 2 < piece.size()) {
      std::size_t exp_digits = piece.size() - (e + 2);
      if (exp_digits < 3) {
        piece.insert(e + 2, 3 - exp_digits, '0');
      }
    }
    return piece;
  }

  static void ZeroPad(std::string& digits, int precision) {
    // precision is a minimum count of digits, inserted after any '-': "-5" with precision 3
    // becomes "-005". A precision of -1 or 0 changes nothing.
    bool neg = !digits.empty() && digits[0] == '-';
    std::size_t len = digits.size() - (neg ? 1 : 0);
    if (precision > 0 && len < static_cast<std::size_t>(precision)) {
      digits.insert(neg ? 1 : 0, static_cast<std::size_t>(precision) - len, '0');
    }
  }

  // Inserts ',' before each integer digit whose remaining count is a multiple of three:
  // "1234567.00" has 7 digits and gets commas before positions 1 and 4, giving "1,234,567.00". The
  // sign and the fraction pass through unchanged.
  static std::string Grouped(const std::string& fixed) {
    std::size_t start = (!fixed.empty() && fixed[0] == '-') ? 1 : 0;
    std::size_t dot = fixed.find('.');
    std::size_t end = dot == std::string::npos ? fixed.size() : dot;
    std::string out = fixed.substr(0, start);
    std::size_t digits = end - start;
    for (std::size_t k = 0; k < digits; ++k) {
      if (k > 0 && (digits - k) % 3 == 0) {
        out += ',';
      }
      out += fixed[start + k];
    }
    out += fixed.substr(end);
    return out;
  }

  static bool Convert(char type, int precision, const FormatArg& a, std::string& piece) {
    switch (type) {
      case 'd':
        if (a.kind() == FormatArg::Kind::kInt) {
          piece = std::to_string(a.AsInt());
        } else if (a.kind() == FormatArg::Kind::kUInt) {
          piece = std::to_string(a.AsUInt());
        } else {
          return false;
        }
        ZeroPad(piece, precision);
        return true;
      case 'u':
        if (a.kind() == FormatArg::Kind::kInt) {
          std::int64_t v = a.AsInt();
          // A negative signed value is cut to its low 32 bits, so -1 gives 4294967295; an unsigned
          // value is written in full.
          piece = v < 0 ? std::to_string(static_cast<std::uint32_t>(v)) : std::to_string(v);
        } else if (a.kind() == FormatArg::Kind::kUInt) {
          piece = std::to_string(a.AsUInt());
        } else {
          return false;
        }
        ZeroPad(piece, precision);
        return true;
      case 'x': {
        if (!a.IsInteger()) {
          return false;
        }
        char buf[32];
        // A signed value is reinterpreted as 64-bit two's complement, so -1 gives sixteen F
        // digits.
        std::uint64_t v =
            a.kind() == FormatArg::Kind::kInt ? static_cast<std::uint64_t>(a.AsInt()) : a.AsUInt();
        std::snprintf(buf, sizeof buf, "%" PRIX64, v);
        piece = buf;
        ZeroPad(piece, precision);
        return true;
      }
      case 'f':
      case 'n':
      case 'e':
      case 'g': {
        // Only kFloat arguments qualify, so an integer given for "%f" fails instead of being
        // converted.
        if (a.kind() != FormatArg::Kind::kFloat) {
          return false;
        }
        double v = a.AsFloat();
        if (type == 'f' || type == 'n') {
          piece = Printf("%.*f", precision < 0 ? 2 : precision, v);
          if (type == 'n') {
            piece = Grouped(piece);
          }
        } else if (type == 'e') {
          // precision counts all significant digits and is clamped to 1..18, so "%.0e" of 5.0
          // prints "5E+000"; the default is 15.
          piece = Scientific(v, precision < 0 ? 15 : std::clamp(precision, 1, 18));
        } else {
          piece = Printf("%.*G", precision < 0 ? 15 : precision, v);
        }
        return true;
      }
      case 's':
        if (a.kind() != FormatArg::Kind::kString) {
          return false;
        }
        piece = a.AsString();
        // Precision truncates the string to that many bytes.
        if (precision >= 0 && piece.size() > static_cast<std::size_t>(precision)) {
          piece.resize(static_cast<std::size_t>(precision));
        }
        return true;
      default:
        return false;
    }
  }

  std::string_view fmt_;
  FormatArgs args_;
  std::size_t next_ = 0;
};

}  // namespace

std::optional<std::string> FormatOrNull(std::string_view fmt, FormatArgs args) {
  std::string out;
  out.reserve(fmt.size() + 32);
  if (!Formatter(fmt, args).Run(out)) {
    return std::nullopt;
  }
  return out;
}

std::string Format(std::string_view fmt, FormatArgs args) {
  std::optional<std::string> out = FormatOrNull(fmt, args);
  if (!out) {
    // The message embeds the whole format text.
    throw EConvertError("Format '" + std::string(fmt) + "' invalid or incompatible with argument");
  }
  return *std::move(out);
}

}  // namespace qv
