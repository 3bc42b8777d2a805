/*
 * Tests thinning at two levels: the page functions on rows built by hand, and whole reads over a
 * store filled through a fixture. Page tests compare row times alone, as a time names one row.
 * Read tests write values given by a formula or a map, so the expected extremes come from that
 * source and not from the code under test.
 */
#include "engine/reads/thinning.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <limits>
#include <vector>

#include "common/convert.h"
#include "common/errors.h"
#include "engine/reads/reads.h"
#include "engine/testing/blocks_testing.h"
#include "engine/testing/reads_testing.h"

namespace vel::engine {
namespace {

using testing::AppendRows;
using testing::StoreFixture;

// Thinning compares values, so these reads need a decoder; without one they fail with "cannot be
// used with type any", as checked below.
const Decoder kI64 = ConvertT().GetConverter(karo::LINT);

RecList Page(const std::vector<std::pair<int64_t, double>>& rows) {
  RecList p;
  for (const auto& [t, v] : rows) p.push_back(RecT{t, Value::F64(v), {}});
  return p;
}

std::vector<int64_t> Times(std::span<const RecT> rows) {
  std::vector<int64_t> t;
  for (const RecT& r : rows) t.push_back(r.Time);
  return t;
}

TEST(Thinning, APageKeepsItsEndsAndItsExtremesInTimeOrder) {
  // In the second case 9 at time 2 and 1 at time 4 are the extremes, so row 3 goes. An extreme
  // that is itself an end is not listed again: 0 at the first row and 8 at the last leave two
  // rows.
  struct Case {
    const char* name;
    RecList page;
    std::vector<int64_t> want;
  } cases[] = {
      {"four rows stay whole", Page({{1, 5}, {2, 1}, {3, 9}, {4, 5}}), {1, 2, 3, 4}},
      {"maximum before minimum", Page({{1, 5}, {2, 9}, {3, 7}, {4, 1}, {5, 6}}), {1, 2, 4, 5}},
      {"minimum at the first row, maximum at the last", Page({{1, 0}, {2, 3}, {3, 2}, {4, 5}, {5, 8}}), {1, 5}},
      {"all values equal", Page({{1, 4}, {2, 4}, {3, 4}, {4, 4}, {5, 4}}), {1, 5}},
      {"the first of equal extremes", Page({{1, 5}, {2, 9}, {3, 9}, {4, 1}, {5, 1}, {6, 5}}), {1, 2, 4, 6}},
      {"NaN first: nothing orders", Page({{1, NAN}, {2, 9}, {3, 1}, {4, 5}, {5, 5}}), {1, 5}},
  };
  for (const Case& c : cases) {
    RecList out;
    thinningCalc(c.page, out);
    EXPECT_EQ(Times(out), c.want) << c.name;
  }
  RecList texts, out;
  // The letters run b, c, a, b, c, a. If texts were ordered, c at 2 and a at 3 would be kept as
  // extremes and the result would be 1, 2, 3, 6.
  for (int64_t t = 1; t <= 6; ++t) texts.push_back(RecT{t, Value::Str(std::string(1, char('a' + t % 3))), {}});
  thinningCalc(texts, out);
  EXPECT_EQ(Times(out), (std::vector<int64_t>{1, 6})) << "texts do not order";

  // A sine over 1000 rows: its first row, the earlier and later of its
  // minimum and maximum, its last row.
  RecList sine;
  for (int64_t i = 0; i < 1000; ++i) sine.push_back(RecT{i, Value::F64(std::sin(i * 2 * M_PI / 1000 + 0.3)), {}});
  thinningCalc(sine, out);
  // The angle reaches pi/2 at i = 202.25 and 3 pi/2 at i = 702.25. A sine falls off evenly around
  // an extreme, so the nearest rows, 202 and 702, hold the largest and smallest values.
  const int64_t hi = std::lround((M_PI / 2 - 0.3) * 1000 / (2 * M_PI)), lo = std::lround((3 * M_PI / 2 - 0.3) * 1000 / (2 * M_PI));
  EXPECT_EQ(Times(out), (std::vector<int64_t>{0, hi, lo, 999}));
}

TEST(Thinning, PagesOfOneIntervalFoldIntoFourRows) {
  // Page 1 ends on row 5, which page 2 starts with again.
  const RecList p1 = Page({{1, 5}, {2, 3}, {3, 7}, {4, 6}, {5, 4}});
  const RecList p2 = Page({{5, 4}, {6, 2}, {7, 8}, {8, 5}});
  RecList sofar, out;
  thinningCalc(p1, sofar);
  ASSERT_EQ(Times(sofar), (std::vector<int64_t>{1, 2, 3, 5}));
  // The minimum is now 2 at time 6 and the maximum 8 at time 7, so the extremes kept from page 1
  // give way. Row 5 is neither an end nor an extreme and drops out.
  thinningCalcNext(p2, sofar, out);
  EXPECT_EQ(Times(out), (std::vector<int64_t>{1, 6, 7, 8}));
  // Backward: page 0 is older than everything so far.
  const RecList p0 = Page({{-3, 6}, {-2, 9}, {-1, 5}, {0, 5}});
  RecList back;
  thinningCalcPrev(p0, out, back);
  EXPECT_EQ(Times(back), (std::vector<int64_t>{-3, -2, 6, 8})) << "max 9 at -2, min 2 at 6";
  // The single row holds the new minimum 1 and is also the first row, so it appears once; 9 at -2
  // stays the maximum.
  thinningCalcPrev(Page({{-5, 1}}), back, out);
  EXPECT_EQ(Times(out), (std::vector<int64_t>{-5, -2, 8}));
}

TEST(Thinning, WidthNeverOverflows) {
  constexpr int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(ThinningWidth(0, 1000, 400), 10);
  EXPECT_EQ(ThinningWidth(lo, hi, 1), hi);
  // (2^64 - 1) * 4 / 2^62 is just under 16 and is cut to 15; arithmetic in double would round it
  // to 16.
  EXPECT_EQ(ThinningWidth(lo, hi, int64_t{1} << 62), 15);
}

// A series of rows every 10 ms over 1000 s, its value a sine of period
// 10 s: thinned reads over it.
class ThinnedReads : public ::testing::Test {
 protected:
  static constexpr int64_t kEnd = 1'000'000;
  // Rounding to whole numbers makes several rows near a crest share the value 1000, so an extreme
  // can be checked by its value but not by its time.
  static int64_t Val(int64_t t) { return std::lround(1000 * std::sin((t + 1234) * 2 * M_PI / 10'000)); }

  void SetUp() override {
    f.files.Info();
    f.series.classes = {{7, 0}};
    ASSERT_FALSE(f.Open());
    ASSERT_FALSE(AppendRows(*f.store, 7, 0, kEnd / 10 + 1, 10, Val));
    reads = std::make_unique<Reads>(ReadSource{f.store.get(), {}});
  }

  // Every row in [min, max], each interval of width w from min holding at
  // most 4 rows, among them the interval's extremes.
  void ExpectThinned(const RecList& rows, int64_t min, int64_t max, int64_t w) {
    ASSERT_FALSE(rows.empty());
    for (size_t i = 0; i < rows.size(); ++i) {
      ASSERT_GE(rows[i].Time, min);
      ASSERT_LE(rows[i].Time, max);
      if (i > 0) {
        ASSERT_GT(rows[i].Time, rows[i - 1].Time);
      }
      ASSERT_EQ(rows[i].Value, Value::I64(Val(rows[i].Time)));
    }
    // A shorter rest at the end is left out. With min 0, max 1 000 000 and w 10 000 the last
    // interval checked starts at 990 000, and the row at 1 000 000 lies in none.
    for (int64_t a = min; a + w <= max; a += w) {
      int64_t n = 0, vmin = INT64_MAX, vmax = INT64_MIN, tmin = 0, tmax = 0;
      for (const RecT& r : rows) {
        if (r.Time < a || r.Time >= a + w) continue;
        ++n;
        vmin = std::min(vmin, *r.Value.If<int64_t>());
        vmax = std::max(vmax, *r.Value.If<int64_t>());
      }
      // Rounds a, which must not be negative, up to the next row time: 105 gives 114 / 10 * 10 =
      // 110.
      for (int64_t t = (a + 9) / 10 * 10; t < a + w; t += 10) {
        // tmin and tmax start at 0. In a later interval that is below a, so its first row replaces
        // them whatever its value; in the interval from 0 it is a row of its own.
        if (Val(t) < Val(tmin) || tmin < a) tmin = t;
        if (Val(t) > Val(tmax) || tmax < a) tmax = t;
      }
      EXPECT_LE(n, 4) << a;
      EXPECT_EQ(vmin, Val(tmin)) << a;
      EXPECT_EQ(vmax, Val(tmax)) << a;
    }
  }

  StoreFixture f{"fs", "base", 200};
  // Built on a pointer to f's store, so it is declared after f and destroyed before it.
  std::unique_ptr<Reads> reads;
};

TEST_F(ThinnedReads, ARangeReadGivesAboutDpiPointsAndNothingOutsideTheRange) {
  Reads& r = *reads;
  RecWitchCP out;
  ASSERT_FALSE(r.GetRange(7, {.min = 0, .max = kEnd, .dpi = 400, .conv = kI64}, {}, out));
  // The width is 1 000 000 * 4 / 400 = 10 000, one period of the sine, so 100 intervals of at most
  // 4 rows make at most 400.
  EXPECT_LE(out.Recs->size(), 400u);
  EXPECT_GE(out.Recs->size(), 300u);
  EXPECT_FALSE(out.HasContinuation);
  ExpectThinned(*out.Recs, 0, kEnd, 10'000);
  EXPECT_EQ(out.StartCP->Time, 0);

  // The last interval stops at max: nothing after it, even for dpi 1 whose
  // interval is four times the range.
  ASSERT_FALSE(r.GetRange(7, {.min = 5000, .max = 12005, .dpi = 1, .conv = kI64}, {}, out));
  EXPECT_EQ(out.Recs->front().Time, 5000);
  EXPECT_EQ(out.Recs->back().Time, 12000);

  // dpi 0, dpi not below the span and a negative dpi: the plain read.
  for (int64_t dpi : {int64_t{0}, int64_t{100}, int64_t{-5}}) {
    ASSERT_FALSE(r.GetRange(7, {.min = 1000, .max = 1100, .dpi = dpi, .conv = kI64}, {}, out));
    EXPECT_EQ(out.Recs->size(), 11u) << dpi;
  }
  EXPECT_EQ(r.GetRange(7, {.min = 0, .max = kEnd, .dpi = 400}, {}, out).Text(), "cannot be used with type any");
  // out held the rows of the reads before; a failed read must leave none in it.
  EXPECT_FALSE(out.Recs);
}

TEST_F(ThinnedReads, OuterNeighboursOfAThinnedRange) {
  RecWitchCP out;
  ASSERT_FALSE(reads->GetRange(7, {.min = 105, .max = 500'005, .dpi = 200, .outer = true, .conv = kI64}, {}, out));
  const RecList& rows = *out.Recs;
  EXPECT_EQ(rows.front().Time, 100);
  EXPECT_EQ(rows.back().Time, 500'010) << "the first row after max, not the one after it";
  EXPECT_EQ(out.EndCP->Time, 500'010);
  // With every row of the range in the first interval: its plain read.
  ASSERT_FALSE(reads->GetRange(7, {.min = 105, .max = 145, .dpi = 2, .outer = true, .conv = kI64}, {}, out));
  // The width is 40 * 4 / 2 = 80. The range holds 110 to 140, few enough to stay whole, and 100
  // and 150 are the neighbours.
  std::vector<int64_t> want = {100, 110, 120, 130, 140, 150};
  EXPECT_EQ(Times(*out.Recs), want);
}

TEST_F(ThinnedReads, ARangeReadOutOfBudgetContinuesWhereItsRowsEnd) {
  RecWitchCP out;
  // 40 000 points over 1000 s: 10 000 intervals of 100 ms, 10 rows each.
  ASSERT_FALSE(reads->GetRange(7, {.min = 0, .max = kEnd, .dpi = 40'000, .conv = kI64}, {}, out));
  ASSERT_TRUE(out.HasContinuation);
  EXPECT_GE(out.Recs->size(), 10'000u);
  const int64_t lastTime = out.Recs->back().Time;
  // Continuing from EndCP skips nothing: the next row is the one after.
  RecWitchCP next;
  ASSERT_FALSE(reads->GetRangeFromCP(*out.EndCP, {.min = 0, .max = kEnd, .limit = 2, .direction = toMax, .conv = kI64}, {}, next));
  // The page may begin with the row at EndCP or with the one 10 ms later; a later start would mean
  // a lost row.
  EXPECT_LE(next.Recs->front().Time, lastTime + 10);
}

TEST_F(ThinnedReads, BothDirectionsFromAPointThinTheSameIntervalsAndEnd) {
  for (uint8_t dir : {toMax, toMin}) {
    SCOPED_TRACE(int(dir));
    RecWitchCP out;
    ASSERT_FALSE(reads->GetRangeDirection(7, {.min = 0, .max = kEnd, .limit = 1'000'000, .direction = dir, .dpi = 400, .conv = kI64}, {}, out));
    EXPECT_FALSE(out.HasContinuation);
    ExpectThinned(*out.Recs, 0, kEnd, 10'000);
    // StartCP marks the earliest row and EndCP the latest in both directions, since the rows come
    // in ascending time even when read backward.
    EXPECT_EQ(out.StartCP->Time, 0);
    EXPECT_EQ(out.EndCP->Time, dir == toMax ? kEnd : kEnd);
  }
  // Backward pages from StartCP walk toward the series' start and end.
  RecWitchCP page;
  ASSERT_FALSE(reads->GetRangeDirection(7, {.min = 0, .max = kEnd, .limit = 50, .direction = toMin, .dpi = 400, .conv = kI64}, {}, page));
  ASSERT_TRUE(page.HasContinuation);
  int64_t oldest = page.Recs->front().Time, pages = 1;
  while (page.HasContinuation) {
    ASSERT_LT(pages, 100) << "pages forever";
    // A copy, because page is also the output of the next read.
    const RecordPointerT from = *page.StartCP;
    ASSERT_FALSE(reads->GetRangeFromCP_DPI(from, {.min = 0, .max = kEnd, .limit = 50, .direction = toMin, .dpi = 400, .conv = kI64}, {}, page));
    ++pages;
    if (page.Recs->empty()) break;
    EXPECT_LE(page.Recs->back().Time, oldest);
    oldest = page.Recs->front().Time;
  }
  EXPECT_EQ(oldest, 0);
  EXPECT_GT(pages, 2);
}

// Rows 0..100 at 4 rows per block, intervals of 10: the row on a boundary
// is the last row scanned by one interval and must not be scanned again
// by the next, where its value would hide that interval's own extreme.
TEST(ThinnedIntervals, EachRowIsScannedInItsOwnIntervalOnly) {
  // In the first two cases row 10 with 100 ends one interval, and the next has its maximum 50 at
  // 15. Scanned again, row 10 would be taken as that maximum and 15 would be lost. The third case
  // mirrors this with -100 at 20 and -50 at 13.
  struct Case {
    const char* what;
    uint8_t dir;  // 0: GetRange
    std::map<int64_t, int64_t> values;  // 0 elsewhere
    int64_t kept;  // the extreme of an interval that must be in the result
  } cases[] = {
      {"range read: the maximum after a larger boundary row", 0, {{10, 100}, {15, 50}, {17, -5}}, 15},
      {"up from a point: the same", toMax, {{10, 100}, {15, 50}, {17, -5}}, 15},
      {"down from a point: the minimum before a smaller boundary row", toMin, {{20, -100}, {13, -50}, {15, 5}}, 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StoreFixture f{"fs", "base", 4};
    f.files.Info();
    f.series.classes = {{7, 0}};
    ASSERT_FALSE(f.Open());
    ASSERT_FALSE(AppendRows(*f.store, 7, 0, 101, 1, [&](int64_t t) {
      auto it = c.values.find(t);
      return it == c.values.end() ? int64_t{0} : it->second;
    }));
    Reads reads(ReadSource{f.store.get(), {}});
    RecWitchCP out;
    if (c.dir == 0) {
      ASSERT_FALSE(reads.GetRange(7, {.min = 0, .max = 100, .dpi = 40, .conv = kI64}, {}, out));  // w = 100 * 4 / 40
    } else {
      ASSERT_FALSE(reads.GetRangeDirection(7, {.min = 0, .max = 100, .limit = 1000, .direction = c.dir, .dpi = 40, .conv = kI64}, {}, out));
    }
    const std::vector<int64_t> t = Times(*out.Recs);
    EXPECT_NE(std::find(t.begin(), t.end(), c.kept), t.end()) << ::testing::PrintToString(t);
    EXPECT_TRUE(std::is_sorted(t.begin(), t.end()));
    // is_sorted accepts equal neighbours, so a row given twice needs this check of its own.
    EXPECT_EQ(std::adjacent_find(t.begin(), t.end()), t.end());
  }
}

TEST_F(ThinnedReads, FromAPointTheArgumentsAreCheckedFirst) {
  RecordPointerT cp;
  cp.Id = 7;
  cp.Offset = f.files.BlockSize();
  RecWitchCP out;
  EXPECT_TRUE(reads->GetRangeFromCP_DPI(cp, {.min = 0, .max = kEnd, .limit = 0, .direction = toMax, .dpi = 400, .conv = kI64}, {}, out).Is(errs::DataIncorrectLimit));
  EXPECT_TRUE(reads->GetRangeFromCP_DPI(cp, {.min = 0, .max = kEnd, .limit = 10, .direction = 0, .dpi = 400, .conv = kI64}, {}, out).Is(errs::DataIncorrectDirection));
  EXPECT_EQ(reads->GetRangeFromCP_DPI(cp, {.min = 0, .max = kEnd, .limit = 10, .direction = toMax, .dpi = 400}, {}, out).Text(),
            "cannot be used with type any");
  ASSERT_FALSE(reads->GetRangeFromCP_DPI(cp, {.min = 0, .max = 40, .limit = 10, .direction = toMax, .dpi = 400}, {}, out)) << "plain: dpi >= span";
  EXPECT_EQ(Times(*out.Recs), (std::vector<int64_t>{0, 10, 20, 30, 40}));
  ASSERT_FALSE(reads->GetRangeFromCP_DPI(cp, {.min = kEnd + 1, .max = kEnd + 5, .limit = 10, .direction = toMax, .dpi = 400, .conv = kI64}, {}, out));
  // A range past the last row is no error: Recs is set but empty, and StartCP is not set.
  EXPECT_TRUE(out.Recs->empty());
  EXPECT_FALSE(out.StartCP);
}

}  // namespace
}  // namespace vel::engine
