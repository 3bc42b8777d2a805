#pragma once
// The registry of backup and restore tasks: every task in memory by id, and
// one JSON document per task in the store collection "tasks", named by the
// decimal id. Only Add and Update write the store: run progress (state,
// last start, the parameter lastTime) stays in memory until the task's next
// update. On the first start with an empty collection the legacy file
// "db.tl" of the main folder is imported and deleted.
//
// Legacy "db.tl" payload (legacy_objects.h frame): count N (8 bytes), then
// N records of ID (8), Name (text), Comment (text), NextStart (8),
// LastStart (8), State (8), Typ (8), Parameters (a TideBufT map).
//
// Thread safe. The registry's lock guards the table and LastId only, and is
// never held while a task runs; the scheduler takes it inside the schedule
// registry's lock (schedules first, then tasks).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "server/jobs/task_item.h"

namespace vel::store {
class VellumT;
}

namespace vel::server {

inline constexpr std::string_view kTaskCollection = "tasks";

struct TasksOptions {
  std::function<store::VellumT*()> db;      // empty: store::Prj's
  std::function<std::string()> mainPath;    // empty: MainPath
  std::shared_ptr<const RunEnvT> env;       // empty: DefaultRunEnv()
};

class TasksT {
 public:
  TasksT();
  explicit TasksT(TasksOptions opt);
  TasksT(const TasksT&) = delete;
  TasksT& operator=(const TasksT&) = delete;

  // Fills the registry from the store (a missing collection is empty). A
  // document that does not decode is logged and left out, the rest loads;
  // ids stay above its name. A stored state 1 or 2 comes back as 0: no run
  // outlives the process. With no document and "db.tl" present, imports
  // it: every record stored, then the file deleted; a malformed file gives
  // "init tasks error", a short one the read error, a failed insert the
  // store's error, each leaving the collection empty and the file in place.
  // Call once, before any other operation.
  Error Load();

  // Registers a new task under the next id (used up even when the add
  // fails) and stores it; gives the id. IncorrectTaskExist for a taken id;
  // the store's error.
  Result<int64_t> Add(const TaskPtr& t);
  // Stores t (of a registered id) and puts it in place of the registered
  // record. t takes over the run controls of the old record (state, last
  // start, command queue, schedule queue, a run in progress), so a run
  // reports into t. IncorrectParamTaskId; the store's error (the registry
  // keeps the old record).
  Error Update(const TaskPtr& t);
  // Changes the registered record in place once the change is stored: a
  // run in progress, its controls and the live state stay with it, so the
  // task can still be paused, stopped or removed. The record, or
  // IncorrectParamTaskId; the store's error (nothing changed).
  Result<TaskPtr> Change(int64_t id, const TaskChangeT& c);
  // IncorrectTaskNotFound; IncorrectDeleteNotStopTask while the task is
  // running or paused or a run still works; the store's error.
  Error Remove(int64_t id);
  // Every registered task, in no particular order.
  std::vector<TaskPtr> GetAll();
  // The registered (shared) record, or null.
  TaskPtr Get(int64_t id);

  // Shutdown: "Stop" to every run in progress, then waits for each to end,
  // at most `limit` in all. False when a run was still working then; such
  // a run is abandoned (TaskItemT::Abandon), so the bases may be disposed.
  bool StopRuns(std::chrono::milliseconds limit);

 private:
  store::VellumT* Db() const;
  void Register(const TaskPtr& t);

  TasksOptions opt_;
  std::mutex mu_;
  int64_t lastId_ = 0;
  std::map<int64_t, TaskPtr> tasks_;
};

// The process-wide registry: both servers and the scheduler start the same tasks and runs.
extern TasksT& Tasks;

// Reads the payload of a legacy task file into records; nullopt-like error
// "init tasks error" for a missing or malformed field.
Result<std::vector<TaskPtr>> ReadLegacyTasks(std::span<const uint8_t> payload);

}  // namespace vel::server
