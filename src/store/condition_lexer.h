#pragma once
// Turns condition text into tokens. The text is first cut into raw tokens
// (identifiers, numbers, quoted literals, single characters; blanks and
// comments dropped); one token may then be formed from several raw tokens
// ("!" "=" gives "!=", "[" a "]" gives a field reference, "/" ... "/" a
// pattern).

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "store/condition_token.h"

namespace vel::store {

struct Lexeme {
  Token tok = Token::Illegal;
  std::string text;
};

// Not thread safe; one lexer per parse. The text must outlive the lexer.
class ConditionLexer {
 public:
  explicit ConditionLexer(std::string_view text) : s_(text) {}

  // The next token. Malformed raw input (an unclosed text literal, a number
  // run into letters such as 0x1F) comes back as Token::Illegal with its text.
  // The only errors are input ending inside a pattern or a bracket.
  Result<Lexeme> Next();

  // Pushes back the last *raw* token read, whatever token it was part of: the
  // next read delivers it again. Pushing back twice pushes back once.
  void Unread() { pushed_ = true; }

 private:
  enum class Raw : uint8_t { Eof, Ident, Number, BadNumber, Text, BadText, Char, RawText, Other };
  struct RawToken {
    Raw cls = Raw::Eof;
    std::string_view text;  // a slice of the condition text
  };

  RawToken Read();
  RawToken Scan();
  void SkipBlanksAndComments();
  size_t ScanQuoted(size_t i, char quote, bool& closed) const;
  size_t ScanNumber(size_t i, bool& bad) const;
  Result<Lexeme> Pattern();
  Result<Lexeme> Bracket();

  static bool Is(const RawToken& r, char c) {
    return r.cls == Raw::Other && r.text.size() == 1 && r.text[0] == c;
  }

  std::string_view s_;
  size_t pos_ = 0;
  RawToken last_;  // the one-token push-back buffer
  bool pushed_ = false;
};

}  // namespace vel::store
