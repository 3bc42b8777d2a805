#include "engine/reads/reads.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "common/convert.h"
#include "common/errors.h"
#include "engine/blocks/blocks.h"
#include "engine/chains/blob.h"
#include "engine/chains/delete_rows.h"
#include "engine/chains/ooo_insert.h"
#include "engine/reads/aggregates.h"
#include "engine/testing/blocks_testing.h"
#include "engine/testing/reads_testing.h"

namespace vel::engine {
namespace {

using testing::AppendRows;
using testing::BaseFiles;
using testing::IndexOf;
using testing::RawHeader;
using testing::StoreFixture;
using testing::WriteIndex;

const Decoder kI64 = ConvertT().GetConverter(karo::LINT);

std::vector<int64_t> Times(const RecWitchCP& r) {
  std::vector<int64_t> t;
  if (r.Recs)
    for (const RecT& x : *r.Recs) t.push_back(x.Time);
  return t;
}

std::vector<int64_t> Span(int64_t from, int64_t to, int64_t step = 1) {
  std::vector<int64_t> t;
  for (int64_t x = from; x <= to; x += step) t.push_back(x);
  return t;
}

// The times of a page's stored rows.
std::vector<int64_t> StoredTimes(const std::vector<uint8_t>& stored) {
  std::vector<int64_t> t;
  for (size_t at = 0; at + kRowSize <= stored.size(); at += kRowSize)
    t.push_back(static_cast<int64_t>(LoadBE64(stored.data() + at)));
  return t;
}

RecordPointerT Point(int64_t id, int64_t off, int64_t row, int64_t time) {
  return RecordPointerT{.Id = id, .Offset = off, .RowIndex = row, .Time = time, .cp = {}};
}

// A base on disk with rows series 7 and 8 and blob series 9; reads over it.
class ReadsOver : public ::testing::Test {
 protected:
  void Open(int64_t dataSize) {
    f = std::make_unique<StoreFixture>("fs", "base", dataSize);
    f->files.Info();
    f->series.classes = {{7, 0}, {8, 0}, {9, 1}};
    ASSERT_FALSE(f->Open());
    reads = std::make_unique<Reads>(ReadSource{f->store.get(), {}});
  }
  BlocksT& S() { return *f->store; }
  int64_t Off(int64_t k) const { return k * f->files.BlockSize(); }

