/*
 * Exercises table views end to end: sort orders and null placement, unique and distinct sorts,
 * searches with locate options on sorted and unsorted views, filters and ranges, views built on
 * other views, reports of incremental changes, and the nested-row mechanisms. Most tests build the
 * fixture table, add views to its view list (which owns them and hands back references), change
 * rows, and compare the shown rows as a comma-joined list of one column's values. The randomised
 * tests use fixed seeds. They check that maintained views equal a fresh rebuild and that searches
 * on sorted views agree with a plain scan. SetUpEngine runs before any table is made, since the
 * views unit must be registered.
 */
#include "engine/dats_view.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/dats_compare.h"
#include "engine/dats_manager.h"
#include "support/exception.h"
#include "support/expr.h"
#include "support/factory.h"

namespace qv {
namespace {

using DT = TQvDataType;
using LO = TQvLocateOption;
using SO = TQvSortOption;
using RS = TQvDatSRowState;

// Registers factories, the expression parser and the views unit once per process; the flag is set
// only after all three return, so a throw leaves it clear and the next call tries again.
void SetUpEngine() {
  static bool done = false;
  if (done)
    return;
  InitFactories();
  RegisterExpressionParser();
  RegisterViews();
  done = true;
}

// Runs fn and returns the message of any std::exception it throws, or "<no error>" if it returns;
// other exception types pass through.
std::string ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// A table "T" with K (Int32), S (WideString(20)), V (Int32).
class ViewTest : public testing::Test {
 protected:
  // Column indexes 0, 1 and 2 (K, S, V) are what the tests pass to SetData and GetData by number.
  void SetUp() override {
    SetUpEngine();
    table_ = std::make_unique<TQvDatSTable>("T");
    table_->Columns().Add("K", DT::dtInt32);
    table_->Columns().Add("S", DT::dtWideString).SetSize(20);
    table_->Columns().Add("V", DT::dtInt32);
  }
  TQvDatSRow& AddRow(Variant k, Variant s, Variant v = Variant(0)) {
    // Rows go in as a three-value array in column order; V defaults to 0.
    return table_->Rows().Add(Variant::Array({k, s, v}));
  }
  // The static cast relies on RegisterViews having run in SetUp, which makes the table's view list
  // a TQvDatSViewList.
  TQvDatSViewList& Views() { return static_cast<TQvDatSViewList&>(table_->Views()); }
  // The view's K values, "n" for null.
  static std::string Keys(const TQvDatSView& v, const char* col = "K") {
    std::string out;
    // Walks the view's rows in shown order, joining col's values with commas; an empty view gives
    // an empty string.
    for (TQvDatSRow* r : v.Rows().Items()) {
      Variant x = r->GetData(col);
      out += (out.empty() ? "" : ",") + (x.IsNull() ? std::string("n") : x.ToString());
    }
    return out;
  }
  TQvDatSView& SortedView(std::string_view columns, TQvSortOptions options = {}) {
    // The view is activated before the list takes ownership, and the reference returned points
    // into the list.
    auto v = std::make_unique<TQvDatSView>();
    v->Mechanisms().AddSort(columns, "", "", options);
    v->SetActive(true);
    return Views().Add(std::move(v));
  }
  std::unique_ptr<TQvDatSTable> table_;
};

TEST_F(ViewTest, DefaultViewKeepsRowOrderWithoutDeletedRows) {
  // Table order is 3, 1, 2; after AcceptChanges the delete marks the row with K 1 as deleted,
  // which the default states leave out.
  AddRow(3, u"c");
  TQvDatSRow& b = AddRow(1, u"a");
  AddRow(2, u"b");
  table_->AcceptChanges();
  b.Delete();
  EXPECT_EQ(Keys(table_->DefaultView()), "3,2");
  EXPECT_EQ(table_->DefaultView().Name(), "_FD_FDF");
  // The default slot is already filled, so FullView hands back the same view rather than one that
  // also shows deleted rows.
  EXPECT_EQ(&table_->FullView(), &table_->DefaultView());
}

// A view keeps its search row between searches. A change of columns on the empty table lays
// out its buffers anew; the search row made under the old layout must still be let go safely,
// with the layout cleared (the table's end) or already rebuilt (the next search): whether a
// buffer is packed is told without the layout.
TEST(ViewSearchRow, OutlivesAChangeOfColumns) {
  SetUpEngine();
  struct Case {
    const char* column;
    Variant key;
    bool search_again;
  };
  // The K case lets the old search row go only at the table's end; the S case searches again after
  // the change, so the search row is rebuilt under the new layout.
  const Case cases[] = {{"K", Variant(7), false}, {"S", Variant(u"\u0100\u0100\u0100"), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    TQvDatSTable table("T");
    table.Columns().Add("K", DT::dtInt32);
    table.Columns().Add("S", DT::dtWideString).SetSize(20);
    auto v = std::make_unique<TQvDatSView>();
    v->Mechanisms().AddSort(c.column);
    v->SetActive(true);
    TQvDatSView& view = static_cast<TQvDatSViewList&>(table.Views()).Add(std::move(v));
    // An empty view finds nothing and answers -1.
    EXPECT_EQ(view.Find({c.key}), -1);
    table.Columns().Add("X", DT::dtInt32);
    if (c.search_again) {
      EXPECT_EQ(view.Find({c.key}), -1);
      // Three values now, matching K, S and the added X.
      table.Rows().Add(Variant::Array({Variant(7), Variant(u"\u0100\u0100\u0100"), Variant(1)}));
      EXPECT_EQ(view.Find({c.key}), 0);
    }
  }
}

TEST_F(ViewTest, NullKeysFollowTheSortOptions) {
  AddRow(2, u"");
  AddRow(Variant::Null(), u"");
  AddRow(1, u"");
  struct Case {
    TQvSortOptions o;
    const char* expected;
  } cases[] = {
      {{}, "1,2,n"},
      {{SO::soNullFirst}, "n,1,2"},
      {{SO::soDescending}, "n,2,1"},
      {{SO::soDescending, SO::soDescNullLast}, "2,1,n"},
  };
  // With K values 2, null and 1, ascending puts nulls last unless soNullFirst; descending puts
  // them first unless soDescNullLast.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    TQvDatSView& v = SortedView("K", c.o);
    EXPECT_EQ(Keys(v), c.expected);
    // Each case's view is removed so the next one starts from the same list.
    Views().Remove(v);
  }
}

TEST_F(ViewTest, UniqueSortRejectsEqualKeysButNotNulls) {
  AddRow(Variant::Null(), u"");
  AddRow(Variant::Null(), u"");
  // Two null keys do not count as duplicates on a unique sort, so both rows show.
  TQvDatSView& ok = SortedView("K", {SO::soUnique});
  EXPECT_EQ(ok.Rows().Count(), 2);
  AddRow(1, u"");
  AddRow(1, u"");
  auto v = std::make_unique<TQvDatSView>();
  v->SetName("Uniq");
  v->Mechanisms().AddSort("K", "", "", {SO::soUnique});
  // Added inactive, so the duplicate 1s are met at activation; the error names the view as the
  // constraint.
  TQvDatSView& view = Views().Add(std::move(v));
  try {
    view.SetActive(true);
    FAIL() << "no error";
  } catch (const EQvException& e) {
    EXPECT_STREQ(e.what(),
                 "[Quorvane][DatS]-15. Duplicate row found on unique index. Constraint [Uniq]");
  }
  // After the failed activation the view stays in the list, empty and not actual.
  EXPECT_EQ(view.Rows().Count(), 0);
  EXPECT_FALSE(view.Actual());
}

TEST_F(ViewTest, UnknownSortColumnRaisesAtActivation) {
  auto v = std::make_unique<TQvDatSView>();
  // AddSort accepts the unknown column; the lookup and its error come only with SetActive.
  v->Mechanisms().AddSort("Nope");
  TQvDatSView& view = Views().Add(std::move(v));
  try {
    view.SetActive(true);
    FAIL() << "no error";
  } catch (const EQvException& e) {
    EXPECT_STREQ(e.what(), "[Quorvane][DatS]-2. Object [Nope] is not found");
  }
  EXPECT_FALSE(view.ActualActive());
}

TEST_F(ViewTest, SearchOptionsOnASortedView) {
  for (const char16_t* s : {u"Larch", u"Lark", u"Larkmoor", u"Larkspur", u"Maple", u"Ash"})
    AddRow(1, s);
  TQvDatSView& v = SortedView("S");  // Ash Larch Lark Larkmoor Larkspur Maple
  TQvDatSColumnSublist cols;
  cols.Fill(table_->Columns(), "S");
  // A fresh row of the table serves as the search key; only its S value (column 1) is set per
  // case.
  auto key = table_->NewRow();
  struct Case {
    const char16_t* key;
    TQvLocateOptions o;
    bool found;
    std::int32_t index;
  } cases[] = {
      {u"Lark", {LO::loPartial}, true, 2},
      {u"Lark", {LO::loPartial, LO::loLast}, true, 4},
      {u"Lark", {}, true, 2},
      {u"Larc", {}, false, -1},
      {u"Larc", {LO::loNearest}, false, 1},  // the first row above the key
      {u"Zz", {LO::loNearest}, false, 6},    // above every row: the count
      {u"A", {LO::loNearest}, false, -1},    // below every row
      {u"maple", {LO::loNoCase}, true, 5},
  };
  // In the order Ash(0) Larch(1) Lark(2) Larkmoor(3) Larkspur(4) Maple(5), a partial "Lark"
  // matches 2 to 4, so the first match is 2 and loLast gives 4; with loNearest, "Larc" falls just
  // before Larch at 1 and "Zz" past the end at 6.
  for (const Case& c : cases) {
    // The trace shows the key's first two characters, narrowed to char, and the option bits.
    SCOPED_TRACE(testing::Message() << std::string(c.key, c.key + 2) << " " << c.o.Bits());
    key->SetData(1, Variant(c.key));
    std::int32_t index = -1;
    bool found = false;
    v.Search(*key, &cols, &cols, -1, c.o, index, found);
    EXPECT_EQ(found, c.found);
    // Without a match, the index is checked only when loNearest asks for a position.
    if (c.found || c.o.Contains(LO::loNearest)) {
      EXPECT_EQ(index, c.index);
    }
  }
  // Find takes the key values alone and answers the row's position, or -1.
  EXPECT_EQ(v.Find({Variant(u"Nope")}), -1);
  EXPECT_EQ(v.Find({Variant(u"Maple")}), 5);
}

// A case-insensitive sort does not order a case-sensitive key, and at locale 0 a case-sensitive
// sort does not order a case-insensitive one: both searches must still find the right row.
TEST_F(ViewTest, SearchUsesOnlyASortThatOrdersTheKey) {
  // Locale 0 gives the ordinal order checked below, with every capital before every lower-case
  // letter.
  table_->SetLocale(0);
  for (const char16_t* s : {u"b", u"B", u"a", u"A", u"c", u"C"})
    AddRow(1, s);
  TQvDatSColumnSublist cols;
  cols.Fill(table_->Columns(), "S");
  auto key = table_->NewRow();
  // Searches on S and returns the found row's S value, or "-" when nothing matches.
  auto find = [&](TQvDatSView& v, const char16_t* s, TQvLocateOptions o) {
    key->SetData(1, Variant(s));
    std::int32_t index = -1;
    bool found = false;
    v.Search(*key, &cols, &cols, -1, o, index, found);
    return found ? v.Rows().GetItemsI(index).GetData(1).ToString() : std::string("-");
  };
  TQvDatSView& no_case = SortedView("S", {SO::soNoCase});
  EXPECT_EQ(find(no_case, u"A", {}), "A");
  EXPECT_EQ(find(no_case, u"a", {}), "a");
  // On the case-insensitive sort either "C" or "c" may answer, so only a one-letter result is
  // required.
  EXPECT_EQ(find(no_case, u"C", {LO::loNoCase}).size(), 1u);
  TQvDatSView& with_case = SortedView("S");  // ordinal: A B C a b c
  EXPECT_EQ(Keys(with_case, "S"), "A,B,C,a,b,c");
  // Each key must still be found case-insensitively on the ordinal sort, whose order splits the
  // two cases of each letter apart.
  for (const char16_t* s : {u"a", u"B", u"c"}) {
    std::string got = find(with_case, s, {LO::loNoCase});
    ASSERT_EQ(got.size(), 1u) << "missed " << char(s[0]);
    // Compares the case-folded first letters, so a hit in either case passes.
    EXPECT_EQ(std::toupper(got[0]), std::toupper(char(s[0])));
  }
}

// Sorted or not, a search answers the first (with loLast the last) matching row of the view's
// order. A collated sort does not order cut-off values (case weighs after all letters), so a
// prefix key must not be halved on it.
TEST_F(ViewTest, PrefixSearchFindsTheFirstAndLastMatchOnAnyView) {
  // Several values start with Lark in mixed case and one is exactly LARK; their table order puts
  // first and last matches at different places in each view.
  for (const char16_t* s :
       {u"Larkmoor Traders", u"larkmoor annex", u"Ash", u"Larkmoor", u"Maple", u"LARK"})
    AddRow(1, s);
  TQvDatSColumnSublist cols;
  cols.Fill(table_->Columns(), "S");
  auto key = table_->NewRow();
  key->SetData(1, Variant(u"Lark"));
  const TQvLocateOptions option_sets[] = {
      {LO::loPartial},
      {LO::loPartial, LO::loLast},
      {LO::loPartial, LO::loNoCase},
      {LO::loPartial, LO::loNoCase, LO::loLast},
      {LO::loPartial, LO::loLast, LO::loBackward},
  };
  for (std::uint32_t locale : {1024u, 0u}) {
    table_->SetLocale(locale);
    TQvDatSView& sorted = SortedView("S");
    TQvDatSView& sorted_nc = SortedView("S", {SO::soNoCase});
    auto plain = std::make_unique<TQvDatSView>();
    // Only inserted rows, which every row is here, and no sort: the view keeps table order.
    plain->Mechanisms().AddStates({RS::rsInserted});
    plain->SetActive(true);
    TQvDatSView& unsorted = Views().Add(std::move(plain));
    for (TQvDatSView* v : {&sorted, &sorted_nc, &unsorted}) {
      for (TQvLocateOptions o : option_sets) {
        SCOPED_TRACE(testing::Message() << "locale " << locale << " view " << Keys(*v, "S")
                                        << " options " << o.Bits());
        // The expected index comes from a plain walk over the view with matching compare options.
        TQvCompareDataOptions co{TQvCompareDataOption::coPartial};
        if (o.Contains(LO::loNoCase))
          co += TQvCompareDataOption::coNoCase;
        // loLast and loBackward together cancel out: the search then answers the first match, just
        // as it does with neither.
        const bool last = o.Contains(LO::loLast) != o.Contains(LO::loBackward);
        std::int32_t expected = -1;
        for (std::int32_t i = 0; i < v->Rows().Count(); ++i) {
          // Keeps the first match, or, with last set, overwrites it with each later match.
          if (CompareRows(v->Rows().GetItemsI(i), &cols, nullptr, nullptr, -1, *key, &cols,
                          TQvDatSRowVersion::rvDefault, co) == 0 &&
              (expected < 0 || last))
            expected = i;
        }
        // Every option set must find some match in each view.
        ASSERT_GE(expected, 0);
        std::int32_t index = -1;
        bool found = false;
        v->Search(*key, &cols, &cols, -1, o, index, found);
        EXPECT_TRUE(found);
        EXPECT_EQ(index, expected);
      }
    }
    // The three views are dropped so the next locale builds fresh ones.
    Views().Remove(sorted);
    Views().Remove(sorted_nc);
    Views().Remove(unsorted);
  }
}

TEST_F(ViewTest, EditingARowOfADistinctViewKeepsIt) {
  AddRow(1, u"x");
  TQvDatSRow& r2 = AddRow(2, u"y");
  AddRow(2, u"z");
  auto v = std::make_unique<TQvDatSView>();
  v->Mechanisms().AddSort("K");
  // Sorted on K and distinct, so z, which has the same K 2 as y, stays hidden behind it.
  v->Mechanisms().AddDistinct(-1);
  v->SetActive(true);
  TQvDatSView& view = Views().Add(std::move(v));
  EXPECT_EQ(Keys(view, "S"), "x,y");
  r2.BeginEdit();
  // Column 2 is V, outside the sort, so the edit leaves y in place and z still hidden.
  r2.SetData(2, Variant(5));
  r2.EndEdit();
  EXPECT_EQ(Keys(view, "S"), "x,y");
}

TEST_F(ViewTest, FilterViewFollowsEditsAndDependantsFollowIt) {
  AddRow(5, u"a");
  TQvDatSRow& r = AddRow(20, u"b");
  AddRow(30, u"c");
  // Empty sort and states: a filter view over the default states.
  TQvDatSView& filtered = table_->Select("K > 10", "", {});
  auto dep = std::make_unique<TQvDatSView>();
  dep->Mechanisms().AddSort("S", "", "", {SO::soDescending});
  // The child stands on the filter view and sorts its rows by S, descending.
  dep->SetSourceView(&filtered);
  dep->SetActive(true);
  TQvDatSView& child = Views().Add(std::move(dep));
  EXPECT_EQ(Keys(filtered), "20,30");
  EXPECT_EQ(Keys(child), "30,20");
  r.BeginEdit();
  // K goes from 20 to 1, below the filter's bound, so the row leaves both views.
  r.SetData(0, Variant(1));
  r.EndEdit();
  EXPECT_EQ(Keys(filtered), "30");
  // A row that left the view reports -1 as its new position, as the removal entries logged further
  // down also show.
  EXPECT_EQ(filtered.LastUpdatePosition(), -1);
  EXPECT_EQ(Keys(child), "30");
  // A new row that passes the filter reaches the child through it and is placed by its S.
  AddRow(40, u"d");
  EXPECT_EQ(Keys(child), "40,30");
}

// Writes down every change its source view reports to the views built on it.
class UpdateProbe : public TQvDatSView {
 public:
  void HandleNotification(const TQvDatSNotifyParam& param) override {
    // Logs only view-updated notices that come from its own source view and carry an update
    // record.
    if (param.FKind == TQvDatSNotificationKind::snViewUpdated && SourceView() != nullptr &&
        param.FParam1 == SourceView() && param.FValue != 0) {
      // FValue holds the address of this notice's update record.
      const auto& u = *reinterpret_cast<const TQvDatSViewUpdate*>(param.FValue);
      // Indexed by the update kind, so FKind 0 to 2 reads as add, change, remove.
      const char* kinds[] = {"add", "change", "remove"};
      // Each entry reads "kind S-value new<old"; a position that does not exist shows as -1.
      log += (log.empty() ? "" : " ") + std::string(kinds[static_cast<int>(u.FKind)]) + " " +
             u.FRow->GetData(1).ToString() + " " + std::to_string(u.FNewPosition) + "<" +
             std::to_string(u.FOldPosition);
    }
    // Passes the notice on, so the probe, itself a view, stays maintained.
    TQvDatSView::HandleNotification(param);
  }
  std::string log;
};

// Rows a (K 1), b (K 2), c (K 1) in that order; each case changes them once and checks the
// view's order (by S) and what it told the views built on it ("kind row new<old").
TEST_F(ViewTest, IncrementalUpdatesReportTheirPositions) {
  // Each case sets up the view's mechanisms, applies one change to row a or b, and gives the order
  // by S before and after, plus the expected log.
  struct Case {
    const char* what;
    std::function<void(TQvDatSViewMechList&)> setup;
    std::function<void(TQvDatSRow& a, TQvDatSRow& b)> change;
    const char* before;
    const char* after;
    const char* reported;
  };
  // An edit committed through BeginEdit and EndEdit, which is what drives the views' incremental
  // update.
  auto edit = [](TQvDatSRow& r, int col, Variant v) {
    r.BeginEdit();
    r.SetData(col, v);
    r.EndEdit();
  };
  // Sort on K with distinct: of a and c (both K 1), only a shows.
  auto distinct = [](TQvDatSViewMechList& m) {
    m.AddSort("K");
    m.AddDistinct(-1);
  };
  // For example, editing b's K from 2 to 0 moves it from position 2 to 0 ("change b 0<2"); moving
  // the distinct row a away from key 1 reports a's change first, then c taking the shown place at
  // 0.
  const Case cases[] = {
      {"an equal key goes behind its peers", [](auto& m) { m.AddSort("K"); },
       [&](TQvDatSRow&, TQvDatSRow&) { AddRow(1, u"d"); }, "a,c,b", "a,c,d,b", "add d 2<-1"},
      {"an edited key moves the row", [](auto& m) { m.AddSort("K"); },
       [&](TQvDatSRow&, TQvDatSRow& b) { edit(b, 0, Variant(0)); }, "a,c,b", "b,a,c",
       "change b 0<2"},
      {"a key edited to an equal one stands in row-id order", [](auto& m) { m.AddSort("K"); },
       [&](TQvDatSRow&, TQvDatSRow& b) { edit(b, 0, Variant(1)); }, "a,c,b", "a,b,c",
       "change b 1<2"},
      {"an unsorted view keeps an edited row and reports nothing",
       [](auto& m) {
         m.AddStates({RS::rsInserted, RS::rsModified});
       },
       [&](TQvDatSRow&, TQvDatSRow& b) { edit(b, 0, Variant(0)); }, "a,b,c", "a,b,c", ""},
      {"a row leaving the filter is removed at its old place",
       [](auto& m) {
         m.AddSort("S", "", "", {SO::soDescending});
         m.AddFilter("K >= 1");
       },
       [&](TQvDatSRow&, TQvDatSRow& b) { edit(b, 0, Variant(0)); }, "c,b,a", "c,a",
       "remove b -1<1"},
      {"a row entering the filter is added",
       [](auto& m) {
         m.AddSort("S", "", "", {SO::soDescending});
         m.AddFilter("K < 2");
       },
       [&](TQvDatSRow&, TQvDatSRow& b) { edit(b, 0, Variant(0)); }, "c,a", "c,b,a", "add b 1<-1"},
      {"a row left out by the filter is not reported", [](auto& m) { m.AddFilter("K < 2"); },
       [&](TQvDatSRow&, TQvDatSRow& b) { edit(b, 0, Variant(3)); }, "a,c", "a,c", ""},
      {"an unsorted view puts a new row without a hint at the end",
       [](auto& m) { m.AddStates({RS::rsInserted}); },
       [&](TQvDatSRow&, TQvDatSRow&) {
         // Inserted at the table's front, yet the unsorted view puts it last, at 3; the row is
         // given only K and S.
         table_->Rows().AddAt(0, table_->NewRow(Variant::Array({Variant(0), Variant(u"d")})));
       },
       "a,b,c", "a,b,c,d", "add d 3<-1"},
      {"a distinct row edited to a free key moves", distinct,
       [&](TQvDatSRow&, TQvDatSRow& b) { edit(b, 0, Variant(0)); }, "a,b", "b,a", "change b 0<1"},
      {"the next row of a key shows when its row moves away", distinct,
       [&](TQvDatSRow& a, TQvDatSRow&) { edit(a, 0, Variant(5)); }, "a,b", "c,b,a",
       "change a 1<0 add c 0<-1"},
      {"a removed distinct row gives way to the next of its key", distinct,
       [&](TQvDatSRow& a, TQvDatSRow&) { a.Delete(); }, "a,b", "c,b", "remove a -1<0 add c 0<-1"},
      {"a row edited into a shown key stays hidden", distinct,
       [&](TQvDatSRow&, TQvDatSRow& b) { edit(b, 0, Variant(1)); }, "a,b", "a", "remove b -1<1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the same three rows: a (K 1), b (K 2), c (K 1).
    table_->Rows().Clear();
    TQvDatSRow& a = AddRow(1, u"a");
    TQvDatSRow& b = AddRow(2, u"b");
    AddRow(1, u"c");
    auto v = std::make_unique<TQvDatSView>();
    c.setup(v->Mechanisms());
    v->SetActive(true);
    TQvDatSView& view = Views().Add(std::move(v));
    auto p = std::make_unique<UpdateProbe>();
    p->SetSourceView(&view);
    p->SetActive(true);
    // The probe stands on the view under test and logs what that view reports.
    UpdateProbe& probe = static_cast<UpdateProbe&>(Views().Add(std::move(p)));
    EXPECT_EQ(Keys(view, "S"), c.before);
    c.change(a, b);
    EXPECT_EQ(Keys(view, "S"), c.after);
    EXPECT_EQ(probe.log, c.reported);
    // The probe is removed before its source view.
    Views().Remove(probe);
    Views().Remove(view);
  }
  // A full sort also puts equal keys in row-id order, whatever the table's order.
  table_->Rows().Clear();
  AddRow(1, u"a");
  AddRow(2, u"b");
  AddRow(1, u"c");
  // Moves c from table position 2 to the front.
  ASSERT_TRUE(table_->Rows().MoveTo(2, 0));
  EXPECT_EQ(Keys(table_->DefaultView(), "S"), "c,a,b");
  // The rows with equal K 1, a and c, come in row-id order, not in the table's c-first order.
  EXPECT_EQ(Keys(SortedView("K"), "S"), "a,c,b");
}

TEST_F(ViewTest, ViewListFindsPlainSortedViews) {
  AddRow(1, u"a");
  // The only view sorted with K leads on K;S, and the lookup for K below still finds it.
  SortedView("K;S");
  TQvDatSView& s = SortedView("S", {SO::soNoCase});
  EXPECT_EQ(Views().FindSortedView("S", {SO::soNoCase}, {}), &s);
  // With the option moved to the third argument, the case-insensitive view no longer qualifies.
  EXPECT_EQ(Views().FindSortedView("S", {}, {SO::soNoCase}), nullptr);
  EXPECT_NE(Views().FindSortedView("K", {}, {}), nullptr);
  EXPECT_EQ(Views().FindSortedView("V", {}, {}), nullptr);
  // The descending columns are a set, whichever list names them and in whatever order.
  auto v = std::make_unique<TQvDatSView>();
  // The second list names the descending columns, so both V and S sort descending.
  v->Mechanisms().AddSort("V;S", "S;V", "", {});
  v->SetActive(true);
  TQvDatSView& desc = Views().Add(std::move(v));
  // Found with both columns marked descending in the lookup, though the descending list named them
  // in the other order.
  EXPECT_EQ(Views().FindSortedView("V:D;S:D", {}, {}), &desc);
  EXPECT_EQ(Views().FindSortedView("V:D", {}, {}), nullptr);
  EXPECT_EQ(Views().FindSortedView("V;S", {}, {}), nullptr);
}

// A view may not stand on itself, directly or through another view.
TEST_F(ViewTest, SourceViewCycleIsRefused) {
  TQvDatSView& v1 = SortedView("K");
  v1.SetName("V1");
  auto two = std::make_unique<TQvDatSView>();
  two->SetName("V2");
  two->SetSourceView(&v1);
  TQvDatSView& v2 = Views().Add(std::move(two));
  // A view on itself is refused, and so is a view standing on one that is built on it; the message
  // names the offered source.
  EXPECT_EQ(ErrorOf([&] { v1.SetSourceView(&v1); }),
            "[Quorvane][Stan]-712. Cannot read [V1] object");
  EXPECT_EQ(ErrorOf([&] { v1.SetSourceView(&v2); }),
            "[Quorvane][Stan]-712. Cannot read [V2] object");
  // Both refusals leave v1 as it was: no source and still active.
  EXPECT_EQ(v1.SourceView(), nullptr);
  EXPECT_TRUE(v1.Active());
  // Neither standing on a view over a sorted one, nor a sorted view over a filter qualifies.
  EXPECT_EQ(Views().FindSortedView("K", {}, {}), &v1);
  TQvDatSView& filtered = table_->Select("K > 10", "", {});
  // v1 now stands on a filter view, and no sorted view over K qualifies any more.
  v1.SetSourceView(&filtered);
  v1.SetActive(true);
  EXPECT_EQ(Views().FindSortedView("K", {}, {}), nullptr);
}

// Rebuild of the view list builds every view again: changes made while the table held its
// notifications back show afterwards.
TEST_F(ViewTest, ViewListRebuildSeesChangesHeldBack) {
  AddRow(2, u"b");
  TQvDatSView& v = SortedView("K");
  // While notifications are held back, the new row does not reach the view, which still shows only
  // 2.
  table_->LockNotification();
  AddRow(1, u"a");
  table_->UnlockNotification();
  EXPECT_EQ(Keys(v), "2");
  // Rebuild builds every view in the list from the table again.
  Views().Rebuild();
  EXPECT_EQ(Keys(v), "1,2");
}

// A range keeps the rows between its bounds in the view's sort order, also as rows come and
// change; nulls sort last and so lie above any bottom.
TEST_F(ViewTest, RangeKeepsRowsBetweenItsBounds) {
  // K values 1 to 6 in mixed table order, plus one null.
  for (int k : {4, 1, 6, 3, 2, 5})
    AddRow(k, u"");
  AddRow(Variant::Null(), u"");
  auto bottom = table_->NewRow();
  // Bound rows: only K is set, 2 for the bottom and 4 for the top.
  bottom->SetData(0, Variant(2));
  auto top = table_->NewRow();
  top->SetData(0, Variant(4));
  struct Case {
    bool has_bottom, has_top, bottom_excl, top_excl;
    const char* expected;
    const char* after;  // after adding 3 and moving 6 to 2
  } cases[] = {
      {true, true, false, false, "2,3,4", "2,2,3,3,4"},
      {true, true, true, false, "3,4", "3,3,4"},
      {true, true, false, true, "2,3", "2,2,3,3"},
      {true, true, true, true, "3", "3,3"},
      {true, false, false, false, "2,3,4,5,6,n", "2,2,3,3,4,5,n"},
      {false, true, false, false, "1,2,3,4", "1,2,2,3,3,4"},
  };
  // For example, with both bounds inclusive the view shows 2,3,4; after adding a 3 and moving 6
  // down to 2 it shows 2,2,3,3,4; with no top, the null stays last.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    auto v = std::make_unique<TQvDatSView>();
    v->Mechanisms().AddSort("K");
    auto range = std::make_unique<TQvDatSMechRange>();
    // A null bound pointer leaves that side open.
    range->SetBottom(c.has_bottom ? bottom.get() : nullptr);
    range->SetTop(c.has_top ? top.get() : nullptr);
    range->SetBottomExclusive(c.bottom_excl);
    range->SetTopExclusive(c.top_excl);
    // The range goes in after the sort, so it is mechanism 1.
    v->Mechanisms().Add(std::move(range));
    v->SetActive(true);
    TQvDatSView& view = Views().Add(std::move(v));
    EXPECT_EQ(Keys(view), c.expected);
    {
      // A copy keeps the bounds and compares equal until one of them differs.
      auto copy = std::make_unique<TQvDatSView>();
      // Assign copies the mechanisms, bounds included.
      copy->Assign(view);
      copy->SetName("Copy");
      TQvDatSView& copied = Views().Add(std::move(copy));
      copied.SetActive(true);
      EXPECT_EQ(Keys(copied), c.expected);
      auto& mine = static_cast<TQvDatSMechRange&>(view.Mechanisms().ItemsI(1));
      auto& theirs = static_cast<TQvDatSMechRange&>(copied.Mechanisms().ItemsI(1));
      EXPECT_TRUE(mine.IsEqualTo(theirs));
      // Flipping one flag on the copy is enough for the two ranges to compare unequal.
      theirs.SetTopExclusive(!c.top_excl);
      EXPECT_FALSE(mine.IsEqualTo(theirs));
      Views().Remove(copied);
    }
    TQvDatSRow& added = AddRow(3, u"");
    // Table row 2 holds K 6.
    TQvDatSRow& six = table_->Rows().GetItemsI(2);
    six.BeginEdit();
    six.SetData(0, Variant(2));
    six.EndEdit();
    EXPECT_EQ(Keys(view), c.after);
    // With the view gone, the row is set back to 6 and the added 3 is deleted, so each case starts
    // from the same values.
    Views().Remove(view);
    six.BeginEdit();
    six.SetData(0, Variant(6));
    six.EndEdit();
    added.Delete();
  }
}

// A sort that ignores symbols never serves a case-sensitive search (which must not match a key
// that differs in symbols), but serves a case-insensitive one with its own rule.
TEST_F(ViewTest, SymbolFreeSortServesOnlyCaseInsensitiveSearches) {
  for (const char16_t* s : {u"ac", u"a-b", u"ab", u"aa"})
    AddRow(1, s);
  // One sort ignores symbols and the other is plain.
  TQvDatSView& free = SortedView("S", {SO::soNoSymbols});
  TQvDatSView& plain = SortedView("S");
  TQvDatSColumnSublist cols;
  cols.Fill(table_->Columns(), "S");
  auto key = table_->NewRow();
  // The key differs from "a-b" only in its symbol.
  key->SetData(1, Variant(u"a.b"));
  std::int32_t index = -1;
  bool found = false;
  // A case-sensitive search for "a.b" matches on neither the symbol-free sort nor the plain one.
  free.Search(*key, &cols, &cols, -1, {}, index, found);
  EXPECT_FALSE(found);
  plain.Search(*key, &cols, &cols, -1, {}, index, found);
  EXPECT_FALSE(found);
  // Case-insensitive, the symbol-free sort applies its own rule, and "a.b" finds the "a-b" row.
  free.Search(*key, &cols, &cols, -1, {LO::loNoCase}, index, found);
  ASSERT_TRUE(found);
  EXPECT_EQ(free.Rows().GetItemsI(index).GetData(1).ToString(), "a-b");
  // The exact key is found on the symbol-free sort with default options.
  key->SetData(1, Variant(u"a-b"));
  free.Search(*key, &cols, &cols, -1, {}, index, found);
  ASSERT_TRUE(found);
  EXPECT_EQ(free.Rows().GetItemsI(index).GetData(1).ToString(), "a-b");
}

TEST_F(ViewTest, GroupStatesLocateAndStateFilter) {
  AddRow(1, u"a");
  TQvDatSView& v = SortedView("K");
  // A single row both opens and closes its group.
  EXPECT_EQ(v.GetGroupState(0, 1),
            (TQvDatSGroupPositions{TQvDatSGroupPosition::gpFirst, TQvDatSGroupPosition::gpLast}));
  // The rows are now K 1 (a), K 1 (b), K 2 (c).
  AddRow(1, u"b");
  AddRow(2, u"c");
  EXPECT_EQ(v.GetGroupState(1, 1), TQvDatSGroupPositions{TQvDatSGroupPosition::gpLast});
  EXPECT_EQ(v.GetGroupState(1, 0), TQvDatSGroupPositions{TQvDatSGroupPosition::gpMiddle});
  std::int32_t index = 0;
  ASSERT_TRUE(v.Locate(index, false, true));
  EXPECT_EQ(index, 2);
  EXPECT_EQ(v.RowStateFilter().Bits(), 0x3FFFu);
}

// ---- Randomised maintenance: every view equals a fresh rebuild after any change ------------

TEST_F(ViewTest, MaintainedViewsEqualAFreshRebuild) {
  // A fixed seed keeps the 400 steps the same on every run.
  std::mt19937 rng(20240607);
  auto rnd = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char16_t* words[] = {u"ash", u"Ash", u"birch", u"Birch", u"cedar", u"elm", u"Elm", u"fir"};
  // About one value in ten is null.
  auto value = [&]() -> Variant { return rnd(10) == 0 ? Variant::Null() : Variant(words[rnd(8)]); };
  for (int i = 0; i < 30; ++i)
    AddRow(rnd(20), value(), rnd(5));
  // All 30 starting rows are accepted, so later edits and deletes act on unchanged rows.
  table_->AcceptChanges();

  struct ViewSetup {
    const char* name;
    std::function<void(TQvDatSView&)> setup;
  };
  std::vector<ViewSetup> setups = {
      {"by K", [](TQvDatSView& v) { v.Mechanisms().AddSort("K"); }},
      {"by S:D;K", [](TQvDatSView& v) { v.Mechanisms().AddSort("S:D;K"); }},
      {"by S no case", [](TQvDatSView& v) { v.Mechanisms().AddSort("S", "", "", {SO::soNoCase}); }},
      {"unsorted filter",
       [](TQvDatSView& v) {
         v.Mechanisms().AddFilter("K > 8");
         // Without rsDeleted, so deleted rows leave this view.
         v.Mechanisms().AddStates({RS::rsInserted, RS::rsModified, RS::rsUnchanged});
       }},
      {"sorted filter",
       [](TQvDatSView& v) {
         v.Mechanisms().AddSort("V;S");
         v.Mechanisms().AddFilter("V <> 2");
       }},
      {"distinct V",
       [](TQvDatSView& v) {
         v.Mechanisms().AddSort("V");
         v.Mechanisms().AddDistinct(-1);
       }},
  };
  std::vector<TQvDatSView*> views;
  for (const ViewSetup& s : setups) {
    auto v = std::make_unique<TQvDatSView>();
    v->SetName(s.name);
    s.setup(*v);
    v->SetActive(true);
    views.push_back(&Views().Add(std::move(v)));
  }
  // A view over the sorted filter view, with its own filter and no sort of its own.
  {
    auto v = std::make_unique<TQvDatSView>();
    v->SetName("chained");
    v->Mechanisms().AddFilter("K < 15");
    // Index 4 is the sorted filter view.
    v->SetSourceView(views[4]);
    v->SetActive(true);
    views.push_back(&Views().Add(std::move(v)));
  }

  // For each view, keeps its incrementally maintained rows, rebuilds it from scratch, and requires
  // the same rows in the same order.
  auto check = [&](int step) {
    for (TQvDatSView* v : views) {
      std::vector<TQvDatSRow*> maintained(v->Rows().Items().begin(), v->Rows().Items().end());
      v->Rebuild();
      std::vector<TQvDatSRow*> fresh(v->Rows().Items().begin(), v->Rows().Items().end());
      ASSERT_EQ(maintained, fresh) << v->Name() << " at step " << step;
    }
  };
  check(-1);
  for (int step = 0; step < 400; ++step) {
    const std::int32_t n = table_->Rows().Count();
    const int op = rnd(10);
    // op 0 to 2, or a table with fewer than 5 rows, adds a row; 3 to 6 edits, 7 and 8 delete, and
    // 9 accepts.
    if (op < 3 || n < 5) {
      AddRow(rnd(20), value(), rnd(5));
    } else if (op < 7) {
      TQvDatSRow& r = table_->Rows().GetItemsI(rnd(n));
      // Deleted rows are not edited, and the step then skips its check.
      if (r.RowState() == RS::rsDeleted)
        continue;
      r.BeginEdit();
      const int col = rnd(3);
      // Column 1 (S) takes a word or null; K and V take 0 to 19, or null one time in ten.
      r.SetData(col, col == 1 ? value() : (rnd(10) == 0 ? Variant::Null() : Variant(rnd(20))));
      if (rnd(8) == 0) {
        // One edit in eight is cancelled, and the check then demands that every view still equals
        // its rebuild.
        r.CancelEdit();
      } else {
        r.EndEdit();
      }
    } else if (op < 9) {
      TQvDatSRow& r = table_->Rows().GetItemsI(rnd(n));
      if (r.RowState() != RS::rsDeleted)
        r.Delete();
    } else {
      TQvDatSRow& r = table_->Rows().GetItemsI(rnd(n));
      // Only deleted or modified rows are accepted here.
      if (r.RowState() == RS::rsDeleted || r.RowState() == RS::rsModified)
        r.AcceptChanges();
    }
    check(step);
  }
}

// ---- Randomised: binary search on a sort and a scan agree ------------------------------------

TEST_F(ViewTest, BinaryAndLinearSearchAgree) {
  std::mt19937 rng(99);
  auto rnd = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // "ash" is a prefix of "ashen", so partial searches meet more than one match.
  const char16_t* words[] = {u"ash", u"Ash", u"ashen", u"birch", u"Birch", u"cedar", u"elm"};
  for (int i = 0; i < 200; ++i)
    AddRow(rnd(15), rnd(12) == 0 ? Variant::Null() : Variant(words[rnd(7)]), rnd(4));
  for (std::uint32_t locale : {0u, 1024u}) {
    table_->SetLocale(locale);
    // Two sorts to search on, and an unsorted view of the inserted rows to scan against.
    TQvDatSView& sorted = SortedView("S;K");
    TQvDatSView& sorted_nc = SortedView("S;K", {SO::soNoCase});
    auto plain = std::make_unique<TQvDatSView>();
    plain->Mechanisms().AddStates({RS::rsInserted});
    plain->SetActive(true);
    TQvDatSView& scan = Views().Add(std::move(plain));
    TQvDatSColumnSublist cols;
    cols.Fill(table_->Columns(), "S;K");
    auto key = table_->NewRow();
    for (int t = 0; t < 300; ++t) {
      key->SetData(0, Variant(rnd(15)));
      key->SetData(1, rnd(10) == 0 ? Variant::Null() : Variant(words[rnd(7)]));
      // count, 1 or 2, goes to the searches and to the check alike.
      std::int32_t count = 1 + rnd(2);
      TQvLocateOptions o;
      if (rnd(2))
        o += LO::loNoCase;
      if (rnd(3) == 0)
        o += LO::loPartial;
      if (rnd(2))
        o += LO::loLast;
      for (TQvDatSView* v : {&sorted, &sorted_nc}) {
        std::int32_t bi = -1, si = -1;
        bool bf = false, sf = false;
        v->Search(*key, &cols, &cols, count, o, bi, bf);
        scan.Search(*key, &cols, &cols, count, o, si, sf);
        // Both must agree on whether a match exists; the positions may differ, since the views
        // order rows differently.
        ASSERT_EQ(bf, sf) << "locale " << locale << " trial " << t << " opts " << o.Bits();
        if (bf) {
          TQvCompareDataOptions co;
          if (o.Contains(LO::loNoCase))
            co += TQvCompareDataOption::coNoCase;
          if (o.Contains(LO::loPartial))
            co += TQvCompareDataOption::coPartial;
          // The row found must match the key under the same options.
          ASSERT_EQ(CompareRows(v->Rows().GetItemsI(bi), &cols, nullptr, nullptr, count, *key,
                                &cols, TQvDatSRowVersion::rvDefault, co),
                    0);
        }
      }
    }
    Views().Remove(sorted);
    Views().Remove(sorted_nc);
    Views().Remove(scan);
  }
}

// A sorted view keeps heads of its leading column for its searches while its rows stand. A
// value changed in place (the row keeps its position) must not be searched through the old head.
TEST_F(ViewTest, ASearchAfterAnEditInPlaceSeesTheNewValue) {
  for (std::uint32_t locale : {0u, 1024u}) {
    SCOPED_TRACE(locale);
    // Rows are cleared for each locale, so the views start from ash, birch and cedar.
    table_->Rows().Clear();
    table_->SetLocale(locale);
    AddRow(1, Variant(u"ash"));
    TQvDatSRow& birch = AddRow(2, Variant(u"birch"));
    AddRow(3, Variant(u"cedar"));
    TQvDatSView& sorted = SortedView("S");
    // A view over it that shows all its rows searches through the sort's own list.
    auto over = std::make_unique<TQvDatSView>();
    // It has no mechanisms of its own, so it shows all of the sorted view's rows.
    over->SetSourceView(&sorted);
    over->SetActive(true);
    TQvDatSView& mirror = Views().Add(std::move(over));
    for (TQvDatSView* v : {&sorted, &mirror})
      EXPECT_EQ(v->Find({Variant(u"birch")}), 1);
    birch.BeginEdit();
    // bob still sorts between ash and cedar, so the row keeps position 1.
    birch.SetData(1, Variant(u"bob"));
    birch.EndEdit();
    for (TQvDatSView* v : {&sorted, &mirror}) {
      EXPECT_EQ(v->Find({Variant(u"bob")}), 1);
      // The old value must no longer be found.
      EXPECT_EQ(v->Find({Variant(u"birch")}), -1);
    }
    Views().Remove(mirror);
    Views().Remove(sorted);
  }
}

// Randomised: searches on sorted views (and a view showing a sorted view's rows) agree with a
// scan while rows are added, edited and deleted between them.
TEST_F(ViewTest, BinaryAndLinearSearchAgreeWhileRowsChange) {
  std::mt19937 rng(7);
  auto rnd = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Near-identical words in several cases, plus a prefix, so partial and case-insensitive matches
  // crowd together.
  const char16_t* words[] = {u"Larkmoor", u"larkmoor", u"LARKMOOR", u"Larkmoor Ltd",
                             u"Larkmoo",  u"ash",      u"Ash",      u"birch"};
  auto value = [&]() -> Variant { return rnd(10) == 0 ? Variant::Null() : Variant(words[rnd(8)]); };
  for (std::uint32_t locale : {0u, 1024u}) {
    SCOPED_TRACE(locale);
    table_->Rows().Clear();
    table_->SetLocale(locale);
    for (int i = 0; i < 120; ++i)
      AddRow(rnd(15), value(), rnd(4));
    // Views 0 to 3 are sorted; view 4, added next, stands on view 0.
    std::vector<TQvDatSView*> views = {&SortedView("S;K"), &SortedView("S:D;K"),
                                       &SortedView("S;K", {SO::soNoCase}), &SortedView("K;S")};
    auto over = std::make_unique<TQvDatSView>();
    over->SetSourceView(views[0]);
    over->SetActive(true);
    views.push_back(&Views().Add(std::move(over)));
    auto plain = std::make_unique<TQvDatSView>();
    // No mechanisms: this is the scan to compare with.
    plain->SetActive(true);
    TQvDatSView& scan = Views().Add(std::move(plain));
    auto key = table_->NewRow();
    for (int step = 0; step < 300; ++step) {
      const std::int32_t n = table_->Rows().Count();
      const int op = rnd(6);
      if (op == 0 || n < 5) {
        AddRow(rnd(15), value(), rnd(4));
      } else if (op < 3) {
        TQvDatSRow& r = table_->Rows().GetItemsI(rnd(n));
        if (r.RowState() != RS::rsDeleted) {
          r.BeginEdit();
          if (rnd(2))
            r.SetData(1, value());
          else
            r.SetData(0, Variant(rnd(15)));
          if (rnd(6) == 0)
            r.CancelEdit();
          else
            r.EndEdit();
        }
      } else if (op == 3) {
        TQvDatSRow& r = table_->Rows().GetItemsI(rnd(n));
        if (r.RowState() != RS::rsDeleted)
          r.Delete();
      }
      for (int t = 0; t < 4; ++t) {
        key->SetData(0, Variant(rnd(15)));
        key->SetData(1, value());
        for (std::size_t vi = 0; vi < views.size(); ++vi) {
          TQvDatSView& v = *views[vi];
          TQvDatSColumnSublist cols;
          // View 3 leads on K, so its key columns are K;S.
          cols.Fill(table_->Columns(), vi == 3 ? "K;S" : "S;K");
          TQvLocateOptions o;
          if (vi == 2)
            o += LO::loNoCase;
          std::int32_t bi = -1, si = -1;
          bool bf = false, sf = false;
          v.Search(*key, &cols, &cols, 2, o, bi, bf);
          scan.Search(*key, &cols, &cols, 2, o, si, sf);
          ASSERT_EQ(bf, sf) << "view " << vi << " step " << step;
          // The value is compared only for case-sensitive searches with a non-null key.
          if (bf && vi != 2 && !key->GetData(1).IsNull()) {
            ASSERT_EQ(v.Rows().GetItemsI(bi).GetData(1).ToString(), key->GetData(1).ToString())
                << "view " << vi;
          }
        }
      }
    }
    Views().Remove(scan);
    // Removed in reverse, so the view on view 0 goes before its source.
    for (auto it = views.rbegin(); it != views.rend(); ++it)
      Views().Remove(**it);
  }
}

// A scan of a large view looks at its first rows alone, then runs the rest in two halves on two
// threads; it still answers the first match in scan order, wherever the matches stand.
TEST_F(ViewTest, ALargeScanAnswersTheFirstMatchInScanOrder) {
  constexpr int kRows = 100000;
  table_->SetLocale(1024);  // through the collator (each thread its own)
  table_->Rows().SetMinimumCapacity(kRows);
  // "Larkmoor" stands at 50, 30000 and 90000, and "Larkmoor Ltd" at 95000; every other seventh row
  // is lower-case "larkmoor", which a case-sensitive search must skip.
  for (int i = 0; i < kRows; ++i) {
    const char16_t* s = u"Larkmoo";
    if (i == 50 || i == 30000 || i == 90000)
      s = u"Larkmoor";
    else if (i == 95000)
      s = u"Larkmoor Ltd";
    else if (i % 7 == 0)
      s = u"larkmoor";
    AddRow(i, Variant(s));
  }
  auto plain = std::make_unique<TQvDatSView>();
  plain->SetActive(true);
  TQvDatSView& v = Views().Add(std::move(plain));
  TQvDatSColumnSublist cols;
  cols.Fill(table_->Columns(), "S");
  auto key = table_->NewRow();
  struct Case {
    const char* name;
    const char16_t* key;
    TQvLocateOptions options;
    std::int32_t from;  // with loFromCurrent
    std::int32_t expected;
  };
  const Case cases[] = {
      {"a match among the first rows", u"Larkmoor", {}, -1, 50},
      {"matches in both halves", u"Larkmoor", {LO::loFromCurrent}, 50, 30000},
      {"a match in the second half only", u"Larkmoor Ltd", {}, -1, 95000},
      {"no match", u"Larkmoore", {}, -1, -1},
      {"backward, two matches in the second half",
       u"Larkmoor",
       {LO::loBackward, LO::loFromCurrent},
       90000,
       30000},
      {"backward from the end", u"Larkmoor", {LO::loBackward}, -1, 90000},
  };
  // With loFromCurrent the search starts from the index passed in: forward from 50 it answers
  // 30000, and backward from 90000 it also answers 30000; without it, forward answers 50 and
  // backward answers 90000.
  for (const Case& c : cases) {
    key->SetData(1, Variant(c.key));
    std::int32_t index = c.from;
    bool found = false;
    v.Search(*key, &cols, &cols, -1, c.options, index, found);
    EXPECT_EQ(found, c.expected >= 0) << c.name;
    if (c.expected >= 0) {
      EXPECT_EQ(index, c.expected) << c.name;
    }
  }
  Views().Remove(v);
}

// Relations that nest the table "Lines" in the "Lines" column of "Orders" (the relations unit
// decides this for real).
class NestLinesRelations : public TQvDatSRelationListBase {
 public:
  using TQvDatSRelationListBase::TQvDatSRelationListBase;
  // Orders nests Lines, judged by the table names alone.
  bool HasNestedRelation(const TQvDatSTable& parent, const TQvDatSTable& child) const override {
    return parent.Name() == "Orders" && child.Name() == "Lines";
  }
  TQvDatSColumn* NestedParentColumn(const TQvDatSTable& nested) const override {
    // Looks up Orders among the owning manager's tables; no Orders table, or any table other than
    // Lines, gives null.
    TQvDatSTableList& tables = Owner()->AsManager()->Tables();
    if (nested.Name() != "Lines" || !tables.FindName("Orders"))
      return nullptr;
    return &tables.TableByName("Orders").Columns().ColumnByName("Lines");
  }
};

class NestedViewTest : public testing::Test {
 protected:
  void SetUp() override {
    SetUpEngine();
    // Swaps in a hook so that the manager made next builds NestLinesRelations; the old hooks are
    // kept to put back.
    EngineHooks hooks = GetEngineHooks();
    hooks.new_relation_list = [](TQvDatSManager& m) -> std::unique_ptr<TQvDatSRelationListBase> {
      return std::make_unique<NestLinesRelations>(&m);
    };
    saved_ = ReplaceEngineHooks(hooks);
    manager_ = std::make_unique<TQvDatSManager>();
    orders_ = &manager_->Tables().Add("Orders");
    orders_->Columns().Add("ID", DT::dtInt32);
    // The Lines column of Orders holds the nested rows; the Order column of Lines points back to
    // the parent row.
    orders_->Columns().Add("Lines", DT::dtRowSetRef);
    lines_ = &manager_->Tables().Add("Lines");
    lines_->Columns().Add("ID", DT::dtInt32);
    lines_->Columns().Add("Order", DT::dtParentRowRef);
  }
  void TearDown() override {
    // The manager is destroyed while the test hooks are still in place, and only then are the old
    // hooks restored.
    manager_.reset();
    ReplaceEngineHooks(saved_);
  }
  TQvDatSRow& AddOrder(int id) { return orders_->Rows().Add(Variant::Array({Variant(id)})); }
  TQvDatSRow& AddLine(int id, TQvDatSRow& order) {
    // The parent row is set before the row joins the table.
    auto r = lines_->NewRow();
    r->SetData(0, Variant(id));
    r->SetParentRow(&order);
    return lines_->Rows().Add(std::move(r));
  }
  // A view of `table` with the mechanism `m`.
  template <class M>
  std::pair<TQvDatSView*, M*> ViewWith(TQvDatSTable& table, std::unique_ptr<M> m) {
    auto v = std::make_unique<TQvDatSView>();
    // The raw pointer is taken before ownership moves into the view, so the test can reconfigure
    // the mechanism later.
    M* mech = m.get();
    v->Mechanisms().Add(std::move(m));
    v->SetActive(true);
    TQvDatSView& view = static_cast<TQvDatSViewList&>(table.Views()).Add(std::move(v));
    return {&view, mech};
  }
  static std::string Ids(const TQvDatSView& v) {
    std::string out;
    for (TQvDatSRow* r : v.Rows().Items())
      out += (out.empty() ? "" : ",") + r->GetData(0).ToString();
    return out;
  }

