/*
 * Exercises TQvDataSet through a TQvMemTable. Each DataSetTest gets a fresh table named
 * QvMemTable1, the name that appears in the expected error texts. Most tests open it over six
 * customers with OpenCustomers and compare orders as CustNo lists read by Walk. The last test
 * swaps the engine hooks for a relation list answered from a map. It then checks the field
 * definitions of nested columns and the error raised on a cycle.
 */
#include "dataset/dataset.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "dataset/dataset_fixtures_test.h"
#include "dataset/memtable.h"
#include "support/exception.h"
#include "support/expr.h"
#include "support/factory.h"

namespace qv {
namespace {

using dataset_test::ErrorOf;

using dataset_test::Customer;
using dataset_test::OpenCustomers;

// The stored order is CustNo 1 to 6. Rows 2 and 5 share "Larkmoor" and row 4 holds "larkmoor",
// which separates first from last among equal keys and case-sensitive from case-insensitive
// matches.
const std::vector<Customer> kCustomers = {
    {1, "Brightwater", "Ann"}, {2, "Larkmoor", "Bob"}, {3, "Alder", "Cy"},
    {4, "larkmoor", "Dee"},    {5, "Larkmoor", "Eve"}, {6, "Zephyr Co", "Fay"},
};

class DataSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dataset_test::RegisterServices();
    table_.SetName("QvMemTable1");
  }
  std::string Contact() { return table_.FieldByName("Contact").AsString(); }
  // Leaves the cursor at Eof, where RecNo still reads the last record, 6.
  std::vector<std::int32_t> Walk() {
    std::vector<std::int32_t> ids;
    for (table_.First(); !table_.Eof(); table_.Next())
      ids.push_back(table_.FieldByName("CustNo").AsInteger());
    return ids;
  }
  TQvMemTable table_{nullptr};
};

// The table keeps its own defaults whatever the manager says: a manager set to fmManual still
// leaves fmAll. SetFetchOnDemand(false) then gives fmManual while the manager says fmOnDemand.
// SetDisableStringTrim(true) turns StrsTrim off.
TEST_F(DataSetTest, MemTableDefaultsAreItsOwn) {
  IntfPtr<IQvStanOptions> manager = ManagerOptions();
  manager->FetchOptions()->SetMode(TQvFetchMode::fmManual);
  manager->UpdateOptions()->SetCheckRequired(true);
  EXPECT_EQ(table_.FetchOptions().Mode(), TQvFetchMode::fmAll);
  EXPECT_TRUE(table_.ResourceOptions().SilentMode());
  EXPECT_FALSE(table_.UpdateOptions().CheckRequired());
  EXPECT_TRUE(table_.UpdateOptions().AutoCommitUpdates());
  manager->FetchOptions()->SetMode(TQvFetchMode::fmOnDemand);
  table_.SetFetchOnDemand(false);
  EXPECT_EQ(table_.FetchOptions().Mode(), TQvFetchMode::fmManual);
  table_.SetDisableStringTrim(true);
  EXPECT_FALSE(table_.FormatOptions().StrsTrim());
  EXPECT_FALSE(table_.Exists());
}

// Without CreateDataSet or an attached table, Open raises 206 and the table stays closed.
TEST_F(DataSetTest, OpeningWithoutAnythingFails) {
  EXPECT_EQ(ErrorOf([&] { table_.Open(); }),
            "[Quorvane][Comp][DS]-206. Cannot open dataset [QvMemTable1]. A DataTable or a "
            "DataView must be supplied. Hint: if that is TQvMemTable, use CreateDataSet or "
            "CloneCursor to open dataset");
  EXPECT_FALSE(table_.Active());
}

