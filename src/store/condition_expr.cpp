/*
 * Builds binary nodes and writes trees back as text. AppendExprString dispatches on the node
 * through TextVisitor, which calls it again for operands, so one buffer grows from left to right.
 * The Append helpers add to the caller's string, and the evaluator's messages use several of them
 * too.
 */
#include "store/condition_expr.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/text_form.h"

namespace vel::store {

ExprPtr MakeBinary(ExprPtr lhs, Token op, ExprPtr rhs) {
  // Must be read before the operands are moved into the node, which leaves lhs and rhs null. Two
  // leaves give 2; a leaf beside a node of depth 3 gives 4.
  const uint32_t depth = 1 + std::max(lhs->depth, rhs->depth);
  ExprPtr e = MakeExpr(BinaryExpr{op, std::move(lhs), std::move(rhs), nullptr});
  e->depth = depth;
  return e;
}

void AppendQuote(std::string& out, std::string_view s) {
  out.push_back('"');
  // Works byte by byte; the bytes of a multi-byte UTF-8 character match no case and pass
  // unchanged.
  for (char c : s) {
    switch (c) {
      case '\n':
        out.append("\\n");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '"':
        out.append("\\\"");
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuote(out, s);
  return out;
}

void AppendQuoteIdent(std::string& out, std::string_view s) {
  // Digits are not in the plain set, so the key b1 is written in quotes.
  const bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '.';
  });
  if (plain) out.append(s);
  else AppendQuote(out, s);
}

std::string QuoteIdent(std::string_view s) {
  std::string out;
  AppendQuoteIdent(out, s);
  return out;
}

void AppendNumberText(std::string& out, double v) {
  if (!std::isfinite(v)) {
    AppendFloatText(out, v, false);  // NaN, +Inf, -Inf
    return;
  }
  // Sign, 309 digits, point and three decimals come to 314 bytes, so the conversion fits and its
  // error code is not checked.
  char buf[400];  // the largest double has 309 integer digits
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
  out.append(buf, r.ptr);
}

void AppendShortestNumber(std::string& out, double v) { AppendFloatText(out, v, false); }

void AppendStringList(std::string& out, const std::vector<std::string>& v) {
  out.push_back('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(' ');
    out.append(v[i]);
  }
  out.push_back(']');
}

void AppendNumberList(std::string& out, const std::vector<double>& v) {
  out.push_back('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(' ');
    AppendShortestNumber(out, v[i]);
  }
  out.push_back(']');
}

namespace {

struct TextVisitor {
  std::string& out;
  void operator()(const VarRef& n) const { AppendQuoteIdent(out, n.Val); }
  void operator()(const NumberLiteral& n) const { AppendNumberText(out, n.Val); }
  void operator()(const StringLiteral& n) const { AppendQuote(out, n.Val); }
  void operator()(const BooleanLiteral& n) const { out.append(n.Val ? "true" : "false"); }
  void operator()(const SliceStringLiteral& n) const { AppendStringList(out, n.Val); }
  void operator()(const SliceNumberLiteral& n) const { AppendNumberList(out, n.Val); }
  // Adds no parentheses of its own; grouping appears where the tree holds a ParenExpr.
  void operator()(const BinaryExpr& n) const {
    AppendExprString(out, *n.LHS);
    out.push_back(' ');
    out.append(TokenName(n.Op));
    out.push_back(' ');
    AppendExprString(out, *n.RHS);
  }
  void operator()(const ParenExpr& n) const {
    out.push_back('(');
    AppendExprString(out, *n.Expr);
    out.push_back(')');
  }
};

}  // namespace

void AppendExprString(std::string& out, const Expr& e) { std::visit(TextVisitor{out}, e.node); }

std::string ExprString(const Expr& e) {
  std::string out;
  AppendExprString(out, e);
  return out;
}

}  // namespace vel::store
