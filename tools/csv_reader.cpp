#include "tools/csv_reader.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <sstream>

#include "engine/dats_column.h"
#include "engine/dats_row.h"
#include "engine/dats_table.h"
#include "platform/rtl/bcd.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/float_text.h"
#include "platform/rtl/sql_timestamp.h"
#include "platform/rtl/text_convert.h"
#include "tools/qvtool.h"

namespace qv {

using DT = TQvDataType;

std::string LineText(std::int64_t line) {
  return "line " + std::to_string(line) + ": ";
}

// ---- Reading ------------------------------------------------------------------------------------

CsvReader::CsvReader(std::istream& in, std::size_t buffer_size) : in_(in), buf_(buffer_size) {}

bool CsvReader::Fill() {
  if (!in_)
    return false;
  in_.read(buf_.data(), static_cast<std::streamsize>(buf_.size()));
  pos_ = 0;
  end_ = static_cast<std::size_t>(in_.gcount());
  return end_ > 0;
}

bool CsvReader::Next(CsvRecord& rec) {
  if (!started_) {
    started_ = true;
    // A UTF-8 byte order mark before the first record is skipped.
    if (Peek() == 0xEF) {
      const char bom[3] = {'\xEF', '\xBB', '\xBF'};
      std::size_t k = 0;
      while (k < 3 && Peek() == static_cast<unsigned char>(bom[k])) {
        ++pos_;
        ++k;
      }
      if (k != 3)
        throw QueryError(LineText(1) + "the text is not valid UTF-8");
    }
  }
  if (Peek() < 0)
    return false;
  rec.line = line_;
  rec.count = 0;
  for (;;) {  // one field per pass
    if (rec.fields.size() <= rec.count)
      rec.fields.emplace_back();
    CsvField& f = rec.fields[rec.count];
    f.text.clear();
    f.quoted = false;
    if (Peek() == '"') {
      f.quoted = true;
      const std::int64_t start_line = line_;
      ++pos_;
      for (;;) {
        // The run of plain characters up to the next quote in the buffer, in one append.
        if (pos_ == end_ && !Fill())
          throw QueryError(LineText(start_line) + "a quoted field is not closed");
        const char* p = buf_.data() + pos_;
        const char* q = static_cast<const char*>(std::memchr(p, '"', end_ - pos_));
        const char* stop = q != nullptr ? q : buf_.data() + end_;
        line_ += std::count(p, stop, '\n');
        f.text.append(p, stop);
        pos_ = static_cast<std::size_t>(stop - buf_.data());
        if (q == nullptr)
          continue;
        ++pos_;
        if (Peek() == '"') {
          f.text += '"';
          ++pos_;
          continue;
        }
        break;
      }
      const int c = Peek();
      if (c >= 0 && c != ',' && c != '\n' && c != '\r')
        throw QueryError(LineText(line_) + "unexpected text after a closing quote");
    } else {
      for (;;) {
        if (pos_ == end_ && !Fill())
          break;
        const char* p = buf_.data() + pos_;
        const char* e = buf_.data() + end_;
        const char* s = p;
        while (s < e && *s != ',' && *s != '\n' && *s != '\r' && *s != '"')
          ++s;
        f.text.append(p, s);
        pos_ = static_cast<std::size_t>(s - buf_.data());
        if (s == e)
          continue;
        if (*s == '"')
          throw QueryError(LineText(line_) + "a quote inside an unquoted field");
        break;
      }
    }
    if (!IsWellFormedUtf8(f.text))
      throw QueryError(LineText(line_) + "the text is not valid UTF-8");
    ++rec.count;
    int c = Peek();
    if (c == ',') {
      ++pos_;
      continue;
    }
    if (c == '\r') {
      ++pos_;
      c = Peek();
      if (c >= 0 && c != '\n')
        throw QueryError(LineText(line_) + "a CR without LF");
    }
    if (c == '\n') {
      ++pos_;
      ++line_;
    }
    return true;
  }
}

std::vector<CsvRecord> ParseCsv(std::string_view data) {
  std::istringstream in{std::string(data)};
  CsvReader reader(in);
  std::vector<CsvRecord> out;
  CsvRecord rec;
  while (reader.Next(rec)) {
    rec.fields.resize(rec.count);
    out.push_back(rec);
  }
  return out;
}

void WriteCsvField(std::ostream& out, std::string_view text, bool is_null) {
  if (is_null)
    return;
  const bool quote = text.empty() || text.find_first_of(",\"\r\n") != std::string_view::npos;
  if (!quote) {
    out << text;
    return;
  }
  out << '"';
  for (char c : text) {
    if (c == '"')
      out << '"';
    out << c;
  }
  out << '"';
}

// ---- Column definitions -------------------------------------------------------------------------

namespace {

template <class F>
auto WithPrefix(std::string_view prefix, F&& f) {
  try {
    return f();
  } catch (const QueryError&) {
    throw;
  } catch (const std::exception& e) {
    throw QueryError(std::string(prefix) + e.what());
  }
}

// An empty line: one empty unquoted field.
bool BlankRecord(const CsvRecord& rec) {
  return rec.count == 1 && rec.fields[0].text.empty() && !rec.fields[0].quoted;
}

}  // namespace

// The types a CSV field can hold as text.
bool ReadableType(DT t) {
  switch (t) {
    case DT::dtUnknown:
    case DT::dtByteString:
    case DT::dtBlob:
    case DT::dtHBlob:
    case DT::dtHBFile:
    case DT::dtRowSetRef:
    case DT::dtCursorRef:
    case DT::dtRowRef:
    case DT::dtArrayRef:
    case DT::dtParentRowRef:
    case DT::dtObject:
      return false;
    default:
      return true;
  }
}

std::optional<DT> TypeByName(std::string_view name) {
  for (int i = 0; i < kDataTypeCount; ++i) {
    const std::string_view full = kDataTypeNames[static_cast<std::size_t>(i)];
    if (SameText(name, full) || SameText(name, full.substr(2)))
      return static_cast<DT>(i);
  }
  return std::nullopt;
}

std::optional<std::int64_t> ParseInt(std::string_view s) {
  s = TrimBlanks(s);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0 || v > 0x7FFFFFFF)
    return std::nullopt;
  return v;
}

