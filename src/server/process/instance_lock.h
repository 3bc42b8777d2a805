#pragma once
// The single-instance lock: one server per machine holds an exclusive flock
// on a fixed file in the temporary folder.

#include <functional>
#include <string>

#include "common/error.h"

namespace vel::server {

// A held lock. The lock lasts as long as the open file: until Release, or
// until the process ends in any way. Destroying the holder without Release
// keeps the descriptor open on purpose, so the lock lasts until the process
// ends and the file stays on disk (the state every exit but the normal stop
// must leave). Not thread safe; used by the process entry only.
class InstanceLockT {
 public:
  InstanceLockT() = default;  // holds nothing
  InstanceLockT(InstanceLockT&& o) noexcept;
  InstanceLockT& operator=(InstanceLockT&& o) noexcept;
  InstanceLockT(const InstanceLockT&) = delete;
  InstanceLockT& operator=(const InstanceLockT&) = delete;
  ~InstanceLockT() = default;

  bool held() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  // Whether the locked file is the file now at path (device and inode).
  bool Covers(const std::string& path) const;

  // Deletes the lock file, then unlocks and closes it. The file is deleted
  // while still locked, so no other server can lock the old file between
  // the unlock and the deletion; a file at the path that is not the one
  // locked (replaced by hand) is left alone. Failures are ignored. A second
  // call does nothing.
  void Release();

 private:
  friend Result<InstanceLockT> GrabLockWithHook(const std::string& path,
                                                const std::function<void()>& afterLock);
  InstanceLockT(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
};

// The lock file: TMPDIR (used as it is, so a trailing "/" doubles the
// separator) or "/tmp" when TMPDIR is unset or empty, followed by
// "/v.qb.lock".
std::string LockFilePath();

// Opens or creates the file at path (mode 0666 before the umask) and locks
// it without waiting. After locking, the open file is compared with the file
// now at the path (device and inode): when a releasing server deleted it in
// between, the stale file is closed and the path opened again, a few times
// at most. Errors: the OS error of open or flock (EWOULDBLOCK when another
// holder has it), EINVAL for a path holding NUL, or a text when the file
// kept changing under the lock.
Result<InstanceLockT> GrabLock(const std::string& path);

// GrabLock with a call made after each successful flock, before the file is
// compared with the path: lets tests replace the file at that moment.
Result<InstanceLockT> GrabLockWithHook(const std::string& path,
                                       const std::function<void()>& afterLock);

// Takes the server's lock on LockFilePath(). Every failure gives
// errs::MainProcessAlreadyRun; printing it and the exit status are the
// caller's.
Result<InstanceLockT> Init();

// The main folder's own lock file (mainPath ends with "/").
inline constexpr std::string_view kMainLockName = "v.qb.lock";

// Takes the lock on the main folder's kMainLockName, so that two servers
// never serve one main folder, whatever their temporary folders are. The
// file is never deleted; the lock ends with the process (or Release, which
// deletes the file). errs::MainProcessAlreadyRun when another process holds
// it; a holder of nothing when the file cannot be opened (a missing or
// read-only main folder, which the start-up reports on its own). When
// `held` already locks that very file (TMPDIR is the main folder) it is
// taken as the main folder's lock too: a holder of nothing is returned, as
// a second flock of the same file would fail against the first.
Result<InstanceLockT> InitMainLock(const std::string& mainPath, const InstanceLockT& held = {});

}  // namespace vel::server
