#pragma once
// The bytes of cached row blocks (code 29) held across the process: a
// connection counts a block before it reads the block's bytes and the
// count is given back once its worker has stored the block. A connection
// over the budget waits before reading, so the client is held back by the
// socket and nothing it was told is taken is ever dropped.
//
// Waiters are served in the order they came, so a large block is not
// passed over for ever by smaller ones. Thread safe.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>

namespace vel::tcp {

class CacheBudgetT {
 public:
  // limit: bytes; below 1 taken as 1.
  explicit CacheBudgetT(int64_t limit);
  CacheBudgetT(const CacheBudgetT&) = delete;
  CacheBudgetT& operator=(const CacheBudgetT&) = delete;

  // Bytes counted against a budget, given back at its destruction or Reset.
  class Share {
   public:
    Share() = default;
    ~Share() { Reset(); }
    Share(Share&& o) noexcept : b_(o.b_), n_(o.n_) {
      o.b_ = nullptr;
      o.n_ = 0;
    }
    Share& operator=(Share&& o) noexcept;
    void Reset();
    int64_t Bytes() const { return n_; }

   private:
    friend class CacheBudgetT;
    Share(CacheBudgetT* b, int64_t n) : b_(b), n_(n) {}
    CacheBudgetT* b_ = nullptr;
    int64_t n_ = 0;
  };

  // Waits for its turn and until n more bytes fit, or nothing is counted (a
  // block alone is always taken), then counts them into share and returns
  // true. False, nothing counted, once gone() answers true; gone is asked
  // at least every 50 ms while waiting.
  bool Take(int64_t n, Share& share, const std::function<bool()>& gone);

  int64_t Held() const;
  // Connections waiting for room now.
  size_t Waiters() const;
  int64_t Limit() const { return limit_; }

 private:
  void give(int64_t n);

  const int64_t limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t held_ = 0;
  std::list<int64_t> queue_;  // ids of the waiters, first come first
  int64_t nextId_ = 0;
};

// The process's budget: the environment setting VELMAR_TCP_CACHE_TOTAL (a
// decimal byte count), 512 MiB when unset or invalid. Read once; never
// destroyed, as connection threads may run until exit.
CacheBudgetT& ProcessCacheBudget();

}  // namespace vel::tcp
