/*
 * Evaluates prepared expression trees per row. TQvExpression owns the nodes; PlanFastPaths marks,
 * once after preparation, the comparisons and LIKEs of a variable with a constant. Eval and
 * EvalTruth then walk the tree for the data source's current position. Marked nodes first try the
 * source's typed reads (numbers, ANSI bytes, UTF-16 views) and fall back to Variant evaluation
 * when the source answers kUnsupported; a string fast path that meets kUnsupported is switched off
 * for that node from then on. The options ekPartial and ekNoCase change how strings are compared
 * and matched, using ICU for case mapping and collation. Nodes hold mutable caches such as
 * argument buffers and compiled LIKE patterns, so evaluation writes to the tree.
 */
#include <unicode/uchar.h>
#include <unicode/ucol.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "platform/rtl/date_time.h"
#include "platform/rtl/sql_timestamp.h"
#include "platform/rtl/text_convert.h"
#include "support/exception.h"
#include "support/expr_internal.h"
#include "support/expr_like.h"

namespace qv {
namespace {

using Op = TQvExpressionOperator;
using Kind = TQvExpressionNodeKind;
using DT = TQvDataType;

// For bytes below 0x80 an ASCII case change gives the same result as the Unicode one, whatever the
// ANSI code page.
bool IsAsciiText(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The variant comparison's order of two reals: a NaN stands below every number and equals
// another NaN.
int CompareReals(long double a, long double b) {
  // Examples: NaN against 1 gives -1, and NaN against NaN gives 0.
  const bool na = std::isnan(a);
  const bool nb = std::isnan(b);
  if (na || nb)
    return na == nb ? 0 : (na ? -1 : 1);
  return a < b ? -1 : (a > b ? 1 : 0);
}

int Sign(int c) {
  // Narrows string compare results, which may have any magnitude, to -1, 0 or 1 so they can be
  // negated and tested uniformly.
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

bool CompareResult(Op op, int c) {
  // c is a three-way result of left against right; only relational operators reach here, and canLT
  // takes the default branch.
  switch (op) {
    case Op::canEQ:
      return c == 0;
    case Op::canNE:
      return c != 0;
    case Op::canGE:
      return c >= 0;
    case Op::canLE:
      return c <= 0;
    case Op::canGT:
      return c > 0;
    default:  // canLT
      return c < 0;
  }
}

// A time stamp without a date part, as a time column reads, stands for its time of day; the
// variant comparison knows only whole stamps.
const Variant& TimeOfDayOrSelf(const Variant& v, Variant& temp) {
  if (v.Kind() != VariantKind::kSQLTimeStamp)
    return v;
  const TSQLTimeStamp ts = v.ToSQLTimeStamp();
  // Only a stamp whose year, month and day are all zero counts as a time of day.
  if (ts.Year != 0 || ts.Month != 0 || ts.Day != 0)
    return v;
  // The result is placed in the caller's temp because a reference is returned.
  temp = Variant::FromDateTime(
      EncodeTime(ts.Hour, ts.Minute, ts.Second, static_cast<int>(ts.Fractions)));
  return temp;
}

// The variant comparison, with times of day as above.
int ExprCompare(const Variant& a, const Variant& b) {
  // The temps live until VarCompare returns, which covers the references TimeOfDayOrSelf may hand
  // back.
  Variant ta;
  Variant tb;
  return VarCompare(TimeOfDayOrSelf(a, ta), TimeOfDayOrSelf(b, tb));
}

// The locale-aware comparison of the user's default locale (the root collation): case kept
// (tertiary strength) or ignored (secondary). Made once and kept for the process.
struct CollatorClose {
  void operator()(UCollator* c) const { ucol_close(c); }
};
using CollatorPtr = std::unique_ptr<UCollator, CollatorClose>;

CollatorPtr MakeCollator(bool no_case) {
  UErrorCode err = U_ZERO_ERROR;
  // The empty locale name opens the root collation; a failure answers null and LocaleSameText uses
  // its fallback.
  CollatorPtr c(ucol_open("", &err));
  if (U_FAILURE(err))
    return nullptr;
  ucol_setStrength(c.get(), no_case ? UCOL_SECONDARY : UCOL_TERTIARY);
  return c;
}

bool LocaleSameText(std::u16string_view a, std::u16string_view b, bool no_case) {
  // Built once on first use; C++ guarantees thread-safe initialisation of these statics.
  static const CollatorPtr kKeepCase = MakeCollator(false);
  static const CollatorPtr kNoCase = MakeCollator(true);
  const UCollator* c = no_case ? kNoCase.get() : kKeepCase.get();
  // Without a collator, case-insensitive text is compared with ICU case folding and case-sensitive
  // text by exact code units.
  if (c == nullptr)
    return no_case ? ExprSameTextNoCase(a, b) : a == b;
  return ucol_strcoll(c, a.data(), static_cast<int32_t>(a.size()), b.data(),
                      static_cast<int32_t>(b.size())) == UCOL_EQUAL;
}

bool EndsWithStar(std::u16string_view s) {
  return !s.empty() && s.back() == u'*';
}

// LIKE over one character type, after the Null checks. `compiled` is `pattern` compiled
// already, or null.
template <class CharT>
bool LikeText(std::basic_string_view<CharT> value, std::basic_string_view<CharT> pattern,
              CharT escape, const ExprLikePattern<CharT>* compiled = nullptr) {
  // A lone "%" matches any value, even an empty one; otherwise an empty value or pattern never
  // matches, so '' LIKE '' is false.
  if (pattern.size() == 1 && pattern[0] == CharT('%'))
    return true;
  if (value.empty() || pattern.empty())
    return false;
  return compiled ? compiled->Match(value) : ExprLikeMatch(value, pattern, escape);
}

// Simple (one-to-one) case mapping per code point, so that a text keeps its length.
std::u16string ChangeCase(std::u16string_view s, UChar32 (*map)(UChar32)) {
  std::u16string out;
  out.reserve(s.size());
  const auto n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    // U16_NEXT combines a surrogate pair into one code point, so each code point is mapped once
    // and re-encoded as one or two units.
    U16_NEXT(s.data(), i, n, c);
    c = map(c);
    if (U_IS_BMP(c)) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      out.push_back(static_cast<char16_t>(U16_LEAD(c)));
      out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// String helpers

std::u16string ExprUpper(std::u16string_view s) {
  return ChangeCase(s, u_toupper);
}
std::u16string ExprLower(std::u16string_view s) {
  return ChangeCase(s, u_tolower);
}

Variant ExprUpperVariant(const Variant& v) {
  // An ASCII-only ANSI string is upper-cased in place; any other ANSI string makes a round trip
  // through UTF-16. Non-string variants come back unchanged.
  if (v.Kind() == VariantKind::kAnsiString) {
    const std::string& a = v.AnsiRef();
    if (IsAsciiText(a)) {
      std::string r = a;
      for (char& c : r) {
        if (c >= 'a' && c <= 'z')
          c = static_cast<char>(c - 'a' + 'A');
      }
      return Variant::FromAnsi(std::move(r));
    }
    return Variant::FromAnsi(Utf16ToAnsi(ExprUpper(AnsiToUtf16(a))));
  }
  if (v.Kind() == VariantKind::kUnicodeString)
    return Variant(ExprUpper(v.UnicodeRef()));
  return v;
}

bool ExprSameTextNoCase(std::u16string_view a, std::u16string_view b) {
  UErrorCode err = U_ZERO_ERROR;
  // Uses full default case folding; an ICU error counts as not equal.
  int32_t c = u_strCaseCompare(a.data(), static_cast<int32_t>(a.size()), b.data(),
                               static_cast<int32_t>(b.size()), U_FOLD_CASE_DEFAULT, &err);
  return U_SUCCESS(err) && c == 0;
}

// ---------------------------------------------------------------------------------------------
// The expression object

TQvExpression::TQvExpression(TQvExpressionOptions options, IQvStanExpressionDataSource* data_source)
    : FDataSource(data_source), FOptions(options) {}

bool TQvExpression::QueryInterface(const TGUID& iid, void** out) {
  if (iid == IQvStanExpressionEvaluator::IID || iid == IInterface::IID) {
    *out = static_cast<IQvStanExpressionEvaluator*>(this);
    AddRef();
    return true;
  }
  *out = nullptr;
  return false;
}

TQvExpressionNode* TQvExpression::NewNode() {
  // Each node sits behind a unique_ptr, so node pointers held by other nodes stay valid as FNodes
  // grows.
  FNodes.push_back(std::make_unique<TQvExpressionNode>());
  return FNodes.back().get();
}

void TQvExpression::AddSubAggregate(TQvExpressionNode* node) {
  // The index is the order of registration, which is the order SubAggregateKindOf and
  // EvaluateSubAggregateArg expect.
  node->sub_aggregate = static_cast<std::int32_t>(FSubAggregates.size());
  FSubAggregates.push_back(node);
}

TQvAggregateKind TQvExpression::SubAggregateKindOf(std::int32_t index) {
  // The aggregate routines answer their kind's number.
  Variant kind;
  // at() throws std::out_of_range for an index outside the list; the routine is called with no
  // arguments and no evaluator.
  FSubAggregates.at(static_cast<std::size_t>(index))->func->Call({}, kind, nullptr);
  return static_cast<TQvAggregateKind>(kind.ToInt32());
}

Variant TQvExpression::EvaluateValue() {
  // EQvException passes through unchanged; any other std::exception becomes code 118 carrying its
  // message.
  try {
    return Eval(FRoot);
  } catch (const EQvException&) {
    throw;
  } catch (const std::exception& e) {
    ThrowQvError(kLayersEval, {std::string(e.what())}, 118);
  }
}

Variant TQvExpression::EvaluateSubAggregateArg(std::int32_t index) {
  TQvExpressionNode* node = FSubAggregates.at(static_cast<std::size_t>(index));
  // COUNT(*) has no argument and answers "*", as the interface documents.
  if (node->FArgs.empty())
    return Variant::FromAnsi("*");
  try {
    return Eval(node->FArgs.front());
  } catch (const EQvException&) {
    throw;
  } catch (const std::exception& e) {
    ThrowQvError(kLayersEval, {std::string(e.what())}, 118);
  }
}

std::int32_t TQvExpression::SubAggregateArgVar(std::int32_t index) {
  const TQvExpressionNode* node = FSubAggregates.at(static_cast<std::size_t>(index));
  if (node->FArgs.empty())
    return -2;
  // Only a single argument that is a plain variable yields a column index; any other shape forces
  // per-row evaluation.
  if (node->FArgs.size() != 1 || node->FArgs.front()->FKind != Kind::enField)
    return -1;
  return node->FArgs.front()->FColumnInd;
}

namespace {

// A variable of an integer or floating-point type, read as a number.
bool IsNumberVar(const TQvExpressionNode* n) {
  // Depends on dtSByte .. dtExtended being one contiguous run covering exactly the integer and
  // floating-point types.
  return n->FKind == Kind::enField && n->FDataType >= DT::dtSByte && n->FDataType <= DT::dtExtended;
}
// A constant whose comparison with such a variable is one of two numbers.
bool IsNumberConst(const TQvExpressionNode* n) {
  // Booleans are ordinal but excluded, so a Boolean constant keeps the Variant comparison.
  return n->FKind == Kind::enConst &&
         (n->FData.IsFloat() || (n->FData.IsOrdinal() && n->FData.Kind() != VariantKind::kBoolean));
}

// Numbers compare the same under every expression option, so this path needs none checked.
bool PlanNumberPath(TQvExpressionNode* n, bool relation, bool between) {
  if (relation) {
    // Accepts "var op const" or "const op var". For "500 < Qty" the sides swap, and the result is
    // negated later when the comparison is evaluated.
    const bool swapped = IsNumberConst(n->FLeft) && IsNumberVar(n->FRight);
    TQvExpressionNode* var = swapped ? n->FRight : n->FLeft;
    TQvExpressionNode* cst = swapped ? n->FLeft : n->FRight;
    if (!IsNumberVar(var) || !IsNumberConst(cst))
      return false;
    n->fast_swapped = swapped;
    n->fast_number[0] = cst->FData.ToLongDouble();
  } else if (between) {
    if (!IsNumberVar(n->FLeft) || !IsNumberConst(n->FArgs[0]) || !IsNumberConst(n->FArgs[1])) {
      return false;
    }
    // Both BETWEEN bounds are read once here; the tested value must be the variable.
    n->fast_number[0] = n->FArgs[0]->FData.ToLongDouble();
    n->fast_number[1] = n->FArgs[1]->FData.ToLongDouble();
  } else {
    return false;
  }
  n->fast = ExprFastPath::kNumber;
  // Records the variable's column for the typed reads.
  n->fast_var = n->fast_swapped ? n->FRight->FColumnInd : n->FLeft->FColumnInd;
  return true;
}

}  // namespace

void TQvExpression::PlanFastPaths() {
  // Read once for the whole tree; the number path ignores them.
  const bool partial = FOptions.Contains(TQvExpressionOption::ekPartial);
  const bool no_case = FOptions.Contains(TQvExpressionOption::ekNoCase);
  for (const auto& owned : FNodes) {
    TQvExpressionNode* n = owned.get();
    if (n->FKind != Kind::enOperator)
      continue;
    const bool relation = n->FOperator >= Op::canEQ && n->FOperator <= Op::canLT;
    const bool like = n->FOperator == Op::canLIKE || n->FOperator == Op::canNOTLIKE;
    const bool between = n->FOperator == Op::canBETWEEN || n->FOperator == Op::canNOTBETWEEN;
    // A LIKE with a constant pattern and no escape, or a constant escape, caches the pattern for
    // the Variant path. Under ekNoCase the pattern is stored in upper case, and a non-empty escape
    // contributes its first character.
    if (like && n->FRight->FKind == Kind::enConst &&
        (n->FArgs.empty() || n->FArgs.front()->FKind == Kind::enConst)) {
      n->like_const = true;
      n->like_pattern = no_case ? ExprUpperVariant(n->FRight->FData) : n->FRight->FData;
      if (!n->FArgs.empty()) {
        std::u16string e = n->FArgs.front()->FData.ToUnicodeString();
        if (!e.empty())
          n->like_escape = e.front();
      }
    }
    if (PlanNumberPath(n, relation, between))
      continue;
    // String fast paths need comparisons that bytes or UTF-16 units can reproduce. ekPartial
    // changes relations and ekNoCase changes LIKE; ekNoCase alone leaves relations alone, since
    // CompareValues applies it only together with ekPartial.
    if ((relation && partial) || (like && no_case) || (!relation && !like))
      continue;
    TQvExpressionNode* var = n->FLeft;
    TQvExpressionNode* cst = n->FRight;
    bool swapped = false;
    // Puts the variable first so the rest of the planning treats both orders alike.
    if (relation && var->FKind == Kind::enConst && cst != nullptr && cst->FKind == Kind::enField) {
      std::swap(var, cst);
      swapped = true;
    }
    if (var->FKind != Kind::enField || cst == nullptr || cst->FKind != Kind::enConst ||
        !cst->FData.IsString()) {
      continue;
    }
    // An escape that is not a non-empty constant string leaves the node without a fast path.
    if (like && !n->FArgs.empty()) {
      const TQvExpressionNode* esc = n->FArgs.front();
      if (esc->FKind != Kind::enConst || !esc->FData.IsString())
        continue;
      std::u16string e = esc->FData.ToUnicodeString();
      if (e.empty())
        continue;
      n->fast_escape = e.front();
    }
    const DT vt = var->FDataType;
    // A character width of 2 marks UTF-16 columns, read through ReadVarWide.
    const bool wide_var = CharWidth(vt) == 2;
    const bool text_var = vt == DT::dtAnsiString || vt == DT::dtWideString || vt == DT::dtMemo ||
                          vt == DT::dtWideMemo || vt == DT::dtHMemo || vt == DT::dtWideHMemo ||
                          vt == DT::dtXML;
    if (!text_var)
      continue;
    if (wide_var) {
      n->fast = ExprFastPath::kWide;
      n->fast_wide = cst->FData.ToUnicodeString();
      if (like)
        n->like_wide = std::make_unique<ExprLikePattern<char16_t>>(n->fast_wide, n->fast_escape);
    } else {
      // Byte comparison matches the variant comparison only for two ANSI strings.
      if (cst->FData.Kind() != VariantKind::kAnsiString)
        continue;
      // The escape must fit in one ASCII byte, since the ANSI pattern is compiled with it narrowed
      // to char.
      if (like && n->fast_escape > 0x7F)
        continue;
      n->fast = ExprFastPath::kAnsi;
      n->fast_ansi = cst->FData.AnsiRef();
      if (like) {
        n->like_ansi = std::make_unique<ExprLikePattern<char>>(n->fast_ansi,
                                                               static_cast<char>(n->fast_escape));
      }
    }
    // Without a swap, fast_swapped stays as it was.
    n->fast_swapped = swapped;
    n->fast_var = var->FColumnInd;
  }
}

// ---------------------------------------------------------------------------------------------
// Evaluation

Variant TQvExpression::Eval(TQvExpressionNode* node) {
  // Variables are read from the source at every visit; constants are copied from the node.
  switch (node->FKind) {
    case Kind::enField:
      return FDataSource->ReadVar(node->FColumnInd);
    case Kind::enConst:
      return node->FData;
    case Kind::enFunc:
      return EvalFunction(node);
    default:
      break;
  }
  switch (node->FOperator) {
    case Op::canASSIGN: {
      // Writes the left side's value into the right side's variable and also answers that value.
      Variant value = Eval(node->FLeft);
      FDataSource->WriteVar(node->FRight->FColumnInd, value);
      return value;
    }
    case Op::canCONCAT:
    // Concatenation uses the Variant + operator, the same as addition.
    case Op::canADD:
      return Eval(node->FLeft) + Eval(node->FRight);
    case Op::canSUB:
      return Eval(node->FLeft) - Eval(node->FRight);
    case Op::canMUL:
      return Eval(node->FLeft) * Eval(node->FRight);
    case Op::canDIV:
      return Eval(node->FLeft) / Eval(node->FRight);
    case Op::canANY:
    case Op::canALL:
    case Op::canNOTDEFINED:
      // A quantified list stands only on the right of a comparison; the parser sees to it.
      return Variant::Null();
    default:
      // Every remaining operator is logical or relational and answers a Boolean.
      return Variant(EvalTruth(node));
  }
}

bool TQvExpression::EvalTruth(TQvExpressionNode* node) {
  if (node->FKind != Kind::enOperator)
    return Eval(node).ToBoolean();
  switch (node->FOperator) {
    case Op::canOR:
      // AND and OR short-circuit, so the right side is evaluated only when it can change the
      // result.
      return EvalTruth(node->FLeft) || EvalTruth(node->FRight);
    case Op::canAND:
      return EvalTruth(node->FLeft) && EvalTruth(node->FRight);
    case Op::canNOT:
      return !EvalTruth(node->FLeft);
    case Op::canEQ:
    case Op::canNE:
    case Op::canGE:
    case Op::canLE:
    case Op::canGT:
    case Op::canLT:
      return EvalCompare(node);
    case Op::canLIKE:
      return EvalLike(node);
    case Op::canNOTLIKE:
      return !EvalLike(node);
    case Op::canISBLANK:
      return Eval(node->FLeft).IsBlank();
    case Op::canNOTBLANK:
      return !Eval(node->FLeft).IsBlank();
    case Op::canIN:
    case Op::canNOTIN: {
      Variant value = Eval(node->FLeft);
      bool found = false;
      Variant temp;
      // Stops at the first item that compares equal; an empty list means not found.
      for (TQvExpressionNode* item : node->FArgs) {
        if (ExprCompare(value, EvalRef(item, temp)) == 0) {
          found = true;
          break;
        }
      }
      return node->FOperator == Op::canIN ? found : !found;
    }
    case Op::canBETWEEN:
    case Op::canNOTBETWEEN: {
      int c[2];
      if (node->fast == ExprFastPath::kNumber && FastNumberCompare(node, 2, c)) {
        // Both bounds are inclusive. For example, 150 BETWEEN 100 AND 200 gives c = {1, -1}, which
        // counts as inside.
        bool inside = c[0] >= 0 && c[1] <= 0;
        return node->FOperator == Op::canBETWEEN ? inside : !inside;
      }
      Variant value = Eval(node->FLeft);
      Variant temp;
      // One temp serves both bounds because the first comparison is finished before the second
      // bound is evaluated.
      bool inside = ExprCompare(value, EvalRef(node->FArgs[0], temp)) >= 0 &&
                    ExprCompare(value, EvalRef(node->FArgs[1], temp)) <= 0;
      return node->FOperator == Op::canBETWEEN ? inside : !inside;
    }
    default:
      return Eval(node).ToBoolean();
  }
}

bool TQvExpression::FastNumberCompare(TQvExpressionNode* node, int count, int* c) {
  long double x = 0;
  // Tries the source's typed read first; kUnsupported falls back to a Variant read on every call,
  // without switching the path off.
  ExprVarRead r = FDataSource->ReadVarNumber(node->fast_var, x);
  if (r == ExprVarRead::kUnsupported) {
    Variant v = FDataSource->ReadVar(node->fast_var);
    if (v.IsNullOrEmpty()) {
      r = ExprVarRead::kNull;
    } else if (v.IsFloat() || (v.IsOrdinal() && v.Kind() != VariantKind::kBoolean)) {
      x = v.ToLongDouble();
      r = ExprVarRead::kValue;
    } else {
      // A value that is neither Null nor a number answers false, so the caller takes the general
      // Variant path.
      return false;
    }
  }
  for (int i = 0; i < count; ++i) {
    // Null is less than every value.
    c[i] = r == ExprVarRead::kNull ? -1 : CompareReals(x, node->fast_number[i]);
  }
  return true;
}

bool TQvExpression::EvalFastCompare(TQvExpressionNode* node, bool& result) {
  int c;
  if (node->fast == ExprFastPath::kNumber) {
    if (!FastNumberCompare(node, 1, &c))
      return false;
  } else if (node->fast == ExprFastPath::kAnsi) {
    std::string_view value;
    ExprVarRead r = FDataSource->ReadVarAnsi(node->fast_var, value);
    if (r == ExprVarRead::kUnsupported) {
      // A source that cannot read this column typed is not asked again for this node.
      node->fast = ExprFastPath::kNone;
      return false;
    }
    // The comparison is by raw bytes here and by UTF-16 code units below, which the planning
    // allowed only where options do not change string comparison.
    c = r == ExprVarRead::kNull ? -1 : Sign(value.compare(node->fast_ansi));
  } else {
    std::u16string_view value;
    ExprVarRead r = FDataSource->ReadVarWide(node->fast_var, value);
    if (r == ExprVarRead::kUnsupported) {
      node->fast = ExprFastPath::kNone;
      return false;
    }
    c = r == ExprVarRead::kNull ? -1 : Sign(value.compare(node->fast_wide));
  }
  // Example: "500 < Qty" with Qty 700 gives c = 1, negated to -1, so canLT answers true.
  result = CompareResult(node->FOperator, node->fast_swapped ? -c : c);
  return true;
}

bool TQvExpression::EvalCompare(TQvExpressionNode* node) {
  bool result;
  if (node->fast != ExprFastPath::kNone && EvalFastCompare(node, result))
    return result;
  Variant left_temp;
  Variant right_temp;
  const Variant& left = EvalRef(node->FLeft, left_temp);
  TQvExpressionNode* right = node->FRight;
  if (right->FKind == Kind::enOperator &&
      (right->FOperator == Op::canANY || right->FOperator == Op::canALL)) {
    // ANY stops at the first true result and ALL at the first false; an empty list gives false.
    const bool any = right->FOperator == Op::canANY;
    result = false;
    for (TQvExpressionNode* item : right->FArgs) {
      result =
          CompareValues(node->FOperator, left, EvalRef(item, right_temp), false, node->FPartial);
      if (result == any)
        break;
    }
    return result;
  }
  return CompareValues(node->FOperator, left, EvalRef(right, right_temp), true, node->FPartial);
}

bool TQvExpression::CompareValues(Op op, const Variant& left_value, const Variant& right_value,
                                  bool allow_partial, bool partial_node) {
  const bool partial = FOptions.Contains(TQvExpressionOption::ekPartial);
  const bool no_case = FOptions.Contains(TQvExpressionOption::ekNoCase);
  // Without ekPartial the plain Variant comparison decides, and ekNoCase has no effect.
  if (!partial)
    return CompareResult(op, ExprCompare(left_value, right_value));
  Variant left = no_case ? ExprUpperVariant(left_value) : left_value;
  Variant right = no_case ? ExprUpperVariant(right_value) : right_value;
  // Only = (and <> outside quantified lists) between two strings uses partial matching.
  const bool partial_op = op == Op::canEQ || (op == Op::canNE && allow_partial);
  if (!partial || !partial_op || !left.IsString() || !right.IsString()) {
    return CompareResult(op, ExprCompare(left, right));
  }
  // Partial string equality: a trailing "*" on either side makes the other side's start match.
  std::u16string l = left.ToUnicodeString();
  std::u16string r = right.ToUnicodeString();
  bool equal;
  // An empty side, or no trailing "*" anywhere on a node not marked partial, means whole-text
  // equality.
  if (l.empty() || r.empty() || (!EndsWithStar(l) && !EndsWithStar(r) && !partial_node)) {
    equal = LocaleSameText(l, r, no_case);
  } else {
    if (EndsWithStar(l))
      l.pop_back();
    if (EndsWithStar(r))
      r.pop_back();
    // The stripped left must begin with the stripped right. For example, "Larkmoor Ltd" = "Lark*"
    // reduces to comparing the head "Lark" with "Lark", which is equal.
    std::u16string_view head = std::u16string_view(l).substr(0, r.size());
    equal = l.size() >= r.size() && LocaleSameText(head, r, no_case);
  }
  return op == Op::canEQ ? equal : !equal;
}

bool TQvExpression::EvalLike(TQvExpressionNode* node) {
  if (node->fast != ExprFastPath::kNone) {
    if (node->fast == ExprFastPath::kAnsi) {
      std::string_view value;
      ExprVarRead r = FDataSource->ReadVarAnsi(node->fast_var, value);
      // A Null variable never matches, so NOT LIKE answers true for it through EvalTruth.
      if (r == ExprVarRead::kNull)
        return false;
      if (r == ExprVarRead::kValue) {
        return LikeText<char>(value, node->fast_ansi, static_cast<char>(node->fast_escape),
                              node->like_ansi.get());
      }
    } else {
      std::u16string_view value;
      ExprVarRead r = FDataSource->ReadVarWide(node->fast_var, value);
      if (r == ExprVarRead::kNull)
        return false;
      if (r == ExprVarRead::kValue) {
        return LikeText<char16_t>(value, node->fast_wide, node->fast_escape, node->like_wide.get());
      }
    }
    // kUnsupported switches this node's fast path off for good, and this and later evaluations
    // continue below.
    node->fast = ExprFastPath::kNone;
  }
  Variant value = Eval(node->FLeft);
  Variant pattern_temp;
  const Variant* pattern;
  // The tab is the default escape when no escape argument is given.
  char16_t escape = u'\t';
  const bool no_case = FOptions.Contains(TQvExpressionOption::ekNoCase);
  if (node->like_const) {
    pattern = &node->like_pattern;  // in upper case already with ekNoCase
    escape = node->like_escape;
  } else {
    pattern = &EvalRef(node->FRight, pattern_temp);
    if (!node->FArgs.empty()) {
      std::u16string e = Eval(node->FArgs.front()).ToUnicodeString();
      if (!e.empty())
        escape = e.front();
    }
  }
  // A Null or empty value or pattern never matches.
  if (value.IsNullOrEmpty() || pattern->IsNullOrEmpty()) {
    return false;
  }
  if (no_case) {
    value = ExprUpperVariant(value);
    // A constant pattern was upper-cased at planning; only a computed pattern needs it here.
    if (!node->like_const) {
      pattern_temp = ExprUpperVariant(*pattern);
      pattern = &pattern_temp;
    }
  }
  // The byte matcher is used only when both sides are ANSI and the escape is ASCII; every other
  // case is matched in UTF-16.
  if (value.Kind() == VariantKind::kAnsiString && pattern->Kind() == VariantKind::kAnsiString &&
      escape < 0x80) {
    const std::string& text = pattern->AnsiRef();
    const bool stale =
        !node->like_ansi ||
        (!node->like_const && (node->like_key_ansi != text || node->like_key_escape != escape));
    if (stale) {
      node->like_ansi = std::make_unique<ExprLikePattern<char>>(text, static_cast<char>(escape));
      if (!node->like_const) {
        node->like_key_ansi = text;
        node->like_key_escape = escape;
      }
    }
    return LikeText<char>(value.AnsiRef(), text, static_cast<char>(escape), node->like_ansi.get());
  }
  const std::u16string text = pattern->ToUnicodeString();
  const bool stale =
      !node->like_wide ||
      (!node->like_const && (node->like_key_wide != text || node->like_key_escape != escape));
  if (stale) {
    node->like_wide = std::make_unique<ExprLikePattern<char16_t>>(text, escape);
    if (!node->like_const) {
      node->like_key_wide = text;
      node->like_key_escape = escape;
    }
  }
  return LikeText<char16_t>(value.ToUnicodeString(), text, escape, node->like_wide.get());
}

Variant TQvExpression::EvalFunction(TQvExpressionNode* node) {
  if (node->sub_aggregate >= 0) {
    // An aggregate call reads the group's current value from the source; without a source it is
    // Null.
    return FDataSource ? FDataSource->SubAggregateValueOf(node->sub_aggregate) : Variant::Null();
  }
  const TQvExpressionFunctionDesc& desc = *node->func;
  // IIF evaluates only the branch it picks, and a blank condition gives Null.
  if (desc.Call == ExprIifCall) {
    Variant condition = Eval(node->FArgs[0]);
    if (condition.IsBlank())
      return Variant::Null();
    return Eval(node->FArgs[condition.ToBoolean() ? 1 : 2]);
  }
  for (std::size_t i = 0; i < node->FArgs.size(); ++i)
    node->FFuncArgs[i] = Eval(node->FArgs[i]);
  Variant result;
  // Only functions of scope ckField receive the evaluator; all others get null.
  desc.Call(node->FFuncArgs, result,
            node->FScopeKind == TQvExpressionScopeKind::ckField ? this : nullptr);
  return result;
}

}  // namespace qv
