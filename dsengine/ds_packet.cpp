/*
 * Reads and writes the data packet: a fixed header, a section table, then 8-aligned sections that
 * hold the field list, optional parameter and index lists, and per-field column data (a null
 * bitmap plus either a fixed-width array or an offset array and an arena). ParsePacket checks the
 * header and the section table and parses the lists with ByteReader. It validates them with
 * CheckPacketSchema, then points each value field's PacketColumn straight into the caller's buffer
 * after checking sizes, offsets and values, so the view lives only as long as that buffer.
 * PacketSize and WritePacket lay out the same format in the same order, and SerializePacket joins
 * them.
 */
#include "dsengine/ds_packet.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string_view>

#include "dsengine/ds_abi.h"
#include "dsengine/ds_text.h"
#include "platform/rtl/bcd.h"

// Every multi-byte read and write copies host bytes as they are, so the format's byte order holds
// only on a little-endian host.
static_assert(std::endian::native == std::endian::little,
              "the packet and the record images are little-endian");

namespace qv::dsengine {
namespace {

// Every format fault ends here as a PacketError carrying the fixed prefix; because it is noreturn,
// callers go on past a failed check as if it had passed.
[[noreturn]] void Fail(std::string_view what) {
  throw PacketError("Invalid data packet: " + std::string(what));
}

// Bounds-checked little-endian reads over one section; every read is a memcpy.
class ByteReader {
 public:
  // `where` names the section in the "ends early" message; only the view is kept, so the text it
  // refers to must outlive the reader.
  ByteReader(std::span<const std::uint8_t> bytes, std::string_view where)
      : bytes_(bytes), where_(where) {}
  template <typename T>
  T Read() {
    Need(sizeof(T));
    T v;
    std::memcpy(&v, bytes_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return v;
  }
  // The returned span aliases the packet bytes rather than copying them; n is checked as a 64-bit
  // value before the narrowing casts.
  std::span<const std::uint8_t> Take(std::uint64_t n) {
    Need(n);
    auto s = bytes_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return s;
  }
  std::string TakeText(std::uint64_t n) {
    auto s = Take(n);
    return std::string(reinterpret_cast<const char*>(s.data()), s.size());
  }
  bool AtEnd() const { return pos_ == bytes_.size(); }

 private:
  // Compares n with the bytes left instead of computing pos_ + n, so a huge length read from the
  // packet cannot wrap; pos_ therefore never passes the end.
  void Need(std::uint64_t n) const {
    if (n > bytes_.size() - pos_) {
      Fail(std::string(where_) + " ends early");
    }
  }
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  std::string_view where_;
};

// One section-table entry: field_no is 0 for the list sections and the 1-based field number for
// column sections, as ParsePacket enforces.
struct Section {
  SectionKind kind;
  std::uint32_t field_no;
  std::uint64_t offset;
  std::uint64_t size;
};

// Kinds 16 to 19 are the four column section kinds; ParsePacket accepts only these and the list
// kinds 1 to 3.
bool IsColumnKind(std::uint32_t kind) {
  return kind >= 16 && kind <= 19;
}

// One bit per row in 64-bit words: 100 rows take (100 + 63) / 64 = 2 words, 16 bytes, and 0 rows
// take none.
std::uint64_t NullWords(std::uint64_t rows) {
  return (rows + 63) / 64;
}

// Rounds up to a multiple of 8: 13 becomes 16 and 16 stays 16.
std::uint64_t Align8(std::uint64_t n) {
  return (n + 7) & ~std::uint64_t{7};
}

// Rows marked null in the bitmap are skipped whatever their bytes hold; among the rest, a value
// that is BCD null passes and any other must be valid.
void CheckBcdColumn(const PacketColumn& col, std::uint64_t rows) {
  for (std::uint64_t r = 0; r < rows; ++r) {
    if (IsNullRow(col.null_bits, r)) {
      continue;
    }
    TBcd bcd;
    std::memcpy(&bcd, col.fixed + r * kBcdBytes, kBcdBytes);
    if (!BcdIsNull(bcd) && !BcdIsValid(bcd)) {
      Fail("decimal value is malformed");
    }
  }
}

// Checks the rows + 1 offsets of a variable-length column. They must start at 0 and never
// decrease, each length must stay within the field's maximum and be even for wide text, and the
// last must equal the arena size. For rows = 3, offsets 0, 3, 3, 8 give lengths 3, 0 and 5 and
// need an 8-byte arena.
void CheckOffsets(const PacketColumn& col, std::uint64_t rows, const DsFieldDecl& decl) {
  const std::uint64_t max = MaxVariableBytes(decl);
  const bool wide = ShapeOf(decl.type) == DsShape::kWide;
  std::uint64_t prev = 0;
  std::uint64_t first;
  std::memcpy(&first, col.offsets, 8);
  if (first != 0) {
    Fail("first offset is not 0");
  }
  // One pass; any fault sets `bad` so the loop stays free of branches that leave it.
  bool bad = false;
  for (std::uint64_t r = 1; r <= rows; ++r) {
    const std::uint64_t next = col.offsets[r];
    // When next < prev this difference wraps to a huge value, but the test just below already
    // flags that row.
    const std::uint64_t len = next - prev;
    bad |= next < prev;
    bad |= len > max;
    bad |= wide && (len & 1u) != 0;
    prev = next;
  }
  if (bad) {
    Fail("a variable-length value is out of order, too long or of odd length");
  }
  if (prev != col.arena_size) {
    Fail("last offset differs from the arena size");
  }
}

// Reads the field count, then each field's name and six 32-bit declaration words, the last being
// its child count, rejecting a bad declaration at once. Object fields come in pre-order, and a
// stack of open object fields gives each field its parent.
void ParseFields(std::span<const std::uint8_t> bytes, PacketView& view) {
  ByteReader in(bytes, "field list");
  const std::uint32_t count = in.Read<std::uint32_t>();
  if (count == 0 || count > kMaxPacketFields) {
    Fail("field count out of range");
  }
  view.fields.reserve(count);
  // Open object fields and how many children each still expects.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> open;
  for (std::uint32_t i = 0; i < count; ++i) {
    PacketField f;
    const std::uint16_t name_len = in.Read<std::uint16_t>();
    auto name = in.Take(name_len);
    f.name.assign(reinterpret_cast<const char*>(name.data()), name.size());
    f.decl.type = in.Read<std::uint32_t>();
    f.decl.sub_type = in.Read<std::uint32_t>();
    f.decl.units1 = in.Read<std::uint32_t>();
    f.decl.units2 = in.Read<std::uint32_t>();
    f.decl.attributes = in.Read<std::uint32_t>();
    f.decl.child_count = in.Read<std::uint32_t>();
    if (!CheckFieldDecl(f.decl).empty()) {
      Fail(std::string("field '") + f.name + "': " + std::string(CheckFieldDecl(f.decl)));
    }
    // An object field leaves the stack once its last child's own children are read, so the
    // stack holds every ancestor of the field.
    while (!open.empty() && open.back().second == 0) {
      open.pop_back();
    }
    if (!open.empty()) {
      // parent is the 1-based number of the enclosing object field (its index + 1, pushed below).
      // Fields A(2 children), B, C(1 child), D, E give B and C parent 1 and D parent 3; E gets
      // none, because A and C both reach zero before it.
      f.parent = open.back().first;
      --open.back().second;
    }
    if (f.decl.child_count > 0) {
      // This bounds only the direct children against the fields still to come; a shortfall among
      // nested children shows as an entry still open after the loop.
      if (f.decl.child_count > count - i - 1) {
        Fail("object field has more children than fields follow");
      }
      if (open.size() >= kMaxFieldDepth) {
        Fail("object fields nested too deeply");
      }
      // The depth test runs before the push, so the stack never holds more than kMaxFieldDepth
      // open objects.
      open.emplace_back(i + 1, f.decl.child_count);
    }
    view.fields.push_back(std::move(f));
  }
  while (!open.empty() && open.back().second == 0) {
    open.pop_back();
  }
  if (!open.empty() || !in.AtEnd()) {
    Fail("field list does not end where its section ends");
  }
}

// Each parameter is a field number, a type, a name with a 16-bit length and a value with a 32-bit
// length; the value span aliases the packet. This must run after ParseFields, because field
// numbers are checked against view.fields; field number 0 passes.
void ParseParams(std::span<const std::uint8_t> bytes, PacketView& view) {
  ByteReader in(bytes, "optional parameter list");
  const std::uint32_t count = in.Read<std::uint32_t>();
  // A count larger than the section's byte length cannot be met, so it is rejected before reserve
  // allocates for it.
  if (count > bytes.size()) {
    Fail("optional parameter count out of range");
  }
  view.params.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    PacketParam p;
    p.field_no = in.Read<std::uint32_t>();
    p.type = in.Read<std::uint32_t>();
    const std::uint16_t name_len = in.Read<std::uint16_t>();
    p.name = in.TakeText(name_len);
    const std::uint32_t value_len = in.Read<std::uint32_t>();
    p.value = in.Take(value_len);
    if (p.field_no > view.fields.size() || p.type == 0 || p.type > DS_PARAM_TYPE_MASK ||
        p.name.empty()) {
      Fail("optional parameter '" + p.name + "' is malformed");
    }
    view.params.push_back(std::move(p));
  }
  if (!in.AtEnd()) {
    Fail("optional parameter list does not end where its section ends");
  }
}

void ParseIndexes(std::span<const std::uint8_t> bytes, PacketView& view) {
  ByteReader in(bytes, "index list");
  const std::uint32_t count = in.Read<std::uint32_t>();
  // As for parameters, a count larger than the section's bytes is rejected at once; field numbers,
  // names and duplicates are checked later by CheckPacketSchema.
  if (count > bytes.size()) {
    Fail("index count out of range");
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    PacketIndex x;
    const std::uint16_t name_len = in.Read<std::uint16_t>();
    x.name = in.TakeText(name_len);
    // Only bit 0 of this word counts; WritePacket stores 1 or 0.
    x.unique = (in.Read<std::uint32_t>() & 1u) != 0;
    const std::uint32_t nfields = in.Read<std::uint32_t>();
    if (nfields == 0 || nfields > DS_MAX_INDEX_FIELDS) {
      Fail("index field count out of range");
    }
    for (std::uint32_t k = 0; k < nfields; ++k) {
      PacketIndexField f;
      f.field_no = in.Read<std::uint32_t>();
      // Bit 0 marks descending and bit 1 case-insensitive, matching WritePacket; other bits are
      // ignored.
      const std::uint32_t flags = in.Read<std::uint32_t>();
      f.descending = (flags & 1u) != 0;
      f.case_insensitive = (flags & 2u) != 0;
      x.fields.push_back(f);
    }
    view.indexes.push_back(std::move(x));
  }
  if (!in.AtEnd()) {
    Fail("index list does not end where its section ends");
  }
}

// Names of fields, indexes and parameters: non-empty, well-formed UTF-8 without a zero byte
// (descriptors hold them zero-terminated).
bool IsName(std::string_view name) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(name.data()),
                                            name.size());
  return !name.empty() && name.find('\0') == std::string_view::npos && IsUtf8(bytes);
}

}  // namespace

