/*
 * Builds a packet column by column. AddField records each field in view_ and gives every
 * value-holding field a Column of buffers. Each append checks one value against the column at
 * next_ and appends it there, and EndRow or DiscardRow then closes or undoes the row. Finish
 * points a PacketView at those buffers and hands it to SerializePacket, which lays out the bytes
 * and checks the schema. The view refers to buffers the writer owns, while the returned vector is
 * a new one.
 */
#include "dsengine/ds_packet_writer.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "platform/rtl/float_text.h"

namespace qv::dsengine {

PacketWriter::PacketWriter(std::uint32_t code_page) {
  view_.code_page = code_page;
}

std::uint32_t PacketWriter::AddField(std::string_view name, std::uint32_t type,
                                     std::uint32_t sub_type, std::uint32_t units1,
                                     std::uint32_t units2, std::uint32_t attributes,
                                     std::uint32_t child_count) {
  // next_ != 0 also catches a first row that has begun but not ended.
  if (rows_ != 0 || next_ != 0) {
    throw std::logic_error("PacketWriter: fields come before rows");
  }
  PacketField f;
  f.name = std::string(name);
  f.decl = {type, sub_type, units1, units2, attributes, child_count};
  const std::string_view why = CheckFieldDecl(f.decl);
  // 0xFFFF is the most the packet's 2-byte name length can hold. When the declaration passes but
  // the name does not, the message says "bad name".
  if (!why.empty() || name.empty() || name.size() > 0xFFFF) {
    throw std::invalid_argument("field '" + f.name +
                                "': " + std::string(why.empty() ? "bad name" : why));
  }
  view_.fields.push_back(std::move(f));
  const auto field_no = static_cast<std::uint32_t>(view_.fields.size());
  // Object fields get no Column, so columns_ follows the value-holding fields in field order.
  // Their PacketColumn stays empty.
  if (ShapeOf(type) != DsShape::kObject) {
    // offsets starts at {0}, so after r rows it holds r + 1 entries, as the packet needs.
    columns_.push_back(Column{field_no, {}, {}, {0}, {}});
  }
  return field_no;
}

void PacketWriter::AddParam(std::uint32_t field_no, std::string_view name, std::uint32_t type,
                            std::span<const std::uint8_t> value) {
  // The span is attached only in Finish, after param_values_ has stopped growing. Neither
  // parameters nor indexes are checked here; that happens when Finish serializes.
  param_values_.emplace_back(value.begin(), value.end());
  PacketParam p;
  p.field_no = field_no;
  p.type = type;
  p.name = std::string(name);
  view_.params.push_back(std::move(p));
}

void PacketWriter::AddIndex(std::string_view name, std::vector<PacketIndexField> fields,
                            bool unique) {
  view_.indexes.push_back(PacketIndex{std::string(name), unique, std::move(fields)});
}

PacketWriter::Column& PacketWriter::Next(DsShape* shape, const DsFieldDecl** decl) {
  // This also throws when the writer has no value fields at all.
  if (next_ >= columns_.size()) {
    throw std::invalid_argument("PacketWriter: more values than fields in the row");
  }
  Column& c = columns_[next_];
  *decl = &view_.fields[c.field_no - 1].decl;
  *shape = ShapeOf((*decl)->type);
  return c;
}

void PacketWriter::Reject(const Column& c, std::string_view why) const {
  throw std::invalid_argument("field '" + view_.fields[c.field_no - 1].name +
                              "': " + std::string(why));
}

void PacketWriter::MarkNull(Column& c) {
  const std::uint64_t r = rows_;
  // The bitmap grows only when a blank appears; Finish pads it to ceil(rows / 64) words. Example:
  // row 66 sets word 1, bit 2.
  if (c.nulls.size() <= r / 64) {
    c.nulls.resize(r / 64 + 1, 0);
  }
  c.nulls[r / 64] |= std::uint64_t{1} << (r % 64);
}

void PacketWriter::PutFixed(Column& c, const void* bytes, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  c.fixed.insert(c.fixed.end(), p, p + n);
  ++next_;
}

void PacketWriter::PutVariable(Column& c, const DsFieldDecl& decl, const void* bytes,
                               std::size_t n) {
  // The length is checked before anything is written, so a refused value leaves the column and
  // next_ untouched. DiscardRow relies on this.
  if (n > MaxVariableBytes(decl)) {
    Reject(c, "value longer than the field's size");
  }
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  c.arena.insert(c.arena.end(), p, p + n);
  // The new arena end becomes offsets[row + 1].
  c.offsets.push_back(c.arena.size());
  ++next_;
}

void PacketWriter::AppendNull() {
  DsShape shape;
  const DsFieldDecl* decl;
  Column& c = Next(&shape, &decl);
  MarkNull(c);
  if (shape == DsShape::kFixed) {
    // A blank fixed value still takes its full width, zero-filled, so row r stays at r * width.
    c.fixed.resize(c.fixed.size() + ColumnWidth(*decl), 0);
    ++next_;
  } else {
    // A blank variable value is empty: the offset repeats and the arena gets no bytes.
    PutVariable(c, *decl, nullptr, 0);
  }
}

void PacketWriter::AppendInt(std::int64_t value) {
  DsShape shape;
  const DsFieldDecl* decl;
  Column& c = Next(&shape, &decl);
  auto fits = [&](std::int64_t lo, std::int64_t hi) {
    if (value < lo || value > hi) {
      Reject(c, "integer out of range");
    }
  };
  switch (decl->type) {
    case DS_TYPE_INT8: {
      fits(-128, 127);
      auto v = static_cast<std::int8_t>(value);
      return PutFixed(c, &v, 1);
    }
    case DS_TYPE_UINT8: {
      fits(0, 255);
      auto v = static_cast<std::uint8_t>(value);
      return PutFixed(c, &v, 1);
    }
    case DS_TYPE_INT16: {
      fits(-32768, 32767);
      auto v = static_cast<std::int16_t>(value);
      return PutFixed(c, &v, 2);
    }
    case DS_TYPE_UINT16: {
      fits(0, 65535);
      auto v = static_cast<std::uint16_t>(value);
      return PutFixed(c, &v, 2);
    }
    case DS_TYPE_BOOLEAN: {
      // Any nonzero value is stored as 1, in 2 bytes.
      std::int16_t v = value != 0 ? 1 : 0;
      return PutFixed(c, &v, 2);
    }
    case DS_TYPE_INT32:
    case DS_TYPE_DATE:
    case DS_TYPE_TIME: {
      fits(std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
      if (decl->type == DS_TYPE_TIME) {
        // 86,399,999 is the last millisecond of a day (24 * 3600 * 1000 - 1).
        fits(0, 86'399'999);
      }
      auto v = static_cast<std::int32_t>(value);
      return PutFixed(c, &v, 4);
    }
    case DS_TYPE_UINT32: {
      fits(0, std::numeric_limits<std::uint32_t>::max());
      auto v = static_cast<std::uint32_t>(value);
      return PutFixed(c, &v, 4);
    }
    case DS_TYPE_INT64:
      return PutFixed(c, &value, 8);
    case DS_TYPE_UINT64:
      // Negative values are refused here; values above INT64_MAX come through AppendUInt64.
      fits(0, std::numeric_limits<std::int64_t>::max());
      return PutFixed(c, &value, 8);
    default:
      break;
  }
  if (shape == DsShape::kFixed) {
    // Other fixed types go through AppendFloat. next_ has not moved, so its Next returns this same
    // column, and it refuses types that take no float.
    return AppendFloat(static_cast<double>(value));
  }
  Reject(c, "an integer does not fit this field type");
}

void PacketWriter::AppendUInt64(std::uint64_t value) {
  DsShape shape;
  const DsFieldDecl* decl;
  Column& c = Next(&shape, &decl);
  if (decl->type != DS_TYPE_UINT64) {
    Reject(c, "an unsigned 64-bit integer fits only type 19");
  }
  PutFixed(c, &value, 8);
}

void PacketWriter::AppendFloat(double value) {
  DsShape shape;
  const DsFieldDecl* decl;
  Column& c = Next(&shape, &decl);
  switch (decl->type) {
    case DS_TYPE_FLOAT:
    case DS_TYPE_DATETIME:
      return PutFixed(c, &value, 8);
    case DS_TYPE_SINGLE: {
      auto v = static_cast<float>(value);
      // Only a finite double that overflows float is refused (1e39 becomes infinity). NaN and
      // infinities pass through unchanged.
      if (std::isfinite(value) && !std::isfinite(v)) {
        Reject(c, "value out of the single range");
      }
      return PutFixed(c, &v, 4);
    }
    case DS_TYPE_EXTENDED: {
      std::uint8_t bytes[kExtendedBytes];
      ExtendedToBytes(static_cast<long double>(value),
                      std::span<std::uint8_t, kExtendedBytes>(bytes));
      return PutFixed(c, bytes, kExtendedBytes);
    }
    default:
      Reject(c, "a float does not fit this field type");
  }
}

void PacketWriter::AppendText(std::string_view bytes) {
  DsShape shape;
  const DsFieldDecl* decl;
  Column& c = Next(&shape, &decl);
  // Blob fields accept 8-bit text as well as bytes.
  if (shape != DsShape::kText8 && shape != DsShape::kBlob) {
    Reject(c, "8-bit text fits only string and blob fields");
  }
  PutVariable(c, *decl, bytes.data(), bytes.size());
}

void PacketWriter::AppendWide(std::u16string_view text) {
  DsShape shape;
  const DsFieldDecl* decl;
  Column& c = Next(&shape, &decl);
  if (shape != DsShape::kWide && shape != DsShape::kBlob) {
    Reject(c, "wide text fits only wide string and blob fields");
  }
  // Writes the low byte first by hand, so the arena is UTF-16LE on any host. Example: u"été" gives
  // 6 bytes, and MaxVariableBytes compares that byte count.
  std::vector<std::uint8_t> le(text.size() * 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    le[2 * i] = static_cast<std::uint8_t>(text[i] & 0xFF);
    le[2 * i + 1] = static_cast<std::uint8_t>(text[i] >> 8);
  }
  PutVariable(c, *decl, le.data(), le.size());
}

void PacketWriter::AppendBytes(std::span<const std::uint8_t> bytes) {
  DsShape shape;
  const DsFieldDecl* decl;
  Column& c = Next(&shape, &decl);
  // Fixed byte fields take units1 bytes, and shorter values are zero-padded. Example: units1 4 and
  // 2 bytes give the 2 bytes plus 2 zeros.
  if (decl->type == DS_TYPE_BYTES) {
    if (bytes.size() > decl->units1) {
      Reject(c, "value longer than the field's size");
    }
    const std::size_t at = c.fixed.size();
    c.fixed.resize(at + decl->units1, 0);
    // The empty check keeps memcpy from receiving a null data() pointer.
    if (!bytes.empty()) {
      std::memcpy(c.fixed.data() + at, bytes.data(), bytes.size());
    }
    ++next_;
    return;
  }
  if (shape != DsShape::kVarBytes && shape != DsShape::kBlob) {
    Reject(c, "bytes fit only byte and blob fields");
  }
  PutVariable(c, *decl, bytes.data(), bytes.size());
}

void PacketWriter::AppendRaw(std::span<const std::uint8_t> image) {
  DsShape shape;
  const DsFieldDecl* decl;
  Column& c = Next(&shape, &decl);
  if (shape != DsShape::kFixed || image.size() != ColumnWidth(*decl)) {
    Reject(c, "a raw value must have the fixed width of its field");
  }
  PutFixed(c, image.data(), image.size());
}

void PacketWriter::EndRow() {
  if (next_ != columns_.size()) {
    throw std::invalid_argument("PacketWriter: the row lacks values");
  }
  // The cap is checked before counting the row. On refusal next_ stays set, so the row stays
  // unfinished until DiscardRow.
  if (rows_ >= kMaxPacketRows) {
    throw std::invalid_argument("PacketWriter: too many rows");
  }
  next_ = 0;
  ++rows_;
}

void PacketWriter::DiscardRow() {
  // Only columns before next_ received a value. The refused column never did, because every append
  // refuses before writing.
  for (std::size_t i = 0; i < next_; ++i) {
    Column& c = columns_[i];
    const DsFieldDecl& decl = view_.fields[c.field_no - 1].decl;
    // The word may not exist when this row marked no blank in the column.
    if (c.nulls.size() > rows_ / 64) {
      c.nulls[rows_ / 64] &= ~(std::uint64_t{1} << (rows_ % 64));
    }
    if (ShapeOf(decl.type) == DsShape::kFixed) {
      c.fixed.resize(c.fixed.size() - ColumnWidth(decl));
    } else {
      c.offsets.pop_back();
      // After the pop, the arena is cut back to the end of the previous row's value.
      c.arena.resize(c.offsets.back());
    }
  }
  next_ = 0;
}

std::vector<std::uint8_t> PacketWriter::Finish() {
  if (next_ != 0) {
    throw std::logic_error("PacketWriter: a row is unfinished");
  }
  view_.rows = rows_;
  for (std::size_t i = 0; i < view_.params.size(); ++i) {
    view_.params[i].value = param_values_[i];
  }
  // Rebuilt on each call; the pointers below address columns_ buffers, which must not change until
  // SerializePacket returns.
  view_.columns.assign(view_.fields.size(), PacketColumn{});
  for (Column& c : columns_) {
    // Every value column gets a full bitmap, including zero words when nothing is blank. Example:
    // 70 rows give 2 words.
    c.nulls.resize((rows_ + 63) / 64, 0);
    PacketColumn& col = view_.columns[c.field_no - 1];
    col.null_bits = c.nulls.data();
    col.fixed = c.fixed.data();
    col.offsets = c.offsets.data();
    col.arena = c.arena.data();
    col.arena_size = c.arena.size();
    col.width = ColumnWidth(view_.fields[c.field_no - 1].decl);
  }
  try {
    return SerializePacket(view_);
  } catch (const PacketError& e) {
    // Schema faults that SerializePacket finds reach callers as std::invalid_argument, like the
    // faults found by the appends.
    throw std::invalid_argument(e.what());
  }
}

}  // namespace qv::dsengine
