#include "server/users/challenge_keys.h"

#include <algorithm>
#include <vector>

#include "server/users/lower_case.h"
#include "server/users/users.h"

namespace vel::server {

ChallengeKeysT::ChallengeKeysT(Clock::duration ttl, size_t maxKeys, std::function<Clock::time_point()> now,
                               size_t perPair)
    : ttl_(ttl), max_(maxKeys == 0 ? 1 : maxKeys), perPair_(perPair == 0 ? 1 : perPair), now_(std::move(now)) {}

std::string ChallengeKeysT::PairKey(std::string_view login, std::string_view address) {
  // The address holds no NUL, so the pair splits at the last one.
  std::string k = LowerText(login);
  k.push_back('\0');
  k.append(address);
  return k;
}

void ChallengeKeysT::purgeLocked(Clock::time_point now) {
  while (!order_.empty() && (order_.front().expires <= now || order_.size() > max_)) {
    auto it = keys_.find(order_.front().pair);
    if (it != keys_.end() && it->second.front().seq == order_.front().seq) {
      it->second.pop_front();
      --pending_;
      if (it->second.empty()) keys_.erase(it);
    }
    order_.pop_front();
  }
}

std::string ChallengeKeysT::Issue(std::string_view login, std::string_view address) {
  std::string key = NewChallengeKey();
  std::string pair = PairKey(login, address);
  std::lock_guard lk(mu_);
  const Clock::time_point now = now_();
  const uint64_t seq = ++seq_;
  std::deque<Entry>& list = keys_[pair];
  list.push_back(Entry{key, seq});
  ++pending_;
  if (list.size() > perPair_) {
    list.pop_front();
    --pending_;
  }
  order_.push_back(Issued{std::move(pair), now + ttl_, seq});
  purgeLocked(now);
  return key;
}

std::string ChallengeKeysT::Take(std::string_view login, std::string_view address,
                                 const std::function<bool(std::string_view key)>& fits) {
  const std::string pair = PairKey(login, address);
  std::vector<std::string> offered;
  {
    std::lock_guard lk(mu_);
    purgeLocked(now_());
    auto it = keys_.find(pair);
    if (it == keys_.end()) return {};
    offered.reserve(it->second.size());
    for (auto e = it->second.rbegin(); e != it->second.rend(); ++e) offered.push_back(e->key);
  }
  for (std::string& key : offered) {
    if (!fits(key)) continue;
    std::lock_guard lk(mu_);
    auto it = keys_.find(pair);
    if (it == keys_.end()) return {};
    auto e = std::find_if(it->second.begin(), it->second.end(), [&](const Entry& x) { return x.key == key; });
    if (e == it->second.end()) return {};
    it->second.erase(e);
    --pending_;
    if (it->second.empty()) keys_.erase(it);
    return std::move(key);
  }
  return {};
}

size_t ChallengeKeysT::Pending() const {
  std::lock_guard lk(mu_);
  return pending_;
}

}  // namespace vel::server
