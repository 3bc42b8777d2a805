#include "engine/chains/ooo_insert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "engine/testing/blocks_testing.h"

namespace vel::engine {
namespace {

using testing::RawHeader;

constexpr int64_t kRows = 4;
constexpr int64_t kBS = BlockSizeOf(kRows);
constexpr int64_t Off(int64_t k) { return k * kBS; }
constexpr int64_t kId = 7;
constexpr int64_t kOther = 8;

// Passes everything to the real file system; once armed, fails the nth
// write from then on (of any size) without writing anything.
class NthWriteFS : public FS {
 public:
  explicit NthWriteFS(std::shared_ptr<FS> inner) : inner_(std::move(inner)) {}
  Error Close() override { return inner_->Close(); }
  Error Init(const BaseInterface& bi) override { return inner_->Init(bi); }
  IoResult ReadAt(std::span<uint8_t> p, int64_t off) override { return inner_->ReadAt(p, off); }
  Result<int64_t> Seek(int64_t off, int origin) override { return inner_->Seek(off, origin); }
  Result<int64_t> Stat() override { return inner_->Stat(); }
  Error Truncate(int64_t size) override { return inner_->Truncate(size); }
  IoResult WriteAt(std::span<const uint8_t> p, int64_t off) override {
    if (afterWrite) {
      IoResult r = inner_->WriteAt(p, off);
      afterWrite();
      return r;
    }
    if (failAt > 0 && ++writes == failAt) {
      failAt = 0;
      fired = true;
      return {0, Error::Errno(err, "write")};
    }
    return inner_->WriteAt(p, off);
  }
  Error Sync() override { return inner_->Sync(); }
  void Arm(int n, int errnum) {
    writes = 0;
    failAt = n;
    err = errnum;
    fired = false;
  }

  // Called after every write while set: what a crash at that moment
  // leaves.
  std::function<void()> afterWrite;
  int writes = 0;
  int failAt = 0;
  int err = EIO;
  bool fired = false;

 private:
  std::shared_ptr<FS> inner_;
};

// A base of 4 rows per block holding rows series 7 (and 8), with the rows
// series 7 should hold: time -> (first value byte, last quality byte).
class Series {
 public:
  explicit Series(int64_t cacheSize = 0) : cache_(cacheSize) {
    f.files.Info();
    f.series.classes = {{kId, 0}, {kOther, 0}};
    Open();
  }

  void Open() {
    BlocksOptions opt;
    opt.readCacheSize = cache_;
    opt.openFs = [this](BaseInterface& bi) -> Result<std::shared_ptr<FS>> {
      Result<std::shared_ptr<FS>> r = bi.OpenFile();
      if (!r) return r;
      fs = std::make_shared<NthWriteFS>(*r);
      return std::shared_ptr<FS>(fs);
    };
    f.store.reset();
    f.store = std::make_unique<BlocksT>(std::move(opt));
    f.store->SetBlockSize(kRows);
    f.store->SetSizeLimit(int64_t{1} << 40);
    ASSERT_FALSE(f.store->Open(f.base, f.series));
  }
  void CloseAndReopen() {
    ASSERT_FALSE(f.store->Close());
    Open();
  }

  // n rows at t0, t0 + step, ... through the write block, as appends go.
  void Append(int64_t t0, int64_t step, int64_t n, int64_t id = kId) {
    for (int64_t i = 0; i < n; ++i) {
      const int64_t t = t0 + i * step;
      testing::Append(*f.store, id, t, 1);
      if (id == kId) model[t] = {static_cast<uint8_t>(t), 0};
    }
  }
  // 0, 10, ... 110 in three full blocks at 1, 2, 3; the write block at 4
  // holds 120.
  void Chain() { Append(0, 10, 13); }

