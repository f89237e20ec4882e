// qvtool dump FILE [--csv] [--table NAME]: loads a stored data manager (or a data packet, as a
// manager of one table) and prints its structure
// and rows, or (--csv) one table's visible rows as CSV in qvtool query's form.

#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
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
#include "platform/rtl/sql_timestamp.h"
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

// Takes at most one positional argument, the file. A second positional argument, or any other "--"
// option, is rejected.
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
      // Any value is accepted here, even an empty one. An unknown table name only fails later,
      // when --csv looks the table up.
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

// The comparison ignores case, so ".CDS" counts as a packet as well.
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
  // When the extension is missing or unknown, the binary format is tried, so a file of any name
  // still gets a reader.
  if (!st)
    st = CreateStanInterface<IQvStanStorage>(true, "BIN");
  return st;
}

std::string TypeText(const TQvDatSColumn& c) {
  // The first two characters of the type's name are dropped. String types add their size, and BCD
  // types add precision and scale, e.g. "(18,4)".
  std::string s(DataTypeName(c.DataType()).substr(2));
  if (IsStringType(c.DataType()))
    s += "(" + std::to_string(c.Size()) + ")";
  else if (c.DataType() == DT::dtBCD || c.DataType() == DT::dtFmtBCD)
    s += "(" + std::to_string(c.Precision()) + "," + std::to_string(c.Scale()) + ")";
  return s;
}

// Indexed by the row state cast to an integer, so the order of this list must follow the order of
// the state values.
constexpr std::string_view kStateNames[] = {
    "Initializing", "Detached",        "Inserted",          "Deleted",          "Modified",
    "Unchanged",    "Editing",         "Calculating",       "Checking",         "Destroying",
    "ForceWrite",   "ImportingCurent", "ImportingOriginal", "ImportingProposed"};

void DumpStructure(const TQvDatSManager& m, std::ostream& out) {
  out << "Manager";
  // The name is printed only when it is neither empty nor "Manager".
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
      // Only views created by the user are listed. Other views, and items that are not
      // TQvDatSView, are skipped.
      const auto* v = dynamic_cast<const TQvDatSView*>(&t.Views().ItemsI(k));
      if (v == nullptr || v->Creator() != TQvDatSViewCreator::vcUser)
        continue;
      out << "  View " << v->Name() << " (" << v->Mechanisms().Count() << " mechanism(s))\n";
    }
    // Only states that actually occur are printed, e.g. "Rows 5, Inserted 2, Unchanged 3".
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

// The types whose values are bytes, printed as hex.
bool IsBytesType(DT t) {
  return t == DT::dtByteString || t == DT::dtBlob || t == DT::dtHBlob || t == DT::dtHBFile;
}

