/*
 * Tests how the format options map types in both directions. ColumnDef2FieldDef turns a column
 * data type, size, attributes, scale and precision into a field shape, FieldDef2ColumnDef goes the
 * other way, and one test chains the two to check a round trip. MaxStringSize and the BCD
 * precision and scale limits decide where strings become memos and BCD becomes FMTBcd, and a child
 * container inherits these limits from its parent. MatchesMask is checked against LIKE patterns
 * and a timing bound. ResolveDataType applies an ordered list of map rules forwards or backwards,
 * and ResolveFieldType reaches a field type by way of data types, hints and rules.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/options.h"

namespace qv {
namespace {

using DT = TQvDataType;
using FT = TFieldType;
using DA = TQvDataAttribute;

// Only the source and target are set, and every limit and mask keeps its default, so the cases
// below apply such a rule to any value of its source type.
TQvMapRule Rule(DT source, DT target) {
  TQvMapRule rule;
  rule.SourceDataType = source;
  rule.TargetDataType = target;
  return rule;
}

// Each test gets a fresh root container, with the top resource class and no parent callback, so
// every format option starts at its default and a rule added in one test never reaches another.
class TQvFormatOptionsMap : public ::testing::Test {
 protected:
  TQvFormatOptionsMap()
      : container_(TQvOptionsContainer::Create(nullptr, {}, OptionsClassOf<TQvTopResourceOptions>(),
                                               OptionsClassOf<TQvUpdateOptions>(),
                                               OptionsClassOf<TQvFetchOptions>())) {}
  // Reads the format group of container_ on each call; the tests read and change the options
  // through it.
  TQvFormatOptions& fmt() { return *container_->FormatOptions(); }

  IntfPtr<TQvOptionsContainer> container_;
};

TEST_F(TQvFormatOptionsMap, ColumnDefToFieldDef) {
  struct Case {
    DT data_type;
    std::uint32_t size;
    TQvDataAttributes attrs;
    std::int32_t scale;
    std::int32_t precision;
    // The expected shape lists field type, size, precision and scale in that order, but the Case
    // fields and the call take scale before precision; the BCD row with scale 2 and precision 20
    // expects 20, 2.
    FieldDefShape expected;
  };
  const TQvDataAttributes none;
  const TQvDataAttributes fixed{DA::caFixedLen};
  const TQvDataAttributes auto_inc{DA::caAutoInc};
  // With the default MaxStringSize of 32767, a wide string of 32767 stays ftWideString while 32768
  // becomes ftWideMemo even with caFixedLen, so caFixedLen only chooses between the two string
  // kinds below the limit. BCD with precision 20 or scale 5 exceeds the default limits of 18 and 4
  // and becomes ftFMTBcd, while exactly 18 and 4 stay ftBCD.
  const Case cases[] = {
      {DT::dtWideString, 40000, none, 0, 0, {FT::ftWideMemo, 40000, 0, 0}},
      {DT::dtWideString, 50, none, 0, 0, {FT::ftWideString, 50, 0, 0}},
      {DT::dtWideString, 50, fixed, 0, 0, {FT::ftFixedWideChar, 50, 0, 0}},
      {DT::dtWideString, 32767, none, 0, 0, {FT::ftWideString, 32767, 0, 0}},
      {DT::dtWideString, 32768, fixed, 0, 0, {FT::ftWideMemo, 32768, 0, 0}},
      {DT::dtAnsiString, 20, none, 0, 0, {FT::ftString, 20, 0, 0}},
      {DT::dtAnsiString, 20, fixed, 0, 0, {FT::ftFixedChar, 20, 0, 0}},
      {DT::dtAnsiString, 40000, none, 0, 0, {FT::ftMemo, 40000, 0, 0}},
      {DT::dtByteString, 16, fixed, 0, 0, {FT::ftBytes, 16, 0, 0}},
      {DT::dtByteString, 16, none, 0, 0, {FT::ftVarBytes, 16, 0, 0}},
      {DT::dtByteString, 40000, none, 0, 0, {FT::ftBlob, 40000, 0, 0}},
      {DT::dtBCD, 0, none, 2, 20, {FT::ftFMTBcd, 0, 20, 2}},
      {DT::dtBCD, 0, none, 4, 18, {FT::ftBCD, 0, 18, 4}},
      {DT::dtBCD, 0, none, 5, 10, {FT::ftFMTBcd, 0, 10, 5}},
      {DT::dtFmtBCD, 0, none, 2, 10, {FT::ftFMTBcd, 0, 10, 2}},
      {DT::dtInt32, 0, auto_inc, 0, 0, {FT::ftAutoInc, 0, 0, 0}},
      {DT::dtInt32, 0, none, 0, 0, {FT::ftInteger, 0, 0, 0}},
      {DT::dtUInt32, 0, auto_inc, 0, 0, {FT::ftAutoInc, 0, 0, 0}},
      {DT::dtUInt32, 0, none, 0, 0, {FT::ftLongWord, 0, 0, 0}},
      {DT::dtUInt64, 0, none, 0, 0, {FT::ftLargeint, 0, 0, 0}},
      {DT::dtDouble, 8, none, 3, 15, {FT::ftFloat, 0, 15, 3}},
      {DT::dtCurrency, 0, none, 4, 19, {FT::ftCurrency, 0, 19, 4}},
      {DT::dtDateTimeStamp, 0, none, 3, 7, {FT::ftTimeStamp, 0, 0, 3}},
      {DT::dtTimeIntervalYM, 0, none, 0, 0, {FT::ftOraInterval, 0, 0, 0}},
      {DT::dtWideHMemo, 0, none, 0, 0, {FT::ftWideMemo, 0, 0, 0}},
      {DT::dtHBFile, 0, none, 0, 0, {FT::ftOraBlob, 0, 0, 0}},
      {DT::dtHMemo, 0, none, 0, 0, {FT::ftOraClob, 0, 0, 0}},
      {DT::dtXML, 0, none, 0, 0, {FT::ftDBaseOle, 0, 0, 0}},
      {DT::dtGUID, 0, none, 0, 0, {FT::ftGuid, 38, 0, 0}},
      {DT::dtParentRowRef, 0, none, 0, 0, {FT::ftReference, 0, 0, 0}},
      {DT::dtObject, 0, none, 0, 0, {FT::ftInterface, 0, 0, 0}},
      {DT::dtUnknown, 0, none, 0, 0, {FT::ftUnknown, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // Labels each failure with the type name and size, so a failing row can be found in the table.
    SCOPED_TRACE(testing::Message() << DataTypeName(c.data_type) << " size " << c.size);
    // Some rows pin values that the call drops or fills in: the double's size 8 comes back as 0,
    // the timestamp keeps scale 3 but loses precision 7, and a GUID gets size 38 from a size of 0.
    const FieldDefShape r =
        fmt().ColumnDef2FieldDef(c.data_type, c.size, c.attrs, c.scale, c.precision);
    // Casting to int makes a failure print both field types as numbers.
    EXPECT_EQ(static_cast<int>(r.field_type), static_cast<int>(c.expected.field_type));
    EXPECT_EQ(r.size, c.expected.size);
    EXPECT_EQ(r.precision, c.expected.precision);
    EXPECT_EQ(r.scale, c.expected.scale);
  }
}

// The child's callback returns the fixture's root on each lookup, so limits set on the root after
// the child exists still reach the child.
TEST_F(TQvFormatOptionsMap, StringAndBcdLimitsFollowTheOptions) {
  IntfPtr<TQvOptionsContainer> child = TQvOptionsContainer::Create(
      nullptr, [this] { return IntfPtr<IQvStanOptions>(container_); },
      OptionsClassOf<TQvBottomResourceOptions>(), OptionsClassOf<TQvBottomUpdateOptions>(),
      OptionsClassOf<TQvFetchOptions>());
  fmt().SetMaxStringSize(100);  // inherited by the child
  fmt().SetMaxBcdPrecision(30);
  const TQvFormatOptions& own = *child->FormatOptions();
  // 101 exceeds the inherited limit of 100, so an ANSI string that the default 32767 would keep as
  // ftString becomes ftMemo.
  EXPECT_EQ(own.ColumnDef2FieldDef(DT::dtAnsiString, 101, {}, 0, 0).field_type, FT::ftMemo);
  // With the precision limit raised to 30, precision 20 with scale 2 fits ftBCD, where the
  // defaults gave ftFMTBcd in the table above.
  EXPECT_EQ(own.ColumnDef2FieldDef(DT::dtBCD, 0, {}, 2, 20).field_type, FT::ftBCD);
}

TEST_F(TQvFormatOptionsMap, FieldDefToColumnDef) {
  struct Case {
    FT field_type;
    std::uint32_t size;
    std::int32_t scale;
    std::int32_t precision;
    // The expected column shape lists data type, attributes, size, precision and scale; the
    // ftFloat row takes scale 2 and precision 15 and expects 0, 15, 2.
    ColumnDefShape expected;
  };
  // Fixed-length field types come back as their variable data type plus caFixedLen, and ftAutoInc
  // as dtInt32 plus caAutoInc. ftCurrency with no precision or scale gets 19 and 4, while 10 and 2
  // pass through unchanged. The size 4 of ftBCD is not carried into the column. ftReference,
  // ftVariant and ftTimeStampOffset all give dtUnknown.
  const Case cases[] = {
      {FT::ftString, 30, 0, 0, {DT::dtAnsiString, {}, 30, 0, 0}},
      {FT::ftFixedChar, 3, 0, 0, {DT::dtAnsiString, {DA::caFixedLen}, 3, 0, 0}},
      {FT::ftFixedWideChar, 3, 0, 0, {DT::dtWideString, {DA::caFixedLen}, 3, 0, 0}},
      {FT::ftBytes, 8, 0, 0, {DT::dtByteString, {DA::caFixedLen}, 8, 0, 0}},
      {FT::ftVarBytes, 8, 0, 0, {DT::dtByteString, {}, 8, 0, 0}},
      {FT::ftAutoInc, 0, 0, 0, {DT::dtInt32, {DA::caAutoInc}, 0, 0, 0}},
      {FT::ftLargeint, 0, 0, 0, {DT::dtInt64, {}, 0, 0, 0}},
      {FT::ftFloat, 0, 2, 15, {DT::dtDouble, {}, 0, 15, 2}},
      {FT::ftCurrency, 0, 0, 0, {DT::dtCurrency, {}, 0, 19, 4}},
      {FT::ftCurrency, 0, 2, 10, {DT::dtCurrency, {}, 0, 10, 2}},
      {FT::ftBCD, 4, 4, 18, {DT::dtBCD, {}, 0, 18, 4}},
      {FT::ftTimeStamp, 0, 3, 0, {DT::dtDateTimeStamp, {}, 0, 0, 3}},
      {FT::ftParadoxOle, 0, 0, 0, {DT::dtTimeIntervalDS, {}, 0, 0, 0}},
      {FT::ftGraphic, 0, 0, 0, {DT::dtBlob, {DA::caBlobData}, 0, 0, 0}},
      {FT::ftFmtMemo, 0, 0, 0, {DT::dtWideMemo, {DA::caBlobData}, 0, 0, 0}},
      {FT::ftOraClob, 0, 0, 0, {DT::dtHMemo, {DA::caBlobData}, 0, 0, 0}},
      {FT::ftStream, 0, 0, 0, {DT::dtHBlob, {}, 0, 0, 0}},
      {FT::ftIDispatch, 0, 0, 0, {DT::dtObject, {}, 0, 0, 0}},
      {FT::ftReference, 0, 0, 0, {DT::dtUnknown, {}, 0, 0, 0}},
      {FT::ftVariant, 0, 0, 0, {DT::dtUnknown, {}, 0, 0, 0}},
      {FT::ftTimeStampOffset, 0, 0, 0, {DT::dtUnknown, {}, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.field_type));
    // The whole column shape is compared in one expectation, which needs equality on
    // ColumnDefShape.
    EXPECT_EQ(fmt().FieldDef2ColumnDef(c.field_type, c.size, c.scale, c.precision), c.expected);
  }
}

// Every field type that has a column type of its own comes back unchanged through both maps.
TEST_F(TQvFormatOptionsMap, FieldTypesRoundTrip) {
  // The list leaves out the field types that map to dtUnknown in the previous test, because
  // dtUnknown leads back to ftUnknown and not to the type they started from.
  const FT types[] = {
      FT::ftString,        FT::ftSmallint,  FT::ftInteger,     FT::ftWord,      FT::ftBoolean,
      FT::ftFloat,         FT::ftCurrency,  FT::ftBCD,         FT::ftDate,      FT::ftTime,
      FT::ftDateTime,      FT::ftBytes,     FT::ftVarBytes,    FT::ftAutoInc,   FT::ftBlob,
      FT::ftMemo,          FT::ftDBaseOle,  FT::ftCursor,      FT::ftFixedChar, FT::ftWideString,
      FT::ftLargeint,      FT::ftADT,       FT::ftArray,       FT::ftDataSet,   FT::ftOraBlob,
      FT::ftOraClob,       FT::ftInterface, FT::ftGuid,        FT::ftTimeStamp, FT::ftFMTBcd,
      FT::ftFixedWideChar, FT::ftWideMemo,  FT::ftOraInterval, FT::ftLongWord,  FT::ftShortint,
      FT::ftByte,          FT::ftExtended,  FT::ftSingle,      FT::ftUnknown};
  for (FT t : types) {
    SCOPED_TRACE(static_cast<int>(t));
    // Scale 4 and precision 10 are first cut down the way a field definition reports them. ftFloat
    // therefore enters with precision 10 and scale 0, and ftBCD keeps 4 and 10, which stay inside
    // the BCD limits, so the round trip does not cross into ftFMTBcd.
    const FieldScalePrecision sp = TQvFormatOptions::FieldDefScalePrecision(t, 4, 10);
    // Size 20 is far below MaxStringSize, so string types stay strings and do not come back as
    // memos.
    const ColumnDefShape col = fmt().FieldDef2ColumnDef(t, 20, sp.scale, sp.precision);
    const FieldDefShape back =
        fmt().ColumnDef2FieldDef(col.data_type, col.size, col.attributes, col.scale, col.precision);
    EXPECT_EQ(static_cast<int>(back.field_type), static_cast<int>(t));
  }
}

TEST_F(TQvFormatOptionsMap, ScaleAndPrecisionOfFieldsAndDefinitions) {
  struct Case {
    FT field_type;
    // Holds what FieldObjectScalePrecision returns for the arguments 6 and 12; def_form holds what
    // FieldDefScalePrecision returns for the same arguments.
    FieldScalePrecision object_form;
    FieldScalePrecision def_form;
  };
  // size 6, precision 12
  const Case cases[] = {
      {FT::ftBCD, {6, 12}, {6, 12}},      {FT::ftFMTBcd, {6, 12}, {6, 12}},
      {FT::ftCurrency, {4, 12}, {4, 12}}, {FT::ftFloat, {0, 0}, {0, 12}},
      {FT::ftSingle, {0, 0}, {0, 12}},    {FT::ftString, {0, 0}, {0, 12}},
  };
  // Both BCD types keep both values in both forms, and currency puts 4 in place of 6. Float,
  // single and string keep 12 only in the definition form and nothing in the object form.
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.field_type));
    EXPECT_EQ(TQvFormatOptions::FieldObjectScalePrecision(c.field_type, 6, 12), c.object_form);
    EXPECT_EQ(TQvFormatOptions::FieldDefScalePrecision(c.field_type, 6, 12), c.def_form);
  }
}

TEST(MatchesMask, LikePatterns) {
  struct Case {
    const char* text;
    const char* mask;
    bool expected;
  };
  // Matching ignores case. '%' takes any run of characters, including none, and '_' takes exactly
  // one. A backslash makes the next character literal, so "AMT\_%" needs a real underscore. An
  // empty mask matches only empty text. In "abcabd" against "%ab_", the '%' must take "abc" so
  // that "ab" and '_' cover "abd", so '%' can settle on a later occurrence than the first.
  const Case cases[] = {
      {"PRICE", "price", true},
      {"Price", "PR%", true},
      {"Price", "%ICE", true},
      {"Price", "P_ice", true},
      {"Price", "P_ce", false},
      {"Price", "%", true},
      {"", "%", true},
      {"", "", true},
      {"a", "", false},
      {"AMT_1", "AMT\\_%", true},
      {"AMTX1", "AMT\\_%", false},
      {"100%", "100\\%", true},
      {"1000", "100\\%", false},
      {"a\\b", "a\\\\b", true},
      {"abcabd", "%ab_", true},
      {"abcabd", "%abc", false},
      {"ÄRGER", "ärger", true},  // case folding beyond ASCII
      {"Größe", "gr_ße", true},  // "_" is one character, not one byte
      {"x", "x\\", false},       // a trailing escape stands for itself
      {"x\\", "x\\", true},
  };
  for (const Case& c : cases) {
    // Prints the failing pair as "text LIKE mask".
    SCOPED_TRACE(std::string(c.text) + " LIKE " + c.mask);
    EXPECT_EQ(MatchesMask(c.text, c.mask), c.expected);
  }
}

// The text is 20000 'a's and the mask has eight "%a" pairs before a final 'b'. A matcher that
// tried every way to share the text among the '%' signs would face an enormous number of splits,
// and the two-second bound fails such a matcher.
TEST(MatchesMask, PathologicalPatternRunsFast) {
  const std::string text(20000, 'a');
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(MatchesMask(text, "%a%a%a%a%a%a%a%a%b"));
  // The appended 'b' makes the same mask succeed, so the bound covers a successful match as well
  // as the failing one.
  EXPECT_TRUE(MatchesMask(text + "b", "%a%a%a%a%a%a%a%a%b"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(TQvFormatOptionsMap, ResolveDataTypeByRules) {
  // PrecMax 15 accepts precision 10, rejects 20 and skips the check when the precision is 0; the
  // backward rows apply it to the target type too, where 16 is rejected.
  TQvMapRule bcd_to_double = Rule(DT::dtFmtBCD, DT::dtDouble);
  bcd_to_double.PrecMax = 15;
  // NameMask "ID%" matches "IDENT" and "id_x" regardless of case, but not "NAME" and not an empty
  // name.
  TQvMapRule named = Rule(DT::dtInt32, DT::dtInt64);
  named.NameMask = "ID%";
  // A source type of dtUnknown lets this rule match a dtAnsiString whose type name "nvarchar(40)"
  // fits "NVARCHAR%", turning it into dtWideString with its size of 40.
  TQvMapRule typed = Rule(DT::dtUnknown, DT::dtWideString);
  typed.TypeMask = "NVARCHAR%";
  // Sizes 5 and 0 pass the range 2 to 10 while 1 and 11 do not, so a size of 0 is not checked.
  TQvMapRule sized = Rule(DT::dtAnsiString, DT::dtWideString);
  sized.SizeMin = 2;
  sized.SizeMax = 10;
  // ScaleMax 0 admits only BCD values without fraction digits: scale 0 becomes dtInt64, and scale
  // 2 stays dtBCD.
  TQvMapRule scaled = Rule(DT::dtBCD, DT::dtInt64);
  scaled.ScaleMax = 0;
  // This rule has no size limits, but the resolved size is cut to MaxStringSize, so a memo of
  // 100000 becomes a string of 32767.
  TQvMapRule memo_to_string = Rule(DT::dtMemo, DT::dtAnsiString);
  fmt().SetMapRules({bcd_to_double, named, typed, sized, scaled, memo_to_string});

  struct Case {
    const char* name;
    const char* type_name;
    bool forward;
    DT src;
    std::uint32_t size;
    std::int32_t prec;
    std::int32_t scale;
    ResolvedDataType expected;
  };
  const Case cases[] = {
      {"", "", true, DT::dtFmtBCD, 0, 10, 2, {DT::dtDouble, 0}},
      {"", "", true, DT::dtFmtBCD, 0, 20, 2, {DT::dtFmtBCD, 0}},
      {"", "", true, DT::dtFmtBCD, 0, 0, 2, {DT::dtDouble, 0}},  // no precision: not checked
      {"IDENT", "", true, DT::dtInt32, 0, 0, 0, {DT::dtInt64, 0}},
      {"id_x", "", true, DT::dtInt32, 0, 0, 0, {DT::dtInt64, 0}},
      {"NAME", "", true, DT::dtInt32, 0, 0, 0, {DT::dtInt32, 0}},
      {"", "", true, DT::dtInt32, 0, 0, 0, {DT::dtInt32, 0}},  // no name given: mask fails
      {"C", "nvarchar(40)", true, DT::dtAnsiString, 40, 0, 0, {DT::dtWideString, 40}},
      {"C", "varchar", true, DT::dtAnsiString, 5, 0, 0, {DT::dtWideString, 5}},
      {"C", "varchar", true, DT::dtAnsiString, 11, 0, 0, {DT::dtAnsiString, 11}},
      {"C", "varchar", true, DT::dtAnsiString, 1, 0, 0, {DT::dtAnsiString, 1}},
      {"C", "varchar", true, DT::dtAnsiString, 0, 0, 0, {DT::dtWideString, 0}},
      {"", "", true, DT::dtBCD, 0, 10, 0, {DT::dtInt64, 0}},
      {"", "", true, DT::dtBCD, 0, 10, 2, {DT::dtBCD, 0}},
      {"", "", true, DT::dtMemo, 100000, 0, 0, {DT::dtAnsiString, 32767}},
      // Backward: from the target type to the rule's source type; masked rules never apply.
      {"", "", false, DT::dtDouble, 0, 10, 2, {DT::dtFmtBCD, 0}},
      {"", "", false, DT::dtDouble, 0, 16, 2, {DT::dtDouble, 0}},
      {"IDENT", "", false, DT::dtInt64, 0, 0, 0, {DT::dtBCD, 0}},
      {"", "", false, DT::dtWideString, 5, 0, 0, {DT::dtAnsiString, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << DataTypeName(c.src) << " " << c.name << " " << c.type_name
                                    << (c.forward ? " fwd" : " back") << " size " << c.size
                                    << " prec " << c.prec << " scale " << c.scale);
    // In the backward rows, dtInt64 named "IDENT" resolves to dtBCD, not dtInt32. The masked rule
    // is skipped and the scaled rule's source applies. Likewise, dtWideString of size 5 reaches
    // dtAnsiString only through the sized rule.
    const ResolvedDataType r =
        fmt().ResolveDataType(c.name, c.type_name, c.forward, c.src, c.size, c.prec, c.scale);
    // Compares type names, not enum values, so a failure shows readable names.
    EXPECT_EQ(DataTypeName(r.data_type), DataTypeName(c.expected.data_type));
    EXPECT_EQ(r.size, c.expected.size);
  }
}

TEST_F(TQvFormatOptionsMap, ResolveFieldTypeChainsTheMaps) {
  struct Case {
    FT src;
    std::uint32_t size;
    std::int32_t precision;
    std::int32_t scale;
    DT hint;
    FieldDefShape expected;
  };
  // The hint data type changes the result in some rows and not in others. ftDateTime with
  // dtDateTimeStamp becomes ftTimeStamp, and ftBlob with dtHBFile becomes ftOraBlob. ftMemo with
  // dtHBFile stays ftMemo, and a hint of dtUnknown leaves the field type as it is. ftCurrency
  // picks up precision 19 and scale 4.
  const Case without_rules[] = {
      {FT::ftDateTime, 0, 0, 0, DT::dtDateTimeStamp, {FT::ftTimeStamp, 0, 0, 0}},
      {FT::ftDateTime, 0, 0, 0, DT::dtUnknown, {FT::ftDateTime, 0, 0, 0}},
      {FT::ftBlob, 0, 0, 0, DT::dtHBFile, {FT::ftOraBlob, 0, 0, 0}},
      {FT::ftMemo, 0, 0, 0, DT::dtWideHMemo, {FT::ftWideMemo, 0, 0, 0}},
      {FT::ftMemo, 0, 0, 0, DT::dtHBFile, {FT::ftMemo, 0, 0, 0}},
      {FT::ftOraInterval, 0, 0, 0, DT::dtTimeIntervalYM, {FT::ftOraInterval, 0, 0, 0}},
      {FT::ftFixedChar, 4, 0, 0, DT::dtUnknown, {FT::ftFixedChar, 4, 0, 0}},
      {FT::ftCurrency, 0, 0, 0, DT::dtUnknown, {FT::ftCurrency, 0, 19, 4}},
  };
  for (const Case& c : without_rules) {
    SCOPED_TRACE(static_cast<int>(c.src));
    // The arguments are name, type name, hint, field type and size, then precision before scale,
    // the reverse of the order ColumnDef2FieldDef takes.
    EXPECT_EQ(fmt().ResolveFieldType("F", "", c.hint, c.src, c.size, c.precision, c.scale),
              c.expected);
  }
  // The rows above ran with the fixture's empty rule list; from here on these two rules apply.
  fmt().AddMapRule(Rule(DT::dtFmtBCD, DT::dtDouble));
  fmt().AddMapRule(Rule(DT::dtMemo, DT::dtAnsiString));
  // ftFMTBcd with precision 12 and scale 2 reaches dtFmtBCD, which the first rule turns into
  // dtDouble because it has no precision limit. The double comes back as ftFloat and keeps 12 and
  // 2.
  EXPECT_EQ(fmt().ResolveFieldType("AMOUNT", "", DT::dtUnknown, FT::ftFMTBcd, 0, 12, 2),
            (FieldDefShape{FT::ftFloat, 0, 12, 2}));
  // A memo mapped to a string gets MaxStringSize as its size, so it becomes a string field.
  EXPECT_EQ(fmt().ResolveFieldType("NOTE", "", DT::dtUnknown, FT::ftMemo, 0, 0, 0),
            (FieldDefShape{FT::ftString, 32767, 0, 0}));
}

}  // namespace
}  // namespace qv
