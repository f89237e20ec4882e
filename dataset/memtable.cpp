/*
 * Implements the memory table, a dataset whose data sits in its own data manager. The constructor
 * sets the table's option defaults and the options container takes the manager's options as its
 * parent. Optional parameters live in a one-row table named kOptionalParams inside that manager,
 * with one column per parameter: GetOptionalParam reads row 0 and SetOptionalParam adds the column
 * and writes it there. AppendData and SetOptionalParam bump change_count_ when they change data,
 * and the XML accessors go through an in-memory stream.
 */
#include "dataset/memtable.h"

#include "support/exception.h"

namespace qv {

namespace {

// Table name inside the dataset's data manager; the table holds one column per parameter and at
// most one row.
constexpr std::string_view kOptionalParams = "_FD_OPTIONAL_PARAMS";

// Picks the column type for a new parameter. Both string kinds give dtWideMemo, both 64-bit kinds
// give dtInt64 so unsigned values share the signed type, and any kind not listed falls back to
// dtBlob.
TQvDataType ParamDataType(const Variant& v) {
  using K = VariantKind;
  switch (v.Kind()) {
    case K::kInt16:
      return TQvDataType::dtInt16;
    case K::kInt32:
      return TQvDataType::dtInt32;
    case K::kSingle:
      return TQvDataType::dtSingle;
    case K::kDouble:
      return TQvDataType::dtDouble;
    case K::kCurrency:
      return TQvDataType::dtCurrency;
    case K::kDate:
      return TQvDataType::dtDateTime;
    case K::kAnsiString:
    case K::kUnicodeString:
      return TQvDataType::dtWideMemo;
    case K::kBoolean:
      return TQvDataType::dtBoolean;
    case K::kInt8:
      return TQvDataType::dtSByte;
    case K::kUInt8:
      return TQvDataType::dtByte;
    case K::kUInt16:
      return TQvDataType::dtUInt16;
    case K::kUInt32:
      return TQvDataType::dtUInt32;
    case K::kInt64:
    case K::kUInt64:
      return TQvDataType::dtInt64;
    case K::kBcd:
      return TQvDataType::dtFmtBCD;
    case K::kSQLTimeStamp:
      return TQvDataType::dtDateTimeStamp;
    case K::kInterval:
      return TQvDataType::dtTimeIntervalFull;
    default:
      return TQvDataType::dtBlob;
  }
}

// Recreates a column with the same name, type, size, precision and scale; no other column property
// is carried over.
void CopyColumnShape(const TQvDatSColumn& from, TQvDatSTable& to) {
  TQvDatSColumn& c = to.Columns().Add(from.Name(), from.DataType());
  c.SetSize(from.Size());
  c.SetPrecision(from.Precision());
  c.SetScale(from.Scale());
}

}  // namespace

TQvCustomMemTable::TQvCustomMemTable(TComponent* owner) : TQvAdaptedDataSet(owner) {
  FetchOptions().SetMode(TQvFetchMode::fmAll);
  ResourceOptions().SetSilentMode(true);
  UpdateOptions().SetCheckRequired(false);
  UpdateOptions().SetAutoCommitUpdates(true);
}

TQvCustomMemTable::~TQvCustomMemTable() {
  Destroying();
  // Close's exceptions are swallowed so the destructor never throws.
  try {
    Close();
  } catch (...) {
  }
}

IntfPtr<IQvStanOptions> TQvCustomMemTable::CreateOptions() {
  IntfPtr<IQvStanOptions> parent = ManagerOptions();
  // The lambda holds its own copy of the manager options pointer and hands it out as the
  // container's parent.
  return IntfPtr<IQvStanOptions>(TQvOptionsContainer::Create(
      this, [parent] { return parent; }, OptionsClassOf<TQvBottomResourceOptions>(),
      OptionsClassOf<TQvBottomUpdateOptions>(), OptionsClassOf<TQvFetchOptions>()));
}

TQvDatSTable* TQvCustomMemTable::OptionalParamsTable() const {
  // Yields nullptr when the manager has no such table; the found item is cast to a table
  // unchecked.
  return static_cast<TQvDatSTable*>(DatSManager()->Tables().FindName(kOptionalParams));
}

Variant TQvCustomMemTable::GetOptionalParam(std::string_view name) const {
  TQvDatSTable* t = OptionalParamsTable();
  // A missing table or any row count other than exactly one, such as a structure-only table with
  // no row, answers an unassigned variant.
  if (t == nullptr || t->Rows().Count() != 1)
    return Variant();
  TQvDatSColumn* c = t->Columns().FindColumn(name);
  if (c == nullptr)
    return Variant();
  return t->Rows().GetItemsI(0).GetData(*c);
}

void TQvCustomMemTable::SetOptionalParam(std::string_view name, const Variant& value,
                                         bool include_in_delta) {
  (void)include_in_delta;
  TQvDatSManager& manager = *DatSManager();
  TQvDatSTable* t = OptionalParamsTable();
  // The table is created lazily on the first set.
  if (t == nullptr)
    t = &manager.Tables().Add(kOptionalParams);
  // An existing column keeps its type even when the new value's kind differs; only its value is
  // overwritten.
  if (t->Columns().FindColumn(name) == nullptr) {
    if (t->Rows().Count() > 0) {
      // A table with rows takes no new column: build the new shape and move the row over.
      std::vector<Variant> values;
      // Only row 0 is carried over, its values collected by column position so they line up with
      // the copied shape.
      const TQvDatSRow& old_row = t->Rows().GetItemsI(0);
      for (std::int32_t i = 0; i < t->Columns().Count(); ++i)
        values.push_back(old_row.GetData(i));
      auto fresh =
          std::make_unique<TQvDatSTable>(manager.Tables().BuildUniqueName(kOptionalParams));
      for (std::int32_t i = 0; i < t->Columns().Count(); ++i)
        CopyColumnShape(t->Columns().ItemsI(i), *fresh);
      fresh->Columns().Add(name, ParamDataType(value));
      // Placeholder for the new column, filled by the SetData below.
      values.emplace_back();
      // The old row's values were copied out above, so nothing reads the old table after this; the
      // name is free only once it is removed.
      manager.Tables().Remove(*t);
      fresh->SetName(kOptionalParams);
      t = &manager.Tables().ItemsI(manager.Tables().Add(std::move(fresh)));
      t->Rows().Add(Variant::Array(std::move(values)));
    } else {
      t->Columns().Add(name, ParamDataType(value));
    }
  }
  // A table loaded from a structure-only file has its columns and no row.
  if (t->Rows().Count() == 0)
    t->Rows().Add(Variant::Array({}));
  TQvDatSRow& row = t->Rows().GetItemsI(0);
  row.BeginEdit();
  // If SetData throws, the edit is cancelled before rethrowing, so the row is not left in edit
  // state.
  try {
    row.SetData(name, value);
  } catch (...) {
    row.CancelEdit();
    throw;
  }
  row.EndEdit();
  ++change_count_;  // saved with the data at close
}

void TQvCustomMemTable::AppendData(const TQvDataSetReference& data, bool hit_eof) {
  // Closed, only DataTable is used; open, only DataView is used, and each side ignores the other
  // member.
  if (!Active()) {
    if (data.DataTable != nullptr)
      AttachTable(data.DataTable, nullptr);
  } else if (data.DataView != nullptr) {
    CheckBrowseMode();
    // The rows are taken first: appending a dataset's own rows must not walk the rows it adds.
    const std::vector<TQvDatSRow*> rows = data.DataView->Rows().Vector();
    FTable->ImportRows(rows);
    // Importing an empty view leaves the change count untouched.
    if (!rows.empty())
      ++change_count_;
    // Re-applies the filter so the record buffers see the imported rows.
    Refilter(false);
  }
  // Only ever sets the flag; passing false keeps an earlier true.
  if (hit_eof)
    FSourceEOF = true;
}

std::string TQvCustomMemTable::XMLData() {
  TMemoryStream stream;
  SaveToStream(stream, TQvStorageFormat::sfXML);
  const std::span<const std::byte> bytes = stream.Bytes();
  // The stream's bytes are copied verbatim; no text conversion happens.
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void TQvCustomMemTable::SetXMLData(std::string_view value) {
  TMemoryStream stream;
  stream.WriteBuffer(value.data(), static_cast<std::int64_t>(value.size()));
  // Rewinds after writing so the load reads from the first byte.
  stream.SetPosition(0);
  LoadFromStream(stream, TQvStorageFormat::sfXML);
}

}  // namespace qv
