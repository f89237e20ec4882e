/*
 * Implements the engine's object tree: owner walks, how notifications are sent, naming with
 * case-insensitive comparison, and owning lists. A notification climbs FOwner links through each
 * owner's Notify until it reaches an object with no owner, whose HandleNotification passes it down
 * through lists to every item. snObjectInserting does not climb; it stays where it starts. Lists
 * insert and remove in a fixed order: the item's hook, the list's Check step, storing or erasing,
 * ItemInserted or ItemRemoved, then the notification. The named list keeps its multimap index in
 * step through these calls and through ItemRenamed, which SetName calls. FoldName turns each name
 * into the key that lookups and SameName compare.
 */
#include "engine/dats_object.h"

#include <unicode/unistr.h>

#include <algorithm>
#include <cassert>
#include <utility>

#include "support/exception.h"

namespace qv {

namespace {

// DefaultName strips this prefix, compared case-insensitively, to derive default object names.
constexpr std::string_view kClassPrefix = "TQvDatS";

// True when every byte is below 0x80; an empty string counts as ASCII, so it takes the byte-wise
// path.
bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

// ASCII names are lowercased byte by byte, so "ID" becomes "id"; other names go through ICU case
// folding by way of UTF-8. The name index and SameName depend on names that differ only in case
// giving the same key.
std::string FoldName(std::string_view name) {
  if (IsAscii(name)) {
    std::string out(name);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())));
  u.foldCase();
  std::string out;
  u.toUTF8String(out);
  return out;
}

// The byte loop runs only when both names are ASCII and of equal length. Any other pair compares
// folded strings, because folding non-ASCII text can change its length.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() == b.size() && IsAscii(a) && IsAscii(b)) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      char x = a[i], y = b[i];
      if (x >= 'A' && x <= 'Z')
        x = static_cast<char>(x - 'A' + 'a');
      if (y >= 'A' && y <= 'Z')
        y = static_cast<char>(y - 'A' + 'a');
      if (x != y)
        return false;
    }
    return true;
  }
  return FoldName(a) == FoldName(b);
}

// ---- TQvDatSObject ---------------------------------------------------------------------------

std::int32_t TQvDatSObject::Index() const {
  // An object without an owner reports 0, not -1.
  return FOwner ? FOwner->IndexOf(*this) : 0;
}

// A plain object has no parts; lists override this.
std::int32_t TQvDatSObject::IndexOf(const TQvDatSObject&) const {
  return -1;
}

// The walk starts at the owner, so an object that is itself a list is never returned. The As*
// overrides identify the class without dynamic_cast.
TQvDatSList* TQvDatSObject::List() const {
  for (TQvDatSObject* o = FOwner; o != nullptr; o = o->FOwner) {
    if (TQvDatSList* l = o->AsList())
      return l;
  }
  return nullptr;
}

TQvDatSManager* TQvDatSObject::Manager() const {
  for (TQvDatSObject* o = FOwner; o != nullptr; o = o->FOwner) {
    if (TQvDatSManager* m = o->AsManager())
      return m;
  }
  return nullptr;
}

TQvDatSTable* TQvDatSObject::Table() const {
  for (TQvDatSObject* o = FOwner; o != nullptr; o = o->FOwner) {
    if (TQvDatSTable* t = o->AsTable())
      return t;
  }
  return nullptr;
}

void TQvDatSObject::HandleNotification(const TQvDatSNotifyParam&) {}

// Each owner's Notify runs this same lock test, so a locked owner stops the climb. The object with
// no owner hands the notification to its own HandleNotification, which passes it down the tree.
void TQvDatSObject::Notify(const TQvDatSNotifyParam& param) {
  if (FLockNotificationCount > 0)
    return;
  if (FOwner != nullptr && param.FKind != TQvDatSNotificationKind::snObjectInserting) {
    FOwner->Notify(param);
  } else {
    HandleNotification(param);
  }
}

// FText stays empty in notifications sent through this overload.
void TQvDatSObject::Notify(TQvDatSNotificationKind kind, TQvDatSNotificationReason reason,
                           TQvDatSObject* param1, TQvDatSObject* param2, std::intptr_t value) {
  TQvDatSNotifyParam p;
  p.FKind = kind;
  p.FReason = reason;
  p.FParam1 = param1;
  p.FParam2 = param2;
  p.FValue = value;
  Notify(p);
}

