#pragma once
// The slot layer: how a value of each TQvDataType sits in a row buffer, and the raw, typed and
// variant read and write of one slot with their checks.
//
// Row buffer: a flag byte telling a packed buffer (below) and a spare byte, one slot per column
// at the column list's data offsets (each slot's length is slot_size, an even number, so every
// slot starts at an even offset), then the null bitmap, one
// bit per column (byte i / 8, bit i % 8, least significant first; a set bit means a value is
// present), then the characters of the inline strings. A zero-filled buffer is all null. Buffers
// are owned by rows; these functions never allocate or free the buffer itself, only the
// out-of-line blob blocks and object references that slots hold.
//
// An inline string's slot holds its length and where its characters are, as a distance from the
// slot. A full buffer (the only kind these functions write) reserves each inline string column
// its whole width at region_rel from its slot; a packed buffer (TQvDatSColumnList::Pack) keeps
// only the characters in use, back to back. Readers follow the distance and never care which.
//
// Slot encodings (little-endian, read and written with memcpy; 2-byte alignment suffices):
//   fixed types      the value, storage size bytes (dtBoolean 16-bit 0/1, dtExtended 10 bytes x87,
//                    dtCurrency int64 x 10000, dtDateTime double ms since 0001-01-01 minus one day,
//                    dtTime int32 ms of day, dtDate int32 day number (1 = 0001-01-01), BCD 34-byte
//                    record, SQL time stamp 16 bytes, interval 25 bytes, GUID 16 bytes)
//   inline strings   uint16 length in characters, uint16 distance from the slot to the first
//                    character in 2-byte units (4 bytes); the characters (1 byte for dtAnsiString
//                    and dtByteString, 2 for dtWideString) have no terminator. Storage sizes (the
//                    column property): dtAnsiString Size + 3, dtWideString Size * 2 + 4,
//                    dtByteString Size + 2.
//   blob slot        block pointer (pointer size) + uint32 length in characters (kBlobSlotSize);
//                    the block holds length * char width bytes + the terminator (1 zero byte for
//                    dtAnsiString, dtMemo, dtHMemo; 1 zero unit for the UTF-16 types; nothing for
//                    dtByteString, dtBlob, dtHBlob, dtHBFile)
//   dtObject         one IInterface* holding one reference (kObjectSlotSize)
//
// Rules of this layer beyond the encodings:
//   - A string column whose Size exceeds 65535 always uses a blob slot (the inline length is
//     16-bit). A blob slot is a pointer plus a 32-bit length, so 12 bytes here. The characters of
//     an inline string lie at most 131070 bytes from its slot (the column list lays out a column
//     that would lie further as a blob slot).
//   - While fetching (SlotWriteOptions::fetching) the value checks and rounding are skipped, but
//     a string longer than Size is still cut to Size and a fixed-size length mismatch is still
//     error 10: a slot is never overrun.
//   - BCD: the precision check runs again after rounding, so 999.995 into BCD(5,2) is error 43
//     naming the rounded value "1000.00". A record with a bad digit or scale under the check is
//     error 43 naming "invalid BCD record".
//   - Time grid 60000 rounds up from half a minute (30000 ms). A round-up never yields 24:00: a
//     dtDateTime or a time stamp with a real date carries into the next day; dtTime, a time stamp
//     with an empty date part and 9999-12-31 stay on the last grid point before midnight. For
//     a time stamp a grid above 60000 truncates the time of day to a multiple of it. Intervals
//     round their seconds and fractions and carry a full minute upward only through the fields
//     below the kind's leading field (itSecond may hold 60 seconds). Values that are no time of
//     day (negative dtTime, out-of-range parts) are stored unrounded.
//   - dtObject takes only an interface variant; any other non-null value is error 42.
//   - A dtDateTime slot whose count lies outside the calendar reads as EConvertError.
//
//   SlotDesc d = MakeSlotDesc(TQvDataType::dtInt32, 0, 0, 0, false, &name);
//   d.data_offset = 0; d.null_offset = 4; d.null_mask = 1;
//   std::int32_t v = 7;
//   WriteRaw(d, buffer, &v, 0, {});
//   ReadInt32(SlotData(d, buffer));  // 7, no variant involved

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "engine/engine_fwd.h"
#include "platform/rtl/bcd.h"
#include "platform/rtl/currency.h"
#include "platform/rtl/intf.h"
#include "platform/rtl/sql_timestamp.h"
#include "support/data_type.h"

