/*
 * Checks parsing and printing of durations with tables of inputs and expected results. The tables
 * concentrate on the ends of the int64 range, the exact error texts and the trimming of zero
 * parts.
 */
#include "common/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace vel {
namespace {

constexpr int64_t kSec = 1000000000;
constexpr int64_t kMin = 60 * kSec;
constexpr int64_t kHour = 60 * kMin;

TEST(DurationTest, ParsesValidTexts) {
  // The last rows probe the limits: 2562047h is the largest whole number of hours that fits, and
  // the two 19-digit rows are the ends of int64. The long fraction holds more digits than uint64
  // arithmetic keeps; the final 1 is dropped and exactly a tenth of a second remains.
  struct Case {
    const char* in;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"1d", 24 * kHour},
      {"2d12h", 60 * kHour},
      {"1.5h", 90 * kMin},
      {"1h30m", 90 * kMin},
      {"-1m", -kMin},
      {"+5s", 5 * kSec},
      {".5s", kSec / 2},
      {"1.s", kSec},
      {"1ns", 1},
      {"1us", 1000},
      {"1\xc2\xb5s", 1000},
      {"1\xce\xbcs", 1000},
      {"3ms", 3000000},
      {"1h1m1s1ms1us1ns", kHour + kMin + kSec + 1000000 + 1000 + 1},
      {"2562047h", 2562047 * kHour},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
      {"0.100000000000000000000000000000000000001s", kSec / 10},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    // Stops the test on failure, because reading the value of a failed Result is undefined.
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

TEST(DurationTest, ErrorTextsQuoteTheInput) {
  // The rows fail at different steps. "1h." has no digit on either side of the point,
  // 99999999999999999999s overflows while its digits are read, and 2562048h overflows when
  // multiplied by the unit. In the doubled 2^63 ns row the first term uses up the whole range, so
  // the second is refused. The last rows show non-ASCII bytes, quotes and control characters
  // escaped in the text.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"+", R"(time: invalid duration "+")"},
      {".", R"(time: invalid duration ".")"},
      {"s", R"(time: invalid duration "s")"},
      {"1h.", R"(time: invalid duration "1h.")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"9223372036854775808ns9223372036854775808ns",
       R"(time: invalid duration "9223372036854775808ns9223372036854775808ns")"},
      {"10", R"(time: missing unit in duration "10")"},
      {"1h5", R"(time: missing unit in duration "1h5")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1M", R"(time: unknown unit "M" in duration "1M")"},
      {"1H", R"(time: unknown unit "H" in duration "1H")"},
      {"1D", R"(time: unknown unit "D" in duration "1D")"},
      {"3sec", R"(time: unknown unit "sec" in duration "3sec")"},
      {"1\xc2\xb5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"1\"\\", R"(time: unknown unit "\"\\" in duration "1\"\\")"},
      {"1\n", R"(time: unknown unit "\x0a" in duration "1\x0a")"},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().Text(), c.want) << c.in;
  }
}

// With days off, "d" is reported like any unknown unit, while the same span written as 24h still
// parses.
TEST(DurationTest, DaysCanBeSwitchedOff) {
  auto r = ParseDuration("1d", false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), R"(time: unknown unit "d" in duration "1d")");
  ASSERT_TRUE(ParseDuration("24h", false).ok());
}

TEST(DurationTest, ShortDurForms) {
  // 1h0m5s keeps its zero minutes because only trailing zero parts are cut. The minimum prints one
  // nanosecond more than the maximum, which shows that its magnitude is not clipped.
  struct Case {
    int64_t in;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1500, "1.5\xc2\xb5s"},
      {1000000, "1ms"},
      {2500000, "2.5ms"},
      {45 * kSec, "45s"},
      {kSec + 1, "1.000000001s"},
      {kMin, "1m"},
      {61 * kMin, "1h1m"},
      {90 * kMin, "1h30m"},
      {2 * kHour, "2h"},
      {kHour + 5 * kSec, "1h0m5s"},
      {-2 * kHour, "-2h"},
      {-kSec / 2, "-500ms"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortDur(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vel
