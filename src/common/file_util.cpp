/*
 * Reads regular files whole and replaces files through a temporary one. A replacement runs in a
 * fixed order: write, fsync, close, rename, fsync of the folder. The data must reach the disk
 * before the name points to it, or a power loss could leave the name on an incomplete file.
 * Descriptors are opened and closed through Fops(), while reads and stat calls go straight to the
 * OS.
 */
#include "common/file_util.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/file_ops.h"
#include "common/path.h"

namespace vel {

// On false, errno tells the reason and a first part of the data may already be written.
bool WriteAll(int fd, const void* data, size_t n) {
  auto* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

Result<int> OpenRegularFile(const std::string& path, int flags, mode_t mode) {
  // c_str() ends at the first NUL for the OS, so a name like "a", NUL, "b" would open "a" instead.
  if (HasNul(path)) return Error::Errno(EINVAL, "open " + path);
  const int fd = Fops().Open(path.c_str(), flags | O_NONBLOCK, mode);
  if (fd < 0) return Error::Errno(errno, "open " + path);
  // Callers build the error before this runs, so errno is read before Close can change it.
  auto fail = [&](Error e) {
    Fops().Close(fd);
    return e;
  };
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(Error::Errno(errno, "stat " + path));
  if (!S_ISREG(st.st_mode)) return fail(Error::Text("open " + path + ": not a regular file"));
  // Cleared only if the caller did not ask for it; starting from F_GETFL keeps other flags such as
  // O_APPEND.
  if ((flags & O_NONBLOCK) == 0) {
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return fail(Error::Errno(errno, "fcntl " + path));
  }
  return fd;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  Result<int> opened = OpenRegularFile(path, O_RDONLY | O_CLOEXEC);
  if (!opened) return opened.error();
  const int fd = *opened;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, as Close may overwrite errno.
      int e = errno;
      Fops().Close(fd);
      return Error::Errno(e, "read " + path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  Fops().Close(fd);
  return out;
}

namespace {

// The file a symlink chain ends at (it may not exist yet).
std::string FollowLinks(const std::string& path) {
  std::string p = path;
  // The bound ends a loop of links, which would otherwise be followed for ever.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    char buf[PATH_MAX];
    ssize_t n = ::readlink(p.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return p;
    std::string target(buf, static_cast<size_t>(n));
    // A relative target counts from the link's own folder: /d/a pointing to b gives /d/b.
    if (target.front() != '/') {
      auto slash = p.rfind('/');
      target = (slash == std::string::npos ? std::string() : p.substr(0, slash + 1)) + target;
    }
    p = target;
  }
  return p;
}

}  // namespace

void SyncFolderOf(const std::string& path) {
  auto slash = path.rfind('/');
  // "f" gives ".", "/f" gives "/" and "/d/f" gives "/d".
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  FileOps& ops = Fops();
  int fd = ops.Open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd >= 0) {
    ops.Fsync(fd);
    ops.Close(fd);
  }
}

namespace {

// Positional writes from 0 until all of data is written, retrying on EINTR.
bool WriteAllAt(FileOps& ops, int fd, std::string_view data) {
  off_t at = 0;
  while (static_cast<size_t>(at) < data.size()) {
    const ssize_t w = ops.Pwrite(fd, data.data() + at, data.size() - static_cast<size_t>(at), at);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // No progress and no errno: reported as EIO, since trying again could loop without end.
    if (w == 0) {
      errno = EIO;
      return false;
    }
    at += w;
  }
  return true;
}

}  // namespace

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, const std::string& tempPath) {
  if (HasNul(path) || HasNul(tempPath)) return Error::Errno(EINVAL, "open " + path);
  std::string target = FollowLinks(path);
  // Placed beside the resolved target, not beside the link, because rename cannot cross file
  // systems. A tempPath given by the caller must meet the same condition.
  std::string tmp = tempPath.empty() ? target + ".tmp" : tempPath;
  struct stat st;
  bool existed = ::stat(target.c_str(), &st) == 0;
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type.
  if (existed) mode = st.st_mode & 07777;

  FileOps& ops = Fops();
  int fd = ops.Open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error::Errno(errno, "open " + tmp);
  auto fail = [&](const char* op) {
    int e = errno;
    ops.Close(fd);
    ops.Unlink(tmp.c_str());
    return Error::Errno(e, std::string(op) + " " + tmp);
  };
  // A replaced file keeps its mode whatever the umask; a new one gets the
  // mode as the umask leaves it, like any other file the server makes.
  if (existed && ::fchmod(fd, mode) != 0) return fail("chmod");
  if (!WriteAllAt(ops, fd, data)) return fail("write");
  if (ops.Fsync(fd) != 0) return fail("sync");
  // Does not use fail, which would close the descriptor a second time; that number may by then
  // belong to another thread's file.
  if (ops.Close(fd) != 0) {
    int e = errno;
    ops.Unlink(tmp.c_str());
    return Error::Errno(e, "close " + tmp);
  }
  if (ops.Rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ops.Unlink(tmp.c_str());
    return Error::Errno(e, "rename " + tmp);
  }
  SyncFolderOf(target);
  return {};
}

}  // namespace vel
