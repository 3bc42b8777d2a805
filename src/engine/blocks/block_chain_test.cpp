#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "common/errors.h"
#include "engine/blocks/blocks.h"
#include "engine/testing/blocks_testing.h"
#include "support/scratch.h"
#include "support/stdout_capture.h"

namespace vel::engine {
namespace {

using testing::Append;
using testing::BaseFiles;
using testing::IndexOf;
using testing::RawHeader;
using testing::StoreFixture;
using testing::WriteIndex;

constexpr int64_t kRows = 4;
constexpr int64_t kBS = BlockSizeOf(kRows);
constexpr int64_t Off(int64_t k) { return k * kBS; }

RowBlockPtr RowsBlock(std::initializer_list<int64_t> times) {
  auto b = RowBlockT::NewWriteBlock(1, ClassRows, kRows);
  for (int64_t t : times) {
    const uint8_t v[8] = {static_cast<uint8_t>(t)}, q[4] = {};
    InsertVal(*b, t, std::span<const uint8_t, 8>(v), std::span<const uint8_t, 4>(q));
  }
  return b;
}

std::vector<int64_t> Times(const RowBlockT& b) {
  std::vector<int64_t> out;
  for (int64_t i = 0; i < b.Offset; ++i) out.push_back(b.Rows[static_cast<size_t>(i)].Time);
  return out;
}

TEST(InsertVal, KeepsRowsInTimeOrderAndReplacesEqualTimes) {
  struct Case {
    std::initializer_list<int64_t> rows;
    int64_t t;
    bool replaced;
    std::vector<int64_t> want;
    int64_t min, max;
  } cases[] = {
      {{}, 5, false, {5}, 5, 5},
      {{1, 3}, 5, false, {1, 3, 5}, 1, 5},
      {{1, 5}, 3, false, {1, 3, 5}, 1, 5},
      {{3, 5}, 1, false, {1, 3, 5}, 1, 5},
      {{1, 3, 5}, 3, true, {1, 3, 5}, 1, 5},
      {{1, 3, 5}, 5, true, {1, 3, 5}, 1, 5},
  };
  for (const Case& c : cases) {
    RowBlockPtr b = RowsBlock(c.rows);
    const uint8_t v[8] = {0x77}, q[4] = {1, 2, 3, 4};
    EXPECT_EQ(InsertVal(*b, c.t, std::span<const uint8_t, 8>(v), std::span<const uint8_t, 4>(q)), c.replaced);
    EXPECT_EQ(Times(*b), c.want) << c.t;
    EXPECT_EQ(b->Min, c.min);
    EXPECT_EQ(b->Max, c.max);
    const auto at = std::find(c.want.begin(), c.want.end(), c.t) - c.want.begin();
    EXPECT_EQ(b->Rows[static_cast<size_t>(at)].Val[0], 0x77);
    EXPECT_EQ(b->Rows[static_cast<size_t>(at)].Q[3], 4);
  }
  // A full block takes no new time but still takes a replacement.
  RowBlockPtr full = RowsBlock({1, 2, 3, 4});
  const uint8_t v[8] = {9}, q[4] = {};
  EXPECT_FALSE(InsertVal(*full, 7, std::span<const uint8_t, 8>(v), std::span<const uint8_t, 4>(q)));
  EXPECT_EQ(full->Offset, 4);
  EXPECT_TRUE(InsertVal(*full, 2, std::span<const uint8_t, 8>(v), std::span<const uint8_t, 4>(q)));
}

// A new base with series 7 (and 8, 9 known) open over "fs".
class Chains : public ::testing::Test {
 protected:
  void OpenNew(int64_t limit = int64_t{1} << 40) {
    f.files.Info();
    f.series.classes = {{7, 0}, {8, 0}, {9, 0}};
    ASSERT_FALSE(f.Open(limit));
  }
  BlockIndexFields Idx(int64_t id) { return f.store->Index().Load(id)->Snapshot(); }
  RowBlockPtr Wb(int64_t id) { return f.store->WriteBlocks().Load(id); }

  // Series id on disk as an independent reading walks it from its first block:
  // every offset, with each back link checked.
  std::vector<int64_t> ChainOnDisk(int64_t id) {
    std::vector<int64_t> chain;
    int64_t prev = -1;
    for (int64_t off = Idx(id).S; off != -1 && chain.size() < 100; off = f.files.Header(off).next) {
      const RawHeader h = f.files.Header(off);
      EXPECT_EQ(h.id, id);
      EXPECT_EQ(h.del, 0);
      EXPECT_EQ(h.prev, prev) << "back link of " << off;
      chain.push_back(off);
      prev = off;
    }
    return chain;
  }

  StoreFixture f;
};

TEST_F(Chains, SeriesStartAndUnknownIds) {
  OpenNew();
  Result<RowBlockPtr> none = f.store->GetLastBlockById(42, true);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "series id '42' not found");

