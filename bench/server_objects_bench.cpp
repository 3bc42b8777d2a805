// The server objects' own paths: a backup of a 1 000 000-row series through
// a task run (blocks cached), its restore into an empty base, one scheduler
// pass over 1 000 schedules that start nothing, and AddTagRefs of 1 000
// references into a group holding 1 000. Targets: 5 M rows/s backup, 1 M
// rows/s restore, a pass under 1 ms, references added in O(n + m).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "bench_bases.h"
#include "bench_support.h"
#include "common/config.h"
#include "common/convert.h"
#include "common/event_hub.h"
#include "common/file_util.h"
#include "engine/base/quillbase.h"
#include "engine/registry/bases.h"
#include "server/groups/tag_groups.h"
#include "server/jobs/schedules.h"
#include "server/jobs/task_item.h"
#include "server/jobs/tasks.h"
#include "store/project.h"

namespace {

using namespace vel;
using namespace vel::server;

constexpr int64_t kRows = 1'000'000;
constexpr int64_t kT0 = 1'700'000'000'000;  // ms

// Removed at exit; the world itself is never destroyed (its engines stay open).
vel::bench::ScratchFolder& Folder() {
  static vel::bench::ScratchFolder f("server-objects-bench");
  return f;
}

// A main folder with its store and a registry of bases of the real engine.
struct World {
  vel::bench::ScratchFolder& dir = Folder();
  EventSystemT hub{[] {
    EventHubOptions o;
    o.manual = true;  // events pile up unread: nothing delivers them
    o.earlyCount = size_t{1} << 40;
    return o;
  }()};
  std::unique_ptr<engine::BasesT> bases;
  std::shared_ptr<RunEnvT> env = std::make_shared<RunEnvT>();
  int made = 0;

  World() {
    MainPath = dir.root;
    if (WriteFileAtomic(dir.root + "config.db.json", R"({"db_path": ")" + dir.root + R"(db"})", 0644)) std::abort();
    if (!NewOptions(dir.root + "config.db.json").ok()) std::abort();
    if (store::Prj.OpenWithKey(dir.root + "cfg/main.cfg", std::string(32, 'k'))) std::abort();
    engine::BasesOptions o;
    o.env = engine::EngineEnv{
        .settings = [] { return static_cast<const CfgT*>(Cfg); }, .mainPath = MainPath, .store = &store::Prj, .hub = &hub};
    o.freeDisk = [](const std::string&) { return uint64_t{1} << 42; };
    bases = std::make_unique<engine::BasesT>(std::move(o));
    if (bases->Init()) std::abort();
    env->bases = bases.get();
    env->hub = &hub;
  }
  // A new base with series 1..nSeries (LINT), held open by the world.
  std::shared_ptr<engine::Quillbase> Base(const std::string& name, int64_t nSeries = 1) {
    return bench::MakeBenchBase(*bases, name, nSeries);
  }
  TaskPtr Task(int64_t typ, ValueMap params) {
    auto t = std::make_shared<TaskItemT>(env);
    t->ID = ++made;
    t->Typ = typ;
    t->SetParameters(std::move(params));
    return t;
  }
};

World& TheWorld() {
  static World* w = new World();
  return *w;
}

// The source base, filled once with ns rows a second apart.
void Source() {
  static bool made = [] {
    auto q = TheWorld().Base("source");
    const engine::Quality good{0, 0, 0, 192};
    for (int64_t k = 0; k < kRows; ++k)
      if (!q->Add(1, (kT0 + k * 1000) * 1'000'000, Value::I64(k), good).ok()) std::abort();
    return true;
  }();
  (void)made;
}

ValueMap BackupParams() {
  return {{"baseName", Value::Str("source")}, {"backupName", Value::Str("bench.vbk")},
          {"backupPath", Value::Str(TheWorld().dir.root + "bk")}, {"series", Value::Str("*")}};
}

void BM_TaskBackup(benchmark::State& state) {
  Source();
  TaskPtr t = TheWorld().Task(TaskBackup, BackupParams());
  for (auto _ : state) {
    if (t->Start()) std::abort();
    if (!t->WaitRunEnd(std::chrono::minutes(5)) || t->State() != TaskDone) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_TaskBackup)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TaskRestore(benchmark::State& state) {
  Source();
  {
    TaskPtr b = TheWorld().Task(TaskBackup, BackupParams());
    if (b->Start() || !b->WaitRunEnd(std::chrono::minutes(5))) std::abort();
  }
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string name = "restore" + std::to_string(n++);
    TheWorld().Base(name, 0);
    TaskPtr r = TheWorld().Task(TaskRestore, {{"baseName", Value::Str(name)},
                                              {"backupName", Value::Str("bench.vbk")},
                                              {"backupPath", Value::Str(TheWorld().dir.root + "bk")}});
    state.ResumeTiming();
    if (r->Start()) std::abort();
    if (!r->WaitRunEnd(std::chrono::minutes(5)) || r->State() != TaskDone) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_TaskRestore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// 1 000 schedules, none of which starts a task: most not due yet, some due
// but disabled, failed, or with their task gone.
void BM_SchedulerPass(benchmark::State& state) {
  static TasksT* tasks = [] {
    TasksOptions o;
    o.env = TheWorld().env;
    auto* t = new TasksT(std::move(o));
    if (t->Load()) std::abort();
    return t;
  }();
  SchedulesOptions o;
  o.tasks = tasks;
  o.hub = &TheWorld().hub;
  o.nowMs = [] { return kT0; };
  SchedulesT sched(std::move(o));
  if (store::Prj.DB->RM("schedules") || sched.Load()) std::abort();
  for (int i = 0; i < 1000; ++i) {
    auto s = std::make_shared<ScheduleItemT>();
    s->Name = std::to_string(i);
    s->TaskId = 1'000'000 + i;
    s->Interval = "1h";
    s->Enabled = i % 4 != 1;
    s->State = i % 4 == 2 ? TaskFailed : TaskIdle;
    s->StartTime = i % 4 == 0 ? kT0 + 60'000 : kT0 - 60'000;
    if (!sched.Add(s)) std::abort();
  }
  for (auto _ : state) sched.RunPass();
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_SchedulerPass)->Unit(benchmark::kMicrosecond);

// AddTagRefs of 1 000 new references into a group holding 1 000.
void BM_AddTagRefs(benchmark::State& state) {
  static bool made = [] {
    TheWorld().Base("tags", 2000);
    return true;
  }();
  (void)made;
  TagGroupsT groups(*TheWorld().bases, [] { return store::Prj.DB.get(); });
  for (auto _ : state) {
    state.PauseTiming();
    TagGroupT g;
    g.Name = "bench";
    if (groups.Add(g, "tags")) std::abort();
    std::vector<TagRefInfoT> first, second;
    for (int i = 1; i <= 1000; ++i) {
      first.push_back({"", "", std::to_string(i)});
      second.push_back({"", "", std::to_string(1000 + i)});
    }
    if (groups.AddTagRefs("tags", g.Id, first, "bench")) std::abort();
    state.ResumeTiming();
    if (groups.AddTagRefs("tags", g.Id, second, "bench") || second.size() != 1000) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_AddTagRefs)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
