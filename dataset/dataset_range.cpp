// Ranges and the master link of a dataset. Both narrow the rows of the current order with a
// range mechanism of the filter view: a range between the key rows of the two current range
// key buffers, a master link between two copies of one row that holds the master's values in
// the detail fields. Both need an order: a range raises "No index currently active" without
// one; a master link orders the dataset by its detail fields when the current order does not
// begin with them.
#include <algorithm>
#include <utility>

#include "dataset/dataset.h"
#include "engine/dats_mech.h"
#include "support/exception.h"

namespace qv {

namespace {

// PrepareMasterLink raises this when the split lists differ in length or the master list is empty.
// The two %s take FMasterFields and FDetailFields as they were set.
constexpr std::string_view kSMasterDetailMismatch =
    "Master fields '%s' and detail fields '%s' differ in number";

// Puts ';' only between names: {"CustNo", "OrderNo"} gives "CustNo;OrderNo", and an empty list
// gives "". EnsureDetailOrder passes the result to SwitchOrder.
std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty())
      out += ';';
    out += n;
  }
  return out;
}

}  // namespace

// ---- Ranges -----------------------------------------------------------------------------------

void TQvDataSet::SetRangeStart() {
  // Edits the pending start buffer. The rows are unaffected until ApplyRange copies it into
  // kiCurRangeStart.
  SetKeyBuffer(TKeyIndex::kiRangeStart, true);
}

void TQvDataSet::SetRangeEnd() {
  SetKeyBuffer(TKeyIndex::kiRangeEnd, true);
}

void TQvDataSet::EditRangeStart() {
  SetKeyBuffer(TKeyIndex::kiRangeStart, false);
}

void TQvDataSet::EditRangeEnd() {
  SetKeyBuffer(TKeyIndex::kiRangeEnd, false);
}

// Only the applied buffers count, so a range that was edited but not applied is not set. Returns
// false before the key buffers are allocated.
bool TQvDataSet::RangeSet() const {
  if (!KeyBuffersAllocated())
    return false;
  auto& self = const_cast<TQvDataSet&>(*this);
  return self.KeyBufferAt(TKeyIndex::kiCurRangeStart).Modified ||
         self.KeyBufferAt(TKeyIndex::kiCurRangeEnd).Modified;
}

bool TQvDataSet::IsRanged() const {
  return RangeSet();
}

// InitKeyBuffer resets `to`, then the flags and FieldCount are copied. Of the row, only the values
// in the current sort columns are copied. With no sort view or no sort column list, the flags are
// still copied but no row value is.
void TQvDataSet::CopyKeyBuffer(TKeyIndex from, TKeyIndex to) {
  TKeyBuffer& src = KeyBufferAt(from);
  TKeyBuffer& dst = KeyBufferAt(to);
  InitKeyBuffer(dst);
  dst.Modified = src.Modified;
  dst.Exclusive = src.Exclusive;
  dst.FieldCount = src.FieldCount;
  TQvDatSRow& s = *key_rows_[static_cast<std::size_t>(from)];
  TQvDatSRow& d = *key_rows_[static_cast<std::size_t>(to)];
  // Only the order's columns are compared by the range: copy those.
  const IQvDatSMechSort* sort = FSortView != nullptr ? FSortView->SortingMechanism() : nullptr;
  if (sort == nullptr || sort->SortColumnList() == nullptr)
    return;
  // The catch closes the force-write bracket when SetData throws, then passes the exception on.
  d.BeginForceWrite();
  try {
    for (TQvDatSColumn* c : sort->SortColumnList()->Items())
      d.SetData(c->Index(), s.GetData(c->Index()));
  } catch (...) {
    d.EndForceWrite();
    throw;
  }
  d.EndForceWrite();
}

void TQvDataSet::ResetRangeBuffers() {
  FFlags -= TQvDataSetFlag::dfRangeFromExclusive;
  FFlags -= TQvDataSetFlag::dfRangeToExclusive;
  if (!KeyBuffersAllocated())
    return;
  for (TKeyIndex k : {TKeyIndex::kiRangeStart, TKeyIndex::kiRangeEnd, TKeyIndex::kiCurRangeStart,
                      TKeyIndex::kiCurRangeEnd}) {
    InitKeyBuffer(KeyBufferAt(k));
  }
}

