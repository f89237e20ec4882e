#pragma once
// The object model of the in-memory data engine: the base of every engine object, owning lists,
// named lists with a case-insensitive name index, bound lists, and the notification path.
//
// Ownership: the object tree owns top-down. A TQvDatSList holds its items as unique_ptr; an item
// that leaves the list through RemoveAt/Remove/Clear is destroyed, one that leaves through
// ExtractAt/Extract is handed back to the caller. An item's Owner() is then a plain back-pointer.
//
// Notifications: an object announces a change with Notify(). While the object's notifications are
// locked nothing happens; otherwise the notification rises from owner to owner (Notify of each
// owner) up to the top owner, whose HandleNotification hands it down to all its parts (a list
// passes it to every item). snObjectInserting is handled where it starts. Views, constraints,
// the journal and aggregates react in their HandleNotification overrides.
//
//   TQvDatSColumnList columns(nullptr);
//   columns.Add("ID", TQvDataType::dtInt32);        // named "ID"
//   columns.Add(std::make_unique<TQvDatSColumn>());  // named "Column"
//   columns.ColumnByName("id");                     // finds "ID"; error 2 when absent
//
// Thread safety: none; an object tree is used by one thread at a time.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_fwd.h"
#include "support/enum_set.h"

namespace qv {

// What changed. The first ten members are the engine's vocabulary; members after them are ours.
// New kinds are appended; handlers ignore kinds they do not know.
enum class TQvDatSNotificationKind : std::uint8_t {
  snObjectInserting,        // FParam1 the list, FParam2 the object about to be inserted
  snObjectInserted,         // FParam1 the list, FParam2 the inserted object
  snObjectRemoving,         // FParam1 the list, FParam2 the object about to leave
  snObjectRemoved,          // FParam1 the list, FParam2 the object that left (still alive)
  snColumnDefChanged,       // FParam1 the column; FValue 1 when the row layout is affected
  snObjectNameChanged,      // FParam1 the renamed object; FText the previous name
  snMechanismStateChanged,  // FParam1 the view mechanism
  snViewUpdated,            // FParam1 the view
  snRowStateChanged,        // FParam1 the row; FValue the state before (TQvDatSRowState)
  snRowErrorStateChanged,   // FParam1 the row
  // Held-back changes were made in a bulk mode (FParam1 the object that held them back): the
  // receivers rebuild whatever depends on it, once.
  snStructureChanged,
};

enum class TQvDatSNotificationReason : std::uint8_t { srMetaChange, srDataChange };

// One notification. Receivers must not keep pointers to it.
struct TQvDatSNotifyParam {
  TQvDatSNotificationKind FKind = TQvDatSNotificationKind::snObjectInserted;
  TQvDatSNotificationReason FReason = TQvDatSNotificationReason::srMetaChange;
  TQvDatSObject* FParam1 = nullptr;  // usually the sender
  TQvDatSObject* FParam2 = nullptr;  // usually the subject
  std::intptr_t FValue = 0;          // a kind-specific integer (see the kinds)
  std::string_view FText;            // a kind-specific text (see the kinds)
};

// Which copy of a row's values is read (rows use them; declared here for every engine part).
enum class TQvDatSRowVersion : std::uint8_t {
  rvDefault,
  rvCurrent,
  rvOriginal,
  rvPrevious,
  rvProposed
};

// Where a row stands in its edit life.
enum class TQvDatSRowState : std::uint8_t {
  rsInitializing,
  rsDetached,
  rsInserted,
  rsDeleted,
  rsModified,
  rsUnchanged,
  rsEditing,
  rsCalculating,
  rsChecking,
  rsDestroying,
  rsForceWrite,
  rsImportingCurent,
  rsImportingOriginal,
  rsImportingProposed,
};
using TQvDatSRowStates = EnumSet<TQvDatSRowState>;

// The base of every engine object: an owner back-pointer, a notification lock and the virtual
// operations shared by the object tree.
class TQvDatSObject {
 public:
  TQvDatSObject() = default;
  TQvDatSObject(const TQvDatSObject&) = delete;
  TQvDatSObject& operator=(const TQvDatSObject&) = delete;
  virtual ~TQvDatSObject() = default;

