#pragma once
// Task-status events (type 14) of backup and restore runs, and the reporter
// through which a run publishes them and sends its final state.
//
// The event is an OutPacketT with empty cmd, id and desc, code 0 and
//   p = {"Id": task id, "Status": status}
// plus "P" (percent, an integer) with "Tick" and "E" (a text) with "Error".
// The error form has no p, code the error's table code (-1 for others) and
// desc its text. Both go through the hub's batched Publish.

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "common/value.h"
#include "engine/backup/task_channel.h"

namespace vel {
class EventSystemT;
}

namespace vel::engine {

// Publishes the status event; value becomes "P" for "Tick" and "E" for
// "Error" (the other statuses carry none). key is passed to Publish, which
// does not use it.
void SendBackupStatus(EventSystemT& hub, int64_t key, int64_t taskId, std::string_view status,
                      const Value& value = {});
// Publishes the error form of the event.
void SendBackupError(EventSystemT& hub, int64_t key, const Error& e);

// One run's events and final state, in the order the runs need them. Not
// thread safe: the worker's own. The hub and output must outlive it; a null
// hub: no events, the states still sent.
class TaskReporter {
 public:
  TaskReporter(EventSystemT* hub, int64_t taskId, RunOutput& out) : hub_(hub), taskId_(taskId), out_(out) {}

  void Status(std::string_view status);
  void Tick(int64_t percent);
  // A command taken: "Stop" (true: the run ends, state 0 sent), "Pause"
  // and "Start" echoed; working follows them.
  bool Obey(RunCommand c, bool& working);
  // "Error" with the error's text, "End", state 3; returns RunFailed.
  int64_t Fail(const Error& e);
  // "End", state 4; returns RunDone.
  int64_t Done();
  // "Stop", state 0; returns RunStopped.
  int64_t Stopped();
  void Result(int64_t time);
  // The error form of the event (SendBackupError, key -1).
  void SendError(const Error& e);

 private:
  void Send(std::string_view status, const Value& value = {});

  EventSystemT* hub_;
  int64_t taskId_;
  RunOutput& out_;
};

}  // namespace vel::engine
