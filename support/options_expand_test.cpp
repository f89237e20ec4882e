/*
 * Checks the "$(NAME)" expansion and the resolution of dataset file names against real
 * environment, key store and file lookups. VariablesTest swaps in an in-memory key store, records
 * each environment variable a test sets, and makes a temporary folder named after the process id,
 * so each test starts from an empty cache and leaves nothing behind. ResolveFileNameTest adds a
 * root options container and a dataset container whose parent is the root. It sets defaults on the
 * root's resource options and resolves names through the dataset's options.
 */
#include "support/options_expand.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/rtl/environment.h"
#include "platform/rtl/key_store.h"
#include "support/options.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Installs an in-memory key store, sets test environment variables and clears the variable
// cache; undoes all of it afterwards.
class VariablesTest : public ::testing::Test {
 protected:
  // The store is installed before the cache is cleared. The cache is process-wide, so a value read
  // from an earlier test's store would otherwise still answer lookups here. remove_all first
  // empties a folder left by an earlier run.
  void SetUp() override {
    store_ = std::make_shared<TMemoryKeyStore>();
    previous_store_ = SetKeyStore(store_);
    ClearVariableCache();
    folder_ = fs::temp_directory_path() / ("qv_expand_test_" + std::to_string(::getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  // Only names set through SetEnv are unset. The cache is cleared again once the old store is
  // back, so values read during this test cannot answer lookups in the next one.
  void TearDown() override {
    for (const std::string& name : env_names_)
      ::unsetenv(name.c_str());
    SetKeyStore(previous_store_);
    ClearVariableCache();
    fs::remove_all(folder_);
  }
  // Overwrites any existing value. A name set twice is recorded twice and is then only unset
  // twice.
  void SetEnv(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    env_names_.push_back(name);
  }
  // Writes under kVariablesKeyPath, the key that expansion reads when the environment variable is
  // empty or unset.
  void SetStored(const std::string& name, const std::string& value) {
    store_->SetValue(kVariablesKeyPath, name, value);
  }
  // The temporary stream is flushed and closed at the end of the statement, so the file exists
  // before the next line runs.
  void Touch(const std::string& name) { std::ofstream(folder_ / name) << "x"; }

  std::shared_ptr<TMemoryKeyStore> store_;
  std::shared_ptr<IKeyStore> previous_store_;
  std::vector<std::string> env_names_;
  fs::path folder_;
};

// QVT_EMPTY is set but empty in the environment, so the store answers for it. QVT_NESTED's value
// holds another reference, which the scan expands in turn; with caller values, that reference
// takes the caller's lowercase qvt_data.
TEST_F(VariablesTest, LooksUpEachSource) {
  SetEnv("QVT_DATA", "/env/data");
  SetEnv("QVT_EMPTY", "");
  SetStored("QVT_EMPTY", "/stored/empty");
  SetStored("QVT_ONLY_STORED", "/stored/only");
  SetStored("QVT_DATA", "/stored/data");  // the environment wins
  SetEnv("QVT_NESTED", "$(QVT_DATA)/sub");
  const NameValue caller[] = {{"qvt_data", "/caller/data"}, {"QVT_CALLER", "c"}};

  struct Case {
    const char* text;
    bool with_caller;
    std::string expected;
  };
  const Case cases[] = {
      {"plain/name.fds", false, "plain/name.fds"},
      {"$(QVT_DATA)/a.fds", false, "/env/data/a.fds"},
      {"$(qvt_data)/a.fds", false, "/env/data/a.fds"},  // names are upper-cased
      {"$(QVT_DATA)/a.fds", true, "/caller/data/a.fds"},
      {"$(QVT_CALLER)$(QVT_CALLER)", true, "cc"},
      {"$(QVT_EMPTY)/b", false, "/stored/empty/b"},
      {"$(QVT_ONLY_STORED)", false, "/stored/only"},
      {"x$(QVT_UNKNOWN)y", false, "xy"},
      {"$(QVT_NESTED)/c", false, "/env/data/sub/c"},
      {"$(QVT_NESTED)/c", true, "/caller/data/sub/c"},
      {"$(TEMP)", false, TempFolder()},
      {"$(run)", false, ExecutableFolder()},
      {"$(APP)|$(CFG)", false, ExecutableFolder() + "|" + ExecutableFolder()},
      {"$(SYSCFG)", false, "/etc"},
      {"$(DOC)", false, DocumentsFolder()},
      {"$(QVT_DATA", false, "$(QVT_DATA"},  // unterminated: left alone
      {"a)$(", false, "a)$("},
      {"$()", false, ""},
      {"", false, ""},
  };
  // SCOPED_TRACE tags a failure with its input text, since every case shares one EXPECT_EQ.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.with_caller ? ExpandVariables(c.text, caller) : ExpandVariables(c.text),
              c.expected);
  }
}

// The order of steps is the test. QVT_CACHED is read once, so changing the environment has no
// effect until ClearVariableCache, and QVT_LATER is cached as empty before the store gets a value.
// Caller values are checked before the cache, so they still win. After clearing, both names are
// read again.
TEST_F(VariablesTest, CachesEnvironmentAndStoreLookups) {
  SetEnv("QVT_CACHED", "first");
  EXPECT_EQ(ExpandVariables("$(QVT_CACHED)"), "first");
  SetEnv("QVT_CACHED", "second");
  EXPECT_EQ(ExpandVariables("$(QVT_CACHED)"), "first");
  // An empty result is cached too.
  EXPECT_EQ(ExpandVariables("$(QVT_LATER)"), "");
  SetStored("QVT_LATER", "now");
  EXPECT_EQ(ExpandVariables("$(QVT_LATER)"), "");
  // Caller values are never cached and never hide behind the cache.
  const NameValue caller[] = {{"QVT_CACHED", "caller"}};
  EXPECT_EQ(ExpandVariables("$(QVT_CACHED)", caller), "caller");
  ClearVariableCache();
  EXPECT_EQ(ExpandVariables("$(QVT_CACHED)|$(QVT_LATER)"), "second|now");
}

// "$(QVT_A)" becomes "a$(QVT_B)", and the scan restarts inside A's value to make "ab$(QVT_A)".
// That last reference lies inside A's value, so it stays as written. QVT_OPEN's value joins the
// following ")" into a reference that starts inside that value, so it also stays.
TEST_F(VariablesTest, SelfReferenceEnds) {
  SetEnv("QVT_SELF", "x$(QVT_SELF)");
  SetEnv("QVT_A", "a$(QVT_B)");
  SetEnv("QVT_B", "b$(QVT_A)");
  SetEnv("QVT_OPEN", "$(QVT_OPEN");  // completes its own reference with the text after it
  const NameValue caller[] = {{"QVT_LOOP", "[$(QVT_LOOP)]"}};
  EXPECT_EQ(ExpandVariables("$(QVT_SELF)/f"), "x$(QVT_SELF)/f");
  EXPECT_EQ(ExpandVariables("$(QVT_A)"), "ab$(QVT_A)");
  EXPECT_EQ(ExpandVariables("$(QVT_B)-$(QVT_A)"), "ba$(QVT_B)-ab$(QVT_A)");
  EXPECT_EQ(ExpandVariables("$(QVT_OPEN))"), "$(QVT_OPEN)");
  EXPECT_EQ(ExpandVariables("$(QVT_LOOP)", caller), "[$(QVT_LOOP)]");
}

// Forty levels each hold two references to the next. The test passes if expansion returns at all
// and the result is no longer than kMaxExpandedLength.
TEST_F(VariablesTest, ExponentialGrowthIsCapped) {
  // Each level doubles the text: 2^40 characters if nothing stopped it.
  for (int i = 0; i < 40; ++i) {
    SetEnv("QVT_G" + std::to_string(i),
           "$(QVT_G" + std::to_string(i + 1) + ")$(QVT_G" + std::to_string(i + 1) + ")");
  }
  SetEnv("QVT_G40", "xxxxxxxx");
  const std::string result = ExpandVariables("$(QVT_G0)");
  EXPECT_LE(result.size(), kMaxExpandedLength);
}

// Twenty draws are made. stoll reads the whole digit run, so a value past the 32-bit range would
// still fail the bound check.
TEST_F(VariablesTest, RandIsANumberInRange) {
  for (int i = 0; i < 20; ++i) {
    const std::string text = ExpandVariables("$(RAND)");
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.find_first_not_of("0123456789"), std::string::npos) << text;
    const long long value = std::stoll(text);
    EXPECT_GE(value, 0);
    EXPECT_LE(value, 2147483646);
  }
}

