// The series table kept in the base itself: series, their rows and their
// deletions as a later process finds them, with nothing of the first engine
// left in memory.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "engine/base/quillbase.h"
#include "engine/file/side_file.h"
#include "engine/series/srd.h"
#include "engine/testing/blocks_testing.h"
#include "engine/testing/quillbase_reads_testing.h"
#include "engine/testing/quillbase_testing.h"

namespace vel::engine {
namespace {

using Inside = testing::QuillbaseInside;

using testing::ChainRows;
using testing::EngineFixture;
using testing::V;

constexpr int64_t kHour = int64_t{3600} * 1'000'000'000;

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

int64_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// Closes the engine and opens the base as the next process would: a new
// record from the stored properties and a new engine over the same files.
Error Reopen(EngineFixture& f) {
  if (Error e = f.Close()) return e;
  BasePropsT p = f.base->Props();
  p.StatusFlag = 0;
  f.base = std::make_unique<BaseT>(p);
  return f.Open();
}

SeriesT Def(int64_t id, std::string name, int64_t type) {
  SeriesT s;
  s.Id = id;
  s.Name = std::move(name);
  s.Type = type;
  return s;
}

// The properties a registered record must keep (class included).
void ExpectSame(const SeriesPtr& got, const SeriesT& want) {
  ASSERT_NE(got, nullptr) << want.Id;
  EXPECT_EQ(got->Name, want.Name);
  EXPECT_EQ(got->Type, want.Type);
  EXPECT_EQ(got->Comment, want.Comment);
  EXPECT_EQ(got->ViewTimeMod, want.ViewTimeMod);
  EXPECT_EQ(got->Looping, want.Looping);
  EXPECT_EQ(got->Class, want.Class);
  EXPECT_FALSE(got->TransitValues.has_value());
}

void AddRows(Quillbase& q, int64_t id, int64_t from, int64_t to) {
  for (int64_t t = from; t <= to; ++t) ASSERT_TRUE(q.Add(id, t, V(t), {}).ok()) << id << " " << t;
}

std::vector<int64_t> Times(const std::vector<RowT>& rows) {
  std::vector<int64_t> out;
  for (const RowT& r : rows) out.push_back(r.Time);
  return out;
}

std::vector<int64_t> Span(int64_t from, int64_t to) {
  std::vector<int64_t> out;
  for (int64_t t = from; t <= to; ++t) out.push_back(t);
  return out;
}

// The values of a blob series as its reads give them, time and bytes.
std::vector<std::pair<int64_t, Value>> BlobValues(Quillbase& q, int64_t id) {
  RecWitchCP out;
  Error e = GetRange(q, id, {.min = std::numeric_limits<int64_t>::min() + 1}, {}, out);
  std::vector<std::pair<int64_t, Value>> got;
  if (e) {
    ADD_FAILURE() << e.Text();
    return got;
  }
  if (out.Recs) {
    for (const RecT& r : *out.Recs) got.emplace_back(r.Time, r.Value);
  }
  return got;
}

std::string Text(size_t n, char c) { return std::string(n, c); }

class SeriesPersist : public ::testing::TestWithParam<const char*> {};

TEST_P(SeriesPersist, SeriesAndTheirRowsComeBack) {
  EngineFixture f(4, GetParam());
  ASSERT_FALSE(f.Open());
  SeriesT pump = Def(1, "pump", 3);
  pump.Comment = "main pump";
  pump.ViewTimeMod = 1;
  pump.Looping = LoopingT{LoopDuration, "1h", kHour};
  SeriesT log = Def(2, "log", 19);
  ASSERT_FALSE(Inside::Series(f.Q()).Add(pump));
  ASSERT_FALSE(Inside::Series(f.Q()).Add(log));
  pump.Class = ClassRows;
  log.Class = ClassBlob;
  ASSERT_FALSE(Inside::Series(f.Q()).SetTransitValue(1, "unit", "bar"));

  AddRows(f.Q(), 1, 1, 30);
  // Values of one chunk and of several (a chunk holds 80 bytes here).
  for (int64_t t = 1; t <= 4; ++t) {
    const Value v = Value::Str(Text(static_cast<size_t>(t * 60), static_cast<char>('a' + t)));
    ASSERT_TRUE(f.Q().Add(2, t * 10, v, {}).ok()) << t;
  }
  AddRows(f.Q(), 9, 5, 5);  // auto-added
  const std::vector<RowT> rows = ChainRows(f.Q(), 1);
  const auto values = BlobValues(f.Q(), 2);
  ASSERT_EQ(rows.size(), 30u);
  ASSERT_EQ(values.size(), 4u);

  ASSERT_FALSE(Reopen(f));
  Quillbase& q = f.Q();
  EXPECT_EQ(Inside::Series(q).Len(), 3);
  ExpectSame(Inside::Series(q).LoadSeries(1), pump);
  ExpectSame(Inside::Series(q).LoadSeries(2), log);
  SeriesT auto9 = Def(9, "9", 27);
  ExpectSame(Inside::Series(q).LoadSeries(9), auto9);
  EXPECT_EQ(Inside::Series(q).LoadByName("pump")->Id, 1);
  Result<std::string> unit = Inside::Series(q).GetTransitValue(1, "unit");
  ASSERT_TRUE(unit.ok()) << unit.error().Text();
  EXPECT_EQ(*unit, "bar");

  EXPECT_EQ(ChainRows(q, 1), rows);
  EXPECT_EQ(Inside::GetBlockIndex(q, 1)->GetRowCount(), 30);
  EXPECT_EQ(BlobValues(q, 2), values);
  EXPECT_EQ(Times(ChainRows(q, 9)), std::vector<int64_t>{5});
  // Retention reaches the settings through the series' index.
  ASSERT_NE(Inside::GetBlockIndex(q, 1)->LinkSeries(), nullptr);
  EXPECT_EQ(Inside::GetBlockIndex(q, 1)->LinkSeries()->Looping.LifeTime, kHour);

  // The base goes on: more rows, a new series, then another process.
  AddRows(q, 1, 31, 40);
  ASSERT_FALSE(Inside::Series(q).Add(Def(4, "later", 5)));
  AddRows(q, 4, 1, 9);
  ASSERT_FALSE(Reopen(f));
  EXPECT_EQ(Inside::Series(f.Q()).Len(), 4);
  EXPECT_EQ(Times(ChainRows(f.Q(), 1)), Span(1, 40));
  EXPECT_EQ(Times(ChainRows(f.Q(), 4)), Span(1, 9));
  EXPECT_EQ(BlobValues(f.Q(), 2), values);
  EXPECT_EQ(Inside::Series(f.Q()).LoadSeries(4)->Name, "later");
}

INSTANTIATE_TEST_SUITE_P(FileSystems, SeriesPersist, ::testing::Values("fs", "fs_mp"));

TEST(SeriesPersistTable, UpdatedSettingsSurviveAndTransitValuesStay) {
  EngineFixture f;
  ASSERT_FALSE(f.Open());
  SeriesT s = Def(1, "flow", 3);
  s.Comment = "old";
  ASSERT_FALSE(Inside::Series(f.Q()).Add(s));
  AddRows(f.Q(), 1, 1, 10);
  ASSERT_FALSE(Inside::Series(f.Q()).SetTransitValues(1, TransitMap{{"a", "1"}, {"b", "2"}}));

  SeriesT u = *Inside::Series(f.Q()).LoadSeries(1);
  u.Comment = "new";
  u.Type = 10;  // same class
  u.Looping = LoopingT{LoopDuration, "2h", 2 * kHour};
  ASSERT_FALSE(Inside::Series(f.Q()).Update(u));
  SeriesT blob = u;
  blob.Type = 19;
  EXPECT_TRUE(Inside::Series(f.Q()).Update(blob).Is(errs::IncorrectNewSeriesType));
  // Retention sees the change at once.
  EXPECT_EQ(Inside::GetBlockIndex(f.Q(), 1)->LinkSeries()->Looping.LifeTime, 2 * kHour);

  ASSERT_FALSE(Reopen(f));
  MapSeries& m = Inside::Series(f.Q());
  ExpectSame(m.LoadSeries(1), u);
  EXPECT_EQ(Inside::GetBlockIndex(f.Q(), 1)->LinkSeries(), m.LoadSeries(1).get());
  Result<std::optional<TransitMap>> tv = m.GetTransitValues(1);
  ASSERT_TRUE(tv.ok()) << tv.error().Text();
  EXPECT_EQ(*tv, (TransitMap{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(Times(ChainRows(f.Q(), 1)), Span(1, 10));

  // A change of properties after the reopen still keeps them; their removal
  // is stored too.
  u.Comment = "newer";
  ASSERT_FALSE(m.Update(u));
  ASSERT_FALSE(m.RemoveTransitValue(1, "a"));
  ASSERT_FALSE(Reopen(f));
  EXPECT_EQ(Inside::Series(f.Q()).LoadSeries(1)->Comment, "newer");
  tv = Inside::Series(f.Q()).GetTransitValues(1);
  ASSERT_TRUE(tv.ok()) << tv.error().Text();
  EXPECT_EQ(*tv, (TransitMap{{"b", "2"}}));
  ASSERT_FALSE(Inside::Series(f.Q()).RemoveTransitValues(1));
  ASSERT_FALSE(Reopen(f));
  EXPECT_TRUE(Inside::Series(f.Q()).GetTransitValue(1, "b").error().Is(errs::IncorrectSeriesTransitValueKey));
}

TEST(SeriesPersistTable, ARemovedSeriesIsGoneAndItsBlocksFreedOnce) {
  EngineFixture f;
  ASSERT_FALSE(f.Open());
  ASSERT_FALSE(Inside::Series(f.Q()).Add(Def(2, "log", 19)));
  AddRows(f.Q(), 1, 1, 40);  // auto-added, 10 blocks
  AddRows(f.Q(), 3, 1, 10);
  for (int64_t t = 1; t <= 3; ++t) {
    ASSERT_TRUE(f.Q().Add(2, t, Value::Str(Text(200, 'x')), {}).ok());  // 3 chunks each
  }
  const int64_t rowsBlocks = Inside::GetBlockIndex(f.Q(), 1)->GetCount();
  const int64_t blobBlocks = Inside::GetBlockIndex(f.Q(), 2)->GetCount();
  EXPECT_EQ(rowsBlocks, 10);
  EXPECT_EQ(blobBlocks, 10);  // 3 values of 3 chunks and the empty write block

  // Freed: the series' blocks and the chunks of its record.
  BlockIndexPtr sys = Inside::GetBlockIndex(f.Q(), SeriesInfoId);
  int64_t freed = 0;
  auto remove = [&](int64_t id, int64_t blocks) {
    const int64_t records = sys->GetCount();
    ASSERT_FALSE(f.Q().DelSeries(id));
    freed += blocks + records - sys->GetCount();
    EXPECT_EQ(Inside::GetBlockList(f.Q()).Freed().Len(), freed) << id;
  };
  MapIndexBlockT& index = Inside::GetBlockList(f.Q()).Index();
  index.SetDebounceDelay(std::chrono::milliseconds(20));
  const int64_t saves = index.Saves();
  remove(1, rowsBlocks);
  remove(2, blobBlocks);
  EXPECT_GT(freed, rowsBlocks + blobBlocks);
  for (int64_t id : {1, 2}) {
    EXPECT_EQ(Inside::Series(f.Q()).LoadSeries(id), nullptr) << id;
    EXPECT_EQ(Inside::GetBlockIndex(f.Q(), id), nullptr) << id;
    EXPECT_EQ(Inside::GetBlockList(f.Q()).WriteBlocks().Load(id), nullptr) << id;
  }
  EXPECT_TRUE(f.Q().DelSeries(1).Is(errs::IncorrectSeriesNotFound));
  for (int64_t id : {SeriesInfoId, EndReservedId}) EXPECT_TRUE(f.Q().DelSeries(id).Is(errs::SeriesInvalidId));
  EXPECT_EQ(Inside::GetBlockList(f.Q()).Freed().Len(), freed);
  // The index is saved soon after the removals, without a close.
  for (int i = 0; i < 500 && index.Saves() == saves; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(index.Saves(), saves);

  ASSERT_FALSE(Reopen(f));
  EXPECT_EQ(Inside::Series(f.Q()).Len(), 1);
  for (int64_t id : {1, 2}) {
    EXPECT_EQ(Inside::Series(f.Q()).LoadSeries(id), nullptr) << id;
    EXPECT_EQ(Inside::GetBlockIndex(f.Q(), id), nullptr) << id;
  }
  EXPECT_EQ(Times(ChainRows(f.Q(), 3)), Span(1, 10));
  // Each freed block was listed once; new blocks come from them.
  EXPECT_EQ(Inside::GetBlockList(f.Q()).Freed().Len(), freed);
  const int64_t size = FileSize(f.Stem() + ".db");
  AddRows(f.Q(), 1, 1, 12);  // a series of the same id, anew
  EXPECT_EQ(FileSize(f.Stem() + ".db"), size);
  EXPECT_EQ(Inside::Series(f.Q()).LoadSeries(1)->Name, "1");
  ASSERT_FALSE(Reopen(f));
  EXPECT_EQ(Times(ChainRows(f.Q(), 1)), Span(1, 12));
}

// Series records are blob values of the system series, by id: an update
// that keeps the record's length in chunks is left in the block cache, and
// removing the next series unlinks the record after it.
TEST(SeriesPersistTable, AnUpdateSurvivesTheRemovalOfTheNextSeries) {
  EngineFixture f(4);
  ASSERT_FALSE(f.Open());
  ASSERT_FALSE(Inside::Series(f.Q()).Add(Def(10, "a", 3)));
  ASSERT_FALSE(Inside::Series(f.Q()).Add(Def(11, "b", 3)));
  AddRows(f.Q(), 10, 1, 20);
  SeriesT u = *Inside::Series(f.Q()).LoadSeries(10);
  u.Comment = "changed comment";
  ASSERT_FALSE(Inside::Series(f.Q()).Update(u));
  ASSERT_FALSE(f.Q().DelSeries(11));
  ASSERT_FALSE(Reopen(f));
  SeriesPtr got = Inside::Series(f.Q()).LoadSeries(10);
  ASSERT_TRUE(got) << "series 10 lost";
  EXPECT_EQ(got->Comment, "changed comment");
  EXPECT_EQ(Inside::Series(f.Q()).LoadSeries(11), nullptr);
  EXPECT_EQ(Times(ChainRows(f.Q(), 10)), Span(1, 20));
}

TEST(SeriesPersistTable, DeletedRangesStayDeleted) {
  EngineFixture f;
  ASSERT_FALSE(f.Open());
  Quillbase& q = f.Q();
  ASSERT_FALSE(Inside::Series(q).Add(Def(2, "log", 19)));
  AddRows(q, 1, 1, 40);
  for (int64_t t : {10, 20, 30, 40}) ASSERT_TRUE(q.Add(2, t, Value::Str(Text(100, 'v')), {}).ok());

  DelRowsResult r = q.DelRows(1, 9, 30);  // whole blocks and parts of two
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.count, 22);
  r = q.DelRows(1, 36, 100);  // the newest rows
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.count, 5);
  r = q.DelRows(2, 15, 35);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.count, 2);
  std::vector<int64_t> want = Span(1, 8);
  for (int64_t t = 31; t <= 35; ++t) want.push_back(t);
  EXPECT_EQ(Times(ChainRows(q, 1)), want);
  EXPECT_EQ(Inside::GetBlockIndex(q, 1)->GetMax(), 35);

  // Clients never reach the series table's records; a series without rows
  // has nothing to delete.
  r = q.DelRows(SeriesInfoId, 1, 2);
  EXPECT_TRUE(r.err.Is(errs::SeriesInvalidId));
  EXPECT_EQ(r.count, 0);
  EXPECT_TRUE(q.DelRows(77, 1, 2).err.Is(errs::DataRecNotFound));
  EXPECT_EQ(Inside::Series(q).Len(), 2);

  ASSERT_FALSE(Reopen(f));
  EXPECT_EQ(Times(ChainRows(f.Q(), 1)), want);
  BlockIndexPtr idx = Inside::GetBlockIndex(f.Q(), 1);
  EXPECT_EQ(idx->GetRowCount(), 13);
  EXPECT_EQ(idx->GetMin(), 1);
  EXPECT_EQ(idx->GetMax(), 35);
  const auto values = BlobValues(f.Q(), 2);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].first, 10);
  EXPECT_EQ(values[1].first, 40);
  EXPECT_EQ(Inside::Series(f.Q()).Len(), 2);
  AddRows(f.Q(), 1, 36, 37);
  EXPECT_EQ(Inside::GetBlockIndex(f.Q(), 1)->GetMax(), 37);
  r = f.Q().DelRows(1, 5, 4);  // an empty range
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.count, 0);

