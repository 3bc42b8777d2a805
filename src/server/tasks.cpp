/*
 * Keeps the server's tasks in a map by id, backed by documents in the store. Load fills the map
 * from the collection, or from the legacy file when the collection has no records. Add, Update and
 * Remove hold mu_, write to the store and change the map only once that has succeeded, so a failed
 * write leaves the map's entries in place. Register and ImportLegacy take no lock and expect the
 * caller to hold it. lastId_ is the next id to hand out.
 */
#include "server/tasks.h"

#include <sys/stat.h>

#include "common/config.h"
#include "common/errors.h"
#include "common/logger.h"
#include "common/tide_buf.h"
#include "server/doc_fields.h"
#include "server/legacy_objects.h"
#include "store/project.h"
#include "store/record.h"
#include "store/requests.h"
#include "store/store_errors.h"

namespace vel::server {
namespace {

// The stored form; the collection's key field is "ID".
struct TaskDoc {
  int64_t ID = 0;
  std::string Name;
  std::string Comment;
  int64_t LastStart = 0;
  int64_t State = 0;
  int64_t Typ = 0;
  ValueMap Parameters;

  explicit TaskDoc(const TaskItemT& t)
      : ID(t.ID), Name(t.Name), Comment(t.Comment), LastStart(t.LastStart()), State(t.State()), Typ(t.Typ),
        Parameters(t.Parameters()) {}

  static std::span<const store::FieldInfo> Fields() {
    static constexpr store::FieldInfo f[] = {
        store::Field<&TaskDoc::ID>("ID", "id"),
        store::Field<&TaskDoc::Name>("Name", "name"),
        store::Field<&TaskDoc::Comment>("Comment", "comment"),
        store::Field<&TaskDoc::LastStart>("LastStart", "lastStart"),
        store::Field<&TaskDoc::State>("State", "state"),
        store::Field<&TaskDoc::Typ>("Typ", "typ"),
        store::Field<&TaskDoc::Parameters>("Parameters", "parameters"),
    };
    return f;
  }
};

// No run survives the process.
void Settle(TaskItemT& t) {
  // ImportLegacy settles before it builds the documents, so idle is what gets stored; Load changes
  // the task in memory only.
  if (t.State() != TaskRunning && t.State() != TaskPaused) return;
  VLOG_WARNING("task " + std::to_string(t.ID) + " was left running at the last stop: set to idle");
  t.SetState(TaskIdle);
}

}  // namespace

TasksT::TasksT() : TasksT(TasksOptions{}) {}
TasksT::TasksT(TasksOptions opt) : opt_(std::move(opt)) {
  if (!opt_.env) opt_.env = DefaultRunEnv();
}

store::VellumT* TasksT::Db() const { return opt_.db ? opt_.db() : store::Prj.DB.get(); }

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
  for (int64_t i = 0; i < *n; ++i) {
    auto t = std::make_shared<TaskItemT>();
    std::optional<int64_t> id = rd.GetInt();
    std::optional<std::string> name, comment;
    std::optional<int64_t> next, last, state, typ;
    std::optional<ValueMap> params;
    // The chain stops at the first failed read and fixes the order of the fields in the file. One
    // short record rejects the whole payload, so no partial list is imported.
    if (!id || !(name = rd.GetString()) || !(comment = rd.GetString()) || !(next = rd.GetInt()) ||
        !(last = rd.GetInt()) || !(state = rd.GetInt()) || !(typ = rd.GetInt()) || !(params = rd.GetMap()))
      return bad;
    t->ID = *id;
    t->Name = std::move(*name);
    t->Comment = std::move(*comment);
    t->NextStart = *next;
    t->SetLastStart(*last);
    t->SetState(*state);
    t->Typ = *typ;
    t->SetParameters(std::move(*params));
    out.push_back(std::move(t));
  }
  return out;
}

Error TasksT::ImportLegacy(store::VellumT& db, const std::string& path) {
  Result<Bytes> payload = ReadLegacyFrame(path);
  if (!payload) return payload.error();
  std::map<int64_t, TaskPtr> read;
  if (!payload->empty()) {
    Result<std::vector<TaskPtr>> recs = ReadLegacyTasks(*payload);
    if (!recs) return recs.error();
    for (TaskPtr& t : *recs) {
      Settle(*t);
      // A repeated id keeps the later record. The index reads t->ID before the assignment empties
      // t.
      read[t->ID] = std::move(t);
    }
  }
  std::vector<TaskDoc> docs;
  std::vector<std::string> keys;
  docs.reserve(read.size());
  for (const auto& [id, t] : read) {
    docs.emplace_back(*t);
    keys.push_back(std::to_string(id));
  }
  std::vector<store::DocRef> refs(docs.begin(), docs.end());
  // After a failed insert nothing is registered and the legacy file is still there for the next
  // Load.
  if (Error e = InsertAllOrNone(db, std::string(kTaskCollection), refs, keys)) return e;
  int64_t last = 0;
  for (const auto& [id, t] : read) {
    Register(t);
    // One past the highest id: ids 3 and 7 give 4, then 8, and the next Add gets 8.
    if (id >= last) last = id + 1;
  }
  lastId_ = last;
  // Deleted last: if the process ends before this, the next Load finds the imported documents and
  // leaves the file unread.
  DeleteLegacyFile(path);
  return {};
}