// The pattern is "bak*.fds". bak1 and bak7 give 8; bakX counts as 0; bak12.json does not match;
// and bak.fds leaves no character at the "*". The eleven-digit name overflows the 32-bit parse and
// counts as 0, so the answer stays 11.
TEST_F(VariablesTest, NextTakesTheFollowingNumber) {
  const std::string dir = folder_.string();
  SetEnv("QVT_DIR", dir);
  EXPECT_EQ(ExpandVariables("$(QVT_DIR)/bak$(NEXT).fds"), dir + "/bak1.fds");
  Touch("bak1.fds");
  Touch("bak7.fds");
  Touch("bakX.fds");    // not a number
  Touch("bak12.json");  // another pattern
  Touch("bak.fds");     // too short for a number
  EXPECT_EQ(ExpandVariables("$(QVT_DIR)/bak$(NEXT).fds"), dir + "/bak8.fds");
  Touch("bak10.fds");
  EXPECT_EQ(ExpandVariables("$(QVT_DIR)/bak$(NEXT).fds"), dir + "/bak11.fds");
  Touch("bak99999999999.fds");  // beyond a 32-bit number: not a number
  EXPECT_EQ(ExpandVariables("$(QVT_DIR)/bak$(NEXT).fds"), dir + "/bak11.fds");
  // NEXT in the folder part has no file-name "*" to replace.
  EXPECT_EQ(ExpandVariables("$(QVT_DIR)/x$(NEXT)/a.fds"), dir + "/x*/a.fds");
}

