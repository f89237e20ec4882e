#pragma once
// Writes data packets (".cds") from fields and rows of typed values.
//
//   PacketWriter w(1252);                                   // 8-bit text in windows-1252
//   w.AddField("CustNo", DS_TYPE_INT32);
//   w.AddField("Company", DS_TYPE_STRING, 0, 30);
//   w.AddIndex("ByCompany", {{2}});
//   w.AppendInt(1001); w.AppendText("Larkmoor"); w.EndRow();
//   std::vector<std::uint8_t> packet = w.Finish();
//
// Fields are declared first, in pre-order (an object field, then its children). Each row then
// gives one value per value-holding field, in field order, and ends with EndRow. The appends
// check the value against the field (type, range, declared size) and raise
// std::invalid_argument with the field's name; a row that fails stays unfinished until
// DiscardRow. Values go straight into per-column buffers (no per-row allocation), and Finish
// lays them out once.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dsengine/ds_abi.h"
#include "dsengine/ds_packet.h"

namespace qv::dsengine {

class PacketWriter {
 public:
  explicit PacketWriter(std::uint32_t code_page = kCodePageUtf8);
  PacketWriter(const PacketWriter&) = delete;
  PacketWriter& operator=(const PacketWriter&) = delete;

  // Declares the next field (pre-order) and returns its field number. Object fields
  // (DS_TYPE_ADT) take `child_count` children, declared next. REQUIRES: no row yet.
  std::uint32_t AddField(std::string_view name, std::uint32_t type, std::uint32_t sub_type = 0,
                         std::uint32_t units1 = 0, std::uint32_t units2 = 0,
                         std::uint32_t attributes = 0, std::uint32_t child_count = 0);
  // An optional parameter of the data set (field_no 0) or of a field; `value` is copied.
  void AddParam(std::uint32_t field_no, std::string_view name, std::uint32_t type,
                std::span<const std::uint8_t> value);
  void AddIndex(std::string_view name, std::vector<PacketIndexField> fields, bool unique = false);

  // Values of the current row, in field order.
  void AppendNull();
  // Integer types, booleans (0 = false), date (day number), time (milliseconds).
  void AppendInt(std::int64_t value);
  // Unsigned 64-bit values of type 19 above INT64_MAX.
  void AppendUInt64(std::uint64_t value);
  // Float, money, single, extended, date-time (milliseconds).
  void AppendFloat(double value);
  // 8-bit text (string, blob), as stored: the caller encodes it in the packet's code page.
  void AppendText(std::string_view bytes);
  // Wide text (UTF-16).
  void AppendWide(std::u16string_view text);
  // Bytes, var bytes, blob.
  void AppendBytes(std::span<const std::uint8_t> bytes);
  // Any fixed-width type, in its record-image form (width bytes: BCD 34, timestamp 16, ...).
  void AppendRaw(std::span<const std::uint8_t> image);
  // Completes the row; std::invalid_argument when values are missing.
  void EndRow();
  // Drops the values of an unfinished row.
  void DiscardRow();

  std::uint64_t RowCount() const { return rows_; }
  const std::vector<PacketField>& Fields() const { return view_.fields; }
  // The packet. REQUIRES: no unfinished row.
  std::vector<std::uint8_t> Finish();

 private:
  struct Column {
    std::uint32_t field_no;
    std::vector<std::uint64_t> nulls;
    std::vector<std::uint8_t> fixed;
    std::vector<std::uint64_t> offsets{0};
    std::vector<std::uint8_t> arena;
  };
  Column& Next(DsShape* shape, const DsFieldDecl** decl);
  void MarkNull(Column& c);
  void PutFixed(Column& c, const void* bytes, std::size_t n);
  void PutVariable(Column& c, const DsFieldDecl& decl, const void* bytes, std::size_t n);
  [[noreturn]] void Reject(const Column& c, std::string_view why) const;

  PacketView view_;
  std::vector<std::vector<std::uint8_t>> param_values_;
  std::vector<Column> columns_;  // value fields only
  std::size_t next_ = 0;         // next column of the current row
  std::uint64_t rows_ = 0;
  std::uint32_t open_children_ = 0;
};

}  // namespace qv::dsengine
