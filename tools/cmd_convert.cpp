// qvtool convert IN OUT [--table NAME]: reads a stored data manager and writes it in the format
// of OUT's extension (".fds" and the binary format's other extensions, ".json", or ".cds" for a
// data packet of the external dataset engine, which holds one table: the one --table names).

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
#include "platform/db/field_defs.h"
#include "platform/rtl/file_util.h"
#include "storage/bin_storage.h"
#include "storage/json_storage.h"
#include "support/factory.h"
#include "tools/csv_reader.h"
#include "tools/packet_table.h"
#include "tools/qvtool.h"

namespace qv {
namespace {

// The extension is lowercased first, so "DATA.CDS" counts as a packet too.
bool IsPacketFile(const std::string& file) {
  std::string ext = ExtractFileExt(file);
  for (char& c : ext)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".cds";
}

// The storage registered for `file`'s extension; a usage error names an unknown one.
IntfPtr<IQvStanStorage> StorageByExtension(const std::string& file) {
  const std::string ext = ExtractFileExt(file);
  // With no extension there is nothing to look up, so the null result makes the caller print the
  // usage error.
  if (ext.empty())
    return {};
  // The extension is the lookup key exactly as ExtractFileExt returns it, without being
  // lowercased. An unregistered one yields a null pointer.
  return CreateStanInterface<IQvStanStorage>(false, ext);
}

// The table a packet is written from: the one named by --table, else the only one.
const TQvDatSTable& PacketTable(const TQvDatSManager& manager, const std::string& in_file,
                                const std::string& table_name) {
  std::string names;
  // The loop returns the first table that SameText matches against --table. It also collects every
  // table name for the error text, e.g. "\"A\", \"B\"".
  for (std::int32_t i = 0; i < manager.Tables().Count(); ++i) {
    const TQvDatSTable& t = manager.Tables().ItemsI(i);
    if (!table_name.empty() && SameText(t.Name(), table_name))
      return t;
    names += (names.empty() ? "\"" : ", \"") + t.Name() + "\"";
  }
  // A name was given, but no table matched it.
  if (!table_name.empty())
    throw QueryError("\"" + in_file + "\" holds no table \"" + table_name +
                     "\"; its tables: " + names);
  // With no --table the manager must hold exactly one table. With zero tables the message says
  // "holds 0" and lists no names.
  if (manager.Tables().Count() != 1)
    throw QueryError("a packet holds one table; \"" + in_file + "\" holds " +
                     std::to_string(manager.Tables().Count()) +
                     (names.empty() ? "" : ": " + names + "; pick one with --table NAME"));
  return manager.Tables().ItemsI(0);
}

int RunConvert(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  std::vector<std::string_view> files;
  std::string table_name;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // A --table that comes last or has an empty value does not take this branch. Because it starts
    // with "--", it is then reported as an unknown option.
    if (args[i] == "--table" && i + 1 < args.size() && !args[i + 1].empty()) {
      table_name = args[++i];
    } else if (args[i].starts_with("--")) {
      err << "qvtool convert: unknown option " << args[i] << "; see qvtool convert --help\n";
      return kToolUsage;
    } else {
      files.push_back(args[i]);
    }
  }
  // Exactly two positional arguments are needed: IN first, then OUT.
  if (files.size() != 2) {
    err << "qvtool convert: expected IN OUT; see qvtool convert --help\n";
    return kToolUsage;
  }
  const std::string in_file(files[0]);
  const std::string out_file(files[1]);
  // The formats are registered before StorageByExtension runs, so that the extension lookups can
  // find them.
  RegisterBinStorage();
  RegisterJSONStorage();
  RegisterViews();
  RegisterEngineStorage();
  const bool packet_in = IsPacketFile(in_file);
  const bool packet_out = IsPacketFile(out_file);
  // --table only matters when OUT is a packet, so it is rejected for any other output.
  if (!table_name.empty() && !packet_out) {
    err << "qvtool convert: --table picks the table of a .cds OUT\n";
    return kToolUsage;
  }
  // A packet side has no storage object. It goes through the packet reader or writer instead.
  IntfPtr<IQvStanStorage> reader = packet_in ? nullptr : StorageByExtension(in_file);
  IntfPtr<IQvStanStorage> writer = packet_out ? nullptr : StorageByExtension(out_file);
  // IN is checked before OUT, so when both lack a format only IN is reported.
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
      // The packet's table is named after IN's file name without its extension, e.g. "customer"
      // for "data/customer.cds".
      PacketToManager(ReadPacketFile(in_file).Bytes(), ChangeFileExt(ExtractFileName(in_file), ""),
                      manager);
    } else {
      reader->Open(nullptr, in_file, nullptr, TQvStorageMode::smRead);
      LoadManagerFromStorage(manager, *reader);
      reader->Close();
    }
    // The output replaces OUT only when it was written whole.
    if (packet_out) {
      // PacketTable picks the table, or throws a QueryError that explains why it cannot.
      WritePacketFile(out_file, TableToPacket(PacketTable(manager, in_file, table_name)));
    } else {
      writer->Open(nullptr, out_file, nullptr, TQvStorageMode::smWrite);
      SaveManagerToStorage(manager, *writer);
      writer->Close();
    }
  } catch (const QueryError& e) {
    err << "qvtool convert: " << e.what() << "\n";
    return kToolFailed;
  }
  // Printed only after the output has been written without an exception.
  out << "converted " << in_file << " to " << out_file << "\n";
  return kToolOk;
}

}  // namespace