// Decodes with one shared UTF-8 codec. A decoded U+FFFD is accepted only when the input held its
// own three-byte encoding EF BF BD; any other U+FFFD result counts as malformed. Empty text is
// valid.
bool IsUtf8(std::span<const std::uint8_t> text) {
  static const TextCodec kUtf8;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t at = i;
    const char32_t c = kUtf8.Next(text, i);
    if (c == 0xFFFD &&
        !(i - at == 3 && text[at] == 0xEF && text[at + 1] == 0xBF && text[at + 2] == 0xBD)) {
      return false;
    }
  }
  return true;
}

// Validates the lists of a view, whether parsed or built by a caller for WritePacket: counts, the
// pre-order nesting of object fields, names, declarations, parameters and indexes. It reads no
// column data.
void CheckPacketSchema(const PacketView& view) {
  if (view.fields.empty() || view.fields.size() > kMaxPacketFields) {
    Fail("field count out of range");
  }
  if (view.rows > kMaxPacketRows) {
    Fail("too many rows");
  }
  // Pre-order: every object field is followed by exactly its children.
  std::vector<std::uint32_t> open;
  // The same stack walk as ParseFields, with counts only; a child count larger than the fields
  // that follow leaves an entry open, and the check after the loop fails.
  for (std::size_t i = 0; i < view.fields.size(); ++i) {
    const PacketField& f = view.fields[i];
    while (!open.empty() && open.back() == 0) {
      open.pop_back();
    }
    if (!open.empty()) {
      --open.back();
    }
    if (f.decl.child_count > 0) {
      if (open.size() >= kMaxFieldDepth) {
        Fail("object fields nested too deeply");
      }
      open.push_back(f.decl.child_count);
    }
  }
  while (!open.empty() && open.back() == 0) {
    open.pop_back();
  }
  if (!open.empty()) {
    Fail("an object field has fewer children than it declares");
  }
  for (const PacketField& f : view.fields) {
    // The 0xFFFF bound matches the 16-bit name length the writer stores.
    if (!IsName(f.name) || f.name.size() > 0xFFFF) {
      Fail("field name empty, too long or not UTF-8");
    }
    if (!CheckFieldDecl(f.decl).empty()) {
      Fail(std::string("field '") + f.name + "': " + std::string(CheckFieldDecl(f.decl)));
    }
  }
  for (const PacketParam& p : view.params) {
    if (p.field_no > view.fields.size() || p.type == 0 || p.type > DS_PARAM_TYPE_MASK ||
        !IsName(p.name) || p.name.size() > 0xFFFF || p.value.size() > 0xFFFFFFFFu) {
      Fail("optional parameter '" + p.name + "' is malformed");
    }
  }
  for (std::size_t i = 0; i < view.indexes.size(); ++i) {
    const PacketIndex& x = view.indexes[i];
    if (!IsName(x.name) || x.name.size() > 31) {
      Fail("an index has a bad name");
    }
    if (x.fields.empty() || x.fields.size() > DS_MAX_INDEX_FIELDS) {
      Fail("index '" + x.name + "' has a bad field count");
    }
    for (const PacketIndexField& f : x.fields) {
      // Index field numbers are 1-based, so 0 is rejected here, although a parameter may carry 0.
      if (f.field_no == 0 || f.field_no > view.fields.size()) {
        Fail("index '" + x.name + "' names a field that does not exist");
      }
      const DsShape shape = ShapeOf(view.fields[f.field_no - 1].decl.type);
      if (shape == DsShape::kObject || shape == DsShape::kBlob) {
        Fail("index '" + x.name + "' names an object or blob field");
      }
    }
    // Each index is compared with every earlier one through SameName, so this check is quadratic
    // in the index count.
    for (std::size_t j = 0; j < i; ++j) {
      if (SameName(view.indexes[j].name, x.name)) {
        Fail("index name '" + x.name + "' is duplicated");
      }
    }
  }
}

