#pragma once
// Buffered sequential reader of a file with progress figures (restore).

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"

namespace vel {

// Reads an open file from its start through one buffer. Used by one task.
// The file descriptor stays owned by the caller and must stay open while the
// reader is used; reads are positional, so the descriptor's offset is left
// alone.
class BufReaderT {
 public:
  BufReaderT() = default;
  BufReaderT(const BufReaderT&) = delete;
  BufReaderT& operator=(const BufReaderT&) = delete;

  // Prepares reading `fd` with a buffer of min(bufSize, file size) bytes and
  // fills it. Errors: the size query's or the first read's OS error; a text
  // for bufSize < 1.
  Error CreateStream(int fd, int64_t bufSize);

  // Fills `out` completely with the next bytes of the file, refilling the
  // buffer as often as needed. Errors: a read's OS error, or ErrEOF when the
  // file ends first (what was left in the buffer is then already consumed).
  Error Read(std::span<uint8_t> out);

  struct Progress {
    int64_t percent;                     // of the file before the buffer start
    std::chrono::nanoseconds remaining;  // estimate from the time per refill
  };
  // (0, 0) for an empty file; remaining is 0 before the first refill.
  Progress GetPercent() const;

 private:
  using Clock = std::chrono::steady_clock;

  // Reads from `offset` until the buffer is full or the file ends; sets bufSize.
  Error Fill();

  Clock::time_point tStart{};
  std::chrono::nanoseconds tTotal{0};
  std::vector<uint8_t> buf;
  int64_t blockLeft = 0;   // refills done
  int64_t blocks = 0;      // file size / buffer size
  int64_t bufSize = 0;     // valid bytes in buf
  int64_t fileSize = 0;
  int64_t offset = 0;      // file offset of buf[0]
  int64_t buffOffset = 0;  // read position in buf
  int f = -1;
};

}  // namespace vel