  // Known to the table (the engine registers a new series before its
  // first row): its first block is made.
  f.series.classes.emplace(42, 0);
  Result<RowBlockPtr> made = f.store->GetLastBlockById(42, true);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  EXPECT_EQ((*made)->BlockOffset, Off(1));
  const BlockIndexFields idx = Idx(42);
  EXPECT_EQ(idx.S, Off(1));
  EXPECT_EQ(idx.E, Off(1));
  EXPECT_EQ(idx.Count, 1);
  const RawHeader h = f.files.Header(Off(1));
  EXPECT_EQ(h.id, 42);
  EXPECT_EQ(h.prev, -1);
  EXPECT_EQ(h.min, kMaxTime);
  EXPECT_EQ(h.max, kMinTime);
}

TEST_F(Chains, RecyclesTheOldestBlocksAtTheSizeLimitWithoutAStatusBit) {
  OpenNew(Off(4));  // room for the info block and two blocks, strictly
  Append(*f.store, 7, 0, 9);
  // 0..3 at 1, 4..7 at 2, then 8 needs a third: 1 is recycled.
  EXPECT_EQ(f.files.Size(), Off(3));
  EXPECT_EQ(Wb(7)->BlockOffset, Off(1));
  EXPECT_EQ(ChainOnDisk(7), (std::vector<int64_t>{Off(2), Off(1)}));
  EXPECT_EQ(Idx(7).Count, 2);
  EXPECT_TRUE(f.base.statuses.empty());
  EXPECT_FALSE(f.store->IsFreeSizeEnd());

  // A new series takes the oldest block of the series with the smallest Min.
  Result<RowBlockPtr> s8 = f.store->GetLastBlockById(8, true);
  ASSERT_TRUE(s8.ok()) << s8.error().Text();
  EXPECT_EQ((*s8)->BlockOffset, Off(2));
  EXPECT_EQ(ChainOnDisk(7), (std::vector<int64_t>{Off(1)}));
  EXPECT_EQ(Idx(7).Count, 1);

  // Nobody has a block to spare now.
  Result<RowBlockPtr> s9 = f.store->GetLastBlockById(9, true);
  ASSERT_FALSE(s9.ok());
  EXPECT_TRUE(s9.error().Is(ErrNoFreeSpace));
  EXPECT_EQ(s9.error().Text(), "not free space for insert date");
}

TEST_F(Chains, TheFirstBlockTheSizeLimitRecyclesIsLoggedOncePerOpen) {
  vel::testing::ScratchDir dir("recycle-log");
  const auto warnings = [](const std::string& out) {
    size_t n = 0;
    for (size_t at = out.find("WARNING: "); at != std::string::npos; at = out.find("WARNING: ", at + 1)) ++n;
    return n;
  };
  const std::string line = "base base reached its size limit of " + std::to_string(Off(4)) +
                           " bytes: its oldest blocks are recycled\n";
  OpenNew(Off(4));  // room for the info block and two blocks, strictly
  vel::testing::StdoutCapture cap(dir.path() + "out");
  Append(*f.store, 7, 0, 8);
  EXPECT_EQ(warnings(cap.Stop()), 0u);  // both blocks full, none recycled yet

  vel::testing::StdoutCapture more(dir.path() + "more");
  Append(*f.store, 7, 8, 12);  // three blocks recycled
  std::string out = more.Stop();
  EXPECT_EQ(warnings(out), 1u) << out;
  EXPECT_TRUE(out.ends_with(line)) << out;

  // The base closed and opened again says it once more.
  ASSERT_FALSE(f.store->Close());
  ASSERT_FALSE(f.Open(Off(4)));
  vel::testing::StdoutCapture reopened(dir.path() + "reopened");
  Append(*f.store, 7, 20, 8);
  out = reopened.Stop();
  EXPECT_EQ(warnings(out), 1u) << out;
  EXPECT_TRUE(out.ends_with(line)) << out;
}

TEST_F(Chains, RetentionDropsTheFirstBlockAndUnlinksItOnDiskAtOnce) {
  OpenNew();
  Append(*f.store, 7, 0, 10);  // X=1 (0..3), Y=2 (4..7), Z=3 (8, 9)
  BlockIndexPtr idx = f.store->Index().Load(7);
  Result<RowBlockPtr> z = f.store->GetBlockInfoByOffset(Off(3), 7);
  ASSERT_TRUE(z.ok());
  EXPECT_TRUE(f.store->DelLastBlock(*z, *idx).Is(ErrNotLastBlock));

  Result<RowBlockPtr> x = f.store->GetBlockInfoByOffset(Off(1), 7);
  ASSERT_TRUE(x.ok());
  ASSERT_FALSE(f.store->DelLastBlock(*x, *idx));
  const RawHeader freed = f.files.Header(Off(1));
  EXPECT_EQ(freed.del, 1);
  EXPECT_EQ(freed.prev, -1);
  EXPECT_EQ(freed.next, -1);
  EXPECT_EQ(f.files.Header(Off(2)).prev, -1);  // written at once, not left to a cache
  const BlockIndexFields i = Idx(7);
  EXPECT_EQ(i.S, Off(2));
  EXPECT_EQ(i.Min, 4);
  EXPECT_EQ(i.Count, 2);
  EXPECT_EQ(i.RowCount, 6);
  EXPECT_EQ(f.store->Freed().Len(), 1);

  // The freed block is the next one handed out.
  Append(*f.store, 7, 10, 3);
  EXPECT_EQ(Wb(7)->BlockOffset, Off(1));
  EXPECT_EQ(ChainOnDisk(7), (std::vector<int64_t>{Off(2), Off(3), Off(1)}));

  // One block left: refused.
  Append(*f.store, 8, 0, 2);
  Result<RowBlockPtr> only = f.store->GetBlockInfoByOffset(Idx(8).S, 8);
  ASSERT_TRUE(only.ok());
  EXPECT_TRUE(f.store->DelLastBlock(*only, *f.store->Index().Load(8)).Is(errs::IndexDelSingleBlock));
}

TEST_F(Chains, UnlinkingAMiddleBlockLinksBothNeighbours) {
  OpenNew();
  Append(*f.store, 7, 0, 10);  // 1 -> 2 -> 3 (write block)
  Result<RowBlockPtr> y = f.store->GetBlockInfoByOffset(Off(2), 7);
  ASSERT_TRUE(y.ok());
  Result<int64_t> r = f.store->DelSelectBlock(*y, false);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, -1);
  EXPECT_EQ(f.files.Header(Off(1)).next, Off(3));
  EXPECT_EQ(f.files.Header(Off(3)).prev, Off(1));
  EXPECT_EQ(Wb(7)->PreviewBlock, Off(1));
  EXPECT_EQ(f.files.Header(Off(2)).del, 1);
  EXPECT_EQ(Idx(7).Count, 2);