// An unbalanced unlock fails the assert in debug builds. Otherwise it is ignored, so the uint16
// count never wraps.
void TQvDatSObject::UnlockNotification() {
  assert(FLockNotificationCount > 0);
  if (FLockNotificationCount > 0)
    --FLockNotificationCount;
}

void TQvDatSObject::DoListInserting(TQvDatSList&) {}
void TQvDatSObject::DoListInserted(TQvDatSList&) {}
void TQvDatSObject::DoListRemoving(TQvDatSList&) {}
void TQvDatSObject::DoListRemoved(TQvDatSObject*) {}

void TQvDatSObject::Assign(const TQvDatSObject&) {}

// Derived IsEqualTo overrides static_cast `other` after this ClassName match.
bool TQvDatSObject::IsEqualTo(const TQvDatSObject& other) const {
  return ClassName() == other.ClassName();
}

// ---- TQvDatSNamedObject ----------------------------------------------------------------------

TQvDatSNamedObject::TQvDatSNamedObject(std::string_view class_name)
    : FName(DefaultName(class_name)) {}

// The length test leaves at least three characters after the seven-character prefix:
// "TQvDatSColumn" (13) gives "Column", while a nine-character "TQvDatSAb" is returned whole.
std::string TQvDatSNamedObject::DefaultName(std::string_view class_name) {
  if (class_name.size() >= 10 &&
      SameName(class_name.substr(0, kClassPrefix.size()), kClassPrefix)) {
    return std::string(class_name.substr(kClassPrefix.size()));
  }
  return std::string(class_name);
}

// This comparison is case-sensitive, so a change of case alone goes on. FindName then finds this
// same object, which is allowed.
void TQvDatSNamedObject::SetName(std::string_view name) {
  if (name == FName)
    return;
  // Only a named-list owner enforces uniqueness and keeps an index that must be updated.
  auto* list = dynamic_cast<TQvDatSNamedList*>(FOwner);
  if (list != nullptr) {
    TQvDatSNamedObject* other = list->FindName(name);
    if (other != nullptr && other != this) {
      ThrowQvError(kLayersDatS, {name}, 1);
    }
  }
  // The three saved fields let a throwing listener, NameChanged or index update be rolled back
  // completely.
  std::string old_name = FName;
  std::string old_prev = FPrevName;
  bool old_default = name_is_default_;
  try {
    FPrevName = old_name;
    FName = std::string(name);
    name_is_default_ = false;
    if (list != nullptr)
      list->ItemRenamed(*this, old_name);
    NameChanged(old_name);
    // Naming an object whose name was empty sends nothing. FText points into FPrevName, which
    // stays alive for the call.
    if (!old_name.empty()) {
      TQvDatSNotifyParam p;
      p.FKind = TQvDatSNotificationKind::snObjectNameChanged;
      p.FReason = TQvDatSNotificationReason::srMetaChange;
      p.FParam1 = this;
      p.FText = FPrevName;
      Notify(p);
    }
  } catch (...) {
    // The old name must be back in FName before ItemRenamed, which reindexes under the current
    // Name(). NameChanged runs again so a bound source name follows the name back.
    std::string failed_name = std::exchange(FName, std::move(old_name));
    FPrevName = std::move(old_prev);
    name_is_default_ = old_default;
    if (list != nullptr)
      list->ItemRenamed(*this, failed_name);
    NameChanged(failed_name);
    throw;
  }
}

// Unlike SetName, this makes no uniqueness check, leaves any named list's index as it is, and
// sends nothing. It does clear the default flag.
void TQvDatSNamedObject::StoreName(std::string name) {
  std::string old_name = std::exchange(FName, std::move(name));
  name_is_default_ = false;
  NameChanged(old_name);
}

void TQvDatSNamedObject::NameChanged(const std::string&) {}

