/*
 * Checks the block cache against a fake block file that records each write, so the tests can
 * compare order, offsets and exact bytes. MakeBlock builds blocks whose contents follow from their
 * number, and HeaderHex and RowHex spell out the same bytes without the cache's encoder. The
 * single-thread tests cover eviction order, replacement, invalid holders, flushing and write
 * failures; the last test runs readers, an invalidator and a changer at once, then checks the
 * blocks read and the bytes written.
 */
#include "engine/blocks/block_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "common/config.h"
#include "common/errors.h"
#include "engine/testing/side_file_testing.h"
#include "support/scratch.h"

namespace vel::engine {
namespace {

using testing::Hex;
using testing::Hex64;

constexpr int64_t kRows = 4;  // rows per block: 130-byte blocks
// A 50-byte header and four 20-byte rows make the 130 bytes.
constexpr int64_t kBlock = BlockSizeOf(kRows);

// The block file as the cache sees it: the bytes of every write, in order,
// and an error to answer the next writes with.
struct FakeFile {
  std::mutex mu;
  std::vector<std::pair<int64_t, std::string>> writes;
  std::vector<Error> failures;  // consumed front first

  BlockWriteFn Writer() {
    return [this](std::span<const uint8_t> bytes, int64_t offset) -> Error {
      std::lock_guard lk(mu);
      // A queued failure answers one write, and that write is not recorded, so writes lists only
      // the successful ones.
      if (!failures.empty()) {
        Error e = failures.front();
        failures.erase(failures.begin());
        return e;
      }
      writes.emplace_back(offset, std::string(bytes.begin(), bytes.end()));
      return {};
    };
  }
  std::vector<int64_t> Offsets() {
    std::lock_guard lk(mu);
    std::vector<int64_t> out;
    for (auto& w : writes) out.push_back(w.first);
    return out;
  }
};

// Block n of a series: rows times n * 1000 + i, value bytes i, Id 7.
RowBlockPtr MakeBlock(int64_t n, int64_t rows, bool full, bool changed) {
  auto b = std::make_shared<RowBlockT>();
  b->Size = kRows;
  b->BlockOffset = n * kBlock;
  b->PreviewBlock = (n - 1) * kBlock;
  // Neighbours are one block size apart: block 2 lies at 260 and points to 130 and 390.
  b->NextBlock = (n + 1) * kBlock;
  b->Id = 7;
  b->Offset = rows;
  b->Min = n * 1000;
  b->Max = n * 1000 + rows - 1;
  b->IsFull = full;
  b->NeedUpdate = changed;
  // A block that is not full gets no rows, so a write-back of it can carry only the header. A full
  // one has four row slots even when fewer are filled.
  if (full) {
    b->Rows.resize(kRows);
    for (int64_t i = 0; i < rows; ++i) {
      b->Rows[static_cast<size_t>(i)].Time = n * 1000 + i;
      b->Rows[static_cast<size_t>(i)].Val.fill(static_cast<uint8_t>(i));
    }
  }
  return b;
}

// The header of MakeBlock(n, rows, ...) as an independent reading of the
// layout gives it.
std::string HeaderHex(int64_t n, int64_t rows) {
  // For block 2 with three rows the numbers are 130, 390, 2000, 2002, 3 and 7, eight bytes each,
  // then two single bytes: 50 in all.
  return Hex64((n - 1) * kBlock) + Hex64((n + 1) * kBlock) + Hex64(n * 1000) + Hex64(n * 1000 + rows - 1) +
         Hex64(rows) + Hex64(7) + "00" + "00";
}

// Eight bytes of time, eight value bytes all equal to i and four zero bytes: 20 in all.
std::string RowHex(int64_t n, int64_t i) {
  std::string v;
  for (int k = 0; k < 8; ++k) v += Hex(std::string(1, static_cast<char>(i)));
  return Hex64(n * 1000 + i) + v + "00000000";
}

CacheBlockPtr Holder(const RowBlockPtr& b) { return CacheT::GetNewCacheBlockT(b); }

void PutBlocks(CacheT& c, std::initializer_list<int64_t> ns) {
  // These blocks are unmarked, so evicting them writes nothing and the writes a test counts come
  // from its own blocks.
  for (int64_t n : ns) ASSERT_FALSE(c.Put(Holder(MakeBlock(n, 2, false, false)), n * kBlock));
}

std::vector<int64_t> Offs(std::initializer_list<int64_t> ns) {
  std::vector<int64_t> out;
  for (int64_t n : ns) out.push_back(n * kBlock);
  return out;
}

TEST(BlockCacheTest, EvictsTheLeastRecentlyUsedIntoItsSlot) {
  CacheT c(3);
  // Blocks 1, 2 and 3 take slots 0, 1 and 2. The hit on 1 leaves 2 at the back, so block 4 gets
  // slot 1.
  PutBlocks(c, {1, 2, 3});
  EXPECT_EQ(c.Offsets(), Offs({3, 2, 1}));
  ASSERT_TRUE(c.Get(1 * kBlock));
  EXPECT_EQ(c.Offsets(), Offs({1, 3, 2}));
  PutBlocks(c, {4});  // evicts 2, takes its slot 1, at the front
  EXPECT_EQ(c.Offsets(), Offs({4, 1, 3}));
  EXPECT_EQ(c.SlotOf(4 * kBlock), 1);
  EXPECT_EQ(c.SlotOf(2 * kBlock), -1);
  EXPECT_FALSE(c.Get(2 * kBlock));
  // This hit changes 4, 1, 3 into 3, 4, 1, which puts block 1 at the back for the next eviction.
  ASSERT_TRUE(c.Get(3 * kBlock));
  PutBlocks(c, {5});  // evicts 1
  EXPECT_EQ(c.Offsets(), Offs({5, 3, 4}));

  // With one slot the victim is both front and back, so replacing it must leave the links alone.
  CacheT one(1);
  PutBlocks(one, {1, 2});
  EXPECT_EQ(one.Offsets(), Offs({2}));
}

TEST(BlockCacheTest, DefaultCapacityIsAHundred) {
  CacheT c(0);
  EXPECT_EQ(c.Size(), 100);
  EXPECT_EQ(CacheT(-5).Size(), 100);
  EXPECT_EQ(CacheT(int64_t{1} << 60).Size(), kMaxReadCacheSize);
  for (int64_t n = 1; n <= 100; ++n) PutBlocks(c, {n});
  EXPECT_EQ(c.Len(), 100);
  // The hit saves block 1, so the eviction falls on block 2, and block 101 inherits its slot 1.
  ASSERT_TRUE(c.Get(1 * kBlock));
  PutBlocks(c, {101});  // the least recently used is now 2
  EXPECT_EQ(c.Len(), 100);
  EXPECT_FALSE(c.Get(2 * kBlock));
  EXPECT_TRUE(c.Get(1 * kBlock));
  EXPECT_EQ(c.SlotOf(101 * kBlock), 1);
}

TEST(BlockCacheTest, HitHandsOutTheSharedBlock) {
  CacheT c(4);
  auto b = MakeBlock(1, 2, true, false);
  auto h = Holder(b);
  ASSERT_FALSE(c.Put(h, kBlock));
  CacheHit hit = c.Get(kBlock);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit.block, b);
  EXPECT_EQ(hit.holder, h);
  EXPECT_EQ(hit.block->Rows.data(), b->Rows.data());
}

// Write-backs on eviction and on Flush, with the bytes each one writes.
TEST(BlockCacheTest, WriteBackWritesWholeBlocksHeadersOrNothing) {
  // The unused tail: 130 - 50 - 60 leaves 20 bytes, which are 40 hex digits.
  const std::string zeros(static_cast<size_t>(kBlock - kHeaderSize - 3 * kRowSize) * 2, '0');
  struct Case {
    const char* name;
    bool full, changed;
    std::string hex;  // "" = not written
  } cases[] = {
      {"changed rows in memory", true, true, HeaderHex(2, 3) + RowHex(2, 0) + RowHex(2, 1) + RowHex(2, 2) + zeros},
      {"changed header only", false, true, HeaderHex(2, 3)},
      {"unchanged", true, false, ""},
  };
  for (const Case& k : cases) {
    for (bool byEviction : {true, false}) {
      SCOPED_TRACE(std::string(k.name) + (byEviction ? " evicted" : " flushed"));
      FakeFile f;
      CacheT c(1, f.Writer());
      auto b = MakeBlock(2, 3, k.full, k.changed);
      ASSERT_FALSE(c.Put(Holder(b), 2 * kBlock));
      if (byEviction) {
        PutBlocks(c, {3});
      } else {
        EXPECT_FALSE(c.Flush());
      }
      if (k.hex.empty()) {
        EXPECT_TRUE(f.writes.empty());
      } else {
        ASSERT_EQ(f.writes.size(), 1u);
        EXPECT_EQ(f.writes[0].first, 2 * kBlock);
        EXPECT_EQ(Hex(f.writes[0].second), k.hex);
      }
      EXPECT_FALSE(b->NeedUpdate);
      // The block is the reader's still: nothing of it was dropped.
      EXPECT_EQ(b->IsFull, k.full);
      EXPECT_EQ(b->Rows.size(), k.full ? size_t{kRows} : 0u);
    }
  }
}

TEST(BlockCacheTest, BlobBlockIsWrittenWithItsBytes) {
  FakeFile f;
  CacheT c(2, f.Writer());
  auto b = std::make_shared<RowBlockT>();
  b->Size = kRows;
  b->Class = ClassBlob;
  b->BlockOffset = kBlock;
  b->Offset = BlobOffset(3, 1);
  b->Blob = {0xaa, 0xbb, 0xcc};
  b->IsFull = true;
  ASSERT_FALSE(c.Put(Holder(b), kBlock));
  // The block was entered unmarked; this mark is the only reason the flush writes it.
  c.SetUpdate(kBlock);
  EXPECT_FALSE(c.Flush());
  ASSERT_EQ(f.writes.size(), 1u);
  EXPECT_EQ(f.writes[0].second.size(), static_cast<size_t>(kBlock));
  // Bytes 32 to 49 are the last two eight-byte numbers of the header and its two single bytes. The
  // data begins at 50: three blob bytes, then zero fill.
  EXPECT_EQ(Hex(f.writes[0].second.substr(32, 18)), Hex64(BlobOffset(3, 1)) + Hex64(0) + "0001");
  EXPECT_EQ(Hex(f.writes[0].second.substr(50, 4)), "aabbcc00");
  EXPECT_EQ(b->Blob.size(), 3u);
}

TEST(BlockCacheTest, PutOfACachedOffsetReplacesInPlaceAfterWritingTheOldBlock) {
  FakeFile f;
  CacheT c(3, f.Writer());
  auto old = MakeBlock(2, 2, true, true);
  auto oldHolder = Holder(old);
  ASSERT_FALSE(c.Put(oldHolder, 2 * kBlock));
  PutBlocks(c, {1, 3});
  EXPECT_EQ(c.Offsets(), Offs({3, 1, 2}));

  auto fresh = MakeBlock(2, 1, false, false);
  ASSERT_FALSE(c.Put(Holder(fresh), 2 * kBlock));
  EXPECT_EQ(c.Offsets(), Offs({3, 1, 2}));  // same place in the order
  // Block 2 was entered first and so has slot 0; replacement keeps both the slot and the last
  // place in the order.
  EXPECT_EQ(c.SlotOf(2 * kBlock), 0);
  EXPECT_EQ(f.Offsets(), Offs({2}));
  EXPECT_FALSE(oldHolder->IsInit());
  EXPECT_EQ(oldHolder->Get(), nullptr);
  EXPECT_EQ(c.Get(2 * kBlock).block, fresh);
  EXPECT_EQ(old->Rows[1].Time, 2001);  // the old block's reader keeps its rows

  // The same holder again changes nothing.
  auto h = c.Get(2 * kBlock).holder;
  // If this were treated as a replacement, the holder would be flushed and made invalid.
  ASSERT_FALSE(c.Put(h, 2 * kBlock));
  EXPECT_TRUE(h->IsInit());
}

TEST(BlockCacheTest, InsertKeepsTheValidBlockThereAndFillsAnInvalidSlot) {
  FakeFile f;
  CacheT c(3, f.Writer());
  auto cached = MakeBlock(2, 2, true, true);
  ASSERT_FALSE(c.Put(Holder(cached), 2 * kBlock));
  PutBlocks(c, {1});
  // This plays a reader that missed, read an older version from the file and comes back after the
  // block was cached and changed. The changed block must win, still marked and not yet written.
  Result<RowBlockPtr> got = c.Insert(Holder(MakeBlock(2, 1, false, false)), 2 * kBlock);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, cached);
  EXPECT_EQ(c.Get(2 * kBlock).block, cached);
  EXPECT_EQ(c.Offsets(), Offs({2, 1}));  // used: the most recent
  EXPECT_TRUE(f.writes.empty());
  EXPECT_TRUE(cached->NeedUpdate);

