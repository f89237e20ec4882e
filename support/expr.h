#pragma once
// The expression engine: turns an expression text (a filter condition, a calculated column's
// formula, a sort key, an aggregate) into a prepared tree, checks its types, and evaluates it
// on demand against a data source that supplies named values.
//
// The engine knows nothing of tables. Its user implements IQvStanExpressionDataSource; the
// parser, obtained through the factory registry, prepares a text against it once, and the
// evaluator it answers is evaluated per row without parsing or name lookups again:
//
//   RegisterExpressionParser();  // once at start-up, after InitFactories()
//   IntfPtr<IQvStanExpressionParser> parser = CreateStanInterface<IQvStanExpressionParser>();
//   IntfPtr<IQvStanExpressionEvaluator> ev = parser->PrepareExpression(
//       source, "Company = 'Larkmoor'", {}, {TQvParserOption::poCheck}, "");
//   for (each row) { source->SetCurrentPosition(row); if (ev->EvaluateValue().ToBoolean()) ... }
//
// Failures raise EQvException with the layers "Stan", "Eval" and the codes 100-118; a failure
// inside evaluation that is not an EQvException is raised as code 118 with its message.
//
// Thread safety: a prepared expression keeps per-node argument buffers, so one expression is
// evaluated by one thread at a time. The function registry is shared; change it only while
// no expression is being prepared.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/enum_set.h"
#include "platform/rtl/intf.h"
#include "platform/rtl/variant.h"
#include "support/data_type.h"

namespace qv {

enum class TQvParserOption : std::uint8_t {
  poCheck,           // a condition: the result must be Boolean
  poAggregate,       // the result must be an aggregate value
  poDefaultExpr,     // a value of any type (with a fixed column: assigned to that column)
  poFieldNameGiven,  // variables are resolved by the fixed column name first
};
using TQvParserOptions = EnumSet<TQvParserOption>;

enum class TQvExpressionScopeKind : std::uint8_t {
  ckUnknown,
  ckField,  // varies by row
  ckAgg,    // an aggregate value
  ckConst,  // constant
};

enum class TQvAggregateKind : std::uint8_t { akSum, akAvg, akCount, akMin, akMax, akFirst, akLast };

enum class TQvEncoding : std::uint8_t { ecDefault, ecUTF8, ecUTF16, ecANSI };

// What a typed read of a variable found.
enum class ExprVarRead : std::uint8_t {
  kNull,         // the variable is null
  kValue,        // the view holds the value
  kUnsupported,  // the source cannot read it that way; use ReadVar
};

// The source of the named values an expression reads and writes (a table row, an aggregate
// group). Implemented by the engine's user.
class IQvStanExpressionDataSource : public IInterface {
 public:
  static constexpr TGUID IID = {
      0x3E9B315B, 0xF456, 0x4175, {0xA8, 0x64, 0xB2, 0x57, 0x3C, 0x4A, 0x20, 0x08}};

  // Index of the variable `name`, -1 when there is none.
  virtual std::int32_t VarIndexOf(std::string_view name) = 0;
  virtual TQvDataType VarDataTypeOf(std::int32_t index) = 0;
  virtual TQvExpressionScopeKind VarScopeOf(std::int32_t index) = 0;
  virtual Variant ReadVar(std::int32_t index) = 0;
  virtual void WriteVar(std::int32_t index, const Variant& value) = 0;
  // The current value of the evaluator's aggregate number `index`.
  virtual Variant SubAggregateValueOf(std::int32_t index) = 0;
  // The current row, as an opaque pointer.
  virtual void* CurrentPosition() = 0;
  virtual void SetCurrentPosition(void* position) = 0;
  virtual std::int32_t RowNumber() = 0;
  virtual std::string DatabaseName() = 0;
  virtual std::string UserName() = 0;

