// The stored constraints, relations, aggregates and update journals of a manager: round trips in
// both formats, what a loaded manager enforces and tracks, damaged objects, deferred actions,
// and loading with merge modes.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/dats_aggregate.h"
#include "engine/dats_constraint.h"
#include "engine/dats_journal.h"
#include "engine/dats_manager.h"
#include "engine/dats_mech.h"
#include "engine/dats_relation.h"
#include "engine/dats_storage.h"
#include "engine/dats_storage_internal.h"
#include "engine/dats_table.h"
#include "engine/dats_view.h"
#include "platform/rtl/stream.h"
#include "storage/bin_storage.h"
#include "storage/json_storage.h"
#include "storage/storage_registry.h"
#include "support/exception.h"
#include "support/expr.h"
#include "support/factory.h"
#include "support/options.h"

namespace qv {
namespace {

using RS = TQvDatSRowState;
using T = TQvDataType;
using CR = TQvDatSConstraintRule;
using DM = TQvMergeDataMode;
using MM = TQvMergeMetaMode;
using St = IQvStanStorage;
// Short names for the three object styles passed to WriteObjectBegin and WriteObjectEnd. Every
// hand-written stream below pairs each Begin with an End of the same name and style.
constexpr auto kObj = TQvStorageObjectStyle::osObject;
constexpr auto kFlat = TQvStorageObjectStyle::osFlatArray;
constexpr auto kTyped = TQvStorageObjectStyle::osTypedArray;

// Runs fn and returns the message of the std::exception it throws, or an empty string when it
// returns normally, so tests can compare error text with EXPECT_EQ. An exception not derived from
// std::exception is not caught here.
std::string ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Each test gets fresh factories, both storage providers (BIN and JSON), the expression parser and
// the engine's views, constraints, aggregates, journal and storage registrations. All of it is
// undone after the test.
class PersistedObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    InitFactories();
    RegisterBinStorage();
    RegisterJSONStorage();
    RegisterExpressionParser();
    // The hooks are copied before RegisterViews and the other engine registrations, so TearDown
    // can put back the hooks as they stood before them.
    saved_hooks_ = GetEngineHooks();
    RegisterViews();
    RegisterConstraints();
    RegisterAggregates();
    RegisterJournal();
    RegisterEngineStorage();
  }
  void TearDown() override {
    // The hooks are restored before the factories are terminated, the reverse of the order in
    // SetUp.
    ReplaceEngineHooks(saved_hooks_);
    TerminateFactories();
  }

  // Writes the manager through the named provider into a memory stream and returns the bytes as a
  // string. options goes straight to Open, which is how tests choose a store version or store
  // items.
  static std::string Save(const TQvDatSManager& m, std::string_view provider = "BIN",
                          const TQvBottomResourceOptions* options = nullptr) {
    TMemoryStream mem;
    IntfPtr<St> st = CreateStanInterface<St>(true, provider);
    st->Open(options, "", &mem, TQvStorageMode::smWrite);
    m.SaveToStorage(*st);
    st->Close();
    auto b = mem.Bytes();
    return {reinterpret_cast<const char*>(b.data()), b.size()};
  }
  // Copies the bytes into a memory stream and rewinds it to 0 so reading starts at the first byte.
  // It then loads them into m with the given data and meta merge modes. The defaults dmNone and
  // mmNone give the plain load most tests use.
  static void Load(TQvDatSManager& m, std::string_view bytes, std::string_view provider = "BIN",
                   DM data = DM::dmNone, MM meta = MM::mmNone,
                   const TQvBottomResourceOptions* options = nullptr) {
    TMemoryStream mem;
    mem.WriteBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    mem.SetPosition(0);
    IntfPtr<St> st = CreateStanInterface<St>(true, provider);
    st->Open(options, "", &mem, TQvStorageMode::smRead);
    m.LoadFromStorage(*st, data, meta);
    st->Close();
  }
  // A stream written by hand: `body` writes the manager's content.
  static std::string Hand(const std::function<void(St&)>& body) {
    TMemoryStream mem;
    IntfPtr<St> st = CreateStanInterface<St>(true, "BIN");
    st->Open(nullptr, "", &mem, TQvStorageMode::smWrite);
    // Every hand-written stream opens with a Manager object, so body writes only the manager's
    // properties and lists inside it.
    st->WriteObjectBegin("Manager", kObj);
    body(*st);
    st->WriteObjectEnd("Manager", kObj);
    st->Close();
    auto b = mem.Bytes();
    return {reinterpret_cast<const char*>(b.data()), b.size()};
  }

  // Constraints(), Relations() and Views() return a base list type. These casts reach the concrete
  // lists whose Add, AddUK, AddChk, AddFK and ByName lookups the tests call.
  static TQvDatSConstraintList& Cons(TQvDatSTable& t) {
    return static_cast<TQvDatSConstraintList&>(t.Constraints());
  }
  static TQvDatSRelationList& Rels(TQvDatSManager& m) {
    return static_cast<TQvDatSRelationList&>(m.Relations());
  }
  static TQvDatSViewList& Views(TQvDatSTable& t) {
    return static_cast<TQvDatSViewList&>(t.Views());
  }

  // "RowID:number" of the manager journal's chain.
  static std::string Chain(const TQvDatSManager& m) {
    std::string out;
    UpdatesJournal* j = m.Updates();
    // Walks the journal from FirstChange through NextChange until null. For example, rows 0, 1 and
    // 2 with numbers 0, 1 and 2 give "0:0,1:1,2:2", and an empty journal gives "".
    for (TQvDatSRow* r = j->FirstChange(nullptr); r != nullptr; r = j->NextChange(*r, nullptr))
      out += (out.empty() ? "" : ",") + std::to_string(r->RowID()) + ":" +
             std::to_string(r->ChangeNumber());
    return out;
  }