  // A freed holder has nothing to keep; a new offset is entered as usual.
  c.Get(kBlock).holder->Free();
  auto fresh = MakeBlock(1, 1, false, false);
  got = c.Insert(Holder(fresh), kBlock);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, fresh);
  EXPECT_EQ(c.Get(kBlock).block, fresh);
  auto third = MakeBlock(3, 1, false, false);
  got = c.Insert(Holder(third), 3 * kBlock);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, third);
  EXPECT_EQ(c.Len(), 3);
  EXPECT_TRUE(c.Insert(nullptr, kBlock).error().Is(errs::CoreInvalidDataPointer));
}

TEST(BlockCacheTest, InvalidateWritesAPendingChangeBackUnlessTheBlockIsKept) {
  FakeFile f;
  CacheT c(3, f.Writer());
  auto b = MakeBlock(1, 2, true, true);
  ASSERT_FALSE(c.Put(Holder(b), kBlock));
  // Naming the cached block as the one to keep makes the call do nothing, so its change stays
  // pending.
  c.Invalidate(kBlock, b.get());
  EXPECT_EQ(c.Get(kBlock).block, b);
  EXPECT_TRUE(f.writes.empty());
  c.Invalidate(kBlock);
  EXPECT_FALSE(c.Get(kBlock));
  ASSERT_EQ(f.Offsets(), Offs({1}));
  EXPECT_EQ(Hex(f.writes[0].second.substr(0, kHeaderSize)), HeaderHex(1, 2));
  EXPECT_FALSE(b->NeedUpdate);
  c.Invalidate(5 * kBlock);  // not cached: nothing
  EXPECT_EQ(f.writes.size(), 1u);
}

