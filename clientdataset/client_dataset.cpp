/*
 * Connects a dataset class to a dataset engine reached through function tables: a base object
 * holds the packet data, and a cursor opened on it walks, reads and writes records. Packets arrive
 * from a stream or file into FSavedPacket. OpenCursor hands that packet to a new base object
 * through CreateDSBase. InternalOpen then opens the cursor, turns the engine's field descriptors
 * into field definitions through InternalInitFieldDefs and ReadFieldDefs, and sizes the record
 * buffers. Each record buffer holds the engine's record image, a calculated-field area, a 6-byte
 * record info and the bookmark, and field access goes through the per-field layouts_. On close,
 * CloseCursor saves to FileName or keeps the engine's data as FSavedPacket for the next open, then
 * drops the base object; every engine status passes through Check.
 */
#include "clientdataset/client_dataset.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "platform/rtl/file_util.h"
#include "platform/rtl/format.h"
#include "platform/rtl/large_alloc.h"
#include "platform/rtl/sql_timestamp.h"
#include "platform/rtl/text_convert.h"

namespace qv {
namespace {

// The low 16 bits carry the engine's outcome, and zero means success even when higher bits are
// set: 0x00020000 yields 0.
constexpr std::uint32_t Low(DSStatus status) {
  return status & 0xFFFFu;
}

// Reads a T from any byte offset through memcpy, so packet and descriptor bytes need no particular
// alignment.
template <typename T>
T Get(const void* src, std::size_t offset) {
  T v;
  std::memcpy(&v, static_cast<const std::uint8_t*>(src) + offset, sizeof(T));
  return v;
}

// Upper bound on the field count a data set description may claim; larger counts are rejected
// before the descriptor array is allocated.
constexpr std::uint32_t kMaxFieldDescriptors = 65535;
// Object and array fields nest at most this deep; the engine refuses deeper packets anyway.
constexpr std::uint32_t kMaxFieldDepth = 32;
// The record image the engine describes is at most this large (16 MiB).
constexpr std::size_t kMaxRecordSize = std::size_t{16} << 20;

// Release callback for packets made by TDataPacket::Allocate: the context argument is ignored and
// the data goes back to the large allocator.
void FreeAligned(void*, void* data) {
  FreeLarge(data);
}

// Fields of the data set description and of the record info in a record buffer.
constexpr std::size_t kRecInfoFlag = 4;
// The record info is 6 bytes: a 4-byte record number at offset 0, the bookmark flag at 4 (3 for
// inserted, 0 for current) and the engine's record attribute at 5.
constexpr std::size_t kRecInfoAttribute = 5;
constexpr std::size_t kRecInfoSize = 6;

// Raised for any descriptor value outside the limits this file checks, carrying DS_INVALID_PACKET
// as the error code.
[[noreturn]] void InvalidPacket() {
  throw EDBClient("Invalid data packet", static_cast<std::int32_t>(DS_INVALID_PACKET));
}

// Maps an engine type code to a field type and the definition's size; false for none.
bool MapFieldType(std::uint32_t code, std::uint32_t sub, std::uint32_t units1, std::uint32_t units2,
                  std::uint32_t length, TFieldType& type, std::int32_t& size,
                  std::int32_t& precision) {
  // units1 is used as a signed size or precision. units2 becomes its absolute value as a signed
  // 32-bit number, clamped so that 0x80000000 gives 0x7FFFFFFF instead of overflowing; 0xFFFFFFFE
  // (-2) gives 2.
  const auto u1 = static_cast<std::int32_t>(units1);
  const auto abs2 = static_cast<std::int32_t>(std::min<std::int64_t>(
      std::abs(static_cast<std::int64_t>(static_cast<std::int32_t>(units2))), 0x7FFFFFFF));
  // Types without a size or precision leave both at zero.
  size = 0;
  precision = 0;
  switch (code) {
    case DS_TYPE_STRING:
      type = sub == DS_SUB_GUID ? TFieldType::ftGuid : TFieldType::ftString;
      size = u1;
      return true;
    case DS_TYPE_DATE:
      type = TFieldType::ftDate;
      return true;
    case DS_TYPE_BLOB:
      // Known blob subtypes pick their specific field type; any other subtype falls back to a
      // plain blob.
      switch (sub) {
        case DS_SUB_MEMO:
          type = TFieldType::ftMemo;
          break;
        case DS_SUB_FMT_MEMO:
          type = TFieldType::ftFmtMemo;
          break;
        case DS_SUB_PARADOX_OLE:
          type = TFieldType::ftParadoxOle;
          break;
        case DS_SUB_GRAPHIC:
          type = TFieldType::ftGraphic;
          break;
        case DS_SUB_DBASE_OLE:
          type = TFieldType::ftDBaseOle;
          break;
        case DS_SUB_TYPED_BINARY:
          type = TFieldType::ftTypedBinary;
          break;
        case DS_SUB_WIDE_MEMO:
          type = TFieldType::ftWideMemo;
          break;
        case DS_SUB_ORA_CLOB:
          type = TFieldType::ftOraClob;
          break;
        case DS_SUB_ORA_BLOB:
          type = TFieldType::ftOraBlob;
          break;
        default:
          type = TFieldType::ftBlob;
          break;
      }
      size = u1;
      return true;
    case DS_TYPE_BOOLEAN:
      type = TFieldType::ftBoolean;
      return true;
    case DS_TYPE_INT16:
      type = TFieldType::ftSmallint;
      // A 16-bit integer with any other stored length gets no field definition.
      return length == 2;
    case DS_TYPE_INT32:
      type = sub == DS_SUB_AUTOINC ? TFieldType::ftAutoInc : TFieldType::ftInteger;
      return true;
    case DS_TYPE_FLOAT:
      type = sub == DS_SUB_MONEY ? TFieldType::ftCurrency : TFieldType::ftFloat;
      return true;
    case DS_TYPE_BCD:
    case DS_TYPE_FMTBCD:
      type = code == DS_TYPE_BCD ? TFieldType::ftBCD : TFieldType::ftFMTBcd;
      // For both BCD kinds, precision comes from units1 and the definition's size from the
      // absolute value of units2.
      precision = u1;
      size = abs2;
      return true;
    case DS_TYPE_BYTES:
      type = TFieldType::ftBytes;
      size = u1;
      return true;
    case DS_TYPE_TIME:
      type = TFieldType::ftTime;
      return true;
    case DS_TYPE_DATETIME:
      type = TFieldType::ftDateTime;
      return true;
    case DS_TYPE_UINT16:
      type = TFieldType::ftWord;
      return length == 2;
    case DS_TYPE_UINT32:
      type = TFieldType::ftLongWord;
      return true;
    case DS_TYPE_EXTENDED:
      type = TFieldType::ftExtended;
      return true;
    case DS_TYPE_VARBYTES:
      type = sub == DS_SUB_GUID ? TFieldType::ftGuid : TFieldType::ftVarBytes;
      size = u1;
      return true;
    case DS_TYPE_INT64:
    case DS_TYPE_UINT64:
      type = TFieldType::ftLargeint;
      return true;
    case DS_TYPE_ADT:
      type = sub == DS_SUB_GUID ? TFieldType::ftGuid : TFieldType::ftADT;
      size = u1;
      return true;
    case DS_TYPE_ARRAY:
      type = sub == DS_SUB_GUID ? TFieldType::ftGuid : TFieldType::ftArray;
      size = u1;
      return true;
    case DS_TYPE_REFERENCE:
      type = TFieldType::ftReference;
      return true;
    case DS_TYPE_NESTED_TABLE:
      type = sub == DS_SUB_REFERENCE ? TFieldType::ftReference : TFieldType::ftDataSet;
      return true;
    case DS_TYPE_TIMESTAMP:
      type = TFieldType::ftTimeStamp;
      return true;
    case DS_TYPE_WIDESTRING:
      // The size in characters: without it every write would be cut to nothing.
      type = TFieldType::ftWideString;
      size = u1;
      return true;
    case DS_TYPE_SINGLE:
      type = TFieldType::ftSingle;
      return true;
    case DS_TYPE_INT8:
      type = TFieldType::ftShortint;
      return true;
    case DS_TYPE_UINT8:
      type = TFieldType::ftByte;
      return true;
    case DS_TYPE_TIMESTAMP_OFFSET:
      type = TFieldType::ftTimeStampOffset;
      return true;
    case DS_TYPE_WIDESTRING_BYTES:
      type = TFieldType::ftWideString;
      // units1 counts bytes here, and halving gives characters: 40 bytes make a 20-character wide
      // string.
      size = u1 / 2;
      return true;
    default:
      // Unknown codes give false; ReadFieldDefs then skips the descriptor but still uses up its
      // field number.
      return false;
  }
}

// The engine type of a field the dataset asks the engine to hold (internal calculated fields);
// false for a type the engine keeps no calculated value of.
bool EngineTypeOf(const TField& f, std::uint32_t& code, std::uint32_t& sub, std::uint32_t& units1,
                  std::uint32_t& units2) {
  using FT = TFieldType;
  // Only the string types carry a size (in units1); every other supported type needs the code
  // alone. A false result makes AddInternalCalcFields raise an error.
  sub = 0;
  units1 = 0;
  units2 = 0;
  switch (f.DataType()) {
    case FT::ftString:
    case FT::ftFixedChar:
      code = DS_TYPE_STRING;
      units1 = static_cast<std::uint32_t>(f.Size());
      return true;
    case FT::ftWideString:
    case FT::ftFixedWideChar:
      code = DS_TYPE_WIDESTRING;
      units1 = static_cast<std::uint32_t>(f.Size());
      return true;
    case FT::ftSmallint:
      code = DS_TYPE_INT16;
      return true;
    case FT::ftInteger:
      code = DS_TYPE_INT32;
      return true;
    case FT::ftWord:
      code = DS_TYPE_UINT16;
      return true;
    case FT::ftLongWord:
      code = DS_TYPE_UINT32;
      return true;
    case FT::ftLargeint:
      code = DS_TYPE_INT64;
      return true;
    case FT::ftShortint:
      code = DS_TYPE_INT8;
      return true;
    case FT::ftByte:
      code = DS_TYPE_UINT8;
      return true;
    case FT::ftBoolean:
      code = DS_TYPE_BOOLEAN;
      return true;
    case FT::ftFloat:
      code = DS_TYPE_FLOAT;
      return true;
    case FT::ftCurrency:
      // Currency goes to the engine as a float with the money subtype, which MapFieldType maps
      // back to ftCurrency.
      code = DS_TYPE_FLOAT;
      sub = DS_SUB_MONEY;
      return true;
    case FT::ftSingle:
      code = DS_TYPE_SINGLE;
      return true;
    case FT::ftExtended:
      code = DS_TYPE_EXTENDED;
      return true;
    case FT::ftDate:
      code = DS_TYPE_DATE;
      return true;
    case FT::ftTime:
      code = DS_TYPE_TIME;
      return true;
    case FT::ftDateTime:
      code = DS_TYPE_DATETIME;
      return true;
    case FT::ftTimeStamp:
      code = DS_TYPE_TIMESTAMP;
      return true;
    default:
      return false;
  }
}

// Values of these codes carry a 2-byte length prefix in GetFieldData and SetFieldData.
bool IsWide(std::uint32_t code) {
  return code == DS_TYPE_WIDESTRING || code == DS_TYPE_WIDESTRING_BYTES;
}

std::string Trim(std::string s) {
  // Only spaces, tabs, CR and LF count as blanks; a string made only of them trims to empty.
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos)
    return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

std::string Latin1ToUtf8(std::string_view s) {
  std::string out;
  // Each byte is one Latin-1 character: bytes below 0x80 pass through, and the others become two
  // bytes, so 0xE9 becomes 0xC3 0xA9.
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The number of the process's ANSI code page ("windows-1252" is 1252, UTF-8 is 65001).
std::uint32_t AnsiCodePageNumber() {
  // The name is compared in lower case, so "UTF-8" and "utf8" both map to 65001.
  std::string name = AnsiCodePage();
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (name == "utf-8" || name == "utf8")
    return 65001;
  // Start of the trailing digit run. For "windows-1252" the last non-digit is '-' at 7, so parsing
  // starts at 8. An all-digit name gives npos + 1 = 0, and a name with no trailing digits starts
  // at its size and yields 0.
  const std::size_t digits = name.find_last_not_of("0123456789") + 1;
  std::uint32_t number = 0;
  // Accumulation stops once the value reaches 100000, so a long digit run cannot overflow.
  for (std::size_t i = digits; i < name.size() && number < 100000; ++i)
    number = number * 10 + static_cast<std::uint32_t>(name[i] - '0');
  return number;
}

// Whether a field descriptor holds 8-bit text (string or text memo).
bool Is8BitText(std::uint32_t code, std::uint32_t sub) {
  // GUIDs stored as strings are excluded, and among blobs only the text memo subtypes count.
  return (code == DS_TYPE_STRING && sub != DS_SUB_GUID) ||
         (code == DS_TYPE_BLOB &&
          (sub == DS_SUB_MEMO || sub == DS_SUB_FMT_MEMO || sub == DS_SUB_ORA_CLOB));
}

// The text of `status` from `base`, or a generic text without a base object.
std::string StatusMessage(IDSBase* base, DSStatus status) {
  // Without a base object, or when the engine cannot describe the status, the message carries only
  // the low 16 bits of the code.
  if (base == nullptr)
    return Format("Dataset engine error %d", {static_cast<long long>(Low(status))});
  char text[2049] = {};
  if (base->vtbl->DescribeStatus(base, status, text, sizeof text) != 0)
    return Format("Dataset engine error %d", {static_cast<long long>(Low(status))});
  // Forces termination even if the engine filled all 2049 bytes.
  text[sizeof text - 1] = 0;
  std::uint64_t utf8 = 1;
  // The query's own status is ignored. If the query fails, utf8 stays 1 and the text is taken as
  // UTF-8; a value of 0 means the text is converted from Latin-1.
  base->vtbl->QueryProperty(base, DS_PROP_UTF8_MESSAGES, &utf8);
  std::string message(text);
  return Trim(utf8 != 0 ? message : Latin1ToUtf8(message));
}

// Throws only when the low 16 bits are nonzero; the full status becomes the exception's code.
void CheckWith(IDSBase* base, DSStatus status) {
  if (Low(status) != 0)
    throw EDBClient(StatusMessage(base, status), static_cast<std::int32_t>(status));
}

}  // namespace

// ---- TDataPacket ------------------------------------------------------------------------------

TDataPacket& TDataPacket::operator=(TDataPacket&& o) noexcept {
  // Self-assignment does nothing. Otherwise this packet's buffer is released first and the source
  // is left empty, so one object owns the buffer afterwards.
  if (this != &o) {
    Release();
    buffer_ = o.buffer_;
    o.buffer_ = {};
  }
  return *this;
}

// The release callback is FreeAligned with no context, so Release returns this memory to the large
// allocator.
TDataPacket TDataPacket::Allocate(std::uint64_t size) {
  TDataPacket packet;
  packet.buffer_ =
      DSBuffer{AllocateLarge(static_cast<std::size_t>(size)), size, &FreeAligned, nullptr};
  return packet;
}

// Takes over a buffer descriptor from the engine, including its release callback, which Release
// later invokes.
TDataPacket TDataPacket::Adopt(const DSBuffer& buffer) {
  TDataPacket packet;
  packet.buffer_ = buffer;
  return packet;
}

void TDataPacket::Release() {
  // A buffer lacking data or a release callback is only forgotten; in either case the packet ends
  // up empty.
  if (buffer_.data != nullptr && buffer_.release != nullptr)
    buffer_.release(buffer_.context, buffer_.data);
  buffer_ = {};
}

// ---- Life ---------------------------------------------------------------------------------------

TCustomClientDataSet::TCustomClientDataSet(TComponent* owner) : TDataSet(owner) {
  // Whenever the index definitions need refreshing, they are read back from the engine.
  IndexDefs().SetUpdateHook([this] { UpdateIndexDefsFromEngine(); });
}

TCustomClientDataSet::~TCustomClientDataSet() {
  // The object is marked as destroying before Close, so CloseCursor skips keeping a packet. Errors
  // from closing are swallowed because the destructor must not throw.
  Destroying();
  try {
    Close();
  } catch (...) {
  }
}

void TCustomClientDataSet::Check(DSStatus status) const {
  // A pending error from one of this object's callbacks wins over the engine status. std::exchange
  // clears it, so it is raised only once.
  if (callback_error_) {
    // The engine call failed because a callback of ours threw: raise that instead.
    std::exception_ptr kept = std::exchange(callback_error_, nullptr);
    std::rethrow_exception(kept);
  }
  CheckWith(FDSBase.get(), status);
}

// ---- Loading and saving ------------------------------------------------------------------------

void TCustomClientDataSet::ReadPacketFromStream(TStream& stream) {
  // Reads from the current position to the end. With nothing left to read, the saved packet and
  // kept indexes stay as they were.
  const std::int64_t size = stream.Size() - stream.Position();
  if (size < 1)
    return;
  // The old packet and indexes are dropped before allocating, so a failed allocation or read
  // leaves no saved packet.
  FSavedPacket.Release();
  FKeptIndexes.clear();
  TDataPacket packet;
  try {
    packet = TDataPacket::Allocate(static_cast<std::uint64_t>(size));
  } catch (const std::bad_alloc&) {
    // An allocation failure is reported as a general Exception rather than as bad_alloc.
    throw Exception("Error creating variant or safe array");
  }
  // A short read raises "Stream read error"; the partial packet is freed with `packet`.
  stream.ReadBuffer(packet.Data(), size);
  FSavedPacket = std::move(packet);
}

void TCustomClientDataSet::LoadFromStream(TStream& stream) {
  // Closing resets the base object, so Open builds a new one from the packet just read. That
  // packet replaces any packet the close kept, unless the stream was empty.
  Close();
  ReadPacketFromStream(stream);
  Open();
}

void TCustomClientDataSet::LoadFromFile(std::string_view file_name) {
  // An empty argument means the FileName property.
  const std::string name(file_name.empty() ? std::string_view(FFileName) : file_name);
  Close();
  TFileStream stream(name, TFileMode::fmOpenRead);
  // The flag is set while loading so that OpenCursor does not read the same file a second time; it
  // is cleared on success and on failure.
  FOpeningFile = true;
  try {
    LoadFromStream(stream);
  } catch (...) {
    FOpeningFile = false;
    throw;
  }
  FOpeningFile = false;
}

void TCustomClientDataSet::SaveToStream(TStream& stream, TDataPacketFormat format) {
  // With no base object but a saved packet, the packet's bytes are written unchanged, whatever
  // format was asked for. With neither, CheckActive reports the inactive dataset.
  if (!FDSBase) {
    if (!FSavedPacket.Empty()) {
      stream.WriteBuffer(FSavedPacket.Data(), static_cast<std::int64_t>(FSavedPacket.Size()));
      return;
    }
    CheckActive();
  }
  // dfXML maps to export format 5 and dfXMLUTF8 to 13. Any other format, dfBinary included, maps
  // to 0, the same value KeepPacket uses.
  const std::uint64_t code = format == TDataPacketFormat::dfXML       ? 5
                             : format == TDataPacketFormat::dfXMLUTF8 ? 13
                                                                      : 0;
  Check(FDSBase->vtbl->AssignProperty(FDSBase.get(), DS_PROP_EXPORT_FORMAT, code));
  DSBuffer out{};
  Check(FDSBase->vtbl->ExportPacket(FDSBase.get(), &out));
  // Adopting the exported buffer frees it when packet leaves scope, also when the write throws.
  TDataPacket packet = TDataPacket::Adopt(out);
  stream.WriteBuffer(packet.Data(), static_cast<std::int64_t>(packet.Size()));
}

void TCustomClientDataSet::SaveToFile(std::string_view file_name, TDataPacketFormat format) {
  const std::string name(file_name.empty() ? std::string_view(FFileName) : file_name);
  // Only the binary default is overridden: an .xml extension in any letter case switches to XML,
  // and an explicit XML format is kept.
  if (format == TDataPacketFormat::dfBinary) {
    std::string ext = ExtractFileExt(name);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ext == ".xml")
      format = TDataPacketFormat::dfXML;
  }
  // A work file replaces the target only when it was written whole.
  const std::string work = name + ".tmp";
  try {
    {
      // The inner scope closes the work file before it is moved over the target.
      TFileStream stream(work, TFileMode::fmCreate);
      SaveToStream(stream, format);
    }
    if (!MoveFileReplace(work, name))
      throw EFCreateError(Format("Cannot create file \"%s\". %s", {name, LastSystemErrorText()}));
  } catch (...) {
    // Any failure, in writing or in replacing, removes the work file and rethrows.
    DeleteFile(work);
    throw;
  }
}

Variant TCustomClientDataSet::GetOptionalParam(std::string_view param_name) {
  // Field number 0 selects the dataset-level parameter.
  if (!FDSBase)
    CheckActive();
  return OptionalParam(param_name, 0);
}

Variant TCustomClientDataSet::OptionalParam(std::string_view param_name,
                                            std::uint32_t field_no) const {
  const std::string name(param_name);
  std::uint32_t type_word = 0;
  std::uint32_t length = 0;
  const void* value = nullptr;
  // A missing parameter, or a null value with a nonzero length, gives an empty Variant.
  if (FDSBase->vtbl->FindOptionalParam(FDSBase.get(), name.c_str(), field_no, &type_word, &length,
                                       &value) != 0 ||
      (value == nullptr && length != 0))
    return Variant();
  const auto* v = static_cast<const std::uint8_t*>(value);
  // The parameter's type sits in the type word at DS_PARAM_TYPE_SHIFT. The fixed-size cases check
  // the length before reading, and a value that is too short gives an empty Variant.
  const std::uint32_t type = (type_word >> DS_PARAM_TYPE_SHIFT) & DS_PARAM_TYPE_MASK;
  auto need = [&](std::uint32_t n) { return length >= n; };
  switch (type) {
    case DS_PARAM_INT:
    case DS_PARAM_UINT:
      // Signed and unsigned integers are read alike. A 1-byte value is taken as unsigned and
      // lengths 2 and 4 as signed. Length 0 or 3 gives an empty Variant, and a longer value comes
      // back as its bytes after the first four.
      if (length == 1)
        return Variant(static_cast<int>(v[0]));
      if (length == 2)
        return Variant(static_cast<int>(Get<std::int16_t>(v, 0)));
      if (length == 4)
        return Variant(Get<std::int32_t>(v, 0));
      if (length > 4)
        return Variant::FromBytes(std::span<const std::uint8_t>(v + 4, length - 4));
      return Variant();
    case DS_PARAM_BOOL:
      return need(2) ? Variant(Get<std::int16_t>(v, 0) != 0) : Variant();
    case DS_PARAM_FLOAT:
      return need(8) ? Variant(Get<double>(v, 0)) : Variant();
    case DS_PARAM_MONEY:
      return need(8) ? Variant(Currency::FromInt64(Get<std::int64_t>(v, 0))) : Variant();
    case DS_PARAM_DATE:
      return need(4) ? Variant(Get<std::int32_t>(v, 0) - 693594) : Variant();
    case DS_PARAM_TIME:
      // The value is divided by 86400000.0, so 43200000 gives 0.5.
      return need(4) ? Variant(Get<std::int32_t>(v, 0) / 86400000.0) : Variant();
    case DS_PARAM_DATETIME:
      return need(8) ? Variant(Get<double>(v, 0) / 86400000.0 - 693594) : Variant();
    case DS_PARAM_STRING:
    case DS_PARAM_WSTRING:
      // Both string kinds are taken as UTF-8 text of exactly length bytes.
      return Variant::FromUtf8(std::string_view(reinterpret_cast<const char*>(v), length));
    case DS_PARAM_BYTES:
      // As with long integer values, the first 4 bytes are skipped.
      return length >= 4 ? Variant::FromBytes(std::span<const std::uint8_t>(v + 4, length - 4))
                         : Variant();
    case DS_PARAM_SINGLE:
      return need(4) ? Variant(Get<float>(v, 0)) : Variant();
    case DS_PARAM_TIMESTAMP:
    case DS_PARAM_TIMESTAMP_OFFSET: {
      // The 16-byte time stamp record; with an offset, 4 more bytes (hours and minutes) that the
      // platform's variant has no place for: the value is the stamp's own local date and time.
      if (!need(type == DS_PARAM_TIMESTAMP ? 16 : 20))
        return Variant();
      const TSQLTimeStamp ts =
          SQLTimeStampFromBytes(std::span<const std::uint8_t, kSQLTimeStampBytes>(v, 16));
      // A stamp that fails validation gives an empty Variant instead of an error.
      return IsValidSQLTimeStamp(ts) ? Variant(ts) : Variant();
    }
    default:
      return Variant();
  }
}

// ---- Open and close ----------------------------------------------------------------------------

void TCustomClientDataSet::CreateDSBase() {
  // The engine object is held locally until the packet is loaded, so a throwing check destroys it.
  EnginePtr<IDSBase> base = CreateEngineObject<IDSBase>(DS_CLSID_DSBase, DS_IID_DSBase);
  IDSBase* b = base.get();
  // 8-bit text of a packet in another code page comes as wide text (see DS_PROP_ANSI_CODEPAGE).
  CheckWith(b, b->vtbl->AssignProperty(b, DS_PROP_ANSI_CODEPAGE, AnsiCodePageNumber()));
  // Names and messages are requested as UTF-8; StatusMessage still queries DS_PROP_UTF8_MESSAGES
  // before converting.
  CheckWith(b, b->vtbl->AssignProperty(b, DS_PROP_UTF8_NAMES, 1));
  CheckWith(b, b->vtbl->AssignProperty(b, DS_PROP_UTF8_MESSAGES, 1));
  // The base object is kept only once it holds the data: a failed load leaves nothing behind.
  CheckWith(b, b->vtbl->AddPacket(b, &FSavedPacket.Buffer(), FProviderEOF ? -1 : 0));
  // Once AddPacket has succeeded the base object holds the data, and the saved packet disowns the
  // buffer. FProviderEOF chose -1 or 0 as AddPacket's last argument.
  FSavedPacket.Disown();
  // The indexes a kept packet's engine held beyond the packet's own. The packet's own fail as
  // duplicates; no failure may lose the packet the base object now holds.
  for (std::size_t at = 0; at < FKeptIndexes.size(); at += DS_INDEX_DESC_SIZE)
    b->vtbl->DefineIndex(b, FKeptIndexes.data() + at);
  // The kept indexes are cleared after being defined, so a later open does not define them again.
  FKeptIndexes.clear();
  FDSBase = std::move(base);
}

void TCustomClientDataSet::OpenCursor(bool info_query) {
  // Each open starts with the provider marked as at the end of data, and with saving on close off
  // until the open succeeds.
  FProviderEOF = true;
  FSavePacketOnClose = false;
  // Outside LoadFromFile, an existing file named by FileName supplies the packet and replaces any
  // kept one.
  if (!FOpeningFile && !FFileName.empty() && FileExists(FFileName)) {
    TFileStream stream(FFileName, TFileMode::fmOpenRead);
    ReadPacketFromStream(stream);
  }
  if (!FDSBase) {
    // Without a packet there is nothing to build the base object from.
    if (FSavedPacket.Empty())
      DatabaseError("Missing data provider or data packet", this);
    CreateDSBase();
  }
  try {
    TDataSet::OpenCursor(info_query);
  } catch (...) {
    // A failed open keeps the packet, so that an open after fixing the cause finds it.
    if (FDSBase && FSavedPacket.Empty()) {
      // Cursors are dropped first, then the base object's data is kept as the saved packet. A
      // failure to keep it is swallowed, so the original error is the one rethrown.
      FFindCursor.reset();
      FDSCursor.reset();
      try {
        KeepPacket();
      } catch (...) {
      }
      FDSBase.reset();
    }
    throw;
  }
  // On success the engine holds the data, so the saved copy is freed and CloseCursor is allowed to
  // keep a new packet.
  FSavedPacket.Release();
  FSavePacketOnClose = true;
}

void TCustomClientDataSet::KeepPacket() {
  FSavedPacket.Release();
  FKeptIndexes.clear();
  // The index descriptions are read while the base object still holds them.
  std::vector<std::uint8_t> indexes = EngineIndexDescs();
  DSBuffer out{};
  // Unchanged data comes back as the very packet the engine adopted, and the indexes defined
  // since are defined again when it is opened; else the data is written anew.
  if (Low(FDSBase->vtbl->TakePacket(FDSBase.get(), &out)) == 0) {
    FKeptIndexes = std::move(indexes);
  } else {
    Check(FDSBase->vtbl->AssignProperty(FDSBase.get(), DS_PROP_EXPORT_FORMAT, 0));
    Check(FDSBase->vtbl->ExportPacket(FDSBase.get(), &out));
  }
  // Whichever branch filled out, the saved packet now owns it.
  FSavedPacket = TDataPacket::Adopt(out);
}

void TCustomClientDataSet::ReadDataSetOptions() {
  // Options are rebuilt from scratch at each open.
  FDSOptions = {};
  struct Option {
    const char* name;
    TDataSetOption option;
  };
  static constexpr Option kOptions[] = {
      {"DISABLE_EDITS", TDataSetOption::doDisableEdits},
      {"DISABLE_INSERTS", TDataSetOption::doDisableInserts},
      {"DISABLE_DELETES", TDataSetOption::doDisableDeletes},
      {"NO_RESET_CALL", TDataSetOption::doNoResetCall},
  };
  for (const Option& o : kOptions) {
    std::uint32_t type_word = 0;
    std::uint32_t length = 0;
    const void* value = nullptr;
    // An option is set only by a boolean parameter that is found, has at least 2 bytes and holds a
    // nonzero 16-bit value; any other type or value leaves the option off.
    if (FDSBase->vtbl->FindOptionalParam(FDSBase.get(), o.name, 0, &type_word, &length, &value) ==
            0 &&
        ((type_word >> DS_PARAM_TYPE_SHIFT) & DS_PARAM_TYPE_MASK) == DS_PARAM_BOOL && length >= 2 &&
        value != nullptr && Get<std::int16_t>(value, 0) != 0)
      FDSOptions += o.option;
  }
}

void TCustomClientDataSet::InternalOpen() {
  // Internal calculated fields go to the base object before the cursor opens on it, so the
  // cursor's description includes them.
  AddInternalCalcFields();
  FDSCursor = CreateEngineObject<IDSCursor>(DS_CLSID_DSCursor, DS_IID_DSCursor);
  Check(FDSCursor->vtbl->OpenOnBase(FDSCursor.get(), FDSBase.get()));
  ReadDataSetOptions();
  std::uint8_t desc[DS_DATASET_DESC_SIZE] = {};
  Check(FDSCursor->vtbl->DescribeCursor(FDSCursor.get(), desc));
  FRecordSize = Get<std::uint32_t>(desc, DS_DSD_RECORD_SIZE);
  // The record ring, a temporary buffer and six key buffers each take a record image.
  if (FRecordSize > kMaxRecordSize)
    InvalidPacket();
  // The bookmark must be 1 to 64 bytes long, and it sizes the zero-filled parent bookmark buffer.
  const auto bookmark_size = Get<std::uint32_t>(desc, DS_DSD_BOOKMARK_SIZE);
  if (bookmark_size == 0 || bookmark_size > 64)
    InvalidPacket();
  SetBookmarkSize(static_cast<std::int32_t>(bookmark_size));
  FLastParentBM.assign(bookmark_size, std::byte{0});
  // A nonzero read-only flag in the description makes the dataset unmodifiable; FReadOnly can also
  // force this further down.
  FCanModify = Get<std::uint32_t>(desc, DS_DSD_READ_ONLY) == 0;

  // Field and index definitions are marked as not updated, so the fields are built from the
  // engine's current descriptors.
  FieldDefs().SetUpdated(false);
  InitFieldDefsFromHook();
  IndexDefs().SetUpdated(false);
  CreateFields();
  BindFields(true);
  ReadFieldExtras();
  ReadActiveOrder("");

  // Record buffer layout: record image, calculated-field area, record info, bookmark. A 100-byte
  // image with 20 bytes of calculated fields and a 4-byte bookmark gives offsets 120 and 126 and a
  // 130-byte buffer.
  FRecInfoOfs = FRecordSize + static_cast<std::size_t>(CalcFieldsSize());
  FBookmarkOfs = FRecInfoOfs + kRecInfoSize;
  FRecBufSize = FBookmarkOfs + bookmark_size;
  AllocKeyBuffers();
  // The cursor starts before the first record. A set index name then either sorts on the listed
  // fields or switches to a named index, depending on FFieldsIndex.
  Check(FDSCursor->vtbl->GoBeforeFirst(FDSCursor.get()));
  if (!FIndexName.empty()) {
    if (FFieldsIndex)
      SortOnFields(FIndexName);
    else
      SwitchToIndex(FIndexName);
  }
  if (FDisableStringTrim)
    Check(FDSBase->vtbl->AssignProperty(FDSBase.get(), DS_PROP_DISABLE_STRING_TRIM, 1));
  if (Filtered())
    AttachFilters(BuildFilterExpression());
  if (FReadOnly) {
    Check(FDSBase->vtbl->AssignProperty(FDSBase.get(), DS_PROP_READ_ONLY, 1));
    FCanModify = false;
  }
  const auto& fields = Fields();
  // The calculation callback is installed only when some field is an internal calculated field,
  // and it receives this object as client data.
  if (std::any_of(fields.begin(), fields.end(),
                  [](const auto& f) { return f->FieldKind() == TFieldKind::fkInternalCalc; }))
    Check(FDSBase->vtbl->InstallCalcHandler(FDSBase.get(), reinterpret_cast<std::uintptr_t>(this),
                                            &CalcFieldsThunk));
}

void TCustomClientDataSet::AddInternalCalcFields() {
  for (const auto& f : Fields()) {
    // Only internal calculated fields are handed to the engine.
    if (f->FieldKind() != TFieldKind::fkInternalCalc)
      continue;
    std::uint32_t code = 0;
    std::uint32_t sub = 0;
    std::uint32_t units1 = 0;
    std::uint32_t units2 = 0;
    if (!EngineTypeOf(*f, code, sub, units1, units2))
      DatabaseError(Format("Field '%s' is of an unsupported type", {f->FieldName()}), this);
    // The descriptor holds the name whole: it is how the field finds its definition again.
    const std::string& name = f->FieldName();
    // The name must be 1 to 31 bytes, so the zeroed descriptor keeps a terminating zero inside the
    // 32-byte name area that ReadFieldDefs scans.
    if (name.empty() || name.size() > 31)
      DatabaseError(
          Format("Field name '%s' does not fit an internal calculated field", {f->FieldName()}),
          this);
    std::uint8_t desc[DS_FIELD_DESC_SIZE] = {};
    std::memcpy(desc + DS_FD_NAME, name.data(), name.size());
    std::memcpy(desc + DS_FD_TYPE, &code, 4);
    std::memcpy(desc + DS_FD_SUB_TYPE, &sub, 4);
    std::memcpy(desc + DS_FD_UNITS1, &units1, 4);
    std::memcpy(desc + DS_FD_UNITS2, &units2, 4);
    Check(FDSBase->vtbl->AddCalcField(FDSBase.get(), desc));
  }
}

void TCustomClientDataSet::ReadFieldExtras() {
  // One slot per engine field, indexed by field number minus 1; only object (ADT) fields receive a
  // type name.
  FObjectTypeNames.assign(layouts_.size(), {});
  for (std::size_t i = 0; i < layouts_.size(); ++i) {
    if (layouts_[i].type == DS_TYPE_ADT) {
      const Variant type_name = OptionalParam("TYPENAME", static_cast<std::uint32_t>(i + 1));
      if (type_name.IsString())
        FObjectTypeNames[i] = VarToStr(type_name);
    }
  }
  for (const auto& f : Fields()) {
    // Only data fields with an engine number take an origin and provider flags.
    if (f->FieldNo() < 1 || f->FieldKind() != TFieldKind::fkData)
      continue;
    const auto no = static_cast<std::uint32_t>(f->FieldNo());
    const Variant origin = OptionalParam("ORIGIN", no);
    if (origin.IsString())
      f->SetOrigin(VarToStr(origin));
    const Variant flags = OptionalParam("PROVFLAGS", no);
    if (flags.IsOrdinal()) {
      // Bit i is the provider flag of ordinal i (in update, in where, in key, hidden).
      TProviderFlags provider_flags;
      // Bits above pfHidden are ignored.
      for (int bit = 0; bit <= static_cast<int>(TProviderFlag::pfHidden); ++bit) {
        if ((flags.ToInt64() >> bit) & 1)
          provider_flags += static_cast<TProviderFlag>(bit);
      }
      f->SetProviderFlags(provider_flags);
    }
  }
}

std::string TCustomClientDataSet::ObjectTypeName(std::int32_t no) const {
  // Field numbers start at 1; a number outside the known fields gives an empty name.
  return no >= 1 && static_cast<std::size_t>(no) <= FObjectTypeNames.size()
             ? FObjectTypeNames[static_cast<std::size_t>(no - 1)]
             : std::string();
}

DSStatus TCustomClientDataSet::CalcFieldsThunk(std::uintptr_t client_data, void* record) noexcept {
  // client_data is the this pointer that InstallCalcHandler was given.
  auto* self = reinterpret_cast<TCustomClientDataSet*>(client_data);
  try {
    // The engine's record image becomes the front of a whole record buffer for the time the
    // calculated fields are computed (the calculated-field area lies behind the image).
    std::vector<std::byte>& buffer = self->calc_record_;
    // Zero-filling up to FRecBufSize each time leaves the calculated area, record info and
    // bookmark blank before the handler runs.
    buffer.assign(self->FRecBufSize, std::byte{0});
    std::memcpy(buffer.data(), record, self->FRecordSize);
    self->GetCalcFields(buffer.data());
    // Only the record image is copied back. Values written to the calculated-field area are
    // dropped, and the engine keeps what lies in the image.
    std::memcpy(record, buffer.data(), self->FRecordSize);
  } catch (...) {
    // A failing calculation handler leaves the fields blank.
  }
  // The callback never reports a failure to the engine.
  return DS_OK;
}

void TCustomClientDataSet::InternalInitFieldDefs() {
  // The property is set before DescribeDataSet and DescribeFields are called, so both of them
  // reflect it.
  Check(FDSBase->vtbl->AssignProperty(FDSBase.get(), DS_PROP_DESCRIBE_CALC, 1));
  std::uint8_t desc[DS_DATASET_DESC_SIZE] = {};
  Check(FDSBase->vtbl->DescribeDataSet(FDSBase.get(), desc));
  const auto count = Get<std::uint32_t>(desc, DS_DSD_FIELD_COUNT);
  // The count is capped before the descriptor buffer is sized from it.
  if (count > kMaxFieldDescriptors)
    InvalidPacket();
  std::vector<std::uint8_t> descs(std::size_t{count} * DS_FIELD_DESC_SIZE);
  Check(FDSBase->vtbl->DescribeFields(FDSBase.get(), count, descs.data()));
  // 8-bit text is read as ANSI text: from a packet in another code page the engine must have
  // described it as wide text, else reading or comparing it would mix two code pages.
  std::uint64_t packet_page = 0;
  Check(FDSBase->vtbl->QueryProperty(FDSBase.get(), DS_PROP_PACKET_CODEPAGE, &packet_page));
  const std::uint32_t ansi_page = AnsiCodePageNumber();
  // When the code pages match, the scan is skipped. Otherwise only non-calculated 8-bit text
  // fields raise the error.
  if (packet_page != ansi_page) {
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint8_t* d = descs.data() + std::size_t{i} * DS_FIELD_DESC_SIZE;
      if (Get<std::uint32_t>(d, DS_FD_CALCULATED) == 0 &&
          Is8BitText(Get<std::uint32_t>(d, DS_FD_TYPE), Get<std::uint32_t>(d, DS_FD_SUB_TYPE)))
        DatabaseError(
            Format("8-bit text of the data packet is in code page %d, not in the ANSI "
                   "code page %d",
                   {static_cast<long long>(packet_page), static_cast<long long>(ansi_page)}),
            this);
    }
  }
  FieldDefs().Clear();
  layouts_.assign(count, {});
  max_value_length_ = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* d = descs.data() + std::size_t{i} * DS_FIELD_DESC_SIZE;
    // layouts_[i] holds the type and stored length of field number i+1, and no length may exceed
    // the record image.
    layouts_[i] = {Get<std::uint32_t>(d, DS_FD_TYPE), Get<std::uint32_t>(d, DS_FD_LENGTH)};
    if (layouts_[i].length > FRecordSize)
      InvalidPacket();
    max_value_length_ = std::max(max_value_length_, layouts_[i].length);
  }
  // The scratch buffer fits the longest value plus 2 bytes for the length prefix of wide values.
  scratch_.assign(max_value_length_ + 2, 0);
  std::uint32_t index = 0;
  std::int32_t field_no = 1;
  // Each call reads one top-level descriptor and every nested descriptor beneath it, advancing
  // index; field numbers carry on across calls.
  while (index < count)
    ReadFieldDefs(descs, index, 1, FieldDefs(), field_no, 0);
}