  std::unique_ptr<StoreFixture> f;
  std::unique_ptr<Reads> reads;
};

// --- pages ------------------------------------------------------------------

TEST_F(ReadsOver, RangePagesEndWithTheBlockOfTheTenThousandthRowAndRepeatTheirEndPoint) {
  Open(200);
  ASSERT_FALSE(AppendRows(S(), 7, 1, 25000));
  RecWitchCP r;
  ASSERT_FALSE(reads->GetRange(7, {.min = 51, .max = 25000}, {}, r));
  // The 10 000th row (10050) lies in block 51 (10001..10200): the page ends there.
  EXPECT_EQ(Times(r), Span(51, 10200));
  EXPECT_TRUE(r.HasContinuation);
  EXPECT_EQ(*r.StartCP, Point(7, Off(1), 50, 51));
  EXPECT_EQ(*r.EndCP, Point(7, Off(51), 199, 10200));

  std::vector<int64_t> all = Times(r);
  RecordPointerT cp = *r.EndCP;
  for (int page = 0;; ++page) {
    ASSERT_LT(page, 5);
    RecWitchCP p;
    ASSERT_FALSE(reads->GetRangeFromCP(cp, {.min = 51, .max = 25000, .limit = 10000, .direction = toMax}, {}, p));
    ASSERT_FALSE(p.Recs->empty());
    EXPECT_EQ(p.Recs->front().Time, all.back()) << "the end point comes back first";
    EXPECT_LE(p.Recs->size(), 10000u);
    const std::vector<int64_t> t = Times(p);
    all.insert(all.end(), t.begin() + 1, t.end());
    if (!p.HasContinuation) break;
    cp = *p.EndCP;
  }
  std::vector<int64_t> want = Span(51, 25000);
  EXPECT_EQ(all, want);
}

TEST_F(ReadsOver, AFullPageEndingOnABlocksLastRowContinuesEvenWithNothingAfterIt) {
  Open(200);
  ASSERT_FALSE(AppendRows(S(), 7, 1, 10200));
  struct Case {
    int64_t min, max;
    bool more;
    RecordPointerT end;
  } cases[] = {
      {1, 10000, true, Point(7, Off(50), 199, 10000)},
      // The row after max sits in the same block: no flag, and EndCP names
      // that row's place with the last returned row's time.
      {2, 10001, false, Point(7, Off(51), 1, 10001)},
  };
  for (const Case& c : cases) {
    RecWitchCP r;
    ASSERT_FALSE(reads->GetRange(7, {.min = c.min, .max = c.max}, {}, r));
    EXPECT_EQ(r.Recs->size(), 10000u) << c.min;
    EXPECT_EQ(r.HasContinuation, c.more) << c.min;
    EXPECT_EQ(*r.EndCP, c.end) << c.min;
    RecWitchCP next;
    ASSERT_FALSE(reads->GetRangeFromCP(*r.EndCP, {.min = c.min, .limit = 3, .direction = toMax}, {}, next));
    EXPECT_EQ(next.Recs->front().Time, c.max) << "continues at the last row returned";
  }
}

TEST_F(ReadsOver, BackwardReadsReturnAscendingRowsAndPageFromTheirStart) {
  Open(200);
  ASSERT_FALSE(AppendRows(S(), 7, 1, 25000));
  RecWitchCP r;
  ASSERT_FALSE(reads->GetRangeDirection(7, {.limit = 10000, .direction = toMin}, {}, r));
  EXPECT_EQ(Times(r), Span(15001, 25000));
  EXPECT_TRUE(r.HasContinuation);
  EXPECT_EQ(r.StartCP->Time, 15001);
  EXPECT_EQ(*r.EndCP, Point(7, Off(125), 199, 25000));

  std::vector<int64_t> all = Times(r);
  RecordPointerT cp = *r.StartCP;
  for (int page = 0;; ++page) {
    ASSERT_LT(page, 5);
    RecWitchCP p;
    ASSERT_FALSE(reads->GetRangeFromCP(cp, {.limit = 10000, .direction = toMin}, {}, p));
    EXPECT_EQ(p.Recs->back().Time, all.front()) << "the start point comes back last";
    EXPECT_TRUE(std::is_sorted(p.Recs->begin(), p.Recs->end(), [](auto& a, auto& b) { return a.Time < b.Time; }));
    const std::vector<int64_t> t = Times(p);
    all.insert(all.begin(), t.begin(), t.end() - 1);
    if (!p.HasContinuation) break;
    cp = *p.StartCP;
  }
  EXPECT_EQ(all, Span(1, 25000));

  // A range that ends before the series' end starts at the time search's
  // block; its EndCP stays the series' last row.
  RecWitchCP mid;
  ASSERT_FALSE(reads->GetRangeDirection(7, {.min = 100, .max = 5000, .limit = 10000, .direction = toMin, .conv = kI64}, {}, mid));
  EXPECT_EQ(Times(mid), Span(100, 5000));
  EXPECT_FALSE(mid.HasContinuation);
  EXPECT_EQ(*mid.EndCP, Point(7, Off(125), 199, 25000));
  EXPECT_EQ(mid.Recs->front().Value, Value::I64(100));
  RecWitchCP fwd;
  ASSERT_FALSE(reads->GetRangeDirection(7, {.min = 12345, .max = 12400, .limit = 10000, .direction = toMax}, {}, fwd));
  EXPECT_EQ(Times(fwd), Span(12345, 12400));
  EXPECT_EQ(*fwd.EndCP, Point(7, Off(63), 0, 12401));
}

// Stored rows are the list's rows as they are stored, with the same points
// and continuation, in both directions, at every limit and range; the list
// stays empty beside them, and a decoder keeps the list's way.
TEST_F(ReadsOver, StoredRowsAreTheRowsOfTheList) {
  Open(200);
  ASSERT_FALSE(AppendRows(S(), 7, 1, 25000, 2, [](int64_t t) { return -t * 7919; }));
  struct Case {
    int64_t min, max, limit;
    uint8_t dir;
  };
  const std::vector<Case> cases = {
      {kMinTime, kMaxTime, 10000, toMax}, {kMinTime, kMaxTime, 10000, toMin}, {100, 5001, 1, toMax},
      {100, 5001, 199, toMin},            {401, 801, 200, toMax},             {401, 801, 200, toMin},
      {60000, 70000, 10, toMax},          {-5, 0, 10, toMin},                 {3, 3, 5, toMax},
      {1001, 20000, 10000, toMax},        {1001, 20000, 10000, toMin},        {1002, 1399, 250, toMax},
      {1002, 1399, 250, toMin},
  };
  auto same = [](const RecWitchCP& list, const RecWitchCP& bare, const std::vector<uint8_t>& stored) {
    ASSERT_TRUE(list.Recs);
    ASSERT_TRUE(bare.Recs);
    EXPECT_TRUE(bare.Recs->empty());
    ASSERT_EQ(stored.size(), list.Recs->size() * kRowSize);
    for (size_t i = 0; i < list.Recs->size(); ++i) {
      const RecT& r = (*list.Recs)[i];
      RowT got;
      DecodeRow(stored.data() + i * kRowSize, got);
      EXPECT_EQ(got, (RowT{r.Time, *r.Value.If<Raw8>(), r.Q})) << "row " << i;
    }
    EXPECT_EQ(bare.StartCP, list.StartCP);
    EXPECT_EQ(bare.EndCP, list.EndCP);
    EXPECT_EQ(bare.HasContinuation, list.HasContinuation);
  };
  auto uncache = [this] {
    for (const int64_t off : S().Cache().Offsets()) S().Cache().Invalidate(off);
  };
  // Rows of an earlier page never stay.
  std::vector<uint8_t> stored(3 * kRowSize, 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.min << ".." << c.max << " limit " << c.limit << " dir " << int{c.dir});
    const ReadParams p{.min = c.min, .max = c.max, .limit = c.limit, .direction = c.dir};
    ReadParams ps = p;
    ps.stored = &stored;
    RecWitchCP list, bare;
    // With the blocks the list read cached, then with none cached (read
    // from the file as they are).
    ASSERT_FALSE(reads->GetRangeDirection(7, p, {}, list));
    ASSERT_FALSE(reads->GetRangeDirection(7, ps, {}, bare));
    same(list, bare, stored);
    uncache();
    ASSERT_FALSE(reads->GetRangeDirection(7, ps, {}, bare));
    same(list, bare, stored);
    // The page after it, from its far point.
    const std::optional<RecordPointerT> at = c.dir == toMax ? list.EndCP : list.StartCP;
    if (!at) continue;
    ASSERT_FALSE(reads->GetRangeFromCP(*at, p, {}, list));
    ASSERT_FALSE(reads->GetRangeFromCP(*at, ps, {}, bare));
    same(list, bare, stored);
    uncache();
    ASSERT_FALSE(reads->GetRangeFromCP(*at, ps, {}, bare));
    same(list, bare, stored);
  }
  ReadParams dec{.min = 11, .max = 21, .conv = kI64};
  dec.stored = &stored;
  RecWitchCP typed;
  ASSERT_FALSE(reads->GetRangeDirection(7, dec, {}, typed));
  EXPECT_TRUE(stored.empty());
  EXPECT_EQ(Times(typed), Span(11, 21, 2));
}

// --- outer neighbours and fitted ranges --------------------------------------

TEST_F(ReadsOver, OuterNeighboursAndRangesOutsideTheSeries) {
  Open(4);
  ASSERT_FALSE(AppendRows(S(), 7, 10, 100, 10));  // 10..1000, four rows a block
  // Row of time 10k: block (k - 1) / 4 + 1, row (k - 1) % 4.
  auto at = [&](int64_t t) { return Point(7, Off((t / 10 - 1) / 4 + 1), (t / 10 - 1) % 4, t); };
  struct Case {
    int64_t min, max;
    bool outer;
    std::vector<int64_t> want;
    std::optional<RecordPointerT> start, end;
  } cases[] = {
      {55, 95, true, {50, 60, 70, 80, 90, 100}, at(50), at(100)},
      {51, 59, true, {50, 60}, at(50), at(60)},
      {55, 95, false, {60, 70, 80, 90}, at(60), Point(7, at(100).Offset, at(100).RowIndex, 90)},
      {2000, 3000, true, {1000}, at(1000), at(1000)},
      {0, 5, true, {}, {}, {}},
      {0, 5, false, {}, {}, {}},
      {1001, 3000, false, {}, {}, {}},
  };
  for (const Case& c : cases) {
    RecWitchCP r;
    ASSERT_FALSE(reads->GetRange(7, {.min = c.min, .max = c.max, .outer = c.outer}, {}, r)) << c.min;
    ASSERT_TRUE(r.Recs) << c.min;
    EXPECT_EQ(Times(r), c.want) << c.min << " " << c.outer;
    EXPECT_EQ(r.StartCP, c.start) << c.min << " " << c.outer;
    EXPECT_EQ(r.EndCP, c.end) << c.min << " " << c.outer;
  }
  RecWitchCP none;
  EXPECT_TRUE(reads->GetRange(8, {.min = 0, .max = 100}, {}, none).Is(errs::SeriesIndexNotFound));
  EXPECT_FALSE(none.Recs) << "no list: JSON null";
}

// --- reads from a point: their exits ------------------------------------------

TEST_F(ReadsOver, PointReadExits) {
  Open(4);
  ASSERT_FALSE(AppendRows(S(), 7, 10, 42, 10));  // 10..420, the write block (11) holding 2 rows
  ASSERT_FALSE(AppendRows(S(), 8, 10, 40, 10));  // the same times in other blocks
  const int64_t off8 = S().Index().Load(8)->GetS();
  // Retention frees series 7's first block (10..40).
  {
    std::lock_guard lk(S().File().blockDBMutex);
    Result<RowBlockPtr> first = S().GetBlockInfoByOffset(Off(1), 7);
    ASSERT_TRUE(first.ok());
    ASSERT_FALSE(S().DelLastBlock(*first, *S().Index().Load(7)));
  }
  struct Case {
    const char* name;
    RecordPointerT cp;
    int64_t limit;
    uint8_t dir;
    const PrjError* err;
    bool list;  // a result (maybe empty) comes with the error
    std::vector<int64_t> want;
  } cases[] = {
      {"ok", Point(7, Off(2), 1, 60), 3, toMax, nullptr, true, {60, 70, 80}},
      {"stale row index", Point(7, Off(2), 3, 60), 2, toMax, nullptr, true, {60, 70}},
      {"row index past the rows", Point(7, Off(11), 3, 410), 1, toMin, nullptr, true, {410}},
      {"limit 0", Point(7, Off(2), 1, 60), 0, toMax, &errs::DataIncorrectLimit, false, {}},
      {"direction 3", Point(7, Off(2), 1, 60), 3, 3, &errs::DataIncorrectDirection, false, {}},
      {"row index -1", Point(7, Off(2), -1, 60), 3, toMax, &errs::DataIncorrectCP, false, {}},
      {"row index 4", Point(7, Off(2), 4, 60), 3, toMax, &errs::DataIncorrectCP, false, {}},
      {"no row of that time", Point(7, Off(2), 1, 65), 3, toMax, &errs::DataIncorrectCP, true, {}},
      {"another series' block", Point(7, off8, 1, 20), 3, toMax, &errs::DataIncorrectCP, true, {}},
      {"a freed block", Point(7, Off(1), 1, 20), 3, toMax, &errs::DataIncorrectCP, true, {}},
  };
  for (const Case& c : cases) {
    RecWitchCP r;
    const Error e = reads->GetRangeFromCP(c.cp, {.limit = c.limit, .direction = c.dir}, {}, r);
    if (c.err) EXPECT_TRUE(e.Is(*c.err)) << c.name << ": " << e.Text();
    else EXPECT_FALSE(e) << c.name << ": " << e.Text();
    EXPECT_EQ(static_cast<bool>(r.Recs), c.list) << c.name;
    EXPECT_EQ(Times(r), c.want) << c.name;
  }
  RecWitchCP r;
  EXPECT_EQ(reads->GetRangeFromCP(Point(7, 17, 0, 60), {.min = 0, .max = 1000, .limit = 3, .direction = toMax}, {}, r).Text(), "invalid offset");
  EXPECT_FALSE(r.Recs);

  // The row index is corrected in StartCP; limits: 1 sets the flag, more
  // than 10 000 are cut to 10 000.
  ASSERT_FALSE(reads->GetRangeFromCP(Point(7, Off(2), 3, 60), {.min = 0, .max = 1000, .limit = 1, .direction = toMax}, {}, r));
  EXPECT_EQ(*r.StartCP, Point(7, Off(2), 1, 60));
  EXPECT_EQ(Times(r), std::vector<int64_t>{60});
  EXPECT_TRUE(r.HasContinuation);
  ASSERT_FALSE(AppendRows(S(), 7, 421, 12000));
  ASSERT_FALSE(reads->GetRangeFromCP(Point(7, Off(2), 0, 50), {.min = 0, .limit = 50000, .direction = toMax}, {}, r));
  EXPECT_EQ(r.Recs->size(), 10000u);
  // A range outside the series: empty, no points, no error.
  ASSERT_FALSE(reads->GetRangeFromCP(Point(7, Off(2), 0, 50), {.min = 0, .max = 40, .limit = 10, .direction = toMax}, {}, r));
  ASSERT_TRUE(r.Recs);
  EXPECT_TRUE(r.Recs->empty());
  EXPECT_FALSE(r.StartCP || r.EndCP);
  // A toMax read whose range lies before the point keeps the point at both ends.
  ASSERT_FALSE(reads->GetRangeFromCP(Point(7, Off(3), 0, 90), {.min = 50, .max = 60, .limit = 10, .direction = toMax}, {}, r));
  EXPECT_TRUE(r.Recs->empty());
  EXPECT_EQ(*r.StartCP, Point(7, Off(3), 0, 90));
  EXPECT_EQ(*r.EndCP, Point(7, Off(3), 0, 90));
}

// Blocks whose Offset is below their capacity hold stale rows after their
// rows in use: no read may return them, and no point may name them.
TEST_F(ReadsOver, ReadsNeverRunPastABlocksRowsInUse) {
  f = std::make_unique<StoreFixture>("fs", "base", 4);
  BaseFiles& files = f->files;
  files.Info();
  // Block 1: rows 1, 2 in use, stale 3, 4 after them; block 2 (the write
  // block): rows 5, 6 in use, stale 7, 8.
  files.Block(1, {-1, Off(2), 1, 2, 2, 7, 0, ClassRows}, BaseFiles::Rows(1, 4));
  files.Block(2, {Off(1), -1, 5, 6, 2, 7, 0, ClassRows}, BaseFiles::Rows(5, 4));
  ASSERT_FALSE(WriteIndex(f->Stem(), {{7, IndexOf(Off(1), Off(2), 2, 4, 1, 6)}}));
  f->series.classes = {{7, 0}};
  ASSERT_FALSE(f->Open());
  reads = std::make_unique<Reads>(ReadSource{f->store.get(), {}});
  const std::vector<int64_t> inUse = {1, 2, 5, 6};

  RecWitchCP r;
  ASSERT_FALSE(reads->GetRange(7, {.min = 0, .max = 100, .outer = true}, {}, r));
  EXPECT_EQ(Times(r), inUse);
  std::vector<uint8_t> stored;
  for (uint8_t dir : {toMax, toMin}) {
    const RecordPointerT from = dir == toMax ? Point(7, Off(1), 0, 1) : Point(7, Off(2), 1, 6);
    ASSERT_FALSE(reads->GetRangeFromCP(from, {.limit = 100, .direction = dir}, {}, r));
    EXPECT_EQ(Times(r), inUse) << int(dir);
    // Block 1 read from the file toMin, as it is stored.
    S().Cache().Invalidate(Off(1));
    ASSERT_FALSE(reads->GetRangeFromCP(from, {.limit = 100, .direction = dir, .stored = &stored}, {}, r));
    EXPECT_EQ(StoredTimes(stored), inUse) << int(dir);
  }
  // A point at a stale row with its stale time names nothing.
  EXPECT_TRUE(reads->GetRangeFromCP(Point(7, Off(1), 3, 4), {.limit = 10, .direction = toMax}, {}, r).Is(errs::DataIncorrectCP));
  // Past the rows in use, the search for the point's time starts at the last one.
  ASSERT_FALSE(reads->GetRangeFromCP(Point(7, Off(1), 3, 2), {.limit = 10, .direction = toMin}, {}, r));
  EXPECT_EQ(Times(r), (std::vector<int64_t>{1, 2}));
  Result<RecordPointerT> cp = reads->GetCP(7, 3);
  ASSERT_TRUE(cp.ok());
  EXPECT_EQ(*cp, Point(7, Off(1), 1, 2));
  Result<RecT> v = reads->GetValueAtTime(7, 4, nullptr, false);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->Time, 2);
  v = reads->GetValueAtTime(7, 3, nullptr, true);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->Time, 5);
}

