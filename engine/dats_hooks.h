#pragma once
// The narrow interfaces through which rows and tables reach the parts of the engine that other
// units supply: views, constraints, relations, the update journal, aggregate slots and the
// table's data callbacks.
//
// A table always holds a view list and a constraint list; a manager always holds a relation
// list. The classes below are their bases: on their own they hold no views, check nothing and
// know no relations. The units that implement views, constraints and relations derive from them
// and register a factory with SetEngineHooks() at start-up (tests call their unit's Register
// function in set-up); tables and managers made afterwards get the full lists. The update
// journal is an interface the same way: without a registered factory a table has no journal and
// nothing is registered.
//
// Where rows and tables call these hooks:
// - row write (standard mode): TQvDatSConstraintListBase::Check(row, rsEditing,
//   ctAtColumnChange);
// - insert, edit end, delete: TQvDatSConstraintListBase::Check(row, state, ctAtEditEnd), then
//   CheckParentRestrict(row, state), then CheckParentRow(row, state) on every table of the
//   manager;
// - accept / reject with cascade: CheckParentRow(row, rsUnchanged / rsDestroying);
// - insert, edit end, delete, ...: UpdatesJournal::RegisterRow / UnregisterRow;
// - row list insert / remove / move: AggregateSlots::RowInserted / RowRemoved / RowMoved /
//   Cleared;
// - bulk load end: TQvDatSViewListBase::SetActive(saved), then Rebuild();
// - TQvDatSTable::Compute: EngineHooks::compute over a temporary filtered view.
// Views learn of row changes through the notification path (engine/dats_object.h): the table
// hands snObjectInserted / snObjectRemoved (FParam1 the row list, FParam2 the row),
// snRowStateChanged and snRowErrorStateChanged (FParam1 the row) to its view list, except data
// changes while the table is in lmHavyMove, lmHavyFetching or lmHavyLoading.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dats_object.h"
#include "engine/engine_fwd.h"
#include "platform/rtl/variant.h"

namespace qv {

class TQvDatSViewListBase;
class TQvDatSTableRowList;
class TQvDatSRow;
class TQvDatSConstraintListBase;
class TQvDatSRelationListBase;
class UpdatesJournal;

// When a constraint is checked.
enum class TQvDatSCheckTime : std::uint8_t { ctAtEditEnd, ctAtColumnChange };

// A table's views. Owned by the table; owns its views (named list).
class TQvDatSViewListBase : public TQvDatSNamedList {
 public:
  explicit TQvDatSViewListBase(TQvDatSObject* owner) : TQvDatSNamedList(owner) {}
  std::string_view ClassName() const override { return "TQvDatSViewList"; }

  // False stops all view maintenance; true lets every view re-evaluate its activation.
  bool Active() const { return FActive; }
  virtual void SetActive(bool value) { FActive = value; }
  // Rebuilds every view in list order (after a bulk load). Base: nothing.
  virtual void Rebuild() {}
  // Tells every view's mechanisms that `row` left `list` (nullptr: the list was emptied).
  // Called directly, not through notifications, so bulk modes cannot hold it back.
  virtual void LetGoOfRow(const TQvDatSTableRowList& /*list*/, const TQvDatSRow* /*row*/) {}

 protected:
  bool FActive = true;
};

// A table's constraints. Owned by the table; owns its constraints (named list).
class TQvDatSConstraintListBase : public TQvDatSNamedList {
 public:
  explicit TQvDatSConstraintListBase(TQvDatSObject* owner) : TQvDatSNamedList(owner) {}
  std::string_view ClassName() const override { return "TQvDatSConstraintList"; }

  bool Enforce() const { return FEnforce; }
  // Turning enforcement on re-checks the rows of constraints that do not rely on them.
  virtual void SetEnforce(bool value) { FEnforce = value; }

