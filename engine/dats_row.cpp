/*
 * Implements a table's data row. A row holds up to three value buffers (original, current,
 * proposed), whose meaning depends on the row state, plus an info block with the fetched bits and
 * the nested-row references. Reads go through MapVersion, which picks a buffer for the requested
 * version. Writes pass CheckWrite and then CheckedWrite, which may stage the value in a scratch
 * buffer so that column-change constraints can read it. State transitions
 * (BeginEdit/EndEdit/CancelEdit, Delete, AcceptChanges/RejectChanges, and the insert and remove
 * hooks used by the row list) move buffers between versions, check row constraints, register the
 * row in the updates journal and notify listeners. RowStateScope puts the row in a passing state
 * for one operation, and the nested-row helpers keep parent and child references in step on both
 * sides.
 */
#include "engine/dats_row.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/dats_column.h"
#include "engine/dats_compare.h"
#include "engine/dats_manager.h"
#include "engine/dats_row_list.h"
#include "engine/dats_table.h"
#include "support/exception.h"
#include "support/expr.h"

namespace qv {

using RS = TQvDatSRowState;
using RV = TQvDatSRowVersion;
using HM = TQvDatSHandleMode;

namespace {

// Marks an unset row id or change number. DumpRow prints it as -1, and the destructor treats any
// other change number as a sign that the row is in a journal.
constexpr std::uint32_t kNoID = 0xFFFFFFFFu;

// States that only last for one operation and keep the real state in the prior state.
constexpr bool IsTempState(RS s) {
  // While a row is in one of these states, FRowPriorState holds its real state. MapVersion maps
  // buffers by that prior state, and RowStateScope and BeginForceWrite leave it untouched so
  // nested passing states do not lose the real state.
  return s == RS::rsInitializing || s == RS::rsCalculating || s == RS::rsChecking ||
         s == RS::rsDestroying || s == RS::rsForceWrite;
}
constexpr bool IsImporting(RS s) {
  // Each importing state maps to exactly one buffer in MapVersion. CheckWrite lets these states
  // write any column, including read-only ones.
  return s == RS::rsImportingCurent || s == RS::rsImportingOriginal || s == RS::rsImportingProposed;
}
constexpr bool IsInvariant(TQvDataType t) {
  // Relies on the enum order: every type from dtRowSetRef through dtParentRowRef is a reference
  // kept in the info block, not a value in a buffer.
  return t >= TQvDataType::dtRowSetRef && t <= TQvDataType::dtParentRowRef;
}
constexpr bool IsRowSetType(TQvDataType t) {
  // Row-set and cursor columns each hold a pointer to a TQvDatSNestedRowList in the info block.
  return t == TQvDataType::dtRowSetRef || t == TQvDataType::dtCursorRef;
}
constexpr bool IsRowRefType(TQvDataType t) {
  // Row and array columns each hold a single nested row pointer in the info block.
  return t == TQvDataType::dtRowRef || t == TQvDataType::dtArrayRef;
}

// Raises a DatS-layer error with the given code; the second overload passes one name as the
// message argument.
[[noreturn]] void Fail(std::int32_t code) {
  ThrowQvError(kLayersDatS, {}, code);
}
[[noreturn]] void Fail(std::int32_t code, const std::string& name) {
  ThrowQvError(kLayersDatS, {name}, code);
}

}  // namespace

// Puts a row into a temporary state for the lifetime of the scope: the real state goes to the
// prior state (unless the row already is in a temporary state), both are restored at the end.
class RowStateScope {
 public:
  // Saves both states so that the destructor restores them exactly. Example: a modified row
  // entering rsChecking gets prior rsModified; a nested scope for rsCalculating saves state
  // rsChecking, and the prior state stays rsModified.
  RowStateScope(TQvDatSRow& row, RS temp)
      : row_(row), state_(row.FRowState), prior_(row.FRowPriorState) {
    if (!IsTempState(row.FRowState))
      row.FRowPriorState = row.FRowState;
    row.FRowState = temp;
  }
  // Not copyable, so only one object restores the saved states.
  RowStateScope(const RowStateScope&) = delete;
  RowStateScope& operator=(const RowStateScope&) = delete;
  // Runs on normal exit and during unwinding, so a refused constraint check still leaves the row
  // in its real state.
  ~RowStateScope() {
    row_.FRowState = state_;
    row_.FRowPriorState = prior_;
  }

