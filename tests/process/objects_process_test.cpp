// The server's tasks and schedules as a real process: the legacy files
// imported at start-up and the due schedule run by the scheduler; a task
// left running at the last stop comes back idle.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "process/installation.h"
#include "process/prepared_base.h"
#include "process/server_process.h"
#include "server/process/start.h"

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
  // A base "plant" with series 1 holding n rows, made before the server
  // starts.
  void MakeBase(int64_t n) { testing::PrepareBases(inst_, {{"plant", n}}); }

  // "db.tl" with one backup task of every series of "plant" into main/bk,
  // and "db.sl" with one enabled repeat schedule of it, due since 1970.
  void WriteLegacyFiles(int64_t taskId, const std::string& task, const std::string& file,
                        const std::string& schedule, const std::string& interval) {
    Bytes tasks;
    tasks.Int(1).Int(taskId).Text(task).Text("all of plant").Int(0).Int(0).Int(0).Int(0);
    tasks.Int(4)
        .TextEntry("baseName", "plant")
        .TextEntry("backupName", file)
        .TextEntry("backupPath", inst_.main + "bk")
        .TextEntry("series", "*");
    Bytes schedules;
    schedules.Int(1).Int(0).Text(schedule).Text("").Int(taskId);
    schedules.b.push_back(1);
    schedules.Int(1).Int(0).Text(interval).Int(0).Int(0).Text("");
    server::testing::WriteFile(inst_.main + "db.tl", tasks.Frame());
    server::testing::WriteFile(inst_.main + "db.sl", schedules.Frame());
  }

  Installation inst_;
};

TEST_F(ObjectsProcess, LegacyFilesAreImportedAndTheDueScheduleRuns) {
  MakeBase(1000);
  WriteLegacyFiles(3, "nightly", "nightly.vbk", "every day", "24h");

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

TEST_F(ObjectsProcess, AStopDuringABackupEndsTheRunBeforeTheBasesClose) {
  MakeBase(200'000);
  WriteLegacyFiles(0, "big", "big.vbk", "now", "1h");
  auto p = inst_.Start();
  ASSERT_TRUE(p->WaitForOutput(server::StartLine())) << p->Out() << p->Err();
  const std::string file = inst_.main + "bk/big.vbk";
  for (int i = 0; i < 6000 && SizeOf(file) <= 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  p->Send(SIGTERM);
  ASSERT_EQ(p->Wait(), 0) << p->Out() << p->Err();
  const std::string out = p->Out();
  EXPECT_NE(out.find("normal exit"), std::string::npos) << out;
  EXPECT_EQ(out.find("ERROR: "), std::string::npos) << out;
  // The base was closed cleanly: no open marker is left.
  EXPECT_EQ(SizeOf(inst_.main + "db/plant/plant.lock"), -1);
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
