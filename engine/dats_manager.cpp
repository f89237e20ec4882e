/*
 * Implements the data manager. Construction takes the relation list and journal from the engine
 * hooks. The flag setters copy each setting to every table. Change tracking goes through the
 * journal when UpdatesRegistry is on and a journal exists, and otherwise runs table by table. Copy
 * and Assign rebuild another manager's settings, tables and relations. BeginLoadData and
 * EndLoadData pair per-table states by index, so EndLoadData expects the vector that BeginLoadData
 * filled.
 */
#include "engine/dats_manager.h"

#include <algorithm>

#include "support/exception.h"

namespace qv {

using RS = TQvDatSRowState;

TQvDatSManager::TQvDatSManager() : TQvDatSNamedObject("TQvDatSManager") {
  const EngineHooks& hooks = GetEngineHooks();
  // Without a new_relation_list hook the base relation list is used; journal_ stays null without
  // new_journal, and each journal use below checks for that.
  relations_ = hooks.new_relation_list ? hooks.new_relation_list(*this)
                                       : std::make_unique<TQvDatSRelationListBase>(this);
  tables_ = std::make_unique<TQvDatSTableList>(this);
  if (hooks.new_journal)
    journal_ = hooks.new_journal(*this);
}

TQvDatSManager::~TQvDatSManager() {
  // destroying_ is set and notifications locked before anything is cleared; relations are cleared
  // before tables, and the table list is freed before the relation list.
  destroying_ = true;
  LockNotification();
  relations_->Clear();
  if (journal_)
    journal_->Clear();
  tables_->Clear();
  tables_.reset();
  relations_.reset();
}

std::unique_ptr<TQvDatSObject> TQvDatSManager::NewInstance() const {
  return std::make_unique<TQvDatSManager>();
}

void TQvDatSManager::SetUpdatesRegistry(bool value) {
  if (value == FUpdatesRegistry)
    return;
  // All rows are checked before the flag changes, so error 29 leaves every setting untouched when
  // any table holds an inserted, deleted or modified row.
  for (std::int32_t i = 0; i < tables_->Count(); ++i) {
    for (TQvDatSRow* r : tables_->ItemsI(i).Rows().Items()) {
      RS s = r->RowState();
      if (s == RS::rsInserted || s == RS::rsDeleted || s == RS::rsModified) {
        ThrowQvError(kLayersDatS, {Name()}, 29);
      }
    }
  }
  FUpdatesRegistry = value;
  // Tables get the inverse value: with the manager's registry on, each table's own registry is
  // off.
  for (std::int32_t i = 0; i < tables_->Count(); ++i)
    tables_->ItemsI(i).SetUpdatesRegistry(!value);
}

void TQvDatSManager::SetEnforceConstraints(bool value) {
  if (value == FEnforceConstraints)
    return;
  // Tables are not handed the value here; each table only recomputes its actual enforcement.
  FEnforceConstraints = value;
  for (std::int32_t i = 0; i < tables_->Count(); ++i) {
    tables_->ItemsI(i).Constraints().UpdateActualEnforce();
  }
}

void TQvDatSManager::SetCaseSensitive(bool value) {
  FCaseSensitive = value;
  for (std::int32_t i = 0; i < tables_->Count(); ++i)
    tables_->ItemsI(i).SetCaseSensitive(value);
}

void TQvDatSManager::SetLocale(std::uint32_t value) {
  FLocale = value;
  for (std::int32_t i = 0; i < tables_->Count(); ++i)
    tables_->ItemsI(i).SetLocale(value);
}

// Each of the five flags below gets a setter that stores the value and copies it to every table,
// with no early return for an unchanged value.
#define QV_MANAGER_FLAG(Name)                           \
  void TQvDatSManager::Set##Name(bool value) {          \
    F##Name = value;                                    \
    for (std::int32_t i = 0; i < tables_->Count(); ++i) \
      tables_->ItemsI(i).Set##Name(value);              \
  }
QV_MANAGER_FLAG(Round2Scale)
QV_MANAGER_FLAG(StrsTrim2Len)
QV_MANAGER_FLAG(CheckPrecision)
QV_MANAGER_FLAG(CheckNotNull)
QV_MANAGER_FLAG(CheckReadOnly)
#undef QV_MANAGER_FLAG

bool TQvDatSManager::HasErrors() const {
  for (std::int32_t i = 0; i < tables_->Count(); ++i) {
    if (tables_->ItemsI(i).HasErrors())
      return true;
  }
  return false;
}

std::vector<TQvDatSTable*> TQvDatSManager::RootTables() const {
  std::vector<TQvDatSTable*> out;
  // A single table is returned even when it is a relation's child; with no tables the result is
  // empty.
  if (tables_->Count() == 1) {
    out.push_back(&tables_->ItemsI(0));
    return out;
  }
  std::vector<std::pair<std::int64_t, TQvDatSTable*>> keyed;
  for (std::int32_t i = 0; i < tables_->Count(); ++i) {
    TQvDatSTable& t = tables_->ItemsI(i);
    if (relations_->IsChildTable(t))
      continue;
    // Example: index 0 with SourceID 5 and index 2 with SourceID 0 get keys 5 and 1002;
    // stable_sort keeps index order among equal keys.
    std::int64_t key = t.SourceID() > 0 ? t.SourceID() : std::int64_t{i} + 1000;
    keyed.emplace_back(key, &t);
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& k : keyed)
    out.push_back(k.second);
  return out;
}

void TQvDatSManager::Clear() {
  // Tables and relations stay; only table contents and the journal are emptied, unlike Reset.
  for (std::int32_t i = 0; i < tables_->Count(); ++i)
    tables_->ItemsI(i).Clear();
  if (journal_)
    journal_->Clear();
}

