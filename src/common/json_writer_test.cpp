/*
 * Drives JsonWriter call by call and compares the text, or the recorded error, with exact expected
 * strings. The table tests give each input a fresh writer through Compact, which also requires
 * that no error was recorded. Numbers are checked twice: against literals, and over thousands of
 * generated values against the shortest decimal search as the reference. The layout and misuse
 * tests hold a writer themselves, since they depend on its indent or its error state.
 */
#include "common/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/json_number.h"
#include "common/text_form.h"

namespace vel {
namespace {

// Runs f on a new writer without indent. The error is checked before Take, because Take clears it.
template <class F>
std::string Compact(F&& f) {
  JsonWriter w;
  f(w);
  EXPECT_FALSE(w.error()) << w.error().Text();
  return w.Take();
}

TEST(JsonWriter, NumbersTakeTheShortestExactForm) {
  struct Case {
    double v;
    const char* want;
  };
  // Pairs sit on both sides of the switches in notation: 1e20 is spelled out and 1e21 is not, 1e-6
  // is fixed and 1e-7 is not. The largest double and 5e-324, the smallest above zero, cover the
  // ends of the range.
  const Case doubles[] = {
      {0, "0"},
      {-0.0, "-0"},
      {7777, "7777"},
      {1.5, "1.5"},
      {100000, "100000"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1.234e-6, "0.000001234"},
      {1e-7, "1e-7"},
      {-2.5e-8, "-2.5e-8"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : doubles) EXPECT_EQ(Compact([&](JsonWriter& w) { w.Double(c.v); }), c.want) << c.want;

  struct FCase {
    float v;
    const char* want;
  };
  // 0.1f widened to double would print as 0.10000000149011612, so "0.1" shows that the digits are
  // sought at float precision.
  const FCase floats[] = {{0.1f, "0.1"}, {16777216.0f, "16777216"}, {1e-7f, "1e-7"},
                          {3.4028235e38f, "3.4028235e+38"}, {-1.25f, "-1.25"}};
  for (const auto& c : floats) EXPECT_EQ(Compact([&](JsonWriter& w) { w.Float(c.v); }), c.want) << c.want;

  EXPECT_EQ(Compact([](JsonWriter& w) { w.Int(std::numeric_limits<int64_t>::min()); }), "-9223372036854775808");
  EXPECT_EQ(Compact([](JsonWriter& w) { w.Uint(std::numeric_limits<uint64_t>::max()); }), "18446744073709551615");
}

// Multiples of 1/8 skip the shortest search: every form of them must stay
// the searched one, also where the shortcut ends (2^40, 2^11 for floats).
TEST(JsonWriter, EighthsTakeTheSearchedShortestForm) {
  std::vector<double> values = {0, -0.0, 0.125, -0.5, 7, -7.875, 999999.5, 1000000, 0x1p40 - 0.125, 0x1p40,
                                0x1p40 + 1, -0x1p40 + 0.5, 2047.875, 2048, 2048.5, 1e12 + 0.25};
  // Fixed seed of a xorshift generator, so a run tests the same values each time.
  uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 20000; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    // x >> 20 leaves 44 bits, so the cast below stays positive. The modulo cuts it to less than
    // 2^bits and the division by 8 yields eighths: 44 bits give values just under 2^41, and 0 bits
    // give zero, which a set low bit of x turns into -0.
    const int bits = static_cast<int>(x % 45);  // magnitudes up to 2^41
    const double v = static_cast<double>(static_cast<int64_t>(x >> 20) % (int64_t{1} << bits)) / 8;
    values.push_back(x & 1 ? -v : v);
  }
  for (double v : values) {
    std::string want;
    const ShortestDecimal d = ToShortestDecimal(v);
    AppendDecimal(want, d, d.exp10 < -6 || d.exp10 >= 21, 1);
    std::string got;
    AppendJsonNumber(got, v);
    ASSERT_EQ(got, want) << v;
    char buf[kMaxJsonNumberBytes];
    ASSERT_EQ(std::string(buf, WriteJsonNumber(buf, v)), want) << v;
    std::string text, textWant;
    AppendFloatText(text, v, false);
    // The plain text form changes notation at other points than JSON: 1000000 has exp10 6 and
    // takes an exponent here, but is spelled out in JSON.
    AppendDecimal(textWant, d, d.exp10 < -4 || d.exp10 >= 6, 2);
    ASSERT_EQ(text, textWant) << v;
    if (std::fabs(v) < 1e7) {
      // The cast may round, as floats near 8e6 are 0.5 apart. The expected text is built from f
      // after the cast, so both sides see the same number.
      const auto f = static_cast<float>(v);
      const ShortestDecimal fd = ToShortestDecimal(f);
      std::string fwant, fgot, ftext, ftextWant;
      AppendDecimal(fwant, fd, fd.exp10 < -6 || fd.exp10 >= 21, 1);
      AppendJsonNumber(fgot, f);
      ASSERT_EQ(fgot, fwant) << v;
      AppendFloatText(ftext, f, true);
      AppendDecimal(ftextWant, fd, fd.exp10 < -4 || fd.exp10 >= 6, 2);
      ASSERT_EQ(ftext, ftextWant) << v;
    }
  }
}

TEST(JsonWriter, NonFiniteNumbersFailWithTheFirstError) {
  JsonWriter w;
  w.BeginArray();
  w.Double(std::nan(""));
  // A second failure, to show that the NaN recorded before it is kept.
  w.Double(std::numeric_limits<double>::infinity());
  w.EndArray();
  EXPECT_EQ(w.error().Text(), "json: unsupported value: NaN");
  w.Clear();
  EXPECT_FALSE(w.error());
  w.Float(-std::numeric_limits<float>::infinity());
  EXPECT_EQ(w.error().Text(), "json: unsupported value: -Inf");
  w.Clear();
  w.WriteValue(Value::F64(std::numeric_limits<double>::infinity()));
  EXPECT_EQ(w.error().Text(), "json: unsupported value: +Inf");
}

TEST(JsonWriter, StringsEscapeAndReplaceInvalidUtf8) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c/", R"("a\"b\\c/")"},
      {"\n\r\t\b\f", R"("\n\r\t\u0008\u000c")"},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xa7", "\"\\u2028\\u2029\xe2\x80\xa7\""},
      {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},  // valid 2- and 4-byte forms
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},                     // cut short at the end
      {"\xe2\x82x", R"("\ufffd\ufffdx")"},           // cut short before ASCII
      {"\xc0\xaf", R"("\ufffd\ufffd")"},             // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},   // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\x80z", R"("\ufffdz")"},                     // stray continuation byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Compact([&](JsonWriter& w) { w.String(c.in); }), c.want) << c.want;
    // The text starts with a quote to show that AppendJsonText adds to what is there and writes no
    // quotes of its own.
    std::string text = "\"";
    AppendJsonText(text, c.in);
    EXPECT_EQ(text + "\"", c.want);
  }
}

