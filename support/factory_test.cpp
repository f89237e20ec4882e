/*
 * Exercises the factory registry end to end: splitting provider texts, lookup by interface and
 * provider, the texts of the two creation errors, object lifetime through reference counts, the
 * component fallback of QueryInterface, removal, shutdown and concurrent requests. Each TEST_F
 * gets a fresh registry from FactoryTest and registers only the classes it needs. The test classes
 * bump shared atomic counters in their constructors, destructors and hooks, so leaks and frees
 * show up as numbers. SetUp zeroes the counters, so each test reads counts of its own objects
 * only.
 */
#include "support/factory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "platform/rtl/exception.h"

namespace qv {
namespace {

class IShape : public IInterface {
 public:
  // The two test identifiers differ only in their last byte, so the tests that ask an IShape
  // factory for IColour check that the whole identifier is compared.
  static constexpr TGUID IID = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
  virtual std::string Kind() = 0;

 protected:
  // Protected and non-virtual: objects are deleted through TQvObject's virtual destructor on the
  // last release, never through an interface pointer.
  ~IShape() = default;
};

class IColour : public IInterface {
 public:
  static constexpr TGUID IID = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};
  virtual std::string Colour() = 0;

 protected:
  ~IColour() = default;
};

// Counts constructions and destructions so that tests can see leaks and frees.
struct Counters {
  // Atomic because ConcurrentRequestsKeepCountsExact creates and destroys objects from four
  // threads at once.
  static inline std::atomic<int> created = 0;
  static inline std::atomic<int> destroyed = 0;
  static inline std::atomic<int> finalized = 0;
  static inline std::atomic<int> initialized = 0;
};

// The only class that counts its Initialize and FinalizeObject hooks, so tests can check that each
// runs once per object.
class TSquare : public QvObjectWith<IShape> {
 public:
  static constexpr std::string_view kClassName = "TSquare";
  static constexpr std::string_view kUnitName = "Test.Square";
  TSquare() { ++Counters::created; }
  ~TSquare() override { ++Counters::destroyed; }
  void Initialize() override { ++Counters::initialized; }
  void FinalizeObject() override { ++Counters::finalized; }
  std::string Kind() override { return "square"; }
};

class TCircle : public QvObjectWith<IShape> {
 public:
  static constexpr std::string_view kClassName = "TCircle";
  static constexpr std::string_view kUnitName = "Test.Circle";
  std::string Kind() override { return "circle"; }
};

// Matches a requested provider by prefix instead of equality.
class TPrefixShape : public QvObjectWith<IShape> {
 public:
  static constexpr std::string_view kClassName = "TPrefixShape";
  static constexpr std::string_view kUnitName = "Test.Prefix";
  static bool MatchesProvider(std::string_view factory_provider, std::string_view provider) {
    // Case-sensitive prefix test: the factory name "DB" serves "DB" and "DBX" but not "dbx"; an
    // empty request gives an empty substr, which never equals a non-empty factory name.
    return provider.substr(0, factory_provider.size()) == factory_provider;
  }
  std::string Kind() override { return "prefix"; }
};

// Registered under IShape but implements only IColour.
class TRed : public QvObjectWith<IColour> {
 public:
  // Counts its own lifetime so ObjectWithoutTheInterfaceIsReleasedBeforeTheError can see the
  // rejected object freed.
  static constexpr std::string_view kClassName = "TRed";
  static constexpr std::string_view kUnitName = "Test.Red";
  TRed() { ++Counters::created; }
  ~TRed() override { ++Counters::destroyed; }
  std::string Colour() override { return "red"; }
};

class TFailingInit : public QvObjectWith<IShape> {
 public:
  static constexpr std::string_view kClassName = "TFailingInit";
  static constexpr std::string_view kUnitName = "Test.Failing";
  TFailingInit() { ++Counters::created; }
  ~TFailingInit() override { ++Counters::destroyed; }
  // Throws while QvClassOf's create function still holds the object in its unique_ptr, so the
  // object is destroyed before the exception reaches the test.
  void Initialize() override { throw Exception("init failed"); }
  std::string Kind() override { return "never"; }
};

class FactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reset here rather than in TearDown so that counts left by any earlier test never leak into
    // this one.
    Counters::created = Counters::destroyed = Counters::finalized = Counters::initialized = 0;
    // A fresh registry, whatever other suites of this program registered.
    TerminateFactories();
    InitFactories();
  }
  void TearDown() override { TerminateFactories(); }
};

