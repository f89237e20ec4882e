#pragma once
// Variant: the tagged value in which keys, field values and expression results travel.
//
//   Variant key = Variant::Array({Variant("Larkmoor")});
//   Variant sum = Variant(2) + Variant(3.5);          // Double 5.5
//   double d = Variant("12.5").ToDouble();            // 12.5 ('.' is the decimal separator)
//   std::string s = Variant::FromDateTime(EncodeDate(2024, 2, 29)).ToString();  // "2024-02-29"
//
// Scalars are held inline (no heap); strings allocate; arrays are shared copy-on-write, so a
// copy of any Variant behaves as an independent value. Variants are for the edges: hot loops
// read typed values instead.
//
// Kinds: Empty (unassigned), Null, Boolean, Int8..Int64, UInt8..UInt64, Single, Double,
// Currency, Date (a TDateTime), AnsiString (std::string of ANSI code page bytes),
// UnicodeString (UTF-16), ByteArray and Array (one dimension with a lower bound), Interface
// (IntfPtr<IInterface>), Bcd, SQLTimeStamp, Interval.
//
// Rules:
// - Conversion (To*, ChangeType). Null converts to nothing but Null: every To* other than
//   ToString raises EVariantTypeCastError on Null. Empty converts to 0, false, "", the zero
//   date (1899-12-30) and the zero BCD.
//   Boolean converts to numbers as true = -1, false = 0 (so true to an unsigned kind raises
//   EVariantOverflowError), and to the text "True"/"False". Numbers convert to Boolean as
//   value != 0.
//   Single, Double and Date convert to an integer kind rounding half to even; Currency and
//   BCD rounding half away from zero. A value outside the target range (NaN included)
//   raises EVariantOverflowError: integer conversions never wrap.
//   Text to a number is read with '.' as the decimal separator, blanks around it allowed.
//   Text to an integer kind must be an integer, or a number with a whole value ("1e3",
//   "12.0"); anything else raises EVariantTypeCastError. Text to Boolean: "True"/"False" in
//   any case, else a number (non-zero is true). Text to Date/SQLTimeStamp: the
//   StrToDateTime forms. Text to Interval: TQvSQLTimeIntervalData::Parse. Text to Currency:
//   up to 4 fraction digits kept, further digits rounded half away from zero.
//   Date <-> number: the date-time number itself. Date <-> SQLTimeStamp: as
//   DateTimeToSQLTimeStamp. Double to BCD: through FormatFloatFixed(value, 18); Single
//   to BCD: from the single's own shortest digits (0.1f gives 0.1).
//   Double to Currency: the shortest decimal digits rounded to 4 places, ties to even.
//   AnsiString <-> UnicodeString through the ANSI code page. A ByteArray converts to
//   AnsiString (its bytes) and an AnsiString to ByteArray; arrays and interfaces convert to
//   nothing else. Any other pair raises EVariantTypeCastError "Could not convert variant of
//   type (%s) into type (%s)".
// - Text form (ToString, UTF-8): Empty and Null "", Boolean "True"/"False", integers in
//   decimal, Single/Double by FloatToStr (shortest round trip: "0.25", "1E20", "1.5E-7"),
//   Currency without trailing zeros ("12.5"), Date by DateTimeToStr ("2024-02-29",
//   "2024-02-29 10:30:00", "10:30:00.250" when the date part is 1899-12-30; a number outside
//   the calendar by FloatToStr), BCD by BcdToStr (stored fraction digits kept),
//   SQLTimeStamp by SQLTimeStampToStr, Interval by AsString. Arrays and interfaces have no
//   text form (EVariantTypeCastError).
// - Comparison (VarCompare): Empty and Null are equal to each other and less than every
//   value. Two numbers (integers, floats, Currency, BCD; Boolean as -1/0) compare by value:
//   integers exactly across signed and unsigned; Currency with an integer exactly; BCD with
//   an integer, Currency, BCD or float through BCD (a float via DoubleToBcd); other pairs
//   with a float as long double (NaN equals NaN and is below every other number). Two
//   strings compare by UTF-16 code unit, case-sensitively (two AnsiStrings by byte). A
//   string and a number: the string is read as a number (EVariantTypeCastError when it is
//   none). Date and SQLTimeStamp with each other or with a string (read as a date)
//   compare as instants, with a number as date-time numbers. Intervals with intervals (or
//   strings read as intervals). Interfaces: equal when they are the same object, ordering
//   raises EVariantInvalidOpError. Arrays compare element by element, then by count
//   (bounds do not matter). Any other pair raises EVariantTypeCastError. VarEquals
//   answers false where VarCompare raises.
// - Arithmetic (+ - * / VarIntDiv VarMod, unary -): Null or Empty on either side gives Null.
//   Two strings under + concatenate (UnicodeString when either is one, else AnsiString).
//   Other string operands are read as numbers (beside a date, time stamp or interval: as a
//   date-time when the text is one). Integers (Boolean as -1/0) compute exactly: the result
//   is Int32 when both operands are of kinds within Int32 range and it fits, else Int64,
//   else UInt64 when non-negative and it fits; beyond that EVariantOverflowError
//   "Arithmetic overflow". Any Single or Double operand gives Double. Currency with Currency
//   or an integer gives Currency for + - * (products rounded half away from zero); BCD with
//   an integer, Currency or BCD gives BCD. "/" divides as real numbers: BCD when either
//   side is BCD and neither is a float, else Double; division by zero raises
//   EVariantDivByZeroError. VarIntDiv and VarMod take integers (other numbers rounded as in
//   conversion; the remainder has the dividend's sign).
//   Dates work on milliseconds, so days before 1899-12-30 move the right way: Date +/-
//   number of days gives Date, SQLTimeStamp +/- number gives SQLTimeStamp, a difference of
//   two Dates/SQLTimeStamps gives Double days. Date or SQLTimeStamp +/- Interval gives
//   SQLTimeStamp; Interval +/- Interval gives Interval; Interval * or / integer gives
//   Interval. Any other pair raises EVariantInvalidOpError "Invalid variant operation".
// - Truth (ToBoolean): the conversion to Boolean above; Empty is false, Null raises.

