/*
 * Holds exclusive flocks on lock files, one in the temporary folder and one in the main folder.
 * Init and InitMainLock both go through GrabLockWithHook, which opens, locks and then checks that
 * the path still names the locked file. A successful grab hands the open descriptor to an
 * InstanceLockT, and the lock lives as long as that descriptor.
 */
#include "server/process/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/errors.h"
#include "common/path.h"

namespace vel::server {
namespace {

// A releasing server deletes its file before unlocking it, so a stale file
// is seen at most once per concurrent release; a handful of rounds is plenty.
constexpr int kGrabRounds = 8;

// A failing stat counts as a different file, so a path whose file was deleted never matches.
bool SameFile(int fd, const std::string& path) {
  struct stat a, b;
  if (::fstat(fd, &a) != 0 || ::stat(path.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

InstanceLockT::InstanceLockT(InstanceLockT&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) {
  // Leaves the source holding nothing, so its Release cannot close a descriptor that now belongs
  // to this object.
  o.fd_ = -1;
}

InstanceLockT& InstanceLockT::operator=(InstanceLockT&& o) noexcept {
  if (this != &o) {
    // A held lock that is overwritten keeps its descriptor open, as the
    // destructor does: the lock must not end by accident.
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

bool InstanceLockT::Covers(const std::string& path) const { return fd_ >= 0 && SameFile(fd_, path); }

void InstanceLockT::Release() {
  if (fd_ < 0) return;
  if (SameFile(fd_, path_)) ::unlink(path_.c_str());
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

std::string LockFilePath() {
  const char* tmp = std::getenv("TMPDIR");
  std::string p = (tmp && *tmp) ? tmp : "/tmp";
  p += "/v.qb.lock";
  return p;
}

Result<InstanceLockT> GrabLockWithHook(const std::string& path,
                                       const std::function<void()>& afterLock) {
  // c_str() would end at the NUL, and a file with a shorter name would be opened and locked.
  if (HasNul(path)) return Error::Errno(EINVAL, "open " + path);
  for (int round = 0; round < kGrabRounds; ++round) {
    // A flock belongs to the open file, so without O_CLOEXEC a program started by exec would
    // inherit the descriptor and could keep the lock after this process ends.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return Error::Errno(errno, "open " + path);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // Saved first, since close may change errno.
      const int err = errno;
      ::close(fd);
      return Error::Errno(err, "flock " + path);
    }
    if (afterLock) afterLock();
    if (SameFile(fd, path)) return InstanceLockT(fd, path);
    ::close(fd);
  }
  return Error::Text("flock " + path + ": the lock file keeps changing");
}

Result<InstanceLockT> GrabLock(const std::string& path) { return GrabLockWithHook(path, {}); }

Result<InstanceLockT> Init() {
  Result<InstanceLockT> l = GrabLock(LockFilePath());
  if (!l) return errs::MainProcessAlreadyRun;
  return l;
}

Result<InstanceLockT> InitMainLock(const std::string& mainPath, const InstanceLockT& held) {
  const std::string path = mainPath + std::string(kMainLockName);
  if (held.Covers(path)) return InstanceLockT();
  Result<InstanceLockT> l = GrabLock(path);
  if (l) return l;
  const int err = l.error().ErrnoValue();
  // Of GrabLock's errors only the "keeps changing" text has no OS code, and it counts as another
  // holder. Others, such as ENOENT, yield an empty holder.
  if (err == EWOULDBLOCK || err == 0) return errs::MainProcessAlreadyRun;
  return InstanceLockT();
}

}  // namespace vel::server
