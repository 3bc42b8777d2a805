/*
 * Shares one registry connection per base among queries by counting uses, and keeps it for kLease
 * after the last use ends. Acquire and Release change the count under mu_, a detached thread
 * running Reap ends expired holds, and EndIdle ends an idle one early through the callback given
 * to the registry. Registry connects and disconnects run with mu_ released, and held_ is stored
 * again whenever list_ changes size, so Holds can answer without the lock when nothing is held.
 */
#include "web/commands/base_leases.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "engine/registry/bases.h"

namespace vel::web {

BaseLeasesT& BaseLeasesT::Get() {
  static BaseLeasesT* l = new BaseLeasesT();
  return *l;
}

Error BaseLeasesT::Acquire(const std::string& name, std::string_view remote) {
  std::unique_lock lk(mu_);
  for (;;) {
    auto it = list_.find(name);
    if (it == list_.end()) break;
    if (it->second.connecting) {
      cv_.wait(lk);
      continue;
    }
    ++it->second.uses;
    return {};
  }
  // The connecting mark makes other callers for this name wait on cv_ while the lock is dropped,
  // so they do not connect it twice. After a failure the entry is gone, and a woken waiter makes
  // its own attempt.
  list_[name].connecting = true;
  held_.store(list_.size(), std::memory_order_release);
  lk.unlock();
  Error e = engine::Bases.Connect(name, -1, remote);
  lk.lock();
  auto it = list_.find(name);
  if (e) {
    list_.erase(it);
    held_.store(list_.size(), std::memory_order_release);
  } else {
    it->second.connecting = false;
    it->second.uses = 1;
  }
  cv_.notify_all();
  return e;
}

void BaseLeasesT::Release(const std::string& name) {
  std::lock_guard lk(mu_);
  auto it = list_.find(name);
  if (it == list_.end() || --it->second.uses > 0) return;
  it->second.until = Clock::now() + kLease;
  if (!reaper_) {
    reaper_ = true;
    std::thread([this] { Reap(); }).detach();
  }
  // Wakes the reaper, which may be waiting with no time limit, so that it sees the new end.
  cv_.notify_all();
}

bool BaseLeasesT::Holds(std::string_view name) {
  // Every web command asks: no lock while no base is leased.
  if (held_.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard lk(mu_);
  return list_.find(name) != list_.end();
}

void BaseLeasesT::EndIdle(std::string_view name) {
  {
    std::lock_guard lk(mu_);
    auto it = list_.find(name);
    if (it == list_.end() || it->second.connecting || it->second.uses > 0) return;
    list_.erase(it);
    held_.store(list_.size(), std::memory_order_release);
  }
  (void)engine::Bases.Disconnect(name, -1);
}

BaseLeasesT::BaseLeasesT() {
  engine::Bases.SetIdleRelease([](std::string_view name) { Get().EndIdle(name); });
}

void BaseLeasesT::Reap() {
  std::unique_lock lk(mu_);
  for (;;) {
    Clock::time_point next = Clock::time_point::max();
    std::vector<std::string> done;
    const Clock::time_point now = Clock::now();
    for (auto it = list_.begin(); it != list_.end();) {
      const Hold& h = it->second;
      if (h.connecting || h.uses > 0) {
        ++it;
      } else if (h.until <= now) {
        done.push_back(it->first);
        it = list_.erase(it);
        held_.store(list_.size(), std::memory_order_release);
      } else {
        next = std::min(next, h.until);
        ++it;
      }
    }
    if (!done.empty()) {
      lk.unlock();
      for (const std::string& name : done) (void)engine::Bases.Disconnect(name, -1);
      lk.lock();
      // The list may have changed while the lock was dropped, so it is scanned again before a wait
      // is timed.
      continue;
    }
    if (next == Clock::time_point::max()) cv_.wait(lk);
    else cv_.wait_until(lk, next);
  }
}

bool LeaseHolds(std::string_view name) { return BaseLeasesT::Get().Holds(name); }

}  // namespace vel::web
