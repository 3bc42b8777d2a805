/*
 * Pins the exact text of floats, of values by kind, and of the line and format helpers. The
 * expected strings are literals, so a change in digits, separators or key order shows up as a
 * failure.
 */
#include "common/text_form.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/errors.h"

namespace vel {
namespace {

TEST(TextForm, FloatsUseShortestDigitsWithTwoDigitExponent) {
  struct Case {
    double v;
    bool f32;
    const char* want;
  };
  // 100000 and 1e6 sit on either side of the upper switch to exponent form, 0.0001 and 0.00001 on
  // either side of the lower one. The two 0.1f rows pass the same double and differ only in the
  // precision asked for.
  const Case cases[] = {
      {100000, false, "100000"},
      {123456.7, false, "123456.7"},
      {1e6, false, "1e+06"},
      {1234567, false, "1.234567e+06"},
      {1.5e-7, false, "1.5e-07"},
      {0.0001, false, "0.0001"},
      {0.00001, false, "1e-05"},
      {1e100, false, "1e+100"},
      {-0.0, false, "-0"},
      {0, false, "0"},
      {0.1f, true, "0.1"},
      {0.1f, false, "0.10000000149011612"},
      {1e300, true, "1e+300"},  // beyond float range: double digits
      {std::nan(""), false, "NaN"},
      {std::numeric_limits<double>::infinity(), false, "+Inf"},
      {-std::numeric_limits<double>::infinity(), true, "-Inf"},
  };
  for (const auto& c : cases) {
    std::string s;
    AppendFloatText(s, c.v, c.f32);
    EXPECT_EQ(s, c.want);
  }
}

TEST(TextForm, ValuesByKind) {
  EXPECT_EQ(ValueText(Value::I8(-5)), "-5");
  // This value does not fit int64_t, so going through the signed path would print it as -1.
  EXPECT_EQ(ValueText(Value::U64(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(ValueText(Value::Bool(true)), "true");
  EXPECT_EQ(ValueText(Value::F32(2.5e-7f)), "2.5e-07");
  EXPECT_EQ(ValueText(Value::Str("a b")), "a b");
  EXPECT_EQ(ValueText(Value::Blob({1, 2, 255})), "[1 2 255]");
  EXPECT_EQ(ValueText(Value::Blob({})), "[]");
  EXPECT_EQ(ValueText(Value::Raw(Raw8{0, 0, 0, 0, 0, 0, 0, 42})), "[0 0 0 0 0 0 0 42]");
  // The keys are given as b, a to show that the output follows key order, not the order of
  // insertion.
  EXPECT_EQ(ValueText(Value::Map({{"b", Value::Str("x")}, {"a", Value::I64(1)}})), "map[a:1 b:x]");
  EXPECT_EQ(ValueText(Value::List({Value::I64(1), Value::Bool(false), Value()})), "[1 false <nil>]");
}

TEST(TextForm, LineAndFormattedForms) {
  std::string s;
  const char* none = nullptr;
  // int8_t and uint8_t must print as numbers while char prints as a character, though all three
  // are one byte wide.
  AppendLine(s, "open", std::string("x"), 3, int8_t{-1}, uint8_t{200}, 'c', 2.5, 1e6f, true, none,
             Error::Text("boom"), errs::BaseNotFound, Value::Blob({1}));
  EXPECT_EQ(s, "open x 3 -1 200 c 2.5 1e+06 true <nil> boom #10001 base not found [1]");
  EXPECT_EQ(Format("no args"), "no args");
  EXPECT_EQ(Format("{} + {} = {}", 1, 2.5, "3.5"), "1 + 2.5 = 3.5");
  // Pairs are taken from the left: "{{" gives a brace, "{}" takes the 7, and the next "}}" closes
  // it.
  EXPECT_EQ(Format("{{{}}} }}{{", 7), "{7} }{");
}

}  // namespace
}  // namespace vel
