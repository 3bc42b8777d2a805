#pragma once
// The expression tree of a parsed condition and the text form of its nodes.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "store/condition_token.h"

namespace re2 {
class RE2;
}

namespace vel::store {

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

// A document field, by its key.
struct VarRef {
  std::string Val;
};
struct NumberLiteral {
  double Val = 0;
};
// A text literal or a pattern, without its quotes or slashes; backslash
// escapes are kept as written.
struct StringLiteral {
  std::string Val;
};
struct BooleanLiteral {
  bool Val = false;
};
struct SliceStringLiteral {
  std::vector<std::string> Val;
};
struct SliceNumberLiteral {
  std::vector<double> Val;
};
struct BinaryExpr {
  Token Op = Token::Illegal;
  ExprPtr LHS;
  ExprPtr RHS;
  // For =~ and !~ with a literal pattern: compiled once when the condition is
  // parsed (possibly holding the compiler's error). Null otherwise.
  std::shared_ptr<const re2::RE2> Pattern;
};
// A parenthesised expression; the precedence rebalancing never looks inside.
struct ParenExpr {
  ExprPtr Expr;
};

struct Expr {
  using Node = std::variant<VarRef, NumberLiteral, StringLiteral, BooleanLiteral, SliceStringLiteral,
                            SliceNumberLiteral, BinaryExpr, ParenExpr>;
  Node node;
  // Levels of nodes from here down (a leaf is 1); bounded by the parser so
  // that the recursive walks over a tree stay shallow.
  uint32_t depth = 1;
};

template <class N>
ExprPtr MakeExpr(N n) {
  auto e = std::make_unique<Expr>();
  e->node = std::move(n);
  return e;
}
// A binary node; its depth is computed from the operands.
ExprPtr MakeBinary(ExprPtr lhs, Token op, ExprPtr rhs);

// Text forms:
//   VarRef               QuoteIdent of the key
//   StringLiteral        Quote of the text
//   NumberLiteral        fixed point with three decimals (5.000, -1.250)
//   BooleanLiteral       true / false
//   SliceStringLiteral   [a b]   (texts as they are)
//   SliceNumberLiteral   [1 2.5] (shortest form)
//   BinaryExpr           <lhs> <operator name> <rhs>
//   ParenExpr            (<inner>)
std::string ExprString(const Expr& e);
void AppendExprString(std::string& out, const Expr& e);

// The text in double quotes; line feed as \n, backslash as \\, double quote
// as \". Nothing else is escaped.
std::string Quote(std::string_view s);
void AppendQuote(std::string& out, std::string_view s);
// The key unchanged when it is not empty and holds only a-z, A-Z, "_" and
// "."; otherwise Quote of it.
std::string QuoteIdent(std::string_view s);
void AppendQuoteIdent(std::string& out, std::string_view s);

// Number forms shared with the evaluator's messages.
void AppendNumberText(std::string& out, double v);  // three decimals
void AppendShortestNumber(std::string& out, double v);
void AppendStringList(std::string& out, const std::vector<std::string>& v);
void AppendNumberList(std::string& out, const std::vector<double>& v);

}  // namespace vel::store