PacketView ParsePacket(std::span<const std::uint8_t> packet) {
  // Null bitmaps and offset arrays are used in place as uint64 arrays, which is why the buffer and
  // every section offset must be 8-aligned.
  if (reinterpret_cast<std::uintptr_t>(packet.data()) % 8 != 0) {
    Fail("packet buffer is not 8-byte aligned");
  }
  if (packet.size() < kPacketHeaderSize) {
    Fail("shorter than its header");
  }
  // The header reader is limited to the header bytes; it reads magic, version, header size, total
  // size, code page, section count, row count and table offset, in that order.
  ByteReader header(packet.first(kPacketHeaderSize), "header");
  auto magic = header.Take(8);
  if (std::memcmp(magic.data(), kPacketMagic, 8) != 0) {
    Fail("not a data packet (bad magic)");
  }
  if (header.Read<std::uint32_t>() != kPacketVersion) {
    Fail("unknown format version");
  }
  if (header.Read<std::uint32_t>() != kPacketHeaderSize) {
    Fail("unknown header size");
  }
  if (header.Read<std::uint64_t>() != packet.size()) {
    Fail("total size differs from the bytes given");
  }
  PacketView view;
  view.code_page = header.Read<std::uint32_t>();
  const std::uint32_t section_count = header.Read<std::uint32_t>();
  view.rows = header.Read<std::uint64_t>();
  const std::uint64_t table_offset = header.Read<std::uint64_t>();
  // Two reserved 64-bit words follow the table offset; WritePacket leaves them zero.
  for (int i = 0; i < 2; ++i) {
    if (header.Read<std::uint64_t>() != 0) {
      Fail("reserved header bytes are not zero");
    }
  }
  if (view.code_page == 0) {
    Fail("no code page");
  }
  if (view.rows > kMaxPacketRows) {
    Fail("too many rows");
  }
  const std::uint64_t size = packet.size();
  // section_count is bounded by dividing the space after the table offset, so the product on the
  // next line cannot overflow.
  if (table_offset < kPacketHeaderSize || table_offset % 8 != 0 || table_offset > size ||
      section_count > (size - table_offset) / kSectionEntrySize) {
    Fail("section table out of bounds");
  }
  const std::uint64_t table_end = table_offset + std::uint64_t{section_count} * kSectionEntrySize;
  ByteReader table(packet.subspan(table_offset, table_end - table_offset), "section table");
  std::vector<Section> sections(section_count);
  for (Section& s : sections) {
    const std::uint32_t kind = table.Read<std::uint32_t>();
    s.field_no = table.Read<std::uint32_t>();
    s.offset = table.Read<std::uint64_t>();
    s.size = table.Read<std::uint64_t>();
    if (!(kind >= 1 && kind <= 3) && !IsColumnKind(kind)) {
      Fail("unknown section kind");
    }
    s.kind = static_cast<SectionKind>(kind);
    // s.offset > size is tested before size - s.offset is computed, so that subtraction never
    // wraps; sections may not start inside the header or the table.
    if (s.offset % 8 != 0 || s.offset < table_end || s.offset > size || s.size > size - s.offset) {
      Fail("section out of bounds");
    }
    // List sections must carry field number 0 and column sections a nonzero one.
    if (IsColumnKind(kind) != (s.field_no != 0)) {
      Fail("section field number does not fit its kind");
    }
  }
  {
    // An empty section takes no bytes: it may share its offset with the next one.
    std::vector<const Section*> by_offset;
    for (const Section& s : sections) {
      if (s.size != 0) {
        by_offset.push_back(&s);
      }
    }
    // After sorting by offset, an overlap can only occur between neighbours, so one pass over
    // adjacent pairs is enough.
    std::sort(by_offset.begin(), by_offset.end(),
              [](const Section* a, const Section* b) { return a->offset < b->offset; });
    for (std::size_t i = 1; i < by_offset.size(); ++i) {
      if (by_offset[i - 1]->offset + by_offset[i - 1]->size > by_offset[i]->offset) {
        Fail("sections overlap");
      }
    }
  }
  auto bytes_of = [&](const Section& s) {
    return packet.subspan(static_cast<std::size_t>(s.offset), static_cast<std::size_t>(s.size));
  };
  const Section* fields = nullptr;
  const Section* params = nullptr;
  const Section* indexes = nullptr;
  // Each list kind may appear at most once; column kinds map to no slot and are handled below.
  for (const Section& s : sections) {
    const Section** slot = s.kind == SectionKind::kFields    ? &fields
                           : s.kind == SectionKind::kParams  ? &params
                           : s.kind == SectionKind::kIndexes ? &indexes
                                                             : nullptr;
    if (slot != nullptr) {
      if (*slot != nullptr) {
        Fail("a list section appears twice");
      }
      *slot = &s;
    }
  }
  if (fields == nullptr) {
    Fail("no field list");
  }
  // Fields are parsed first, because the parameter and index checks and the schema check rely on
  // view.fields.
  ParseFields(bytes_of(*fields), view);
  if (params != nullptr) {
    ParseParams(bytes_of(*params), view);
  }
  if (indexes != nullptr) {
    ParseIndexes(bytes_of(*indexes), view);
  }
  CheckPacketSchema(view);

  // Columns: each value field needs its sections once, of the kinds its shape takes.
  const std::size_t nfields = view.fields.size();
  // Each field has one slot per column kind, indexed by kind - 16, and the structured binding
  // below reads the slots as null bitmap, fixed array, offset array and arena.
  std::vector<std::array<const Section*, 4>> found(nfields, {nullptr, nullptr, nullptr, nullptr});
  for (const Section& s : sections) {
    const auto kind = static_cast<std::uint32_t>(s.kind);
    if (!IsColumnKind(kind)) {
      continue;
    }
    // Column sections always carry a nonzero field number (checked above), so field_no - 1 is a
    // valid index once this test passes.
    if (s.field_no > nfields) {
      Fail("column section of a field that does not exist");
    }
    const Section*& slot = found[s.field_no - 1][kind - 16];
    if (slot != nullptr) {
      Fail("column section appears twice");
    }
    slot = &s;
  }
  view.columns.resize(nfields);
  const std::uint64_t rows = view.rows;
  for (std::size_t i = 0; i < nfields; ++i) {
    const DsFieldDecl& decl = view.fields[i].decl;
    const DsShape shape = ShapeOf(decl.type);
    const auto& [nulls, fixed, offsets, arena] = found[i];
    PacketColumn& col = view.columns[i];
    if (shape == DsShape::kObject) {
      if (nulls || fixed || offsets || arena) {
        Fail("an object field has column sections");
      }
      continue;
    }
    // A fixed field needs exactly a bitmap and a fixed array; any other value field needs a
    // bitmap, offsets and an arena, and no fixed array.
    const bool fixed_shape = shape == DsShape::kFixed;
    if (!nulls || (fixed_shape && (!fixed || offsets || arena)) ||
        (!fixed_shape && (fixed || !offsets || !arena))) {
      Fail("field '" + view.fields[i].name + "' lacks a column section or has a foreign one");
    }
    if (nulls->size != NullWords(rows) * 8) {
      Fail("null bitmap size does not fit the row count");
    }
    col.null_bits = reinterpret_cast<const std::uint64_t*>(packet.data() + nulls->offset);
    if (fixed_shape) {
      col.width = ColumnWidth(decl);
      // The size must be exactly rows times the width; dividing avoids overflow in a product.
      if (fixed->size / col.width != rows || fixed->size % col.width != 0) {
        Fail("fixed-width column size does not fit the row count");
      }
      col.fixed = packet.data() + fixed->offset;
      if (decl.type == DS_TYPE_BCD || decl.type == DS_TYPE_FMTBCD) {
        CheckBcdColumn(col, rows);
      }
    } else {
      // A variable-length column needs rows + 1 offsets of 8 bytes each.
      if (offsets->size / 8 != rows + 1 || offsets->size % 8 != 0) {
        Fail("offset array size does not fit the row count");
      }
      col.offsets = reinterpret_cast<const std::uint64_t*>(packet.data() + offsets->offset);
      col.arena = packet.data() + arena->offset;
      col.arena_size = arena->size;
      CheckOffsets(col, rows, decl);
      // Record images hold 8-bit text zero-terminated, so the text itself holds no zero byte.
      if (shape == DsShape::kText8 && col.arena_size != 0 &&
          std::memchr(col.arena, 0, static_cast<std::size_t>(col.arena_size)) != nullptr) {
        Fail("8-bit text holds a zero byte");
      }
    }
  }
  // The view's columns and parameter values point into `packet`.
  return view;
}