// The block stays locked while its bytes are written, so a writer that
// changes it and writes it itself cannot be overtaken by the older bytes.
TEST(BlockCacheTest, AWriteBackHoldsTheBlockUntilItsBytesAreWritten) {
  // Marked changed, because for an unmarked block the writer would not be called and the flag
  // would stay false.
  RowBlockPtr b = MakeBlock(1, 2, true, true);
  bool lockedDuringWrite = false;
  CacheT c(2, [&](std::span<const uint8_t>, int64_t) {
    lockedDuringWrite = !b->Mu.try_lock_shared();
    if (!lockedDuringWrite) b->Mu.unlock_shared();
    return Error();
  });
  ASSERT_FALSE(c.Put(Holder(b), kBlock));
  c.Invalidate(kBlock);
  EXPECT_TRUE(lockedDuringWrite);
}

TEST(BlockCacheTest, FreedHolderMissesAndKeepsItsSlot) {
  FakeFile f;
  CacheT c(3, f.Writer());
  auto b = MakeBlock(1, 2, true, false);
  auto h = Holder(b);
  ASSERT_FALSE(c.Put(h, kBlock));
  PutBlocks(c, {2});
  h->Free();
  // A miss must not move the item forward. Block 1 stays at the back, so of blocks 3 and 4 the
  // first takes the free slot and the second evicts block 1; had it moved, block 2 would go
  // instead.
  EXPECT_FALSE(c.Get(kBlock));
  EXPECT_EQ(c.SlotOf(kBlock), 0);
  EXPECT_EQ(c.Len(), 2);
  // Neither way of marking, by offset or through the holder, may reach a block that the holder has
  // let go.
  c.SetUpdate(kBlock);
  EXPECT_FALSE(h->SetUpdate(b));
  EXPECT_FALSE(b->NeedUpdate);
  EXPECT_TRUE(b->IsFull);
  EXPECT_EQ(b->Rows[0].Time, 1000);
  // It is evicted in its turn, without a write.
  PutBlocks(c, {3, 4});
  EXPECT_EQ(c.Offsets(), Offs({4, 3, 2}));
  EXPECT_FALSE(c.Flush());
  EXPECT_TRUE(f.writes.empty());
}