  // The insert as the row write makes it: block-file lock and write block
  // held, RowCount kept.
  Result<InsertResult> Ins(int64_t t, const Deadline& ctx = {}, RowBlockPtr from = nullptr, int64_t id = kId) {
    std::lock_guard lk(f.store->File().blockDBMutex);
    RowBlockPtr wb = f.store->WriteBlocks().Load(id);
    std::optional<BlockGuard> g;
    if (wb) g.emplace(*wb);
    ++stamp_;
    const RowT row = Row(t, stamp_);
    Result<InsertResult> r = InsertOutOfOrder(*f.store, from ? from : wb, id, row, ctx, useHints ? &hints : nullptr);
    if (r && r->mode == 0) f.store->Index().Load(id)->Change()->RowCount += 1;
    if (r) model[t] = {stamp_, stamp_};
    return r;
  }
  static RowT Row(int64_t t, uint8_t v) {
    RowT row;
    row.Time = t;
    row.Val[0] = v;
    row.Q = {1, 2, 3, v};
    return row;
  }
  // A run of rows as the row write hands it over, under the same locks.
  RunInsertResult InsRun(std::span<const RowT> rows) {
    std::lock_guard lk(f.store->File().blockDBMutex);
    RowBlockPtr wb = f.store->WriteBlocks().Load(kId);
    std::optional<BlockGuard> g;
    if (wb) g.emplace(*wb);
    RunInsertResult r = InsertRunOutOfOrder(*f.store, wb, kId, rows, {}, useHints ? &hints : nullptr);
    if (r.added) f.store->Index().Load(kId)->Change()->RowCount += r.added;
    for (size_t i = 0; i < r.placed; ++i) model[rows[i].Time] = {rows[i].Val[0], rows[i].Q[3]};
    return r;
  }
  // The times in the file along the next links from block first: what a
  // crash at this moment leaves.
  std::vector<int64_t> OnDisk(int64_t first) {
    std::vector<int64_t> times;
    for (int64_t off = first, steps = 0; off != -1 && steps < 100; ++steps) {
      const RawHeader h = f.files.Header(off);
      if (h.del != 0 || h.id != kId) {
        ADD_FAILURE() << "chain reaches block " << off;
        break;
      }
      const std::vector<uint8_t> rows = f.files.Bytes(off + kHeaderSize, h.offset * kRowSize);
      for (int64_t i = 0; i < h.offset; ++i)
        times.push_back(static_cast<int64_t>(LoadBE64(rows.data() + i * kRowSize)));
      off = h.next;
    }
    return times;
  }
  // The rows of the chain's blocks as the file holds them, block by block.
  std::vector<std::vector<uint8_t>> FileRows() {
    std::vector<std::vector<uint8_t>> out;
    for (int64_t off : Check()) {
      const RawHeader h = f.files.Header(off);
      out.push_back(f.files.Bytes(off, kHeaderSize + h.offset * kRowSize));
    }
    return out;
  }

  BlockIndexFields Idx() { return f.store->Index().Load(kId)->Snapshot(); }
  RowBlockPtr Block(int64_t off) {
    Result<RowBlockPtr> b = f.store->GetBlockFullData(off, kId);
    EXPECT_TRUE(b.ok()) << b.error().Text();
    return b ? *b : nullptr;
  }
  std::vector<int64_t> Times(int64_t off) {
    std::vector<int64_t> out;
    if (RowBlockPtr b = Block(off)) {
      std::shared_ptr<RowBlockT> s = b->Snapshot();
      for (int64_t i = 0; i < s->Offset; ++i) out.push_back(s->Rows[static_cast<size_t>(i)].Time);
    }
    return out;
  }