  // A closed engine deletes nothing.
  std::shared_ptr<Quillbase> closed = QuillbaseOf(*f.base);
  ASSERT_FALSE(f.Close());
  EXPECT_TRUE(closed->DelRows(1, 1, 100).err.Is(errs::BaseNotOpened));
  EXPECT_TRUE(closed->DelSeries(1).Is(errs::BaseNotOpened));
}

// The version word and the records of a ".srd" file.
void WriteSrd(const std::string& path, const std::vector<SeriesT>& recs) {
  std::string out;
  AppendVersionWord(out);
  for (const SeriesT& s : recs) encodeSRD(s, out);
  std::ofstream(path, std::ios::binary) << out;
}

TEST(SeriesPersistTable, RepairHandOverFromSrdKeepsSurvivingChains) {
  EngineFixture f;
  ASSERT_FALSE(f.Open());
  ASSERT_FALSE(Inside::Series(f.Q()).Add(Def(1, "one", 3)));
  AddRows(f.Q(), 1, 1, 10);
  AddRows(f.Q(), 3, 1, 10);
  // Series 3 loses its record but keeps its blocks and index, as a repair
  // finds a series whose definition is gone.
  ASSERT_FALSE(Inside::Series(f.Q()).Delete(3));
  ASSERT_NE(Inside::GetBlockIndex(f.Q(), 3), nullptr);
  ASSERT_FALSE(f.Close());

  SeriesT gone = Def(6, "gone", 3);
  gone.deleted = true;
  WriteSrd(f.Stem() + ".srd", {Def(1, "other", 3), Def(3, "three", 3), Def(5, "five", 4), gone});
  BasePropsT p = f.base->Props();
  f.base = std::make_unique<BaseT>(p);
  ASSERT_FALSE(f.Open());
  EXPECT_FALSE(Exists(f.Stem() + ".srd"));
  MapSeries& m = Inside::Series(f.Q());
  EXPECT_EQ(m.Len(), 3);
  EXPECT_EQ(m.LoadSeries(1)->Name, "one");  // a stored record wins
  EXPECT_EQ(m.LoadSeries(3)->Name, "three");
  EXPECT_EQ(m.LoadSeries(6), nullptr);
  ASSERT_NE(Inside::GetBlockIndex(f.Q(), 5), nullptr);  // storage started
  EXPECT_EQ(Times(ChainRows(f.Q(), 3)), Span(1, 10));

  AddRows(f.Q(), 3, 11, 20);
  AddRows(f.Q(), 5, 1, 3);
  ASSERT_FALSE(Reopen(f));
  EXPECT_EQ(Inside::Series(f.Q()).Len(), 3);
  EXPECT_EQ(Inside::Series(f.Q()).LoadSeries(3)->Name, "three");
  EXPECT_EQ(Inside::Series(f.Q()).LoadSeries(5)->Type, 4);
  // The old chain leads on to the rows written after the merge.
  EXPECT_EQ(Times(ChainRows(f.Q(), 3)), Span(1, 20));
  EXPECT_EQ(Times(ChainRows(f.Q(), 5)), Span(1, 3));
}

