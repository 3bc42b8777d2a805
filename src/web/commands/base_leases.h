#pragma once
// The holds of bases that the sessionless HTTP range queries open.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"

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

  static BaseLeasesT& Get();

  // Takes a use of the base's hold, connecting it when there is none.
  Error Acquire(const std::string& name, std::string_view remote);

  // Ends a use; the last one starts the lease.
  void Release(const std::string& name);

  // Whether a lease holds the base now (no lock while none is held).
  bool Holds(std::string_view name);

  // Gives back the hold of the base when no query uses it.
  void EndIdle(std::string_view name);

 private:
  BaseLeasesT();

  void Reap();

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
bool LeaseHolds(std::string_view name);

}  // namespace vel::web
