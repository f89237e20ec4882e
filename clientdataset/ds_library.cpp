#include "clientdataset/ds_library.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <mutex>

#include "platform/rtl/environment.h"
#include "platform/rtl/key_store.h"

namespace qv {
namespace {

// Why a library path from the key store is not to be loaded, or nullptr when it may be: it must
// be absolute and name a regular file that only root or this user owns and may write.
const char* TrustedLibraryFault(const std::string& path) {
  if (path.front() != '/')
    return "not an absolute path";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return "not a regular file";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return "writable by group or others";
  if (st.st_uid != 0 && st.st_uid != ::geteuid())
    return "owned by another user";
  return nullptr;
}

[[noreturn]] void RaiseEntryStatus(DSStatus status) {
  const char* text = "Class not available";
  switch (status) {
    case DS_E_OUT_OF_MEMORY_ENTRY:
      text = "Out of memory";
      break;
    case DS_E_INVALID_ARGUMENT_ENTRY:
      text = "Invalid argument";
      break;
    case DS_E_NO_CODEPAGE_LIBRARY:
      text = "Unable to load DSEngine due to missing code page conversion library.";
      break;
    default:
      break;
  }
  throw EDBClient(text, static_cast<std::int32_t>(status));
}

}  // namespace

std::string ResolveEngineLibraryPath(std::string_view override_value, std::string_view exe_folder) {
  const std::string value(override_value);
  if (!value.empty()) {
    const char* why = TrustedLibraryFault(value);
    if (why == nullptr)
      return value;
    // Said once per process: the override is read once, tests may resolve many times.
    static std::once_flag told;
    std::call_once(told, [&] {
      std::cerr << "qv: ignoring the engine library path \"" << value
                << "\" of the key store: " << why << "\n";
    });
  }
  std::string path(exe_folder);
  if (!path.empty() && path.back() != '/')
    path += '/';
  return path + std::string(kEngineLibraryName);
}

DSGetClassObjectFn OpenEngineLibrary(const std::string& path) {
  if (path.empty() || path.front() != '/')
    throw EDBClient(std::string(kSErrorLoadingEngine), 0);
  void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr)
    throw EDBClient(std::string(kSErrorLoadingEngine), 0);
  void* entry = ::dlsym(lib, DS_ENTRY_POINT);
  if (entry == nullptr)
    throw EDBClient(std::string(kSErrorLoadingEngine), 0);
  return reinterpret_cast<DSGetClassObjectFn>(entry);
}

DSGetClassObjectFn EngineEntryPoint() {
  static std::once_flag once;
  static DSGetClassObjectFn entry = nullptr;
  // A failed load throws out of call_once, which leaves the flag unset: the next call retries.
  std::call_once(once, [] {
    std::string override_value;
    if (auto store = KeyStore()) {
      if (auto v = store->ReadValue(kEngineKeyPath, ""))
        override_value = *v;
    }
    entry = OpenEngineLibrary(ResolveEngineLibraryPath(override_value, ExecutableFolder()));
  });
  return entry;
}

void* CreateEngineInstance(const DSGuid& clsid, const DSGuid& iid) {
  DSGetClassObjectFn get = EngineEntryPoint();
  IDSClassFactory* factory = nullptr;
  DSStatus status = get(&clsid, &DS_IID_ClassFactory, reinterpret_cast<void**>(&factory));
  if (status != 0 || factory == nullptr)
    RaiseEntryStatus(status != 0 ? status : DS_E_CLASS_NOT_AVAILABLE);
  void* object = nullptr;
  status = factory->vtbl->CreateInstance(factory, nullptr, &iid, &object);
  factory->vtbl->Release(factory);
  if (status != 0 || object == nullptr)
    RaiseEntryStatus(status != 0 ? status : DS_E_CLASS_NOT_AVAILABLE);
  return object;
}

}  // namespace qv
