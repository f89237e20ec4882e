/*
 * Registers two fake storage classes under the real storage identifier, one keyed by "BIN" and
 * several binary extensions, the other by "JSON" and ".JSON". It then asks a dataset container's
 * resource options for a storage under many combinations of file name, explicit format and
 * inherited defaults. Each fake reports its kind, so every case shows which key GetStorage
 * resolved, and a key that finds nothing surfaces as error 716 with its full message. The defaults
 * are set on the root's top resource options and reach the dataset's bottom options through the
 * parent callback. Factories are set up and torn down for each test, and the last check requires
 * that no storage object outlives its case.
 */
#include <gtest/gtest.h>

#include "support/exception.h"
#include "support/factory.h"
#include "support/options.h"

namespace qv {
namespace {

// Stands in for the storage interface: same identifier, one operation that names the format.
class IFakeStorage : public IInterface {
 public:
  // Reuses the real storage identifier, so GetStorage<IFakeStorage> finds the factories registered
  // under it in SetUp.
  static constexpr TGUID IID = kIID_IQvStanStorage;
  virtual std::string_view Kind() = 0;

 protected:
  // The protected destructor keeps code from deleting an object through an IFakeStorage pointer.
  ~IFakeStorage() = default;
};

class FakeBinStorage : public QvObjectWith<IFakeStorage> {
 public:
  static constexpr std::string_view kClassName = "FakeBinStorage";
  static constexpr std::string_view kUnitName = "options_storage_test";
  std::string_view Kind() override { return "binary"; }
};

class FakeJsonStorage : public QvObjectWith<IFakeStorage> {
 public:
  static constexpr std::string_view kClassName = "FakeJsonStorage";
  static constexpr std::string_view kUnitName = "options_storage_test";
  std::string_view Kind() override { return "json"; }
};

class GetStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitFactories();
    // The key string lists a provider name and extensions separated by semicolons. "data.fds"
    // finds ".FDS" here, so the lookup ignores case.
    RegisterFactory<FakeBinStorage>(kIID_IQvStanStorage, "BIN;.FDS;.FDB;.BIN;.DAT;");
    RegisterFactory<FakeJsonStorage>(kIID_IQvStanStorage, "JSON;.JSON");
    root_ = TQvOptionsContainer::Create(nullptr, {}, OptionsClassOf<TQvTopResourceOptions>(),
                                        OptionsClassOf<TQvUpdateOptions>(),
                                        OptionsClassOf<TQvFetchOptions>());
    IntfPtr<IQvStanOptions> parent = root_;
    // The callback returns the captured root, so each value the dataset does not assign is read
    // from the root.
    dataset_ = TQvOptionsContainer::Create(
        nullptr, [parent] { return parent; }, OptionsClassOf<TQvBottomResourceOptions>(),
        OptionsClassOf<TQvBottomUpdateOptions>(), OptionsClassOf<TQvFetchOptions>());
  }
  void TearDown() override { TerminateFactories(); }

  TQvTopResourceOptions& top() {
    // The static_cast holds because the root was created with TQvTopResourceOptions.
    return static_cast<TQvTopResourceOptions&>(*root_->ResourceOptions());
  }
  const TQvBottomResourceOptions& bottom() {
    return static_cast<const TQvBottomResourceOptions&>(*dataset_->ResourceOptions());
  }

  IntfPtr<TQvOptionsContainer> root_;
  IntfPtr<TQvOptionsContainer> dataset_;
};

TEST_F(GetStorageTest, ChoosesByExtensionThenFormat) {
  using F = TQvStorageFormat;
  struct Case {
    const char* file_name;
    F format;
    const char* default_ext;
    F default_format;
    const char* expected;  // kind, or the whole error message
  };
  // "data.xyz" has an extension that no factory knows, so the default format decides: sfAuto gives
  // "BIN" and sfJSON gives json. "dir.json/data" has no extension, since its dot lies in a folder
  // name. "data.fds" under default sfJSON still gives binary, because the extension is tried
  // first.
  const Case cases[] = {
      {"data.json", F::sfAuto, "", F::sfAuto, "json"},
      {"data.JSON", F::sfAuto, "", F::sfAuto, "json"},
      {"data.fds", F::sfAuto, "", F::sfJSON, "binary"},
      {"data.xyz", F::sfAuto, "", F::sfAuto, "binary"},
      {"data.xyz", F::sfAuto, "", F::sfJSON, "json"},
      {"", F::sfAuto, "", F::sfAuto, "binary"},
      {"", F::sfAuto, ".json", F::sfAuto, "json"},
      {"data", F::sfAuto, ".json", F::sfBinary, "json"},
      {"data.json", F::sfBinary, "", F::sfAuto, "binary"},  // an explicit format wins
      {"data.fds", F::sfJSON, "", F::sfAuto, "json"},
      {"dir.json/data", F::sfAuto, "", F::sfAuto, "binary"},
      {"data.fds", F::sfXML, "", F::sfAuto,
       "[Quorvane][Stan]-716. Unknown storage format [XML]. Hint: To register it, you can drop "
       "component [TQvStanStorageXxxLink] into your project"},
      {"data.xml", F::sfAuto, "", F::sfXML,
       "[Quorvane][Stan]-716. Unknown storage format [.xml]. Hint: To register it, you can drop "
       "component [TQvStanStorageXxxLink] into your project"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.file_name << " " << static_cast<int>(c.format) << " "
                                    << c.default_ext << " " << static_cast<int>(c.default_format));
    top().SetDefaultStoreExt(c.default_ext);
    top().SetDefaultStoreFormat(c.default_format);
    try {
      // A case expecting a kind must not throw. A case expecting an error lands in the catch
      // block, which compares the whole message and the code.
      IntfPtr<IFakeStorage> storage = bottom().GetStorage<IFakeStorage>(c.file_name, c.format);
      ASSERT_TRUE(storage);
      EXPECT_EQ(storage->Kind(), c.expected);
    } catch (const EQvException& e) {
      EXPECT_STREQ(e.what(), c.expected);
      EXPECT_EQ(e.FDCode(), 716);
    }
  }
  // Every storage handed out was released again.
  EXPECT_EQ(FactoryManager()->ObjectCount(), 0);
}

}  // namespace
}  // namespace qv