// The dataset container gets its parent through a callback returning a copy of the root pointer.
// top() and bottom() cast ResourceOptions() to the classes passed to Create.
class ResolveFileNameTest : public VariablesTest {
 protected:
  void SetUp() override {
    VariablesTest::SetUp();
    root_ = TQvOptionsContainer::Create(nullptr, {}, OptionsClassOf<TQvTopResourceOptions>(),
                                        OptionsClassOf<TQvUpdateOptions>(),
                                        OptionsClassOf<TQvFetchOptions>());
    IntfPtr<IQvStanOptions> parent = root_;
    dataset_ = TQvOptionsContainer::Create(
        nullptr, [parent] { return parent; }, OptionsClassOf<TQvBottomResourceOptions>(),
        OptionsClassOf<TQvBottomUpdateOptions>(), OptionsClassOf<TQvFetchOptions>());
  }
  TQvTopResourceOptions& top() {
    return static_cast<TQvTopResourceOptions&>(*root_->ResourceOptions());
  }
  TQvBottomResourceOptions& bottom() {
    return static_cast<TQvBottomResourceOptions&>(*dataset_->ResourceOptions());
  }

  IntfPtr<TQvOptionsContainer> root_;
  IntfPtr<TQvOptionsContainer> dataset_;
};

// An extension is added only when the name has none, and the extension setting overrides the
// format's. A dot in a folder part is not an extension. The folder goes only before names without
// '/'. An empty name falls back to the persistent file name, and "$(QVT_NOTHING)" counts as empty.
TEST_F(ResolveFileNameTest, AddsExtensionAndFolder) {
  SetEnv("QVT_STORE", "/srv/store");
  struct Case {
    const char* name;
    const char* persistent;
    const char* folder;
    const char* ext;
    TQvStorageFormat format;
    const char* expected;
  };
  using F = TQvStorageFormat;
  const Case cases[] = {
      {"customer", "", "/data", "", F::sfJSON, "/data/customer.JSON"},
      {"customer", "", "/data/", "", F::sfAuto, "/data/customer.FDS"},
      {"customer", "", "/data", "", F::sfBinary, "/data/customer.FDS"},
      {"customer", "", "/data", "", F::sfXML, "/data/customer.XML"},
      {"customer", "", "/data", ".BIN", F::sfJSON, "/data/customer.BIN"},
      {"customer", "", "/data", "json", F::sfAuto, "/data/customer.json"},
      {"customer.cds", "", "/data", ".BIN", F::sfAuto, "/data/customer.cds"},
      {"sub/customer", "", "/data", "", F::sfAuto, "sub/customer.FDS"},
      {"/abs/customer.fds", "", "/data", "", F::sfAuto, "/abs/customer.fds"},
      {"dir.v2/customer", "", "", "", F::sfAuto, "dir.v2/customer.FDS"},
      {"", "orders", "/data", "", F::sfAuto, "/data/orders.FDS"},
      {"", "", "/data", "", F::sfAuto, ""},
      {"$(QVT_STORE)/c", "", "/data", "", F::sfAuto, "/srv/store/c.FDS"},
      {"c", "", "$(QVT_STORE)", "", F::sfAuto, "/srv/store/c.FDS"},
      {"$(QVT_NOTHING)", "$(QVT_STORE)/p.fds", "", "", F::sfAuto, "/srv/store/p.fds"},
      // An empty folder setting keeps the name relative instead of putting it under "/".
      {"customer", "", "", "", F::sfAuto, "customer.FDS"},
      {"customer", "", "$(QVT_NOTHING)", "", F::sfAuto, "customer.FDS"},
  };
  // Every case sets all four options, so no case inherits settings from the one before it.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.name << " | " << c.persistent << " | " << c.folder << " | " << c.ext);
    top().SetDefaultStoreFolder(c.folder);
    top().SetDefaultStoreExt(c.ext);
    top().SetDefaultStoreFormat(c.format);
    bottom().SetPersistentFileName(c.persistent);
    EXPECT_EQ(bottom().ResolveFileName(c.name), c.expected);
  }
}

}  // namespace
}  // namespace qv
