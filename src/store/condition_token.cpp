/*
 * Answers questions about a token from its number alone: a table gives its spelling, a range test
 * tells operators apart, and precedence falls back on that range test.
 */
#include "store/condition_token.h"

namespace vel::store {

std::string_view TokenName(Token t) {
  // Indexed by the token's number, so the entries must stay in enum order; the empty ones keep the
  // places of the range markers.
  static constexpr std::string_view kNames[] = {
      "ILLEGAL", "EOF", "",   "IDENT", "NUMBER", "STRING", "ARRAY", "TRUE",   "FALSE", "",
      "",        "AND", "OR", "==",    "!=",     "<",      "<=",    ">",      ">=",    "NAND",
      "XOR",     "=~",  "!~", "IN",    "NOT IN", "",       "(",     ")",
  };
  const int i = static_cast<int>(t);
  if (i < 0 || i >= static_cast<int>(sizeof kNames / sizeof kNames[0])) return {};
  return kNames[i];
}

bool IsOperator(Token t) {
  return static_cast<int>(t) > static_cast<int>(Token::OperatorBeg) &&
         static_cast<int>(t) < static_cast<int>(Token::OperatorEnd);
}

int Precedence(Token t) {
  switch (t) {
    case Token::Or:
    case Token::Xor:
      return 1;
    case Token::And:
    case Token::Nand:
      return 2;
    default:
      return IsOperator(t) ? 3 : 0;
  }
}

}  // namespace vel::store
