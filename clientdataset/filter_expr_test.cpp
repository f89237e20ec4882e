/*
 * Tests the filter builder end to end. Each test parses a text through TExprParser against one
 * fixed field list, then reads the written binary expression back with the small Expr reader. It
 * compares node classes, operators, operands and constant bytes with values worked out by hand.
 * The error tests catch the exception and compare its message text exactly, so changing any
 * message wording breaks them.
 */
#include "clientdataset/filter_expr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/db/db_error.h"
#include "platform/rtl/date_time.h"

namespace qv {
namespace {

using FT = TFieldType;
using PO = TParserOption;
using FO = TFilterOption;

// Builds a field with an empty origin; the kind defaults to a plain data field.
TFilterField F(std::string name, FT type, std::int32_t size, std::int32_t no,
               TFilterFieldKind kind = TFilterFieldKind::fkData) {
  TFilterField f;
  f.name = std::move(name);
  f.data_type = type;
  f.size = size;
  f.field_no = no;
  f.kind = kind;
  return f;
}

const std::vector<TFilterField>& Fields() {
  // Field numbers are 1-based and follow list order, so bit (number - 1) in a dependency vector
  // points back here. Calc is the only calculated field, and Notes (memo) and Raw (bytes) are the
  // types a comparison rejects.
  static const std::vector<TFilterField> fields = {
      F("Id", FT::ftLargeint, 0, 1),
      F("Company", FT::ftString, 30, 2),
      F("Contact", FT::ftString, 30, 3),
      F("Qty", FT::ftInteger, 0, 4),
      F("Active", FT::ftBoolean, 0, 5),
      F("Name", FT::ftWideString, 20, 6),
      F("Born", FT::ftDate, 0, 7),
      F("Small", FT::ftSmallint, 0, 8),
      F("Notes", FT::ftMemo, 0, 9),
      F("Price", FT::ftFloat, 0, 10),
      F("Calc", FT::ftInteger, 0, 11, TFilterFieldKind::fkCalculated),
      F("Raw", FT::ftBytes, 4, 12),
      F("Amount", FT::ftBCD, 2, 13),
  };
  return fields;
}

// The default foNoPartialCompare keeps a trailing star literal. There is no field name and no
// dependency vector, and unicode is on. The data is copied out before the parser is destroyed.
TExprData Build(std::string_view text, TFilterOptions options = {FO::foNoPartialCompare},
                TParserOptions parser_options = {}, char16_t separator = u'.') {
  TExprParser parser(Fields(), text, options, parser_options, "", nullptr, ClientDataSetFieldMap(),
                     true, separator);
  return parser.FilterData();
}

// The argument order differs from Build: parser options come before filter options. Returns "(no
// error)" when the text builds.
std::string BuildError(std::string_view text, TParserOptions parser_options = {},
                       TFilterOptions options = {FO::foNoPartialCompare}) {
  try {
    Build(text, options, parser_options);
  } catch (const EDatabaseError& e) {
    return e.what();
  }
  return "(no error)";
}

// Little readers over a written expression.
struct Expr {
  // Only a reference is held, so the data must outlive the reader. Bytes are read little-endian
  // through at(), so an offset past the end throws instead of reading beyond the buffer.
  const TExprData& d;
  std::uint16_t U16(std::size_t at) const {
    return static_cast<std::uint16_t>(d.at(at) | (d.at(at + 1) << 8));
  }
  std::uint32_t U32(std::size_t at) const { return U16(at) | (std::uint32_t{U16(at + 2)} << 16); }
  // The literal area starts at the offset stored at byte 8. Node offsets are counted from byte 10.
  std::size_t LiteralStart() const { return U16(8); }
  // Class, operator and operands of the node at node offset `node`.
  std::uint32_t Class(std::size_t node) const { return U32(10 + node); }
  std::uint32_t Operator(std::size_t node) const { return U32(14 + node); }
  // Operand i is the i-th 16-bit value after the node's 32-bit class and 32-bit operator, so it
  // sits 8 + 2i bytes into the node.
  std::uint16_t Operand(std::size_t node, int i) const { return U16(18 + node + 2 * i); }
  const std::uint8_t* Literal(std::size_t offset) const { return &d.at(LiteralStart() + offset); }
  // The value bytes of the constant node at `node`.
  std::vector<std::uint8_t> ConstBytes(std::size_t node) const {
    // For a constant node, operand 1 is the value size and operand 2 is its literal offset;
    // operand 0 is read as the type code.
    const std::uint8_t* p = Literal(Operand(node, 2));
    return {p, p + Operand(node, 1)};
  }
};

// The engine values are written out as plain numbers, so the tests check the binary values and not
// one enum against another.
constexpr std::uint32_t kUnary = 1, kBinary = 2, kCompare = 3, kField = 4, kConst = 5, kFunc = 10,
                        kListElem = 11;
constexpr std::uint32_t coISBLANK = 1, coEQ = 3, coNE = 4, coLT = 6, coNOT = 9, coOR = 11,
                        coFIELD2 = 13, coCONST2 = 14, coSUB = 17, coLIKE = 30, coIN = 31,
                        coFUNC2 = 35, coLISTELEM2 = 36;

TEST(TFilterExpr, LocateTextGivesTheGoldenBytes) {
  const TExprData d = Build("[Company]='Larkmoor'");
  std::vector<std::uint8_t> want;
  auto u16 = [&want](std::uint16_t v) {
    want.push_back(static_cast<std::uint8_t>(v));
    want.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  auto u32 = [&](std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v));
    u16(static_cast<std::uint16_t>(v >> 16));
  };
  // Header: total size 314, the node area at 10, and the literal area at 48 = 10 + 12 (binary) +
  // 12 (field) + 14 (constant). The binary node's operands 12 and 24 are its children's node
  // offsets. The field node carries field number 2 and literal offset 0. The constant has type
  // code 1 and 9 bytes at literal offset 257, just behind the 257-byte name block.
  u16(2), u16(314), u16(0xFFFF), u16(10), u16(48);
  u32(kBinary), u32(coEQ), u16(12), u16(24);
  u32(kField), u32(coFIELD2), u16(2), u16(0);
  u32(kConst), u32(coCONST2), u16(1), u16(9), u16(257);
  std::string name = "Company";
  name.resize(257, '\0');
  want.insert(want.end(), name.begin(), name.end());
  // Eight characters plus a NUL terminator give the constant's 9 bytes.
  const std::string value("Larkmoor\0", 9);
  want.insert(want.end(), value.begin(), value.end());
  ASSERT_EQ(want.size(), 314u);
  EXPECT_EQ(d, want);
}

TEST(TFilterExpr, CaseAndPartialOptionsWriteACompareNode) {
  // Case-insensitive comparing writes a compare node, which is 4 bytes longer than a binary node
  // (318 against 314). Its operands are the case flag 1, partial length 0, and the children at 16
  // and 28.
  const TExprData no_case =
      Build("[Company]='Larkmoor'", {FO::foCaseInsensitive, FO::foNoPartialCompare});
  const Expr e{no_case};
  EXPECT_EQ(no_case.size(), 318u);
  EXPECT_EQ(e.Class(0), kCompare);
  EXPECT_EQ(e.Operator(0), coEQ);
  EXPECT_EQ(e.Operand(0, 0), 1);
  EXPECT_EQ(e.Operand(0, 1), 0);
  EXPECT_EQ(e.Operand(0, 2), 16);
  EXPECT_EQ(e.Operand(0, 3), 28);
  EXPECT_EQ(e.Class(16), kField);
  EXPECT_EQ(e.Class(28), kConst);

  // With partial comparing on, the case flag is 0 and the partial length 4 counts "Lark". The
  // constant is stored without its star.
  const TExprData partial = Build("[Company]='Lark*'", {});
  const Expr p{partial};
  EXPECT_EQ(p.Class(0), kCompare);
  EXPECT_EQ(p.Operand(0, 0), 0);
  EXPECT_EQ(p.Operand(0, 1), 4);
  EXPECT_EQ(p.ConstBytes(28), (std::vector<std::uint8_t>{'L', 'a', 'r', 'k', 0}));

  // A star is literal when partial compare is off, and a lone "*" always.
  for (const char* text : {"[Company]='Lark*'", "[Company]='*'"}) {
    SCOPED_TRACE(text);
    // The length picks the options: the 17-character text gets foNoPartialCompare and the
    // 13-character lone star gets none. Both must still write a plain binary node whose byte
    // before the terminator is '*'.
    const TFilterOptions options = std::string_view(text).size() > 14
                                       ? TFilterOptions{FO::foNoPartialCompare}
                                       : TFilterOptions{};
    const TExprData d = Build(text, options);
    const Expr x{d};
    EXPECT_EQ(x.Class(0), kBinary);
    const std::vector<std::uint8_t> bytes = x.ConstBytes(x.Operand(0, 1));
    EXPECT_EQ(bytes.at(bytes.size() - 2), '*');
  }
}

TEST(TFilterExpr, BuilderRewrites) {
  {
    SCOPED_TRACE("a Boolean field alone is compared with false");
    const TExprData d = Build("[Active]");
    const Expr e{d};
    EXPECT_EQ(e.Class(0), kBinary);
    EXPECT_EQ(e.Operator(0), coNE);
    EXPECT_EQ(e.Class(e.Operand(0, 0)), kField);
    // Operand 0 of the constant node is its type code.
    EXPECT_EQ(e.Operand(e.Operand(0, 1), 0), 4);  // type code of Boolean
    EXPECT_EQ(e.ConstBytes(e.Operand(0, 1)), (std::vector<std::uint8_t>{0, 0}));
    const TExprData n = Build("not [Active]");
    EXPECT_EQ(Expr{n}.Class(0), kUnary);
    EXPECT_EQ(Expr{n}.Operator(Expr{n}.Operand(0, 0)), coNE);
  }
  {
    SCOPED_TRACE("a constant on the left is swapped and the operator mirrored");
    // "5 > [Qty]" must produce the very same bytes as "[Qty] < 5".
    EXPECT_EQ(Build("5 > [Qty]"), Build("[Qty] < 5"));
    const TExprData d = Build("5 > [Qty]");
    EXPECT_EQ(Expr{d}.Operator(0), coLT);
  }
  {
    SCOPED_TRACE("= NULL and IS NULL write the same unary node");
    const TExprData d = Build("[Company] = NULL");
    EXPECT_EQ(d, Build("[Company] IS NULL"));
    EXPECT_EQ(Expr{d}.Class(0), kUnary);
    EXPECT_EQ(Expr{d}.Operator(0), coISBLANK);
    // NULL is accepted only with = and <>; LIKE NULL raises.
    EXPECT_EQ(BuildError("[Company] like NULL"), "NULL only allowed with '=' and '<>'");
  }
  {
    SCOPED_TRACE("a leading comment is skipped");
    EXPECT_EQ(Build("/* by name */ [Company]='Larkmoor'"), Build("[Company]='Larkmoor'"));
  }
}

TEST(TFilterExpr, StringLiterals) {
  struct Case {
    const char* text;
    std::string value;  // of the constant on the right, without its terminator
  } cases[] = {
      {"[Company]='O''Brien'", "O'Brien"},
      {"[Company]='O'Brien'", "O'Brien"},
      {"[Company]='x' + [Contact] + 'z'", "x' + [Contact] + 'z"},
      {"[Company]='x' and [Contact]='y'", "x"},
      {"[Company]=''", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const TExprData d = Build(c.text);
    const Expr e{d};
    // Operator 10 at the root means an AND, and the comparison checked is then its left child.
    const std::size_t cmp = e.Operator(0) == 10 ? e.Operand(0, 0) : 0;  // under an AND
    const std::vector<std::uint8_t> bytes = e.ConstBytes(e.Operand(cmp, 1));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end() - 1), c.value);
  }
  // An ANSI constant is cut to 255 characters.
  const TExprData d = Build("[Company]='" + std::string(300, 'a') + "'");
  // 255 characters plus the terminator.
  EXPECT_EQ(Expr{d}.Operand(Expr{d}.Operand(0, 1), 1), 256);
}

