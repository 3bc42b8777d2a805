/*
 * Checks conditions from their text to their outcome, along with the tree's grouping, its printed
 * forms and the reading of numbers. Many checks are tables that pair a condition with the exact
 * text expected; results and errors are turned into strings so that one comparison covers both. A
 * shared sample document supplies fields of types the evaluator accepts and of types it refuses.
 * The last tests feed in long, deeply nested, cut-off and random text to see that the limits hold
 * and that parsing and evaluation come to an end.
 */
#include "store/condition.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "store/condition_literal.h"
#include "store/condition_parser.h"

namespace vel::store {
namespace {

ValueMap Doc() {
  ValueMap d;
  d["name"] = Value::Str("x");
  d["a"] = Value::F64(1);
  d["b"] = Value::F64(2);
  d["c"] = Value::F64(3);
  d["n"] = Value::F64(2.5);
  d["s"] = Value::Str("abc");
  // Three characters, while the literal "a\"b" in a condition keeps its backslash and has four, so
  // the two compare unequal.
  d["q"] = Value::Str("a\"b");
  d["tag"] = Value::Str("y");
  d["p"] = Value::Str("^a");
  // An unclosed group, so the pattern error shows up during evaluation and not while parsing.
  d["badp"] = Value::Str("(a");
  d["Count"] = Value::I64(5);
  // One flat key with a dot in it. [a][b] is joined to a.b and looked up as such, not as b inside
  // a.
  d["a.b"] = Value::F64(1);
  d["i32"] = Value::I32(7);
  // 1.5 is exact in both float and double, so the equality test does not depend on rounding.
  d["f32"] = Value::F32(1.5f);
  d["flag"] = Value::Bool(true);
  d["tags"] = Value::List({Value::Str("a"), Value::Str("b")});
  // IN on an empty list must give false and no error.
  d["none"] = Value::List();
  // A list that is not all texts, which IN refuses as an unsupported type.
  d["mixed"] = Value::List({Value::Str("a"), Value::I64(1)});
  // This and the next three are integer widths the evaluator refuses, in contrast to I32 and I64.
  d["i8"] = Value::I8(1);
  d["i16"] = Value::I16(1);
  d["u32"] = Value::U32(1);
  d["u64"] = Value::U64(1);
  d["map"] = Value::Map();
  // The key is present but holds null, so the error is about the type and not about a missing
  // field.
  d["nul"] = Value();
  return d;
}

// The outcome as one text: "true", "false" or the error's text.
std::string Outcome(std::string_view cond, const ValueMap& doc) {
  auto c = ParseCondition(cond);
  // The prefix sets a parse failure apart from an evaluation error. No row of the evaluation table
  // expects it, so each of those conditions must parse.
  if (!c) return "parse: " + c.error().Text();
  auto r = Evaluate(**c, doc);
  if (!r) return r.error().Text();
  return *r ? "true" : "false";
}

// The tree with every binary node in parentheses, to show the grouping.
// GCC 12 reports a false -Wrestrict overlap in std::string's inlined copy here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
std::string Tree(const Expr& e) {
  if (const auto* b = std::get_if<BinaryExpr>(&e.node))
    return "(" + Tree(*b->LHS) + " " + std::string(TokenName(b->Op)) + " " + Tree(*b->RHS) + ")";
  // P marks parentheses written in the condition, as opposed to those Tree adds around a binary
  // node.
  if (const auto* p = std::get_if<ParenExpr>(&e.node)) return "P" + Tree(*p->Expr);
  return ExprString(e);
}
#pragma GCC diagnostic pop

TEST(ConditionToken, NamesOperatorsAndPrecedence) {
  // Pins the numeric values of tokens, so reordering the enum fails here. Numbers without a name,
  // such as 2, 25 and -1, must give an empty text.
  const struct {
    int n;
    const char* name;
  } names[] = {{0, "ILLEGAL"}, {1, "EOF"}, {2, ""},  {3, "IDENT"},   {6, "ARRAY"}, {9, ""}, {11, "AND"},
               {13, "=="},     {21, "=~"}, {22, "!~"}, {24, "NOT IN"}, {25, ""},     {26, "("}, {27, ")"},
               {28, ""},       {-1, ""}};
  for (const auto& c : names) EXPECT_EQ(TokenName(static_cast<Token>(c.n)), c.name) << c.n;
  // The operators have to stay one unbroken run from 11 to 24.
  for (int n = 0; n < 28; ++n) EXPECT_EQ(IsOperator(static_cast<Token>(n)), n >= 11 && n <= 24) << n;
  // The parser compares these levels with >=, so a change here regroups conditions.
  EXPECT_EQ(Precedence(Token::Or), 1);
  EXPECT_EQ(Precedence(Token::Xor), 1);
  EXPECT_EQ(Precedence(Token::And), 2);
  EXPECT_EQ(Precedence(Token::Nand), 2);
  EXPECT_EQ(Precedence(Token::NotIn), 3);
  EXPECT_EQ(Precedence(Token::Regex), 3);
}

TEST(Condition, EvaluatesAgainstDocument) {
  const ValueMap doc = Doc();
  // Error texts are compared to the letter: a boolean against a number gives Cannot with a capital
  // for == but a small c for !=. The pattern rows also show that a match may start anywhere in the
  // text unless the pattern is anchored.
  const struct {
    const char* cond;
    const char* want;
  } cases[] = {
      {R"($name == "x")", "true"},
      {R"($missing == "x")", "argument: missing not found"},
      // One-level rebalancing: (($b == 2) AND $c) == 3 under the OR.
      {"$a == 1 OR $b == 2 AND $c == 3", "literal is not a boolean: 3.000"},
      {"$a == 9 OR ($b == 2 AND $c == 3)", "true"},
      {"$a == 9 OR ($b == 2 AND $c == 4)", "false"},
      {"Count > 3", "true"},
      {"cat == 1", "argument: cat not found"},
      {"[a][b] == 1", "true"},
      {R"($tag IN ["x", "y"])", "true"},
      {R"($tag NOT IN ["x", "y"])", "false"},
      {R"($tag not in ["x", "z"])", "true"},
      {R"($tag IN ["x"])", R"(argument: "x" not found)"},  // one element is a field reference
      {"$n IN [1, 2.5]", "true"},
      {"$n NOT IN [1, -2.5]", "true"},
      {"$n IN [1]", "argument: 1 not found"},
      {"$a == 1 cat", "true"},
      {"$s =~ /^ab/", "true"},
      {"$s =~ /b/", "true"},
      {"$s !~ /^ab/", "false"},
      {R"($s =~ "^b")", "false"},
      {"$s =~ /a b/", "true"},  // blanks vanish inside a pattern
      {"$s =~ $p", "true"},
      {"$s =~ $badp", "missing ): (a"},
      {"$s !~ /(ab/", "missing ): (ab"},
      {"$s =~ 5", "literal is not a string: 5.000"},
      {"5 =~ $s", "literal is not a string: 5.000"},
      {R"(5 > "x")", R"(literal is not a number: "x")"},
      {"$q < 1", R"(literal is not a number: "a\"b")"},
      {"$a < 2", "true"},
      {"$a <= 1", "true"},
      {"$a > 1", "false"},
      {"$a >= 1", "true"},
      {"-1 < $a", "true"},
      {R"(1 == "1")", "cannot compare number with non-number"},
      {R"("x" == 1)", "cannot compare string with non-string"},
      {"$flag == 1", "Cannot compare boolean with non-boolean"},
      {"$flag != 1", "cannot compare boolean with non-boolean"},
      {"$flag == TRUE", "true"},
      {"$a != 2", "true"},
      {R"($q == "a\"b")", "false"},  // escapes stay as written: the literal is a\"b
      {R"($tags == "a")", "false"},   // a list equals nothing, without error
      {R"($tags != "a")", "false"},
      {R"("a" IN $tags)", "true"},
      {R"("z" IN $none)", "false"},
      {R"("a" IN $mixed)", "unsupported argument mixed type: list"},
      {R"(1 IN ["a", "b"])", "literal is not a slice of float64: [a b]"},
      {R"("a" IN [1, 2])", "literal is not a slice of string: [1 2]"},
      {"TRUE IN [1, 2]", "can not evaluate Literal of unknow type true BooleanLiteral"},
      {"$i32 == 7", "true"},
      {"$f32 == 1.5", "true"},
      {"$i8 == 1", "unsupported argument i8 type: int8"},
      {"$i16 == 1", "unsupported argument i16 type: int16"},
      {"$u32 == 1", "unsupported argument u32 type: uint32"},
      {"$u64 == 1", "unsupported argument u64 type: uint64"},
      {"$map == 1", "unsupported argument map type: map"},
      {"$nul == 1", "unsupported argument nul type: null"},
      {"$2 == 1", "argument: $2 not found"},
      {"TRUE AND FALSE", "false"},
      {"FALSE OR TRUE", "true"},
      {"TRUE XOR TRUE", "false"},
      {"TRUE NAND TRUE", "false"},
      {"FALSE NAND TRUE", "true"},
      {"$a OR TRUE", "literal is not a boolean: 1.000"},
      {"TRUE AND $tags", "literal is not a boolean: [a b]"},
      {"FALSE AND $missing", "argument: missing not found"},  // no short cut
      {"$flag", "true"},
      {"TRUE )", "true"},  // text after a complete condition is ignored
      {"$a", "unexpected result of the root expression: NumberLiteral{Val:1}"},
      {"($tags)", R"(unexpected result of the root expression: SliceStringLiteral{Val:["a" "b"]})"},
  };
  // Printing the condition names the failing row, and EXPECT lets the remaining rows run.
  for (const auto& c : cases) EXPECT_EQ(Outcome(c.cond, doc), c.want) << c.cond;
}

TEST(Condition, ParseErrors) {
  // The text in the error is what the lexer had reached, not always the odd character itself: $a =
  // 1 reports the 1. Blanks are gone from an unclosed list, so [1, 2 is reported as [1,2.
  const struct {
    const char* cond;
    const char* want;
  } cases[] = {
      {"", "Parsing error: tok=EOF, lit="},
      {"$a ==", "Parsing error: tok=EOF, lit="},
      {R"(name == "x")", "Parsing error: tok=ILLEGAL, lit=name"},
      {"$a = 1", "ILLEGAL 1"},
      {"$a ! 1", "ILLEGAL 1"},
      {"$a == 1 junk", "ILLEGAL junk"},
      {"$a == 1 NOT $b", "ILLEGAL NOT"},
      {"NOT $a", "Parsing error: tok=ILLEGAL, lit=NOT"},
      {"$a == -x", "Parsing error: tok=ILLEGAL, lit=x"},
      {"$a == 'x'", "Parsing error: tok=ILLEGAL, lit='x'"},
      {"$a == `x`", "Parsing error: tok=ILLEGAL, lit=`x`"},
      {"$a == )", "Parsing error: tok=), lit=)"},
      {"$a == AND", "Parsing error: tok=AND, lit=AND"},
      {"$a == 0x1F", "Parsing error: tok=ILLEGAL, lit=0x1F"},
      {"$a == 1_000", "Parsing error: tok=ILLEGAL, lit=1_000"},
      {R"($a == "abc)", R"(Parsing error: tok=ILLEGAL, lit="abc)"},
      {"$a == \"ab\nc\"", R"(Parsing error: tok=ILLEGAL, lit="ab)"},
      {"$a == 1e999", "Unable to parse number"},
      {"($a == 1", "Missing )"},
      {"($a == 1 $b)", "Missing )"},
      {"$s =~ /abc", "Parsing error: unclosed pattern /abc"},
      {"$l IN [1, 2", "Parsing error: unclosed bracket [1,2"},
      {"[a][b", "Parsing error: unclosed bracket [a.b"},
      {"[@", "Parsing error: unclosed bracket [@"},
      {R"($a IN ["x", 1])", "Slice of mixed types: element 1 is float64, want string"},
      {R"($a IN [1, "x"])", "Slice of mixed types: element 1 is string, want float64"},
      {"$a IN [1, true]", "Slice of mixed types: element 1 is bool, want float64"},
      {"$a IN [true, false]", "Slice of unknow type true bool"},
      {"$a IN [null, 1]", "Slice of unknow type null null"},
      {R"($a IN [{"k": 1}, 2])", R"(Slice of unknow type {"k":1} object)"},
      {R"($a IN [[1], 2])", "Empty Slice not castable"},  // the first "]" ends the list
      {"$a IN [1, 2,]", "Empty Slice not castable"},
      {"$a IN [01, 2]", "Empty Slice not castable"},
      {"$a IN [1, {]", "Empty Slice not castable"},
  };
  for (const auto& c : cases) {
    auto r = ParseCondition(c.cond);
    // Ends the test at the first condition that parses, since there would be no error to read on
    // the next line.
    ASSERT_FALSE(r.ok()) << c.cond;
    EXPECT_EQ(r.error().Text(), c.want) << c.cond;
  }
}

TEST(Condition, GroupingAndTextForms) {
  // The tree column shows the grouping and the text column the printed form, which drops it: a OR
  // (b OR c) prints as a OR b OR c. In $a AND $b OR $c the OR ranks below the AND on top, so it
  // wraps the whole tree instead of taking b.
  const struct {
    const char* cond;
    const char* tree;
    const char* text;
  } cases[] = {
      {"$a == 1 AND $b == 2", "((a == 1.000) AND (b == 2.000))", "a == 1.000 AND b == 2.000"},
      {"$a == 1 OR $b == 2 AND $c == 3", "((a == 1.000) OR (((b == 2.000) AND c) == 3.000))",
       "a == 1.000 OR b == 2.000 AND c == 3.000"},
      {"$a == 1 OR ($b == 2 AND $c == 3)", "((a == 1.000) OR P((b == 2.000) AND (c == 3.000)))",
       "a == 1.000 OR (b == 2.000 AND c == 3.000)"},
      {"$a OR $b OR $c", "(a OR (b OR c))", "a OR b OR c"},
      {"$a AND $b OR $c", "((a AND b) OR c)", "a AND b OR c"},
      {"$n IN [1, 2.5]", "(n IN [1 2.5])", "n IN [1 2.5]"},
      {R"($tag IN ["x", "y z"])", "(tag IN [x y z])", "tag IN [x y z]"},
      {"$s =~ /^ab/", R"((s =~ "^ab"))", R"(s =~ "^ab")"},
      {"[a][b][c] == 1", "(a.b.c == 1.000)", "a.b.c == 1.000"},
      {"[@x] == 1", R"(("@x" == 1.000))", R"("@x" == 1.000)"},
      {"$a1 == -1.25", R"(("a1" == -1.250))", R"("a1" == -1.250)"},
      {"$2 != TRUE", R"(("$2" != true))", R"("$2" != true)"},
      {"$AND == 5", "(AND == 5.000)", "AND == 5.000"},
      {R"($s == "a\"b")", R"((s == "a\\\"b"))", R"(s == "a\\\"b")"},
      {"$a == 1e-999", "(a == 0.000)", "a == 0.000"},
      {"/* c */ $a == 1 // rest", "(a == 1.000)", "a == 1.000"},
      {"Count > 3", "(Count > 3.000)", "Count > 3.000"},
  };
  for (const auto& c : cases) {
    auto r = ParseCondition(c.cond);
    ASSERT_TRUE(r.ok()) << c.cond << ": " << r.error().Text();
    EXPECT_EQ(Tree((*r)->Root()), c.tree) << c.cond;
    EXPECT_EQ(ConditionText(**r), c.text) << c.cond;
  }
}

TEST(Condition, QuoteForms) {
  EXPECT_EQ(Quote("a\"b\n\\"), R"("a\"b\n\\")");
  // The tab comes out as it is, unlike the newline above, which is escaped.
  EXPECT_EQ(Quote("tab\there"), "\"tab\there\"");
  EXPECT_EQ(QuoteIdent("a_b.C"), "a_b.C");
  EXPECT_EQ(QuoteIdent(""), R"("")");
  EXPECT_EQ(QuoteIdent("a b"), R"("a b")");
  // A digit is enough to have a name quoted, while letters, underscores and dots are left plain.
  EXPECT_EQ(QuoteIdent("x1"), R"("x1")");
}

TEST(Condition, NilTreeAndNumberReading) {
  auto r = EvaluateExpr(nullptr, ValueMap{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "provided expression is nil");

  double v = 1;
  EXPECT_TRUE(ReadNumber("-0.000", v));
  // The 1 stands at the seventh decimal place, so the leading exponent is -7 - 400 = -407 and the
  // value reads as zero.
  EXPECT_TRUE(ReadNumber("0.0000001e-400", v));
  EXPECT_EQ(v, 0);
  EXPECT_TRUE(ReadNumber("12.5e-1", v));
  // 1.25 is exact in binary, so plain equality is enough.
  EXPECT_EQ(v, 1.25);
  EXPECT_FALSE(ReadNumber("1e400", v));
  // The exponent is far too long for an integer type. It is capped at 1e9, the sum stays positive,
  // and the text counts as too large.
  EXPECT_FALSE(ReadNumber("100000e99999999999999999999", v));
  EXPECT_FALSE(ReadNumber("inf", v));
  EXPECT_FALSE(ReadNumber("1x", v));
  EXPECT_FALSE(ReadNumber("", v));
}

TEST(Condition, DepthIsBounded) {
  auto nested = [](int n) { return std::string(n, '(') + "TRUE" + std::string(n, ')'); };
  // Tests the limit itself and then one more, so an off-by-one in the nesting check fails one of
  // the two.
  EXPECT_TRUE(ParseCondition(nested(kMaxConditionNesting)).ok());
  auto deep = ParseCondition(nested(kMaxConditionNesting + 1));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().Text(), "Parsing error: parentheses nested deeper than 256");
  // Far below the byte limit, so it is the nesting check that stops the recursion here.
  EXPECT_FALSE(ParseCondition(std::string(100000, '(')).ok());

  // Each operator of a chain adds a level to the tree.
  auto chain = [](int n) {
    std::string s = "TRUE";
    for (int i = 0; i < n; ++i) s += " AND TRUE";
    return s;
  };
  auto ok = ParseCondition(chain(1000));
  ASSERT_TRUE(ok.ok());
  // Evaluation has to cope with a tree near the depth limit as well, not just the parser.
  EXPECT_EQ(Outcome(chain(1000), ValueMap{}), "true");
  // 4 + 100000 * 9 = 900004 bytes, which is under the limit of 1048576, so the depth check is what
  // fails.
  auto tooDeep = ParseCondition(chain(100000));
  ASSERT_FALSE(tooDeep.ok());
  EXPECT_EQ(tooDeep.error().Text(), "Parsing error: condition deeper than 1024 levels");

  // Just blanks, one byte over the limit. Were the length not checked before lexing, the error
  // would be the one for an empty condition.
  auto tooLong = ParseCondition(std::string(kMaxConditionBytes + 1, ' '));
  ASSERT_FALSE(tooLong.ok());
  EXPECT_EQ(tooLong.error().Text(), "Parsing error: condition longer than 1048576 bytes");
}

// Cut-off and garbage input must end in a result or an error, never a hang
// or a fault.
TEST(Condition, MalformedInputNeverFaults) {
  const ValueMap doc = Doc();
  const std::string full =
      R"(($name == "x\"y" AND [a][@b] IN [1, 2.5e3, -4]) OR $s =~ /^a[b-c]+$/ XOR "q" NOT IN ["a", "\u00e9"] // c)";
  // The bound is inclusive, so the uncut text is tried too. The outcome is dropped because
  // reaching the end is the check.
  for (size_t n = 0; n <= full.size(); ++n) (void)Outcome(full.substr(0, n), doc);
  // A fixed seed gives the same inputs on each run, so a failure can be repeated.
  uint64_t x = 0x9E3779B97F4A7C15u;
  // Brackets, quotes, operator characters and the letters of words such as AND, NOT and IN make it
  // likelier that random text gets past the first token.
  const std::string alphabet = "$[]()/\"'`@!=<>~-.,:{}*\\ \n0123456789eAaNnDdOoRrIiTtCcP";
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    for (int i = 0; i < 24; ++i) {
      // A xorshift step. The state must not start at zero, as it would then stay zero and produce
      // the same character for ever.
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      // Every third round, 1000 of the 3000, uses raw bytes, which may include zero bytes and
      // broken UTF-8. The others draw from the alphabet.
      s.push_back(round % 3 == 0 ? static_cast<char>(x & 0xFF) : alphabet[x % alphabet.size()]);
    }
    (void)Outcome(s, doc);
  }
}

}  // namespace
}  // namespace vel::store
