#pragma once
// The schedule commands of the web API: "getScheduleList", "getSchedule",
// "addSchedule", "updateSchedule", "removeSchedule" and "stateSchedule",
// over the process's schedule registry (server::Schedules) and task
// registry (server::Tasks). Unknown or missing schedule ids are reported
// with the task errors, as clients expect.
//
// An update changes the registered schedule in place (its state queue,
// watcher and task reference stay), and "stateSchedule" always acts on the
// task registered under the schedule's task id, never on a removed or
// replaced record.

namespace vel::web {

class CommandTableT;

void AddScheduleCommands(CommandTableT& t);

}  // namespace vel::web
