/*
 * Implements the dataset base: its states, a ring of record buffers caching a window of records
 * around the active one, navigation, editing, field binding, calculated-field storage, key buffers
 * and event delivery. Most operations call the Internal* cursor methods and GetRecord in a fixed
 * order: CheckBrowseMode, the before-event, UpdateCursorPos so the cursor sits on the active
 * record, the internal call, a state change, Resync to refill the ring, then the after-event.
 * DataEvent reaches OnDataEvent and each attached TDataSource unless controls are disabled.
 */
#include "platform/db/dataset.h"

#include <algorithm>
#include <cstring>

#include "platform/db/data_source.h"

namespace qv {

namespace {

bool IsEditState(TDataSetState s) {
  return s == TDataSetState::dsEdit || s == TDataSetState::dsInsert;
}

// At least one byte is allocated, so a record size of 0 still yields a writable buffer.
std::unique_ptr<std::byte[]> ZeroBuffer(std::size_t size) {
  auto p = std::make_unique<std::byte[]>(size == 0 ? 1 : size);
  std::memset(p.get(), 0, size == 0 ? 1 : size);
  return p;
}

}  // namespace

// Splits on semicolons, trims spaces and drops empty names: "A; B;;C " gives A, B, C, and an empty
// string gives none. The loop runs while start <= size, so the segment after the last ';' is still
// examined.
std::vector<std::string> SplitFieldNames(std::string_view names) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= names.size()) {
    std::size_t end = names.find(';', start);
    if (end == std::string_view::npos)
      end = names.size();
    std::string_view n = names.substr(start, end - start);
    while (!n.empty() && n.front() == ' ')
      n.remove_prefix(1);
    while (!n.empty() && n.back() == ' ')
      n.remove_suffix(1);
    if (!n.empty())
      out.emplace_back(n);
    start = end + 1;
  }
  return out;
}

TDataSet::TDataSet(TComponent* owner)
    : TComponent(owner),
      fields_(std::make_unique<TFields>(*this)),
      field_defs_(std::make_unique<TFieldDefs>()),
      index_defs_(std::make_unique<TIndexDefs>()) {}

TDataSet::~TDataSet() {
  Destroying();
  // Data sources that follow this dataset are left without one.
  const std::vector<TDataSource*> sources = std::move(data_sources_);
  // The moved-from vector is cleared explicitly, so any AddDataSource or RemoveDataSource reached
  // while sources are told works on a known empty list.
  data_sources_.clear();
  for (TDataSource* s : sources)
    s->DataSetGone();
  // The parent's field forgets this dataset (without closing it again).
  if (data_set_field_ != nullptr && data_set_field_->nested_ == this)
    data_set_field_->nested_ = nullptr;
  data_set_field_ = nullptr;
  // The derived class has closed the dataset; only the base's own parts remain.
  fields_->Clear();
}

// ---- State ------------------------------------------------------------------------------------

void TDataSet::SetState(TDataSetState value) {
  // A real state change always clears modified_; setting the current state again sends no event
  // and keeps it.
  if (state_ == value)
    return;
  state_ = value;
  modified_ = false;
  DataEvent(TDataEvent::deUpdateState, 0);
}

// Raises disable_count_, so DataEvent calls made in the temporary state are held back; pair every
// call with RestoreState(old).
TDataSetState TDataSet::SetTempState(TDataSetState value) {
  TDataSetState old = state_;
  state_ = value;
  ++disable_count_;
  return old;
}

// Sends no held-back deDataSetChange itself; only EnableControls does.
void TDataSet::RestoreState(TDataSetState value) {
  state_ = value;
  if (disable_count_ > 0)
    --disable_count_;
}

void TDataSet::CheckActive() const {
  if (!Active())
    DatabaseError(kSDataSetClosed, this);
}

void TDataSet::CheckInactive() const {
  if (Active())
    DatabaseError(kSDataSetOpen, this);
}

// deCheckBrowseMode is sent before modified_ is read, so a listener that changes a field during it
// turns the cancel into a post.
void TDataSet::CheckBrowseMode() {
  CheckActive();
  DataEvent(TDataEvent::deCheckBrowseMode, 0);
  switch (state_) {
    case TDataSetState::dsEdit:
    case TDataSetState::dsInsert:
      if (modified_)
        Post();
      else
        Cancel();
      break;
    case TDataSetState::dsSetKey:
      Post();
      break;
    default:
      break;
  }
}

// The base clears csLoading first, so SetActive acts on the stored value instead of storing it
// again.
void TDataSet::Loaded() {
  TComponent::Loaded();
  if (streamed_active_)
    SetActive(true);
}

