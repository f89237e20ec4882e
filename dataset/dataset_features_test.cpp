// Ranges, master-detail links, aggregates, check constraints and the change log of a memory
// table, on tables of a few rows built in the tests.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dataset/dataset.h"
#include "dataset/dataset_fixtures_test.h"
#include "dataset/memtable.h"
#include "engine/dats_aggregate.h"
#include "engine/dats_constraint.h"
#include "support/exception.h"
#include "support/expr.h"
#include "support/factory.h"

namespace qv {
namespace {

using dataset_test::ErrorOf;

using dataset_test::Customer;
using dataset_test::OpenCustomers;

// Six customers with CustNo 1 to 6, which sum to 21. "Larkmoor" is at CustNo 2 and 5 and the
// lowercase "larkmoor" at 4, so the range, filter and group tests can show that company names
// compare case-sensitively.
const std::vector<Customer> kCustomers = {
    {1, "Brightwater", "Ann"}, {2, "Larkmoor", "Bob"}, {3, "Alder", "Cy"},
    {4, "larkmoor", "Dee"},    {5, "Larkmoor", "Eve"}, {6, "Zephyr Co", "Fay"},
};

// One detail row; cust_no links it to the customer with the same CustNo.
struct Order {
  std::int32_t order_no;
  std::int32_t cust_no;
  double amount;
};

// Customer 2 has orders 10, 12 and 14 (amounts 5.0, 1.0, 3.0), customer 1 has 11 and customer 3
// has 13. Customers 4 to 6 have no orders.
const std::vector<Order> kOrders = {
    {10, 2, 5.0}, {11, 1, 7.5}, {12, 2, 1.0}, {13, 3, 2.0}, {14, 2, 3.0},
};

// Defines the fields in the same order as the values AppendRecord receives, creates the dataset,
// appends every row and leaves the cursor on the first row.
void OpenOrders(TQvMemTable& table, const std::vector<Order>& rows) {
  table.FieldDefs().Add("OrderNo", TFieldType::ftInteger);
  table.FieldDefs().Add("CustNo", TFieldType::ftInteger);
  table.FieldDefs().Add("Amount", TFieldType::ftFloat);
  table.CreateDataSet();
  for (const Order& o : rows)
    table.AppendRecord({Variant(o.order_no), Variant(o.cust_no), Variant(o.amount)});
  table.First();
}

// Collects one integer field over the visible rows. The loop stops at Eof, so on a non-empty
// dataset the cursor is left on the last visible row, and SetRangeAndCancelRange relies on that.
std::vector<std::int32_t> Walk(TQvDataSet& ds, std::string_view field) {
  std::vector<std::int32_t> ids;
  for (ds.First(); !ds.Eof(); ds.Next())
    ids.push_back(ds.FieldByName(field).AsInteger());
  return ids;
}

class FeaturesTest : public ::testing::Test {
 protected:
  // The table name set here is the prefix of error messages such as "QvMemTable1: No index
  // currently active".
  void SetUp() override {
    dataset_test::RegisterServices();
    table_.SetName("QvMemTable1");
  }
  std::vector<std::int32_t> CustNos() { return Walk(table_, "CustNo"); }
  TQvMemTable table_{nullptr};
};

using IdList = std::vector<std::int32_t>;

// ---- Ranges -----------------------------------------------------------------------------------

TEST_F(FeaturesTest, RangeShowsTheRowsBetweenItsBounds) {
  // from and to give values for the leading index fields in order. An empty vector sets no value
  // for that bound, so that side of the range stays open.
  struct Case {
    const char* name;
    const char* index;
    std::vector<Variant> from;
    std::vector<Variant> to;
    bool from_exclusive;
    bool to_exclusive;
    IdList expected;
  };
  // Example: "both bounds" 2..4 is inclusive and shows {2, 3, 4}, while "exclusive start" drops 2.
  // "leading field of two" sets only Company, so both "Larkmoor" rows 2 and 5 match and "larkmoor"
  // (4) does not. "string key" lists 3 before 1 because rows follow Company order.
  const std::vector<Case> cases = {
      {"both bounds", "CustNo", {Variant(2)}, {Variant(4)}, false, false, {2, 3, 4}},
      {"start only", "CustNo", {Variant(5)}, {}, false, false, {5, 6}},
      {"end only", "CustNo", {}, {Variant(2)}, false, false, {1, 2}},
      {"exclusive start", "CustNo", {Variant(2)}, {Variant(4)}, true, false, {3, 4}},
      {"exclusive end", "CustNo", {Variant(2)}, {Variant(4)}, false, true, {2, 3}},
      {"no row between", "CustNo", {Variant(7)}, {Variant(9)}, false, false, {}},
      {"leading field of two",
       "Company;CustNo",
       {Variant("Larkmoor")},
       {Variant("Larkmoor")},
       false,
       false,
       {2, 5}},
      {"string key", "Company", {Variant("Alder")}, {Variant("Brightwater")}, false, false, {3, 1}},
  };
  OpenCustomers(table_, kCustomers);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from no range, so no earlier bound carries over.
    table_.CancelRange();
    table_.SetIndexFieldNames(c.index);
    // "Company;CustNo" is split into its field names so each bound value can be written to the
    // field at the same position.
    const std::vector<std::string> fields = SplitFieldNames(c.index);
    // While the range start is being edited, field writes set the bound rather than the record.
    // SetKeyExclusive acts on the bound being edited, so it must come before SetRangeEnd.
    table_.SetRangeStart();
    for (std::size_t i = 0; i < c.from.size(); ++i)
      table_.FieldByName(fields[i]).SetValue(c.from[i]);
    table_.SetKeyExclusive(c.from_exclusive);
    table_.SetRangeEnd();
    for (std::size_t i = 0; i < c.to.size(); ++i)
      table_.FieldByName(fields[i]).SetValue(c.to[i]);
    table_.SetKeyExclusive(c.to_exclusive);
    table_.ApplyRange();
    EXPECT_TRUE(table_.IsRanged());
    EXPECT_EQ(CustNos(), c.expected);
    EXPECT_EQ(table_.RecordCount(), static_cast<std::int32_t>(c.expected.size()));
  }
}

TEST_F(FeaturesTest, SetRangeAndCancelRange) {
  OpenCustomers(table_, kCustomers);
  table_.SetIndexFieldNames("CustNo");
  table_.SetRange({Variant(2)}, {Variant(4)});
  EXPECT_EQ(CustNos(), (IdList{2, 3, 4}));
  // Walk ended on the last row in the range; Prior then steps back to CustNo 3, and that row
  // survives the cancel.
  EXPECT_EQ(table_.FieldByName("CustNo").AsInteger(), 4);
  table_.Prior();
  // Cancelling keeps the current record.
  table_.CancelRange();
  EXPECT_FALSE(table_.IsRanged());
  EXPECT_EQ(table_.FieldByName("CustNo").AsInteger(), 3);
  EXPECT_EQ(table_.RecordCount(), 6);
  // EditRangeEnd keeps the start bound as it was.
  table_.SetRange({Variant(2)}, {Variant(4)});
  table_.EditRangeEnd();
  table_.FieldByName("CustNo").SetValue(Variant(5));
  table_.ApplyRange();
  EXPECT_EQ(CustNos(), (IdList{2, 3, 4, 5}));
}

TEST_F(FeaturesTest, RangeFollowsEditsAndEndsWithItsOrder) {
  OpenCustomers(table_, kCustomers);
  table_.SetIndexFieldNames("CustNo");
  table_.SetRange({Variant(2)}, {Variant(4)});
  // A record edited out of the range leaves it; one appended inside joins it.
  table_.First();
  // The first row in the range is CustNo 2. Setting it to 40 moves it out, leaving {3, 4}. The
  // appended CustNo 3 falls inside and is sorted next to the other 3.
  table_.Edit();
  table_.FieldByName("CustNo").SetValue(Variant(40));
  table_.Post();
  EXPECT_EQ(CustNos(), (IdList{3, 4}));
  table_.AppendRecord({Variant(3), Variant("New"), Variant("Gil")});
  EXPECT_EQ(CustNos(), (IdList{3, 3, 4}));
  // Another order cancels the range.
  table_.SetIndexFieldNames("Company");
  EXPECT_FALSE(table_.IsRanged());
  // Six rows plus the appended one. The edited row is still in the table, now with CustNo 40.
  EXPECT_EQ(table_.RecordCount(), 7);
  // Reopening starts without a range.
  table_.SetIndexFieldNames("CustNo");
  table_.SetRange({Variant(1)}, {Variant(1)});
  table_.Close();
  table_.Open();
  EXPECT_FALSE(table_.IsRanged());
  EXPECT_EQ(table_.RecordCount(), 7);
}

TEST_F(FeaturesTest, RangeErrors) {
  OpenCustomers(table_, kCustomers);
  // Without an index every range call fails with the same message, and the dataset stays in browse
  // state.
  const std::string no_index = "QvMemTable1: No index currently active";
  EXPECT_EQ(ErrorOf([&] { table_.SetRange({Variant(1)}, {Variant(2)}); }), no_index);
  EXPECT_EQ(ErrorOf([&] { table_.SetRangeStart(); }), no_index);
  EXPECT_EQ(ErrorOf([&] { table_.ApplyRange(); }), no_index);
  EXPECT_EQ(table_.State(), TDataSetState::dsBrowse);
  table_.CancelRange();  // nothing to cancel: no error
  table_.SetIndexFieldNames("CustNo");
  table_.SetRangeStart();
  // Only index fields can be set while a range bound is being edited.
  EXPECT_EQ(ErrorOf([&] { table_.FieldByName("Company").SetValue(Variant("x")); }),
            "QvMemTable1: Field 'Company' is not indexed and cannot be modified");
  // Cancel leaves the key-editing state that SetRangeStart entered, before the close.
  table_.Cancel();
  table_.Close();
  EXPECT_EQ(ErrorOf([&] { table_.ApplyRange(); }),
            "QvMemTable1: Cannot perform this operation on a closed dataset");
}

TEST_F(FeaturesTest, FilterRecordEventFiltersTheRows) {
  // The event is set and filtering switched on before the open. find is case-sensitive, and
  // lowercase "moor" occurs in both "Larkmoor" and "larkmoor", so rows 2, 4 and 5 pass.
  table_.OnFilterRecord = [](TDataSet& ds, bool& accept) {
    accept = ds.FieldByName("Company").AsString().find("moor") != std::string::npos;
  };
  table_.SetFiltered(true);
  // The event applies from the open on, and together with a filter text.
  OpenCustomers(table_, kCustomers);
  EXPECT_EQ(CustNos(), (IdList{2, 4, 5}));
  // The filter text is applied together with the event, so only 4 and 5 remain. Turning Filtered
  // off lifts both.
  table_.SetFilterText("CustNo > 2");
  EXPECT_EQ(CustNos(), (IdList{4, 5}));
  table_.SetFiltered(false);
  EXPECT_EQ(table_.RecordCount(), 6);
}

// ---- Master-detail ----------------------------------------------------------------------------

class MasterDetailTest : public FeaturesTest {
 protected:
  // The tables are renamed so error messages name Customers and Orders. The link itself is left to
  // Link, so each test picks its own fields.
  void SetUp() override {
    FeaturesTest::SetUp();
    table_.SetName("Customers");
    orders_.SetName("Orders");
    OpenCustomers(table_, kCustomers);
    OpenOrders(orders_, kOrders);
    source_.SetDataSet(&table_);
  }
  // With the detail fields left empty, the detail still follows CustNo, as the tests using
  // Link("CustNo") show.
  void Link(std::string_view master, std::string_view detail = {}) {
    orders_.SetMasterSource(&source_);
    orders_.SetMasterFields(master);
    orders_.SetDetailFields(detail);
  }
  IdList OrderNos() { return Walk(orders_, "OrderNo"); }
  TDataSource source_{nullptr};
  TQvMemTable orders_{nullptr};
};

TEST_F(MasterDetailTest, DetailFollowsTheMastersRecord) {
  Link("CustNo", "CustNo");
  const std::vector<std::pair<std::int32_t, IdList>> steps = {
      {1, {11}}, {2, {10, 12, 14}}, {3, {13}}, {4, {}}, {6, {}},
  };
  // Locate moves the master, and the detail shows only the matching orders. Customers 4 and 6 have
  // none.
  for (const auto& [cust, orders] : steps) {
    SCOPED_TRACE(cust);
    ASSERT_TRUE(table_.Locate("CustNo", Variant(cust), {}));
    EXPECT_EQ(OrderNos(), orders);
    EXPECT_EQ(orders_.RecordCount(), static_cast<std::int32_t>(orders.size()));
  }
  // The same link through the master's own navigation.
  table_.First();
  table_.Next();
  EXPECT_EQ(OrderNos(), (IdList{10, 12, 14}));
}

TEST_F(MasterDetailTest, DetailInsertTakesTheMastersValues) {
  Link("CustNo");
  table_.Locate("CustNo", Variant(3), {});
  // The master is on CustNo 3, and the posted order takes CustNo 3 without it being set.
  orders_.Append();
  orders_.FieldByName("OrderNo").SetValue(Variant(20));
  orders_.Post();
  EXPECT_EQ(orders_.FieldByName("CustNo").AsInteger(), 3);
  EXPECT_EQ(OrderNos(), (IdList{13, 20}));
  // Editing the master's key moves the detail with it.
  table_.Edit();
  table_.FieldByName("CustNo").SetValue(Variant(2));
  table_.Post();
  // After the master's key becomes 2, the detail shows customer 2's orders. Orders 13 and 20 are
  // not among them.
  EXPECT_EQ(OrderNos(), (IdList{10, 12, 14}));
}

TEST_F(MasterDetailTest, DetailKeepsAnOrderThatBeginsWithItsFields) {
  orders_.SetIndexFieldNames("CustNo;Amount");
  Link("CustNo");
  table_.Locate("CustNo", Variant(2), {});
  // Within customer 2 the rows are sorted by Amount: 12 (1.0), 14 (3.0), 10 (5.0).
  EXPECT_EQ(OrderNos(), (IdList{12, 14, 10}));
  EXPECT_EQ(orders_.IndexFieldNames(), "CustNo;Amount");
  // An order on other fields gives way to one that begins with the detail fields (here the
  // view made for "CustNo;Amount" serves).
  orders_.SetIndexFieldNames("Amount");
  EXPECT_EQ(OrderNos(), (IdList{12, 14, 10}));
  EXPECT_EQ(orders_.RecordCount(), 3);
}

TEST_F(MasterDetailTest, UnlinkingShowsEveryRow) {
  Link("CustNo");
  table_.Locate("CustNo", Variant(1), {});
  EXPECT_EQ(orders_.RecordCount(), 1);
  // A closed master unlinks; reopening links again.
  table_.Close();
  EXPECT_EQ(orders_.RecordCount(), 5);
  table_.Open();
  EXPECT_EQ(orders_.RecordCount(), 1);
  orders_.SetMasterFields("");
  EXPECT_EQ(orders_.RecordCount(), 5);
  orders_.SetMasterFields("CustNo");
  EXPECT_EQ(orders_.RecordCount(), 1);
  orders_.SetMasterSource(nullptr);
  EXPECT_EQ(orders_.RecordCount(), 5);
}

TEST_F(MasterDetailTest, EmptyMasterLeavesTheDetailEmpty) {
  Link("CustNo");
  table_.First();
  // Deleting every master row leaves the detail empty rather than unfiltered, unlike a closed
  // master.
  while (!table_.IsEmpty())
    table_.Delete();
  EXPECT_EQ(orders_.RecordCount(), 0);
  EXPECT_TRUE(orders_.Eof());
}

TEST_F(MasterDetailTest, SourceOrMasterGoingAwayUnlinks) {
  {
    // The source is destroyed at the end of this block, and the detail's MasterSource is then
    // cleared to nullptr.
    TDataSource temp(nullptr);
    temp.SetDataSet(&table_);
    orders_.SetMasterSource(&temp);
    orders_.SetMasterFields("CustNo");
    EXPECT_EQ(orders_.RecordCount(), 1);
  }
  EXPECT_EQ(orders_.MasterSource(), nullptr);
  EXPECT_EQ(orders_.RecordCount(), 5);
  {
    // The new master opens on CustNo 1, so one order shows. The link is removed before master and
    // src leave scope.
    TQvMemTable master(nullptr);
    OpenCustomers(master, kCustomers);
    TDataSource src(nullptr);
    src.SetDataSet(&master);
    orders_.SetMasterSource(&src);
    orders_.SetMasterFields("CustNo");
    EXPECT_EQ(orders_.RecordCount(), 1);
    orders_.SetMasterSource(nullptr);
  }
  EXPECT_EQ(orders_.RecordCount(), 5);
}

TEST_F(MasterDetailTest, LinkErrors) {
  Link("CustNo");
  // A source over Orders set as the master of Customers would form a loop, and so would Orders
  // mastered through its own data.
  TDataSource back(nullptr);
  back.SetDataSet(&orders_);
  EXPECT_EQ(ErrorOf([&] { table_.SetMasterSource(&back); }),
            "[Quorvane][Comp][DS]-204. Cannot set MasterSource for dataset [Customers]. Circular "
            "datalinks are not allowed");
  TDataSource self(nullptr);
  self.SetDataSet(&orders_);
  EXPECT_EQ(ErrorOf([&] { orders_.SetMasterSource(&self); }),
            "[Quorvane][Comp][DS]-204. Cannot set MasterSource for dataset [Orders]. Circular "
            "datalinks are not allowed");
  // One master field against two detail fields is refused.
  EXPECT_EQ(ErrorOf([&] { orders_.SetDetailFields("CustNo;OrderNo"); }),
            "Orders: Master fields 'CustNo' and detail fields 'CustNo;OrderNo' differ in number");
  EXPECT_EQ(ErrorOf([&] { orders_.SetDetailFields("Nope"); }), "Orders: Field 'Nope' not found");
  // A failed change leaves the link as it was.
  EXPECT_EQ(orders_.DetailFields(), "");
  table_.Locate("CustNo", Variant(2), {});
  EXPECT_EQ(orders_.RecordCount(), 3);
}

// ---- Aggregates -------------------------------------------------------------------------------

TEST_F(FeaturesTest, AggregatesFollowTheVisibleRows) {
  // Defined before the open. Once aggregates are active, the sum over CustNo 1..6 is 21 and the
  // count is 6.
  TQvAggregate& total = table_.Aggregates().Add("Total", "Sum(CustNo)");
  TQvAggregate& count = table_.Aggregates().Add("Rows", "Count(CustNo)");
  OpenCustomers(table_, kCustomers);
  // Off until AggregatesActive.
  EXPECT_FALSE(total.InUse());
  EXPECT_TRUE(total.Value().IsEmpty());
  table_.SetAggregatesActive(true);
  EXPECT_TRUE(total.InUse());
  EXPECT_EQ(total.Value().ToInt64(), 21);
  EXPECT_EQ(count.Value().ToInt64(), 6);
  table_.AppendRecord({Variant(10), Variant("New"), Variant("Gil")});
  // Appending 10 gives 31, and deleting CustNo 1 gives 30. The range 2..3 gives 2+3 = 5 over 2
  // rows. An empty range makes Sum null.
  EXPECT_EQ(total.Value().ToInt64(), 31);
  table_.Locate("CustNo", Variant(1), {});
  table_.Delete();
  EXPECT_EQ(total.Value().ToInt64(), 30);
  table_.SetIndexFieldNames("CustNo");
  table_.SetRange({Variant(2)}, {Variant(3)});
  EXPECT_EQ(total.Value().ToInt64(), 5);
  EXPECT_EQ(count.Value().ToInt64(), 2);
  table_.SetRange({Variant(90)}, {Variant(99)});
  EXPECT_TRUE(total.Value().IsNull());
  table_.CancelRange();
  EXPECT_EQ(total.Value().ToInt64(), 30);
  // Closing drops the engine aggregates; reopening builds them again.
  table_.Close();
  EXPECT_FALSE(total.InUse());
  table_.Open();
  EXPECT_EQ(total.Value().ToInt64(), 30);
}

TEST_F(FeaturesTest, AggregatesPerGroupAndPerIndex) {
  OpenCustomers(table_, kCustomers);
  table_.AddIndex("ByCompany", "Company");
  // Grouping level 1 counts per value of the first ByCompany field. The aggregate is in use only
  // while ByCompany is the current index.
  TQvAggregate& per_company = table_.Aggregates().Add("PerCompany", "Count(CustNo)", 1);
  per_company.SetIndexName("ByCompany");
  table_.SetAggregatesActive(true);
  EXPECT_FALSE(per_company.InUse());
  table_.SetIndexName("ByCompany");
  EXPECT_TRUE(per_company.InUse());
  ASSERT_TRUE(table_.Locate("CustNo", Variant(5), {}));
  EXPECT_EQ(per_company.Value().ToInt64(), 2);  // "Larkmoor" twice; "larkmoor" apart
  ASSERT_TRUE(table_.Locate("CustNo", Variant(3), {}));
  EXPECT_EQ(per_company.Value().ToInt64(), 1);
  table_.SetIndexName("");
  EXPECT_FALSE(per_company.InUse());
}

TEST_F(FeaturesTest, AggregateThatCannotBeBuiltIsSwitchedOff) {
  OpenCustomers(table_, kCustomers);
  // Aggregates are already active, so each one added afterwards is built as soon as it is switched
  // on.
  table_.SetAggregatesActive(true);
  TQvAggregate& good = table_.Aggregates().Add("Good", "Max(CustNo)");
  TQvAggregate& bad = table_.Aggregates().Add();
  bad.SetName("Bad");
  bad.SetExpression("Sum(NoSuchField)");
  // Only that an error is raised is checked, not its text. The failed aggregate is switched off,
  // and the other aggregate and the rows are unaffected.
  EXPECT_NE(ErrorOf([&] { bad.SetActive(true); }), "(no error)");
  EXPECT_FALSE(bad.Active());
  EXPECT_FALSE(bad.InUse());
  EXPECT_EQ(good.Value().ToInt64(), 6);
  EXPECT_EQ(CustNos().size(), 6u);
  TQvAggregate& empty = table_.Aggregates().Add();
  empty.SetName("Empty");
  EXPECT_EQ(ErrorOf([&] { empty.SetActive(true); }),
            "[Quorvane][Comp][DS]-210. Aggregate [Empty] definition is not complete for dataset "
            "[QvMemTable1]");
  // The name lookup ignores case.
  EXPECT_EQ(&table_.Aggregates().AggregateByName("GOOD"), &good);
  EXPECT_EQ(ErrorOf([&] { table_.Aggregates().AggregateByName("Missing"); }),
            "[Quorvane][Comp][DS]-208. Aggregate [Missing] is not found for dataset [QvMemTable1]");
  // A bad aggregate met at open fails the open the same way and is off afterwards.
  table_.Close();
  // The aggregate is switched on while the dataset is closed, so it is built at the next Open.
  // That Open fails and switches it off again, which lets the second Open succeed.
  bad.SetActive(true);
  EXPECT_NE(ErrorOf([&] { table_.Open(); }), "(no error)");
  EXPECT_FALSE(bad.Active());
  table_.Open();
  EXPECT_EQ(good.Value().ToInt64(), 6);
}

// ---- Constraints ------------------------------------------------------------------------------

TEST_F(FeaturesTest, CheckConstraintsWhileEnabled) {
  // Added before the open. Since a new dataset starts with constraints disabled, the -1 row is
  // accepted and then removed with Last and Delete.
  table_.Constraints().push_back({"PositiveNo", "CustNo > 0", "CustNo must be positive"});
  OpenCustomers(table_, kCustomers);
  // A new dataset starts with its constraints disabled.
  EXPECT_FALSE(table_.ConstraintsEnabled());
  EXPECT_TRUE(table_.ConstraintsDisabled());
  table_.AppendRecord({Variant(-1), Variant("Neg"), Variant("Hal")});
  table_.Last();
  table_.Delete();
  table_.EnableConstraints();
  EXPECT_TRUE(table_.ConstraintsEnabled());
  // Once enabled, the failed append returns the dataset to browse state and leaves the count at 6.
  EXPECT_EQ(ErrorOf([&] {
              table_.AppendRecord({Variant(-2), Variant("Neg"), Variant("Ida")});
            }),
            "[Quorvane][DatS]-5. CustNo must be positive");
  EXPECT_EQ(table_.State(), TDataSetState::dsBrowse);
  EXPECT_EQ(table_.RecordCount(), 6);
  // Nested disabling: one enable does not switch a doubly disabled dataset on.
  table_.DisableConstraints();
  table_.DisableConstraints();
  table_.EnableConstraints();
  table_.AppendRecord({Variant(-3), Variant("Neg"), Variant("Jo")});
  EXPECT_EQ(table_.RecordCount(), 7);
  // Closing removes the engine constraints; the table keeps none of them.
  table_.Close();
  auto& list = static_cast<TQvDatSConstraintList&>(table_.Table()->Constraints());
  EXPECT_EQ(list.Count(), 0);
}

TEST_F(FeaturesTest, DisabledEditsRaiseTheirErrors) {
  OpenCustomers(table_, kCustomers);
  struct Case {
    const char* name;
    std::function<void(TQvUpdateOptions&)> disable;
    std::function<void()> op;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"edit", [](TQvUpdateOptions& o) { o.SetEnableUpdate(false); }, [&] { table_.Edit(); },
       "[Quorvane][Comp][DS]-213. Record editing for dataset [QvMemTable1] is disabled"},
      {"insert", [](TQvUpdateOptions& o) { o.SetEnableInsert(false); }, [&] { table_.Append(); },
       "[Quorvane][Comp][DS]-214. Record inserting for dataset [QvMemTable1] is disabled"},
      {"delete", [](TQvUpdateOptions& o) { o.SetEnableDelete(false); }, [&] { table_.Delete(); },
       "[Quorvane][Comp][DS]-215. Record deleting for dataset [QvMemTable1] is disabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case switches off one option, then re-enables all three, so the next case starts with
    // every edit allowed.
    c.disable(table_.UpdateOptions());
    EXPECT_EQ(ErrorOf(c.op), c.error);
    EXPECT_EQ(table_.State(), TDataSetState::dsBrowse);
    EXPECT_EQ(table_.RecordCount(), 6);
    table_.UpdateOptions().SetEnableUpdate(true);
    table_.UpdateOptions().SetEnableInsert(true);
    table_.UpdateOptions().SetEnableDelete(true);
  }
  // XMLData raises an error here; only the first 24 characters of its message are compared.
  EXPECT_EQ(ErrorOf([&] { table_.XMLData(); }).substr(0, 24), "[Quorvane][Stan]-716. Un");
}

// ---- Change log and appending data ------------------------------------------------------------

TEST_F(FeaturesTest, MergeChangeLogCommitsEveryChange) {
  OpenCustomers(table_, kCustomers);
  // Merging right after the open makes the loaded rows count as committed, so only the changes
  // below are logged.
  table_.MergeChangeLog();
  EXPECT_FALSE(table_.Table()->HasChanges());
  table_.AppendRecord({Variant(7), Variant("New"), Variant("Gil")});
  table_.Locate("CustNo", Variant(2), {});
  table_.Edit();
  table_.FieldByName("Contact").SetValue(Variant("Bea"));
  table_.Post();
  table_.Locate("CustNo", Variant(3), {});
  table_.Delete();
  EXPECT_TRUE(table_.Table()->HasChanges());
  // Six rows plus the appended one. The deleted row is still counted until the merge.
  EXPECT_EQ(table_.Table()->Rows().Count(), 7);  // the deleted row is still in the log
  table_.MergeChangeLog();
  EXPECT_FALSE(table_.Table()->HasChanges());
  EXPECT_EQ(table_.Table()->Rows().Count(), 6);
  EXPECT_EQ(CustNos(), (IdList{1, 2, 4, 5, 6, 7}));
  table_.Locate("CustNo", Variant(2), {});
  EXPECT_EQ(table_.FieldByName("Contact").AsString(), "Bea");
  // After the merge the edited row keeps "Bea" and is marked unchanged, and the deleted row is
  // gone.
  EXPECT_EQ(table_.GetRow()->RowState(), TQvDatSRowState::rsUnchanged);
}

TEST_F(FeaturesTest, AppendDataImportsOrTakesTheData) {
  TQvMemTable source(nullptr);
  OpenCustomers(source, {{7, "Seven", "S"}, {8, "Eight", "E"}});
  OpenCustomers(table_, {{1, "One", "O"}});
  // ProviderEOF is cleared first, so the check below shows that AppendData with true set it.
  table_.SetProviderEOF(false);
  table_.AppendData(source.Data(), true);
  EXPECT_EQ(CustNos(), (IdList{1, 7, 8}));
  EXPECT_TRUE(table_.ProviderEOF());
  // The source keeps its own two rows.
  EXPECT_EQ(source.RecordCount(), 2);
  // Appending its own rows doubles them.
  table_.AppendData(table_.Data(), false);
  EXPECT_EQ(table_.RecordCount(), 6);
  // A closed dataset takes the table itself.
  TQvMemTable taker(nullptr);
  taker.AppendData(source.Data(), true);
  taker.Open();
  EXPECT_EQ(Walk(taker, "CustNo"), (IdList{7, 8}));
  // The closed dataset uses the source's table object itself, rather than rows copied from it.
  EXPECT_EQ(taker.Table(), source.Table());
  taker.Close();
}

}  // namespace
}  // namespace qv
