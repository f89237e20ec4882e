/*
 * Tests the file-name helpers with tables of names and their expected parts, and tests the file
 * operations in a fresh temporary folder for each test. The FileUtilFiles fixture creates that
 * folder in SetUp and removes it with its contents in TearDown. Its Path, Write and Read helpers
 * address files inside that folder.
 */
#include "platform/rtl/file_util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace qv {
namespace {

TEST(FileUtil, FileNameParts) {
  struct Case {
    std::string_view name;
    const char* path;
    const char* dir;
    const char* file;
    const char* ext;
  };
  // Only the last dot counts, so "customer.tar.gz" gives ".gz". A trailing '/' leaves an empty
  // file part. A leading dot or a final dot is itself the extension.
  const Case cases[] = {
      {"/opt/qv/customer.fds", "/opt/qv/", "/opt/qv", "customer.fds", ".fds"},
      {"/quorvane", "/", "/", "quorvane", ""},
      {"customer.tar.gz", "", "", "customer.tar.gz", ".gz"},
      {"/a.b/c", "/a.b/", "/a.b", "c", ""},
      {"/data/", "/data/", "/data", "", ""},
      {"/data/.hidden", "/data/", "/data", ".hidden", ".hidden"},
      {"name.", "", "", "name.", "."},
      {"", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(ExtractFilePath(c.name), c.path);
    EXPECT_EQ(ExtractFileDir(c.name), c.dir);
    EXPECT_EQ(ExtractFileName(c.name), c.file);
    EXPECT_EQ(ExtractFileExt(c.name), c.ext);
  }
  EXPECT_EQ(ChangeFileExt("/x/data.fds", ".~~~"), "/x/data.~~~");
  // The dot in the folder "/x.y" is not an extension, so ".bak" is appended.
  EXPECT_EQ(ChangeFileExt("/x.y/data", ".bak"), "/x.y/data.bak");
  // An empty ext removes the extension.
  EXPECT_EQ(ChangeFileExt("data.fds", ""), "data");
}

TEST(FileUtil, TrailingDelimiters) {
  struct Case {
    std::string_view path;
    const char* included;
    const char* excluded;
  };
  // Only one trailing '/' is removed, so "a//" becomes "a/".
  const Case cases[] = {
      {"/opt/qv", "/opt/qv/", "/opt/qv"},
      {"/opt/qv/", "/opt/qv/", "/opt/qv"},
      {"/", "/", "/"},
      {"", "/", ""},
      {"a//", "a//", "a/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    EXPECT_EQ(IncludeTrailingPathDelimiter(c.path), c.included);
    EXPECT_EQ(ExcludeTrailingPathDelimiter(c.path), c.excluded);
  }
}

TEST(FileUtil, ExecutablePathIsThisTestProgram) {
  std::string exe = ExecutablePath();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(exe.front(), '/');
  EXPECT_TRUE(FileExists(exe));
  EXPECT_TRUE(DirectoryExists(ExtractFileDir(exe)));
}

class FileUtilFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name give each test its own folder.
    dir_ = std::filesystem::temp_directory_path() /
           ("qv_file_util_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const char* name) const { return (dir_ / name).string(); }
  // The temporary stream closes at the end of the statement, so the text is on disk when the call
  // returns.
  void Write(const char* name, const char* text) const { std::ofstream(Path(name)) << text; }
  std::string Read(const char* name) const {
    std::ifstream in(Path(name));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path dir_;
};

TEST_F(FileUtilFiles, ExistenceOfFilesAndFolders) {
  Write("a.fds", "A");
  EXPECT_TRUE(FileExists(Path("a.fds")));
  EXPECT_FALSE(FileExists(Path("b.fds")));
  EXPECT_FALSE(FileExists(dir_.string()));
  EXPECT_TRUE(DirectoryExists(dir_.string()));
  EXPECT_FALSE(DirectoryExists(Path("a.fds")));
  EXPECT_TRUE(DeleteFile(Path("a.fds")));
  EXPECT_FALSE(FileExists(Path("a.fds")));
  // A second deletion fails and leaves ENOENT for LastSystemErrorText.
  EXPECT_FALSE(DeleteFile(Path("a.fds")));
  EXPECT_EQ(LastSystemErrorText(), "No such file or directory");
}

TEST_F(FileUtilFiles, RenameRefusesToReplaceAndMoveReplaces) {
  Write("a", "A");
  Write("b", "B");
  // The refusal must leave the contents of b untouched.
  EXPECT_FALSE(RenameFile(Path("a"), Path("b")));
  EXPECT_EQ(GetLastError(), EEXIST);
  EXPECT_EQ(SysErrorMessage(EEXIST), "File exists");
  EXPECT_EQ(Read("b"), "B");

  EXPECT_TRUE(RenameFile(Path("a"), Path("c")));
  EXPECT_EQ(Read("c"), "A");
  EXPECT_FALSE(FileExists(Path("a")));

  // Both files are in one folder, so this takes the plain rename path.
  EXPECT_TRUE(MoveFileReplace(Path("c"), Path("b")));
  EXPECT_EQ(Read("b"), "A");
  EXPECT_FALSE(FileExists(Path("c")));

  // A failed move leaves the existing target as it was.
  EXPECT_FALSE(MoveFileReplace(Path("missing"), Path("b")));
  EXPECT_EQ(LastSystemErrorText(), "No such file or directory");
  EXPECT_EQ(Read("b"), "A");
}

}  // namespace
}  // namespace qv