void TDataSet::SetActive(bool value) {
  if (IsLoading()) {
    streamed_active_ = value;
    return;
  }
  if (value == Active())
    return;
  if (value) {
    DoEvent(BeforeOpen);
    // Any exception from opening resets to dsInactive, closes what was opened while ignoring a
    // second failure, frees the ring and rethrows.
    state_ = TDataSetState::dsOpening;
    try {
      OpenCursor(false);
      OpenCursorComplete();
    } catch (...) {
      // A failed open leaves the dataset closed.
      state_ = TDataSetState::dsInactive;
      internal_open_complete_ = false;
      try {
        CloseCursor();
      } catch (...) {
      }
      FreeBuffers();
      throw;
    }
    DoEvent(AfterOpen);
    if (record_count_ > 0)
      DoAfterScroll();
  } else {
    if (!IsDestroying())
      DoEvent(BeforeClose);
    // An unfinished edit is discarded without events; an error from it is swallowed so closing
    // proceeds.
    if (IsEditState(state_)) {
      try {
        InternalCancel();
      } catch (...) {
      }
    }
    SetState(TDataSetState::dsInactive);
    key_buffer_ = nullptr;
    internal_open_complete_ = false;
    // If closing throws, the buffers are still freed before rethrowing.
    try {
      CloseCursor();
    } catch (...) {
      FreeBuffers();
      throw;
    }
    FreeBuffers();
    if (!IsDestroying())
      DoEvent(AfterClose);
  }
}

void TDataSet::OpenCursor(bool info_query) {
  if (info_query)
    InternalInitFieldDefs();
  else
    DoInternalOpen();
}

void TDataSet::CloseCursor() {
  InternalClose();
}

// Buffers must exist before ClearBuffers and the first fetch, and the state must be dsBrowse
// before InternalFirst and GetNextRecords fill the ring.
void TDataSet::OpenCursorComplete() {
  internal_open_complete_ = true;
  AllocBuffers();
  ClearBuffers();
  state_ = TDataSetState::dsBrowse;
  modified_ = false;
  InternalFirst();
  GetNextRecords();
  bof_ = true;
  eof_ = record_count_ == 0;
  DataEvent(TDataEvent::deUpdateState, 0);
}

// Allocates buffer_count_ + 1 buffers: indexes 0 to buffer_count_ - 1 hold records, the last is
// the scratch buffer that GetPriorRecord and Insert rotate in. Example: buffer_count_ 3 gives four
// buffers.
void TDataSet::AllocBuffers() {
  std::size_t size = RecordBufferSize();
  allocated_size_ = size;
  buffers_.clear();
  for (std::int32_t i = 0; i <= buffer_count_; ++i)
    buffers_.push_back(ZeroBuffer(size));
  temp_buffer_ = ZeroBuffer(size);
}

void TDataSet::FreeBuffers() {
  buffers_.clear();
  temp_buffer_.reset();
  calc_buffer_ = nullptr;
  record_count_ = 0;
  active_record_ = 0;
  current_record_ = -1;
  bof_ = eof_ = true;
}

// Counts below 1 become 1. While inactive only the number is stored; otherwise the cursor is moved
// to the active record first, because AllocBuffers discards the ring, and Resync rebuilds it
// around that record.
void TDataSet::SetBufferCount(std::int32_t count) {
  count = std::max(count, 1);
  if (count == buffer_count_)
    return;
  if (!Active() || buffers_.empty()) {
    buffer_count_ = count;
    return;
  }
  UpdateCursorPos();
  buffer_count_ = count;
  AllocBuffers();
  Resync({});
}

// ---- The ring ---------------------------------------------------------------------------------

void TDataSet::ClearBuffers() {
  record_count_ = 0;
  active_record_ = 0;
  current_record_ = -1;
  bof_ = eof_ = true;
}

// current_record_ caches which buffer the cursor is on, so a repeated index skips
// InternalSetToRecord.
void TDataSet::SetCurrentRecord(std::int32_t index) {
  if (current_record_ != index) {
    InternalSetToRecord(Buffer(index));
    current_record_ = index;
  }
}

void TDataSet::UpdateCursorPos() {
  if (record_count_ > 0)
    SetCurrentRecord(active_record_);
}

// The cursor moves to the last buffered record first. With room left the new record goes into
// Buffer(record_count_); with a full ring it goes into the scratch buffer and the ring rotates
// left. Example, buffer_count_ 3: [A,B,C,S] reads D into S and becomes [B,C,D,A], with A as
// scratch and active_record_ one lower. On failure the ring is unchanged.
bool TDataSet::GetNextRecord() {
  if (record_count_ > 0)
    SetCurrentRecord(record_count_ - 1);
  std::byte* target = Buffer(record_count_ < buffer_count_ ? record_count_ : buffer_count_);
  if (GetRecord(target, TGetMode::gmNext, true) != TGetResult::grOK) {
    CursorPosChanged();
    return false;
  }
  if (record_count_ < buffer_count_) {
    ++record_count_;
  } else {
    // The ring is full: the first record leaves, the scratch buffer becomes the last.
    std::rotate(buffers_.begin(), buffers_.begin() + 1, buffers_.end());
    if (active_record_ > 0)
      --active_record_;
  }
  current_record_ = record_count_ - 1;
  return true;
}