 private:
  TQvDatSRow& row_;
  // The state and prior state found on entry, both restored as they were.
  RS state_;
  RS prior_;
};

// ---- Creation and destruction --------------------------------------------------------------

TQvDatSRow::TQvDatSRow(TQvDatSTable& table, bool set_to_defaults) : FTable(&table) {
  // A new row is owned by its table, which RowList() reads as "not in a row list", so the row
  // starts detached.
  SetOwner(&table);
  TQvDatSColumnList& cols = table.Columns();
  // The layout is computed here, before the info, fixed and storage sizes are read.
  if (!cols.HasLayout())
    cols.UpdateLayout();
  RowMemory& memory = table.Memory();
  // An info block exists only when the column list reports a size for it; without one, HasInfo is
  // false and every column counts as fetched.
  if (cols.InfoSize() > 0) {
    // A small block (the fetched bits of up to 64 columns) lives in the row itself.
    info_inline_ = cols.InfoSize() <= sizeof(info_bytes_);
    // A block small enough for info_bytes_ is zeroed in place; a larger one is allocated from the
    // table's memory.
    if (info_inline_)
      std::memset(info_bytes_, 0, sizeof(info_bytes_));
    else
      FpInfo = memory.Allocate(cols.InfoSize());
    // Outside a fetch, every fetched bit is set so each column counts as fetched. During a fetch
    // the bits start cleared, and each write sets the bit of its column.
    if (!table.IsFetching())
      std::memset(Info(), 0xFF, cols.FetchedSize());
  }
  // A new row owns only a proposed buffer; the detached case of MapVersion reads it for every
  // version except original.
  FpProposed = NewBuffer();
  // Each row-set or cursor column gets its own nested row list. Its pointer is copied byte-wise
  // into the info block at the column's invariant offset.
  if (cols.HasThings().Contains(TQvDatSColumnThing::ctInvars)) {
    for (std::int32_t i = 0; i < cols.Count(); ++i) {
      if (IsRowSetType(cols.ItemsI(i).DataType())) {
        auto* list = new TQvDatSNestedRowList(*this);
        std::memcpy(Info() + cols.InvariantOffset(i), &list, sizeof(list));
      }
    }
  }
  // A constructor that throws gets no destructor run, so the lists, the buffer and the info block
  // are released here. live_rows_ is not incremented on this path.
  if (set_to_defaults) {
    try {
      AssignDefaults();
    } catch (...) {
      ReleaseInvariants();
      FreeBuffer(FpProposed);
      FreeInfo();
      throw;
    }
  }
  // Counts the row as live. MarkKeyRow takes it back out, and the destructor decrements only for
  // rows not so marked, so each row is counted at most once.
  ++table.live_rows_;
}

// Marks a row as a key row and takes it out of the live count; later calls change nothing.
void TQvDatSRow::MarkKeyRow() {
  if (!key_row_) {
    key_row_ = true;
    --FTable->live_rows_;
  }
}

// The row is built by a placement new that takes the table's RowMemory, so its storage comes from
// that memory.
std::unique_ptr<TQvDatSRow> TQvDatSRow::CreateForTable(TQvDatSTable& table, bool set_to_defaults) {
  return std::unique_ptr<TQvDatSRow>(new (table.Memory()) TQvDatSRow(table, set_to_defaults));
}

// An open edit is dropped first and the pre-edit state restored, so the prior state recorded next
// is the row's real state.
TQvDatSRow::~TQvDatSRow() {
  if (FRowState == RS::rsEditing) {
    FreeBuffer(FpProposed);
    FRowState = edit_prior_;
  }
  // rsDestroying makes BeforeRemove return at once and AfterRemove keep the state, so leaving the
  // list below runs no constraint checks.
  if (FRowState != RS::rsDestroying) {
    FRowPriorState = FRowState;
    FRowState = RS::rsDestroying;
  }
  // An owner other than the table is the row list: the row is unlinked there and not handed back
  // for destruction.
  if (FOwner != nullptr && FOwner != FTable) {
    // Still in the row list: leave it without being destroyed twice.
    TQvDatSTableRowList* list = RowList();
    if (list != nullptr) {
      std::int32_t i = list->TQvDatSRowListBase::IndexOf(*this);
      if (i >= 0)
        list->Unlink(i);
    }
  }
  // A row still linked in a journal is taken out of it before its memory goes, so the journal
  // keeps no pointer to it.
  if (FChangeNumber != kNoID || FNextChange != nullptr || FPriorChange != nullptr) {
    UnregisterChange();
  }
  // Nested lists and parent links are released only when an info block exists to hold them.
  if (HasInfo())
    ReleaseInvariants();
  FExtraInfo.reset();
  FreeBuffer(FpOriginal);
  FreeBuffer(FpCurrent);
  FreeBuffer(FpProposed);
  FreeInfo();
  // Matches the constructor's increment unless MarkKeyRow already removed the row from the count.
  if (!key_row_)
    --FTable->live_rows_;
}

// The owner is either the table (detached row) or a table row list; a row with no owner also gives
// nullptr.
TQvDatSTableRowList* TQvDatSRow::RowList() const {
  if (FOwner == nullptr || FOwner == FTable)
    return nullptr;
  return static_cast<TQvDatSTableRowList*>(FOwner);
}

// Resolves a weak reference made of a list, a row address and an id; nullptr when the row left the
// list or its address was reused.
TQvDatSRow* TQvDatSRowRef::Live() const {
  if (list_ == nullptr)
    return nullptr;
  // Only addresses are compared until the row is found in the list: a row that left may be
  // freed. The id tells it from a new row that took the freed address.
  const std::span<TQvDatSRow* const> items = list_->Items();
  // In a list ordered by row id, a binary search finds the first row with the id and then walks
  // the run of equal ids comparing addresses. Only rows still in the list are read. Example: ids
  // 3,5,5,8 and id_ 5 give a start at position 1, and positions 1 and 2 are compared.
  if (list_->RowIDOrdered()) {
    auto it =
        std::lower_bound(items.begin(), items.end(), id_,
                         [](const TQvDatSRow* r, std::uint32_t id) { return r->RowID() < id; });
    for (; it != items.end() && (*it)->RowID() == id_; ++it) {
      if (*it == row_)
        return row_;
    }
    return nullptr;
  }
  // In an unordered list the address is matched first. RowID is read only from a row found in the
  // list, and a different id means another row took the address.
  for (TQvDatSRow* r : items) {
    if (r == row_)
      return r->RowID() == id_ ? r : nullptr;
  }
  return nullptr;
}

// -1 for a row outside any list.
std::int32_t TQvDatSRow::Index() const {
  TQvDatSTableRowList* list = RowList();
  return list ? list->IndexOf(*this) : -1;
}

// ---- Buffers -------------------------------------------------------------------------------

const std::byte* TQvDatSRow::MapVersion(RV version) const {
  // In a passing state the real state decides the mapping. The result is nullptr when the
  // requested version does not exist in that state.
  RS state = IsTempState(FRowState) ? FRowPriorState : FRowState;
  const std::byte* o = FpOriginal;
  const std::byte* c = FpCurrent;
  const std::byte* p = FpProposed;
  switch (state) {
    // A detached row with a proposed buffer (a new row, or a removed row whose current buffer
    // AfterRemove moved there) reads it for every version except original. Without one, it falls
    // back to the original.
    case RS::rsDetached:
      if (p != nullptr)
        return version == RV::rvOriginal ? nullptr : p;
      switch (version) {
        case RV::rvDefault:
        case RV::rvOriginal:
          return o;
        case RV::rvPrevious:
          return c ? c : o;
        default:
          return nullptr;
      }
    // An inserted row has only a current buffer. rvPrevious uses the original when one exists, as
    // EndEdit arranges while listeners run.
    case RS::rsInserted:
      switch (version) {
        case RV::rvDefault:
        case RV::rvCurrent:
          return c;
        case RV::rvPrevious:
          return o ? o : c;
        default:
          return nullptr;
      }
    // A deleted row keeps its original values; rvPrevious prefers the current buffer a
    // modification left.
    case RS::rsDeleted:
      switch (version) {
        case RV::rvDefault:
        case RV::rvOriginal:
          return o;
        case RV::rvPrevious:
          return c ? c : o;
        default:
          return nullptr;
      }
    // A modified row's current buffer holds the new values; rvOriginal and rvPrevious read the
    // loaded ones.
    case RS::rsModified:
      switch (version) {
        case RV::rvDefault:
        case RV::rvCurrent:
          return c;
        case RV::rvOriginal:
        case RV::rvPrevious:
          return o;
        default:
          return nullptr;
      }
    case RS::rsUnchanged:
      // An unchanged row has only its original buffer, so every version except proposed reads it,
      // rvCurrent included.
      return version == RV::rvProposed ? nullptr : o;
    case RS::rsEditing:
      // The edit lives in proposed. rvCurrent and rvPrevious read the values from before the edit
      // (current for an inserted or modified row, original for an unchanged one).
      switch (version) {
        case RV::rvDefault:
        case RV::rvProposed:
          return p;
        case RV::rvCurrent:
        case RV::rvPrevious:
          return c ? c : o;
        case RV::rvOriginal:
          // Only a row that came from the source (deleted, modified or unchanged before the edit)
          // has an original; an inserted row has none.
          return (edit_prior_ == RS::rsDeleted || edit_prior_ == RS::rsModified ||
                  edit_prior_ == RS::rsUnchanged)
                     ? o
                     : nullptr;
      }
      // A version the inner switch does not list maps to no buffer.
      return nullptr;
    // Each importing state addresses one buffer directly, so a loader fills the versions one at a
    // time.
    case RS::rsImportingCurent:
      return c;
    case RS::rsImportingOriginal:
      return o;
    case RS::rsImportingProposed:
      return p;
    default:
      return nullptr;
  }
}

// rvOriginal and rvCurrent name their own fields; every other version, including default and
// previous, names the proposed field.
std::byte*& TQvDatSRow::BufferRef(RV which) {
  switch (which) {
    case RV::rvOriginal:
      return FpOriginal;
    case RV::rvCurrent:
      return FpCurrent;
    default:
      return FpProposed;
  }
}

// The buffer comes from a pool of blocks of StorageSize bytes; only the first FixedSize bytes are
// zeroed.
std::byte* TQvDatSRow::NewBuffer() {
  // The room of the inline strings is never read beyond the length a slot holds: only the slots
  // and the null bitmap need to start cleared.
  const TQvDatSColumnList& cols = FTable->Columns();
  return FTable->Memory().Pool(cols.StorageSize()).AllocatePrefixZeroed(cols.FixedSize());
}

// Releases the blob blocks and object references held in a buffer without freeing the buffer.
// Nothing is done when no column has such content (no ctComp).
void TQvDatSRow::CleanBuffer(std::byte* buffer) const {
  const TQvDatSColumnList& cols = FTable->Columns();
  if (buffer == nullptr || !cols.HasThings().Contains(TQvDatSColumnThing::ctComp))
    return;
  for (std::int32_t i = 0; i < cols.Count(); ++i) {
    const SlotDesc& d = cols.ItemsI(i).Slot();
    if (d.blob || d.data_type == TQvDataType::dtObject)
      CleanSlot(d, buffer);
  }
}

// A null buffer is ignored; otherwise its content is released, the memory freed and the caller's
// pointer set to null.
void TQvDatSRow::FreeBuffer(std::byte*& buffer) {
  if (buffer == nullptr)
    return;
  CleanBuffer(buffer);
  DropBuffer(buffer);
}

// Frees the memory only, without releasing blob blocks or objects. Packed buffers go back to the
// table's packed memory, full ones to RowMemory. Callers use it where another buffer took over the
// content.
void TQvDatSRow::DropBuffer(std::byte*& buffer) {
  if (FTable->Columns().IsPacked(buffer))
    FTable->Memory().FreePacked(buffer);
  else
    RowMemory::Free(buffer);
  buffer = nullptr;
}

// Replaces a packed buffer with a full, editable one; Unpack hands the content over, so the packed
// block is only dropped.
void TQvDatSRow::UnpackBuffer(std::byte*& buffer) {
  std::byte* full = NewBuffer();
  FTable->Columns().Unpack(buffer, full);
  DropBuffer(buffer);  // the full copy took over its blob blocks and object references
  buffer = full;
}

// Copies a version into dst, unpacking when the source is packed. Blob and object slots are then
// copied deep, so each buffer owns its own blocks and references. A null source leaves dst as it
// is.
void TQvDatSRow::CopyBufferDeep(const std::byte* src, std::byte* dst) const {
  const TQvDatSColumnList& cols = FTable->Columns();
  if (src == nullptr)
    return;
  if (cols.IsPacked(src))
    cols.Unpack(src, dst);
  else
    std::memcpy(dst, src, cols.StorageSize());
  if (!cols.HasThings().Contains(TQvDatSColumnThing::ctComp))
    return;
  for (std::int32_t i = 0; i < cols.Count(); ++i) {
    const SlotDesc& d = cols.ItemsI(i).Slot();
    if (!d.blob && d.data_type != TQvDataType::dtObject)
      continue;
    // The shallow copy shares the block or reference: clear it, then copy deep.
    std::memset(dst + d.data_offset, 0, EvenSize(d.storage_size));
    // The slot is marked empty before CopySlotDeep fills it from the source.
    SetSlotHasValue(d, dst, false);
    CopySlotDeep(d, src, dst);
  }
}

// Packs the original and current buffers to save memory, only for tables with inline strings whose
// full size fits a packed block. Proposed is never packed, since edits write there.
void TQvDatSRow::CompactVersions() {
  const TQvDatSColumnList& cols = FTable->Columns();
  if (!cols.HasInlineStrings() || cols.StorageSize() > PackedArena::kMaxBlock)
    return;
  for (std::byte** b : {&FpOriginal, &FpCurrent}) {
    if (*b == nullptr || cols.IsPacked(*b))
      continue;
    const std::uint32_t size = cols.PackedSize(*b);
    // Example: with StorageSize 200, a packed size of 190 is skipped (206 > 200), while 150 is
    // packed (166 <= 200).
    if (size + 16 > cols.StorageSize())
      continue;  // hardly smaller: not worth a copy
    std::byte* packed = FTable->Memory().AllocatePacked(size);
    cols.Pack(*b, packed);
    DropBuffer(*b);  // the packed copy took over its blob blocks and object references
    *b = packed;
  }
}

// True only when the named buffer exists and is in packed form.
bool TQvDatSRow::IsCompactVersion(RV which) const {
  const std::byte* b = NamedBuffer(which);
  return b != nullptr && FTable->Columns().IsPacked(b);
}

// Returns a full buffer for a version: an absent one is created only when `create` is set, a
// packed one is unpacked first. Otherwise the result may be nullptr.
std::byte* TQvDatSRow::VersionBuffer(RV which, bool create) {
  std::byte*& b = BufferRef(which);
  if (b == nullptr && create)
    b = NewBuffer();
  else if (b != nullptr && FTable->Columns().IsPacked(b))
    UnpackBuffer(b);
  return b;
}

// Writes go to the buffer the default version maps to, so during force write or calculation on an
// unchanged row this is the original buffer. nullptr makes the callers fail with error 11.
std::byte* TQvDatSRow::WriteBuffer() {
  const std::byte* mapped = MapVersion(RV::rvDefault);
  if (mapped == nullptr)
    return nullptr;
  // Finds the field that holds the mapped pointer, so unpacking updates that field and not a copy.
  std::byte*& b = mapped == FpOriginal ? FpOriginal : mapped == FpCurrent ? FpCurrent : FpProposed;
  if (FTable->Columns().IsPacked(b))
    UnpackBuffer(b);
  return b;
}

void TQvDatSRow::FreeVersionBuffer(RV which) {
  FreeBuffer(BufferRef(which));
}

// The target's old content is freed and ownership moves over. Versions that BufferRef maps to the
// same field (for example default and proposed) leave the buffer where it is.
void TQvDatSRow::MoveVersionBuffer(RV from, RV to) {
  std::byte*& f = BufferRef(from);
  std::byte*& t = BufferRef(to);
  if (&f == &t)
    return;
  FreeBuffer(t);
  t = f;
  f = nullptr;
}

const TQvDatSColumn& TQvDatSRow::ColumnAt(std::int32_t index) const {
  return FTable->Columns().ItemsI(index);
}

const SlotDesc& TQvDatSRow::SlotAt(std::int32_t index) const {
  return ColumnAt(index).Slot();
}

// Takes the table's current string, precision and rounding settings, and whether it is fetching,
// for one write.
SlotWriteOptions TQvDatSRow::WriteOptions() const {
  SlotWriteOptions o;
  o.strs_trim_to_len = FTable->StrsTrim2Len();
  o.check_precision = FTable->CheckPrecision();
  o.round_to_scale = FTable->Round2Scale();
  o.fetching = FTable->IsFetching();
  return o;
}

// ---- Reading -------------------------------------------------------------------------------

Variant TQvDatSRow::GetData(std::int32_t index, RV version) const {
  const SlotDesc& d = SlotAt(index);
  // While a column-change check runs for this column, the staged value is read whatever version is
  // asked, so constraints judge the proposed value.
  if (FRowState == RS::rsChecking && FExtraInfo && FExtraInfo->FCheckColumn == index) {
    return ReadVariant(d, FExtraInfo->FCheckValue);
  }
  // Reference columns have no buffer value; ReadVariant is handed no buffer.
  if (IsInvariant(d.data_type))
    return ReadVariant(d, nullptr);  // error 22
  // A version the state does not hold reads as Null, not as an error.
  const std::byte* b = MapVersion(version);
  if (b == nullptr)
    return Variant::Null();
  return ReadVariant(d, b);
}

Variant TQvDatSRow::GetData(const TQvDatSColumn& column, RV version) const {
  return GetData(column.Index(), version);
}

Variant TQvDatSRow::GetData(std::string_view name, RV version) const {
  return GetData(FTable->Columns().ColumnByName(name).Index(), version);
}

// The data pointer comes from ReadRawRef, from the mapped buffer or the staged check value. false
// with a null pointer and length 0 means there is no buffer.
bool TQvDatSRow::GetData(std::int32_t index, RV version, const std::byte*& data,
                         std::uint32_t& length) const {
  const SlotDesc& d = SlotAt(index);
  const std::byte* b = MapVersion(version);
  if (FRowState == RS::rsChecking && FExtraInfo && FExtraInfo->FCheckColumn == index) {
    b = FExtraInfo->FCheckValue;
  }
  if (b == nullptr) {
    if (IsInvariant(d.data_type))
      return ReadRawRef(d, b, data, length);  // error 22
    data = nullptr;
    length = 0;
    return false;
  }
  return ReadRawRef(d, b, data, length);
}

bool TQvDatSRow::GetData(std::int32_t index, RV version, std::byte* buffer,
                         std::uint32_t buffer_len, std::uint32_t& data_len) const {
  const SlotDesc& d = SlotAt(index);
  const std::byte* b = MapVersion(version);
  if (FRowState == RS::rsChecking && FExtraInfo && FExtraInfo->FCheckColumn == index) {
    b = FExtraInfo->FCheckValue;
  }
  if (b == nullptr) {
    data_len = 0;
    if (IsInvariant(d.data_type))
      return ReadRawCopy(d, b, buffer, buffer_len, data_len);
    return false;
  }
  return ReadRawCopy(d, b, buffer, buffer_len, data_len);
}

// An ordinal key is taken as a column index, anything else as a column name.
Variant TQvDatSRow::GetDataV(const Variant& key) const {
  if (key.IsOrdinal())
    return GetData(key.ToInt32());
  return GetData(std::string_view(key.ToString()));
}

// Null and empty values become an empty string.
std::string TQvDatSRow::GetAsString(std::int32_t index) const {
  Variant v = GetData(index);
  return v.IsNullOrEmpty() ? std::string() : v.ToString();
}

// A single name gives one value; names separated by ';' give a Variant array in name order. pos
// starts at 1 and the loop runs while pos <= size, with QvTakeFieldName advancing it. Empty names
// add no element.
Variant TQvDatSRow::GetValues(std::string_view names) const {
  if (names.find(';') == std::string_view::npos)
    return GetData(names);
  std::vector<Variant> items;
  std::size_t pos = 1;
  while (pos <= names.size()) {
    std::string name = QvTakeFieldName(names, pos);
    if (name.empty())
      continue;
    items.push_back(GetData(std::string_view(name)));
  }
  return Variant::Array(std::move(items));
}

// ---- Writing -------------------------------------------------------------------------------

void TQvDatSRow::CheckWrite(const TQvDatSColumn& column) const {
  // Only the standard handle mode checks; loading, fetching and the other modes write freely.
  if (FTable->DataHandleMode() != HM::lmStandard)
    return;
  RS s = FRowState;
  // A value column is writable only in the listed states. A row in a list must call BeginEdit
  // before writing, or error 11 follows.
  if (!IsInvariant(column.DataType())) {
    bool writable = s == RS::rsInitializing || s == RS::rsDetached || s == RS::rsEditing ||
                    s == RS::rsCalculating || s == RS::rsForceWrite || IsImporting(s);
    if (!writable)
      Fail(11);
  }
  // Read-only columns are refused (error 12) only when the table enforces constraints and checks
  // read-only. Editing and detached rows are refused; initializing, calculating, force-write and
  // importing rows may write them.
  if (FTable->EnforceConstraints() && FTable->CheckReadOnly() && column.ReadOnly()) {
    bool exempt = s == RS::rsInitializing || s == RS::rsCalculating || s == RS::rsForceWrite ||
                  IsImporting(s);
    if (!exempt)
      Fail(12, column.Name());
  }
}

// Skips when any of these holds: the table does not enforce constraints, the row has no owner, the
// mode is neither standard nor refreshing, a check is already running on the row, or the manager
// turns enforcement off. With no manager, constraints are not skipped.
bool TQvDatSRow::SkipConstraints() const {
  HM mode = FTable->DataHandleMode();
  if (!FTable->EnforceConstraints() || FOwner == nullptr)
    return true;
  if (mode != HM::lmStandard && mode != HM::lmRefreshing)
    return true;
  if (FRowState == RS::rsChecking)
    return true;
  TQvDatSManager* m = FTable->Manager();
  return m != nullptr && !m->EnforceConstraints();
}

// Unlike SkipConstraints, this ignores the table's own enforce flag and the checking state. With
// no manager, cascades are wanted.
bool TQvDatSRow::AcceptRejectCascadeWanted() const {
  if (FOwner == nullptr)
    return false;
  HM mode = FTable->DataHandleMode();
  if (mode != HM::lmStandard && mode != HM::lmRefreshing)
    return false;
  TQvDatSManager* m = FTable->Manager();
  return m == nullptr || m->EnforceConstraints();
}

bool TQvDatSRow::ColumnChangeCheckWanted() const {
  // Column-change checks run only when not fetching, when the table has constraints, and when they
  // are not skipped.
  return !FTable->IsFetching() && FTable->Constraints().Count() > 0 && !SkipConstraints();
}

template <class WriteFn>
void TQvDatSRow::CheckedWrite(std::int32_t index, WriteFn&& write) {
  // The target is resolved first, so a row with no writable version fails before the value is
  // touched.
  std::byte* target = WriteBuffer();
  if (target == nullptr)
    Fail(11);
  const SlotDesc& d = SlotAt(index);
  // Without checks, the value is written straight into the target buffer.
  if (!ColumnChangeCheckWanted()) {
    write(target);
  } else {
    // The new value goes into a scratch buffer first; the column-change constraints read it
    // from there (see GetData); only a value that passes replaces the stored one.
    std::vector<std::byte> scratch(FTable->Columns().StorageSize());
    write(scratch.data());
    // The extra info carries the staged slot, which GetData serves while CheckColumnConstraints
    // runs.
    TQvDatSRowExtraInfo& extra = Extra();
    extra.FCheckColumn = index;
    extra.FCheckValue = scratch.data();
    extra.FCheckLen = static_cast<std::uint32_t>(scratch.size());
    try {
      CheckColumnConstraints();
    } catch (...) {
      // On refusal the staging is cleared and the scratch slot's blob or object released; the
      // stored value is unchanged.
      extra.FCheckColumn = -1;
      extra.FCheckValue = nullptr;
      extra.FCheckLen = 0;
      DropExtraIfIdle();
      CleanSlot(d, scratch.data());
      throw;
    }
    extra.FCheckColumn = -1;
    extra.FCheckValue = nullptr;
    extra.FCheckLen = 0;
    DropExtraIfIdle();
    // On success the old slot content is released, then TakeSlot moves the staged slot into the
    // target buffer.
    CleanSlot(d, target);
    TakeSlot(d, scratch.data(), target);
  }
  // During a fetch, a written column counts as fetched.
  if (FTable->IsFetching())
    SetFetched(index, true);
}

// Every SetData overload ends here or in the raw overload: CheckWrite first, then CheckedWrite
// with the table's options.
void TQvDatSRow::SetData(std::int32_t index, const Variant& value) {
  const TQvDatSColumn& column = ColumnAt(index);
  CheckWrite(column);
  const SlotDesc& d = column.Slot();
  SlotWriteOptions options = WriteOptions();
  CheckedWrite(index, [&](std::byte* b) { WriteVariant(d, b, value, options); });
}

void TQvDatSRow::SetData(const TQvDatSColumn& column, const Variant& value) {
  SetData(column.Index(), value);
}

void TQvDatSRow::SetData(std::string_view name, const Variant& value) {
  SetData(FTable->Columns().ColumnByName(name).Index(), value);
}

// Raw overload: the bytes are written by WriteRaw under the same checks. Erase calls it with no
// data to clear a column.
void TQvDatSRow::SetData(std::int32_t index, const void* data, std::uint32_t length) {
  const TQvDatSColumn& column = ColumnAt(index);
  CheckWrite(column);
  const SlotDesc& d = column.Slot();
  SlotWriteOptions options = WriteOptions();
  CheckedWrite(index, [&](std::byte* b) { WriteRaw(d, b, data, length, options); });
}

// An ordinal key writes by index, anything else by name.
void TQvDatSRow::SetDataV(const Variant& key, const Variant& value) {
  if (key.IsOrdinal()) {
    SetData(key.ToInt32(), value);
  } else {
    SetData(std::string_view(key.ToString()), value);
  }
}

// The text is taken as UTF-8.
void TQvDatSRow::SetAsString(std::int32_t index, std::string_view utf8) {
  SetData(index, Variant::FromUtf8(utf8));
}

// Each non-empty name takes the element at low + k, where k counts the names already written.
// Example: an array with bounds 1..2 and "A;B" writes element 1 to A and element 2 to B.
void TQvDatSRow::SetValues(std::string_view names, const Variant& value) {
  if (names.find(';') == std::string_view::npos) {
    SetData(names, value);
    return;
  }
  std::size_t pos = 1;
  std::int32_t k = 0;
  std::int32_t low = value.IsArray() ? value.ArrayLowBound() : 0;
  while (pos <= names.size()) {
    std::string name = QvTakeFieldName(names, pos);
    if (name.empty())
      continue;
    SetData(std::string_view(name), value.GetElement(low + k));
    ++k;
  }
}

// Writes by position: a non-array, non-empty value goes to column 0. Empty elements leave their
// column as it is. Elements past the last column are ignored; for example 5 elements and 3 columns
// fill columns 0 to 2.
void TQvDatSRow::SetValues(const Variant& values) {
  if (!values.IsArray()) {
    if (!values.IsEmpty())
      SetData(0, values);
    return;
  }
  std::int32_t low = values.ArrayLowBound();
  std::int32_t n = values.ArrayCount();
  std::int32_t columns = FTable->Columns().Count();
  for (std::int32_t i = 0; i < n && i < columns; ++i) {
    Variant v = values.GetElement(low + i);
    if (!v.IsEmpty())
      SetData(i, v);
  }
}

// Returns room for the caller to write `length` blob bytes in place. EndDirectWriteBlob must
// follow to set the final length and the fetched bit. Error 9 for a non-blob column.
std::byte* TQvDatSRow::BeginDirectWriteBlob(std::int32_t index, std::int64_t length) {
  const TQvDatSColumn& column = ColumnAt(index);
  if (!column.IsBlob())
    Fail(9, column.Name());
  CheckWrite(column);
  std::byte* b = WriteBuffer();
  if (b == nullptr)
    Fail(11);
  return WriteBlob(column.Slot(), b, nullptr, length);
}

// A final_length of -1 keeps the length given to BeginDirectWriteBlob; any other value resizes the
// blob.
void TQvDatSRow::EndDirectWriteBlob(std::int32_t index, std::int64_t final_length) {
  const TQvDatSColumn& column = ColumnAt(index);
  if (!column.IsBlob())
    Fail(9, column.Name());
  std::byte* b = WriteBuffer();
  if (b == nullptr)
    Fail(11);
  if (final_length != -1)
    ResizeBlob(column.Slot(), b, final_length);
  if (FTable->IsFetching())
    SetFetched(index, true);
}

// Column i is bit i % 8 of byte i / 8; for example, column 10 is bit 2 of byte 1. Without an info
// block every column counts as fetched.
bool TQvDatSRow::GetFetched(std::int32_t index) const {
  if (!HasInfo())
    return true;
  auto byte = static_cast<std::uint8_t>(Info()[static_cast<std::size_t>(index) / 8]);
  return (byte & (1u << (index % 8))) != 0;
}

void TQvDatSRow::SetFetched(std::int32_t index, bool value) {
  if (!HasInfo())
    return;
  auto& byte = Info()[static_cast<std::size_t>(index) / 8];
  auto mask = static_cast<std::uint8_t>(1u << (index % 8));
  auto b = static_cast<std::uint8_t>(byte);
  byte = static_cast<std::byte>(value ? (b | mask) : (b & ~mask));
}

// Clears every value column through SetData. During a fetch, unfetched columns are skipped, since
// writing them would mark them fetched.
void TQvDatSRow::Erase() {
  const TQvDatSColumnList& cols = FTable->Columns();
  bool fetching = FTable->IsFetching();
  for (std::int32_t i = 0; i < cols.Count(); ++i) {
    if (IsInvariant(cols.ItemsI(i).DataType()))
      continue;
    if (fetching && !GetFetched(i))
      continue;
    SetData(i, nullptr, 0);
  }
}

// Two missing values are equal, and a missing value never equals a present one.
bool TQvDatSRow::CompareColumnVersions(std::int32_t index, RV v1, RV v2) const {
  const SlotDesc& d = SlotAt(index);
  const std::byte* a = MapVersion(v1);
  const std::byte* b = MapVersion(v2);
  bool has_a = a != nullptr && SlotHasValue(d, a);
  bool has_b = b != nullptr && SlotHasValue(d, b);
  if (!has_a || !has_b)
    return has_a == has_b;
  // Comparable values are equal as the sort finds them equal (float tolerances, BCD scale,
  // date-time rounding); the others compare byte for byte.
  if (!d.blob && !IsInvariant(d.data_type) && d.data_type != TQvDataType::dtObject)
    return CompareData(d, SlotData(d, a), SlotData(d, b), {}, FTable->Locale(), true) == 0;
  // Blob, object and reference slots are compared as raw data.
  const std::byte* pa;
  const std::byte* pb;
  std::uint32_t la, lb;
  ReadRawRef(d, a, pa, la);
  ReadRawRef(d, b, pb, lb);
  if (d.data_type == TQvDataType::dtBoolean)
    return ReadBoolean(pa) == ReadBoolean(pb);
  if (d.data_type == TQvDataType::dtSingle)
    return LoadSlot<float>(pa) == LoadSlot<float>(pb);
  if (d.data_type == TQvDataType::dtDouble || d.data_type == TQvDataType::dtDateTime) {
    return ReadDouble(pa) == ReadDouble(pb);
  }
  // Data of different lengths is unequal.
  if (la != lb)
    return false;
  // Wide string types count two bytes per length unit. For the sized types (dtAnsiString through
  // dtHBFile) the length is in units; for example, a wide memo of length 5 compares 10 bytes.
  std::uint32_t width =
      (d.data_type == TQvDataType::dtWideString || d.data_type == TQvDataType::dtWideMemo ||
       d.data_type == TQvDataType::dtXML || d.data_type == TQvDataType::dtWideHMemo)
          ? 2
          : 1;
  bool sized = (d.data_type >= TQvDataType::dtAnsiString && d.data_type <= TQvDataType::dtHBFile);
  std::size_t bytes = sized ? std::size_t{la} * width : la;
  return bytes == 0 || std::memcmp(pa, pb, bytes) == 0;
}

// True when every listed column is equal in both versions, and also for an empty sublist.
bool TQvDatSRow::CompareColumnsVersions(const TQvDatSColumnSublist& columns, RV v1, RV v2) const {
  for (std::int32_t i = 0; i < columns.Count(); ++i) {
    if (!CompareColumnVersions(columns.ItemsI(i).Index(), v1, v2))
      return false;
  }
  return true;
}

// ---- Extra information, errors, locks ------------------------------------------------------

TQvDatSRowExtraInfo& TQvDatSRow::Extra() {
  if (!FExtraInfo)
    FExtraInfo = std::make_unique<TQvDatSRowExtraInfo>();
  return *FExtraInfo;
}

// Idle means no staged check, no row error, no lock id and no kept nested rows.
void TQvDatSRow::DropExtraIfIdle() {
  if (FExtraInfo && FExtraInfo->FCheckColumn == -1 && !FExtraInfo->FRowException &&
      FExtraInfo->FLockID == 0 && FExtraInfo->FDetachedNested.empty()) {
    FExtraInfo.reset();
  }
}

const EQvException* TQvDatSRow::RowError() const {
  return FExtraInfo ? FExtraInfo->FRowException.get() : nullptr;
}

// Stores a duplicate of the error. Clearing a row that has none does nothing and notifies no one;
// every other set or clear sends snRowErrorStateChanged.
void TQvDatSRow::SetRowError(const EQvException* error) {
  bool had = HasErrors();
  if (error != nullptr) {
    Extra().FRowException = error->Duplicate();
  } else {
    if (!had)
      return;
    FExtraInfo->FRowException.reset();
    DropExtraIfIdle();
  }
  Notify(TQvDatSNotificationKind::snRowErrorStateChanged, TQvDatSNotificationReason::srDataChange,
         this);
}

// Clears this row's error and, recursively, those of all rows in its nested columns.
void TQvDatSRow::ClearErrors() {
  SetRowError(nullptr);
  const TQvDatSColumnList& cols = FTable->Columns();
  if (!cols.HasThings().Contains(TQvDatSColumnThing::ctInvars))
    return;
  for (std::int32_t i = 0; i < cols.Count(); ++i) {
    TQvDataType t = cols.ItemsI(i).DataType();
    if (IsRowSetType(t)) {
      for (TQvDatSRow* r : GetNestedRows(i).Items())
        r->ClearErrors();
    } else if (IsRowRefType(t)) {
      if (TQvDatSRow* r = GetNestedRow(i))
        r->ClearErrors();
    }
  }
}

// Error 40 when a lock id is already set. Locking with id 0 leaves the row unlocked, and the extra
// info may be dropped again.
void TQvDatSRow::DBLock(std::uint32_t id) {
  if (FExtraInfo && FExtraInfo->FLockID != 0)
    Fail(40);
  Extra().FLockID = id;
  DropExtraIfIdle();
}

// A row without extra info returns quietly; one with extra info but no lock fails with error 41.
// AcceptChanges and RejectChanges also clear the lock.
void TQvDatSRow::DBUnlock() {
  if (!FExtraInfo)
    return;
  if (FExtraInfo->FLockID == 0)
    Fail(41);
  FExtraInfo->FLockID = 0;
  DropExtraIfIdle();
}

// ---- Notifications, journal, callbacks, calculation ----------------------------------------

void TQvDatSRow::NotifyState(RS before) {
  Notify(TQvDatSNotificationKind::snRowStateChanged, TQvDatSNotificationReason::srDataChange, this,
         nullptr, static_cast<std::intptr_t>(before));
}

// Nothing is journaled in heavy loading or when the table has no active journal.
void TQvDatSRow::RegisterChange() {
  if (FTable->DataHandleMode() == HM::lmHavyLoading)
    return;
  if (UpdatesJournal* j = FTable->ActiveJournal())
    j->RegisterRow(*this);
}

// Looks for the active journal first, then the table's own.
void TQvDatSRow::UnregisterChange() {
  UpdatesJournal* j = FTable->ActiveJournal();
  if (j == nullptr) {
    // A row registered before the table's registry was switched off still sits in the table's
    // journal; it must not stay linked there once it goes.
    j = FTable->Updates();
    if (j == nullptr)
      return;
  }
  // The table's own journal is not touched while the table is being destroyed.
  if (j == FTable->Updates() && FTable->Destroying())
    return;
  j->UnregisterRow(*this);
}

// Hands the row and the given state to the table's data callbacks.
void TQvDatSRow::CallDataCallbacks(RS state) {
  FTable->NotifyDataCallbacks(*this, state);
}

// In defaults mode, every column with an evaluator is evaluated (ctExps); otherwise only
// calculated and virtual columns are (ctCalcs), followed by OnCalcColumns. The row is in
// rsCalculating meanwhile, so CheckWrite lets evaluators write any column, read-only ones
// included.
void TQvDatSRow::Calculate(bool defaults_mode) {
  TQvDatSColumnList& cols = FTable->Columns();
  TQvDatSColumnThings things = cols.HasThings();
  if (!things.Contains(defaults_mode ? TQvDatSColumnThing::ctExps : TQvDatSColumnThing::ctCalcs)) {
    return;
  }
  RowStateScope scope(*this, RS::rsCalculating);
  for (std::int32_t i = 0; i < cols.Count(); ++i) {
    TQvDatSColumn& c = cols.ItemsI(i);
    const IntfPtr<IQvStanExpressionEvaluator>& ev = c.Evaluator();
    if (!ev)
      continue;
    bool wanted = defaults_mode || c.Attributes().Contains(TQvDataAttribute::caCalculated) ||
                  c.Attributes().Contains(TQvDataAttribute::caVirtual);
    if (!wanted)
      continue;
    // The data source points at this row only while its expression runs, and is reset on both exit
    // paths.
    IntfPtr<IQvStanExpressionDataSource> ds = ev->EvaluatorDataSource();
    if (ds)
      ds->SetCurrentPosition(this);
    try {
      ev->EvaluateValue();
    } catch (...) {
      if (ds)
        ds->SetCurrentPosition(nullptr);
      throw;
    }
    if (ds)
      ds->SetCurrentPosition(nullptr);
  }
  if (!defaults_mode && cols.OnCalcColumns())
    cols.OnCalcColumns()(*this);
}

// Nothing is done during a fetch or without default expressions (ctDefs). Auto-increment values
// are written under rsInitializing, straight into the write buffer with no column-change checks,
// so read-only auto-increment columns accept them.
void TQvDatSRow::AssignDefaults() {
  TQvDatSColumnList& cols = FTable->Columns();
  TQvDatSColumnThings things = cols.HasThings();
  if (!things.Contains(TQvDatSColumnThing::ctDefs) || FTable->IsFetching())
    return;
  if (things.Contains(TQvDatSColumnThing::ctAutoIncs)) {
    RowStateScope scope(*this, RS::rsInitializing);
    std::byte* b = WriteBuffer();
    SlotWriteOptions options = WriteOptions();
    for (std::int32_t i = 0; i < cols.Count() && b != nullptr; ++i) {
      const TQvDatSColumn& c = cols.ItemsI(i);
      if (!c.AutoIncrement())
        continue;
      // The value is cut to the column's width by the casts below; for example, 70000 in a 16-bit
      // column is stored as 4464.
      std::int64_t v = cols.NextAutoIncValue(i);
      const SlotDesc& d = c.Slot();
      // Integers are truncated to the column's width; floats and BCD take the value.
      switch (d.data_type) {
        case TQvDataType::dtSByte:
        case TQvDataType::dtByte: {
          auto x = static_cast<std::uint8_t>(v);
          WriteRaw(d, b, &x, 0, options);
          break;
        }
        case TQvDataType::dtInt16:
        case TQvDataType::dtUInt16: {
          auto x = static_cast<std::uint16_t>(v);
          WriteRaw(d, b, &x, 0, options);
          break;
        }
        case TQvDataType::dtInt32:
        case TQvDataType::dtUInt32: {
          auto x = static_cast<std::uint32_t>(v);
          WriteRaw(d, b, &x, 0, options);
          break;
        }
        case TQvDataType::dtInt64:
        case TQvDataType::dtUInt64: {
          auto x = static_cast<std::uint64_t>(v);
          WriteRaw(d, b, &x, 0, options);
          break;
        }
        case TQvDataType::dtSingle:
        case TQvDataType::dtDouble:
        case TQvDataType::dtExtended:
          WriteVariant(d, b, Variant(static_cast<double>(v)), options);
          break;
        default:
          WriteVariant(d, b, Variant(static_cast<long long>(v)), options);
          break;
      }
    }
  }
  // Default expressions run after the auto-increments, so they can read those values.
  if (things.Contains(TQvDatSColumnThing::ctExps))
    Calculate(true);
}

// ---- Constraint checks ---------------------------------------------------------------------

void TQvDatSRow::CheckColumnConstraints() {
  // Runs in rsChecking, so writes made by the constraints skip nested checks. The constraints are
  // checked with rsEditing as the proposed state.
  if (SkipConstraints())
    return;
  RowStateScope scope(*this, RS::rsChecking);
  FTable->Constraints().Check(*this, RS::rsEditing, TQvDatSCheckTime::ctAtColumnChange);
}

// Applies parent and child rules of nested rows; only in the standard and refreshing modes.
void TQvDatSRow::NestedRulesCheck(RS proposed) {
  HM mode = FTable->DataHandleMode();
  if (mode != HM::lmStandard && mode != HM::lmRefreshing)
    return;
  const TQvDatSColumnList& cols = FTable->Columns();
  std::int32_t pc = cols.ParentRowRefCol();
  // A nested row can be inserted only under a parent that is in a list and not deleted, otherwise
  // error 13. An unchanged parent gets an edit opened, so it too counts as changed.
  if (pc >= 0 && proposed == RS::rsInserted) {
    TQvDatSRow* parent = ParentRow();
    if (parent == nullptr || parent->FRowState == RS::rsInitializing ||
        parent->FRowState == RS::rsDetached || parent->FRowState == RS::rsDeleted) {
      Fail(13);
    }
    if (parent->FRowState == RS::rsUnchanged)
      parent->BeginEdit();
  }
  // Collects the nested rows of each reference column; value columns are skipped.
  for (std::int32_t i = 0; i < cols.Count(); ++i) {
    TQvDataType t = cols.ItemsI(i).DataType();
    std::vector<TQvDatSRow*> nested;
    if (IsRowSetType(t)) {
      auto items = GetNestedRows(i).Items();
      nested.assign(items.begin(), items.end());
    } else if (IsRowRefType(t)) {
      if (TQvDatSRow* r = GetNestedRow(i))
        nested.push_back(r);
    } else {
      continue;
    }
    for (TQvDatSRow* r : nested) {
      switch (proposed) {
        case RS::rsInserted:
        case RS::rsModified:
          // A detached nested row stays with whoever holds it until it is added to its table.
          if (r->FRowState == RS::rsEditing) {
            r->EndEdit(false);
          }
          break;
        // Initializing and detached come from BeforeRemove, when the row leaves its table.
        case RS::rsInitializing:
        case RS::rsDetached:
          // The row leaves its table: an inserted nested row leaves its own and stays with this
          // row, detached; any other is marked deleted.
          if (r->FRowState == RS::rsDeleted || r->RowList() == nullptr)
            break;
          if (r->FRowState == RS::rsInserted ||
              (r->FRowState == RS::rsEditing && r->edit_prior_ == RS::rsInserted)) {
            // Delete(true) hands the row back without destroying it. It is kept in FDetachedNested
            // so that InsertKeptNested can add it again later.
            if (std::unique_ptr<TQvDatSRow> kept = r->Delete(true))
              Extra().FDetachedNested.push_back(std::move(kept));
          } else {
            r->Delete();
          }
          break;
        case RS::rsDeleted:
          // The nested rows go with their parent: an inserted one leaves its table (destroyed),
          // any other is marked deleted.
          if (r->FRowState != RS::rsDeleted && r->RowList() != nullptr)
            r->Delete();
          break;
        default:
          break;
      }
    }
  }
}

// Nested rules run whenever the table has reference columns, even when constraints are skipped;
// everything after them runs only when not skipped.
void TQvDatSRow::CheckRowConstraints(RS proposed) {
  bool skip = SkipConstraints();
  bool invars = FTable->Columns().HasThings().Contains(TQvDatSColumnThing::ctInvars);
  if (skip && !invars)
    return;
  RowStateScope scope(*this, RS::rsChecking);
  if (invars)
    NestedRulesCheck(proposed);
  if (skip)
    return;
  // Not-null rules apply only to inserts and modifications; nullable and read-only columns are
  // exempt. A row-set column whose list exists but is empty counts as missing and gives error 14.
  if (FTable->CheckNotNull() && (proposed == RS::rsInserted || proposed == RS::rsModified)) {
    const TQvDatSColumnList& cols = FTable->Columns();
    const std::byte* b = MapVersion(RV::rvDefault);
    for (std::int32_t i = 0; i < cols.Count(); ++i) {
      const TQvDatSColumn& c = cols.ItemsI(i);
      if (c.AllowDBNull() || c.ReadOnly())
        continue;
      bool present;
      if (IsInvariant(c.DataType())) {
        void* ref = nullptr;
        std::memcpy(&ref, Info() + cols.InvariantOffset(i), sizeof(ref));
        // An empty nested row list holds no value.
        present = ref != nullptr && (!IsRowSetType(c.DataType()) || GetNestedRows(i).Count() > 0);
      } else {
        present = b != nullptr && SlotHasValue(c.Slot(), b);
      }
      if (!present)
        Fail(14, c.Name());
    }
  }
  // The table's own constraints at edit end are checked first, then the restrict rules of other
  // tables, then their cascades.
  FTable->Constraints().Check(*this, proposed, TQvDatSCheckTime::ctAtEditEnd);
  // Every restrict rule of every foreign key is asked before any cascade acts: a refusal
  // found late must not leave the cascades of earlier keys done.
  ForEachEnforcingTable(
      *FTable, [&](TQvDatSTable& t) { t.Constraints().CheckParentRestrict(*this, proposed); });
  ForEachEnforcingTable(*FTable,
                        [&](TQvDatSTable& t) { t.Constraints().CheckParentRow(*this, proposed); });
}

// ---- State transitions ---------------------------------------------------------------------

void TQvDatSRow::BeforeInsert() {
  // Only initializing, detached, already inserted or importing rows can be inserted; any other
  // state gives error 13.
  RS s = FRowState;
  if (s != RS::rsInitializing && s != RS::rsDetached && s != RS::rsInserted && !IsImporting(s)) {
    Fail(13);
  }
  CheckRowConstraints(RS::rsInserted);
}

// Loading keeps buffers and state as they are. Fetching and refreshing turn the proposed buffer
// into the original and the row unchanged, without journaling. The standard path turns it into the
// current buffer, marks the row inserted and journals it. Importing rows keep their state.
void TQvDatSRow::AfterInsert(TQvDatSTableRowList&) {
  switch (FTable->DataHandleMode()) {
    case HM::lmLoading:
    case HM::lmHavyLoading:
      break;
    case HM::lmFetching:
    case HM::lmHavyFetching:
    case HM::lmRefreshing:
      if (FpProposed != nullptr)
        MoveVersionBuffer(RV::rvProposed, RV::rvOriginal);
      FRowPriorState = RS::rsDetached;
      FRowState = RS::rsUnchanged;
      break;
    default:
      if (IsImporting(FRowState))
        break;
      if (FpProposed != nullptr)
        MoveVersionBuffer(RV::rvProposed, RV::rvCurrent);
      FRowPriorState = RS::rsDetached;
      FRowState = RS::rsInserted;
      RegisterChange();
      break;
  }
}

void TQvDatSRow::BeforeRemove() {
  // A row being destroyed leaves without checks.
  if (FRowState == RS::rsDestroying)
    return;
  if (FRowState == RS::rsEditing)
    CancelEdit();
  HM mode = FTable->DataHandleMode();
  // Outside heavy moves, heavy fetching and destruction, only inserted or deleted rows may leave
  // (error 8), so unchanged or modified rows must be deleted first.
  if (mode != HM::lmHavyMove && mode != HM::lmHavyFetching && mode != HM::lmDestroying) {
    if (FRowState != RS::rsInserted && FRowState != RS::rsDeleted)
      Fail(8);
  }
  CheckRowConstraints(RS::rsDetached);
}

// The current values move to proposed, where the detached mapping reads them. The owner goes back
// to the table, which makes RowList() nullptr, and the row leaves the journal.
void TQvDatSRow::AfterRemove() {
  if (FRowState != RS::rsDestroying) {
    FRowPriorState = FRowState;
    FRowState = RS::rsDetached;
  }
  if (FpCurrent != nullptr)
    MoveVersionBuffer(RV::rvCurrent, RV::rvProposed);
  SetOwner(FTable);
  UnregisterChange();
}

void TQvDatSRow::BeginEdit() {
  RS s = FRowState;
  // Only inserted, modified or unchanged rows can be edited (error 6). A row outside any list
  // returns without editing, since detached rows are written directly.
  if (s != RS::rsInserted && s != RS::rsModified && s != RS::rsUnchanged)
    Fail(6);
  if (RowList() == nullptr)
    return;
  // The proposed buffer starts as a deep copy of the values before the edit: current for inserted
  // and modified rows, original for unchanged ones.
  std::byte* p = NewBuffer();
  CopyBufferDeep(MapVersion(RV::rvCurrent), p);
  FreeBuffer(FpProposed);
  FpProposed = p;
  // Both states are remembered, so that CancelEdit and EndEdit can restore them.
  edit_prior_ = s;
  edit_saved_prior_ = FRowPriorState;
  FRowPriorState = s;
  FRowState = RS::rsEditing;
  NotifyState(s);
}

void TQvDatSRow::CancelEdit() {
  if (FRowState != RS::rsEditing)
    return;
  // Open edits in nested rows are cancelled before this row's own edit.
  const TQvDatSColumnList& cols = FTable->Columns();
  if (cols.HasThings().Contains(TQvDatSColumnThing::ctInvars)) {
    for (std::int32_t i = 0; i < cols.Count(); ++i) {
      if (IsRowSetType(cols.ItemsI(i).DataType())) {
        for (TQvDatSRow* r : GetNestedRows(i).Items())
          r->CancelEdit();
      } else if (IsRowRefType(cols.ItemsI(i).DataType())) {
        if (TQvDatSRow* r = GetNestedRow(i))
          r->CancelEdit();
      }
    }
  }
  // The edit is discarded and both remembered states restored.
  FreeBuffer(FpProposed);
  FRowState = edit_prior_;
  FRowPriorState = edit_saved_prior_;
  NotifyState(RS::rsEditing);
}

void TQvDatSRow::EndEdit(bool no_version) {
  if (FRowState != RS::rsEditing)
    return;
  RS prior = edit_prior_;
  // For an inserted or modified row, the edit becomes the current buffer. The old current buffer
  // is freed after the notification, whether or not a listener throws. A throw leaves the new
  // values in place, since the state is already restored.
  if (prior == RS::rsInserted || prior == RS::rsModified) {
    CheckRowConstraints(RS::rsModified);
    // Listeners of the state change read the values before the edit as rvOriginal and
    // rvPrevious: the old current buffer stands in the original's place meanwhile.
    std::byte* saved_original = FpOriginal;
    FpOriginal = FpCurrent;
    FpCurrent = FpProposed;
    FpProposed = nullptr;
    FRowState = prior;
    FRowPriorState = prior == RS::rsInserted ? RS::rsDetached : RS::rsUnchanged;
    try {
      NotifyState(RS::rsEditing);
    } catch (...) {
      FreeBuffer(FpOriginal);
      FpOriginal = saved_original;
      throw;
    }
    FreeBuffer(FpOriginal);
    FpOriginal = saved_original;
    // no_version keeps the change out of the journal.
    if (!no_version)
      RegisterChange();
  } else if (prior == RS::rsUnchanged) {
    CheckRowConstraints(RS::rsModified);
    // no_version turns the edit into the new original and keeps the row unchanged, so no trace of
    // a change remains. Otherwise the row becomes modified with the edit as its current buffer.
    if (no_version) {
      MoveVersionBuffer(RV::rvProposed, RV::rvOriginal);
      FRowState = RS::rsUnchanged;
      FRowPriorState = edit_saved_prior_;
      NotifyState(RS::rsEditing);
    } else {
      MoveVersionBuffer(RV::rvProposed, RV::rvCurrent);
      FRowState = RS::rsModified;
      FRowPriorState = RS::rsUnchanged;
      NotifyState(RS::rsEditing);
      RegisterChange();
    }
  } else {
    // Any other prior state discards the edit.
    CancelEdit();
    return;
  }
  // After an accepted edit, calculated columns are refreshed and the callbacks run with
  // rsModified, also for inserted rows.
  Calculate(false);
  CallDataCallbacks(RS::rsModified);
}

// Nested rows end their edits, depth first, before this row ends its own.
void TQvDatSRow::EndEditNested(bool no_version) {
  const TQvDatSColumnList& cols = FTable->Columns();
  if (cols.HasThings().Contains(TQvDatSColumnThing::ctInvars)) {
    for (std::int32_t i = 0; i < cols.Count(); ++i) {
      if (IsRowSetType(cols.ItemsI(i).DataType())) {
        for (TQvDatSRow* r : GetNestedRows(i).Items())
          r->EndEditNested(no_version);
      } else if (IsRowRefType(cols.ItemsI(i).DataType())) {
        if (TQvDatSRow* r = GetNestedRow(i))
          r->EndEditNested(no_version);
      }
    }
  }
  EndEdit(no_version);
}

std::unique_ptr<TQvDatSRow> TQvDatSRow::Delete(bool not_destroy) {
  RS s = FRowState;
  // Rows not in a list, rows already deleted and rows in a passing state cannot be deleted (error
  // 8).
  if (s == RS::rsInitializing || s == RS::rsDetached || s == RS::rsDeleted ||
      s == RS::rsCalculating || s == RS::rsChecking || s == RS::rsForceWrite) {
    Fail(8);
  }
  // The row is judged by the state it really has: an inserted row being edited leaves the table
  // instead of becoming a deleted row without an original buffer.
  const bool editing = s == RS::rsEditing;
  // Example: an inserted row being edited has its edit cancelled, and then it leaves the table as
  // an inserted row.
  if (editing && edit_prior_ == RS::rsInserted) {
    CancelEdit();
    s = FRowState;
  }
  // An inserted row only leaves the journal and the list. With not_destroy, ownership comes back
  // to the caller; a row outside any list gives nullptr.
  if (s == RS::rsInserted) {
    UnregisterChange();
    CallDataCallbacks(RS::rsDeleted);
    TQvDatSTableRowList* list = RowList();
    if (list == nullptr)
      return nullptr;
    return list->RemoveAt(list->IndexOf(*this), not_destroy);
  }
  // A refused deletion leaves an open edit open.
  CheckRowConstraints(RS::rsDeleted);
  // The prior state recorded next is the state from before the edit, while the notification
  // reports the state found on entry (rsEditing for an edited row).
  if (editing) {
    // The edit goes without a notification of its own: listeners see one change.
    NotificationLock lock(*this);
    CancelEdit();
  }
  FRowPriorState = FRowState;
  FRowState = RS::rsDeleted;
  NotifyState(s);
  RegisterChange();
  CallDataCallbacks(RS::rsDeleted);
  return nullptr;
}

// Nested rows accept first, each with cascading. An open edit is ended and journaled, and passing
// states give error 28.
void TQvDatSRow::AcceptChanges(bool use_cascade) {
  const TQvDatSColumnList& cols = FTable->Columns();
  if (cols.HasThings().Contains(TQvDatSColumnThing::ctInvars)) {
    for (std::int32_t i = 0; i < cols.Count(); ++i) {
      if (IsRowSetType(cols.ItemsI(i).DataType())) {
        ForEachLiveRow(GetNestedRows(i).Items(), [](TQvDatSRow& r) { r.AcceptChanges(true); });
      } else if (IsRowRefType(cols.ItemsI(i).DataType())) {
        if (TQvDatSRow* r = GetNestedRow(i))
          r->AcceptChanges(true);
      }
    }
  }
  if (FRowState == RS::rsEditing)
    EndEdit(false);
  RS s = FRowState;
  if (s == RS::rsInitializing || s == RS::rsCalculating || s == RS::rsChecking ||
      s == RS::rsForceWrite) {
    Fail(28);
  }
  // No pending change remains, so the row leaves the journal before the cascade and the state
  // change.
  UnregisterChange();
  // The children follow whether or not this row's own table enforces its constraints; the
  // row keeps its state meanwhile.
  if (use_cascade && AcceptRejectCascadeWanted())
    ForEachEnforcingTable(
        *FTable, [&](TQvDatSTable& t) { t.Constraints().CheckParentRow(*this, RS::rsUnchanged); });
  // Inserted and modified rows make their current buffer the original and become unchanged. A
  // deleted row in a list leaves it and is destroyed, so nothing touches it after that. Other
  // states change nothing.
  switch (s) {
    case RS::rsInserted:
      MoveVersionBuffer(RV::rvCurrent, RV::rvOriginal);
      FRowPriorState = s;
      FRowState = RS::rsUnchanged;
      NotifyState(s);
      break;
    case RS::rsDeleted:
      if (TQvDatSTableRowList* list = RowList()) {
        list->RemoveAt(list->IndexOf(*this));
        return;  // destroyed
      }
      break;
    case RS::rsModified:
      MoveVersionBuffer(RV::rvCurrent, RV::rvOriginal);
      FRowPriorState = s;
      FRowState = RS::rsUnchanged;
      NotifyState(s);
      break;
    default:
      break;
  }
  // Accepting also releases any lock.
  if (FExtraInfo && FExtraInfo->FLockID != 0) {
    FExtraInfo->FLockID = 0;
    DropExtraIfIdle();
  }
}

// Mirrors AcceptChanges: nested rows reject first, an open edit is cancelled, and passing states
// give error 28.
void TQvDatSRow::RejectChanges(bool use_cascade) {
  const TQvDatSColumnList& cols = FTable->Columns();
  if (cols.HasThings().Contains(TQvDatSColumnThing::ctInvars)) {
    for (std::int32_t i = 0; i < cols.Count(); ++i) {
      if (IsRowSetType(cols.ItemsI(i).DataType())) {
        ForEachLiveRow(GetNestedRows(i).Items(), [](TQvDatSRow& r) { r.RejectChanges(true); });
      } else if (IsRowRefType(cols.ItemsI(i).DataType())) {
        if (TQvDatSRow* r = GetNestedRow(i))
          r->RejectChanges(true);
      }
    }
  }
  if (FRowState == RS::rsEditing)
    CancelEdit();
  RS s = FRowState;
  if (s == RS::rsInitializing || s == RS::rsCalculating || s == RS::rsChecking ||
      s == RS::rsForceWrite) {
    Fail(28);
  }
  if (s == RS::rsDeleted && !SkipConstraints()) {
    // A deleted row does not hold its keys: another row may have taken its key, its parent may
    // have gone meanwhile. Its unique and foreign keys are checked before it comes back.
    RowStateScope scope(*this, RS::rsChecking);
    FTable->Constraints().Check(*this, RS::rsUnchanged, TQvDatSCheckTime::ctAtEditEnd);
  }
  UnregisterChange();
  // The children follow whether or not this row's own table enforces its constraints. A
  // deleted row comes back before its children (they need it as their parent; one that cannot
  // come back leaves no orphan behind); any other row keeps its state while they follow.
  const bool cascade = use_cascade && AcceptRejectCascadeWanted();
  auto reject_children = [&] {
    ForEachEnforcingTable(
        *FTable, [&](TQvDatSTable& t) { t.Constraints().CheckParentRow(*this, RS::rsDestroying); });
  };
  if (cascade && s != RS::rsDeleted)
    reject_children();
  // An inserted row leaves its list and is destroyed. Deleted and modified rows drop their current
  // buffer (absent for a plain delete) and read their original again as unchanged rows.
  switch (s) {
    case RS::rsInserted:
      if (TQvDatSTableRowList* list = RowList()) {
        list->RemoveAt(list->IndexOf(*this));
        return;  // destroyed
      }
      break;
    case RS::rsDeleted:
    case RS::rsModified:
      FreeBuffer(FpCurrent);
      FRowPriorState = s;
      FRowState = RS::rsUnchanged;
      NotifyState(s);
      break;
    default:
      break;
  }
  if (cascade && s == RS::rsDeleted)
    reject_children();
  // Rejecting also releases any lock.
  if (FExtraInfo && FExtraInfo->FLockID != 0) {
    FExtraInfo->FLockID = 0;
    DropExtraIfIdle();
  }
}

// Forces a state. Inserted turns the original into the current buffer; deleted changes only the
// state. Modified keeps a deep copy of the original next to the new current buffer, so both exist
// and are equal at first. Any other state returns without a change.
void TQvDatSRow::ForceChange(RS state) {
  RS before = FRowState;
  switch (state) {
    case RS::rsInserted:
      if (FpOriginal != nullptr)
        MoveVersionBuffer(RV::rvOriginal, RV::rvCurrent);
      break;
    case RS::rsDeleted:
      break;
    case RS::rsModified:
      if (FpOriginal != nullptr) {
        MoveVersionBuffer(RV::rvOriginal, RV::rvCurrent);
        FpOriginal = NewBuffer();
        CopyBufferDeep(FpCurrent, FpOriginal);
      }
      break;
    default:
      return;
  }
  // The forced state is handled like an edit: notified, journaled, calculated columns refreshed,
  // callbacks called.
  FRowPriorState = before;
  FRowState = state;
  NotifyState(before);
  RegisterChange();
  Calculate(false);
  CallDataCallbacks(state);
}

// Force write remembers the real state like the other passing states and gives it back at the
// end: a loader's detached row is detached again, and a row of the table keeps its own state
// (setting it to detached would strand it in the row list, where it could no longer be deleted).
void TQvDatSRow::BeginForceWrite() {
  if (!IsTempState(FRowState))
    FRowPriorState = FRowState;
  FRowState = RS::rsForceWrite;
}

void TQvDatSRow::EndForceWrite() {
  // Only a row still in force write goes back to its remembered state.
  if (FRowState == RS::rsForceWrite)
    FRowState = FRowPriorState;
}

// Cancels any edit and leaves the journal. A packed buffer is replaced by a fresh one; a full
// buffer is released and zeroed over its whole StorageSize.
void TQvDatSRow::Clear(bool set_cols_to_defaults) {
  CancelEdit();
  UnregisterChange();
  RS before = FRowState;
  std::uint32_t size = FTable->Columns().StorageSize();
  auto blank = [&](std::byte*& b) {
    if (b != nullptr && FTable->Columns().IsPacked(b))
      FreeBuffer(b);
    if (b != nullptr) {
      CleanBuffer(b);
      std::memset(b, 0, size);
    } else {
      b = NewBuffer();
    }
  };
  // A detached row keeps its blank values in proposed; a row in a list keeps them in current and
  // becomes inserted.
  if (RowList() == nullptr) {
    FreeBuffer(FpCurrent);
    blank(FpProposed);
    FRowState = RS::rsDetached;
  } else {
    FreeBuffer(FpProposed);
    blank(FpCurrent);
    FRowState = RS::rsInserted;
  }
  FreeBuffer(FpOriginal);
  // A force-write state survives the clear; the prior state becomes detached in every case.
  if (before == RS::rsForceWrite)
    FRowState = RS::rsForceWrite;
  FRowPriorState = RS::rsDetached;
  // Nested rows are freed, and every column counts as fetched again.
  if (HasInfo()) {
    FreeNestedRows();
    std::memset(Info(), 0xFF, FTable->Columns().FetchedSize());
  }
  if (FExtraInfo) {
    FExtraInfo->FRowException.reset();
    DropExtraIfIdle();
  }
  if (set_cols_to_defaults)
    AssignDefaults();
  // A blanked row of the list is an inserted row: it enters the journal as an insert does, so
  // that a reject removes it and HasChanges sees it.
  if (FRowState == RS::rsInserted) {
    HM mode = FTable->DataHandleMode();
    // Only the standard and move modes journal the blanked row.
    if (mode == HM::lmStandard || mode == HM::lmMove || mode == HM::lmHavyMove)
      RegisterChange();
  }
  // Listeners hear of the change only when the row had a real state before.
  if (before != RS::rsInitializing && before != RS::rsDetached)
    NotifyState(before);
}

// ---- Nested rows ---------------------------------------------------------------------------

void** TQvDatSRow::InvariantRef(std::int32_t index) const {
  // A block with references never fits in the row: it is always FpInfo.
  return reinterpret_cast<void**>(FpInfo + FTable->Columns().InvariantOffset(index));
}

namespace {

// The pointer is read and written with memcpy, so the info block's byte layout needs no pointer
// alignment.
template <class T>
T* LoadRef(void** where) {
  T* p;
  std::memcpy(&p, where, sizeof(p));
  return p;
}
template <class T>
void StoreRef(void** where, T* p) {
  std::memcpy(where, &p, sizeof(p));
}

}  // namespace

// Error 24 when the table has no parent reference column; nullptr when the row has no parent.
TQvDatSRow* TQvDatSRow::ParentRow() const {
  std::int32_t pc = FTable->Columns().ParentRowRefCol();
  if (pc < 0)
    Fail(24);
  return LoadRef<TQvDatSRow>(InvariantRef(pc));
}

namespace {

// The column of `parent_table` that holds the nested rows of `child_table`: the column list's
// parent column when the layout knows it, else the first row-set, cursor, row or array column.
std::int32_t NestedColumnOf(const TQvDatSTable& parent_table, const TQvDatSTable& child_table) {
  std::int32_t pc = child_table.Columns().ParentCol();
  if (pc >= 0 && pc < parent_table.Columns().Count())
    return pc;
  const TQvDatSColumnList& cols = parent_table.Columns();
  for (std::int32_t i = 0; i < cols.Count(); ++i) {
    TQvDataType t = cols.ItemsI(i).DataType();
    if (IsRowSetType(t) || IsRowRefType(t)) {
      // A reference column that the manager's relations tie to another table is skipped; a column
      // with no known nested table is accepted.
      if (TQvDatSManager* m = parent_table.Manager()) {
        TQvDatSTable* nested = m->Relations().NestedTable(cols.ItemsI(i));
        if (nested != nullptr && nested != &child_table)
          continue;
      }
      return i;
    }
  }
  return -1;
}

}  // namespace

// Setting the same parent does nothing. Attaching needs a nested relation between the tables and a
// row with no parent (error 23), so moving a row means clearing its parent first. Both sides
// change: the old parent's nested column loses the row, and the new parent's column gains it.
void TQvDatSRow::SetParentRow(TQvDatSRow* parent) {
  const TQvDatSColumnList& cols = FTable->Columns();
  std::int32_t pc = cols.ParentRowRefCol();
  if (pc < 0)
    Fail(24);
  TQvDatSRow* current = ParentRow();
  if (current == parent)
    return;
  if (parent != nullptr) {
    TQvDatSManager* m = FTable->Manager();
    if (m == nullptr || !m->Relations().HasNestedRelation(parent->OwnerTable(), *FTable) ||
        current != nullptr) {
      Fail(23);
    }
  }
  // The row's own parent column is write-checked before any link changes.
  CheckWrite(cols.ItemsI(pc));
  if (current != nullptr) {
    std::int32_t nc = NestedColumnOf(current->OwnerTable(), *FTable);
    if (nc >= 0) {
      current->CheckWrite(current->ColumnAt(nc));
      // Row-set columns hold a list of nested rows; row columns hold one pointer, which is
      // overwritten.
      if (IsRowSetType(current->ColumnAt(nc).DataType())) {
        current->GetNestedRows(nc).RemoveRaw(*this);
      } else {
        StoreRef<TQvDatSRow>(current->InvariantRef(nc), nullptr);
      }
    }
  }
  StoreRef(InvariantRef(pc), parent);
  if (parent != nullptr) {
    std::int32_t nc = NestedColumnOf(parent->OwnerTable(), *FTable);
    if (nc >= 0) {
      parent->CheckWrite(parent->ColumnAt(nc));
      if (IsRowSetType(parent->ColumnAt(nc).DataType())) {
        parent->GetNestedRows(nc).AddRaw(*this);
      } else {
        StoreRef(parent->InvariantRef(nc), this);
      }
    }
  }
}

// Error 26 for a column that holds no row list.
TQvDatSNestedRowList& TQvDatSRow::GetNestedRows(std::int32_t index) const {
  const TQvDatSColumn& c = ColumnAt(index);
  if (!IsRowSetType(c.DataType()))
    Fail(26, c.Name());
  return *LoadRef<TQvDatSNestedRowList>(InvariantRef(index));
}

// Error 25 for a column that holds no single row.
TQvDatSRow* TQvDatSRow::GetNestedRow(std::int32_t index) const {
  const TQvDatSColumn& c = ColumnAt(index);
  if (!IsRowRefType(c.DataType()))
    Fail(25, c.Name());
  return LoadRef<TQvDatSRow>(InvariantRef(index));
}

// Stores only this side's pointer; the nested row's parent reference is left as it is, unlike
// SetParentRow.
void TQvDatSRow::SetNestedRow(std::int32_t index, TQvDatSRow* row) {
  const TQvDatSColumn& c = ColumnAt(index);
  if (!IsRowRefType(c.DataType()))
    Fail(25, c.Name());
  StoreRef(InvariantRef(index), row);
}

// Unlinks both sides. A single-row column of the parent is cleared only while it still points at
// this row, and the row's own parent reference is always cleared.
void TQvDatSRow::LeaveParent() {
  std::int32_t pc = FTable->Columns().ParentRowRefCol();
  if (pc < 0 || !HasInfo())
    return;
  void** ref = InvariantRef(pc);
  if (TQvDatSRow* parent = LoadRef<TQvDatSRow>(ref)) {
    std::int32_t nc = NestedColumnOf(parent->OwnerTable(), *FTable);
    if (nc >= 0 && parent->HasInfo()) {
      if (IsRowSetType(parent->ColumnAt(nc).DataType())) {
        parent->GetNestedRows(nc).RemoveRaw(*this);
      } else if (LoadRef<TQvDatSRow>(parent->InvariantRef(nc)) == this) {
        StoreRef<TQvDatSRow>(parent->InvariantRef(nc), nullptr);
      }
    }
  }
  StoreRef<TQvDatSRow>(ref, nullptr);
}

// A flat list of all rows in the nested columns; empty without an info block or reference columns.
std::vector<TQvDatSRow*> TQvDatSRow::AllNestedRows() const {
  std::vector<TQvDatSRow*> out;
  const TQvDatSColumnList& cols = FTable->Columns();
  if (!HasInfo() || !cols.HasThings().Contains(TQvDatSColumnThing::ctInvars))
    return out;
  for (std::int32_t i = 0; i < cols.Count(); ++i) {
    TQvDataType t = cols.ItemsI(i).DataType();
    if (IsRowSetType(t)) {
      auto items = GetNestedRows(i).Items();
      out.insert(out.end(), items.begin(), items.end());
    } else if (IsRowRefType(t)) {
      if (TQvDatSRow* r = GetNestedRow(i))
        out.push_back(r);
    }
  }
  return out;
}

// The row must be outside any list and must not be this row (error 23). Under a parent in a list,
// the child is added to its own table's rows; under a detached parent, it is kept in
// FDetachedNested until InsertKeptNested adds it.
TQvDatSRow& TQvDatSRow::AddNestedRow(std::unique_ptr<TQvDatSRow> row) {
  TQvDatSRow& r = *row;
  if (r.RowList() != nullptr || &r == this)
    Fail(23);
  r.SetParentRow(this);
  if (RowList() != nullptr)
    return r.OwnerTable().Rows().Add(std::move(row));
  Extra().FDetachedNested.push_back(std::move(row));
  return r;
}

// Adds the kept rows front to back. A row that fails goes back to the front, so a retry starts
// with it, and the rest stay kept.
void TQvDatSRow::InsertKeptNested() {
  if (!FExtraInfo)
    return;
  auto& kept = FExtraInfo->FDetachedNested;
  while (!kept.empty()) {
    std::unique_ptr<TQvDatSRow> r = std::move(kept.front());
    kept.erase(kept.begin());
    try {
      // Add releases the row only once it is in the list.
      r->OwnerTable().Rows().Add(std::move(r));
    } catch (...) {
      if (r)
        kept.insert(kept.begin(), std::move(r));
      throw;
    }
  }
  DropExtraIfIdle();
}

// Rows held in the kept list are destroyed when that list is cleared. Nested rows in a table list
// free their own nested rows and are destroyed by their table; the rest are only unlinked from
// this row.
void TQvDatSRow::FreeNestedRows() {
  std::vector<TQvDatSRow*> nested = AllNestedRows();
  std::vector<std::unique_ptr<TQvDatSRow>> kept;
  if (FExtraInfo)
    kept.swap(FExtraInfo->FDetachedNested);
  for (TQvDatSRow* r : nested) {
    bool owned = std::any_of(kept.begin(), kept.end(),
                             [r](const std::unique_ptr<TQvDatSRow>& k) { return k.get() == r; });
    if (owned)
      continue;
    if (r->RowList() != nullptr) {
      r->FreeNestedRows();
      r->OwnerTable().DestroyRow(*r);
    } else {
      r->LeaveParent();
    }
  }
  // The kept rows leave this row's lists as they are destroyed.
  kept.clear();
  DropExtraIfIdle();
}

// Used by the destructor and by a failing constructor. Children keep living: only their parent
// reference is cleared. This row's list objects are deleted, and its own parent link is removed.
void TQvDatSRow::ReleaseInvariants() {
  const TQvDatSColumnList& cols = FTable->Columns();
  if (!HasInfo() || !cols.HasThings().Contains(TQvDatSColumnThing::ctInvars))
    return;
  for (std::int32_t i = 0; i < cols.Count(); ++i) {
    TQvDataType t = cols.ItemsI(i).DataType();
    void** ref = InvariantRef(i);
    if (t == TQvDataType::dtParentRowRef) {
      LeaveParent();
    } else if (IsRowSetType(t)) {
      auto* list = LoadRef<TQvDatSNestedRowList>(ref);
      if (list != nullptr) {
        // Release the nested rows: their parent reference is cleared.
        for (TQvDatSRow* r : list->Items()) {
          std::int32_t rc = r->FTable->Columns().ParentRowRefCol();
          if (rc >= 0 && r->HasInfo())
            StoreRef<TQvDatSRow>(r->InvariantRef(rc), nullptr);
        }
        delete list;
      }
      StoreRef<TQvDatSNestedRowList>(ref, nullptr);
    } else if (IsRowRefType(t)) {
      if (TQvDatSRow* r = LoadRef<TQvDatSRow>(ref)) {
        std::int32_t rc = r->FTable->Columns().ParentRowRefCol();
        if (rc >= 0 && r->HasInfo())
          StoreRef<TQvDatSRow>(r->InvariantRef(rc), nullptr);
      }
      StoreRef<TQvDatSRow>(ref, nullptr);
    }
  }
}

// ---- Diagnostics ---------------------------------------------------------------------------

namespace {

// Indexed by the numeric value of TQvDatSRowState, so the names must follow the enum's order.
constexpr std::string_view kStateNames[] = {
    "rsInitializing",      "rsDetached",         "rsInserted",   "rsDeleted",
    "rsModified",          "rsUnchanged",        "rsEditing",    "rsCalculating",
    "rsChecking",          "rsDestroying",       "rsForceWrite", "rsImportingCurent",
    "rsImportingOriginal", "rsImportingProposed"};

}  // namespace

// Gives "Name=value", with "<ref>" for reference columns and "<null>" for null or empty values.
std::string TQvDatSRow::DumpCol(std::int32_t index) const {
  const TQvDatSColumn& c = ColumnAt(index);
  std::string out = c.Name();
  out += '=';
  if (IsInvariant(c.DataType())) {
    out += "<ref>";
    return out;
  }
  Variant v = GetData(index);
  out += v.IsNullOrEmpty() ? std::string("<null>") : v.ToString();
  return out;
}

// Gives the row id, the state name and every column, separated by " | ".
std::string TQvDatSRow::DumpRow() const {
  std::string out = "RowID=";
  out += FRowID == kNoID ? std::string("-1") : std::to_string(FRowID);
  out += " State=";
  out += kStateNames[static_cast<std::size_t>(FRowState)];
  const TQvDatSColumnList& cols = FTable->Columns();
  for (std::int32_t i = 0; i < cols.Count(); ++i) {
    out += " | ";
    out += DumpCol(i);
  }
  return out;
}

}  // namespace qv
