// TCustomClientDataSet: orders (index names, field lists, index definitions made inside the
// engine on their first selection), key buffers and key searches, Locate and Lookup.

#include <algorithm>
#include <cstring>

#include "clientdataset/client_dataset.h"
#include "clientdataset/filter_expr.h"
#include "platform/rtl/format.h"

namespace qv {
namespace {

// Engine statuses are compared on their low 16 bits only.
constexpr std::uint32_t Low(DSStatus status) {
  return status & 0xFFFFu;
}

// Get and Put copy through memcpy because descriptor offsets need not be aligned for T.
template <typename T>
T Get(const void* src, std::size_t offset) {
  T v;
  std::memcpy(&v, static_cast<const std::uint8_t*>(src) + offset, sizeof(T));
  return v;
}

template <typename T>
void Put(void* dest, std::size_t offset, T value) {
  std::memcpy(static_cast<std::uint8_t*>(dest) + offset, &value, sizeof(T));
}

// The longest prefix of whole UTF-8 characters within 31 bytes: what an index descriptor holds,
// so a name selects the same index it defined.
std::string IndexNameCut(std::string_view name) {
  // A 40-byte ASCII name keeps bytes 0 to 30. If byte 31 is a UTF-8 continuation byte (10xxxxxx),
  // n steps back to the lead byte of that character. For 30 ASCII bytes followed by "é" at bytes
  // 30 and 31, n goes from 31 to 30, so the cut is 30 bytes.
  std::size_t n = std::min<std::size_t>(name.size(), 31);
  if (n < name.size()) {
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80)
      --n;
  }
  return std::string(name.substr(0, n));
}

// Calculated, lookup, internal-calc and aggregate kinds keep their kind for the filter parser;
// every other kind is treated as a data field.
TFilterFieldKind FilterKindOf(TFieldKind kind) {
  switch (kind) {
    case TFieldKind::fkCalculated:
      return TFilterFieldKind::fkCalculated;
    case TFieldKind::fkLookup:
      return TFilterFieldKind::fkLookup;
    case TFieldKind::fkInternalCalc:
      return TFilterFieldKind::fkInternalCalc;
    case TFieldKind::fkAggregate:
      return TFilterFieldKind::fkAggregate;
    default:
      return TFilterFieldKind::fkData;
  }
}

}  // namespace

// ---- Orders ------------------------------------------------------------------------------------

void TCustomClientDataSet::SetIndex(std::string_view value, bool fields_index) {
  // On a closed dataset only the name and kind are stored. On an open one, pending edits are
  // checked and the cursor position synced. The engine order changes only when the name or kind
  // differs, followed by a Resync.
  if (Active()) {
    CheckBrowseMode();
    UpdateCursorPos();
    if (value != FIndexName || fields_index != FFieldsIndex) {
      if (fields_index)
        SortOnFields(value);
      else
        SwitchToIndex(value);
      FIndexName = value;
      FFieldsIndex = fields_index;
      Resync({});
    }
  }
  FIndexName = value;
  FFieldsIndex = fields_index;
}

// A range applied under the previous order is cleared from the engine and from both current-range
// buffers before the order changes; the pending range buffers are left as they are.
void TCustomClientDataSet::DropAppliedRange() {
  if (!KeyBuffersAllocated())
    return;
  TKeyBuffer& start = KeyBufferAt(TKeyIndex::kiCurRangeStart);
  TKeyBuffer& end = KeyBufferAt(TKeyIndex::kiCurRangeEnd);
  if (start.Modified || end.Modified) {
    Check(FDSCursor->vtbl->ClearRange(FDSCursor.get()));
    InitKeyBuffer(start);
    InitKeyBuffer(end);
    FFindCursor.reset();
  }
}

