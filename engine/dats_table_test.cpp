/*
 * Tests for the table, its row list, the row memory pool and the manager. They cover row ids and
 * their ordering, sorting and duplicate checks, capacity growth, load modes, accept and reject of
 * changes, copy and import, structure rules, the manager's registry and reference counting, nested
 * rows, and views with Compute. Small helpers build a three-column table (ID, Name, Memo) and read
 * back ids in list order. Each fixture swaps the engine hooks in SetUp and restores the saved set
 * in TearDown, so its hooks apply only for its own tests.
 */
#include "engine/dats_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "engine/dats_manager.h"
#include "engine/dats_row_memory.h"
#include "engine/dats_view.h"
#include "support/exception.h"
#include "support/expr.h"
#include "support/factory.h"

namespace qv {
namespace {

using RS = TQvDatSRowState;
using RV = TQvDatSRowVersion;
using HM = TQvDatSHandleMode;

// Returns the message of an EQvException thrown by fn, or "no error" when fn returns. Other
// exception types propagate and fail the test.
std::string ErrorText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const EQvException& e) {
    return e.what();
  }
  return "no error";
}

// ID (int32), Name (wide string of 20), Memo (blob).
void AddColumns(TQvDatSTable& t) {
  t.Columns().Add("ID", TQvDataType::dtInt32);
  t.Columns().Add("Name", TQvDataType::dtWideString).SetSize(20);
  t.Columns().Add("Memo", TQvDataType::dtMemo);
}

TQvDatSRow& AddRow(TQvDatSTable& t, int id, const char16_t* name) {
  // Only ID and Name are given, so Memo stays unset. ValuesListJoinsColumn shows that a shorter
  // array leaves the trailing columns null.
  return t.Rows().Add(Variant::Array({Variant(id), Variant(name)}));
}

std::vector<std::uint32_t> Ids(const TQvDatSTable& t) {
  std::vector<std::uint32_t> ids;
  // Collects row ids in list order, not sorted, so the tests can see how ids map onto positions.
  for (TQvDatSRow* r : t.Rows().Items())
    ids.push_back(r->RowID());
  return ids;
}

TEST(TQvDatSTable, FreshTableDefaults) {
  TQvDatSTable t;
  EXPECT_EQ(t.Name(), "Table");
  EXPECT_TRUE(t.CaseSensitive());
  EXPECT_EQ(t.Locale(), 1024u);
  EXPECT_TRUE(t.EnforceConstraints());
  EXPECT_TRUE(t.CheckNotNull());
  EXPECT_TRUE(t.CheckReadOnly());
  EXPECT_TRUE(t.UpdatesRegistry());
  EXPECT_FALSE(t.Round2Scale());
  EXPECT_FALSE(t.CheckPrecision());
  EXPECT_FALSE(t.StrsTrim2Len());
  EXPECT_EQ(t.Views().Count(), 0);
  EXPECT_EQ(t.DataHandleMode(), HM::lmStandard);
  // A count of -1 goes with IsRefCounted false. ReferenceCountReleasesTheTable shows that AddRef
  // and RemRef do nothing until CountRef starts counting.
  EXPECT_FALSE(t.IsRefCounted());
  EXPECT_EQ(t.RefCount(), -1);
}

TEST(TQvDatSTable, RowIdsRestartAfterClear) {
  TQvDatSTable t;
  AddColumns(t);
  for (int i = 0; i < 3; ++i)
    AddRow(t, i, u"x");
  EXPECT_EQ(Ids(t), (std::vector<std::uint32_t>{0, 1, 2}));
  std::uint32_t before = t.Rows().ResultSetNum();
  // Clear resets the id counter and raises ResultSetNum by exactly one. The next row added
  // therefore gets id 0 again.
  t.Clear();
  EXPECT_EQ(t.Rows().Count(), 0);
  EXPECT_EQ(t.Rows().ResultSetNum(), before + 1);
  AddRow(t, 9, u"y");
  EXPECT_EQ(Ids(t), (std::vector<std::uint32_t>{0}));
}

TEST(TQvDatSTable, IdOrderAndIndexOf) {
  TQvDatSTable t;
  AddColumns(t);
  TQvDatSRow& a = AddRow(t, 1, u"a");
  TQvDatSRow& b = AddRow(t, 2, u"b");
  EXPECT_TRUE(t.Rows().RowIDOrdered());
  // NewRow takes the next id, 2, and AddAt puts that row at position 0. The ids now read 2, 0, 1,
  // which is no longer ascending.
  TQvDatSRow& c = t.Rows().AddAt(0, t.NewRow());  // id 2 at the front
  EXPECT_FALSE(t.Rows().RowIDOrdered());
  EXPECT_EQ(t.Rows().IndexOf(c), 0);
  EXPECT_EQ(t.Rows().IndexOf(a), 1);
  EXPECT_EQ(t.Rows().IndexOf(b), 2);
  // The lookup by id must still work when the list is out of id order: id 1 belongs to b at
  // position 2. An id that no row has gives -1.
  EXPECT_EQ(t.Rows().IndexOf(std::uint32_t{1}), 2);  // b has id 1
  EXPECT_EQ(t.Rows().IndexOf(0xFFFFFFFFu), -1);

  // An empty list counts as id-ordered again.
  while (t.Rows().Count() > 0)
    t.Rows().GetItemsI(0).Delete();
  EXPECT_TRUE(t.Rows().RowIDOrdered());
}

