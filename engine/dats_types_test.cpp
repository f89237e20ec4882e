/*
 * Checks the slot layer against worked cases: storage sizes and display widths per type, variant
 * and raw round trips, null and empty values, string and fixed-length errors, BCD precision and
 * rounding, time, time stamp, date-time and interval rounding, blob blocks, object references, and
 * failed writes that keep the slot. Most tests build one column alone with OneSlot, write through
 * WriteVariant or WriteRaw with chosen SlotWriteOptions, and read back through ReadVariant,
 * ReadRawRef, ReadRawCopy or the typed accessors. ErrorText and ErrorCode turn a thrown
 * EQvException into its message or its FDCode, so an expected error compares as a plain value.
 */
#include "engine/dats_types.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "platform/rtl/variant.h"
#include "support/exception.h"

namespace qv {
namespace {

using T = TQvDataType;

// One slot of a column with its null bit behind it, in a zeroed buffer. The slot starts at
// offset 2, so 8-byte values and blob pointers sit on a 2-byte boundary only, as in a row.
class OneSlot {
 public:
  // Lays out one column the way a row would: the slot at offset 2 (behind the two flag bytes),
  // then its span, then the null byte. For a 4-byte dtInt32 slot the null byte sits at 2 + 4 = 6
  // and the buffer is 7 bytes long.
  explicit OneSlot(T type, std::uint32_t size = 0, std::int32_t precision = 0,
                   std::int32_t scale = 0, bool blob = false)
      : name_("C") {
    // d_.name points at name_, which is declared first and so already built here; every message
    // therefore names the column [C].
    d_ = MakeSlotDesc(type, size, precision, scale, blob, &name_);
    d_.data_offset = 2;
    // MakeSlotDesc keeps the null mask at 1, so only the offset moves behind the characters of an
    // inline string.
    d_.null_offset = 2 + SlotSpan(d_);
    // A zero-filled buffer is all null, so every test starts from a null slot.
    buffer_.assign(d_.null_offset + 1, std::byte{0});
  }
  // Copying is refused: the copy's d_.name would point into another object, and two destructors
  // would both release the same blob block or object reference.
  OneSlot(const OneSlot&) = delete;
  OneSlot& operator=(const OneSlot&) = delete;
  // Releases whatever the test left in the slot (a blob block or an object reference), so no test
  // has to clean up after itself.
  ~OneSlot() { CleanSlot(d_, buffer_.data()); }

  SlotDesc& d() { return d_; }
  std::byte* row() { return buffer_.data(); }

 private:
  // Must stay declared before d_, because the constructor stores its address in d_.name.
  std::string name_;
  SlotDesc d_;
  std::vector<std::byte> buffer_;
};

// Runs f and returns the message of the EQvException it throws, or "(no error)" when it throws
// nothing; any other exception type passes through to the test.
std::string ErrorText(const std::function<void()>& f) {
  try {
    f();
  } catch (const EQvException& e) {
    return e.what();
  }
  return "(no error)";
}

// Like ErrorText but returns the FDCode, with 0 when f throws nothing, so a test can check the
// error number without the full text.
std::int32_t ErrorCode(const std::function<void()>& f) {
  try {
    f();
  } catch (const EQvException& e) {
    return e.FDCode();
  }
  return 0;
}

// A counted interface object for dtObject slots.
class Counted : public IInterface, public TInterfacedObject {
 public:
  // Answers only IInterface::IID and adds a reference for the caller, so a variant holding this
  // object can take it through QueryInterface.
  bool QueryInterface(const TGUID& iid, void** out) override {
    if (iid == IInterface::IID) {
      AddRef();
      *out = static_cast<IInterface*>(this);
      return true;
    }
    return false;
  }
  // Both forward to TInterfacedObject's counter, so RefCount() shows exactly how many references
  // the slot and the test hold.
  std::int32_t AddRef() override { return DoAddRef(); }
  std::int32_t Release() override { return DoRelease(); }
};

// Builds a TSQLTimeStamp field by field; the last argument goes into Fractions as given, and the
// rounding tests use it as milliseconds (999, 997 and so on).
TSQLTimeStamp Stamp(int y, int mo, int d, int h, int mi, int s, int ms) {
  TSQLTimeStamp ts;
  ts.Year = static_cast<std::int16_t>(y);
  ts.Month = static_cast<std::uint16_t>(mo);
  ts.Day = static_cast<std::uint16_t>(d);
  ts.Hour = static_cast<std::uint16_t>(h);
  ts.Minute = static_cast<std::uint16_t>(mi);
  ts.Second = static_cast<std::uint16_t>(s);
  ts.Fractions = static_cast<std::uint32_t>(ms);
  return ts;
}

// The string cases work out to the header's formulas: dtAnsiString Size 10 gives 10 + 3 = 13,
// dtWideString 10 * 2 + 4 = 24, dtByteString 10 + 2 = 12. A blob flag or a blob type gives
// kBlobSlotSize, and the invariant reference types take 0.
TEST(SlotLayer, StorageSizes) {
  struct Case {
    T type;
    std::uint32_t size;
    bool blob;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {T::dtBoolean, 0, false, 2},
      {T::dtSByte, 0, false, 1},
      {T::dtInt16, 0, false, 2},
      {T::dtInt32, 0, false, 4},
      {T::dtInt64, 0, false, 8},
      {T::dtByte, 0, false, 1},
      {T::dtUInt16, 0, false, 2},
      {T::dtUInt32, 0, false, 4},
      {T::dtUInt64, 0, false, 8},
      {T::dtSingle, 0, false, 4},
      {T::dtDouble, 0, false, 8},
      {T::dtExtended, 0, false, 10},
      {T::dtCurrency, 0, false, 8},
      {T::dtBCD, 0, false, 34},
      {T::dtFmtBCD, 0, false, 34},
      {T::dtDateTime, 0, false, 8},
      {T::dtTime, 0, false, 4},
      {T::dtDate, 0, false, 4},
      {T::dtDateTimeStamp, 0, false, 16},
      {T::dtTimeIntervalFull, 0, false, 25},
      {T::dtTimeIntervalYM, 0, false, 25},
      {T::dtTimeIntervalDS, 0, false, 25},
      {T::dtAnsiString, 10, false, 13},
      {T::dtWideString, 10, false, 24},
      {T::dtByteString, 10, false, 12},
      {T::dtWideString, 1001, true, kBlobSlotSize},
      {T::dtBlob, 0, false, kBlobSlotSize},
      {T::dtWideHMemo, 0, false, kBlobSlotSize},
      {T::dtRowSetRef, 0, false, 0},
      {T::dtParentRowRef, 0, false, 0},
      {T::dtGUID, 0, false, 16},
      {T::dtObject, 0, false, sizeof(void*)},
  };
  // (8 + 4 + 1) & ~1 = 12 with 8-byte pointers; with 4-byte pointers the same formula would give
  // 8, so this line pins the platform the table below assumes.
  EXPECT_EQ(kBlobSlotSize, 12u);  // pointer + 32-bit length on this machine
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(DataTypeName(c.type)));
    EXPECT_EQ(DataTypeStorageSize(c.type, c.size, c.blob, "C"), c.expected);
  }
  // dtUnknown is refused with error 3, and the message names the column passed in.
  EXPECT_EQ(ErrorText([] { DataTypeStorageSize(T::dtUnknown, 0, false, "X"); }),
            "[Quorvane][DatS]-3. Column [X] type is unknown or undefined");
}

