/*
 * Keeps a process-wide table from stored class names to registrations, and uses it to write and
 * read objects as an object begin, the class's saver or loader, then the object end. Names are
 * keyed without regard to case, an alias shares its target's registration, and a one-entry cache
 * speeds repeated lookups by name. Every change to the table clears that cache under the same
 * lock. Reading resolves name and kind before the loader runs, so an unknown or wrong-kind name
 * raises 715 with nothing built. The two exception classes registered below change their layout
 * with the stream version: FDObjName from version 8, a DBErrors wrapper from 11.
 */
#include "storage/storage_registry.h"

#include <strings.h>

#include "support/db_engine_exception.h"
#include "support/exception.h"

namespace qv {

// strcasecmp ignores letter case, so "Table" and "table" are one key: a second registration under
// either spelling is refused, and a lookup with either spelling finds the entry.
bool TQvStorageManager::NoCaseLess::operator()(const std::string& a, const std::string& b) const {
  return ::strcasecmp(a.c_str(), b.c_str()) < 0;
}

bool TQvStorageManager::RegisterClass(TQvStorageReg reg) {
  if (reg.name.empty())
    return false;
  std::lock_guard<std::mutex> guard(lock_);
  // The cache is cleared under the lock on every change, so a cached entry is always one that is
  // still in the map.
  prev_name_.clear();
  prev_entry_.reset();
  // The key is copied before reg is moved into the shared entry, because the emplace arguments may
  // be evaluated in either order.
  std::string name = reg.name;
  return classes_.emplace(std::move(name), std::make_shared<const TQvStorageReg>(std::move(reg)))
      .second;
}

bool TQvStorageManager::RegisterClassAlias(std::string_view alias, std::string_view name) {
  if (alias.empty())
    return false;
  std::lock_guard<std::mutex> guard(lock_);
  prev_name_.clear();
  prev_entry_.reset();
  auto it = classes_.find(std::string(name));
  if (it == classes_.end())
    return false;
  // The alias key maps to the same shared entry, whose name field keeps the registered name, so
  // SaveObject still writes the original name.
  return classes_.emplace(std::string(alias), it->second).second;
}

void TQvStorageManager::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  prev_name_.clear();
  prev_entry_.reset();
  classes_.clear();
}

TQvStorageReg TQvStorageManager::FindRegistration(std::string_view name, TQvStorageClassKind kind) {
  std::shared_ptr<const TQvStorageReg> entry;
  if (!name.empty()) {
    std::lock_guard<std::mutex> guard(lock_);
    // This comparison is exact, unlike the map's, so "table" after "Table" misses the cache but
    // still finds the entry in the map and then replaces the cache. The cache keeps an entry
    // whatever its kind.
    if (prev_entry_ && name == prev_name_) {
      entry = prev_entry_;
    } else {
      auto it = classes_.find(std::string(name));
      if (it != classes_.end()) {
        entry = it->second;
        prev_name_ = std::string(name);
        prev_entry_ = entry;
      }
    }
  }
  // An empty name skips the lookup and leaves entry null, so empty, unknown and wrong-kind names
  // all raise the same 715.
  if (!entry || entry->kind != kind)
    ThrowQvError(kLayersStan, {std::string(name)}, 715);
  // A copy is returned, so the caller's name and functions stay usable even after Clear drops the
  // entry.
  return *entry;
}

TQvStorageReg TQvStorageManager::FindRegistration(const std::type_info& type,
                                                  TQvStorageClassKind kind) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // This is a linear scan. The check name == entry->name skips alias keys, because an alias
    // never equals the registered name exactly; a spelling that differs only in case could not
    // have been added. Entries with a null type never match.
    for (const auto& [name, entry] : classes_) {
      if (entry->type != nullptr && *entry->type == type && entry->kind == kind &&
          name == entry->name)
        return *entry;
    }
  }
  ThrowQvError(kLayersStan, {std::string(type.name())}, 715);
}

void TQvStorageManager::SaveObject(const void* object, const std::type_info& type,
                                   TQvStorageClassKind kind, IQvStanStorage& storage) {
  // The lookup raises before anything is written, so an unregistered class leaves the storage
  // untouched.
  TQvStorageReg reg = FindRegistration(type, kind);
  storage.WriteObjectBegin(reg.name, TQvStorageObjectStyle::osObject);
  // A registration without a saver still writes an empty begin and end pair.
  if (reg.saver != nullptr)
    reg.saver(object, storage);
  storage.WriteObjectEnd(reg.name, TQvStorageObjectStyle::osObject);
}

std::string TQvStorageManager::LoadObject(IQvStanStorage& storage, TQvStorageClassKind kind,
                                          void* context) {
  // An empty expected name accepts whatever class name stands at this point in the stream.
  std::string name = storage.ReadObjectBegin({}, TQvStorageObjectStyle::osObject);
  // If this raises, the loader does not run and the object's end is not read.
  TQvStorageReg reg = FindRegistration(name, kind);
  if (reg.loader != nullptr)
    reg.loader(storage, context);
  storage.ReadObjectEnd(name, TQvStorageObjectStyle::osObject);
  return name;
}

// This is a function-local static: it is built on the first call, its initialisation is
// thread-safe, and it lives until exit.
TQvStorageManager& GetStorageManager() {
  static TQvStorageManager manager;
  return manager;
}

// ---- Exception classes ---------------------------------------------------------------------

