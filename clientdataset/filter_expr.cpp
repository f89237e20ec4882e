/*
 * Turns a parsed filter expression tree into the byte block the dataset engine reads. TFilterExpr
 * creates and owns every node through NewNode; each field node's name is resolved against the
 * field list when the node is made, which may also mark the field as a dependency. GetFilterData
 * then walks the tree from a root with a Writer. The Writer appends fixed-layout nodes to one
 * buffer and strings and constant bytes to another, and node operands hold 16-bit offsets into
 * those areas. The header, node area and literal area together must therefore fit in 65535 bytes.
 * ClientDataSetFieldMap supplies the type code written into each constant node.
 */
#include "clientdataset/filter_expr.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstring>

#include "platform/db/db_error.h"
#include "platform/rtl/bcd.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/format.h"
#include "platform/rtl/sql_timestamp.h"
#include "platform/rtl/text_convert.h"

namespace qv {

namespace {

using FT = TFieldType;
using Op = TCANOperator;

// Largest value a 16-bit operand or header field can hold; offsets, sizes and the block total are
// all checked against it before being narrowed.
constexpr std::size_t kMaxOffset = 0xFFFF;
// ANSI text constants are cut to this many bytes before their terminator, and ANSI partial-compare
// lengths use the same cap so both agree.
constexpr std::size_t kMaxAnsiConstant = 255;

// Every parse and write error surfaces as a plain EDatabaseError carrying only the message.
[[noreturn]] void Raise(std::string message) {
  throw EDatabaseError(std::move(message));
}

[[noreturn]] void RaiseTooLarge() {
  Raise("Filter expression is too large (more than 65535 bytes)");
}

// ftGuid counts as ANSI text here, so its constants become zero-terminated strings written with
// the ftString code.
bool IsAnsiStringType(FT t) {
  return t == FT::ftString || t == FT::ftFixedChar || t == FT::ftGuid;
}
bool IsWideStringType(FT t) {
  return t == FT::ftWideString || t == FT::ftFixedWideChar;
}

// Uses ICU full case folding, so "Name" and "NAME" match. An ICU error is treated as no match
// rather than raised.
bool SameNameNoCase(std::u16string_view a, std::u16string_view b) {
  UErrorCode err = U_ZERO_ERROR;
  const int32_t c = u_strCaseCompare(a.data(), static_cast<int32_t>(a.size()), b.data(),
                                     static_cast<int32_t>(b.size()), U_FOLD_CASE_DEFAULT, &err);
  return U_SUCCESS(err) && c == 0;
}

// Little-endian store into bytes already allocated; it never grows the vector, so the caller must
// have sized it first. Example: 0x1234 at 6 puts 0x34 at 6 and 0x12 at 7.
void PutU16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void PutU32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Copies the value in host byte order, which is the byte order the block needs on the target.
template <class T>
void AppendRaw(std::vector<std::uint8_t>& out, const T& v) {
  std::uint8_t bytes[sizeof(T)];
  std::memcpy(bytes, &v, sizeof(T));  // x86_64 is little-endian, as the format
  out.insert(out.end(), bytes, bytes + sizeof(T));
}

}  // namespace

// Built once on first call through a function-local static, so concurrent first calls are
// initialised once. Types never set keep code 0, and several types share a code with another type.
const TFieldMap& ClientDataSetFieldMap() {
  static const TFieldMap map = [] {
    TFieldMap m{};
    auto set = [&m](FT t, std::uint16_t code) { m[static_cast<std::size_t>(t)] = code; };
    set(FT::ftString, 1);
    set(FT::ftSmallint, 5);
    set(FT::ftInteger, 6);
    set(FT::ftWord, 12);
    set(FT::ftBoolean, 4);
    set(FT::ftFloat, 7);
    set(FT::ftCurrency, 7);
    set(FT::ftBCD, 8);
    set(FT::ftDate, 2);
    set(FT::ftTime, 10);
    set(FT::ftDateTime, 11);
    set(FT::ftBytes, 9);
    set(FT::ftVarBytes, 15);
    set(FT::ftAutoInc, 6);
    // All of these large-object types share a single code.
    for (FT t : {FT::ftBlob, FT::ftMemo, FT::ftGraphic, FT::ftFmtMemo, FT::ftParadoxOle,
                 FT::ftDBaseOle, FT::ftTypedBinary, FT::ftOraBlob, FT::ftOraClob, FT::ftWideMemo})
      set(t, 3);
    set(FT::ftCursor, 17);
    set(FT::ftFixedChar, 1);
    set(FT::ftWideString, 26);
    set(FT::ftLargeint, 18);
    set(FT::ftADT, 20);
    set(FT::ftArray, 21);
    set(FT::ftReference, 22);
    set(FT::ftDataSet, 23);
    set(FT::ftGuid, 1);
    set(FT::ftTimeStamp, 24);
    set(FT::ftFMTBcd, 25);
    set(FT::ftFixedWideChar, 26);
    set(FT::ftOraTimeStamp, 24);
    set(FT::ftOraInterval, 1);
    set(FT::ftLongWord, 13);
    set(FT::ftShortint, 28);
    set(FT::ftByte, 29);
    set(FT::ftExtended, 14);
    set(FT::ftTimeStampOffset, 36);
    set(FT::ftSingle, 27);
    return m;
  }();
  return map;
}

// Only stores its arguments; no names are resolved here. Field lookup happens later, in NewNode,
// for each field node.
TFilterExpr::TFilterExpr(std::span<const TFilterField> fields, TFilterOptions options,
                         TParserOptions parse_options, std::string_view field_name,
                         std::vector<bool>* dep_fields, const TFieldMap& field_map,
                         bool unicode_enabled)
    : fields_(fields),
      options_(options),
      parser_options_(parse_options),
      field_name_(field_name),
      dep_fields_(dep_fields),
      field_map_(field_map),
      unicode_enabled_(unicode_enabled) {}

TFilterExpr::~TFilterExpr() = default;

// With poFieldNameGiven, the parsed name is ignored and field_name_ is looked up instead.
// Otherwise, with poUseOrigNames, origins are tried first and then case-insensitive names, in
// field order. The first match wins, and no match raises.
const TFilterField& TFilterExpr::FieldFromName(std::u16string_view name) {
  const TFilterField* found = nullptr;
  if (parser_options_.Contains(TParserOption::poFieldNameGiven)) {
    name = {};
    const std::u16string given = Utf8ToUtf16(field_name_);
    for (const TFilterField& f : fields_) {
      if (SameNameNoCase(Utf8ToUtf16(f.name), given)) {
        found = &f;
        break;
      }
    }
    if (found == nullptr)
      Raise(Format("Field '%s' not found", {field_name_}));
  } else {
    const std::string utf8 = Utf16ToUtf8(name);
    // Compares exact UTF-8 bytes against the part of origin after its last dot. Example: origin
    // "ORDERS.CUSTNO" matches "CUSTNO" but not "custno". Fields with an empty origin are skipped.
    if (parser_options_.Contains(TParserOption::poUseOrigNames)) {
      for (const TFilterField& f : fields_) {
        const std::size_t dot = f.origin.rfind('.');
        const std::string_view part = dot == std::string::npos
                                          ? std::string_view(f.origin)
                                          : std::string_view(f.origin).substr(dot + 1);
        if (!f.origin.empty() && part == utf8) {
          found = &f;
          break;
        }
      }
    }
    // Fallback, also taken when origin matching found nothing: the first field whose name matches
    // case-insensitively.
    for (std::size_t i = 0; found == nullptr && i < fields_.size(); ++i) {
      if (SameNameNoCase(Utf8ToUtf16(fields_[i].name), name))
        found = &fields_[i];
    }
    if (found == nullptr)
      Raise(Format("Field '%s' not found", {utf8}));
  }
  // Aggregates refuse fkCalculated fields outright; the message points the user to an internalcalc
  // field instead.
  if (parser_options_.Contains(TParserOption::poAggregate) &&
      found->kind == TFilterFieldKind::fkCalculated) {
    Raise(Format(
        "Field '%s' is not the correct type of calculated field to be used in an aggregate, use "
        "an internalcalc",
        {found->name}));
  }
  // field_no is 1-based and maps to bit field_no-1, and the vector grows on demand. Example:
  // field_no 5 with a 3-element vector resizes it to 5 and sets index 4. A field_no of 0 or less
  // marks nothing.
  if (parser_options_.Contains(TParserOption::poFieldDepend) && dep_fields_ != nullptr &&
      found->field_no >= 1) {
    const auto bit = static_cast<std::size_t>(found->field_no - 1);
    if (dep_fields_->size() <= bit)
      dep_fields_->resize(bit + 1, false);
    (*dep_fields_)[bit] = true;
  }
  return *found;
}

// Nodes live in nodes_ as unique_ptrs, so the returned raw pointers stay valid for the
// TFilterExpr's lifetime even when the vector reallocates.
TExprNode* TFilterExpr::NewNode(TExprNodeKind kind, TCANOperator op, const Variant& data,
                                TExprNode* left, TExprNode* right) {
  auto node = std::make_unique<TExprNode>();
  node->FKind = kind;
  node->FOperator = op;
  node->FData = data;
  node->FLeft = left;
  node->FRight = right;
  // Field nodes take their type and size from the resolved field. An unknown name throws here,
  // before the push, so the half-built node is freed.
  if (kind == TExprNodeKind::enField) {
    node->field = &FieldFromName(data.ToUnicodeString());
    node->FDataType = node->field->data_type;
    node->FDataSize = node->field->size;
  }
  nodes_.push_back(std::move(node));
  return nodes_.back().get();
}

// Builds field op constant. The constant is given the field's type and size so WriteConstant
// encodes it in the field's own format.
TExprNode* TFilterExpr::NewCompareNode(const TFilterField& field, TCANOperator op,
                                       const Variant& value) {
  // The field is resolved again through NewNode, so the same lookup options apply and
  // poFieldDepend marks it as a dependency.
  TExprNode* left = NewNode(TExprNodeKind::enField, Op::coNOTDEFINED, Variant::FromUtf8(field.name),
                            nullptr, nullptr);
  TExprNode* right = NewNode(TExprNodeKind::enConst, Op::coNOTDEFINED, value, nullptr, nullptr);
  right->FDataType = field.data_type;
  right->FDataSize = field.size;
  right->FScopeKind = TExprScopeKind::skConst;
  return NewNode(TExprNodeKind::enOperator, op, Variant(), left, right);
}

// ---------------------------------------------------------------------------------------------
// Writing

struct TFilterExpr::Writer {
  TFilterExpr& owner;
  // Node area; offsets returned by PutNode are relative to its start, which is placed right after
  // the header.
  std::vector<std::uint8_t> nodes;
  // Literal area; literal offsets are relative to its start, which the header records separately.
  std::vector<std::uint8_t> literals;

