// The function registry and the built-in functions.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>

#include "platform/rtl/date_time.h"
#include "platform/rtl/sql_timestamp.h"
#include "platform/rtl/text_convert.h"
#include "support/expr_internal.h"
#include "support/expr_lexer.h"

namespace qv {
namespace {

using Scope = TQvExpressionScopeKind;
using DT = TQvDataType;
using Args = std::span<const Variant>;

// ----- string results keep the kind of their source: UTF-16 stays UTF-16, all else is ANSI.

bool IsWide(const Variant& v) {
  // Only a UTF-16 variant counts as wide. Every other string kind, and every non-string value
  // turned into text, yields an ANSI result through TextResult.
  return v.Kind() == VariantKind::kUnicodeString;
}

std::u16string TextOf(const Variant& v) {
  return v.ToUnicodeString();
}

// An empty text becomes Null rather than an empty string, so a string function whose result is
// empty, such as a trim that removes everything, returns Null. Otherwise the UTF-16 text is kept
// as it is or converted to ANSI, depending on `wide`.
Variant TextResult(std::u16string s, bool wide) {
  if (s.empty())
    return Variant::Null();
  if (wide)
    return Variant(std::move(s));
  return Variant::FromAnsi(Utf16ToAnsi(s));
}

void UpperCall(Args a, Variant& r, IQvStanExpressionEvaluator*) {
  if (a[0].IsBlank()) {
    r = Variant::Null();
    return;
  }
  // String arguments go to ExprUpperVariant, which keeps their string kind. Other values, such as
  // numbers, are turned into text and always come back as ANSI.
  if (a[0].Kind() == VariantKind::kAnsiString || IsWide(a[0])) {
    r = ExprUpperVariant(a[0]);
    return;
  }
  r = TextResult(ExprUpper(TextOf(a[0])), false);
}

void LowerCall(Args a, Variant& r, IQvStanExpressionEvaluator*) {
  if (a[0].IsBlank()) {
    r = Variant::Null();
    return;
  }
  r = TextResult(ExprLower(TextOf(a[0])), IsWide(a[0]));
}

// SUBSTRING(s, from[, count]): positions from 1, a negative `from` counts from the end.
void SubstringCall(Args a, Variant& r, IQvStanExpressionEvaluator*) {
  // The result starts as Null so that each early return below leaves Null: a blank argument, a
  // count of zero or less, or a start past the end.
  r = Variant::Null();
  if (a[0].IsBlank() || a[1].IsBlank())
    return;
  std::u16string s = TextOf(a[0]);
  const auto len = static_cast<std::int64_t>(s.size());
  std::int64_t from = a[1].ToInt64();
  // A negative start counts back from the end. For "abcdef" (len 6) and from = -2, from becomes 5.
  // The default count is 6, capped at 6 - 5 + 1 = 2, which gives "ef".
  if (from < 0)
    from += len + 1;
  // Starts of zero, or negatives reaching before the first character, are clamped to position 1
  // rather than rejected.
  if (from < 1)
    from = 1;
  std::int64_t count = len;
  if (a.size() > 2) {
    if (a[2].IsBlank())
      return;
    count = a[2].ToInt64();
    if (count <= 0)
      return;
  }
  if (from > len)
    return;
  // The count is capped so the slice never runs past the string. `from` is at least 1 and at most
  // len here, so the substr offset is in range.
  count = std::min(count, len - from + 1);
  r = TextResult(s.substr(static_cast<std::size_t>(from - 1), static_cast<std::size_t>(count)),
                 IsWide(a[0]));
}

enum class TrimSide { kBoth, kLeft, kRight };

// Shared by TRIM, TRIMLEFT and TRIMRIGHT. Without a second argument only spaces are dropped. With
// one, any character in that text is dropped: TRIM("xxaxx", "x") gives "a". A blank argument gives
// Null.
void Trim(Args a, Variant& r, TrimSide side) {
  r = Variant::Null();
  if (a[0].IsBlank())
    return;
  std::u16string chars;
  if (a.size() > 1) {
    if (a[1].IsBlank())
      return;
    chars = TextOf(a[1]);
  }
  auto drop = [&](char16_t c) {
    // The second argument is a set of characters, not a substring. Each end character is checked
    // for membership on its own.
    return a.size() > 1 ? chars.find(c) != std::u16string::npos : c == u' ';
  };
  std::u16string s = TextOf(a[0]);
  std::size_t begin = 0;
  std::size_t end = s.size();
  if (side != TrimSide::kRight) {
    while (begin < end && drop(s[begin]))
      ++begin;
  }
  if (side != TrimSide::kLeft) {
    // `end > begin` stops the right scan where the left scan stopped, so a string made only of
    // dropped characters ends empty and TextResult turns it into Null.
    while (end > begin && drop(s[end - 1]))
      --end;
  }
  r = TextResult(s.substr(begin, end - begin), IsWide(a[0]));
}

void TrimCall(Args a, Variant& r, IQvStanExpressionEvaluator*) {
  Trim(a, r, TrimSide::kBoth);
}
void TrimLeftCall(Args a, Variant& r, IQvStanExpressionEvaluator*) {
  Trim(a, r, TrimSide::kLeft);
}
void TrimRightCall(Args a, Variant& r, IQvStanExpressionEvaluator*) {
  Trim(a, r, TrimSide::kRight);
}

// ----- date parts

enum class Part { kYear, kMonth, kDay, kHour, kMinute, kSecond };

// One routine serves YEAR through SECOND. The template argument indexes the `parts` array below,
// so the order of the Part enumerators must match the order of that array.
template <Part P>
void DatePartCall(Args a, Variant& r, IQvStanExpressionEvaluator*) {
  if (a[0].IsBlank()) {
    r = Variant::Null();
    return;
  }
  int y, mo, d, h, mi, s, ms;
  if (a[0].Kind() == VariantKind::kSQLTimeStamp) {
    // A time stamp's own parts: a time of day read from a time column has no date.
    const TSQLTimeStamp ts = a[0].ToSQLTimeStamp();
    y = ts.Year;
    mo = ts.Month;
    d = ts.Day;
    h = ts.Hour;
    mi = ts.Minute;
    s = ts.Second;
  } else {
    // Values that are not time stamps are read as a date-time and split into calendar and clock
    // parts. The milliseconds are decoded but not returned by any part.
    DecodeDateTime(a[0].ToDateTime(), y, mo, d, h, mi, s, ms);
  }
  const int parts[] = {y, mo, d, h, mi, s};
  // For example, with Part::kMonth (index 1) and 2024-03-15, the result is 3.
  r = Variant(static_cast<std::uint16_t>(parts[static_cast<int>(P)]));
}

void GetDateCall(Args, Variant& r, IQvStanExpressionEvaluator*) {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t t = system_clock::to_time_t(now);
  std::tm local{};
  // The clock is read in local time, while the milliseconds come from the epoch count modulo 1000.
  localtime_r(&t, &local);
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  TDateTime date = EncodeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  TDateTime time =
      EncodeTime(local.tm_hour, local.tm_min, std::min(local.tm_sec, 59), static_cast<int>(ms));
  r = Variant::FromDateTime(date + time);
}

void DateCall(Args a, Variant& r, IQvStanExpressionEvaluator*) {
  if (a[0].IsBlank()) {
    r = Variant::Null();
    return;
  }
  TDateTime dt = a[0].IsString() ? StrToDateTime(a[0].ToString()) : a[0].ToDateTime();
  // trunc drops the fractional part, that is the time of day. A string argument is parsed into a
  // date-time first.
  r = Variant::FromDateTime(std::trunc(dt));
}

void TimeCall(Args a, Variant& r, IQvStanExpressionEvaluator*) {
  if (a[0].IsBlank()) {
    r = Variant::Null();
    return;
  }
  if (a[0].IsString()) {
    TDateTime dt = StrToDateTime(a[0].ToString());
    // A parsed string keeps only its fractional part, that is its time of day.
    r = Variant::FromDateTime(std::fabs(dt - std::trunc(dt)));
    return;
  }
  if (a[0].Kind() == VariantKind::kSQLTimeStamp) {
    const TSQLTimeStamp ts = a[0].ToSQLTimeStamp();
    r = Variant(EncodeTime(ts.Hour, ts.Minute, ts.Second, static_cast<int>(ts.Fractions)));
    return;
  }
  // For other values the fractional part is the time of day: 45000.75 gives 0.75.
  double v = a[0].ToDateTime();
  r = Variant(v - std::trunc(v));
}

// ----- file names

bool IsPathDelimiter(char16_t c) {
  return c == u'\\' || c == u'/' || c == u':';
}

// The file name without folder, split into base name and extension (with its dot).
void SplitFileName(std::u16string_view path, std::u16string_view& base, std::u16string_view& ext) {
  std::size_t start = path.size();
  // The scan goes back to the last '\', '/' or ':', so "C:\dir\f.txt" leaves the name "f.txt". The
  // drive colon counts as a delimiter too.
  while (start > 0 && !IsPathDelimiter(path[start - 1]))
    --start;
  std::u16string_view name = path.substr(start);
  // The last dot splits off the extension: "a.tar.gz" gives base "a.tar" and ext ".gz". ".cfg"
  // gives an empty base and ext ".cfg".
  std::size_t dot = name.rfind(u'.');
  if (dot == std::u16string_view::npos) {
    base = name;
    ext = {};
  } else {
    base = name.substr(0, dot);
    ext = name.substr(dot);
  }
}

void CmpFileNameCall(Args a, Variant& r, IQvStanExpressionEvaluator*) {
  if (a[0].IsBlank() || a[1].IsBlank()) {
    // A blank argument answers false, not Null, unlike the text functions above.
    r = Variant(false);
    return;
  }
  std::u16string x = TextOf(a[0]);
  std::u16string y = TextOf(a[1]);
  std::u16string_view xb, xe, yb, ye;
  SplitFileName(x, xb, xe);
  SplitFileName(y, yb, ye);
  // The extension is compared only when the first name has one. So "report" matches "REPORT.txt",
  // but "report.txt" does not match "report". Folders are ignored on both sides.
  r = Variant(ExprSameTextNoCase(xb, yb) && (xe.empty() || ExprSameTextNoCase(xe, ye)));
}

// Folder paths compare with "\" and "/" taken as the same delimiter.
std::u16string FolderKey(const Variant& v) {
  std::u16string s = TextOf(v);
  std::replace(s.begin(), s.end(), u'/', u'\\');
  // A trailing delimiter is added when missing, so "C:/data" and "c:\DATA\" both become keys
  // ending in "\" and compare equal ignoring case. An empty text becomes "\".
  if (s.empty() || s.back() != u'\\')
    s.push_back(u'\\');
  return s;
}

void CmpFilePathCall(Args a, Variant& r, IQvStanExpressionEvaluator*) {
  if (a[0].IsBlank() || a[1].IsBlank()) {
    r = Variant(false);
    return;
  }
  r = Variant(ExprSameTextNoCase(FolderKey(a[0]), FolderKey(a[1])));
}

// ----- aggregates: the values come from the data source; the routines answer their kind.

template <TQvAggregateKind K>
void AggregateCall(Args, Variant& r, IQvStanExpressionEvaluator*) {
  // The call answers only which aggregate it is, as an int32 of the kind.
  r = Variant(static_cast<std::int32_t>(K));
}

// One registry row, passed field by field to AddFunction. `families` holds one letter per argument
// position, for example "sii" for SUBSTRING's text, start and count.
struct BuiltIn {
  std::string_view name;
  Scope scope;
  std::int32_t scope_arg;
  DT type;
  std::int32_t type_arg;
  std::int32_t arg_min, arg_max;
  std::string_view families;
  TQvExpressionCall call;
};

// kArg and kFromArg are the unknown scope and data type. Rows that use kFromArg pass type_arg 0 (1
// for IIF), while rows with a fixed type pass -1.
constexpr Scope kArg = Scope::ckUnknown;
constexpr DT kFromArg = DT::dtUnknown;

// The table order is free, because AddFunction keeps the registry sorted by name. A name listed
// twice would make the manager's constructor throw.
const BuiltIn kBuiltIns[] = {
    {"UPPER", kArg, 0, kFromArg, 0, 1, 1, "s", UpperCall},
    {"LOWER", kArg, 0, kFromArg, 0, 1, 1, "s", LowerCall},
    {"SUBSTRING", kArg, 0, kFromArg, 0, 2, 3, "sii", SubstringCall},
    {"TRIM", kArg, 0, kFromArg, 0, 1, 2, "ss", TrimCall},
    {"TRIMLEFT", kArg, 0, kFromArg, 0, 1, 2, "ss", TrimLeftCall},
    {"TRIMRIGHT", kArg, 0, kFromArg, 0, 1, 2, "ss", TrimRightCall},
    {"YEAR", kArg, 0, DT::dtInt16, -1, 1, 1, "d", DatePartCall<Part::kYear>},
    {"MONTH", kArg, 0, DT::dtInt16, -1, 1, 1, "d", DatePartCall<Part::kMonth>},
    {"DAY", kArg, 0, DT::dtInt16, -1, 1, 1, "d", DatePartCall<Part::kDay>},
    {"HOUR", kArg, 0, DT::dtInt16, -1, 1, 1, "d", DatePartCall<Part::kHour>},
    {"MINUTE", kArg, 0, DT::dtInt16, -1, 1, 1, "d", DatePartCall<Part::kMinute>},
    {"SECOND", kArg, 0, DT::dtInt16, -1, 1, 1, "d", DatePartCall<Part::kSecond>},
    {"GETDATE", Scope::ckConst, 0, DT::dtDateTime, -1, 0, 0, "", GetDateCall},
    {"DATE", kArg, 0, DT::dtDateTime, -1, 1, 1, "d", DateCall},
    {"TIME", kArg, 0, DT::dtDateTime, -1, 1, 1, "d", TimeCall},
    {"CMPFILENAME", kArg, 0, DT::dtBoolean, -1, 2, 2, "ss", CmpFileNameCall},
    {"CMPFILEPATH", kArg, 0, DT::dtBoolean, -1, 2, 2, "ss", CmpFilePathCall},
    {"SUM", Scope::ckAgg, 0, DT::dtDouble, -1, 1, 1, "n", AggregateCall<TQvAggregateKind::akSum>},
    {"MIN", Scope::ckAgg, 0, kFromArg, 0, 1, 1, "*", AggregateCall<TQvAggregateKind::akMin>},
    {"MAX", Scope::ckAgg, 0, kFromArg, 0, 1, 1, "*", AggregateCall<TQvAggregateKind::akMax>},
    {"AVG", Scope::ckAgg, 0, DT::dtDouble, -1, 1, 1, "n", AggregateCall<TQvAggregateKind::akAvg>},
    {"COUNT", Scope::ckAgg, 0, DT::dtInt32, -1, 0, 1, "*",
     AggregateCall<TQvAggregateKind::akCount>},
    {"TFIRST", Scope::ckAgg, 0, kFromArg, 0, 1, 1, "*", AggregateCall<TQvAggregateKind::akFirst>},
    {"TLAST", Scope::ckAgg, 0, kFromArg, 0, 1, 1, "*", AggregateCall<TQvAggregateKind::akLast>},
    {"IIF", kArg, 1, kFromArg, 1, 3, 3, "b**", ExprIifCall},
};

std::string LowerAscii(std::string_view s) {
  std::string r(s);
  // Only ASCII A to Z are lowered, independent of locale.
  for (char& c : r) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return r;
}

int EncodingSlot(TQvEncoding e) {
  // ecDefault shares the ecUTF16 slot, so a collation set for one encoding is found under the
  // other.
  return static_cast<int>(e == TQvEncoding::ecDefault ? TQvEncoding::ecUTF16 : e);
}

template <class T>
auto LowerBoundByName(const std::vector<std::unique_ptr<T>>& list, const std::string& uc) {
  return std::lower_bound(
      list.begin(), list.end(), uc,
      [](const std::unique_ptr<T>& item, const std::string& key) { return item->Name < key; });
}

}  // namespace

void ExprIifCall(std::span<const Variant> args, Variant& result, IQvStanExpressionEvaluator*) {
  // A blank condition gives Null rather than the else branch.
  if (args[0].IsBlank()) {
    result = Variant::Null();
  } else {
    result = args[0].ToBoolean() ? args[1] : args[2];
  }
}

TQvExpressionCompare TQvExpressionCollation::GetCall(TQvEncoding encoding) const {
  return Calls[EncodingSlot(encoding)];
}

TQvExpressionManager::TQvExpressionManager() {
  // Room is reserved up front so that registering the built-ins does not reallocate the list
  // repeatedly.
  functions_.reserve(100);
  for (const BuiltIn& f : kBuiltIns) {
    AddFunction(f.name, f.scope, f.scope_arg, f.type, f.type_arg, f.arg_min, f.arg_max, f.families,
                f.call);
  }
  // IF copies IIF's entry, so it must run after the loop has registered IIF.
  AddSynonym("IIF", "IF");
}

void TQvExpressionManager::AddFunction(std::string_view name, TQvExpressionScopeKind scope_kind,
                                       std::int32_t scope_kind_arg, TQvDataType data_type,
                                       std::int32_t data_type_arg, std::int32_t arg_min,
                                       std::int32_t arg_max, std::string_view arg_type_families,
                                       TQvExpressionCall call) {
  auto desc = std::make_unique<TQvExpressionFunctionDesc>();
  desc->Name = ExprUpperAscii(name);
  desc->ScopeKind = scope_kind;
  desc->ScopeKindArg = scope_kind_arg;
  desc->DataType = data_type;
  desc->DataTypeArg = data_type_arg;
  desc->ArgMin = arg_min;
  desc->ArgMax = arg_max;
  desc->ArgTypeFamiles = LowerAscii(arg_type_families);
  desc->Call = call;
  // The insertion point keeps the list sorted. On a duplicate name the throw leaves the list
  // unchanged and the new entry is freed.
  auto it = LowerBoundByName(functions_, desc->Name);
  if (it != functions_.end() && (*it)->Name == desc->Name) {
    throw Exception("String list does not allow duplicates");
  }
  functions_.insert(it, std::move(desc));
}

void TQvExpressionManager::RemoveFunction(std::string_view name) {
  std::int32_t i = FindFunction(name);
  // An unknown name is ignored. An erase shifts every later entry down by one, so indexes obtained
  // earlier from FindFunction for later names no longer point at the same entry.
  if (i >= 0)
    functions_.erase(functions_.begin() + i);
}

std::int32_t TQvExpressionManager::FindFunction(std::string_view name) const {
  std::string uc = ExprUpperAscii(name);
  auto it = LowerBoundByName(functions_, uc);
  if (it == functions_.end() || (*it)->Name != uc)
    return -1;
  // Lookup ignores ASCII case, so "upper" and "Upper" both find UPPER. The result is the position
  // in the sorted list, or -1.
  return static_cast<std::int32_t>(it - functions_.begin());
}

const TQvExpressionFunctionDesc& TQvExpressionManager::GetFunctions(std::int32_t index) const {
  // at() throws for a bad index. A -1 from FindFunction becomes a huge size_t and also throws.
  return *functions_.at(static_cast<std::size_t>(index));
}

void TQvExpressionManager::AddSynonym(std::string_view name, std::string_view synonym) {
  std::int32_t i = FindFunction(name);
  if (i < 0)
    throw Exception("Function [" + std::string(name) + "] is not registered");
  // The entry is copied before AddFunction inserts into the same vector. The copy keeps the
  // values, and that insert may move the list's elements.
  TQvExpressionFunctionDesc copy = *functions_[static_cast<std::size_t>(i)];
  AddFunction(synonym, copy.ScopeKind, copy.ScopeKindArg, copy.DataType, copy.DataTypeArg,
              copy.ArgMin, copy.ArgMax, copy.ArgTypeFamiles, copy.Call);
  // Collations are copied only for these three encodings; ecDefault is covered through the shared
  // UTF-16 slot. If the synonym already exists, AddFunction throws before any collation is copied.
  for (TQvEncoding e : {TQvEncoding::ecUTF8, TQvEncoding::ecUTF16, TQvEncoding::ecANSI}) {
    std::int32_t c = FindCollation(name, e);
    if (c >= 0)
      AddCollation(synonym, e, GetCollations(c).GetCall(e));
  }
}

void TQvExpressionManager::AddCollation(std::string_view name, TQvEncoding encoding,
                                        TQvExpressionCompare call) {
  std::string uc = ExprUpperAscii(name);
  auto it = LowerBoundByName(collations_, uc);
  // The entry is created when the name is first seen. Later calls only fill or replace the slot of
  // their encoding.
  if (it == collations_.end() || (*it)->Name != uc) {
    auto c = std::make_unique<TQvExpressionCollation>();
    c->Name = uc;
    it = collations_.insert(it, std::move(c));
  }
  (*it)->Calls[EncodingSlot(encoding)] = call;
}

void TQvExpressionManager::RemoveCollation(std::string_view name, TQvEncoding encoding) {
  std::string uc = ExprUpperAscii(name);
  auto it = LowerBoundByName(collations_, uc);
  if (it == collations_.end() || (*it)->Name != uc)
    return;
  (*it)->Calls[EncodingSlot(encoding)] = nullptr;
  // The entry is dropped once every encoding slot is empty, so FindCollation never lists a name
  // that has no calls.
  if (std::all_of(std::begin((*it)->Calls), std::end((*it)->Calls),
                  [](TQvExpressionCompare f) { return f == nullptr; })) {
    collations_.erase(it);
  }
}

std::int32_t TQvExpressionManager::FindCollation(std::string_view name,
                                                 TQvEncoding encoding) const {
  std::string uc = ExprUpperAscii(name);
  auto it = LowerBoundByName(collations_, uc);
  // A name that is present but has no call for this encoding counts as not found.
  if (it == collations_.end() || (*it)->Name != uc || (*it)->GetCall(encoding) == nullptr) {
    return -1;
  }
  return static_cast<std::int32_t>(it - collations_.begin());
}

const TQvExpressionCollation& TQvExpressionManager::GetCollations(std::int32_t index) const {
  return *collations_.at(static_cast<std::size_t>(index));
}

TQvExpressionManager& ExpressionManager() {
  // The manager is built on the first call, built-ins and IF included, and every later caller
  // shares that same instance.
  static TQvExpressionManager manager;
  return manager;
}

}  // namespace qv
