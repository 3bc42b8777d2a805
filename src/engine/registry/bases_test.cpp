#include "engine/registry/bases.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "common/config.h"
#include "common/errors.h"
#include "common/event_hub.h"
#include "common/file_util.h"
#include "engine/file/fs.h"
#include "engine/file/info_block.h"
#include "engine/file/memory_fs.h"
#include "engine/testing/bases_testing.h"
#include "store/project.h"
#include "store/requests.h"
#include "store/store_errors.h"
#include "store/testing/store_testing.h"
#include "support/scratch.h"

namespace vel::engine {
namespace {

using store::Prj;

// Stands in for the engine: counts opens and closes per record and notes an
// open of an open base or a close of a closed one.
struct FakeEngine {
  std::mutex mu;
  std::map<const BaseT*, bool> open;
  int opens = 0, closes = 0, misuse = 0;
  Error failOpen;
  // A close that fails keeps the engine held (EngineOps::held).
  Error failClose;
  std::map<const BaseT*, bool> held;
  std::vector<std::string> openedStems;
  // Called first in every open and close (not under mu), with the base and
  // whether it opens.
  std::function<void(BaseT&, bool)> during;

  EngineOps Ops() {
    return EngineOps{
        [this](BaseT& b, std::string_view) -> Error {
          if (during) during(b, true);
          std::lock_guard lk(mu);
          if (failOpen) return failOpen;
          if (open[&b]) ++misuse;
          open[&b] = true;
          ++opens;
          openedStems.push_back(b.Stem());
          return {};
        },
        [this](BaseT& b) -> Error {
          if (during) during(b, false);
          std::lock_guard lk(mu);
          if (!open[&b] && !held[&b]) ++misuse;
          open[&b] = false;
          ++closes;
          held[&b] = static_cast<bool>(failClose);
          return failClose;
        },
        [this](BaseT& b) {
          std::lock_guard lk(mu);
          return open[&b];
        },
        [this](BaseT& b) {
          std::lock_guard lk(mu);
          return held[&b];
        },
    };
  }
};

// The statuses every observer received, in order, by base name.
struct Statuses {
  std::mutex mu;
  std::vector<std::pair<std::string, int64_t>> seen;
  EventSystemT::Observer Observer() {
    return [this](const std::vector<EventT>& list, bool) {
      std::lock_guard lk(mu);
      for (const EventT& e : list) {
        if (e.Type != event::BaseStatus) continue;
        const auto& p = std::get<EventPacketT>(e.Event).Packet.Param;
        seen.emplace_back(*p->at("baseName").If<std::string>(), *p->at("status").If<int64_t>());
      }
    };
  }
};

bool Exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

void Touch(const std::string& p, const std::string& bytes = "x") {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(p).parent_path(), ec);
  ASSERT_FALSE(WriteFileAtomic(p, bytes, 0644)) << p;
}

std::string Txt(const Error& e) { return e ? e.Text() : "no error"; }

// The registry over the fake engine (Options), whose statuses are kept.
class BasesTest : public testing::BasesTestBase {
 protected:
  void SetUp() override {
    hub_.Attach(statuses_.Observer());
    BasesTestBase::SetUp();
  }
  // Left without a Dispose: tests leave bases held or locked on purpose, and
  // the fake engine holds nothing.
  void TearDown() override {
    reg_.reset();
    MainFolderTest::TearDown();
  }

  void OpenStore() { main_.OpenStore(); }
  BasesOptions Options() override {
    BasesOptions o;
    o.engine = engine_.Ops();
    o.env = MainEnv();
    o.freeDisk = [this](const std::string&) { return freeDisk_; };
    o.freeMemory = [] { return uint64_t{1} << 30; };
    o.rename = [this](const std::string& from, const std::string& to) {
      if (onRename_)
        if (int err = onRename_(from, to)) return err;
      return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    };
    return o;
  }
  // The registry as the next start of the server sees it: the store opened
  // again from disk, a fresh Init.
  std::unique_ptr<BasesT> Restart() {
    OpenStore();
    auto r = std::make_unique<BasesT>(Options());
    EXPECT_FALSE(r->Init());
    return r;
  }
  static BasePropsT Props(const std::string& name, const std::string& path = "", const std::string& fs = "") {
    BasePropsT p;
    p.Name = name;
    p.Path = path;
    p.FsType = fs;
    return p;
  }
  BasePtr Must(BasesT& r, const std::string& name) {
    Result<BasePtr> b = r.Get(name);
    EXPECT_TRUE(b.ok()) << name;
    return b.ok() ? *b : nullptr;
  }
  std::map<std::string, std::string> Tree() { return store::testing::Tree(dir_.path()); }
  Result<store::Recs> Select(const std::string& coll) { return Prj.DB->NewSelect().From(coll).Select(); }
  void InsertDoc(const std::string& coll, ValueMap m) {
    ASSERT_FALSE(Prj.DB->NewInsert().To(coll).Insert(Value::Map(std::move(m))));
  }
  std::vector<std::pair<std::string, int64_t>> Delivered() {
    hub_.DeliverIfDue();
    std::lock_guard lk(statuses_.mu);
    auto out = std::move(statuses_.seen);
    statuses_.seen.clear();
    return out;
  }

