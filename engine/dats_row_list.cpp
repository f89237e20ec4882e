/*
 * Implements the row lists. The base class keeps rows as a vector of pointers, with its own
 * capacity counter and a stamp that changes on every reorder. The aggregate layer repeats each
 * insert, removal, move and clear to the aggregate slots. The table list owns its rows, gives them
 * ids, tracks whether ids ascend so lookups can binary search, and sends notifications. The nested
 * list only refers to rows and sets their parent. PutRow, TakeRow and MoveRow are not virtual: the
 * table list's calls reach the aggregate versions by name hiding, while the nested list reaches
 * the base versions directly.
 */
#include "engine/dats_row_list.h"

#include <algorithm>

#include "engine/dats_column.h"
#include "engine/dats_sort.h"
#include "engine/dats_table.h"
#include "support/exception.h"

namespace qv {

namespace {

// The all-ones id marks a row without an id: AddAt gives such a row the next id, and FindByID
// rejects it outright.
constexpr std::uint32_t kNoID = 0xFFFFFFFFu;

// The engine's growth rule: by 4 up to 8, by 16 up to 64, then by a quarter.
std::int32_t GrownCapacity(std::int32_t capacity) {
  // Traced from zero: 0, 4, 8, 12, 28, 44, 60, 76, then 95 (76 + 19).
  if (capacity < 8)
    return capacity + 4;  // 0 -> 4 -> 8
  if (capacity == 8)
    return 12;
  if (capacity <= 64)
    return capacity + 16;
  return capacity + capacity / 4;
}

}  // namespace

// ---- TQvDatSRowListBase --------------------------------------------------------------------

TQvDatSRowListBase::TQvDatSRowListBase(TQvDatSObject* owner) {
  SetOwner(owner);
}

TQvDatSRowListBase::~TQvDatSRowListBase() = default;

// Compares addresses only and returns the first match.
std::int32_t TQvDatSRowListBase::IndexOf(const TQvDatSObject& row) const {
  auto it = std::find(FItems.begin(), FItems.end(), &row);
  return it == FItems.end() ? -1 : static_cast<std::int32_t>(it - FItems.begin());
}

// A lower value is still stored, without shrinking anything now; DropAll later shrinks the
// capacity back to it.
void TQvDatSRowListBase::SetMinimumCapacity(std::int32_t value) {
  FMinimumCapacity = value;
  if (value > FCapacity) {
    FCapacity = value;
    FItems.reserve(static_cast<std::size_t>(FCapacity));
  }
}

// FCapacity is the list's own counter; reserving up to it lets push_back and insert go on without
// reallocating until Count reaches it.
void TQvDatSRowListBase::Grow() {
  FCapacity = GrownCapacity(FCapacity);
  FItems.reserve(static_cast<std::size_t>(FCapacity));
}

// Any index outside 0..Count()-1 appends, including Count() itself and negative values; no index
// is rejected.
void TQvDatSRowListBase::PutRow(std::int32_t index, TQvDatSRow* row) {
  ++stamp_;
  if (Count() >= FCapacity)
    Grow();
  if (index < 0 || index >= Count()) {
    FItems.push_back(row);
  } else {
    FItems.insert(FItems.begin() + index, row);
  }
}

// There is no bounds check, so the index must be valid; the last row is popped, while any other
// removal shifts the later pointers down by one.
TQvDatSRow* TQvDatSRowListBase::TakeRow(std::int32_t index) {
  ++stamp_;
  TQvDatSRow* r = FItems[static_cast<std::size_t>(index)];
  if (index == Count() - 1) {
    FItems.pop_back();
  } else {
    FItems.erase(FItems.begin() + index);
  }
  return r;
}

// Trace on [A,B,C,D]: from 1 to 3 rotates B past C and D, giving [A,C,D,B]; from 3 to 1 gives
// [A,D,B,C]. The stamp changes only when a row moved.
bool TQvDatSRowListBase::MoveRow(std::int32_t from, std::int32_t to) {
  if (from == to || from < 0 || to < 0 || from >= Count() || to >= Count())
    return false;
  auto f = FItems.begin() + from;
  auto t = FItems.begin() + to;
  if (from < to) {
    std::rotate(f, f + 1, t + 1);
  } else {
    std::rotate(t, f, f + 1);
  }
  ++stamp_;
  return true;
}

// Storage is released and re-reserved only when the capacity exceeds the minimum; otherwise the
// vector keeps its storage and FCapacity is unchanged.
void TQvDatSRowListBase::DropAll() {
  ++stamp_;
  FItems.clear();
  if (FCapacity > FMinimumCapacity) {
    FItems.shrink_to_fit();
    FCapacity = FMinimumCapacity;
    FItems.reserve(static_cast<std::size_t>(FCapacity));
  }
}

// Example: values 1, null and 3 with delimiter "," and null_text "NULL" give "1,NULL,3". An empty
// list returns at once, so the column name is not looked up at all.
std::string TQvDatSRowListBase::GetValuesList(std::string_view name, std::string_view delimiter,
                                              std::string_view null_text) const {
  std::string out;
  if (FItems.empty())
    return out;
  // The column index is resolved once, through the first row's table, and then used for every row.
  std::int32_t index = FItems.front()->OwnerTable().Columns().ColumnByName(name).Index();
  for (std::size_t i = 0; i < FItems.size(); ++i) {
    if (i > 0)
      out += delimiter;
    Variant v = FItems[i]->GetData(index);
    if (v.IsNullOrEmpty()) {
      out += null_text;
    } else {
      out += v.ToString();
    }
  }
  return out;
}

// Produces lines such as "0: ...\n1: ...\n"; an empty list gives an empty string without resolving
// the column.
std::string TQvDatSRowListBase::DumpCol(std::string_view name) const {
  std::string out;
  if (FItems.empty())
    return out;
  std::int32_t index = FItems.front()->OwnerTable().Columns().ColumnByName(name).Index();
  for (std::size_t i = 0; i < FItems.size(); ++i) {
    out += std::to_string(i);
    out += ": ";
    out += FItems[i]->DumpCol(index);
    out += '\n';
  }
  return out;
}

void TQvDatSRowListBase::Sort(const TQvDatSCompareRowsProc& compare,
                              TQvCompareDataOptions options) {
  // With fewer than two rows nothing changes: the stamp and RowsReordered are both skipped.
  if (FItems.size() < 2)
    return;
  QvSort(std::span<TQvDatSRow*>(FItems),
         [&](TQvDatSRow* a, TQvDatSRow* b) { return compare(*a, *b, options, -1); });
  ++stamp_;
  RowsReordered();
}

void TQvDatSRowListBase::CheckDuplicates(const TQvDatSCompareRowsProc& compare,
                                         TQvCompareDataOptions options) const {
  // Only neighbouring rows are compared, so every equal pair is found only when the list is sorted
  // by the same comparison. The error is raised at the first equal pair found.
  for (std::size_t i = 1; i < FItems.size(); ++i) {
    if (compare(*FItems[i - 1], *FItems[i], options, -1) == 0) {
      auto* named = dynamic_cast<const TQvDatSNamedObject*>(Owner());
      // The owner's name is used only when the owner is a named object; otherwise an empty name is
      // passed.
      ThrowQvError(kLayersDatS, {named != nullptr ? named->Name() : std::string(), 1}, 15);
    }
  }
}

void TQvDatSRowListBase::RemoveDuplicates(const TQvDatSCompareRowsProc& compare, std::int32_t count,
                                          TQvCompareDataOptions options) {
  // Walking backwards keeps the lower indices valid after each removal. Example: [A,A,A] loses
  // index 2 and then index 1, so the first A stays.
  for (auto i = static_cast<std::int32_t>(FItems.size()) - 1; i >= 1; --i) {
    // The i < Count() test guards against an override of RemoveDuplicateAt that takes out more
    // than one row, which would leave i past the end.
    if (i < Count() && compare(*FItems[static_cast<std::size_t>(i - 1)],
                               *FItems[static_cast<std::size_t>(i)], options, count) == 0) {
      RemoveDuplicateAt(i);
    }
  }
}

void TQvDatSRowListBase::RemoveDuplicateAt(std::int32_t index) {
  TakeRow(index);
}

// ---- TQvDatSRowListWithAggregates ----------------------------------------------------------

TQvDatSRowListWithAggregates::~TQvDatSRowListWithAggregates() = default;

// The position is worked out before the base call, because the insert changes Count(). Example:
// index -1 on five rows reports slot 5 to the aggregates.
void TQvDatSRowListWithAggregates::PutRow(std::int32_t index, TQvDatSRow* row) {
  std::int32_t at = (index < 0 || index >= Count()) ? Count() : index;
  TQvDatSRowListBase::PutRow(index, row);
  if (aggregates_)
    aggregates_->RowInserted(at);
}

TQvDatSRow* TQvDatSRowListWithAggregates::TakeRow(std::int32_t index) {
  TQvDatSRow* r = TQvDatSRowListBase::TakeRow(index);
  // The aggregates are told after the removal, with the index the row had.
  if (aggregates_)
    aggregates_->RowRemoved(index);
  return r;
}

bool TQvDatSRowListWithAggregates::MoveRow(std::int32_t from, std::int32_t to) {
  bool moved = TQvDatSRowListBase::MoveRow(from, to);
  if (moved && aggregates_)
    aggregates_->RowMoved(from, to);
  return moved;
}

// Overridden so that duplicate removal goes through this class's TakeRow and keeps the aggregates
// in step; the base version would bypass them.
void TQvDatSRowListWithAggregates::RemoveDuplicateAt(std::int32_t index) {
  TakeRow(index);
}

void TQvDatSRowListWithAggregates::RowsReordered() {
  if (!aggregates_)
    return;
  // Rebuilds the slots from scratch: one Cleared, then RowInserted for each position from 0
  // upwards in the new order.
  aggregates_->Cleared();
  for (std::int32_t i = 0; i < Count(); ++i)
    aggregates_->RowInserted(i);
}

void TQvDatSRowListWithAggregates::DropAll() {
  TQvDatSRowListBase::DropAll();
  if (aggregates_)
    aggregates_->Cleared();
}

// ---- TQvDatSTableRowList -------------------------------------------------------------------

TQvDatSTableRowList::TQvDatSTableRowList(TQvDatSTable& table)
    : TQvDatSRowListWithAggregates(&table), table_(&table) {}

TQvDatSTableRowList::~TQvDatSTableRowList() {
  // The list owns its rows, so destroying it deletes every remaining row through Clear.
  Clear();
}

void TQvDatSTableRowList::Store(std::int32_t index, TQvDatSRow* row) {
  bool at_end = index < 0 || index >= Count();
  // Inserting in the middle always clears the order flag. An append keeps it only when the new id
  // is strictly above the last id: after id 5, appending 6 keeps the flag and appending 5 clears
  // it. Store never sets the flag back.
  if (!at_end) {
    FRowIDOrdered = false;
  } else if (!FItems.empty() && FItems.back()->FRowID >= row->FRowID) {
    // A row re-appended with an id not above the last one breaks the id order.
    FRowIDOrdered = false;
  }
  PutRow(index, row);
  row->SetOwner(this);
}

TQvDatSRow& TQvDatSTableRowList::Add(std::unique_ptr<TQvDatSRow>&& row) {
  return AddAt(-1, std::move(row));
}

TQvDatSRow& TQvDatSTableRowList::AddAt(std::int32_t index, std::unique_ptr<TQvDatSRow>&& row) {
  TQvDatSRow* r = row.get();
  // A row made by another table has that table's buffer layout.
  if (&r->OwnerTable() != table_)
    ThrowQvError(kLayersDatS, {}, 13);
  r->BeforeInsert();
  // A row given an explicit id pushes FLastRowID past it. Example: FLastRowID 3 and row id 10
  // leave FLastRowID at 11, so later rows without ids cannot reuse 10.
  if (r->FRowID == kNoID) {
    r->FRowID = FLastRowID++;
  } else if (r->FRowID >= FLastRowID) {
    FLastRowID = r->FRowID + 1;
  }
  // From here on the raw array owns the row.
  Store(index, row.release());
  r->AfterInsert(*this);
  r->Calculate(false);
  Notify(TQvDatSNotificationKind::snObjectInserted, TQvDatSNotificationReason::srDataChange, this,
         r);
  table_->NotifyDataCallbacks(*r, TQvDatSRowState::rsInserted);
  // Nested rows the row kept while it was detached join their tables with it.
  if (r->FExtraInfo && !r->FExtraInfo->FDetachedNested.empty())
    r->InsertKeptNested();
  return *r;
}

TQvDatSRow& TQvDatSTableRowList::Add(const Variant& values) {
  std::unique_ptr<TQvDatSRow> row = table_->NewRow(true);
  row->SetValues(values);
  return Add(std::move(row));
}

TQvDatSRow* TQvDatSTableRowList::Unlink(std::int32_t index) {
  TQvDatSRow* r = TakeRow(index);
  // An empty list is trivially in id order, so the flag can be set again.
  if (FItems.empty())
    FRowIDOrdered = true;
  Notify(TQvDatSNotificationKind::snObjectRemoved, TQvDatSNotificationReason::srDataChange, this,
         r);
  // The notification may have been held back (bulk modes): holders are told directly.
  if (r->held_)
    table_->LetGoOfHeldRow(*this, r);
  return r;
}

std::unique_ptr<TQvDatSRow> TQvDatSTableRowList::RemoveAt(std::int32_t index, bool not_destroy) {
  TQvDatSRow* r = &GetItemsI(index);
  // The reference is taken before BeforeRemove so that Live() can tell afterwards whether the row
  // still exists.
  const TQvDatSRowRef ref(*r);
  r->BeforeRemove();
  // The checks may have removed other rows (nested rows, cascades): find this one again. A row
  // that the checks took out themselves is no longer this list's to remove.
  if (index >= Count() || &GetItemsI(index) != r) {
    if (ref.Live() == nullptr)
      return nullptr;
    index = IndexOf(*r);
    if (index < 0)
      return nullptr;
  }
  Unlink(index);
  r->AfterRemove();
  std::unique_ptr<TQvDatSRow> out(r);
  // Without not_destroy the row is deleted here, and an empty pointer is returned.
  if (!not_destroy)
    out.reset();
  return out;
}

std::int32_t TQvDatSTableRowList::Remove(TQvDatSRow& row) {
  std::int32_t i = IndexOf(row);
  // The row is destroyed, because RemoveAt's result is dropped.
  if (i >= 0)
    RemoveAt(i);
  return i;
}

void TQvDatSTableRowList::RemoveDuplicateAt(std::int32_t index) {
  // Duplicates removed from a table go through the full removal path and are destroyed.
  RemoveAt(index);
}

void TQvDatSTableRowList::RowsReordered() {
  FRowIDOrdered = false;
  TQvDatSRowListWithAggregates::RowsReordered();
}

bool TQvDatSTableRowList::MoveTo(std::int32_t from, std::int32_t to) {
  // This resolves to the aggregate version, so the slots follow the move.
  bool moved = MoveRow(from, to);
  if (moved)
    FRowIDOrdered = false;
  return moved;
}

void TQvDatSTableRowList::Clear() {
  if (!FItems.empty()) {
    // Destroy from the end without searching: each row is let go as "destroying".
    bool held = false;
    // Freeing is bound by memory latency (row object, then the headers of its blocks): fetch
    // the row objects 2 * kAhead rows ahead and the first block of those kAhead rows ahead.
    constexpr std::size_t kAhead = 8;
    const std::size_t n = FItems.size();
    // Counts down from n-1 to 0 without unsigned underflow; deleting from the end avoids searching
    // the list for each row.
    for (std::size_t i = n; i-- > 0;) {
      if (i >= 2 * kAhead)
        __builtin_prefetch(FItems[i - 2 * kAhead], 1);
      if (i >= kAhead) {
        const TQvDatSRow* ahead = FItems[i - kAhead];
        if (const std::byte* b =
                ahead->FpOriginal != nullptr ? ahead->FpOriginal : ahead->FpCurrent)
          __builtin_prefetch(b - 8, 1);
      }
      TQvDatSRow* r = FItems[i];
      // Held rows are only noted here, so LetGoOfHeldRow is called once after the loop, with
      // nullptr, instead of once per row.
      held = held || r->held_;
      r->SetOwner(table_);
      // A row that is editing has its edit cancelled first. Its prior state is recorded once, and
      // a row already marked as destroying is left as it is.
      if (r->FRowState != TQvDatSRowState::rsDestroying) {
        if (r->FRowState == TQvDatSRowState::rsEditing)
          r->CancelEdit();
        r->FRowPriorState = r->FRowState;
        r->FRowState = TQvDatSRowState::rsDestroying;
      }
      delete r;
    }
    DropAll();
    if (!NotificationLocked()) {
      Notify(TQvDatSNotificationKind::snStructureChanged, TQvDatSNotificationReason::srDataChange,
             this);
    }
    if (held)
      table_->LetGoOfHeldRow(*this, nullptr);
  } else {
    DropAll();
  }
  // The ids and the order flag are reset, and ResultSetNum is raised, even when the list was
  // already empty.
  FLastRowID = 0;
  FLastRowCount = -1;
  FRowIDOrdered = true;
  ++FResultSetNum;
  table_->Memory().Trim();
}

std::int32_t TQvDatSTableRowList::FindByID(std::uint32_t row_id) const {
  if (row_id == kNoID)
    return -1;
  // lower_bound relies on ascending ids and returns the first row with a matching id; without the
  // flag, the linear scan also returns the first match.
  if (FRowIDOrdered) {
    auto it =
        std::lower_bound(FItems.begin(), FItems.end(), row_id,
                         [](const TQvDatSRow* r, std::uint32_t id) { return r->FRowID < id; });
    if (it != FItems.end() && (*it)->FRowID == row_id) {
      return static_cast<std::int32_t>(it - FItems.begin());
    }
    return -1;
  }
  for (std::size_t i = 0; i < FItems.size(); ++i) {
    if (FItems[i]->FRowID == row_id)
      return static_cast<std::int32_t>(i);
  }
  return -1;
}

std::int32_t TQvDatSTableRowList::IndexOf(std::uint32_t row_id) const {
  return FindByID(row_id);
}

std::int32_t TQvDatSTableRowList::IndexOf(const TQvDatSRow& row) const {
  // A row owned by another list is rejected without searching.
  if (row.FOwner != this)
    return -1;
  std::int32_t i = FindByID(row.FRowID);
  // Ids may repeat (rows moved in from elsewhere): the row found must be this very row.
  if (i >= 0 && FItems[static_cast<std::size_t>(i)] == &row)
    return i;
  return TQvDatSRowListBase::IndexOf(row);
}

std::int32_t TQvDatSTableRowList::IndexOf(const TQvDatSObject& row) const {
  // Anything that is not a row gives -1.
  const auto* r = dynamic_cast<const TQvDatSRow*>(&row);
  return r ? IndexOf(*r) : -1;
}

void TQvDatSTableRowList::HandleNotification(const TQvDatSNotifyParam&) {
  // Rows do not react to notifications: handing each one to every row would cost a pass over
  // the whole table per change.
}

// ---- TQvDatSNestedRowList ------------------------------------------------------------------

void TQvDatSNestedRowList::Add(TQvDatSRow& row) {
  // The parent is set even when the row is already listed, but the row is never added twice.
  row.SetParentRow(static_cast<TQvDatSRow*>(Owner()));
  if (IndexOf(row) < 0)
    AddRaw(row);
}

void TQvDatSNestedRowList::RemoveRaw(TQvDatSRow& row) {
  // Finds the row by pointer and takes it out, leaving its parent reference as it is.
  std::int32_t i = TQvDatSRowListBase::IndexOf(row);
  if (i >= 0)
    TakeRow(i);
}

void TQvDatSNestedRowList::RemoveAt(std::int32_t index) {
  TQvDatSRow& r = GetItemsI(index);
  r.SetParentRow(nullptr);
  // The row is looked up again after its parent is cleared and taken out only if still present, so
  // it is never removed twice.
  std::int32_t i = TQvDatSRowListBase::IndexOf(r);
  if (i >= 0)
    TakeRow(i);
}

std::int32_t TQvDatSNestedRowList::Remove(TQvDatSRow& row) {
  std::int32_t i = TQvDatSRowListBase::IndexOf(row);
  if (i >= 0)
    RemoveAt(i);
  return i;
}

void TQvDatSNestedRowList::Clear() {
  // Removing from the end makes each removal a pop_back; DropAll then shrinks the capacity back to
  // the minimum.
  while (Count() > 0)
    RemoveAt(Count() - 1);
  DropAll();
}

}  // namespace qv
