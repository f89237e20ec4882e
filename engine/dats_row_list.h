#pragma once
// Row lists: the table's row list (owns its rows, gives them ids, announces inserts and
// removals), and the bases of the lists that only refer to rows (a view's rows, a parent row's
// nested rows).
//
//   TQvDatSTableRowList& rows = table.Rows();
//   TQvDatSRow& r = rows.Add(table.NewRow());  // id 0, rsInserted
//   rows.IndexOf(r);                           // binary search by id while ids stay in order
//
// Rows are kept in one array of pointers; sorting and searching work on Items().

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dats_hooks.h"
#include "engine/dats_object.h"
#include "engine/dats_row.h"
#include "support/data_type.h"

namespace qv {

// Compares two rows for a row list's Sort and duplicate checks: the sign of `a` against `b`
// under `options` over the first `count` key columns (-1: all of them).
using TQvDatSCompareRowsProc = std::function<int(
    TQvDatSRow& a, TQvDatSRow& b, TQvCompareDataOptions options, std::int32_t count)>;

// The base of every row list: an array of row pointers with the engine's capacity rule (grows
// by 4 up to 8, by 16 up to 64, then by a quarter; Clear shrinks to MinimumCapacity).
class TQvDatSRowListBase : public TQvDatSObject {
 public:
  explicit TQvDatSRowListBase(TQvDatSObject* owner);
  ~TQvDatSRowListBase() override;

  std::string_view ClassName() const override { return "TQvDatSRowListBase"; }

  std::int32_t Count() const { return static_cast<std::int32_t>(FItems.size()); }
  // REQUIRES: 0 <= index < Count()
  TQvDatSRow& GetItemsI(std::int32_t index) const {
    return *FItems[static_cast<std::size_t>(index)];
  }
  TQvDatSRow& ItemsI(std::int32_t index) const { return GetItemsI(index); }
  std::span<TQvDatSRow* const> Items() const { return FItems; }
  // Changes with every insertion, removal, move and reorder of the rows: two equal stamps of one
  // list mean the same rows in the same order.
  std::uint64_t Stamp() const { return stamp_; }
  // The last row, or nullptr when empty.
  TQvDatSRow* Last() const { return FItems.empty() ? nullptr : FItems.back(); }
  // Linear search by pointer; -1 when absent.
  std::int32_t IndexOf(const TQvDatSObject& row) const override;

  std::int32_t Capacity() const { return FCapacity; }
  std::int32_t MinimumCapacity() const { return FMinimumCapacity; }
  // Raising it above the capacity grows the capacity at once.
  void SetMinimumCapacity(std::int32_t value);

  // The rvDefault values of column `name` of every row as text, joined by `delimiter`; nulls
  // give `null_text`. Error 2 for an unknown column.
  std::string GetValuesList(std::string_view name, std::string_view delimiter,
                            std::string_view null_text) const;
  // Column `name` of every row, one "index: value" line each.
  std::string DumpCol(std::string_view name) const;

  // Sorts the rows by `compare` (count -1): a quicksort that leaves parts of up to 5 rows to one
  // final insertion sort over the whole list. Not stable.
  void Sort(const TQvDatSCompareRowsProc& compare, TQvCompareDataOptions options);
  // Error 15, naming the list's owner, when two neighbouring rows compare equal (count -1).
  void CheckDuplicates(const TQvDatSCompareRowsProc& compare, TQvCompareDataOptions options) const;
  // Walks from the last row to the second and removes every row equal to its predecessor on the
  // first `count` key columns, so the first row of each run stays.
  void RemoveDuplicates(const TQvDatSCompareRowsProc& compare, std::int32_t count,
                        TQvCompareDataOptions options);

 protected:
  // Stores `row` at `index` (-1 or Count() appends), growing by the capacity rule.
  void PutRow(std::int32_t index, TQvDatSRow* row);
  // Takes the row at `index` out of the array.
  TQvDatSRow* TakeRow(std::int32_t index);
  // Moves the row at `from` to `to`; false when nothing moved.
  bool MoveRow(std::int32_t from, std::int32_t to);
  // Empties the array (the rows are not touched) and shrinks the capacity.
  void DropAll();
  void Grow();
  // Takes out the row at `index` for RemoveDuplicates. Base: out of the array only.
  virtual void RemoveDuplicateAt(std::int32_t index);
  // Called after Sort changed the order of the rows. Base: nothing.
  virtual void RowsReordered() {}

  std::vector<TQvDatSRow*> FItems;
  std::int32_t FCapacity = 0;
  std::int32_t FMinimumCapacity = 0;
  std::uint64_t stamp_ = 0;
};

// A row list with aggregate slots (engine/dats_hooks.h AggregateSlots) kept in step with its
// rows.
class TQvDatSRowListWithAggregates : public TQvDatSRowListBase {
 public:
  using TQvDatSRowListBase::TQvDatSRowListBase;
  ~TQvDatSRowListWithAggregates() override;
  std::string_view ClassName() const override { return "TQvDatSRowListWithAggregates"; }

  AggregateSlots* Aggregates() const { return aggregates_.get(); }
  // Installed by the aggregates unit when the first slot is taken; nullptr drops them.
  void SetAggregates(std::unique_ptr<AggregateSlots> slots) { aggregates_ = std::move(slots); }

