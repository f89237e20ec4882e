/*
 * Unit tests, run with gtest, that pin down the observable rules of Variant: kinds and their
 * names, conversions and their exact error texts, the text form, comparison, and arithmetic on
 * numbers, dates and intervals. They also cover reference holding for interfaces, copy-on-write
 * arrays and the class queries. Most tests are tables of cases walked in a loop, with SCOPED_TRACE
 * naming the failing row. Two helpers build AnsiString and Date values, which the constructors do
 * not produce: a std::string constructor is deleted, and a date-time number would become a Double.
 * The tests share no state, so they may run in any order.
 */
#include "platform/rtl/variant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qv {
namespace {

using VK = VariantKind;

// Goes through FromAnsi because a char pointer passed to Variant would give a UnicodeString
// instead.
Variant Ansi(const char* s) {
  return Variant::FromAnsi(s);
}
// FromDateTime is needed because the plain double from EncodeDate would be stored as a Double, not
// as a Date.
Variant Date(int y, int m, int d) {
  return Variant::FromDateTime(EncodeDate(y, m, d));
}

// Checks that each constructor picks the intended kind and that VariantKindName gives the
// error-text name for it; long double is expected to land as Double.
TEST(Variant, KindsAndNames) {
  struct Case {
    Variant v;
    VK kind;
    const char* name;
  };
  const Case cases[] = {
      {Variant(), VK::kEmpty, "Empty"},
      {Variant::Null(), VK::kNull, "Null"},
      {Variant(true), VK::kBoolean, "Boolean"},
      {Variant(std::int8_t{-1}), VK::kInt8, "ShortInt"},
      {Variant(std::int16_t{1}), VK::kInt16, "SmallInt"},
      {Variant(1), VK::kInt32, "Integer"},
      {Variant(std::int64_t{1}), VK::kInt64, "Int64"},
      {Variant(std::uint8_t{1}), VK::kUInt8, "Byte"},
      {Variant(std::uint16_t{1}), VK::kUInt16, "Word"},
      {Variant(1u), VK::kUInt32, "LongWord"},
      {Variant(std::uint64_t{1}), VK::kUInt64, "UInt64"},
      {Variant(1.0f), VK::kSingle, "Single"},
      {Variant(1.0), VK::kDouble, "Double"},
      {Variant(1.0L), VK::kDouble, "Double"},
      {Variant(Currency::FromRaw(1)), VK::kCurrency, "Currency"},
      {Date(2024, 1, 1), VK::kDate, "Date"},
      {Ansi("a"), VK::kAnsiString, "String"},
      {Variant("a"), VK::kUnicodeString, "UnicodeString"},
      {Variant::FromBytes(std::vector<std::uint8_t>{1}), VK::kByteArray, "Array Byte"},
      {Variant::Array({Variant(1)}), VK::kArray, "Array Variant"},
      {Variant(IntfPtr<IInterface>()), VK::kInterface, "Unknown"},
      {Variant(StrToBcd("1")), VK::kBcd, "FMTBcd"},
      {Variant(TSQLTimeStamp{2024, 1, 1, 0, 0, 0, 0}), VK::kSQLTimeStamp, "SQLTimeStamp"},
      {Variant(TQvSQLTimeIntervalData::Parse("1")), VK::kInterval, "SQLTimeInterval"},
  };
  // The name check uses the case's expected kind, so a wrong name still fails even when Kind() is
  // right.
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.Kind(), c.kind) << c.name;
    EXPECT_EQ(VariantKindName(c.kind), c.name);
  }
  // Scalars are held inline.
  EXPECT_LE(sizeof(Variant), 48u);
}

