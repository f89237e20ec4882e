// The reader and grammar of filter texts.

#include <array>
#include <string>

#include "clientdataset/filter_expr.h"
#include "platform/db/db_error.h"
#include "platform/rtl/format.h"
#include "platform/rtl/text_convert.h"

namespace qv {

namespace {

using FT = TFieldType;
using Op = TCANOperator;
using Tok = TExprToken;

// Raises with the message alone; every parse error goes through here.
[[noreturn]] void Raise(std::string message) {
  throw EDatabaseError(std::move(message));
}
[[noreturn]] void RaiseTypeMismatch() {
  Raise("Type mismatch in expression");
}

// Used for the arithmetic result types and for the same-class check of default expressions.
bool IsNumericType(FT t) {
  switch (t) {
    case FT::ftSmallint:
    case FT::ftInteger:
    case FT::ftWord:
    case FT::ftFloat:
    case FT::ftCurrency:
    case FT::ftBCD:
    case FT::ftAutoInc:
    case FT::ftLargeint:
    case FT::ftFMTBcd:
    case FT::ftLongWord:
    case FT::ftShortint:
    case FT::ftByte:
    case FT::ftExtended:
    case FT::ftSingle:
      return true;
    default:
      return false;
  }
}
// A string on the other side of one of these types is re-typed to it, so a date can be written as
// a quoted text.
bool IsTemporalType(FT t) {
  return t == FT::ftDate || t == FT::ftTime || t == FT::ftDateTime || t == FT::ftTimeStamp ||
         t == FT::ftTimeStampOffset;
}
// Concatenation needs both sides of one width. Otherwise only constants are widened, in
// TypeArithmetic.
bool IsAnsiType(FT t) {
  return t == FT::ftString || t == FT::ftFixedChar || t == FT::ftGuid;
}
bool IsWideType(FT t) {
  return t == FT::ftWideString || t == FT::ftFixedWideChar;
}
bool IsStringType(FT t) {
  return IsAnsiType(t) || IsWideType(t);
}
// Values of these types can only be used with LIKE or the blank tests; any other comparison raises
// a type mismatch.
bool IsLargeType(FT t) {
  switch (t) {
    case FT::ftBlob:
    case FT::ftMemo:
    case FT::ftGraphic:
    case FT::ftFmtMemo:
    case FT::ftParadoxOle:
    case FT::ftDBaseOle:
    case FT::ftTypedBinary:
    case FT::ftOraBlob:
    case FT::ftOraClob:
    case FT::ftWideMemo:
      return true;
    default:
      return false;
  }
}

bool IsAsciiLetter(char16_t c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}
bool IsDigit(char16_t c) {
  return c >= u'0' && c <= u'9';
}
char16_t AsciiUpper(char16_t c) {
  return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
}
// Case folding covers ASCII letters only, so "like" matches "LIKE" but a non-ASCII letter must
// match exactly.
bool SameWord(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i]))
      return false;
  }
  return true;
}

// A character matched here cannot start a token and is reported. Any other character that no
// earlier rule takes starts a symbol.
bool IsInvalidChar(char16_t c) {
  return c == 0 || (c >= 33 && c <= 38) || c == 46 || c == 58 || c == 59 || c == 63 || c == 64 ||
         c == 92 || c == 93 || c == 94 || c == 96 || (c >= 123 && c <= 128) || c == 255 ||
         c == 0xFFFE || c == 0xFFFF;
}
// Brackets and dots stay inside a symbol, and every code unit from 256 up counts too, so names
// written in other scripts read as symbols.
bool IsSymbolChar(char16_t c) {
  return IsAsciiLetter(c) || IsDigit(c) || c == u'_' || c == u'.' || c == u'[' || c == u']' ||
         c >= 256;
}

// A name here is a function only when poExtSyntax is set and "(" follows it; otherwise the same
// word is taken as a field name.
constexpr std::array<std::u16string_view, 20> kFunctions = {
    u"UPPER", u"LOWER", u"SUBSTRING", u"TRIM",   u"TRIMLEFT", u"TRIMRIGHT", u"YEAR",
    u"MONTH", u"DAY",   u"HOUR",      u"MINUTE", u"SECOND",   u"GETDATE",   u"DATE",
    u"TIME",  u"SUM",   u"MIN",       u"MAX",    u"AVG",      u"COUNT"};

bool IsFunctionName(std::u16string_view name) {
  for (std::u16string_view f : kFunctions) {
    if (SameWord(name, f))
      return true;
  }
  return false;
}

// Agg mixed with field raises, two constants stay constant, agg with a constant stays agg, and
// anything else is field. For example, skConst with skField gives skField.
TExprScopeKind CombineScope(TExprScopeKind a, TExprScopeKind b) {
  using S = TExprScopeKind;
  if ((a == S::skAgg && b == S::skField) || (a == S::skField && b == S::skAgg))
    Raise("Operation cannot mix aggregate value with record-varying value");
  if (a == S::skConst && b == S::skConst)
    return S::skConst;
  if (a == S::skAgg || b == S::skAgg)
    return S::skAgg;
  return S::skField;
}

