#pragma once
// Locks the thread-safety analysis can follow: the standard mutexes with
// capability annotations, and scoped guards over them. Each wrapper holds the
// standard lock and nothing else, and every member is inline, so it costs
// what the standard lock costs.

#include <atomic>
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

class VEL_CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() VEL_ACQUIRE() { mu_.lock(); }
  bool try_lock() VEL_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void unlock() VEL_RELEASE() { mu_.unlock(); }
  void lock_shared() VEL_ACQUIRE_SHARED() { mu_.lock_shared(); }
  bool try_lock_shared() VEL_TRY_ACQUIRE_SHARED(true) { return mu_.try_lock_shared(); }
  void unlock_shared() VEL_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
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

// The wrappers add nothing to the standard locks they hold.
static_assert(sizeof(Mutex) == sizeof(std::mutex));
static_assert(sizeof(SharedMutex) == sizeof(std::shared_mutex));

}  // namespace vel
