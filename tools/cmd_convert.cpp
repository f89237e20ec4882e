// qvtool convert IN OUT: reads a stored data manager and writes it in the format of OUT's
// extension (".fds" and the binary format's other extensions, ".json", or ".cds" for a data
// packet of the external dataset engine, which holds one table).

#include <cctype>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "engine/dats_manager.h"
#include "engine/dats_storage.h"
#include "engine/dats_view.h"
#include "platform/rtl/file_util.h"
#include "storage/bin_storage.h"
#include "storage/json_storage.h"
#include "support/factory.h"
#include "tools/csv_reader.h"
#include "tools/packet_table.h"
#include "tools/qvtool.h"

namespace qv {
namespace {

bool IsPacketFile(const std::string& file) {
  std::string ext = ExtractFileExt(file);
  for (char& c : ext)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".cds";
}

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
  const bool packet_in = IsPacketFile(in_file);
  const bool packet_out = IsPacketFile(out_file);
  IntfPtr<IQvStanStorage> reader = packet_in ? nullptr : StorageByExtension(in_file);
  IntfPtr<IQvStanStorage> writer = packet_out ? nullptr : StorageByExtension(out_file);
  for (const auto& [st, name, packet] :
       {std::tuple{&reader, &in_file, packet_in}, std::tuple{&writer, &out_file, packet_out}}) {
    if (!packet && !*st) {
      err << "qvtool convert: \"" << *name
          << "\" has no storage format extension (.fds, .fdb, .bin, .dat, .json or .cds)\n";
      return kToolUsage;
    }
  }
  try {
    TQvDatSManager manager;
    if (packet_in) {
      PacketToManager(ReadPacketFile(in_file).Bytes(), ChangeFileExt(ExtractFileName(in_file), ""),
                      manager);
    } else {
      reader->Open(nullptr, in_file, nullptr, TQvStorageMode::smRead);
      LoadManagerFromStorage(manager, *reader);
      reader->Close();
    }
    // The output replaces OUT only when it was written whole.
    if (packet_out) {
      if (manager.Tables().Count() != 1)
        throw QueryError("a packet holds one table; \"" + in_file + "\" holds " +
                         std::to_string(manager.Tables().Count()));
      WritePacketFile(out_file, TableToPacket(manager.Tables().ItemsI(0)));
    } else {
      writer->Open(nullptr, out_file, nullptr, TQvStorageMode::smWrite);
      SaveManagerToStorage(manager, *writer);
      writer->Close();
    }
  } catch (const QueryError& e) {
    err << "qvtool convert: " << e.what() << "\n";
    return kToolFailed;
  }
  out << "converted " << in_file << " to " << out_file << "\n";
  return kToolOk;
}

}  // namespace

const QvToolCommand kConvertCommand = {
    "convert",
    "convert a stored file between the binary format, the JSON format and a data packet",
    "Usage: qvtool convert IN OUT\n"
    "\n"
    "Loads IN and saves the same data manager (tables, columns, constraints, views, rows in\n"
    "every state, the change journal) to OUT. Each file's format follows its extension: .fds,\n"
    ".fdb, .bin or .dat for the binary format, .json for the JSON format, .cds for a data\n"
    "packet of the external dataset engine. A packet holds one table: its columns of the types\n"
    "both hold (booleans, integers, floats, currency, dates, times, date-times, strings) and\n"
    "its inserted, modified and unchanged rows with their current values, which read back as\n"
    "unchanged rows. OUT is replaced only when it was written whole. A file that fails to load\n"
    "or a table a packet cannot hold prints the error and exits with 1.\n",
    RunConvert,
};

}  // namespace qv
