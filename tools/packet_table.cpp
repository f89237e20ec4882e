/*
 * Converts between data packet bytes and tables. ReadPacketFile loads a whole file into
 * zero-padded 8-byte words. PacketToManager parses a packet, adds a table named by its TABLE_NAME
 * parameter, maps each field declaration to a column and loads every row value by value.
 * TableToPacket goes the other way: it maps each column to a packet field and appends each live
 * row's values to a PacketWriter. WritePacketFile writes the bytes through a temporary file that
 * is then renamed. 8-bit text is taken as code page 1252 or as UTF-8 on both paths.
 */
#include "tools/packet_table.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "dsengine/ds_abi.h"
#include "dsengine/ds_packet.h"
#include "dsengine/ds_packet_writer.h"
#include "engine/dats_column.h"
#include "engine/dats_row.h"
#include "platform/rtl/bcd.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/sql_timestamp.h"
#include "platform/rtl/text_convert.h"
#include "tools/csv_reader.h"

namespace qv {
namespace {

using DT = TQvDataType;
using RS = TQvDatSRowState;

// Read by PacketToManager as the table's name and written by TableToPacket with the table's name.
constexpr std::string_view kTableNameParam = "TABLE_NAME";
// Along with UTF-8, the only code page for 8-bit text that PacketToManager accepts.
constexpr std::uint32_t kCodePage1252 = 1252;
// A GUID as text: "{" 8-4-4-4-12 hexadecimal digits "}".
constexpr std::uint32_t kGuidLength = 38;

// A column's packet field: type code, subtype and units; type 0 when the packet has none.
struct FieldTypeOf {
  // Zero means the column has no packet field type; TableToPacket raises QueryError on it.
  std::uint32_t type = 0;
  std::uint32_t sub_type = 0;
  // units1 carries the size of string and byte types and the precision of BCD; units2 carries the
  // BCD scale.
  std::uint32_t units1 = 0;
  std::uint32_t units2 = 0;
};

// ColumnTypeOf maps these back, but not every type round-trips. Currency comes back from a float
// with the money subtype, and a GUID from a 38-character string with the GUID subtype. HBlob comes
// back as Blob. Memo comes back as Memo only from a 1252 packet and as WideMemo otherwise.
FieldTypeOf PacketTypeOf(const TQvDatSColumn& c) {
  const std::uint32_t size = c.Size();
  switch (c.DataType()) {
    case DT::dtBoolean:
      return {DS_TYPE_BOOLEAN};
    case DT::dtSByte:
      return {DS_TYPE_INT8};
    case DT::dtInt16:
      return {DS_TYPE_INT16};
    case DT::dtInt32:
      return {DS_TYPE_INT32};
    case DT::dtInt64:
      return {DS_TYPE_INT64};
    case DT::dtByte:
      return {DS_TYPE_UINT8};
    case DT::dtUInt16:
      return {DS_TYPE_UINT16};
    case DT::dtUInt32:
      return {DS_TYPE_UINT32};
    case DT::dtUInt64:
      return {DS_TYPE_UINT64};
    case DT::dtSingle:
      return {DS_TYPE_SINGLE};
    case DT::dtDouble:
      return {DS_TYPE_FLOAT};
    case DT::dtExtended:
      return {DS_TYPE_EXTENDED};
    case DT::dtCurrency:
      return {DS_TYPE_FLOAT, DS_SUB_MONEY};
    case DT::dtBCD:
    case DT::dtFmtBCD:
      // Precision and scale; the scale is stored as a 32-bit signed number.
      return {c.DataType() == DT::dtBCD ? DS_TYPE_BCD : DS_TYPE_FMTBCD, 0,
              static_cast<std::uint32_t>(c.Precision()), static_cast<std::uint32_t>(c.Scale())};
    case DT::dtDate:
      return {DS_TYPE_DATE};
    case DT::dtTime:
      return {DS_TYPE_TIME};
    case DT::dtDateTime:
      return {DS_TYPE_DATETIME};
    case DT::dtDateTimeStamp:
      return {DS_TYPE_TIMESTAMP};
    case DT::dtAnsiString:
      return {DS_TYPE_STRING, 0, size};
    case DT::dtWideString:
      return {DS_TYPE_WIDESTRING, 0, size};
    case DT::dtByteString:
      return {DS_TYPE_VARBYTES, 0, size};
    case DT::dtGUID:
      return {DS_TYPE_STRING, DS_SUB_GUID, kGuidLength};
    case DT::dtBlob:
    case DT::dtHBlob:
      return {DS_TYPE_BLOB, DS_SUB_BINARY};
    case DT::dtMemo:
    case DT::dtHMemo:
      return {DS_TYPE_BLOB, DS_SUB_MEMO};
    case DT::dtWideMemo:
    case DT::dtWideHMemo:
      return {DS_TYPE_BLOB, DS_SUB_WIDE_MEMO};
    default:
      return {};
  }
}

// memcpy reads a value at any alignment; `p` must have at least sizeof(T) bytes.
template <typename T>
T Load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// Whether a blob subtype holds 8-bit text.
bool IsMemo8(std::uint32_t sub_type) {
  // These three blob subtypes are read as 8-bit text; any other subtype except the wide memo is
  // binary.
  return sub_type == DS_SUB_MEMO || sub_type == DS_SUB_FMT_MEMO || sub_type == DS_SUB_ORA_CLOB;
}

// The column type of a packet field, and its size; false when the table has no such type.
bool ColumnTypeOf(const dsengine::PacketField& f, bool ansi_text, DT& type, std::uint32_t& size) {
  // size stays 0 except for string and byte types, and PacketToManager sets a column size only
  // when it is nonzero.
  size = 0;
  switch (f.decl.type) {
    case DS_TYPE_BOOLEAN:
      type = DT::dtBoolean;
      return true;
    case DS_TYPE_INT8:
      type = DT::dtSByte;
      return true;
    case DS_TYPE_INT16:
      type = DT::dtInt16;
      return true;
    case DS_TYPE_INT32:
      type = DT::dtInt32;
      return true;
    case DS_TYPE_INT64:
      type = DT::dtInt64;
      return true;
    case DS_TYPE_UINT8:
      type = DT::dtByte;
      return true;
    case DS_TYPE_UINT16:
      type = DT::dtUInt16;
      return true;
    case DS_TYPE_UINT32:
      type = DT::dtUInt32;
      return true;
    case DS_TYPE_UINT64:
      type = DT::dtUInt64;
      return true;
    case DS_TYPE_SINGLE:
      type = DT::dtSingle;
      return true;
    case DS_TYPE_FLOAT:
      // One float code serves two column types, and the money subtype selects Currency.
      type = f.decl.sub_type == DS_SUB_MONEY ? DT::dtCurrency : DT::dtDouble;
      return true;
    case DS_TYPE_EXTENDED:
      type = DT::dtExtended;
      return true;
    case DS_TYPE_DATE:
      type = DT::dtDate;
      return true;
    case DS_TYPE_TIME:
      type = DT::dtTime;
      return true;
    case DS_TYPE_DATETIME:
      type = DT::dtDateTime;
      return true;
    case DS_TYPE_BCD:
      type = DT::dtBCD;
      return true;
    case DS_TYPE_FMTBCD:
      type = DT::dtFmtBCD;
      return true;
    case DS_TYPE_TIMESTAMP:
      type = DT::dtDateTimeStamp;
      return true;
    case DS_TYPE_STRING:
      if (f.decl.sub_type == DS_SUB_GUID) {
        type = DT::dtGUID;
        return true;
      }
      // Plain 8-bit strings stay AnsiString in a 1252 packet; from a UTF-8 packet they become
      // WideString.
      type = ansi_text ? DT::dtAnsiString : DT::dtWideString;
      size = f.decl.units1;
      return true;
    case DS_TYPE_BYTES:
    case DS_TYPE_VARBYTES:
      type = DT::dtByteString;
      size = f.decl.units1;
      return true;
    case DS_TYPE_BLOB:
      // The wide memo subtype gives WideMemo, any other non-8-bit subtype gives Blob, and an 8-bit
      // memo gives Memo in a 1252 packet or WideMemo in a UTF-8 one.
      type = f.decl.sub_type == DS_SUB_WIDE_MEMO ? DT::dtWideMemo
             : !IsMemo8(f.decl.sub_type)         ? DT::dtBlob
             : ansi_text                         ? DT::dtMemo
                                                 : DT::dtWideMemo;
      return true;
    case DS_TYPE_WIDESTRING:
      type = DT::dtWideString;
      size = f.decl.units1;
      return true;
    case DS_TYPE_WIDESTRING_BYTES:
      type = DT::dtWideString;
      // units1 is halved to give the column size: 40 gives 20.
      size = f.decl.units1 / 2;
      return true;
    default:
      // PacketToManager turns false into a QueryError naming the field and its type code.
      return false;
  }
}

// The value of row `r` of a packet field as the table takes it. REQUIRES: not blank.
Variant ValueOf(const dsengine::PacketField& f, const dsengine::PacketColumn& c, std::uint64_t r,
                bool ansi_text) {
  // Fixed-width columns hold row r at fixed + r * width. Variable-width ones have no fixed array
  // and are read through offsets and arena in the default branch.
  const std::uint8_t* p = c.fixed != nullptr ? c.fixed + r * c.width : nullptr;
  switch (f.decl.type) {
    case DS_TYPE_BOOLEAN:
      // A boolean is stored as 16 bits, and any nonzero value is true; TableToPacket writes 1 or
      // 0.
      return Variant(Load<std::int16_t>(p) != 0);
    case DS_TYPE_INT8:
      return Variant(Load<std::int8_t>(p));
    case DS_TYPE_INT16:
      return Variant(Load<std::int16_t>(p));
    case DS_TYPE_INT32:
      return Variant(Load<std::int32_t>(p));
    case DS_TYPE_INT64:
      return Variant(static_cast<long long>(Load<std::int64_t>(p)));
    case DS_TYPE_UINT8:
      return Variant(Load<std::uint8_t>(p));
    case DS_TYPE_UINT16:
      return Variant(Load<std::uint16_t>(p));
    case DS_TYPE_UINT32:
      return Variant(Load<std::uint32_t>(p));
    case DS_TYPE_UINT64:
      return Variant(static_cast<unsigned long long>(Load<std::uint64_t>(p)));
    case DS_TYPE_SINGLE:
      return Variant(Load<float>(p));
    case DS_TYPE_FLOAT: {
      const double d = Load<double>(p);
      if (f.decl.sub_type == DS_SUB_MONEY)
        return Variant(Currency::FromDouble(d));
      return Variant(d);
    }
    case DS_TYPE_EXTENDED: {
      long double v = 0;
      // Only 10 bytes are copied into the zeroed long double.
      std::memcpy(&v, p, 10);
      return Variant(v);
    }
    case DS_TYPE_DATE:
      // The 32-bit value becomes the timestamp's Date part with Time zero. TIME below fills the
      // Time part, with kDateDelta as the date.
      return Variant::FromDateTime(TimeStampToDateTime({0, Load<std::int32_t>(p)}));
    case DS_TYPE_TIME:
      return Variant::FromDateTime(TimeStampToDateTime({Load<std::int32_t>(p), kDateDelta}));
    case DS_TYPE_DATETIME:
      // The stored double of milliseconds is rounded to the nearest whole millisecond before
      // conversion.
      return Variant::FromDateTime(TimeStampToDateTime(
          MSecsToTimeStamp(static_cast<std::int64_t>(std::llround(Load<double>(p))))));
    case DS_TYPE_BCD:
    case DS_TYPE_FMTBCD: {
      TBcd bcd;
      std::memcpy(&bcd, p, kBcdBytes);
      return Variant(bcd);
    }
    case DS_TYPE_TIMESTAMP:
      return Variant(Load<TSQLTimeStamp>(p));
    case DS_TYPE_BYTES:
      // Fixed-size bytes always take the column's whole width.
      return Variant::FromBytes(std::span<const std::uint8_t>(p, c.width));
    default: {
      // Variable-width values lie between offsets[r] and offsets[r + 1] in the arena, so offsets
      // has one more entry than rows.
      const std::uint64_t begin = c.offsets[r];
      const std::uint64_t end = c.offsets[r + 1];
      const auto* text = reinterpret_cast<const char*>(c.arena + begin);
      const std::size_t n = static_cast<std::size_t>(end - begin);
      // These three forms hold UTF-16 code units and are read as two bytes per unit.
      const bool wide = f.decl.type == DS_TYPE_WIDESTRING ||
                        f.decl.type == DS_TYPE_WIDESTRING_BYTES ||
                        (f.decl.type == DS_TYPE_BLOB && f.decl.sub_type == DS_SUB_WIDE_MEMO);
      if (f.decl.type == DS_TYPE_VARBYTES)
        return Variant::FromBytes(std::span<const std::uint8_t>(c.arena + begin, n));
      if (!wide) {
        // 8-bit text and blob bytes.
        const bool bytes = f.decl.type == DS_TYPE_BLOB && !IsMemo8(f.decl.sub_type);
        // 8-bit text in a 1252 packet and binary blob bytes go through FromAnsi; 8-bit text in a
        // UTF-8 packet goes through FromUtf8.
        return ansi_text || bytes ? Variant::FromAnsi(std::string(text, n))
                                  : Variant::FromUtf8(std::string_view(text, n));
      }
      // n / 2 units are copied, so a trailing odd byte is dropped.
      std::u16string units(n / 2, u'\0');
      std::memcpy(units.data(), text, units.size() * 2);
      return Variant(std::move(units));
    }
  }
}

}  // namespace

// The stream opens at the end, so tellg gives the size. The words are rounded up: 13 bytes take 2
// words with 3 zero bytes after the data, while file.size keeps 13.
PacketFile ReadPacketFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f)
    throw QueryError("cannot open \"" + path + "\"");
  const std::streamoff size = f.tellg();
  if (size < 0)
    throw QueryError("cannot read \"" + path + "\"");
  PacketFile file;
  file.size = static_cast<std::size_t>(size);
  file.words.assign((file.size + 7) / 8, 0);
  f.seekg(0);
  if (!f.read(reinterpret_cast<char*>(file.words.data()), size))
    throw QueryError("cannot read \"" + path + "\"");
  return file;
}

