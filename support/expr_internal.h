#pragma once
// The expression engine's internals: the node tree, the prepared expression (the evaluator)
// and the parser. Other subsystems use support/expr.h only.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/variant.h"
#include "support/expr.h"
#include "support/expr_lexer.h"
#include "support/expr_like.h"
#include "support/factory.h"

namespace qv {

enum class TQvExpressionOperator : std::uint8_t {
  canNOTDEFINED,
  canASSIGN,
  canOR,
  canAND,
  canNOT,
  canEQ,
  canNE,
  canGE,
  canLE,
  canGT,
  canLT,
  canLIKE,
  canISBLANK,
  canNOTBLANK,
  canIN,
  canCONCAT,
  canADD,
  canSUB,
  canMUL,
  canDIV,
  canNOTIN,
  canANY,
  canALL,
  canNOTLIKE,
  canBETWEEN,
  canNOTBETWEEN,
};

enum class TQvExpressionNodeKind : std::uint8_t { enUnknown, enField, enConst, enOperator, enFunc };

// Type classes over TQvDataType as the expression engine sees them.
bool ExprIsNumeric(TQvDataType t);   // dtSByte .. dtFmtBCD
bool ExprIsTemporal(TQvDataType t);  // dtDateTime .. dtTimeIntervalDS
bool ExprIsString(TQvDataType t);    // dtAnsiString, dtWideString, dtGUID
bool ExprIsLarge(TQvDataType t);     // dtByteString, dtBlob, dtMemo, dtHBlob, dtHMemo, dtHBFile

// How a comparison of a variable with a constant reads the variable, decided at preparation.
enum class ExprFastPath : std::uint8_t {
  kNone,    // evaluate both sides as variants
  kAnsi,    // the source's ReadVarAnsi against the constant's ANSI bytes
  kWide,    // the source's ReadVarWide against the constant's UTF-16 text
  kNumber,  // the source's ReadVarNumber (or a numeric ReadVar) against a numeric constant
};

// One node of a prepared expression. Owned by its expression.
struct TQvExpressionNode {
  TQvExpressionNode* FLeft = nullptr;
  TQvExpressionNode* FRight = nullptr;  // canASSIGN: the target variable
  TQvDataType FDataType = TQvDataType::dtUnknown;
  TQvExpressionScopeKind FScopeKind = TQvExpressionScopeKind::ckUnknown;
  TQvExpressionNodeKind FKind = TQvExpressionNodeKind::enUnknown;
  TQvExpressionOperator FOperator = TQvExpressionOperator::canNOTDEFINED;
  // The variable's name, the constant's value, or the function's upper-case name.
  Variant FData;
  std::int32_t FFuncInd = -1;
  const TQvExpressionFunctionDesc* func = nullptr;  // the registry entry of FFuncInd
  std::int32_t sub_aggregate = -1;                  // position in the sub-aggregate list
  std::vector<Variant> FFuncArgs;                   // filled before each call
  std::int32_t FColumnInd = -1;
  // Function arguments, IN and ANY/ALL items, the BETWEEN bounds or the LIKE escape.
  std::vector<TQvExpressionNode*> FArgs;
  bool FPartial = false;

  // A comparison or LIKE of variable `fast_var` with a constant, read the typed way.
  ExprFastPath fast = ExprFastPath::kNone;
  bool fast_swapped = false;  // the constant is on the left
  std::int32_t fast_var = -1;
  std::string fast_ansi;                // the constant as ANSI bytes
  std::u16string fast_wide;             // the constant as UTF-16
  char16_t fast_escape = u'\t';         // LIKE: the escape character
  long double fast_number[2] = {0, 0};  // the numeric constant, or BETWEEN's two bounds
  // LIKE with a constant pattern and escape: the pattern (in upper case with ekNoCase) and the
  // escape, read once, and the pattern compiled once for each character kind met.
  bool like_const = false;
  Variant like_pattern;
  char16_t like_escape = u'\t';
  std::unique_ptr<ExprLikePattern<char>> like_ansi;
  std::unique_ptr<ExprLikePattern<char16_t>> like_wide;
  // A pattern that is not constant: the text and escape the compiled pattern above was made
  // from, so that rows sharing a pattern compile it once.
  std::string like_key_ansi;
  std::u16string like_key_wide;
  char16_t like_key_escape = 0;
};

// A prepared expression and its evaluator. Reference counted; owns its nodes.
class TQvExpression final : public TInterfacedObject, public IQvStanExpressionEvaluator {
 public:
  TQvExpression(TQvExpressionOptions options, IQvStanExpressionDataSource* data_source);
  ~TQvExpression() override = default;

  bool QueryInterface(const TGUID& iid, void** out) override;
  std::int32_t AddRef() override { return DoAddRef(); }
  std::int32_t Release() override { return DoRelease(); }

  std::int32_t SubAggregateCount() override {
    return static_cast<std::int32_t>(FSubAggregates.size());
  }
  TQvAggregateKind SubAggregateKindOf(std::int32_t index) override;
  IntfPtr<IQvStanExpressionDataSource> EvaluatorDataSource() override { return FDataSource; }
  TQvDataType ResultDataType() override {
    return FRoot ? FRoot->FDataType : TQvDataType::dtUnknown;
  }
  bool HandleNotification(std::int32_t, std::int32_t, std::intptr_t, std::intptr_t) override {
    return false;
  }
  Variant EvaluateValue() override;
  Variant EvaluateSubAggregateArg(std::int32_t index) override;
  std::int32_t SubAggregateArgVar(std::int32_t index) override;

