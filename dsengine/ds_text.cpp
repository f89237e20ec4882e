/*
 * Decodes and compares the engine's text. TextCodec turns 8-bit text into code points, either
 * through a built-in UTF-8 decoder or through a 256-entry table that SetCodePage fills once from
 * an ICU single-byte converter. Case-sensitive comparisons work on raw bytes or UTF-16 units.
 * Case-insensitive comparisons decode one code point at a time on each side, pass both through
 * FoldCase, and compare the results. The prefix functions pack the first bytes, units or folded
 * code points into a 64-bit key that keeps the same order, so callers can order by the key before
 * doing a full compare.
 */
#include "dsengine/ds_text.h"

#include <unicode/uchar.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace qv::dsengine {
namespace {

// Deleter for unique_ptr, so an opened converter is closed on every way out of SetCodePage's loop,
// including the continue taken after a rejected converter.
struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// Decodes one UTF-8 sequence at text[i]. Any fault yields U+FFFD and advances i by exactly one
// byte: a bad lead byte, truncation, a bad continuation byte, an overlong form, a surrogate, or a
// value above U+10FFFF. Decoding then starts again at the next byte. For example, E2 82 AC gives
// 0x20AC and advances i by 3.
char32_t DecodeUtf8(Bytes text, std::size_t& i) {
  const std::uint8_t b0 = text[i];
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int extra = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // C0 and C1 are excluded here because they could only start overlong two-byte forms. Lead bytes
  // F5 and above would encode values beyond U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    extra = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    extra = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    extra = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  // The last continuation byte sits at i + extra, which must lie inside the text. For example,
  // with size 2, i 0 and lead E2, index 2 is needed, so the sequence counts as truncated.
  if (i + static_cast<std::size_t>(extra) >= text.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k <= extra; ++k) {
    const std::uint8_t b = text[i + k];
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // The min test rejects overlong forms: E0 80 80 decodes to 0, which is below 0x800. The other
  // tests reject encoded surrogates and values above U+10FFFF, such as F4 90 80 80, which gives
  // 0x110000.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += static_cast<std::size_t>(extra) + 1;
  return cp;
}

// Reads the k-th 16-bit unit through memcpy, so the byte span needs no particular alignment.
std::uint16_t Unit(Bytes text, std::size_t k) {
  std::uint16_t u;
  std::memcpy(&u, text.data() + 2 * k, 2);
  return u;
}

// Decodes one code point from 16-bit units; k counts units and units is their number. A high
// surrogate followed by a low one combines: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
// 0x1F600. Any other surrogate is returned as it stands.
char32_t DecodeUtf16(Bytes text, std::size_t units, std::size_t& k) {
  const std::uint16_t u = Unit(text, k++);
  // k has already moved past u, so the test k < units checks that a following unit exists before
  // it is read.
  if (u >= 0xD800 && u <= 0xDBFF && k < units) {
    const std::uint16_t v = Unit(text, k);
    if (v >= 0xDC00 && v <= 0xDFFF) {
      ++k;
      return 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (v - 0xDC00);
    }
  }
  return u;
}

int Sign(std::int64_t d) {
  return d < 0 ? -1 : (d > 0 ? 1 : 0);
}

}  // namespace

// Code page 65001 switches to the UTF-8 path and leaves the old table untouched. Any other page is
// looked up under the three name prefixes in turn, and the first converter whose longest character
// is one byte is accepted. Each of the 256 bytes is converted alone. Only the first UTF-16 unit of
// the result is kept, and a byte the converter rejects maps to U+FFFD. The members change only
// once a full table exists, so a false result leaves the codec as it was.
bool TextCodec::SetCodePage(std::uint32_t code_page) {
  if (code_page == 65001) {
    code_page_ = code_page;
    utf8_ = true;
    return true;
  }
  for (const char* prefix : {"windows-", "ibm-", "cp"}) {
    UErrorCode status = U_ZERO_ERROR;
    const std::string name = prefix + std::to_string(code_page);
    std::unique_ptr<UConverter, ConverterCloser> conv(ucnv_open(name.c_str(), &status));
    if (U_FAILURE(status) || !conv || ucnv_getMaxCharSize(conv.get()) != 1) {
      continue;
    }
    std::array<char32_t, 256> table{};
    for (int b = 0; b < 256; ++b) {
      const char in = static_cast<char>(b);
      UChar out[4];
      status = U_ZERO_ERROR;
      // Resets the converter before each byte so that no state left from the previous byte affects
      // this one.
      ucnv_reset(conv.get());
      const std::int32_t n = ucnv_toUChars(conv.get(), out, 4, &in, 1, &status);
      table[b] = (U_SUCCESS(status) && n >= 1) ? out[0] : 0xFFFD;
    }
    code_page_ = code_page;
    utf8_ = false;
    table_ = table;
    return true;
  }
  return false;
}

char32_t TextCodec::Next(Bytes text, std::size_t& i) const {
  if (utf8_) {
    return DecodeUtf8(text, i);
  }
  // In table mode every byte is exactly one code point, so i always advances by one.
  return table_[text[i++]];
}

// ASCII is folded inline as a fast path. Everything else goes through ICU's default simple case
// folding, which maps for example U+00C4 to U+00E4.
char32_t FoldCase(char32_t c) {
  if (c < 0x80) {
    return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  }
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

// Case-sensitive: memcmp over the common length, then the shorter text sorts first, so "ab" <
// "abc". The n == 0 test means memcmp is never called with an empty span's pointer.
// Case-insensitive: both texts advance one code point at a time, so texts of different byte
// lengths can still compare equal.
int CompareText8(const TextCodec& codec, bool case_insensitive, Bytes a, Bytes b) {
  if (!case_insensitive) {
    const std::size_t n = std::min(a.size(), b.size());
    const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
    if (c != 0) {
      return c < 0 ? -1 : 1;
    }
    return Sign(static_cast<std::int64_t>(a.size()) - static_cast<std::int64_t>(b.size()));
  }
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const char32_t x = FoldCase(codec.Next(a, i));
    const char32_t y = FoldCase(codec.Next(b, j));
    if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  // bool minus bool gives -1, 0 or 1. For example, a used up while b still has bytes gives 0 - 1 =
  // -1.
  return (i < a.size()) - (j < b.size());
}

// Lengths are counted in whole units, so an odd trailing byte is never read. The case-sensitive
// loop compares raw units, so a surrogate pair sorts by its unit values. The case-insensitive loop
// first combines pairs into code points.
int CompareWide(bool case_insensitive, Bytes a, Bytes b) {
  const std::size_t na = a.size() / 2;
  const std::size_t nb = b.size() / 2;
  std::size_t i = 0;
  std::size_t j = 0;
  if (!case_insensitive) {
    for (; i < na && j < nb; ++i, ++j) {
      const std::uint16_t x = Unit(a, i);
      const std::uint16_t y = Unit(b, j);
      if (x != y) {
        return x < y ? -1 : 1;
      }
    }
    return (i < na) - (j < nb);
  }
  while (i < na && j < nb) {
    const char32_t x = FoldCase(DecodeUtf16(a, na, i));
    const char32_t y = FoldCase(DecodeUtf16(b, nb, j));
    if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  return (i < na) - (j < nb);
}

// A default-constructed TextCodec is UTF-8, so names are always decoded as UTF-8 whatever the code
// page of the data. The static codec is built once and only read afterwards.
bool SameName(std::string_view a, std::string_view b) {
  static const TextCodec kUtf8;
  const Bytes x(reinterpret_cast<const std::uint8_t*>(a.data()), a.size());
  const Bytes y(reinterpret_cast<const std::uint8_t*>(b.data()), b.size());
  return CompareText8(kUtf8, true, x, y) == 0;
}

// Case-sensitive: the first 8 bytes go in big-endian order and missing bytes count as 0, so the
// key keeps memcmp's order. For example, "ab" becomes 0x6162000000000000, which sorts below "abc".
std::uint64_t TextPrefix8(const TextCodec& codec, bool case_insensitive, Bytes text) {
  std::uint64_t prefix = 0;
  if (!case_insensitive) {
    for (std::size_t k = 0; k < 8; ++k) {
      prefix = (prefix << 8) | (k < text.size() ? text[k] : 0u);
    }
    return prefix;
  }
  // Three folded code points of 21 bits each; a missing one counts as 0, below every
  // code point but U+0000, which sorts equal and leaves the decision to the full compare.
  std::size_t i = 0;
  for (int k = 0; k < 3; ++k) {
    const char32_t c = i < text.size() ? FoldCase(codec.Next(text, i)) : 0;
    // The first code point ends up in the top bits, so keys order by the first folded code point,
    // then the second, then the third. 3 × 21 = 63 bits fit in the key.
    prefix = (prefix << 21) | (c & 0x1FFFFF);
  }
  return prefix;
}

// The same scheme for UTF-16: case-sensitively four raw units of 16 bits each, a missing unit
// counting as 0; case-insensitively three folded code points of 21 bits each.
std::uint64_t WidePrefix(bool case_insensitive, Bytes text) {
  const std::size_t n = text.size() / 2;
  std::uint64_t prefix = 0;
  if (!case_insensitive) {
    for (std::size_t k = 0; k < 4; ++k) {
      prefix = (prefix << 16) | (k < n ? Unit(text, k) : 0u);
    }
    return prefix;
  }
  std::size_t i = 0;
  for (int k = 0; k < 3; ++k) {
    const char32_t c = i < n ? FoldCase(DecodeUtf16(text, n, i)) : 0;
    prefix = (prefix << 21) | (c & 0x1FFFFF);
  }
  return prefix;
}

}  // namespace qv::dsengine