  // The class name as stored ("TQvDatSColumn"). Overridden by every concrete class.
  virtual std::string_view ClassName() const { return "TQvDatSObject"; }
  // A new object of this object's class with default settings (TQvDatSList::Assign makes one per
  // source item). Classes that cannot be made this way answer nullptr.
  virtual std::unique_ptr<TQvDatSObject> NewInstance() const { return nullptr; }

  // The owning object (a list for list items), or nullptr.
  TQvDatSObject* Owner() const { return FOwner; }
  // Sets the back-pointer only. Lists call it; others call it when they adopt an object.
  void SetOwner(TQvDatSObject* owner) { FOwner = owner; }

  // The position in the owner (owner's IndexOf), 0 without owner.
  virtual std::int32_t Index() const;
  // The position of `item` among this object's parts; -1 when absent.
  virtual std::int32_t IndexOf(const TQvDatSObject& item) const;

  // The nearest owner (not this object) that is a list / manager / table; nullptr when none.
  virtual TQvDatSList* List() const;
  virtual TQvDatSManager* Manager() const;
  virtual TQvDatSTable* Table() const;
  // Class identity for the owner walks: a class answers itself in its own overrides.
  virtual TQvDatSList* AsList() { return nullptr; }
  virtual TQvDatSManager* AsManager() { return nullptr; }
  virtual TQvDatSTable* AsTable() { return nullptr; }

  // Reacts to a notification handed down from the top owner. Default: nothing.
  virtual void HandleNotification(const TQvDatSNotifyParam& param);
  // Sends a notification: nothing while locked; to the owner's Notify when there is an owner and
  // the kind is not snObjectInserting; else to this object's HandleNotification.
  virtual void Notify(const TQvDatSNotifyParam& param);
  void Notify(TQvDatSNotificationKind kind, TQvDatSNotificationReason reason,
              TQvDatSObject* param1 = nullptr, TQvDatSObject* param2 = nullptr,
              std::intptr_t value = 0);

  // Holds this object's notifications back (counted). Prefer NotificationLock.
  void LockNotification() { ++FLockNotificationCount; }
  void UnlockNotification();  // REQUIRES: locked
  bool NotificationLocked() const { return FLockNotificationCount > 0; }

  // Hooks a list calls on the object it inserts or removes, before its own notification.
  // `owner` of DoListRemoved is the owner of the list the object left.
  virtual void DoListInserting(TQvDatSList& list);
  virtual void DoListInserted(TQvDatSList& list);
  virtual void DoListRemoving(TQvDatSList& list);
  virtual void DoListRemoved(TQvDatSObject* owner);

  // Copies the settings of `source` (same class expected). Default: nothing.
  virtual void Assign(const TQvDatSObject& source);
  // Same class; derived classes compare their settings too.
  virtual bool IsEqualTo(const TQvDatSObject& other) const;

 protected:
  TQvDatSObject* FOwner = nullptr;
  std::uint16_t FLockNotificationCount = 0;
};

// Holds an object's notifications back for the lifetime of the guard.
class NotificationLock {
 public:
  explicit NotificationLock(TQvDatSObject& object) : object_(object) { object_.LockNotification(); }
  NotificationLock(const NotificationLock&) = delete;
  NotificationLock& operator=(const NotificationLock&) = delete;
  ~NotificationLock() { object_.UnlockNotification(); }

 private:
  TQvDatSObject& object_;
};

// An engine object with a name. A new object's name derives from its class name: "TQvDatSColumn"
// gives "Column" (the prefix "TQvDatS" is dropped from class names of 10 characters or more).
class TQvDatSNamedObject : public TQvDatSObject {
 public:
  // `class_name` gives the default name; pass the concrete class's ClassName().
  explicit TQvDatSNamedObject(std::string_view class_name);

  const std::string& Name() const { return FName; }
  // Renames. Error 1 when another object of the same named list has `name` (case-insensitive);
  // then the old name stays. Sends snObjectNameChanged when there was a previous name.
  void SetName(std::string_view name);
  const std::string& PrevName() const { return FPrevName; }
  // True while the name is still the class-derived default (the list then makes it unique).
  bool HasDefaultName() const { return name_is_default_; }

  void Assign(const TQvDatSObject& source) override;
  bool IsEqualTo(const TQvDatSObject& other) const override;

  // "Column" for "TQvDatSColumn"; other class names are returned whole.
  static std::string DefaultName(std::string_view class_name);

