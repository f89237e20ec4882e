/*
 * Tests the expression parser and evaluator end to end through RowSource, a test data source that
 * holds one row of named variables. Most tests prepare an expression, evaluate it against a fresh
 * row, and compare the shown result or the error message. RunCases repeats every case with the
 * typed string and number reads turned off, so the evaluator's fast paths and its generic variant
 * path must give the same answers. Other tests check result types, sub-aggregate bookkeeping,
 * assignment to a fixed column, reference counts after a failure, the depth limits, the function
 * and collation registry, and creation through the factory registry.
 */
#include "support/expr.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>

#include "platform/rtl/date_time.h"
#include "support/exception.h"
#include "support/expr_internal.h"
#include "support/factory.h"

namespace qv {
namespace {

using DT = TQvDataType;
using PO = TQvParserOption;
using EO = TQvExpressionOption;

// A row of named variables. Optionally serves the typed string reads of the fast paths.
class RowSource : public TInterfacedObject, public IQvStanExpressionDataSource {
 public:
  // One variable: its name, its declared type and its current value.
  struct Var {
    std::string name;
    DT type;
    Variant value;
  };

  // With typed_reads false every typed read answers kUnsupported, which forces the evaluator onto
  // ReadVar.
  explicit RowSource(std::vector<Var> vars, bool typed_reads = true)
      : vars_(std::move(vars)), typed_reads_(typed_reads) {}

  bool QueryInterface(const TGUID& iid, void** out) override {
    // Only the data source interface and the base interface are served, and a successful answer
    // takes a reference for the caller.
    if (iid != IQvStanExpressionDataSource::IID && iid != IInterface::IID)
      return false;
    *out = static_cast<IQvStanExpressionDataSource*>(this);
    AddRef();
    return true;
  }
  std::int32_t AddRef() override { return DoAddRef(); }
  std::int32_t Release() override { return DoRelease(); }

  std::int32_t VarIndexOf(std::string_view name) override {
    for (std::size_t i = 0; i < vars_.size(); ++i) {
      // Names compare after ASCII upper-casing, so "qty" finds "Qty"; the first match wins, and -1
      // means unknown.
      if (ExprUpperAscii(vars_[i].name) == ExprUpperAscii(name))
        return static_cast<int>(i);
    }
    return -1;
  }
  DT VarDataTypeOf(std::int32_t i) override { return vars_.at(i).type; }
  // Every variable has per-row scope, so mixing one with an aggregate raises code 116.
  TQvExpressionScopeKind VarScopeOf(std::int32_t) override {
    return TQvExpressionScopeKind::ckField;
  }
  Variant ReadVar(std::int32_t i) override {
    // The counter lets a test prove that a fast path never read the variant.
    ++variant_reads;
    return vars_.at(i).value;
  }
  // Assignment to a fixed column writes through here.
  void WriteVar(std::int32_t i, const Variant& v) override { vars_.at(i).value = v; }
  // A fixed answer per index lets a test compute the expected total: 100 + i for sub-aggregate i.
  Variant SubAggregateValueOf(std::int32_t i) override { return Variant(100 + i); }
  void* CurrentPosition() override { return nullptr; }
  void SetCurrentPosition(void*) override {}
  std::int32_t RowNumber() override { return 1; }
  std::string DatabaseName() override { return {}; }
  std::string UserName() override { return {}; }

  ExprVarRead ReadVarAnsi(std::int32_t i, std::string_view& out) override {
    const Variant& v = vars_.at(i).value;
    // A value of another kind, or typed reads turned off, answers kUnsupported so that the
    // evaluator falls back to ReadVar; a Null answers kNull without touching out.
    if (!typed_reads_ || !(v.IsNull() || v.Kind() == VariantKind::kAnsiString)) {
      return ExprVarRead::kUnsupported;
    }
    if (v.IsNull())
      return ExprVarRead::kNull;
    out = v.AnsiRef();
    return ExprVarRead::kValue;
  }
  ExprVarRead ReadVarWide(std::int32_t i, std::u16string_view& out) override {
    const Variant& v = vars_.at(i).value;
    if (!typed_reads_ || !(v.IsNull() || v.Kind() == VariantKind::kUnicodeString)) {
      return ExprVarRead::kUnsupported;
    }
    if (v.IsNull())
      return ExprVarRead::kNull;
    out = v.UnicodeRef();
    return ExprVarRead::kValue;
  }

  ExprVarRead ReadVarNumber(std::int32_t i, long double& out) override {
    const Variant& v = vars_.at(i).value;
    // A number may be stored as any floating or ordinal variant and is widened to long double.
    if (!typed_reads_ || !(v.IsNull() || v.IsFloat() || v.IsOrdinal())) {
      return ExprVarRead::kUnsupported;
    }
    if (v.IsNull())
      return ExprVarRead::kNull;
    out = v.ToLongDouble();
    return ExprVarRead::kValue;
  }

  // VarIndexOf answers -1 for an unknown name, which converts to the largest size_t, so at()
  // throws.
  const Variant& Value(const std::string& name) { return vars_.at(VarIndexOf(name)).value; }
  void Set(const std::string& name, Variant v) { vars_.at(VarIndexOf(name)).value = std::move(v); }

  // Counts ReadVar calls since the row was made.
  int variant_reads = 0;

