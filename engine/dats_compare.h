#pragma once
// Value and row comparison of the engine: how two values of a column compare (per data type,
// with tolerances, case, locale, partial keys and descending order), how nulls order, and the
// row comparator that sorts and searches use.
//
//   RowComparator cmp(table, nullptr, nullptr, nullptr, -1, table, nullptr,
//                     TQvDatSRowVersion::rvDefault, TQvDatSRowVersion::rvDefault, {});
//   cmp.SetKey(key_row);            // the key's values are read once (the compare cache)
//   int sign = cmp.CompareToKey(row);
//
// Strings. With locale 0 strings compare by code unit (case folded per code unit with
// coNoCase). Any other locale id goes through an ICU collator, one per (locale, flags),
// made on first use and kept for the process (guarded by a mutex; the collators themselves are
// used read-only). The locale id is a Windows-style LCID: ICU's uloc_getLocaleForLCID maps
// it; 1024 (the user default) and ids ICU does not know use ICU's root collation. The compare
// flags map to collator attributes:
//   (none)                  strength tertiary, alternate non-ignorable
//   coNoCase                strength secondary (case ignored, accents kept)
//   coNoSymbols             strength primary + case level on, alternate shifted with the
//                           maximum variable at currency symbols (spaces, punctuation, symbols
//                           and currency signs ignored; accents, i.e. non-spacing marks, ignored;
//                           case kept)
//   coNoCase + coNoSymbols  strength primary, alternate shifted, maximum variable as above
// Collators run in plain sort mode: hyphen and apostrophe are ordinary symbols.
// After the collator (or the ordinal compare of the common prefix) says equal, the lengths
// decide: the shorter value is less, except that with coPartial a longer row value matches a
// shorter key.
//
// Thread safety: comparators are used by one thread (CopyForThread makes one for another); the
// collator cache may be shared.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/dats_column.h"
#include "engine/dats_object.h"
#include "engine/dats_types.h"
#include "platform/rtl/intf.h"
#include "support/data_type.h"

struct UCollator;

namespace qv {

class IQvStanExpressionEvaluator;
class TQvDatSRow;
class TQvDatSTable;

// One compared column of a search: the key value read once (vocabulary of the compare cache).
struct TQvDatSCompareRowsCacheItem {
  const std::byte* FpBuff = nullptr;  // the key's slot
  std::uint32_t FLen = 0;
  TQvCompareDataOptions FOpts;
  bool FIsNull = true;
  bool FInit = false;
};

// The collator for `locale` and the flags coNoCase / coNoSymbols of `options`; nullptr for
// locale 0. Made once per (locale, flags) and kept.
const UCollator* GetCollator(std::uint32_t locale, TQvCompareDataOptions options);
// A copy of `collator` for use on another thread. Throws when it cannot be made.
std::shared_ptr<UCollator> CopyCollator(const UCollator* collator);

// The case folding of coNoCase at locale 0: a UTF-16 code unit, and a windows-1252 byte.
char16_t UpperUnit(char16_t ch);
unsigned char UpperByte(unsigned char ch);

// The order of the first `count` code units of `a` and `b` (both at least that long), compared
// as numbers: -1, 0 or 1. Locale 0 with case kept.
int CompareCodeUnits(const char16_t* a, const char16_t* b, std::size_t count);

// The string rule for UTF-16 and 8-bit (ANSI code page) values: `a` the row value, `b` the key.
int CompareStrings(std::u16string_view a, std::u16string_view b, TQvCompareDataOptions options,
                   std::uint32_t locale);
int CompareStrings(std::string_view a, std::string_view b, TQvCompareDataOptions options,
                   std::uint32_t locale);

// The sign of slot `a` against slot `b` of a column described by `d` (both hold values), with
// coDescending applied. `searchable`: the column has caSearchable (types without comparison
// raise error 20 naming the column otherwise, else compare equal).
int CompareData(const SlotDesc& d, const std::byte* a, const std::byte* b,
                TQvCompareDataOptions options, std::uint32_t locale, bool searchable = true);

// The null rule: the sign for a pair where at least one side is null.
int CompareNulls(bool a_null, bool b_null, TQvCompareDataOptions options);

// Sort options as compare options (soUnique and soPrimary give nothing).
TQvCompareDataOptions SortToCompareOptions(TQvSortOptions options);

// Compares rows of one table (the "row side": list rows, read in one version) with a key row
// (possibly of another table, read in its own version) over paired columns. Built once per
// operation: the type of each pair is resolved here, so a comparison makes one indirect call
// per column and reads typed values straight from the row buffers.
class RowComparator {
 public:
  // `columns` nullptr: all columns of `table`; `other_columns` nullptr: the same indexes of
  // `other_table`. `count` -1: all of `columns`, cut to the other side's length. Columns in
  // `descending` add coDescending, in `no_case` coNoCase. Error 18 when a list of the other
  // side is given without one for this side, or when paired columns differ in type.
  RowComparator(const TQvDatSTable& table, const TQvDatSColumnSublist* columns,
                const TQvDatSColumnSublist* descending, const TQvDatSColumnSublist* no_case,
                std::int32_t count, const TQvDatSTable& other_table,
                const TQvDatSColumnSublist* other_columns, TQvDatSRowVersion row_version,
                TQvDatSRowVersion key_version, TQvCompareDataOptions options);

