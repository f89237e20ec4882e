#pragma once
// The filter expression builder: reads a filter text against a dataset's fields and writes the
// binary expression tree that the external dataset engine evaluates (filters, Locate and Lookup
// searches, aggregates, constraints and default expressions).
//
//   TFieldMap map = ClientDataSetFieldMap();
//   std::vector<TFilterField> fields = {{"Company", TFieldType::ftString, 30, 2}};
//   TExprParser parser(fields, "[Company]='Larkmoor'", {TFilterOption::foNoPartialCompare}, {},
//                      "", nullptr, map, true);
//   engine.SeekByFilter(parser.FilterData().data(), parser.DataSize());
//
// Binary layout: the filter expressions of ds_abi.h (DS_FILTER_*, DS_NODE_*, DS_OP_*).
//
// Ownership: TFilterExpr owns every node it made (TExprNode pointers stay valid until it is
// destroyed); TExprParser owns its TFilterExpr and the written expression. The field list is
// borrowed: it must outlive the parser.
//
// Errors raise EDatabaseError with the message alone. An expression whose areas would pass
// 65535 bytes, and a field name whose encoded form does not fit the 257-byte name block, raise
// too, instead of writing offsets that wrap.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dsengine/ds_abi.h"
#include "platform/db/dataset.h"
#include "platform/rtl/variant.h"
#include "support/enum_set.h"
#include "support/options_field_type.h"

namespace qv {

// TFilterOption and TFilterOptions are the dataset framework's (platform/db/dataset.h).

enum class TParserOption : std::uint8_t {
  poExtSyntax,       // arithmetic and functions allowed
  poAggregate,       // the expression must be an aggregate
  poDefaultExpr,     // a default value for the field named by the field name
  poUseOrigNames,    // names are matched against the fields' origin
  poFieldNameGiven,  // field nodes carry the given field's own name
  poFieldDepend,     // record the fields used in the dependency set
};
using TParserOptions = EnumSet<TParserOption>;

// The operators, with the values written into the binary expression (ds_abi.h).
enum class TCANOperator : std::uint32_t {
  coNOTDEFINED = DS_OP_NOTDEFINED,
  coISBLANK = DS_OP_ISBLANK,
  coNOTBLANK = DS_OP_NOTBLANK,
  coEQ = DS_OP_EQ,
  coNE = DS_OP_NE,
  coGT = DS_OP_GT,
  coLT = DS_OP_LT,
  coGE = DS_OP_GE,
  coLE = DS_OP_LE,
  coNOT = DS_OP_NOT,
  coAND = DS_OP_AND,
  coOR = DS_OP_OR,
  coTUPLE2 = DS_OP_TUPLE2,
  coFIELD2 = DS_OP_FIELD2,
  coCONST2 = DS_OP_CONST2,
  coMINUS = DS_OP_MINUS,
  coADD = DS_OP_ADD,
  coSUB = DS_OP_SUB,
  coMUL = DS_OP_MUL,
  coDIV = DS_OP_DIV,
  coMOD = DS_OP_MOD,
  coREM = DS_OP_REM,
  coSUM = DS_OP_SUM,
  coCOUNT = DS_OP_COUNT,
  coMIN = DS_OP_MIN,
  coMAX = DS_OP_MAX,
  coAVG = DS_OP_AVG,
  coCONT = DS_OP_CONT,
  coUDF2 = DS_OP_UDF2,
  coCONTINUE2 = DS_OP_CONTINUE2,
  coLIKE = DS_OP_LIKE,
  coIN = DS_OP_IN,
  coLIST2 = DS_OP_LIST2,
  coUPPER = DS_OP_UPPER,
  coLOWER = DS_OP_LOWER,
  coFUNC2 = DS_OP_FUNC2,
  coLISTELEM2 = DS_OP_LISTELEM2,
  coASSIGN = DS_OP_ASSIGN,
};

// The node classes of the binary expression; ds_abi.h gives their operands.
enum class FilterNodeClass : std::uint32_t {
  kUnary = DS_NODE_UNARY,
  kBinary = DS_NODE_BINARY,
  kCompare = DS_NODE_COMPARE,
  kField = DS_NODE_FIELD,
  kConst = DS_NODE_CONST,
  kFunc = DS_NODE_FUNC,
  kListElem = DS_NODE_LIST_ELEM,
};

inline constexpr std::size_t kFilterHeaderSize = DS_FILTER_HEADER_SIZE;
inline constexpr std::size_t kFilterNameBlockSize = DS_FILTER_NAME_BLOCK_SIZE;
// The engine type code of wide-string constants.
inline constexpr std::uint16_t kFilterWideStringCode = DS_TYPE_WIDESTRING_BYTES;

enum class TExprNodeKind : std::uint8_t { enField, enConst, enOperator, enFunc };
enum class TExprScopeKind : std::uint8_t { skField, skAgg, skConst };

enum class TExprToken : std::uint8_t {
  etEnd,
  etSymbol,
  etName,
  etLiteral,
  etLParen,
  etRParen,
  etEQ,
  etNE,
  etGE,
  etLE,
  etGT,
  etLT,
  etADD,
  etSUB,
  etMUL,
  etDIV,
  etComma,
  etLIKE,
  etISNULL,
  etISNOTNULL,
  etIN,
};

// The binary expression.
using TExprData = std::vector<std::uint8_t>;

// For each field type (indexed by its ordinal), the engine type code written for constants of
// that type.
using TFieldMap = std::array<std::uint16_t, kFieldTypeCount>;
// The map the client dataset passes.
const TFieldMap& ClientDataSetFieldMap();

// What a filter needs to know about one field of the dataset.
enum class TFilterFieldKind : std::uint8_t {
  fkData,
  fkCalculated,
  fkLookup,
  fkInternalCalc,
  fkAggregate,
};
struct TFilterField {
  std::string name;  // UTF-8
  TFieldType data_type = TFieldType::ftUnknown;
  std::int32_t size = 0;
  std::int32_t field_no = 0;  // 1-based, as the engine numbers its fields
  TFilterFieldKind kind = TFilterFieldKind::fkData;
  std::string origin;  // "database.table.field", any part may be empty
};

// One node of the tree. Made only by TFilterExpr::NewNode, which owns it.
struct TExprNode {
  TExprNodeKind FKind = TExprNodeKind::enConst;
  bool FPartial = false;
  TCANOperator FOperator = TCANOperator::coNOTDEFINED;
  // The field name of a field node (as written), the value of a constant (a literal keeps
  // its text, also a number: it is converted when written with its final type), the name of
  // a function.
  Variant FData;
  TExprNode* FLeft = nullptr;
  TExprNode* FRight = nullptr;
  TFieldType FDataType = TFieldType::ftUnknown;
  std::int32_t FDataSize = 0;
  std::vector<TExprNode*> FArgs;  // function arguments or the values of IN
  TExprScopeKind FScopeKind = TExprScopeKind::skField;
  bool numeric_literal = false;         // FData is the text of a number ...
  char16_t decimal_separator = u'.';    // ... written with this decimal separator
  const TFilterField* field = nullptr;  // a field node's field
};

// The tree builder: makes nodes and writes the binary expression.
class TFilterExpr {
 public:
  // `dep_fields`, when given, receives bit (field number - 1) of each field used (with
  // poFieldDepend); it grows as needed.
  TFilterExpr(std::span<const TFilterField> fields, TFilterOptions options,
              TParserOptions parse_options, std::string_view field_name,
              std::vector<bool>* dep_fields, const TFieldMap& field_map, bool unicode_enabled);
  TFilterExpr(const TFilterExpr&) = delete;
  TFilterExpr& operator=(const TFilterExpr&) = delete;
  ~TFilterExpr();

