#include "engine/registry/base_leases.h"

#include <algorithm>
#include <vector>

#include "engine/registry/bases.h"

namespace vel::engine {

BaseLeasesT::~BaseLeasesT() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (reaper_.joinable()) reaper_.join();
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
  list_[name].connecting = true;
  held_.store(list_.size(), std::memory_order_release);
  lk.unlock();
  Error e = bases_.Connect(name, -1, remote);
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
  if (!reaper_.joinable()) reaper_ = std::thread([this] { Reap(); });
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
  (void)bases_.Disconnect(name, -1);
}

void BaseLeasesT::Reap() {
  std::unique_lock lk(mu_);
  while (!stop_) {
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
      for (const std::string& name : done) (void)bases_.Disconnect(name, -1);
      lk.lock();
      continue;
    }
    if (stop_) break;
    if (next == Clock::time_point::max()) cv_.wait(lk);
    else cv_.wait_until(lk, next);
  }
}

}  // namespace vel::engine
