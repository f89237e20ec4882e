// Variant read and write of one slot, built on the raw operations of dats_types.cpp.

#include <array>
#include <cmath>
#include <string>

#include "engine/dats_types.h"
#include "platform/rtl/guid.h"
#include "platform/rtl/text_convert.h"
#include "platform/rtl/variant.h"
#include "support/exception.h"

namespace qv {

namespace {

using T = TQvDataType;

std::string_view NameOf(const SlotDesc& d) {
  return d.name != nullptr ? std::string_view(*d.name) : std::string_view();
}

// Falls back to the kind name in parentheses when VarToStr throws, so a value that cannot be shown
// as text still yields an error message instead of a second exception.
std::string ValueText(const Variant& v) {
  try {
    return VarToStr(v);
  } catch (const std::exception&) {
    return std::string("(") + std::string(VariantKindName(v.Kind())) + ")";
  }
}

// Passes the value text, the slot name and the reason as the message arguments of error 42; it
// never returns.
[[noreturn]] void RaiseIncompatible(const SlotDesc& d, const Variant& v, std::string_view why) {
  ThrowQvError(kLayersDatS, {ValueText(v), NameOf(d), why}, 42);
}

// Copies the slot bytes into a local array before decoding, so the slot pointer is never cast to a
// TSQLTimeStamp and needs no alignment.
TSQLTimeStamp LoadTimeStamp(const std::byte* slot) {
  std::array<std::uint8_t, kSQLTimeStampBytes> b;
  std::memcpy(b.data(), slot, b.size());
  return SQLTimeStampFromBytes(b);
}

void StoreTimeStamp(std::byte* out, const TSQLTimeStamp& ts) {
  std::array<std::uint8_t, kSQLTimeStampBytes> b;
  SQLTimeStampToBytes(ts, b);
  std::memcpy(out, b.data(), b.size());
}

// The value in its slot encoding, ready for WriteRaw: `fixed` for fixed types, `text`/`wide`/
// `bytes` for characters, `object` for dtObject.
struct Encoded {
  // Holds every fixed-width encoding; PutFixed's static_assert keeps its types within these 40
  // bytes. It also gives PutBytes a non-null address for an empty array.
  std::array<std::byte, 40> fixed{};
  std::string text;
  std::u16string wide;
  std::vector<std::uint8_t> bytes;
  IntfPtr<IInterface> object;
  // Points into a member of this same object, so an Encoded must stay where it is from the Put
  // call until WriteRaw has run; a copy would still point into the original. `length` counts
  // elements: bytes for `text`, `bytes` and `fixed`, but UTF-16 code units for `wide`.
  const void* data = nullptr;
  std::uint32_t length = 0;
};

// Copies the value's bytes into `fixed` and sets length to sizeof(V); for example, an int16_t
// gives length 2.
template <class V>
void PutFixed(Encoded& e, V v) {
  static_assert(sizeof(V) <= 40);
  std::memcpy(e.fixed.data(), &v, sizeof(V));
  e.data = e.fixed.data();
  e.length = sizeof(V);
}

// The length is the byte count of the string without any terminator.
void PutText(Encoded& e, std::string s) {
  e.text = std::move(s);
  e.data = e.text.data();
  e.length = static_cast<std::uint32_t>(e.text.size());
}

// An empty array still gets a non-null data pointer with length 0, unlike the nullptr that
// WriteVariant passes for a null value.
void PutBytes(Encoded& e, std::span<const std::uint8_t> b) {
  e.bytes.assign(b.begin(), b.end());
  e.data = e.bytes.empty() ? static_cast<const void*>(e.fixed.data()) : e.bytes.data();
  e.length = static_cast<std::uint32_t>(e.bytes.size());
}

// Converts `v` (neither null nor empty) to the slot encoding of `d`. Conversion failures raise
// the variant's EConvertError; the caller turns them into error 42.
void Encode(const SlotDesc& d, const Variant& v, Encoded& e) {
  switch (d.data_type) {
    case T::dtBoolean:
      // A boolean is stored as a 16-bit 1 or 0, not as a one-byte bool.
      PutFixed<std::uint16_t>(e, v.ToBoolean() ? 1 : 0);
      return;
    case T::dtSByte:
      PutFixed(e, v.ToInt8());
      return;
    case T::dtInt16:
      PutFixed(e, v.ToInt16());
      return;
    case T::dtInt32:
      PutFixed(e, v.ToInt32());
      return;
    case T::dtInt64:
      PutFixed(e, v.ToInt64());
      return;
    case T::dtByte:
      PutFixed(e, v.ToUInt8());
      return;
    case T::dtUInt16:
      PutFixed(e, v.ToUInt16());
      return;
    case T::dtUInt32:
      PutFixed(e, v.ToUInt32());
      return;
    case T::dtUInt64:
      PutFixed(e, v.ToUInt64());
      return;
    case T::dtSingle:
      PutFixed(e, v.ToSingle());
      return;
    case T::dtDouble:
      PutFixed(e, v.ToDouble());
      return;
    // The extended value is written by WriteExtended with length kExtendedSize rather than
    // sizeof(long double), so the slot layout does not depend on the compiler's long double.
    case T::dtExtended: {
      long double x = v.ToLongDouble();
      WriteExtended(e.fixed.data(), x);
      e.data = e.fixed.data();
      e.length = kExtendedSize;
      return;
    }
    case T::dtCurrency:
      PutFixed(e, v.ToCurrency().Raw());
      return;
    case T::dtBCD:
    case T::dtFmtBCD: {
      // Floats go through their shortest decimal text, which avoids binary fraction noise: a
      // double through DoubleToBcd, a single through its own shortest digits (widening it to a
      // double first would turn 0.1f into 0.100000001490116119).
      TBcd bcd = v.Kind() == VariantKind::kDouble ? DoubleToBcd(v.ToDouble()) : v.ToBcd();
      std::array<std::uint8_t, kBcdBytes> b;
      BcdToBytes(bcd, b);
      std::memcpy(e.fixed.data(), b.data(), b.size());
      e.data = e.fixed.data();
      e.length = kBcdSize;
      return;
    }
    // A date-time is stored as a double that holds the millisecond count from TimeStampToMSecs.
    case T::dtDateTime: {
      std::int64_t ms = TimeStampToMSecs(DateTimeToTimeStamp(v.ToDateTime()));
      PutFixed(e, static_cast<double>(ms));
      return;
    }
    case T::dtTime:
    case T::dtDate: {
      // A kDate variant goes through DateTimeToSQLTimeStamp; any other kind must convert through
      // ToSQLTimeStamp.
      TSQLTimeStamp ts = v.Kind() == VariantKind::kDate ? DateTimeToSQLTimeStamp(v.ToDateTime())
                                                        : v.ToSQLTimeStamp();
      if (d.data_type == T::dtTime) {
        // Fields out of range are rejected before packing. For 13:45:30.250 the packed value is
        // ((13*60+45)*60+30)*1000+250 = 49530250.
        if (ts.Hour > 23 || ts.Minute > 59 || ts.Second > 59 || ts.Fractions > 999) {
          throw EConvertError("Invalid SQL time stamp");
        }
        PutFixed<std::int32_t>(e, ((ts.Hour * 60 + ts.Minute) * 60 + ts.Second) * 1000 +
                                      static_cast<std::int32_t>(ts.Fractions));
      } else {
        // Only the year, month and day reach the slot; TryDateToDayNumber failing counts as a
        // conversion error, which becomes error 42.
        std::int32_t day = 0;
        if (!TryDateToDayNumber(ts.Year, ts.Month, ts.Day, day)) {
          throw EConvertError("Invalid SQL time stamp");
        }
        PutFixed(e, day);
      }
      return;
    }
    case T::dtDateTimeStamp:
      StoreTimeStamp(e.fixed.data(), v.ToSQLTimeStamp());
      e.data = e.fixed.data();
      e.length = kSQLTimeStampSize;
      return;
    case T::dtTimeIntervalFull:
    case T::dtTimeIntervalYM:
    case T::dtTimeIntervalDS: {
      std::array<std::uint8_t, kSQLTimeIntervalBytes> b;
      SQLTimeIntervalToBytes(v.ToInterval().Record(), b);
      std::memcpy(e.fixed.data(), b.data(), b.size());
      e.data = e.fixed.data();
      e.length = kIntervalSize;
      return;
    }
    case T::dtWideString:
    case T::dtWideMemo:
    case T::dtXML:
    case T::dtWideHMemo:
      // The length here counts UTF-16 code units, not bytes.
      e.wide = v.ToUnicodeString();
      e.data = e.wide.data();
      e.length = static_cast<std::uint32_t>(e.wide.size());
      return;
    case T::dtAnsiString:
    case T::dtByteString:
    case T::dtBlob:
    case T::dtMemo:
    case T::dtHBlob:
    case T::dtHMemo:
    case T::dtHBFile:
      // A byte array is stored as it is. A variant array is narrowed item by item with ToUInt8,
      // and an item that does not convert aborts the whole write. Anything else is stored as ANSI
      // text.
      if (v.Kind() == VariantKind::kByteArray) {
        PutBytes(e, v.Bytes());
      } else if (v.Kind() == VariantKind::kArray) {
        std::vector<std::uint8_t> b;
        for (const Variant& item : v.Items())
          b.push_back(item.ToUInt8());
        PutBytes(e, b);
      } else {
        PutText(e, v.ToAnsiString());
      }
      return;
    case T::dtGUID: {
      TGUID g;
      // A byte-array GUID must be exactly kGuidSize bytes long; any other kind is read as text and
      // parsed after conversion from UTF-16 to UTF-8.
      if (v.Kind() == VariantKind::kByteArray) {
        std::span<const std::uint8_t> b = v.Bytes();
        if (b.size() != kGuidSize)
          throw EConvertError("Invalid GUID byte array");
        g = GUIDFromBytes(b.data());
      } else {
        g = StringToGUID(Utf16ToUtf8(v.ToUnicodeString()));
      }
      std::array<std::uint8_t, 16> b;
      GUIDToBytes(g, b.data());
      std::memcpy(e.fixed.data(), b.data(), b.size());
      e.data = e.fixed.data();
      e.length = kGuidSize;
      return;
    }
    case T::dtObject:
      if (v.Kind() != VariantKind::kInterface) {
        throw EConvertError("Only an interface can be stored in an object column");
      }
      // `e.object` keeps a reference to the interface until WriteVariant returns, while only the
      // raw pointer is copied into the slot.
      e.object = v.ToInterface();
      PutFixed<IInterface*>(e, e.object.get());
      return;
    default:
      throw EConvertError("Column type has no value");
  }
}

}  // namespace

// Invariant types are rejected before the value check, so even a slot without a value raises error
// 22. A slot without a value reads as Null.
Variant ReadVariant(const SlotDesc& d, const std::byte* row) {
  if (IsInvariantType(d.data_type))
    ThrowQvError(kLayersDatS, {NameOf(d)}, 22);
  if (!SlotHasValue(d, row))
    return Variant::Null();
  const std::byte* slot = SlotData(d, row);
  switch (d.data_type) {
    case T::dtBoolean:
      return Variant(ReadBoolean(slot));
    case T::dtSByte:
      // Each load is cast to a distinct C++ type so that overload resolution picks the Variant
      // constructor for that width and signedness.
      return Variant(static_cast<signed char>(LoadSlot<std::int8_t>(slot)));
    case T::dtInt16:
      return Variant(static_cast<short>(LoadSlot<std::int16_t>(slot)));
    case T::dtInt32:
      return Variant(static_cast<int>(LoadSlot<std::int32_t>(slot)));
    case T::dtInt64:
      return Variant(static_cast<long long>(LoadSlot<std::int64_t>(slot)));
    case T::dtByte:
      return Variant(static_cast<unsigned char>(LoadSlot<std::uint8_t>(slot)));
    case T::dtUInt16:
      return Variant(static_cast<unsigned short>(LoadSlot<std::uint16_t>(slot)));
    case T::dtUInt32:
      return Variant(static_cast<unsigned>(LoadSlot<std::uint32_t>(slot)));
    case T::dtUInt64:
      return Variant(static_cast<unsigned long long>(LoadSlot<std::uint64_t>(slot)));
    case T::dtSingle:
      // A single is widened to double on read, so it comes back as a double variant.
      return Variant(static_cast<double>(LoadSlot<float>(slot)));
    case T::dtDouble:
      return Variant(LoadSlot<double>(slot));
    case T::dtExtended:
      return Variant(ReadExtended(slot));
    case T::dtCurrency:
      return Variant(Currency::FromRaw(LoadSlot<std::int64_t>(slot)));
    case T::dtBCD:
    case T::dtFmtBCD: {
      std::array<std::uint8_t, kBcdBytes> b;
      std::memcpy(b.data(), slot, b.size());
      return Variant(BcdFromBytes(b));
    }
    case T::dtDateTime: {
      double stored = LoadSlot<double>(slot);
      // Day 3652059 ends below 3.2e14 ms; a larger count is damaged data, not a date.
      if (!(std::fabs(stored) < 4.0e14))
        throw EConvertError("Invalid date-time value");
      // The test is written as !(x < limit), so a NaN, which fails every comparison, also raises.
      // llround then rounds to the nearest whole millisecond.
      return Variant::FromDateTime(
          MSecsToDateTime(static_cast<std::int64_t>(std::llround(stored))));
    }
    case T::dtTime: {
      std::int32_t ms = LoadSlot<std::int32_t>(slot);
      // A negative count cannot be split into fields, so it is returned as a fraction of a day
      // instead.
      if (ms < 0)
        return Variant::FromDateTime(static_cast<double>(ms) / kMSecsPerDay);
      TSQLTimeStamp ts;
      // Unpacking 49530250 gives Hour 13, Minute 825 % 60 = 45, Second 49530 % 60 = 30 and
      // Fractions 250. The hour is not reduced modulo 24.
      ts.Hour = static_cast<std::uint16_t>(ms / 3600000);
      ts.Minute = static_cast<std::uint16_t>(ms / 60000 % 60);
      ts.Second = static_cast<std::uint16_t>(ms / 1000 % 60);
      ts.Fractions = static_cast<std::uint32_t>(ms % 1000);
      return Variant(ts);
    }
    case T::dtDate: {
      std::int32_t day = LoadSlot<std::int32_t>(slot);
      int y = 0, m = 0, dd = 0;
      // Only year, month and day are set; the time fields of `ts` keep their defaults.
      DayNumberToDate(day, y, m, dd);
      TSQLTimeStamp ts;
      ts.Year = static_cast<std::int16_t>(y);
      ts.Month = static_cast<std::uint16_t>(m);
      ts.Day = static_cast<std::uint16_t>(dd);
      return Variant(ts);
    }
    case T::dtDateTimeStamp:
      return Variant(LoadTimeStamp(slot));
    case T::dtTimeIntervalFull:
    case T::dtTimeIntervalYM:
    case T::dtTimeIntervalDS: {
      std::array<std::uint8_t, kSQLTimeIntervalBytes> b;
      std::memcpy(b.data(), slot, b.size());
      return Variant(TQvSQLTimeIntervalData(SQLTimeIntervalFromBytes(b)));
    }
    case T::dtAnsiString:
    case T::dtBlob:
    case T::dtMemo:
    case T::dtHBlob:
    case T::dtHMemo:
    case T::dtHBFile:
      // These types always read back as ANSI text, even when Encode stored a byte array; only
      // dtByteString reads back as bytes.
      return Variant::FromAnsi(std::string(ReadAnsiString(d, slot)));
    case T::dtWideString:
    case T::dtWideMemo:
    case T::dtXML:
    case T::dtWideHMemo:
      return Variant(ReadWideString(d, slot));
    case T::dtByteString: {
      std::span<const std::byte> b = ReadBytes(d, slot);
      return Variant::FromBytes(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()),
          0);
    }
    case T::dtGUID: {
      std::array<std::uint8_t, 16> b;
      std::memcpy(b.data(), slot, b.size());
      // A GUID reads back as its string form, not as bytes, and WriteVariant accepts that string
      // again.
      return Variant::FromUtf8(GUIDToString(GUIDFromBytes(b.data())));
    }
    case T::dtObject:
      // The stored raw pointer is wrapped in a new IntfPtr for the returned variant.
      return Variant(IntfPtr<IInterface>(LoadSlot<IInterface*>(slot)));
    default:
      return Variant::Null();
  }
}

void WriteVariant(const SlotDesc& d, std::byte* row, const Variant& value,
                  const SlotWriteOptions& options) {
  // Null or empty writes nullptr with length 0 before the invariant-type check, so clearing a slot
  // works for every type.
  if (value.IsNullOrEmpty()) {
    WriteRaw(d, row, nullptr, 0, options);
    return;
  }
  if (IsInvariantType(d.data_type))
    ThrowQvError(kLayersDatS, {NameOf(d)}, 22);
  // `e` lives until WriteRaw returns, which keeps `e.data` valid. Only EConvertError becomes error
  // 42; other exceptions from Encode pass through unchanged.
  Encoded e;
  try {
    Encode(d, value, e);
  } catch (const EConvertError& err) {
    RaiseIncompatible(d, value, err.Message());
  }
  WriteRaw(d, row, e.data, e.length, options);
}

}  // namespace qv
