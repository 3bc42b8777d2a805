#pragma once
// A caller's time limit for engine work: a steady-clock deadline and an
// optional cancel flag. Long walks test it at every step; reads and
// aggregates answer an ended deadline with Err(), the block search with its
// own DataTimeout.

#include <atomic>
#include <chrono>
#include <memory>
#include <utility>

#include "common/error.h"

namespace vel::engine {

// A shared flag the caller sets to end every Deadline made with it.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline CancelFlag NewCancelFlag() { return std::make_shared<std::atomic<bool>>(false); }

// Cheap to copy; thread safe (the flag is atomic, the rest immutable).
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // Never ends.
  Deadline() = default;
  // Ends at `at`, or earlier when the cancel flag (may be null) is set.
  explicit Deadline(Clock::time_point at, CancelFlag cancel = nullptr) : at_(at), cancel_(std::move(cancel)) {}

  // Ends d from now: at once for d <= 0, never by time for a d beyond the
  // clock's range.
  static Deadline After(Clock::duration d, CancelFlag cancel = nullptr) {
    const Clock::time_point now = Clock::now();
    if (d > Clock::time_point::max() - now) return Deadline(Clock::time_point::max(), std::move(cancel));
    return Deadline(d <= Clock::duration::zero() ? now : now + d, std::move(cancel));
  }
  // Ends only when the flag is set.
  static Deadline Cancelable(CancelFlag cancel) { return Deadline(Clock::time_point::max(), std::move(cancel)); }

  // This deadline, ending d from now at the latest; the same cancel flag.
  Deadline Within(Clock::duration d) const {
    Deadline n = After(d, cancel_);
    if (at_ < n.at_) n.at_ = at_;
    return n;
  }

  // ErrCanceled once the flag is set, ErrDeadlineExceeded once the time has
  // come, no error before. The flag is tested first.
  Error Err() const {
    if (cancel_ && cancel_->load(std::memory_order_relaxed)) return ErrCanceled;
    if (at_ != Clock::time_point::max() && Clock::now() >= at_) return ErrDeadlineExceeded;
    return {};
  }
  bool Done() const { return !Err().ok(); }

  // The time it ends at; Clock::time_point::max() when only the flag ends it.
  Clock::time_point When() const { return at_; }

 private:
  Clock::time_point at_ = Clock::time_point::max();
  CancelFlag cancel_;
};

}  // namespace vel::engine
