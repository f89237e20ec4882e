// Field constraints and aggregate fields of a memory table with persistent fields, on tables of a
// few rows built in the tests.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dataset/dataset.h"
#include "dataset/dataset_fixtures_test.h"
#include "dataset/dataset_storage.h"
#include "dataset/memtable.h"
#include "engine/dats_constraint.h"
#include "platform/rtl/stream.h"
#include "support/expr.h"
#include "support/factory.h"

namespace qv {
namespace {

using dataset_test::ErrorOf;

template <class F>
F& AddField(TQvMemTable& table, std::string_view name, std::int32_t size = 0) {
  auto f = std::make_unique<F>(&table);
  f->SetFieldName(name);
  if (size > 0)
    f->SetSize(size);
  return static_cast<F&>(table.Fields().Add(std::move(f)));
}

class FieldKindsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dataset_test::RegisterServices();
    table_.SetName("Items");
    no_ = &AddField<TIntegerField>(table_, "No");
    qty_ = &AddField<TIntegerField>(table_, "Qty");
    name_ = &AddField<TWideStringField>(table_, "Name", 20);
  }
  void Append(int no, const Variant& qty, const char* name) {
    table_.AppendRecord({Variant(no), qty, Variant(name)});
  }

  TQvMemTable table_{nullptr};
  TIntegerField* no_ = nullptr;
  TIntegerField* qty_ = nullptr;
  TWideStringField* name_ = nullptr;
};

TEST_F(FieldKindsTest, PersistentFieldsGiveTheirDefinitionsAgainAfterAClose) {
  table_.CreateDataSet();
  Append(1, Variant(5), "Bolt");
  EXPECT_EQ(table_.FieldDefs().Count(), 3);
  table_.Close();
  // Closing drops the definitions the fields gave; the rows stay and the next open derives them.
  EXPECT_EQ(table_.FieldDefs().Count(), 0);
  EXPECT_FALSE(table_.FieldDefs().Updated());
  table_.Open();
  EXPECT_EQ(table_.FieldDefs().Count(), 3);
  EXPECT_EQ(table_.RecordCount(), 1);
  EXPECT_EQ(name_->AsString(), "Bolt");
}

// ---- Field constraints ------------------------------------------------------------------------

TEST_F(FieldKindsTest, FieldConstraintsRejectTheFieldsValueAtOnce) {
  qty_->SetCustomConstraint("Qty > 0");
  qty_->SetConstraintErrorMessage("Qty must be positive");
  no_->SetImportedConstraint("No < 100");
  table_.CreateDataSet();
  Append(1, Variant(5), "Bolt");
  Append(2, Variant::Null(), "Nut");
  // Disabled (the default of a new dataset): nothing is checked.
  Append(3, Variant(-1), "Old");
  table_.SetConstraintsEnabled(true);

  const std::string qty_error = "[Quorvane][DatS]-5. Qty must be positive";
  const std::string no_error =
      "[Quorvane][DatS]-5. Check condition violated. Constraint [No < 100]";

  // Editing: the write itself fails and the field keeps its value.
  table_.First();
  table_.Edit();
  EXPECT_EQ(ErrorOf([&] { qty_->SetAsInteger(-2); }), qty_error);
  EXPECT_EQ(qty_->AsInteger(), 5);
  EXPECT_EQ(ErrorOf([&] { no_->SetAsInteger(100); }), no_error);
  EXPECT_EQ(no_->AsInteger(), 1);
  qty_->SetAsInteger(7);
  table_.Post();
  EXPECT_EQ(qty_->AsInteger(), 7);

  // A row whose constrained field is still null, or already breaks the condition, can have its
  // other fields changed.
  for (int no : {2, 3}) {
    SCOPED_TRACE(no);
    ASSERT_TRUE(table_.Locate("No", Variant(no), {}));
    table_.Edit();
    name_->SetAsString("Renamed");
    table_.Post();
    EXPECT_EQ(name_->AsString(), "Renamed");
  }

  // Inserting: the row is outside the table until it is posted, and is checked the same way.
  table_.Append();
  EXPECT_EQ(ErrorOf([&] { qty_->SetAsInteger(0); }), qty_error);
  EXPECT_TRUE(qty_->IsNull());
  EXPECT_EQ(ErrorOf([&] { no_->SetAsInteger(500); }), no_error);
  EXPECT_TRUE(no_->IsNull());
  no_->SetAsInteger(4);
  qty_->SetAsInteger(1);
  table_.Post();
  EXPECT_EQ(table_.RecordCount(), 4);
  EXPECT_EQ(table_.FieldValues("No").ToInt32(), 4);

  // The engine constraints live while the dataset is open.
  auto& list = static_cast<TQvDatSConstraintList&>(table_.Table()->Constraints());
  EXPECT_EQ(list.Count(), 2);
  table_.Close();
  EXPECT_EQ(list.Count(), 0);
  table_.Open();
  EXPECT_EQ(list.Count(), 2);
}

TEST_F(FieldKindsTest, AFieldConstraintThatCannotBePreparedFailsTheOpen) {
  qty_->SetCustomConstraint("NoSuchColumn > 0");
  table_.SetConstraintsEnabled(true);
  EXPECT_NE(ErrorOf([&] { table_.CreateDataSet(); }), "(no error)");
  EXPECT_FALSE(table_.Active());
  // Nothing of the failed open is left in the table.
  ASSERT_NE(table_.Table(), nullptr);
  EXPECT_EQ(table_.Table()->Constraints().Count(), 0);
  qty_->SetCustomConstraint("Qty > 0");
  table_.Open();
  EXPECT_TRUE(table_.Active());
}