// The command's name, summary, help text and handler.
const QvToolCommand kConvertCommand = {
    "convert",
    "convert a stored file between the binary format, the JSON format and a data packet",
    "Usage: qvtool convert IN OUT [--table NAME]\n"
    "\n"
    "Loads IN and saves the same data manager (tables, columns, constraints, views, rows in\n"
    "every state, the change journal) to OUT. Each file's format follows its extension: .fds,\n"
    ".fdb, .bin or .dat for the binary format, .json for the JSON format, .cds for a data\n"
    "packet of the external dataset engine. A packet holds one table: its columns and its\n"
    "inserted, modified and unchanged rows with their current values, which read back as\n"
    "unchanged rows. OUT is replaced only when it was written whole. A file that fails to load\n"
    "or a table a packet cannot hold prints the error and exits with 1.\n"
    "\n"
    "  --table NAME  the table of IN that a .cds OUT holds; needed when IN holds several\n"
    "\n"
    "Column types and the packet fields they become (type code/subtype):\n"
    "  dtBoolean 4, dtSByte 28, dtInt16 5, dtInt32 6, dtInt64 18, dtByte 29, dtUInt16 12,\n"
    "  dtUInt32 13, dtUInt64 19, dtSingle 27, dtDouble 7, dtExtended 14, dtCurrency 7/21,\n"
    "  dtBCD 8 and dtFmtBCD 25 (with precision and scale), dtDate 2, dtTime 10,\n"
    "  dtDateTime 11, dtDateTimeStamp 24, dtAnsiString 1, dtWideString 26, dtByteString 15,\n"
    "  dtGUID 1/38, dtBlob and dtHBlob 3/23, dtMemo and dtHMemo 3/22, dtWideMemo and\n"
    "  dtWideHMemo 3/32. The interval, XML, reference and object types have no packet field.\n"
    "A packet's fields read back as the same column types, except: dtHBlob, dtHMemo and\n"
    "dtWideHMemo come back as dtBlob, dtMemo and dtWideMemo; fixed bytes (9) as dtByteString;\n"
    "8-bit text (1, 3/22) of a packet not in code page 1252 as dtWideString and dtWideMemo.\n",
    RunConvert,
};

}  // namespace qv
