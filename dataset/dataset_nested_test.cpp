// Nested datasets over a parent memory table whose rows hold row sets of a nested table, built in
// the parent's data manager by the tests.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dataset/dataset.h"
#include "dataset/dataset_fixtures_test.h"
#include "dataset/memtable.h"
#include "engine/dats_relation.h"
#include "support/expr.h"
#include "support/factory.h"

namespace qv {
namespace {

using dataset_test::ErrorOf;

using DT = TQvDataType;

// "Orders" (ID, Lines: a row set of "Lines") and "Lines" (ID, Order: the parent row), joined by
// a nested relation; orders 1 (lines 10, 11), 2 (none) and 3 (line 30).
class NestedTest : public ::testing::Test {
 protected:
  // The engine's lists are chosen when the memory table makes its data manager.
  static bool Register() {
    dataset_test::RegisterServices();
    return true;
  }
  void SetUp() override {
    orders_.SetName("Orders");
    TQvDatSManager& m = *orders_.DatSManager();
    TQvDatSTable& orders = m.Tables().Add("Orders");
    orders.Columns().Add("ID", DT::dtInt32);
    orders.Columns().Add("Lines", DT::dtRowSetRef);
    TQvDatSTable& lines = m.Tables().Add("Lines");
    lines.Columns().Add("ID", DT::dtInt32);
    lines.Columns().Add("Order", DT::dtParentRowRef);
    auto& rels = static_cast<TQvDatSRelationList&>(m.Relations());
    rels.Add("OrderLines", orders.Columns().ItemsI(1), lines.Columns().ItemsI(1), true, false);
    for (int id : {1, 2, 3}) {
      TQvDatSRow& order = orders.Rows().Add(Variant::Array({Variant(id)}));
      for (int line : {id * 10, id * 10 + 1}) {
        if (id == 2 || line == 31)
          continue;
        auto row = lines.NewRow();
        row->SetData(0, Variant(line));
        row->SetParentRow(&order);
        lines.Rows().Add(std::move(row));
      }
    }
    orders_.Open();
  }
  TDataSetField& LinesField() { return dynamic_cast<TDataSetField&>(orders_.FieldByName("Lines")); }
  static std::vector<int> Ids(TDataSet& ds) {
    std::vector<int> ids;
    for (ds.First(); !ds.Eof(); ds.Next())
      ids.push_back(ds.FieldByName("ID").AsInteger());
    return ids;
  }
  void GoToOrder(int id) { ASSERT_TRUE(orders_.Locate("ID", Variant(id), {})); }

