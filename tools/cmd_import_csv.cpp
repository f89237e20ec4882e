// qvtool import-csv IN.csv OUT --columns "..." [--table NAME]: a CSV file into a stored table,
// a data packet or a SQLite database, by OUT's extension. The CSV streams straight into the
// table's rows (or, for SQLite, row by row into the database).

#include <cctype>
#include <fstream>
#include <limits>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "engine/dats_manager.h"
#include "engine/dats_storage.h"
#include "engine/dats_table.h"
#include "platform/rtl/file_util.h"
#include "storage/bin_storage.h"
#include "storage/json_storage.h"
#include "support/factory.h"
#include "tools/csv_reader.h"
#include "tools/packet_table.h"
#include "tools/qvtool.h"
#include "tools/sqlite_bench.h"

namespace qv {
namespace {

using DT = TQvDataType;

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
    err << "qvtool import-csv: expected IN.csv OUT --columns; see qvtool import-csv --help\n";
    return false;
  }
  return true;
}

enum class ImportTarget { kStorage, kPacket, kSqlite };

// What OUT's extension asks for: ".cds" a packet, ".db" a SQLite database, else a storage
// format (".json", else the binary format).
ImportTarget TargetOf(const std::string& path) {
  std::string ext = ExtractFileExt(path);
  for (char& c : ext)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".cds")
    return ImportTarget::kPacket;
  if (ext == ".db")
    return ImportTarget::kSqlite;
  return ImportTarget::kStorage;
}

// The SQLite column type a column's values are stored as: integers (and booleans, as 0 and 1)
// as integers, every other number as a real, the rest as the text qvtool query prints.
SqliteType SqliteTypeOf(DT t) {
  switch (t) {
    case DT::dtBoolean:
    case DT::dtSByte:
    case DT::dtInt16:
    case DT::dtInt32:
    case DT::dtInt64:
    case DT::dtByte:
    case DT::dtUInt16:
    case DT::dtUInt32:
    case DT::dtUInt64:
      return SqliteType::kInteger;
    case DT::dtSingle:
    case DT::dtDouble:
    case DT::dtExtended:
    case DT::dtCurrency:
    case DT::dtBCD:
    case DT::dtFmtBCD:
      return SqliteType::kReal;
    default:
      return SqliteType::kText;
  }
}

// One row into the database's prepared insert.
void WriteSqliteRow(SqliteTableWriter& db, const TQvDatSRow& row,
                    const std::vector<SqliteColumn>& columns, std::span<const DT> types) {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const auto col = static_cast<std::int32_t>(i);
    const int at = static_cast<int>(i);
    const Variant v = row.GetData(col);
    if (v.IsNullOrEmpty()) {
      db.Null(at);
    } else if (types[i] == DT::dtBoolean) {
      db.Int(at, v.ToBoolean() ? 1 : 0);
    } else if (columns[i].type == SqliteType::kInteger) {
      if (types[i] == DT::dtUInt64 && v.ToUInt64() > std::numeric_limits<std::int64_t>::max())
        db.Real(at, static_cast<double>(v.ToUInt64()));
      else
        db.Int(at, v.ToInt64());
    } else if (columns[i].type == SqliteType::kReal) {
      db.Real(at, v.ToDouble());
    } else {
      db.Text(at, FieldText(types[i], v));
    }
  }
  db.EndRow();
}

// Every row of the CSV straight into a SQLite table of the same name and columns, one row at a
// time: nothing but the row being written is kept.
std::int64_t ImportToSqlite(TQvDatSTable& table, CsvReader& reader, const std::string& path) {
  std::vector<SqliteColumn> columns;
  std::vector<DT> types;
  for (std::int32_t i = 0; i < table.Columns().Count(); ++i) {
    const TQvDatSColumn& c = table.Columns().ItemsI(i);
    columns.push_back({c.Name(), SqliteTypeOf(c.DataType())});
    types.push_back(c.DataType());
  }
  SqliteTableWriter db(path, table.Name(), columns);
  std::int64_t rows = 0;
  ReadCsvRows(table, reader, [&](std::unique_ptr<TQvDatSRow> row, std::int64_t) {
    WriteSqliteRow(db, *row, columns, types);
    ++rows;
  });
  db.Commit();
  return rows;
}

