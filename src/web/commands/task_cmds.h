#pragma once
// The task commands of the web API: "getTaskList", "getTask", "addTask",
// "updateTask", "removeTask" and "stateTask", over the process's task
// registry and registry of bases of the command's services.
//
// A task's parameter table is read and completed only under the task's own
// lock, since its run writes lastTime into it; an update changes the
// registered record in place, so a running or paused task keeps its run
// and can still be paused, stopped or removed afterwards.

#include <cstdint>

#include "common/error.h"
#include "common/value.h"

namespace vel::engine {
class BasesT;
}

namespace vel::web {

struct CommandCtx;

// How every task and schedule command but the listings opens: "p" of the
// reply made an empty table, then the request's "p" must be an object
// (BadPacket) holding a number "id" (IncorrectParamTaskId).
struct IdRequestT {
  const ValueMap* p = nullptr;
  int64_t id = 0;
};
Result<IdRequestT> IdRequest(CommandCtx& c);

// The run parameters every listed, read or added task has: the keys the
// table lacks are added with these values.
const ValueMap& DefaultTaskParams();

// The checks of a task's parameter table (completed with the defaults) for
// its kind, in this order: baseName a text (IncorrectBaseName) naming a
// registered base (the registry's error); backupName a text that is not
// empty (IncorrectTaskBackupName); backupPath a text that passes the path
// rule (IncorrectTaskBackupPath); for a backup, series a text that is not
// empty (IncorrectTaskBackupSeriesList). What a run would refuse at its
// start is refused here too: the file name must be one plain path
// component and the folder must pass the path rule once a backup's name
// templates are expanded (with today's date and the base name). Other
// kinds: no check.
Error ValidTaskParams(engine::BasesT& bases, int64_t typ, const ValueMap& p);

}  // namespace vel::web