void PacketToManager(std::span<const std::uint8_t> packet, std::string_view default_name,
                     TQvDatSManager& manager) {
  dsengine::PacketView view;
  try {
    // Parse failures surface as QueryError, the error type the commands report.
    view = dsengine::ParsePacket(packet);
  } catch (const dsengine::PacketError& e) {
    throw QueryError(std::string("invalid packet: ") + e.what());
  }
  // Any code page other than 1252 or UTF-8 is rejected before a table is added to the manager.
  const bool ansi_text = view.code_page == kCodePage1252;
  if (!ansi_text && view.code_page != dsengine::kCodePageUtf8)
    throw QueryError("the packet's 8-bit text is in code page " + std::to_string(view.code_page) +
                     "; only 1252 and 65001 convert");
  std::string name(default_name);
  // A table-level (field 0) string or wide-string TABLE_NAME parameter that is not empty replaces
  // default_name with its raw bytes. A later match overrides an earlier one.
  for (const dsengine::PacketParam& p : view.params) {
    if (p.field_no == 0 && p.name == kTableNameParam &&
        (p.type == DS_PARAM_STRING || p.type == DS_PARAM_WSTRING) && !p.value.empty())
      name.assign(reinterpret_cast<const char*>(p.value.data()), p.value.size());
  }
  TQvDatSTable& t = manager.Tables().Add(name);
  for (const dsengine::PacketField& f : view.fields) {
    DT type{};
    std::uint32_t size = 0;
    // Nested fields (parent not 0) and unmapped types are rejected, so column i of the table is
    // field i of the packet.
    if (f.parent != 0 || !ColumnTypeOf(f, ansi_text, type, size))
      throw QueryError("field \"" + f.name + "\" of type code " + std::to_string(f.decl.type) +
                       " has no column type");
    TQvDatSColumn& c = t.Columns().Add(f.name, type);
    if (size != 0)
      c.SetSize(size);
    // BCD precision and scale come from units1 and units2, the same slots PacketTypeOf writes them
    // to.
    if (type == DT::dtBCD || type == DT::dtFmtBCD) {
      c.SetPrecision(static_cast<std::int32_t>(f.decl.units1));
      c.SetScale(static_cast<std::int32_t>(f.decl.units2));
    }
  }
  TQvDatSLoadState ls;
  // The rows array is reserved once for the packet's row count before loading.
  t.BeginLoadData(ls, TQvDatSHandleMode::lmHavyFetching);
  t.Rows().ReserveLoaded(static_cast<std::size_t>(view.rows));
  for (std::uint64_t r = 0; r < view.rows; ++r) {
    std::unique_ptr<TQvDatSRow> row = t.NewRow(false);
    for (std::size_t i = 0; i < view.fields.size(); ++i) {
      const dsengine::PacketColumn& c = view.columns[i];
      // A null leaves the slot unset, which also keeps ValueOf's no-blank requirement.
      if (!dsengine::IsNullRow(c.null_bits, r))
        row->SetData(static_cast<std::int32_t>(i), ValueOf(view.fields[i], c, r, ansi_text));
    }
    t.Rows().Add(std::move(row));
  }
  // EndLoadData closes the load begun with the same state.
  t.EndLoadData(ls);
}

