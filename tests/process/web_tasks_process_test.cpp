// Backup and restore tasks and their schedules over the web interface,
// against the real server process: a backup made and started over the web
// read back into a second base by a restore, pause, resume and stop of a
// run with its task-status events (and an update while paused), schedules
// run by the scheduler when they are due and switched on, and bad input that
// leaves the registries and the store as they were.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "process/installation.h"
#include "process/prepared_base.h"
#include "process/tcp_requests.h"
#include "support/web_client.h"

namespace vel {
namespace {

using Json = nlohmann::json;
using testing::HttpGet;
using testing::WsClient;
using Clock = std::chrono::steady_clock;

constexpr auto kPatience = std::chrono::seconds(60);

// A server with the web interface, the two test users, the bases "plant"
// (rows given per test) and "copy" (series 1 without rows), and the
// scheduler passing every 100 ms.
class WebTasksProcess : public ::testing::Test {
 protected:
  void Start(int64_t plantRows) {
    testing::WriteTestUsers(inst);
    inst.Config("{" + inst.PortField() + R"(, "db_path": ")" + inst.main + R"(db", "web_client_api": {"enable": true, "port": )" +
                std::to_string(web) + "}}");
    testing::PrepareBases(inst, {{"plant", plantRows}, {"copy", 0}});
    Launch();
  }
  // The server started on the installation as it is, once its web
  // interface answers; with the admin session.
  void Launch() {
    testing::Env env = inst.Environment();
    env["VELMAR_SCHEDULER_PERIOD"] = "100ms";
    server = inst.Start({}, env);
    const auto until = Clock::now() + kPatience;
    while (!HttpGet(web, "/info")) {
      if (Clock::now() > until) FAIL() << "no web listener\n" << server->Out() << server->Err();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    admin = Session("admin");
  }

  void TearDown() override { Stop(); }
  void Stop() {
    if (!server) return;
    admin.reset();
    server->Send(SIGTERM);
    EXPECT_EQ(server->Wait(), 0) << server->Out() << server->Err();
    EXPECT_EQ(server->Err(), "");  // sanitizer reports land here
    server.reset();
  }

  std::unique_ptr<WsClient> Session(std::string_view login) {
    auto c = std::make_unique<WsClient>();
    Result<std::string> key =
        testing::WebLogin(web, login, login == "admin" ? testing::kAdminPassword : testing::kReaderPassword);
    if (!key) ADD_FAILURE() << key.error().Text();
    else if (Error e = c->Connect(web, *key)) ADD_FAILURE() << e.Text();
    return c;
  }

  // The reply's text to one command; its events are kept for Statuses.
  std::string Raw(WsClient& c, std::string_view cmd, const std::string& p) {
    Result<std::string> r = c.Call(cmd, std::to_string(++lastId), p);
    if (!r) {
      ADD_FAILURE() << cmd << ": " << r.error().Text();
      return "{}";
    }
    for (std::string& e : c.TakeEvents()) events.push_back(std::move(e));
    return *r;
  }
  Json Call(std::string_view cmd, const Json& p) { return Json::parse(Raw(*admin, cmd, p.dump())); }
  // The reply's p of a command that must succeed.
  Json Ok(std::string_view cmd, const Json& p) {
    Json r = Call(cmd, p);
    EXPECT_EQ(r["code"], 0) << cmd << " " << p.dump() << ": " << r.dump();
    return r["p"];
  }

  Json BackupParams(const std::string& file) const {
    return {{"baseName", "plant"}, {"backupName", file}, {"backupPath", inst.main + "bk"}, {"series", "*"}};
  }
  int64_t AddTask(const std::string& name, int typ, const Json& params) {
    Json p = Ok("addTask", {{"taskName", name}, {"typ", typ}, {"parameters", params}});
    return p["TaskInst"]["id"].get<int64_t>();
  }
  // A schedule of the task, switched off, due since 1970, every hour.
  Json AddSchedule(const std::string& name, int64_t task) {
    return Ok("addSchedule", {{"name", name}, {"taskId", task}, {"startTime", 0}, {"interval", "1h"}})["ScheduleInst"];
  }
  Json Task(int64_t id) { return Ok("getTask", {{"id", id}})["TaskInst"]; }
  ::testing::AssertionResult WaitTaskState(int64_t id, int64_t state) {
    const auto until = Clock::now() + kPatience;
    for (;;) {
      const Json t = Task(id);
      if (t["state"] == state) return ::testing::AssertionSuccess();
      if (Clock::now() > until) return ::testing::AssertionFailure() << "task " << id << ": " << t.dump();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Waits until the task-status events of task id have shown `status` for
  // the n-th time; the statuses seen so far into *seen.
  ::testing::AssertionResult SawStatus(int64_t id, std::string_view status, int n = 1,
                                       std::vector<std::string>* seen = nullptr) {
    const auto until = Clock::now() + kPatience;
    for (;;) {
      std::vector<std::string> all;
      for (const std::string& frame : events)
        for (const Json& e : Json::parse(frame))
          if (e["type"] == 14 && e["event"]["p"].is_object() && e["event"]["p"]["Id"] == id)
            all.push_back(e["event"]["p"]["Status"].get<std::string>());
      if (seen) *seen = all;
      if (std::count(all.begin(), all.end(), status) >= n) return ::testing::AssertionSuccess();
      if (Clock::now() > until) return ::testing::AssertionFailure() << "no " << status << " of task " << id;
      Result<std::string> e = admin->ReadEvent();
      if (!e) return ::testing::AssertionFailure() << e.error().Text();
      events.push_back(std::move(*e));
    }
  }
  // removeTask once the task's run has ended (it is refused until then).
  Json RemoveWhenEnded(int64_t id) {
    const auto until = Clock::now() + kPatience;
    Json r;
    while ((r = Call("removeTask", {{"id", id}}))["code"] == 15030 && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return r;
  }
  bool SawEventType(int type) {
    for (const std::string& frame : events)
      for (const Json& e : Json::parse(frame))
        if (e["type"] == type) return true;
    return false;
  }

  // Waits until the schedule shows `state`; its record then.
  Json WaitScheduleState(int64_t id, int64_t state) {
    const auto until = Clock::now() + kPatience;
    Json s;
    while ((s = Ok("getSchedule", {{"id", id}})["ScheduleInst"])["state"] != state && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(s["state"], state) << s.dump();
    return s;
  }
  // A schedule of the task, switched on, due now.
  int64_t AddDueSchedule(const std::string& name, int64_t task, int64_t jobType) {
    return Ok("addSchedule", {{"name", name},
                              {"taskId", task},
                              {"enabled", true},
                              {"jobType", jobType},
                              {"startTime", 0},
                              {"interval", "1h"}})["ScheduleInst"]["id"]
        .get<int64_t>();
  }
  // Runs the task by hand to its end in state 4.
  void RunTask(int64_t id) {
    EXPECT_EQ(Ok("stateTask", {{"id", id}, {"state", 1}}), Json::object());
    ASSERT_TRUE(WaitTaskState(id, 4));
  }

  // Every document of a store collection, by name.
  std::map<std::string, std::string> Docs(const std::string& collection) const {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(inst.main + "cfg/" + collection, ec))
      out[e.path().filename().string()] = testing::ReadFile(e.path().string());
    return out;
  }

  testing::TcpClient TcpAdmin() {
    testing::TcpClient c;
    if (Error e = c.Connect(inst.port)) ADD_FAILURE() << e.Text();
    Result<std::string> s = c.Login("admin", testing::kAdminPassword);
    if (!s) ADD_FAILURE() << s.error().Text();
    return c;
  }

  testing::Installation inst;
  const uint16_t web = testing::FreeTcpPort();
  std::unique_ptr<testing::ServerProcess> server;
  std::unique_ptr<WsClient> admin;
  std::vector<std::string> events;
  int lastId = 0;
};

TEST_F(WebTasksProcess, BackupStartedOverTheWebIsRestoredIntoASecondBaseWithEveryRow) {
  constexpr int64_t kRows = 25'000;  // three pages of a range read
  ASSERT_NO_FATAL_FAILURE(Start(kRows));
  const std::string folder = inst.main + "bk";
  const std::string add = Raw(*admin, "addTask",
                              Json{{"taskName", "nightly"},
                                   {"parameters", {{"baseName", "plant"},
                                                   {"backupName", "%base.vbk"},
                                                   {"backupPath", folder},
                                                   {"series", "*"}}}}
                                  .dump());
  // The record in its declared order, the parameters completed and sorted.
  EXPECT_EQ(add, R"({"cmd":"addTask","id":")" + std::to_string(lastId) +
                     R"(","p":{"TaskInst":{"id":0,"name":"nightly","comment":"","lastStart":0,"state":0,"typ":0,)"
                     R"("parameters":{"backupName":"%base.vbk","backupPath":")" +
                     folder + R"(","baseName":"plant","endTime":0,"lastTime":0,"rangeType":0,"series":"*",)"
                              R"("startTime":0}}},"code":0,"desc":""})");
  EXPECT_EQ(Ok("stateTask", {{"id", 0}, {"state", 1}}), Json::object());
  ASSERT_TRUE(WaitTaskState(0, 4));
  EXPECT_TRUE(std::filesystem::exists(folder + "/plant.vbk"));
  EXPECT_GT(Task(0)["lastStart"].get<int64_t>(), 0);

  const int64_t restore =
      AddTask("back", 1, {{"baseName", "copy"}, {"backupName", "plant.vbk"}, {"backupPath", folder}});
  EXPECT_EQ(restore, 1);
  EXPECT_EQ(Ok("stateTask", {{"id", restore}, {"state", 1}}), Json::object());
  ASSERT_TRUE(WaitTaskState(restore, 4));
  std::vector<std::string> seen;
  EXPECT_TRUE(SawStatus(restore, "End", 1, &seen));
  EXPECT_EQ(seen.front(), "Start");
  EXPECT_TRUE(SawEventType(11));  // the adds, published to the sender too

  // Every row, value and quality of the source, read over TCP.
  testing::TcpClient c = TcpAdmin();
  ASSERT_TRUE(testing::IsAck(c.CallAck(2, testing::Open(1, "copy"))));
  testing::Paged got;
  ASSERT_TRUE(testing::ReadAllPages(c, 1, 1, 1, got));
  ASSERT_EQ(got.times.size(), static_cast<size_t>(kRows));
  for (int64_t k = 0; k < kRows; ++k)
    ASSERT_EQ(got.times[k], testing::kPreparedT0 + k * testing::kPreparedStep) << k;

  // The list shows both, and both are stored.
  const Json list = Ok("getTaskList", Json::object())["TaskList"];
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(Docs("tasks").size(), 2u);
}

// An incremental backup writes every series from its own resume point, and
// a series it has none for (empty at the last run, made since) whole: full
// and incremental restored elsewhere give every row of the source.
TEST_F(WebTasksProcess, IncrementalBackupsKeepEveryRowOfEverySeries) {
  ASSERT_NO_FATAL_FAILURE(Start(100));
  auto series = [&](int64_t id) {
    Ok("addSeries", {{"baseName", "plant"}, {"SeriesInst", {{"id", std::to_string(id)}, {"name", "s" + std::to_string(id)}, {"type", 4}}}});
  };
  // Rows at T0 + k s, k in [from, to), as the prepared rows (code 32).
  testing::TcpClient w = TcpAdmin();
  ASSERT_TRUE(testing::IsAck(w.CallAck(2, testing::Open(1, "plant"))));
  auto rows = [&](int64_t id, int64_t from, int64_t to) {
    testing::TcpFields f;
    f.Int(1);
    for (int64_t k = from; k < to; ++k) {
      const int64_t t = testing::kPreparedT0 + k * testing::kPreparedStep;
      f.Row(id, t, static_cast<uint64_t>(3 * t), 0xC0000000);
    }
    ASSERT_TRUE(testing::IsAck(w.CallAck(32, f)));
  };
  series(2);
  Json params = BackupParams("full.vbk");
  params["rangeType"] = 1;
  const int64_t task = AddTask("inc", 0, params);
  RunTask(task);

  rows(1, 100, 120);
  rows(2, 0, 10);
  series(3);
  rows(3, 0, 10);
  Ok("updateTask", {{"id", task}, {"TaskInst", {{"parameters", {{"backupName", "inc.vbk"}}}}}});
  RunTask(task);

  for (const char* file : {"full.vbk", "inc.vbk"})
    RunTask(AddTask(std::string("back ") + file, 1,
                    {{"baseName", "copy"}, {"backupName", file}, {"backupPath", inst.main + "bk"}}));
  testing::TcpClient c = TcpAdmin();
  ASSERT_TRUE(testing::IsAck(c.CallAck(2, testing::Open(1, "copy"))));
  for (const auto& [id, n] : std::vector<std::pair<int64_t, int64_t>>{{1, 120}, {2, 10}, {3, 10}}) {
    SCOPED_TRACE(id);
    testing::Paged got;
    ASSERT_TRUE(testing::ReadAllPages(c, 1, id, 1, got));
    ASSERT_EQ(got.times.size(), static_cast<size_t>(n));
    for (int64_t k = 0; k < n; ++k) ASSERT_EQ(got.times[k], testing::kPreparedT0 + k * testing::kPreparedStep) << k;
  }
}

// A once-schedule hears of the run it started, though another schedule
// started its task first and was removed; and once complete it is stored
// switched off, so a restart does not run it again.
TEST_F(WebTasksProcess, OnceScheduleEndsSwitchedOffAndStaysSoAcrossARestart) {
  ASSERT_NO_FATAL_FAILURE(Start(1000));
  const int64_t task = AddTask("t", 0, BackupParams("t.vbk"));
  const int64_t first = AddDueSchedule("first", task, 1);
  WaitScheduleState(first, 4);
  // The schedule may show the run's end before the run has let its task go;
  // until then the removal is refused as a run in progress.
  Json removed;
  for (const auto until = Clock::now() + kPatience;
       (removed = Call("removeSchedule", {{"id", first}}))["code"] == 15043 && Clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(removed["code"], 0) << removed.dump();
  EXPECT_EQ(removed["p"], Json({{"id", first}}));
  const int64_t once = AddDueSchedule("once", task, 0);
  const Json done = WaitScheduleState(once, 4);
  EXPECT_EQ(done["enabled"], false) << done.dump();

  Stop();
  ASSERT_NO_FATAL_FAILURE(Launch());
  const Json again = Ok("getSchedule", {{"id", once}})["ScheduleInst"];
  EXPECT_EQ(again["enabled"], false) << again.dump();
  EXPECT_EQ(again["state"], 4) << again.dump();
  EXPECT_EQ(again["startTime"], done["startTime"]) << again.dump();
}

TEST_F(WebTasksProcess, PauseUpdateResumeAndStopOfARun) {
  ASSERT_NO_FATAL_FAILURE(Start(200'000));
  const int64_t id = AddTask("big", 0, BackupParams("big.vbk"));
  EXPECT_EQ(Ok("stateTask", {{"id", id}, {"state", 1}}), Json::object());
  EXPECT_EQ(Ok("stateTask", {{"id", id}, {"state", 2}}), Json::object());
  ASSERT_TRUE(SawStatus(id, "Pause"));
  EXPECT_EQ(Task(id)["state"], 2);
  // A paused task is not removed.
  EXPECT_EQ(Call("removeTask", {{"id", id}})["code"], 15030);

  // Changed while paused: the registered record keeps its run, so the run
  // can still be resumed and stopped, and no second run begins.
  const Json changed =
      Ok("updateTask", {{"id", id}, {"TaskInst", {{"name", "renamed"}, {"parameters", {{"backupName", "next.vbk"}}}}}});
  EXPECT_EQ(changed["TaskInst"]["state"], 2);
  EXPECT_EQ(changed["TaskInst"]["name"], "renamed");
  EXPECT_EQ(Task(id)["parameters"]["backupName"], "next.vbk");
  const std::string doc = Docs("tasks")[std::to_string(id)];
  EXPECT_NE(doc.find("\"renamed\""), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"next.vbk\""), std::string::npos) << doc;
  EXPECT_EQ(Ok("stateTask", {{"id", id}, {"state", 1}}), Json::object());
  EXPECT_EQ(Ok("stateTask", {{"id", id}, {"state", 0}}), Json::object());
  std::vector<std::string> seen;
  ASSERT_TRUE(SawStatus(id, "Stop", 1, &seen));
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "Start"), 2) << ::testing::PrintToString(seen);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "End"), 0) << ::testing::PrintToString(seen);
  ASSERT_TRUE(WaitTaskState(id, 0));
  EXPECT_FALSE(std::filesystem::exists(inst.main + "bk/next.vbk"));

