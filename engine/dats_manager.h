#pragma once
// The data manager: owns tables and the relations between them, can take over change tracking
// for all its tables, and hands every notification down to its relations and tables.
//
//   TQvDatSManager manager;
//   TQvDatSTable& t = manager.Tables().Add("Customers");
//   manager.TableByName("customers");  // t
//
// Thread safety: none.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/dats_hooks.h"
#include "engine/dats_object.h"
#include "engine/dats_table.h"

namespace qv {

class IQvStanStorage;

class TQvDatSManager : public TQvDatSNamedObject {
 public:
  TQvDatSManager();
  ~TQvDatSManager() override;

  std::string_view ClassName() const override { return "TQvDatSManager"; }
  std::unique_ptr<TQvDatSObject> NewInstance() const override;
  TQvDatSManager* AsManager() override { return this; }
  TQvDatSManager* Manager() const override { return const_cast<TQvDatSManager*>(this); }

  TQvDatSTableList& Tables() const { return *tables_; }
  bool Destroying() const { return destroying_; }
  TQvDatSRelationListBase& Relations() const { return *relations_; }
  // The manager's journal; nullptr when no journal unit is registered.
  UpdatesJournal* Updates() const { return journal_.get(); }
  // Error 2 when absent.
  TQvDatSTable& TableByName(std::string_view name) const { return tables_->TableByName(name); }

  // True when the manager's journal records its tables' changes. Error 29 when a table has
  // inserted, deleted or modified rows; every table takes the opposite value.
  bool UpdatesRegistry() const { return FUpdatesRegistry; }
  void SetUpdatesRegistry(bool value);
  bool EnforceConstraints() const { return FEnforceConstraints; }
  void SetEnforceConstraints(bool value);
  bool CaseSensitive() const { return FCaseSensitive; }
  void SetCaseSensitive(bool value);
  std::uint32_t Locale() const { return FLocale; }
  void SetLocale(std::uint32_t value);
  bool Round2Scale() const { return FRound2Scale; }
  void SetRound2Scale(bool value);
  bool StrsTrim2Len() const { return FStrsTrim2Len; }
  void SetStrsTrim2Len(bool value);
  bool CheckPrecision() const { return FCheckPrecision; }
  void SetCheckPrecision(bool value);
  bool CheckNotNull() const { return FCheckNotNull; }
  void SetCheckNotNull(bool value);
  bool CheckReadOnly() const { return FCheckReadOnly; }
  void SetCheckReadOnly(bool value);
  bool HasErrors() const;
  // With one table, that table; otherwise the tables that are no relation's child, ordered by
  // SourceID (a table without a positive SourceID counts as its index + 1000).
  std::vector<TQvDatSTable*> RootTables() const;

  // Clears every table.
  void Clear();
  // Removes all relations and tables.
  void Reset();
  // A new manager with this one's settings, tables (structure and rows).
  std::unique_ptr<TQvDatSManager> Copy() const;
  // Merges every table of `source` into the table of the same name (nothing for nullptr):
  // a missing table is added with the source's structure under mmMerge and mmAdd, raises error
  // 44 "does not exist" under mmError (mmAddOrError: mmError when this manager has tables), and
  // is skipped otherwise. See TQvDatSTable::Merge.
  void Merge(const TQvDatSManager* source, TQvMergeDataMode data_mode, TQvMergeMetaMode meta_mode);
  // Reads the stored "Manager" object of `storage` (engine/dats_storage.cpp). With both modes
  // none the manager loads itself in place (LoadManagerFromStorage); otherwise a temporary
  // manager is loaded (with this manager's structure when the stream holds no structure) and
  // merged into this one by Merge, then freed. Errors of the load or of the merge are raised.
  void LoadFromStorage(IQvStanStorage& storage,
                       TQvMergeDataMode data_mode = TQvMergeDataMode::dmNone,
                       TQvMergeMetaMode meta_mode = TQvMergeMetaMode::mmNone);
  // Writes the manager as the top-level "Manager" object (SaveManagerToStorage).
  void SaveToStorage(IQvStanStorage& storage) const;
  void AcceptChanges();
  void RejectChanges();
  bool HasChanges(TQvDatSRowStates states = {TQvDatSRowState::rsInserted,
                                             TQvDatSRowState::rsDeleted,
                                             TQvDatSRowState::rsModified}) const;
  // Per table, in table order. `states` receives one state per table.
  void BeginLoadData(std::vector<TQvDatSLoadState>& states, TQvDatSHandleMode mode);
  void EndLoadData(std::vector<TQvDatSLoadState>& states);
  void Setup(IQvStanOptions& options);

  std::int32_t RefCount() const { return refs_.Refs(); }
  std::int32_t Refs() const { return refs_.Refs(); }
  bool IsRefCounted() const { return refs_.IsRefCounted(); }
  void CountRef(std::int32_t init = 1) { refs_.CountRef(init); }
  void AddRef() { refs_.AddRef(); }
  // At 0 calls the release handler (the holder of the manager releases it).
  void RemRef();
  void SetReleaseHandler(std::function<void(TQvDatSManager&)> handler) {
    release_ = std::move(handler);
  }

  // Hands the notification to the relations, then the tables.
  void HandleNotification(const TQvDatSNotifyParam& param) override;
  void Assign(const TQvDatSObject& source) override;
  bool IsEqualTo(const TQvDatSObject& other) const override;

 private:
  std::unique_ptr<TQvDatSRelationListBase> relations_;
  std::unique_ptr<TQvDatSTableList> tables_;
  std::unique_ptr<UpdatesJournal> journal_;
  TQvRefCounter refs_;
  std::function<void(TQvDatSManager&)> release_;

  bool destroying_ = false;
  bool FUpdatesRegistry = false;
  bool FEnforceConstraints = true;
  bool FCaseSensitive = true;
  std::uint32_t FLocale = 1024;
  bool FRound2Scale = false;
  bool FStrsTrim2Len = false;
  bool FCheckPrecision = false;
  bool FCheckNotNull = true;
  bool FCheckReadOnly = true;
};

// Calls `fn` with each table of `table`'s manager (or `table` alone without one) whose
// constraints are enforced: the tables whose keys may name a row of `table` as their parent.
template <class Fn>
void ForEachEnforcingTable(TQvDatSTable& table, Fn&& fn) {
  if (TQvDatSManager* m = table.Manager()) {
    TQvDatSTableList& tables = m->Tables();
    for (std::int32_t i = 0; i < tables.Count(); ++i) {
      TQvDatSTable& t = tables.ItemsI(i);
      if (t.EnforceConstraints())
        fn(t);
    }
  } else if (table.EnforceConstraints()) {
    fn(table);
  }
}

}  // namespace qv
