/*
 * Turns expression text into a typed tree of nodes and hands it back as a prepared evaluator.
 * PrepareExpression creates the expression object that owns the nodes and starts the lexer. It
 * then runs a recursive-descent parser whose levels, from loosest to tightest, are OR, AND, NOT,
 * one relation, sums, products and factors. Each level builds nodes through NewOperator, NewConst,
 * NewLiteral, NewVariable or ParseCall and types them at once with TypeRelation or TypeArithmetic,
 * while CombineScope keeps constant, per-row and aggregate operands apart. Afterwards
 * PrepareExpression checks the whole tree against the parser options, may wrap it in an assignment
 * to a fixed column, and plans the evaluator's fast paths; the parser's expression and lexer
 * pointers are valid only during that call.
 */
#include <algorithm>
#include <utility>
#include <vector>

#include "platform/rtl/date_time.h"
#include "platform/rtl/text_convert.h"
#include "support/exception.h"
#include "support/expr_internal.h"

namespace qv {
namespace {

using Tok = TQvExpressionToken;
using Op = TQvExpressionOperator;
using Scope = TQvExpressionScopeKind;
using DT = TQvDataType;

// Every parse and typing error goes through here with its engine code; the optional arguments fill
// the message, such as the unknown name for code 100.
[[noreturn]] void RaiseEval(std::int32_t code, std::initializer_list<FormatArg> args = {}) {
  ThrowQvError(kLayersEval, args, code);
}

// kMaxNesting bounds how many ParseExpression calls may be active at once: parentheses, braces,
// argument lists and IN lists inside one another. kMaxTreeDepth bounds the finished tree, which
// left-associative chains can make deep without any nesting.
constexpr int kMaxNesting = 200;
constexpr std::size_t kMaxTreeDepth = 2000;

// The number of nodes on the longest path from `root` down, without recursion.
std::size_t TreeDepth(TQvExpressionNode* root) {
  // An explicit stack of (node, depth) pairs walks the tree, so even a very deep tree cannot
  // overflow the native stack here. The root counts as depth 1, so "1+1+1", parsed as ADD(ADD(1,
  // 1), 1), gives 3.
  std::size_t deepest = 0;
  std::vector<std::pair<TQvExpressionNode*, std::size_t>> stack{{root, 1}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, depth);
    if (node->FLeft != nullptr)
      stack.emplace_back(node->FLeft, depth + 1);
    if (node->FRight != nullptr)
      stack.emplace_back(node->FRight, depth + 1);
    for (TQvExpressionNode* arg : node->FArgs)
      stack.emplace_back(arg, depth + 1);
  }
  return deepest;
}

bool IsAscii(std::string_view s) {
  for (char c : s) {
    // Any byte with the high bit set, such as part of a UTF-8 sequence, makes the text non-ASCII.
    if (static_cast<unsigned char>(c) >= 0x80)
      return false;
  }
  return true;
}

// A leading part of `word` (at least one character).
bool IsPrefixOf(std::string_view s, std::string_view word) {
  // "T", "TR", "TRU" and "TRUE" all count as leading parts of "TRUE"; an empty text never does.
  return !s.empty() && s.size() <= word.size() && word.substr(0, s.size()) == s;
}

}  // namespace

bool ExprIsNumeric(DT t) {
  // These range tests depend on the declaration order of the data type enumeration: every type
  // declared between the two bounds belongs to the family.
  return t >= DT::dtSByte && t <= DT::dtFmtBCD;
}
bool ExprIsTemporal(DT t) {
  return t >= DT::dtDateTime && t <= DT::dtTimeIntervalDS;
}
bool ExprIsString(DT t) {
  // A GUID counts as a string, so it is typed and compared like text.
  return t == DT::dtAnsiString || t == DT::dtWideString || t == DT::dtGUID;
}
// A large type may take part in LIKE only as the tested value; TypeRelation refuses it in any
// other comparison.
bool ExprIsLarge(DT t) {
  switch (t) {
    case DT::dtByteString:
    case DT::dtBlob:
    case DT::dtMemo:
    case DT::dtHBlob:
    case DT::dtHMemo:
    case DT::dtHBFile:
      return true;
    default:
      return false;
  }
}

