#include "engine/series/record_pointer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <ostream>
#include <random>
#include <string>

#include "common/crc.h"
#include "common/errors.h"

namespace vel::engine {

// Readable failure messages.
void PrintTo(const RecordPointerT& p, std::ostream* os) {
  *os << "{Id " << p.Id << ", Offset " << p.Offset << ", RowIndex " << p.RowIndex << ", Time " << p.Time << "}";
}

namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

RecordPointerT Point(int64_t id, int64_t offset, int64_t row, int64_t time) {
  RecordPointerT p;
  p.Id = id;
  p.Offset = offset;
  p.RowIndex = row;
  p.Time = time;
  return p;
}

// A body under its correct checksum, so that only the body's faults show.
std::string WithCrc(const std::string& body) {
  char crc[8];
  std::snprintf(crc, sizeof crc, "%04x", static_cast<unsigned>(CalculateCRC(X25, body)));
  return crc + body;
}

TEST(RecordPointerTest, WorkedExamples) {
  struct Case {
    RecordPointerT p;
    const char* text;
  } cases[] = {
      {Point(1, 1050, 3, 1000), "52f40110341a033e83"},
      {Point(1, 4050, 0, -1), "f49801103fd202-10"},
      {Point(7, 8100, 199, 1700000000123456789), "17fb017041fa41017979cfe3d85cd15c7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.p.String(), c.text);
    RecordPointerT d;
    ASSERT_TRUE(d.Decode(c.text).ok()) << c.text;
    EXPECT_EQ(d, c.p) << c.text;
    EXPECT_EQ(d.cp, c.text);
  }
}

TEST(RecordPointerTest, FieldWithLength) {
  EXPECT_EQ(intToStringWithLen(1050), "0341a");
  EXPECT_EQ(intToStringWithLen(0), "010");
  EXPECT_EQ(intToStringWithLen(-1), "02-1");
  EXPECT_EQ(intToStringWithLen(kMin), "11-8000000000000000");
  EXPECT_EQ(intToStringWithLen(kMax), "107fffffffffffffff");
}

TEST(RecordPointerTest, RoundTripsAnyValues) {
  const int64_t edges[] = {0, 1, -1, 15, 16, -16, kMin, kMin + 1, kMax, kMax - 1};
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    auto pick = [&] {
      const uint64_t r = rng();
      // Mix edges, small values and full-width ones.
      if (r % 4 == 0) return edges[(r >> 8) % std::size(edges)];
      if (r % 4 == 1) return static_cast<int64_t>(r >> 40) - (int64_t{1} << 23);
      return static_cast<int64_t>(rng());
    };
    const RecordPointerT p = Point(pick(), pick(), pick(), pick());
    const std::string text = p.String();
    ASSERT_LE(text.size(), RecordPointerT::kMaxTextLen);
    RecordPointerT d;
    ASSERT_TRUE(d.Decode(text).ok()) << text;
    ASSERT_EQ(d, p) << text;
  }
}

TEST(RecordPointerTest, MalformedTextsFail) {
  const std::string cases[] = {
      "",
      "5",
      "52f",
      "52F40110341a033e83",   // upper-case checksum digits
      "52f40110341a033e84",   // one changed digit
      "52f4",                 // checksum of the empty body is 0000
      WithCrc(""),            // no fields at all
      WithCrc("zz1"),         // length that is no number
      WithCrc("0"),           // ends inside a length
      WithCrc("011"),         // ends before the second field
      WithCrc("0110341a03"),  // length runs past the text
      WithCrc("0110341a033e8"),          // no row index
      WithCrc("-1"),                     // negative length
      WithCrc("-11"),
      WithCrc("ff1"),
      WithCrc("0001103e8033e83"),        // empty piece
      WithCrc("030x10341a033e83"),       // "0x" prefix
      WithCrc("01-0341a033e83"),         // sign-only piece
      WithCrc("01+0341a033e83"),
      WithCrc("0110341a033e8-"),         // sign-only row index
      WithCrc("03+-10341a033e83"),       // two signs
      WithCrc("03-+10341a033e83"),
      WithCrc("0110341a033e8 3"),        // blank inside
      WithCrc("0110341a033e83\n"),
      WithCrc("1080000000000000000341a033e83"),  // beyond int64
      WithCrc("11-80000000000000010341a033e83"),
      WithCrc("0110341a033e810000000000000000"),
      WithCrc(std::string("01\0", 3) + "0341a033e83"),
  };
  for (const std::string& text : cases) {
    RecordPointerT p = Point(5, 6, 7, 8);
    EXPECT_TRUE(p.Decode(text).Is(errs::DataIncorrectCP)) << text;
    EXPECT_EQ(p, Point(5, 6, 7, 8)) << text;
  }
}

TEST(RecordPointerTest, PiecesTakeSignsAndEitherCase) {
  RecordPointerT p;
  ASSERT_TRUE(p.Decode(WithCrc("01104+41A033E8+3")).ok());
  EXPECT_EQ(p, Point(1, 1050, 3, 1000));
  ASSERT_TRUE(p.Decode(WithCrc("+1101002-0-0")).ok());  // a length with a sign is a number too
  EXPECT_EQ(p, Point(1, 0, 0, 0));
  ASSERT_TRUE(p.Decode(WithCrc("11-800000000000000001002-1ff")).ok());
  EXPECT_EQ(p, Point(kMin, 0, 255, -1));
}

// Every truncation and every single-character change of a valid text, under
// its own checksum and under a recomputed one, decodes or fails cleanly.
TEST(RecordPointerTest, MutationsNeverCrash) {
  const std::string good = Point(-7, 8100, 199, kMin).String();
  const std::string alphabet = "0123456789abcdefABCDEFxz+- \"\\\x80";
  int decoded = 0;
  auto attempt = [&](const std::string& t) {
    RecordPointerT p;
    const Error e = p.Decode(t);
    if (e.ok()) ++decoded;
    else EXPECT_TRUE(e.Is(errs::DataIncorrectCP)) << t;
  };
  for (size_t n = 0; n <= good.size(); ++n) {
    attempt(good.substr(0, n));
    if (n >= 4) attempt(WithCrc(good.substr(4, n - 4)));
  }
  for (size_t i = 0; i < good.size(); ++i) {
    for (char c : alphabet) {
      std::string t = good;
      t[i] = c;
      attempt(t);
      if (i >= 4) attempt(WithCrc(t.substr(4)));
    }
  }
  EXPECT_GT(decoded, 0);
}

TEST(RecordPointerTest, Json) {
  RecordPointerT p;
  ASSERT_TRUE(p.UnmarshalJSON("\"52f40110341a033e83\"").ok());
  EXPECT_EQ(p, Point(1, 1050, 3, 1000));
  EXPECT_EQ(p.MarshalJSON(), "\"52f40110341a033e83\"");
  for (const char* bad : {"52f40110341a033e83", "\"52f40110341a033e83", "\"", "\"\"", "null", "12", ""}) {
    RecordPointerT q;
    EXPECT_TRUE(q.UnmarshalJSON(bad).Is(errs::DataIncorrectCP)) << bad;
  }

  EXPECT_EQ(MarshalJSON(nullptr), "\"\"");
  EXPECT_EQ(String(nullptr), "");
  EXPECT_EQ(String(&p), "52f40110341a033e83");

  JsonWriter w;
  w.BeginArray();
  WriteJson(w, std::optional<RecordPointerT>());
  WriteJson(w, std::optional<RecordPointerT>(p));
  w.EndArray();
  EXPECT_EQ(w.str(), "[null,\"52f40110341a033e83\"]");
}

}  // namespace
}  // namespace vel::engine
