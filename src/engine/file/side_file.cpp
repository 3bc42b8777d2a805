/*
 * Opens, closes and cuts side files, and walks their length-prefixed records from front to back.
 * OpenSideFile yields a descriptor and a size; RecordReaderT::Start takes both and must succeed
 * before Next is called. The size given to Start, not the file's current one, bounds the records.
 */
#include "engine/file/side_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/config.h"
#include "common/endian.h"
#include "common/errors.h"
#include "common/file_ops.h"
#include "common/file_util.h"
#include "common/path.h"

namespace vel::engine {

namespace {
constexpr int64_t kReadBuffer = int64_t{1} << 20;
}  // namespace

SideFd::~SideFd() {
  if (fd_ >= 0) Fops().Close(fd_);
}

SideFd& SideFd::operator=(SideFd&& o) noexcept {
  // Without this test a self-move would close the descriptor and then lose it.
  if (this != &o) {
    if (fd_ >= 0) Fops().Close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Error SideFd::Close() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  fd_ = -1;
  // close(2) must not be retried on EINTR: the descriptor is gone either way.
  if (Fops().Close(fd) != 0) return Error::Errno(errno, "close");
  return {};
}

Result<SideFileT> OpenSideFile(const std::string& path) {
  Result<int> fd = OpenRegularFile(path, O_RDWR | O_CREAT | O_CLOEXEC, DefaultConfig.FileMode);
  if (!fd) return fd.error();
  SideFileT f;
  // Owned before fstat, so the error return below closes it.
  f.fd = SideFd(*fd);
  struct stat st;
  if (::fstat(f.fd.get(), &st) != 0) return Error::Errno(errno, "stat " + path);
  f.size = static_cast<int64_t>(st.st_size);
  return f;
}

Error SideTruncate(int fd, int64_t size) {
  while (Fops().Ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return Error::Errno(errno, "truncate");
  }
  return {};
}

Error RecordReaderT::Start(int fd, int64_t size) {
  size_ = size;
  if (Error e = in_.CreateStream(fd, kReadBuffer)) return e;
  uint8_t word[kSideFileHeader];
  if (Error e = in_.Read(word)) return e;
  version_ = LoadBE64(word);
  next_ = kSideFileHeader;
  return {};
}

Result<bool> RecordReaderT::Next() {
  const int64_t left = size_ - next_;
  if (left < 4) return false;
  uint8_t head[4];
  if (Error e = in_.Read(head)) return e;
  const uint32_t len = LoadBE32(head);
  if (len & 0x80000000u) return Error(errs::BaseIndexCorrupted);
  // With size 30 and next_ 8, left is 22 and a length of 10 moves next_ to 22; there a length of 4
  // just fits and 5 is ErrEOF.
  if (static_cast<int64_t>(len) > left - 4) return Error(ErrEOF);
  if (payload_.size() < len) payload_.resize(len);
  // payload_ never shrinks, so len_ alone marks where this record ends.
  len_ = len;
  if (Error e = in_.Read({payload_.data(), len_})) return e;
  // Set only after the payload is read: a failed call leaves Pos as it was.
  pos_ = next_;
  next_ += 4 + static_cast<int64_t>(len);
  return true;
}

void AppendVersionWord(std::string& out) {
  uint8_t word[kSideFileHeader];
  StoreBE64(word, kSideFileVersion);
  out.append(reinterpret_cast<const char*>(word), sizeof word);
}

}  // namespace vel::engine
