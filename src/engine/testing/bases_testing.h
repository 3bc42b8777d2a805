#pragma once
// Test fixtures of a main folder and of a registry of bases over it: the
// process's MainPath and Cfg moved to a scratch main folder (db_path below
// it) with the project store opened there, a registry with the real engine
// (or the options a test gives) and a manual event hub, and bases with
// series and rows made straight through the engine. The protocol layers'
// fixtures build on these and add only their own parts.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/config.h"
#include "common/convert.h"
#include "common/endian.h"
#include "common/event_hub.h"
#include "common/file_util.h"
#include "common/json_writer.h"
#include "common/value.h"
#include "engine/base/quillbase.h"
#include "engine/file/block_layout.h"
#include "engine/registry/bases.h"
#include "engine/series/rec.h"
#include "engine/series/series.h"
#include "engine/testing/quillbase_reads_testing.h"
#include "store/project.h"
#include "support/scratch.h"

namespace vel::engine::testing {

inline constexpr Quality kGood{0, 0, 0, 192};

// The store key the fixtures open their stores with.
inline const std::string kStoreKey(32, 'k');

// MainPath and Cfg moved to a main folder and the project store opened
// there; Restore (or the destructor) puts both back and closes the store.
class ScopedMainFolder {
 public:
  ScopedMainFolder() = default;
  ScopedMainFolder(const ScopedMainFolder&) = delete;
  ScopedMainFolder& operator=(const ScopedMainFolder&) = delete;
  ~ScopedMainFolder() { Restore(); }

  // Loads main + "config.db.json" (written first, naming dbPath as the
  // db_path, when dbPath is not empty) and opens main + "cfg/main.cfg" with
  // the key.
  void Open(const std::string& main, const std::string& dbPath, const std::string& key = kStoreKey) {
    savedMain_ = MainPath;
    savedCfg_ = Cfg;
    moved_ = true;
    MainPath = main;
    key_ = key;
    if (!dbPath.empty()) {
      ASSERT_FALSE(WriteFileAtomic(main + "config.db.json", R"({"db_path": ")" + dbPath + R"("})", 0644));
    }
    ASSERT_TRUE(NewOptions(main + "config.db.json").ok());
    OpenStore();
  }
  // The store opened again from disk, as the next start of the server.
  void OpenStore() {
    store::Prj.DB.reset();
    ASSERT_FALSE(store::Prj.OpenWithKey(MainPath + "cfg/main.cfg", key_));
  }
  // The surroundings of a registry over this main folder: the settings
  // loaded, the folder and the store.
  static EngineEnv Env() {
    return EngineEnv{
        .settings = [] { return static_cast<const CfgT*>(Cfg); }, .mainPath = MainPath, .store = &store::Prj};
  }
  void Restore() {
    if (!moved_) return;
    moved_ = false;
    store::Prj.DB.reset();
    store::Prj.Opened = false;
    MainPath = savedMain_;
    Cfg = savedCfg_;
  }

 private:
  bool moved_ = false;
  std::string key_;
  std::string savedMain_;
  CfgT* savedCfg_ = nullptr;
};

inline EventHubOptions ManualHub() {
  EventHubOptions o;
  o.batchDelay = std::chrono::milliseconds(0);
  o.manual = true;
  return o;
}

// A scratch main folder for one test, db_path its "db" folder.
class MainFolderTest : public ::testing::Test {
 protected:
  explicit MainFolderTest(const std::string& name = "") : dir_(name) {}
  void SetUp() override { main_.Open(dir_.path(), dbPath_); }
  void TearDown() override { main_.Restore(); }

  vel::testing::ScratchDir dir_;
  std::string dbPath_ = dir_.path() + "db";
  ScopedMainFolder main_;
};

// A registry of bases over the main folder, with the real engine unless
// Options says otherwise, the manual hub of every event, and helpers that
// make bases, series and rows through the registry and the engine.
class BasesTestBase : public MainFolderTest {
 protected:
  void SetUp() override {
    MainFolderTest::SetUp();
    if (HasFatalFailure()) return;
    reg_ = std::make_unique<BasesT>(Options());
    ASSERT_FALSE(reg_->Init());
  }
  void TearDown() override {
    if (reg_) (void)reg_->Dispose();
    reg_.reset();
    MainFolderTest::TearDown();
  }
  // The registry's options: this hub, room enough on disk and in memory.
  virtual BasesOptions Options() {
    BasesOptions o;
    o.env = MainEnv();
    o.freeDisk = [](const std::string&) { return uint64_t{1} << 42; };
    o.freeMemory = [] { return uint64_t{1} << 30; };
    return o;
  }

