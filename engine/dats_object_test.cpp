/*
 * Unit tests for the DatS object layer. They cover named lists that give unnamed items unique
 * names and look names up without regard to case, notifications that rise from a list to its
 * owner, notification locks, nested bulk updates, capacity growth, moves, and copying or moving
 * items between lists. Two small classes record what reaches them: Item, an item that is placed in
 * lists, and Top, an owner that collects the kinds and texts of the notifications that rise to it.
 * Most tests compare those records, or error texts captured by ErrorText, with expected values.
 */
#include "engine/dats_object.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/exception.h"

namespace qv {
namespace {

// A named test object that records what reaches it.
class Item : public TQvDatSNamedObject {
 public:
  // The class name given to the base is what DefaultName turns into "ItemForTest", the first name
  // an unnamed Item gets in a list.
  Item() : TQvDatSNamedObject("TQvDatSItemForTest") {}
  explicit Item(std::string_view name) : Item() { SetName(name); }
  std::string_view ClassName() const override { return "TQvDatSItemForTest"; }
  // Returns a fresh, unnamed Item of the same class.
  std::unique_ptr<TQvDatSObject> NewInstance() const override { return std::make_unique<Item>(); }
  void HandleNotification(const TQvDatSNotifyParam& p) override { seen.push_back(p.FKind); }
  // Keeps the owner reported to the removed hook; the test below expects the list's owner there,
  // not the list itself.
  void DoListRemoved(TQvDatSObject* owner) override { removed_from_owner = owner; }