TEST(BlockCacheTest, HolderSetUpdateMarksOnlyItsOwnBlock) {
  auto b = MakeBlock(1, 2, true, false);
  auto other = MakeBlock(1, 2, true, false);
  CacheBlockT h(b);
  // The other block has the same contents but is a different object, so this shows that identity
  // decides.
  EXPECT_FALSE(h.SetUpdate(other));
  EXPECT_FALSE(h.SetUpdate(nullptr));
  EXPECT_FALSE(other->NeedUpdate);
  EXPECT_FALSE(b->NeedUpdate);
  EXPECT_TRUE(h.SetUpdate(b));
  EXPECT_TRUE(b->NeedUpdate);
}

TEST(BlockCacheTest, FlushEndsTheCache) {
  FakeFile f;
  CacheT c(4, f.Writer());
  auto b = MakeBlock(1, 2, true, true);
  auto h = Holder(b);
  ASSERT_FALSE(c.Put(h, kBlock));
  PutBlocks(c, {2});
  // This reference outlives the flush; the last check reads its rows to show that only the cache
  // let go.
  CacheHit held = c.Get(kBlock);
  EXPECT_FALSE(c.Flush());
  EXPECT_EQ(f.Offsets(), Offs({1}));
  EXPECT_FALSE(h->IsInit());
  EXPECT_FALSE(c.Get(kBlock));
  EXPECT_FALSE(c.Get(2 * kBlock));
  EXPECT_TRUE(c.Put(Holder(MakeBlock(3, 1, false, false)), 3 * kBlock).Is(errs::CacheEmpty));
  EXPECT_EQ(c.Len(), 0);
  EXPECT_TRUE(c.Offsets().empty());
  c.SetUpdate(kBlock);
  EXPECT_FALSE(c.Flush());
  EXPECT_EQ(f.writes.size(), 1u);
  EXPECT_EQ(held.block->Rows[1].Time, 1001);
}