// ---------------------------------------------------------------------------------------------
// Whether a lone quote inside a string literal ends it: it does not when the next word after it
// is a plain name (a quote in O'Brien, or one before an operator).

class NextWordScanner {
 public:
  explicit NextWordScanner(std::u16string_view text) : text_(text) {}

  // `pos` is just behind the lone quote.
  bool NextWordIsPlainName(std::size_t pos) const {
    while (pos < text_.size() && (IsBlank(text_[pos]) || text_[pos] == u')'))
      ++pos;
    SkipSeparators(pos);
    const Item item = ReadItem(pos);
    // End of text, a digit, a comparison sign or a comment start after the quote all end the
    // literal.
    if (item.kind == Kind::kNone)
      return false;
    if (item.end < text_.size() && text_[item.end] == u'.') {
      // A word ended by ".", or a quoted value followed by one: the part after the "." counts,
      // and any word or quoted value there is a name.
      std::size_t next = item.end + 1;
      while (next < text_.size() && IsBlank(text_[next]))
        ++next;
      return ReadItem(next).kind != Kind::kNone;
    }
    // A quoted value directly after the quote, as in "'a' 'b'", ends the literal.
    if (item.kind == Kind::kQuoted)
      return false;
    return !IsKeyword(item);
  }

 private:
  enum class Kind { kNone, kWord, kQuoted };
  struct Item {
    Kind kind = Kind::kNone;
    std::size_t begin = 0;
    std::size_t end = 0;
  };

  static bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }
  static bool EndsWord(char16_t c) {
    return IsBlank(c) || c == u'\r' || c == u'\n' || c == u'(' || c == u',' || c == u'.';
  }
  static char16_t ClosingMark(char16_t c) {
    switch (c) {
      case u'\'':
      case u'"':
      case u'`':
        return c;
      case u'[':
        return u']';
      default:
        return 0;
    }
  }

  void SkipSeparators(std::size_t& pos) const {
    while (pos < text_.size() && (IsBlank(text_[pos]) || text_[pos] == u'\r' ||
                                  text_[pos] == u'\n' || text_[pos] == u'(' || text_[pos] == u','))
      ++pos;
  }

  // Returns kNone for end of text, a digit, '=', '<', '>' or a comment start. An opening mark
  // whose closing mark appears later makes a quoted item that reaches through that closing mark,
  // even across blanks.
  Item ReadItem(std::size_t pos) const {
    const std::size_t n = text_.size();
    Item item;
    item.begin = pos;
    if (pos >= n || IsDigit(text_[pos]))
      return item;
    const char16_t c = text_[pos];
    if (c == u'=' || c == u'<' || c == u'>')
      return item;
    if (c == u'/' && pos + 1 < n && (text_[pos + 1] == u'*' || text_[pos + 1] == u'/'))
      return item;
    if (const char16_t close = ClosingMark(c); close != 0) {
      const std::size_t at = text_.find(close, pos + 1);
      if (at != std::u16string_view::npos) {
        item.kind = Kind::kQuoted;
        item.end = at + 1;
        return item;
      }
    }
    // A word; a complete quoted value inside it makes the whole a quoted value.
    std::size_t end = pos;
    while (end < n && !EndsWord(text_[end]))
      ++end;
    item.kind = Kind::kWord;
    item.end = end;
    for (std::size_t i = pos; i < end; ++i) {
      const char16_t close = ClosingMark(text_[i]);
      if (close == 0)
        continue;
      const std::size_t at = text_.find(close, i + 1);
      if (at != std::u16string_view::npos && at < end) {
        item.kind = Kind::kQuoted;
        break;
      }
    }
    return item;
  }

  // Plain keywords match alone. GROUP and ORDER count only before BY, and FOR only before UPDATE,
  // so a name such as "Order" still reads as plain.
  bool IsKeyword(const Item& item) const {
    const std::u16string_view word = text_.substr(item.begin, item.end - item.begin);
    static constexpr std::array<std::u16string_view, 15> kKeywords = {
        u"ASC", u"ASCENDING", u"DESC",  u"DESCENDING", u"SELECT", u"AND",  u"OR",  u"LIKE",
        u"IS",  u"FROM",      u"WHERE", u"HAVING",     u"UNION",  u"PLAN", u"NULL"};
    for (std::u16string_view k : kKeywords) {
      if (SameWord(word, k))
        return true;
    }
    auto followed_by = [&](std::u16string_view next_word) {
      std::size_t pos = item.end;
      SkipSeparators(pos);
      const Item next = ReadItem(pos);
      return next.kind == Kind::kWord &&
             SameWord(text_.substr(next.begin, next.end - next.begin), next_word);
    };
    if (SameWord(word, u"GROUP") || SameWord(word, u"ORDER"))
      return followed_by(u"BY");
    if (SameWord(word, u"FOR"))
      return followed_by(u"UPDATE");
    return false;
  }

  std::u16string_view text_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The reader and the grammar of one text.