// The name is first selected as the engine knows it, cut to 31 bytes. When the engine has no such
// index, the definition is looked up in IndexDefs, raising index-not-found when absent. It is then
// defined in the engine and selected by the name that starts its descriptor. Any other failing
// status raises through Check.
void TCustomClientDataSet::SwitchToIndex(std::string_view name) {
  DropAppliedRange();
  const std::string engine_name = IndexNameCut(name);
  const DSStatus status = FDSCursor->vtbl->SelectIndexOrder(FDSCursor.get(), engine_name.c_str());
  if (Low(status) == DS_NO_SUCH_INDEX) {
    TIndexDef* def = IndexDefs().FindIndexDef(name);
    if (def == nullptr)
      DatabaseError(kSIndexNotFound, {name}, this);
    const std::vector<std::uint8_t> desc = BuildIndexDesc(*def);
    // The descriptor starts with the cut name followed by zero bytes, which is why it can be
    // passed as the name below.
    Check(FDSBase->vtbl->DefineIndex(FDSBase.get(), desc.data()));
    Check(FDSCursor->vtbl->SelectIndexOrder(FDSCursor.get(),
                                            reinterpret_cast<const char*>(desc.data())));
  } else {
    Check(status);
  }
  ReadActiveOrder(name);
}

// Every listed field must be a physical field (FieldNo 1 or more), and there must be between 1 and
// DS_MAX_INDEX_FIELDS of them, else a field index error is raised. The sort is read back with an
// empty name, so it carries no grouping level.
void TCustomClientDataSet::SortOnFields(std::string_view names) {
  DropAppliedRange();
  std::vector<std::uint32_t> numbers;
  for (TField* f : GetFieldList(names)) {
    if (f->FieldNo() < 1)
      DatabaseError(kSFieldIndexError, this);
    numbers.push_back(static_cast<std::uint32_t>(f->FieldNo()));
  }
  if (numbers.empty() || numbers.size() > DS_MAX_INDEX_FIELDS)
    DatabaseError(kSFieldIndexError, this);
  Check(FDSCursor->vtbl->SortByFields(FDSCursor.get(), static_cast<std::uint32_t>(numbers.size()),
                                      numbers.data(), nullptr, nullptr));
  ReadActiveOrder("");
}

void TCustomClientDataSet::ReadActiveOrder(std::string_view index_name) {
  std::uint8_t desc[DS_INDEX_DESC_SIZE] = {};
  // A zero low status means the descriptor was filled. The field count is clamped to
  // DS_MAX_INDEX_FIELDS so FIndexFieldMap is never indexed past its end, and unused slots are set
  // to 0.
  if (Low(FDSCursor->vtbl->DescribeCurrentIndex(FDSCursor.get(), desc)) == 0) {
    FIndexFieldCount = static_cast<std::int32_t>(
        std::min<std::uint32_t>(Get<std::uint32_t>(desc, DS_ID_FIELD_COUNT), DS_MAX_INDEX_FIELDS));
    for (std::int32_t i = 0; i < DS_MAX_INDEX_FIELDS; ++i)
      FIndexFieldMap[static_cast<std::size_t>(i)] =
          i < FIndexFieldCount ? Get<std::uint32_t>(desc, DS_ID_FIELDS + 4 * i) : 0;
    FKeySize = static_cast<std::uint16_t>(Get<std::uint32_t>(desc, DS_ID_KEY_SIZE));
  } else if (index_name.empty() && !FFieldsIndex) {
    // The stored order has no key fields: a later FindKey must not search with a stale map.
    FIndexFieldCount = 0;
    FIndexFieldMap.fill(0);
    FKeySize = 0;
  }
  // Only an index definition carries a grouping level; a field sort or an unnamed order gets 0.
  const TIndexDef* def = index_name.empty() ? nullptr : IndexDefs().FindIndexDef(index_name);
  FIndexGroupingLevel = def != nullptr ? def->GroupingLevel() : 0;
  MarkIndexFields();
}

// A field is flagged when its FieldNo appears among the first FIndexFieldCount map entries; the
// FieldNo > 0 test keeps fields numbered 0 or below from matching a 0 entry.
void TCustomClientDataSet::MarkIndexFields() {
  for (const auto& f : Fields()) {
    bool is_key = false;
    for (std::int32_t i = 0; i < FIndexFieldCount; ++i)
      is_key |= f->FieldNo() > 0 && FIndexFieldMap[static_cast<std::size_t>(i)] ==
                                        static_cast<std::uint32_t>(f->FieldNo());
    f->SetIsIndexField(is_key);
  }
}

