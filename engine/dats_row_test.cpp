/*
 * Tests the life of a table row: the states and versions a row passes through on insert, edit,
 * accept, reject and delete, the exact error texts of refused operations, and which operations
 * register the row with the updates journal. SetUp installs a recording journal through the engine
 * hooks, and the factory hands the journal back through a global pointer, so tests can read which
 * rows are registered and in what order. Later groups replace the constraint or relation factory
 * the same way. They test refused deletions, notifications reaching a manager, and nested rows
 * linked through row-set, row and parent-row reference columns. Every fixture destroys its table
 * or manager before it restores the saved hooks, so objects made later use the earlier factories.
 */
#include "engine/dats_row.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "engine/dats_manager.h"
#include "engine/dats_row_list.h"
#include "engine/dats_table.h"
#include "support/exception.h"

namespace qv {
namespace {

using RS = TQvDatSRowState;
using RV = TQvDatSRowVersion;

// A journal that keeps the registered rows in order, as the real chain would.
class RecordingJournal : public UpdatesJournal {
 public:
  // Appends a row, or moves it to the end, and numbers it from `next`. Example: a gets 0 and b
  // gets 1; when a registers again after an edit of an accepted row, it is removed and appended
  // with number 2.
  std::uint32_t RegisterRow(TQvDatSRow& row) override {
    auto it = std::find(rows.begin(), rows.end(), &row);
    if (it != rows.end()) {
      // An inserted row keeps its place and number when it registers again. The test of editing an
      // inserted row checks that it stays ahead of a later insert.
      if (row.RowState() == RS::rsInserted)
        return row.ChangeNumber();
      rows.erase(it);
    }
    rows.push_back(&row);
    row.SetChangeNumber(next++);
    // Counts only new or moved registrations, so a test can compare the count before and after an
    // operation that must register nothing.
    ++registrations;
    return row.ChangeNumber();
  }
  void UnregisterRow(TQvDatSRow& row) override {
    auto it = std::find(rows.begin(), rows.end(), &row);
    if (it != rows.end())
      rows.erase(it);
    // 0xFFFFFFFF is the change number of a row that is not registered, as
    // JournalRegistrationByOperation expects after AcceptChanges.
    row.SetChangeNumber(0xFFFFFFFFu);
  }
  bool HasChanges(const TQvDatSObject*) const override { return !rows.empty(); }
  // The loop ends only if each row's AcceptChanges(true) takes the row out of `rows` through
  // UnregisterRow; rows are accepted from the oldest registration on.
  void AcceptChanges(TQvDatSObject*) override {
    while (!rows.empty())
      rows.front()->AcceptChanges(true);
  }
  // Rejects from the newest registration back to the oldest, again relying on each row
  // unregistering itself.
  void RejectChanges(TQvDatSObject*) override {
    while (!rows.empty())
      rows.back()->RejectChanges(true);
  }
  // Marks every listed row as unregistered and restarts numbering at 0.
  void Clear() override {
    for (TQvDatSRow* r : rows)
      r->SetChangeNumber(0xFFFFFFFFu);
    rows.clear();
    next = 0;
  }

  std::vector<TQvDatSRow*> rows;
  std::uint32_t next = 0;
  int registrations = 0;
};

// Set by the factory to the newest journal, which the table owns; the pointer is valid only while
// that table lives.
RecordingJournal* g_journal = nullptr;

std::unique_ptr<UpdatesJournal> MakeRecordingJournal(TQvDatSObject&) {
  auto j = std::make_unique<RecordingJournal>();
  g_journal = j.get();
  return j;
}

// A table with an integer, a wide string, a read-only string and a memo (blob) column; every
// table made while the fixture lives has a recording journal.
class RowTest : public ::testing::Test {
 protected:
  // journal_ is read from g_journal right after the table is built, so this relies on the table
  // asking the hook for its journal while it is constructed.
  void SetUp() override {
    EngineHooks hooks;
    hooks.new_journal = &MakeRecordingJournal;
    saved_ = ReplaceEngineHooks(hooks);
    table_ = std::make_unique<TQvDatSTable>("T");
    journal_ = g_journal;
    TQvDatSColumnList& c = table_->Columns();
    // Column indexes used by the tests: 0 ID, 1 Name, 2 Code (read-only), 3 Memo.
    c.Add("ID", TQvDataType::dtInt32);
    c.Add("Name", TQvDataType::dtWideString).SetSize(20);
    TQvDatSColumn& ro = c.Add("Code", TQvDataType::dtAnsiString);
    ro.SetSize(10);
    // Adds caReadOnly to the column's attribute set; the other attributes stay as they were.
    ro.SetAttributes(ro.Attributes() + TQvDataAttribute::caReadOnly);
    c.Add("Memo", TQvDataType::dtMemo);
  }
  void TearDown() override {
    // The table goes first, while the hooks that made its journal are still in place.
    table_.reset();
    ReplaceEngineHooks(saved_);
  }

