/*
 * Converts a TGUID to and from its 38-character braced text and to and from a 16-byte record. The
 * parser walks the text with a shared position, using Expect for each separator and ReadHex for
 * each field, and fails on the first mismatch; StringToGUID turns that failure into EConvertError.
 * In the byte form, D1, D2 and D3 are stored low byte first and the eight D4 bytes as they are.
 */
#include "platform/rtl/guid.h"

#include <cstdio>

#include "platform/rtl/exception.h"

namespace qv {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1;
}

// Reads exactly `digits` hex digits from pos, most significant first, in either letter case; pos
// still advances when it fails, but callers give up at that point.
bool ReadHex(std::string_view text, std::size_t& pos, int digits, std::uint64_t& out) {
  out = 0;
  for (int k = 0; k < digits; ++k) {
    if (pos >= text.size())
      return false;
    int d = HexDigit(text[pos++]);
    if (d < 0)
      return false;
    out = out * 16 + static_cast<std::uint64_t>(d);
  }
  return true;
}

bool Expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c)
    return false;
  ++pos;
  return true;
}

}  // namespace

std::string GUIDToString(const TGUID& g) {
  char buf[40];
  // Writes the hex digits in uppercase; the 38 characters and the terminator fit the 40-byte
  // buffer.
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.D1, g.D2,
                g.D3, g.D4[0], g.D4[1], g.D4[2], g.D4[3], g.D4[4], g.D4[5], g.D4[6], g.D4[7]);
  return buf;
}

bool TryStringToGUID(std::string_view text, TGUID& out) {
  // 38 is two braces, 32 hex digits and four dashes, so once the closing '}' matches nothing can
  // follow it.
  if (text.size() != 38)
    return false;
  std::size_t pos = 0;
  std::uint64_t v = 0;
  // Filled locally and copied to out only after the closing brace matches, so out is untouched on
  // failure.
  TGUID g;
  if (!Expect(text, pos, '{') || !ReadHex(text, pos, 8, v))
    return false;
  g.D1 = static_cast<std::uint32_t>(v);
  if (!Expect(text, pos, '-') || !ReadHex(text, pos, 4, v))
    return false;
  g.D2 = static_cast<std::uint16_t>(v);
  if (!Expect(text, pos, '-') || !ReadHex(text, pos, 4, v))
    return false;
  g.D3 = static_cast<std::uint16_t>(v);
  if (!Expect(text, pos, '-'))
    return false;
  for (int k = 0; k < 8; ++k) {
    // The fourth group holds D4[0] and D4[1], so a dash comes before D4[2].
    if (k == 2 && !Expect(text, pos, '-'))
      return false;
    if (!ReadHex(text, pos, 2, v))
      return false;
    g.D4[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(v);
  }
  if (!Expect(text, pos, '}'))
    return false;
  out = g;
  return true;
}

TGUID StringToGUID(std::string_view text) {
  TGUID g;
  if (!TryStringToGUID(text, g)) {
    throw EConvertError("'" + std::string(text) + "' is not a valid GUID value");
  }
  return g;
}

void GUIDToBytes(const TGUID& g, std::uint8_t out[16]) {
  // Little-endian: a D1 of 0x12345678 gives the bytes 78 56 34 12.
  for (int k = 0; k < 4; ++k)
    out[k] = static_cast<std::uint8_t>(g.D1 >> (8 * k));
  for (int k = 0; k < 2; ++k)
    out[4 + k] = static_cast<std::uint8_t>(g.D2 >> (8 * k));
  for (int k = 0; k < 2; ++k)
    out[6 + k] = static_cast<std::uint8_t>(g.D3 >> (8 * k));
  for (int k = 0; k < 8; ++k)
    out[8 + k] = g.D4[static_cast<std::size_t>(k)];
}

TGUID GUIDFromBytes(const std::uint8_t in[16]) {
  TGUID g;
  // ORs each byte in at its shift, low byte first, mirroring GUIDToBytes.
  for (int k = 0; k < 4; ++k)
    g.D1 |= static_cast<std::uint32_t>(in[k]) << (8 * k);
  for (int k = 0; k < 2; ++k)
    g.D2 = static_cast<std::uint16_t>(g.D2 | (in[4 + k] << (8 * k)));
  for (int k = 0; k < 2; ++k)
    g.D3 = static_cast<std::uint16_t>(g.D3 | (in[6 + k] << (8 * k)));
  for (int k = 0; k < 8; ++k)
    g.D4[static_cast<std::size_t>(k)] = in[8 + k];
  return g;
}

}  // namespace qv
