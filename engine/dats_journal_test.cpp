/*
 * Exercises the update journal through tables, managers and merges. It covers numbering and moving
 * of changed rows, locking, save points, per-owner reject and accept, loaded chains, a table
 * handing its chain to a manager, and a cascade that removes the next row of a backward walk.
 * Fixtures build a table, or a manager with two tables, of ID and Name columns, and the helpers
 * Chain and Rows render journal and rows as strings so each check compares one line. A randomized
 * test checks after each of 800 steps that the chain equals the set of changed rows and that
 * incremental aggregates match fresh ones. Merge tests check error texts, data and delta modes,
 * open edits, error states, auto-increment counters and restructuring.
 */
#include "engine/dats_journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/dats_aggregate.h"
#include "engine/dats_constraint.h"
#include "engine/dats_manager.h"
#include "engine/dats_relation.h"
#include "engine/dats_row.h"
#include "engine/dats_table.h"
#include "engine/dats_view.h"
#include "support/exception.h"
#include "support/expr.h"
#include "support/factory.h"

namespace qv {
namespace {

using DT = TQvDataType;
using RS = TQvDatSRowState;
using DM = TQvMergeDataMode;
using MM = TQvMergeMetaMode;

void SetUpEngine() {
  // Every fixture's SetUp calls this; the static flag runs the registrations once per process, and
  // RegisterJournal runs before any table is made.
  static bool done = false;
  if (done)
    return;
  InitFactories();
  RegisterExpressionParser();
  RegisterViews();
  RegisterConstraints();
  RegisterAggregates();
  RegisterJournal();
  done = true;
}

// Returns the what() text of a std::exception thrown by fn, or the marker string when fn returns
// normally; other exception types propagate.
std::string ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

void MakeColumns(TQvDatSTable& t) {
  t.Columns().Add("ID", DT::dtInt32);
  t.Columns().Add("Name", DT::dtWideString).SetSize(20);
}

// Adding registers the row as inserted. With accept it becomes unchanged and leaves the chain,
// while the counter keeps the number it used.
TQvDatSRow& AddRow(TQvDatSTable& t, int id, const char* name = "x", bool accept = false) {
  TQvDatSRow& r = t.Rows().Add(Variant::Array({Variant(id), Variant(name)}));
  if (accept)
    r.AcceptChanges();
  return r;
}

// A complete, closed edit; after it the row appears in the chain as a change.
void Edit(TQvDatSRow& r, const char* name) {
  r.BeginEdit();
  r.SetData("Name", Variant(name));
  r.EndEdit();
}

// The chain of `j` as "id:number" in chain order, seen by `owner`.
std::string Chain(const UpdatesJournal& j, const TQvDatSObject* owner = nullptr) {
  std::string out;
  // Uses the owner-filtered FirstChange/NextChange, so a null owner lists every row.
  for (TQvDatSRow* r = j.FirstChange(owner); r != nullptr; r = j.NextChange(*r, owner)) {
    out += (out.empty() ? "" : ",") + r->GetData("ID", TQvDatSRowVersion::rvDefault).ToString() +
           ":" + std::to_string(r->ChangeNumber());
  }
  return out;
}

// Every row of the table as "id=name/state" in list order (deleted rows show their original).
std::string Rows(const TQvDatSTable& t) {
  std::string out;
  for (TQvDatSRow* r : t.Rows().Items()) {
    const bool del = r->RowState() == RS::rsDeleted;
    out += (out.empty() ? "" : ",") + r->GetData("ID").ToString() + "=" +
           r->GetData("Name").ToString() + (del ? "/d" : "");
  }
  return out;
}

// Each test gets a fresh table T. J() is its active journal, the table's own here since no manager
// takes part.
class JournalTest : public testing::Test {
 protected:
  void SetUp() override {
    SetUpEngine();
    table_ = std::make_unique<TQvDatSTable>("T");
    MakeColumns(*table_);
  }
  UpdatesJournal& J() { return *table_->ActiveJournal(); }
  std::unique_ptr<TQvDatSTable> table_;
};

TEST_F(JournalTest, NumbersChangesAndMovesARowChangedAgain) {
  TQvDatSRow& a = AddRow(*table_, 1, "a", true);
  TQvDatSRow& b = AddRow(*table_, 2, "b", true);
  TQvDatSRow& c = AddRow(*table_, 3, "c", true);
  // The three adds used numbers 0 to 2, so the counter stands at 3 although accepting took the
  // rows out; Clear then resets it to 0.
  ASSERT_EQ(J().ChangeNumber(), 3u);
  J().Clear();
  Edit(a, "a1");
  Edit(b, "b1");
  c.Delete();
  // a, b and c take 0, 1 and 2. a is modified, so editing it again moves it to the end as 3.
  EXPECT_EQ(Chain(J()), "1:0,2:1,3:2");
  Edit(a, "a2");
  EXPECT_EQ(Chain(J()), "2:1,3:2,1:3");
  // An inserted row keeps its number and place when edited again.
  TQvDatSRow& d = AddRow(*table_, 4, "d");
  Edit(b, "b2");
  Edit(d, "d1");
  // d takes 4 when inserted and keeps it when edited. b was modified, so its second edit moves it
  // to the end as 5.
  EXPECT_EQ(Chain(J()), "3:2,1:3,4:4,2:5");
  EXPECT_EQ(J().GetCount(nullptr), 4);
  EXPECT_EQ(J().LastChange(nullptr), &b);
  // While locked, a changed row keeps its place.
  J().Lock();
  Edit(a, "a3");
  J().Unlock();
  // The edit made under Lock left a at 3 in its place.
  EXPECT_EQ(Chain(J()), "3:2,1:3,4:4,2:5");
  // Deleting an inserted row takes it out; accepting empties the chain.
  d.Delete();
  EXPECT_EQ(Chain(J()), "3:2,1:3,2:5");
  table_->AcceptChanges();
  EXPECT_EQ(Chain(J()), "");
  EXPECT_FALSE(table_->HasChanges());
  // The deleted c is gone once accepted; rows 1 and 2 keep their last names.
  EXPECT_EQ(Rows(*table_), "1=a3,2=b2");
}

TEST_F(JournalTest, SavePointUndoesExactlyTheBatchAndRejectRestoresAll) {
  TQvDatSRow& a = AddRow(*table_, 1, "a", true);
  AddRow(*table_, 2, "b", true);
  TQvDatSRow& m = AddRow(*table_, 3, "c", true);
  Edit(m, "c1");  // before the save point
  // The counter is 4 here (three adds, then c's edit as 3), so the save point rejects every change
  // numbered 4 or more.
  const std::uint32_t sp = J().SavePoint();
  Edit(a, "a1");
  AddRow(*table_, 4, "new");
  // The row at index 1 is b; its deletion is the third change of the batch.
  table_->Rows().GetItemsI(1).Delete();
  EXPECT_EQ(Rows(*table_), "1=a1,2=b/d,3=c1,4=new");
  J().SetSavePoint(sp);
  // The batch is gone; the change before the save point stays.
  EXPECT_EQ(Rows(*table_), "1=a,2=b,3=c1");
  EXPECT_EQ(Chain(J()), "3:3");
  // RejectChanges removes an inserted row and restores a modified row's original values.
  AddRow(*table_, 5, "ins");
  // The new row 5 is removed, and c goes back to its accepted name.
  table_->RejectChanges();
  EXPECT_EQ(Rows(*table_), "1=a,2=b,3=c");
  EXPECT_FALSE(table_->HasChanges());
}

TEST_F(JournalTest, ClearedRowOfTheListIsAnInsertedChange) {
  TQvDatSRow& a = AddRow(*table_, 1, "a", true);
  a.Clear();
  EXPECT_EQ(a.RowState(), RS::rsInserted);
  EXPECT_TRUE(table_->HasChanges());
  // Rejecting an inserted row removes it from the list, leaving none.
  table_->RejectChanges();
  EXPECT_EQ(table_->Rows().Count(), 0);
}

TEST_F(JournalTest, BulkLoadingRegistersNothing) {
  TQvDatSLoadState st;
  table_->BeginLoadData(st, TQvDatSHandleMode::lmHavyLoading);
  for (int i = 0; i < 5; ++i)
    AddRow(*table_, i);
  table_->EndLoadData(st);
  // The counter check shows that the rows added in this mode took no numbers either.
  EXPECT_EQ(J().GetCount(nullptr), 0);
  EXPECT_EQ(J().ChangeNumber(), 0u);
}

// A loaded chain: a row listed twice is skipped, numbers keep their order, and new changes
// are numbered above every loaded one.
TEST_F(JournalTest, LoadedRowsAreCheckedAndNumberingContinuesAboveThem) {
  TQvDatSRow& a = AddRow(*table_, 1, "a");
  TQvDatSRow& b = AddRow(*table_, 2, "b");
  TQvDatSRow& c = AddRow(*table_, 3, "c", true);
  J().Clear();  // as a loader finds them: inserted rows outside the chain
  EXPECT_TRUE(J().AppendLoadedRow(a, 7));
  EXPECT_TRUE(J().AppendLoadedRow(b, 40));
  // a is already linked, so its second listing is refused and a keeps 7. c's number is the
  // unregistered sentinel, so c is refused too.
  EXPECT_FALSE(J().AppendLoadedRow(a, 50));
  EXPECT_FALSE(J().AppendLoadedRow(c, 0xFFFFFFFFu));
  EXPECT_EQ(Chain(J()), "1:7,2:40");
  // The counter follows the largest appended number: 40 + 1.
  EXPECT_EQ(J().ChangeNumber(), 41u);
  J().SetChangeNumber(3);  // never below a registered number
  EXPECT_EQ(J().ChangeNumber(), 41u);
  Edit(c, "c1");
  // c was accepted, so its edit is a fresh registration under 41, above every loaded number.
  EXPECT_EQ(Chain(J()), "1:7,2:40,3:41");
  table_->RejectChanges();
  // a and b were inserted, so rejecting removes them, and c returns to its original name.
  EXPECT_EQ(Rows(*table_), "3=c");
}

// A manager whose journal records the changes of two tables.
class ManagerJournalTest : public testing::Test {
 protected:
  // The registry is switched on before the tables are added, so both tables record into the
  // manager's journal.
  void SetUp() override {
    SetUpEngine();
    manager_ = std::make_unique<TQvDatSManager>();
    manager_->SetUpdatesRegistry(true);
    a_ = &manager_->Tables().Add("A");
    b_ = &manager_->Tables().Add("B");
    MakeColumns(*a_);
    MakeColumns(*b_);
  }
  UpdatesJournal& J() { return *manager_->Updates(); }
  std::unique_ptr<TQvDatSManager> manager_;
  TQvDatSTable* a_ = nullptr;
  TQvDatSTable* b_ = nullptr;
};

TEST_F(ManagerJournalTest, OwnersSeeTheirOwnRowsAndRejectOnlyThose) {
  EXPECT_EQ(a_->ActiveJournal(), &J());
  AddRow(*a_, 1);
  AddRow(*b_, 10);
  AddRow(*a_, 2);
  // One counter numbers the rows of both tables; filtering by a table shows only its rows, with
  // their manager-wide numbers.
  EXPECT_EQ(Chain(J()), "1:0,10:1,2:2");
  EXPECT_EQ(Chain(J(), a_), "1:0,2:2");
  EXPECT_EQ(Chain(J(), b_), "10:1");
  EXPECT_EQ(J().GetCount(manager_.get()), 3);
  // The table's own journal stays empty while the manager's records.
  EXPECT_EQ(a_->Updates()->GetCount(nullptr), 0);
  // Rejecting through a_ touches only a_'s rows; b_'s change keeps the manager with changes.
  a_->RejectChanges();
  EXPECT_EQ(a_->Rows().Count(), 0);
  EXPECT_EQ(b_->Rows().Count(), 1);
  EXPECT_FALSE(a_->HasChanges());
  EXPECT_TRUE(b_->HasChanges());
  EXPECT_TRUE(manager_->HasChanges());
  manager_->AcceptChanges();
  EXPECT_FALSE(manager_->HasChanges());
  EXPECT_EQ(b_->Rows().GetItemsI(0).RowState(), RS::rsUnchanged);
}

TEST_F(ManagerJournalTest, SwitchingTheRegistryWithChangesRaises29) {
  AddRow(*a_, 1);
  // Only the prefix carrying the error number is compared, not the message text.
  EXPECT_EQ(ErrorOf([&] { manager_->SetUpdatesRegistry(false); }).substr(0, 21),
            "[Quorvane][DatS]-29. ");
  manager_->AcceptChanges();
  // Once nothing is pending the switch succeeds, and a_'s rows go to its own journal again, whose
  // counter starts at 0.
  manager_->SetUpdatesRegistry(false);
  EXPECT_EQ(a_->ActiveJournal(), a_->Updates());
  AddRow(*a_, 2);
  EXPECT_EQ(Chain(*a_->Updates()), "2:0");
  EXPECT_EQ(J().GetCount(nullptr), 0);
}

TEST_F(ManagerJournalTest, AJoiningTableHandsItsChainOverInOrder) {
  AddRow(*a_, 1);  // the manager's number 0
  auto t = std::make_unique<TQvDatSTable>("C");
  MakeColumns(*t);
  TQvDatSRow& x = AddRow(*t, 5, "x", true);
  AddRow(*t, 6);
  Edit(x, "x1");
  // In C's own journal: 5 was added as 0 and accepted, 6 inserted as 1, then x's edit as 2.
  ASSERT_EQ(Chain(*t->Updates()), "6:1,5:2");
  TQvDatSTable* c = t.get();
  // Adding C to the manager moves its chain into the manager's journal with the same numbers,
  // after a_'s 0.
  manager_->Tables().Add(std::move(t));
  EXPECT_EQ(Chain(*c->Updates()), "");
  EXPECT_EQ(Chain(J()), "1:0,6:1,5:2");
  // Rejecting C removes 6 and restores x, leaving only a_'s change.
  c->RejectChanges();
  EXPECT_EQ(Rows(*c), "5=x");
  EXPECT_EQ(Chain(J()), "1:0");
}

// Rejecting a parent row cascades to its child rows; the backward walk goes on past a child
// that the cascade took out of the chain right before it.
TEST_F(ManagerJournalTest, BackwardWalkSurvivesACascadeThatRemovesItsNextRow) {
  auto& pk = static_cast<TQvDatSConstraintList&>(a_->Constraints());
  pk.AddUK("PK_A", "ID", true);
  b_->Columns().Add("PID", DT::dtInt32);
  auto& fk = static_cast<TQvDatSConstraintList&>(b_->Constraints()).AddFK("FK", *a_, "ID", "PID");
  // arCascade makes rejecting a parent row reject its child rows as well.
  fk.SetAcceptRejectRule(TQvDatSConstraintARRule::arCascade);
  TQvDatSRow& other = AddRow(*a_, 9, "o", true);
  TQvDatSRow& p = AddRow(*a_, 1, "p", true);
  TQvDatSRow& ch = b_->Rows().Add(Variant::Array({Variant(10), Variant("c"), Variant(1)}));
  ch.AcceptChanges();
  // The edit order gives numbers other < ch < p, so the backward reject reaches p first. p's
  // cascade rejects ch, the walk's next row, and the cursor must step on to other.
  Edit(other, "o1");
  Edit(ch, "c1");
  Edit(p, "p1");
  // The numbers are read back rather than written out, since they depend on the earlier adds and
  // accepts.
  ASSERT_EQ(Chain(J()), "9:" + std::to_string(other.ChangeNumber()) +
                            ",10:" + std::to_string(ch.ChangeNumber()) +
                            ",1:" + std::to_string(p.ChangeNumber()));
  manager_->RejectChanges();
  EXPECT_EQ(Chain(J()), "");
  EXPECT_EQ(Rows(*a_), "9=o,1=p");
  // The child's original name is back, so the cascade did reject it.
  EXPECT_EQ(ch.GetData("Name").ToString(), "c");
}

// Random inserts, edits, deletes, accepts, rejects and save points. After each step the chain
// holds exactly the changed rows, in ascending number order, and the incremental aggregates
// equal a full calculation; rolling back to a save point taken right after an accept gives
// back the rows as they were then.
TEST_F(JournalTest, RandomChangesKeepTheChainEqualToTheChangedRows) {
  table_->Columns().Add("Amount", DT::dtInt32);
  std::mt19937 rng(7031);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // One view groups by Name and one does not, so aggregates are tried at group level 1 and at
  // level 0.
  TQvDatSView& grouped = TQvDatSView::Create(*table_, "", "Name", {});
  TQvDatSView& plain = TQvDatSView::Create(*table_, "", "", {});
  struct Agg {
    TQvDatSView* view;
    const char* expression;
    std::int32_t level;
  };
  const Agg aggs[] = {
      {&plain, "Sum(Amount)", 0}, {&grouped, "Count(*)", 1}, {&grouped, "Sum(Amount)", 1}};
  std::vector<TQvDatSAggregate*> kept;
  for (const Agg& a : aggs)
    kept.push_back(&a.view->Aggregates().Add({}, a.expression, a.level));
  const char* const names[] = {"a", "b", "c"};
  int next_id = 0;
  std::uint32_t sp = 0;
  bool have_sp = false;
  std::string snapshot;
  UpdatesJournal& j = J();
  for (int step = 0; step < 800; ++step) {
    const std::int32_t n = table_->Rows().Count();
    // Below four rows only inserts happen. Otherwise op 0–2 inserts, 3–8 acts on one random row, 9
    // accepts all and takes a save point, 10 rolls back to it when one exists, and 11 (or 10
    // without a save point) rejects all.
    const int op = n < 4 ? 0 : pick(12);
    std::string what;
    if (op <= 2) {
      table_->Rows().Add(
          Variant::Array({Variant(next_id++), Variant(names[pick(3)]), Variant(pick(100))}));
      what = "insert";
    } else if (op <= 8) {
      TQvDatSRow& r = table_->Rows().GetItemsI(pick(n));
      // A deleted row is not edited or deleted again: it gets kind 7 or 8, an accept or a reject,
      // instead.
      const int kind = r.RowState() == RS::rsDeleted ? 7 + pick(2) : op;
      switch (kind) {
        case 3:
        case 4:
          r.BeginEdit();
          r.SetData("Amount", Variant(pick(100)));
          if (pick(2))
            r.SetData("Name", Variant(names[pick(3)]));
          r.EndEdit();
          what = "edit";
          break;
        case 5:
        case 6:
          r.Delete();
          what = "delete";
          break;
        case 7:
          r.AcceptChanges();
          // After a single row is accepted, a rollback would no longer give back the snapshot, so
          // the save point is dropped.
          have_sp = false;
          what = "accept row";
          break;
        default:
          r.RejectChanges();
          what = "reject row";
          break;
      }
    } else if (op == 9) {
      table_->AcceptChanges();
      sp = j.SavePoint();
      snapshot = Rows(*table_);
      have_sp = true;
      what = "accept all, save point";
    } else if (op == 10 && have_sp) {
      j.SetSavePoint(sp);
      what = "back to save point";
    } else {
      table_->RejectChanges();
      what = "reject all";
    }
    SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
    // Only right after a rollback must the rows equal the snapshot taken with the save point.
    if (what == "back to save point") {
      ASSERT_EQ(Rows(*table_), snapshot);
    }
    std::set<const TQvDatSRow*> changed;
    for (TQvDatSRow* r : table_->Rows().Items()) {
      RS s = r->RowState();
      if (s == RS::rsInserted || s == RS::rsDeleted || s == RS::rsModified)
        changed.insert(r);
    }
    std::set<const TQvDatSRow*> chained;
    const TQvDatSRow* prior = nullptr;
    // Each chained row appears once, its back link names the row before it, and numbers ascend and
    // stay below the counter.
    for (TQvDatSRow* r = j.FirstChange(nullptr); r != nullptr; r = j.NextChange(*r, nullptr)) {
      ASSERT_TRUE(chained.insert(r).second);
      ASSERT_EQ(r->PriorChange(), prior);
      if (prior != nullptr) {
        ASSERT_LT(prior->ChangeNumber(), r->ChangeNumber());
      }
      ASSERT_LT(r->ChangeNumber(), j.ChangeNumber());
      prior = r;
    }
    ASSERT_EQ(j.LastChange(nullptr), prior);
    ASSERT_EQ(chained, changed);
    // HasChanges must agree with whether any row is inserted, modified or deleted.
    ASSERT_EQ(table_->HasChanges(), !changed.empty());
    for (std::size_t i = 0; i < std::size(aggs); ++i) {
      TQvDatSView& v = *aggs[i].view;
      TQvDatSAggregate& full = v.Aggregates().Add({}, aggs[i].expression, aggs[i].level);
      for (std::int32_t row = 0; row < v.Rows().Count(); ++row) {
        ASSERT_EQ(kept[i]->GetValue(row).ToString(), full.GetValue(row).ToString())
            << aggs[i].expression << " row " << row;
      }
      v.Aggregates().Remove(full);
    }
  }
}

// A source table "S" and a destination "T", both (ID Int32, Name WideString(20)).
class MergeTest : public testing::Test {
 protected:
  void SetUp() override {
    SetUpEngine();
    dest_ = std::make_unique<TQvDatSTable>("T");
    source_ = std::make_unique<TQvDatSTable>("S");
    MakeColumns(*dest_);
    MakeColumns(*source_);
  }
  // Rows as "id=name/state" with state u, i, m or d.
  static std::string States(const TQvDatSTable& t) {
    std::string out;
    for (TQvDatSRow* r : t.Rows().Items()) {
      const char* s = r->RowState() == RS::rsUnchanged  ? "u"
                      : r->RowState() == RS::rsInserted ? "i"
                      : r->RowState() == RS::rsModified ? "m"
                                                        : "d";
      out += (out.empty() ? "" : ",") + r->GetData("ID").ToString() + "=" +
             r->GetData("Name").ToString() + "/" + s;
    }
    return out;
  }
  std::unique_ptr<TQvDatSTable> dest_;
  std::unique_ptr<TQvDatSTable> source_;
};

TEST_F(MergeTest, ErrorsNameTheTableAndTheCause) {
  source_->Columns().Add("Extra", DT::dtInt32);
  // mmError refuses the source's extra column, and the message names it as S.Extra.
  EXPECT_EQ(ErrorOf([&] { dest_->Merge(source_.get(), DM::dmDataAppend, MM::mmError); }),
            "[Quorvane][DatS]-44. Cannot merge because [S.Extra] does not exist");
  // Index 2 is Extra; with a WideString Extra in the destination, the types no longer match.
  source_->Columns().ItemsI(2).SetDataType(DT::dtInt32);
  dest_->Columns().Add("Extra", DT::dtWideString);
  EXPECT_EQ(ErrorOf([&] { dest_->Merge(source_.get(), DM::dmDataAppend, MM::mmAddOrError); }),
            "[Quorvane][DatS]-44. Cannot merge because [S.Extra] type mismatch");
  // A data merge by key needs a destination key, and none is set yet.
  EXPECT_EQ(ErrorOf([&] { dest_->Merge(source_.get(), DM::dmDataMerge, MM::mmNone); }),
            "[Quorvane][DatS]-44. Cannot merge because [T] no destination key defined");
  dest_->SetPrimaryKey("Name");
  source_->SetPrimaryKey("ID;Name");
  // The two keys differ in their columns, so a delta merge refuses them.
  EXPECT_EQ(ErrorOf([&] { dest_->Merge(source_.get(), DM::dmDeltaMerge, MM::mmUpdate); }),
            "[Quorvane][DatS]-44. Cannot merge because [S] keys are not compatible");
}

TEST_F(MergeTest, DataModesReplaceAppendAndMergeByKey) {
  AddRow(*dest_, 1, "a", true);
  AddRow(*dest_, 2, "b", true);
  AddRow(*dest_, 9, "new");
  AddRow(*source_, 2, "zz", true);
  AddRow(*source_, 3, "c", true);
  AddRow(*source_, 4, "gone", true);
  source_->Rows().GetItemsI(2).Delete();
  TQvDatSTable copy("C");
  MakeColumns(copy);
  AddRow(copy, 7, "z");
  // dmDataSet replaces C's row 7 with the source's rows that are not deleted, all of them
  // unchanged.
  copy.Merge(source_.get(), DM::dmDataSet, MM::mmNone);
  EXPECT_EQ(States(copy), "2=zz/u,3=c/u");
  EXPECT_FALSE(copy.HasChanges());

  dest_->SetPrimaryKey("ID");
  TQvDatSView& by_name = TQvDatSView::Create(*dest_, "", "Name", {});
  dest_->Merge(source_.get(), DM::dmDataMerge, MM::mmNone);
  // The found row takes the source's values as its original ones and stays unchanged; the
  // missing one comes in accepted; the deleted source row is not imported.
  EXPECT_EQ(States(*dest_), "1=a/u,2=zz/u,9=new/i,3=c/u");
  std::string order;
  for (std::int32_t i = 0; i < by_name.Rows().Count(); ++i)
    order += by_name.Rows().GetItemsI(i).GetData("Name").ToString() + " ";
  // The view sorted by Name follows the merge: updated row 2, now zz, moves to the end.
  EXPECT_EQ(order, "a c new zz ");
  EXPECT_EQ(by_name.Find({Variant("zz")}), 3);
  // A deleted source row destroys the unchanged row it finds; an inserted row it finds stays.
  TQvDatSTable del("S");
  MakeColumns(del);
  AddRow(del, 1, "x", true).Delete();
  AddRow(del, 9, "x", true).Delete();
  dest_->Merge(&del, DM::dmDataMerge, MM::mmNone);
  // Row 1 was unchanged and is destroyed; row 9 was inserted and stays.
  EXPECT_EQ(States(*dest_), "2=zz/u,9=new/i,3=c/u");
}

TEST_F(MergeTest, DeltaMergeTakesTheSourceStatesAndKeepsTheJournalInStep) {
  dest_->SetPrimaryKey("ID");
  TQvDatSRow& a = AddRow(*dest_, 1, "a", true);
  AddRow(*dest_, 2, "b", true);
  Edit(a, "a1");  // modified here
  TQvDatSRow& s1 = AddRow(*source_, 1, "a", true);
  TQvDatSRow& s2 = AddRow(*source_, 2, "b", true);
  Edit(s2, "b2");
  AddRow(*source_, 3, "c");
  (void)s1;
  dest_->Merge(source_.get(), DM::dmDeltaMerge, MM::mmNone);
  // Row 1 comes back unchanged and leaves the journal; row 2 becomes modified; row 3 inserted.
  EXPECT_EQ(States(*dest_), "1=a/u,2=b2/m,3=c/i");
  // Row 1 left the chain. Rows 2 and 3 take 3 and 4, after the destination's 0 and 1 (added, then
  // accepted) and 2 (a's edit).
  EXPECT_EQ(Chain(*dest_->Updates()), "2:3,3:4");
  dest_->RejectChanges();
  // Reject restores b's name and removes the inserted row 3.
  EXPECT_EQ(States(*dest_), "1=a/u,2=b/u");
}

// A merge by key onto a row under an open edit gives the edit up and judges the row by the state
// the edit began in: the row is never lost to a later reject.
TEST_F(MergeTest, MergeOntoARowUnderAnOpenEditKeepsTheRow) {
  for (const DM mode : {DM::dmDeltaMerge, DM::dmDataMerge}) {
    SCOPED_TRACE(mode == DM::dmDeltaMerge ? "delta" : "data");
    // SetUp runs again so each mode starts from fresh tables.
    SetUp();
    dest_->SetPrimaryKey("ID");
    TQvDatSRow& a = AddRow(*dest_, 1, "a", true);
    // The edit is left open when the merge runs.
    a.BeginEdit();
    a.SetData("Name", Variant("open"));
    AddRow(*source_, 1, "s");  // inserted in the source
    dest_->Merge(source_.get(), mode, MM::mmNone);
    EXPECT_EQ(a.RowState(), mode == DM::dmDeltaMerge ? RS::rsModified : RS::rsUnchanged);
    dest_->RejectChanges();
    ASSERT_EQ(dest_->Rows().Count(), 1);
    EXPECT_EQ(dest_->Rows().GetItemsI(0).RowState(), RS::rsUnchanged);
  }
}

// A delta merge takes the source row's error, and no error when the source row has none; the
// merge's own view is not left active behind it.
TEST_F(MergeTest, DeltaMergeTakesTheErrorStateAndLeavesNoActiveMergeView) {
  dest_->SetPrimaryKey("ID");
  TQvDatSRow& a = AddRow(*dest_, 1, "a", true);
  EQvException stale(1, "stale");
  // The destination row carries an error before the merge; the source row has none.
  a.SetRowError(&stale);
  AddRow(*source_, 1, "b", true);
  dest_->Merge(source_.get(), DM::dmDeltaMerge, MM::mmNone);
  EXPECT_FALSE(a.HasErrors());
  // The merge's own view, found by name after the merge.
  auto* merge_view = dynamic_cast<TQvDatSView*>(dest_->Views().FindName("_FD_MERGE"));
  ASSERT_NE(merge_view, nullptr);
  EXPECT_FALSE(merge_view->Active());
  EXPECT_NE(merge_view->Creator(), TQvDatSViewCreator::vcUser);
  // A second merge uses it again.
  source_->Rows().GetItemsI(0).Delete();
  dest_->Merge(source_.get(), DM::dmDeltaMerge, MM::mmNone);
  // The deleted source row leaves the destination row deleted.
  EXPECT_EQ(States(*dest_), "1=b/d");
  EXPECT_FALSE(merge_view->Active());
}

// Merged rows carry the source's auto-increment values: the next new row goes past them.
TEST_F(MergeTest, MergedAutoIncrementValuesMoveTheCounterOn) {
  TQvDatSColumn& id = dest_->Columns().ColumnByName("ID");
  id.SetAutoIncrement(true);
  id.SetAutoIncrementSeed(1);
  id.SetAutoIncrementStep(1);
  dest_->Columns().UpdateLayout();
  // Seed 1 and step 1 give the first new row the value 1.
  EXPECT_EQ(dest_->Rows().Add(Variant::Array({})).GetData("ID").ToInt32(), 1);
  AddRow(*source_, 7, "s", true);
  AddRow(*source_, 4, "t", true);
  dest_->Merge(source_.get(), DM::dmDataAppend, MM::mmNone);
  // After merging 7 and 4, the next value goes past the largest, 7, to 8.
  EXPECT_EQ(dest_->Rows().Add(Variant::Array({})).GetData("ID").ToInt32(), 8);
}

TEST_F(MergeTest, AnExtraColumnRestructuresATableWithRowsAndKeepsItsChanges) {
  dest_->SetPrimaryKey("ID");
  AddRow(*dest_, 1, "a", true);
  TQvDatSRow& b = AddRow(*dest_, 2, "b", true);
  Edit(b, "b1");
  AddRow(*dest_, 3, "c");
  source_->Columns().Add("Extra", DT::dtInt32);
  source_->Rows().Add(Variant::Array({Variant(5), Variant("e"), Variant(50)}));
  // mmMerge adds Extra to a destination that already has rows; those rows keep their states and
  // get a null Extra.
  dest_->Merge(source_.get(), DM::dmDeltaAppend, MM::mmMerge);
  ASSERT_EQ(dest_->Columns().Count(), 3);
  EXPECT_EQ(States(*dest_), "1=a/u,2=b1/m,3=c/i,5=e/i");
  EXPECT_TRUE(dest_->Rows().GetItemsI(0).GetData("Extra").IsNull());
  EXPECT_EQ(dest_->Rows().GetItemsI(3).GetData("Extra").ToString(), "50");
  EXPECT_EQ(dest_->PrimaryKey(), "ID");
  // b's edit, row 3 and the merged row 5 are the three changes after restructuring.
  EXPECT_EQ(dest_->Updates()->GetCount(nullptr), 3);
  dest_->RejectChanges();
  EXPECT_EQ(States(*dest_), "1=a/u,2=b/u");
}

TEST(TQvDatSManager, MergeAddsMissingTablesOrRefusesThem) {
  SetUpEngine();
  TQvDatSManager source;
  TQvDatSTable& s = source.Tables().Add("A");
  MakeColumns(s);
  AddRow(s, 1, "a", true);
  TQvDatSManager dest;
  dest.Tables().Add("B");
  // With mmAddOrError, a source table missing in the destination is an error.
  EXPECT_EQ(ErrorOf([&] { dest.Merge(&source, DM::dmDataAppend, MM::mmAddOrError); }),
            "[Quorvane][DatS]-44. Cannot merge because [A] does not exist");
  // mmUpdate leaves out tables the destination lacks; mmAdd then adds A with its rows.
  dest.Merge(&source, DM::dmDataAppend, MM::mmUpdate);
  EXPECT_EQ(dest.Tables().Count(), 1);
  dest.Merge(&source, DM::dmDataAppend, MM::mmAdd);
  ASSERT_EQ(dest.Tables().Count(), 2);
  EXPECT_EQ(Rows(dest.Tables().ItemsI(1)), "1=a");
  // Relations come over when both their tables are there and no such relation exists yet.
  TQvDatSTable& sb = source.Tables().Add("B");
  MakeColumns(sb);
  sb.Columns().Add("AID", DT::dtInt32);
  auto& rels = static_cast<TQvDatSRelationList&>(source.Relations());
  rels.Add("AB", s, "ID", sb, "AID", false, true);
  rels.Add("AB2", s, "ID", sb, "AID", false, false);
  // With no data mode, only metadata is merged: B is added and one relation over its columns
  // arrives.
  dest.Merge(&source, DM::dmNone, MM::mmMerge);
  auto& got = static_cast<TQvDatSRelationList&>(dest.Relations());
  ASSERT_EQ(got.Count(), 1);
  EXPECT_EQ(got.ItemsI(0).Name(), "AB");
  EXPECT_EQ(got.ItemsI(0).ParentTable(), &dest.Tables().ItemsI(1));
  EXPECT_NE(got.ItemsI(0).ChildKeyConstraint(), nullptr);
}

// The source lists the child table, with its foreign key, before its parent.
TEST(TQvDatSManager, MergeAddsAChildTableListedBeforeItsParent) {
  SetUpEngine();
  TQvDatSManager source;
  TQvDatSTable& child = source.Tables().Add("Child");
  MakeColumns(child);
  child.Columns().Add("PID", DT::dtInt32);
  TQvDatSTable& parent = source.Tables().Add("Parent");
  MakeColumns(parent);
  parent.SetPrimaryKey("ID");
  static_cast<TQvDatSConstraintList&>(child.Constraints()).AddFK("FK", parent, "ID", "PID");
  AddRow(parent, 1, "p", true);
  child.Rows().Add(Variant::Array({Variant(5), Variant("c"), Variant(1)})).AcceptChanges();
  TQvDatSManager dest;
  // The child's foreign key names a parent the destination does not have yet, and the merge still
  // succeeds.
  EXPECT_EQ(ErrorOf([&] { dest.Merge(&source, DM::dmDataAppend, MM::mmAdd); }), "<no error>");
  ASSERT_EQ(dest.Tables().Count(), 2);
  EXPECT_EQ(Rows(dest.Tables().ItemsI(0)), "5=c");
  EXPECT_EQ(Rows(dest.Tables().ItemsI(1)), "1=p");
  auto& fk = static_cast<TQvDatSConstraintList&>(dest.Tables().ItemsI(0).Constraints())
                 .ConstraintByName("FK");
  EXPECT_TRUE(fk.ActualEnforce());
  EXPECT_EQ(
      ErrorOf([&] {
        // Parent ID 9 does not exist, so the enforced foreign key refuses the new child row.
        dest.Tables().ItemsI(0).Rows().Add(Variant::Array({Variant(6), Variant("x"), Variant(9)}));
      }).substr(0, 19),
      "[Quorvane][DatS]-16");
}

}  // namespace
}  // namespace qv