  // Orders (the child, stored first) and Customers (the parent), keys, a check, two relations,
  // a view with aggregates, and pending changes in the manager's journal.
  static void Fill(TQvDatSManager& m) {
    // The registry is switched on before any row is added, so the manager's journal records the
    // pending changes made at the end of Fill.
    m.SetUpdatesRegistry(true);
    TQvDatSTable& orders = m.Tables().Add("Orders");
    orders.Columns().Add("OID", T::dtInt32);
    orders.Columns().Add("CustID", T::dtInt32);
    orders.Columns().Add("Qty", T::dtInt32);
    TQvDatSTable& cust = m.Tables().Add("Customers");
    cust.Columns().Add("ID", T::dtInt32);
    cust.Columns().Add("Name", T::dtWideString).SetSize(20);

    // UQ_Name has its options, enforce, rely and message all set explicitly, so the loaded-manager
    // test can check that each one survives the round trip.
    TQvDatSUniqueConstraint& pk = Cons(cust).AddUK("PK_Cust", "ID", true);
    TQvDatSUniqueConstraint& uq = Cons(cust).AddUK("UQ_Name", "Name");
    uq.SetOptions({TQvSortOption::soUnique, TQvSortOption::soNoCase});
    uq.SetEnforce(true);
    uq.SetRely(false);
    uq.SetMessage("names are unique");
    TQvDatSCheckConstraint& chk = Cons(orders).AddChk("CK_OID", "OID > 0", "order ids are positive",
                                                      TQvDatSCheckTime::ctAtColumnChange);
    (void)chk;
    Cons(orders).AddUK("PK_Orders", "OID", true);
    // The foreign key sets its delete, insert and accept-reject rules, the required flag and the
    // parent message. The update rule is left as AddFK gives it, and the load test expects
    // crRestrict back.
    TQvDatSForeignKeyConstraint& fk = Cons(orders).AddFK("FK_Cust", cust, "ID", "CustID");
    fk.SetDeleteRule(CR::crNullify);
    fk.SetInsertRule(CR::crRestrict);
    fk.SetAcceptRejectRule(TQvDatSConstraintARRule::arNone);
    fk.SetFieldValueRequired(true);
    fk.SetParentMessage("a customer is needed");
    // CustOrders is built from the two constraint objects and ByColumns from table and column
    // names. Both must be found and defined after a load.
    Rels(m).Add("CustOrders", &pk, &fk);
    Rels(m).Add("ByColumns", cust, "ID", orders, "CustID", false, false);

    // The view is sorted by CustID and activated before its aggregates are added. Total sums Qty
    // at grouping level 1 and N is stored inactive.
    TQvDatSView& v = Views(orders).Add("ByCust");
    v.Mechanisms().AddSort("CustID", "", "", {});
    v.SetActive(true);
    v.Aggregates().Add("Total", "Sum(Qty)", 1);
    v.Aggregates().Add("N", "Count(*)", 0).SetActive(false);

    cust.Rows().Add(Variant::Array({Variant(1), Variant(u"Larkmoor")}));
    cust.Rows().Add(Variant::Array({Variant(2), Variant(u"Orsted")}));
    cust.Rows().Add(Variant::Array({Variant(3), Variant(u"Zurich")}));
    orders.Rows().Add(Variant::Array({Variant(10), Variant(1), Variant(5)}));
    orders.Rows().Add(Variant::Array({Variant(11), Variant(2), Variant(7)}));
    // AcceptChanges makes the five rows unchanged, so only the steps after it are pending. Those
    // are order 11's Qty going from 7 to 8, order 12 being inserted, and customer 3 (row index 2)
    // being deleted.
    m.AcceptChanges();
    TQvDatSRow& o = orders.Rows().GetItemsI(1);
    o.BeginEdit();
    o.SetData("Qty", Variant(8));
    o.EndEdit();
    orders.Rows().Add(Variant::Array({Variant(12), Variant(1), Variant(2)}));
    cust.Rows().GetItemsI(2).Delete();
  }

  // The engine hooks as they were before this fixture's registrations, put back in TearDown.
  EngineHooks saved_hooks_;
};

TEST_F(PersistedObjects, RoundTripsByteForByteInBothFormats) {
  TQvDatSManager m;
  Fill(m);
  const std::string bin = Save(m);
  TQvDatSManager back;
  Load(back, bin);
  // Saving the loaded manager must give the first save's bytes exactly, so nothing is dropped or
  // reordered by a load.
  EXPECT_EQ(Save(back), bin);
  // The reloaded manager is written as JSON and read back. That copy must give the same binary
  // bytes and the same JSON text again.
  const std::string json = Save(back, "JSON");
  TQvDatSManager from_json;
  Load(from_json, json, "JSON");
  EXPECT_EQ(Save(from_json), bin);
  EXPECT_EQ(Save(from_json, "JSON"), json);
  // The JSON names the stored classes and rule values as text and carries the journal's change
  // numbers.
  for (const char* needle :
       {"\"class\":\"ForeignKeyConstraint\"", "\"DeleteRule\":\"Nullify\"",
        "\"class\":\"Relation\"", "\"class\":\"Aggregate\"", "\"ChangeNumber\""}) {
    SCOPED_TRACE(needle);
    EXPECT_NE(json.find(needle), std::string::npos);
  }
}