 private:
  std::vector<Var> vars_;
  bool typed_reads_;
};

IntfPtr<RowSource> MakeRow(bool typed_reads = true) {
  // Each call builds a fresh row, so a test that writes a variable does not affect the next. Big
  // is 2^53 + 1, which no double holds exactly, so "Big > 9007199254740992" is true only if the
  // comparison keeps the integer's precision.
  return IntfPtr<RowSource>(new RowSource(
      {
          {"Name", DT::dtAnsiString, Variant::FromAnsi("Larkmoor")},
          {"Wide", DT::dtWideString, Variant(u"Grüße")},
          {"Price", DT::dtDouble, Variant(12.5)},
          {"Qty", DT::dtInt32, Variant(3)},
          {"Born", DT::dtDate, Variant::FromDateTime(EncodeDate(2020, 2, 29))},
          {"Notes", DT::dtMemo, Variant::FromAnsi("long text")},
          {"Flag", DT::dtBoolean, Variant(true)},
          {"Nothing", DT::dtAnsiString, Variant::Null()},
          {"in_stock", DT::dtBoolean, Variant(false)},
          {"NoQty", DT::dtInt32, Variant::Null()},
          // Time and date-time columns read as SQL time stamps; a time has no date part.
          {"Clock", DT::dtTime, Variant(TSQLTimeStamp{0, 0, 0, 10, 20, 0, 0})},
          {"Stamp", DT::dtDateTimeStamp, Variant(TSQLTimeStamp{2024, 1, 31, 8, 9, 10, 0})},
          {"Big", DT::dtInt64, Variant(std::int64_t{9007199254740993})},
      },
      typed_reads));
}

IntfPtr<IQvStanExpressionEvaluator> Prepare(IQvStanExpressionDataSource* source,
                                            std::string_view text, TQvExpressionOptions options,
                                            TQvParserOptions parser_options,
                                            std::string_view fixed = {}) {
  // A new parser serves each preparation; the returned evaluator is used after the parser's
  // reference is gone.
  IntfPtr<TQvExpressionParser> parser(new TQvExpressionParser());
  return parser->PrepareExpression(source, text, options, parser_options, fixed);
}

// The value as the tests write it: Null, True/False, 'text', or the variant's text form.
std::string Show(const Variant& v) {
  // The order of the tests matters: Null first, then text in quotes, then the variant's own text
  // form. True and False therefore come out as words, and dates as year-month-day, as the expected
  // strings show.
  if (v.IsNull())
    return "Null";
  if (v.IsString())
    return "'" + v.ToString() + "'";
  return v.ToString();
}

// Prepares and evaluates; answers the value, or "error: " and the whole message.
std::string EvalText(IQvStanExpressionDataSource* source, std::string_view text,
                     TQvExpressionOptions options, TQvParserOptions parser_options,
                     std::string_view fixed = {}) {
  // Errors raised while preparing and while evaluating both end up here, so an expected string may
  // hold either kind of message.
  try {
    auto ev = Prepare(source, text, options, parser_options, fixed);
    return Show(ev->EvaluateValue());
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

// poCheck alone requires a Boolean result. poDefaultExpr without a fixed column accepts any type
// and assigns nothing. kAggregate also requires an aggregate root.
const TQvParserOptions kFilter{PO::poCheck};
const TQvParserOptions kValue{PO::poDefaultExpr};
const TQvParserOptions kAggregate{PO::poAggregate, PO::poDefaultExpr};

struct Case {
  const char* text;
  TQvParserOptions parser_options;
  TQvExpressionOptions options;
  const char* expected;
};

void RunCases(const std::vector<Case>& cases) {
  // Typed reads come first, then variant reads, and each case gets a fresh row.
  for (bool typed : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.text) + (typed ? " (typed reads)" : " (variant reads)"));
      auto row = MakeRow(typed);
      EXPECT_EQ(EvalText(row.get(), c.text, c.options, c.parser_options), c.expected);
    }
  }
}

TEST(TQvExpression, EvaluatesConditions) {
  // A Null variable compares below every value and equals none, so "Nothing < 'a'" and "NoQty < 5"
  // hold while "Nothing = 'a'" does not. Names may be delimited by brackets, double quotes, back
  // quotes or {id ...}, and literals may be written in braces with a type letter.
  RunCases({
      {"Name = 'Larkmoor'", kFilter, {}, "True"},
      {"'Larkmoor' = Name", kFilter, {}, "True"},
      {"Name <> 'Larkmoor'", kFilter, {}, "False"},
      {"Name > 'Lark'", kFilter, {}, "True"},
      {"'Lark' > Name", kFilter, {}, "False"},
      {"Wide = 'Grüße'", kFilter, {}, "True"},
      {"Wide >= 'Gz'", kFilter, {}, "False"},
      {"Nothing = 'a'", kFilter, {}, "False"},
      {"Nothing < 'a'", kFilter, {}, "True"},
      {"Price > 10 AND Qty < 5", kFilter, {}, "True"},
      {"Price > 20 OR Qty = 3", kFilter, {}, "True"},
      {"NOT Qty = 3", kFilter, {}, "False"},
      {"Qty != 2 AND Qty ^= 2 AND Qty <> 2", kFilter, {}, "True"},
      {"[Qty] = 3 AND \"Qty\" = 3 AND `Qty` = 3 AND {id Qty} = 3", kFilter, {}, "True"},
      {"Qty BETWEEN 1 AND 5", kFilter, {}, "True"},
      {"Qty BETWEEN 3 AND 3 AND 5 > Qty AND 3 >= Qty AND Qty <> 3.0000001", kFilter, {}, "True"},
      {"Price NOT BETWEEN 12.5 AND 13", kFilter, {}, "False"},
      {"NoQty < 5 AND NOT NoQty = 0 AND NoQty NOT BETWEEN -1 AND 1", kFilter, {}, "True"},
      {"Big > 9007199254740992", kFilter, {}, "True"},
      {"Qty NOT BETWEEN 1 AND 5", kFilter, {}, "False"},
      // A sign after AND starts a negative number, not a subtraction.
      {"Qty = 3 AND Price BETWEEN 1 AND -5", kFilter, {}, "False"},
      {"Qty BETWEEN -5 AND 5", kFilter, {}, "True"},
      // ... and so does one after OR and NOT.
      {"Qty = 4 OR -5 < Qty", kFilter, {}, "True"},
      {"NOT -5 > Qty", kFilter, {}, "True"},
      {"Qty IN (1, 2, 3)", kFilter, {}, "True"},
      {"Qty NOT IN (1, 2)", kFilter, {}, "True"},
      {"Qty > ANY (5, 2)", kFilter, {}, "True"},
      {"Qty > ALL (1, 5)", kFilter, {}, "False"},
      {"Qty = SOME (3)", kFilter, {}, "True"},
      {"Nothing IS NULL AND Name IS NOT NULL AND '' IS NULL", kFilter, {}, "True"},
      {"Notes IS NULL", kFilter, {}, "False"},
      {"Flag", kFilter, {}, "True"},
      // "t" is the constant true unless a variable is called so.
      {"t", kFilter, {}, "True"},
      {"f", kFilter, {}, "False"},
      {"Flag = TRU", kFilter, {}, "True"},
      // A column whose name begins with a keyword is not that keyword.
      {"NOT in_stock", kFilter, {}, "True"},
      {"/* ok */ Qty = 3 -- the rest is a comment", kFilter, {}, "True"},
      {"-- first line\n-- second line\nQty /* a */ /* b */ = 3 /* c */\n-- end",
       kFilter,
       {},
       "True"},
      {"{fn UPPER(Name)} = 'LARKMOOR'", kFilter, {}, "True"},
      {"{Qty} - 1 = 2", kFilter, {}, "True"},
      {"{l true} AND {e 1.5} = 1.5 AND {s abc} = 'abc'", kFilter, {}, "True"},
      {"Born = {d 2020-02-29} AND Born = {d2020-02-29} AND Born = {d '2020-02-29'}",
       kFilter,
       {},
       "True"},
      {"Born = '2020-02-29'", kFilter, {}, "True"},
      {"Born > '2020-01-01' AND Born IN ('2019-01-01', '2020-02-29')", kFilter, {}, "True"},
      {"GETDATE > {d 2020-01-01}", kFilter, {}, "True"},
  });
}

TEST(TQvExpression, EvaluatesLikeAndPartialEquality) {
  // ekPartial makes a trailing '*' in a constant a prefix test for = and <>. ekNoCase ignores
  // case, and the two combine; LIKE is case-sensitive unless ekNoCase is given.
  const TQvExpressionOptions kPartial{EO::ekPartial};
  const TQvExpressionOptions kNoCase{EO::ekNoCase};
  const TQvExpressionOptions kBoth{EO::ekNoCase, EO::ekPartial};
  RunCases({
      {"'abc' LIKE 'a_c'", kFilter, {}, "True"},
      {"'a%c' LIKE 'a\\%c' ESCAPE '\\'", kFilter, {}, "True"},
      {"'abc' LIKE 'a\\%c' ESCAPE '\\'", kFilter, {}, "False"},
      {"Nothing LIKE 'a%'", kFilter, {}, "False"},
      {"Nothing NOT LIKE 'a%'", kFilter, {}, "True"},
      {"Name LIKE 'Lark%'", kFilter, {}, "True"},
      {"Name LIKE 'lark%'", kFilter, {}, "False"},
      {"Name LIKE 'lark%'", kFilter, kNoCase, "True"},
      {"Name NOT LIKE '%moor'", kFilter, {}, "False"},
      {"Name LIKE '%'", kFilter, {}, "True"},
      {"'' LIKE '%'", kFilter, {}, "True"},
      {"'' LIKE '%%'", kFilter, {}, "False"},
      {"Name LIKE ''", kFilter, {}, "False"},
      {"Wide LIKE 'Gr__e'", kFilter, {}, "True"},
      {"Notes LIKE 'long%'", kFilter, {}, "True"},
      {"Name LIKE '%rkm%' AND Name LIKE 'L%o_r' AND Name LIKE '_%o%'", kFilter, {}, "True"},
      {"Name LIKE '%rkn%' OR Name LIKE 'L%oo_r'", kFilter, {}, "False"},
      {"Wide LIKE '%ü%e' AND Wide LIKE '%üß%' AND Wide NOT LIKE '%üe%'", kFilter, {}, "True"},
      {"Name LIKE '%!%%' ESCAPE '!'", kFilter, {}, "False"},
      {"Name = 'Lark*'", kFilter, kPartial, "True"},
      {"Name = 'Lark*'", kFilter, {}, "False"},
      {"Name = 'lark*'", kFilter, kPartial, "False"},
      {"Name = 'larkmoor'", kFilter, kNoCase, "False"},
      {"Name = 'lark*'", kFilter, kBoth, "True"},
      {"Name <> 'lark*'", kFilter, kBoth, "False"},
      {"Name = 'Larkmoor2*'", kFilter, kPartial, "False"},
      {"Name = ''", kFilter, kPartial, "False"},
      {"Name = ANY ('x', 'Lark*')", kFilter, kPartial, "True"},
      {"Name <> ALL ('x', 'Lark*')", kFilter, kPartial, "True"},
      // Whole strings compare by the locale-aware comparison: a precomposed letter equals its
      // decomposed form there, but not code unit by code unit; case counts unless ekNoCase.
      {"Wide = 'Gru\u0308\u00dfe'", kFilter, kPartial, "True"},
      {"Wide = 'Gru\u0308\u00dfe'", kFilter, {}, "False"},
      {"Wide <> 'GRU\u0308\u00dfE'", kFilter, kPartial, "True"},
      {"Wide = 'GRU\u0308\u00dfE'", kFilter, kBoth, "True"},
      {"Wide = 'GRÜ*'", kFilter, kBoth, "True"},
  });
}

TEST(TQvExpression, EvaluatesValuesAndFunctions) {
  // Arithmetic on numbers yields Double, shown without trailing zeros. A date minus a date is a
  // count of days: "{d 2020-03-01} - {d 2020-02-01}" gives 29 because February 2020 has 29 days.
  // An empty text result shows as Null, as for UPPER('') and TRIM('xx', 'x').
  RunCases({
      {"Price * 2", kValue, {}, "25"},
      {"Qty * 2 + 1", kValue, {}, "7"},
      {"Qty / 2", kValue, {}, "1.5"},
      {"'ab' + 'cd'", kValue, {}, "'abcd'"},
      {"'ab' || 'cd'", kValue, {}, "'abcd'"},
      {"NULL", kValue, {}, "Null"},
      {"{d 2020-01-31} + 1", kValue, {}, "2020-02-01"},
      {"{d 2020-03-01} - {d 2020-02-01}", kValue, {}, "29"},
      {"Born - 1", kValue, {}, "2020-02-28"},
      {"'2020-02-29' + 1", kValue, {}, "2020-03-01"},
      {"UPPER(Name)", kValue, {}, "'LARKMOOR'"},
      {"LOWER(Wide)", kValue, {}, "'grüße'"},
      {"UPPER('')", kValue, {}, "Null"},
      // One character for one: the length of a text does not change.
      {"UPPER('straße')", kValue, {}, "'STRAßE'"},
      {"SUBSTRING('Larkmoor', 2, 3)", kValue, {}, "'ark'"},
      {"SUBSTRING('Larkmoor', -4)", kValue, {}, "'moor'"},
      {"SUBSTRING('Larkmoor', 5, 100)", kValue, {}, "'moor'"},
      {"SUBSTRING('abc', 1, 0)", kValue, {}, "Null"},
      {"SUBSTRING('abc', 4)", kValue, {}, "Null"},
      {"SUBSTRING('abc', 1, NULL)", kValue, {}, "Null"},
      {"TRIM('  ab  ')", kValue, {}, "'ab'"},
      // Without a character list only blanks go; other control characters stay.
      {"TRIM(' \tab\t ')", kValue, {}, "'\tab\t'"},
      {"TRIMLEFT('  ab ')", kValue, {}, "'ab '"},
      {"TRIMLEFT('xxabx', 'x')", kValue, {}, "'abx'"},
      {"TRIMRIGHT('xxabx', 'x')", kValue, {}, "'xxab'"},
      {"TRIM('xx', 'x')", kValue, {}, "Null"},
      {"TRIM('ab', NULL)", kValue, {}, "Null"},
      {"YEAR({d 2020-02-29})", kValue, {}, "2020"},
      {"MONTH(Born) * 10 + DAY(Born)", kValue, {}, "49"},
      {"HOUR({dt 2020-01-01 10:20:30}) + MINUTE({t 10:20:30}) + SECOND({t 10:20:30})",
       kValue,
       {},
       "60"},
      {"YEAR(Nothing)", kValue, {}, "Null"},
      {"HOUR(Clock) * 100 + MINUTE(Clock) + YEAR(Clock)", kValue, {}, "1020"},
      {"YEAR(Stamp) + MONTH(Stamp) + DAY(Stamp) + SECOND(Stamp)", kValue, {}, "2066"},
      {"TIME(Clock) = {t 10:20:00} AND DATE(Stamp) = {d 2024-01-31}", kFilter, {}, "True"},
      {"Clock > {t 10:00:00} AND Clock BETWEEN '10:00' AND '11:00' AND Clock IN ({t 10:20})",
       kFilter,
       {},
       "True"},
      {"DATE({dt 2020-01-01 10:00:00})", kValue, {}, "2020-01-01"},
      {"DATE('2020-01-01 10:00:00')", kValue, {}, "2020-01-01"},
      {"TIME({dt 2020-01-01 12:00:00})", kValue, {}, "0.5"},
      {"IIF(Qty > 2, 'big', 'small')", kValue, {}, "'big'"},
      {"IIF(Nothing, 1, 2)", kValue, {}, "Null"},
      {"IF(Flag, 1, 2)", kValue, {}, "1"},
      // Only the chosen branch is evaluated.
      {"IIF(Qty > 2, 1, Price / 0)", kValue, {}, "1"},
      {"CMPFILENAME('C:\\dir\\a.txt', 'a.TXT')", kValue, {}, "True"},
      {"CMPFILENAME('x/a', 'A.doc')", kValue, {}, "True"},
      {"CMPFILENAME('a.txt', 'a.doc')", kValue, {}, "False"},
      {"CMPFILENAME(NULL, 'a')", kValue, {}, "False"},
      {"CMPFILEPATH('C:\\Data', 'c:\\data\\')", kValue, {}, "True"},
      {"CMPFILEPATH('/tmp/a', '/tmp/b')", kValue, {}, "False"},
  });
}

TEST(TQvExpression, RaisesTheEngineErrors) {
  // The prefix that every engine error message carries.
  const std::string p = "error: [Quorvane][Stan][Eval]-";
  // The longest accepted literal is 256 characters: 257 fails with code 109, while the last case,
  // with 256, evaluates normally.
  const std::string long_literal(257, 'x');
  const std::string longest_literal(256, 'x');
  const std::string t1 = "'" + long_literal + "' = Name";
  const std::string t2 = "'" + longest_literal + "' <> Name";
  // The expected results are null here and are filled in from the array below in the same order;
  // the ASSERT on the two sizes keeps them aligned.
  std::vector<Case> cases = {
      {"Unknown = 1", kFilter, {}, nullptr},
      {"Qty = 3 )", kFilter, {}, nullptr},
      {"Qty + 1", kAggregate, {}, nullptr},
      {"SUM(Price) > 1", kFilter, {}, nullptr},
      {"SUM(Price) + Price", kAggregate, {}, nullptr},
      {"Name + 1", kValue, {}, nullptr},
      {"Flag - Qty", kValue, {}, nullptr},
      // Only the typing table's pairs pass: a side of unknown type (a Null constant, a date
      // written as text plus a number, an IIF whose branch is NULL) and a number on the left of
      // a date are mismatches.
      {"NULL + 1", kValue, {}, nullptr},
      {"Qty - NULL", kValue, {}, nullptr},
      {"'2020-02-29' + 1 + 1", kValue, {}, nullptr},
      {"IIF(Qty > 5, NULL, Qty) * 2", kValue, {}, nullptr},
      {"1 + Born", kValue, {}, nullptr},
      {"Born - '2020-01-01'", kValue, {}, nullptr},
      {"Notes = 'x'", kFilter, {}, nullptr},
      {"UPPER(Name, 1)", kValue, {}, nullptr},
      {"Price * 2", kFilter, {}, nullptr},
      {"Qty IS 5", kFilter, {}, nullptr},
      {"/* a * b */ Qty = 3", kFilter, {}, nullptr},
      {"Qty | 3", kFilter, {}, nullptr},
      {"Qty ! 3", kFilter, {}, nullptr},
      {"Qty = 3 ~", kFilter, {}, nullptr},
      {"[Qty = 3", kFilter, {}, nullptr},
      {"Name = 'abc", kFilter, {}, nullptr},
      {t1.c_str(), kFilter, {}, nullptr},
      {"Qty IN 1", kFilter, {}, nullptr},
      {"Qty IN (1 'a')", kFilter, {}, nullptr},
      {"Qty IN (1, 2", kFilter, {}, nullptr},
      {"(Qty = 3", kFilter, {}, nullptr},
      {"Qty IN ()", kFilter, {}, nullptr},
      {"Qty BETWEEN 1 OR 2", kFilter, {}, nullptr},
      {"ANY (1) = Qty", kFilter, {}, nullptr},
      {"Qty =", kFilter, {}, nullptr},
      {"", kFilter, {}, nullptr},
      {"Price / 0 > 1", kFilter, {}, nullptr},
      {"Qty = 1.2.3", kFilter, {}, nullptr},
      {"Born = {d 2021-02-29}", kFilter, {}, nullptr},
      {t2.c_str(), kFilter, {}, nullptr},
  };
  // The last three entries carry no engine prefix. Two come from converting a literal's text to a
  // number or a date, and the third is the answer of the 256-character case.
  const std::string expected[] = {
      p + "100. Column or function [Unknown] is not found. Hint: if the name is a function name, "
          "then add Quorvane.Stan.ExprFuncs to uses clause",
      p + "101. Expression unexpectedly terminated",
      p + "102. Expression must be aggregated",
      p + "103. Expression cannot be aggregated",
      p + "116. Operation cannot mix aggregate value with record-varying value",
      p + "104. Type mismatch in expression",
      p + "104. Type mismatch in expression",
      p + "104. Type mismatch in expression",
      p + "104. Type mismatch in expression",
      p + "104. Type mismatch in expression",
      p + "104. Type mismatch in expression",
      p + "104. Type mismatch in expression",
      p + "104. Type mismatch in expression",
      p + "104. Type mismatch in expression",
      p + "104. Type mismatch in expression",
      p + "105. Expression is incorrect",
      p + "106. Invalid use of keyword",
      p + "107. Invalid character found [* b */ Qty = 3]",
      p + "107. Invalid character found [| 3]",
      p + "107. Invalid character found [! 3]",
      p + "107. Invalid character found [~]",
      p + "108. Name is not terminated properly",
      p + "109. String constant is not terminated properly or is too long",
      p + "109. String constant is not terminated properly or is too long",
      p + "110. '(' expected but ['1'] found",
      p + "111. ')' or ',' expected but ['a'] found",
      p + "112. ')' expected but [<nothing>] found",
      p + "112. ')' expected but [<nothing>] found",
      p + "113. IN predicate list may not be empty",
      p + "114. Expected [AND]",
      p + "114. Expected [ANY]",
      p + "114. Expected [<nothing>]",
      p + "117. Empty expression",
      p + "118. Error evaluating expression. Division by zero",
      "error: '1.2.3' is not a valid floating point value",
      "error: '2021-02-29' is not a valid date",
      "True",
  };
  ASSERT_EQ(std::size(expected), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i)
    cases[i].expected = expected[i].c_str();
  RunCases(cases);
}

TEST(TQvExpression, NaNComparesAlikeOnTheTypedAndTheVariantPath) {
  // The variant comparison puts a NaN below every number; the typed read of a plain variable
  // beside a constant must answer the same.
  const char* const cases[][2] = {
      {"X = 5", "False"},
      {"X + 0 = 5", "False"},
      {"X < 5", "True"},
      {"X + 0 < 5", "True"},
      {"X >= -1000000", "False"},
      {"X BETWEEN -1 AND 1", "False"},
      {"X NOT BETWEEN -1 AND 1", "True"},
  };
  for (bool typed : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c[0]) + (typed ? " (typed reads)" : " (variant reads)"));
      // Each case gets a row whose only variable, X, is a NaN, read once through typed reads and
      // once as a variant.
      IntfPtr<RowSource> row(new RowSource({{"X", DT::dtDouble, Variant(std::nan(""))}}, typed));
      EXPECT_EQ(EvalText(row.get(), c[0], {}, kFilter), c[1]);
    }
  }
}

