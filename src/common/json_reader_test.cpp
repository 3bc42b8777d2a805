#include "common/json_reader.h"

#include <gtest/gtest.h>

#include "common/json_writer.h"

namespace vel {
namespace {

TEST(JsonReader, ReadsNumbersAsF64AndLastDuplicateWins) {
  auto r = ParseJson(R"( {"a": 1, "b": [true, null, "x\u00e9", -2.5e3, 18446744073709551615], "a": {"c": -7}} )");
  ASSERT_TRUE(r.ok()) << r.error().Text();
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
  auto nest = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(ParseJson(nest(128)).ok());
  auto deep = ParseJson(nest(129));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().Text(), "json: nesting deeper than 128 levels");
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

}  // namespace
}  // namespace vel