// A default-named source copied into an unowned object takes its name directly, with no SetName
// and no notification. Otherwise SetName runs and may raise error 1. The flag is copied last
// because SetName clears it.
void TQvDatSNamedObject::Assign(const TQvDatSObject& source) {
  TQvDatSObject::Assign(source);
  if (auto* s = dynamic_cast<const TQvDatSNamedObject*>(&source)) {
    if (s->name_is_default_ && FOwner == nullptr) {
      FName = s->FName;
    } else {
      SetName(s->FName);
    }
    name_is_default_ = s->name_is_default_;
  }
}

bool TQvDatSNamedObject::IsEqualTo(const TQvDatSObject& other) const {
  if (!TQvDatSObject::IsEqualTo(other))
    return false;
  // The cast relies on the ClassName match checked above.
  const auto& o = static_cast<const TQvDatSNamedObject&>(other);
  return SameName(FName, o.FName);
}

// ---- TQvDatSBindedObject ---------------------------------------------------------------------

TQvDatSBindedObject::TQvDatSBindedObject(std::string_view class_name)
    : TQvDatSNamedObject(class_name), FSourceName(FName) {}

// Case-sensitive: with name and source both "ID", renaming to "Key" also sets the source to "Key".
// A source of "id" would stay "id".
void TQvDatSBindedObject::NameChanged(const std::string& old_name) {
  if (FSourceName == old_name)
    FSourceName = FName;
}

void TQvDatSBindedObject::Assign(const TQvDatSObject& source) {
  TQvDatSNamedObject::Assign(source);
  if (auto* s = dynamic_cast<const TQvDatSBindedObject*>(&source)) {
    FSourceName = s->FSourceName;
    FSourceID = s->FSourceID;
  }
}

bool TQvDatSBindedObject::IsEqualTo(const TQvDatSObject& other) const {
  if (!TQvDatSNamedObject::IsEqualTo(other))
    return false;
  const auto& o = static_cast<const TQvDatSBindedObject&>(other);
  // Source names compare case-sensitively here, unlike Name().
  return FSourceName == o.FSourceName && FSourceID == o.FSourceID;
}

// ---- TQvDatSList -----------------------------------------------------------------------------

TQvDatSList::TQvDatSList(TQvDatSObject* owner, TQvDatSNotificationReason default_reason)
    : FDefaultReason(default_reason) {
  // FOwner is set directly because the base class has no constructor that takes an owner.
  FOwner = owner;
}

TQvDatSList::~TQvDatSList() {
  // Items go without notifications: the owner is being torn down.
  while (!FItems.empty()) {
    std::unique_ptr<TQvDatSObject> item = std::move(FItems.back());
    FItems.pop_back();
    // The back-pointer is cleared before `item` goes out of scope and destroys the object.
    item->SetOwner(nullptr);
  }
}

// FCapacity is a logical count kept apart from the vector's own capacity. Starting from 0 it grows
// 4, 8, 12, 28, 44, 60, 76, 95, since 76 / 4 is 19.
void TQvDatSList::Grow() {
  std::int32_t delta = FCapacity <= 8 ? 4 : (FCapacity <= 64 ? 16 : FCapacity / 4);
  FCapacity += delta;
  FItems.reserve(static_cast<std::size_t>(FCapacity));
}

// Negative values clamp to 0. Lowering the minimum never shrinks the current capacity; only Clear
// does that.
void TQvDatSList::SetMinimumCapacity(std::int32_t value) {
  FMinimumCapacity = std::max<std::int32_t>(value, 0);
  if (FMinimumCapacity > FCapacity) {
    FCapacity = FMinimumCapacity;
    FItems.reserve(static_cast<std::size_t>(FCapacity));
  }
}

