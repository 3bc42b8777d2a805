// The machine's own sequential write rate, as a yardstick for the engine's
// append rate:
//   seq_write --dir DIR --rows N [--fsync]
// Writes N rows of 20 bytes (time, value, quality, as a row takes in a
// block) back to back into a new file in DIR with pwrite in 4 MiB buffers,
// then removes the file. The time counts filling the buffers and the writes,
// and with --fsync the final fsync too. Prints one JSON line
// {"rows_per_s":..., "bytes_per_s":...}. Exit status 0, 1 on a failed write
// (told on stderr), 2 on bad options.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/endian.h"
#include "common/json_writer.h"
#include "load_args.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kRowBytes = 20;
constexpr size_t kBufferRows = (size_t{4} << 20) / kRowBytes;

struct Options {
  std::string dir;
  int64_t rows = 0;
  bool fsync = false;
};

constexpr const char* kUsage = "usage: seq_write --dir DIR --rows N [--fsync]\n";

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr, "seq_write: %s\n%s", why.c_str(), kUsage);
  std::exit(2);
}

[[noreturn]] void Fail(const std::string& what, int err) {
  std::fprintf(stderr, "seq_write: %s: %s\n", what.c_str(), std::strerror(err));
  std::exit(1);
}

Options Parse(int argc, char** argv) {
  Options o;
  const vel::bench::LoadArgs args{{{"dir", &o.dir}}, {{"rows", &o.rows}}, {{"fsync", &o.fsync}}};
  if (std::optional<std::string> bad = vel::bench::ParseLoadArgs(argc, argv, args, kUsage)) Usage(*bad);
  if (o.dir.empty()) Usage("--dir is needed");
  if (o.rows <= 0) Usage("--rows is needed, above 0");
  return o;
}

// Writes all of b at off, going on after a short write.
void WriteAt(int fd, const uint8_t* b, size_t n, off_t off, const std::string& path) {
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, b, n, off);
    if (w < 0) {
      if (errno == EINTR) continue;
      Fail("write " + path, errno);
    }
    b += w;
    n -= static_cast<size_t>(w);
    off += w;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  std::string path = o.dir;
  if (!path.ends_with("/")) path += "/";
  path += "seq_write." + std::to_string(::getpid()) + ".dat";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) Fail("open " + path, errno);

  std::vector<uint8_t> buf(kBufferRows * kRowBytes);
  const auto rows = static_cast<uint64_t>(o.rows);
  uint64_t done = 0;
  off_t off = 0;
  const Clock::time_point start = Clock::now();
  while (done < rows) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kBufferRows, rows - done));
    uint8_t* p = buf.data();
    for (size_t i = 0; i < n; ++i, p += kRowBytes) {
      const uint64_t k = done + i;
      vel::StoreBE64(p, k);
      vel::StoreBE64(p + 8, k * 0x9E3779B97F4A7C15ULL);
      std::memset(p + 16, 0, 4);
    }
    WriteAt(fd, buf.data(), n * kRowBytes, off, path);
    off += static_cast<off_t>(n * kRowBytes);
    done += n;
  }
  if (o.fsync && ::fsync(fd) != 0) Fail("fsync " + path, errno);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  ::unlink(path.c_str());

  vel::JsonWriter j;
  j.BeginObject();
  j.Key("rows_per_s");
  j.Int(std::llround(static_cast<double>(o.rows) / seconds));
  j.Key("bytes_per_s");
  j.Int(std::llround(static_cast<double>(o.rows) * kRowBytes / seconds));
  j.EndObject();
  std::printf("%s\n", j.str().c_str());
  return 0;
}
