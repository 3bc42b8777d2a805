/*
 * Feeds JSON texts to ParseJson and compares the resulting tree, or the error, with what is
 * expected. Good texts are checked by equality with hand-built trees, bad ones by the form of
 * their message, and the depth and memory limits by inputs on both sides of the bound. The last
 * test runs ParseJsonObject beside ParseJson on the same text and requires both to agree, so the
 * tree reader serves as the reference for the field reader.
 */
#include "common/json_reader.h"

#include <gtest/gtest.h>

#include "common/json_writer.h"

namespace vel {
namespace {

TEST(JsonReader, ReadsNumbersAsF64AndLastDuplicateWins) {
  auto r = ParseJson(R"( {"a": 1, "b": [true, null, "x\u00e9", -2.5e3, 18446744073709551615], "a": {"c": -7}} )");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // The second "a" replaces the first, so the map has two entries. 18446744073709551615 is 2^64 -
  // 1, which a double can't hold; it rounds to 2^64, as does the literal in the expected value.
  const Value want = Value::Map({
      {"a", Value::Map({{"c", Value::F64(-7)}})},
      {"b", Value::List({Value::Bool(true), Value(), Value::Str("x\xc3\xa9"), Value::F64(-2500),
                         Value::F64(18446744073709551615.0)})},
  });
  EXPECT_EQ(*r, want);
  EXPECT_EQ(ParseJson("12")->kind(), Kind::F64);
  EXPECT_EQ(*ParseJson(R"("s")"), Value::Str("s"));
}

TEST(JsonReader, NestingDepthIsBounded) {
  // n brackets open before the first one closes, so nest(128) is exactly as deep as the default
  // limit and nest(129) is one level past it.
  auto nest = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(ParseJson(nest(128)).ok());
  auto deep = ParseJson(nest(129));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().Text(), "json: nesting deeper than 128 levels");
  // Scalars add no level: an object holding an array of 1 has depth 2, and one more pair of
  // brackets makes it 3.
  EXPECT_TRUE(ParseJson(R"({"a":[1]})", 2).ok());
  EXPECT_FALSE(ParseJson(R"({"a":[[1]]})", 2).ok());
  EXPECT_FALSE(ParseJson(nest(100000)).ok());
}

TEST(JsonReader, MalformedInputFailsWithPlainText) {
  for (const char* bad : {"", "{} x", "[1,]", "{\"a\" 1}", "\"abc", "1e400", "tru", "{\"a\":1}}", "[\"\\ud800\"]"}) {
    auto r = ParseJson(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Text().rfind("json: ", 0), 0u) << r.error().Text();
    EXPECT_EQ(r.error().Text().find("[json.exception"), std::string::npos) << r.error().Text();
  }
}

TEST(JsonReader, InvalidUtf8InStringsReadsAsReplacement) {
  auto r = ParseJson("[\"a\xff\", \"\xc3\"]");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, Value::List({Value::Str("a\xEF\xBF\xBD"), Value::Str("\xEF\xBF\xBD")}));
  // The replacement holds inside strings; the same byte between values is a syntax error.
  EXPECT_FALSE(ParseJson("[1, \xff]").ok());
}

TEST(JsonReader, ReadsBackWhatTheWriterWrites) {
  const Value v = Value::Map({{"k<&>", Value::List({Value::F64(1e-7), Value::F64(0.1), Value::Str("\x01\n\xe2\x80\xa8")})},
                              {"n", Value()}});
  JsonWriter w(2);
  w.WriteValue(v);
  auto r = ParseJson(w.str());
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, v);
}

TEST(JsonReader, TreeMemoryIsBounded) {
  JsonLimits l;
  l.maxTreeBytes = 4096;
  // 201 zeros are 403 bytes of text, far below 4096, yet they must not fit: the bound counts the
  // memory of the tree, not the length of the text.
  std::string zeros = "[0";
  for (int i = 0; i < 200; ++i) zeros += ",0";
  zeros += "]";
  const struct {
    std::string text;
    bool fits;
  } cases[] = {{"[0,0,0]", true}, {zeros, false}, {"[\"" + std::string(1000, 'x') + "\"]", true},
               {"[\"" + std::string(5000, 'x') + "\"]", false}, {"{\"" + std::string(5000, 'k') + "\":1}", false},
               {"[[],[],[],[],[],[],[],[]]", true}};
  for (const auto& c : cases) {
    Result<Value> r = ParseJson(c.text, l);
    EXPECT_EQ(r.ok(), c.fits) << c.text.substr(0, 30);
    if (!c.fits) {
      EXPECT_TRUE(r.error().Is(ErrJsonTooBig)) << r.error().Text();
    }
    EXPECT_TRUE(ParseJson(c.text).ok());
  }
  // The bound reached at the slot of a container: the read ends there (it
  // went on, without a parent for what followed, and crashed).
  JsonLimits tight;
  tight.maxTreeBytes = 2 * sizeof(ValueList);
  for (const char* text : {"[[0]]", "[{\"a\":1}]", "[[[]],1]"}) {
    Result<Value> r = ParseJson(text, tight);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_TRUE(r.error().Is(ErrJsonTooBig)) << text;
  }
}

// Malformed input is named by kind and position, never by its text.
TEST(JsonReader, ErrorsQuoteNoInput) {
  for (const char* bad : {"{\"pw\":\"s3cr3t", "{\"pw\":s3cr3t}", "[1e999, \"s3cr3t\"]", "{\"s3cr3t\":1e999}",
                          "[\"s3cr3t\x01\"]", "[\"\\ud800s3cr3t\"]", "{\"s3cr3t\" 1}"}) {
    Result<Value> r = ParseJson(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Text().find("s3cr3t"), std::string::npos) << r.error().Text();
  }
}

// Read field by field, an object gives the fields its tree holds, in text
// order; other texts come back whole, and errors are ParseJson's.
TEST(JsonReader, ObjectsReadFieldByField) {
  struct Sink : JsonFieldSink {
    std::vector<std::pair<std::string, Value>> got;
    void Field(std::string& k, Value&& v) override { got.emplace_back(k, std::move(v)); }
    void Restart() override { got.clear(); }
  };
  for (const char* text : {R"({"b":[1,{"c":null}],"a":"x","b":2})", "{}", R"({"s":"\xff"})", "[1,2]", "7",
                           R"({"a":1,})", R"({"a":[[[1]]]})"}) {
    Sink sink;
    Value whole;
    JsonLimits l;
    // {"a":[[[1]]]} has four levels, so both readers must refuse it, while the first text reaches
    // exactly three.
    l.maxDepth = 3;
    Result<bool> object = ParseJsonObject(text, l, sink, whole);
    Result<Value> tree = ParseJson(text, l);
    ASSERT_EQ(object.ok(), tree.ok()) << text;
    if (!tree) {
      EXPECT_EQ(object.error().Text(), tree.error().Text());
      continue;
    }
    if (!*object) {
      EXPECT_EQ(whole, *tree) << text;
      continue;
    }
    ValueMap fields;
    // Assigning in order of arrival lets a later duplicate win: "b" ends as 2, as it does in the
    // tree.
    for (auto& [k, v] : sink.got) fields[k] = std::move(v);
    EXPECT_EQ(Value::Map(std::move(fields)), *tree) << text;
  }
}

}  // namespace
}  // namespace vel
