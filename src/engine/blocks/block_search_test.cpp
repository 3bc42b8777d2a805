#include "engine/blocks/block_search.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/errors.h"
#include "engine/testing/block_chain_testing.h"

namespace vel::engine {
namespace {

using testing::FakeChain;

constexpr int64_t kId = 7;

// 12 rows blocks, block k holding 100k..100k+50, in sub-indexes of 4 blocks:
// [100, 450] [500, 850] [900, 1250].
class BlockSearchTest : public ::testing::Test {
 protected:
  BlockSearchTest() {
    chain_.Rows(kId, 12);
    Reindex();
  }
  void Reindex() { idx_ = std::make_shared<BlockIndexT>(kId, chain_.IndexOf(12, 4)); }
  int64_t Off(int64_t k) const { return chain_.Off(k); }
  void ClearCache() {
    for (int64_t k = 1; k <= 13; ++k) cache_.Remove(Off(k));
  }
  Result<int64_t> Find(int64_t t, const Deadline& ctx = {}) {
    chain_.reads = 0;
    return search_.GetIndexBlockByTime(idx_.get(), t, ctx);
  }

  FakeChain chain_;
  IndexCacheT cache_{0};
  BlockSearch search_{chain_.Fn(), &cache_, chain_.BlockSize()};
  BlockIndexPtr idx_;
};

TEST_F(BlockSearchTest, FindsTheBlockOfATime) {
  struct Case {
    int64_t t;
    int64_t block;  // expected block number
    int64_t reads;  // header reads
  };
  const Case cases[] = {
      {99, 1, 0},     // before the first row: S
      {5000, 12, 0},  // after the last row: E
      {500, 5, 0},    // a sub-index's Min
      {850, 8, 1},    // a sub-index's Max: its E, whose header is read
      {720, 7, 4},    // inside: the greatest Min below, walked from the sub-index's S
      {700, 7, 3},    // a block's Min
      {470, 4, 2},    // in the gap after a sub-index: from its E
      {1220, 11, 4},  // in the last block: the walk stops one before it
  };
  for (const Case& c : cases) {
    ClearCache();
    Result<int64_t> r = Find(c.t);
    ASSERT_TRUE(r.ok()) << c.t << ": " << r.error().Text();
    EXPECT_EQ(*r, Off(c.block)) << c.t;
    EXPECT_EQ(chain_.reads, c.reads) << c.t;
  }
}

TEST_F(BlockSearchTest, WithTheIndexCacheOffTheStartBlockIsTheResult) {
  cache_.SkipUse = true;
  EXPECT_EQ(*Find(720), Off(5));
  EXPECT_EQ(*Find(470), Off(4));
  EXPECT_EQ(chain_.reads, 0);
  BlockSearch noCache(chain_.Fn(), nullptr, chain_.BlockSize());
  EXPECT_EQ(*noCache.GetIndexBlockByTime(idx_.get(), 720, {}), Off(5));
}

TEST_F(BlockSearchTest, ARepeatedSearchReadsOnlyItsStartBlock) {
  ASSERT_EQ(*Find(720), Off(7));
  EXPECT_EQ(chain_.reads, 4);
  EXPECT_EQ(*Find(720), Off(7));
  EXPECT_EQ(chain_.reads, 1);
  EXPECT_EQ(cache_.Get(Off(6)), (IndexItemT{kId, Off(6), Off(7), 600, 650}));
}

TEST_F(BlockSearchTest, AStaleCacheEntryIsReadAgain) {
  cache_.Put(Off(6), IndexItemT{99, Off(6), Off(7), 0, 0});
  EXPECT_EQ(*Find(720), Off(7));
  EXPECT_EQ(cache_.Get(Off(6))->Id, kId);
}

TEST_F(BlockSearchTest, AnEmptyLastBlockGivesWayToTheBlockBefore) {
  // A fresh write block after block 12.
  chain_.Put(13, kId, kMaxTime, kMinTime, 0);
  chain_.Link({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13});
  idx_ = std::make_shared<BlockIndexT>(kId, chain_.IndexOf(13, 4));
  // The last sub-index is {13} alone with an empty span; put block 13 into
  // the third one instead, as appends do.
  {
    auto ed = idx_->Change();
    ed->subIndex.pop_back();
    ed->subIndex.back().E = Off(13);
    ed->subIndex.back().Count = 5;
  }
  EXPECT_EQ(*Find(1250), Off(12));
  EXPECT_EQ(chain_.reads, 1);
}

TEST(BlockSearchBlobTest, StepsFromValueToValue) {
  // A at 1 (time 100), B at 2-3 (time 200, two chunks), C at 4 (time 300),
  // the empty write block at 5.
  FakeChain c;
  const int64_t p = ChunkCapacity(c.DataSize());
  c.Put(1, kId, 100, c.Off(2), BlobOffset(10, 1), ClassBlob);
  c.Put(2, kId, 200, c.Off(4), BlobOffset(static_cast<uint32_t>(p + 1), 1), ClassBlob);
  c.Put(3, kId, 200, c.Off(2), BlobOffset(static_cast<uint32_t>(p + 1), 2), ClassBlob);
  c.Put(4, kId, 300, c.Off(5), BlobOffset(10, 1), ClassBlob);
  c.Put(5, kId, kMaxTime, kMinTime, 0, ClassBlob);
  c.Link({1, 2, 3, 4, 5});
  BlockIndexFields f;
  f.Count = 5;
  f.RowCount = 3;
  f.S = c.Off(1);
  f.E = c.Off(5);
  f.Min = 100;
  f.Max = 300;
  f.subIndex = {{5, c.Off(1), c.Off(5), 100, 300}};
  BlockIndexT idx(kId, f);
  IndexCacheT cache(0);
  BlockSearch s(c.Fn(), &cache, c.BlockSize());
  EXPECT_EQ(*s.GetIndexBlockByTime(&idx, 150, {}), c.Off(1));
  EXPECT_EQ(*s.GetIndexBlockByTime(&idx, 250, {}), c.Off(2));
  EXPECT_EQ(cache.Get(c.Off(2)), (IndexItemT{kId, c.Off(2), c.Off(4), 200, 200}));
  // At the sub-index's Max the empty write block gives way to chunk 1 of the
  // value before it, whether that value has one chunk or more.
  EXPECT_EQ(*s.GetIndexBlockByTime(&idx, 300, {}), c.Off(4));
  c.At(c.Off(5))->PreviewBlock = c.Off(3);
  EXPECT_EQ(*s.GetIndexBlockByTime(&idx, 300, {}), c.Off(2));
}

TEST_F(BlockSearchTest, BrokenChainsFail) {
  struct Case {
    std::string what;
    void (*spoil)(FakeChain&);
    const PrjError* err;
  };
  const Case cases[] = {
      {"next link 0", [](FakeChain& c) { c.At(c.Off(6))->NextBlock = 0; }, &errs::BaseBlockDataCorrupt},
      {"unaligned link", [](FakeChain& c) { c.At(c.Off(6))->NextBlock = c.Off(7) + 1; }, &errs::BaseBlockDataCorrupt},
      {"negative link", [](FakeChain& c) { c.At(c.Off(6))->NextBlock = -c.Off(7); }, &errs::BaseBlockDataCorrupt},
      {"freed block", [](FakeChain& c) { c.At(c.Off(7))->Delete = 1; }, &errs::BaseBlockDataCorrupt},
      {"another series", [](FakeChain& c) { c.At(c.Off(7))->Id = kId + 1; }, &errs::DataInvalidTimeBlockId},
      // 5 -> 6 -> 7 -> 8 -> 5 ...: stopped after Count + 1 steps.
      {"cycle", [](FakeChain& c) { c.At(c.Off(8))->NextBlock = c.Off(5); }, &errs::BaseBlockDataCorrupt},
  };
  for (const Case& c : cases) {
    FakeChain chain;
    chain.Rows(kId, 12);
    c.spoil(chain);
    BlockIndexT idx(kId, chain.IndexOf(12, 4));
    IndexCacheT cache(0);
    BlockSearch s(chain.Fn(), &cache, chain.BlockSize());
    Result<int64_t> r = s.GetIndexBlockByTime(&idx, 840, {});
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_TRUE(r.error().Is(*c.err)) << c.what << ": " << r.error().Text();
    EXPECT_LT(chain.reads, 20) << c.what;
  }
}

TEST_F(BlockSearchTest, HeaderErrorsAndMissingIndexes) {
  EXPECT_TRUE(search_.GetIndexBlockByTime(nullptr, 720, {}).error().Is(errs::DataInvalidTimeBlockId));
  chain_.At(Off(7))->NextBlock = Off(40);  // past the file
  EXPECT_TRUE(Find(840).error().Is(ErrEOF));
}

TEST_F(BlockSearchTest, AnEndedContextStopsTheWalkAtItsFirstStep) {
  EXPECT_TRUE(Find(720, Deadline::After(Deadline::Clock::duration::zero())).error().Is(errs::DataTimeout));
  EXPECT_EQ(chain_.reads, 1);  // the start block only
  CancelFlag flag = NewCancelFlag();
  flag->store(true);
  EXPECT_TRUE(Find(720, Deadline::Cancelable(flag)).error().Is(errs::DataTimeout));
  // No walk, no test of the context.
  EXPECT_EQ(*Find(500, Deadline::Cancelable(flag)), Off(5));
}

TEST_F(BlockSearchTest, WithoutSubIndexesTheWalkStartsAtTheFirstBlockOrBelowTheTime) {
  idx_->SetSubIndex({});
  EXPECT_EQ(*Find(720), Off(7));
  // Sub-indexes that end below the time: from the E of the last of them.
  idx_->SetSubIndex({{4, Off(1), Off(4), 100, 450}});
  ClearCache();
  EXPECT_EQ(*Find(720), Off(7));
  EXPECT_EQ(chain_.reads, 5);  // 4, then 5 to 8
}

// The scan over the sub-indexes as specified, in list order, with the same
// fallback: what the search must give with the index cache off.
struct RefPlan {
  int64_t off;
  bool atMax;
};
RefPlan Reference(const BlockIndexFields& f, int64_t t) {
  if (t < f.Min) return {f.S, false};
  if (t > f.Max) return {f.E, false};
  // Sub-indexes that span nothing (Min > Max) take no time and bound no gap.
  std::vector<BlockSubIndexT> sub;
  for (const BlockSubIndexT& s : f.subIndex)
    if (s.Min <= s.Max) sub.push_back(s);
  for (size_t i = 0; i < sub.size(); ++i) {
    if (t == sub[i].Min) return {sub[i].S, false};
    if (t == sub[i].Max) return {sub[i].E, true};
    if (sub[i].Min < t && t < sub[i].Max) return {sub[i].S, false};
    if (i > 0 && sub[i - 1].Max < t && t < sub[i].Min) return {sub[i - 1].E, false};
  }
  for (size_t i = sub.size(); i-- > 0;) {
    if (sub[i].Min <= sub[i].Max && sub[i].Max < t && sub[i].E != -1) return {sub[i].E, false};
  }
  return {f.S, false};
}

TEST(BlockSearchOrderTest, BinarySearchGivesWhatTheScanGives) {
  std::mt19937_64 rng(12345);
  auto pick = [&](int64_t n) { return static_cast<int64_t>(rng() % static_cast<uint64_t>(n)); };
  FakeChain c;
  for (int64_t k = 1; k <= 64; ++k) c.Put(k, kId, 0, 0, 1);  // every E holds rows
  IndexCacheT cache(0);
  cache.SkipUse = true;
  BlockSearch s(c.Fn(), &cache, c.BlockSize());
  for (int round = 0; round < 1500; ++round) {
    BlockIndexFields f;
    const int64_t n = pick(24);
    int64_t t0 = 0;
    for (int64_t i = 0; i < n; ++i) {
      BlockSubIndexT sub{pick(5), c.Off(2 * i + 1), c.Off(2 * i + 2), 0, 0};
      switch (pick(12)) {
        case 0: sub.Min = kMaxTime, sub.Max = kMinTime; break;          // empty span
        case 1: sub.Min = t0 + 5, sub.Max = t0; break;                  // inverted
        case 2: sub.Min = t0 - pick(30), sub.Max = sub.Min + pick(20); break;  // overlapping
        case 3: sub.Min = t0, sub.Max = t0 + pick(10); break;           // shares a boundary
        default: sub.Min = t0 + 1 + pick(5), sub.Max = sub.Min + pick(10); break;
      }
      if (sub.Min <= sub.Max) t0 = sub.Max;
      f.subIndex.push_back(sub);
    }
    f.S = c.Off(63);
    f.E = c.Off(64);
    f.Min = pick(4) == 0 ? kMaxTime : pick(10);
    f.Max = pick(4) == 0 ? kMinTime : t0 + pick(10);
    BlockIndexT idx(kId, f);
    for (int64_t t = -2; t <= t0 + 12; ++t) {
      const RefPlan want = Reference(f, t);
      c.reads = 0;
      Result<int64_t> got = s.GetIndexBlockByTime(&idx, t, {});
      ASSERT_TRUE(got.ok()) << round << " t=" << t << ": " << got.error().Text();
      ASSERT_EQ(*got, want.off) << "round " << round << " t=" << t;
      ASSERT_EQ(c.reads, want.atMax ? 1 : 0) << "round " << round << " t=" << t;
    }
    // A change is seen by the next search: spoil the middle entry.
    if (n > 2) {
      {
        auto ed = idx.Change();
        std::swap(ed->subIndex[static_cast<size_t>(n / 2)].Min, ed->subIndex[static_cast<size_t>(n / 2)].Max);
      }
      const BlockIndexFields g = idx.Snapshot();
      for (int64_t t = -2; t <= t0 + 12; ++t) {
        ASSERT_EQ(*s.GetIndexBlockByTime(&idx, t, {}), Reference(g, t).off) << "changed, round " << round << " t=" << t;
      }
    }
  }
}

TEST(DeadlineTest, EndsByTimeOrFlag) {
  EXPECT_TRUE(Deadline().Err().ok());
  EXPECT_TRUE(Deadline::After(std::chrono::hours(1)).Err().ok());
  EXPECT_TRUE(Deadline::After(Deadline::Clock::duration::max()).Err().ok());
  EXPECT_TRUE(Deadline::After(std::chrono::seconds(-1)).Err().Is(ErrDeadlineExceeded));
  CancelFlag flag = NewCancelFlag();
  const Deadline d = Deadline::After(std::chrono::hours(1), flag);
  EXPECT_FALSE(d.Done());
  flag->store(true);
  EXPECT_TRUE(d.Err().Is(ErrCanceled));
  EXPECT_EQ(d.Err().Text(), "context canceled");
  EXPECT_EQ(Deadline::After({}).Err().Text(), "context deadline exceeded");
}

}  // namespace
}  // namespace vel::engine
