/*
 * Supplies per-type ordering for data set field values and the DataSet logic that turns a packet
 * view into field descriptors and fixed-size record images. CompareFor and PrefixFor pick a
 * function by DS type code; each prefix function maps a value to a 64-bit key meant to be compared
 * as unsigned before falling back to the full compare. DataSet::Load builds fields, may re-encode
 * 8-bit text into UTF-16 storage held by the data set, then Layout assigns image offsets.
 * BuildImage fills one row's image from column data, and Export hands back only the packet's own
 * fields with their stored declarations and columns.
 */
#include "dsengine/ds_engine_data.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <utility>

#include "dsengine/ds_abi.h"
#include "platform/rtl/bcd.h"
#include "platform/rtl/float_text.h"

namespace qv::dsengine {
namespace {

// Copies at most sizeof(T) bytes into a zeroed value, so a short ValueRef reads with its missing
// trailing bytes zero, and memcpy avoids any alignment need on v.data.
template <typename T>
T Load(ValueRef v) {
  T x{};
  std::memcpy(&x, v.data, std::min<std::uint64_t>(sizeof(T), v.size));
  return x;
}

// Three-way result built only from operator<, so values neither less nor greater count as equal.
template <typename T>
int Cmp(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

template <typename T>
int CompareInt(const TextCodec&, bool, ValueRef a, ValueRef b) {
  return Cmp(Load<T>(a), Load<T>(b));
}

// Doubles and singles order by a total order of their bits: -0 counts as +0, NaNs last.
std::uint64_t DoubleKey(double d) {
  // -0.0 == 0 is true, so this rewrites negative zero as positive zero before its bits are taken.
  if (d == 0) {
    d = 0;
  }
  const auto bits = std::bit_cast<std::uint64_t>(d);
  // Positive values get the top bit set and negative values are inverted, so unsigned key order
  // matches numeric order: 1.0 (0x3FF0...) becomes 0xBFF0..., while -1.0 (0xBFF0...) becomes
  // 0x400F..., which sorts lower.
  return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

std::uint64_t SingleKey(float f) {
  if (f == 0) {
    f = 0;
  }
  const auto bits = std::bit_cast<std::uint32_t>(f);
  const std::uint32_t key = (bits >> 31) != 0 ? ~bits : bits | (std::uint32_t{1} << 31);
  // The 32-bit key goes into the high half, so comparing 64-bit prefixes orders singles by this
  // key.
  return std::uint64_t{key} << 32;
}

int CompareDouble(const TextCodec&, bool, ValueRef a, ValueRef b) {
  return Cmp(DoubleKey(Load<double>(a)), DoubleKey(Load<double>(b)));
}

int CompareSingle(const TextCodec&, bool, ValueRef a, ValueRef b) {
  return Cmp(SingleKey(Load<float>(a)), SingleKey(Load<float>(b)));
}

int CompareBool(const TextCodec&, bool, ValueRef a, ValueRef b) {
  // Booleans are int16 words in which any nonzero counts as true, so 1 and -1 compare equal and
  // false sorts before true.
  return Cmp(Load<std::int16_t>(a) != 0, Load<std::int16_t>(b) != 0);
}

// 80-bit extended values order by a total order of their bits, as doubles do: the 16-bit
// sign-and-exponent word, then the 64-bit mantissa; -0 counts as +0.
std::pair<std::uint16_t, std::uint64_t> ExtendedKey(ValueRef v) {
  // Bytes 0 to 7 are the mantissa and bytes 8 and 9 the sign-and-exponent word; a short value is
  // zero-filled first.
  std::array<std::uint8_t, kExtendedBytes> x{};
  std::memcpy(x.data(), v.data, std::min<std::uint64_t>(v.size, kExtendedBytes));
  std::uint64_t mantissa;
  std::uint16_t head;
  std::memcpy(&mantissa, x.data(), 8);
  std::memcpy(&head, x.data() + 8, 2);
  // A zero exponent with a zero mantissa is a zero of either sign; clearing the head merges them.
  if ((head & 0x7FFF) == 0 && mantissa == 0) {
    head = 0;
  }
  // Same flip as DoubleKey; the pair compares head first and mantissa only when heads tie.
  if ((head & 0x8000) != 0) {
    return {static_cast<std::uint16_t>(~head), ~mantissa};
  }
  return {static_cast<std::uint16_t>(head | 0x8000), mantissa};
}

int CompareExtended(const TextCodec&, bool, ValueRef a, ValueRef b) {
  return Cmp(ExtendedKey(a), ExtendedKey(b));
}

int CompareBcd(const TextCodec&, bool, ValueRef a, ValueRef b) {
  const TBcd x = Load<TBcd>(a);
  const TBcd y = Load<TBcd>(b);
  // A blank (all zero) record reads as 0.
  const TBcd zero = Int64ToBcd(0);
  return BcdCompare(BcdIsNull(x) ? zero : x, BcdIsNull(y) ? zero : y);
}

// Timestamp: year (int16), month, day, hour, minute, second (uint16), fraction (uint32);
// with an offset, then the offset's hour and minute (int16).
int CompareTimeStamp(const TextCodec&, bool, ValueRef a, ValueRef b) {
  // The signed year decides first; the unsigned fields after it are compared in order at offsets
  // 2, 4, 6, 8 and 10.
  const auto ya = Load<std::int16_t>(a);
  const auto yb = Load<std::int16_t>(b);
  if (ya != yb) {
    return Cmp(ya, yb);
  }
  for (std::uint64_t off = 2; off < 12; off += 2) {
    const int c = Cmp(Load<std::uint16_t>({a.data + off, a.size - off}),
                      Load<std::uint16_t>({b.data + off, b.size - off}));
    if (c != 0) {
      return c;
    }
  }
  // The 32-bit fraction sits at offset 12, after the five 16-bit fields.
  const int c = Cmp(Load<std::uint32_t>({a.data + 12, a.size - 12}),
                    Load<std::uint32_t>({b.data + 12, b.size - 12}));
  // Offset words are compared only when both values are at least 20 bytes, so a value without an
  // offset ties with one that has it if the earlier fields match.
  if (c != 0 || a.size < 20 || b.size < 20) {
    return c;
  }
  for (std::uint64_t off = 16; off < 20; off += 2) {
    const int d = Cmp(Load<std::int16_t>({a.data + off, a.size - off}),
                      Load<std::int16_t>({b.data + off, b.size - off}));
    if (d != 0) {
      return d;
    }
  }
  return 0;
}

int CompareBytes(const TextCodec&, bool, ValueRef a, ValueRef b) {
  // A default codec with case-insensitivity off makes byte fields compare by their raw bytes.
  static const TextCodec kRaw;
  return CompareText8(kRaw, false, a.AsBytes(), b.AsBytes());
}

int CompareText(const TextCodec& codec, bool ci, ValueRef a, ValueRef b) {
  return CompareText8(codec, ci, a.AsBytes(), b.AsBytes());
}

int CompareWideText(const TextCodec&, bool ci, ValueRef a, ValueRef b) {
  return CompareWide(ci, a.AsBytes(), b.AsBytes());
}

template <typename T>
std::uint64_t PrefixSigned(const TextCodec&, bool, ValueRef v) {
  // Flipping the sign bit maps signed order onto unsigned order: int8 -1 widens to 0xFFFF...FF and
  // becomes 0x7FFF...FF, while 0 becomes 0x8000...00.
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(Load<T>(v))) ^
         (std::uint64_t{1} << 63);
}

template <typename T>
std::uint64_t PrefixUnsigned(const TextCodec&, bool, ValueRef v) {
  return Load<T>(v);
}

std::uint64_t PrefixBool(const TextCodec&, bool, ValueRef v) {
  return Load<std::int16_t>(v) != 0 ? 1 : 0;
}

std::uint64_t PrefixDouble(const TextCodec&, bool, ValueRef v) {
  return DoubleKey(Load<double>(v));
}

std::uint64_t PrefixSingle(const TextCodec&, bool, ValueRef v) {
  return SingleKey(Load<float>(v));
}

std::uint64_t PrefixText(const TextCodec& codec, bool ci, ValueRef v) {
  return TextPrefix8(codec, ci, v.AsBytes());
}

std::uint64_t PrefixBytes(const TextCodec& codec, bool, ValueRef v) {
  return TextPrefix8(codec, false, v.AsBytes());
}

std::uint64_t PrefixWide(const TextCodec&, bool ci, ValueRef v) {
  return WidePrefix(ci, v.AsBytes());
}

// Every value gets key 0, so keys always tie and ordering rests wholly on the compare function.
std::uint64_t PrefixNone(const TextCodec&, bool, ValueRef) {
  return 0;
}

std::uint16_t Load16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

}  // namespace

// Date and time compare as int32 and datetime as double; an unknown type yields nullptr, which
// callers must check before calling.
CompareFn CompareFor(std::uint32_t type) {
  switch (type) {
    case DS_TYPE_INT8:
      return CompareInt<std::int8_t>;
    case DS_TYPE_UINT8:
      return CompareInt<std::uint8_t>;
    case DS_TYPE_INT16:
      return CompareInt<std::int16_t>;
    case DS_TYPE_UINT16:
      return CompareInt<std::uint16_t>;
    case DS_TYPE_INT32:
    case DS_TYPE_DATE:
    case DS_TYPE_TIME:
      return CompareInt<std::int32_t>;
    case DS_TYPE_UINT32:
      return CompareInt<std::uint32_t>;
    case DS_TYPE_INT64:
      return CompareInt<std::int64_t>;
    case DS_TYPE_UINT64:
      return CompareInt<std::uint64_t>;
    case DS_TYPE_BOOLEAN:
      return CompareBool;
    case DS_TYPE_FLOAT:
    case DS_TYPE_DATETIME:
      return CompareDouble;
    case DS_TYPE_SINGLE:
      return CompareSingle;
    case DS_TYPE_EXTENDED:
      return CompareExtended;
    case DS_TYPE_BCD:
    case DS_TYPE_FMTBCD:
      return CompareBcd;
    case DS_TYPE_TIMESTAMP:
    case DS_TYPE_TIMESTAMP_OFFSET:
      return CompareTimeStamp;
    case DS_TYPE_BYTES:
    case DS_TYPE_VARBYTES:
      return CompareBytes;
    case DS_TYPE_STRING:
      return CompareText;
    case DS_TYPE_WIDESTRING:
    case DS_TYPE_WIDESTRING_BYTES:
      return CompareWideText;
    default:
      return nullptr;
  }
}

// exact is true for the integer, boolean and floating kinds, whose key carries the whole value,
// and false for text, bytes and any other type; case-insensitivity reaches the prefix functions
// per call instead.
PrefixFn PrefixFor(std::uint32_t type, bool /*case_insensitive*/, bool* exact) {
  *exact = true;
  switch (type) {
    case DS_TYPE_INT8:
      return PrefixSigned<std::int8_t>;
    case DS_TYPE_INT16:
      return PrefixSigned<std::int16_t>;
    case DS_TYPE_INT32:
    case DS_TYPE_DATE:
    case DS_TYPE_TIME:
      return PrefixSigned<std::int32_t>;
    case DS_TYPE_INT64:
      return PrefixSigned<std::int64_t>;
    case DS_TYPE_UINT8:
      return PrefixUnsigned<std::uint8_t>;
    case DS_TYPE_UINT16:
      return PrefixUnsigned<std::uint16_t>;
    case DS_TYPE_UINT32:
      return PrefixUnsigned<std::uint32_t>;
    case DS_TYPE_UINT64:
      return PrefixUnsigned<std::uint64_t>;
    case DS_TYPE_BOOLEAN:
      return PrefixBool;
    case DS_TYPE_FLOAT:
    case DS_TYPE_DATETIME:
      return PrefixDouble;
    case DS_TYPE_SINGLE:
      return PrefixSingle;
    default:
      break;
  }
  *exact = false;
  switch (type) {
    case DS_TYPE_STRING:
      return PrefixText;
    case DS_TYPE_BYTES:
    case DS_TYPE_VARBYTES:
      return PrefixBytes;
    case DS_TYPE_WIDESTRING:
    case DS_TYPE_WIDESTRING_BYTES:
      return PrefixWide;
    default:
      return PrefixNone;
  }
}

// Reads a value back from a record image in the layout CopyImageValue writes at image_offset.
ValueRef FieldInfo::ImageValue(const std::uint8_t* image) const {
  const std::uint8_t* p = image + image_offset;
  switch (shape) {
    case DsShape::kText8: {
      // 8-bit text stops at the first zero byte within units1 bytes; a value filling the slot has
      // no terminator.
      const void* zero = std::memchr(p, 0, decl.units1);
      const std::uint64_t n =
          zero ? static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(zero) - p)
               : decl.units1;
      return {p, n};
    }
    case DsShape::kWide:
    case DsShape::kVarBytes: {
      // The 2-byte length is clamped to the slot size, and wide text is rounded down to whole
      // units: a length of 7 gives 6 bytes, three UTF-16 units.
      std::uint64_t n = std::min<std::uint64_t>(Load16(p), image_length - 2);
      if (shape == DsShape::kWide) {
        n &= ~std::uint64_t{1};
      }
      return {p + 2, n};
    }
    case DsShape::kBlob:
    case DsShape::kObject:
      // Blob and object slots hold no value bytes, so they read as empty.
      return {p, 0};
    case DsShape::kFixed:
      break;
  }
  return {p, image_length};
}

// Writes row's value into a slot of image_length bytes in the format ImageValue reads back.
void FieldInfo::CopyImageValue(std::uint64_t row, std::uint8_t* dest) const {
  const ValueRef v = Value(row);
  switch (shape) {
    case DsShape::kFixed:
      std::memcpy(dest, v.data, v.size);
      return;
    case DsShape::kText8:
      std::memcpy(dest, v.data, v.size);
      dest[v.size] = 0;
      return;
    case DsShape::kWide:
    case DsShape::kVarBytes: {
      // The length prefix is cut to 16 bits.
      const auto n = static_cast<std::uint16_t>(v.size);
      std::memcpy(dest, &n, 2);
      std::memcpy(dest + 2, v.data, v.size);
      return;
    }
    case DsShape::kBlob:
      // A blob's slot gets only its 8-byte size, not its content.
      std::memcpy(dest, &v.size, 8);
      return;
    case DsShape::kObject:
      return;
  }
}

// A code page the codec rejects fails the load before any field state changes.
void DataSet::Load(PacketView view, std::uint32_t client_code_page) {
  if (!codec_.SetCodePage(view.code_page)) {
    throw DsFailure{DS_CODEPAGE_UNSUPPORTED};
  }
  code_page_ = view.code_page;
  rows_ = static_cast<std::uint32_t>(view.rows);
  fields_.clear();
  for (std::size_t i = 0; i < view.fields.size(); ++i) {
    FieldInfo f;
    f.field_no = static_cast<std::uint32_t>(i + 1);
    f.name = std::move(view.fields[i].name);
    f.decl = view.fields[i].decl;
    f.parent = view.fields[i].parent;
    f.shape = ShapeOf(f.decl.type);
    f.column = view.columns[i];
    // The original declaration and column are kept apart, so Export can return them even after
    // WidenText rewrites decl and column.
    f.stored_decl = f.decl;
    f.stored_column = f.column;
    // Text is widened only when the client names a code page (nonzero) that differs from the
    // packet's.
    if (client_code_page != 0 && client_code_page != code_page_) {
      WidenText(f);
    }
    if (f.parent != 0) {
      // A parent must come earlier in the field list, since it is looked up by index among fields
      // already added.
      fields_[f.parent - 1].children.push_back(f.field_no);
    }
    fields_.push_back(std::move(f));
  }
  packet_fields_ = FieldCount();
  for (PacketParam& p : view.params) {
    params_.push_back({p.field_no, p.type, std::move(p.name), p.value});
  }
  indexes_ = std::move(view.indexes);
  // Layout runs after widening because a widened declaration changes the image length.
  Layout();
  loaded_ = true;
}

void DataSet::WidenText(FieldInfo& f) {
  const bool text = f.shape == DsShape::kText8 && f.decl.sub_type != DS_SUB_GUID;
  const bool memo = f.shape == DsShape::kBlob &&
                    (f.decl.sub_type == DS_SUB_MEMO || f.decl.sub_type == DS_SUB_FMT_MEMO ||
                     f.decl.sub_type == DS_SUB_ORA_CLOB);
  if (!text && !memo) {
    return;
  }
  constexpr std::uint64_t kMaxWideUnits = 32766;
  // One start offset per row plus an end entry at rows_, so row r spans offsets[r] to offsets[r +
  // 1].
  std::vector<std::uint64_t>& offsets = widened_offsets_.emplace_back(std::size_t{rows_} + 1);
  std::vector<std::uint8_t>& out = widened_text_.emplace_back();
  // Twice the 8-bit arena size is a starting capacity for the UTF-16 output.
  out.reserve(static_cast<std::size_t>(f.column.arena_size) * 2);
  // Each UTF-16 unit is stored low byte first.
  auto put = [&out](std::uint32_t unit) {
    out.push_back(static_cast<std::uint8_t>(unit));
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
  };
  std::uint64_t longest = 0;
  for (std::uint32_t r = 0; r < rows_; ++r) {
    offsets[r] = out.size();
    const Bytes value = f.Value(r).AsBytes();
    for (std::size_t i = 0; i < value.size();) {
      const char32_t c = codec_.Next(value, i);
      // Code points above U+FFFF become a surrogate pair: U+1F600 leaves 0xF600, giving 0xD83D
      // then 0xDE00.
      if (c >= 0x10000) {
        put(0xD800 + ((c - 0x10000) >> 10));
        put(0xDC00 + ((c - 0x10000) & 0x3FF));
      } else {
        put(c);
      }
    }
    // longest counts UTF-16 units, not bytes.
    longest = std::max<std::uint64_t>(longest, (out.size() - offsets[r]) / 2);
  }
  offsets[rows_] = out.size();
  if (text) {
    // Every byte gives at most one UTF-16 unit, so the declared size still holds each value
    // as long as it fits a wide string at all.
    if (longest > kMaxWideUnits) {
      throw DsFailure{DS_INVALID_VALUE};
    }
    f.decl.type = DS_TYPE_WIDESTRING;
    // The declared size is capped at kMaxWideUnits for the wide type.
    f.decl.units1 =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(f.decl.units1, kMaxWideUnits));
  } else {
    // Memos stay blobs and only change sub type, so their shape does not change.
    f.decl.sub_type = DS_SUB_WIDE_MEMO;
  }
  // For text the type is now wide string, so the shape is recomputed from it.
  f.shape = ShapeOf(f.decl.type);
  f.column.offsets = offsets.data();
  f.column.arena = out.data();
  f.column.arena_size = out.size();
}

