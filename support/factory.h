#pragma once
// The factory registry: creates service objects by interface identifier and, optionally, by a
// provider name, so that a caller can ask for "a storage for .FDS" without naming a class.
//
// Start-up creates the registry (InitFactories) and then each unit registers its classes:
//
//   InitFactories();
//   RegisterFactory<TQvBinStorage>(kIID_IQvStanStorage, "BIN;.FDS;.FDB;.BIN;.DAT;");
//   ...
//   IntfPtr<IQvStanStorage> storage = CreateStanInterface<IQvStanStorage>(false, ".fds");
//   ...
//   TerminateFactories();  // at shutdown; every later request answers null
//
// A class that a factory creates derives from TQvObject and names itself with two constants:
//
//   class TQvBinStorage : public QvObjectWith<IQvStanStorage> {
//    public:
//     static constexpr std::string_view kClassName = "TQvBinStorage";
//     static constexpr std::string_view kUnitName = "Quorvane.Stan.Storage.Bin";
//     ...
//   };
//
// It may hide TQvObject::MatchesProvider with its own static function of the same signature
// to change how a requested provider name is matched.
//
// Thread safety: the factory list is read and changed under the registry's lock; creation
// and the interface query run outside it. Reference counts and the live-object counter are
// atomic. InitFactories and TerminateFactories must not race with requests.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/rtl/guid.h"
#include "platform/rtl/intf.h"

namespace qv {

// Interface identifiers served through the registry.
inline constexpr TGUID kIID_IQvStanStorage = {
    0x3E9B315B, 0xF456, 0x4175, {0xA8, 0x64, 0xB2, 0x57, 0x3C, 0x4A, 0x20, 0x31}};
inline constexpr TGUID kIID_IQvStanExpressionParser = {
    0x3E9B315B, 0xF456, 0x4175, {0xA8, 0x64, 0xB2, 0x57, 0x3C, 0x4A, 0x20, 0x09}};
// The wait cursor the dataset layer asks for when it is not silent; nothing registers it.
inline constexpr TGUID kIID_IQvGUIxWaitCursor = {
    0x3E9B315B, 0xF456, 0x4175, {0xA8, 0x64, 0xB2, 0x57, 0x3C, 0x4A, 0x22, 0x01}};

class TQvObject;

// A class reference: what the registry knows of a class it creates. Made by QvClassOf<T>().
struct QvObjectClass {
  std::string_view class_name;
  std::string_view unit_name;
  // A new instance with reference count 0, its Initialize already run. Throws what the
  // constructor or Initialize throws.
  TQvObject* (*create)();
  // The class-level provider match (TQvObject::MatchesProvider or the class's own).
  bool (*matches_provider)(std::string_view factory_provider, std::string_view provider);
};

// The base of every factory-created object: an interface reference-counted object whose count
// starts at 0 and which deletes itself when the count drops back to 0. Interfaces it does not
// implement are asked of its component reference, when one is set.
//
// Derive through QvObjectWith<Interfaces...> to answer interfaces; a plain TQvObject answers
// only IInterface.
class TQvObject : public IInterface {
 public:
  TQvObject();
  TQvObject(const TQvObject&) = delete;
  TQvObject& operator=(const TQvObject&) = delete;

  // Class level: whether the factory's provider name `factory_provider` serves the requested
  // `provider`. Default: equal, ignoring ASCII case.
  static bool MatchesProvider(std::string_view factory_provider, std::string_view provider);

  // Hook run once just before the object is deleted by its last release.
  virtual void FinalizeObject() {}
  // Hook run once right after construction by the class's create function.
  virtual void Initialize() {}

  bool QueryInterface(const TGUID& iid, void** out) override;
  std::int32_t AddRef() override { return QvAddRef(1); }
  std::int32_t Release() override { return QvDecRef(1); }

  // Change the reference count by `value` (always atomically) and answer the new count.
  // QvDecRef deletes the object when the count reaches 0.
  std::int32_t QvAddRef(std::int32_t value = 1);
  std::int32_t QvDecRef(std::int32_t value = 1);
  std::int32_t RefCount() const { return FRefCount.load(std::memory_order_acquire); }

  // The owning component, to which queries for unknown interfaces are passed; may be null.
  const IntfPtr<IInterface>& ComponentReference() const { return FComponentReference; }
  void SetComponentReference(IntfPtr<IInterface> component) {
    FComponentReference = std::move(component);
  }

 protected:
  virtual ~TQvObject();

