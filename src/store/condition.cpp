/*
 * Turns condition text into a tree whose literal patterns are already compiled, then walks that
 * tree against one document to reach a boolean. ParseCondition builds and freezes the tree;
 * Evaluator recurses through it, reducing nodes to Lit values and combining operand pairs in
 * Apply. An Error tests true when it holds a failure, so the first one ends the walk and travels
 * back to the caller. Patterns taken from fields go through the condition's own cache, which is
 * the one piece of state shared between evaluations.
 */
#include "store/condition.h"

#include <re2/re2.h>

#include <utility>

#include "store/condition_parser.h"

namespace vel::store {

namespace {

// Hands back an object even for a pattern that does not compile; the failure stays inside it and
// is looked at through ok() and error() when Apply comes to match. Pointer and length are passed
// together, so the view needs no terminating zero.
std::shared_ptr<const re2::RE2> Compile(std::string_view pattern) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);  // a bad pattern is the caller's error, never a log line
  return std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
}

// Looks through nested parentheses, so ("a") and (("a")) both yield the literal inside. Null when
// something else is at the core, such as a field whose text differs per document.
const StringLiteral* LiteralPattern(const Expr& e) {
  const Expr* x = &e;
  while (const auto* p = std::get_if<ParenExpr>(&x->node)) x = p->Expr.get();
  return std::get_if<StringLiteral>(&x->node);
}

// Descends both sides of a binary node, which reaches patterns nested under AND or OR as well. A
// leaf ends the recursion.
void CompileLiteralPatterns(Expr& e) {
  if (auto* p = std::get_if<ParenExpr>(&e.node)) return CompileLiteralPatterns(*p->Expr);
  auto* b = std::get_if<BinaryExpr>(&e.node);
  if (!b) return;
  CompileLiteralPatterns(*b->LHS);
  CompileLiteralPatterns(*b->RHS);
  if (b->Op == Token::Regex || b->Op == Token::NotRegex) {
    // When the right side is no literal, Pattern stays null, which tells Apply to find the
    // compiled pattern elsewhere.
    if (const StringLiteral* s = LiteralPattern(*b->RHS)) b->Pattern = Compile(s->Val);
  }
}

// An evaluated operand. It points into the tree or the document, both of
// which outlive the evaluation, so making one allocates nothing.
struct Lit {
  // k says which of the fields below carries the value; the rest keep their defaults.
  enum class K : uint8_t { Bool, Number, Text, TextList, NumberList };
  K k = K::Bool;
  bool b = false;
  double num = 0;
  std::string_view text;
  const std::vector<std::string>* texts = nullptr;  // a list literal...
  const ValueList* docTexts = nullptr;              // ...or a document list of texts
  const std::vector<double>* nums = nullptr;

  static Lit Bool(bool v) {
    Lit l;
    l.b = v;
    return l;
  }
  static Lit Number(double v) {
    Lit l;
    l.k = K::Number;
    l.num = v;
    return l;
  }
  static Lit Text(std::string_view v) {
    Lit l;
    l.k = K::Text;
    l.text = v;
    return l;
  }
};

const char* TypeName(const Lit& l) {
  switch (l.k) {
    case Lit::K::Bool: return "BooleanLiteral";
    case Lit::K::Number: return "NumberLiteral";
    case Lit::K::Text: return "StringLiteral";
    case Lit::K::TextList: return "SliceStringLiteral";
    case Lit::K::NumberList: return "SliceNumberLiteral";
  }
  return "";
}

// Visits the texts in list order, whichever source holds them. Needs a TextList: with texts null,
// docTexts is dereferenced unchecked, and so is the text of each element. That holds because
// FromDocument accepts a list after finding that its elements are all texts.
template <class F>
void ForEachText(const Lit& l, F&& f) {
  if (l.texts) {
    for (const std::string& s : *l.texts) f(std::string_view(s));
  } else {
    for (const Value& v : *l.docTexts) f(std::string_view(*v.If<std::string>()));
  }
}