// Mirrors WritePacket's layout byte for byte: the header, one table entry per section, then every
// section rounded up to 8 bytes. Each field entry costs its 2-byte name length, its name and six
// 32-bit words (24 bytes).
std::uint64_t PacketSize(const PacketView& view) {
  std::uint64_t total = kPacketHeaderSize;
  std::uint64_t sections = 1 + (view.params.empty() ? 0 : 1) + (view.indexes.empty() ? 0 : 1);
  std::uint64_t fields = 4;
  for (const PacketField& f : view.fields) {
    fields += 2 + f.name.size() + 24;
  }
  std::uint64_t body = Align8(fields);
  if (!view.params.empty()) {
    std::uint64_t n = 4;
    for (const PacketParam& p : view.params) {
      n += 4 + 4 + 2 + p.name.size() + 4 + p.value.size();
    }
    body += Align8(n);
  }
  if (!view.indexes.empty()) {
    std::uint64_t n = 4;
    for (const PacketIndex& x : view.indexes) {
      // Each index costs a 2-byte name length, the name, the unique word and the field count (8
      // bytes), then two words per key field.
      n += 2 + x.name.size() + 8 + 8 * x.fields.size();
    }
    body += Align8(n);
  }
  for (std::size_t i = 0; i < view.fields.size(); ++i) {
    const DsFieldDecl& decl = view.fields[i].decl;
    const DsShape shape = ShapeOf(decl.type);
    if (shape == DsShape::kObject) {
      continue;
    }
    // Bitmaps and offset arrays are whole 8-byte words, so they need no rounding.
    body += NullWords(view.rows) * 8;
    if (shape == DsShape::kFixed) {
      sections += 2;
      body += Align8(view.rows * ColumnWidth(decl));
    } else {
      sections += 3;
      // This reads view.columns[i], so columns must have an entry for every field.
      body += (view.rows + 1) * 8 + Align8(view.columns[i].arena_size);
    }
  }
  return total + sections * kSectionEntrySize + body;
}

