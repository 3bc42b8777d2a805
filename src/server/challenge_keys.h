#pragma once
// One-time login challenge keys kept on the server between the two steps of
// a login exchange that has no connection of its own (the web login): one
// pending key per login and client address, good for one check and for a
// short time. A connection-bound exchange (TCP) keeps its key with the
// connection instead and drops it after one check.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vel::server {

class ChallengeKeysT {
 public:
  using Clock = std::chrono::steady_clock;

  // Keys live for ttl; at most maxKeys are pending (the oldest go first when
  // more are issued). `now` replaces the clock in tests.
  explicit ChallengeKeysT(Clock::duration ttl = std::chrono::seconds(60), size_t maxKeys = 100000,
                          std::function<Clock::time_point()> now = Clock::now);
  ChallengeKeysT(const ChallengeKeysT&) = delete;
  ChallengeKeysT& operator=(const ChallengeKeysT&) = delete;

  // A fresh key (NewChallengeKey) for the login (lower-cased here) and the
  // client address; it replaces a key still pending for the pair. Thread
  // safe.
  std::string Issue(std::string_view login, std::string_view address);

  // The pending key of the pair, which is forgotten by this call; empty
  // when none was issued, it expired or it was taken before. Thread safe.
  std::string Take(std::string_view login, std::string_view address);

  size_t Pending() const;

 private:
  struct Entry {
    std::string key;
    uint64_t seq;  // of the order_ item that issued it
  };
  struct Issued {
    std::string pair;
    Clock::time_point expires;
    uint64_t seq;
  };
  static std::string PairKey(std::string_view login, std::string_view address);
  void purgeLocked(Clock::time_point now);

  const Clock::duration ttl_;
  const size_t max_;
  const std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> keys_;
  // Issues in order (so sorted by expiry, the ttl being fixed), at most
  // max_ items. A pair issued again appears twice; only the item whose seq
  // matches the entry removes it.
  std::deque<Issued> order_;
  uint64_t seq_ = 0;
};

}  // namespace vel::server
