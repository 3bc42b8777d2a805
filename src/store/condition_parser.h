#pragma once
// Builds the expression tree of a condition. Operators are read left to
// right with a one-level rebalancing: a new operator whose precedence is at
// least that of the top node's operator takes the top node's right operand
// as its left one; nothing below the top node is looked at. So
// `$a == 1 OR $b == 2 AND $c == 3` reads as `$a == 1 OR ((($b == 2) AND $c) == 3)`
// and only parentheses give other groupings.

#include <cstddef>
#include <string_view>

#include "common/error.h"
#include "store/condition_expr.h"
#include "store/condition_lexer.h"

namespace vel::store {

// Bounds that keep the parser's and the tree walks' recursion shallow on
// any input; beyond them the parse fails.
inline constexpr int kMaxConditionNesting = 256;     // parentheses inside each other
inline constexpr uint32_t kMaxConditionDepth = 1024;  // levels of the tree
inline constexpr size_t kMaxConditionBytes = 1 << 20;

// One parser per text; not thread safe. Parse reads one condition; text
// after a complete condition is ignored unless it begins with an operator or
// an unusable token. Errors are texts: "ILLEGAL <text>", "Missing )",
// "Unable to parse number", "Parsing error: tok=<name>, lit=<text>", the list
// literal errors, "Parsing error: unclosed pattern ..." / "... unclosed
// bracket ...", and the bounds above ("Parsing error: ...").
class ConditionParser {
 public:
  explicit ConditionParser(std::string_view text) : text_(text), lex_(text) {}

  Result<ExprPtr> Parse();

 private:
  Result<ExprPtr> ParseExpr(int nesting);
  Result<ExprPtr> ParseUnary(int nesting);

  std::string_view text_;
  ConditionLexer lex_;
};

}  // namespace vel::store