void ExprRetypeConst(TQvExpressionNode* node, DT type) {
  // The type is always set, whatever the node's kind; only a constant holding text also has its
  // value converted.
  node->FDataType = type;
  if (node->FKind != TQvExpressionNodeKind::enConst || !node->FData.IsString())
    return;
  // The three interval types are excluded, so text is converted only into a date, time or
  // date-time. Text that does not parse stays text under the new type. A Boolean target keeps the
  // text as it is, as when "'True'" is assigned to a Boolean column.
  if (ExprIsTemporal(type) && type != DT::dtTimeIntervalFull && type != DT::dtTimeIntervalYM &&
      type != DT::dtTimeIntervalDS) {
    TDateTime dt;
    if (TryStrToDateTime(node->FData.ToString(), dt))
      node->FData = Variant::FromDateTime(dt);
  }
}

// ---------------------------------------------------------------------------------------------
// Preparation

IntfPtr<IQvStanExpressionEvaluator> TQvExpressionParser::PrepareExpression(
    IQvStanExpressionDataSource* data_source, std::string_view text, TQvExpressionOptions options,
    TQvParserOptions parser_options, std::string_view fixed_column_name) {
  // Empty text is refused with code 117 before any object is made.
  if (text.empty())
    RaiseEval(117);
  // Held by a reference from the start, so that an error frees the expression and its nodes.
  IntfPtr<TQvExpression> holder(std::make_unique<TQvExpression>(options, data_source).release());
  // FExpression is only a working pointer for node creation; the reference that keeps the
  // expression alive is holder's.
  FExpression = holder.get();
  FFixedColumnName.assign(fixed_column_name);
  FDataSource = IntfPtr<IQvStanExpressionDataSource>(data_source);
  FParserOptions = parser_options;
  FText.assign(text);
  // The lexer reads FText, the parser's own copy, so the caller's text need not stay alive.
  lexer_ = std::make_unique<ExprLexer>(FText);
  // Reset clears the working pointers on every exit, a raised error included. A later call
  // therefore never reaches an expression that holder has already freed, and each call gets a
  // fresh lexer.
  struct Reset {
    TQvExpressionParser* p;
    ~Reset() {
      p->FExpression = nullptr;
      p->lexer_.reset();
    }
  } reset{this};

  // Next loads the first token; every parse function expects the current token to be the first one
  // not yet consumed.
  lexer_->Next();
  TQvExpressionNode* root = ParseExpression();
  // A complete expression that leaves tokens behind, as in "Qty = 3 )", is code 101.
  if (!lexer_->AtEnd())
    RaiseEval(101);
  // Evaluation recurses along the tree: a tree deeper than any real expression (a chain of
  // thousands of "+") is refused rather than left to overflow the stack.
  if (TreeDepth(root) > kMaxTreeDepth)
    RaiseEval(105);
  // With poAggregate the root must have aggregate scope, otherwise code 102, as for "Qty + 1".
  // Without poAggregate an aggregate root is code 103, as for "SUM(Price) > 1".
  const bool aggregate = parser_options.Contains(TQvParserOption::poAggregate);
  const bool default_expr = parser_options.Contains(TQvParserOption::poDefaultExpr);
  if (aggregate) {
    if (root->FScopeKind != Scope::ckAgg)
      RaiseEval(102);
  } else if (root->FScopeKind == Scope::ckAgg) {
    RaiseEval(103);
  }
  // With poDefaultExpr and a fixed column, the value is written to that column; NewVariable raises
  // code 100 if the column does not exist.
  if (default_expr && !FFixedColumnName.empty()) {
    TQvExpressionNode* column = NewVariable(FFixedColumnName);
    DT ct = column->FDataType;
    // Text standing for a date or a Boolean is first retyped to the column's type, so '2021-05-06'
    // assigned to a date column passes the family check below.
    if ((ExprIsTemporal(ct) || ct == DT::dtBoolean) && ExprIsString(root->FDataType)) {
      ExprRetypeConst(root, ct);
    }
    DT et = root->FDataType;
    // A result of unknown type or a Null constant skips the family check, so NULL can be assigned
    // to any column.
    bool null_const = root->FKind == TQvExpressionNodeKind::enConst && root->FData.IsNull();
    if (et != DT::dtUnknown && !null_const) {
      // The result and the column must share a family: both temporal, both numeric, both strings
      // or both Boolean. Assigning 'abc' to a Double column is code 104.
      bool fits =
          (ExprIsTemporal(et) && ExprIsTemporal(ct)) || (ExprIsNumeric(et) && ExprIsNumeric(ct)) ||
          (ExprIsString(et) && ExprIsString(ct)) || (et == DT::dtBoolean && ct == DT::dtBoolean);
      if (!fits)
        RaiseEval(104);
    }
    // The new root assigns its left side, the parsed expression, to its right side, the column;
    // its type is the column's and its scope the expression's.
    TQvExpressionNode* assign = NewOperator(Op::canASSIGN, root, column);
    assign->FDataType = ct;
    assign->FScopeKind = root->FScopeKind;
    root = assign;
  }
  // A filter, which has neither option, must yield a Boolean: "Price * 2" under poCheck alone is
  // code 105.
  if (!aggregate && !default_expr && root->FDataType != DT::dtBoolean)
    RaiseEval(105);
  // The root is set before PlanFastPaths, which works on the finished tree.
  FExpression->SetRoot(root);
  FExpression->PlanFastPaths();
  // The evaluator is the same object holder owns, returned through its evaluator interface.
  return IntfPtr<IQvStanExpressionEvaluator>(holder.get());
}