// Values are packed in field order, then one null-flag byte per field: fields of 4 and 10 bytes
// sit at offsets 0 and 4, their flags at 14 and 15, and record_size_ is 16.
void DataSet::Layout() {
  std::uint64_t offset = 0;
  for (FieldInfo& f : fields_) {
    f.image_length = RecordImageLength(f.decl);
    f.image_offset = static_cast<std::uint32_t>(offset);
    offset += f.image_length;
  }
  for (FieldInfo& f : fields_) {
    f.null_offset = static_cast<std::uint32_t>(offset++);
  }
  // Clients allocate several record images per data set (record ring, key buffers): a packet
  // of a few kilobytes must not make them allocate gigabytes.
  if (offset > kMaxRecordImageBytes) {
    throw DsFailure{DS_INVALID_PACKET};
  }
  record_size_ = static_cast<std::uint32_t>(offset);
}

void DataSet::AddCalcField(std::string name, const DsFieldDecl& decl) {
  // Calculated fields need a valid declaration, a name, and a shape that fits inline in the image.
  if (!CheckFieldDecl(decl).empty() || ShapeOf(decl.type) == DsShape::kObject ||
      ShapeOf(decl.type) == DsShape::kBlob || name.empty()) {
    throw DsFailure{DS_INVALID_ARGUMENT};
  }
  FieldInfo f;
  f.field_no = FieldCount() + 1;
  f.name = std::move(name);
  f.decl = decl;
  f.decl.child_count = 0;
  f.calculated = true;
  f.shape = ShapeOf(decl.type);
  // Size is checked before anything changes, counting one extra byte for the null flag, so a
  // rejected field leaves the data set unchanged.
  if (std::uint64_t{record_size_} + RecordImageLength(f.decl) + 1 > kMaxRecordImageBytes) {
    throw DsFailure{DS_INVALID_ARGUMENT};
  }
  fields_.push_back(std::move(f));
  ++calc_fields_;
  Layout();
}

