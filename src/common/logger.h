#pragma once
// The four process-wide loggers and the daily log file.
//
// A line reads: prefix, local date YYYY/MM/DD, blank, local time HH:MM:SS,
// blank, "file.cpp:123: " (base name of the logging statement's file), the
// message, and a line feed unless the message ends in one. Outside debug mode
// every occurrence of "file.cpp:123:" in the line (the message included) is
// replaced by "-": "INFO: 2026/12/14 10:00:00 - started".
//
// Each line goes to stdout with one write(2) and to "<log folder>db.YYYY-MM-DD.log"
// (local date at the moment of writing), opened per line with
// O_RDWR|O_CREAT|O_APPEND, mode 0777, written with one write(2) and closed, so
// a new day starts a new file at its first line. DEBUG lines exist only in
// debug mode and reach the file only with DebugWrite. An open failure prints
// its error text and "\n" on stdout; the line still goes to stdout. Before Init
// the loggers write to stdout only.
//
// Use the macros, which capture the position:
//   VLOG_INFO(a, b, c)          line form: operands in their default text form
//                               (text_form.h) joined by blanks
//   VLOGF_INFO("x {} y", a)     formatted form: "{}" placeholders, checked at
//                               compile time against the arguments
// VLOG_DEBUG / VLOGF_DEBUG test the debug flag before evaluating or formatting
// any operand: a disabled DEBUG call is one load and one branch.
// Any thread may log at any time; each logger serialises its own lines.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "common/text_form.h"

namespace vel::logger {

// Debug mode: keeps DEBUG lines and the source positions in all lines.
inline constinit std::atomic<bool> DebugMode{false};
// Verbosity of the detailed DEBUG lines (callers test it against 0, 1, 2).
inline constinit std::atomic<int64_t> DebugLevel{0};
// DEBUG lines go to the log file too.
inline constinit std::atomic<bool> DebugWrite{false};

struct SourcePos {
  const char* file;  // base name, or a path whose folders are stripped
  int line;
};

class Logger {
 public:
  constexpr Logger(std::string_view prefix, bool debug) : prefix_(prefix), debug_(debug) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // False for the DEBUG logger outside debug mode; every other logger is on.
  bool enabled() const { return !debug_ || DebugMode.load(std::memory_order_relaxed); }

  template <class... A>
  void Print(SourcePos pos, const A&... args) {
    if (!enabled()) return;
    std::string msg;
    AppendLine(msg, args...);
    Output(pos, msg);
  }

  template <class... A>
  void Printf(SourcePos pos, FormatString<std::type_identity_t<A>...> f, const A&... args) {
    if (!enabled()) return;
    std::string msg;
    AppendFormat<A...>(msg, f, args...);
    Output(pos, msg);
  }

  // Writes one line with the message as it is.
  void Output(SourcePos pos, std::string_view message);

 private:
  // Lines build in plain local strings: a line costs an open, two writes and a
  // close anyway, and no per-thread buffer can be gone when a static
  // destructor logs at exit.
  std::string_view prefix_;
  bool debug_;
  std::mutex mu_;
};

extern Logger InfoLogger;  // the four loggers stay global: every thread of every module writes to them
extern Logger WarningLogger;
extern Logger ErrorLogger;
extern Logger DebugLogger;

// Sets the log folder (a "/" is added when missing) and applies DebugMode.
// Called once by the process entry after it has made the folder and set the
// debug globals.
void Init(std::string_view basePath);
// Turns the DEBUG logger on or off.
void SetDebugMode(bool enable);

// Replaces the wall clock (seconds since the epoch) for tests; nullptr
// restores the real one.
void SetClockForTest(int64_t (*now)());

}  // namespace vel::logger

#ifdef __FILE_NAME__
#define VLOG_HERE_ (::vel::logger::SourcePos{__FILE_NAME__, __LINE__})
#else
#define VLOG_HERE_ (::vel::logger::SourcePos{__FILE__, __LINE__})
#endif

// The DEBUG forms test the flag before the operands are even evaluated.
#define VLOG_DEBUG_IF_ON_(method, ...)                                          \
  do {                                                                          \
    if (::vel::logger::DebugLogger.enabled()) [[unlikely]]                      \
      ::vel::logger::DebugLogger.method(VLOG_HERE_, __VA_ARGS__);               \
  } while (0)

#define VLOG_INFO(...) ::vel::logger::InfoLogger.Print(VLOG_HERE_, __VA_ARGS__)
#define VLOG_WARNING(...) ::vel::logger::WarningLogger.Print(VLOG_HERE_, __VA_ARGS__)
#define VLOG_ERROR(...) ::vel::logger::ErrorLogger.Print(VLOG_HERE_, __VA_ARGS__)
#define VLOG_DEBUG(...) VLOG_DEBUG_IF_ON_(Print, __VA_ARGS__)

#define VLOGF_INFO(...) ::vel::logger::InfoLogger.Printf(VLOG_HERE_, __VA_ARGS__)
#define VLOGF_WARNING(...) ::vel::logger::WarningLogger.Printf(VLOG_HERE_, __VA_ARGS__)
#define VLOGF_ERROR(...) ::vel::logger::ErrorLogger.Printf(VLOG_HERE_, __VA_ARGS__)
#define VLOGF_DEBUG(...) VLOG_DEBUG_IF_ON_(Printf, __VA_ARGS__)
