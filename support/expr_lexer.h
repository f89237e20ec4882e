#pragma once
// The token reader of the expression parser. Internal to support/expr*.cpp.
//
// The text is UTF-8; every character that has a meaning to the reader is ASCII, so the reader
// walks bytes and counts characters only where a limit is stated in characters (string
// literals hold at most 256 UTF-16 code units).
//
//   ExprLexer lx("Price > 10");
//   lx.Next();  // etSymbol "Price"
//   lx.Next();  // etGT
//   lx.Next();  // etLiteral dtDouble 10

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/data_type.h"

namespace qv {

enum class TQvExpressionToken : std::uint8_t {
  etEnd,
  etSymbol,
  etName,
  etLiteral,
  etLParen,
  etRParen,
  etLCBracket,
  etRCBracket,
  etEQ,
  etNE,
  etGE,
  etLE,
  etGT,
  etLT,
  etCONCAT,
  etADD,
  etSUB,
  etMUL,
  etDIV,
  etComma,
  etLIKE,
  etISNULL,
  etISNOTNULL,
  etIN,
  etNOTIN,
  etANY,
  etSOME,
  etALL,
  etNOTLIKE,
  etBETWEEN,
  etNOTBETWEEN,
  etNULL,
};

// The calendar fields of a {d ...}, {t ...} or {dt ...} literal, checked for range.
struct ExprDateLiteral {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;
};

// Reads tokens one at a time. Errors are raised as EQvException (codes 101, 106-109) or, for a
// malformed number or date, as EConvertError.
class ExprLexer {
 public:
  // A position the reader can return to (look ahead, then step back).
  struct Bookmark {
    std::size_t source_pos;
    std::size_t token_pos;
    TQvExpressionToken token;
    TQvExpressionToken prev_token;
    std::string token_string;
    std::string uc_token_string;
    std::string prev_uc_token_string;
  };

  // REQUIRES: `text` outlives the reader.
  explicit ExprLexer(std::string_view text) : text_(text) {}

  // Reads the next token.
  void Next();

  TQvExpressionToken Token() const { return token_; }
  // The token's text: a symbol or name as written, a literal's value text.
  const std::string& TokenString() const { return token_string_; }
  const std::string& UCTokenString() const { return uc_token_string_; }
  // For etLiteral: the literal's type, and its value by type.
  TQvDataType LiteralType() const { return literal_type_; }
  double LiteralNumber() const { return literal_number_; }
  bool LiteralBoolean() const { return literal_boolean_; }
  const ExprDateLiteral& LiteralDate() const { return literal_date_; }
  // True at the end of the text.
  bool AtEnd() const { return token_ == TQvExpressionToken::etEnd; }

  Bookmark GetBookmark() const;
  void GotoBookmark(const Bookmark& b);

 private:
  char Peek(std::size_t offset = 0) const {
    return source_pos_ + offset < text_.size() ? text_[source_pos_ + offset] : '\0';
  }
  bool AtTextEnd(std::size_t offset = 0) const { return source_pos_ + offset >= text_.size(); }
  void SkipBlanks();
  // Skips one comment at the reading position; false when there is none.
  bool SkipComment();
  [[noreturn]] void InvalidCharacter(std::size_t pos) const;
  void ReadQuotedName(char closer);
  void ReadStringLiteral();
  void ReadNumber();
  void ReadWord();
  void ReadEscape();
  // The run of letters after blanks, in upper case, without consuming it; sets `end` past
  // it. With `whole_word` a run followed by another symbol character counts as no word.
  std::string PeekLetters(std::size_t& end, bool whole_word = true) const;
  bool PreviousEndsOperand() const;

  std::string_view text_;
  std::size_t source_pos_ = 0;
  std::size_t token_pos_ = 0;
  TQvExpressionToken token_ = TQvExpressionToken::etEnd;
  TQvExpressionToken prev_token_ = TQvExpressionToken::etEnd;
  std::string token_string_;
  std::string uc_token_string_;
  std::string prev_uc_token_string_;
  TQvDataType literal_type_ = TQvDataType::dtUnknown;
  double literal_number_ = 0;
  bool literal_boolean_ = false;
  ExprDateLiteral literal_date_;
};

// ASCII upper case of `s` (the words of the grammar are ASCII).
std::string ExprUpperAscii(std::string_view s);

// Reads `text` as a number with "." as the decimal separator. Throws EConvertError
// "'<text>' is not a valid floating point value" when it is not one.
double ExprStrToFloat(std::string_view text);

}  // namespace qv
