/*
 * Checks the background work of a base at two levels. The queue, the duration parsing and the
 * single auto-save pass are called directly, with made-up times where age matters. The workers of
 * an opened engine are watched from outside instead, by polling a mark, a save counter or the
 * block file until a bounded number of tries runs out. Retention tests write rows, wait for the
 * queue to go idle and only then look at the chain, so their results don't depend on how fast the
 * worker runs.
 */
#include "engine/base/workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "engine/base/quillbase.h"
#include "engine/testing/blocks_testing.h"
#include "engine/testing/quillbase_reads_testing.h"
#include "engine/testing/quillbase_testing.h"

namespace vel::engine {
namespace {

using Inside = testing::QuillbaseInside;

using namespace std::chrono_literals;
using testing::ChainRows;
using testing::EngineFixture;
using testing::V;

// Row times and lifetimes in the retention tests count nanoseconds.
constexpr int64_t kMinute = 60'000'000'000;

// Each call makes a new object, and the queue matches entries by pointer. A test that wants two
// puts to share an entry must therefore keep and reuse the pointer, as two calls with the same id
// would give two entries.
BlockIndexPtr Idx(int64_t id) { return std::make_shared<BlockIndexT>(id); }

// --- the retention queue ---------------------------------------------------------

TEST(RetentionQueue, RowsOfOneSeriesShareAnEntry) {
  RetentionQueue q(10);
  const BlockIndexPtr a = Idx(1), b = Idx(2);
  q.Put(a);
  q.Put(b, 5);  // the due rows of a run
  q.Put(a);
  q.Put(a);
  // Four puts give two entries: a with 1+1+1 rows and b with 5.
  EXPECT_EQ(q.Len(), 2u);
  std::optional<RetentionQueue::Entry> e = q.Take();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->index, a);
  EXPECT_EQ(e->rows, 3);
  q.Put(a);  // a new entry behind b
  q.Put(b, 2);
  // Entry b kept its place while its count grew from 5 to 7, so the new entry for a comes after
  // it.
  e = q.Take();
  EXPECT_EQ(e->index, b);
  EXPECT_EQ(e->rows, 7);
  e = q.Take();
  EXPECT_EQ(e->index, a);
  EXPECT_EQ(e->rows, 1);
}

TEST(RetentionQueue, EleventhSeriesWaitsForTheWorker) {
  RetentionQueue q(10);
  std::vector<BlockIndexPtr> idx;
  for (int64_t i = 0; i < 11; ++i) idx.push_back(Idx(i));
  for (int64_t i = 0; i < 10; ++i) q.Put(idx[static_cast<size_t>(i)]);
  q.Put(idx[3]);  // queued already: counts without waiting
  std::atomic<bool> put{false};
  std::thread writer([&] {
    q.Put(idx[10]);
    put = true;
  });
  // Gives the writer time to reach its wait; had the put gone through despite the ten queued
  // series, the flag would be set by now.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(put);
  ASSERT_TRUE(q.Take());
  writer.join();
  EXPECT_TRUE(put);
  // One entry was taken and the eleventh series filled the free slot, so the ring is full again.
  EXPECT_EQ(q.Len(), 10u);
}

TEST(RetentionQueue, CloseReleasesPuttersAndDrainsTheRest) {
  RetentionQueue q(1);
  q.Put(Idx(1));
  std::thread writer([&] { q.Put(Idx(2)); });  // waits: the queue is full
  // Usually the writer is waiting by now. If it starts later, its put finds the queue closed and
  // returns, so the checks below hold either way.
  std::this_thread::sleep_for(20ms);
  q.Close();
  writer.join();
  EXPECT_FALSE(q.IsOpen());
  q.Put(Idx(3));  // nothing after the close
  std::optional<RetentionQueue::Entry> e = q.Take();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->index->Id(), 1);
  EXPECT_FALSE(q.Take());
  q.WaitIdle();  // returns once closed
}

// --- auto-save ------------------------------------------------------------------------