TEST(TFilterExpr, NumbersKeepTheirTextUntilTyped) {
  {
    SCOPED_TRACE("a 64-bit key above 2^53 is exact");
    // 2^53 + 1 cannot be held exactly in a double. The literal keeps its text until it is typed as
    // the 8-byte Largeint of Id.
    const TExprData d = Build("[Id] = 9007199254740993");
    const std::vector<std::uint8_t> bytes = Expr{d}.ConstBytes(Expr{d}.Operand(0, 1));
    std::int64_t v = 0;
    ASSERT_EQ(bytes.size(), 8u);
    std::memcpy(&v, bytes.data(), 8);
    EXPECT_EQ(v, 9007199254740993);
  }
  {
    SCOPED_TRACE("subtraction and negative numbers");
    // A minus right after a name is subtraction, with or without blanks around it.
    const TExprData sub = Build("[Qty]-5 > 0", {}, {PO::poExtSyntax});
    EXPECT_EQ(sub, Build("[Qty] - 5 > 0", {}, {PO::poExtSyntax}));
    EXPECT_EQ(Expr{sub}.Operator(Expr{sub}.Operand(0, 0)), coSUB);
    // After '>', "-5" is read as one number literal.
    const TExprData neg = Build("[Qty]>-5");
    const std::vector<std::uint8_t> bytes = Expr{neg}.ConstBytes(Expr{neg}.Operand(0, 1));
    std::int32_t v = 0;
    std::memcpy(&v, bytes.data(), 4);
    EXPECT_EQ(v, -5);
    EXPECT_EQ(BuildError("[Qty]-5 > 0"), "Arithmetic in filter expressions not supported");
  }
  {
    SCOPED_TRACE("a comma separator inside an IN list");
    // With ',' as the decimal separator, "1,5" is one number, and a comma followed by a blank
    // separates list items.
    const TExprData d = Build("[Price] IN (1,5, 2)", {}, {}, u',');
    const Expr e{d};
    EXPECT_EQ(e.Operator(0), coIN);
    // IN's operand 1 is the first list element. Each element holds its value in operand 0 and the
    // next element in operand 1, with 0 ending the chain.
    const std::size_t first = e.Operand(0, 1);
    double v = 0;
    std::memcpy(&v, e.ConstBytes(e.Operand(first, 0)).data(), 8);
    EXPECT_EQ(v, 1.5);
    const std::size_t second = e.Operand(first, 1);
    ASSERT_NE(second, 0);
    std::memcpy(&v, e.ConstBytes(e.Operand(second, 0)).data(), 8);
    EXPECT_EQ(v, 2.0);
    EXPECT_EQ(e.Operand(second, 1), 0);
  }
  EXPECT_EQ(BuildError("[Small] = 40000"), "Constant out of range");
  // The constant node sits at offset 24 (binary 12 + field 12), and a Smallint constant takes 2
  // bytes.
  EXPECT_EQ(Expr{Build("[Small] = -32768")}.Operand(24, 1), 2);
}

