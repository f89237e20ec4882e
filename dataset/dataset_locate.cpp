// Locate, lookup and the key searches: a search row, the engine's view search (binary on a
// fitting sort, a typed scan otherwise), or a locator expression for keys that are no columns.
#include <algorithm>
#include <cstring>

#include "dataset/dataset.h"
#include "platform/rtl/float_text.h"
#include "support/exception.h"

namespace qv {

namespace {

using LX = TQvDataSetLocateOption;
using LO = TQvLocateOption;

// A forced record buffer for the duration of a block.
class ForceBuffer {
 public:
  // Points the slot at buffer and puts the old pointer back on scope exit, also when an exception
  // passes. Copying is deleted so the slot cannot be restored twice.
  ForceBuffer(std::byte*& slot, std::byte* buffer) : slot_(slot), saved_(slot) { slot_ = buffer; }
  ~ForceBuffer() { slot_ = saved_; }
  ForceBuffer(const ForceBuffer&) = delete;
  ForceBuffer& operator=(const ForceBuffer&) = delete;

 private:
  std::byte*& slot_;
  std::byte* saved_;
};

// "'" + text with inner quotes doubled + "'".
std::string Quote(std::string_view text) {
  // For example, O'Neil becomes 'O''Neil'.
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'')
      out += '\'';
  }
  out += '\'';
  return out;
}

std::string Bracket(std::string_view name) {
  // CustNo becomes [CustNo].
  std::string out = "[";
  out += name;
  out += ']';
  return out;
}

// Builds one comparison per value kind. Null or empty gives "[F] IS NULL". A partial string "Ab"
// gives "[F] = 'Ab*'"; a trailing '*' is not doubled, and an empty partial string becomes '*'.
// Ordinals stay unquoted and other kinds are quoted.
std::string Condition(std::string_view field, const Variant& value, bool partial) {
  std::string c = Bracket(field);
  switch (value.Kind()) {
    case VariantKind::kEmpty:
    case VariantKind::kNull:
      return c + " IS NULL";
    case VariantKind::kSingle:
    case VariantKind::kDouble:
      // Shortest round-trip digits with a point: the value reads back as itself.
      return c + " = " + FloatToStr(value.ToDouble());
    case VariantKind::kCurrency:
    case VariantKind::kBcd:
      return c + " = " + value.ToString();
    case VariantKind::kDate:
    case VariantKind::kSQLTimeStamp:
      return c + " = CONVERT('TIMESTAMP', " + Quote(value.ToString()) + ")";
    case VariantKind::kAnsiString:
    case VariantKind::kUnicodeString: {
      std::string s = value.ToString();
      if (partial && (s.empty() || s.back() != '*'))
        s += '*';
      return c + " = " + Quote(s);
    }
    case VariantKind::kBoolean:
      return c + " = " + std::string(value.ToBoolean() ? "True" : "False");
    default:
      if (value.IsOrdinal())
        return c + " = " + value.ToString();
      return c + " = " + Quote(value.ToString());
  }
}

bool IsArrayValue(const Variant& v) {
  return v.Kind() == VariantKind::kArray;
}

Variant KeyElement(const Variant& values, std::size_t i) {
  // A single value serves for every position. An array is indexed from its own low bound, so with
  // low bound 1, i = 2 reads element 3.
  if (!IsArrayValue(values))
    return values;
  return values.GetElement(values.ArrayLowBound() + static_cast<std::int32_t>(i));
}

}  // namespace

std::string TQvDataSet::BuildLocateExpression(std::string_view key_fields,
                                              const Variant& key_values, bool partial) const {
  const std::vector<std::string> names = SplitFieldNames(key_fields);
  // One name, or a value that is not an array, gives one condition on the first name. An empty
  // list gives a condition on an empty name.
  if (names.size() <= 1 || !IsArrayValue(key_values))
    return Condition(names.empty() ? std::string_view{} : std::string_view(names[0]),
                     KeyElement(key_values, 0), partial);
  std::string expr;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string c = Condition(names[i], KeyElement(key_values, i), partial);
    // Three keys give "([A] = 1) AND ([B] = 'x') AND ([C] IS NULL)".
    if (i == 0)
      expr = c;
    else if (i == 1)
      expr = "(" + expr + ") AND (" + c + ")";
    else
      expr += " AND (" + c + ")";
  }
  return expr;
}

