/*
 * Tests a base's record: its JSON form, its write-back to the project store, its status bits and
 * their events, its statistics, and the defaults and limits applied when it opens. Most tests fill
 * a BasePropsT, build a BaseT from it, hand that its surroundings (an EngineEnv, an event hub,
 * statistics sources or an engine link) and then compare getters, stored documents or recorded
 * events. Clock, disk and memory figures come from settable fakes, and the hub delivers only on
 * request, so expected numbers are exact and no test waits. The default size limit is process-wide
 * state, which is why the tests that change it share a fixture that restores it.
 */
#include "engine/base/base.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <vector>

#include "common/errors.h"
#include "common/event_hub.h"
#include "common/json_reader.h"
#include "common/path.h"
#include "engine/base/engine_options.h"
#include "engine/testing/side_file_testing.h"
#include "store/project.h"
#include "store/requests.h"
#include "support/scratch.h"

namespace vel::engine {
namespace {

using std::chrono::seconds;
using testing::Unhex;
using testing::WriteBytes;

// Gives each of the sixteen fields a value other than its zero, so a key lost in encoding or
// decoding shows up as a difference. The last member of Looping stays 0 because the JSON form has
// no key for it and could not bring it back. The transit values are listed b before a to show that
// the output is sorted by key.
BasePropsT FullProps() {
  BasePropsT p;
  p.Uid = "s42";
  p.Name = "plant1";
  p.Comment = "pump <2>";
  p.Path = "/data/plant1";
  p.DataSize = 200;
  p.StatusFlag = 9;
  p.Looping = {2, "30d", 0};
  p.DbSize = "10gb";
  p.UseIndexCache = true;
  p.IndexCacheSize = 10;
  p.FsType = "fs_mp";
  p.AutoAddSeries = true;
  p.AutoSave = true;
  p.AutoSaveDuration = "30s";
  p.AutoSaveInterval = "29s";
  p.TransitValues = ValueMap{{"b", Value::F64(2)}, {"a", Value::Str("x")}};
  return p;
}

std::string Json(const BasePropsT& p) {
  JsonWriter w;
  WriteJson(w, p);
  return w.Take();
}

TEST(BaseRecord, JsonFormHasTheSixteenKeysInDeclaredOrder) {
  EXPECT_EQ(Json(FullProps()),
            R"({"uid":"s42","name":"plant1","comment":"pump \u003c2\u003e","path":"/data/plant1",)"
            R"("data_size":200,"status":9,"looping":{"type":2,"lt":"30d"},"db_size":"10gb",)"
            R"("use_index_cache":true,"index_cache_size":10,"fs_type":"fs_mp","auto_add_series":true,)"
            R"("auto_save":true,"auto_save_duration":"30s","auto_save_interval":"29s",)"
            R"("transit_values":{"a":"x","b":2}})");
  // A record that was never given transit values writes null, not an empty object.
  EXPECT_EQ(Json(BasePropsT{}),
            R"({"uid":"","name":"","comment":"","path":"","data_size":0,"status":0,)"
            R"("looping":{"type":0,"lt":""},"db_size":"","use_index_cache":false,"index_cache_size":0,)"
            R"("fs_type":"","auto_add_series":false,"auto_save":false,"auto_save_duration":"",)"
            R"("auto_save_interval":"","transit_values":null})");

  // The status of the record is the live one, not a stored copy.
  BaseT b(FullProps());
  b.SetStatus(BASE_BUSY, NO_ONE);
  EXPECT_EQ(b.Props().StatusFlag, 9 | 8);
}

TEST(BaseRecord, DecodesItsJsonFormAndRefusesWrongKinds) {
  Result<Value> v = ParseJson(Json(FullProps()));
  ASSERT_TRUE(v.ok());
  Result<BasePropsT> p = BasePropsFromMap(*v->IfMap());
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_EQ(*p, FullProps());

  // Missing keys and nulls keep the zero value; unknown keys are ignored.
  Result<Value> sparse = ParseJson(R"({"name":"a","comment":null,"extra":[1]})");
  Result<BasePropsT> q = BasePropsFromMap(*sparse->IfMap());
  ASSERT_TRUE(q.ok());
  BasePropsT want;
  want.Name = "a";
  EXPECT_EQ(*q, want);

  // Each input breaks one rule: a string, a fraction, a number or an array where another kind
  // belongs, 256 as the looping type, or 1e19, which lies above the int64 maximum of about
  // 9.22e18.
  for (const char* bad : {R"({"data_size":"200"})", R"({"data_size":1.5})", R"({"name":5})",
                          R"({"auto_save":1})", R"({"looping":{"type":256}})", R"({"looping":3})",
                          R"({"transit_values":[1]})", R"({"status":1e19})"}) {
    SCOPED_TRACE(bad);
    Result<Value> m = ParseJson(bad);
    Result<BasePropsT> r = BasePropsFromMap(*m->IfMap());
    ASSERT_FALSE(r.ok());
    // Only the start of the message is compared, since the name of the refused key follows the
    // quote.
    EXPECT_TRUE(r.error().Text().starts_with("base record: invalid value for \"")) << r.error().Text();
  }
}

// A project store of the test's own, opened in a scratch folder, that the
// records write back to (no process global).
class BaseStoreTest : public ::testing::Test {
 protected:
  // An Error tests true when it holds a failure, so ASSERT_FALSE here means the call succeeded;
  // the tests below use the same idiom.
  void SetUp() override { ASSERT_FALSE(prj_.OpenWithKey(dir_.path() + "cfg/main.cfg", std::string(32, 'k'))); }
  // Reads the document back by its primary key, the base's name. gtest's ASSERT macros need a void
  // function, so a failed read is noted with EXPECT and an empty map is returned, on which the
  // caller's own checks then fail.
  ValueMap Stored(const std::string& name) {
    Result<store::Recs> r = prj_.DB->NewSelect().From("bases").PKs({name}).Select();
    EXPECT_TRUE(r.ok() && r->size() == 1);
    return r.ok() && r->size() == 1 ? *(*r)[0].Data : ValueMap{};
  }
  Error Insert(const store::DocRef& d) { return prj_.DB->NewInsert().To("bases").Insert(d); }
  EngineEnv Env() {
    EngineEnv env;
    env.store = &prj_;
    return env;
  }