TEST(TFilterExpr, ListElementsAndFunctionsInWritingOrder) {
  // IN (a, b, c): element 1, a, b, element 2, c, element 3.
  const TExprData d = Build("[Qty] IN (1, 2, 3)");
  const Expr e{d};
  // Walk the chain element by element; the asserts then fix the order in which the nodes were
  // written.
  const std::size_t e1 = e.Operand(0, 1);
  EXPECT_EQ(e.Class(e1), kListElem);
  EXPECT_EQ(e.Operator(e1), coLISTELEM2);
  const std::size_t a = e.Operand(e1, 0);
  const std::size_t e2 = e.Operand(e1, 1);
  const std::size_t b = e.Operand(e2, 0);
  const std::size_t e3 = e.Operand(e2, 1);
  const std::size_t c = e.Operand(e3, 0);
  EXPECT_LT(e1, a);
  EXPECT_LT(a, b);
  EXPECT_LT(b, e2);
  EXPECT_LT(e2, c);
  EXPECT_LT(c, e3);
  EXPECT_EQ(e.Operand(e3, 1), 0);

  const TExprData f = Build("upper([Company]) = 'X'", {}, {PO::poExtSyntax});
  const Expr g{f};
  const std::size_t func = g.Operand(0, 0);
  EXPECT_EQ(g.Class(func), kFunc);
  EXPECT_EQ(g.Operator(func), coFUNC2);
  // The function name is NUL-terminated text at the literal offset in operand 0. Operand 1 is the
  // argument list element.
  EXPECT_STREQ(reinterpret_cast<const char*>(g.Literal(g.Operand(func, 0))), "upper");
  EXPECT_EQ(g.Class(g.Operand(g.Operand(func, 1), 0)), kField);
}