struct TExprParser::Reader {
  // One reader is made per SetExprParams call and holds the cursor over the UTF-16 text.
  Reader(TExprParser& p, TFilterExpr& f, TParserOptions o, std::u16string t)
      : parser(p), filter(f), options(o), text(std::move(t)) {}

  TExprParser& parser;
  TFilterExpr& filter;
  TParserOptions options;
  std::u16string text;
  // FSourcePtr is the next unread unit and FTokenPtr the start of the current token. TokenName
  // quotes the text between them.
  std::size_t FSourcePtr = 0;
  std::size_t FTokenPtr = 0;
  Tok FToken = Tok::etEnd;
  // Decides whether a '-' is subtraction or the sign of a number.
  Tok FPrevToken = Tok::etEnd;
  std::u16string FTokenString;
  // Set by the number scan and read by ParseFactor when it types the literal.
  bool FNumericLit = false;
  int depth = 0;  // nested expressions being parsed

  std::size_t Size() const { return text.size(); }
  // Returns 0 past the end, so one-unit lookahead needs no bounds check.
  char16_t At(std::size_t i) const { return i < text.size() ? text[i] : char16_t{0}; }

  // Past the end it quotes an empty text, which gives "''" for an unclosed comment.
  [[noreturn]] void RaiseInvalidChar(std::size_t at) const {
    const std::string ch = at < Size() ? Utf16ToUtf8(std::u16string_view(&text[at], 1)) : "";
    Raise(Format("Invalid filter expression character: '%s'", {ch}));
  }
  // The current token as the messages quote it.
  std::string TokenName() const {
    if (FSourcePtr <= FTokenPtr)
      return "nothing";
    return "'" + Utf16ToUtf8(std::u16string_view(text).substr(FTokenPtr, FSourcePtr - FTokenPtr)) +
           "'";
  }
  [[noreturn]] void RaiseExpected(std::string_view fmt) const { Raise(Format(fmt, {TokenName()})); }

  // Skips every control unit from 1 to 32, line breaks included. A NUL is not skipped and is later
  // reported as an invalid character.
  void SkipBlanks() {
    while (FSourcePtr < Size() && text[FSourcePtr] >= 1 && text[FSourcePtr] <= 32)
      ++FSourcePtr;
  }

  void NextToken();
  void ReadLiteral();
  void ReadSymbol();

  bool TokenSymbolIs(std::u16string_view word) const {
    return FToken == Tok::etSymbol && SameWord(FTokenString, word);
  }

  TExprNode* ParseExpr();
  TExprNode* ParseConjunction();
  TExprNode* ParseNegation();
  TExprNode* ParseRelation();
  TExprNode* ParseSum();
  TExprNode* ParseProduct();
  TExprNode* ParseFactor();
  TExprNode* ParseFunction(std::u16string name);
  TExprNode* NewOperator(Op op, TExprNode* left, TExprNode* right);
  void TypeRelation(TExprNode* node);
  void TypeArithmetic(TExprNode* node);
  void TypeFunction(TExprNode* node);
};

void TExprParser::Reader::NextToken() {
  FPrevToken = FToken;
  FTokenString.clear();
  SkipBlanks();
  if (At(FSourcePtr) == u'/' && At(FSourcePtr + 1) == u'*') {
    // A comment ends at its first "*", which must be followed by "/".
    FSourcePtr += 2;
    while (FSourcePtr < Size() && text[FSourcePtr] != u'*')
      ++FSourcePtr;
    if (FSourcePtr >= Size() || At(FSourcePtr + 1) != u'/')
      RaiseInvalidChar(FSourcePtr);
    FSourcePtr += 2;
    SkipBlanks();
  }
  FTokenPtr = FSourcePtr;
  if (FSourcePtr >= Size()) {
    FToken = Tok::etEnd;
    return;
  }
  // Single-unit tokens are taken here; '<' and '>' look one unit ahead for "<=", "<>" and ">=".
  const char16_t c = text[FSourcePtr];
  auto single = [this](Tok t) {
    ++FSourcePtr;
    FToken = t;
  };
  switch (c) {
    case u'\'':
      ReadLiteral();
      return;
    case u'(':
      return single(Tok::etLParen);
    case u')':
      return single(Tok::etRParen);
    case u'*':
      return single(Tok::etMUL);
    case u'+':
      return single(Tok::etADD);
    case u',':
      return single(Tok::etComma);
    case u'/':
      return single(Tok::etDIV);
    case u'=':
      return single(Tok::etEQ);
    case u'<':
      ++FSourcePtr;
      FToken = Tok::etLT;
      if (At(FSourcePtr) == u'=') {
        ++FSourcePtr;
        FToken = Tok::etLE;
      } else if (At(FSourcePtr) == u'>') {
        ++FSourcePtr;
        FToken = Tok::etNE;
      }
      return;
    case u'>':
      ++FSourcePtr;
      FToken = Tok::etGT;
      if (At(FSourcePtr) == u'=') {
        ++FSourcePtr;
        FToken = Tok::etGE;
      }
      return;
    case u'[': {
      // A field name is everything up to the first ']', untrimmed and without escapes: "[Company]"
      // gives "Company".
      const std::size_t close = text.find(u']', FSourcePtr + 1);
      if (close == std::u16string::npos)
        Raise("Unterminated field name");
      FTokenString = text.substr(FSourcePtr + 1, close - FSourcePtr - 1);
      FSourcePtr = close + 1;
      FToken = Tok::etName;
      return;
    }
    default:
      break;
  }
  // "[Qty]-5" gives SUB because the previous token is a name. In "[Qty]>-5" the previous token is
  // GT, so "-5" is read as a number.
  if (c == u'-' && (FPrevToken == Tok::etSymbol || FPrevToken == Tok::etName ||
                    FPrevToken == Tok::etLiteral || FPrevToken == Tok::etRParen)) {
    return single(Tok::etSUB);
  }
  // Digits, signs, E and the separator all extend the literal, so "1e-3" is one token. Its text is
  // kept and converted only when the written type is known.
  if (c == u'-' || IsDigit(c)) {
    const char16_t sep = parser.decimal_separator_;
    const std::size_t start = FSourcePtr++;
    while (FSourcePtr < Size()) {
      const char16_t d = text[FSourcePtr];
      if (!(IsDigit(d) || d == u'+' || d == u'-' || d == u'E' || d == u'e' || d == sep))
        break;
      ++FSourcePtr;
    }
    // With "," as the separator, "1,5, 2" holds the number 1,5: a comma before a blank ends it.
    if (sep == u',' && FSourcePtr > start + 1 && text[FSourcePtr - 1] == u',' &&
        At(FSourcePtr) == u' ')
      --FSourcePtr;
    FTokenString = text.substr(start, FSourcePtr - start);
    FToken = Tok::etLiteral;
    FNumericLit = true;
    return;
  }
  if (IsInvalidChar(c))
    RaiseInvalidChar(FSourcePtr);
  ReadSymbol();
}

