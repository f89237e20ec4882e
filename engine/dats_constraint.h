#pragma once
// Constraints: the rules a table's rows must keep. A table's constraint list holds unique keys
// (the primary key among them), foreign keys and check conditions; rows ask the list to check
// them when they are inserted, changed, deleted, accepted or rejected (engine/dats_row.h), and
// foreign keys carry out the cascading actions on the rows of their child table.
//
//   RegisterViews(); RegisterConstraints();               // once, before tables are made
//   auto& cons = static_cast<TQvDatSConstraintList&>(orders.Constraints());
//   cons.AddUK("PK_Orders", "ID", true);                   // primary key, enforced
//   auto& fk = cons.AddFK("FK_Cust", customers, "ID", "CustID");  // delete cascades
//   cons.AddChk("CK_Qty", "Qty > 0");
//
// Ownership: a constraint is owned by its list, the list by its table. A constraint keeps the
// sorted view it searches in (a view of its table, or for a foreign key also one of the parent
// table); a view it made itself is removed with its enforcement. It never keeps a view it did
// not make beyond a check: the view is found again when it left or no longer fits.
//
// Checks are binary searches in those views; the comparisons read typed values from the row
// buffers (engine/dats_compare.h).

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dats_column.h"
#include "engine/dats_hooks.h"
#include "engine/dats_object.h"
#include "engine/dats_table.h"
#include "platform/rtl/intf.h"
#include "support/data_type.h"

namespace qv {

class IQvStanExpressionEvaluator;
class IQvDatSMechSort;
class TQvDatSConstraintList;
class TQvDatSView;

enum class TQvDatSConstraintRule : std::uint8_t { crCascade, crRestrict, crNullify };
enum class TQvDatSConstraintARRule : std::uint8_t { arNone, arCascade };

// The base of every constraint. Owned by a constraint list.
class TQvDatSConstraintBase : public TQvDatSNamedObject {
 public:
  explicit TQvDatSConstraintBase(std::string_view class_name) : TQvDatSNamedObject(class_name) {}
  std::string_view ClassName() const override { return "TQvDatSConstraintBase"; }

  bool Enforce() const { return FEnforce; }
  // Re-evaluates the actual enforcement; a failure in the enforcement hook or in the re-check
  // of the rows turns Enforce off and is passed on.
  void SetEnforce(bool value);
  // Enforce, in a list whose Enforce is true, and the manager's EnforceConstraints.
  bool ActualEnforce() const;
  const std::string& Message() const { return FMessage; }
  void SetMessage(std::string_view value) { FMessage = value; }
  TQvDatSCheckTime CheckTime() const { return FCheckTime; }
  void SetCheckTime(TQvDatSCheckTime value) { FCheckTime = value; }
  // True (default): existing rows are trusted when the constraint becomes enforced.
  bool Rely() const { return FRely; }
  void SetRely(bool value);
  TQvDatSConstraintList* ConstraintList() const;
  TQvDatSTable* Table() const override;

  // Compares the actual enforcement with the last one; on a change runs the enforcement hook
  // and, when now enforced and not Rely, checks every row (proposed rsChecking).
  void UpdateActualEnforce();
  // Checks `row` when actually enforced, at `time` equal to CheckTime (unique and foreign keys
  // check at edit end whatever their CheckTime) and accepted by the row filter.
  void Check(TQvDatSRow& row, TQvDatSRowState proposed, TQvDatSCheckTime time);
  // Checks every row of the table as a modification (proposed rsChecking). Raises the first
  // violation.
  void CheckAllRows();

  void DoListInserted(TQvDatSList& list) override;
  void DoListRemoved(TQvDatSObject* owner) override;
  void Assign(const TQvDatSObject& source) override;
  bool IsEqualTo(const TQvDatSObject& other) const override;

  // May the constraint check this row? Base: yes.
  virtual bool RowFilter(const TQvDatSRow& row) const;
  // Checks one row for a proposed state. REQUIRES: actually enforced.
  virtual void CheckRow(TQvDatSRow& row, TQvDatSRowState proposed) = 0;

 protected:
  // Called when the actual enforcement changes.
  virtual void DoEnforceChanged(bool enforced);
  // Turns Enforce off without raising (a definition went away). The kinds' destructors call it
  // so that their own enforcement hook lets go of what it holds.
  void Disable();
  // A definition property changes: Enforce goes off first (the owner enforces again).
  template <class Field, class Value>
  void DefinitionChanged(Field& field, const Value& value) {
    FEnforce = false;
    UpdateActualEnforce();
    field = value;
  }
  // The check time that decides whether Check acts at `time`.
  virtual bool ChecksAt(TQvDatSCheckTime time) const { return time == FCheckTime; }

