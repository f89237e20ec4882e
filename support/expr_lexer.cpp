/*
 * Turns expression text into tokens, one per call to Next. Next saves the finished token as the
 * previous one, skips blanks and comments, then chooses a reader by the first character:
 * ReadQuotedName, ReadStringLiteral, ReadNumber, ReadWord or ReadEscape. Each reader advances
 * source_pos_ and fills the token kind, its text and, for literals, the typed value. The previous
 * token decides whether a "+", "-", "." or digit starts a number or is an operator. Errors are
 * raised through RaiseEval with an engine code, or as EConvertError for a bad number or date.
 */
#include "support/expr_lexer.h"

#include <charconv>
#include <cmath>

#include "platform/rtl/exception.h"
#include "platform/rtl/format.h"
#include "support/exception.h"

namespace qv {
namespace {

using Tok = TQvExpressionToken;

// A string literal longer than this many UTF-16 code units raises error 109.
constexpr std::size_t kMaxLiteralChars = 256;

bool IsAsciiLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsSymbolChar(char c) {
  return IsAsciiLetter(c) || IsDigit(c) || c == '_' || c == '#' || c == '$' || c == '.';
}
// Characters of codes 1 to 32 separate tokens.
bool IsBlank(char c) {
  // The cast keeps UTF-8 bytes above 127 from turning negative and counting as blanks; byte 0 is
  // not a blank either.
  auto u = static_cast<unsigned char>(c);
  return u >= 1 && u <= 32;
}

// UTF-16 code units taken by the UTF-8 sequence that starts with byte `c` (0 for a
// continuation byte).
std::size_t Utf16Units(char c) {
  auto u = static_cast<unsigned char>(c);
  if ((u & 0xC0) == 0x80)
    return 0;
  // A lead byte of 0xF0 or more starts a 4-byte sequence, which takes a surrogate pair in UTF-16.
  // "é" (0xC3 0xA9) counts 1 + 0.
  return u >= 0xF0 ? 2 : 1;
}

[[noreturn]] void RaiseEval(std::int32_t code, std::initializer_list<FormatArg> args = {}) {
  // Throws in the evaluation layer with `code` and the format arguments.
  ThrowQvError(kLayersEval, args, code);
}

bool IsLeapYear(int y) {
  // Gregorian rule: 2000 is a leap year, 1900 is not.
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}
int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `m` must be 1 to 12. ParseDatePart checks the month before it calls this.
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

// Reads 1 to `max_digits` digits at `pos`; false when there are none or too many.
bool ReadInt(std::string_view s, std::size_t& pos, std::size_t max_digits, int& out) {
  std::size_t start = pos;
  out = 0;
  while (pos < s.size() && IsDigit(s[pos]) && pos - start < max_digits) {
    out = out * 10 + (s[pos] - '0');
    ++pos;
  }
  // Too many digits fails rather than splitting the number: "12345" with a limit of 4 reads 1234,
  // then fails because '5' follows.
  return pos > start && (pos >= s.size() || !IsDigit(s[pos]));
}

// "yyyy-mm-dd" (the engine's short date format with "-" as the separator).
bool ParseDatePart(std::string_view s, std::size_t& pos, ExprDateLiteral& d) {
  // Fields need not be padded: "2024-1-5" is accepted.
  if (!ReadInt(s, pos, 4, d.year) || pos >= s.size() || s[pos] != '-')
    return false;
  ++pos;
  if (!ReadInt(s, pos, 2, d.month) || pos >= s.size() || s[pos] != '-')
    return false;
  ++pos;
  if (!ReadInt(s, pos, 2, d.day))
    return false;
  // Year 0 is rejected. "2023-02-29" fails because 2023 is not a leap year.
  return d.year >= 1 && d.month >= 1 && d.month <= 12 && d.day >= 1 &&
         d.day <= DaysInMonth(d.year, d.month);
}

// "hh:nn:ss" (seconds optional).
bool ParseTimePart(std::string_view s, std::size_t& pos, ExprDateLiteral& d) {
  if (!ReadInt(s, pos, 2, d.hour) || pos >= s.size() || s[pos] != ':')
    return false;
  ++pos;
  if (!ReadInt(s, pos, 2, d.minute))
    return false;
  // Without seconds, d.second keeps what the caller set; ReadEscape zeroes the whole struct first.
  if (pos < s.size() && s[pos] == ':') {
    ++pos;
    if (!ReadInt(s, pos, 2, d.second))
      return false;
  }
  // ReadInt gives only non-negative values, so only the upper bounds need checking.
  return d.hour <= 23 && d.minute <= 59 && d.second <= 59;
}

}  // namespace

std::string ExprUpperAscii(std::string_view s) {
  // Only a-z change, so the bytes of UTF-8 sequences pass through untouched.
  std::string r(s);
  for (char& c : r) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  }
  return r;
}

