// The file-name rules of the resource options.

#include "support/exception.h"
#include "support/factory.h"
#include "support/options.h"
#include "support/options_expand.h"

namespace qv {

namespace {

// The extension of the last path element, with its dot; "" when it has none.
std::string_view FileExt(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder name, so "dir.json/data" has no extension,
  // while "data.JSON" gives ".JSON" with its case kept.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return {};
  return path.substr(dot);
}

}  // namespace

std::string_view StorageFormatExt(TQvStorageFormat format) {
  // Only XML and JSON have extensions of their own; sfAuto and sfBinary both fall through to
  // ".FDS".
  switch (format) {
    case TQvStorageFormat::sfXML:
      return ".XML";
    case TQvStorageFormat::sfJSON:
      return ".JSON";
    case TQvStorageFormat::sfAuto:
    case TQvStorageFormat::sfBinary:
      break;
  }
  return ".FDS";
}

std::string_view StorageFormatProvider(TQvStorageFormat format) {
  // Gives the factory key for a format; sfAuto falls back to "BIN" just as sfBinary does.
  switch (format) {
    case TQvStorageFormat::sfXML:
      return "XML";
    case TQvStorageFormat::sfJSON:
      return "JSON";
    case TQvStorageFormat::sfAuto:
    case TQvStorageFormat::sfBinary:
      break;
  }
  return "BIN";
}

void* TQvBottomResourceOptions::GetStorage(const TGUID& iid, std::string_view file_name,
                                           TQvStorageFormat format) const {
  void* storage = nullptr;
  std::string ext;
  // With sfAuto, the file's extension, or else the default store extension, is tried first as a
  // factory key. An extension that finds no factory leaves storage null, and the format's provider
  // is tried next.
  if (format == TQvStorageFormat::sfAuto) {
    ext = std::string(FileExt(file_name));
    if (ext.empty())
      ext = DefaultStoreExt();
    if (!ext.empty())
      CreateStanInterface(iid, &storage, false, ext);
  }
  if (storage != nullptr)
    return storage;
  // An explicit format never looks at the extension. sfAuto uses the default store format, which
  // itself maps to "BIN" when it is sfAuto too.
  const TQvStorageFormat actual =
      format == TQvStorageFormat::sfAuto ? DefaultStoreFormat() : format;
  const std::string_view provider = StorageFormatProvider(actual);
  CreateStanInterface(iid, &storage, false, provider);
  if (storage == nullptr) {
    // The message names the extension when one was tried and the provider otherwise: "[.xml]" for
    // data.xml under sfAuto, "[XML]" for an explicit sfXML.
    ThrowQvError(kLayersStan, {ext.empty() ? std::string(provider) : ext}, 716);
  }
  return storage;
}

std::string TQvBottomResourceOptions::ResolveFileName(std::string_view file_name) const {
  std::string result = ExpandVariables(file_name);
  // If expansion leaves nothing, the persistent file name is used; if that is empty too, the empty
  // result goes back without an extension or folder.
  if (result.empty())
    result = ExpandVariables(PersistentFileName());
  if (result.empty())
    return result;
  // For example, "orders" with default extension "json" and folder "/data" becomes
  // "/data/orders.json". With no default extension, the format's extension is used, ".FDS" for
  // sfAuto.
  if (FileExt(result).empty()) {
    std::string ext = DefaultStoreExt();
    if (ext.empty()) {
      ext = StorageFormatExt(DefaultStoreFormat());
    } else if (ext.front() != '.') {
      ext.insert(0, 1, '.');  // "json" names the extension ".json", not a suffix of the name
    }
    result += ext;
  }
  if (result.find('/') == std::string::npos) {
    // An empty folder leaves the name relative: it must not become "/" + name.
    std::string folder = ExpandVariables(DefaultStoreFolder());
    if (!folder.empty()) {
      if (folder.back() != '/')
        folder += '/';
      result.insert(0, folder);
    }
  }
  return result;
}

}  // namespace qv
