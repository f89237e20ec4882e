/*
 * Holds the engine's table of field types and derives a field's storage from it: its shape, its
 * fixed column width and its length in a record image. It also checks the units of a declaration.
 * FindDsType scans the table linearly, and every other function starts from it. A type code
 * missing from the table is therefore refused by CheckFieldDecl and treated as an object field,
 * with no storage, by the layout functions.
 */
#include "dsengine/ds_types.h"

#include <array>
#include <limits>

#include "dsengine/ds_abi.h"

namespace qv::dsengine {
namespace {

// Each entry gives the type code, the shape, the fixed width and the name. The width is 0 where
// the units or a variable length decide. The two wide string codes share shape and name and differ
// only in whether units1 counts characters or bytes, which the layout functions test.
constexpr std::array<DsTypeInfo, 26> kTypes{{
    {DS_TYPE_STRING, DsShape::kText8, 0, "string"},
    {DS_TYPE_DATE, DsShape::kFixed, 4, "date"},
    {DS_TYPE_BLOB, DsShape::kBlob, 0, "blob"},
    {DS_TYPE_BOOLEAN, DsShape::kFixed, 2, "boolean"},
    {DS_TYPE_INT16, DsShape::kFixed, 2, "int16"},
    {DS_TYPE_INT32, DsShape::kFixed, 4, "int32"},
    {DS_TYPE_FLOAT, DsShape::kFixed, 8, "float"},
    {DS_TYPE_BCD, DsShape::kFixed, 34, "bcd"},
    {DS_TYPE_BYTES, DsShape::kFixed, 0, "bytes"},
    {DS_TYPE_TIME, DsShape::kFixed, 4, "time"},
    {DS_TYPE_DATETIME, DsShape::kFixed, 8, "datetime"},
    {DS_TYPE_UINT16, DsShape::kFixed, 2, "uint16"},
    {DS_TYPE_UINT32, DsShape::kFixed, 4, "uint32"},
    {DS_TYPE_EXTENDED, DsShape::kFixed, 10, "extended"},
    {DS_TYPE_VARBYTES, DsShape::kVarBytes, 0, "varbytes"},
    {DS_TYPE_INT64, DsShape::kFixed, 8, "int64"},
    {DS_TYPE_UINT64, DsShape::kFixed, 8, "uint64"},
    {DS_TYPE_ADT, DsShape::kObject, 0, "object"},
    {DS_TYPE_TIMESTAMP, DsShape::kFixed, 16, "timestamp"},
    {DS_TYPE_FMTBCD, DsShape::kFixed, 34, "fmtbcd"},
    {DS_TYPE_WIDESTRING, DsShape::kWide, 0, "widestring"},
    {DS_TYPE_SINGLE, DsShape::kFixed, 4, "single"},
    {DS_TYPE_INT8, DsShape::kFixed, 1, "int8"},
    {DS_TYPE_UINT8, DsShape::kFixed, 1, "uint8"},
    {DS_TYPE_TIMESTAMP_OFFSET, DsShape::kFixed, 20, "timestampoffset"},
    {DS_TYPE_WIDESTRING_BYTES, DsShape::kWide, 0, "widestring"},
}};

}  // namespace

const DsTypeInfo* FindDsType(std::uint32_t type) {
  for (const DsTypeInfo& info : kTypes) {
    if (info.type == type) {
      return &info;
    }
  }
  // A null result is the only sign of an unknown code. Callers either test it or go through
  // ShapeOf, which maps it to kObject.
  return nullptr;
}

DsShape ShapeOf(std::uint32_t type) {
  const DsTypeInfo* info = FindDsType(type);
  // Unknown codes fall back to kObject, so layout functions switching on the shape give them 0
  // bytes.
  return info ? info->shape : DsShape::kObject;
}

std::string_view CheckFieldDecl(const DsFieldDecl& decl) {
  const DsTypeInfo* info = FindDsType(decl.type);
  if (info == nullptr) {
    return "unknown field type";
  }
  // Unknown types are refused before this test, so child_count is checked only for known types.
  if (info->shape != DsShape::kObject && decl.child_count != 0) {
    return "only an object field has children";
  }
  switch (decl.type) {
    case DS_TYPE_STRING:
      return decl.units1 >= 1 && decl.units1 <= 65534 ? "" : "string size out of range";
    case DS_TYPE_WIDESTRING:
      return decl.units1 >= 1 && decl.units1 <= 32766 ? "" : "wide string size out of range";
    case DS_TYPE_WIDESTRING_BYTES:
      // Units count bytes of UTF-16, so the size must be even. 2 is one character and 65532 is the
      // largest even value allowed.
      return decl.units1 >= 2 && decl.units1 <= 65532 && decl.units1 % 2 == 0
                 ? ""
                 : "wide string size out of range";
    case DS_TYPE_VARBYTES:
      return decl.units1 >= 1 && decl.units1 <= 65533 ? "" : "byte size out of range";
    case DS_TYPE_BYTES:
      return decl.units1 >= 1 && decl.units1 <= 65535 ? "" : "byte size out of range";
    case DS_TYPE_BCD:
    case DS_TYPE_FMTBCD: {
      // units2 is reinterpreted as a signed 32-bit value, so a negative scale is possible.
      // Precision must be 1..64 and |scale| at most the precision. For example, precision 10 with
      // scale -3 passes, while scale 11 fails.
      const std::int64_t scale = static_cast<std::int32_t>(decl.units2);
      const std::int64_t abs_scale = scale < 0 ? -scale : scale;
      return decl.units1 >= 1 && decl.units1 <= 64 && abs_scale <= decl.units1
                 ? ""
                 : "decimal precision or scale out of range";
    }
    case DS_TYPE_ADT:
      // An object field needs at least one child. The test above already refuses children on any
      // other kind of field.
      return decl.child_count >= 1 ? "" : "an object field needs children";
    default:
      return "";
  }
}

// Bytes fields take their width from units1, because their table width is 0. For example,
// bytes(16) gives 16 and int32 gives 4. A string gives 0, since it is not kFixed.
std::uint32_t ColumnWidth(const DsFieldDecl& decl) {
  if (decl.type == DS_TYPE_BYTES) {
    return decl.units1;
  }
  const DsTypeInfo* info = FindDsType(decl.type);
  return info && info->shape == DsShape::kFixed ? info->width : 0;
}

// Examples: string(20) gives 21, one extra byte for the terminating zero. widestring(10) gives 2 +
// 20 = 22, and the byte-counted wide string with units 20 also gives 22. varbytes(100) gives 102
// and a blob gives its 8-byte length.
std::uint32_t RecordImageLength(const DsFieldDecl& decl) {
  switch (ShapeOf(decl.type)) {
    case DsShape::kFixed:
      return ColumnWidth(decl);
    case DsShape::kText8:
      return decl.units1 + 1;
    case DsShape::kWide:
      return 2 + (decl.type == DS_TYPE_WIDESTRING ? 2 * decl.units1 : decl.units1);
    case DsShape::kVarBytes:
      return 2 + decl.units1;
    case DsShape::kBlob:
      return 8;
    case DsShape::kObject:
      return 0;
  }
  return 0;
}

// Counts arena bytes only, without length prefix or zero: string(20) gives 20 and widestring(10)
// gives 20. Blobs have no bound. Fixed and object fields give 0.
std::uint64_t MaxVariableBytes(const DsFieldDecl& decl) {
  switch (ShapeOf(decl.type)) {
    case DsShape::kText8:
    case DsShape::kVarBytes:
      return decl.units1;
    case DsShape::kWide:
      return decl.type == DS_TYPE_WIDESTRING ? 2ull * decl.units1 : decl.units1;
    case DsShape::kBlob:
      return std::numeric_limits<std::uint64_t>::max();
    default:
      return 0;
  }
}

}  // namespace qv::dsengine
