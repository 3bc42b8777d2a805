// The server's tasks and schedules as a real process: the legacy files
// imported at start-up and the due schedule run by the scheduler; a task
// left running at the last stop comes back idle.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "common/config.h"
#include "common/convert.h"
#include "engine/bases.h"
#include "engine/quillbase.h"
#include "process/installation.h"
#include "process/server_process.h"
#include "server/start.h"
#include "store/project.h"

namespace vel {
namespace {

using testing::Installation;
using testing::ReadFile;

int64_t SizeOf(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// Bytes of the legacy files, field by field.
struct Bytes {
  std::string b;
  Bytes& Int(int64_t v) {
    for (int i = 7; i >= 0; --i) b.push_back(static_cast<char>(static_cast<uint64_t>(v) >> (8 * i)));
    return *this;
  }
  Bytes& Len(uint32_t n) {
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<char>(n >> (8 * i)));
    return *this;
  }
  Bytes& Text(const std::string& t) {
    Len(static_cast<uint32_t>(t.size()));
    b += t;
    return *this;
  }
  Bytes& TextEntry(const std::string& k, const std::string& v) { return Text(k).Int(0).Text(v); }
  std::string Frame() const {
    Bytes f;
    f.b.push_back(1);
    f.Len(static_cast<uint32_t>(b.size()));
    return f.b + b;
  }
};

class ObjectsProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    inst_.Config("{" + inst_.PortField() + R"(, "db_path": ")" + inst_.main + R"(db"})");
  }
  // A base "plant" with series 1 holding n rows, made by the engine before
  // the server starts.
  void MakeBase(int64_t n) {
    const std::string savedMain = MainPath;
    CfgT* savedCfg = Cfg;
    MainPath = inst_.main;
    ASSERT_TRUE(NewOptions(inst_.main + "config.db.json").ok());
    ASSERT_FALSE(store::Prj.OpenWithKey(inst_.main + "cfg/main.cfg", server::testing::kTestUdlKey));
    {
      engine::BasesOptions o;
      o.freeDisk = [](const std::string&) { return uint64_t{1} << 42; };
      engine::BasesT reg(std::move(o));
      ASSERT_FALSE(reg.Init());
      engine::BasePropsT p;
      p.Name = "plant";
      p.FsType = "fs";
      p.DbSize = "64mb";
      ASSERT_FALSE(reg.Add(p));
      ASSERT_FALSE(reg.Connect("plant", -1, "test"));
      auto q = (*reg.Get("plant"))->Db();
      engine::SeriesT s;
      s.Id = 1;
      s.Name = "flow";
      s.Type = karo::LINT;
      s.Looping.Type = LoopNone;
      ASSERT_FALSE(q->Series().Add(s));
      for (int64_t k = 0; k < n; ++k)
        ASSERT_TRUE(q->Add(1, (1'700'000'000 + k) * 1'000'000'000LL, Value::I64(k), {0, 0, 0, 192}).ok());
      q.reset();
      ASSERT_FALSE(reg.Disconnect("plant", -1));
      (void)reg.Dispose();
    }
    store::Prj.DB.reset();
    store::Prj.Opened = false;
    MainPath = savedMain;
    Cfg = savedCfg;
  }

  Installation inst_;
};

TEST_F(ObjectsProcess, LegacyFilesAreImportedAndTheDueScheduleRuns) {
  MakeBase(1000);
  Bytes tasks;
  tasks.Int(1).Int(3).Text("nightly").Text("all of plant").Int(0).Int(0).Int(0).Int(0);
  tasks.Int(4)
      .TextEntry("baseName", "plant")
      .TextEntry("backupName", "nightly.vbk")
      .TextEntry("backupPath", inst_.main + "bk")
      .TextEntry("series", "*");
  Bytes schedules;
  schedules.Int(1).Int(0).Text("every day").Text("").Int(3);
  schedules.b.push_back(1);
  schedules.Int(1).Int(0).Text("24h").Int(0).Int(0).Text("");
  server::testing::WriteFile(inst_.main + "db.tl", tasks.Frame());
  server::testing::WriteFile(inst_.main + "db.sl", schedules.Frame());

  auto p = inst_.Start();
  ASSERT_TRUE(p->WaitForOutput(server::StartLine())) << p->Out() << p->Err();
  const std::string file = inst_.main + "bk/nightly.vbk";
  // 1000 records of 20 bytes and the file's heads.
  for (int i = 0; i < 6000 && SizeOf(file) < 20'000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(SizeOf(file), 20'000) << p->Out();
  EXPECT_EQ(SizeOf(inst_.main + "db.tl"), -1);
  EXPECT_EQ(SizeOf(inst_.main + "db.sl"), -1);
  p->Send(SIGTERM);
  ASSERT_EQ(p->Wait(), 0) << p->Out() << p->Err();
  EXPECT_NE(p->Out().find("normal exit"), std::string::npos);
  EXPECT_EQ(p->Out().find("ERROR: "), std::string::npos) << p->Out();

  EXPECT_NE(ReadFile(inst_.main + "cfg/tasks/3").find("\"nightly\""), std::string::npos);
  // The scheduler saved the start.
  const std::string sched = ReadFile(inst_.main + "cfg/schedules/0");
  EXPECT_NE(sched.find("\"every day\""), std::string::npos) << sched;
  EXPECT_EQ(sched.find("\"lastTime\": 0"), std::string::npos) << sched;
}

TEST_F(ObjectsProcess, TaskStoredRunningComesBackIdle) {
  std::filesystem::create_directories(inst_.main + "cfg/tasks");
  server::testing::WriteFile(inst_.main + "cfg/tasks/5",
                             R"({"id": 5, "name": "t", "comment": "", "lastStart": 0, "state": 1, "typ": 0,)"
                             R"( "parameters": {}})");
  auto p = inst_.Start();
  ASSERT_TRUE(p->WaitForOutput(server::StartLine())) << p->Out() << p->Err();
  EXPECT_TRUE(p->WaitForOutput("task 5 was left running at the last stop: set to idle")) << p->Out();
  p->Send(SIGTERM);
  ASSERT_EQ(p->Wait(), 0) << p->Out() << p->Err();
}

}  // namespace
}  // namespace vel