  Result<int64_t> last = f.store->DelSelectBlock(Wb(7), false);
  ASSERT_FALSE(last.ok());
  EXPECT_TRUE(last.error().Is(errs::IndexDelLastBlock));
}

TEST_F(Chains, InsertedBlockIsLinkedFromBothSides) {
  OpenNew();
  Append(*f.store, 7, 0, 5);  // 1 -> 2 (write block)
  auto y = RowBlockT::NewWriteBlock(7, ClassRows, kRows);
  y->PreviewBlock = Off(1);
  y->NextBlock = Off(2);
  ASSERT_FALSE(f.store->InsertBlock(y, 7));
  EXPECT_EQ(y->BlockOffset, Off(3));
  EXPECT_EQ(f.files.Header(Off(1)).next, Off(3));
  EXPECT_EQ(f.files.Header(Off(2)).prev, Off(3));
  EXPECT_EQ(Wb(7)->PreviewBlock, Off(3));
  const RawHeader h = f.files.Header(Off(3));
  EXPECT_EQ(h.prev, Off(1));
  EXPECT_EQ(h.next, Off(2));
}

TEST_F(Chains, ALoopedChainFailsInsteadOfWalkingForever) {
  OpenNew();
  Append(*f.store, 7, 0, 2);  // write block at 1
  // 1 -> 2 -> 1 on disk, and no write block in memory, as torn links and a
  // lost write block would leave them.
  f.files.Block(1, {-1, Off(2), 0, 1, 2, 7, 0, ClassRows}, BaseFiles::Rows(0, 2));
  f.files.Block(2, {Off(1), Off(1), 5, 5, 1, 7, 0, ClassRows}, BaseFiles::Rows(5, 1));
  ASSERT_FALSE(f.store->WriteBlocks().Delete(7));
  Result<RowBlockPtr> r = f.store->GetLastBlockById(7, true);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(errs::BaseBlockDataCorrupt)) << r.error().Text();
}

