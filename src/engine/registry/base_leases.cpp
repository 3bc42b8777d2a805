/*
 * Shares connections to bases among many uses and ends them after an idle time or when room is
 * needed. Acquire joins an existing hold or connects a new one; each success needs one Release,
 * and the last Release starts the idle time that a background thread watches. mu_ guards list_ and
 * is let go around Connect and Disconnect; held_ repeats the size of list_. Waiting callers and
 * the thread share cv_, so a change wakes them all to look again.
 */
#include "engine/registry/base_leases.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "engine/base/quillbase.h"
#include "engine/registry/bases.h"

namespace vel::engine {
namespace {

// Whether opening one more base would eat into the descriptors kept in
// reserve below the process's soft RLIMIT_NOFILE.
bool DescriptorsShort() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return false;
  DIR* d = ::opendir("/proc/self/fd");
  // Failing to open the listing for want of descriptors is itself the answer; a failure for
  // another reason does not hold up the base.
  if (!d) return errno == EMFILE || errno == ENFILE;
  int64_t open = -1;  // the listing's own descriptor
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++open;
  }
  ::closedir(d);
  return open + BaseLeasesT::kDescriptorReserve > static_cast<int64_t>(rl.rlim_cur);
}

// A decimal from 1 to max in the environment; none when unset or not one.
std::optional<long long> EnvNumber(const char* name, long long max) {
  const char* s = std::getenv(name);
  if (s == nullptr || *s == 0) return std::nullopt;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it, so a stale value would reject a good
  // number.
  errno = 0;
  const long long n = std::strtoll(s, &end, 10);
  if (errno != 0 || *end != 0 || n < 1 || n > max) return std::nullopt;
  return n;
}

}  // namespace

size_t BaseLeasesT::BoundFromEnv() {
  return static_cast<size_t>(EnvNumber("VELMAR_LEASE_BASES", 1'000'000).value_or(kDefaultBound));
}

BaseLeasesT::Clock::duration BaseLeasesT::LeaseFromEnv() {
  const std::optional<long long> ms = EnvNumber("VELMAR_LEASE_MS", 86'400'000);
  return ms ? Clock::duration(std::chrono::milliseconds(*ms)) : Clock::duration(kLease);
}

BaseLeasesT::~BaseLeasesT() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // Joined without holding mu_, which Reap must take again to see stop_ and leave.
  if (reaper_.joinable()) reaper_.join();
}

Error BaseLeasesT::Acquire(const std::string& name, std::string_view remote) {
  std::unique_lock lk(mu_);
  for (;;) {
    auto it = list_.find(name);
    if (it != list_.end()) {
      if (it->second.connecting) {
        // If that connect fails, the entry is gone on waking and this caller tries itself.
        cv_.wait(lk);
        continue;
      }
      ++it->second.uses;
      return {};
    }
    if (list_.size() >= bound_) {
      // Every hold in use: the next use that ends makes room.
      if (!EndOldest(lk)) cv_.wait(lk);
      continue;
    }
    // Not under mu_: the listing reads every descriptor of the process.
    lk.unlock();
    const bool shortOf = DescriptorsShort();
    lk.lock();
    // mu_ was free during the count, so another caller may have added this base or filled the last
    // place.
    if (list_.contains(name) || list_.size() >= bound_) continue;
    if (!shortOf) break;
    // Each pass ends one idle hold and counts again; with none left to end, the caller gets an
    // error instead of waiting.
    if (!EndOldest(lk, true)) return ErrNoDescriptors;
  }
  // The entry takes its place before mu_ is released: others asking for this base wait, and the
  // code that ends idle holds passes over it, so the lookup after Connect still finds it.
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

void BaseLeasesT::SpareDescriptors::Give() {
  for (int& fd : fds_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void BaseLeasesT::SpareDescriptors::Take() {
  for (int& fd : fds_)
    if (fd < 0) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Called with lk locked and returns with it locked. A true result means it was released in
// between, so the caller must look up its entries anew.
bool BaseLeasesT::EndOldest(std::unique_lock<std::mutex>& lk, bool shortOfDescriptors) {
  auto oldest = list_.end();
  for (auto it = list_.begin(); it != list_.end(); ++it) {
    const Hold& h = it->second;
    if (h.connecting || h.uses > 0) continue;
    if (oldest == list_.end() || h.until < oldest->second.until) oldest = it;
  }
  if (oldest == list_.end()) return false;
  const std::string name = oldest->first;
  list_.erase(oldest);
  held_.store(list_.size(), std::memory_order_release);
  lk.unlock();
  if (shortOfDescriptors) {
    // Closing the spares frees descriptors for Disconnect when the process is at its limit;
    // spareMu_ keeps two such rounds apart.
    std::lock_guard spare(spareMu_);
    spare_.Give();
    (void)bases_.Disconnect(name, -1);
    spare_.Take();
  } else {
    (void)bases_.Disconnect(name, -1);
  }
  lk.lock();
  cv_.notify_all();
  return true;
}

bool BaseLeasesT::EndOldestIdle() {
  std::unique_lock lk(mu_);
  return EndOldest(lk, true);
}

void BaseLeasesT::Release(const std::string& name) {
  std::lock_guard lk(mu_);
  auto it = list_.find(name);
  if (it == list_.end() || --it->second.uses > 0) return;
  it->second.until = Clock::now() + lease_;
  if (!reaper_.joinable()) reaper_ = std::thread([this] { Reap(); });
  // Wakes the reaper to take in the new deadline, and callers waiting for a hold they can end.
  cv_.notify_all();
}

bool BaseLeasesT::Holds(std::string_view name) {
  // Every web command asks: no lock while no base is leased.
  if (held_.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard lk(mu_);
  return list_.find(name) != list_.end();
}

// Leaves a hold that is connecting or in use alone; an idle one ends without waiting for its time.
void BaseLeasesT::EndIdle(std::string_view name) {
  {
    std::lock_guard lk(mu_);
    auto it = list_.find(name);
    if (it == list_.end() || it->second.connecting || it->second.uses > 0) return;
    list_.erase(it);
    held_.store(list_.size(), std::memory_order_release);
  }
  cv_.notify_all();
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
      cv_.notify_all();
      lk.unlock();
      for (const std::string& name : done) (void)bases_.Disconnect(name, -1);
      lk.lock();
      // Time has passed without mu_, so the deadlines are worked out again.
      continue;
    }
    if (stop_) break;
    // No idle hold means no deadline; a later Release or the destructor wakes the thread.
    if (next == Clock::time_point::max()) cv_.wait(lk);
    else cv_.wait_until(lk, next);
  }
}

}  // namespace vel::engine