  // Declared before prj_, so the store is destroyed first, while its folder object still exists.
  vel::testing::ScratchDir dir_;
  store::ProjectT prj_;
};

TEST_F(BaseStoreTest, UpdateWritesTheRecordBackAndDropsRemovedTransitValues) {
  BasePropsT p = FullProps();
  p.TransitValues = ValueMap{{"keep", Value::Str("k")}, {"gone", Value::Str("g")}};
  ASSERT_FALSE(Insert(p));

  BaseT b(p);
  b.SetEnv(Env());
  b.RemoveTransitValue("gone");
  b.SetTransitValue("new", Value::Bool(true));
  b.Edit([](BasePropsT& r) {
    r.Comment = "changed";
    r.Looping = {1, "", 0};
  });
  // Clears the 9 that came with the props. Without it the connected bit would give 9 | 1 = 9
  // rather than the 1 expected below.
  b.ResetStatus();
  b.SetStatus(BASE_CONNECTED, NO_ONE);
  ASSERT_FALSE(b.Update());

  Result<BasePropsT> back = BasePropsFromMap(Stored("plant1"));
  ASSERT_TRUE(back.ok()) << back.error().Text();
  // Compares with the live record rather than with p, since the edits above went into b alone.
  BasePropsT want = b.Props();
  EXPECT_EQ(*back, want);
  EXPECT_EQ(back->TransitValues, (ValueMap{{"keep", Value::Str("k")}, {"new", Value::Bool(true)}}));
  EXPECT_EQ(back->StatusFlag, 1);
}

TEST_F(BaseStoreTest, UpdateNeverRewritesAStoredUidAndStoresANewOne) {
  BasePropsT p;
  p.Name = "withuid";
  p.Uid = "s1";
  ASSERT_FALSE(Insert(p));
  // The update still succeeds, but the stored s1 wins over the record's s2.
  p.Uid = "s2";  // a record whose uid differs from the stored one
  BaseT b(p);
  b.SetEnv(Env());
  ASSERT_FALSE(b.Update());
  EXPECT_EQ(Stored("withuid").at("uid"), Value::Str("s1"));

  // A sparse document gains every key; the record gets a uid and stores it.
  ASSERT_FALSE(Insert(ValueMap{{"name", Value::Str("bare")}}));
  BasePropsT q;
  q.Name = "bare";
  BaseT c(q);
  c.SetEnv(Env());
  ASSERT_FALSE(c.Update());
  const std::string uid = c.Uid();
  // At least two characters, so that one digit or more follows the 's'; the search below starts at
  // index 1 to skip that letter.
  ASSERT_GE(uid.size(), 2u);
  EXPECT_EQ(uid[0], 's');
  EXPECT_EQ(uid.find_first_not_of("0123456789", 1), std::string::npos);
  const ValueMap doc = Stored("bare");
  EXPECT_EQ(doc.size(), 16u);
  EXPECT_EQ(doc.at("uid"), Value::Str(uid));
}

TEST_F(BaseStoreTest, UpdateOfAMissingDocumentFailsAndKeepsNoUid) {
  BasePropsT p;
  p.Name = "nodoc";
  BaseT b(p);
  b.SetEnv(Env());
  Error e = b.Update();
  EXPECT_EQ(e.ErrnoValue(), ENOENT) << e.Text();
  // A uid made for the update must not stay in the record when the write fails, or the record
  // would carry one that no document holds.
  EXPECT_EQ(b.Uid(), "");
}

// Collects what a hub delivers, each event paired with the merged flag of its delivery. The
// observer captures this, so the object must stay where it is for as long as the hub may call it.
struct Seen {
  std::vector<std::pair<EventT, bool>> events;
  EventSystemT::Observer Observer() {
    return [this](const std::vector<EventT>& list, bool merged) {
      for (const EventT& e : list) events.push_back({e, merged});
    };
  }
};

TEST(BaseStatus, BitsAndTheirEventsFollowTheSessionKey) {
  EventHubOptions opt;
  // With no batch delay a queued event is due at once, and in manual mode it waits for
  // DeliverIfDue, so the test decides when delivery happens.
  opt.batchDelay = std::chrono::milliseconds(0);
  opt.manual = true;
  EventSystemT hub(opt);
  Seen one, other;
  const int64_t key = hub.Attach(one.Observer());
  hub.Attach(other.Observer());
  BasePropsT p;
  p.Name = "plant1";
  BaseT b(p);
  b.SetEventHub(&hub);

  // ALL goes through the queue, to every observer.
  b.SetStatus(BASE_BUSY, ALL);
  EXPECT_TRUE(b.IsStatus(BASE_BUSY));
  // Setting the status only queued the event; nothing arrives before DeliverIfDue.
  EXPECT_TRUE(one.events.empty());
  ASSERT_TRUE(hub.DeliverIfDue());
  for (Seen* s : {&one, &other}) {
    ASSERT_EQ(s->events.size(), 1u);
    EXPECT_EQ(s->events[0].first.Type, event::BaseStatus);
    EXPECT_EQ(s->events[0].first.Event, MakeBaseStatusEvent("plant1", 8));
    EXPECT_TRUE(s->events[0].second);
    s->events.clear();
  }

  // NO_ONE sends nothing.
  b.ClearStatus(BASE_BUSY, NO_ONE);
  EXPECT_FALSE(b.IsStatus(BASE_BUSY));
  // False means that nothing was queued.
  EXPECT_FALSE(hub.DeliverIfDue());

  // A session key reaches its observer at once; -1 reaches nobody.
  b.SetStatus(BASE_CORRUPTED, key);
  ASSERT_EQ(one.events.size(), 1u);
  EXPECT_EQ(one.events[0].first.Event, MakeBaseStatusEvent("plant1", 4));
  // A direct delivery is not marked as merged, unlike one from the queue.
  EXPECT_FALSE(one.events[0].second);
  EXPECT_TRUE(other.events.empty());
  b.ClearStatus(BASE_HAS_CONNECTION, -1);
  EXPECT_EQ(one.events.size(), 1u);
  EXPECT_EQ(b.GetStatus(), 4);

  // Bit numbers outside 0..63 change nothing; queued statuses of one base
  // merge into the newest.
  b.SetStatus(64, NO_ONE);
  b.SetStatus(-1, NO_ONE);
  EXPECT_EQ(b.GetStatus(), 4);
  EXPECT_FALSE(b.IsStatus(64));
  b.SetStatus(BASE_CONNECTED, ALL);
  b.SetStatus(BASE_BUSY, ALL);
  // Drops the corrupted event received directly above, so that only the merged delivery is
  // counted.
  one.events.clear();
  ASSERT_TRUE(hub.DeliverIfDue());
  ASSERT_EQ(one.events.size(), 1u);
  // Status 4 becomes 5 with the connected bit and 13 with the busy bit; only the last value is
  // delivered.
  EXPECT_EQ(one.events[0].first.Event, MakeBaseStatusEvent("plant1", 13));

  b.ResetStatus();
  EXPECT_EQ(b.GetStatus(), 0);
}

// Fakes of the statistics' sources, with call counts and a settable clock.
struct FakeSources {
  DiskUsage disk;
  // A Result, so that a test can also make the memory query fail.
  Result<MemInfo> mem = MemInfo{};
  // Stands still until a test moves it forward.
  std::chrono::steady_clock::time_point now{};
  int diskCalls = 0;
  int memCalls = 0;
  std::string lastFolder;
  // The functions read the fields at the time of the call, so a test may change a figure after
  // handing them over. They capture this, so the object must outlive the calls made through them.
  StatSources Get() {
    return {[this](const std::string& f) {
              ++diskCalls;
              lastFolder = f;
              return disk;
            },
            [this] {
              ++memCalls;
              return mem;
            },
            [this] { return now; }};
  }
};

// Takes counts of blocks, not bytes. free includes the blocks kept for the superuser and avail
// leaves them out, so swapping the two changes the expected figures.
DiskUsage Disk(uint64_t total, uint64_t free, uint64_t avail, uint64_t bs) {
  DiskUsage d;
  d.totalBlocks = total;
  d.freeBlocks = free;
  d.availBlocks = avail;
  d.blockSize = bs;
  return d;
}

struct FakeEngine : EngineLink {
  bool closed = false;
  int64_t series = 0;
  // Stays -1 until a limit is passed on, which lets a test see that a refused change never reached
  // the engine.
  int64_t limit = -1;
  bool IsClose() const override { return closed; }
  int64_t SeriesLen() const override { return series; }
  void SetSizeLimit(int64_t bytes) override { limit = bytes; }
};

class BaseStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleaned so that file names can be joined with one slash and the folder compared exactly with
    // the one the disk query received.
    folder_ = CleanPath(dir_.path());
    fake_.disk = Disk(1000, 300, 200, 4096);
    fake_.mem = MemInfo{1000, 100, 50, 150, 100};
  }
  void File(const std::string& name, size_t n) { WriteBytes(folder_ + "/" + name, std::string(n, 'x')); }
  BasePropsT Props(const std::string& fs) {
    BasePropsT p;
    p.Name = "a";
    p.Path = folder_;
    p.FsType = fs;
    return p;
  }