TEST_F(PersistedObjects, OlderVersionsRoundTripInTheirOwnForm) {
  // Version 10 keeps the changes directly in the journal object; 11 wraps them.
  auto opts = TQvOptionsContainer::Create(nullptr, {}, OptionsClassOf<TQvBottomResourceOptions>(),
                                          OptionsClassOf<TQvBottomUpdateOptions>(),
                                          OptionsClassOf<TQvFetchOptions>());
  auto& res = static_cast<TQvBottomResourceOptions&>(*opts->ResourceOptions());
  TQvDatSManager m;
  Fill(m);
  // Each version is saved, loaded, and saved again with the same version. Bytes, journal chain and
  // foreign-key enforcement must all match.
  for (int version : {11, 10, 6}) {
    SCOPED_TRACE(version);
    // One options object serves every pass; each SetStoreVersion replaces the previous value.
    res.SetStoreVersion(version);
    const std::string first = Save(m, "BIN", &res);
    TQvDatSManager back;
    // Load is given no options, so the reader must take the version from the stream itself.
    Load(back, first);
    EXPECT_EQ(Save(back, "BIN", &res), first);
    EXPECT_EQ(Chain(back), Chain(m));
    EXPECT_TRUE(Cons(back.TableByName("Orders")).ConstraintByName("FK_Cust").ActualEnforce());
  }
}

TEST_F(PersistedObjects, LoadedManagerEnforcesRelatesAggregatesAndTracksAsTheSavedOne) {
  TQvDatSManager m;
  Fill(m);
  // The chain and the next change number are taken from the original before saving, to compare
  // with the loaded copy.
  const std::string chain = Chain(m);
  const std::uint32_t number = m.Updates()->ChangeNumber();
  TQvDatSManager back;
  Load(back, Save(m));
  TQvDatSTable& orders = back.TableByName("Orders");
  TQvDatSTable& cust = back.TableByName("Customers");

  auto& uq = static_cast<TQvDatSUniqueConstraint&>(Cons(cust).ConstraintByName("UQ_Name"));
  EXPECT_TRUE(uq.ActualEnforce());
  EXPECT_FALSE(uq.Rely());
  EXPECT_EQ(uq.Message(), "names are unique");
  EXPECT_TRUE(uq.Options().Contains(TQvSortOption::soNoCase));
  auto& fk = static_cast<TQvDatSForeignKeyConstraint&>(Cons(orders).ConstraintByName("FK_Cust"));
  EXPECT_TRUE(fk.ActualEnforce());
  EXPECT_EQ(fk.DeleteRule(), CR::crNullify);
  EXPECT_EQ(fk.InsertRule(), CR::crRestrict);
  // UpdateRule was never set in Fill, and crRestrict is what comes back.
  EXPECT_EQ(fk.UpdateRule(), CR::crRestrict);
  EXPECT_EQ(fk.AcceptRejectRule(), TQvDatSConstraintARRule::arNone);
  EXPECT_TRUE(fk.FieldValueRequired());
  EXPECT_EQ(fk.ParentMessage(), "a customer is needed");
  auto& chk = static_cast<TQvDatSCheckConstraint&>(Cons(orders).ConstraintByName("CK_OID"));
  EXPECT_EQ(chk.CheckTime(), TQvDatSCheckTime::ctAtColumnChange);
  EXPECT_EQ(chk.Expression(), "OID > 0");
  EXPECT_EQ(chk.Message(), "order ids are positive");

  // The parent table comes after its child: the names were resolved at the end.
  TQvDatSRelation& rel = Rels(back).RelationByName("CustOrders");
  EXPECT_EQ(rel.ParentTable(), &cust);
  EXPECT_EQ(rel.ChildTable(), &orders);
  EXPECT_EQ(rel.ParentKeyConstraint(), &Cons(cust).ConstraintByName("PK_Cust"));
  EXPECT_EQ(rel.ChildKeyConstraint(), &fk);
  // ByColumns was built from names rather than constraints; IsDefined shows those names were
  // resolved too.
  EXPECT_TRUE(Rels(back).RelationByName("ByColumns").IsDefined());

  TQvDatSView& v = Views(orders).ViewByName("ByCust");
  EXPECT_TRUE(v.Active());
  TQvDatSAggregate& total = v.Aggregates().AggregateByName("Total");
  EXPECT_TRUE(total.Active());
  EXPECT_EQ(total.GroupingLevel(), 1);
  // The view sorts by CustID, and group 0 at level 1 is customer 1: order 10 (Qty 5) plus the
  // inserted order 12 (Qty 2).
  EXPECT_EQ(total.GetValue(0).ToString(), "7");  // customer 1: 5 + 2
  EXPECT_FALSE(v.Aggregates().AggregateByName("N").Active());

  EXPECT_EQ(Chain(back), chain);
  // The journal's ChangeNumber is the next number to hand out, and it must equal the one saved.
  EXPECT_EQ(back.Updates()->ChangeNumber(), number);
  // Enforced again: a duplicate key and a child without parent are refused.
  EXPECT_NE(ErrorOf([&] { cust.Rows().Add(Variant::Array({Variant(1), Variant(u"x")})); }), "");
  // Customer 99 does not exist and FK_Cust's insert rule is crRestrict, so the order is refused.
  EXPECT_NE(ErrorOf([&] {
              orders.Rows().Add(Variant::Array({Variant(20), Variant(99), Variant(1)}));
            }),
            "");
  // Tracking continues above every loaded number.
  TQvDatSRow& added = cust.Rows().Add(Variant::Array({Variant(4), Variant(u"New")}));
  // The first change after the load takes exactly the saved next number. It is not reused from a
  // loaded row, and no number is skipped.
  EXPECT_EQ(added.ChangeNumber(), number);
  // RejectChanges undoes the loaded pending changes and the new row together. Customers are back
  // to the three accepted rows (customer 3 restored, customer 4 gone), and order 11's Qty is back
  // to 7.
  back.RejectChanges();
  EXPECT_EQ(cust.Rows().Count(), 3);
  EXPECT_EQ(orders.Rows().GetItemsI(1).GetData("Qty").ToString(), "7");
}