TEST(TQvExpression, ErrorCodesAreCarried) {
  auto row = MakeRow();
  try {
    Prepare(row.get(), "Qty IN ()", {}, kFilter);
    FAIL() << "nothing raised";
  } catch (const EQvException& e) {
    // The code travels on the exception apart from the message text.
    EXPECT_EQ(e.FDCode(), 113);
  }
}

TEST(TQvExpression, ResultTypes) {
  struct TypeCase {
    const char* text;
    TQvParserOptions parser_options;
    DT expected;
  };
  // "Born - 1" keeps the date type while "Born + 1" becomes a date-time. Text plus a number is
  // left of unknown type, and a function's type comes from its descriptor or from one of its
  // arguments.
  const TypeCase cases[] = {
      {"Qty = 1", kFilter, DT::dtBoolean},
      {"Qty + 1", kValue, DT::dtDouble},
      {"'a' + 'b'", kValue, DT::dtAnsiString},
      {"Born + 1", kValue, DT::dtDateTime},
      {"Born - 1", kValue, DT::dtDate},
      {"Born - Born", kValue, DT::dtDouble},
      {"'2020-01-01' + 1", kValue, DT::dtUnknown},
      {"NULL", kValue, DT::dtUnknown},
      {"YEAR(Born)", kValue, DT::dtInt16},
      {"UPPER(Wide)", kValue, DT::dtWideString},
      {"IIF(Flag, Born, Born)", kValue, DT::dtDate},
      {"COUNT(*)", kAggregate, DT::dtInt32},
      {"MAX(Price)", kAggregate, DT::dtDouble},
  };
  auto row = MakeRow();
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Prepare(row.get(), c.text, {}, c.parser_options)->ResultDataType(), c.expected);
  }
}

