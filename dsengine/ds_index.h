#pragma once
// Orders and key comparison: the sorted permutations behind indexes and sorts, and the
// comparison of a key record image with a stored row that key searches and ranges use.
//
//   KeyComparer keys(data, {{2, false, true}});       // field 2, ascending, case-insensitive
//   std::shared_ptr<const RowOrder> order = BuildOrder(data, keys);
//   int c = keys.CompareKey(key_image, 1, 0, order->rows[0]);
//
// An order sorts (key prefix, row id) pairs: the first key field packed into 64 bits that keep
// its order, the full comparison only where prefixes tie, and the row id last, so that equal
// keys keep their stored order and a key search finds the first of them. Blank values sort
// before every value (after them in a descending field). The comparison of each field is
// chosen once per order from its type (see ds_text.h for text).

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "dsengine/ds_engine_data.h"

namespace qv::dsengine {

struct KeyField {
  std::uint32_t field_no = 0;
  bool descending = false;
  bool case_insensitive = false;
};

// A permutation of the stored rows and its inverse.
struct RowOrder {
  std::vector<std::uint32_t> rows;      // position -> row id
  std::vector<std::uint32_t> position;  // row id -> position
};

class KeyComparer {
 public:
  // REQUIRES: every field exists, holds values and is neither an object nor a blob field
  // (CheckKeyFields).
  KeyComparer(const DataSet& data, std::span<const KeyField> fields);

  std::size_t FieldCount() const { return fields_.size(); }
  const std::vector<KeyField>& Fields() const { return keys_; }
  // Sum of the record-image lengths of the key fields.
  std::uint32_t KeySize() const;

  // Rows a and b over every key field.
  int CompareRows(std::uint32_t a, std::uint32_t b, std::size_t from_field = 0) const;
  // The key record image (its first `field_count` key fields; the last compared on its first
  // `partial_length` characters when nonzero) against row `row`.
  int CompareKey(const std::uint8_t* key, std::size_t field_count, std::uint32_t partial_length,
                 std::uint32_t row) const;
  // 64-bit prefix of the first key field of `row`, with its blank rank above it.
  void Prefix(std::uint32_t row, std::uint64_t* prefix, std::uint32_t* rank) const;
  // Whether equal prefixes mean equal first fields.
  bool PrefixExact() const { return prefix_exact_; }

 private:
  struct Field {
    const FieldInfo* info;
    bool descending;
    bool case_insensitive;
    CompareFn compare;
    PrefixFn prefix;
  };
  const DataSet& data_;
  std::vector<KeyField> keys_;
  std::vector<Field> fields_;
  bool prefix_exact_ = false;
};

// Status of a key field list: DS_OK or DS_INVALID_FIELD / DS_INVALID_INDEX.
std::uint32_t CheckKeyFields(const DataSet& data, std::span<const KeyField> fields);

std::shared_ptr<const RowOrder> BuildOrder(const DataSet& data, const KeyComparer& keys);

}  // namespace qv::dsengine