// With no key fields active, every field counts as a key field.
bool TCustomClientDataSet::IsKeyField(const TField& field) const {
  return FIndexFieldCount == 0 || field.IsIndexField();
}

// Builds the engine descriptor for a definition: the name cut to 31 bytes at offset 0, a unique
// flag of -1 or 0, and the field count. Each key field gets its FieldNo, found case-insensitively
// among the flattened FieldDefs. Names past DS_MAX_INDEX_FIELDS are dropped, and an unknown name
// raises field-not-found.
std::vector<std::uint8_t> TCustomClientDataSet::BuildIndexDesc(const TIndexDef& def) const {
  std::vector<std::uint8_t> desc(DS_INDEX_DESC_SIZE, 0);
  const std::string name = IndexNameCut(def.Name());
  std::memcpy(desc.data(), name.data(), name.size());
  const TIndexOptions options = def.Options();
  Put<std::int32_t>(desc.data(), DS_ID_UNIQUE, options.Contains(TIndexOption::ixUnique) ? -1 : 0);
  const std::vector<TFieldDef*> flat = const_cast<TCustomClientDataSet*>(this)->FieldDefs().Flat();
  std::vector<std::string> names = SplitFieldNames(def.Fields());
  if (names.size() > DS_MAX_INDEX_FIELDS)
    names.resize(DS_MAX_INDEX_FIELDS);
  // ixDescending or ixCaseInsensitive marks every key field only when no per-field list is given;
  // with a list, only the listed fields are marked. Fields "Company;City" with DescFields "City"
  // gives descending flags 0 and -1.
  const bool all_desc = options.Contains(TIndexOption::ixDescending) && def.DescFields().empty();
  const bool all_nocase =
      options.Contains(TIndexOption::ixCaseInsensitive) && def.CaseInsFields().empty();
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto it = std::find_if(flat.begin(), flat.end(),
                           [&](const TFieldDef* d) { return SameText(d->Name(), names[i]); });
    if (it == flat.end())
      DatabaseError(kSFieldNotFound, {names[i]}, this);
    Put<std::uint32_t>(desc.data(), DS_ID_FIELDS + 4 * i,
                       static_cast<std::uint32_t>((*it)->FieldNo()));
    Put<std::int32_t>(desc.data(), DS_ID_DESCENDING + 4 * i, all_desc ? -1 : 0);
    Put<std::int32_t>(desc.data(), DS_ID_CASE_INSENSITIVE + 4 * i, all_nocase ? -1 : 0);
  }
  Put<std::uint32_t>(desc.data(), DS_ID_FIELD_COUNT, static_cast<std::uint32_t>(names.size()));
  auto flag = [&](std::string_view list, std::size_t at) {
    for (const std::string& n : SplitFieldNames(list)) {
      auto pos = std::find_if(names.begin(), names.end(),
                              [&](const std::string& k) { return SameText(k, n); });
      // A listed field that is not among the key fields raises a field access error.
      if (pos == names.end())
        DatabaseError(kSFieldAccessError, {n}, this);
      Put<std::int32_t>(desc.data(), at + 4 * static_cast<std::size_t>(pos - names.begin()), -1);
    }
  };
  flag(def.DescFields(), DS_ID_DESCENDING);
  flag(def.CaseInsFields(), DS_ID_CASE_INSENSITIVE);
  return desc;
}

// The index count comes from the dataset descriptor. Above 65535 the packet is rejected as invalid
// before a buffer of count × DS_INDEX_DESC_SIZE bytes is allocated.
std::vector<std::uint8_t> TCustomClientDataSet::EngineIndexDescs() const {
  std::uint8_t ds[DS_DATASET_DESC_SIZE] = {};
  Check(FDSBase->vtbl->DescribeDataSet(FDSBase.get(), ds));
  const auto count = Get<std::uint32_t>(ds, DS_DSD_INDEX_COUNT);
  if (count > 65535)
    throw EDBClient("Invalid data packet", static_cast<std::int32_t>(DS_INVALID_PACKET));
  std::vector<std::uint8_t> descs(std::size_t{count} * DS_INDEX_DESC_SIZE);
  Check(FDSBase->vtbl->DescribeIndexes(FDSBase.get(), count, descs.data()));
  return descs;
}