  // Walks the series from its first block through the store: every block
  // of the series, linked both ways in memory and on disk, spans its rows;
  // the rows ascend and are those of the model (exact), or some of them (a
  // base that recycled blocks); the index agrees with the chain.
  std::vector<int64_t> Check(bool exact = true) {
    const BlockIndexFields idx = Idx();
    std::vector<int64_t> chain;
    std::vector<std::pair<int64_t, std::pair<uint8_t, uint8_t>>> rows;
    int64_t prev = -1;
    for (int64_t off = idx.S; off != -1;) {
      if (chain.size() > 5000) {
        ADD_FAILURE() << "the chain loops";
        break;
      }
      RowBlockPtr b = Block(off);
      if (!b) break;
      const std::shared_ptr<RowBlockT> s = b->Snapshot();
      const RawHeader h = f.files.Header(off);
      EXPECT_EQ(s->Id, kId) << off;
      EXPECT_EQ(s->Delete, 0) << off;
      EXPECT_EQ(s->PreviewBlock, prev) << "back link of " << off;
      EXPECT_EQ(h.prev, prev) << "back link on disk of " << off;
      EXPECT_EQ(h.next, s->NextBlock) << "next link on disk of " << off;
      EXPECT_EQ(h.id, kId) << off;
      EXPECT_EQ(h.del, 0) << off;
      if (s->Offset > 0) {
        EXPECT_EQ(s->Min, s->Rows[0].Time) << off;
        EXPECT_EQ(s->Max, s->Rows[static_cast<size_t>(s->Offset - 1)].Time) << off;
      }
      for (int64_t i = 0; i < s->Offset; ++i) {
        const RowT& r = s->Rows[static_cast<size_t>(i)];
        if (!rows.empty()) {
          EXPECT_LT(rows.back().first, r.Time) << "order at " << off;
        }
        rows.push_back({r.Time, {r.Val[0], r.Q[3]}});
      }
      chain.push_back(off);
      prev = off;
      off = s->NextBlock;
    }
    EXPECT_EQ(chain.empty() ? -1 : chain.back(), idx.E);
    EXPECT_EQ(static_cast<int64_t>(chain.size()), idx.Count);
    EXPECT_EQ(static_cast<int64_t>(rows.size()), idx.RowCount);
    if (!rows.empty()) {
      EXPECT_EQ(idx.Min, rows.front().first);
      EXPECT_EQ(idx.Max, rows.back().first);
    }
    if (exact) {
      EXPECT_EQ(rows, (std::vector<std::pair<int64_t, std::pair<uint8_t, uint8_t>>>(model.begin(), model.end())));
    } else {
      for (const auto& r : rows) {
        auto it = model.find(r.first);
        EXPECT_TRUE(it != model.end() && it->second == r.second) << "row " << r.first << " never written";
      }
    }
    // Sub-indexes: runs of the chain in chain order, from S to E.
    auto pos = [&](int64_t off) { return std::find(chain.begin(), chain.end(), off) - chain.begin(); };
    EXPECT_FALSE(idx.subIndex.empty());
    int64_t after = -1, blocks = 0;
    for (const BlockSubIndexT& sub : idx.subIndex) {
      const auto s = pos(sub.S), e = pos(sub.E);
      EXPECT_LT(e, static_cast<int64_t>(chain.size())) << "sub-index end " << sub.E;
      EXPECT_LE(s, e);
      EXPECT_GT(s, after);
      after = e;
      blocks += sub.Count;
    }
    if (!idx.subIndex.empty()) {
      EXPECT_EQ(idx.subIndex.front().S, idx.S);
      EXPECT_EQ(idx.subIndex.back().E, idx.E);
    }
    EXPECT_EQ(blocks, idx.Count);
    return chain;
  }

  testing::StoreFixture f;
  std::shared_ptr<NthWriteFS> fs;
  InsertHints hints;
  bool useHints = true;
  std::map<int64_t, std::pair<uint8_t, uint8_t>> model;

 private:
  int64_t cache_;
  uint8_t stamp_ = 0x80;
};

// Default block cache (changed blocks wait in it) and a cache of one block
// (every walk evicts, so changed blocks are written at once).
class OooInsert : public ::testing::TestWithParam<int64_t> {};
INSTANTIATE_TEST_SUITE_P(Caches, OooInsert, ::testing::Values(0, 1));

TEST_P(OooInsert, SplitsFullBlocksAndFillsBlocksWithRoom) {
  Series s(GetParam());
  s.Chain();
  struct Step {
    int64_t t;
    int64_t block;  // offset of the block handed back
    std::vector<int64_t> chain;
  } steps[] = {
      // Inside a full block: 50..70 move to a new block after it.
      {45, Off(2), {Off(1), Off(2), Off(5), Off(3), Off(4)}},
      {46, Off(2), {Off(1), Off(2), Off(5), Off(3), Off(4)}},
      {47, Off(2), {Off(1), Off(2), Off(5), Off(3), Off(4)}},
      // Between a full block and one with room: to the start of the second.
      {49, Off(5), {Off(1), Off(2), Off(5), Off(3), Off(4)}},
      // Between two full blocks: a one-row block.
      {75, Off(6), {Off(1), Off(2), Off(5), Off(6), Off(3), Off(4)}},
      // Between a block with room and a full one: the end of the first.
      {77, Off(6), {Off(1), Off(2), Off(5), Off(6), Off(3), Off(4)}},
      {76, Off(6), {Off(1), Off(2), Off(5), Off(6), Off(3), Off(4)}},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.t);
    Result<InsertResult> r = s.Ins(st.t);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->mode, 0);
    EXPECT_EQ(r->block->BlockOffset, st.block);
    EXPECT_EQ(s.Check(), st.chain);
  }
  EXPECT_EQ(s.Times(Off(2)), (std::vector<int64_t>{40, 45, 46, 47}));
  EXPECT_EQ(s.Times(Off(5)), (std::vector<int64_t>{49, 50, 60, 70}));
  EXPECT_EQ(s.Times(Off(6)), (std::vector<int64_t>{75, 76, 77}));
  // The new blocks are linked both ways in the file.
  EXPECT_EQ(s.f.files.Header(Off(2)).next, Off(5));
  const RawHeader x = s.f.files.Header(Off(5));
  EXPECT_EQ(x.prev, Off(2));
  EXPECT_EQ(x.next, Off(6));
  EXPECT_EQ(s.f.files.Header(Off(3)).prev, Off(6));
  // The split and the row between two blocks count their new blocks in
  // the only sub-index.
  EXPECT_EQ(s.Idx().subIndex.size(), 1u);
  EXPECT_EQ(s.Idx().subIndex[0].Count, 6);