TEST_F(PersistedObjects, TableJournalRoundTripsAndOlderVersionsKeepTheirForm) {
  TQvDatSManager m;
  TQvDatSTable& t = m.Tables().Add("T");
  t.Columns().Add("ID", T::dtInt32);
  for (int i = 0; i < 4; ++i)
    t.Rows().Add(Variant::Array({Variant(i)}));
  // Only the two steps after AcceptChanges are pending: first row 2 is deleted, then row 0 is
  // modified.
  t.AcceptChanges();
  t.Rows().GetItemsI(2).Delete();
  TQvDatSRow& r = t.Rows().GetItemsI(0);
  r.BeginEdit();
  r.SetData(0, Variant(9));
  r.EndEdit();
  const std::string bin = Save(m);
  TQvDatSManager back;
  Load(back, bin);
  EXPECT_EQ(Save(back), bin);
  // The table's own journal keeps the order the changes were made in, not RowID order, so RowID 2
  // comes first and RowID 0 last.
  UpdatesJournal* j = back.TableByName("T").Updates();
  ASSERT_NE(j->FirstChange(nullptr), nullptr);
  EXPECT_EQ(j->FirstChange(nullptr)->RowID(), 2u);
  EXPECT_EQ(j->LastChange(nullptr)->RowID(), 0u);
  EXPECT_EQ(j->GetCount(nullptr), 2);
}

// ---- Damaged objects ---------------------------------------------------------------------------

void Table(St& st, const std::function<void(St&)>& after_columns,
           const std::function<void(St&)>& rows = {}) {
  // Writes table T with one Int32 column ID, then whatever after_columns writes (the constraint
  // and view lists in every caller). Last comes rows' output, or an empty flat RowList when rows
  // is empty.
  st.WriteObjectBegin("TableList", kTyped);
  st.WriteObjectBegin("Table", kObj);
  st.WriteString("Name", "T", "");
  st.WriteObjectBegin("ColumnList", kTyped);
  st.WriteObjectBegin("Column", kObj);
  st.WriteString("Name", "ID", "");
  st.WriteEnum("DataType", kDataTypeEnumInfo, static_cast<std::int32_t>(T::dtInt32), 0);
  st.WriteObjectEnd("Column", kObj);
  st.WriteObjectEnd("ColumnList", kTyped);
  after_columns(st);
  if (rows) {
    rows(st);
  } else {
    st.WriteObjectBegin("RowList", kFlat);
    st.WriteObjectEnd("RowList", kFlat);
  }
  st.WriteObjectEnd("Table", kObj);
  st.WriteObjectEnd("TableList", kTyped);
}

// Writes a typed list holding exactly one object of class item, whose properties props writes. The
// damaged cases put a class of the wrong kind here.
void Item(St& st, std::string_view list, std::string_view item,
          const std::function<void(St&)>& props) {
  st.WriteObjectBegin(list, kTyped);
  st.WriteObjectBegin(item, kObj);
  props(st);
  st.WriteObjectEnd(item, kObj);
  st.WriteObjectEnd(list, kTyped);
}

void Empty(St& st, std::string_view list) {
  st.WriteObjectBegin(list, kTyped);
  st.WriteObjectEnd(list, kTyped);
}

// Writes count rows with RowIDs 0 to count-1, each in state rsModified with equal Original and
// Current ID values.
void Rows(St& st, int count) {
  st.WriteObjectBegin("RowList", kFlat);
  for (int i = 0; i < count; ++i) {
    st.WriteObjectBegin("Row", kObj);
    // With Rows(s, 3) the RowIDs are 0, 1 and 2, the ids the journal cases refer to.
    st.WriteLongWord("RowID", static_cast<std::uint32_t>(i), 0xFFFFFFFFu);
    st.WriteEnum("RowState", kRowStateEnumInfo, static_cast<std::int32_t>(RS::rsModified),
                 static_cast<std::int32_t>(RS::rsUnchanged));
    for (const char* version : {"Original", "Current"}) {
      st.WriteObjectBegin(version, kObj);
      const std::int32_t value = i;
      st.WriteValue("ID", 0, T::dtInt32, reinterpret_cast<const std::byte*>(&value), 4);
      st.WriteObjectEnd(version, kObj);
    }
    st.WriteObjectEnd("Row", kObj);
  }
  st.WriteObjectEnd("RowList", kFlat);
}

// One stored journal entry: the table index, the row's RowID and its change number, written as
// TabID, RowID and ChangeNumber.
struct JournalChange {
  std::int32_t tab;
  std::uint32_t row;
  std::uint32_t number;
};

