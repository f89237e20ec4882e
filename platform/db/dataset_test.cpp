/*
 * Exercises the dataset framework through VectorDataSet, an in-memory dataset that keeps rows in a
 * vector and answers the framework's record, bookmark and field-data hooks. The dataset tests each
 * build a fresh instance, drive it through public TDataSet calls (navigation, edit, insert,
 * bookmarks, calculated fields, events) and then check both the framework's state and the
 * underlying rows_. A record buffer holds only a calculated area followed by a row index and a
 * bookmark flag, so field values are read from rows_, or from pending_ while inserting, at the
 * moment they are asked for. The last two tests cover name lookup and update hooks in TFieldDefs
 * and TIndexDefs, including their error texts.
 */
#include "platform/db/dataset.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace qv {
namespace {

// A dataset over a vector of (ID, Name) records, enough to drive the framework's ring,
// navigation, editing and bookmarks. Buffer: calculated area, then the record index (int32)
// and the bookmark flag (one byte); an inserted record keeps its values in `pending_`.
class VectorDataSet : public TDataSet {
 public:
  // One row: field number 1 reads and writes id, and any other field number reads and writes name.
  struct Rec {
    std::int32_t id;
    std::u16string name;
  };
  // The name "Vec" is what prefixes every error text, as ErrorsNameTheDataSet expects ("Vec:
  // ...").
  explicit VectorDataSet(std::vector<Rec> rows) : TDataSet(nullptr), rows_(std::move(rows)) {
    SetName("Vec");
  }
  // Close runs here while the derived overrides still exist; called from the base destructor, the
  // virtual Internal* calls would no longer reach this class.
  ~VectorDataSet() override {
    Destroying();
    Close();
  }

  // Public so tests can assert on the stored rows directly.
  std::vector<Rec> rows_;
  // -1 means before the first row (BOF) and rows_.size() means past the last (EOF); valid rows lie
  // between.
  std::int32_t cursor_ = -1;
  // When set, InternalOpen throws after the fields are created, so FailedOpenLeavesItClosed can
  // check that the framework undoes a half-done open.
  bool fail_open_ = false;
  // Values of a record being inserted; they reach rows_ only when InternalPost runs in insert
  // state, so Cancel just leaves them behind.
  Rec pending_{};

