/*
 * Checks the block index map against real files in a scratch folder: tests fill or damage ".bmi",
 * drive a map through open, change, save and close, then read the bytes back. Expected bytes come
 * from helpers that build and walk records without the codec under test, so a mistake made alike
 * in encoding and decoding still shows. An Error is true when it holds a failure, so ASSERT_FALSE
 * around a call means that it succeeded. The later tests cover the debounced saver by the clock,
 * savers racing with writers, and the count of live records in an old series file.
 */
#include "engine/blocks/block_index.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <thread>

#include "common/endian.h"
#include "common/errors.h"
#include "engine/testing/side_file_testing.h"
#include "support/scratch.h"

namespace vel::engine {
namespace {

using testing::Hex;
using testing::Hex64;
using testing::ReadBytes;
using testing::Unhex;
using testing::WriteBytes;

constexpr int64_t kMinT = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxT = std::numeric_limits<int64_t>::max();
// The version word as the file starts with it: 8 bytes, big endian, in the lower-case hex that Hex
// yields.
const std::string kVersion = "0000000000000003";

// Builds an index whose sub-indexes differ from one another, so that a swapped or repeated one is
// noticed. MakeIndex(2, 50, 100, 1, 9, 3) gets Count 6, RowCount 1200 and the sub-indexes {2, 50,
// 100, 1, 9}, {2, 51, 101, 2, 8} and {2, 52, 102, 3, 7}, in the field order Count, S, E, Min, Max.
// The index's own E stays 100: the values need not form a real chain, as these tests only store
// and compare them.
BlockIndexPtr MakeIndex(int64_t id, int64_t s, int64_t e, int64_t min, int64_t max, int nSub = 1) {
  BlockIndexFields f;
  f.Count = 2 * nSub;
  f.RowCount = 400 * nSub;
  f.S = s;
  f.E = e;
  f.Min = min;
  f.Max = max;
  for (int i = 0; i < nSub; ++i) f.subIndex.push_back({2, s + i, e + i, min + i, max - i});
  return std::make_shared<BlockIndexT>(id, std::move(f));
}

// One record as the file holds it, written out field by field.
std::string RecordHex(int64_t id, const BlockIndexFields& f) {
  std::string h;
  char len[9];
  // The length covers the payload alone, not its own 4 bytes: one sub-index gives 64 + 40 = 104,
  // written "00000068".
  std::snprintf(len, sizeof len, "%08x", static_cast<unsigned>(64 + 40 * f.subIndex.size()));
  h += len;
  for (int64_t v : {id, f.Max, f.Min, f.S, f.E, f.Count, f.RowCount, static_cast<int64_t>(f.subIndex.size())})
    h += Hex64(v);
  for (const auto& s : f.subIndex)
    for (int64_t v : {s.S, s.E, s.Max, s.Min, s.Count}) h += Hex64(v);
  return h;
}

// Ids and E values of a .bmi file in file order, read by hand.
std::vector<std::pair<int64_t, int64_t>> IdsAndE(const std::string& bytes) {
  // Walks the records by their length words and merges nothing, so an id recorded twice would be
  // listed twice. It needs a file made of whole records, since only the length word is tested
  // against the end.
  std::vector<std::pair<int64_t, int64_t>> out;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  for (size_t pos = 8; pos + 4 <= bytes.size();) {
    const uint32_t len = LoadBE32(p + pos);
    // The id follows the 4-byte length. E is the fifth field, so it lies 4 + 4 * 8 = 36 bytes into
    // the record.
    out.emplace_back(static_cast<int64_t>(LoadBE64(p + pos + 4)), static_cast<int64_t>(LoadBE64(p + pos + 36)));
    pos += 4 + len;
  }
  return out;
}

// Each test gets a fixture, and with it a scratch folder, of its own. The members must stay in
// this order, because each path is built from the member above it.
class BlockIndexTest : public ::testing::Test {
 protected:
  vel::testing::ScratchDir dir_{"bmi"};
  std::string stem_ = dir_.path() + "base";
  std::string file_ = stem_ + ".bmi";
};

TEST_F(BlockIndexTest, RecordLayoutPutsMaxBeforeMinAndCountLast) {
  BlockIndexFields f;
  f.Count = 3;
  f.RowCount = 450;
  f.S = 4050;
  f.E = 12150;
  f.Min = 1000;
  f.Max = 3000;
  f.subIndex = {{1, 4050, 4050, 1000, 1999}, {1, 8100, 8100, 2000, 2999}, {1, 12150, 12150, 3000, 3000}};
  BlockIndexT idx(7, f);
  // The leading byte proves that EncodeRecord appends to the string and does not overwrite it.
  std::string out = "x";
  EXPECT_EQ(idx.EncodeRecord(out), 12150);
  // 0xb8 is 184 = 64 + 40 * 3. In the first row 0xbb8 (Max 3000) stands before 0x3e8 (Min 1000),
  // and each sub-index row ends with its Count of 1.
  const std::string want =
      "000000b8"
      "0000000000000007 0000000000000bb8 00000000000003e8 0000000000000fd2"
      "0000000000002f76 0000000000000003 00000000000001c2 0000000000000003"
      "0000000000000fd2 0000000000000fd2 00000000000007cf 00000000000003e8 0000000000000001"
      "0000000000001fa4 0000000000001fa4 0000000000000bb7 00000000000007d0 0000000000000001"
      "0000000000002f76 0000000000002f76 0000000000000bb8 0000000000000bb8 0000000000000001";
  EXPECT_EQ(Hex(out), Hex("x") + Hex(Unhex(want)));
  EXPECT_EQ(out.size(), 1 + 4 + 184u);

  int64_t id = 0;
  // Skips the "x" and the 4 length bytes, since DecodePayload takes the payload only.
  auto back = BlockIndexT::DecodePayload({reinterpret_cast<const uint8_t*>(out.data()) + 5, 184}, id);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(id, 7);
  EXPECT_EQ(*back, f);
}

TEST_F(BlockIndexTest, SaveOrdersByEAndOpenRestoresEveryIndex) {
  MapIndexBlockT map;
  ASSERT_FALSE(map.Open(stem_));
  // Stored in the order 5, 2, system, 9, which is neither the order of ids nor that of E. The
  // file's order can therefore come only from the sort by E.
  auto a = MakeIndex(5, 100, 300, 10, 20);
  auto b = MakeIndex(2, 50, 100, 1, 9, 3);
  auto sys = MakeIndex(SeriesInfoId, 200, 200, 5, 5);
  auto empty = std::make_shared<BlockIndexT>(9);  // E -1 sorts first
  for (const auto& i : {a, b, sys, empty}) map.Store(i->Id(), i);
  ASSERT_FALSE(map.Save());
  EXPECT_FALSE(map.Changed());

  const std::string bytes = ReadBytes(file_);
  EXPECT_EQ(Hex(bytes.substr(0, 8)), kVersion);
  const std::vector<std::pair<int64_t, int64_t>> order{{9, -1}, {2, 100}, {SeriesInfoId, 200}, {5, 300}};
  EXPECT_EQ(IdsAndE(bytes), order);
  EXPECT_EQ(Hex(bytes), kVersion + RecordHex(9, empty->Snapshot()) + RecordHex(2, b->Snapshot()) +
                            RecordHex(SeriesInfoId, sys->Snapshot()) + RecordHex(5, a->Snapshot()));
  // The empty series: its sentinels, Max before Min, then S and E of -1.
  EXPECT_EQ(Hex(bytes).substr(16 + 8, 16 * 5), Hex64(9) + Hex64(kMinT) + Hex64(kMaxT) + Hex64(-1) + Hex64(-1));

  MapIndexBlockT back;
  ASSERT_FALSE(back.Open(stem_));
  EXPECT_TRUE(back.Changed());  // so the first save rewrites the file
  // Len leaves out the system series, so four stored indexes count as 3.
  EXPECT_EQ(back.Len(), 3);
  for (const auto& i : {a, b, sys, empty}) {
    auto got = back.Load(i->Id());
    ASSERT_TRUE(got) << i->Id();
    EXPECT_EQ(got->Snapshot(), i->Snapshot());
  }
  EXPECT_FALSE(back.Load(77));
  ASSERT_FALSE(back.Save());
  EXPECT_EQ(back.Saves(), 1);
  // Equal bytes are a fair demand here because the four E values differ; with a tie the order of
  // the records would be open.
  EXPECT_EQ(ReadBytes(file_), bytes);
  EXPECT_FALSE(testing::Exists(file_ + ".tmp"));
}

// A file of zero bytes is a valid empty base. Opening it leaves the map unmarked, so the save that
// follows writes nothing, not even the version word.
TEST_F(BlockIndexTest, EmptyFilesAndSavesWithoutChanges) {
  MapIndexBlockT map;
  ASSERT_FALSE(map.Open(stem_));
  ASSERT_TRUE(testing::Exists(file_));
  EXPECT_FALSE(map.Changed());
  ASSERT_FALSE(map.Save());
  EXPECT_EQ(ReadBytes(file_), "");
  EXPECT_EQ(map.Saves(), 0);

  map.Store(1, MakeIndex(1, 10, 10, 0, 0));
  ASSERT_FALSE(map.Save());
  ASSERT_FALSE(map.Save());  // nothing changed since
  EXPECT_EQ(map.Saves(), 1);

  // A version word with no record after it opens too, as a map without normal series and with an
  // empty system slot.
  WriteBytes(file_, Unhex(kVersion));
  MapIndexBlockT versionOnly;
  ASSERT_FALSE(versionOnly.Open(stem_));
  EXPECT_EQ(versionOnly.Len(), 0);
  EXPECT_FALSE(versionOnly.Load(SeriesInfoId));
}

TEST_F(BlockIndexTest, EveryChangeMarksTheMap) {
  MapIndexBlockT map;
  ASSERT_FALSE(map.Open(stem_));
  auto idx = MakeIndex(3, 10, 20, 0, 5);
  map.Store(3, idx);
  // The order matters: the last entry deletes the series 4 that the entry before it stored. In the
  // third entry the Edit is a temporary that lives to the end of the statement, where its
  // destructor marks the map and releases the lock.
  const std::function<void()> changes[] = {
      [&] { idx->SetE(40); },
      [&] { idx->SetSubIndex({}); },
      [&] { idx->Change()->RowCount += 1; },
      [&] { map.Store(4, MakeIndex(4, 1, 1, 0, 0)); },
      [&] { ASSERT_FALSE(map.Delete(4)); },
  };
  for (const auto& change : changes) {
    // Saving first clears the mark, so the mark found after the change can come only from that
    // change.
    ASSERT_FALSE(map.Save());
    ASSERT_FALSE(map.Changed());
    change();
    EXPECT_TRUE(map.Changed());
  }
  ASSERT_FALSE(map.Save());
  idx->Read([](const BlockIndexFields& f) { return f.E; });
  idx->GetSubIndex();
  EXPECT_FALSE(map.Changed());  // reads do not
  // Series 4 went with the last change above, and no system series was ever stored, so both ids
  // are absent.
  EXPECT_TRUE(map.Delete(4).Is(errs::IncorrectSeriesNotFound));
  EXPECT_TRUE(map.Delete(SeriesInfoId).Is(errs::IncorrectSeriesNotFound));
}

TEST_F(BlockIndexTest, OpenOfDamagedFiles) {
  const std::string good = RecordHex(1, MakeIndex(1, 10, 10, 0, 0)->Snapshot());
  // The first seven fields of a record, all zero; each case adds the sub-index count n itself.
  const std::string fixed7 = Hex64(0) + Hex64(0) + Hex64(0) + Hex64(0) + Hex64(0) + Hex64(0) + Hex64(0);
  struct Case {
    const char* name;
    std::string hex;
    Error want;  // none: opens
    int64_t len;
  };
  // The lengths sit right at the limits. 0x3f is 63, one byte short of the 64 fixed ones, and 0x68
  // is 104, room for one sub-index where the count says 2. A count of 2^60 makes 40 n exceed 64
  // bits, so a check that simply multiplied would wrap. Fewer than 4 bytes at the end cannot hold
  // a length and are passed over, so the record before them still loads.
  const Case cases[] = {
      {"length with top bit set", kVersion + "80000040" + fixed7 + Hex64(0), errs::BaseIndexCorrupted, 0},
      {"record cut inside its payload", kVersion + good + good.substr(0, 40), ErrEOF, 0},
      {"length past the end of the file", kVersion + "7ffffff0" + fixed7, ErrEOF, 0},
      {"payload too short for its fields", kVersion + "0000003f" + fixed7 + "00000000000000", ErrLoadIndex, 0},
      {"negative sub-index count", kVersion + "00000040" + fixed7 + Hex64(-1), ErrLoadIndex, 0},
      {"sub-index count past the record", kVersion + "00000068" + fixed7 + Hex64(2) + std::string(80, '0'),
       ErrLoadIndex, 0},
      {"huge sub-index count", kVersion + "00000040" + fixed7 + Hex64(int64_t{1} << 60), ErrLoadIndex, 0},
      {"shorter than the version word", "000000", ErrEOF, 0},
      {"fewer than 4 trailing bytes", kVersion + good + "0000", Error(), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(file_, Unhex(c.hex));
    MapIndexBlockT map;
    Error e = map.Open(stem_);
    if (c.want) {
      EXPECT_EQ(e.Text(), c.want.Text());
      // Project errors are matched by kind through Is; the others, such as ErrEOF, are compared as
      // values.
      EXPECT_TRUE(c.want.Prj() ? e.Is(*c.want.Prj()) : e == c.want);
      EXPECT_EQ(map.Len(), 0);
      // Without a file nothing is written over the damaged one.
      map.MarkChanged();
      EXPECT_FALSE(map.Save());
      EXPECT_EQ(Hex(ReadBytes(file_)), Hex(Unhex(c.hex)));
    } else {
      ASSERT_FALSE(e) << e.Text();
      EXPECT_EQ(map.Len(), c.len);
    }
  }
}

TEST_F(BlockIndexTest, OldVersionIsReadAsItIsAndRewrittenAsThree) {
  WriteBytes(file_, Unhex("0000000000000002" + RecordHex(4, MakeIndex(4, 8, 16, 1, 2)->Snapshot())));
  MapIndexBlockT map;
  // The capture must begin before Open, which prints the conversion message while it loads the
  // file.
  testing::StdoutCapture cap(dir_.path() + "log");
  ASSERT_FALSE(map.Open(stem_));
  EXPECT_NE(cap.Stop().find("old base format convertation statrt (map)"), std::string::npos);
  ASSERT_TRUE(map.Load(4));
  EXPECT_EQ(map.Load(4)->GetE(), 16);
  // Needs no change to the map first: opening a non-empty file has already marked it.
  ASSERT_FALSE(map.Save());
  EXPECT_EQ(Hex(ReadBytes(file_).substr(0, 8)), kVersion);
}

TEST_F(BlockIndexTest, FailedSaveKeepsTheOldFileAndTheChangedMark) {
  MapIndexBlockT map;
  ASSERT_FALSE(map.Open(stem_));
  map.Store(1, MakeIndex(1, 10, 10, 0, 0));
  ASSERT_FALSE(map.Save());
  const std::string before = ReadBytes(file_);

  map.Store(2, MakeIndex(2, 20, 20, 0, 0));
  // A folder in the temporary file's place makes the write fail.
  ASSERT_EQ(::mkdir((file_ + ".tmp").c_str(), 0755), 0);
  EXPECT_TRUE(map.Save());
  EXPECT_TRUE(map.Changed());
  EXPECT_EQ(ReadBytes(file_), before);
  EXPECT_TRUE(map.Close());  // the caller keeps the open marker
  EXPECT_TRUE(map.Load(2));  // and the map stays open

  ASSERT_EQ(::rmdir((file_ + ".tmp").c_str()), 0);
  // Both records reach the file only because the failed attempts left the map marked changed;
  // series 2 had never been written before.
  ASSERT_FALSE(map.Close());
  EXPECT_EQ(IdsAndE(ReadBytes(file_)).size(), 2u);
}

TEST_F(BlockIndexTest, CloseKeepsOnlyTheSystemSeries) {
  MapIndexBlockT map;
  ASSERT_FALSE(map.Open(stem_));
  map.Store(1, MakeIndex(1, 10, 10, 0, 0));
  map.Store(SeriesInfoId, MakeIndex(SeriesInfoId, 30, 30, 0, 0));
  ASSERT_FALSE(map.Close());
  // The file holds both series although the map is about to lose one: Close writes first and drops
  // the normal indexes afterwards.
  EXPECT_EQ(IdsAndE(ReadBytes(file_)).size(), 2u);
  EXPECT_FALSE(map.Load(1));
  EXPECT_TRUE(map.Load(SeriesInfoId));
  map.Store(2, MakeIndex(2, 20, 20, 0, 0));
  EXPECT_FALSE(map.Load(2));
  EXPECT_EQ(map.Len(), 0);
  // The system slot still takes a new index after Close, unlike the normal series above.
  map.Store(SeriesInfoId, MakeIndex(SeriesInfoId, 40, 40, 0, 0));
  EXPECT_EQ(map.Load(SeriesInfoId)->GetS(), 40);
  map.DebounceSave();  // does nothing after Close
  EXPECT_FALSE(map.Save());
  // The one save is that of Close; the Store and the requests after it wrote nothing.
  EXPECT_EQ(map.Saves(), 1);
}

// An index whose chain is being removed leaves the file at once, appended
// or saved before, and stays out of it until it is deleted or readmitted,
// while the map still holds it.
TEST_F(BlockIndexTest, AWithheldIndexStaysOutOfEverySave) {
  MapIndexBlockT map;
  ASSERT_FALSE(map.Open(stem_));
  map.Store(1, MakeIndex(1, 10, 10, 0, 0));
  ASSERT_FALSE(map.Save());
  map.Store(2, MakeIndex(2, 20, 20, 0, 0));
  // Series 2 is in the file only as an appended record, while series 1 came there by a full save.
  // The first save below must therefore carry the appended series over.
  ASSERT_FALSE(map.SaveNew(2));
  using Ids = std::vector<std::pair<int64_t, int64_t>>;
  for (int64_t id : {1, 2}) {
    SCOPED_TRACE(id);
    // Swaps 1 and 2. The first pass expects {2, 20} alone in the file; the second expects {1, 11},
    // since the first pass moved the E of series 1.
    const int64_t other = 3 - id;
    const Ids without{{other, map.Load(other)->GetE()}};
    ASSERT_FALSE(map.SaveWithout(id));
    EXPECT_EQ(IdsAndE(ReadBytes(file_)), without);
    ASSERT_TRUE(map.Load(id));
    map.Load(id)->SetE(id * 10 + 1);  // a change meanwhile: saved without it too
    ASSERT_FALSE(map.Save());
    EXPECT_EQ(IdsAndE(ReadBytes(file_)), without);
    map.Readmit(id);
    ASSERT_FALSE(map.Save());
    EXPECT_EQ(IdsAndE(ReadBytes(file_)).size(), 2u);
  }
  ASSERT_FALSE(map.SaveWithout(1));
  ASSERT_FALSE(map.Delete(1));
  map.Store(1, MakeIndex(1, 30, 30, 0, 0));  // the id made anew
  ASSERT_FALSE(map.Save());
  // Delete ended the withholding, so the new index of id 1 is written. Series 2 comes first by its
  // E of 21, set in the second pass.
  EXPECT_EQ(IdsAndE(ReadBytes(file_)), (Ids{{2, 21}, {1, 30}}));
}

TEST_F(BlockIndexTest, GetAllListsTheSystemSeriesFirstAndSortedListsByE) {
  MapIndexBlockT map;
  ASSERT_FALSE(map.Open(stem_));
  // Scatters E against the ids: 7919 leaves 41 modulo 101, so ids 1, 2, 3 get 41, 82, 22. As 101
  // is prime, the twenty values differ from one another, but id 16 gets 50, the E of the system
  // series below.
  for (int64_t id = 1; id <= 20; ++id) map.Store(id, MakeIndex(id, id, (id * 7919) % 101, 0, 0));
  map.Store(SeriesInfoId, MakeIndex(SeriesInfoId, 50, 50, 0, 0));
  auto all = map.GetAll(true);
  ASSERT_EQ(all.size(), 21u);
  EXPECT_EQ(all[0]->Id(), SeriesInfoId);
  auto normal = map.GetAll(false);
  EXPECT_EQ(normal.size(), 20u);
  EXPECT_TRUE(std::none_of(normal.begin(), normal.end(), [](const auto& i) { return i->Id() == SeriesInfoId; }));
  auto sorted = map.GetAllSorted();
  ASSERT_EQ(sorted.size(), 21u);
  // The strict comparison lets the two indexes with E = 50 stand in either order, which
  // GetAllSorted leaves open.
  EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end(),
                             [](const auto& x, const auto& y) { return x->GetE() < y->GetE(); }));
}

TEST_F(BlockIndexTest, DebouncedRequestsJoinIntoOneSave) {
  using namespace std::chrono;
  using namespace std::chrono_literals;
  MapIndexBlockT map;
  // The delay is long beside the requests, so that a loaded machine still
  // makes all three within it.
  constexpr auto kDelay = 1s;
  map.SetDebounceDelay(kDelay);
  ASSERT_FALSE(map.Open(stem_));
  map.Store(1, MakeIndex(1, 10, 10, 0, 0));
  // Taken before the first request, so the time measured up to the save cannot come out shorter
  // than the delay.
  const steady_clock::time_point first = steady_clock::now();
  for (int i = 0; i < 3; ++i) map.DebounceSave();
  // Checked only when the three requests were quick enough. On a stalled machine the delay may
  // have passed already, and a save by then would be right.
  if (steady_clock::now() - first < kDelay) {
    EXPECT_EQ(map.Saves(), 0);
  }
  while (map.Saves() == 0 && steady_clock::now() - first < 30s) std::this_thread::sleep_for(1ms);
  const auto after = steady_clock::now() - first;
  EXPECT_EQ(map.Saves(), 1);
  EXPECT_GE(after, kDelay);
  // Nothing is asked any more: no second save comes of the three.
  std::this_thread::sleep_for(kDelay + 200ms);
  EXPECT_EQ(map.Saves(), 1);
  EXPECT_EQ(IdsAndE(ReadBytes(file_)).size(), 1u);

  // A later request starts a new saver.
  const steady_clock::time_point later = steady_clock::now();
  map.Store(2, MakeIndex(2, 20, 20, 0, 0));
  map.DebounceSave();
  while (map.Saves() == 1 && steady_clock::now() - later < 10s) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(map.Saves(), 2);
  ASSERT_FALSE(map.Close());
}

// Requests coming faster than the delay never put the save off: it runs one
// delay after the first request not yet saved.
TEST_F(BlockIndexTest, AStreamOfRequestsIsSavedOneDelayAfterItsFirst) {
  using namespace std::chrono;
  using namespace std::chrono_literals;
  // Requests come about every 10 ms against a delay of 100 ms. If each one started the delay anew,
  // no save would happen before the loop gives up after 3 s.
  MapIndexBlockT map;
  map.SetDebounceDelay(100ms);
  ASSERT_FALSE(map.Open(stem_));
  const steady_clock::time_point first = steady_clock::now();
  steady_clock::duration saved{};
  for (int64_t i = 1; map.Saves() == 0 && steady_clock::now() - first < 3s; ++i) {
    map.Store(i, MakeIndex(i, 10 * i, 10 * i, 0, 0));
    map.DebounceSave();
    std::this_thread::sleep_for(10ms);
    // Read after the sleep of the round in which the save happened, so it can only overstate the
    // time. The lower bound below stays valid, and the upper one leaves ample room.
    saved = steady_clock::now() - first;
  }
  EXPECT_EQ(map.Saves(), 1);
  EXPECT_GE(saved, 100ms);
  EXPECT_LT(saved, 1s);
  ASSERT_FALSE(map.Close());
}

TEST_F(BlockIndexTest, ConcurrentChangesAndSavesEndInAFileThatMatchesTheMap) {
  MapIndexBlockT map;
  map.SetDebounceDelay(std::chrono::milliseconds(5));
  ASSERT_FALSE(map.Open(stem_));
  for (int64_t id = 1; id <= 64; ++id) map.Store(id, MakeIndex(id, id * 10, id * 10, 0, 0));
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&map, t] {
      for (int i = 0; i < 2000; ++i) {
        // Gives every worker 16 ids of its own: worker 0 gets 1, 5, 9 up to 61, worker 1 gets 2,
        // 6, 10 up to 62. The workers thus meet the savers, not each other, on an index's lock.
        const int64_t id = 1 + (i * 4 + t) % 64;
        auto idx = map.Load(id);
        {
          // The Edit holds the index's lock to the end of this block, so a save encodes all of
          // these changes or none. The block must end before the calls below, which may not be
          // made under an index's lock.
          auto e = idx->Change();
          e->RowCount += 1;
          e->E += 1;
          e->subIndex.push_back({1, e->E, e->E, 0, 0});
          // Keeps at most three sub-indexes, so the record's length changes during the first
          // rounds and then settles.
          if (e->subIndex.size() > 3) e->subIndex.erase(e->subIndex.begin());
        }
        if (i % 100 == 0) map.DebounceSave();
        if (i % 250 == 0) {
          EXPECT_FALSE(map.Save());
        }
      }
    });
  }
  // Close requires that the writers have stopped, so the workers are joined first.
  for (auto& w : workers) w.join();
  ASSERT_FALSE(map.Close());

  MapIndexBlockT back;
  ASSERT_FALSE(back.Open(stem_));
  ASSERT_EQ(back.Len(), 64);
  int64_t rows = 0;
  for (int64_t id = 1; id <= 64; ++id) rows += back.Load(id)->GetRowCount();
  // 25600 rows from the start plus 8000 increments make 33600. A lost increment, or a last save
  // that missed one, would lower the sum.
  EXPECT_EQ(rows, 64 * 400 + 4 * 2000);
}

