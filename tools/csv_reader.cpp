#include "tools/csv_reader.h"

#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "engine/dats_column.h"
#include "engine/dats_row.h"
#include "engine/dats_table.h"
#include "platform/rtl/bcd.h"
#include "platform/rtl/currency.h"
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

CsvReader::CsvReader(std::istream& in, std::size_t buffer_size)
    : in_(in), buf_(std::max<std::size_t>(buffer_size, 1)) {}

bool CsvReader::Fill() {
  if (eof_)
    return false;
  if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  if (end_ == buf_.size())
    buf_.resize(buf_.size() * 2);  // one record fills the whole buffer
  in_.read(buf_.data() + end_, static_cast<std::streamsize>(buf_.size() - end_));
  const auto got = static_cast<std::size_t>(in_.gcount());
  end_ += got;
  if (got == 0 || !in_)
    eof_ = true;
  return got > 0;
}

namespace {

// The bytes that end a run of plain characters in an unquoted field.
constexpr std::array<bool, 256> kUnquotedStop = [] {
  std::array<bool, 256> t{};
  t[','] = t['\n'] = t['\r'] = t['"'] = true;
  return t;
}();

bool AllAscii(const char* b, const char* e) {
  unsigned char bits = 0;
  for (; b < e; ++b)
    bits |= static_cast<unsigned char>(*b);
  return bits < 0x80;
}

}  // namespace

// Scans one record from pos_ without moving pos_ or line_ until it is complete, so that a record
// cut off by the end of the buffer is scanned again once more bytes are in. Quoted fields keep
// their doubled quotes until then: they are undone in place only when the record is complete.
bool CsvReader::ParseRecord(CsvRecord& rec) {
  char* p = buf_.data() + pos_;
  char* const e = buf_.data() + end_;
  std::int64_t line = line_;
  rec.line = line_;
  rec.count = 0;
  escaped_.clear();
  for (;;) {  // one field per pass
    if (rec.fields.size() <= rec.count)
      rec.fields.emplace_back();
    CsvField& f = rec.fields[rec.count];
    if (p < e && *p == '"') {
      const std::int64_t start_line = line;
      char* const b = ++p;
      bool doubled = false;
      for (;;) {
        auto* q = static_cast<char*>(std::memchr(p, '"', static_cast<std::size_t>(e - p)));
        if (q == nullptr) {
          if (!eof_)
            return false;
          throw QueryError(LineText(start_line) + "a quoted field is not closed");
        }
        line += std::count(p, q, '\n');
        p = q + 1;
        if (p == e && !eof_)
          return false;  // the next byte decides between a doubled and a closing quote
        if (p < e && *p == '"') {
          doubled = true;
          ++p;
          continue;
        }
        break;
      }
      f.text = std::string_view(b, static_cast<std::size_t>(p - 1 - b));
      f.quoted = true;
      if (doubled)
        escaped_.push_back(rec.count);
      if (p < e && *p != ',' && *p != '\n' && *p != '\r')
        throw QueryError(LineText(line) + "unexpected text after a closing quote");
    } else {
      char* s = p;
      unsigned char bits = 0;
      while (s < e && !kUnquotedStop[static_cast<unsigned char>(*s)]) {
        bits |= static_cast<unsigned char>(*s);
        ++s;
      }
      if (s == e && !eof_)
        return false;
      if (s < e && *s == '"')
        throw QueryError(LineText(line) + "a quote inside an unquoted field");
      f.text = std::string_view(p, static_cast<std::size_t>(s - p));
      f.quoted = false;
      f.ascii = bits < 0x80;
      p = s;
    }
    if (f.quoted)
      f.ascii = AllAscii(f.text.data(), f.text.data() + f.text.size());
    if (!f.ascii && !IsWellFormedUtf8(f.text))
      throw QueryError(LineText(line) + "the text is not valid UTF-8");
    ++rec.count;
    if (p == e && !eof_)
      return false;
    if (p < e && *p == ',') {
      ++p;
      continue;
    }
    if (p < e && *p == '\r') {
      ++p;
      if (p == e && !eof_)
        return false;
      if (p < e && *p != '\n')
        throw QueryError(LineText(line) + "a CR without LF");
    }
    if (p < e && *p == '\n') {
      ++p;
      ++line;
    }
    break;
  }
  pos_ = static_cast<std::size_t>(p - buf_.data());
  line_ = line;
  for (std::size_t k : escaped_) {
    CsvField& f = rec.fields[k];
    char* w = const_cast<char*>(f.text.data());  // points into buf_
    const char* r = w;
    const char* const end = r + f.text.size();
    char* const b = w;
    while (r < end) {
      const char c = *r++;
      *w++ = c;
      if (c == '"')
        ++r;  // the second quote of a pair
    }
    f.text = std::string_view(b, static_cast<std::size_t>(w - b));
  }
  return true;
}