  // Typed reads for the evaluator's fast paths (a variable compared with a constant).
  // A source that can, points `out` at the variable's characters in the current row: ANSI
  // bytes for ReadVarAnsi, UTF-16 for ReadVarWide. The view stays valid until the row or
  // position changes. The defaults answer kUnsupported, and the evaluator then uses ReadVar.
  virtual ExprVarRead ReadVarAnsi(std::int32_t /*index*/, std::string_view& /*out*/) {
    return ExprVarRead::kUnsupported;
  }
  virtual ExprVarRead ReadVarWide(std::int32_t /*index*/, std::u16string_view& /*out*/) {
    return ExprVarRead::kUnsupported;
  }
  // A variable of an integer or floating-point type (dtSByte .. dtExtended) as a number.
  virtual ExprVarRead ReadVarNumber(std::int32_t /*index*/, long double& /*out*/) {
    return ExprVarRead::kUnsupported;
  }

 protected:
  ~IQvStanExpressionDataSource() = default;
};

// A prepared expression.
class IQvStanExpressionEvaluator : public IInterface {
 public:
  static constexpr TGUID IID = {
      0x3E9B315B, 0xF456, 0x4175, {0xA8, 0x64, 0xB2, 0x57, 0x3C, 0x4A, 0x20, 0x10}};

  // The number of aggregate function calls in the expression, in the order they were parsed.
  virtual std::int32_t SubAggregateCount() = 0;
  // REQUIRES: 0 <= index < SubAggregateCount().
  virtual TQvAggregateKind SubAggregateKindOf(std::int32_t index) = 0;
  virtual IntfPtr<IQvStanExpressionDataSource> EvaluatorDataSource() = 0;
  // The type of the whole expression as far as known at preparation (dtUnknown otherwise).
  virtual TQvDataType ResultDataType() = 0;
  // Whether a change notification (kind, reason and the two parameters of the engine's
  // notification record) affects the prepared expression. This engine answers false.
  virtual bool HandleNotification(std::int32_t kind, std::int32_t reason, std::intptr_t param1,
                                  std::intptr_t param2) = 0;
  // The value of the whole expression for the data source's current position.
  virtual Variant EvaluateValue() = 0;
  // The value of aggregate `index`'s first argument for the current row, or the string "*"
  // when the aggregate has none (COUNT(*)). REQUIRES: 0 <= index < SubAggregateCount().
  virtual Variant EvaluateSubAggregateArg(std::int32_t index) = 0;
  // The data source's index of the variable that aggregate `index`'s argument is, when the
  // argument is a plain variable; -2 when it has no argument (COUNT(*)); -1 otherwise. Lets the
  // aggregates read a column's values typed instead of evaluating the argument per row.
  // REQUIRES: 0 <= index < SubAggregateCount().
  virtual std::int32_t SubAggregateArgVar(std::int32_t /*index*/) { return -1; }

 protected:
  ~IQvStanExpressionEvaluator() = default;
};

// Prepares expression texts. Obtained from the factory registry.
class IQvStanExpressionParser : public IInterface {
 public:
  static constexpr TGUID IID = {
      0x3E9B315B, 0xF456, 0x4175, {0xA8, 0x64, 0xB2, 0x57, 0x3C, 0x4A, 0x20, 0x09}};

  // The data source of the last preparation.
  virtual IntfPtr<IQvStanExpressionDataSource> ParserDataSource() = 0;
  // Parses `text`, checks it and answers the prepared expression. `fixed_column_name` names
  // the column a poDefaultExpr value is assigned to (may be empty). Raises EQvException on
  // any error, leaving nothing behind.
  virtual IntfPtr<IQvStanExpressionEvaluator> PrepareExpression(
      IQvStanExpressionDataSource* data_source, std::string_view text, TQvExpressionOptions options,
      TQvParserOptions parser_options, std::string_view fixed_column_name) = 0;