  s.CloseAndReopen();
  s.Check();
}

// A run goes where its rows one by one would go: the same chain, blocks,
// index, file bytes (after a close) and per-row results, and the same row
// fails.
TEST_P(OooInsert, ARunLandsAsItsRowsOneByOne) {
  struct Case {
    const char* what;
    std::vector<int64_t> times;
    size_t placed;
  } cases[] = {
      {"back-filled through full blocks", {41, 43, 45, 47, 49, 51, 53, 55, 57, 59, 61, 63, 65}, 13},
      {"same times among new ones", {40, 41, 50, 51, 52, 60, 70, 71}, 8},
      {"gap rows after a split", {45, 72, 73, 74, 75, 76, 77}, 7},
      {"not in time order", {55, 53, 57, 57, 56, 58}, 6},
      {"into and before the first block", {-5, -3, 1, 2, 3, 4, 11}, 7},
      {"a row past the chain stops the run", {45, 47, 1000, 49}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Series one(GetParam()), run(GetParam());
    one.Chain();
    run.Chain();
    std::vector<RowT> rows;
    for (size_t i = 0; i < c.times.size(); ++i) rows.push_back(Series::Row(c.times[i], static_cast<uint8_t>(i + 1)));
    size_t placed = 0;
    int64_t added = 0;
    Error failed;
    for (const RowT& row : rows) {
      std::lock_guard lk(one.f.store->File().blockDBMutex);
      RowBlockPtr wb = one.f.store->WriteBlocks().Load(kId);
      BlockGuard g(*wb);
      Result<InsertResult> r = InsertOutOfOrder(*one.f.store, wb, kId, row, {}, &one.hints);
      if (!r) {
        failed = r.error();
        break;
      }
      ++placed;
      if (r->mode == 0) {
        ++added;
        one.f.store->Index().Load(kId)->Change()->RowCount += 1;
      }
      one.model[row.Time] = {row.Val[0], row.Q[3]};
    }
    const RunInsertResult r = run.InsRun(rows);
    EXPECT_EQ(placed, c.placed);
    EXPECT_EQ(r.placed, placed);
    EXPECT_EQ(r.added, added);
    EXPECT_EQ(r.err.Text(), failed.Text());
    EXPECT_EQ(run.model, one.model);
    EXPECT_EQ(run.Check(), one.Check());
    EXPECT_EQ(run.Idx(), one.Idx());
    one.CloseAndReopen();
    run.CloseAndReopen();
    EXPECT_EQ(run.FileRows(), one.FileRows());
    EXPECT_EQ(run.Idx(), one.Idx());
  }
}

TEST_P(OooInsert, ASameTimeRowTakesTheNewValueAndQuality) {
  Series s(GetParam());
  s.Chain();
  ASSERT_TRUE(s.Ins(45).ok());  // a block with room at 2
  for (int64_t t : {0, 30, 40, 45, 60, 110}) {
    SCOPED_TRACE(t);
    const int64_t rows = s.Idx().RowCount;
    Result<InsertResult> r = s.Ins(t);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->mode, 1);
    EXPECT_EQ(s.Idx().RowCount, rows);
    s.Check();
  }
  s.CloseAndReopen();
  s.Check();
}

