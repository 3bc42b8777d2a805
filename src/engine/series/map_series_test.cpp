/*
 * Checks the series table against an in-memory storage, so what is registered can be compared with
 * what was written through. The fixture opens a real table over a fake system series and a real
 * block index, and the fake calls back into the table from its writes and storage starts, as the
 * block store would. The tests seed rows or a ".srd" file before the open, or change the table
 * after it, then look at both sides: Load and the index links for memory, Stored and rows for the
 * records. Failures are injected by setting error fields on the fake, which stay in force until
 * they are reset.
 */
#include "engine/series/map_series.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "common/json_writer.h"
#include "common/lower_case.h"
#include "engine/blocks/block_index.h"
#include "engine/file/side_file.h"
#include "engine/series/srd.h"
#include "engine/testing/side_file_testing.h"
#include "support/scratch.h"

namespace vel::engine {
namespace {

using testing::Exists;
using testing::WriteBytes;

// Upper end for reads that have no end time of their own, so Fill stops at its row limit or at the
// last row.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// The system series as an ordered map of row times to values, read in pages
// the way the engine's reads hand them out.
class FakeStorage : public SeriesStorage {
 public:
  int64_t version = 3;
  std::map<int64_t, Value> rows;
  std::vector<int64_t> writes;   // ids, in write order
  std::vector<int64_t> started;  // StartStorage ids
  std::vector<int64_t> dropped;  // DropSeries ids
  Error readErr, writeErr, deleteErr, startErr;
  bool noIndex = false;     // the system series has no index yet
  // While set, ReadRange fills the page and then gives the error with it, so the table has to use
  // the rows although the read did not succeed.
  bool nextIndex = false;   // the first read ends with DataNextDataIndex
  size_t pageRows = 10000;  // GetRange's own limit
  int cpReads = 0;
  // A test that builds a table of its own on this storage has to point this at it before the open;
  // otherwise the callbacks reach the fixture's table.
  MapSeries* table = nullptr;  // called back as the block store does
  MapIndexBlockT* blocks = nullptr;  // given the started series' index, as the block store does

  // Recursive because LockWrites must be re-entrant for one thread: a row write may enter the
  // table while it already holds the lock.
  std::recursive_mutex mu;
  // Nested holds of mu, changed only while mu is held. WriteRecord and DeleteRecord expect it
  // above zero, which catches a table write made outside the lock.
  int depth = 0;

  // Seeds a row behind the table's back: no lock is expected and nothing is added to writes, so
  // the write lists show just what the table did.
  void Put(const SeriesT& s) {
    std::string b;
    ASSERT_FALSE(s.encode(b));
    rows[s.Id] = Value::Blob(Bytes(b.begin(), b.end()));
  }
  // The id must have a row holding a byte list: at throws for a missing row, and the pointer from
  // If is used unchecked.
  SeriesT Stored(int64_t id) {
    SeriesT s;
    const Bytes* b = rows.at(id).If<Bytes>();
    EXPECT_FALSE(s.decode(*b));
    return s;
  }

  int64_t Version() const override { return version; }
  Error UpdateVersion(int64_t v) override {
    version = v;
    return {};
  }
  void LockWrites() override {
    mu.lock();
    ++depth;
  }
  void UnlockWrites() override {
    // Before the unlock, since depth is guarded by mu.
    --depth;
    mu.unlock();
  }
  Error ReadRange(int64_t from, int64_t to, RecWitchCP& out) override {
    if (readErr) return readErr;
    if (noIndex) return errs::SeriesIndexNotFound;
    Fill(from, to, pageRows, out);
    return nextIndex ? Error(errs::DataNextDataIndex) : Error();
  }
  // Begins at cp.Time itself, which Fill set to the last row handed out, so that row comes a
  // second time at the head of the next page. The table has to pass over it. The injected read
  // errors do not apply here.
  Error ReadFromCP(const RecordPointerT& cp, int64_t limit, RecWitchCP& out) override {
    ++cpReads;
    Fill(cp.Time, kMax, static_cast<size_t>(limit), out);
    return {};
  }
  Error WriteRecord(int64_t id, std::string_view value) override {
    EXPECT_GT(depth, 0) << "table write without the write lock";
    // The calling thread holds the write lock here, so both callbacks must come back without
    // waiting for a lock of the table that is already held; a Store that locked for a known id
    // could hang the test.
    if (table) {
      // Writing the system series may start its storage.
      EXPECT_FALSE(table->Store(SeriesInfoId, ClassBlob));
      EXPECT_EQ(table->ClassOf(SeriesInfoId), ClassBlob);
    }
    // Before the row is stored, so a failed write leaves both rows and writes as they were.
    if (writeErr) return writeErr;
    rows[id] = Value::Blob(Bytes(value.begin(), value.end()));
    writes.push_back(id);
    return {};
  }
  Error DeleteRecord(int64_t id) override {
    EXPECT_GT(depth, 0);
    // Before the erase: a failed delete keeps the row, as the table assumes when it leaves the
    // series registered.
    if (deleteErr) return deleteErr;
    rows.erase(id);
    return {};
  }
  Error StartStorage(int64_t id) override {
    // Noted before the outcome is known, so a start that fails is listed too.
    started.push_back(id);
    if (table) {
      EXPECT_FALSE(table->Store(id, ClassRows));
    }
    // A failed start leaves the series without an index, the state in which the table has to take
    // it out again.
    if (blocks && !startErr) blocks->Store(id, std::make_shared<BlockIndexT>(id));
    return startErr;
  }
  Error DropSeries(int64_t id) override {
    dropped.push_back(id);
    // Delete takes the write locks itself, so this works only because the table calls DropSeries
    // after letting go of its own.
    return table ? table->Delete(id) : Error();
  }

