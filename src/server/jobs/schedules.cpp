/*
 * Keeps schedules in memory and in the store and starts the tasks of those that are due. A runner
 * thread calls RunPass periodically; the states a run reports come back through a queue per
 * schedule, whose watcher thread records them, sets the next start time and saves. A finished
 * schedule waits in TaskDone until that time, a pass turns it to TaskIdle, and a later pass may
 * start it again. Passes, watchers and the operations on the schedule map take mu_, while loopMu_
 * covers the runner's thread, stop flag and period.
 */
#include "server/jobs/schedules.h"

#include "common/config.h"
#include "common/duration.h"
#include "common/errors.h"
#include "common/event_hub.h"
#include "common/logger.h"
#include "common/tide_buf.h"
#include "server/groups/doc_fields.h"
#include "server/groups/record_event.h"
#include "server/jobs/legacy_objects.h"
#include "server/jobs/state_queue.h"
#include "server/jobs/tasks.h"
#include "store/project.h"
#include "store/record.h"
#include "store/requests.h"
#include "store/store_errors.h"

namespace vel::server {
namespace {

constexpr int64_t kNsPerMs = 1'000'000;

// Clamps instead of wrapping: 10,000,000,000,000 ms would be 10^19 ns, above the int64_t limit of
// about 9.22 * 10^18, and gives INT64_MAX.
int64_t SaturatingNs(int64_t ms) {
  int64_t ns;
  if (__builtin_mul_overflow(ms, kNsPerMs, &ns)) return ms > 0 ? INT64_MAX : INT64_MIN;
  return ns;
}

// A sum overflows only when both operands have the same sign, so the sign of b picks the limit. A
// start time that wrapped to a negative value would make its schedule due at once.
int64_t Plus(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

}  // namespace

// The division drops fractions: 1,500,000 ns gives 1 ms, and anything positive below a millisecond
// gives 0. A text that does not parse returns the parser's error.
Result<int64_t> IntervalMs(std::string_view interval) {
  Result<int64_t> ns = ParseDuration(interval, true);
  if (!ns) return ns.error();
  return *ns / kNsPerMs;
}

// The collection's key field is "Id".
std::span<const store::FieldInfo> ScheduleItemT::Fields() {
  using store::Field;
  // Static, because the returned span points into this array after the function has ended.
  static constexpr store::FieldInfo f[] = {
      Field<&ScheduleItemT::Id>("Id", "id"),
      Field<&ScheduleItemT::Name>("Name", "name"),
      Field<&ScheduleItemT::Comment>("Comment", "comment"),
      Field<&ScheduleItemT::TaskId>("TaskId", "taskId"),
      Field<&ScheduleItemT::Enabled>("Enabled", "enabled"),
      Field<&ScheduleItemT::JobType>("JobType", "jobType"),
      Field<&ScheduleItemT::StartTime>("StartTime", "startTime"),
      Field<&ScheduleItemT::Interval>("Interval", "interval"),
      Field<&ScheduleItemT::RetryCount>("RetryCount", "retryCount"),
      Field<&ScheduleItemT::State>("State", "state"),
      Field<&ScheduleItemT::LastTime>("LastTime", "lastTime"),
      Field<&ScheduleItemT::LastDuration>("LastDuration", "lastDuration"),
  };
  return f;
}

ValueMap ScheduleItemT::ToMap() const { return store::RecordToMap(store::DocRef(*this)); }

// The stored form of a legacy record.
const ScheduleItemT& DocOf(const ScheduleItemT& s) { return s; }

void WriteJson(JsonWriter& w, const ScheduleItemT& s) { store::WriteRecord(w, s); }

Result<SchedulePtr> ScheduleFromMap(const ValueMap& m) {
  auto s = std::make_shared<ScheduleItemT>();
  if (Error e = store::ReadRecord(m, *s, DocRules("schedule"))) return e;
  return s;
}

// Reads the record count and then each record's fields. A missing required field fails the whole
// payload, so no partial list is returned. State is not part of a legacy record and keeps its
// default.
Result<std::vector<SchedulePtr>> ReadLegacySchedules(std::span<const uint8_t> payload) {
  const Error bad = Error::Text("init schedule tasks error");
  TideBufT rd(payload);
  std::optional<int64_t> n = rd.GetInt();
  if (!n) return bad;
  std::vector<SchedulePtr> out;
  // The count comes from the file, so no memory is reserved from it: one that is too large fails
  // at the first missing field, and zero or a negative one gives an empty list.
  for (int64_t i = 0; i < *n; ++i) {
    auto s = std::make_shared<ScheduleItemT>();
    std::optional<int64_t> id, task, job, start, retry, last;
    std::optional<std::string> name, comment, interval;
    std::optional<bool> enabled;
    // The order of these reads is the record layout, and || guarantees it by evaluating from left
    // to right. Swapping two reads would assign bytes to the wrong fields.
    if (!(id = rd.GetInt()) || !(name = rd.GetString()) || !(comment = rd.GetString()) || !(task = rd.GetInt()) ||
        !(enabled = rd.GetBool()) || !(job = rd.GetInt()) || !(start = rd.GetInt()) ||
        !(interval = rd.GetString()) || !(retry = rd.GetInt()) || !(last = rd.GetInt()))
      return bad;
    s->Id = *id;
    s->Name = std::move(*name);
    s->Comment = std::move(*comment);
    s->TaskId = *task;
    s->Enabled = *enabled;
    s->JobType = *job;
    s->StartTime = *start;
    s->Interval = std::move(*interval);
    s->RetryCount = *retry;
    s->LastTime = *last;
    // The one optional field: a payload that ends before it still gives a record, with an empty
    // duration.
    s->LastDuration = rd.GetString().value_or("");
    out.push_back(std::move(s));
  }
  return out;
}

SchedulesT::SchedulesT() : SchedulesT(SchedulesOptions{}) {}
SchedulesT::SchedulesT(SchedulesOptions opt) : opt_(std::move(opt)) {}

// The runner goes first, so no further pass can create a queue or watcher. Closing the queues then
// lets the watchers leave their Pop loops.
SchedulesT::~SchedulesT() {
  StopJobRunner();
  std::vector<std::thread> watchers;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, q] : queues_) q->Close();
    watchers.swap(watchers_);
  }
  // Joined after mu_ is released, because a watcher still handling a state needs that mutex and
  // would otherwise never finish.
  for (std::thread& t : watchers)
    if (t.joinable()) t.join();
}