  bool FEnforce = true;
  bool FLastActualEnforce = false;
  std::string FMessage;
  TQvDatSCheckTime FCheckTime = TQvDatSCheckTime::ctAtEditEnd;
  bool FRely = true;
};

// The identity every constraint kind repeats: its class name (Kind::kClassName) and a fresh
// instance of its own kind.
template <class Kind>
class TQvDatSConstraintKind : public TQvDatSConstraintBase {
 public:
  TQvDatSConstraintKind() : TQvDatSConstraintBase(Kind::kClassName) {}
  std::string_view ClassName() const override { return Kind::kClassName; }
  std::unique_ptr<TQvDatSObject> NewInstance() const override { return std::make_unique<Kind>(); }
};

// A view a constraint searches in: one it adopted (a fitting view of the table) or one it made.
// An adopted view is checked again before each use; the reference is dropped when it leaves.
class ConstraintView {
 public:
  ConstraintView() = default;
  ConstraintView(const ConstraintView&) = delete;
  ConstraintView& operator=(const ConstraintView&) = delete;
  ~ConstraintView() { Release(); }

  // A fitting view of `table` sorted on `names` (adopted or made, named from `base_name`,
  // creator `creator`, sort options `options` set explicitly).
  TQvDatSView& Get(TQvDatSTable& table, std::string_view names, TQvSortOptions options,
                   TQvSortOptions required, TQvSortOptions prohibited, std::string_view base_name,
                   std::uint8_t creator);
  // Removes a view that was made here; forgets an adopted one.
  void Release();
  // Forgets the view when it is `view` (it is leaving its list).
  void Forget(const TQvDatSObject* view);
  TQvDatSView* Current() const { return view_; }

 private:
  bool Fits(TQvDatSTable& table, std::string_view names, TQvSortOptions required,
            TQvSortOptions prohibited) const;
  TQvDatSView* view_ = nullptr;
  TQvDatSTable* table_ = nullptr;
  bool own_ = false;
};

// A unique key (with soPrimary: the primary key).
class TQvDatSUniqueConstraint : public TQvDatSConstraintKind<TQvDatSUniqueConstraint> {
 public:
  static constexpr std::string_view kClassName = "TQvDatSUniqueConstraint";
  ~TQvDatSUniqueConstraint() override;

  const std::string& ColumnNames() const { return FColumnNames; }
  // Turns Enforce off; the caller enforces again.
  void SetColumnNames(std::string_view value);
  TQvSortOptions Options() const { return FOptions; }
  void SetOptions(TQvSortOptions value);
  std::int32_t ColumnCount() const { return FColumns.Count(); }
  TQvDatSColumn& Columns(std::int32_t index) const { return FColumns.ItemsI(index); }
  const TQvDatSColumnSublist& ColumnList() const { return FColumns; }
  bool IsPrimaryKey() const { return FOptions.Contains(TQvSortOption::soPrimary); }
  // The view searched for duplicates (found or made). REQUIRES: actually enforced.
  TQvDatSView& View();
  // The row of the table (not deleted, not `key`) whose key equals `key`'s key columns
  // (`key_columns` of key's table, nullptr: the same columns), or nullptr.
  TQvDatSRow* FindRow(const TQvDatSRow& key, const TQvDatSColumnSublist* key_columns);

  void CheckRow(TQvDatSRow& row, TQvDatSRowState proposed) override;
  void HandleNotification(const TQvDatSNotifyParam& param) override;
  void Assign(const TQvDatSObject& source) override;
  bool IsEqualTo(const TQvDatSObject& other) const override;

 protected:
  void DoEnforceChanged(bool enforced) override;
  bool ChecksAt(TQvDatSCheckTime time) const override {
    return time == TQvDatSCheckTime::ctAtEditEnd;
  }

 private:
  std::string FColumnNames;
  TQvSortOptions FOptions{TQvSortOption::soUnique};
  TQvDatSColumnSublist FColumns;
  // The columns the primary key took caAllowNull from.
  std::vector<TQvDatSColumn*> took_null_;
  std::vector<TQvDatSColumn*> took_key_;
  ConstraintView view_;
};

// A foreign key: lives in the child table, relates its ColumnNames to RelatedColumnNames of the
// parent table.
class TQvDatSForeignKeyConstraint : public TQvDatSConstraintKind<TQvDatSForeignKeyConstraint> {
 public:
  static constexpr std::string_view kClassName = "TQvDatSForeignKeyConstraint";
  ~TQvDatSForeignKeyConstraint() override;