 private:
  // Rows of [from, to], both ends included, at most limit of them. An empty page leaves EndCP and
  // HasContinuation untouched.
  void Fill(int64_t from, int64_t to, size_t limit, RecWitchCP& out) {
    out.Recs = RecsPtr(new RecList(), RecsReturn{});  // the process pool stays untouched
    auto it = rows.lower_bound(from);
    for (; it != rows.end() && it->first <= to && out.Recs->size() < limit; ++it) {
      out.Recs->push_back(RecT{it->first, it->second, {}});
    }
    if (!out.Recs->empty()) {
      out.EndCP = RecordPointerT{SeriesInfoId, 4050, 0, out.Recs->back().Time, ""};
      // True when the limit and not the range ended the page: of rows 1, 2 and 3 with a limit of
      // 2, the iterator stands at 3, which is still within to.
      out.HasContinuation = it != rows.end() && it->first <= to;
    }
  }
};

// An empty name stands for the default one, so id 7 becomes "s7"; a series with a truly empty name
// cannot be made here. Class keeps its default, and tests that bypass Add set it themselves when
// it matters.
SeriesT Make(int64_t id, int64_t type, std::string name = "") {
  SeriesT s;
  s.Id = id;
  s.Type = type;
  s.Name = name.empty() ? "s" + std::to_string(id) : std::move(name);
  return s;
}

class MapSeriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    st.table = &ms;
    st.blocks = &index;
  }
  // The assertion returns from this helper alone, so a test goes on after a failed open, with the
  // failure recorded.
  void Open() { ASSERT_FALSE(ms.Open(path, index)); }
  // Adds series 5 (DINT) stored with the transit value k=v; gives a copy of
  // its registered record.
  SeriesT AddWithTransit() {
    SeriesT s = Make(5, 3);
    s.TransitValues = TransitMap{{"k", "v"}};
    EXPECT_FALSE(ms.Add(s));
    return *ms.Load(5);
  }

  vel::testing::ScratchDir dir{"series"};
  std::string path = dir.path() + "base";
  // Declared before ms, like index: members are destroyed in reverse order, and the table refers
  // to both until it is gone.
  FakeStorage st;
  MapIndexBlockT index;
  MapSeries ms{st};
};

TEST_F(MapSeriesTest, NewBaseHasOnlyTheSystemSeries) {
  // A missing index of the system series has to read as an empty table, not as a failed open.
  st.noIndex = true;
  Open();
  SeriesPtr sys = ms.Load(SeriesInfoId);
  ASSERT_TRUE(sys);
  EXPECT_EQ(*sys, SystemSeries());
  EXPECT_EQ(ms.Len(), 0);
  EXPECT_TRUE(ms.GetAll().empty());
  EXPECT_EQ(ms.GetSystemAll().size(), 1u);
  EXPECT_FALSE(ms.LoadSeries(SeriesInfoId));
}