// A doubled quote stands for one quote. A lone quote stays in the text only when another quote
// follows somewhere later and the next word is a plain name; otherwise it closes the literal.
void TExprParser::Reader::ReadLiteral() {
  const NextWordScanner scanner(text);
  ++FSourcePtr;
  for (;;) {
    if (FSourcePtr >= Size())
      Raise("Unterminated string constant");
    const char16_t c = text[FSourcePtr];
    if (c == u'\'') {
      if (At(FSourcePtr + 1) == u'\'' && FSourcePtr + 1 < Size()) {
        FTokenString.push_back(u'\'');
        FSourcePtr += 2;
        continue;
      }
      // In "'O'Brien'" a later quote exists and "Brien" is a plain name, so this quote becomes
      // part of the value.
      if (text.find(u'\'', FSourcePtr + 1) != std::u16string::npos &&
          scanner.NextWordIsPlainName(FSourcePtr + 1)) {
        FTokenString.push_back(u'\'');
        ++FSourcePtr;
        continue;
      }
      ++FSourcePtr;
      break;
    }
    FTokenString.push_back(c);
    ++FSourcePtr;
  }
  FToken = Tok::etLiteral;
  FNumericLit = false;
}

// Dots and brackets stay inside the symbol. LIKE, IN and IS become their own tokens; AND, OR and
// NOT stay symbols and are matched by TokenSymbolIs.
void TExprParser::Reader::ReadSymbol() {
  const std::size_t start = FSourcePtr++;
  while (FSourcePtr < Size() && IsSymbolChar(text[FSourcePtr]))
    ++FSourcePtr;
  FTokenString = text.substr(start, FSourcePtr - start);
  FToken = Tok::etSymbol;
  if (SameWord(FTokenString, u"LIKE")) {
    FToken = Tok::etLIKE;
  } else if (SameWord(FTokenString, u"IN")) {
    FToken = Tok::etIN;
  } else if (SameWord(FTokenString, u"IS")) {
    // Reads the following letters straight from the text, so "IS NOT NULL" becomes one token whose
    // span covers all three words.
    auto word = [this] {
      SkipBlanks();
      const std::size_t from = FSourcePtr;
      while (FSourcePtr < Size() && IsAsciiLetter(text[FSourcePtr]))
        ++FSourcePtr;
      return std::u16string_view(text).substr(from, FSourcePtr - from);
    };
    const std::u16string_view next = word();
    if (SameWord(next, u"NULL")) {
      FToken = Tok::etISNULL;
    } else if (SameWord(next, u"NOT") && SameWord(word(), u"NULL")) {
      FToken = Tok::etISNOTNULL;
    } else {
      // Anything other than NULL or NOT NULL after IS, as in "IS 5", raises here.
      Raise("Invalid use of keyword");
    }
  }
}

TExprNode* TExprParser::Reader::NewOperator(Op op, TExprNode* left, TExprNode* right) {
  return filter.NewNode(TExprNodeKind::enOperator, op, Variant(), left, right);
}