  vel::testing::ScratchDir dir_;
  std::string folder_;
  FakeSources fake_;
};

TEST_F(BaseStatsTest, CountOnlyTheBasesOwnFiles) {
  File("a.p0", 10);
  File("a.p1", 20);
  File("a.p12", 30);
  File("a.dmi", 4);
  File("a.bmi", 5);
  // Another base "a.pump" and names that are no part files of "a".
  for (const char* other : {"a.pump.p0", "a.pump.dmi", "a.p", "a.p01", "a.p1x", "ab.p0", "a.db"}) File(other, 1000);
  // A directory with a valid part name must not be counted either.
  ASSERT_EQ(::mkdir((folder_ + "/a.p7").c_str(), 0755), 0);

  struct Case {
    const char* fs;
    int64_t size;
  };
  // The two index files add 4 + 5 = 9 in each mode. fs_mp adds the parts 10 + 20 + 30 for 69, fs
  // adds the 1000 of a.db for 1009, and mem_fs has no data file to add.
  for (const Case& c : {Case{"fs_mp", 69}, Case{"fs", 1009}, Case{"mem_fs", 9}}) {
    SCOPED_TRACE(c.fs);
    BaseT b(Props(c.fs));
    b.SetStatSources(fake_.Get());
    Result<BaseStatT> s = b.GetInfo();
    ASSERT_TRUE(s.ok()) << s.error().Text();
    EXPECT_EQ(s->BaseSize, c.size);
    EXPECT_EQ(s->Series, 0);
  }
  // Statistics of a closed base create no series file.
  EXPECT_FALSE(*IsExistsFile(folder_ + "/a.srd"));
}