  // An inserted row with ID `id` and Name `name`.
  TQvDatSRow& Insert(int id, const char16_t* name) {
    auto row = table_->NewRow();
    row->SetData(0, Variant(id));
    row->SetData(1, Variant(name));
    // Add takes the row and returns a reference to it in the table, now in the inserted state and
    // registered with the journal.
    return table_->Rows().Add(std::move(row));
  }
  // An unchanged row.
  TQvDatSRow& InsertAccepted(int id, const char16_t* name) {
    TQvDatSRow& r = Insert(id, name);
    // Accepting makes the row unchanged and takes it out of the journal.
    r.AcceptChanges();
    return r;
  }

  EngineHooks saved_;
  std::unique_ptr<TQvDatSTable> table_;
  RecordingJournal* journal_ = nullptr;
};

// Returns the message of an EQvException, or "no error" when fn throws nothing; other exception
// types pass through to the test.
std::string ErrorText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const EQvException& e) {
    return e.what();
  }
  return "no error";
}

// What each version reads (column ID) along a row's life: insert, accept, edit, end edit.
TEST_F(RowTest, VersionsFollowTheStates) {
  struct Expect {
    const char* step;
    RS state;
    // Each field is the ID that version reads, so one line of the table below describes a whole
    // step.
    int def, cur, orig, prev, prop;  // -1: null / no version
  };
  auto value = [](const TQvDatSRow& r, RV v) {
    Variant x = r.GetData(0, v);
    // A missing version and a null value both read as -1 here, which is why HasVersion is checked
    // separately.
    return x.IsNull() ? -1 : x.ToInt32();
  };
  auto check = [&](const TQvDatSRow& r, const Expect& e) {
    SCOPED_TRACE(e.step);
    EXPECT_EQ(r.RowState(), e.state);
    EXPECT_EQ(value(r, RV::rvDefault), e.def);
    EXPECT_EQ(value(r, RV::rvCurrent), e.cur);
    EXPECT_EQ(value(r, RV::rvOriginal), e.orig);
    EXPECT_EQ(value(r, RV::rvPrevious), e.prev);
    EXPECT_EQ(value(r, RV::rvProposed), e.prop);
  };

  auto fresh = table_->NewRow();
  fresh->SetData(0, Variant(1));
  // A detached row has no original version, but its previous and proposed versions still read the
  // written value.
  check(*fresh, {"detached", RS::rsDetached, 1, 1, -1, 1, 1});
  EXPECT_FALSE(fresh->HasVersion(RV::rvOriginal));

  TQvDatSRow& r = table_->Rows().Add(std::move(fresh));
  check(r, {"inserted", RS::rsInserted, 1, 1, -1, 1, -1});
  EXPECT_FALSE(r.HasVersion(RV::rvOriginal));

  r.AcceptChanges();
  check(r, {"accepted", RS::rsUnchanged, 1, 1, 1, 1, -1});

  r.BeginEdit();
  r.SetData(0, Variant(2));
  // While editing, the default and proposed versions read the new value and the current one keeps
  // the old.
  check(r, {"editing", RS::rsEditing, 2, 1, 1, 1, 2});

  r.EndEdit();
  check(r, {"modified", RS::rsModified, 2, 2, 1, 1, -1});

  // Rejecting a modified row brings the original value back into every version.
  r.RejectChanges();
  check(r, {"rejected", RS::rsUnchanged, 1, 1, 1, 1, -1});
}

TEST_F(RowTest, NewRowReadsNullEverywhere) {
  auto row = table_->NewRow();
  // A new row has every column null, including columns with no default.
  for (std::int32_t i = 0; i < table_->Columns().Count(); ++i) {
    EXPECT_TRUE(row->GetData(i).IsNull()) << i;
  }
}

TEST_F(RowTest, CancelEditLeavesRowAndJournalUntouched) {
  TQvDatSRow& r = InsertAccepted(1, u"Ann");
  int registrations = journal_->registrations;
  r.BeginEdit();
  r.SetData(1, Variant(u"Bob"));
  // CancelEdit drops the proposed value and never touches the journal.
  r.CancelEdit();
  EXPECT_EQ(r.RowState(), RS::rsUnchanged);
  EXPECT_EQ(r.GetData(1).ToUnicodeString(), u"Ann");
  EXPECT_EQ(journal_->registrations, registrations);
  EXPECT_TRUE(journal_->rows.empty());
}

TEST_F(RowTest, EndEditWithoutVersionKeepsUnchangedAndRegistersNothing) {
  TQvDatSRow& r = InsertAccepted(1, u"Ann");
  r.BeginEdit();
  r.SetData(1, Variant(u"Bob"));
  // EndEdit(true) keeps the state unchanged and makes the new value the original as well, with no
  // registration.
  r.EndEdit(true);
  EXPECT_EQ(r.RowState(), RS::rsUnchanged);
  EXPECT_EQ(r.GetData(1).ToUnicodeString(), u"Bob");
  EXPECT_EQ(r.GetData(1, RV::rvOriginal).ToUnicodeString(), u"Bob");
  EXPECT_TRUE(journal_->rows.empty());
}