  // Keeps every event but the registry's own status events as its JSON
  // text, for Events.
  void KeepEvents() {
    hub_.Attach([this](const std::vector<EventT>& list, bool) {
      for (const EventT& e : list) {
        if (e.Type == event::BaseStatus) continue;
        JsonWriter w;
        WriteJson(w, e);
        events_.push_back(w.Take());
      }
    });
  }
  // The events kept since the last call, as {"type":..,"event":..} texts.
  std::vector<std::string> Events() {
    while (hub_.DeliverIfDue()) {
    }
    return std::move(events_);
  }

  // The surroundings of the main folder's registry: its settings, folder,
  // store and this hub.
  EngineEnv MainEnv() {
    EngineEnv env = ScopedMainFolder::Env();
    env.hub = &hub_;
    return env;
  }

  BasePtr Base(const std::string& name) {
    Result<BasePtr> b = reg_->Get(name);
    return b.ok() ? *b : nullptr;
  }
  int64_t Users(const std::string& name) { return Base(name)->GetConnectionsCount(); }

  // A small "fs" base below db_path.
  void MakeBase(const std::string& name, int64_t dataSize = 200, const std::string& dbSize = "64mb") {
    BasePropsT p;
    p.Name = name;
    p.FsType = "fs";
    p.DbSize = dbSize;
    p.DataSize = dataSize;
    ASSERT_FALSE(reg_->Add(p));
  }
  // Holds the base open as another client would.
  std::shared_ptr<Quillbase> Hold(const std::string& name) {
    EXPECT_FALSE(reg_->Connect(name, -1, "other"));
    return QuillbaseOf(*Base(name));
  }
  void Release(const std::string& name) { EXPECT_FALSE(reg_->Disconnect(name, -1)); }

  // Series of type LINT (ns times) with their storage, on a base held for
  // the call.
  void AddSeries(const std::string& base, std::initializer_list<int64_t> ids, int64_t viewTimeMod = 0) {
    ASSERT_FALSE(reg_->Connect(base, -1, "test"));
    auto q = QuillbaseOf(*Base(base));
    for (int64_t id : ids) {
      SeriesT s;
      s.Id = id;
      s.Name = "s";  // appended: GCC 12 reports a false -Wrestrict for "s" + text
      s.Name += std::to_string(id);
      s.Type = karo::LINT;
      s.ViewTimeMod = viewTimeMod;
      s.Looping.Type = LoopNone;
      ASSERT_FALSE(q->CreateSeries(s));
    }
    ASSERT_FALSE(reg_->Disconnect(base, -1));
  }
  // Rows at times first, first + step, ... (n of them), value = index.
  void AddRows(const std::string& base, int64_t id, int64_t first, int64_t step, int64_t n) {
    ASSERT_FALSE(reg_->Connect(base, -1, "test"));
    auto q = QuillbaseOf(*Base(base));
    for (int64_t k = 0; k < n; ++k) ASSERT_TRUE(q->Add(id, first + k * step, Value::I64(k), kGood).ok());
    ASSERT_FALSE(reg_->Disconnect(base, -1));
  }
  // Every row of a series as (time, value), up to 10 000.
  std::vector<std::pair<int64_t, int64_t>> Rows(const std::string& base, int64_t id) {
    std::vector<std::pair<int64_t, int64_t>> got;
    EXPECT_FALSE(reg_->Connect(base, -1, "test"));
    auto q = QuillbaseOf(*Base(base));
    RecWitchCP out;
    Error e = GetRange(*q, id, {.min = kMinTime + 1}, {}, out);
    EXPECT_FALSE(e) << e.Text();
    if (out.Recs)
      for (const RecT& r : *out.Recs) {
        const Raw8* raw = r.Value.If<Raw8>();
        got.emplace_back(r.Time, raw ? static_cast<int64_t>(LoadBE64(raw->data())) : -1);
      }
    EXPECT_FALSE(reg_->Disconnect(base, -1));
    return got;
  }

  EventSystemT hub_{ManualHub()};
  std::vector<std::string> events_;
  std::unique_ptr<BasesT> reg_;
};

}  // namespace vel::engine::testing
