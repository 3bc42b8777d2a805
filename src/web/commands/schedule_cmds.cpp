/*
 * Answers the web commands that list, read, add, change, remove and switch schedules. The handlers
 * that add or change one check every value they read before handing it to the schedule store, and
 * the first bad value decides the error. Replies are written from copies of the records, so no
 * lock is needed while the JSON is built. StateSchedule works on the live record instead and takes
 * the store's lock itself.
 */
#include "common/errors.h"
#include "common/event_hub.h"
#include "server/jobs/schedules.h"
#include "server/jobs/tasks.h"
#include "web/commands/handlers.h"
#include "web/commands/task_cmds.h"

namespace vel::web {
namespace {

using server::ScheduleItemT;
using server::SchedulePtr;

void PutSchedule(ReplyT& r, const ScheduleItemT& s) {
  r.PutWith("ScheduleInst", [&](JsonWriter& w) { WriteJson(w, s); });
}

bool ValidJobType(int64_t t) { return t == server::ScheduleOnce || t == server::ScheduleRepeat; }
// The text is parsed only to see whether it can be; schedules keep the interval as text.
bool ValidInterval(const std::string& s) { return server::IntervalMs(s).ok(); }

}  // namespace

namespace cmd {

Outcome GetScheduleList(CommandCtx& c) {
  const std::vector<ScheduleItemT> all = c.svc.schedules.GetAll();
  c.reply.PutWith("ScheduleList", [&](JsonWriter& w) {
    // Room for an estimated 256 per record, so 10 schedules reserve 2560.
    w.Reserve(all.size() * 256);
    w.BeginArray();
    for (const ScheduleItemT& s : all) WriteJson(w, s);
    w.EndArray();
  });
  return {};
}

Outcome GetSchedule(CommandCtx& c) {
  Result<IdRequestT> r = IdRequest(c);
  if (!r) return r.error();
  std::optional<ScheduleItemT> s = c.svc.schedules.Copy(r->id);
  if (!s) return errs::IncorrectTaskNotFound;
  PutSchedule(c.reply, *s);
  return {};
}

Outcome AddSchedule(CommandCtx& c) {
  // Made before the first check, so that a refusal carries p too.
  c.reply.MakeP();
  const ValueMap* p = Object(c.req.Param);
  if (!p) return errs::BadPacket;
  auto s = std::make_shared<ScheduleItemT>();
  const std::string* name = TextParam(p, "name");
  if (!name) return errs::IncorrectParamScheduleName;
  s->Name = *name;
  if (const std::string* comment = TextParam(p, "comment")) s->Comment = *comment;
  // A schedule added without "enabled" starts disabled, and one without "jobType" runs once.
  s->Enabled = BoolParam(p, "enabled").value_or(false);
  s->JobType = NumberParam(p, "jobType").value_or(server::ScheduleOnce);
  if (!ValidJobType(s->JobType)) return errs::IncorrectParamScheduleJobType;
  std::optional<int64_t> task = NumberParam(p, "taskId");
  // The task has to exist when the schedule is added, but it may be removed later, so
  // StateSchedule looks it up again.
  if (!task || !c.svc.tasks.Get(*task)) return errs::IncorrectParamTaskId;
  s->TaskId = *task;
  std::optional<int64_t> start = NumberParam(p, "startTime");
  if (!start) return errs::IncorrectParamScheduleStartTime;
  s->StartTime = *start;
  const std::string* interval = TextParam(p, "interval");
  if (!interval || !ValidInterval(*interval)) return errs::IncorrectParamScheduleInterval;
  s->Interval = *interval;
  s->RetryCount = NumberParam(p, "retryCount").value_or(0);
  // Zero is accepted and is also the value when the key is absent; only negative counts are
  // refused.
  if (s->RetryCount < 0) return errs::IncorrectParamScheduleRetryCount;

  Result<int64_t> id = c.svc.schedules.Add(s);
  if (!id) return id.error();
  // Once added, the record is shared with the store, so the reply is made from a copy taken there
  // and not through s. The copy can be missing if the schedule was removed between the two calls.
  std::optional<ScheduleItemT> back = c.svc.schedules.Copy(*id);
  if (!back) return errs::IncorrectTaskNotFound;
  PutSchedule(c.reply, *back);
  return {};
}

Outcome UpdateSchedule(CommandCtx& c) {
  Result<IdRequestT> r = IdRequest(c);
  if (!r) return r.error();
  if (!c.svc.schedules.Get(r->id)) return errs::IncorrectTaskNotFound;
  const ValueMap* inst = ObjectParam(r->p, "ScheduleInst");
  if (!inst) return errs::IncorrectTaskInst;

  // Keys absent from "ScheduleInst" leave their fields unset: a request with only "enabled" sets
  // change.enabled alone. Every check comes before Change, so a refused value leaves the schedule
  // as it was.
  server::ScheduleChangeT change;
  change.taskId = NumberParam(inst, "taskId");
  if (change.taskId && !c.svc.tasks.Get(*change.taskId)) return errs::IncorrectParamTaskId;
  change.jobType = NumberParam(inst, "jobType");
  if (change.jobType && !ValidJobType(*change.jobType)) return errs::IncorrectParamScheduleJobType;
  if (const std::string* iv = TextParam(inst, "interval")) {
    if (!ValidInterval(*iv)) return errs::IncorrectParamScheduleInterval;
    change.interval = *iv;
  }
  change.retryCount = NumberParam(inst, "retryCount");
  if (change.retryCount && *change.retryCount < 0) return errs::IncorrectParamScheduleRetryCount;
  if (const std::string* name = TextParam(inst, "name")) change.name = *name;
  if (const std::string* comment = TextParam(inst, "comment")) change.comment = *comment;
  change.enabled = BoolParam(inst, "enabled");
  change.startTime = NumberParam(inst, "startTime");

  Result<ScheduleItemT> changed = c.svc.schedules.Change(r->id, change);
  if (!changed) return changed.error();
  PutSchedule(c.reply, *changed);
  return {};
}

Outcome RemoveSchedule(CommandCtx& c) {
  Result<IdRequestT> r = IdRequest(c);
  if (!r) return r.error();
  if (Error e = c.svc.schedules.Remove(r->id)) return e;
  // The reply repeats the request's own parameters, as the record is gone by now.
  c.reply.PutAll(*r->p);
  return {};
}

Outcome StateSchedule(CommandCtx& c) {
  Result<IdRequestT> r = IdRequest(c);
  if (!r) return r.error();
  std::optional<int64_t> state = NumberParam(r->p, "state");
  if (!state) return errs::IncorrectTaskState;

  server::TaskPtr task;
  {
    // Schedules, then tasks: the scheduler's order.
    std::unique_lock lk = c.svc.schedules.Lock();
    // The live record, not a copy: it may be used only while lk is held.
    SchedulePtr s = c.svc.schedules.GetLocked(r->id);
    if (!s) return errs::IncorrectTaskNotFound;
    // Always the task registered now: a removed or replaced record could
    // be started where no command reaches it any more.
    task = c.svc.tasks.Get(s->TaskId);
    if (!task) return {};
    s->Task = task;
    // Starting goes through the schedule's record and so has to happen under the lock. Stop and
    // Pause need only the task, which is carried out of this block.
    if (*state == server::TaskRunning) {
      if (Error e = s->Start()) return e;
      return {};
    }
  }
  // Handing a command to a run may wait for its queue: not under the lock.
  switch (*state) {
    case server::TaskIdle:
      task->Stop();
      return {};
    case server::TaskPaused:
      task->Pause();
      return {};
    // TaskRunning has already returned above, so only unknown states get here.
    default:
      return errs::IncorrectTaskState;
  }
}

}  // namespace cmd

}  // namespace vel::web