// Reads into the scratch buffer, then rotates it to the front. Full ring, buffer_count_ 3:
// [A,B,C,S] becomes [X,A,B,C], C is now scratch and the count stays 3. Two records: [A,B,u,S]
// becomes [X,A,B,u] and the count rises to 3. active_record_ moves up one, capped at the last
// record.
bool TDataSet::GetPriorRecord() {
  if (record_count_ > 0)
    SetCurrentRecord(0);
  std::byte* target = Buffer(buffer_count_);
  if (GetRecord(target, TGetMode::gmPrior, true) != TGetResult::grOK) {
    CursorPosChanged();
    return false;
  }
  // The scratch buffer becomes the first; when the ring was full the last record leaves.
  std::rotate(buffers_.begin(), buffers_.begin() + buffer_count_, buffers_.end());
  // A ring that was not full has an unused buffer at its end again (the new scratch).
  if (record_count_ < buffer_count_)
    ++record_count_;
  if (record_count_ > 1)
    active_record_ = std::min(active_record_ + 1, record_count_ - 1);
  current_record_ = 0;
  return true;
}

void TDataSet::GetNextRecords() {
  while (record_count_ < buffer_count_ && GetNextRecord()) {
  }
}

void TDataSet::GetPriorRecords() {
  while (record_count_ < buffer_count_ && GetPriorRecord()) {
  }
}

// ---- Navigation -------------------------------------------------------------------------------

void TDataSet::DoBeforeScroll() {
  DoEvent(BeforeScroll);
}

void TDataSet::DoAfterScroll() {
  DoEvent(AfterScroll);
}

// If fetching throws, listeners still get deDataSetChange for the partly filled ring; AfterScroll
// is sent only on success.
void TDataSet::First() {
  CheckBrowseMode();
  DoBeforeScroll();
  ClearBuffers();
  try {
    InternalFirst();
    GetNextRecords();
  } catch (...) {
    bof_ = true;
    DataEvent(TDataEvent::deDataSetChange, 0);
    throw;
  }
  bof_ = true;
  eof_ = record_count_ == 0;
  DataEvent(TDataEvent::deDataSetChange, 0);
  DoAfterScroll();
}

// Filling backward from the end leaves the last record in the last used buffer, which becomes
// active.
void TDataSet::Last() {
  CheckBrowseMode();
  DoBeforeScroll();
  ClearBuffers();
  InternalLast();
  GetPriorRecords();
  if (record_count_ > 0)
    active_record_ = record_count_ - 1;
  eof_ = true;
  bof_ = record_count_ == 0;
  DataEvent(TDataEvent::deDataSetChange, 0);
  DoAfterScroll();
}

// Moves within the ring first, then by fetching, and returns the distance actually moved, negative
// when backward. Example: distance 5 with the active record last in the ring and two records left
// returns 2 and sets eof_. Moving toward an end already reached, or by 0, returns 0 without scroll
// events.
std::int32_t TDataSet::MoveBy(std::int32_t distance) {
  CheckBrowseMode();
  std::int32_t moved = 0;
  if ((distance > 0 && !eof_) || (distance < 0 && !bof_)) {
    bof_ = eof_ = false;
    DoBeforeScroll();
    while (distance > 0) {
      if (active_record_ < record_count_ - 1) {
        ++active_record_;
      } else if (GetNextRecord()) {
        active_record_ = record_count_ - 1;
      } else {
        eof_ = true;
        break;
      }
      --distance;
      ++moved;
    }
    while (distance < 0) {
      if (active_record_ > 0) {
        --active_record_;
      } else if (GetPriorRecord()) {
        active_record_ = 0;
      } else {
        bof_ = true;
        break;
      }
      ++distance;
      --moved;
    }
    DataEvent(TDataEvent::deDataSetScroll, 0);
    DoAfterScroll();
  }
  return moved;
}