 protected:
  void PutRow(std::int32_t index, TQvDatSRow* row);
  TQvDatSRow* TakeRow(std::int32_t index);
  bool MoveRow(std::int32_t from, std::int32_t to);
  void DropAll();
  void RemoveDuplicateAt(std::int32_t index) override;
  // The slots are positional: after a sort every row gets a fresh slot.
  void RowsReordered() override;

 private:
  std::unique_ptr<AggregateSlots> aggregates_;
};

// The rows of one table in insertion order. Owns its rows: a row removed from the list is
// destroyed unless it is handed back. Reports srDataChange notifications.
class TQvDatSTableRowList : public TQvDatSRowListWithAggregates {
 public:
  explicit TQvDatSTableRowList(TQvDatSTable& table);
  ~TQvDatSTableRowList() override;
  std::string_view ClassName() const override { return "TQvDatSTableRowList"; }

  TQvDatSTable& OwnerTable() const { return *table_; }
  TQvDatSTable* Table() const override { return table_; }

  // Inserts `row` at the end / at `index` (-1 appends): error 13 unless the row is new
  // (initializing, detached, inserted or importing); checks its constraints, gives it the next
  // row id when it has none, and then, by the table's mode, makes it inserted (journal),
  // unchanged (fetching) or leaves it to the loader. Announces it. Returns the row.
  // On failure the row stays with the caller.
  TQvDatSRow& Add(std::unique_ptr<TQvDatSRow>&& row);
  TQvDatSRow& AddAt(std::int32_t index, std::unique_ptr<TQvDatSRow>&& row);
  // A new row with defaults and `values` (SetValues(array)) appended.
  TQvDatSRow& Add(const Variant& values);
  // Removes the row at `index`: outside the bulk modes only inserted or deleted rows may leave
  // (error 8). The row becomes detached; it is destroyed, or handed back with `not_destroy`.
  std::unique_ptr<TQvDatSRow> RemoveAt(std::int32_t index, bool not_destroy = false);
  // Removes `row`; returns its former index or -1 when it is not in the list.
  std::int32_t Remove(TQvDatSRow& row);
  // Moves a row; clears the id order flag. Returns whether anything moved.
  bool MoveTo(std::int32_t from, std::int32_t to);
  // Destroys every row (linear; no per-row search) and resets the ids; raises ResultSetNum.
  void Clear();

  // Binary search by row id while the ids are in order, else a linear scan; the row found must
  // be `row` itself. -1 when absent.
  std::int32_t IndexOf(const TQvDatSObject& row) const override;
  std::int32_t IndexOf(const TQvDatSRow& row) const;
  // -1 for the all-ones id or when absent.
  std::int32_t IndexOf(std::uint32_t row_id) const;

  std::uint32_t LastRowID() const { return FLastRowID; }
  void SetLastRowID(std::uint32_t id) { FLastRowID = id; }
  std::int32_t LastRowCount() const { return FLastRowCount; }
  void SetLastRowCount(std::int32_t count) { FLastRowCount = count; }
  bool RowIDOrdered() const { return FRowIDOrdered; }
  void SetRowIDOrdered(bool value) { FRowIDOrdered = value; }
  std::uint32_t ResultSetNum() const { return FResultSetNum; }

  void HandleNotification(const TQvDatSNotifyParam& param) override;

  // Storage loaders (the table in lmHavyLoading): appends a fully read row as it is, without
  // checks, ids, calculation or notifications. The loader gives ids and sets RowIDOrdered and
  // LastRowID when the list is read (engine/dats_table_load.cpp).
  TQvDatSRow& AppendLoaded(std::unique_ptr<TQvDatSRow> row);
  // Reserves room for `count` more rows (a loader's hint; never required).
  void ReserveLoaded(std::size_t count) { FItems.reserve(FItems.size() + count); }

 protected:
  // A duplicate leaves the table like any removed row (RemoveAt).
  void RemoveDuplicateAt(std::int32_t index) override;
  // A sorted table list is no longer in id order: IndexOf falls back to a linear scan.
  void RowsReordered() override;

 private:
  friend class TQvDatSRow;
  friend class TQvDatSTable;
  // Stores the row and updates the id order (no checks).
  void Store(std::int32_t index, TQvDatSRow* row);
  // Takes the row at `index` out and announces it; the row's hooks run.
  TQvDatSRow* Unlink(std::int32_t index);
  std::int32_t FindByID(std::uint32_t row_id) const;

  TQvDatSTable* table_;
  std::uint32_t FLastRowID = 0;
  std::int32_t FLastRowCount = -1;
  bool FRowIDOrdered = true;
  std::uint32_t FResultSetNum = 0;
};

// The nested rows of one parent row in a row-set or cursor column. Owned by that row; does not
// own its rows and sends no notifications. Adding a row makes the owner its ParentRow; removing
// one clears it.
class TQvDatSNestedRowList : public TQvDatSRowListBase {
 public:
  explicit TQvDatSNestedRowList(TQvDatSRow& owner) : TQvDatSRowListBase(&owner) {}
  std::string_view ClassName() const override { return "TQvDatSNestedRowList"; }

  // Appends `row` (not owned).
  void Add(TQvDatSRow& row);
  void RemoveAt(std::int32_t index);
  std::int32_t Remove(TQvDatSRow& row);
  void Clear();

 private:
  friend class TQvDatSRow;
  // List maintenance without touching the rows' parent references.
  void AddRaw(TQvDatSRow& row) { PutRow(-1, &row); }
  void RemoveRaw(TQvDatSRow& row);
};

}  // namespace qv
