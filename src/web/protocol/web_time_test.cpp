/*
 * Pins down the conversion between client times and stored times in both directions, then the page
 * text that results from it. StoredTime must cut toward zero and refuse what does not fit, while
 * ToWebTime must split a stored time so that StoredTime can rebuild it. The page test runs the
 * same rows through both time modes.
 */
#include "web/protocol/web_time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/value.h"
#include "web/protocol/web_rows.h"

namespace vel::web {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The limit cases straddle the largest stored time, 9223372036854775807. In milliseconds mode
// 9223372036854 with remainder 775807 lands exactly on it, and 775808 overflows the addition. One
// millisecond more, 9223372036855, already overflows the multiplication.
TEST(WebTime, ClientTimesToStoredTimes) {
  struct Case {
    bool ms;
    double t, ns;
    std::optional<int64_t> want;
  } cases[] = {
      {true, 1.9, 0, 1'000'000},
      {true, 2.9, 0, 2'000'000},
      {true, -1.9, 0, -1'000'000},
      {true, 7, 5.7, 7'000'005},
      {true, -1, -500'000, -1'500'000},
      {true, 1700000000123, 456789, 1'700'000'000'123'456'789},
      {false, 7, 5, 7},  // the remainder counts only in milliseconds mode
      {false, -7.5, 0, -7},
      {false, -9223372036854775808.0, 0, kMin},
      // Nothing wraps: a time whose stored form does not fit is refused.
      {true, 9'223'372'036'855, 0, std::nullopt},
      {true, -9'223'372'036'855, 0, std::nullopt},
      {true, 9'223'372'036'854, 775'807, kMax},
      {true, 9'223'372'036'854, 775'808, std::nullopt},
      {true, 0, 1e300, std::nullopt},
      {false, 9223372036854775808.0, 0, std::nullopt},
      {false, 1e300, 0, std::nullopt},
      {true, kNaN, 0, std::nullopt},
      {true, 1, kNaN, std::nullopt},
      {false, kInf, 0, std::nullopt},
      {false, -kInf, 0, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(StoredTime(c.ms, c.t, c.ns), c.want) << c.ms << " " << c.t << " " << c.ns;
  EXPECT_EQ(MsToNs(3.99), 3'000'000);
  // 1e20 is past 2^63, so it is refused before any multiplication.
  EXPECT_EQ(MsToNs(1e20), std::nullopt);
}

TEST(WebTime, StoredTimesSplitWithTheirSign) {
  struct Case {
    bool ms;
    int64_t s, time;
    int32_t ns;
  } cases[] = {
      {true, 1'500'000, 1, 500'000},    {true, -1'500'000, -1, -500'000}, {true, 999'999, 0, 999'999},
      {true, -999'999, 0, -999'999},    {true, kMax, kMax / 1'000'000, 775'807},
      {true, kMin, kMin / 1'000'000, -775'808},
      {false, -1'500'000, -1'500'000, 0}, {false, kMin, kMin, 0},
  };
  for (const Case& c : cases) {
    const WebTimeT t = ToWebTime(c.ms, c.s);
    EXPECT_EQ(t.Time, c.time) << c.s;
    EXPECT_EQ(t.NsOfTime, c.ns) << c.s;
    if (c.ms) {
      // The round trip through a double is exact because milliseconds stay below about 9.3e12 in
      // size, far under 2^53. Plain stored times can exceed 2^53, where a double may lose low
      // digits, so they are left out.
      EXPECT_EQ(StoredTime(true, static_cast<double>(t.Time), t.NsOfTime), c.s);
    }
  }
}

TEST(WebRows, PageInWebForm) {
  engine::RecWitchCP r;
  // A default result has no row list at all, which the web form writes as an empty array.
  EXPECT_EQ(([&] { JsonWriter w; WriteWebRecs(w, r, true); return w.Take(); })(),
            R"({"Recs":[],"StartCP":null,"EndCP":null,"HasContinuation":false})");
  r.Recs = engine::NewRecs(4);
  r.Recs->push_back({-1'500'000, Value::F64(2.5), {0, 0, 0, 192}});
  // Quality bytes 0, 0, 1, 0 read as one number give 1 * 256 + 0, hence the 256 expected below.
  r.Recs->push_back({1'500'000, Value::Raw({0, 0, 0, 0, 0, 0, 0, 42}), {0, 0, 1, 0}});
  r.Recs->push_back({3'000'000, Value::Str("a<b"), {}});
  engine::RecordPointerT cp;
  cp.Id = 1, cp.Offset = 1050, cp.RowIndex = 3, cp.Time = 1000;
  r.StartCP = cp;
  r.HasContinuation = true;
  // The tail is shared by both expectations, since the mode changes only the times inside the
  // rows.
  const std::string rows = R"("StartCP":"52f40110341a033e83","EndCP":null,"HasContinuation":true})";
  JsonWriter w;
  WriteWebRecs(w, r, true);
  EXPECT_EQ(w.Take(), R"({"Recs":[{"Time":-1,"NsOfTime":-500000,"Value":2.5,"Q":192},)"
                      R"({"Time":1,"NsOfTime":500000,"Value":[0,0,0,0,0,0,0,42],"Q":256},)"
                      R"({"Time":3,"NsOfTime":0,"Value":"a\u003cb","Q":0}],)" + rows);
  // The same writer is used again, so the expected text also relies on Take having left it empty.
  WriteWebRecs(w, r, false);
  EXPECT_EQ(w.Take(), R"({"Recs":[{"Time":-1500000,"NsOfTime":0,"Value":2.5,"Q":192},)"
                      R"({"Time":1500000,"NsOfTime":0,"Value":[0,0,0,0,0,0,0,42],"Q":256},)"
                      R"({"Time":3000000,"NsOfTime":0,"Value":"a\u003cb","Q":0}],)" + rows);
  // A value JSON cannot carry fails the writer, and so the reply.
  r.Recs->push_back({4, Value::F64(kNaN), {}});
  WriteWebRecs(w, r, true);
  EXPECT_FALSE(w.error().ok());
}

}  // namespace
}  // namespace vel::web
