/*
 * Builds task-status events, publishes them through the hub, and pairs a run's last event with its
 * final state on the output. TaskReporter adds its task id and skips events when it has no hub,
 * while results and states are sent regardless. Fail, Done and Stopped each send a final state, so
 * a run may call just one of them, once.
 */
#include "engine/backup/task_status.h"

#include <string>
#include <utility>

#include "common/event_hub.h"

namespace vel::engine {

void SendBackupStatus(EventSystemT& hub, int64_t key, int64_t taskId, std::string_view status, const Value& value) {
  ValueMap p;
  p.emplace("Id", Value::I64(taskId));
  p.emplace("Status", Value::Str(std::string(status)));
  if (status == "Tick") p.emplace("P", value);
  if (status == "Error") p.emplace("E", value);
  OutPacketT pk;
  pk.Param = std::move(p);
  hub.Publish(event::TaskStatus, std::move(pk), key);
}

void SendBackupError(EventSystemT& hub, int64_t key, const Error& e) {
  OutPacketT pk;
  const PrjError* prj = e.Prj();
  pk.Code = prj ? prj->Code : -1;
  pk.Description = e.Text();
  hub.Publish(event::TaskStatus, std::move(pk), key);
}

namespace {
constexpr int64_t kNoKey = -1;
}  // namespace

void TaskReporter::Send(std::string_view status, const Value& value) {
  if (hub_) SendBackupStatus(*hub_, kNoKey, taskId_, status, value);
}

void TaskReporter::SendError(const Error& e) {
  if (hub_) SendBackupError(*hub_, kNoKey, e);
}

void TaskReporter::Status(std::string_view status) { Send(status); }

void TaskReporter::Tick(int64_t percent) { Send("Tick", Value::I64(percent)); }

bool TaskReporter::Obey(RunCommand c, bool& working) {
  switch (c) {
    case RunCommand::Stop:
      // Stopped has already sent the final state, so after true the caller must not call Done or
      // Fail.
      Stopped();
      return true;
    case RunCommand::Pause:
      Status("Pause");
      working = false;
      break;
    case RunCommand::Start:
      Status("Start");
      working = true;
      break;
    case RunCommand::None:
      break;
  }
  return false;
}

int64_t TaskReporter::Fail(const Error& e) {
  // The events are handed to the hub before the state is sent, so whoever receives the state knows
  // they were published.
  Send("Error", Value::Str(e.Text()));
  Status("End");
  out_.Send(RunState{RunFailed});
  return RunFailed;
}

int64_t TaskReporter::Done() {
  Status("End");
  out_.Send(RunState{RunDone});
  return RunDone;
}

int64_t TaskReporter::Stopped() {
  Status("Stop");
  out_.Send(RunState{RunStopped});
  return RunStopped;
}

void TaskReporter::Result(int64_t time) { out_.Send(RunResult{time}); }

}  // namespace vel::engine
