#pragma once
// The engine's field types: how each type code is held in a column and in a record image.
//
//   const DsTypeInfo* info = FindDsType(DS_TYPE_INT32);   // kFixed, width 4
//   uint32_t length = RecordImageLength(field);            // bytes of the value in an image
//
// A field's values live in one of three shapes: fixed-width (the value in its record-image
// form, `width` bytes per row), variable-length (bytes in an arena addressed by 64-bit
// offsets) or none (an object field, whose children hold the values). The record-image form
// of each type is the dataset base's native form:
//
//   string (1)        units + 1 bytes, 8-bit text zero-terminated (arena: the text, no zero)
//   wide string (26)  2 + 2 * units bytes: 16-bit byte count, UTF-16LE (arena: UTF-16LE)
//   wide (4103)       2 + units bytes, the same with `units` counting bytes
//   var bytes (15)    2 + units bytes: 16-bit byte count, the bytes (arena: the bytes)
//   blob (3)          8 bytes: the value's 64-bit byte length (arena: the bytes)
//   bytes (9)         units bytes
//   others            the width in the table of ds_types.cpp (int16 2, date 4, BCD 34, ...)

#include <cstdint>
#include <string_view>

namespace qv::dsengine {

enum class DsShape : std::uint8_t { kFixed, kText8, kWide, kVarBytes, kBlob, kObject };

struct DsTypeInfo {
  std::uint32_t type;
  DsShape shape;
  std::uint32_t width;  // fixed-width types; 0 where the units decide (bytes) or variable
  std::string_view name;
};

// nullptr for a type code the engine does not hold.
const DsTypeInfo* FindDsType(std::uint32_t type);

// What the engine knows of one field: the packet's declaration plus the derived layout.
struct DsFieldDecl {
  std::uint32_t type = 0;
  std::uint32_t sub_type = 0;
  std::uint32_t units1 = 0;
  std::uint32_t units2 = 0;
  std::uint32_t attributes = 0;
  std::uint32_t child_count = 0;
};

// Checks the units of a declaration; returns an explanation, or an empty view when valid.
std::string_view CheckFieldDecl(const DsFieldDecl& decl);

// Bytes per row in a fixed-width column (0 for variable-length and object fields).
// REQUIRES: CheckFieldDecl(decl) is empty.
std::uint32_t ColumnWidth(const DsFieldDecl& decl);
// Bytes of the value in a record image. REQUIRES: CheckFieldDecl(decl) is empty.
std::uint32_t RecordImageLength(const DsFieldDecl& decl);
// The longest value a variable-length field holds, in arena bytes (UINT64_MAX for blobs).
std::uint64_t MaxVariableBytes(const DsFieldDecl& decl);
DsShape ShapeOf(std::uint32_t type);

}  // namespace qv::dsengine