// ---------------------------------------------------------------------------------------------
// Grammar

TQvExpressionNode* TQvExpressionParser::ParseExpression() {
  // Every "(", "{", argument list and IN list comes through here: bound the recursion.
  struct Nesting {
    // Nesting counts active ParseExpression calls in the parser's nesting_ and gives the count
    // back in its destructor. The count is therefore also restored when a parse error unwinds the
    // stack, and the 201st level raises code 105.
    int& n;
    explicit Nesting(int& count) : n(count) {
      if (++n > kMaxNesting)
        RaiseEval(105);
    }
    ~Nesting() { --n; }
  } nesting(nesting_);
  TQvExpressionNode* node = ParseConjunction();
  while (lexer_->Token() == Tok::etSymbol && lexer_->UCTokenString() == "OR") {
    lexer_->Next();
    TQvExpressionNode* right = ParseConjunction();
    // The loop is left-associative: "a OR b OR c" builds OR(OR(a, b), c). NewOperator takes the
    // left side's scope, and CombineScope merges in the right one.
    node = NewOperator(Op::canOR, node, right);
    node->FDataType = DT::dtBoolean;
    CombineScope(node, right->FScopeKind);
  }
  return node;
}

TQvExpressionNode* TQvExpressionParser::ParseConjunction() {
  TQvExpressionNode* node = ParseNegation();
  // AND binds tighter than OR because each operand of an OR is parsed here.
  while (lexer_->Token() == Tok::etSymbol && lexer_->UCTokenString() == "AND") {
    lexer_->Next();
    TQvExpressionNode* right = ParseNegation();
    node = NewOperator(Op::canAND, node, right);
    node->FDataType = DT::dtBoolean;
    CombineScope(node, right->FScopeKind);
  }
  return node;
}

TQvExpressionNode* TQvExpressionParser::ParseNegation() {
  // NOT applies to one relation, so "NOT Qty = 3" is NOT(Qty = 3) and "NOT a AND b" is (NOT a) AND
  // b.
  if (lexer_->Token() == Tok::etSymbol && lexer_->UCTokenString() == "NOT") {
    lexer_->Next();
    TQvExpressionNode* operand = ParseRelation();
    TQvExpressionNode* node = NewOperator(Op::canNOT, operand, nullptr);
    node->FDataType = DT::dtBoolean;
    node->FScopeKind = operand->FScopeKind;
    return node;
  }
  return ParseRelation();
}