// The literal's text form; `debug` gives the <type>{Val:...} form instead.
void AppendLit(std::string& out, const Lit& l, bool debug) {
  if (debug) out.append(TypeName(l)).append("{Val:");
  switch (l.k) {
    case Lit::K::Bool:
      out.append(l.b ? "true" : "false");
      break;
    case Lit::K::Number:
      // The number 5 is written as 5 in the debug form and as 5.000 otherwise.
      if (debug) AppendShortestNumber(out, l.num);
      else AppendNumberText(out, l.num);
      break;
    case Lit::K::Text:
      AppendQuote(out, l.text);
      break;
    case Lit::K::TextList: {
      out.push_back('[');
      bool first = true;
      ForEachText(l, [&](std::string_view s) {
        if (!first) out.push_back(' ');
        first = false;
        if (debug) AppendQuote(out, s);
        else out.append(s);
      });
      out.push_back(']');
      break;
    }
    case Lit::K::NumberList:
      AppendNumberList(out, *l.nums);
      break;
  }
  if (debug) out.push_back('}');
}

// The message is a prefix for the offending value: "literal is not a number: " with the boolean
// true becomes "literal is not a number: true".
Error LitError(std::string_view message, const Lit& l) {
  std::string text(message);
  AppendLit(text, l, false);
  return Error::Text(std::move(text));
}

// Names a kind for the refusal in FromDocument. List is here because a list with an element other
// than a text is refused too; kinds without a case fall back to KindName.
const char* UnsupportedKindName(Kind k) {
  switch (k) {
    case Kind::I8: return "int8";
    case Kind::I16: return "int16";
    case Kind::U8: return "uint8";
    case Kind::U16: return "uint16";
    case Kind::U32: return "uint32";
    case Kind::U64: return "uint64";
    case Kind::Bytes: return "bytes";
    case Kind::Raw8: return "raw8";
    case Kind::Map: return "map";
    case Kind::List: return "list";
    case Kind::None: return "null";
    default: return KindName(k);
  }
}

// Wraps the value found under key without copying texts or lists. out is written on success and
// left as it was on an error.
Error FromDocument(const std::string& key, const ValueMap& doc, Lit& out) {
  const auto it = doc.find(std::string_view(key));
  if (it == doc.end()) return Error::Text("argument: " + key + " not found");
  const Value& v = it->second;
  switch (v.kind()) {
    case Kind::Bool: out = Lit::Bool(*v.If<bool>()); return {};
    case Kind::I32: out = Lit::Number(*v.If<int32_t>()); return {};
    // Beyond 2^53 a double cannot hold every integer, so large values are rounded:
    // 9007199254740993 becomes 9007199254740992 and compares equal to it.
    case Kind::I64: out = Lit::Number(static_cast<double>(*v.If<int64_t>())); return {};
    // Widening keeps the float's exact value, so an F32 of 0.1 becomes about 0.1000000015 and is
    // not equal to the literal 0.1.
    case Kind::F32: out = Lit::Number(*v.If<float>()); return {};
    case Kind::F64: out = Lit::Number(*v.If<double>()); return {};
    case Kind::Text: out = Lit::Text(*v.If<std::string>()); return {};
    case Kind::List: {
      const ValueList* list = v.IfList();
      // Stays true when there are no elements to look at. A single element of another kind, as in
      // a list of "a" and 1, leaves the switch for the error at the end.
      bool texts = true;
      for (const Value& e : *list) texts = texts && e.is(Kind::Text);
      if (!texts) break;
      // A fresh Lit has texts null, which is what makes ForEachText turn to docTexts.
      out = Lit();
      out.k = Lit::K::TextList;
      out.docTexts = list;
      return {};
    }
    default:
      break;
  }
  return Error::Text("unsupported argument " + key + " type: " + UnsupportedKindName(v.kind()));
}

// The operand kind an operator needs, checked on the left operand first.
Error BothOf(Lit::K k, std::string_view message, const Lit& l, const Lit& r) {
  if (l.k != k) return LitError(message, l);
  if (r.k != k) return LitError(message, r);
  return {};
}

// Lives for one evaluation and keeps no results between nodes; operands pass through the out
// parameters. The cache may be null.
class Evaluator {
 public:
  Evaluator(const ValueMap& doc, PatternCache* cache) : doc_(doc), cache_(cache) {}