 protected:
  // Stores `name` without checks or notifications (lists make default names unique with it).
  void StoreName(std::string name);
  // Called after the name changed from `old_name` (also for a default name made unique).
  virtual void NameChanged(const std::string& old_name);
  friend class TQvDatSNamedList;

  std::string FName;
  std::string FPrevName;

 private:
  bool name_is_default_ = true;
};

// A named object bound to an object of a data source by name and by id.
class TQvDatSBindedObject : public TQvDatSNamedObject {
 public:
  explicit TQvDatSBindedObject(std::string_view class_name);

  const std::string& SourceName() const { return FSourceName; }
  void SetSourceName(std::string_view name) { FSourceName = name; }
  std::int32_t SourceID() const { return FSourceID; }
  void SetSourceID(std::int32_t id) { FSourceID = id; }

  void Assign(const TQvDatSObject& source) override;
  bool IsEqualTo(const TQvDatSObject& other) const override;

 protected:
  // The source name follows the name while it equals it.
  void NameChanged(const std::string& old_name) override;

  std::string FSourceName;  // follows the name until set to something else
  std::int32_t FSourceID = 0;
};

// An owning array of engine objects in a given order. Items are destroyed when they leave,
// unless extracted. Capacity grows by 4 up to 8, by 16 up to 64, then by a quarter.
class TQvDatSList : public TQvDatSObject {
 public:
  explicit TQvDatSList(TQvDatSObject* owner, TQvDatSNotificationReason default_reason =
                                                 TQvDatSNotificationReason::srMetaChange);
  ~TQvDatSList() override;

  std::string_view ClassName() const override { return "TQvDatSList"; }
  TQvDatSList* AsList() override { return this; }

  std::int32_t Count() const { return static_cast<std::int32_t>(FItems.size()); }
  TQvDatSObject& ItemsI(std::int32_t index) const {
    return *FItems[static_cast<std::size_t>(index)];
  }  // REQUIRES: 0 <= index < Count()
  std::span<const std::unique_ptr<TQvDatSObject>> Items() const { return FItems; }

  // Appends `item`; returns its index.
  std::int32_t Add(std::unique_ptr<TQvDatSObject> item) { return Insert(-1, std::move(item)); }
  // Inserts `item` at `index` (-1 or Count() appends): notifies snObjectInserting (CheckInsert
  // may raise; the item is then destroyed), grows, stores, sets the owner, notifies
  // snObjectInserted. Returns the index.
  virtual std::int32_t Insert(std::int32_t index, std::unique_ptr<TQvDatSObject> item);
  // Takes `item` out of the list it sits in (without notifications) and inserts it here.
  // REQUIRES: item.Owner() is a TQvDatSList (the caller holds no other ownership).
  std::int32_t InsertFromList(std::int32_t index, TQvDatSObject& item);

  // Removes the item at `index` and destroys it. REQUIRES: 0 <= index < Count()
  void RemoveAt(std::int32_t index);
  // As RemoveAt; with `not_destroy` the item is handed to the caller instead (else nullptr).
  [[nodiscard]] std::unique_ptr<TQvDatSObject> RemoveAt(std::int32_t index, bool not_destroy);
  // Removes the item at `index` and hands it to the caller (owner cleared).
  std::unique_ptr<TQvDatSObject> ExtractAt(std::int32_t index);
  // Removes and destroys `item`; returns its former index or -1 when it is not in the list.
  std::int32_t Remove(TQvDatSObject& item);
  // Removes `item` and hands it to the caller; nullptr when it is not in the list.
  std::unique_ptr<TQvDatSObject> Extract(TQvDatSObject& item);
  // Removes and destroys all items, last first; then shrinks the capacity to MinimumCapacity.
  virtual void Clear();
  // Moves the item at `from` to `to`, shifting those between. Returns whether anything moved.
  bool MoveTo(std::int32_t from, std::int32_t to);

  std::int32_t IndexOf(const TQvDatSObject& item) const override;
  bool ContainsObj(const TQvDatSObject& item) const { return IndexOf(item) >= 0; }

  bool OwnObjects() const { return true; }
  std::int32_t Capacity() const { return FCapacity; }
  std::int32_t MinimumCapacity() const { return FMinimumCapacity; }
  // Raising it above the capacity grows the capacity at once.
  void SetMinimumCapacity(std::int32_t value);
  TQvDatSNotificationReason DefaultReason() const { return FDefaultReason; }