void TCustomClientDataSet::ReadFieldDefs(const std::vector<std::uint8_t>& descs,
                                         std::uint32_t& index, std::uint32_t count,
                                         TFieldDefs& defs, std::int32_t& field_no,
                                         std::uint32_t depth) {
  // Each level of object or array fields is one call: the nesting is bounded.
  if (depth > kMaxFieldDepth)
    InvalidPacket();
  // total is the descriptor count, and index is checked against it before each read.
  const auto total = static_cast<std::uint32_t>(descs.size() / DS_FIELD_DESC_SIZE);
  for (std::uint32_t k = 0; k < count; ++k) {
    if (index >= total)
      InvalidPacket();
    const std::uint8_t* d = descs.data() + std::size_t{index} * DS_FIELD_DESC_SIZE;
    ++index;
    const auto attributes = Get<std::uint32_t>(d, DS_FD_ATTRIBUTES);
    // A link descriptor gets no definition but still uses up a field number.
    if (attributes & DS_ATTR_LINK) {
      ++field_no;
      continue;
    }
    // The name must end with a zero byte within its 32 bytes.
    const void* zero = std::memchr(d + DS_FD_NAME, 0, 32);
    if (zero == nullptr)
      InvalidPacket();
    std::string name(reinterpret_cast<const char*>(d),
                     static_cast<const std::uint8_t*>(zero) - (d + DS_FD_NAME));
    // A name cut to the descriptor (28 to 31 bytes of whole UTF-8 characters) comes whole as
    // the field's FIELDNAME parameter.
    if (name.size() >= 28) {
      std::uint32_t type_word = 0;
      std::uint32_t length = 0;
      const void* value = nullptr;
      if (FDSBase->vtbl->FindOptionalParam(FDSBase.get(), "FIELDNAME",
                                           static_cast<std::uint32_t>(field_no), &type_word,
                                           &length, &value) == 0 &&
          value != nullptr && length > 0 && length <= 0xFFFF) {
        const std::uint32_t t = (type_word >> DS_PARAM_TYPE_SHIFT) & DS_PARAM_TYPE_MASK;
        if (t == DS_PARAM_STRING || t == DS_PARAM_WSTRING)
          name.assign(static_cast<const char*>(value), length);
      }
    }
    const std::string base_name = name;
    // Duplicate names get a suffix: if "ID" already exists the next becomes "ID_1", then "ID_2",
    // so names stay unique within defs.
    for (int n = 1; defs.Find(name) != nullptr; ++n)
      name = Format("%s_%d", {base_name, n});
    TFieldType type = TFieldType::ftUnknown;
    std::int32_t size = 0;
    std::int32_t precision = 0;
    const auto code = Get<std::uint32_t>(d, DS_FD_TYPE);
    const auto sub = Get<std::uint32_t>(d, DS_FD_SUB_TYPE);
    const auto units1 = Get<std::uint32_t>(d, DS_FD_UNITS1);
    const auto units2 = Get<std::uint32_t>(d, DS_FD_UNITS2);
    if (!MapFieldType(code, sub, units1, units2, Get<std::uint32_t>(d, DS_FD_LENGTH), type, size,
                      precision)) {
      // No definition, but the number stays taken: later fields keep the engine's numbers.
      ++field_no;
      continue;
    }
    // A negative or oversized size marks the packet as invalid.
    if (size < 0 || size > 0x7FFFFFF)
      InvalidPacket();
    TFieldDef& def = defs.AddFieldDef(name, type, size, field_no);
    def.SetPrecision(precision);
    TFieldAttributes attrs;
    // Attribute bits 0 to 5 map onto TFieldAttribute ordinals 0 to 5, and the fixed subtype adds
    // faFixed.
    for (int bit = 0; bit < 6; ++bit) {
      if (attributes & (1u << bit))
        attrs += static_cast<TFieldAttribute>(bit);
    }
    if (sub == DS_SUB_FIXED)
      attrs += TFieldAttribute::faFixed;
    def.SetAttributes(attrs);
    def.SetInternalCalcField(Get<std::uint32_t>(d, DS_FD_CALCULATED) != 0);
    ++field_no;
    if (type == TFieldType::ftADT) {
      // An object field's units1 children follow it directly and are read one level deeper, each
      // taking the next field numbers. That many descriptors must remain.
      if (units1 > total - index)
        InvalidPacket();
      ReadFieldDefs(descs, index, units1, def.ChildDefs(), field_no, depth + 1);
    } else if (type == TFieldType::ftArray) {
      if (units2 > total)
        InvalidPacket();
      // An array reads one element descriptor, numbered from a copy, then reserves units2 numbers.
      // An array numbered 5 with units2 of 3 reads its element as 6, and the next field gets 9.
      std::int32_t child_no = field_no;
      ReadFieldDefs(descs, index, 1, def.ChildDefs(), child_no, depth + 1);
      field_no += static_cast<std::int32_t>(units2);
    }
  }
}

