/*
 * Tests for view aggregates, run against a fresh table "T" built by the fixture for each test.
 * Each test adds rows, opens a sorted view, attaches aggregates at a grouping level and reads each
 * row's value through GetValue. After inserts, edits, deletes, accepts and rejects, it checks the
 * values again, so the aggregates must follow row changes without being rebuilt by hand. Errors
 * are compared as exact message text captured by ErrorOf. The last test compares every
 * incrementally kept aggregate with a freshly added one after each random step.
 */
#include "engine/dats_aggregate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "engine/dats_row.h"
#include "engine/dats_view.h"
#include "platform/rtl/bcd.h"
#include "support/exception.h"
#include "support/expr.h"
#include "support/factory.h"

namespace qv {
namespace {

using DT = TQvDataType;
using AS = TQvDatSAggregateState;

// The static flag makes factory and parser registration run once per process, although the
// fixture's SetUp calls this before every test.
void SetUpEngine() {
  static bool done = false;
  if (done)
    return;
  InitFactories();
  RegisterExpressionParser();
  RegisterViews();
  RegisterAggregates();
  done = true;
}

// "Null", "Unassigned" or the value's text.
std::string Show(const Variant& v) {
  // Unassigned (empty) is kept apart from Null because the tests rely on the difference: an
  // aggregate that is not prepared or calculated reads as empty, while a group with no values
  // reads as Null.
  if (v.IsEmpty())
    return "Unassigned";
  if (v.IsNull())
    return "Null";
  return v.ToString();
}

// Only exceptions derived from std::exception are turned into their message; any other exception
// still propagates and fails the test.
std::string ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// A table "T" with City (WideString(10)), Amount (Int32), Price (Currency), Ratio (Double).
class AggregateTest : public testing::Test {
 protected:
  // Column order matters: Add passes row values by position, and the removed-column test relies on
  // City being column 0.
  void SetUp() override {
    SetUpEngine();
    table_ = std::make_unique<TQvDatSTable>("T");
    table_->Columns().Add("City", DT::dtWideString).SetSize(10);
    table_->Columns().Add("Amount", DT::dtInt32);
    table_->Columns().Add("Price", DT::dtCurrency);
    table_->Columns().Add("Ratio", DT::dtDouble);
  }
  // Price is derived from Amount as raw currency amount × 2500, e.g. 4 → 10000 raw, which the
  // Max(Price) case reads as 1, and 30 → 7.5; a null Amount gives a null Price.
  TQvDatSRow& Add(const char16_t* city, Variant amount, double ratio = 0) {
    return table_->Rows().Add(Variant::Array(
        {Variant(city), amount,
         amount.IsNull() ? Variant::Null() : Variant(Currency::FromRaw(amount.ToInt64() * 2500)),
         Variant(ratio)}));
  }
  // Wrapping the change in BeginEdit/EndEdit makes it one edit, which the view and its aggregates
  // see as a single row change.
  void Edit(TQvDatSRow& row, const char* column, const Variant& value) {
    row.BeginEdit();
    row.SetData(column, value);
    row.EndEdit();
  }
  // Every row's value of `a`, joined by ",".
  static std::string Values(const TQvDatSAggregate& a, const TQvDatSView& v) {
    std::string out;
    for (std::int32_t i = 0; i < v.Rows().Count(); ++i)
      out += (i ? "," : "") + Show(a.GetValue(i));
    return out;
  }
  // An empty sort gives a view with no grouping levels, so only level 0 aggregates fit in it.
  TQvDatSView& View(std::string_view sort) { return TQvDatSView::Create(*table_, "", sort, {}); }