TEST(TFilterExpr, ConstantsTakeTheFieldsType) {
  {
    const TExprData d = Build("[Name] = 'Zoë'");
    const Expr e{d};
    const std::size_t c = e.Operand(0, 1);
    // This is the wide-string constant type code. The value bytes are a 16-bit byte count of 6
    // followed by three UTF-16 units.
    EXPECT_EQ(e.Operand(c, 0), 0x1007);
    EXPECT_EQ(e.ConstBytes(c), (std::vector<std::uint8_t>{6, 0, 'Z', 0, 'o', 0, 0xEB, 0}));
  }
  {
    const TExprData d = Build("[Born] = '2024-02-29'");
    const Expr e{d};
    const std::size_t c = e.Operand(0, 1);
    // A Date constant has type code 2 and holds the day number of the engine timestamp.
    EXPECT_EQ(e.Operand(c, 0), 2);
    std::int32_t days = 0;
    std::memcpy(&days, e.ConstBytes(c).data(), 4);
    EXPECT_EQ(days, DateTimeToTimeStamp(EncodeDate(2024, 2, 29)).Date);
  }
  {
    const TExprData d = Build("[Amount] = 12.5");
    const std::vector<std::uint8_t> bcd = Expr{d}.ConstBytes(Expr{d}.Operand(0, 1));
    ASSERT_EQ(bcd.size(), 18u);
    // The BCD value is 18 bytes; its second byte holds the decimal count, taken from the field
    // size 2.
    EXPECT_EQ(bcd[1], 2);  // two decimals, the field's size
  }
}

