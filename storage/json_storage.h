#pragma once
// TQvJSONStorage: the JSON storage format, a UTF-8 text.
//
//   {"FDBS":{"Version":15,"Manager":{..."TableList":[{"class":"Table","Name":"T",...}]}}}
//
// Objects become members ("Name":{...}) inside objects and elements ({...}) inside arrays; the
// list styles become arrays. An element of a typed array names its class in a first member
// "class"; so does an element of a mechanism list ("ViewMechList"), whose items are of varying
// classes too and are read back through the class registry. Properties are members; column
// values are members named after their columns. Without pretty printing no whitespace is
// written; with it every member or element starts on a new line ("\r\n" and two blanks per
// level). A byte-order mark is written only to a file the storage opened itself, and skipped on
// any input.
//
// Value forms: numbers in decimal (floats with 18 significant digits, extended with 21; NaN and
// the infinities as the strings "NAN", "INF", "-INF"), currency and BCD as exact decimals, dates
// as "yyyymmddThhnnss" / "yyyymmdd" / "hhnnss" (whole seconds), blobs as upper-case hex, GUIDs
// braced, intervals as "P..." texts, enumerations by member name without its two-letter prefix.
// Strings escape '"', '\', the control characters (U+0000 as \u0000) and every UTF-16 surrogate
// (a character outside the basic plane becomes a \uD8xx\uDCxx pair), so the text is well-formed
// UTF-8 whatever a wide string holds. 8-bit strings convert through the process's code page.
//
//   TMemoryStream mem;
//   IntfPtr<IQvStanStorage> st = CreateStanInterface<IQvStanStorage>(true, ".json");
//   st->Open(nullptr, "", &mem, TQvStorageMode::smWrite);
//   SaveManagerToStorage(manager, *st);
//   st->Close();
//
// Reading is a pull tokenizer over the whole input span (the framework hands the input over as
// one span), so positions, tests and bookmarks are plain offsets. Like the binary reader it
// recognises a property only when it is the next member; at an object's end the members the
// reader did not ask for are skipped up to the matching bracket. Every value is parsed exactly
// for its type (64-bit integers, currency and BCD never pass through a double) with length and
// range checks. Damaged input raises 719 with the byte offset (712 for a missing object, 716 for
// a malformed interval) and never reads past the input.
//
// Ownership: as every storage, reference counted and made by the factory registry.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storage/storage.h"

namespace qv {

class TQvJSONStorage : public TQvStorage {
 public:
  static constexpr std::string_view kClassName = "TQvJSONStorage";
  static constexpr std::string_view kUnitName = "Quorvane.Stan.Storage.JSON";

  TQvJSONStorage();
  ~TQvJSONStorage() override;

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

 protected:
  void DoOpen() override;
  void DoClose() override;
  void DoReset() override;

 private:
  // ---- Writing ------------------------------------------------------------------------------
  struct WriterState {
    bool first = true;
    TQvStorageObjectStyle style = TQvStorageObjectStyle::osObject;
    bool classed_elements = false;  // a flat array whose elements name their class
  };
  void BeginItem();
  void PutName(std::string_view name);  // begins the member: separator, break, "name":
  void PutText(std::string_view ascii) { Put(ascii.data(), ascii.size()); }
  void PutUtf8String(std::string_view utf8);
  void PutUtf16String(std::u16string_view text);
  void PutDouble(double value);

  // ---- Reading ------------------------------------------------------------------------------
  [[noreturn]] void Fail(std::size_t at) const;  // 719 with the offset
  [[noreturn]] void RaiseDamaged() override { Fail(); }
  [[noreturn]] void Fail() const { Fail(pos_); }
  void SkipBlanks();
  int Peek();  // next byte after blanks, -1 at the end
  void SkipOptionalComma();
  void Expect(char c);
  // Scans the string at pos_ (its opening quote), decoding into `units_`; pos_ after it.
  void ScanString();
  // Scans the string at pos_; answers it as raw UTF-8 when it holds no escapes (fast compare).
  bool NextStringEquals(std::string_view name);
  // The number token at pos_ (its text), pos_ after it.
  std::string_view ScanNumber();
  void ScanLiteral(std::string_view rest);
  void SkipValue();
  // Reads the begin of the next object, if one is next: its bracket and the name it carries
  // ("class" member or member name; "" for an anonymous one). False, with the position
  // undefined, when no object is next.
  bool ProbeObject(std::string& found, char& bracket);
  // After a matched property name: ':' then the value; false for null (nothing consumed but it).
  bool BeginPropertyValue();
  std::string UnitsToUtf8() const;
  std::byte* Scratch(std::size_t size);
  double ReadFloatValue();
  long double ReadExtendedValue();
  std::string_view ReadStringRaw();  // the string value as UTF-8 in str_

  std::vector<WriterState> stack_;

  std::span<const std::byte> in_;
  std::size_t pos_ = 0;
  std::vector<char> open_;  // the brackets entered ('{' or '['), innermost last
  std::u16string units_;    // the last string decoded
  std::string str_;
  std::vector<std::byte> scratch_;  // FBuff
};

// Registers TQvJSONStorage with the factory registry under "JSON;.JSON".
void RegisterJSONStorage();

}  // namespace qv
