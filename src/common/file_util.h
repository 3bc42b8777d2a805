#pragma once
// Whole-file reads and crash-safe whole-file replacement.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace vel {

// open(2) of a file that must be a regular one: the open never blocks (a
// FIFO in the file's place would wait for a writer for ever), anything but a
// regular file is closed again and refused with "open <path>: not a regular
// file", and the descriptor is handed back blocking.
// A path holding NUL is refused with EINVAL; OS errors otherwise. The
// descriptor is opened through Fops() and is closed through it.
Result<int> OpenRegularFile(const std::string& path, int flags, mode_t mode = 0);

// The whole content of the regular file (see OpenRegularFile); the OS error
// (with the path) on failure.
Result<std::string> ReadWholeFile(const std::string& path);

// Replaces the file at `path` with `data` so that a crash or a failed write
// leaves either the old or the new content, never a mix: the data goes to a
// temporary file in the same folder (named by `tempPath`, or the path plus
// ".tmp" when empty), is flushed, renamed over the target and the folder is
// flushed. A symlink at `path` is followed so the link itself survives. The
// new file keeps the mode of the file it replaces, or gets `mode` when new.
// On failure the temporary file is removed and the old file is untouched.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                      const std::string& tempPath = {});

// Best effort fsync of the folder holding `path`, so that a name made or
// renamed there survives a power loss; failures are ignored.
void SyncFolderOf(const std::string& path);

// write(2) until all of `data` is written, retrying on EINTR.
bool WriteAll(int fd, const void* data, size_t n);

}  // namespace vel
