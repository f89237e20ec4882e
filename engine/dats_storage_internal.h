#pragma once
// Helpers shared by the engine's persistence units (dats_storage.cpp and the save/load code of
// constraints, relations, aggregates and the journal): flag groups, the "Name" rule, object
// bodies with their deferral level, and deferred actions that never outlive their object.
//
//   SaveObjectBody(st, "Relation", kObj, [&] { WriteName(st, rel, "Relation"); ... });
//   LoadObjectBody(st, "ViewList", kTyped, [&] { ... });
//   QueueLoadAction(st, view, "Active", [&view] { view.SetActive(true); }, true);
//
// Not for use outside the engine's persistence code.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/dats_object.h"
#include "platform/rtl/enum_set.h"
#include "storage/stan_storage.h"
#include "storage/storage_registry.h"

namespace qv {

class TQvDatSView;

namespace engine_internal {

inline constexpr auto kObj = TQvStorageObjectStyle::osObject;
inline constexpr auto kFlat = TQvStorageObjectStyle::osFlatArray;
inline constexpr auto kTyped = TQvStorageObjectStyle::osTypedArray;

// Boolean flag groups: one property per member that is set, in ordinal order.
template <class E, std::size_t N>
void WriteFlags(IQvStanStorage& st, const std::array<std::string_view, N>& names, EnumSet<E> set,
                std::size_t count = N) {
  for (std::size_t i = 0; i < count; ++i)
    st.WriteBoolean(names[i], set.Contains(static_cast<E>(i)), false);
}
template <class E, std::size_t N>
EnumSet<E> ReadFlags(IQvStanStorage& st, const std::array<std::string_view, N>& names,
                     std::size_t count = N) {
  EnumSet<E> set;
  for (std::size_t i = 0; i < count; ++i) {
    if (st.ReadBoolean(names[i], false))
      set += static_cast<E>(i);
  }
  return set;
}

// The "Name" rule: written only when not empty and not the class's default name.
inline void WriteName(IQvStanStorage& st, const TQvDatSNamedObject& obj, std::string_view def) {
  if (!obj.Name().empty())
    st.WriteString("Name", obj.Name(), def);
}
inline void ReadName(IQvStanStorage& st, TQvDatSNamedObject& obj) {
  std::string name = st.ReadString("Name", obj.Name());
  if (name != obj.Name())
    obj.SetName(name);
}

// Runs `body` between the object's begin and end with the deferral level raised (the load of one
// storable object). After a failure only the state-restoring deferred actions run.
template <class Body>
void LoadObjectBody(IQvStanStorage& st, std::string_view name, TQvStorageObjectStyle style,
                    Body&& body) {
  st.ReadObjectBegin(name, style);
  st.BeginDeferral();
  try {
    body();
  } catch (...) {
    st.CancelDeferral();
    throw;
  }
  st.EndDeferral();
  st.ReadObjectEnd(name, style);
}

template <class Body>
void SaveObjectBody(IQvStanStorage& st, std::string_view name, TQvStorageObjectStyle style,
                    Body&& body) {
  st.WriteObjectBegin(name, style);
  body();
  st.WriteObjectEnd(name, style);
}

// Queues `action` with value "True" for the end of the outermost load. The action runs only while
// `object` is still part of the tree it belonged to when queued: an object destroyed meanwhile
// (by the load itself or by an earlier action) drops its actions. `restores_state`: the action
// switches back on what loading switched off, so it also runs after a failure.
// REQUIRES: `object` is already linked into its owner.
void QueueLoadAction(IQvStanStorage& st, TQvDatSObject& object, std::string_view prop,
                     std::function<void()> action, bool restores_state,
                     std::string_view value = "True");

// The registrations of the units persisted outside dats_storage.cpp.
void RegisterConstraintStorage();
void RegisterAggregateStorage();

// The update journal of a table (`manager_journal` false) or of a manager, and back. `owner` is
// the table or the manager.
void SaveJournal(TQvDatSObject& owner, bool manager_journal, IQvStanStorage& st);
void LoadJournal(TQvDatSObject& owner, bool manager_journal, IQvStanStorage& st);

// The nested-relation parent references a version-15 stream carries are resolved after loading
// (the manager's "ResolveInvars" action); queued for each table with invariant columns.
void QueueResolveInvars(TQvDatSManager& manager, IQvStanStorage& st);
// The row loader's side table of parent RowIDs (row, id) of `table`, kept for ResolveInvars;
// never punned into pointers. DropParentRefs forgets every kept entry (the end of a load).
void KeepParentRefs(const TQvDatSTable& table,
                    std::vector<std::pair<TQvDatSRow*, std::uint32_t>> refs);
void DropParentRefs();

}  // namespace engine_internal
}  // namespace qv