TEST(TQvExpression, AggregatesReadTheirValuesFromTheSource) {
  auto row = MakeRow();
  // Sub-aggregates are numbered in parse order: SUM is 0, COUNT(*) 1, AVG 2 and COUNT() 3.
  auto ev = Prepare(row.get(), "SUM(Price) + COUNT(*) * 0 + AVG(Qty) + COUNT()", {}, kAggregate);
  ASSERT_EQ(ev->SubAggregateCount(), 4);
  EXPECT_EQ(ev->SubAggregateKindOf(0), TQvAggregateKind::akSum);
  EXPECT_EQ(ev->SubAggregateKindOf(1), TQvAggregateKind::akCount);
  EXPECT_EQ(ev->SubAggregateKindOf(2), TQvAggregateKind::akAvg);
  EXPECT_EQ(Show(ev->EvaluateSubAggregateArg(0)), "12.5");
  // COUNT(*) and COUNT() both evaluate their argument to the text '*'.
  EXPECT_EQ(Show(ev->EvaluateSubAggregateArg(1)), "'*'");
  EXPECT_EQ(Show(ev->EvaluateSubAggregateArg(3)), "'*'");
  // SubAggregateValueOf(i) answers 100 + i.
  EXPECT_EQ(Show(ev->EvaluateValue()), std::to_string(100 + 0 + 102 + 103));
  auto kinds = Prepare(row.get(), "MIN(Qty) + MAX(Qty) + TFIRST(Qty) + TLAST(Qty)", {}, kAggregate);
  EXPECT_EQ(kinds->SubAggregateKindOf(0), TQvAggregateKind::akMin);
  EXPECT_EQ(kinds->SubAggregateKindOf(1), TQvAggregateKind::akMax);
  EXPECT_EQ(kinds->SubAggregateKindOf(2), TQvAggregateKind::akFirst);
  EXPECT_EQ(kinds->SubAggregateKindOf(3), TQvAggregateKind::akLast);
}