TEST_F(BaseStatsTest, SeriesComeFromTheEngineOrTheOldSeriesFile) {
  // Builds one record of the series file: a four-byte length, 0x258 = 600, then a payload of that
  // size whose byte 527 marks the record as deleted.
  auto record = [](uint8_t deleted) {
    std::string payload(600, '\x11');
    payload[527] = static_cast<char>(deleted);
    return Unhex("00000258") + payload;
  };
  // The eight-byte head counts three records. The middle one is deleted, so two series remain. The
  // file holds 8 + 3 * 604 = 1820 bytes, which also count towards the base's size.
  const std::string srd = Unhex("0000000000000003") + record(0) + record(1) + record(0);
  WriteBytes(folder_ + "/a.srd", srd);
  BaseT b(Props("fs_mp"));
  b.SetStatSources(fake_.Get());
  Result<BaseStatT> s = b.GetInfo();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->Series, 2);
  EXPECT_EQ(s->BaseSize, static_cast<int64_t>(srd.size()));

  FakeEngine eng;
  eng.series = 7;
  b.SetDb(nullptr, &eng);  // no engine object: the link is not taken
  EXPECT_FALSE(b.IsOpen());
  EXPECT_EQ(b.GetInfo()->Series, 2);

  // SetDb takes the link only along with a non-null engine, so the fake's address serves as one.
  // The deleter does nothing because eng lives on the stack. The pointer must not be used as an
  // Engine, whose methods would cast it to Quillbase.
  auto fakeDb = std::shared_ptr<Engine>(reinterpret_cast<Engine*>(&eng), [](Engine*) {});
  b.SetDb(fakeDb, &eng);
  EXPECT_TRUE(b.IsOpen());
  EXPECT_EQ(b.GetInfo()->Series, 7);
  eng.closed = true;
  eng.series = 9;
  EXPECT_EQ(b.GetInfo()->Series, 7);  // closed: the last count
  b.ClearDb();
  EXPECT_EQ(b.Db(), nullptr);
  // The last count from the engine is kept even after the link is gone; the file, which would give
  // 2, is not read again.
  EXPECT_EQ(b.GetInfo()->Series, 7);
}

