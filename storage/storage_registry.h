#pragma once
// The class registry of persisted objects: maps a stored class name ("Table", "MechSort",
// "Exception") to the functions that read and write an object of that class, so that a reader
// can create the right object from the name it finds.
//
//   TQvStorageManager& reg = GetStorageManager();
//   reg.RegisterClass({"UniqueConstraint", TQvStorageClassKind::ckConstraint, &typeid(MyUnique),
//                      LoadUnique, SaveUnique});
//   reg.LoadObject(storage, TQvStorageClassKind::ckConstraint, &constraint_list);
//
// Each entry has a kind. A reader names the kind it expects: a stored class of another kind
// raises 715 before anything is constructed. Later units (constraints, relations, aggregates,
// the journal) add their classes with RegisterClass at start-up.
//
// Thread safety: registrations and lookups are serialised by the registry's lock.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "storage/stan_storage.h"

namespace qv {

// What a stored class is; a reader accepts only the kind it asks for.
enum class TQvStorageClassKind : std::uint8_t {
  ckManager,
  ckTable,
  ckColumn,
  ckConstraint,
  ckRelation,
  ckView,
  ckMechanism,
  ckAggregate,
  ckRow,
  ckJournal,
  ckException,
};

// Reads the properties and nested objects of one object of the class (the object's begin has
// been read; its end is read by the caller) and puts it where `context` says: the loader knows
// its kind's context (a list to append to, an out pointer).
using TQvStorageLoaderProc = void (*)(IQvStanStorage& storage, void* context);
// Writes the properties and nested objects of `object` (begin and end are written around it).
using TQvStorageSaverProc = void (*)(const void* object, IQvStanStorage& storage);

struct TQvStorageReg {
  std::string name;  // the stored class name
  TQvStorageClassKind kind = TQvStorageClassKind::ckManager;
  const std::type_info* type = nullptr;  // the C++ class, for SaveObject by class; may be null
  TQvStorageLoaderProc loader = nullptr;
  TQvStorageSaverProc saver = nullptr;
};

class TQvStorageManager {
 public:
  TQvStorageManager() = default;
  TQvStorageManager(const TQvStorageManager&) = delete;
  TQvStorageManager& operator=(const TQvStorageManager&) = delete;

  // Adds `reg`. Returns false (and changes nothing) when its name is empty or already
  // registered (names compare case-insensitively).
  bool RegisterClass(TQvStorageReg reg);
  // A second name for the class registered as `name`. False when `name` is unknown or `alias`
  // taken.
  bool RegisterClassAlias(std::string_view alias, std::string_view name);
  // Removes every entry (tests).
  void Clear();

  // The entry of `name` and `kind`, or error 715 with the name (an empty name, an unknown name
  // and a name of another kind alike). The returned copy stays valid after later registrations.
  TQvStorageReg FindRegistration(std::string_view name, TQvStorageClassKind kind);
  // The entry whose class is `type` and whose kind is `kind`; error 715 with the type's name.
  TQvStorageReg FindRegistration(const std::type_info& type, TQvStorageClassKind kind);

  // Writes `object` as WriteObjectBegin(registered name), the saver, WriteObjectEnd.
  void SaveObject(const void* object, const std::type_info& type, TQvStorageClassKind kind,
                  IQvStanStorage& storage);
  // Reads one object: its begin (any name), the registration of that name and `kind` (715
  // before anything is made), the loader with `context`, and its end. Answers the name read.
  std::string LoadObject(IQvStanStorage& storage, TQvStorageClassKind kind, void* context);

 private:
  struct NoCaseLess {
    bool operator()(const std::string& a, const std::string& b) const;
  };
  std::mutex lock_;
  std::map<std::string, std::shared_ptr<const TQvStorageReg>, NoCaseLess> classes_;
  // One-entry lookup cache: the last name asked for and its entry (cleared on registration).
  std::string prev_name_;
  std::shared_ptr<const TQvStorageReg> prev_entry_;
};

// The process-wide registry (made on first use).
TQvStorageManager& GetStorageManager();

// Registers "Exception" (EQvException) and "DBEngineException" (EQvDBEngineException) with the
// process-wide registry. Safe to call more than once.
void RegisterExceptionStorage();
// The exception read by LoadObject with kind ckException: `context` is a
// std::unique_ptr<EQvException>* that receives it.

// Current nesting of object begins a reader accepts before it raises 712.
inline constexpr std::int32_t kMaxObjectDepth = 64;

}  // namespace qv
