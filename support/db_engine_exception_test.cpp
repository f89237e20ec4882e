/*
 * Tests EQvDBEngineException as callers use it. The cases check how ErrorCode and Kind scan the
 * items, that items keep their fields, that GetErrors checks its bounds, how Remove, Append and
 * Clear hand items back and forth, and where Merge inserts its copies. Duplicate is checked both
 * as a fresh copy and into an existing target, and a derived item class must survive the copy
 * through CreateItem and Clone. The last tests check that an error handler can swap a raised error
 * for an engine exception, and that the kind names follow the enum order.
 */
#include "support/db_engine_exception.h"

#include <gtest/gtest.h>

#include "support/stan_intf.h"

namespace qv {
namespace {

using Kind = TQvCommandExceptionKind;

// The messages of the items, in list order.
std::vector<std::string> Messages(const EQvDBEngineException& e) {
  std::vector<std::string> out;
  // GetErrors checks its bounds, so the loop must stay within 0..ErrorCount()-1.
  for (std::int32_t i = 0; i < e.ErrorCount(); ++i) {
    out.push_back(e.GetErrors(i).Message());
  }
  return out;
}

// Each pair becomes an item with level 0, an empty object name, offset and row -1, and the message
// "m" plus its position. For example, WithItems({{1, ekOther}, {2, ekOther}}) holds "m0" and "m1",
// which the Merge and Remove expectations depend on.
EQvDBEngineException WithItems(std::initializer_list<std::pair<std::int32_t, Kind>> items) {
  EQvDBEngineException e(0, "failed");
  int n = 0;
  for (const auto& [code, kind] : items) {
    e.AppendError(0, code, "m" + std::to_string(n++), "", kind, -1, -1);
  }
  return e;
}

// The scans for code and kind are independent. In the third case ErrorCode skips the first item
// (code 0) and answers 54 from the second, while Kind answers ekRecordLocked from the first. In
// the fourth case, -3 counts as not 0.
TEST(EQvDBEngineException, ErrorCodeAndKindComeFromTheFirstItemThatHasOne) {
  struct Case {
    const char* name;
    EQvDBEngineException e;
    std::int32_t code;
    Kind kind;
  };
  const Case cases[] = {
      {"no items", WithItems({}), 0, Kind::ekOther},
      {"all empty", WithItems({{0, Kind::ekOther}, {0, Kind::ekOther}}), 0, Kind::ekOther},
      {"code and kind in different items",
       WithItems({{0, Kind::ekRecordLocked}, {54, Kind::ekOther}, {7, Kind::ekFKViolated}}), 54,
       Kind::ekRecordLocked},
      {"first non-zero wins",
       WithItems({{0, Kind::ekOther}, {-3, Kind::ekUKViolated}, {9, Kind::ekServerGone}}), -3,
       Kind::ekUKViolated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.e.ErrorCode(), c.code);
    EXPECT_EQ(c.e.Kind(), c.kind);
  }
}

TEST(EQvDBEngineException, ItemsKeepTheirFields) {
  // A default item has offset and row index -1, not 0, so a caller can tell an unset position from
  // position 0.
  TQvDBError empty;
  EXPECT_EQ(empty.CommandTextOffset(), -1);
  EXPECT_EQ(empty.RowIndex(), -1);
  EXPECT_EQ(empty.Kind(), Kind::ekOther);

  EQvDBEngineException e;
  TQvDBError& item = e.AppendError(2, 2627, "dup", "PK_Orders", Kind::ekUKViolated, 14, 3);
  // AppendError answers a reference to the stored item itself, not a copy, so its address equals
  // that of GetErrors(0).
  EXPECT_EQ(&e.GetErrors(0), &item);
  EXPECT_EQ(item.Level(), 2);
  EXPECT_EQ(item.ErrorCode(), 2627);
  EXPECT_EQ(item.Message(), "dup");
  EXPECT_EQ(item.ObjName(), "PK_Orders");
  EXPECT_EQ(item.Kind(), Kind::ekUKViolated);
  EXPECT_EQ(item.CommandTextOffset(), 14);
  EXPECT_EQ(item.RowIndex(), 3);
}

TEST(EQvDBEngineException, GetErrorsOutsideTheListRaises) {
  EQvDBEngineException e = WithItems({{1, Kind::ekOther}});
  // The indexes are -1 (below the list), 1 (equal to ErrorCount, one past the end) and 100 (far
  // out). Each must throw a message that carries the index.
  for (std::int32_t index : {-1, 1, 100}) {
    SCOPED_TRACE(index);
    try {
      e.GetErrors(index);
      FAIL() << "nothing raised";
    } catch (const Exception& x) {
      EXPECT_EQ(x.Message(), "List index out of bounds (" + std::to_string(index) + ")");
    }
  }
}

TEST(EQvDBEngineException, RemoveHandsTheItemBackAndClearEmpties) {
  EQvDBEngineException e = WithItems({{1, Kind::ekOther}, {2, Kind::ekOther}});
  // Remove is given a reference to an item of e. It hands ownership back, and the list shrinks to
  // "m1".
  std::unique_ptr<TQvDBError> removed = e.Remove(e.GetErrors(0));
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->ErrorCode(), 1);
  EXPECT_EQ(Messages(e), std::vector<std::string>{"m1"});
  // An item of another exception is not removed.
  EXPECT_FALSE(e.Remove(*removed));
  EXPECT_EQ(e.ErrorCount(), 1);
  // Append takes ownership and adds at the end, so the item that was first now comes after "m1".
  e.Append(std::move(removed));
  EXPECT_EQ(Messages(e), (std::vector<std::string>{"m1", "m0"}));
  e.Clear();
  EXPECT_EQ(e.ErrorCount(), 0);
}

TEST(EQvDBEngineException, MergeInsertsCopiesAtTheIndex) {
  struct Case {
    std::int32_t index;
    std::vector<std::string> expected;
  };
  // Index 0 inserts before the existing items and 1 between them. Index 2, equal to ErrorCount,
  // appends, and so do -1 and 99 because they fall outside 0..ErrorCount().
  const Case cases[] = {
      {0, {"x0", "x1", "m0", "m1"}},  {1, {"m0", "x0", "x1", "m1"}},  {2, {"m0", "m1", "x0", "x1"}},
      {-1, {"m0", "m1", "x0", "x1"}}, {99, {"m0", "m1", "x0", "x1"}},
  };
  EQvDBEngineException other;
  other.AppendError(0, 5, "x0", "", Kind::ekOther, -1, -1);
  other.AppendError(0, 6, "x1", "", Kind::ekOther, -1, -1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    EQvDBEngineException e = WithItems({{1, Kind::ekOther}, {2, Kind::ekOther}});
    e.Merge(other, c.index);
    EXPECT_EQ(Messages(e), c.expected);
  }
  // Merge inserts copies, so the source keeps both of its items.
  EXPECT_EQ(other.ErrorCount(), 2);

  EQvDBEngineException self = WithItems({{1, Kind::ekOther}, {2, Kind::ekOther}});
  // Copies of "m0" and "m1" go in at position 1, which gives m0, m0, m1, m1. Only the original two
  // items are copied, not the ones just inserted.
  self.Merge(self, 1);
  EXPECT_EQ(Messages(self), (std::vector<std::string>{"m0", "m0", "m1", "m1"}));
}

// An engine's own item class with one more field.
class TServerError : public TQvDBError {
 public:
  // The base fields are copied first. server_ is copied only when the source is a TServerError as
  // well, so assigning from a plain item leaves server_ as it was.
  void Assign(const TQvDBError& source) override {
    TQvDBError::Assign(source);
    if (auto* s = dynamic_cast<const TServerError*>(&source)) {
      server_ = s->server_;
    }
  }
  // Building the copy as TServerError and then calling Assign keeps both the class and server_.
  std::unique_ptr<TQvDBError> Clone() const override {
    auto copy = std::make_unique<TServerError>();
    copy->Assign(*this);
    return copy;
  }
  std::string server_;
};

class EServerException : public EQvDBEngineException {
 public:
  using EQvDBEngineException::EQvDBEngineException;
  // The static_cast at the AppendError call below relies on this override: the items of an
  // EServerException are TServerError objects.
  std::unique_ptr<TQvDBError> CreateItem() const override {
    return std::make_unique<TServerError>();
  }
};

TEST(EQvDBEngineException, DuplicateCopiesEverythingDeeply) {
  EServerException e(42, "engine failed");
  e.SetFDObjName("frmMain.Conn");
  e.SetSQL("select 1");
  e.Params() = {"ID=1", "NAME=x"};
  auto& item =
      static_cast<TServerError&>(e.AppendError(1, 9, "inner", "T", Kind::ekObjNotExists, 0, 0));
  item.server_ = "db1";

  // Duplicate is called through the exception's own class, and the answer is checked with
  // dynamic_cast to show it is still an engine exception.
  std::unique_ptr<EQvException> d = e.Duplicate();
  auto* copy = dynamic_cast<EQvDBEngineException*>(d.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->Message(), "engine failed");
  EXPECT_EQ(copy->FDCode(), 42);
  EXPECT_EQ(copy->FDObjName(), "frmMain.Conn");
  EXPECT_EQ(copy->SQL(), "select 1");
  EXPECT_EQ(copy->Params(), (std::vector<std::string>{"ID=1", "NAME=x"}));
  ASSERT_EQ(copy->ErrorCount(), 1);
  // Different addresses show the item was copied, not shared.
  EXPECT_NE(&copy->GetErrors(0), &e.GetErrors(0));
  // The copy is still a TServerError with server_ set, so the item's own class did the copying.
  auto* copied_item = dynamic_cast<TServerError*>(&copy->GetErrors(0));
  ASSERT_NE(copied_item, nullptr);
  EXPECT_EQ(copied_item->server_, "db1");
  EXPECT_EQ(copied_item->Kind(), Kind::ekObjNotExists);

  // Changing the original leaves the copy alone.
  e.Clear();
  // After the original is cleared the copy still holds its item, which proves the copy is deep.
  EXPECT_EQ(copy->ErrorCount(), 1);
}

TEST(EQvDBEngineException, DuplicateIntoAnExistingException) {
  EQvDBEngineException e(42, "engine failed");
  e.SetFDObjName("frmMain.Conn");
  e.SetSQL("select 1");
  e.Params() = {"ID=1"};
  e.AppendError(1, 9, "inner", "T", Kind::ekObjNotExists, 0, 0);

  // Into an engine exception: everything, its old items replaced.
  auto target = std::make_unique<EQvDBEngineException>(1, "old");
  auto* engine = target.get();
  // The target holds a stale item first, to show the copy replaces the items instead of adding to
  // them.
  engine->AppendError(0, 5, "stale", "", Kind::ekOther, -1, -1);
  std::unique_ptr<EQvException> value = std::move(target);
  e.Duplicate(value);
  // A non-null target is filled in place, so the pointer still holds the same object.
  ASSERT_EQ(value.get(), engine);
  EXPECT_EQ(engine->Message(), "engine failed");
  EXPECT_EQ(engine->FDCode(), 42);
  EXPECT_EQ(engine->FDObjName(), "frmMain.Conn");
  EXPECT_EQ(engine->SQL(), "select 1");
  EXPECT_EQ(engine->Params(), std::vector<std::string>{"ID=1"});
  ASSERT_EQ(engine->ErrorCount(), 1);
  EXPECT_EQ(engine->GetErrors(0).Message(), "inner");

  // Into a plain exception: message, code and object name.
  std::unique_ptr<EQvException> plain = std::make_unique<EQvException>(1, "old");
  // The target is a plain EQvException, so only the base fields are copied. Its class does not
  // change.
  e.Duplicate(plain);
  EXPECT_EQ(plain->Message(), "engine failed");
  EXPECT_EQ(plain->FDCode(), 42);
  EXPECT_EQ(plain->FDObjName(), "frmMain.Conn");

  // Into nothing: a new exception of the same class.
  std::unique_ptr<EQvException> none;
  // A null target receives a new exception built by the virtual Duplicate(), so it has the engine
  // class and its item.
  e.Duplicate(none);
  auto* made = dynamic_cast<EQvDBEngineException*>(none.get());
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->ErrorCount(), 1);
}