// rmExact requires the cursor's record and raises kSRecordNotFound otherwise; without it the next,
// then the prior record is accepted, and finding none empties the ring. Up to before records are
// read ahead of it: (buffer_count_ - 1) / 2 with rmCenter, e.g. 2 of 5, otherwise the old active
// index capped at buffer_count_ - 1. The ring is then filled forward and, if still short,
// backward.
void TDataSet::Resync(TResyncMode mode) {
  const std::int32_t old_active = active_record_;
  if (mode.Contains(TResyncModeItem::rmExact)) {
    CursorPosChanged();
    if (GetRecord(Buffer(0), TGetMode::gmCurrent, true) != TGetResult::grOK)
      DatabaseError(kSRecordNotFound, this);
  } else if (GetRecord(Buffer(0), TGetMode::gmCurrent, false) != TGetResult::grOK &&
             GetRecord(Buffer(0), TGetMode::gmNext, false) != TGetResult::grOK &&
             GetRecord(Buffer(0), TGetMode::gmPrior, false) != TGetResult::grOK) {
    ClearBuffers();
    DataEvent(TDataEvent::deDataSetChange, 0);
    return;
  }
  record_count_ = 1;
  active_record_ = 0;
  current_record_ = 0;
  bof_ = eof_ = false;
  const std::int32_t before = mode.Contains(TResyncModeItem::rmCenter)
                                  ? (buffer_count_ - 1) / 2
                                  : std::min(old_active, buffer_count_ - 1);
  std::int32_t got = 0;
  while (got < before && GetPriorRecord())
    ++got;
  active_record_ = got;
  GetNextRecords();
  GetPriorRecords();
  // GetPriorRecords may have put more records before the active one.
  DataEvent(TDataEvent::deDataSetChange, 0);
}

// The cursor is put on the active record so the Resync after InternalRefresh rebuilds the ring
// around that same record.
void TDataSet::Refresh() {
  CheckBrowseMode();
  DoEvent(BeforeRefresh);
  UpdateCursorPos();
  InternalRefresh();
  Resync({});
  DoEvent(AfterRefresh);
}

// ---- Editing ----------------------------------------------------------------------------------

void TDataSet::CheckOperation(const std::function<void()>& op, const TDataSetErrorEvent& handler) {
  // Repeats op for as long as the handler answers daRetry to an EDatabaseError; with no handler or
  // any other answer the error is rethrown, and other exception types pass straight through.
  for (;;) {
    try {
      op();
      return;
    } catch (EDatabaseError& e) {
      TDataAction action = TDataAction::daFail;
      if (handler)
        handler(*this, e, action);
      if (action != TDataAction::daRetry)
        throw;
    }
  }
}

void TDataSet::Edit() {
  if (IsEditState(state_))
    return;
  // Editing an empty dataset becomes an insert.
  if (record_count_ == 0) {
    Insert();
    return;
  }
  CheckBrowseMode();
  if (!CanModify())
    DatabaseError(kSDataSetReadOnly, this);
  DoEvent(BeforeEdit);
  UpdateCursorPos();
  CheckOperation([this] { InternalEdit(); }, OnEditError);
  GetCalcFields(ActiveBuffer());
  SetState(TDataSetState::dsEdit);
  DataEvent(TDataEvent::deRecordChange, 0);
  DoEvent(AfterEdit);
}

// The scratch buffer is rotated in at the active position and the later records shift down; a full
// ring drops its last one. Example, buffer_count_ 3, active 1: [A,B,C,S] becomes [A,N,B,C] with C
// as scratch. If OnNewRecord throws, the insert is cancelled before rethrowing.
void TDataSet::Insert() {
  PrepareInsert();
  CheckBrowseMode();
  if (!CanModify())
    DatabaseError(kSDataSetReadOnly, this);
  DoEvent(BeforeInsert);
  DoBeforeScroll();
  UpdateCursorPos();
  if (record_count_ == 0) {
    active_record_ = 0;
  } else {
    // The scratch buffer moves in at the active position; a full ring drops its last record.
    auto first = buffers_.begin() + active_record_;
    std::rotate(first, buffers_.end() - 1, buffers_.end());
  }
  std::byte* buffer = Buffer(active_record_);
  std::memset(buffer, 0, allocated_size_);
  InternalInitRecord(buffer);
  SetBookmarkFlag(buffer, TBookmarkFlag::bfInserted);
  if (record_count_ < buffer_count_)
    ++record_count_;
  CursorPosChanged();
  InternalInsert();
  SetState(TDataSetState::dsInsert);
  try {
    DoOnNewRecord();
  } catch (...) {
    Cancel();
    throw;
  }
  modified_ = false;
  DataEvent(TDataEvent::deDataSetChange, 0);
  DoEvent(AfterInsert);
  DoAfterScroll();
}

// The ring is emptied and holds only the new record, flagged bfEOF, in Buffer(0); the cursor moves
// to the end before InternalInsert.
void TDataSet::Append() {
  PrepareInsert();
  CheckBrowseMode();
  if (!CanModify())
    DatabaseError(kSDataSetReadOnly, this);
  DoEvent(BeforeInsert);
  DoBeforeScroll();
  ClearBuffers();
  std::byte* buffer = Buffer(0);
  std::memset(buffer, 0, allocated_size_);
  InternalInitRecord(buffer);
  SetBookmarkFlag(buffer, TBookmarkFlag::bfEOF);
  record_count_ = 1;
  active_record_ = 0;
  bof_ = false;
  InternalLast();
  InternalInsert();
  SetState(TDataSetState::dsInsert);
  try {
    DoOnNewRecord();
  } catch (...) {
    Cancel();
    throw;
  }
  modified_ = false;
  DataEvent(TDataEvent::deDataSetChange, 0);
  DoEvent(AfterInsert);
  DoAfterScroll();
}