  const std::string& ColumnNames() const { return FColumnNames; }
  void SetColumnNames(std::string_view value);
  const std::string& RelatedTableName() const { return FRelatedTableName; }
  void SetRelatedTableName(std::string_view value);
  // Resolved while enforced (nullptr otherwise).
  TQvDatSTable* RelatedTable() const { return FRelatedTable; }
  // Sets RelatedTableName from the table (the table is resolved at enforcement).
  void SetRelatedTable(TQvDatSTable* value);
  const std::string& RelatedColumnNames() const { return FRelatedColumnNames; }
  void SetRelatedColumnNames(std::string_view value);
  const TQvDatSColumnSublist& ColumnList() const { return FColumns; }
  const TQvDatSColumnSublist& RelatedColumnList() const { return FRelatedColumns; }
  TQvDatSConstraintRule DeleteRule() const { return FDeleteRule; }
  void SetDeleteRule(TQvDatSConstraintRule value) { FDeleteRule = value; }
  TQvDatSConstraintRule UpdateRule() const { return FUpdateRule; }
  void SetUpdateRule(TQvDatSConstraintRule value) { FUpdateRule = value; }
  TQvDatSConstraintRule InsertRule() const { return FInsertRule; }
  void SetInsertRule(TQvDatSConstraintRule value) { FInsertRule = value; }
  TQvDatSConstraintARRule AcceptRejectRule() const { return FAcceptRejectRule; }
  void SetAcceptRejectRule(TQvDatSConstraintARRule value) { FAcceptRejectRule = value; }
  const std::string& ParentMessage() const { return FParentMessage; }
  void SetParentMessage(std::string_view value) { FParentMessage = value; }
  bool FieldValueRequired() const { return FFieldValueRequired; }
  void SetFieldValueRequired(bool value) { FFieldValueRequired = value; }
  bool CascadeOriginal() const { return FCascadeOriginal; }
  void SetCascadeOriginal(bool value) { FCascadeOriginal = value; }

  // Rows this constraint is changing in a cascade are not checked again.
  bool RowFilter(const TQvDatSRow& row) const override;
  // Child side: a row of this table needs a parent row.
  void CheckRow(TQvDatSRow& row, TQvDatSRowState proposed) override;
  // Parent side, restrict rules only (error 17). `row` is a row of the related table.
  void CheckParentRestrict(TQvDatSRow& row, TQvDatSRowState proposed);
  // Parent side, the cascading actions.
  void CheckParentCascade(TQvDatSRow& row, TQvDatSRowState proposed);
  // The related table (or this key's own table) leaves its manager: the key lets go of it and
  // turns its enforcement off.
  void TableLeaving(const TQvDatSTable& table);
  // Copies the parent's key values into `child`'s key columns.
  void CopyParentKey(TQvDatSRow& child, const TQvDatSRow& parent);
  // The rows of this table whose key equals `parent`'s key in `version`.
  std::vector<TQvDatSRow*> FindChildRows(const TQvDatSRow& parent, TQvDatSRowVersion version);
  // The child and parent views (REQUIRES: actually enforced).
  TQvDatSView& ChildView();
  TQvDatSView& ParentView();

  void HandleNotification(const TQvDatSNotifyParam& param) override;
  void Assign(const TQvDatSObject& source) override;
  bool IsEqualTo(const TQvDatSObject& other) const override;

 protected:
  void DoEnforceChanged(bool enforced) override;
  bool ChecksAt(TQvDatSCheckTime time) const override {
    return time == TQvDatSCheckTime::ctAtEditEnd;
  }

 private:
  bool KeyComplete(const TQvDatSRow& row, const TQvDatSColumnSublist& columns,
                   TQvDatSRowVersion version) const;
  // Deletes, nullifies or updates the collected child rows.
  void Cascade(const std::vector<TQvDatSRow*>& rows, TQvDatSConstraintRule rule,
               const TQvDatSRow* parent);
  [[noreturn]] void FailParent() const;

  std::string FColumnNames;
  std::string FRelatedTableName;
  TQvDatSTable* FRelatedTable = nullptr;
  std::string FRelatedColumnNames;
  TQvDatSColumnSublist FColumns;
  TQvDatSColumnSublist FRelatedColumns;
  TQvDatSConstraintRule FDeleteRule = TQvDatSConstraintRule::crCascade;
  TQvDatSConstraintRule FUpdateRule = TQvDatSConstraintRule::crCascade;
  TQvDatSConstraintRule FInsertRule = TQvDatSConstraintRule::crCascade;
  TQvDatSConstraintARRule FAcceptRejectRule = TQvDatSConstraintARRule::arCascade;
  std::string FParentMessage;
  bool FFieldValueRequired = false;
  bool FCascadeOriginal = false;
  std::vector<TQvDatSRow*> FCascadingRows;
  ConstraintView child_view_;
  ConstraintView parent_view_;
};

// A condition every row must meet.
class TQvDatSCheckConstraint : public TQvDatSConstraintKind<TQvDatSCheckConstraint> {
 public:
  static constexpr std::string_view kClassName = "TQvDatSCheckConstraint";
  ~TQvDatSCheckConstraint() override;