bool CsvReader::Next(CsvRecord& rec) {
  if (!started_) {
    started_ = true;
    while (end_ - pos_ < 3 && Fill()) {
    }
    // A UTF-8 byte order mark before the first record is skipped.
    if (pos_ < end_ && buf_[pos_] == '\xEF') {
      const char bom[3] = {'\xEF', '\xBB', '\xBF'};
      std::size_t k = 0;
      while (k < 3 && pos_ < end_ && buf_[pos_] == bom[k]) {
        ++pos_;
        ++k;
      }
      if (k != 3)
        throw QueryError(LineText(1) + "the text is not valid UTF-8");
    }
  }
  for (;;) {
    if (pos_ == end_ && !Fill())
      return false;
    if (ParseRecord(rec))
      return true;
    Fill();  // the record runs past the buffer: scan it again with more bytes
  }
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

namespace {

// `text` as UTF-16 in `wide` (reused from field to field): ASCII is widened byte by byte;
// anything else goes through the converter, which puts U+FFFD for ill-formed sequences.
std::u16string_view WidenUtf8(std::string_view text, bool ascii, std::u16string& wide) {
  wide.resize(text.size());  // never more UTF-16 units than UTF-8 bytes
  if (ascii) {
    std::copy(text.begin(), text.end(), wide.begin());
    return wide;
  }
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(wide.data()), static_cast<int32_t>(wide.size()),
                       &length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr,
                       &status);
  if (U_FAILURE(status))
    throw std::runtime_error("UTF-8 conversion failed");
  return std::u16string_view(wide.data(), static_cast<std::size_t>(length));
}

// StoreField with the column's type resolved by the caller; `wide` is scratch space.
void StoreTyped(TQvDatSRow& row, std::int32_t column, DT t, const CsvField& f,
                std::u16string& wide) {
  if (f.text.empty() && !f.quoted) {
    row.SetData(column, Variant::Null());
    return;
  }
  // The common forms go straight into the slot; anything else takes the variant conversion,
  // whose rules (blanks, signs, other notations) decide.
  if (t == DT::dtWideString) {
    const std::u16string_view w = WidenUtf8(f.text, f.ascii, wide);
    row.SetData(column, w.data(), static_cast<std::uint32_t>(w.size()));
    return;
  }
  if ((t == DT::dtDateTime || t == DT::dtDateTimeStamp) && f.text.size() > 10 && f.text[4] == '-' &&
      f.text[7] == '-' && f.text[10] == 'T') {
    std::string text(f.text);
    text[10] = ' ';
    StoreTyped(row, column, t, CsvField{text, f.quoted, f.ascii}, wide);
    return;
  }
  // A currency or a date-time text that the value conversion would read the same way is
  // stored in the slot's form without the round trip through a variant.
  if (t == DT::dtCurrency && f.ascii) {
    Currency c;
    if (Currency::TryFromString(f.text, c)) {
      const std::int64_t raw = c.Raw();
      row.SetData(column, &raw, sizeof raw);
      return;
    }
  } else if (t == DT::dtDateTime && f.ascii) {
    TDateTime dt = 0;
    if (TryStrToDateTime(f.text, dt)) {
      const auto ms = static_cast<double>(TimeStampToMSecs(DateTimeToTimeStamp(dt)));
      row.SetData(column, &ms, sizeof ms);
      return;
    }
  }
  // A GUID may come without its braces.
  if (t == DT::dtGUID && f.text.size() == 36 && f.text[8] == '-' && f.text[13] == '-' &&
      f.text[18] == '-' && f.text[23] == '-') {
    row.SetData(column, Variant::FromUtf8("{" + std::string(f.text) + "}"));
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

}  // namespace

// A CSV field as a column value: an empty unquoted field is null. A date-time may also be
// written with the ISO separator "T" ("2020-02-29T13:45:30").
void StoreField(TQvDatSRow& row, std::int32_t column, const CsvField& f) {
  std::u16string wide;
  StoreTyped(row, column, row.OwnerTable().Columns().ItemsI(column).DataType(), f, wide);
}

std::uint64_t FileSizeHint(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

namespace {

// Reads the header, then each record into a new row of `table` that `on_row(row, line)` takes;
// `on_header(fields)` learns the field count first.
template <class OnHeader, class OnRow>
void ForEachCsvRow(TQvDatSTable& table, CsvReader& reader, OnHeader on_header, OnRow on_row) {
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
      throw QueryError(LineText(header.line) + "unknown column \"" + std::string(f.text) +
                       "\" (not in --columns)");
    if (std::find(target.begin(), target.end(), c->Index()) != target.end())
      throw QueryError(LineText(header.line) + "column \"" + std::string(f.text) +
                       "\" appears twice");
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
  std::vector<DT> types;
  for (std::int32_t index : target)
    types.push_back(cols.ItemsI(index).DataType());
  on_header(target.size());
  std::u16string wide;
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
        StoreTyped(*row, target[k], types[k], rec.fields[k], wide);
      } catch (const std::exception& e) {
        throw QueryError(LineText(rec.line) + "column \"" + cols.ItemsI(target[k]).Name() +
                         "\": " + e.what());
      }
    }
    on_row(std::move(row), rec.line);
  }
}

}  // namespace

void LoadCsvRows(TQvDatSTable& table, CsvReader& reader, std::uint64_t size_hint) {
  ForEachCsvRow(
      table, reader,
      [&](std::size_t fields) {
        if (size_hint > 0 && fields > 0)
          table.Rows().ReserveLoaded(static_cast<std::size_t>(
              std::min<std::uint64_t>(size_hint / fields, std::uint64_t{1} << 24)));
      },
      [&](std::unique_ptr<TQvDatSRow> row, std::int64_t line) {
        try {
          table.Rows().Add(std::move(row));
        } catch (const std::exception& e) {
          // A constraint refused the row: its message is given whole.
          throw QueryError(LineText(line) + e.what());
        }
      });
}

void ReadCsvRows(TQvDatSTable& table, CsvReader& reader, const CsvRowSink& sink) {
  ForEachCsvRow(
      table, reader, [](std::size_t) {}, sink);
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