// Rebuilds IndexDefs from the engine's indexes, replacing whatever it held; without an engine base
// it does nothing. Field numbers become field names, and the descending and case-insensitive flags
// become the per-field lists. Only ixUnique is restored among the options, and grouping levels are
// not read back.
void TCustomClientDataSet::UpdateIndexDefsFromEngine() {
  if (!FDSBase)
    return;
  const std::vector<std::uint8_t> descs = EngineIndexDescs();
  const auto count = static_cast<std::uint32_t>(descs.size() / DS_INDEX_DESC_SIZE);
  TIndexDefs& defs = IndexDefs();
  defs.Clear();
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* d = descs.data() + std::size_t{i} * DS_INDEX_DESC_SIZE;
    // The name runs to the first zero byte within 32 bytes; with none, 31 bytes are taken, the
    // most IndexNameCut ever writes.
    const void* zero = std::memchr(d, 0, 32);
    const std::size_t name_length =
        zero ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - d) : 31;
    const std::uint32_t n =
        std::min<std::uint32_t>(Get<std::uint32_t>(d, DS_ID_FIELD_COUNT), DS_MAX_INDEX_FIELDS);
    std::string fields;
    std::string desc_fields;
    std::string nocase_fields;
    for (std::uint32_t k = 0; k < n; ++k) {
      const TField* f = nullptr;
      const auto no = Get<std::uint32_t>(d, DS_ID_FIELDS + 4 * k);
      for (const auto& field : Fields())
        if (field->FieldNo() == static_cast<std::int32_t>(no))
          f = field.get();
      // A number with no matching field is written as its decimal text.
      const std::string fname = f != nullptr ? f->FieldName() : Format("%d", {no});
      // Names are joined with ";", as in "Company;City".
      auto add = [&](std::string& list) { list += (list.empty() ? "" : ";") + fname; };
      add(fields);
      if (Get<std::int32_t>(d, DS_ID_DESCENDING + 4 * k) != 0)
        add(desc_fields);
      if (Get<std::int32_t>(d, DS_ID_CASE_INSENSITIVE + 4 * k) != 0)
        add(nocase_fields);
    }
    TIndexDef& def = defs.AddIndexDef();
    def.SetName(std::string(reinterpret_cast<const char*>(d), name_length));
    def.SetFields(fields);
    def.SetDescFields(desc_fields);
    def.SetCaseInsFields(nocase_fields);
    TIndexOptions options;
    if (Get<std::int32_t>(d, DS_ID_UNIQUE) != 0)
      options += TIndexOption::ixUnique;
    def.SetOptions(options);
  }
}

// The definition is always kept in IndexDefs. On an open dataset it is also defined in the engine
// at once; on a closed one, SwitchToIndex defines it when it is first selected.
void TCustomClientDataSet::AddIndex(std::string_view name, std::string_view fields,
                                    TIndexOptions options, std::string_view desc_fields,
                                    std::string_view case_ins_fields, std::int32_t grouping_level) {
  TIndexDef& def = IndexDefs().Add(name, fields, options);
  def.SetDescFields(desc_fields);
  def.SetCaseInsFields(case_ins_fields);
  def.SetGroupingLevel(grouping_level);
  if (Active()) {
    const std::vector<std::uint8_t> desc = BuildIndexDesc(def);
    Check(FDSBase->vtbl->DefineIndex(FDSBase.get(), desc.data()));
  }
}

std::vector<std::string> TCustomClientDataSet::GetIndexNames() {
  IndexDefs().Update();
  std::vector<std::string> names;
  for (std::int32_t i = 0; i < IndexDefs().Count(); ++i)
    names.push_back(IndexDefs().Items(i).Name());
  return names;
}