// OR binds loosest, then AND, NOT, one relation, + and -, * and /, and factors last. Both loops
// group from the left: "a or b or c" gives OR(OR(a, b), c).
TExprNode* TExprParser::Reader::ParseExpr() {
  // Parentheses, IN lists and arguments nest; a bound keeps outside text from exhausting the
  // stack.
  constexpr int kMaxDepth = 256;
  // Every parenthesis, IN list item and function argument re-enters here. 300 '(' therefore raise
  // when the 257th level is entered.
  if (depth >= kMaxDepth)
    Raise("Filter expression is nested too deeply");
  ++depth;
  TExprNode* left = ParseConjunction();
  while (TokenSymbolIs(u"OR")) {
    NextToken();
    TExprNode* right = ParseConjunction();
    left = NewOperator(Op::coOR, left, right);
    left->FDataType = FT::ftBoolean;
    // left->FLeft is the previous left operand, which the new OR node now holds.
    left->FScopeKind = CombineScope(left->FLeft->FScopeKind, right->FScopeKind);
  }
  --depth;
  return left;
}

TExprNode* TExprParser::Reader::ParseConjunction() {
  TExprNode* left = ParseNegation();
  while (TokenSymbolIs(u"AND")) {
    NextToken();
    TExprNode* right = ParseNegation();
    left = NewOperator(Op::coAND, left, right);
    left->FDataType = FT::ftBoolean;
    left->FScopeKind = CombineScope(left->FLeft->FScopeKind, right->FScopeKind);
  }
  return left;
}

TExprNode* TExprParser::Reader::ParseNegation() {
  // NOT covers one relation, so "not [A] = 1" gives NOT(EQ).
  if (!TokenSymbolIs(u"NOT"))
    return ParseRelation();
  NextToken();
  TExprNode* operand = ParseRelation();
  TExprNode* node = NewOperator(Op::coNOT, operand, nullptr);
  node->FDataType = FT::ftBoolean;
  node->FScopeKind = operand->FScopeKind;
  return node;
}

// Only one relational operator is taken. In "a = b = c" the second '=' is left over, and
// SetExprParams reports the text as incorrectly terminated.
TExprNode* TExprParser::Reader::ParseRelation() {
  TExprNode* left = ParseSum();
  Op op = Op::coNOTDEFINED;
  switch (FToken) {
    case Tok::etEQ:
      op = Op::coEQ;
      break;
    case Tok::etNE:
      op = Op::coNE;
      break;
    case Tok::etGE:
      op = Op::coGE;
      break;
    case Tok::etLE:
      op = Op::coLE;
      break;
    case Tok::etGT:
      op = Op::coGT;
      break;
    case Tok::etLT:
      op = Op::coLT;
      break;
    case Tok::etLIKE:
      op = Op::coLIKE;
      break;
    case Tok::etISNULL:
      op = Op::coISBLANK;
      break;
    case Tok::etISNOTNULL:
      op = Op::coNOTBLANK;
      break;
    case Tok::etIN:
      op = Op::coIN;
      break;
    default:
      return left;
  }
  NextToken();
  TExprNode* node = nullptr;
  // Blank tests are unary and have no right operand.
  if (op == Op::coISBLANK || op == Op::coNOTBLANK) {
    node = NewOperator(op, left, nullptr);
    node->FScopeKind = left->FScopeKind;
  } else if (op == Op::coIN) {
    if (FToken != Tok::etLParen)
      RaiseExpected("'(' expected but %s found");
    NextToken();
    // Only the token after "(" is checked here, so "IN ()" raises while "IN (1," fails later on
    // the missing item.
    if (FToken == Tok::etRParen)
      Raise("IN predicate list may not be empty");
    node = NewOperator(op, left, nullptr);
    TExprScopeKind scope = left->FScopeKind;
    for (;;) {
      // Each item is a full expression and is kept in FArgs; FRight stays null for IN.
      TExprNode* item = ParseExpr();
      node->FArgs.push_back(item);
      scope = CombineScope(scope, item->FScopeKind);
      if (FToken == Tok::etComma) {
        NextToken();
        continue;
      }
      if (FToken == Tok::etRParen)
        break;
      if (FToken == Tok::etEnd)
        RaiseExpected("')' expected but %s found");
      RaiseExpected("')' or ',' expected but %s found");
    }
    NextToken();
    node->FScopeKind = scope;
  } else {
    // The right side is a sum, not a relation, so "a = b and c" groups as (a = b) and c.
    TExprNode* right = ParseSum();
    node = NewOperator(op, left, right);
    node->FScopeKind = CombineScope(left->FScopeKind, right->FScopeKind);
  }
  TypeRelation(node);
  return node;
}