void TDataSet::DoOnNewRecord() {
  DoEvent(OnNewRecord);
}

// Only writable data fields are checked; the first required null one raises kSFieldRequired with
// its display name.
void TDataSet::CheckRequiredFields() {
  for (const auto& f : *fields_) {
    if (f->Required() && !f->ReadOnly() && f->FieldKind() == TFieldKind::fkData && f->IsNull())
      DatabaseError(kSFieldRequired, {f->DisplayName()}, this);
  }
}

// In dsSetKey, Post commits the key buffer; in any state other than edit or insert it only raises
// if the dataset is closed.
void TDataSet::Post() {
  switch (state_) {
    case TDataSetState::dsEdit:
    case TDataSetState::dsInsert: {
      DataEvent(TDataEvent::deCheckBrowseMode, 0);
      DoEvent(BeforePost);
      CheckRequiredFields();
      UpdateCursorPos();
      CheckOperation([this] { InternalPost(); }, OnPostError);
      SetState(TDataSetState::dsBrowse);
      Resync({});
      DoEvent(AfterPost);
      break;
    }
    case TDataSetState::dsSetKey:
      PostKeyBuffer(true);
      break;
    default:
      CheckActive();
      break;
  }
}

// In dsSetKey it restores the key buffer's saved settings; other states do nothing.
void TDataSet::Cancel() {
  switch (state_) {
    case TDataSetState::dsEdit:
    case TDataSetState::dsInsert: {
      DataEvent(TDataEvent::deCheckBrowseMode, 0);
      DoEvent(BeforeCancel);
      UpdateCursorPos();
      InternalCancel();
      SetState(TDataSetState::dsBrowse);
      Resync({});
      DoEvent(AfterCancel);
      break;
    }
    case TDataSetState::dsSetKey:
      PostKeyBuffer(false);
      break;
    default:
      break;
  }
}

// In insert or set-key state this only cancels; an empty dataset raises kSDataSetEmpty. In dsEdit
// the edit is not posted first.
void TDataSet::Delete() {
  CheckActive();
  if (state_ == TDataSetState::dsInsert || state_ == TDataSetState::dsSetKey) {
    Cancel();
    return;
  }
  if (record_count_ == 0)
    DatabaseError(kSDataSetEmpty, this);
  DataEvent(TDataEvent::deCheckBrowseMode, 0);
  DoEvent(BeforeDelete);
  DoBeforeScroll();
  UpdateCursorPos();
  CheckOperation([this] { InternalDelete(); }, OnDeleteError);
  SetState(TDataSetState::dsBrowse);
  Resync({});
  DoEvent(AfterDelete);
  DoAfterScroll();
}

// ---- Fields -----------------------------------------------------------------------------------

TField& TDataSet::FieldByName(std::string_view name) const {
  TField* f = fields_->FindField(name);
  if (f == nullptr)
    DatabaseError(kSFieldNotFound, {name}, this);
  return *f;
}

TField& TDataSet::FieldByNumber(std::int32_t field_no) const {
  TField* f = fields_->FieldByNumber(field_no);
  if (f == nullptr)
    DatabaseError(kSFieldIndexError, this);
  return *f;
}

// An unknown name raises kSFieldNotFound, so the list resolves completely or not at all.
std::vector<TField*> TDataSet::GetFieldList(std::string_view names) const {
  std::vector<TField*> out;
  for (const std::string& n : SplitFieldNames(names))
    out.push_back(&FieldByName(n));
  return out;
}

// One name gives the field's own value; several give a Variant array in list order.
Variant TDataSet::FieldValues(std::string_view names) const {
  std::vector<TField*> list = GetFieldList(names);
  if (list.size() == 1)
    return list[0]->Value();
  std::vector<Variant> values;
  values.reserve(list.size());
  for (TField* f : list)
    values.push_back(f->Value());
  return Variant::Array(std::move(values));
}

// Element i, counted from the array's low bound, goes to the i-th field: names "A;B" with bounds
// 1..2 set A from element 1 and B from element 2.
void TDataSet::SetFieldValues(std::string_view names, const Variant& value) {
  std::vector<TField*> list = GetFieldList(names);
  if (list.size() == 1 && value.Kind() != VariantKind::kArray) {
    list[0]->SetValue(value);
    return;
  }
  for (std::size_t i = 0; i < list.size(); ++i)
    list[i]->SetValue(value.GetElement(static_cast<std::int32_t>(i) + value.ArrayLowBound()));
}