TQvExpressionNode* TQvExpressionParser::ParseRelation() {
  // Only one relational operator is taken per level. Its operands are sums, so arithmetic binds
  // tighter than comparison.
  TQvExpressionNode* left = ParseSum();
  TQvExpressionNode* node = nullptr;
  switch (lexer_->Token()) {
    case Tok::etEQ:
    case Tok::etNE:
    case Tok::etGE:
    case Tok::etLE:
    case Tok::etGT:
    case Tok::etLT: {
      // The table is indexed by the token's distance from etEQ. It depends on etEQ, etNE, etGE,
      // etLE, etGT and etLT being declared consecutively in this order.
      static constexpr Op kOps[] = {Op::canEQ, Op::canNE, Op::canGE,
                                    Op::canLE, Op::canGT, Op::canLT};
      Op op = kOps[static_cast<int>(lexer_->Token()) - static_cast<int>(Tok::etEQ)];
      lexer_->Next();
      Tok t = lexer_->Token();
      // A quantifier after the operator makes the right side an ANY or ALL node over a list.
      TQvExpressionNode* right =
          t == Tok::etANY || t == Tok::etSOME || t == Tok::etALL ? ParseQuantified() : ParseSum();
      node = NewOperator(op, left, right);
      break;
    }
    case Tok::etLIKE:
    case Tok::etNOTLIKE: {
      Op op = lexer_->Token() == Tok::etLIKE ? Op::canLIKE : Op::canNOTLIKE;
      lexer_->Next();
      node = NewOperator(op, left, ParseSum());
      // ParseSum stops before the word ESCAPE. The escape expression goes into FArgs, which
      // otherwise stays empty for LIKE.
      if (lexer_->Token() == Tok::etSymbol && lexer_->UCTokenString() == "ESCAPE") {
        lexer_->Next();
        TQvExpressionNode* escape = ParseSum();
        node->FArgs.push_back(escape);
      }
      break;
    }
    case Tok::etISNULL:
    case Tok::etISNOTNULL:
      // The lexer delivers IS NULL and IS NOT NULL as single tokens; the node has only the tested
      // value and no right side.
      node = NewOperator(lexer_->Token() == Tok::etISNULL ? Op::canISBLANK : Op::canNOTBLANK, left,
                         nullptr);
      lexer_->Next();
      break;
    case Tok::etIN:
    case Tok::etNOTIN:
      // The list goes into FArgs and the right side stays empty; TypeRelation reads the list from
      // there.
      node = NewOperator(lexer_->Token() == Tok::etIN ? Op::canIN : Op::canNOTIN, left, nullptr);
      lexer_->Next();
      ParseList(node->FArgs);
      break;
    case Tok::etBETWEEN:
    case Tok::etNOTBETWEEN: {
      Op op = lexer_->Token() == Tok::etBETWEEN ? Op::canBETWEEN : Op::canNOTBETWEEN;
      lexer_->Next();
      node = NewOperator(op, left, nullptr);
      // FArgs[0] is the low bound and FArgs[1] the high one. ParseSum stops before the AND
      // keyword, so this AND is read as part of BETWEEN, not as a conjunction.
      node->FArgs.push_back(ParseSum());
      if (lexer_->Token() != Tok::etSymbol || lexer_->UCTokenString() != "AND") {
        // "Qty BETWEEN 1 OR 2" ends here with code 114 naming AND.
        RaiseEval(114, {"AND"});
      }
      lexer_->Next();
      node->FArgs.push_back(ParseSum());
      break;
    }
    default:
      // Without a relational operator the sum is returned as it is, without TypeRelation.
      return left;
  }
  // Only nodes built in this switch reach the typing.
  TypeRelation(node);
  return node;
}

TQvExpressionNode* TQvExpressionParser::ParseQuantified() {
  // Only ALL is told apart; ANY and SOME both become canANY.
  Op op = lexer_->Token() == Tok::etALL ? Op::canALL : Op::canANY;
  lexer_->Next();
  TQvExpressionNode* node = NewOperator(op, nullptr, nullptr);
  ParseList(node->FArgs);
  // ParseList raises code 113 on an empty list, so the front item always exists. The node takes
  // the first item's type and scope, and the other items widen the scope.
  node->FDataType = node->FArgs.front()->FDataType;
  node->FScopeKind = node->FArgs.front()->FScopeKind;
  for (std::size_t i = 1; i < node->FArgs.size(); ++i) {
    CombineScope(node, node->FArgs[i]->FScopeKind);
  }
  return node;
}

void TQvExpressionParser::ParseList(std::vector<TQvExpressionNode*>& items) {
  // A list that does not start with "(" is code 110, as in "Qty IN 1".
  if (lexer_->Token() != Tok::etLParen)
    RaiseEval(110, {TokenForError()});
  lexer_->Next();
  // An empty list "()" is code 113.
  if (lexer_->Token() == Tok::etRParen)
    RaiseEval(113);
  for (;;) {
    // Each item is a full expression, so each one also counts against the nesting limit.
    items.push_back(ParseExpression());
    // A comma continues the list and ")" ends it. Running out of input is code 112 with
    // "<nothing>"; any other token, as in "(1 'a')", is code 111.
    if (lexer_->Token() == Tok::etComma) {
      lexer_->Next();
    } else if (lexer_->Token() == Tok::etRParen) {
      lexer_->Next();
      return;
    } else if (lexer_->AtEnd()) {
      RaiseEval(112, {TokenForError()});
    } else {
      RaiseEval(111, {TokenForError()});
    }
  }
}

