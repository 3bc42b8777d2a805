#pragma once
// Test fixture of the tag groups, tasks, runs and schedules: a registry of
// bases with the real engine over a store in a scratch folder, a manual
// event hub whose events are kept as JSON texts, and bases with series and
// rows made straight through the engine.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/convert.h"
#include "common/endian.h"
#include "common/event_hub.h"
#include "common/file_util.h"
#include "common/json_writer.h"
#include "common/value.h"
#include "engine/bases.h"
#include "engine/file/block_layout.h"
#include "engine/quillbase.h"
#include "engine/series/rec.h"
#include "engine/series/series.h"
#include "server/server_testing.h"
#include "server/task_item.h"
#include "store/project.h"
#include "support/scratch.h"

namespace vel::server::testing {

inline constexpr int64_t kNsPerMs = 1'000'000;
inline constexpr engine::Quality kGood{0, 0, 0, 192};

class ObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedMain_ = MainPath;
    savedCfg_ = Cfg;
    MainPath = dir_.path();
    dbPath_ = dir_.path() + "db";
    ASSERT_FALSE(WriteFileAtomic(dir_.path() + "config.db.json", R"({"db_path": ")" + dbPath_ + R"("})", 0644));
    ASSERT_TRUE(NewOptions(dir_.path() + "config.db.json").ok());
    ASSERT_FALSE(store::Prj.OpenWithKey(dir_.path() + "cfg/main.cfg", std::string(32, 'k')));
    hub_.Attach([this](const std::vector<EventT>& list, bool) {
      for (const EventT& e : list) {
        if (e.Type == event::BaseStatus) continue;
        JsonWriter w;
        WriteJson(w, e);
        events_.push_back(w.Take());
      }
    });
    engine::BasesOptions o;
    o.hub = &hub_;
    o.freeDisk = [](const std::string&) { return uint64_t{1} << 42; };
    o.freeMemory = [] { return uint64_t{1} << 30; };
    reg_ = std::make_unique<engine::BasesT>(std::move(o));
    ASSERT_FALSE(reg_->Init());
  }
  void TearDown() override {
    (void)reg_->Dispose();
    reg_.reset();
    store::Prj.DB.reset();
    store::Prj.Opened = false;
    MainPath = savedMain_;
    Cfg = savedCfg_;
  }

  store::VellumT* Db() { return store::Prj.DB.get(); }
  // The runs' environment over this registry and hub, at the given clock,
  // with a short wait of paused workers.
  std::shared_ptr<RunEnvT> RunEnv(std::function<int64_t()> nowMs) {
    auto env = std::make_shared<RunEnvT>();
    env->bases = reg_.get();
    env->hub = &hub_;
    env->nowMs = std::move(nowMs);
    env->worker.pauseWait = std::chrono::milliseconds(20);
    return env;
  }
  std::vector<std::string> Events() {
    while (hub_.DeliverIfDue()) {
    }
    return std::move(events_);
  }
  engine::BasePtr Base(const std::string& name) {
    Result<engine::BasePtr> b = reg_->Get(name);
    return b.ok() ? *b : nullptr;
  }
  int64_t Users(const std::string& name) { return Base(name)->GetConnectionsCount(); }

  // A small "fs" base below db_path.
  void MakeBase(const std::string& name, int64_t dataSize = 200) {
    engine::BasePropsT p;
    p.Name = name;
    p.FsType = "fs";
    p.DbSize = "64mb";
    p.DataSize = dataSize;
    ASSERT_FALSE(reg_->Add(p));
  }
  // Series of type LINT (ns times) with their storage, on a base held for
  // the call.
  void AddSeries(const std::string& base, std::initializer_list<int64_t> ids, int64_t viewTimeMod = 0) {
    ASSERT_FALSE(reg_->Connect(base, -1, "test"));
    auto q = Base(base)->Db();
    for (int64_t id : ids) {
      engine::SeriesT s;
      s.Id = id;
      s.Name = "s" + std::to_string(id);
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
    auto q = Base(base)->Db();
    for (int64_t k = 0; k < n; ++k) ASSERT_TRUE(q->Add(id, first + k * step, Value::I64(k), kGood).ok());
    ASSERT_FALSE(reg_->Disconnect(base, -1));
  }

  // Every row of a series as (time, value), up to 10 000.
  std::vector<std::pair<int64_t, int64_t>> Rows(const std::string& base, int64_t id) {
    std::vector<std::pair<int64_t, int64_t>> got;
    EXPECT_FALSE(reg_->Connect(base, -1, "test"));
    auto q = Base(base)->Db();
    engine::RecWitchCP out;
    Error e = q->GetRange(id, {.min = engine::kMinTime + 1}, {}, out);
    EXPECT_FALSE(e) << e.Text();
    if (out.Recs)
      for (const engine::RecT& r : *out.Recs) {
        const Raw8* raw = r.Value.If<Raw8>();
        got.emplace_back(r.Time, raw ? static_cast<int64_t>(LoadBE64(raw->data())) : -1);
      }
    EXPECT_FALSE(reg_->Disconnect(base, -1));
    return got;
  }

  vel::testing::ScratchDir dir_;
  std::string dbPath_;
  std::string savedMain_;
  CfgT* savedCfg_ = nullptr;
  EventSystemT hub_{[] {
    EventHubOptions o;
    o.batchDelay = std::chrono::milliseconds(0);
    o.manual = true;
    return o;
  }()};
  std::vector<std::string> events_;
  std::unique_ptr<engine::BasesT> reg_;
};

// Bytes of the legacy task and schedule files, written field by field.
class LegacyBytes {
 public:
  LegacyBytes& Int(int64_t v) {
    for (int i = 7; i >= 0; --i) b_.push_back(static_cast<char>(static_cast<uint64_t>(v) >> (8 * i)));
    return *this;
  }
  LegacyBytes& Text(const std::string& t) {
    Len(static_cast<uint32_t>(t.size()));
    b_ += t;
    return *this;
  }
  LegacyBytes& Byte(uint8_t v) {
    b_.push_back(static_cast<char>(v));
    return *this;
  }
  // A map of text, integer and float values: count, then key, tag, value.
  LegacyBytes& Map(const std::vector<std::pair<std::string, Value>>& m) {
    Int(static_cast<int64_t>(m.size()));
    for (const auto& [k, v] : m) {
      Text(k);
      if (const auto* t = v.If<std::string>()) {
        Int(0).Text(*t);
      } else if (const auto* i = v.If<int64_t>()) {
        Int(1).Int(*i);
      } else if (const auto* d = v.If<double>()) {
        uint64_t bits;
        std::memcpy(&bits, d, 8);
        Int(2).Int(static_cast<int64_t>(bits));
      }
    }
    return *this;
  }
  // The frame: an ignored byte, the payload's length, the payload.
  std::string Frame() const {
    LegacyBytes f;
    f.Byte(0x2a).Len(static_cast<uint32_t>(b_.size()));
    return f.b_ + b_;
  }
  const std::string& Payload() const { return b_; }

 private:
  LegacyBytes& Len(uint32_t n) {
    for (int i = 3; i >= 0; --i) b_.push_back(static_cast<char>(n >> (8 * i)));
    return *this;
  }
  std::string b_;
};

inline std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
inline bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

}  // namespace vel::server::testing
