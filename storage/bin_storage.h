#pragma once
// TQvBinStorage: the binary storage format. Little-endian throughout:
//
//   0  "ADBS"          4 bytes magic
//   4  version         uint16 (15 by default)
//   6  padding         uint16, 0
//   8  dictionary at   uint32 absolute offset
//   12 body            the top-level object
//   .. dictionary      entries to the end: uint16 byte length L (even), L bytes UTF-16LE
//
// Body items: object begin FF + 1-byte name index; object end FE; property = uint16 name index +
// value; column value (v >= 4) = uint16 column index + value in its type's encoding (v <= 3: a
// property named by the column). A 16-bit index whose low byte is FE or FF is a marker, so the
// writer never hands out such an index for a name.
//
//   TMemoryStream mem;
//   IntfPtr<IQvStanStorage> st = CreateStanInterface<IQvStanStorage>(true, "BIN");
//   st->Open(nullptr, "", &mem, TQvStorageMode::smWrite);
//   ... SaveToStorage ...
//   st->Close();
//
// Reading is bounds-checked against the bytes left at every item: a damaged stream raises 710
// (712 for a missing object, 715 for an unregistered class, 32/43 for values the column refuses)
// and never reads outside the stream. Row loaders may take the direct cursor (FastCursor) to
// copy column values straight from the stream.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/storage.h"

namespace qv {

// The fixed byte width of a column value of `type` in the binary format, or 0 for the types with
// a length prefix (BCD from v4, strings and blobs) and those without content.
std::uint32_t BinFixedValueSize(TQvDataType type);

[[noreturn]] void RaiseBinFormat();  // error 710

// A direct cursor over the body of a binary stream being read: a pointer and a bound. Every
// consumer checks the bytes left before it reads (Need); the storage's own reads continue from
// where the cursor stands.
class BinFastCursor {
 public:
  const std::byte* p = nullptr;
  const std::byte* end = nullptr;

  std::size_t Left() const { return static_cast<std::size_t>(end - p); }
  void Need(std::size_t n) const {
    if (Left() < n)
      RaiseBinFormat();
  }
  std::uint8_t PeekByte() const {
    Need(1);
    return static_cast<std::uint8_t>(*p);
  }
  std::uint16_t PeekU16() const {
    Need(2);
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(p[0]) |
                                      (static_cast<std::uint8_t>(p[1]) << 8));
  }
  std::uint32_t ReadU32() {
    Need(4);
    std::uint32_t v = static_cast<std::uint32_t>(static_cast<std::uint8_t>(p[0])) |
                      (static_cast<std::uint32_t>(static_cast<std::uint8_t>(p[1])) << 8) |
                      (static_cast<std::uint32_t>(static_cast<std::uint8_t>(p[2])) << 16) |
                      (static_cast<std::uint32_t>(static_cast<std::uint8_t>(p[3])) << 24);
    p += 4;
    return v;
  }
  std::int32_t Version() const { return version_; }
  // The dictionary index of `name` (case-insensitive), or -1: resolved once per stream, so that
  // a loader then tests items by integer compare.
  std::int32_t DictIndexOf(std::string_view name) const;
  // The member ordinal of the enumeration entry `index` in `names`, or -1.
  std::int32_t DictCount() const { return static_cast<std::int32_t>(dict_->size()); }
  const std::string& DictEntry(std::size_t index) const { return (*dict_)[index]; }

 private:
  friend class TQvBinStorage;
  std::int32_t version_ = 0;
  const std::vector<std::string>* dict_ = nullptr;
};

class TQvBinStorage : public TQvStorage {
 public:
  static constexpr std::string_view kClassName = "TQvBinStorage";
  static constexpr std::string_view kUnitName = "Quorvane.Stan.Storage.Bin";

  TQvBinStorage();
  ~TQvBinStorage() override;

