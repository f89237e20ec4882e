#pragma once
// Loading the external dataset engine (libdsengine.so) and making its objects.
//
//   EnginePtr<IDSBase> base = CreateEngineObject<IDSBase>(DS_CLSID_DSBase, DS_IID_DSBase);
//   base->vtbl->AddPacket(base.get(), &packet, -1);
//
// The library is loaded once per process (std::call_once) from an absolute path and is never
// unloaded: an engine object may outlive every dataset, and an unload from a static destructor
// could run before the last object is released. The path is libdsengine.so beside the running
// executable, unless the key store names another library under kEngineKeyPath (default value):
// that value is used only when it is an absolute path to an existing regular file; an empty,
// relative or dangling value is ignored. No bare name is looked up on the library path and
// nothing is registered.
//
// Errors: a failed load or a missing export raise EDBClient "Error loading DSENGINE.DLL";
// the entry point's statuses raise its texts ("Class not available", ...) with the status as
// ErrorCode.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "dsengine/ds_abi.h"
#include "platform/db/db_error.h"

namespace qv {

// An error of the external engine: the engine's message and the status that caused it.
class EDBClient : public EDatabaseError {
 public:
  EDBClient(std::string message, std::int32_t error_code)
      : EDatabaseError(std::move(message)), error_code_(error_code) {}
  std::int32_t ErrorCode() const { return error_code_; }

 private:
  std::int32_t error_code_;
};

inline constexpr std::string_view kEngineLibraryName = "libdsengine.so";
inline constexpr std::string_view kEngineKeyPath =
    "CLSID\\{9E8D2FA1-591C-11D0-BF52-0020AF32BD64}\\InProcServer32";
inline constexpr std::string_view kSErrorLoadingEngine = "Error loading DSENGINE.DLL";

// The library path for a key-store value (nullopt-like: empty) and the executable's folder:
// the value when it is an absolute path to an existing regular file that is owned by root or
// this user and writable by neither group nor others, else the default (a value refused is
// named on stderr, once per process).
std::string ResolveEngineLibraryPath(std::string_view override_value, std::string_view exe_folder);

// dlopen(RTLD_NOW | RTLD_LOCAL) of `path` and its entry point; raises kSErrorLoadingEngine.
// The handle is never closed.
DSGetClassObjectFn OpenEngineLibrary(const std::string& path);

// The process's entry point, loaded on first use.
DSGetClassObjectFn EngineEntryPoint();

// Releases an engine object (a C struct whose vtbl starts with the reference-count slots).
template <typename T>
class EnginePtr {
 public:
  EnginePtr() = default;
  explicit EnginePtr(T* p) : p_(p) {}
  EnginePtr(const EnginePtr&) = delete;
  EnginePtr& operator=(const EnginePtr&) = delete;
  EnginePtr(EnginePtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  EnginePtr& operator=(EnginePtr&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~EnginePtr() { reset(); }
  void reset() {
    if (T* p = std::exchange(p_, nullptr))
      p->vtbl->Release(p);
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// Creates an engine object through the entry point and its class factory. Raises EDBClient
// with the entry point's text, or "Class not available" when the factory gives no object.
void* CreateEngineInstance(const DSGuid& clsid, const DSGuid& iid);
template <typename T>
EnginePtr<T> CreateEngineObject(const DSGuid& clsid, const DSGuid& iid) {
  return EnginePtr<T>(static_cast<T*>(CreateEngineInstance(clsid, iid)));
}

}  // namespace qv
