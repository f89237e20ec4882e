/*
 * Builds EQvException messages and delivers them. A constant table of message templates, sorted by
 * code and checked at compile time, is searched for a code's text, and constraint codes may use a
 * caller's own text instead. ComposeQvMessage puts "[Quorvane]", one tag per layer and the code in
 * front of that text, then fills it with the arguments. DeliverQvError names the exception after
 * the source's owner chain, lets the source's error handler keep, replace or drop it, and throws
 * whatever is left. Duplicate and CopyTo are the base of the copy protocol that derived exceptions
 * extend.
 */
#include "support/exception.h"

#include <algorithm>
#include <array>
#include <utility>

#include "support/stan_intf.h"

namespace qv {
namespace {

// The text points at a string literal, so entries stay valid for the whole program.
struct MessageEntry {
  std::int32_t code;
  std::string_view text;
};

// Sorted by code.
// One message a line, however long, so that a text is found by searching for it.
// clang-format off
constexpr MessageEntry kMessages[] = {
    // The in-memory data engine.
    {1, "Name [%s] is duplicated in the list"},
    {2, "Object [%s] is not found"},
    {3, "Column [%s] type is unknown or undefined"},
    {4, "No columns defined for table"},
    {5, "Check condition violated. Constraint [%s]"},
    {6, "Cannot begin edit row"},
    {7, "Cannot create child view. Relation [%s]"},
    {8, "Cannot delete row"},
    {9, "Column [%s] must have blob value"},
    {10, "Fixed length column [%s] data length mismatch. Value length - [%d], column fixed length - [%d]"},
    {11, "Row is not in editable state"},
    {12, "Column [%s] is read only"},
    {13, "Cannot insert row into table"},
    {14, "Column [%s] value must be not null"},
    {15, "Duplicate row found on unique index. Constraint [%s]"},
    {16, "Cannot process - no parent row. Constraint [%s]"},
    {17, "Cannot process - child rows found. Constraint [%s]"},
    {18, "Cannot compare rows"},
    {19, "Data type conversion is not supported"},
    {20, "Column [%s] is not searchable"},
    {21, "Row may have only single column of [dtParentRowRef] data type"},
    {22, "Cannot read data from or write data to the invariant column [%s]. Hint: use properties and methods, like a NestedTable"},
    {23, "Cannot set parent row"},
    {24, "Row is not nested"},
    {25, "Column [%s] is not reference to other row"},
    {26, "Column [%s] is not reference to row set"},
    {28, "Cannot perform operation for row state"},
    {29, "Cannot change updates registry for DatS manager [%s]"},
    {30, "Too many aggregate values per view"},
    {31, "Grouping level exceeds maximum allowed for aggregate [%s]"},
    {32, "Variable length column [%s] overflow. Value length - [%d], column maximum length - [%d]"},
    {33, "Invalid foreign key [%s]"},
    {34, "Invalid unique key [%s]"},
    {35, "Cannot change column [%s] data type"},
    {36, "Invalid relation [%s]"},
    {37, "Cannot create parent view. Relation [%s]"},
    {38, "Cannot change table [%s] structure, when table has rows"},
    {39, "Found a cascading actions loop at checking foreign key [%s]"},
    {40, "Record already locked"},
    {41, "Record is not locked"},
    {42, "Assigning value [%s] is not compatible with column [%s] data type. %s"},
    {43, "Value [%s] is out of [%s] data type range"},
    {44, "Cannot merge because [%s] %s"},
    // The expression engine.
    {100, "Column or function [%s] is not found. Hint: if the name is a function name, then add Quorvane.Stan.ExprFuncs to uses clause"},
    {101, "Expression unexpectedly terminated"},
    {102, "Expression must be aggregated"},
    {103, "Expression cannot be aggregated"},
    {104, "Type mismatch in expression"},
    {105, "Expression is incorrect"},
    {106, "Invalid use of keyword"},
    {107, "Invalid character found [%s]"},
    {108, "Name is not terminated properly"},
    {109, "String constant is not terminated properly or is too long"},
    {110, "'(' expected but [%s] found"},
    {111, "')' or ',' expected but [%s] found"},
    {112, "')' expected but [%s] found"},
    {113, "IN predicate list may not be empty"},
    {114, "Expected [%s]"},
    {115, "Arithmetic in filter expressions not supported"},
    {116, "Operation cannot mix aggregate value with record-varying value"},
    {117, "Empty expression"},
    {118, "Error evaluating expression. %s"},
    // The dataset layer.
    {200, "Bookmark is not found for dataset [%s]"},
    {201, "View [%s] is not a sorted view"},
    {202, "Adapter interface must be supplied"},
    {203, "Cannot set MasterSource for dataset [%s]. Nested datasets cannot have a MasterSource"},
    {204, "Cannot set MasterSource for dataset [%s]. Circular datalinks are not allowed"},
    {205, "Cannot refresh dataset [%s]. Cached updates must be commited or canceled and batch mode terminated before refreshing"},
    {206, "Cannot open dataset [%s]. A DataTable or a DataView must be supplied. Hint: if that is TQvMemTable, use CreateDataSet or CloneCursor to open dataset"},
    {207, "Index [%s] is not found for dataset [%s]"},
    {208, "Aggregate [%s] is not found for dataset [%s]"},
    {209, "Index [%s] definition is not complete for dataset [%s]"},
    {210, "Aggregate [%s] definition is not complete for dataset [%s]"},
    {211, "Cannot perform operation on unidirectional dataset [%s]"},
    {212, "Bookmark key fields [%s] are incompatible with dataset [%s] key fields [%s]"},
    {213, "Record editing for dataset [%s] is disabled"},
    {214, "Record inserting for dataset [%s] is disabled"},
    {215, "Record deleting for dataset [%s] is disabled"},
    {216, "Field [%s] specified within %s of DataSet [%s] does not exist"},
    {217, "Cannot set dataset [%s] to offline mode. Hint: check that FetchOptions.AutoFetchAll is not afDisable"},
    {218, "Cannot turn off cached updates mode for DataSet [%s]. Hint: dataset has updated rows, cancel or apply updates before action"},
    // The memory table with a table adapter.
    {515, "Table adapter [%s] cannot be assigned to [%s], because it is already assigned to [%s] and cannot be shared across few datasets"},
    // Storage and utilities.
    {700, "Timeout expired"},
    {701, "Cannot get access to BLOB raw data"},
    {704, "Variable length data parameter [%s] overflow. Value length - [%d], parameter data maximum length - [%d]"},
    {705, "Cannot perform nonblocking action, while other nonblocking action is in progress"},
    {706, "Macro [%s] is not found"},
    {707, "Parameter [%s] value index [%d] is out of range [0..%d]"},
    {708, "Cannot acquire item (connection) from pool. Maximal number [%d] of simultaneous items (connections) reached."},
    {710, "Invalid binary storage format"},
    {711, "Cannot read [%s] property"},
    {712, "Cannot read [%s] object"},
    {713, "Cannot read RAW data of [%s] object"},
    {714, "Dictionary overflow"},
    {715, "Class [%s] is not registered"},
    {716, "Unknown storage format [%s]. Hint: To register it, you can drop component [TQvStanStorageXxxLink] into your project"},
    {717, "Cannot move file [%s] to [%s]. %s"},
    {718, "Invalid date interval format [%s]"},
    {719, "Invalid JSON storage format. Position [%d]"},
};
// clang-format on

constexpr bool SortedByCode() {
  // Each code must be strictly greater than the one before, so a duplicate code also fails the
  // check.
  for (std::size_t i = 1; i < std::size(kMessages); ++i) {
    if (kMessages[i - 1].code >= kMessages[i].code)
      return false;
  }
  return true;
}
// Adding an entry out of order stops the build instead of quietly breaking the binary search in
// TableText.
static_assert(SortedByCode());

std::string_view TableText(std::int32_t code) {
  // lower_bound finds the first entry whose code is not below the one asked for. For example, code
  // 27 lands on entry 28 and code 720 lands past the end.
  auto it = std::lower_bound(std::begin(kMessages), std::end(kMessages), code,
                             [](const MessageEntry& e, std::int32_t c) { return e.code < c; });
  // A missing code, such as 27 or 720, gives empty text, not an error.
  if (it == std::end(kMessages) || it->code != code)
    return {};
  return it->text;
}

bool IsConstraintCode(std::int32_t code) {
  // These are the check, unique index, parent row and child row constraint messages, the codes
  // whose text a constraint may supply itself.
  return code == 5 || code == 15 || code == 16 || code == 17;
}

// The dotted owner chain of `obj`, outermost first.
std::string OwnerChainName(IQvStanObject* obj) {
  // The object's own name comes first, and each owner is put in front of it. An object "Conn"
  // owned by "frmMain" gives "frmMain.Conn".
  std::string name = obj->GetName();
  IntfPtr<IQvStanObject> parent = obj->GetParent();
  // A chain deeper than this is a cycle; stop rather than loop.
  for (int depth = 0; parent && depth < 1024; ++depth) {
    name = parent->GetName() + "." + name;
    parent = parent->GetParent();
  }
  return name;
}

}  // namespace

// This builds a plain EQvException. A derived class overrides Duplicate so that its copy keeps its
// class.
std::unique_ptr<EQvException> EQvException::Duplicate() const {
  auto copy = std::make_unique<EQvException>();
  CopyTo(*copy);
  return copy;
}

// A null target gets a new object from the virtual Duplicate(). A target that is this exception is
// left alone. Any other target keeps its class and receives fields through CopyTo.
void EQvException::Duplicate(std::unique_ptr<EQvException>& value) const {
  if (!value) {
    value = Duplicate();
  } else if (value.get() != this) {
    CopyTo(*value);
  }
}

// The message goes through SetMessage, while the code and object name are private to this class
// and are set directly.
void EQvException::CopyTo(EQvException& target) const {
  target.SetMessage(Message());
  target.FFDCode = FFDCode;
  target.FFDObjName = FFDObjName;
}

std::string GetErrorText(std::int32_t code, FormatArgs args) {
  std::string_view text = TableText(code);
  // With the second argument equal to the integer 1, the table text is used. Otherwise the text is
  // the first argument when it is a string, and empty when it is not. For example, code 15 with
  // {"Order must be unique"} gives that text, and {"UK1", 1} gives "Duplicate row found on unique
  // index. Constraint [%s]".
  if (IsConstraintCode(code) && !args.empty()) {
    bool use_table = args.size() >= 2 && args[1].IsInteger() && args[1].AsInt() == 1;
    if (!use_table) {
      text = args[0].kind() == FormatArg::Kind::kString ? std::string_view(args[0].AsString())
                                                        : std::string_view();
    }
  }
  // The chosen text is copied into an owned string before returning.
  return std::string(text);
}

std::string ComposeQvMessage(LayerNames layers, std::int32_t code, FormatArgs args) {
  // For example, layers {"Stan", "Eval"} with code 117 give "[Quorvane][Stan][Eval]-117. Empty
  // expression".
  std::string msg = "[Quorvane]";
  for (std::string_view layer : layers) {
    msg += '[';
    msg += layer;
    msg += ']';
  }
  msg += '-';
  msg += std::to_string(code);
  msg += ". ";
  std::string text = GetErrorText(code, args);
  std::optional<std::string> formatted = FormatOrNull(text, args);
  // When FormatOrNull answers nothing, the template goes into the message as it is, placeholders
  // included.
  msg += formatted ? *formatted : text;
  return msg;
}

std::unique_ptr<EQvException> MakeQvError(LayerNames layers, FormatArgs args, std::int32_t code) {
  // The code is stored in FDCode as well as written into the message text.
  return std::make_unique<EQvException>(code, ComposeQvMessage(layers, code, args));
}

void DeliverQvError(IInterface* source, std::unique_ptr<EQvException> exception) {
  IntfPtr<IQvStanObject> named = QueryIntf<IQvStanObject>(source);
  if (named) {
    // The name is set before the handler runs, so the handler sees it. A replacement exception
    // does not receive it unless the handler sets it.
    exception->SetFDObjName(OwnerChainName(named.get()));
  }
  if (IntfPtr<IQvStanErrorHandler> handler = QueryIntf<IQvStanErrorHandler>(source)) {
    // An exception the handler raises propagates; `exception` is freed on the way out.
    handler->HandleError(named.get(), exception);
  }
  // When the handler has suppressed the error, the function returns normally and the caller goes
  // on.
  if (exception) {
    // Raise is virtual, so a replaced exception is thrown as its own class. The owned pointer is
    // freed during unwinding.
    exception->Raise();
  }
}

void RaiseQvError(IInterface* source, LayerNames layers, FormatArgs args, std::int32_t code) {
  DeliverQvError(source, MakeQvError(layers, args, code));
}

void RaiseQvError(IInterface* source, LayerNames layers, std::initializer_list<FormatArg> args,
                  std::int32_t code) {
  // The FormatArgs view points into the initializer list, which lives until this call returns.
  RaiseQvError(source, layers, FormatArgs(args.begin(), args.size()), code);
}

void ThrowQvError(LayerNames layers, std::initializer_list<FormatArg> args, std::int32_t code) {
  // There is no source here, so the exception gets no object name and no handler, and it is always
  // thrown.
  throw EQvException(code, ComposeQvMessage(layers, code, FormatArgs(args.begin(), args.size())));
}

}  // namespace qv