void DataSet::AddParam(std::uint32_t field_no, std::uint32_t type, std::string name, Bytes value) {
  // The value is copied into param_storage_ and params keep a view of that copy; a replaced
  // value's old copy stays stored.
  param_storage_.emplace_back(value.begin(), value.end());
  const Bytes kept(param_storage_.back().data(), param_storage_.back().size());
  for (ParamEntry& p : params_) {
    if (p.field_no == field_no && SameName(p.name, name)) {
      p.type = type;
      p.value = kept;
      return;
    }
  }
  params_.push_back({field_no, type, std::move(name), kept});
}

const ParamEntry* DataSet::FindParam(std::uint32_t field_no, std::string_view name) const {
  for (const ParamEntry& p : params_) {
    if (p.field_no == field_no && SameName(p.name, name)) {
      return &p;
    }
  }
  return nullptr;
}

// image must hold record_size_ bytes; zeroing it first leaves empty slots and clear null flags for
// anything not written.
void DataSet::BuildImage(std::uint32_t row, std::uint8_t* image) const {
  std::memset(image, 0, record_size_);
  for (const FieldInfo& f : fields_) {
    // Fields without column data, such as calculated ones, get no value here.
    if (!f.HasColumn()) {
      continue;
    }
    if (f.IsNull(row)) {
      image[f.null_offset] = 1;
    } else {
      f.CopyImageValue(row, image + f.image_offset);
    }
  }
  // Children follow their parent, so walking backwards sees every child before its parent.
  for (auto it = fields_.rbegin(); it != fields_.rend(); ++it) {
    // Calculated fields are always flagged null in a freshly built image.
    if (it->calculated) {
      image[it->null_offset] = 1;
    } else if (it->shape == DsShape::kObject) {
      image[it->null_offset] = ObjectBlankInImage(*it, image) ? 1 : 0;
    }
  }
}

