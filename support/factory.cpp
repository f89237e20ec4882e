/*
 * Keeps a process-wide registry of object factories keyed by interface identifier, and creates
 * objects through it on request. InitFactories creates the single manager held in an atomic
 * pointer. RegisterFactory adds factories to it under a mutex, and CreateStanInterface asks it for
 * the first factory whose identifier and provider match; that factory makes an object, which is
 * then queried for the interface. TQvObject counts live instances on the manager while one exists,
 * and deletes itself when its reference count reaches zero. TerminateFactories marks the registry
 * terminated and deletes the manager, after which creation requests return null without raising.
 */
#include "support/factory.h"

#include <algorithm>
#include <utility>

#include "platform/rtl/exception.h"
#include "platform/rtl/format.h"

namespace qv {
namespace {

// Null before InitFactories and after TerminateFactories; in between it owns the one manager.
std::atomic<TQvManager*> g_manager{nullptr};
// Set by TerminateFactories and cleared by InitFactories; while it is set, CreateStanInterface
// returns null for every request.
std::atomic<bool> g_terminated{false};

bool IsBlank(char c) {
  // Space and every control byte (0 to 32) count as blank; the unsigned cast keeps bytes above 127
  // from comparing as negative and so as blank.
  return static_cast<unsigned char>(c) <= ' ';
}

char AsciiUpper(char c) {
  // Only a to z are folded, so provider comparison ignores case for ASCII letters alone.
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

struct MissingFactoryHint {
  TGUID iid;
  std::string_view text;
  std::string_view name;
};

// The identifiers whose missing factory comes with a hint on how to register one.
constexpr MissingFactoryHint kHints[] = {
    {kIID_IQvStanExpressionParser, "To register it, you can include unit [%s] into your project",
     "Quorvane.Stan.Expr"},
    {kIID_IQvGUIxWaitCursor, "To register it, you can drop component [%s] into your project",
     "TQvGUIxWaitCursor"},
};

// With provider "Fast" the text reads "Object factory for class <id>, provider [Fast], is missing.
// "; with no provider the middle part is empty. Only the first hint whose identifier matches is
// appended.
[[noreturn]] void RaiseMissingFactory(const TGUID& iid, std::string_view provider) {
  std::string provider_part;
  if (!provider.empty()) {
    provider_part = ", provider [" + std::string(provider) + "],";
  }
  std::string msg =
      Format("Object factory for class %s%s is missing. ", {GUIDToString(iid), provider_part});
  for (const MissingFactoryHint& hint : kHints) {
    if (hint.iid == iid) {
      msg += Format(hint.text, {hint.name});
      break;
    }
  }
  throw Exception(std::move(msg));
}

}  // namespace

// ---- TQvObject ----

TQvObject::TQvObject() {
  // An object is counted only if a manager exists when it is built.
  if (TQvManager* manager = g_manager.load(std::memory_order_acquire)) {
    manager->FObjects.fetch_add(1, std::memory_order_acq_rel);
  }
}

TQvObject::~TQvObject() {
  if (TQvManager* manager = g_manager.load(std::memory_order_acquire)) {
    manager->FObjects.fetch_sub(1, std::memory_order_acq_rel);
  }
}

bool TQvObject::MatchesProvider(std::string_view factory_provider, std::string_view provider) {
  // Both strings must have equal length and match letter by letter after upper-casing, so "fast"
  // matches "FAST" but not "fast2".
  return std::equal(factory_provider.begin(), factory_provider.end(), provider.begin(),
                    provider.end(), [](char a, char b) { return AsciiUpper(a) == AsciiUpper(b); });
}

bool TQvObject::QueryInterface(const TGUID& iid, void** out) {
  // The IInterface case adds the caller's reference; other identifiers go to FComponentReference
  // when set, otherwise the query fails and leaves *out unchanged.
  if (iid == IInterface::IID) {
    QvAddRef(1);
    *out = static_cast<IInterface*>(this);
    return true;
  }
  if (FComponentReference) {
    return FComponentReference->QueryInterface(iid, out);
  }
  return false;
}

std::int32_t TQvObject::QvAddRef(std::int32_t value) {
  // fetch_add yields the old count, so adding value returns the count after this call.
  return FRefCount.fetch_add(value, std::memory_order_acq_rel) + value;
}

std::int32_t TQvObject::QvDecRef(std::int32_t value) {
  std::int32_t n = FRefCount.fetch_sub(value, std::memory_order_acq_rel) - value;
  // Only the call that brings the count to exactly zero finalises and deletes the object.
  if (n == 0) {
    FinalizeObject();
    delete this;
  }
  return n;
}

// ---- TQvFactory ----

TQvFactory::TQvFactory(const QvObjectClass* cls, const TGUID& class_id, std::string_view providers)
    : FClass(cls), FClassID(class_id), FProviders(SplitProviderNames(providers)) {}

bool TQvFactory::Matches(const TGUID& iid, std::string_view provider) const {
  if (FClassID != iid) {
    return false;
  }
  // A factory without a class matches every request for its interface; CreateInterface then
  // reports that it produced nothing.
  if (FClass == nullptr || (FProviders.empty() && provider.empty())) {
    return true;
  }
  return std::any_of(FProviders.begin(), FProviders.end(),
                     [&](const std::string& p) { return FClass->matches_provider(p, provider); });
}

void TQvFactory::GetProviders(std::vector<std::string>& list) const {
  std::string_view unit = FClass != nullptr ? FClass->unit_name : std::string_view();
  for (const std::string& p : FProviders) {
    // Appends one "name=unit" entry per provider name, without clearing list; the unit part is
    // empty when there is no class.
    list.push_back(p + "=" + std::string(unit));
  }
}

IntfPtr<TQvObject> TQvMultyInstanceFactory::ProduceObject(std::string_view /*provider*/) {
  // The provider is ignored and each call builds a new instance.
  if (Class() == nullptr) {
    return {};
  }
  return IntfPtr<TQvObject>(Class()->create());
}

// ---- TQvManager ----

TQvManager::~TQvManager() {
  std::lock_guard<std::mutex> lock(FLock);
  // Newest first, the reverse of registration.
  while (!FFactories.empty()) {
    FFactories.pop_back();
  }
}

TQvFactory& TQvManager::AddFactory(std::unique_ptr<TQvFactory> factory) {
  std::lock_guard<std::mutex> lock(FLock);
  FFactories.push_back(std::move(factory));
  // The reference stays valid until RemoveFactory or the manager's destruction, because vector
  // growth moves only the unique_ptr, not the factory.
  return *FFactories.back();
}

void TQvManager::RemoveFactory(const TQvFactory& factory) {
  // Declared outside the locked block, so the factory is destroyed after the mutex is released; an
  // unknown factory is ignored.
  std::unique_ptr<TQvFactory> removed;
  {
    std::lock_guard<std::mutex> lock(FLock);
    auto it = std::find_if(FFactories.begin(), FFactories.end(),
                           [&](const auto& f) { return f.get() == &factory; });
    if (it == FFactories.end()) {
      return;
    }
    removed = std::move(*it);
    FFactories.erase(it);
  }
}

std::size_t TQvManager::FactoryCount() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FFactories.size();
}

// Only the list is appended to; entries from earlier calls remain.
void TQvManager::GetProviders(const TGUID& iid, std::vector<std::string>& list) const {
  std::lock_guard<std::mutex> lock(FLock);
  for (const auto& f : FFactories) {
    if (f->ClassID() == iid) {
      f->GetProviders(list);
    }
  }
}

void TQvManager::CreateInterface(const TGUID& iid, void** out, bool required,
                                 std::string_view provider) {
  *out = nullptr;
  TQvFactory* factory = nullptr;
  {
    std::lock_guard<std::mutex> lock(FLock);
    for (const auto& f : FFactories) {
      // The first match in registration order wins, so an earlier factory shadows later ones for
      // the same identifier and provider.
      if (f->Matches(iid, provider)) {
        factory = f.get();
        break;
      }
    }
  }
  if (factory == nullptr) {
    if (required) {
      RaiseMissingFactory(iid, provider);
    }
    return;
  }
  // Holds the object's one reference: when it lacks the interface it is freed here.
  IntfPtr<TQvObject> obj = factory->ProduceObject(provider);
  // A failed or null query throws even when required is false, and *out is reset first.
  if (!obj || !obj->QueryInterface(iid, out) || *out == nullptr) {
    *out = nullptr;
    std::string_view name = factory->Class() != nullptr ? factory->Class()->class_name : "";
    throw Exception(
        Format("Class [%s] does not implement interface [%s]", {name, GUIDToString(iid)}));
  }
}

// ---- Registry lifetime and entry points ----

void InitFactories() {
  // Repeated calls keep the existing manager and only clear the terminated flag.
  if (g_manager.load(std::memory_order_acquire) == nullptr) {
    g_manager.store(std::make_unique<TQvManager>().release(), std::memory_order_release);
  }
  g_terminated.store(false, std::memory_order_release);
}

void TerminateFactories() {
  g_terminated.store(true, std::memory_order_release);
  // Taking ownership of the exchanged pointer deletes the manager as the call returns, which
  // destroys its factories newest first.
  std::unique_ptr<TQvManager> manager(g_manager.exchange(nullptr, std::memory_order_acq_rel));
}

TQvManager* FactoryManager() {
  return g_manager.load(std::memory_order_acquire);
}

TQvFactory& RegisterFactory(const QvObjectClass* cls, const TGUID& iid,
                            std::string_view providers) {
  TQvManager* manager = FactoryManager();
  // Registration before InitFactories or after TerminateFactories throws, naming the class or
  // "(none)".
  if (manager == nullptr) {
    throw Exception(
        Format("Cannot register a factory for class %s: the factory registry is not "
               "initialised",
               {cls != nullptr ? cls->class_name : std::string_view("(none)")}));
  }
  return manager->AddFactory(std::make_unique<TQvMultyInstanceFactory>(cls, iid, providers));
}

void CreateStanInterface(const TGUID& iid, void** out, bool required, std::string_view provider) {
  *out = nullptr;
  // After termination even required requests return null without raising.
  if (g_terminated.load(std::memory_order_acquire)) {
    return;
  }
  TQvManager* manager = FactoryManager();
  if (manager == nullptr) {
    // Before start-up no factory exists.
    if (required) {
      RaiseMissingFactory(iid, provider);
    }
    return;
  }
  manager->CreateInterface(iid, out, required, provider);
}

// Names are split at ';' and at blanks, with blanks trimmed, so " a ; b" and "a b" both give
// "a","b", ";a" gives "","a", and empty or all-blank text gives no names.
std::vector<std::string> SplitProviderNames(std::string_view text) {
  std::vector<std::string> names;
  std::size_t p = 0;
  const std::size_t n = text.size();
  auto skip_blanks = [&] {
    while (p < n && IsBlank(text[p])) {
      ++p;
    }
  };
  skip_blanks();
  while (p < n) {
    std::size_t start = p;
    while (p < n && !IsBlank(text[p]) && text[p] != ';') {
      ++p;
    }
    names.emplace_back(text.substr(start, p - start));
    skip_blanks();
    if (p < n && text[p] == ';') {
      // A final ';' adds a trailing empty name, because the loop ends before it can read one: "a;"
      // gives "a","".
      if (p + 1 == n) {
        names.emplace_back();
      }
      ++p;
      skip_blanks();
    }
  }
  return names;
}

}  // namespace qv