// "Name:Type", "Name:Type(size)" or "Name:Type(precision,scale)", separated by ';'.
std::vector<ColumnDef> ParseColumns(std::string_view text) {
  std::vector<ColumnDef> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find(';', pos);
    if (end == std::string_view::npos)
      end = text.size();
    const std::string_view item = TrimBlanks(text.substr(pos, end - pos));
    pos = end + 1;
    if (item.empty())
      continue;
    const std::size_t colon = item.find(':');
    if (colon == std::string_view::npos || TrimBlanks(item.substr(0, colon)).empty())
      throw QueryError("--columns: \"" + std::string(item) + "\" is not Name:Type");
    ColumnDef def;
    def.name = TrimBlanks(item.substr(0, colon));
    std::string_view type = TrimBlanks(item.substr(colon + 1));
    std::string_view args;
    if (const std::size_t open = type.find('('); open != std::string_view::npos) {
      if (type.back() != ')')
        throw QueryError("--columns: column \"" + def.name + "\": bad type \"" + std::string(type) +
                         "\"");
      args = type.substr(open + 1, type.size() - open - 2);
      type = TrimBlanks(type.substr(0, open));
    }
    std::optional<DT> t = TypeByName(type);
    if (!t || !ReadableType(*t))
      throw QueryError("--columns: column \"" + def.name + "\": bad type \"" + std::string(type) +
                       "\"");
    def.type = *t;
    if (!args.empty()) {
      const std::size_t comma = args.find(',');
      std::optional<std::int64_t> a = ParseInt(args.substr(0, comma));
      std::optional<std::int64_t> b;
      if (comma != std::string_view::npos)
        b = ParseInt(args.substr(comma + 1));
      if (!a || (comma != std::string_view::npos && !b))
        throw QueryError("--columns: column \"" + def.name + "\": bad size \"(" +
                         std::string(args) + ")\"");
      if (b) {
        def.precision = static_cast<std::int32_t>(*a);
        def.scale = static_cast<std::int32_t>(*b);
      } else if (IsStringType(def.type)) {
        def.size = static_cast<std::uint32_t>(*a);
      } else {
        def.precision = static_cast<std::int32_t>(*a);
      }
    }
    for (const ColumnDef& d : out)
      if (SameText(d.name, def.name))
        throw QueryError("--columns: column \"" + def.name + "\" is given twice");
    out.push_back(std::move(def));
  }
  if (out.empty())
    throw QueryError("--columns: no columns");
  return out;
}