// ---- Key searches ------------------------------------------------------------------------------

void TCustomClientDataSet::CheckKeyOrder() {
  // Raises no-index-active when the current order has no key fields, as after ReadActiveOrder
  // found none.
  CheckBrowseMode();
  if (FIndexFieldCount == 0)
    DatabaseError(kSNoIndexActive, this);
}

// An explicit FieldCount from FillKey wins, capped at the active key field count, which is taken
// as at least 1. Otherwise the leading key fields are read from the buffer up to the first blank
// one. On a two-field index, FieldCount 3 gives 2, and FieldCount 0 with only the first field set
// gives 1; the result is never below 1.
std::uint32_t TCustomClientDataSet::KeyFieldsUsed(const TKeyBuffer& kb) const {
  const auto active = static_cast<std::uint32_t>(std::max(FIndexFieldCount, 1));
  if (kb.FieldCount > 0)
    return std::min(static_cast<std::uint32_t>(kb.FieldCount), active);
  std::uint32_t n = 0;
  while (n < static_cast<std::uint32_t>(FIndexFieldCount)) {
    std::int32_t blank = 1;
    Check(FDSCursor->vtbl->ReadField(FDSCursor.get(), kb.Data.get(), FIndexFieldMap[n], nullptr,
                                     &blank));
    if (blank != 0)
      break;
    ++n;
  }
  return std::max<std::uint32_t>(n, 1);
}

// The buffer is reset and the dataset put in dsSetKey with it as the key buffer, so each SetValue
// writes into the key rather than a record. Value i goes to the i-th key field of the active
// order, and more values than key fields raise a field index error. The old state is restored on
// both paths.
void TCustomClientDataSet::FillKey(TKeyIndex index, const std::vector<Variant>& key_values) {
  CheckKeyOrder();
  TKeyBuffer& kb = KeyBufferAt(index);
  InitKeyBuffer(kb);
  const TDataSetState old = SetTempState(TDataSetState::dsSetKey);
  SetKeyBufferPointer(&kb);
  try {
    for (std::size_t i = 0; i < key_values.size(); ++i) {
      if (i >= static_cast<std::size_t>(FIndexFieldCount))
        DatabaseError(kSFieldIndexError, this);
      const std::uint32_t no = FIndexFieldMap[i];
      TField* field = nullptr;
      for (const auto& f : Fields())
        if (f->FieldNo() == static_cast<std::int32_t>(no))
          field = f.get();
      if (field == nullptr)
        DatabaseError(kSFieldAccessError, {Format("%d", {no})}, this);
      field->SetValue(key_values[i]);
    }
    kb.FieldCount = static_cast<std::int32_t>(key_values.size());
    // For a lookup, Modified follows the dataset's own flag. For a range it means the list had
    // values, so an empty list leaves that end unset.
    kb.Modified = index == TKeyIndex::kiLookup ? Modified() : !key_values.empty();
  } catch (...) {
    RestoreState(old);
    throw;
  }
  RestoreState(old);
}

bool TCustomClientDataSet::FindKey(const std::vector<Variant>& key_values) {
  FillKey(TKeyIndex::kiLookup, key_values);
  if (key_values.empty()) {
    // No value constrains the search: every record matches, so the first one is found.
    First();
    return !Eof();
  }
  return GotoKey();
}

void TCustomClientDataSet::FindNearest(const std::vector<Variant>& key_values) {
  FillKey(TKeyIndex::kiLookup, key_values);
  GotoNearest();
}

// Seeks with as many key fields as KeyFieldsUsed counts. DS_NOT_FOUND returns false before Resync
// and DoAfterScroll, though DoBeforeScroll has already run; other failures raise.
bool TCustomClientDataSet::GotoKey() {
  CheckBrowseMode();
  if (FIndexFieldCount == 0)
    DatabaseError(kSNoIndexActive, this);
  DoBeforeScroll();
  CursorPosChanged();
  TKeyBuffer& kb = KeyBufferAt(TKeyIndex::kiLookup);
  const std::uint32_t count = KeyFieldsUsed(kb);
  const DSStatus status =
      FDSCursor->vtbl->SeekKey(FDSCursor.get(), count, 0, kb.Data.get(), nullptr);
  if (Low(status) == DS_NOT_FOUND)
    return false;
  Check(status);
  Resync({TResyncModeItem::rmExact, TResyncModeItem::rmCenter});
  DoAfterScroll();
  return true;
}

