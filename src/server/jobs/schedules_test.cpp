#include "server/jobs/schedules.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/errors.h"
#include "server/jobs/state_queue.h"
#include "server/jobs/tasks.h"
#include "server/testing/objects_testing.h"

namespace vel::server {
namespace {

using namespace std::chrono_literals;
using testing::Exists;
using testing::kNsPerMs;
using testing::LegacyBytes;

// The id an add gave; -1 for an add that failed.
int64_t IdOf(const Result<int64_t>& r) { return r ? *r : -1; }

constexpr int64_t kT0 = 1'700'000'000'000;  // ms
constexpr int64_t kMinute = 60'000;

class SchedulesTest : public testing::ObjectsTest {
 protected:
  void SetUp() override {
    ObjectsTest::SetUp();
    TasksOptions to;
    to.mainPath = [this] { return dir_.path(); };
    auto env = RunEnv([this] { return now_.load(); });
    gate_.Hold(*env);
    to.env = env;
    tasks_ = std::make_unique<TasksT>(std::move(to));
    ASSERT_FALSE(tasks_->Load());
    sched_ = Registry();
    ASSERT_FALSE(sched_->Load());
    MakeBase("plant");
    MakeBase("mill");
    AddSeries("plant", {1});
  }
  void TearDown() override {
    gate_.Open();
    for (const TaskPtr& t : tasks_->GetAll()) EXPECT_TRUE(t->WaitRunEnd(20s));
    sched_.reset();
    tasks_.reset();
    ObjectsTest::TearDown();
  }
  std::unique_ptr<SchedulesT> Registry() {
    SchedulesOptions o;
    o.mainPath = [this] { return dir_.path(); };
    o.tasks = tasks_.get();
    o.hub = &hub_;
    o.nowMs = [this] { return now_.load(); };
    o.period = 10ms;
    return std::make_unique<SchedulesT>(std::move(o));
  }
  int64_t AddTask(ValueMap params, int64_t typ = TaskBackup) {
    auto t = std::make_shared<TaskItemT>();
    t->SetName("t");
    t->Typ = typ;
    t->SetParameters(std::move(params));
    Result<int64_t> id = tasks_->Add(t);
    EXPECT_FALSE(id.error());
    return IdOf(id);
  }
  ValueMap Backup(const std::string& file, int64_t rangeType = BackupAll) {
    return {{"baseName", Value::Str("plant")}, {"backupName", Value::Str(file)},
            {"backupPath", Value::Str(dir_.path() + "bk")}, {"series", Value::Str("*")},
            {"rangeType", Value::I64(rangeType)}};
  }
  int64_t AddSchedule(const std::string& name, int64_t task, int64_t job, const std::string& interval,
                      int64_t start = kT0) {
    auto s = std::make_shared<ScheduleItemT>();
    s->Name = name;
    s->TaskId = task;
    s->Enabled = true;
    s->JobType = job;
    s->StartTime = start;
    s->Interval = interval;
    Result<int64_t> id = sched_->Add(s);
    EXPECT_FALSE(id.error());
    return IdOf(id);
  }
  ScheduleItemT Sched(int64_t id) { return *sched_->Copy(id); }
  // A schedule "long" whose task's backup of 20 000 rows the first pass
  // starts and which is paused before it reads a row; the schedule's id
  // into *id.
  TaskPtr PausedRun(int64_t job, const std::string& interval, int64_t* id) {
    AddSeries("plant", {2});
    AddRows("plant", 2, kT0 * kNsPerMs, kNsPerMs, 20'000);
    const int64_t task = AddTask(Backup("long.vbk"));
    *id = AddSchedule("long", task, job, interval);
    gate_.Close();
    sched_->RunPass();
    gate_.WaitHeld();
    TaskPtr t = tasks_->Get(task);
    t->Pause();
    gate_.Open();
    return t;
  }
  // Waits until the schedule's watcher has seen its task's run end.
  void WaitState(int64_t id, int64_t state) {
    const TaskPtr t = tasks_->Get(Sched(id).TaskId);
    ASSERT_TRUE(t->WaitRunEnd(20s));
    for (int i = 0; i < 2000 && Sched(id).State != state; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(Sched(id).State, state);
    // A schedule stays idle through its run: the watcher has taken the run's
    // end once it has set the next start after now.
    if (state == TaskIdle)
      for (int i = 0; i < 2000 && Sched(id).StartTime <= now_; ++i) std::this_thread::sleep_for(1ms);

  }

  testing::RunGate gate_;
  std::atomic<int64_t> now_{kT0};
  std::unique_ptr<TasksT> tasks_;
  std::unique_ptr<SchedulesT> sched_;
};

TEST_F(SchedulesTest, RegistryAddUpdateRemoveAndRestart) {
  const int64_t task = AddTask(Backup("a.vbk"));
  EXPECT_EQ(AddSchedule("daily", task, ScheduleRepeat, "24h", kT0 + kMinute), 0);
  auto dup = std::make_shared<ScheduleItemT>();
  dup->Name = "daily";
  Result<int64_t> taken = sched_->Add(dup);
  EXPECT_FALSE(taken.ok());
  EXPECT_EQ(taken.error(), Error(errs::IncorrectScheduleExist));
  EXPECT_EQ(AddSchedule("hourly", task, ScheduleRepeat, "1h", kT0 + kMinute), 2);

  auto ghost = std::make_shared<ScheduleItemT>();
  ghost->Id = 9;
  EXPECT_TRUE(sched_->Update(ghost).Is(errs::IncorrectScheduleParamTaskId));
  EXPECT_TRUE(sched_->Remove(9).Is(errs::IncorrectScheduleTaskNotFound));

  // An idle schedule updated becomes due now; the store keeps the given start.
  auto u = std::make_shared<ScheduleItemT>(Sched(2));
  u->Name = "daily";  // an update may take another's name
  u->StartTime = kT0 + 99 * kMinute;
  now_ = kT0 + 5;
  ASSERT_FALSE(sched_->Update(u));
  EXPECT_EQ(Sched(2).StartTime, kT0 + 5);
  EXPECT_NE(testing::Slurp(dir_.path() + "cfg/schedules/2").find(std::to_string(kT0 + 99 * kMinute)),
            std::string::npos);

  ASSERT_FALSE(sched_->Remove(0));
  EXPECT_FALSE(Exists(dir_.path() + "cfg/schedules/0"));
  auto again = Registry();
  ASSERT_FALSE(again->Load());
  ASSERT_EQ(again->GetAll().size(), 1u);
  EXPECT_EQ(again->Copy(2)->StartTime, kT0 + 99 * kMinute);
  JsonWriter w;
  WriteJson(w, *again->Copy(2));
  EXPECT_EQ(w.str(), R"({"id":2,"name":"daily","comment":"","taskId":0,"enabled":true,"jobType":1,"startTime":)" +
                         std::to_string(kT0 + 99 * kMinute) +
                         R"(,"interval":"1h","retryCount":0,"state":0,"lastTime":0,"lastDuration":""})");
  auto s = std::make_shared<ScheduleItemT>();
  s->Name = "x";
  EXPECT_EQ(IdOf(again->Add(s)), 3);
}

TEST_F(SchedulesTest, RepeatScheduleRunsEveryIntervalAndCarriesOnlyNewRows) {
  AddRows("plant", 1, kT0 * kNsPerMs, 1000 * kNsPerMs, 10);
  const int64_t task = AddTask(Backup("inc1.vbk", BackupNextRange));
  const int64_t id = AddSchedule("inc", task, ScheduleRepeat, "10m");

  sched_->RunPass();
  EXPECT_EQ(Sched(id).LastTime, kT0);
  EXPECT_EQ(Sched(id).StartTime, kT0 + 10 * kMinute);
  WaitState(id, TaskDone);
  EXPECT_EQ(tasks_->Get(task)->State(), TaskDone);

  // Not due yet: nothing happens.
  now_ = kT0 + 9 * kMinute;
  sched_->RunPass();
  EXPECT_EQ(Sched(id).State, TaskDone);
  // Due: the finished run is closed, and the next pass starts again.
  now_ = kT0 + 10 * kMinute;
  sched_->RunPass();
  EXPECT_EQ(Sched(id).State, TaskIdle);
  EXPECT_EQ(Sched(id).LastDuration, "10m");
  AddRows("plant", 1, (kT0 + 20'000) * kNsPerMs, 1000 * kNsPerMs, 5);
  // The next run writes another file: the task is updated while registered.
  TaskPtr u = tasks_->Get(task)->Clone();
  u->SetParameters(Backup("inc2.vbk", BackupNextRange));
  ASSERT_FALSE(tasks_->Update(u));
  sched_->RunPass();
  EXPECT_EQ(Sched(id).LastTime, kT0 + 10 * kMinute);
  WaitState(id, TaskDone);

  TaskPtr r = std::make_shared<TaskItemT>();
  r->Typ = TaskRestore;
  r->SetParameters({{"baseName", Value::Str("mill")}, {"backupName", Value::Str("inc2.vbk")},
                    {"backupPath", Value::Str(dir_.path() + "bk")}});
  ASSERT_TRUE(tasks_->Add(r).ok());
  ASSERT_FALSE(r->Start());
  ASSERT_TRUE(r->WaitRunEnd(20s));
  EXPECT_EQ(r->State(), TaskDone);
  const auto rows = Rows("mill", 1);
  ASSERT_FALSE(rows.empty());
  // Only the rows after the first run, perhaps with the one it ended on.
  EXPECT_GE(rows.front().first, (kT0 + 9000) * kNsPerMs);
  EXPECT_EQ(rows.back().first, (kT0 + 24'000) * kNsPerMs);
  EXPECT_LE(rows.size(), 6u);
}

TEST_F(SchedulesTest, OneTimeScheduleDisablesItself) {
  AddRows("plant", 1, kT0 * kNsPerMs, 1000 * kNsPerMs, 3);
  const int64_t task = AddTask(Backup("once.vbk"));
  const int64_t id = AddSchedule("once", task, ScheduleOnce, "1m");
  sched_->RunPass();
  WaitState(id, TaskDone);
  EXPECT_FALSE(Sched(id).Enabled);
  // Stored as the watcher changed it: a restart before the next pass finds
  // it switched off.
  {
    auto again = Registry();
    ASSERT_FALSE(again->Load());
    EXPECT_FALSE(again->Copy(id)->Enabled);
    EXPECT_EQ(again->Copy(id)->State, TaskDone);
    EXPECT_EQ(again->Copy(id)->StartTime, kT0 + kMinute);
  }
  Events();
  now_ = Sched(id).StartTime;
  sched_->RunPass();
  EXPECT_EQ(Sched(id).State, TaskIdle);
  const std::vector<std::string> ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  // The record as its own writer writes it, keys in declared order.
  JsonWriter w;
  WriteJson(w, Sched(id));
  EXPECT_EQ(ev[0], R"({"type":18,"event":{"cmd":"updateSchedule","id":"","p":{"ScheduleInst":)" + w.str() +
                       R"(},"code":0,"desc":""}})");
  const int64_t last = tasks_->Get(task)->LastStart();
  now_ += 10 * kMinute;
  sched_->RunPass();
  EXPECT_EQ(tasks_->Get(task)->LastStart(), last);
  EXPECT_FALSE(tasks_->Get(task)->RunInProgress());
}

// A once-schedule hears of the run it started, though another schedule
// started the task before (and was removed, or stays).
TEST_F(SchedulesTest, OnceScheduleHearsOfItsRunAfterAnotherScheduleRanTheTask) {
  AddRows("plant", 1, kT0 * kNsPerMs, 1000 * kNsPerMs, 3);
  for (const bool removeFirst : {true, false}) {
    SCOPED_TRACE(removeFirst);
    const int64_t task = AddTask(Backup("shared.vbk"));
    const int64_t a = AddSchedule(removeFirst ? "a1" : "a2", task, ScheduleRepeat, "1h", now_);
    sched_->RunPass();
    WaitState(a, TaskDone);
    if (removeFirst) {
      ASSERT_FALSE(sched_->Remove(a));
    }
    const int64_t b = AddSchedule(removeFirst ? "b1" : "b2", task, ScheduleOnce, "1m", now_);
    sched_->RunPass();
    EXPECT_EQ(Sched(b).LastTime, now_.load());
    WaitState(b, TaskDone);
    EXPECT_FALSE(Sched(b).Enabled);
    if (!removeFirst) {
      EXPECT_EQ(Sched(a).State, TaskDone);
      EXPECT_TRUE(Sched(a).Enabled);
    }
    now_ += kMinute;
  }
}

TEST_F(SchedulesTest, FailedRunsAndFailedStarts) {
  // The worker refuses the folder: the run fails, the schedule stays in 3.
  ValueMap p = Backup("f.vbk");
  p["backupPath"] = Value::Str("/proc/nowhere");
  const int64_t task = AddTask(p);
  const int64_t id = AddSchedule("fails", task, ScheduleRepeat, "1m");
  sched_->RunPass();
  WaitState(id, TaskFailed);
  now_ += 5 * kMinute;
  sched_->RunPass();
  EXPECT_FALSE(tasks_->Get(task)->RunInProgress());
  EXPECT_EQ(tasks_->Get(task)->State(), TaskFailed);
  // A failed schedule may be removed.
  ASSERT_FALSE(sched_->Remove(id));

  // A start that fails: event with code -1, schedule idle one interval on.
  ValueMap bad = Backup("g.vbk");
  bad["baseName"] = Value::Str("gone");
  const int64_t badTask = AddTask(bad);
  const int64_t b = AddSchedule("bad", badTask, ScheduleRepeat, "1m", now_);
  Events();
  sched_->RunPass();
  EXPECT_EQ(Sched(b).State, TaskIdle);
  EXPECT_EQ(Sched(b).StartTime, now_ + kMinute);
  EXPECT_EQ(Events(), (std::vector<std::string>{
                          R"({"type":18,"event":{"cmd":"updateSchedule","id":"","p":null,"code":-1,)"
                          R"("desc":"#11002 incorrect base name"}})"}));
  // An interval that does not parse starts nothing and says why.
  const int64_t odd = AddTask(Backup("odd.vbk"));
  const int64_t o = AddSchedule("odd", odd, ScheduleRepeat, "soon", now_);
  sched_->RunPass();
  EXPECT_FALSE(tasks_->Get(odd)->RunInProgress());
  EXPECT_EQ(tasks_->Get(odd)->LastStart(), 0);
  EXPECT_EQ(Sched(o).StartTime, now_.load());
  EXPECT_EQ(Events(), (std::vector<std::string>{
                          R"({"type":18,"event":{"cmd":"updateSchedule","id":"","p":null,"code":-1,)"
                          R"("desc":"time: invalid duration \"soon\""}})"}));
  ASSERT_FALSE(sched_->Remove(o));
  // A schedule whose task is gone is skipped without an event.
  ASSERT_FALSE(tasks_->Remove(badTask));
  now_ += kMinute;
  sched_->RunPass();
  EXPECT_TRUE(Events().empty());
}

TEST_F(SchedulesTest, RunningTaskBlocksRemovalAndASecondRun) {
  int64_t id = 0;
  TaskPtr t = PausedRun(ScheduleRepeat, "1ms", &id);
  ASSERT_TRUE(t->RunInProgress());
  EXPECT_TRUE(sched_->Remove(id).Is(errs::IncorrectScheduleDeleteNotStopTask));
  // Due again while the run works: skipped, no second run.
  now_ += kMinute;
  Events();
  sched_->RunPass();
  EXPECT_EQ(t->State(), TaskPaused);
  EXPECT_TRUE(Events().empty());
  // The watcher follows the schedule id across an update.
  auto u = std::make_shared<ScheduleItemT>(Sched(id));
  u->Comment = "updated";
  ASSERT_FALSE(sched_->Update(u));
  t->Stop();
  WaitState(id, TaskIdle);
  EXPECT_EQ(Sched(id).Comment, "updated");
  EXPECT_EQ(Sched(id).StartTime, now_ + 1);
  ASSERT_FALSE(sched_->Remove(id));
}

TEST_F(SchedulesTest, ChangeKeepsTheRegisteredRecordWithItsRun) {
  int64_t id = 0;
  TaskPtr t = PausedRun(ScheduleOnce, "1h", &id);
  const SchedulePtr before = sched_->Get(id);
  ScheduleChangeT c;
  c.comment = "changed";
  c.retryCount = 3;
  Result<ScheduleItemT> changed = sched_->Change(id, c);
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(changed->Comment, "changed");
  EXPECT_EQ(changed->LastTime, kT0);
  // The same record, still holding its task and hearing from its run.
  EXPECT_EQ(sched_->Get(id), before);
  EXPECT_EQ(Sched(id).Task, t);
  // Idle until its run ends, so due again, but not started twice.
  EXPECT_EQ(Sched(id).StartTime, now_.load());
  sched_->RunPass();
  EXPECT_EQ(t->State(), TaskPaused);
  t->Stop();
  WaitState(id, TaskIdle);
  EXPECT_EQ(Sched(id).RetryCount, 3);
  EXPECT_NE(testing::Slurp(dir_.path() + "cfg/schedules/" + std::to_string(id)).find("\"changed\""),
            std::string::npos);
  now_ += kMinute;
  ASSERT_TRUE(sched_->Change(id, {}).ok());
  EXPECT_EQ(Sched(id).StartTime, now_.load());
  EXPECT_TRUE(sched_->Change(99, c).error().Is(errs::IncorrectScheduleParamTaskId));
}

TEST_F(SchedulesTest, JobRunnerStartsDueSchedulesOnItsOwn) {
  AddRows("plant", 1, kT0 * kNsPerMs, 1000 * kNsPerMs, 3);
  const int64_t task = AddTask(Backup("loop.vbk"));
  const int64_t id = AddSchedule("loop", task, ScheduleRepeat, "1m");
  sched_->StartJobRunner();
  WaitState(id, TaskDone);
  sched_->StopJobRunner();
  EXPECT_EQ(Sched(id).LastTime, kT0);
}

TEST_F(SchedulesTest, LegacyFileIsImportedAndDeleted) {
  LegacyBytes b;
  b.Int(2);
  b.Int(3).Text("nightly").Text("c").Int(7).Byte(1).Int(1).Int(kT0).Text("24h").Int(2).Int(kT0 - 5).Text("1m");
  b.Int(5).Text("once").Text("").Int(8).Byte(0).Int(0).Int(kT0).Text("1h").Int(0).Int(kT0 - 9);
  const std::string path = dir_.path() + "db.sl";
  testing::WriteFile(path, b.Frame());
  ASSERT_FALSE(sched_->Load());
  EXPECT_FALSE(Exists(path));
  ASSERT_EQ(sched_->GetAll().size(), 2u);
  ScheduleItemT n = Sched(3);
  EXPECT_EQ(n.Name, "nightly");
  EXPECT_EQ(n.TaskId, 7);
  EXPECT_TRUE(n.Enabled);
  EXPECT_EQ(n.JobType, ScheduleRepeat);
  EXPECT_EQ(n.StartTime, kT0);
  EXPECT_EQ(n.Interval, "24h");
  EXPECT_EQ(n.RetryCount, 2);
  EXPECT_EQ(n.LastTime, kT0 - 5);
  EXPECT_EQ(n.LastDuration, "1m");
  // The last record ends right after its last-run time.
  EXPECT_EQ(Sched(5).LastDuration, "");
  EXPECT_FALSE(Sched(5).Enabled);
  auto s = std::make_shared<ScheduleItemT>();
  s->Name = "new";
  EXPECT_EQ(IdOf(sched_->Add(s)), 6);

  // A malformed file: the error, the file kept, nothing stored.
  ASSERT_FALSE(Db()->RM("schedules"));
  LegacyBytes cut;
  cut.Int(1).Int(3).Text("x");
  testing::WriteFile(path, cut.Frame());
  auto again = Registry();
  Error e = again->Load();
  EXPECT_EQ(e.Text(), "init schedule tasks error");
  EXPECT_TRUE(Exists(path));
  EXPECT_FALSE(Exists(dir_.path() + "cfg/schedules/3"));
}

}  // namespace
}  // namespace vel::server