  // Bulk mode (counted): the list's notifications are held back; the outermost EndUpdate sends one
  // snStructureChanged when anything was inserted or removed meanwhile.
  void BeginUpdate();
  void EndUpdate();
  bool Updating() const { return update_count_ > 0; }

  // Clears, copies MinimumCapacity and capacity, then adds a NewInstance() of each source item
  // assigned from it. REQUIRES: source is a TQvDatSList.
  void Assign(const TQvDatSObject& source) override;
  // Same class, same count, items pairwise IsEqualTo.
  bool IsEqualTo(const TQvDatSObject& other) const override;
  // Hands the notification to every item.
  void HandleNotification(const TQvDatSNotifyParam& param) override;

 protected:
  // Called with the item before it is stored (after snObjectInserting); may raise to refuse.
  virtual void CheckInsert(TQvDatSObject& item);
  // Called with the item before it leaves (before snObjectRemoving); may raise to refuse.
  virtual void CheckRemove(TQvDatSObject& item);
  // Called after the item is stored and owned, before snObjectInserted.
  virtual void ItemInserted(TQvDatSObject& item);
  // Called after the item left the array (owner cleared), before snObjectRemoved.
  virtual void ItemRemoved(TQvDatSObject& item);
  // Sends a list notification about `item`: the item's hook first, then Notify.
  void NotifyItem(TQvDatSNotificationKind kind, TQvDatSObject& item);
  // Makes room for one more item by the growth rule.
  void Grow();

  std::vector<std::unique_ptr<TQvDatSObject>> FItems;
  std::int32_t FCapacity = 0;
  std::int32_t FMinimumCapacity = 0;
  TQvDatSNotificationReason FDefaultReason;

 private:
  std::unique_ptr<TQvDatSObject> TakeOut(std::int32_t index);
  std::int32_t update_count_ = 0;
  bool changed_in_update_ = false;
};

// A list of named objects with a case-insensitive name index. Inserting an object whose name is
// in the list raises error 1; an object with a default name is renamed by BuildUniqueName.
class TQvDatSNamedList : public TQvDatSList {
 public:
  using TQvDatSList::TQvDatSList;
  std::string_view ClassName() const override { return "TQvDatSNamedList"; }

  TQvDatSNamedObject& ItemsI(std::int32_t index) const {
    return static_cast<TQvDatSNamedObject&>(TQvDatSList::ItemsI(index));
  }
  // -1 when absent. Names compare case-insensitively (Unicode case folding).
  std::int32_t IndexOfName(std::string_view name) const;
  bool ContainsName(std::string_view name) const { return FindName(name) != nullptr; }
  // nullptr when absent.
  TQvDatSNamedObject* FindName(std::string_view name) const;
  // Error 2 when absent.
  TQvDatSNamedObject& ItemByName(std::string_view name) const;
  // Removes and destroys the named object; error 2 when absent.
  void RemoveByName(std::string_view name);
  // `name` when it is free, else the first free of name_1, name_2, ...
  std::string BuildUniqueName(std::string_view name) const;

  // Called by a member object that was renamed: moves it in the index.
  void ItemRenamed(TQvDatSNamedObject& item, std::string_view old_name);

 protected:
  void CheckInsert(TQvDatSObject& item) override;
  void ItemInserted(TQvDatSObject& item) override;
  void ItemRemoved(TQvDatSObject& item) override;

 private:
  // Folded name -> object; duplicates are accepted.
  std::multimap<std::string, TQvDatSNamedObject*, std::less<>> FNamesIndex;
};

// A named list of bound objects.
class TQvDatSBindedList : public TQvDatSNamedList {
 public:
  using TQvDatSNamedList::TQvDatSNamedList;
  std::string_view ClassName() const override { return "TQvDatSBindedList"; }

  TQvDatSBindedObject& ItemsI(std::int32_t index) const {
    return static_cast<TQvDatSBindedObject&>(TQvDatSList::ItemsI(index));
  }
  // Linear, case-insensitive; -1 when absent.
  std::int32_t IndexOfSourceName(std::string_view name) const;
  // Linear; -1 when absent.
  std::int32_t IndexOfSourceID(std::int32_t id) const;
};

// Case-insensitive name comparison of the engine (Unicode simple case folding; ASCII fast path).
std::string FoldName(std::string_view name);
bool SameName(std::string_view a, std::string_view b);

}  // namespace qv