void TCustomClientDataSet::CloseCursor() {
  // Every step runs even when an earlier one fails; the first failure is raised at the end.
  std::exception_ptr first;
  // Runs one action and records only the first exception it raises.
  auto step = [&](auto&& body) {
    try {
      body();
    } catch (...) {
      if (!first)
        first = std::current_exception();
    }
  };
  // changed stays 1 when there is no base object.
  std::uint64_t changed = 1;
  if (FDSBase)
    step([&] { Check(FDSBase->vtbl->QueryProperty(FDSBase.get(), DS_PROP_CHANGED, &changed)); });
  // Without a base object the data counts as changed: a kept packet is saved.
  if (!FFileName.empty() && !IsDesigning() && (changed != 0 || !FileExists(FFileName)))
    step([&] { SaveToFile(FFileName); });
  step([&] { TDataSet::CloseCursor(); });
  // Keeps the data for the next open (not when the dataset is being destroyed).
  FFindCursor.reset();
  FDSCursor.reset();
  // Only a dataset without a FileName keeps a packet in memory, because the file already holds the
  // data. After a failed open, FSavePacketOnClose is off and nothing is kept.
  if (FSavePacketOnClose && FFileName.empty() && FDSBase && !IsDestroying())
    step([&] { KeepPacket(); });
  FSavePacketOnClose = false;
  // The base object is dropped in every case; the next open builds it from the kept packet or from
  // the file.
  FDSBase.reset();
  if (first)
    std::rethrow_exception(first);
}

