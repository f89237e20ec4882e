#pragma once
// Formatted strings in the printf-like form the message tables use.
//
//   Format("Value [%s] is out of [%s] data type range", {"12", "BCD(5,2)"})
//
// A directive is "%" [index ":"] ["-"] [width] ["." precision] type, with the types
//   d  signed or unsigned integer            u  unsigned integer (a negative one wraps to 32 bits)
//   f  fixed point (precision default 2)     e  scientific, 15 digits, "E+ddd"
//   g  general (15 digits)
//   n  fixed point with thousands separators  x  hexadecimal integer
//   s  string                                 %% a percent sign
// An argument of the wrong kind, a missing argument or an unknown directive throws
// EConvertError; FormatOrNull returns nullopt instead.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/rtl/exception.h"

namespace qv {

// One tagged format argument: an integer, a floating-point number or a text.
class FormatArg {
 public:
  enum class Kind : std::uint8_t { kInt, kUInt, kFloat, kString };

  FormatArg(int v) : kind_(Kind::kInt), int_(v) {}
  FormatArg(long v) : kind_(Kind::kInt), int_(v) {}
  FormatArg(long long v) : kind_(Kind::kInt), int_(v) {}
  FormatArg(unsigned v) : kind_(Kind::kUInt), uint_(v) {}
  FormatArg(unsigned long v) : kind_(Kind::kUInt), uint_(v) {}
  FormatArg(unsigned long long v) : kind_(Kind::kUInt), uint_(v) {}
  FormatArg(double v) : kind_(Kind::kFloat), float_(v) {}
  FormatArg(long double v) : kind_(Kind::kFloat), float_(static_cast<double>(v)) {}
  FormatArg(std::string_view v) : kind_(Kind::kString), str_(v) {}
  FormatArg(const std::string& v) : kind_(Kind::kString), str_(v) {}
  FormatArg(const char* v) : kind_(Kind::kString), str_(v ? v : "") {}

  Kind kind() const { return kind_; }
  std::int64_t AsInt() const { return int_; }
  std::uint64_t AsUInt() const { return uint_; }
  double AsFloat() const { return float_; }
  const std::string& AsString() const { return str_; }
  bool IsInteger() const { return kind_ == Kind::kInt || kind_ == Kind::kUInt; }

 private:
  Kind kind_;
  std::int64_t int_ = 0;
  std::uint64_t uint_ = 0;
  double float_ = 0;
  std::string str_;
};

using FormatArgs = std::span<const FormatArg>;

// Formats `fmt` with `args`. Throws EConvertError when they do not fit.
std::string Format(std::string_view fmt, FormatArgs args);
inline std::string Format(std::string_view fmt, std::initializer_list<FormatArg> args) {
  return Format(fmt, FormatArgs(args.begin(), args.size()));
}

// As Format, but answers nullopt where Format would throw.
std::optional<std::string> FormatOrNull(std::string_view fmt, FormatArgs args);

}  // namespace qv
