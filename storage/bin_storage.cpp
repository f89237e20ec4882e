/*
 * Reads and writes a binary property stream made of three parts. A 12-byte header holds "ADBS", a
 * 16-bit version and the 32-bit offset where the body ends; the body holds named values and nested
 * objects; a name dictionary of length-prefixed UTF-16 entries runs from there to the end of the
 * stream. Writers turn each name into a 16-bit dictionary index through NameIndex, and DoClose
 * appends the collected entries and patches the header over the zeros DoOpen reserved. Readers
 * load the dictionary in DoOpen, then walk the body with pos_, peeking at the next index or marker
 * byte to decide whether a named item is present and falling back to the caller's default when it
 * is not. A BinFastCursor from FastCursor may advance through the same bytes, so the reading entry
 * points call SyncFromCursor before touching pos_.
 */
#include "storage/bin_storage.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "platform/rtl/bcd.h"
#include "platform/rtl/stream.h"
#include "platform/rtl/text_convert.h"
#include "storage/storage_registry.h"
#include "support/exception.h"

namespace qv {

namespace {

// Marker bytes in the body: kBegin opens an object and is followed by a one-byte name index, and
// kEnd closes it.
constexpr std::uint8_t kBegin = 0xFF;
constexpr std::uint8_t kEnd = 0xFE;
constexpr std::size_t kHeaderSize = 12;
// Dictionary indexes are 16-bit, so the reader refuses to load more entries than that range can
// address.
constexpr std::size_t kMaxDictEntries = 65535;
// Size of a whole BCD record; version 4 and later streams store only its used prefix, and the
// reader pads the rest with zeros.
constexpr std::uint32_t kMaxBcdLen = 34;
// The header keeps the body end in 4 bytes, so the body may not pass this size.
constexpr std::int64_t kMaxBody = std::int64_t{0xFFFFFFFF};
constexpr std::uint32_t kMaxStringBytes = 0xFFFFFFFEu;

bool EqualsNoCase(std::string_view a, std::string_view b) {
  // The size test must come first: with a length argument strncasecmp compares only that many
  // bytes, so "Row" would otherwise match a prefix of "RowID".
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool IsMarkerIndex(std::uint32_t index) {
  // An index whose low byte is 0xFE or 0xFF would look like kEnd or kBegin when the reader peeks
  // at the first byte of a little-endian index, so such slots hold placeholder entries and are
  // never given to a name.
  return (index & 0xFF) >= 0xFE;
}

std::string ShortEnumName(std::string_view full) {
  // Drops the two-character prefix of an enum member name; a name of two characters or fewer
  // becomes empty.
  return std::string(full.size() > 2 ? full.substr(2) : std::string_view());
}

// Version 1 numbered the data types differently; the reader converts as it goes.
std::int32_t DataTypeFromV1(std::int32_t o) {
  // The steps run from the highest threshold down, so each one sees the value before the lower
  // shifts are applied. For example, version-1 ordinal 12 becomes 13 at the third step and 14 at
  // the fourth, and 20 becomes 23, then 24, then 25.
  if (o >= 29)
    ++o;
  if (o >= 20)
    o += 3;
  if (o >= 12)
    ++o;
  if (o >= 10)
    ++o;
  return o;
}

// The inverse where one exists (types that version 1 did not know are written as they are).
std::int32_t DataTypeToV1(std::int32_t o) {
  // Thresholds run upward here, undoing DataTypeFromV1 step by step: 14 becomes 13 and then 12,
  // and 25 becomes 24, 23 and then 20.
  if (o >= 11)
    --o;
  if (o >= 13)
    --o;
  if (o >= 23)
    o -= 3;
  if (o >= 30)
    --o;
  return o;
}

}  // namespace

void RaiseBinFormat() {
  ThrowQvError(kLayersStan, {}, 710);
}

// Byte count of a value type with a fixed-size payload; zero means the type is stored with a
// length (BCD, strings, blobs) or as its index alone.
std::uint32_t BinFixedValueSize(TQvDataType type) {
  using T = TQvDataType;
  switch (type) {
    case T::dtSByte:
    case T::dtByte:
      return 1;
    case T::dtBoolean:
    case T::dtInt16:
    case T::dtUInt16:
      return 2;
    case T::dtInt32:
    case T::dtUInt32:
    case T::dtSingle:
    case T::dtTime:
    case T::dtDate:
    case T::dtParentRowRef:
      return 4;
    case T::dtInt64:
    case T::dtUInt64:
    case T::dtDouble:
    case T::dtCurrency:
    case T::dtDateTime:
      return 8;
    case T::dtExtended:
      return 10;
    case T::dtDateTimeStamp:
    case T::dtGUID:
      return 16;
    case T::dtTimeIntervalFull:
    case T::dtTimeIntervalYM:
    case T::dtTimeIntervalDS:
      return 25;
    default:
      return 0;
  }
}

std::int32_t BinFastCursor::DictIndexOf(std::string_view name) const {
  // An entry spelt exactly as asked wins: a dictionary may hold names that differ in case only
  // (the column flag "ROWID" and the row property "RowID").
  std::int32_t found = -1;
  // Marker slots hold placeholder entries, not names, so they are skipped. With the entries
  // "ROWID" at 0 and "RowID" at 1, asking for "RowID" remembers 0 as a case-insensitive match but
  // returns 1 on the exact match.
  for (std::size_t i = 0; i < dict_->size(); ++i) {
    if (IsMarkerIndex(static_cast<std::uint32_t>(i)))
      continue;
    if ((*dict_)[i] == name)
      return static_cast<std::int32_t>(i);
    if (found < 0 && EqualsNoCase((*dict_)[i], name))
      found = static_cast<std::int32_t>(i);
  }
  return found;
}

TQvBinStorage::TQvBinStorage() = default;
TQvBinStorage::~TQvBinStorage() = default;

// ---- Open and close -------------------------------------------------------------------------

void TQvBinStorage::DoOpen() {
  // Clears dictionary, position and depth so that reopening does not mix state from an earlier
  // pass.
  DoReset();
  if (FMode == TQvStorageMode::smWrite) {
    // Reserves room for the header; DoClose overwrites it once the body size is known.
    const std::byte zeros[kHeaderSize] = {};
    Put(zeros, kHeaderSize);
    return;
  }
  std::span<const std::byte> in = Input();
  if (in.size() < kHeaderSize || std::memcmp(in.data(), "ADBS", 4) != 0)
    RaiseBinFormat();
  data_ = in.data();
  const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(in[i]); };
  // The version is little-endian in bytes 4 and 5; bytes 6 and 7 are not read.
  const std::uint32_t version = b(4) | (b(5) << 8);
  // A newer stream is read with this version's rules; version 0 was never written.
  FStreamVersion = version == 0 ? 1
                   : version > static_cast<std::uint32_t>(kStorageVersion)
                       ? kStorageVersion
                       : static_cast<std::int32_t>(version);
  // Offset where the body ends and the dictionary starts; it must lie between the header and the
  // end of the input, otherwise it is a format error.
  const std::uint32_t dict_at = b(8) | (b(9) << 8) | (b(10) << 16) | (b(11) << 24);
  if (dict_at < kHeaderSize || dict_at > in.size())
    RaiseBinFormat();
  std::size_t p = dict_at;
  while (p < in.size()) {
    // Each entry is a 16-bit byte count followed by UTF-16 text, so the count must be even and
    // must fit in what is left; entries are converted to UTF-8 once here.
    if (in.size() - p < 2 || FDictionary.size() >= kMaxDictEntries)
      RaiseBinFormat();
    const std::size_t len = b(p) | (b(p + 1) << 8);
    p += 2;
    if ((len & 1) != 0 || len > in.size() - p)
      RaiseBinFormat();
    std::u16string text(len / 2, u'\0');
    std::memcpy(text.data(), in.data() + p, len);
    FDictionary.push_back(Utf16ToUtf8(text));
    p += len;
  }
  // Reading starts right after the header and treats body_end_ as the limit, so value reads never
  // run into the dictionary.
  pos_ = kHeaderSize;
  body_end_ = dict_at;
}

void TQvBinStorage::DoClose() {
  if (FMode != TQvStorageMode::smWrite)
    return;
  // The body ends where the dictionary will begin, so its size is taken before any entry is
  // appended.
  const std::int64_t body_end = OutSize();
  if (body_end > kMaxBody)
    ThrowQvError(kLayersStan, {}, 714);
  // Entries go out in index order, marker placeholders included, so a reader's position in
  // FDictionary equals the index the writer handed out.
  for (const std::u16string& e : write_entries_) {
    PutU16(static_cast<std::uint16_t>(e.size() * 2));
    Put(e.data(), e.size() * 2);
  }
  std::uint8_t header[kHeaderSize] = {'A', 'D', 'B', 'S', 0, 0, 0, 0, 0, 0, 0, 0};
  header[4] = static_cast<std::uint8_t>(FStreamVersion);
  header[5] = static_cast<std::uint8_t>(FStreamVersion >> 8);
  for (int i = 0; i < 4; ++i)
    header[8 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(body_end) >> (8 * i));
  FlushOut();
  TruncateOut();
  // The header is written last because it needs the final version and body size; bytes 6 and 7
  // stay zero.
  PatchAt(0, header, kHeaderSize);
}

void TQvBinStorage::DoReset() {
  write_dict_.clear();
  write_entries_.clear();
  FDictionaryIndex = 0;
  FDictionary.clear();
  data_ = nullptr;
  pos_ = body_end_ = 0;
  depth_ = 0;
  cursor_out_ = false;
}

// ---- Writing --------------------------------------------------------------------------------

std::uint16_t TQvBinStorage::NameIndex(std::string_view name) {
  // A name used before keeps its first index, so the dictionary holds each name once.
  auto it = write_dict_.find(name);
  if (it != write_dict_.end())
    return it->second;
  // Indexes whose low byte is FE or FF read as markers: they hold reserved entries instead.
  while (IsMarkerIndex(static_cast<std::uint32_t>(FDictionaryIndex))) {
    if (FDictionaryIndex >= static_cast<std::int32_t>(kMaxDictEntries))
      ThrowQvError(kLayersStan, {}, 714);
    // Fills a skipped slot so that later indexes still line up. With FDictionaryIndex at 254
    // (0xFE), "<end>" takes 254, "<begin>" takes 255, and the name gets 256.
    write_entries_.push_back((FDictionaryIndex & 1) == 0 ? u"<end>" : u"<begin>");
    ++FDictionaryIndex;
  }
  if (FDictionaryIndex >= static_cast<std::int32_t>(kMaxDictEntries))
    ThrowQvError(kLayersStan, {}, 714);
  const auto index = static_cast<std::uint16_t>(FDictionaryIndex++);
  write_dict_.emplace(std::string(name), index);
  write_entries_.push_back(Utf8ToUtf16(name));
  return index;
}

void TQvBinStorage::PutU32(std::uint32_t v) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                             static_cast<std::uint8_t>(v >> 16),
                             static_cast<std::uint8_t>(v >> 24)};
  Put(b, 4);
}

