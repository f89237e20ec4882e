// The stored form of constraints ("UniqueConstraint", "ForeignKeyConstraint", "CheckConstraint")
// and relations ("Relation"), and
// the resolution of the nested rows' parent references after loading ("ResolveInvars").
//
// Constraints are read with enforcement off; a constraint stored as enforced is switched on by a
// deferred action once every table and row is loaded. A relation reads its table, key and column
// names as deferred actions too (a parent table may come after its child in the table list), in
// the writer's order; a nested relation is then checked for a cycle of nested relations (36).

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/dats_constraint.h"
#include "engine/dats_manager.h"
#include "engine/dats_relation.h"
#include "engine/dats_row.h"
#include "engine/dats_row_list.h"
#include "engine/dats_storage.h"
#include "engine/dats_storage_internal.h"
#include "engine/dats_table.h"
#include "support/exception.h"
#include "support/expr.h"

namespace qv {

namespace {

using namespace engine_internal;
using K = TQvStorageClassKind;
using CT = TQvDatSCheckTime;
using CR = TQvDatSConstraintRule;
using AR = TQvDatSConstraintARRule;

constexpr std::array<std::string_view, 2> kCheckTimeNames = {"ctAtEditEnd", "ctAtColumnChange"};
constexpr std::array<std::string_view, 3> kRuleNames = {"crCascade", "crRestrict", "crNullify"};
constexpr std::array<std::string_view, 2> kARRuleNames = {"arNone", "arCascade"};
constexpr std::array<std::string_view, 7> kSortOptionNames = {
    "NoCase", "NullFirst", "DescNullLast", "Descending", "Unique", "Primary", "NoSymbols",
};

const TQvEnumTypeInfo kCheckTimeInfo{"TQvDatSCheckTime", kCheckTimeNames};
const TQvEnumTypeInfo kRuleInfo{"TQvDatSConstraintRule", kRuleNames};
const TQvEnumTypeInfo kARRuleInfo{"TQvDatSConstraintARRule", kARRuleNames};

// An enumeration read from a stream, checked against its member count (710 otherwise).
template <class E>
E ReadEnumChecked(IQvStanStorage& st, std::string_view name, const TQvEnumTypeInfo& info, E def) {
  // The stored value comes back as a plain integer, and any value outside the name list is
  // rejected before the cast. For example, a stored 3 read with kRuleInfo fails, because only 0 to
  // 2 name a rule.
  const std::int32_t v = st.ReadEnum(name, info, static_cast<std::int32_t>(def));
  if (v < 0 || static_cast<std::size_t>(v) >= info.names.size())
    ThrowQvError(kLayersStan, {}, 710);
  return static_cast<E>(v);
}

// ---- Constraints ------------------------------------------------------------------------------

void SaveConstraintBase(const TQvDatSConstraintBase& c, std::string_view def_name,
                        IQvStanStorage& st) {
  // The default passed to each write matches the default LoadConstraintBase reads with.
  // CheckTime's default 0 is the position of "ctAtEditEnd" in kCheckTimeNames.
  WriteName(st, c, def_name);
  st.WriteBoolean("Enforce", c.Enforce(), true);
  st.WriteBoolean("Rely", c.Rely(), true);
  st.WriteEnum("CheckTime", kCheckTimeInfo, static_cast<std::int32_t>(c.CheckTime()), 0);
  st.WriteString("Message", c.Message(), "");
}

// Reads the common properties; enforcement stays off until the deferred action (queued by the
// caller after the kind's own properties) switches it on. Answers the stored Enforce.
bool LoadConstraintBase(TQvDatSConstraintBase& c, IQvStanStorage& st) {
  ReadName(st, c);
  // Enforce is read before enforcement is switched off. The stored value is answered to the
  // caller, which may queue it, instead of being applied now.
  const bool enforce = st.ReadBoolean("Enforce", true);
  // With enforcement off, the property setters that follow neither raise nor check rows against a
  // definition that is still half read.
  c.SetEnforce(false);
  c.SetRely(st.ReadBoolean("Rely", true));
  c.SetCheckTime(ReadEnumChecked(st, "CheckTime", kCheckTimeInfo, CT::ctAtEditEnd));
  c.SetMessage(st.ReadString("Message", ""));
  return enforce;
}

// The unique key's options are written as flags named by kSortOptionNames, next to its column name
// list.
void SaveUnique(const void* obj, IQvStanStorage& st) {
  const auto& c = *static_cast<const TQvDatSUniqueConstraint*>(obj);
  SaveConstraintBase(c, "UniqueConstraint", st);
  st.WriteString("ColumnNames", c.ColumnNames(), "");
  WriteFlags(st, kSortOptionNames, c.Options());
}

// The rules are written in the same order LoadKindProps reads them: delete, insert, update, then
// accept/reject.
void SaveForeign(const void* obj, IQvStanStorage& st) {
  const auto& c = *static_cast<const TQvDatSForeignKeyConstraint*>(obj);
  SaveConstraintBase(c, "ForeignKeyConstraint", st);
  st.WriteString("ColumnNames", c.ColumnNames(), "");
  st.WriteString("RelatedColumnNames", c.RelatedColumnNames(), "");
  st.WriteString("RelatedTableName", c.RelatedTableName(), "");
  // Each rule is written as its position in kRuleNames, which follows the declaration order of
  // TQvDatSConstraintRule: crCascade is 0, crRestrict 1, crNullify 2.
  st.WriteEnum("DeleteRule", kRuleInfo, static_cast<std::int32_t>(c.DeleteRule()), 0);
  st.WriteEnum("InsertRule", kRuleInfo, static_cast<std::int32_t>(c.InsertRule()), 0);
  st.WriteEnum("UpdateRule", kRuleInfo, static_cast<std::int32_t>(c.UpdateRule()), 0);
  // The accept/reject default is arCascade, which is 1 in kARRuleNames. This matches the default
  // read back in LoadKindProps.
  st.WriteEnum("AcceptRejectRule", kARRuleInfo, static_cast<std::int32_t>(c.AcceptRejectRule()),
               static_cast<std::int32_t>(AR::arCascade));
  st.WriteBoolean("FieldValueRequired", c.FieldValueRequired(), false);
  st.WriteString("ParentMessage", c.ParentMessage(), "");
}

void SaveCheck(const void* obj, IQvStanStorage& st) {
  const auto& c = *static_cast<const TQvDatSCheckConstraint*>(obj);
  SaveConstraintBase(c, "CheckConstraint", st);
  st.WriteString("Expression", c.Expression(), "");
}

void LoadKindProps(TQvDatSUniqueConstraint& c, IQvStanStorage& st) {
  // SetColumnNames also turns Enforce off, and the constraint is already off at this point.
  c.SetColumnNames(st.ReadString("ColumnNames", ""));
  c.SetOptions(ReadFlags<TQvSortOption>(st, kSortOptionNames));
}

void LoadKindProps(TQvDatSForeignKeyConstraint& c, IQvStanStorage& st) {
  c.SetColumnNames(st.ReadString("ColumnNames", ""));
  c.SetRelatedColumnNames(st.ReadString("RelatedColumnNames", ""));
  c.SetRelatedTableName(st.ReadString("RelatedTableName", ""));
  c.SetDeleteRule(ReadEnumChecked(st, "DeleteRule", kRuleInfo, CR::crCascade));
  c.SetInsertRule(ReadEnumChecked(st, "InsertRule", kRuleInfo, CR::crCascade));
  c.SetUpdateRule(ReadEnumChecked(st, "UpdateRule", kRuleInfo, CR::crCascade));
  c.SetAcceptRejectRule(ReadEnumChecked(st, "AcceptRejectRule", kARRuleInfo, AR::arCascade));
  c.SetFieldValueRequired(st.ReadBoolean("FieldValueRequired", false));
  c.SetParentMessage(st.ReadString("ParentMessage", ""));
}

void LoadKindProps(TQvDatSCheckConstraint& c, IQvStanStorage& st) {
  c.SetExpression(st.ReadString("Expression", ""));
}

// Loads into the existing constraint of the context, or makes one and appends it to the owning
// table's list (with enforcement off, so inserting it checks nothing).
template <class C>
void LoadConstraintObj(IQvStanStorage& st, void* context) {
  auto& ctx = *static_cast<StorageLoadContext*>(context);
  // An existing object of the context is reused only when it is of kind C. If it is missing or of
  // another kind, a new constraint is made and appended.
  C* c = ctx.existing != nullptr ? dynamic_cast<C*>(ctx.existing) : nullptr;
  if (c == nullptr) {
    // A new constraint needs a table as owner; any other owner raises error 712.
    TQvDatSTable* table = ctx.owner != nullptr ? ctx.owner->AsTable() : nullptr;
    if (table == nullptr)
      ThrowQvError(kLayersStan, {std::string("ConstraintList")}, 712);
    auto made = std::make_unique<C>();
    // Enforce is switched off before Add, because Add enforces a constraint whose Enforce is set.
    made->SetEnforce(false);
    c = made.get();
    // The list takes ownership here. The raw pointer c stays in use for loading and for the queued
    // action.
    table->Constraints().Add(std::move(made));
  }
  // The common properties are read first and the kind's own ones second. Enforcement is then
  // queued only when the stored Enforce was true.
  const bool enforce = LoadConstraintBase(*c, st);
  LoadKindProps(*c, st);
  if (enforce)
    QueueLoadAction(
        st, *c, "Enforce", [c] { c->SetEnforce(true); }, true);
}

// ---- Relations --------------------------------------------------------------------------------

void SaveRelation(const void* obj, IQvStanStorage& st) {
  const auto& r = *static_cast<const TQvDatSRelation*>(obj);
  // The table and key constraint names are written only when they are set. An absent name reads
  // back as empty and is then never resolved.
  WriteName(st, r, "Relation");
  if (r.ChildTable() != nullptr)
    st.WriteString("ChildTable", r.ChildTable()->Name(), "");
  if (r.ChildKeyConstraint() != nullptr)
    st.WriteString("ChildKeyConstraint", r.ChildKeyConstraint()->Name(), "");
  st.WriteString("ChildColumnNames", r.ChildColumnNames(), "");
  st.WriteBoolean("Nested", r.Nested(), false);
  if (r.ParentTable() != nullptr)
    st.WriteString("ParentTable", r.ParentTable()->Name(), "");
  if (r.ParentKeyConstraint() != nullptr)
    st.WriteString("ParentKeyConstraint", r.ParentKeyConstraint()->Name(), "");
  st.WriteString("ParentColumnNames", r.ParentColumnNames(), "");
}

TQvDatSManager& ManagerOf(const TQvDatSRelation& r) {
  // A relation that has no manager cannot resolve table names, so it raises error 36.
  TQvDatSManager* m = r.Manager();
  if (m == nullptr)
    ThrowQvError(kLayersDatS, {r.Name()}, 36);
  return *m;
}

TQvDatSConstraintBase& ConstraintOf(TQvDatSTable* table, const TQvDatSRelation& r,
                                    std::string_view name) {
  // The table is null when the table-name action was skipped for an empty name or has not run. The
  // relation then fails with error 36.
  if (table == nullptr)
    ThrowQvError(kLayersDatS, {r.Name()}, 36);
  return static_cast<TQvDatSConstraintBase&>(table->Constraints().ItemByName(name));
}

// True when following nested relations from `start` (child to parent) comes back to `start`.
bool NestedCycle(const TQvDatSRelationListBase& rels, const TQvDatSTable& start) {
  // A depth-first walk from child to parent over nested relations only. `seen` keeps a loop that
  // does not pass through `start` from running forever. Example: with A nested in B and B nested
  // in A, A leads to B, and B's parent is A, so the answer is true. A relation from A to itself
  // answers true at once.
  std::set<const TQvDatSTable*> seen;
  std::vector<const TQvDatSTable*> todo{&start};
  while (!todo.empty()) {
    const TQvDatSTable* t = todo.back();
    todo.pop_back();
    for (std::int32_t i = 0; i < rels.Count(); ++i) {
      const auto* r = dynamic_cast<const TQvDatSRelation*>(&rels.ItemsI(i));
      if (r == nullptr || !r->Nested() || r->ChildTable() != t || r->ParentTable() == nullptr)
        continue;
      if (r->ParentTable() == &start)
        return true;
      if (seen.insert(r->ParentTable()).second)
        todo.push_back(r->ParentTable());
    }
  }
  return false;
}

// Queues the resolution of one name property of `r`.
template <class Resolve>
void DeferName(IQvStanStorage& st, TQvDatSRelation& r, std::string_view prop,
               const std::string& value, Resolve resolve) {
  // An empty name queues nothing, and the property keeps its unset value.
  if (value.empty())
    return;
  // The action runs after this function returns, so it captures the relation pointer and a copy of
  // the name.
  TQvDatSRelation* rel = &r;
  QueueLoadAction(
      st, r, prop, [rel, value, resolve] { resolve(*rel, value); }, false, value);
}

void LoadRelationProps(TQvDatSRelation& r, IQvStanStorage& st) {
  ReadName(st, r);
  // All names are read at once. Resolving them waits for the queued actions, when every table
  // exists.
  const std::string child_table = st.ReadString("ChildTable", "");
  const std::string child_key = st.ReadString("ChildKeyConstraint", "");
  const std::string child_cols = st.ReadString("ChildColumnNames", "");
  const bool nested = st.ReadBoolean("Nested", false);
  // Nested is applied at once; it needs no other object.
  r.SetNested(nested);
  const std::string parent_table = st.ReadString("ParentTable", "");
  const std::string parent_key = st.ReadString("ParentKeyConstraint", "");
  const std::string parent_cols = st.ReadString("ParentColumnNames", "");

  // The child table is queued before the child key constraint, because resolving the key reads
  // ChildTable(). The parent side keeps the same order.
  DeferName(st, r, "ChildTable", child_table, [](TQvDatSRelation& x, const std::string& v) {
    x.SetChildTable(&ManagerOf(x).TableByName(v));
  });
  DeferName(st, r, "ChildKeyConstraint", child_key, [](TQvDatSRelation& x, const std::string& v) {
    // The named child constraint must be a foreign key. Another kind of constraint raises error
    // 36.
    auto* fk = dynamic_cast<TQvDatSForeignKeyConstraint*>(&ConstraintOf(x.ChildTable(), x, v));
    if (fk == nullptr)
      ThrowQvError(kLayersDatS, {x.Name()}, 36);
    x.SetChildKeyConstraint(fk);
  });
  DeferName(st, r, "ChildColumnNames", child_cols,
            [](TQvDatSRelation& x, const std::string& v) { x.SetChildColumnNames(v); });
  DeferName(st, r, "ParentTable", parent_table, [](TQvDatSRelation& x, const std::string& v) {
    x.SetParentTable(&ManagerOf(x).TableByName(v));
  });
  DeferName(st, r, "ParentKeyConstraint", parent_key, [](TQvDatSRelation& x, const std::string& v) {
    // The parent key must be a unique constraint; otherwise the load raises error 36.
    auto* uk = dynamic_cast<TQvDatSUniqueConstraint*>(&ConstraintOf(x.ParentTable(), x, v));
    if (uk == nullptr)
      ThrowQvError(kLayersDatS, {x.Name()}, 36);
    x.SetParentKeyConstraint(uk);
  });
  DeferName(st, r, "ParentColumnNames", parent_cols,
            [](TQvDatSRelation& x, const std::string& v) { x.SetParentColumnNames(v); });
  if (nested) {
    // A nested relation whose parents lead back to its child would nest a table in itself: the
    // relation is dropped and the load fails.
    TQvDatSRelation* rel = &r;
    // This action is queued after the name actions, so the check sees the tables they resolved.
    QueueLoadAction(
        st, r, "Nested",
        [rel] {
          TQvDatSManager& m = ManagerOf(*rel);
          // The check is skipped when Nested was turned off or the child table never resolved.
          if (!rel->Nested() || rel->ChildTable() == nullptr ||
              !NestedCycle(m.Relations(), *rel->ChildTable()))
            return;
          // The name is copied before Remove, so the error does not read from a relation that has
          // left its list.
          const std::string name = rel->Name();
          m.Relations().Remove(*rel);
          ThrowQvError(kLayersDatS, {name}, 36);
        },
        false);
  }
}

void LoadRelationObj(IQvStanStorage& st, void* context) {
  auto& ctx = *static_cast<StorageLoadContext*>(context);
  auto* r = ctx.existing != nullptr ? dynamic_cast<TQvDatSRelation*>(ctx.existing) : nullptr;
  if (r == nullptr) {
    // A new relation needs a manager as owner; any other owner raises error 712.
    TQvDatSManager* m = ctx.owner != nullptr ? ctx.owner->AsManager() : nullptr;
    if (m == nullptr)
      ThrowQvError(kLayersStan, {std::string("RelationList")}, 712);
    auto made = std::make_unique<TQvDatSRelation>();
    r = made.get();
    m->Relations().Add(std::move(made));
  }
  LoadRelationProps(*r, st);
}

// The parent RowIDs the row loader kept per table until ResolveInvars.
using ParentRefs = std::vector<std::pair<TQvDatSRow*, std::uint32_t>>;
std::unordered_map<const TQvDatSTable*, ParentRefs>& KeptRefs() {
  // Each thread has its own map, keyed by table. An entry lasts until its table is resolved or
  // DropParentRefs clears the map.
  thread_local std::unordered_map<const TQvDatSTable*, ParentRefs> kept;
  return kept;
}

// Replaces the parent RowID each row of `table` carries by the row with that id in the parent
// table of the table's nested relation; no parent without a relation or such a row.
void ResolveInvars(TQvDatSManager& m, TQvDatSTable& table) {
  auto it = KeptRefs().find(&table);
  if (it == KeptRefs().end())
    return;
  // The entry is moved out and erased before resolving, so a second call for the same table
  // returns at once.
  ParentRefs refs = std::move(it->second);
  KeptRefs().erase(it);
  TQvDatSRelation* rel = nullptr;
  if (auto* rels = dynamic_cast<TQvDatSRelationList*>(&m.Relations()))
    rel = rels->FindRelation(table);
  // The parent rows are indexed by RowID. A reference whose id has no row, or a table with no
  // relation or parent table, leaves that row's parent null.
  std::unordered_map<std::uint32_t, TQvDatSRow*> parents;
  if (rel != nullptr && rel->ParentTable() != nullptr) {
    for (TQvDatSRow* p : rel->ParentTable()->Rows().Items())
      parents.emplace(p->RowID(), p);
  }
  for (auto& [row, id] : refs) {
    auto found = parents.find(id);
    row->SetParentRow(found != parents.end() ? found->second : nullptr);
  }
}

}  // namespace

namespace engine_internal {

void KeepParentRefs(const TQvDatSTable& table,
                    std::vector<std::pair<TQvDatSRow*, std::uint32_t>> refs) {
  // An empty list erases any earlier entry for the table instead of storing an empty one.
  if (refs.empty())
    KeptRefs().erase(&table);
  else
    KeptRefs()[&table] = std::move(refs);
}

void DropParentRefs() {
  // Forgets the kept references of every table at once, resolved or not.
  KeptRefs().clear();
}

void QueueResolveInvars(TQvDatSManager& manager, IQvStanStorage& st) {
  for (std::int32_t i = 0; i < manager.Tables().Count(); ++i) {
    TQvDatSTable& t = manager.Tables().ItemsI(i);
    // Only tables whose columns report ctInvars get a resolve action; others keep no parent
    // references to resolve.
    if (!t.Columns().HasThings().Contains(TQvDatSColumnThing::ctInvars))
      continue;
    // The manager and table are captured as pointers, because the action runs later in the load.
    TQvDatSManager* m = &manager;
    TQvDatSTable* table = &t;
    QueueLoadAction(
        st, t, "ResolveInvars", [m, table] { ResolveInvars(*m, *table); }, false);
  }
}

void RegisterConstraintStorage() {
  // Each registration ties a stored class name and kind to its C++ type and to its load and save
  // functions. There are three constraint kinds and one relation.
  TQvStorageManager& reg = GetStorageManager();
  reg.RegisterClass({"UniqueConstraint", K::ckConstraint, &typeid(TQvDatSUniqueConstraint),
                     LoadConstraintObj<TQvDatSUniqueConstraint>, SaveUnique});
  reg.RegisterClass({"ForeignKeyConstraint", K::ckConstraint, &typeid(TQvDatSForeignKeyConstraint),
                     LoadConstraintObj<TQvDatSForeignKeyConstraint>, SaveForeign});
  reg.RegisterClass({"CheckConstraint", K::ckConstraint, &typeid(TQvDatSCheckConstraint),
                     LoadConstraintObj<TQvDatSCheckConstraint>, SaveCheck});
  reg.RegisterClass(
      {"Relation", K::ckRelation, &typeid(TQvDatSRelation), LoadRelationObj, SaveRelation});
}

}  // namespace engine_internal

}  // namespace qv