TEST_F(RowTest, EditOfInsertedRowStaysInsertedAndKeepsItsJournalPlace) {
  TQvDatSRow& a = Insert(1, u"Ann");
  TQvDatSRow& b = Insert(2, u"Bob");
  a.BeginEdit();
  a.SetData(1, Variant(u"Amy"));
  a.EndEdit();
  // An edit of an inserted row adds no original version, and the journal check below shows it did
  // not move past b.
  EXPECT_EQ(a.RowState(), RS::rsInserted);
  EXPECT_EQ(a.GetData(1).ToUnicodeString(), u"Amy");
  EXPECT_FALSE(a.HasVersion(RV::rvOriginal));
  ASSERT_EQ(journal_->rows.size(), 2u);
  EXPECT_EQ(journal_->rows[0], &a);
  EXPECT_EQ(journal_->rows[1], &b);
}

TEST_F(RowTest, DeleteByState) {
  // An inserted row leaves at once.
  TQvDatSRow& inserted = Insert(1, u"Ann");
  // An inserted row is removed from the table outright and leaves the journal.
  inserted.Delete();
  EXPECT_EQ(table_->Rows().Count(), 0);
  EXPECT_TRUE(journal_->rows.empty());

  // An unchanged row stays as deleted until accepted or rejected.
  TQvDatSRow& kept = InsertAccepted(2, u"Bob");
  kept.Delete();
  EXPECT_EQ(kept.RowState(), RS::rsDeleted);
  EXPECT_EQ(table_->Rows().Count(), 1);
  EXPECT_EQ(kept.GetData(0).ToInt32(), 2);
  // A deleted row keeps its values, and rejecting brings it back as unchanged; a delete that is
  // then accepted removes it.
  kept.RejectChanges();
  EXPECT_EQ(kept.RowState(), RS::rsUnchanged);
  kept.Delete();
  kept.AcceptChanges();
  EXPECT_EQ(table_->Rows().Count(), 0);
}

TEST_F(RowTest, DeletingAnInsertedRowInEditRemovesItInsteadOfMarkingIt) {
  TQvDatSRow& r = Insert(1, u"Ann");
  r.BeginEdit();
  r.SetData(1, Variant(u"Bob"));
  // The open edit does not stop the removal of an inserted row.
  r.Delete();
  EXPECT_EQ(table_->Rows().Count(), 0);
  EXPECT_TRUE(journal_->rows.empty());
}

TEST_F(RowTest, DeletingAnEditedUnchangedRowKeepsOriginalValues) {
  TQvDatSRow& r = InsertAccepted(1, u"Ann");
  r.BeginEdit();
  r.SetData(1, Variant(u"Bob"));
  r.Delete();
  EXPECT_EQ(r.RowState(), RS::rsDeleted);
  // The deleted row reads the values from before the edit, and rejecting keeps them.
  EXPECT_EQ(r.GetData(1).ToUnicodeString(), u"Ann");
  r.RejectChanges();
  EXPECT_EQ(r.RowState(), RS::rsUnchanged);
  EXPECT_EQ(r.GetData(1).ToUnicodeString(), u"Ann");
}

TEST_F(RowTest, DeleteNotDestroyHandsTheRowBack) {
  TQvDatSRow& r = Insert(1, u"Ann");
  // Delete(true) gives the row back to the caller, detached and with its values, instead of
  // destroying it.
  std::unique_ptr<TQvDatSRow> back = r.Delete(true);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->RowState(), RS::rsDetached);
  EXPECT_EQ(back->GetData(1).ToUnicodeString(), u"Ann");
  EXPECT_EQ(table_->Rows().Count(), 0);
}

TEST_F(RowTest, StateErrorsHaveTheirTexts) {
  struct Case {
    const char* name;
    std::function<void()> fn;
    const char* text;
  };
  TQvDatSRow& unchanged = InsertAccepted(1, u"Ann");
  auto detached = table_->NewRow();
  // The cases run in order on shared rows. The read-only case leaves `unchanged` in an open edit,
  // and the next case cancels it before it tests force write on the detached row.
  const Case cases[] = {
      {"write without edit", [&] { unchanged.SetData(0, Variant(5)); },
       "[Quorvane][DatS]-11. Row is not in editable state"},
      {"begin edit detached", [&] { detached->BeginEdit(); },
       "[Quorvane][DatS]-6. Cannot begin edit row"},
      {"delete detached", [&] { detached->Delete(); }, "[Quorvane][DatS]-8. Cannot delete row"},
      {"read-only in edit",
       [&] {
         unchanged.BeginEdit();
         unchanged.SetData(2, Variant::FromUtf8("x"));
       },
       "[Quorvane][DatS]-12. Column [Code] is read only"},
      {"accept in force write",
       [&] {
         unchanged.CancelEdit();
         detached->BeginForceWrite();
         detached->AcceptChanges();
       },
       "[Quorvane][DatS]-28. Cannot perform operation for row state"},
      {"remove unchanged row", [&] { table_->Rows().RemoveAt(0); },
       "[Quorvane][DatS]-8. Cannot delete row"},
      {"insert twice",
       [&] {
         auto again = table_->NewRow();
         // Marking the new row unchanged makes Add refuse it as a second insert.
         again->SetRowStates(RS::rsUnchanged, RS::rsDetached);
         table_->Rows().Add(std::move(again));
       },
       "[Quorvane][DatS]-13. Cannot insert row into table"},
      {"blob write to plain column", [&] { unchanged.BeginDirectWriteBlob(1, 3); },
       "[Quorvane][DatS]-9. Column [Name] must have blob value"},
  };
  // Each case must throw exactly its text; "no error" in a failure means nothing was thrown.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorText(c.fn), c.text);
  }
  // A failed check leaves the row as it was.
  EXPECT_EQ(unchanged.RowState(), RS::rsUnchanged);
  EXPECT_EQ(table_->Rows().Count(), 1);
}