// A positive precision replaces the type's default width: dtInt32 with precision 5 gives 6, and
// dtBCD with 10 gives 12. The date and time types keep a fixed width whatever the precision is.
TEST(SlotLayer, DisplayWidths) {
  struct Case {
    T type;
    std::int32_t precision;
    std::uint32_t size;
    std::int32_t expected;
  };
  const Case cases[] = {
      {T::dtBoolean, 0, 0, 5},
      {T::dtSByte, 0, 0, 4},
      {T::dtSByte, 2, 0, 3},
      {T::dtInt16, 0, 0, 6},
      {T::dtInt32, 0, 0, 11},
      {T::dtInt32, 5, 0, 6},
      {T::dtInt64, 0, 0, 21},
      {T::dtByte, 0, 0, 3},
      {T::dtUInt16, 0, 0, 5},
      {T::dtUInt32, 0, 0, 10},
      {T::dtUInt64, 0, 0, 20},
      {T::dtSingle, 0, 0, 10},
      {T::dtDouble, 16, 0, 18},
      {T::dtExtended, 0, 0, 22},
      {T::dtCurrency, 20, 0, 22},
      {T::dtBCD, 0, 0, 22},
      {T::dtBCD, 10, 0, 12},
      {T::dtFmtBCD, 0, 0, 38},
      {T::dtFmtBCD, 10, 0, 12},
      {T::dtDateTime, 5, 0, 27},  // fixed widths ignore the precision
      {T::dtTime, 0, 0, 11},
      {T::dtDate, 0, 0, 16},
      {T::dtDateTimeStamp, 0, 0, 27},
      {T::dtTimeIntervalFull, 0, 0, 35},
      {T::dtTimeIntervalFull, 3, 0, 29},
      {T::dtTimeIntervalYM, 0, 0, 13},
      {T::dtTimeIntervalYM, 2, 0, 6},
      {T::dtTimeIntervalDS, 0, 0, 23},
      {T::dtTimeIntervalDS, 2, 0, 16},
      {T::dtAnsiString, 0, 40, 40},
      {T::dtWideString, 3, 40, 40},
      {T::dtByteString, 0, 7, 7},
      {T::dtGUID, 0, 0, 38},
      {T::dtBlob, 0, 0, 20},
      {T::dtObject, 0, 0, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(DataTypeName(c.type)));
    EXPECT_EQ(DefaultDisplayWidth(c.type, c.precision, c.size), c.expected);
  }
}

// Every value type: a variant goes in, the same value (in the type's read form) comes out, the
// raw copy of the slot writes back to an identical slot, and a null write reads as null.
TEST(SlotLayer, EveryTypeRoundTrips) {
  // The GUID travels as its braced text form both in and out.
  auto guid_text = std::u16string(u"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}");
  struct Case {
    T type;
    std::uint32_t size;
    Variant in;
    Variant expected;
  };
  // Several cases convert on the way in: 12.34567 into dtCurrency is 123456.7 ten-thousandths,
  // stored as raw 123457. The double 0.1 into dtFmtBCD reads back as BCD "0.1". dtTime drops the
  // date, so the stamp reads back with a zero date part, and dtDate drops the time. dtBlob bytes
  // read back as an ANSI variant that keeps the zero byte.
  const std::vector<Case> cases = {
      {T::dtBoolean, 0, Variant(true), Variant(true)},
      {T::dtSByte, 0, Variant(-100), Variant(static_cast<signed char>(-100))},
      {T::dtInt16, 0, Variant(-30000), Variant(static_cast<short>(-30000))},
      {T::dtInt32, 0, Variant(-2000000000), Variant(-2000000000)},
      {T::dtInt64, 0, Variant(-9000000000000000000LL), Variant(-9000000000000000000LL)},
      {T::dtByte, 0, Variant(200), Variant(static_cast<unsigned char>(200))},
      {T::dtUInt16, 0, Variant(60000), Variant(static_cast<unsigned short>(60000))},
      {T::dtUInt32, 0, Variant(4000000000LL), Variant(4000000000u)},
      {T::dtUInt64, 0, Variant(18000000000000000000ULL), Variant(18000000000000000000ULL)},
      {T::dtSingle, 0, Variant(0.25), Variant(0.25)},
      {T::dtDouble, 0, Variant(1.0 / 3.0), Variant(1.0 / 3.0)},
      {T::dtExtended, 0, Variant(-2.5), Variant(-2.5)},
      {T::dtCurrency, 0, Variant(12.34567), Variant(Currency::FromRaw(123457))},
      {T::dtBCD, 0, Variant(StrToBcd("-123.45")), Variant(StrToBcd("-123.45"))},
      {T::dtFmtBCD, 0, Variant(0.1), Variant(StrToBcd("0.1"))},
      {T::dtDateTime, 0, Variant::FromDateTime(EncodeDate(2024, 2, 29) + EncodeTime(13, 5, 7, 123)),
       Variant::FromDateTime(EncodeDate(2024, 2, 29) + EncodeTime(13, 5, 7, 123))},
      {T::dtTime, 0, Variant(Stamp(2000, 1, 1, 23, 59, 58, 999)),
       Variant(Stamp(0, 0, 0, 23, 59, 58, 999))},
      {T::dtDate, 0, Variant(Stamp(1, 1, 1, 10, 0, 0, 0)), Variant(Stamp(1, 1, 1, 0, 0, 0, 0))},
      {T::dtDateTimeStamp, 0, Variant(Stamp(9999, 12, 31, 23, 59, 59, 999)),
       Variant(Stamp(9999, 12, 31, 23, 59, 59, 999))},
      {T::dtTimeIntervalFull, 0, Variant(TQvSQLTimeIntervalData::Parse("1 02:03:04.500")),
       Variant(TQvSQLTimeIntervalData::Parse("1 02:03:04.500"))},
      {T::dtTimeIntervalYM, 0, Variant(TQvSQLTimeIntervalData::FromMonths(-14)),
       Variant(TQvSQLTimeIntervalData::FromMonths(-14))},
      {T::dtTimeIntervalDS, 0, Variant(TQvSQLTimeIntervalData::FromMSecs(90061001)),
       Variant(TQvSQLTimeIntervalData::FromMSecs(90061001))},
      {T::dtAnsiString, 20, Variant::FromAnsi("Larkmoor"), Variant::FromAnsi("Larkmoor")},
      {T::dtWideString, 20, Variant(u"Gr\u00fc\u00dfe"), Variant(u"Gr\u00fc\u00dfe")},
      {T::dtByteString, 20, Variant::FromBytes(std::vector<std::uint8_t>{0, 1, 255}),
       Variant::FromBytes(std::vector<std::uint8_t>{0, 1, 255})},
      {T::dtBlob, 0, Variant::FromBytes(std::vector<std::uint8_t>{'a', 0, 'b'}),
       Variant::FromAnsi(std::string("a\0b", 3))},
      {T::dtMemo, 0, Variant::FromAnsi("memo"), Variant::FromAnsi("memo")},
      {T::dtWideMemo, 0, Variant(u"wide memo"), Variant(u"wide memo")},
      {T::dtXML, 0, Variant(u"<a/>"), Variant(u"<a/>")},
      {T::dtHBlob, 0, Variant::FromAnsi("hb"), Variant::FromAnsi("hb")},
      {T::dtHMemo, 0, Variant::FromAnsi("hm"), Variant::FromAnsi("hm")},
      {T::dtWideHMemo, 0, Variant(u"whm"), Variant(u"whm")},
      {T::dtHBFile, 0, Variant::FromAnsi("file"), Variant::FromAnsi("file")},
      {T::dtGUID, 0, Variant(guid_text), Variant(guid_text)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(DataTypeName(c.type)));
    OneSlot slot(c.type, c.size);
    // A freshly zeroed slot must read as null.
    EXPECT_TRUE(ReadVariant(slot.d(), slot.row()).IsNull());
    WriteVariant(slot.d(), slot.row(), c.in, {});
    Variant out = ReadVariant(slot.d(), slot.row());
    // The kind is compared before the value, so a value that converts equal but comes back in
    // another variant kind still fails.
    EXPECT_EQ(out.Kind(), c.expected.Kind()) << VariantKindName(out.Kind());
    EXPECT_TRUE(VarEquals(out, c.expected)) << VarToStr(out) << " vs " << VarToStr(c.expected);

    // Raw copy out, raw write into a second slot: the same value.
    std::array<std::byte, 256> raw{};
    std::uint32_t len = 0;
    // Strings and blobs accept any room and report a character count; fixed types must be given
    // exactly storage_size, because any other non-zero buffer length is error 10.
    bool chars = IsStringType(c.type) || IsBlobType(c.type);
    auto room = chars ? static_cast<std::uint32_t>(raw.size()) : slot.d().storage_size;
    ASSERT_TRUE(ReadRawCopy(slot.d(), slot.row(), raw.data(), room, len));
    OneSlot copy(c.type, c.size);
    // len is the characters for strings and the storage size for fixed types, which is exactly
    // what WriteRaw expects as its length.
    WriteRaw(copy.d(), copy.row(), raw.data(), len, {});
    EXPECT_TRUE(VarEquals(ReadVariant(copy.d(), copy.row()), c.expected));

    WriteVariant(slot.d(), slot.row(), Variant::Null(), {});
    EXPECT_TRUE(ReadVariant(slot.d(), slot.row()).IsNull());
    // After a null write every inline slot must be all zero bytes, because that is each type's
    // null constant. A blob slot is checked only through the read.
    if (!slot.d().blob) {  // the null constant of every inline type is all zero bytes
      const std::byte* s = SlotData(slot.d(), slot.row());
      EXPECT_TRUE(
          std::all_of(s, s + slot.d().slot_size, [](std::byte b) { return b == std::byte{0}; }));
    }
  }
}