TEST(TQvDatSTable, ReappendedRowWithSmallerIdBreaksIdOrder) {
  TQvDatSTable t;
  AddColumns(t);
  TQvDatSRow& a = AddRow(t, 1, u"a");
  AddRow(t, 2, u"b");
  AddRow(t, 3, u"c");
  // Delete(true) hands the detached row back instead of destroying it. Appending it after ids 1
  // and 2 puts id 0 last and breaks the ascending order.
  std::unique_ptr<TQvDatSRow> back = a.Delete(true);  // keeps its id 0
  ASSERT_NE(back, nullptr);
  TQvDatSRow& again = t.Rows().Add(std::move(back));
  EXPECT_EQ(again.RowID(), 0u);
  EXPECT_FALSE(t.Rows().RowIDOrdered());
  EXPECT_EQ(t.Rows().IndexOf(again), 2);
  EXPECT_EQ(t.Rows().IndexOf(std::uint32_t{0}), 2);

  // Two rows sharing an id: IndexOf(row) still finds the row itself.
  auto twin = t.NewRow();
  // Giving a new row b's id shows that IndexOf(row) matches the row object itself, not the first
  // row with an equal id. The twin is found at 3 and the first row at 0.
  twin->SetRowID(1);
  TQvDatSRow& tw = t.Rows().Add(std::move(twin));
  EXPECT_EQ(t.Rows().IndexOf(tw), 3);
  EXPECT_EQ(t.Rows().IndexOf(t.Rows().GetItemsI(0)), 0);
}

TEST(TQvDatSTable, BinarySearchFindsRowsWhileOrdered) {
  TQvDatSTable t;
  AddColumns(t);
  TQvDatSLoadState st;
  // In heavy loading mode the ids 0, 2, ..., 1998 are set by hand and stay ascending. Lookup by id
  // then works on an ordered list: 998 is 499 * 2, so it sits at position 499, while odd 999 gives
  // -1. LastRowID is expected to be 1999, one past the largest id set.
  t.BeginLoadData(st, HM::lmHavyLoading);
  for (int i = 0; i < 1000; ++i) {
    auto r = t.NewRow();
    r->SetRowID(static_cast<std::uint32_t>(i * 2));
    t.Rows().Add(std::move(r));
  }
  t.EndLoadData(st);
  EXPECT_TRUE(t.Rows().RowIDOrdered());
  EXPECT_EQ(t.Rows().IndexOf(std::uint32_t{998}), 499);
  EXPECT_EQ(t.Rows().IndexOf(std::uint32_t{999}), -1);
  EXPECT_EQ(t.Rows().LastRowID(), 1999u);
}

// Sort, duplicate check and duplicate removal of a row list with a callback over column ID.
TEST(TQvDatSTable, RowListSortAndDuplicates) {
  TQvDatSTable t("Cust");
  AddColumns(t);
  // The 14 keys hold three 3s and two 7s, so sorting groups them and removing duplicates drops
  // three rows, leaving 11.
  const int keys[] = {9, 3, 7, 3, 12, 1, 5, 7, 0, 11, 3, 8, 2, 6};
  for (int k : keys)
    AddRow(t, k, u"x");
  std::int32_t calls_with_all = 0;
  // Compares column 0 only. calls_with_all counts the calls that receive -1 as count, and Sort is
  // expected to make at least one such call.
  TQvDatSCompareRowsProc by_id = [&](TQvDatSRow& a, TQvDatSRow& b, TQvCompareDataOptions,
                                     std::int32_t count) {
    if (count == -1)
      ++calls_with_all;
    int x = a.GetData(0).ToInt32();
    int y = b.GetData(0).ToInt32();
    return x < y ? -1 : (x > y ? 1 : 0);
  };
  auto values = [&] {
    std::vector<int> v;
    for (TQvDatSRow* r : t.Rows().Items())
      v.push_back(r->GetData(0).ToInt32());
    return v;
  };
  // Position 2 holds the first key 7. The sort need not be stable, so after sorting this row may
  // land at either of the two 7 slots, 8 or 9.
  TQvDatSRow& first_seven = t.Rows().GetItemsI(2);

  t.Rows().Sort(by_id, {});
  EXPECT_EQ(values(), (std::vector<int>{0, 1, 2, 3, 3, 3, 5, 6, 7, 7, 8, 9, 11, 12}));
  EXPECT_GT(calls_with_all, 0);
  // Sorted by value, the rows are out of id order: positions are still found.
  EXPECT_FALSE(t.Rows().RowIDOrdered());
  std::int32_t at = t.Rows().IndexOf(first_seven);
  EXPECT_TRUE(at == 8 || at == 9) << at;
  // Id 0 is the first row added, with key 9. In the sorted values 0, 1, 2, 3, 3, 3, 5, 6, 7, 7, 8,
  // 9, ... the key 9 sits at position 11.
  EXPECT_EQ(t.Rows().IndexOf(std::uint32_t{0}), 11);  // the first row added, key 9

  // CheckDuplicates throws when two rows compare equal, and the message names the table. After
  // RemoveDuplicates the same check passes.
  EXPECT_EQ(ErrorText([&] { t.Rows().CheckDuplicates(by_id, {}); }),
            "[Quorvane][DatS]-15. Duplicate row found on unique index. Constraint [Cust]");
  t.Rows().RemoveDuplicates(by_id, 1, {});
  EXPECT_EQ(values(), (std::vector<int>{0, 1, 2, 3, 5, 6, 7, 8, 9, 11, 12}));
  EXPECT_NO_THROW(t.Rows().CheckDuplicates(by_id, {}));

  // Fewer than two rows: nothing to do.
  TQvDatSTable one;
  AddColumns(one);
  AddRow(one, 1, u"a");
  // A list of one row is left alone, so it keeps its id order.
  one.Rows().Sort(by_id, {});
  EXPECT_TRUE(one.Rows().RowIDOrdered());
}