  // Once the run has ended the task goes, and its document with it.
  const Json removed = RemoveWhenEnded(id);
  EXPECT_EQ(removed["code"], 0) << removed.dump();
  EXPECT_EQ(removed["p"], Json({{"id", id}}));
  EXPECT_EQ(Call("getTask", {{"id", id}})["code"], 15022);
  EXPECT_TRUE(Docs("tasks").empty());
}

TEST_F(WebTasksProcess, SchedulesRunTheirTaskWhenDueAndSwitchedOn) {
  ASSERT_NO_FATAL_FAILURE(Start(1000));
  const int64_t a = AddTask("a", 0, BackupParams("a.vbk"));
  const int64_t b = AddTask("b", 0, BackupParams("b.vbk"));
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Due for a long time but switched off; and switched on but due only in
  // an hour.
  const Json off = AddSchedule("off", b);
  const int64_t offId = off["id"].get<int64_t>();
  EXPECT_EQ(off["enabled"], false);
  EXPECT_EQ(off["jobType"], 0);
  EXPECT_EQ(off["retryCount"], 0);
  const Json later = Ok("addSchedule", {{"name", "later"},
                                        {"taskId", a},
                                        {"enabled", true},
                                        {"startTime", now + 3'600'000},
                                        {"interval", "1d"}});
  const int64_t laterId = later["ScheduleInst"]["id"].get<int64_t>();
  // Many passes later neither has started its task.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(Task(a)["lastStart"], 0);
  EXPECT_EQ(Task(b)["lastStart"], 0);
  EXPECT_TRUE(SawEventType(16));

  // A change of an idle schedule makes it due at the next pass; a run-once
  // schedule is switched off after its run.
  const Json changed = Ok("updateSchedule", {{"id", laterId}, {"ScheduleInst", {{"comment", "now"}}}});
  EXPECT_EQ(changed["ScheduleInst"]["enabled"], true);
  EXPECT_EQ(changed["ScheduleInst"]["interval"], "1d");
  ASSERT_TRUE(WaitTaskState(a, 4));
  const auto until = Clock::now() + kPatience;
  Json sched;
  while ((sched = Ok("getSchedule", {{"id", laterId}})["ScheduleInst"])["state"] != 4 && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(sched["state"], 4) << sched.dump();
  EXPECT_EQ(sched["enabled"], false);
  EXPECT_GE(sched["lastTime"].get<int64_t>(), now);
  EXPECT_EQ(sched["comment"], "now");
  EXPECT_TRUE(std::filesystem::exists(inst.main + "bk/a.vbk"));
  // The list and the single read agree.
  const Json all = Ok("getScheduleList", Json::object());
  for (const Json& s : all["ScheduleList"])
    if (s["id"] == laterId) {
      EXPECT_EQ(s["lastTime"], sched["lastTime"]);
    }

  // The switched-off schedule never ran; started by hand it runs its task.
  EXPECT_EQ(Task(b)["lastStart"], 0);
  EXPECT_FALSE(std::filesystem::exists(inst.main + "bk/b.vbk"));
  EXPECT_EQ(Ok("stateSchedule", {{"id", offId}, {"state", 1}}), Json::object());
  ASSERT_TRUE(WaitTaskState(b, 4));
  EXPECT_TRUE(std::filesystem::exists(inst.main + "bk/b.vbk"));

  // Removed with their documents once idle.
  EXPECT_EQ(Ok("removeSchedule", {{"id", laterId}}), Json({{"id", laterId}}));
  EXPECT_EQ(Call("getSchedule", {{"id", laterId}})["code"], 15022);
  EXPECT_EQ(Docs("schedules").size(), 1u);
}

TEST_F(WebTasksProcess, StateScheduleActsOnTheTaskRegisteredNow) {
  ASSERT_NO_FATAL_FAILURE(Start(1000));
  const int64_t a = AddTask("a", 0, BackupParams("a.vbk"));
  const int64_t id = AddSchedule("s", a)["id"].get<int64_t>();
  // Started by hand, the schedule holds its task from then on.
  EXPECT_EQ(Ok("stateSchedule", {{"id", id}, {"state", 1}}), Json::object());
  ASSERT_TRUE(WaitTaskState(a, 4));
  const std::string fileA = inst.main + "bk/a.vbk";
  ASSERT_TRUE(std::filesystem::remove(fileA));
  // Its task removed: a start starts nothing, the removed record neither,
  // and is no error.
  ASSERT_EQ(RemoveWhenEnded(a)["code"], 0);
  EXPECT_EQ(Ok("stateSchedule", {{"id", id}, {"state", 1}}), Json::object());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(std::filesystem::exists(fileA));
  // Pointed at another task, the start runs that one.
  const int64_t b = AddTask("b", 0, BackupParams("b.vbk"));
  Ok("updateSchedule", {{"id", id}, {"ScheduleInst", {{"taskId", b}}}});
  EXPECT_EQ(Ok("stateSchedule", {{"id", id}, {"state", 1}}), Json::object());
  ASSERT_TRUE(WaitTaskState(b, 4));
  EXPECT_TRUE(std::filesystem::exists(inst.main + "bk/b.vbk"));
  EXPECT_FALSE(std::filesystem::exists(fileA));
  EXPECT_EQ(Call("stateSchedule", {{"id", id}, {"state", 5}})["code"], 15024);
}

TEST_F(WebTasksProcess, BadInputChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(Start(10));
  const int64_t task = AddTask("t", 0, BackupParams("t.vbk"));
  const int64_t sched = AddSchedule("s", task)["id"].get<int64_t>();
  const Json tasksBefore = Ok("getTaskList", Json::object());
  const Json schedsBefore = Ok("getScheduleList", Json::object());
  const auto taskDocs = Docs("tasks");
  const auto schedDocs = Docs("schedules");

  Json good = {{"baseName", "plant"}, {"backupName", "x.vbk"}, {"backupPath", inst.main + "bk"}, {"series", "1"}};
  auto with = [&](const char* key, const Json& v) {
    Json p = good;
    if (v.is_null()) p.erase(key);
    else p[key] = v;
    return Json{{"taskName", "x"}, {"parameters", p}};
  };
  const Json schedule = {{"name", "n"}, {"taskId", task}, {"startTime", 0}, {"interval", "1h"}};
  auto sched_with = [&](const char* key, const Json& v) {
    Json p = schedule;
    if (v.is_null()) p.erase(key);
    else p[key] = v;
    return p;
  };
  struct Case {
    const char* cmd;
    Json p;
    int code;
  } cases[] = {
      {"addTask", "not an object", 11001},
      {"addTask", {{"parameters", good}}, 15021},
      {"addTask", {{"taskName", 7}, {"parameters", good}}, 15021},
      {"addTask", {{"taskName", "x"}, {"typ", 2}, {"parameters", good}}, 15023},
      {"addTask", {{"taskName", "x"}, {"parameters", "p"}}, 15025},
      {"addTask", with("baseName", 5), 11002},
      {"addTask", with("baseName", "nosuch"), 10001},
      {"addTask", with("backupName", nullptr), 15027},
      {"addTask", with("backupName", "../../x.vbk"), 15027},
      {"addTask", with("backupPath", "/etc/velmar"), 15028},
      {"addTask", with("backupPath", 3), 15028},
      {"addTask", with("series", ""), 15029},
      {"getTask", {{"id", "0"}}, 15020},
      {"getTask", {{"id", 99}}, 15022},
      {"updateTask", {{"id", task}}, 15026},
      {"updateTask", {{"id", 99}, {"TaskInst", Json::object()}}, 15022},
      {"updateTask", {{"id", task}, {"TaskInst", {{"name", "y"}, {"parameters", {{"duration", "1h"}}}}}}, 15025},
      {"updateTask", {{"id", task}, {"TaskInst", {{"name", "y"}, {"parameters", {{"backupPath", "/proc"}}}}}}, 15028},
      {"removeTask", {{"id", "0"}}, 15020},
      {"removeTask", {{"id", 99}}, 15022},
      {"stateTask", {{"id", task}}, 15024},
      {"stateTask", {{"id", task}, {"state", 5}}, 15024},
      {"stateTask", {{"id", 99}, {"state", 1}}, 15022},
      {"addSchedule", sched_with("name", nullptr), 15044},
      {"addSchedule", sched_with("jobType", 2), 15048},
      {"addSchedule", sched_with("taskId", 99), 15020},
      {"addSchedule", sched_with("taskId", "0"), 15020},
      {"addSchedule", sched_with("startTime", "now"), 15045},
      {"addSchedule", sched_with("interval", "soon"), 15047},
      {"addSchedule", sched_with("interval", 60), 15047},
      {"addSchedule", sched_with("retryCount", -1), 15046},
      {"addSchedule", sched_with("name", "s"), 15041},
      {"getSchedule", {{"id", 99}}, 15022},
      {"updateSchedule", {{"id", sched}}, 15026},
      {"updateSchedule", {{"id", 99}, {"ScheduleInst", Json::object()}}, 15022},
      {"updateSchedule", {{"id", sched}, {"ScheduleInst", {{"name", "z"}, {"interval", "1x"}}}}, 15047},
      {"updateSchedule", {{"id", sched}, {"ScheduleInst", {{"name", "z"}, {"taskId", 99}}}}, 15020},
      {"updateSchedule", {{"id", sched}, {"ScheduleInst", {{"name", "z"}, {"jobType", 3}}}}, 15048},
      {"updateSchedule", {{"id", sched}, {"ScheduleInst", {{"name", "z"}, {"retryCount", -2}}}}, 15046},
      {"removeSchedule", {{"id", 99}}, 15042},
      {"stateSchedule", {{"id", sched}}, 15024},
      {"stateSchedule", {{"id", 99}, {"state", 1}}, 15022},
  };
  for (const Case& c : cases) {
    const Json r = Call(c.cmd, c.p);
    EXPECT_EQ(r["code"], c.code) << c.cmd << " " << c.p.dump() << ": " << r.dump();
    EXPECT_EQ(r["p"], Json::object()) << c.cmd << " " << c.p.dump();
    EXPECT_TRUE(r["desc"].get<std::string>().starts_with("#" + std::to_string(c.code) + " ")) << r.dump();
  }
  // Without the right the command is not run at all.
  auto reader = Session("reader");
  for (const char* cmd : {"addTask", "updateTask", "removeTask", "stateTask", "addSchedule", "updateSchedule",
                          "removeSchedule", "stateSchedule"}) {
    const Json r = Json::parse(Raw(*reader, cmd, with("series", "1").dump()));
    EXPECT_EQ(r["code"], 13006) << cmd;
    EXPECT_TRUE(r["p"].is_null()) << cmd;
  }

  // A task the run refuses (a series list that does not parse): the start
  // fails with the run's error and writes nothing.
  const int64_t refused = AddTask("refused", 0, [&] {
    Json p = good;
    p["series"] = "one,two";
    return p;
  }());
  const Json start = Call("stateTask", {{"id", refused}, {"state", 1}});
  EXPECT_NE(start["code"], 0) << start.dump();
  EXPECT_EQ(Task(refused)["state"], 3);
  EXPECT_FALSE(std::filesystem::exists(inst.main + "bk/x.vbk"));
  ASSERT_EQ(Call("removeTask", {{"id", refused}})["code"], 0);

  EXPECT_EQ(Ok("getTaskList", Json::object()), tasksBefore);
  EXPECT_EQ(Ok("getScheduleList", Json::object()), schedsBefore);
  EXPECT_EQ(Docs("tasks"), taskDocs);
  EXPECT_EQ(Docs("schedules"), schedDocs);
}

// A backup may overwrite none of the server's own files: a run aimed at the
// configuration file fails and leaves it whole, folders in the configuration
// store or led by a link where the path rule forbids are refused, and the
// server starts again afterwards.
TEST_F(WebTasksProcess, ABackupLeavesTheServersOwnFilesAlone) {
  ASSERT_NO_FATAL_FAILURE(Start(10));
  const std::string config = testing::ReadFile(inst.main + "config.db.json");
  const int64_t onConfig = AddTask("cfg", 0, {{"baseName", "plant"}, {"backupName", "config.db.json"},
                                              {"backupPath", inst.main}, {"series", "*"}});
  EXPECT_EQ(Ok("stateTask", {{"id", onConfig}, {"state", 1}}), Json::object());
  ASSERT_TRUE(WaitTaskState(onConfig, 3));
  EXPECT_EQ(testing::ReadFile(inst.main + "config.db.json"), config);

  std::filesystem::create_directory_symlink(inst.main + "cfg", inst.main + "store-link");
  std::filesystem::create_directory_symlink("/etc", inst.main + "etc-link");
  for (const std::string& folder : {inst.main + "cfg/tasks", inst.main + "cfg", inst.main + "store-link",
                                    inst.main + "etc-link", inst.main + "etc-link/velmar"}) {
    for (int typ : {0, 1}) {
      const Json r = Call("addTask", {{"taskName", "x"}, {"typ", typ},
                                      {"parameters", {{"baseName", "plant"}, {"backupName", "1"},
                                                      {"backupPath", folder}, {"series", "*"}}}});
      EXPECT_EQ(r["code"], 15028) << folder << " " << r.dump();
    }
  }
  Stop();
  ASSERT_NO_FATAL_FAILURE(Launch());
  EXPECT_EQ(Task(onConfig)["state"], 0);
}

}  // namespace
}  // namespace vel