TEST_F(Chains, FullDiskRedoesTheBlockAtARecycledOffsetAndKeepsTheChain) {
  OpenNew();
  Append(*f.store, 7, 0, 12);  // 1 -> 2 -> 3 (write block, full)
  f.fault->failures = 1;
  f.fault->failFrom = Off(4);
  f.fault->partial = 60;  // the disk took part of the block
  Append(*f.store, 7, 12, 1);

  // The file is back to whole blocks, the block went to recycled 1.
  EXPECT_EQ(f.files.Size(), Off(4));
  EXPECT_EQ(f.fault->truncates, 1);
  EXPECT_EQ(Wb(7)->BlockOffset, Off(1));
  EXPECT_EQ(f.files.Header(Off(3)).next, Off(1));  // re-pointed from 4
  EXPECT_EQ(ChainOnDisk(7), (std::vector<int64_t>{Off(2), Off(3), Off(1)}));
  EXPECT_EQ(Idx(7).E, Off(1));
  EXPECT_TRUE(f.store->IsFreeSizeEnd());
  ASSERT_EQ(f.base.statuses.size(), 1u);
  EXPECT_EQ(f.base.statuses[0], std::make_pair(BASE_OVERFLOW, SessionAll));

  // From now on blocks are only reused.
  Append(*f.store, 7, 13, 4);
  EXPECT_EQ(Wb(7)->BlockOffset, Off(2));
  EXPECT_EQ(f.files.Size(), Off(4));
  EXPECT_EQ(ChainOnDisk(7), (std::vector<int64_t>{Off(3), Off(1), Off(2)}));
}

TEST_F(Chains, AllocationHandsEveryOffsetOutOnce) {
  OpenNew();
  for (int64_t k = 1; k <= 20; ++k) {
    f.files.Block(k, {-1, -1, kMaxTime, kMinTime, 0, 7, 1, ClassRows});
    ASSERT_FALSE(f.store->Freed().Put(Off(k)));
  }
  std::vector<std::vector<int64_t>> got(4);
  std::vector<std::thread> ts;
  for (auto& g : got)
    ts.emplace_back([&, out = &g] {
      for (int i = 0; i < 50; ++i) {
        Result<int64_t> r = f.store->NextBlockForWrite(7);
        if (r) out->push_back(*r);
      }
    });
  for (auto& t : ts) t.join();
  std::set<int64_t> all;
  for (const auto& g : got)
    for (int64_t off : g) {
      EXPECT_EQ(off % kBS, 0);
      EXPECT_TRUE(all.insert(off).second) << off << " twice";
    }
  EXPECT_EQ(all.size(), 200u);
}

TEST_F(Chains, AFailedWriteBackAtCloseIsReported) {
  OpenNew();
  Append(*f.store, 7, 0, 2);
  f.fault->failures = 100;
  f.fault->failErrno = EIO;
  const Error e = f.store->Close();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.ErrnoValue(), EIO);
}

// Series 9 (blob): value A of three chunks at 1, 2, 3 (time 5), value B of
// one chunk at 4 (time 6), the empty write block at 5.
class BlobChains : public Chains {
 protected:
  void SetUp() override {
    f.files.TwoBlobValues(kRows);
    BlockIndexFields idx = IndexOf(Off(1), Off(5), 5, 2, 5, 6);
    f.series.classes = {{9, 1}};
    ASSERT_FALSE(WriteIndex(f.Stem(), {{9, idx}}));
    ASSERT_FALSE(f.Open());
    ASSERT_EQ(Wb(9)->BlockOffset, Off(5));
  }
};

TEST_F(BlobChains, RetentionFreesEveryChunkOfTheOldestValue) {
  Result<RowBlockPtr> a = f.store->GetBlockInfoByOffset(Off(1), 9);
  ASSERT_TRUE(a.ok());
  ASSERT_FALSE(f.store->DelLastBlock(*a, *f.store->Index().Load(9)));
  for (int64_t k : {1, 2, 3}) EXPECT_EQ(f.files.Header(Off(k)).del, 1) << k;
  EXPECT_EQ(f.files.Header(Off(4)).prev, -1);
  const BlockIndexFields i = Idx(9);
  EXPECT_EQ(i.S, Off(4));
  EXPECT_EQ(i.Min, 6);
  EXPECT_EQ(i.Count, 2);
  EXPECT_EQ(i.RowCount, 1);
  ASSERT_EQ(i.subIndex.size(), 1u);
  EXPECT_EQ(i.subIndex[0].S, Off(4));
  EXPECT_EQ(i.subIndex[0].Count, 2);
  EXPECT_EQ(f.store->Freed().Len(), 3);
}

TEST_F(BlobChains, UnlinkingAValueRelinksThePreviousValuesLastChunkAndChunkOne) {
  Result<RowBlockPtr> b = f.store->GetBlockInfoByOffset(Off(4), 9);
  ASSERT_TRUE(b.ok());
  Result<int64_t> r = f.store->DelSelectBlock(*b, false);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, Off(5));
  EXPECT_EQ(f.files.Header(Off(3)).next, Off(5));
  EXPECT_EQ(f.files.Word(Off(1) + 24), Off(5));  // A's chunk 1 names the block after A
  EXPECT_EQ(f.files.Header(Off(5)).prev, Off(3));
  EXPECT_EQ(Wb(9)->PreviewBlock, Off(3));
  EXPECT_EQ(f.files.Header(Off(4)).del, 1);
}

}  // namespace
}  // namespace vel::engine