TEST(AutoSave, TimesFromTheRecordTexts) {
  // The fallbacks differ by cause: a text that doesn't parse keeps the defaults of 30 and 29 s,
  // while one below a second gives 29 and 30 s. The age is cut to whole seconds, so 1m30.5s gives
  // 90.
  struct Case {
    const char* duration;
    const char* interval;
    int64_t idle;
    std::chrono::nanoseconds period;
  } cases[] = {
      {"", "", 30, 29s},          {"abc", "x", 30, 29s},        {"500ms", "500ms", 29, 30s},
      {"30s", "10s", 30, 10s},    {"1m30.5s", "2m", 90, 120s},   {"0s", "0s", 29, 30s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.duration) + " / " + c.interval);
    const AutoSaveTimes t = AutoSaveTimesOf(c.duration, c.interval);
    EXPECT_EQ(t.idleSeconds, c.idle);
    EXPECT_EQ(t.period, c.period);
  }
}

class AutoSavePass : public ::testing::Test {
 protected:
  void SetUp() override {
    f.base->Edit([](BasePropsT& p) { p.AutoSave = true; });
    ASSERT_FALSE(f.Open());
  }
  BlocksT& Store() { return Inside::GetBlockList(f.Q()); }
  // Stores one row and then sets the block's last update by hand, under its lock, so a test can
  // pick the block's age without sleeping.
  RowBlockPtr Write(int64_t id, int64_t lastUpdate) {
    EXPECT_TRUE(f.Q().Add(id, 100, V(id), {}).ok());
    RowBlockPtr w = Store().WriteBlocks().Load(id);
    BlockGuard g(*w);
    w->LastUpdate = lastUpdate;
    return w;
  }
  // Rows of the write block as the file holds them.
  int64_t RowsOnDisk(const RowBlockPtr& w) {
    // Only the header is read from the file, past the block in memory, so the count shows what was
    // really written.
    uint8_t hdr[kHeaderSize];
    EXPECT_FALSE(Store().File().ReadAt(hdr, w->BlockOffset).err);
    return testing::DecodeRaw(hdr).offset;
  }

  EngineFixture f;
};

// The age must be exceeded, not just reached: with a limit of 30, the block aged 31 s is written
// and the one aged exactly 30 s waits.
TEST_F(AutoSavePass, WritesOnlyBlocksIdleLongerThanTheAge) {
  const int64_t now = 1'000'000;
  const RowBlockPtr idle = Write(1, now - 31);
  const RowBlockPtr recent = Write(2, now - 30);
  EXPECT_EQ(SaveIdleWriteBlocks(Store(), now, 30), 1);
  EXPECT_FALSE(idle->NeedUpdate);
  EXPECT_EQ(RowsOnDisk(idle), 1);
  EXPECT_TRUE(recent->NeedUpdate);
  EXPECT_EQ(RowsOnDisk(recent), 0);
  // Nothing left to write for the first one.
  EXPECT_EQ(SaveIdleWriteBlocks(Store(), now, 30), 0);
}

TEST_F(AutoSavePass, SkipsABlockAWriterHolds) {
  const int64_t now = 1'000'000;
  const RowBlockPtr w = Write(1, now - 100);
  // The held flag makes sure the writer owns the lock before the pass starts, and release keeps it
  // owned until the pass has returned.
  std::atomic<bool> held{false}, release{false};
  std::thread writer([&] {
    BlockGuard g(*w);
    held = true;
    while (!release) std::this_thread::sleep_for(1ms);
  });
  while (!held) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(SaveIdleWriteBlocks(Store(), now, 30), 0);
  release = true;
  writer.join();
  // The skipped block kept its mark, so the next pass writes it once the lock is free.
  EXPECT_EQ(SaveIdleWriteBlocks(Store(), now, 30), 1);
}

// The base with auto-save on, idle age and period one second.
Error OpenAutoSavingEverySecond(EngineFixture& f) {
  // One second isn't below the limit in AutoSaveTimesOf, so both texts are used as given instead
  // of their fallbacks.
  f.base->Edit([](BasePropsT& p) {
    p.AutoSave = true;
    p.AutoSaveDuration = "1s";
    p.AutoSaveInterval = "1s";
  });
  return f.Open();
}

TEST(AutoSaveWorker, WritesAnIdleWriteBlock) {
  EngineFixture f;
  ASSERT_FALSE(OpenAutoSavingEverySecond(f));
  ASSERT_TRUE(f.Q().Add(1, 100, V(1), {}).ok());
  const RowBlockPtr w = Inside::GetBlockList(f.Q()).WriteBlocks().Load(1);
  bool saved = false;
  // Up to 5 s of polling. The age is compared in whole seconds and must exceed 1, so a save needs
  // a difference of 2 and then the next pass, which comes within about a second.
  for (int i = 0; i < 100 && !saved; ++i) {
    std::this_thread::sleep_for(50ms);
    // The worker clears the mark under the block's lock, so reading it needs the lock as well.
    BlockReadGuard g(*w);
    saved = !w->NeedUpdate;
  }
  EXPECT_TRUE(saved);
}

