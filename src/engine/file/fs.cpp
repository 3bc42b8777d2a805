/*
 * Chooses the implementation of a base's block file by its type string and supplies the descriptor
 * I/O used beneath it. OpenFile initialises the chosen file system and, when a journal is named,
 * puts the journal in front of it. The I/O helpers share one loop that continues after interrupted
 * and partial calls, with writes and syncs going through Fops() and reads straight to the OS.
 */
#include "engine/file/fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/errors.h"
#include "common/file_ops.h"
#include "common/path.h"
#include "engine/file/file_fs.h"
#include "engine/file/journal_fs.h"
#include "engine/file/memory_fs.h"
#include "engine/file/multipart_fs.h"

namespace vel::engine {

Result<std::shared_ptr<FS>> BaseInterface::OpenFile() {
  std::shared_ptr<FS> fs;
  if (FsType == "fs") {
    fs = std::make_shared<FileFS>();
  } else if (FsType == "fs_mp") {
    fs = std::make_shared<FileMultipartFS>();
  } else if (FsType == "mem_fs") {
    fs = std::make_shared<MemoryFS>();
  } else {
    return ErrInvalidFsType;
  }
  Fs = fs;
  if (Error err = fs->Init(*this)) return err;
  // A memory file gets no journal even when one is named. If opening the journal fails, Fs keeps
  // the plain file system.
  if (Journal.empty() || FsType == "mem_fs") return fs;
  Result<std::shared_ptr<JournalFs>> j = JournalFs::Open(fs, Journal);
  if (!j) return j.error();
  Fs = *j;
  return Fs;
}

Error CheckBaseName(std::string_view path, std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      HasNul(name) || HasNul(path))
    return errs::BaseIncorrectName;
  return {};
}

namespace {
// Takes the error number by value, so building the text cannot disturb it.
Error ioError(int errnum, std::string_view op, std::string_view name) {
  std::string ctx(op);
  ctx.push_back(' ');
  ctx.append(name);
  return Error::Errno(errnum, ctx);
}
}  // namespace

namespace {
// Runs call(ptr, bytes, at) until all n bytes moved; 0 from a read is the end
// of the file, 0 from a write no progress (reported instead of spinning).
template <class Byte, class Call>
IoResult transfer(Byte* p, size_t n, int64_t off, bool reading, std::string_view what, Call call) {
  IoResult r;
  const std::string_view op = reading ? "read" : "write";
  // Compared by subtraction because off + n could overflow: at INT64_MAX - 10, at most 10 bytes
  // are accepted. The sign is tested first, as a negative off would overflow the subtraction
  // itself.
  if (off < 0 || n > static_cast<uint64_t>(INT64_MAX - off)) {
    r.err = ioError(EINVAL, op, what);
    return r;
  }
  // An empty span makes no OS call and succeeds.
  while (static_cast<size_t>(r.n) < n) {
    const ssize_t got = call(p + r.n, n - static_cast<size_t>(r.n), off + r.n);
    if (got < 0) {
      if (errno == EINTR) continue;
      r.err = ioError(errno, op, what);
      return r;
    }
    if (got == 0) {
      r.err = reading ? Error(ErrEOF) : ioError(EIO, op, what);
      return r;
    }
    r.n += got;
  }
  return r;
}
}  // namespace

IoResult PreadFull(int fd, std::span<uint8_t> p, int64_t off, std::string_view what) {
  return transfer(p.data(), p.size(), off, true, what,
                  [fd](uint8_t* b, size_t n, int64_t at) { return ::pread(fd, b, n, at); });
}

IoResult PwriteFull(int fd, std::span<const uint8_t> p, int64_t off, std::string_view what) {
  return transfer(p.data(), p.size(), off, false, what,
                  [fd](const uint8_t* b, size_t n, int64_t at) { return Fops().Pwrite(fd, b, n, at); });
}

Error SyncData(int fd, std::string_view what) {
  while (Fops().Fdatasync(fd) != 0) {
    if (errno != EINTR) return ioError(errno, "sync", what);
  }
  return {};
}

Error SyncFolder(const std::string& folder) {
  FileOps& ops = Fops();
  // A read-only descriptor is enough for fsync, and O_DIRECTORY makes the open fail on anything
  // but a folder.
  const int fd = ops.Open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return ioError(errno, "open", folder);
  Error err;
  while (ops.Fsync(fd) != 0) {
    if (errno != EINTR) {
      err = ioError(errno, "sync", folder);
      break;
    }
  }
  ops.Close(fd);
  return err;
}

}  // namespace vel::engine
