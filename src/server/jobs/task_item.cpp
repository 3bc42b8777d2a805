/*
 * Starts, steers and ends the worker threads of backup and restore tasks. Start claims the run
 * block under its lock; then StartBackup or StartRestoreBackup checks the parameters, connects the
 * base and detaches a thread that shares the block. The thread calls the engine worker, passes its
 * messages through Report and finishes in EndRun, which releases the base and clears the run.
 * Pause, Stop and a resume travel the other way, through HandOver onto the command queue. The
 * remaining methods read and write the block under its lock or convert records to and from maps.
 */
#include "server/jobs/task_item.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "common/duration.h"
#include "common/errors.h"
#include "common/event_hub.h"
#include "common/logger.h"
#include "engine/backup/restore.h"
#include "engine/backup/task_channel.h"
#include "engine/base/engine.h"
#include "engine/registry/bases.h"
#include "server/groups/doc_fields.h"
#include "server/jobs/series_list.h"
#include "server/jobs/state_queue.h"

namespace vel::server {

engine::BasesT& RunEnvT::Bases() const { return bases ? *bases : engine::Bases; }
EventSystemT& RunEnvT::Hub() const { return hub ? *hub : Event(); }
int64_t RunEnvT::NowMs() const {
  if (nowMs) return nowMs();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::shared_ptr<const RunEnvT> DefaultRunEnv() {
  static const auto env = std::make_shared<const RunEnvT>();
  return env;
}

// Shared by the record and the detached thread of its run, so it lives until both have let go. The
// atomics may be read without mu, but Start, Pause and Stop hold mu while they test the state and
// act on it.
struct TaskItemT::RunBlock {
  mutable std::mutex mu;
  mutable std::condition_variable ended;
  std::atomic<int64_t> state{TaskIdle};
  std::atomic<int64_t> lastStart{0};
  // The number of callers inside HandOver; the one that raises it from 0 gets to send its command.
  std::atomic<int32_t> commState{0};
  // Under mu:
  std::shared_ptr<engine::CommandQueue> command;  // of the run in progress
  std::shared_ptr<StateQueueT> commandOut;
  // Not the same as the state: a stopped run shows TaskIdle at once, while this stays true until
  // EndRun.
  bool inProgress = false;
  bool abandoned = false;  // the run's end leaves the base alone
  bool releasing = false;  // the run's end is releasing the base
  std::string name;
  std::string comment;
  ValueMap params;
  std::shared_ptr<const RunEnvT> env;
};

namespace {

using RunBlock = TaskItemT::RunBlock;
constexpr int64_t kNsPerMs = 1'000'000;

// Null both for a missing key and for a value that is not text. The pointer leads into p, so it is
// good only while p lives unchanged.
const std::string* ParamText(const ValueMap& p, std::string_view key) {
  auto it = p.find(key);
  return it == p.end() ? nullptr : it->second.If<std::string>();
}

std::optional<int64_t> ParamNumber(const ValueMap& p, std::string_view key) {
  auto it = p.find(key);
  return it == p.end() ? std::nullopt : WholeNumber(it->second);
}

// The latest row time of a series in ms, rounded up so that an end taken
// from it never cuts the series' last row.
int64_t MaxMs(int64_t stored, const engine::SeriesT& s) {
  // With ViewTimeMod 0 the time is in nanoseconds: 60,000,000,007 gives 60,000 and a remainder of
  // 7, hence 60,001 ms. A negative time needs no extra step, as division toward zero already
  // rounds it up.
  if (s.ViewTimeMod != 0) return stored;
  return stored / kNsPerMs + (stored % kNsPerMs > 0 ? 1 : 0);
}

// The queue pointer is copied under the lock but pushed to outside it: Push waits while the queue
// is full, and holding mu meanwhile would block every method that needs it. Fetching the pointer
// at each report lets a schedule that resumed the run receive the later states.
void Report(RunBlock& r, int64_t state) {
  r.state = state;
  std::shared_ptr<StateQueueT> out;
  {
    std::lock_guard lk(r.mu);
    out = r.commandOut;
  }
  if (out) out->Push(state);
}

// The end of a run: the base released, lastTime written (backups), the
// run's command queue closed and dropped when the task still holds it.
void EndRun(RunBlock& r, const std::shared_ptr<engine::CommandQueue>& cmd, const RunEnvT& env,
            const std::string& base, std::optional<int64_t> lastTime) {
  bool release;
  {
    std::lock_guard lk(r.mu);
    // Reading abandoned and raising releasing is one locked step. Abandon therefore either comes
    // first, and the base is left alone, or finds releasing set and waits until the disconnect is
    // over.
    release = !r.abandoned;
    r.releasing = release;
  }
  if (release) (void)env.Bases().Disconnect(base, -1);
  cmd->Close();
  // One locked step ends the run, and its notify serves both waiters: Abandon on releasing,
  // WaitRunEnd on inProgress. A caller back from WaitRunEnd thus already finds the new lastTime.
  std::lock_guard lk(r.mu);
  r.releasing = false;
  if (lastTime) r.params["lastTime"] = Value::I64(*lastTime);
  if (r.command == cmd) r.command.reset();
  r.inProgress = false;
  r.ended.notify_all();
}

// Hands a command to the run in progress (lk holds r.mu and the run has a
// command queue): unless another one is being handed over, the state
// becomes `state` and the command goes on the queue, which may wait while
// it is full (lk released then).
void HandOver(RunBlock& r, std::unique_lock<std::mutex>& lk, int64_t state, const char* command) {
  // This copy keeps the queue alive after the unlock, when EndRun may reset r.command.
  std::shared_ptr<engine::CommandQueue> cmd = r.command;
  // fetch_add returns the count before the call: 0 lets this caller send, while 1 or more means
  // another push is under way and this command is dropped. The count goes down again on both
  // paths, with or without the lock, so it has to be atomic.
  if (r.commState.fetch_add(1) == 0) {
    r.state = state;
    lk.unlock();
    cmd->Push(command);
  }
  r.commState.fetch_sub(1);
}

// What a starting run takes from its task, as one snapshot.
struct RunInputs {
  ValueMap params;
  std::shared_ptr<const RunEnvT> env;
  std::shared_ptr<engine::CommandQueue> cmd;
};
// The run works from these copies, so a parameter changed later counts for the next run and not
// for this one.
RunInputs InputsOf(const RunBlock& r) {
  std::lock_guard lk(r.mu);
  return {r.params, r.env, r.command};
}

// Connects the base and hands out its engine, released again on every
// failure until Keep.
class RunBase {
 public:
  RunBase(engine::BasesT& bases, std::string name) : bases_(bases), name_(std::move(name)) {}
  ~RunBase() {
    if (connected_) (void)bases_.Disconnect(name_, -1);
  }
  RunBase(const RunBase&) = delete;
  RunBase& operator=(const RunBase&) = delete;

  Error Connect() {
    if (Error e = bases_.Connect(name_, -1, "backup")) return e;
    // Set before Get, so that a failing Get or a missing engine still gives the connection back
    // through the destructor.
    connected_ = true;
    Result<engine::BasePtr> b = bases_.Get(name_);
    if (!b) return b.error();
    q_ = (*b)->Db();
    if (!q_) return errs::BaseNotOpened;
    return {};
  }
  const std::shared_ptr<engine::Engine>& Q() const { return q_; }
  // Passes the duty to disconnect to EndRun. To be called once nothing before the thread's start
  // can return an error.
  void Keep() { connected_ = false; }

 private:
  engine::BasesT& bases_;
  std::string name_;
  std::shared_ptr<engine::Engine> q_;
  bool connected_ = false;
};

}  // namespace

TaskItemT::TaskItemT() : TaskItemT(nullptr) {}

TaskItemT::TaskItemT(std::shared_ptr<const RunEnvT> env) : run_(std::make_shared<RunBlock>()) {
  // The environment is never left null here or in SetEnv, so runs use it without a check.
  run_->env = env ? std::move(env) : DefaultRunEnv();
}

std::shared_ptr<TaskItemT> TaskItemT::Clone() const {
  std::shared_ptr<const RunEnvT> env;
  {
    // The lock ends with this block because Name, Comment and Parameters below take the same
    // mutex, which is not recursive.
    std::lock_guard lk(run_->mu);
    env = run_->env;
  }
  auto t = std::make_shared<TaskItemT>(env);
  t->ID = ID;
  t->SetName(Name());
  t->SetComment(Comment());
  t->NextStart = NextStart;
  t->Typ = Typ;
  t->SetState(State());
  t->SetLastStart(LastStart());
  t->SetParameters(Parameters());
  return t;
}

std::string TaskItemT::Name() const {
  std::lock_guard lk(run_->mu);
  return run_->name;
}
void TaskItemT::SetName(std::string n) {
  std::lock_guard lk(run_->mu);
  run_->name = std::move(n);
}
std::string TaskItemT::Comment() const {
  std::lock_guard lk(run_->mu);
  return run_->comment;
}
void TaskItemT::SetComment(std::string c) {
  std::lock_guard lk(run_->mu);
  run_->comment = std::move(c);
}

int64_t TaskItemT::State() const { return run_->state; }
void TaskItemT::SetState(int64_t s) { run_->state = s; }
int64_t TaskItemT::LastStart() const { return run_->lastStart; }
void TaskItemT::SetLastStart(int64_t ms) { run_->lastStart = ms; }

ValueMap TaskItemT::Parameters() const {
  std::lock_guard lk(run_->mu);
  return run_->params;
}
void TaskItemT::SetParameters(ValueMap p) {
  std::lock_guard lk(run_->mu);
  run_->params = std::move(p);
}

void TaskItemT::CompleteParameters(const ValueMap& defaults) {
  std::lock_guard lk(run_->mu);
  // try_emplace leaves present keys alone, so a lastTime already written by a run wins over a
  // default.
  for (const auto& [k, v] : defaults) run_->params.try_emplace(k, v);
}

void TaskItemT::Apply(const TaskChangeT& c) {
  std::lock_guard lk(run_->mu);
  if (c.name) run_->name = *c.name;
  if (c.comment) run_->comment = *c.comment;
  // Unlike in CompleteParameters, the new value wins over the one present.
  for (const auto& [k, v] : c.params) run_->params.insert_or_assign(k, v);
}

std::shared_ptr<StateQueueT> TaskItemT::CommandOut() const {
  std::lock_guard lk(run_->mu);
  return run_->commandOut;
}
void TaskItemT::Abandon() {
  std::unique_lock lk(run_->mu);
  // EndRun disconnects with the lock free, so only releasing tells that it is under way. After the
  // wait the run has either not reached its release, and the flag below stops it, or has ended and
  // needs no flag.
  run_->ended.wait(lk, [&] { return !run_->releasing; });
  if (run_->inProgress) run_->abandoned = true;
}

bool TaskItemT::RunInProgress() const {
  std::lock_guard lk(run_->mu);
  return run_->inProgress;
}

bool TaskItemT::WaitRunEnd(std::chrono::milliseconds d) const {
  std::unique_lock lk(run_->mu);
  // The result is the predicate's: true at once when no run works, false when d passes first.
  return run_->ended.wait_for(lk, d, [&] { return !run_->inProgress; });
}

void TaskItemT::TakeRunOf(const TaskItemT& old) {
  // Records already on one block share the name and parameters too; without this return others
  // could see them empty between the two locks below.
  if (old.run_ == run_) return;
  std::string name, comment;
  ValueMap params;
  std::shared_ptr<const RunEnvT> env;
  {
    // The two blocks are locked one after the other and never together, so they need no lock order
    // between them.
    std::lock_guard lk(run_->mu);
    name = std::move(run_->name);
    comment = std::move(run_->comment);
    params = std::move(run_->params);
    env = run_->env;
  }
  // From here on the state, the last start and the run are those of `old`. Both records now share
  // one block, so `old` also reads the new name and parameters.
  run_ = old.run_;
  std::lock_guard lk(run_->mu);
  run_->name = std::move(name);
  run_->comment = std::move(comment);
  run_->params = std::move(params);
  run_->env = std::move(env);
}

void TaskItemT::SetEnv(std::shared_ptr<const RunEnvT> env) {
  std::lock_guard lk(run_->mu);
  run_->env = env ? std::move(env) : DefaultRunEnv();
}

Error TaskItemT::Start(std::shared_ptr<StateQueueT> reportTo) {
  RunBlock& r = *run_;
  std::unique_lock lk(r.mu);
  const int64_t st = r.state;
  if (st == TaskRunning) return {};
  // A paused state without a command queue, as after SetState on a record with no run, falls
  // through and begins a new run.
  if (st == TaskPaused && r.command) {
    if (reportTo) r.commandOut = std::move(reportTo);
    HandOver(r, lk, TaskRunning, "Start");
    return {};
  }
  // A stopped run that has not ended yet still writes its file.
  if (r.inProgress) return {};
  if (Typ != TaskBackup && Typ != TaskRestore) return {};
  if (reportTo) r.commandOut = std::move(reportTo);
  // Claimed before any parameter is checked, so that a second Start arriving meanwhile finds
  // TaskRunning and returns.
  r.inProgress = true;
  r.abandoned = false;
  r.state = TaskRunning;
  // Made before the thread exists, so a Pause or Stop during the checks already has a queue to go
  // to. InputsOf hands the same queue to the run.
  r.command = std::make_shared<engine::CommandQueue>(5);
  // The starters lock mu themselves in InputsOf and would deadlock if it were still held.
  lk.unlock();
  Error e = Typ == TaskBackup ? StartBackup() : StartRestoreBackup();
  if (e) {
    lk.lock();
    // No thread was started, so EndRun will not come and the claim is undone here. The caller
    // learns of the failure from the returned error; nothing goes on the state queue.
    r.state = TaskFailed;
    r.command.reset();
    r.inProgress = false;
    r.ended.notify_all();
  }
  return e;
}

void TaskItemT::Pause() {
  RunBlock& r = *run_;
  std::unique_lock lk(r.mu);
  if (!r.command || r.state != TaskRunning) return;
  HandOver(r, lk, TaskPaused, "Pause");
}

void TaskItemT::Stop() {
  RunBlock& r = *run_;
  std::unique_lock lk(r.mu);
  // Once EndRun or a failed start has dropped the queue, a Stop leaves the final state as it is.
  if (!r.command || r.state == TaskIdle) return;
  HandOver(r, lk, TaskIdle, "Stop");
}

Error TaskItemT::StartBackup() {
  // The thread captures this copy rather than the record, as TakeRunOf may point run_ elsewhere
  // and the record may be gone before the run ends.
  std::shared_ptr<RunBlock> run = run_;
  const RunInputs in = InputsOf(*run);
  const ValueMap& p = in.params;
  const std::shared_ptr<const RunEnvT>& env = in.env;
  const std::shared_ptr<engine::CommandQueue>& cmd = in.cmd;
  const std::string* baseName = ParamText(p, "baseName");
  if (!baseName || !cmd) return errs::IncorrectBaseName;
  // Every return between here and Keep gives the connection back through the destructor.
  RunBase base(env->Bases(), *baseName);
  if (Error e = base.Connect()) return e;
  const std::string* fileName = ParamText(p, "backupName");
  if (!fileName) return errs::IncorrectTaskBackupName;
  const std::string* folder = ParamText(p, "backupPath");
  if (!folder) return errs::IncorrectTaskBackupPath;
  const std::string* seriesList = ParamText(p, "series");
  if (!seriesList) return errs::IncorrectSeriesList;
  Result<std::vector<engine::SeriesT>> list = ParseSeriesList(*seriesList, base.Q()->AllSeries());
  if (!list) return list.error();

  engine::BackupParams bp;
  bp.rangeType = ParamNumber(p, "rangeType").value_or(BackupAll);
  bp.taskId = ID;
  bp.folder = *folder;
  bp.fileName = *fileName;
  int64_t end = 0;
  for (const engine::SeriesT& s : *list) {
    // Series without a newest time are skipped; if none has one, end stays 0.
    if (std::optional<int64_t> newest = base.Q()->NewestTime(s.Id)) end = std::max(end, MaxMs(*newest, s));
  }
  const int64_t now = env->NowMs();
  switch (bp.rangeType) {
    case BackupNextRange:
      // Every series from its own resume pair, or whole without one: the
      // run's latest time would cut the rows of series it did not reach.
      break;
    case BackupRanged:
      bp.start = ParamNumber(p, "startTime").value_or(0);
      // Without an endTime the newest row time found above remains the end.
      if (std::optional<int64_t> e = ParamNumber(p, "endTime")) end = *e;
      break;
    case BackupNowRange:
      if (const std::string* d = ParamText(p, "duration")) {
        Result<int64_t> ns = ParseDuration(*d, false);
        if (!ns) return ns.error();
        end = now;
        // A duration of "30m" is 1,800,000,000,000 ns, so the start lies 1,800,000 ms before now.
        bp.start = now - *ns / kNsPerMs;
      }
      break;
    default:
      break;
  }
  bp.end = end;
  bp.series = std::move(*list);

  // Set only after all checks have passed, so a failed start keeps the previous last start and
  // publishes no event.
  run->lastStart = now;
  OutPacketT pk;
  pk.Command = "updateTask";
  pk.Param = ValueMap{{"TaskInst", Value::Map({{"id", Value::I64(ID)}, {"last_start", Value::I64(now)}})}};
  env->Hub().Publish(event::UpdateTask, pk, -1);

  engine::RunOptions opt = env->worker;
  // The worker's own hub and places win; the environment fills in only what they leave empty.
  if (!opt.hub) opt.hub = &env->Hub();
  if (!opt.places.bases) opt.places = engine::PlacesOf(env->Bases());
  std::shared_ptr<engine::Engine> q = base.Q();
  base.Keep();
  std::thread([run, env, q, bp = std::move(bp), cmd, opt, name = *baseName]() mutable {
    engine::RunMessages out;
    // Called directly in this thread; the messages are read after it returns, and the loop also
    // ends when none is left.
    engine::Backup(std::move(q), bp, *cmd, out, opt);
    // Stays 0 when no result comes before the final state, and EndRun then stores 0 as lastTime.
    int64_t result = 0;
    while (std::optional<engine::RunMessage> m = out.TryReceive()) {
      if (const auto* res = std::get_if<engine::RunResult>(&*m)) {
        result = res->Time;
        continue;
      }
      const int64_t s = std::get<engine::RunState>(*m).State;
      Report(*run, s);
      // Messages after a final state are not read, so a result counts only when it stands before
      // it.
      if (s == TaskIdle || s == TaskFailed || s == TaskDone) break;
    }
    EndRun(*run, cmd, *env, name, result);
  }).detach();
  return {};
}

// Follows the path of StartBackup without a series list or range. It neither sets the last start
// nor publishes an event.
Error TaskItemT::StartRestoreBackup() {
  std::shared_ptr<RunBlock> run = run_;
  const RunInputs in = InputsOf(*run);
  const ValueMap& p = in.params;
  const std::shared_ptr<const RunEnvT>& env = in.env;
  const std::shared_ptr<engine::CommandQueue>& cmd = in.cmd;
  const std::string* baseName = ParamText(p, "baseName");
  if (!baseName || !cmd) return errs::IncorrectBaseName;
  RunBase base(env->Bases(), *baseName);
  if (Error e = base.Connect()) {
    VLOG_ERROR(e);
    return e;
  }
  const std::string* fileName = ParamText(p, "backupName");
  if (!fileName) return errs::IncorrectTaskBackupName;
  const std::string* folder = ParamText(p, "backupPath");
  if (!folder) return errs::IncorrectTaskBackupPath;

  engine::RestoreParams rp{ID, *folder, *fileName};
  engine::RunOptions opt = env->worker;
  if (!opt.hub) opt.hub = &env->Hub();
  if (!opt.places.bases) opt.places = engine::PlacesOf(env->Bases());
  std::shared_ptr<engine::Engine> q = base.Q();
  base.Keep();
  const auto started = std::chrono::system_clock::now();
  std::thread([run, env, q, rp = std::move(rp), cmd, opt, name = *baseName, started]() mutable {
    engine::RunMessages out;
    engine::Restore(std::move(q), rp, *cmd, out, opt);
    while (std::optional<engine::RunMessage> m = out.TryReceive()) {
      const auto* st = std::get_if<engine::RunState>(&*m);
      if (!st) continue;
      Report(*run, st->State);
      if (st->State == TaskIdle || st->State == TaskFailed || st->State == TaskDone) break;
    }
    // Without a time, EndRun leaves the parameter lastTime untouched.
    EndRun(*run, cmd, *env, name, std::nullopt);
    const auto elapsed = std::chrono::system_clock::now() - started;
    VLOG_DEBUG("restore complete", std::chrono::system_clock::to_time_t(started),
               ShortDur(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
  }).detach();
  return {};
}

TaskItemT::SnapshotT TaskItemT::Snapshot() const {
  std::lock_guard lk(run_->mu);
  return {ID, run_->name, run_->comment, run_->lastStart, run_->state, Typ, run_->params};
}

std::span<const store::FieldInfo> TaskItemT::SnapshotT::Fields() {
  using store::Field;
  static constexpr store::FieldInfo f[] = {
      Field<&SnapshotT::id>("ID", "id"),
      Field<&SnapshotT::name>("Name", "name"),
      Field<&SnapshotT::comment>("Comment", "comment"),
      Field<&SnapshotT::lastStart>("LastStart", "lastStart"),
      Field<&SnapshotT::state>("State", "state"),
      Field<&SnapshotT::typ>("Typ", "typ"),
      Field<&SnapshotT::params>("Parameters", "parameters"),
  };
  return f;
}

ValueMap TaskItemT::ToMap() const { return store::RecordToMap(store::DocRef(Snapshot())); }

void WriteJson(JsonWriter& w, const TaskItemT& t) { store::WriteRecord(w, t.Snapshot()); }

Result<TaskPtr> TaskFromMap(const ValueMap& m, std::shared_ptr<const RunEnvT> env) {
  auto t = std::make_shared<TaskItemT>(std::move(env));
  TaskItemT::SnapshotT s;
  s.id = t->ID;
  s.typ = t->Typ;
  // Decoded into a snapshot first, so a bad field returns its error before anything is copied into
  // the task.
  if (Error e = store::ReadRecord(m, s, DocRules("task"))) return e;
  t->ID = s.id;
  t->Typ = s.typ;
  t->SetName(std::move(s.name));
  t->SetComment(std::move(s.comment));
  t->SetLastStart(s.lastStart);
  t->SetState(s.state);
  t->SetParameters(std::move(s.params));
  return t;
}

}  // namespace vel::server
