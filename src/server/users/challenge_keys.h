#pragma once
// One-time login challenge keys kept on the server between the two steps of
// a login exchange that has no connection of its own (the web login). Each
// first step gets a key of its own, kept beside the others pending for the
// same login and client address, so that clients sharing an address (a NAT,
// a proxy) never void each other's exchange. A key is good for one answer
// and for a short time. A connection-bound exchange (TCP) keeps its key with
// the connection instead and drops it after one check.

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

  // Keys live for ttl; at most maxKeys are pending in all and perPair for one
  // login and address (the oldest go first when more are issued). An answer
  // is tried against each pending key of its pair, so perPair bounds the
  // work of one check. `now` replaces the clock in tests.
  explicit ChallengeKeysT(Clock::duration ttl = std::chrono::seconds(60), size_t maxKeys = 100000,
                          std::function<Clock::time_point()> now = Clock::now, size_t perPair = 1024);
  ChallengeKeysT(const ChallengeKeysT&) = delete;
  ChallengeKeysT& operator=(const ChallengeKeysT&) = delete;

  // A fresh key (NewChallengeKey) for the login (lower-cased here) and the
  // client address. Thread safe.
  std::string Issue(std::string_view login, std::string_view address);

  // Offers the pair's pending keys, newest first, to `fits` (called without
  // the lock) until it accepts one; that key is forgotten and returned. Empty
  // when none fits, or when the fitting key was taken meanwhile by another
  // call. Keys that do not fit stay pending. Thread safe.
  std::string Take(std::string_view login, std::string_view address,
                   const std::function<bool(std::string_view key)>& fits);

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
  const size_t perPair_;
  const std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  // The pending keys of each pair, oldest first.
  std::unordered_map<std::string, std::deque<Entry>> keys_;
  size_t pending_ = 0;
  // Issues in order (so sorted by expiry, the ttl being fixed), at most
  // max_ items. An item whose key was taken or pushed out by its pair's
  // bound no longer matches its pair's oldest entry and removes nothing.
  std::deque<Issued> order_;
  uint64_t seq_ = 0;
};

}  // namespace vel::server