TEST(TQvDatSTable, CapacityGrowsByTheEngineRule) {
  TQvDatSTable t;
  AddColumns(t);
  std::vector<std::int32_t> seen;
  for (int i = 0; i < 80; ++i) {
    AddRow(t, i, u"x");
    if (seen.empty() || seen.back() != t.Rows().Capacity())
      seen.push_back(t.Rows().Capacity());
  }
  // The steps fit this rule: grow by 4 while capacity is at most 8, by 16 while it is at most 64,
  // then by a quarter. So 4, 8, 12, then 28 up to 76, then 76 + 19 = 95.
  EXPECT_EQ(seen, (std::vector<std::int32_t>{4, 8, 12, 28, 44, 60, 76, 95}));
  t.SetMinimumCapacity(10);
  // After a clear the capacity falls back to the minimum, 10. Raising the minimum to 200 grows the
  // list at once.
  t.Clear();
  EXPECT_EQ(t.Rows().Capacity(), 10);
  t.SetMinimumCapacity(200);
  EXPECT_EQ(t.Rows().Capacity(), 200);
}

TEST(TQvDatSTable, BeginLoadDataInNonStandardModeRestoresNothing) {
  TQvDatSTable t;
  AddColumns(t);
  TQvDatSLoadState fetch;
  t.BeginLoadData(fetch, HM::lmFetching);
  TQvDatSLoadState move;
  // A second BeginLoadData while the table is already in fetching mode leaves the mode alone and
  // sets FRestoreState false. Its EndLoadData therefore changes nothing. Only the outer
  // EndLoadData returns to standard mode with constraints enforced.
  t.BeginLoadData(move, HM::lmHavyMove);
  EXPECT_EQ(t.DataHandleMode(), HM::lmFetching);
  EXPECT_FALSE(move.FRestoreState);
  t.EndLoadData(move);
  EXPECT_EQ(t.DataHandleMode(), HM::lmFetching);
  t.EndLoadData(fetch);
  EXPECT_EQ(t.DataHandleMode(), HM::lmStandard);
  EXPECT_TRUE(t.EnforceConstraints());
}

TEST(TQvDatSTable, FetchedRowsArriveUnchanged) {
  TQvDatSTable t;
  AddColumns(t);
  TQvDatSLoadState st;
  t.BeginLoadData(st, HM::lmFetching);
  // LastRowCount reads 0 during the fetch and -1 after it. Rows added while fetching arrive
  // unchanged, with only the columns written flagged as fetched.
  EXPECT_EQ(t.Rows().LastRowCount(), 0);
  TQvDatSRow& r = AddRow(t, 5, u"f");
  EXPECT_EQ(r.RowState(), RS::rsUnchanged);
  EXPECT_TRUE(r.GetFetched(0));
  EXPECT_FALSE(r.GetFetched(2));  // never written while fetching
  t.EndLoadData(st);
  EXPECT_EQ(t.Rows().LastRowCount(), -1);
  // After the fetch the value is held as the original version.
  EXPECT_EQ(r.GetData(0, RV::rvOriginal).ToInt32(), 5);
}

TEST(TQvDatSTable, AcceptChangesOverMixedStates) {
  TQvDatSTable t;
  AddColumns(t);
  AddRow(t, 1, u"ins");
  TQvDatSRow& mod = AddRow(t, 2, u"mod");
  TQvDatSRow& del = AddRow(t, 3, u"del");
  mod.AcceptChanges();
  del.AcceptChanges();
  mod.BeginEdit();
  mod.SetData(1, Variant(u"mod2"));
  mod.EndEdit();
  // The table now holds one inserted, one modified and one deleted row. AcceptChanges drops the
  // deleted row and leaves two unchanged rows, the modified one keeping its new value.
  del.Delete();
  EXPECT_TRUE(t.HasChanges());
  t.AcceptChanges();
  ASSERT_EQ(t.Rows().Count(), 2);
  for (TQvDatSRow* r : t.Rows().Items())
    EXPECT_EQ(r->RowState(), RS::rsUnchanged);
  EXPECT_EQ(t.Rows().GetItemsI(1).GetData(1).ToUnicodeString(), u"mod2");
  EXPECT_FALSE(t.HasChanges());
}

TEST(TQvDatSTable, RejectChangesOverMixedStates) {
  TQvDatSTable t;
  AddColumns(t);
  AddRow(t, 1, u"ins");
  TQvDatSRow& mod = AddRow(t, 2, u"mod");
  mod.AcceptChanges();
  mod.BeginEdit();
  mod.SetData(1, Variant(u"mod2"));
  mod.EndEdit();
  // RejectChanges drops the inserted row and returns the modified row to its original value and
  // the unchanged state.
  t.RejectChanges();
  ASSERT_EQ(t.Rows().Count(), 1);
  EXPECT_EQ(mod.RowState(), RS::rsUnchanged);
  EXPECT_EQ(mod.GetData(1).ToUnicodeString(), u"mod");
}

