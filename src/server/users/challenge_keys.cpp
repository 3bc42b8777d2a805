/*
 * Hands out one-time keys and gives one back for its expected answer. Issue records a key in its
 * pair's list, in the pair's digest index and in order_, tied together by seq; Take goes from
 * digest to seq to entry. Both call purgeLocked, which works from the old end of order_. The
 * helpers named Locked need mu_ held.
 */
#include "server/users/challenge_keys.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <xxhash.h>

#include <algorithm>
#include <random>

#include "common/lower_case.h"
#include "server/users/users.h"

namespace vel::server {

namespace {

uint64_t SecretSeed() {
  uint64_t s = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&s), sizeof s) != 1) s = std::random_device{}();
  return s;
}

}  // namespace

// Bounds of 0 become 1; otherwise Issue would drop the very key it returns.
ChallengeKeysT::ChallengeKeysT(Clock::duration ttl, size_t maxKeys, std::function<Clock::time_point()> now,
                               size_t perPair)
    : ttl_(ttl),
      max_(maxKeys == 0 ? 1 : maxKeys),
      perPair_(perPair == 0 ? 1 : perPair),
      now_(std::move(now)),
      seed_(SecretSeed()) {}

std::string ChallengeKeysT::PairKey(std::string_view login, std::string_view address) {
  // The address holds no NUL, so the pair splits at the last one.
  std::string k = LowerText(login);
  // Without a separator, "ab" with "c" and "a" with "bc" would make the same pair.
  k.push_back('\0');
  k.append(address);
  return k;
}

uint64_t ChallengeKeysT::digest(std::string_view answer) const {
  return XXH3_64bits_withSeed(answer.data(), answer.size(), seed_);
}

void ChallengeKeysT::popFrontLocked(Pair& p) {
  const Entry& e = p.list.front();
  if (!e.answer.empty()) {
    auto [from, to] = p.byAnswer.equal_range(digest(e.answer));
    for (auto it = from; it != to; ++it) {
      // Two entries may share a digest, so the index item is picked by seq.
      if (it->second == e.seq) {
        p.byAnswer.erase(it);
        break;
      }
    }
  }
  p.list.pop_front();
  --pending_;
}

void ChallengeKeysT::purgeLocked(Clock::time_point now) {
  // With a ttl of 60 s, a key issued at 0 s is kept at 59 s and dropped at 60 s.
  while (!order_.empty() && (order_.front().expires <= now || order_.size() > max_)) {
    auto it = keys_.find(order_.front().pair);
    if (it != keys_.end() && it->second.list.front().seq == order_.front().seq) {
      popFrontLocked(it->second);
      if (it->second.list.empty()) keys_.erase(it);
    }
    order_.pop_front();
  }
}

std::string ChallengeKeysT::Issue(std::string_view login, std::string_view address, const AnswerFor& answerFor) {
  std::string key = NewChallengeKey();
  std::string answer = answerFor ? answerFor(key) : std::string();
  std::string pairKey = PairKey(login, address);
  const uint64_t d = answer.empty() ? 0 : digest(answer);
  std::lock_guard lk(mu_);
  // Read under the lock, so that expiry times enter order_ in ascending order.
  const Clock::time_point now = now_();
  const uint64_t seq = ++seq_;
  Pair& p = keys_[pairKey];
  if (!answer.empty()) p.byAnswer.emplace(d, seq);
  p.list.push_back(Entry{key, std::move(answer), seq});
  ++pending_;
  if (p.list.size() > perPair_) popFrontLocked(p);
  order_.push_back(Issued{std::move(pairKey), now + ttl_, seq});
  purgeLocked(now);
  return key;
}

std::string ChallengeKeysT::Take(std::string_view login, std::string_view address, std::string_view answer) {
  if (answer.empty()) return {};
  const std::string pairKey = PairKey(login, address);
  const uint64_t d = digest(answer);
  std::lock_guard lk(mu_);
  purgeLocked(now_());
  auto pit = keys_.find(pairKey);
  if (pit == keys_.end()) return {};
  Pair& p = pit->second;
  auto [from, to] = p.byAnswer.equal_range(d);
  for (auto it = from; it != to; ++it) {
    const uint64_t seq = it->second;
    auto e = std::lower_bound(p.list.begin(), p.list.end(), seq,
                              [](const Entry& x, uint64_t s) { return x.seq < s; });
    if (e == p.list.end() || e->seq != seq) continue;
    // Equal digests do not prove equal answers, so the bytes decide. CRYPTO_memcmp takes one
    // length for both, hence the size check first.
    if (e->answer.size() != answer.size() || CRYPTO_memcmp(e->answer.data(), answer.data(), answer.size()) != 0)
      continue;
    std::string key = std::move(e->key);
    p.byAnswer.erase(it);
    p.list.erase(e);
    --pending_;
    // Erased last, since p refers into this element. An empty pair may not stay: purgeLocked reads
    // list.front() without a check.
    if (p.list.empty()) keys_.erase(pit);
    return key;
  }
  return {};
}

// Keys past their time still count until the next Issue or Take purges them.
size_t ChallengeKeysT::Pending() const {
  std::lock_guard lk(mu_);
  return pending_;
}

}  // namespace vel::server
