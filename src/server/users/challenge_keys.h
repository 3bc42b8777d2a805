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
  // The answer a key expects; empty when no answer is right (an unknown
  // login).
  using AnswerFor = std::function<std::string(std::string_view key)>;

  // Keys live for ttl; at most maxKeys are pending in all and perPair for one
  // login and address (the oldest go first when more are issued). `now`
  // replaces the clock in tests.
  explicit ChallengeKeysT(Clock::duration ttl = std::chrono::seconds(60), size_t maxKeys = 100000,
                          std::function<Clock::time_point()> now = Clock::now, size_t perPair = 1024);
  ChallengeKeysT(const ChallengeKeysT&) = delete;
  ChallengeKeysT& operator=(const ChallengeKeysT&) = delete;

  // A fresh key (NewChallengeKey) for the login (lower-cased here) and the
  // client address. The answer it expects is asked of answerFor once, here
  // (without the lock), so that checking an answer later costs one look-up
  // however many keys are pending. Thread safe.
  std::string Issue(std::string_view login, std::string_view address, const AnswerFor& answerFor);

  // The pending key of the pair that expects this answer, forgotten and
  // returned; empty when none does. Keys that do not fit stay pending. The
  // answer is compared in constant time. Thread safe.
  std::string Take(std::string_view login, std::string_view address, std::string_view answer);

  size_t Pending() const;

 private:
  struct Entry {
    std::string key;
    std::string answer;  // empty: none is right
    uint64_t seq;        // of the order_ item that issued it
  };
  struct Pair {
    std::deque<Entry> list;  // oldest first, so in ascending seq
    // Keyed digest of an expected answer -> seq of its entry.
    std::unordered_multimap<uint64_t, uint64_t> byAnswer;
  };
  struct Issued {
    std::string pair;
    Clock::time_point expires;
    uint64_t seq;
  };
  static std::string PairKey(std::string_view login, std::string_view address);
  uint64_t digest(std::string_view answer) const;
  void popFrontLocked(Pair& p);
  void purgeLocked(Clock::time_point now);

  const Clock::duration ttl_;
  const size_t max_;
  const size_t perPair_;
  const std::function<Clock::time_point()> now_;
  // Keeps the digests of answers unknown to clients, so that no answer can
  // be made to land in the bucket of another.
  const uint64_t seed_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Pair> keys_;
  size_t pending_ = 0;
  // Issues in order (so sorted by expiry, the ttl being fixed), at most
  // max_ items. An item whose key was taken or pushed out by its pair's
  // bound no longer matches its pair's oldest entry and removes nothing.
  std::deque<Issued> order_;
  uint64_t seq_ = 0;
};

}  // namespace vel::server