  // Appends a node of `operands` zeroed operands; answers its offset in the node area.
  std::uint16_t PutNode(FilterNodeClass cls, Op op, int operands) {
    // Layout is a 4-byte class, a 4-byte operator, then 2 bytes per operand, all zeroed first.
    // Example: 2 operands give 12 bytes. The size check counts the header; literals are checked as
    // a whole in GetFilterData.
    const std::size_t at = nodes.size();
    const std::size_t size = 8 + 2 * static_cast<std::size_t>(operands);
    if (at > kMaxOffset || kFilterHeaderSize + at + size > kMaxOffset)
      RaiseTooLarge();
    nodes.resize(at + size, 0);
    PutU32(nodes, at, static_cast<std::uint32_t>(cls));
    PutU32(nodes, at + 4, static_cast<std::uint32_t>(op));
    return static_cast<std::uint16_t>(at);
  }
  // Operand index is 0-based and starts after the 8-byte class and operator; values above 65535
  // raise instead of being truncated.
  void SetOperand(std::uint16_t node, int index, std::size_t value) {
    if (value > kMaxOffset)
      RaiseTooLarge();
    PutU16(nodes, node + 8 + 2 * static_cast<std::size_t>(index),
           static_cast<std::uint16_t>(value));
  }
  // Appends the bytes and answers where they start. Identical literals are stored again each time
  // rather than shared.
  std::uint16_t PutLiteral(std::span<const std::uint8_t> bytes) {
    const std::size_t at = literals.size();
    if (at > kMaxOffset || bytes.size() > kMaxOffset)
      RaiseTooLarge();
    literals.insert(literals.end(), bytes.begin(), bytes.end());
    return static_cast<std::uint16_t>(at);
  }

