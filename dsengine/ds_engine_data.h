#pragma once
// The data a base object holds once it has taken a packet: the fields with their record-image
// layout, the columns (views into the adopted packet), optional parameters and index
// definitions.
//
//   DataSet data;
//   data.Load(ParsePacket(bytes));                 // columns point into `bytes`
//   std::vector<std::uint8_t> image(data.RecordSize());
//   data.BuildImage(row, image.data());            // a record image, made only on demand
//
// Record image: the values of the fields in field order, each at its offset in its record-image
// form (ds_types.h), then one blank-flag byte per field (1 = blank). Object fields take no
// value bytes; internal calculated fields take value bytes that only the calculation handler
// fills. Ownership: the packet bytes outlive the DataSet (the base object keeps both).
//
// Hot paths read columns directly: Value(row) is a pointer and a length, no copy.

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "dsengine/ds_packet.h"
#include "dsengine/ds_text.h"
#include "dsengine/ds_types.h"

namespace qv::dsengine {

struct ValueRef {
  const std::uint8_t* data = nullptr;
  std::uint64_t size = 0;
  Bytes AsBytes() const { return Bytes(data, static_cast<std::size_t>(size)); }
};

using CompareFn = int (*)(const TextCodec& codec, bool case_insensitive, ValueRef a, ValueRef b);
using PrefixFn = std::uint64_t (*)(const TextCodec& codec, bool case_insensitive, ValueRef v);

// The comparison of a field type (nullptr for blobs and object fields) and its 64-bit
// order-keeping prefix; *exact tells whether equal prefixes mean equal values.
CompareFn CompareFor(std::uint32_t type);
PrefixFn PrefixFor(std::uint32_t type, bool case_insensitive, bool* exact);

struct FieldInfo {
  std::uint32_t field_no = 0;
  std::string name;
  DsFieldDecl decl;
  std::uint32_t parent = 0;
  bool calculated = false;
  DsShape shape = DsShape::kFixed;
  std::uint32_t image_offset = 0;
  std::uint32_t image_length = 0;
  std::uint32_t null_offset = 0;
  PacketColumn column;  // empty for object and calculated fields
  // The declaration and column as the packet holds them (they differ from `decl` and `column`
  // when Load widened the field's 8-bit text).
  DsFieldDecl stored_decl;
  PacketColumn stored_column;
  std::vector<std::uint32_t> children;  // direct children of an object field

  bool HasColumn() const { return shape != DsShape::kObject && !calculated; }
  bool IsNull(std::uint64_t row) const { return IsNullRow(column.null_bits, row); }
  ValueRef Value(std::uint64_t row) const {
    if (shape == DsShape::kFixed) {
      return {column.fixed + row * column.width, column.width};
    }
    return {column.arena + column.offsets[row], column.offsets[row + 1] - column.offsets[row]};
  }
  bool ImageBlank(const std::uint8_t* image) const { return image[null_offset] != 0; }
  // The value held in a record image, as the bytes a column would hold.
  ValueRef ImageValue(const std::uint8_t* image) const;
  // Writes the value of `row` in record-image form to `dest` (image_length bytes).
  void CopyImageValue(std::uint64_t row, std::uint8_t* dest) const;
};

struct ParamEntry {
  std::uint32_t field_no = 0;
  std::uint32_t type = 0;
  std::string name;
  Bytes value;
};

class DataSet {
 public:
  // Takes the described packet. REQUIRES: not loaded yet; the packet outlives this object.
  // Raises DsFailure(DS_CODEPAGE_UNSUPPORTED) for a code page the engine cannot read.
  // With a `client_code_page` (nonzero) other than the packet's, the 8-bit text of string and
  // text-memo fields is decoded once into UTF-16 and the fields are described as wide ones
  // (wide string of the same size, wide memo), so that no one compares bytes of two code
  // pages; DsFailure(DS_INVALID_VALUE) when a value then exceeds 32766 characters. Export
  // still writes the fields as the packet held them.
  void Load(PacketView view, std::uint32_t client_code_page = 0);
  bool Loaded() const { return loaded_; }

  // Appends an internal calculated field (top level, after the packet's fields).
  void AddCalcField(std::string name, const DsFieldDecl& decl);
  void AddParam(std::uint32_t field_no, std::uint32_t type, std::string name, Bytes value);
  const ParamEntry* FindParam(std::uint32_t field_no, std::string_view name) const;

  std::uint32_t FieldCount() const { return static_cast<std::uint32_t>(fields_.size()); }
  const FieldInfo& Field(std::uint32_t field_no) const { return fields_[field_no - 1]; }
  bool ValidField(std::uint32_t field_no) const {
    return field_no >= 1 && field_no <= fields_.size();
  }
  std::uint32_t RowCount() const { return rows_; }
  std::uint32_t RecordSize() const { return record_size_; }
  bool HasCalcFields() const { return calc_fields_ != 0; }
  const TextCodec& Codec() const { return codec_; }
  std::uint32_t CodePage() const { return code_page_; }
  const std::deque<ParamEntry>& Params() const { return params_; }

  std::vector<PacketIndex>& Indexes() { return indexes_; }
  const std::vector<PacketIndex>& Indexes() const { return indexes_; }

  // Fills a record image of `row`; calculated fields blank.
  void BuildImage(std::uint32_t row, std::uint8_t* image) const;
  // Blank flag of an object field: all its value-holding descendants blank.
  bool ObjectBlank(const FieldInfo& f, std::uint32_t row) const;
  bool ObjectBlankInImage(const FieldInfo& f, const std::uint8_t* image) const;

  // The data as a packet view (calculated fields and their parameters left out).
  PacketView Export() const;

 private:
  void Layout();
  void WidenText(FieldInfo& f);

  bool loaded_ = false;
  std::deque<FieldInfo> fields_;  // a deque: comparers keep pointers to its items
  std::uint32_t rows_ = 0;
  std::uint32_t record_size_ = 0;
  std::uint32_t packet_fields_ = 0;
  std::uint32_t calc_fields_ = 0;
  std::uint32_t code_page_ = kCodePageUtf8;
  TextCodec codec_;
  std::deque<ParamEntry> params_;
  std::deque<std::vector<std::uint8_t>> param_storage_;
  std::vector<PacketIndex> indexes_;
  // Offsets and UTF-16 bytes of widened text fields.
  std::deque<std::vector<std::uint64_t>> widened_offsets_;
  std::deque<std::vector<std::uint8_t>> widened_text_;
};

// An engine call's failure with its status; the thunk returns the status.
struct DsFailure {
  std::uint32_t status;
};

}  // namespace qv::dsengine