void TCustomClientDataSet::InternalClose() {
  // Filters, key buffers and field bindings are undone. Fields created by default are destroyed,
  // while persistent fields stay.
  FExprFilter = 0;
  FFuncFilter = 0;
  FreeKeyBuffers();
  BindFields(false);
  if (DefaultFields())
    DestroyFields();
  FIndexFieldCount = 0;
  FKeySize = 0;
  FFindCursor.reset();
  FDSCursor.reset();
}

// ---- Records -----------------------------------------------------------------------------------

void TCustomClientDataSet::InternalInitRecord(std::byte* buffer) {
  // Without a cursor the record image is left as it is. The record info always marks a new,
  // inserted record numbered -1 with attribute 4.
  if (FDSCursor)
    Check(FDSCursor->vtbl->ClearRecord(FDSCursor.get(), buffer));
  const std::int32_t no = -1;
  std::memcpy(buffer + FRecInfoOfs, &no, 4);
  buffer[FRecInfoOfs + kRecInfoFlag] = std::byte{3};
  buffer[FRecInfoOfs + kRecInfoAttribute] = std::byte{4};
}

TGetResult TCustomClientDataSet::GetRecord(std::byte* buffer, TGetMode mode, bool do_check) {
  IDSCursor* c = FDSCursor.get();
  DSStatus status = 0;
  // gmCurrent does not move the cursor, and the record is read only when the step succeeded.
  if (mode == TGetMode::gmNext)
    status = c->vtbl->Step(c, 1);
  else if (mode == TGetMode::gmPrior)
    status = c->vtbl->Step(c, -1);
  if (Low(status) == 0)
    status = c->vtbl->ReadCurrentRecord(c, buffer);
  switch (Low(status)) {
    case 0:
      break;
    // Reaching either end is a normal result, not an error.
    case DS_BOF:
      return TGetResult::grBOF;
    case DS_EOF:
      return TGetResult::grEOF;
    default:
      // Other failures raise an error only when do_check asks for it; otherwise the result is
      // grError.
      if (do_check)
        Check(status);
      return TGetResult::grError;
  }
  // A record read from the cursor is current, not inserted.
  buffer[FRecInfoOfs + kRecInfoFlag] = std::byte{0};
  std::uint32_t sequence = 0;
  // The status of the sequence number read is ignored; on failure the number stays 0.
  c->vtbl->ReadSequenceNumber(c, &sequence);
  std::memcpy(buffer + FRecInfoOfs, &sequence, 4);
  std::uint32_t attribute = 0;
  status = c->vtbl->ReadRecordAttribute(c, &attribute);
  // For the attribute, only a missing current record raises an error; other failures keep
  // attribute 0.
  if (Low(status) == DS_NO_CURRENT_RECORD)
    Check(status);
  buffer[FRecInfoOfs + kRecInfoAttribute] = static_cast<std::byte>(attribute);
  // Calculated fields are filled before the bookmark is read into the buffer.
  GetCalcFields(buffer);
  Check(c->vtbl->ReadBookmark(c, buffer + FBookmarkOfs));
  return TGetResult::grOK;
}

