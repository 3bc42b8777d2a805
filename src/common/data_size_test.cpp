/*
 * Table-driven checks of size parsing and of the readable form, concentrated on the edges: the
 * largest 64-bit values, unit spelling and blanks, and counts exactly at a unit's divisor.
 */
#include "common/data_size.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace vel {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(DataSizeTest, UnmarshalTextAccepts) {
  struct Case {
    const char* in;
    uint64_t want;
  } cases[] = {
      {"12", 12},
      {"0", 0},
      {"500gb", 536870912000},
      {"500GB", 536870912000},
      {"500 G", 536870912000},
      {"500gigabytes", 536870912000},
      {"7 b ", 7},
      {"3Byte", 3},
      {"1k", 1024},
      {"2 KiLoByTeS", 2048},
      {"15eb", 15 * ByteSize::EB},
      {"16383p", 16383 * ByteSize::PB},
      {"18446744073709551615", kMax},
  };
  for (const auto& c : cases) {
    // Starting from 99 shows that the parser writes the value itself, even when the result is 0.
    ByteSize s{99};
    Error e = s.UnmarshalText(c.in);
    EXPECT_FALSE(e) << c.in << ": " << e.Text();
    EXPECT_EQ(s.value, c.want) << c.in;
  }
}

// The range cases sit one step past accepted ones: 16383p fits, while 16384p is 2^64, one more
// than the maximum. A fraction fails because the digits stop at the point and ".5gb" is then
// looked up as a unit.
TEST(DataSizeTest, UnmarshalTextRefuses) {
  struct Case {
    const char* in;
    uint64_t value;
    const Sentinel* reason;
  } cases[] = {
      {"10Mb", 0, &ErrSizeBits},
      {"1 Kb ", 0, &ErrSizeBits},
      {"16eb", kMax, &ErrSizeRange},
      {"16384p", kMax, &ErrSizeRange},
      {"18446744073709551616", kMax, &ErrSizeRange},
      {"eb", 0, &ErrSizeSyntax},
      {"", 0, &ErrSizeSyntax},
      {" 5", 0, &ErrSizeSyntax},
      {"1.5gb", 0, &ErrSizeSyntax},
      {"5 exabytes", 0, &ErrSizeSyntax},
      {"5kbkbkbkbkbkbkbkbkb", 0, &ErrSizeSyntax},
  };
  for (const auto& c : cases) {
    // A failed parse must replace the 99 as well, with 0 or the maximum according to the reason.
    ByteSize s{99};
    Error e = s.UnmarshalText(c.in);
    ASSERT_TRUE(e) << c.in;
    EXPECT_TRUE(e.Is(*c.reason)) << c.in << ": " << e.Text();
    EXPECT_EQ(s.value, c.value) << c.in;
  }
}

TEST(DataSizeTest, UnmarshalTextErrorTexts) {
  ByteSize s;
  // Full texts are compared here because the sentinel test above does not cover the prefix or the
  // quoted input.
  EXPECT_EQ(s.UnmarshalText("16eb").Text(), R"(UnmarshalText: parsing "16eb": value out of range)");
  EXPECT_EQ(s.UnmarshalText("x").Text(), R"(UnmarshalText: parsing "x": invalid syntax)");
  EXPECT_EQ(s.UnmarshalText("10Mb").Text(),
            "UnmarshalText: parsing \"10Mb\": unit with capital unit prefix and lower case unit "
            "(b) - bits, not bytes ");
}

TEST(DataSizeTest, LenReadable) {
  struct Case {
    int64_t n;
    int dec;
    const char* want;
  } cases[] = {
      {0, 2, "0 B"},
      {999, 2, "999 B"},
      {1000, 2, "1000 B"},
      {1001, 2, "1.00 KB"},
      {1500, 2, "1.50 KB"},
      {1999, 2, "1.99 KB"},
      {1000000, 2, "1000.00 KB"},
      {1000500, 2, "1.00 MB"},
      {1234567890, 2, "1.23 GB"},
      {1000000000000, 2, "1000.00 GB"},
      {2000000000000, 0, "2 TB"},
      {2500000000000, 2, "2.50 TB"},
      {1500, 9, "1.500 KB"},
      {1500, -1, "1 KB"},
      {INT64_MAX, 2, "9223372.03 TB"},
  };
  // INT64_MAX leaves a remainder of 036854775807 after whole terabytes, so its ".03" depends on
  // the leading zero being kept. Asking for 9 decimals of 1500 gives three, the width of the KB
  // divisor, and a negative count of decimals acts like 0.
  for (const auto& c : cases) EXPECT_EQ(LenReadable(c.n, c.dec), c.want) << c.n << " " << c.dec;
}

}  // namespace
}  // namespace vel