TEST_P(OooInsert, RowsBeforeTheFirstRow) {
  Series s(GetParam());
  s.Chain();
  s.f.store->FirstBlocks().Store(kId, FirstBlockInfoT{0, 30, Off(1)});
  // Inside the full first block of a base that can grow: a split.
  ASSERT_TRUE(s.Ins(5).ok());
  EXPECT_EQ(s.Times(Off(1)), (std::vector<int64_t>{0, 5}));
  EXPECT_FALSE(s.f.store->FirstBlocks().Load(kId));

  // Older than every row, with room in the first block: at its front.
  s.f.store->FirstBlocks().Store(kId, FirstBlockInfoT{0, 5, Off(1)});
  ASSERT_TRUE(s.Ins(-5).ok());
  EXPECT_FALSE(s.f.store->FirstBlocks().Load(kId));
  ASSERT_TRUE(s.Ins(-6).ok());
  EXPECT_EQ(s.Times(Off(1)), (std::vector<int64_t>{-6, -5, 0, 5}));
  EXPECT_EQ(s.Idx().Min, -6);
  EXPECT_EQ(s.Idx().subIndex[0].Min, -6);

  // The first block full: a one-row block before it becomes the first.
  s.f.store->FirstBlocks().Store(kId, FirstBlockInfoT{-6, 5, Off(1)});
  Result<InsertResult> r = s.Ins(-10);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->mode, 0);
  EXPECT_EQ(s.Check(), (std::vector<int64_t>{Off(6), Off(1), Off(5), Off(2), Off(3), Off(4)}));
  const BlockIndexFields idx = s.Idx();
  EXPECT_EQ(idx.S, Off(6));
  EXPECT_EQ(idx.subIndex[0].S, Off(6));
  EXPECT_EQ(idx.subIndex[0].Min, -10);
  EXPECT_EQ(idx.subIndex[0].Count, 6);  // the split's block and the new first block
  EXPECT_EQ(s.f.files.Header(Off(6)).prev, -1);
  EXPECT_EQ(s.f.files.Header(Off(1)).prev, Off(6));
  EXPECT_FALSE(s.f.store->FirstBlocks().Load(kId));

  s.CloseAndReopen();
  s.Check();
}

TEST_P(OooInsert, AtTheSizeLimitANewBlockNeverLinksToARecycledNeighbour) {
  Series s(GetParam());
  s.Chain();
  s.Append(0, 1, 9, kOther);  // series 8: 5, 6, 7 (write block)
  s.f.store->SetSizeLimit(s.f.files.Size() + kBS);
  const int64_t size = s.f.files.Size();

  // Older than the first row: refused, nothing changes.
  Result<InsertResult> r = s.Ins(-1);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(errs::DataInsertDataOutDiapason));
  s.Check();

  // Inside the full first block: its oldest row gives way.
  const int64_t rows = s.Idx().RowCount;
  r = s.Ins(15);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->mode, 1);
  s.model.erase(0);
  EXPECT_EQ(s.Times(Off(1)), (std::vector<int64_t>{10, 15, 20, 30}));
  EXPECT_EQ(s.Idx().RowCount, rows);
  EXPECT_EQ(s.Idx().Min, 10);
  EXPECT_EQ(s.Idx().subIndex[0].Min, 10);
  s.Check();

  // Between the full first block and its full next one: the new block's
  // offset is the recycled first block's, and it becomes the first block
  // itself instead of linking to what was freed.
  r = s.Ins(35);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  for (int64_t t : {10, 15, 20, 30}) s.model.erase(t);
  EXPECT_EQ(s.Check(), (std::vector<int64_t>{Off(1), Off(2), Off(3), Off(4)}));
  EXPECT_EQ(s.Times(Off(1)), (std::vector<int64_t>{35}));
  EXPECT_EQ(s.f.files.Header(Off(1)).next, Off(2));
  EXPECT_EQ(s.f.files.Header(Off(2)).prev, Off(1));

  // A split at the limit: the recycled first block is the split block's
  // previous one, whose link must not survive in it.
  r = s.Ins(65);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  s.model.erase(35);
  EXPECT_EQ(s.Check(), (std::vector<int64_t>{Off(2), Off(1), Off(3), Off(4)}));
  EXPECT_EQ(s.Times(Off(2)), (std::vector<int64_t>{40, 50, 60, 65}));
  EXPECT_EQ(s.f.files.Size(), size);

  // With a freed block waiting, the base can still place an older row.
  Result<RowBlockPtr> first8 = s.f.store->GetBlockInfoByOffset(s.f.store->Index().Load(kOther)->GetS(), kOther);
  ASSERT_TRUE(first8.ok());
  ASSERT_FALSE(s.f.store->DelLastBlock(*first8, *s.f.store->Index().Load(kOther)));
  const int64_t freed = (*first8)->BlockOffset;
  r = s.Ins(-100);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(s.Idx().S, freed);
  s.Check();
  EXPECT_EQ(s.f.files.Size(), size);

  s.CloseAndReopen();
  s.Check();
}

