// Field definitions from the table's columns, the field-to-column map, and the value exchange
// between the framework's field buffers and the engine's rows.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "dataset/dataset.h"
#include "engine/dats_types.h"
#include "platform/rtl/float_text.h"
#include "platform/rtl/format.h"
#include "platform/rtl/guid.h"
#include "support/exception.h"

namespace qv {

namespace {

using DT = TQvDataType;
using DS = TDataSetState;

// The engine's blob types plus XML. GetFieldData leaves their bytes to GetBlobData, and
// SetFieldData does not cut them to the column size.
bool IsFieldBlobType(DT t) {
  return IsBlobType(t) || t == DT::dtXML;
}

// Trailing blanks of a fixed-length value.
template <class C>
std::size_t TrimmedLength(const C* p, std::size_t n) {
  // Steps back while the last unit is a blank. For example "ab  " with n = 4 gives 2, and an
  // all-blank value gives 0, which a later StrsEmpty2Null check can turn into null.
  while (n > 0 && p[n - 1] == C(' '))
    --n;
  return n;
}

}  // namespace

// ---- Field definitions ------------------------------------------------------------------------

void TQvDataSet::AddFieldDefsOfTable(TQvDatSTable& table, TFieldDefs& defs,
                                     std::vector<std::int32_t>& path,
                                     std::vector<const TQvDatSTable*>& chain) {
  // Adds one definition to `defs` and one FColumns entry (column, column index, `path` of nested
  // indexes) for each non-internal column. Row and array references recurse into their nested
  // table with the child definitions. FColumns is therefore filled depth-first, parent before
  // children.
  const TQvFormatOptions& fmt = FormatOptions();
  const bool check_read_only = UpdateOptions().CheckReadOnly();
  TQvDatSColumnList& columns = table.Columns();
  for (std::int32_t i = 0; i < columns.Count(); ++i) {
    TQvDatSColumn& col = columns.ItemsI(i);
    const TQvDataAttributes attrs = col.ActualAttributes();
    if (attrs.Contains(TQvDataAttribute::caInternal))
      continue;
    std::string name = col.Name();
    // The top-level FieldDefs and, inside a nested table, the child defs are both checked. A clash
    // on "Name" tries "Name_1", then "Name_2", and so on.
    for (int k = 1;
         FieldDefs().Find(name) != nullptr || (&defs != &FieldDefs() && defs.Find(name) != nullptr);
         ++k)
      name = Format("%s_%d", {col.Name(), k});
    FieldDefShape shape =
        fmt.ColumnDef2FieldDef(col.DataType(), col.Size(), attrs, col.Scale(), col.Precision());
    std::int32_t size = static_cast<std::int32_t>(shape.size);
    // A BCD shape with no size but a positive scale takes the scale as its size.
    if ((shape.field_type == TFieldType::ftBCD || shape.field_type == TFieldType::ftFMTBcd) &&
        size == 0 && shape.scale > 0)
      size = shape.scale;
    TQvDatSTable* nested = nullptr;
    if (col.DataType() == DT::dtRowRef || col.DataType() == DT::dtArrayRef) {
      nested = col.NestedTable();
      if (nested != nullptr) {
        // A relation that leads back into a table on the way down would never end.
        if (std::find(chain.begin(), chain.end(), nested) != chain.end())
          ThrowQvError(kLayersDS, {col.Name()}, 36);
        // The size of a reference field is the number of child fields it will get, i.e. the nested
        // table's non-internal columns.
        size = 0;
        for (std::int32_t k = 0; k < nested->Columns().Count(); ++k) {
          if (!nested->Columns().ItemsI(k).ActualAttributes().Contains(
                  TQvDataAttribute::caInternal))
            ++size;
        }
      }
    }
    // In ClientDataSet-compatible mode the blob-like field types get size 0 whatever the column
    // declared.
    if (fmt.ClientDataSetCompatibility()) {
      switch (shape.field_type) {
        case TFieldType::ftBlob:
        case TFieldType::ftMemo:
        case TFieldType::ftGraphic:
        case TFieldType::ftFmtMemo:
        case TFieldType::ftDBaseOle:
        case TFieldType::ftTypedBinary:
        case TFieldType::ftOraBlob:
        case TFieldType::ftOraClob:
        case TFieldType::ftWideMemo:
          size = 0;
          break;
        default:
          break;
      }
    }
    // Computed before the push_back below, so FieldNo equals the 1-based position of this column's
    // FColumns entry. Readers and writers index FColumns with FieldNo - 1.
    const auto field_no = static_cast<std::int32_t>(FColumns.size()) + 1;
    TFieldDef& def = defs.AddFieldDef(name, shape.field_type, size, field_no);
    def.SetPrecision(shape.precision);
    def.SetInternalCalcField(attrs.Contains(TQvDataAttribute::caCalculated));
    TFieldAttributes fa;
    if (!col.AllowDBNull())
      fa += TFieldAttribute::faRequired;
    if (col.ReadOnly() && check_read_only)
      fa += TFieldAttribute::faReadonly;
    if (attrs.Contains(TQvDataAttribute::caUnnamed))
      fa += TFieldAttribute::faUnNamed;
    if (attrs.Contains(TQvDataAttribute::caFixedLen))
      fa += TFieldAttribute::faFixed;
    def.SetAttributes(fa);
    // The parent's entry is pushed before its children are added by the recursion.
    FColumns.push_back({&col, i, path});
    if (nested != nullptr) {
      // `path` and `chain` grow only for the recursive call and are popped afterwards, so the next
      // sibling sees its own level's state.
      path.push_back(i);
      chain.push_back(nested);
      AddFieldDefsOfTable(*nested, def.ChildDefs(), path, chain);
      chain.pop_back();
      path.pop_back();
    }
  }
}

void TQvDataSet::InternalInitFieldDefs() {
  // GetFieldColumn's one-entry cache is reset with the map, otherwise it could return a column
  // pointer from the old table.
  FieldDefs().Clear();
  FColumns.clear();
  FLastField = nullptr;
  FLastColumn = nullptr;
  if (FTable == nullptr)
    return;
  std::vector<std::int32_t> path;
  // The chain starts with the root table, so a nested reference back to it is also rejected.
  std::vector<const TQvDatSTable*> chain{FTable};
  AddFieldDefsOfTable(*FTable, FieldDefs(), path, chain);
  FieldDefs().SetUpdated(true);
}

void TQvDataSet::CheckColumnMap() {
  // The definitions may belong to another table: the map must name this table's columns.
  bool same = !FColumns.empty() || FTable->Columns().Count() == 0;
  std::int32_t n = 0;
  // The map matches when its entries are exactly this table's non-internal columns, in order, with
  // empty paths. Matching entries are rebound to this table's column objects. For example, columns
  // A, internal B, C need entries with indexes 0 and 2 and nothing more. Any nested entry or extra
  // entry forces a rebuild.
  for (std::int32_t i = 0; same && i < FTable->Columns().Count(); ++i) {
    TQvDatSColumn& col = FTable->Columns().ItemsI(i);
    if (col.ActualAttributes().Contains(TQvDataAttribute::caInternal))
      continue;
    if (n >= static_cast<std::int32_t>(FColumns.size()) ||
        FColumns[static_cast<std::size_t>(n)].FColumnIndex != i ||
        !FColumns[static_cast<std::size_t>(n)].FPath.empty()) {
      same = false;
      break;
    }
    FColumns[static_cast<std::size_t>(n)].FColumn = &col;
    ++n;
  }
  if (!same || n != static_cast<std::int32_t>(FColumns.size())) {
    // The definitions are marked not updated before they are rebuilt from this table.
    FieldDefs().SetUpdated(false);
    InternalInitFieldDefs();
  }
}

void TQvDataSet::SetFieldAttributesFromColumns() {
  // Acts only when DefaultFields() holds. It copies origin, default expression, provider flags,
  // auto-generate kind and read-only state from each field's column.
  if (!DefaultFields())
    return;
  const bool check_read_only = UpdateOptions().CheckReadOnly();
  for (const auto& f : Fields()) {
    TQvDatSColumn* col = GetFieldColumn(*f);
    if (col == nullptr)
      continue;
    f->SetOrigin(col->ActualOriginColName());
    f->SetDefaultExpression(col->Expression());
    const TQvDataOptions opts = col->ActualOptions();
    TProviderFlags pf;
    if (opts.Contains(TQvDataOption::coInUpdate))
      pf += TProviderFlag::pfInUpdate;
    if (opts.Contains(TQvDataOption::coInWhere))
      pf += TProviderFlag::pfInWhere;
    if (opts.Contains(TQvDataOption::coInKey))
      pf += TProviderFlag::pfInKey;
    f->SetProviderFlags(pf);
    const TQvDataAttributes a = col->ActualAttributes();
    // Only fields still at arNone are changed. The second check can override the first: an autoinc
    // column that also has caDefault, or lacks caBase, ends as arDefault.
    if (f->AutoGenerateValue() == TAutoRefreshFlag::arNone) {
      if (a.Contains(TQvDataAttribute::caAutoInc))
        f->SetAutoGenerateValue(TAutoRefreshFlag::arAutoInc);
      if (a.ContainsAny({TQvDataAttribute::caROWID, TQvDataAttribute::caDefault,
                         TQvDataAttribute::caRowVersion, TQvDataAttribute::caCalculated,
                         TQvDataAttribute::caVolatile, TQvDataAttribute::caExpr}) ||
          !a.Contains(TQvDataAttribute::caBase))
        f->SetAutoGenerateValue(TAutoRefreshFlag::arDefault);
    }
    if (check_read_only && opts.Contains(TQvDataOption::coReadOnly))
      f->SetReadOnly(true);
  }
  // Records that the column attributes have been applied to the fields.
  FFlags += TQvDataSetFlag::dfColumnAttributesUpdated;
}

std::unique_ptr<TField> TQvDataSet::CreateFieldOfType(TFieldType type) {
  // Four field types get this layer's own classes; every other type is created by the base
  // dataset.
  switch (type) {
    case TFieldType::ftAutoInc:
      return std::make_unique<TQvAutoIncField>(this);
    case TFieldType::ftFmtMemo:
      return std::make_unique<TWideMemoField>(this, TFieldType::ftFmtMemo);
    case TFieldType::ftParadoxOle:
    case TFieldType::ftOraInterval:
      return std::make_unique<TQvSQLTimeIntervalField>(this);
    case TFieldType::ftDBaseOle:
      return std::make_unique<TQvXMLField>(this);
    default:
      return TDataSet::CreateFieldOfType(type);
  }
}

// ---- Field and column map ---------------------------------------------------------------------

TQvDatSColumn* TQvDataSet::GetFieldColumn(const TField& field) const {
  // A one-entry cache keyed by the field's address; it holds the last result, null included.
  if (FLastField == &field)
    return FLastColumn;
  std::int32_t no = field.FieldNo();
  // A field without a FieldNo is looked up by name in the definitions. A calc-area field has no
  // column.
  if (no <= 0) {
    if (field.IsCalcArea())
      return nullptr;
    TFieldDef* def = const_cast<TQvDataSet*>(this)->FieldDefs().Find(field.FieldName());
    no = def != nullptr ? def->FieldNo() : 0;
  }
  TQvDatSColumn* col = nullptr;
  if (no > 0 && no <= static_cast<std::int32_t>(FColumns.size()))
    col = FColumns[static_cast<std::size_t>(no - 1)].FColumn;
  FLastField = &field;
  FLastColumn = col;
  return col;
}

TField* TQvDataSet::GetColumnField(const TQvDatSColumn& column) const {
  // Linear search by column address; the position plus one is the FieldNo. Fields at that position
  // is tried first, then FieldByNumber.
  for (std::size_t i = 0; i < FColumns.size(); ++i) {
    if (FColumns[i].FColumn != &column)
      continue;
    const auto no = static_cast<std::int32_t>(i) + 1;
    if (no <= Fields().Count() && Fields()[no - 1].FieldNo() == no)
      return &Fields()[no - 1];
    return Fields().FieldByNumber(no);
  }
  return nullptr;
}

std::byte* TQvDataSet::GetActiveRecBuf() const {
  // A forced record buffer takes precedence over the state-based choice.
  if (FForceRecBuffer != nullptr)
    return FForceRecBuffer;
  switch (State()) {
    case DS::dsBrowse:
    case DS::dsEdit:
    case DS::dsInsert:
    case DS::dsNewValue:
    case DS::dsOldValue:
    case DS::dsCurValue:
    case DS::dsBlockRead:
      return ActiveBuffer();
    case DS::dsSetKey:
      return KeyBuffer() != nullptr ? KeyBuffer()->Data.get() : nullptr;
    case DS::dsCalcFields:
    case DS::dsInternalCalc:
      return CalcBuffer();
    case DS::dsFilter:
      return TempBuffer();
    default:
      return nullptr;
  }
}

TQvDatSRow* TQvDataSet::ColumnRow(TQvDatSRow* row, const TQvColMapItem& item) const {
  // Follows FPath through nested rows. A top-level column has an empty path and gets `row` itself;
  // a missing nested row on the way gives null.
  for (std::int32_t index : item.FPath) {
    if (row == nullptr)
      return nullptr;
    row = row->GetNestedRow(index);
  }
  return row;
}

// ---- Reading ----------------------------------------------------------------------------------

bool TQvDataSet::GetFieldData(const TField& field, std::span<std::byte> out) const {
  // Returning false reports the value as null or unavailable.
  std::byte* buffer = GetActiveRecBuf();
  if (buffer == nullptr)
    return false;
  if (field.IsCalcArea())
    return ReadCalcField(buffer, field, out);
  const std::int32_t no = field.FieldNo();
  if (no <= 0 || no > static_cast<std::int32_t>(FColumns.size()))
    return false;
  const TQvColMapItem& item = FColumns[static_cast<std::size_t>(no - 1)];
  TQvDatSRow* row = ColumnRow(GetRow(buffer), item);
  if (row == nullptr)
    return false;
  TQvDatSRowVersion version = TQvDatSRowVersion::rvDefault;
  // New-value and old-value states read the proposed and original row versions; every other state
  // reads the default version.
  if (State() == DS::dsNewValue)
    version = TQvDatSRowVersion::rvProposed;
  else if (State() == DS::dsOldValue)
    version = TQvDatSRowVersion::rvOriginal;
  const TQvDatSColumn& col = *item.FColumn;
  const DT type = col.DataType();
  // Invariant types carry no bytes. A reference reports whether its nested row exists, and any
  // other invariant type reports true.
  if (IsInvariantType(type)) {
    if (type == DT::dtRowRef || type == DT::dtArrayRef)
      return row->GetNestedRow(item.FColumnIndex) != nullptr;
    return true;
  }
  const std::byte* data = nullptr;
  std::uint32_t length = 0;
  if (!row->GetData(item.FColumnIndex, version, data, length))
    return false;
  // Every copy stops at the field's own buffer size, whatever the caller passed.
  const std::size_t cap =
      std::min(out.size(), static_cast<std::size_t>(std::max(field.DataSize(), 0)));
  const TQvFormatOptions& fmt = FormatOptions();
  const bool fixed = col.ActualAttributes().Contains(TQvDataAttribute::caFixedLen);
  switch (type) {
    case DT::dtCurrency: {
      std::int64_t v = 0;
      std::memcpy(&v, data, 8);
      // Currency is stored as a 64-bit integer scaled by 10000. For example, 12345 is read as
      // 1.2345.
      const double d = static_cast<double>(v) / 10000.0;
      std::memcpy(out.data(), &d, std::min<std::size_t>(cap, 8));
      return true;
    }
    case DT::dtWideString: {
      std::size_t n = length;
      const auto* p = reinterpret_cast<const char16_t*>(data);
      if (fixed && fmt.StrsTrim())
        n = TrimmedLength(p, n);
      // An empty (or trimmed-to-empty) string with StrsEmpty2Null is reported as null.
      if (n == 0 && fmt.StrsEmpty2Null())
        return false;
      // With no room for a terminator the buffer stays untouched, yet the value counts as present.
      if (cap < 2)
        return true;
      // Keeps one slot for the terminator: cap 10 bytes copies at most 4 characters plus a zero
      // char16_t.
      n = std::min(n, cap / 2 - 1);
      std::memcpy(out.data(), p, n * 2);
      std::memset(out.data() + n * 2, 0, 2);
      return true;
    }
    case DT::dtAnsiString: {
      std::size_t n = length;
      const auto* p = reinterpret_cast<const char*>(data);
      if (fixed && fmt.StrsTrim())
        n = TrimmedLength(p, n);
      if (n == 0 && fmt.StrsEmpty2Null())
        return false;
      if (cap < 1)
        return true;
      // For example, cap 5 copies at most 4 bytes, then the zero terminator.
      n = std::min(n, cap - 1);
      std::memcpy(out.data(), p, n);
      out[n] = std::byte{0};
      return true;
    }
    case DT::dtByteString: {
      if (length == 0 && fmt.StrsEmpty2Null())
        return false;
      // A fixed value is zero-filled to cap and copied without a prefix. A variable one gets a
      // 2-byte length prefix. For example, length 10 with cap 8 writes prefix 6 and 6 bytes.
      if (fixed) {
        std::memset(out.data(), 0, cap);
        std::memcpy(out.data(), data, std::min<std::size_t>(length, cap));
        return true;
      }
      // A length above 65535 cannot fit the 16-bit prefix and raises an error.
      if (length > 65535)
        ThrowQvError(kLayersDatS, {col.Name(), static_cast<long long>(length), 65535}, 32);
      if (cap < 2)
        return true;
      const auto n = static_cast<std::uint16_t>(std::min<std::size_t>(length, cap - 2));
      std::memcpy(out.data(), &n, 2);
      std::memcpy(out.data() + 2, data, n);
      return true;
    }
    case DT::dtGUID: {
      // The 16 stored bytes are passed to the field as GUID text with a zero terminator.
      const std::string text =
          GUIDToString(GUIDFromBytes(reinterpret_cast<const std::uint8_t*>(data)));
      if (cap < 1)
        return true;
      const std::size_t n = std::min(text.size(), cap - 1);
      std::memcpy(out.data(), text.data(), n);
      out[n] = std::byte{0};
      return true;
    }
    case DT::dtBCD:
    case DT::dtFmtBCD: {
      TBcd bcd = ReadBcd(data);
      // In compatibility mode a value with more than 32 digits is normalized to 32 digits with its
      // scale kept. If normalizing fails, the value is passed on unchanged.
      if (fmt.ClientDataSetCompatibility() && BcdPrecision(bcd) > 32) {
        TBcd normalized;
        if (NormalizeBcd(bcd, normalized, 32, BcdScale(bcd)))
          bcd = normalized;
      }
      std::memcpy(out.data(), &bcd, std::min(cap, sizeof(TBcd)));
      return true;
    }
    case DT::dtObject:
      std::memcpy(out.data(), data, std::min<std::size_t>(cap, sizeof(void*)));
      return true;
    default:
      if (IsFieldBlobType(type))
        return true;  // the value itself comes through GetBlobData
      // Any other type is copied raw, limited by cap and by the stored length.
      std::memcpy(out.data(), data, std::min<std::size_t>(cap, length));
      return true;
  }
}

bool TQvDataSet::GetBlobData(const TField& field, std::vector<std::byte>& value) const {
  // Unlike GetFieldData, it has no calc-area branch, and the version is picked the same way. The
  // length from GetData is turned into bytes with the type's character width. For example, 5
  // characters of width 2 give 10 bytes.
  value.clear();
  std::byte* buffer = GetActiveRecBuf();
  const std::int32_t no = field.FieldNo();
  if (buffer == nullptr || no <= 0 || no > static_cast<std::int32_t>(FColumns.size()))
    return false;
  const TQvColMapItem& item = FColumns[static_cast<std::size_t>(no - 1)];
  TQvDatSRow* row = ColumnRow(GetRow(buffer), item);
  if (row == nullptr)
    return false;
  TQvDatSRowVersion version = State() == DS::dsOldValue   ? TQvDatSRowVersion::rvOriginal
                              : State() == DS::dsNewValue ? TQvDatSRowVersion::rvProposed
                                                          : TQvDatSRowVersion::rvDefault;
  const std::byte* data = nullptr;
  std::uint32_t length = 0;
  if (!row->GetData(item.FColumnIndex, version, data, length))
    return false;
  const std::size_t bytes = static_cast<std::size_t>(length) *
                            static_cast<std::size_t>(CharWidth(item.FColumn->DataType()));
  value.assign(data, data + bytes);
  return true;
}

// ---- Writing ----------------------------------------------------------------------------------

bool TQvDataSet::IsKeyField(const TField& field) const {
  // True only when the source view has a sorting mechanism whose sort column list contains the
  // field's column.
  if (FSourceView == nullptr)
    return false;
  const IQvDatSMechSort* sort = FSourceView->SortingMechanism();
  const TQvDatSColumn* col = GetFieldColumn(field);
  return sort != nullptr && col != nullptr && sort->SortColumnList()->IndexOf(*col) >= 0;
}

void TQvDataSet::SetBlobData(TField& field, const std::byte* data, std::size_t length) {
  // Blob values take the same path as every other field value.
  SetFieldData(field, data, length);
}

void TQvDataSet::SetFieldData(TField& field, const std::byte* data, std::size_t length) {
  const DS state = State();
  // State and read-only checks are skipped when a record buffer is forced or CheckUpdatable is
  // off.
  const bool checked = FForceRecBuffer == nullptr && UpdateOptions().CheckUpdatable();
  if (checked) {
    switch (state) {
      case DS::dsEdit:
      case DS::dsInsert:
      case DS::dsSetKey:
      case DS::dsCalcFields:
      case DS::dsFilter:
      case DS::dsNewValue:
      case DS::dsInternalCalc:
        break;
      default:
        DatabaseError(kSNotEditing, this);
    }
    // In key-entry state only columns of the current sort may be set.
    if (state == DS::dsSetKey && !IsKeyField(field))
      DatabaseError(kSNotIndexField, {field.DisplayName()}, this);
  }
  std::byte* buffer = GetActiveRecBuf();
  // Calc-area values go into the calc buffer and never reach a row. FieldChanged is held back
  // while calculating, filtering or setting new values.
  if (field.IsCalcArea()) {
    WriteCalcField(buffer, field, data, length);
    if (FForceRecBuffer == nullptr && state != DS::dsCalcFields && state != DS::dsFilter &&
        state != DS::dsNewValue)
      FieldChanged(field);
    return;
  }
  if (checked) {
    // While calculating, only internal calc fields may write to a row column.
    if (state == DS::dsCalcFields && field.FieldKind() != TFieldKind::fkInternalCalc)
      DatabaseError(kSNotEditing, this);
    if (field.ReadOnly() && state != DS::dsSetKey && state != DS::dsFilter &&
        UpdateOptions().CheckReadOnly())
      DatabaseError(kSFieldReadOnly, {field.DisplayName()}, this);
  }
  const std::int32_t no = field.FieldNo();
  // A field without a mapped column, or a state without a record buffer, is silently ignored.
  if (buffer == nullptr || no <= 0 || no > static_cast<std::int32_t>(FColumns.size()))
    return;
  const TQvColMapItem& item = FColumns[static_cast<std::size_t>(no - 1)];
  TQvDatSRow* row = ColumnRow(GetRow(buffer), item);
  // Deleted rows take no writes.
  if (row == nullptr || row->RowState() == TQvDatSRowState::rsDeleted)
    return;
  const TQvDatSColumn& col = *item.FColumn;
  const DT type = col.DataType();
  const TQvFormatOptions& fmt = FormatOptions();
  const bool fixed = col.ActualAttributes().Contains(TQvDataAttribute::caFixedLen);

  // The value in the engine's raw form: a pointer and a length (characters for strings).
  const void* raw = data;
  std::uint32_t raw_len = 0;
  std::int64_t currency = 0;
  std::byte guid_bytes[16];
  // A null `data` leaves `raw` null, so the row is given length 0 and stores null.
  if (data != nullptr) {
    switch (type) {
      case DT::dtCurrency: {
        double d = 0;
        std::memcpy(&d, data, std::min<std::size_t>(length, 8));
        // The double is scaled by 10000 and rounded by nearbyint in the current rounding mode.
        // Under the default mode 1.23456 gives 12346.
        const double scaled = std::nearbyint(d * 10000.0);
        // Outside the 64-bit range (or not a number) the cast would be undefined.
        if (!(scaled >= -9223372036854775808.0 && scaled < 9223372036854775808.0))
          ThrowQvError(kLayersDatS, {FloatToStr(d), std::string("Currency")}, 43);
        currency = static_cast<std::int64_t>(scaled);
        raw = &currency;
        raw_len = 8;
        break;
      }
      case DT::dtWideString:
      case DT::dtAnsiString:
      case DT::dtMemo:
      case DT::dtWideMemo:
      case DT::dtXML:
      case DT::dtHMemo:
      case DT::dtWideHMemo: {
        const std::size_t width = static_cast<std::size_t>(CharWidth(type));
        // `length` is in bytes; dividing by the width gives characters. The count stops at the
        // first zero, then at trimmed trailing blanks. For example, 20 bytes of width 2 holding
        // "ab" and zeros give 2.
        std::size_t n = length / width;
        if (width == 2) {
          const auto* p = reinterpret_cast<const char16_t*>(data);
          std::size_t k = 0;
          while (k < n && p[k] != u'\0')
            ++k;
          n = k;
          if (fixed && fmt.StrsTrim())
            n = TrimmedLength(p, n);
        } else {
          const auto* p = reinterpret_cast<const char*>(data);
          n = strnlen(p, n);
          if (fixed && fmt.StrsTrim())
            n = TrimmedLength(p, n);
        }
        // StrsTrim2Len cuts non-blob strings to the column size in characters.
        if (!IsFieldBlobType(type) && fmt.StrsTrim2Len())
          n = std::min<std::size_t>(n, col.Size());
        if (n == 0 && fmt.StrsEmpty2Null())
          raw = nullptr;
        raw_len = static_cast<std::uint32_t>(n);
        break;
      }
      case DT::dtByteString: {
        // A fixed value is written as raw bytes up to the column size. A variable one skips the
        // 2-byte prefix and takes at most the prefixed count of the bytes that follow. For
        // example, prefix 5 in a 10-byte buffer gives 5 bytes.
        if (fixed) {
          raw_len = static_cast<std::uint32_t>(std::min<std::size_t>(length, col.Size()));
        } else {
          std::uint16_t n = 0;
          if (length >= 2)
            std::memcpy(&n, data, 2);
          std::size_t len = std::min<std::size_t>(n, length >= 2 ? length - 2 : 0);
          if (fmt.StrsTrim2Len())
            len = std::min<std::size_t>(len, col.Size());
          raw = data + 2;
          raw_len = static_cast<std::uint32_t>(len);
        }
        if (raw_len == 0 && fmt.StrsEmpty2Null())
          raw = nullptr;
        break;
      }
      case DT::dtBlob:
      case DT::dtHBlob:
      case DT::dtHBFile:
        raw_len = static_cast<std::uint32_t>(length);
        break;
      case DT::dtGUID: {
        // The text ends at the first zero or at `length`. Braces are added when missing before
        // parsing. With StrsEmpty2Null an empty text stores null.
        std::string text(reinterpret_cast<const char*>(data),
                         strnlen(reinterpret_cast<const char*>(data), length));
        if (text.empty()) {
          if (fmt.StrsEmpty2Null()) {
            raw = nullptr;
            break;
          }
          std::memset(guid_bytes, 0, sizeof guid_bytes);
        } else {
          if (text.front() != '{')
            text = "{" + text + "}";
          GUIDToBytes(StringToGUID(text), reinterpret_cast<std::uint8_t*>(guid_bytes));
        }
        raw = guid_bytes;
        raw_len = 16;
        break;
      }
      case DT::dtObject:
      case DT::dtRowSetRef:
      case DT::dtCursorRef:
      case DT::dtRowRef:
      case DT::dtArrayRef:
      case DT::dtParentRowRef:
      case DT::dtUnknown:
        // A value of a type the exchange does not carry is an error, never a silent null.
        ThrowQvError(kLayersDatS, {}, 19);
      default:
        // Fixed-size types need at least the column's storage size in bytes; exactly that many are
        // written.
        raw_len = col.StorageSize();
        if (length < raw_len)
          ThrowQvError(kLayersDatS, {}, 19);
        break;
    }
  }

  // Three write paths: a forced write for detached rows or forced buffers, a wrapped edit, or a
  // plain write.
  const TQvDatSRowState rs = row->RowState();
  const bool detached = rs == TQvDatSRowState::rsDetached;
  // Search rows and key rows are detached: they take any value, read-only columns included.
  const bool force = detached || FForceRecBuffer != nullptr;
  // A wrapped edit is used for a row already in the table that is written outside a dataset edit:
  // while inactive, while calculating, or an internal calc field while browsing.
  const bool wrap = !force &&
                    (rs == TQvDatSRowState::rsInserted || rs == TQvDatSRowState::rsModified ||
                     rs == TQvDatSRowState::rsUnchanged) &&
                    (!Active() || state == DS::dsCalcFields || state == DS::dsInternalCalc ||
                     (state == DS::dsBrowse && field.FieldKind() == TFieldKind::fkInternalCalc));
  if (force) {
    // The row being inserted is outside the table, where the engine checks no column change:
    // its field constraints are checked here, and a rejected value is taken back.
    const bool check =
        row == FNewRow.get() && FForceRecBuffer == nullptr && HasFieldConstraints(col);
    // The old value is kept so a rejected write can be undone.
    Variant before;
    if (check)
      before = row->GetData(item.FColumnIndex);
    // Every BeginForceWrite is matched by EndForceWrite, also when SetData throws.
    row->BeginForceWrite();
    try {
      row->SetData(item.FColumnIndex, raw, raw != nullptr ? raw_len : 0);
    } catch (...) {
      row->EndForceWrite();
      throw;
    }
    row->EndForceWrite();
    if (check) {
      try {
        CheckFieldConstraints(*row, col);
      } catch (...) {
        row->BeginForceWrite();
        // The previous value is restored under a forced write before the constraint error goes on.
        row->SetData(item.FColumnIndex, before);
        row->EndForceWrite();
        throw;
      }
    }
  } else if (wrap) {
    // A calculation that writes into an unchanged row must not make it a changed one.
    const bool calc_write =
        state == DS::dsCalcFields || state == DS::dsInternalCalc || state == DS::dsBrowse;
    row->BeginEdit();
    try {
      row->SetData(item.FColumnIndex, raw, raw != nullptr ? raw_len : 0);
    } catch (...) {
      // A failed write cancels the row edit so the row does not stay in edit mode.
      row->CancelEdit();
      throw;
    }
    // The flag is true only for a calculation that writes into an unchanged row.
    row->EndEdit(calc_write && rs == TQvDatSRowState::rsUnchanged);
  } else {
    row->SetData(item.FColumnIndex, raw, raw != nullptr ? raw_len : 0);
  }
  // The key buffer's FieldCount grows to cover this column's position in the sort. For example,
  // setting the third sort column makes it at least 3.
  if (state == DS::dsSetKey && KeyBuffer() != nullptr && FSourceView != nullptr) {
    if (const IQvDatSMechSort* sort = FSourceView->SortingMechanism()) {
      const std::int32_t pos = sort->SortColumnList()->IndexOf(col);
      if (pos >= 0)
        KeyBuffer()->FieldCount = std::max(KeyBuffer()->FieldCount, pos + 1);
    }
  }
  // FieldChanged is sent only for ordinary writes, not for forced buffers, calculations, filtering
  // or new values.
  if (FForceRecBuffer == nullptr && state != DS::dsCalcFields && state != DS::dsFilter &&
      state != DS::dsNewValue)
    FieldChanged(field);
}

}  // namespace qv
