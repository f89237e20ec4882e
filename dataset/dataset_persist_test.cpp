// Saving and loading datasets through the real binary and JSON formats: what reaches the file,
// what a failed save leaves behind, merge-mode loads and tables shared between datasets.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "dataset/dataset_fixtures_test.h"
#include "dataset/memtable.h"
#include "support/exception.h"

namespace qv {
namespace {

using dataset_test::Customer;
using dataset_test::ErrorOf;
using dataset_test::OpenCustomers;

// CustNo values 1 to 3 here and 7, 8 below never overlap, so a merge load of one set into the
// other gives 5 rows and Locate can still find a row from each.
const std::vector<Customer> kThree = {{1, "A", "a"}, {2, "B", "b"}, {3, "C", "c"}};
const std::vector<Customer> kTwo = {{7, "X", "x"}, {8, "Y", "y"}};

// The extensions that choose the two formats.
const char* const kFormats[] = {".fds", ".json"};

// Binary mode keeps the bytes as they are, so comparisons are exact; a file that cannot be opened
// reads as an empty string.
std::string ReadBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Caps the size of files this process writes while it lives (a write past it fails with EFBIG).
class FileSizeLimit {
 public:
  // Only the soft limit changes and the hard limit stays, which is why the destructor can raise it
  // back to the saved value.
  explicit FileSizeLimit(rlim_t bytes) {
    // Without ignoring SIGXFSZ, a write past the limit would kill the test process; ignored, the
    // write fails with EFBIG and the save can report an error.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  // The limit is restored before the old signal action, so no later write can cross the cap while
  // the signal would terminate again.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }
  // A copy would restore the same saved limit and handler twice, out of order with the original.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  sighandler_t old_handler_ = SIG_DFL;
};

class PersistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dataset_test::RegisterServices();
    RegisterDataSetStorageFormats();
    // The process id and test name give each test its own directory, and removing it first clears
    // anything a crashed earlier run left.
    dir_ = std::filesystem::temp_directory_path() /
           ("qv_persist_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // Both storage formats registered in SetUp are removed again, so each test starts from the
    // same registry.
    UnregisterManagerStorage("JSON;.JSON");
    UnregisterManagerStorage("BIN;.FDS;.FDB;.BIN;.DAT;");
    std::filesystem::remove_all(dir_);
  }

  std::string File(const char* ext) const { return (dir_ / (std::string("data") + ext)).string(); }

  // A file holding `rows` in the format of `ext`.
  std::string SaveCustomers(const std::vector<Customer>& rows, const char* ext) const {
    TQvMemTable t(nullptr);
    OpenCustomers(t, rows);
    const std::string file = File(ext);
    t.SaveToFile(file);
    return file;
  }

  // Counts rows through a fresh table, so the result reflects only what the file holds, not the
  // table that saved it.
  static std::int32_t RecordsIn(const std::string& file) {
    TQvMemTable t(nullptr);
    t.LoadFromFile(file);
    return t.RecordCount();
  }

  std::size_t FilesInDir() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir_),
                                                  std::filesystem::directory_iterator()));
  }

  std::filesystem::path dir_;
};

TEST_F(PersistTest, AFailedSaveLeavesTheOldFileAndBackupKeepsIt) {
  for (const char* ext : kFormats) {
    SCOPED_TRACE(ext);
    // Resetting the directory for each format keeps FilesInDir at one file, the saved file, for
    // this pass.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    const std::string file = SaveCustomers({{1, "A", "a"}}, ext);
    const std::string old = ReadBytes(file);
    ASSERT_FALSE(old.empty());

    TQvMemTable t(nullptr);
    t.LoadFromFile(file);
    // 300 rows with 40-character names grow the output well past the old size plus 4096 bytes, so
    // the capped save must fail partway.
    for (int i = 0; i < 300; ++i)
      t.AppendRecord(
          {Variant(i + 10), Variant::FromUtf8(std::string(40, 'x')), Variant("contact")});
    {
      // The scope lifts the cap before the backup save further down, which must succeed.
      FileSizeLimit limit(old.size() + 4096);
      EXPECT_NE(ErrorOf([&] { t.SaveToFile(file); }), "(no error)");
    }
    EXPECT_EQ(ReadBytes(file), old);
    EXPECT_EQ(FilesInDir(), 1u);  // no work file left behind
    EXPECT_EQ(RecordsIn(file), 1);

    t.ResourceOptions().SetBackup(true);
    t.SaveToFile(file);
    // With backup on, the previous contents move to data.BAK, and the new file holds 1 + 300 = 301
    // records.
    EXPECT_EQ(ReadBytes(dir_ / "data.BAK"), old);
    EXPECT_EQ(RecordsIn(file), 301);
  }
}

