#pragma once
// The data packet (".cds"): the engine's whole data set in one block of bytes, and its one-pass
// reader and its writer.
//
//   PacketView view = ParsePacket(bytes);        // validates everything; PacketError if damaged
//   const PacketColumn& c = view.columns[0];     // field 1: pointers into `bytes`, no copy
//   std::vector<std::uint8_t> again = SerializePacket(view);   // the same bytes
//
// Layout (little-endian; every section starts at a multiple of 8 from the packet's start):
//
//   header, 64 bytes
//     0  8  magic "QVCDS\r\n\x1A"
//     8  4  format version (1)
//    12  4  header size (64)
//    16  8  total size of the packet in bytes
//    24  4  code page of 8-bit text (65001 = UTF-8)
//    28  4  number of sections
//    32  8  number of rows (at most 0xFFFFFFFE)
//    40  8  offset of the section table
//    48 16  zero
//   section table: per section 24 bytes: kind (4), field number (4, 0 for the non-column
//     kinds), offset (8), size (8). Sections lie inside the packet, after the table, and do
//     not overlap (an empty section may share its offset with the next one).
//   kFields (one): field count (4), then per field in pre-order: name length (2), the full
//     UTF-8 name, type code (4), subtype (4), first unit (4), second unit (4), attributes
//     (4), number of direct children (4; object fields only, at least 1). Object fields
//     nest at most kMaxFieldDepth deep.
//   kParams (at most one): count (4), then per parameter: field number (4, 0 = the data
//     set), value type (4, 1..63), name length (2), the UTF-8 name, value length (4), value.
//   kIndexes (at most one): count (4), then per index: name length (2, 1..31), the UTF-8
//     name, flags (4; bit 0 unique), field count (4, 1..16), then per field: field number
//     (4), flags (4; bit 0 descending, bit 1 case-insensitive).
//   Per field that holds values (not an object field), in stored row order:
//     kNulls    ceil(rows / 64) 64-bit words; bit r (word r / 64, bit r % 64) set = row r blank
//     kFixed    rows * width bytes, each value in its record-image form (ds_types.h)
//     kOffsets  rows + 1 64-bit offsets into the arena, starting at 0, never decreasing,
//               the last equal to the arena's size (variable-length fields)
//     kArena    the values' bytes: 8-bit text as stored, wide text as UTF-16LE, bytes
//
// Every value is checked as it is read: text and byte lengths against the declared size, wide
// text of even length, decimals well-formed. A packet of zero rows is valid.

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "dsengine/ds_types.h"

namespace qv::dsengine {

inline constexpr std::uint8_t kPacketMagic[8] = {'Q', 'V', 'C', 'D', 'S', '\r', '\n', 0x1A};
inline constexpr std::uint32_t kPacketVersion = 1;
inline constexpr std::uint32_t kPacketHeaderSize = 64;
inline constexpr std::uint32_t kSectionEntrySize = 24;
inline constexpr std::uint64_t kMaxPacketRows = 0xFFFFFFFEull;
inline constexpr std::uint32_t kMaxPacketFields = 65535;
inline constexpr std::uint32_t kCodePageUtf8 = 65001;
// Object fields nest at most this deep (a top-level object field is at depth 1).
inline constexpr std::size_t kMaxFieldDepth = 32;
// A record image holds at most this many bytes; a packet whose fields need more is refused.
inline constexpr std::uint64_t kMaxRecordImageBytes = 16u << 20;

enum class SectionKind : std::uint32_t {
  kFields = 1,
  kParams = 2,
  kIndexes = 3,
  kNulls = 16,
  kFixed = 17,
  kOffsets = 18,
  kArena = 19,
};

// A damaged or unsupported packet; what() says what is wrong.
class PacketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PacketField {
  std::string name;  // full UTF-8 name
  DsFieldDecl decl;
  std::uint32_t parent = 0;  // field number of the parent object field, 0 = top level
};

// The values of one field. Pointers address the packet (or the caller's buffers when writing).
struct PacketColumn {
  const std::uint8_t* fixed = nullptr;     // rows * width bytes
  const std::uint64_t* offsets = nullptr;  // rows + 1
  const std::uint8_t* arena = nullptr;
  const std::uint64_t* null_bits = nullptr;  // ceil(rows / 64) words; nullptr = none blank
  std::uint32_t width = 0;
  std::uint64_t arena_size = 0;
};

struct PacketParam {
  std::uint32_t field_no = 0;
  std::uint32_t type = 0;
  std::string name;
  std::span<const std::uint8_t> value;
};

struct PacketIndexField {
  std::uint32_t field_no = 0;
  bool descending = false;
  bool case_insensitive = false;
};

struct PacketIndex {
  std::string name;
  bool unique = false;
  std::vector<PacketIndexField> fields;
};

struct PacketView {
  std::uint32_t code_page = kCodePageUtf8;
  std::uint64_t rows = 0;
  std::vector<PacketField> fields;    // field number = position + 1
  std::vector<PacketColumn> columns;  // one per field (empty for object fields)
  std::vector<PacketParam> params;
  std::vector<PacketIndex> indexes;
};

// Validates the whole packet in one pass and describes it; the views point into `packet`.
// Raises PacketError for anything out of bounds or inconsistent; never reads outside
// `packet`. REQUIRES: packet.data() is 8-byte aligned (else PacketError).
PacketView ParsePacket(std::span<const std::uint8_t> packet);

// Checks a field list, an index list and parameter references the way ParsePacket does
// (PacketError on a fault). Used by the writer before it lays out anything.
void CheckPacketSchema(const PacketView& view);

// The number of bytes SerializePacket writes for `view`.
std::uint64_t PacketSize(const PacketView& view);
// Writes `view` as a packet into `out` (PacketSize(view) bytes, 8-byte aligned).
void WritePacket(const PacketView& view, std::span<std::uint8_t> out);
std::vector<std::uint8_t> SerializePacket(const PacketView& view);

// Whether `text` is well-formed UTF-8.
bool IsUtf8(std::span<const std::uint8_t> text);

inline bool IsNullRow(const std::uint64_t* null_bits, std::uint64_t row) {
  return null_bits != nullptr && ((null_bits[row >> 6] >> (row & 63)) & 1u) != 0;
}

}  // namespace qv::dsengine
