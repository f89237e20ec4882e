/*
 * Compares column values, strings and whole rows for sorting, searching and equality tests.
 * Collators come from a process-wide cache keyed by locale and case and symbol options; locale 0
 * means code-unit order instead. PickCompare chooses one function per data type, and RowComparator
 * pairs the columns of two tables, reading row and key buffers through their slot descriptors.
 * Call SetKey before CompareToKey or EqualsKey. CopyForThread gives a comparator its own collator
 * clones. Nulls are ordered by CompareNulls, which handles descending order itself, while values
 * are negated after comparing.
 */
#include "engine/dats_compare.h"

#include <unicode/ucol.h>
#include <unicode/uloc.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "engine/dats_row.h"
#include "engine/dats_table.h"
#include "platform/rtl/bcd.h"
#include "platform/rtl/exception.h"
#include "platform/rtl/sql_time_interval.h"
#include "platform/rtl/sql_timestamp.h"
#include "platform/rtl/text_convert.h"
#include "support/exception.h"
#include "support/expr.h"

namespace qv {

using CO = TQvCompareDataOption;
using DT = TQvDataType;

// ASCII takes a fast path; other units go through ICU's simple case mapping one code unit at a
// time.
char16_t UpperUnit(char16_t ch) {
  if (ch < 0x80)
    return (ch >= u'a' && ch <= u'z') ? static_cast<char16_t>(ch - 32) : ch;
  return static_cast<char16_t>(u_toupper(ch));
}

// For example 0xE9 maps to 0xC9.
unsigned char UpperByte(unsigned char ch) {
  if (ch >= 'a' && ch <= 'z')
    return static_cast<unsigned char>(ch - 32);
  // windows-1252: the Latin-1 letters à..þ (not ÷) map 0x20 down.
  if (ch >= 0xE0 && ch <= 0xFE && ch != 0xF7)
    return static_cast<unsigned char>(ch - 32);
  return ch;
}

namespace {

// ---- Collators ---------------------------------------------------------------------------------

struct CollatorCloser {
  void operator()(UCollator* c) const { ucol_close(c); }
};

// Maps the locale number to an ICU locale name; a failed lookup or open falls back to the root
// collation. Ignoring symbols uses primary strength, which also ignores accents; ignoring case
// alone uses secondary strength, where accents still count.
UCollator* OpenCollator(std::uint32_t locale, bool no_case, bool no_symbols) {
  char name[ULOC_FULLNAME_CAPACITY] = "";
  UErrorCode status = U_ZERO_ERROR;
  // 1024 and 2048 are the user's and the system's default: ICU's root collation.
  if (locale != 1024 && locale != 2048) {
    uloc_getLocaleForLCID(locale, name, sizeof(name), &status);
    if (U_FAILURE(status))
      name[0] = '\0';
  }
  // ICU calls do nothing when handed a failed status, so a lookup failure must not reach
  // ucol_open.
  status = U_ZERO_ERROR;
  UCollator* c = ucol_open(name, &status);
  if (U_FAILURE(status) || c == nullptr) {
    status = U_ZERO_ERROR;
    c = ucol_open("", &status);
    if (U_FAILURE(status) || c == nullptr)
      throw Exception(std::string("Cannot open the collator: ") + u_errorName(status));
  }
  UColAttributeValue strength = UCOL_TERTIARY;
  if (no_symbols)
    strength = UCOL_PRIMARY;
  else if (no_case)
    strength = UCOL_SECONDARY;
  // The attribute calls share one status and do nothing after a failure, so one check after them
  // is enough.
  status = U_ZERO_ERROR;
  ucol_setAttribute(c, UCOL_STRENGTH, strength, &status);
  ucol_setAttribute(c, UCOL_ALTERNATE_HANDLING, no_symbols ? UCOL_SHIFTED : UCOL_NON_IGNORABLE,
                    &status);
  // Primary strength also drops case; the case level puts case back when only symbols are ignored.
  if (no_symbols && !no_case)
    ucol_setAttribute(c, UCOL_CASE_LEVEL, UCOL_ON, &status);
  // Shifted handling ignores only punctuation and spaces by default: symbols up to currency
  // signs are ignored too.
  if (no_symbols)
    ucol_setMaxVariable(c, UCOL_REORDER_CODE_CURRENCY, &status);
  ucol_setAttribute(c, UCOL_NORMALIZATION_MODE, UCOL_ON, &status);
  if (U_FAILURE(status)) {
    ucol_close(c);
    throw Exception(std::string("Cannot set up the collator: ") + u_errorName(status));
  }
  return c;
}

int Sign(int v) {
  return (v > 0) - (v < 0);
}

}  // namespace

// Blocks of four units are used only to test equality, because their byte order does not give unit
// order. The unit loop then finds the first differing unit. With count 6, units 0–3 go as one
// block and units 4 and 5 one by one.
int CompareCodeUnits(const char16_t* a, const char16_t* b, std::size_t count) {
  std::size_t i = 0;
  // Four units at a time while they are equal.
  for (; i + 4 <= count; i += 4) {
    std::uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y)
      break;
  }
  for (; i < count; ++i) {
    if (a[i] != b[i])
      return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

namespace {

// Step 4 of the string rule.
int LengthRule(std::size_t m, std::size_t n, bool partial) {
  if (m < n)
    return -1;
  if (m == n)
    return 0;
  return partial ? 0 : 1;
}

int Collate(const UCollator* c, std::u16string_view a, std::u16string_view b) {
  UCollationResult r =
      ucol_strcoll(c, reinterpret_cast<const UChar*>(a.data()), static_cast<int32_t>(a.size()),
                   reinterpret_cast<const UChar*>(b.data()), static_cast<int32_t>(b.size()));
  return r == UCOL_LESS ? -1 : (r == UCOL_GREATER ? 1 : 0);
}

// With a collator, partial cuts a to the shorter length before collating, so "abcd" against "ab"
// collates "ab" with "ab" and gives 0. Without one, ignoring case uses UpperUnit per unit, and
// case-sensitive order compares raw code units.
int WideRule(const UCollator* coll, std::u16string_view a, std::u16string_view b,
             TQvCompareDataOptions o) {
  const bool partial = o.Contains(CO::coPartial);
  const std::size_t m = a.size(), n = b.size();
  const std::size_t k = m < n ? m : n;
  int r = 0;
  if (coll != nullptr) {
    r = Collate(coll, partial ? a.substr(0, k) : a, b);
  } else if (o.Contains(CO::coNoCase)) {
    for (std::size_t i = 0; i < k && r == 0; ++i) {
      char16_t x = UpperUnit(a[i]), y = UpperUnit(b[i]);
      if (x != y)
        r = x < y ? -1 : 1;
    }
  } else {
    r = CompareCodeUnits(a.data(), b.data(), k);
  }
  return r != 0 ? r : LengthRule(m, n, partial);
}

// Without a collator, bytes compare unsigned, so high bytes order after ASCII; coNoCase uses
// UpperByte.
int AnsiRule(const UCollator* coll, std::string_view a, std::string_view b,
             TQvCompareDataOptions o) {
  if (coll != nullptr) {
    // Through UTF-16: the collator works on Unicode text.
    return WideRule(coll, AnsiToUtf16(a), AnsiToUtf16(b), o);
  }
  const bool partial = o.Contains(CO::coPartial);
  const std::size_t m = a.size(), n = b.size();
  const std::size_t k = m < n ? m : n;
  int r = 0;
  const bool no_case = o.Contains(CO::coNoCase);
  for (std::size_t i = 0; i < k; ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (no_case) {
      x = UpperByte(x);
      y = UpperByte(y);
    }
    if (x != y) {
      r = x < y ? -1 : 1;
      break;
    }
  }
  return r != 0 ? r : LengthRule(m, n, partial);
}

// ---- Per-type routines (RowComparator::CompareFn)
// ------------------------------------------------

using Col = RowComparator::Column;

template <class T>
int CmpNum(const Col&, const std::byte* a, const std::byte* b) {
  return CompareSlots<T>(a, b);
}

// false orders before true.
int CmpBool(const Col&, const std::byte* a, const std::byte* b) {
  bool x = ReadBoolean(a), y = ReadBoolean(b);
  return x == y ? 0 : (x ? 1 : -1);
}

int CmpSingle(const Col&, const std::byte* a, const std::byte* b) {
  float d = LoadSlot<float>(a) - LoadSlot<float>(b);
  long double ld = d;
  if (ld > 1e-5L)
    return 1;
  if (ld < -1e-5L)
    return -1;
  return 0;
}

// Doubles within an absolute 1e-13 of each other are equal.
int CmpDouble(const Col&, const std::byte* a, const std::byte* b) {
  double d = LoadSlot<double>(a) - LoadSlot<double>(b);
  long double ld = d;
  if (ld > 1e-13L)
    return 1;
  if (ld < -1e-13L)
    return -1;
  return 0;
}

int CmpExtended(const Col&, const std::byte* a, const std::byte* b) {
  long double d = ReadExtended(a) - ReadExtended(b);
  if (d > 1e-13L)
    return 1;
  if (d < -1e-13L)
    return -1;
  return 0;
}

TBcd LoadBcd(const std::byte* p) {
  TBcd v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// BcdCompare decides first; only when it reports equality does the long double difference get a
// say.
int CmpBcd(const Col&, const std::byte* a, const std::byte* b) {
  TBcd x = LoadBcd(a), y = LoadBcd(b);
  int r = BcdCompare(x, y);
  if (r != 0)
    return Sign(r);
  long double d = BcdToLongDouble(x) - BcdToLongDouble(y);
  if (d > 1e-13L)
    return 1;
  if (d < -1e-13L)
    return -1;
  return 0;
}

// Differences below the slot's scale count as equal, and a scale below 1 uses 0.1. With scale 1,
// 10.0 and 10.5 compare 0.
int CmpDateTime(const Col& c, const std::byte* a, const std::byte* b) {
  double x = LoadSlot<double>(a), y = LoadSlot<double>(b);
  if (x == y)
    return 0;
  double scale = c.row_slot->scale < 1 ? 0.1 : static_cast<double>(c.row_slot->scale);
  double d = x - y;
  if (std::fabs(d) < scale)
    return 0;
  return d > 0 ? 1 : -1;
}

// The int32 values are widened before subtracting, so the difference cannot overflow; a scale
// below 1 means exact comparison.
int CmpTimeDate(const Col& c, const std::byte* a, const std::byte* b) {
  std::int64_t x = LoadSlot<std::int32_t>(a), y = LoadSlot<std::int32_t>(b);
  if (x == y)
    return 0;
  std::int64_t scale = c.row_slot->scale < 1 ? 0 : c.row_slot->scale;
  std::int64_t d = x - y;
  if ((d < 0 ? -d : d) < scale)
    return 0;
  return d > 0 ? 1 : -1;
}

// Fields compare from year downward. Seconds count only when scale is at most 60000 and fractions
// only when it is at most 1000, so a scale of 120000 stops at minutes.
int CmpTimeStamp(const Col& c, const std::byte* a, const std::byte* b) {
  TSQLTimeStamp x, y;
  std::memcpy(&x, a, sizeof(x));
  std::memcpy(&y, b, sizeof(y));
  auto cmp = [](auto p, auto q) { return p < q ? -1 : (q < p ? 1 : 0); };
  int r = cmp(x.Year, y.Year);
  if (r == 0)
    r = cmp(x.Month, y.Month);
  if (r == 0)
    r = cmp(x.Day, y.Day);
  if (r == 0)
    r = cmp(x.Hour, y.Hour);
  if (r == 0)
    r = cmp(x.Minute, y.Minute);
  if (r == 0 && c.row_slot->scale <= 60000)
    r = cmp(x.Second, y.Second);
  if (r == 0 && c.row_slot->scale <= 1000)
    r = cmp(x.Fractions, y.Fractions);
  return r;
}

int CmpInterval(const Col&, const std::byte* a, const std::byte* b) {
  auto load = [](const std::byte* p) {
    std::span<const std::uint8_t, kSQLTimeIntervalBytes> s(reinterpret_cast<const std::uint8_t*>(p),
                                                           kSQLTimeIntervalBytes);
    return TQvSQLTimeIntervalData(SQLTimeIntervalFromBytes(s));
  };
  return Sign(load(a).Compare(load(b)));
}

// The row and key slots may come from different tables, so each side is read through its own slot.
int CmpWide(const Col& c, const std::byte* a, const std::byte* b) {
  return WideRule(c.collator, ReadWideString(*c.row_slot, a), ReadWideString(*c.key_slot, b),
                  c.options);
}

int CmpAnsi(const Col& c, const std::byte* a, const std::byte* b) {
  return AnsiRule(c.collator, ReadAnsiString(*c.row_slot, a), ReadAnsiString(*c.key_slot, b),
                  c.options);
}

// memcmp is skipped for empty data; when the common bytes are equal, the shorter value orders
// first.
int CmpBytes(const Col& c, const std::byte* a, const std::byte* b) {
  std::span<const std::byte> x = ReadBytes(*c.row_slot, a), y = ReadBytes(*c.key_slot, b);
  std::size_t k = x.size() < y.size() ? x.size() : y.size();
  int r = k == 0 ? 0 : std::memcmp(x.data(), y.data(), k);
  if (r != 0)
    return Sign(r);
  return x.size() < y.size() ? -1 : (x.size() > y.size() ? 1 : 0);
}

// Follows the GUID field layout: the 32-bit and two 16-bit fields compare numerically, then the
// last 8 bytes compare byte by byte.
int CmpGuid(const Col&, const std::byte* a, const std::byte* b) {
  int r = CompareSlots<std::uint32_t>(a, b);
  if (r == 0)
    r = CompareSlots<std::uint16_t>(a + 4, b + 4);
  if (r == 0)
    r = CompareSlots<std::uint16_t>(a + 6, b + 6);
  if (r == 0)
    r = Sign(std::memcmp(a + 8, b + 8, 8));
  return r;
}

// Objects have no value order of their own here: the same object is equal, others order by
// identity (stable within the process).
int CmpObject(const Col&, const std::byte* a, const std::byte* b) {
  auto x = LoadSlot<std::uintptr_t>(a), y = LoadSlot<std::uintptr_t>(b);
  return x < y ? -1 : (y < x ? 1 : 0);
}

// Chosen for types with no compare routine when the column is searchable, so such columns never
// decide an order.
int CmpEqual(const Col&, const std::byte*, const std::byte*) {
  return 0;
}

// Chosen when such a column is not searchable; it throws error 20 naming the column.
int CmpUnsearchable(const Col& c, const std::byte*, const std::byte*) {
  ThrowQvError(kLayersDatS, {c.row_slot->name ? *c.row_slot->name : std::string()}, 20);
}

}  // namespace

// Locale 0 returns null, which selects code-unit rules. The cache key puts the two flags in the
// low bits: locale 5 with no-case gives 20 | 1 = 21. Entries are never removed, so returned
// pointers stay valid for the process. The mutex guards both lookup and insert.
const UCollator* GetCollator(std::uint32_t locale, TQvCompareDataOptions options) {
  if (locale == 0)
    return nullptr;
  const bool no_case = options.Contains(CO::coNoCase);
  const bool no_symbols = options.Contains(CO::coNoSymbols);
  static std::mutex mutex;
  static std::map<std::uint64_t, std::unique_ptr<UCollator, CollatorCloser>> cache;
  const std::uint64_t key =
      (static_cast<std::uint64_t>(locale) << 2) | (no_case ? 1u : 0u) | (no_symbols ? 2u : 0u);
  std::lock_guard<std::mutex> lock(mutex);
  auto it = cache.find(key);
  if (it != cache.end())
    return it->second.get();
  std::unique_ptr<UCollator, CollatorCloser> c(OpenCollator(locale, no_case, no_symbols));
  const UCollator* out = c.get();
  cache.emplace(key, std::move(c));
  return out;
}

// Descending order negates the result of the rule.
int CompareStrings(std::u16string_view a, std::u16string_view b, TQvCompareDataOptions options,
                   std::uint32_t locale) {
  int r = WideRule(GetCollator(locale, options), a, b, options);
  return options.Contains(CO::coDescending) ? -r : r;
}

int CompareStrings(std::string_view a, std::string_view b, TQvCompareDataOptions options,
                   std::uint32_t locale) {
  int r = AnsiRule(GetCollator(locale, options), a, b, options);
  return options.Contains(CO::coDescending) ? -r : r;
}

// Ascending puts nulls last unless coNullFirst is set: a value against null gives -1, or 1 with
// coNullFirst. Descending puts nulls first unless coDescNullLast is set. Two nulls are equal
// unless coNullsNotEqual, which makes them -1.
int CompareNulls(bool a_null, bool b_null, TQvCompareDataOptions o) {
  if (a_null && b_null)
    return o.Contains(CO::coNullsNotEqual) ? -1 : 0;
  const bool desc = o.Contains(CO::coDescending);
  if (!a_null) {  // value against null
    if (!desc)
      return o.Contains(CO::coNullFirst) ? 1 : -1;
    return o.Contains(CO::coDescNullLast) ? -1 : 1;
  }
  if (!desc)
    return o.Contains(CO::coNullFirst) ? -1 : 1;
  return o.Contains(CO::coDescNullLast) ? 1 : -1;
}

// Sort options never set coPartial or coNullsNotEqual.
TQvCompareDataOptions SortToCompareOptions(TQvSortOptions s) {
  using SO = TQvSortOption;
  TQvCompareDataOptions o;
  if (s.Contains(SO::soNoCase))
    o += CO::coNoCase;
  if (s.Contains(SO::soNullFirst))
    o += CO::coNullFirst;
  if (s.Contains(SO::soDescNullLast))
    o += CO::coDescNullLast;
  if (s.Contains(SO::soDescending))
    o += CO::coDescending;
  if (s.Contains(SO::soNoSymbols))
    o += CO::coNoSymbols;
  return o;
}

RowComparator::CompareFn RowComparator::PickCompare(const SlotDesc& d, bool searchable) {
  switch (d.data_type) {
    case DT::dtBoolean:
      return CmpBool;
    case DT::dtSByte:
      return CmpNum<std::int8_t>;
    case DT::dtInt16:
      return CmpNum<std::int16_t>;
    case DT::dtInt32:
      return CmpNum<std::int32_t>;
    case DT::dtInt64:
    // Currency is compared as the 64-bit integer it is stored as.
    case DT::dtCurrency:
      return CmpNum<std::int64_t>;
    case DT::dtByte:
      return CmpNum<std::uint8_t>;
    case DT::dtUInt16:
      return CmpNum<std::uint16_t>;
    case DT::dtUInt32:
      return CmpNum<std::uint32_t>;
    case DT::dtUInt64:
      return CmpNum<std::uint64_t>;
    case DT::dtSingle:
      return CmpSingle;
    case DT::dtDouble:
      return CmpDouble;
    case DT::dtExtended:
      return CmpExtended;
    case DT::dtBCD:
    case DT::dtFmtBCD:
      return CmpBcd;
    case DT::dtDateTime:
      return CmpDateTime;
    case DT::dtTime:
    case DT::dtDate:
      return CmpTimeDate;
    case DT::dtDateTimeStamp:
      return CmpTimeStamp;
    case DT::dtTimeIntervalFull:
    case DT::dtTimeIntervalYM:
    case DT::dtTimeIntervalDS:
      return CmpInterval;
    case DT::dtAnsiString:
    case DT::dtMemo:
    case DT::dtHMemo:
      return CmpAnsi;
    case DT::dtWideString:
    case DT::dtWideMemo:
    case DT::dtXML:
    case DT::dtWideHMemo:
      return CmpWide;
    case DT::dtByteString:
    case DT::dtBlob:
    case DT::dtHBlob:
    case DT::dtHBFile:
      return CmpBytes;
    case DT::dtGUID:
      return CmpGuid;
    case DT::dtObject:
      return CmpObject;
    default:
      return searchable ? CmpEqual : CmpUnsearchable;
  }
}

// Compares two buffers that share one slot layout; a collator is fetched only for string routines.
int CompareData(const SlotDesc& d, const std::byte* a, const std::byte* b,
                TQvCompareDataOptions options, std::uint32_t locale, bool searchable) {
  RowComparator::Column c;
  c.row_slot = &d;
  c.key_slot = &d;
  c.options = options;
  c.fn = RowComparator::PickCompare(d, searchable);
  c.locale = locale;
  c.collator = (c.fn == CmpWide || c.fn == CmpAnsi) ? GetCollator(locale, options) : nullptr;
  int r = c.fn(c, a, b);
  return options.Contains(CO::coDescending) ? -r : r;
}

// ---- RowComparator ------------------------------------------------------------------------------

RowComparator::RowComparator(const TQvDatSTable& table, const TQvDatSColumnSublist* columns,
                             const TQvDatSColumnSublist* descending,
                             const TQvDatSColumnSublist* no_case, std::int32_t count,
                             const TQvDatSTable& other_table,
                             const TQvDatSColumnSublist* other_columns,
                             TQvDatSRowVersion row_version, TQvDatSRowVersion key_version,
                             TQvCompareDataOptions options)
    : locale_(table.Locale()), row_version_(row_version), key_version_(key_version) {
  // Error 18 when other columns are named but own columns are not. n is the smallest of the own
  // column count, a non-negative count and the other side's count: 3 columns, count 2 and 5 other
  // columns give 2.
  if (other_columns != nullptr && columns == nullptr)
    ThrowQvError(kLayersDatS, {}, 18);
  const TQvDatSColumnList& own = table.Columns();
  const TQvDatSColumnList& oth = other_table.Columns();
  std::int32_t n = columns ? columns->Count() : own.Count();
  if (count >= 0 && count < n)
    n = count;
  std::int32_t limit = other_columns ? other_columns->Count() : oth.Count();
  if (n > limit)
    n = limit;
  auto contains = [](const TQvDatSColumnSublist* list, const TQvDatSColumn* c) {
    return list != nullptr && list->IndexOf(*c) >= 0;
  };
  cols_.reserve(static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n; ++i) {
    const TQvDatSColumn* a = columns ? &columns->ItemsI(i) : &own.ItemsI(i);
    const TQvDatSColumn* b = other_columns ? &other_columns->ItemsI(i) : &oth.ItemsI(i);
    // Paired columns must have the same type, or error 18 is thrown.
    if (a->DataType() != b->DataType())
      ThrowQvError(kLayersDatS, {}, 18);
    // Invariant columns are skipped, so they take no part in the order.
    if (IsInvariantType(a->DataType()))
      continue;
    Column c;
    c.row_slot = &a->Slot();
    c.key_slot = &b->Slot();
    c.row_index = a->Index();
    c.options = options;
    // The per-column lists only add flags to the shared options.
    if (contains(descending, a))
      c.options += CO::coDescending;
    if (contains(no_case, a))
      c.options += CO::coNoCase;
    c.fn = PickCompare(*c.row_slot, a->Attributes().Contains(TQvDataAttribute::caSearchable));
    c.locale = locale_;
    if (c.fn == CmpWide || c.fn == CmpAnsi)
      c.collator = GetCollator(locale_, c.options);
    cols_.push_back(c);
  }
}

// Keeps the pointer to the key row's buffer, which later comparisons read directly.
void RowComparator::SetKey(const TQvDatSRow& key) {
  key_buf_ = key.Buffer(key_version_);
}

// A null on either side goes to CompareNulls, which applies descending order itself, so only a
// value result is negated here.
int RowComparator::ComparePair(const Column& c, const std::byte* row_buf,
                               const std::byte* key_buf) const {
  const bool a_null = row_buf == nullptr || !SlotHasValue(*c.row_slot, row_buf);
  const bool b_null = key_buf == nullptr || !SlotHasValue(*c.key_slot, key_buf);
  if (a_null || b_null)
    return CompareNulls(a_null, b_null, c.options);
  int r = c.fn(c, SlotData(*c.row_slot, row_buf), SlotData(*c.key_slot, key_buf));
  return c.options.Contains(CO::coDescending) ? -r : r;
}

// The first column that differs decides; with no columns, or all equal, the result is 0.
int RowComparator::Compare(const std::byte* row_buf, const std::byte* key_buf) const {
  for (const Column& c : cols_) {
    int r = ComparePair(c, row_buf, key_buf);
    if (r != 0)
      return r;
  }
  return 0;
}

int RowComparator::CompareToKey(const TQvDatSRow& row) const {
  return Compare(row.Buffer(row_version_), key_buf_);
}

// Returns true only if every compared column equals the key, without building a full ordering
// result.
bool RowComparator::EqualsKey(const TQvDatSRow& row) const {
  const std::byte* row_buf = row.Buffer(row_version_);
  for (const Column& c : cols_) {
    const bool b_null = key_buf_ == nullptr || !SlotHasValue(*c.key_slot, key_buf_);
    // A whole string of another length never equals the key, null or not. Its length opens its
    // slot, while the null bits close the buffer a memory line or more away: a scan that
    // rejects most rows by length reads one line of each.
    if (!b_null && row_buf != nullptr && !c.options.Contains(CO::coPartial)) {
      const std::byte* a = SlotData(*c.row_slot, row_buf);
      const std::byte* b = SlotData(*c.key_slot, key_buf_);
      if ((c.fn == CmpWide &&
           ReadWideString(*c.row_slot, a).size() != ReadWideString(*c.key_slot, b).size()) ||
          (c.fn == CmpAnsi &&
           ReadAnsiString(*c.row_slot, a).size() != ReadAnsiString(*c.key_slot, b).size())) {
        return false;
      }
    }
    const bool a_null = row_buf == nullptr || !SlotHasValue(*c.row_slot, row_buf);
    if (a_null || b_null) {
      if (CompareNulls(a_null, b_null, c.options) != 0)
        return false;
      continue;
    }
    const std::byte* a = SlotData(*c.row_slot, row_buf);
    const std::byte* b = SlotData(*c.key_slot, key_buf_);
    // Exact equality of the row's key-length prefix settles a string column quickly. Otherwise,
    // without a collator and with case counting, a mismatch is final; in other cases the compare
    // routine decides.
    if (c.fn == CmpWide || c.fn == CmpAnsi) {
      const bool partial = c.options.Contains(CO::coPartial);
      if (c.fn == CmpWide) {
        std::u16string_view x = ReadWideString(*c.row_slot, a), y = ReadWideString(*c.key_slot, b);
        if (x.size() < y.size() || (!partial && x.size() != y.size()))
          return false;
        if (x.substr(0, y.size()) == y)
          continue;
      } else {
        std::string_view x = ReadAnsiString(*c.row_slot, a), y = ReadAnsiString(*c.key_slot, b);
        if (x.size() < y.size() || (!partial && x.size() != y.size()))
          return false;
        if (x.substr(0, y.size()) == y)
          continue;
      }
      if (c.collator == nullptr && !c.options.Contains(CO::coNoCase))
        return false;
    }
    if (c.fn(c, a, b) != 0)
      return false;
  }
  return true;
}

// Clones the collator into shared ownership; the clone is closed when the last owner goes.
std::shared_ptr<UCollator> CopyCollator(const UCollator* collator) {
  UErrorCode status = U_ZERO_ERROR;
  std::shared_ptr<UCollator> own(ucol_clone(collator, &status), CollatorCloser());
  if (U_FAILURE(status) || own == nullptr)
    throw Exception("Cannot copy the collator");
  return own;
}

// The copy starts with the cached collators; each string column gets its own clone, kept alive in
// copies, which must outlive the returned comparator.
RowComparator RowComparator::CopyForThread(std::vector<std::shared_ptr<UCollator>>& copies) const {
  RowComparator copy = *this;
  for (Column& c : copy.cols_) {
    if (c.collator == nullptr)
      continue;
    std::shared_ptr<UCollator> own = CopyCollator(c.collator);
    c.collator = own.get();
    copies.push_back(std::move(own));
  }
  return copy;
}

// Hints the cache with the first compared column's slot, where most comparisons begin.
void RowComparator::PrefetchRow(const TQvDatSRow& row) const {
  const std::byte* buf = row.Buffer(row_version_);
  if (buf != nullptr && !cols_.empty())
    __builtin_prefetch(SlotData(*cols_.front().row_slot, buf));
}

int RowComparator::CompareRows(const TQvDatSRow& a, const TQvDatSRow& b) const {
  return Compare(a.Buffer(row_version_), b.Buffer(row_version_));
}

// The comparator is built with other as its key, so the result orders row against other; both
// sides read the same version.
int CompareRows(const TQvDatSRow& row, const TQvDatSColumnSublist* columns,
                const TQvDatSColumnSublist* descending, const TQvDatSColumnSublist* no_case,
                std::int32_t count, const TQvDatSRow& other,
                const TQvDatSColumnSublist* other_columns, TQvDatSRowVersion version,
                TQvCompareDataOptions options) {
  RowComparator cmp(row.OwnerTable(), columns, descending, no_case, count, other.OwnerTable(),
                    other_columns, version, version, options);
  cmp.SetKey(other);
  return cmp.CompareToKey(row);
}

// Compares every column, in table order.
int CompareRows(const TQvDatSRow& row, const TQvDatSRow& other, TQvDatSRowVersion version,
                TQvCompareDataOptions options) {
  return CompareRows(row, nullptr, nullptr, nullptr, -1, other, nullptr, version, options);
}

// The data source's position is restored after both evaluations and also when one throws. Two
// strings of the same kind use the string rules, while mixed or non-string values go through
// VarCompare. Null or empty values go to CompareNulls.
int CompareRowsExp(IQvStanExpressionEvaluator& evaluator, const TQvDatSRow& row,
                   const TQvDatSRow& other, TQvCompareDataOptions options) {
  IntfPtr<IQvStanExpressionDataSource> ds = evaluator.EvaluatorDataSource();
  void* saved = ds->CurrentPosition();
  Variant a, b;
  try {
    ds->SetCurrentPosition(const_cast<TQvDatSRow*>(&row));
    a = evaluator.EvaluateValue();
    ds->SetCurrentPosition(const_cast<TQvDatSRow*>(&other));
    b = evaluator.EvaluateValue();
  } catch (...) {
    ds->SetCurrentPosition(saved);
    throw;
  }
  ds->SetCurrentPosition(saved);
  const bool a_null = a.IsNullOrEmpty(), b_null = b.IsNullOrEmpty();
  if (a_null || b_null)
    return CompareNulls(a_null, b_null, options);
  int r;
  const std::uint32_t locale = row.OwnerTable().Locale();
  if (a.Kind() == VariantKind::kUnicodeString && b.Kind() == VariantKind::kUnicodeString) {
    r = WideRule(GetCollator(locale, options), a.ToUnicodeString(), b.ToUnicodeString(), options);
  } else if (a.Kind() == VariantKind::kAnsiString && b.Kind() == VariantKind::kAnsiString) {
    r = AnsiRule(GetCollator(locale, options), a.ToAnsiString(), b.ToAnsiString(), options);
  } else {
    r = Sign(VarCompare(a, b));
  }
  return options.Contains(CO::coDescending) ? -r : r;
}

}  // namespace qv