  // Makes a node and keeps it. A field node (enField) finds its field by the name in `data`
  // and takes its type and size; raises "Field '%s' not found" when there is none.
  TExprNode* NewNode(TExprNodeKind kind, TCANOperator op, const Variant& data, TExprNode* left,
                     TExprNode* right);
  // A field compared with a constant of the field's type and size.
  TExprNode* NewCompareNode(const TFilterField& field, TCANOperator op, const Variant& value);
  // Writes the binary expression of the tree under `root`.
  TExprData GetFilterData(TExprNode* root);

  // The field a name refers to under the parser options; raises "Field '%s' not found".
  const TFilterField& FieldFromName(std::u16string_view name);

  TParserOptions ParserOptions() const { return parser_options_; }
  const std::string& FieldName() const { return field_name_; }

 private:
  struct Writer;

  std::span<const TFilterField> fields_;
  TFilterOptions options_;
  TParserOptions parser_options_;
  std::string field_name_;
  std::vector<bool>* dep_fields_;
  TFieldMap field_map_;
  bool unicode_enabled_;
  std::vector<std::unique_ptr<TExprNode>> nodes_;
};

// Reads a filter text and builds its binary expression. Reusable through SetExprParams.
class TExprParser {
 public:
  // `text` is UTF-8; `decimal_separator` is the one numbers are written with. Parses `text`
  // when it is not empty.
  TExprParser(std::span<const TFilterField> fields, std::string_view text, TFilterOptions options,
              TParserOptions parser_options, std::string_view field_name,
              std::vector<bool>* dep_fields, const TFieldMap& field_map, bool unicode_enabled,
              char16_t decimal_separator = u'.');
  TExprParser(const TExprParser&) = delete;
  TExprParser& operator=(const TExprParser&) = delete;
  ~TExprParser();

  // Parses `text` with a new tree builder for these options and stores its binary expression.
  void SetExprParams(std::string_view text, TFilterOptions options, TParserOptions parser_options,
                     std::string_view field_name);

  const TExprData& FilterData() const { return FFilterData; }
  std::int32_t DataSize() const { return static_cast<std::int32_t>(FFilterData.size()); }

 private:
  struct Reader;

  std::span<const TFilterField> fields_;
  std::vector<bool>* dep_fields_;
  TFieldMap field_map_;
  bool unicode_enabled_;
  char16_t decimal_separator_;
  std::u16string FStrTrue = u"True";
  std::u16string FStrFalse = u"False";
  std::unique_ptr<TFilterExpr> FFilter;
  TExprData FFilterData;
};

}  // namespace qv