TEST_F(MapSeriesTest, OpenReadsEveryPageAndRegistersEachSeriesOnce) {
  for (int64_t id = 0; id < 25000; ++id) st.Put(Make(id, 10));
  st.rows[30000] = Value::Blob({0x01, 0x02});  // not a record
  st.rows[30001] = Value::I64(1);             // not a byte list
  SeriesT withTransit = Make(30002, 19);
  withTransit.Class = ClassBlob;
  withTransit.TransitValues = TransitMap{{"k", "v"}};
  st.Put(withTransit);
  Open();
  // The first page ends at 9999 and the second starts there again, so the second ends near 19999
  // and the third takes the rest: one ReadRange and two continuations.
  EXPECT_EQ(st.cpReads, 2);
  // The 25 000 plain records and 30002. Rows 30000 and 30001 are skipped, and the rows repeated at
  // the page borders must not be counted twice.
  EXPECT_EQ(ms.Len(), 25001);
  EXPECT_EQ(ms.GetAll().size(), 25001u);
  EXPECT_EQ(ms.Ids().size(), 25001u);
  EXPECT_EQ(ms.Load(24999)->Name, "s24999");
  EXPECT_FALSE(ms.Load(30000));
  EXPECT_FALSE(ms.Load(30002)->TransitValues);
  EXPECT_EQ(ms.ClassOf(30002), ClassBlob);
}

TEST_F(MapSeriesTest, OpenKeepsRowsBeforeAMissingWriteBlockAndReturnsOtherErrors) {
  st.Put(Make(1, 10));
  st.nextIndex = true;
  Open();
  EXPECT_TRUE(ms.Known(1));

  FakeStorage bad;
  bad.readErr = Error::Text("disk");
  // A table on a storage without callbacks; its read error has to come out of Open unchanged.
  MapSeries other(bad);
  EXPECT_EQ(other.Open(path, index).Text(), "disk");
}

TEST_F(MapSeriesTest, AddSetsTheClassAndWritesTheRecordThrough) {
  Open();
  SeriesT s = Make(7, 19);
  // Deliberately the wrong class: Add must derive it from the type and ignore what the caller
  // passed.
  s.Class = ClassRows;
  s.TransitValues = TransitMap{{"a", "b"}};
  ASSERT_FALSE(ms.Add(s));
  EXPECT_EQ(ms.Load(7)->Class, ClassBlob);
  EXPECT_FALSE(ms.Load(7)->TransitValues);
  SeriesT stored = st.Stored(7);
  EXPECT_EQ(stored.Class, ClassBlob);
  EXPECT_EQ(stored.TransitValues, (TransitMap{{"a", "b"}}));
  EXPECT_EQ(ms.LoadByName("s7")->Id, 7);
  EXPECT_EQ(ms.Len(), 1);
}

TEST_F(MapSeriesTest, AddRefusalsChangeNothing) {
  Open();
  ASSERT_FALSE(ms.Add(Make(7, 10)));
  // Drops the write of series 7, so an empty list at the end proves that no refusal reached the
  // storage.
  st.writes.clear();
  struct Case {
    SeriesT s;
    const PrjError* err;
  };
  const std::vector<Case> cases = {
      {Make(8, 12), &errs::IncorrectNewSeriesType},
      {Make(8, 29), &errs::IncorrectNewSeriesType},
      {Make(8, -1), &errs::IncorrectNewSeriesType},
      {Make(SeriesInfoId, 10), &errs::IncorrectNewSeriesId},
      {Make(7, 10, "other"), &errs::IncorrectSeriesIdExist},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(ms.Add(c.s).Is(*c.err)) << c.s.Id << " " << c.s.Type;
  }
  EXPECT_TRUE(st.writes.empty());
  EXPECT_EQ(ms.Len(), 1);
  EXPECT_EQ(ms.Load(7)->Name, "s7");
  // The refused record shared its id with a registered series but had a new name; finding that
  // name would mean the name lookup was filled before the id check.
  EXPECT_FALSE(ms.LoadByName("other"));
  EXPECT_FALSE(ms.Known(8));
}

TEST_F(MapSeriesTest, AFailedWriteThroughLeavesTheSeriesRegistered) {
  Open();
  st.writeErr = Error::Text("full");
  EXPECT_EQ(ms.Add(Make(3, 10)).Text(), "full");
  // The write comes after the registration and its failure does not undo it, so memory and storage
  // differ here. Store behaves the same way.
  EXPECT_TRUE(ms.Known(3));
  EXPECT_EQ(ms.Store(4, ClassBlob).Text(), "full");
  EXPECT_TRUE(ms.Known(4));
  EXPECT_EQ(ms.ClassOf(4), ClassBlob);
}

