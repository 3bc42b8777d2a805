#include "engine/repair/full_scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/endian.h"
#include "common/errors.h"
#include "engine/base/quillbase.h"
#include "engine/repair/check_base.h"
#include "engine/testing/quillbase_reads_testing.h"
#include "engine/testing/quillbase_testing.h"
#include "engine/testing/repair_testing.h"

namespace vel::engine {
namespace {

using Inside = testing::QuillbaseInside;

using testing::BaseFiles;
using testing::ChainRows;
using testing::EngineFixture;
using testing::RawBase;
using testing::RawHeader;
using testing::RepairEvents;
using testing::V;

using testing::Exists;
using testing::Span;
using testing::Times;

void Append(const std::string& p, const std::string& bytes) { testing::AppendBytes(p, bytes); }

std::vector<std::pair<int64_t, Value>> BlobValues(Quillbase& q, int64_t id) {
  RecWitchCP out;
  std::vector<std::pair<int64_t, Value>> got;
  if (Error e = GetRange(q, id, {.min = kMinTime + 1}, {}, out)) {
    ADD_FAILURE() << e.Text();
    return got;
  }
  if (out.Recs) {
    for (const RecT& r : *out.Recs) got.emplace_back(r.Time, r.Value);
  }
  return got;
}

// The offsets of a series' chain as its headers link them, from its first block.
std::vector<int64_t> ChainOf(BaseFiles& files, int64_t first) {
  std::vector<int64_t> out;
  for (int64_t off = first; off != -1 && out.size() < 10000; off = files.Header(off).next) out.push_back(off);
  return out;
}

// --- a real base, damaged on purpose -------------------------------------------------

TEST(FullScan, DamagedBaseIsRepairedWithEveryIntactRowKept) {
  EngineFixture f;  // 4 rows per block, 80 bytes per blob chunk
  ASSERT_FALSE(f.Open());
  for (int64_t t = 1; t <= 40; ++t) ASSERT_TRUE(f.Q().Add(1, t, V(t), {}).ok());
  for (int64_t t = 100; t <= 139; ++t) ASSERT_TRUE(f.Q().Add(2, t, V(t), {}).ok());
  for (int64_t t = 1; t <= 12; ++t) ASSERT_TRUE(f.Q().Add(4, t, V(t), {}).ok());
  SeriesT log;
  log.Id = 3;
  log.Name = "log";
  log.Type = 19;
  ASSERT_FALSE(Inside::Series(f.Q()).Add(log));
  int64_t t = 0;
  for (size_t len : {10, 100, 200, 5, 76}) {
    ++t;
    ASSERT_TRUE(f.Q().Add(3, t, Value::Str(std::string(len, static_cast<char>('a' + t))), {}).ok());
  }
  const auto values = BlobValues(f.Q(), 3);
  ASSERT_EQ(values.size(), 5u);
  std::vector<int64_t> s1, s2, s4;
  ASSERT_FALSE(f.Close());
  {
    MapIndexBlockT m;
    ASSERT_FALSE(m.Open(f.Stem()));
    BaseFiles files(f.Folder(), "b", "fs", 4);
    s1 = ChainOf(files, m.Load(1)->GetS());
    s2 = ChainOf(files, m.Load(2)->GetS());
    s4 = ChainOf(files, m.Load(4)->GetS());
    ASSERT_EQ(s1.size(), 10u);
    ASSERT_EQ(s2.size(), 10u);
    ASSERT_EQ(s4.size(), 3u);

    // Broken links: series 1 skips four blocks and loses a back link.
    ASSERT_FALSE(WriteField64(files.fs(), s1[2] + kNextBlockPos, s1[6]));
    ASSERT_FALSE(WriteField64(files.fs(), s1[7] + kPreviewBlockPos, -1));
    // A wrong id: the block of rows 5..8 of series 4 names series 77.
    ASSERT_FALSE(WriteField64(files.fs(), s4[1] + 40, 77));
    // Headers that disagree with their rows.
    ASSERT_FALSE(WriteField64(files.fs(), s2[3] + 16, 0));
    ASSERT_FALSE(WriteField64(files.fs(), s2[3] + 24, 999));
    ASSERT_FALSE(WriteField64(files.fs(), s2[5] + 32, 99));
    files.Close();
  }
  Append(f.Stem() + ".db", std::string(100, '\x5a'));  // a block cut short
  ASSERT_EQ(::truncate((f.Stem() + ".bmi").c_str(), 20), 0);
  ASSERT_EQ(::unlink((f.Stem() + ".dmi").c_str()), 0);
  Append(f.Stem() + ".lock", "");
  f.base->SetStatus(BASE_CORRUPTED, NO_ONE);

  RepairEvents seen;
  ASSERT_FALSE(RepairBase(*f.base, seen.Options()));
  EXPECT_FALSE(f.base->IsStatus(BASE_CORRUPTED));
  EXPECT_FALSE(f.base->IsStatus(BASE_BUSY));
  EXPECT_FALSE(Exists(f.Stem() + ".lock"));
  EXPECT_TRUE(Exists(f.Stem() + ".dmi"));
  ASSERT_FALSE(seen.got.empty());
  EXPECT_EQ(seen.got.back().state, -1);
  EXPECT_EQ(seen.got.back().code, 0);
  // Series 1: two links; series 2: the bounds and the clamp; series 4: its
  // links around the block it lost; series 77: that block's links.
  EXPECT_EQ(seen.got.back().errors, 7);
  EXPECT_EQ(seen.got.back().repairs, 7);

  // The next process opens the base and finds every row.
  BasePropsT p = f.base->Props();
  p.StatusFlag = 0;
  f.base = std::make_unique<BaseT>(p);
  ASSERT_FALSE(f.Open());
  Quillbase& q = f.Q();
  EXPECT_EQ(Times(ChainRows(q, 1)), Span(1, 40));
  EXPECT_EQ(Times(ChainRows(q, 2)), Span(100, 139));
  std::vector<int64_t> rest4 = Span(1, 4);
  for (int64_t t = 9; t <= 12; ++t) rest4.push_back(t);
  EXPECT_EQ(Times(ChainRows(q, 4)), rest4);
  EXPECT_EQ(BlobValues(q, 3), values);
  ASSERT_NE(Inside::Series(q).LoadSeries(1), nullptr);
  EXPECT_EQ(Inside::Series(q).LoadSeries(3)->Name, "log");
  // The block that named another series is that series' now.
  SeriesPtr lost = Inside::Series(q).LoadSeries(77);
  ASSERT_NE(lost, nullptr);
  EXPECT_EQ(lost->Name, "77-???");
  EXPECT_EQ(lost->Type, 27);
  EXPECT_EQ(Times(ChainRows(q, 77)), Span(5, 8));

  // Writes go on where the chains end: the newest blob value stays, and the
  // placeholder's chain grows instead of starting afresh.
  ASSERT_TRUE(q.Add(3, 500, Value::Str("next"), {}).ok());
  ASSERT_TRUE(q.Add(77, 9, V(9), {}).ok());
  auto more = BlobValues(q, 3);
  ASSERT_EQ(more.size(), 6u);
  EXPECT_EQ(std::vector(more.begin(), more.begin() + 5), values);
  EXPECT_EQ(more[5].first, 500);
  EXPECT_EQ(Times(ChainRows(q, 77)), Span(5, 9));
  EXPECT_EQ(Inside::GetBlockIndex(q, 77)->GetS(), s4[1]);
  ASSERT_FALSE(f.Close());
  p = f.base->Props();
  f.base = std::make_unique<BaseT>(p);
  ASSERT_FALSE(f.Open());
  EXPECT_EQ(BlobValues(f.Q(), 3), more);
  EXPECT_EQ(Times(ChainRows(f.Q(), 77)), Span(5, 9));
}

// --- one finding at a time ---------------------------------------------------------

struct ScanCase {
  const char* name;
  void (*build)(RawBase&);
  int64_t errors, repairs;
  void (*verify)(RawBase&);
};

const ScanCase kCases[] = {
    {"RaggedEndIsCut",
     [](RawBase& r) {
       r.Rows(1, 7, -1, 2, 10, 4);
       r.Rows(2, 7, 1, -1, 20, 4);
       r.files.Close();
       Append(r.Stem() + ".db", std::string(100, 'x'));
     },
     0, 0,
     [](RawBase& r) {
       EXPECT_EQ(r.FileSize(), r.Off(3));
       EXPECT_EQ(r.Loaded(7)->GetRowCount(), 8);
     }},
    {"RowsAboveTheBlockAreClamped",
     [](RawBase& r) { r.files.Block(1, RawHeader{-1, -1, 10, 13, 99, 7, 0, ClassRows}, BaseFiles::Rows(10, 4)); }, 1, 1,
     [](RawBase& r) {
       EXPECT_EQ(r.Header(1).offset, 4);
       EXPECT_EQ(r.Loaded(7)->GetRowCount(), 4);
     }},
    {"BoundsComeFromTheRows",
     [](RawBase& r) { r.files.Block(1, RawHeader{-1, -1, 0, 99, 3, 7, 0, ClassRows}, BaseFiles::Rows(10, 3)); }, 1, 1,
     [](RawBase& r) {
       EXPECT_EQ(r.Header(1).min, 10);
       EXPECT_EQ(r.Header(1).max, 12);
       EXPECT_EQ(r.Loaded(7)->GetMax(), 12);
     }},
    // One row's time hit: the rows in order stay, the block keeps its place.
    {"RowsOutOfTimeOrderAreDropped",
     [](RawBase& r) {
       std::vector<uint8_t> rows = BaseFiles::Rows(10, 4);
       StoreBE64(rows.data() + 2 * kRowSize, 99u);  // 10, 11, 99, 13
       r.files.Block(1, RawHeader{-1, -1, 10, 13, 4, 7, 0, ClassRows}, rows);
     },
     1, 1,
     [](RawBase& r) {
       EXPECT_EQ(r.Header(1).offset, 3);
       EXPECT_EQ(r.Header(1).min, 10);
       EXPECT_EQ(r.Header(1).max, 13);
       std::vector<int64_t> times;
       for (int64_t i = 0; i < 3; ++i) times.push_back(r.files.Word(r.Off(1) + kHeaderSize + i * kRowSize));
       EXPECT_EQ(times, (std::vector<int64_t>{10, 11, 13}));
       EXPECT_EQ(r.Loaded(7)->GetRowCount(), 3);
     }},
    {"RowBeforeItsBlocksSpanIsDropped",
     [](RawBase& r) {
       r.Rows(1, 7, -1, 2, 10, 4);
       std::vector<uint8_t> rows = BaseFiles::Rows(20, 4);
       StoreBE64(rows.data(), 5u);  // in order in its block, but before block 1's rows
       r.files.Block(2, RawHeader{r.Off(1), -1, 20, 23, 4, 7, 0, ClassRows}, rows);
     },
     1, 1,
     [](RawBase& r) {
       EXPECT_EQ(r.Header(2).offset, 3);
       EXPECT_EQ(r.Header(2).min, 21);
       const BlockIndexFields f = r.Loaded(7)->Snapshot();
       EXPECT_EQ(f.Count, 2);
       EXPECT_EQ(f.RowCount, 7);
       EXPECT_EQ(f.S, r.Off(1));
     }},
    {"NeverFilledBlockIsFreed",
     [](RawBase& r) {
       r.Rows(1, 7, -1, 2, 10, 4);
       r.files.Block(2, RawHeader{r.Off(1), -1, kMaxTime, kMinTime, 0, 7, 0, ClassRows});
     },
     1, 1,  // block 1 no longer links to it
     [](RawBase& r) {
       EXPECT_EQ(r.Header(2).del, 1);
       EXPECT_EQ(r.Header(1).next, -1);
       EXPECT_EQ(r.FreedList(), std::vector<int64_t>{r.Off(2)});
     }},
    {"BlockStartingWithItsPredecessorIsFreed",
     [](RawBase& r) {
       r.Rows(1, 7, -1, 2, 10, 4);
       r.files.Block(2, RawHeader{r.Off(1), r.Off(3), 10, 12, 3, 7, 0, ClassRows}, BaseFiles::Rows(10, 3));
       r.Rows(3, 7, 2, -1, 20, 4);
     },
     3, 3,  // the drop, then block 1's next and block 3's previous link
     [](RawBase& r) {
       EXPECT_EQ(r.Header(2).del, 1);
       EXPECT_EQ(r.Header(1).next, r.Off(3));
       EXPECT_EQ(r.Header(3).prev, r.Off(1));
       EXPECT_EQ(r.FreedList(), std::vector<int64_t>{r.Off(2)});
       EXPECT_EQ(r.Loaded(7)->GetCount(), 2);
     }},
    // A power loss kept one block's new state beside its neighbour's old
    // one: their rows are merged in time order, a time both hold once.
    {"BlocksOverlappingInTimeAreMerged",
     [](RawBase& r) {
       r.Rows(1, 7, -1, 2, 10, 3);  // 10 11 12
       r.Rows(2, 7, 1, -1, 12, 3);  // 12 13 14
     },
     1, 1,
     [](RawBase& r) {
       EXPECT_EQ(r.Header(1).offset, 4);
       EXPECT_EQ(r.Header(1).max, 13);
       EXPECT_EQ(r.Header(2).offset, 1);
       EXPECT_EQ(r.Header(2).min, 14);
       EXPECT_EQ(r.Loaded(7)->GetRowCount(), 5);
     }},
    // A block write torn after its header and first row: the rows after
    // are what the block held before, in order but past the header's span.
    {"RowsPastATornWritesHeaderAreDropped",
     [](RawBase& r) {
       std::vector<uint8_t> rows = BaseFiles::Rows(50, 4);
       StoreBE64(rows.data(), 10u);  // 10 51 52 53
       r.files.Block(1, RawHeader{-1, -1, 10, 13, 4, 7, 0, ClassRows}, rows);
     },
     1, 1,
     [](RawBase& r) {
       EXPECT_EQ(r.Header(1).offset, 1);
       EXPECT_EQ(r.Header(1).max, 10);
       EXPECT_EQ(r.Loaded(7)->GetRowCount(), 1);
     }},
    // Torn right after its header: every row is older than the header.
    {"RowsOutsideATornHeadersSpanAreDropped",
     [](RawBase& r) {
       r.Rows(1, 7, -1, 2, 10, 4);
       r.files.Block(2, RawHeader{r.Off(1), -1, 40, 43, 4, 7, 0, ClassRows}, BaseFiles::Rows(20, 4));
     },
     2, 2,  // the dropped rows, then block 1's link to the freed block
     [](RawBase& r) {
       EXPECT_EQ(r.Header(2).del, 1);
       EXPECT_EQ(r.Header(1).next, -1);
       EXPECT_EQ(r.Loaded(7)->GetRowCount(), 4);
     }},
    {"OverlappingBlocksThatFitInOneBecomeOne",
     [](RawBase& r) {
       r.Rows(1, 7, -1, 2, 10, 2);  // 10 11
       r.Rows(2, 7, 1, -1, 11, 2);  // 11 12
     },
     2, 2,  // the merge, then block 1's next link
     [](RawBase& r) {
       EXPECT_EQ(r.Header(1).offset, 3);
       EXPECT_EQ(r.Header(2).del, 1);
       EXPECT_EQ(r.Loaded(7)->GetRowCount(), 3);
     }},
    {"ChainOutOfTimeOrderIsRelinked",
     [](RawBase& r) {
       r.Rows(1, 7, -1, 2, 30, 4);
       r.Rows(2, 7, 1, 3, 10, 4);
       r.Rows(3, 7, 2, -1, 20, 4);
     },
     3, 3,
     [](RawBase& r) {
       EXPECT_EQ(r.Header(2).prev, -1);
       EXPECT_EQ(r.Header(2).next, r.Off(3));
       EXPECT_EQ(r.Header(3).next, r.Off(1));
       EXPECT_EQ(r.Header(1).prev, r.Off(3));
       EXPECT_EQ(r.Header(1).next, -1);
       EXPECT_EQ(r.Loaded(7)->GetS(), r.Off(2));
       EXPECT_EQ(r.Loaded(7)->GetE(), r.Off(1));
     }},
    {"BrokenBlobValueIsFreedAndItsNeighboursJoined",
     [](RawBase& r) {
       r.Chunk(1, 8, -1, 2, 10, 50, 1, 2);
       r.Chunk(2, 8, 1, 3, 20, 200, 1, 5);  // chunks 1, 2, 4
       r.Chunk(3, 8, 2, 4, 20, 200, 2, 2);
       r.Chunk(4, 8, 3, 5, 20, 200, 4, 2);
       r.Chunk(5, 8, 4, 6, 30, 50, 1, 6);
       r.EmptyBlob(6, 8, 5);
     },
     0, 0,
     [](RawBase& r) {
       EXPECT_EQ(r.FreedList(), (std::vector<int64_t>{r.Off(2), r.Off(3), r.Off(4)}));
       EXPECT_EQ(r.Header(1).next, r.Off(5));
       EXPECT_EQ(r.Header(1).max, r.Off(5));
       EXPECT_EQ(r.Header(5).prev, r.Off(1));
       EXPECT_EQ(r.Header(6).del, 0);
       EXPECT_EQ(r.Loaded(8)->GetRowCount(), 2);
     }},
    // A stale value after the newest whole one, its back link never set:
    // freed, and the chain still ends with its empty block.
    {"BrokenValueAfterTheNewestLeavesTheChainsEnd",
     [](RawBase& r) {
       r.Chunk(1, 8, -1, 3, 10, 50, 1, 3);
       r.Chunk(2, 8, -1, -1, 20, 200, 1, -1);  // chunks 2 and 3 gone
       r.EmptyBlob(3, 8, 1);
     },
     1, 1,  // block 1's link to its empty end
     [](RawBase& r) {
       EXPECT_EQ(r.Header(2).del, 1);
       EXPECT_EQ(r.Header(1).next, r.Off(3));
       EXPECT_EQ(r.Header(3).prev, r.Off(1));
       EXPECT_EQ(r.Loaded(8)->GetRowCount(), 1);
     }},
    // The broken newest value links back past the value before it (its
    // back link older than that value): the value before is the chain's end.
    {"BrokenValueWithAStaleBackLinkLeavesTheValueBeforeWhole",
     [](RawBase& r) {
       r.Chunk(1, 8, -1, 2, 10, 100, 1, 3);
       r.Chunk(2, 8, 1, 3, 10, 100, 2, 1);
       r.Chunk(3, 8, 2, 4, 20, 50, 1, 4);
       r.Chunk(4, 8, 2, -1, 30, 200, 1, -1);  // chunks 2 and 3 gone
     },
     0, 0,
     [](RawBase& r) {
       EXPECT_EQ(r.Header(4).del, 1);
       EXPECT_EQ(r.Header(1).max, r.Off(3));
       EXPECT_EQ(r.Header(2).next, r.Off(3));
       EXPECT_EQ(r.Header(3).next, -1);
       EXPECT_EQ(r.Loaded(8)->GetRowCount(), 2);
     }},
    // The oldest value's chunk 1 was lost: its later chunks cannot be read.
    {"ChunksBeforeTheFirstChunkOneAreFreed",
     [](RawBase& r) {
       r.Freed(1);
       r.Chunk(2, 8, 1, 3, 20, 200, 2, 1);
       r.Chunk(3, 8, 2, 4, 30, 50, 1, 4);
       r.EmptyBlob(4, 8, 3);
     },
     0, 0,
     [](RawBase& r) {
       EXPECT_EQ(r.FreedList(), (std::vector<int64_t>{r.Off(1), r.Off(2)}));
       EXPECT_EQ(r.Header(3).prev, -1);
       EXPECT_EQ(r.Header(4).del, 0);
       const BlockIndexFields f = r.Loaded(8)->Snapshot();
       EXPECT_EQ(f.S, r.Off(3));
       EXPECT_EQ(f.RowCount, 1);
     }},
    // A removal cut short freed a value's chunk 1 and not its chunk 2: that
    // chunk goes alone; the value before it in time stays whole.
    {"ChunkOfAValueWhoseChunkOneWasFreedGoesAlone",
     [](RawBase& r) {
       r.Chunk(1, 8, -1, 2, 10, 100, 1, 4);
       r.Chunk(2, 8, 1, 4, 10, 100, 2, 1);
       r.Chunk(3, 8, 5, 4, 20, 100, 2, 5);
       r.EmptyBlob(4, 8, 2);
       r.Freed(5);
     },
     1, 1,  // block 2's link to its empty end
     [](RawBase& r) {
       EXPECT_EQ(r.FreedList(), (std::vector<int64_t>{r.Off(5), r.Off(3)}));
       EXPECT_EQ(r.Header(1).del, 0);
       EXPECT_EQ(r.Header(1).max, r.Off(4));
       EXPECT_EQ(r.Header(2).next, r.Off(4));
       EXPECT_EQ(r.Header(4).prev, r.Off(2));
       EXPECT_EQ(r.Loaded(8)->GetRowCount(), 1);
     }},
    {"HealthyBlobChainKeepsItsEmptyEnd",
     [](RawBase& r) {
       r.Chunk(1, 8, -1, 2, 10, 100, 1, 3);
       r.Chunk(2, 8, 1, 3, 10, 100, 2, 1);
       r.EmptyBlob(3, 8, 2);
     },
     0, 0,
     [](RawBase& r) {
       EXPECT_EQ(r.Header(3).del, 0);
       EXPECT_TRUE(r.FreedList().empty());
       const BlockIndexFields f = r.Loaded(8)->Snapshot();
       EXPECT_EQ(f.Count, 3);
       EXPECT_EQ(f.RowCount, 1);
       EXPECT_EQ(f.E, r.Off(1));
     }},
    {"BlobChainEndIsRelinkedToItsEmptyBlock",
     [](RawBase& r) {
       r.Chunk(1, 8, -1, 5, 10, 50, 1, 5);  // names a block that is not its end
       r.EmptyBlob(2, 8, 1);
     },
     1, 1,
     [](RawBase& r) {
       EXPECT_EQ(r.Header(1).next, r.Off(2));
       EXPECT_EQ(r.Header(1).max, r.Off(2));
       EXPECT_EQ(r.Header(2).del, 0);
     }},
    {"UnlinkedEmptyBlobBlockIsFreed",
     [](RawBase& r) {
       r.Chunk(1, 8, -1, -1, 10, 50, 1, -1);
       r.EmptyBlob(2, 8, -1);
     },
     0, 0, [](RawBase& r) { EXPECT_EQ(r.FreedList(), std::vector<int64_t>{r.Off(2)}); }},
    {"SeriesWithoutDefinitionGetPlaceholders",
     [](RawBase& r) {
       r.Rows(1, 9, -1, -1, 10, 4);
       r.Chunk(2, 10, -1, 3, 5, 20, 1, 3);
       r.EmptyBlob(3, 10, 2);
     },
     0, 0,
     [](RawBase& r) {
       const std::vector<SeriesT> s = r.SrdRecords();
       ASSERT_EQ(s.size(), 2u);
       EXPECT_EQ(s[0].Id, 9);
       EXPECT_EQ(s[0].Name, "9-???");
       EXPECT_EQ(s[0].Type, 27);
       EXPECT_EQ(s[1].Name, "10-???");
       EXPECT_EQ(s[1].Type, 28);
       EXPECT_EQ(s[1].Class, ClassBlob);
     }},
    {"InfoBlockFollowsTheSystemSeriesFirstBlock",
     [](RawBase& r) {
       r.Freed(1);
       r.Chunk(2, SeriesInfoId, -1, 3, 5, 20, 1, 3);
       r.EmptyBlob(3, SeriesInfoId, 2);
       r.files.Info(0, 3, r.Off(1));
     },
     0, 0,
     [](RawBase& r) {
       EXPECT_EQ(r.files.Word(56), r.Off(2));
       EXPECT_EQ(r.Loaded(SeriesInfoId)->GetS(), r.Off(2));
       EXPECT_TRUE(r.SrdRecords().empty());
       EXPECT_EQ(r.FreedList(), std::vector<int64_t>{r.Off(1)});
     }},
    {"EmptyBlockFileBecomesANewBase",
     [](RawBase& r) {
       r.files.Close();
       ASSERT_EQ(::truncate((r.Stem() + ".db").c_str(), 0), 0);
     },
     0, 0,
     [](RawBase& r) {
       EXPECT_EQ(r.FileSize(), r.Off(1));
       EXPECT_EQ(r.files.Word(16), 4);
       EXPECT_EQ(r.Loaded(SeriesInfoId), nullptr);
     }},
    {"FreedBlocksAreListedInFileOrder",
     [](RawBase& r) {
       r.Freed(1);
       r.Rows(2, 7, -1, -1, 10, 4);
       r.Freed(3);
       r.files.Block(4, RawHeader{-1, -1, kMaxTime, kMinTime, 0, 7, 0, ClassRows});
     },
     0, 0,
     [](RawBase& r) { EXPECT_EQ(r.FreedList(), (std::vector<int64_t>{r.Off(1), r.Off(3), r.Off(4)})); }},
};

class Scan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(Scan, RepairsAndCounts) {
  RawBase r;
  GetParam().build(r);
  ASSERT_FALSE(r.Repair());
  ASSERT_FALSE(r.events.got.empty());
  const auto& last = r.events.got.back();
  EXPECT_EQ(last.state, -1);
  EXPECT_EQ(last.errors, GetParam().errors);
  EXPECT_EQ(last.repairs, GetParam().repairs);
  GetParam().verify(r);
  // The repaired base passes the quick check.
  EXPECT_FALSE(r.Check());
}

INSTANTIATE_TEST_SUITE_P(FullScan, Scan, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The next value after a repair lands after the newest one, whether the
// chain kept its empty end or ends with that value.
TEST(FullScan, NextBlobValueNeverOverwritesTheNewest) {
  for (bool withEnd : {true, false}) {
    SCOPED_TRACE(withEnd);
    RawBase r;
    const int64_t end = withEnd ? 4 : -1;
    r.Chunk(1, 8, -1, 2, 10, 40, 1, 2);
    r.Chunk(2, 8, 1, 3, 20, 100, 1, end);
    r.Chunk(3, 8, 2, end, 20, 100, 2, 2);
    if (withEnd) r.EmptyBlob(4, 8, 3);
    ASSERT_FALSE(r.Repair());
    if (withEnd) {
      EXPECT_EQ(r.Header(4).del, 0);  // kept
    }
    ASSERT_FALSE(Quillbase::Open(*r.record, "test"));
    Quillbase& q = *QuillbaseOf(*r.record);
    const auto before = BlobValues(q, 8);
    ASSERT_EQ(before.size(), 2u);
    ASSERT_TRUE(q.Add(8, 50, Value::Str("next"), {}).ok());
    const auto after = BlobValues(q, 8);
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(std::vector(after.begin(), after.begin() + 2), before);
    EXPECT_EQ(after[2].first, 50);
    ASSERT_FALSE(q.Close());
    r.record->ClearDb();
  }
}

TEST(FullScan, RefusesWhatItCannotRepair) {
  RawBase only;  // the info block and a cut block: nothing to keep
  only.files.Close();
  Append(only.Stem() + ".db", std::string(100, 'x'));
  EXPECT_TRUE(only.Repair().Is(errs::InvalidBaseSize));
  EXPECT_EQ(only.FileSize(), only.Off(1) + 100);

  RawBase other;
  other.Rows(1, 7, -1, -1, 10, 4);
  other.files.Info(8);  // the record says 4 rows per block
  const Error e = other.Repair();
  EXPECT_TRUE(e.Is(errs::BaseUnknownFormat)) << e.Text();
  EXPECT_EQ(other.events.got.back().code, -1);
}

TEST(FullScan, ProgressGoesOnceThroughEveryPercent) {
  RawBase r(1);
  constexpr int64_t n = 10000;
  for (int64_t k = 1; k <= n; ++k) r.Rows(k, 5, k == 1 ? -1 : k - 1, k == n ? -1 : k + 1, k, 1);
  ASSERT_FALSE(r.Repair());
  const auto& got = r.events.got;
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got.back().state, -1);
  EXPECT_LE(got.size(), 102u);
  EXPECT_EQ(got.front().state, 0);
  EXPECT_EQ(got[got.size() - 2].state, 100);
  for (size_t i = 1; i + 1 < got.size(); ++i) EXPECT_GT(got[i].state, got[i - 1].state) << i;
  EXPECT_EQ(r.Loaded(5)->GetCount(), n);
  EXPECT_EQ(r.Loaded(5)->GetSubIndex().size(), 10u);
}

TEST(FullScan, BackgroundRunRepairsTheRecordItHolds) {
  auto r = std::make_shared<RawBase>();
  r->Rows(1, 7, -1, -1, 10, 4);
  r->files.Close();
  Append(r->Stem() + ".db", std::string(10, 'x'));
  r->record->SetStatus(BASE_CORRUPTED, NO_ONE);
  // The run's reference lets go slowly: gone all the same once the wait
  // ends, so that a base is never released on the run's thread after it
  // (at exit, after the file layer).
  std::shared_ptr<RawBase> slow(r.get(), [keep = r](RawBase*) mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    keep.reset();
  });
  std::shared_ptr<BaseT> rec(std::move(slow), r->record.get());
  ASSERT_FALSE(StartRepairTask(rec));
  rec.reset();
  WaitRepairTasks();
  EXPECT_EQ(r.use_count(), 1);
  EXPECT_FALSE(r->record->IsStatus(BASE_CORRUPTED));
  EXPECT_EQ(r->FileSize(), r->Off(2));
}

}  // namespace
}  // namespace vel::engine
