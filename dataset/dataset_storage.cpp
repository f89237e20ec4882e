/*
 * Keeps a process-wide list of reader and writer entries behind one mutex, each keyed by a ';'
 * list of provider names and extensions. Registration appends and FindLocked scans from the end,
 * so the latest entry that names a provider wins. Unregistration removes entries whose whole
 * provider string matches exactly. With sfAuto, ChooseManagerStorage first tries the file's
 * extension, or default_ext when the file has none. It then tries the provider of the format
 * (default_format for sfAuto) and raises 716 when neither is registered.
 */
#include "dataset/dataset_storage.h"

#include <mutex>
#include <vector>

#include "platform/db/field_defs.h"
#include "support/exception.h"
#include "support/factory.h"

namespace qv {

namespace {

std::mutex& RegistryLock() {
  static std::mutex m;
  return m;
}

std::vector<TQvManagerStorage>& Registry() {
  static std::vector<TQvManagerStorage> list;
  return list;
}

// The last registration that names `provider`, or nullptr. REQUIRES: the lock is held.
const TQvManagerStorage* FindLocked(std::string_view provider) {
  const auto& list = Registry();
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    for (const std::string& name : SplitProviderNames(it->providers)) {
      if (SameText(name, provider))
        return &*it;
    }
  }
  return nullptr;
}

// The result includes the dot, and a dot before the last slash belongs to a directory: "a/b.fds"
// gives ".fds", and "v1.0/data" gives "".
std::string_view Extension(std::string_view file_name) {
  const std::size_t slash = file_name.find_last_of("/\\");
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return {};
  return file_name.substr(dot);
}

}  // namespace

void RegisterManagerStorage(std::string_view providers, TQvManagerReader reader,
                            TQvManagerWriter writer) {
  std::lock_guard<std::mutex> lock(RegistryLock());
  Registry().push_back({std::string(providers), std::move(reader), std::move(writer)});
}

void UnregisterManagerStorage(std::string_view providers) {
  std::lock_guard<std::mutex> lock(RegistryLock());
  auto& list = Registry();
  std::erase_if(list, [&](const TQvManagerStorage& s) { return s.providers == providers; });
}

// The entry is returned as a copy, so the caller can use it after the lock is released.
TQvManagerStorage ChooseManagerStorage(std::string_view file_name, TQvStorageFormat format,
                                       std::string_view default_ext,
                                       TQvStorageFormat default_format) {
  std::lock_guard<std::mutex> lock(RegistryLock());
  std::string ext;
  if (format == TQvStorageFormat::sfAuto) {
    ext = std::string(Extension(file_name));
    if (ext.empty())
      ext = std::string(default_ext);
    if (!ext.empty()) {
      if (const TQvManagerStorage* s = FindLocked(ext))
        return *s;
    }
  }
  const TQvStorageFormat actual = format == TQvStorageFormat::sfAuto ? default_format : format;
  const std::string_view provider = StorageFormatProvider(actual);
  if (const TQvManagerStorage* s = FindLocked(provider))
    return *s;
  // The message names the extension when one was tried: "x.abc", with nothing registered for it or
  // for the fallback provider, reports ".abc".
  ThrowQvError(kLayersStan, {ext.empty() ? std::string(provider) : ext}, 716);
}

}  // namespace qv
