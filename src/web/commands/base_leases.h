#pragma once
// The holds of bases that the sessionless HTTP range queries open.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "engine/registry/bases.h"

namespace vel::web {

// Bases the queries opened themselves, each held by one registry connection
// for kLease after its last query ends, so that paging does not open and
// close (and rewrite the index files of) the base for every page. A removal,
// move or repair gives an idle hold back at once (EndIdleUse); the reaper
// gives it back when the lease runs out. Never destroyed: its thread waits
// until the process ends.
class BaseLeasesT {
 public:
  static constexpr auto kLease = std::chrono::seconds(10);
  using Clock = std::chrono::steady_clock;

  static BaseLeasesT& Get() {
    static BaseLeasesT* l = new BaseLeasesT();
    return *l;
  }

  // Takes a use of the base's hold, connecting it when there is none.
  Error Acquire(const std::string& name, std::string_view remote) {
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

  // Ends a use; the last one starts the lease.
  void Release(const std::string& name) {
    std::lock_guard lk(mu_);
    auto it = list_.find(name);
    if (it == list_.end() || --it->second.uses > 0) return;
    it->second.until = Clock::now() + kLease;
    if (!reaper_) {
      reaper_ = true;
      std::thread([this] { Reap(); }).detach();
    }
    cv_.notify_all();
  }

  bool Holds(std::string_view name) {
    // Every web command asks: no lock while no base is leased.
    if (held_.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard lk(mu_);
    return list_.find(name) != list_.end();
  }

  // Gives back the hold of the base when no query uses it.
  void EndIdle(std::string_view name) {
    {
      std::lock_guard lk(mu_);
      auto it = list_.find(name);
      if (it == list_.end() || it->second.connecting || it->second.uses > 0) return;
      list_.erase(it);
      held_.store(list_.size(), std::memory_order_release);
    }
    (void)engine::Bases.Disconnect(name, -1);
  }

 private:
  BaseLeasesT() {
    engine::Bases.SetIdleRelease([](std::string_view name) { Get().EndIdle(name); });
  }

  void Reap() {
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
        continue;
      }
      if (next == Clock::time_point::max()) cv_.wait(lk);
      else cv_.wait_until(lk, next);
    }
  }

  struct Hold {
    bool connecting = false;
    int64_t uses = 0;
    Clock::time_point until{};
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Hold, std::less<>> list_;
  std::atomic<size_t> held_{0};  // list_'s size
  bool reaper_ = false;
};

// Whether the queries' lease holds the base now. A session must then hold
// the base itself to use its engine: the lease gives way to a removal.
inline bool LeaseHolds(std::string_view name) { return BaseLeasesT::Get().Holds(name); }

}  // namespace vel::web