#include <compare>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/rtl/bcd.h"
#include "platform/rtl/currency.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/exception.h"
#include "platform/rtl/intf.h"
#include "platform/rtl/sql_time_interval.h"
#include "platform/rtl/sql_timestamp.h"

namespace qv {

enum class VariantKind : std::uint8_t {
  kEmpty,
  kNull,
  kBoolean,
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kUInt8,
  kUInt16,
  kUInt32,
  kUInt64,
  kSingle,
  kDouble,
  kCurrency,
  kDate,
  kAnsiString,
  kUnicodeString,
  kByteArray,
  kArray,
  kInterface,
  kBcd,
  kSQLTimeStamp,
  kInterval
};

// The name of a kind in error texts: "Empty", "Null", "Boolean", "ShortInt", "SmallInt",
// "Integer", "Int64", "Byte", "Word", "LongWord", "UInt64", "Single", "Double", "Currency",
// "Date", "String", "UnicodeString", "Array Byte", "Array Variant", "Unknown", "FMTBcd",
// "SQLTimeStamp", "SQLTimeInterval".
std::string_view VariantKindName(VariantKind kind);

// Base of the variant errors; an EConvertError, so callers that report failed conversions
// (the engine's error 42) catch it as one.
class EVariantError : public EConvertError {
 public:
  using EConvertError::EConvertError;
};
// "Could not convert variant of type (%s) into type (%s)".
class EVariantTypeCastError : public EVariantError {
 public:
  using EVariantError::EVariantError;
  EVariantTypeCastError(VariantKind from, VariantKind to);
};
// "Overflow while converting variant of type (%s) into type (%s)", or "Arithmetic overflow".
class EVariantOverflowError : public EVariantError {
 public:
  using EVariantError::EVariantError;
  EVariantOverflowError(VariantKind from, VariantKind to);
};
// "Invalid variant operation".
class EVariantInvalidOpError : public EVariantError {
 public:
  using EVariantError::EVariantError;
};
// "Variant or safe array index out of bounds".
class EVariantArrayBoundsError : public EVariantError {
 public:
  using EVariantError::EVariantError;
};
// "Division by zero".
class EVariantDivByZeroError : public EVariantError {
 public:
  using EVariantError::EVariantError;
};

class Variant;

namespace variant_internal {
struct EmptyTag {
  friend constexpr bool operator==(EmptyTag, EmptyTag) = default;
};
struct NullTag {
  friend constexpr bool operator==(NullTag, NullTag) = default;
};
struct DateValue {
  TDateTime value;
};
struct ByteArrayData {
  std::int32_t low = 0;
  std::vector<std::uint8_t> bytes;
};
struct ArrayData;  // { low, std::vector<Variant> items }
using Storage =
    std::variant<EmptyTag, NullTag, bool, std::int8_t, std::int16_t, std::int32_t, std::int64_t,
                 std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t, float, double, Currency,
                 DateValue, std::string, std::u16string, std::shared_ptr<const ByteArrayData>,
                 std::shared_ptr<const ArrayData>, IntfPtr<IInterface>, TBcd, TSQLTimeStamp,
                 TQvSQLTimeIntervalData>;
}  // namespace variant_internal

class Variant {
 public:
  Variant() noexcept = default;  // Empty
  static Variant Null();