// Times of the live rows blocks of series id as the block file holds them.
std::vector<int64_t> TimesOnDisk(BlocksT& store, int64_t id) {
  std::vector<int64_t> out;
  const int64_t bs = store.GetBlockSize();
  Result<int64_t> size = store.File().Stat();
  std::vector<uint8_t> b(static_cast<size_t>(bs));
  // Walks the file block by block from the second block on and stops before a partial block at the
  // end.
  for (int64_t off = bs; size.ok() && off + bs <= *size; off += bs) {
    if (store.File().ReadAt(b, off).err) break;
    const testing::RawHeader h = testing::DecodeRaw(b.data());
    // Skips blocks of other series, deleted blocks and blocks that don't hold rows, so that
    // leftovers of removed blocks don't count as live rows.
    if (h.id != id || h.del != 0 || h.cls != ClassRows) continue;
    // The row count comes from the header and is capped at the block's capacity, so the loop can't
    // run past the buffer. Each row starts with its time as a big-endian 64-bit number.
    for (int64_t i = 0; i < h.offset && i < store.GetBlockDataSize(); ++i)
      out.push_back(static_cast<int64_t>(LoadBE64(b.data() + kHeaderSize + i * kRowSize)));
  }
  // Blocks lie in the file in the order they were allocated, which need not be time order after a
  // split.
  std::sort(out.begin(), out.end());
  return out;
}

// A row inserted into an older block with room is a change of a cached
// block: the auto-save takes it to the file once it is idle, as it does a
// write block's rows.
TEST(AutoSaveWorker, WritesAnIdleChangedCachedBlock) {
  EngineFixture f;
  ASSERT_FALSE(OpenAutoSavingEverySecond(f));
  BlocksT& store = Inside::GetBlockList(f.Q());
  for (int64_t t : {10, 20, 30, 40, 50, 15}) ASSERT_TRUE(f.Q().Add(1, t, V(t), {}).ok()) << t;  // 15 splits
  // Waits until the split has reached the file, so that the row at 12 added later is the only
  // change left to save.
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(50ms);
    const std::vector<int64_t> t = TimesOnDisk(store, 1);
    if (t == std::vector<int64_t>{10, 15, 20, 30, 40, 50}) break;  // all saved
  }
  const std::vector<int64_t> before = TimesOnDisk(store, 1);
  // If the split was never saved, the test ends here instead of blaming the later insert.
  ASSERT_NE(std::find(before.begin(), before.end(), 15), before.end());
  ASSERT_TRUE(f.Q().Add(1, 12, V(12), {}).ok());  // into a half block: a cached change
  bool saved = false;
  for (int i = 0; i < 100 && !saved; ++i) {
    std::this_thread::sleep_for(50ms);
    const std::vector<int64_t> t = TimesOnDisk(store, 1);
    saved = std::find(t.begin(), t.end(), 12) != t.end();
  }
  EXPECT_TRUE(saved);
  EXPECT_EQ(TimesOnDisk(store, 1), (std::vector<int64_t>{10, 12, 15, 20, 30, 40, 50}));
}

TEST(IndexSaver, SavesTheChangedIndexEveryPeriod) {
  EngineFixture f;
  EngineOptions opt;
  opt.indexSavePeriod = 20ms;
  ASSERT_FALSE(f.Open(opt));
  MapIndexBlockT& idx = Inside::GetBlockList(f.Q()).Index();
  ASSERT_TRUE(f.Q().Add(1, 100, V(1), {}).ok());
  const int64_t before = idx.Saves();
  // Allows about 2 s for a save that is due every 20 ms, so a slow machine doesn't fail the test.
  for (int i = 0; i < 200 && idx.Saves() == before; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GT(idx.Saves(), before);
  // Saves go on while the index keeps changing.
  ASSERT_TRUE(f.Q().Add(1, 200, V(2), {}).ok());
  const int64_t later = idx.Saves();
  for (int i = 0; i < 200 && idx.Saves() == later; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GT(idx.Saves(), later);
}

// --- retention ---------------------------------------------------------------------

class Retention : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(f.Open(testing::ScopedSettings())); }
  Quillbase& Q() { return f.Q(); }
  // The base is already open when this runs, so the edit is followed by a refresh of the engine's
  // retention settings.
  void SetBase(uint8_t type, int64_t lifetime) {
    f.base->Edit([&](BasePropsT& p) { p.Looping = LoopingT{type, "x", lifetime}; });
    Q().RefreshRetentionSettings();
  }
  void Rows(int64_t id, int64_t from, int64_t to, int64_t step) {
    for (int64_t t = from; t <= to; t += step) ASSERT_TRUE(Q().Add(id, t, V(t), {}).ok()) << t;
    // Without this wait the checks after it would race with the retention worker.
    Inside::Retention(Q()).WaitIdle();
  }
  int64_t FirstTime(int64_t id) { return ChainRows(Q(), id).front().Time; }

  EngineFixture f;  // 4 rows per block
};