// A chain that leads into a freed block ends there: the read reports the
// damage instead of ending short with the rows before it.
TEST_F(ReadsOver, ARangeWalkThatMeetsAFreedBlockReportsDamage) {
  f = std::make_unique<StoreFixture>("fs", "base", 4);
  BaseFiles& files = f->files;
  files.Info();
  files.Block(1, {-1, Off(2), 1, 4, 4, 7, 0, ClassRows}, BaseFiles::Rows(1, 4));
  files.Block(2, {-1, -1, 5, 8, 4, 7, 1, ClassRows}, BaseFiles::Rows(5, 4));
  files.Block(3, {Off(2), -1, 9, 10, 2, 7, 0, ClassRows}, BaseFiles::Rows(9, 2));
  ASSERT_FALSE(WriteIndex(f->Stem(), {{7, IndexOf(Off(1), Off(3), 3, 10, 1, 10)}}));
  f->series.classes = {{7, 0}};
  ASSERT_FALSE(f->Open());
  reads = std::make_unique<Reads>(ReadSource{f->store.get(), {}});
  for (bool outer : {false, true}) {
    RecWitchCP r;
    const Error e = reads->GetRange(7, {.min = 2, .max = 9, .outer = outer}, {}, r);
    EXPECT_TRUE(e.Is(errs::BaseBlockDataCorrupt)) << "outer " << outer << ": " << e.Text();
    EXPECT_FALSE(r.Recs) << "outer " << outer;
  }
}

// Blocks of more rows than a page holds go through the block cache: a
// thread keeps no block-sized buffer beyond a page's size for its pages.
TEST_F(ReadsOver, StoredRowsOfBlocksLargerThanAPageComeThroughTheCache) {
  Open(GetRangeLimitSimple + 1);
  ASSERT_FALSE(AppendRows(S(), 7, 1, 25000));
  std::vector<uint8_t> stored;
  for (const uint8_t dir : {toMax, toMin}) {
    for (const int64_t off : S().Cache().Offsets()) S().Cache().Invalidate(off);
    const RecordPointerT from = dir == toMax ? Point(7, Off(1), 9990, 9991) : Point(7, Off(2), 9, 10011);
    RecWitchCP list, bare;
    ASSERT_FALSE(reads->GetRangeFromCP(from, {.limit = 30, .direction = dir, .stored = &stored}, {}, bare));
    EXPECT_NE(S().Cache().SlotOf(dir == toMax ? Off(2) : Off(1)), -1) << int{dir};
    ASSERT_FALSE(reads->GetRangeFromCP(from, {.limit = 30, .direction = dir}, {}, list));
    EXPECT_EQ(StoredTimes(stored), Times(list)) << int{dir};
    EXPECT_EQ(Times(list).size(), 30u) << int{dir};
  }
}

