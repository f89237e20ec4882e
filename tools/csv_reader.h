#pragma once
// CSV for the qvtool commands: a streaming reader (RFC 4180, UTF-8), column definitions
// ("Name:Type(size)"), and the value forms in which the commands read and print values.
//
//   std::ifstream in(path, std::ios::binary);
//   CsvReader reader(in);
//   CsvRecord rec;
//   while (reader.Next(rec)) { ... }    // one record at a time; nothing else is kept
//
// Fields are separated by ',' and records by CRLF or LF; a field in double quotes may hold
// commas, line breaks and doubled quotes. An empty unquoted field is null, "" an empty string.
//
// Fast path: a record's fields are views into the reader's one read buffer (a quoted field is
// unquoted in place), valid until the next call of Next; reading copies no field text and
// allocates only when a record is longer than the buffer. Each field knows whether it is
// plain ASCII, so that checks and conversions of the common case stay cheap.

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/field_defs.h"
#include "platform/rtl/variant.h"
#include "support/data_type.h"

namespace qv {

class TQvDatSRow;
class TQvDatSTable;

// A bad input file or argument: the message names the line (or the argument).
class QueryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string LineText(std::int64_t line);

struct CsvField {
  std::string_view text;  // well-formed UTF-8 when it comes from a CsvReader
  bool quoted = false;    // "" is an empty string; an empty unquoted field is null
  bool ascii = false;     // true: every byte of `text` is below 0x80
};

struct CsvRecord {
  std::int64_t line = 0;  // the line the record starts on
  std::vector<CsvField> fields;
  std::size_t count = 0;  // fields in use
};

// Reads records from a stream through one buffer, which grows only for a record longer than
// it. Owns the buffer the fields of the last record point into.
class CsvReader {
 public:
  explicit CsvReader(std::istream& in, std::size_t buffer_size = 1 << 20);
  CsvReader(const CsvReader&) = delete;
  CsvReader& operator=(const CsvReader&) = delete;
  // The next record into `rec` (its `count` fields, valid until the next call); false at the
  // end. A line break at the very end ends the last record; there is no empty record after
  // it. Raises QueryError on a malformed record.
  bool Next(CsvRecord& rec);

 private:
  // Keeps the bytes from pos_ on, moved to the front, and reads more after them (growing the
  // buffer when they fill it). False when the stream has no more.
  bool Fill();
  // One record from pos_; false when the buffer ends inside it before the end of the input.
  bool ParseRecord(CsvRecord& rec);
  std::istream& in_;
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::int64_t line_ = 1;
  bool eof_ = false;
  bool started_ = false;
  std::vector<std::size_t> escaped_;  // fields of the record being read with doubled quotes
};

void WriteCsvField(std::ostream& out, std::string_view text, bool is_null);

struct ColumnDef {
  std::string name;
  TQvDataType type = TQvDataType::dtUnknown;
  std::optional<std::uint32_t> size;
  std::optional<std::int32_t> precision, scale;
};
std::optional<std::int64_t> ParseInt(std::string_view s);
// "Name:Type", "Name:Type(size)" or "Name:Type(precision,scale)", separated by ';'.
std::vector<ColumnDef> ParseColumns(std::string_view text);
// Adds the columns of `defs` to `table`.
void AddColumns(TQvDatSTable& table, const std::vector<ColumnDef>& defs);

// A CSV field as a column value: an empty unquoted field is null. A date-time may also be
// written with the ISO separator "T"; a GUID without braces.
void StoreField(TQvDatSRow& row, std::int32_t column, const CsvField& f);

// Reads the header and then every record of `reader` into new rows of `table` (added in the
// table's current mode). Raises QueryError naming the line. `size_hint`, the input's size in
// bytes when known, bounds the row count (a record takes a byte per field at least): the table's
// row array is reserved once instead of growing (the unused part is never touched).
void LoadCsvRows(TQvDatSTable& table, CsvReader& reader, std::uint64_t size_hint = 0);
// Reads the header and then every record of `reader` into a new row of `table` that is not
// added to it: `sink` takes each row with the line its record starts on, so that rows can go
// on as they are read. Raises QueryError naming the line, as LoadCsvRows.
using CsvRowSink = std::function<void(std::unique_ptr<TQvDatSRow> row, std::int64_t line)>;
void ReadCsvRows(TQvDatSTable& table, CsvReader& reader, const CsvRowSink& sink);
// The size of the file `path` in bytes for LoadCsvRows, or 0 when it cannot be told.
std::uint64_t FileSizeHint(const std::string& path);

// The text of a non-null value of a column of type `t`, in the form the reader takes back.
std::string FieldText(TQvDataType t, const Variant& v);
// One row's values of `version`... as a CSV line (nulls empty).
void PrintCsvRow(std::ostream& out, const TQvDatSRow& row, std::span<const TQvDataType> types);
// The header line of `table`.
void PrintCsvHeader(std::ostream& out, const TQvDatSTable& table);

}  // namespace qv