void TQvBinStorage::PutUtf16(std::string_view utf8) {
  const std::u16string w = Utf8ToUtf16(utf8);
  // The byte count is twice the UTF-16 length and must fit in the 32-bit prefix.
  if (w.size() >= (std::size_t{1} << 31))
    ThrowQvError(kLayersStan, {}, 714);
  PutU32(static_cast<std::uint32_t>(w.size() * 2));
  Put(w.data(), w.size() * 2);
}

void TQvBinStorage::CheckBodySize() {
  if (OutSize() > kMaxBody)
    ThrowQvError(kLayersStan, {}, 714);
}

void TQvBinStorage::WriteBoolean(std::string_view name, bool value, bool def) {
  // A value equal to its default is not written; the matching Read call returns the default when
  // the property is absent.
  if (value == def)
    return;
  PutProp(name);
  PutByte(value ? 1 : 0);
}

void TQvBinStorage::WriteDate(std::string_view name, double value, double def) {
  WriteFloat(name, value, def);
}

void TQvBinStorage::WriteFloat(std::string_view name, double value, double def) {
  if (value == def)
    return;
  PutProp(name);
  // The double's 8 bytes are copied as they lie in memory; ReadFloat copies them back the same
  // way.
  Put(&value, 8);
}

void TQvBinStorage::WriteInteger(std::string_view name, std::int32_t value, std::int32_t def) {
  if (value == def)
    return;
  PutProp(name);
  PutU32(static_cast<std::uint32_t>(value));
}