namespace qv {

// Widths of the fixed records.
inline constexpr std::uint32_t kExtendedSize = 10;
inline constexpr std::uint32_t kBcdSize = 34;
inline constexpr std::uint32_t kSQLTimeStampSize = 16;
inline constexpr std::uint32_t kIntervalSize = 25;
inline constexpr std::uint32_t kGuidSize = 16;
// A blob slot: block pointer + 32-bit length, rounded to even.
inline constexpr std::uint32_t kBlobSlotSize = (sizeof(void*) + 4 + 1) & ~1u;
// A dtObject slot: one interface pointer.
inline constexpr std::uint32_t kObjectSlotSize = sizeof(void*);

constexpr std::uint32_t EvenSize(std::uint32_t n) {
  return (n + 1) & ~1u;
}
// An inline string slot: the length and the distance to the characters, 16 bits each.
inline constexpr std::uint32_t kInlineHeader = 4;
// The farthest an inline string's characters may lie from its slot.
inline constexpr std::uint32_t kMaxInlineDistance = 0xFFFFu * 2;

// dtSByte .. dtExtended, dtBCD, dtFmtBCD: the types an auto-increment column may have.
constexpr bool IsAutoIncType(TQvDataType t) {
  return (t >= TQvDataType::dtSByte && t <= TQvDataType::dtExtended) || t == TQvDataType::dtBCD ||
         t == TQvDataType::dtFmtBCD;
}
// Types whose Scale is a time granularity in milliseconds.
constexpr bool IsTimeScaleType(TQvDataType t) {
  return t == TQvDataType::dtDateTime || t == TQvDataType::dtTime ||
         t == TQvDataType::dtDateTimeStamp ||
         (t >= TQvDataType::dtTimeIntervalFull && t <= TQvDataType::dtTimeIntervalDS);
}
// Types with a 0 terminator after the characters (inline or in a blob block).
constexpr std::uint32_t TerminatorSize(TQvDataType t) {
  switch (t) {
    case TQvDataType::dtAnsiString:
    case TQvDataType::dtMemo:
    case TQvDataType::dtHMemo:
      return 1;
    case TQvDataType::dtWideString:
    case TQvDataType::dtWideMemo:
    case TQvDataType::dtXML:
    case TQvDataType::dtWideHMemo:
      return 2;
    default:
      return 0;
  }
}

// Precision a column gets when its type is set: 8 dtSingle, 16 dtDouble, 20 dtExtended and
// dtCurrency, 64 dtBCD and dtFmtBCD, else 0.
std::int32_t DefaultPrecision(TQvDataType t);
// Display width in characters for a column of type `t` (P = precision, used when positive).
std::int32_t DefaultDisplayWidth(TQvDataType t, std::int32_t precision, std::uint32_t size);
// Bytes a value of the column takes in its slot before rounding to even. dtUnknown raises
// error 3 with `name`; invariant types take 0 (their references live in the row's info block).
std::uint32_t DataTypeStorageSize(TQvDataType t, std::uint32_t size, bool blob,
                                  std::string_view name);

// Everything the slot functions need to know of a column. Columns build one at layout time.
struct SlotDesc {
  TQvDataType data_type = TQvDataType::dtUnknown;
  bool blob = false;                  // caBlobData: the value lives in an out-of-line block
  std::uint32_t size = 0;             // Size (string types: max characters / bytes)
  std::int32_t precision = 0;         // Precision
  std::int32_t scale = 0;             // Scale
  std::uint32_t storage_size = 0;     // DataTypeStorageSize
  std::uint32_t slot_size = 0;        // bytes of the slot itself (inline strings: kInlineHeader)
  std::uint32_t region = 0;           // inline strings: bytes reserved for the characters
  std::uint32_t region_rel = 0;       // inline strings: from the slot to its reserved characters
  std::uint32_t data_offset = 0;      // slot start in the row buffer
  std::uint32_t null_offset = 0;      // byte of the null bit in the row buffer
  std::uint8_t null_mask = 0;         // the null bit
  const std::string* name = nullptr;  // column name for messages; may be nullptr
};

// A description of one column alone: data_offset 0, the characters of an inline string right
// behind its slot, the null bit behind that (at SlotSpan), mask 1.
SlotDesc MakeSlotDesc(TQvDataType t, std::uint32_t size, std::int32_t precision, std::int32_t scale,
                      bool blob, const std::string* name);

// Bytes from a single column's slot start to the end of its characters (its slot alone for all
// but inline strings), for descriptions that lay out one column by itself.
constexpr std::uint32_t SlotSpan(const SlotDesc& d) {
  return d.region != 0 ? d.region_rel + d.region : d.slot_size;
}

// Flags of a write (from the table's settings and its data handle mode).
struct SlotWriteOptions {
  bool strs_trim_to_len = false;  // cut strings longer than Size instead of error 32
  bool check_precision = false;   // BCD precision check (error 43)
  bool round_to_scale = false;    // BCD and time rounding to Scale
  bool fetching = false;          // fetching/refreshing: the value checks are skipped
};

// ---- Null bitmap -------------------------------------------------------------------------------

inline bool SlotHasValue(const SlotDesc& d, const std::byte* row) {
  return (static_cast<std::uint8_t>(row[d.null_offset]) & d.null_mask) != 0;
}
inline void SetSlotHasValue(const SlotDesc& d, std::byte* row, bool has_value) {
  auto b = static_cast<std::uint8_t>(row[d.null_offset]);
  b = has_value ? static_cast<std::uint8_t>(b | d.null_mask)
                : static_cast<std::uint8_t>(b & ~d.null_mask);
  row[d.null_offset] = static_cast<std::byte>(b);
}
inline std::byte* SlotData(const SlotDesc& d, std::byte* row) {
  return row + d.data_offset;
}
inline const std::byte* SlotData(const SlotDesc& d, const std::byte* row) {
  return row + d.data_offset;
}

// ---- Typed accessors (hot path; REQUIRES: the slot holds a value of that type) ----------------

template <class T>
inline T LoadSlot(const std::byte* slot) {
  T v;
  std::memcpy(&v, slot, sizeof(T));
  return v;
}
template <class T>
inline void StoreSlot(std::byte* slot, T v) {
  std::memcpy(slot, &v, sizeof(T));
}
inline bool ReadBoolean(const std::byte* slot) {
  return LoadSlot<std::uint16_t>(slot) != 0;
}
inline std::int32_t ReadInt32(const std::byte* slot) {
  return LoadSlot<std::int32_t>(slot);
}
inline std::int64_t ReadInt64(const std::byte* slot) {
  return LoadSlot<std::int64_t>(slot);
}
inline double ReadDouble(const std::byte* slot) {
  return LoadSlot<double>(slot);
}
inline float ReadSingle(const std::byte* slot) {
  return LoadSlot<float>(slot);
}
inline Currency ReadCurrency(const std::byte* slot) {
  return Currency::FromRaw(LoadSlot<std::int64_t>(slot));
}
// The BCD record as stored (not validated: a slot filled by a raw write may hold any bytes).
inline TBcd ReadBcd(const std::byte* slot) {
  static_assert(sizeof(TBcd) == kBcdSize);
  TBcd v;
  std::memcpy(&v, slot, kBcdSize);
  return v;
}
// The time stamp record as stored (the slot layout is the record's in-memory layout).
inline TSQLTimeStamp ReadSQLTimeStamp(const std::byte* slot) {
  static_assert(sizeof(TSQLTimeStamp) == kSQLTimeStampSize &&
                offsetof(TSQLTimeStamp, Fractions) == 12);
  TSQLTimeStamp v;
  std::memcpy(&v, slot, kSQLTimeStampSize);
  return v;
}
// x87 extended (10 bytes) as the machine's long double.
long double ReadExtended(const std::byte* slot);
void WriteExtended(std::byte* slot, long double v);

// Block pointer and length of a blob slot.
inline const std::byte* BlobBlock(const std::byte* slot) {
  return LoadSlot<const std::byte*>(slot);
}
inline std::uint32_t BlobLength(const std::byte* slot) {
  return LoadSlot<std::uint32_t>(slot + sizeof(void*));
}
// Length and characters of an inline string slot.
inline std::uint32_t InlineLength(const std::byte* slot) {
  return LoadSlot<std::uint16_t>(slot);
}
inline const std::byte* InlineChars(const std::byte* slot) {
  return slot + 2u * LoadSlot<std::uint16_t>(slot + 2);
}
// Writes an inline string slot's header: `chars` characters lying `distance` bytes (even) away.
inline void StoreInlineHeader(std::byte* slot, std::uint32_t chars, std::uint32_t distance) {
  StoreSlot<std::uint16_t>(slot, static_cast<std::uint16_t>(chars));
  StoreSlot<std::uint16_t>(slot + 2, static_cast<std::uint16_t>(distance / 2));
}
// The characters of an ANSI/memo column (inline or blob).
inline std::string_view ReadAnsiString(const SlotDesc& d, const std::byte* slot) {
  if (d.blob) {
    const std::byte* p = BlobBlock(slot);
    return p ? std::string_view(reinterpret_cast<const char*>(p), BlobLength(slot))
             : std::string_view();
  }
  return {reinterpret_cast<const char*>(InlineChars(slot)), InlineLength(slot)};
}
// The UTF-16 units of a wide string/memo column (inline or blob). Characters are 2-aligned.
inline std::u16string_view ReadWideString(const SlotDesc& d, const std::byte* slot) {
  if (d.blob) {
    const std::byte* p = BlobBlock(slot);
    return p ? std::u16string_view(reinterpret_cast<const char16_t*>(p), BlobLength(slot))
             : std::u16string_view();
  }
  return {reinterpret_cast<const char16_t*>(InlineChars(slot)), InlineLength(slot)};
}
// The bytes of a byte string/blob column (inline or blob).
inline std::span<const std::byte> ReadBytes(const SlotDesc& d, const std::byte* slot) {
  if (d.blob) {
    const std::byte* p = BlobBlock(slot);
    return p ? std::span<const std::byte>(p, BlobLength(slot)) : std::span<const std::byte>();
  }
  return {InlineChars(slot), InlineLength(slot)};
}
// Three-way compare of two fixed numeric slots of type T (no null handling).
template <class T>
inline int CompareSlots(const std::byte* a, const std::byte* b) {
  T x = LoadSlot<T>(a), y = LoadSlot<T>(b);
  return x < y ? -1 : (y < x ? 1 : 0);
}

// ---- Raw read and write ------------------------------------------------------------------------

// Raw read by reference. Returns false for null (data nullptr, length 0). Otherwise `data`
// points into the row buffer (inline strings: the first character; blob slots: the block;
// fixed types: the slot) and `length` is characters (strings, blobs) or the storage size.
// Invariant types raise error 22.
bool ReadRawRef(const SlotDesc& d, const std::byte* row, const std::byte*& data,
                std::uint32_t& length);
// Raw read by value into `buffer` of `buffer_len` bytes. Returns false for null (data_len 0).
// Fixed types copy their storage size (a non-zero buffer_len that differs raises error 10);
// strings and blobs copy at most what fits (less one terminator where the type has one), append
// the terminator, and answer the characters copied in `data_len`.
bool ReadRawCopy(const SlotDesc& d, const std::byte* row, std::byte* buffer,
                 std::uint32_t buffer_len, std::uint32_t& data_len);
// Raw write into a full buffer. `data` nullptr writes null (an inline slot is zeroed, which is
// every type's null constant; a blob block or object reference is released). Fixed types: `length`
// 0 or the storage size (else error 10). Strings: `length` in characters (error 32 above Size
// unless strs_trim_to_len cuts it). Blob slots: characters; the block is allocated, resized or
// freed. BCD: precision check (43) and rounding; times: rounding to Scale. Invariant types: a
// non-null write raises error 22. A failed write leaves the slot and its null bit unchanged.
void WriteRaw(const SlotDesc& d, std::byte* row, const void* data, std::uint32_t length,
              const SlotWriteOptions& options);
// Blob write: error 9 unless `d` is a blob slot of a string or blob type. A negative length counts
// as 0; `data` nullptr with length 0 stores null, a data pointer with length 0 an empty value.
// With `data` nullptr and length > 0 the block is sized and left for the caller to fill
// (direct write). Returns the block (nullptr for length 0).
std::byte* WriteBlob(const SlotDesc& d, std::byte* row, const void* data, std::int64_t length);
// Resizes an existing blob block to `length` characters keeping its leading content (direct
// write end). Error 9 as WriteBlob.
void ResizeBlob(const SlotDesc& d, std::byte* row, std::int64_t length);

// Releases what the slot owns (blob block, object reference) and marks it null. Rows call it
// for every column with ctComp before dropping a buffer.
void CleanSlot(const SlotDesc& d, std::byte* row);
// Copies column `d` of `src` into `dst` (same layout), deep: blob blocks are copied and object
// references taken. The destination slot must be clean (null or zeroed).
void CopySlotDeep(const SlotDesc& d, const std::byte* src, std::byte* dst);
// Moves column `d`'s value from `src` into the full buffer `dst` (same layout): a blob block or
// object reference changes owner (`src` must not release it), an inline string's characters are
// copied into `dst`'s own room. The destination slot must be clean.
void TakeSlot(const SlotDesc& d, const std::byte* src, std::byte* dst);
// Writes an inline string slot of the full buffer `row` from `data` of `chars` characters
// (already fitted to Size). `data` may point into the buffer itself.
void StoreInlineString(const SlotDesc& d, std::byte* row, const void* data, std::uint32_t chars);
// Stores an interface reference in a dtObject slot (AddRef new, Release old); nullptr writes null.
void WriteObject(const SlotDesc& d, std::byte* row, IInterface* object);
IInterface* ReadObject(const SlotDesc& d, const std::byte* row);  // no reference added

// ---- Variant read and write ---------------------------------------------------------------------

// The variant form of the value (see the type table), or a null variant. Invariant types raise
// error 22.
Variant ReadVariant(const SlotDesc& d, const std::byte* row);
// Converts `value` to the column's type and writes it like WriteRaw. Null or empty stores null.
// A value that cannot be converted raises error 42 with the value's text, the column name and
// the conversion's message; the slot is then unchanged.
void WriteVariant(const SlotDesc& d, std::byte* row, const Variant& value,
                  const SlotWriteOptions& options);

// ---- Value helpers used by the checks (exposed for tests and storage readers) ------------------

// The BCD record's digit count and fraction digits with one trailing fractional zero dropped.
void BcdCheckPrecision(const std::byte* bcd, std::int32_t& precision, std::int32_t& scale);
// Time of day `ms` (0 .. 86399999) rounded by `scale` (3, 60000 or a truncation grid). May return
// 86400000 when rounding up crosses midnight; callers carry it.
std::int64_t RoundMSecsToScale(std::int64_t ms, std::int32_t scale);

}  // namespace qv