TEST(TQvDatSTable, StructureChangesWithRowsAreRefused) {
  TQvDatSTable t("Cust");
  AddColumns(t);
  AddRow(t, 1, u"a");
  // Adding a column or changing a column's type is refused while rows exist. After Clear, the same
  // add succeeds.
  EXPECT_EQ(ErrorText([&] { t.Columns().Add("More", TQvDataType::dtInt16); }),
            "[Quorvane][DatS]-38. Cannot change table [Cust] structure, when table has rows");
  EXPECT_EQ(ErrorText([&] { t.Columns().ItemsI(0).SetDataType(TQvDataType::dtInt64); }),
            "[Quorvane][DatS]-35. Cannot change column [ID] data type");
  t.Clear();
  EXPECT_NO_THROW(t.Columns().Add("More", TQvDataType::dtInt16));
}

TEST(TQvDatSTable, CopyKeepsStructureStatesAndVersions) {
  TQvDatSTable t("Src");
  AddColumns(t);
  // The trimming setting set here must survive the copy.
  t.SetStrsTrim2Len(true);
  TQvDatSRow& u = t.Rows().Add(
      Variant::Array({Variant(1), Variant(u"unchanged"), Variant::FromAnsi("memo text")}));
  u.AcceptChanges();
  TQvDatSRow& m = AddRow(t, 2, u"old");
  m.AcceptChanges();
  m.BeginEdit();
  m.SetData(1, Variant(u"new"));
  m.EndEdit();
  AddRow(t, 3, u"inserted");

  std::unique_ptr<TQvDatSTable> c = t.Copy();
  EXPECT_EQ(c->Name(), "Src");
  EXPECT_TRUE(c->StrsTrim2Len());
  EXPECT_EQ(c->Columns().Count(), 3);
  ASSERT_EQ(c->Rows().Count(), 3);
  EXPECT_EQ(Ids(*c), Ids(t));
  const TQvDatSRow& cu = c->Rows().GetItemsI(0);
  const TQvDatSRow& cm = c->Rows().GetItemsI(1);
  const TQvDatSRow& ci = c->Rows().GetItemsI(2);
  EXPECT_EQ(cu.RowState(), RS::rsUnchanged);
  EXPECT_EQ(cu.GetData(2).ToString(), "memo text");
  EXPECT_EQ(cm.RowState(), RS::rsModified);
  EXPECT_EQ(cm.GetData(1).ToUnicodeString(), u"new");
  EXPECT_EQ(cm.GetData(1, RV::rvOriginal).ToUnicodeString(), u"old");
  EXPECT_EQ(ci.RowState(), RS::rsInserted);
  EXPECT_FALSE(ci.HasVersion(RV::rvProposed));

  // The copy owns its own blob blocks.
  t.Clear();
  EXPECT_EQ(cu.GetData(2).ToString(), "memo text");
}

TEST(TQvDatSTable, ImportMapsColumnsByName) {
  TQvDatSTable src;
  AddColumns(src);
  TQvDatSRow& r = AddRow(src, 7, u"seven");
  r.AcceptChanges();

  TQvDatSTable dst;
  dst.Columns().Add("name", TQvDataType::dtWideString).SetSize(20);
  dst.Columns().Add("Extra", TQvDataType::dtInt32);
  dst.Columns().Add("ID", TQvDataType::dtInt64);  // another type: converted
  std::vector<std::int32_t> map;
  // The map gives, for each destination column, the index of the source column with the same name,
  // or -1. Names match without regard to case, so "name" maps to 1, Extra to -1 and ID to 0.
  dst.MakeColumnMap(src, map);
  EXPECT_EQ(map, (std::vector<std::int32_t>{1, -1, 0}));

  // The imported row keeps its unchanged state, leaves the unmapped column null and converts the
  // int32 ID to int64.
  TQvDatSRow& d = dst.ImportRow(r);
  EXPECT_EQ(d.RowState(), RS::rsUnchanged);
  EXPECT_EQ(d.GetData(0).ToUnicodeString(), u"seven");
  EXPECT_TRUE(d.GetData(1).IsNull());
  EXPECT_EQ(d.GetData(2).ToInt64(), 7);
  EXPECT_EQ(dst.Rows().Count(), 1);
}

TEST(TQvDatSTable, GetChangesCopiesOnlyChangedRows) {
  TQvDatSTable t;
  AddColumns(t);
  AddRow(t, 1, u"a").AcceptChanges();
  AddRow(t, 2, u"b");
  // Only the inserted row is copied; the accepted row stays behind.
  std::unique_ptr<TQvDatSTable> changes = t.GetChanges();
  ASSERT_EQ(changes->Rows().Count(), 1);
  EXPECT_EQ(changes->Rows().GetItemsI(0).GetData(0).ToInt32(), 2);
  EXPECT_EQ(changes->Rows().GetItemsI(0).RowState(), RS::rsInserted);
}