  EngineHooks saved_;
  std::unique_ptr<TQvDatSManager> manager_;
  TQvDatSTable* orders_ = nullptr;
  TQvDatSTable* lines_ = nullptr;
};

// A childs view shows the nested rows of its parent row, follows new lines and shows nothing
// without a parent row; a parent view shows the one parent of its child row.
TEST_F(NestedViewTest, ChildsAndParentMechanisms) {
  TQvDatSRow& o1 = AddOrder(1);
  TQvDatSRow& o2 = AddOrder(2);
  AddLine(10, o1);
  TQvDatSRow& l20 = AddLine(20, o2);
  AddLine(11, o1);

  auto childs = std::make_unique<TQvDatSMechChilds>();
  // Shows the lines whose parent is o1, in table order: 10, then 11.
  childs->SetParentRow(&o1);
  auto [lines, mech] = ViewWith(*lines_, std::move(childs));
  EXPECT_EQ(Ids(*lines), "10,11");
  auto detached = lines_->NewRow();
  // A row with o1 as parent that is not yet in the table is not shown, even after Rebuild.
  detached->SetParentRow(&o1);
  lines->Rebuild();
  EXPECT_EQ(Ids(*lines), "10,11");  // not a row of the table yet
  detached.reset();
  AddLine(12, o1);
  AddLine(21, o2);
  EXPECT_EQ(Ids(*lines), "10,11,12");
  mech->SetParentRow(&o2);
  // After the parent row changes, the mechanism is activated again to take it up.
  mech->SetActive(true);
  EXPECT_EQ(Ids(*lines), "20,21");
  mech->SetParentRow(nullptr);
  // Without a parent row the mechanism is still active but shows no lines.
  mech->SetActive(true);
  EXPECT_TRUE(mech->ActualActive());
  EXPECT_EQ(Ids(*lines), "");

  auto parent = std::make_unique<TQvDatSMechParent>();
  auto [orders, pmech] = ViewWith(*orders_, std::move(parent));
  EXPECT_FALSE(pmech->ActualActive());  // no child row: every order
  EXPECT_EQ(Ids(*orders), "1,2");
  // With l20 as the child row, only its parent order 2 shows.
  pmech->SetChildRow(&l20);
  pmech->SetActive(true);
  EXPECT_EQ(Ids(*orders), "2");
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST_F(ViewTest, ScannedPrefixSearchGivesTheSortedInsertionPoint) {
  for (const char16_t* s : {u"Melon", u"Apple", u"Cherry"})
    AddRow(1, s);
  TQvDatSView& sorted = SortedView("S");
  ASSERT_EQ(Keys(sorted, "S"), "Apple,Cherry,Melon");
  TQvDatSColumnSublist cols;
  cols.Fill(table_->Columns(), "S");
  auto key = table_->NewRow();
  struct Case {
    const char16_t* key;
    std::int32_t index;
  } cases[] = {{u"Ban", 1}, {u"A", 0}, {u"Zed", 3}, {u"Ch", 1}};
  // "Ban" falls between Apple and Cherry at 1, and "Zed" past Melon at 3, neither matching; "A"
  // and "Ch" are prefixes of Apple and Cherry, found at 0 and 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.index);
    key->SetData(1, Variant(c.key));
    std::int32_t index = -1;
    bool found = false;
    // Collated prefixes are scanned for (the sort cannot halve them).
    sorted.Search(*key, &cols, &cols, -1, {LO::loPartial, LO::loNearest}, index, found);
    // A match is found for exactly the keys that are prefixes: "A" and "Ch".
    EXPECT_EQ(found, c.key[1] == u'h' || c.key[0] == u'A');
    EXPECT_EQ(index, c.index);
  }
}

TEST_F(ViewTest, AMechanismThatCannotActivateLeavesTheViewAsItWas) {
  AddRow(2, u"b");
  AddRow(1, u"a");
  TQvDatSView& view = SortedView("K");
  ASSERT_EQ(Keys(view), "1,2");
  // The view is already active, so the filter is tried at once, and its unknown column throws.
  EXPECT_THROW(view.Mechanisms().AddFilter("Nope > 1"), EQvException);
  EXPECT_TRUE(view.ActualActive());
  // The rows are unchanged, and the view keeps following new rows.
  EXPECT_EQ(Keys(view), "1,2");
  AddRow(0, u"c");
  EXPECT_EQ(Keys(view), "0,1,2");
  // Switching the view list off and on again keeps the view on, without the failed filter.
  Views().SetActive(false);
  Views().SetActive(true);
  EXPECT_TRUE(view.ActualActive());
  EXPECT_EQ(Keys(view), "0,1,2");
}

}  // namespace
}  // namespace qv