TEST_F(BaseStatsTest, DiskIsScannedAtMostEveryMinuteAndMemoryEveryTime) {
  BaseT b(Props("fs_mp"));
  b.SetStatSources(fake_.Get());
  Result<BaseStatT> s = b.GetInfo();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(fake_.lastFolder, folder_);
  // Total is 1000 * 4096, free is the 200 available blocks and used is total less free, 700
  // blocks. The percentage is taken of used plus available, 700 / 900 or about 77.8, so the 100
  // reserved blocks are left out.
  EXPECT_EQ(s->DiskStat, (UnitStat{4096000, 819200, 2867200, 2867200.0 / (2867200 + 819200) * 100}));
  // Used is the total less the four other figures: 1000 - 100 - 50 - 150 - 100 = 600, or 60 %.
  EXPECT_EQ(s->MemStat, (UnitStat{1000, 100, 600, 60}));

  fake_.disk = Disk(10, 5, 5, 1);
  fake_.mem = MemInfo{2000, 1000, 0, 0, 0};
  fake_.now += seconds(30);
  s = b.GetInfo();
  EXPECT_EQ(fake_.diskCalls, 1);
  EXPECT_EQ(fake_.memCalls, 2);
  EXPECT_EQ(s->DiskStat.Total, 4096000u);
  EXPECT_EQ(s->MemStat, (UnitStat{2000, 1000, 1000, 50}));

  // After the minute the disk is read again; failed queries keep the figures.
  fake_.now += seconds(31);
  // A default DiskUsage plays the failed query. Zero blocks with a block size, as further down,
  // are taken as a real answer instead.
  fake_.disk = DiskUsage();
  fake_.mem = Error::Text("meminfo: MemTotal not found");
  s = b.GetInfo();
  // The failed query still counts as a call, which shows that the scan was due after 30 + 31 = 61
  // seconds.
  EXPECT_EQ(fake_.diskCalls, 2);
  EXPECT_EQ(s->DiskStat.Total, 4096000u);
  EXPECT_EQ(s->MemStat.Total, 2000u);
  fake_.now += seconds(61);
  fake_.disk = Disk(10, 5, 5, 1);
  s = b.GetInfo();
  EXPECT_EQ(s->DiskStat, (UnitStat{10, 5, 5, 50}));

  // A volume with nothing used and nothing free gives 0 %, not NaN.
  fake_.now += seconds(61);
  fake_.disk = Disk(0, 0, 0, 4096);
  fake_.mem = MemInfo{};
  s = b.GetInfo();
  EXPECT_EQ(s->DiskStat, (UnitStat{0, 0, 0, 0}));
  EXPECT_EQ(s->MemStat, (UnitStat{0, 0, 0, 0}));
}