// Writes the data first, starting right after the header and the section table and recording each
// section's offset and size, then fills in the header and table once those are known. out must be
// exactly PacketSize bytes; zeroing it first supplies the padding between sections, the reserved
// header words and any bitmap or offsets given as null.
void WritePacket(const PacketView& view, std::span<std::uint8_t> out) {
  CheckPacketSchema(view);
  const std::uint64_t total = PacketSize(view);
  if (out.size() != total) {
    throw std::invalid_argument("WritePacket: output size differs from PacketSize");
  }
  std::memset(out.data(), 0, out.size());
  std::uint64_t pos = 0;
  auto put = [&](const void* src, std::uint64_t n) {
    if (n != 0) {
      std::memcpy(out.data() + pos, src, static_cast<std::size_t>(n));
    }
    pos += n;
  };
  auto put32 = [&](std::uint32_t v) { put(&v, 4); };
  auto put64 = [&](std::uint64_t v) { put(&v, 8); };
  auto put16 = [&](std::uint16_t v) { put(&v, 2); };

  std::vector<Section> sections;
  // This is counted as in PacketSize, so the data begins where the table ends.
  const std::uint64_t section_count =
      1 + (view.params.empty() ? 0 : 1) + (view.indexes.empty() ? 0 : 1) + [&] {
        std::uint64_t n = 0;
        for (const PacketField& f : view.fields) {
          const DsShape shape = ShapeOf(f.decl.type);
          n += shape == DsShape::kObject ? 0 : (shape == DsShape::kFixed ? 2 : 3);
        }
        return n;
      }();
  pos = kPacketHeaderSize + section_count * kSectionEntrySize;
  auto begin = [&](SectionKind kind, std::uint32_t field_no) {
    sections.push_back({kind, field_no, pos, 0});
  };
  // The size is recorded before padding, so the sizes in the table leave out the alignment bytes.
  auto end = [&] {
    sections.back().size = pos - sections.back().offset;
    pos = Align8(pos);
  };

  begin(SectionKind::kFields, 0);
  put32(static_cast<std::uint32_t>(view.fields.size()));
  for (const PacketField& f : view.fields) {
    put16(static_cast<std::uint16_t>(f.name.size()));
    put(f.name.data(), f.name.size());
    put32(f.decl.type);
    put32(f.decl.sub_type);
    put32(f.decl.units1);
    put32(f.decl.units2);
    put32(f.decl.attributes);
    put32(f.decl.child_count);
  }
  end();
  if (!view.params.empty()) {
    begin(SectionKind::kParams, 0);
    put32(static_cast<std::uint32_t>(view.params.size()));
    for (const PacketParam& p : view.params) {
      put32(p.field_no);
      put32(p.type);
      put16(static_cast<std::uint16_t>(p.name.size()));
      put(p.name.data(), p.name.size());
      put32(static_cast<std::uint32_t>(p.value.size()));
      put(p.value.data(), p.value.size());
    }
    end();
  }
  if (!view.indexes.empty()) {
    begin(SectionKind::kIndexes, 0);
    put32(static_cast<std::uint32_t>(view.indexes.size()));
    for (const PacketIndex& x : view.indexes) {
      put16(static_cast<std::uint16_t>(x.name.size()));
      put(x.name.data(), x.name.size());
      put32(x.unique ? 1u : 0u);
      put32(static_cast<std::uint32_t>(x.fields.size()));
      for (const PacketIndexField& f : x.fields) {
        put32(f.field_no);
        put32((f.descending ? 1u : 0u) | (f.case_insensitive ? 2u : 0u));
      }
    }
    end();
  }
  const std::uint64_t rows = view.rows;
  for (std::size_t i = 0; i < view.fields.size(); ++i) {
    const DsFieldDecl& decl = view.fields[i].decl;
    const DsShape shape = ShapeOf(decl.type);
    if (shape == DsShape::kObject) {
      continue;
    }
    const PacketColumn& col = view.columns[i];
    const auto field_no = static_cast<std::uint32_t>(i + 1);
    begin(SectionKind::kNulls, field_no);
    // A null bitmap pointer leaves every bit zero.
    if (col.null_bits != nullptr) {
      put(col.null_bits, NullWords(rows) * 8);
      if (rows % 64 != 0) {
        // Bits past the last row are written as zero.
        std::uint64_t last;
        std::memcpy(&last, out.data() + pos - 8, 8);
        // For 100 rows, 100 % 64 = 36, so the mask keeps the low 36 bits of the second word.
        last &= (std::uint64_t{1} << (rows % 64)) - 1;
        std::memcpy(out.data() + pos - 8, &last, 8);
      }
    } else {
      pos += NullWords(rows) * 8;
    }
    end();
    if (shape == DsShape::kFixed) {
      begin(SectionKind::kFixed, field_no);
      put(col.fixed, rows * ColumnWidth(decl));
      end();
    } else {
      begin(SectionKind::kOffsets, field_no);
      // Without an offset array, every offset is left as 0.
      if (col.offsets != nullptr) {
        put(col.offsets, (rows + 1) * 8);
      } else {
        pos += (rows + 1) * 8;
      }
      end();
      begin(SectionKind::kArena, field_no);
      put(col.arena, col.arena_size);
      end();
    }
  }
  // Catches any disagreement between this layout and PacketSize.
  if (pos != total) {
    throw std::logic_error("WritePacket: layout size mismatch");
  }
  pos = 0;
  put(kPacketMagic, 8);
  put32(kPacketVersion);
  put32(kPacketHeaderSize);
  put64(total);
  put32(view.code_page);
  put32(static_cast<std::uint32_t>(sections.size()));
  put64(rows);
  // The section table sits directly after the header; the two reserved words that follow keep the
  // zeros from the memset, since pos then skips to the table.
  put64(kPacketHeaderSize);
  pos = kPacketHeaderSize;
  for (const Section& s : sections) {
    put32(static_cast<std::uint32_t>(s.kind));
    put32(s.field_no);
    put64(s.offset);
    put64(s.size);
  }
}

// Sizes the buffer with PacketSize, so WritePacket's size check passes.
std::vector<std::uint8_t> SerializePacket(const PacketView& view) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(PacketSize(view)));
  WritePacket(view, out);
  return out;
}

}  // namespace qv::dsengine