  Variant(bool v) : v_(v) {}
  Variant(signed char v) : v_(static_cast<std::int8_t>(v)) {}
  Variant(short v) : v_(static_cast<std::int16_t>(v)) {}
  Variant(int v) : v_(static_cast<std::int32_t>(v)) {}
  Variant(long v) : v_(static_cast<std::int64_t>(v)) {}
  Variant(long long v) : v_(static_cast<std::int64_t>(v)) {}
  Variant(unsigned char v) : v_(static_cast<std::uint8_t>(v)) {}
  Variant(unsigned short v) : v_(static_cast<std::uint16_t>(v)) {}
  Variant(unsigned v) : v_(static_cast<std::uint32_t>(v)) {}
  Variant(unsigned long v) : v_(static_cast<std::uint64_t>(v)) {}
  Variant(unsigned long long v) : v_(static_cast<std::uint64_t>(v)) {}
  Variant(char) = delete;  // say Int8 or a string
  Variant(float v) : v_(v) {}
  Variant(double v) : v_(v) {}
  Variant(long double v) : v_(static_cast<double>(v)) {}  // kept as Double
  Variant(Currency v) : v_(v) {}
  // UTF-8 text becomes a UnicodeString; a null pointer gives "".
  Variant(const char* utf8);
  Variant(std::u16string v) : v_(std::move(v)) {}
  Variant(std::u16string_view v) : v_(std::u16string(v)) {}
  Variant(const char16_t* v) : v_(std::u16string(v ? v : u"")) {}
  // A std::string is ambiguous (UTF-8 or ANSI bytes): use FromUtf8 or FromAnsi.
  Variant(const std::string&) = delete;
  Variant(const TBcd& v) : v_(v) {}
  Variant(const TSQLTimeStamp& v) : v_(v) {}
  Variant(const TQvSQLTimeIntervalData& v) : v_(v) {}
  Variant(IntfPtr<IInterface> v) : v_(std::move(v)) {}

  static Variant FromDateTime(TDateTime v);
  static Variant FromUtf8(std::string_view utf8);   // UnicodeString
  static Variant FromAnsi(std::string ansi_bytes);  // AnsiString
  static Variant FromBytes(std::span<const std::uint8_t> bytes, std::int32_t low = 0);
  static Variant FromBytes(std::vector<std::uint8_t> bytes, std::int32_t low = 0);
  static Variant Array(std::vector<Variant> items, std::int32_t low = 0);
  // An Array of high - low + 1 Empty elements; EVariantArrayBoundsError when high < low - 1.
  static Variant ArrayCreate(std::int32_t low, std::int32_t high);