bool TQvDataSet::BeginLocate(TQvDataSetLocateOptions options, std::int32_t* record_index,
                             bool is_locate, std::int32_t& start) {
  if (is_locate) {
    CheckActive();
    SetFound(false);
  }
  // With record_index the caller tracks the position itself. The search starts at *record_index
  // when lxoFromCurrent is set, else at -1, and the cursor is not touched.
  if (record_index != nullptr) {
    if (!options.Contains(LX::lxoFromCurrent))
      *record_index = -1;
    start = *record_index;
    if (!is_locate)
      CheckBrowseMode();
    return true;
  }
  // A check-only search only requires an open dataset; otherwise edits are finished first, and a
  // locate fires the before-scroll event.
  if (!options.Contains(LX::lxoCheckOnly))
    CheckBrowseMode();
  else
    CheckActive();
  if (is_locate)
    DoBeforeScroll();
  start = -1;
  if (options.Contains(LX::lxoFromCurrent)) {
    UpdateCursorPos();
    start = FRecordIndex;
  }
  return true;
}

bool TQvDataSet::SearchByValues(std::string_view key_fields, const Variant& key_values,
                                TQvDataSetLocateOptions options, std::int32_t& position) {
  // The search row is made once from the table and reused by later searches.
  if (!FLocateRow)
    FLocateRow = FTable->NewRow(false);
  // The column list is cached per key-field string. FLocateNames is set only after Fill succeeds,
  // so a failing list is never cached.
  if (FLocateNames != key_fields) {
    FLocateNames.clear();
    FLocateColumns.Clear();
    try {
      FLocateColumns.Fill(FTable->Columns(), key_fields);
    } catch (const EQvException& e) {
      FLocateColumns.Clear();
      // Only error code 2 falls back to an expression search; any other error propagates.
      if (e.FDCode() != 2)
        throw;
      // A key field that is no column (a calculated field): search by expression.
      return SearchByExpression(
          BuildLocateExpression(key_fields, key_values, options.Contains(LX::lxoPartialKey)),
          options, position);
    }
    FLocateNames = std::string(key_fields);
  }
  // Write the key through the fields into the search row.
  std::vector<std::byte> buffer(FBufferSize, std::byte{0});
  RecordHeader& h = Header(buffer.data());
  h.row = FLocateRow.get();
  h.position = -1;
  h.flag = TBookmarkFlag::bfCurrent;
  {
    ForceBuffer force(FForceRecBuffer, buffer.data());
    FLocateRow->BeginForceWrite();
    FLocateRow->Erase();
    FLocateRow->EndForceWrite();
    for (std::int32_t i = 0; i < FLocateColumns.Count(); ++i) {
      TQvDatSColumn& col = FLocateColumns.ItemsI(i);
      TField* field = GetColumnField(col);
      // A column with no field cannot take its key value: error 216.
      if (field == nullptr)
        ThrowQvError(kLayersDS, {col.Name(), std::string("LocateRecord(AKeyFields)"), Name()}, 216);
      const Variant v = KeyElement(key_values, static_cast<std::size_t>(i));
      // A string longer than its column matches no row; writing it cut would match another.
      if (v.IsString() && IsStringType(col.DataType()) && !col.IsBlob()) {
        const std::size_t len = col.DataType() == TQvDataType::dtWideString
                                    ? v.ToUnicodeString().size()
                                    : v.ToAnsiString().size();
        // For example, an 11-character value against a 10-character column returns false without
        // searching.
        if (len > col.Size())
          return false;
      }
      field->SetValue(v);
    }
  }
  TQvLocateOptions lo;
  if (options.Contains(LX::lxoCaseInsensitive))
    lo += LO::loNoCase;
  if (options.Contains(LX::lxoPartialKey))
    lo += LO::loPartial;
  if (options.Contains(LX::lxoFromCurrent))
    lo += LO::loFromCurrent;
  if (options.Contains(LX::lxoBackward))
    lo += LO::loBackward;
  bool found = false;
  std::int32_t index = position;
  // position changes only when the search finds a row.
  FSourceView->Search(*FLocateRow, &FLocateColumns, &FLocateColumns, -1, lo, index, found);
  if (found)
    position = index;
  return found;
}

