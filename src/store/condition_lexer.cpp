/*
 * Splits condition text into lexemes in two layers. Scan cuts raw tokens after skipping blanks and
 * comments, and Next turns one or more of them into a lexeme, handing over to Pattern after a
 * slash and to Bracket after an opening bracket. Read keeps its latest token in last_, so a single
 * token can be put back and read again. Malformed input becomes an Illegal lexeme, except that an
 * unclosed pattern or bracket returns an Error.
 */
#include "store/condition_lexer.h"

#include <cstring>

namespace vel::store {

namespace {

// The ASCII ranges are spelled out, so the locale plays no part and bytes from 0x80 up are not
// letters.
bool IsLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsWordChar(unsigned char c) { return IsLetter(c) || IsDigit(c); }

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string UpperText(std::string_view s) {
  std::string u(s);
  for (char& c : u) c = Upper(c);
  return u;
}

// Copies the text, so the lexeme does not depend on the source view.
Lexeme Lex(Token t, std::string_view text) { return Lexeme{t, std::string(text)}; }

}  // namespace

void ConditionLexer::SkipBlanksAndComments() {
  const size_t n = s_.size();
  while (pos_ < n) {
    const char c = s_[pos_];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++pos_;
    } else if (c == '/' && pos_ + 1 < n && s_[pos_ + 1] == '/') {
      // pos_ stops on the line feed, which the next round skips as a blank.
      const size_t eol = s_.find('\n', pos_ + 2);
      pos_ = eol == std::string_view::npos ? n : eol;
    } else if (c == '/' && pos_ + 1 < n && s_[pos_ + 1] == '*') {
      // An unclosed comment runs to the end of the text.
      const size_t end = s_.find("*/", pos_ + 2);
      pos_ = end == std::string_view::npos ? n : end + 2;
    } else {
      return;
    }
  }
}

// End (exclusive) of a literal opened by `quote` at i. A backslash protects
// the next byte; escapes are not checked, since literals keep them as written.
// A literal ends on its line: the end of the line or text closes it short.
size_t ConditionLexer::ScanQuoted(size_t i, char quote, bool& closed) const {
  const size_t n = s_.size();
  closed = false;
  ++i;
  while (i < n && s_[i] != '\n') {
    if (s_[i] == quote) {
      closed = true;
      return i + 1;
    }
    // Steps over the backslash here and over the protected byte below. Before a line feed it
    // protects nothing, so the literal still ends on its line.
    if (s_[i] == '\\' && i + 1 < n && s_[i + 1] != '\n') ++i;
    ++i;
  }
  return i;
}

// Decimal digits, an optional fraction, an optional exponent. Letters or
// digits straight after (0x1F, 1_000, 12abc) make the whole run a bad number.
size_t ConditionLexer::ScanNumber(size_t i, bool& bad) const {
  const size_t n = s_.size();
  auto digit = [&](size_t k) { return k < n && IsDigit(static_cast<unsigned char>(s_[k])); };
  while (digit(i)) ++i;
  // The fraction may have no digits: 5. is a whole number token.
  if (i < n && s_[i] == '.') {
    ++i;
    while (digit(i)) ++i;
  }
  if (i < n && (s_[i] == 'e' || s_[i] == 'E')) {
    // The exponent is taken when a digit follows, as in 1e5 or 1e-5. In 1e+ the e is left for the
    // check below, which makes 1e a bad number.
    size_t k = i + 1;
    if (k < n && (s_[k] == '+' || s_[k] == '-')) ++k;
    if (digit(k)) {
      i = k;
      while (digit(i)) ++i;
    }
  }
  bad = false;
  while (i < n && IsWordChar(static_cast<unsigned char>(s_[i]))) {
    bad = true;
    ++i;
  }
  return i;
}

ConditionLexer::RawToken ConditionLexer::Scan() {
  SkipBlanksAndComments();
  const size_t n = s_.size();
  if (pos_ >= n) return RawToken{Raw::Eof, {}};
  const size_t start = pos_;
  const auto c = static_cast<unsigned char>(s_[pos_]);
  Raw cls = Raw::Other;
  // Starting one byte on means a token is never empty, so scanning moves forward. Symbols stay
  // single bytes here, and Next joins pairs such as <=.
  size_t end = start + 1;
  if (IsLetter(c)) {
    cls = Raw::Ident;
    while (end < n && IsWordChar(static_cast<unsigned char>(s_[end]))) ++end;
  } else if (IsDigit(c)) {
    bool bad = false;
    end = ScanNumber(start, bad);
    cls = bad ? Raw::BadNumber : Raw::Number;
  } else if (c == '"') {
    bool closed = false;
    end = ScanQuoted(start, '"', closed);
    cls = closed ? Raw::Text : Raw::BadText;
  } else if (c == '\'') {
    bool closed = false;
    end = ScanQuoted(start, '\'', closed);
    // Closed or not, a single-quoted run gets this class, which Next reports as Illegal.
    cls = Raw::Char;
  } else if (c == '`') {
    // A back-quoted run may cross lines and has no escapes.
    const size_t close = s_.find('`', start + 1);
    end = close == std::string_view::npos ? n : close + 1;
    cls = Raw::RawText;
  } else if (c >= 0x80) {
    // One UTF-8 sequence stays one raw token, so error texts show whole characters.
    while (end < n && end - start < 4 && (static_cast<unsigned char>(s_[end]) & 0xC0) == 0x80) ++end;
  }
  pos_ = end;
  return RawToken{cls, s_.substr(start, end - start)};
}

// After a put-back the same token is returned without touching pos_, which already stands behind
// it.
ConditionLexer::RawToken ConditionLexer::Read() {
  if (pushed_) {
    pushed_ = false;
    return last_;
  }
  last_ = Scan();
  return last_;
}

