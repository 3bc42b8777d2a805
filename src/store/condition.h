#pragma once
// Where-conditions of the store's select, update and remove requests, such as
// `$name == "x" AND $count >= 10`: parsed once per request, then evaluated
// once per document.
//
// Evaluation maps document values to literals by kind: bool is a boolean;
// I32, I64, F32 and F64 are numbers (as doubles); text is a text; a list whose
// elements are all texts is a list of texts (an empty list is one too, so
// `"x" IN $tags` is false rather than an error for empty tags). Everything
// else is refused by name: int8, int16, uint8, uint16, uint32, uint64, bytes,
// raw8, list (of other elements), map, null.
//
// Type names in messages: BooleanLiteral, NumberLiteral, StringLiteral,
// SliceStringLiteral, SliceNumberLiteral. The debugging form of a root that is
// no boolean is <type>{Val:<value>}, values as in the text form except
// numbers in shortest form and list texts quoted:
// NumberLiteral{Val:5}, SliceStringLiteral{Val:["a" "b"]}.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/value.h"
#include "store/condition_expr.h"

namespace vel::store {

// Compiled patterns for =~ / !~ whose pattern is only known per document
// (a field on the right). Bounded; thread safe.
class PatternCache {
 public:
  std::shared_ptr<const re2::RE2> Get(std::string_view pattern);

 private:
  static constexpr size_t kMaxEntries = 64;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const re2::RE2>, std::less<>> map_;
};

// A parsed condition. Immutable after parsing except for its internal
// pattern cache, which is locked: safe to evaluate from several threads.
class Condition {
 public:
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

  const Expr& Root() const { return *root_; }

 private:
  friend Result<std::shared_ptr<const Condition>> ParseCondition(std::string_view text);
  friend Result<bool> Evaluate(const Condition& c, const ValueMap& doc);
  explicit Condition(ExprPtr root) : root_(std::move(root)) {}

  ExprPtr root_;
  mutable PatternCache patterns_;
};

// Parses a condition; the error texts are those of ConditionParser. Literal
// patterns are compiled here; one that does not compile fails only when a
// document is evaluated.
Result<std::shared_ptr<const Condition>> ParseCondition(std::string_view text);

// Decides the condition for one document. An error ("argument: k not found",
// "literal is not a number: ..." ...) means no match to the requests.
Result<bool> Evaluate(const Condition& c, const ValueMap& doc);

// The same over a bare tree; a null tree fails with "provided expression is
// nil". Patterns not compiled at parse time are compiled per call when no
// cache is given.
Result<bool> EvaluateExpr(const Expr* tree, const ValueMap& doc, PatternCache* cache = nullptr);

// The text form of the tree.
std::string ConditionText(const Condition& c);

}  // namespace vel::store
