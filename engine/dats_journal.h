#pragma once
// The update journal: the changed rows of a table or a manager in the order of their changes,
// as a doubly linked chain through the rows' own NextChange/PriorChange links, each row
// numbered by the journal's change counter. Changes are listed, accepted, rejected back to a
// save point or all at once from it.
//
//   RegisterJournal();                                  // once, before tables are made
//   std::uint32_t sp = table.Updates()->SavePoint();
//   ... edits ...
//   table.Updates()->SetSavePoint(sp);                  // undoes exactly those edits
//
// Which journal records a row: the manager's while its UpdatesRegistry is on, else the table's
// own (TQvDatSTable::ActiveJournal). A row is linked in at most one chain.
//
// Ownership: the table or manager owns its journal; the journal owns nothing, the rows it links
// belong to their tables. A row leaving its table leaves the chain first.
//
// Walks are O(changes); registering, unregistering and the ends are O(1). Accept and reject
// walks keep their next row in a cursor that UnregisterRow moves past a row that leaves the
// chain, in the walk's own direction, for every walk in progress (a cascade may start another).

#include <cstdint>
#include <vector>

#include "engine/dats_hooks.h"

namespace qv {

class TQvDatSUpdatesJournal : public UpdatesJournal {
 public:
  explicit TQvDatSUpdatesJournal(TQvDatSObject& owner) : FOwner(&owner) {}
  TQvDatSUpdatesJournal(const TQvDatSUpdatesJournal&) = delete;
  TQvDatSUpdatesJournal& operator=(const TQvDatSUpdatesJournal&) = delete;
  ~TQvDatSUpdatesJournal() override;

  TQvDatSObject* Owner() const { return FOwner; }

  // A registered row keeps its place and number while the journal is locked or the row is
  // rsInserted; otherwise it moves to the end under the next number.
  std::uint32_t RegisterRow(TQvDatSRow& row) override;
  void UnregisterRow(TQvDatSRow& row) override;
  bool HasChanges(const TQvDatSObject* owner) const override;
  // Accepts, oldest first, the changes of the rows `owner` sees.
  void AcceptChanges(TQvDatSObject* owner) override;
  // Rejects, newest first, the changes of the rows `owner` sees (only those).
  void RejectChanges(TQvDatSObject* owner) override;
  void Clear() override;

  TQvDatSRow* FirstChange(const TQvDatSObject* owner) const override;
  TQvDatSRow* LastChange(const TQvDatSObject* owner) const override;
  TQvDatSRow* NextChange(const TQvDatSRow& row, const TQvDatSObject* owner) const override;
  TQvDatSRow* PriorChange(const TQvDatSRow& row, const TQvDatSObject* owner) const;
  std::int32_t GetCount(const TQvDatSObject* owner) const override;
  std::uint32_t ChangeNumber() const override { return FChangeNumber; }
  void SetChangeNumber(std::uint32_t value) override;
  std::uint32_t SavePoint() const override { return FChangeNumber; }
  void SetSavePoint(std::uint32_t value) override;
  bool AppendLoadedRow(TQvDatSRow& row, std::uint32_t number) override;
  void Lock() override { ++FLocked; }
  void Unlock() override {
    if (FLocked > 0)
      --FLocked;
  }
  bool IsLocked() const override { return FLocked > 0; }

  // True when `row` is linked in this journal's chain.
  bool Contains(const TQvDatSRow& row) const;

 private:
  struct Walk {
    TQvDatSRow* next;
    bool backward;
  };
  // Runs `action` on every row `owner` sees whose number is at least `min_number`, from the
  // first row on or (backward) from the last one.
  template <class Action>
  void RunWalk(const TQvDatSObject* owner, bool backward, std::uint32_t min_number, Action action);
  void Link(TQvDatSRow& row, TQvDatSRow* after);
  void Unlink(TQvDatSRow& row);

  std::int32_t FLocked = 0;
  std::uint32_t FChangeNumber = 0;
  TQvDatSObject* FOwner;
  TQvDatSRow* FFirstChange = nullptr;
  TQvDatSRow* FLastChange = nullptr;
  // The walks in progress, innermost last (FTmpNextRow of each).
  std::vector<Walk> walks_;
};

// Registers the journal factory: tables and managers made afterwards get a journal.
void RegisterJournal();

}  // namespace qv