void AddColumns(TQvDatSTable& table, const std::vector<ColumnDef>& defs) {
  for (const ColumnDef& d : defs) {
    WithPrefix("--columns: column \"" + d.name + "\": ", [&] {
      TQvDatSColumn& c = table.Columns().Add(d.name, d.type);
      if (d.size)
        c.SetSize(*d.size);
      if (d.precision)
        c.SetPrecision(*d.precision);
      if (d.scale)
        c.SetScale(*d.scale);
    });
  }
}

// ---- Values -------------------------------------------------------------------------------------

// A CSV field as a column value: an empty unquoted field is null. A date-time may also be
// written with the ISO separator "T" ("2020-02-29T13:45:30").
void StoreField(TQvDatSRow& row, std::int32_t column, const CsvField& f) {
  if (f.text.empty() && !f.quoted) {
    row.SetData(column, Variant::Null());
    return;
  }
  const DT t = row.OwnerTable().Columns().ItemsI(column).DataType();
  if ((t == DT::dtDateTime || t == DT::dtDateTimeStamp) && f.text.size() > 10 && f.text[4] == '-' &&
      f.text[7] == '-' && f.text[10] == 'T') {
    std::string text = f.text;
    text[10] = ' ';
    row.SetData(column, Variant::FromUtf8(text));
    return;
  }
  // A GUID may come without its braces.
  if (t == DT::dtGUID && f.text.size() == 36 && f.text[8] == '-' && f.text[13] == '-' &&
      f.text[18] == '-' && f.text[23] == '-') {
    row.SetData(column, Variant::FromUtf8("{" + f.text + "}"));
    return;
  }
  // The common forms go straight into the slot; anything else takes the variant conversion,
  // whose rules (blanks, signs, other notations) decide.
  if (t == DT::dtWideString) {
    thread_local std::u16string wide;
    wide = Utf8ToUtf16(f.text);
    row.SetData(column, wide.data(), static_cast<std::uint32_t>(wide.size()));
    return;
  }
  const char* b = f.text.data();
  const char* e = b + f.text.size();
  if (t == DT::dtInt32) {
    std::int32_t v;
    auto [p, ec] = std::from_chars(b, e, v);
    if (ec == std::errc() && p == e) {
      row.SetData(column, &v, sizeof v);
      return;
    }
  } else if (t == DT::dtDouble && std::all_of(b, e, [](char c) {
               return (c >= '0' && c <= '9') || c == '.' || c == '-';
             })) {
    double v;
    auto [p, ec] = std::from_chars(b, e, v);
    if (ec == std::errc() && p == e) {
      row.SetData(column, &v, sizeof v);
      return;
    }
  }
  row.SetData(column, Variant::FromUtf8(f.text));
}

