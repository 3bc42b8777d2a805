/*
 * Lets Beast send a slice of a file as if it were a whole one. OpenRange sets the slice first;
 * then FileBody asks for its size and reads until that length is used up. The object owns one
 * descriptor, a move hands it over, and positions are counted from the start of the slice.
 */
#pragma once
// A byte range of a file as the body of Beast's file responses.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/core/file_base.hpp>
#include <boost/beast/http/basic_file_body.hpp>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

namespace vel::web {

// A file opened for one byte range, for Beast's file body: size() is the
// range's length and reads go through pread from the range's start.
class RangeFile {
 public:
  RangeFile() = default;
  ~RangeFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  RangeFile(RangeFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), first_(o.first_), len_(o.len_), pos_(o.pos_) {}
  RangeFile& operator=(RangeFile&& o) noexcept {
    // Without this test a self-move would close the descriptor and then keep its number.
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
      first_ = o.first_, len_ = o.len_, pos_ = o.pos_;
    }
    return *this;
  }

  bool OpenRange(const std::string& path, uint64_t first, uint64_t len) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    first_ = first, len_ = len, pos_ = 0;
    return fd_ >= 0;
  }

  bool is_open() const { return fd_ >= 0; }
  void close(boost::system::error_code& ec) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ec = {};
  }
  // Beast's file interface needs this method; a path alone names no range, so it is refused.
  void open(const char*, boost::beast::file_mode, boost::system::error_code& ec) {
    ec = boost::system::errc::make_error_code(boost::system::errc::not_supported);
  }
  uint64_t size(boost::system::error_code& ec) const {
    ec = {};
    return len_;
  }
  uint64_t pos(boost::system::error_code& ec) const {
    ec = {};
    return pos_;
  }
  void seek(uint64_t at, boost::system::error_code& ec) {
    // Clamped so that len_ - pos_ in read cannot wrap below zero.
    pos_ = std::min(at, len_);
    ec = {};
  }
  size_t read(void* buf, size_t n, boost::system::error_code& ec) {
    ec = {};
    // With first_ 200, len_ 100 and pos_ 96, a 4096-byte buffer gets 4 bytes from offset 296; the
    // next call returns 0.
    const uint64_t want = std::min<uint64_t>(n, len_ - pos_);
    if (want == 0) return 0;
    for (;;) {
      const ssize_t got = ::pread(fd_, buf, want, static_cast<off_t>(first_ + pos_));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        ec = boost::system::error_code(errno, boost::system::system_category());
        return 0;
      }
      // A short read moves on by the bytes received, so the next call resumes there.
      pos_ += static_cast<uint64_t>(got);
      return static_cast<size_t>(got);
    }
  }
  size_t write(const void*, size_t, boost::system::error_code& ec) {
    ec = boost::system::errc::make_error_code(boost::system::errc::not_supported);
    return 0;
  }

 private:
  int fd_ = -1;
  uint64_t first_ = 0, len_ = 0, pos_ = 0;
};
using FileBody = boost::beast::http::basic_file_body<RangeFile>;

}  // namespace vel::web