// The item's hook always runs, even in bulk mode. In bulk mode every kind except snObjectInserting
// only sets the changed flag. snObjectInserting goes to this list's own HandleNotification and its
// items, not up the owners, so a handler can raise before anything is stored.
void TQvDatSList::NotifyItem(TQvDatSNotificationKind kind, TQvDatSObject& item) {
  switch (kind) {
    case TQvDatSNotificationKind::snObjectInserting:
      item.DoListInserting(*this);
      break;
    case TQvDatSNotificationKind::snObjectInserted:
      item.DoListInserted(*this);
      break;
    case TQvDatSNotificationKind::snObjectRemoving:
      item.DoListRemoving(*this);
      break;
    case TQvDatSNotificationKind::snObjectRemoved:
      item.DoListRemoved(FOwner);
      break;
    default:
      break;
  }
  if (update_count_ > 0) {
    changed_in_update_ = true;
    // snObjectInserting still reaches this list's own handler: it guards the insertion.
    if (kind != TQvDatSNotificationKind::snObjectInserting)
      return;
  }
  TQvDatSNotifyParam p;
  p.FKind = kind;
  p.FReason = FDefaultReason;
  p.FParam1 = this;
  p.FParam2 = &item;
  if (kind == TQvDatSNotificationKind::snObjectInserting) {
    HandleNotification(p);
  } else {
    Notify(p);
  }
}

void TQvDatSList::CheckInsert(TQvDatSObject&) {}
void TQvDatSList::CheckRemove(TQvDatSObject&) {}
void TQvDatSList::ItemInserted(TQvDatSObject&) {}
void TQvDatSList::ItemRemoved(TQvDatSObject&) {}

// Any index out of range, including -1, appends. If a snObjectInserting handler or CheckInsert
// raises, `item` still owns the object and destroys it during unwinding.
std::int32_t TQvDatSList::Insert(std::int32_t index, std::unique_ptr<TQvDatSObject> item) {
  assert(item != nullptr);
  if (index < 0 || index > Count())
    index = Count();
  NotifyItem(TQvDatSNotificationKind::snObjectInserting, *item);
  CheckInsert(*item);
  if (Count() >= FCapacity)
    Grow();
  // The reference outlives the move of `item` into the vector.
  TQvDatSObject& ref = *item;
  FItems.insert(FItems.begin() + index, std::move(item));
  ref.SetOwner(this);
  try {
    ItemInserted(ref);
  } catch (...) {
    // Erasing destroys the item, and snObjectInserted is never sent.
    FItems.erase(FItems.begin() + index);
    throw;
  }
  NotifyItem(TQvDatSNotificationKind::snObjectInserted, ref);
  return index;
}

// Leaving the old list runs only its ItemRemoved, which drops the name from its index. CheckRemove
// and the removal notifications do not run. If the new Insert raises, the item is destroyed.
// Returns -1 when the item is not found in its owner list.
std::int32_t TQvDatSList::InsertFromList(std::int32_t index, TQvDatSObject& item) {
  TQvDatSList* from = item.Owner() ? item.Owner()->AsList() : nullptr;
  assert(from != nullptr);
  if (from == nullptr)
    return -1;
  std::int32_t at = from->IndexOf(item);
  if (at < 0)
    return -1;
  std::unique_ptr<TQvDatSObject> taken = std::move(from->FItems[static_cast<std::size_t>(at)]);
  from->FItems.erase(from->FItems.begin() + at);
  taken->SetOwner(nullptr);
  from->ItemRemoved(*taken);
  return Insert(index, std::move(taken));
}

// CheckRemove can refuse before any notification is sent. The item is still alive when
// snObjectRemoved is sent, because this function holds it.
std::unique_ptr<TQvDatSObject> TQvDatSList::TakeOut(std::int32_t index) {
  TQvDatSObject& ref = *FItems[static_cast<std::size_t>(index)];
  CheckRemove(ref);
  NotifyItem(TQvDatSNotificationKind::snObjectRemoving, ref);
  // The item may have moved while the notification ran; find it again.
  if (index >= Count() || FItems[static_cast<std::size_t>(index)].get() != &ref) {
    index = IndexOf(ref);
  }
  // IndexOf can return -1 here only when a handler has already taken the item out.
  std::unique_ptr<TQvDatSObject> item = std::move(FItems[static_cast<std::size_t>(index)]);
  FItems.erase(FItems.begin() + index);
  item->SetOwner(nullptr);
  ItemRemoved(*item);
  NotifyItem(TQvDatSNotificationKind::snObjectRemoved, *item);
  return item;
}

void TQvDatSList::RemoveAt(std::int32_t index) {
  TakeOut(index).reset();
}

std::unique_ptr<TQvDatSObject> TQvDatSList::RemoveAt(std::int32_t index, bool not_destroy) {
  std::unique_ptr<TQvDatSObject> item = TakeOut(index);
  // Without `not_destroy` the caller receives nullptr.
  if (!not_destroy)
    item.reset();
  return item;
}

