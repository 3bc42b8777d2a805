#pragma once
// Test fixture of the base and series commands: a registry of bases with the
// real engine over a store in a scratch folder, a manual event hub whose
// events are kept as JSON texts, and a handler call over a ConnPair.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/config.h"
#include "common/endian.h"
#include "common/event_hub.h"
#include "common/file_util.h"
#include "common/json_writer.h"
#include "common/tide_buf.h"
#include "engine/bases.h"
#include "engine/quillbase.h"
#include "store/project.h"
#include "support/scratch.h"
#include "tcp/admin_deps.h"
#include "tcp/conn_testing.h"
#include "tcp/users_testing.h"  // ErrorReply

namespace vel::tcp::testing {

using Handler = Error (*)(ConnT&);

inline const std::vector<uint8_t> kAck{0};

class AdminTest : public ::testing::Test {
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
        if (e.Type == event::BaseStatus) continue;  // the registry's own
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
    SetAdminDeps({reg_.get(), &hub_});
  }
  void TearDown() override {
    (void)reg_->Dispose();
    reg_.reset();
    SetAdminDeps({});
    store::Prj.DB.reset();
    store::Prj.Opened = false;
    MainPath = savedMain_;
    Cfg = savedCfg_;
  }
  // Runs a handler on one request packet (or on the code byte alone) and
  // gives what it wrote; the handler reports no error.
  std::vector<uint8_t> Call(Handler h, const Req& req) {
    ConnPair p;
    p.SendPacket(req.b);
    EXPECT_FALSE(h(*p.conn));
    return p.Received();
  }
  std::vector<uint8_t> CallBare(Handler h) {
    ConnPair p;
    EXPECT_FALSE(h(*p.conn));
    return p.Received();
  }
  // The payload of a data reply (a failure when the reply is none).
  static std::vector<uint8_t> Payload(const std::vector<uint8_t>& reply) {
    if (reply.size() < 5 || reply[0] != 0 || LoadBE32(reply.data() + 1) != reply.size() - 5) {
      ADD_FAILURE() << "not a data reply of " << reply.size() << " bytes";
      return {};
    }
    return std::vector<uint8_t>(reply.begin() + 5, reply.end());
  }
  // What read(rd) decodes from a data reply's payload, which it must take
  // up whole (bytes left over are a failure).
  template <class Read>
  static auto ReadOne(const std::vector<uint8_t>& reply, Read read) {
    const std::vector<uint8_t> p = Payload(reply);
    TideBufT rd(p);
    auto r = read(rd);
    EXPECT_EQ(rd.Remaining(), 0u);
    return r;
  }
  // The change events delivered since the last call, as {"type":..,"event":..}
  // texts.
  std::vector<std::string> Events() {
    hub_.DeliverIfDue();
    return std::move(events_);
  }

  engine::BasePtr Base(const std::string& name) {
    Result<engine::BasePtr> b = reg_->Get(name);
    return b.ok() ? *b : nullptr;
  }
  // A base made straight in the registry: a small "fs" base below db_path.
  void MakeBase(const std::string& name) {
    engine::BasePropsT p;
    p.Name = name;
    p.FsType = "fs";
    p.DbSize = "10mb";
    ASSERT_FALSE(reg_->Add(p));
  }
  // Holds the base open as another client would.
  std::shared_ptr<engine::Quillbase> Hold(const std::string& name) {
    EXPECT_FALSE(reg_->Connect(name, -1, "other"));
    return Base(name)->Db();
  }
  void Release(const std::string& name) { EXPECT_FALSE(reg_->Disconnect(name, -1)); }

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

}  // namespace vel::tcp::testing
