/*
 * Unit tests of the comparison layer: CompareData over number, time, GUID and byte-string slots,
 * CompareStrings at locale 0 and through a collator, the null order of CompareNulls, QvSort
 * against std::sort, and SortRows against a direct RowComparator sort. The last tests check two
 * errors: error 18 for a column pair of different types, and error 20 for a type without order on
 * a column that is not searchable. Slot builds a raw one-column buffer, so CompareData can run
 * without a table; the row tests build a TQvDatSTable and use its rows.
 */
#include "engine/dats_compare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/dats_row.h"
#include "engine/dats_sort.h"
#include "engine/dats_table.h"
#include "support/exception.h"

namespace qv {
namespace {

using CO = TQvCompareDataOption;
using DT = TQvDataType;

// A slot of type `t` holding `value` (raw bytes), laid out like a one-column row.
struct Slot {
  // The description has width 20 and the given scale. The buffer ends one byte past the null
  // flag's offset, so it holds the whole slot as MakeSlotDesc lays it out.
  explicit Slot(DT t, std::int32_t scale = 0) {
    desc = MakeSlotDesc(t, 20, 0, scale, false, nullptr);
    buf.resize(desc.null_offset + 1);
  }
  template <class T>
  Slot& Set(T v) {
    // Copies the raw bytes of `v` to the start of the slot. The width comes from T, so a dtSingle
    // value must be passed as a float (see the cast below).
    std::memcpy(buf.data(), &v, sizeof(T));
    return *this;
  }
  const std::byte* data() const { return buf.data(); }
  SlotDesc desc;
  std::vector<std::byte> buf;
};

// One CompareData case. Both values are held as doubles and narrowed to float for dtSingle;
// `expected` is the sign without coDescending.
struct NumCase {
  const char* what;
  DT type;
  double a, b;
  std::int32_t scale;
  int expected;
};

TEST(CompareData, FloatAndTimeTolerances) {
  // The date-time cases as the test expects them: at scale 1000, 36000200 against 36000900 (a gap
  // of 700) is equal and against 36001300 (a gap of 1100) is less; without a scale, a gap of 0.05
  // is equal and a gap of 0.2 is less.
  const NumCase cases[] = {
      {"double within 1e-13", DT::dtDouble, 1.0, 1.0 + 1e-15, 0, 0},
      {"double beyond 1e-13", DT::dtDouble, 1.0, 1.0 + 1e-12, 0, -1},
      {"single within 1e-5", DT::dtSingle, 1.0, 1.000005, 0, 0},
      // The difference is formed in single precision: about 1.0014e-5, above the bound.
      {"single beyond 1e-5", DT::dtSingle, 1.00001, 1.0, 0, 1},
      {"date-time within scale", DT::dtDateTime, 36000200.0, 36000900.0, 1000, 0},
      {"date-time beyond scale", DT::dtDateTime, 36000200.0, 36001300.0, 1000, -1},
      {"date-time without scale", DT::dtDateTime, 36000200.0, 36000200.05, 0, 0},
      {"date-time tenth of a ms", DT::dtDateTime, 36000200.0, 36000200.2, 0, -1},
  };
  for (const NumCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Only `a`'s description goes to CompareData, so both slots must share type and scale.
    Slot a(c.type, c.scale), b(c.type, c.scale);
    // A dtSingle slot is read as a 4-byte float; writing the double would put 8 bytes there and
    // compare the wrong bits.
    if (c.type == DT::dtSingle) {
      a.Set(static_cast<float>(c.a));
      b.Set(static_cast<float>(c.b));
    } else {
      a.Set(c.a);
      b.Set(c.b);
    }
    EXPECT_EQ(CompareData(a.desc, a.data(), b.data(), {}, 0), c.expected);
    // coDescending must negate the sign exactly: 1 becomes -1, -1 becomes 1 and 0 stays 0.
    EXPECT_EQ(CompareData(a.desc, a.data(), b.data(), {CO::coDescending}, 0), -c.expected);
  }
}

TEST(CompareData, IntegersGuidsAndBytes) {
  Slot u1(DT::dtUInt32), u2(DT::dtUInt32);
  u1.Set(0xFFFFFFFFu);
  u2.Set(1u);
  // 0xFFFFFFFF ranks above 1 only when read unsigned; read as int32 it would be -1, and the
  // expected sign would be -1.
  EXPECT_EQ(CompareData(u1.desc, u1.data(), u2.data(), {}, 0), 1);  // unsigned order
  Slot i1(DT::dtInt32), i2(DT::dtInt32);
  i1.Set(-1);
  i2.Set(1);
  EXPECT_EQ(CompareData(i1.desc, i1.data(), i2.data(), {}, 0), -1);
  // At scale 1000 the test expects the times 1000 and 1999 to compare equal.
  Slot t1(DT::dtTime, 1000), t2(DT::dtTime, 1000);
  t1.Set(std::int32_t{1000});
  t2.Set(std::int32_t{1999});
  EXPECT_EQ(CompareData(t1.desc, t1.data(), t2.data(), {}, 0), 0);

  // GUID: the first 32-bit part decides before the bytes that follow.
  Slot g1(DT::dtGUID), g2(DT::dtGUID);
  // On a little-endian machine the first 32-bit parts read 1 and 0x01000000, so `a` is less. A
  // byte-by-byte compare would call `a` greater at byte 0, and byte 8 (0xFF against 0x00) also
  // favours `a`, so the expected -1 shows that the first part decides, as a number.
  std::uint8_t a[16] = {0x01, 0, 0, 0x00, 0, 0, 0, 0, 0xFF};
  std::uint8_t b[16] = {0x00, 0, 0, 0x01, 0, 0, 0, 0, 0x00};
  std::memcpy(g1.buf.data(), a, 16);
  std::memcpy(g2.buf.data(), b, 16);
  EXPECT_EQ(CompareData(g1.desc, g1.data(), g2.data(), {}, 0), -1);

  // Byte strings: unsigned bytes; an equal prefix makes the shorter value less.
  Slot s1(DT::dtByteString), s2(DT::dtByteString);
  // Each slot: the length, the distance to the bytes (in 2-byte units), then the bytes.
  const std::uint8_t x[] = {2, 0, 2, 0, 0x80, 0x01}, y[] = {3, 0, 2, 0, 0x80, 0x01, 0x00};
  // `x` holds two bytes and `y` holds the same two bytes plus a trailing 0x00: the prefix is
  // equal, so the shorter value ranks below in both directions.
  std::memcpy(s1.buf.data(), x, sizeof(x));
  std::memcpy(s2.buf.data(), y, sizeof(y));
  EXPECT_EQ(CompareData(s1.desc, s1.data(), s2.data(), {}, 0), -1);
  EXPECT_EQ(CompareData(s2.desc, s2.data(), s1.data(), {}, 0), 1);
}

// `row` is the first argument to CompareStrings and `key` the second; the order matters because
// coPartial lets only a longer row value match.
struct StrCase {
  const char* what;
  std::u16string row, key;
  TQvCompareDataOptions options;
  std::uint32_t locale;
  int expected;
};

TEST(CompareStrings, OrdinalAndCollatedRules) {
  // At locale 0, 'a' (0x61) ranks above 'B' (0x42); with coNoCase both fold to upper case, and 'A'
  // (0x41) ranks below 'B'. At locale 1024 the root collation puts a before B, and at tertiary
  // strength lower case before upper, hence "abc" < "ABC".
  const StrCase cases[] = {
      {"ordinal: a above B", u"a", u"B", {}, 0, 1},
      {"ordinal no case: a below B", u"a", u"B", {CO::coNoCase}, 0, -1},
      {"ordinal no case equal", u"Larkmoor", u"LARKMOOR", {CO::coNoCase}, 0, 0},
      {"partial prefix matches", u"Larkmoor", u"Lark", {CO::coPartial}, 0, 0},
      {"without partial the longer is greater", u"Larkmoor", u"Lark", {}, 0, 1},
      {"row shorter than key is less", u"Lar", u"Lark", {CO::coPartial}, 0, -1},
      {"collated: a below B", u"a", u"B", {}, 1024, -1},
      {"collated case differs", u"abc", u"ABC", {}, 1024, -1},
      {"collated no case", u"abc", u"ABC", {CO::coNoCase}, 1024, 0},
      {"collated no case keeps accents", u"resume", u"r\u00E9sum\u00E9", {CO::coNoCase}, 1024, -1},
      {"collated no symbols drops symbols and accents",
       u"co-op",
       u"Co'\u00F6p",
       {CO::coNoSymbols, CO::coNoCase},
       1024,
       0},
      {"collated no symbols keeps case", u"co-op", u"CO'OP", {CO::coNoSymbols}, 1024, -1},
      {"no symbols, equal collation, longer row", u"co-op", u"coop", {CO::coNoSymbols}, 1024, 1},
      {"collated partial", u"Larkmoor Ltd", u"larkmoor", {CO::coPartial, CO::coNoCase}, 1024, 0},
      {"equal collation, shorter is less", u"coop", u"co-op", {CO::coNoSymbols}, 1024, -1},
      {"no symbols ignores math and currency signs", u"a+b$", u"a=b~", {CO::coNoSymbols}, 1024, 0},
      {"no symbols ignores a bar", u"x|y", u"x+y", {CO::coNoSymbols, CO::coNoCase}, 1024, 0},
      {"symbols count without the option", u"a+b", u"a=b", {}, 1024, -1},
  };
  // Lengths decide after an equal compare: "co-op" and "coop" collate equal under coNoSymbols, so
  // the lengths 5 and 4 give 1 one way and -1 the other. coPartial accepts only a longer row:
  // "Lar" against key "Lark" stays -1.
  for (const StrCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CompareStrings(c.row, c.key, c.options, c.locale), c.expected);
  }
  // 8-bit strings follow the same rule (ANSI bytes).
  EXPECT_EQ(CompareStrings(std::string_view("a"), std::string_view("B"), {}, 0), 1);
  EXPECT_EQ(CompareStrings(std::string_view("a"), std::string_view("B"), {CO::coNoCase}, 0), -1);
  EXPECT_EQ(CompareStrings(std::string_view("a"), std::string_view("B"), {}, 1024), -1);
}

// Nulls sort last by default (a value against a null gives -1). coNullFirst and coDescending each
// flip that order, while coDescNullLast keeps nulls last under coDescending. Two nulls are equal
// unless coNullsNotEqual is set, which gives -1.
TEST(CompareNulls, OrderByOptions) {
  struct Case {
    bool a_null, b_null;
    TQvCompareDataOptions o;
    int expected;
  } cases[] = {
      {false, true, {}, -1},
      {false, true, {CO::coNullFirst}, 1},
      {false, true, {CO::coDescending}, 1},
      {false, true, {CO::coDescending, CO::coDescNullLast}, -1},
      {true, false, {}, 1},
      {true, false, {CO::coNullFirst}, -1},
      {true, false, {CO::coDescending}, -1},
      {true, false, {CO::coDescending, CO::coDescNullLast}, 1},
      {true, true, {}, 0},
      {true, true, {CO::coNullsNotEqual}, -1},
  };
  for (const Case& c : cases) {
    // The cases have no names, so the trace prints both null flags and the option bits.
    SCOPED_TRACE(testing::Message() << c.a_null << c.b_null << " opts " << c.o.Bits());
    EXPECT_EQ(CompareNulls(c.a_null, c.b_null, c.o), c.expected);
  }
}

// Random inputs of several lengths use only ten distinct values, so there are many duplicates.
// Runs of 5000 add sorted, reversed, all-equal and rising-then-falling inputs. QvSort with a
// three-way comparator must produce exactly std::sort's result.
TEST(QvSort, MatchesStdSortOnAwkwardInputs) {
  std::mt19937 rng(7);
  std::vector<std::vector<int>> inputs;
  for (int n : {0, 1, 2, 5, 6, 7, 50, 1000}) {
    std::vector<int> v(static_cast<std::size_t>(n));
    for (int& x : v)
      x = static_cast<int>(rng() % 10);  // many duplicates
    inputs.push_back(v);
  }
  std::vector<int> sorted(5000), reversed(5000), equal(5000, 3), organ(5000);
  for (int i = 0; i < 5000; ++i) {
    sorted[static_cast<std::size_t>(i)] = i;
    reversed[static_cast<std::size_t>(i)] = 5000 - i;
    // The organ-pipe input rises from 0 to 2499, then falls from 2500 down to 1.
    organ[static_cast<std::size_t>(i)] = i < 2500 ? i : 5000 - i;
  }
  inputs.insert(inputs.end(), {sorted, reversed, equal, organ});
  // Each input is taken by value, so it is sorted in a copy and compared against its own std::sort
  // result.
  for (std::vector<int> v : inputs) {
    std::vector<int> expected = v;
    std::sort(expected.begin(), expected.end());
    QvSort(std::span<int>(v), [](int a, int b) { return a < b ? -1 : (a > b ? 1 : 0); });
    EXPECT_EQ(v, expected);
  }
}

// Sorting by sort keys gives the order of the collator itself.
TEST(SortRows, SortKeysGiveTheCollatorOrder) {
  TQvDatSTable table("T");
  table.Columns().Add("S", DT::dtWideString).SetSize(12);
  table.Columns().Add("N", DT::dtInt32);
  std::mt19937 rng(11);
  const char16_t alphabet[] = u"aAbB-e\u00E9 zZ";
  for (int i = 0; i < 400; ++i) {
    auto row = table.NewRow();
    // Rows 0, 37, 74 and so on get a null string, so null ordering is covered. The other rows get
    // 0 to 5 characters drawn from a mix of cases, a hyphen, an accented e and a space, which
    // exercises coNoCase and coNoSymbols.
    if (i % 37 == 0) {
      row->SetData(0, Variant::Null());
    } else {
      std::u16string s;
      for (int k = static_cast<int>(rng() % 6); k > 0; --k)
        s += alphabet[rng() % 11];
      row->SetData(0, Variant(s));
    }
    row->SetData(1, Variant(static_cast<std::int32_t>(rng() % 3)));
    table.Rows().Add(std::move(row));
  }
  // Three option sets: none, coNoCase alone, and coNoSymbols with coDescending.
  for (TQvCompareDataOptions o : {TQvCompareDataOptions{}, TQvCompareDataOptions{CO::coNoCase},
                                  TQvCompareDataOptions{CO::coNoSymbols, CO::coDescending}}) {
    SCOPED_TRACE(o.Bits());
    // The key side is the same table with all its columns, as CompareRows requires.
    RowComparator cmp(table, nullptr, nullptr, nullptr, -1, table, nullptr,
                      TQvDatSRowVersion::rvDefault, TQvDatSRowVersion::rvDefault, o);
    std::vector<TQvDatSRow*> by_keys(table.Rows().Items().begin(), table.Rows().Items().end());
    std::vector<TQvDatSRow*> direct = by_keys;
    SortRows(by_keys, cmp, true);
    // The direct sort breaks ties by RowID, which makes its order total. With short strings and an
    // int from 0 to 2 there are many ties, so EXPECT_EQ holds only if SortRows settles ties the
    // same way.
    QvSort(std::span<TQvDatSRow*>(direct), [&](TQvDatSRow* a, TQvDatSRow* b) {
      int r = cmp.CompareRows(*a, *b);
      return r != 0 ? r : (a->RowID() < b->RowID() ? -1 : (a->RowID() > b->RowID() ? 1 : 0));
    });
    EXPECT_EQ(by_keys, direct);
  }
}

// The tables pair an int32 column with a wide-string column at the same index, so building the
// comparator raises error 18 before any value is read.
TEST(RowComparator, RejectsMismatchedColumns) {
  TQvDatSTable a("A"), b("B");
  a.Columns().Add("X", DT::dtInt32);
  b.Columns().Add("X", DT::dtWideString);
  a.Rows().Add(Variant::Array({Variant(1)}));
  b.Rows().Add(Variant::Array({Variant(u"1")}));
  try {
    CompareRows(a.Rows().GetItemsI(0), b.Rows().GetItemsI(0), TQvDatSRowVersion::rvDefault, {});
    FAIL() << "no error";
  } catch (const EQvException& e) {
    EXPECT_STREQ(e.what(), "[Quorvane][DatS]-18. Cannot compare rows");
  }
}

// A type without a value order compares equal on a searchable column and raises error 20 on
// another.
TEST(CompareData, TypesWithoutOrderNeedSearchableColumns) {
  // dtRowRef has no value order. The two buffers differ (all 1s against all 2s), yet on a
  // searchable column they compare 0; on a column that is not searchable, error 20 names the
  // column.
  const std::string name = "Ref";
  SlotDesc d = MakeSlotDesc(DT::dtRowRef, 0, 0, 0, false, &name);
  std::vector<std::byte> a(64, std::byte{1}), b(64, std::byte{2});
  EXPECT_EQ(CompareData(d, a.data(), b.data(), {}, 0, true), 0);
  try {
    CompareData(d, a.data(), b.data(), {}, 0, false);
    FAIL() << "no error";
  } catch (const EQvException& e) {
    EXPECT_STREQ(e.what(), "[Quorvane][DatS]-20. Column [Ref] is not searchable");
  }
}

}  // namespace
}  // namespace qv
