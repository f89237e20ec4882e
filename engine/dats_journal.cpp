/*
 * Keeps the journal's chain of changed rows. Link and Unlink splice a row into a doubly linked
 * list held in the rows' own change links. RegisterRow numbers a row from the running counter and
 * appends it, while the query methods and RunWalk filter the chain through an OwnerFilter. RunWalk
 * pushes a Walk cursor onto walks_ before it calls its action, so that Unlink, reached from a
 * row's accept or reject, can move every open cursor past a row that leaves the chain. Clear
 * detaches every row and resets the counter; AppendLoadedRow places a loaded row by its number
 * rather than at the end.
 */
#include "engine/dats_journal.h"

#include <algorithm>

#include "engine/dats_manager.h"
#include "engine/dats_row.h"
#include "engine/dats_table.h"

namespace qv {

namespace {

// Change number of a row linked in no chain; RegisterRow, UnregisterRow and AppendLoadedRow test
// against it, and Clear writes it back.
constexpr std::uint32_t kNotRegistered = 0xFFFFFFFFu;

// Which rows a walk sees: a table's own, a manager's tables', or all.
class OwnerFilter {
 public:
  // With a null owner every row passes. When AsManager returns a manager, rows pass by their
  // table's manager; any other owner passes rows by the identity of their own table.
  explicit OwnerFilter(const TQvDatSObject* owner) : owner_(owner) {
    if (owner != nullptr)
      manager_ = const_cast<TQvDatSObject*>(owner)->AsManager();
  }
  bool Sees(const TQvDatSRow& row) const {
    if (owner_ == nullptr)
      return true;
    const TQvDatSTable& t = row.OwnerTable();
    if (manager_ != nullptr)
      return t.Manager() == manager_;
    // A table owner sees its own rows even inside a manager's journal, which is how a table
    // rejects only its rows there.
    return static_cast<const TQvDatSObject*>(&t) == owner_;
  }

