/*
 * Reads the payload of a legacy file and stores the records decoded from it as a whole or not at
 * all. LoadCollection calls these in a fixed order: existence check, frame, insert, and deletion
 * last, so a failed import leaves the file for another try.
 */
#include "server/jobs/legacy_objects.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/endian.h"
#include "common/logger.h"
#include "common/path.h"
#include "store/record.h"
#include "store/requests.h"
#include "store/vellum.h"

namespace vel::server {
namespace {

// pread may return fewer bytes than asked for, so the loop goes on until n have arrived, retrying
// when a signal interrupts it. A zero return before that means the file ended early.
Error ReadExactly(int fd, uint8_t* buf, size_t n, off_t off, const std::string& path) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, buf + got, n - got, off + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Error::Errno(errno, "read " + path);
    if (r == 0) return Error::Wrap("read " + path, ErrEOF);
    got += static_cast<size_t>(r);
  }
  return {};
}

}  // namespace

Result<Bytes> ReadLegacyFrame(const std::string& path) {
  if (HasNul(path)) return Error::Errno(EINVAL, "open " + path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::Errno(errno, "open " + path);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  uint8_t head[4];
  if (Error e = ReadExactly(fd, head, sizeof head, 1, path)) return e;
  const auto len = static_cast<int32_t>(LoadBE32(head));
  if (len <= 0) return Bytes{};
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error::Errno(errno, "stat " + path);
  // With L = 10 the file needs at least 15 bytes; bytes beyond those are ignored.
  if (st.st_size < 5 + static_cast<off_t>(len)) return Error::Wrap("read " + path, ErrEOF);
  Bytes payload(static_cast<size_t>(len));
  if (Error e = ReadExactly(fd, payload.data(), payload.size(), 5, path)) return e;
  return payload;
}

Error InsertAllOrNone(store::VellumT& db, const std::string& collection, std::span<const store::DocRef> docs,
                      std::span<const std::string> keys) {
  for (size_t i = 0; i < docs.size(); ++i) {
    Error e = db.NewInsert().To(collection).Insert(docs[i]);
    if (!e) continue;
    // With no document inserted there is nothing to undo, and an empty key list must not reach
    // Remove, where it could stand for every document. A failed removal is logged, and the caller
    // still gets the insert's error.
    if (i > 0) {
      std::vector<std::string> done(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(i));
      if (Error r = db.NewRemove().From(collection).PKs(std::move(done)).Remove().err) VLOG_ERROR(r);
    }
    return e;
  }
  return {};
}

bool LegacyFileThere(const std::string& path) {
  struct stat st;
  return !HasNul(path) && ::stat(path.c_str(), &st) == 0;
}

void DeleteLegacyFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) VLOG_ERROR(Error::Errno(errno, "remove " + path));
}

}  // namespace vel::server