// "0x" and two lowercase hex digits per byte.
std::string HexText(const std::byte* data, std::uint32_t length) {
  // Each byte is split into its high and low four bits, e.g. the byte 0xA7 gives "a7". An empty
  // value prints as just "0x".
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text = "0x";
  text.reserve(2 + 2 * static_cast<std::size_t>(length));
  for (std::uint32_t i = 0; i < length; ++i) {
    const auto b = static_cast<unsigned>(data[i]);
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

// A date or time the calendar cannot show, as the number it is stored as after a '?': the day
// number of a date, the milliseconds of a time or a date-time, the fields of a time stamp.
std::string UnprintableText(DT t, const std::byte* slot, std::uint32_t length) {
  std::int32_t i32 = 0;
  switch (t) {
    case DT::dtDate:
    case DT::dtTime:
      std::memcpy(&i32, slot, sizeof i32);
      return "?" + std::to_string(i32);
    case DT::dtDateTime: {
      double ms = 0;
      std::memcpy(&ms, slot, sizeof ms);
      char buf[32];
      const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, ms);
      // If to_chars fails, only the "?" is returned.
      return "?" + std::string(buf, ec == std::errc() ? end : buf);
    }
    case DT::dtDateTimeStamp: {
      TSQLTimeStamp ts;
      std::memcpy(&ts, slot, sizeof ts);
      char buf[96];
      // Every field is printed without zero padding, so a stamp reads like "?2024-1-5 9:3:0.0"
      // rather than in a fixed width.
      std::snprintf(buf, sizeof buf, "?%d-%u-%u %u:%u:%u.%u", ts.Year, ts.Month, ts.Day, ts.Hour,
                    ts.Minute, ts.Second, ts.Fractions);
      return buf;
    }
    default:
      // Any other value that has no text: its stored bytes.
      return "?" + HexText(slot, length);
  }
}

// One value of `row` as the dump prints it (its CSV form with `csv`, else its variant text);
// false for null. Never fails for a value the loader took: bytes print as hex, a value without
// a text form as its stored number.
bool ValueText(const TQvDatSRow& row, std::int32_t column, DT t, bool csv, std::string& text) {
  const std::byte* data = nullptr;
  std::uint32_t length = 0;
  // The raw read comes first. A null value stops here, and the bytes it returns are the fallback
  // used by UnprintableText.
  if (!row.GetData(column, TQvDatSRowVersion::rvDefault, data, length))
    return false;
  if (IsBytesType(t)) {
    text = HexText(data, length);
    return true;
  }
  // A time stamp is checked before the variant conversion, so an invalid one is shown from its
  // fields and never converted.
  if (t == DT::dtDateTimeStamp) {
    TSQLTimeStamp ts;
    std::memcpy(&ts, data, sizeof ts);
    if (!IsValidSQLTimeStamp(ts)) {
      text = UnprintableText(t, data, length);
      return true;
    }
  }
  try {
    const Variant v = row.GetData(column);
    if (v.IsNullOrEmpty())
      return false;
    // With csv the value takes the text form shared with qvtool query. Without it, the variant's
    // own text is used.
    text = csv ? FieldText(t, v) : v.ToString();
  } catch (const std::exception&) {
    // A conversion that throws falls back to the stored form, so the dump keeps going.
    text = UnprintableText(t, data, length);
  }
  return true;
}

constexpr std::uint32_t kNoRowID = 0xFFFFFFFFu;

// "RowID=n State=rsX | Name=value | ...", nulls as "<null>", nested references as "<ref>".
std::string RowText(const TQvDatSRow& row) {
  std::string line = "RowID=";
  // A row with no ID prints as -1 rather than as 4294967295.
  line += row.RowID() == kNoRowID ? std::string("-1") : std::to_string(row.RowID());
  line += " State=rs";
  line += kStateNames[static_cast<std::size_t>(row.RowState())];
  const TQvDatSColumnList& cols = row.OwnerTable().Columns();
  std::string value;
  for (std::int32_t i = 0; i < cols.Count(); ++i) {
    const TQvDatSColumn& c = cols.ItemsI(i);
    line += " | ";
    line += c.Name();
    line += '=';
    // A nested reference prints as "<ref>" and is never read.
    if (IsInvariantType(c.DataType()))
      line += "<ref>";
    else if (ValueText(row, i, c.DataType(), false, value))
      line += value;
    else
      line += "<null>";
  }
  return line;
}

void DumpRows(const TQvDatSManager& m, std::ostream& out) {
  for (std::int32_t ti = 0; ti < m.Tables().Count(); ++ti) {
    const TQvDatSTable& t = m.Tables().ItemsI(ti);
    out << "\nRows of " << t.Name() << "\n";
    // Every row is printed, in every state, including deleted ones.
    for (const TQvDatSRow* r : t.Rows().Items())
      out << RowText(*r) << "\n";
  }
}

// One row as a CSV line: nulls and nested references empty.
void DumpCsvRow(const TQvDatSRow& row, std::span<const DT> types, std::ostream& out) {
  std::string value;
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i > 0)
      out << ',';
    // Nested references and nulls both become empty fields.
    const bool has_value = !IsInvariantType(types[i]) &&
                           ValueText(row, static_cast<std::int32_t>(i), types[i], true, value);
    // The null flag lets WriteCsvField write a null differently from an empty string.
    WriteCsvField(out, has_value ? value : std::string_view(), !has_value);
  }
  out << '\n';
}

int RunDump(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  DumpArgs d;
  if (!ParseDumpArgs(args, d, err))
    return kToolUsage;
  // The manager is created outside the try, so that both blocks below can use it.
  TQvDatSManager manager;
  try {
    RegisterBinStorage();
    RegisterJSONStorage();
    RegisterViews();
    RegisterEngineStorage();
    // A packet becomes a manager holding one table, named after the file without its extension.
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
    // A load failure is printed without the "qvtool dump:" prefix that the output errors below
    // carry.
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
      // Any exception from TableByName lands in the catch below and gets the "qvtool dump:"
      // prefix.
      table = &manager.TableByName(d.table);
    } else {
      std::vector<TQvDatSTable*> roots = manager.RootTables();
      if (roots.empty())
        throw QueryError("the file holds no table");
      // With no --table, the first root table the manager reports is used.
      table = roots.front();
    }
    // The header comes before the rows, so a table whose rows are all filtered out still prints
    // its header.
    PrintCsvHeader(out, *table);
    std::vector<DT> types;
    for (std::int32_t i = 0; i < table->Columns().Count(); ++i)
      types.push_back(table->Columns().ItemsI(i).DataType());
    // The rows a dataset's default row-state filter shows, in stored order.
    for (const TQvDatSRow* r : table->Rows().Items()) {
      const RS s = r->RowState();
      // Deleted rows and rows in any other state are left out.
      if (s == RS::rsInserted || s == RS::rsModified || s == RS::rsUnchanged)
        DumpCsvRow(*r, types, out);
    }
    return kToolOk;
  } catch (const std::exception& e) {
    err << "qvtool dump: " << e.what() << "\n";
    return kToolFailed;
  }
}

}  // namespace

// The command's name, summary, help text and handler.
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
    "nulls empty, \"\" an empty string.\n"
    "\n"
    "Every value the file holds is printed: byte strings and blobs as 0x and lowercase hex\n"
    "(0x for an empty one); a date, time, date-time or time stamp that has no calendar form\n"
    "as ? and the number it is stored as (the day number of a date, the milliseconds of a\n"
    "time or date-time, the fields of a time stamp as ?y-m-d h:n:s.fraction). A dump never\n"
    "fails once the file is loaded; a file that fails to load prints the error and exits\n"
    "with 1.\n",
    RunDump,
};

}  // namespace qv