// Answers the message of a qv Exception, or "(nothing raised)"; any other exception type escapes
// and fails the test.
std::string RaisedText(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.Message();
  }
  return "(nothing raised)";
}

TEST(SplitProviderNames, SplitsAtSemicolonsAndBlanks) {
  struct Case {
    std::string_view text;
    std::vector<std::string> names;
  };
  // "" and "   " give no names; ";" gives two, the empty item before it and the one its ending
  // adds.
  const Case cases[] = {
      {"BIN;.FDS;.FDB;.BIN;.DAT;", {"BIN", ".FDS", ".FDB", ".BIN", ".DAT", ""}},
      {"JSON;.JSON", {"JSON", ".JSON"}},
      {"", {}},
      {"   ", {}},
      {"A B\tC", {"A", "B", "C"}},
      {" A ; B ", {"A", "B"}},
      {"A;;B", {"A", "", "B"}},
      {";", {"", ""}},
      // A blank after the last ";" means the text does not end in ";".
      {"A; ", {"A"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(SplitProviderNames(c.text), c.names);
  }
}

TEST_F(FactoryTest, FindsTheFactoryByProviderIgnoringCase) {
  // The closing ";" gives TSquare an empty provider name, which is what lets the "" request below
  // reach it.
  RegisterFactory<TSquare>(IShape::IID, "BIN;.FDS;.FDB;.BIN;.DAT;");
  RegisterFactory<TCircle>(IShape::IID, "JSON;.JSON");
  struct Case {
    std::string_view provider;
    const char* kind;  // null: no object
  };
  // ".fds" and "bin" match because the default comparison ignores ASCII case; "FDS" fails because
  // names are compared whole and the registered one carries the dot.
  const Case cases[] = {
      {".fds", "square"},  {".FDS", "square"}, {"bin", "square"}, {"", "square"},
      {".JSON", "circle"}, {"json", "circle"}, {".xml", nullptr}, {"FDS", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.provider));
    // Not required, so an unmatched provider yields null instead of an exception.
    IntfPtr<IShape> shape = CreateStanInterface<IShape>(false, c.provider);
    if (c.kind == nullptr) {
      EXPECT_FALSE(shape);
    } else {
      ASSERT_TRUE(shape);
      EXPECT_EQ(shape->Kind(), c.kind);
    }
  }
}

TEST_F(FactoryTest, FactoryWithoutProvidersServesOnlyRequestsWithoutProvider) {
  // An empty provider text splits into no names, so only a request without a provider matches.
  RegisterFactory<TCircle>(IShape::IID);
  EXPECT_TRUE(CreateStanInterface<IShape>(true));
  EXPECT_FALSE(CreateStanInterface<IShape>(false, "X"));
  // The other interface is not served by it.
  EXPECT_FALSE(CreateStanInterface<IColour>(false));
}

TEST_F(FactoryTest, FirstRegisteredMatchWinsAndClassMayMatchItsOwnWay) {
  // Registered first, so it wins for "DBX" even though TSquare names "DBX" exactly.
  RegisterFactory<TPrefixShape>(IShape::IID, "DB");
  RegisterFactory<TSquare>(IShape::IID, "DBX");
  EXPECT_EQ(CreateStanInterface<IShape>(false, "DBX")->Kind(), "prefix");
  // The default match ignores case; the prefix class does not.
  EXPECT_EQ(CreateStanInterface<IShape>(false, "dbx")->Kind(), "square");
}

TEST_F(FactoryTest, MissingFactoryTexts) {
  // The only factory serves IShape with "A", so every case below finds none.
  RegisterFactory<TSquare>(IShape::IID, "A");
  struct Case {
    TGUID iid;
    std::string_view provider;
    const char* expected;
  };
  // The hint after "is missing." depends on the interface: a unit to include, a component to drop,
  // or nothing; an empty provider drops the ", provider [...]," part.
  const Case cases[] = {
      {kIID_IQvStanExpressionParser, "X",
       "Object factory for class {3E9B315B-F456-4175-A864-B2573C4A2009}, provider [X], is "
       "missing. To register it, you can include unit [Quorvane.Stan.Expr] into your project"},
      {kIID_IQvGUIxWaitCursor, "",
       "Object factory for class {3E9B315B-F456-4175-A864-B2573C4A2201} is missing. To register "
       "it, you can drop component [TQvGUIxWaitCursor] into your project"},
      {kIID_IQvStanStorage, ".xml",
       "Object factory for class {3E9B315B-F456-4175-A864-B2573C4A2031}, provider [.xml], is "
       "missing. "},
      // A provider text with format directives is not taken for a format.
      {IShape::IID, "%s%d",
       "Object factory for class {11111111-2222-3333-0102-030405060708}, "
       "provider [%s%d], is missing. "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(RaisedText([&] {
                void* out = reinterpret_cast<void*>(1);
                CreateStanInterface(c.iid, &out, true, c.provider);
              }),
              c.expected);
  }
}

TEST_F(FactoryTest, ObjectWithoutTheInterfaceIsReleasedBeforeTheError) {
  RegisterFactory<TRed>(IShape::IID);
  EXPECT_EQ(RaisedText([] { CreateStanInterface<IShape>(true); }),
            "Class [TRed] does not implement interface "
            "[{11111111-2222-3333-0102-030405060708}]");
  // One object made and one freed, and the live count back at 0, show the object was released
  // before the error was raised.
  EXPECT_EQ(Counters::created, 1);
  EXPECT_EQ(Counters::destroyed, 1);
  EXPECT_EQ(FactoryManager()->ObjectCount(), 0);
}

TEST_F(FactoryTest, InitializeThatThrowsFreesTheObject) {
  RegisterFactory<TFailingInit>(IShape::IID);
  // The message of the Exception thrown by Initialize passes through CreateInterface unchanged.
  EXPECT_EQ(RaisedText([] { CreateStanInterface<IShape>(true); }), "init failed");
  EXPECT_EQ(Counters::destroyed, Counters::created);
}

// A factory without a class matches whatever provider is asked, so it hides the factories
// registered after it; the request fails instead of producing from a missing class.
TEST_F(FactoryTest, FactoryWithoutClassMatchesAndReportsThatItProducesNothing) {
  // Added directly with a null class, which no RegisterFactory<T> call can produce.
  FactoryManager()->AddFactory(
      std::make_unique<TQvMultyInstanceFactory>(nullptr, IShape::IID, "A"));
  RegisterFactory<TCircle>(IShape::IID, "B");
  for (std::string_view provider : {"", "A", "B"}) {
    SCOPED_TRACE(std::string(provider));
    // Even with required false the request raises, because a factory matched and produced nothing;
    // "B" never reaches TCircle behind it.
    for (bool required : {true, false}) {
      EXPECT_EQ(RaisedText([&] { CreateStanInterface<IShape>(required, provider); }),
                "Class [] does not implement interface [{11111111-2222-3333-0102-030405060708}]");
    }
  }
  // Another interface is not served by it.
  EXPECT_FALSE(CreateStanInterface<IColour>(false));
}

TEST_F(FactoryTest, EachRequestMakesANewObjectThatTheLastReleaseFrees) {
  RegisterFactory<TSquare>(IShape::IID, "S");
  {
    IntfPtr<IShape> a = CreateStanInterface<IShape>(true, "S");
    IntfPtr<IShape> b = CreateStanInterface<IShape>(true, "S");
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(Counters::initialized, 2);
    EXPECT_EQ(FactoryManager()->ObjectCount(), 2);
    // The copy holds a second reference, so resetting a does not free the first object.
    IntfPtr<IShape> a2 = a;
    a.reset();
    EXPECT_EQ(Counters::destroyed, 0);
  }
  // Leaving the block releases a2 and b, freeing both objects and running FinalizeObject once
  // each.
  EXPECT_EQ(Counters::destroyed, 2);
  EXPECT_EQ(Counters::finalized, 2);
  EXPECT_EQ(FactoryManager()->ObjectCount(), 0);
}

TEST_F(FactoryTest, QvAddRefAndQvDecRefChangeByTheirValue) {
  RegisterFactory<TSquare>(IShape::IID);
  // create answers an object with count 0; wrapping it in IntfPtr takes the one reference the test
  // sees as 1.
  IntfPtr<TQvObject> obj(QvClassOf<TSquare>().create());
  EXPECT_EQ(obj->RefCount(), 1);
  // 1 + 3 gives 4, and 4 − 3 gives back 1, which is not 0, so nothing is deleted.
  EXPECT_EQ(obj->QvAddRef(3), 4);
  EXPECT_EQ(obj->QvDecRef(3), 1);
  EXPECT_EQ(Counters::destroyed, 0);
}

// Answers IColour for the objects that name it as their component.
class TPalette : public QvObjectWith<IColour> {
 public:
  static constexpr std::string_view kClassName = "TPalette";
  static constexpr std::string_view kUnitName = "Test.Palette";
  std::string Colour() override { return "palette"; }
};

TEST_F(FactoryTest, UnknownInterfaceIsAskedOfTheComponent) {
  RegisterFactory<TSquare>(IShape::IID);
  IntfPtr<IShape> shape = CreateStanInterface<IShape>(true);
  auto* square = static_cast<TSquare*>(shape.get());
  // With no component reference set, the query for an interface TSquare lacks fails.
  EXPECT_FALSE(QueryIntf<IColour>(shape));
  IntfPtr<TQvObject> palette(QvClassOf<TPalette>().create());
  // The palette's IInterface becomes the component, so the IColour query below falls back to it
  // and answers the palette's Colour.
  square->SetComponentReference(QueryIntf<IInterface>(palette.get()));
  IntfPtr<IColour> colour = QueryIntf<IColour>(shape);
  ASSERT_TRUE(colour);
  EXPECT_EQ(colour->Colour(), "palette");
}

TEST_F(FactoryTest, GetProvidersListsNameAndUnit) {
  TQvFactory& f = RegisterFactory<TSquare>(IShape::IID, "BIN;.FDS;");
  std::vector<std::string> lines{"kept"};
  f.GetProviders(lines);
  // Lines are appended after "kept", and the empty name from the closing ";" yields
  // "=Test.Square".
  EXPECT_EQ(lines, (std::vector<std::string>{"kept", "BIN=Test.Square", ".FDS=Test.Square",
                                             "=Test.Square"}));
}

TEST_F(FactoryTest, RemovedFactoryNoLongerServes) {
  TQvFactory& f = RegisterFactory<TSquare>(IShape::IID);
  FactoryManager()->RemoveFactory(f);
  EXPECT_EQ(FactoryManager()->FactoryCount(), 0u);
  EXPECT_FALSE(CreateStanInterface<IShape>(false));
}

TEST_F(FactoryTest, AfterShutdownEveryRequestAnswersNull) {
  RegisterFactory<TSquare>(IShape::IID);
  IntfPtr<IShape> survivor = CreateStanInterface<IShape>(true);
  TerminateFactories();
  EXPECT_EQ(FactoryManager(), nullptr);
  // Starts non-null so the test can see the call writes null rather than leaving out untouched.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_NO_THROW(CreateStanInterface(IShape::IID, &out, true, ""));
  EXPECT_EQ(out, nullptr);
  EXPECT_FALSE(CreateStanInterface<IShape>(true, "S"));
  // An object made before shutdown outlives the registry.
  EXPECT_EQ(survivor->Kind(), "square");
  // No registry exists any more, so registration throws instead of recreating one.
  EXPECT_THROW(RegisterFactory<TSquare>(IShape::IID), Exception);
}

TEST_F(FactoryTest, ConcurrentRequestsKeepCountsExact) {
  RegisterFactory<TSquare>(IShape::IID);
  IntfPtr<IShape> shared = CreateStanInterface<IShape>(true);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        IntfPtr<IShape> own = CreateStanInterface<IShape>(true);
        IntfPtr<IShape> copy = shared;
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  // Every thread's copies were released, leaving only the test's own reference.
  EXPECT_EQ(static_cast<TSquare*>(shared.get())->RefCount(), 1);
  EXPECT_EQ(FactoryManager()->ObjectCount(), 1);
  // 4 threads × 500 requests give 2000 objects, each freed at the end of its loop iteration; the
  // shared object is still alive and not counted.
  EXPECT_EQ(Counters::destroyed, 2000);
}

}  // namespace
}  // namespace qv