// No sources are set here, so the record's own query the machine; only relations that hold on any
// running system are checked.
TEST_F(BaseStatsTest, RealSourcesReportTheMachine) {
  BaseT b(Props("fs_mp"));
  Result<BaseStatT> s = b.GetInfo();
  ASSERT_TRUE(s.ok());
  EXPECT_GT(s->DiskStat.Total, 0u);
  EXPECT_GT(s->MemStat.Total, 0u);
  EXPECT_LE(s->MemStat.Used, s->MemStat.Total);
}

TEST(BaseStats, JsonForm) {
  BaseStatT s;
  s.BaseSize = 4050;
  s.Series = 3;
  s.DiskStat = {100, 40, 60, 60};
  // 62.5 has an exact binary form, so its text needs no rounding, and the whole 60 above is
  // written without a decimal point.
  s.MemStat = {8, 2, 5, 62.5};
  JsonWriter w;
  WriteJson(w, s);
  EXPECT_EQ(w.str(),
            R"({"BaseSize":4050,"Series":3,"DiskStat":{"total":100,"free":40,"used":60,"usedPercent":60},)"
            R"("MemStat":{"total":8,"free":2,"used":5,"usedPercent":62.5}})");
}

// Records of a main folder of their own (no process global), and the
// default size limit put back after each test.
class BaseOpenTest : public ::testing::Test {
 protected:
  // The limit belongs to the process. Left at "2gb", it would break the first check of the next
  // test when the order or a repeat puts that one later.
  void TearDown() override { ASSERT_FALSE(SetSizeDB(kDefaultSizeDB)); }
  static EngineEnv Main() {
    EngineEnv env;
    env.mainPath = "/opt/main/";
    return env;
  }
};