// A page of stored rows takes the blocks after its first from the file as
// they are, without caching them, and refuses what a block made present
// refuses: rows out of order or not those of the header's span, a block of
// another series or freed, rows behind the page's. In both directions it
// gives what the list gives.
TEST_F(ReadsOver, StoredRowsFromTheFileAreCheckedAsRowsMadePresent) {
  auto off = [](int64_t k) { return k * BlockSizeOf(4); };
  auto rows = [](std::vector<int64_t> times) {
    std::vector<uint8_t> d(times.size() * kRowSize, 1);
    for (size_t i = 0; i < times.size(); ++i) StoreBE64(d.data() + i * kRowSize, static_cast<uint64_t>(times[i]));
    return d;
  };
  struct Case {
    const char* what;
    RawHeader h;  // of block 2, between blocks 1 (rows 1..4) and 3 (9, 10)
    std::vector<uint8_t> data;
    bool whole;
  };
  const std::vector<Case> cases = {
      {"whole", {off(1), off(3), 5, 8, 4, 7, 0, ClassRows}, BaseFiles::Rows(5, 4), true},
      {"stale rows past those in use", {off(1), off(3), 5, 6, 2, 7, 0, ClassRows}, rows({5, 6, 2, 1}), true},
      {"out of order", {off(1), off(3), 5, 8, 4, 7, 0, ClassRows}, rows({5, 7, 6, 8}), false},
      {"a repeated time", {off(1), off(3), 5, 8, 4, 7, 0, ClassRows}, rows({5, 6, 6, 8}), false},
      {"min not the first row", {off(1), off(3), 4, 8, 4, 7, 0, ClassRows}, BaseFiles::Rows(5, 4), false},
      {"max not the last row", {off(1), off(3), 5, 9, 4, 7, 0, ClassRows}, BaseFiles::Rows(5, 4), false},
      {"another series", {off(1), off(3), 5, 8, 4, 8, 0, ClassRows}, BaseFiles::Rows(5, 4), false},
      {"freed", {off(1), off(3), 5, 8, 4, 7, 1, ClassRows}, BaseFiles::Rows(5, 4), false},
      {"behind the rows before it", {off(1), off(3), 3, 6, 4, 7, 0, ClassRows}, BaseFiles::Rows(3, 4), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    f = std::make_unique<StoreFixture>("fs", "base", 4);
    BaseFiles& files = f->files;
    files.Info();
    files.Block(1, {-1, off(2), 1, 4, 4, 7, 0, ClassRows}, BaseFiles::Rows(1, 4));
    files.Block(2, c.h, c.data);
    files.Block(3, {off(2), -1, 9, 10, 2, 7, 0, ClassRows}, BaseFiles::Rows(9, 2));
    ASSERT_FALSE(WriteIndex(f->Stem(), {{7, IndexOf(off(1), off(3), 3, 10, 1, 10)}}));
    f->series.classes = {{7, 0}};
    ASSERT_FALSE(f->Open());
    reads = std::make_unique<Reads>(ReadSource{f->store.get(), {}});
    const RecordPointerT first = Point(7, off(1), 0, 1), last = Point(7, off(3), 1, 10);
    // Stored rows first, with nothing but the point's block cached.
    std::vector<uint8_t> stored[2];
    RecWitchCP bare[2];
    Error got[2];
    for (int d = 0; d < 2; ++d) {
      const uint8_t dir = d == 0 ? toMax : toMin;
      got[d] = reads->GetRangeFromCP(d == 0 ? first : last, {.limit = 100, .direction = dir, .stored = &stored[d]}, {},
                                     bare[d]);
      EXPECT_EQ(S().Cache().SlotOf(off(2)), -1) << "dir " << d;
    }
    for (int d = 0; d < 2; ++d) {
      const uint8_t dir = d == 0 ? toMax : toMin;
      RecWitchCP list;
      const Error want = reads->GetRangeFromCP(d == 0 ? first : last, {.limit = 100, .direction = dir}, {}, list);
      EXPECT_EQ(static_cast<bool>(want), !c.whole) << "dir " << d;
      if (want) {
        EXPECT_TRUE(got[d].Is(errs::BaseBlockDataCorrupt)) << "dir " << d << ": " << got[d].Text();
        EXPECT_TRUE(want.Is(errs::BaseBlockDataCorrupt)) << "dir " << d << ": " << want.Text();
        continue;
      }
      ASSERT_FALSE(got[d]) << "dir " << d << ": " << got[d].Text();
      EXPECT_EQ(StoredTimes(stored[d]), Times(list)) << "dir " << d;
      EXPECT_EQ(bare[d].StartCP, list.StartCP) << "dir " << d;
      EXPECT_EQ(bare[d].EndCP, list.EndCP) << "dir " << d;
    }
  }
}

// A read from a time late in a sub-index costs the blocks it reads, not the
// blocks before it: an aggregate loads the rows of the window's blocks and
// of the one block that carries its start value.
TEST_F(ReadsOver, AReadLateInASubIndexLoadsOnlyTheRowsItNeeds) {
  f = std::make_unique<StoreFixture>("fs", "base", 4);
  f->files.Info();
  f->series.classes = {{7, 0}};
  BlocksOptions opt;
  opt.useIndexCache = false;  // the search gives the sub-index's first block
  opt.openFs = [this](BaseInterface& bi) -> Result<std::shared_ptr<FS>> {
    Result<std::shared_ptr<FS>> r = bi.OpenFile();
    if (!r) return r;
    f->fault = std::make_shared<testing::FaultFS>(*r, bi.BlockSize);
    return std::shared_ptr<FS>(f->fault);
  };
  f->store = std::make_unique<BlocksT>(std::move(opt));
  f->store->SetBlockSize(4);
  f->store->SetSizeLimit(int64_t{1} << 40);
  ASSERT_FALSE(f->store->Open(f->base, f->series));
  reads = std::make_unique<Reads>(ReadSource{f->store.get(), {}});
  ASSERT_FALSE(AppendRows(S(), 7, 1, 3600));  // 900 blocks, one sub-index
  for (int64_t at : {3001, 2001, 3401}) {
    SCOPED_TRACE(at);
    const int64_t before = f->fault->dataReads;
    MathResult m = GetRangeForMath(S(), ConvertT(), karo::LINT, 7, at, at + 10, MathMin | MathMax, {});
    ASSERT_FALSE(m.Err) << m.Err.Text();
    EXPECT_EQ(m.Values->at("min"), Value::I64(at));
    EXPECT_EQ(m.Values->at("max"), Value::I64(at + 10));
    EXPECT_LE(f->fault->dataReads - before, 5);
  }
}

// --- the first reads after a reopen ------------------------------------------------

// The chain directory the close left: the first reads from a time deep in a
// sub-index of 900 blocks after the reopen read a few headers, not the
// sub-index's, and give the rows they give without it.
TEST_F(ReadsOver, TheFirstReadsAfterACleanReopenStartAtTheirBlock) {
  f = std::make_unique<StoreFixture>("fs", "base", 4);
  f->files.Info();
  f->series.classes = {{7, 0}};
  f->indexCache = false;  // the search gives the sub-index's first block
  ASSERT_FALSE(f->Open());
  ASSERT_FALSE(AppendRows(S(), 7, 1, 3600));
  ASSERT_FALSE(S().Close());
  for (bool hints : {true, false}) {
    SCOPED_TRACE(hints);
    if (!hints) {
      ASSERT_EQ(::unlink((f->Stem() + ".cdi").c_str()), 0);
    }
    ASSERT_FALSE(f->Open());
    reads = std::make_unique<Reads>(ReadSource{f->store.get(), {}});
    for (int64_t at : {3001, 1801, 3589}) {
      SCOPED_TRACE(at);
      int64_t before = f->fault->headerReads;
      MathResult m = GetRangeForMath(S(), ConvertT(), karo::LINT, 7, at, at + 10, MathMin | MathMax, {});
      ASSERT_FALSE(m.Err) << m.Err.Text();
      EXPECT_EQ(m.Values->at("min"), Value::I64(at));
      EXPECT_EQ(m.Values->at("max"), Value::I64(at + 10));
      const int64_t aggregate = f->fault->headerReads - before;
      before = f->fault->headerReads;
      RecWitchCP r;
      ASSERT_FALSE(reads->GetRange(7, {.min = at, .max = at + 10, .conv = kI64}, {}, r));
      EXPECT_EQ(Times(r), Span(at, at + 10));
      const int64_t range = f->fault->headerReads - before;
      if (hints) {
        EXPECT_LE(aggregate, 10);
        EXPECT_LE(range, 10);
      } else if (at == 3001) {
        EXPECT_GT(aggregate, 500);  // the walk the directory spares
      }
    }
    ASSERT_FALSE(S().Close());
  }
}

// A directory file that no longer fits the chain (its blocks freed, then
// taken by the series at later times and by another series) costs header
// reads only: every read gives the rows the chain holds.
TEST_F(ReadsOver, AStaleDirectoryFileNeverChangesARead) {
  Open(4);
  ASSERT_FALSE(AppendRows(S(), 7, 1, 4000));
  ASSERT_FALSE(S().Close());
  const std::string cdi = f->Stem() + ".cdi", old = f->Stem() + ".old";
  ASSERT_EQ(::rename(cdi.c_str(), old.c_str()), 0);
  ASSERT_FALSE(f->Open());
  ASSERT_EQ(DelRows(S(), 7, 1001, 1400, {}).count, 400);
  ASSERT_FALSE(AppendRows(S(), 7, 5001, 1000));
  ASSERT_FALSE(AppendRows(S(), 8, 1, 400));
  ASSERT_FALSE(S().Close());
  ASSERT_EQ(::rename(old.c_str(), cdi.c_str()), 0);
  f->indexCache = false;
  ASSERT_FALSE(f->Open());
  reads = std::make_unique<Reads>(ReadSource{f->store.get(), {}});
  auto want = [](int64_t id, int64_t from, int64_t to) {
    std::vector<int64_t> t;
    for (int64_t x = from; x <= to; ++x) {
      const bool held = id == 8 ? x <= 400 : x <= 1000 || (x >= 1401 && x <= 4000) || (x >= 5001 && x <= 6000);
      if (held && x >= 1) t.push_back(x);
    }
    return t;
  };
  for (int64_t id : {7, 8}) {
    for (int64_t at : {-5, 1, 399, 999, 1001, 1200, 1399, 1401, 2001, 3999, 4500, 5001, 5999}) {
      SCOPED_TRACE(std::to_string(id) + " at " + std::to_string(at));
      RecWitchCP r;
      ASSERT_FALSE(reads->GetRange(id, {.min = at, .max = at + 30, .conv = kI64}, {}, r));
      EXPECT_EQ(Times(r), want(id, at, at + 30));
      MathResult m = GetRangeForMath(S(), ConvertT(), karo::LINT, id, at, at + 30, MathMin | MathMax, {});
      ASSERT_FALSE(m.Err) << m.Err.Text();
      const std::vector<int64_t> w = want(id, at, at + 30);
      if (!w.empty()) {
        EXPECT_EQ(m.Values->at("max"), Value::I64(w.back()));
      }
    }
  }
}

// --- point reads ----------------------------------------------------------------

TEST_F(ReadsOver, ValueAtTimeAndContinuationPointsAcrossSubIndexes) {
  Open(4);
  // 10..50000 by 10: 1250 blocks, two sub-indexes.
  ASSERT_FALSE(AppendRows(S(), 7, 10, 5000, 10));
  ASSERT_EQ(S().Index().Load(7)->GetSubIndex().size(), 2u);
  const std::vector<int64_t> rows = Span(10, 50000, 10);
  for (int64_t t : {5, 10, 15, 40, 45, 12345, 39995, 40000, 40005, 49995, 50000, 50001}) {
    auto after = std::lower_bound(rows.begin(), rows.end(), t);
    auto upto = std::upper_bound(rows.begin(), rows.end(), t);
    Result<RecT> right = reads->GetValueAtTime(7, t, kI64, true);
    if (after == rows.end()) {
      EXPECT_TRUE(right.error().Is(ErrNoValue)) << t;
      EXPECT_EQ(right.error().Text(), "no value available");
    } else {
      ASSERT_TRUE(right.ok()) << t << ": " << right.error().Text();
      EXPECT_EQ(right->Time, *after) << t;
      EXPECT_EQ(right->Value, Value::I64(*after)) << t;
    }
    Result<RecT> left = reads->GetValueAtTime(7, t, kI64, false);
    if (upto == rows.begin()) {
      EXPECT_TRUE(left.error().Is(ErrNoValue)) << t;
    } else {
      ASSERT_TRUE(left.ok()) << t << ": " << left.error().Text();
      EXPECT_EQ(left->Time, *(upto - 1)) << t;
    }
    // Inside a block the first row at or after t; between blocks the last
    // row before; before the series its first row, after it its newest.
    Result<RecordPointerT> cp = reads->GetCP(7, t);
    ASSERT_TRUE(cp.ok()) << t << ": " << cp.error().Text();
    const int64_t k = (t + 9) / 10;  // the row at or after t, 1-based
    int64_t want = t < 10 ? 10 : t > 50000 ? 50000 : 10 * k;
    if (t >= 10 && t <= 50000 && t % 10 != 0 && (k - 1) % 4 == 0) want = 10 * (k - 1);  // in a gap
    EXPECT_EQ(cp->Time, want) << t;
    EXPECT_EQ(*cp, Point(7, Off((want / 10 - 1) / 4 + 1), (want / 10 - 1) % 4, want)) << t;
  }
  EXPECT_TRUE(reads->GetValueAtTime(8, 10, nullptr, true).error().Is(errs::SeriesIndexNotFound));
  EXPECT_TRUE(reads->GetCP(8, 10).error().Is(errs::SeriesIndexNotFound));
}

TEST_F(ReadsOver, LastValueComesFromTheWriteBlockOrTheBlockBeforeIt) {
  Open(4);
  EXPECT_TRUE(reads->GetLastValue(7, nullptr).error().Is(errs::SeriesIndexNotFound));
  {
    std::lock_guard lk(S().File().blockDBMutex);
    ASSERT_TRUE(S().GetLastBlockById(7, true).ok());  // an empty write block, nothing before it
  }
  EXPECT_EQ(reads->GetLastValue(7, nullptr).error().Text(), "invalid offset");
  EXPECT_TRUE(reads->GetCP(7, 5).error().Is(errs::DataEmptyData));

  ASSERT_FALSE(AppendRows(S(), 7, 1, 8));
  Result<RecT> v = reads->GetLastValue(7, kI64);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->Time, 8);
  EXPECT_EQ(v->Value, Value::I64(8));
  EXPECT_EQ(v->Q, (Quality{0, 0, 0, 7}));
  {
    std::lock_guard lk(S().File().blockDBMutex);
    ASSERT_TRUE(S().GetLastBlockById(7, true).ok());  // rolls the full block over
  }
  v = reads->GetLastValue(7, nullptr);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->Time, 8);
  EXPECT_EQ(v->Value, Value::Raw(testing::ValueBytes(8)));
  // The point for a later time is the newest row, in the block before the
  // empty write block.
  Result<RecordPointerT> cp = reads->GetCP(7, 100);
  ASSERT_TRUE(cp.ok());
  EXPECT_EQ(*cp, Point(7, Off(2), 3, 8));
  RecWitchCP r;
  ASSERT_FALSE(reads->GetRangeDirection(7, {.limit = 3, .direction = toMin}, {}, r));
  EXPECT_EQ(Times(r), (std::vector<int64_t>{6, 7, 8}));
}