TEST(SlotLayer, ObjectSlotHoldsOneReference) {
  OneSlot slot(T::dtObject);
  // obj holds the only reference, so storing it in the slot makes the count 2.
  IntfPtr<IInterface> obj(std::make_unique<Counted>().release());
  auto* counted = dynamic_cast<Counted*>(obj.get());
  WriteVariant(slot.d(), slot.row(), Variant(obj), {});
  EXPECT_EQ(counted->RefCount(), 2);
  Variant back = ReadVariant(slot.d(), slot.row());
  EXPECT_EQ(back.ToInterface().get(), obj.get());
  // The read variant may hold its own reference, so it is cleared before the count is checked.
  // Then the null write releases the slot's reference, which brings the count back to 1.
  back = Variant();
  WriteVariant(slot.d(), slot.row(), Variant::Null(), {});
  EXPECT_EQ(counted->RefCount(), 1);
  EXPECT_TRUE(ReadVariant(slot.d(), slot.row()).IsNull());

  // Raw: the value is the interface pointer; an overwrite releases the old object.
  IntfPtr<IInterface> other(std::make_unique<Counted>().release());
  IInterface* p = obj.get();
  // For an object slot the raw data is the address of the pointer, and length 0 is accepted as for
  // any fixed type. The slot takes its own reference, so the count goes back to 2.
  WriteRaw(slot.d(), slot.row(), &p, 0, {});
  const std::byte* data = nullptr;
  std::uint32_t len = 0;
  ASSERT_TRUE(ReadRawRef(slot.d(), slot.row(), data, len));
  EXPECT_EQ(len, sizeof(void*));
  EXPECT_EQ(LoadSlot<IInterface*>(data), obj.get());
  EXPECT_EQ(counted->RefCount(), 2);
  p = other.get();
  // Overwriting with another pointer at the full length releases obj, so the count drops to 1 and
  // the slot now holds other.
  WriteRaw(slot.d(), slot.row(), &p, sizeof(void*), {});
  EXPECT_EQ(counted->RefCount(), 1);
  EXPECT_EQ(ReadObject(slot.d(), slot.row()), other.get());
}

TEST(SlotLayer, ObjectSlotRefusesOtherValues) {
  // A value that is not an interface used to be dropped silently; it is an error now.
  OneSlot slot(T::dtObject);
  // A non-interface value is error 42, and the slot stays null.
  EXPECT_EQ(ErrorCode([&] { WriteVariant(slot.d(), slot.row(), Variant(5), {}); }), 42);
  EXPECT_TRUE(ReadVariant(slot.d(), slot.row()).IsNull());
}

TEST(SlotLayer, InvariantColumnsHoldNoValue) {
  // Every invariant reference type refuses both a read and a non-null write with error 22; a null
  // write is accepted because there is nothing to store.
  for (T t : {T::dtRowSetRef, T::dtCursorRef, T::dtRowRef, T::dtArrayRef, T::dtParentRowRef}) {
    SCOPED_TRACE(std::string(DataTypeName(t)));
    OneSlot slot(t);
    EXPECT_EQ(ErrorText([&] { ReadVariant(slot.d(), slot.row()); }),
              "[Quorvane][DatS]-22. Cannot read data from or write data to the invariant column "
              "[C]. Hint: use properties and methods, like a NestedTable");
    EXPECT_EQ(ErrorCode([&] { WriteVariant(slot.d(), slot.row(), Variant(1), {}); }), 22);
    WriteVariant(slot.d(), slot.row(), Variant::Null(), {});  // a null write is accepted
  }
}

TEST(SlotLayer, EmptyAndNullStrings) {
  OneSlot slot(T::dtWideString, 10);
  const char16_t none[1] = {};
  // A data pointer with length 0 stores an empty value with its null bit set. The nullptr write
  // two lines below stores null, even though both leave zero length in the slot.
  WriteRaw(slot.d(), slot.row(), none, 0, {});
  Variant v = ReadVariant(slot.d(), slot.row());
  ASSERT_EQ(v.Kind(), VariantKind::kUnicodeString);
  EXPECT_EQ(v.UnicodeRef(), u"");
  WriteRaw(slot.d(), slot.row(), nullptr, 0, {});
  EXPECT_TRUE(ReadVariant(slot.d(), slot.row()).IsNull());

  // A byte string reads back as a zero-based array of exactly the stored bytes: never the
  // slot's full size, never cut at a zero byte.
  const std::vector<std::vector<std::uint8_t>> stored = {{}, {1, 2, 3}, {7, 0, 0}, {0}};
  for (const auto& value : stored) {
    SCOPED_TRACE(value.size());
    OneSlot bytes(T::dtByteString, 10);
    WriteVariant(bytes.d(), bytes.row(), Variant::FromBytes(value), {});
    Variant b = ReadVariant(bytes.d(), bytes.row());
    ASSERT_EQ(b.Kind(), VariantKind::kByteArray);
    EXPECT_EQ(b.ArrayLowBound(), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(b.Bytes().begin(), b.Bytes().end()), value);
  }
}