TEST_F(MapSeriesTest, StoreAddsASeriesNamedByItsId) {
  Open();
  ASSERT_FALSE(ms.Store(-42, ClassBlob));
  SeriesPtr s = ms.Load(-42);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Name, "-42");
  EXPECT_EQ(s->Type, 27);
  EXPECT_EQ(s->Class, ClassBlob);
  EXPECT_EQ(s->Looping.Type, LoopInherit);
  // Equal as a whole because a series added this way carries no transit values, the one part the
  // registered copy leaves out.
  EXPECT_EQ(st.Stored(-42), *s);
  st.writes.clear();
  // The differing class is ignored as well: a known id is not compared or changed.
  ASSERT_FALSE(ms.Store(-42, ClassRows));  // known: nothing to do
  EXPECT_TRUE(st.writes.empty());
}

TEST_F(MapSeriesTest, UpdateKeepsTheClassAndTheStoredTransitValues) {
  Open();
  SeriesT c = AddWithTransit();
  c.Type = 10;
  c.Comment = "new";
  // The copy came from Load and so has no transit values; Update has to fetch them from the stored
  // record before writing it back.
  ASSERT_FALSE(ms.Update(c));
  EXPECT_EQ(ms.Load(5)->Comment, "new");
  EXPECT_EQ(ms.Load(5)->Type, 10);
  EXPECT_EQ(st.Stored(5).TransitValues, (TransitMap{{"k", "v"}}));
  EXPECT_FALSE(ms.Load(5)->TransitValues);

  // Type 3 could become 10 because both have the same class. 19 is a valid type of the blob class,
  // so it is refused for the change of class, while 12 is refused as a type.
  c.Type = 19;
  EXPECT_TRUE(ms.Update(c).Is(errs::IncorrectNewSeriesType));
  c.Type = 12;
  EXPECT_TRUE(ms.Update(c).Is(errs::IncorrectNewSeriesType));
  EXPECT_TRUE(ms.Update(Make(6, 3)).Is(errs::IncorrectSeriesIdExist));
  EXPECT_TRUE(ms.Update(SystemSeries()).Is(errs::IncorrectSeriesIdExist));
  EXPECT_EQ(ms.Load(5)->Type, 10);
}

TEST_F(MapSeriesTest, UpdateNeverDropsTransitValuesOnAPassingReadError) {
  Open();
  SeriesT c = AddWithTransit();
  c.Comment = "new";

  st.readErr = Error::Text("timeout");
  // Writing on without the old record would erase its transit values for good, so Update has to
  // stop before it changes memory or storage.
  EXPECT_EQ(ms.Update(c).Text(), "timeout");
  st.readErr = {};
  EXPECT_EQ(st.Stored(5).TransitValues, (TransitMap{{"k", "v"}}));
  EXPECT_EQ(ms.Load(5)->Comment, "");

  // A record that is gone or unreadable has nothing to keep.
  st.rows[5] = Value::Blob({0xc1});
  ASSERT_FALSE(ms.Update(c));
  // The transit values could not be recovered, so the update replaces the broken row with a record
  // that has none.
  EXPECT_FALSE(st.Stored(5).TransitValues);
  st.rows.erase(5);
  c.Comment = "again";
  ASSERT_FALSE(ms.Update(c));
  EXPECT_EQ(st.Stored(5).Comment, "again");
}

TEST_F(MapSeriesTest, UpdatePointsTheBlockIndexAtTheNewSettings) {
  Open();
  ASSERT_FALSE(ms.Add(Make(5, 10)));
  auto idx = std::make_shared<BlockIndexT>(5);
  index.Store(5, idx);
  // The index holds a plain pointer to the registered record. Update registers another record, so
  // it must move this link or the index would go on showing the old settings.
  idx->SetLinkSeries(ms.Series(5));
  SeriesPtr before = ms.Load(5);

  SeriesT c = *before;
  // The text and the number agree: 3600 seconds of 1 000 000 000 nanoseconds each make
  // 3600000000000.
  c.Looping = {LoopDuration, "1h", 3600000000000};
  ASSERT_FALSE(ms.Update(c));
  ASSERT_EQ(idx->LinkSeries(), ms.Series(5));
  EXPECT_EQ(idx->LinkSeries()->Looping, c.Looping);
  EXPECT_EQ(before->Looping.Type, LoopInherit);  // a holder's record stays whole
}