TQvExpressionNode* TQvExpressionParser::ParseSum() {
  TQvExpressionNode* node = ParseProduct();
  for (;;) {
    Op op;
    switch (lexer_->Token()) {
      // "||", "+" and "-" share one level and combine from left to right.
      case Tok::etCONCAT:
        op = Op::canCONCAT;
        break;
      case Tok::etADD:
        op = Op::canADD;
        break;
      case Tok::etSUB:
        op = Op::canSUB;
        break;
      default:
        return node;
    }
    lexer_->Next();
    node = NewOperator(op, node, ParseProduct());
    // Typing follows each step, so the type of "a + b" is known before "+ c" is typed.
    // "'2020-02-29' + 1 + 1" gets unknown type from the first step and fails with code 104 at the
    // second.
    TypeArithmetic(node);
  }
}

TQvExpressionNode* TQvExpressionParser::ParseProduct() {
  TQvExpressionNode* node = ParseFactor();
  // Products bind tighter than sums because each operand of a sum is parsed here.
  while (lexer_->Token() == Tok::etMUL || lexer_->Token() == Tok::etDIV) {
    Op op = lexer_->Token() == Tok::etMUL ? Op::canMUL : Op::canDIV;
    lexer_->Next();
    node = NewOperator(op, node, ParseFactor());
    TypeArithmetic(node);
  }
  return node;
}

TQvExpressionNode* TQvExpressionParser::ParseFactor() {
  TQvExpressionNode* node = nullptr;
  switch (lexer_->Token()) {
    case Tok::etSymbol: {
      const std::string name = lexer_->TokenString();
      const std::string uc = lexer_->UCTokenString();
      // A known function name is checked before NULL, TRUE and FALSE.
      std::int32_t func = ExpressionManager().FindFunction(uc);
      if (func >= 0) {
        // The bookmark lets the parser look one token ahead and step back when no "(" follows.
        ExprLexer::Bookmark bm = lexer_->GetBookmark();
        lexer_->Next();
        if (lexer_->Token() == Tok::etLParen)
          return ParseCall(func);
        lexer_->GotoBookmark(bm);
        // Without parentheses a data-source variable of the same name wins. A column called
        // GETDATE is read as the column, while "GETDATE()" still calls the function.
        if (SourceIndexOf(name) >= 0) {
          node = NewVariable(name);
        } else {
          // A function written without parentheses, such as GETDATE.
          lexer_->Next();
          // Moving past the name leaves ParseCall on the token after it, as ParseCall expects. The
          // early return skips the Next at the end because ParseCall consumes its own tokens.
          return ParseCall(func);
        }
      } else if (uc == "NULL") {
        // NULL has no type of its own: TypeArithmetic refuses it, while the fixed-column check
        // lets it through.
        node = NewConst(Variant::Null(), DT::dtUnknown);
      } else if ((IsPrefixOf(uc, "TRUE") || IsPrefixOf(uc, "FALSE")) && SourceIndexOf(name) < 0) {
        // Any non-empty leading part of TRUE or FALSE is a Boolean constant unless the source has
        // a variable of that name. "t" is True, "f" is False and "TRU" is True; the first letter
        // decides which.
        node = NewConst(Variant(uc.front() == 'T'), DT::dtBoolean);
      } else {
        // Every other bare word must be a variable; NewVariable raises code 100 for an unknown
        // one.
        node = NewVariable(name);
      }
      break;
    }
    case Tok::etName:
      // A delimited name is always a variable, even if it spells a keyword or a function.
      node = NewVariable(lexer_->TokenString());
      break;
    case Tok::etLiteral:
      node = NewLiteral();
      break;
    case Tok::etLParen:
    case Tok::etLCBracket: {
      // A round bracket must close with a round one and a curly bracket with a curly one; the Next
      // at the end consumes the closer.
      Tok closer = lexer_->Token() == Tok::etLParen ? Tok::etRParen : Tok::etRCBracket;
      lexer_->Next();
      node = ParseExpression();
      if (lexer_->Token() != closer)
        RaiseEval(112, {TokenForError()});
      break;
    }
    case Tok::etNULL:
      node = NewConst(Variant::Null(), DT::dtUnknown);
      break;
    default:
      // At the end of input the message shows "<nothing>", so "Qty =" fails with that text.
      RaiseEval(114, {lexer_->AtEnd() ? std::string("<nothing>") : lexer_->TokenString()});
  }
  // Each case that gets here stops with its last token current, so this one Next moves past it.
  lexer_->Next();
  return node;
}

