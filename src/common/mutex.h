#pragma once
// Locks the thread-safety analysis can follow: the standard mutexes with
// capability annotations, and scoped guards over them. Each wrapper holds the
// standard lock and nothing else, and every member is inline, so it costs
// what the standard lock costs.

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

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
