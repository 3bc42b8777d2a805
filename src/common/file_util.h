#pragma once
// Whole-file reads and crash-safe whole-file replacement.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace vel {

// The whole content of the file; the OS error (with the path) on failure.
// A path holding NUL is refused with EINVAL.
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

// write(2) until all of `data` is written, retrying on EINTR.
bool WriteAll(int fd, const void* data, size_t n);

}  // namespace vel
