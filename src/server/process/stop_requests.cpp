/*
 * Passes requests to stop from the threads that notice them to the one that waits for them. The
 * queue has one slot for a signal and one for a state value, both under the same mutex and
 * condition variable. The signal thread and the quit watcher fill the signal slot, and WaitForStop
 * empties the slots through Take. BlockStopSignals must run before other threads start, since
 * sigwait needs its signals blocked in every thread.
 */
#include "server/process/stop_requests.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <thread>

#include "common/logger.h"

namespace vel::server {

namespace {

// Longest line the quit watcher reads; a longer one ends it.
constexpr size_t kMaxQuitLine = 64 * 1024;

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

std::string SignalText(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGTERM: return "terminated";
    case SIGUSR1: return "user defined signal 1";
    case SIGUSR2: return "user defined signal 2";
    default: return "signal " + std::to_string(sig);
  }
}

bool StopRequestsT::OfferSignal(int sig) {
  {
    std::lock_guard lk(mu_);
    if (sig_) return false;
    sig_ = sig;
  }
  // Takers and writers of both slots wait on the same condition variable, so all are woken; a
  // single wake-up could go to a thread whose condition still fails.
  cv_.notify_all();
  return true;
}

void StopRequestsT::PutSignal(int sig) {
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !sig_; });
    sig_ = sig;
  }
  cv_.notify_all();
}

void StopRequestsT::PutState(int64_t v) {
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !state_; });
    state_ = v;
  }
  cv_.notify_all();
}

StopRequestsT::Request StopRequestsT::Take() {
  Request r;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return sig_ || state_; });
    // A state value left behind by this choice stays pending for the next Take.
    if (sig_) {
      r = {true, *sig_};
      sig_.reset();
    } else {
      r = {false, *state_};
      state_.reset();
    }
  }
  cv_.notify_all();  // a writer may wait for room
  return r;
}

void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void StartSignalThread(StopRequestsT& stops) {
  std::thread([&stops] {
    const sigset_t set = StopSignals();
    for (;;) {
      int sig = 0;
      // Offering never blocks, so this loop is soon back in sigwait; a signal that comes while
      // another is pending is dropped.
      if (sigwait(&set, &sig) == 0) stops.OfferSignal(sig);
    }
  }).detach();
}

void WatchQuit(int fd, StopRequestsT& stops) {
  // Only a line's first byte and its length matter.
  size_t len = 0;
  char first = 0;
  auto isQuit = [&] { return len > 0 && (first == 'q' || first == 'Q'); };
  // `len` and `first` live outside the buffer, so a line split over reads, say 5000 bytes as 4096
  // and 904, is still judged as one line.
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // An unfinished line counts only at the end of input, not after a read error.
      if (n == 0 && isQuit()) stops.PutSignal(SIGTERM);
      return;
    }
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        if (isQuit()) {
          stops.PutSignal(SIGTERM);
          return;
        }
        len = 0;
        continue;
      }
      if (len == 0) first = buf[i];
      // A line of exactly 65536 bytes still passes; one byte more ends the watcher without a
      // request, even if the line began with "q".
      if (++len > kMaxQuitLine) return;
    }
  }
}

StopRequestsT::Request WaitForStop(StopRequestsT& stops) {
  for (;;) {
    StopRequestsT::Request r = stops.Take();
    if (!r.isSignal) {
      VLOG_INFO(r.value);
      return r;
    }
    VLOG_INFO(SignalText(static_cast<int>(r.value)));
    if (r.value == SIGINT || r.value == SIGTERM) return r;
  }
}

}  // namespace vel::server
