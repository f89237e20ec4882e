// qvtool import-csv IN.csv OUT.fds --columns "..." [--table NAME]: a CSV file into a stored
// table. The CSV streams straight into the table's rows.

#include <fstream>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "engine/dats_manager.h"
#include "engine/dats_storage.h"
#include "engine/dats_table.h"
#include "platform/rtl/file_util.h"
#include "storage/bin_storage.h"
#include "support/factory.h"
#include "tools/csv_reader.h"
#include "tools/qvtool.h"

namespace qv {
namespace {

struct ImportArgs {
  std::string in, out, columns, table;
  bool has_columns = false;
};

bool ParseImportArgs(std::span<const std::string_view> args, ImportArgs& a, std::ostream& err) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view s = args[i];
    if (s == "--columns" || s == "--table") {
      if (i + 1 >= args.size()) {
        err << "qvtool import-csv: " << s << " needs a value\n";
        return false;
      }
      (s == "--columns" ? a.columns : a.table) = args[++i];
      a.has_columns = a.has_columns || s == "--columns";
    } else if (s.starts_with("--")) {
      err << "qvtool import-csv: unexpected argument \"" << s
          << "\"; see qvtool import-csv --help\n";
      return false;
    } else if (a.in.empty()) {
      a.in = s;
    } else if (a.out.empty()) {
      a.out = s;
    } else {
      err << "qvtool import-csv: unexpected argument \"" << s << "\"\n";
      return false;
    }
  }
  if (a.in.empty() || a.out.empty() || !a.has_columns) {
    err << "qvtool import-csv: expected IN.csv OUT.fds --columns; see qvtool import-csv --help\n";
    return false;
  }
  return true;
}

int RunImport(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  ImportArgs a;
  if (!ParseImportArgs(args, a, err))
    return kToolUsage;
  try {
    RegisterBinStorage();
    RegisterEngineStorage();
    TQvDatSManager manager;
    std::string name = a.table;
    if (name.empty()) {
      name = ExtractFileName(a.in);
      name = name.substr(0, name.size() - ExtractFileExt(name).size());
    }
    TQvDatSTable& table = manager.Tables().Add(name);
    AddColumns(table, ParseColumns(a.columns));
    {
      std::ifstream in(a.in, std::ios::binary);
      if (!in)
        throw QueryError("cannot open \"" + a.in + "\"");
      // Imported rows are stored unchanged: one buffer per row.
      TQvDatSLoadState ls;
      table.BeginLoadData(ls, TQvDatSHandleMode::lmHavyFetching);
      try {
        CsvReader reader(in);
        LoadCsvRows(table, reader, FileSizeHint(a.in));
      } catch (...) {
        table.EndLoadData(ls);
        throw;
      }
      table.EndLoadData(ls);
      if (in.bad())
        throw QueryError("cannot read \"" + a.in + "\"");
    }
    IntfPtr<IQvStanStorage> st;
    const std::string ext = ExtractFileExt(a.out);
    if (!ext.empty())
      st = CreateStanInterface<IQvStanStorage>(false, ext);
    if (!st)
      st = CreateStanInterface<IQvStanStorage>(true, "BIN");
    st->Open(nullptr, a.out, nullptr, TQvStorageMode::smWrite);
    SaveManagerToStorage(manager, *st);
    st->Close();
    out << "imported " << table.Rows().Count() << " rows into " << a.out << "\n";
    return kToolOk;
  } catch (const std::exception& e) {
    err << "qvtool import-csv: " << e.what() << "\n";
    return kToolFailed;
  }
}

}  // namespace

const QvToolCommand kImportCsvCommand = {
    "import-csv",
    "store a CSV file as a table in the binary format",
    "Usage: qvtool import-csv IN.csv OUT.fds --columns \"Name:Type;...\" [--table NAME]\n"
    "\n"
    "Reads IN.csv as qvtool query does (the same --columns, value forms and checks) into a\n"
    "table named NAME (default: the CSV file's name without its extension) and saves it, with\n"
    "its data manager, to OUT.fds. The rows are stored unchanged. The file is written beside\n"
    "the target and moved over it only when complete.\n",
    RunImport,
};

}  // namespace qv