  std::unique_ptr<TQvDatSTable> table_;
};

// Level 0 spans all rows and level 1 is one group per City; a null Amount is skipped by Sum,
// Count(Amount) and Avg, but Count(*) counts it.
TEST_F(AggregateTest, KindsAtLevelZeroAndPerGroupFollowRowChanges) {
  Add(u"Oslo", Variant(10));
  Add(u"Lyon", Variant(4));
  TQvDatSRow& oslo2 = Add(u"Oslo", Variant(30));
  Add(u"Lyon", Variant::Null());
  TQvDatSView& v = View("City");  // Lyon(4), Lyon(null), Oslo(10), Oslo(30)
  TQvDatSAggregateList& aggs = v.Aggregates();
  struct Case {
    const char* expression;
    std::int32_t level;
    const char* values;
  };
  // For Sum(Price) * 2 + Count(*): Lyon has price 1 (the null row adds none), giving 1×2+2 = 4;
  // Oslo has 2.5+7.5 = 10, giving 10×2+2 = 22.
  const Case cases[] = {
      {"Sum(Amount)", 0, "44,44,44,44"},   {"Count(Amount)", 0, "3,3,3,3"},
      {"Count(*)", 0, "4,4,4,4"},          {"Sum(Amount)", 1, "4,4,40,40"},
      {"Avg(Amount)", 1, "4,4,20,20"},     {"Min(Amount)", 1, "4,4,10,10"},
      {"Max(Price)", 1, "1,1,7.5,7.5"},    {"TFirst(Amount)", 1, "4,4,10,10"},
      {"TLast(Amount)", 1, "4,4,30,30"},   {"Sum(Price) * 2 + Count(*)", 1, "4,4,22,22"},
      {"Sum(Amount * 2)", 1, "8,8,80,80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    TQvDatSAggregate& a = aggs.Add({}, c.expression, c.level);
    EXPECT_EQ(Values(a, v), c.values);
  }
  // Keep the first aggregates and follow a move between groups, an insert and a delete.
  TQvDatSAggregate& sum = aggs.ItemsI(3);
  TQvDatSAggregate& count = aggs.ItemsI(1);
  // Moving the 30 row to Lyon gives Lyon 4+30 = 34 and leaves Oslo with only 10.
  Edit(oslo2, "City", Variant(u"Lyon"));  // Lyon(4), Lyon(null), Lyon(30), Oslo(10)
  EXPECT_EQ(Values(sum, v), "34,34,34,10");
  // Bergen sorts first and forms its own group; the level 0 count rises to 4 non-null amounts: 4,
  // 30, 10, 1.
  Add(u"Bergen", Variant(1));
  EXPECT_EQ(Values(sum, v), "1,34,34,34,10");
  EXPECT_EQ(Values(count, v), "4,4,4,4,4");
  oslo2.Delete();
  EXPECT_EQ(Values(sum, v), "1,4,4,10");
  EXPECT_EQ(Values(aggs.ItemsI(8), v), "1,4,4,10");  // TLast of Lyon: 4 again
}

// The highest allowed level equals the number of sort fields: two for "City;Amount", none for no
// sort, and one for a sort by expression.
TEST_F(AggregateTest, GroupingLevelIsCheckedAgainstTheSort) {
  for (int i = 0; i < 3; ++i)
    Add(u"Oslo", Variant(i));
  struct Case {
    const char* sort;
    bool by_expression;
    std::int32_t max_level;
  };
  const Case cases[] = {{"City;Amount", false, 2}, {"", false, 0}, {"Amount * 2", true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sort);
    auto owned = std::make_unique<TQvDatSView>();
    if (c.by_expression) {
      owned->Mechanisms().AddSort(c.sort, TQvSortOptions{});
    } else if (*c.sort != 0) {
      owned->Mechanisms().AddSort(c.sort);
    }
    // The view is activated before the aggregates are added, so each accepted aggregate is
    // prepared straight away.
    owned->SetActive(true);
    TQvDatSView& v = static_cast<TQvDatSViewList&>(table_->Views()).Add(std::move(owned));
    for (std::int32_t level = 0; level <= c.max_level; ++level)
      EXPECT_EQ(ErrorOf([&] { v.Aggregates().Add({}, "Count(*)", level); }), "no error");
    // Adding past the maximum level throws, yet the aggregate stays in the list, unprepared and
    // reading as empty, as the following lookups show.
    EXPECT_EQ(ErrorOf([&] { v.Aggregates().Add("Deep", "Count(*)", c.max_level + 1); }),
              "[Quorvane][DatS]-31. Grouping level exceeds maximum allowed for aggregate [Deep]");
    TQvDatSAggregate& deep = v.Aggregates().AggregateByName("Deep");
    EXPECT_FALSE(deep.State().Contains(AS::agPrepared));
    EXPECT_TRUE(deep.GetValue(0).IsEmpty());
  }
}

// A view holds 64 aggregate slots; the 65th Add throws but still leaves "Extra" in the list, and
// once RemoveAt frees a slot, Update can prepare and calculate it.
TEST_F(AggregateTest, SixtyFourSlotsPerView) {
  Add(u"Oslo", Variant(1));
  TQvDatSView& v = View("");
  for (int i = 0; i < 64; ++i)
    v.Aggregates().Add({}, "Count(*)", 0);
  EXPECT_EQ(ErrorOf([&] { v.Aggregates().Add("Extra", "Count(*)", 0); }),
            "[Quorvane][DatS]-30. Too many aggregate values per view");
  v.Aggregates().RemoveAt(3);
  TQvDatSAggregate& extra = v.Aggregates().AggregateByName("Extra");
  extra.Update();
  EXPECT_EQ(Show(extra.GetValue(0)), "1");
}

// Setting the same expression keeps the aggregate active; a different one deactivates it until
// SetActive(true), and changing the level to the same value does not deactivate it.
TEST_F(AggregateTest, PropertiesActivationAndGetValueBounds) {
  Add(u"Oslo", Variant(1));
  TQvDatSView& v = View("");
  TQvDatSAggregate& a = v.Aggregates().Add("A", "Sum(Amount)", 0);
  EXPECT_EQ(Show(a.GetValue(0)), "1");
  // Row indexes outside 0..Count-1 give Null rather than empty.
  EXPECT_EQ(Show(a.GetValue(1)), "Null");  // outside the rows
  EXPECT_EQ(Show(a.GetValue(-1)), "Null");
  a.SetExpression("Sum(Amount)");  // the same: nothing changes
  EXPECT_TRUE(a.Active());
  a.SetExpression("Max(Amount) + 1");
  EXPECT_FALSE(a.Active());
  EXPECT_TRUE(a.GetValue(0).IsEmpty());
  a.SetActive(true);
  EXPECT_EQ(Show(a.GetValue(0)), "2");
  EXPECT_EQ(a.DataType(), DT::dtDouble);
  a.SetGroupingLevel(0);
  EXPECT_TRUE(a.Active());
}

// Twice reads Total by name ("total", in another letter case), although it stands before Total in
// the list; (10+30) × 2 = 80, and after Rome's 5 it becomes 45 × 2 = 90.
TEST_F(AggregateTest, AggregatesReadOtherAggregatesByObjectInDependencyOrder) {
  Add(u"Oslo", Variant(10));
  Add(u"Lyon", Variant(30));
  TQvDatSView& v = View("");
  TQvDatSAggregateList& aggs = v.Aggregates();
  aggs.Add("Spare", "Count(*)", 0);
  // Twice is listed before Total, which it reads.
  aggs.Add(std::make_unique<TQvDatSAggregate>());
  TQvDatSAggregate& twice = aggs.ItemsI(1);
  twice.SetName("Twice");
  TQvDatSAggregate& total = aggs.Add("Total", "Sum(Amount)", 0);
  twice.SetExpression("total * 2");
  twice.SetActive(true);
  EXPECT_EQ(Show(twice.GetValue(0)), "80");
  Add(u"Rome", Variant(5));
  EXPECT_EQ(Show(total.GetValue(0)), "45");
  EXPECT_EQ(Show(twice.GetValue(2)), "90");
  // Removing an aggregate before them leaves the binding to Total alone.
  aggs.RemoveAt(0);
  Add(u"Rome", Variant(5));
  EXPECT_EQ(Show(twice.GetValue(0)), "100");
  // Removing Total unprepares Twice: its next calculation finds no Total.
  aggs.Remove(total);
  EXPECT_TRUE(twice.GetValue(0).IsEmpty());
  EXPECT_EQ(ErrorOf([&] { twice.Update(); }),
            "[Quorvane][Stan][Eval]-100. Column or function [total] is not found. Hint: if the "
            "name is a function name, then add Quorvane.Stan.ExprFuncs to uses clause");
}

// After the only non-null Amount leaves, the Oslo group keeps two rows with null Amount, so Sum,
// Count, Avg and the expression all give Null, not 0.
TEST_F(AggregateTest, CountSumAndAverageOfNoValuesAreNull) {
  TQvDatSRow& a = Add(u"Oslo", Variant(7));
  TQvDatSRow& b = Add(u"Oslo", Variant::Null());
  Add(u"Oslo", Variant::Null());
  TQvDatSView& v = View("City");
  TQvDatSAggregate& sum = v.Aggregates().Add({}, "Sum(Amount)", 1);
  TQvDatSAggregate& count = v.Aggregates().Add({}, "Count(Amount)", 1);
  TQvDatSAggregate& avg = v.Aggregates().Add({}, "Avg(Price)", 1);
  TQvDatSAggregate& expr = v.Aggregates().Add({}, "Sum(Amount + 1)", 1);
  EXPECT_EQ(Values(sum, v), "7,7,7");
  // The last non-null contributor leaves a group that others still share.
  a.Delete();
  EXPECT_EQ(Values(sum, v), "Null,Null");
  EXPECT_EQ(Values(count, v), "Null,Null");
  EXPECT_EQ(Values(avg, v), "Null,Null");
  EXPECT_EQ(Values(expr, v), "Null,Null");
  // With b at 2, Sum is 2 and Sum(Amount + 1) is 3, because the null row's Amount + 1 adds
  // nothing.
  Edit(b, "Amount", Variant(2));
  EXPECT_EQ(Values(sum, v), "2,2");
  EXPECT_EQ(Values(expr, v), "3,3");
  Edit(b, "Amount", Variant::Null());
  EXPECT_EQ(Values(sum, v), "Null,Null");
  EXPECT_EQ(Values(expr, v), "Null,Null");
}

// The test needs an exact 1 after the 1e20 row leaves, so a double sum cannot be kept by
// subtracting leaving values from a running total.
TEST_F(AggregateTest, RealSumsDoNotDriftWhenRowsLeave) {
  TQvDatSRow& big = Add(u"Oslo", Variant(0), 1e20);
  Add(u"Oslo", Variant(0), 1.0);
  TQvDatSView& v = View("");
  TQvDatSAggregate& sum = v.Aggregates().Add({}, "Sum(Ratio)", 0);
  TQvDatSAggregate& expr = v.Aggregates().Add({}, "Sum(Ratio * 1)", 0);
  // (1e20 + 1) - 1e20 would give 0.
  big.Delete();
  EXPECT_EQ(Show(sum.GetValue(0)), "1");
  EXPECT_EQ(Show(expr.GetValue(0)), "1");
}

// Rows are ordered by K within the one City group, so TFirst and TLast depend on sort position,
// not on insertion order.
TEST_F(AggregateTest, FirstLastAndMinimumFollowWhereRowsStand) {
  table_->Columns().Add("K", DT::dtInt32);
  auto add = [&](int k, int amount) -> TQvDatSRow& {
    TQvDatSRow& r = Add(u"Oslo", Variant(amount));
    Edit(r, "K", Variant(k));
    return r;
  };
  add(2, 20);
  TQvDatSRow& k3 = add(3, 30);
  TQvDatSView& v = View("City;K");
  TQvDatSAggregate& first = v.Aggregates().Add({}, "TFirst(Amount)", 1);
  TQvDatSAggregate& last = v.Aggregates().Add({}, "TLast(Amount)", 1);
  TQvDatSAggregate& min = v.Aggregates().Add({}, "Min(Amount)", 1);
  add(1, 10);  // inserted at the start of the group
  EXPECT_EQ(Show(first.GetValue(0)), "10");
  EXPECT_EQ(Show(last.GetValue(0)), "30");
  TQvDatSRow& k0 = add(0, 5);
  EXPECT_EQ(Show(min.GetValue(0)), "5");
  // Removing the current minimum needs the next smallest value, 10, which a running minimum alone
  // could not give.
  k0.Delete();
  EXPECT_EQ(Show(min.GetValue(0)), "10");  // the next smallest
  k3.Delete();
  EXPECT_EQ(Show(last.GetValue(0)), "20");
  EXPECT_EQ(Show(first.GetValue(0)), "10");
}

// Sum(100 / Amount) over 2 and 4 is 50 + 25 = 75.
TEST_F(AggregateTest, EvaluationErrorsWaitForTheNextUpdate) {
  Add(u"Oslo", Variant(2));
  Add(u"Oslo", Variant(4));
  TQvDatSView& v = View("");
  TQvDatSAggregate& ratio = v.Aggregates().Add({}, "Sum(100 / Amount)", 0);
  TQvDatSAggregate& total = v.Aggregates().Add({}, "Sum(Amount)", 0);
  EXPECT_EQ(Show(ratio.GetValue(0)), "75");
  // The insert succeeds; the failing aggregate is no longer actual.
  TQvDatSRow& zero = Add(u"Oslo", Variant(0));
  EXPECT_EQ(v.Rows().Count(), 3);
  EXPECT_FALSE(ratio.State().Contains(AS::agActual));
  EXPECT_EQ(Show(total.GetValue(0)), "6");
  const std::string division =
      "[Quorvane][Stan][Eval]-118. Error evaluating expression. Division by zero";
  EXPECT_EQ(ErrorOf([&] { ratio.Update(); }), division);
  // A rebuild keeps its rows and the other aggregates; the error waits for the next Update.
  v.Rebuild();
  EXPECT_EQ(v.Rows().Count(), 3);
  EXPECT_EQ(Show(total.GetValue(0)), "6");
  EXPECT_EQ(ErrorOf([&] { ratio.Update(); }), division);
  zero.Delete();
  ratio.Update();
  EXPECT_EQ(Show(ratio.GetValue(0)), "75");
}

// An aggregate added to an inactive view stays unprepared until the view is activated and rebuilt.
TEST_F(AggregateTest, AnAggregatePreparedByARebuildCanBeDeactivated) {
  Add(u"Oslo", Variant(2));
  auto owned = std::make_unique<TQvDatSView>();
  TQvDatSView& v = static_cast<TQvDatSViewList&>(table_->Views()).Add(std::move(owned));
  TQvDatSAggregate& a = v.Aggregates().Add({}, "Sum(Amount)", 0);  // the view is inactive
  EXPECT_FALSE(a.State().Contains(AS::agPrepared));
  v.SetActive(true);  // the rebuild prepares and calculates it
  EXPECT_EQ(Show(a.GetValue(0)), "2");
  // Deactivating clears the preparation that the rebuild made, so the value reads as empty again.
  a.SetActive(false);
  EXPECT_FALSE(a.State().Contains(AS::agPrepared));
  EXPECT_TRUE(a.GetValue(0).IsEmpty());
}

TEST_F(AggregateTest, AColumnRemovedBeforeTheFirstRowLeavesNoStaleColumn) {
  // A plain column argument and one evaluated as an expression.
  for (const char* expression : {"Sum(Amount)", "Sum(Amount + 0)"}) {
    SCOPED_TRACE(expression);
    // SetUp is called again to get a fresh table for each expression.
    SetUp();
    TQvDatSView& v = View("");
    TQvDatSAggregate& a = v.Aggregates().Add({}, expression, 0);
    // With City removed, the row array is Amount, Price, Ratio, so 5 lands in Amount, and the
    // aggregate must bind to the shifted column.
    table_->Columns().RemoveAt(0);  // City: Amount moves to the front
    table_->Rows().Add(Variant::Array({Variant(5), Variant::Null(), Variant(0.0)}));
    a.Update();
    EXPECT_EQ(Show(a.GetValue(0)), "5");
  }
}

// Compute over a filter: Oslo is 2+7 = 9, Max-Min over all rows is 7-2 = 5, no matching rows give
// Null, and no view is left behind on the table.
TEST_F(AggregateTest, ComputeOverAFilter) {
  Add(u"Oslo", Variant(2));
  Add(u"Lyon", Variant(5));
  Add(u"Oslo", Variant(7));
  EXPECT_EQ(Show(table_->Compute("Sum(Amount)", "City = 'Oslo'")), "9");
  EXPECT_EQ(Show(table_->Compute("Max(Amount) - Min(Amount)", "")), "5");
  EXPECT_TRUE(table_->Compute("Sum(Amount)", "Amount > 100").IsNull());
  EXPECT_EQ(table_->Views().Count(), 0);
  EXPECT_EQ(ErrorOf([&] { table_->Compute("Amount", ""); }),
            "[Quorvane][Stan][Eval]-102. Expression must be aggregated");
}

// Random inserts, edits, deletes, accepts and rejects; after each step every aggregate kept
// incrementally equals a full calculation of the same expression (exactly, except reals).
TEST_F(AggregateTest, IncrementalValuesEqualAFullCalculation) {
  // Dec is the fifth column (index 4), a BCD with precision 18 and scale 2.
  table_->Columns().Add("Dec", DT::dtFmtBCD).SetPrecision(18);
  table_->Columns().ItemsI(4).SetScale(2);
  // The fixed seed makes every run take the same steps, so a failing step can be reproduced.
  std::mt19937 rng(20240131);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char16_t* const cities[] = {u"A", u"B", u"C", u"D"};
  // About one amount in five is null; the others range from -50 to 149.
  auto random_amount = [&]() { return pick(5) == 0 ? Variant::Null() : Variant(pick(200) - 50); };
  TQvDatSView& grouped = View("City");
  TQvDatSView& plain = View("");
  struct Agg {
    TQvDatSView* view;
    const char* expression;
    std::int32_t level;
    bool real;
  };
  const Agg aggs[] = {
      {&grouped, "Sum(Amount)", 1, false},
      {&grouped, "Count(Amount)", 1, false},
      {&grouped, "Avg(Price)", 1, false},
      {&grouped, "Min(Amount)", 1, false},
      {&grouped, "Max(Price)", 1, false},
      {&grouped, "TFirst(Amount)", 1, false},
      {&grouped, "TLast(Amount)", 1, false},
      {&grouped, "Sum(Dec)", 1, false},
      {&grouped, "Sum(Amount * 3) + Count(*)", 1, false},
      {&grouped, "Sum(Ratio)", 1, true},
      {&grouped, "Min(Ratio) + Max(Ratio)", 1, true},
      {&plain, "Sum(Amount) - Min(Dec)", 0, false},
      {&plain, "Avg(Ratio)", 0, true},
      {&plain, "Sum(Price)", 0, false},
  };
  std::vector<TQvDatSAggregate*> kept;
  for (const Agg& a : aggs)
    kept.push_back(&a.view->Aggregates().Add({}, a.expression, a.level));
  for (int step = 0; step < 600; ++step) {
    const std::int32_t n = table_->Rows().Count();
    // Ops 0–1 insert (always while there are fewer than 5 rows), 2 edits Amount, 3 edits City,
    // Ratio and Dec, 4 deletes, 5 accepts and 6 rejects.
    const int op = n < 5 ? 0 : pick(7);
    std::string what;
    if (op <= 1) {
      TQvDatSRow& r = Add(cities[pick(4)], random_amount(), pick(1000) / 7.0);
      Edit(r, "Dec", Variant(pick(100000) / 100.0));
      what = "insert";
    } else {
      TQvDatSRow& r = table_->Rows().GetItemsI(pick(n));
      // A deleted row can only be accepted or rejected.
      const int kind = r.RowState() == TQvDatSRowState::rsDeleted && op < 5 ? 6 : op;
      switch (kind) {
        case 2:
          Edit(r, "Amount", random_amount());
          what = "edit amount";
          break;
        case 3:
          r.BeginEdit();
          r.SetData("City", Variant(cities[pick(4)]));
          r.SetData("Ratio", Variant(pick(1000) / 3.0));
          r.SetData("Dec", Variant(pick(100000) / 100.0));
          r.EndEdit();
          what = "edit city";
          break;
        case 4:
          r.Delete();
          what = "delete";
          break;
        case 5:
          r.AcceptChanges();
          what = "accept";
          break;
        default:
          r.RejectChanges();
          what = "reject";
          break;
      }
    }
    SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
    for (std::size_t i = 0; i < std::size(aggs); ++i) {
      TQvDatSView& v = *aggs[i].view;
      // A new aggregate is calculated fully and compared row by row, then removed, so the 64-slot
      // limit is never reached across 600 steps.
      TQvDatSAggregate& full = v.Aggregates().Add({}, aggs[i].expression, aggs[i].level);
      for (std::int32_t row = 0; row < v.Rows().Count(); ++row) {
        const Variant a = kept[i]->GetValue(row);
        const Variant b = full.GetValue(row);
        // Real results are compared with a relative tolerance of 1e-6 × (1 + |full value|); Null
        // and all other results must match as text.
        if (aggs[i].real && !a.IsNull() && !b.IsNull()) {
          ASSERT_NEAR(a.ToDouble(), b.ToDouble(), 1e-6 * (1 + std::fabs(b.ToDouble())))
              << aggs[i].expression << " row " << row;
        } else {
          ASSERT_EQ(Show(a), Show(b)) << aggs[i].expression << " row " << row;
        }
      }
      v.Aggregates().Remove(full);
    }
  }
}

}  // namespace
}  // namespace qv
