#pragma once
// The engine's column store as the filter evaluator reads it: one DsColumnData per field, in
// field-number order (field number n is element n - 1).
//
// Fixed-width types keep `rows * width` bytes in `fixed`, each value in its record-image form.
// Variable-length types (width 0) keep their bytes in `arena`, row r at
// [offsets[r], offsets[r + 1]): 8-bit text as stored, wide text as UTF-16LE, neither with a
// terminator or length prefix. Bit r of `null_bits` (word r / 64, bit r % 64) marks row r as
// blank; `null_bits` may be null when no row is blank. The engine owns every buffer; the
// evaluator only reads them during one call.

#include <cstdint>

namespace qv::dsengine {

struct DsColumnData {
  uint32_t field_type;        // field descriptor's type code
  uint32_t sub_type;          // its subtype
  uint32_t units;             // declared size
  uint32_t width;             // bytes per value in `fixed` (0 for variable-length types)
  const uint8_t* fixed;       // rows * width bytes: the value in its record-image form
  const uint64_t* offsets;    // variable-length types: rows + 1 offsets into `arena`
  const uint8_t* arena;       // variable-length bytes (8-bit text as stored, wide text as UTF-16LE)
  const uint64_t* null_bits;  // bit r set: row r is blank
};

}  // namespace qv::dsengine