TEST(TQvExpression, AssignsToTheFixedColumn) {
  auto row = MakeRow();
  // Qty * 2 is 6 and is written into Price, so Price holds 6 from here on; the last call, without
  // a fixed column, therefore gives 12.
  EXPECT_EQ(EvalText(row.get(), "Qty * 2", {}, kValue, "Price"), "6");
  EXPECT_EQ(Show(row->Value("Price")), "6");
  EXPECT_EQ(EvalText(row.get(), "'2021-05-06'", {}, kValue, "Born"), "2021-05-06");
  // NULL skips the family check and clears the date.
  EXPECT_EQ(EvalText(row.get(), "NULL", {}, kValue, "Born"), "Null");
  EXPECT_TRUE(row->Value("Born").IsNull());
  // 'True' is retyped to Boolean but keeps its text, so the result still shows as text.
  EXPECT_EQ(EvalText(row.get(), "'True'", {}, kValue, "Flag"), "'True'");
  EXPECT_EQ(EvalText(row.get(), "'abc'", {}, kValue, "Price"),
            "error: [Quorvane][Stan][Eval]-104. Type mismatch in expression");
  EXPECT_EQ(EvalText(row.get(), "1", {}, kValue, "Missing"),
            "error: [Quorvane][Stan][Eval]-100. Column or function [Missing] is not found. Hint: "
            "if the name is a function name, then add Quorvane.Stan.ExprFuncs to uses clause");
  // A sort expression has no fixed column: any type goes.
  EXPECT_EQ(EvalText(row.get(), "Price * 2", {}, kValue), "12");
}