// Manager properties with UpdatesRegistry, a table of three modified rows, and the journal.
std::function<void(St&)> WithJournal(std::uint32_t save_point, std::vector<JournalChange> changes) {
  // Captures save_point and changes by value, because the returned function runs later inside
  // Hand, after WithJournal has returned.
  return [=](St& st) {
    st.WriteBoolean("UpdatesRegistry", true, false);
    Table(
        st,
        [](St& s) {
          Empty(s, "ConstraintList");
          Empty(s, "ViewList");
        },
        [](St& s) { Rows(s, 3); });
    Empty(st, "RelationList");
    // The journal comes after the table and the relation list: a SavePoint, then a flat Changes
    // list with one object per entry.
    st.WriteObjectBegin("UpdatesJournal", kObj);
    st.WriteLongWord("SavePoint", save_point, 0);
    st.WriteObjectBegin("Changes", kFlat);
    for (const JournalChange& c : changes) {
      st.WriteObjectBegin("Change", kObj);
      st.WriteInteger("TabID", c.tab, -1);
      st.WriteLongWord("RowID", c.row, 0xFFFFFFFFu);
      st.WriteLongWord("ChangeNumber", c.number, 0xFFFFFFFFu);
      st.WriteObjectEnd("Change", kObj);
    }
    st.WriteObjectEnd("Changes", kFlat);
    st.WriteObjectEnd("UpdatesJournal", kObj);
  };
}