  std::int32_t ColumnCount() const { return static_cast<std::int32_t>(cols_.size()); }
  // Binds the key row: its buffer is read once per bind (coCache semantics).
  void SetKey(const TQvDatSRow& key);
  // The sign of `row` against the bound key.
  int CompareToKey(const TQvDatSRow& row) const;
  // True when `row` equals the bound key (the same answer as CompareToKey() == 0). String
  // columns settle most pairs without the collator: different lengths are never equal (a
  // partial key: a row value shorter than the key), identical code units always are.
  bool EqualsKey(const TQvDatSRow& row) const;
  // A copy for use on another thread, alongside this one: each collator it uses is a copy of
  // its own, kept alive by `copies` (which must outlive it). Throws when a collator cannot be
  // copied.
  RowComparator CopyForThread(std::vector<std::shared_ptr<UCollator>>& copies) const;
  // Asks the memory system for the part of `row`'s buffer that EqualsKey reads first, so that
  // a scan can fetch rows ahead of the one it compares.
  void PrefetchRow(const TQvDatSRow& row) const;
  // Compares two rows of the row side (both read in the row version), e.g. to sort.
  // REQUIRES: the key side is the row side's own table and column list.
  int CompareRows(const TQvDatSRow& a, const TQvDatSRow& b) const;
  // The sign of a row buffer against a key buffer (either may be nullptr: all null).
  int Compare(const std::byte* row_buf, const std::byte* key_buf) const;
  // The sign of one column pair (index into Columns()).
  int ComparePair(std::size_t i, const std::byte* row_buf, const std::byte* key_buf) const {
    return ComparePair(cols_[i], row_buf, key_buf);
  }

  // Per pair: the row side's column, its type and the compare routine.
  struct Column;
  // Compares two non-null slots (row side first); coDescending is applied by the caller.
  using CompareFn = int (*)(const Column& c, const std::byte* a, const std::byte* b);
  struct Column {
    const SlotDesc* row_slot = nullptr;
    const SlotDesc* key_slot = nullptr;
    std::int32_t row_index = -1;
    TQvCompareDataOptions options;
    CompareFn fn = nullptr;
    const UCollator* collator = nullptr;  // string types at a locale other than 0
    std::uint32_t locale = 0;
  };
  // The routine for a column of `d`'s type (`searchable`: caSearchable).
  static CompareFn PickCompare(const SlotDesc& d, bool searchable);
  const std::vector<Column>& Columns() const { return cols_; }
  std::uint32_t Locale() const { return locale_; }
  TQvDatSRowVersion RowVersion() const { return row_version_; }

 private:
  int ComparePair(const Column& c, const std::byte* row_buf, const std::byte* key_buf) const;

  std::vector<Column> cols_;
  std::uint32_t locale_ = 0;
  TQvDatSRowVersion row_version_;
  TQvDatSRowVersion key_version_;
  const std::byte* key_buf_ = nullptr;
};

// Compares `row` with `other` column by column (see RowComparator); -1/0/1.
int CompareRows(const TQvDatSRow& row, const TQvDatSColumnSublist* columns,
                const TQvDatSColumnSublist* descending, const TQvDatSColumnSublist* no_case,
                std::int32_t count, const TQvDatSRow& other,
                const TQvDatSColumnSublist* other_columns, TQvDatSRowVersion version,
                TQvCompareDataOptions options);
// All columns, no lists.
int CompareRows(const TQvDatSRow& row, const TQvDatSRow& other, TQvDatSRowVersion version,
                TQvCompareDataOptions options);

// Compares the values of a prepared expression for `row` and for `other` (the evaluator's
// data source is positioned on each in turn and cleared afterwards).
int CompareRowsExp(IQvStanExpressionEvaluator& evaluator, const TQvDatSRow& row,
                   const TQvDatSRow& other, TQvCompareDataOptions options);

}  // namespace qv
