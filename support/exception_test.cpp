/*
 * Checks how an EQvException is composed and delivered. The message is built from the layers'
 * bracketed prefix, the code, and the code's table text formatted with the arguments. GetErrorText
 * looks up the table text without formatting it. An error raised for an object gets the dotted
 * names of its owner chain, and an error handler found on the raiser can drop the exception,
 * replace it, or throw instead. Duplicate copies the message, code and object name. NamedSource is
 * both the owned object the errors are raised for and the handler that intercepts them.
 */
#include "support/exception.h"

#include <gtest/gtest.h>

#include "support/stan_intf.h"

namespace qv {
namespace {

// Each row raises one error with no initiating object and checks the whole message. The rows show
// that code 15 with a trailing 1 formats the constraint text, while a trailing 0 makes the first
// argument the whole text, as for code 5.
TEST(EQvException, ComposesPrefixCodeAndText) {
  struct Case {
    LayerNames layers;
    std::int32_t code;
    std::vector<FormatArg> args;
    const char* expected;
  };
  // The prefix brackets every layer of the chain: kLayersDS gives two and kLayersEval three, each
  // after the common first bracket.
  const Case cases[] = {
      {kLayersDatS,
       1,
       {"Customers"},
       "[Quorvane][DatS]-1. Name [Customers] is duplicated in the list"},
      {kLayersStan, 710, {}, "[Quorvane][Stan]-710. Invalid binary storage format"},
      {kLayersDS, 1, {"ByName"}, "[Quorvane][Comp][DS]-1. Name [ByName] is duplicated in the list"},
      {kLayersDatS,
       15,
       {"PK_Orders", 1},
       "[Quorvane][DatS]-15. Duplicate row found on unique index. Constraint [PK_Orders]"},
      {kLayersDatS, 15, {"Order already exists", 0}, "[Quorvane][DatS]-15. Order already exists"},
      {kLayersDatS, 5, {"Qty must be positive"}, "[Quorvane][DatS]-5. Qty must be positive"},
      // Arguments that do not fit leave the text unformatted.
      {kLayersDatS,
       10,
       {"A", "x", 3},
       "[Quorvane][DatS]-10. Fixed length column [%s] data length mismatch. Value length - [%d], "
       "column fixed length - [%d]"},
      {kLayersDatS, 2, {}, "[Quorvane][DatS]-2. Object [%s] is not found"},
      // A code without a table entry ends after ". ".
      {kLayersEval, 99, {}, "[Quorvane][Stan][Eval]-99. "},
  };
  for (const Case& c : cases) {
    // Labels any failure in this iteration with its expected message.
    SCOPED_TRACE(c.expected);
    try {
      // With a null object no handler is looked up and no owner name is set, so FDObjName stays
      // empty.
      RaiseQvError(nullptr, c.layers, FormatArgs(c.args), c.code);
      // Reached only when RaiseQvError returns normally.
      FAIL() << "nothing raised";
    } catch (const EQvException& e) {
      EXPECT_STREQ(e.what(), c.expected);
      EXPECT_EQ(e.FDCode(), c.code);
      EXPECT_EQ(e.FDObjName(), "");
    }
  }
}

// The text is answered before substitution, so "%s" and "%d" stay as they are. Codes 15 and 17,
// given a message argument, answer that message, and code 27 gives an empty string.
TEST(EQvException, ErrorTextIsTheUnformattedTextOfTheCode) {
  struct Case {
    std::int32_t code;
    std::vector<FormatArg> args;
    const char* expected;
  };
  const Case cases[] = {
      {1, {"Customers"}, "Name [%s] is duplicated in the list"},
      {719, {12}, "Invalid JSON storage format. Position [%d]"},
      {15, {"PK_Orders", 1}, "Duplicate row found on unique index. Constraint [%s]"},
      {15, {"Order already exists", 0}, "Order already exists"},
      {17, {"Has orders"}, "Has orders"},
      {16, {}, "Cannot process - no parent row. Constraint [%s]"},
      {27, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(GetErrorText(c.code, FormatArgs(c.args)), c.expected);
  }
}

// A named object in an owner chain that may also handle its errors.
class NamedSource : public TInterfacedObject, public IQvStanObject, public IQvStanErrorHandler {
 public:
  // kNone hides the handler interface from QueryInterface, so RaiseQvError finds no handler; the
  // other three pick HandleError's action.
  enum class Mode { kNone, kSuppress, kReplace, kThrow };
  NamedSource(std::string name, NamedSource* parent, Mode mode = Mode::kNone)
      : name_(std::move(name)), parent_(parent), mode_(mode) {}

  // A successful query AddRefs the answered interface, matching the release its receiver does; the
  // handler is only offered when a mode is set.
  bool QueryInterface(const TGUID& iid, void** out) override {
    if (iid == IQvStanObject::IID) {
      *out = static_cast<IQvStanObject*>(this);
    } else if (iid == IQvStanErrorHandler::IID && mode_ != Mode::kNone) {
      *out = static_cast<IQvStanErrorHandler*>(this);
    } else {
      return false;
    }
    AddRef();
    return true;
  }
  std::int32_t AddRef() override { return DoAddRef(); }
  std::int32_t Release() override { return DoRelease(); }
  std::string GetName() override { return name_; }
  // The parent pointer is not owned; the tests keep each parent alive through their own IntfPtr
  // for as long as the child is used.
  IntfPtr<IQvStanObject> GetParent() override {
    return parent_ ? IntfPtr<IQvStanObject>(static_cast<IQvStanObject*>(parent_)) : nullptr;
  }
  // kSuppress empties the pointer so nothing is raised, kReplace raises a different exception in
  // its place, and kThrow leaves RaiseQvError through the handler's own exception type.
  void HandleError(IQvStanObject* initiator, std::unique_ptr<EQvException>& e) override {
    seen_initiator_ = initiator != nullptr;
    switch (mode_) {
      case Mode::kSuppress:
        e.reset();
        break;
      case Mode::kReplace:
        e = std::make_unique<EQvException>(7, "replaced");
        break;
      case Mode::kThrow:
        throw std::runtime_error("handler failed");
      case Mode::kNone:
        break;
    }
  }
  // Public so the tests can check that the raiser passed itself as the initiator.
  bool seen_initiator_ = false;

 private:
  std::string name_;
  // Borrowed, not owned; null for the top of the chain.
  NamedSource* parent_;
  Mode mode_;
};

// The owner chain is named from the top down, joined with dots: the form, then the table.
TEST(EQvException, DeliveryNamesTheOwnerChain) {
  auto form = IntfPtr<IQvStanObject>(new NamedSource("frmMain", nullptr));
  // The downcast is valid because form was created as a NamedSource; the raw pointer is needed for
  // the parent argument.
  auto* table = new NamedSource("QvMemTable1", static_cast<NamedSource*>(form.get()));
  // Holds the table's reference so it outlives the raise below.
  IntfPtr<IQvStanObject> keep(table);
  try {
    RaiseQvError(static_cast<IQvStanObject*>(table), kLayersDS, {"QvMemTable1"}, 211);
    FAIL();
  } catch (const EQvException& e) {
    EXPECT_EQ(e.FDObjName(), "frmMain.QvMemTable1");
  }
}

TEST(EQvException, ErrorHandlerSuppressesReplacesOrRaises) {
  using Mode = NamedSource::Mode;
  auto* quiet = new NamedSource("Quiet", nullptr, Mode::kSuppress);
  IntfPtr<IQvStanObject> keep1(quiet);
  // Suppression makes the raise return normally, and the handler still saw a non-null initiator.
  EXPECT_NO_THROW(RaiseQvError(static_cast<IQvStanObject*>(quiet), kLayersDatS, {"X"}, 2));
  EXPECT_TRUE(quiet->seen_initiator_);

  auto* replacing = new NamedSource("R", nullptr, Mode::kReplace);
  IntfPtr<IQvStanObject> keep2(replacing);
  try {
    RaiseQvError(static_cast<IQvStanObject*>(replacing), kLayersDatS, {"X"}, 2);
    FAIL();
  } catch (const EQvException& e) {
    // The replacement's own message and code reach the catch, with no prefix added.
    EXPECT_STREQ(e.what(), "replaced");
    EXPECT_EQ(e.FDCode(), 7);
  }

  auto* failing = new NamedSource("F", nullptr, Mode::kThrow);
  IntfPtr<IQvStanObject> keep3(failing);
  // The handler's std::runtime_error escapes as it is, not wrapped in an EQvException.
  EXPECT_THROW(RaiseQvError(static_cast<IQvStanObject*>(failing), kLayersDatS, {"X"}, 2),
               std::runtime_error);
}

TEST(EQvException, DuplicateCopiesMessageCodeAndName) {
  EQvException e(12, "msg");
  e.SetFDObjName("a.b");
  // The duplicate is a separate heap object, so the checks below do not depend on e.
  std::unique_ptr<EQvException> d = e.Duplicate();
  EXPECT_EQ(d->Message(), "msg");
  EXPECT_EQ(d->FDCode(), 12);
  EXPECT_EQ(d->FDObjName(), "a.b");
}

}  // namespace
}  // namespace qv