double ExprStrToFloat(std::string_view text) {
  std::string_view s = text;
  while (!s.empty() && IsBlank(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back()))
    s.remove_suffix(1);
  if (!s.empty() && s.front() == '+')
    s.remove_prefix(1);
  double value = 0;
  // from_chars does not accept '+', but it does accept one '-'. This check and the next one reject
  // "+-1", "--1" and a lone "-" before parsing.
  bool ok = !s.empty() && s.front() != '+' && s.front() != '-';
  if (!ok && !s.empty() && s.front() == '-')
    ok = s.size() > 1 && s[1] != '+' && s[1] != '-';
  if (ok) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // The whole rest must be consumed. Out-of-range values such as "1e999" fail through ec, and
    // "inf" or "nan" fail through isfinite. The error quotes the untrimmed text.
    ok = ec == std::errc() && end == s.data() + s.size() && std::isfinite(value);
  }
  if (!ok)
    throw EConvertError(Format("'%s' is not a valid floating point value", {text}));
  return value;
}

// Only the position and the token fields are saved. The literal type and values are not, so after
// GotoBookmark they hold what the last Next left.
ExprLexer::Bookmark ExprLexer::GetBookmark() const {
  return {source_pos_,      token_pos_,           token_, prev_token_, token_string_,
          uc_token_string_, prev_uc_token_string_};
}

void ExprLexer::GotoBookmark(const Bookmark& b) {
  source_pos_ = b.source_pos;
  token_pos_ = b.token_pos;
  token_ = b.token;
  prev_token_ = b.prev_token;
  token_string_ = b.token_string;
  uc_token_string_ = b.uc_token_string;
  prev_uc_token_string_ = b.prev_uc_token_string;
}

void ExprLexer::SkipBlanks() {
  while (!AtTextEnd() && IsBlank(Peek()))
    ++source_pos_;
}

bool ExprLexer::SkipComment() {
  if (Peek() == '/' && Peek(1) == '*') {
    std::size_t star = text_.find('*', source_pos_ + 2);
    if (star == std::string_view::npos)
      InvalidCharacter(text_.size());
    if (star + 1 >= text_.size() || text_[star + 1] != '/')
      InvalidCharacter(star);
    source_pos_ = star + 2;
    return true;
  }
  if (Peek() == '-' && Peek(1) == '-') {
    std::size_t eol = text_.find_first_of("\r\n", source_pos_ + 2);
    // The comment stops before the CR or LF, which SkipBlanks then skips. "--" is taken as a
    // comment even between operands, so "5--3" reads as 5 and then a comment.
    source_pos_ = eol == std::string_view::npos ? text_.size() : eol;
    return true;
  }
  return false;
}

void ExprLexer::InvalidCharacter(std::size_t pos) const {
  // The error carries the text from `pos` to the end. `pos` is clamped, so a position past the end
  // gives an empty string.
  RaiseEval(107, {std::string(text_.substr(std::min(pos, text_.size())))});
}

bool ExprLexer::PreviousEndsOperand() const {
  switch (prev_token_) {
    case Tok::etName:
    case Tok::etLiteral:
    case Tok::etRParen:
    case Tok::etRCBracket:
    case Tok::etNULL:  // NULL is a whole operand: "NULL + 1" adds, "NULL -1" is no number
      return true;
    case Tok::etSymbol:
      // After a word operator a sign starts a number, as in "BETWEEN 1 AND -5".
      return prev_uc_token_string_ != "AND" && prev_uc_token_string_ != "OR" &&
             prev_uc_token_string_ != "NOT";
    default:
      return false;
  }
}