TEST_F(RowTest, ForceWriteBypassesReadOnly) {
  // A detached row obeys the read-only rule; the loader's force write on it does not.
  auto row = table_->NewRow();
  // The check applies to detached rows too, and only force write gets past it.
  EXPECT_EQ(ErrorText([&] { row->SetData(2, Variant::FromUtf8("no")); }),
            "[Quorvane][DatS]-12. Column [Code] is read only");
  row->BeginForceWrite();
  row->SetData(2, Variant::FromUtf8("abc"));
  row->EndForceWrite();
  // Force write changes neither the state nor the journal.
  EXPECT_EQ(row->RowState(), RS::rsDetached);
  EXPECT_EQ(row->GetData(2).ToString(), "abc");
  TQvDatSRow& r = table_->Rows().Add(std::move(row));
  EXPECT_EQ(r.GetData(2).ToString(), "abc");

  // An unchanged row of the table: refused in an open edit, written under force write, and
  // unchanged afterwards, still a row that can be deleted.
  r.AcceptChanges();
  r.BeginEdit();
  // An open edit still refuses the read-only column, while force write on the same unchanged row
  // succeeds.
  EXPECT_EQ(ErrorText([&] { r.SetData(2, Variant::FromUtf8("no")); }),
            "[Quorvane][DatS]-12. Column [Code] is read only");
  r.CancelEdit();
  r.BeginForceWrite();
  r.SetData(2, Variant::FromUtf8("xyz"));
  r.EndForceWrite();
  EXPECT_EQ(r.RowState(), RS::rsUnchanged);
  EXPECT_EQ(r.GetData(2).ToString(), "xyz");
  EXPECT_TRUE(journal_->rows.empty());
  r.Delete();
  EXPECT_EQ(r.RowState(), RS::rsDeleted);
}

TEST_F(RowTest, NotNullCheckAtInsertAndEditEnd) {
  TQvDatSColumn& id = table_->Columns().ItemsI(0);
  // Removing caAllowNull from the set makes ID required.
  id.SetAttributes(id.Attributes() - TQvDataAttribute::caAllowNull);
  auto row = table_->NewRow();
  EXPECT_EQ(ErrorText([&] { table_->Rows().Add(std::move(row)); }),
            "[Quorvane][DatS]-14. Column [ID] value must be not null");
  // The refused Add leaves the moved-from pointer holding the row.
  ASSERT_NE(row, nullptr);  // the row stays with the caller
  EXPECT_EQ(table_->Rows().Count(), 0);

  TQvDatSRow& r = Insert(1, u"Ann");
  r.BeginEdit();
  r.SetData(0, Variant::Null());
  EXPECT_EQ(ErrorText([&] { r.EndEdit(); }),
            "[Quorvane][DatS]-14. Column [ID] value must be not null");
  // A failed not-null check at EndEdit leaves the edit open, so CancelEdit can still restore ID 1.
  EXPECT_EQ(r.RowState(), RS::rsEditing);  // the edit stays open
  r.CancelEdit();
  EXPECT_EQ(r.GetData(0).ToInt32(), 1);

  // With the table's check off, a row with every column null is accepted.
  table_->SetCheckNotNull(false);
  auto loose = table_->NewRow();
  EXPECT_NO_THROW(table_->Rows().Add(std::move(loose)));
}

TEST_F(RowTest, LocksAndErrors) {
  TQvDatSRow& r = InsertAccepted(1, u"Ann");
  // Unlocking a row that was never locked does not throw.
  EXPECT_NO_THROW(r.DBUnlock());  // never had extra information
  r.DBLock(7);
  EXPECT_EQ(r.DBLockID(), 7u);
  // A second lock fails while the first is held, whatever the new id.
  EXPECT_EQ(ErrorText([&] { r.DBLock(8); }), "[Quorvane][DatS]-40. Record already locked");
  r.DBUnlock();
  EXPECT_EQ(r.DBLockID(), 0u);

  EQvException e(99, "bad row");
  // A row error also marks the table as having errors, and clearing it clears both.
  r.SetRowError(&e);
  EXPECT_TRUE(r.HasErrors());
  EXPECT_TRUE(table_->HasErrors());
  EXPECT_STREQ(r.RowError()->what(), "bad row");
  // The lock was already released above, so this unlock is refused.
  EXPECT_EQ(ErrorText([&] { r.DBUnlock(); }), "[Quorvane][DatS]-41. Record is not locked");
  r.ClearErrors();
  EXPECT_FALSE(r.HasErrors());
  EXPECT_FALSE(table_->HasErrors());

  // Accepting releases a remaining lock.
  r.DBLock(3);
  r.BeginEdit();
  r.SetData(0, Variant(2));
  r.EndEdit();
  r.AcceptChanges();
  EXPECT_EQ(r.DBLockID(), 0u);
}

