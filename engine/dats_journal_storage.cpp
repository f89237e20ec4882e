// The stored form of an update journal: the "UpdatesJournal" object with its "SavePoint" (the
// journal's change number) and one "Change" per changed row in chain order ("TabID" only in a
// manager's journal, "RowID", "ChangeNumber"); from version 11 the changes sit in a "Changes"
// object, before that directly in the journal object.
//
// Reading a stored journal is reading outside input: a change whose table or row is not found is
// skipped, a row listed twice is linked once, and the change number continues above every number
// read (also the numbers of skipped changes). A failure leaves the journal empty rather than half
// linked.

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/dats_manager.h"
#include "engine/dats_row.h"
#include "engine/dats_row_list.h"
#include "engine/dats_storage.h"
#include "engine/dats_storage_internal.h"
#include "engine/dats_table.h"
#include "support/exception.h"

namespace qv {

namespace {

using namespace engine_internal;
constexpr std::uint32_t kNone = 0xFFFFFFFFu;

UpdatesJournal* JournalOf(TQvDatSObject& owner) {
  if (TQvDatSManager* m = owner.AsManager())
    return m->Updates();
  if (TQvDatSTable* t = owner.AsTable())
    return t->Updates();
  return nullptr;
}

// RowID -> row of each table a change names, made once per table and load.
class RowFinder {
 public:
  TQvDatSRow* Find(TQvDatSTable& table, std::uint32_t id) {
    auto [it, made] = maps_.try_emplace(&table);
    if (made) {
      it->second.reserve(static_cast<std::size_t>(table.Rows().Count()));
      for (TQvDatSRow* r : table.Rows().Items())
        it->second.emplace(r->RowID(), r);
    }
    auto found = it->second.find(id);
    return found != it->second.end() ? found->second : nullptr;
  }

 private:
  std::unordered_map<const TQvDatSTable*, std::unordered_map<std::uint32_t, TQvDatSRow*>> maps_;
};

}  // namespace

namespace engine_internal {

void SaveJournal(TQvDatSObject& owner, bool manager_journal, IQvStanStorage& st) {
  UpdatesJournal* j = JournalOf(owner);
  SaveObjectBody(st, "UpdatesJournal", kObj, [&] {
    if (j == nullptr) {
      if (st.GetStreamVersion() >= 11)
        SaveObjectBody(st, "Changes", kFlat, [] {});
      return;
    }
    st.WriteLongWord("SavePoint", j->ChangeNumber(), 0);
    auto changes = [&] {
      for (TQvDatSRow* r = j->FirstChange(nullptr); r != nullptr; r = j->NextChange(*r, nullptr)) {
        SaveObjectBody(st, "Change", kObj, [&] {
          if (manager_journal)
            st.WriteInteger("TabID", r->OwnerTable().Index(), -1);
          st.WriteLongWord("RowID", r->RowID(), kNone);
          st.WriteLongWord("ChangeNumber", r->ChangeNumber(), kNone);
        });
      }
    };
    if (st.GetStreamVersion() >= 11)
      SaveObjectBody(st, "Changes", kFlat, changes);
    else
      changes();
  });
}

void LoadJournal(TQvDatSObject& owner, bool manager_journal, IQvStanStorage& st) {
  UpdatesJournal* j = JournalOf(owner);
  TQvDatSManager* manager = manager_journal ? owner.AsManager() : nullptr;
  TQvDatSTable* own_table = manager_journal ? nullptr : owner.AsTable();
  RowFinder finder;
  // The changes found, in stored order; linked after the whole list is read, sorted by number
  // once (a list stored out of order would otherwise cost a walk back per change).
  std::vector<std::pair<TQvDatSRow*, std::uint32_t>> found;
  std::unordered_set<const TQvDatSRow*> listed;
  if (j != nullptr)
    j->Clear();
  try {
    LoadObjectBody(st, "UpdatesJournal", kObj, [&] {
      const std::uint32_t save_point = st.ReadLongWord("SavePoint", 0);
      // The next change takes the number after the largest: all ones is "not registered".
      if (save_point == kNone)
        st.RaiseDamaged();
      const bool wrap = st.GetStreamVersion() >= 11;
      const std::string_view end_name = wrap ? "Changes" : "UpdatesJournal";
      std::uint32_t next = save_point;
      auto read_changes = [&] {
        while (!st.IsObjectEnd(end_name)) {
          LoadObjectBody(st, "Change", kObj, [&] {
            const std::int32_t tab = manager_journal ? st.ReadInteger("TabID", -1) : -1;
            const std::uint32_t id = st.ReadLongWord("RowID", kNone);
            const std::uint32_t number = st.ReadLongWord("ChangeNumber", kNone);
            if (number == kNone - 1)
              st.RaiseDamaged();
            if (number != kNone && number >= next)
              next = number + 1;
            TQvDatSTable* table = own_table;
            if (manager != nullptr)
              table = tab >= 0 && tab < manager->Tables().Count() ? &manager->Tables().ItemsI(tab)
                                                                  : nullptr;
            if (j == nullptr || table == nullptr || id == kNone)
              return;  // not found: skipped
            TQvDatSRow* row = finder.Find(*table, id);
            // A row listed twice stays linked once, by its first listing.
            if (row != nullptr && (number == kNone || listed.insert(row).second))
              found.emplace_back(row, number);
          });
        }
      };
      if (wrap)
        LoadObjectBody(st, "Changes", kFlat, read_changes);
      else
        read_changes();
      if (j != nullptr) {
        std::stable_sort(found.begin(), found.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
        for (const auto& [row, number] : found)
          j->AppendLoadedRow(*row, number);
        j->SetChangeNumber(next);
      }
    });
  } catch (...) {
    if (j != nullptr)
      j->Clear();
    throw;
  }
}

}  // namespace engine_internal

}  // namespace qv