void TCustomClientDataSet::InternalFirst() {
  Check(FDSCursor->vtbl->GoBeforeFirst(FDSCursor.get()));
}

void TCustomClientDataSet::InternalLast() {
  Check(FDSCursor->vtbl->GoAfterLast(FDSCursor.get()));
}

void TCustomClientDataSet::InternalSetToRecord(std::byte* buffer) {
  Check(FDSCursor->vtbl->GoToBookmark(FDSCursor.get(), buffer + FBookmarkOfs));
}

TBookmarkFlag TCustomClientDataSet::GetBookmarkFlag(const std::byte* buffer) const {
  // Only flag 3, written by InternalInitRecord or SetBookmarkFlag, reads as inserted; every other
  // value reads as current.
  return buffer[FRecInfoOfs + kRecInfoFlag] == std::byte{3} ? TBookmarkFlag::bfInserted
                                                            : TBookmarkFlag::bfCurrent;
}

void TCustomClientDataSet::SetBookmarkFlag(std::byte* buffer, TBookmarkFlag flag) {
  buffer[FRecInfoOfs + kRecInfoFlag] =
      flag == TBookmarkFlag::bfInserted ? std::byte{3} : std::byte{0};
}

void TCustomClientDataSet::GetBookmarkData(const std::byte* buffer,
                                           std::span<std::byte> data) const {
  // Copies at most BookmarkSize bytes, and a shorter span receives only its own length.
  std::memcpy(data.data(), buffer + FBookmarkOfs,
              std::min<std::size_t>(data.size(), static_cast<std::size_t>(BookmarkSize())));
}