// The current token is the one after the function name: "(" or, for a call written without
// parentheses, whatever follows the name.
TQvExpressionNode* TQvExpressionParser::ParseCall(std::int32_t func_ind) {
  // The node points at the function's descriptor in the global manager, and FData holds the
  // descriptor's name.
  const TQvExpressionFunctionDesc& desc = ExpressionManager().GetFunctions(func_ind);
  TQvExpressionNode* node = FExpression->NewNode();
  node->FKind = TQvExpressionNodeKind::enFunc;
  node->FData = Variant::FromAnsi(desc.Name);
  node->FFuncInd = func_ind;
  node->func = &desc;
  if (lexer_->Token() == Tok::etLParen) {
    lexer_->Next();
    // In COUNT(*) the star is skipped, so the call has no arguments.
    if (lexer_->Token() == Tok::etMUL)
      lexer_->Next();  // COUNT(*)
    if (lexer_->Token() == Tok::etRParen) {
      lexer_->Next();
    } else {
      for (;;) {
        node->FArgs.push_back(ParseExpression());
        if (lexer_->Token() == Tok::etComma) {
          lexer_->Next();
        } else if (lexer_->Token() == Tok::etRParen) {
          lexer_->Next();
          break;
        } else if (lexer_->AtEnd()) {
          RaiseEval(112, {TokenForError()});
        } else {
          RaiseEval(111, {TokenForError()});
        }
      }
    }
  }
  auto count = static_cast<std::int32_t>(node->FArgs.size());
  // The argument count must lie within the descriptor's ArgMin and ArgMax, so "UPPER(Name, 1)" is
  // code 104.
  if (count < desc.ArgMin || count > desc.ArgMax)
    RaiseEval(104);
  // FFuncArgs gets one slot for each parsed argument.
  node->FFuncArgs.resize(node->FArgs.size());
  // A fixed result type wins. Otherwise DataTypeArg names the argument whose type is copied, so
  // IIF(Flag, Born, Born) takes Born's date type. An index outside the arguments leaves the type
  // as NewNode set it, and the scope below is chosen the same way.
  if (desc.DataType != DT::dtUnknown) {
    node->FDataType = desc.DataType;
  } else if (desc.DataTypeArg >= 0 && desc.DataTypeArg < count) {
    node->FDataType = node->FArgs[desc.DataTypeArg]->FDataType;
  }
  if (desc.ScopeKind != Scope::ckUnknown) {
    node->FScopeKind = desc.ScopeKind;
  } else if (desc.ScopeKindArg >= 0 && desc.ScopeKindArg < count) {
    node->FScopeKind = node->FArgs[desc.ScopeKindArg]->FScopeKind;
  }
  // An aggregate call is registered only after its arguments are parsed, so sub-aggregates are
  // numbered in the order their calls close. In "SUM(Price) + COUNT(*)" SUM is 0 and COUNT is 1.
  if (desc.ScopeKind == Scope::ckAgg)
    FExpression->AddSubAggregate(node);
  return node;
}

// ---------------------------------------------------------------------------------------------
// Nodes and typing

TQvExpressionNode* TQvExpressionParser::NewOperator(Op op, TQvExpressionNode* left,
                                                    TQvExpressionNode* right) {
  // Only the kind, the operator, the operands and the left side's scope are set; each caller sets
  // the type and merges the right side's scope.
  TQvExpressionNode* node = FExpression->NewNode();
  node->FKind = TQvExpressionNodeKind::enOperator;
  node->FOperator = op;
  node->FLeft = left;
  node->FRight = right;
  if (left != nullptr)
    node->FScopeKind = left->FScopeKind;
  return node;
}

TQvExpressionNode* TQvExpressionParser::NewConst(Variant value, DT type) {
  TQvExpressionNode* node = FExpression->NewNode();
  node->FKind = TQvExpressionNodeKind::enConst;
  node->FData = std::move(value);
  node->FDataType = type;
  // A constant has constant scope whatever its value, so it combines with both per-row and
  // aggregate operands.
  node->FScopeKind = Scope::ckConst;
  return node;
}