  const std::string& db_ = dbPath_;
  FakeEngine engine_;
  Statuses statuses_;
  uint64_t freeDisk_ = uint64_t{1} << 40;
  std::function<int(const std::string&, const std::string&)> onRename_;
};

TEST_F(BasesTest, AnEmptyStoreWithoutLegacyFileStartsEmptyTwice) {
  EXPECT_TRUE(reg_->GetList().empty());
  EXPECT_TRUE(Restart()->GetList().empty());
}

TEST_F(BasesTest, AddedBasesPersistAndLoadClosedOnTheNextStart) {
  BasePropsT a = Props("alpha");
  a.Comment = "first";
  a.DbSize = "1gb";
  a.Looping = {2, "2h", 0};
  a.StatusFlag = 8;  // a caller's status never reaches a new base
  ASSERT_FALSE(reg_->Add(a));
  ASSERT_FALSE(reg_->Add(Props("beta", dir_.path() + "b//x/", "fs")));

  // Below db_path in a folder named after the base, "fs_mp" by default;
  // the first part holds the info block of 200 rows per block.
  BasePtr ra = Must(*reg_, "alpha");
  EXPECT_EQ(ra->Path(), db_ + "/alpha");
  EXPECT_EQ(ra->FsType(), "fs_mp");
  EXPECT_EQ(ra->DataSize(), 200);
  EXPECT_EQ(ra->Size(), int64_t{1} << 30);
  EXPECT_EQ(ra->GetStatus(), 0);
  EXPECT_EQ(ra->Looping().LifeTime, int64_t{7200} * 1'000'000'000);
  Result<std::string> p0 = ReadWholeFile(db_ + "/alpha/alpha.p0");
  ASSERT_TRUE(p0.ok());
  const std::vector<uint8_t> info = GenerateInfoBlock(200);
  EXPECT_EQ(*p0, std::string(info.begin(), info.end()));
  EXPECT_TRUE(Exists(dir_.path() + "b/x/beta.db"));
  EXPECT_EQ(Must(*reg_, "beta")->Path(), dir_.path() + "b/x");
  EXPECT_EQ(reg_->GetList().size(), 2u);

  // A change written back reaches the next start; status bits do not.
  ra->Edit([](BasePropsT& p) { p.Comment = "changed"; });
  ra->SetStatus(BASE_CORRUPTED, NO_ONE);
  ASSERT_FALSE(ra->Update());
  const std::string uid = ra->Uid();

  auto next = Restart();
  ASSERT_EQ(next->GetList().size(), 2u);
  BasePtr back = Must(*next, "alpha");
  EXPECT_EQ(back->Uid(), uid);
  EXPECT_EQ(back->Props().Comment, "changed");
  EXPECT_EQ(back->GetStatus(), 0);
  EXPECT_EQ(back->GetConnectionsCount(), 0);
  EXPECT_EQ(back->Looping().LifeTime, int64_t{7200} * 1'000'000'000);
  EXPECT_EQ(Must(*next, "beta")->FsType(), "fs");
  EXPECT_EQ(Txt(next->Get("gamma").error()), Txt(errs::BaseNotFound));
}

TEST_F(BasesTest, AddRefusesBadInputAndChangesNothing) {
  ASSERT_FALSE(reg_->Add(Props("taken")));
  Touch(dir_.path() + "old/left.db", std::string(10000, 'x'));  // data of a base without a record
  const auto before = Tree();

  struct Case {
    BasePropsT props;
    const PrjError* want;
  };
  auto sized = [](BasePropsT p, std::string size) {
    p.DbSize = std::move(size);
    return p;
  };
  auto rows = [](BasePropsT p, int64_t n) {
    p.DataSize = n;
    return p;
  };
  const std::string exe = Cfg->RunPath();
  const Case cases[] = {
      {Props(""), &errs::IncorrectBaseName},
      {Props("."), &errs::IncorrectBaseName},
      {Props(".."), &errs::IncorrectBaseName},
      {Props("a/b"), &errs::IncorrectBaseName},
      {Props(std::string("a\0b", 3)), &errs::IncorrectBaseName},
      {Props("a:b"), &errs::IncorrectBaseName},
      {rows(Props("neg"), -1), &errs::IncorrectNewBaseProperties},
      {Props("sys", "/usr/x"), &errs::BaseInvalidPath},
      {Props("sys", "/home/../etc"), &errs::BaseInvalidPath},
      {Props("nul", std::string("/opt/a\0b", 8)), &errs::BaseInvalidPath},
      {Props("exe", exe), &errs::BaseInvalidPath},
      {Props("taken", dir_.path() + "elsewhere"), &errs::BaseAlreadyExist},
      {sized(Props("mem", "", "mem_fs"), "2gb"), &errs::BaseNoFreeDiskSpace},
      {Props("left", dir_.path() + "old"), &errs::BaseFilesAlreadyExist},
  };
  freeDisk_ = uint64_t{5} << 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.props.Name + " in " + c.props.Path);
    EXPECT_EQ(Txt(reg_->Add(c.props)), Txt(*c.want));
  }
  EXPECT_TRUE(reg_->Add(sized(Props("badsize"), "abc")));
  EXPECT_FALSE(reg_->Get("badsize").ok());
  EXPECT_TRUE(reg_->Add(Props("badfs", "", "FS")).Is(ErrInvalidFsType));
  EXPECT_EQ(Tree(), before);

  // The folder is made before the free space is known.
  EXPECT_EQ(Txt(reg_->Add(sized(Props("big"), "10gb"))), Txt(errs::BaseNoFreeDiskSpace));
  // Less than 5 MiB free refuses even a base without limit.
  freeDisk_ = 5 * 1024 * 1024 - 1;
  EXPECT_EQ(Txt(reg_->Add(Props("tight"))), Txt(errs::BaseNoFreeDiskSpace));
  // A memory base needs no disk at all.
  EXPECT_FALSE(reg_->Add(sized(Props("mem", dir_.path() + "m", "mem_fs"), "64mb")));
  EXPECT_FALSE(Exists(dir_.path() + "m"));

  CfgT* cfg = Cfg;
  Cfg = nullptr;
  EXPECT_EQ(Txt(reg_->Add(Props("nocfg"))), Txt(errs::BrokenConfigData));
  Cfg = cfg;
  EXPECT_EQ(reg_->GetList().size(), 2u);
}

// A create killed after the block file and before the record leaves files
// of a name no record has: without data blocks they go and the create goes
// on; with data they are refused.
TEST_F(BasesTest, FilesWithoutARecordOrDataGiveWayToACreate) {
  auto info = [](int64_t rows, size_t extra) {
    const std::vector<uint8_t> b = GenerateInfoBlock(rows);
    return std::string(b.begin(), b.end()) + std::string(extra, 'd');
  };
  const std::string f = dir_.path() + "k";
  struct Case {
    const char* what;
    std::string file, bytes;
    bool refused;
  } cases[] = {
      {"only the info block", "a.db", info(200, 0), false},
      {"an info block of another block size", "b.db", info(4, 0), false},
      {"part of an info block", "c.db", info(200, 0).substr(0, 10), false},
      {"an empty block file", "d.db", "", false},
      {"only the info block, in parts", "e.p0", info(200, 0), false},
      {"a data block after the info block", "g.db", info(4, 130), true},
      {"a data block in parts", "h.p0", info(4, 130), true},
      {"bytes that tell no block size", "i.db", std::string(100, 'x'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = std::string(c.file).substr(0, 1);
    Touch(f + "/" + c.file, c.bytes);
    Touch(f + "/" + name + ".bmi", "");
    Error e = reg_->Add(Props(name, f, c.file.ends_with(".p0") ? "fs_mp" : "fs"));
    if (c.refused) {
      EXPECT_EQ(Txt(e), Txt(errs::BaseFilesAlreadyExist));
      EXPECT_TRUE(Exists(f + "/" + c.file));
      EXPECT_TRUE(Exists(f + "/" + name + ".bmi"));
      EXPECT_FALSE(reg_->Get(name).ok());
    } else {
      EXPECT_FALSE(e) << e.Text();
      EXPECT_TRUE(reg_->Get(name).ok());
      EXPECT_FALSE(Exists(f + "/" + name + ".bmi"));
    }
  }
}

TEST_F(BasesTest, AFailedStoreInsertDeletesTheNewBlockFile) {
  // A document the registry does not know makes the insert fail.
  InsertDoc("bases", ValueMap{{"name", Value::Str("ghost")}});
  Error e = reg_->Add(Props("ghost", dir_.path() + "g"));
  ASSERT_TRUE(e);
  EXPECT_FALSE(reg_->Get("ghost").ok());
  EXPECT_FALSE(Exists(dir_.path() + "g/ghost.p0"));

  // The name is usable once the store takes it.
  ASSERT_FALSE(Prj.DB->NewRemove().From("bases").PKs({"ghost"}).Remove().err);
  EXPECT_FALSE(reg_->Add(Props("ghost", dir_.path() + "g")));
}

TEST_F(BasesTest, ConnectOpensOnceAndTheLastDisconnectCloses) {
  ASSERT_FALSE(reg_->Add(Props("p", dir_.path() + "p")));
  BasePtr b = Must(*reg_, "p");

  ASSERT_FALSE(reg_->Connect("p", -1, "tcp"));
  ASSERT_FALSE(reg_->Connect("p", -1, "web"));
  EXPECT_EQ(engine_.opens, 1);
  EXPECT_EQ(b->GetConnectionsCount(), 2);
  EXPECT_TRUE(b->IsStatus(BASE_CONNECTED));
  // The newest status of a base replaces a queued one.
  EXPECT_EQ(Delivered(), (std::vector<std::pair<std::string, int64_t>>{{"p", 1}}));

  ASSERT_FALSE(reg_->Disconnect("p", -1));
  EXPECT_EQ(engine_.closes, 0);
  EXPECT_TRUE(b->IsStatus(BASE_CONNECTED));
  EXPECT_TRUE(Delivered().empty());  // only to session -1, which nobody has

  ASSERT_FALSE(reg_->Disconnect("p", -1));
  EXPECT_EQ(engine_.closes, 1);
  EXPECT_FALSE(b->IsStatus(BASE_CONNECTED));
  EXPECT_EQ(b->GetConnectionsCount(), 0);
  EXPECT_EQ(Delivered(), (std::vector<std::pair<std::string, int64_t>>{{"p", 0}}));

  // An unpaired disconnect leaves the count at 0 and closes nothing.
  ASSERT_FALSE(reg_->Disconnect("p", -1));
  EXPECT_EQ(b->GetConnectionsCount(), 0);
  EXPECT_EQ(engine_.closes, 1);
  EXPECT_EQ(engine_.misuse, 0);

  EXPECT_EQ(Txt(reg_->Connect("nope", -1, "")), Txt(errs::IncorrectBaseName));
  EXPECT_EQ(Txt(reg_->Disconnect("nope", -1)), Txt(errs::BaseNotFound));
}

// A close that cannot write back is reported to whoever asked for it, and
// every later disconnect, connect and the stop try it again before anything
// else happens to the base.
TEST_F(BasesTest, AFailedCloseIsReportedAndTriedAgain) {
  ASSERT_FALSE(reg_->Add(Props("p", dir_.path() + "p")));
  BasePtr b = Must(*reg_, "p");
  ASSERT_FALSE(reg_->Connect("p", -1, "tcp"));
  const Error full = Error::Errno(ENOSPC, "write p.db");
  engine_.failClose = full;
  EXPECT_EQ(Txt(reg_->Disconnect("p", -1)), Txt(full));
  EXPECT_TRUE(b->IsStatus(BASE_CONNECTED));
  EXPECT_EQ(Txt(reg_->Disconnect("p", -1)), Txt(full));  // no user left: closed again
  EXPECT_EQ(Txt(reg_->Connect("p", -1, "tcp")), Txt(full));
  EXPECT_EQ(Txt(reg_->Dispose()), Txt(full));
  EXPECT_EQ(engine_.closes, 4);
  EXPECT_EQ(engine_.opens, 1);

  engine_.failClose = {};
  ASSERT_FALSE(reg_->Connect("p", -1, "tcp"));  // closes the old engine, opens anew
  EXPECT_EQ(engine_.closes, 5);
  EXPECT_EQ(engine_.opens, 2);
  ASSERT_FALSE(reg_->Disconnect("p", -1));
  EXPECT_EQ(engine_.closes, 6);
  EXPECT_FALSE(b->IsStatus(BASE_CONNECTED));
  EXPECT_EQ(engine_.misuse, 0);
}

// The idle holds are the registry's own: a hold taken through one registry
// opens its base there alone, outlives its last use and is given back at
// once by EndIdleUse (as a removal does first), never while still used.
TEST_F(BasesTest, IdleHoldsBelongToTheirRegistryAndGiveWayAtOnce) {
  ASSERT_FALSE(reg_->Add(Props("p", dir_.path() + "p")));
  BasePtr b = Must(*reg_, "p");
  BasesT other;

  ASSERT_FALSE(reg_->Leases().Acquire("p", "http"));
  ASSERT_FALSE(reg_->Leases().Acquire("p", "http"));
  EXPECT_EQ(engine_.opens, 1);
  EXPECT_TRUE(reg_->Leases().Holds("p"));
  EXPECT_FALSE(other.Leases().Holds("p"));
  EXPECT_TRUE(other.Leases().Acquire("p", "http").Is(errs::IncorrectBaseName));

  reg_->EndIdleUse("p");  // still used twice: kept
  EXPECT_EQ(engine_.closes, 0);
  reg_->Leases().Release("p");
  reg_->Leases().Release("p");
  EXPECT_TRUE(reg_->Leases().Holds("p"));  // the lease runs on
  EXPECT_EQ(engine_.closes, 0);
  EXPECT_EQ(b->GetConnectionsCount(), 1);

  reg_->EndIdleUse("p");
  EXPECT_FALSE(reg_->Leases().Holds("p"));
  EXPECT_EQ(engine_.closes, 1);
  EXPECT_EQ(b->GetConnectionsCount(), 0);
  EXPECT_EQ(engine_.misuse, 0);
}

// Two idle holds at most: a new hold ends the oldest idle one, and waits
// for a use to end while every hold is in use.
TEST_F(BasesTest, IdleHoldsAreBoundedTheOldestEndingFirst) {
  BasesOptions o = Options();
  o.leaseBound = 2;
  reg_ = std::make_unique<BasesT>(o);
  ASSERT_FALSE(reg_->Init());
  for (const char* n : {"p", "q", "r", "s"}) ASSERT_FALSE(reg_->Add(Props(n, dir_.path() + n)));
  BaseLeasesT& l = reg_->Leases();
  for (const char* n : {"p", "q"}) {
    ASSERT_FALSE(l.Acquire(n, "http"));
    l.Release(n);
  }
  ASSERT_FALSE(l.Acquire("r", "http"));
  EXPECT_EQ(engine_.closes, 1);
  EXPECT_FALSE(l.Holds("p"));
  EXPECT_TRUE(l.Holds("q"));

  ASSERT_FALSE(l.Acquire("q", "http"));
  std::thread waiter([&] { EXPECT_FALSE(l.Acquire("s", "http")); });
  l.Release("r");
  waiter.join();
  EXPECT_EQ(engine_.closes, 2);
  EXPECT_FALSE(l.Holds("r"));
  EXPECT_TRUE(l.Holds("q"));
  EXPECT_TRUE(l.Holds("s"));
  EXPECT_EQ(engine_.misuse, 0);
  l.Release("q");
  l.Release("s");
}

TEST_F(BasesTest, AFailedOpenLeavesNothingConnected) {
  ASSERT_FALSE(reg_->Add(Props("p", dir_.path() + "p")));
  BasePtr b = Must(*reg_, "p");
  engine_.failOpen = errs::BaseCorrupted;
  EXPECT_EQ(Txt(reg_->Connect("p", -1, "")), Txt(errs::BaseCorrupted));
  EXPECT_EQ(b->GetConnectionsCount(), 0);
  EXPECT_FALSE(b->IsStatus(BASE_CONNECTED));
  EXPECT_EQ(b->Db(), nullptr);
  EXPECT_TRUE(Delivered().empty());

  engine_.failOpen = {};
  EXPECT_FALSE(reg_->Connect("p", -1, ""));
  EXPECT_EQ(b->GetConnectionsCount(), 1);
}

TEST_F(BasesTest, ABusyBaseIsRefusedAndLeftAlone) {
  ASSERT_FALSE(reg_->Add(Props("p", dir_.path() + "p")));
  BasePtr b = Must(*reg_, "p");
  b->SetStatus(BASE_BUSY, NO_ONE);
  EXPECT_EQ(Txt(reg_->Connect("p", -1, "")), Txt(errs::BaseBusy));
  EXPECT_EQ(Txt(reg_->Remove("p")), Txt(errs::BaseBusy));
  EXPECT_EQ(Txt(reg_->Move("p", "q", dir_.path() + "p")), Txt(errs::BaseBusy));
  EXPECT_EQ(b->GetConnectionsCount(), 0);
  EXPECT_EQ(engine_.opens, 0);
  b->ClearStatus(BASE_BUSY, NO_ONE);

  // A repair holds the base's lock before it sets the bit: a removal or
  // move waits for the lock, then finds the bit.
  std::promise<void> locked, release;
  std::thread repair([&] {
    b->Lock();
    locked.set_value();
    release.get_future().wait();
    b->SetStatus(BASE_BUSY, NO_ONE);
    b->Unlock();
  });
  locked.get_future().wait();
  auto removal = std::async(std::launch::async, [&] { return reg_->Remove("p"); });
  auto move = std::async(std::launch::async, [&] { return reg_->Move("p", "q", dir_.path() + "p"); });
  release.set_value();
  repair.join();
  EXPECT_EQ(Txt(removal.get()), Txt(errs::BaseBusy));
  EXPECT_EQ(Txt(move.get()), Txt(errs::BaseBusy));
  b->ClearStatus(BASE_BUSY, NO_ONE);
  EXPECT_TRUE(Exists(dir_.path() + "p/p.p0"));
  ASSERT_FALSE(reg_->Connect("p", -1, ""));

  // Shutdown closes what is open, except under a running repair.
  ASSERT_FALSE(reg_->Add(Props("r", dir_.path() + "r")));
  ASSERT_FALSE(reg_->Connect("r", -1, ""));
  Must(*reg_, "r")->SetStatus(BASE_BUSY, NO_ONE);
  ASSERT_FALSE(reg_->Dispose());
  EXPECT_FALSE(engine_.Ops().isOpen(*b));
  EXPECT_TRUE(engine_.Ops().isOpen(*Must(*reg_, "r")));
}

TEST_F(BasesTest, AConnectWaitingForABaseLockLeavesTheRegistryFree) {
  ASSERT_FALSE(reg_->Add(Props("p", dir_.path() + "p")));
  ASSERT_FALSE(reg_->Add(Props("o", dir_.path() + "o")));
  BasePtr b = Must(*reg_, "p");
  for (bool repaired : {false, true}) {
    SCOPED_TRACE(repaired);
    // A run that took the base's lock and has not set bit 3 yet.
    b->Lock();
    auto open = std::async(std::launch::async, [&] { return reg_->Connect("p", -1, "tcp"); });
    EXPECT_EQ(open.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    // Meanwhile every other registry call is served.
    auto other = std::async(std::launch::async, [&] { return reg_->Connect("o", -1, "tcp"); });
    if (other.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      b->Unlock();  // lets both calls end before the failure is reported
      FAIL() << "the registry waited for the base's lock";
    }
    EXPECT_FALSE(other.get());
    EXPECT_TRUE(reg_->Get("o").ok());
    EXPECT_FALSE(reg_->Disconnect("o", -1));
    // The run sets bit 3 before it lets the lock go: the open is refused.
    if (repaired) b->SetStatus(BASE_BUSY, NO_ONE);
    b->Unlock();
    Error e = open.get();
    if (repaired) {
      EXPECT_TRUE(e.Is(errs::BaseBusy)) << Txt(e);
      EXPECT_EQ(b->GetConnectionsCount(), 0);
      b->ClearStatus(BASE_BUSY, NO_ONE);
    } else {
      EXPECT_FALSE(e) << Txt(e);
      EXPECT_FALSE(reg_->Disconnect("p", -1));
    }
  }
}

TEST_F(BasesTest, ADisconnectWaitingForABaseLockLeavesTheRegistryFree) {
  ASSERT_FALSE(reg_->Add(Props("p", dir_.path() + "p")));
  ASSERT_FALSE(reg_->Add(Props("o", dir_.path() + "o")));
  ASSERT_FALSE(reg_->Connect("p", -1, "tcp"));
  BasePtr b = Must(*reg_, "p");
  b->Lock();
  auto close = std::async(std::launch::async, [&] { return reg_->Disconnect("p", -1); });
  EXPECT_EQ(close.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  auto other = std::async(std::launch::async, [&] { return reg_->Connect("o", -1, "tcp"); });
  if (other.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    b->Unlock();
    FAIL() << "the registry waited for the base's lock";
  }
  EXPECT_FALSE(other.get());
  EXPECT_FALSE(reg_->Disconnect("o", -1));
  b->Unlock();
  EXPECT_FALSE(close.get());
  EXPECT_EQ(b->GetConnectionsCount(), 0);
  EXPECT_FALSE(engine_.Ops().isOpen(*b));
}

// The open of a base nobody held and the close after its last user do file
// I/O (a quick check, write-backs): meanwhile the registry serves every other
// base, and a removal or move of that base waits for it.
TEST_F(BasesTest, AnOpenOrCloseInFlightLeavesTheRegistryFree) {
  ASSERT_FALSE(reg_->Add(Props("p", dir_.path() + "p")));
  ASSERT_FALSE(reg_->Add(Props("o", dir_.path() + "o")));
  for (const bool opens : {true, false}) {
    SCOPED_TRACE(opens ? "open" : "close");
    std::promise<void> inside, release;
    std::shared_future<void> go = release.get_future().share();
    engine_.during = [&, go](BaseT& b, bool opening) {
      if (b.Name() != "p" || opening != opens) return;
      inside.set_value();
      go.wait();
    };
    auto slow = std::async(std::launch::async, [&] {
      return opens ? reg_->Connect("p", -1, "tcp") : reg_->Disconnect("p", -1);
    });
    inside.get_future().wait();
    auto other = std::async(std::launch::async, [&] {
      Error e = reg_->Connect("o", -1, "tcp");
      if (!e) e = reg_->Disconnect("o", -1);
      if (!e && !reg_->Get("p").ok()) e = errs::BaseNotFound;
      return e;
    });
    if (other.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      release.set_value();
      FAIL() << "the registry waited for the " << (opens ? "open" : "close");
    }
    EXPECT_FALSE(other.get());
    // A removal or move waits for the open or close in flight and answers
    // as after it (a client removing a base right after its last
    // disconnect is not refused).
    auto removal = std::async(std::launch::async, [&] { return reg_->Remove("p"); });
    EXPECT_EQ(removal.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    release.set_value();
    EXPECT_FALSE(slow.get());
    engine_.during = nullptr;
    if (opens) {
      EXPECT_EQ(Txt(removal.get()), Txt(errs::BaseInUsed));
      EXPECT_EQ(Txt(reg_->Move("p", "q", dir_.path() + "p")), Txt(errs::BaseCannotByMoved));
      EXPECT_TRUE(engine_.Ops().isOpen(*Must(*reg_, "p")));
    } else {
      EXPECT_FALSE(removal.get());
      EXPECT_FALSE(reg_->Get("p").ok());
    }
  }
  EXPECT_EQ(engine_.misuse, 0);
}

TEST_F(BasesTest, ConcurrentConnectsOpenAndCloseInPairs) {
  ASSERT_FALSE(reg_->Add(Props("c", dir_.path() + "c")));
  ASSERT_FALSE(reg_->Add(Props("d", dir_.path() + "d")));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const char* name = t % 2 ? "c" : "d";
      for (int i = 0; i < 200; ++i) {
        if (reg_->Connect(name, -1, "")) ++failures;
        if (i % 3 == 0) reg_->GetList();
        if (reg_->Disconnect(name, -1)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(engine_.misuse, 0);
  EXPECT_EQ(engine_.opens, engine_.closes);
  EXPECT_GE(engine_.opens, 2);
  for (const char* n : {"c", "d"}) {
    BasePtr b = Must(*reg_, n);
    EXPECT_EQ(b->GetConnectionsCount(), 0);
    EXPECT_FALSE(b->IsStatus(BASE_CONNECTED));
    EXPECT_FALSE(engine_.Ops().isOpen(*b));
  }
}

TEST_F(BasesTest, RemoveDeletesOnlyThisBasesFilesAndRecord) {
  const std::string f = dir_.path() + "f";
  ASSERT_FALSE(reg_->Add(Props("a", f)));
  for (const char* ext : {".p1", ".dmi", ".bmi", ".lock", ".srd", ".sbt", ".cdi"}) Touch(f + "/a" + ext);
  for (const char* other : {"a.b.p0", "a.pump.p0", "a.p01", "b.db"}) Touch(f + "/" + other);
  InsertDoc("grp/a", ValueMap{{"id", Value::Str("g1")}, {"baseName", Value::Str("a")}});

  ASSERT_FALSE(reg_->Connect("a", -1, ""));
  EXPECT_EQ(Txt(reg_->Remove("a")), Txt(errs::BaseInUsed));
  ASSERT_FALSE(reg_->Disconnect("a", -1));
  ASSERT_FALSE(reg_->Remove("a"));

  EXPECT_FALSE(reg_->Get("a").ok());
  for (const char* ext : {".p0", ".p1", ".dmi", ".bmi", ".lock", ".srd", ".sbt", ".cdi"}) EXPECT_FALSE(Exists(f + "/a" + ext)) << ext;
  for (const char* other : {"a.b.p0", "a.pump.p0", "a.p01", "b.db"}) EXPECT_TRUE(Exists(f + "/" + other)) << other;
  EXPECT_TRUE(Select("grp/a").error().Is(store::FolderNotFound));
  EXPECT_TRUE(Restart()->GetList().empty());
  EXPECT_EQ(Txt(reg_->Remove("a")), Txt(errs::BaseNotFound));
}

TEST_F(BasesTest, RemovingAMemoryBaseReleasesItsMemoryFile) {
  BasePropsT p = Props("m", dir_.path() + "m", "mem_fs");
  p.DbSize = "1mb";
  ASSERT_FALSE(reg_->Add(p));
  ASSERT_FALSE(reg_->Remove("m"));
  // A new base of that folder and name starts empty.
  EXPECT_FALSE(ReleaseMemoryFile(dir_.path() + "m", "m"));
}

TEST_F(BasesTest, MoveRenamesFilesMarkerRecordAndTagGroups) {
  const std::string f = dir_.path() + "f", g = dir_.path() + "g/h";
  ASSERT_FALSE(reg_->Add(Props("old", f)));
  for (const char* ext : {".p1", ".bmi", ".dmi", ".srd", ".lock", ".sbt", ".cdi"}) Touch(f + "/old" + ext);
  Touch(f + "/old.b.p0");
  InsertDoc("grp/old", ValueMap{{"id", Value::Str("g1")}, {"baseName", Value::Str("old")}, {"name", Value::Str("G")}});
  InsertDoc("grp/old/.g1", ValueMap{{"id", Value::Str("l5")}, {"baseName", Value::Str("old")}, {"seriesId", Value::Str("7")}});
  // Groups of an earlier base of the new name must not come back.
  InsertDoc("grp/new", ValueMap{{"id", Value::Str("g9")}, {"baseName", Value::Str("new")}});
  const std::string uid = Must(*reg_, "old")->Uid();

  ASSERT_FALSE(reg_->Move("old", "new", g + "/"));

  for (const char* ext : {".p0", ".p1", ".bmi", ".dmi", ".srd", ".lock", ".sbt", ".cdi"}) {
    EXPECT_TRUE(Exists(g + "/new" + ext)) << ext;
    EXPECT_FALSE(Exists(f + "/old" + ext)) << ext;
  }
  EXPECT_TRUE(Exists(f + "/old.b.p0"));
  EXPECT_FALSE(reg_->Get("old").ok());
  EXPECT_EQ(Must(*reg_, "new")->Path(), g);

  auto next = Restart();
  ASSERT_EQ(next->GetList().size(), 1u);
  BasePtr b = Must(*next, "new");
  EXPECT_EQ(b->Path(), g);
  EXPECT_EQ(b->Uid(), uid);
  EXPECT_TRUE(Select("grp/old").error().Is(store::FolderNotFound));
  Result<store::Recs> groups = Select("grp/new");
  ASSERT_TRUE(groups.ok());
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ((*groups)[0].Id, "g1");
  EXPECT_EQ((*groups)[0].Data->at("baseName"), Value::Str("new"));
  EXPECT_EQ((*groups)[0].Data->at("name"), Value::Str("G"));
  Result<store::Recs> refs = Select("grp/new/.g1");
  ASSERT_TRUE(refs.ok());
  ASSERT_EQ(refs->size(), 1u);
  EXPECT_EQ((*refs)[0].Data->at("baseName"), Value::Str("new"));
  EXPECT_EQ((*refs)[0].Data->at("seriesId"), Value::Str("7"));

  // Only the folder changes for an "fs" base; the name stays.
  ASSERT_FALSE(next->Add(Props("plain", f, "fs")));
  Touch(f + "/plain.bmi");
  ASSERT_FALSE(next->Move("plain", "plain", g));
  EXPECT_TRUE(Exists(g + "/plain.db"));
  EXPECT_TRUE(Exists(g + "/plain.bmi"));
  EXPECT_FALSE(Exists(f + "/plain.db"));
  EXPECT_EQ(Must(*next, "plain")->Path(), g);
}

TEST_F(BasesTest, MoveRefusesAndLeavesEverythingInPlace) {
  const std::string f = dir_.path() + "f";
  ASSERT_FALSE(reg_->Add(Props("a", f)));
  ASSERT_FALSE(reg_->Add(Props("b", f)));
  Touch(dir_.path() + "busy/c.p0");
  const auto before = Tree();

  struct Case {
    std::string from, to, path;
    const PrjError* want;
  };
  const Case cases[] = {
      {"a", "", f, &errs::IncorrectBaseName},
      {"a", ".", f, &errs::IncorrectBaseName},
      {"a", "..", f, &errs::IncorrectBaseName},
      {"a", "x/y", f, &errs::IncorrectBaseName},
      {"a", std::string("x\0y", 3), f, &errs::IncorrectBaseName},
      {"a", "x:y", f, &errs::IncorrectBaseName},
      {"a", "c", "/usr/lib", &errs::BaseInvalidPath},
      {"a", "c", "", &errs::BaseInvalidPath},
      {"a", "a", "", &errs::BaseInvalidPath},
      {"a", "b", f, &errs::BaseAlreadyExist},
      {"z", "y", f, &errs::BaseNotFound},
      {"a", "c", dir_.path() + "busy", &errs::BaseFilesAlreadyExist},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    EXPECT_EQ(Txt(reg_->Move(c.from, c.to, c.path)), Txt(*c.want));
  }
  ASSERT_FALSE(reg_->Connect("a", -1, ""));
  EXPECT_EQ(Txt(reg_->Move("a", "c", f)), Txt(errs::BaseCannotByMoved));
  ASSERT_FALSE(reg_->Disconnect("a", -1));
  EXPECT_EQ(Tree(), before);
  EXPECT_EQ(Must(*reg_, "a")->Name(), "a");
}

TEST_F(BasesTest, AFailedRenamePutsEveryFileBack) {
  const std::string f = dir_.path() + "f", g = dir_.path() + "g";
  ASSERT_FALSE(reg_->Add(Props("a", f)));
  for (const char* ext : {".p1", ".bmi", ".dmi", ".srd"}) Touch(f + "/a" + ext);
  const auto before = Tree();
  onRename_ = [](const std::string& from, const std::string&) { return from.ends_with(".dmi") ? EACCES : 0; };

  Error e = reg_->Move("a", "b", g);
  EXPECT_EQ(e.ErrnoValue(), EACCES) << e.Text();
  auto after = Tree();
  after.erase("g/");  // the new folder is made before the renames
  EXPECT_EQ(after, before);
  BasePtr b = Must(*reg_, "a");
  EXPECT_EQ(b->Path(), f);
  EXPECT_EQ(b->Name(), "a");
  EXPECT_EQ(Must(*Restart(), "a")->Path(), f);
}

TEST_F(BasesTest, MoveHoldsTheRegistryWhileFilesMove) {
  const std::string f = dir_.path() + "f", g = dir_.path() + "g";
  ASSERT_FALSE(reg_->Add(Props("a", f)));
  Touch(f + "/a.bmi");
  std::thread connect;
  onRename_ = [&](const std::string&, const std::string&) {
    if (!connect.joinable()) {
      // A Connect arriving now must wait for the whole move.
      connect = std::thread([&] { EXPECT_EQ(Txt(reg_->Connect("b", -1, "")), "no error"); });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
  };
  ASSERT_FALSE(reg_->Move("a", "b", g));
  connect.join();
  ASSERT_EQ(engine_.openedStems, std::vector<std::string>{g + "/b"});
  EXPECT_TRUE(Exists(g + "/b.p0"));
  EXPECT_TRUE(Exists(g + "/b.bmi"));
}

TEST_F(BasesTest, MovingAMemoryBaseTakesItsMemoryFileAlong) {
  BasePropsT p = Props("m", dir_.path() + "m", "mem_fs");
  p.DbSize = "1mb";
  ASSERT_FALSE(reg_->Add(p));
  ASSERT_FALSE(reg_->Move("m", "n", dir_.path() + "n"));
  EXPECT_FALSE(ReleaseMemoryFile(dir_.path() + "m", "m"));
  // The info block written at creation is still there under the new name.
  BaseInterface bi;
  bi.BlockSize = BlockSizeOf(200);
  bi.Path = dir_.path() + "n";
  bi.Name = "n";
  bi.FsType = "mem_fs";
  Result<std::shared_ptr<FS>> fs = bi.OpenFile();
  ASSERT_TRUE(fs.ok());
  InfoFields info;
  EXPECT_FALSE(GetInfoBlock(**fs, 200, info));
  EXPECT_EQ(info.Version, 3);
  ASSERT_FALSE(reg_->Remove("n"));
}

// --- the legacy file ---

constexpr const char* kLegacy = R"({"List": {
  "one": {"uid": "s7", "name": "one", "path": "/data/one", "data_size": 200, "status": 5, "fs_type": ""},
  "two": {"name": "two", "path": "/data/two", "fs_type": "fs", "looping": {"type": 2, "lt": "1d"},
          "transit_values": {"k": 1}}
}})";

TEST_F(BasesTest, TheLegacyFileIsImportedOnceAndDeleted) {
  Touch(dir_.path() + "bases.json", kLegacy);
  auto r = Restart();
  EXPECT_FALSE(Exists(dir_.path() + "bases.json"));
  ASSERT_EQ(r->GetList().size(), 2u);
  BasePtr one = Must(*r, "one");
  EXPECT_EQ(one->Uid(), "s7");
  EXPECT_EQ(one->FsType(), "fs_mp");
  EXPECT_EQ(one->GetStatus(), 0);
  BasePtr two = Must(*r, "two");
  EXPECT_EQ(two->FsType(), "fs");
  EXPECT_EQ(two->Looping().LifeTime, int64_t{86400} * 1'000'000'000);
  EXPECT_EQ(two->GetTransitValue("k").value(), Value::F64(1));
  EXPECT_FALSE(two->Uid().empty());

  // The next start loads them from the store.
  auto again = Restart();
  ASSERT_EQ(again->GetList().size(), 2u);
  EXPECT_EQ(Must(*again, "two")->Uid(), two->Uid());
  EXPECT_EQ(Must(*again, "one")->Props().Path, "/data/one");
}

TEST_F(BasesTest, AnImportStoppedHalfWayLosesNoBase) {
  Touch(dir_.path() + "bases.json", kLegacy);
  // A folder where the document of "two" goes makes its insert fail.
  ASSERT_EQ(::mkdir((dir_.path() + "cfg").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir_.path() + "cfg/bases").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir_.path() + "cfg/bases/two").c_str(), 0755), 0);
  OpenStore();
  BasesT failing(Options());
  EXPECT_TRUE(failing.Init());
  EXPECT_TRUE(Exists(dir_.path() + "bases.json"));

  ASSERT_EQ(::rmdir((dir_.path() + "cfg/bases/two").c_str()), 0);
  auto r = Restart();
  EXPECT_EQ(r->GetList().size(), 2u);
  EXPECT_FALSE(Exists(dir_.path() + "bases.json"));
  EXPECT_EQ(Restart()->GetList().size(), 2u);
}

TEST_F(BasesTest, StoredRecordsWithoutUidOrWithBadNames) {
  InsertDoc("bases", ValueMap{{"name", Value::Str("bare")}});
  InsertDoc("bases", ValueMap{{"name", Value::Str(".hidden")}});
  auto r = Restart();
  ASSERT_EQ(r->GetList().size(), 1u);
  const std::string uid = Must(*r, "bare")->Uid();
  ASSERT_GE(uid.size(), 2u);
  EXPECT_EQ(uid[0], 's');
  EXPECT_EQ(uid.find_first_not_of("0123456789", 1), std::string::npos);
  EXPECT_EQ(Must(*Restart(), "bare")->Uid(), uid);
}

// --- a move stopped as by a kill ---

// The real engine, and a move that ends after its step `stopAt_` (counted
// from 0) as if the process were killed there.
class MoveStopTest : public BasesTest {
 protected:
  BasesOptions Options() override {
    BasesOptions o = BasesTest::Options();
    o.engine = {};
    o.stopMove = [this](std::string_view step) {
      if (steps_++ != stopAt_) return false;
      stoppedAt_ = std::string(step);
      return true;
    };
    return o;
  }
  // Every file of the folder whose name begins with the base's name and a
  // point.
  static std::set<std::string> FilesOf(const std::string& folder, const std::string& name) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
      const std::string f = e.path().filename().string();
      if (f.starts_with(name + ".")) out.insert(f.substr(name.size()));
    }
    return out;
  }

  int stopAt_ = -1, steps_ = 0;
  std::string stoppedAt_;
};

TEST_F(MoveStopTest, AStopAtAnyStepLeavesOneBaseThatReadsEveryRow) {
  struct Case {
    const char* fs;
    bool rename, relocate;
  };
  const Case cases[] = {{"fs", true, false}, {"fs_mp", true, true}, {"fs_mp", false, true}, {"fs", true, true}};
  const std::string f = dir_.path() + "f", g = dir_.path() + "g";
  int n = 0;
  for (const Case& c : cases) {
    for (stopAt_ = 0;; ++stopAt_) {
      const std::string from = "a" + std::to_string(n++), to = c.rename ? from + "x" : from;
      const std::string dest = c.relocate ? g : f;
      SCOPED_TRACE(std::string(c.fs) + " " + from + " -> " + dest + "/" + to + ", stop " + std::to_string(stopAt_));
      ASSERT_FALSE(reg_->Add(Props(from, f, c.fs)));
      AddSeries(from, {1});
      AddRows(from, 1, 1000, 10, 250);  // a written block and a write block
      const auto rows = Rows(from, 1);
      ASSERT_EQ(rows.size(), 250u);
      Touch(f + "/" + from + ".lock", "");  // left by an unclean stop: moves too
      InsertDoc("grp/" + from, ValueMap{{"id", Value::Str("g1")}, {"baseName", Value::Str(from)}});
      const std::set<std::string> files = FilesOf(f, from);
      ASSERT_TRUE(files.contains(".bmi"));

      steps_ = 0;
      stoppedAt_.clear();
      const Error e = reg_->Move(from, to, dest);
      const bool stopped = !stoppedAt_.empty();
      if (!stopped) {
        EXPECT_FALSE(e) << e.Text();
      }
      SCOPED_TRACE("stopped after: " + stoppedAt_);
      reg_ = Restart();
      EXPECT_FALSE(Exists(dir_.path() + "bases.move"));

      // One record, under the old name and folder or under the new, whose
      // files are all there and alone.
      std::vector<BasePtr> list = reg_->GetList();
      ASSERT_EQ(list.size(), 1u);
      const std::string name = list[0]->Name(), folder = list[0]->Path();
      const bool moved = name == to && folder == dest;
      ASSERT_TRUE(moved || (name == from && folder == f)) << name << " in " << folder;
      if (!stopped) {
        EXPECT_TRUE(moved);
      }
      EXPECT_EQ(FilesOf(folder, name), files);
      if (c.rename) {
        EXPECT_TRUE(FilesOf(f, moved ? from : to).empty());
        EXPECT_TRUE(FilesOf(g, moved ? from : to).empty());
      }
      if (c.relocate) {
        EXPECT_TRUE(FilesOf(moved ? f : g, name).empty());
      }
      Result<store::Recs> groups = Select("grp/" + name);
      ASSERT_TRUE(groups.ok()) << groups.error().Text();
      EXPECT_EQ(groups->size(), 1u);
      if (c.rename) {
        EXPECT_TRUE(Select("grp/" + (moved ? from : to)).error().Is(store::FolderNotFound));
      }
      ::unlink((folder + "/" + name + ".lock").c_str());
      EXPECT_EQ(Rows(name, 1), rows);
      std::set<std::string> closed = files;
      closed.erase(".lock");
      EXPECT_EQ(FilesOf(folder, name), closed);
      ASSERT_FALSE(reg_->Remove(name));
      if (HasFailure() || !stopped) break;
    }
    if (HasFailure()) return;
  }
}

// --- side files that are not files ---

// A FIFO never answers a read: the open must not wait on one.
TEST_F(MoveStopTest, AFifoInPlaceOfASideFileNeverHoldsTheOpen) {
  const std::string f = dir_.path() + "f";
  int n = 0;
  for (const char* ext : {".cdi", ".bmi", ".dmi", ".srd", ".lock", ".sbt"}) {
    const std::string name = "p" + std::to_string(n++);
    SCOPED_TRACE(ext);
    ASSERT_FALSE(reg_->Add(Props(name, f, "fs")));
    AddSeries(name, {1});
    AddRows(name, 1, 1000, 10, 250);
    const std::string side = f + "/" + name + ext;
    ::unlink(side.c_str());
    ASSERT_EQ(::mkfifo(side.c_str(), 0644), 0) << side;

    const Error e = reg_->Connect(name, -1, "test");
    if (e) {
      // Refused as damage or with its reason, and the next open again.
      EXPECT_TRUE(e.Is(errs::BaseCorrupted) || e.Text().find("not a regular file") != std::string::npos) << e.Text();
      EXPECT_TRUE(reg_->Connect(name, -1, "test"));
    } else {
      std::vector<SeriesPtr> series = Base(name)->Db()->AllSeries();
      EXPECT_TRUE(std::any_of(series.begin(), series.end(), [](const SeriesPtr& s) { return s->Id == 1; }));
      ASSERT_FALSE(reg_->Disconnect(name, -1));
      EXPECT_EQ(Rows(name, 1).size(), 250u);
    }
    // The other bases are not held up.
    const std::string other = "o" + std::to_string(n);
    ASSERT_FALSE(reg_->Add(Props(other, f, "fs")));
    AddSeries(other, {1});
  }
}

// --- the real engine ---

TEST_F(BasesTest, TheRealEngineOpensAtConnectAndClosesAtTheLastDisconnect) {
  BasesOptions o = Options();
  o.engine = {};
  BasesT real(o);
  ASSERT_FALSE(real.Init());
  const std::string f = dir_.path() + "q";
  ASSERT_FALSE(real.Add(Props("q", f, "fs")));
  BasePtr b = Must(real, "q");

  ASSERT_FALSE(real.Connect("q", -1, "test"));
  ASSERT_FALSE(real.Connect("q", -1, "test"));
  EXPECT_TRUE(b->IsOpen());
  EXPECT_TRUE(Exists(f + "/q.lock"));
  ASSERT_FALSE(real.Disconnect("q", -1));
  EXPECT_TRUE(b->IsOpen());
  ASSERT_FALSE(real.Disconnect("q", -1));
  EXPECT_FALSE(b->IsOpen());
  EXPECT_EQ(b->Db(), nullptr);
  EXPECT_FALSE(Exists(f + "/q.lock"));
  ASSERT_FALSE(real.Remove("q"));
  EXPECT_FALSE(Exists(f + "/q.db"));
}

}  // namespace
}  // namespace vel::engine