void TCustomClientDataSet::SetBookmarkData(std::byte* buffer, std::span<const std::byte> data) {
  std::memcpy(buffer + FBookmarkOfs, data.data(),
              std::min<std::size_t>(data.size(), static_cast<std::size_t>(BookmarkSize())));
}

void TCustomClientDataSet::InternalGotoBookmark(std::span<const std::byte> bookmark) {
  // A bookmark shorter than BookmarkSize is rejected before it reaches the engine.
  if (bookmark.size() < static_cast<std::size_t>(BookmarkSize()))
    DatabaseError(kSBookmarkInvalid, this);
  Check(FDSCursor->vtbl->GoToBookmark(FDSCursor.get(), bookmark.data()));
}

void TCustomClientDataSet::InternalPost() {
  // Stored rows are never changed in place by the engine.
  Check(DS_NOT_SUPPORTED);
}

void TCustomClientDataSet::InternalDelete() {
  // Deletion reports DS_NOT_SUPPORTED through Check, like InternalPost.
  Check(DS_NOT_SUPPORTED);
}

std::int32_t TCustomClientDataSet::RecInfoNumber(const std::byte* buffer) const {
  std::int32_t no = 0;
  // The first 4 bytes of the record info: the sequence number, or -1 for a new record.
  std::memcpy(&no, buffer + FRecInfoOfs, 4);
  return no;
}