void TQvBinStorage::WriteLongWord(std::string_view name, std::uint32_t value, std::uint32_t def) {
  if (value == def)
    return;
  PutProp(name);
  PutU32(value);
}

void TQvBinStorage::WriteInt64(std::string_view name, std::int64_t value, std::int64_t def) {
  if (value == def)
    return;
  PutProp(name);
  const auto v = static_cast<std::uint64_t>(value);
  // Low word first, then high word, giving 8 little-endian bytes.
  PutU32(static_cast<std::uint32_t>(v));
  PutU32(static_cast<std::uint32_t>(v >> 32));
}

void TQvBinStorage::WriteObjectBegin(std::string_view name, TQvStorageObjectStyle) {
  const std::uint16_t index = NameIndex(name);
  // An object name is stored in one byte.
  if (index > 0xFF)
    ThrowQvError(kLayersStan, {}, 714);
  PutByte(kBegin);
  PutByte(static_cast<std::uint8_t>(index));
}

void TQvBinStorage::WriteObjectEnd(std::string_view, TQvStorageObjectStyle) {
  PutByte(kEnd);
  // The body-size limit is checked at each object end rather than at each value write.
  CheckBodySize();
}

void TQvBinStorage::WriteAnsiString(std::string_view name, std::string_view value,
                                    std::string_view def) {
  if (value == def)
    return;
  if (value.size() > kMaxStringBytes)
    ThrowQvError(kLayersStan, {}, 714);
  PutProp(name);
  PutU32(static_cast<std::uint32_t>(value.size()));
  Put(value.data(), value.size());
}

