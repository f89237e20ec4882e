/*
 * Checks the key-file parsing rules against one text, loading from a real, a missing and a
 * directory path, and swapping the process store in and out.
 */
#include "platform/rtl/key_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace qv {
namespace {

TEST(TMemoryKeyStore, ParsesKeyFileText) {
  // Each line tests one rule: a pair before any section, a CRLF ending, a quoted padded value, an
  // empty value, '@' for the default value, a line without '=', a value holding '=', a damaged
  // header, and a header with extra separators.
  const char* text =
      "orphan=before any section\n"
      "; comment\n"
      "[Software\\Quorvane]\n"
      "DATA = /srv/data  \r\n"
      "# another comment\n"
      "Padded=\"  kept  \"\n"
      "Empty=\n"
      "@=default value\n"
      "no equals sign here\n"
      "Equation=a=b\n"
      "[Broken\n"
      "Lost=1\n"
      "[\\Software\\Other\\]\n"
      "DATA=other\n";
  std::unique_ptr<TMemoryKeyStore> store = TMemoryKeyStore::Parse(text);

  struct Case {
    const char* key;
    const char* name;
    std::optional<std::string> expected;
  };
  // The "Broken" case holds because the damaged header clears the section, so Lost=1 is filed
  // nowhere; the last case shows that a parent key does not see its child's values.
  const Case cases[] = {
      {"\\Software\\Quorvane", "DATA", "/srv/data"},
      {"software\\quorvane", "data", "/srv/data"},  // case-insensitive keys and names
      {"\\Software\\\\Quorvane\\", "Data", "/srv/data"},
      {"\\Software\\Quorvane", "Padded", "  kept  "},
      {"\\Software\\Quorvane", "Empty", ""},
      {"\\Software\\Quorvane", "", "default value"},
      {"\\Software\\Quorvane", "Equation", "a=b"},
      {"\\Software\\Quorvane", "orphan", std::nullopt},
      {"\\Software\\Quorvane", "Missing", std::nullopt},
      {"Broken", "Lost", std::nullopt},
      {"Software\\Other", "DATA", "other"},
      {"\\Software", "DATA", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " / " + c.name);
    EXPECT_EQ(store->ReadValue(c.key, c.name), c.expected);
  }
}

TEST(TFileKeyStore, ReadsFileAndToleratesMissingOne) {
  // The process id in the name keeps concurrent runs from sharing the file.
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("qv_key_store_test_" + std::to_string(::getpid()) + ".ini");
  std::ofstream(path) << "[Software\\Quorvane]\nDATA=/srv/data\n";
  TFileKeyStore store(path.string());
  EXPECT_EQ(store.ReadValue("\\Software\\Quorvane", "DATA"), "/srv/data");
  std::filesystem::remove(path);

  TFileKeyStore missing(path.string());
  EXPECT_EQ(missing.ReadValue("\\Software\\Quorvane", "DATA"), std::nullopt);
  // A directory path also yields an empty store rather than an error.
  TFileKeyStore folder(std::filesystem::temp_directory_path().string());
  EXPECT_EQ(folder.ReadValue("\\Software\\Quorvane", "DATA"), std::nullopt);
}

TEST(KeyStore, InstallsAndRestoresProcessStore) {
  auto memory = std::make_shared<TMemoryKeyStore>();
  memory->SetValue("\\Software\\Quorvane", "X", "1");
  std::shared_ptr<IKeyStore> previous = SetKeyStore(memory);
  EXPECT_EQ(KeyStore(), memory);
  EXPECT_EQ(KeyStore()->ReadValue("Software\\Quorvane", "x"), "1");
  EXPECT_EQ(SetKeyStore(previous), memory);
  // If the previous store was null, KeyStore() builds a fresh file store, so the result still
  // differs from memory and is not null.
  EXPECT_NE(KeyStore(), memory);
  EXPECT_NE(KeyStore(), nullptr);
}

TEST(KeyStore, DefaultPathIsUnderUserConfig) {
  const std::string path = DefaultKeyStorePath();
  EXPECT_TRUE(path.ends_with("/quorvane/registry.ini")) << path;
}

}  // namespace
}  // namespace qv
