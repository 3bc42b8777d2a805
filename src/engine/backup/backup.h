#pragma once
// The backup run of one open base: writes chosen series into a backup file
// (backup_file.h); restore.h reads one back. A run of either kind is started
// by a server task in a thread of its own and talks to it through
// task_channel.h; its progress goes out as task-status events
// (task_status.h). Both read and write through the engine's ordinary
// operations and may run beside other clients of the base; the workers hold
// no lock of their own. The run keeps the engine object alive; once the
// engine closes, its operations fail with BaseNotOpened and the run fails.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/backup/backup_paths.h"
#include "engine/backup/task_channel.h"
#include "engine/series/series.h"

namespace vel {
class EventSystemT;
}

namespace vel::engine {

class Engine;

struct RunOptions {
  EventSystemT* hub = nullptr;  // of the task-status events; null: none
  // Local time of the name templates; empty: now.
  std::function<NameTime()> clock;
  // Longest wait for a command while paused.
  std::chrono::milliseconds pauseWait{1000};
  // Where the backup file may lie and what it must not be (backup_paths.h).
  BackupPlaces places;
};

struct BackupParams {
  int64_t rangeType = 0;  // BackupNextRange: resume each series from ".sbt"; start unused
  int64_t taskId = 0;
  std::string folder;    // templates (NameGenerator)
  std::string fileName;
  // Milliseconds since 1970, 0 = not given. A series whose row times are
  // ns (ViewTimeMod 0) compares them times 1 000 000; others as they are.
  int64_t start = 0;
  int64_t end = 0;
  std::vector<SeriesT> series;
};

// Writes the series into the file <expanded folder>/<expanded name>, made
// with its folder when missing and truncated once it passed the checks of
// backup_paths.h. Per series: from its first row (an incremental run: from
// the time ".sbt" holds for it, or its first row without a pair; the given
// start never applies to such a run; else from the given start when later) to its last row (or the given end when
// earlier); the rows begin at the row the continuation point of the start
// names, so a start between two blocks (or two blob values) also writes the
// row before it. A series without a block index or without rows gets an
// empty section. Commands are polled between pages of rows (while paused, waited
// for up to pauseWait at a time). Sends, when complete, RunResult (the
// latest row time written, in ms for ns series) and then 4; 3 after "Error"
// and "End" (a partial file is left); 0 after "Stop". An incremental run
// that completes rewrites "<stem>.sbt": one pair per series of the run with
// its own last row time written (or the time it had when nothing new was
// written), pairs of other series kept. Errors published: BaseNotOpened,
// IncorrectTaskBackupPath, IncorrectTaskBackupName (also for a file of a
// base), ErrInvalidBackupFormat (a text of 2^31 bytes or more), the OS
// errors, the reads' errors. Returns the final state.
int64_t Backup(std::shared_ptr<Engine> db, const BackupParams& p, RunCommands& cmds, RunOutput& out,
               const RunOptions& opt = {});

}  // namespace vel::engine