TEST(TQvDatSTable, LoadDataRowInsertsWithoutPrimaryKey) {
  TQvDatSTable t;
  AddColumns(t);
  // With no key columns, LoadDataRow just inserts. With true as the second argument the new row is
  // left unchanged.
  TQvDatSRow& r = t.LoadDataRow(Variant::Array({Variant(1), Variant(u"a")}), true);
  EXPECT_EQ(r.RowState(), RS::rsUnchanged);
  EXPECT_EQ(t.Rows().Count(), 1);
  EXPECT_EQ(t.PrimaryKey(), "");
  TQvDatSColumn& id = t.Columns().ItemsI(0);
  id.SetOptions(id.Options() + TQvDataOption::coInKey);
  TQvDatSColumn& name = t.Columns().ItemsI(1);
  name.SetOptions(name.Options() + TQvDataOption::coInKey);
  // The primary key joins the names of the coInKey columns with ";", in column order.
  EXPECT_EQ(t.PrimaryKey(), "ID;Name");
}

TEST(TQvDatSTable, ResetRemovesEverything) {
  TQvDatSTable t;
  AddColumns(t);
  AddRow(t, 1, u"a");
  // Reset removes rows and columns alike and leaves standard mode.
  t.Reset();
  EXPECT_EQ(t.Rows().Count(), 0);
  EXPECT_EQ(t.Columns().Count(), 0);
  EXPECT_EQ(t.DataHandleMode(), HM::lmStandard);
}

TEST(TQvDatSTable, MetadataCallbackOverridesTheOriginName) {
  struct Schema : ColumnMetadata {
    // The callback receives the table name and may rewrite it. Without a callback,
    // ActualOriginName is the plain table name.
    void OriginName(const TQvDatSTable&, std::string& v) override { v = "dbo." + v; }
  } meta;
  TQvDatSTable t("Orders");
  EXPECT_EQ(t.ActualOriginName(), "Orders");
  t.SetMetadataCallback(&meta);
  EXPECT_EQ(t.ActualOriginName(), "dbo.Orders");
  EXPECT_TRUE(t.ChildRelations().empty());  // no manager, no relations
}

TEST(TQvDatSTable, ValuesListJoinsColumn) {
  TQvDatSTable t;
  AddColumns(t);
  AddRow(t, 1, u"a");
  t.Rows().Add(Variant::Array({Variant(2)}));
  AddRow(t, 3, u"c");
  // The second row sets only ID, so its Name is null and prints as the given null text.
  EXPECT_EQ(t.Rows().GetValuesList("Name", ",", "<null>"), "a,<null>,c");
}

TEST(TQvDatSTable, ClearReturnsRowMemory) {
  TQvDatSTable t;
  AddColumns(t);
  TQvDatSLoadState st;
  t.BeginLoadData(st, HM::lmHavyLoading);
  for (int i = 0; i < 5000; ++i) {
    auto r = t.NewRow();
    r->SetData(0, Variant(i));
    r->SetData(2, Variant::FromAnsi("blob value"));
    t.Rows().Add(std::move(r));
  }
  t.EndLoadData(st);
  // 5000 rows with blobs map pool memory, and Clear must give all of it back, down to 0 mapped
  // bytes.
  EXPECT_GT(t.Memory().MappedBytes(), 0u);
  EXPECT_EQ(t.Rows().GetItemsI(4999).GetData(2).ToString(), "blob value");
  t.Clear();
  EXPECT_EQ(t.Memory().MappedBytes(), 0u);

  // A detached row keeps its block alive across a clear.
  auto keep = t.NewRow();
  keep->SetData(0, Variant(42));
  AddRow(t, 1, u"a");
  t.Clear();
  EXPECT_EQ(keep->GetData(0).ToInt32(), 42);
}

TEST(RowMemory, BlocksAreZeroedAndReused) {
  RowMemory memory;
  std::byte* a = memory.Allocate(24);
  std::memset(a, 0xAB, 24);
  // A freed block is reused for the next request of the same size and comes back zeroed, though it
  // was filled with 0xAB.
  RowMemory::Free(a);
  std::byte* b = memory.Allocate(24);
  EXPECT_EQ(a, b);
  for (int i = 0; i < 24; ++i)
    EXPECT_EQ(b[i], std::byte{0}) << i;
  std::byte* other = memory.Allocate(40);  // another size, another pool
  EXPECT_NE(other, b);
  RowMemory::Free(b);
  // Trim releases only pools with no live blocks. The 40-byte pool holds memory until its block is
  // freed.
  memory.Trim();
  EXPECT_GT(memory.MappedBytes(), 0u);  // the 40-byte pool still has a live block
  RowMemory::Free(other);
  memory.Trim();
  EXPECT_EQ(memory.MappedBytes(), 0u);
}

TEST(TQvDatSManager, TablesAndRegistry) {
  TQvDatSManager m;
  TQvDatSTable& t = m.Tables().Add("Customers");
  // Table lookup by name ignores case. An unknown name throws, and an empty name falls back to
  // "Table".
  EXPECT_EQ(&m.TableByName("CUSTOMERS"), &t);
  EXPECT_EQ(t.Manager(), &m);
  EXPECT_TRUE(t.UpdatesRegistry());  // the opposite of the manager's false
  EXPECT_EQ(ErrorText([&] { m.TableByName("Orders"); }),
            "[Quorvane][DatS]-2. Object [Orders] is not found");
  EXPECT_EQ(m.Tables().Add("").Name(), "Table");

  AddColumns(t);
  TQvDatSRow& r = AddRow(t, 1, u"a");
  r.AcceptChanges();
  r.BeginEdit();
  r.SetData(0, Variant(2));
  r.EndEdit();
  m.SetName("DM");
  // The registry setting cannot change while changes are pending. Once they are accepted it can,
  // and the tables take the opposite value, so they turn false.
  EXPECT_EQ(ErrorText([&] { m.SetUpdatesRegistry(true); }),
            "[Quorvane][DatS]-29. Cannot change updates registry for DatS manager [DM]");
  EXPECT_FALSE(m.UpdatesRegistry());
  m.AcceptChanges();
  m.SetUpdatesRegistry(true);
  EXPECT_FALSE(t.UpdatesRegistry());
}