void TQvBinStorage::WriteString(std::string_view name, std::string_view value,
                                std::string_view def) {
  if (value == def)
    return;
  PutProp(name);
  PutUtf16(value);
}

void TQvBinStorage::WriteValue(std::string_view name, std::uint16_t index, TQvDataType type,
                               const std::byte* data, std::uint32_t length) {
  if (data == nullptr)
    return;
  // From version 4 on, a value is tagged with the caller's 16-bit index rather than a dictionary
  // name, and ReadValue compares that index directly.
  if (FStreamVersion >= 4)
    PutU16(index);
  else
    PutProp(name);
  using T = TQvDataType;
  if (const std::uint32_t n = BinFixedValueSize(type); n != 0) {
    Put(data, n);
    return;
  }
  if (type == T::dtBCD || type == T::dtFmtBCD) {
    if (FStreamVersion >= 4) {
      // The used part of the record: precision byte, sign-and-places byte, packed digits.
      const std::uint32_t precision = static_cast<std::uint8_t>(data[0]);
      // The precision byte counts digits, two to a byte. For example, precision 7 gives 4 digit
      // bytes plus 2 = 6 bytes, and any precision above 63 is capped at the 34-byte record.
      const std::uint32_t len = std::min<std::uint32_t>((precision + 1) / 2 + 2, kMaxBcdLen);
      PutByte(static_cast<std::uint8_t>(len));
      Put(data, len);
    } else {
      Put(data, kMaxBcdLen);
    }
    return;
  }
  if (IsStringType(type) || IsBlobType(type)) {
    // length counts characters, so bytes = length × CharWidth; the product is taken in 64 bits so
    // that the limit check cannot be defeated by overflow.
    const std::uint64_t bytes = std::uint64_t{length} * static_cast<std::uint64_t>(CharWidth(type));
    if (bytes > kMaxStringBytes)
      ThrowQvError(kLayersStan, {}, 714);
    PutU32(static_cast<std::uint32_t>(bytes));
    Put(data, static_cast<std::size_t>(bytes));
  }
  // Row-set, cursor, row, array references and objects: the index alone.
}

void TQvBinStorage::WriteEnum(std::string_view name, const TQvEnumTypeInfo& type,
                              std::int32_t value, std::int32_t def) {
  // From version 5 on, the member name goes through the dictionary and is written as a 16-bit
  // index, so a renumbered enum still reads back by name.
  if (FStreamVersion >= 5) {
    if (value == def)
      return;
    const std::string_view member = EnumName(type, value);
    PutProp(name);
    PutU16(NameIndex(member));
  } else if (FStreamVersion >= 3) {
    // Versions 3 and 4 write the member name without its two-character prefix as a string; the
    // default is shortened too, so WriteString's skip compares like with like.
    const std::string v = ShortEnumName(EnumName(type, value));
    const std::string d = ShortEnumName(EnumName(type, def));
    WriteString(name, v, d);
  } else {
    if (value == def)
      return;
    std::int32_t ordinal = value;
    // Version 1 stores data types with the old numbering.
    if (FStreamVersion == 1 && type.type_name == "TQvDataType")
      ordinal = DataTypeToV1(ordinal);
    PutProp(name);
    PutU32(static_cast<std::uint32_t>(ordinal));
  }
}