Error TasksT::Load() {
  store::VellumT* db = Db();
  if (!db) return store::IncorrectBaseNotOpened;
  std::lock_guard lk(mu_);
  tasks_.clear();
  lastId_ = 0;
  Result<store::Recs> recs = db->NewSelect().From(std::string(kTaskCollection)).Select();
  if (!recs && !recs.error().Is(store::FolderNotFound)) return recs.error();
  if (recs && !recs->empty()) {
    int64_t last = 0;
    for (const store::RecT& r : *recs) {
      if (Result<TaskPtr> t = TaskFromMap(*r.Data, opt_.env); t.ok()) {
        Settle(**t);
        if ((*t)->ID >= last) last = (*t)->ID + 1;
        Register(*t);
      } else {
        VLOG_ERROR("task document " + r.Id + " left out:", t.error());
        // An unreadable document still occupies its id in the store, so it counts too: with 4
        // readable and 9 not, Add continues at 10.
        if (Result<int64_t> id = ParseDecimal(r.Id); id.ok() && *id >= last) last = *id + 1;
      }
    }
    lastId_ = last;
    return {};
  }
  const std::string main = opt_.mainPath ? opt_.mainPath() : MainPath;
  const std::string path = main + std::string(kLegacyTaskFile);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return ImportLegacy(*db, path);
  return {};
}

std::pair<int64_t, Error> TasksT::Add(const TaskPtr& t) {
  std::lock_guard lk(mu_);
  // The id is used up even when a later step fails, so a retry gets the next one.
  t->ID = lastId_++;
  if (tasks_.count(t->ID)) return {-1, errs::IncorrectTaskExist};
  store::VellumT* db = Db();
  if (!db) return {-1, store::IncorrectBaseNotOpened};
  if (Error e = db->NewInsert().To(std::string(kTaskCollection)).Insert(TaskDoc(*t))) return {-1, e};
  Register(t);
  return {t->ID, {}};
}

Error TasksT::Update(const TaskPtr& t) {
  std::lock_guard lk(mu_);
  auto it = tasks_.find(t->ID);
  if (it == tasks_.end()) return errs::IncorrectParamTaskId;
  // A reference to the map's slot, not a copy: after Register(t) it would name the new task, so
  // TakeRunOf has to come first.
  const TaskPtr& old = it->second;
  TaskDoc doc(*t);
  // State and last start are taken from the registered task, so the caller's values for them do
  // not reach the store.
  doc.State = old->State();
  doc.LastStart = old->LastStart();
  store::VellumT* db = Db();
  if (!db) return store::IncorrectBaseNotOpened;
  ValueMap fields = store::RecordToMap(store::DocRef(doc));
  Error e = db->NewUpdate()
                .To(std::string(kTaskCollection))
                .PKs({std::to_string(t->ID)})
                .FieldSet(std::move(fields))
                .Replace({"parameters"})
                .Update();
  if (e) return e;
  if (t != old) t->TakeRunOf(*old);
  Register(t);
  return {};
}

Error TasksT::Remove(int64_t id) {
  std::lock_guard lk(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return errs::IncorrectTaskNotFound;
  const int64_t s = it->second->State();
  // RunInProgress is asked as well, so a run still blocks the removal when the state is neither
  // running nor paused.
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
  // GetAll returns a copy, so mu_ is free during the waits below. Stopping comes first for the
  // whole list, so the runs can end side by side.
  for (const TaskPtr& t : GetAll())
    if (t->RunInProgress()) {
      t->Stop();
      running.push_back(t);
    }
  const auto until = std::chrono::steady_clock::now() + limit;
  bool all = true;
  for (const TaskPtr& t : running) {
    // One deadline for the whole list: with a limit of 5000 ms, a first wait of 3000 ms leaves
    // 2000 ms for the next task. Past the deadline the wait is 0 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (!t->WaitRunEnd(std::max(left, std::chrono::milliseconds(0)))) {
      VLOG_ERROR("task " + std::to_string(t->ID) + ": run still working at shutdown");
      all = false;
    }
  }
  return all;
}

// Allocated and never freed, so no destructor runs at exit under code that still uses it.
TasksT& Tasks = *new TasksT();

}  // namespace vel::server