TEST(TQvDatSManager, SettingsReachEveryTable) {
  TQvDatSManager m;
  TQvDatSTable& a = m.Tables().Add("A");
  TQvDatSTable& b = m.Tables().Add("B");
  m.SetStrsTrim2Len(true);
  m.SetCheckReadOnly(false);
  m.SetCaseSensitive(false);
  for (TQvDatSTable* t : {&a, &b}) {
    EXPECT_TRUE(t->StrsTrim2Len());
    EXPECT_FALSE(t->CheckReadOnly());
    EXPECT_FALSE(t->CaseSensitive());
  }
  std::vector<TQvDatSTable*> roots = m.RootTables();
  EXPECT_EQ(roots, (std::vector<TQvDatSTable*>{&a, &b}));
  // Giving B source id 1 moves it ahead of A in RootTables. Without source ids, the tables come in
  // the order they were added.
  b.SetSourceID(1);
  roots = m.RootTables();
  EXPECT_EQ(roots, (std::vector<TQvDatSTable*>{&b, &a}));
}

TEST(TQvDatSManager, ReferenceCountReleasesTheTable) {
  TQvDatSManager m;
  TQvDatSTable& t = m.Tables().Add("A");
  t.AddRef();  // not counted yet: nothing happens
  t.RemRef();
  EXPECT_EQ(m.Tables().Count(), 1);
  t.CountRef(1);
  t.AddRef();
  EXPECT_EQ(t.RefCount(), 2);
  t.RemRef();
  EXPECT_EQ(m.Tables().Count(), 1);
  // Once counting starts at 1, AddRef raises the count to 2. Two RemRef calls bring it to 0, which
  // takes the table out of the manager.
  t.RemRef();  // 1 -> 0: the table leaves its list
  EXPECT_EQ(m.Tables().Count(), 0);

  bool released = false;
  TQvDatSManager standalone;
  standalone.CountRef(1);
  standalone.SetReleaseHandler([&](TQvDatSManager&) { released = true; });
  // A manager counted on its own calls its release handler when the count reaches 0.
  standalone.RemRef();
  EXPECT_TRUE(released);
}

TEST(TQvDatSManager, TableTakenOutIsResetAndForgetsTheManager) {
  TQvDatSManager m;
  m.SetUpdatesRegistry(true);
  TQvDatSTable& t = m.Tables().Add("A");
  AddColumns(t);
  AddRow(t, 1, u"a");
  EXPECT_FALSE(t.UpdatesRegistry());
  // Extract returns ownership of the table. It also clears the manager link, resets rows, columns
  // and mode, and restores the table's own registry value, true.
  std::unique_ptr<TQvDatSObject> out = m.Tables().Extract(t);
  ASSERT_EQ(out.get(), &t);
  EXPECT_EQ(m.Tables().Count(), 0);
  EXPECT_EQ(t.Manager(), nullptr);
  EXPECT_TRUE(t.UpdatesRegistry());
  EXPECT_EQ(t.Rows().Count(), 0);
  EXPECT_EQ(t.Columns().Count(), 0);
  EXPECT_EQ(t.DataHandleMode(), HM::lmStandard);
}