void TExprParser::Reader::TypeRelation(TExprNode* node) {
  TExprNode* left = node->FLeft;
  TExprNode* right = node->FRight;
  const Op op = node->FOperator;
  using K = TExprNodeKind;
  if (right != nullptr) {
    // A constant takes the type and size of the field it is compared with. So "[Qty] = 'many'"
    // types 'many' as Integer, and converting it then fails with the variant error.
    if (left->FKind == K::enField && right->FKind == K::enConst) {
      right->FDataType = left->FDataType;
      right->FDataSize = left->FDataSize;
    } else if (right->FKind == K::enField && left->FKind == K::enConst) {
      left->FDataType = right->FDataType;
      left->FDataSize = right->FDataSize;
    }
    // This widens a string constant against a wide-string operand that is not a field, such as a
    // function over a wide field.
    if (left->FDataType == FT::ftWideString && right->FKind == K::enConst &&
        right->FDataType == FT::ftString)
      right->FDataType = FT::ftWideString;
  }
  const bool blank_test = op == Op::coISBLANK || op == Op::coNOTBLANK;
  // For LIKE on a memo the constant is typed as a narrow or wide string to match. Any other
  // operator on large or bytes values raises, as "[Notes] = 'x'" does.
  if (IsLargeType(left->FDataType) && (op == Op::coLIKE || blank_test)) {
    if (op == Op::coLIKE && right->FKind == K::enConst)
      right->FDataType = left->FDataType == FT::ftWideMemo ? FT::ftWideString : FT::ftString;
  } else if (!blank_test) {
    auto bad = [](const TExprNode* n) {
      return n != nullptr && (n->FDataType == FT::ftBytes || IsLargeType(n->FDataType));
    };
    if (bad(left) || bad(right))
      RaiseTypeMismatch();
    for (const TExprNode* item : node->FArgs) {
      if (bad(item))
        RaiseTypeMismatch();
    }
  }
  node->FDataType = FT::ftBoolean;
  if (right != nullptr) {
    // A string compared with a temporal value takes the temporal type, so its text is read as a
    // date or time.
    if (IsTemporalType(left->FDataType) && IsStringType(right->FDataType))
      right->FDataType = left->FDataType;
    else if (IsTemporalType(right->FDataType) && IsStringType(left->FDataType))
      left->FDataType = right->FDataType;
  }
  if (op == Op::coIN) {
    // IN items take the temporal type of the tested value, and narrow string constants are widened
    // against a wide-string value.
    for (TExprNode* item : node->FArgs) {
      if (IsTemporalType(left->FDataType))
        item->FDataType = left->FDataType;
      else if (left->FDataType == FT::ftWideString && item->FKind == K::enConst &&
               item->FDataType == FT::ftString)
        item->FDataType = FT::ftWideString;
    }
  }
}

TExprNode* TExprParser::Reader::ParseSum() {
  TExprNode* left = ParseProduct();
  while (FToken == Tok::etADD || FToken == Tok::etSUB) {
    // Arithmetic needs poExtSyntax; the error is raised at the first + or - found.
    if (!options.Contains(TParserOption::poExtSyntax))
      Raise("Arithmetic in filter expressions not supported");
    const Op op = FToken == Tok::etADD ? Op::coADD : Op::coSUB;
    NextToken();
    TExprNode* right = ParseProduct();
    left = NewOperator(op, left, right);
    TypeArithmetic(left);
  }
  return left;
}

TExprNode* TExprParser::Reader::ParseProduct() {
  TExprNode* left = ParseFactor();
  while (FToken == Tok::etMUL || FToken == Tok::etDIV) {
    if (!options.Contains(TParserOption::poExtSyntax))
      Raise("Arithmetic in filter expressions not supported");
    const Op op = FToken == Tok::etMUL ? Op::coMUL : Op::coDIV;
    NextToken();
    TExprNode* right = ParseFactor();
    left = NewOperator(op, left, right);
    TypeArithmetic(left);
  }
  return left;
}

// Numbers always give Float, even Integer + Integer. Date + number gives DateTime, date - number
// keeps the date's type, and date - date gives Float. "[Company] + [Qty]" matches no rule and
// raises.
void TExprParser::Reader::TypeArithmetic(TExprNode* node) {
  TExprNode* left = node->FLeft;
  TExprNode* right = node->FRight;
  node->FScopeKind = CombineScope(left->FScopeKind, right->FScopeKind);
  const FT lt = left->FDataType;
  const FT rt = right->FDataType;
  const bool add = node->FOperator == Op::coADD;
  const bool sub = node->FOperator == Op::coSUB;
  if (IsNumericType(lt) && IsNumericType(rt)) {
    node->FDataType = FT::ftFloat;
  } else if (add && IsAnsiType(lt) && IsAnsiType(rt)) {
    node->FDataType = FT::ftString;
  } else if (add && IsWideType(lt) && IsWideType(rt)) {
    node->FDataType = FT::ftWideString;
  } else if (add && ((IsTemporalType(lt) && IsNumericType(rt)) ||
                     (IsNumericType(lt) && IsTemporalType(rt)))) {
    node->FDataType = FT::ftDateTime;
  } else if (sub && IsTemporalType(lt) && IsNumericType(rt)) {
    node->FDataType = lt;
  } else if (sub && IsTemporalType(lt) && IsTemporalType(rt)) {
    node->FDataType = FT::ftFloat;
  } else if (sub && IsStringType(lt) && IsTemporalType(rt)) {
    left->FDataType = rt;
    node->FDataType = FT::ftFloat;
  } else if (left->FKind == TExprNodeKind::enConst && IsStringType(lt) && IsNumericType(rt)) {
    left->FDataType = FT::ftDateTime;
  } else if (add && (IsWideType(lt) || IsWideType(rt))) {
    for (TExprNode* side : {left, right}) {
      if (side->FKind == TExprNodeKind::enConst && !IsWideType(side->FDataType))
        side->FDataType = FT::ftWideString;
    }
    node->FDataType = FT::ftWideString;
  } else {
    RaiseTypeMismatch();
  }
}