TQvExpressionNode* TQvExpressionParser::NewLiteral() {
  DT type = lexer_->LiteralType();
  switch (type) {
    case DT::dtDouble:
      return NewConst(Variant(lexer_->LiteralNumber()), type);
    case DT::dtBoolean:
      return NewConst(Variant(lexer_->LiteralBoolean()), type);
    case DT::dtDate:
    case DT::dtTime:
    case DT::dtDateTime: {
      const ExprDateLiteral& d = lexer_->LiteralDate();
      // A time literal has no date part, so its value is the fraction of a day alone.
      TDateTime dt = type == DT::dtTime ? 0 : EncodeDate(d.year, d.month, d.day);
      TDateTime tm = EncodeTime(d.hour, d.minute, d.second, 0);
      // Before the zero day the time fraction counts away from zero, so the time is subtracted:
      // day -1 at 06:00 becomes -1.25, while day 1 at 06:00 is 1.25.
      return NewConst(Variant::FromDateTime(dt < 0 ? dt - tm : dt + tm), type);
    }
    default: {
      // ASCII text is the same in every code page; other text keeps every character as UTF-16.
      const std::string& s = lexer_->TokenString();
      // Both forms are typed dtAnsiString.
      return NewConst(IsAscii(s) ? Variant::FromAnsi(s) : Variant::FromUtf8(s), DT::dtAnsiString);
    }
  }
}

std::int32_t TQvExpressionParser::SourceIndexOf(std::string_view name) {
  // With no data source every name is unknown.
  return FDataSource ? FDataSource->VarIndexOf(name) : -1;
}

std::int32_t TQvExpressionParser::ResolveVar(std::string_view name) {
  // With poFieldNameGiven every variable name resolves to the fixed column when the source has it,
  // so "Value > 2" with column Qty tests Qty. Otherwise the name is looked up as written.
  if (FParserOptions.Contains(TQvParserOption::poFieldNameGiven) && !FFixedColumnName.empty()) {
    std::int32_t index = SourceIndexOf(FFixedColumnName);
    if (index >= 0)
      return index;
  }
  return SourceIndexOf(name);
}

TQvExpressionNode* TQvExpressionParser::NewVariable(const std::string& name) {
  std::int32_t index = ResolveVar(name);
  if (index < 0)
    RaiseEval(100, {name});
  TQvExpressionNode* node = FExpression->NewNode();
  node->FKind = TQvExpressionNodeKind::enField;
  // The node keeps the name as written, not the fixed column's name. FDataSource exists here
  // because SourceIndexOf answers -1 without one.
  node->FData = Variant::FromUtf8(name);
  node->FColumnInd = index;
  node->FDataType = FDataSource->VarDataTypeOf(index);
  node->FScopeKind = FDataSource->VarScopeOf(index);
  return node;
}

void TQvExpressionParser::CombineScope(TQvExpressionNode* node, Scope other) {
  // A per-row operand beside an aggregate is code 116, as in "SUM(Price) + Price".
  Scope a = node->FScopeKind;
  if ((a == Scope::ckField && other == Scope::ckAgg) ||
      (a == Scope::ckAgg && other == Scope::ckField)) {
    RaiseEval(116);
  }
  // Otherwise the wider scope wins. Constant with constant stays constant, any aggregate makes the
  // node aggregate, and any per-row operand makes it per-row.
  if (a == Scope::ckConst && other == Scope::ckConst) {
    node->FScopeKind = Scope::ckConst;
  } else if (a == Scope::ckAgg || other == Scope::ckAgg) {
    node->FScopeKind = Scope::ckAgg;
  } else if (a == Scope::ckField || other == Scope::ckField) {
    node->FScopeKind = Scope::ckField;
  }
  // Otherwise (a constant beside an operand of unknown scope) the scope stays as it is.
}

