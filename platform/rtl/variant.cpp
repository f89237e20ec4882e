#include "platform/rtl/variant.h"

#include <array>

namespace qv {

std::string_view VariantKindName(VariantKind kind) {
  static constexpr std::array<std::string_view, 23> kNames = {
      "Empty",         "Null",     "Boolean", "ShortInt",     "SmallInt",       "Integer",
      "Int64",         "Byte",     "Word",    "LongWord",     "UInt64",         "Single",
      "Double",        "Currency", "Date",    "String",       "UnicodeString",  "Array Byte",
      "Array Variant", "Unknown",  "FMTBcd",  "SQLTimeStamp", "SQLTimeInterval"};
  auto i = static_cast<std::size_t>(kind);
  return i < kNames.size() ? kNames[i] : std::string_view("Unknown");
}

}  // namespace qv