TEST_F(MapSeriesTest, RenameAndDeleteFollowTheNameLookup) {
  Open();
  ASSERT_FALSE(ms.Add(Make(1, 10, "a")));
  // Two series of one name: the rename of 1 must take out its own entry and leave that of 2 under
  // "a".
  ASSERT_FALSE(ms.Add(Make(2, 10, "a")));
  SeriesT c = *ms.Load(1);
  c.Name = "b";
  ASSERT_FALSE(ms.Update(c));
  EXPECT_EQ(ms.LoadByName("b")->Id, 1);
  EXPECT_EQ(ms.LoadByName("a")->Id, 2);
  ASSERT_FALSE(ms.Delete(2));
  EXPECT_FALSE(ms.LoadByName("a"));
  EXPECT_FALSE(st.rows.contains(2));
  EXPECT_EQ(ms.Len(), 1);
}

TEST_F(MapSeriesTest, DeleteRefusalsKeepTheSeries) {
  Open();
  ASSERT_FALSE(ms.Add(Make(1, 10)));
  EXPECT_TRUE(ms.Delete(9).Is(errs::IncorrectSeriesNotFound));
  EXPECT_TRUE(ms.Delete(SeriesInfoId).Is(errs::IncorrectSeriesNotFound));
  st.deleteErr = Error::Text("io");
  // The stored record goes first, so when that fails the series is still whole on both sides.
  EXPECT_EQ(ms.Delete(1).Text(), "io");
  EXPECT_TRUE(ms.Known(1));
  EXPECT_TRUE(ms.Known(SeriesInfoId));
}

TEST_F(MapSeriesTest, TransitValuesLiveInTheStoredRecord) {
  Open();
  ASSERT_FALSE(ms.Add(Make(1, 10)));
  SeriesPtr reg = ms.Load(1);
  Result<std::optional<TransitMap>> none = ms.GetTransitValues(1);
  ASSERT_TRUE(none.ok());
  // No transit values at all, which is kept apart from the empty map that SetTransitValues stores
  // further down.
  EXPECT_FALSE(*none);

  ASSERT_FALSE(ms.SetTransitValue(1, "k", "v"));
  ASSERT_FALSE(ms.SetTransitValue(1, "j", "w"));
  EXPECT_EQ(*ms.GetTransitValue(1, "k"), "v");
  ASSERT_FALSE(ms.RemoveTransitValue(1, "j"));
  ASSERT_FALSE(ms.RemoveTransitValue(1, "absent"));
  EXPECT_EQ(*ms.GetTransitValues(1), (TransitMap{{"k", "v"}}));
  // Compares pointers; reg keeps the old record alive, so a replacement could not have the same
  // address.
  EXPECT_EQ(ms.Load(1), reg);  // the registered record is not replaced

  ASSERT_FALSE(ms.SetTransitValues(1, {}));
  EXPECT_EQ(*ms.GetTransitValues(1), TransitMap{});
  ASSERT_FALSE(ms.SetTransitValues(1, {{"x", "y"}}));
  ASSERT_FALSE(ms.RemoveTransitValues(1));
  EXPECT_FALSE(*ms.GetTransitValues(1));
  EXPECT_TRUE(ms.GetTransitValue(1, "x").error().Is(errs::IncorrectSeriesTransitValueKey));

  EXPECT_TRUE(ms.GetTransitValues(9).error().Is(errs::SeriesNotFound));
  EXPECT_TRUE(ms.SetTransitValue(9, "k", "v").Is(errs::SeriesNotFound));
}

TEST_F(MapSeriesTest, ConcurrentTransitChangesLoseNothing) {
  Open();
  ASSERT_FALSE(ms.Add(Make(1, 10)));
  auto run = [&](const char* prefix) {
    for (int i = 0; i < 100; ++i) {
      // A read, a change and a write back of the whole record. Without one lock across the three,
      // two threads could read the same map and the later write would lose the other's key.
      EXPECT_FALSE(ms.SetTransitValue(1, prefix + std::to_string(i), "v"));
    }
  };
  std::thread a(run, "a"), b(run, "b");
  a.join();
  b.join();
  // Keys a0 to a99 and b0 to b99.
  EXPECT_EQ(ms.GetTransitValues(1)->value().size(), 200u);
}