TEST_F(Retention, DropsTheOldestBlockOncePastTheLifetime) {
  SetBase(LoopDuration, 60 * kMinute);
  // Rows every 10 minutes: blocks span 30 minutes each.
  Rows(1, 0, 99 * 10 * kMinute, 10 * kMinute);
  // The newest row is 990 min; the block of 880..910 min is more than an
  // hour older and goes, the one of 920..950 min stays.
  const std::vector<RowT> rows = ChainRows(Q(), 1);
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows.front().Time, 920 * kMinute);
  // The index must agree with the chain after the drops: two blocks of four rows, 920 to 950 and
  // 960 to 990 min.
  const BlockIndexFields idx = Inside::GetBlockIndex(Q(), 1)->Snapshot();
  EXPECT_EQ(idx.RowCount, 8);
  EXPECT_EQ(idx.Count, 2);
  EXPECT_EQ(idx.Min, 920 * kMinute);
}

TEST_F(Retention, AtMostOneBlockPerAppendedRow) {
  // With retention off, 40 rows of one minute each fill 10 blocks, most of them past the 5 minute
  // lifetime that is switched on next.
  SetBase(LoopNone, 5 * kMinute);
  Rows(1, 0, 39 * kMinute, kMinute);  // 10 blocks over 39 minutes
  EXPECT_EQ(Inside::GetBlockIndex(Q(), 1)->GetCount(), 10);
  SetBase(LoopDuration, 5 * kMinute);
  Rows(1, 40 * kMinute, 40 * kMinute, 1);  // rolls over, then one drop
  EXPECT_EQ(Inside::GetBlockIndex(Q(), 1)->GetCount(), 10);
  // The row at 40 min opens an eleventh block and pays for one drop, the block of 0 to 3 min,
  // which leaves 10 blocks starting at 4 min.
  EXPECT_EQ(FirstTime(1), 4 * kMinute);
  Rows(1, 41 * kMinute, 42 * kMinute, kMinute);
  // Two more rows pay for two more drops, 4 to 7 and 8 to 11 min, even if the queue has counted
  // them on one entry.
  EXPECT_EQ(FirstTime(1), 12 * kMinute);
}

TEST_F(Retention, SettingsOfSeriesBaseAndConfiguration) {
  struct Case {
    const char* what;
    uint8_t series;
    uint8_t base;
    bool cfg;  // the configuration's is type 2 with 5 minutes
    bool shortened;
  } cases[] = {
      {"series none wins over base", LoopNone, LoopDuration, true, false},
      {"series lifetime", LoopDuration, LoopNone, false, true},
      {"base lifetime", LoopInherit, LoopDuration, false, true},
      {"base none", LoopInherit, LoopNone, true, false},
      {"configuration", LoopInherit, LoopInherit, true, true},
      {"nothing set", LoopInherit, LoopInherit, false, false},
      {"another type", 3, LoopDuration, true, false},
  };
  int64_t id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<testing::ScopedCfg> cfg;
    // Lives for one round of the loop only, so a configuration set for one case doesn't reach the
    // next.
    if (c.cfg) cfg.emplace(f.Folder(), R"({"looping": {"type": 2, "lt": "5m"}})");
    SetBase(c.base, 5 * kMinute);
    SeriesT s;
    s.Name = "s" + std::to_string(++id);
    s.Type = 4;
    s.Id = id;
    // Series, base and configuration all carry 5 minutes, so the outcome depends only on which of
    // their types applies.
    s.Looping = LoopingT{c.series, "5m", 5 * kMinute};
    ASSERT_FALSE(Inside::Series(Q()).Add(s));
    Rows(id, 0, 20 * kMinute, kMinute);
    // The rows span 20 minutes, four times the lifetime, so a first time above 0 means that
    // retention dropped at least one block.
    EXPECT_EQ(FirstTime(id) > 0, c.shortened) << FirstTime(id);
  }
}