TEST(TQvExpression, FieldNameGivenResolvesToTheFixedColumn) {
  auto row = MakeRow();
  // With poFieldNameGiven the name Value resolves to the fixed column Qty, whose 3 exceeds 2.
  EXPECT_EQ(EvalText(row.get(), "Value > 2", {}, {PO::poCheck, PO::poFieldNameGiven}, "Qty"),
            "True");
}

TEST(TQvExpression, ConstantNamesGiveWayToVariables) {
  IntfPtr<RowSource> row(
      new RowSource({{"t", DT::dtBoolean, Variant(false)}, {"GETDATE", DT::dtInt32, Variant(7)}}));
  // A variable named t shadows the constant true, and a variable named GETDATE shadows the
  // function written without parentheses, while GETDATE() still calls the function.
  EXPECT_EQ(EvalText(row.get(), "t", {}, kFilter), "False");
  EXPECT_EQ(EvalText(row.get(), "GETDATE", {}, kValue), "7");
  EXPECT_EQ(EvalText(row.get(), "YEAR(GETDATE()) > 2000", {}, kFilter), "True");
}

TEST(TQvExpression, StringComparisonWithAConstantReadsNoVariant) {
  auto row = MakeRow(true);
  // Two string comparisons and a LIKE against constants are evaluated three times, all through
  // typed reads.
  auto ev = Prepare(row.get(), "Name = 'Larkmoor' AND Wide <> 'x' AND Name LIKE 'L%'", {}, kFilter);
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(ev->EvaluateValue().ToBoolean());
  EXPECT_EQ(row->variant_reads, 0);
  // Changing the row changes the answer, so the fast path reads the current value on each
  // evaluation.
  row->Set("Name", Variant::FromAnsi("Other"));
  EXPECT_FALSE(ev->EvaluateValue().ToBoolean());
}