TEST_F(PersistedObjects, StoredJournalIsCheckedAsOutsideInput) {
  struct Case {
    const char* what;
    std::uint32_t save_point;
    std::vector<JournalChange> changes;
    const char* error;  // "" when the load succeeds
    const char* chain;
    std::uint32_t number;  // the change number after loading
  };
  // The chain is sorted by change number. The number after loading is at least the save point and
  // above every stored number, even one from a skipped entry. For example, unknown row 77 with
  // number 1 still gives 2, the duplicate row 1 with number 5 gives 6, and save point 9 outweighs
  // the kept number 3 + 1.
  const Case cases[] = {
      {"in order", 3, {{0, 0, 0}, {0, 1, 1}, {0, 2, 2}}, "", "0:0,1:1,2:2", 3},
      {"numbers out of order are sorted", 0, {{0, 2, 7}, {0, 0, 4}}, "", "0:4,2:7", 8},
      {"a row listed twice is linked once", 0, {{0, 1, 1}, {0, 1, 5}, {0, 0, 2}}, "", "1:1,0:2", 6},
      {"a table id out of range is not found", 9, {{1, 0, 0}, {-5, 1, 1}, {0, 2, 3}}, "", "2:3", 9},
      {"an unknown row is skipped", 0, {{0, 77, 1}}, "", "", 2},
      {"a save point of all ones",
       0xFFFFFFFFu,
       {},
       "[Quorvane][Stan]-710. Invalid binary "
       "storage format",
       "",
       0},
      {"a number no change could follow",
       0,
       {{0, 0, 1}, {0, 1, 0xFFFFFFFEu}},
       "[Quorvane][Stan]-710. Invalid binary storage format",
       "",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh stream and a fresh manager for each case, so one case's result cannot carry into the
    // next.
    const std::string bytes = Hand(WithJournal(c.save_point, c.changes));
    TQvDatSManager m;
    EXPECT_EQ(ErrorOf([&] { Load(m, bytes); }), c.error);
    // A failed load leaves no row half linked.
    EXPECT_EQ(Chain(m), c.chain);
    // After a failed load every row of T still holds the all-ones change number. That is why a
    // stored number of 0xFFFFFFFE, whose successor would be all ones, is refused.
    if (*c.error != '\0') {
      for (TQvDatSRow* r : m.TableByName("T").Rows().Items())
        EXPECT_EQ(r->ChangeNumber(), 0xFFFFFFFFu);
    } else {
      // Checked only on success, against the expected next number of each case.
      EXPECT_EQ(m.Updates()->ChangeNumber(), c.number);
    }
  }
}

TEST_F(PersistedObjects, DamagedObjectsRaiseTheirErrorsBeforeAnythingIsMade) {
  // The -715 message with its %s placeholder. code() puts a class name in its place, e.g.
  // "MechSort" gives "...Class [MechSort] is not registered".
  const std::string k715 = "[Quorvane][Stan]-715. Class [%s] is not registered";
  // text must contain "%s", since replace is given the position find returns.
  auto code = [](std::string text, const char* name) {
    return text.replace(text.find("%s"), 2, name);
  };
  struct Case {
    const char* what;
    std::function<void(St&)> body;
    std::string error;
  };
  // A view list with no views, for the cases whose damage is elsewhere.
  const std::function<void(St&)> no_views = [](St& s) { Empty(s, "ViewList"); };
  // The first three cases put a class the fixture registers into a list of another kind, and the
  // load still reports it as not registered. The others write a value outside its range or name a
  // missing table.
  const Case cases[] = {
      {"a mechanism in the constraint list",
       [&](St& st) {
         Table(st, [&](St& s) {
           Item(s, "ConstraintList", "MechSort", [](St&) {});
           no_views(s);
         });
       },
       code(k715, "MechSort")},
      {"a constraint in the relation list",
       [&](St& st) {
         Table(st, [&](St& s) {
           Empty(s, "ConstraintList");
           no_views(s);
         });
         Item(st, "RelationList", "UniqueConstraint", [](St&) {});
       },
       code(k715, "UniqueConstraint")},
      {"a relation in an aggregate list",
       [&](St& st) {
         Table(st, [&](St& s) {
           Empty(s, "ConstraintList");
           s.WriteObjectBegin("ViewList", kTyped);
           s.WriteObjectBegin("View", kObj);
           s.WriteObjectBegin("ViewMechList", kFlat);
           s.WriteObjectEnd("ViewMechList", kFlat);
           Item(s, "AggregateList", "Relation", [](St&) {});
           s.WriteObjectEnd("View", kObj);
           s.WriteObjectEnd("ViewList", kTyped);
         });
       },
       code(k715, "Relation")},
      {"an unknown check time",
       [&](St& st) {
         // A three-name TQvDatSCheckTime lets the writer store member 2, which the loader's own
         // enumeration refuses with -710.
         static constexpr std::string_view kNames[] = {"ctAtEditEnd", "ctAtColumnChange",
                                                       "ctNever"};
         static const TQvEnumTypeInfo kWide{"TQvDatSCheckTime", kNames};
         Table(st, [&](St& s) {
           Item(s, "ConstraintList", "CheckConstraint",
                [](St& c) { c.WriteEnum("CheckTime", kWide, 2, 0); });
           no_views(s);
         });
       },
       "[Quorvane][Stan]-710. Invalid binary storage format"},
      {"a negative grouping level",
       [&](St& st) {
         Table(st, [&](St& s) {
           Empty(s, "ConstraintList");
           s.WriteObjectBegin("ViewList", kTyped);
           s.WriteObjectBegin("View", kObj);
           s.WriteObjectBegin("ViewMechList", kFlat);
           s.WriteObjectEnd("ViewMechList", kFlat);
           // GroupingLevel -1 is refused with -710 rather than being made into an aggregate.
           Item(s, "AggregateList", "Aggregate",
                [](St& a) { a.WriteInteger("GroupingLevel", -1, 0); });
           s.WriteObjectEnd("View", kObj);
           s.WriteObjectEnd("ViewList", kTyped);
         });
       },
       "[Quorvane][Stan]-710. Invalid binary storage format"},
      {"a relation to a table that is not there",
       [&](St& st) {
         Table(st, [&](St& s) {
           Empty(s, "ConstraintList");
           no_views(s);
         });
         // The relation names child T but a parent table that no stream object defines. Its names
         // are looked up when the relation is resolved, which yields DatS -2.
         Item(st, "RelationList", "Relation", [](St& r) {
           r.WriteString("Name", "R", "");
           r.WriteString("ChildTable", "T", "");
           r.WriteString("ParentTable", "Nowhere", "");
         });
       },
       "[Quorvane][DatS]-2. Object [Nowhere] is not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = Hand(c.body);
    TQvDatSManager m;
    EXPECT_EQ(ErrorOf([&] { Load(m, bytes); }), c.error);
    if (c.error.find("-715.") != std::string::npos) {
      // Nothing of the wrong kind was made.
      EXPECT_EQ(m.Relations().Count(), 0);
      // The table is looked up only when one was made, because an error can stop the load before T
      // is added.
      if (m.Tables().Count() > 0) {
        EXPECT_EQ(m.TableByName("T").Constraints().Count(), 0);
      }
    }
  }
}

// Two tables that can nest in each other: ID, a row-set column and a parent reference.
void NestingTables(TQvDatSManager& m) {
  // Both tables get the same three columns, so either can be the nested parent (through Kids) or
  // the child (through Ref) of the other.
  for (const char* name : {"A", "B"}) {
    TQvDatSTable& t = m.Tables().Add(name);
    t.Columns().Add("ID", T::dtInt32);
    t.Columns().Add("Kids", T::dtRowSetRef);
    t.Columns().Add("Ref", T::dtParentRowRef);
  }
}

TEST_F(PersistedObjects, StoredNestedRelationsThatFormACycleRaise36) {
  TQvDatSManager m;
  NestingTables(m);
  // R1 nests B under A and R2 nests A under B. Adding R2 in memory is accepted and the manager
  // saves; only the load refuses it.
  Rels(m).Add("R1", m.TableByName("A"), "Kids", m.TableByName("B"), "Ref", true, false);
  Rels(m).Add("R2", m.TableByName("B"), "Kids", m.TableByName("A"), "Ref", true, false);
  const std::string bytes = Save(m);
  TQvDatSManager back;
  // The error names R2, the second relation read.
  EXPECT_EQ(ErrorOf([&] { Load(back, bytes); }), "[Quorvane][DatS]-36. Invalid relation [R2]");
  // The relation that closed the cycle is gone; the other one stands.
  ASSERT_EQ(back.Relations().Count(), 1);
  TQvDatSRelation& r1 = Rels(back).RelationByName("R1");
  EXPECT_TRUE(r1.Nested());
  EXPECT_EQ(r1.ParentTable(), &back.TableByName("A"));
  EXPECT_EQ(r1.ChildTable(), &back.TableByName("B"));
}

TEST_F(PersistedObjects, ResolveInvarsGivesNestedRowsTheirParentsByRowID) {
  TQvDatSManager m;
  NestingTables(m);
  TQvDatSTable& a = m.TableByName("A");
  TQvDatSTable& b = m.TableByName("B");
  // Rows as a loader appends them: without a parent yet.
  for (TQvDatSTable* t : {&a, &b}) {
    TQvDatSLoadState ls;
    // Rows are added between BeginLoadData and EndLoadData in lmLoading mode, as a loader adds
    // them: 2 rows in A and 3 in B, none with a parent.
    t->BeginLoadData(ls, TQvDatSHandleMode::lmLoading);
    for (int i = 0; i < (t == &a ? 2 : 3); ++i)
      t->Rows().Add(Variant::Array({Variant(i)}));
    t->EndLoadData(ls);
  }
  // The relation is added after the rows, so nothing has linked them yet.
  Rels(m).Add("R", a, "Kids", b, "Ref", true, false);
  TMemoryStream mem;
  IntfPtr<St> st = CreateStanInterface<St>(true, "BIN");
  st->Open(nullptr, "", &mem, TQvStorageMode::smWrite);
  // Actions queued between BeginDeferral and EndDeferral wait until EndDeferral, which is where
  // the parent references get resolved.
  st->BeginDeferral();
  // What the row loader kept: RowIDs of A's rows, one that no row has.
  engine_internal::KeepParentRefs(b, {{&b.Rows().GetItemsI(0), a.Rows().GetItemsI(1).RowID()},
                                      {&b.Rows().GetItemsI(1), a.Rows().GetItemsI(0).RowID()},
                                      {&b.Rows().GetItemsI(2), 999}});
  // At EndDeferral each kept RowID is matched to A's row with that id. 999 matches none, so B's
  // row 2 stays without a parent.
  engine_internal::QueueResolveInvars(m, *st);
  st->EndDeferral();
  EXPECT_EQ(b.Rows().GetItemsI(0).ParentRow(), &a.Rows().GetItemsI(1));
  EXPECT_EQ(b.Rows().GetItemsI(1).ParentRow(), &a.Rows().GetItemsI(0));
  EXPECT_EQ(b.Rows().GetItemsI(2).ParentRow(), nullptr);
}

TEST_F(PersistedObjects, NestedRowsKeepTheirParentsThroughAFile) {
  TQvDatSManager m;
  TQvDatSTable& a = m.Tables().Add("A");
  a.Columns().Add("ID", T::dtInt32);
  a.Columns().Add("Kids", T::dtRowSetRef);
  TQvDatSTable& b = m.Tables().Add("B");
  b.Columns().Add("ID", T::dtInt32);
  b.Columns().Add("Ref", T::dtParentRowRef);
  Rels(m).Add("R", a, "Kids", b, "Ref", true, false);
  for (int i = 0; i < 2; ++i)
    a.Rows().Add(Variant::Array({Variant(i)}));
  // Child i belongs to parent i % 2, so the stored order does not give the pairing away.
  for (int i = 0; i < 3; ++i) {
    auto c = b.NewRow();
    c->SetData(0, Variant(10 + i));
    // (i + 1) % 2 pairs children 0, 1 and 2 with parents 1, 0 and 1.
    c->SetParentRow(&a.Rows().GetItemsI((i + 1) % 2));
    b.Rows().Add(std::move(c));
  }
  for (std::string_view provider : {"BIN", "JSON"}) {
    SCOPED_TRACE(provider);
    const std::string bytes = Save(m, provider);
    TQvDatSManager back;
    Load(back, bytes, provider);
    TQvDatSTable& ba = back.TableByName("A");
    TQvDatSTable& bb = back.TableByName("B");
    ASSERT_EQ(bb.Rows().Count(), 3);
    for (int i = 0; i < 3; ++i) {
      const TQvDatSRow* parent = bb.Rows().GetItemsI(i).ParentRow();
      ASSERT_NE(parent, nullptr) << i;
      // The parent of each child must be the same-index row in the loaded A, matching the pairing
      // above.
      EXPECT_EQ(parent, &ba.Rows().GetItemsI((i + 1) % 2)) << i;
    }
    // The loaded copy saves to the same bytes in each provider.
    EXPECT_EQ(Save(back, provider), bytes);
  }
}

// ---- Deferred actions --------------------------------------------------------------------------

TEST_F(PersistedObjects, AfterAFailedActionOnlyStateRestoringOnesRunAndTheFirstErrorIsRaised) {
  // Duplicate names under an enforced key that trusted the rows when it was switched on but no
  // longer does: switching it on again at the end of the load fails.
  TQvDatSManager m;
  TQvDatSTable& t = m.Tables().Add("T");
  t.Columns().Add("ID", T::dtInt32);
  t.Columns().Add("Name", T::dtWideString).SetSize(10);
  t.Rows().Add(Variant::Array({Variant(1), Variant(u"a")}));
  t.Rows().Add(Variant::Array({Variant(2), Variant(u"a")}));
  // UQ is not enforced here, so the two rows named "a" are accepted and the manager saves.
  Cons(t).AddUK("UQ", "Name").SetRely(false);
  TQvDatSView& v = Views(t).Add("ByName");
  v.Mechanisms().AddSort("Name", "", "", {});
  v.SetActive(true);
  TQvDatSTable& u = m.Tables().Add("U");
  u.Columns().Add("ID", T::dtInt32);
  // R is defined by names, so its tables are resolved by a deferred action at the end of the load.
  Rels(m).Add("R", t, "ID", u, "ID", false, false);
  const std::string bytes = Save(m);

  TQvDatSManager back;
  const std::string error = ErrorOf([&] { Load(back, bytes); });
  // Only the DatS prefix of the first raised error is checked, not its code.
  EXPECT_EQ(error.rfind("[Quorvane][DatS]-", 0), 0u) << error;
  TQvDatSTable& bt = back.TableByName("T");
  EXPECT_FALSE(Cons(bt).ConstraintByName("UQ").ActualEnforce());
  // The view's activation restores a state: it ran. The relation's names are not resolved.
  EXPECT_TRUE(Views(bt).ViewByName("ByName").Active());
  EXPECT_EQ(Rels(back).RelationByName("R").ParentTable(), nullptr);
  // Both duplicate rows stay loaded after the key fails to switch on.
  EXPECT_EQ(bt.Rows().Count(), 2);
}

TEST_F(PersistedObjects, ActionsOfAnObjectDestroyedDuringTheLoadDoNotRun) {
  TQvDatSManager m;
  TQvDatSTable& t = m.Tables().Add("T");
  t.Columns().Add("ID", T::dtInt32);
  TQvDatSView& kept = Views(t).Add("Kept");
  TQvDatSView& gone = Views(t).Add("Gone");
  TMemoryStream mem;
  IntfPtr<St> st = CreateStanInterface<St>(true, "BIN");
  st->Open(nullptr, "", &mem, TQvStorageMode::smWrite);
  std::vector<std::string> ran;
  st->BeginDeferral();
  // Actions are queued for both views and the table, in order: gone's, kept's, the table's Drop
  // (which removes kept), then kept's Later.
  engine_internal::QueueLoadAction(
      *st, gone, "Active", [&] { ran.push_back("gone"); }, true);
  engine_internal::QueueLoadAction(
      *st, kept, "Active", [&] { ran.push_back("kept"); }, true);
  engine_internal::QueueLoadAction(
      *st, t, "Drop", [&] { t.Views().Remove(kept); }, false);
  engine_internal::QueueLoadAction(
      *st, kept, "Later", [&] { ran.push_back("kept later"); }, true);
  // Gone is removed before EndDeferral, so its queued action never runs. Kept's first action runs,
  // then Drop removes kept, and kept's Later action no longer runs. The result is only "kept".
  t.Views().Remove(gone);
  st->EndDeferral();
  EXPECT_EQ(ran, (std::vector<std::string>{"kept"}));
}

// ---- Loading with merge modes ------------------------------------------------------------------

TEST_F(PersistedObjects, LoadFromStorageMergesByTheModes) {
  // Builds a manager with table T: an auto-increment ID, a Name of at most 10 characters, an
  // optional key PK on ID, and the given rows, all accepted.
  auto make = [](std::vector<std::pair<int, const char*>> rows, bool key) {
    auto m = std::make_unique<TQvDatSManager>();
    TQvDatSTable& t = m->Tables().Add("T");
    auto& id = t.Columns().Add("ID", T::dtInt32);
    id.SetAutoIncrement(true);
    t.Columns().Add("Name", T::dtWideString).SetSize(10);
    if (key)
      Cons(t).AddUK("PK", "ID", true);
    for (auto& [k, name] : rows)
      t.Rows().Add(Variant::Array({Variant(k), Variant(name)}));
    t.AcceptChanges();
    return m;
  };
  // Lists the rows in row order as ID=Name, for example "1=uno,5=five".
  auto show = [](const TQvDatSTable& t) {
    std::string out;
    for (TQvDatSRow* r : t.Rows().Items())
      out += (out.empty() ? "" : ",") + r->GetData(0).ToString() + "=" + r->GetData(1).ToString();
    return out;
  };
  // The stored manager holds 1=one and 20=twenty under key PK.
  const std::string stored = Save(*make({{1, "one"}, {20, "twenty"}}, true));
  struct Case {
    DM data;
    MM meta;
    const char* rows;
  };
  // Each destination starts with 1=uno and 5=five. dmNone and dmDataSet leave only the stored
  // rows. dmDataAppend adds the stored rows after the existing ones. dmDataMerge gives ID 1 the
  // stored name, keeps 5 and adds 20.
  const Case cases[] = {
      {DM::dmNone, MM::mmNone, "1=one,20=twenty"},
      {DM::dmDataSet, MM::mmNone, "1=one,20=twenty"},
      {DM::dmDataAppend, MM::mmNone, "1=uno,5=five,1=one,20=twenty"},
      {DM::dmDataMerge, MM::mmNone, "1=one,5=five,20=twenty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.data));
    auto dest = make({{1, "uno"}, {5, "five"}}, true);
    Load(*dest, stored, "BIN", c.data, c.meta);
    TQvDatSTable& t = dest->TableByName("T");
    EXPECT_EQ(show(t), c.rows);
    // The auto-increment counter never stays below a merged value.
    EXPECT_EQ(t.Columns().GetCurrValues(0).ToInt64(), 20);
  }
  // Rows stored without structure merge through a temporary manager shaped as the destination;
  // the stored table name does not matter.
  auto opts = TQvOptionsContainer::Create(nullptr, {}, OptionsClassOf<TQvBottomResourceOptions>(),
                                          OptionsClassOf<TQvBottomUpdateOptions>(),
                                          OptionsClassOf<TQvFetchOptions>());
  auto& res = static_cast<TQvBottomResourceOptions&>(*opts->ResourceOptions());
  // siData stores the rows without the table structure. The same options are passed to Load below.
  res.SetStoreItems({TQvStoreItem::siData});
  auto source = make({{7, "seven"}}, false);
  // The source table is renamed, so the stored name does not match the destination's T.
  source->TableByName("T").SetName("Elsewhere");
  const std::string data_only = Save(*source, "BIN", &res);
  auto dest = make({{1, "uno"}}, true);
  // Merging into key PK leaves 1=uno and adds 7=seven after it.
  Load(*dest, data_only, "BIN", DM::dmDataMerge, MM::mmNone, &res);
  EXPECT_EQ(show(dest->TableByName("T")), "1=uno,7=seven");
  // A structure the destination does not have is refused under mmError.
  TQvDatSManager other;
  other.Tables().Add("T").Columns().Add("Other", T::dtInt32);
  // Stored T has ID and Name while other's T has only Other. Under mmError the load raises and T
  // keeps its single column.
  EXPECT_NE(ErrorOf([&] { Load(other, stored, "BIN", DM::dmDataAppend, MM::mmError); }), "");
  EXPECT_EQ(other.TableByName("T").Columns().Count(), 1);
}

}  // namespace
}  // namespace qv
