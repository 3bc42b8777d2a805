#pragma once
// The side files of a base that hold records (".dmi", ".bmi", ".srd"): an
// 8-byte big-endian version word, then records, each a 4-byte big-endian
// payload length with its top bit clear followed by the payload. A file of
// 0 bytes is an empty file of its kind. This file holds the descriptor, the
// positional I/O and the record reader that they share.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/buff_reader.h"
#include "common/error.h"

namespace vel::engine {

inline constexpr uint64_t kSideFileVersion = 3;
inline constexpr int64_t kSideFileHeader = 8;  // bytes of the version word

// An open file descriptor, closed with the object. Move-only.
class SideFd {
 public:
  SideFd() = default;
  explicit SideFd(int fd) : fd_(fd) {}
  ~SideFd();
  SideFd(SideFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  SideFd& operator=(SideFd&& o) noexcept;
  SideFd(const SideFd&) = delete;
  SideFd& operator=(const SideFd&) = delete;

  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  // Closes now; the OS error of close(2), none when nothing was open.
  Error Close();

 private:
  int fd_ = -1;
};

// An open side file and its size at opening.
struct SideFileT {
  SideFd fd;
  int64_t size = 0;
};

// Opens `path` for reading and writing, creating it with the shared file
// mode when absent, and reads its size. A path holding NUL is refused with
// EINVAL, anything but a regular file as OpenRegularFile does (never waiting
// on a FIFO); OS errors otherwise.
Result<SideFileT> OpenSideFile(const std::string& path);
Error SideTruncate(int fd, int64_t size);

// Reads the records of a non-empty side file in order through one buffer.
// The descriptor stays owned by the caller and open while the reader is used.
class RecordReaderT {
 public:
  // Reads the version word of the file of `size` bytes. Errors: ErrEOF for a
  // file shorter than 8 bytes, OS errors.
  Error Start(int fd, int64_t size);
  uint64_t Version() const { return version_; }

  // Moves to the next record. False at the end of the records (fewer than 4
  // bytes left). Errors: BaseIndexCorrupted for a length with its top bit
  // set; ErrEOF for a record longer than the rest of the file (checked
  // before anything is allocated); OS errors.
  Result<bool> Next();
  // File position of the current record's length field, and its payload
  // (valid until the next call of Next).
  int64_t Pos() const { return pos_; }
  std::span<const uint8_t> Payload() const { return {payload_.data(), len_}; }

 private:
  BufReaderT in_;
  std::vector<uint8_t> payload_;  // reused; grows to the longest record
  size_t len_ = 0;
  int64_t size_ = 0;
  int64_t pos_ = 0;
  int64_t next_ = kSideFileHeader;
  uint64_t version_ = 0;
};

// Appends the version word 3 to `out`.
void AppendVersionWord(std::string& out);

}  // namespace vel::engine