std::int32_t TCustomClientDataSet::RecordCount() {
  CheckActive();
  std::uint32_t count = 0;
  const DSStatus status = FDSCursor->vtbl->CountRecords(FDSCursor.get(), &count);
  // An estimated count is returned like an exact one; other statuses go through Check.
  if (Low(status) != DS_COUNT_ESTIMATED)
    Check(status);
  return static_cast<std::int32_t>(count);
}

std::int32_t TCustomClientDataSet::RecNo() {
  CheckActive();
  const std::byte* b = ActiveBuffer();
  // Gives -1 when the dataset is not browsing or has no active buffer.
  return b == nullptr || State() != TDataSetState::dsBrowse ? -1 : RecInfoNumber(b);
}

// ---- Field values ------------------------------------------------------------------------------

const std::byte* TCustomClientDataSet::RecordBufferFor(TDataSetState state) const {
  // States without a record buffer give null, so GetFieldData reports no value for them.
  switch (state) {
    case TDataSetState::dsBrowse:
    case TDataSetState::dsBlockRead:
    case TDataSetState::dsEdit:
    case TDataSetState::dsInsert:
      return ActiveBuffer();
    case TDataSetState::dsSetKey:
      return KeyBuffer() != nullptr ? KeyBuffer()->Data.get() : nullptr;
    case TDataSetState::dsCalcFields:
    case TDataSetState::dsInternalCalc:
      return CalcBuffer();
    case TDataSetState::dsFilter:
      return TempBuffer();
    default:
      return nullptr;
  }
}