TEST(OooInsertHints, AHintAtAFreedOrReusedBlockIsPassedOver) {
  Series s;
  s.Chain();
  s.Append(0, 1, 6, kOther);  // series 8: 0..3 at 5, its write block at 6
  ASSERT_TRUE(s.Ins(5).ok());  // lands in the first block: the hint
  ASSERT_EQ(s.hints.Get(kId), Off(1));
  auto dropFirst = [&](int64_t id) {
    BlockIndexPtr idx = s.f.store->Index().Load(id);
    Result<RowBlockPtr> first = s.f.store->GetBlockInfoByOffset(idx->GetS(), id);
    ASSERT_TRUE(first.ok());
    ASSERT_FALSE(s.f.store->DelLastBlock(*first, *idx));
  };
  dropFirst(kId);  // retention frees it
  s.model.erase(0);
  s.model.erase(5);
  ASSERT_TRUE(s.Ins(15).ok()) << "a hint at a freed block";
  s.Check();

  ASSERT_TRUE(s.Ins(12).ok());
  const int64_t hinted = *s.hints.Get(kId);
  dropFirst(kId);
  for (int64_t t : {10, 12}) s.model.erase(t);
  s.Append(6, 1, 3, kOther);  // series 8 rolls over into the freed block
  ASSERT_EQ(s.f.store->WriteBlocks().Load(kOther)->BlockOffset, hinted);
  s.Append(40, 10, 4, kOther);  // and on past it, its span taking 45
  ASSERT_NE(s.f.files.Header(hinted).next, -1);
  ASSERT_TRUE(s.Ins(45).ok()) << "a hint at another series' block";
  s.Check();
}

// The directory of block start times is a hint like the insert hints:
// whatever a stale entry names, the row lands in its place and the entry
// goes or is put right.
TEST(OooInsertDirectory, AStaleEntryIsPassedOver) {
  struct Case {
    const char* name;
    int64_t min;  // the entry planted for series 7
    int64_t off;
  };
  // Series 7: 0..110 in blocks 1-3 (block 1 freed below), write block 4;
  // series 8: 0..3 at 5, its write block at 6.
  const Case cases[] = {
      {"a block of another series", 80, Off(5)},
      {"the series' write block", 85, Off(4)},
      {"a freed block", 70, Off(1)},
      {"a min the block does not have", 85, Off(2)},
      {"an offset that is no block's", 75, Off(2) + 1},
      {"past the end of the file", 85, Off(40)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Series s;
    s.useHints = false;
    s.Chain();
    s.Append(0, 1, 6, kOther);
    BlockIndexPtr idx = s.f.store->Index().Load(kId);
    Result<RowBlockPtr> first = s.f.store->GetBlockInfoByOffset(idx->GetS(), kId);
    ASSERT_TRUE(first.ok());
    ASSERT_FALSE(s.f.store->DelLastBlock(*first, *idx));
    for (int64_t t : {0, 10, 20, 30}) s.model.erase(t);
    ChainDirectory& d = s.f.store->Directory();
    d.Forget(kId);
    d.Add(kId, c.min, c.off);
    ASSERT_TRUE(s.Ins(95).ok());
    s.Check();
    const std::optional<ChainDirectory::Entry> e = d.Floor(kId, 95);
    ASSERT_TRUE(e.has_value());
    EXPECT_NE(e->off, c.off == Off(2) ? -1 : c.off);
    Result<BlockHeaderView> h = s.f.store->PeekHeader(e->off, kId);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->Id, kId);
    EXPECT_EQ(h->Min, e->min);
  }
}

TEST(OooInsertSubIndex, AFullSubIndexSplitsInHalvesAndAGapGetsItsOwn) {
  Series s;
  s.Append(0, 10, 998 * kRows + 1);  // 998 full blocks and the write block: one sub-index of 999
  ASSERT_EQ(s.Idx().subIndex.size(), 1u);
  ASSERT_EQ(s.Idx().subIndex[0].Count, 999);
  const int64_t w = Off(999), x = Off(1000);

  // Between blocks 1 and 2: the sub-index reaches 1000 blocks.
  ASSERT_TRUE(s.Ins(35).ok());
  // 500 blocks from the first: 1, the new one, 2 ... 499.
  std::vector<BlockSubIndexT> want{{500, Off(1), Off(499), 0, 498 * 40 + 30},
                                   {500, Off(500), w, 499 * 40, 998 * 40}};
  EXPECT_EQ(s.Idx().subIndex, want);
  EXPECT_EQ(s.Times(x), (std::vector<int64_t>{35}));

  // Between the last block of the first half and the first of the second.
  const int64_t t = 498 * 40 + 35;
  ASSERT_TRUE(s.Ins(t).ok());
  const int64_t y = Off(1001);
  want.insert(want.begin() + 1, BlockSubIndexT{1, y, y, t, t});
  EXPECT_EQ(s.Idx().subIndex, want);
  s.Check();
}