TEST_F(RowTest, JournalRegistrationByOperation) {
  TQvDatSRow& a = Insert(1, u"Ann");
  // Insert registers the row, accept unregisters it, and an edit followed by delete registers it
  // once more without a duplicate.
  EXPECT_EQ(journal_->rows, std::vector<TQvDatSRow*>{&a});
  a.AcceptChanges();
  EXPECT_TRUE(journal_->rows.empty());
  EXPECT_EQ(a.ChangeNumber(), 0xFFFFFFFFu);

  a.BeginEdit();
  a.SetData(0, Variant(5));
  a.EndEdit();
  EXPECT_EQ(journal_->rows, std::vector<TQvDatSRow*>{&a});
  a.Delete();
  EXPECT_EQ(journal_->rows, std::vector<TQvDatSRow*>{&a});
  // Rejecting at table level undoes both the delete and the edit, restoring ID 1.
  table_->RejectChanges();
  EXPECT_TRUE(journal_->rows.empty());
  EXPECT_EQ(a.RowState(), RS::rsUnchanged);
  EXPECT_EQ(a.GetData(0).ToInt32(), 1);

  // Nothing registers while heavy loading.
  TQvDatSLoadState st;
  // In heavy-loading mode an added row is not registered with the journal.
  table_->BeginLoadData(st, TQvDatSHandleMode::lmHavyLoading);
  auto row = table_->NewRow();
  table_->Rows().Add(std::move(row));
  table_->EndLoadData(st);
  EXPECT_TRUE(journal_->rows.empty());
}

TEST_F(RowTest, ForceChangeMovesBuffers) {
  TQvDatSRow& r = InsertAccepted(4, u"Dan");
  // Forcing the modified state copies the current values into the original version and registers
  // the row.
  r.ForceChange(RS::rsModified);
  EXPECT_EQ(r.RowState(), RS::rsModified);
  EXPECT_EQ(r.GetData(0, RV::rvCurrent).ToInt32(), 4);
  EXPECT_EQ(r.GetData(0, RV::rvOriginal).ToInt32(), 4);
  EXPECT_EQ(journal_->rows, std::vector<TQvDatSRow*>{&r});
}

TEST_F(RowTest, ClearMakesABlankRow) {
  TQvDatSRow& r = InsertAccepted(1, u"Ann");
  // Clear nulls every value. A table row becomes inserted with no original version, while a
  // detached row stays detached.
  r.Clear();
  EXPECT_EQ(r.RowState(), RS::rsInserted);
  EXPECT_TRUE(r.GetData(0).IsNull());
  EXPECT_FALSE(r.HasVersion(RV::rvOriginal));

  auto detached = table_->NewRow();
  detached->SetData(0, Variant(3));
  detached->Clear();
  EXPECT_EQ(detached->RowState(), RS::rsDetached);
  EXPECT_TRUE(detached->GetData(0).IsNull());
}

TEST_F(RowTest, BlobValuesSurviveEditAndReject) {
  TQvDatSRow& r = Insert(1, u"Ann");
  r.BeginEdit();
  // The returned buffer has the requested 5 bytes, and its contents become the value once
  // EndDirectWriteBlob runs.
  std::byte* p = r.BeginDirectWriteBlob(3, 5);
  std::memcpy(p, "hello", 5);
  r.EndDirectWriteBlob(3);
  r.EndEdit();
  r.AcceptChanges();
  EXPECT_EQ(r.GetData(3).ToString(), "hello");

  r.BeginEdit();
  r.SetData(3, Variant::FromAnsi("changed"));
  r.EndEdit();
  EXPECT_EQ(r.GetData(3).ToString(), "changed");
  // After an edit the original version still holds the accepted blob, and rejecting restores it.
  EXPECT_EQ(r.GetData(3, RV::rvOriginal).ToString(), "hello");
  r.RejectChanges();
  EXPECT_EQ(r.GetData(3).ToString(), "hello");

  // A direct write of length 0 stores null.
  r.BeginEdit();
  // A length of 0 gives no buffer and stores null.
  EXPECT_EQ(r.BeginDirectWriteBlob(3, 0), nullptr);
  r.EndDirectWriteBlob(3);
  EXPECT_TRUE(r.GetData(3).IsNull());
  r.CancelEdit();
}

