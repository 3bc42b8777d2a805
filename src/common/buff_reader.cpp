/*
 * Serves sequential reads from one buffer, refilled by file position. CreateStream comes first: it
 * sizes the buffer, resets the counters and loads the first bytes. Read copies from the buffer
 * and, once it runs out, moves offset past it and calls Fill; the refill count and times kept
 * there feed GetPercent.
 */
#include "common/buff_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vel {

Error BufReaderT::CreateStream(int fd, int64_t size) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error::Errno(errno, "stat");
  f = fd;
  fileSize = st.st_size;
  if (fileSize > 0 && size < 1) return Error::Text("buffered reader: buffer size must be positive");
  const int64_t cap = size < fileSize ? size : fileSize;
  // Whole buffers only: 100 bytes with a buffer of 8 give 12. An empty file has cap 0 and skips
  // the division.
  blocks = cap > 0 ? fileSize / cap : 0;
  blockLeft = 0;
  offset = 0;
  buffOffset = 0;
  tTotal = std::chrono::nanoseconds(0);
  buf.assign(static_cast<size_t>(cap), 0);
  tStart = Clock::now();
  return Fill();
}

Error BufReaderT::Fill() {
  size_t got = 0;
  // pread may return fewer bytes than asked, so it repeats until the buffer is full or 0 marks the
  // file's end.
  while (got < buf.size()) {
    const ssize_t n = ::pread(f, buf.data() + got, buf.size() - got,
                              static_cast<off_t>(offset + static_cast<int64_t>(got)));
    if (n < 0) {
      if (errno == EINTR) continue;
      bufSize = static_cast<int64_t>(got);
      return Error::Errno(errno, "read");
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bufSize = static_cast<int64_t>(got);
  return {};
}

Error BufReaderT::Read(std::span<uint8_t> out) {
  size_t need = out.size();
  size_t left = static_cast<size_t>(bufSize - buffOffset);
  if (left >= need) {
    if (need > 0) std::memcpy(out.data(), buf.data() + buffOffset, need);
    buffOffset += static_cast<int64_t>(need);
    return {};
  }
  size_t done = 0;
  // A request may span several refills; each refill keeps its own accounting.
  while (done < need) {
    if (left > 0) std::memcpy(out.data() + done, buf.data() + buffOffset, left);
    done += left;
    buffOffset = bufSize;
    if (done == need) break;

    // Measured from the previous fill, so the caller's work between reads counts in the estimate
    // too.
    const Clock::time_point now = Clock::now();
    tTotal += now - tStart;
    tStart = now;
    offset += bufSize;
    blockLeft += 1;
    buffOffset = 0;
    if (Error e = Fill()) return e;
    if (bufSize == 0) return ErrEOF;
    // A buffer not filled to capacity ends the file: fail without consuming it.
    if (bufSize < static_cast<int64_t>(buf.size()) && static_cast<size_t>(bufSize) < need - done)
      return ErrEOF;
    left = static_cast<size_t>(bufSize);
    if (left > need - done) {
      std::memcpy(out.data() + done, buf.data(), need - done);
      buffOffset = static_cast<int64_t>(need - done);
      return {};
    }
  }
  return {};
}

BufReaderT::Progress BufReaderT::GetPercent() const {
  if (fileSize == 0) return {0, std::chrono::nanoseconds(0)};
  const auto percent = static_cast<int64_t>(static_cast<double>(offset) /
                                            static_cast<double>(fileSize) * 100);
  // Guards the division below against zero refills. For 100 bytes and a buffer of 8, the 12th
  // refill loads the last 4 bytes, and nothing remains.
  if (blockLeft < 1 || blocks <= blockLeft) return {percent, std::chrono::nanoseconds(0)};
  return {percent, (blocks - blockLeft) * (tTotal / blockLeft)};
}

}  // namespace vel