TExprNode* TExprParser::Reader::ParseFactor() {
  switch (FToken) {
    case Tok::etSymbol: {
      // The name is copied before NextToken overwrites FTokenString, and the token after it
      // decides whether this is a function call.
      std::u16string name = FTokenString;
      NextToken();
      if (FToken == Tok::etLParen && options.Contains(TParserOption::poExtSyntax) &&
          IsFunctionName(name))
        return ParseFunction(std::move(name));
      TExprNode* node;
      if (SameWord(name, u"NULL")) {
        node = filter.NewNode(TExprNodeKind::enConst, Op::coNOTDEFINED, Variant::Null(), nullptr,
                              nullptr);
      } else if (SameWord(name, parser.FStrTrue) || SameWord(name, parser.FStrFalse)) {
        node = filter.NewNode(TExprNodeKind::enConst, Op::coNOTDEFINED,
                              Variant(SameWord(name, parser.FStrTrue) ? 1 : 0), nullptr, nullptr);
        node->FDataType = FT::ftBoolean;
      } else {
        // Any other bare word is a field name. NewNode looks it up, raises when it is missing, and
        // leaves the scope as skField.
        return filter.NewNode(TExprNodeKind::enField, Op::coNOTDEFINED, Variant(std::move(name)),
                              nullptr, nullptr);
      }
      node->FScopeKind = TExprScopeKind::skConst;
      return node;
    }
    case Tok::etName: {
      TExprNode* node = filter.NewNode(TExprNodeKind::enField, Op::coNOTDEFINED,
                                       Variant(FTokenString), nullptr, nullptr);
      NextToken();
      return node;
    }
    case Tok::etLiteral: {
      TExprNode* node = filter.NewNode(TExprNodeKind::enConst, Op::coNOTDEFINED,
                                       Variant(FTokenString), nullptr, nullptr);
      // A number is typed Float for now; a comparison or assignment later gives it the field's
      // type.
      node->FDataType = FNumericLit ? FT::ftFloat : FT::ftString;
      node->numeric_literal = FNumericLit;
      node->decimal_separator = parser.decimal_separator_;
      node->FScopeKind = TExprScopeKind::skConst;
      NextToken();
      return node;
    }
    case Tok::etLParen: {
      NextToken();
      TExprNode* node = ParseExpr();
      if (FToken != Tok::etRParen)
        RaiseExpected("')' expected but %s found");
      NextToken();
      return node;
    }
    default:
      RaiseExpected("Expression expected but %s found");
  }
}

TExprNode* TExprParser::Reader::ParseFunction(std::u16string name) {
  // The current token is the "(" after the name.
  NextToken();
  // The node is made before its arguments are parsed, and its name is set after them.
  TExprNode* node =
      filter.NewNode(TExprNodeKind::enFunc, Op::coNOTDEFINED, Variant(), nullptr, nullptr);
  // COUNT(*) takes exactly "*" between its parentheses and is renamed so that TypeFunction can
  // tell it from COUNT.
  if (SameWord(name, u"COUNT") && FToken == Tok::etMUL) {
    NextToken();
    if (FToken != Tok::etRParen)
      RaiseExpected("')' expected but %s found");
    name = u"COUNT(*)";
  } else if (FToken != Tok::etRParen) {
    for (;;) {
      node->FArgs.push_back(ParseExpr());
      if (FToken == Tok::etComma) {
        NextToken();
        continue;
      }
      if (FToken == Tok::etRParen)
        break;
      RaiseExpected("')' or ',' expected but %s found");
    }
  }
  NextToken();
  node->FData = Variant(std::move(name));
  TypeFunction(node);
  return node;
}

