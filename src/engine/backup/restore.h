#pragma once
// The restore run of one open base: reads a backup file (backup_file.h) and
// adds its rows to the base through the ordinary row writes, making the
// series the base does not have. Runs like a backup (backup.h): in a thread
// of its own, polled commands, task-status events, one final state.

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "engine/backup/backup.h"

namespace vel::engine {

class Quillbase;

struct RestoreParams {
  int64_t taskId = 0;
  // Taken as they are (no template expansion), then checked as
  // backup_paths.h says.
  std::string folder;
  std::string fileName;
};

// The whole file is read and checked first: a damaged or unfit file fails
// the run with the error below and leaves the base as it was. Then, per
// section, a series the base lacks is added with the file's definition and
// its storage started (a known one keeps its own definition), and every row
// is written with its time, value bytes and quality bytes (a row of an
// existing time replaces it). Commands are polled between rows; "Stop"
// publishes "Tick" and "Stop" and sends 0, leaving the rows restored so far.
// Sends 4 after "End"; 3 after "Error" and "End" with: BaseNotOpened,
// IncorrectTaskBackupPath, IncorrectTaskBackupName (also for a file of a
// base), ErrFileNotExist, the OS errors, ErrEOF (a file cut anywhere, an
// empty one included), ErrInvalidFileFormat (a version other than 1),
// ErrInvalidBackupFormat (a length with its top bit set or beyond its
// section, a class other than 0 and 1, records that do not fill their
// section, a type outside 0..28 with records), SeriesInvalidId (a reserved
// id), ErrSeriesTypeConflict (a series of the base, or an earlier section,
// of the other class, or a class its type does not give), the series
// table's refusal of a type, the lifetime text's parse error,
// ErrBackupTooManySeries (the series the file would add, with those the
// base has, are more than its size limit holds blocks for: two blocks a
// series beside three of the base's own); and the row writes' errors. The check holds
// one section at a time and the ids of the series to add. Returns the final
// state.
int64_t Restore(std::shared_ptr<Engine> db, const RestoreParams& p, RunCommands& cmds, RunOutput& out,
                const RunOptions& opt = {});

// The check pass alone over an open backup file: the error a restore into q
// would fail with before it changes anything, none for a sound file.
// commentFailed is set when a comment could not be read.
Error CheckBackupFile(int fd, Quillbase& q, bool& commentFailed);

}  // namespace vel::engine
