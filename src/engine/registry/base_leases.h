#pragma once
// Idle holds of bases: the holds that the sessionless HTTP range queries
// take, kept by the registry of bases (BasesT::Leases) that they connect
// through.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.h"

namespace vel::engine {

class BasesT;

// Bases opened by callers that hold no session, each held by one registry
// connection for kLease after its last use ends, so that paging does not
// open and close (and rewrite the index files of) the base for every page.
// A removal, move or repair gives an idle hold back at once (EndIdle); a
// reaper thread, started by the first lease, gives it back when the lease
// runs out. The registry must outlive its leases; the destruction stops the
// reaper and gives nothing back (the registry goes with it). Thread safe.
//
// At most `bound` bases are held at once: a new hold first ends the oldest
// idle one, and waits for a use to end when every hold is in use. Every
// held base costs descriptors and threads, and the descriptors of the
// process are kept in reserve for the index saves and closes of what is
// open: a new hold that would eat into the reserve ends idle holds first,
// and is refused with ErrNoDescriptors when none is left to end.
class BaseLeasesT {
 public:
  static constexpr auto kLease = std::chrono::seconds(10);
  // Held bases by default; VELMAR_LEASE_BASES sets another bound.
  static constexpr size_t kDefaultBound = 64;
  // Descriptors left free below RLIMIT_NOFILE when a base is opened: one
  // base's open, and the saves and closes of the others.
  static constexpr int64_t kDescriptorReserve = 64;
  using Clock = std::chrono::steady_clock;

  // The bound of VELMAR_LEASE_BASES (1 or more), else kDefaultBound.
  static size_t BoundFromEnv();
  // The lease of VELMAR_LEASE_MS (a test setting: milliseconds, 1 or
  // more), else kLease.
  static Clock::duration LeaseFromEnv();

  explicit BaseLeasesT(BasesT& bases, size_t bound = BoundFromEnv())
      : bases_(bases), bound_(bound ? bound : 1), lease_(LeaseFromEnv()) {}
  ~BaseLeasesT();
  BaseLeasesT(const BaseLeasesT&) = delete;
  BaseLeasesT& operator=(const BaseLeasesT&) = delete;

  // Takes a use of the base's hold, connecting it when there is none; the
  // connect's error or ErrNoDescriptors (nothing held then).
  Error Acquire(const std::string& name, std::string_view remote);
  // Ends a use; the last one starts the lease.
  void Release(const std::string& name);
  // Whether a lease holds the base now (no lock while none is held). A
  // session must then hold the base itself to use its engine: the lease
  // gives way to a removal.
  bool Holds(std::string_view name);
  // Gives back the hold of the base when nothing uses it. Not under the
  // registry's or a base's lock.
  void EndIdle(std::string_view name);
  // Gives back the idle hold whose lease ends first, for a caller short of
  // descriptors (a listener whose accept failed with EMFILE); false when no
  // hold is idle. Not under the registry's or a base's lock; it closes the
  // base on the caller's thread.
  bool EndOldestIdle();

 private:
  void Reap();
  // Under mu_: ends the idle hold whose lease ends first (its disconnect
  // with lk given up meanwhile); false when no hold is idle. Short of
  // descriptors, the close gets the spare ones for its index saves.
  bool EndOldest(std::unique_lock<std::mutex>& lk, bool shortOfDescriptors = false);

  // Descriptors kept open on /dev/null from the start, given up for the
  // closes that make room when the process has none left: a close saves
  // its indexes through new files.
  class SpareDescriptors {
   public:
    SpareDescriptors() { Take(); }
    ~SpareDescriptors() { Give(); }
    SpareDescriptors(const SpareDescriptors&) = delete;
    SpareDescriptors& operator=(const SpareDescriptors&) = delete;
    void Give();
    // Those it could not take again are taken at the next call.
    void Take();

   private:
    int fds_[4] = {-1, -1, -1, -1};
  };

  struct Hold {
    bool connecting = false;
    int64_t uses = 0;
    Clock::time_point until{};
  };
  BasesT& bases_;
  const size_t bound_;
  const Clock::duration lease_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Hold, std::less<>> list_;
  std::atomic<size_t> held_{0};  // list_'s size
  bool stop_ = false;
  std::thread reaper_;
  std::mutex spareMu_;  // one close at a time has the spares
  SpareDescriptors spare_;
};

}  // namespace vel::engine
