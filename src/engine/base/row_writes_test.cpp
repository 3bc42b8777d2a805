#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/convert.h"
#include "common/errors.h"
#include "engine/base/quillbase.h"
#include "engine/base/workers.h"
#include "engine/testing/quillbase_reads_testing.h"
#include "engine/testing/quillbase_testing.h"
#include "engine/testing/reads_testing.h"

namespace vel::engine {
namespace {

using Inside = testing::QuillbaseInside;

using testing::ChainRows;
using testing::EngineFixture;
using testing::RowInt;
using testing::V;

std::vector<int64_t> Times(const std::vector<RowT>& rows) {
  std::vector<int64_t> t;
  for (const RowT& r : rows) t.push_back(r.Time);
  return t;
}

class RowWrites : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(f.Open()); }
  Quillbase& Q() { return f.Q(); }
  void AddOk(int64_t id, int64_t t, int64_t v, Quality q = {}) {
    Result<RowBlockPtr> r = Q().Add(id, t, V(v), q);
    ASSERT_TRUE(r.ok()) << "t=" << t << ": " << r.error().Text();
  }
  RowBlockPtr WriteBlock(int64_t id) { return Inside::GetBlockList(Q()).WriteBlocks().Load(id); }
  void AddBlobSeries(int64_t id) {
    SeriesT s;
    s.Name = "log";
    s.Type = 19;  // STRING
    s.Id = id;
    ASSERT_FALSE(Inside::Series(Q()).Add(s));
  }

  EngineFixture f;  // 4 rows per block
};

TEST_F(RowWrites, AppendsAcrossManyBlocksReadBackExactly) {
  constexpr int64_t kRows = 4101;  // 1026 blocks: two sub-indexes
  for (int64_t i = 0; i < kRows; ++i) AddOk(3, 1000 + i * 7, i * 11, Quality{1, 2, 3, static_cast<uint8_t>(i)});
  const std::vector<RowT> rows = ChainRows(Q(), 3);
  ASSERT_EQ(static_cast<int64_t>(rows.size()), kRows);
  for (int64_t i = 0; i < kRows; ++i) {
    const RowT& r = rows[static_cast<size_t>(i)];
    ASSERT_EQ(r.Time, 1000 + i * 7) << i;
    ASSERT_EQ(RowInt(r), i * 11) << i;
    ASSERT_EQ(r.Q, (Quality{1, 2, 3, static_cast<uint8_t>(i)})) << i;
  }
  const BlockIndexFields idx = Inside::GetBlockIndex(Q(), 3)->Snapshot();
  EXPECT_EQ(idx.RowCount, kRows);
  EXPECT_EQ(idx.Count, 1026);
  EXPECT_EQ(idx.Min, 1000);
  EXPECT_EQ(idx.Max, 1000 + (kRows - 1) * 7);
  ASSERT_EQ(idx.subIndex.size(), 2u);
  EXPECT_EQ(idx.subIndex[0].Count + idx.subIndex[1].Count, 1026);
  EXPECT_EQ(idx.subIndex[1].Max, idx.Max);
  const RowBlockPtr w = WriteBlock(3);
  EXPECT_EQ(idx.subIndex[1].E, w->BlockOffset);
  EXPECT_EQ(idx.E, w->BlockOffset);
  EXPECT_EQ(w->Offset, 1);
}

TEST_F(RowWrites, FullWriteBlockRollsOverBeforeTheRow) {
  for (int64_t t = 1; t <= 4; ++t) AddOk(1, t, t);
  const int64_t first = WriteBlock(1)->BlockOffset;
  AddOk(1, 5, 5);
  const RowBlockPtr w = WriteBlock(1);
  EXPECT_NE(w->BlockOffset, first);
  EXPECT_EQ(w->PreviewBlock, first);
  EXPECT_EQ(w->Offset, 1);
  EXPECT_EQ(Inside::GetBlockIndex(Q(), 1)->GetCount(), 2);
  // The full block went to the file whole.
  Result<RowBlockPtr> onDisk = Inside::GetBlockList(Q()).GetBlockFullData(first, 1);
  ASSERT_TRUE(onDisk.ok());
  EXPECT_EQ((*onDisk)->Offset, 4);
  EXPECT_EQ((*onDisk)->NextBlock, w->BlockOffset);
}