TEST_F(PersistTest, AMergeModeLoadAddsTheFilesRowsToTheOpenTable) {
  for (const char* ext : kFormats) {
    SCOPED_TRACE(ext);
    const std::string file = SaveCustomers(kTwo, ext);
    TQvMemTable t(nullptr);
    OpenCustomers(t, kThree);
    // In append mode, loading adds the file's 2 rows to the 3 already open instead of replacing
    // them, giving 5.
    t.ResourceOptions().SetStoreMergeData(TQvMergeDataMode::dmDataAppend);
    t.LoadFromFile(file);
    EXPECT_TRUE(t.Active());
    EXPECT_EQ(t.RecordCount(), 5);
    EXPECT_TRUE(t.Locate("CustNo", Variant(8), {}));
    EXPECT_TRUE(t.Locate("CustNo", Variant(2), {}));
  }
}

TEST_F(PersistTest, AnOptionalParamCanBeSetAfterLoadingAStructureOnlyFile) {
  const std::string file = File(".fds");
  // Saving only structure leaves the optional parameter out of the file, so it loads as empty and
  // can still be set afterwards.
  const TQvStoreItems meta_only{TQvStoreItem::siMeta};
  {
    TQvMemTable t(nullptr);
    OpenCustomers(t, kThree);
    t.SetOptionalParam("Since", Variant(5));
    t.ResourceOptions().SetStoreItems(meta_only);
    t.SaveToFile(file);
  }
  TQvMemTable t(nullptr);
  t.ResourceOptions().SetStoreItems(meta_only);
  t.LoadFromFile(file);
  EXPECT_TRUE(t.GetOptionalParam("Since").IsEmpty());
  t.SetOptionalParam("Since", Variant(9));
  EXPECT_EQ(t.GetOptionalParam("Since").ToInt32(), 9);
}

TEST_F(PersistTest, APersistentTableSavesAppendedDataAndOptionalParamsAtClose) {
  for (const char* ext : kFormats) {
    SCOPED_TRACE(ext);
    const std::string file = File(ext);
    TQvMemTable other(nullptr);
    OpenCustomers(other, kThree);
    TQvMemTable t(nullptr);
    t.SetFileName(file);
    // A persistent table writes to its FileName when it closes: 2 rows first, then 2 + 3 = 5 after
    // AppendData, then the parameter 42.
    t.ResourceOptions().SetPersistent(true);
    OpenCustomers(t, kTwo);
    t.Close();
    ASSERT_EQ(RecordsIn(file), 2);

    t.Open();
    t.AppendData(other.Data());
    EXPECT_EQ(t.RecordCount(), 5);
    t.Close();
    EXPECT_EQ(RecordsIn(file), 5);

    t.Open();
    t.SetOptionalParam("Since", Variant(42));
    t.Close();
    TQvMemTable back(nullptr);
    back.LoadFromFile(file);
    EXPECT_EQ(back.GetOptionalParam("Since").ToInt32(), 42);
  }
}

TEST_F(PersistTest, ATableAnotherDataSetShowsOutlivesItsManagersReloadAndEnd) {
  const std::string file = SaveCustomers(kThree, ".fds");
  auto owner = std::make_unique<TQvMemTable>(nullptr);
  owner->LoadFromFile(file);
  TQvMemTable viewer(nullptr);
  // The viewer shows the owner's table, which must stay valid after the owner reloads or is
  // destroyed.
  viewer.AppendData(owner->Data());
  viewer.Open();
  ASSERT_EQ(viewer.RecordCount(), 3);

  // The owner's reload resets its manager: the viewer keeps the table it shows.
  owner->LoadFromFile(SaveCustomers(kTwo, ".json"));
  EXPECT_EQ(owner->RecordCount(), 2);
  viewer.First();
  EXPECT_EQ(viewer.FieldByName("CustNo").AsInteger(), 1);
  viewer.Close();
  viewer.Open();
  EXPECT_EQ(viewer.RecordCount(), 3);

  // The same when the owner goes; and a second viewer of the new table closes cleanly after.
  TQvMemTable second(nullptr);
  second.AppendData(owner->Data());
  second.Open();
  owner.reset();
  viewer.Last();
  EXPECT_EQ(viewer.FieldByName("CustNo").AsInteger(), 3);
  EXPECT_EQ(second.RecordCount(), 2);
  second.Close();
}

TEST_F(PersistTest, SiVisibleWritesOnlyTheRowsTheDataSetShows) {
  for (const char* ext : kFormats) {
    SCOPED_TRACE(ext);
    TQvMemTable t(nullptr);
    OpenCustomers(t, kThree);
    // The filter shows 2 of the 3 rows; a plain save still writes all 3, and only adding siVisible
    // limits the file to the 2 shown.
    t.SetFilterText("CustNo > 1");
    t.SetFiltered(true);
    ASSERT_EQ(t.RecordCount(), 2);
    const std::string file = File(ext);
    t.SaveToFile(file);
    EXPECT_EQ(RecordsIn(file), 3);
    TQvStoreItems items = t.ResourceOptions().StoreItems();
    items += TQvStoreItem::siVisible;
    t.ResourceOptions().SetStoreItems(items);
    t.SaveToFile(file);
    EXPECT_EQ(RecordsIn(file), 2);
  }
}

}  // namespace
}  // namespace qv
