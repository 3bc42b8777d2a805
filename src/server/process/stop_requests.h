#pragma once
// The stop requests the process entry waits for: the queue that holds
// them, the signal thread and the quit watcher that put them, and the wait
// that takes them. The start order (server/process/start.h) wires them up.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace vel::server {

// The platform's lower-case name of a signal: "interrupt" for SIGINT,
// "terminated" for SIGTERM; "signal N" for one without a name here.
std::string SignalText(int sig);

// The signal queue and ServiceState, each with room for one value. Thread
// safe. The process's own is held by the start (RunServerProcess), which
// leaves only by ExitProcess, so the signal thread and the quit watcher
// never meet it destroyed.
class StopRequestsT {
 public:
  struct Request {
    bool isSignal = false;
    int64_t value = 0;  // the signal number, or the ServiceState value
  };

  StopRequestsT() = default;
  StopRequestsT(const StopRequestsT&) = delete;
  StopRequestsT& operator=(const StopRequestsT&) = delete;

  // The platform's delivery: never waits; a signal that finds the queue
  // full is dropped (returns false).
  bool OfferSignal(int sig);
  // Waits while the signal queue is full.
  void PutSignal(int sig);
  // A value on ServiceState stops the server like a signal. Waits while a
  // value is pending.
  void PutState(int64_t v);
  // Waits for either; a pending signal is taken first.
  Request Take();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> sig_;
  std::optional<int64_t> state_;
};

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread
// started after it. Call first in main, before any thread exists, so that
// no thread is ever interrupted by them and a signal that arrives during
// start-up waits until the signal queue is watched.
void BlockStopSignals();
// Starts the thread that takes SIGINT and SIGTERM (blocked before) and
// offers them to `stops`. The thread runs until the process ends.
void StartSignalThread(StopRequestsT& stops);

// Reads lines from fd until one that is not empty starts with "q" or "Q",
// then puts SIGTERM on the signal queue (waiting while it is full) and
// returns. Returns quietly at the end of input (a last line without line
// end counts), on a read error and on a line longer than 64 KiB.
void WatchQuit(int fd, StopRequestsT& stops);

// Waits for a stop request and logs it on the INFO logger: a signal by its
// name (signals other than SIGINT and SIGTERM are logged and waited past),
// a ServiceState value as its number.
StopRequestsT::Request WaitForStop(StopRequestsT& stops);

}  // namespace vel::server