void TQvDatSManager::Reset() {
  relations_->Clear();
  if (journal_)
    journal_->Clear();
  tables_->Clear();
}

std::unique_ptr<TQvDatSManager> TQvDatSManager::Copy() const {
  auto m = std::make_unique<TQvDatSManager>();
  // Assign copies settings, table structures and relations; rows are imported afterwards, pairing
  // tables by index up to the shorter list.
  m->Assign(*this);
  for (std::int32_t i = 0; i < tables_->Count() && i < m->tables_->Count(); ++i) {
    const TQvDatSTable& from = tables_->ItemsI(i);
    TQvDatSTable& to = m->tables_->ItemsI(i);
    // Rows with a parent row arrive with their parents when the copy knows the nesting;
    // importing them here as well would duplicate them.
    if (from.Columns().ParentRowRefCol() < 0 || !m->relations_->IsChildTable(to)) {
      to.Import(from);
      continue;
    }
    std::vector<TQvDatSRow*> orphans;
    for (TQvDatSRow* r : from.Rows().Items()) {
      if (r->ParentRow() == nullptr)
        orphans.push_back(r);
    }
    to.ImportRows(orphans);
  }
  return m;
}

void TQvDatSManager::AcceptChanges() {
  // With the registry on and a journal present, the journal accepts for the whole manager and
  // tables are not visited.
  if (FUpdatesRegistry && journal_) {
    journal_->AcceptChanges(this);
    return;
  }
  for (std::int32_t i = 0; i < tables_->Count(); ++i)
    tables_->ItemsI(i).AcceptChanges();
}

void TQvDatSManager::RejectChanges() {
  if (FUpdatesRegistry && journal_) {
    journal_->RejectChanges(this);
    return;
  }
  for (std::int32_t i = 0; i < tables_->Count(); ++i)
    tables_->ItemsI(i).RejectChanges();
}

bool TQvDatSManager::HasChanges(TQvDatSRowStates states) const {
  // The journal answers only for exactly the default three-state set; any other set is checked
  // table by table.
  if (FUpdatesRegistry && journal_ &&
      states == TQvDatSRowStates{TQvDatSRowState::rsInserted, TQvDatSRowState::rsDeleted,
                                 TQvDatSRowState::rsModified}) {
    return journal_->HasChanges(this);
  }
  for (std::int32_t i = 0; i < tables_->Count(); ++i) {
    if (tables_->ItemsI(i).HasChanges(states))
      return true;
  }
  return false;
}

void TQvDatSManager::BeginLoadData(std::vector<TQvDatSLoadState>& states, TQvDatSHandleMode mode) {
  // Any previous contents are replaced by one default entry per table; table i fills entry i.
  states.assign(static_cast<std::size_t>(tables_->Count()), TQvDatSLoadState{});
  for (std::int32_t i = 0; i < tables_->Count(); ++i) {
    tables_->ItemsI(i).BeginLoadData(states[static_cast<std::size_t>(i)], mode);
  }
}

void TQvDatSManager::EndLoadData(std::vector<TQvDatSLoadState>& states) {
  std::exception_ptr failure;
  // Only as many tables as there are state entries are ended; each one is ended even after an
  // earlier one throws.
  for (std::int32_t i = 0; i < tables_->Count() && i < static_cast<std::int32_t>(states.size());
       ++i) {
    try {
      tables_->ItemsI(i).EndLoadData(states[static_cast<std::size_t>(i)]);
    } catch (...) {
      if (!failure)
        failure = std::current_exception();
    }
  }
  if (failure)
    std::rethrow_exception(failure);
}

void TQvDatSManager::RemRef() {
  // The handler runs only when refs_.RemRef returns true and a handler is set.
  if (refs_.RemRef() && release_)
    release_(*this);
}

void TQvDatSManager::HandleNotification(const TQvDatSNotifyParam& param) {
  relations_->HandleNotification(param);
  tables_->HandleNotification(param);
}

void TQvDatSManager::Assign(const TQvDatSObject& source) {
  const auto* src = dynamic_cast<const TQvDatSManager*>(&source);
  // Non-managers and self-assignment are ignored; otherwise this manager's relations and tables
  // are dropped before copying.
  if (src == nullptr || src == this)
    return;
  Reset();
  TQvDatSNamedObject::Assign(source);
  FUpdatesRegistry = src->FUpdatesRegistry;
  FEnforceConstraints = src->FEnforceConstraints;
  FCaseSensitive = src->FCaseSensitive;
  FLocale = src->FLocale;
  FRound2Scale = src->FRound2Scale;
  FStrsTrim2Len = src->FStrsTrim2Len;
  FCheckPrecision = src->FCheckPrecision;
  FCheckNotNull = src->FCheckNotNull;
  FCheckReadOnly = src->FCheckReadOnly;
  tables_->Assign(*src->tables_);
  relations_->Assign(*src->relations_);
}

bool TQvDatSManager::IsEqualTo(const TQvDatSObject& other) const {
  const auto* o = dynamic_cast<const TQvDatSManager*>(&other);
  if (o == nullptr || !TQvDatSNamedObject::IsEqualTo(other))
    return false;
  // Among the settings only the registry, case-sensitivity and locale are compared; the other
  // flags do not affect equality.
  return FUpdatesRegistry == o->FUpdatesRegistry && FCaseSensitive == o->FCaseSensitive &&
         FLocale == o->FLocale && tables_->IsEqualTo(*o->tables_) &&
         relations_->IsEqualTo(*o->relations_);
}

}  // namespace qv