TEST_F(MapSeriesTest, CloseDropsTheNormalSeries) {
  Open();
  ASSERT_FALSE(ms.Add(Make(1, 10)));
  ASSERT_FALSE(ms.Close());
  EXPECT_TRUE(ms.Closed());
  EXPECT_FALSE(ms.Load(1));
  EXPECT_TRUE(ms.Load(SeriesInfoId));
  EXPECT_EQ(ms.Len(), 0);
  EXPECT_TRUE(ms.Add(Make(2, 10)).Is(errs::BaseNotOpened));
  EXPECT_TRUE(ms.Update(Make(1, 10)).Is(errs::BaseNotOpened));
  EXPECT_TRUE(ms.Store(3, ClassRows).Is(errs::BaseNotOpened));
}

// The name search against its model: each series of GetAll, in its order,
// whose lower-cased name holds the text, as JSON text without its quotes.
std::vector<std::string> FoundNames(const MapSeries& ms, std::string_view lower) {
  std::vector<std::string> out;
  const std::atomic<bool> ended{false};
  EXPECT_TRUE(ms.FindNames(lower, ended, [&](std::string_view name) { out.emplace_back(name); }));
  return out;
}

// Builds the expected hits from the public snapshot and the shared text functions, without the
// name forms the table keeps. The order is left as GetAll gives it, so the comparison covers the
// order too.
std::vector<std::string> ModelNames(const MapSeries& ms, std::string_view lower) {
  std::vector<std::string> out;
  for (const SeriesPtr& s : ms.GetAll()) {
    // An empty text is found at position 0, so it selects the whole table.
    if (LowerText(s->Name).find(lower) == std::string::npos) continue;
    std::string json;
    AppendJsonString(json, s->Name);
    // Cuts the quotes: a"b is written as "a\"b" with 6 characters, and the 4 from position 1 are
    // a\"b.
    out.push_back(json.substr(1, json.size() - 2));
  }
  return out;
}

TEST_F(MapSeriesTest, TheNameSearchFollowsTheTableInItsOrder) {
  Open();
  // The match runs on the lower-cased name but the hit is its JSON text, so the list mixes a
  // letter outside ASCII and characters that JSON text may escape. "zzz" is in none of the names.
  const std::vector<std::string> texts = {"", "tag", "Ж", "\"", "<", "9", "zzz"};
  auto same = [&](const std::string& when) {
    for (const std::string& t : texts) {
      const std::string lower = LowerText(t);
      EXPECT_EQ(FoundNames(ms, lower), ModelNames(ms, lower)) << when << ": " << t;
    }
    size_t bytes = 0;
    for (const std::string& n : ModelNames(ms, "")) bytes += n.size();
    EXPECT_EQ(ms.FindRoom(), std::make_pair(ms.GetAll().size(), bytes)) << when;
  };
  same("empty");
  // Enough series for the table to grow its buckets several times.
  for (int64_t id = 10; id < 3010; ++id) {
    // Ids divisible by 3 get the name with letters outside ASCII and quotes: 10 becomes Tag.10,
    // and 12 becomes ЖУК<"12">.
    ASSERT_FALSE(ms.Add(Make(id, 10, id % 3 ? "Tag." + std::to_string(id) : "ЖУК<\"" + std::to_string(id) + "\">")));
  }
  same("added");
  for (int64_t id = 10; id < 3010; id += 7) {
    SeriesT c = *ms.Load(id);
    c.Name = "renamed " + c.Name;
    ASSERT_FALSE(ms.Update(c));
  }
  same("renamed");
  // The steps of 5 and 7 meet at some ids, 31 being the first, so some series are removed after
  // their name forms were already replaced by a rename.
  for (int64_t id = 11; id < 3010; id += 5) ASSERT_FALSE(ms.Delete(id));
  same("removed");
  ASSERT_FALSE(ms.Store(99999, ClassRows));  // named by its id
  same("stored");

  // Set before the walk begins, so it has to stop ahead of the first series and report that it did
  // not finish.
  std::atomic<bool> ended{true};
  int hits = 0;
  EXPECT_FALSE(ms.FindNames("", ended, [&](std::string_view) { ++hits; }));
  EXPECT_EQ(hits, 0);

  ASSERT_FALSE(ms.Close());
  same("closed");
  EXPECT_EQ(ms.FindRoom(), std::make_pair(size_t{0}, size_t{0}));
}

