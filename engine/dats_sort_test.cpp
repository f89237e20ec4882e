#include "engine/dats_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/dats_compare.h"
#include "engine/dats_row.h"
#include "engine/dats_table.h"

namespace qv {
namespace {

using CO = TQvCompareDataOption;
using DT = TQvDataType;

// A table whose values are built to trip a sort that decides on a short packed prefix of the
// leading column: many nulls, values sharing their first characters or high bits, long runs of
// one value, case and accent variants, extremes of the integer ranges.
std::unique_ptr<TQvDatSTable> MixedTable(std::uint32_t locale, int rows, std::uint32_t seed) {
  auto table = std::make_unique<TQvDatSTable>("T");
  table->SetLocale(locale);
  table->Columns().Add("W", DT::dtWideString).SetSize(24);
  table->Columns().Add("A", DT::dtAnsiString).SetSize(24);
  table->Columns().Add("I", DT::dtInt32);
  table->Columns().Add("L", DT::dtInt64);
  table->Columns().Add("Q", DT::dtUInt64);
  table->Columns().Add("S", DT::dtInt16);
  table->Columns().Add("D", DT::dtDouble);
  table->Columns().Add("B", DT::dtBoolean);
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::u16string wide_heads[] = {u"",     u"abc",  u"abcd",      u"abcdefg",   u"ABCD",
                                       u"abcD", u"Abcd", u"\u00E9tat", u"\u00C9tat", u"a b",
                                       u"a-b",  u"zz",   u"abcdefgh",  u"abcdab",    u"abcdba"};
  const std::u16string wide_tails[] = {u"", u"a", u"A", u"b", u" ", u"-", u"\u00E9", u"z", u"aa"};
  const std::string ansi_heads[] = {"",          "abc",       "abcdefg", "ABCDEFG", "abcdefgh",
                                    "\xE9t\xE9", "\xC9T\xC9", "a b",     "zz"};
  const std::string ansi_tails[] = {"", "a", "A", "b", " ", "\xE9", "\xC9", "z"};
  const std::int32_t ints[] = {0,
                               1,
                               -1,
                               7,
                               std::numeric_limits<std::int32_t>::min(),
                               std::numeric_limits<std::int32_t>::max(),
                               256,
                               255,
                               -256};
  // Pairs differing only in their low byte, and the two ends of the range.
  const std::int64_t longs[] = {0x100,
                                0x1FF,
                                0x180,
                                -0x100,
                                -0x1FF,
                                0,
                                std::numeric_limits<std::int64_t>::min(),
                                std::numeric_limits<std::int64_t>::max(),
                                0x7FFFFFFFFFFFFF00};
  const std::uint64_t ulongs[] = {
      0, 1, 0xFF, 0x100, ~std::uint64_t{0}, ~std::uint64_t{0} - 1, std::uint64_t{1} << 63};
  for (int i = 0; i < rows; ++i) {
    auto row = table->NewRow();
    // One value repeated over a long run of rows.
    const bool run = pick(5) == 0;
    auto null_or = [&](int column, Variant v) {
      row->SetData(column, pick(9) == 0 ? Variant::Null() : std::move(v));
    };
    null_or(0, Variant(run ? std::u16string(u"abcdefg")
                           : wide_heads[pick(15)] + wide_tails[pick(9)] + wide_tails[pick(9)]));
    null_or(1, Variant::FromAnsi(run ? std::string("abcdefgh")
                                     : ansi_heads[pick(9)] + ansi_tails[pick(8)]));
    null_or(2, Variant(run ? 7 : ints[pick(9)]));
    null_or(3, Variant(static_cast<long long>(longs[pick(9)])));
    null_or(4, Variant(static_cast<unsigned long long>(ulongs[pick(7)])));
    null_or(5, Variant(static_cast<short>(pick(5) - 2)));
    // Well apart, so the tolerance never makes the order intransitive.
    null_or(6, Variant(0.5 * (pick(7) - 3)));
    null_or(7, Variant(pick(2) == 0));
    table->Rows().Add(std::move(row));
  }
  return table;
}

struct SortCase {
  const char* what;
  std::uint32_t locale;
  const char* columns;  // sublist names with :D / :N flags
  TQvCompareDataOptions options;
  bool tie_break;
  int rows = 700;  // enough rows take the two-thread path of collated columns
};

// The sort must give exactly the order of the row comparator itself. With the row-id tie
// break that order is total, so a plain stable sort is the reference; without it the engine's
// own quicksort over the same comparator is (ties then stay where that algorithm leaves them).
TEST(SortRows, MatchesTheRowComparatorOnMixedData) {
  const TQvCompareDataOptions none;
  const TQvCompareDataOptions null_first{CO::coNullFirst};
  const TQvCompareDataOptions desc_null_last{CO::coDescending, CO::coDescNullLast};
  const TQvCompareDataOptions no_case{CO::coNoCase};
  const TQvCompareDataOptions no_symbols{CO::coNoSymbols};
  const SortCase cases[] = {
      {"wide code units", 0, "W;I", none, true},
      {"wide code units, nulls first", 0, "W;L", null_first, true},
      {"wide code units descending", 0, "W:D;I", none, true},
      {"wide folded case", 0, "W:N;A", none, true},
      {"wide folded case, all descending", 0, "W;S", {CO::coNoCase, CO::coDescending}, true},
      {"wide collated", 1024, "W;I", none, true},
      {"wide collated descending, nulls last", 1024, "W;A", desc_null_last, true},
      {"wide collated without case", 1024, "W:N;I:D", none, true},
      {"wide collated without symbols", 1024, "W;L", no_symbols, true},
      {"ansi code units", 0, "A;W", none, true},
      {"ansi folded case descending", 0, "A:D;I", no_case, true},
      {"ansi collated", 1024, "A;W", null_first, true},
      {"int32 then collated", 1024, "I;W", none, true},
      {"int32 descending", 0, "I:D;S", desc_null_last, true},
      {"int64 low bytes", 0, "L;I", none, true},
      {"int64 descending", 0, "L:D;W", null_first, true},
      {"uint64 high values", 0, "Q;I", none, true},
      {"int16 then double", 0, "S;D;W", none, true},
      {"double leading", 0, "D;L", null_first, true},
      {"boolean leading", 1024, "B:D;W;I", none, true},
      {"wide without tie break", 0, "W", none, false},
      {"collated without tie break", 1024, "W;B", null_first, false},
      {"int32 without tie break", 0, "I:D", none, false},
      // A partial compare is not a strict order: only the same quicksort run is a reference.
      {"wide partial", 0, "W;I", {CO::coPartial}, false},
      {"ansi partial", 0, "A", {CO::coPartial, CO::coNoCase}, false},
      // Two nulls that never compare equal: the comparator is no strict order there either.
      {"collated, nulls unequal", 1024, "W", {CO::coNullsNotEqual}, false},
      {"collated second column, nulls unequal", 1024, "I;A", {CO::coNullsNotEqual}, false},
      {"collated on two threads", 1024, "W;A:D", null_first, true, 40000},
      {"collated descending on two threads", 1024, "A:D;I", none, false, 40000},
  };
  std::uint32_t seed = 1;
  for (const SortCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<TQvDatSTable> table = MixedTable(c.locale, c.rows, seed++);
    TQvDatSColumnSublist cols, no_case_cols, desc_cols;
    cols.Fill(table->Columns(), c.columns, &no_case_cols, &desc_cols);
    RowComparator cmp(*table, &cols, &desc_cols, &no_case_cols, -1, *table, &cols,
                      TQvDatSRowVersion::rvDefault, TQvDatSRowVersion::rvDefault, c.options);
    std::vector<TQvDatSRow*> rows(table->Rows().Items().begin(), table->Rows().Items().end());
    std::shuffle(rows.begin(), rows.end(), std::mt19937(seed));
    std::vector<TQvDatSRow*> expected = rows;
    if (c.tie_break) {
      std::stable_sort(expected.begin(), expected.end(), [&](TQvDatSRow* a, TQvDatSRow* b) {
        const int r = cmp.CompareRows(*a, *b);
        return r != 0 ? r < 0 : a->RowID() < b->RowID();
      });
    } else {
      QvSort(std::span<TQvDatSRow*>(expected),
             [&](TQvDatSRow* a, TQvDatSRow* b) { return cmp.CompareRows(*a, *b); });
    }
    SortRows(rows, cmp, c.tie_break);
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i] != expected[i]) {
        ADD_FAILURE() << "first difference at " << i << ": row id " << rows[i]->RowID()
                      << ", expected " << expected[i]->RowID();
        break;
      }
    }
  }
}