// Every write of a split failing in turn: the row is placed or the error
// returned, and either way every row stays, in a chain that reads.
TEST_P(OooInsert, AFailedWriteDuringASplitLosesNoRow) {
  bool fired = true;
  for (int n = 1; fired; ++n) {
    SCOPED_TRACE(n);
    Series s(GetParam());
    s.Chain();
    const std::map<int64_t, std::pair<uint8_t, uint8_t>> before = s.model;
    s.fs->Arm(n, EIO);
    Result<InsertResult> r = s.Ins(45);
    fired = s.fs->fired;
    s.fs->Arm(0, 0);
    if (fired) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().ErrnoValue(), EIO);
      EXPECT_EQ(s.model, before);
      EXPECT_EQ(s.Check(), (std::vector<int64_t>{Off(1), Off(2), Off(3), Off(4)}));
      EXPECT_EQ(s.f.store->Freed().Len(), 1);  // the new block, freed again
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_GE(n, 3);  // the new block, two links
    }
    s.CloseAndReopen();
    s.Check();
    // Once the file behaves, the same row goes in.
    ASSERT_TRUE(s.Ins(45).ok());
    s.Check();
  }
}

// A crash after any write of a split leaves a file whose chain, read from
// the first block by its next links, holds every row once and in order:
// the rows from before, with or without the new one.
TEST_P(OooInsert, ASplitLeavesTheFileConsistentAfterEveryWrite) {
  Series s(GetParam());
  s.Chain();
  const int64_t first = s.Idx().S;
  auto onDisk = [&] { return s.OnDisk(first); };
  const std::vector<int64_t> before = onDisk();  // the write block's row is not there yet
  std::vector<int64_t> after = before;
  after.insert(std::upper_bound(after.begin(), after.end(), 45), 45);
  int writes = 0;
  s.fs->afterWrite = [&] {
    ++writes;
    const std::vector<int64_t> t = onDisk();
    EXPECT_TRUE(t == before || t == after) << "after write " << writes << ": " << ::testing::PrintToString(t);
  };
  Result<InsertResult> r = s.Ins(45);
  s.fs->afterWrite = nullptr;
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_GE(writes, 3);
  EXPECT_EQ(onDisk(), after) << "without a close";
  s.Check();
}

// The same for a run whose rows split blocks on the way: after any write
// the file holds every row from before once and in order, and only rows of
// the run besides.
TEST_P(OooInsert, ARunLeavesTheFileConsistentAfterEveryWrite) {
  Series s(GetParam());
  s.Chain();
  const int64_t first = s.Idx().S;
  auto onDisk = [&] { return s.OnDisk(first); };
  const std::vector<int64_t> before = onDisk();
  std::vector<RowT> rows;
  std::vector<int64_t> runTimes;
  for (int64_t t = 41; t < 100; t += 3) {
    rows.push_back(Series::Row(t, 9));
    runTimes.push_back(t);
  }
  int writes = 0;
  s.fs->afterWrite = [&] {
    ++writes;
    const std::vector<int64_t> t = onDisk();
    EXPECT_TRUE(std::is_sorted(t.begin(), t.end()) && std::adjacent_find(t.begin(), t.end()) == t.end())
        << "after write " << writes << ": " << ::testing::PrintToString(t);
    std::vector<int64_t> old, extra;
    for (int64_t x : t) (std::binary_search(before.begin(), before.end(), x) ? old : extra).push_back(x);
    EXPECT_EQ(old, before) << "after write " << writes;
    for (int64_t x : extra) EXPECT_TRUE(std::binary_search(runTimes.begin(), runTimes.end(), x)) << x;
  };
  const RunInsertResult r = s.InsRun(rows);
  s.fs->afterWrite = nullptr;
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.placed, rows.size());
  EXPECT_GE(writes, 6);  // two splits at least
  s.Check();
  s.CloseAndReopen();
  s.Check();
}

