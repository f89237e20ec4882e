#pragma once
// GUID records and their registry text form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

struct TGUID {
  std::uint32_t D1 = 0;
  std::uint16_t D2 = 0;
  std::uint16_t D3 = 0;
  std::array<std::uint8_t, 8> D4{};

  friend constexpr bool operator==(const TGUID&, const TGUID&) = default;
  bool IsNull() const { return *this == TGUID{}; }
};

// The braced upper-case registry form.
std::string GUIDToString(const TGUID& guid);
// Parses the braced form (hex digits in either case). Throws EConvertError on other text.
TGUID StringToGUID(std::string_view text);
// As StringToGUID, answering false instead of throwing.
bool TryStringToGUID(std::string_view text, TGUID& out);

// The 16 bytes of a GUID record: D1, D2, D3 little-endian, then D4.
void GUIDToBytes(const TGUID& guid, std::uint8_t out[16]);
TGUID GUIDFromBytes(const std::uint8_t in[16]);

}  // namespace qv