class BlockCacheFailureTest : public ::testing::Test {
 protected:
  vel::testing::ScratchDir dir_{"bcache"};
};

TEST_F(BlockCacheFailureTest, FirstWriteBackFailureIsKeptAndLogged) {
  FakeFile f;
  const Error first = Error::Text("disk gone");
  // Evicting block 1 takes the first failure and evicting block 2 the second. Block 3 is unmarked,
  // so the flush writes nothing and returns the first failure again.
  f.failures = {first, Error::Text("still gone")};
  CacheT c(1, f.Writer());
  testing::StdoutCapture cap(dir_.path() + "log");
  auto b = MakeBlock(1, 2, true, true);
  ASSERT_FALSE(c.Put(Holder(b), kBlock));
  ASSERT_FALSE(c.Put(Holder(MakeBlock(2, 2, true, true)), 2 * kBlock));  // evicts 1: fails
  EXPECT_EQ(c.WriteBackError(), first);
  EXPECT_FALSE(b->NeedUpdate);  // unmarked all the same
  ASSERT_FALSE(c.Put(Holder(MakeBlock(3, 2, true, false)), 3 * kBlock));  // evicts 2: fails
  const Error e = c.Flush();
  EXPECT_EQ(e, first);
  EXPECT_EQ(c.Flush(), first);
  const std::string log = cap.Stop();
  EXPECT_NE(log.find("ERROR: "), std::string::npos);
  EXPECT_NE(log.find("disk gone"), std::string::npos);
  EXPECT_NE(log.find("still gone"), std::string::npos);
  EXPECT_TRUE(f.writes.empty());
}