// Each row gives the Int64 that ToInt64 must return, covering the rounding rule of each source
// kind.
TEST(Variant, ConversionsToIntegers) {
  struct Case {
    Variant v;
    std::int64_t expected;
  };
  const Case cases[] = {
      {Variant(), 0},
      {Variant(true), -1},
      {Variant(false), 0},
      {Variant(2.5), 2},  // ties to even
      {Variant(3.5), 4},
      {Variant(-2.5), -2},
      {Variant(1.4999), 1},
      {Variant(Currency::FromRaw(25000)), 3},  // half away from zero
      {Variant(Currency::FromRaw(-25000)), -3},
      {Variant(StrToBcd("-7.5")), -8},
      {Variant(" 42 "), 42},
      {Variant("1e3"), 1000},
      {Variant("12.0"), 12},
      {Ansi("-5"), -5},
      {Date(1900, 1, 1), 2},
      {Variant("9007199254740993.0"), 9007199254740993},  // exactly, not through double
      {Variant(StrToBcd("9007199254740993.4")), 9007199254740993},
      {Variant(std::uint64_t{9223372036854775807ULL}), std::numeric_limits<std::int64_t>::max()},
  };
  // SCOPED_TRACE uses ToString, which works for every kind in this table, so a failing row is
  // shown by its value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v.ToString());
    EXPECT_EQ(c.v.ToInt64(), c.expected);
  }
}