void TCustomClientDataSet::GotoNearest() {
  CheckBrowseMode();
  if (FIndexFieldCount == 0)
    DatabaseError(kSNoIndexActive, this);
  DoBeforeScroll();
  CursorPosChanged();
  TKeyBuffer& kb = KeyBufferAt(TKeyIndex::kiLookup);
  const std::uint32_t count = KeyFieldsUsed(kb);
  // The buffer's Exclusive flag picks the engine's mode argument, 1 or 2.
  const DSStatus status = FDSCursor->vtbl->SeekNearest(FDSCursor.get(), kb.Exclusive ? 1 : 2, count,
                                                       0, kb.Data.get(), nullptr);
  if (Low(status) == DS_EOF) {
    // No records at all.
    First();
    return;
  }
  Check(status);
  Resync({TResyncModeItem::rmCenter});
  DoAfterScroll();
}

// ---- Ranges ------------------------------------------------------------------------------------

void TCustomClientDataSet::EditRange(TKeyIndex index, bool clear) {
  // SetRangeStart and SetRangeEnd pass clear = true; EditRangeStart and EditRangeEnd pass false.
  CheckKeyOrder();
  SetKeyBuffer(index, clear);
}

void TCustomClientDataSet::SetRangeStart() {
  EditRange(TKeyIndex::kiRangeStart, true);
}

void TCustomClientDataSet::SetRangeEnd() {
  EditRange(TKeyIndex::kiRangeEnd, true);
}

void TCustomClientDataSet::EditRangeStart() {
  EditRange(TKeyIndex::kiRangeStart, false);
}

void TCustomClientDataSet::EditRangeEnd() {
  EditRange(TKeyIndex::kiRangeEnd, false);
}

// Hands the range keys to the engine when they differ from the applied ones; true when the
// visible records changed.
bool TCustomClientDataSet::SetCursorRange() {
  TKeyBuffer& start = KeyBufferAt(TKeyIndex::kiRangeStart);
  TKeyBuffer& end = KeyBufferAt(TKeyIndex::kiRangeEnd);
  TKeyBuffer& cur_start = KeyBufferAt(TKeyIndex::kiCurRangeStart);
  TKeyBuffer& cur_end = KeyBufferAt(TKeyIndex::kiCurRangeEnd);
  const std::size_t size = RecordBufferSize();
  // Two buffers match when their flags, field counts and all RecordBufferSize bytes are equal;
  // matching pending and applied ranges make the call a no-op.
  auto same = [size](const TKeyBuffer& a, const TKeyBuffer& b) {
    return a.Modified == b.Modified && a.Exclusive == b.Exclusive && a.FieldCount == b.FieldCount &&
           std::memcmp(a.Data.get(), b.Data.get(), size) == 0;
  };
  if (same(start, cur_start) && same(end, cur_end))
    return false;
  IDSCursor* c = FDSCursor.get();
  // With neither end set the range is cleared; otherwise an unset end is passed as null, with its
  // field count still computed.
  if (!start.Modified && !end.Modified) {
    Check(c->vtbl->ClearRange(c));
  } else {
    Check(c->vtbl->SetRange(c, KeyFieldsUsed(start), 0, start.Modified ? start.Data.get() : nullptr,
                            start.Exclusive ? 1 : 0, KeyFieldsUsed(end), 0,
                            end.Modified ? end.Data.get() : nullptr, end.Exclusive ? 1 : 0));
  }
  auto copy = [size](TKeyBuffer& to, const TKeyBuffer& from) {
    to.Modified = from.Modified;
    to.Exclusive = from.Exclusive;
    to.FieldCount = from.FieldCount;
    std::memcpy(to.Data.get(), from.Data.get(), size);
  };
  // The applied buffers now mirror the pending ones, so a later call with unchanged keys does
  // nothing.
  copy(cur_start, start);
  copy(cur_end, end);
  FFindCursor.reset();
  return true;
}