std::vector<std::string> TDataSet::GetFieldNames() const {
  std::vector<std::string> out;
  for (const auto& f : *fields_)
    out.push_back(f->FieldName());
  return out;
}

std::unique_ptr<TField> TDataSet::CreateFieldOfType(TFieldType type) {
  return CreateDefaultField(type, this);
}

// The Updated flag stops a second read of the definitions until it is cleared.
void TDataSet::InitFieldDefsFromHook() {
  if (!field_defs_->Updated()) {
    InternalInitFieldDefs();
    field_defs_->SetUpdated(true);
  }
}

// Fields are built from top-level definitions only when none exist yet; default_fields_ records
// that case.
void TDataSet::CreateFields() {
  default_fields_ = fields_->Count() == 0;
  if (!default_fields_)
    return;
  for (TFieldDef* def : field_defs_->Flat()) {
    if (def->Parent() != nullptr)
      continue;  // children of object fields are reached through their parent
    std::unique_ptr<TField> f = CreateFieldOfType(def->DataType());
    if (!f)
      continue;
    f->SetFieldName(def->Name());
    f->SetSize(def->Size());
    if (auto* bcd = dynamic_cast<TBCDField*>(f.get()))
      bcd->SetPrecision(def->Precision());
    f->SetRequired(def->Required());
    f->SetReadOnly(def->Attributes().Contains(TFieldAttribute::faReadonly));
    if (def->InternalCalcField())
      f->SetFieldKind(TFieldKind::fkInternalCalc);
    fields_->Add(std::move(f));
  }
}

// Each calc-area field takes a flag byte plus DataSize() bytes: sizes 4 and 8 give offsets 0 and 5
// and calc_fields_size_ 14. Unbinding clears FieldNo on every field except calculated and lookup
// ones.
void TDataSet::BindFields(bool binding) {
  calc_fields_size_ = 0;
  has_internal_calc_ = false;
  for (const auto& f : *fields_) {
    if (!binding) {
      if (f->FieldKind() != TFieldKind::fkCalculated && f->FieldKind() != TFieldKind::fkLookup)
        f->SetFieldNo(0);
      continue;
    }
    if (f->IsCalcArea()) {
      f->SetFieldNo(0);
      f->SetOffset(calc_fields_size_);
      calc_fields_size_ += f->DataSize() + 1;
      continue;
    }
    if (f->FieldKind() == TFieldKind::fkAggregate) {
      f->SetFieldNo(0);  // no definition and no place in a record buffer
      continue;
    }
    TFieldDef* def = field_defs_->Find(f->FieldName());
    if (def == nullptr)
      DatabaseError(kSFieldNotFound, {f->FieldName()}, this);
    f->SetFieldNo(def->FieldNo());
    if (f->FieldKind() == TFieldKind::fkInternalCalc)
      has_internal_calc_ = true;
  }
}

void TDataSet::DestroyFields() {
  fields_->Clear();
}

bool TDataSet::GetBlobData(const TField& field, std::vector<std::byte>& value) const {
  (void)field;
  value.clear();
  return false;
}

void TDataSet::SetBlobData(TField& field, const std::byte* data, std::size_t length) {
  (void)data;
  (void)length;
  DatabaseError(kSFieldReadOnly, {field.DisplayName()}, this);
}

// Zeroing the flag bytes makes every calculated value null.
void TDataSet::ClearCalcFields(std::byte* buffer) {
  if (buffer != nullptr && calc_fields_size_ > 0)
    std::memset(buffer + CalcAreaOffset(), 0, static_cast<std::size_t>(calc_fields_size_));
}

// During calculation the state is dsCalcFields and calc_buffer_ points at buffer; both are
// restored afterwards, also on exception.
void TDataSet::GetCalcFields(std::byte* buffer) {
  if (buffer == nullptr || (calc_fields_size_ == 0 && !has_internal_calc_))
    return;
  TDataSetState saved = SetTempState(TDataSetState::dsCalcFields);
  std::byte* saved_buffer = calc_buffer_;
  calc_buffer_ = buffer;
  try {
    ClearCalcFields(buffer);
    CalculateFields(buffer);
  } catch (...) {
    calc_buffer_ = saved_buffer;
    RestoreState(saved);
    throw;
  }
  calc_buffer_ = saved_buffer;
  RestoreState(saved);
}

// Lookup fields are filled by matching this record's KeyFields values in an active lookup dataset;
// OnCalcFields runs afterwards only with auto_calc_fields_ set.
void TDataSet::CalculateFields(std::byte* buffer) {
  (void)buffer;
  for (const auto& f : *fields_) {
    if (f->FieldKind() != TFieldKind::fkLookup || f->LookupDataSet() == nullptr ||
        !f->LookupDataSet()->Active())
      continue;
    Variant key = FieldValues(f->KeyFields());
    f->SetValue(f->LookupDataSet()->Lookup(f->LookupKeyFields(), key, f->LookupResultField()));
  }
  if (auto_calc_fields_ && OnCalcFields)
    OnCalcFields(*this);
}