TEST(TFilterExpr, LimitsOfTheSixteenBitLayout) {
  // 251 comparisons push the expression's areas past 65535 bytes.
  std::string text = "[Company]='a'";
  for (int i = 0; i < 250; ++i)
    text += " or [Company]='a'";
  EXPECT_EQ(BuildError(text), "Filter expression is too large (more than 65535 bytes)");

  // A 256-character name fits the 257-byte block with its terminator; a 257-character name does
  // not.
  std::vector<TFilterField> fields = {F(std::string(256, 'n'), FT::ftInteger, 0, 1),
                                      F(std::string(257, 'm'), FT::ftInteger, 0, 2)};
  TExprParser fits(fields, "[" + fields[0].name + "] = 1", {}, {}, "", nullptr,
                   ClientDataSetFieldMap(), true);
  // Header 10, binary 12, field 12, constant 14, name block 257, and a 4-byte Integer value.
  EXPECT_EQ(fits.DataSize(), 10 + 12 + 12 + 14 + 257 + 4);
  try {
    TExprParser parser(fields, "[" + fields[1].name + "] = 1", {}, {}, "", nullptr,
                       ClientDataSetFieldMap(), true);
    ADD_FAILURE() << "no error";
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Field name '" + fields[1].name + "' does not fit a filter expression");
  }
}

