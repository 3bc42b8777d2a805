#include "engine/base/quillbase.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/convert.h"
#include "common/errors.h"
#include "common/event_hub.h"
#include "engine/testing/blocks_testing.h"
#include "engine/testing/quillbase_reads_testing.h"
#include "engine/testing/quillbase_testing.h"
#include "support/power_loss_fs.h"

namespace vel::engine {
namespace {

using Inside = testing::QuillbaseInside;

using testing::ChainRows;
using testing::EngineFixture;
using testing::V;

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Counts the check and repair hooks of the opens given its options.
struct HookSpy {
  int checks = 0;
  int repairs = 0;
  Error result;  // what the check reports
  EngineOptions Opt() {
    EngineOptions o;
    o.checks = {[this](BaseT&) {
                  ++checks;
                  return result;
                },
                [this](BaseT&) { ++repairs; }};
    return o;
  }
};

struct Seen {
  std::vector<EventT> events;
  EventSystemT::Observer Observer() {
    return [this](const std::vector<EventT>& list, bool) { events.insert(events.end(), list.begin(), list.end()); };
  }
};

TEST(QuillbaseOpen, MarkerLivesFromOpenToCloseAndNoCheckOnCleanBases) {
  HookSpy spy;
  EngineFixture f;
  const std::string marker = f.Stem() + ".lock";
  for (int round = 0; round < 2; ++round) {
    ASSERT_FALSE(f.Open(spy.Opt())) << round;
    EXPECT_TRUE(Exists(marker));
    EXPECT_FALSE(f.Q().IsClose());
    EXPECT_TRUE(f.base->IsOpen());
    EXPECT_EQ(Inside::Path(f.Q()), f.Stem());
    ASSERT_FALSE(f.Close());
    EXPECT_FALSE(Exists(marker));
  }
  EXPECT_EQ(spy.checks, 0);
  // Open fills the record's empty fields in memory.
  EXPECT_EQ(f.base->DbSize(), SizeDB());
  EXPECT_EQ(f.base->FsType(), "fs");
}

TEST(QuillbaseOpen, DefaultsOfAnEmptyRecord) {
  EngineFixture f(kDefaultDataSize, "fs_mp");
  f.base->Edit([](BasePropsT& p) {
    p.DataSize = 0;
    p.FsType = "";
  });
  ASSERT_FALSE(f.Open());
  EXPECT_EQ(f.base->DataSize(), 200);
  EXPECT_EQ(f.Q().GetBlockSize(), 4050);
  EXPECT_EQ(f.base->FsType(), "fs_mp");
  EXPECT_EQ(Inside::GetBlockList(f.Q()).Cache().Size(), 100);
  EXPECT_EQ(f.base->Size(), 500LL * 1024 * 1024 * 1024);
}

TEST(QuillbaseOpen, MarkerOfAnUncleanStopRunsTheCheck) {
  HookSpy spy;
  EngineFixture f;
  const std::string marker = f.Stem() + ".lock";
  // The process that had the base open ended without a close.
  ASSERT_FALSE(f.Open(spy.Opt()));
  EXPECT_TRUE(Exists(marker));
  {
    const std::string copy = f.Folder() + "unclean/";
    ASSERT_EQ(::mkdir(copy.c_str(), 0755), 0);
    for (const char* ext : {".db", ".bmi", ".dmi", ".lock"}) {
      std::ifstream in(f.Stem() + ext, std::ios::binary);
      std::ofstream(copy + "b" + ext, std::ios::binary) << in.rdbuf();
    }
    BasePropsT p = f.base->Props();
    p.Path = copy;
    BaseT other(p);
    ASSERT_FALSE(Quillbase::Open(other, "test", spy.Opt()));
    EXPECT_EQ(spy.checks, 1);
    EXPECT_TRUE(Exists(copy + "b.lock"));
    ASSERT_FALSE(QuillbaseOf(other)->Close());
    other.ClearDb();
    EXPECT_FALSE(Exists(copy + "b.lock"));
  }

  // The default hook cannot check: the base opens unchecked, unmarked.
  ASSERT_FALSE(f.Close());
  std::ofstream(marker).put('\n');
  ASSERT_FALSE(f.Open());
  EXPECT_FALSE(f.base->IsStatus(BASE_CORRUPTED));
  EXPECT_EQ(f.base->GetStatus(), 0);
}

// The read hints a close leaves serve the next opens, are rewritten only by
// a close that changed them, and never serve an open after an unclean stop:
// the check may change what they describe.
TEST(QuillbaseOpen, ReadHintsOfACloseServeLaterOpensAndNoneAfterAnUncleanStop) {
  EngineFixture f;  // 4 rows per block
  const std::string hints = f.Stem() + ".cdi", marker = f.Stem() + ".lock";
  auto written = [&hints] {
    struct stat st;
    EXPECT_EQ(::stat(hints.c_str(), &st), 0);
    return std::pair{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  };
  ASSERT_FALSE(f.Open());
  for (int64_t t = 1; t <= 40; ++t) ASSERT_TRUE(f.Q().Add(1, t, V(t), {}).ok());
  const size_t listed = Inside::GetBlockList(f.Q()).Directory().Len();
  ASSERT_GT(listed, 5u);
  ASSERT_FALSE(f.Close());
  const auto first = written();

  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(f.Open());
  EXPECT_EQ(Inside::GetBlockList(f.Q()).Directory().Len(), listed);
  ASSERT_FALSE(f.Close());
  EXPECT_EQ(written(), first);  // nothing changed: not rewritten

  ASSERT_FALSE(f.Open());
  for (int64_t t = 41; t <= 60; ++t) ASSERT_TRUE(f.Q().Add(1, t, V(t), {}).ok());
  ASSERT_FALSE(f.Close());
  EXPECT_NE(written(), first);

  ASSERT_FALSE(f.Open());
  EXPECT_GT(Inside::GetBlockList(f.Q()).Directory().Len(), listed);
  ASSERT_FALSE(f.Close());
  std::ofstream(marker).put('\n');
  ASSERT_FALSE(f.Open());
  EXPECT_EQ(Inside::GetBlockList(f.Q()).Directory().Len(), 0u);
  EXPECT_FALSE(Exists(hints));
  EXPECT_EQ(ChainRows(f.Q(), 1).size(), 60u);
}

TEST(QuillbaseOpen, FailedCheckMarksTheBaseDamagedForGood) {
  HookSpy spy;
  spy.result = errs::BaseBlockDataCorrupt;
  EngineFixture f;
  EventHubOptions ho;
  ho.batchDelay = std::chrono::milliseconds(0);
  ho.manual = true;
  EventSystemT hub(ho);
  Seen seen;
  hub.Attach(seen.Observer());
  f.base->SetEventHub(&hub);
  const std::string marker = f.Stem() + ".lock";
  std::ofstream(marker).put('\n');

  EXPECT_TRUE(f.Open(spy.Opt()).Is(errs::BaseCorrupted));
  EXPECT_EQ(spy.checks, 1);
  EXPECT_TRUE(f.base->IsStatus(BASE_CORRUPTED));
  EXPECT_EQ(f.base->Db(), nullptr);
  EXPECT_TRUE(Exists(marker));
  ASSERT_TRUE(hub.DeliverIfDue());
  ASSERT_EQ(seen.events.size(), 1u);
  EXPECT_EQ(seen.events[0].Event, MakeBaseStatusEvent("b", 4));

  // Refused at once from now on, without a check; a repair with baseAutoRepair.
  EXPECT_TRUE(f.Open(spy.Opt()).Is(errs::BaseCorrupted));
  EXPECT_EQ(spy.checks, 1);
  EXPECT_EQ(spy.repairs, 0);
  testing::ScopedCfg cfg(f.Folder(), R"({"baseAutoRepair": true})");
  EXPECT_TRUE(f.Open(testing::ScopedSettings(spy.Opt())).Is(errs::BaseCorrupted));
  EXPECT_EQ(spy.repairs, 1);
}

TEST(QuillbaseOpen, RefusalsBeforeAnythingIsMade) {
  HookSpy spy;
  {
    // The path rule: nothing made.
    BasePropsT p;
    p.Name = "b";
    p.Path = "/usr/velmar-test-never";
    BaseT b(p);
    EXPECT_TRUE(Quillbase::Open(b, "test", spy.Opt()).Is(errs::BaseInvalidPath));
    EXPECT_FALSE(Exists(p.Path));
  }
  EngineFixture f;
  // A size limit that does not parse: no engine, no worker left.
  f.base->Edit([](BasePropsT& p) {
    p.DbSize = "abc";
    p.AutoSave = true;
  });
  Error e = f.Open(spy.Opt());
  EXPECT_TRUE(e);
  EXPECT_FALSE(e.Is(errs::BaseCorrupted)) << e.Text();
  EXPECT_EQ(f.base->Db(), nullptr);
  EXPECT_FALSE(f.base->IsStatus(BASE_CORRUPTED));
}

TEST(QuillbaseOpen, MissingFolderIsMadeAndUnderMainPathsBecomeAbsolute) {
  EngineFixture f;
  EngineEnv env;
  env.mainPath = f.Folder();
  f.base->SetEnv(env);
  f.base->Edit([](BasePropsT& p) { p.Path = "./sub/dir"; });
  // No block file there: the store cannot open, the base is marked damaged.
  EXPECT_TRUE(f.Open().Is(errs::BaseCorrupted));
  EXPECT_EQ(f.base->Path(), CleanPath(f.Folder()) + "/sub/dir");
  struct stat st;
  ASSERT_EQ(::stat(f.base->Path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(f.base->IsStatus(BASE_CORRUPTED));
  // The marker made before the store's open stays: the next open checks.
  EXPECT_TRUE(Exists(f.base->Stem() + ".lock"));
  EXPECT_EQ(f.base->Db(), nullptr);
}

TEST(QuillbaseOpen, StatusBitsAreLeftToTheRegistry) {
  EngineFixture f;
  f.base->SetStatus(BASE_CONNECTED, NO_ONE);
  ASSERT_FALSE(f.Open());
  EXPECT_EQ(f.base->GetStatus(), 1);
  ASSERT_FALSE(f.Close());
  EXPECT_EQ(f.base->GetStatus(), 1);
}

TEST(QuillbaseClose, WaitsForOperationsAndRefusesLaterOnes) {
  EngineFixture f;
  ASSERT_FALSE(f.Open());
  std::shared_ptr<Quillbase> q = QuillbaseOf(*f.base);
  ASSERT_TRUE(q->Add(1, 1, V(1), {}).ok());
  ASSERT_FALSE(q->Close());
  EXPECT_TRUE(q->IsClose());
  EXPECT_TRUE(q->Close().Is(errs::BaseNotOpened));
  Result<RowBlockPtr> r = q->Add(1, 2, V(2), {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(errs::BaseNotOpened));
  RecWitchCP out;
  EXPECT_TRUE(GetRange(*q, 1, {.min = 0, .max = 10}, {}, out).Is(errs::BaseNotOpened));
  EXPECT_EQ(Inside::GetBlockIndex(*q, 1), nullptr);
}

// A failed write-back or index save leaves rows or index records missing
// on disk: the close says so and the marker stays, so that the next open
// checks the base.
TEST(QuillbaseClose, FailedWriteBackKeepsTheMarker) {
  EngineFixture f;
  std::shared_ptr<testing::FaultFS> fault;
  EngineOptions opt;
  opt.openFs = [&](BaseInterface& bi) -> Result<std::shared_ptr<FS>> {
    Result<std::shared_ptr<FS>> r = bi.OpenFile();
    if (!r) return r;
    fault = std::make_shared<testing::FaultFS>(*r, bi.BlockSize);
    return std::shared_ptr<FS>(fault);
  };
  ASSERT_FALSE(f.Open(opt));
  ASSERT_TRUE(f.Q().Add(1, 1, V(1), {}).ok());
  fault->failures = 1;
  fault->failErrno = EIO;
  std::shared_ptr<Quillbase> db = QuillbaseOf(*f.base);
  EXPECT_EQ(db->Close().ErrnoValue(), EIO);
  EXPECT_TRUE(Exists(f.Stem() + ".lock"));
  // The next close writes back what the first could not.
  EXPECT_FALSE(db->Close());
  EXPECT_FALSE(Exists(f.Stem() + ".lock"));
}

TEST(QuillbaseClose, FailedIndexSaveKeepsTheMarker) {
  EngineFixture f;
  ASSERT_FALSE(f.Open());
  ASSERT_TRUE(f.Q().Add(1, 1, V(1), {}).ok());
  // The save renames its temporary file over ".bmi": a folder there fails it.
  const std::string bmi = f.Stem() + ".bmi";
  ::unlink(bmi.c_str());
  ASSERT_EQ(::mkdir(bmi.c_str(), 0755), 0);
  EXPECT_TRUE(f.Close());
  EXPECT_TRUE(Exists(f.Stem() + ".lock"));
  ::rmdir(bmi.c_str());
}

TEST(QuillbaseClose, ReopenedBaseHasEveryRow) {
  EngineFixture f;
  ASSERT_FALSE(f.Open());
  for (int64_t t = 1; t <= 50; ++t) ASSERT_TRUE(f.Q().Add(7, t * 10, V(t), {}).ok());
  ASSERT_TRUE(f.Q().Add(7, 15, V(-1), {}).ok());  // further back in the chain
  const std::vector<RowT> before = ChainRows(f.Q(), 7);
  ASSERT_EQ(before.size(), 51u);
  ASSERT_FALSE(f.Close());
  ASSERT_FALSE(f.Open());
  EXPECT_EQ(ChainRows(f.Q(), 7), before);
  EXPECT_EQ(Inside::GetBlockIndex(f.Q(), 7)->GetRowCount(), 51);
  EXPECT_EQ(f.Q().SeriesLen(), 1);
}

}  // namespace
}  // namespace vel::engine

namespace vel::engine {
namespace {

// Lock-free reads beside a writer that appends, inserts out of order and
// deletes ranges, at 8 rows per block so that chains change under the
// readers all the time: a read may miss rows, but never reports a healthy
// base damaged or a point it made itself wrong.
TEST(QuillbaseConcurrency, LockFreeReadsBesideAWriterReportNoFalseDamage) {
  EngineFixture f(8);
  ASSERT_FALSE(f.Open());
  Quillbase& q = f.Q();
  const Decoder conv = ConvertT().GetConverter(karo::LINT);
  for (int64_t t = 1; t <= 500; ++t) ASSERT_TRUE(q.Add(1, t * 10, V(t), {}).ok());
  std::atomic<bool> stop{false};
  std::atomic<int64_t> top{5000}, reads{0};
  std::mutex mu;
  std::vector<std::string> errors;
  auto failed = [&](const char* what, const Error& e) {
    std::lock_guard lk(mu);
    if (errors.size() < 10) errors.push_back(std::string(what) + ": " + e.Text());
  };
  // Rows of one read in time order: a walk never jumps back.
  auto ordered = [&](const char* what, const RecWitchCP& r) {
    if (!r.Recs) return;
    for (size_t i = 1; i < r.Recs->size(); ++i) {
      if ((*r.Recs)[i].Time < (*r.Recs)[i - 1].Time) {
        failed(what, Error::Text("rows out of order at " + std::to_string((*r.Recs)[i].Time)));
        return;
      }
    }
  };
  std::thread writer([&] {
    std::mt19937_64 rng(7);
    int64_t t = top;
    while (!stop) {
      const int k = static_cast<int>(rng() % 100);
      if (k < 70) {
        t += 1 + static_cast<int64_t>(rng() % 9);
        if (auto r = q.Add(1, t, V(t), {}); !r.ok()) failed("append", r.error());
        top = t;
      } else if (k < 95) {
        const int64_t x = static_cast<int64_t>(rng() % static_cast<uint64_t>(t));
        if (auto r = q.Add(1, x, V(x), {}); !r.ok()) failed("insert", r.error());
      } else {
        const int64_t x = static_cast<int64_t>(rng() % static_cast<uint64_t>(t));
        DelRowsResult d = q.DelRows(1, x, x + static_cast<int64_t>(rng() % 200));
        if (d.err && !d.err.Is(errs::DataRecNotFound)) failed("delete", d.err);
      }
    }
  });
  std::vector<std::thread> readers;
  for (int n = 0; n < 2; ++n) {
    readers.emplace_back([&, n] {
      std::mt19937_64 rng(100 + n);
      while (!stop) {
        ++reads;
        const int64_t a = static_cast<int64_t>(rng() % static_cast<uint64_t>(top.load()));
        RecWitchCP r;
        switch (rng() % 4) {
          case 0:
            if (Error e = GetRangeDirection(q, 1, {.min = a, .max = a + 2000, .limit = 50, .direction = toMax, .conv = conv}, {}, r)) {
              failed("up", e);
            } else if (ordered("up", r); r.HasContinuation && r.EndCP) {
              RecWitchCP more;
              // The writer may have moved or deleted the row the point names
              // since: that refusal is real, not damage.
              if (Error e2 = GetRangeFromCP(q, *r.EndCP, {.min = a, .max = a + 2000, .limit = 50, .direction = toMax, .conv = conv}, {}, more);
                  e2 && !e2.Is(errs::DataIncorrectCP))
                failed("page", e2);
              ordered("page", more);
            }
            break;
          case 1:
            if (Error e = GetRangeDirection(q, 1, {.min = a, .max = a + 2000, .limit = 50, .direction = toMin, .conv = conv}, {}, r)) failed("down", e);
            ordered("down", r);
            break;
          case 2:
            if (Result<RecT> v = GetValueAtTime(q, 1, a, conv, rng() % 2); !v.ok() && !v.error().Is(ErrNoValue))
              failed("value", v.error());
            break;
          default:
            if (Result<RecordPointerT> p = GetCP(q, 1, a); !p.ok()) failed("point", p.error());
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  stop = true;
  writer.join();
  for (std::thread& t : readers) t.join();
  EXPECT_GT(reads.load(), 100);
  EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
}

// --- the face -----------------------------------------------------------------

// Every read kind, the lookup and the creation refuse the system's ids, so
// that no client reaches the series table's own series.
TEST(QuillbaseFace, ReservedIdsAreRefusedByEveryReadTheLookupAndTheCreation) {
  EngineFixture f;
  ASSERT_FALSE(f.Open());
  for (int64_t id : {SeriesInfoId, SeriesInfoId + 1, EndReservedId}) {
    RecordPointerT cp;
    cp.Id = id;
    for (const ReadQuery& query : {ReadQuery::Range(id, {}), ReadQuery::FromPoint(cp, {}), ReadQuery::Direction(id, {}),
                                 ReadQuery::AtTime(id, 0, nullptr, true), ReadQuery::Last(id, nullptr),
                                 ReadQuery::Point(id, 0), ReadQuery::Ends(id), ReadQuery::Aggregate(id, 0, 10, 31)}) {
      ReadResult r;
      EXPECT_TRUE(f.Q().Read(query, r).Is(errs::SeriesInvalidId)) << id << " kind " << static_cast<int>(query.kind);
      EXPECT_FALSE(r.rows.Recs);
    }
    EXPECT_TRUE(f.Q().FindSeries(id).error().Is(errs::SeriesInvalidId)) << id;
    SeriesT s;
    s.Id = id;
    s.Name = "x";
    EXPECT_TRUE(f.Q().CreateSeries(s).Is(errs::SeriesInvalidId)) << id;
  }
  Result<SeriesPtr> after = f.Q().FindSeries(EndReservedId + 1);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, nullptr);
}

// The four changes of transit values, each on the stored record as the
// series table's own operation makes it.
TEST(QuillbaseFace, TransitChangesSetRemoveReplaceAndClear) {
  EngineFixture f;
  ASSERT_FALSE(f.Open());
  SeriesT s;
  s.Id = 5;
  s.Name = "t";
  s.Type = 4;
  ASSERT_FALSE(f.Q().CreateSeries(s));
  auto values = [&] {
    Result<std::optional<TransitMap>> v = f.Q().GetTransitValues(5);
    EXPECT_TRUE(v.ok());
    return v ? *v : std::nullopt;
  };
  ASSERT_FALSE(f.Q().ChangeTransitValues(5, TransitChange::Set("k", "v")));
  ASSERT_FALSE(f.Q().ChangeTransitValues(5, TransitChange::Set("k2", "w")));
  ASSERT_FALSE(f.Q().ChangeTransitValues(5, TransitChange::Remove("k")));
  ASSERT_FALSE(f.Q().ChangeTransitValues(5, TransitChange::Remove("absent")));
  EXPECT_EQ(values(), (TransitMap{{"k2", "w"}}));
  EXPECT_EQ(*TransitValue(values(), "k2"), "w");
  EXPECT_TRUE(TransitValue(values(), "k").error().Is(errs::IncorrectSeriesTransitValueKey));
  ASSERT_FALSE(f.Q().ChangeTransitValues(5, TransitChange::Replace({{"a", "1"}})));
  EXPECT_EQ(values(), (TransitMap{{"a", "1"}}));
  ASSERT_FALSE(f.Q().ChangeTransitValues(5, TransitChange::Clear()));
  EXPECT_EQ(values(), std::nullopt);
  EXPECT_TRUE(TransitValue(std::nullopt, "a").error().Is(errs::IncorrectSeriesTransitValueKey));
  EXPECT_TRUE(f.Q().ChangeTransitValues(6, TransitChange::Set("k", "v")).Is(errs::SeriesNotFound));
}

// A close whose write-back cannot reach the disk says so and drops nothing:
// the engine keeps its rows and refuses new work until a close succeeds.
TEST(QuillbaseClose, AFailedWriteBackKeepsTheRowsForTheNextClose) {
  EngineFixture f(4);
  vel::testing::PowerLossFs layer(f.Folder());
  ASSERT_FALSE(f.Open());
  for (int64_t t = 1; t <= 10; ++t) ASSERT_TRUE(f.Q().Add(1, t, V(t), {}).ok());
  std::shared_ptr<Quillbase> db = QuillbaseOf(*f.base);
  for (int errnum : {ENOSPC, EIO}) {
    SCOPED_TRACE(errnum);
    layer.FailWrites(errnum);
    const Error e = db->Close();
    EXPECT_EQ(e.ErrnoValue(), errnum) << e.Text();
    EXPECT_TRUE(db->CloseFailed());
    EXPECT_FALSE(db->Add(1, 11, V(11), {}).ok());
  }
  layer.FailWrites(0);
  ASSERT_FALSE(db->Close());
  EXPECT_FALSE(db->CloseFailed());
  EXPECT_TRUE(db->Close().Is(errs::BaseNotOpened));
  db.reset();
  f.base->ClearDb();
  ASSERT_FALSE(f.Open());
  std::vector<int64_t> times;
  for (const RowT& r : testing::ChainRows(f.Q(), 1)) times.push_back(r.Time);
  EXPECT_EQ(times, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

}  // namespace
}  // namespace vel::engine
