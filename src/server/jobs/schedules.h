#pragma once
// Schedules and the scheduler loop. A schedule starts one task of the task
// registry when its start time has come, once (ScheduleOnce, disabled after
// its run) or again and again at an interval (ScheduleRepeat). The registry
// keeps every schedule in memory by id and one JSON document per schedule
// in the store collection "schedules", named by the decimal id; on the
// first start with an empty collection the legacy file "db.sl" of the main
// folder is imported and deleted.
//
// Legacy "db.sl" payload (legacy_objects.h frame): count N (8 bytes), then
// N records of Id (8), Name (text), Comment (text), TaskId (8), Enabled (1
// byte), JobType (8), StartTime (8), Interval (text), RetryCount (8),
// LastTime (8), LastDuration (text; missing or unreadable: empty).
//
// The registry's lock guards the table, LastId and every field of the
// registered schedules: readers of a registered record hold it (Lock) or
// work on a copy (GetAll, Copy). The scheduler holds it for a whole pass
// and takes the task registry's lock inside (schedules first, then tasks);
// task starts inside a pass connect bases and publish on the hub.
//
// A schedule's state queue and its watcher thread belong to the schedule
// id: made at its first start, carried over by Update, ended by Remove; the
// watcher applies each state its task's runs report to the schedule
// registered under that id at the time.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json_writer.h"
#include "common/value.h"
#include "server/jobs/task_item.h"

namespace vel {
class EventSystemT;
}
namespace vel::store {
class VellumT;
struct FieldInfo;
}

namespace vel::server {

class StateQueueT;
class TasksT;
class SchedulesT;

inline constexpr std::string_view kScheduleCollection = "schedules";
inline constexpr int64_t ScheduleOnce = 0;
inline constexpr int64_t ScheduleRepeat = 1;

struct ScheduleItemT {
  int64_t Offset = 0;  // never set, sent or stored
  int64_t Id = 0;
  std::string Name;
  std::string Comment;
  int64_t TaskId = 0;
  bool Enabled = false;
  int64_t JobType = ScheduleOnce;
  int64_t StartTime = 0;  // ms since 1970: due from then on
  std::string Interval;   // duration text, d allowed
  int64_t RetryCount = 0;  // stored and reported only
  int64_t State = TaskIdle;  // 0, 3 or 4: as the last run of its task ended
  int64_t LastTime = 0;     // ms since 1970: last start by the scheduler
  std::string LastDuration;
  // The task this schedule started last; cleared when a complete run is
  // closed.
  TaskPtr Task;
  // The state queue; set at the first start, kept by the registry per id.
  std::shared_ptr<StateQueueT> CommandState;

  // Starts the schedule's task now: the caller holds the registry's lock
  // (SchedulesT::Lock) and the record is registered there. Starts the task
  // with this schedule's state queue as the one its run reports to, and
  // moves StartTime one interval on. IncorrectScheduleTaskNotFound without a task;
  // the interval's parse error (checked first: the task is not started and
  // StartTime stays); else the task's Start result.
  Error Start();
  // Pause and Stop of the current task, when there is one.
  void Pause();
  void Stop();

  // The stored and JSON form: id, name, comment, taskId, enabled, jobType,
  // startTime, interval, retryCount, state, lastTime, lastDuration.
  static std::span<const store::FieldInfo> Fields();
  ValueMap ToMap() const;

  SchedulesT* Owner = nullptr;  // the registry it is registered in
};
using SchedulePtr = std::shared_ptr<ScheduleItemT>;

// A change of a registered schedule: each field given replaces its own.
struct ScheduleChangeT {
  std::optional<std::string> name, comment, interval;
  std::optional<int64_t> taskId, jobType, startTime, retryCount;
  std::optional<bool> enabled;