  Error Eval(const Expr& e, Lit& out) {
    // The case numbers are positions in the Expr::Node variant, from VarRef at 0 to BinaryExpr at
    // 6, with ParenExpr falling to the default. Reordering that variant or inserting a type means
    // renumbering here.
    switch (e.node.index()) {
      case 0: return FromDocument(std::get<VarRef>(e.node).Val, doc_, out);
      case 1: out = Lit::Number(std::get<NumberLiteral>(e.node).Val); return {};
      case 2: out = Lit::Text(std::get<StringLiteral>(e.node).Val); return {};
      case 3: out = Lit::Bool(std::get<BooleanLiteral>(e.node).Val); return {};
      case 4:
        out = Lit();
        out.k = Lit::K::TextList;
        out.texts = &std::get<SliceStringLiteral>(e.node).Val;
        return {};
      case 5:
        out = Lit();
        out.k = Lit::K::NumberList;
        out.nums = &std::get<SliceNumberLiteral>(e.node).Val;
        return {};
      case 6: {
        const BinaryExpr& b = std::get<BinaryExpr>(e.node);
        Lit l, r;
        // Both operands are evaluated before the operator is looked at, so AND and OR do not
        // short-circuit: false joined by AND to an absent field gives the "not found" error, not
        // false.
        if (Error err = Eval(*b.LHS, l)) return err;
        if (Error err = Eval(*b.RHS, r)) return err;
        return Apply(b, l, r, out);
      }
      default:
        return Eval(*std::get<ParenExpr>(e.node).Expr, out);
    }
  }

 private:
  // Checks operand kinds before reading the matching field of l and r, as a field that k does not
  // select holds just its default.
  Error Apply(const BinaryExpr& b, const Lit& l, const Lit& r, Lit& out) {
    using K = Lit::K;
    switch (b.Op) {
      case Token::And:
      case Token::Or:
      case Token::Xor:
      case Token::Nand: {
        if (Error err = BothOf(K::Bool, "literal is not a boolean: ", l, r)) return err;
        const bool v = b.Op == Token::And ? l.b && r.b
                       : b.Op == Token::Or ? l.b || r.b
                       : b.Op == Token::Xor ? l.b != r.b
                                            : !(l.b && r.b);
        out = Lit::Bool(v);
        return {};
      }
      case Token::Eq:
      case Token::Neq: {
        const bool eq = b.Op == Token::Eq;
        bool same = false;
        // The left operand picks the comparison and the right one must be of the same kind: 5 ==
        // "5" is an error, not false. A list on the right of a text, number or boolean is such a
        // mismatch; the default is reached by a list on the left.
        switch (l.k) {
          case K::Text:
            if (r.k != K::Text) return Error::Text("cannot compare string with non-string");
            same = l.text == r.text;
            break;
          case K::Number:
            if (r.k != K::Number) return Error::Text("cannot compare number with non-number");
            same = l.num == r.num;
            break;
          case K::Bool:
            if (r.k != K::Bool)
              return Error::Text(eq ? "Cannot compare boolean with non-boolean"
                                    : "cannot compare boolean with non-boolean");
            same = l.b == r.b;
            break;
          default:
            // A list compares to nothing, for == and != alike.
            out = Lit::Bool(false);
            return {};
        }
        out = Lit::Bool(eq ? same : !same);
        return {};
      }
      case Token::Lt:
      case Token::Lte:
      case Token::Gt:
      case Token::Gte: {
        if (Error err = BothOf(K::Number, "literal is not a number: ", l, r)) return err;
        const bool v = b.Op == Token::Lt ? l.num < r.num
                       : b.Op == Token::Lte ? l.num <= r.num
                       : b.Op == Token::Gt ? l.num > r.num
                                           : l.num >= r.num;
        out = Lit::Bool(v);
        return {};
      }
      case Token::Regex:
      case Token::NotRegex: {
        if (Error err = BothOf(K::Text, "literal is not a string: ", l, r)) return err;
        // The pattern compiled at parse time comes first, then the cache, then a compile for this
        // call alone. Holding a shared pointer keeps the pattern alive during the match even if
        // another thread empties the cache meanwhile.
        std::shared_ptr<const re2::RE2> re = b.Pattern ? b.Pattern : cache_ ? cache_->Get(r.text) : Compile(r.text);
        if (!re->ok()) return Error::Text(re->error());
        // A partial match may lie anywhere in the text: the pattern b is found in "abc", while ^b$
        // is not.
        const bool found = re2::RE2::PartialMatch(re2::StringPiece(l.text.data(), l.text.size()), *re);
        out = Lit::Bool(b.Op == Token::Regex ? found : !found);
        return {};
      }
      case Token::In:
      case Token::NotIn: {
        bool found = false;
        // The left operand's kind decides which list is accepted. An empty list of the right kind
        // leaves found false, so IN gives false and NOT IN gives true.
        if (l.k == K::Text) {
          if (r.k != K::TextList) return LitError("literal is not a slice of string: ", r);
          ForEachText(r, [&](std::string_view s) { found = found || s == l.text; });
        } else if (l.k == K::Number) {
          if (r.k != K::NumberList) return LitError("literal is not a slice of float64: ", r);
          for (double d : *r.nums) found = found || d == l.num;
        } else {
          // A boolean or a list on the left ends here; for true the message closes with "true
          // BooleanLiteral".
          std::string text = "can not evaluate Literal of unknow type ";
          AppendLit(text, l, false);
          text.append(" ").append(TypeName(l));
          return Error::Text(std::move(text));
        }
        out = Lit::Bool(b.Op == Token::In ? found : !found);
        return {};
      }
      default:
        return Error::Text("unknown operator " + std::string(TokenName(b.Op)));
    }
  }

