#include "engine/blocks/blocks.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "engine/blocks/delete_block.h"
#include "engine/file/memory_fs.h"
#include "engine/testing/blocks_testing.h"
#include "engine/testing/side_file_testing.h"

namespace vel::engine {
namespace {

using testing::BaseFiles;
using testing::FakeBase;
using testing::FakeSeries;
using testing::FaultFS;
using testing::IndexOf;
using testing::RawHeader;
using testing::StoreFixture;
using testing::WriteIndex;

using testing::Append;

constexpr int64_t kRows = 4;  // rows per block: 130-byte blocks
constexpr int64_t kBS = BlockSizeOf(kRows);
constexpr int64_t Off(int64_t k) { return k * kBS; }

class StoreOnEveryFs : public ::testing::TestWithParam<const char*> {};

TEST_P(StoreOnEveryFs, NewBaseTakesRowsAndFindsThemAgainAfterReopen) {
  StoreFixture f(GetParam(), std::string("new_") + GetParam());
  f.files.Info();
  f.series.classes[7] = 0;
  ASSERT_FALSE(f.Open());
  EXPECT_EQ(f.store->Index().Len(), 0);

  Append(*f.store, 7, 100, 6);
  // The full block went to disk with its link at once; the new one exists.
  const RawHeader b1 = f.files.Header(Off(1)), b2 = f.files.Header(Off(2));
  EXPECT_EQ(b1.next, Off(2));
  EXPECT_EQ(b1.offset, 4);
  EXPECT_EQ(b1.prev, -1);
  EXPECT_EQ(b2.prev, Off(1));
  EXPECT_EQ(b2.next, -1);
  EXPECT_EQ(f.files.Word(Off(1) + kHeaderSize + 3 * kRowSize), 103);
  EXPECT_EQ(f.files.Size(), Off(3));
  ASSERT_FALSE(f.store->Close());

  ASSERT_FALSE(f.Open());
  RowBlockPtr wb = f.store->WriteBlocks().Load(7);
  ASSERT_TRUE(wb);
  EXPECT_EQ(wb->BlockOffset, Off(2));
  EXPECT_EQ(wb->Offset, 2);
  EXPECT_EQ(wb->Rows[1].Time, 105);
  EXPECT_EQ(wb->PreviewBlock, Off(1));
  Result<RowBlockPtr> old = f.store->GetBlockFullData(Off(1), 7);
  ASSERT_TRUE(old.ok()) << old.error().Text();
  EXPECT_EQ((*old)->Offset, 4);
  EXPECT_EQ((*old)->Rows[0].Time, 100);
  EXPECT_EQ((*old)->Rows[3].Val[0], 103);
  const BlockIndexFields idx = f.store->Index().Load(7)->Snapshot();
  EXPECT_EQ(idx.S, Off(1));
  EXPECT_EQ(idx.E, Off(2));
  EXPECT_EQ(idx.Count, 2);
  EXPECT_EQ(idx.Max, 105);
  EXPECT_EQ(idx.Min, 100);
}

INSTANTIATE_TEST_SUITE_P(Fs, StoreOnEveryFs, ::testing::Values("fs", "fs_mp", "mem_fs"));

struct OpenCase {
  const char* name;
  std::function<void(StoreFixture&)> setup;
  std::function<void(const Error&)> check;
};

void IsError(const Error& e, const PrjError& want) { EXPECT_TRUE(e.Is(want)) << e.Text(); }

TEST(BlocksOpen, RefusesDamagedOrForeignFiles) {
  const OpenCase cases[] = {
      {"rows per block differ", [](StoreFixture& f) { f.files.Info(8); },
       [](const Error& e) { IsError(e, errs::BaseUnknownFormat); }},
      {"index file cut inside a record",
       [](StoreFixture& f) {
         f.files.Info();
         testing::WriteBytes(f.Stem() + ".bmi", testing::Unhex("0000000000000003 00000064 0102"));
       },
       [](const Error& e) {
         EXPECT_EQ(e.Text(), "EOF\n#10015 base index corrupted");
         EXPECT_TRUE(e.Is(errs::BaseIndexCorrupted));
       }},
      {"blocks but no index",
       [](StoreFixture& f) {
         f.files.Info();
         f.files.Block(1, {-1, -1, 1, 1, 1, 7, 0, ClassRows}, BaseFiles::Rows(1, 1));
       },
       [](const Error& e) { IsError(e, errs::BaseIndexCorrupted); }},
      {"system series' first block disagrees",
       [](StoreFixture& f) {
         f.files.Info(0, 3, Off(2));
         f.files.Block(1, {-1, -1, kMaxTime, kMinTime, 0, SeriesInfoId, 0, ClassBlob});
         ASSERT_FALSE(WriteIndex(f.Stem(), {{SeriesInfoId, IndexOf(Off(1), Off(1), 1, 0, kMaxTime, kMinTime)}}));
       },
       [](const Error& e) { IsError(e, errs::BaseIndexCorrupted); }},
      {"last block of another series",
       [](StoreFixture& f) {
         f.files.Info();
         f.files.Block(1, {-1, -1, 1, 2, 2, 8, 0, ClassRows}, BaseFiles::Rows(1, 2));
         f.series.classes[7] = 0;
         ASSERT_FALSE(WriteIndex(f.Stem(), {{7, IndexOf(Off(1), Off(1), 1, 2, 1, 2)}}));
       },
       [](const Error& e) { EXPECT_EQ(e.Text(), "broken block chain on id:7"); }},
      {"rows block that is not the end of its chain",
       [](StoreFixture& f) {
         f.files.Info();
         f.files.Block(1, {-1, Off(2), 1, 2, 2, 7, 0, ClassRows}, BaseFiles::Rows(1, 2));
         f.series.classes[7] = 0;
         ASSERT_FALSE(WriteIndex(f.Stem(), {{7, IndexOf(Off(1), Off(1), 1, 2, 1, 2)}}));
       },
       [](const Error& e) { EXPECT_EQ(e.Text(), "broken block chain on id:7"); }},
      {"header claiming more rows than a block holds",
       [](StoreFixture& f) {
         f.files.Info();
         f.files.Block(1, {-1, -1, 1, 2, kRows + 1, 7, 0, ClassRows});
         f.series.classes[7] = 0;
         ASSERT_FALSE(WriteIndex(f.Stem(), {{7, IndexOf(Off(1), Off(1), 1, 2, 1, 2)}}));
       },
       [](const Error& e) { IsError(e, errs::BaseBlockDataCorrupt); }},
      {"looped blob chain",
       [](StoreFixture& f) {
         f.files.Info();
         f.files.Block(1, {-1, Off(2), 5, -1, BlobOffset(90, 1), 9, 0, ClassBlob});
         f.files.Block(2, {Off(1), Off(1), 5, Off(1), BlobOffset(90, 2), 9, 0, ClassBlob});
         f.series.classes[9] = 1;
         ASSERT_FALSE(WriteIndex(f.Stem(), {{9, IndexOf(Off(1), Off(1), 2, 1, 5, 5)}}));
       },
       [](const Error& e) { IsError(e, errs::BaseBlockDataCorrupt); }},
      {"freed block inside a blob chain",
       [](StoreFixture& f) {
         f.files.Info();
         f.files.Block(1, {-1, Off(2), 5, Off(2), BlobOffset(8, 1), 9, 0, ClassBlob});
         f.files.Block(2, {-1, -1, kMaxTime, kMinTime, 0, 9, 1, ClassBlob});
         f.series.classes[9] = 1;
         ASSERT_FALSE(WriteIndex(f.Stem(), {{9, IndexOf(Off(1), Off(1), 2, 1, 5, 5)}}));
       },
       [](const Error& e) { IsError(e, errs::BaseBlockDataCorrupt); }},
      {"series table that cannot open",
       [](StoreFixture& f) {
         f.files.Info();
         f.series.openError = errs::IncorrectSeriesFormat;
       },
       [](const Error& e) { IsError(e, errs::IncorrectSeriesFormat); }},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture f;
    c.setup(f);
    const std::string bmi = testing::ReadBytes(f.Stem() + ".bmi");
    const Error e = f.Open();
    ASSERT_TRUE(e) << "opened";
    c.check(e);
    // A failed open leaves the index as it found it and its files closed.
    EXPECT_EQ(testing::ReadBytes(f.Stem() + ".bmi"), bmi);
    EXPECT_FALSE(f.store->File().fs());
  }
}

TEST(BlocksOpen, BlocksBeyondTheInfoBlockAreExplainedByFreedBlocks) {
  StoreFixture f;
  f.files.Info();
  f.files.Block(1, {-1, -1, kMaxTime, kMinTime, 0, 7, 1, ClassRows});
  f.files.Block(2, {-1, -1, kMaxTime, kMinTime, 0, 7, 1, ClassRows});
  DeleteBlockT d;
  ASSERT_FALSE(d.Open(f.Stem()));
  ASSERT_FALSE(d.Put(Off(1)));
  ASSERT_FALSE(d.Put(Off(2)));
  ASSERT_FALSE(d.Close());
  ASSERT_FALSE(f.Open());
  EXPECT_EQ(f.store->Freed().Len(), 2);
}

TEST(BlocksOpen, SystemSeriesOffsetAndUnknownSeries) {
  StoreFixture f;
  f.files.Info();  // names no system-series block
  f.files.Block(1, {-1, -1, kMaxTime, kMinTime, 0, SeriesInfoId, 0, ClassBlob});
  f.files.Block(2, {-1, -1, 1, 2, 2, 7, 0, ClassRows}, BaseFiles::Rows(1, 2));
  f.files.Block(3, {-1, -1, 1, 2, 2, 8, 0, ClassRows}, BaseFiles::Rows(1, 2));
  f.series.classes[7] = 0;
  ASSERT_FALSE(WriteIndex(f.Stem(), {{SeriesInfoId, IndexOf(Off(1), Off(1), 1, 0, kMaxTime, kMinTime)},
                                      {7, IndexOf(Off(2), Off(2), 1, 2, 1, 2)},
                                      {8, IndexOf(Off(3), Off(3), 1, 2, 1, 2)}}));
  ASSERT_FALSE(f.Open());
  EXPECT_EQ(f.files.Word(kSeriesOffsetPos), Off(1));
  EXPECT_EQ(f.base.info.SystemSeriesOffset, Off(1));
  EXPECT_FALSE(f.store->Index().Load(8));
  EXPECT_FALSE(f.store->WriteBlocks().Load(8));
  ASSERT_TRUE(f.store->WriteBlocks().Load(7));
  ASSERT_TRUE(f.store->WriteBlocks().Load(SeriesInfoId));
  EXPECT_EQ(f.store->WriteBlocks().Load(7)->Rows[1].Time, 2);
}

TEST(BlocksOpen, InfoBlockNamingALostSystemSeriesIsForgottenInMemoryOnly) {
  StoreFixture f;
  f.files.Info(0, 3, Off(1));
  ASSERT_FALSE(f.Open());
  EXPECT_EQ(f.base.info.SystemSeriesOffset, 0);
  EXPECT_EQ(f.files.Word(kSeriesOffsetPos), Off(1));
}

TEST(BlocksOpen, OldVersionsAreConvertedThenMarkedCurrent) {
  StoreFixture f;
  f.files.Info(0, 2);
  f.files.Block(1, {-1, -1, kMaxTime, kMinTime, 0, SeriesInfoId, 0, ClassBlob});
  f.files.Block(2, {-1, -1, kMaxTime, kMinTime, 0, 9, 0, ClassBlob});
  f.series.classes[7] = 0;
  f.series.classes[9] = 1;
  ASSERT_FALSE(WriteIndex(f.Stem(), {{SeriesInfoId, IndexOf(Off(1), Off(1), 1, 0, kMaxTime, kMinTime)},
                                      {9, IndexOf(Off(2), Off(2), 1, 0, kMaxTime, kMinTime)}}));
  std::vector<std::string> calls;
  BlocksT* seen = nullptr;
  f.store.reset();
  // The hooks are set on the store the fixture makes.
  BlocksOptions opt;
  auto s = std::make_unique<BlocksT>(opt);
  s->SetBlockSize(kRows);
  s->SetSizeLimit(int64_t{1} << 40);
  s->Hooks.ConvertSystemSeries = [&](BlocksT& b) {
    seen = &b;
    calls.push_back("system");
    return Error();
  };
  s->Hooks.ConvertSeries = [&](BlocksT&, int64_t id) {
    calls.push_back(std::to_string(id));
    return Error();
  };
  ASSERT_FALSE(s->Open(f.base, f.series));
  EXPECT_EQ(seen, s.get());
  EXPECT_EQ(calls, (std::vector<std::string>{"system", "9"}));
  uint8_t word[8];
  ASSERT_FALSE(s->File().ReadAt(word, kVersionPos).err);
  EXPECT_EQ(LoadBE64(word), 3u);
  EXPECT_EQ(f.base.info.Version, 3);
}

// A chain 1 -> 2 of series 7 with its write block at 2 holding unsaved rows.
class BlockReads : public ::testing::Test {
 protected:
  void SetUp() override {
    f.files.Info();
    f.files.Block(1, {-1, Off(2), 10, 13, 4, 7, 0, ClassRows}, BaseFiles::Rows(10, 4));
    f.files.Block(2, {Off(1), -1, 14, 14, 1, 7, 0, ClassRows}, BaseFiles::Rows(14, 1));
    f.series.classes[7] = 0;
    ASSERT_FALSE(WriteIndex(f.Stem(), {{7, IndexOf(Off(1), Off(2), 2, 5, 10, 14)}}));
    ASSERT_FALSE(f.Open());
    Append(*f.store, 7, 15, 1);  // in memory only
  }
  StoreFixture f;
};

TEST_F(BlockReads, RefusesOffsetsOffTheBlockGrid) {
  for (int64_t off : {int64_t{0}, -kBS, kBS + 1, int64_t{-1}}) {
    Result<RowBlockPtr> r = f.store->GetBlockInfoByOffset(off, 7);
    ASSERT_FALSE(r.ok()) << off;
    EXPECT_TRUE(r.error().Is(ErrInvalidOffset));
    EXPECT_EQ(r.error().Text(), "invalid offset");
  }
}

TEST_F(BlockReads, WriteBlockIsHandedOutLiveToWritersAndCopiedToReaders) {
  RowBlockPtr wb = f.store->WriteBlocks().Load(7);
  Result<RowBlockPtr> live = f.store->GetBlockInfoByOffset(Off(2), 7);
  ASSERT_TRUE(live.ok());
  EXPECT_EQ(*live, wb);
  Result<RowBlockPtr> copy = f.store->GetBlockFullData(Off(2), 7, BlockAccess::Reader);
  ASSERT_TRUE(copy.ok());
  EXPECT_NE(*copy, wb);
  EXPECT_EQ((*copy)->Offset, 2);
  EXPECT_EQ((*copy)->Rows[1].Time, 15);
  // A roll-over moves the live block on; the reader's copy stays where it was.
  Append(*f.store, 7, 16, 3);
  EXPECT_EQ(wb->BlockOffset, Off(3));
  EXPECT_EQ((*copy)->BlockOffset, Off(2));
  EXPECT_EQ((*copy)->Offset, 2);
}

TEST_F(BlockReads, DataIsReadOnceAndTheLastBlockTakesTheWriteBlocksRows) {
  const int64_t before = f.fault->dataReads;
  for (int i = 0; i < 2; ++i) {
    Result<RowBlockPtr> b = f.store->GetBlockFullData(Off(1), 7);
    ASSERT_TRUE(b.ok());
    EXPECT_EQ((*b)->Rows[3].Time, 13);
  }
  EXPECT_EQ(f.fault->dataReads, before + 1);

  // A header copy of the write block's offset (read under another series
  // id) takes the write block's unsaved rows.
  Result<RowBlockPtr> hdr = f.store->GetBlockInfoByOffset(Off(2), 99);
  ASSERT_TRUE(hdr.ok());
  EXPECT_NE(*hdr, f.store->WriteBlocks().Load(7));
  ASSERT_FALSE(f.store->GetBlockData(*hdr));
  EXPECT_EQ((*hdr)->Offset, 2);
  EXPECT_EQ((*hdr)->Rows[1].Time, 15);
}

TEST_F(BlockReads, AStrayLastBlockKeepsItsOwnRowsAndAFreedBlockIsCorrupt) {
  f.files.Block(3, {-1, -1, 50, 51, 2, 7, 0, ClassRows}, BaseFiles::Rows(50, 2));
  f.files.Block(4, {-1, -1, 60, 60, 1, 7, 1, ClassRows}, BaseFiles::Rows(60, 1));
  Result<RowBlockPtr> stray = f.store->GetBlockFullData(Off(3), 7);
  ASSERT_TRUE(stray.ok());
  EXPECT_EQ((*stray)->Offset, 2);
  EXPECT_EQ((*stray)->Rows[0].Time, 50);

  Result<RowBlockPtr> freed = f.store->GetBlockInfoByOffset(Off(4), 7);
  ASSERT_TRUE(freed.ok());
  EXPECT_TRUE(f.store->GetBlockData(*freed).Is(errs::BaseBlockDataCorrupt));

  // A last block of a series without a write block.
  f.files.Block(5, {-1, -1, 1, 1, 1, 55, 0, ClassRows}, BaseFiles::Rows(1, 1));
  Result<RowBlockPtr> orphan = f.store->GetBlockInfoByOffset(Off(5), 55);
  ASSERT_TRUE(orphan.ok());
  EXPECT_TRUE(f.store->GetBlockData(*orphan).Is(errs::DataNextDataIndex));
}

// A reader without the block-file lock may hold a header from before its
// block was freed and taken again: the rows read for it must be those the
// header describes, or the read fails as unsteady (and is made again under
// the lock), never handing out another series' rows or rows from elsewhere
// in the chain.
TEST_F(BlockReads, RowsAreReadOnlyForTheHeaderTheReaderHolds) {
  struct Case {
    const char* name;
    RawHeader now;  // block 1 in the file once the header was taken
  };
  const Case cases[] = {
      {"taken by another series", {-1, -1, 10, 13, 4, 8, 0, ClassRows}},
      {"freed", {-1, Off(2), 10, 13, 4, 7, 1, ClassRows}},
      {"taken again by the series at other times", {-1, Off(2), 30, 33, 4, 7, 0, ClassRows}},
      {"holding other rows of the series", {-1, Off(2), 10, 12, 3, 7, 0, ClassRows}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<RowBlockPtr> held = f.store->GetBlockInfoByOffset(Off(1), 7, BlockAccess::Reader);
    ASSERT_TRUE(held.ok()) << held.error().Text();
    f.files.Block(1, c.now, BaseFiles::Rows(c.now.min, c.now.offset));
    EXPECT_TRUE(f.store->GetBlockData(*held).Is(errs::BaseBlockDataCorrupt));
    std::shared_lock lk((*held)->Mu);
    EXPECT_FALSE((*held)->IsFull);
    lk.unlock();
    f.files.Block(1, {-1, Off(2), 10, 13, 4, 7, 0, ClassRows}, BaseFiles::Rows(10, 4));
  }
  Result<RowBlockPtr> b = f.store->GetBlockFullData(Off(1), 7);
  ASSERT_TRUE(b.ok()) << b.error().Text();
  EXPECT_EQ((*b)->Rows[3].Time, 13);
}

// A header read on a miss while another thread caches and changes the
// same block: the miss must take the cached block, not replace it with the
// stale copy it read.
TEST_F(BlockReads, AMissNeverReplacesABlockCachedMeanwhile) {
  RowBlockPtr other;
  f.fault->onHeaderRead = [&](int64_t off) {
    auto b = std::make_shared<RowBlockT>();
    b->Id = 7;
    b->BlockOffset = off;
    b->NextBlock = Off(2);
    b->PreviewBlock = -1;
    b->Min = 10;
    b->Max = 13;
    b->Offset = 4;
    b->Size = kRows;
    b->NeedUpdate = true;  // a change the file does not have yet
    other = b;
    ASSERT_FALSE(f.store->Cache().Put(CacheT::GetNewCacheBlockT(b), off));
  };
  Result<RowBlockPtr> got = f.store->GetBlockInfoByOffset(Off(1), 7);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_TRUE(other);
  EXPECT_EQ(*got, other);
  CacheHit hit = f.store->Cache().Get(Off(1));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit.block, other);
  std::shared_lock lk(other->Mu);
  EXPECT_TRUE(other->NeedUpdate);
}

// A new base killed right after its first series: no close, no debounced
// save. Its first index was saved when it was made, so the base opens.
TEST(BlocksOpen, ANewBasesFirstIndexIsOnDiskAtOnce) {
  StoreFixture f;
  f.files.Info();
  f.series.classes[7] = 0;
  ASSERT_FALSE(f.Open());
  Append(*f.store, 7, 1, 3);  // its first block is in the file
  Error e = f.Open();  // the old store dropped unclosed
  ASSERT_FALSE(e) << e.Text();
  BlockIndexPtr idx = f.store->Index().Load(7);
  ASSERT_TRUE(idx);
  EXPECT_EQ(idx->GetS(), Off(1));
}

// A reader without the block-file lock whose header read overlaps a chain
// operation may hold a stale header: it uses it, but does not cache it.
TEST_F(BlockReads, AMissReadDuringAChainOperationIsNotCached) {
  f.fault->onHeaderRead = [&](int64_t) {
    std::thread op([&] { std::lock_guard lk(f.store->File().blockDBMutex); });
    op.join();
  };
  Result<RowBlockPtr> got = f.store->GetBlockInfoByOffset(Off(1), 7, BlockAccess::Reader);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ((*got)->Min, 10);
  EXPECT_FALSE(f.store->Cache().Get(Off(1)));
  // Without one it is cached, and so is a read of a thread holding the lock.
  got = f.store->GetBlockInfoByOffset(Off(1), 7, BlockAccess::Reader);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(f.store->Cache().Get(Off(1)).block, *got);
  f.store->Cache().Get(Off(1)).holder->Free();
  std::lock_guard lk(f.store->File().blockDBMutex);
  got = f.store->GetBlockInfoByOffset(Off(1), 7);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(f.store->Cache().Get(Off(1)).block, *got);
}

// A quiet hold (a row appended in memory) leaves a reader's miss cacheable;
// a take nested in it counts as a chain operation.
TEST_F(BlockReads, AQuietHoldLeavesAMissCacheableUnlessATakeNestsInIt) {
  BlockFileMutex& mu = f.store->File().blockDBMutex;
  for (const bool nested : {false, true}) {
    SCOPED_TRACE(nested ? "nested take" : "quiet alone");
    f.fault->onHeaderRead = [&](int64_t) {
      std::thread op([&] {
        mu.lockQuiet();
        if (nested) {
          mu.lock();
          mu.unlock();
        }
        mu.unlock();
      });
      op.join();
    };
    Result<RowBlockPtr> got = f.store->GetBlockInfoByOffset(Off(1), 7, BlockAccess::Reader);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(static_cast<bool>(f.store->Cache().Get(Off(1)).block), !nested);
    if (CacheHit e = f.store->Cache().Get(Off(1)); e.block) e.holder->Free();
    EXPECT_EQ(mu.Epoch() % 2, 0u);
  }
}

// Guards nest past the few a thread keeps without a list, and a block held
// anywhere among them is not locked again.
TEST(BlockGuards, ManyHeldBlocksAreEachKnownHeldUntilReleased) {
  std::vector<RowBlockPtr> blocks;
  for (int i = 0; i < 12; ++i) blocks.push_back(std::make_shared<RowBlockT>());
  {
    std::vector<std::unique_ptr<BlockGuard>> held;
    for (const RowBlockPtr& b : blocks) held.push_back(std::make_unique<BlockGuard>(*b));
    for (const RowBlockPtr& b : blocks) {
      EXPECT_TRUE(HeldExclusively(*b));
      BlockGuard again(*b);  // would deadlock if taken again
    }
    // Released out of order, from the middle of the inline part and the list.
    held[3].reset();
    held[10].reset();
    EXPECT_FALSE(HeldExclusively(*blocks[3]));
    EXPECT_FALSE(HeldExclusively(*blocks[10]));
    EXPECT_TRUE(HeldExclusively(*blocks[11]));
    EXPECT_TRUE(HeldExclusively(*blocks[4]));
  }
  for (const RowBlockPtr& b : blocks) {
    EXPECT_FALSE(HeldExclusively(*b));
    EXPECT_TRUE(b->Mu.try_lock());
    b->Mu.unlock();
  }
}

TEST(BlocksOpen, BlobWriteBlockIsTheEmptyBlockAfterTheNewestValue) {
  StoreFixture f;
  f.files.Info();
  std::vector<uint8_t> value(10, 0x41);
  f.files.Block(1, {-1, Off(2), 5, Off(2), BlobOffset(10, 1), 9, 0, ClassBlob}, value);
  f.files.Block(2, {Off(1), -1, kMaxTime, kMinTime, 0, 9, 0, ClassBlob});
  f.series.classes[9] = 1;
  ASSERT_FALSE(WriteIndex(f.Stem(), {{9, IndexOf(Off(1), Off(1), 2, 1, 5, 5)}}));
  ASSERT_FALSE(f.Open());
  RowBlockPtr wb = f.store->WriteBlocks().Load(9);
  ASSERT_TRUE(wb);
  EXPECT_EQ(wb->BlockOffset, Off(2));
  EXPECT_EQ(wb->PreviewBlock, Off(1));
  EXPECT_EQ(wb->Offset, 0);
  EXPECT_EQ(f.files.Size(), Off(3));  // nothing allocated
}

TEST(BlocksOpen, BlobValueEndingTheChainKeepsItsBytesAndGetsANewWriteBlock) {
  StoreFixture f;
  f.files.Info();
  const std::vector<uint8_t> c1(kRows * kRowSize, 0x41), c2(20, 0x42);
  const uint32_t len = static_cast<uint32_t>(c1.size() + c2.size());
  f.files.Block(1, {-1, Off(2), 5, -1, BlobOffset(len, 1), 9, 0, ClassBlob}, c1);
  f.files.Block(2, {Off(1), -1, 5, Off(1), BlobOffset(len, 2), 9, 0, ClassBlob}, c2);
  f.series.classes[9] = 1;
  ASSERT_FALSE(WriteIndex(f.Stem(), {{9, IndexOf(Off(1), Off(1), 2, 1, 5, 5)}}));
  ASSERT_FALSE(f.Open());
  RowBlockPtr wb = f.store->WriteBlocks().Load(9);
  ASSERT_TRUE(wb);
  EXPECT_EQ(wb->BlockOffset, Off(3));
  EXPECT_EQ(wb->Offset, 0);
  // The value's links name the new block; its bytes are untouched.
  EXPECT_EQ(f.files.Header(Off(2)).next, Off(3));
  EXPECT_EQ(f.files.Header(Off(1)).max, Off(3));
  EXPECT_EQ(f.files.Bytes(Off(2) + kHeaderSize, 20), c2);
  EXPECT_EQ(f.files.Bytes(Off(1) + kHeaderSize, static_cast<int64_t>(c1.size())), c1);
  const RawHeader w = f.files.Header(Off(3));
  EXPECT_EQ(w.prev, Off(2));
  EXPECT_EQ(w.offset, 0);
  EXPECT_EQ(w.cls, ClassBlob);
  const BlockIndexFields idx = f.store->Index().Load(9)->Snapshot();
  EXPECT_EQ(idx.E, Off(3));
  EXPECT_EQ(idx.Count, 3);
}

}  // namespace
}  // namespace vel::engine