TEST_F(ReadsOver, BoundaryGivesTheIndexsEndsCountsAndPoints) {
  Open(4);
  EXPECT_TRUE(reads->GetBoundary(7).error().Is(errs::IncorrectSeriesEmptyData));
  {
    std::lock_guard lk(S().File().blockDBMutex);
    ASSERT_TRUE(S().GetLastBlockById(7, true).ok());  // an index without rows
  }
  // Without rows: what the caller asks for, else the point read's error.
  EXPECT_TRUE(reads->GetBoundary(7).error().Is(errs::DataEmptyData));
  EXPECT_TRUE(reads->GetBoundary(7, errs::IncorrectSeriesEmptyData).error().Is(errs::IncorrectSeriesEmptyData));

  ASSERT_FALSE(AppendRows(S(), 7, 1, 10));  // blocks 1 and 2 full, 3 holding 9 and 10
  Result<Boundary> b = reads->GetBoundary(7, errs::IncorrectSeriesEmptyData);
  ASSERT_TRUE(b.ok()) << b.error().Text();
  EXPECT_EQ(b->Min, 1);
  EXPECT_EQ(b->Max, 10);
  EXPECT_EQ(b->Rows, 10);
  EXPECT_EQ(b->Blocks, 3);
  EXPECT_EQ(b->Start, Point(7, Off(1), 0, 1));
  EXPECT_EQ(b->End, Point(7, Off(3), 1, 10));
}

// --- blob series ------------------------------------------------------------------