  const ValueMap& doc_;
  PatternCache* cache_;
};

}  // namespace

// The lock is held during the compile too, so threads asking for the same new pattern at once
// compile it once. Patterns that fail to compile are kept like the others and are not tried again
// while they stay in the map.
std::shared_ptr<const re2::RE2> PatternCache::Get(std::string_view pattern) {
  std::lock_guard<std::mutex> lock(mu_);
  // The map's transparent comparison lets find take the view as it is; a key string is built on a
  // miss.
  if (auto it = map_.find(pattern); it != map_.end()) return it->second;
  // With 64 patterns held, the next new one empties the whole map before it is added, which keeps
  // the bound without tracking use.
  if (map_.size() >= kMaxEntries) map_.clear();
  auto re = Compile(pattern);
  map_.emplace(std::string(pattern), re);
  return re;
}

Result<std::shared_ptr<const Condition>> ParseCondition(std::string_view text) {
  Result<ExprPtr> tree = ConditionParser(text).Parse();
  if (!tree) return tree.error();
  // Has to run while the tree is still writable: once inside the Condition it is reached as const,
  // possibly from several threads.
  CompileLiteralPatterns(**tree);
  // The constructor is private and open to this friend function, which std::make_shared is not,
  // hence the plain new.
  return std::shared_ptr<const Condition>(new Condition(std::move(*tree)));
}

// Runs the walk and insists on a boolean at the root, so a lone boolean field is a complete
// condition while a lone number or text is an error.
Result<bool> EvaluateExpr(const Expr* tree, const ValueMap& doc, PatternCache* cache) {
  if (!tree) return Error::Text("provided expression is nil");
  Lit result;
  if (Error err = Evaluator(doc, cache).Eval(*tree, result)) return err;
  if (result.k != Lit::K::Bool) {
    std::string text = "unexpected result of the root expression: ";
    AppendLit(text, result, true);
    return Error::Text(std::move(text));
  }
  return result.b;
}

// The cache is mutable, so it can be filled through a const Condition, and a pattern read from a
// field is kept from one document to the next.
Result<bool> Evaluate(const Condition& c, const ValueMap& doc) {
  return EvaluateExpr(c.root_.get(), doc, &c.patterns_);
}

std::string ConditionText(const Condition& c) { return ExprString(c.Root()); }

}  // namespace vel::store