TEST(SeriesPersistTable, Version1BaseMovesItsSeriesIntoTheBase) {
  EngineFixture f;
  {
    testing::BaseFiles files(f.Folder(), "b", "fs", 4);
    files.Info(4, 1);
  }
  SeriesT del = Def(4, "dropped", 3);
  del.deleted = true;
  SeriesT life = Def(2, "life", 19);
  life.Class = ClassBlob;  // an old record carries its class
  life.Looping = LoopingT{LoopDuration, "1h", 0};
  WriteSrd(f.Stem() + ".srd", {Def(1, "one", 3), life, del, Def(3, "three", 5)});

  ASSERT_FALSE(f.Open());
  EXPECT_FALSE(Exists(f.Stem() + ".srd"));
  EXPECT_EQ(f.base->Info().Version, 3);
  EXPECT_EQ(Inside::Series(f.Q()).Len(), 3);
  AddRows(f.Q(), 1, 1, 6);
  ASSERT_FALSE(Reopen(f));
  {
    testing::BaseFiles files(f.Folder(), "b", "fs", 4);
    EXPECT_EQ(files.Word(0), 3);
  }
  MapSeries& m = Inside::Series(f.Q());
  EXPECT_EQ(m.Len(), 3);
  EXPECT_EQ(m.LoadSeries(1)->Name, "one");
  EXPECT_EQ(m.LoadSeries(2)->Class, ClassBlob);
  EXPECT_EQ(m.LoadSeries(2)->Looping.LifeTime, kHour);
  EXPECT_EQ(m.LoadSeries(3)->Type, 5);
  EXPECT_EQ(m.LoadSeries(4), nullptr);
  EXPECT_EQ(Times(ChainRows(f.Q(), 1)), Span(1, 6));
}