TEST_F(RowTest, ValuesByNameListAndArray) {
  auto row = table_->NewRow();
  // Array elements go to columns by position; the empty third element leaves Code null.
  row->SetValues(Variant::Array({Variant(7), Variant(u"Eve"), Variant()}));
  EXPECT_EQ(row->GetData("ID").ToInt32(), 7);
  EXPECT_TRUE(row->GetData("Code").IsNull());  // empty elements are skipped
  // A semicolon list of names, matched regardless of case, puts the elements into those columns in
  // list order.
  row->SetValues("name;id", Variant::Array({Variant(u"Fay"), Variant(8)}));
  Variant both = row->GetValues("ID;Name");
  ASSERT_EQ(both.ArrayCount(), 2);
  EXPECT_EQ(both.GetElement(0).ToInt32(), 8);
  EXPECT_EQ(both.GetElement(1).ToUnicodeString(), u"Fay");
  // One name gives the plain value rather than an array of one element.
  EXPECT_EQ(row->GetValues("Name").ToUnicodeString(), u"Fay");
  EXPECT_EQ(ErrorText([&] { row->GetData("Nope"); }),
            "[Quorvane][DatS]-2. Object [Nope] is not found");
}

TEST_F(RowTest, CompareColumnVersions) {
  TQvDatSRow& r = InsertAccepted(1, u"Ann");
  r.BeginEdit();
  r.SetData(1, Variant(u"Bob"));
  r.EndEdit();
  // Returns true when the two versions hold equal values, and also when both are null.
  EXPECT_TRUE(r.CompareColumnVersions(0, RV::rvCurrent, RV::rvOriginal));
  EXPECT_FALSE(r.CompareColumnVersions(1, RV::rvCurrent, RV::rvOriginal));
  EXPECT_TRUE(r.CompareColumnVersions(2, RV::rvCurrent, RV::rvOriginal));  // both null
}

// A manager that records the notifications reaching the top of the tree.
class RecordingManager : public TQvDatSManager {
 public:
  // Records each notification kind reaching the manager before passing it on to the base handling.
  void HandleNotification(const TQvDatSNotifyParam& param) override {
    kinds.push_back(param.FKind);
    TQvDatSManager::HandleNotification(param);
  }
  int Count(TQvDatSNotificationKind k) const {
    return static_cast<int>(std::count(kinds.begin(), kinds.end(), k));
  }
  std::vector<TQvDatSNotificationKind> kinds;
};

class CountingCallback : public TableDataCallback {
 public:
  // Records the state passed with each row change, so a test can check the sequence of states.
  void RowChanged(TQvDatSRow&, TQvDatSRowState state) override { states.push_back(state); }
  std::vector<TQvDatSRowState> states;
};

// Constraints that refuse deletions while `refuse` is set.
bool g_refuse_delete = false;
class RefuseDeleteConstraints : public TQvDatSConstraintListBase {
 public:
  using TQvDatSConstraintListBase::TQvDatSConstraintListBase;
  // Refuses only a proposed deletion, and only while the flag is set, throwing error 17 with the
  // constraint name FK_Child.
  void Check(TQvDatSRow&, TQvDatSRowState proposed, TQvDatSCheckTime) override {
    if (g_refuse_delete && proposed == RS::rsDeleted)
      ThrowQvError(kLayersDatS, {"FK_Child", 1}, 17);
  }
};

std::unique_ptr<TQvDatSConstraintListBase> MakeRefuseDelete(TQvDatSTable& t) {
  return std::make_unique<RefuseDeleteConstraints>(&t);
}

// Deleting a row with an open edit: a refused deletion keeps the edit with its values; an
// accepted one marks the row deleted with its values before the edit, in one state change.
TEST(TQvDatSRowNotify, DeleteOfAnEditedRow) {
  using K = TQvDatSNotificationKind;
  EngineHooks hooks;
  hooks.new_constraint_list = &MakeRefuseDelete;
  // The hooks are replaced before the manager is made, so its table gets the refusing constraint
  // list.
  EngineHooks saved = ReplaceEngineHooks(hooks);
  {
    RecordingManager m;
    TQvDatSTable& t = m.Tables().Add("T");
    t.Columns().Add("ID", TQvDataType::dtInt32);
    TQvDatSRow& r = t.Rows().Add(t.NewRow(Variant::Array({Variant(1)})));
    r.AcceptChanges();
    r.BeginEdit();
    r.SetData(0, Variant(7));

    g_refuse_delete = true;
    // The refused delete leaves the edit open with its proposed value 7.
    EXPECT_EQ(ErrorText([&] { r.Delete(); }),
              "[Quorvane][DatS]-17. Cannot process - child rows found. Constraint [FK_Child]");
    g_refuse_delete = false;
    EXPECT_EQ(r.RowState(), RS::rsEditing);
    EXPECT_EQ(r.GetData(0).ToInt32(), 7);

    m.kinds.clear();
    r.Delete();
    EXPECT_EQ(r.RowState(), RS::rsDeleted);
    EXPECT_EQ(r.RowPriorState(), RS::rsUnchanged);
    EXPECT_EQ(r.GetData(0).ToInt32(), 1);
    // The accepted delete closes the edit and marks the row deleted in a single state-change
    // notification.
    EXPECT_EQ(m.Count(K::snRowStateChanged), 1);
    r.RejectChanges();
    EXPECT_EQ(r.RowState(), RS::rsUnchanged);
  }
  // Cleared again outside the scope, so later tests never see deletions refused.
  g_refuse_delete = false;
  ReplaceEngineHooks(saved);
}