std::unique_ptr<TQvDatSObject> TQvDatSList::ExtractAt(std::int32_t index) {
  return TakeOut(index);
}

std::int32_t TQvDatSList::Remove(TQvDatSObject& item) {
  std::int32_t index = IndexOf(item);
  if (index >= 0)
    RemoveAt(index);
  return index;
}

std::unique_ptr<TQvDatSObject> TQvDatSList::Extract(TQvDatSObject& item) {
  std::int32_t index = IndexOf(item);
  return index >= 0 ? TakeOut(index) : nullptr;
}

// Removing from the back avoids shifting items; each removal still sends its own notifications.
void TQvDatSList::Clear() {
  while (!FItems.empty())
    RemoveAt(Count() - 1);
  FCapacity = FMinimumCapacity;
  FItems.shrink_to_fit();
  FItems.reserve(static_cast<std::size_t>(FCapacity));
}

// [A,B,C,D] moving 1 to 3 rotates [1,4) left, giving [A,C,D,B]. Moving 3 to 1 gives [A,D,B,C]. No
// notification is sent, and the name index is unaffected because it maps to pointers.
bool TQvDatSList::MoveTo(std::int32_t from, std::int32_t to) {
  if (from == to || from < 0 || to < 0 || from >= Count() || to >= Count())
    return false;
  auto first = FItems.begin();
  if (from < to) {
    std::rotate(first + from, first + from + 1, first + to + 1);
  } else {
    std::rotate(first + to, first + from, first + from + 1);
  }
  return true;
}

// Linear search by pointer identity.
std::int32_t TQvDatSList::IndexOf(const TQvDatSObject& item) const {
  for (std::size_t i = 0; i < FItems.size(); ++i) {
    if (FItems[i].get() == &item)
      return static_cast<std::int32_t>(i);
  }
  return -1;
}

void TQvDatSList::BeginUpdate() {
  // Only the outermost BeginUpdate resets the changed flag.
  if (update_count_++ == 0)
    changed_in_update_ = false;
}

void TQvDatSList::EndUpdate() {
  assert(update_count_ > 0);
  // An extra EndUpdate is ignored in release builds.
  if (update_count_ == 0 || --update_count_ > 0)
    return;
  if (changed_in_update_) {
    changed_in_update_ = false;
    // This Notify is not held back, because bulk mode only affects NotifyItem.
    Notify(TQvDatSNotificationKind::snStructureChanged, FDefaultReason, this);
  }
}

void TQvDatSList::Assign(const TQvDatSObject& source) {
  const auto* s = dynamic_cast<const TQvDatSList*>(&source);
  // A source that is not a list, or this list itself, leaves the list unchanged.
  if (s == nullptr || s == this)
    return;
  Clear();
  SetMinimumCapacity(s->FMinimumCapacity);
  if (s->FCapacity > FCapacity) {
    FCapacity = s->FCapacity;
    FItems.reserve(static_cast<std::size_t>(FCapacity));
  }
  for (const auto& src : s->FItems) {
    std::unique_ptr<TQvDatSObject> item = src->NewInstance();
    // Items whose NewInstance gives nullptr are skipped, so the copy can hold fewer items than the
    // source.
    if (item == nullptr)
      continue;
    item->Assign(*src);
    // Add runs the full insertion path, with notifications and name checks, for each copy.
    Add(std::move(item));
  }
}

bool TQvDatSList::IsEqualTo(const TQvDatSObject& other) const {
  if (!TQvDatSObject::IsEqualTo(other))
    return false;
  // The cast relies on the ClassName match checked in the base class.
  const auto& o = static_cast<const TQvDatSList&>(other);
  if (o.Count() != Count())
    return false;
  for (std::size_t i = 0; i < FItems.size(); ++i) {
    if (!FItems[i]->IsEqualTo(*o.FItems[i]))
      return false;
  }
  return true;
}

void TQvDatSList::HandleNotification(const TQvDatSNotifyParam& param) {
  // Index loop: a handler may not add or remove items of this list, but be safe if it does.
  for (std::size_t i = 0; i < FItems.size(); ++i)
    FItems[i]->HandleNotification(param);
}

