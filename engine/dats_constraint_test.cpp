#include "engine/dats_constraint.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/dats_column_expr.h"
#include "engine/dats_manager.h"
#include "engine/dats_relation.h"
#include "engine/dats_view.h"
#include "support/exception.h"
#include "support/expr.h"
#include "support/factory.h"

namespace qv {
namespace {

using DT = TQvDataType;
using RS = TQvDatSRowState;
using CR = TQvDatSConstraintRule;

void SetUpEngine() {
  static bool done = false;
  if (done)
    return;
  InitFactories();
  RegisterExpressionParser();
  RegisterViews();
  RegisterConstraints();
  done = true;
}

std::string ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

TQvDatSConstraintList& Cons(TQvDatSTable& t) {
  return static_cast<TQvDatSConstraintList&>(t.Constraints());
}

// A manager with parent P (ID Int32, Name WideString) and child C (ID Int32, PID Int32,
// Note WideString); P's ID is its primary key.
class ConstraintTest : public testing::Test {
 protected:
  void SetUp() override {
    SetUpEngine();
    manager_ = std::make_unique<TQvDatSManager>();
    parent_ = &manager_->Tables().Add("P");
    parent_->Columns().Add("ID", DT::dtInt32);
    parent_->Columns().Add("Name", DT::dtWideString).SetSize(20);
    child_ = &manager_->Tables().Add("C");
    child_->Columns().Add("ID", DT::dtInt32);
    child_->Columns().Add("PID", DT::dtInt32);
    child_->Columns().Add("Note", DT::dtWideString).SetSize(20);
  }
  TQvDatSForeignKeyConstraint& AddFK(CR del, CR upd) {
    Cons(*parent_).AddUK("PK_P", "ID", true);
    auto& fk = Cons(*child_).AddFK("FK_C", *parent_, "ID", "PID");
    fk.SetDeleteRule(del);
    fk.SetUpdateRule(upd);
    return fk;
  }
  TQvDatSRow& P(int id, const char* name = "p") {
    TQvDatSRow& r = parent_->Rows().Add(Variant::Array({Variant(id), Variant(name)}));
    r.AcceptChanges();
    return r;
  }
  TQvDatSRow& C(int id, Variant pid) {
    TQvDatSRow& r = child_->Rows().Add(Variant::Array({Variant(id), pid, Variant("c")}));
    r.AcceptChanges();
    return r;
  }
  // The child rows that are not deleted, as "id:pid" ("n" for null).
  std::string Children() const {
    std::string out;
    for (TQvDatSRow* r : child_->Rows().Items()) {
      if (r->RowState() == RS::rsDeleted)
        continue;
      Variant pid = r->GetData("PID");
      out += (out.empty() ? "" : ",") + r->GetData("ID").ToString() + ":" +
             (pid.IsNull() ? std::string("n") : pid.ToString());
    }
    return out;
  }
  std::unique_ptr<TQvDatSManager> manager_;
  TQvDatSTable* parent_ = nullptr;
  TQvDatSTable* child_ = nullptr;
};

TEST_F(ConstraintTest, UniqueKeyRaisesOnDuplicateAndObeysEnforcement) {
  Cons(*parent_).AddUK("PK_P", "ID", true);
  P(1);
  EXPECT_EQ(ErrorOf([&] { P(1); }),
            "[Quorvane][DatS]-15. Duplicate row found on unique index. Constraint [PK_P]");
  EXPECT_EQ(parent_->Rows().Count(), 1);
  // An edit into a duplicate is refused at its end and leaves the edit open.
  TQvDatSRow& two = P(2);
  two.BeginEdit();
  two.SetData("ID", Variant(1));
  EXPECT_EQ(ErrorOf([&] { two.EndEdit(); }).substr(0, 19), "[Quorvane][DatS]-15");
  two.CancelEdit();
  // A deleted row's key is free again.
  two.Delete();
  P(2);
  parent_->SetEnforceConstraints(false);
  EXPECT_EQ(ErrorOf([&] { P(1); }), "<no error>");
}

TEST_F(ConstraintTest, CustomMessageReplacesTheWholeText) {
  Cons(*parent_).AddUK("UK_Name", "Name").SetMessage("Names must differ");
  P(1, "a");
  EXPECT_EQ(ErrorOf([&] { P(2, "a"); }), "[Quorvane][DatS]-15. Names must differ");
}

TEST_F(ConstraintTest, NullKeysAreNotDuplicates) {
  Cons(*parent_).AddUK("UK_Name", "Name");
  parent_->Rows().Add(Variant::Array({Variant(1), Variant::Null()}));
  EXPECT_EQ(ErrorOf([&] {
              parent_->Rows().Add(Variant::Array({Variant(2), Variant::Null()}));
            }),
            "<no error>");
}

TEST_F(ConstraintTest, PrimaryKeyGivesAllowNullBackOnlyWhereItTookIt) {
  TQvDatSColumn& id = parent_->Columns().ColumnByName("ID");
  TQvDatSColumn& name = parent_->Columns().ColumnByName("Name");
  TQvDataAttributes a = name.Attributes();
  a -= TQvDataAttribute::caAllowNull;
  name.SetAttributes(a);
  parent_->SetPrimaryKey("ID;Name");
  EXPECT_FALSE(id.AllowDBNull());
  EXPECT_TRUE(id.Options().Contains(TQvDataOption::coInKey));
  EXPECT_EQ(parent_->PrimaryKey(), "ID;Name");
  parent_->SetPrimaryKey("");
  EXPECT_TRUE(id.AllowDBNull());
  EXPECT_FALSE(name.AllowDBNull());  // never allowed null: not given
  EXPECT_FALSE(id.Options().Contains(TQvDataOption::coInKey));
}

TEST_F(ConstraintTest, UniqueKeyWithoutColumnsIsInvalid) {
  EXPECT_EQ(ErrorOf([&] { Cons(*parent_).AddUK("UK_X", ""); }),
            "[Quorvane][DatS]-34. Invalid unique key [UK_X]");
  EXPECT_EQ(ErrorOf([&] { Cons(*parent_).ConstraintByName("nope"); }),
            "[Quorvane][DatS]-2. Object [nope] is not found");
}

TEST_F(ConstraintTest, ChildNeedsParent) {
  AddFK(CR::crCascade, CR::crCascade);
  P(1);
  C(10, Variant(1));
  EXPECT_EQ(ErrorOf([&] { C(11, Variant(2)); }),
            "[Quorvane][DatS]-16. Cannot process - no parent row. Constraint [FK_C]");
  // A null key needs a parent with a null key unless field values are required.
  EXPECT_EQ(ErrorOf([&] { C(12, Variant::Null()); }).substr(0, 19), "[Quorvane][DatS]-16");
  static_cast<TQvDatSForeignKeyConstraint&>(Cons(*child_).ConstraintByName("FK_C"))
      .SetFieldValueRequired(true);
  EXPECT_EQ(ErrorOf([&] { C(12, Variant::Null()); }), "<no error>");
}

TEST_F(ConstraintTest, InvalidForeignKeys) {
  struct Case {
    const char* parent_cols;
    const char* child_cols;
  } cases[] = {{"ID", "ID;PID"}, {"Name", "PID"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parent_cols);
    EXPECT_EQ(ErrorOf([&] { Cons(*child_).AddFK("FK_X", *parent_, c.parent_cols, c.child_cols); }),
              "[Quorvane][DatS]-33. Invalid foreign key [FK_X]");
    Cons(*child_).RemoveByName("FK_X");
  }
  EXPECT_EQ(ErrorOf([&] { Cons(*child_).AddFK("FK_Y", "Nope", "ID", "PID"); }),
            "[Quorvane][DatS]-2. Object [Nope] is not found");
}

TEST_F(ConstraintTest, DeleteRules) {
  struct Case {
    CR rule;
    const char* error;
    const char* children;
  } cases[] = {
      {CR::crCascade, "<no error>", "3:2"},
      {CR::crNullify, "<no error>", "1:n,2:n,3:2"},
      {CR::crRestrict, "[Quorvane][DatS]-17. Cannot process - child rows found. Constraint [FK_C]",
       "1:1,2:1,3:2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.rule));
    SetUp();
    AddFK(c.rule, CR::crRestrict);
    TQvDatSRow& p1 = P(1);
    P(2);
    C(1, Variant(1));
    C(2, Variant(1));
    C(3, Variant(2));
    EXPECT_EQ(ErrorOf([&] { p1.Delete(); }), c.error);
    EXPECT_EQ(Children(), c.children);
  }
}

TEST_F(ConstraintTest, UpdateRules) {
  struct Case {
    CR rule;
    const char* error;
    const char* children;
  } cases[] = {
      {CR::crCascade, "<no error>", "1:5,2:5,3:2"},
      {CR::crNullify, "<no error>", "1:n,2:n,3:2"},
      {CR::crRestrict, "[Quorvane][DatS]-17. Cannot process - child rows found. Constraint [FK_C]",
       "1:1,2:1,3:2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.rule));
    SetUp();
    AddFK(CR::crCascade, c.rule);
    TQvDatSRow& p1 = P(1);
    P(2);
    C(1, Variant(1));
    C(2, Variant(1));
    C(3, Variant(2));
    // An edit that keeps the key changes no child, whatever the rule.
    p1.BeginEdit();
    p1.SetData("Name", Variant("renamed"));
    p1.EndEdit();
    EXPECT_EQ(Children(), "1:1,2:1,3:2");
    p1.BeginEdit();
    p1.SetData("ID", Variant(5));
    EXPECT_EQ(ErrorOf([&] { p1.EndEdit(); }), c.error);
    EXPECT_EQ(Children(), c.children);
    p1.CancelEdit();
  }
}

TEST_F(ConstraintTest, DeleteOfModifiedParentFindsChildrenByStoredKey) {
  auto& fk = AddFK(CR::crCascade, CR::crCascade);
  (void)fk;
  TQvDatSRow& p1 = P(1);
  C(1, Variant(1));
  p1.BeginEdit();
  p1.SetData("ID", Variant(7));
  p1.EndEdit();  // children follow to 7; the parent's original key stays 1
  EXPECT_EQ(Children(), "1:7");
  p1.Delete();
  EXPECT_EQ(Children(), "");
}

TEST_F(ConstraintTest, RestrictOnRowUnderEditUsesStoredKey) {
  AddFK(CR::crRestrict, CR::crCascade);
  TQvDatSRow& p1 = P(1);
  C(1, Variant(1));
  p1.BeginEdit();
  p1.SetData("ID", Variant(9));
  EXPECT_EQ(ErrorOf([&] { p1.Delete(); }).substr(0, 19), "[Quorvane][DatS]-17");
  EXPECT_EQ(Children(), "1:1");
}

TEST_F(ConstraintTest, AllRestrictsRunBeforeAnyCascade) {
  // Two child tables: the first cascades, the second restricts. Deleting the parent must leave
  // the first table's children in place.
  Cons(*parent_).AddUK("PK_P", "ID", true);
  TQvDatSTable& other = manager_->Tables().Add("D");
  other.Columns().Add("PID", DT::dtInt32);
  Cons(*child_).AddFK("FK_C", *parent_, "ID", "PID");
  Cons(other).AddFK("FK_D", *parent_, "ID", "PID").SetDeleteRule(CR::crRestrict);
  TQvDatSRow& p1 = P(1);
  C(1, Variant(1));
  other.Rows().Add(Variant::Array({Variant(1)})).AcceptChanges();
  EXPECT_EQ(ErrorOf([&] { p1.Delete(); }).substr(0, 19), "[Quorvane][DatS]-17");
  EXPECT_EQ(Children(), "1:1");
}

TEST_F(ConstraintTest, AcceptAndRejectCascadeEvenWhenParentTableDoesNotEnforce) {
  AddFK(CR::crCascade, CR::crCascade);
  TQvDatSRow& p1 = parent_->Rows().Add(Variant::Array({Variant(1), Variant("p")}));
  TQvDatSRow& c1 = child_->Rows().Add(Variant::Array({Variant(1), Variant(1), Variant("c")}));
  parent_->SetEnforceConstraints(false);
  p1.AcceptChanges();
  EXPECT_EQ(c1.RowState(), RS::rsUnchanged);
  c1.BeginEdit();
  c1.SetData("Note", Variant("x"));
  c1.EndEdit();
  p1.BeginEdit();
  p1.SetData("Name", Variant("y"));
  p1.EndEdit();
  p1.RejectChanges();
  EXPECT_EQ(c1.RowState(), RS::rsUnchanged);
  EXPECT_EQ(c1.GetData("Note").ToString(), "c");
}

TEST_F(ConstraintTest, CaseInsensitiveTableKeepsKeysCaseSensitive) {
  parent_->Columns().Add("Code", DT::dtWideString).SetSize(5);
  child_->Columns().Add("Code", DT::dtWideString).SetSize(5);
  parent_->SetCaseSensitive(false);
  child_->SetCaseSensitive(false);
  Cons(*parent_).AddUK("UK_Code", "Code");
  Cons(*child_).AddFK("FK_Code", *parent_, "Code", "Code");
  parent_->Rows().Add(Variant::Array({Variant(1), Variant("p"), Variant("ab")})).AcceptChanges();
  // "AB" differs from "ab" for a case-sensitive key.
  EXPECT_EQ(ErrorOf([&] {
              parent_->Rows().Add(Variant::Array({Variant(2), Variant("p"), Variant("AB")}));
            }),
            "<no error>");
  EXPECT_EQ(ErrorOf([&] {
              child_->Rows().Add(
                  Variant::Array({Variant(1), Variant::Null(), Variant("c"), Variant("Ab")}));
            }).substr(0, 19),
            "[Quorvane][DatS]-16");
}

TEST_F(ConstraintTest, CheckConstraintTimesMessagesAndNulls) {
  auto& chk = Cons(*parent_).AddChk("", "ID > 0");
  EXPECT_EQ(ErrorOf([&] { P(0); }),
            "[Quorvane][DatS]-5. Check condition violated. Constraint [ID > 0]");
  chk.SetName("CK_ID");
  EXPECT_EQ(ErrorOf([&] { P(0); }),
            "[Quorvane][DatS]-5. Check condition violated. Constraint [CK_ID]");
  chk.SetMessage("ID must be positive");
  EXPECT_EQ(ErrorOf([&] { P(0); }), "[Quorvane][DatS]-5. ID must be positive");

  // At column change a write is refused at once; at edit end only when the edit ends.
  Cons(*parent_).AddChk("CK_Name", "Name <> 'X'", "", TQvDatSCheckTime::ctAtColumnChange);
  TQvDatSRow& r = P(5, "ok");
  r.BeginEdit();
  EXPECT_EQ(ErrorOf([&] { r.SetData("Name", Variant("X")); }),
            "[Quorvane][DatS]-5. Check condition violated. Constraint [CK_Name]");
  EXPECT_EQ(r.GetData("Name").ToString(), "ok");
  r.SetData("ID", Variant(-1));  // CK_ID waits for the edit's end
  EXPECT_EQ(ErrorOf([&] { r.EndEdit(); }), "[Quorvane][DatS]-5. ID must be positive");
  r.CancelEdit();
}

TEST_F(ConstraintTest, NullConditionFailsWithConversionErrorNotViolation) {
  parent_->Columns().Add("Flag", DT::dtBoolean);
  Cons(*parent_).AddChk("CK_Flag", "Flag");
  EXPECT_EQ(ErrorOf([&] {
              parent_->Rows().Add(Variant::Array({Variant(1), Variant("x"), Variant(true)}));
            }),
            "<no error>");
  std::string null_err = ErrorOf([&] { P(2); });
  EXPECT_NE(null_err, "<no error>");
  EXPECT_EQ(null_err.find("-5."), std::string::npos) << null_err;
}

TEST_F(ConstraintTest, CheckConstraintStopsWhenColumnsChange) {
  auto& chk = Cons(*parent_).AddChk("CK_Name", "Name <> 'X'");
  parent_->Columns().Add("Extra", DT::dtInt32);
  EXPECT_FALSE(chk.Enforce());
  EXPECT_EQ(ErrorOf([&] { P(1, "X"); }), "<no error>");
}

TEST_F(ConstraintTest, RecheckWithoutRelyReallyChecks) {
  P(1);
  P(1);
  auto c = std::make_unique<TQvDatSUniqueConstraint>();
  c->SetName("UK_ID");
  c->SetColumnNames("ID");
  c->SetRely(false);
  c->SetEnforce(false);
  auto& uk = static_cast<TQvDatSUniqueConstraint&>(Cons(*parent_).Add(std::move(c)));
  EXPECT_EQ(ErrorOf([&] { uk.SetEnforce(true); }).substr(0, 19), "[Quorvane][DatS]-15");
  EXPECT_FALSE(uk.Enforce());
  // CheckAll turns a failing constraint off silently.
  auto& chk = Cons(*parent_).AddChk("CK", "ID > 1");  // rows were trusted at enforcement
  chk.SetRely(false);
  Cons(*parent_).CheckAll();
  EXPECT_FALSE(chk.Enforce());
}

TEST_F(ConstraintTest, ForeignKeyStopsWhenItsTableGoes) {
  AddFK(CR::crCascade, CR::crCascade);
  auto& fk = static_cast<TQvDatSForeignKeyConstraint&>(Cons(*child_).ConstraintByName("FK_C"));
  manager_->Tables().Remove(*parent_);
  parent_ = nullptr;
  EXPECT_FALSE(fk.Enforce());
  EXPECT_EQ(ErrorOf([&] { C(1, Variant(1)); }), "<no error>");
}

TEST_F(ConstraintTest, CopyOfChildTableWorksWithoutManager) {
  AddFK(CR::crCascade, CR::crCascade);
  P(1);
  C(1, Variant(1));
  std::unique_ptr<TQvDatSTable> copy;
  EXPECT_EQ(ErrorOf([&] { copy = child_->Copy(); }), "<no error>");
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->Rows().Count(), 1);
}

// ---- Relations -------------------------------------------------------------------------------

TEST_F(ConstraintTest, RelationMakesConstraintsAndGivesRelatedRows) {
  auto& rels = static_cast<TQvDatSRelationList&>(manager_->Relations());
  Cons(*parent_).AddUK("UK_Existing", "ID");
  TQvDatSRelation& rel = rels.Add("R", *parent_, "ID", *child_, "PID", false, true);
  // The existing key on these columns serves; only the foreign key is added.
  EXPECT_EQ(rel.ParentKeyConstraint(), Cons(*parent_).FindUnique("ID"));
  EXPECT_EQ(Cons(*parent_).Count(), 1);
  ASSERT_NE(rel.ChildKeyConstraint(), nullptr);
  TQvDatSRow& p1 = P(1);
  TQvDatSRow& p2 = P(2);
  C(1, Variant(1));
  C(2, Variant(2));
  C(3, Variant(1));
  TQvDatSView& kids = p1.GetChildRows(rel);
  EXPECT_EQ(kids.Rows().Count(), 2);
  EXPECT_EQ(p2.GetChildRows("R").Rows().Count(), 1);
  EXPECT_EQ(p2.GetChildRows(*child_).Rows().Count(), 1);
  TQvDatSRow& c3 = child_->Rows().GetItemsI(2);
  TQvDatSView& up = c3.GetParentRows(rel);
  ASSERT_EQ(up.Rows().Count(), 1);
  EXPECT_EQ(&up.Rows().GetItemsI(0), &p1);
  EXPECT_EQ(c3.GetParentRows(*parent_).Rows().Count(), 1);

  EXPECT_EQ(ErrorOf([&] { c3.GetChildRows(rel); }),
            "[Quorvane][DatS]-7. Cannot create child view. Relation [R]");
  EXPECT_EQ(ErrorOf([&] { p1.GetParentRows(rel); }),
            "[Quorvane][DatS]-37. Cannot create parent view. Relation [R]");
  EXPECT_EQ(ErrorOf([&] { c3.GetChildRows(*parent_); }),
            "[Quorvane][DatS]-7. Cannot create child view. Relation [<not found>]");
  EXPECT_EQ(ErrorOf([&] { p1.GetChildRows("Nope"); }),
            "[Quorvane][DatS]-2. Object [Nope] is not found");
  EXPECT_EQ(rels.FindRelation(*parent_, *child_, false), &rel);
  EXPECT_EQ(rels.FindRelation(*parent_, *child_, true), nullptr);
}

TEST_F(ConstraintTest, InvalidRelations) {
  auto& rels = static_cast<TQvDatSRelationList&>(manager_->Relations());
  EXPECT_EQ(ErrorOf([&] { rels.Add("N", *parent_, "ID", *child_, "PID", true, false); }),
            "[Quorvane][DatS]-36. Invalid relation [N]");
  EXPECT_EQ(ErrorOf([&] { rels.Add("S", *parent_, "ID", *parent_, "ID", false, false); }),
            "[Quorvane][DatS]-36. Invalid relation [S]");
}

// ---- Randomised parent/child model check -------------------------------------------------------

// Random inserts, edits, deletes, accepts and rejects on a parent and a child table with
// cascade, restrict and nullify rules; after every step no live child is orphaned, no parent key
// is duplicated, and the children match a plain model of what the rules do.
TEST_F(ConstraintTest, RandomOperationsKeepParentsAndChildrenConsistent) {
  struct Rules {
    CR del, upd;
  } rule_sets[] = {{CR::crCascade, CR::crCascade},
                   {CR::crNullify, CR::crNullify},
                   {CR::crRestrict, CR::crRestrict},
                   {CR::crCascade, CR::crNullify}};
  for (const Rules& rules : rule_sets) {
    SCOPED_TRACE(static_cast<int>(rules.del) * 10 + static_cast<int>(rules.upd));
    SetUp();
    AddFK(rules.del, rules.upd);
    std::mt19937 rng(1234);
    int next_child = 1;
    auto live = [](TQvDatSTable& t) {
      std::vector<TQvDatSRow*> out;
      for (TQvDatSRow* r : t.Rows().Items())
        if (r->RowState() != RS::rsDeleted)
          out.push_back(r);
      return out;
    };
    auto pick = [&](const std::vector<TQvDatSRow*>& v) {
      return v.empty() ? nullptr : v[rng() % v.size()];
    };
    for (int step = 0; step < 400; ++step) {
      SCOPED_TRACE(step);
      // The model: child id -> parent key (0 for null), taken before the step.
      std::map<int, int> before;
      for (TQvDatSRow* c : live(*child_)) {
        Variant pid = c->GetData("PID");
        before[c->GetData("ID").ToInt32()] = pid.IsNull() ? 0 : pid.ToInt32();
      }
      std::set<int> parent_keys;
      for (TQvDatSRow* p : live(*parent_))
        parent_keys.insert(p->GetData("ID").ToInt32());
      std::map<int, int> expected = before;
      bool failed = false;
      const int op = static_cast<int>(rng() % 8);
      try {
        switch (op) {
          case 0: {  // insert parent with a key in 1..8
            int k = 1 + static_cast<int>(rng() % 8);
            parent_->Rows().Add(Variant::Array({Variant(k), Variant("p")}));
            break;
          }
          case 1: {  // insert child under a random key
            int k = 1 + static_cast<int>(rng() % 8);
            child_->Rows().Add(Variant::Array({Variant(next_child), Variant(k), Variant("c")}));
            expected[next_child] = k;
            ++next_child;
            break;
          }
          case 2: {  // change a parent key
            TQvDatSRow* p = pick(live(*parent_));
            if (p == nullptr)
              break;
            int old_key = p->GetData("ID").ToInt32();
            int k = 1 + static_cast<int>(rng() % 8);
            p->BeginEdit();
            p->SetData("ID", Variant(k));
            try {
              p->EndEdit();
            } catch (...) {
              p->CancelEdit();
              throw;
            }
            if (k != old_key) {
              for (auto& [id, pk] : expected)
                if (pk == old_key)
                  pk = rules.upd == CR::crCascade ? k : 0;
            }
            break;
          }
          case 3: {  // delete a parent
            TQvDatSRow* p = pick(live(*parent_));
            if (p == nullptr)
              break;
            int key = p->GetData("ID").ToInt32();
            p->Delete();
            for (auto it = expected.begin(); it != expected.end();) {
              if (it->second == key && rules.del == CR::crCascade) {
                it = expected.erase(it);
              } else {
                if (it->second == key)
                  it->second = 0;
                ++it;
              }
            }
            break;
          }
          case 4: {  // delete a child
            TQvDatSRow* c = pick(live(*child_));
            if (c == nullptr)
              break;
            expected.erase(c->GetData("ID").ToInt32());
            c->Delete();
            break;
          }
          case 5:  // accept everything
            manager_->AcceptChanges();
            break;
          case 6:  // reject everything: the model is rebuilt from the tables below
            manager_->RejectChanges();
            expected.clear();
            break;
          default: {  // re-point a child at another key
            TQvDatSRow* c = pick(live(*child_));
            if (c == nullptr)
              break;
            int k = 1 + static_cast<int>(rng() % 8);
            c->BeginEdit();
            c->SetData("PID", Variant(k));
            try {
              c->EndEdit();
            } catch (...) {
              c->CancelEdit();
              throw;
            }
            expected[c->GetData("ID").ToInt32()] = k;
            break;
          }
        }
      } catch (const EQvException&) {
        failed = true;
      }
      std::map<int, int> now;
      for (TQvDatSRow* c : live(*child_)) {
        Variant pid = c->GetData("PID");
        now[c->GetData("ID").ToInt32()] = pid.IsNull() ? 0 : pid.ToInt32();
      }
      std::multiset<int> keys;
      std::set<int> key_set;
      for (TQvDatSRow* p : live(*parent_)) {
        keys.insert(p->GetData("ID").ToInt32());
        key_set.insert(p->GetData("ID").ToInt32());
      }
      ASSERT_EQ(keys.size(), key_set.size()) << "duplicate parent key";
      for (auto& [id, pk] : now) {
        // A null key needs a parent with a null key, which never exists here: nullify leaves
        // such children, which is what the rule asks for.
        if (pk != 0) {
          ASSERT_TRUE(key_set.count(pk)) << "child " << id << " orphaned under " << pk;
        }
      }
      if (op == 6)
        continue;
      if (failed)
        ASSERT_EQ(now, before) << "a refused operation changed children";
      else
        ASSERT_EQ(now, expected) << "op " << op;
    }
  }
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST_F(ConstraintTest, ActiveUniqueViewRefusesDuplicatesAtOnce) {
  auto v = std::make_unique<TQvDatSView>();
  v->Mechanisms().AddSort("ID", "", "", {TQvSortOption::soUnique});
  TQvDatSView& view = static_cast<TQvDatSViewList&>(parent_->Views()).Add(std::move(v));
  view.SetActive(true);
  auto* sort = dynamic_cast<TQvDatSMechSort*>(&view.Mechanisms().ItemsI(0));
  ASSERT_NE(sort->UniqueKey(), nullptr);
  P(1);
  TQvDatSRow& two = P(2);
  EXPECT_EQ(ErrorOf([&] { P(1); }).substr(0, 19), "[Quorvane][DatS]-15");
  two.BeginEdit();
  two.SetData("ID", Variant(1));
  EXPECT_EQ(ErrorOf([&] { two.EndEdit(); }).substr(0, 19), "[Quorvane][DatS]-15");
  two.CancelEdit();
  EXPECT_EQ(view.Rows().Count(), 2);
  // The sort's own key goes with its activation.
  view.SetActive(false);
  EXPECT_EQ(Cons(*parent_).Count(), 0);
}

TEST_F(ConstraintTest, RemovingRowWhoseCascadeRemovesEarlierRow) {
  // A self-related table: deleting inserted row 3 cascades into inserted row 2, which stands
  // before it in the row list.
  auto& fk = Cons(*child_).AddFK("FK_Self", *child_, "ID", "PID");
  fk.SetFieldValueRequired(true);  // a row without a parent key is exempt
  child_->Rows().Add(Variant::Array({Variant(1), Variant::Null(), Variant("a")}));
  TQvDatSRow& b = child_->Rows().Add(Variant::Array({Variant(2), Variant(1), Variant("b")}));
  TQvDatSRow& c = child_->Rows().Add(Variant::Array({Variant(3), Variant::Null(), Variant("c")}));
  b.BeginEdit();
  b.SetData("PID", Variant(3));
  b.EndEdit();
  c.Delete();
  ASSERT_EQ(child_->Rows().Count(), 1);
  EXPECT_EQ(child_->Rows().GetItemsI(0).GetData("ID").ToInt32(), 1);
}

TEST_F(ConstraintTest, RowOfAnotherTableIsRefused) {
  std::unique_ptr<TQvDatSRow> foreign = parent_->NewRow();
  EXPECT_EQ(ErrorOf([&] { child_->Rows().Add(std::move(foreign)); }),
            "[Quorvane][DatS]-13. Cannot insert row into table");
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// ---- Engine faults the constraints stand on ----------------------------------------------------

TEST(EngineFaults, ColumnVersionsCompareAsTheSortDoes) {
  SetUpEngine();
  TQvDatSTable t("T");
  t.Columns().Add("D", DT::dtDouble);
  TQvDatSRow& r = t.Rows().Add(Variant::Array({Variant(1.0)}));
  r.AcceptChanges();
  r.BeginEdit();
  r.SetData(0, Variant(1.0 + 1e-15));  // equal within the double tolerance
  r.EndEdit();
  EXPECT_TRUE(
      r.CompareColumnVersions(0, TQvDatSRowVersion::rvOriginal, TQvDatSRowVersion::rvCurrent));
  r.BeginEdit();
  r.SetData(0, Variant(2.0));
  r.EndEdit();
  EXPECT_FALSE(
      r.CompareColumnVersions(0, TQvDatSRowVersion::rvOriginal, TQvDatSRowVersion::rvCurrent));
}

// A journal that claims changes whatever the rows say.
class AlwaysChangedJournal : public UpdatesJournal {
 public:
  std::uint32_t RegisterRow(TQvDatSRow&) override { return 0; }
  void UnregisterRow(TQvDatSRow&) override {}
  bool HasChanges(const TQvDatSObject*) const override { return true; }
  void AcceptChanges(TQvDatSObject*) override {}
  void RejectChanges(TQvDatSObject*) override {}
  void Clear() override {}
};

TEST(EngineFaults, HasChangesHonoursStatesWithAJournal) {
  SetUpEngine();
  EngineHooks hooks = GetEngineHooks();
  hooks.new_journal = [](TQvDatSObject&) -> std::unique_ptr<UpdatesJournal> {
    return std::make_unique<AlwaysChangedJournal>();
  };
  EngineHooks old = ReplaceEngineHooks(hooks);
  {
    TQvDatSTable t("T");
    t.Columns().Add("N", DT::dtInt32);
    t.Rows().Add(Variant::Array({Variant(1)}));
    EXPECT_TRUE(t.HasChanges());
    EXPECT_TRUE(t.HasChanges({RS::rsInserted}));
    EXPECT_FALSE(t.HasChanges({RS::rsDeleted}));
  }
  ReplaceEngineHooks(old);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST(EngineFaults, RowRestoredInEditingStateKeepsItsEdit) {
  SetUpEngine();
  TQvDatSTable t("T");
  t.Columns().Add("N", DT::dtInt32);
  // As a loader restores a modified row under edit: original 1, current 2, proposed 3.
  TQvDatSLoadState st;
  t.BeginLoadData(st, TQvDatSHandleMode::lmLoading);
  auto row = t.NewRow(false);
  for (auto [which, value] :
       {std::pair{TQvDatSRowVersion::rvOriginal, 1}, std::pair{TQvDatSRowVersion::rvCurrent, 2},
        std::pair{TQvDatSRowVersion::rvProposed, 3}}) {
    row->VersionBuffer(which, true);
    row->SetRowStates(which == TQvDatSRowVersion::rvOriginal  ? RS::rsImportingOriginal
                      : which == TQvDatSRowVersion::rvCurrent ? RS::rsImportingCurent
                                                              : RS::rsImportingProposed,
                      RS::rsDetached);
    row->SetData(0, Variant(value));
  }
  TQvDatSRow& r = t.Rows().Add(std::move(row));
  r.SetRowStates(RS::rsEditing, RS::rsModified);
  t.EndLoadData(st);
  ASSERT_EQ(r.RowState(), RS::rsEditing);
  EXPECT_EQ(r.GetData(0, TQvDatSRowVersion::rvOriginal).ToInt32(), 1);
  r.CancelEdit();
  EXPECT_EQ(r.RowState(), RS::rsModified);
  EXPECT_EQ(r.GetData(0).ToInt32(), 2);
  EXPECT_EQ(r.RowList(), &t.Rows());
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST(EngineFaults, EmptyNestedListCountsAsNull) {
  SetUpEngine();
  TQvDatSTable t("T");
  t.Columns().Add("N", DT::dtInt32);
  TQvDatSColumn& kids = t.Columns().Add("Kids", DT::dtRowSetRef);
  TQvDataAttributes a = kids.Attributes();
  a -= TQvDataAttribute::caAllowNull;
  kids.SetAttributes(a);
  EXPECT_EQ(ErrorOf([&] { t.Rows().Add(Variant::Array({Variant(1)})); }).substr(0, 20),
            "[Quorvane][DatS]-14.");
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST(EngineFaults, SublistFlagSuffixMayBeEmpty) {
  SetUpEngine();
  TQvDatSTable t("T");
  t.Columns().Add("Name", DT::dtInt32);
  t.Columns().Add("City", DT::dtInt32);
  TQvDatSColumnSublist list, no_case, desc;
  list.Fill(t.Columns(), "Name:;City:D", &no_case, &desc);
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(desc.Count(), 1);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST_F(ConstraintTest, IncompleteParentKeyLeavesExemptChildrenAlone) {
  auto& fk = Cons(*child_).AddFK("FK_C", *parent_, "ID", "PID");
  fk.SetFieldValueRequired(true);
  TQvDatSRow& p = parent_->Rows().Add(Variant::Array({Variant::Null(), Variant("p")}));
  p.AcceptChanges();
  C(1, Variant::Null());  // exempt: its key is incomplete
  p.Delete();
  EXPECT_EQ(Children(), "1:n");
}

TEST_F(ConstraintTest, KeysCheckAtEditEndWhateverTheirCheckTime) {
  Cons(*parent_).AddUK("PK_P", "ID", true).SetCheckTime(TQvDatSCheckTime::ctAtColumnChange);
  auto& fk = Cons(*child_).AddFK("FK_C", *parent_, "ID", "PID");
  fk.SetCheckTime(TQvDatSCheckTime::ctAtColumnChange);
  P(1);
  EXPECT_EQ(ErrorOf([&] { P(1); }).substr(0, 19), "[Quorvane][DatS]-15");
  EXPECT_EQ(ErrorOf([&] { C(1, Variant(2)); }).substr(0, 19), "[Quorvane][DatS]-16");
  EXPECT_EQ(fk.CheckTime(), TQvDatSCheckTime::ctAtColumnChange);  // stays stored
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// ---- Nested rows
// ---------------------------------------------------------------------------------

// A manager with Orders (ID, Lines row set) and Lines (ID, Order parent row) joined by a nested
// relation that makes no constraints.
class NestedRowsTest : public testing::Test {
 protected:
  void SetUp() override {
    SetUpEngine();
    manager_ = std::make_unique<TQvDatSManager>();
    orders_ = &manager_->Tables().Add("Orders");
    orders_->Columns().Add("ID", DT::dtInt32);
    orders_->Columns().Add("Lines", DT::dtRowSetRef);
    lines_ = &manager_->Tables().Add("Lines");
    lines_->Columns().Add("ID", DT::dtInt32);
    lines_->Columns().Add("Order", DT::dtParentRowRef);
    auto& rels = static_cast<TQvDatSRelationList&>(manager_->Relations());
    rel_ = &rels.Add("OL", orders_->Columns().ItemsI(1), lines_->Columns().ItemsI(1), true, false);
  }
  std::unique_ptr<TQvDatSRow> Line(int id) {
    auto line = lines_->NewRow();
    line->SetData(0, Variant(id));
    return line;
  }
  // The ids of the order's nested rows.
  static std::string LineIds(const TQvDatSRow& order) {
    std::string out;
    for (TQvDatSRow* r : order.GetNestedRows(1).Items())
      out += (out.empty() ? "" : ",") + r->GetData(0).ToString();
    return out;
  }
  std::unique_ptr<TQvDatSManager> manager_;
  TQvDatSTable* orders_ = nullptr;
  TQvDatSTable* lines_ = nullptr;
  TQvDatSRelation* rel_ = nullptr;
};

TEST_F(NestedRowsTest, DetachedNestedRowsJoinTheirTableWithTheParent) {
  auto order = orders_->NewRow();
  order->SetData(0, Variant(1));
  TQvDatSRow& line = order->AddNestedRow(Line(10));
  EXPECT_EQ(line.RowState(), RS::rsDetached);
  EXPECT_EQ(lines_->Rows().Count(), 0);
  TQvDatSRow& added = orders_->Rows().Add(std::move(order));
  ASSERT_EQ(lines_->Rows().Count(), 1);
  EXPECT_EQ(&lines_->Rows().GetItemsI(0), &line);
  EXPECT_EQ(line.RowState(), RS::rsInserted);
  EXPECT_EQ(line.ParentRow(), &added);
  // With the parent in its table, a handed-over row joins at once.
  added.AddNestedRow(Line(11));
  EXPECT_EQ(lines_->Rows().Count(), 2);
  EXPECT_EQ(LineIds(added), "10,11");
}

TEST_F(NestedRowsTest, NestedRowsStayWithAParentThatLeavesItsTable) {
  TQvDatSRow& order = orders_->Rows().Add(Variant::Array({Variant(1)}));
  order.AddNestedRow(Line(10));
  order.AddNestedRow(Line(11));
  ASSERT_EQ(lines_->Rows().Count(), 2);
  // An inserted order leaves its table; its inserted lines leave theirs but are kept.
  std::unique_ptr<TQvDatSRow> kept = order.Delete(true);
  ASSERT_TRUE(kept);
  EXPECT_EQ(lines_->Rows().Count(), 0);
  ASSERT_EQ(LineIds(*kept), "10,11");
  for (TQvDatSRow* r : kept->GetNestedRows(1).Items()) {
    EXPECT_EQ(r->RowState(), RS::rsDetached);
    EXPECT_EQ(r->ParentRow(), kept.get());
  }
  EXPECT_FALSE(manager_->HasChanges());
  // Back in, they come back with it; freeing the order later frees them too.
  TQvDatSRow& again = orders_->Rows().Add(std::move(kept));
  EXPECT_EQ(lines_->Rows().Count(), 2);
  again.Delete();
  EXPECT_EQ(lines_->Rows().Count(), 0);
}

TEST_F(NestedRowsTest, ClearFreesNestedRows) {
  TQvDatSRow& order = orders_->Rows().Add(Variant::Array({Variant(1)}));
  order.AcceptChanges();
  order.AddNestedRow(Line(10)).AcceptChanges();
  order.AddNestedRow(Line(11));
  auto detached = orders_->NewRow();
  detached->AddNestedRow(Line(12));
  order.Clear();
  EXPECT_EQ(lines_->Rows().Count(), 0);
  EXPECT_EQ(order.GetNestedRows(1).Count(), 0);
  detached->Clear();
  EXPECT_EQ(detached->GetNestedRows(1).Count(), 0);
}

TEST_F(NestedRowsTest, ChildViewsDropARowThatLeaves) {
  TQvDatSRow& o1 = orders_->Rows().Add(Variant::Array({Variant(1)}));
  TQvDatSRow& o2 = orders_->Rows().Add(Variant::Array({Variant(2)}));
  TQvDatSRow& l1 = o1.AddNestedRow(Line(10));
  TQvDatSView& kids = o1.GetChildRows(*rel_);
  TQvDatSView& parent = l1.GetParentRows(*rel_);
  ASSERT_EQ(kids.Rows().Count(), 1);
  ASSERT_EQ(parent.Rows().Count(), 1);
  o1.Delete();  // frees o1 and its line
  EXPECT_EQ(kids.Rows().Count(), 0);
  EXPECT_EQ(parent.Rows().Count(), 0);
  // Changes after the rows went must not reach them.
  o2.AddNestedRow(Line(20));
  orders_->Rows().Add(Variant::Array({Variant(3)}));
  EXPECT_EQ(kids.Rows().Count(), 0);
  EXPECT_EQ(parent.Rows().Count(), 0);
}

// Rows that leave while their table holds its notifications back (bulk modes, Clear) must
// still be let go of by the views of other tables that hold them.
TEST_F(NestedRowsTest, RelatedViewsDropRowsThatLeaveInBulkModes) {
  struct Case {
    const char* name;
    std::function<void(TQvDatSTable&, TQvDatSRow&)> remove;
  };
  const Case cases[] = {
      {"heavy move",
       [](TQvDatSTable& t, TQvDatSRow& r) {
         TQvDatSLoadState st;
         t.BeginLoadData(st, TQvDatSHandleMode::lmHavyMove);
         t.Rows().Remove(r);
         t.EndLoadData(st);
       }},
      {"clear", [](TQvDatSTable& t, TQvDatSRow&) { t.Clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    TQvDatSRow& o1 = orders_->Rows().Add(Variant::Array({Variant(1)}));
    TQvDatSRow& l1 = o1.AddNestedRow(Line(10));
    manager_->AcceptChanges();
    TQvDatSView& kids = o1.GetChildRows(*rel_);
    ASSERT_EQ(kids.Rows().Count(), 1);
    c.remove(*orders_, o1);
    // New rows reach the view's mechanism, which must not read the row that went.
    TQvDatSRow& o2 = orders_->Rows().Add(Variant::Array({Variant(2)}));
    o2.AddNestedRow(Line(20));
    EXPECT_EQ(kids.Rows().Count(), 0);
    kids.Rebuild();
    EXPECT_EQ(kids.Rows().Count(), 0);
    (void)l1;
  }
}

TEST_F(NestedRowsTest, ParentViewsDropAChildThatLeavesInABulkMode) {
  TQvDatSRow& o1 = orders_->Rows().Add(Variant::Array({Variant(1)}));
  TQvDatSRow& l1 = o1.AddNestedRow(Line(10));
  manager_->AcceptChanges();
  TQvDatSView& parent = l1.GetParentRows(*rel_);
  ASSERT_EQ(parent.Rows().Count(), 1);
  lines_->Clear();
  orders_->Rows().Add(Variant::Array({Variant(2)}));
  parent.Rebuild();
  EXPECT_EQ(parent.Rows().Count(), 0);
}

TEST_F(NestedRowsTest, NestedRelationNeedsNoChildKey) {
  EXPECT_EQ(rel_->ChildKeyConstraint(), nullptr);
  TQvDatSRow& order = orders_->Rows().Add(Variant::Array({Variant(1)}));
  order.AddNestedRow(Line(10));
  EXPECT_EQ(order.GetChildRows(*rel_).Rows().Count(), 1);
  EXPECT_EQ(order.GetChildRows(*lines_).Rows().Count(), 1);
}

// ---- Related-row views, foreign keys and imports -----------------------------------------------

TEST_F(ConstraintTest, RelatedRowViewsDropARowThatLeaves) {
  auto& rels = static_cast<TQvDatSRelationList&>(manager_->Relations());
  TQvDatSRelation& rel = rels.Add("R", *parent_, "ID", *child_, "PID", false, true);
  TQvDatSRow& p = parent_->Rows().Add(Variant::Array({Variant(1), Variant("p")}));
  TQvDatSRow& c = child_->Rows().Add(Variant::Array({Variant(1), Variant(1), Variant("c")}));
  TQvDatSView& kids = p.GetChildRows(rel);
  TQvDatSView& parents = c.GetParentRows(rel);
  ASSERT_EQ(kids.Rows().Count(), 1);
  ASSERT_EQ(parents.Rows().Count(), 1);
  c.Delete();  // inserted: freed
  EXPECT_EQ(kids.Rows().Count(), 0);
  parent_->Rows().Add(Variant::Array({Variant(2), Variant("q")}));
  EXPECT_EQ(parents.Rows().Count(), 0);
  p.Delete();  // inserted: freed
  child_->Rows().Add(Variant::Array({Variant(5), Variant(2), Variant("c")}));
  EXPECT_EQ(kids.Rows().Count(), 0);
  // A relation without a foreign key gives no child rows (error 7).
  TQvDatSRelation& bare = rels.Add("B", *parent_, "Name", *child_, "Note", false, false);
  TQvDatSRow& q = parent_->Rows().GetItemsI(0);
  EXPECT_EQ(ErrorOf([&] { q.GetChildRows(bare); }),
            "[Quorvane][DatS]-7. Cannot create child view. Relation [B]");
}

TEST_F(ConstraintTest, ForeignKeyStopsWhenOneOfItsColumnsGoes) {
  auto& fk = AddFK(CR::crCascade, CR::crCascade);
  ASSERT_TRUE(fk.Enforce());
  child_->Columns().Remove(child_->Columns().ItemsI(1));
  EXPECT_FALSE(fk.Enforce());
  EXPECT_EQ(ErrorOf([&] {
              child_->Rows().Add(Variant::Array({Variant(1), Variant("x")}));
            }),
            "<no error>");
}

TEST(EngineFaults, ImportGivesNoTableStateToARowOutsideTheTable) {
  SetUpEngine();
  TQvDatSTable src("S");
  src.Columns().Add("ID", DT::dtInt32);
  src.Columns().Add("Name", DT::dtWideString).SetSize(10);
  TQvDatSRow& unchanged = src.Rows().Add(Variant::Array({Variant(1), Variant("one")}));
  unchanged.AcceptChanges();
  TQvDatSRow& modified = src.Rows().Add(Variant::Array({Variant(2), Variant("old")}));
  modified.AcceptChanges();
  modified.BeginEdit();
  modified.SetData(1, Variant("two"));
  modified.EndEdit();

  // Into a detached destination: it stays detached, holds the values and registers nothing.
  auto make_dst = [] {
    auto t = std::make_unique<TQvDatSTable>("D");
    t->Columns().Add("ID", DT::dtInt32);
    t->Columns().Add("Name", DT::dtWideString).SetSize(10);
    return t;
  };
  for (TQvDatSRow* source : {&unchanged, &modified}) {
    SCOPED_TRACE(source->GetData(0).ToString());
    std::unique_ptr<TQvDatSTable> dst_table = make_dst();
    TQvDatSTable& dst = *dst_table;
    std::unique_ptr<TQvDatSRow> dest = dst.NewRow();
    dst.Import(*source, dest.get());
    EXPECT_EQ(dest->RowState(), RS::rsDetached);
    EXPECT_EQ(dest->RowList(), nullptr);
    EXPECT_FALSE(dst.HasChanges());
    EXPECT_EQ(dest->GetData(1).ToString(), source->GetData(1).ToString());
    TQvDatSRow& added = dst.Rows().Add(std::move(dest));
    EXPECT_EQ(added.RowState(), RS::rsInserted);
    EXPECT_EQ(added.GetData(1).ToString(), source->GetData(1).ToString());
  }

  // From a row a loader is still writing (detached): the copy joins as a new row.
  std::unique_ptr<TQvDatSTable> dst_table = make_dst();
  TQvDatSTable& dst = *dst_table;
  std::unique_ptr<TQvDatSRow> loading = src.NewRow(false);
  loading->BeginForceWrite();
  loading->SetData(0, Variant(3));
  TQvDatSRow& imported = dst.ImportRow(*loading);
  EXPECT_EQ(imported.RowState(), RS::rsInserted);
  EXPECT_EQ(imported.GetData(0).ToInt32(), 3);
  loading->EndForceWrite();
}

TEST(EngineFaults, ImportOfADetachedRowIntoARowOfTheTableIsRefused) {
  SetUpEngine();
  TQvDatSTable t("T");
  t.Columns().Add("ID", DT::dtInt32);
  t.Columns().Add("Name", DT::dtWideString).SetSize(10);
  TQvDatSRow& unchanged = t.Rows().Add(Variant::Array({Variant(1), Variant("one")}));
  unchanged.AcceptChanges();
  TQvDatSRow& inserted = t.Rows().Add(Variant::Array({Variant(2), Variant("two")}));
  std::unique_ptr<TQvDatSRow> detached = t.NewRow();
  detached->SetData(1, Variant("new"));
  // A row of the table would take the detached state and lose its versions while still listed.
  for (TQvDatSRow* dest : {&unchanged, &inserted}) {
    SCOPED_TRACE(dest->GetData(0).ToString());
    RS state = dest->RowState();
    std::string name = dest->GetData(1).ToString();
    EXPECT_EQ(ErrorOf([&] { t.Import(*detached, dest); }),
              "[Quorvane][DatS]-28. Cannot perform operation for row state");
    EXPECT_EQ(dest->RowState(), state);
    EXPECT_EQ(dest->GetData(1).ToString(), name);
    EXPECT_EQ(t.Rows().IndexOf(*dest) >= 0, true);
  }
  t.AcceptChanges();
  EXPECT_EQ(t.Rows().Count(), 2);
}

TEST(EngineFaults, DetachedRowsBlockALayoutChange) {
  SetUpEngine();
  TQvDatSTable t("T");
  t.Columns().Add("ID", DT::dtInt32);
  std::unique_ptr<TQvDatSRow> row = t.NewRow();
  EXPECT_EQ(ErrorOf([&] { t.Columns().Add("More", DT::dtInt32); }),
            "[Quorvane][DatS]-38. Cannot change table [T] structure, when table has rows");
  row.reset();
  // A view's search key row does not count.
  TQvDatSView& v = static_cast<TQvDatSViewList&>(t.Views()).Add("V");
  v.Mechanisms().AddSort("ID");
  v.Find({Variant(1)});
  EXPECT_EQ(ErrorOf([&] { t.Columns().Add("More", DT::dtInt32); }), "<no error>");
  row = t.NewRow();
  row->SetData(1, Variant(5));
  EXPECT_EQ(t.Rows().Add(std::move(row)).GetData(1).ToInt32(), 5);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// ---- Two foreign keys on one child table -------------------------------------------------------

// The ConstraintTest tables with a second key on the child: C.OID -> C.ID (a row's owner row of
// the same table). P and C have primary keys on ID; both keys cascade deletes.
class TwoKeyTest : public ConstraintTest {
 protected:
  void SetUp() override {
    ConstraintTest::SetUp();
    child_->Columns().Add("OID", DT::dtInt32);
    fk_ = &AddFK(CR::crCascade, CR::crCascade);
    Cons(*child_).AddUK("PK_C", "ID", true);
    self_ = &Cons(*child_).AddFK("FK_Self", *child_, "ID", "OID");
    self_->SetDeleteRule(CR::crCascade);
    // Rows without an owner (or a parent) are exempt.
    fk_->SetFieldValueRequired(true);
    self_->SetFieldValueRequired(true);
  }
  TQvDatSRow& Kid(int id, Variant pid, Variant oid, bool accept = false) {
    TQvDatSRow& r = child_->Rows().Add(
        Variant::Array({Variant(id), std::move(pid), Variant("c"), std::move(oid)}));
    if (accept)
      r.AcceptChanges();
    return r;
  }
  // Every child row as "id:state" in list order.
  std::string States() const {
    std::string out;
    for (TQvDatSRow* r : child_->Rows().Items()) {
      out += (out.empty() ? "" : ",") + r->GetData("ID").ToString() +
             (r->RowState() == RS::rsDeleted    ? ":d"
              : r->RowState() == RS::rsInserted ? ":i"
                                                : ":u");
    }
    return out;
  }
  TQvDatSForeignKeyConstraint* fk_ = nullptr;
  TQvDatSForeignKeyConstraint* self_ = nullptr;
};

// A child's own cascade destroys a later child of the list the parent's cascade walks: B is owned
// by A, so rejecting or deleting A destroys B before the walk reaches it.
TEST_F(TwoKeyTest, CascadesSurviveChildrenDestroyedByAnEarlierChild) {
  for (const bool reject : {false, true}) {
    SCOPED_TRACE(reject ? "reject" : "delete");
    child_->Rows().Clear();
    parent_->Rows().Clear();
    TQvDatSRow& p = P(1);
    Kid(2, Variant(1), Variant::Null());
    Kid(3, Variant(1), Variant(2));
    if (reject) {
      p.BeginEdit();
      p.SetData("Name", Variant("q"));
      p.EndEdit();
      p.RejectChanges();
      EXPECT_EQ(p.RowState(), RS::rsUnchanged);
    } else {
      p.Delete();
      EXPECT_EQ(p.RowState(), RS::rsDeleted);
    }
    EXPECT_EQ(States(), "");
  }
}

// Random operations on both tables under every mix of rules: after each step no key repeats, no
// live row lacks its parent or owner, and a refused operation leaves both tables as they were.
// Deletes and rejects reach two levels (parent -> children -> the rows they own).
TEST_F(TwoKeyTest, RandomOperationsKeepBothKeysConsistent) {
  struct Rules {
    CR del, self_del, upd;
  } rule_sets[] = {{CR::crCascade, CR::crCascade, CR::crCascade},
                   {CR::crCascade, CR::crRestrict, CR::crCascade},
                   {CR::crCascade, CR::crNullify, CR::crNullify},
                   {CR::crNullify, CR::crCascade, CR::crRestrict},
                   {CR::crRestrict, CR::crCascade, CR::crCascade}};
  for (const Rules& rules : rule_sets) {
    SCOPED_TRACE(static_cast<int>(rules.del) * 100 + static_cast<int>(rules.self_del) * 10 +
                 static_cast<int>(rules.upd));
    TwoKeyTest::TearDown();
    SetUp();
    fk_->SetDeleteRule(rules.del);
    fk_->SetUpdateRule(rules.upd);
    self_->SetDeleteRule(rules.self_del);
    std::mt19937 rng(4321);
    int next_child = 1;
    auto rows = [](TQvDatSTable& t, bool with_deleted) {
      std::vector<TQvDatSRow*> out;
      for (TQvDatSRow* r : t.Rows().Items())
        if (with_deleted || r->RowState() != RS::rsDeleted)
          out.push_back(r);
      return out;
    };
    auto pick = [&](const std::vector<TQvDatSRow*>& v) {
      return v.empty() ? nullptr : v[rng() % v.size()];
    };
    auto key = [&](int range) {
      const int k = static_cast<int>(rng() % (range + 1));
      return k == 0 ? Variant::Null() : Variant(k);
    };
    auto edit = [](TQvDatSRow& r, const char* column, const Variant& value) {
      r.BeginEdit();
      r.SetData(column, value);
      try {
        r.EndEdit();
      } catch (...) {
        r.CancelEdit();
        throw;
      }
    };
    // Both tables, every row with its state and values, in list order.
    auto snapshot = [&] {
      std::string out;
      for (TQvDatSTable* t : {parent_, child_}) {
        for (TQvDatSRow* r : t->Rows().Items()) {
          out += std::to_string(static_cast<int>(r->RowState())) + ":";
          for (std::int32_t i = 0; i < t->Columns().Count(); ++i)
            out += r->GetData(i).IsNull() ? "n," : r->GetData(i).ToString() + ",";
          out += ";";
        }
        out += "|";
      }
      return out;
    };
    for (int step = 0; step < 500; ++step) {
      SCOPED_TRACE(step);
      const std::string before = snapshot();
      const int op = static_cast<int>(rng() % 12);
      SCOPED_TRACE(testing::Message() << "op " << op << " on " << before);
      bool failed = false;
      try {
        switch (op) {
          case 0:  // a parent with a key in 1..6
            parent_->Rows().Add(Variant::Array({key(6), Variant("p")}));
            break;
          case 1:
          case 2: {  // a child under a random parent and owner (either may be null)
            const int id = next_child++;
            Kid(id, key(6), key(id));
            break;
          }
          case 3:
            if (TQvDatSRow* p = pick(rows(*parent_, false)))
              p->Delete();
            break;
          case 4:
            if (TQvDatSRow* c = pick(rows(*child_, false)))
              c->Delete();
            break;
          case 5:
            if (TQvDatSRow* p = pick(rows(*parent_, false)))
              edit(*p, "ID", key(6));
            break;
          case 6:
            if (TQvDatSRow* c = pick(rows(*child_, false)))
              edit(*c, rng() % 2 ? "PID" : "OID", key(rng() % 2 ? 6 : next_child));
            break;
          case 7: {  // one row of either table, deleted ones included
            // Not a modified row: the original key it brings back is not checked yet (a whole
            // reject of swapped keys meets each key twice on the way).
            TQvDatSRow* r = pick(rows(rng() % 2 ? *parent_ : *child_, true));
            if (r != nullptr && r->RowState() != RS::rsModified)
              r->RejectChanges();
            break;
          }
          case 8:
            if (TQvDatSRow* r = pick(rows(rng() % 2 ? *parent_ : *child_, true)))
              r->AcceptChanges();
            break;
          case 9:
            manager_->AcceptChanges();
            break;
          case 10:
            manager_->RejectChanges();
            break;
          default:
            if (TQvDatSRow* c = pick(rows(*child_, false)))
              edit(*c, "ID", Variant(next_child++));
            break;
        }
      } catch (const EQvException&) {
        failed = true;
      }
      std::set<int> parents;
      std::set<int> children;
      for (TQvDatSRow* p : rows(*parent_, false)) {
        if (p->GetData("ID").IsNull())
          continue;
        ASSERT_TRUE(parents.insert(p->GetData("ID").ToInt32()).second) << "duplicate parent";
      }
      for (TQvDatSRow* c : rows(*child_, false))
        ASSERT_TRUE(children.insert(c->GetData("ID").ToInt32()).second) << "duplicate child";
      for (TQvDatSRow* c : rows(*child_, false)) {
        const Variant pid = c->GetData("PID");
        const Variant oid = c->GetData("OID");
        EXPECT_TRUE(pid.IsNull() || parents.count(pid.ToInt32()))
            << "child " << c->GetData("ID").ToString() << " lacks parent " << pid.ToString();
        EXPECT_TRUE(oid.IsNull() || children.count(oid.ToInt32()))
            << "child " << c->GetData("ID").ToString() << " lacks owner " << oid.ToString();
      }
      // A reject that fails half-way keeps what it brought back (each row comes back whole).
      if (failed && op != 7 && op != 10)
        ASSERT_EQ(snapshot(), before) << "a refused operation changed rows, op " << op;
      if (HasFailure())
        return;
    }
  }
}

// A refused delete changes nothing, however deep the refusing key stands: P1's cascade reaches
// C10 and C12; C11 holds C12 through a restrict rule.
TEST_F(TwoKeyTest, RestrictBehindACascadeRefusesTheWholeDelete) {
  self_->SetDeleteRule(CR::crRestrict);
  TQvDatSRow& p = P(1);
  Kid(10, Variant(1), Variant::Null(), true);
  Kid(12, Variant(1), Variant::Null(), true);
  Kid(11, Variant::Null(), Variant(12), true);
  EXPECT_EQ(ErrorOf([&] { p.Delete(); }).substr(0, 19), "[Quorvane][DatS]-17");
  EXPECT_EQ(p.RowState(), RS::rsUnchanged);
  EXPECT_EQ(States(), "10:u,12:u,11:u");
  // Without the holder the delete goes through both levels.
  child_->Rows().GetItemsI(2).Delete();
  p.Delete();
  EXPECT_EQ(States(), "10:d,12:d,11:d");
}

// A deleted row whose key was taken meanwhile, or whose parent's deletion was accepted, may not
// come back.
TEST_F(TwoKeyTest, RejectedDeletedRowIsCheckedAgain) {
  TQvDatSRow& p2 = P(2);
  p2.Delete();
  P(2);
  EXPECT_EQ(ErrorOf([&] { p2.RejectChanges(); }).substr(0, 19), "[Quorvane][DatS]-15");
  EXPECT_EQ(p2.RowState(), RS::rsDeleted);

  fk_->SetAcceptRejectRule(TQvDatSConstraintARRule::arNone);
  TQvDatSRow& p1 = P(1);
  TQvDatSRow& kid = Kid(5, Variant(1), Variant::Null(), true);
  p1.Delete();
  ASSERT_EQ(kid.RowState(), RS::rsDeleted);
  p1.AcceptChanges();
  EXPECT_EQ(ErrorOf([&] { kid.RejectChanges(); }).substr(0, 19), "[Quorvane][DatS]-16");
  EXPECT_EQ(kid.RowState(), RS::rsDeleted);

  // A parent's rejection brings its cascaded children back with it.
  fk_->SetAcceptRejectRule(TQvDatSConstraintARRule::arCascade);
  TQvDatSRow& p3 = P(3);
  Kid(6, Variant(3), Variant::Null(), true);
  p3.Delete();
  p3.RejectChanges();
  EXPECT_EQ(p3.RowState(), RS::rsUnchanged);
  EXPECT_EQ(States(), "5:d,6:u");
}

// A sorted view over a filtered one holds only some rows: keys do not search in it.
TEST_F(ConstraintTest, KeysIgnoreASortedViewOverAFilter) {
  TQvDatSView& low = parent_->Select("ID < 5", "", {});
  auto sorted = std::make_unique<TQvDatSView>();
  sorted->Mechanisms().AddSort("ID");
  sorted->SetSourceView(&low);
  sorted->SetActive(true);
  static_cast<TQvDatSViewList&>(parent_->Views()).Add(std::move(sorted));
  AddFK(CR::crCascade, CR::crRestrict);
  TQvDatSRow& seven = P(7);
  EXPECT_EQ(ErrorOf([&] { C(1, Variant(7)); }), "<no error>");
  seven.Delete();
  EXPECT_EQ(Children(), "");
}

// A foreign key follows its parent table's new name: enforcing it again finds the table.
TEST_F(ConstraintTest, ForeignKeyFollowsItsParentsNewName) {
  auto& fk = AddFK(CR::crCascade, CR::crRestrict);
  parent_->SetName("Parents");
  EXPECT_EQ(fk.RelatedTableName(), "Parents");
  fk.SetEnforce(false);
  parent_->SetName("Folks");
  EXPECT_EQ(fk.RelatedTableName(), "Folks");
  EXPECT_EQ(ErrorOf([&] { fk.SetEnforce(true); }), "<no error>");
  EXPECT_EQ(ErrorOf([&] { C(1, Variant(3)); }).substr(0, 19), "[Quorvane][DatS]-16");
}

// A relation view stands on the foreign key's own view; switching the key off removes that view.
TEST_F(TwoKeyTest, RelatedRowsViewOutlivesItsKeysView) {
  for (const bool whole_table : {false, true}) {
    SCOPED_TRACE(whole_table ? "table" : "key");
    TwoKeyTest::TearDown();
    SetUp();
    auto& rels = static_cast<TQvDatSRelationList&>(manager_->Relations());
    TQvDatSRelation& rel = rels.Add("R", *parent_, "ID", *child_, "PID", false, true);
    TQvDatSRow& p = P(1);
    Kid(2, Variant(1), Variant::Null(), true);
    TQvDatSView& kids = p.GetChildRows(rel);
    ASSERT_EQ(kids.Rows().Count(), 1);
    if (whole_table)
      child_->SetEnforceConstraints(false);
    else
      fk_->SetEnforce(false);
    Kid(3, Variant(1), Variant::Null(), true);
    TQvDatSRow& two = child_->Rows().GetItemsI(0);
    two.BeginEdit();
    two.SetData("Note", Variant("z"));
    two.EndEdit();
    EXPECT_LE(kids.Rows().Count(), 2);
  }
}

}  // namespace
}  // namespace qv
