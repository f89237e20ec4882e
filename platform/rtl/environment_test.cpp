/*
 * Tests the environment helpers against set environment values and a temporary user-dirs.dirs
 * file. ScopedEnv sets or unsets one variable for a scope and restores the previous state when
 * destroyed. Tests that change HOME, TMPDIR or the XDG variables therefore leave the process
 * environment as they found it.
 */
#include "platform/rtl/environment.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace qv {
namespace {

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv runs, because setenv may overwrite the string that
    // getenv returned.
    if (const char* old = std::getenv(name))
      old_ = old;
    // A null value means the variable is unset for the scope.
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

TEST(Environment, ParsesDocumentsDirEntry) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", "/home/ann/Docs"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"/data/docs/\"\n",
       "/data/docs"},
      {"XDG_DOCUMENTS_DIR=\"$HOME\"", "/home/ann"},
      // "$HOMEWORK" is not "$HOME" followed by a path.
      {"XDG_DOCUMENTS_DIR=\"$HOMEWORK/x\"", "$HOMEWORK/x"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/My\\\"Docs\"", "/home/ann/My\"Docs"},
      {"  XDG_DOCUMENTS_DIR = \"$HOME/a\"  \r\n", "/home/ann/a"},
      {"XDG_MUSIC_DIR=\"$HOME/Music\"\n", std::nullopt},
      {"#XDG_DOCUMENTS_DIR=\"$HOME/x\"", std::nullopt},
      {"", std::nullopt},
      {"XDG_DOCUMENTS_DIR=\"", "\""},  // damaged: kept as written, no overrun
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Every case expands "$HOME" to "/home/ann".
    EXPECT_EQ(ParseDocumentsDirEntry(c.text, "/home/ann"), c.expected);
  }
}

TEST(Environment, ExcludesTrailingSlash) {
  EXPECT_EQ(ExcludeTrailingSlash("/tmp/"), "/tmp");
  EXPECT_EQ(ExcludeTrailingSlash("/tmp//"), "/tmp");
  EXPECT_EQ(ExcludeTrailingSlash("/"), "/");
  EXPECT_EQ(ExcludeTrailingSlash("a"), "a");
  EXPECT_EQ(ExcludeTrailingSlash(""), "");
}

TEST(Environment, TempFolderFollowsTmpdir) {
  {
    ScopedEnv tmpdir("TMPDIR", "/var/tmp/");
    EXPECT_EQ(TempFolder(), "/var/tmp");
  }
  {
    // An empty TMPDIR counts as unset.
    ScopedEnv tmpdir("TMPDIR", "");
    EXPECT_EQ(TempFolder(), "/tmp");
  }
  {
    ScopedEnv tmpdir("TMPDIR", nullptr);
    EXPECT_EQ(TempFolder(), "/tmp");
  }
}

TEST(Environment, ExecutableFolderHoldsThisTest) {
  const std::string folder = ExecutableFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_NE(folder.back(), '/');
  // Assumes that the test binary is named qv_rtl_tests.
  EXPECT_TRUE(std::filesystem::exists(folder + "/qv_rtl_tests"));
}

TEST(Environment, DocumentsFolderSources) {
  // The process id keeps concurrent runs from sharing the folder.
  const std::filesystem::path config =
      std::filesystem::temp_directory_path() / ("qv_env_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(config);
  ScopedEnv home("HOME", "/home/ann");
  ScopedEnv xdg_config("XDG_CONFIG_HOME", config.c_str());
  {
    ScopedEnv docs("XDG_DOCUMENTS_DIR", "/explicit/docs/");
    EXPECT_EQ(DocumentsFolder(), "/explicit/docs");
  }
  // Unset so that a value from the real environment cannot override the file under test.
  ScopedEnv docs("XDG_DOCUMENTS_DIR", nullptr);
  EXPECT_EQ(DocumentsFolder(), "/home/ann/Documents");  // no user-dirs file
  // The temporary stream closes at the end of this statement, so the file is complete before
  // DocumentsFolder reads it.
  std::ofstream(config / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n";
  EXPECT_EQ(DocumentsFolder(), "/home/ann/Papers");
  EXPECT_EQ(UserConfigFolder(), config.string());
  std::filesystem::remove_all(config);
}

TEST(Environment, UserConfigFolderDefaultsUnderHome) {
  // The trailing '/' of HOME is removed before "/.config" is appended.
  ScopedEnv home("HOME", "/home/bob/");
  ScopedEnv xdg_config("XDG_CONFIG_HOME", nullptr);
  EXPECT_EQ(UserConfigFolder(), "/home/bob/.config");
  EXPECT_EQ(SystemConfigFolder(), "/etc");
}

}  // namespace
}  // namespace qv
