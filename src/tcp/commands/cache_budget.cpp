/*
 * Counts bytes in use against a limit and makes callers queue until theirs fit. Take adds to held_
 * and hands out a Share; resetting or destroying that Share calls give, which subtracts the bytes
 * and wakes the queue. The mutex mu_ guards both held_ and the queue.
 */
#include "tcp/commands/cache_budget.h"

#include <algorithm>
#include <chrono>

#include "tcp/conn/conn.h"

namespace vel::tcp {

namespace {
constexpr int64_t kDefaultTotal = int64_t{512} << 20;
constexpr auto kRecheck = std::chrono::milliseconds(50);
}  // namespace

CacheBudgetT::CacheBudgetT(int64_t limit) : limit_(std::max<int64_t>(limit, 1)) {}

CacheBudgetT::Share& CacheBudgetT::Share::operator=(Share&& o) noexcept {
  if (this != &o) {
    Reset();
    b_ = o.b_;
    n_ = o.n_;
    o.b_ = nullptr;
    o.n_ = 0;
  }
  return *this;
}

void CacheBudgetT::Share::Reset() {
  if (b_ != nullptr) b_->give(n_);
  b_ = nullptr;
  n_ = 0;
}

bool CacheBudgetT::Take(int64_t n, Share& share, const std::function<bool()>& gone) {
  // A share that still held bytes would otherwise wait for room it is itself taking up.
  share.Reset();
  n = std::max<int64_t>(n, 0);
  std::unique_lock lk(mu_);
  // Subtracting keeps a huge n from overflowing. With limit 100 and 60 held, 40 fits and 41 waits.
  auto fits = [&] { return held_ == 0 || n <= limit_ - held_; };
  if (queue_.empty() && fits()) {
    held_ += n;
    share = Share(this, n);
    return true;
  }
  const int64_t id = nextId_++;
  queue_.push_back(id);
  for (;;) {
    if (queue_.front() == id && fits()) break;
    // gone runs unlocked, so give can proceed meanwhile. A wake sent in that gap is missed, and
    // the timed wait below makes up for it.
    lk.unlock();
    const bool left = gone && gone();
    lk.lock();
    if (left) {
      queue_.remove(id);
      lk.unlock();
      cv_.notify_all();  // the next in line may be the one that fits now
      return false;
    }
    cv_.wait_for(lk, kRecheck);
  }
  queue_.pop_front();
  held_ += n;
  share = Share(this, n);
  const bool more = !queue_.empty();
  lk.unlock();
  if (more) cv_.notify_all();
  return true;
}

void CacheBudgetT::give(int64_t n) {
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    held_ -= n;
    wake = !queue_.empty();
  }
  if (wake) cv_.notify_all();
}

int64_t CacheBudgetT::Held() const {
  std::lock_guard lk(mu_);
  return held_;
}

size_t CacheBudgetT::Waiters() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

CacheBudgetT& ProcessCacheBudget() {
  // One budget across every connection; never destroyed: connection threads may run until exit.
  static auto* b = new CacheBudgetT(EnvCount("VELMAR_TCP_CACHE_TOTAL", kDefaultTotal, INT64_MAX / 4));
  return *b;
}

}  // namespace vel::tcp
