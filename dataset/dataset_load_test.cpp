/*
 * Exercises loading and saving of TQvMemTable through FakeStorage: storage_.Add registers named
 * contents that fill a manager, and Load streams one of them by name into the table. Each test
 * gets its own directory under the system temp path, removed at teardown, for the cases that use
 * files. The checks cover the state of dataset and manager after replacing, failing and merging
 * loads. They also cover which format an extension or an explicit choice selects, how many rows
 * each save hands to the storage, and when persistent mode writes on close.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "dataset/dataset_fixtures_test.h"
#include "dataset/memtable.h"
#include "support/exception.h"

namespace qv {
namespace {

using dataset_test::ErrorOf;

using dataset_test::AddCustomerTable;
using dataset_test::Customer;
using dataset_test::FakeStorage;

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterDataSetLayer();
    table_.SetName("QvMemTable1");
    // "three" yields table "First" with three customer rows.
    storage_.Add("three", [](TQvDatSManager& m) {
      AddCustomerTable(m, {{1, "A", "a"}, {2, "B", "b"}, {3, "C", "c"}}, "First");
    });
    storage_.Add("two", [](TQvDatSManager& m) {
      // The optional parameters come first among the root tables; they are never attached.
      m.Tables().Add("_FD_OPTIONAL_PARAMS").Columns().Add("P", TQvDataType::dtInt32);
      AddCustomerTable(m, {{7, "X", "x"}, {8, "Y", "y"}}, "Second");
    });
    // The random seed and the test name keep test runs and tests from sharing a directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("qv_load_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // sfAuto leaves the choice of format to ChooseManagerStorage.
  void Load(std::string_view name, TQvStorageFormat format = TQvStorageFormat::sfAuto) {
    auto s = FakeStorage::Stream(name);
    table_.LoadFromStream(*s, format);
  }

  FakeStorage storage_;
  TQvMemTable table_{nullptr};
  std::filesystem::path dir_;
};

TEST_F(LoadTest, ReplaceModeStartsFromAnEmptyManager) {
  Load("three");
  EXPECT_TRUE(table_.Active());
  EXPECT_EQ(table_.RecordCount(), 3);
  EXPECT_EQ(table_.Table()->Name(), "First");
  EXPECT_TRUE(table_.SourceEOF());
  // A second file whose table has another name replaces the first one.
  Load("two", TQvStorageFormat::sfBinary);
  EXPECT_EQ(table_.Table()->Name(), "Second");
  EXPECT_EQ(table_.RecordCount(), 2);
  EXPECT_EQ(table_.FieldByName("CustNo").AsInteger(), 7);
  EXPECT_EQ(table_.DatSManager()->Tables().Count(), 2);
}

TEST_F(LoadTest, FailedLoadLeavesTheDataSetClosedAndTheManagerEmpty) {
  // The failure follows a good load, so it shows the reader's error path closing the dataset and
  // emptying the manager rather than leaving the old data.
  Load("three");
  EXPECT_EQ(ErrorOf([&] { Load("garbage"); }),
            "[Quorvane][Stan]-710. Invalid binary storage format");
  EXPECT_FALSE(table_.Active());
  EXPECT_EQ(table_.DatSManager()->Tables().Count(), 0);
  EXPECT_EQ(table_.Table(), nullptr);
  // The dataset opens again from a good stream.
  Load("two");
  EXPECT_EQ(table_.RecordCount(), 2);
}

TEST_F(LoadTest, FormatsWithoutStorageFailWith716) {
  // An unregistered format fails with 716. For the file case this happens even though the file
  // does not exist, because the format is chosen before the file is opened.
  EXPECT_EQ(ErrorOf([&] { Load("three", TQvStorageFormat::sfXML); }),
            "[Quorvane][Stan]-716. Unknown storage format [XML]. Hint: To register it, you can "
            "drop component [TQvStanStorageXxxLink] into your project");
  EXPECT_FALSE(table_.Active());
  EXPECT_EQ(
      ErrorOf([&] { table_.LoadFromFile((dir_ / "x.json").string(), TQvStorageFormat::sfJSON); }),
      "[Quorvane][Stan]-716. Unknown storage format [JSON]. Hint: To register it, you can "
      "drop component [TQvStanStorageXxxLink] into your project");
}

TEST_F(LoadTest, FileExtensionPicksTheFormat) {
  const std::string file = (dir_ / "data.FDS").string();
  // The file holds the name of the fake content, and the upper-case ".FDS" extension still selects
  // the storage.
  std::ofstream(file) << "three";
  table_.LoadFromFile(file);
  EXPECT_EQ(table_.RecordCount(), 3);
  const std::string missing = (dir_ / "missing.fds").string();
  // A missing file fails when opened; the table is closed because a replacing load closes it
  // first.
  EXPECT_EQ(ErrorOf([&] { table_.LoadFromFile(missing); }).rfind("Cannot open file \"", 0), 0u);
  EXPECT_FALSE(table_.Active());
}

TEST_F(LoadTest, SaveWritesTheVisibleRowsOnlyWithSiVisible) {
  Load("three");
  // The deleted row still counts without siVisible (3 rows). With siVisible the writer gets the
  // source view as its filter and sees only the 2 visible rows.
  table_.Delete();
  TMemoryStream out;
  table_.SaveToStream(out);
  TQvStoreItems items = table_.ResourceOptions().StoreItems();
  items += TQvStoreItem::siVisible;
  table_.ResourceOptions().SetStoreItems(items);
  table_.SaveToStream(out);
  EXPECT_EQ(storage_.saved_rows, (std::vector<std::int32_t>{3, 2}));
}

TEST_F(LoadTest, PersistentModeSavesChangesEvenWithoutAJournal) {
  storage_.Add("saved", [](TQvDatSManager& m) { AddCustomerTable(m, {{5, "S", "s"}}, "Saved"); });
  const std::string file = (dir_ / "persist.fds").string();
  table_.SetFileName(file);
  table_.ResourceOptions().SetPersistent(true);
  table_.FieldDefs().Add("CustNo", TFieldType::ftInteger);
  table_.CreateDataSet();
  table_.Close();  // no file yet: written
  EXPECT_EQ(storage_.saved_rows.size(), 1u);
  ASSERT_TRUE(std::filesystem::exists(file));
  // Opening reads the file written by the previous close, which the fake storage fills as "Saved".
  table_.Open();  // loads the file
  EXPECT_EQ(table_.Table()->Name(), "Saved");
  table_.Close();  // nothing changed: not written again
  EXPECT_EQ(storage_.saved_rows.size(), 1u);
  table_.Open();
  // The post raises the dataset's own change count above the last save point, so the next close
  // writes again.
  table_.Edit();
  table_.FieldByName("CustNo").SetAsInteger(6);
  table_.Post();
  table_.Close();
  EXPECT_EQ(storage_.saved_rows.size(), 2u);
}

// The persistent save on destruction targets a directory that does not exist; the test only
// requires that no exception leaves the scope.
TEST_F(LoadTest, DestroyingATableWhoseCloseFailsDoesNotThrow) {
  {
    TQvMemTable t(nullptr);
    t.SetFileName((dir_ / "no_such_dir" / "x.fds").string());
    t.ResourceOptions().SetPersistent(true);
    t.FieldDefs().Add("CustNo", TFieldType::ftInteger);
    t.CreateDataSet();
  }
  SUCCEED();
}

TEST_F(LoadTest, MergeThatChangesColumnsReopens) {
  // "extra" empties First and adds a column, so the merge changes the column list.
  storage_.Add("extra", [](TQvDatSManager& m) {
    TQvDatSTable& t = m.TableByName("First");
    t.Rows().Clear();
    t.Columns().Add("Extra", TQvDataType::dtInt32);
  });
  Load("three");
  // Merging applies only to a dataset that is already open when the load starts.
  table_.ResourceOptions().SetStoreMergeData(TQvMergeDataMode::dmDataMerge);
  Load("extra");
  // A changed column list makes DoLoad close and reopen, so the new field exists and the cleared
  // rows are gone.
  EXPECT_TRUE(table_.Active());
  EXPECT_NE(table_.FindField("Extra"), nullptr);
  EXPECT_EQ(table_.RecordCount(), 0);
}

}  // namespace
}  // namespace qv