// Short and degenerate inputs, and a sort on no column at all (the row-id order).
TEST(SortRows, EdgeSizesAndNoColumns) {
  std::unique_ptr<TQvDatSTable> table = MixedTable(0, 6, 99);
  TQvDatSColumnSublist cols;
  cols.Fill(table->Columns(), "W");
  RowComparator cmp(*table, &cols, nullptr, nullptr, -1, *table, &cols,
                    TQvDatSRowVersion::rvDefault, TQvDatSRowVersion::rvDefault, {});
  std::vector<TQvDatSRow*> none;
  SortRows(none, cmp, true);
  EXPECT_TRUE(none.empty());
  std::vector<TQvDatSRow*> one{&table->Rows().GetItemsI(3)};
  SortRows(one, cmp, true);
  EXPECT_EQ(one[0], &table->Rows().GetItemsI(3));

  RowComparator by_nothing(*table, &cols, nullptr, nullptr, 0, *table, &cols,
                           TQvDatSRowVersion::rvDefault, TQvDatSRowVersion::rvDefault, {});
  ASSERT_EQ(by_nothing.ColumnCount(), 0);
  std::vector<TQvDatSRow*> rows(table->Rows().Items().rbegin(), table->Rows().Items().rend());
  SortRows(rows, by_nothing, true);
  for (std::size_t i = 1; i < rows.size(); ++i)
    EXPECT_LT(rows[i - 1]->RowID(), rows[i]->RowID());
}

}  // namespace
}  // namespace qv
