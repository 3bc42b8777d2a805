/*
 * Builds the tree by recursive descent: one routine reads an operand, the other joins operands in
 * a loop, and a parenthesis leads from the first back into the second. Both draw on the same
 * lexer, so the token that ends an expression is pushed back for whoever reads next. Depth is
 * stored in the nodes as the tree grows, so its limit is tested without a walk.
 */
#include "store/condition_parser.h"

#include <string>
#include <utility>

#include "store/condition_literal.h"

namespace vel::store {

Result<ExprPtr> ConditionParser::Parse() {
  if (text_.size() > kMaxConditionBytes)
    return Error::Text("Parsing error: condition longer than " + std::to_string(kMaxConditionBytes) + " bytes");
  return ParseExpr(0);
}

Result<ExprPtr> ConditionParser::ParseExpr(int nesting) {
  Result<ExprPtr> first = ParseUnary(nesting);
  if (!first) return first.error();
  ExprPtr tree = std::move(*first);
  for (;;) {
    Result<Lexeme> op = lex_.Next();
    if (!op) return op.error();
    // Must come before the operator test, or an unusable token would pass for ignored text after
    // the condition.
    if (op->tok == Token::Illegal) return Error::Text("ILLEGAL " + op->text);
    if (!IsOperator(op->tok)) {
      lex_.Unread();
      return tree;
    }
    Result<ExprPtr> rhs = ParseUnary(nesting);
    if (!rhs) return rhs.error();
    auto* top = std::get_if<BinaryExpr>(&tree->node);
    // Equal precedence also goes to the right: a OR b OR c OR d groups as a OR ((b OR c) OR d). A
    // ParenExpr on top is no BinaryExpr, so it is wrapped whole.
    if (top && Precedence(op->tok) >= Precedence(top->Op)) {
      top->RHS = MakeBinary(std::move(top->RHS), op->tok, std::move(*rhs));
      tree->depth = 1 + std::max(top->LHS->depth, top->RHS->depth);
    } else {
      tree = MakeBinary(std::move(tree), op->tok, std::move(*rhs));
    }
    if (tree->depth > kMaxConditionDepth)
      return Error::Text("Parsing error: condition deeper than " + std::to_string(kMaxConditionDepth) + " levels");
  }
}

Result<ExprPtr> ConditionParser::ParseUnary(int nesting) {
  Result<Lexeme> lx = lex_.Next();
  if (!lx) return lx.error();
  switch (lx->tok) {
    case Token::Ident:
      return MakeExpr(VarRef{std::move(lx->text)});
    case Token::Number: {
      double v = 0;
      if (!ReadNumber(lx->text, v)) return Error::Text("Unable to parse number");
      return MakeExpr(NumberLiteral{v});
    }
    case Token::String: {
      // Strip the quotes or the pattern's slashes.
      const std::string& t = lx->text;
      return MakeExpr(StringLiteral{t.size() >= 2 ? t.substr(1, t.size() - 2) : std::string()});
    }
    case Token::Array:
      return ReadListLiteral(lx->text);
    case Token::True:
    case Token::False:
      return MakeExpr(BooleanLiteral{lx->tok == Token::True});
    case Token::LParen: {
      // The outermost parenthesis arrives with nesting 0, so 256 levels pass and the next fails
      // before recursing.
      if (nesting >= kMaxConditionNesting)
        return Error::Text("Parsing error: parentheses nested deeper than " + std::to_string(kMaxConditionNesting));
      Result<ExprPtr> inner = ParseExpr(nesting + 1);
      if (!inner) return inner.error();
      Result<Lexeme> close = lex_.Next();
      if (!close) return close.error();
      if (close->tok != Token::RParen) return Error::Text("Missing )");
      // Taken first, because the next line moves the tree out of inner.
      const uint32_t depth = (*inner)->depth + 1;
      ExprPtr e = MakeExpr(ParenExpr{std::move(*inner)});
      e->depth = depth;
      return e;
    }
    default:
      return Error::Text("Parsing error: tok=" + std::string(TokenName(lx->tok)) + ", lit=" + lx->text);
  }
}

}  // namespace vel::store