  std::vector<TQvDatSNotificationKind> seen;
  TQvDatSObject* removed_from_owner = nullptr;
};

// The top of a small tree: records what rises to it.
class Top : public TQvDatSObject {
 public:
  void HandleNotification(const TQvDatSNotifyParam& p) override {
    kinds.push_back(p.FKind);
    texts.emplace_back(p.FText);
  }
  std::vector<TQvDatSNotificationKind> kinds;
  std::vector<std::string> texts;
};

using K = TQvDatSNotificationKind;

// Returns the message of the EQvException that f throws, or "(no error)" when it returns normally;
// any other exception type passes through to the test.
std::string ErrorText(const std::function<void()>& f) {
  try {
    f();
  } catch (const EQvException& e) {
    return e.what();
  }
  return "(no error)";
}

// The prefix is matched without regard to case and dropped: "TQvDatSColumn" gives "Column". Names
// without the prefix, and names too short to keep anything after it, are returned unchanged.
TEST(TQvDatSNamedObject, DefaultNameDropsThePrefix) {
  EXPECT_EQ(TQvDatSNamedObject::DefaultName("TQvDatSColumn"), "Column");
  EXPECT_EQ(TQvDatSNamedObject::DefaultName("TQvDatSView"), "View");
  EXPECT_EQ(TQvDatSNamedObject::DefaultName("tqvdatsTable"), "Table");
  EXPECT_EQ(TQvDatSNamedObject::DefaultName("TQvDatSAB"), "TQvDatSAB");  // shorter than 10
  EXPECT_EQ(TQvDatSNamedObject::DefaultName("TSomethingElse"), "TSomethingElse");
}

// The first unnamed item takes the default name, and later ones add "_1", "_2". A rename that
// differs from a taken name only in case is rejected with error -1.
TEST(TQvDatSNamedList, UnnamedItemsGetUniqueNames) {
  TQvDatSNamedList list(nullptr);
  for (int i = 0; i < 3; ++i)
    list.Add(std::make_unique<Item>());
  EXPECT_EQ(list.ItemsI(0).Name(), "ItemForTest");
  EXPECT_EQ(list.ItemsI(1).Name(), "ItemForTest_1");
  EXPECT_EQ(list.ItemsI(2).Name(), "ItemForTest_2");
  EXPECT_EQ(ErrorText([&] { list.ItemsI(2).SetName("itemfortest"); }),
            "[Quorvane][DatS]-1. Name [itemfortest] is duplicated in the list");
  EXPECT_EQ(list.ItemsI(2).Name(), "ItemForTest_2");  // the old name stays
  EXPECT_EQ(list.IndexOfName("ITEMFORTEST_2"), 2);
}

// Folding goes beyond ASCII: "äRGER" finds "Ärger", and full folding lets "STRASSE" find "Straße".
// A failed duplicate Add leaves the count at 2.
TEST(TQvDatSNamedList, LookupIsCaseInsensitiveBeyondAscii) {
  TQvDatSNamedList list(nullptr);
  list.Add(
      std::make_unique<Item>("Stra\xC3\x9F"
                             "e"));                  // Straße
  list.Add(std::make_unique<Item>("\xC3\x84rger"));  // Ärger
  EXPECT_EQ(list.IndexOfName("\xC3\xA4RGER"), 1);    // äRGER
  EXPECT_EQ(list.IndexOfName("STRASSE"), 0);         // full case folding
  EXPECT_EQ(list.IndexOfName("Strasse_"), -1);
  EXPECT_EQ(ErrorText([&] { list.ItemByName("Nope"); }),
            "[Quorvane][DatS]-2. Object [Nope] is not found");
  EXPECT_EQ(ErrorText([&] { list.RemoveByName("Nope"); }),
            "[Quorvane][DatS]-2. Object [Nope] is not found");
  EXPECT_EQ(ErrorText([&] { list.Add(std::make_unique<Item>("\xC3\xA4rger")); }),
            "[Quorvane][DatS]-1. Name [\xC3\xA4rger] is duplicated in the list");
  EXPECT_EQ(list.Count(), 2);
}

// The name index follows a rename: the old name is freed at once, PrevName keeps it, and another
// item may take it. BuildUniqueName adds "_1" to a name that is taken in any case and returns a
// free name as it is.
TEST(TQvDatSNamedList, IndexFollowsRenamesAndRemovals) {
  TQvDatSNamedList list(nullptr);
  list.Add(std::make_unique<Item>("A"));
  list.Add(std::make_unique<Item>("B"));
  list.ItemsI(0).SetName("C");
  EXPECT_EQ(list.IndexOfName("A"), -1);
  EXPECT_EQ(list.IndexOfName("c"), 0);
  EXPECT_EQ(list.ItemsI(0).PrevName(), "A");
  list.ItemsI(1).SetName("A");  // the freed name can be taken
  list.RemoveByName("C");
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(list.IndexOfName("a"), 0);
  EXPECT_EQ(list.BuildUniqueName("a"), "a_1");
  EXPECT_EQ(list.BuildUniqueName("Z"), "Z");
}

// The name-change notification carries the previous name ("A") as its text.
TEST(TQvDatSList, NotificationsRiseToTheTop) {
  Top top;
  TQvDatSNamedList list(&top);
  auto owned = std::make_unique<Item>("A");
  Item& item = *owned;
  list.Add(std::move(owned));
  item.SetName("B");
  // Extract hands ownership back, so the item stays alive for the checks that follow.
  auto back = list.Extract(item);
  EXPECT_EQ(item.removed_from_owner, &top);  // the removed hook gets the list's owner
  EXPECT_EQ(item.Owner(), nullptr);
  // Inserting is handled by the list itself (it reaches the items, not the top).
  const std::vector<K> expected = {K::snObjectInserted, K::snObjectNameChanged, K::snObjectRemoving,
                                   K::snObjectRemoved};
  EXPECT_EQ(top.kinds, expected);
  EXPECT_EQ(top.texts[1], "A");
}

// Nothing sent under the lock arrives later. With nested BeginUpdate calls, only the outermost
// EndUpdate reports, and it sends one snStructureChanged in place of each insert and removal.
// Count: 1 + 5 - 1 = 5; RemoveAt(0) drops "A", leaving ItemForTest .. ItemForTest_4 at indexes
// 0..4.
TEST(TQvDatSList, LockedNotificationsAndBulkMode) {
  Top top;
  TQvDatSNamedList list(&top);
  {
    NotificationLock lock(list);
    list.Add(std::make_unique<Item>("A"));
  }
  EXPECT_TRUE(top.kinds.empty());
  list.BeginUpdate();
  list.BeginUpdate();
  for (int i = 0; i < 5; ++i)
    list.Add(std::make_unique<Item>());
  list.RemoveAt(0);
  list.EndUpdate();
  EXPECT_TRUE(top.kinds.empty());
  list.EndUpdate();
  EXPECT_EQ(top.kinds, std::vector<K>{K::snStructureChanged});
  EXPECT_EQ(list.Count(), 5);
  EXPECT_EQ(list.IndexOfName("ItemForTest_4"), 4);  // the name index stayed current
}

// Records each distinct capacity while adding items. Clear keeps the minimum capacity, and raising
// the minimum grows the capacity at once.
TEST(TQvDatSList, CapacityGrowth) {
  TQvDatSNamedList list(nullptr);
  std::vector<std::int32_t> capacities;
  for (int i = 0; i < 95; ++i) {
    list.Add(std::make_unique<Item>());
    if (capacities.empty() || capacities.back() != list.Capacity()) {
      capacities.push_back(list.Capacity());
    }
  }
  EXPECT_EQ(capacities, (std::vector<std::int32_t>{4, 8, 12, 28, 44, 60, 76, 95}));
  list.SetMinimumCapacity(10);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Capacity(), 10);
  list.SetMinimumCapacity(20);
  EXPECT_EQ(list.Capacity(), 20);
}

// MoveTo takes the item out and reinserts it at the target: from ABCD, MoveTo(0, 2) gives BCAD,
// and MoveTo(3, 0) gives DBCA. It returns false when the indexes are equal or the target is past
// the end.
TEST(TQvDatSList, MoveToShiftsTheItemsBetween) {
  TQvDatSNamedList list(nullptr);
  for (const char* n : {"A", "B", "C", "D"})
    list.Add(std::make_unique<Item>(n));
  auto names = [&] {
    std::string s;
    for (std::int32_t i = 0; i < list.Count(); ++i)
      s += list.ItemsI(i).Name();
    return s;
  };
  EXPECT_TRUE(list.MoveTo(0, 2));
  EXPECT_EQ(names(), "BCAD");
  EXPECT_TRUE(list.MoveTo(3, 0));
  EXPECT_EQ(names(), "DBCA");
  EXPECT_FALSE(list.MoveTo(1, 1));
  EXPECT_FALSE(list.MoveTo(0, 4));
}

// Assign replaces b's items with copies of a's and drops b's old names from the index. Renaming
// one copy makes the lists unequal.
TEST(TQvDatSList, AssignMakesEqualCopies) {
  TQvDatSNamedList a(nullptr), b(nullptr);
  a.Add(std::make_unique<Item>("X"));
  a.Add(std::make_unique<Item>("Y"));
  b.Add(std::make_unique<Item>("Old"));
  b.Assign(a);
  EXPECT_TRUE(b.IsEqualTo(a));
  EXPECT_EQ(b.IndexOfName("Old"), -1);
  EXPECT_EQ(b.IndexOfName("y"), 1);
  b.ItemsI(1).SetName("Z");
  EXPECT_FALSE(b.IsEqualTo(a));
}

// InsertFromList moves the very object: it leaves the source list and its name index, and its
// owner becomes the target list.
TEST(TQvDatSList, InsertFromAnotherListKeepsTheObject) {
  TQvDatSNamedList a(nullptr), b(nullptr);
  a.Add(std::make_unique<Item>("X"));
  TQvDatSObject& x = a.ItemsI(0);
  b.InsertFromList(0, x);
  EXPECT_EQ(a.Count(), 0);
  EXPECT_EQ(a.IndexOfName("X"), -1);
  EXPECT_EQ(&b.ItemsI(0), &x);
  EXPECT_EQ(x.Owner(), &b);

  // Removed without being destroyed: handed back, out of the name index, without owner.
  std::unique_ptr<TQvDatSObject> kept = b.RemoveAt(0, true);
  ASSERT_EQ(kept.get(), &x);
  EXPECT_EQ(x.Owner(), nullptr);
  EXPECT_EQ(b.IndexOfName("X"), -1);
  b.Add(std::move(kept));
  // With false the item is destroyed and nothing is handed back.
  EXPECT_EQ(b.RemoveAt(0, false), nullptr);
  EXPECT_EQ(b.Count(), 0);
}

}  // namespace
}  // namespace qv