TEST(JsonWriter, WritesValuesByKind) {
  // Filled out of order: the map sorts by key bytes, so "B" (0x42) comes before "a" (0x61). The
  // blobs of 0, 1, 2 and 4 bytes reach both padding cases and a full group followed by a
  // remainder.
  ValueMap m;
  m["b"] = Value::List({Value::I8(-5), Value::U64(std::numeric_limits<uint64_t>::max()), Value::F32(0.1f)});
  m["B"] = Value::Raw(Raw8{0, 0, 0, 0, 0, 0, 0, 42});
  m["a"] = Value();
  m["t"] = Value::Str("x<y");
  m["z"] = Value::Map();
  m["e"] = Value::Blob({});
  m["f"] = Value::Blob({'f'});
  m["g"] = Value::Blob({'f', 'o'});
  m["h"] = Value::Blob({'f', 'o', 'o', 0xff});
  m["i"] = Value::Bool(false);
  EXPECT_EQ(Compact([&](JsonWriter& w) { w.WriteValue(Value::Map(m)); }),
            R"({"B":[0,0,0,0,0,0,0,42],"a":null,"b":[-5,18446744073709551615,0.1],"e":"","f":"Zg==",)"
            R"("g":"Zm8=","h":"Zm9v/w==","i":false,"t":"x\u003cy","z":{}})");
}

TEST(JsonWriter, IndentedLayouts) {
  JsonWriter w3(3);
  w3.BeginObject();
  w3.Key("port"), w3.Int(8080);
  w3.Key("list"), w3.BeginArray(), w3.Int(1), w3.String("x"), w3.EndArray();
  w3.Key("empty"), w3.BeginObject(), w3.EndObject();
  w3.Key("none"), w3.BeginArray(), w3.EndArray();
  w3.Key("nested"), w3.BeginObject(), w3.Key("a"), w3.Null(), w3.EndObject();
  w3.EndObject();
  EXPECT_FALSE(w3.error());
  EXPECT_EQ(w3.str(),
            "{\n"
            "   \"port\": 8080,\n"
            "   \"list\": [\n"
            "      1,\n"
            "      \"x\"\n"
            "   ],\n"
            "   \"empty\": {},\n"
            "   \"none\": [],\n"
            "   \"nested\": {\n"
            "      \"a\": null\n"
            "   }\n"
            "}");

  JsonWriter w2(2);
  w2.WriteValue(Value::List({Value::Map({{"k", Value::Bool(true)}}), Value::List()}));
  EXPECT_EQ(w2.str(), "[\n  {\n    \"k\": true\n  },\n  []\n]");

  JsonWriter c;
  // RawJson keeps the blank in "[1, 2]" though the writer is compact.
  c.BeginObject(), c.Key("a"), c.RawJson("[1, 2]"), c.Key("b"), c.Int(2), c.EndObject();
  EXPECT_EQ(c.Take(), R"({"a":[1, 2],"b":2})");
  EXPECT_EQ(c.str(), "");
}

TEST(JsonWriter, MisplacedCallsAreReportedNotCrashes) {
  JsonWriter w;
  w.EndArray();
  EXPECT_EQ(w.error().Text(), "json: misplaced end of array");
  // Needed between the cases, as an error already held would hide the next one.
  w.Clear();
  w.BeginArray(), w.Key("k");
  EXPECT_EQ(w.error().Text(), "json: key outside an object");
  w.Clear();
  w.BeginObject(), w.Int(1);
  EXPECT_EQ(w.error().Text(), "json: value without a key inside an object");
  w.Clear();
  w.BeginObject(), w.EndArray();
  EXPECT_EQ(w.error().Text(), "json: misplaced end of array");
}

}  // namespace
}  // namespace vel