  // Building, for the parser.
  TQvExpressionNode* NewNode();
  void AddSubAggregate(TQvExpressionNode* node);
  void SetRoot(TQvExpressionNode* root) { FRoot = root; }
  TQvExpressionNode* Root() const { return FRoot; }
  TQvExpressionOptions Options() const { return FOptions; }
  IQvStanExpressionDataSource* DataSource() const { return FDataSource.get(); }
  // Chooses the typed fast paths of comparison nodes. Called once the tree is complete.
  void PlanFastPaths();

 private:
  Variant Eval(TQvExpressionNode* node);
  bool EvalTruth(TQvExpressionNode* node);
  bool EvalCompare(TQvExpressionNode* node);
  bool EvalFastCompare(TQvExpressionNode* node, bool& result);
  // Reads the numeric variable of a kNumber node and compares it with each of `count`
  // constants into `c`; false when the value is not a number (then `c` is not set and the
  // node falls back to the general path).
  bool FastNumberCompare(TQvExpressionNode* node, int count, int* c);
  bool CompareValues(TQvExpressionOperator op, const Variant& left, const Variant& right,
                     bool allow_partial, bool partial_node);
  // A constant's own value, or the node evaluated into `temp`: comparisons with constants
  // copy nothing.
  const Variant& EvalRef(TQvExpressionNode* node, Variant& temp) {
    if (node->FKind == TQvExpressionNodeKind::enConst)
      return node->FData;
    temp = Eval(node);
    return temp;
  }
  bool EvalLike(TQvExpressionNode* node);
  Variant EvalFunction(TQvExpressionNode* node);

  TQvExpressionNode* FRoot = nullptr;
  std::vector<std::unique_ptr<TQvExpressionNode>> FNodes;
  std::vector<TQvExpressionNode*> FSubAggregates;
  IntfPtr<IQvStanExpressionDataSource> FDataSource;
  TQvExpressionOptions FOptions;
};

// The parser that the factory registry creates for IQvStanExpressionParser.
class TQvExpressionParser : public QvObjectWith<IQvStanExpressionParser> {
 public:
  static constexpr std::string_view kClassName = "TQvExpressionParser";
  static constexpr std::string_view kUnitName = "Quorvane.Stan.Expr";

  IntfPtr<IQvStanExpressionDataSource> ParserDataSource() override { return FDataSource; }
  IntfPtr<IQvStanExpressionEvaluator> PrepareExpression(
      IQvStanExpressionDataSource* data_source, std::string_view text, TQvExpressionOptions options,
      TQvParserOptions parser_options, std::string_view fixed_column_name) override;

 private:
  TQvExpressionNode* ParseExpression();
  TQvExpressionNode* ParseConjunction();
  TQvExpressionNode* ParseNegation();
  TQvExpressionNode* ParseRelation();
  TQvExpressionNode* ParseQuantified();
  TQvExpressionNode* ParseSum();
  TQvExpressionNode* ParseProduct();
  TQvExpressionNode* ParseFactor();
  TQvExpressionNode* ParseCall(std::int32_t func_ind);
  // Reads "(" item { "," item } ")" into `items`.
  void ParseList(std::vector<TQvExpressionNode*>& items);

  TQvExpressionNode* NewOperator(TQvExpressionOperator op, TQvExpressionNode* left,
                                 TQvExpressionNode* right);
  TQvExpressionNode* NewConst(Variant value, TQvDataType type);
  TQvExpressionNode* NewVariable(const std::string& name);
  TQvExpressionNode* NewLiteral();
  // Index of the variable `name` by the resolution rule, -1 when unknown.
  std::int32_t ResolveVar(std::string_view name);
  std::int32_t SourceIndexOf(std::string_view name);
  // Types a relation's operands and the relation node itself.
  void TypeRelation(TQvExpressionNode* node);
  void TypeArithmetic(TQvExpressionNode* node);
  // Combines the scopes of a node's operands into the node's scope (error 116).
  void CombineScope(TQvExpressionNode* node, TQvExpressionScopeKind other);
  // The token for list errors: the text in single quotes, or "<nothing>" at the end.
  std::string TokenForError() const;

  TQvExpression* FExpression = nullptr;
  std::string FFixedColumnName;
  IntfPtr<IQvStanExpressionDataSource> FDataSource;
  TQvParserOptions FParserOptions;
  std::string FText;
  std::unique_ptr<ExprLexer> lexer_;
  int nesting_ = 0;  // ParseExpression calls in progress
};

// Gives `node`, a constant, the type `type`, converting a string value to a date-time when
// `type` is temporal (the value stays as it is when it does not read as one).
void ExprRetypeConst(TQvExpressionNode* node, TQvDataType type);

// The string helpers of evaluation and the built-in functions.
std::u16string ExprUpper(std::u16string_view s);
std::u16string ExprLower(std::u16string_view s);
// A string variant in upper case, of the same kind; other values unchanged.
Variant ExprUpperVariant(const Variant& v);
// Case-insensitive equality of two UTF-16 texts (full case folding).
bool ExprSameTextNoCase(std::u16string_view a, std::u16string_view b);

// IIF and IF: evaluated by the expression itself, so that only the chosen branch runs.
void ExprIifCall(std::span<const Variant> args, Variant& result, IQvStanExpressionEvaluator*);

}  // namespace qv
