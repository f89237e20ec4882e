// qvtool convert IN OUT: reads a stored data manager and writes it in the format of OUT's
// extension (".fds" and the binary format's other extensions, or ".json").

#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "engine/dats_manager.h"
#include "engine/dats_storage.h"
#include "engine/dats_view.h"
#include "platform/rtl/file_util.h"
#include "storage/bin_storage.h"
#include "storage/json_storage.h"
#include "support/factory.h"
#include "tools/qvtool.h"

namespace qv {
namespace {

// The storage registered for `file`'s extension; a usage error names an unknown one.
IntfPtr<IQvStanStorage> StorageByExtension(const std::string& file) {
  const std::string ext = ExtractFileExt(file);
  if (ext.empty())
    return {};
  return CreateStanInterface<IQvStanStorage>(false, ext);
}

int RunConvert(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  if (args.size() != 2 || args[0].starts_with("--") || args[1].starts_with("--")) {
    err << "qvtool convert: expected IN OUT; see qvtool convert --help\n";
    return kToolUsage;
  }
  const std::string in_file(args[0]);
  const std::string out_file(args[1]);
  RegisterBinStorage();
  RegisterJSONStorage();
  RegisterViews();
  RegisterEngineStorage();
  IntfPtr<IQvStanStorage> reader = StorageByExtension(in_file);
  IntfPtr<IQvStanStorage> writer = StorageByExtension(out_file);
  for (const auto& [st, name] : {std::pair{&reader, &in_file}, std::pair{&writer, &out_file}}) {
    if (!*st) {
      err << "qvtool convert: \"" << *name
          << "\" has no storage format extension (.fds, .fdb, .bin, .dat or .json)\n";
      return kToolUsage;
    }
  }
  TQvDatSManager manager;
  reader->Open(nullptr, in_file, nullptr, TQvStorageMode::smRead);
  LoadManagerFromStorage(manager, *reader);
  reader->Close();
  // The output replaces OUT only when it was written whole.
  writer->Open(nullptr, out_file, nullptr, TQvStorageMode::smWrite);
  SaveManagerToStorage(manager, *writer);
  writer->Close();
  out << "converted " << in_file << " to " << out_file << "\n";
  return kToolOk;
}

}  // namespace

const QvToolCommand kConvertCommand = {
    "convert",
    "convert a stored file between the binary and the JSON format",
    "Usage: qvtool convert IN OUT\n"
    "\n"
    "Loads IN and saves the same data manager (tables, columns, constraints, views, rows in\n"
    "every state, the change journal) to OUT. Each file's format follows its extension: .fds,\n"
    ".fdb, .bin or .dat for the binary format, .json for the JSON format. OUT is replaced only\n"
    "when it was written whole. A file that fails to load prints the error and exits with 1.\n",
    RunConvert,
};

}  // namespace qv