// A zero flag byte means null; otherwise up to DataSize() bytes are copied, fewer if out is
// smaller.
bool TDataSet::ReadCalcField(const std::byte* buffer, const TField& field,
                             std::span<std::byte> out) const {
  if (buffer == nullptr)
    return false;
  const std::byte* p = buffer + CalcAreaOffset() + field.Offset();
  if (p[0] == std::byte{0})
    return false;
  std::size_t n = std::min(out.size(), static_cast<std::size_t>(field.DataSize()));
  if (n > 0)
    std::memcpy(out.data(), p + 1, n);
  return true;
}

// The data area is zeroed first, so a shorter value is padded with zeros; a longer one is cut to
// DataSize(). A null data pointer writes null.
void TDataSet::WriteCalcField(std::byte* buffer, const TField& field, const std::byte* data,
                              std::size_t length) {
  if (buffer == nullptr)
    return;
  std::byte* p = buffer + CalcAreaOffset() + field.Offset();
  const std::size_t size = static_cast<std::size_t>(field.DataSize());
  std::memset(p + 1, 0, size);
  p[0] = data != nullptr ? std::byte{1} : std::byte{0};
  if (data != nullptr)
    std::memcpy(p + 1, data, std::min(size, length));
}

// Only edit, insert and set-key mark the record modified; the event's info carries the field's
// address.
void TDataSet::FieldChanged(TField& field) {
  if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert ||
      state_ == TDataSetState::dsSetKey)
    modified_ = true;
  DataEvent(TDataEvent::deFieldChange, reinterpret_cast<std::intptr_t>(&field));
  field.Change();
}

// ---- Bookmarks --------------------------------------------------------------------------------

bool TDataSet::BookmarkAvailable() const {
  if (!Active() || record_count_ == 0 || bookmark_size_ == 0)
    return false;
  if (state_ != TDataSetState::dsBrowse && state_ != TDataSetState::dsEdit)
    return false;
  return GetBookmarkFlag(ActiveBuffer()) == TBookmarkFlag::bfCurrent;
}

TBookmark TDataSet::GetBookmark() {
  TBookmark bm;
  if (!BookmarkAvailable())
    return bm;
  bm.resize(static_cast<std::size_t>(bookmark_size_));
  GetBookmarkData(ActiveBuffer(), bm);
  return bm;
}

// After the jump the ring is rebuilt with that record required and centred.
void TDataSet::GotoBookmark(const TBookmark& bookmark) {
  if (bookmark.size() != static_cast<std::size_t>(bookmark_size_) || bookmark.empty())
    DatabaseError(kSBookmarkInvalid, this);
  CheckBrowseMode();
  DoBeforeScroll();
  InternalGotoBookmark(bookmark);
  Resync({TResyncModeItem::rmExact, TResyncModeItem::rmCenter});
  DoAfterScroll();
}

bool TDataSet::BookmarkValid(const TBookmark& bookmark) {
  (void)bookmark;
  return false;
}

int TDataSet::CompareBookmarks(const TBookmark& a, const TBookmark& b) {
  (void)a;
  (void)b;
  return 0;
}

// ---- Searching --------------------------------------------------------------------------------

bool TDataSet::Locate(std::string_view key_fields, const Variant& key_values,
                      TLocateOptions options) {
  (void)key_fields;
  (void)key_values;
  (void)options;
  return false;
}

Variant TDataSet::Lookup(std::string_view key_fields, const Variant& key_values,
                         std::string_view result_fields) {
  (void)key_fields;
  (void)key_values;
  (void)result_fields;
  return Variant::Null();
}

// ---- Key buffers ------------------------------------------------------------------------------

void TDataSet::InitKeyBuffer(TKeyBuffer& buffer) {
  const std::size_t size = RecordBufferSize();
  if (!buffer.Data)
    buffer.Data = ZeroBuffer(size);
  else
    std::memset(buffer.Data.get(), 0, size);
  InternalInitRecord(buffer.Data.get());
  buffer.Modified = false;
  buffer.Exclusive = false;
  buffer.FieldCount = 0;
}

void TDataSet::AllocKeyBuffers() {
  for (TKeyBuffer& kb : key_buffers_)
    InitKeyBuffer(kb);
  key_buffers_allocated_ = true;
}

void TDataSet::FreeKeyBuffers() {
  for (TKeyBuffer& kb : key_buffers_) {
    kb.Data.reset();
    kb.Modified = kb.Exclusive = false;
    kb.FieldCount = 0;
  }
  key_buffer_ = nullptr;
  key_buffers_allocated_ = false;
}