TEST(TExprParser, ErrorTexts) {
  // ext is for the cases that need arithmetic or functions to reach their error.
  const TParserOptions ext{PO::poExtSyntax};
  struct Case {
    std::string text;
    TParserOptions options;
    const char* message;
  } const cases[] = {
      {"[Company]='Larkmoor", {}, "Unterminated string constant"},
      {"[Company='x'", {}, "Unterminated field name"},
      {"[Company]='x' ; ", {}, "Invalid filter expression character: ';'"},
      {"/* a * b */ [Qty] = 1", {}, "Invalid filter expression character: '*'"},
      {"/* open", {}, "Invalid filter expression character: ''"},
      {"[Qty] IS 5", {}, "Invalid use of keyword"},
      {"[Qty] = 1 2", {}, "Filter expression incorrectly terminated"},
      {"[Qty] = ", {}, "Expression expected but nothing found"},
      {"[Qty] = )", {}, "Expression expected but ')' found"},
      {"[Qty] IN 1", {}, "'(' expected but '1' found"},
      {"[Qty] IN ()", {}, "IN predicate list may not be empty"},
      {"[Qty] IN (1 2)", {}, "')' or ',' expected but '2' found"},
      {"[Qty] IN (1, 2", {}, "')' expected but nothing found"},
      {"([Qty] = 1", {}, "')' expected but nothing found"},
      {"[Qty] * 2 = 4", {}, "Arithmetic in filter expressions not supported"},
      {"[Notes] = 'x'", {}, "Type mismatch in expression"},
      {"[Raw] = 'x'", {}, "Type mismatch in expression"},
      {"[Company] + [Qty] = 1", ext, "Type mismatch in expression"},
      {"upper() = 'x'", ext, "Type mismatch in expression"},
      {"sum([Qty]) + [Qty] > 1", ext,
       "Operation cannot mix aggregate value with record-varying value"},
      {"[Qty] > 1",
       {PO::poExtSyntax, PO::poAggregate},
       "Expression is not an aggregate expression"},
      {"sum([Qty]) > 1", ext, "Aggregate expressions not allowed in filters"},
      {"[Qty]", {}, "Incorrectly formed filter expression"},
      {"[Nobody] = 1", {}, "Field 'Nobody' not found"},
      {"[Calc] = 1", {}, "Field 'Calc' cannot be used in a filter expression"},
      {"sum([Calc])",
       {PO::poExtSyntax, PO::poAggregate},
       "Field 'Calc' is not the correct type of calculated field to be used in an aggregate, use "
       "an internalcalc"},
      {"[Qty] = 'many'",
       {},
       "Could not convert variant of type (UnicodeString) into type (Integer)"},
      {"NULL = NULL", {}, "Constant is not correct type "},
      {std::string(300, '('), {}, "Filter expression is nested too deeply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string got;
    try {
      // Filter options are empty here. Any std::exception is caught, so a message raised by any
      // layer is compared.
      Build(c.text, {}, c.options);
      got = "(no error)";
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.message);
  }
}

TEST(TExprParser, DefaultExpressionsAndDependencies) {
  // With poFieldDepend, each field used sets bit (field number - 1) in deps.
  std::vector<bool> deps;
  TExprParser parser(Fields(), "[Qty] * 2 > [Price]", {}, {PO::poExtSyntax, PO::poFieldDepend}, "",
                     &deps, ClientDataSetFieldMap(), true);
  // The vector grows only up to the highest field used: Price is field 10, so it has size 10. Bits
  // 3 (Qty) and 9 (Price) are set, and Id's bit 0 is not.
  EXPECT_EQ(deps.size(), 10u);
  EXPECT_TRUE(deps[3] && deps[9]);
  EXPECT_FALSE(deps[0]);

  // A default value: the expression is assigned to the field.
  parser.SetExprParams("'x'", {}, {PO::poExtSyntax, PO::poDefaultExpr}, "Company");
  const Expr e{parser.FilterData()};
  // 37 is coASSIGN. Its operand 1 is the target field node and operand 0 the value expression.
  EXPECT_EQ(e.Operator(0), 37u);  // coASSIGN
  EXPECT_EQ(e.Class(e.Operand(0, 1)), kField);
  // Qty is an Integer field and cannot take a string default.
  EXPECT_THROW(parser.SetExprParams("'x'", {}, {PO::poExtSyntax, PO::poDefaultExpr}, "Qty"),
               EDatabaseError);
  // The failed call leaves no data, because SetExprParams clears it before parsing.
  EXPECT_EQ(parser.DataSize(), 0);
}

}  // namespace
}  // namespace qv