TEST_F(FieldKindsTest, ASaveWhileOpenKeepsTheDataSetsConstraintsOutOfTheFile) {
  RegisterDataSetStorageFormats();
  struct Unregister {
    ~Unregister() {
      UnregisterManagerStorage("JSON;.JSON");
      UnregisterManagerStorage("BIN;.FDS;.FDB;.BIN;.DAT;");
    }
  } unregister;
  qty_->SetCustomConstraint("Qty > 0");
  table_.Constraints().push_back({"PositiveNo", "No > 0", "No must be positive"});
  table_.CreateDataSet();
  Append(1, Variant(5), "Bolt");
  TMemoryStream stream;
  table_.SaveToStream(stream, TQvStorageFormat::sfJSON);
  const std::string text(reinterpret_cast<const char*>(stream.Memory()),
                         static_cast<std::size_t>(stream.Size()));
  EXPECT_EQ(text.find("CheckConstraint"), std::string::npos);
  // Still enforced after the save, and exactly once after loading the file again.
  EXPECT_EQ(table_.Table()->Constraints().Count(), 2);
  stream.SetPosition(0);
  table_.LoadFromStream(stream, TQvStorageFormat::sfJSON);
  EXPECT_EQ(table_.RecordCount(), 1);
  EXPECT_EQ(table_.Table()->Constraints().Count(), 2);
  table_.Close();
  EXPECT_EQ(table_.Table()->Constraints().Count(), 0);
}

// ---- Aggregate fields -------------------------------------------------------------------------

TEST(StringFieldLength, ATooLongValueIsRefusedWhateverTheCharacterWidth) {
  dataset_test::RegisterServices();
  struct Case {
    const char* name;
    std::function<TField&(TQvMemTable&)> add;
  };
  const Case cases[] = {
      {"ansi", [](TQvMemTable& t) -> TField& { return AddField<TStringField>(t, "S", 4); }},
      {"wide", [](TQvMemTable& t) -> TField& { return AddField<TWideStringField>(t, "S", 4); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TQvMemTable table(nullptr);
    TField& field = c.add(table);
    table.CreateDataSet();
    table.Append();
    field.SetAsString("abcd");
    EXPECT_EQ(ErrorOf([&] { field.SetAsString("abcde"); }),
              "[Quorvane][DatS]-32. Variable length column [S] overflow. Value length - [5], "
              "column maximum length - [4]");
    table.Post();
    EXPECT_EQ(field.AsString(), "abcd");
  }
}

TEST_F(FieldKindsTest, AggregateFieldsAnswerTheirAggregatesCurrentValue) {
  auto& total = AddField<TAggregateField>(table_, "TotalQty");
  total.SetExpression("Sum(Qty)");
  total.SetActive(true);
  auto& per_name = AddField<TAggregateField>(table_, "QtyPerName");
  per_name.SetExpression("Sum(Qty)");
  per_name.SetGroupingLevel(1);
  per_name.SetIndexName("ByName");
  per_name.SetActive(true);
  auto& idle = AddField<TAggregateField>(table_, "Idle");
  idle.SetExpression("Count(*)");
  table_.CreateDataSet();
  Append(1, Variant(5), "Bolt");
  Append(2, Variant(3), "Nut");
  Append(3, Variant(4), "Bolt");
  // Not maintained while the dataset's aggregates are off.
  EXPECT_TRUE(total.Value().IsNull());
  table_.SetAggregatesActive(true);
  EXPECT_EQ(total.Value().ToInt64(), 12);
  EXPECT_NE(total.ResultType(), TFieldType::ftUnknown);
  EXPECT_TRUE(idle.Value().IsNull());  // not active
  EXPECT_EQ(table_.FieldAggregates().Count(), 3);
  // Its group's value follows the named index only while that index is current.
  EXPECT_TRUE(per_name.Value().IsNull());
  table_.AddIndex("ByName", "Name");
  table_.SetIndexName("ByName");
  struct Row {
    int no;
    std::int64_t group_sum;
  };
  for (const Row& r : {Row{1, 9}, Row{2, 3}, Row{3, 9}}) {
    SCOPED_TRACE(r.no);
    ASSERT_TRUE(table_.Locate("No", Variant(r.no), {}));
    EXPECT_EQ(per_name.Value().ToInt64(), r.group_sum);
  }
  // Edits are followed; the fields themselves cannot be written.
  table_.Edit();
  qty_->SetAsInteger(10);
  table_.Post();
  EXPECT_EQ(total.Value().ToInt64(), 18);
  EXPECT_EQ(per_name.AsString(), "15");
  EXPECT_EQ(ErrorOf([&] { total.SetValue(Variant(1)); }),
            "Items: Field 'TotalQty' cannot be modified");
  // A new definition on an open dataset takes effect at once.
  idle.SetActive(true);
  EXPECT_EQ(idle.Value().ToInt64(), 3);
  total.SetExpression("Max(Qty)");
  EXPECT_EQ(total.Value().ToInt64(), 10);
  EXPECT_NE(ErrorOf([&] { total.SetExpression("Sum(NoSuchColumn)"); }), "(no error)");
  EXPECT_TRUE(total.Value().IsNull());
  EXPECT_FALSE(total.Active());
  EXPECT_EQ(idle.Value().ToInt64(), 3);  // the others stay maintained

  // Closing frees the field aggregates; reopening makes them again.
  table_.Close();
  EXPECT_EQ(table_.FieldAggregates().Count(), 0);
  EXPECT_TRUE(idle.Value().IsNull());
  EXPECT_EQ(idle.ResultType(), TFieldType::ftUnknown);
  table_.Open();
  EXPECT_EQ(idle.Value().ToInt64(), 3);
}

}  // namespace
}  // namespace qv