// MoveBy(5) from the first record lands on the sixth without Eof, and one more Next sets Eof with
// RecordIndex 6. Deleting RecNo 3 removes CustNo 3, and closing brings RecordCount back to 0.
TEST_F(DataSetTest, NavigatesAndCountsVisibleRecords) {
  EXPECT_EQ(table_.RecordCount(), 0);
  OpenCustomers(table_, kCustomers);
  EXPECT_EQ(table_.RecordCount(), 6);
  EXPECT_EQ(Walk(), (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(table_.RecNo(), 6);
  table_.First();
  table_.MoveBy(5);
  EXPECT_EQ(table_.RecNo(), 6);
  EXPECT_FALSE(table_.Eof());
  table_.Next();
  EXPECT_TRUE(table_.Eof());
  EXPECT_EQ(table_.RecordIndex(), 6);
  table_.SetRecNo(3);
  EXPECT_EQ(table_.FieldByName("CustNo").AsInteger(), 3);
  table_.Delete();
  EXPECT_EQ(table_.RecordCount(), 5);
  EXPECT_EQ(Walk(), (std::vector<std::int32_t>{1, 2, 4, 5, 6}));
  table_.Close();
  EXPECT_EQ(table_.RecordCount(), 0);
  EXPECT_FALSE(table_.Exists());
}

// An empty dataset ignores SetRecNo and stays at RecNo 0.
TEST_F(DataSetTest, SettingRecNoOnAnEmptyDataSetDoesNothing) {
  OpenCustomers(table_, {});
  table_.SetRecNo(1);
  EXPECT_TRUE(table_.Eof());
  EXPECT_EQ(table_.RecNo(), 0);
}

// Column 2 of the row is Contact, and Post has written its current version. After the insert is
// posted the table is back in browse mode, so the next field write fails.
TEST_F(DataSetTest, EditsGoThroughRowVersions) {
  OpenCustomers(table_, kCustomers);
  table_.Edit();
  table_.FieldByName("Contact").SetAsString("Anna");
  table_.Cancel();
  EXPECT_EQ(Contact(), "Ann");
  table_.Edit();
  table_.FieldByName("Contact").SetAsString("Anna");
  table_.Post();
  EXPECT_EQ(Contact(), "Anna");
  TQvDatSRow* row = table_.GetRow();
  EXPECT_EQ(row->GetData(2, TQvDatSRowVersion::rvCurrent).ToString(), "Anna");
  table_.Insert();
  table_.FieldByName("CustNo").SetAsInteger(7);
  table_.Post();
  EXPECT_EQ(table_.RecordCount(), 7);
  EXPECT_EQ(ErrorOf([&] { table_.FieldByName("Contact").SetAsString("x"); }),
            "QvMemTable1: Dataset not in edit or insert mode");
  EXPECT_EQ(ErrorOf([&] { table_.FieldByName("Phone"); }), "QvMemTable1: Field 'Phone' not found");
}

// Currency keeps four decimals, so 12.34567 becomes 12.3457 in both the row and the field. 1e300
// lies outside the Currency range and raises 43.
TEST_F(DataSetTest, CurrencyIsExchangedAsDoubleAndRangeChecked) {
  table_.FieldDefs().Add("Amount", TFieldType::ftCurrency);
  table_.CreateDataSet();
  table_.AppendRecord({Variant(12.34567)});
  EXPECT_EQ(table_.GetRow()->GetData(0).ToCurrency(), Variant(12.3457).ToCurrency());
  EXPECT_DOUBLE_EQ(table_.FieldByName("Amount").AsFloat(), 12.3457);
  table_.Edit();
  EXPECT_EQ(ErrorOf([&] { table_.FieldByName("Amount").SetAsFloat(1e300); }),
            "[Quorvane][DatS]-43. Value [1E300] is out of [Currency] data type range");
  table_.Cancel();
}

TEST_F(DataSetTest, StringReadsStopAtTheFieldBuffer) {
  OpenCustomers(table_, {{1, "A company name of thirty chars", "x"}});
  // A field narrower than its column (a persistent field of size 5) reads no further.
  TField& f = table_.FieldByName("Company");
  f.SetSize(5);
  EXPECT_EQ(f.AsString(), "A com");
}

// Each case starts on CustNo 3. A forward search finds the first Larkmoor (2), and a backward
// search finds the last (5). A case-insensitive search still finds 2 before 4, and a failed search
// leaves the cursor on 3.
TEST_F(DataSetTest, LocateScansInStoredOrder) {
  OpenCustomers(table_, kCustomers);
  struct Case {
    const char* key;
    TQvDataSetLocateOptions options;
    bool found;
    std::int32_t cust_no;
  };
  using LX = TQvDataSetLocateOption;
  const Case cases[] = {
      {"Larkmoor", {}, true, 2},
      {"Larkmoor", {LX::lxoBackward}, true, 5},
      {"LARKMOOR", {LX::lxoCaseInsensitive}, true, 2},
      {"Lark", {}, false, 0},
      {"Lark", {LX::lxoPartialKey}, true, 2},
      {"Zephyr Co and a much longer tail that no column holds", {}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    table_.SetRecNo(3);
    EXPECT_EQ(table_.LocateEx("Company", Variant(c.key), c.options), c.found);
    EXPECT_EQ(table_.FieldByName("CustNo").AsInteger(), c.found ? c.cust_no : 3);
  }
}

// With lxoFromCurrent and an index of 1, the search starts after index 1. Index 2 is Alder and
// index 3 the lowercase larkmoor, so the match is index 4 (CustNo 5). That index is returned
// through the pointer, and the cursor stays on CustNo 1.
TEST_F(DataSetTest, LocateWithRecordIndexDoesNotMoveTheCursor) {
  OpenCustomers(table_, kCustomers);
  std::int32_t index = 1;
  EXPECT_TRUE(table_.LocateEx("Company", Variant("Larkmoor"),
                              {TQvDataSetLocateOption::lxoFromCurrent}, &index));
  EXPECT_EQ(index, 4);
  EXPECT_EQ(table_.FieldByName("CustNo").AsInteger(), 1);
}

// Lookup reads without moving, so the cursor stays on CustNo 2. A missing key gives Null. Two
// result fields give a two-element array whose element 1 is Contact.
TEST_F(DataSetTest, LookupLeavesTheCursor) {
  OpenCustomers(table_, kCustomers);
  table_.Next();
  EXPECT_EQ(table_.Lookup("Company", Variant("Alder"), "Contact").ToString(), "Cy");
  EXPECT_TRUE(table_.Lookup("Company", Variant("Nobody"), "Contact").IsNull());
  Variant both = table_.Lookup("CustNo", Variant(6), "Company;Contact");
  ASSERT_EQ(both.ArrayCount(), 2);
  EXPECT_EQ(both.GetElement(1).ToString(), "Fay");
  EXPECT_EQ(table_.FieldByName("CustNo").AsInteger(), 2);
}

// Single quotes are doubled, a partial key gets '*', and Null becomes IS NULL. Several fields are
// joined with AND, each in parentheses.
TEST_F(DataSetTest, LocateExpressionQuotesValuesAndBracketsNames) {
  OpenCustomers(table_, kCustomers);
  EXPECT_EQ(table_.BuildLocateExpression("Company", Variant("O'Brien"), false),
            "[Company] = 'O''Brien'");
  EXPECT_EQ(table_.BuildLocateExpression("Company", Variant("Lark"), true), "[Company] = 'Lark*'");
  EXPECT_EQ(
      table_.BuildLocateExpression(
          "Amount;Note;Id", Variant::Array({Variant(0.1), Variant::Null(), Variant(7)}), false),
      "([Amount] = 0.1) AND ([Note] IS NULL) AND ([Id] = 7)");
}

// The Company order is Alder(3), Brightwater(1), larkmoor(4), Larkmoor(2), Larkmoor(5), Zephyr
// Co(6). The lowercase key sorts before the equal uppercase ones, and 2 stays before 5. Selecting
// the index keeps CustNo 6 current.
TEST_F(DataSetTest, SelectedIndexOrdersAndKeepsTheRecord) {
  OpenCustomers(table_, kCustomers);
  table_.SetRecNo(6);  // Zephyr Co
  TQvIndex& index = table_.Indexes().Add();
  index.SetName("Idx_Company");
  index.SetFields("Company");
  EXPECT_EQ(index.View(), nullptr);  // built only when selected
  index.SetSelected(true);
  ASSERT_NE(index.View(), nullptr);
  EXPECT_TRUE(table_.IsIndexed());
  EXPECT_EQ(table_.IndexFieldCount(), 1);
  EXPECT_EQ(table_.FieldByName("CustNo").AsInteger(), 6);
  EXPECT_EQ(Walk(), (std::vector<std::int32_t>{3, 1, 4, 2, 5, 6}));
  // The sorted search finds the first of equal keys in index order.
  EXPECT_TRUE(table_.Locate("Company", Variant("Larkmoor"), {}));
  EXPECT_EQ(Contact(), "Bob");
  EXPECT_FALSE(table_.Locate("Company", Variant("LarkmoorX"), {}));
  EXPECT_EQ(Contact(), "Bob");
  // Deleting the selected index returns to the stored order and keeps the record.
  table_.Indexes().Delete(0);
  EXPECT_EQ(table_.IndexName(), "");
  EXPECT_FALSE(table_.IsIndexed());
  EXPECT_EQ(Contact(), "Bob");
  EXPECT_EQ(Walk(), (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}));
}

// The stored view "ByName" sorts on Contact descending, yet Walk follows Company. Index names
// compare without case: "byname" selects "BYNAME", and adding "ByName" counts as a duplicate.
TEST_F(DataSetTest, SwitchingByNameUsesTheIndexOwnView) {
  OpenCustomers(table_, kCustomers);
  // A stored view named like the index, sorted on another column.
  auto v = std::make_unique<TQvDatSView>();
  v->SetName("ByName");
  v->Mechanisms().AddSort("Contact:D");
  v->SetActive(true);
  static_cast<TQvDatSViewList&>(table_.Table()->Views()).Add(std::move(v));
  table_.AddIndex("BYNAME", "Company");
  table_.SetIndexName("byname");
  EXPECT_EQ(Walk(), (std::vector<std::int32_t>{3, 1, 4, 2, 5, 6}));
  EXPECT_EQ(ErrorOf([&] { table_.AddIndex("ByName", "CustNo"); }),
            "[Quorvane][DatS]-1. Name [ByName] is duplicated in the list");
  EXPECT_EQ(ErrorOf([&] { table_.DeleteIndex("Missing"); }),
            "[Quorvane][Comp][DS]-207. Index [Missing] is not found for dataset [QvMemTable1]");
}

// An index with a name but no fields cannot be activated: error 209.
TEST_F(DataSetTest, IncompleteIndexCannotBeActivated) {
  OpenCustomers(table_, kCustomers);
  TQvIndex& i = table_.Indexes().Add();
  i.SetName("Empty");
  EXPECT_EQ(ErrorOf([&] { i.SetActive(true); }),
            "[Quorvane][Comp][DS]-209. Index [Empty] definition is not complete for dataset "
            "[QvMemTable1]");
}

// Orders by Contact without a named index, so IndexName stays "". Last gives Fay, and setting ""
// restores the stored order.
TEST_F(DataSetTest, IndexFieldNamesMakesATemporaryView) {
  OpenCustomers(table_, kCustomers);
  table_.SetIndexFieldNames("Contact");
  table_.Last();
  EXPECT_EQ(Contact(), "Fay");
  EXPECT_EQ(table_.IndexName(), "");
  table_.SetIndexFieldNames("");
  EXPECT_EQ(Walk(), (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}));
}

// A failed FindKey leaves the cursor on Bob. FindNearest with "B" lands on Brightwater (Ann), the
// first key above it, and "Zzz" lands on the last record. In SetKey state only index fields take
// values.
TEST_F(DataSetTest, KeySearchesNeedAnIndex) {
  OpenCustomers(table_, kCustomers);
  EXPECT_EQ(ErrorOf([&] { table_.FindKey({Variant("Alder")}); }),
            "QvMemTable1: No index currently active");
  table_.AddIndex("ByCompany", "Company");
  table_.SetIndexName("ByCompany");
  EXPECT_TRUE(table_.FindKey({Variant("Larkmoor")}));
  EXPECT_EQ(Contact(), "Bob");
  EXPECT_FALSE(table_.FindKey({Variant("Nobody")}));
  EXPECT_EQ(Contact(), "Bob");
  table_.FindNearest({Variant("Zzz")});
  EXPECT_EQ(Contact(), "Fay");  // the last in index order
  table_.FindNearest({Variant("B")});
  EXPECT_EQ(Contact(), "Ann");
  table_.SetKey();
  EXPECT_EQ(ErrorOf([&] { table_.FieldByName("Contact").SetAsString("x"); }),
            "QvMemTable1: Field 'Contact' is not indexed and cannot be modified");
  table_.FieldByName("Company").SetAsString("Alder");
  EXPECT_TRUE(table_.GotoKey());
  EXPECT_EQ(Contact(), "Cy");
}

// Bob compares -1 to Eve, a bookmark compares -1 to an empty one, and two empty ones compare 0.
// GotoBookmark finds Eve under the Contact:D order. After the rows are cleared and the table
// reopened, Eve's bookmark is invalid, yet it compares 0 with the new record's bookmark.
TEST_F(DataSetTest, BookmarksFindTheirRowByIdentity) {
  OpenCustomers(table_, kCustomers);
  table_.SetRecNo(5);
  const TBookmark eve = table_.GetBookmark();
  table_.SetRecNo(2);
  const TBookmark bob = table_.GetBookmark();
  EXPECT_EQ(table_.CompareBookmarks(bob, eve), -1);
  EXPECT_EQ(table_.CompareBookmarks(eve, {}), -1);
  EXPECT_EQ(table_.CompareBookmarks({}, {}), 0);
  table_.SetIndexFieldNames("Contact:D");
  table_.GotoBookmark(eve);
  EXPECT_EQ(Contact(), "Eve");
  EXPECT_TRUE(table_.BookmarkValid(bob));
  // Delete Bob: his bookmark is not valid any more, and going to it fails.
  table_.GotoBookmark(bob);
  table_.Delete();
  EXPECT_FALSE(table_.BookmarkValid(bob));
  EXPECT_EQ(ErrorOf([&] { table_.GotoBookmark(bob); }),
            "[Quorvane][Comp][DS]-200. Bookmark is not found for dataset [QvMemTable1]");
  // A reloaded row list (a new result set) makes every old bookmark invalid.
  table_.SetIndexFieldNames("");
  table_.Close();
  table_.Table()->Rows().Clear();
  table_.Open();
  table_.AppendRecord({Variant(9), Variant("New"), Variant("Nia")});
  EXPECT_FALSE(table_.BookmarkValid(eve));
  EXPECT_EQ(table_.CompareBookmarks(eve, table_.GetBookmark()), 0);
}

// Builds a table with a caCalculated column by hand and loads one row as unchanged. With
// CheckReadOnly off, the column opens as fkInternalCalc. OnCalcFields writes 42 into it and the
// row stays rsUnchanged, while a direct write outside edit mode still fails.
TEST_F(DataSetTest, InternalCalcWriteKeepsAnUnchangedRowUnchanged) {
  TQvDatSManager& manager = *table_.DatSManager();
  TQvDatSTable& c = manager.Tables().Add("WithCalc");
  c.Columns().Add("ID", TQvDataType::dtInt32);
  TQvDatSColumn& calc = c.Columns().Add("Twice", TQvDataType::dtInt32);
  calc.SetAttributes(calc.Attributes() + TQvDataAttribute::caCalculated);
  c.UpdateLayout();
  TQvDatSLoadState st;
  c.BeginLoadData(st, TQvDatSHandleMode::lmHavyLoading);
  std::unique_ptr<TQvDatSRow> row = c.NewRow(false);
  row->SetData(0, Variant(21));
  TQvDatSRow& r = c.Rows().Add(std::move(row));
  // Moving the proposed buffer to original and setting the states makes the row look loaded as
  // unchanged.
  r.MoveVersionBuffer(TQvDatSRowVersion::rvProposed, TQvDatSRowVersion::rvOriginal);
  r.SetRowStates(TQvDatSRowState::rsUnchanged, TQvDatSRowState::rsDetached);
  c.EndLoadData(st);
  table_.UpdateOptions().SetCheckReadOnly(false);
  table_.AttachTable(&c, nullptr);
  table_.Open();
  TField& twice = table_.FieldByName("Twice");
  ASSERT_EQ(twice.FieldKind(), TFieldKind::fkInternalCalc);
  table_.OnCalcFields = [](TDataSet& ds) {
    ds.FieldByName("Twice").SetAsInteger(ds.FieldByName("ID").AsInteger() * 2);
  };
  table_.First();
  EXPECT_EQ(twice.AsInteger(), 42);
  EXPECT_EQ(r.RowState(), TQvDatSRowState::rsUnchanged);
  EXPECT_EQ(ErrorOf([&] { twice.SetAsInteger(1); }),
            "QvMemTable1: Dataset not in edit or insert mode");
}

// A param that was never set is empty. Both params go into one row of _FD_OPTIONAL_PARAMS, whose
// two columns are Int32 and WideMemo.
TEST_F(DataSetTest, OptionalParamsLiveInTheirOwnTable) {
  EXPECT_TRUE(table_.GetOptionalParam("Never").IsEmpty());
  table_.SetOptionalParam("Count", Variant(42));
  table_.SetOptionalParam("Title", Variant("Customers"));
  EXPECT_EQ(table_.GetOptionalParam("Count").ToInt32(), 42);
  EXPECT_EQ(table_.GetOptionalParam("Title").ToString(), "Customers");
  TQvDatSTable& t = table_.DatSManager()->TableByName("_FD_OPTIONAL_PARAMS");
  EXPECT_EQ(t.Rows().Count(), 1);
  ASSERT_EQ(t.Columns().Count(), 2);
  EXPECT_EQ(t.Columns().ItemsI(0).DataType(), TQvDataType::dtInt32);
  EXPECT_EQ(t.Columns().ItemsI(1).DataType(), TQvDataType::dtWideMemo);
}

// Filter text alone changes nothing, leaving six records until Filtered is set. Filtered leaves 2
// and 5, and foCaseInsensitive adds 4, the lowercase larkmoor.
TEST_F(DataSetTest, FilterLimitsTheRecords) {
  OpenCustomers(table_, kCustomers);
  table_.SetFilterText("Company = 'Larkmoor'");
  EXPECT_EQ(table_.RecordCount(), 6);
  table_.SetFiltered(true);
  EXPECT_EQ(Walk(), (std::vector<std::int32_t>{2, 5}));
  table_.SetFilterOptions({TFilterOption::foCaseInsensitive});
  EXPECT_EQ(Walk(), (std::vector<std::int32_t>{2, 4, 5}));
  table_.SetFiltered(false);
  EXPECT_EQ(table_.RecordCount(), 6);
}

// A deleted row stays in the table (six rows) but leaves the dataset (five records).
// SetFilterChanges with rtDeleted shows only that row, CustNo 1.
TEST_F(DataSetTest, FilterChangesCanShowDeletedRows) {
  TQvDatSTable& t = dataset_test::AddCustomerTable(*table_.DatSManager(), kCustomers);
  table_.AttachTable(&t, nullptr);
  table_.Open();
  table_.Delete();
  EXPECT_EQ(table_.RecordCount(), 5);
  EXPECT_EQ(t.Rows().Count(), 6);
  table_.SetFilterChanges({TQvUpdateRecordType::rtDeleted});
  EXPECT_EQ(table_.RecordCount(), 1);
  EXPECT_EQ(table_.FieldByName("CustNo").AsInteger(), 1);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// A relation list that answers nested tables from a fixed map (the relation unit is not
// needed to show how field definitions follow nested columns).
std::map<const TQvDatSColumn*, TQvDatSTable*>& NestedMap() {
  // Shared by MapRelations and the test, which sets it before each open and clears it at the end.
  static std::map<const TQvDatSColumn*, TQvDatSTable*> map;
  return map;
}

// NestedTable gives the table mapped to the column, or nullptr when the column is not in the map.
class MapRelations : public TQvDatSRelationListBase {
 public:
  using TQvDatSRelationListBase::TQvDatSRelationListBase;
  TQvDatSTable* NestedTable(const TQvDatSColumn& column) const override {
    auto it = NestedMap().find(&column);
    return it == NestedMap().end() ? nullptr : it->second;
  }
};

// The hooks are swapped so the manager gets a MapRelations, and they are restored at the end. With
// ToB mapped to B, ToB's definition has B's Name as a child, and column map entry 2 has the path
// {1}, ToB's column index. Mapping ToA back to A closes a cycle. SetUpdated(false) makes Open
// rebuild the definitions, which raises 36 for ToA and leaves the table closed.
TEST(TQvDataSetNested, CyclicNestedRelationsRaise36) {
  RegisterDataSetLayer();
  EngineHooks hooks = GetEngineHooks();
  hooks.new_relation_list = [](TQvDatSManager& m) -> std::unique_ptr<TQvDatSRelationListBase> {
    return std::make_unique<MapRelations>(&m);
  };
  const EngineHooks saved = ReplaceEngineHooks(hooks);
  {
    TQvMemTable table(nullptr);
    table.SetName("Nested");
    TQvDatSManager& m = *table.DatSManager();
    TQvDatSTable& a = m.Tables().Add("A");
    a.Columns().Add("ID", TQvDataType::dtInt32);
    TQvDatSColumn& to_b = a.Columns().Add("ToB", TQvDataType::dtRowRef);
    TQvDatSTable& b = m.Tables().Add("B");
    b.Columns().Add("Name", TQvDataType::dtWideString).SetSize(10);
    TQvDatSColumn& to_a = b.Columns().Add("ToA", TQvDataType::dtRowRef);
    NestedMap() = {{&to_b, &b}};
    table.AttachTable(&a, nullptr);
    table.Open();
    // ToB carries B's columns as child definitions, with a path through ToB.
    TFieldDef* def = table.FieldDefs().Find("ToB");
    ASSERT_NE(def, nullptr);
    ASSERT_TRUE(def->HasChildDefs());
    EXPECT_EQ(def->ChildDefs().Items(0).Name(), "Name");
    EXPECT_EQ(table.ColumnMap()[2].FPath, std::vector<std::int32_t>{1});
    table.Close();
    NestedMap() = {{&to_b, &b}, {&to_a, &a}};
    table.FieldDefs().SetUpdated(false);
    try {
      table.Open();
      ADD_FAILURE() << "opened";
    } catch (const EQvException& e) {
      EXPECT_STREQ(e.what(), "[Quorvane][Comp][DS]-36. Invalid relation [ToA]");
    }
    EXPECT_FALSE(table.Active());
    NestedMap().clear();
  }
  ReplaceEngineHooks(saved);
}

}  // namespace
}  // namespace qv
