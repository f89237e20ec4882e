// qvtool eval "EXPR": prepares an expression the way an expression sort does (a value of any
// type, no variables) and prints its value and type.

#include <memory>
#include <ostream>
#include <string>

#include "platform/rtl/date_time.h"
#include "platform/rtl/variant.h"
#include "support/data_type.h"
#include "support/expr.h"
#include "support/factory.h"
#include "tools/qvtool.h"

namespace qv {
namespace {

// A data source without variables.
class EmptySource final : public TInterfacedObject, public IQvStanExpressionDataSource {
 public:
  // Answers only for the data source interface and IInterface. On success it adds a reference, so
  // the caller owns one; any other IID returns false and leaves out untouched.
  bool QueryInterface(const TGUID& iid, void** out) override {
    if (iid != IQvStanExpressionDataSource::IID && iid != IInterface::IID)
      return false;
    *out = static_cast<IQvStanExpressionDataSource*>(this);
    AddRef();
    return true;
  }
  std::int32_t AddRef() override { return DoAddRef(); }
  std::int32_t Release() override { return DoRelease(); }

  // Returns -1 for every name, so any identifier in the expression finds no variable.
  std::int32_t VarIndexOf(std::string_view) override { return -1; }
  TQvDataType VarDataTypeOf(std::int32_t) override { return TQvDataType::dtUnknown; }
  TQvExpressionScopeKind VarScopeOf(std::int32_t) override {
    return TQvExpressionScopeKind::ckUnknown;
  }
  // Reads give Null and writes are dropped. Position and row number stay fixed at nullptr and 0.
  Variant ReadVar(std::int32_t) override { return Variant::Null(); }
  void WriteVar(std::int32_t, const Variant&) override {}
  Variant SubAggregateValueOf(std::int32_t) override { return Variant::Null(); }
  void* CurrentPosition() override { return nullptr; }
  void SetCurrentPosition(void*) override {}
  std::int32_t RowNumber() override { return 0; }
  std::string DatabaseName() override { return {}; }
  std::string UserName() override { return {}; }
};

// Strings in single quotes (a quote inside doubled, as the expression reader reads it back),
// dates as yyyy-mm-dd hh:nn:ss, everything else in its text form.
std::string ValueText(const Variant& v) {
  // Empty and Null print as words, so they can't be mistaken for a string. A quote inside a string
  // is doubled: O'Brien prints as 'O''Brien', which the expression reader takes back as the same
  // text.
  switch (v.Kind()) {
    case VariantKind::kEmpty:
      return "Unassigned";
    case VariantKind::kNull:
      return "Null";
    // Both date kinds go through ToDateTime, so an SQL timestamp prints in the same form as a
    // plain date.
    case VariantKind::kDate:
    case VariantKind::kSQLTimeStamp:
      return DateTimeText(v.ToDateTime());
    case VariantKind::kAnsiString:
    case VariantKind::kUnicodeString: {
      std::string r = "'";
      for (char c : v.ToString()) {
        r += c;
        if (c == '\'')
          r += c;
      }
      return r + "'";
    }
    default:
      return v.ToString();
  }
}

int RunEval(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  // The expression must arrive as one argument (one shell word); none or several is a usage error.
  if (args.size() != 1) {
    err << "qvtool eval: expected one expression; see qvtool eval --help\n";
    return kToolUsage;
  }
  IntfPtr<IQvStanExpressionParser> parser = CreateStanInterface<IQvStanExpressionParser>();
  // The object moves from the unique_ptr into the IntfPtr, so from here on its lifetime follows
  // the reference count.
  IntfPtr<IQvStanExpressionDataSource> source(std::make_unique<EmptySource>().release());
  // poDefaultExpr prepares the text as a sort expression whose result may be of any type, as the
  // help text describes.
  IntfPtr<IQvStanExpressionEvaluator> evaluator =
      parser->PrepareExpression(source.get(), args[0], {}, {TQvParserOption::poDefaultExpr}, "");
  Variant value = evaluator->EvaluateValue();
  // The type printed is the parser's ResultDataType, not the value's kind, so NULL shows dtUnknown
  // even though its value is Null.
  out << ValueText(value) << " (" << DataTypeName(evaluator->ResultDataType()) << ")\n";
  return kToolOk;
}

}  // namespace

// Holds the command name, the one-line summary, the help text and the function that runs it.
const QvToolCommand kEvalCommand = {
    "eval",
    "evaluate an expression and print its value and type",
    "Usage: qvtool eval \"EXPR\"\n"
    "\n"
    "Prepares EXPR as a sort expression (a value of any type; there are no columns) with the\n"
    "built-in functions, evaluates it and prints one line: the value, a blank and the data\n"
    "type the parser gave it, in parentheses (dtUnknown where the parser leaves it open):\n"
    "\n"
    "  qvtool eval \"'AB' + 'C'\"          'ABC' (dtAnsiString)\n"
    "  qvtool eval \"1 / 4\"               0.25 (dtDouble)\n"
    "  qvtool eval \"{d 2024-02-28} + 1\"  2024-02-29 00:00:00 (dtDateTime)\n"
    "  qvtool eval \"NULL\"                Null (dtUnknown)\n"
    "\n"
    "Strings stand in single quotes, numbers in the shortest form that reads back, dates as\n"
    "yyyy-mm-dd hh:nn:ss (.zzz when there are milliseconds). An error prints its message to\n"
    "stderr and exits with 1.\n",
    RunEval,
};

}  // namespace qv