TEST_P(OooInsert, AFullDiskThatRecyclesTheSplitBlockLeavesNoSelfLink) {
  Series s(GetParam());
  s.Append(0, 10, 9);  // 0..30 at 1, 40..70 at 2, the write block at 3
  // The new block meets a full disk; its rewrite recycles the series' first
  // block, the very block being split, and takes its offset.
  s.fs->Arm(1, ENOSPC);
  Result<InsertResult> r = s.Ins(5);
  ASSERT_TRUE(s.fs->fired);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->mode, 0);
  EXPECT_EQ(r->block->BlockOffset, Off(1));
  s.model.erase(0);  // the rest of the recycled block
  EXPECT_EQ(s.Check(), (std::vector<int64_t>{Off(1), Off(2), Off(3)}));
  EXPECT_EQ(s.Times(Off(1)), (std::vector<int64_t>{5, 10, 20, 30}));
  EXPECT_TRUE(s.f.store->IsFreeSizeEnd());
  ASSERT_EQ(s.f.base.statuses.size(), 1u);
  EXPECT_EQ(s.f.base.statuses[0].first, BASE_OVERFLOW);
  s.CloseAndReopen();
  s.Check();
}

TEST_P(OooInsert, RandomInsertsKeepEveryRowInOrder) {
  for (const auto& [limit, hints] : {std::pair{false, true}, {false, false}, {true, true}, {true, false}}) {
    SCOPED_TRACE(::testing::Message() << "limit " << limit << " hints " << hints);
    Series s(GetParam());
    s.useHints = hints;
    s.Append(0, 1000, 60 * kRows + 1);
    if (limit) s.f.store->SetSizeLimit(s.f.files.Size() + kBS);
    std::mt19937_64 rng(limit ? 11 : 7);
    int64_t t = 0;
    for (int i = 0; i < 600; ++i) {
      // Runs of back-filled rows in time order, existing times, anywhere.
      const uint64_t k = rng() % 4;
      if (k < 2 && t < 238000) {
        t += static_cast<int64_t>(rng() % 300) + 1;
      } else if (k == 2) {
        t = static_cast<int64_t>(rng() % 240) * 1000;
      } else {
        t = static_cast<int64_t>(rng() % 245000) - 5000;
      }
      Result<InsertResult> r = s.Ins(t);
      if (!r.ok()) {
        // Only a base that cannot grow refuses, and only rows older than all.
        ASSERT_TRUE(limit && r.error().Is(errs::DataInsertDataOutDiapason)) << t << " " << r.error().Text();
        EXPECT_LT(t, s.Idx().Min);
      }
    }
    s.Check(!limit);
    s.CloseAndReopen();
    s.Check(!limit);
  }
}

TEST(OooInsertErrors, StopWithoutChangingTheSeries) {
  Series s;
  s.Chain();
  s.Append(0, 1, 5, kOther);  // series 8: 0..3 at 5, its write block at 6
  // Block 1's next link names series 8's block, as a torn link would.
  ASSERT_FALSE(WriteField64(s.f.files.fs(), Off(1) + kNextBlockPos, Off(5)));
  if (CacheHit h = s.f.store->Cache().Get(Off(1))) h.holder->Free();
  s.f.store->IndexCache().Remove(Off(1));
  RowBlockPtr b1 = s.Block(Off(1));
  ASSERT_TRUE(b1);
  // The appends listed their blocks in the chain directory, which would
  // spare the inserts below the walk these cases stop in.
  s.f.store->Directory().Forget(kId);

  struct Case {
    const char* what;
    int64_t t;
    Deadline ctx;
    RowBlockPtr from;
    int64_t id;
    Error want;
  } cases[] = {
      {"a block of another series", 45, {}, b1, kId, errs::DataInvalidTimeBlockId},
      {"a series without index", 45, {}, nullptr, 9, errs::DataInvalidTimeBlockId},
      {"the search out of time", 95, Deadline::After(std::chrono::seconds(-1)), nullptr, kId, errs::DataTimeout},
      {"past the end of the chain", 1000, {}, s.Block(Off(2)), kId, ErrInvalidTimeIndex},
  };
  const int64_t size = s.f.files.Size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<InsertResult> r = s.Ins(c.t, c.ctx, c.from, c.id);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.want.Text());
  }
  EXPECT_EQ(s.f.files.Size(), size);
  EXPECT_EQ(s.Idx().RowCount, 13);
  EXPECT_EQ(s.Times(Off(2)), (std::vector<int64_t>{40, 50, 60, 70}));
}

}  // namespace
}  // namespace vel::engine