// ---- TQvDatSNamedList ------------------------------------------------------------------------

TQvDatSNamedObject* TQvDatSNamedList::FindName(std::string_view name) const {
  // When the key is duplicated, the standard lets find return any of the matching entries.
  auto it = FNamesIndex.find(FoldName(name));
  return it == FNamesIndex.end() ? nullptr : it->second;
}

std::int32_t TQvDatSNamedList::IndexOfName(std::string_view name) const {
  TQvDatSNamedObject* o = FindName(name);
  return o ? IndexOf(*o) : -1;
}

TQvDatSNamedObject& TQvDatSNamedList::ItemByName(std::string_view name) const {
  TQvDatSNamedObject* o = FindName(name);
  if (o == nullptr)
    ThrowQvError(kLayersDatS, {name}, 2);
  return *o;
}

void TQvDatSNamedList::RemoveByName(std::string_view name) {
  Remove(ItemByName(name));
}

// With "Column" and "Column_1" taken, the result is "Column_2". Candidates are checked
// case-insensitively.
std::string TQvDatSNamedList::BuildUniqueName(std::string_view name) const {
  if (FindName(name) == nullptr)
    return std::string(name);
  for (std::int32_t i = 1;; ++i) {
    std::string candidate = std::string(name) + "_" + std::to_string(i);
    if (FindName(candidate) == nullptr)
      return candidate;
  }
}

// A default name made unique goes straight into FName, and NameChanged runs so a bound source name
// follows; nothing is sent and the default flag stays set. An explicit name that collides raises
// error 1 before the item is stored.
void TQvDatSNamedList::CheckInsert(TQvDatSObject& item) {
  TQvDatSList::CheckInsert(item);
  auto& named = static_cast<TQvDatSNamedObject&>(item);
  if (named.HasDefaultName()) {
    std::string unique = BuildUniqueName(named.FName);
    if (unique != named.FName) {
      std::string old_name = std::exchange(named.FName, std::move(unique));
      named.NameChanged(old_name);
    }
  } else if (FindName(named.Name()) != nullptr) {
    ThrowQvError(kLayersDatS, {named.Name()}, 1);
  }
}

void TQvDatSNamedList::ItemInserted(TQvDatSObject& item) {
  TQvDatSList::ItemInserted(item);
  auto& named = static_cast<TQvDatSNamedObject&>(item);
  // The entry is added only after the item is stored, so a refused insert leaves no stale key.
  FNamesIndex.emplace(FoldName(named.Name()), &named);
}

void TQvDatSNamedList::ItemRemoved(TQvDatSObject& item) {
  auto& named = static_cast<TQvDatSNamedObject&>(item);
  // Only the entry that points to this object is erased; other objects with the same name keep
  // theirs.
  auto range = FNamesIndex.equal_range(FoldName(named.Name()));
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == &named) {
      FNamesIndex.erase(it);
      break;
    }
  }
  TQvDatSList::ItemRemoved(item);
}

// The old key is found by `old_name`, and the new key comes from the current Name(). SetName's
// rollback calls this with the roles of the two names swapped.
void TQvDatSNamedList::ItemRenamed(TQvDatSNamedObject& item, std::string_view old_name) {
  auto range = FNamesIndex.equal_range(FoldName(old_name));
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == &item) {
      FNamesIndex.erase(it);
      break;
    }
  }
  FNamesIndex.emplace(FoldName(item.Name()), &item);
}

// ---- TQvDatSBindedList -----------------------------------------------------------------------

std::int32_t TQvDatSBindedList::IndexOfSourceName(std::string_view name) const {
  // Linear scan; source names are compared by SameName, not through the name index.
  for (std::int32_t i = 0; i < Count(); ++i) {
    if (SameName(ItemsI(i).SourceName(), name))
      return i;
  }
  return -1;
}

std::int32_t TQvDatSBindedList::IndexOfSourceID(std::int32_t id) const {
  for (std::int32_t i = 0; i < Count(); ++i) {
    if (ItemsI(i).SourceID() == id)
      return i;
  }
  return -1;
}

}  // namespace qv
