#pragma once
// Tokens of the condition language and their fixed numbering, names and
// operator precedences.

#include <string_view>

namespace vel::store {

// The numbers are fixed: they order literals before operators and give the
// operator range. The unnamed markers (LiteralBeg...) only bound ranges.
enum class Token : int {
  Illegal = 0,
  Eof = 1,
  LiteralBeg = 2,
  Ident = 3,
  Number = 4,
  String = 5,
  Array = 6,
  True = 7,
  False = 8,
  LiteralEnd = 9,
  OperatorBeg = 10,
  And = 11,
  Or = 12,
  Eq = 13,
  Neq = 14,
  Lt = 15,
  Lte = 16,
  Gt = 17,
  Gte = 18,
  Nand = 19,
  Xor = 20,
  Regex = 21,     // =~
  NotRegex = 22,  // !~
  In = 23,
  NotIn = 24,
  OperatorEnd = 25,
  LParen = 26,
  RParen = 27,
};

// The token's name ("ILLEGAL", "==", "NOT IN"...); "" for the range markers
// and for any number outside 0..27.
std::string_view TokenName(Token t);

// True for the binary operators (11..24).
bool IsOperator(Token t);

// 1 for OR and XOR, 2 for AND and NAND, 3 for comparisons, patterns and
// membership; 0 for anything that is not an operator.
int Precedence(Token t);

}  // namespace vel::store