 private:
  const TQvDatSObject* owner_;
  const TQvDatSManager* manager_ = nullptr;
};

}  // namespace

// Detaches every linked row, so none keeps links or a number into a destroyed journal.
TQvDatSUpdatesJournal::~TQvDatSUpdatesJournal() {
  Clear();
}

// Inserts row right after `after`, or at the front when after is null, and fixes both neighbours
// and the chain ends. The row's old links are overwritten without repairing its old neighbours, so
// it must be unlinked first (RegisterRow unregisters it; AppendLoadedRow checks its links are
// null).
void TQvDatSUpdatesJournal::Link(TQvDatSRow& row, TQvDatSRow* after) {
  TQvDatSRow* next = after != nullptr ? after->NextChange() : FFirstChange;
  row.SetChangeLinks(after, next);
  if (after != nullptr)
    after->SetChangeLinks(after->PriorChange(), &row);
  else
    FFirstChange = &row;
  if (next != nullptr)
    next->SetChangeLinks(&row, next->NextChange());
  else
    FLastChange = &row;
}

void TQvDatSUpdatesJournal::Unlink(TQvDatSRow& row) {
  TQvDatSRow* prior = row.PriorChange();
  TQvDatSRow* next = row.NextChange();
  // A walk whose next row is this one moves to the neighbour in its own direction before the links
  // are cut. Without this, the walk would visit the removed row and then stop, because that row's
  // links are reset below.
  for (Walk& w : walks_) {
    if (w.next == &row)
      w.next = w.backward ? prior : next;
  }
  if (prior != nullptr)
    prior->SetChangeLinks(prior->PriorChange(), next);
  else
    FFirstChange = next;
  if (next != nullptr)
    next->SetChangeLinks(prior, next->NextChange());
  else
    FLastChange = prior;
  // Null links let UnregisterRow and AppendLoadedRow later tell that the row is outside the chain.
  row.SetChangeLinks(nullptr, nullptr);
}

bool TQvDatSUpdatesJournal::Contains(const TQvDatSRow& row) const {
  // Linear scan from the front, O(changes).
  for (TQvDatSRow* r = FFirstChange; r != nullptr; r = r->NextChange()) {
    if (r == &row)
      return true;
  }
  return false;
}

std::uint32_t TQvDatSUpdatesJournal::RegisterRow(TQvDatSRow& row) {
  // An already numbered row that is neither locked in nor inserted is taken out and re-added at
  // the end under a fresh number. For example, chain 1:0,2:1 with row 1 edited again becomes
  // 2:1,1:2.
  if (row.ChangeNumber() != kNotRegistered) {
    if (FLocked > 0 || row.RowState() == TQvDatSRowState::rsInserted)
      return row.ChangeNumber();
    UnregisterRow(row);
  }
  // Post-increment: the row takes the current counter, which then moves one up, so appending at
  // the end keeps the chain ascending.
  row.SetChangeNumber(FChangeNumber++);
  Link(row, FLastChange);
  return row.ChangeNumber();
}

void TQvDatSUpdatesJournal::UnregisterRow(TQvDatSRow& row) {
  // A row without a predecessor that is not this chain's first is in no chain of this journal.
  if (row.PriorChange() != nullptr || FFirstChange == &row)
    Unlink(row);
  else if (row.NextChange() != nullptr)
    return;  // the first row of another chain: not ours to touch
  // Reached for a linked row and for an unlinked row without a next link alike, so both end with
  // the sentinel number.
  row.SetChangeNumber(kNotRegistered);
}

// The cursor lives in walks_ rather than in a local so that Unlink can move it. It is reached by
// index me, not by reference, because a nested walk started from action may grow walks_ and
// reallocate it.
template <class Action>
void TQvDatSUpdatesJournal::RunWalk(const TQvDatSObject* owner, bool backward,
                                    std::uint32_t min_number, Action action) {
  OwnerFilter filter(owner);
  walks_.push_back({backward ? FLastChange : FFirstChange, backward});
  const std::size_t me = walks_.size() - 1;
  try {
    while (TQvDatSRow* r = walks_[me].next) {
      // The chain runs in number order: backward, the first lower number ends the walk.
      if (backward && r->ChangeNumber() < min_number)
        break;
      // The cursor advances before action runs, so action may unlink r itself without ending the
      // walk.
      walks_[me].next = backward ? r->PriorChange() : r->NextChange();
      if (filter.Sees(*r))
        action(*r);
    }
  } catch (...) {
    // Cutting back to me also drops any entries a nested walk left behind when it threw.
    walks_.resize(me);
    throw;
  }
  walks_.resize(me);
}

bool TQvDatSUpdatesJournal::HasChanges(const TQvDatSObject* owner) const {
  return FirstChange(owner) != nullptr;
}

void TQvDatSUpdatesJournal::AcceptChanges(TQvDatSObject* owner) {
  // A forward walk with bound 0 accepts every seen row, oldest first.
  RunWalk(owner, false, 0, [](TQvDatSRow& r) { r.AcceptChanges(true); });
}

void TQvDatSUpdatesJournal::RejectChanges(TQvDatSObject* owner) {
  RunWalk(owner, true, 0, [](TQvDatSRow& r) { r.RejectChanges(true); });
}

void TQvDatSUpdatesJournal::SetSavePoint(std::uint32_t value) {
  // SavePoint returns the counter, the number the next change takes. A backward walk over all
  // owners then rejects every row numbered at or above it. For example, save point 4 over chain
  // 3:3,1:4,4:5 rejects 4 and 1 and stops at 3.
  RunWalk(nullptr, true, value, [](TQvDatSRow& r) { r.RejectChanges(true); });
}

void TQvDatSUpdatesJournal::Clear() {
  TQvDatSRow* r = FFirstChange;
  while (r != nullptr) {
    // next is read before the row's links are reset.
    TQvDatSRow* next = r->NextChange();
    r->SetChangeLinks(nullptr, nullptr);
    r->SetChangeNumber(kNotRegistered);
    r = next;
  }
  FFirstChange = nullptr;
  FLastChange = nullptr;
  FChangeNumber = 0;
  // Open walks get a null cursor and end after their current row.
  for (Walk& w : walks_)
    w.next = nullptr;
}

TQvDatSRow* TQvDatSUpdatesJournal::FirstChange(const TQvDatSObject* owner) const {
  OwnerFilter filter(owner);
  TQvDatSRow* r = FFirstChange;
  // Null when the owner sees no row, which is how HasChanges answers.
  while (r != nullptr && !filter.Sees(*r))
    r = r->NextChange();
  return r;
}

TQvDatSRow* TQvDatSUpdatesJournal::LastChange(const TQvDatSObject* owner) const {
  OwnerFilter filter(owner);
  TQvDatSRow* r = FLastChange;
  while (r != nullptr && !filter.Sees(*r))
    r = r->PriorChange();
  return r;
}

TQvDatSRow* TQvDatSUpdatesJournal::NextChange(const TQvDatSRow& row,
                                              const TQvDatSObject* owner) const {
  OwnerFilter filter(owner);
  // Starts from row's own link, so row must be linked in this chain; rows of other owners are
  // stepped over.
  TQvDatSRow* r = row.NextChange();
  while (r != nullptr && !filter.Sees(*r))
    r = r->NextChange();
  return r;
}

TQvDatSRow* TQvDatSUpdatesJournal::PriorChange(const TQvDatSRow& row,
                                               const TQvDatSObject* owner) const {
  OwnerFilter filter(owner);
  TQvDatSRow* r = row.PriorChange();
  while (r != nullptr && !filter.Sees(*r))
    r = r->PriorChange();
  return r;
}

std::int32_t TQvDatSUpdatesJournal::GetCount(const TQvDatSObject* owner) const {
  OwnerFilter filter(owner);
  std::int32_t n = 0;
  for (TQvDatSRow* r = FFirstChange; r != nullptr; r = r->NextChange()) {
    if (filter.Sees(*r))
      ++n;
  }
  return n;
}

void TQvDatSUpdatesJournal::SetChangeNumber(std::uint32_t value) {
  // Numbers stay unique and ascending along the chain.
  if (FLastChange != nullptr && value <= FLastChange->ChangeNumber())
    value = FLastChange->ChangeNumber() + 1;
  // For example, with the last linked number 40, a value of 3 becomes 41.
  FChangeNumber = value;
}

bool TQvDatSUpdatesJournal::AppendLoadedRow(TQvDatSRow& row, std::uint32_t number) {
  // A row listed twice would link into itself: the second entry is skipped.
  if (number == kNotRegistered || row.ChangeNumber() != kNotRegistered ||
      row.PriorChange() != nullptr || row.NextChange() != nullptr || FFirstChange == &row) {
    return false;
  }
  // Walks back from the end to the last row numbered at most number, so a row handed in out of
  // order still keeps the chain ascending. For example, chain 7,40 and number 20 links after 7;
  // equal numbers keep their arrival order.
  TQvDatSRow* after = FLastChange;
  while (after != nullptr && after->ChangeNumber() > number)
    after = after->PriorChange();
  row.SetChangeNumber(number);
  Link(row, after);
  // The counter moves past every appended number; for example, number 40 with counter 8 gives 41.
  if (number >= FChangeNumber)
    FChangeNumber = number + 1;
  return true;
}

void RegisterJournal() {
  // Only new_journal is set on a fresh EngineHooks; it makes one journal for each owner it is
  // given.
  EngineHooks hooks;
  hooks.new_journal = [](TQvDatSObject& owner) -> std::unique_ptr<UpdatesJournal> {
    return std::make_unique<TQvDatSUpdatesJournal>(owner);
  };
  SetEngineHooks(hooks);
}

}  // namespace qv