bool TQvDataSet::SearchByExpression(std::string_view expression, TQvDataSetLocateOptions options,
                                    std::int32_t& position) {
  auto mech = std::make_unique<TQvDatSMechFilter>();
  mech->SetLocator(true);
  mech->SetExpression(expression);
  TQvExpressionOptions eo;
  if (options.Contains(LX::lxoCaseInsensitive))
    eo += TQvExpressionOption::ekNoCase;
  if (options.Contains(LX::lxoPartialKey))
    eo += TQvExpressionOption::ekPartial;
  mech->SetOptions(eo);
  TQvDatSMechBase* locator = nullptr;
  // The locator lives for this search only: a view's mechanisms also judge the rows that
  // change later, and a kept locator would hide them.
  struct Drop {
    TQvDatSView* view;
    TQvDatSMechBase*& mech;
    ~Drop() {
      if (mech != nullptr)
        view->Mechanisms().Remove(*mech);
    }
  } drop{FSourceView, locator};
  locator = &FSourceView->Mechanisms().Add(std::move(mech));
  FSourceViewLocator = static_cast<TQvDatSMechFilter*>(locator);
  std::int32_t index = position;
  // The search runs forward unless lxoBackward is set, and starts over from the beginning unless
  // lxoFromCurrent is set.
  const bool found = FSourceView->Locate(index, !options.Contains(LX::lxoBackward),
                                         !options.Contains(LX::lxoFromCurrent));
  FSourceViewLocator = nullptr;
  if (found)
    position = index;
  return found;
}

void TQvDataSet::FinishLocate(bool found, std::int32_t position, TQvDataSetLocateOptions options,
                              std::int32_t* record_index) {
  // Found is always updated. A found row is only reported through record_index, or left alone for
  // check-only; otherwise the cursor moves there, centred, and the after-scroll event fires.
  SetFound(found);
  if (!found)
    return;
  if (record_index != nullptr) {
    *record_index = position;
    return;
  }
  if (options.Contains(LX::lxoCheckOnly))
    return;
  FRecordIndex = position;
  Resync({TResyncModeItem::rmExact, TResyncModeItem::rmCenter});
  DoAfterScroll();
}

bool TQvDataSet::Locate(std::string_view key_fields, const Variant& key_values,
                        TLocateOptions options) {
  // Only case-insensitivity and partial keys carry over, so Locate always searches from the
  // beginning and moves the cursor.
  TQvDataSetLocateOptions lx;
  if (options.Contains(TLocateOption::loCaseInsensitive))
    lx += LX::lxoCaseInsensitive;
  if (options.Contains(TLocateOption::loPartialKey))
    lx += LX::lxoPartialKey;
  return LocateEx(key_fields, key_values, lx, nullptr);
}

bool TQvDataSet::LocateEx(std::string_view key_fields, const Variant& key_values,
                          TQvDataSetLocateOptions options, std::int32_t* record_index) {
  std::int32_t position = -1;
  BeginLocate(options, record_index, true, position);
  // BeginLocate's return value is not used; errors there propagate as exceptions.
  const bool found = SearchByValues(key_fields, key_values, options, position);
  FinishLocate(found, position, options, record_index);
  return found;
}

bool TQvDataSet::LocateEx(std::string_view expression, TQvDataSetLocateOptions options,
                          std::int32_t* record_index) {
  std::int32_t position = -1;
  BeginLocate(options, record_index, true, position);
  const bool found = SearchByExpression(expression, options, position);
  FinishLocate(found, position, options, record_index);
  return found;
}

