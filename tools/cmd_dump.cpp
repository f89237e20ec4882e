// qvtool dump FILE [--csv] [--table NAME]: loads a stored data manager (or a data packet, as a
// manager of one table) and prints its structure
// and rows, or (--csv) one table's visible rows as CSV in qvtool query's form.

#include <cctype>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dats_manager.h"
#include "engine/dats_mech.h"
#include "engine/dats_storage.h"
#include "engine/dats_table.h"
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

using DT = TQvDataType;
using RS = TQvDatSRowState;

struct DumpArgs {
  std::string file;
  std::string table;
  bool csv = false;
};

bool ParseDumpArgs(std::span<const std::string_view> args, DumpArgs& d, std::ostream& err) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--csv") {
      d.csv = true;
    } else if (a == "--table") {
      if (i + 1 >= args.size()) {
        err << "qvtool dump: --table needs a value\n";
        return false;
      }
      d.table = args[++i];
    } else if (a.starts_with("--") || !d.file.empty()) {
      err << "qvtool dump: unexpected argument \"" << a << "\"; see qvtool dump --help\n";
      return false;
    } else {
      d.file = a;
    }
  }
  if (d.file.empty()) {
    err << "qvtool dump: expected FILE; see qvtool dump --help\n";
    return false;
  }
  return true;
}

bool IsPacketFile(const std::string& file) {
  std::string ext = ExtractFileExt(file);
  for (char& c : ext)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".cds";
}

// The storage for `file`: by its extension, else the binary format.
IntfPtr<IQvStanStorage> StorageFor(const std::string& file) {
  IntfPtr<IQvStanStorage> st;
  const std::string ext = ExtractFileExt(file);
  if (!ext.empty())
    st = CreateStanInterface<IQvStanStorage>(false, ext);
  if (!st)
    st = CreateStanInterface<IQvStanStorage>(true, "BIN");
  return st;
}

std::string TypeText(const TQvDatSColumn& c) {
  std::string s(DataTypeName(c.DataType()).substr(2));
  if (IsStringType(c.DataType()))
    s += "(" + std::to_string(c.Size()) + ")";
  else if (c.DataType() == DT::dtBCD || c.DataType() == DT::dtFmtBCD)
    s += "(" + std::to_string(c.Precision()) + "," + std::to_string(c.Scale()) + ")";
  return s;
}

constexpr std::string_view kStateNames[] = {
    "Initializing", "Detached",        "Inserted",          "Deleted",          "Modified",
    "Unchanged",    "Editing",         "Calculating",       "Checking",         "Destroying",
    "ForceWrite",   "ImportingCurent", "ImportingOriginal", "ImportingProposed"};

void DumpStructure(const TQvDatSManager& m, std::ostream& out) {
  out << "Manager";
  if (!m.Name().empty() && m.Name() != "Manager")
    out << " " << m.Name();
  out << ": " << m.Tables().Count() << " table(s), " << m.Relations().Count() << " relation(s)\n";
  for (std::int32_t i = 0; i < m.Relations().Count(); ++i)
    out << "  Relation " << m.Relations().ItemsI(i).Name() << "\n";
  for (std::int32_t ti = 0; ti < m.Tables().Count(); ++ti) {
    const TQvDatSTable& t = m.Tables().ItemsI(ti);
    out << "Table " << t.Name() << "\n";
    for (std::int32_t ci = 0; ci < t.Columns().Count(); ++ci) {
      const TQvDatSColumn& c = t.Columns().ItemsI(ci);
      out << "  Column " << c.Name() << " " << TypeText(c) << "\n";
    }
    for (std::int32_t k = 0; k < t.Constraints().Count(); ++k)
      out << "  Constraint " << t.Constraints().ItemsI(k).Name() << "\n";
    for (std::int32_t k = 0; k < t.Views().Count(); ++k) {
      const auto* v = dynamic_cast<const TQvDatSView*>(&t.Views().ItemsI(k));
      if (v == nullptr || v->Creator() != TQvDatSViewCreator::vcUser)
        continue;
      out << "  View " << v->Name() << " (" << v->Mechanisms().Count() << " mechanism(s))\n";
    }
    std::int64_t counts[std::size(kStateNames)] = {};
    for (const TQvDatSRow* r : t.Rows().Items())
      ++counts[static_cast<std::size_t>(r->RowState())];
    out << "  Rows " << t.Rows().Count();
    for (std::size_t s = 0; s < std::size(kStateNames); ++s) {
      if (counts[s] != 0)
        out << ", " << kStateNames[s] << " " << counts[s];
    }
    out << "\n";
  }
}