TEST(SeriesPersistTable, Version2BaseTakesTheCurrentBlobLayout) {
  constexpr int64_t kRows = 200;
  EngineFixture f(kRows);
  SeriesT five = Def(5, "five", 3);
  std::string rec;
  ASSERT_FALSE(five.encode(rec));
  {
    // The system series in the old layout: one value (Offset its stored
    // length - 1, no link in Max), then the empty block; series 5 has one
    // block of 4 rows.
    testing::BaseFiles files(f.Folder(), "b", "fs", kRows);
    const int64_t stored = 4 + static_cast<int64_t>(rec.size());
    std::vector<uint8_t> value(4, 0);
    value.insert(value.end(), rec.begin(), rec.end());
    files.Info(kRows, 2, files.Off(1));
    files.Block(1, {-1, files.Off(2), 5, 0, stored - 1, SeriesInfoId, 0, ClassBlob}, value);
    files.Block(2, {files.Off(1), -1, kMaxTime, kMinTime, 0, SeriesInfoId, 0, ClassBlob});
    files.Block(3, {-1, -1, 1, 4, 4, 5, 0, ClassRows}, testing::BaseFiles::Rows(1, 4));
    ASSERT_FALSE(testing::WriteIndex(
        f.Stem(), {{SeriesInfoId, testing::IndexOf(files.Off(1), files.Off(2), 2, 1, 5, 5)},
                   {5, testing::IndexOf(files.Off(3), files.Off(3), 1, 4, 1, 4)}}));
  }

  ASSERT_FALSE(f.Open());
  EXPECT_EQ(f.base->Info().Version, 3);
  five.Class = ClassRows;
  ExpectSame(Inside::Series(f.Q()).LoadSeries(5), five);
  EXPECT_EQ(Times(ChainRows(f.Q(), 5)), Span(1, 4));
  // Records written in the current layout follow the converted one.
  ASSERT_FALSE(Inside::Series(f.Q()).SetTransitValue(5, "k", "v"));
  ASSERT_FALSE(Inside::Series(f.Q()).Add(Def(6, "six", 3)));
  AddRows(f.Q(), 5, 5, 6);
  ASSERT_FALSE(Reopen(f));
  EXPECT_EQ(Inside::Series(f.Q()).Len(), 2);
  Result<std::string> k = Inside::Series(f.Q()).GetTransitValue(5, "k");
  ASSERT_TRUE(k.ok()) << k.error().Text();
  EXPECT_EQ(*k, "v");
  EXPECT_EQ(Inside::Series(f.Q()).LoadSeries(6)->Name, "six");
  EXPECT_EQ(Times(ChainRows(f.Q(), 5)), Span(1, 6));
}

// More series than one read returns: the table is read in pages, and each
// page begins with the record the last one ended with.
// GCC 12 reports a false -Wrestrict overlap in std::string's inlined copy here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
TEST(SeriesPersistTable, TablesLongerThanAPageLoadWhole) {
  EngineFixture f(kDefaultDataSize);
  ASSERT_FALSE(f.Open());
  constexpr int64_t kSeries = 10'050;
  for (int64_t id = 1; id <= kSeries; ++id) {
    ASSERT_FALSE(Inside::Series(f.Q()).Add(Def(id, "s" + std::to_string(id), 3))) << id;
  }
  ASSERT_FALSE(Reopen(f));
  MapSeries& m = Inside::Series(f.Q());
  EXPECT_EQ(m.Len(), kSeries);
  for (int64_t id : {int64_t{1}, int64_t{9'999}, int64_t{10'000}, int64_t{10'001}, kSeries}) {
    ASSERT_NE(m.LoadSeries(id), nullptr) << id;
    EXPECT_EQ(m.LoadSeries(id)->Name, "s" + std::to_string(id));
  }
}
#pragma GCC diagnostic pop

}  // namespace
}  // namespace vel::engine