  const std::string& Expression() const { return FExpression; }
  // Turns Enforce off; the caller enforces again.
  void SetExpression(std::string_view value);

  void CheckRow(TQvDatSRow& row, TQvDatSRowState proposed) override;
  void HandleNotification(const TQvDatSNotifyParam& param) override;
  void Assign(const TQvDatSObject& source) override;
  bool IsEqualTo(const TQvDatSObject& other) const override;

 protected:
  void DoEnforceChanged(bool enforced) override;

 private:
  std::string FExpression;
  IntfPtr<IQvStanExpressionEvaluator> FEvaluator;
};

// A table's constraints.
class TQvDatSConstraintList : public TQvDatSConstraintListBase {
 public:
  explicit TQvDatSConstraintList(TQvDatSTable& table) : TQvDatSConstraintListBase(&table) {}
  std::string_view ClassName() const override { return "TQvDatSConstraintList"; }

  TQvDatSConstraintBase& ItemsI(std::int32_t index) const {
    return static_cast<TQvDatSConstraintBase&>(TQvDatSList::ItemsI(index));
  }
  TQvDatSTable& OwnerTable() const { return *Owner()->AsTable(); }

  // Adds the constraint (enforced when its Enforce is set) and returns it.
  TQvDatSConstraintBase& Add(std::unique_ptr<TQvDatSConstraintBase> constraint);
  // A unique key on the column name list (or the columns); `primary` adds soPrimary.
  TQvDatSUniqueConstraint& AddUK(std::string_view name, std::string_view column_names,
                                 bool primary = false);
  TQvDatSUniqueConstraint& AddUK(std::string_view name, const TQvDatSColumn& column,
                                 bool primary = false);
  TQvDatSUniqueConstraint& AddUK(std::string_view name, std::span<TQvDatSColumn* const> columns,
                                 bool primary = false);
  // A foreign key of this (child) table: DeleteRule crCascade, UpdateRule crRestrict.
  TQvDatSForeignKeyConstraint& AddFK(std::string_view name, std::string_view parent_table,
                                     std::string_view parent_columns,
                                     std::string_view child_columns);
  TQvDatSForeignKeyConstraint& AddFK(std::string_view name, TQvDatSTable& parent_table,
                                     std::string_view parent_columns,
                                     std::string_view child_columns);
  TQvDatSForeignKeyConstraint& AddFK(std::string_view name, const TQvDatSColumn& parent_column,
                                     const TQvDatSColumn& child_column);
  TQvDatSForeignKeyConstraint& AddFK(std::string_view name,
                                     std::span<TQvDatSColumn* const> parent_columns,
                                     std::span<TQvDatSColumn* const> child_columns);
  TQvDatSCheckConstraint& AddChk(std::string_view name, std::string_view expression,
                                 std::string_view message = {},
                                 TQvDatSCheckTime time = TQvDatSCheckTime::ctAtEditEnd);
  // Error 2 when absent.
  TQvDatSConstraintBase& ConstraintByName(std::string_view name) const;
  // A unique constraint on exactly `column_names` (case-insensitive names), or nullptr.
  TQvDatSUniqueConstraint* FindUnique(std::string_view column_names) const;
  TQvDatSUniqueConstraint* FindPrimaryKey() const;
  // A foreign key with these child columns related to `parent` on these columns, or nullptr.
  TQvDatSForeignKeyConstraint* FindForeignKey(std::string_view child_columns,
                                              const TQvDatSTable& parent,
                                              std::string_view parent_columns) const;

  // TQvDatSConstraintListBase
  void SetEnforce(bool value) override;
  void Check(TQvDatSRow& row, TQvDatSRowState proposed, TQvDatSCheckTime time) override;
  void CheckParentRestrict(TQvDatSRow& row, TQvDatSRowState proposed) override;
  void CheckParentRow(TQvDatSRow& row, TQvDatSRowState proposed) override;
  void CheckAll() override;
  void UpdateActualEnforce() override;
  void CopyParentKeys(TQvDatSRow& child, const TQvDatSRow& parent) override;
  std::string PrimaryKeyNames() const override;
  void SetPrimaryKeyNames(std::string_view names) override;
  TQvDatSRow* FindByPrimaryKey(const TQvDatSRow& key_row) override;
  void UniqueChanged(TQvDatSColumn& column, bool unique) override;
  void TableLeaving(const TQvDatSTable& table) override;
};

// Registers the constraint list and relation list factories with the engine hooks (tables and
// managers made afterwards get them).
void RegisterConstraints();

}  // namespace qv