// ---- Reading --------------------------------------------------------------------------------

void TQvBinStorage::SyncFromCursor() {
  if (cursor_out_) {
    // The cursor advanced through the same buffer, so its pointer offset becomes the new pos_ and
    // the cursor is marked as handed back.
    pos_ = static_cast<std::size_t>(cursor_.p - data_);
    cursor_out_ = false;
  }
}

BinFastCursor* TQvBinStorage::FastCursor() {
  if (FMode != TQvStorageMode::smRead || data_ == nullptr)
    return nullptr;
  SyncFromCursor();
  // The cursor starts at the current position and may run only to the body end; it stays
  // authoritative until the next SyncFromCursor.
  cursor_.p = data_ + pos_;
  cursor_.end = data_ + body_end_;
  cursor_.version_ = FStreamVersion;
  cursor_.dict_ = &FDictionary;
  cursor_out_ = true;
  return &cursor_;
}

std::uint8_t TQvBinStorage::GetByte() {
  Need(1);
  // The bytes come from the input span that DoOpen kept in data_.
  return static_cast<std::uint8_t>(data_[pos_++]);
}

std::uint16_t TQvBinStorage::GetU16() {
  Need(2);
  // Assembled byte by byte in little-endian order, as the writer lays indexes out.
  const auto v = static_cast<std::uint16_t>(static_cast<std::uint8_t>(data_[pos_]) |
                                            (static_cast<std::uint8_t>(data_[pos_ + 1]) << 8));
  pos_ += 2;
  return v;
}

std::uint32_t TQvBinStorage::GetU32() {
  Need(4);
  std::uint32_t v;
  std::memcpy(&v, data_ + pos_, 4);
  pos_ += 4;
  return v;
}

const std::byte* TQvBinStorage::GetBytes(std::size_t n) {
  Need(n);
  const std::byte* p = data_ + pos_;
  pos_ += n;
  return p;
}

const std::string& TQvBinStorage::Entry(std::size_t index) const {
  // Any out-of-range index from the stream is a format error.
  if (index >= FDictionary.size())
    RaiseBinFormat();
  return FDictionary[index];
}

std::string TQvBinStorage::GetUtf16String() {
  const std::uint32_t len = GetU32();
  // UTF-16 text needs an even byte count.
  if ((len & 1) != 0)
    RaiseBinFormat();
  const std::byte* p = GetBytes(len);
  std::u16string w(len / 2, u'\0');
  std::memcpy(w.data(), p, len);
  return Utf16ToUtf8(w);
}

bool TQvBinStorage::IsObjectEnd(std::string_view) {
  SyncFromCursor();
  // Reading past the end is damage, not an end: a list loop must not run on forever.
  Need(1);
  return static_cast<std::uint8_t>(data_[pos_]) == kEnd;
}

bool TQvBinStorage::TestProperty(std::string_view name) {
  SyncFromCursor();
  // A tag needs two bytes, so a shorter remainder means the property is absent, not an error.
  if (Left() < 2)
    return false;
  const auto index = static_cast<std::uint16_t>(static_cast<std::uint8_t>(data_[pos_]) |
                                                (static_cast<std::uint8_t>(data_[pos_ + 1]) << 8));
  // A low byte of kBegin or kEnd means an object marker is next, not a property tag.
  if (IsMarkerIndex(index))
    return false;
  // The tag is only peeked at; TestAndReadProperty advances past it when the name matches.
  return EqualsNoCase(Entry(index), name);
}

bool TQvBinStorage::TestAndReadProperty(std::string_view name) {
  if (!TestProperty(name))
    return false;
  pos_ += 2;
  return true;
}

bool TQvBinStorage::ReadBoolean(std::string_view name, bool def) {
  if (!TestAndReadProperty(name))
    return def;
  return GetByte() != 0;
}

double TQvBinStorage::ReadDate(std::string_view name, double def) {
  return ReadFloat(name, def);
}

double TQvBinStorage::ReadFloat(std::string_view name, double def) {
  if (!TestAndReadProperty(name))
    return def;
  double v;
  std::memcpy(&v, GetBytes(8), 8);
  return v;
}