TEST(TQvDatSRowNotify, StandardModeNotifiesHeavyLoadingDoesNot) {
  using K = TQvDatSNotificationKind;
  RecordingManager m;
  TQvDatSTable& t = m.Tables().Add("T");
  t.Columns().Add("ID", TQvDataType::dtInt32);
  CountingCallback cb;
  t.AddDataCallback(&cb);
  m.kinds.clear();

  auto row = t.NewRow();
  row->SetData(0, Variant(1));
  TQvDatSRow& r = t.Rows().Add(std::move(row));
  r.AcceptChanges();
  r.BeginEdit();
  r.SetData(0, Variant(2));
  r.EndEdit();
  r.Delete();
  EXPECT_EQ(m.Count(K::snObjectInserted), 1);
  // At least four, since the exact number of state-change notifications is not fixed here.
  EXPECT_GE(m.Count(K::snRowStateChanged), 4);  // accept, begin edit, end edit, delete
  // The data callback sees only the insert, the end of the edit as modified, and the delete.
  EXPECT_EQ(cb.states, (std::vector<RS>{RS::rsInserted, RS::rsModified, RS::rsDeleted}));

  m.kinds.clear();
  cb.states.clear();
  TQvDatSLoadState st;
  t.BeginLoadData(st, TQvDatSHandleMode::lmHavyLoading);
  for (int i = 0; i < 3; ++i)
    t.Rows().Add(t.NewRow());
  t.EndLoadData(st);
  // Heavy loading sends neither manager notifications nor data callbacks.
  EXPECT_TRUE(m.kinds.empty());
  EXPECT_TRUE(cb.states.empty());
  t.RemoveDataCallback(&cb);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// Relations that allow every nesting (the relations unit decides this for real); the "Lines"
// column of "Orders" holds the rows of the table "Lines".
class NestAllRelations : public TQvDatSRelationListBase {
 public:
  using TQvDatSRelationListBase::TQvDatSRelationListBase;
  // Allows any nesting, but only the Lines column of Orders names a nested table.
  bool HasNestedRelation(const TQvDatSTable&, const TQvDatSTable&) const override { return true; }
  TQvDatSTable* NestedTable(const TQvDatSColumn& column) const override {
    if (column.Name() != "Lines" || column.ColumnList()->Owner()->AsTable()->Name() != "Orders")
      return nullptr;
    // Looks up by name at each call, so the answer follows the tables present in the manager at
    // that moment.
    return Tables().FindName("Lines") ? &Tables().TableByName("Lines") : nullptr;
  }
  TQvDatSColumn* NestedParentColumn(const TQvDatSTable& nested) const override {
    if (nested.Name() != "Lines" || !Tables().FindName("Orders"))
      return nullptr;
    return &Tables().TableByName("Orders").Columns().ColumnByName("Lines");
  }

 private:
  // The owner of this relation list is taken to be a manager, as MakeNestAll builds it.
  TQvDatSTableList& Tables() const { return Owner()->AsManager()->Tables(); }
};

std::unique_ptr<TQvDatSRelationListBase> MakeNestAll(TQvDatSManager& m) {
  return std::make_unique<NestAllRelations>(&m);
}

class NestedRowTest : public ::testing::Test {
 protected:
  // The hooks are replaced before the manager is made. Orders columns are 0 ID, 1 Lines (row set)
  // and 2 Main (row); Lines columns are 0 ID and 1 Order (parent row).
  void SetUp() override {
    EngineHooks hooks;
    hooks.new_relation_list = &MakeNestAll;
    saved_ = ReplaceEngineHooks(hooks);
    manager_ = std::make_unique<TQvDatSManager>();
    parent_ = &manager_->Tables().Add("Orders");
    parent_->Columns().Add("ID", TQvDataType::dtInt32);
    parent_->Columns().Add("Lines", TQvDataType::dtRowSetRef);
    parent_->Columns().Add("Main", TQvDataType::dtRowRef);
    child_ = &manager_->Tables().Add("Lines");
    child_->Columns().Add("ID", TQvDataType::dtInt32);
    child_->Columns().Add("Order", TQvDataType::dtParentRowRef);
  }
  void TearDown() override {
    manager_.reset();
    ReplaceEngineHooks(saved_);
  }

  EngineHooks saved_;
  std::unique_ptr<TQvDatSManager> manager_;
  TQvDatSTable* parent_ = nullptr;
  TQvDatSTable* child_ = nullptr;
};

TEST_F(NestedRowTest, InfoBlockHoldsPointerSizeReferences) {
  parent_->UpdateLayout();
  const TQvDatSColumnList& cols = parent_->Columns();
  // The info block adds one pointer-size slot for each of the two reference columns, Lines and
  // Main.
  EXPECT_EQ(cols.InfoSize(), cols.FetchedSize() + 2 * sizeof(void*));

  // Two adjacent references keep their full values.
  TQvDatSRow& p = parent_->Rows().Add(parent_->NewRow());
  auto other = parent_->NewRow();
  p.SetNestedRow(2, other.get());
  EXPECT_EQ(p.GetNestedRow(2), other.get());
  EXPECT_EQ(p.GetNestedRows(1).Count(), 0);
  // Clearing the reference before the test ends keeps p from pointing at `other` after it is
  // destroyed.
  p.SetNestedRow(2, nullptr);
}

TEST_F(NestedRowTest, ColumnsFindTheirNestedTableAndParentColumn) {
  const TQvDatSColumnList& pc = parent_->Columns();
  const TQvDatSColumnList& cc = child_->Columns();
  EXPECT_EQ(pc.ColumnByName("Lines").NestedTable(), child_);
  EXPECT_EQ(pc.ColumnByName("ID").NestedTable(), nullptr);
  EXPECT_EQ(cc.ColumnByName("Order").ParentColumn(), &pc.ColumnByName("Lines"));
  EXPECT_EQ(pc.ColumnByName("ID").ParentColumn(), nullptr);
  child_->UpdateLayout();
  // The parent-row reference column of Lines is found at index 1 once the layout is updated.
  EXPECT_EQ(cc.ParentRowRefCol(), 1);
  EXPECT_EQ(cc.ParentCol(), 1);

  // Outside a manager there are no relations.
  TQvDatSTable alone("Lines");
  alone.Columns().Add("Order", TQvDataType::dtParentRowRef);
  alone.UpdateLayout();
  EXPECT_EQ(alone.Columns().ItemsI(0).ParentColumn(), nullptr);
  EXPECT_EQ(alone.Columns().ParentCol(), -1);
}

TEST_F(NestedRowTest, ParentAndNestedRowsFollowEachOther) {
  TQvDatSRow& p = parent_->Rows().Add(parent_->NewRow());
  auto c = child_->NewRow();
  // Setting the parent on a detached child also adds it to the parent's nested rows.
  c->SetParentRow(&p);
  EXPECT_EQ(c->ParentRow(), &p);
  ASSERT_EQ(p.GetNestedRows(1).Count(), 1);
  EXPECT_EQ(&p.GetNestedRows(1).GetItemsI(0), c.get());

  TQvDatSRow& inserted = child_->Rows().Add(std::move(c));
  EXPECT_EQ(inserted.RowState(), RS::rsInserted);

  auto second = parent_->NewRow();
  // A row already in the table cannot move to another parent.
  EXPECT_EQ(ErrorText([&] { inserted.SetParentRow(second.get()); }),
            "[Quorvane][DatS]-23. Cannot set parent row");

  // A destroyed nested row leaves its parent's list.
  inserted.Delete();
  EXPECT_EQ(p.GetNestedRows(1).Count(), 0);
}

TEST_F(NestedRowTest, NestedErrors) {
  TQvDatSRow& p = parent_->Rows().Add(parent_->NewRow());
  struct Case {
    const char* name;
    std::function<void()> fn;
    const char* text;
  };
  // A Lines row without a parent cannot be inserted; the other cases use a column of the wrong
  // reference kind for the call.
  const Case cases[] = {
      {"insert without parent", [&] { child_->Rows().Add(child_->NewRow()); },
       "[Quorvane][DatS]-13. Cannot insert row into table"},
      {"parent of a plain table", [&] { p.ParentRow(); }, "[Quorvane][DatS]-24. Row is not nested"},
      {"rows of a row column", [&] { p.GetNestedRows(2); },
       "[Quorvane][DatS]-26. Column [Main] is not reference to row set"},
      {"row of a row-set column", [&] { p.GetNestedRow(1); },
       "[Quorvane][DatS]-25. Column [Lines] is not reference to other row"},
      {"value of a row-set column", [&] { p.GetData(1); },
       "[Quorvane][DatS]-22. Cannot read data from or write data to the invariant column "
       "[Lines]. Hint: use properties and methods, like a NestedTable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorText(c.fn), c.text);
  }
}

TEST_F(NestedRowTest, ParentLeavingTheTableTakesItsNestedRowsAlong) {
  TQvDatSRow& p = parent_->Rows().Add(parent_->NewRow());
  for (int id : {1, 2}) {
    auto c = child_->NewRow();
    c->SetData(0, Variant(id));
    c->SetParentRow(&p);
    TQvDatSRow& added = child_->Rows().Add(std::move(c));
    // Only the first line is accepted; the second stays inserted.
    if (id == 1)
      added.AcceptChanges();
  }
  ASSERT_EQ(p.GetNestedRows(1).Count(), 2);
  // The inserted parent leaves the table: its inserted line goes too, the accepted one is
  // marked deleted; none stays behind as a live row without a parent.
  p.Delete();
  ASSERT_EQ(child_->Rows().Count(), 1);
  TQvDatSRow& left = child_->Rows().GetItemsI(0);
  EXPECT_EQ(left.GetData(0).ToInt32(), 1);
  EXPECT_EQ(left.RowState(), RS::rsDeleted);
  EXPECT_EQ(left.ParentRow(), nullptr);
}

TEST_F(NestedRowTest, DestroyingTheParentReleasesNestedRows) {
  auto p = parent_->NewRow();
  auto c = child_->NewRow();
  c->SetParentRow(p.get());
  // Destroying a detached parent unlinks its nested row instead of leaving it pointing at a freed
  // row.
  p.reset();
  EXPECT_EQ(c->ParentRow(), nullptr);
}

}  // namespace
}  // namespace qv