  // Checks `row` (a row of the owning table) against the constraints whose check time is `time`
  // for the proposed state. Raises the constraint's error on a violation.
  virtual void Check(TQvDatSRow& row, TQvDatSRowState proposed, TQvDatSCheckTime time);
  // Parent side, first pass: the restrict rules of the foreign keys of this list whose related
  // (parent) table is row's table. Rows run it on every table before any cascade.
  virtual void CheckParentRestrict(TQvDatSRow& row, TQvDatSRowState proposed);
  // Parent side: checks `row`, a row of another table, against the foreign keys of this list
  // whose related (parent) table is row's table (the cascading actions).
  virtual void CheckParentRow(TQvDatSRow& row, TQvDatSRowState proposed);
  // Re-checks every enforced constraint that does not rely on existing rows; a constraint that
  // fails loses its enforcement silently (after a change of locale or case sensitivity).
  virtual void CheckAll() {}
  // The manager's EnforceConstraints changed: re-evaluate each constraint's actual enforcement.
  virtual void UpdateActualEnforce() {}
  // For each enforced foreign key whose related table is parent's table and whose insert rule
  // is cascade: copies the parent's key values into `child`.
  virtual void CopyParentKeys(TQvDatSRow& child, const TQvDatSRow& parent);

  // `table` (this list's own table or another) leaves its manager: whatever refers to it lets
  // go of it. Base: nothing.
  virtual void TableLeaving(const TQvDatSTable& table);

  // The primary key constraint's column names; empty when there is none.
  virtual std::string PrimaryKeyNames() const { return {}; }
  // Sets the primary key constraint's columns (creating one named from "_FD_PK" when absent) and
  // enforces it; an empty value destroys it. Base: nothing.
  virtual void SetPrimaryKeyNames(std::string_view names);
  // The row of the table whose primary key equals `key_row`'s (rvDefault values), or nullptr
  // (also when there is no primary key).
  virtual TQvDatSRow* FindByPrimaryKey(const TQvDatSRow& key_row);
  // The column's coUnique changed (or a unique column entered or left the table): enable or
  // create, or destroy, its single-column unique constraint. May raise.
  virtual void UniqueChanged(TQvDatSColumn& column, bool unique);

 protected:
  bool FEnforce = true;
};

// A manager's relations. Owned by the manager; owns its relations (named list).
class TQvDatSRelationListBase : public TQvDatSNamedList {
 public:
  explicit TQvDatSRelationListBase(TQvDatSObject* owner) : TQvDatSNamedList(owner) {}
  std::string_view ClassName() const override { return "TQvDatSRelationList"; }

  // True when a nested relation leads from `parent` to `child` (rows of `child` may then have a
  // parent row of `parent`).
  virtual bool HasNestedRelation(const TQvDatSTable& parent, const TQvDatSTable& child) const;
  // True when `table` is the child table of some relation.
  virtual bool IsChildTable(const TQvDatSTable& table) const;
  // The child table of the nested relation whose parent column is `column`, or nullptr.
  virtual TQvDatSTable* NestedTable(const TQvDatSColumn& column) const;
  // The first parent column of the nested relation whose child table is `nested`, or nullptr.
  virtual TQvDatSColumn* NestedParentColumn(const TQvDatSTable& nested) const;
  // Removes the relations in which `table` is parent or child.
  virtual void RemoveForTable(const TQvDatSTable& table);
  // The relations in which `table` is the parent (its child relations) / the child (its parent
  // relations), in list order. Base: none.
  virtual std::vector<TQvDatSRelation*> ChildRelationsOf(const TQvDatSTable& table) const;
  virtual std::vector<TQvDatSRelation*> ParentRelationsOf(const TQvDatSTable& table) const;
};

// The update journal of a table or a manager: a chain of changed rows in change order through
// the rows' NextChange/PriorChange links, numbered by ChangeNumber.
class UpdatesJournal {
 public:
  virtual ~UpdatesJournal() = default;
  // Appends the row (or keeps its place, see the journal's rules); returns its change number.
  virtual std::uint32_t RegisterRow(TQvDatSRow& row) = 0;
  // Unlinks the row; its change number becomes all ones. A row not in the chain is left alone.
  virtual void UnregisterRow(TQvDatSRow& row) = 0;
  // `owner` a table, a manager or nullptr (all rows).
  virtual bool HasChanges(const TQvDatSObject* owner) const = 0;
  virtual void AcceptChanges(TQvDatSObject* owner) = 0;
  virtual void RejectChanges(TQvDatSObject* owner) = 0;
  // Empties the chain (the rows' links are reset) and sets the change number to 0.
  virtual void Clear() = 0;