  void ApplyTo(ScheduleItemT& s) const;
};

void WriteJson(JsonWriter& w, const ScheduleItemT& s);
// Decodes a stored document or a client's object: keys matched without
// regard to case; numbers by their whole part. A field of the wrong kind
// fails with a text naming it.
Result<SchedulePtr> ScheduleFromMap(const ValueMap& m);
// The legacy file's payload as records; "init schedule tasks error" for a
// missing or malformed field.
Result<std::vector<SchedulePtr>> ReadLegacySchedules(std::span<const uint8_t> payload);

struct SchedulesOptions {
  std::function<store::VellumT*()> db;    // empty: store::Prj's
  std::function<std::string()> mainPath;  // empty: MainPath
  TasksT* tasks = nullptr;                // empty: Tasks
  EventSystemT* hub = nullptr;            // empty: Event()
  std::function<int64_t()> nowMs;         // empty: the system clock
  std::chrono::milliseconds period{30'000};  // between two passes
};

class SchedulesT {
 public:
  SchedulesT();
  explicit SchedulesT(SchedulesOptions opt);
  // Stops the loop, ends every watcher and joins them.
  ~SchedulesT();
  SchedulesT(const SchedulesT&) = delete;
  SchedulesT& operator=(const SchedulesT&) = delete;

  // As TasksT::Load, with "schedules", "db.sl" and "init schedule tasks
  // error"; a damaged document is logged and left out. Call once first.
  Error Load();
  // Gives the new schedule's id. IncorrectScheduleExist for a name in use
  // or a taken id; the store's error; the id is used up either way.
  Result<int64_t> Add(const SchedulePtr& s);
  // Saves s (of a registered id), then puts it in place of the registered
  // record. s takes over the state queue and its watcher; when the old
  // record was idle (state 0) s also takes its State, LastTime and
  // LastDuration and becomes due now (the stored start time is the given
  // one). Names are not checked. IncorrectScheduleParamTaskId; the store's
  // error (the registry keeps the old record).
  Error Update(const SchedulePtr& s);
  // Stores the change, then applies it to the registered record in place,
  // so its state queue, watcher, task reference and run state stay with
  // it; an idle schedule (state 0) becomes due now (the stored start time
  // is the given one). Names are not checked. A copy of the record as
  // changed, or IncorrectScheduleParamTaskId; the store's error (nothing
  // changed).
  Result<ScheduleItemT> Change(int64_t id, const ScheduleChangeT& c);
  // IncorrectScheduleTaskNotFound; IncorrectScheduleDeleteNotStopTask while
  // the schedule's task has a run in progress; the store's error. Ends the
  // schedule's watcher.
  Error Remove(int64_t id);
  // Copies of every schedule, in no particular order.
  std::vector<ScheduleItemT> GetAll();
  // The registered (shared) record, or null. Its fields may be read or
  // changed only under Lock().
  SchedulePtr Get(int64_t id);
  // A copy of the registered record.
  std::optional<ScheduleItemT> Copy(int64_t id);
  // The registry's lock, for callers that start or change a registered
  // record (ScheduleItemT::Start).
  std::unique_lock<std::mutex> Lock() { return std::unique_lock(mu_); }
  // The registered record, or null, for a caller that holds Lock().
  SchedulePtr GetLocked(int64_t id);

  // Writes the record's stored keys into its document (strict update).
  Error Save(const ScheduleItemT& s);

  // One pass of the scheduler over every schedule.
  void RunPass();
  // The loop: a pass at once, then one every period, on a thread of its
  // own until StopJobRunner (or the registry's end).
  void StartJobRunner();
  void StopJobRunner();
  // The time between two passes from the next wait on.
  void SetPeriod(std::chrono::milliseconds period);

  int64_t NowMs() const;

 private:
  friend struct ScheduleItemT;
  store::VellumT* Db() const;
  TasksT& Tasks() const;
  EventSystemT& Hub() const;
  std::shared_ptr<StateQueueT> QueueFor(int64_t id);  // under mu_
  void Watch(int64_t id, std::shared_ptr<StateQueueT> q);
  void Publish(const ScheduleItemT& s);
  void PublishFailure(const Error& e);
  void Register(const SchedulePtr& s);

  SchedulesOptions opt_;
  std::mutex mu_;
  int64_t lastId_ = 0;
  std::map<int64_t, SchedulePtr> schedules_;
  std::map<int64_t, std::shared_ptr<StateQueueT>> queues_;
  std::vector<std::thread> watchers_;

  std::mutex loopMu_;
  std::condition_variable loopCv_;
  bool loopStop_ = false;
  std::thread loop_;
};

// The process-wide registry: one scheduler thread for the process, driven by the commands of both servers.
extern SchedulesT& Schedules;

// Milliseconds of a duration text (d allowed).
Result<int64_t> IntervalMs(std::string_view interval);

}  // namespace vel::server