void LoadCsvRows(TQvDatSTable& table, CsvReader& reader) {
  CsvRecord header;
  if (!reader.Next(header))
    throw QueryError(LineText(1) + "the header line is missing");
  const TQvDatSColumnList& cols = table.Columns();
  // CSV field position -> column index.
  std::vector<std::int32_t> target;
  for (std::size_t k = 0; k < header.count; ++k) {
    const CsvField& f = header.fields[k];
    TQvDatSColumn* c = cols.FindColumn(f.text);
    if (c == nullptr)
      throw QueryError(LineText(header.line) + "unknown column \"" + f.text +
                       "\" (not in --columns)");
    if (std::find(target.begin(), target.end(), c->Index()) != target.end())
      throw QueryError(LineText(header.line) + "column \"" + f.text + "\" appears twice");
    target.push_back(c->Index());
  }
  for (std::int32_t i = 0; i < cols.Count(); ++i)
    if (std::find(target.begin(), target.end(), i) == target.end())
      throw QueryError(LineText(header.line) + "column \"" + cols.ItemsI(i).Name() +
                       "\" of --columns is not in the header");
  auto wrong_count = [&](std::int64_t line, std::size_t found) {
    return QueryError(LineText(line) + "expected " + std::to_string(target.size()) +
                      " fields, found " + std::to_string(found));
  };
  // Empty lines at the end of the file are no rows when a row has several fields (with one
  // column an empty line is a null value): a blank line waits until a later record shows that
  // it was not at the end.
  std::int64_t pending_blank = 0;
  CsvRecord rec;
  while (reader.Next(rec)) {
    if (target.size() > 1 && BlankRecord(rec)) {
      if (pending_blank == 0)
        pending_blank = rec.line;
      continue;
    }
    if (pending_blank != 0)
      throw wrong_count(pending_blank, 1);
    if (rec.count != target.size())
      throw wrong_count(rec.line, rec.count);
    std::unique_ptr<TQvDatSRow> row = table.NewRow(false);
    for (std::size_t k = 0; k < target.size(); ++k) {
      try {
        StoreField(*row, target[k], rec.fields[k]);
      } catch (const std::exception& e) {
        throw QueryError(LineText(rec.line) + "column \"" + cols.ItemsI(target[k]).Name() +
                         "\": " + e.what());
      }
    }
    try {
      table.Rows().Add(std::move(row));
    } catch (const std::exception& e) {
      // A constraint refused the row: its message is given whole.
      throw QueryError(LineText(rec.line) + e.what());
    }
  }
}

// The text of a non-null value of a column of type `t`, in the form the CSV reader takes back:
// numbers in their shortest round-trip digits (a Single as a Single, a BCD without trailing
// fraction zeros), a date-time always with its date and time, a date or a time alone.
std::string FieldText(DT t, const Variant& v) {
  switch (t) {
    case DT::dtSingle:
      return SingleToStr(static_cast<float>(v.ToDouble()));
    case DT::dtBCD:
    case DT::dtFmtBCD:
      return BcdToStr(BcdTrimZeros(v.ToBcd()));
    case DT::dtDateTime:
      return DateTimeText(v.ToDateTime());
    case DT::dtDateTimeStamp: {
      const TSQLTimeStamp ts = v.ToSQLTimeStamp();
      return DateText(ts.Year, ts.Month, ts.Day) + ' ' +
             TimeText(ts.Hour, ts.Minute, ts.Second, static_cast<int>(ts.Fractions));
    }
    case DT::dtDate: {
      int y, mo, d;
      DecodeDate(v.ToDateTime(), y, mo, d);
      return DateText(y, mo, d);
    }
    case DT::dtTime: {
      int h, mi, sec, ms;
      DecodeTime(v.ToDateTime(), h, mi, sec, ms);
      return TimeText(h, mi, sec, ms);
    }
    default:
      return v.ToString();
  }
}

void PrintCsvRow(std::ostream& out, const TQvDatSRow& row, std::span<const DT> types) {
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i > 0)
      out << ',';
    const Variant v = row.GetData(static_cast<std::int32_t>(i));
    if (v.IsNullOrEmpty()) {
      WriteCsvField(out, {}, true);
    } else {
      WriteCsvField(out, FieldText(types[i], v), false);
    }
  }
  out << '\n';
}

void PrintCsvHeader(std::ostream& out, const TQvDatSTable& table) {
  for (std::int32_t i = 0; i < table.Columns().Count(); ++i) {
    if (i > 0)
      out << ',';
    WriteCsvField(out, table.Columns().ItemsI(i).Name(), false);
  }
  out << '\n';
}

}  // namespace qv