std::int32_t TQvBinStorage::ReadInteger(std::string_view name, std::int32_t def) {
  if (!TestAndReadProperty(name))
    return def;
  return static_cast<std::int32_t>(GetU32());
}

std::uint32_t TQvBinStorage::ReadLongWord(std::string_view name, std::uint32_t def) {
  if (!TestAndReadProperty(name))
    return def;
  return GetU32();
}

std::int64_t TQvBinStorage::ReadInt64(std::string_view name, std::int64_t def) {
  if (!TestAndReadProperty(name))
    return def;
  std::int64_t v;
  std::memcpy(&v, GetBytes(8), 8);
  return v;
}

std::string TQvBinStorage::ReadAnsiString(std::string_view name, std::string_view def) {
  if (!TestAndReadProperty(name))
    return std::string(def);
  const std::uint32_t len = GetU32();
  const std::byte* p = GetBytes(len);
  return std::string(reinterpret_cast<const char*>(p), len);
}

std::string TQvBinStorage::ReadString(std::string_view name, std::string_view def) {
  if (!TestAndReadProperty(name))
    return std::string(def);
  return GetUtf16String();
}

std::string TQvBinStorage::ReadObjectBegin(std::string_view name, TQvStorageObjectStyle) {
  SyncFromCursor();
  // Fails if the next bytes are not kBegin followed by a name byte.
  if (Left() < 2 || static_cast<std::uint8_t>(data_[pos_]) != kBegin)
    ThrowQvError(kLayersStan, {std::string("<unknown>")}, 712);
  const std::string& found = Entry(static_cast<std::uint8_t>(data_[pos_ + 1]));
  // An empty name accepts whatever object comes next; the found name is returned so the caller can
  // act on it.
  if (!name.empty() && !EqualsNoCase(found, name))
    ThrowQvError(kLayersStan, {std::string(name)}, 712);
  // Nesting is limited to kMaxObjectDepth.
  if (depth_ >= kMaxObjectDepth)
    ThrowQvError(kLayersStan, {std::string(found)}, 712);
  pos_ += 2;
  ++depth_;
  return found;
}

void TQvBinStorage::ReadObjectEnd(std::string_view, TQvStorageObjectStyle) {
  SyncFromCursor();
  // The end byte must be where the reader expects it: anything else is damage, not a shift.
  if (GetByte() != kEnd)
    RaiseBinFormat();
  // Guarded so that an end read at depth 0 cannot make the depth negative.
  if (depth_ > 0)
    --depth_;
}

bool TQvBinStorage::TestObject(std::string_view name) {
  SyncFromCursor();
  if (Left() < 2 || static_cast<std::uint8_t>(data_[pos_]) != kBegin)
    return false;
  // Peeks only, like TestProperty; nothing is consumed.
  return EqualsNoCase(Entry(static_cast<std::uint8_t>(data_[pos_ + 1])), name);
}

bool TQvBinStorage::TestAndReadObjectBegin(std::string_view name, TQvStorageObjectStyle style) {
  if (!TestObject(name))
    return false;
  ReadObjectBegin(name, style);
  return true;
}

