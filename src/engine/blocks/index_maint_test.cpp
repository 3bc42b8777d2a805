/*
 * Drives IndexMaint over an in-memory chain of blocks and checks what the operations leave in a
 * series' index. A typical test lays out blocks in the fake chain, stores a matching index in the
 * map, runs maintenance calls and compares counts, bounds and sub-indexes. The fixture owns the
 * map, chain, stub file system and log of dropped write blocks that maintenance reaches through
 * pointers and callbacks. Off(k) turns a block's small number k into the offset an index stores.
 * Row blocks made by the chain's Rows span 100k to 100k+50 with 10 rows each.
 */
#include "engine/blocks/index_maint.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/endian.h"
#include "common/errors.h"
#include "engine/file/fs.h"
#include "engine/testing/block_chain_testing.h"

namespace vel::engine {
namespace {

using testing::FakeChain;

constexpr int64_t kId = 7;

// The first 64 bytes of a block file, for the info block's byte 56.
class InfoFs final : public FS {
 public:
  Error Close() override { return {}; }
  Error Init(const BaseInterface&) override { return {}; }
  // There is no range check, so offset plus length must stay within the 64 bytes.
  IoResult ReadAt(std::span<uint8_t> p, int64_t off) override {
    std::memcpy(p.data(), bytes.data() + off, p.size());
    return {static_cast<int64_t>(p.size()), {}};
  }
  Result<int64_t> Seek(int64_t, int) override { return int64_t{0}; }
  Result<int64_t> Stat() override { return static_cast<int64_t>(bytes.size()); }
  Error Truncate(int64_t) override { return {}; }
  IoResult WriteAt(std::span<const uint8_t> p, int64_t off) override {
    // Fails before touching the bytes, so SeriesOffset() still gives the last offset written
    // successfully.
    if (fail) return {0, Error::Errno(EIO, "write")};
    std::memcpy(bytes.data() + off, p.data(), p.size());
    return {static_cast<int64_t>(p.size()), {}};
  }
  Error Sync() override { return {}; }
  // The offset is stored big-endian in the last eight of the 64 bytes; it reads as 0 until
  // something is written.
  int64_t SeriesOffset() const { return static_cast<int64_t>(LoadBE64(bytes.data() + 56)); }

  std::vector<uint8_t> bytes = std::vector<uint8_t>(64);
  bool fail = false;
};

class IndexMaintTest : public ::testing::Test {
 protected:
  IndexMaintTest()
      : maint_(IndexMaint::Deps{
            .map = &map_,
            .header = chain_.Fn(),
            .dataSize = chain_.DataSize(),
            .system = {&fs_, &recorded_},
            .dropWriteBlock =
                [this](int64_t id) {
                  dropped_.push_back(id);
                  return Error{};
                },
            .seriesOf = [this](int64_t) { return reinterpret_cast<SeriesT*>(&series_); },
        }) {}

  int64_t Off(int64_t k) const { return chain_.Off(k); }
  // Replaces whatever the map held under this id. The returned shared pointer keeps the index
  // readable even after maintenance has taken it out of the map.
  BlockIndexPtr Store(int64_t id, BlockIndexFields f) {
    auto idx = std::make_shared<BlockIndexT>(id, std::move(f));
    map_.Store(id, idx);
    return idx;
  }
  BlockIndexFields Fields(int64_t id) const { return map_.Load(id)->Snapshot(); }
  // Refers to the header inside the chain, so a later change made through At() is seen by the next
  // call that gets this block.
  const RowBlockT& Block(int64_t k) const { return *chain_.At(Off(k)); }