// The pending buffers are copied before the flags are set, because the flags are read from the
// applied copies. Refilter(true) then rebuilds the views and moves to the first record.
void TQvDataSet::ApplyRange() {
  CheckBrowseMode();
  if (!IsIndexed() || !KeyBuffersAllocated())
    DatabaseError(kSNoIndexActive, this);
  CopyKeyBuffer(TKeyIndex::kiRangeStart, TKeyIndex::kiCurRangeStart);
  CopyKeyBuffer(TKeyIndex::kiRangeEnd, TKeyIndex::kiCurRangeEnd);
  if (KeyBufferAt(TKeyIndex::kiCurRangeStart).Exclusive)
    FFlags += TQvDataSetFlag::dfRangeFromExclusive;
  else
    FFlags -= TQvDataSetFlag::dfRangeFromExclusive;
  if (KeyBufferAt(TKeyIndex::kiCurRangeEnd).Exclusive)
    FFlags += TQvDataSetFlag::dfRangeToExclusive;
  else
    FFlags -= TQvDataSetFlag::dfRangeToExclusive;
  Refilter(true);
}

// RangeSet is read before the reset, so the refilter (which keeps the current record) happens only
// when a range had been applied.
void TQvDataSet::CancelRange() {
  CheckBrowseMode();
  const bool was_set = RangeSet();
  ResetRangeBuffers();
  if (was_set)
    Refilter(false);
}

void TQvDataSet::SetRange(const std::vector<Variant>& start_values,
                          const std::vector<Variant>& end_values) {
  CheckBrowseMode();
  if (!IsIndexed() || !KeyBuffersAllocated())
    DatabaseError(kSNoIndexActive, this);
  FillKeyBuffer(start_values, TKeyIndex::kiRangeStart);
  FillKeyBuffer(end_values, TKeyIndex::kiRangeEnd);
  ApplyRange();
}

// The master link is added before the range. A linked master with a record gives one mechanism
// whose bottom and top are both master_row_, with the detail field count as column count. Only
// rows equal to the master's values pass: with DetailFields "CustNo" and master value 3, only the
// CustNo 3 rows remain.
void TQvDataSet::AddRangeMechs(TQvDatSView& view) {
  if (master_linked_ && master_empty_) {
    // An empty master: no detail row qualifies.
    view.Mechanisms().AddStates({});
  } else if (master_linked_ && master_row_ && FSortView != nullptr) {
    auto m = std::make_unique<TQvDatSMechRange>();
    const auto count = static_cast<std::int32_t>(DetailFieldNames().size());
    m->SetBottom(master_row_.get());
    m->SetTop(master_row_.get());
    m->SetBottomColumnCount(count);
    m->SetTopColumnCount(count);
    view.Mechanisms().Add(std::move(m));
  }
  // Only a Modified side gets a bound, so a start-only range has a bottom row and no top. A
  // FieldCount of 0 is passed as -1.
  if (RangeSet() && FSortView != nullptr) {
    const TKeyBuffer& from = KeyBufferAt(TKeyIndex::kiCurRangeStart);
    const TKeyBuffer& to = KeyBufferAt(TKeyIndex::kiCurRangeEnd);
    auto m = std::make_unique<TQvDatSMechRange>();
    if (from.Modified) {
      m->SetBottom(key_rows_[static_cast<std::size_t>(TKeyIndex::kiCurRangeStart)].get());
      m->SetBottomColumnCount(from.FieldCount > 0 ? from.FieldCount : -1);
      m->SetBottomExclusive(from.Exclusive);
    }
    if (to.Modified) {
      m->SetTop(key_rows_[static_cast<std::size_t>(TKeyIndex::kiCurRangeEnd)].get());
      m->SetTopColumnCount(to.FieldCount > 0 ? to.FieldCount : -1);
      m->SetTopExclusive(to.Exclusive);
    }
    view.Mechanisms().Add(std::move(m));
  }
}