TEST_F(BlockIndexTest, SeriesCountCountsLiveRecordsOfAnOldSeriesFile) {
  const std::string srd = stem_ + ".srd";
  // Makes a record of 600 (0x258) payload bytes with the deleted flag at payload offset 527; a
  // flag of 0 means live.
  auto record = [](uint8_t deleted) {
    std::string payload(600, '\x11');
    payload[527] = static_cast<char>(deleted);
    return Unhex("00000258") + payload;
  };
  struct Case {
    const char* name;
    std::string bytes;
    int64_t count;
    Error want;
  };
  // The cut record keeps 300 of its 604 bytes, which ends the count without an error, so only the
  // whole one before it counts. The 4-byte payload ends long before offset 527, where the flag
  // would be.
  const Case cases[] = {
      {"two live, one deleted", Unhex(kVersion) + record(0) + record(1) + record(0), 2, Error()},
      {"empty file", "", 0, Error()},
      {"record cut by the end", Unhex(kVersion) + record(0) + record(0).substr(0, 300), 1, Error()},
      {"version other than 3", Unhex("0000000000000002") + record(0), 0, errs::IncorrectSeriesFormat},
      {"record too short for its flag", Unhex(kVersion + "00000004 00000000"), 0, errs::IncorrectSeriesFormat},
      {"length with top bit set", Unhex(kVersion + "80000004 00000000"), 0, errs::BaseIndexCorrupted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(srd, c.bytes);
    auto n = SeriesCount(stem_);
    if (c.want) {
      ASSERT_FALSE(n.ok());
      EXPECT_TRUE(n.error().Is(*c.want.Prj())) << n.error().Text();
    } else {
      ASSERT_TRUE(n.ok()) << n.error().Text();
      EXPECT_EQ(*n, c.count);
    }
  }
  ::unlink(srd.c_str());
  // With no file there, the count is 0 and an empty file is left behind.
  auto missing = SeriesCount(stem_);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, 0);
  EXPECT_TRUE(testing::Exists(srd));
  EXPECT_EQ(ReadBytes(srd), "");
}

}  // namespace
}  // namespace vel::engine