  FakeChain chain_;
  MapIndexBlockT map_;
  InfoFs fs_;
  int64_t recorded_ = 0;
  std::vector<int64_t> dropped_;
  // Only its address matters: a test compares it with the pointer the index was linked to.
  int series_ = 0;
  // Stays the last member: its dependencies hold addresses of the members above and call into
  // chain_ while being built, so those must be constructed first and destroyed after it.
  IndexMaint maint_;
};

TEST_F(IndexMaintTest, NoteRowsWidensTheSeriesAndItsLastSubIndex) {
  // The braces hold Count, RowCount, S, E, Min, Max and the sub-indexes; each sub-index holds
  // Count, S, E, Min, Max. Count is in blocks, RowCount in rows.
  BlockIndexFields f{2, 5, Off(1), Off(2), 10, 20, {{1, Off(1), Off(1), 10, 15}, {1, Off(2), Off(2), 16, 20}}};
  // One row at time 25 in block 2 lifts RowCount from 5 to 6 and both the series' Max and the last
  // sub-index's Max from 20 to 25. Count stays 2 because no block was added.
  IndexMaint::NoteRows(f, Off(2), 25, 25, 1);
  const BlockIndexFields want{2, 6, Off(1), Off(2), 10, 25, {{1, Off(1), Off(1), 10, 15}, {1, Off(2), Off(2), 16, 25}}};
  EXPECT_EQ(f, want);
  // A row that took the place of another counts nothing.
  IndexMaint::NoteRows(f, Off(2), 25, 25, 0);
  EXPECT_EQ(f.RowCount, 6);
  // An index without sub-indexes first gets one of its whole chain.
  BlockIndexFields bare{2, 5, Off(1), Off(2), 10, 20, {}};
  // The new sub-index takes its count and start from the series and the span after widening, 5 to
  // 20, but ends at the block passed in. The series' own E stays at Off(2).
  IndexMaint::NoteRows(bare, Off(3), 5, 5, 1);
  EXPECT_EQ(bare, (BlockIndexFields{2, 6, Off(1), Off(2), 5, 20, {{2, Off(1), Off(3), 5, 20}}}));
}

TEST_F(IndexMaintTest, AppendsFillSubIndexesOfAThousandBlocks) {
  // An empty block has Min at the highest and Max at the lowest time, so the first real time
  // replaces both when the span is widened.
  chain_.Put(1, kId, kMaxTime, kMinTime, 0);  // the new, empty block of a new series
  maint_.AddNewIndex(Block(1));
  BlockIndexPtr idx = map_.Load(kId);
  ASSERT_TRUE(idx);
  EXPECT_EQ(idx->Snapshot(), (BlockIndexFields{1, 0, Off(1), Off(1), kMaxTime, kMinTime,
                                               {{1, Off(1), Off(1), kMaxTime, kMinTime}}}));
  EXPECT_EQ(idx->LinkSeries(), reinterpret_cast<SeriesT*>(&series_));
  EXPECT_EQ(recorded_, 0);  // not the system series: the info block is left alone
  // Blocks 2 to 1001 bring 1000 * 10 = 10000 rows. Block 1000 fills the first sub-index, so block
  // 1001 has to open a second one.
  for (int64_t k = 2; k <= 1001; ++k) maint_.AddNewIndex(*chain_.Put(k, kId, 100 * k, 100 * k + 50, 10));
  const BlockIndexFields f = idx->Snapshot();
  EXPECT_EQ(f.Count, 1001);
  EXPECT_EQ(f.RowCount, 10000);
  EXPECT_EQ(f.S, Off(1));
  EXPECT_EQ(f.E, Off(1001));
  // The spans follow the rows as they are written, not the appends.
  EXPECT_EQ(f.Min, kMaxTime);
  ASSERT_EQ(f.subIndex.size(), 2u);
  EXPECT_EQ(f.subIndex[0], (BlockSubIndexT{1000, Off(1), Off(1000), kMaxTime, kMinTime}));
  // A sub-index opened by an append starts with its block's own span, 100 * 1001 to 100 * 1001 +
  // 50, whereas appending to an existing one leaves the span alone.
  EXPECT_EQ(f.subIndex[1], (BlockSubIndexT{1, Off(1001), Off(1001), 100100, 100150}));
  // A blob block contributes its value's time alone and no rows; an index
  // without sub-indexes (as a quick check may leave one) gets one.
  BlockIndexPtr bare = Store(kId + 1, BlockIndexFields{});
  // In a blob block the field after the time holds an offset, here Off(3), and must not be taken
  // for a Max; the sub-index therefore spans 77 to 77.
  maint_.AddNewIndex(*chain_.Put(2000, kId + 1, 77, Off(3), BlobOffset(10, 1), ClassBlob));
  EXPECT_EQ(bare->Snapshot(), (BlockIndexFields{1, 0, Off(2000), Off(2000), kMaxTime, kMinTime,
                                                   {{1, Off(2000), Off(2000), 77, 77}}}));
}

TEST_F(IndexMaintTest, TheSystemSeriesFirstBlockIsKeptInTheInfoBlock) {
  // The map holds no system index yet, so this creates one, and its S goes to the info block as
  // well as to the recorded offset.
  maint_.AddNewIndex(*chain_.Put(3, SeriesInfoId, kMaxTime, kMinTime, 0, ClassBlob));
  EXPECT_EQ(fs_.SeriesOffset(), Off(3));
  EXPECT_EQ(recorded_, Off(3));
  BlockIndexPtr idx = map_.Load(SeriesInfoId);
  // A failed write is only logged: S moves, the record stays.
  fs_.fail = true;
  maint_.SetS(*idx, Off(9));
  EXPECT_EQ(idx->GetS(), Off(9));
  EXPECT_EQ(recorded_, Off(3));
  fs_.fail = false;

  // Values A (time 10, block 3) and B (time 20, block 5).
  chain_.Put(3, SeriesInfoId, 10, Off(5), BlobOffset(10, 1), ClassBlob);
  chain_.Put(5, SeriesInfoId, 20, -1, BlobOffset(10, 1), ClassBlob);
  chain_.Link({3, 5});
  idx = Store(SeriesInfoId, BlockIndexFields{2, 2, Off(3), Off(5), 10, 20, {{2, Off(3), Off(5), 10, 20}}});
  // Removing A leaves one block and one value. S moves to B's block, and the info block has to
  // follow it, or it would still name the removed block.
  ASSERT_TRUE(maint_.DelIndex(Block(3), false).ok());
  EXPECT_EQ(fs_.SeriesOffset(), Off(5));
  EXPECT_EQ(idx->Snapshot(), (BlockIndexFields{1, 1, Off(5), Off(5), 20, 20, {{1, Off(5), Off(5), 20, 20}}}));
  EXPECT_TRUE(maint_.DelIndex(Block(5), false).Is(errs::IndexDelSingleBlock));

  // A first block without a next one: 0 goes to the info block, and the
  // emptied system index leaves the map.
  chain_.Link({5});
  // Unlike the refused call above, block 5 is now linked alone and the stored Min of 10 is not the
  // block's time of 20.
  Store(SeriesInfoId, BlockIndexFields{1, 1, Off(5), Off(5), 10, 20, {{1, Off(5), Off(5), 10, 20}}});
  ASSERT_TRUE(maint_.DelIndex(Block(5), false).ok());
  EXPECT_EQ(fs_.SeriesOffset(), 0);
  EXPECT_FALSE(map_.Load(SeriesInfoId));
  // Exactly one entry shows that neither the removal of block 3 nor the refused call dropped the
  // write block.
  EXPECT_EQ(dropped_, std::vector<int64_t>{SeriesInfoId});
}

TEST_F(IndexMaintTest, TheOnlyBlockGoesOnlyWithForce) {
  chain_.Rows(kId, 1);
  BlockIndexPtr idx = Store(kId, chain_.IndexOf(1, 4));
  EXPECT_TRUE(maint_.DelIndex(Block(1), false).Is(errs::IndexDelSingleBlock));
  EXPECT_EQ(idx->GetRowCount(), 10);  // a refused deletion changes nothing
  EXPECT_TRUE(dropped_.empty());
  ASSERT_TRUE(maint_.DelIndex(Block(1), true).ok());
  // A forced removal resets the index held by the caller to its empty form: offsets of -1, an
  // inverted span, and one empty sub-index rather than an empty list.
  EXPECT_EQ(idx->Snapshot(), (BlockIndexFields{0, 0, -1, -1, kMaxTime, kMinTime, {{0, -1, -1, kMaxTime, kMinTime}}}));
  EXPECT_EQ(dropped_, std::vector<int64_t>{kId});
  // Force does not help a series that has no index in the map.
  EXPECT_TRUE(maint_.DelIndex(*chain_.Put(9, kId + 5, 0, 0, 1), true).Is(errs::IndexNotFound));
}

TEST_F(IndexMaintTest, RemovedRowsBlocksLeaveTheirIndexAndSubIndexes) {
  using Subs = std::vector<BlockSubIndexT>;
  struct Case {
    const char* what;
    // The number k of the block to delete; the fields below are the values expected afterwards.
    int64_t block;
    int64_t S, E, Min, Max;
    Subs subs;
  };
  // 12 blocks, block k holding 100k..100k+50, sub-indexes of 4 blocks.
  const Subs whole = {{4, Off(1), Off(4), 100, 450}, {4, Off(5), Off(8), 500, 850}, {4, Off(9), Off(12), 900, 1250}};
  // Only a block at the edge of a sub-index moves its bounds. Block 10 lies inside the third one,
  // so just the count falls from 4 to 3; block 9 starts it, so S becomes Off(10) and Min 1000;
  // block 8 ends the second, so E becomes Off(7) and Max 750. The series' own bounds change only
  // for blocks 1 and 12.
  const Case cases[] = {
      {"first block", 1, Off(2), Off(12), 200, 1250,
       {{3, Off(2), Off(4), 200, 450}, whole[1], whole[2]}},
      {"last block", 12, Off(1), Off(11), 100, 1150,
       {whole[0], whole[1], {3, Off(9), Off(11), 900, 1150}}},
      {"inside the third sub-index", 10, Off(1), Off(12), 100, 1250,
       {whole[0], whole[1], {3, Off(9), Off(12), 900, 1250}}},
      {"at the third sub-index's start", 9, Off(1), Off(12), 100, 1250,
       {whole[0], whole[1], {3, Off(10), Off(12), 1000, 1250}}},
      {"at the second sub-index's end", 8, Off(1), Off(12), 100, 1250,
       {whole[0], {3, Off(5), Off(7), 500, 750}, whole[2]}},
  };
  for (const Case& c : cases) {
    // Each case gets its own chain and map, so no deletion carries over into the next.
    FakeChain chain;
    chain.Rows(kId, 12);
    MapIndexBlockT map;
    auto idx = std::make_shared<BlockIndexT>(kId, chain.IndexOf(12, 4));
    map.Store(kId, idx);
    // The other dependencies keep their defaults: an unforced deletion from an ordinary series of
    // 12 blocks is expected to do without them.
    IndexMaint::Deps deps;
    deps.map = &map;
    deps.header = chain.Fn();
    IndexMaint maint(std::move(deps));
    // New bounds such as 750 are not stored anywhere in the index, so they have to come from a
    // neighbour's header. The deleted block's links must therefore still be intact at this point.
    ASSERT_TRUE(maint.DelIndex(*chain.At(chain.Off(c.block)), false).ok()) << c.what;
    const BlockIndexFields f = idx->Snapshot();
    EXPECT_EQ(f.Count, 11) << c.what;
    EXPECT_EQ(f.RowCount, 110) << c.what;
    EXPECT_EQ((std::vector<int64_t>{f.S, f.E, f.Min, f.Max}), (std::vector<int64_t>{c.S, c.E, c.Min, c.Max})) << c.what;
    EXPECT_EQ(f.subIndex, c.subs) << c.what;
  }
}

TEST_F(IndexMaintTest, ASubIndexLeftWithoutBlocksIsRemoved) {
  chain_.Rows(kId, 8);
  const BlockSubIndexT first{4, Off(1), Off(4), 100, 450}, last{3, Off(6), Off(8), 600, 850};
  // The middle sub-index holds block 5 alone, so its count drops to 0 and the entry has to go
  // while its neighbours keep their order.
  BlockIndexPtr idx = Store(kId, BlockIndexFields{8, 80, Off(1), Off(8), 100, 850, {first, {1, Off(5), Off(5), 500, 550}, last}});
  ASSERT_TRUE(maint_.DelIndex(Block(5), false).ok());
  EXPECT_EQ(idx->GetSubIndex(), (std::vector<BlockSubIndexT>{first, last}));
  // Two sub-indexes sharing a boundary time: the block is counted off once.
  chain_.Put(5, kId, 450, 450, 1);
  chain_.Link({1, 2, 3, 4, 5, 6, 7, 8});
  idx = Store(kId, BlockIndexFields{8, 80, Off(1), Off(8), 100, 850, {first, {4, Off(5), Off(8), 450, 850}}});
  ASSERT_TRUE(maint_.DelIndex(Block(5), false).ok());
  const std::vector<BlockSubIndexT> sub = idx->GetSubIndex();
  // Of 4 + 4 blocks 7 must remain. The test fixes the sum but not which of the two counts went
  // down.
  EXPECT_EQ(sub[0].Count + sub[1].Count, 7);
  EXPECT_EQ(sub[1].S, Off(6));
}

TEST_F(IndexMaintTest, ABlobValueGoesWithAllItsChunks) {
  // A (time 100) at 1, B (time 200, three chunks) at 2-4, C (time 300) at 5,
  // the empty write block at 6.
  const auto stored = static_cast<uint32_t>(2 * ChunkCapacity(chain_.DataSize()) + 1);
  // In these blob blocks the field after the time is a link: chunk 1 holds the offset of the next
  // value's first chunk, and later chunks hold the offset of their own value's first chunk.
  chain_.Put(1, kId, 100, Off(2), BlobOffset(10, 1), ClassBlob);
  // The stored size is one more than two full chunks hold, which is what makes B take three
  // blocks.
  chain_.Put(2, kId, 200, Off(5), BlobOffset(stored, 1), ClassBlob);
  chain_.Put(3, kId, 200, Off(2), BlobOffset(stored, 2), ClassBlob);
  chain_.Put(4, kId, 200, Off(2), BlobOffset(stored, 3), ClassBlob);
  chain_.Put(5, kId, 300, Off(6), BlobOffset(10, 1), ClassBlob);
  chain_.Put(6, kId, kMaxTime, kMinTime, 0, ClassBlob);
  chain_.Link({1, 2, 3, 4, 5, 6});
  // RowCount counts values, not chunks. The series' E names the newest value's first chunk,
  // Off(5), while the sub-index's E reaches the empty write block, Off(6). Removing B takes off 3
  // blocks and 1 value, giving 3 and 2.
  const BlockIndexFields before{6, 3, Off(1), Off(5), 100, 300, {{6, Off(1), Off(6), 100, 300}}};
  const BlockIndexFields after{3, 2, Off(1), Off(5), 100, 300, {{3, Off(1), Off(6), 100, 300}}};
  for (int64_t given : {2, 4}) {  // chunk 1, or a later chunk of the value
    // Storing afresh on each pass undoes the previous deletion; the chain itself is not changed.
    BlockIndexPtr idx = Store(kId, before);
    ASSERT_TRUE(maint_.DelIndex(Block(given), false).ok()) << given;
    EXPECT_EQ(idx->Snapshot(), after) << given;
  }
  // The oldest value: S and Min move to the next value.
  BlockIndexPtr idx = Store(kId, before);
  ASSERT_TRUE(maint_.DelIndex(Block(1), false).ok());
  EXPECT_EQ(idx->Snapshot(), (BlockIndexFields{5, 2, Off(2), Off(5), 200, 300, {{5, Off(2), Off(6), 200, 300}}}));
}

TEST_F(IndexMaintTest, BlobValuesFindTheirSubIndex) {
  using Subs = std::vector<BlockSubIndexT>;
  const BlockSubIndexT full1{1000, Off(1), Off(2), 100, 200}, full2{1000, Off(3), Off(4), 300, 400};
  struct Case {
    const char* what;
    Subs before;
    int64_t t;
    Subs after;  // the value is block 9, with 2 blocks
  };
  // The two ends have different limits: the last sub-index still takes a value at 1000 blocks but
  // not at 1001, while the first takes one at 999 but not at 1000. The limit is tested before the
  // value's 2 blocks are added, so 1000 becomes 1002. Between two sub-indexes the earlier one is
  // preferred if it has room, then the later, and otherwise a new one goes in between.
  const Case cases[] = {
      {"newest into a last sub-index of 1000", {full1}, 500, {{1002, Off(1), Off(9), 100, 500}}},
      {"newest past a last sub-index of 1001",
       {{1001, Off(1), Off(2), 100, 200}},
       500,
       {{1001, Off(1), Off(2), 100, 200}, {2, Off(9), Off(9), 500, 500}}},
      {"oldest into a first sub-index of 999",
       {{999, Off(1), Off(2), 100, 200}},
       50,
       {{1001, Off(9), Off(2), 50, 200}}},
      {"oldest before a full first sub-index", {full1}, 50, {{2, Off(9), Off(9), 50, 50}, full1}},
      {"between two full sub-indexes", {full1, full2}, 250, {full1, {2, Off(9), Off(9), 250, 250}, full2}},
      {"between, the first with room",
       {{10, Off(1), Off(2), 100, 200}, full2},
       250,
       {{12, Off(1), Off(9), 100, 250}, full2}},
      {"between, the second with room",
       {full1, {10, Off(3), Off(4), 300, 400}},
       250,
       {full1, {12, Off(9), Off(4), 250, 400}}},
      {"on a sub-index's bound", {full1, full2}, 300, {full1, full2}},
  };
  chain_.Put(9, kId, 0, -1, BlobOffset(10, 1), ClassBlob);
  for (const Case& c : cases) {
    const int64_t min = c.before.front().Min, max = c.before.back().Max;
    BlockIndexPtr idx = Store(kId, BlockIndexFields{10, 5, Off(1), Off(4), min, max, c.before});
    // Sets the value's time in the chain's own header, which is where UpdateBlobIndex gets it
    // from.
    chain_.At(Off(9))->Min = c.t;
    ASSERT_TRUE(maint_.UpdateBlobIndex(Block(9), 2, 1).ok()) << c.what;
    const BlockIndexFields f = idx->Snapshot();
    EXPECT_EQ(f.subIndex, c.after) << c.what;
    // The totals grow by 2 blocks and 1 value in every case, even where the value falls on a bound
    // and the sub-indexes stay as they were.
    EXPECT_EQ(f.Count, 12) << c.what;
    EXPECT_EQ(f.RowCount, 6) << c.what;
    EXPECT_EQ(f.Min, std::min(min, c.t)) << c.what;
    // S moves only for a value older than the whole series, and E below only for a newer one.
    EXPECT_EQ(f.S, c.t < min ? Off(9) : Off(1)) << c.what;
    EXPECT_EQ(f.E, c.t > max ? Off(9) : Off(4)) << c.what;
  }
  // The first value of a new series is placed once.
  BlockIndexPtr idx = Store(kId, BlockIndexFields{1, 0, Off(9), Off(9), kMaxTime, kMinTime, {{1, Off(9), Off(9), kMaxTime, kMinTime}}});
  chain_.At(Off(9))->Min = 42;
  // Passes 0 blocks because the series' first block is already in Count; only the value count and
  // the spans change.
  ASSERT_TRUE(maint_.UpdateBlobIndex(Block(9), 0, 1).ok());
  EXPECT_EQ(idx->Snapshot(), (BlockIndexFields{1, 1, Off(9), Off(9), 42, 42, {{1, Off(9), Off(9), 42, 42}}}));

  EXPECT_TRUE(maint_.UpdateBlobIndex(*chain_.Put(10, kId, 1, 1, 1, ClassRows), 1, 1).Is(errs::DataClassMissMatch));
  // No index is stored under kId + 1, which gives a different error from a block of the wrong
  // class.
  EXPECT_TRUE(
      maint_.UpdateBlobIndex(*chain_.Put(11, kId + 1, 1, 1, 1, ClassBlob), 1, 1).Is(errs::DataInvalidTimeBlockId));
}

TEST_F(IndexMaintTest, ASubIndexReachingAThousandBlocksIsSplit) {
  // 1000 one-chunk values, block k at time 10k.
  for (int64_t k = 1; k <= 1000; ++k)
    chain_.Put(k, kId, 10 * k, k < 1000 ? Off(k + 1) : -1, BlobOffset(10, 1), ClassBlob);
  std::vector<int64_t> ks;
  for (int64_t k = 1; k <= 1000; ++k) ks.push_back(k);
  chain_.Link(ks);
  // The count starts at 999, so the one block added next brings it to exactly 1000 and sets off
  // the split.
  BlockIndexPtr idx = Store(kId, BlockIndexFields{999, 999, Off(1), Off(1000), 10, 10000, {{999, Off(1), Off(1000), 10, 10000}}});
  ASSERT_TRUE(maint_.UpdateBlobIndex(*chain_.Put(1001, kId, 15, -1, BlobOffset(10, 1), ClassBlob), 1, 1).ok());
  // The halves come from walking the linked chain: block 500 ends the first at 10 * 500 = 5000 and
  // block 501 starts the second at 5010.
  EXPECT_EQ(idx->GetSubIndex(), (std::vector<BlockSubIndexT>{{500, Off(1), Off(500), 10, 5000},
                                                             {500, Off(501), Off(1000), 5010, 10000}}));
}

TEST_F(IndexMaintTest, SplitsWalkNoFurtherThanTheSubIndex) {
  chain_.Rows(kId, 10);
  BlockIndexPtr idx = Store(kId, chain_.IndexOf(10, 10));
  // The 10 blocks split into 5 and 5, so the first half ends with block 5 at 550 and the second
  // starts with block 6 at 600.
  ASSERT_TRUE(maint_.ReCalcSubIndex(*idx, 0).ok());
  EXPECT_EQ(idx->GetSubIndex(), (std::vector<BlockSubIndexT>{{5, Off(1), Off(5), 100, 550},
                                                             {5, Off(6), Off(10), 600, 1050}}));
  // A count above the blocks there are: left whole.
  const std::vector<BlockSubIndexT> overstated{{30, Off(1), Off(10), 100, 1050}};
  idx->SetSubIndex(overstated);
  // Half of 30 would be 15 blocks, but only 10 are linked, so there is no middle block to split
  // at.
  ASSERT_TRUE(maint_.ReCalcSubIndex(*idx, 0).ok());
  EXPECT_EQ(idx->GetSubIndex(), overstated);
  // Position 5 is past the end of the list, which counts as nothing to do rather than as an error.
  EXPECT_TRUE(maint_.ReCalcSubIndex(*idx, 5).ok());
  // Block 3 lies in the first half, so the walk meets a header of another series before it gets to
  // the middle.
  chain_.At(Off(3))->Id = kId + 1;
  idx->SetSubIndex({{10, Off(1), Off(10), 100, 1050}});
  EXPECT_TRUE(maint_.ReCalcSubIndex(*idx, 0).Is(errs::BaseBlockDataCorrupt));
}

TEST_F(IndexMaintTest, RetentionDropsAFirstSubIndexHeldByTheDroppedValue) {
  // A first sub-index holding just the oldest value of 3 chunks.
  BlockIndexPtr idx = Store(kId, BlockIndexFields{8, 3, Off(1), Off(8), 100, 300,
                                                  {{3, Off(1), Off(3), 100, 100}, {5, Off(4), Off(8), 200, 300}}});
  // The arguments are rows, blocks, the new first offset and its time; the result is the new block
  // count, 8 - 3 = 5. The first sub-index held just those 3 blocks, so it goes entirely.
  EXPECT_EQ(maint_.DropFirst(*idx, 1, 3, Off(4), 200), 5);
  EXPECT_EQ(idx->Snapshot(), (BlockIndexFields{5, 2, Off(4), Off(8), 200, 300, {{5, Off(4), Off(8), 200, 300}}}));
  // Otherwise S and Min follow the new first block.
  EXPECT_EQ(maint_.DropFirst(*idx, 1, 1, Off(5), 250), 4);
  EXPECT_EQ(idx->GetSubIndex(), (std::vector<BlockSubIndexT>{{4, Off(5), Off(8), 250, 300}}));
}

// Counts an older file left short (splits there counted no block): a run
// keeps its blocks while any remain, so the first still starts at the
// chain's first block.
TEST_F(IndexMaintTest, ARunWhoseCountIsShortKeepsTheBlocksItStillHolds) {
  chain_.Rows(kId, 8);
  const BlockSubIndexT last{4, Off(5), Off(8), 500, 850};
  // A block inside the first run, whose count says one.
  BlockIndexPtr idx = Store(kId, BlockIndexFields{8, 80, Off(1), Off(8), 100, 850, {{1, Off(1), Off(4), 100, 450}, last}});
  ASSERT_TRUE(maint_.DelIndex(Block(2), false).ok());
  // Plain subtraction would give 0 and erase the entry, although blocks 1 and 4 at its two ends
  // remain; those two blocks set the count to 2.
  EXPECT_EQ(idx->GetSubIndex(), (std::vector<BlockSubIndexT>{{2, Off(1), Off(4), 100, 450}, last}));
  // Retention's drop of the first block of such a run.
  idx = Store(kId, BlockIndexFields{8, 80, Off(1), Off(8), 100, 850, {{1, Off(1), Off(4), 100, 450}, last}});
  EXPECT_EQ(maint_.DropFirst(*idx, 10, 1, Off(2), 200), 7);
  // Here the count is kept at 1, and the entry still moves its start to block 2.
  EXPECT_EQ(idx->GetSubIndex(), (std::vector<BlockSubIndexT>{{1, Off(2), Off(4), 200, 450}, last}));
}

TEST_F(IndexMaintTest, CountsFromADamagedIndexSaturate) {
  chain_.Rows(kId, 3);
  BlockIndexFields f = chain_.IndexOf(3, 4);
  // The two time limits serve as extreme counts: adding a block must leave Count at the top
  // instead of wrapping round.
  f.Count = kMaxTime;
  f.RowCount = kMinTime;
  f.subIndex[0].Count = kMaxTime;
  BlockIndexPtr idx = Store(kId, f);
  maint_.AddNewIndex(*chain_.Put(4, kId, 400, 450, 10));
  EXPECT_EQ(idx->GetCount(), kMaxTime);
  ASSERT_TRUE(maint_.DelIndex(Block(2), false).ok());
  // Block 4 brought 10 rows and block 2 took 10 away, so RowCount is back at its starting value.
  EXPECT_EQ(idx->GetRowCount(), kMinTime);
  chain_.Link({1, 2, 3, 4});
  IndexCacheT cache(0);
  BlockSearch search(chain_.Fn(), &cache, chain_.BlockSize());
  // Time 340 falls in block 3, which spans 300 to 350; the search has to find it although Count is
  // far above the blocks that exist.
  EXPECT_EQ(*search.GetIndexBlockByTime(idx.get(), 340, {}), Off(3));
}

}  // namespace
}  // namespace vel::engine