  bool IsObjectEnd(std::string_view name) override;
  bool ReadBoolean(std::string_view name, bool def) override;
  double ReadDate(std::string_view name, double def) override;
  double ReadFloat(std::string_view name, double def) override;
  std::int32_t ReadInteger(std::string_view name, std::int32_t def) override;
  std::uint32_t ReadLongWord(std::string_view name, std::uint32_t def) override;
  std::int64_t ReadInt64(std::string_view name, std::int64_t def) override;
  std::string ReadObjectBegin(std::string_view name, TQvStorageObjectStyle style) override;
  void ReadObjectEnd(std::string_view name, TQvStorageObjectStyle style) override;
  std::string ReadAnsiString(std::string_view name, std::string_view def) override;
  std::string ReadString(std::string_view name, std::string_view def) override;
  bool ReadValue(std::string_view name, std::uint16_t index, TQvDataType type,
                 const std::byte*& data, std::uint32_t& length) override;
  std::int32_t ReadEnum(std::string_view name, const TQvEnumTypeInfo& type,
                        std::int32_t def) override;
  bool TestObject(std::string_view name) override;
  bool TestAndReadObjectBegin(std::string_view name, TQvStorageObjectStyle style) override;
  bool TestProperty(std::string_view name) override;
  bool TestAndReadProperty(std::string_view name) override;

  void WriteBoolean(std::string_view name, bool value, bool def) override;
  void WriteDate(std::string_view name, double value, double def) override;
  void WriteFloat(std::string_view name, double value, double def) override;
  void WriteInteger(std::string_view name, std::int32_t value, std::int32_t def) override;
  void WriteLongWord(std::string_view name, std::uint32_t value, std::uint32_t def) override;
  void WriteInt64(std::string_view name, std::int64_t value, std::int64_t def) override;
  void WriteObjectBegin(std::string_view name, TQvStorageObjectStyle style) override;
  void WriteObjectEnd(std::string_view name, TQvStorageObjectStyle style) override;
  void WriteAnsiString(std::string_view name, std::string_view value,
                       std::string_view def) override;
  void WriteString(std::string_view name, std::string_view value, std::string_view def) override;
  void WriteValue(std::string_view name, std::uint16_t index, TQvDataType type,
                  const std::byte* data, std::uint32_t length) override;
  void WriteEnum(std::string_view name, const TQvEnumTypeInfo& type, std::int32_t value,
                 std::int32_t def) override;

  std::unique_ptr<TQvStorageBookmark> GetBookmark() override;
  void SetBookmark(const TQvStorageBookmark& bookmark) override;
  BinFastCursor* FastCursor() override;

 protected:
  void DoOpen() override;
  void DoClose() override;
  void DoReset() override;

 private:
  // ---- Writing ------------------------------------------------------------------------------
  std::uint16_t NameIndex(std::string_view name);
  void PutU16(std::uint16_t v) {
    const std::uint8_t b[2] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
    Put(b, 2);
  }
  void PutU32(std::uint32_t v);
  void PutProp(std::string_view name) { PutU16(NameIndex(name)); }
  void PutUtf16(std::string_view utf8);
  void CheckBodySize();

  // ---- Reading ------------------------------------------------------------------------------
  std::size_t Left() const { return body_end_ - pos_; }
  void Need(std::size_t n) const {
    if (body_end_ - pos_ < n)
      RaiseBinFormat();
  }
  std::uint8_t GetByte();
  std::uint16_t GetU16();
  std::uint32_t GetU32();
  const std::byte* GetBytes(std::size_t n);
  // The dictionary entry `index`, or 710.
  const std::string& Entry(std::size_t index) const;
  std::string GetUtf16String();
  void SyncFromCursor();

  // Writing: name -> index; entries in index order (UTF-16 of each name).
  // Looked up by the view itself: a property name costs no string per write.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::uint16_t, NameHash, std::equal_to<>> write_dict_;
  std::vector<std::u16string> write_entries_;
  std::int32_t FDictionaryIndex = 0;

  // Reading: entries in index order (UTF-8), the body's bounds and position.
  std::vector<std::string> FDictionary;
  const std::byte* data_ = nullptr;
  std::size_t pos_ = 0;
  std::size_t body_end_ = 0;
  std::int32_t depth_ = 0;
  std::vector<std::byte> scratch_;  // BCD records read (FBuff)
  BinFastCursor cursor_;
  bool cursor_out_ = false;
};

// Registers TQvBinStorage with the factory registry under "BIN;.FDS;.FDB;.BIN;.DAT;" and the
// exception classes with the storage registry.
void RegisterBinStorage();

}  // namespace qv
