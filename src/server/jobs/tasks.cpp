/*
 * Keeps tasks in a map by id and mirrors them as documents in the store. Load fills the map and
 * sets the next id; Add, Update, Change and Remove then write the store first and touch the map or
 * its records only once that write has succeeded. Each of them holds the one mutex for the whole
 * operation, store access included. StopRuns works from a copy of the list, so the mutex is free
 * while it waits for runs to end.
 */
#include "server/jobs/tasks.h"

#include "common/config.h"
#include "common/errors.h"
#include "common/logger.h"
#include "common/tide_buf.h"
#include "server/groups/doc_fields.h"
#include "server/jobs/legacy_objects.h"
#include "store/project.h"
#include "store/record.h"
#include "store/requests.h"
#include "store/store_errors.h"

namespace vel::server {
namespace {

using TaskDoc = TaskItemT::SnapshotT;

// No run survives the process.
void Settle(TaskItemT& t) {
  // With a stored running or paused state left in place, Remove would refuse the task although no
  // run stands behind it.
  if (t.State() != TaskRunning && t.State() != TaskPaused) return;
  VLOG_WARNING("task " + std::to_string(t.ID) + " was left running at the last stop: set to idle");
  t.SetState(TaskIdle);
}

}  // namespace

// The stored form of a legacy record.
TaskItemT::SnapshotT DocOf(const TaskItemT& t) { return t.Snapshot(); }

TasksT::TasksT() : TasksT(TasksOptions{}) {}
TasksT::TasksT(TasksOptions opt) : opt_(std::move(opt)) {
  if (!opt_.env) opt_.env = DefaultRunEnv();
}

// Asked anew by each operation, so a store opened later is picked up. Null is answered with
// IncorrectBaseNotOpened.
store::VellumT* TasksT::Db() const { return opt_.db ? opt_.db() : store::Prj.DB.get(); }

// Callers hold mu_. An entry with the same id is overwritten, which is how Update swaps records.
void TasksT::Register(const TaskPtr& t) {
  t->SetEnv(opt_.env);
  tasks_[t->ID] = t;
}

Result<std::vector<TaskPtr>> ReadLegacyTasks(std::span<const uint8_t> payload) {
  const Error bad = Error::Text("init tasks error");
  TideBufT rd(payload);
  std::optional<int64_t> n = rd.GetInt();
  if (!n) return bad;
  std::vector<TaskPtr> out;
  // The count reserves no memory: a count of 1000 with two records behind it fails at the third
  // id. A negative count gives an empty list.
  for (int64_t i = 0; i < *n; ++i) {
    auto t = std::make_shared<TaskItemT>();
    std::optional<int64_t> id = rd.GetInt();
    std::optional<std::string> name, comment;
    std::optional<int64_t> next, last, state, typ;
    std::optional<ValueMap> params;
    // The order of these reads is the record layout, and || stops at the first field that is
    // missing.
    if (!id || !(name = rd.GetString()) || !(comment = rd.GetString()) || !(next = rd.GetInt()) ||
        !(last = rd.GetInt()) || !(state = rd.GetInt()) || !(typ = rd.GetInt()) || !(params = rd.GetMap()))
      return bad;
    t->ID = *id;
    t->SetName(std::move(*name));
    t->SetComment(std::move(*comment));
    t->NextStart = *next;
    t->SetLastStart(*last);
    t->SetState(*state);
    t->Typ = *typ;
    t->SetParameters(std::move(*params));
    out.push_back(std::move(t));
  }
  return out;
}

Error TasksT::Load() {
  store::VellumT* db = Db();
  if (!db) return store::IncorrectBaseNotOpened;
  std::lock_guard lk(mu_);
  tasks_.clear();
  LoadStepsT<TaskPtr> steps;
  steps.decode = [this](const ValueMap& m) { return TaskFromMap(m, opt_.env); };
  steps.readLegacy = ReadLegacyTasks;
  steps.id = [](const TaskPtr& t) { return t->ID; };
  steps.add = [this](const TaskPtr& t) {
    Settle(*t);
    Register(t);
  };
  steps.what = "task";
  // The file name is appended directly, so the folder must end with a separator.
  const std::string main = opt_.mainPath ? opt_.mainPath() : MainPath;
  Result<int64_t> last =
      LoadCollection<TaskDoc>(*db, std::string(kTaskCollection), main + std::string(kLegacyTaskFile), steps);
  if (!last) {
    // Some tasks may have been registered before the failure; none may stay.
    tasks_.clear();
    return last.error();
  }
  // This is the next id to hand out, not the last one used: with documents 0, 1 and 7 it becomes
  // 8.
  lastId_ = *last;
  return {};
}

Result<int64_t> TasksT::Add(const TaskPtr& t) {
  std::lock_guard lk(mu_);
  // Taken before the checks, so a failed add still spends the id: if 1 cannot be stored, the next
  // add gets 2.
  t->ID = lastId_++;
  if (tasks_.count(t->ID)) return errs::IncorrectTaskExist;
  store::VellumT* db = Db();
  if (!db) return store::IncorrectBaseNotOpened;
  if (Error e = db->NewInsert().To(std::string(kTaskCollection)).Insert(t->Snapshot())) return e;
  Register(t);
  return t->ID;
}

namespace {
// Stores doc over the document of old, with old's live state.
Error StoreOver(store::VellumT* db, TaskDoc doc, const TaskItemT& old) {
  // A run may have moved these two since the caller made its copy, so the values in doc are
  // dropped.
  doc.state = old.State();
  doc.lastStart = old.LastStart();
  if (!db) return store::IncorrectBaseNotOpened;
  ValueMap fields = store::RecordToMap(store::DocRef(doc));
  // Parameters are replaced as a whole: storing {baseName} over {baseName, rangeType} leaves only
  // baseName.
  return db->NewUpdate()
      .To(std::string(kTaskCollection))
      .PKs({std::to_string(doc.id)})
      .FieldSet(std::move(fields))
      .Replace({"parameters"})
      .Strict(true)  // every key must be in the document already
      .Update();
}
}  // namespace

Error TasksT::Update(const TaskPtr& t) {
  std::lock_guard lk(mu_);
  auto it = tasks_.find(t->ID);
  if (it == tasks_.end()) return errs::IncorrectParamTaskId;
  const TaskPtr& old = it->second;
  if (Error e = StoreOver(Db(), t->Snapshot(), *old)) return e;
  // Must come before Register, which overwrites the map entry that old refers to.
  if (t != old) t->TakeRunOf(*old);
  Register(t);
  return {};
}

Result<TaskPtr> TasksT::Change(int64_t id, const TaskChangeT& c) {
  std::lock_guard lk(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return errs::IncorrectParamTaskId;
  const TaskPtr t = it->second;
  // Edits go to a copy, so a failed write leaves the live record untouched. Parameters merge by
  // key, unlike in Update: a change of baseName alone keeps rangeType.
  TaskItemT::SnapshotT after = t->Snapshot();
  if (c.name) after.name = *c.name;
  if (c.comment) after.comment = *c.comment;
  for (const auto& [k, v] : c.params) after.params.insert_or_assign(k, v);
  if (Error e = StoreOver(Db(), TaskDoc(std::move(after)), *t)) return e;
  t->Apply(c);
  return t;
}

Error TasksT::Remove(int64_t id) {
  std::lock_guard lk(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return errs::IncorrectTaskNotFound;
  const int64_t s = it->second->State();
  // The state alone is not enough, as a run may still be working after it has changed.
  if (s == TaskRunning || s == TaskPaused || it->second->RunInProgress()) return errs::IncorrectDeleteNotStopTask;
  store::VellumT* db = Db();
  if (!db) return store::IncorrectBaseNotOpened;
  if (Error e = db->NewRemove().From(std::string(kTaskCollection)).PKs({std::to_string(id)}).Remove().err) return e;
  tasks_.erase(it);
  return {};
}

std::vector<TaskPtr> TasksT::GetAll() {
  std::lock_guard lk(mu_);
  std::vector<TaskPtr> out;
  out.reserve(tasks_.size());
  for (const auto& [id, t] : tasks_) out.push_back(t);
  return out;
}

TaskPtr TasksT::Get(int64_t id) {
  std::lock_guard lk(mu_);
  auto it = tasks_.find(id);
  return it == tasks_.end() ? nullptr : it->second;
}

bool TasksT::StopRuns(std::chrono::milliseconds limit) {
  std::vector<TaskPtr> running;
  // Every run is told to stop before the first wait, so they wind down side by side.
  for (const TaskPtr& t : GetAll())
    if (t->RunInProgress()) {
      t->Stop();
      running.push_back(t);
    }
  // One deadline serves all runs: with a limit of 5000 ms, a first run that takes 3000 leaves 2000
  // for the rest. Past it the wait is clamped to 0, which still notices runs that have ended.
  const auto until = std::chrono::steady_clock::now() + limit;
  bool all = true;
  for (const TaskPtr& t : running) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (!t->WaitRunEnd(std::max(left, std::chrono::milliseconds(0)))) {
      VLOG_ERROR("task " + std::to_string(t->ID) + ": run still working at shutdown");
      t->Abandon();
      all = false;
    }
  }
  return all;
}

TasksT& Tasks = *new TasksT();  // never destroyed: runs may end while the process exits

}  // namespace vel::server
