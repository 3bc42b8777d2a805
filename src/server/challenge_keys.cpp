/*
 * Hands out login keys from a map keyed by login and address, beside a queue of issues that
 * decides when entries leave. Issue and Take both purge under mu_, so expiry runs with no timer.
 */
#include "server/challenge_keys.h"

#include "server/lower_case.h"
#include "server/users.h"

namespace vel::server {

ChallengeKeysT::ChallengeKeysT(Clock::duration ttl, size_t maxKeys,
                               std::function<Clock::time_point()> now)
    : ttl_(ttl), max_(maxKeys == 0 ? 1 : maxKeys), now_(std::move(now)) {}

std::string ChallengeKeysT::PairKey(std::string_view login, std::string_view address) {
  // The address holds no NUL, so the pair splits at the last one.
  std::string k = LowerText(login);
  k.push_back('\0');
  k.append(address);
  return k;
}

void ChallengeKeysT::purgeLocked(Clock::time_point now) {
  // The queue counts issues, not pairs: with max_ 3, a fourth issue drops the front item even if
  // all four were for one pair. That pair's newest key survives, because the dropped item's seq no
  // longer matches.
  while (!order_.empty() && (order_.front().expires <= now || order_.size() > max_)) {
    auto it = keys_.find(order_.front().pair);
    if (it != keys_.end() && it->second.seq == order_.front().seq) keys_.erase(it);
    order_.pop_front();
  }
}

std::string ChallengeKeysT::Issue(std::string_view login, std::string_view address) {
  std::string key = NewChallengeKey();
  std::string pair = PairKey(login, address);
  std::lock_guard lk(mu_);
  const Clock::time_point now = now_();
  const uint64_t seq = ++seq_;
  // The map takes a copy of pair here, since the next statement moves it into the queue.
  keys_.insert_or_assign(pair, Entry{key, seq});
  order_.push_back(Issued{std::move(pair), now + ttl_, seq});
  purgeLocked(now);
  return key;
}

std::string ChallengeKeysT::Take(std::string_view login, std::string_view address) {
  const std::string pair = PairKey(login, address);
  std::lock_guard lk(mu_);
  const Clock::time_point now = now_();
  // Purging before the lookup makes an expired key unfindable; one issued at 0 s with a 60 s ttl
  // is gone at exactly 60 s.
  purgeLocked(now);
  auto it = keys_.find(pair);
  if (it == keys_.end()) return {};
  std::string key = std::move(it->second.key);
  keys_.erase(it);
  return key;
}

size_t ChallengeKeysT::Pending() const {
  std::lock_guard lk(mu_);
  return keys_.size();
}

}  // namespace vel::server