void ExprLexer::Next() {
  // The previous token is saved before the token fields are cleared, so PreviousEndsOperand sees
  // the token just finished.
  prev_token_ = token_;
  prev_uc_token_string_ = uc_token_string_;
  token_string_.clear();
  uc_token_string_.clear();
  literal_type_ = TQvDataType::dtUnknown;

  SkipBlanks();
  // Comments in a row, such as one "--" line after another, are all skipped.
  while (SkipComment())
    SkipBlanks();
  // ReadNumber slices from here so the token text includes the sign.
  token_pos_ = source_pos_;
  if (AtTextEnd()) {
    token_ = Tok::etEnd;
    return;
  }

  const char c = Peek();
  auto single = [&](Tok t, std::size_t len = 1) {
    token_string_.assign(text_.substr(source_pos_, len));
    uc_token_string_ = token_string_;
    source_pos_ += len;
    token_ = t;
  };
  switch (c) {
    // "!=" and "^=" both read as etNE; a lone '!' or '^' raises 107.
    case '!':
    case '^':
      if (Peek(1) != '=')
        InvalidCharacter(source_pos_);
      return single(Tok::etNE, 2);
    case '"':
      return ReadQuotedName('"');
    case '[':
      return ReadQuotedName(']');
    case '`':
      return ReadQuotedName('`');
    case '\'':
      return ReadStringLiteral();
    case '(':
      return single(Tok::etLParen);
    case ')':
      return single(Tok::etRParen);
    case '*':
      return single(Tok::etMUL);
    case '/':
      return single(Tok::etDIV);
    case ',':
      return single(Tok::etComma);
    case '=':
      return single(Tok::etEQ);
    case '}':
      return single(Tok::etRCBracket);
    case '<':
      if (Peek(1) == '=')
        return single(Tok::etLE, 2);
      if (Peek(1) == '>')
        return single(Tok::etNE, 2);
      return single(Tok::etLT);
    case '>':
      if (Peek(1) == '=')
        return single(Tok::etGE, 2);
      return single(Tok::etGT);
    case '|':
      if (Peek(1) != '|')
        InvalidCharacter(source_pos_);
      return single(Tok::etCONCAT, 2);
    case '{':
      return ReadEscape();
    default:
      break;
  }
  // After "Price" (etSymbol), "-5" gives etSUB and then the literal 5; after "(" it gives the
  // literal -5. A '.' or digit right after an operand, as in "a 5", raises 107.
  if (c == '+' || c == '-' || c == '.' || IsDigit(c)) {
    if (PreviousEndsOperand()) {
      if (c == '+')
        return single(Tok::etADD);
      if (c == '-')
        return single(Tok::etSUB);
      InvalidCharacter(source_pos_);
    }
    return ReadNumber();
  }
  if (IsAsciiLetter(c))
    return ReadWord();
  InvalidCharacter(source_pos_);
}

void ExprLexer::ReadQuotedName(char closer) {
  // The closer cannot be escaped, and the name may be empty. A missing closer raises 108.
  std::size_t end = text_.find(closer, source_pos_ + 1);
  if (end == std::string_view::npos)
    RaiseEval(108);
  token_string_.assign(text_.substr(source_pos_ + 1, end - source_pos_ - 1));
  uc_token_string_ = ExprUpperAscii(token_string_);
  source_pos_ = end + 1;
  token_ = Tok::etName;
}

void ExprLexer::ReadStringLiteral() {
  ++source_pos_;
  std::size_t units = 0;
  for (;;) {
    if (AtTextEnd())
      RaiseEval(109);
    char ch = Peek();
    if (ch == '\'') {
      // "'it''s'" reads as it's: the first quote of a pair is skipped and the second is stored.
      if (Peek(1) != '\'') {
        ++source_pos_;
        break;
      }
      ++source_pos_;  // a doubled quote stands for one
    }
    units += Utf16Units(ch);
    if (units > kMaxLiteralChars)
      RaiseEval(109);
    token_string_.push_back(ch);
    ++source_pos_;
  }
  uc_token_string_ = token_string_;
  literal_type_ = TQvDataType::dtAnsiString;
  token_ = Tok::etLiteral;
}