TEST(SlotLayer, StringOverflow) {
  OneSlot slot(T::dtAnsiString, 20);
  std::string text = "abcdefghijklmnopqrstuvwxy";  // 25
  // 25 characters into Size 20 with no options is error 32, and the message names both lengths.
  EXPECT_EQ(ErrorText([&] { WriteRaw(slot.d(), slot.row(), text.data(), 25, {}); }),
            "[Quorvane][DatS]-32. Variable length column [C] overflow. Value length - [25], "
            "column maximum length - [20]");
  EXPECT_TRUE(ReadVariant(slot.d(), slot.row()).IsNull());  // unchanged
  SlotWriteOptions trim;
  trim.strs_trim_to_len = true;
  // With strs_trim_to_len the same 25 characters are cut to the first 20 instead of being refused.
  WriteRaw(slot.d(), slot.row(), text.data(), 25, trim);
  EXPECT_EQ(ReadAnsiString(slot.d(), SlotData(slot.d(), slot.row())), text.substr(0, 20));
  // While fetching the check is skipped, but the slot is never overrun.
  SlotWriteOptions fetching;
  fetching.fetching = true;
  std::string longer(40, 'z');
  // While fetching there is no error, yet 40 characters are still cut to the 20 that fit.
  WriteRaw(slot.d(), slot.row(), longer.data(), 40, fetching);
  EXPECT_EQ(ReadAnsiString(slot.d(), SlotData(slot.d(), slot.row())), std::string(20, 'z'));
}

TEST(SlotLayer, FixedLengthMismatch) {
  OneSlot slot(T::dtInt32);
  std::int64_t v = 1;
  // An 8-byte raw value for a 4-byte dtInt32 is error 10, and the message names both sizes.
  EXPECT_EQ(ErrorText([&] { WriteRaw(slot.d(), slot.row(), &v, 8, {}); }),
            "[Quorvane][DatS]-10. Fixed length column [C] data length mismatch. Value length - "
            "[8], column fixed length - [4]");
  std::int32_t w = 7;
  // Length 0 means the storage size, so 4 bytes are taken from w.
  WriteRaw(slot.d(), slot.row(), &w, 0, {});
  std::array<std::byte, 8> out{};
  std::uint32_t len = 0;
  // A by-value read of a fixed type needs its exact size: 8 raises error 10, while 4 copies the
  // value.
  EXPECT_EQ(ErrorCode([&] { ReadRawCopy(slot.d(), slot.row(), out.data(), 8, len); }), 10);
  EXPECT_TRUE(ReadRawCopy(slot.d(), slot.row(), out.data(), 4, len));
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(LoadSlot<std::int32_t>(out.data()), 7);
}

TEST(SlotLayer, BooleanReadsAnyNonZeroAsTrue) {
  OneSlot slot(T::dtBoolean);
  std::uint16_t raw = 0xFFFF;
  // Writes 0xFFFF into the slot directly and sets the null bit by hand, because a direct memcpy
  // does not touch the bitmap.
  std::memcpy(SlotData(slot.d(), slot.row()), &raw, 2);
  SetSlotHasValue(slot.d(), slot.row(), true);
  EXPECT_TRUE(ReadVariant(slot.d(), slot.row()).ToBoolean());
  // A raw write of any non-zero 16-bit value is stored as 1, while a read treats any non-zero
  // value as true.
  WriteRaw(slot.d(), slot.row(), &raw, 2, {});
  EXPECT_EQ(LoadSlot<std::uint16_t>(SlotData(slot.d(), slot.row())), 1);  // written as 1
}