store::VellumT* SchedulesT::Db() const { return opt_.db ? opt_.db() : store::Prj.DB.get(); }
TasksT& SchedulesT::Tasks() const { return opt_.tasks ? *opt_.tasks : server::Tasks; }
EventSystemT& SchedulesT::Hub() const { return opt_.hub ? *opt_.hub : Event(); }
int64_t SchedulesT::NowMs() const {
  if (opt_.nowMs) return opt_.nowMs();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Call with mu_ held. A record that replaces another of the same id takes over the existing queue,
// so its runs go on reporting to the same watcher. Owner is what lets Start reach the queue and
// the clock.
void SchedulesT::Register(const SchedulePtr& s) {
  s->Owner = this;
  if (auto it = queues_.find(s->Id); it != queues_.end()) s->CommandState = it->second;
  schedules_[s->Id] = s;
}

Error SchedulesT::Load() {
  store::VellumT* db = Db();
  if (!db) return store::IncorrectBaseNotOpened;
  std::lock_guard lk(mu_);
  schedules_.clear();
  LoadStepsT<SchedulePtr> steps;
  steps.decode = ScheduleFromMap;
  steps.readLegacy = ReadLegacySchedules;
  steps.id = [](const SchedulePtr& s) { return s->Id; };
  steps.add = [this](const SchedulePtr& s) { Register(s); };
  steps.what = "schedule";
  const std::string main = opt_.mainPath ? opt_.mainPath() : MainPath;
  Result<int64_t> last = LoadCollection<ScheduleItemT>(*db, std::string(kScheduleCollection),
                                                     main + std::string(kLegacyScheduleFile), steps);
  if (!last) {
    schedules_.clear();
    return last.error();
  }
  // This is the next id to hand out, not the last one used: loaded ids 3 and 7 give 8.
  lastId_ = *last;
  return {};
}

// The id is drawn before the checks, so a refused Add still uses up a number and writes it into s.
// Names must be unique. The insert comes before Register, so a store failure leaves the map as it
// was.
Result<int64_t> SchedulesT::Add(const SchedulePtr& s) {
  std::lock_guard lk(mu_);
  s->Id = lastId_++;
  if (schedules_.count(s->Id)) return errs::IncorrectScheduleExist;
  for (const auto& [id, other] : schedules_)
    if (other->Name == s->Name) return errs::IncorrectScheduleExist;
  store::VellumT* db = Db();
  if (!db) return store::IncorrectBaseNotOpened;
  if (Error e = db->NewInsert().To(std::string(kScheduleCollection)).Insert(*s)) return e;
  Register(s);
  return s->Id;
}

// The callers hold mu_, which keeps the record from changing while it is turned into fields.
Error SchedulesT::Save(const ScheduleItemT& s) {
  store::VellumT* db = Db();
  if (!db) return store::IncorrectBaseNotOpened;
  return db->NewUpdate()
      .To(std::string(kScheduleCollection))
      .PKs({std::to_string(s.Id)})
      .FieldSet(s.ToMap())
      .Strict(true)  // every key must be in the document already
      .Update();
}

Error SchedulesT::Update(const SchedulePtr& s) {
  std::lock_guard lk(mu_);
  auto it = schedules_.find(s->Id);
  if (it == schedules_.end()) return errs::IncorrectScheduleParamTaskId;
  // Saved before the map is touched, so a store failure leaves the old record in force.
  if (Error e = Save(*s)) return e;
  const SchedulePtr old = it->second;
  // An idle schedule keeps the results of its last run and becomes due now, so a new interval need
  // not wait for the old start time.
  if (old->State == TaskIdle) {
    s->State = old->State;
    s->LastTime = old->LastTime;
    s->LastDuration = old->LastDuration;
    s->StartTime = NowMs();
  }
  Register(s);
  return {};
}

void ScheduleChangeT::ApplyTo(ScheduleItemT& s) const {
  if (name) s.Name = *name;
  if (comment) s.Comment = *comment;
  if (taskId) s.TaskId = *taskId;
  if (enabled) s.Enabled = *enabled;
  if (jobType) s.JobType = *jobType;
  if (startTime) s.StartTime = *startTime;
  if (interval) s.Interval = *interval;
  if (retryCount) s.RetryCount = *retryCount;
}

Result<ScheduleItemT> SchedulesT::Change(int64_t id, const ScheduleChangeT& c) {
  std::lock_guard lk(mu_);
  auto it = schedules_.find(id);
  if (it == schedules_.end()) return errs::IncorrectScheduleParamTaskId;
  ScheduleItemT& s = *it->second;
  // The change is tried on a copy and saved first. The live record is then changed in place, not
  // replaced, so pointers to it stay valid and its Task and queue are kept.
  ScheduleItemT after = s;
  c.ApplyTo(after);
  if (Error e = Save(after)) return e;
  c.ApplyTo(s);
  if (s.State == TaskIdle) s.StartTime = NowMs();
  return s;
}

Error SchedulesT::Remove(int64_t id) {
  std::lock_guard lk(mu_);
  auto it = schedules_.find(id);
  if (it == schedules_.end()) return errs::IncorrectScheduleTaskNotFound;
  const SchedulePtr& s = it->second;
  // Refused only while a run works: a failed or complete schedule may go.
  TaskPtr task = s->Task ? s->Task : Tasks().Get(s->TaskId);
  if (task && task->RunInProgress()) return errs::IncorrectScheduleDeleteNotStopTask;
  store::VellumT* db = Db();
  if (!db) return store::IncorrectBaseNotOpened;
  if (Error e = db->NewRemove().From(std::string(kScheduleCollection)).PKs({std::to_string(id)}).Remove().err)
    return e;
  schedules_.erase(it);
  // Closing the queue ends its watcher. The thread object stays in watchers_ until the destructor
  // joins it.
  if (auto q = queues_.find(id); q != queues_.end()) {
    q->second->Close();
    queues_.erase(q);
  }
  return {};
}

std::vector<ScheduleItemT> SchedulesT::GetAll() {
  std::lock_guard lk(mu_);
  std::vector<ScheduleItemT> out;
  out.reserve(schedules_.size());
  for (const auto& [id, s] : schedules_) out.push_back(*s);
  return out;
}

SchedulePtr SchedulesT::Get(int64_t id) {
  std::lock_guard lk(mu_);
  auto it = schedules_.find(id);
  return it == schedules_.end() ? nullptr : it->second;
}

// For callers that already hold mu_; it takes no lock itself.
SchedulePtr SchedulesT::GetLocked(int64_t id) {
  auto it = schedules_.find(id);
  return it == schedules_.end() ? nullptr : it->second;
}

// A snapshot made under the lock, whereas Get returns the live record, which passes and watchers
// go on changing.
std::optional<ScheduleItemT> SchedulesT::Copy(int64_t id) {
  std::lock_guard lk(mu_);
  auto it = schedules_.find(id);
  if (it == schedules_.end()) return std::nullopt;
  return *it->second;
}

// Needs mu_ held, as it is when RunPass calls Start. Each id gets one queue and one watcher,
// reused by later runs. The thread holds its own reference to the queue, so erasing the map entry
// in Remove does not destroy it under the watcher.
std::shared_ptr<StateQueueT> SchedulesT::QueueFor(int64_t id) {
  auto it = queues_.find(id);
  if (it != queues_.end()) return it->second;
  auto q = std::make_shared<StateQueueT>(10);
  queues_.emplace(id, q);
  watchers_.emplace_back([this, id, q] { Watch(id, q); });
  return q;
}

void SchedulesT::Watch(int64_t id, std::shared_ptr<StateQueueT> q) {
  // Waits without the lock, so an idle watcher blocks nobody. States for a schedule no longer in
  // the map are dropped.
  while (std::optional<int64_t> s = q->Pop()) {
    std::lock_guard lk(mu_);
    auto it = schedules_.find(id);
    if (it == schedules_.end()) continue;
    ScheduleItemT& sc = *it->second;
    sc.State = *s;
    if (*s == TaskIdle || *s == TaskDone || *s == TaskFailed) {
      Result<int64_t> iv = IntervalMs(sc.Interval);
      // The interval counts from the end of the run: ending at 1,000,000 with an interval of
      // 60,000 makes the next start 1,060,000. An interval that does not parse counts as 0.
      sc.StartTime = Plus(NowMs(), iv.ok() ? *iv : 0);
      // A one-time schedule is switched off once its run ends without failing. A failed one stays
      // enabled, but RunPass starts only schedules in TaskIdle.
      if (*s != TaskFailed && sc.JobType == ScheduleOnce) sc.Enabled = false;
      // Stored now: a restart before the next pass would start it again.
      if (Error e = Save(sc)) VLOG_ERROR("schedule", sc.Id, e);
    }
  }
}

Error ScheduleItemT::Start() {
  if (!Task) return errs::IncorrectScheduleTaskNotFound;
  if (!CommandState && Owner) CommandState = Owner->QueueFor(Id);
  // A schedule that cannot say when it is due next starts nothing: its task
  // would otherwise run again at every other pass.
  Result<int64_t> iv = IntervalMs(Interval);
  if (!iv) return iv.error();
  Error result = Task->Start(CommandState);
  // Set even when the task refused to start, so the next try waits a full interval. When a run
  // ends, the watcher replaces this with a time counted from its end.
  StartTime = Plus(Owner ? Owner->NowMs() : 0, *iv);
  return result;
}

void ScheduleItemT::Pause() {
  if (Task) Task->Pause();
}
void ScheduleItemT::Stop() {
  if (Task) Task->Stop();
}

void SchedulesT::Publish(const ScheduleItemT& s) {
  Hub().Publish(event::UpdateSchedule, RecordEvent("updateSchedule", [&](JsonWriter& w) {
                  w.BeginObject();
                  w.Key("ScheduleInst");
                  WriteJson(w, s);
                  w.EndObject();
                }),
                -1);
}

void SchedulesT::PublishFailure(const Error& e) {
  OutPacketT pk;
  pk.Command = "updateSchedule";
  pk.Code = -1;
  pk.Description = e.Text();
  Hub().Publish(event::UpdateSchedule, std::move(pk), -1);
}

void SchedulesT::RunPass() {
  std::lock_guard lk(mu_);
  for (auto& [id, sp] : schedules_) {
    ScheduleItemT& s = *sp;
    const int64_t now = NowMs();
    // This gate also delays the closing of a finished run, because the watcher has already moved
    // StartTime one interval ahead.
    if (now < s.StartTime) continue;
    if (s.State == TaskDone) {
      // Closed now, started at the next pass at the earliest.
      s.LastDuration = ShortDur(SaturatingNs(now - s.LastTime));
      s.State = TaskIdle;
      s.Task.reset();
      Publish(s);
      (void)Save(s);
      continue;
    }
    if (s.State != TaskIdle || !s.Enabled) continue;
    TaskPtr task = Tasks().Get(s.TaskId);
    if (!task) continue;
    // A run longer than the interval: tried again at the next pass.
    if (task->RunInProgress()) continue;
    task->SetState(TaskIdle);
    // Has to be set before Start, which refuses a schedule without a task.
    s.Task = task;
    s.LastTime = now;
    if (Error e = s.Start()) {
      PublishFailure(e);
      continue;
    }
    Publish(s);
    (void)Save(s);
  }
}

void SchedulesT::StartJobRunner() {
  std::lock_guard lk(loopMu_);
  // A runner that is already there is kept, so a second call does nothing.
  if (loop_.joinable()) return;
  loopStop_ = false;
  loop_ = std::thread([this] {
    for (;;) {
      // Runs without loopMu_, so SetPeriod and the stop request need not wait for a pass to end.
      // The first pass comes at once, before any wait.
      RunPass();
      std::unique_lock lk(loopMu_);
      const std::chrono::milliseconds period = opt_.period;
      // The predicate is checked before waiting, so a stop requested during the pass ends the loop
      // without another period, and a spurious wake-up starts no early pass.
      if (loopCv_.wait_for(lk, period, [&] { return loopStop_; })) return;
    }
  });
}

// Nothing is notified, so a wait already under way ends by the old period and the new one applies
// from the next.
void SchedulesT::SetPeriod(std::chrono::milliseconds period) {
  std::lock_guard lk(loopMu_);
  opt_.period = period;
}

void SchedulesT::StopJobRunner() {
  std::thread t;
  {
    std::lock_guard lk(loopMu_);
    loopStop_ = true;
    // Taken out under the lock and joined outside it, because the loop needs loopMu_ to see the
    // stop flag. A second call finds an empty thread and returns.
    t.swap(loop_);
  }
  loopCv_.notify_all();
  if (t.joinable()) t.join();
}

SchedulesT& Schedules = *new SchedulesT();  // never destroyed: its runner thread may run until exit

}  // namespace vel::server