TEST_F(BaseOpenTest, EmptyFieldsGetTheirDefaults) {
  // The default limit parses before any start-up step sets it.
  EXPECT_EQ(SizeDB(), "500gb");
  BaseT b;
  ASSERT_FALSE(b.FillOpenDefaults());
  BasePropsT p = b.Props();
  EXPECT_EQ(p.FsType, "fs_mp");
  EXPECT_EQ(p.DbSize, "500gb");
  EXPECT_EQ(b.Size(), int64_t{500} << 30);
  EXPECT_EQ(p.DataSize, 200);

  BasePropsT set;
  set.Path = "/srv2/x";
  set.FsType = "fs";
  set.DbSize = "1gb";
  set.DataSize = 50;
  BaseT c(set);
  ASSERT_FALSE(c.FillOpenDefaults());
  // Fields that are already set stay as they are; only the byte size is worked out from the text.
  EXPECT_EQ(c.Props(), set);
  EXPECT_EQ(c.Size(), int64_t{1} << 30);

  // The start-up option replaces the default; a bad one is refused.
  ASSERT_FALSE(SetSizeDB("2gb"));
  EXPECT_TRUE(SetSizeDB("1pt"));
  EXPECT_EQ(SizeDB(), "2gb");
  BaseT d;
  EngineEnv server;
  // The record takes its default from its environment, so a changed option reaches it through this
  // field.
  server.defaultDbSize = SizeDB();
  d.SetEnv(server);
  ASSERT_FALSE(d.FillDbSize());
  EXPECT_EQ(d.Size(), int64_t{2} << 30);

  BasePropsT bad;
  bad.DbSize = "abc";
  BaseT e(bad);
  // A marker value: a text that does not parse must leave the earlier size alone.
  e.SetSize(5);
  EXPECT_TRUE(e.FillDbSize());
  EXPECT_EQ(e.Size(), 5);
}

TEST_F(BaseOpenTest, PathsUnderTheMainFolderBecomeAbsolute) {
  struct Case {
    const char* path;
    const char* want;
  };
  // Only paths that begin with "./" or "db/" are joined to the main folder and cleaned, so "./"
  // alone gives the folder without its slash. Another relative path, an absolute one and the empty
  // one come back untouched, even "/abs/./y", which cleaning would shorten.
  for (const Case& c : {Case{"./data", "/opt/main/data"}, Case{"db/x/", "/opt/main/db/x"},
                        Case{"./", "/opt/main"}, Case{"rel/x", "rel/x"}, Case{"/abs/./y", "/abs/./y"},
                        Case{"", ""}}) {
    SCOPED_TRACE(c.path);
    BasePropsT p;
    p.Path = c.path;
    BaseT b(p);
    b.SetEnv(Main());
    ASSERT_FALSE(b.MakePathAbsolute());
    EXPECT_EQ(b.Path(), c.want);
  }
  // The statistics rewrite it the same way.
  BasePropsT p;
  p.Path = "./data";
  BaseT b(p);
  b.SetEnv(Main());
  FakeSources fake;
  b.SetStatSources(fake.Get());
  ASSERT_TRUE(b.GetInfo().ok());
  EXPECT_EQ(b.Path(), "/opt/main/data");
  // The record has no name, so the stem ends at the slash.
  EXPECT_EQ(b.Stem(), "/opt/main/data/");
}

TEST(BaseSetters, AutoSaveTextsMustBeDurations) {
  BaseT b;
  ASSERT_FALSE(b.SetAutoSaveInterval("90s"));
  ASSERT_FALSE(b.SetAutoSaveInterval("1h30m"));
  Error e = b.SetAutoSaveInterval("abc");
  EXPECT_TRUE(e.Is(errs::IncorrectNewBaseProperties));
  // The parser's message follows the coded error on a second line, and Is still matches the code.
  EXPECT_EQ(e.Text(), "#11003 incorrect new base properties\ntime: invalid duration \"abc\"");
  EXPECT_EQ(b.AutoSaveInterval(), "1h30m");
  ASSERT_FALSE(b.SetAutoSaveDuration("2m"));
  // A number without a unit is no duration, so the earlier "2m" stays.
  EXPECT_TRUE(b.SetAutoSaveDuration("10"));
  EXPECT_EQ(b.AutoSaveDuration(), "2m");
}

