#pragma once
// Text in the engine: decoding 8-bit text by its code page, the one case fold, and the
// comparisons that indexes, key searches and filters share.
//
//   TextCodec codec;                                   // UTF-8
//   if (!codec.SetCodePage(1252)) { ... unsupported ... }
//   int c = CompareText8(codec, true, a, b);           // case-insensitive
//
// Case-sensitive comparisons are ordinal: 8-bit text byte by byte (unsigned), wide text by
// UTF-16 code unit; a shorter text that is a prefix of the longer sorts first.
// Case-insensitive comparisons decode both texts to code points (8-bit text through its code
// page, UTF-8 or a single-byte page; wide text from UTF-16, a lone surrogate standing for
// itself), fold each code point by Unicode simple case folding, and compare the folded code
// points in order. Ill-formed UTF-8 decodes to U+FFFD per bad byte.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace qv::dsengine {

using Bytes = std::span<const std::uint8_t>;

class TextCodec {
 public:
  TextCodec() = default;  // UTF-8
  // Chooses the code page of 8-bit text; false (unchanged) when it is neither UTF-8 (65001)
  // nor a single-byte code page the converter library knows.
  bool SetCodePage(std::uint32_t code_page);
  std::uint32_t CodePage() const { return code_page_; }
  bool IsUtf8() const { return utf8_; }
  // Decodes the code point at text[i] and advances i. REQUIRES: i < text.size().
  char32_t Next(Bytes text, std::size_t& i) const;

 private:
  std::uint32_t code_page_ = 65001;
  bool utf8_ = true;
  std::array<char32_t, 256> table_{};
};

char32_t FoldCase(char32_t c);

// Ordinal or folded comparison of 8-bit text; <0, 0, >0.
int CompareText8(const TextCodec& codec, bool case_insensitive, Bytes a, Bytes b);
// Ordinal or folded comparison of UTF-16LE text given as bytes (odd trailing byte ignored).
int CompareWide(bool case_insensitive, Bytes a, Bytes b);
// Names (UTF-8) compare with the fold: index names, optional parameter names.
bool SameName(std::string_view a, std::string_view b);

// 64-bit prefixes that keep the order of the comparisons above: prefix(a) < prefix(b)
// implies a < b. Equal prefixes decide nothing.
std::uint64_t TextPrefix8(const TextCodec& codec, bool case_insensitive, Bytes text);
std::uint64_t WidePrefix(bool case_insensitive, Bytes text);

}  // namespace qv::dsengine