std::vector<std::uint8_t> TableToPacket(const TQvDatSTable& table) {
  // The writer's code page follows the process ANSI code page: windows-1252 gives 1252, anything
  // else UTF-8. The same choice picks the text form in AppendText below.
  const bool ansi_1252 = AnsiCodePage() == "windows-1252";
  dsengine::PacketWriter w(ansi_1252 ? kCodePage1252 : dsengine::kCodePageUtf8);
  std::vector<DT> types;
  for (std::int32_t i = 0; i < table.Columns().Count(); ++i) {
    const TQvDatSColumn& c = table.Columns().ItemsI(i);
    const FieldTypeOf ft = PacketTypeOf(c);
    if (ft.type == 0)
      throw QueryError("column \"" + c.Name() + "\" of type " +
                       std::string(DataTypeName(c.DataType())) + " has no packet field type");
    try {
      // A field that the writer rejects becomes a QueryError naming the column and its type.
      w.AddField(c.Name(), ft.type, ft.sub_type, ft.units1, ft.units2);
    } catch (const std::invalid_argument& e) {
      throw QueryError("column \"" + c.Name() + "\" of type " +
                       std::string(DataTypeName(c.DataType())) +
                       " does not fit a packet field: " + e.what());
    }
    types.push_back(c.DataType());
  }
  const std::string& name = table.Name();
  // The table name always goes out as an 8-bit string parameter, raw bytes.
  w.AddParam(0, kTableNameParam, DS_PARAM_STRING,
             {reinterpret_cast<const std::uint8_t*>(name.data()), name.size()});
  for (const TQvDatSRow* r : table.Rows().Items()) {
    const RS s = r->RowState();
    // Only inserted, modified and unchanged rows are written; rows in any other state are skipped.
    if (s != RS::rsInserted && s != RS::rsModified && s != RS::rsUnchanged)
      continue;
    for (std::size_t i = 0; i < types.size(); ++i) {
      const Variant v = r->GetData(static_cast<std::int32_t>(i));
      // A null or empty value is written as a null, whatever the column type.
      if (v.IsNullOrEmpty()) {
        w.AppendNull();
        continue;
      }
      switch (types[i]) {
        case DT::dtBoolean:
          // Booleans go out as 1 or 0, which ValueOf reads back as nonzero for true.
          w.AppendInt(v.ToBoolean() ? 1 : 0);
          break;
        case DT::dtUInt64:
          w.AppendUInt64(v.ToUInt64());
          break;
        case DT::dtSByte:
        case DT::dtInt16:
        case DT::dtInt32:
        case DT::dtInt64:
        case DT::dtByte:
        case DT::dtUInt16:
        case DT::dtUInt32:
          w.AppendInt(v.ToInt64());
          break;
        case DT::dtCurrency:
          // Currency is written as a double, matching the money-subtype float of PacketTypeOf.
          w.AppendFloat(v.ToCurrency().ToDouble());
          break;
        case DT::dtSingle:
        case DT::dtDouble:
        case DT::dtExtended:
          w.AppendFloat(v.ToDouble());
          break;
        case DT::dtDate:
          // Date columns write the day part of the timestamp, and time columns its millisecond
          // part.
          w.AppendInt(DateTimeToTimeStamp(v.ToDateTime()).Date);
          break;
        case DT::dtTime:
          w.AppendInt(DateTimeToTimeStamp(v.ToDateTime()).Time);
          break;
        case DT::dtDateTime:
          // Date-times go out as a double of milliseconds, which ValueOf rounds back.
          w.AppendFloat(static_cast<double>(TimeStampToMSecs(DateTimeToTimeStamp(v.ToDateTime()))));
          break;
        case DT::dtBCD:
        case DT::dtFmtBCD: {
          const TBcd bcd = v.ToBcd();
          // BCD and SQL timestamps are written as their raw in-memory bytes, which ValueOf copies
          // back the same way.
          w.AppendRaw({reinterpret_cast<const std::uint8_t*>(&bcd), kBcdBytes});
          break;
        }
        case DT::dtDateTimeStamp: {
          const TSQLTimeStamp ts = v.ToSQLTimeStamp();
          w.AppendRaw({reinterpret_cast<const std::uint8_t*>(&ts), sizeof ts});
          break;
        }
        case DT::dtByteString:
          w.AppendBytes(v.Bytes());
          break;
        case DT::dtBlob:
        case DT::dtHBlob: {
          const std::string bytes = v.ToAnsiString();
          w.AppendBytes({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
          break;
        }
        case DT::dtAnsiString:
        case DT::dtMemo:
        case DT::dtHMemo:
        case DT::dtGUID:
          // 8-bit text is written in the writer's code page: ANSI bytes for 1252, UTF-16 converted
          // to UTF-8 otherwise.
          w.AppendText(ansi_1252 ? v.ToAnsiString() : Utf16ToUtf8(v.ToUnicodeString()));
          break;
        case DT::dtWideMemo:
        case DT::dtWideHMemo: {
          const std::u16string units = v.ToUnicodeString();
          // Wide memos are written as raw UTF-16 bytes, two per unit.
          w.AppendBytes({reinterpret_cast<const std::uint8_t*>(units.data()), units.size() * 2});
          break;
        }
        default:
          // The remaining types, such as WideString, go through AppendWide.
          w.AppendWide(v.ToUnicodeString());
          break;
      }
    }
    // Each row gets exactly one append per column, in column order, before EndRow.
    w.EndRow();
  }
  return w.Finish();
}

void WritePacketFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  // The bytes go to path + ".tmp" first, and only a complete, flushed write is renamed to `path`.
  // On any failure the temporary file is removed.
  const std::string work = path + ".tmp";
  {
    std::ofstream f(work, std::ios::binary | std::ios::trunc);
    if (!f)
      throw QueryError("cannot create \"" + work + "\"");
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
    f.flush();
    if (!f) {
      std::remove(work.c_str());
      throw QueryError("cannot write \"" + work + "\"");
    }
  }
  if (std::rename(work.c_str(), path.c_str()) != 0) {
    std::remove(work.c_str());
    throw QueryError("cannot replace \"" + path + "\"");
  }
}

}  // namespace qv