// Entered with the opening slash already read. Raw tokens are joined until one is a lone slash,
// and both slashes stay in the returned text.
Result<Lexeme> ConditionLexer::Pattern() {
  std::string text = "/";
  for (;;) {
    const RawToken r = Read();
    if (r.cls == Raw::Eof) return Error::Text("Parsing error: unclosed pattern " + text);
    text.append(r.text);
    if (Is(r, '/')) return Lexeme{Token::String, std::move(text)};
  }
}

// Entered with the opening bracket already read. Tries a field reference first: [a] gives Ident a,
// and the chain [a][b] gives Ident a.b. If the bracket does not close after the first piece, the
// content is returned as an Array. A single item has the shape of a reference, so [5] comes back
// as Ident 5.
Result<Lexeme> ConditionLexer::Bracket() {
  std::string name;
  std::string_view sep;
  auto unclosed = [&] { return Error::Text("Parsing error: unclosed bracket [" + name); };
  for (;;) {
    RawToken r = Read();
    if (r.cls == Raw::Eof) return unclosed();
    name.append(sep).append(r.text);
    // An @ takes the token after it into the same piece, so [@a] gives @a.
    if (Is(r, '@')) {
      r = Read();
      if (r.cls == Raw::Eof) return unclosed();
      name.append(sep).append(r.text);
    }
    r = Read();
    if (r.cls == Raw::Eof) return unclosed();
    if (!Is(r, ']')) break;
    r = Read();
    if (!Is(r, '[')) {
      // This token belongs to whatever follows the reference.
      Unread();
      return Lexeme{Token::Ident, std::move(name)};
    }
    sep = ".";
  }
  // Not a field reference: the bracket holds a list; its raw text up to "]"
  // (blanks and comments gone) is the list's content.
  Unread();
  // Goes on from the token just put back, with name already holding what came before it: [1, 2]
  // ends as 1,2.
  for (;;) {
    const RawToken r = Read();
    if (r.cls == Raw::Eof) return unclosed();
    if (Is(r, ']')) return Lexeme{Token::Array, std::move(name)};
    name.append(r.text);
  }
}

// GCC 12 reports a false -Wrestrict overlap in std::string's inlined copy here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
Result<Lexeme> ConditionLexer::Next() {
  const RawToken r = Read();
  switch (r.cls) {
    case Raw::Eof:
      return Lex(Token::Eof, {});
    case Raw::Number:
      return Lex(Token::Number, r.text);
    case Raw::Text:
      // The quotes stay in the text. Pattern yields Token::String as well, so the first byte tells
      // a text from a pattern.
      return Lex(Token::String, r.text);
    case Raw::Ident: {
      static constexpr struct {
        const char* word;
        Token tok;
      } kWords[] = {{"AND", Token::And}, {"OR", Token::Or},     {"XOR", Token::Xor},     {"NAND", Token::Nand},
                    {"IN", Token::In},   {"TRUE", Token::True}, {"FALSE", Token::False}};
      // Keywords match in any letter case, while the lexeme keeps the spelling of the source.
      const std::string up = UpperText(r.text);
      for (const auto& w : kWords)
        if (up == w.word) return Lex(w.tok, r.text);
      if (up == "NOT") {
        // NOT has a meaning just before IN; otherwise the token peeked at goes back and NOT alone
        // is Illegal.
        const RawToken next = Read();
        if (next.cls == Raw::Ident && UpperText(next.text) == "IN") return Lex(Token::NotIn, "NOT IN");
        Unread();
        return Lex(Token::Illegal, "NOT");
      }
      // Bare words are field references only when they begin with C or P.
      if (up[0] == 'C' || up[0] == 'P') return Lex(Token::Ident, r.text);
      return Lex(Token::Illegal, r.text);
    }
    case Raw::Other:
      break;
    default:
      return Lex(Token::Illegal, r.text);
  }
  switch (r.text[0]) {
    case '!':
    case '=': {
      const bool bang = r.text[0] == '!';
      // Read skips blanks, so = = is taken as == too.
      const RawToken next = Read();
      if (Is(next, '=')) return Lex(bang ? Token::Neq : Token::Eq, bang ? "!=" : "==");
      if (Is(next, '~')) return Lex(bang ? Token::NotRegex : Token::Regex, bang ? "!~" : "=~");
      return Lex(Token::Illegal, next.text);
    }
    case '<':
    case '>': {
      const bool less = r.text[0] == '<';
      const RawToken next = Read();
      if (Is(next, '=')) return Lex(less ? Token::Lte : Token::Gte, less ? "<=" : ">=");
      // Unlike = and !, these are complete by themselves, so the token after them is put back.
      Unread();
      return Lex(less ? Token::Lt : Token::Gt, less ? "<" : ">");
    }
    case '$': {
      const RawToken next = Read();
      // A name loses its $ and a number keeps it: $name gives name, $1 gives $1.
      if (next.cls == Raw::Ident) return Lex(Token::Ident, next.text);
      if (next.cls == Raw::Number) return Lexeme{Token::Ident, "$" + std::string(next.text)};
      return Lex(Token::Illegal, next.text);
    }
    case '-': {
      // The sign becomes part of the number, so -5 is one lexeme; before anything else a minus is
      // Illegal.
      const RawToken next = Read();
      if (next.cls == Raw::Number) return Lexeme{Token::Number, "-" + std::string(next.text)};
      return Lex(Token::Illegal, next.text);
    }
    case '/':
      return Pattern();
    case '[':
      return Bracket();
    case '(':
      return Lex(Token::LParen, r.text);
    case ')':
      return Lex(Token::RParen, r.text);
    default:
      return Lex(Token::Illegal, r.text);
  }
}
#pragma GCC diagnostic pop

}  // namespace vel::store