// The buffer's Modified, Exclusive and FieldCount are copied into kiSave so a cancel can restore
// them.
TKeyBuffer& TDataSet::SetKeyBuffer(TKeyIndex index, bool clear) {
  CheckBrowseMode();
  if (!key_buffers_allocated_)
    DatabaseError(kSNoIndexActive, this);
  TKeyBuffer& kb = KeyBufferAt(index);
  TKeyBuffer& save = KeyBufferAt(TKeyIndex::kiSave);
  if (clear)
    InitKeyBuffer(kb);
  save.Modified = kb.Modified;
  save.Exclusive = kb.Exclusive;
  save.FieldCount = kb.FieldCount;
  key_buffer_ = &kb;
  SetState(TDataSetState::dsSetKey);
  DataEvent(TDataEvent::deDataSetChange, 0);
  return kb;
}

void TDataSet::SetKey() {
  SetKeyBuffer(TKeyIndex::kiLookup, true);
}

void TDataSet::EditKey() {
  SetKeyBuffer(TKeyIndex::kiLookup, false);
}

// Commit stores whether fields changed during dsSetKey; cancel restores the settings saved by
// SetKeyBuffer.
void TDataSet::PostKeyBuffer(bool commit) {
  if (key_buffer_ != nullptr) {
    if (commit) {
      key_buffer_->Modified = modified_;
    } else {
      const TKeyBuffer& save = KeyBufferAt(TKeyIndex::kiSave);
      key_buffer_->Modified = save.Modified;
      key_buffer_->Exclusive = save.Exclusive;
      key_buffer_->FieldCount = save.FieldCount;
    }
  }
  SetState(TDataSetState::dsBrowse);
  DataEvent(TDataEvent::deDataSetChange, 0);
}

bool TDataSet::KeyExclusive() const {
  return key_buffer_ != nullptr && key_buffer_->Exclusive;
}

void TDataSet::SetKeyExclusive(bool value) {
  if (state_ != TDataSetState::dsSetKey || key_buffer_ == nullptr)
    DatabaseError(kSNotEditing, this);
  key_buffer_->Exclusive = value;
}

std::int32_t TDataSet::KeyFieldCount() const {
  return key_buffer_ != nullptr ? key_buffer_->FieldCount : 0;
}

void TDataSet::SetKeyFieldCount(std::int32_t value) {
  if (state_ != TDataSetState::dsSetKey || key_buffer_ == nullptr)
    DatabaseError(kSNotEditing, this);
  key_buffer_->FieldCount = value;
}

// ---- Controls ---------------------------------------------------------------------------------

void TDataSet::DisableControls() {
  ++disable_count_;
}

// A single deDataSetChange stands for every event held back while controls were disabled.
void TDataSet::EnableControls() {
  if (disable_count_ == 0)
    return;
  if (--disable_count_ == 0 && pending_change_) {
    pending_change_ = false;
    DataEvent(TDataEvent::deDataSetChange, 0);
  }
}

// Sources are notified from a copy, so a source added or removed during notification does not
// disturb the loop.
void TDataSet::DataEvent(TDataEvent event, std::intptr_t info) {
  if (disable_count_ > 0) {
    if (event != TDataEvent::deFieldChange && event != TDataEvent::deCheckBrowseMode)
      pending_change_ = true;
    return;
  }
  if (OnDataEvent)
    OnDataEvent(*this, event, info);
  if (!data_sources_.empty()) {
    const std::vector<TDataSource*> sources = data_sources_;
    for (TDataSource* s : sources)
      s->Notify(event, info);
  }
}

// The RegisteredDataSet checks skip telling a field about a link it already has.
void TDataSet::SetDataSetField(TDataSetField* value) {
  if (value == data_set_field_)
    return;
  if (Active())
    Close();
  TDataSetField* old = data_set_field_;
  data_set_field_ = value;
  if (old != nullptr && old->RegisteredDataSet() == this)
    old->SetNestedDataSet(nullptr);
  if (value != nullptr && value->RegisteredDataSet() != this)
    value->SetNestedDataSet(this);
}

Variant TDataSet::GetAggregateValue(const TAggregateField& field) const {
  (void)field;
  return Variant::Null();
}

std::unique_ptr<TDataSet> TDataSet::CreateNestedDataSet(TDataSetField& field) {
  (void)field;
  return nullptr;
}

// A second add of the same source is ignored.
void TDataSet::AddDataSource(TDataSource& source) {
  if (std::find(data_sources_.begin(), data_sources_.end(), &source) == data_sources_.end())
    data_sources_.push_back(&source);
}

void TDataSet::RemoveDataSource(TDataSource& source) {
  std::erase(data_sources_, &source);
}

}  // namespace qv
