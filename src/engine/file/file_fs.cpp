/*
 * Keeps the whole block file behind one descriptor, with offsets passed on unchanged. Init opens
 * the file and notes whether it had to be created, and Sync reads that note to decide whether the
 * folder needs syncing too. Calls that change the disk go through Fops(), while seek and stat go
 * straight to the OS.
 */
#include "engine/file/file_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/config.h"
#include "common/file_ops.h"
#include "common/path.h"

namespace vel::engine {

FileFS::~FileFS() {
  if (fd_ >= 0) Fops().Close(fd_);
}

Error FileFS::Init(const BaseInterface& bi) {
  if (Error err = CheckBaseName(bi.Path, bi.Name)) return err;
  if (fd_ >= 0) {
    Fops().Close(fd_);
    fd_ = -1;
  }
  baseName_ = bi.Name;
  basePath_ = CleanPath(bi.Path);
  file_ = basePath_ + "/" + baseName_ + ".db";
  // Tried without O_CREAT first, since a plain create would not tell whether the file was already
  // there.
  int fd = Fops().Open(file_.c_str(), O_RDWR | O_CLOEXEC, 0);
  created_ = false;
  if (fd < 0 && errno == ENOENT) {
    fd = Fops().Open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, DefaultConfig.FileMode);
    created_ = fd >= 0;
  }
  if (fd < 0) return Error::Errno(errno, "open " + file_);
  fd_ = fd;
  return {};
}

Error FileFS::Close() {
  if (fd_ < 0) return Error::Errno(EINVAL, "close " + file_);
  const int fd = fd_;
  // Given up before the close, so that a failed close is never repeated on a number the OS may
  // have handed out again.
  fd_ = -1;
  if (Fops().Close(fd) != 0) return Error::Errno(errno, "close " + file_);
  return {};
}

IoResult FileFS::ReadAt(std::span<uint8_t> p, int64_t off) { return PreadFull(fd_, p, off, file_); }

IoResult FileFS::WriteAt(std::span<const uint8_t> p, int64_t off) {
  return PwriteFull(fd_, p, off, file_);
}

Error FileFS::Sync() {
  if (fd_ < 0) return Error::Errno(EBADF, "sync " + file_);
  if (Error e = SyncData(fd_, file_)) return e;
  if (created_.exchange(false)) {
    if (Error e = SyncFolder(basePath_)) {
      // Set again so that a later Sync retries the folder.
      created_.store(true);
      return e;
    }
  }
  return {};
}

Result<int64_t> FileFS::Seek(int64_t off, int origin) {
  const off_t pos = ::lseek(fd_, off, origin);
  if (pos < 0) return Error::Errno(errno, "seek " + file_);
  return static_cast<int64_t>(pos);
}

Result<int64_t> FileFS::Stat() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Error::Errno(errno, "stat " + file_);
  return static_cast<int64_t>(st.st_size);
}

Error FileFS::Truncate(int64_t size) {
  if (Fops().Ftruncate(fd_, size) != 0) return Error::Errno(errno, "truncate " + file_);
  return {};
}

}  // namespace vel::engine