void TCustomClientDataSet::ApplyRange() {
  CheckKeyOrder();
  // First runs only when the range changed, so reapplying the same range keeps the current record.
  if (SetCursorRange())
    First();
}

void TCustomClientDataSet::CancelRange() {
  CheckBrowseMode();
  // Nothing happens before key buffers exist or when no range is applied; otherwise the pending
  // and applied buffers are all reset.
  if (!KeyBuffersAllocated())
    return;
  TKeyBuffer& cur_start = KeyBufferAt(TKeyIndex::kiCurRangeStart);
  TKeyBuffer& cur_end = KeyBufferAt(TKeyIndex::kiCurRangeEnd);
  if (!cur_start.Modified && !cur_end.Modified)
    return;
  Check(FDSCursor->vtbl->ClearRange(FDSCursor.get()));
  InitKeyBuffer(cur_start);
  InitKeyBuffer(cur_end);
  InitKeyBuffer(KeyBufferAt(TKeyIndex::kiRangeStart));
  InitKeyBuffer(KeyBufferAt(TKeyIndex::kiRangeEnd));
  FFindCursor.reset();
  // Every record of the range is still visible: stay on the current one.
  if (!IsEmpty()) {
    CursorPosChanged();
    UpdateCursorPos();
  }
  Resync({});
}

// An empty list leaves that end unset, and it reaches the engine as null.
void TCustomClientDataSet::SetRange(const std::vector<Variant>& start_values,
                                    const std::vector<Variant>& end_values) {
  CheckKeyOrder();
  FillKey(TKeyIndex::kiRangeStart, start_values);
  FillKey(TKeyIndex::kiRangeEnd, end_values);
  ApplyRange();
}

// ---- Locate and Lookup -------------------------------------------------------------------------

std::vector<TFilterField> TCustomClientDataSet::FilterFieldList() const {
  // One entry per field in Fields order, giving the parser names, types, sizes, numbers and kinds.
  std::vector<TFilterField> fields;
  fields.reserve(static_cast<std::size_t>(Fields().Count()));
  for (const auto& f : Fields())
    fields.push_back(
        {f->FieldName(), f->DataType(), f->Size(), f->FieldNo(), FilterKindOf(f->FieldKind()), {}});
  return fields;
}

// Builds filter text with one comparison per key field, joined with " and ". When there is one
// field and the value is not an array, the value is used whole; otherwise element i is taken from
// the array's low bound. Company = O'Neil with loPartialKey gives [Company]='O''Neil*', and a null
// value gives [Company] IS NULL.
std::string TCustomClientDataSet::LocateFilterText(std::string_view key_fields,
                                                   const Variant& key_values,
                                                   TLocateOptions options) const {
  const std::vector<TField*> fields = GetFieldList(key_fields);
  std::string text;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const TField& f = *fields[i];
    const Variant value =
        fields.size() == 1 && !key_values.IsArray()
            ? key_values
            : key_values.GetElement(key_values.ArrayLowBound() + static_cast<std::int32_t>(i));
    if (!text.empty())
      text += " and ";
    if (value.IsNullOrEmpty()) {
      text += Format("[%s] IS NULL", {f.FieldName()});
      continue;
    }
    std::string v;
    switch (f.DataType()) {
      case TFieldType::ftString:
      case TFieldType::ftFixedChar:
      case TFieldType::ftWideString:
      case TFieldType::ftGuid:
      case TFieldType::ftFixedWideChar: {
        std::string s = VarToStr(value);
        // Only the last key field takes the partial-key star.
        if (i + 1 == fields.size() && options.Contains(TLocateOption::loPartialKey))
          s += '*';
        v = "'";
        // Single quotes are doubled so the value stays one string literal.
        for (char c : s) {
          v += c;
          if (c == '\'')
            v += '\'';
        }
        v += "'";
        break;
      }
      case TFieldType::ftSmallint:
      case TFieldType::ftInteger:
      case TFieldType::ftWord:
      case TFieldType::ftBoolean:
      case TFieldType::ftFloat:
      case TFieldType::ftCurrency:
      case TFieldType::ftBCD:
      case TFieldType::ftAutoInc:
      case TFieldType::ftLargeint:
      case TFieldType::ftFMTBcd:
      case TFieldType::ftLongWord:
      case TFieldType::ftShortint:
      case TFieldType::ftByte:
      case TFieldType::ftSingle:
        v = VarToStr(value);
        break;
      case TFieldType::ftDate:
      case TFieldType::ftTime:
      case TFieldType::ftDateTime:
      case TFieldType::ftTimeStamp:
      case TFieldType::ftTimeStampOffset:
        v = Format("'%s'", {VarToStr(value)});
        break;
      default:
        // Any other field type raises field-type-unsupported.
        DatabaseError(kSFieldTypeUnsupported, {f.FieldName()});
    }
    text += Format("[%s]=%s", {f.FieldName(), v});
  }
  return text;
}

