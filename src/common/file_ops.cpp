/*
 * Forwards each file operation to the system call of the same name and keeps the set in place
 * behind one atomic pointer.
 */
#include "common/file_ops.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace vel {

namespace {

class SystemOps final : public FileOps {
 public:
  int Open(const char* path, int flags, mode_t mode) override { return ::open(path, flags, mode); }
  int Close(int fd) override { return ::close(fd); }
  ssize_t Pwrite(int fd, const void* p, size_t n, off_t off) override { return ::pwrite(fd, p, n, off); }
  int Ftruncate(int fd, off_t size) override { return ::ftruncate(fd, size); }
  int Fsync(int fd) override { return ::fsync(fd); }
  int Fdatasync(int fd) override { return ::fdatasync(fd); }
  int Rename(const char* from, const char* to) override { return ::rename(from, to); }
  int Unlink(const char* path) override { return ::unlink(path); }
};

SystemOps gSystem;
std::atomic<FileOps*> gOps{&gSystem};

}  // namespace

FileOps& Fops() { return *gOps.load(std::memory_order_acquire); }

FileOps& SystemFileOps() { return gSystem; }

// Null becomes gSystem, so Fops() always has an object to return. The release half pairs with the
// acquire load there: a thread that sees the new pointer also sees the set fully built.
FileOps* SetFileOps(FileOps* ops) { return gOps.exchange(ops ? ops : &gSystem, std::memory_order_acq_rel); }

}  // namespace vel