// The current row is taken before the views are rebuilt and then looked up in them. If it is
// found, the record is resynced exactly there; otherwise the cursor goes to First. With to_first,
// or with no buffered record, current stays nullptr. A closed dataset is left alone.
void TQvDataSet::Refilter(bool to_first) {
  if (!Active())
    return;
  TQvDatSRow* current = nullptr;
  if (!to_first && BufferedRecords() > 0 && ActiveBuffer() != nullptr)
    current = GetRow(ActiveBuffer(), true);
  BuildFilterView();
  BuildSourceView();
  FRecordCount = -1;
  const std::int32_t pos = FindRowPosition(current, -1);
  if (pos >= 0) {
    FRecordIndex = pos;
    Resync({TResyncModeItem::rmExact});
  } else {
    FRecordIndex = -1;
    First();
  }
}

// ---- The master link --------------------------------------------------------------------------

void TQvDataSet::SetMasterSource(TDataSource* value) {
  if (value == master_source_)
    return;
  if (value != nullptr && DataSetField() != nullptr)
    ThrowQvError(kLayersDS, {Name()}, 203);
  // A chain of master sources must not come back here.
  TDataSource* s = value;
  // Walks the chain of TQvDataSet master sources for at most 1024 steps, and reaching this dataset
  // raises 204. Example: if B's master is this dataset, setting this dataset's source to one over
  // B fails.
  for (int depth = 0; s != nullptr && depth < 1024; ++depth) {
    TDataSet* ds = s->DataSet();
    if (ds == this)
      ThrowQvError(kLayersDS, {Name()}, 204);
    auto* q = dynamic_cast<TQvDataSet*>(ds);
    s = q != nullptr ? q->master_source_ : nullptr;
  }
  if (master_source_ != nullptr)
    master_source_->RemoveListener(this);
  master_source_ = value;
  if (master_source_ != nullptr) {
    master_source_->AddListener(this, [this](TDataSource& src, TDataEvent event, std::intptr_t) {
      // Clearing the pointer first makes IsLinked false, so ApplyMasterLink removes the link
      // instead of using the source.
      if (src.IsDestroying()) {
        master_source_ = nullptr;
        if (Active())
          ApplyMasterLink();
        return;
      }
      MasterChanged(event);
    });
  }
  if (Active())
    ApplyMasterLink();
}

// If applying the new list throws, the old one is restored and applied again before the exception
// goes on, so the previous link stays. SetDetailFields does the same.
void TQvDataSet::SetMasterFields(std::string_view value) {
  if (value == FMasterFields)
    return;
  std::string old = std::exchange(FMasterFields, std::string(value));
  if (!Active())
    return;
  try {
    ApplyMasterLink();
  } catch (...) {
    FMasterFields = std::move(old);
    ApplyMasterLink();
    throw;
  }
}

void TQvDataSet::SetDetailFields(std::string_view value) {
  if (value == FDetailFields)
    return;
  std::string old = std::exchange(FDetailFields, std::string(value));
  if (!Active())
    return;
  try {
    ApplyMasterLink();
  } catch (...) {
    FDetailFields = std::move(old);
    ApplyMasterLink();
    throw;
  }
}

bool TQvDataSet::IsLinked() const {
  return master_source_ != nullptr && master_source_->DataSet() != nullptr &&
         master_source_->DataSet()->Active() && !FMasterFields.empty();
}

std::vector<std::string> TQvDataSet::DetailFieldNames() const {
  return SplitFieldNames(FDetailFields.empty() ? FMasterFields : FDetailFields);
}

// Dataset changes, scrolls and record changes relink. A state change relinks only when the master
// is browsing, inactive or absent, and other events are ignored. applying_link_ blocks a relink
// started from inside ApplyMasterLink.
void TQvDataSet::MasterChanged(TDataEvent event) {
  switch (event) {
    case TDataEvent::deDataSetChange:
    case TDataEvent::deDataSetScroll:
    case TDataEvent::deRecordChange:
      break;
    case TDataEvent::deUpdateState: {
      // Only opening and closing matter; the master entering or leaving an edit does not.
      const TDataSet* m = master_source_ != nullptr ? master_source_->DataSet() : nullptr;
      if (m != nullptr && m->State() != TDataSetState::dsBrowse &&
          m->State() != TDataSetState::dsInactive)
        return;
      break;
    }
    default:
      return;
  }
  if (!Active() || applying_link_)
    return;
  CheckBrowseMode();
  ApplyMasterLink();
}

