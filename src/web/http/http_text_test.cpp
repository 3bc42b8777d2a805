/*
 * Checks the text helpers, the byte-range parser and the packet coding, mostly through tables of
 * input and expected output. Each table check streams its input, so a failure names the row that
 * broke.
 */
#include "web/http/http_text.h"

#include <gtest/gtest.h>

#include <cmath>

#include "web/protocol/packet.h"
#include "web/http/static_files.h"

namespace vel::web {
namespace {

using std::chrono::nanoseconds;

// The cases cover each unit and the zero parts that must stay: 3600 s is "1h0m0s", not "1h".
TEST(HttpText, DurationTexts) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0s"},
      {800, "800ns"},
      {1500, "1.5µs"},
      {2'500'000, "2.5ms"},
      {4 * 60'000'000'000LL + 250'000'000, "4m0.25s"},
      {3'723'500'000'000LL, "1h2m3.5s"},
      {3'600'000'000'000LL, "1h0m0s"},
  };
  for (auto [ns, text] : cases) EXPECT_EQ(DurationText(nanoseconds(ns)), text) << ns;
}

TEST(HttpText, CleanPathsKeepTheirTrailingSlash) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},           {"/a/b", "/a/b"},   {"/a/", "/a/"},         {"//a", "/a"},
      {"/a/./b", "/a/b"},   {"/a/../b", "/b"},  {"/../../x", "/x"},     {"/a/b/..", "/a"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(CleanUrlPath(in), out) << in;
  EXPECT_EQ(*PercentDecode("/a%2Fb+c", false), "/a/b+c");
  EXPECT_EQ(*PercentDecode("a+b%20c", true), "a b c");
  EXPECT_FALSE(PercentDecode("/a%00b", false));
  // A repeated key keeps its values in order, and "pass=" and a bare "token" both yield one empty
  // value.
  const auto q = ParseQuery("login=a&pass=&login=b&token");
  EXPECT_EQ(q.at("login"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(q.at("pass"), std::vector<std::string>{""});
  EXPECT_EQ(q.at("token"), std::vector<std::string>{""});
}

// All ranges are taken against a length of 15. "bytes=-4" starts at 15 - 4 = 11, and "bytes=3-100"
// is cut at byte 14, giving 12 bytes. A start at 15 is unsatisfiable, while malformed or multiple
// ranges give no result and leave unsat false.
TEST(HttpText, ByteRanges) {
  struct Case {
    const char* header;
    bool ok, unsat;
    uint64_t first, len;
  } cases[] = {
      {"bytes=0-6", true, false, 0, 7},   {"bytes=5-", true, false, 5, 10}, {"bytes=-4", true, false, 11, 4},
      {"bytes=3-100", true, false, 3, 12}, {"bytes=15-", false, true, 0, 0}, {"bytes=0-1,3-4", false, false, 0, 0},
      {"items=0-1", false, false, 0, 0},   {"bytes=4-2", false, false, 0, 0},
  };
  for (const Case& c : cases) {
    bool unsat = false;
    auto r = ParseRange(c.header, 15, unsat);
    EXPECT_EQ(r.has_value(), c.ok) << c.header;
    EXPECT_EQ(unsat, c.unsat) << c.header;
    if (r) {
      EXPECT_EQ(r->first, c.first) << c.header;
      EXPECT_EQ(r->length, c.len) << c.header;
    }
  }
}

TEST(Packet, RequestsAndNumbers) {
  EXPECT_EQ(DecodeRequest(R"({"cmd":"ping","id":"1"})")->Command, "ping");
  // A missing command decodes to an empty name, whereas one of the wrong type fails the whole
  // request.
  EXPECT_EQ(DecodeRequest(R"({"id":"1"})")->Command, "");
  EXPECT_FALSE(DecodeRequest(R"({"cmd":1,"id":"1"})"));
  EXPECT_FALSE(DecodeRequest(R"([])"));
  EXPECT_FALSE(DecodeRequest(std::string(70, '[') + std::string(70, ']')));
  EXPECT_EQ(IntPart(7.9), 7);
  EXPECT_EQ(IntPart(-7.9), -7);
  // Values outside the int64_t range and NaN both map to INT64_MIN; others are cut toward zero.
  EXPECT_EQ(IntPart(1e300), INT64_MIN);
  EXPECT_EQ(IntPart(std::nan("")), INT64_MIN);
  ReplyT r("c", "i");
  r.Put("b", Value::F64(7777));
  r.Put("A", Value::Str("x"));
  // Parameters come out in byte order of their keys, "A" before "b", not in the order put.
  EXPECT_EQ(*r.Encode(), R"({"cmd":"c","id":"i","p":{"A":"x","b":7777},"code":0,"desc":""})");
  // JSON has no NaN, so one such value makes the whole reply fail to encode.
  r.Put("n", Value::F64(std::nan("")));
  EXPECT_FALSE(r.Encode());
}

}  // namespace
}  // namespace vel::web