  // parent is the operator directly above the node; it decides whether a Boolean field becomes a
  // condition.
  std::uint16_t Write(TExprNode* node, Op parent);
  std::uint16_t WriteOperator(TExprNode* node);
  std::uint16_t WriteField(TExprNode* node, Op parent);
  std::uint16_t WriteFieldNode(const TExprNode& node, const TFilterField& field);
  std::uint16_t WriteConstant(const TExprNode& node, const Variant* text_override = nullptr);
  std::uint16_t WriteConstValue(std::uint16_t code, std::span<const std::uint8_t> value);
  std::uint16_t WriteList(const std::vector<TExprNode*>& items, Op parent);
};

std::uint16_t TFilterExpr::Writer::Write(TExprNode* node, Op parent) {
  switch (node->FKind) {
    case TExprNodeKind::enField:
      return WriteField(node, parent);
    case TExprNodeKind::enConst:
      return WriteConstant(*node);
    case TExprNodeKind::enOperator:
      return WriteOperator(node);
    // A function node holds its name as a zero-terminated ANSI literal and its arguments as a list
    // chain. Operand 1 is left 0 when there are no arguments.
    case TExprNodeKind::enFunc: {
      const std::uint16_t at = PutNode(FilterNodeClass::kFunc, Op::coFUNC2, 2);
      std::string name = Utf16ToAnsi(node->FData.ToUnicodeString());
      name.push_back('\0');
      SetOperand(at, 0,
                 PutLiteral({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()}));
      SetOperand(at, 1, node->FArgs.empty() ? 0 : WriteList(node->FArgs, Op::coFUNC2));
      return at;
    }
  }
  return 0;
}

// Only data and internalcalc fields may appear. A Boolean field at the root or directly under NOT,
// AND or OR is written as field <> false. Example: "Active and Qty > 1" writes Active as
// coNE(Active, 0).
std::uint16_t TFilterExpr::Writer::WriteField(TExprNode* node, Op parent) {
  const TFilterField& field = *node->field;
  if (field.kind != TFilterFieldKind::fkData && field.kind != TFilterFieldKind::fkInternalCalc)
    Raise(Format("Field '%s' cannot be used in a filter expression", {field.name}));
  const bool at_logic = parent == Op::coNOTDEFINED || parent == Op::coNOT || parent == Op::coAND ||
                        parent == Op::coOR;
  if (field.data_type != FT::ftBoolean || !at_logic)
    return WriteFieldNode(*node, field);
  // A Boolean field standing as a condition: field <> false.
  const std::uint16_t at = PutNode(FilterNodeClass::kBinary, Op::coNE, 2);
  SetOperand(at, 0, WriteFieldNode(*node, field));
  const std::uint8_t zero[2] = {0, 0};
  SetOperand(at, 1,
             WriteConstValue(owner.field_map_[static_cast<std::size_t>(FT::ftBoolean)], zero));
  return at;
}

std::uint16_t TFilterExpr::Writer::WriteFieldNode(const TExprNode& node,
                                                  const TFilterField& field) {
  // With poFieldNameGiven the resolved field's own name is written. Otherwise the parsed text is
  // written, as UTF-8 when unicode is enabled and as ANSI when it is not.
  std::string name;
  if (owner.parser_options_.Contains(TParserOption::poFieldNameGiven))
    name = field.name;
  else if (owner.unicode_enabled_)
    name = Utf16ToUtf8(node.FData.ToUnicodeString());
  else
    name = Utf16ToAnsi(node.FData.ToUnicodeString());
  // The name plus its terminator must fit the fixed block, and an embedded NUL would cut the name
  // short, so both are refused.
  if (name.size() >= kFilterNameBlockSize || name.find('\0') != std::string::npos)
    Raise(Format("Field name '%s' does not fit a filter expression", {field.name}));
  const std::uint16_t at = PutNode(FilterNodeClass::kField, Op::coFIELD2, 2);
  // A negative field number is written as 0.
  SetOperand(at, 0, static_cast<std::size_t>(std::max(field.field_no, 0)));
  // The bytes after the terminator are zero: the same expression always gives the same bytes.
  std::uint8_t block[kFilterNameBlockSize] = {};
  std::memcpy(block, name.data(), name.size());
  SetOperand(at, 1, PutLiteral(block));
  return at;
}

// Constant node operands are type code, byte length and literal offset. Example: an ftInteger
// constant gives 4 literal bytes with operands code, 4 and offset.
std::uint16_t TFilterExpr::Writer::WriteConstValue(std::uint16_t code,
                                                   std::span<const std::uint8_t> value) {
  const std::uint16_t at = PutNode(FilterNodeClass::kConst, Op::coCONST2, 3);
  SetOperand(at, 0, code);
  SetOperand(at, 1, value.size());
  SetOperand(at, 2, PutLiteral(value));
  return at;
}

// text_override lets a partial compare write its stripped text while keeping the node's type and
// size.
std::uint16_t TFilterExpr::Writer::WriteConstant(const TExprNode& node,
                                                 const Variant* text_override) {
  const Variant& v = text_override != nullptr ? *text_override : node.FData;
  const TFieldType type = node.FDataType;
  const TFieldMap& map = owner.field_map_;
  auto code_of = [&map](FT t) { return map[static_cast<std::size_t>(t)]; };
  std::vector<std::uint8_t> out;
  // A number written as text keeps every digit: integers read straight from the text, not
  // through a double.
  auto number = [&node, &v]() -> Variant {
    // Non-numeric literals, and numbers already using '.', pass through unchanged. Otherwise the
    // separator is swapped. Example: "3,5" with separator ',' becomes "3.5".
    if (!node.numeric_literal || node.decimal_separator == u'.')
      return v;
    std::u16string text = v.ToUnicodeString();
    std::replace(text.begin(), text.end(), node.decimal_separator, u'.');
    return Variant(std::move(text));
  };
  // Converts through Int64, checks the range, then stores 2 bytes, also for ftShortint and ftByte.
  // Example: ftShortint -5 is stored as 0xFFFB, while ftByte 300 raises.
  auto ranged = [&](std::int64_t lo, std::int64_t hi) {
    const std::int64_t x = number().ToInt64();
    if (x < lo || x > hi)
      Raise("Constant out of range");
    AppendRaw(out, static_cast<std::uint16_t>(x));
    return WriteConstValue(code_of(type), out);
  };
  switch (type) {
    case FT::ftString:
    case FT::ftFixedChar:
    case FT::ftGuid: {
      // Text longer than 255 ANSI bytes is silently cut, then zero-terminated. All three types use
      // the ftString code.
      std::string text = Utf16ToAnsi(v.ToUnicodeString());
      if (text.size() > kMaxAnsiConstant)
        text.resize(kMaxAnsiConstant);
      out.assign(text.begin(), text.end());
      out.push_back(0);
      return WriteConstValue(code_of(FT::ftString), out);
    }
    case FT::ftWideString:
    case FT::ftFixedWideChar: {
      // Written as a 2-byte byte count, then UTF-16 units, using kFilterWideStringCode rather than
      // the map. Example: "ab" gives 04 00 61 00 62 00.
      const std::u16string text = v.ToUnicodeString();
      const std::size_t bytes = 2 * text.size();
      if (bytes + 2 > kMaxOffset)
        RaiseTooLarge();
      AppendRaw(out, static_cast<std::uint16_t>(bytes));
      for (char16_t c : text)
        AppendRaw(out, static_cast<std::uint16_t>(c));
      return WriteConstValue(kFilterWideStringCode, out);
    }
    case FT::ftSmallint:
      return ranged(-32768, 32767);
    case FT::ftWord:
      return ranged(0, 65535);
    case FT::ftShortint:
      return ranged(-128, 127);
    case FT::ftByte:
      return ranged(0, 255);
    case FT::ftInteger:
    case FT::ftAutoInc:
      AppendRaw(out, number().ToInt32());
      return WriteConstValue(code_of(type), out);
    case FT::ftBoolean:
      // Stored as 2 bytes holding 1 or 0.
      AppendRaw(out, static_cast<std::uint16_t>(v.ToBoolean() ? 1 : 0));
      return WriteConstValue(code_of(FT::ftBoolean), out);
    case FT::ftFloat:
    case FT::ftCurrency:
    case FT::ftExtended:
      // All three types become an 8-byte double under the ftFloat code; ftSingle keeps 4 bytes and
      // its own code.
      AppendRaw(out, number().ToDouble());
      return WriteConstValue(code_of(FT::ftFloat), out);
    case FT::ftSingle:
      AppendRaw(out, number().ToSingle());
      return WriteConstValue(code_of(FT::ftSingle), out);
    case FT::ftBCD:
    case FT::ftFMTBcd: {
      // ftBCD is normalised to precision 32 with the field size, clamped to 0..32, as scale;
      // failure means out of range. ftFMTBcd only has its precision checked. Both are written as
      // 18 bytes under the ftBCD code.
      TBcd bcd = number().ToBcd();
      if (type == FT::ftBCD) {
        TBcd fitted;
        if (!NormalizeBcd(bcd, fitted, 32, std::clamp(node.FDataSize, 0, 32)))
          Raise("Constant out of range");
        bcd = fitted;
      } else if (BcdPrecision(bcd) > 32) {
        // The 18 bytes hold 32 digits: more would be cut off silently.
        Raise("Constant out of range");
      }
      std::uint8_t bytes[kBcdBytes];
      BcdToBytes(bcd, bytes);
      out.assign(bytes, bytes + 18);
      return WriteConstValue(code_of(FT::ftBCD), out);
    }
    case FT::ftLargeint:
    case FT::ftLongWord:
      // Both are written as 8-byte Int64.
      AppendRaw(out, number().ToInt64());
      return WriteConstValue(code_of(type), out);
    case FT::ftDate:
      // Date keeps only the timestamp's Date part, Time only its Time part, and DateTime the total
      // milliseconds as a double.
      AppendRaw(out, DateTimeToTimeStamp(v.ToDateTime()).Date);
      return WriteConstValue(code_of(FT::ftDate), out);
    case FT::ftTime:
      AppendRaw(out, DateTimeToTimeStamp(v.ToDateTime()).Time);
      return WriteConstValue(code_of(FT::ftTime), out);
    case FT::ftDateTime:
      AppendRaw(out, static_cast<double>(TimeStampToMSecs(DateTimeToTimeStamp(v.ToDateTime()))));
      return WriteConstValue(code_of(FT::ftDateTime), out);
    case FT::ftTimeStamp:
    case FT::ftTimeStampOffset: {
      // SQL timestamps keep their fixed byte form for both types, each with its own code.
      std::uint8_t bytes[kSQLTimeStampBytes];
      SQLTimeStampToBytes(v.ToSQLTimeStamp(), bytes);
      out.assign(bytes, bytes + kSQLTimeStampBytes);
      return WriteConstValue(code_of(type), out);
    }
    default:
      Raise(Format("Constant is not correct type %s", {VarToStr(v)}));
  }
}

// Requires at least one item. Elements are chained: operand 0 is the item and operand 1 the next
// element, and the last element's next stays 0 from PutNode's zeroing. Example: for items A and B
// the order is elem1, A's nodes, B's nodes, elem2, with elem1's next set to elem2.
std::uint16_t TFilterExpr::Writer::WriteList(const std::vector<TExprNode*>& items, Op parent) {
  // The first element node comes before the first item; every further item comes before its
  // own element node.
  const std::uint16_t first = PutNode(FilterNodeClass::kListElem, Op::coLISTELEM2, 2);
  SetOperand(first, 0, Write(items[0], parent));
  std::uint16_t prev = first;
  for (std::size_t i = 1; i < items.size(); ++i) {
    const std::uint16_t item = Write(items[i], parent);
    const std::uint16_t elem = PutNode(FilterNodeClass::kListElem, Op::coLISTELEM2, 2);
    SetOperand(elem, 0, item);
    SetOperand(prev, 1, elem);
    prev = elem;
  }
  return first;
}

std::uint16_t TFilterExpr::Writer::WriteOperator(TExprNode* node) {
  Op op = node->FOperator;
  switch (op) {
    // Unary operators pass themselves as parent, so a Boolean field under NOT becomes field <>
    // false.
    case Op::coISBLANK:
    case Op::coNOTBLANK:
    case Op::coNOT: {
      const std::uint16_t at = PutNode(FilterNodeClass::kUnary, op, 1);
      SetOperand(at, 0, Write(node->FLeft, op));
      return at;
    }
    // IN writes its left side, then the candidates as a list chain.
    case Op::coIN: {
      const std::uint16_t at = PutNode(FilterNodeClass::kBinary, Op::coIN, 2);
      SetOperand(at, 0, Write(node->FLeft, Op::coIN));
      SetOperand(at, 1, WriteList(node->FArgs, Op::coIN));
      return at;
    }
    default:
      break;
  }
  TExprNode* left = node->FLeft;
  TExprNode* right = node->FRight;
  // Relies on coEQ through coLE being contiguous in TCANOperator. A constant compared against a
  // field is mirrored so the field comes first. Example: 5 < Qty becomes Qty > 5, while = and <>
  // only swap sides.
  const bool ordering = op >= Op::coEQ && op <= Op::coLE;
  if (ordering && right->FKind == TExprNodeKind::enField && left->FKind != TExprNodeKind::enField) {
    std::swap(left, right);
    switch (op) {
      case Op::coGT:
        op = Op::coLT;
        break;
      case Op::coLT:
        op = Op::coGT;
        break;
      case Op::coGE:
        op = Op::coLE;
        break;
      case Op::coLE:
        op = Op::coGE;
        break;
      default:
        break;
    }
  }
  if (left->FKind == TExprNodeKind::enField && right->FKind == TExprNodeKind::enConst &&
      (op == Op::coEQ || op == Op::coNE || op == Op::coLIKE)) {
    // Comparing to NULL becomes a blank test. Example: Name = NULL becomes ISBLANK(Name) and Name
    // <> NULL becomes NOTBLANK(Name); LIKE NULL raises.
    if (right->FData.IsNull()) {
      if (op == Op::coLIKE)
        Raise("NULL only allowed with '=' and '<>'");
      const std::uint16_t at =
          PutNode(FilterNodeClass::kUnary, op == Op::coEQ ? Op::coISBLANK : Op::coNOTBLANK, 1);
      SetOperand(at, 0, Write(left, op));
      return at;
    }
    const bool ansi = IsAnsiStringType(right->FDataType);
    if (ansi || IsWideStringType(right->FDataType)) {
      std::u16string text = right->FData.ToUnicodeString();
      if (!text.empty()) {
        std::size_t partial = 0;
        // A trailing '*' means a prefix match unless the node is already marked partial, the
        // option forbids it, or the text is shorter than 2. Example: ANSI "Sm*" becomes "Sm" with
        // partial 2; the wide count is in UTF-16 units.
        if (!right->FPartial && !owner.options_.Contains(TFilterOption::foNoPartialCompare) &&
            text.size() >= 2 && text.back() == u'*') {
          text.pop_back();
          partial = ansi ? std::min(Utf16ToAnsi(text).size(), kMaxAnsiConstant) : text.size();
        }
        const bool no_case = owner.options_.Contains(TFilterOption::foCaseInsensitive);
        // A compare node is used only for case-insensitive or partial matches. Otherwise the plain
        // binary node below is written, with any '*' kept as text.
        if (no_case || partial != 0) {
          const std::uint16_t at = PutNode(FilterNodeClass::kCompare, op, 4);
          SetOperand(at, 0, no_case ? 1 : 0);
          SetOperand(at, 1, partial);
          SetOperand(at, 2, Write(left, op));
          const Variant stripped(std::move(text));
          SetOperand(at, 3, WriteConstant(*right, &stripped));
          return at;
        }
      }
    }
  }
  // The general case: a binary node whose children are written with op as their parent.
  const std::uint16_t at = PutNode(FilterNodeClass::kBinary, op, 2);
  SetOperand(at, 0, Write(left, op));
  SetOperand(at, 1, Write(right, op));
  return at;
}

// The tree is written first so the area sizes are known before the header is filled. Example: with
// header size H, 20 node bytes and 30 literal bytes, the literal start is H+20 and the total is
// H+50.
TExprData TFilterExpr::GetFilterData(TExprNode* root) {
  Writer w{*this, {}, {}};
  w.Write(root, Op::coNOTDEFINED);
  const std::size_t literal_start = kFilterHeaderSize + w.nodes.size();
  const std::size_t total = literal_start + w.literals.size();
  if (total > kMaxOffset)
    RaiseTooLarge();
  TExprData data(kFilterHeaderSize, 0);
  PutU16(data, DS_FH_VERSION, DS_FILTER_VERSION);
  PutU16(data, DS_FH_SIZE, static_cast<std::uint16_t>(total));
  PutU16(data, DS_FH_RESERVED, 0xFFFF);
  PutU16(data, DS_FH_NODE_START, static_cast<std::uint16_t>(kFilterHeaderSize));
  PutU16(data, DS_FH_LITERAL_START, static_cast<std::uint16_t>(literal_start));
  data.insert(data.end(), w.nodes.begin(), w.nodes.end());
  data.insert(data.end(), w.literals.begin(), w.literals.end());
  return data;
}

}  // namespace qv
