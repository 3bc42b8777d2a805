#pragma once
// A backup or restore task and its runs. A run connects the task's base for
// its length, runs the engine's backup or restore worker in a thread of its
// own (engine/backup/backup.h, restore.h), passes the commands "Start",
// "Pause" and "Stop" to it, follows its final state into the task and into the
// state queue of the schedule that started the task last, and releases the
// base when it ends.
//
// A record is shared: the task registry, schedules and the run hold the
// same one. Its plain fields (ID, NextStart, Typ) are set before the record
// is registered and not changed after. Name, comment, parameters and
// everything a run changes (state, last start, the command queue) live in a
// run block under the task's own lock, so a registered record can be changed
// in place while a run reports into it; the registry hands the block from a
// record to a record replacing it. At most one run of a task works at a
// time.
//
// Lock order: the schedule registry, the task registry, a run block's lock,
// then the registry of bases and the event hub.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/error.h"
#include "common/json_writer.h"
#include "common/value.h"
#include "engine/backup/backup.h"

namespace vel {
class EventSystemT;
}
namespace vel::store {
struct FieldInfo;
}
namespace vel::engine {
class BasesT;
}

namespace vel::server {

class StateQueueT;
struct TaskChangeT;

// Task states.
inline constexpr int64_t TaskIdle = 0;
inline constexpr int64_t TaskRunning = 1;
inline constexpr int64_t TaskPaused = 2;
inline constexpr int64_t TaskFailed = 3;
inline constexpr int64_t TaskDone = 4;
// Task kinds (Typ).
inline constexpr int64_t TaskBackup = 0;
inline constexpr int64_t TaskRestore = 1;
// Backup ranges (the parameter "rangeType").
inline constexpr int64_t BackupAll = 0;
inline constexpr int64_t BackupNextRange = 1;
inline constexpr int64_t BackupRanged = 2;
inline constexpr int64_t BackupNowRange = 3;

// What the runs reach. Members left empty take the process's.
struct RunEnvT {
  engine::BasesT* bases = nullptr;  // engine::Bases
  EventSystemT* hub = nullptr;      // Event()
  std::function<int64_t()> nowMs;   // the system clock, ms since 1970
  engine::RunOptions worker;        // the engine worker's (hub from `hub`, places from `bases`)

  engine::BasesT& Bases() const;
  EventSystemT& Hub() const;
  int64_t NowMs() const;
};
// The process's environment.
std::shared_ptr<const RunEnvT> DefaultRunEnv();

class TaskItemT {
 public:
  TaskItemT();
  explicit TaskItemT(std::shared_ptr<const RunEnvT> env);
  TaskItemT(const TaskItemT&) = delete;
  TaskItemT& operator=(const TaskItemT&) = delete;

  int64_t ID = 0;
  int64_t NextStart = 0;  // set by the legacy import only; never stored
  int64_t Typ = TaskBackup;

  // A record with the same fields, state, last start and parameters, and a
  // run block of its own (no run, no schedule queue).
  std::shared_ptr<TaskItemT> Clone() const;

  std::string Name() const;
  void SetName(std::string n);
  std::string Comment() const;
  void SetComment(std::string c);
  int64_t State() const;
  void SetState(int64_t s);
  int64_t LastStart() const;  // ms since 1970
  void SetLastStart(int64_t ms);
  ValueMap Parameters() const;
  void SetParameters(ValueMap p);
  // Adds the keys of `defaults` the parameter table lacks, in one step
  // under the task's lock (a run may write lastTime meanwhile).
  void CompleteParameters(const ValueMap& defaults);
  // Applies a change under the task's lock: run controls and live state
  // stay as they are.
  void Apply(const TaskChangeT& c);
  // The state queue of the schedule that started the task last.
  std::shared_ptr<StateQueueT> CommandOut() const;
  // A run works: from the start of a new run until its end is handled.
  bool RunInProgress() const;
  // Waits up to d for the run in progress to end; true when none works.
  bool WaitRunEnd(std::chrono::milliseconds d) const;

  // Begins a new run, or resumes a paused one. A task in state 1, or with
  // a run still working (stopped but not ended yet), starts nothing and
  // succeeds; so does a task of another kind than backup or restore (its
  // state unchanged). A start that fails leaves state 3, no run and the
  // base's connections as they were, and returns: IncorrectBaseName,
  // Connect's error, IncorrectTaskBackupName, IncorrectTaskBackupPath,
  // IncorrectSeriesList, a number-format error of the series list, the
  // duration's parse error. A start by a schedule passes its state queue:
  // when a run begins or resumes, its states go there from then on.
  Error Start(std::shared_ptr<StateQueueT> reportTo = nullptr);
  // Hands "Pause" (state 1 -> 2) or "Stop" (state 1 or 2 -> 0) to the run;
  // nothing without a run or while another command is being handed over.
  void Pause();
  void Stop();

  // For a run still working when the stop's wait is over: its end no
  // longer releases the base, as the registry of bases may be disposed by
  // then. Waits for an end that is releasing it already.
  void Abandon();

  // Takes over the run block of `old`, keeping this record's name, comment
  // and parameters:
  // the registry calls it when this record replaces `old`.
  void TakeRunOf(const TaskItemT& old);
  // The registry's environment for the runs.
  void SetEnv(std::shared_ptr<const RunEnvT> env);

  // Every field at one moment, taken under the task's lock.
  struct SnapshotT {
    int64_t id = 0;
    std::string name;
    std::string comment;
    int64_t lastStart = 0;
    int64_t state = TaskIdle;
    int64_t typ = TaskBackup;
    ValueMap params;
    // The stored and JSON form; the collection's key field is "ID".
    static std::span<const store::FieldInfo> Fields();
  };
  SnapshotT Snapshot() const;

  // The stored and JSON form: id, name, comment, lastStart, state, typ,
  // parameters.
  ValueMap ToMap() const;

  struct RunBlock;

 private:
  Error StartBackup();
  Error StartRestoreBackup();

  std::shared_ptr<RunBlock> run_;
};

using TaskPtr = std::shared_ptr<TaskItemT>;

// A change of a registered task: a new name and comment when set, and
// parameter values that replace those under the same keys (other keys,
// lastTime written by a run among them, stay).
struct TaskChangeT {
  std::optional<std::string> name;
  std::optional<std::string> comment;
  ValueMap params;
};

// The JSON form, keys in the order above.
void WriteJson(JsonWriter& w, const TaskItemT& t);
// Decodes a stored document or a client's object: keys matched without
// regard to case; numbers by their whole part. A field of the wrong kind
// fails with a text naming it.
Result<TaskPtr> TaskFromMap(const ValueMap& m, std::shared_ptr<const RunEnvT> env = nullptr);

}  // namespace vel::server