  VariantKind Kind() const { return static_cast<VariantKind>(v_.index()); }
  bool IsEmpty() const { return Kind() == VariantKind::kEmpty; }
  bool IsNull() const { return Kind() == VariantKind::kNull; }
  bool IsNullOrEmpty() const { return Kind() <= VariantKind::kNull; }
  // Empty, Null, or a string of either kind with no characters.
  bool IsBlank() const;
  bool IsOrdinal() const;  // Boolean and the integer kinds
  bool IsFloat() const;    // Single, Double
  bool IsNumeric() const;  // ordinal, float, Currency, BCD
  bool IsString() const;   // AnsiString, UnicodeString
  bool IsArray() const;    // ByteArray, Array

  // Conversions (rules in the file comment).
  bool ToBoolean() const;
  std::int8_t ToInt8() const;
  std::int16_t ToInt16() const;
  std::int32_t ToInt32() const;
  std::int64_t ToInt64() const;
  std::uint8_t ToUInt8() const;
  std::uint16_t ToUInt16() const;
  std::uint32_t ToUInt32() const;
  std::uint64_t ToUInt64() const;
  float ToSingle() const;
  double ToDouble() const;
  long double ToLongDouble() const;
  Currency ToCurrency() const;
  TDateTime ToDateTime() const;
  TBcd ToBcd() const;
  TSQLTimeStamp ToSQLTimeStamp() const;
  TQvSQLTimeIntervalData ToInterval() const;
  std::string ToAnsiString() const;
  std::u16string ToUnicodeString() const;
  IntfPtr<IInterface> ToInterface() const;  // Empty gives null; other kinds raise
  // The text form, UTF-8.
  std::string ToString() const;
  // The value converted to `kind` (Null stays Null for every kind; Empty to Empty).
  Variant ChangeType(VariantKind kind) const;

  // Direct access. REQUIRES: the matching kind (else EVariantTypeCastError).
  const std::string& AnsiRef() const;
  const std::u16string& UnicodeRef() const;
  std::span<const std::uint8_t> Bytes() const;  // ByteArray
  std::span<const Variant> Items() const;       // Array

  // Arrays (ByteArray or Array). Other kinds raise EVariantInvalidOpError "Variant is not
  // an array"; an index outside the bounds raises EVariantArrayBoundsError.
  std::int32_t ArrayLowBound() const;
  std::int32_t ArrayHighBound() const;  // low - 1 when empty
  std::int32_t ArrayCount() const;
  Variant GetElement(std::int32_t index) const;
  // In a ByteArray the value is converted to UInt8.
  void SetElement(std::int32_t index, const Variant& value);

 private:
  friend struct VariantAccess;
  variant_internal::Storage v_;
};

// -1, 0 or 1 by the comparison rules; raises for pairs that do not compare.
int VarCompare(const Variant& a, const Variant& b);
// True when VarCompare gives 0; false also for pairs that do not compare.
bool VarEquals(const Variant& a, const Variant& b);
inline bool operator==(const Variant& a, const Variant& b) {
  return VarEquals(a, b);
}

Variant operator+(const Variant& a, const Variant& b);
Variant operator-(const Variant& a, const Variant& b);
Variant operator*(const Variant& a, const Variant& b);
Variant operator/(const Variant& a, const Variant& b);
Variant operator-(const Variant& a);
Variant VarIntDiv(const Variant& a, const Variant& b);
Variant VarMod(const Variant& a, const Variant& b);
// Logical not for Boolean and for strings (by their truth); bitwise not for integers, kind
// kept; Null or Empty gives Null; other kinds raise EVariantInvalidOpError.
Variant VarNot(const Variant& a);

// The text form, "" for Null and Empty (same as ToString()).
std::string VarToStr(const Variant& v);

}  // namespace qv