TEST(BaseSetters, SizeLimitChecksTheDiskOnlyWhenItGrows) {
  FakeSources fake;
  BaseT b;
  b.SetStatSources(fake.Get());
  b.SetSize(int64_t{2} << 30);

  EXPECT_EQ(b.SetDbSize(""), Error(errs::BaseIncorrectSize));
  EXPECT_TRUE(b.SetDbSize("abc"));
  // 9 * 2^60 is more than an int64 holds, whose limit is just under 8 * 2^60.
  EXPECT_EQ(b.SetDbSize("9eb"), Error(errs::BaseIncorrectSize));
  ASSERT_FALSE(b.SetDbSize("1gb"));  // smaller: no disk query
  EXPECT_EQ(fake.diskCalls, 0);
  EXPECT_EQ(b.Size(), int64_t{1} << 30);

  // Growth by 1 GiB with 1 GiB free (superuser blocks included) is enough;
  // one more byte is not.
  fake.disk = Disk(1 << 20, 1 << 18, 0, 4096);
  FakeEngine eng;
  auto db = std::shared_ptr<Engine>(reinterpret_cast<Engine*>(&eng), [](Engine*) {});
  b.SetDb(db, &eng);
  // 2^31 + 1 bytes is a growth of 2^30 + 1 from the present 1 GiB, one byte more than is free.
  EXPECT_EQ(b.SetDbSize("2147483649b"), Error(errs::BaseNoFreeDiskSpace));
  EXPECT_EQ(b.Size(), int64_t{1} << 30);
  EXPECT_EQ(eng.limit, -1);
  ASSERT_FALSE(b.SetDbSize("2gb"));
  EXPECT_EQ(b.Size(), int64_t{2} << 30);
  EXPECT_EQ(eng.limit, int64_t{2} << 30);

  // A limit that cannot hold a series' blocks is refused as a bad size,
  // whatever the rows per block; the smallest that can is taken.
  const int64_t block = BlockSizeOf(kDefaultDataSize);
  for (const std::string& small : {std::string("0"), std::string("1kb"), std::to_string(kMinBaseBlocks * block - 1)})
    EXPECT_EQ(b.SetDbSize(small), Error(errs::BaseIncorrectSize)) << small;
  EXPECT_EQ(b.Size(), int64_t{2} << 30);
  // With 100,000 rows per block the blocks are larger, so a limit of 1 MiB cannot hold enough of
  // them.
  EXPECT_EQ(ParseBaseSizeLimit("1mb", 100'000).error(), Error(errs::BaseIncorrectSize));
  // Zero rows per block is accepted with the minimum worked out for the default row count.
  EXPECT_EQ(*ParseBaseSizeLimit(std::to_string(kMinBaseBlocks * block), 0), kMinBaseBlocks * block);

  // A small growth still needs 5 MiB free.
  fake.disk = Disk(100, 1279, 0, 4096);
  EXPECT_EQ(b.SetDbSize("2049mb"), Error(errs::BaseNoFreeDiskSpace));
  fake.disk = Disk(100, 1280, 0, 4096);
  ASSERT_FALSE(b.SetDbSize("2049mb"));
}

TEST(BaseRecord, TransitValuesAndConnections) {
  BaseT b;
  EXPECT_EQ(b.GetTransitValue("k").error(), Error(errs::IncorrectBaseTransitValueKey));
  b.SetTransitValue("k", Value::I64(5));
  EXPECT_EQ(*b.GetTransitValue("k"), Value::I64(5));
  b.RemoveTransitValue("k");
  b.RemoveTransitValue("absent");
  EXPECT_FALSE(b.GetTransitValue("k").ok());
  // Removing the last value leaves an empty map, and removing an absent key is no error.
  EXPECT_EQ(b.Props().TransitValues, ValueMap{});

  EXPECT_EQ(b.ConnectionUp(), 1);
  EXPECT_EQ(b.ConnectionDown(), 0);
  // Going below zero is reported as -1 to the caller, while the stored count stays at 0.
  EXPECT_EQ(b.ConnectionDown(), -1);
  EXPECT_EQ(b.GetConnectionsCount(), 0);
}

}  // namespace
}  // namespace vel::engine