TEST_F(BlockCacheFailureTest, ZeroOffsetAndMissingFileWriteNothing) {
  {
    FakeFile f;
    CacheT c(2, f.Writer());
    testing::StdoutCapture cap(dir_.path() + "log0");
    auto b = MakeBlock(1, 2, true, true);
    // The cache key is kBlock, but a write goes to the block's own offset, and 0 there is refused
    // before the writer is called.
    b->BlockOffset = 0;
    ASSERT_FALSE(c.Put(Holder(b), kBlock));
    EXPECT_TRUE(c.Flush().Is(errs::CoreInvalidDataPointer));
    EXPECT_TRUE(f.writes.empty());
    EXPECT_FALSE(b->NeedUpdate);
    EXPECT_NE(cap.Stop().find("#21001 zero data pointer"), std::string::npos);
  }
  {
    FakeFile f;
    CacheT c(2);
    testing::StdoutCapture cap(dir_.path() + "log1");
    auto b = MakeBlock(1, 2, false, true);
    ASSERT_FALSE(c.Put(Holder(b), kBlock));
    ASSERT_FALSE(c.Put(Holder(MakeBlock(2, 2, false, false)), 2 * kBlock));
    EXPECT_FALSE(c.WriteBackError());
    c.SetWriter(f.Writer());
    c.SetWriter({});  // detached again
    EXPECT_TRUE(c.Flush().Is(ErrInvalidBaseState));
    EXPECT_NE(cap.Stop().find("invalid base state"), std::string::npos);
  }
  {
    FakeFile f;
    CacheT c(2);
    c.SetWriter(f.Writer());
    ASSERT_FALSE(c.Put(Holder(MakeBlock(1, 2, false, true)), kBlock));
    EXPECT_FALSE(c.Flush());
    EXPECT_EQ(f.Offsets(), Offs({1}));
  }
}

