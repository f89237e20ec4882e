// Data type mapping of the format options: engine column definitions to the dataset
// framework's field definitions and back, and the map rules.

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <vector>

#include "support/options.h"

namespace qv {

namespace {

using DT = TQvDataType;
using FT = TFieldType;
using DA = TQvDataAttribute;

// One element of a parsed mask.
struct MaskToken {
  // kLiteral matches only the code point in ch, kOne matches any single code point, and kAny
  // matches any run, including none; ch is 0 for the last two.
  enum Kind : std::uint8_t { kLiteral, kOne, kAny } kind;
  UChar32 ch;
};

// Decodes UTF-8 into case-folded code points; a malformed sequence becomes U+FFFD.
std::vector<UChar32> FoldedCodePoints(std::string_view s) {
  std::vector<UChar32> out;
  // A code point takes at least one byte, so the byte count is an upper bound on the output.
  out.reserve(s.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
  const std::int32_t length = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    // U8_NEXT advances i past one sequence and yields a negative value for malformed input. That
    // value is replaced so that matching can go on.
    U8_NEXT(bytes, i, length, c);
    if (c < 0)
      c = 0xFFFD;
    // Folding both mask and text makes the comparison case-insensitive beyond ASCII: 'A' and 'a'
    // fold to the same code point.
    out.push_back(u_foldCase(c, U_FOLD_CASE_DEFAULT));
  }
  return out;
}

// Folds the mask first, then reads "%" as any run, "_" as one code point and "\" as making the
// next code point literal; a "\" at the very end stays a literal backslash. Example: "a\_%" gives
// literal a, literal _, then any.
std::vector<MaskToken> ParseMask(std::string_view mask) {
  const std::vector<UChar32> cps = FoldedCodePoints(mask);
  std::vector<MaskToken> tokens;
  tokens.reserve(cps.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const UChar32 c = cps[i];
    if (c == '\\' && i + 1 < cps.size()) {
      tokens.push_back({MaskToken::kLiteral, cps[++i]});
    } else if (c == '%') {
      tokens.push_back({MaskToken::kAny, 0});
    } else if (c == '_') {
      tokens.push_back({MaskToken::kOne, 0});
    } else {
      tokens.push_back({MaskToken::kLiteral, c});
    }
  }
  return tokens;
}

// A bound equal to `none` is open. Example: with min none and max 10, a value of 12 gives false
// and 5 gives true.
bool InBounds(std::int64_t value, std::int64_t min, std::int64_t max, std::int64_t none) {
  if (min != none && value < min)
    return false;
  if (max != none && value > max)
    return false;
  return true;
}

// Each source value is checked only when it is known. A size of 0, a precision of 0 or less, and a
// negative scale skip their checks, but a scale of 0 is checked.
bool RuleBoundsHold(const TQvMapRule& rule, std::uint32_t size, std::int32_t prec,
                    std::int32_t scale) {
  if (size != 0 && !InBounds(size, rule.SizeMin, rule.SizeMax, TQvMapRule::kNoSizeBound)) {
    return false;
  }
  if (prec > 0 && !InBounds(prec, rule.PrecMin, rule.PrecMax, -1))
    return false;
  if (scale >= 0 && !InBounds(scale, rule.ScaleMin, rule.ScaleMax, -1))
    return false;
  return true;
}

// An empty mask accepts any value. A non-empty mask rejects an empty value, even "%", which
// MatchesMask alone would accept.
bool MaskHolds(std::string_view mask, std::string_view value) {
  return mask.empty() || (!value.empty() && MatchesMask(value, mask));
}

}  // namespace

// Example "%b" against "abb": the '%' is noted at text 0, and 'a' fails, so matching retries at
// text 1, where 'b' matches. With the mask used up and a 'b' left, it retries at text 2, where the
// last 'b' ends both.
bool MatchesMask(std::string_view text, std::string_view mask) {
  const std::vector<MaskToken> tokens = ParseMask(mask);
  const std::vector<UChar32> chars = FoldedCodePoints(text);
  // Greedy match that backtracks only to the last "%": each "%" retries at most every text
  // position once, so the work is bounded by len(text) * len(mask).
  const std::size_t n = chars.size();
  const std::size_t m = tokens.size();
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t t = 0;
  std::size_t p = 0;
  std::size_t star = kNone;
  std::size_t star_text = 0;
  while (t < n) {
    if (p < m && (tokens[p].kind == MaskToken::kOne ||
                  (tokens[p].kind == MaskToken::kLiteral && tokens[p].ch == chars[t]))) {
      ++p;
      ++t;
    } else if (p < m && tokens[p].kind == MaskToken::kAny) {
      star = p++;
      star_text = t;
    } else if (star != kNone) {
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  // Trailing '%' tokens match the empty rest of the text.
  while (p < m && tokens[p].kind == MaskToken::kAny)
    ++p;
  return p == m;
}

// Maps an engine column type to a field type. Only the numeric, date-time, sized string and GUID
// cases set precision, scale or size; the others leave FieldDefShape's own values. caAutoInc
// changes only dtInt32 and dtUInt32, and caFixedLen changes only the three string kinds.
FieldDefShape TQvFormatOptions::ColumnDef2FieldDef(TQvDataType data_type, std::uint32_t size,
                                                   TQvDataAttributes attributes, std::int32_t scale,
                                                   std::int32_t precision) const {
  FieldDefShape r;
  const bool auto_inc = attributes.Contains(DA::caAutoInc);
  const bool fixed = attributes.Contains(DA::caFixedLen);
  auto with_prec_scale = [&](FT ft) {
    r.field_type = ft;
    r.precision = precision;
    r.scale = scale;
  };
  auto with_scale = [&](FT ft) {
    r.field_type = ft;
    r.scale = scale;
  };
  // Example: dtAnsiString of size 10 with caFixedLen gives ftFixedChar of size 10. A size above
  // MaxStringSize gives ftMemo whatever the attribute, still carrying that size.
  auto string_kind = [&](FT long_type, FT fixed_type, FT var_type) {
    if (size > MaxStringSize()) {
      r.field_type = long_type;
    } else {
      r.field_type = fixed ? fixed_type : var_type;
    }
    r.size = size;
  };
  switch (data_type) {
    case DT::dtUnknown:
      r.field_type = FT::ftUnknown;
      break;
    case DT::dtBoolean:
      r.field_type = FT::ftBoolean;
      break;
    case DT::dtSByte:
      r.field_type = FT::ftShortint;
      break;
    case DT::dtInt16:
      r.field_type = FT::ftSmallint;
      break;
    case DT::dtInt32:
      r.field_type = auto_inc ? FT::ftAutoInc : FT::ftInteger;
      break;
    case DT::dtInt64:
    case DT::dtUInt64:
      r.field_type = FT::ftLargeint;
      break;
    case DT::dtByte:
      r.field_type = FT::ftByte;
      break;
    case DT::dtUInt16:
      r.field_type = FT::ftWord;
      break;
    case DT::dtUInt32:
      r.field_type = auto_inc ? FT::ftAutoInc : FT::ftLongWord;
      break;
    case DT::dtSingle:
      with_prec_scale(FT::ftSingle);
      break;
    case DT::dtDouble:
      with_prec_scale(FT::ftFloat);
      break;
    case DT::dtExtended:
      with_prec_scale(FT::ftExtended);
      break;
    case DT::dtCurrency:
      with_prec_scale(FT::ftCurrency);
      break;
    case DT::dtBCD:
      // dtBCD stays ftBCD only when both precision and scale are within the BCD limits; otherwise
      // it becomes ftFMTBcd.
      with_prec_scale(precision <= MaxBcdPrecision() && scale <= MaxBcdScale() ? FT::ftBCD
                                                                               : FT::ftFMTBcd);
      break;
    case DT::dtFmtBCD:
      with_prec_scale(FT::ftFMTBcd);
      break;
    case DT::dtDateTime:
      with_scale(FT::ftDateTime);
      break;
    case DT::dtTime:
      with_scale(FT::ftTime);
      break;
    case DT::dtDate:
      with_scale(FT::ftDate);
      break;
    case DT::dtDateTimeStamp:
      with_scale(FT::ftTimeStamp);
      break;
    case DT::dtTimeIntervalFull:
    case DT::dtTimeIntervalYM:
    case DT::dtTimeIntervalDS:
      with_scale(FT::ftOraInterval);
      break;
    case DT::dtAnsiString:
      string_kind(FT::ftMemo, FT::ftFixedChar, FT::ftString);
      break;
    case DT::dtWideString:
      string_kind(FT::ftWideMemo, FT::ftFixedWideChar, FT::ftWideString);
      break;
    case DT::dtByteString:
      string_kind(FT::ftBlob, FT::ftBytes, FT::ftVarBytes);
      break;
    case DT::dtBlob:
      r.field_type = FT::ftBlob;
      break;
    case DT::dtMemo:
      r.field_type = FT::ftMemo;
      break;
    case DT::dtWideMemo:
    case DT::dtWideHMemo:
      r.field_type = FT::ftWideMemo;
      break;
    case DT::dtXML:
      r.field_type = FT::ftDBaseOle;
      break;
    case DT::dtHBlob:
    case DT::dtHBFile:
      r.field_type = FT::ftOraBlob;
      break;
    case DT::dtHMemo:
      r.field_type = FT::ftOraClob;
      break;
    case DT::dtRowSetRef:
      r.field_type = FT::ftDataSet;
      break;
    case DT::dtCursorRef:
      r.field_type = FT::ftCursor;
      break;
    case DT::dtRowRef:
      r.field_type = FT::ftADT;
      break;
    case DT::dtArrayRef:
      r.field_type = FT::ftArray;
      break;
    case DT::dtParentRowRef:
      r.field_type = FT::ftReference;
      break;
    case DT::dtGUID:
      r.field_type = FT::ftGuid;
      // The size is set to this fixed value whatever size was passed in.
      r.size = 38;
      break;
    case DT::dtObject:
      r.field_type = FT::ftInterface;
      break;
  }
  return r;
}

// Maps a field type back to an engine type, but not as an exact inverse. ftLargeint always gives
// dtInt64, and ftOraInterval always gives dtTimeIntervalDS, so distinctions lost going forward
// stay lost. Blob and memo kinds get caBlobData, except ftStream, and any type not listed becomes
// dtUnknown.
ColumnDefShape TQvFormatOptions::FieldDef2ColumnDef(TFieldType field_type, std::uint32_t size,
                                                    std::int32_t scale,
                                                    std::int32_t precision) const {
  ColumnDefShape r;
  auto sized = [&](DT dt, bool fixed) {
    r.data_type = dt;
    r.size = size;
    if (fixed)
      r.attributes += DA::caFixedLen;
  };
  auto with_prec_scale = [&](DT dt) {
    r.data_type = dt;
    r.precision = precision;
    r.scale = scale;
  };
  auto with_scale = [&](DT dt) {
    r.data_type = dt;
    r.scale = scale;
  };
  auto blob = [&](DT dt) {
    r.data_type = dt;
    r.attributes += DA::caBlobData;
  };
  switch (field_type) {
    case FT::ftString:
      sized(DT::dtAnsiString, false);
      break;
    case FT::ftFixedChar:
      sized(DT::dtAnsiString, true);
      break;
    case FT::ftWideString:
      sized(DT::dtWideString, false);
      break;
    case FT::ftFixedWideChar:
      sized(DT::dtWideString, true);
      break;
    case FT::ftBytes:
      sized(DT::dtByteString, true);
      break;
    case FT::ftVarBytes:
      sized(DT::dtByteString, false);
      break;
    case FT::ftSmallint:
      r.data_type = DT::dtInt16;
      break;
    case FT::ftInteger:
      r.data_type = DT::dtInt32;
      break;
    case FT::ftAutoInc:
      r.data_type = DT::dtInt32;
      r.attributes += DA::caAutoInc;
      break;
    case FT::ftWord:
      r.data_type = DT::dtUInt16;
      break;
    case FT::ftLongWord:
      r.data_type = DT::dtUInt32;
      break;
    case FT::ftShortint:
      r.data_type = DT::dtSByte;
      break;
    case FT::ftByte:
      r.data_type = DT::dtByte;
      break;
    case FT::ftLargeint:
      r.data_type = DT::dtInt64;
      break;
    case FT::ftBoolean:
      r.data_type = DT::dtBoolean;
      break;
    case FT::ftFloat:
      with_prec_scale(DT::dtDouble);
      break;
    case FT::ftSingle:
      with_prec_scale(DT::dtSingle);
      break;
    case FT::ftExtended:
      with_prec_scale(DT::dtExtended);
      break;
    case FT::ftCurrency:
      r.data_type = DT::dtCurrency;
      // A zero precision or scale is replaced with a fixed default; nonzero values pass through
      // unchanged.
      r.precision = precision == 0 ? 19 : precision;
      r.scale = scale == 0 ? 4 : scale;
      break;
    case FT::ftBCD:
      with_prec_scale(DT::dtBCD);
      break;
    case FT::ftFMTBcd:
      with_prec_scale(DT::dtFmtBCD);
      break;
    case FT::ftDate:
      with_scale(DT::dtDate);
      break;
    case FT::ftTime:
      with_scale(DT::dtTime);
      break;
    case FT::ftDateTime:
      with_scale(DT::dtDateTime);
      break;
    case FT::ftTimeStamp:
      with_scale(DT::dtDateTimeStamp);
      break;
    case FT::ftParadoxOle:
    case FT::ftOraInterval:
      with_scale(DT::dtTimeIntervalDS);
      break;
    case FT::ftBlob:
    case FT::ftGraphic:
    case FT::ftTypedBinary:
      blob(DT::dtBlob);
      break;
    case FT::ftMemo:
      blob(DT::dtMemo);
      break;
    case FT::ftFmtMemo:
    case FT::ftWideMemo:
      blob(DT::dtWideMemo);
      break;
    case FT::ftDBaseOle:
      blob(DT::dtXML);
      break;
    case FT::ftOraBlob:
      blob(DT::dtHBlob);
      break;
    case FT::ftOraClob:
      blob(DT::dtHMemo);
      break;
    case FT::ftStream:
      r.data_type = DT::dtHBlob;
      break;
    case FT::ftCursor:
      r.data_type = DT::dtCursorRef;
      break;
    case FT::ftADT:
      r.data_type = DT::dtRowRef;
      break;
    case FT::ftArray:
      r.data_type = DT::dtArrayRef;
      break;
    case FT::ftDataSet:
      r.data_type = DT::dtRowSetRef;
      break;
    case FT::ftInterface:
    case FT::ftIDispatch:
      r.data_type = DT::dtObject;
      break;
    case FT::ftGuid:
      r.data_type = DT::dtGUID;
      break;
    default:
      r.data_type = DT::dtUnknown;
      break;
  }
  return r;
}

// For ftBCD and ftFMTBcd, the size is returned as the first value and the precision as the second;
// ftCurrency gets 4 as the first value. For all other types, both values are 0.
FieldScalePrecision TQvFormatOptions::FieldObjectScalePrecision(TFieldType field_type,
                                                                std::uint32_t size,
                                                                std::int32_t precision) {
  switch (field_type) {
    case FT::ftBCD:
    case FT::ftFMTBcd:
      return {static_cast<std::int32_t>(size), precision};
    case FT::ftCurrency:
      return {4, precision};
    default:
      return {0, 0};
  }
}

FieldScalePrecision TQvFormatOptions::FieldDefScalePrecision(TFieldType field_type,
                                                             std::uint32_t size,
                                                             std::int32_t precision) {
  switch (field_type) {
    case FT::ftBCD:
    case FT::ftFMTBcd:
      return {static_cast<std::int32_t>(size), precision};
    case FT::ftCurrency:
      return {4, precision};
    default:
      // Unlike FieldObjectScalePrecision, other types keep the given precision.
      return {0, precision};
  }
}

// Walks MapRules() in order and takes the first rule that qualifies and whose bounds hold; if none
// does, the type is unchanged. Forward, a rule needs a matching or dtUnknown source, both masks
// holding, and a defined target. Backward, only rules without masks and with both types defined
// qualify; they are matched on the target and yield the source.
ResolvedDataType TQvFormatOptions::ResolveDataType(std::string_view src_name,
                                                   std::string_view type_name, bool forward,
                                                   TQvDataType src_data_type,
                                                   std::uint32_t src_size, std::int32_t src_prec,
                                                   std::int32_t src_scale) const {
  ResolvedDataType r{src_data_type, src_size};
  for (const TQvMapRule& rule : MapRules()) {
    bool qualifies;
    if (forward) {
      qualifies = (rule.SourceDataType == DT::dtUnknown || rule.SourceDataType == src_data_type) &&
                  MaskHolds(rule.NameMask, src_name) && MaskHolds(rule.TypeMask, type_name) &&
                  rule.TargetDataType != DT::dtUnknown;
    } else {
      qualifies = rule.TargetDataType == src_data_type && rule.NameMask.empty() &&
                  rule.TypeMask.empty() && rule.SourceDataType != DT::dtUnknown;
    }
    if (qualifies && RuleBoundsHold(rule, src_size, src_prec, src_scale)) {
      r.data_type = forward ? rule.TargetDataType : rule.SourceDataType;
      break;
    }
  }
  // When a blob source ends as a string type, the size becomes MaxStringSize rather than the
  // source size.
  if (IsBlobType(src_data_type) && IsStringType(r.data_type))
    r.size = MaxStringSize();
  return r;
}

// Converts the field type to a column type and lets the hint restore a finer engine type. It then
// applies the forward map rules and converts back. Example: ftOraInterval gives dtTimeIntervalDS,
// and a hint of dtTimeIntervalYM makes the rules see dtTimeIntervalYM.
FieldDefShape TQvFormatOptions::ResolveFieldType(std::string_view src_name,
                                                 std::string_view type_name, TQvDataType hint,
                                                 TFieldType src_field_type, std::uint32_t src_size,
                                                 std::int32_t src_prec,
                                                 std::int32_t src_scale) const {
  ColumnDefShape col = FieldDef2ColumnDef(src_field_type, src_size, src_scale, src_prec);
  auto is_interval = [](DT t) { return t >= DT::dtTimeIntervalFull && t <= DT::dtTimeIntervalDS; };
  if (hint == DT::dtDateTimeStamp && col.data_type == DT::dtDateTime) {
    col.data_type = DT::dtDateTimeStamp;
  } else if (is_interval(hint) && is_interval(col.data_type)) {
    col.data_type = hint;
  } else if (hint == DT::dtHBFile &&
             (col.data_type == DT::dtBlob || col.data_type == DT::dtHBlob)) {
    col.data_type = DT::dtHBFile;
  } else if (hint == DT::dtWideHMemo &&
             (col.data_type == DT::dtMemo || col.data_type == DT::dtWideMemo ||
              col.data_type == DT::dtHMemo)) {
    col.data_type = DT::dtWideHMemo;
  }
  const ResolvedDataType mapped =
      ResolveDataType(src_name, type_name, true, col.data_type, col.size, col.precision, col.scale);
  // The size comes from the mapping, which may have clamped it. Attributes, scale and precision
  // come from the converted column, so caFixedLen from ftFixedChar or ftBytes survives the round
  // trip.
  return ColumnDef2FieldDef(mapped.data_type, mapped.size, col.attributes, col.scale,
                            col.precision);
}

}  // namespace qv
