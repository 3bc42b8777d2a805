// The web API's listings of server objects as a request runs them: the
// command's handler over the process's registries, then the reply encoded.
// 10 000 tasks (each with the eight default run parameters) and 10 000
// schedules, as stored. Target: one listing under 50 ms.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench_support.h"
#include "common/config.h"
#include "common/event_hub.h"
#include "common/file_util.h"
#include "server/jobs/schedules.h"
#include "server/jobs/tasks.h"
#include "server/process/services.h"
#include "store/project.h"
#include "web/commands/command_table.h"
#include "web/ws/session.h"

namespace {

using namespace vel;

constexpr int kObjects = 10'000;

// The process's registries loaded from a store of their own, its
// documents written once as files (the registries' own adds would sync
// every one of them).
void Fill() {
  static bool done = [] {
    static vel::bench::ScratchFolder dir("web-objects-bench");
    MainPath = dir.root;
    if (WriteFileAtomic(dir.root + "config.db.json", R"({"db_path": ")" + dir.root + R"(db"})", 0644)) std::abort();
    if (!NewOptions(dir.root + "config.db.json").ok()) std::abort();
    std::filesystem::create_directories(dir.root + "cfg/tasks");
    std::filesystem::create_directories(dir.root + "cfg/schedules");
    for (int i = 0; i < kObjects; ++i) {
      const std::string id = std::to_string(i);
      std::ofstream(dir.root + "cfg/tasks/" + id)
          << R"({"id": )" << id << R"(, "name": "task )" << id
          << R"(", "comment": "nightly backup of the plant", "lastStart": 1700000000000, "state": 4, "typ": 0,)"
          << R"( "parameters": {"backupName": "%base-%y-%m-%d.vbk", "backupPath": "./", "baseName": "plant",)"
          << R"( "endTime": 0, "lastTime": 1700000000000, "rangeType": 1, "series": "*", "startTime": 0}})";
      std::ofstream(dir.root + "cfg/schedules/" + id)
          << R"({"id": )" << id << R"(, "name": "schedule )" << id << R"(", "comment": "", "taskId": )" << id
          << R"(, "enabled": true, "jobType": 1, "startTime": 1700000000000, "interval": "24h", "retryCount": 0,)"
          << R"( "state": 4, "lastTime": 1700000000000, "lastDuration": "1m5s"})";
    }
    if (store::Prj.OpenWithKey(dir.root + "cfg/main.cfg", std::string(32, 'k'))) std::abort();
    if (server::Tasks.Load() || server::Schedules.Load()) std::abort();
    if (server::Tasks.GetAll().size() != kObjects || server::Schedules.GetAll().size() != kObjects) std::abort();
    return true;
  }();
  (void)done;
}

void List(benchmark::State& state, const char* cmd) {
  Fill();
  const web::CommandT* c = web::Commands().Find(cmd);
  if (!c) std::abort();
  web::SessionT session("admin", "127.0.0.1:1");
  server::UserT user;
  web::InPacketT req{cmd, "1", Value(), std::nullopt, Error()};
  size_t bytes = 0;
  for (auto _ : state) {
    web::ReplyT reply(req.Command, req.Id);
    const server::ServicesT svc = server::ProcessServices({});
    web::CommandCtx ctx{req, reply, session, user, svc, nullptr};
    if (c->fn(ctx)) std::abort();
    Result<std::string> text = reply.Encode();
    if (!text) std::abort();
    bytes = text->size();
    benchmark::DoNotOptimize(text->data());
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

void BM_GetTaskList(benchmark::State& state) { List(state, "getTaskList"); }
void BM_GetScheduleList(benchmark::State& state) { List(state, "getScheduleList"); }
BENCHMARK(BM_GetTaskList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetScheduleList)->Unit(benchmark::kMillisecond);

}  // namespace