void ExprLexer::ReadNumber() {
  double sign = 1;
  // The sign belongs to the number only because PreviousEndsOperand chose a number. Only digits
  // and '.' are collected, so "1e5" reads 1 and then the word "e5", and "1.2.3" is rejected whole.
  if (Peek() == '-' || Peek() == '+') {
    if (Peek() == '-')
      sign = -1;
    ++source_pos_;
  }
  std::size_t start = source_pos_;
  while (!AtTextEnd() && (IsDigit(Peek()) || Peek() == '.'))
    ++source_pos_;
  // The sign is applied after parsing, so "- 5" passes an empty text and the error shows ''
  // without the sign.
  literal_number_ = ExprStrToFloat(text_.substr(start, source_pos_ - start)) * sign;
  token_string_.assign(text_.substr(token_pos_, source_pos_ - token_pos_));
  uc_token_string_ = token_string_;
  literal_type_ = TQvDataType::dtDouble;
  token_ = Tok::etLiteral;
}

std::string ExprLexer::PeekLetters(std::size_t& end, bool whole_word) const {
  // Const: it scans from source_pos_ without moving it. The caller commits by setting source_pos_
  // to `end`.
  std::size_t p = source_pos_;
  while (p < text_.size() && IsBlank(text_[p]))
    ++p;
  std::size_t start = p;
  while (p < text_.size() && IsAsciiLetter(text_[p]))
    ++p;
  // A word is whole only when no symbol character follows it ("NOT in_stock" is NOT and a
  // name, not NOT IN).
  if (whole_word && p < text_.size() && IsSymbolChar(text_[p])) {
    end = start;
    return {};
  }
  end = p;
  return ExprUpperAscii(text_.substr(start, p - start));
}

void ExprLexer::ReadWord() {
  // Symbol characters include '.', '#' and '$', so "t.col" is one symbol.
  std::size_t start = source_pos_;
  while (!AtTextEnd() && IsSymbolChar(Peek()))
    ++source_pos_;
  token_string_.assign(text_.substr(start, source_pos_ - start));
  uc_token_string_ = ExprUpperAscii(token_string_);
  const std::string& w = uc_token_string_;
  token_ = Tok::etSymbol;
  std::size_t end = 0;
  // "NOT IN", "NOT LIKE" and "NOT BETWEEN" fuse into one token that spans the blanks. Any other
  // NOT stays etSymbol.
  if (w == "NOT") {
    std::string next = PeekLetters(end);
    Tok t = next == "IN"        ? Tok::etNOTIN
            : next == "LIKE"    ? Tok::etNOTLIKE
            : next == "BETWEEN" ? Tok::etNOTBETWEEN
                                : Tok::etSymbol;
    if (t != Tok::etSymbol) {
      source_pos_ = end;
      // The upper-case text is normalised to one space, while token_string_ keeps the spacing as
      // written.
      uc_token_string_ = "NOT " + next;
      token_string_.assign(text_.substr(start, end - start));
      token_ = t;
    }
  } else if (w == "LIKE") {
    token_ = Tok::etLIKE;
  } else if (w == "IN") {
    token_ = Tok::etIN;
  } else if (w == "ANY") {
    token_ = Tok::etANY;
  } else if (w == "SOME") {
    token_ = Tok::etSOME;
  } else if (w == "ALL") {
    token_ = Tok::etALL;
  } else if (w == "BETWEEN") {
    token_ = Tok::etBETWEEN;
  } else if (w == "IS") {
    // IS must be followed by NULL or NOT NULL, else 106. For NOT, source_pos_ moves past it so the
    // second peek starts after NOT.
    std::string next = PeekLetters(end);
    if (next == "NULL") {
      token_ = Tok::etISNULL;
    } else if (next == "NOT") {
      source_pos_ = end;
      next = PeekLetters(end);
      if (next != "NULL")
        RaiseEval(106);
      token_ = Tok::etISNOTNULL;
    } else {
      RaiseEval(106);
    }
    // `end` comes from the last peek, so the token covers "IS NULL" or "IS NOT NULL" in full.
    source_pos_ = end;
    token_string_.assign(text_.substr(start, end - start));
    uc_token_string_ = ExprUpperAscii(token_string_);
  } else if (w == "NULL") {
    token_ = Tok::etNULL;
  }
}

