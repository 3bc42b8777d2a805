#include "engine/chains/delete_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#include "common/endian.h"
#include "common/errors.h"
#include "engine/blocks/blocks.h"
#include "engine/chains/ooo_insert.h"
#include "engine/testing/blocks_testing.h"

namespace vel::engine {
namespace {

using testing::Append;
using testing::IndexOf;
using testing::RawHeader;
using testing::StoreFixture;
using testing::WriteIndex;

constexpr int64_t kRows = 4;
constexpr int64_t kBS = BlockSizeOf(kRows);
constexpr int64_t Off(int64_t k) { return k * kBS; }

using Times = std::vector<int64_t>;
using Offs = std::vector<int64_t>;

// The live block offsets of a ".dmi", as its bytes give them.
Offs LiveFreed(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Offs out;
  if (b.empty()) return out;
  EXPECT_GE(b.size(), 8u);
  EXPECT_EQ(LoadBE64(b.data()), 3u);
  for (size_t p = 8; p + 13 <= b.size(); p += 13) {
    EXPECT_EQ(LoadBE32(b.data() + p), 9u);
    if (b[p + 12] == 0) out.push_back(static_cast<int64_t>(LoadBE64(b.data() + p + 4)));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Series as the files hold it after the store's close.
struct Saved {
  BlockIndexFields idx;
  Offs blocks;
  Times times;
};

// Closes the store and reads series id back: its index from ".bmi", its
// chain from the first block by an independent reading of the block file,
// with every back link, header span and row count checked, and the index
// checked against what the chain holds.
Saved CloseAndRead(StoreFixture& f, int64_t id) {
  Saved s;
  EXPECT_FALSE(f.store->Close());
  MapIndexBlockT m;
  EXPECT_FALSE(m.Open(f.Stem()));
  BlockIndexPtr p = m.Load(id);
  if (!p) {
    ADD_FAILURE() << "no index of " << id;
    return s;
  }
  s.idx = p->Snapshot();
  int64_t prev = -1;
  for (int64_t off = s.idx.S; off != -1 && s.blocks.size() < 50;) {
    const RawHeader h = f.files.Header(off);
    EXPECT_EQ(h.id, id);
    EXPECT_EQ(h.del, 0);
    EXPECT_EQ(h.prev, prev) << "back link of " << off;
    if (h.offset < 0 || h.offset > kRows) {
      ADD_FAILURE() << "rows of " << off << ": " << h.offset;
      break;
    }
    const std::vector<uint8_t> rows = f.files.Bytes(off + kHeaderSize, h.offset * kRowSize);
    for (int64_t i = 0; i < h.offset; ++i)
      s.times.push_back(static_cast<int64_t>(LoadBE64(rows.data() + i * kRowSize)));
    if (h.offset > 0) {
      EXPECT_EQ(h.min, s.times[s.times.size() - static_cast<size_t>(h.offset)]) << off;
      EXPECT_EQ(h.max, s.times.back()) << off;
    }
    s.blocks.push_back(off);
    prev = off;
    off = h.next;
  }
  EXPECT_TRUE(std::is_sorted(s.times.begin(), s.times.end()));
  const BlockIndexFields& x = s.idx;
  EXPECT_EQ(x.E, s.blocks.empty() ? -1 : s.blocks.back());
  EXPECT_EQ(x.Count, static_cast<int64_t>(s.blocks.size()));
  EXPECT_EQ(x.RowCount, static_cast<int64_t>(s.times.size()));
  EXPECT_EQ(x.Min, s.times.empty() ? kMaxTime : s.times.front());
  EXPECT_EQ(x.Max, s.times.empty() ? kMinTime : s.times.back());
  EXPECT_EQ(x.subIndex, (std::vector<BlockSubIndexT>{{x.Count, x.S, x.E, x.Min, x.Max}}));
  return s;
}

void OpenNew(StoreFixture& f) {
  f.files.Info();
  f.series.classes = {{7, 0}, {8, 0}};
  ASSERT_FALSE(f.Open());
}

DelRowsResult Del(StoreFixture& f, int64_t id, int64_t t1, int64_t t2, const Deadline& ctx = {}) {
  return DelRows(*f.store, id, t1, t2, ctx);
}

Times Range(int64_t from, int64_t to) {
  Times t;
  for (int64_t v = from; v <= to; ++v) t.push_back(v);
  return t;
}

TEST(DelRows, RemovesTheRangeAndKeepsChainAndIndexInStep) {
  // Series 7: blocks 1 (0..3), 2 (4..7), 3 (8..11) and the write block 4 (12, 13).
  struct Case {
    const char* name;
    int64_t t1, t2, count;
    Offs blocks;
  } cases[] = {
      {"a row in the middle of a block", 5, 5, 1, {Off(1), Off(2), Off(3), Off(4)}},
      {"the series' first row", 0, 0, 1, {Off(1), Off(2), Off(3), Off(4)}},
      {"the series' last row", 13, 13, 1, {Off(1), Off(2), Off(3), Off(4)}},
      {"a range over several blocks", 2, 9, 8, {Off(1), Off(3), Off(4)}},
      {"every block but the write block", 0, 11, 12, {Off(4)}},
      {"a range reaching into the write block", 6, 100, 8, {Off(1), Off(2), Off(4)}},
      {"every row", kMinTime, kMaxTime, 14, {Off(4)}},
      {"a range after every row", 100, 200, 0, {Off(1), Off(2), Off(3), Off(4)}},
      {"a range before every row", -10, -1, 0, {Off(1), Off(2), Off(3), Off(4)}},
      {"an empty range", 9, 5, 0, {Off(1), Off(2), Off(3), Off(4)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture f;
    OpenNew(f);
    Append(*f.store, 7, 0, 14);
    const DelRowsResult r = Del(f, 7, c.t1, c.t2);
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.count, c.count);
    EXPECT_EQ(f.store->WriteBlocks().Load(7)->BlockOffset, Off(4));  // stays, even emptied

    Times want;
    for (int64_t t : Range(0, 13))
      if (t < c.t1 || t > c.t2) want.push_back(t);
    const Saved s = CloseAndRead(f, 7);
    EXPECT_EQ(s.times, want);
    EXPECT_EQ(s.blocks, c.blocks);
    Offs freed;
    for (int64_t k = 1; k <= 4; ++k)
      if (std::find(c.blocks.begin(), c.blocks.end(), Off(k)) == c.blocks.end()) freed.push_back(Off(k));
    EXPECT_EQ(LiveFreed(f.Stem() + ".dmi"), freed);
  }
}

TEST(DelRows, FreedBlocksAreReusedAndAnEmptiedSeriesTakesRowsAgain) {
  StoreFixture f;
  OpenNew(f);
  Append(*f.store, 7, 0, 14);
  ASSERT_EQ(Del(f, 7, 4, 7).count, 4);
  EXPECT_EQ(f.store->Freed().Len(), 1);
  Append(*f.store, 7, 14, 3);  // fills the write block, then needs a new one
  EXPECT_EQ(f.store->WriteBlocks().Load(7)->BlockOffset, Off(2));
  EXPECT_EQ(f.store->Freed().Len(), 0);

  ASSERT_EQ(Del(f, 7, 0, 20).count, 13);
  Append(*f.store, 7, 30, 2);
  Saved s = CloseAndRead(f, 7);
  EXPECT_EQ(s.times, (Times{30, 31}));
  EXPECT_EQ(s.blocks, Offs{Off(2)});
}

TEST(DelRows, EqualTimesAcrossABlockBoundaryAreAllDeletedAndTheWalkEnds) {
  // Full block 1 (1..4), then rows from 4 again: a second row of time 4
  // opens the next block.
  struct Case {
    int64_t more, t1, t2, count;
    Times want;
  } cases[] = {
      {2, 3, 10, 4, {1, 2}},                // 1..4 | 4, 5 (write block)
      {5, 4, 4, 2, {1, 2, 3, 5, 6, 7, 8}},  // 1..4 | 4..7 | 8: the search for 4 gives the second
  };
  for (const Case& c : cases) {
    StoreFixture f;
    OpenNew(f);
    Append(*f.store, 7, 1, 4);
    Append(*f.store, 7, 4, c.more);
    const DelRowsResult r = Del(f, 7, c.t1, c.t2);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.count, c.count);
    EXPECT_EQ(CloseAndRead(f, 7).times, c.want);
  }
}

TEST(DelRows, RefusalsAndFailuresOfTheSearch) {
  StoreFixture f;
  OpenNew(f);
  Append(*f.store, 7, 0, 10);
  struct Case {
    const char* name;
    int64_t id, t;
    DelCaller who;
    Deadline ctx;
    const PrjError& want;
  } cases[] = {
      {"a series without blocks", 8, 0, DelCaller::Client, {}, errs::DataRecNotFound},
      {"the system series from a client", SeriesInfoId, 0, DelCaller::Client, {}, errs::SeriesInvalidId},
      {"a reserved id from a client", SeriesInfoId + 8, 0, DelCaller::Client, {}, errs::SeriesInvalidId},
      {"the system series without an index", SeriesInfoId, 0, DelCaller::SeriesTable, {}, errs::SeriesIndexNotFound},
      // The time lies inside the only sub-index: the search walks, and stops.
      {"a time-out in the search", 7, 5, DelCaller::Client, Deadline::After(std::chrono::seconds(0)),
       errs::DataTimeout},
  };
  for (const Case& c : cases) {
    const DelRowsResult r = DelRows(*f.store, c.id, c.t, c.t, c.ctx, c.who);
    EXPECT_TRUE(r.err.Is(c.want)) << c.name << ": " << r.err.Text();
    EXPECT_EQ(r.count, 0) << c.name;
  }
  EXPECT_EQ(Del(f, 7, 0, 9).count, 10) << "nothing was deleted";

  ASSERT_FALSE(f.store->Index().Delete(7));
  EXPECT_TRUE(Del(f, 7, 0, 0).err.Is(errs::SeriesIndexNotFound));
  ASSERT_FALSE(f.store->WriteBlocks().Delete(7));
  EXPECT_TRUE(Del(f, 7, 0, 0).err.Is(errs::DataRecNotFound));
}

// Every sub-index's bounds as its first and last blocks' headers give them.
void ExpectSubBoundsFollowTheBlocks(StoreFixture& f, int64_t id) {
  MapIndexBlockT m;
  ASSERT_FALSE(m.Open(f.Stem()));
  BlockIndexPtr p = m.Load(id);
  ASSERT_TRUE(p);
  const BlockIndexFields x = p->Snapshot();
  for (size_t i = 0; i < x.subIndex.size(); ++i) {
    const BlockSubIndexT& s = x.subIndex[i];
    const RawHeader first = f.files.Header(s.S), last = f.files.Header(s.E);
    EXPECT_EQ(s.Min, first.min) << "sub-index " << i;
    if (last.offset > 0) {
      EXPECT_EQ(s.Max, last.max) << "sub-index " << i;
    }
  }
}

// The row times of series id's chain in the block file, from its first block.
Times ChainTimes(StoreFixture& f, int64_t id) {
  MapIndexBlockT m;
  EXPECT_FALSE(m.Open(f.Stem()));
  BlockIndexPtr p = m.Load(id);
  Times times;
  for (int64_t off = p ? p->GetS() : -1, n = 0; off != -1 && n < 5000; ++n) {
    const RawHeader h = f.files.Header(off);
    const std::vector<uint8_t> rows = f.files.Bytes(off + kHeaderSize, h.offset * kRowSize);
    for (int64_t i = 0; i < h.offset; ++i) times.push_back(static_cast<int64_t>(LoadBE64(rows.data() + i * kRowSize)));
    off = h.next;
  }
  return times;
}

Error InsertAt(StoreFixture& f, int64_t id, int64_t t) {
  RowT row{};
  row.Time = t;
  row.Val[0] = 0x5a;
  Result<InsertResult> r = InsertOutOfOrder(*f.store, f.store->WriteBlocks().Load(id), id, row, {});
  return r ? Error{} : r.error();
}

TEST(DelRows, RowsCutAtAnInnerSubIndexEdgeLeaveItsBoundsRightForLaterInserts) {
  // 1012 full blocks of times 0..4047: sub-indexes of blocks 1..1000 and
  // 1001..1013 (the write block); the second starts at time 4000.
  struct Case {
    const char* name;
    int64_t t1, t2, insert;
  } cases[] = {
      {"the front of the second sub-index's first block", 4000, 4001, 4001},
      {"the end of the first sub-index's last block", 3998, 3999, 3998},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture f;
    OpenNew(f);
    Append(*f.store, 7, 0, 4 * 1012);
    ASSERT_EQ(f.store->Index().Load(7)->Snapshot().subIndex.size(), 2u);
    ASSERT_EQ(Del(f, 7, c.t1, c.t2).count, 2);
    ASSERT_FALSE(f.store->Close());
    ExpectSubBoundsFollowTheBlocks(f, 7);
    ASSERT_FALSE(f.Open());
    Error e = InsertAt(f, 7, c.insert);
    EXPECT_FALSE(e) << e.Text();
  }
}

TEST(DelRows, AnInsertAfterAReopenPassesASubIndexBoundLeftStaleByAnEarlierDeletion) {
  StoreFixture f;
  OpenNew(f);
  Append(*f.store, 7, 0, 4 * 1012);
  ASSERT_EQ(Del(f, 7, 4000, 4001).count, 2);
  BlockIndexFields x = f.store->Index().Load(7)->Snapshot();
  ASSERT_FALSE(f.store->Close());
  // The bound an earlier deletion left: the second sub-index still starts
  // at the time of a row that is gone.
  x.subIndex[1].Min = 4000;
  ASSERT_FALSE(WriteIndex(f.Stem(), {{7, x}}));
  ASSERT_FALSE(f.Open());
  for (int64_t t : {4001, 4000}) {
    Error e = InsertAt(f, 7, t);
    EXPECT_FALSE(e) << t << ": " << e.Text();
  }
  ASSERT_FALSE(f.store->Close());
  EXPECT_EQ(ChainTimes(f, 7), Range(0, 4 * 1012 - 1));
}

// Writes and deletions where two sub-indexes meet keep every sub-index a run
// of the chain spanning exactly its rows. 1012 full blocks of times 0, 10,
// .. 40470: the first sub-index ends with block 1000 (39960..39990), the
// second starts with block 1001 (40000..40030).
TEST(DelRows, SubIndexesKeepToTheirRunsWhereTheyMeet) {
  struct Op {
    int64_t t1, t2;  // a deletion; t2 < t1: a row put in at t1
  };
  constexpr int64_t kPut = kMinTime;
  struct Case {
    const char* name;
    std::vector<Op> ops;
  } cases[] = {
      // A block between the two, its gap filled, then removed whole: its
      // sub-index went with a span too narrow to hold it, stayed, and named
      // the freed block once the next one went too.
      {"a block put in between, filled and removed", {{39995, kPut}, {39996, kPut}, {39995, 39996}, {40000, 40030}}},
      // Into the gap at the first's end and at the second's front.
      {"rows into the gap on both sides", {{39990, 40000}, {39995, kPut}, {40000, kPut}}},
      // The second's first block removed whole after a row went to its
      // front: its Min came from a row no longer its first.
      {"the second's first block removed after a row at its front", {{40000, 40000}, {40000, kPut}, {40000, 40030}}},
      {"the first's last block removed", {{39960, 39990}, {39985, kPut}}},
      // A split of the first's last block: the new block ends the first.
      {"a split of the first's last block", {{39985, kPut}, {39986, kPut}}},
      {"a row before a block put in between", {{39995, kPut}, {39993, kPut}, {39994, kPut}}},
      {"every block of a sub-index put in between removed", {{39995, kPut}, {39996, kPut}, {39992, 39999}}},
  };
  for (const Case& c : cases) [&] {
    SCOPED_TRACE(c.name);
    StoreFixture f;
    OpenNew(f);
    std::set<int64_t> model;
    {
      std::lock_guard lk(f.store->File().blockDBMutex);
      for (int64_t t = 0; t < 10 * 4 * 1012; t += 10) {
        const uint8_t v[8] = {}, q[4] = {};
        ASSERT_FALSE(testing::PutRow(*f.store, 7, t, v, q));
        model.insert(t);
      }
    }
    ASSERT_EQ(f.store->Index().Load(7)->Snapshot().subIndex.size(), 2u);
    for (const Op& op : c.ops) {
      const std::string what = op.t2 == kPut ? "put " + std::to_string(op.t1)
                                             : "delete " + std::to_string(op.t1) + ".." + std::to_string(op.t2);
      if (op.t2 == kPut) {
        Error e = InsertAt(f, 7, op.t1);
        ASSERT_FALSE(e) << what << ": " << e.Text();
        model.insert(op.t1);
      } else {
        const auto a = model.lower_bound(op.t1), b = model.upper_bound(op.t2);
        ASSERT_EQ(Del(f, 7, op.t1, op.t2).count, std::distance(a, b)) << what;
        model.erase(a, b);
      }
      ASSERT_EQ(testing::SubIndexDrift(*f.store, 7), "") << "after " << what;
    }
    // Every gap left takes a row again, the index right after each.
    for (int64_t t = 39981; t < 40020; ++t) {
      if (model.contains(t) || t % 3 != 0) continue;
      Error e = InsertAt(f, 7, t);
      ASSERT_FALSE(e) << t << ": " << e.Text();
      model.insert(t);
      ASSERT_EQ(testing::SubIndexDrift(*f.store, 7), "") << "after a row at " << t;
    }
    ASSERT_FALSE(f.store->Close());
    EXPECT_EQ(ChainTimes(f, 7), Times(model.begin(), model.end()));
    ASSERT_FALSE(f.Open());
    EXPECT_EQ(testing::SubIndexDrift(*f.store, 7), "") << "after a reopen";
  }();
}

TEST(DelRows, WaitsForTheBlockFileLock) {
  StoreFixture f;
  OpenNew(f);
  Append(*f.store, 7, 0, 10);
  std::atomic<bool> done{false};
  f.store->File().blockDBMutex.lock();
  std::thread t([&] {
    EXPECT_EQ(Del(f, 7, 5, 5).count, 1);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done);
  f.store->File().blockDBMutex.unlock();
  t.join();
  EXPECT_TRUE(done);
}

TEST(DelSeries, FreesEveryBlockOnceAndLeavesOtherSeriesAlone) {
  StoreFixture f;
  OpenNew(f);
  Append(*f.store, 7, 0, 10);  // 1, 2, 3
  Append(*f.store, 8, 0, 6);   // 4, 5
  std::vector<int64_t> dropped;
  const Error e = DelSeries(*f.store, 7, [&](int64_t id) {
    dropped.push_back(id);
    // The table deletes its record through the system series, under the
    // lock this removal holds.
    (void)DelRows(*f.store, SeriesInfoId, id, id, {}, DelCaller::SeriesTable);
    f.series.classes.erase(id);
    return Error{};
  });
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(dropped, std::vector<int64_t>{7});
  EXPECT_EQ(f.store->Index().Load(7), nullptr);
  EXPECT_EQ(f.store->WriteBlocks().Load(7), nullptr);
  EXPECT_FALSE(f.store->FirstBlocks().Load(7));
  EXPECT_EQ(f.store->Freed().Len(), 3);
  for (int64_t k : {1, 2, 3}) EXPECT_EQ(f.files.Header(Off(k)).del, 1) << k;

  const Saved s = CloseAndRead(f, 8);
  EXPECT_EQ(s.times, Range(0, 5));
  EXPECT_EQ(LiveFreed(f.Stem() + ".dmi"), (Offs{Off(1), Off(2), Off(3)}));
  MapIndexBlockT m;
  ASSERT_FALSE(m.Open(f.Stem()));
  EXPECT_EQ(m.Load(7), nullptr);
  // The freed list opens again (two live items of one block would refuse it).
  ASSERT_FALSE(f.Open());
  EXPECT_EQ(f.store->Freed().Len(), 3);
}

// An index left counting fewer blocks than its chain (a power loss between
// splits' writes and the next index save): the count reaches 0 blocks
// before the walk reaches the write block, and the removal still frees
// every block and reports success.
TEST(DelSeries, AnIndexCountingFewerBlocksThanItsChainStillFreesThemAll) {
  StoreFixture f;
  OpenNew(f);
  Append(*f.store, 7, 0, 14);  // 1, 2, 3, 4
  f.store->Index().Load(7)->Change()->Count = 1;
  const Error e = DelSeries(*f.store, 7, [&](int64_t id) {
    f.series.classes.erase(id);
    return Error{};
  });
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(f.store->Index().Load(7), nullptr);
  EXPECT_EQ(f.store->WriteBlocks().Load(7), nullptr);
  EXPECT_EQ(f.store->Freed().Len(), 4);
  for (int64_t k : {1, 2, 3, 4}) EXPECT_EQ(f.files.Header(Off(k)).del, 1) << k;
}

TEST(DelSeries, RefusesReservedIdsAndPassesOnTheTablesAnswer) {
  StoreFixture f;
  OpenNew(f);
  int calls = 0;
  auto drop = [&](int64_t) {
    ++calls;
    return Error(errs::IncorrectSeriesNotFound);
  };
  EXPECT_TRUE(DelSeries(*f.store, SeriesInfoId, drop).Is(errs::SeriesInvalidId));
  EXPECT_TRUE(DelSeries(*f.store, SeriesInfoId + 8, drop).Is(errs::SeriesInvalidId));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(DelSeries(*f.store, 42, drop).Is(errs::IncorrectSeriesNotFound));
  EXPECT_EQ(calls, 1);
}

// Blob series 9: value A of three chunks at 1, 2, 3 (time 5), value B of one
// chunk at 4 (time 6), the empty write block at 5. The index ends at B's
// chunk 1, as the blob writer leaves it.
class BlobDeletion : public ::testing::Test {
 protected:
  void SetUp() override {
    f.files.TwoBlobValues(kRows);
    f.series.classes = {{9, 1}};
    ASSERT_FALSE(WriteIndex(f.Stem(), {{9, IndexOf(Off(1), Off(4), 5, 2, 5, 6)}}));
    ASSERT_FALSE(f.Open());
    ASSERT_EQ(Wb()->BlockOffset, Off(5));
  }
  BlockIndexFields Idx() { return f.store->Index().Load(9)->Snapshot(); }
  RowBlockPtr Wb() { return f.store->WriteBlocks().Load(9); }

  StoreFixture f;
};

TEST_F(BlobDeletion, TheOldestValueGoesWithAllItsChunks) {
  const DelRowsResult r = Del(f, 9, 0, 5);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.count, 1);
  for (int64_t k : {1, 2, 3}) EXPECT_EQ(f.files.Header(Off(k)).del, 1) << k;
  EXPECT_EQ(f.files.Header(Off(4)).prev, -1);
  const BlockIndexFields i = Idx();
  EXPECT_EQ(i.S, Off(4));
  EXPECT_EQ(i.Min, 6);
  EXPECT_EQ(i.Count, 2);
  EXPECT_EQ(i.RowCount, 1);
  EXPECT_EQ(f.store->Freed().Len(), 3);
}

TEST_F(BlobDeletion, TheNewestValueGoesAndTheIndexEndsAtTheNextChunkOne) {
  const DelRowsResult r = Del(f, 9, 6, 6);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(f.files.Header(Off(4)).del, 1);
  EXPECT_EQ(f.files.Header(Off(3)).next, Off(5));
  EXPECT_EQ(f.files.Word(Off(1) + 24), Off(5));  // A's chunk 1 names the block after A
  EXPECT_EQ(f.files.Header(Off(5)).prev, Off(3));
  const BlockIndexFields i = Idx();
  EXPECT_EQ(i.E, Off(1));
  EXPECT_EQ(i.subIndex.back().E, Off(1));
  EXPECT_EQ(i.Max, 5);
  EXPECT_EQ(i.RowCount, 1);
  EXPECT_EQ(i.Count, 4);
}

TEST_F(BlobDeletion, EveryValueGoesButTheWriteBlockStaysNamedByTheIndex) {
  const DelRowsResult r = Del(f, 9, kMinTime, kMaxTime);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.count, 2);
  for (int64_t k : {1, 2, 3, 4}) EXPECT_EQ(f.files.Header(Off(k)).del, 1) << k;
  EXPECT_EQ(f.files.Header(Off(5)).del, 0);
  EXPECT_EQ(f.files.Header(Off(5)).prev, -1);
  const BlockIndexFields i = Idx();
  EXPECT_EQ(i.S, Off(5));
  EXPECT_EQ(i.E, Off(5));
  EXPECT_EQ(i.Count, 1);
  EXPECT_EQ(i.RowCount, 0);
  ASSERT_FALSE(f.store->Close());
  EXPECT_EQ(LiveFreed(f.Stem() + ".dmi"), (Offs{Off(1), Off(2), Off(3), Off(4)}));
  ASSERT_FALSE(f.Open());
  ASSERT_NE(Wb(), nullptr);
  EXPECT_EQ(Wb()->BlockOffset, Off(5));  // found again, not leaked
}

TEST_F(BlobDeletion, SeriesRemovalFreesEveryChunkAndTheWriteBlockOnce) {
  const Error e = DelSeries(*f.store, 9, [](int64_t) { return Error{}; });
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(f.store->WriteBlocks().Load(9), nullptr);
  EXPECT_EQ(f.store->Index().Load(9), nullptr);
  EXPECT_EQ(f.store->Freed().Len(), 5);
  for (int64_t k = 1; k <= 5; ++k) EXPECT_EQ(f.files.Header(Off(k)).del, 1) << k;
  ASSERT_FALSE(f.store->Close());
  EXPECT_EQ(LiveFreed(f.Stem() + ".dmi"), (Offs{Off(1), Off(2), Off(3), Off(4), Off(5)}));
}

}  // namespace
}  // namespace vel::engine