// Each row names a target kind and the full message: type-cast text for values that cannot be
// read, overflow text for values out of range.
TEST(Variant, FailedConversionsRaiseTheRightError) {
  struct Case {
    Variant v;
    VK to;
    const char* message;
  };
  // "1.5" raises a type-cast error rather than rounding, unlike Double 1.5; "3.4028236E38" lies
  // above the largest single, and 1e9 days lies beyond year 9999.
  const Case cases[] = {
      {Variant("abc"), VK::kDouble,
       "Could not convert variant of type (UnicodeString) into type (Double)"},
      {Variant("1.5"), VK::kInt32,
       "Could not convert variant of type (UnicodeString) into type (Integer)"},
      {Variant::Null(), VK::kInt32, "Could not convert variant of type (Null) into type (Integer)"},
      {Variant(300), VK::kUInt8,
       "Overflow while converting variant of type (Integer) into type (Byte)"},
      {Variant(-1), VK::kUInt32,
       "Overflow while converting variant of type (Integer) into type (LongWord)"},
      {Variant(true), VK::kUInt16,
       "Overflow while converting variant of type (Boolean) into type (Word)"},
      {Variant(1e19), VK::kInt64,
       "Overflow while converting variant of type (Double) into type (Int64)"},
      {Variant(std::nan("")), VK::kInt32,
       "Overflow while converting variant of type (Double) into type (Integer)"},
      {Variant(std::uint64_t{1} << 63), VK::kInt64,
       "Overflow while converting variant of type (UInt64) into type (Int64)"},
      {Variant("1e30"), VK::kInt64,
       "Overflow while converting variant of type (UnicodeString) into type (Int64)"},
      {Variant(StrToBcd("1e25")), VK::kUInt64,
       "Overflow while converting variant of type (FMTBcd) into type (UInt64)"},
      {Variant(1e300), VK::kSingle,
       "Overflow while converting variant of type (Double) into type (Single)"},
      {Variant("3.4028236E38"), VK::kSingle,
       "Overflow while converting variant of type (UnicodeString) into type (Single)"},
      {Variant(1e20), VK::kCurrency,
       "Overflow while converting variant of type (Double) into type (Currency)"},
      {Variant("x"), VK::kDate,
       "Could not convert variant of type (UnicodeString) into type (Date)"},
      {Variant(1e9), VK::kSQLTimeStamp,
       "Overflow while converting variant of type (Double) into type (SQLTimeStamp)"},
      {Variant("maybe"), VK::kBoolean,
       "Could not convert variant of type (UnicodeString) into type (Boolean)"},
      {Variant::Array({}), VK::kDouble,
       "Could not convert variant of type (Array Variant) into type (Double)"},
      {Variant(1), VK::kInterval,
       "Could not convert variant of type (Integer) into type (SQLTimeInterval)"},
      {Variant(1.5), VK::kArray,
       "Could not convert variant of type (Double) into type (Array Variant)"},
      {Variant(Date(2024, 1, 1)), VK::kInterface,
       "Could not convert variant of type (Date) into type (Unknown)"},
  };
  // The catch takes EConvertError, the common base, so a wrong error class still reaches the
  // message check.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      Variant r = c.v.ChangeType(c.to);
      // Null is the one row where ChangeType succeeds, so ToInt32 has to raise instead; if it did
      // not, ADD_FAILURE below reports the row.
      if (c.v.IsNull()) {
        EXPECT_TRUE(r.IsNull());  // ChangeType keeps Null; the To* calls raise
        c.v.ToInt32();
      }
      ADD_FAILURE() << "no error";
    } catch (const EConvertError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// Spot checks of the non-integer conversion rules, one EXPECT per rule.
TEST(Variant, ConversionsBetweenOtherKinds) {
  EXPECT_EQ(Variant("12.5").ToDouble(), 12.5);
  EXPECT_EQ(Variant(" true ").ToBoolean(), true);
  EXPECT_EQ(Variant("FALSE").ToBoolean(), false);
  EXPECT_EQ(Variant("0.0").ToBoolean(), false);
  EXPECT_EQ(Variant(0.1).ToBoolean(), true);
  EXPECT_EQ(Variant().ToBoolean(), false);
  EXPECT_THROW(Variant::Null().ToBoolean(), EVariantTypeCastError);
  // Currency raw values are in units of 1/10000, so 0.1 gives 1000 and 7 gives 70000.
  EXPECT_EQ(Variant(0.1).ToCurrency().Raw(), 1000);
  // 1.23456 keeps four digits, 1.2345, and the fifth digit 6 rounds it up to 1.2346, raw 12346.
  EXPECT_EQ(Variant("1.23456").ToCurrency().Raw(), 12346);
  EXPECT_EQ(Variant(7).ToCurrency().Raw(), 70000);
  EXPECT_EQ(BcdToStr(Variant(0.1).ToBcd()), "0.1");
  EXPECT_EQ(BcdToStr(Variant(0.1f).ToBcd()), "0.1");  // the single's own digits
  EXPECT_EQ(BcdToStr(Variant(true).ToBcd()), "-1");
  EXPECT_EQ(BcdToStr(Variant(std::numeric_limits<std::uint64_t>::max()).ToBcd()),
            "18446744073709551615");
  EXPECT_EQ(Variant(StrToBcd("0.1")).ToDouble(), 0.1);
  // The shortest text of the largest single lies just above it and reads back as it.
  EXPECT_EQ(Variant("3.4028235E38").ToSingle(), std::numeric_limits<float>::max());
  EXPECT_EQ(Variant("1.7976931348623157E308").ToDouble(), std::numeric_limits<double>::max());
  EXPECT_EQ(Variant("2024-02-29 12:00").ToDateTime(), EncodeDate(2024, 2, 29) + 0.5);
  EXPECT_EQ(Date(2024, 2, 29).ToSQLTimeStamp(), (TSQLTimeStamp{2024, 2, 29, 0, 0, 0, 0}));
  // 06:00 on 1899-12-29 is day -1 plus a quarter day, stored as -1.25, not -0.75.
  EXPECT_EQ(Variant(TSQLTimeStamp{1899, 12, 29, 6, 0, 0, 0}).ToDateTime(), -1.25);
  // "1-6" reads as one year and six months, 12 + 6 = 18.
  EXPECT_EQ(Variant("1-6").ToInterval().TotalMonths(), 18);
  EXPECT_EQ(Variant("\xC3\xA9").ToAnsiString(), "\xE9");
  EXPECT_EQ(Ansi("\xE9").ToUnicodeString(), u"\u00E9");
  // The std::string is built with an explicit length of 3 so that the zero byte stays in the
  // expected value.
  EXPECT_EQ(Variant::FromBytes(std::vector<std::uint8_t>{0x41, 0x00, 0x42}).ToAnsiString(),
            std::string("A\0B", 3));
  // An AnsiString of two bytes becomes a ByteArray of two elements with low bound 0, so element 1
  // is the second byte, 0x42.
  Variant bytes = Ansi("AB").ChangeType(VK::kByteArray);
  EXPECT_EQ(bytes.ArrayCount(), 2);
  EXPECT_EQ(bytes.GetElement(1).ToInt32(), 0x42);
  // 300 fits in Int16, so this ChangeType must succeed and keep the requested kind.
  EXPECT_EQ(Variant(300).ChangeType(VK::kInt16).Kind(), VK::kInt16);
  EXPECT_TRUE(Variant().ChangeType(VK::kInt32).IsEmpty());
}

// Each row is checked through both ToString and VarToStr, which must agree.
TEST(Variant, TextForm) {
  struct Case {
    Variant v;
    const char* text;
  };
  const Case cases[] = {
      {Variant(), ""},
      {Variant::Null(), ""},
      {Variant(true), "True"},
      {Variant(false), "False"},
      {Variant(-42), "-42"},
      {Variant(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Variant(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Variant(0.25), "0.25"},
      {Variant(1e20), "1E20"},
      {Variant(0.1f), "0.1"},
      {Variant(Currency::FromRaw(125000)), "12.5"},
      {Date(2024, 2, 29), "2024-02-29"},
      {Variant::FromDateTime(EncodeDate(2024, 2, 29) + EncodeTime(10, 30, 0, 0)),
       "2024-02-29 10:30:00"},
      {Variant::FromDateTime(EncodeTime(10, 30, 0, 250)), "10:30:00.250"},
      {Variant::FromDateTime(1e12), "1000000000000"},
      {Variant(StrToBcd("123.40")), "123.40"},
      {Variant(TSQLTimeStamp{9999, 12, 31, 23, 59, 59, 999}), "9999-12-31 23:59:59.999"},
      {Variant(TQvSQLTimeIntervalData::Parse("1 02:03")), "1 02:03"},
      {Ansi("\xE9"), "\xC3\xA9"},
      {Variant(u"\u20AC"), "\xE2\x82\xAC"},
  };
  // VarToStr is expected to match ToString for every row, including the empty text of Empty and
  // Null.
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.ToString(), c.text);
    EXPECT_EQ(VarToStr(c.v), c.text);
  }
  EXPECT_THROW(Variant::Array({}).ToString(), EVariantTypeCastError);
  // February 30 is no valid time stamp, so there is no text form and ToString raises.
  EXPECT_THROW(Variant(TSQLTimeStamp{2024, 2, 30, 0, 0, 0, 0}).ToString(), EVariantTypeCastError);
}

// Each row gives the sign of VarCompare(a, b); the loop also checks the reversed pair and
// VarEquals, so rules must be symmetric.
TEST(Variant, Compare) {
  struct Case {
    Variant a;
    Variant b;
    int sign;
  };
  // 2^53 + 1 cannot be held by a double, so big and big - 1 would compare equal if taken through
  // double.
  std::int64_t big = (std::int64_t{1} << 53) + 1;
  const Case cases[] = {
      {Variant::Null(), Variant(), 0},
      {Variant::Null(), Variant(-1e300), -1},
      {Variant(), Variant(""), -1},
      {Variant(1), Variant(1.0), 0},
      {Variant(-1), Variant(std::numeric_limits<std::uint64_t>::max()), -1},
      {Variant(big), Variant(big - 1), 1},  // exact, not through double
      {Variant(true), Variant(-1), 0},
      {Variant(Currency::FromRaw(15000)), Variant(1.5), 0},
      {Variant(Currency::FromRaw(10001)), Variant(1), 1},
      {Variant(StrToBcd("0.1")), Variant(0.1), 0},
      {Variant(StrToBcd("1.50")), Variant(Currency::FromRaw(15000)), 0},
      {Variant(StrToBcd("9223372036854775808")), Variant(std::numeric_limits<std::int64_t>::max()),
       1},
      {Variant(std::nan("")), Variant(std::nan("")), 0},
      {Variant(std::nan("")), Variant(-HUGE_VAL), -1},
      {Variant("10"), Variant(9), 1},
      {Variant("abc"), Variant("abd"), -1},
      {Variant("a"), Variant("B"), 1},  // by code unit, case-sensitive
      {Ansi("abc"), Variant("abc"), 0},
      {Ansi("\xE9"), Variant(u"\u00E9"), 0},
      {Date(2024, 1, 1), Variant(TSQLTimeStamp{2024, 1, 1, 0, 0, 0, 0}), 0},
      {Date(2024, 1, 1), Variant("2023-12-31 23:59"), 1},
      {Variant::FromDateTime(-1.25), Variant::FromDateTime(-1.5), -1},  // 06:00 < 12:00
      {Date(2024, 1, 1), Variant(45292), 0},
      {Variant::FromDateTime(1e12), Variant::FromDateTime(1e13), -1},
      {Variant(TQvSQLTimeIntervalData::Parse("1 00")),
       Variant(TQvSQLTimeIntervalData::Parse("24:00")), 0},
      {Variant::Array({Variant(1), Variant("x")}), Variant::Array({Variant(1.0), Variant("x")}, 5),
       0},
      {Variant::Array({Variant(1)}), Variant::Array({Variant(1), Variant(0)}), -1},
  };
  // The message gives both kind names and the row index, since many rows share the same pair of
  // kinds.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << VariantKindName(c.a.Kind()) << " vs "
                                    << VariantKindName(c.b.Kind()) << ", case " << (&c - cases));
    EXPECT_EQ(VarCompare(c.a, c.b), c.sign);
    // Swapping the operands must flip the sign, so a rule coded only for one operand order fails
    // here.
    EXPECT_EQ(VarCompare(c.b, c.a), -c.sign);
    EXPECT_EQ(VarEquals(c.a, c.b), c.sign == 0);
  }
}

