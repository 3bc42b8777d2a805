/*
 * Opens a base that has no engine for as long as it is used and closes it some time after the last
 * use. LeasedEngine::Open first takes the engine the base already has; failing that, it counts a
 * use in a shared map through Acquire, and the destructor ends that use through Release. The
 * reaper thread and the registry's idle callback both remove idle entries and then disconnect. One
 * mutex guards the map and is not held during a connect or disconnect.
 */
#include "engine/base_leases.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "engine/bases.h"
#include "engine/quillbase.h"

namespace vel::engine {

namespace {

class Leases {
 public:
  static constexpr auto kLease = std::chrono::seconds(10);
  using Clock = std::chrono::steady_clock;

  static Leases& Get() {
    static Leases* l = new Leases();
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
    // The entry is made before the lock is let go, so other callers for this name wait instead of
    // connecting twice. If the connect fails, the entry goes, and the first waiter to wake finds
    // nothing and tries for itself.
    list_[name].connecting = true;
    lk.unlock();
    Error e = Bases.Connect(name, -1, remote);
    lk.lock();
    auto it = list_.find(name);
    if (e) {
      list_.erase(it);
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
    // A use released at 100 s puts the end at 110 s; if the base is taken again and released at
    // 107 s, the end becomes 117 s.
    it->second.until = Clock::now() + kLease;
    if (!reaper_) {
      reaper_ = true;
      std::thread([this] { Reap(); }).detach();
    }
    cv_.notify_all();
  }

  // Gives back the hold of the base when no use holds it.
  void EndIdle(std::string_view name) {
    {
      std::lock_guard lk(mu_);
      auto it = list_.find(name);
      if (it == list_.end() || it->second.connecting || it->second.uses > 0) return;
      list_.erase(it);
    }
    (void)Bases.Disconnect(name, -1);
  }

 private:
  Leases() {
    Bases.SetIdleRelease([](std::string_view name) { Get().EndIdle(name); });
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
        } else {
          next = std::min(next, h.until);
          ++it;
        }
      }
      // The map may change while the lock is open, so after the disconnects the deadlines are
      // worked out afresh.
      if (!done.empty()) {
        lk.unlock();
        for (const std::string& name : done) (void)Bases.Disconnect(name, -1);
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
  bool reaper_ = false;
};

}  // namespace

LeasedEngine::~LeasedEngine() {
  // The engine pointer goes first, so the lease does not begin while this object still keeps the
  // engine alive.
  db_.reset();
  if (leased_) Leases::Get().Release(name_);
}

Error LeasedEngine::Open(const BasePtr& b, std::string_view label) {
  name_ = b->Name();
  db_ = b->Db();
  if (!db_ || db_->IsClose()) {
    if (Error e = Leases::Get().Acquire(name_, label)) return e;
    leased_ = true;
    db_ = b->Db();
    if (!db_ || db_->IsClose()) {
      // The hold outlived its engine (a shutdown closed every base): open
      // it again, keeping the one connection the hold counts.
      if (Error e = Bases.Connect(name_, -1, label)) return e;
      (void)Bases.Disconnect(name_, -1);
      db_ = b->Db();
    }
  }
  if (!db_) return errs::BaseNotOpened;
  return {};
}

}  // namespace vel::engine