void DumpRows(const TQvDatSManager& m, std::ostream& out) {
  for (std::int32_t ti = 0; ti < m.Tables().Count(); ++ti) {
    const TQvDatSTable& t = m.Tables().ItemsI(ti);
    out << "\nRows of " << t.Name() << "\n";
    for (const TQvDatSRow* r : t.Rows().Items())
      out << r->DumpRow() << "\n";
  }
}

int RunDump(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  DumpArgs d;
  if (!ParseDumpArgs(args, d, err))
    return kToolUsage;
  TQvDatSManager manager;
  try {
    RegisterBinStorage();
    RegisterJSONStorage();
    RegisterViews();
    RegisterEngineStorage();
    if (IsPacketFile(d.file)) {
      PacketToManager(ReadPacketFile(d.file).Bytes(), ChangeFileExt(ExtractFileName(d.file), ""),
                      manager);
    } else {
      IntfPtr<IQvStanStorage> st = StorageFor(d.file);
      st->Open(nullptr, d.file, nullptr, TQvStorageMode::smRead);
      LoadManagerFromStorage(manager, *st);
      st->Close();
    }
  } catch (const std::exception& e) {
    // The engine's whole message.
    err << e.what() << "\n";
    return kToolFailed;
  }
  try {
    if (!d.csv) {
      DumpStructure(manager, out);
      DumpRows(manager, out);
      return kToolOk;
    }
    const TQvDatSTable* table = nullptr;
    if (!d.table.empty()) {
      table = &manager.TableByName(d.table);
    } else {
      std::vector<TQvDatSTable*> roots = manager.RootTables();
      if (roots.empty())
        throw QueryError("the file holds no table");
      table = roots.front();
    }
    PrintCsvHeader(out, *table);
    std::vector<DT> types;
    for (std::int32_t i = 0; i < table->Columns().Count(); ++i)
      types.push_back(table->Columns().ItemsI(i).DataType());
    // The rows a dataset's default row-state filter shows, in stored order.
    for (const TQvDatSRow* r : table->Rows().Items()) {
      const RS s = r->RowState();
      if (s == RS::rsInserted || s == RS::rsModified || s == RS::rsUnchanged)
        PrintCsvRow(out, *r, types);
    }
    return kToolOk;
  } catch (const std::exception& e) {
    err << "qvtool dump: " << e.what() << "\n";
    return kToolFailed;
  }
}

}  // namespace

const QvToolCommand kDumpCommand = {
    "dump",
    "print a stored file's structure and rows, or one table as CSV",
    "Usage: qvtool dump FILE [--csv] [--table NAME]\n"
    "\n"
    "Loads FILE (the storage format by its extension: .json for the JSON format, .cds for a\n"
    "data packet of the external dataset engine, read as one table, else the binary format).\n"
    "Without --csv prints the structure (tables, columns with types and sizes, constraints,\n"
    "relations, views, row counts by state) and then every row. With --csv prints\n"
    "only the rows of one table (--table, else the first root table) that are inserted,\n"
    "modified or unchanged, in stored order, as CSV in qvtool query's form: a header line,\n"
    "nulls empty, \"\" an empty string. A file that fails to load prints the error and exits\n"
    "with 1.\n",
    RunDump,
};

}  // namespace qv