TEST(TQvDatSManager, CopyCarriesTablesAndRows) {
  TQvDatSManager m;
  TQvDatSTable& t = m.Tables().Add("A");
  AddColumns(t);
  AddRow(t, 1, u"a").AcceptChanges();
  std::unique_ptr<TQvDatSManager> c = m.Copy();
  ASSERT_EQ(c->Tables().Count(), 1);
  TQvDatSTable& ct = c->TableByName("A");
  ASSERT_EQ(ct.Rows().Count(), 1);
  EXPECT_EQ(ct.Rows().GetItemsI(0).GetData(1).ToUnicodeString(), u"a");
  // The copied table belongs to the copied manager, not to the source.
  EXPECT_EQ(ct.Manager(), c.get());
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// Relations that nest the table named like a row-set or row column under that column's table.
class NestByNameRelations : public TQvDatSRelationListBase {
 public:
  using TQvDatSRelationListBase::TQvDatSRelationListBase;
  bool HasNestedRelation(const TQvDatSTable&, const TQvDatSTable& child) const override {
    // A child nests whenever it has a parent-row reference column.
    return child.Columns().ParentRowRefCol() >= 0;
  }
  bool IsChildTable(const TQvDatSTable& table) const override {
    // A table counts as a child only if it has a column named "Order".
    return table.Columns().FindColumn("Order") != nullptr;
  }
  TQvDatSTable* NestedTable(const TQvDatSColumn& column) const override {
    TQvDataType t = column.DataType();
    if (t != TQvDataType::dtRowSetRef && t != TQvDataType::dtRowRef)
      return nullptr;
    // Only row-set and row reference columns can nest. The nested table is the manager table named
    // like the column, so "Lines" finds the Lines table.
    auto* found = Owner()->AsManager()->Tables().FindName(column.Name());
    return static_cast<TQvDatSTable*>(found);
  }
};

// A manager with Orders (ID, Lines row set) and Lines (ID of `line_id_type`, Order parent).
class NestedImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineHooks hooks;
    // Every manager made during the test gets a NestByNameRelations list, until TearDown puts back
    // the saved hooks.
    hooks.new_relation_list = [](TQvDatSManager& m) -> std::unique_ptr<TQvDatSRelationListBase> {
      return std::make_unique<NestByNameRelations>(&m);
    };
    saved_ = ReplaceEngineHooks(hooks);
  }
  void TearDown() override { ReplaceEngineHooks(saved_); }

  static std::unique_ptr<TQvDatSManager> MakeManager(TQvDataType line_id_type) {
    auto m = std::make_unique<TQvDatSManager>();
    TQvDatSTable& orders = m->Tables().Add("Orders");
    orders.Columns().Add("ID", TQvDataType::dtInt32);
    orders.Columns().Add("Lines", TQvDataType::dtRowSetRef);
    TQvDatSTable& lines = m->Tables().Add("Lines");
    lines.Columns().Add("ID", line_id_type);
    if (line_id_type == TQvDataType::dtWideString)
      lines.Columns().ItemsI(0).SetSize(10);
    lines.Columns().Add("Order", TQvDataType::dtParentRowRef);
    return m;
  }
  // An order with the given line ids; the first line is accepted, the others stay inserted.
  static TQvDatSRow& AddOrder(TQvDatSManager& m, int id, std::vector<Variant> line_ids) {
    TQvDatSRow& order = m.TableByName("Orders").Rows().Add(Variant::Array({Variant(id)}));
    order.AcceptChanges();
    TQvDatSTable& lines = m.TableByName("Lines");
    for (std::size_t i = 0; i < line_ids.size(); ++i) {
      auto line = lines.NewRow();
      line->SetData(0, line_ids[i]);
      line->SetParentRow(&order);
      TQvDatSRow& added = lines.Rows().Add(std::move(line));
      // Accepting only the first line gives each order one unchanged line and one inserted line,
      // so copies and imports see both states.
      if (i == 0)
        added.AcceptChanges();
    }
    return order;
  }

  EngineHooks saved_;
};

TEST_F(NestedImportTest, NestedRowsFollowTheirParentIntoTheCopy) {
  auto m = MakeManager(TQvDataType::dtInt32);
  AddOrder(*m, 1, {Variant(10), Variant(11)});
  AddOrder(*m, 2, {});

  std::unique_ptr<TQvDatSManager> c = m->Copy();
  TQvDatSTable& orders = c->TableByName("Orders");
  TQvDatSTable& lines = c->TableByName("Lines");
  ASSERT_EQ(orders.Rows().Count(), 2);
  // Each line once: through its parent, not again from the Lines table.
  ASSERT_EQ(lines.Rows().Count(), 2);
  TQvDatSRow& order = orders.Rows().GetItemsI(0);
  TQvDatSNestedRowList& nested = order.GetNestedRows(1);
  ASSERT_EQ(nested.Count(), 2);
  EXPECT_EQ(nested.GetItemsI(0).GetData(0).ToInt32(), 10);
  EXPECT_EQ(nested.GetItemsI(1).GetData(0).ToInt32(), 11);
  for (TQvDatSRow* line : lines.Rows().Items()) {
    EXPECT_EQ(line->ParentRow(), &order);
    EXPECT_EQ(&line->OwnerTable(), &lines);
  }
  EXPECT_EQ(nested.GetItemsI(0).RowState(), RS::rsUnchanged);
  EXPECT_EQ(nested.GetItemsI(1).RowState(), RS::rsInserted);
  EXPECT_EQ(orders.Rows().GetItemsI(1).GetNestedRows(1).Count(), 0);
}

TEST_F(NestedImportTest, FailedNestedImportFreesTheParentAndItsLines) {
  auto src = MakeManager(TQvDataType::dtWideString);
  TQvDatSRow& order = AddOrder(*src, 1, {Variant(u"12"), Variant(u"x")});
  auto dst = MakeManager(TQvDataType::dtInt32);
  TQvDatSTable& orders = dst->TableByName("Orders");
  TQvDatSTable& lines = dst->TableByName("Lines");

  // The second line's "x" cannot become an integer: the first line and the order go again.
  EXPECT_ANY_THROW(orders.ImportRow(order));
  EXPECT_EQ(orders.Rows().Count(), 0);
  EXPECT_EQ(lines.Rows().Count(), 0);
  EXPECT_EQ(lines.DataHandleMode(), HM::lmStandard);

  // With convertible lines the import goes through, converting the ids.
  TQvDatSRow& good = AddOrder(*src, 2, {Variant(u"7")});
  // With the single line "7", the import succeeds and the nested id is converted to the integer 7.
  TQvDatSRow& imported = orders.ImportRow(good);
  ASSERT_EQ(imported.GetNestedRows(1).Count(), 1);
  EXPECT_EQ(imported.GetNestedRows(1).GetItemsI(0).GetData(0).ToInt32(), 7);
}