 private:
  std::atomic<std::int32_t> FRefCount{0};
  IntfPtr<IInterface> FComponentReference;
};

// A TQvObject that answers each interface of `Intfs` (and IInterface), then falls back to the
// component reference. Derived classes may override QueryInterface for more and call this one.
template <class... Intfs>
class QvObjectWith : public TQvObject, public Intfs... {
 public:
  bool QueryInterface(const TGUID& iid, void** out) override {
    void* found = nullptr;
    ((found == nullptr && iid == Intfs::IID ? (found = static_cast<Intfs*>(this)) : nullptr), ...);
    if (found != nullptr) {
      QvAddRef(1);
      *out = found;
      return true;
    }
    return TQvObject::QueryInterface(iid, out);
  }
  std::int32_t AddRef() override { return QvAddRef(1); }
  std::int32_t Release() override { return QvDecRef(1); }
};

// The class reference of T. T derives from TQvObject, is default-constructible and declares
// `static constexpr std::string_view kClassName` and `kUnitName`.
template <class T>
const QvObjectClass& QvClassOf() {
  static_assert(std::is_base_of_v<TQvObject, T>, "factory classes derive from TQvObject");
  static const QvObjectClass cls{T::kClassName, T::kUnitName,
                                 []() -> TQvObject* {
                                   // Owned by the unique_ptr until Initialize has run, so a
                                   // throwing one frees it.
                                   auto obj = std::make_unique<T>();
                                   obj->Initialize();
                                   return obj.release();
                                 },
                                 &T::MatchesProvider};
  return cls;
}

// One registration: the class it creates, the interface it serves and its provider names.
// Owned by the registry.
class TQvFactory {
 public:
  // `cls` may be null: such a factory matches every request for `class_id` and produces
  // nothing, which CreateInterface reports as an object without the interface. `providers` is
  // split as SplitProviderNames describes.
  TQvFactory(const QvObjectClass* cls, const TGUID& class_id, std::string_view providers);
  TQvFactory(const TQvFactory&) = delete;
  TQvFactory& operator=(const TQvFactory&) = delete;
  virtual ~TQvFactory() = default;

  // A new object for a request with `provider`, holding one reference; null without a class.
  virtual IntfPtr<TQvObject> ProduceObject(std::string_view provider) = 0;

  // Whether this factory serves a request for `iid` with `provider` (empty: none given).
  bool Matches(const TGUID& iid, std::string_view provider) const;

  // Appends one line "name=unit name" per provider name.
  void GetProviders(std::vector<std::string>& list) const;

  const QvObjectClass* Class() const { return FClass; }
  const TGUID& ClassID() const { return FClassID; }
  const std::vector<std::string>& Providers() const { return FProviders; }

 private:
  const QvObjectClass* FClass;
  TGUID FClassID;
  std::vector<std::string> FProviders;
};

// Creates a new instance of its class for every request.
class TQvMultyInstanceFactory : public TQvFactory {
 public:
  using TQvFactory::TQvFactory;
  IntfPtr<TQvObject> ProduceObject(std::string_view provider) override;
};

// The registry: the factories in registration order, their lock and the live-object count.
class TQvManager {
 public:
  TQvManager() = default;
  TQvManager(const TQvManager&) = delete;
  TQvManager& operator=(const TQvManager&) = delete;
  ~TQvManager();

  // Takes ownership of `factory` and answers it.
  TQvFactory& AddFactory(std::unique_ptr<TQvFactory> factory);
  // Removes and destroys `factory`; nothing when it is not registered here.
  void RemoveFactory(const TQvFactory& factory);

  // Creates an object of the first factory (in registration order) that serves `iid` and
  // `provider` and stores an added reference to its `iid` interface in *out.
  // No factory: raises Exception "Object factory for class ... is missing. <hint>" when
  // `required`, else stores null. An object without the interface is released and
  // Exception "Class [<name>] does not implement interface [<iid>]" raised (the name is empty
  // for a factory without a class).
  void CreateInterface(const TGUID& iid, void** out, bool required, std::string_view provider);

  // Appends "name=unit" lines of every factory serving `iid`.
  void GetProviders(const TGUID& iid, std::vector<std::string>& list) const;

  std::size_t FactoryCount() const;
  // TQvObject instances alive, counted while this registry exists.
  std::int32_t ObjectCount() const { return FObjects.load(std::memory_order_acquire); }

 private:
  friend class TQvObject;

  std::vector<std::unique_ptr<TQvFactory>> FFactories;
  mutable std::mutex FLock;
  std::atomic<std::int32_t> FObjects{0};
};

// Creates the registry (nothing when it exists) and clears the terminated flag.
void InitFactories();
// Sets the terminated flag and destroys the registry with every factory in it.
void TerminateFactories();
// The registry, or null before InitFactories and after TerminateFactories.
TQvManager* FactoryManager();

// Registers a TQvMultyInstanceFactory for `cls` and answers it. Throws Exception when the
// registry does not exist.
TQvFactory& RegisterFactory(const QvObjectClass* cls, const TGUID& iid,
                            std::string_view providers = {});
template <class T>
TQvFactory& RegisterFactory(const TGUID& iid, std::string_view providers = {}) {
  return RegisterFactory(&QvClassOf<T>(), iid, providers);
}

// The entry point of every caller: null after shutdown has begun (or before start-up), else
// TQvManager::CreateInterface.
void CreateStanInterface(const TGUID& iid, void** out, bool required = true,
                         std::string_view provider = {});
// Typed form: T declares `static constexpr TGUID IID`.
template <class T>
IntfPtr<T> CreateStanInterface(bool required = true, std::string_view provider = {}) {
  void* out = nullptr;
  CreateStanInterface(T::IID, &out, required, provider);
  return IntfPtr<T>::Adopt(static_cast<T*>(out));
}

// Splits a provider text at ";" and, since the delimiter is not strict, at blanks and control
// characters: "BIN;.FDS; .DAT" gives BIN, .FDS, .DAT. An empty item between two ";" is kept,
// and a ";" that ends the text adds one empty name.
std::vector<std::string> SplitProviderNames(std::string_view text);

}  // namespace qv