void TQvExpressionParser::TypeRelation(TQvExpressionNode* node) {
  using Kind = TQvExpressionNodeKind;
  TQvExpressionNode* left = node->FLeft;
  // For comparisons, LIKE and quantified lists, the right side is the one other operand; BETWEEN
  // adds its two bounds and IN its list. A LIKE escape is not typed against the value; only its
  // scope is merged below.
  std::vector<TQvExpressionNode*> others;  // the operands beside the tested value
  if (node->FRight != nullptr)
    others.push_back(node->FRight);
  const bool in_list = node->FOperator == Op::canIN || node->FOperator == Op::canNOTIN;
  if (node->FOperator == Op::canBETWEEN || node->FOperator == Op::canNOTBETWEEN || in_list) {
    others.insert(others.end(), node->FArgs.begin(), node->FArgs.end());
  }
  const bool like = node->FOperator == Op::canLIKE || node->FOperator == Op::canNOTLIKE;

  for (TQvExpressionNode* other : others) {
    // A constant beside a variable takes the variable's type.
    if (left->FKind == Kind::enConst && other->FKind == Kind::enField) {
      // The constant may sit on either side, so in "'x' = Name" the left constant takes Name's
      // type.
      ExprRetypeConst(left, other->FDataType);
    } else if (other->FKind == Kind::enConst && left->FKind == Kind::enField) {
      ExprRetypeConst(other, left->FDataType);
    }
    // A large column may be the tested value of LIKE, and a constant pattern then counts as plain
    // text. Any other comparison involving a large type, such as "Notes = 'x'", is code 104.
    if (like && ExprIsLarge(left->FDataType)) {
      if (other->FKind == Kind::enConst)
        other->FDataType = DT::dtAnsiString;
    } else if (ExprIsLarge(left->FDataType) || ExprIsLarge(other->FDataType)) {
      RaiseEval(104);
    }
    // Text beside a date or time takes the temporal type, and a constant's text is converted, so
    // "Born = '2020-02-29'" compares two dates.
    if (ExprIsTemporal(left->FDataType) && ExprIsString(other->FDataType)) {
      ExprRetypeConst(other, left->FDataType);
    } else if (ExprIsString(left->FDataType) && ExprIsTemporal(other->FDataType)) {
      ExprRetypeConst(left, other->FDataType);
    }
    // Every item of an IN list beside a temporal value takes that value's type, whatever the
    // item's own type.
    if (in_list && ExprIsTemporal(left->FDataType))
      ExprRetypeConst(other, left->FDataType);
  }
  // The scope starts from the tested value and widens with each operand, so a per-row value
  // compared with an aggregate is code 116.
  node->FDataType = DT::dtBoolean;
  node->FScopeKind = left->FScopeKind;
  for (TQvExpressionNode* other : others)
    CombineScope(node, other->FScopeKind);
  if (like) {
    for (TQvExpressionNode* escape : node->FArgs)
      CombineScope(node, escape->FScopeKind);
  }
}

void TQvExpressionParser::TypeArithmetic(TQvExpressionNode* node) {
  TQvExpressionNode* left = node->FLeft;
  TQvExpressionNode* right = node->FRight;
  const Op op = node->FOperator;
  const DT lt = left->FDataType;
  const DT rt = right->FDataType;
  const bool add = op == Op::canADD;
  const bool sub = op == Op::canSUB;
  // The typing table has six pairs. Number with number gives Double for any operator, and text
  // with text gives text for + and ||. A date plus a number gives a date-time ("Born + 1"). A date
  // minus a number keeps the date's own type ("Born - 1" stays dtDate). A date minus a date gives
  // a Double count of days, and text minus a date converts the text and also gives a Double.
  if (ExprIsNumeric(lt) && ExprIsNumeric(rt)) {
    node->FDataType = DT::dtDouble;
  } else if (ExprIsString(lt) && ExprIsString(rt) && (add || op == Op::canCONCAT)) {
    node->FDataType = DT::dtAnsiString;
  } else if (add && ExprIsTemporal(lt) && ExprIsNumeric(rt)) {
    node->FDataType = DT::dtDateTime;
  } else if (sub && ExprIsTemporal(lt) && ExprIsNumeric(rt)) {
    node->FDataType = lt;
  } else if (sub && ExprIsTemporal(lt) && ExprIsTemporal(rt)) {
    node->FDataType = DT::dtDouble;
  } else if (sub && ExprIsString(lt) && ExprIsTemporal(rt)) {
    ExprRetypeConst(left, rt);
    node->FDataType = DT::dtDouble;
  } else if (left->FKind == TQvExpressionNodeKind::enConst && ExprIsString(lt) &&
             ExprIsNumeric(rt)) {
    // A date written as text, such as '2024-01-31' + 1; the result type is left open.
    ExprRetypeConst(left, DT::dtDateTime);
    node->FDataType = DT::dtUnknown;
  } else {
    // Everything else, a side of unknown type included (a Null constant, a number on the left
    // of a date), is a mismatch.
    RaiseEval(104);
  }
  // NewOperator copied the left side's scope; only the right one is merged here.
  CombineScope(node, right->FScopeKind);
}

std::string TQvExpressionParser::TokenForError() const {
  // Error messages show the current token in quotes, or "<nothing>" at the end of input.
  if (lexer_->AtEnd())
    return "<nothing>";
  return "'" + lexer_->TokenString() + "'";
}

// ---------------------------------------------------------------------------------------------
// Registration

void RegisterExpressionParser() {
  // Registers the parser class with the factory registry under the parser interface's id, so
  // CreateStanInterface can make one.
  RegisterFactory<TQvExpressionParser>(kIID_IQvStanExpressionParser);
}

}  // namespace qv