void ExprLexer::ReadEscape() {
  ++source_pos_;  // "{"
  std::size_t end = 0;
  // The escape word is the run of letters, as in {d2024-01-31}.
  std::string word = PeekLetters(end, false);
  auto literal = [&](TQvDataType t) { literal_type_ = t; };
  if (word == "D") {
    literal(TQvDataType::dtDate);
  } else if (word == "T") {
    literal(TQvDataType::dtTime);
  } else if (word == "DT") {
    literal(TQvDataType::dtDateTime);
  } else if (word == "E") {
    literal(TQvDataType::dtDouble);
  } else if (word == "L") {
    literal(TQvDataType::dtBoolean);
  } else if (word == "S") {
    literal(TQvDataType::dtAnsiString);
  } else if (word != "ID") {
    // Any other word leaves a plain "{" token with the word unread. Only FN is consumed, so "{fn
    // UPPER(x)}" reads as "{", UPPER, and so on.
    if (word == "FN")
      source_pos_ = end;
    token_string_ = "{";
    uc_token_string_ = token_string_;
    token_ = Tok::etLCBracket;
    return;
  }
  source_pos_ = end;
  SkipBlanks();
  // The body ends at the first '}', so a value cannot contain one. A missing '}' raises 101.
  std::size_t close = text_.find('}', source_pos_);
  if (close == std::string_view::npos)
    RaiseEval(101);
  std::string_view body = text_.substr(source_pos_, close - source_pos_);
  source_pos_ = close + 1;
  while (!body.empty() && IsBlank(body.back()))
    body.remove_suffix(1);
  // Quotes around the value, as in {d '2024-01-31'}, are not part of it.
  if (body.size() >= 2 && body.front() == '\'' && body.back() == '\'') {
    body = body.substr(1, body.size() - 2);
  }
  token_string_.assign(body);
  uc_token_string_ = ExprUpperAscii(body);
  // {id ...} yields a name with blanks allowed, as in {id Order Date}.
  if (word == "ID") {
    literal_type_ = TQvDataType::dtUnknown;
    token_ = Tok::etName;
    return;
  }
  token_ = Tok::etLiteral;
  switch (literal_type_) {
    case TQvDataType::dtBoolean:
      // Any text other than TRUE, in any case, is false: {l yes} is false.
      literal_boolean_ = uc_token_string_ == "TRUE";
      break;
    case TQvDataType::dtDouble:
      // Unlike a bare number, this text may hold an exponent: {e 1.5e3} is 1500.
      literal_number_ = ExprStrToFloat(body);
      break;
    case TQvDataType::dtDate:
    case TQvDataType::dtTime:
    case TQvDataType::dtDateTime: {
      // Cleared so that fields the literal omits, such as seconds or the time of a {d}, are 0.
      literal_date_ = {};
      std::size_t pos = 0;
      bool ok;
      const char* what;
      if (literal_type_ == TQvDataType::dtDate) {
        ok = ParseDatePart(body, pos, literal_date_);
        what = "'%s' is not a valid date";
      } else if (literal_type_ == TQvDataType::dtTime) {
        ok = ParseTimePart(body, pos, literal_date_);
        what = "'%s' is not a valid time";
      } else {
        ok = ParseDatePart(body, pos, literal_date_);
        // A date alone is a valid date-time ("2024-01-31" gives 00:00:00). Otherwise at least one
        // blank must separate the date from the time.
        if (ok && pos < body.size()) {
          ok = IsBlank(body[pos]);
          while (pos < body.size() && IsBlank(body[pos]))
            ++pos;
          ok = ok && ParseTimePart(body, pos, literal_date_);
        }
        what = "'%s' is not a valid date and time";
      }
      // Text left after the parts, as in "2024-01-31x", is rejected.
      if (!ok || pos != body.size())
        throw EConvertError(Format(what, {body}));
      break;
    }
    default:
      break;
  }
}

}  // namespace qv