TEST_F(MapSeriesTest, TheNameSearchSeesWholeNamesWhileTheyAreRenamed) {
  Open();
  constexpr int64_t kSeries = 200;
  for (int64_t id = 10; id < 10 + kSeries; ++id) ASSERT_FALSE(ms.Add(Make(id, 10, "a" + std::to_string(id))));
  std::atomic<bool> done{false};
  std::thread renamer([&] {
    for (int round = 0; round < 20; ++round) {
      for (int64_t id = 10; id < 10 + kSeries; ++id) {
        SeriesT c = *ms.Load(id);
        // Round 0 turns "a10" into "b10" and the next one turns it back, so a search may meet
        // either form.
        c.Name = (round % 2 ? "a" : "b") + std::to_string(id);
        EXPECT_FALSE(ms.Update(c));
      }
    }
    done = true;
  });
  const std::atomic<bool> ended{false};
  while (!done) {
    std::vector<std::string> names;
    ASSERT_TRUE(ms.FindNames("", ended, [&](std::string_view n) { names.emplace_back(n); }));
    // Update must swap the record in one step under the map lock. If it removed and then added in
    // two, a walk in between would count 199.
    ASSERT_EQ(names.size(), static_cast<size_t>(kSeries));
    // The ids run from 10 to 209, so the shortest whole name has three characters; a freed or
    // half-written name would show up here.
    for (const std::string& n : names) ASSERT_TRUE(n.size() >= 3 && (n[0] == 'a' || n[0] == 'b')) << n;
  }
  renamer.join();
}

// --- the series file of old bases ---

std::string SrdFile(const std::vector<SeriesT>& recs) {
  std::string f;
  AppendVersionWord(f);
  for (const SeriesT& s : recs) encodeSRD(s, f);
  return f;
}

TEST_F(MapSeriesTest, VersionOneBaseIsConvertedFromItsSeriesFile) {
  st.version = 1;
  SeriesT gone = Make(4, 10);
  gone.deleted = true;
  SeriesT blob = Make(2, 19);
  blob.Class = ClassBlob;
  // The lifetime is left at 0 with its text set, so the expected 3600000000000 below can only come
  // from parsing "1h" during the open.
  blob.Looping = {LoopDuration, "1h", 0};
  WriteBytes(path + ".srd", SrdFile({Make(9, 10), blob, gone, Make(-3, 10)}));
  auto idx = std::make_shared<BlockIndexT>(2);
  index.Store(2, idx);
  Open();
  EXPECT_EQ(ms.Len(), 3);
  EXPECT_FALSE(ms.Known(4));
  // The file holds 9, 2, 4 and -3. The deleted 4 is left out and the others are written by
  // ascending id.
  EXPECT_EQ(st.writes, (std::vector<int64_t>{-3, 2, 9}));
  EXPECT_EQ(st.Stored(2).Class, ClassBlob);
  EXPECT_EQ(st.Stored(2).Looping, (LoopingT{LoopDuration, "1h", 3600000000000}));
  EXPECT_EQ(idx->LinkSeries(), ms.Series(2));
  EXPECT_EQ(*ms.Load(SeriesInfoId), SystemSeries());
  EXPECT_EQ(st.version, 3);
  EXPECT_FALSE(Exists(path + ".srd"));
}

TEST_F(MapSeriesTest, VersionOneBaseWithoutSeriesFile) {
  st.version = 1;
  Open();
  EXPECT_EQ(ms.Len(), 0);
  EXPECT_TRUE(ms.Known(SeriesInfoId));
  // Having no file counts as having no series: the base is still raised to version 3 and no empty
  // file stays behind.
  EXPECT_EQ(st.version, 3);
  EXPECT_FALSE(Exists(path + ".srd"));
}

TEST_F(MapSeriesTest, BrokenSeriesFileOfAVersionOneBaseIsKept) {
  st.version = 1;
  std::string shortRec = SrdFile({});
  // A length of 10 followed by 10 bytes, so the record fits the file and fails on its content. The
  // explicit 4 is needed because the literal starts with zero bytes, where a plain string would
  // end.
  shortRec += std::string("\x00\x00\x00\x0a", 4) + std::string(10, 'x');
  const std::vector<std::pair<std::string, const PrjError*>> cases = {
      {SrdFile({Make(1, 10)}) + std::string("\x80\x00\x00\x00", 4), &errs::MapSeriesDataBroken},
      {shortRec, &errs::IncorrectSeriesFormat},
  };
  for (const auto& [bytes, err] : cases) {
    WriteBytes(path + ".srd", bytes);
    // A new table for each case, so series registered before an earlier failure cannot affect the
    // next open.
    MapSeries t(st);
    st.table = &t;
    EXPECT_TRUE(t.Open(path, index).Is(*err));
    EXPECT_TRUE(Exists(path + ".srd"));
  }
  // A record longer than the rest of the file.
  std::string cut = SrdFile({Make(1, 10)});
  cut.resize(cut.size() - 1);
  WriteBytes(path + ".srd", cut);
  MapSeries t(st);
  st.table = &t;
  EXPECT_TRUE(t.Open(path, index).Is(ErrEOF));
  // The version is raised only after a complete conversion, so the next open takes the kept file
  // as the table again.
  EXPECT_EQ(st.version, 1);
}