// Readers hold and read cached blocks while another task evicts, replaces,
// frees and marks them, and a third changes rows and asks for write-backs.
// Every block a reader got must stay whole, and every write-back must carry
// one consistent version of its block.
TEST(BlockCacheTest, ReadersKeepWholeBlocksWhileOthersInvalidate) {
  constexpr int64_t kBlocks = 24;
  constexpr int kOps = 4000;
  FakeFile f;
  // 24 offsets compete for 8 slots, so entering blocks keeps pushing others out while the readers
  // hold them.
  CacheT c(8, f.Writer());
  std::atomic<bool> bad{false};
  std::atomic<bool> done{false};
  std::atomic<int> hits{0};
  for (int64_t n = 1; n <= 8; ++n) ASSERT_FALSE(c.Put(Holder(MakeBlock(n, 3, true, false)), n * kBlock));

  auto reader = [&](unsigned seed) {
    std::mt19937 rng(seed);
    // Bounded, and busy for as long as the invalidator runs.
    for (int i = 0; i < 20 * kOps && (i < kOps || !done); ++i) {
      const int64_t n = 1 + static_cast<int64_t>(rng() % kBlocks);
      CacheHit hit = c.Get(n * kBlock);
      if (!hit) continue;
      ++hits;
      std::this_thread::yield();  // let the block be evicted under us
      // The shared lock keeps the changer from altering the rows halfway through the checks.
      std::shared_lock lk(hit.block->Mu);
      const RowBlockT& b = *hit.block;
      if (!b.IsFull || b.Rows.size() != kRows || b.Offset != 3 || b.BlockOffset != n * kBlock) bad = true;
      for (int64_t r = 0; r < 3 && !bad; ++r) {
        const RowT row = b.Rows[static_cast<size_t>(r)];
        if (row.Time != n * 1000 + r || row.Val[0] != row.Val[7]) bad = true;
      }
    }
  };
  auto invalidator = [&] {
    std::mt19937 rng(99);
    for (int i = 0; i < kOps; ++i) {
      const int64_t n = 1 + static_cast<int64_t>(rng() % kBlocks);
      // About one turn in four tries to free a holder; the others enter a new block, marked
      // changed about half the time.
      if (rng() % 4 == 0) {
        if (CacheHit hit = c.Get(n * kBlock)) hit.holder->Free();
      } else if (Error e = c.Put(Holder(MakeBlock(n, 3, true, rng() % 2 == 0)), n * kBlock)) {
        bad = true;
      }
    }
    done = true;
  };
  auto changer = [&] {
    std::mt19937 rng(7);
    for (int i = 0; i < kOps; ++i) {
      const int64_t n = 1 + static_cast<int64_t>(rng() % kBlocks);
      CacheHit hit = c.Get(n * kBlock);
      if (!hit) continue;
      {
        std::unique_lock lk(hit.block->Mu);
        const auto v = static_cast<uint8_t>(rng());
        for (RowT& row : hit.block->Rows) row.Val.fill(v);
      }
      // The block's lock is released first because SetUpdate takes it. If the holder has lost the
      // block, the mark goes to whatever is cached at that offset by now.
      if (!hit.holder->SetUpdate(hit.block)) c.SetUpdate(n * kBlock);
    }
  };

  std::vector<std::thread> ts;
  for (unsigned s = 1; s <= 3; ++s) ts.emplace_back(reader, s);
  ts.emplace_back(invalidator);
  ts.emplace_back(changer);
  for (auto& t : ts) t.join();
  EXPECT_FALSE(c.Flush());
  EXPECT_FALSE(bad.load());
  // Without a single hit the readers would have checked nothing.
  EXPECT_GT(hits.load(), 0);

  EXPECT_FALSE(f.writes.empty());
  // All threads are joined, so the list is read without its mutex. Each block here is full and so
  // is written whole, and since only values are changed, the header for a block number is the same
  // in every write.
  for (const auto& [off, bytes] : f.writes) {
    ASSERT_EQ(bytes.size(), static_cast<size_t>(kBlock));
    const int64_t n = off / kBlock;
    EXPECT_EQ(Hex(bytes.substr(0, kHeaderSize)), HeaderHex(n, 3));
    for (int64_t r = 0; r < 3; ++r) {
      const std::string row = bytes.substr(static_cast<size_t>(kHeaderSize + r * kRowSize), kRowSize);
      EXPECT_EQ(Hex(row.substr(0, 8)), Hex64(n * 1000 + r));
      // A row is filled with one repeated byte, so differing bytes would mean that an encoding
      // mixed two versions.
      EXPECT_EQ(row.substr(8, 8), std::string(8, row[8]));  // one version of the values
    }
  }
}

}  // namespace
}  // namespace vel::engine