  bool registered_ = Register();
  TQvMemTable orders_{nullptr};
};

TEST_F(NestedTest, TheNestedDataSetShowsAndFollowsTheParentsRecord) {
  TDataSet* lines = LinesField().NestedDataSet();
  ASSERT_NE(lines, nullptr);
  EXPECT_NE(dynamic_cast<TQvCustomMemTable*>(lines), nullptr);
  EXPECT_EQ(lines->DataSetField(), &LinesField());
  lines->Open();
  EXPECT_EQ(Ids(*lines), (std::vector<int>{10, 11}));
  EXPECT_EQ(lines->RecordCount(), 2);
  struct Step {
    std::function<void()> move;
    std::vector<int> lines;
  };
  const std::vector<Step> steps = {
      {[&] { orders_.Next(); }, {}},
      {[&] { orders_.Last(); }, {30}},
      {[&] { orders_.First(); }, {10, 11}},
      {[&] {
         orders_.DisableControls();
         orders_.Last();
       },
       {30}},
      {[&] {
         orders_.Prior();
         orders_.EnableControls();
       },
       {}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    steps[i].move();
    EXPECT_EQ(Ids(*lines), steps[i].lines);
  }
}

TEST_F(NestedTest, InsertingAddsRowsUnderTheParentsRecord) {
  auto& lines = dynamic_cast<TQvDataSet&>(*LinesField().NestedDataSet());
  lines.Open();
  GoToOrder(2);
  lines.Append();
  lines.FieldByName("ID").SetAsInteger(20);
  lines.Post();
  EXPECT_EQ(Ids(lines), (std::vector<int>{20}));
  TQvDatSRow* order2 = orders_.GetRow();
  ASSERT_EQ(order2->GetNestedRows(1).Count(), 1);
  EXPECT_EQ(lines.GetRow()->ParentRow(), order2);
  GoToOrder(1);
  EXPECT_EQ(Ids(lines), (std::vector<int>{10, 11}));
  GoToOrder(2);
  EXPECT_EQ(Ids(lines), (std::vector<int>{20}));

  // Scrolling the parent posts a pending nested insert under the record it was made for.
  lines.Append();
  lines.FieldByName("ID").SetAsInteger(21);
  GoToOrder(3);
  EXPECT_EQ(lines.State(), TDataSetState::dsBrowse);
  EXPECT_EQ(Ids(lines), (std::vector<int>{30}));
  GoToOrder(2);
  EXPECT_EQ(Ids(lines), (std::vector<int>{20, 21}));

  // A parent record being inserted is posted before its first nested row.
  orders_.Append();
  orders_.FieldByName("ID").SetAsInteger(4);
  EXPECT_EQ(Ids(lines), (std::vector<int>{}));
  lines.Append();
  EXPECT_EQ(orders_.State(), TDataSetState::dsBrowse);
  lines.FieldByName("ID").SetAsInteger(40);
  lines.Post();
  EXPECT_EQ(orders_.FieldByName("ID").AsInteger(), 4);
  EXPECT_EQ(Ids(lines), (std::vector<int>{40}));
  EXPECT_EQ(orders_.RecordCount(), 4);

  // An empty parent has no record to put rows under.
  orders_.SetFilterText("ID > 100");
  orders_.SetFiltered(true);
  EXPECT_EQ(lines.RecordCount(), 0);
  EXPECT_EQ(ErrorOf([&] { lines.Append(); }),
            "Orders: Cannot perform this operation on an empty dataset");
  EXPECT_EQ(lines.State(), TDataSetState::dsBrowse);
}

TEST_F(NestedTest, ADataSetNamingTheFieldIsItsNestedDataSet) {
  const std::string error_203 =
      "[Quorvane][Comp][DS]-203. Cannot set MasterSource for dataset [OrderLines]. Nested "
      "datasets cannot have a MasterSource";
  TQvMemTable lines(nullptr);
  lines.SetName("OrderLines");
  lines.SetDataSetField(&LinesField());
  EXPECT_EQ(LinesField().NestedDataSet(), &lines);
  EXPECT_FALSE(lines.IsClone());
  lines.Open();
  EXPECT_EQ(Ids(lines), (std::vector<int>{10, 11}));
  TQvMemTable master(nullptr);
  TDataSource source(nullptr);
  source.SetDataSet(&master);
  EXPECT_EQ(ErrorOf([&] { lines.SetMasterSource(&source); }), error_203);
  EXPECT_EQ(lines.MasterSource(), nullptr);
  // The parent's automatic field goes with its close: the nested dataset closes and is let go.
  orders_.Close();
  EXPECT_FALSE(lines.Active());
  EXPECT_EQ(lines.DataSetField(), nullptr);
  EXPECT_EQ(lines.Table(), nullptr);
  // A dataset with a master source cannot become nested either.
  lines.SetMasterSource(&source);
  orders_.Open();
  EXPECT_EQ(ErrorOf([&] { lines.SetDataSetField(&LinesField()); }), error_203);
  EXPECT_EQ(lines.DataSetField(), nullptr);
  EXPECT_EQ(LinesField().RegisteredDataSet(), nullptr);
  lines.SetMasterSource(nullptr);
}

TEST_F(NestedTest, OpeningTheNestedDataSetOpensItsParent) {
  auto id = std::make_unique<TIntegerField>(&orders_);
  id->SetFieldName("ID");
  auto field = std::make_unique<TDataSetField>(&orders_);
  field->SetFieldName("Lines");
  orders_.Close();
  orders_.Fields().Add(std::move(id));
  TDataSetField& lines_field = static_cast<TDataSetField&>(orders_.Fields().Add(std::move(field)));
  TQvMemTable lines(nullptr);
  lines.SetDataSetField(&lines_field);
  lines.Open();
  EXPECT_TRUE(orders_.Active());
  EXPECT_EQ(Ids(lines), (std::vector<int>{10, 11}));
  orders_.Close();
  EXPECT_FALSE(lines.Active());
  EXPECT_EQ(lines.Table(), nullptr);
  lines.Open();
  EXPECT_EQ(Ids(lines), (std::vector<int>{10, 11}));
  lines.Close();
  orders_.Close();
}

}  // namespace
}  // namespace qv