// Blob series 9: ten values at 10, 20, ... 100, value k of 20 k bytes (one
// to three chunks of 80 bytes).
class BlobReads : public ReadsOver {
 protected:
  void SetUp() override {
    Open(4);
    ASSERT_TRUE(S().GetLastBlockById(9, true).ok());
    for (int64_t k = 1; k <= 10; ++k) {
      std::lock_guard lk(S().File().blockDBMutex);
      const RowBlockPtr wb = S().WriteBlocks().Load(9);
      BlockGuard g(*wb);
      Result<BlobWrite> w = AddInBlockBlob(S(), wb, 9, 10 * k, Value::Str(Text(k)), Quality{0, 0, 0, uint8_t(k)}, {});
      ASSERT_TRUE(w.ok()) << w.error().Text();
    }
  }
  static std::string Text(int64_t k) { return std::string(static_cast<size_t>(20 * k), char('a' + k)); }
  const Decoder kText = ConvertT().GetConverter(karo::STRING);
};

TEST_F(BlobReads, ValuesAreReadWholeOnePerRecord) {
  RecWitchCP r;
  ASSERT_FALSE(reads->GetRange(9, {.min = 25, .max = 75, .conv = kText}, {}, r));
  EXPECT_EQ(Times(r), (std::vector<int64_t>{30, 40, 50, 60, 70}));
  EXPECT_EQ((*r.Recs)[1].Value, Value::Str(Text(4)));
  EXPECT_EQ((*r.Recs)[1].Q, (Quality{0, 0, 0, 4}));
  EXPECT_EQ(r.StartCP->Time, 30);
  EXPECT_EQ(r.StartCP->RowIndex, 0);
  EXPECT_EQ(r.EndCP->Time, 70);

  // From a value's point both ways; without a decoder the bytes.
  RecWitchCP up, down;
  ASSERT_FALSE(reads->GetRangeFromCP(*r.StartCP, {.limit = 3, .direction = toMax}, {}, up));
  EXPECT_EQ(Times(up), (std::vector<int64_t>{30, 40, 50}));
  EXPECT_TRUE(up.HasContinuation);
  const std::string t3 = Text(3);
  EXPECT_EQ((*up.Recs)[0].Value, Value::Blob(Bytes(t3.begin(), t3.end())));
  ASSERT_FALSE(reads->GetRangeFromCP(*r.EndCP, {.limit = 10, .direction = toMin, .conv = kText}, {}, down));
  EXPECT_EQ(Times(down), (std::vector<int64_t>{10, 20, 30, 40, 50, 60, 70}));
  EXPECT_FALSE(down.HasContinuation);
  EXPECT_EQ(down.StartCP->Time, 10);
  // A forward read ends normally after the newest value.
  ASSERT_FALSE(reads->GetRangeFromCP(*r.EndCP, {.limit = 10, .direction = toMax, .conv = kText}, {}, up));
  EXPECT_EQ(Times(up), (std::vector<int64_t>{70, 80, 90, 100}));
  EXPECT_FALSE(up.HasContinuation);

  Result<RecT> last = reads->GetLastValue(9, kText);
  ASSERT_TRUE(last.ok()) << last.error().Text();
  EXPECT_EQ(last->Time, 100);
  EXPECT_EQ(last->Value, Value::Str(Text(10)));
  for (bool right : {true, false}) {
    Result<RecT> v = reads->GetValueAtTime(9, 45, kText, right);
    ASSERT_TRUE(v.ok()) << v.error().Text();
    EXPECT_EQ(v->Time, right ? 50 : 40);
  }
  Result<RecordPointerT> cp = reads->GetCP(9, 45);
  ASSERT_TRUE(cp.ok()) << cp.error().Text();
  EXPECT_EQ(cp->Time, 40);
  ASSERT_FALSE(reads->GetRangeDirection(9, {.min = 0, .max = 55, .limit = 2, .direction = toMin, .conv = kText}, {}, r));
  EXPECT_EQ(Times(r), (std::vector<int64_t>{40, 50}));
  EXPECT_EQ(r.EndCP->Time, 100);
}