// Each pair must raise some EConvertError from VarCompare, while VarEquals and operator== answer
// false instead of raising.
TEST(Variant, PairsThatDoNotCompare) {
  struct Case {
    Variant a;
    Variant b;
  };
  // Rows: text that is no number beside a number, a number beside an array, a year-month interval
  // beside the interval read from "1", a number beside an interface, and text that is no date
  // beside a Date.
  const Case cases[] = {
      {Variant("abc"), Variant(1)},
      {Variant(1), Variant::Array({})},
      {Variant(TQvSQLTimeIntervalData::Parse("1-0")), Variant(TQvSQLTimeIntervalData::Parse("1"))},
      {Variant(1), Variant(IntfPtr<IInterface>())},
      {Variant("x"), Date(2024, 1, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(&c - cases);
    EXPECT_THROW(VarCompare(c.a, c.b), EConvertError);
    EXPECT_FALSE(VarEquals(c.a, c.b));
    EXPECT_FALSE(c.a == c.b);
  }
}

// An interface object that counts its references.
class Counted : public IInterface, public TInterfacedObject {
 public:
  // A match hands out this object as IInterface and counts the new reference, as callers of
  // QueryInterface expect.
  bool QueryInterface(const TGUID& iid, void** out) override {
    if (iid == IInterface::IID) {
      *out = static_cast<IInterface*>(this);
      AddRef();
      return true;
    }
    // Any other identifier is refused without touching the count.
    return false;
  }
  std::int32_t AddRef() override { return DoAddRef(); }
  std::int32_t Release() override { return DoRelease(); }
};

// Counts references: p holds one, and each Variant copy adds one more.
TEST(Variant, InterfacesHoldAReference) {
  auto* obj = new Counted;
  IntfPtr<IInterface> p(obj);
  {
    Variant a(p);
    Variant b = a;
    // The count is 3: one each for p, a and b.
    EXPECT_EQ(obj->RefCount(), 3);
    EXPECT_EQ(VarCompare(a, b), 0);
    EXPECT_EQ(b.ToInterface().get(), obj);
    Variant other(IntfPtr<IInterface>(new Counted));
    // Two distinct objects have no order, so VarCompare raises while == answers false.
    EXPECT_THROW(VarCompare(a, other), EVariantInvalidOpError);
    EXPECT_FALSE(a == other);
  }
  // When the block ends, both Variants have released theirs and only p's reference is left.
  EXPECT_EQ(obj->RefCount(), 1);
}

// Each row pairs a computed result with the expected value; the result is computed when the table
// is built, before any check runs.
TEST(Variant, Arithmetic) {
  struct Case {
    Variant r;
    Variant expected;
  };
  // true + 1 is -1 + 1 = 0 as Int32; "2" * 3 gives Int64 because a string operand is not of a kind
  // within Int32 range; VarIntDiv(7.6, 2) rounds 7.6 to 8 first, giving 4.
  const Case cases[] = {
      {Variant(2) + Variant(3), Variant(5)},
      {Variant(2) + Variant(3.5), Variant(5.5)},
      {Variant(std::numeric_limits<std::int32_t>::max()) + Variant(1),
       Variant(std::int64_t{2147483648})},  // widens
      {Variant(std::numeric_limits<std::int64_t>::max()) + Variant(1),
       Variant(std::uint64_t{9223372036854775808ULL})},
      {Variant(std::uint64_t{5}) - Variant(7), Variant(std::int64_t{-2})},
      {Variant(true) + Variant(1), Variant(0)},
      {Variant(7) / Variant(2), Variant(3.5)},
      {VarIntDiv(Variant(-7), Variant(2)), Variant(-3)},
      {VarMod(Variant(-7), Variant(2)), Variant(-1)},
      {VarIntDiv(Variant(7.6), Variant(2)), Variant(std::int64_t{4})},
      {Variant("ab") + Variant("cd"), Variant("abcd")},
      {Ansi("ab") + Ansi("cd"), Ansi("abcd")},
      {Variant("2") * Variant(3), Variant(std::int64_t{6})},
      {Variant("1.5") - Variant(1), Variant(0.5)},
      {Variant(Currency::FromRaw(15000)) * Variant(3), Variant(Currency::FromRaw(45000))},
      {Variant(Currency::FromRaw(15000)) * Variant(Currency::FromRaw(15000)),
       Variant(Currency::FromRaw(22500))},
      {Variant(StrToBcd("0.1")) + Variant(StrToBcd("0.2")), Variant(StrToBcd("0.3"))},
      {Variant(StrToBcd("1")) / Variant(4), Variant(StrToBcd("0.25"))},
      {Variant(StrToBcd("1")) + Variant(0.5), Variant(1.5)},
      {-Variant(std::numeric_limits<std::int32_t>::min()), Variant(std::int64_t{2147483648})},
      {-Variant(StrToBcd("1.5")), Variant(StrToBcd("-1.5"))},
      {VarNot(Variant(true)), Variant(false)},
      {VarNot(Variant(0)), Variant(-1)},
  };
  // Both the kind and the value are checked, because VarCompare alone would call Int32 5 and
  // Double 5.0 equal.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(testing::Message() << "case " << i << ": " << c.r.ToString());
    EXPECT_EQ(c.r.Kind(), c.expected.Kind());
    EXPECT_EQ(VarCompare(c.r, c.expected), 0);
  }
  // Doubles add as plain doubles with no decimal rounding, so the sum matches native 0.1 + 0.2,
  // which is not exactly 0.3.
  EXPECT_EQ((Variant(0.1) + Variant(0.2)).ToDouble(), 0.1 + 0.2);
}

// Null and Empty must absorb every operator, division by zero included, before any other rule
// applies.
TEST(Variant, NullAndErrorsInArithmetic) {
  for (const Variant& blank : {Variant::Null(), Variant()}) {
    EXPECT_TRUE((blank + Variant(1)).IsNull());
    EXPECT_TRUE((Variant("x") + blank).IsNull());
    // A blank dividend gives Null even beside a zero divisor, so the blank check comes before the
    // zero check.
    EXPECT_TRUE((blank / Variant(0)).IsNull());
    EXPECT_TRUE((-blank).IsNull());
    EXPECT_TRUE(VarMod(Variant(1), blank).IsNull());
  }
  EXPECT_THROW(Variant(1) / Variant(0), EVariantDivByZeroError);
  EXPECT_THROW(Variant(1.0) / Variant(0.0), EVariantDivByZeroError);
  EXPECT_THROW(VarMod(Variant(1), Variant(0)), EVariantDivByZeroError);
  EXPECT_THROW(Variant(StrToBcd("1")) / Variant(StrToBcd("0")), EVariantDivByZeroError);
  EXPECT_THROW(Variant(std::numeric_limits<std::uint64_t>::max()) + Variant(1),
               EVariantOverflowError);
  EXPECT_THROW(-Variant(Currency::FromRaw(std::numeric_limits<std::int64_t>::min())),
               EVariantOverflowError);
  EXPECT_THROW(Variant(Currency::FromRaw(std::numeric_limits<std::int64_t>::max())) +
                   Variant(Currency::FromRaw(1)),
               EVariantOverflowError);
  EXPECT_THROW(Variant("abc") * Variant(2), EVariantTypeCastError);
  EXPECT_THROW(Variant(1) + Variant::Array({}), EVariantInvalidOpError);
  EXPECT_THROW(Date(2024, 1, 1) + Date(2024, 1, 1), EVariantInvalidOpError);
  // Int64 min minus UInt64 max lies far below every result kind, and the text must be the
  // arithmetic message, not a conversion message.
  try {
    Variant(std::numeric_limits<std::int64_t>::min()) -
        Variant(std::numeric_limits<std::uint64_t>::max());
    FAIL();
  } catch (const EVariantOverflowError& e) {
    EXPECT_STREQ(e.what(), "Arithmetic overflow");
  }
}

// Date arithmetic runs on milliseconds, so values before 1899-12-30, whose time part counts
// forward from a negative day, still move correctly.
TEST(Variant, DateArithmetic) {
  // 1899-12-30 06:00 minus one day is 1899-12-29 06:00 (-1.25), not -0.75.
  Variant early = Variant::FromDateTime(0.25) - Variant(1);
  EXPECT_EQ(early.Kind(), VK::kDate);
  EXPECT_EQ(early.ToDateTime(), -1.25);
  // 1899-12-29 06:00 plus two days is 1899-12-31 06:00, 1.25; plain addition would give 0.75.
  EXPECT_EQ((Variant::FromDateTime(-1.25) + Variant(2)).ToDateTime(), 1.25);
  EXPECT_EQ((Variant(1) + Date(2024, 2, 28)).ToString(), "2024-02-29");
  EXPECT_EQ((Date(2024, 3, 1) - Date(2024, 2, 1)).ToDouble(), 29);
  // Day -1 06:00 minus day 0 12:00 is one day and six hours back, -1.25; plain subtraction would
  // give -1.75.
  EXPECT_EQ((Variant::FromDateTime(-1.25) - Variant::FromDateTime(0.5)).ToDouble(), -1.25);
  EXPECT_EQ((Date(2024, 3, 1) - Variant("2024-02-29 12:00")).ToDouble(), 0.5);
  Variant ts(TSQLTimeStamp{2024, 1, 31, 10, 0, 0, 0});
  // Half a day is 12 hours, so 10:00 becomes 22:00 on the same date.
  EXPECT_EQ((ts + Variant(0.5)).ToString(), "2024-01-31 22:00:00");
  // Adding one month to January 31 gives February 29 in 2024, the last day of the shorter month.
  EXPECT_EQ((ts + Variant(TQvSQLTimeIntervalData::Parse("0-1"))).ToString(), "2024-02-29 10:00:00");
  EXPECT_EQ((Date(2024, 1, 31) - Variant(TQvSQLTimeIntervalData::Parse("1 00"))).ToString(),
            "2024-01-30");
  // A time stamp minus a Date gives Double days: ten hours is 10/24.
  EXPECT_EQ((ts - Date(2024, 1, 31)).ToDouble(), 10.0 / 24);
  // Thirty minutes times 3 is 1:30, still an Interval.
  Variant iv = Variant(TQvSQLTimeIntervalData::Parse("0:30")) * Variant(3);
  EXPECT_EQ(iv.ToString(), "1:30");
  EXPECT_EQ((iv + Variant(TQvSQLTimeIntervalData::Parse("0:30"))).ToString(), "2:00");
  // A day past 9999-12-31 is outside the calendar and raises overflow.
  EXPECT_THROW(Date(9999, 12, 31) + Variant(1), EVariantOverflowError);
  EXPECT_THROW(Variant(TQvSQLTimeIntervalData::Parse("1")) / Variant(0), EVariantDivByZeroError);
}

// Arrays keep their bounds, share storage between copies until one is written, and check each
// index.
TEST(Variant, ArraysAreValuesWithBounds) {
  // Low 1, high 3: three Empty elements.
  Variant a = Variant::ArrayCreate(1, 3);
  EXPECT_EQ(a.ArrayLowBound(), 1);
  EXPECT_EQ(a.ArrayHighBound(), 3);
  a.SetElement(1, Variant("Larkmoor"));
  // b shares a's data until the next line writes, which must give b its own copy and leave a
  // unchanged.
  Variant b = a;  // copies share until written
  b.SetElement(1, Variant(5));
  EXPECT_EQ(a.GetElement(1).ToString(), "Larkmoor");
  EXPECT_EQ(b.GetElement(1).ToInt32(), 5);
  // The element receives a as it was before this write, so the array ends up holding an older copy
  // of itself, not a loop.
  a.SetElement(2, a);  // an array may hold a copy of itself
  EXPECT_EQ(a.GetElement(2).GetElement(1).ToString(), "Larkmoor");
  EXPECT_THROW(a.GetElement(0), EVariantArrayBoundsError);
  EXPECT_THROW(a.GetElement(4), EVariantArrayBoundsError);
  EXPECT_THROW(Variant(1).ArrayCount(), EVariantInvalidOpError);
  // High 3 is below low - 1 = 4, which raises; high 4 is allowed and gives an empty array.
  EXPECT_THROW(Variant::ArrayCreate(5, 3), EVariantArrayBoundsError);
  EXPECT_EQ(Variant::ArrayCreate(5, 4).ArrayCount(), 0);

  Variant bytes = Variant::FromBytes(std::vector<std::uint8_t>{1, 2, 3});
  Variant copy = bytes;
  // Byte arrays copy on write too, and a written value must fit UInt8: 255 does, 256 raises
  // overflow.
  copy.SetElement(0, Variant(255));
  EXPECT_EQ(bytes.Bytes()[0], 1);
  EXPECT_EQ(copy.Bytes()[0], 255);
  EXPECT_THROW(copy.SetElement(0, Variant(256)), EVariantOverflowError);
  // An empty array with low 0 reports high bound low - 1 = -1.
  EXPECT_EQ(Variant::FromBytes(std::vector<std::uint8_t>{}).ArrayHighBound(), -1);
  // Two bytes from low INT32_MAX would need a high bound past the int32 range, so FromBytes
  // raises.
  EXPECT_THROW(
      Variant::FromBytes(std::vector<std::uint8_t>{1, 2}, std::numeric_limits<std::int32_t>::max()),
      EVariantArrayBoundsError);
}

// IsBlank treats only Empty, Null and zero-length strings as blank; a space and the number 0 are
// not blank.
TEST(Variant, BlankAndClassQueries) {
  EXPECT_TRUE(Variant().IsBlank());
  EXPECT_TRUE(Variant::Null().IsBlank());
  EXPECT_TRUE(Variant("").IsBlank());
  EXPECT_TRUE(Ansi("").IsBlank());
  EXPECT_FALSE(Variant(" ").IsBlank());
  EXPECT_FALSE(Variant(0).IsBlank());
  EXPECT_TRUE(Variant(true).IsOrdinal());
  EXPECT_TRUE(Variant(StrToBcd("1")).IsNumeric());
  EXPECT_FALSE(Date(2024, 1, 1).IsNumeric());
  EXPECT_TRUE(Ansi("x").IsString());
  // A typed reference to a different kind raises rather than converting.
  EXPECT_THROW(Variant(1).UnicodeRef(), EVariantTypeCastError);
  EXPECT_EQ(Variant("x").UnicodeRef(), u"x");
}

}  // namespace
}  // namespace qv