// An unknown detail name raises 216. The current order is kept when it is a column sort that
// SortsOnColumns accepts for these columns and it has no case-insensitive columns. Otherwise the
// dataset switches to the joined names, e.g. "CustNo;OrderNo".
void TQvDataSet::EnsureDetailOrder() {
  const std::vector<std::string> names = DetailFieldNames();
  TQvDatSColumnSublist cols;
  for (const std::string& n : names) {
    TQvDatSColumn* c = GetFieldColumn(FieldByName(n));
    if (c == nullptr)
      ThrowQvError(kLayersDS, {n, std::string("DetailFields"), Name()}, 216);
    cols.Add(*c);
  }
  IQvDatSMechSort* sort = FSortView != nullptr ? FSortView->SortingMechanism() : nullptr;
  if (sort != nullptr && sort->SortSource() == TQvDatSMechSortSource::ssColumns &&
      sort->SortsOnColumns(cols, -1, {}, {TQvSortOption::soNoCase}) &&
      (sort->SortCaseInsensitiveColumnList() == nullptr ||
       sort->SortCaseInsensitiveColumnList()->Count() == 0)) {
    return;
  }
  SwitchOrder(JoinNames(names), "");
}

// master_linked_ is set only at the end, so an early return or an exception leaves the dataset
// unlinked. Master values go to detail columns pairwise by position into master_row_, which is
// erased first. Example: MasterFields "ID" with DetailFields "CustNo" puts master ID 7 into the
// CustNo column.
void TQvDataSet::PrepareMasterLink() {
  master_linked_ = false;
  master_empty_ = false;
  if (!IsLinked() || FTable == nullptr)
    return;
  const std::vector<std::string> mf = SplitFieldNames(FMasterFields);
  const std::vector<std::string> df = DetailFieldNames();
  if (mf.size() != df.size() || mf.empty())
    DatabaseError(kSMasterDetailMismatch, {FMasterFields, FDetailFields}, this);
  EnsureDetailOrder();
  TDataSet& master = *master_source_->DataSet();
  // A master in insert state counts as empty, so no detail row passes while the new master record
  // is being edited.
  master_empty_ = master.IsEmpty() || master.State() == TDataSetState::dsInsert;
  if (!master_empty_) {
    if (!master_row_)
      master_row_ = FTable->NewRow(false);
    TQvDatSRow& row = *master_row_;
    row.BeginForceWrite();
    try {
      row.Erase();
      for (std::size_t i = 0; i < mf.size(); ++i) {
        const Variant v = master.FieldByName(mf[i]).Value();
        row.SetData(GetFieldColumn(FieldByName(df[i]))->Index(), v);
      }
    } catch (...) {
      row.EndForceWrite();
      throw;
    }
    row.EndForceWrite();
  }
  master_linked_ = true;
}

// applying_link_ stops nested calls and is reset on both exits. The refilter also runs when a link
// existed before and is gone now, so the master mechanism is dropped from the view. When neither
// holds, nothing is rebuilt.
void TQvDataSet::ApplyMasterLink() {
  if (applying_link_)
    return;
  applying_link_ = true;
  try {
    const bool was_linked = master_linked_;
    PrepareMasterLink();
    if (master_linked_ || was_linked)
      Refilter(true);
  } catch (...) {
    applying_link_ = false;
    throw;
  }
  applying_link_ = false;
}

// Fills the detail fields pairwise from the master's current values before TDataSet::DoOnNewRecord
// runs, stopping at the shorter list. Nothing is filled while unlinked or with an empty master.
void TQvDataSet::DoOnNewRecord() {
  // A new detail record belongs to the master's current record.
  if (master_linked_ && !master_empty_) {
    const std::vector<std::string> mf = SplitFieldNames(FMasterFields);
    const std::vector<std::string> df = DetailFieldNames();
    TDataSet& master = *master_source_->DataSet();
    for (std::size_t i = 0; i < mf.size() && i < df.size(); ++i)
      FieldByName(df[i]).SetValue(master.FieldByName(mf[i]).Value());
  }
  TDataSet::DoOnNewRecord();
}

}  // namespace qv