namespace {

void SaveExceptionFields(const EQvException& e, IQvStanStorage& st) {
  st.WriteInteger("FDCode", e.FDCode(), 0);
  st.WriteString("Message", e.Message(), "");
  // LoadExceptionFields tests the same version, so writer and reader agree on whether FDObjName is
  // present.
  if (st.GetStreamVersion() >= 8)
    st.WriteString("FDObjName", e.FDObjName(), "");
}

void LoadExceptionFields(EQvException& e, IQvStanStorage& st) {
  e.SetFDCode(st.ReadInteger("FDCode", 0));
  e.SetMessage(st.ReadString("Message", ""));
  if (st.GetStreamVersion() >= 8)
    e.SetFDObjName(st.ReadString("FDObjName", ""));
}

void SaveException(const void* object, IQvStanStorage& st) {
  SaveExceptionFields(*static_cast<const EQvException*>(object), st);
}

// The new exception replaces whatever the unique_ptr at context held, so context must point to a
// std::unique_ptr<EQvException>.
void LoadException(IQvStanStorage& st, void* context) {
  auto e = std::make_unique<EQvException>();
  LoadExceptionFields(*e, st);
  *static_cast<std::unique_ptr<EQvException>*>(context) = std::move(e);
}

void SaveDBError(const TQvDBError& item, IQvStanStorage& st) {
  constexpr auto kObj = TQvStorageObjectStyle::osObject;
  st.WriteObjectBegin("DBError", kObj);
  st.WriteInteger("ErrorCode", item.ErrorCode(), 0);
  // Kind is stored as its integer ordinal. The loader maps any value outside the names table back
  // to ekOther.
  st.WriteInteger("Kind", static_cast<std::int32_t>(item.Kind()), 0);
  st.WriteInteger("Level", item.Level(), 0);
  st.WriteString("Message", item.Message(), "");
  st.WriteString("ObjName", item.ObjName(), "");
  st.WriteInteger("CommandTextOffset", item.CommandTextOffset(), 0);
  st.WriteInteger("RowIndex", item.RowIndex(), 0);
  st.WriteObjectEnd("DBError", kObj);
}

void SaveDBEngineException(const void* object, IQvStanStorage& st) {
  const auto& e = *static_cast<const EQvDBEngineException*>(object);
  SaveExceptionFields(e, st);
  // From version 11 the errors sit inside a DBErrors flat array. In older streams the DBError
  // objects follow the exception's fields directly.
  const bool wrap = st.GetStreamVersion() >= 11;
  if (wrap)
    st.WriteObjectBegin("DBErrors", TQvStorageObjectStyle::osFlatArray);
  for (std::int32_t i = 0; i < e.ErrorCount(); ++i)
    SaveDBError(e.GetErrors(i), st);
  if (wrap)
    st.WriteObjectEnd("DBErrors", TQvStorageObjectStyle::osFlatArray);
}

void LoadDBEngineException(IQvStanStorage& st, void* context) {
  constexpr auto kObj = TQvStorageObjectStyle::osObject;
  auto e = std::make_unique<EQvDBEngineException>();
  LoadExceptionFields(*e, st);
  const bool wrap = st.GetStreamVersion() >= 11;
  if (wrap)
    st.ReadObjectBegin("DBErrors", TQvStorageObjectStyle::osFlatArray);
  // With the wrapper, the loop stops at the array's end. Without it, the loop stops at the first
  // following object not named DBError, so an exception with no errors reads none.
  while (wrap ? !st.IsObjectEnd("DBErrors") : st.TestObject("DBError")) {
    st.ReadObjectBegin("DBError", kObj);
    std::unique_ptr<TQvDBError> item = e->CreateItem();
    item->SetErrorCode(st.ReadInteger("ErrorCode", 0));
    const std::int32_t kind = st.ReadInteger("Kind", 0);
    // For example, a stored kind of -1, or one equal to the names table's size, becomes ekOther
    // instead of an unlisted enumerator.
    item->SetKind(kind >= 0 && kind < static_cast<std::int32_t>(kCommandExceptionKindNames.size())
                      ? static_cast<TQvCommandExceptionKind>(kind)
                      : TQvCommandExceptionKind::ekOther);
    item->SetLevel(st.ReadInteger("Level", 0));
    item->SetMessage(st.ReadString("Message", ""));
    item->SetObjName(st.ReadString("ObjName", ""));
    item->SetCommandTextOffset(st.ReadInteger("CommandTextOffset", 0));
    item->SetRowIndex(st.ReadInteger("RowIndex", 0));
    st.ReadObjectEnd("DBError", kObj);
    e->Append(std::move(item));
  }
  if (wrap)
    st.ReadObjectEnd("DBErrors", TQvStorageObjectStyle::osFlatArray);
  *static_cast<std::unique_ptr<EQvException>*>(context) = std::move(e);
}

}  // namespace

void RegisterExceptionStorage() {
  TQvStorageManager& reg = GetStorageManager();
  reg.RegisterClass({"Exception", TQvStorageClassKind::ckException, &typeid(EQvException),
                     LoadException, SaveException});
  // RegisterClass refuses a name that is already taken, so a repeated call leaves the first
  // registrations in place.
  reg.RegisterClass({"DBEngineException", TQvStorageClassKind::ckException,
                     &typeid(EQvDBEngineException), LoadDBEngineException, SaveDBEngineException});
}

}  // namespace qv
