#pragma once
// The file operations that change what the disk holds: every write, cut,
// sync, rename and removal of the server's own files (block files, side
// files, documents) goes through the one set in place, so that a test can
// stand between the server and the disk (to fail writes, or to forget what
// was never synced). Reads go to the OS directly.

#include <sys/types.h>

#include <cstddef>

namespace vel {

// Each operation behaves as its system call: its result, errno set on
// failure. A descriptor opened here is closed here.
class FileOps {
 public:
  virtual ~FileOps() = default;
  virtual int Open(const char* path, int flags, mode_t mode) = 0;
  virtual int Close(int fd) = 0;
  virtual ssize_t Pwrite(int fd, const void* p, size_t n, off_t off) = 0;
  virtual int Ftruncate(int fd, off_t size) = 0;
  virtual int Fsync(int fd) = 0;
  virtual int Fdatasync(int fd) = 0;
  virtual int Rename(const char* from, const char* to) = 0;
  virtual int Unlink(const char* path) = 0;
};

// The operations in place: the OS's unless a test set others.
FileOps& Fops();
// The OS's own, for a test layer to pass to.
FileOps& SystemFileOps();
// Puts ops in place (nullptr: the OS's again) and returns the one before.
// For tests, while no file of the server is open.
FileOps* SetFileOps(FileOps* ops);

}  // namespace vel