bool TCustomClientDataSet::GetFieldData(const TField& field, std::span<std::byte> out) const {
  const std::byte* rec = RecordBufferFor(State());
  if (rec == nullptr || !FDSCursor)
    return false;
  // Fields in the calculated area are read from the buffer's calculated area, not through the
  // engine.
  if (field.IsCalcArea())
    return ReadCalcField(rec, field, out);
  const std::int32_t no = field.FieldNo();
  // Field numbers outside layouts_ have no stored value.
  if (no < 1 || static_cast<std::size_t>(no) > layouts_.size())
    return false;
  const FieldLayout& layout = layouts_[static_cast<std::size_t>(no - 1)];
  IDSCursor* c = FDSCursor.get();
  std::int32_t blank = 1;
  if (IsWide(layout.type)) {
    // Wide values come through scratch_ as a 2-byte byte count followed by the UTF-16 text.
    Check(c->vtbl->ReadField(c, rec, static_cast<std::uint32_t>(no), scratch_.data(), &blank));
    if (blank != 0)
      return false;
    if (out.size() >= 2) {
      // An even byte count within the field's size; the value ends with one zero unit.
      std::size_t bytes = Get<std::uint16_t>(scratch_.data(), 0);
      // The count is cut to the stored length minus its prefix, to twice the field's size in
      // characters and to out less 2 bytes, then rounded down to even. 10 stored bytes in a
      // 3-character field give 6 bytes, followed by the zero unit. An out shorter than 2 bytes
      // only learns whether the value is blank.
      bytes = std::min({bytes, static_cast<std::size_t>(layout.length) - 2,
                        static_cast<std::size_t>(field.Size()) * 2, out.size() - 2}) &
              ~std::size_t{1};
      std::memcpy(out.data(), scratch_.data() + 2, bytes);
      std::memset(out.data() + bytes, 0, 2);
    }
    return true;
  }
  // A null out only tests whether the value is blank. A buffer of at least the stored length is
  // filled directly by the engine.
  if (out.data() == nullptr || out.size() >= layout.length) {
    Check(c->vtbl->ReadField(c, rec, static_cast<std::uint32_t>(no), out.data(), &blank));
    return blank == 0;
  }
  // A shorter buffer receives the leading out.size() bytes by way of scratch_.
  Check(c->vtbl->ReadField(c, rec, static_cast<std::uint32_t>(no), scratch_.data(), &blank));
  if (blank != 0)
    return false;
  std::memcpy(out.data(), scratch_.data(), out.size());
  return true;
}

void TCustomClientDataSet::SetFieldData(TField& field, const std::byte* data, std::size_t length) {
  const TDataSetState state = State();
  if (field.IsCalcArea()) {
    // Fields in the calculated area may be set only while calculating.
    if (state != TDataSetState::dsCalcFields && state != TDataSetState::dsInternalCalc)
      DatabaseError(kSNotEditing, this);
    WriteCalcField(CalcBuffer(), field, data, length);
    return;
  }
  std::byte* rec = nullptr;
  switch (state) {
    // Each state picks its buffer: the key buffer for key fields, the active buffer for writable
    // fields in edit or insert, and the calculated or filter buffer otherwise.
    case TDataSetState::dsSetKey:
      if (!IsKeyField(field))
        DatabaseError(kSNotIndexField, {field.DisplayName()});
      rec = KeyBuffer() != nullptr ? KeyBuffer()->Data.get() : nullptr;
      break;
    case TDataSetState::dsEdit:
    case TDataSetState::dsInsert:
      if (field.ReadOnly())
        DatabaseError(kSFieldReadOnly, {field.DisplayName()});
      rec = ActiveBuffer();
      break;
    case TDataSetState::dsCalcFields:
    case TDataSetState::dsInternalCalc:
      rec = CalcBuffer();
      break;
    case TDataSetState::dsFilter:
      rec = TempBuffer();
      break;
    default:
      DatabaseError(kSNotEditing, this);
  }
  if (rec == nullptr)
    DatabaseError(kSNotEditing, this);
  const std::int32_t no = field.FieldNo();
  // An unknown field number raises an error instead of writing.
  if (no < 1 || static_cast<std::size_t>(no) > layouts_.size())
    DatabaseError(kSFieldIndexError, this);
  const FieldLayout& layout = layouts_[static_cast<std::size_t>(no - 1)];
  IDSCursor* c = FDSCursor.get();
  // A null data pointer writes a blank value.
  if (data == nullptr) {
    Check(c->vtbl->WriteField(c, rec, static_cast<std::uint32_t>(no), nullptr));
  } else {
    // scratch_ is zeroed first, so shorter values are padded with zeros up to the stored length.
    std::fill(scratch_.begin(), scratch_.end(), std::uint8_t{0});
    if (IsWide(layout.type)) {
      // Native UTF-16 up to its zero unit, cut to the field's size in characters.
      std::size_t units = 0;
      // Copying stops at the first zero unit, or at the smallest of the input's units, the field's
      // size and the stored capacity. "AB" followed by a zero unit in 6 bytes, with a size of 10,
      // gives 2 units and a prefix of 4.
      const std::size_t max_units =
          std::min<std::size_t>({length / 2, static_cast<std::size_t>(field.Size()),
                                 (static_cast<std::size_t>(layout.length) - 2) / 2});
      while (units < max_units &&
             (data[2 * units] != std::byte{0} || data[2 * units + 1] != std::byte{0}))
        ++units;
      const auto bytes = static_cast<std::uint16_t>(units * 2);
      std::memcpy(scratch_.data(), &bytes, 2);
      std::memcpy(scratch_.data() + 2, data, units * 2);
    } else {
      // Non-wide data is cut to the stored length.
      std::memcpy(scratch_.data(), data, std::min<std::size_t>(length, layout.length));
    }
    Check(c->vtbl->WriteField(c, rec, static_cast<std::uint32_t>(no), scratch_.data()));
  }
  // Change notification is skipped while calculating.
  if (state != TDataSetState::dsCalcFields && state != TDataSetState::dsInternalCalc)
    FieldChanged(field);
}

bool TCustomClientDataSet::GetBlobData(const TField& field, std::vector<std::byte>& value) const {
  value.clear();
  // The value is emptied first, so every false result leaves it empty.
  const std::byte* rec = RecordBufferFor(State());
  if (rec == nullptr || !FDSCursor || field.FieldNo() < 1)
    return false;
  IDSCursor* c = FDSCursor.get();
  std::int32_t blank = 1;
  // Reading with a null destination only tests whether the value is blank.
  Check(c->vtbl->ReadField(c, rec, static_cast<std::uint32_t>(field.FieldNo()), nullptr, &blank));
  if (blank != 0)
    return false;
  // Blob values are read from the cursor's record: bring it to this buffer's record.
  Check(c->vtbl->GoToBookmark(c, rec + FBookmarkOfs));
  // The dataset is told that the cursor moved; the const_cast allows this from a const method.
  const_cast<TCustomClientDataSet*>(this)->CursorPosChanged();
  std::uint64_t length = 0;
  Check(c->vtbl->ReadBlobLength(c, rec, static_cast<std::uint32_t>(field.FieldNo()), &length));
  value.resize(static_cast<std::size_t>(length));
  std::uint64_t copied = 0;
  Check(c->vtbl->ReadBlob(c, rec, static_cast<std::uint32_t>(field.FieldNo()), 0, length,
                          value.data(), &copied));
  // The value is shrunk to the number of bytes actually copied.
  value.resize(static_cast<std::size_t>(copied));
  return true;
}

}  // namespace qv
