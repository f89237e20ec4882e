// The filter evaluator's values: case-insensitive text comparison, decimals, reading a row of a
// column as a value and comparing two values.

#include <cmath>

#include "dsengine/ds_filter_internal.h"

namespace qv::dsengine::dsfilter {

// ---------------------------------------------------------------------------------------------
// Text: 8-bit text folded by the table, wide text by Unicode simple case folding.

// -1, 0 or 1.
int CompareText(const TextRef& a, const TextRef& b, bool fold) {
  // When both sides are 8-bit, the bytes are compared up to the shorter length, and the lengths
  // break a tie. Folding looks each byte up in the table, so two bytes that the table maps to the
  // same entry compare equal.
  if (!a.wide && !b.wide) {
    const std::uint64_t m = std::min(a.n, b.n);
    if (!fold) {
      // When the shorter side is empty, m is 0, no bytes are read, and the length check below
      // decides.
      const int c = m == 0 ? 0 : std::memcmp(a.p, b.p, m);
      if (c != 0)
        return c < 0 ? -1 : 1;
    } else {
      const auto& f = Tables().fold;
      for (std::uint64_t i = 0; i < m; ++i) {
        if (f[a.p[i]] != f[b.p[i]])
          return f[a.p[i]] < f[b.p[i]] ? -1 : 1;
      }
    }
    // If the common part is equal, the shorter text is less. For example, "ab" against "abc" gives
    // -1.
    return a.n == b.n ? 0 : (a.n < b.n ? -1 : 1);
  }
  // For wide or mixed text, i and j move separately. Next is handed the index and the loop ends
  // only if it advances it, so the two sides can move by different amounts.
  std::uint64_t i = 0;
  std::uint64_t j = 0;
  while (i < a.n && j < b.n) {
    std::uint32_t x;
    std::uint32_t y;
    if (!fold) {
      // Without folding, comparison is unit by unit, so the order follows raw unit values.
      x = a.Unit(i++);
      y = b.Unit(j++);
    } else {
      x = FoldCodePoint(a.Next(i));
      y = FoldCodePoint(b.Next(j));
    }
    if (x != y)
      return x < y ? -1 : 1;
  }
  // If one side still has units left, it is the longer one and sorts after the other.
  if (i < a.n)
    return 1;
  return j < b.n ? -1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Decimals: precision byte, sign-and-places byte, then the digits two per byte.

bool DecodeDecimal(const std::uint8_t* p, std::uint64_t size, Decimal& out) {
  // Both header bytes must be present before anything else is read.
  if (size < 2)
    return false;
  const int precision = p[0];
  const int places = p[1] & 0x3F;
  // Precision is capped at 64, the size of raw. The digits need (precision + 1) / 2 bytes after
  // the header, so precision 5 needs 2 + 3 = 5 bytes.
  if (precision > 64 || places > precision ||
      2 + static_cast<std::uint64_t>(precision + 1) / 2 > size)
    return false;
  std::array<std::uint8_t, 64> raw{};
  for (int k = 0; k < precision; ++k) {
    // Digit k is the high nibble of byte k/2 when k is even and the low nibble when k is odd. Any
    // nibble above 9 rejects the value.
    const std::uint8_t byte = p[2 + k / 2];
    raw[k] = static_cast<std::uint8_t>(k % 2 == 0 ? byte >> 4 : byte & 0x0F);
    if (raw[k] > 9)
      return false;
  }
  // Leading integer zeros and trailing fraction zeros are dropped, so equal values get the same
  // digits. For example, precision 5, places 2 and digits 0 1 2 3 0 give int_len 3, first 1 and
  // last 4. The result is int_digits 2, count 3 and digits 1 2 3, which is 12.3.
  int first = 0;
  const int int_len = precision - places;
  while (first < int_len && raw[first] == 0)
    ++first;
  int last = precision;
  while (last > int_len && raw[last - 1] == 0)
    --last;
  out.int_digits = int_len - first;
  out.count = last - first;
  std::copy(raw.begin() + first, raw.begin() + last, out.digits.begin());
  // A zero has count 0 and is never marked negative, so a signed zero equals zero.
  out.negative = (p[1] & 0x80) != 0 && out.count > 0;
  return true;
}

// This relies on DecodeDecimal's form: with no leading zeros, more integer digits means a larger
// magnitude. The digits are then read from most significant, and for negatives every result is
// flipped.
int CompareDecimal(const Decimal& a, const Decimal& b) {
  if (a.negative != b.negative)
    return a.negative ? -1 : 1;
  const int sign = a.negative ? -1 : 1;
  if (a.int_digits != b.int_digits)
    return a.int_digits < b.int_digits ? -sign : sign;
  const int m = std::min(a.count, b.count);
  for (int k = 0; k < m; ++k) {
    if (a.digits[k] != b.digits[k])
      return a.digits[k] < b.digits[k] ? -sign : sign;
  }
  if (a.count == b.count)
    return 0;
  // With equal common digits, the longer one has an extra nonzero fraction tail. For example, 1.25
  // against 1.2 makes 1.25 larger in magnitude.
  return a.count < b.count ? -sign : sign;
}

long double DecimalValue(const Decimal& d) {
  long double v = 0;
  for (int k = 0; k < d.count; ++k)
    v = v * 10 + d.digits[k];
  // Scale is the number of fraction digits. For digits 1 2 3 with int_digits 2, v is 123 and scale
  // is 1, giving 12.3.
  const int scale = d.count - d.int_digits;
  v = scale >= 0 ? v / std::pow(10.0L, scale) : v * std::pow(10.0L, -scale);
  return d.negative ? -v : v;
}

// Width 0 marks a variable-length column read through offsets and arena; any other width means the
// fixed buffer. Returning false means the evaluator cannot read this column. Some cases set out
// before returning false.
bool ColumnKind(const DsColumnData& c, ColKind& out) {
  const std::uint32_t w = c.width;
  const bool var = w == 0;
  if (var ? (c.offsets == nullptr || c.arena == nullptr) : c.fixed == nullptr)
    return false;
  // Only widths 1, 2, 4 and 8 choose a kind. Any other width fails, including 0 for variable
  // columns.
  auto by_width = [&](ColKind k1, ColKind k2, ColKind k4, ColKind k8) {
    switch (w) {
      case 1:
        out = k1;
        return true;
      case 2:
        out = k2;
        return true;
      case 4:
        out = k4;
        return true;
      case 8:
        out = k8;
        return true;
      default:
        return false;
    }
  };
  switch (c.field_type) {
    case 1:
      out = var ? ColKind::kText8Var : ColKind::kText8Fixed;
      return true;
    case 26:
    case 0x1007:
      // A fixed wide column needs at least the 2-byte length prefix that ReadColumn reads.
      if (!var && w < 2)
        return false;
      out = var ? ColKind::kText16Var : ColKind::kText16Fixed;
      return true;
    case 3:
      if (c.sub_type == 22 || c.sub_type == 24 || c.sub_type == 33)
        out = var ? ColKind::kText8Var : ColKind::kText8Fixed;
      else if (c.sub_type == 32)
        out = var ? ColKind::kText16Var : ColKind::kText16Fixed;
      else
        out = var ? ColKind::kBytesVar : ColKind::kBytesFixed;
      return var || c.sub_type != 32 || w >= 2;
    case 9:
      out = var ? ColKind::kBytesVar : ColKind::kBytesFixed;
      return true;
    case 15:
      if (!var && w < 2)
        return false;
      out = var ? ColKind::kBytesVar : ColKind::kBytesPrefixed;
      return true;
    case 2:
      out = ColKind::kDate;
      return w == 4;
    case 10:
      out = ColKind::kTime;
      return w == 4;
    case 11:
      out = ColKind::kDateTime;
      return w == 8;
    case 24:
    case 36:
      out = ColKind::kTimeStamp;
      return w >= 16;
    case 4:
      return by_width(ColKind::kBool, ColKind::kBool, ColKind::kBool, ColKind::kBool);
    case 5:
    case 6:
    case 18:
    case 19:
    case 28:
      return by_width(ColKind::kInt8, ColKind::kInt16, ColKind::kInt32, ColKind::kInt64);
    case 12:
    case 13:
    case 29:
      // An 8-byte column of these types is read as kInt64, so it is loaded signed.
      return by_width(ColKind::kUInt8, ColKind::kUInt16, ColKind::kUInt32, ColKind::kInt64);
    case 7:
    case 27:
      if (w == 4) {
        out = ColKind::kSingle;
        return true;
      }
      out = ColKind::kDouble;
      return w == 8;
    case 14:
      if (w == 8) {
        out = ColKind::kDouble;
        return true;
      }
      out = ColKind::kLongDouble;
      // Only widths 10 and 16 are accepted for kLongDouble.
      return w == 10 || w == 16;
    case 8:
    case 25:
      out = ColKind::kDecimal;
      return w >= 2;
    default:
      return false;
  }
}

// Reads row `row` of a column whose kind is `k`.
Value ReadColumn(const DsColumnData& c, ColKind k, std::uint64_t row) {
  Value v;
  // A blank row comes back as a default Value with nothing filled in.
  if (IsBlank(c, row))
    return v;
  const std::uint8_t* f = c.fixed + row * c.width;
  switch (k) {
    case ColKind::kText8Var:
    case ColKind::kText16Var:
    case ColKind::kBytesVar: {
      // Row r spans offsets[r] up to offsets[r + 1]. A pair that goes backwards gives length 0.
      const std::uint64_t begin = c.offsets[row];
      const std::uint64_t end = c.offsets[row + 1];
      v.p = c.arena + begin;
      v.n = end >= begin ? end - begin : 0;
      v.kind = k == ColKind::kText8Var   ? VK::kText8
               : k == ColKind::kBytesVar ? VK::kBytes
                                         : VK::kText16;
      // Wide length is counted in units, so the byte length is halved and an odd trailing byte is
      // dropped.
      if (v.kind == VK::kText16)
        v.n /= 2;
      return v;
    }
    case ColKind::kText8Fixed: {
      // Fixed 8-bit text ends at the first zero byte, or fills the whole width when there is none.
      const void* zero = std::memchr(f, 0, c.width);
      v.kind = VK::kText8;
      v.p = f;
      v.n = zero != nullptr ? static_cast<const std::uint8_t*>(zero) - f : c.width;
      return v;
    }
    case ColKind::kText16Fixed:
      v.kind = VK::kText16;
      v.p = f + 2;
      // The prefix is a byte count, clamped to the space after it and then halved. With width 10
      // and prefix 20, min(20, 8) is 8, which gives 4 units.
      v.n = std::min<std::uint64_t>(Load16(f), c.width - 2) / 2;
      return v;
    case ColKind::kBytesFixed:
      v.kind = VK::kBytes;
      v.p = f;
      v.n = c.width;
      return v;
    case ColKind::kBytesPrefixed:
      v.kind = VK::kBytes;
      v.p = f + 2;
      v.n = std::min<std::uint64_t>(Load16(f), c.width - 2);
      return v;
    case ColKind::kInt8:
      v.kind = VK::kInt;
      v.i = LoadAs<std::int8_t>(f);
      return v;
    case ColKind::kInt16:
      v.kind = VK::kInt;
      v.i = LoadAs<std::int16_t>(f);
      return v;
    case ColKind::kInt32:
      v.kind = VK::kInt;
      v.i = LoadAs<std::int32_t>(f);
      return v;
    case ColKind::kInt64:
      v.kind = VK::kInt;
      v.i = LoadAs<std::int64_t>(f);
      return v;
    case ColKind::kUInt8:
      v.kind = VK::kInt;
      // Unsigned kinds are zero-extended into i.
      v.i = f[0];
      return v;
    case ColKind::kUInt16:
      v.kind = VK::kInt;
      v.i = Load16(f);
      return v;
    case ColKind::kUInt32:
      v.kind = VK::kInt;
      v.i = Load32(f);
      return v;
    case ColKind::kBool: {
      // The value is true if any byte in the width is nonzero.
      bool any = false;
      for (std::uint32_t k2 = 0; k2 < c.width; ++k2)
        any = any || f[k2] != 0;
      return Value::Bool(any);
    }
    case ColKind::kSingle:
      v.kind = VK::kFloat;
      v.f = LoadAs<float>(f);
      return v;
    case ColKind::kDouble:
      v.kind = VK::kFloat;
      v.f = LoadAs<double>(f);
      return v;
    case ColKind::kLongDouble:
      v.kind = VK::kFloat;
      v.f = LoadAs<long double>(f);
      return v;
    case ColKind::kDecimal:
      v.kind = VK::kDecimal;
      // Decimals stay as raw bytes and are decoded only when compared.
      v.p = f;
      v.n = c.width;
      return v;
    case ColKind::kDate:
      v.kind = VK::kTime;
      // Dates are scaled by kMSecsPerDay, while time and datetime values are kept as loaded.
      v.f = static_cast<long double>(LoadAs<std::int32_t>(f)) * kMSecsPerDay;
      return v;
    case ColKind::kTime:
      v.kind = VK::kTime;
      v.f = LoadAs<std::int32_t>(f);
      return v;
    case ColKind::kDateTime:
      v.kind = VK::kTime;
      v.f = LoadAs<double>(f);
      return v;
    case ColKind::kTimeStamp:
      v.kind = VK::kTime;
      v.f = TimeStampMSecs(f);
      return v;
  }
  return v;
}

// Compares two non-blank values: false when they cannot be ordered against each other.
bool CompareValues(const Value& a, const Value& b, bool fold, int& out) {
  // Any two text values are compared through CompareText, even when one is 8-bit and the other
  // wide.
  if (a.IsText() && b.IsText()) {
    out = CompareText(a.Text(), b.Text(), fold);
    return true;
  }
  if (a.IsNumber() && b.IsNumber()) {
    // Bool and Int pairs compare exactly as int64, so large integers avoid the long double path.
    if ((a.kind == VK::kInt || a.kind == VK::kBool) &&
        (b.kind == VK::kInt || b.kind == VK::kBool)) {
      const std::int64_t x = a.kind == VK::kBool ? a.b : a.i;
      const std::int64_t y = b.kind == VK::kBool ? b.b : b.i;
      out = x == y ? 0 : (x < y ? -1 : 1);
      return true;
    }
    if (a.kind == VK::kDecimal && b.kind == VK::kDecimal) {
      Decimal x;
      Decimal y;
      // A decimal that fails to decode leaves the pair unordered.
      if (!DecodeDecimal(a.p, a.n, x) || !DecodeDecimal(b.p, b.n, y))
        return false;
      out = CompareDecimal(x, y);
      return true;
    }
    // Other numeric mixes compare as long double, and a NaN on either side means no order.
    const long double x = a.Number();
    const long double y = b.Number();
    if (std::isnan(x) || std::isnan(y))
      return false;
    out = x == y ? 0 : (x < y ? -1 : 1);
    return true;
  }
  if (a.kind == VK::kTime && b.kind == VK::kTime) {
    out = a.f == b.f ? 0 : (a.f < b.f ? -1 : 1);
    return true;
  }
  // Bytes compare as unsigned lexicographic order, and a proper prefix sorts first.
  if (a.kind == VK::kBytes && b.kind == VK::kBytes) {
    const std::uint64_t m = std::min(a.n, b.n);
    const int c = m == 0 ? 0 : std::memcmp(a.p, b.p, m);
    out = c != 0 ? (c < 0 ? -1 : 1) : (a.n == b.n ? 0 : (a.n < b.n ? -1 : 1));
    return true;
  }
  // Any other pairing, such as text against a number, has no order, and out is left unchanged.
  return false;
}

}  // namespace qv::dsengine::dsfilter