// A by-value read copies what fits, keeps room for the terminator of the terminated types and
// writes it; byte types have no terminator and fill the buffer.
TEST(SlotLayer, ByValueReadCutsAndTerminates) {
  struct Case {
    T type;
    std::uint32_t size;
    Variant value;
    std::uint32_t buffer_len;
    std::uint32_t data_len;
    std::vector<std::uint8_t> bytes;  // the buffer afterwards (0xEE: untouched)
  };
  // Worked lengths: a wide string in 8 bytes copies 3 units plus a 2-byte terminator; "ab" in 9
  // bytes takes 4 + 2 bytes and leaves 3 untouched; an ANSI buffer of 1 byte holds only the
  // terminator, so 0 characters. A byte string takes 3 of its 4 bytes with no terminator, and a
  // blob of 4 bytes leaves 2 of 6 untouched.
  const std::vector<Case> cases = {
      {T::dtWideString, 10, Variant(u"abcdef"), 8, 3, {'a', 0, 'b', 0, 'c', 0, 0, 0}},
      {T::dtWideString, 10, Variant(u"ab"), 9, 2, {'a', 0, 'b', 0, 0, 0, 0xEE, 0xEE, 0xEE}},
      {T::dtAnsiString, 10, Variant::FromAnsi("abcdef"), 4, 3, {'a', 'b', 'c', 0}},
      {T::dtAnsiString, 10, Variant::FromAnsi("abc"), 1, 0, {0}},
      {T::dtByteString,
       10,
       Variant::FromBytes(std::vector<std::uint8_t>{1, 2, 3, 4}),
       3,
       3,
       {1, 2, 3}},
      {T::dtMemo, 0, Variant::FromAnsi("memo"), 3, 2, {'m', 'e', 0}},
      {T::dtWideMemo, 0, Variant(u"xy"), 7, 2, {'x', 0, 'y', 0, 0, 0, 0xEE}},
      {T::dtBlob, 0, Variant::FromAnsi("blob"), 6, 4, {'b', 'l', 'o', 'b', 0xEE, 0xEE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(DataTypeName(c.type)) + " " + std::to_string(c.buffer_len));
    OneSlot slot(c.type, c.size);
    WriteVariant(slot.d(), slot.row(), c.value, {});
    std::vector<std::uint8_t> out(c.buffer_len, 0xEE);
    // Starts at 99 so the test can tell that the read really wrote the length.
    std::uint32_t len = 99;
    ASSERT_TRUE(ReadRawCopy(slot.d(), slot.row(), reinterpret_cast<std::byte*>(out.data()),
                            c.buffer_len, len));
    EXPECT_EQ(len, c.data_len);
    EXPECT_EQ(out, c.bytes);
  }
}

// A case is refused when stored is nullptr, and message then holds the full expected text.
struct BcdCase {
  std::int32_t precision;
  std::int32_t scale;
  bool round;
  const char* value;
  const char* stored;  // nullptr: refused with error 43
  const char* message;
};

TEST(SlotLayer, BcdPrecisionCheckAndRounding) {
  // 123.456 rounds to 123.46 and fits BCD(5,2). 1234.5 has four integer digits where (5,2) allows
  // three. 123.40 counts as four digits once its trailing zero is dropped and fits BCD(4,0), while
  // 123.45 has five. 999.995 rounds to 1000.00 and is checked again, so it is refused under its
  // rounded text. -0.001 rounds to a zero that prints as "0.00".
  const BcdCase cases[] = {
      {5, 2, true, "123.456", "123.46", nullptr},
      {5, 2, true, "1234.5", nullptr,
       "[Quorvane][DatS]-43. Value [1234.5] is out of [BCD(5,2)] data type range"},
      {4, 0, false, "123.40", "123.40", nullptr},  // one trailing zero does not count
      {4, 0, false, "123.45", nullptr,
       "[Quorvane][DatS]-43. Value [123.45] is out of [BCD(4,0)] data type range"},
      // Rounding that adds an integer digit is checked again.
      {5, 2, true, "999.995", nullptr,
       "[Quorvane][DatS]-43. Value [1000.00] is out of [BCD(5,2)] data type range"},
      {5, 2, true, "-999.994", "-999.99", nullptr},
      {5, 2, true, "-0.001", "0.00", nullptr},
  };
  for (const BcdCase& c : cases) {
    SCOPED_TRACE(c.value);
    OneSlot slot(T::dtBCD, 0, c.precision, c.scale);
    SlotWriteOptions o;
    o.check_precision = true;
    o.round_to_scale = c.round;
    Variant v(StrToBcd(c.value));
    if (c.stored == nullptr) {
      EXPECT_EQ(ErrorText([&] { WriteVariant(slot.d(), slot.row(), v, o); }), c.message);
      // A refused write leaves the slot as it was, which here means null.
      EXPECT_TRUE(ReadVariant(slot.d(), slot.row()).IsNull());
    } else {
      WriteVariant(slot.d(), slot.row(), v, o);
      EXPECT_EQ(BcdToStr(ReadVariant(slot.d(), slot.row()).ToBcd()), c.stored);
    }
  }
}

TEST(SlotLayer, BcdFromFloatAvoidsBinaryNoise) {
  // Each value goes in by its shortest decimal text, not its binary expansion: 1.1 must not become
  // 1.100000000000000088…, and the single 0.1f must not pick up float noise.
  const std::pair<Variant, const char*> cases[] = {
      {Variant(1.1), "1.1"},
      {Variant(0.1f), "0.1"},
      {Variant(-2.675), "-2.675"},
      {Variant(1e-7), "0.0000001"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(text);
    OneSlot slot(T::dtFmtBCD);
    WriteVariant(slot.d(), slot.row(), value, {});
    EXPECT_EQ(BcdToStr(ReadVariant(slot.d(), slot.row()).ToBcd()), text);
  }
}

TEST(SlotLayer, TimeRoundingGrid) {
  struct Case {
    std::int32_t scale;
    std::int32_t in_ms;
    std::int32_t out_ms;
  };
  const std::int32_t ten = 10 * 3600000;
  // Scale 3 puts the last millisecond digit on 0, 3 or 7: +4 goes to 3, +5 and +8 go to 7, +9 goes
  // up to the next 10, and +1 goes down to 0. The 60000 grid rounds up from 30000 ms. The 1000 and
  // 250 grids truncate: 999 gives 0 and 499 gives 250.
  const Case cases[] = {
      {3, ten + 4, ten + 3},
      {3, ten + 9, ten + 10},
      {3, ten + 1, ten},
      {3, ten + 5, ten + 7},
      {3, ten + 8, ten + 7},
      {3, ten + 7, ten + 7},
      {60000, ten + 29999, ten},
      {60000, ten + 30000, ten + 60000},  // a minute rounds at 30 s
      {1000, ten + 999, ten},
      {250, ten + 499, ten + 250},
      // Never 24:00 for a time of day.
      {3, 86399999, 86399997},
      {60000, 86399000, 86340000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.scale << " " << c.in_ms);
    OneSlot slot(T::dtTime, 0, 0, c.scale);
    SlotWriteOptions o;
    o.round_to_scale = true;
    WriteRaw(slot.d(), slot.row(), &c.in_ms, 4, o);
    EXPECT_EQ(LoadSlot<std::int32_t>(SlotData(slot.d(), slot.row())), c.out_ms);
  }
  // Without Round2Scale nothing moves.
  OneSlot slot(T::dtTime, 0, 0, 3);
  std::int32_t ms = ten + 4;
  WriteRaw(slot.d(), slot.row(), &ms, 4, {});
  EXPECT_EQ(LoadSlot<std::int32_t>(SlotData(slot.d(), slot.row())), ten + 4);
}

TEST(SlotLayer, TimeStampRoundingCarriesIntoTheDate) {
  struct Case {
    std::int32_t scale;
    TSQLTimeStamp in;
    TSQLTimeStamp out;
  };
  // 23:59:45 on the minute grid carries into the next year's first day, and 2024-02-28 carries
  // into the leap day. Grids of 1000, 10, 15000 and 3600000 truncate: 44.5 s drops to 30 s, and
  // 10:59:59.999 drops to 10:00. On 9999-12-31, and with an empty date part, the value stays on
  // the last grid point instead of carrying.
  const Case cases[] = {
      {60000, Stamp(2023, 12, 31, 23, 59, 45, 0), Stamp(2024, 1, 1, 0, 0, 0, 0)},
      {3, Stamp(2024, 2, 28, 23, 59, 59, 999), Stamp(2024, 2, 29, 0, 0, 0, 0)},
      {1000, Stamp(2024, 2, 28, 10, 0, 5, 999), Stamp(2024, 2, 28, 10, 0, 5, 0)},
      {10, Stamp(2024, 2, 28, 10, 0, 5, 999), Stamp(2024, 2, 28, 10, 0, 5, 990)},
      {15000, Stamp(2024, 2, 28, 10, 0, 44, 500), Stamp(2024, 2, 28, 10, 0, 30, 0)},
      {3, Stamp(9999, 12, 31, 23, 59, 59, 999), Stamp(9999, 12, 31, 23, 59, 59, 997)},
      {3600000, Stamp(2024, 2, 28, 10, 59, 59, 999), Stamp(2024, 2, 28, 10, 0, 0, 0)},
      // A time without a date has no day to carry into.
      {3, Stamp(0, 0, 0, 23, 59, 59, 999), Stamp(0, 0, 0, 23, 59, 59, 997)},
      {60000, Stamp(0, 0, 0, 23, 59, 30, 0), Stamp(0, 0, 0, 23, 59, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(SQLTimeStampToStr(c.in));
    OneSlot slot(T::dtDateTimeStamp, 0, 0, c.scale);
    SlotWriteOptions o;
    o.round_to_scale = true;
    WriteVariant(slot.d(), slot.row(), Variant(c.in), o);
    EXPECT_EQ(ReadVariant(slot.d(), slot.row()).ToSQLTimeStamp(), c.out);
  }
}

// Compares the stored record, not the read value: reading normalizes, so a carry into the
// wrong field would not show there.
TEST(SlotLayer, IntervalRounding) {
  using K = TQvSQLTimeIntervalKind;
  struct Case {
    T type;
    std::int32_t scale;
    TQvSQLTimeInterval in;
    TQvSQLTimeInterval out;
  };
  // Builds a day-to-second style record with the given kind and the fields in order day, hour,
  // minute, second, fraction.
  auto dt = [](K kind, std::uint32_t d, std::uint32_t h, std::uint32_t m, std::uint32_t s,
               std::uint32_t f) {
    return TQvSQLTimeInterval{1, kind, {d, h, m, s, f}};
  };
  const std::uint32_t max = 0xFFFFFFFFu;
  // Grid 1000 truncates 567 to 0, and grid 3 gives 568 → 567. On the minute grid 59.600 s carries
  // into minute 4, and 23:59:30 carries through the hours into day 2. Grid 10000 truncates 59.999
  // s to 50. The leading field takes a carry without wrapping: 60 seconds, 24 hours, 60 minutes.
  // When the leading field is already at 0xFFFFFFFF, the value rounds down to 997 instead of
  // carrying.
  const Case cases[] = {
      {T::dtTimeIntervalDS, 1000, dt(K::itDay2Second, 1, 2, 3, 4, 567),
       dt(K::itDay2Second, 1, 2, 3, 4, 0)},
      {T::dtTimeIntervalDS, 3, dt(K::itDay2Second, 1, 2, 3, 4, 568),
       dt(K::itDay2Second, 1, 2, 3, 4, 567)},
      {T::dtTimeIntervalDS, 60000, dt(K::itDay2Second, 1, 2, 3, 59, 600),
       dt(K::itDay2Second, 1, 2, 4, 0, 0)},
      {T::dtTimeIntervalDS, 60000, dt(K::itDay2Second, 1, 23, 59, 30, 0),
       dt(K::itDay2Second, 2, 0, 0, 0, 0)},
      {T::dtTimeIntervalFull, 10000, dt(K::itDay2Second, 0, 0, 0, 59, 999),
       dt(K::itDay2Second, 0, 0, 0, 50, 0)},
      // The leading field takes the carry and is not wrapped.
      {T::dtTimeIntervalDS, 3, dt(K::itSecond, 0, 0, 0, 59, 999), dt(K::itSecond, 0, 0, 0, 60, 0)},
      {T::dtTimeIntervalDS, 3, dt(K::itHour2Second, 0, 23, 59, 59, 999),
       dt(K::itHour2Second, 0, 24, 0, 0, 0)},
      {T::dtTimeIntervalDS, 3, dt(K::itMinute2Second, 0, 0, 59, 59, 999),
       dt(K::itMinute2Second, 0, 0, 60, 0, 0)},
      // A carry that would overflow the leading field rounds down instead.
      {T::dtTimeIntervalDS, 3, dt(K::itSecond, 0, 0, 0, max, 999),
       dt(K::itSecond, 0, 0, 0, max, 997)},
      {T::dtTimeIntervalYM, 1000, TQvSQLTimeInterval{-1, K::itYear2Month, {3, 4, 0, 0, 0}},
       TQvSQLTimeInterval{-1, K::itYear2Month, {3, 4, 0, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(TQvSQLTimeIntervalData(c.in).AsString());
    OneSlot slot(c.type, 0, 0, c.scale);
    SlotWriteOptions o;
    o.round_to_scale = true;
    WriteVariant(slot.d(), slot.row(), Variant(TQvSQLTimeIntervalData(c.in)), o);
    std::array<std::uint8_t, kSQLTimeIntervalBytes> want;
    SQLTimeIntervalToBytes(c.out, want);
    EXPECT_EQ(std::memcmp(SlotData(slot.d(), slot.row()), want.data(), want.size()), 0);
  }
}

TEST(SlotLayer, DateTimeRoundingCarriesIntoTheDate) {
  struct Case {
    std::int32_t scale;
    TSQLTimeStamp in;
    TSQLTimeStamp out;
  };
  // 2024-02-29 23:59:31 on the minute grid carries into March 1. The 9999-12-31 cases stay on the
  // last grid point before midnight because there is no later day.
  const Case cases[] = {
      {60000, Stamp(2024, 2, 29, 23, 59, 31, 0), Stamp(2024, 3, 1, 0, 0, 0, 0)},
      {3, Stamp(2024, 2, 29, 10, 0, 0, 9), Stamp(2024, 2, 29, 10, 0, 0, 10)},
      {1000, Stamp(2024, 2, 29, 10, 0, 0, 999), Stamp(2024, 2, 29, 10, 0, 0, 0)},
      // The last day of the calendar stays on it.
      {3, Stamp(9999, 12, 31, 23, 59, 59, 999), Stamp(9999, 12, 31, 23, 59, 59, 997)},
      {60000, Stamp(9999, 12, 31, 23, 59, 45, 0), Stamp(9999, 12, 31, 23, 59, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(SQLTimeStampToStr(c.in));
    OneSlot slot(T::dtDateTime, 0, 0, c.scale);
    SlotWriteOptions o;
    o.round_to_scale = true;
    WriteVariant(slot.d(), slot.row(), Variant(c.in), o);
    EXPECT_EQ(ReadVariant(slot.d(), slot.row()).ToSQLTimeStamp(), c.out);
  }
}

TEST(SlotLayer, NegativeTimeReadsAsDateTimeFraction) {
  OneSlot slot(T::dtTime);
  // -21600000 ms is -6 hours, a quarter of a day. It is no time of day, so it is stored unrounded
  // and read as the date-time fraction -0.25.
  std::int32_t ms = -21600000;  // -6 h
  WriteRaw(slot.d(), slot.row(), &ms, 4, {});
  Variant v = ReadVariant(slot.d(), slot.row());
  EXPECT_EQ(v.Kind(), VariantKind::kDate);
  EXPECT_DOUBLE_EQ(v.ToDateTime(), -0.25);
}

TEST(SlotLayer, IncompatibleValue) {
  OneSlot slot(T::dtInt32);
  EXPECT_EQ(ErrorCode([&] { WriteVariant(slot.d(), slot.row(), Variant(u"abc"), {}); }), 42);
  std::string text = ErrorText([&] { WriteVariant(slot.d(), slot.row(), Variant(u"abc"), {}); });
  // rfind(prefix, 0) == 0 checks only that the message begins with the fixed part; the
  // conversion's own message follows it.
  EXPECT_EQ(text.rfind("[Quorvane][DatS]-42. Assigning value [abc] is not compatible with column "
                       "[C] data type. ",
                       0),
            0u)
      << text;
  EXPECT_TRUE(ReadVariant(slot.d(), slot.row()).IsNull());
}

TEST(SlotLayer, BlobBlocks) {
  OneSlot slot(T::dtMemo);
  const char text[] = "hello";
  // Five characters go into a newly allocated block with a zero terminator after them, which the
  // memcmp of 6 bytes confirms.
  WriteRaw(slot.d(), slot.row(), text, 5, {});
  const std::byte* data = nullptr;
  std::uint32_t len = 0;
  ASSERT_TRUE(ReadRawRef(slot.d(), slot.row(), data, len));
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(std::memcmp(data, "hello\0", 6), 0);  // terminated
  // Rewriting with 2 characters resizes the same column's block to hold "he".
  WriteRaw(slot.d(), slot.row(), text, 2, {});    // shrink
  EXPECT_EQ(ReadAnsiString(slot.d(), SlotData(slot.d(), slot.row())), "he");
  // A data pointer with length 0 is an empty value; no pointer and length 0 is null.
  WriteBlob(slot.d(), slot.row(), text, 0);
  EXPECT_TRUE(ReadRawRef(slot.d(), slot.row(), data, len));
  EXPECT_EQ(len, 0u);
  WriteBlob(slot.d(), slot.row(), nullptr, 0);
  EXPECT_FALSE(ReadRawRef(slot.d(), slot.row(), data, len));
  // Direct write: size, fill, then cut to the final length.
  std::byte* block = WriteBlob(slot.d(), slot.row(), nullptr, 8);
  std::memcpy(block, "abcdefgh", 8);
  ResizeBlob(slot.d(), slot.row(), 3);
  EXPECT_EQ(ReadAnsiString(slot.d(), SlotData(slot.d(), slot.row())), "abc");

  OneSlot inline_string(T::dtAnsiString, 10);
  // An inline string column has no block, so WriteBlob refuses it with error 9.
  EXPECT_EQ(ErrorText([&] { WriteBlob(inline_string.d(), inline_string.row(), text, 5); }),
            "[Quorvane][DatS]-9. Column [C] must have blob value");
}

TEST(SlotLayer, DeepCopyOwnsItsBlock) {
  OneSlot a(T::dtWideMemo);
  OneSlot b(T::dtWideMemo);
  WriteVariant(a.d(), a.row(), Variant(u"shared?"), {});
  // b starts null, as CopySlotDeep requires. Changing a afterwards must not show in b, and the two
  // block pointers must differ.
  CopySlotDeep(a.d(), a.row(), b.row());
  WriteVariant(a.d(), a.row(), Variant(u"changed"), {});
  EXPECT_EQ(ReadVariant(b.d(), b.row()).UnicodeRef(), u"shared?");
  EXPECT_NE(BlobBlock(SlotData(a.d(), a.row())), BlobBlock(SlotData(b.d(), b.row())));
}

TEST(SlotLayer, TypedAccessorsReadInPlace) {
  // Eight characters exactly fill Size 8, so the string reads back whole in place.
  OneSlot slot(T::dtWideString, 8);
  WriteVariant(slot.d(), slot.row(), Variant(u"Larkmoor"), {});
  EXPECT_EQ(ReadWideString(slot.d(), SlotData(slot.d(), slot.row())), u"Larkmoor");
  OneSlot a(T::dtInt64), b(T::dtInt64);
  WriteVariant(a.d(), a.row(), Variant(-5), {});
  WriteVariant(b.d(), b.row(), Variant(3), {});
  // CompareSlots orders -5 below 3, so a signed load is in use.
  EXPECT_LT(CompareSlots<std::int64_t>(SlotData(a.d(), a.row()), SlotData(b.d(), b.row())), 0);

  // Each typed reader gives what the variant read gives.
  struct Case {
    T type;
    Variant value;
    std::function<Variant(const std::byte*)> typed;
  };
  // Each lambda builds its variant in the kind ReadVariant gives: the int64 is cast to long long
  // and the single is widened to double, so VarEquals compares like with like.
  const std::vector<Case> cases = {
      {T::dtBoolean, Variant(true), [](const std::byte* p) { return Variant(ReadBoolean(p)); }},
      {T::dtInt32, Variant(-7), [](const std::byte* p) { return Variant(ReadInt32(p)); }},
      {T::dtInt64, Variant(-7LL << 40),
       [](const std::byte* p) { return Variant(static_cast<long long>(ReadInt64(p))); }},
      {T::dtSingle, Variant(0.5),
       [](const std::byte* p) { return Variant(static_cast<double>(ReadSingle(p))); }},
      {T::dtDouble, Variant(0.1), [](const std::byte* p) { return Variant(ReadDouble(p)); }},
      {T::dtExtended, Variant(-1.5), [](const std::byte* p) { return Variant(ReadExtended(p)); }},
      {T::dtCurrency, Variant(1.2345), [](const std::byte* p) { return Variant(ReadCurrency(p)); }},
      {T::dtBCD, Variant(StrToBcd("-9.87")),
       [](const std::byte* p) { return Variant(ReadBcd(p)); }},
      {T::dtDateTimeStamp, Variant(Stamp(2024, 2, 29, 1, 2, 3, 4)),
       [](const std::byte* p) { return Variant(ReadSQLTimeStamp(p)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(DataTypeName(c.type)));
    OneSlot typed_slot(c.type);
    WriteVariant(typed_slot.d(), typed_slot.row(), c.value, {});
    EXPECT_TRUE(VarEquals(c.typed(SlotData(typed_slot.d(), typed_slot.row())),
                          ReadVariant(typed_slot.d(), typed_slot.row())));
  }
}

TEST(SlotLayer, PersistedOrdinalsAndFlagBits) {
  // These numbers stand in stored files.
  EXPECT_EQ(kDataTypeCount, 41);
  // Each ordinal must also index kDataTypeNames to the type's own name. Reordering TQvDataType, or
  // the attribute and option enums below, changes the numbers that stored files hold.
  const std::pair<T, int> types[] = {
      {T::dtBoolean, 1},     {T::dtCurrency, 13},      {T::dtBCD, 14},
      {T::dtDateTime, 16},   {T::dtDateTimeStamp, 19}, {T::dtTimeIntervalDS, 22},
      {T::dtAnsiString, 23}, {T::dtByteString, 25},    {T::dtBlob, 26},
      {T::dtHBFile, 33},     {T::dtRowSetRef, 34},     {T::dtParentRowRef, 38},
      {T::dtGUID, 39},       {T::dtObject, 40},
  };
  for (auto [type, ordinal] : types) {
    EXPECT_EQ(static_cast<int>(type), ordinal) << DataTypeName(type);
    EXPECT_EQ(kDataTypeNames[static_cast<std::size_t>(ordinal)], DataTypeName(type));
  }
  using A = TQvDataAttribute;
  using O = TQvDataOption;
  EXPECT_EQ(TQvDataAttributes({A::caSearchable, A::caBlobData, A::caCalculated, A::caExpr}).Bits(),
            0x8409u);
  EXPECT_EQ(TQvDataOptions({O::coAllowNull, O::coInKey, O::coAfterUpdChanged}).Bits(), 0xA1u);
}

TEST(SlotLayer, DefaultPrecisions) {
  const std::pair<T, std::int32_t> cases[] = {
      {T::dtSingle, 8},    {T::dtDouble, 16},  {T::dtExtended, 20},
      {T::dtCurrency, 20}, {T::dtBCD, 64},     {T::dtFmtBCD, 64},
      {T::dtInt32, 0},     {T::dtDateTime, 0}, {T::dtAnsiString, 0},
  };
  for (auto [type, precision] : cases)
    EXPECT_EQ(DefaultPrecision(type), precision) << DataTypeName(type);
}

// A failed write of any kind leaves the value that was there.
TEST(SlotLayer, FailedWritesKeepTheSlot) {
  struct Case {
    T type;
    std::uint32_t size;
    Variant good;
    Variant bad;
    std::int32_t code;
  };
  // Only check_precision is set, and these columns have precision 0, so the refusals below come
  // from conversion and length, not from the BCD range.
  SlotWriteOptions check;
  check.check_precision = true;
  // 300 overflows dtSByte, -1 cannot go into the unsigned types, and 1e300 overflows dtCurrency
  // and BCD. "eleven char" is 11 characters against Size 10, which is error 32 because trimming is
  // off. Each bad write must leave the good value readable.
  const std::vector<Case> cases = {
      {T::dtSByte, 0, Variant(1), Variant(300), 42},
      {T::dtByte, 0, Variant(1), Variant(-1), 42},
      {T::dtUInt64, 0, Variant(1), Variant(-1), 42},
      {T::dtInt32, 0, Variant(1), Variant(u"abc"), 42},
      {T::dtBoolean, 0, Variant(true), Variant(u"maybe"), 42},
      {T::dtCurrency, 0, Variant(1), Variant(1e300), 42},
      {T::dtBCD, 0, Variant(1), Variant(u"12x"), 42},
      {T::dtDate, 0, Variant(Stamp(2024, 1, 1, 0, 0, 0, 0)), Variant(u"no date"), 42},
      {T::dtDateTime, 0, Variant(Stamp(2024, 1, 1, 0, 0, 0, 0)), Variant(u"no date"), 42},
      {T::dtTimeIntervalDS, 0, Variant(TQvSQLTimeIntervalData::FromMSecs(1)), Variant(u"x"), 42},
      {T::dtGUID, 0, Variant(u"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}"), Variant(u"{bad}"), 42},
      {T::dtGUID, 0, Variant(u"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}"),
       Variant::FromBytes(std::vector<std::uint8_t>{1, 2, 3}), 42},
      {T::dtAnsiString, 10, Variant::FromAnsi("ok"), Variant::Array({Variant(300)}), 42},
      {T::dtWideString, 10, Variant(u"ok"), Variant::Array({Variant(1)}), 42},
      {T::dtAnsiString, 10, Variant::FromAnsi("ok"), Variant::FromAnsi("eleven char"), 32},
      {T::dtMemo, 0, Variant::FromAnsi("ok"), Variant::Array({Variant(-1)}), 42},
      {T::dtBCD, 0, Variant(1), Variant(1e300), 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(DataTypeName(c.type)) + " " + VarToStr(c.good));
    OneSlot slot(c.type, c.size, 0, 0);
    WriteVariant(slot.d(), slot.row(), c.good, check);
    EXPECT_EQ(ErrorCode([&] { WriteVariant(slot.d(), slot.row(), c.bad, check); }), c.code);
    EXPECT_TRUE(VarEquals(ReadVariant(slot.d(), slot.row()), c.good));
  }
  // BCD range and fixed length, through the raw write.
  OneSlot bcd(T::dtBCD, 0, 3, 1);
  WriteVariant(bcd.d(), bcd.row(), Variant(StrToBcd("12.5")), check);
  EXPECT_EQ(ErrorCode([&] { WriteVariant(bcd.d(), bcd.row(), Variant(StrToBcd("1234")), check); }),
            43);
  std::int16_t two = 2;
  // A 2-byte raw value for the 34-byte BCD slot is error 10, and 12.5 stays stored.
  EXPECT_EQ(ErrorCode([&] { WriteRaw(bcd.d(), bcd.row(), &two, 2, check); }), 10);
  EXPECT_EQ(BcdToStr(ReadVariant(bcd.d(), bcd.row()).ToBcd()), "12.5");
}

TEST(SlotLayer, IncompatibleValueMessage) {
  OneSlot slot(T::dtObject);
  EXPECT_EQ(ErrorText([&] { WriteVariant(slot.d(), slot.row(), Variant(5), {}); }),
            "[Quorvane][DatS]-42. Assigning value [5] is not compatible with column [C] data "
            "type. Only an interface can be stored in an object column");
}

TEST(SlotLayer, DamagedBcdRecords) {
  // A nibble above 9: refused under the precision check, stored as given without it.
  std::array<std::byte, kBcdSize> rec{};
  rec[0] = std::byte{2};
  rec[2] = std::byte{0x1A};
  OneSlot slot(T::dtBCD, 0, 5, 2);
  SlotWriteOptions o;
  o.check_precision = true;
  o.round_to_scale = true;
  // With the check on, the record is refused as "invalid BCD record". The raw write after it uses
  // no options, so the same bytes are stored as given.
  EXPECT_EQ(ErrorText([&] { WriteRaw(slot.d(), slot.row(), rec.data(), kBcdSize, o); }),
            "[Quorvane][DatS]-43. Value [invalid BCD record] is out of [BCD(5,2)] data type range");
  WriteRaw(slot.d(), slot.row(), rec.data(), kBcdSize, {});
  EXPECT_EQ(std::memcmp(SlotData(slot.d(), slot.row()), rec.data(), kBcdSize), 0);
}

// While fetching, stored values come in as they are: no precision check, no rounding.
TEST(SlotLayer, FetchingSkipsChecksAndRounding) {
  SlotWriteOptions o;
  o.check_precision = true;
  o.round_to_scale = true;
  o.fetching = true;
  OneSlot bcd(T::dtBCD, 0, 5, 2);
  // 1234.567 would be refused for BCD(5,2), and 4 ms would round to 3 on grid 3; while fetching,
  // both are kept as they are.
  WriteVariant(bcd.d(), bcd.row(), Variant(StrToBcd("1234.567")), o);
  EXPECT_EQ(BcdToStr(ReadVariant(bcd.d(), bcd.row()).ToBcd()), "1234.567");
  OneSlot time(T::dtTime, 0, 0, 3);
  std::int32_t ms = 4;
  WriteRaw(time.d(), time.row(), &ms, 4, o);
  EXPECT_EQ(LoadSlot<std::int32_t>(SlotData(time.d(), time.row())), 4);
}

TEST(SlotLayer, RawReadByReference) {
  struct Case {
    T type;
    std::uint32_t size;
    Variant value;
    std::uint32_t length;   // characters, or the storage size
    std::ptrdiff_t offset;  // of the data from the slot; -1: a blob block outside the row
  };
  // Fixed types answer the slot itself. Inline strings answer slot + 4, because MakeSlotDesc puts
  // the characters right behind the 4-byte header. The wide memo answers its out-of-line block.
  const std::vector<Case> cases = {
      {T::dtInt64, 0, Variant(7), 8, 0},
      {T::dtDateTimeStamp, 0, Variant(Stamp(2024, 1, 2, 3, 4, 5, 6)), 16, 0},
      {T::dtWideString, 10, Variant(u"abc"), 3, 4},
      {T::dtByteString, 10, Variant::FromBytes(std::vector<std::uint8_t>{9, 8}), 2, 4},
      {T::dtWideMemo, 0, Variant(u"abcd"), 4, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(DataTypeName(c.type)));
    OneSlot slot(c.type, c.size);
    // data and len start as non-null values, so the null read is seen clearing them to nullptr and
    // 0.
    const std::byte* data = slot.row();
    std::uint32_t len = 99;
    EXPECT_FALSE(ReadRawRef(slot.d(), slot.row(), data, len));
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(len, 0u);
    WriteVariant(slot.d(), slot.row(), c.value, {});
    ASSERT_TRUE(ReadRawRef(slot.d(), slot.row(), data, len));
    EXPECT_EQ(len, c.length);
    const std::byte* s = SlotData(slot.d(), slot.row());
    if (c.offset >= 0) {
      EXPECT_EQ(data, s + c.offset);
    } else {
      EXPECT_EQ(data, BlobBlock(s));
    }
  }
}

}  // namespace
}  // namespace qv