void TExprParser::Reader::TypeFunction(TExprNode* node) {
  const std::u16string name = node->FData.ToUnicodeString();
  auto is = [&name](std::u16string_view w) { return SameWord(name, w); };
  // Only COUNT(*) and GETDATE take no arguments, so "upper()" raises here.
  if (node->FArgs.empty() && !is(u"COUNT(*)") && !is(u"GETDATE"))
    RaiseTypeMismatch();
  // The scope follows the first argument. The aggregate cases below override it, so "sum([Qty]) +
  // [Qty]" later mixes agg with field and raises.
  node->FScopeKind = node->FArgs.empty() ? TExprScopeKind::skConst : node->FArgs[0]->FScopeKind;
  const FT first = node->FArgs.empty() ? FT::ftUnknown : node->FArgs[0]->FDataType;
  if (is(u"SUM") || is(u"AVG")) {
    node->FDataType = FT::ftFloat;
    node->FScopeKind = TExprScopeKind::skAgg;
  } else if (is(u"MIN") || is(u"MAX")) {
    node->FDataType = first;
    node->FScopeKind = TExprScopeKind::skAgg;
  } else if (is(u"COUNT") || is(u"COUNT(*)")) {
    node->FDataType = FT::ftInteger;
    node->FScopeKind = TExprScopeKind::skAgg;
  } else if (is(u"YEAR") || is(u"MONTH") || is(u"DAY") || is(u"HOUR") || is(u"MINUTE") ||
             is(u"SECOND")) {
    node->FDataType = FT::ftInteger;
  } else if (is(u"GETDATE")) {
    node->FDataType = FT::ftDateTime;
    node->FScopeKind = TExprScopeKind::skConst;
  } else if (is(u"DATE")) {
    node->FDataType = FT::ftDate;
  } else if (is(u"TIME")) {
    node->FDataType = FT::ftTime;
  } else if (is(u"TRIM") || is(u"TRIMLEFT") || is(u"TRIMRIGHT")) {
    node->FDataType = first;
    // A second TRIM argument takes the type of the first one.
    if (node->FArgs.size() == 2)
      node->FArgs[1]->FDataType = first;
  } else {  // UPPER, LOWER, SUBSTRING
    node->FDataType = first;
  }
}

// ---------------------------------------------------------------------------------------------

TExprParser::TExprParser(std::span<const TFilterField> fields, std::string_view text,
                         TFilterOptions options, TParserOptions parser_options,
                         std::string_view field_name, std::vector<bool>* dep_fields,
                         const TFieldMap& field_map, bool unicode_enabled,
                         char16_t decimal_separator)
    : fields_(fields),
      dep_fields_(dep_fields),
      field_map_(field_map),
      unicode_enabled_(unicode_enabled),
      decimal_separator_(decimal_separator),
      FFilter(std::make_unique<TFilterExpr>(fields, options, parser_options, field_name, dep_fields,
                                            field_map, unicode_enabled)) {
  // With empty text nothing is parsed and FilterData stays empty.
  if (!text.empty())
    SetExprParams(text, options, parser_options, field_name);
}

TExprParser::~TExprParser() = default;

void TExprParser::SetExprParams(std::string_view text, TFilterOptions options,
                                TParserOptions parser_options, std::string_view field_name) {
  // Cleared first, so a failed parse leaves no data behind. The new TFilterExpr drops every node
  // of the previous text.
  FFilterData.clear();
  FFilter = std::make_unique<TFilterExpr>(fields_, options, parser_options, field_name, dep_fields_,
                                          field_map_, unicode_enabled_);
  Reader r(*this, *FFilter, parser_options, Utf8ToUtf16(text));
  r.NextToken();
  TExprNode* root = r.ParseExpr();
  // The whole text must be read; any leftover token raises.
  if (r.FToken != Tok::etEnd)
    Raise("Filter expression incorrectly terminated");
  const bool aggregate = parser_options.Contains(TParserOption::poAggregate);
  const bool default_expr = parser_options.Contains(TParserOption::poDefaultExpr);
  // An aggregate expression must be agg at its root, and a filter must never be.
  if (aggregate && root->FScopeKind != TExprScopeKind::skAgg)
    Raise("Expression is not an aggregate expression");
  if (!aggregate && root->FScopeKind == TExprScopeKind::skAgg)
    Raise("Aggregate expressions not allowed in filters");
  if (default_expr) {
    // The target field is resolved like any name, so an unknown field raises here.
    TExprNode* field = FFilter->NewNode(TExprNodeKind::enField, Op::coNOTDEFINED,
                                        Variant::FromUtf8(field_name), nullptr, nullptr);
    const FT ft = field->FDataType;
    // A string value is re-typed to a temporal or Boolean target before checking. A string
    // assigned to Qty (Integer) still fails the check.
    if (IsTemporalType(ft) && IsStringType(root->FDataType))
      root->FDataType = ft;
    else if (ft == FT::ftBoolean && IsStringType(root->FDataType))
      root->FDataType = FT::ftBoolean;
    const FT et = root->FDataType;
    const bool same_class =
        (IsTemporalType(ft) && IsTemporalType(et)) || (IsNumericType(ft) && IsNumericType(et));
    if (!same_class) {
      const bool ok =
          IsStringType(ft) ? IsStringType(et) : ft == FT::ftBoolean && et == FT::ftBoolean;
      if (!ok)
        RaiseTypeMismatch();
    }
    // The value expression is the left operand and the field the right, as the written node's
    // operands show.
    root = FFilter->NewNode(TExprNodeKind::enOperator, Op::coASSIGN, Variant(), root, field);
  }
  // A filter root must be Boolean, so "[Qty]" alone raises. "[Active]" passes because its field
  // node carries the Boolean type.
  if (!aggregate && !default_expr && root->FDataType != FT::ftBoolean)
    Raise("Incorrectly formed filter expression");
  // Writing can still raise, for example on size limits, an oversized name or a failed constant
  // conversion.
  FFilterData = FFilter->GetFilterData(root);
}

}  // namespace qv