// Search shared by Locate and Lookup. The text is parsed with foCaseInsensitive for
// loCaseInsensitive, and with foNoPartialCompare unless loPartialKey is set. The engine seeks from
// before the first record, and a found record is read into TempBuffer. DS_NOT_FOUND returns false;
// other statuses raise.
bool TCustomClientDataSet::SeekByFilterText(std::string_view key_fields, const Variant& key_values,
                                            TLocateOptions options) {
  CheckBrowseMode();
  CursorPosChanged();
  const std::string text = LocateFilterText(key_fields, key_values, options);
  const std::vector<TFilterField> fields = FilterFieldList();
  TFilterOptions filter_options;
  if (options.Contains(TLocateOption::loCaseInsensitive))
    filter_options += TFilterOption::foCaseInsensitive;
  if (!options.Contains(TLocateOption::loPartialKey))
    filter_options += TFilterOption::foNoPartialCompare;
  TExprParser parser(fields, text, filter_options, {}, "", nullptr, ClientDataSetFieldMap(), true);
  IDSCursor* c = FDSCursor.get();
  Check(c->vtbl->GoBeforeFirst(c));
  const DSStatus status = c->vtbl->SeekByFilter(c, parser.FilterData().data(),
                                                static_cast<std::uint32_t>(parser.DataSize()));
  if (Low(status) == DS_NOT_FOUND)
    return false;
  Check(status);
  Check(c->vtbl->ReadCurrentRecord(c, TempBuffer()));
  return true;
}

bool TCustomClientDataSet::Locate(std::string_view key_fields, const Variant& key_values,
                                  TLocateOptions options) {
  // DoBeforeScroll runs even when nothing is found. Found is set either way, and Resync with
  // DoAfterScroll follows only a match.
  DoBeforeScroll();
  const bool found = SeekByFilterText(key_fields, key_values, options);
  SetFound(found);
  if (found) {
    Resync({TResyncModeItem::rmExact, TResyncModeItem::rmCenter});
    DoAfterScroll();
  }
  return found;
}

Variant TCustomClientDataSet::Lookup(std::string_view key_fields, const Variant& key_values,
                                     std::string_view result_fields) {
  // Unlike Locate, no scroll events fire and no Resync follows; a miss returns Null.
  if (!SeekByFilterText(key_fields, key_values, {}))
    return Variant::Null();
  GetCalcFields(TempBuffer());
  // Calculated fields are filled into TempBuffer first, and dsFilter makes FieldValues read that
  // record, as in FilterRecordThunk; the old state is restored on both paths.
  const TDataSetState old = SetTempState(TDataSetState::dsFilter);
  Variant result;
  try {
    result = FieldValues(result_fields);
  } catch (...) {
    RestoreState(old);
    throw;
  }
  RestoreState(old);
  return result;
}

}  // namespace qv
