#pragma once
// Relations: a manager's relation ties a parent table to a child table by column lists,
// optionally nested (the child rows live inside a parent row). A relation may make and own a
// primary key on the parent columns and a foreign key on the child columns; rows use relations
// to get views of their child or parent rows.
//
//   auto& rels = static_cast<TQvDatSRelationList&>(manager.Relations());
//   TQvDatSRelation& r = rels.Add("CustOrders", customers, "ID", orders, "CustID", false, true);
//   TQvDatSView& kids = customer_row.GetChildRows(r);   // a new view in the child table
//
// Ownership: a relation is owned by the manager's relation list. It refers to its tables and
// key constraints without owning them, except the constraints it made itself (FOwnConstraints),
// which it removes with itself. A reference goes when its object leaves.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dats_column.h"
#include "engine/dats_hooks.h"
#include "engine/dats_object.h"
#include "engine/dats_table.h"

namespace qv {

class TQvDatSUniqueConstraint;
class TQvDatSForeignKeyConstraint;

class TQvDatSRelation : public TQvDatSNamedObject {
 public:
  TQvDatSRelation() : TQvDatSNamedObject("TQvDatSRelation") {}
  ~TQvDatSRelation() override;
  std::string_view ClassName() const override { return "TQvDatSRelation"; }
  std::unique_ptr<TQvDatSObject> NewInstance() const override {
    return std::make_unique<TQvDatSRelation>();
  }

  TQvDatSTable* ParentTable() const { return FParentTable; }
  // Refills the parent columns and validates; on failure the previous table is taken back and
  // the error (36) passed on.
  void SetParentTable(TQvDatSTable* value);
  const std::string& ParentColumnNames() const { return FParentColumnNames; }
  // On failure the names are cleared and the error passed on.
  void SetParentColumnNames(std::string_view value);
  const TQvDatSColumnSublist& ParentColumns() const { return FParentColumns; }
  TQvDatSTable* ChildTable() const { return FChildTable; }
  void SetChildTable(TQvDatSTable* value);
  const std::string& ChildColumnNames() const { return FChildColumnNames; }
  void SetChildColumnNames(std::string_view value);
  const TQvDatSColumnSublist& ChildColumns() const { return FChildColumns; }
  bool Nested() const { return FNested; }
  // Validated; restored on failure.
  void SetNested(bool value);
  TQvDatSUniqueConstraint* ParentKeyConstraint() const { return FParentKeyConstraint; }
  // Takes the constraint's table and column names as the parent side; not nested.
  void SetParentKeyConstraint(TQvDatSUniqueConstraint* value);
  TQvDatSForeignKeyConstraint* ChildKeyConstraint() const { return FChildKeyConstraint; }
  // Takes the constraint's table and columns as the child side and its related table and
  // columns as the parent side; not nested.
  void SetChildKeyConstraint(TQvDatSForeignKeyConstraint* value);
  // Both tables and both column lists are set.
  bool IsDefined() const;
  // Adds (or reuses) a primary key on the parent columns and a foreign key on the child
  // columns, and owns those it added.
  void CreateConstraints();

  std::int32_t RefCount() const { return refs_.Refs(); }
  void CountRef(std::int32_t init = 1) { refs_.CountRef(init); }
  void AddRef() { refs_.AddRef(); }
  // At 0 the relation leaves its list (destroyed).
  void RemRef();

  void HandleNotification(const TQvDatSNotifyParam& param) override;
  void Assign(const TQvDatSObject& source) override;

 private:
  // Error 36 when the definition is inconsistent (see the rules in the .cpp).
  void Validate() const;
  void Refill();
  void DropOwnConstraints();

  TQvDatSTable* FParentTable = nullptr;
  std::string FParentColumnNames;
  TQvDatSColumnSublist FParentColumns;
  TQvDatSTable* FChildTable = nullptr;
  std::string FChildColumnNames;
  TQvDatSColumnSublist FChildColumns;
  bool FNested = false;
  TQvDatSUniqueConstraint* FParentKeyConstraint = nullptr;
  TQvDatSForeignKeyConstraint* FChildKeyConstraint = nullptr;
  bool FOwnConstraints = false;
  bool own_parent_key_ = false;
  bool own_child_key_ = false;
  TQvRefCounter refs_;
};

class TQvDatSRelationList : public TQvDatSRelationListBase {
 public:
  explicit TQvDatSRelationList(TQvDatSManager& manager);
  std::string_view ClassName() const override { return "TQvDatSRelationList"; }

  TQvDatSRelation& ItemsI(std::int32_t index) const {
    return static_cast<TQvDatSRelation&>(TQvDatSList::ItemsI(index));
  }
  // By tables and column name lists.
  TQvDatSRelation& Add(std::string_view name, TQvDatSTable& parent, std::string_view parent_columns,
                       TQvDatSTable& child, std::string_view child_columns, bool nested = false,
                       bool create_constraints = true);
  // By one column each.
  TQvDatSRelation& Add(std::string_view name, TQvDatSColumn& parent_column,
                       TQvDatSColumn& child_column, bool nested = false,
                       bool create_constraints = true);
  // By column arrays (each of one table).
  TQvDatSRelation& Add(std::string_view name, std::span<TQvDatSColumn* const> parent_columns,
                       std::span<TQvDatSColumn* const> child_columns, bool nested = false,
                       bool create_constraints = true);
  // By key constraints (either may be nullptr; not nested).
  TQvDatSRelation& Add(std::string_view name, TQvDatSUniqueConstraint* parent_key,
                       TQvDatSForeignKeyConstraint* child_key);
  TQvDatSRelation& Add(std::unique_ptr<TQvDatSRelation> relation);
  // Error 2 when absent.
  TQvDatSRelation& RelationByName(std::string_view name) const;
  // Each find prefers a defined relation, else the first match; nullptr when none.
  TQvDatSRelation* FindRelation(const TQvDatSTable& parent, const TQvDatSTable& child,
                                bool nested_only) const;
  TQvDatSRelation* FindRelation(const TQvDatSTable& parent, const TQvDatSColumn& column) const;
  TQvDatSRelation* FindRelation(const TQvDatSTable& nested) const;
  // `parents`: the relations in which `table` is the child; else those where it is the parent.
  std::vector<TQvDatSRelation*> GetRelationsForTable(bool parents, const TQvDatSTable& table) const;

  // TQvDatSRelationListBase
  bool HasNestedRelation(const TQvDatSTable& parent, const TQvDatSTable& child) const override;
  bool IsChildTable(const TQvDatSTable& table) const override;
  TQvDatSTable* NestedTable(const TQvDatSColumn& column) const override;
  TQvDatSColumn* NestedParentColumn(const TQvDatSTable& nested) const override;
  void RemoveForTable(const TQvDatSTable& table) override;
  std::vector<TQvDatSRelation*> ChildRelationsOf(const TQvDatSTable& table) const override;
  std::vector<TQvDatSRelation*> ParentRelationsOf(const TQvDatSTable& table) const override;
};

}  // namespace qv