// A power loss can keep a series' record and lose every block of it: the
// open starts it empty, as a new series, and its reads find an index.
TEST_F(MapSeriesTest, ARecordedSeriesWithoutBlocksIsStartedEmpty) {
  st.Put(Make(1, 10));
  st.Put(Make(2, 10));
  index.Store(2, std::make_shared<BlockIndexT>(2));
  Open();
  // Series 2 already has an index and must not be started, which could put its blocks aside for an
  // empty chain.
  EXPECT_EQ(st.started, std::vector<int64_t>{1});
  EXPECT_TRUE(index.Load(1));
  EXPECT_EQ(ms.Load(1)->Name, "s1");
}

TEST_F(MapSeriesTest, RepairPlaceholdersAreMergedForUnknownIdsOnly) {
  st.Put(Make(1, 10, "kept"));
  index.Store(1, std::make_shared<BlockIndexT>(1));
  SeriesT p1 = Make(1, 27, "1-???"), p3 = Make(3, 27, "3-???"), p4 = Make(4, 28, "4-???");
  // One record for each outcome: 1 is known and skipped, 3 is added and started, 4 is added and
  // linked to its surviving index, and the system series' id counts as known.
  WriteBytes(path + ".srd", SrdFile({p1, p3, p4, Make(SeriesInfoId, 27)}));
  index.Store(4, std::make_shared<BlockIndexT>(4));  // blocks survived the repair
  Open();
  EXPECT_EQ(ms.Load(1)->Name, "kept");
  EXPECT_EQ(ms.Load(3)->Name, "3-???");
  EXPECT_EQ(ms.Load(4)->Class, ClassBlob);
  EXPECT_EQ(st.started, std::vector<int64_t>{3});
  EXPECT_EQ(index.Load(4)->LinkSeries(), ms.Series(4));
  EXPECT_EQ(st.Stored(4).Name, "4-???");
  EXPECT_EQ(*ms.Load(SeriesInfoId), SystemSeries());
  EXPECT_FALSE(Exists(path + ".srd"));
}

TEST_F(MapSeriesTest, PlaceholdersAreMergedIntoABaseWithoutRecords) {
  st.noIndex = true;
  WriteBytes(path + ".srd", SrdFile({Make(3, 27, "3-???")}));
  Open();
  EXPECT_TRUE(ms.Known(3));
  EXPECT_FALSE(Exists(path + ".srd"));
}

TEST_F(MapSeriesTest, AFailedMergeKeepsTheFile) {
  // Record 3 is merged before 5 is refused for its type; the error still keeps the whole file, so
  // a later open can go through it again.
  WriteBytes(path + ".srd", SrdFile({Make(3, 27), Make(5, 12)}));
  EXPECT_TRUE(ms.Open(path, index).Is(errs::IncorrectNewSeriesType));
  EXPECT_TRUE(Exists(path + ".srd"));

  WriteBytes(path + ".srd", SrdFile({Make(7, 27)}));
  st.startErr = Error::Text("no space");
  MapSeries t(st);
  st.table = &t;
  EXPECT_EQ(t.Open(path, index).Text(), "no space");
  EXPECT_TRUE(Exists(path + ".srd"));
  // The series whose storage did not start is not left behind.
  EXPECT_EQ(st.dropped, std::vector<int64_t>{7});
  EXPECT_FALSE(t.Known(7));

  // A broken length only ends the merge.
  st.startErr = {};
  // The same length bytes fail the open of a version 1 base, where the file is the table itself.
  // Here the records before them are merged and the file is deleted.
  WriteBytes(path + ".srd", SrdFile({Make(8, 27)}) + std::string("\x80\x00\x00\x00", 4));
  MapSeries u(st);
  st.table = &u;
  ASSERT_FALSE(u.Open(path, index));
  EXPECT_TRUE(u.Known(8));
  EXPECT_FALSE(Exists(path + ".srd"));
}

}  // namespace
}  // namespace vel::engine
