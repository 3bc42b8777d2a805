#pragma once
// The state queue of a schedule: the run states of its task's runs, from
// the runs' threads to the schedule's watcher. Bounded; a push waits while
// the queue is full, and once the queue is closed every push is dropped at
// once, so a run never blocks on a schedule that is gone. Thread safe.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace vel::server {

class StateQueueT {
 public:
  explicit StateQueueT(size_t capacity = 10) : capacity_(capacity) {}
  StateQueueT(const StateQueueT&) = delete;
  StateQueueT& operator=(const StateQueueT&) = delete;

  // False, the state dropped, once closed.
  bool Push(int64_t state) {
    std::unique_lock lk(mu_);
    changed_.wait(lk, [&] { return closed_ || q_.size() < capacity_; });
    if (closed_) return false;
    q_.push_back(state);
    changed_.notify_all();
    return true;
  }
  // The oldest state, waiting for one; nullopt once closed (states still
  // queued then are dropped).
  std::optional<int64_t> Pop() {
    std::unique_lock lk(mu_);
    changed_.wait(lk, [&] { return closed_ || !q_.empty(); });
    if (closed_) return std::nullopt;
    const int64_t s = q_.front();
    q_.pop_front();
    changed_.notify_all();
    return s;
  }
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    changed_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<int64_t> q_;
  bool closed_ = false;
};

}  // namespace vel::server
