// Backup and restore runs of tasks against the real engine.

#include "server/jobs/task_item.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/errors.h"
#include "server/jobs/tasks.h"
#include "server/testing/objects_testing.h"

namespace vel::server {
namespace {

using namespace std::chrono_literals;
using testing::kNsPerMs;

constexpr int64_t kT0 = 1'700'000'000'000;  // ms

// Gives each test two bases, a fixed clock and a gate that can hold a run before its first row.
// Tasks made through Task are remembered, so that TearDown can wait for their detached threads.
class TaskRunTest : public testing::ObjectsTest {
 protected:
  void SetUp() override {
    ObjectsTest::SetUp();
    // The clock stands one hour after kT0, exactly at minute 60. Series 2 has rows for minutes 0
    // to 60, each 7 ns late, so its last row lies just after the clock.
    auto env = RunEnv([] { return kT0 + 3'600'000; });
    gate_.Hold(*env);
    env_ = env;
    MakeBase("plant");
    MakeBase("mill");
    AddSeries("plant", {1, 2, 3});
    AddRows("plant", 1, kT0 * kNsPerMs, 1000 * kNsPerMs, 50);  // one a second
    AddRows("plant", 2, kT0 * kNsPerMs + 7, 60'000 * kNsPerMs, 61);  // one a minute, 7 ns late
  }
  void TearDown() override {
    // Opened first, as a run still held at the gate could not end and the waits below would time
    // out. The bases may go only after the runs that use them.
    gate_.Open();
    for (const TaskPtr& t : made_) EXPECT_TRUE(t->WaitRunEnd(20s));
    ObjectsTest::TearDown();
  }
  TaskPtr Task(int64_t typ, ValueMap params) {
    auto t = std::make_shared<TaskItemT>(env_);
    // Ids count up from 1 within a test; the event text expected in the first test relies on that.
    t->ID = static_cast<int64_t>(made_.size()) + 1;
    t->Typ = typ;
    t->SetParameters(std::move(params));
    made_.push_back(t);
    return t;
  }
  ValueMap BackupParams(const std::string& series, const std::string& file = "b.vbk") {
    return {{"baseName", Value::Str("plant")},
            {"backupName", Value::Str(file)},
            {"backupPath", Value::Str(dir_.path() + "bk")},
            {"series", Value::Str(series)}};
  }
  ValueMap RestoreParams(const std::string& base, const std::string& file = "b.vbk") {
    return {{"baseName", Value::Str(base)},
            {"backupName", Value::Str(file)},
            {"backupPath", Value::Str(dir_.path() + "bk")}};
  }
  // Starts t with its run held before it reads a row, until gate_.Open.
  void StartHeld(const TaskPtr& t) {
    // Closed before the start, or the run could read rows before the gate holds it.
    gate_.Close();
    // An Error is true when something failed, so ASSERT_FALSE means that the start succeeded.
    ASSERT_FALSE(t->Start());
    gate_.WaitHeld();
  }
  // Starts t and waits for the run to end.
  void Run(const TaskPtr& t) {
    ASSERT_FALSE(t->Start());
    ASSERT_TRUE(t->WaitRunEnd(20s));
  }
  // Options of a task registry over this fixture's store and runs.
  TasksOptions RegistryOptions() {
    TasksOptions o;
    o.env = env_;
    o.mainPath = [this] { return dir_.path(); };
    return o;
  }
  int UpdateTaskEvents() {
    int n = 0;
    for (const std::string& e : Events()) n += e.find("\"updateTask\"") != std::string::npos;
    return n;
  }

  testing::RunGate gate_;
  std::shared_ptr<const RunEnvT> env_;
  std::vector<TaskPtr> made_;
};

TEST_F(TaskRunTest, BackupThenRestoreIntoAnotherBase) {
  // Series 2 ends 7 ns after minute 60. MaxMs rounds that up to kT0 + 3,600,001, which keeps the
  // last row inside the range, while the lastTime checked below is the whole millisecond kT0 +
  // 3,600,000.
  TaskPtr b = Task(TaskBackup, BackupParams("1-2"));
  Run(b);
  EXPECT_EQ(b->State(), TaskDone);
  EXPECT_EQ(b->LastStart(), kT0 + 3'600'000);
  // The latest row time written, in ms.
  EXPECT_EQ(b->Parameters().at("lastTime"), Value::I64(kT0 + 60 * 60'000));
  // The run has given its connection back, so the base has no users left.
  EXPECT_EQ(Users("plant"), 0);
  std::vector<std::string> ev = Events();
  ASSERT_FALSE(ev.empty());
  EXPECT_NE(std::find(ev.begin(), ev.end(),
                      R"({"type":13,"event":{"cmd":"updateTask","id":"","p":{"TaskInst":{"id":1,"last_start":)" +
                          std::to_string(kT0 + 3'600'000) + R"(}},"code":0,"desc":""}})"),
            ev.end());

  TaskPtr r = Task(TaskRestore, RestoreParams("mill"));
  Run(r);
  EXPECT_EQ(r->State(), TaskDone);
  // Only backups record a last start.
  EXPECT_EQ(r->LastStart(), 0);
  EXPECT_EQ(Users("mill"), 0);
  EXPECT_EQ(Rows("mill", 1), Rows("plant", 1));
  EXPECT_EQ(Rows("mill", 2), Rows("plant", 2));
  EXPECT_EQ(Rows("mill", 2).size(), 61u);
}

TEST_F(TaskRunTest, RangedBackupTakesMilliseconds) {
  ValueMap p = BackupParams("1");
  // Given as floating-point values to show that the number parameters accept them.
  p["rangeType"] = Value::F64(2);
  p["startTime"] = Value::F64(static_cast<double>(kT0 + 10'000));
  p["endTime"] = Value::F64(static_cast<double>(kT0 + 19'500));
  Run(Task(TaskBackup, p));
  Run(Task(TaskRestore, RestoreParams("mill")));
  const auto rows = Rows("mill", 1);
  ASSERT_FALSE(rows.empty());
  // The end of 19,500 ms lies between the rows of seconds 19 and 20, so second 19 is the last one
  // in.
  EXPECT_EQ(rows.back().first, (kT0 + 19'000) * kNsPerMs);
  EXPECT_LE(rows.front().first, (kT0 + 10'000) * kNsPerMs);
  // Seconds 10 to 19 make ten rows; an eleventh is allowed for the row before the start.
  EXPECT_GE(rows.size(), 10u);
  EXPECT_LE(rows.size(), 11u);
}

TEST_F(TaskRunTest, NowRangeCoversTheLastDuration) {
  ValueMap p = BackupParams("2");
  p["rangeType"] = Value::I64(3);
  // The clock is at minute 60, so the range starts at kT0 + 1,800,000, which is minute 30.
  p["duration"] = Value::Str("30m");
  Run(Task(TaskBackup, p));
  Run(Task(TaskRestore, RestoreParams("mill")));
  const auto rows = Rows("mill", 2);
  ASSERT_FALSE(rows.empty());
  // Rows of minute 30 to 59; the one of minute 60 lies 7 ns after now (the
  // engine may add the row before the start).
  EXPECT_EQ(rows.back().first, (kT0 + 59 * 60'000) * kNsPerMs + 7);
  EXPECT_GE(rows.size(), 29u);
  EXPECT_LE(rows.size(), 31u);
}

TEST_F(TaskRunTest, PauseResumeAndStop) {
  AddSeries("plant", {9});
  AddRows("plant", 9, kT0 * kNsPerMs, kNsPerMs, 20'000);
  TaskPtr t = Task(TaskBackup, BackupParams("9"));
  StartHeld(t);
  // Sent while the run is held, so the command is waiting before any row is read and the backup
  // cannot finish ahead of it.
  t->Pause();
  gate_.Open();
  EXPECT_EQ(t->State(), TaskPaused);
  t->Pause();  // nothing: already paused
  // The run must outlast this wait although the gate is open: a paused run stays in progress.
  EXPECT_FALSE(t->WaitRunEnd(100ms));
  EXPECT_EQ(t->State(), TaskPaused);
  ASSERT_FALSE(t->Start());  // resumes
  EXPECT_EQ(t->State(), TaskRunning);
  ASSERT_TRUE(t->WaitRunEnd(20s));
  EXPECT_EQ(t->State(), TaskDone);
  // A resume goes through the command queue and not through StartBackup, so it publishes no second
  // event.
  EXPECT_EQ(UpdateTaskEvents(), 1);

  Run(Task(TaskRestore, RestoreParams("mill")));
  EXPECT_EQ(Rows("mill", 9).size(), 10'000u);  // a read gives at most 10 000

  TaskPtr s = Task(TaskBackup, BackupParams("9", "s.vbk"));
  StartHeld(s);
  s->Stop();
  EXPECT_EQ(s->State(), TaskIdle);
  // A start before the stopped run has ended starts nothing.
  ASSERT_FALSE(s->Start());
  gate_.Open();
  ASSERT_TRUE(s->WaitRunEnd(20s));
  EXPECT_EQ(s->State(), TaskIdle);
  // A stopped backup leaves 0 here, not the time of a row it reached.
  EXPECT_EQ(s->Parameters().at("lastTime"), Value::I64(0));
  // Still one although both backups published: the count covers the events since the previous
  // check, and the refused start added none.
  EXPECT_EQ(UpdateTaskEvents(), 1);
  EXPECT_EQ(Users("plant"), 0);
}

TEST_F(TaskRunTest, SecondStartOfARunningTaskStartsNothing) {
  TaskPtr t = Task(TaskBackup, BackupParams("*"));
  ASSERT_FALSE(t->Start());
  ASSERT_FALSE(t->Start());
  ASSERT_TRUE(t->WaitRunEnd(20s));
  EXPECT_EQ(UpdateTaskEvents(), 1);
  // Reloaded in state 1 without a run: Start does nothing.
  TaskPtr stale = Task(TaskBackup, BackupParams("*"));
  stale->SetState(TaskRunning);
  ASSERT_FALSE(stale->Start());
  EXPECT_FALSE(stale->RunInProgress());
  // A kind that is neither backup nor restore leaves the state alone.
  TaskPtr odd = Task(7, BackupParams("*"));
  ASSERT_FALSE(odd->Start());
  EXPECT_EQ(odd->State(), TaskIdle);
}

// Each case breaks one parameter. Most fail after the base was connected, so the check for zero
// users shows that the connection is given back on the way out.
TEST_F(TaskRunTest, FailedStartsLeaveStateThreeAndTheBaseAsItWas) {
  auto without = [&](const char* key) {
    ValueMap p = BackupParams("1");
    p.erase(key);
    return p;
  };
  auto with = [&](const char* key, Value v) {
    ValueMap p = BackupParams("1");
    p[key] = std::move(v);
    return p;
  };
  // ParseDuration refuses the unit "d" here, and the duration is read only for range type 3, hence
  // both keys.
  ValueMap range3 = with("duration", Value::Str("1d"));
  range3["rangeType"] = Value::I64(3);
  struct Case {
    const char* name;
    int64_t typ;
    ValueMap params;
    std::string error;
  } cases[] = {
      {"no base", TaskBackup, without("baseName"), "#11002 incorrect base name"},
      {"base not text", TaskBackup, with("baseName", Value::F64(1)), "#11002 incorrect base name"},
      {"unknown base", TaskBackup, with("baseName", Value::Str("nope")), "#11002 incorrect base name"},
      {"no name", TaskBackup, without("backupName"), "#15027 invalid backup name"},
      {"no path", TaskBackup, with("backupPath", Value::Bool(true)), "#15028 invalid backup path"},
      {"no series", TaskBackup, without("series"), "#11036 incorrect series list"},
      {"bad piece", TaskBackup, with("series", Value::Str("1,x")), "parsing \"x\""},
      {"empty list", TaskBackup, with("series", Value::Str("7")), "#11036 incorrect series list"},
      {"days", TaskBackup, range3, "unknown unit \"d\""},
      {"restore no path", TaskRestore, without("backupPath"), "#15028 invalid backup path"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskPtr t = Task(c.typ, c.params);
    Error e = t->Start();
    ASSERT_TRUE(e);
    EXPECT_NE(e.Text().find(c.error), std::string::npos) << e.Text();
    EXPECT_EQ(t->State(), TaskFailed);
    EXPECT_FALSE(t->RunInProgress());
    EXPECT_EQ(Users("plant"), 0);
    // A failed start leaves no command queue, so Stop must not turn state 3 into 0.
    t->Stop();
    EXPECT_EQ(t->State(), TaskFailed);
  }
}

TEST_F(TaskRunTest, DamagedBackupFileFailsTheRestoreAndKeepsTheBase) {
  Run(Task(TaskBackup, BackupParams("1")));
  const std::string file = dir_.path() + "bk/b.vbk";
  std::string bytes = testing::Slurp(file);
  // Cutting off the last five bytes leaves an incomplete file.
  testing::WriteFile(file, bytes.substr(0, bytes.size() - 5));
  TaskPtr r = Task(TaskRestore, RestoreParams("mill"));
  // Run asserts that Start succeeds: the damage is found by the worker and shows up as the final
  // state, not as Start's error.
  Run(r);
  EXPECT_EQ(r->State(), TaskFailed);
  EXPECT_EQ(Users("mill"), 0);
  // Connected again just to look inside: the failed restore must have left no series behind.
  ASSERT_FALSE(reg_->Connect("mill", -1, "test"));
  EXPECT_EQ(Base("mill")->Db()->AllSeries().size(), 0u);
  ASSERT_FALSE(reg_->Disconnect("mill", -1));
}

TEST_F(TaskRunTest, UpdatedTaskKeepsItsRunAndStopRunsEndsIt) {
  AddSeries("plant", {9});
  AddRows("plant", 9, kT0 * kNsPerMs, kNsPerMs, 20'000);
  TasksT tasks(RegistryOptions());
  ASSERT_FALSE(tasks.Load());
  TaskPtr t = Task(TaskBackup, BackupParams("9"));
  ASSERT_TRUE(tasks.Add(t).ok());
  StartHeld(t);
  t->Pause();
  gate_.Open();
  // The task is replaced while its run works: the new record holds the run.
  TaskPtr u = t->Clone();
  // The clone has the same id but a run block of its own, without a run, until Update replaces the
  // registered record with it.
  u->SetName("renamed");
  ASSERT_FALSE(tasks.Update(u));
  // Remembered as well, so TearDown waits on the replacing record too.
  made_.push_back(u);
  EXPECT_EQ(u->State(), TaskPaused);
  EXPECT_TRUE(u->RunInProgress());
  // A paused run still counts as not stopped, so the removal is refused.
  EXPECT_TRUE(tasks.Remove(u->ID).Is(errs::IncorrectDeleteNotStopTask));
  // The stop at shutdown: every run told to stop and waited for.
  EXPECT_TRUE(tasks.StopRuns(20s));
  EXPECT_FALSE(u->RunInProgress());
  EXPECT_EQ(u->State(), TaskIdle);
  // Written by the run that t started and read through u, which shows that both use one block.
  EXPECT_EQ(u->Parameters().at("lastTime"), Value::I64(0));
  EXPECT_EQ(Users("plant"), 0);
  ASSERT_FALSE(tasks.Remove(u->ID));
}

// A run still working when the stop's wait is over ends later without
// reaching the registry of bases, which is disposed by then.
TEST_F(TaskRunTest, RunStillWorkingAtTheStopEndsWithoutTheDisposedBases) {
  TasksT tasks(RegistryOptions());
  ASSERT_FALSE(tasks.Load());
  TaskPtr t = Task(TaskBackup, BackupParams("1"));
  ASSERT_TRUE(tasks.Add(t).ok());
  StartHeld(t);
  // With no time to wait and the run held at the gate, the stop has to report that a run is left
  // over.
  EXPECT_FALSE(tasks.StopRuns(0ms));
  EXPECT_TRUE(t->RunInProgress());
  // Disposed while the gate is still closed, so the run's end certainly comes after it.
  ASSERT_FALSE(reg_->Dispose());
  gate_.Open();
  ASSERT_TRUE(t->WaitRunEnd(20s));
  // Its connection was never given back: the end left the registry alone.
  EXPECT_EQ(Users("plant"), 1);
}

TEST_F(TaskRunTest, ChangedInPlaceWhilePausedKeepsItsRun) {
  AddSeries("plant", {9});
  AddRows("plant", 9, kT0 * kNsPerMs, kNsPerMs, 20'000);
  TasksT tasks(RegistryOptions());
  ASSERT_FALSE(tasks.Load());
  TaskPtr t = Task(TaskBackup, BackupParams("9"));
  t->SetName("old");
  ASSERT_TRUE(tasks.Add(t).ok());
  StartHeld(t);
  t->Pause();
  gate_.Open();
  TaskChangeT c;
  c.name = "renamed";
  // The paused run took its file name when it started, so this name is for later runs.
  c.params = {{"backupName", Value::Str("next.vbk")}};
  Result<TaskPtr> changed = tasks.Change(t->ID, c);
  ASSERT_TRUE(changed.ok());
  // The same record: state, run and the keys not named stay.
  EXPECT_EQ(*changed, t);
  EXPECT_EQ(tasks.Get(t->ID), t);
  EXPECT_EQ(t->Name(), "renamed");
  EXPECT_EQ(t->State(), TaskPaused);
  EXPECT_EQ(t->Parameters().at("series"), Value::Str("9"));
  EXPECT_EQ(t->Parameters().at("backupName"), Value::Str("next.vbk"));
  EXPECT_TRUE(tasks.Remove(t->ID).Is(errs::IncorrectDeleteNotStopTask));
  // A second start resumes the paused run rather than beginning another.
  ASSERT_FALSE(t->Start());
  EXPECT_EQ(t->State(), TaskRunning);
  t->Stop();
  ASSERT_TRUE(t->WaitRunEnd(20s));
  EXPECT_EQ(t->State(), TaskIdle);
  EXPECT_EQ(Users("plant"), 0);

  // A second registry over the same store shows that the change was saved and not just made in
  // memory.
  TasksT reloaded(RegistryOptions());
  ASSERT_FALSE(reloaded.Load());
  ASSERT_NE(reloaded.Get(t->ID), nullptr);
  EXPECT_EQ(reloaded.Get(t->ID)->Name(), "renamed");
  EXPECT_EQ(reloaded.Get(t->ID)->Parameters().at("backupName"), Value::Str("next.vbk"));
  // No task has the id 99, and the change is refused by that id alone.
  EXPECT_TRUE(tasks.Change(99, c).error().Is(errs::IncorrectParamTaskId));
  // Allowed now that the run has ended, unlike the attempt while it was paused.
  ASSERT_FALSE(tasks.Remove(t->ID));
}

}  // namespace
}  // namespace vel::server