// Recursive on column data: an object is blank when every direct child is null and every nested
// object child is blank.
bool DataSet::ObjectBlank(const FieldInfo& f, std::uint32_t row) const {
  for (std::uint32_t child : f.children) {
    const FieldInfo& c = Field(child);
    if (c.shape == DsShape::kObject ? !ObjectBlank(c, row) : !c.IsNull(row)) {
      return false;
    }
  }
  return true;
}

// Checks only direct children's flags; nested object flags are already set because BuildImage
// walks backwards.
bool DataSet::ObjectBlankInImage(const FieldInfo& f, const std::uint8_t* image) const {
  for (std::uint32_t child : f.children) {
    if (image[Field(child).null_offset] == 0) {
      return false;
    }
  }
  return true;
}

PacketView DataSet::Export() const {
  PacketView view;
  view.code_page = code_page_;
  view.rows = rows_;
  // Only fields from the packet are exported; calculated fields added later lie past
  // packet_fields_.
  for (std::uint32_t i = 0; i < packet_fields_; ++i) {
    const FieldInfo& f = fields_[i];
    view.fields.push_back({f.name, f.stored_decl, f.parent});
    view.columns.push_back(f.stored_column);
  }
  for (const ParamEntry& p : params_) {
    // Parameters tied to calculated fields are dropped; field number 0 is kept.
    if (p.field_no <= packet_fields_) {
      view.params.push_back({p.field_no, p.type, p.name, p.value});
    }
  }
  view.indexes = indexes_;
  return view;
}

}  // namespace qv::dsengine