 protected:
  // Stored after the calculated area of each record buffer.
  struct Header {
    std::int32_t index;
    TBookmarkFlag flag;
  };
  // Rounds the calculated area up to a multiple of 8 so the header is aligned; with
  // CalcFieldsSize() 5 the header starts at byte 8.
  std::size_t HeaderOffset() const {
    return (static_cast<std::size_t>(CalcFieldsSize()) + 7) & ~7u;
  }
  Header& Hdr(std::byte* b) const { return *reinterpret_cast<Header*>(b + HeaderOffset()); }
  const Header& Hdr(const std::byte* b) const {
    return *reinterpret_cast<const Header*>(b + HeaderOffset());
  }
  // Add numbers the definitions 1 and 2, which GetFieldData and SetFieldData use to pick id or
  // name; Name's size 10 is what cuts posted names.
  void InternalInitFieldDefs() override {
    FieldDefs().Clear();
    FieldDefs().Add("ID", TFieldType::ftInteger);
    FieldDefs().Add("Name", TFieldType::ftWideString, 10);
  }
  // The failure comes after fields are created and bound, so the test sees the framework remove
  // them again (Fields().Count() is 0 after the throw).
  void InternalOpen() override {
    InitFieldDefsFromHook();
    CreateFields();
    BindFields(true);
    if (fail_open_)
      DatabaseError("open failed", this);
    // A bookmark is just the 4-byte row index.
    SetBookmarkSize(sizeof(std::int32_t));
    cursor_ = -1;
  }
  void InternalClose() override {
    BindFields(false);
    // Only fields the framework created itself are destroyed; persistent fields added before Open
    // survive Close, as CalculatedFieldsLiveInTheirBufferArea checks.
    if (DefaultFields())
      DestroyFields();
  }
  bool IsCursorOpen() const override { return true; }
  std::size_t RecordBufferSize() const override { return HeaderOffset() + sizeof(Header); }
  // Moves the cursor for Next/Prior, leaves it for any other mode, then reports the row. With 5
  // rows and the cursor at 4, gmNext gives 5 and grEOF; a further gmNext keeps 5, so the cursor
  // never runs past either end.
  TGetResult GetRecord(std::byte* buffer, TGetMode mode, bool) override {
    const auto n = static_cast<std::int32_t>(rows_.size());
    if (mode == TGetMode::gmNext)
      cursor_ = cursor_ + 1 < n ? cursor_ + 1 : n;
    else if (mode == TGetMode::gmPrior)
      cursor_ = cursor_ >= 0 ? cursor_ - 1 : -1;
    if (cursor_ >= n)
      return TGetResult::grEOF;
    if (cursor_ < 0)
      return TGetResult::grBOF;
    // The buffer remembers which row it shows, so later field reads and InternalSetToRecord can
    // find it again.
    Hdr(buffer) = {cursor_, TBookmarkFlag::bfCurrent};
    // Fills this buffer's calculated area, which is where OnCalcFields values are kept.
    GetCalcFields(buffer);
    return TGetResult::grOK;
  }
  // Puts the cursor before row 0; a gmNext fetch from here returns row 0.
  void InternalFirst() override { cursor_ = -1; }
  // Puts the cursor past the last row; a gmPrior fetch from here returns the last row.
  void InternalLast() override { cursor_ = static_cast<std::int32_t>(rows_.size()); }
  // Realigns the cursor with the row a buffer shows, since the ring may hold rows fetched ahead of
  // the current one.
  void InternalSetToRecord(std::byte* buffer) override { cursor_ = Hdr(buffer).index; }
  TBookmarkFlag GetBookmarkFlag(const std::byte* b) const override { return Hdr(b).flag; }
  void SetBookmarkFlag(std::byte* b, TBookmarkFlag f) override { Hdr(b).flag = f; }
  void GetBookmarkData(const std::byte* b, std::span<std::byte> d) const override {
    std::memcpy(d.data(), &Hdr(b).index, 4);
  }
  void SetBookmarkData(std::byte* b, std::span<const std::byte> d) override {
    std::memcpy(&Hdr(b).index, d.data(), 4);
  }
  // Sets the cursor to the bookmarked row index; BookmarksReturnToTheirRecord expects an empty
  // bookmark to raise EDatabaseError instead.
  void InternalGotoBookmark(std::span<const std::byte> bm) override {
    std::memcpy(&cursor_, bm.data(), 4);
  }
  // Starts every new record with id 0 and an empty name; OnNewRecord then fills it in insert
  // state.
  void InternalInsert() override { pending_ = Rec{0, u""}; }
  // Edits already wrote into rows_ through SetFieldData, so only an insert has work left: append
  // pending_ and make it the current row, which is why ID reads 99 after the post.
  void InternalPost() override {
    if (State() == TDataSetState::dsInsert) {
      rows_.push_back(pending_);
      cursor_ = static_cast<std::int32_t>(rows_.size()) - 1;
    }
  }
  // Later rows shift down one place, so the cursor now indexes the next row: deleting ID 1 leaves
  // ID 2 current.
  void InternalDelete() override { rows_.erase(rows_.begin() + cursor_); }
  // Insert state reads pending_, calculated-fields state reads the row of CalcBuffer, any other
  // state the row of ActiveBuffer; nullptr with no active buffer, which makes the field read as
  // null. The const_cast lets SetFieldData write through the same lookup.
  Rec* CurrentRec() const {
    if (State() == TDataSetState::dsInsert)
      return const_cast<Rec*>(&pending_);
    std::byte* b = State() == TDataSetState::dsCalcFields ? CalcBuffer() : ActiveBuffer();
    if (b == nullptr)
      return nullptr;
    return const_cast<Rec*>(&rows_[static_cast<std::size_t>(Hdr(b).index)]);
  }
  // Calculated fields come from the buffer area; id copies at most 4 bytes; name copies at most
  // out.size()/2 - 1 units and always writes a terminator, so a 22-byte out takes up to 10 units.
  bool GetFieldData(const TField& field, std::span<std::byte> out) const override {
    if (field.IsCalcArea())
      return ReadCalcField(State() == TDataSetState::dsCalcFields ? CalcBuffer() : ActiveBuffer(),
                           field, out);
    Rec* r = CurrentRec();
    if (r == nullptr)
      return false;
    if (field.FieldNo() == 1) {
      std::memcpy(out.data(), &r->id, std::min<std::size_t>(4, out.size()));
    } else {
      const std::size_t units = std::min(r->name.size(), out.size() / 2 - 1);
      std::memcpy(out.data(), r->name.data(), units * 2);
      std::memset(out.data() + units * 2, 0, 2);
    }
    return true;
  }
  // Calculated fields are written into CalcBuffer in any state; data fields need edit or insert
  // state, else "Dataset not in edit or insert mode".
  void SetFieldData(TField& field, const std::byte* data, std::size_t length) override {
    if (field.IsCalcArea()) {
      WriteCalcField(CalcBuffer(), field, data, length);
      return;
    }
    if (State() != TDataSetState::dsEdit && State() != TDataSetState::dsInsert)
      DatabaseError(kSNotEditing, this);
    Rec* r = CurrentRec();
    if (field.FieldNo() == 1) {
      std::memcpy(&r->id, data, 4);
    } else {
      // Takes length/2 units, cuts at the first zero unit, then keeps at most field.Size() units:
      // "a name longer than ten" becomes "a name lon".
      std::u16string s(length / 2, u'\0');
      std::memcpy(s.data(), data, s.size() * 2);
      s.resize(std::char_traits<char16_t>::length(s.c_str()));
      r->name = s.substr(0, static_cast<std::size_t>(field.Size()));
    }
    // EditInsertPostCancelDelete expects Modified() to be true after this.
    FieldChanged(field);
  }
};

// IDs 1 to 5 with one-letter names.
std::vector<VectorDataSet::Rec> FiveRows() {
  return {{1, u"a"}, {2, u"b"}, {3, u"c"}, {4, u"d"}, {5, u"e"}};
}

// Collects every ID from the first row on; the dataset is left at EOF.
std::vector<std::int32_t> WalkIds(TDataSet& ds) {
  std::vector<std::int32_t> ids;
  for (ds.First(); !ds.Eof(); ds.Next())
    ids.push_back(ds.FieldByName("ID").AsInteger());
  return ids;
}

// Ring sizes from 1 up to more buffers than rows must all give the same walk in both directions.
TEST(TDataSet, NavigatesWithEveryRingSize) {
  for (std::int32_t buffers : {1, 2, 3, 7}) {
    SCOPED_TRACE(buffers);
    VectorDataSet ds(FiveRows());
    ds.SetBufferCount(buffers);
    ds.Open();
    EXPECT_TRUE(ds.Bof());
    EXPECT_EQ(WalkIds(ds), (std::vector<std::int32_t>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(ds.Eof());
    ds.Last();
    EXPECT_EQ(ds.FieldByName("ID").AsInteger(), 5);
    std::vector<std::int32_t> back;
    while (!ds.Bof()) {
      back.push_back(ds.FieldByName("ID").AsInteger());
      ds.Prior();
    }
    EXPECT_EQ(back, (std::vector<std::int32_t>{5, 4, 3, 2, 1}));
    ds.First();
    // From ID 1 three steps reach ID 4.
    EXPECT_EQ(ds.MoveBy(3), 3);
    EXPECT_EQ(ds.FieldByName("ID").AsInteger(), 4);
    // From ID 4 only one step is possible before EOF, so 1 comes back; at EOF ID 5 stays current,
    // so moving back two lands on ID 3.
    EXPECT_EQ(ds.MoveBy(10), 1);
    EXPECT_TRUE(ds.Eof());
    EXPECT_EQ(ds.MoveBy(-2), -2);
    EXPECT_EQ(ds.FieldByName("ID").AsInteger(), 3);
  }
}

// With no rows the field has no current record and reads as null, and there is no bookmark to
// take.
TEST(TDataSet, EmptyDataSetIsBothBofAndEof) {
  VectorDataSet ds({});
  ds.Open();
  EXPECT_TRUE(ds.Bof());
  EXPECT_TRUE(ds.Eof());
  EXPECT_TRUE(ds.IsEmpty());
  EXPECT_TRUE(ds.FieldByName("ID").IsNull());
  EXPECT_TRUE(ds.GetBookmark().empty());
}

TEST(TDataSet, BookmarksReturnToTheirRecord) {
  VectorDataSet ds(FiveRows());
  ds.SetBufferCount(3);
  ds.Open();
  // From the first row three steps reach ID 4, whose bookmark holds index 3.
  ds.MoveBy(3);
  TBookmark bm = ds.GetBookmark();
  ds.First();
  ds.GotoBookmark(bm);
  EXPECT_EQ(ds.FieldByName("ID").AsInteger(), 4);
  EXPECT_THROW(ds.GotoBookmark({}), EDatabaseError);
}

// Every text starts with the dataset's name "Vec" followed by the framework message.
TEST(TDataSet, ErrorsNameTheDataSet) {
  VectorDataSet ds(FiveRows());
  try {
    ds.First();
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Vec: Cannot perform this operation on a closed dataset");
  }
  ds.Open();
  try {
    ds.FieldByName("Contact");
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Vec: Field 'Contact' not found");
  }
  try {
    ds.FieldByName("ID").SetAsInteger(9);
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Vec: Dataset not in edit or insert mode");
  }
  // The dataset is open, so requiring it inactive throws.
  EXPECT_THROW(ds.CheckInactive(), EDatabaseError);
  try {
    ds.SetKey();
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Vec: No index currently active");
  }
}

// A throwing InternalOpen must leave no fields, no AfterOpen call and the inactive state, and the
// same object must open once the cause is gone.
TEST(TDataSet, FailedOpenLeavesItClosed) {
  VectorDataSet ds(FiveRows());
  ds.fail_open_ = true;
  int after_open = 0;
  ds.AfterOpen = [&](TDataSet&) { ++after_open; };
  EXPECT_THROW(ds.Open(), EDatabaseError);
  EXPECT_FALSE(ds.Active());
  EXPECT_EQ(ds.State(), TDataSetState::dsInactive);
  EXPECT_EQ(ds.Fields().Count(), 0);
  EXPECT_EQ(after_open, 0);
  ds.fail_open_ = false;
  ds.Open();
  EXPECT_TRUE(ds.Active());
}

TEST(TDataSet, EditInsertPostCancelDelete) {
  VectorDataSet ds(FiveRows());
  ds.SetBufferCount(2);
  std::vector<std::string> events;
  ds.BeforePost = [&](TDataSet&) { events.push_back("BeforePost"); };
  ds.AfterCancel = [&](TDataSet&) { events.push_back("AfterCancel"); };
  // Runs in insert state, so the write lands in pending_.
  ds.OnNewRecord = [&](TDataSet& d) { d.FieldByName("ID").SetAsInteger(99); };
  ds.Open();
  ds.Next();
  // Edit at the second row, ID 2.
  ds.Edit();
  EXPECT_EQ(ds.State(), TDataSetState::dsEdit);
  ds.FieldByName("Name").SetAsString("bee");
  EXPECT_TRUE(ds.Modified());
  ds.Post();
  EXPECT_EQ(ds.rows_[1].name, u"bee");
  EXPECT_EQ(ds.FieldByName("ID").AsInteger(), 2);

  ds.Append();
  EXPECT_EQ(ds.FieldByName("ID").AsInteger(), 99);
  // Cancel drops pending_ without touching rows_, and fires AfterCancel.
  ds.Cancel();
  EXPECT_EQ(ds.rows_.size(), 5u);
  ds.Append();
  ds.FieldByName("Name").SetAsString("a name longer than ten");
  ds.Post();
  ASSERT_EQ(ds.rows_.size(), 6u);
  EXPECT_EQ(ds.rows_[5].name, u"a name lon");
  EXPECT_EQ(ds.FieldByName("ID").AsInteger(), 99);

  ds.First();
  ds.Delete();
  EXPECT_EQ(ds.FieldByName("ID").AsInteger(), 2);
  EXPECT_EQ(WalkIds(ds), (std::vector<std::int32_t>{2, 3, 4, 5, 99}));
  // BeforePost fires for both posts and AfterCancel once between them; OnNewRecord writes no
  // event.
  EXPECT_EQ(events, (std::vector<std::string>{"BeforePost", "AfterCancel", "BeforePost"}));
}

// Leaving an edited record posts it only when a field changed; otherwise the edit is cancelled
// without BeforePost.
TEST(TDataSet, CheckBrowseModePostsOnlyModifiedEdits) {
  VectorDataSet ds(FiveRows());
  int posts = 0;
  ds.BeforePost = [&](TDataSet&) { ++posts; };
  ds.Open();
  ds.Edit();
  ds.Next();  // unmodified: cancelled
  EXPECT_EQ(posts, 0);
  ds.Edit();
  ds.FieldByName("ID").SetAsInteger(20);
  ds.Next();  // modified: posted
  EXPECT_EQ(posts, 1);
  // The second edit happened on row 1, where the first Next left the cursor.
  EXPECT_EQ(ds.rows_[1].id, 20);
}

// Persistent fields are added before Open: ID and a calculated Twice that OnCalcFields fills for
// each fetched record.
TEST(TDataSet, CalculatedFieldsLiveInTheirBufferArea) {
  VectorDataSet ds(FiveRows());
  ds.SetBufferCount(3);
  auto calc = std::make_unique<TIntegerField>(&ds);
  calc->SetFieldName("Twice");
  calc->SetFieldKind(TFieldKind::fkCalculated);
  auto id = std::make_unique<TIntegerField>(&ds);
  id->SetFieldName("ID");
  ds.Fields().Add(std::move(id));
  ds.Fields().Add(std::move(calc));
  ds.OnCalcFields = [](TDataSet& d) {
    d.FieldByName("Twice").SetAsInteger(d.FieldByName("ID").AsInteger() * 2);
  };
  ds.Open();
  std::vector<std::int32_t> twice;
  for (ds.First(); !ds.Eof(); ds.Next())
    twice.push_back(ds.FieldByName("Twice").AsInteger());
  EXPECT_EQ(twice, (std::vector<std::int32_t>{2, 4, 6, 8, 10}));
  // With 5 bytes of calculated area, HeaderOffset puts the row header at byte 8.
  EXPECT_EQ(ds.CalcFieldsSize(), 5);
  // Persistent fields stay after close.
  ds.Close();
  EXPECT_EQ(ds.Fields().Count(), 2);
}

// A semicolon list, with or without spaces, reads as an array in list order; a single name reads
// as one value.
TEST(TDataSet, FieldValuesTakeOneNameOrAList) {
  VectorDataSet ds(FiveRows());
  ds.Open();
  EXPECT_EQ(ds.FieldValues("ID").ToInt32(), 1);
  Variant both = ds.FieldValues("ID; Name");
  ASSERT_EQ(both.ArrayCount(), 2);
  EXPECT_EQ(both.GetElement(1).ToString(), "a");
  ds.Edit();
  ds.SetFieldValues("ID;Name", Variant::Array({Variant(7), Variant("g")}));
  ds.Post();
  EXPECT_EQ(ds.rows_[0].id, 7);
  EXPECT_EQ(ds.rows_[0].name, u"g");
}

// Moves while controls are disabled raise no data events; enabling them sends a single one.
TEST(TDataSet, DisabledControlsHearOneChangeAtTheEnd) {
  VectorDataSet ds(FiveRows());
  ds.Open();
  int events = 0;
  ds.OnDataEvent = [&](TDataSet&, TDataEvent, std::intptr_t) { ++events; };
  ds.DisableControls();
  ds.Next();
  ds.Next();
  EXPECT_EQ(events, 0);
  ds.EnableControls();
  EXPECT_EQ(events, 1);
}

// Find and IndexOf ignore case; Flat lists ID, Addr and then Addr's child City; Update calls the
// hook only while the list is out of date, so the second call after SetUpdated(true) does nothing.
TEST(TFieldDefs, NamesCompareWithoutCaseAndChildrenFlatten) {
  TFieldDefs defs;
  defs.Add("ID", TFieldType::ftInteger);
  TFieldDef& adt = defs.Add("Addr", TFieldType::ftADT);
  adt.ChildDefs().AddFieldDef("City", TFieldType::ftWideString, 20, 3);
  EXPECT_EQ(defs.Find("addr"), &adt);
  EXPECT_EQ(defs.IndexOf("id"), 0);
  std::vector<TFieldDef*> flat = defs.Flat();
  ASSERT_EQ(flat.size(), 3u);
  EXPECT_EQ(flat[2]->Name(), "City");
  EXPECT_EQ(flat[2]->Parent(), &adt);
  int updates = 0;
  defs.SetUpdateHook([&] { ++updates; });
  defs.Update();
  defs.SetUpdated(true);
  defs.Update();
  EXPECT_EQ(updates, 1);
}

// Index names compare without case, and the texts carry no prefix because the lists have no
// component; GetIndexForFields matches "name" against "Name;ID" only up to the ';' and only when
// the case option agrees.
TEST(TIndexDefs, RejectsDuplicateNamesAndFindsByFields) {
  TIndexDefs defs;
  defs.Add("ByName", "Name;ID", {});
  try {
    defs.Add("BYNAME", "ID", {});
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Duplicate index name 'BYNAME'");
  }
  try {
    defs.Find("Other");
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Index 'Other' not found");
  }
  EXPECT_NE(defs.GetIndexForFields("name", false), nullptr);
  EXPECT_EQ(defs.GetIndexForFields("Nam", false), nullptr);
  EXPECT_EQ(defs.GetIndexForFields("Name", true), nullptr);
}

}  // namespace
}  // namespace qv