// An error handler that replaces every error with an engine exception.
class ReplacingSource : public TInterfacedObject, public IQvStanErrorHandler {
 public:
  // Only the handler interface and IInterface are answered. AddRef is called because the caller
  // receives a counted reference.
  bool QueryInterface(const TGUID& iid, void** out) override {
    if (iid != IQvStanErrorHandler::IID && iid != IInterface::IID) {
      return false;
    }
    *out = static_cast<IQvStanErrorHandler*>(this);
    AddRef();
    return true;
  }
  std::int32_t AddRef() override { return DoAddRef(); }
  std::int32_t Release() override { return DoRelease(); }
  // Assigning to e frees the original exception and leaves the engine exception for the caller to
  // raise.
  void HandleError(IQvStanObject*, std::unique_ptr<EQvException>& e) override {
    auto engine = std::make_unique<EQvDBEngineException>(e->FDCode(), "engine: " + e->Message());
    engine->AppendError(0, 77, "detail", "", Kind::ekCmdAborted, -1, -1);
    e = std::move(engine);
  }
};

TEST(EQvDBEngineException, AReplacementIsRaisedAsItsOwnClass) {
  IntfPtr<IQvStanErrorHandler> source(new ReplacingSource());
  try {
    // Code 2 in layer DatS composes "[Quorvane][DatS]-2. Object [T] is not found". The handler
    // wraps this message, and the engine exception is then raised as its own class.
    RaiseQvError(source.get(), kLayersDatS, {"T"}, 2);
    FAIL() << "nothing raised";
  } catch (const EQvDBEngineException& e) {
    EXPECT_EQ(e.Message(), "engine: [Quorvane][DatS]-2. Object [T] is not found");
    // ErrorCode reads the items, so it answers 77 from the handler's item, not the code 2 passed
    // to RaiseQvError.
    EXPECT_EQ(e.ErrorCode(), 77);
    EXPECT_EQ(e.Kind(), Kind::ekCmdAborted);
  }
}

TEST(TQvCommandExceptionKind, NamesFollowTheEnumOrder) {
  // The names are looked up by the enum's numeric value, so the array and the enum must list their
  // members in the same order.
  EXPECT_EQ(kCommandExceptionKindNames[static_cast<int>(Kind::ekOther)], "ekOther");
  EXPECT_EQ(kCommandExceptionKindNames[static_cast<int>(Kind::ekUKViolated)], "ekUKViolated");
  EXPECT_EQ(kCommandExceptionKindNames[static_cast<int>(Kind::ekInvalidParams)], "ekInvalidParams");
}

}  // namespace
}  // namespace qv