// The newest row sent again replaces it, also when it is the last row of a
// full write block (no roll-over first) and when the write block after it
// is empty.
TEST_F(RowWrites, TheNewestRowSentAgainReplacesItInAFullWriteBlock) {
  for (int64_t t = 1; t <= 4; ++t) AddOk(1, t, t);
  const int64_t first = WriteBlock(1)->BlockOffset;
  AddOk(1, 4, 40);
  const std::vector<RowT> rows = ChainRows(Q(), 1);
  EXPECT_EQ(Times(rows), (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(RowInt(rows.back()), 40);
  EXPECT_EQ(Inside::GetBlockIndex(Q(), 1)->GetRowCount(), 4);
  EXPECT_EQ(Inside::GetBlockIndex(Q(), 1)->GetCount(), 1);
  EXPECT_EQ(WriteBlock(1)->BlockOffset, first);
  AddOk(1, 5, 5);  // the next newer row rolls over as before
  EXPECT_EQ(Inside::GetBlockIndex(Q(), 1)->GetCount(), 2);

  // An emptied write block: the newest row is the block before it.
  for (int64_t t = 1; t <= 4; ++t) AddOk(2, t, t);
  AddOk(2, 5, 5);
  DelRowsResult d = Q().DelRows(2, 5, 5);
  ASSERT_FALSE(d.err) << d.err.Text();
  ASSERT_EQ(WriteBlock(2)->Offset, 0);
  const int64_t rowsBefore = Inside::GetBlockIndex(Q(), 2)->GetRowCount();
  AddOk(2, 4, 44);
  const std::vector<RowT> rows2 = ChainRows(Q(), 2);
  EXPECT_EQ(Times(rows2), (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(RowInt(rows2.back()), 44);
  EXPECT_EQ(Inside::GetBlockIndex(Q(), 2)->GetRowCount(), rowsBefore);
}

// Rows 10, 20, 30, 40 fill the first block P, 50 starts the write block W;
// then one more row.
struct PlacementCase {
  const char* what;
  int64_t t;
  std::vector<int64_t> times;  // the chain afterwards
  int64_t rowCount;
  int64_t writeBlockRows;
};

TEST_F(RowWrites, RowsArePlacedInTimeOrder) {
  const PlacementCase cases[] = {
      {"newer than every row: appended", 60, {10, 20, 30, 40, 50, 60}, 6, 2},
      {"same time as the newest: replaced", 50, {10, 20, 30, 40, 50}, 5, 1},
      {"older than W, not older than P's newest: front of W", 45, {10, 20, 30, 40, 45, 50}, 6, 2},
      {"equal to P's newest: replaced in P", 40, {10, 20, 30, 40, 50}, 5, 1},
      {"older than P's newest: the out-of-order insert", 35, {10, 20, 30, 35, 40, 50}, 6, 1},
      {"older than every row: the out-of-order insert", 5, {5, 10, 20, 30, 40, 50}, 6, 1},
      {"same time as a row of P: replaced further back", 20, {10, 20, 30, 40, 50}, 5, 1},
  };
  int64_t id = 100;
  for (const PlacementCase& c : cases) {
    SCOPED_TRACE(c.what);
    ++id;
    for (int64_t t = 10; t <= 50; t += 10) AddOk(id, t, t);
    AddOk(id, c.t, -c.t);
    const std::vector<RowT> rows = ChainRows(Q(), id);
    EXPECT_EQ(Times(rows), c.times);
    EXPECT_EQ(Inside::GetBlockIndex(Q(), id)->GetRowCount(), c.rowCount);
    EXPECT_EQ(WriteBlock(id)->Offset, c.writeBlockRows);
    // The new value is where its time is, the only row of that time.
    ASSERT_EQ(std::adjacent_find(rows.begin(), rows.end(), [](const RowT& a, const RowT& b) { return a.Time == b.Time; }),
              rows.end());
    auto at = std::find_if(rows.rbegin(), rows.rend(), [&](const RowT& r) { return r.Time == c.t; });
    ASSERT_NE(at, rows.rend());
    EXPECT_EQ(RowInt(*at), -c.t);
    EXPECT_EQ(Inside::GetBlockIndex(Q(), id)->GetMin(), rows.front().Time);
    EXPECT_EQ(Inside::GetBlockIndex(Q(), id)->GetMax(), rows.back().Time);
  }
}

TEST_F(RowWrites, InsertsIntoTheWriteBlockKeepTimeOrder) {
  for (int64_t t : {100, 130, 110, 120}) AddOk(1, t, t);
  EXPECT_EQ(Times(ChainRows(Q(), 1)), (std::vector<int64_t>{100, 110, 120, 130}));
  const RowBlockPtr w = WriteBlock(1);
  EXPECT_EQ(w->Min, 100);
  EXPECT_EQ(w->Max, 130);
  EXPECT_TRUE(w->NeedUpdate);
  // The first row of a series is appended whatever its time.
  AddOk(2, -5, 1);
  EXPECT_EQ(Inside::GetBlockIndex(Q(), 2)->GetMin(), -5);
  EXPECT_EQ(Inside::GetBlockIndex(Q(), 2)->GetMax(), -5);
}

TEST_F(RowWrites, ANewerRowAfterAnInsertFurtherBackGoesToTheWriteBlock) {
  for (int64_t t = 10; t <= 90; t += 10) AddOk(1, t, t);  // 10..40, 50..80, 90
  Result<RowBlockPtr> mid = Q().Add(1, 35, V(35), {});
  ASSERT_TRUE(mid.ok());
  ASSERT_NE(*mid, WriteBlock(1));
  // The insert handed back a block further back; the next row is the newest.
  Result<RowBlockPtr> r = Q().Add(1, 100, V(100), {});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, WriteBlock(1));
  EXPECT_EQ(Times(ChainRows(Q(), 1)), (std::vector<int64_t>{10, 20, 30, 35, 40, 50, 60, 70, 80, 90, 100}));
  const BlockIndexFields idx = Inside::GetBlockIndex(Q(), 1)->Snapshot();
  EXPECT_EQ(idx.subIndex.back().E, WriteBlock(1)->BlockOffset);
  EXPECT_EQ(idx.RowCount, 11);
}

// The read tests build their series with the fixture's AppendRows: its
// block index must be the one the row write keeps, block for block, before
// and after a write-back of the write block.
TEST_F(RowWrites, TheFixturesKeepTheIndexOfTheRowWrite) {
  for (int64_t id : {1, 2}) {
    SeriesT s;
    s.Id = id;
    s.Name = std::to_string(id);
    s.Type = karo::LINT;
    ASSERT_FALSE(Q().CreateSeries(s));
  }
  // Over two sub-indexes; the newest row again; a row put back among the
  // write block's; rows that roll over once more.
  struct Run {
    int64_t t0, n, step;
  };
  for (const Run& r : {Run{0, 4003, 10}, Run{40020, 1, 1}, Run{40015, 1, 1}, Run{40030, 6, 10}}) {
    for (int64_t i = 0; i < r.n; ++i) AddOk(1, r.t0 + i * r.step, r.t0 + i * r.step);
    ASSERT_FALSE(testing::AppendRows(Inside::GetBlockList(Q()), 2, r.t0, r.n, r.step));
  }
  // Offsets differ between the two chains: each is named by its place.
  auto byPlace = [&](int64_t id) {
    BlockIndexFields f = Inside::GetBlockIndex(Q(), id)->Snapshot();
    std::map<int64_t, int64_t> place{{-1, -1}};
    for (int64_t off = f.S, k = 0; off != -1; ++k) {
      place[off] = k;
      Result<RowBlockPtr> b = Inside::GetBlockList(Q()).GetBlockInfoByOffset(off, id);
      if (!b) return BlockIndexFields{};
      BlockReadGuard g(**b);
      off = (*b)->NextBlock;
    }
    auto at = [&](int64_t off) { return place.count(off) ? place[off] : -2; };
    f.S = at(f.S);
    f.E = at(f.E);
    for (BlockSubIndexT& s : f.subIndex) {
      s.S = at(s.S);
      s.E = at(s.E);
    }
    return f;
  };
  const BlockIndexFields written = byPlace(1);
  ASSERT_EQ(written.subIndex.size(), 2u);
  EXPECT_EQ(written.RowCount, 4003 + 1 + 6);
  EXPECT_EQ(byPlace(2), written);
  EXPECT_EQ(Times(ChainRows(Q(), 2)), Times(ChainRows(Q(), 1)));
  for (int64_t id : {1, 2}) ASSERT_FALSE(Inside::GetBlockList(Q()).WriteIncompleteBlock(WriteBlock(id)));
  EXPECT_EQ(byPlace(1), written);
  EXPECT_EQ(byPlace(2), written);
}

TEST_F(RowWrites, BadInputWritesNothing) {
  for (int64_t t = 1; t <= 4; ++t) AddOk(1, t, t);  // the write block is full
  const BlockIndexFields before = Inside::GetBlockIndex(Q(), 1)->Snapshot();

  // A value of a kind rows cannot hold: no roll-over, no row.
  Result<RowBlockPtr> r = Q().Add(1, 5, Value::Map(), {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(errs::IncorrectParamValueType));
  EXPECT_EQ(Inside::GetBlockIndex(Q(), 1)->Snapshot(), before);
  EXPECT_EQ(ChainRows(Q(), 1).size(), 4u);

  // The series table's entry point only writes blob series.
  const uint8_t rec[3] = {1, 2, 3};
  EXPECT_TRUE(Inside::AddBlobFromSeries(Q(), 1, 7, rec).Is(errs::DataClassMissMatch));
}

TEST_F(RowWrites, UnknownSeriesWithoutAutoAdd) {
  ASSERT_FALSE(f.Close());
  f.base->Edit([](BasePropsT& p) { p.AutoAddSeries = false; });
  ASSERT_FALSE(f.Open());
  Result<RowBlockPtr> r = Q().Add(5, 1, V(1), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "series id '5' not found");
  EXPECT_EQ(Inside::GetBlockIndex(Q(), 5), nullptr);

  // A series the table knows gets its first block on its first row.
  SeriesT s;
  s.Name = "flow";
  s.Type = 10;
  s.Id = 5;
  ASSERT_FALSE(Inside::Series(Q()).Add(s));
  AddOk(5, 1, 1);
  EXPECT_EQ(Inside::GetBlockIndex(Q(), 5)->GetRowCount(), 1);
}

// A row of a series the table does not know registers it first, named
// after its id, and then starts its storage; the record outlives a reopen.
TEST_F(RowWrites, ARowOfAnUnknownSeriesRegistersTheSeriesFirst) {
  ASSERT_TRUE(Q().Add(5, 1, V(1), {}).ok());
  const RowT row{2, {}, {}};
  size_t stored = 0;
  ASSERT_FALSE(Inside::AddFixedRun(Q(), 6, std::span(&row, 1), stored));
  ASSERT_FALSE(f.Close());
  ASSERT_FALSE(f.Open());
  for (int64_t id : {5, 6}) {
    SeriesPtr s = Inside::Series(Q()).Load(id);
    ASSERT_TRUE(s) << id;
    EXPECT_EQ(s->Name, std::to_string(id));
    EXPECT_EQ(s->Type, 27);
    EXPECT_EQ(s->Class, ClassRows);
    EXPECT_EQ(Inside::GetBlockIndex(Q(), id)->GetRowCount(), 1);
    EXPECT_EQ(ChainRows(Q(), id).size(), 1u);
  }
}

TEST_F(RowWrites, BlobSeriesTakeTextsOnly) {
  AddBlobSeries(9);
  Result<RowBlockPtr> r = Q().Add(9, 10, Value::Str("hello"), {});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(Inside::GetBlockIndex(Q(), 9)->GetRowCount(), 1);
  r = Q().Add(9, 20, V(5), {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(errs::IncorrectParamValueType));
  RecWitchCP out;
  ASSERT_FALSE(GetRange(Q(), 9, {.min = 0, .max = 100}, {}, out));
  ASSERT_EQ(out.Recs->size(), 1u);
  EXPECT_EQ((*out.Recs)[0].Time, 10);
  EXPECT_EQ((*out.Recs)[0].Value, Value::Blob(Bytes{'h', 'e', 'l', 'l', 'o'}));
}

TEST_F(RowWrites, ReadsSeeTheRowsWritten) {
  for (int64_t t = 10; t <= 300; t += 10) AddOk(4, t, t * 2);
  AddOk(4, 15, 30);  // further back
  const Decoder conv = f.base->Converter.GetConverter(karo::LINT);
  RecWitchCP out;
  ASSERT_FALSE(GetRange(Q(), 4, {.min = 0, .max = 1000, .conv = conv}, {}, out));
  ASSERT_EQ(out.Recs->size(), 31u);
  EXPECT_EQ((*out.Recs)[1].Time, 15);
  EXPECT_EQ((*out.Recs)[1].Value, Value::I64(30));
  EXPECT_EQ(out.Recs->back().Value, Value::I64(600));

  Result<RecT> last = GetLastValue(Q(), 4, conv);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->Time, 300);
  Result<RecT> at = GetValueAtTime(Q(), 4, 16, conv, true);
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(at->Time, 20);

  Result<RecordPointerT> cp = GetCP(Q(), 4, 100);
  ASSERT_TRUE(cp.ok()) << cp.error().Text();
  RecWitchCP page;
  ASSERT_FALSE(GetRangeFromCP(Q(), *cp, {.limit = 5, .direction = toMax, .conv = conv}, {}, page));
  ASSERT_EQ(page.Recs->size(), 5u);
  EXPECT_EQ(page.Recs->front().Time, 100);
  EXPECT_EQ(page.Recs->back().Time, 140);
}

TEST(RowWritesAutoSave, LastUpdateHoldsTheSecondOfTheLastRow) {
  EngineFixture f;
  f.base->Edit([](BasePropsT& p) { p.AutoSave = true; });
  ASSERT_FALSE(f.Open());
  const int64_t before = UnixNow();
  ASSERT_TRUE(f.Q().Add(1, 1, V(1), {}).ok());
  const RowBlockPtr w = Inside::GetBlockList(f.Q()).WriteBlocks().Load(1);
  EXPECT_GE(w->LastUpdate, before);
  EXPECT_LE(w->LastUpdate, UnixNow());
}

namespace runs {

struct In {
  int64_t t;
  uint8_t v;
};

std::array<uint8_t, 8> Bytes8(uint8_t v) { return {v, 0, 0, 0, 0, 0, 0, v}; }

std::vector<RunRow> Run(const std::vector<In>& in, std::vector<std::array<uint8_t, 8>>& vals) {
  vals.clear();
  vals.reserve(in.size());
  std::vector<RunRow> out;
  for (const In& r : in) {
    vals.push_back(Bytes8(r.v));
    out.push_back(RunRow{r.t, vals.back(), Quality{0, 0, 0, r.v}});
  }
  return out;
}

std::vector<RowT> Stored(Quillbase& q, int64_t id) { return ChainRows(q, id); }

// The rows written one by one, each as Add writes it.
void AddOneByOne(Quillbase& q, int64_t id, const std::vector<In>& in) {
  for (const In& r : in) {
    const std::array<uint8_t, 8> b = Bytes8(r.v);
    Result<RowBlockPtr> res = q.Add(id, r.t, Value::Str(std::string(b.begin(), b.end())), Quality{0, 0, 0, r.v});
    ASSERT_TRUE(res.ok()) << r.t << ": " << res.error().Text();
  }
}

// The two run entries: value bytes (AddRun) and fixed-size rows (AddFixedRun).
enum class Entry { Bytes, Fixed };
constexpr Entry kEntries[] = {Entry::Bytes, Entry::Fixed};

Error StoreRun(Quillbase& q, Entry e, int64_t id, const std::vector<In>& in, size_t& stored) {
  if (e == Entry::Bytes) {
    std::vector<std::array<uint8_t, 8>> vals;
    return Inside::AddRun(q, id, Run(in, vals), stored);
  }
  std::vector<RowT> rows;
  for (const In& r : in) rows.push_back(RowT{r.t, Bytes8(r.v), Quality{0, 0, 0, r.v}});
  return Inside::AddFixedRun(q, id, rows, stored);
}

// The index fields a run must leave as row-by-row writes leave them (the
// block offsets differ from series to series).
void ExpectSameIndex(const BlockIndexFields& a, const BlockIndexFields& b) {
  EXPECT_EQ(a.RowCount, b.RowCount);
  EXPECT_EQ(a.Count, b.Count);
  EXPECT_EQ(a.Min, b.Min);
  EXPECT_EQ(a.Max, b.Max);
  ASSERT_EQ(a.subIndex.size(), b.subIndex.size());
  for (size_t i = 0; i < a.subIndex.size(); ++i) {
    EXPECT_EQ(a.subIndex[i].Count, b.subIndex[i].Count) << i;
    EXPECT_EQ(a.subIndex[i].Min, b.subIndex[i].Min) << i;
    EXPECT_EQ(a.subIndex[i].Max, b.subIndex[i].Max) << i;
  }
}

}  // namespace runs

// A run goes row by row the way Add goes: appends, roll-overs, the newest
// row sent again, rows further back; and a long in-order run across
// sub-indexes as long in-order Adds.
TEST_F(RowWrites, ARunStoresWhatRowByRowWritesStore) {
  std::vector<runs::In> mixed = {{10, 1}, {20, 2}, {30, 3}, {40, 4}, {50, 5}, {50, 6}, {60, 7}, {15, 8},
                                 {25, 9}, {70, 10}, {5, 11}, {80, 12}, {90, 13}, {35, 14}, {100, 15}};
  std::vector<runs::In> long_;
  for (int64_t i = 0; i < 4101; ++i) long_.push_back({1000 + i * 7, static_cast<uint8_t>(i)});
  int64_t id = 1;
  for (const std::vector<runs::In>* rows : {&mixed, &long_}) {
    const int64_t byRow = id++;
    runs::AddOneByOne(Q(), byRow, *rows);
    for (runs::Entry e : runs::kEntries) {
      SCOPED_TRACE(rows->size());
      SCOPED_TRACE(static_cast<int>(e));
      const int64_t run = id++;
      size_t stored = 0;
      ASSERT_FALSE(runs::StoreRun(Q(), e, run, *rows, stored));
      EXPECT_EQ(stored, rows->size());
      EXPECT_EQ(runs::Stored(Q(), run), runs::Stored(Q(), byRow));
      runs::ExpectSameIndex(Inside::GetBlockIndex(Q(), run)->Snapshot(), Inside::GetBlockIndex(Q(), byRow)->Snapshot());
      EXPECT_EQ(WriteBlock(run)->Offset, WriteBlock(byRow)->Offset);
    }
  }
}

// The value bytes of a run as a text value of them converts: the first 8,
// fewer zero-padded.
TEST_F(RowWrites, ARunTakesValueBytesAsATextValue) {
  const std::string texts[] = {"", "abc", "12345678", "123456789AB"};
  std::vector<RunRow> run;
  for (size_t i = 0; i < std::size(texts); ++i) {
    const auto* b = reinterpret_cast<const uint8_t*>(texts[i].data());
    run.push_back(RunRow{static_cast<int64_t>(10 + i), {b, texts[i].size()}, {}});
    ASSERT_TRUE(Q().Add(1, static_cast<int64_t>(10 + i), Value::Str(texts[i]), {}).ok());
  }
  // A row without value bytes at all (a class that carries none).
  run.push_back(RunRow{20, {}, {}});
  ASSERT_TRUE(Q().Add(1, 20, Value::Str(""), {}).ok());
  size_t stored = 0;
  ASSERT_FALSE(Inside::AddRun(Q(), 2, run, stored));
  EXPECT_EQ(runs::Stored(Q(), 2), runs::Stored(Q(), 1));
}

// A blob series takes the fixed-size entry's 8 bytes as its value.
TEST_F(RowWrites, AFixedRunIntoABlobSeriesStoresTheBytesAsValues) {
  AddBlobSeries(9);
  const std::vector<RowT> rows = {RowT{10, runs::Bytes8(1), {}}, RowT{20, runs::Bytes8(2), {0, 0, 0, 2}}};
  size_t stored = 0;
  ASSERT_FALSE(Inside::AddFixedRun(Q(), 9, rows, stored));
  EXPECT_EQ(stored, 2u);
  RecWitchCP out;
  ASSERT_FALSE(GetRange(Q(), 9, {.min = 0, .max = 100}, {}, out));
  ASSERT_EQ(out.Recs->size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ((*out.Recs)[i].Time, rows[i].Time);
    EXPECT_EQ((*out.Recs)[i].Value, Value::Blob(Bytes(rows[i].Val.begin(), rows[i].Val.end())));
    EXPECT_EQ((*out.Recs)[i].Q, rows[i].Q);
  }
}

// Rows of a run back-filled into the past go in a block at a time: the
// same rows, blocks and index as the same rows written one by one.
TEST_F(RowWrites, ABackFilledRunStoresWhatRowByRowWritesStore) {
  std::vector<runs::In> history, fill;
  for (int64_t t = 0; t <= 200; t += 10) history.push_back({t, static_cast<uint8_t>(t)});
  for (int64_t t = 1; t < 140; t += 4) fill.push_back({t, static_cast<uint8_t>(t + 1)});
  fill.insert(fill.begin() + 13, runs::In{50, 99});  // 49, then 50 sent again, then 53
  for (const runs::In r : {runs::In{150, 98}, {151, 97}, {195, 96}, {205, 95}}) fill.push_back(r);
  // Block by block: rows in each, in chain order.
  auto shape = [&](int64_t id) {
    std::vector<int64_t> rows;
    BlocksT& s = Inside::GetBlockList(Q());
    for (int64_t off = Inside::GetBlockIndex(Q(), id)->GetS(); off != -1 && rows.size() < 100;) {
      Result<RowBlockPtr> b = s.GetBlockFullData(off, id);
      if (!b) break;
      const std::shared_ptr<RowBlockT> c = (*b)->Snapshot();
      rows.push_back(c->Offset);
      off = c->NextBlock;
    }
    return rows;
  };
  runs::AddOneByOne(Q(), 1, history);
  runs::AddOneByOne(Q(), 1, fill);
  int64_t id = 2;
  for (runs::Entry e : runs::kEntries) {
    SCOPED_TRACE(e == runs::Entry::Bytes ? "AddRun" : "AddFixedRun");
    size_t stored = 0;
    ASSERT_FALSE(runs::StoreRun(Q(), e, id, history, stored));
    ASSERT_FALSE(runs::StoreRun(Q(), e, id, fill, stored));
    EXPECT_EQ(stored, fill.size());
    EXPECT_EQ(runs::Stored(Q(), id), runs::Stored(Q(), 1));
    EXPECT_EQ(shape(id), shape(1));
    runs::ExpectSameIndex(Inside::GetBlockIndex(Q(), id)->Snapshot(), Inside::GetBlockIndex(Q(), 1)->Snapshot());
    ++id;
  }
}

// A base that cannot grow refuses a row older than the series' first: the
// rows before it in the run are stored, those after it never.
TEST(RowWritesRuns, ARunThatFailsHalfWayKeepsExactlyTheRowsBeforeTheFailure) {
  for (runs::Entry entry : runs::kEntries) {
    SCOPED_TRACE(static_cast<int>(entry));
    EngineFixture f;
    ASSERT_FALSE(f.Open());
    Quillbase& q = f.Q();
    for (int64_t t = 100; t < 109; ++t) ASSERT_TRUE(q.Add(3, t, V(t), {}).ok());  // two full blocks, one row after
    Result<int64_t> size = Inside::GetBlockList(q).File().Stat();
    ASSERT_TRUE(size.ok());
    q.SetSizeLimit(*size);
    size_t stored = 0;
    Error e = runs::StoreRun(q, entry, 3, {{300, 1}, {301, 2}, {5, 3}, {302, 4}}, stored);
    EXPECT_TRUE(e.Is(errs::DataInsertDataOutDiapason)) << e.Text();
    EXPECT_EQ(stored, 2u);
    const std::vector<RowT> rows = ChainRows(q, 3);
    ASSERT_EQ(rows.size(), 11u);
    EXPECT_EQ(rows.front().Time, 100);
    EXPECT_EQ(rows.back().Time, 301);
    EXPECT_EQ(Inside::GetBlockIndex(q, 3)->GetRowCount(), 11);
  }
}

// Writers of runs into one base at once, through both run entries, each
// to its own series and all to a shared one at interleaved times: every row
// lands, in time order.
TEST_F(RowWrites, ConcurrentRunsIntoOneBaseStoreEveryRow) {
  constexpr int kThreads = 4, kRuns = 40, kPerRun = 25;
  std::vector<std::thread> th;
  std::atomic<int> failures{0};
  for (int w = 0; w < kThreads; ++w) {
    th.emplace_back([&, w] {
      const runs::Entry entry = runs::kEntries[w % 2];
      for (int r = 0; r < kRuns; ++r) {
        std::vector<runs::In> own, shared;
        for (int i = 0; i < kPerRun; ++i) {
          const int64_t k = static_cast<int64_t>(r) * kPerRun + i;
          own.push_back({k, static_cast<uint8_t>(w)});
          shared.push_back({k * kThreads + w, static_cast<uint8_t>(w)});
        }
        size_t stored = 0;
        if (runs::StoreRun(Q(), entry, 10 + w, own, stored) || stored != own.size()) ++failures;
        if (runs::StoreRun(Q(), entry, 9, shared, stored) || stored != shared.size()) ++failures;
      }
    });
  }
  for (std::thread& t : th) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (int w = 0; w < kThreads; ++w) {
    const std::vector<RowT> rows = ChainRows(Q(), 10 + w);
    ASSERT_EQ(rows.size(), static_cast<size_t>(kRuns * kPerRun));
    for (size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(rows[i].Time, static_cast<int64_t>(i));
  }
  const std::vector<RowT> shared = ChainRows(Q(), 9);
  ASSERT_EQ(shared.size(), static_cast<size_t>(kThreads * kRuns * kPerRun));
  for (size_t i = 0; i < shared.size(); ++i) {
    ASSERT_EQ(shared[i].Time, static_cast<int64_t>(i));
    ASSERT_EQ(shared[i].Val[0], static_cast<uint8_t>(i % kThreads));
  }
  EXPECT_EQ(Inside::GetBlockIndex(Q(), 9)->GetRowCount(), kThreads * kRuns * kPerRun);
}

}  // namespace
}  // namespace vel::engine