  // Walks of the chain in change order; `owner` filters as in HasChanges. nullptr at the end.
  // Base: an empty chain.
  virtual TQvDatSRow* FirstChange(const TQvDatSObject* owner) const;
  virtual TQvDatSRow* LastChange(const TQvDatSObject* owner) const;
  virtual TQvDatSRow* NextChange(const TQvDatSRow& row, const TQvDatSObject* owner) const;
  virtual std::int32_t GetCount(const TQvDatSObject* owner) const;
  // The number the next change gets. Setting it is for loaders (a lower value than a
  // registered row's number is raised above it).
  virtual std::uint32_t ChangeNumber() const { return 0; }
  virtual void SetChangeNumber(std::uint32_t value);
  // Reading gives the change number; writing v rejects, newest first, every change numbered v
  // or above.
  virtual std::uint32_t SavePoint() const { return ChangeNumber(); }
  virtual void SetSavePoint(std::uint32_t value);
  // Links a loaded row under its stored change number (kept in number order) and raises the
  // change number above it. False, and nothing done, when the row is already in the chain or
  // the number is all ones.
  virtual bool AppendLoadedRow(TQvDatSRow& row, std::uint32_t number);
  // While locked, a registered row keeps its place and number when it changes again.
  virtual void Lock() {}
  virtual void Unlock() {}
  virtual bool IsLocked() const { return false; }
};

// The aggregate slots a row list carries for its rows (made by the aggregates unit when the
// first slot is taken). The list keeps them in step with its rows.
class AggregateSlots {
 public:
  virtual ~AggregateSlots() = default;
  virtual void RowInserted(std::int32_t index) = 0;
  virtual void RowRemoved(std::int32_t index) = 0;
  virtual void RowMoved(std::int32_t from, std::int32_t to) = 0;
  virtual void Cleared() = 0;
};

// Told of row changes of a table (the dataset layer installs one). Not owned by the table.
class TableDataCallback {
 public:
  // `state`: rsInserted, rsModified, rsDeleted or a forced state.
  virtual void RowChanged(TQvDatSRow& row, TQvDatSRowState state) = 0;

 protected:
  ~TableDataCallback() = default;
};

// Factories of the full implementations. Unset members give the bases above (no journal).
struct EngineHooks {
  std::unique_ptr<TQvDatSViewListBase> (*new_view_list)(TQvDatSTable& table) = nullptr;
  std::unique_ptr<TQvDatSConstraintListBase> (*new_constraint_list)(TQvDatSTable& table) = nullptr;
  std::unique_ptr<TQvDatSRelationListBase> (*new_relation_list)(TQvDatSManager& manager) = nullptr;
  // `owner`: the table or manager the journal belongs to.
  std::unique_ptr<UpdatesJournal> (*new_journal)(TQvDatSObject& owner) = nullptr;
  // The value of an aggregate of `expression` at grouping level 0 over the rows of `view`
  // (the aggregates unit). REQUIRES: the view has rows.
  Variant (*compute)(TQvDatSView& view, std::string_view expression) = nullptr;
};

// The registered factories (process-wide; set before engine objects are made).
const EngineHooks& GetEngineHooks();
// Sets the non-null members of `hooks`.
void SetEngineHooks(const EngineHooks& hooks);
// Replaces all factories (null members included) and returns the previous ones (tests install
// their own and put the old ones back).
EngineHooks ReplaceEngineHooks(const EngineHooks& hooks);

}  // namespace qv
