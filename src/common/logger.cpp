/*
 * Builds a log line in a local string, strips the source position unless debug mode is on, and
 * writes it to stdout and, when a folder is set, to the file of that day. The time is read once
 * per line, so the stamp and the file name agree on the date. Two locks are taken one after the
 * other, never together: pathMu for copying the folder, then the logger's own mu_ around the open
 * and the writes.
 */
#include "common/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace vel::logger {

// Constant initialisation makes the loggers usable from static constructors in other modules.
constinit Logger InfoLogger("INFO: ", false);
constinit Logger WarningLogger("WARNING: ", false);
constinit Logger ErrorLogger("ERROR: ", false);
constinit Logger DebugLogger("DEBUG: ", true);

namespace {

constinit std::atomic<int64_t (*)()> clockFn{nullptr};

// The log folder; empty before Init. Lines copy it under the lock.
constinit std::mutex pathMu;
std::string& LogPath() {
  static std::string* p = new std::string();  // never destroyed: loggers may run at exit
  return *p;
}

// write may take just part of the data, so the rest is sent until s is empty; an EINTR repeats the
// same part.
void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a failing write is ignored
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void Two(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// 2026 is written as 20 and 26. Outside 0 to 9999 two pairs of digits can't hold the year, so it
// goes out as a plain integer.
void Year(std::string& out, int y) {
  if (y < 0 || y > 9999) {
    AppendInt(out, y);
    return;
  }
  Two(out, y / 100);
  Two(out, y % 100);
}

void Date(std::string& out, const struct tm& tm, char sep) {
  Year(out, tm.tm_year + 1900);
  out.push_back(sep);
  Two(out, tm.tm_mon + 1);
  out.push_back(sep);
  Two(out, tm.tm_mday);
}

std::string_view BaseName(const char* file) {
  std::string_view f = file ? file : "?";
  if (auto p = f.find_last_of('/'); p != std::string_view::npos) f.remove_prefix(p + 1);
  return f;
}

}  // namespace

void Logger::Output(SourcePos pos, std::string_view message) {
  std::string line;
  std::string replaced;
  std::string filePath;

  const auto fn = clockFn.load(std::memory_order_relaxed);
  const time_t now = fn ? static_cast<time_t>(fn()) : ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&now, &tm);

  line.reserve(prefix_.size() + message.size() + 48);
  line.append(prefix_);
  Date(line, tm, '/');
  line.push_back(' ');
  Two(line, tm.tm_hour);
  line.push_back(':');
  Two(line, tm.tm_min);
  line.push_back(':');
  Two(line, tm.tm_sec);
  line.push_back(' ');
  // An offset, not a pointer, because later appends may move the buffer.
  const size_t posAt = line.size();
  line.append(BaseName(pos.file));
  line.push_back(':');
  AppendInt(line, pos.line);
  line.push_back(':');
  const size_t posLen = line.size() - posAt;
  line.push_back(' ');
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');

  std::string_view out = line;
  if (!DebugMode.load(std::memory_order_relaxed)) {
    // The trailing colon belongs to the pattern, so "a.cpp:12:" does not match inside
    // "a.cpp:123:".
    const std::string_view pat(line.data() + posAt, posLen);
    replaced.reserve(line.size());
    size_t from = 0;
    for (size_t at; (at = out.find(pat, from)) != std::string_view::npos; from = at + pat.size()) {
      replaced.append(out.substr(from, at - from));
      replaced.push_back('-');
    }
    replaced.append(out.substr(from));
    out = replaced;
  }

  {
    std::lock_guard lk(pathMu);
    filePath.append(LogPath());
  }
  // Tells a DEBUG line by its first byte, so no other prefix may start with 'D'.
  const bool toFile = !filePath.empty() && (out[0] != 'D' || DebugWrite.load(std::memory_order_relaxed));
  if (toFile) {
    filePath.append("db.");
    Date(filePath, tm, '-');
    filePath.append(".log");
  }

  // Serialises the lines of one logger. Two loggers can still write at the same time, and O_APPEND
  // puts each write at the end of the file.
  std::lock_guard lk(mu_);
  int fd = -1;
  if (toFile) {
    fd = ::open(filePath.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0777);
    if (fd < 0) {
      std::string err = Error::Errno(errno, "open " + filePath).Text();
      err.push_back('\n');
      WriteAll(STDOUT_FILENO, err);
    }
  }
  WriteAll(STDOUT_FILENO, out);
  if (fd >= 0) {
    WriteAll(fd, out);
    ::close(fd);
  }
}

void Init(std::string_view basePath) {
  {
    std::lock_guard lk(pathMu);
    std::string& p = LogPath();
    p.assign(basePath);
    if (!p.empty() && p.back() != '/') p.push_back('/');
  }
  SetDebugMode(DebugMode.load());
}

void SetDebugMode(bool enable) { DebugMode.store(enable); }

void SetClockForTest(int64_t (*now)()) { clockFn.store(now); }

}  // namespace vel::logger