Variant TQvDataSet::ReadResultFields(std::int32_t position, std::string_view result_fields) {
  // A temporary record buffer for the row at position gets its calculated fields and is forced
  // while the result fields are read, so the cursor does not move.
  std::vector<std::byte> buffer(FBufferSize, std::byte{0});
  RecordHeader& h = Header(buffer.data());
  h.row = &FSourceView->Rows().GetItemsI(position);
  h.position = position;
  h.flag = TBookmarkFlag::bfCurrent;
  GetCalcFields(buffer.data());
  ForceBuffer force(FForceRecBuffer, buffer.data());
  return FieldValues(result_fields);
}

Variant TQvDataSet::Lookup(std::string_view key_fields, const Variant& key_values,
                           std::string_view result_fields) {
  return LookupEx(key_fields, key_values, result_fields, {}, nullptr);
}

Variant TQvDataSet::LookupEx(std::string_view key_fields, const Variant& key_values,
                             std::string_view result_fields, TQvDataSetLocateOptions options,
                             std::int32_t* record_index) {
  std::int32_t position = -1;
  // The start is *record_index with lxoFromCurrent, or the current record when there is no
  // record_index. No miss gives Null, and neither the cursor nor Found is changed.
  CheckBrowseMode();
  if (record_index != nullptr)
    position = options.Contains(LX::lxoFromCurrent) ? *record_index : -1;
  else if (options.Contains(LX::lxoFromCurrent))
    position = FRecordIndex;
  if (!SearchByValues(key_fields, key_values, options, position))
    return Variant::Null();
  if (record_index != nullptr)
    *record_index = position;
  return ReadResultFields(position, result_fields);
}

Variant TQvDataSet::LookupEx(std::string_view expression, std::string_view result_fields,
                             TQvDataSetLocateOptions options, std::int32_t* record_index) {
  std::int32_t position = -1;
  CheckBrowseMode();
  // Here lxoFromCurrent matters only together with record_index; otherwise the search starts at
  // -1.
  if (record_index != nullptr)
    position = options.Contains(LX::lxoFromCurrent) ? *record_index : -1;
  if (!SearchByExpression(expression, options, position))
    return Variant::Null();
  if (record_index != nullptr)
    *record_index = position;
  return ReadResultFields(position, result_fields);
}

// ---- Key searches -----------------------------------------------------------------------------

void TQvDataSet::AllocDatasetKeyBuffers() {
  // The search rows are created before AllocKeyBuffers, so any InitKeyBuffer call finds them in
  // key_rows_.
  if (KeyBuffersAllocated())
    return;
  key_rows_.clear();
  for (int i = 0; i < kKeyBufferCount; ++i)
    key_rows_.push_back(FTable->NewRow(false));
  AllocKeyBuffers();
  FFlags += TQvDataSetFlag::dfKeyBuffersAllocated;
}

void TQvDataSet::InitKeyBuffer(TKeyBuffer& buffer) {
  TDataSet::InitKeyBuffer(buffer);
  // Each key buffer keeps its own search row; a cleared buffer has an empty one.
  for (int i = 0; i < kKeyBufferCount && i < static_cast<int>(key_rows_.size()); ++i) {
    // The buffer's key index is found by address, and it is given the search row at the same
    // index.
    if (&KeyBufferAt(static_cast<TKeyIndex>(i)) != &buffer)
      continue;
    RecordHeader& h = Header(buffer.Data.get());
    h.row = key_rows_[static_cast<std::size_t>(i)].get();
    h.flag = TBookmarkFlag::bfCurrent;
    h.position = -1;
    h.row->BeginForceWrite();
    h.row->Erase();
    h.row->EndForceWrite();
  }
}

void TQvDataSet::FreeDatasetKeyBuffers() {
  // The flag is cleared so the next AllocDatasetKeyBuffers builds the buffers and rows again.
  FreeKeyBuffers();
  key_rows_.clear();
  FFlags -= TQvDataSetFlag::dfKeyBuffersAllocated;
}

