#pragma once
// Locks the thread-safety analysis can follow: the standard mutexes with
// capability annotations, locks of the same behaviour whose uncontended take
// and give-back are inline, and scoped guards over them.

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "common/thread_annotations.h"

namespace vel {

class VEL_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() VEL_ACQUIRE() { mu_.lock(); }
  bool try_lock() VEL_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void unlock() VEL_RELEASE() { mu_.unlock(); }

 private:
  friend class UniqueLock;
  std::mutex mu_;
};

// A mutex whose waiters sleep until it is given back, as the standard
// mutex's do, taken and given back uncontended with one inline atomic
// operation each where the standard mutex costs a library call each way.
// For locks taken once per row; not for condition variables.
class VEL_CAPABILITY("mutex") InlineMutex {
 public:
  InlineMutex() = default;
  InlineMutex(const InlineMutex&) = delete;
  InlineMutex& operator=(const InlineMutex&) = delete;

  void lock() VEL_ACQUIRE() {
    uint32_t c = kFree;
    if (!s_.compare_exchange_strong(c, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) lockSlow(c);
  }
  bool try_lock() VEL_TRY_ACQUIRE(true) {
    uint32_t c = kFree;
    return s_.compare_exchange_strong(c, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unlock() VEL_RELEASE() {
    if (s_.exchange(kFree, std::memory_order_release) == kWaited) s_.notify_one();
  }

 private:
  static constexpr uint32_t kFree = 0, kHeld = 1, kWaited = 2;  // kWaited: held, a taker may sleep
  void lockSlow(uint32_t c) {
    // A taker that sleeps marks the lock, so that its holder wakes one.
    if (c != kWaited) c = s_.exchange(kWaited, std::memory_order_acquire);
    while (c != kFree) {
      s_.wait(kWaited, std::memory_order_relaxed);
      c = s_.exchange(kWaited, std::memory_order_acquire);
    }
  }
  std::atomic<uint32_t> s_{kFree};
};

// A reader-writer lock that prefers readers (as the standard shared mutex
// does here), its waiters sleeping until it is given back, taken and given
// back uncontended inline with one atomic operation each (and a load of the
// sleepers' count on the way out) where the standard one costs a library
// call each way.
class VEL_CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  // Unchecked here and below: the lock's own making, which the analysis
  // cannot follow.
  void lock() VEL_ACQUIRE() VEL_NO_THREAD_SAFETY_ANALYSIS {
    if (!try_lock()) lockSlow();
  }
  bool try_lock() VEL_TRY_ACQUIRE(true) {
    uint32_t c = 0;
    return s_.compare_exchange_strong(c, kWriter, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unlock() VEL_RELEASE() {
    // Both orders total (seq_cst) with the sleeper's count and look: either
    // it sees the lock free or this sees it counted.
    s_.store(0, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) != 0) s_.notify_all();
  }
  void lock_shared() VEL_ACQUIRE_SHARED() VEL_NO_THREAD_SAFETY_ANALYSIS {
    if (!try_lock_shared()) lockSharedSlow();
  }
  bool try_lock_shared() VEL_TRY_ACQUIRE_SHARED(true) {
    uint32_t c = s_.load(std::memory_order_relaxed);
    while (!(c & kWriter)) {
      if (s_.compare_exchange_weak(c, c + 1, std::memory_order_acquire, std::memory_order_relaxed)) return true;
    }
    return false;
  }
  void unlock_shared() VEL_RELEASE_SHARED() {
    // Only the last reader out can let a writer in.
    if (s_.fetch_sub(1, std::memory_order_seq_cst) == 1 && sleepers_.load(std::memory_order_seq_cst) != 0)
      s_.notify_all();
  }

 private:
  static constexpr uint32_t kWriter = uint32_t{1} << 31;  // below it: the readers
  void lockSlow() VEL_NO_THREAD_SAFETY_ANALYSIS {
    for (;;) {
      if (try_lock()) return;
      sleepers_.fetch_add(1, std::memory_order_seq_cst);
      if (const uint32_t c = s_.load(std::memory_order_seq_cst); c != 0) s_.wait(c, std::memory_order_relaxed);
      sleepers_.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  void lockSharedSlow() VEL_NO_THREAD_SAFETY_ANALYSIS {
    for (;;) {
      if (try_lock_shared()) return;
      sleepers_.fetch_add(1, std::memory_order_seq_cst);
      if (const uint32_t c = s_.load(std::memory_order_seq_cst); c & kWriter) s_.wait(c, std::memory_order_relaxed);
      sleepers_.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  std::atomic<uint32_t> s_{0};
  std::atomic<uint32_t> sleepers_{0};  // takers that may be asleep on s_
};

// A lock held for a few field reads or changes: taken with one atomic
// exchange and given back with one store, where the standard mutex costs a
// library call each way. A taker that finds it held spins a little, then
// yields until it is free, so a rare longer hold costs the waiters time
// slices, never a deadlock the standard mutex would not have.
class VEL_CAPABILITY("mutex") BriefMutex {
 public:
  BriefMutex() = default;
  BriefMutex(const BriefMutex&) = delete;
  BriefMutex& operator=(const BriefMutex&) = delete;

  void lock() VEL_ACQUIRE() {
    while (held_.exchange(true, std::memory_order_acquire)) {
      for (int spins = 0; held_.load(std::memory_order_relaxed);) {
        if (++spins < 64) {
          Relax();
        } else {
          std::this_thread::yield();
        }
      }
    }
  }
  bool try_lock() VEL_TRY_ACQUIRE(true) {
    return !held_.load(std::memory_order_relaxed) && !held_.exchange(true, std::memory_order_acquire);
  }
  void unlock() VEL_RELEASE() { held_.store(false, std::memory_order_release); }

 private:
  static void Relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  std::atomic<bool> held_{false};
};

// Holds m exclusively for its scope; any lock type with lock and unlock.
template <class M>
class VEL_SCOPED_CAPABILITY LockGuard {
 public:
  explicit LockGuard(M& m) VEL_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~LockGuard() VEL_RELEASE() { m_.unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  M& m_;
};

// Holds m shared for its scope.
template <class M>
class VEL_SCOPED_CAPABILITY SharedLockGuard {
 public:
  explicit SharedLockGuard(M& m) VEL_ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
  ~SharedLockGuard() VEL_RELEASE() { m_.unlock_shared(); }
  SharedLockGuard(const SharedLockGuard&) = delete;
  SharedLockGuard& operator=(const SharedLockGuard&) = delete;

 private:
  M& m_;
};

// Holds a Mutex for its scope, may give it back and take it again before its
// end, and lends the standard lock to a condition variable's wait (which
// gives the mutex back while it waits and holds it again when it returns).
class VEL_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& m) VEL_ACQUIRE(m) : lk_(m.mu_) {}
  ~UniqueLock() VEL_RELEASE() {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() VEL_ACQUIRE() { lk_.lock(); }
  void unlock() VEL_RELEASE() { lk_.unlock(); }
  // For std::condition_variable's waits only.
  std::unique_lock<std::mutex>& native() { return lk_; }

 private:
  std::unique_lock<std::mutex> lk_;
};

// The wrappers add nothing to the standard lock they hold.
static_assert(sizeof(Mutex) == sizeof(std::mutex));

}  // namespace vel
