/*
 * Keeps the process-wide factory set and gives the base classes their do-nothing bodies. The set
 * is a function-local static built on first use. SetEngineHooks merges into it and
 * ReplaceEngineHooks swaps it whole. The base bodies report an empty journal, check nothing and
 * know no relations, so objects made without registered factories still work.
 */
#include "engine/dats_hooks.h"

namespace qv {

namespace {

EngineHooks& Hooks() {
  // Every member starts null (their default initialisers), so before any registration
  // GetEngineHooks gives an all-null set.
  static EngineHooks hooks;
  return hooks;
}

}  // namespace

const EngineHooks& GetEngineHooks() {
  return Hooks();
}

void SetEngineHooks(const EngineHooks& hooks) {
  EngineHooks& h = Hooks();
  // Only non-null members overwrite, so units registering separately keep each other's factories;
  // a member cannot be reset to null this way.
  if (hooks.new_view_list)
    h.new_view_list = hooks.new_view_list;
  if (hooks.new_constraint_list)
    h.new_constraint_list = hooks.new_constraint_list;
  if (hooks.new_relation_list)
    h.new_relation_list = hooks.new_relation_list;
  if (hooks.new_journal)
    h.new_journal = hooks.new_journal;
  if (hooks.compute)
    h.compute = hooks.compute;
}

EngineHooks ReplaceEngineHooks(const EngineHooks& hooks) {
  // Copied before the assignment so the caller gets the previous set back to restore later.
  EngineHooks old = Hooks();
  Hooks() = hooks;
  return old;
}

// The base walks always see an empty chain, consistent with GetCount returning 0.
TQvDatSRow* UpdatesJournal::FirstChange(const TQvDatSObject*) const {
  return nullptr;
}

TQvDatSRow* UpdatesJournal::LastChange(const TQvDatSObject*) const {
  return nullptr;
}

TQvDatSRow* UpdatesJournal::NextChange(const TQvDatSRow&, const TQvDatSObject*) const {
  return nullptr;
}

std::int32_t UpdatesJournal::GetCount(const TQvDatSObject*) const {
  return 0;
}

void UpdatesJournal::SetChangeNumber(std::uint32_t) {}

void UpdatesJournal::SetSavePoint(std::uint32_t) {}

bool UpdatesJournal::AppendLoadedRow(TQvDatSRow&, std::uint32_t) {
  return false;
}

void TQvDatSConstraintListBase::Check(TQvDatSRow&, TQvDatSRowState, TQvDatSCheckTime) {}

void TQvDatSConstraintListBase::CheckParentRestrict(TQvDatSRow&, TQvDatSRowState) {}

void TQvDatSConstraintListBase::CheckParentRow(TQvDatSRow&, TQvDatSRowState) {}

void TQvDatSConstraintListBase::CopyParentKeys(TQvDatSRow&, const TQvDatSRow&) {}

void TQvDatSConstraintListBase::TableLeaving(const TQvDatSTable&) {}

void TQvDatSConstraintListBase::SetPrimaryKeyNames(std::string_view) {}

// The same answer a table without a primary key gives.
TQvDatSRow* TQvDatSConstraintListBase::FindByPrimaryKey(const TQvDatSRow&) {
  return nullptr;
}

void TQvDatSConstraintListBase::UniqueChanged(TQvDatSColumn&, bool) {}

bool TQvDatSRelationListBase::HasNestedRelation(const TQvDatSTable&, const TQvDatSTable&) const {
  return false;
}

bool TQvDatSRelationListBase::IsChildTable(const TQvDatSTable&) const {
  return false;
}

TQvDatSTable* TQvDatSRelationListBase::NestedTable(const TQvDatSColumn&) const {
  return nullptr;
}

TQvDatSColumn* TQvDatSRelationListBase::NestedParentColumn(const TQvDatSTable&) const {
  return nullptr;
}

void TQvDatSRelationListBase::RemoveForTable(const TQvDatSTable&) {}

std::vector<TQvDatSRelation*> TQvDatSRelationListBase::ChildRelationsOf(const TQvDatSTable&) const {
  return {};
}

std::vector<TQvDatSRelation*> TQvDatSRelationListBase::ParentRelationsOf(
    const TQvDatSTable&) const {
  return {};
}

}  // namespace qv