void TQvDataSet::FillKeyBuffer(const std::vector<Variant>& values, TKeyIndex index) {
  const IQvDatSMechSort* sort = FSourceView != nullptr ? FSourceView->SortingMechanism() : nullptr;
  // A key needs a sorted source view: kSNoIndexActive otherwise.
  if (sort == nullptr || FSortView == nullptr)
    DatabaseError(kSNoIndexActive, this);
  TKeyBuffer& kb = KeyBufferAt(index);
  InitKeyBuffer(kb);
  const TQvDatSColumnSublist& cols = *sort->SortColumnList();
  // Values are written through the fields in dsSetKey state into the key buffer. The previous
  // state is restored on both the success and the failure path.
  const TDataSetState saved = SetTempState(TDataSetState::dsSetKey);
  SetKeyBufferPointer(&kb);
  try {
    for (std::size_t i = 0; i < values.size(); ++i) {
      // More values than sort columns raises kSFieldIndexError.
      if (static_cast<std::int32_t>(i) >= cols.Count())
        DatabaseError(kSFieldIndexError, this);
      TField* f = GetColumnField(cols.ItemsI(static_cast<std::int32_t>(i)));
      if (f == nullptr)
        ThrowQvError(kLayersDS,
                     {cols.ItemsI(static_cast<std::int32_t>(i)).Name(),
                      std::string("FSortView.SortingMechanism"), Name()},
                     216);
      f->SetValue(values[i]);
    }
  } catch (...) {
    RestoreState(saved);
    throw;
  }
  // Only the given values count. With a sort on A;B;C and values {1, 2}, FieldCount is 2 and
  // GotoKey matches on A and B.
  kb.FieldCount = static_cast<std::int32_t>(values.size());
  kb.Modified = Modified();
  RestoreState(saved);
}

bool TQvDataSet::FindKey(const std::vector<Variant>& values) {
  CheckBrowseMode();
  FillKeyBuffer(values);
  return GotoKey();
}

void TQvDataSet::FindNearest(const std::vector<Variant>& values) {
  CheckBrowseMode();
  FillKeyBuffer(values);
  GotoNearest();
}

bool TQvDataSet::GotoKey() {
  return DoGotoKey(false);
}

void TQvDataSet::GotoNearest() {
  DoGotoKey(true);
}

bool TQvDataSet::DoGotoKey(bool nearest) {
  CheckActive();
  IQvDatSMechSort* sort = FSourceView != nullptr ? FSourceView->SortingMechanism() : nullptr;
  if (sort == nullptr || FSortView == nullptr || !KeyBuffersAllocated())
    DatabaseError(kSNoIndexActive, this);
  std::int32_t position = -1;
  BeginLocate({}, nullptr, true, position);
  TKeyBuffer& kb = KeyBufferAt(TKeyIndex::kiLookup);
  const TQvDatSColumnSublist* cols = sort->SortColumnList();
  // A FieldCount below 1 searches on all sort columns.
  const std::int32_t count = kb.FieldCount < 1 ? cols->Count() : kb.FieldCount;
  TQvLocateOptions lo;
  if (nearest) {
    lo += LO::loPartial;
    lo += LO::loNearest;
  }
  // Case-insensitivity follows the sort's own options.
  if (sort->SortOptions().Contains(TQvSortOption::soNoCase))
    lo += LO::loNoCase;
  bool found = false;
  std::int32_t index = -1;
  FSourceView->Search(*Header(kb.Data.get()).row, cols, cols, count, lo, index, found);
  // An exact search that misses returns false without moving; a nearest search goes on with the
  // index it got.
  if (!found && !nearest) {
    SetFound(false);
    return false;
  }
  const std::int32_t n = FSourceView->Rows().Count();
  if (n == 0) {
    SetFound(false);
    return false;
  }
  // A nearest index past the end is clamped. With 5 rows, 5 becomes 4, so the cursor lands on the
  // last row.
  index = std::clamp(index, 0, n - 1);
  FinishLocate(true, index, {}, nullptr);
  // FinishLocate set Found to true; it is set to whether an exact match was found.
  SetFound(found);
  return found;
}

}  // namespace qv