TEST(TQvExpression, PreparedLikeServesEveryRow) {
  struct RowCase {
    Variant name;
    Variant wide;
    bool expected;
  };
  const RowCase rows[] = {
      {Variant::FromAnsi("Larkmoor"), Variant(u"Grüße"), true},
      {Variant::FromAnsi("Moorland"), Variant(u"Grüße"), false},
      {Variant::FromAnsi("xMOOR"), Variant(u"grau"), true},
      {Variant::FromAnsi("moor"), Variant(u"Gras"), true},
      {Variant::Null(), Variant(u"Gras"), false},
      {Variant::FromAnsi("Larkmoor"), Variant(u"Ungrund"), false},
  };
  for (bool typed : {true, false}) {
    for (TQvExpressionOptions options :
         {TQvExpressionOptions{EO::ekNoCase}, TQvExpressionOptions{}}) {
      auto row = MakeRow(typed);
      // The upper- and mixed-case patterns go with ekNoCase and the lower-case ones without it,
      // and both are run over the same rows.
      const char* text = options.Empty() ? "Name LIKE '%moor' AND Wide LIKE 'Gr%' ESCAPE '!'"
                                         : "Name LIKE '%MoOR' AND Wide LIKE 'gr%' ESCAPE '!'";
      auto ev = Prepare(row.get(), text, options, kFilter);
      for (const RowCase& r : rows) {
        SCOPED_TRACE(testing::Message() << (typed ? "typed " : "variant ") << text << " on "
                                        << r.name.ToString() << ", " << r.wide.ToString());
        row->Set("Name", r.name);
        row->Set("Wide", r.wide);
        // Without ekNoCase "xMOOR" does not end in "moor", so its row expects False.
        const bool expected = r.expected && (!options.Empty() || r.name.ToString() != "xMOOR");
        EXPECT_EQ(ev->EvaluateValue().ToBoolean(), expected);
      }
    }
  }
}

// The pattern comes from a column: each row's own pattern and escape must be used, also when
// consecutive rows share one.
TEST(TQvExpression, LikeWithAPatternFromAColumnFollowsEveryRow) {
  struct RowCase {
    Variant pattern;
    bool expected;
  };
  // Consecutive rows repeat a pattern to catch an answer carried over from the previous row. With
  // ESCAPE '!', "L!_rk%" asks for a literal underscore; without an escape, '!' is an ordinary
  // character; either way it fails. A Null pattern never matches, and the UTF-16 patterns are
  // matched against the ANSI Name.
  const RowCase rows[] = {
      {Variant::FromAnsi("%moor"), true},
      {Variant::FromAnsi("%moor"), true},
      {Variant::FromAnsi("Moor%"), false},
      {Variant::FromAnsi("L_rk%"), true},
      {Variant::FromAnsi("L_rk%"), true},
      {Variant::FromAnsi("L!_rk%"), false},
      {Variant::Null(), false},
      {Variant::FromAnsi("%moor"), true},
      {Variant(u"%mo_r"), true},
      {Variant(u"%mo_x"), false},
  };
  for (const char* text : {"Name LIKE Nothing", "Name LIKE Nothing ESCAPE '!'"}) {
    auto row = MakeRow();
    auto ev = Prepare(row.get(), text, {}, kFilter);
    for (const RowCase& r : rows) {
      SCOPED_TRACE(testing::Message() << text << " with " << r.pattern.ToString());
      row->Set("Nothing", r.pattern);
      EXPECT_EQ(ev->EvaluateValue().ToBoolean(), r.expected);
    }
  }
}

TEST(TQvExpression, AFailedPreparationLeavesNothingBehind) {
  auto row = MakeRow();
  // This is the reference count before preparation; the failed preparation must give back every
  // reference it took.
  const std::int32_t before = row->RefCount();
  EXPECT_THROW(Prepare(row.get(), "Qty = 3 AND Unknown", {}, kFilter), EQvException);
  EXPECT_EQ(row->RefCount(), before);
}