TEST_F(Retention, NoLifetimeDropsNothing) {
  // A lifetime of 0 means no limit here, not that every old block goes.
  SetBase(LoopDuration, 0);
  Rows(1, 0, 40 * kMinute, kMinute);
  EXPECT_EQ(FirstTime(1), 0);
  // A series that does not span more than its lifetime keeps every row.
  SetBase(LoopDuration, 59 * kMinute);
  Rows(2, 0, 59 * kMinute, kMinute);
  EXPECT_EQ(FirstTime(2), 0);
}

// Writers on several series beside the retention worker, the auto-saver and
// readers of copies of the write blocks; the sanitizers watch the races.
TEST(RetentionConcurrency, WritersReadersAndWorkers) {
  EngineFixture f;
  f.base->Edit([](BasePropsT& p) {
    p.Looping = LoopingT{LoopDuration, "x", 200};
    p.AutoSave = true;
    p.AutoSaveDuration = "1s";
    p.AutoSaveInterval = "1s";
  });
  ASSERT_FALSE(f.Open());
  // Each writer has three series of its own (writer 1 has ids 4 to 6), so every series gets its
  // rows from one thread, in order.
  constexpr int kWriters = 4, kSeriesPer = 3, kRows = 1500;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int64_t i = 0; i < kRows; ++i) {
        for (int s = 0; s < kSeriesPer; ++s) {
          const int64_t id = w * kSeriesPer + s + 1;
          Result<RowBlockPtr> r = f.Q().Add(id, i * 2, V(i), {});
          ASSERT_TRUE(r.ok()) << r.error().Text();
          // Now and then a row into the write block, older than its newest.
          if (i % 7 == 3) {
            // Appended rows have even times and these have odd ones (i = 3 gives 5 beside 6), so
            // they never replace a row.
            ASSERT_TRUE(f.Q().Add(id, i * 2 - 1, V(-i), {}).ok());
          }
        }
      }
    });
  }
  std::thread reader([&] {
    while (!stop) {
      for (int64_t id = 1; id <= kWriters * kSeriesPer; ++id) {
        (void)GetLastValue(f.Q(), id, nullptr);
        if (RowBlockPtr w = Inside::GetBlockList(f.Q()).WriteBlocks().Load(id)) {
          int64_t off;
          {
            // Only the offset is read under the lock; the guard ends before the block is fetched,
            // so the reader doesn't hold up the writer during that.
            BlockReadGuard g(*w);  // a roll-over moves the write block in place
            off = w->BlockOffset;
          }
          (void)Inside::GetBlockList(f.Q()).GetBlockFullData(off, id, BlockAccess::Reader);
        }
      }
    }
  });
  for (std::thread& t : threads) t.join();
  stop = true;
  reader.join();
  // All writers have ended, so no new entry can come and the queue can drain before the spans are
  // checked.
  Inside::Retention(f.Q()).WaitIdle();
  for (int64_t id = 1; id <= kWriters * kSeriesPer; ++id) {
    SCOPED_TRACE(id);
    const std::vector<RowT> rows = ChainRows(f.Q(), id);
    ASSERT_FALSE(rows.empty());
    EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(), [](const RowT& a, const RowT& b) { return a.Time < b.Time; }));
    // The last append has i = 1499 and so time 2998; retention must not have taken the newest row.
    EXPECT_EQ(rows.back().Time, (kRows - 1) * 2);
    EXPECT_EQ(Inside::GetBlockIndex(f.Q(), id)->GetRowCount(), static_cast<int64_t>(rows.size()));
    // Retention keeps the span within the lifetime plus one block.
    EXPECT_LT(rows.back().Time - rows.front().Time, 200 + 4 * 2);
  }
  // After a close and a reopen, the row counts of the index must still match the rows found in the
  // chains.
  ASSERT_FALSE(f.Close());
  ASSERT_FALSE(f.Open());
  for (int64_t id = 1; id <= kWriters * kSeriesPer; ++id) {
    EXPECT_EQ(Inside::GetBlockIndex(f.Q(), id)->GetRowCount(), static_cast<int64_t>(ChainRows(f.Q(), id).size()));
  }
}

}  // namespace
}  // namespace vel::engine