bool TQvBinStorage::ReadValue(std::string_view name, std::uint16_t index, TQvDataType type,
                              const std::byte*& data, std::uint32_t& length) {
  SyncFromCursor();
  if (FStreamVersion >= 4) {
    // Short input or a different index means the column is absent, and the caller keeps it null.
    if (Left() < 2)
      return false;
    const auto stored = static_cast<std::uint16_t>(
        static_cast<std::uint8_t>(data_[pos_]) | (static_cast<std::uint8_t>(data_[pos_ + 1]) << 8));
    if (stored != index)
      return false;
    pos_ += 2;
  } else if (!TestAndReadProperty(name)) {
    return false;
  }
  using T = TQvDataType;
  if (const std::uint32_t n = BinFixedValueSize(type); n != 0) {
    data = GetBytes(n);
    length = n;
    // For the three interval types, the 32-bit field at offset 1 must lie in 0..13.
    if (type >= T::dtTimeIntervalFull && type <= T::dtTimeIntervalDS) {
      std::int32_t kind;
      std::memcpy(&kind, data + 1, 4);
      if (kind < 0 || kind > 13)
        RaiseBinFormat();
    }
    return true;
  }
  if (type == T::dtBCD || type == T::dtFmtBCD) {
    std::uint32_t len = kMaxBcdLen;
    if (FStreamVersion >= 4) {
      len = GetByte();
      if (len > kMaxBcdLen)
        RaiseBinFormat();
    }
    const std::byte* p = GetBytes(len);
    // Pads a short record to the full 34 bytes before validating it. The returned pointer refers
    // to scratch_, which the next BCD read overwrites.
    scratch_.assign(kMaxBcdLen, std::byte{0});
    std::memcpy(scratch_.data(), p, len);
    TBcd bcd;
    std::memcpy(&bcd, scratch_.data(), kMaxBcdLen);
    if (!BcdIsValid(bcd))
      RaiseBinFormat();
    data = scratch_.data();
    length = kMaxBcdLen;
    return true;
  }
  if (IsStringType(type) || IsBlobType(type)) {
    const std::uint32_t bytes = GetU32();
    const std::uint32_t width = static_cast<std::uint32_t>(CharWidth(type));
    // The stored size is in bytes but the caller gets a character count, so the size must divide
    // evenly by the width.
    if (bytes % width != 0)
      RaiseBinFormat();
    data = GetBytes(bytes);
    length = bytes / width;
    return true;
  }
  if (type == T::dtObject) {
    // An object reference cannot be stored: the column stays null.
    data = nullptr;
    length = 0;
    return false;
  }
  // Reference types carry no payload; the tag alone marks them present.
  data = nullptr;
  length = 0;
  return true;
}

std::int32_t TQvBinStorage::ReadEnum(std::string_view name, const TQvEnumTypeInfo& type,
                                     std::int32_t def) {
  const auto count = static_cast<std::int32_t>(type.names.size());
  if (FStreamVersion >= 5) {
    if (!TestAndReadProperty(name))
      return def;
    // The stored index must name one of the type's members, compared without case.
    const std::string& member = Entry(GetU16());
    for (std::int32_t i = 0; i < count; ++i) {
      if (EqualsNoCase(type.names[static_cast<std::size_t>(i)], member))
        return i;
    }
    RaiseBinFormat();
  }
  if (FStreamVersion >= 3) {
    const std::string v = ReadString(name, "");
    // An absent or empty string yields the default.
    if (v.empty())
      return def;
    const std::string_view prefix =
        def >= 0 && def < count ? type.names[static_cast<std::size_t>(def)].substr(0, 2) : "";
    const std::string full = std::string(prefix) + v;
    for (std::int32_t i = 0; i < count; ++i) {
      if (EqualsNoCase(type.names[static_cast<std::size_t>(i)], full))
        return i;
    }
    RaiseBinFormat();
  }
  if (!TestAndReadProperty(name))
    return def;
  auto ordinal = static_cast<std::int32_t>(GetU32());
  if (FStreamVersion == 1 && type.type_name == "TQvDataType" && ordinal >= 0)
    ordinal = DataTypeFromV1(ordinal);
  // After conversion, the ordinal must lie within the type's member count.
  if (ordinal < 0 || ordinal >= count)
    RaiseBinFormat();
  return ordinal;
}

// ---- Bookmarks ------------------------------------------------------------------------------

namespace {
struct BinBookmark : TQvStorageBookmark {
  // Saves both position and depth, so restoring a bookmark also restores the nesting level that
  // the depth limit checks.
  std::size_t pos = 0;
  std::int32_t depth = 0;
};
}  // namespace

std::unique_ptr<TQvStorageBookmark> TQvBinStorage::GetBookmark() {
  SyncFromCursor();
  auto b = std::make_unique<BinBookmark>();
  b->pos = pos_;
  b->depth = depth_;
  return b;
}

void TQvBinStorage::SetBookmark(const TQvStorageBookmark& bookmark) {
  SyncFromCursor();
  // Only bookmarks made by this storage class are accepted, and their position must lie within the
  // body.
  const auto* b = dynamic_cast<const BinBookmark*>(&bookmark);
  if (b == nullptr || b->pos > body_end_)
    RaiseBinFormat();
  pos_ = b->pos;
  depth_ = b->depth;
}

void RegisterBinStorage() {
  // The string lists the format name and file extensions this storage answers to.
  RegisterFactory<TQvBinStorage>(kIID_IQvStanStorage, "BIN;.FDS;.FDB;.BIN;.DAT;");
  RegisterExceptionStorage();
}

}  // namespace qv