TEST_F(BlobReads, PagesOfValuesAreBoundedByBytes) {
  // Value k holds 20 k bytes; a page stops once it holds 100 and two values.
  ReadSource src{&S(), {}};
  src.pageBytes = 100;
  Reads small(src);
  RecWitchCP r;
  ASSERT_FALSE(small.GetRange(9, {.min = 0, .max = 1000, .conv = kText}, {}, r));
  EXPECT_EQ(Times(r), (std::vector<int64_t>{10, 20, 30}));
  EXPECT_TRUE(r.HasContinuation);
  EXPECT_EQ(r.EndCP->Time, 30);

  // Paging on from each end point reaches every value; each page ends with
  // its last value over the bound, and a value over it alone still moves on.
  std::vector<int64_t> all;
  std::vector<size_t> pages;
  RecordPointerT at = *r.StartCP;
  for (int round = 0; round < 20; ++round) {
    RecWitchCP page;
    ASSERT_FALSE(small.GetRangeFromCP(at, {.limit = 1000, .direction = toMax, .conv = kText}, {}, page));
    pages.push_back(page.Recs->size());
    for (const RecT& x : *page.Recs)
      if (all.empty() || x.Time > all.back()) all.push_back(x.Time);
    if (!page.HasContinuation) break;
    at = *page.EndCP;
  }
  EXPECT_EQ(all, (std::vector<int64_t>{10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
  EXPECT_EQ(pages, (std::vector<size_t>{3, 2, 2, 2, 2, 2, 2, 2, 1}));

  // Backward alike, and the row limit still holds.
  RecWitchCP down;
  ASSERT_FALSE(small.GetRangeFromCP(*r.EndCP, {.limit = 10, .direction = toMin, .conv = kText}, {}, down));
  EXPECT_EQ(Times(down), (std::vector<int64_t>{20, 30}));
  EXPECT_TRUE(down.HasContinuation);
  EXPECT_EQ(down.StartCP->Time, 20);
  RecWitchCP one;
  ASSERT_FALSE(small.GetRangeFromCP(*r.StartCP, {.limit = 1, .direction = toMax, .conv = kText}, {}, one));
  EXPECT_EQ(Times(one), (std::vector<int64_t>{10}));
  // The default bound is far above these values.
  ASSERT_FALSE(reads->GetRange(9, {.min = 0, .max = 1000, .conv = kText}, {}, r));
  EXPECT_EQ(Times(r).size(), 10u);
  EXPECT_FALSE(r.HasContinuation);
}

// After a reopen the index's last block is the empty block that ends the
// chain: reads toward earlier times and the point of a time after the
// newest value step back to the newest value.
TEST_F(BlobReads, AfterAReopenReadsStepBackPastTheEmptyEndBlock) {
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass ? "after reopen" : "open");
    RecWitchCP r;
    ASSERT_FALSE(reads->GetRangeDirection(9, {.min = 0, .max = 1000, .limit = 3, .direction = toMin, .conv = kText}, {}, r));
    EXPECT_EQ(Times(r), (std::vector<int64_t>{80, 90, 100}));
    ASSERT_TRUE(r.EndCP);
    EXPECT_EQ(r.EndCP->Time, 100);
    Result<RecordPointerT> cp = reads->GetCP(9, 150);
    ASSERT_TRUE(cp.ok()) << cp.error().Text();
    EXPECT_EQ(cp->Time, 100);
    RecWitchCP back;
    ASSERT_FALSE(reads->GetRangeFromCP(*cp, {.min = 0, .max = 1000, .limit = 100, .direction = toMin, .conv = kText}, {}, back));
    EXPECT_EQ(Times(back), Span(10, 100, 10));
    Result<RecT> v = reads->GetValueAtTime(9, 150, kText, false);
    ASSERT_TRUE(v.ok()) << v.error().Text();
    EXPECT_EQ(v->Time, 100);
    EXPECT_EQ(v->Value, Value::Str(Text(10)));
    if (pass == 0) {
      ASSERT_FALSE(S().Close());
      ASSERT_FALSE(f->Open());
      reads = std::make_unique<Reads>(ReadSource{f->store.get(), {}});
      // The index's end names the newest value's chunk 1, not the empty
      // block after it.
      const BlockHeaderView e = ViewHeader(**S().GetBlockInfoByOffset(S().Index().Load(9)->GetE(), 9));
      ASSERT_EQ(e.Min, 100);
      ASSERT_EQ(BlobChunkNumber(e.Offset), 1);
    }
  }
}

// After a reopen, with the newest value removed, reads past the end find
// the value before it.
TEST_F(BlobReads, WithTheNewestValueRemovedReadsEndAtTheValueBefore) {
  ASSERT_FALSE(S().Close());
  ASSERT_FALSE(f->Open());
  reads = std::make_unique<Reads>(ReadSource{f->store.get(), {}});
  {
    std::lock_guard lk(S().File().blockDBMutex);
    Result<bool> d = DeleteBlobValue(S(), 9, 100, {});
    ASSERT_TRUE(d.ok() && *d);
  }
  RecWitchCP outer;
  ASSERT_FALSE(reads->GetRange(9, {.min = 150, .max = 160, .outer = true, .conv = kText}, {}, outer));
  EXPECT_EQ(Times(outer), (std::vector<int64_t>{90}));
  RecWitchCP back;
  ASSERT_FALSE(reads->GetRangeDirection(9, {.min = 0, .max = 1000, .limit = 2, .direction = toMin, .conv = kText}, {}, back));
  EXPECT_EQ(Times(back), (std::vector<int64_t>{80, 90}));
  Result<RecordPointerT> cp = reads->GetCP(9, 150);
  ASSERT_TRUE(cp.ok()) << cp.error().Text();
  EXPECT_EQ(cp->Time, 90);
}

// A sub-index whose first block was unlinked keeps a Min from before, and a
// block put in where two sub-indexes meet lies before its new first block:
// the point for a time at that Min is still the first row at or after it.
TEST_F(ReadsOver, PointAtAStaleSubIndexMinFindsTheBlockBeforeItsFirst) {
  Open(4);
  ASSERT_FALSE(AppendRows(S(), 7, 10, 5000, 10));
  BlockIndexPtr idx = S().Index().Load(7);
  ASSERT_EQ(idx->GetSubIndex().size(), 2u);
  const BlockSubIndexT second = idx->GetSubIndex()[1];
  Result<BlockHeaderView> first = S().PeekHeader(second.S, 7);
  ASSERT_TRUE(first.ok());
  Result<BlockHeaderView> next = S().PeekHeader(first->NextBlock, 7);
  ASSERT_TRUE(next.ok());
  {
    auto ed = idx->Change();
    BlockSubIndexT& s1 = ed->subIndex[1];
    s1.S = next->BlockOffset;
    s1.Count -= 1;
    s1.Min = first->Min - 5;  // as left by rows deleted before it
  }
  S().Directory().Forget(7);
  for (int64_t t : {first->Min - 5, first->Min, first->Min + 5}) {
    Result<RecordPointerT> cp = reads->GetCP(7, t);
    ASSERT_TRUE(cp.ok()) << t << ": " << cp.error().Text();
    EXPECT_LE(cp->Time, (t + 9) / 10 * 10) << "the point of " << t;
    RecWitchCP r;
    ASSERT_FALSE(reads->GetRange(7, {.min = t, .max = t + 10}, {}, r));
    EXPECT_EQ(Times(r).front(), (t + 9) / 10 * 10) << "the range from " << t;
  }
}

// Rows 10..50000 in blocks of 4: the first sub-index ends with 39970..40000,
// the second starts with 40010..40040. A block put in between (a sub-index
// of its own), a row into its gap, the block removed, then the second's
// first block: the sub-index of the block put in stayed behind and named the
// freed block, and the point at its time answered "base block data corrupt".
TEST_F(ReadsOver, PointsWhereABlockPutInBetweenSubIndexesWasRemoved) {
  Open(4);
  ASSERT_FALSE(AppendRows(S(), 7, 10, 5000, 10));
  auto put = [&](int64_t t) {
    RowT row{};
    row.Time = t;
    Result<InsertResult> r = InsertOutOfOrder(S(), S().WriteBlocks().Load(7), 7, row, {});
    ASSERT_TRUE(r.ok()) << t << ": " << r.error().Text();
  };
  ASSERT_NO_FATAL_FAILURE(put(40005));
  ASSERT_NO_FATAL_FAILURE(put(40006));
  ASSERT_EQ(DelRows(S(), 7, 40005, 40006, {}).count, 2);
  ASSERT_EQ(DelRows(S(), 7, 40010, 40040, {}).count, 4);
  EXPECT_EQ(testing::SubIndexDrift(S(), 7), "");
  for (int64_t t : {40001, 40005, 40006, 40010, 40040, 40050}) {
    Result<RecordPointerT> cp = reads->GetCP(7, t);
    ASSERT_TRUE(cp.ok()) << t << ": " << cp.error().Text();
    EXPECT_TRUE(cp->Time == 40000 || cp->Time == 40050) << "the point of " << t << " names " << cp->Time;
    RecWitchCP r;
    ASSERT_FALSE(reads->GetRange(7, {.min = t, .max = t + 100}, {}, r));
    ASSERT_FALSE(Times(r).empty());
    EXPECT_EQ(Times(r).front(), 40050) << "the range from " << t;
  }
}

// An index saved by an older upkeep: a sub-index left over a block removed,
// spanning nothing and naming a freed block. Searches pass it by: the points
// and reads at its times, and an insert there, are right.
TEST_F(ReadsOver, ASubIndexSpanningNothingAndNamingAFreedBlockIsPassedBy) {
  Open(4);
  ASSERT_FALSE(AppendRows(S(), 7, 10, 5000, 10));
  BlockIndexPtr idx = S().Index().Load(7);
  const BlockSubIndexT second = idx->GetSubIndex()[1];
  Result<BlockHeaderView> gone = S().PeekHeader(second.S, 7);
  ASSERT_TRUE(gone.ok());
  ASSERT_EQ(DelRows(S(), 7, 40010, 40040, {}).count, 4);
  {
    auto ed = idx->Change();
    ed->subIndex.insert(ed->subIndex.begin() + 1,
                        BlockSubIndexT{1, second.S, ed->subIndex[0].E, 40015, 40007});
  }
  S().Directory().Forget(7);
  for (int64_t t : {40007, 40015}) {
    Result<RecordPointerT> cp = reads->GetCP(7, t);
    ASSERT_TRUE(cp.ok()) << t << ": " << cp.error().Text();
    EXPECT_TRUE(cp->Time == 40000 || cp->Time == 40050) << "the point of " << t << " names " << cp->Time;
    RecWitchCP r;
    ASSERT_FALSE(reads->GetRange(7, {.min = t, .max = t + 100}, {}, r));
    EXPECT_EQ(Times(r).front(), 40050) << "the range from " << t;
  }
  RowT row{};
  row.Time = 40015;
  Result<InsertResult> ins = InsertOutOfOrder(S(), S().WriteBlocks().Load(7), 7, row, {});
  ASSERT_TRUE(ins.ok()) << ins.error().Text();
  RecWitchCP r;
  ASSERT_FALSE(reads->GetRange(7, {.min = 39990, .max = 40060}, {}, r));
  EXPECT_EQ(Times(r), (std::vector<int64_t>{39990, 40000, 40015, 40050, 40060}));
}

// An index saved so by an older upkeep: a sub-index left over a removed
// block, naming it. The open drops it, and the point at its time is right.
TEST_F(ReadsOver, AnOpenDropsASubIndexNamingARemovedBlock) {
  Open(4);
  ASSERT_FALSE(AppendRows(S(), 7, 10, 5000, 10));
  const int64_t gone = S().Index().Load(7)->GetSubIndex()[1].S;
  ASSERT_EQ(DelRows(S(), 7, 40010, 40040, {}).count, 4);
  BlockIndexFields x = S().Index().Load(7)->Snapshot();
  const std::vector<BlockSubIndexT> right = x.subIndex;
  ASSERT_EQ(right.size(), 2u);
  ASSERT_FALSE(S().Close());
  x.subIndex.insert(x.subIndex.begin() + 1, BlockSubIndexT{1, gone, right[0].E, 40005, 40005});
  ASSERT_FALSE(testing::WriteIndex(f->Stem(), {{7, x}}));
  ASSERT_FALSE(f->Open());
  reads = std::make_unique<Reads>(ReadSource{f->store.get(), {}});
  EXPECT_EQ(S().Index().Load(7)->GetSubIndex(), right);
  EXPECT_EQ(testing::SubIndexDrift(S(), 7), "");
  Result<RecordPointerT> cp = reads->GetCP(7, 40005);
  ASSERT_TRUE(cp.ok()) << cp.error().Text();
  EXPECT_TRUE(cp->Time == 40000 || cp->Time == 40050) << cp->Time;
}

// A sub-index full up to the empty write block at a close: after the reopen
// the next value starts a sub-index of its own, and no two sub-indexes claim
// one block, so the point at a value's own time is that value.
TEST_F(ReadsOver, BlobPointsAtValueTimesAfterAReopenThatStartsASubIndex) {
  Open(4);
  ASSERT_TRUE(S().GetLastBlockById(9, true).ok());
  auto put = [&](int64_t t) {
    std::lock_guard lk(S().File().blockDBMutex);
    const RowBlockPtr wb = S().WriteBlocks().Load(9);
    BlockGuard g(*wb);
    Result<BlobWrite> w = AddInBlockBlob(S(), wb, 9, t, Value::Str("v"), Quality{}, {});
    ASSERT_TRUE(w.ok()) << t << ": " << w.error().Text();
  };
  for (int64_t k = 1; k <= 999; ++k) ASSERT_NO_FATAL_FAILURE(put(10 * k));
  ASSERT_FALSE(S().Close());
  ASSERT_FALSE(f->Open());
  reads = std::make_unique<Reads>(ReadSource{f->store.get(), {}});
  ASSERT_NO_FATAL_FAILURE(put(10000));
  const std::vector<BlockSubIndexT> sub = S().Index().Load(9)->Snapshot().subIndex;
  for (size_t i = 1; i < sub.size(); ++i) EXPECT_NE(sub[i - 1].E, sub[i].S) << "sub-indexes " << i - 1 << " and " << i;
  for (int64_t t : {9990, 9995, 10000, 5000, 10}) {
    Result<RecordPointerT> cp = reads->GetCP(9, t);
    ASSERT_TRUE(cp.ok()) << t << ": " << cp.error().Text();
    EXPECT_EQ(cp->Time, t / 10 * 10) << "the point of " << t;
  }
}

// --- time-outs ------------------------------------------------------------------

using ReadCall = std::function<Error(Reads&, const Deadline&, RecWitchCP&)>;

// The reads that walk blocks, each over rows 1..400 of series 7 in blocks of
// 4 rows (ReadsOver with Open(4)); the point reads leave the result alone.
std::vector<std::pair<const char*, ReadCall>> WalkingReads(int64_t blockSize) {
  const RecordPointerT start = Point(7, blockSize, 0, 1);
  return {
      {"GetRange", [](Reads& x, const Deadline& d, RecWitchCP& r) { return x.GetRange(7, {.min = 1, .max = 400, .outer = true, .conv = kI64}, d, r); }},
      {"thinned GetRange", [](Reads& x, const Deadline& d, RecWitchCP& r) { return x.GetRange(7, {.min = 1, .max = 400, .dpi = 8, .conv = kI64}, d, r); }},
      {"GetRangeFromCP", [=](Reads& x, const Deadline& d, RecWitchCP& r) { return x.GetRangeFromCP(start, {.limit = 100, .direction = toMax, .conv = kI64}, d, r); }},
      {"GetRangeDirection toMin", [](Reads& x, const Deadline& d, RecWitchCP& r) { return x.GetRangeDirection(7, {.min = 1, .max = 200, .limit = 10, .direction = toMin, .conv = kI64}, d, r); }},
      {"thinned GetRangeDirection", [](Reads& x, const Deadline& d, RecWitchCP& r) { return x.GetRangeDirection(7, {.min = 1, .max = 400, .limit = 100, .direction = toMax, .dpi = 8, .conv = kI64}, d, r); }},
      {"thinned GetRangeDirection toMin", [](Reads& x, const Deadline& d, RecWitchCP& r) { return x.GetRangeDirection(7, {.min = 1, .max = 400, .limit = 100, .direction = toMin, .dpi = 8, .conv = kI64}, d, r); }},
      {"GetRangeFromCP_DPI", [=](Reads& x, const Deadline& d, RecWitchCP& r) { return x.GetRangeFromCP_DPI(start, {.min = 1, .max = 400, .limit = 100, .direction = toMax, .dpi = 8, .conv = kI64}, d, r); }},
      {"GetRangeFromCP_DPI toMin", [=](Reads& x, const Deadline& d, RecWitchCP& r) { return x.GetRangeFromCP_DPI(Point(7, 100 * blockSize, 3, 400), {.min = 1, .max = 400, .limit = 100, .direction = toMin, .dpi = 8, .conv = kI64}, d, r); }},
      {"GetValueAtTime", [](Reads& x, const Deadline& d, RecWitchCP&) { return x.GetValueAtTime(7, 200, kI64, false, d).error(); }},
      {"GetCP", [](Reads& x, const Deadline& d, RecWitchCP&) { return x.GetCP(7, 200, d).error(); }},
  };
}

TEST_F(ReadsOver, EveryReadEndsWithTheContextsErrorAndNoRows) {
  Open(4);
  ASSERT_FALSE(AppendRows(S(), 7, 1, 400));
  const RecordPointerT start = Point(7, Off(1), 0, 1);
  const auto ops = WalkingReads(Off(1));
  const CancelFlag cancel = NewCancelFlag();
  cancel->store(true);
  const struct {
    Deadline ctx;
    const char* text;
  } ends[] = {
      {Deadline::After(Deadline::Clock::duration::zero()), "context deadline exceeded"},
      {Deadline::Cancelable(cancel), "context canceled"},
  };
  for (const auto& end : ends) {
    for (const auto& [name, read] : ops) {
      RecWitchCP r;
      const Error e = read(*reads, end.ctx, r);
      EXPECT_EQ(e.Text(), end.text) << name;
      EXPECT_FALSE(r.Recs) << name;
    }
  }
  // The web time-out bounds a read whose caller sets no deadline.
  Reads quick(ReadSource{&S(), [] { return int64_t{1}; }});
  RecWitchCP r;
  EXPECT_TRUE(quick.GetRange(7, {.min = 1, .max = 400, .conv = kI64}, {}, r).Is(ErrDeadlineExceeded));
  EXPECT_TRUE(quick.GetRangeFromCP(start, {.limit = 100, .direction = toMax, .conv = kI64}, {}, r).Is(ErrDeadlineExceeded));
  EXPECT_FALSE(r.Recs);
}

TEST_F(ReadsOver, EveryReadTakesTheWebTimeOutOnceWhenItStarts) {
  Open(4);
  ASSERT_FALSE(AppendRows(S(), 7, 1, 400));
  // A read that asked again later would end later than its time-out, or,
  // given a context made for it, could only ever shorten it.
  int asked = 0;
  Reads counted(ReadSource{&S(), [&] { return ++asked, int64_t{60'000'000'000}; }});
  for (const auto& [name, read] : WalkingReads(Off(1))) {
    asked = 0;
    RecWitchCP r;
    EXPECT_FALSE(read(counted, {}, r)) << name;
    EXPECT_EQ(asked, 1) << name;
  }
}

// --- concurrency ----------------------------------------------------------------

TEST_F(ReadsOver, ReadersWithoutTheBlockFileLockSeeWholeRowsBesideAppends) {
  Open(16);
  ASSERT_FALSE(AppendRows(S(), 7, 1, 100));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int64_t t = 101; t <= 6000; t += 50) ASSERT_FALSE(AppendRows(S(), 7, t, 50));
    done = true;
  });
  int64_t reads_done = 0;
  while (!done || reads_done < 20) {
    RecWitchCP r;
    ASSERT_FALSE(reads->GetRangeDirection(7, {.limit = 300, .direction = toMin, .conv = kI64}, {}, r));
    for (size_t i = 0; i < r.Recs->size(); ++i) {
      const RecT& x = (*r.Recs)[i];
      ASSERT_EQ(x.Value, Value::I64(x.Time));
      if (i > 0) {
        ASSERT_EQ(x.Time, (*r.Recs)[i - 1].Time + 1);
      }
    }
    Result<RecT> last = reads->GetLastValue(7, kI64);
    ASSERT_TRUE(last.ok());
    ASSERT_EQ(last->Value, Value::I64(last->Time));
    ++reads_done;
  }
  writer.join();
  RecWitchCP all;
  ASSERT_FALSE(reads->GetRange(7, {}, {}, all));
  EXPECT_EQ(Times(all), Span(1, 6000));
}

}  // namespace
}  // namespace vel::engine