// Tables with the views unit registered; the engine's hooks are restored afterwards, also when
// a test stops at a failed assertion.
class TQvDatSTableViews : public ::testing::Test {
 protected:
  void SetUp() override {
    InitFactories();
    RegisterExpressionParser();
    // The old hooks are saved and cleared before RegisterViews runs, so TearDown can restore them
    // even after a failed assertion.
    saved_ = ReplaceEngineHooks({});
    RegisterViews();
  }
  void TearDown() override { ReplaceEngineHooks(saved_); }

 private:
  EngineHooks saved_;
};

TEST_F(TQvDatSTableViews, HeavyModesHoldViewsBackAndRebuildThemOnce) {
  TQvDatSTable t;
  AddColumns(t);
  AddRow(t, 1, u"a");
  TQvDatSView& view = t.DefaultView();
  ASSERT_EQ(view.Rows().Count(), 1);
  const HM modes[] = {HM::lmHavyLoading, HM::lmHavyMove, HM::lmHavyFetching};
  for (HM mode : modes) {
    SCOPED_TRACE(static_cast<int>(mode));
    std::int32_t before = view.Rows().Count();
    TQvDatSLoadState st;
    t.BeginLoadData(st, mode);
    // Every heavy mode turns the views off while loading. EndLoadData turns them on again, and the
    // view then shows all three new rows.
    EXPECT_FALSE(t.Views().Active());
    for (int i = 0; i < 3; ++i) {
      TQvDatSRow& r = t.Rows().Add(t.NewRow(Variant::Array({Variant(10 + i)})));
      if (mode == HM::lmHavyLoading) {  // the loader sets buffers and state
        r.MoveVersionBuffer(RV::rvProposed, RV::rvOriginal);
        r.SetRowStates(RS::rsUnchanged, RS::rsDetached);
      }
    }
    t.EndLoadData(st);
    EXPECT_TRUE(t.Views().Active());
    EXPECT_EQ(view.Rows().Count(), before + 3);
  }
  // A table cleared in its bulk mode leaves an empty, active view.
  t.Clear();
  // Clearing the table leaves the view empty but still active.
  EXPECT_EQ(view.Rows().Count(), 0);
  EXPECT_TRUE(view.Active());
}

TEST_F(TQvDatSTableViews, ClearingTheRowListWithAnOpenEditLeavesViewsSound) {
  TQvDatSTable t;
  AddColumns(t);
  for (int i = 0; i < 8; ++i)
    AddRow(t, i, u"n").AcceptChanges();
  TQvDatSView& sorted = t.Select("", "Name;ID:D", {});
  TQvDatSRow& first = t.Rows().GetItemsI(0);
  first.BeginEdit();
  first.SetData(1, Variant(u"m"));
  // The rows go from the end; the edit of the first row is cancelled when its turn comes,
  // after the others are gone: the views must not hear of it while they still hold them.
  t.Rows().Clear();
  EXPECT_EQ(t.Rows().Count(), 0);
  EXPECT_EQ(sorted.Rows().Count(), 0);
  AddRow(t, 1, u"a");
  EXPECT_EQ(sorted.Rows().Count(), 1);
}

// Counts the rows of the view it is given (stands in for the aggregates unit).
Variant CountRows(TQvDatSView& view, std::string_view expression) {
  // "Sum(ID)" has 7 characters, so two filtered rows give 2 * 100 + 7 = 207 and all four rows give
  // 407.
  return Variant(static_cast<std::int32_t>(view.Rows().Count() * 100 + expression.size()));
}

TEST_F(TQvDatSTableViews, ComputeAggregatesOverTheFilteredRowsAndImportTakesViewOrder) {
  TQvDatSTable t;
  AddColumns(t);
  for (int i = 1; i <= 4; ++i)
    AddRow(t, i, u"n");
  std::string missing = "no error";
  try {
    // Without a compute hook, Compute throws a std::exception that names the missing unit.
    t.Compute("Sum(ID)", "ID > 2");
  } catch (const std::exception& e) {
    missing = e.what();
  }
  EXPECT_EQ(missing, "Compute needs the aggregates unit, which is not registered");

  EngineHooks compute;
  compute.compute = &CountRows;
  SetEngineHooks(compute);
  EXPECT_EQ(t.Compute("Sum(ID)", "ID > 2").ToInt32(), 207);
  EXPECT_EQ(t.Compute("Sum(ID)", "").ToInt32(), 407);
  // A filter that keeps no rows yields null rather than the 7 the hook would give for an empty
  // view.
  EXPECT_TRUE(t.Compute("Sum(ID)", "ID > 9").IsNull());
  // Compute leaves no view behind on the table.
  EXPECT_EQ(t.Views().Count(), 0);

  TQvDatSTable dst;
  AddColumns(dst);
  // Import takes the rows in the view's order, 4 then 3, and they arrive as inserted rows.
  dst.Import(t.Select("ID > 2", "ID:D", {}));
  std::vector<std::int32_t> ids;
  for (TQvDatSRow* r : dst.Rows().Items())
    ids.push_back(r->GetData(0).ToInt32());
  EXPECT_EQ(ids, (std::vector<std::int32_t>{4, 3}));
  EXPECT_EQ(dst.Rows().GetItemsI(0).RowState(), RS::rsInserted);
}

}  // namespace
}  // namespace qv