TEST(TQvExpression, RefusesExpressionsTooDeepToEvaluate) {
  auto row = MakeRow();
  // nested(50) stays under the limit of 200 active ParseExpression calls, and chain(500) builds a
  // tree 500 nodes deep, under the limit of 2000. With 100000, the first trips the nesting counter
  // and the second the tree depth check, both with code 105.
  auto nested = [](int n) { return std::string(n, '(') + "1" + std::string(n, ')'); };
  auto chain = [](int n) {
    std::string s = "1";
    for (int i = 1; i < n; ++i)
      s += "+1";
    return s;
  };
  EXPECT_EQ(EvalText(row.get(), nested(50), {}, kValue), "1");
  EXPECT_EQ(EvalText(row.get(), chain(500), {}, kValue), "500");
  const std::string refused = "error: [Quorvane][Stan][Eval]-105. Expression is incorrect";
  EXPECT_EQ(EvalText(row.get(), nested(100000), {}, kValue), refused);
  EXPECT_EQ(EvalText(row.get(), chain(100000), {}, kValue), refused);
}

TEST(TQvExpressionManager, FindsFunctionsByNameInAnyCase) {
  TQvExpressionManager& m = ExpressionManager();
  // The lookup ignores case.
  std::int32_t i = m.FindFunction("substring");
  ASSERT_GE(i, 0);
  EXPECT_EQ(m.GetFunctions(i).Name, "SUBSTRING");
  EXPECT_EQ(m.GetFunctions(i).ArgTypeFamiles, "sii");
  EXPECT_EQ(m.FindFunction("NOSUCH"), -1);
  std::int32_t iif = m.FindFunction("IF");
  ASSERT_GE(iif, 0);
  // IF and IIF share one call.
  EXPECT_EQ(m.GetFunctions(iif).Call, m.GetFunctions(m.FindFunction("IIF")).Call);
  // Functions are kept sorted by name with no duplicates.
  for (std::int32_t k = 1; k < m.FunctionCount(); ++k) {
    EXPECT_LT(m.GetFunctions(k - 1).Name, m.GetFunctions(k).Name);
  }
}

TEST(TQvExpressionManager, RegistersFunctionsAndCollations) {
  // This manager is separate from the global one, which the test leaves untouched; it starts with
  // the built-in functions.
  TQvExpressionManager m;
  const std::int32_t builtins = m.FunctionCount();
  auto twice = [](std::span<const Variant> a, Variant& r, IQvStanExpressionEvaluator*) {
    r = a[0] * Variant(2);
  };
  m.AddFunction("Twice", TQvExpressionScopeKind::ckUnknown, 0, DT::dtDouble, -1, 1, 1, "N", twice);
  EXPECT_EQ(m.FunctionCount(), builtins + 1);
  // The family letters read back lower-case: "N" becomes "n".
  EXPECT_EQ(m.GetFunctions(m.FindFunction("TWICE")).ArgTypeFamiles, "n");
  try {
    // Function names must be unique regardless of case; the duplicate raises the string list's
    // error.
    m.AddFunction("twice", TQvExpressionScopeKind::ckUnknown, 0, DT::dtDouble, -1, 1, 1, "n",
                  twice);
    FAIL() << "duplicate accepted";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "String list does not allow duplicates");
  }
  auto cmp = [](const void*, std::int32_t, const void*, std::int32_t, bool) { return 0; };
  // A collation registered for ecDefault is found for UTF-16 but not for ANSI.
  m.AddCollation("Nocase", TQvEncoding::ecDefault, cmp);
  EXPECT_GE(m.FindCollation("NOCASE", TQvEncoding::ecUTF16), 0);
  EXPECT_EQ(m.FindCollation("NOCASE", TQvEncoding::ecANSI), -1);
  m.AddCollation("NoCase", TQvEncoding::ecANSI, cmp);
  EXPECT_EQ(m.CollationCount(), 1);
  m.AddSynonym("TWICE", "DOUBLE");
  EXPECT_GE(m.FindFunction("double"), 0);
  EXPECT_GE(m.FindCollation("DOUBLE", TQvEncoding::ecANSI), -1);
  // Removing the UTF-16 entry leaves the ANSI one.
  m.RemoveCollation("NOCASE", TQvEncoding::ecUTF16);
  EXPECT_EQ(m.FindCollation("NOCASE", TQvEncoding::ecUTF16), -1);
  EXPECT_GE(m.FindCollation("NOCASE", TQvEncoding::ecANSI), 0);
  m.RemoveFunction("Twice");
  EXPECT_EQ(m.FindFunction("TWICE"), -1);
}

TEST(TQvExpressionParser, IsServedByTheFactoryRegistry) {
  // The registry is set up before registering and torn down only after the inner block has
  // released the parser and the evaluator.
  InitFactories();
  RegisterExpressionParser();
  {
    auto parser = CreateStanInterface<IQvStanExpressionParser>();
    ASSERT_TRUE(parser);
    auto row = MakeRow();
    auto ev = parser->PrepareExpression(row.get(), "Qty = 3", {}, kFilter, "");
    EXPECT_TRUE(ev->EvaluateValue().ToBoolean());
    // The parser and the evaluator both report the row as their data source.
    EXPECT_EQ(parser->ParserDataSource().get(),
              static_cast<IQvStanExpressionDataSource*>(row.get()));
    EXPECT_EQ(ev->EvaluatorDataSource().get(),
              static_cast<IQvStanExpressionDataSource*>(row.get()));
    EXPECT_FALSE(ev->HandleNotification(0, 0, 0, 0));
  }
  TerminateFactories();
}

}  // namespace
}  // namespace qv