// Every row of the CSV into the table, then the table (with its manager) to OUT.
std::int64_t ImportToFile(TQvDatSManager& manager, TQvDatSTable& table, CsvReader& reader,
                          const ImportArgs& a, ImportTarget target) {
  {
    // Imported rows are stored unchanged: one buffer per row.
    TQvDatSLoadState ls;
    table.BeginLoadData(ls, TQvDatSHandleMode::lmHavyFetching);
    try {
      LoadCsvRows(table, reader, FileSizeHint(a.in));
    } catch (...) {
      table.EndLoadData(ls);
      throw;
    }
    table.EndLoadData(ls);
  }
  if (target == ImportTarget::kPacket) {
    WritePacketFile(a.out, TableToPacket(table));
  } else {
    IntfPtr<IQvStanStorage> st;
    const std::string ext = ExtractFileExt(a.out);
    if (!ext.empty())
      st = CreateStanInterface<IQvStanStorage>(false, ext);
    if (!st)
      st = CreateStanInterface<IQvStanStorage>(true, "BIN");
    st->Open(nullptr, a.out, nullptr, TQvStorageMode::smWrite);
    SaveManagerToStorage(manager, *st);
    st->Close();
  }
  return table.Rows().Count();
}

int RunImport(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  ImportArgs a;
  if (!ParseImportArgs(args, a, err))
    return kToolUsage;
  try {
    RegisterBinStorage();
    RegisterJSONStorage();
    RegisterEngineStorage();
    TQvDatSManager manager;
    std::string name = a.table;
    if (name.empty()) {
      name = ExtractFileName(a.in);
      name = name.substr(0, name.size() - ExtractFileExt(name).size());
    }
    TQvDatSTable& table = manager.Tables().Add(name);
    AddColumns(table, ParseColumns(a.columns));
    std::ifstream in(a.in, std::ios::binary);
    if (!in)
      throw QueryError("cannot open \"" + a.in + "\"");
    CsvReader reader(in);
    const ImportTarget target = TargetOf(a.out);
    const std::int64_t rows = target == ImportTarget::kSqlite
                                  ? ImportToSqlite(table, reader, a.out)
                                  : ImportToFile(manager, table, reader, a, target);
    if (in.bad())
      throw QueryError("cannot read \"" + a.in + "\"");
    out << "imported " << rows << " rows into " << a.out << "\n";
    return kToolOk;
  } catch (const std::exception& e) {
    err << "qvtool import-csv: " << e.what() << "\n";
    return kToolFailed;
  }
}

}  // namespace

const QvToolCommand kImportCsvCommand = {
    "import-csv",
    "store a CSV file as a table: binary, JSON, packet or SQLite",
    "Usage: qvtool import-csv IN.csv OUT --columns \"Name:Type;...\" [--table NAME]\n"
    "\n"
    "Reads IN.csv as qvtool query does (the same --columns, value forms and checks) into a\n"
    "table named NAME (default: the CSV file's name without its extension) and writes it to\n"
    "OUT in the form its extension names:\n"
    "  .fds (or any other)  the binary storage format, with its data manager\n"
    "  .json                the JSON storage format, with its data manager\n"
    "  .cds                 a data packet of the external dataset engine\n"
    "  .db                  a SQLite database with one table NAME of the same columns and rows:\n"
    "                       integers as INTEGER (booleans 0 and 1), other numbers as REAL,\n"
    "                       the rest as TEXT in qvtool query's forms; rows are written as\n"
    "                       they are read\n"
    "The rows are stored unchanged. The file is written beside the target and moved over it\n"
    "only when complete.\n",
    RunImport,
};

}  // namespace qv