 protected:
  ~IQvStanExpressionParser() = default;
};

// The routine of a registered function: the evaluated arguments and the result. Functions of
// scope ckField also receive the evaluator (null otherwise).
using TQvExpressionCall = void (*)(std::span<const Variant> args, Variant& result,
                                   IQvStanExpressionEvaluator* evaluator);

// One registered function.
struct TQvExpressionFunctionDesc {
  std::string Name;                                                      // upper case
  TQvExpressionScopeKind ScopeKind = TQvExpressionScopeKind::ckUnknown;  // ckUnknown: from arg
  std::int32_t ScopeKindArg = 0;
  TQvDataType DataType = TQvDataType::dtUnknown;  // dtUnknown: from argument DataTypeArg
  std::int32_t DataTypeArg = -1;                  // -1: none
  std::int32_t ArgMin = 0;
  std::int32_t ArgMax = 0;
  // A letter per argument, lower case: s string, i integer, d date, n number, b boolean, *
  // any. Recorded, not checked.
  std::string ArgTypeFamiles;
  TQvExpressionCall Call = nullptr;
};

// Compares two strings of one encoding (lengths in code units); answers <0, 0 or >0.
using TQvExpressionCompare = int (*)(const void* s1, std::int32_t len1, const void* s2,
                                     std::int32_t len2, bool no_case);

// A named string comparison with one routine per encoding.
struct TQvExpressionCollation {
  std::string Name;  // upper case
  TQvExpressionCompare Calls[4] = {};

  // The routine for `encoding` (ecDefault reads as ecUTF16); null when there is none.
  TQvExpressionCompare GetCall(TQvEncoding encoding) const;
};

// The process-wide registry of functions and collations, each kept sorted by upper-case
// name. Created on first use with the built-in functions.
class TQvExpressionManager {
 public:
  TQvExpressionManager();
  TQvExpressionManager(const TQvExpressionManager&) = delete;
  TQvExpressionManager& operator=(const TQvExpressionManager&) = delete;

  // Adds a function; the name is stored in upper case and the families in lower case. A
  // name already registered raises Exception "String list does not allow duplicates".
  void AddFunction(std::string_view name, TQvExpressionScopeKind scope_kind,
                   std::int32_t scope_kind_arg, TQvDataType data_type, std::int32_t data_type_arg,
                   std::int32_t arg_min, std::int32_t arg_max, std::string_view arg_type_families,
                   TQvExpressionCall call);
  void RemoveFunction(std::string_view name);
  // Index of the function `name` (any case), -1 when there is none.
  std::int32_t FindFunction(std::string_view name) const;
  // REQUIRES: 0 <= index < FunctionCount(). The reference stays valid while the function
  // stays registered.
  const TQvExpressionFunctionDesc& GetFunctions(std::int32_t index) const;
  std::int32_t FunctionCount() const { return static_cast<std::int32_t>(functions_.size()); }
  // Registers the function `name` a second time as `synonym`, with its collations.
  void AddSynonym(std::string_view name, std::string_view synonym);

  // Sets the routine of collation `name` for `encoding`, adding the collation when new.
  void AddCollation(std::string_view name, TQvEncoding encoding, TQvExpressionCompare call);
  void RemoveCollation(std::string_view name, TQvEncoding encoding);
  // Index of collation `name`, -1 when missing or without a routine for `encoding`.
  std::int32_t FindCollation(std::string_view name, TQvEncoding encoding) const;
  const TQvExpressionCollation& GetCollations(std::int32_t index) const;
  std::int32_t CollationCount() const { return static_cast<std::int32_t>(collations_.size()); }

 private:
  std::vector<std::unique_ptr<TQvExpressionFunctionDesc>> functions_;  // sorted by Name
  std::vector<std::unique_ptr<TQvExpressionCollation>> collations_;    // sorted by Name
};

// The process-wide manager, created with the built-in functions on first use.
TQvExpressionManager& ExpressionManager();

// Registers the expression parser with the factory registry for IQvStanExpressionParser, with
// no provider name. REQUIRES: the registry exists (InitFactories).
void RegisterExpressionParser();

}  // namespace qv
