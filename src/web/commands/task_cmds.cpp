/*
 * Lists, adds, changes, removes, starts and stops the tasks of a shared registry for client
 * requests. A handler reads its parameters, returns the first error it meets and puts its result
 * into the reply as the last step. Work on an existing task opens with IdRequest, and a new or
 * changed parameter table must pass ValidTaskParams before the registry sees it. Registered tasks
 * are shared with other requests and with their own runs, so changes go through the registry or
 * the task's own methods.
 */
#include "web/commands/task_cmds.h"

#include "common/errors.h"
#include "common/event_hub.h"
#include "common/path.h"
#include "engine/backup/backup_paths.h"
#include "engine/registry/bases.h"
#include "server/jobs/tasks.h"
#include "web/commands/handlers.h"

namespace vel::web {
namespace {

using server::TaskPtr;

const std::string* Text(const ValueMap& p, std::string_view key) { return TextParam(&p, key); }

// The reply's record of a task.
void PutTask(ReplyT& r, const server::TaskItemT& t) {
  r.PutWith("TaskInst", [&](JsonWriter& w) { WriteJson(w, t); });
}

// The registered task the request names; IncorrectTaskNotFound.
Result<TaskPtr> TaskOf(const CommandCtx& c, int64_t id) {
  TaskPtr t = c.svc.tasks.Get(id);
  if (!t) return errs::IncorrectTaskNotFound;
  return t;
}

}  // namespace

namespace cmd {

Outcome GetTaskList(CommandCtx& c) {
  const std::vector<TaskPtr> all = c.svc.tasks.GetAll();
  c.reply.PutWith("TaskList", [&](JsonWriter& w) {
    // An estimate of 320 bytes a task, to spare a long list repeated growth: 100 tasks reserve
    // 32,000 bytes.
    w.Reserve(all.size() * 320);
    w.BeginArray();
    for (const TaskPtr& t : all) {
      // Completes the registered task itself, not a copy, so the added keys stay with it after the
      // listing.
      t->CompleteParameters(DefaultTaskParams());
      WriteJson(w, *t);
    }
    w.EndArray();
  });
  return {};
}

Outcome GetTask(CommandCtx& c) {
  Result<IdRequestT> r = IdRequest(c);
  if (!r) return r.error();
  Result<TaskPtr> t = TaskOf(c, r->id);
  if (!t) return t.error();
  (*t)->CompleteParameters(DefaultTaskParams());
  PutTask(c.reply, **t);
  return {};
}

Outcome AddTask(CommandCtx& c) {
  c.reply.MakeP();
  const ValueMap* p = Object(c.req.Param);
  if (!p) return errs::BadPacket;
  const std::string* name = TextParam(p, "taskName");
  if (!name) return errs::IncorrectParamTaskName;
  const int64_t typ = NumberParam(p, "typ").value_or(server::TaskBackup);
  if (typ != server::TaskBackup && typ != server::TaskRestore) return errs::IncorrectTaskType;
  const std::string* comment = TextParam(p, "comment");
  const ValueMap* given = ObjectParam(p, "parameters");
  if (!given) return errs::IncorrectTaskParameters;
  // The copy is completed before it is checked. try_emplace adds just the keys the client left
  // out: with baseName, backupName and series given, backupPath becomes "./" and startTime 0.
  ValueMap params = *given;
  for (const auto& [k, v] : DefaultTaskParams()) params.try_emplace(k, v);
  if (Error e = ValidTaskParams(c.svc.bases, typ, params)) return e;

  auto t = std::make_shared<server::TaskItemT>();
  t->SetName(*name);
  if (comment) t->SetComment(*comment);
  t->Typ = typ;
  t->SetParameters(std::move(params));
  Result<int64_t> id = c.svc.tasks.Add(t);
  if (!id) return id.error();
  // Read back so that the reply shows the record as registered; null when another request has
  // removed it in between.
  TaskPtr back = c.svc.tasks.Get(*id);
  if (!back) return errs::IncorrectTaskNotFound;
  PutTask(c.reply, *back);
  return {};
}

Outcome UpdateTask(CommandCtx& c) {
  Result<IdRequestT> r = IdRequest(c);
  if (!r) return r.error();
  Result<TaskPtr> t = TaskOf(c, r->id);
  if (!t) return t.error();
  const ValueMap* inst = ObjectParam(r->p, "TaskInst");
  if (!inst) return errs::IncorrectTaskInst;

  server::TaskChangeT change;
  if (const ValueMap* given = ObjectParam(inst, "parameters")) {
    // This merged copy serves the checks alone, since they need the whole table and the client may
    // send one key of it.
    ValueMap params = (*t)->Parameters();
    for (const auto& [k, v] : *given) {
      auto it = params.find(k);
      // A key the task does not have refuses the whole update; nothing has been changed by then.
      if (it == params.end()) return errs::IncorrectTaskParameters;
      it->second = v;
    }
    if (Error e = ValidTaskParams(c.svc.bases, (*t)->Typ, params)) return e;
    // The given keys go on, not the merged copy: a run may have written lastTime since the copy
    // was taken, and the older value must not travel back with it.
    change.params = *given;
  }
  if (const std::string* name = TextParam(inst, "name")) change.name = *name;
  if (const std::string* comment = TextParam(inst, "comment")) change.comment = *comment;
  Result<TaskPtr> changed = c.svc.tasks.Change((*t)->ID, change);
  if (!changed) return changed.error();
  PutTask(c.reply, **changed);
  return {};
}

Outcome RemoveTask(CommandCtx& c) {
  Result<IdRequestT> r = IdRequest(c);
  if (!r) return r.error();
  if (Error e = c.svc.tasks.Remove(r->id)) return e;
  c.reply.PutAll(*r->p);
  return {};
}

Outcome StateTask(CommandCtx& c) {
  Result<IdRequestT> r = IdRequest(c);
  if (!r) return r.error();
  std::optional<int64_t> state = NumberParam(r->p, "state");
  // A missing state is refused before the task is looked up, an unknown number after it. For an id
  // that no task has, the first gives IncorrectTaskState and the second IncorrectTaskNotFound.
  if (!state) return errs::IncorrectTaskState;
  Result<TaskPtr> t = TaskOf(c, r->id);
  if (!t) return t.error();
  switch (*state) {
    case server::TaskIdle:
      (*t)->Stop();
      return {};
    case server::TaskRunning:
      if (Error e = (*t)->Start()) return e;
      return {};
    case server::TaskPaused:
      (*t)->Pause();
      return {};
    default:
      return errs::IncorrectTaskState;
  }
}

}  // namespace cmd

Result<IdRequestT> IdRequest(CommandCtx& c) {
  c.reply.MakeP();
  const ValueMap* p = Object(c.req.Param);
  if (!p) return errs::BadPacket;
  std::optional<int64_t> id = NumberParam(p, "id");
  if (!id) return errs::IncorrectParamTaskId;
  // The table is not copied: p points into the request and must not be used after it is gone.
  return IdRequestT{p, *id};
}

const ValueMap& DefaultTaskParams() {
  // Never destroyed: commands may still read it while the process exits.
  static const ValueMap* d = new ValueMap{
      {"backupName", Value::Str("")}, {"backupPath", Value::Str("./")}, {"baseName", Value::Str("")},
      {"series", Value::Str("")},     {"rangeType", Value::I64(0)},     {"startTime", Value::I64(0)},
      {"endTime", Value::I64(0)},     {"lastTime", Value::I64(0)},
  };
  return *d;
}

Error ValidTaskParams(engine::BasesT& bases, int64_t typ, const ValueMap& p) {
  if (typ != server::TaskBackup && typ != server::TaskRestore) return {};
  const std::string* base = Text(p, "baseName");
  if (!base) return errs::IncorrectBaseName;
  if (Result<engine::BasePtr> b = bases.Get(*base); !b) return b.error();
  const std::string* name = Text(p, "backupName");
  if (!name || name->empty()) return errs::IncorrectTaskBackupName;
  const std::string* folder = Text(p, "backupPath");
  if (!folder || !ValidPath(*folder)) return errs::IncorrectTaskBackupPath;
  // A backup expands its templates at each start; a restore takes the texts
  // as they are. Either way, refused now rather than at every run.
  const bool backup = typ == server::TaskBackup;
  // One reading of the clock for both texts, so that the file name and the folder cannot fall on
  // different days when midnight passes between the checks.
  const engine::NameTime now = engine::LocalNameTime();
  if (engine::CheckBackupName(backup ? engine::NameGenerator(*name, *base, now) : *name))
    return errs::IncorrectTaskBackupName;
  // ValidPath above saw the text with its templates unexpanded; this looks at the folder they lead
  // to.
  if (!engine::BackupFolder(backup ? engine::NameGenerator(*folder, *base, now) : *folder, engine::PlacesOf(bases)))
    return errs::IncorrectTaskBackupPath;
  if (backup) {
    const std::string* series = Text(p, "series");
    if (!series || series->empty()) return errs::IncorrectTaskBackupSeriesList;
  }
  return {};
}

}  // namespace vel::web
