/*
 * Defines the ordered list of value types with a name table indexed by ordinal, group tests that
 * rely on that order, and the flag enumerations that EnumSet turns into sets. Those sets cover
 * column attributes and options, comparing, sorting, locating and expressions. The name table,
 * kDataTypeCount and every range test must stay in step with the enumerators.
 */
#pragma once
// The value types that columns, fields, storage formats and expressions share, and the
// per-column flag sets that go with them. Ordinals are stored in data files: never reorder.

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/rtl/enum_set.h"

namespace qv {

// The group tests below rely on contiguous ordinals: strings are 23 to 25, blobs 26 to 33 and
// invariant types 34 to 38.
enum class TQvDataType : std::uint8_t {
  dtUnknown,
  dtBoolean,
  dtSByte,
  dtInt16,
  dtInt32,
  dtInt64,
  dtByte,
  dtUInt16,
  dtUInt32,
  dtUInt64,
  dtSingle,
  dtDouble,
  dtExtended,
  dtCurrency,
  dtBCD,
  dtFmtBCD,
  dtDateTime,
  dtTime,
  dtDate,
  dtDateTimeStamp,
  dtTimeIntervalFull,
  dtTimeIntervalYM,
  dtTimeIntervalDS,
  dtAnsiString,
  dtWideString,
  dtByteString,
  dtBlob,
  dtMemo,
  dtWideMemo,
  dtXML,
  dtHBlob,
  dtHMemo,
  dtWideHMemo,
  dtHBFile,
  dtRowSetRef,
  dtCursorRef,
  dtRowRef,
  dtArrayRef,
  dtParentRowRef,
  dtGUID,
  dtObject,
};

// dtObject has ordinal 40, so there are 41 entries. Adding a type means raising this count and
// adding its name at the same position.
inline constexpr int kDataTypeCount = 41;

inline constexpr std::array<std::string_view, kDataTypeCount> kDataTypeNames = {
    "dtUnknown",        "dtBoolean",        "dtSByte",
    "dtInt16",          "dtInt32",          "dtInt64",
    "dtByte",           "dtUInt16",         "dtUInt32",
    "dtUInt64",         "dtSingle",         "dtDouble",
    "dtExtended",       "dtCurrency",       "dtBCD",
    "dtFmtBCD",         "dtDateTime",       "dtTime",
    "dtDate",           "dtDateTimeStamp",  "dtTimeIntervalFull",
    "dtTimeIntervalYM", "dtTimeIntervalDS", "dtAnsiString",
    "dtWideString",     "dtByteString",     "dtBlob",
    "dtMemo",           "dtWideMemo",       "dtXML",
    "dtHBlob",          "dtHMemo",          "dtWideHMemo",
    "dtHBFile",         "dtRowSetRef",      "dtCursorRef",
    "dtRowRef",         "dtArrayRef",       "dtParentRowRef",
    "dtGUID",           "dtObject",
};

// The table is indexed without a check, so t must be a declared enumerator. For example, dtInt32
// (4) gives "dtInt32".
inline constexpr std::string_view DataTypeName(TQvDataType t) {
  return kDataTypeNames[static_cast<std::size_t>(t)];
}

// The string types dtAnsiString, dtWideString, dtByteString.
inline constexpr bool IsStringType(TQvDataType t) {
  return t >= TQvDataType::dtAnsiString && t <= TQvDataType::dtByteString;
}
// The blob types dtBlob .. dtHBFile.
inline constexpr bool IsBlobType(TQvDataType t) {
  // The range includes memo, XML and the H types as well as dtBlob. For example, dtWideMemo (28)
  // is a blob type but not a string type.
  return t >= TQvDataType::dtBlob && t <= TQvDataType::dtHBFile;
}
// The invariant types dtRowSetRef .. dtParentRowRef.
inline constexpr bool IsInvariantType(TQvDataType t) {
  // dtGUID and dtObject follow this range and are excluded.
  return t >= TQvDataType::dtRowSetRef && t <= TQvDataType::dtParentRowRef;
}
// Bytes per character of a string or blob type: 2 for the UTF-16 types, else 1.
inline constexpr int CharWidth(TQvDataType t) {
  // Every other type answers 1, including non-text types such as dtInt32, so the answer means
  // something only for string and blob types.
  return (t == TQvDataType::dtWideString || t == TQvDataType::dtWideMemo ||
          t == TQvDataType::dtXML || t == TQvDataType::dtWideHMemo)
             ? 2
             : 1;
}

enum class TQvDataAttribute : std::uint8_t {
  caSearchable,
  caAllowNull,
  caFixedLen,
  caBlobData,
  caReadOnly,
  caAutoInc,
  caROWID,
  caDefault,
  caRowVersion,
  caInternal,
  caCalculated,
  caVolatile,
  caUnnamed,
  caVirtual,
  caBase,
  caExpr,
};
using TQvDataAttributes = EnumSet<TQvDataAttribute>;

enum class TQvDataOption : std::uint8_t {
  coAllowNull,
  coUnique,
  coReadOnly,
  coInUpdate,
  coInWhere,
  coInKey,
  coAfterInsChanged,
  coAfterUpdChanged,
};
using TQvDataOptions = EnumSet<TQvDataOption>;

// Options with the same name have different ordinals here and in TQvSortOption (coNullFirst is 2,
// soNullFirst is 1), so a set of one kind cannot be reused as the other by ordinal.
enum class TQvCompareDataOption : std::uint8_t {
  coNoCase,
  coPartial,
  coNullFirst,
  coDescNullLast,
  coDescending,
  coCache,
  coNullsNotEqual,
  coNoSymbols,
};
using TQvCompareDataOptions = EnumSet<TQvCompareDataOption>;

enum class TQvSortOption : std::uint8_t {
  soNoCase,
  soNullFirst,
  soDescNullLast,
  soDescending,
  soUnique,
  soPrimary,
  soNoSymbols,
};
using TQvSortOptions = EnumSet<TQvSortOption>;

enum class TQvLocateOption : std::uint8_t {
  loPartial,
  loNearest,
  loNoCase,
  loLast,
  loExcludeKeyRow,
  loUseRowID,
  loFromCurrent,
  loBackward,
};
using TQvLocateOptions = EnumSet<TQvLocateOption>;

enum class TQvExpressionOption : std::uint8_t {
  ekNoCase,
  ekPartial,
};
using TQvExpressionOptions = EnumSet<TQvExpressionOption>;

}  // namespace qv
