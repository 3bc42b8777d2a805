/*
 * Keeps session keys in one list under mu_: a key is issued for a user, taken, released, and
 * dropped once it has been free too long. DisconnectTime carries the state between these calls: 0
 * while the key is held, otherwise the second of its release.
 */
#include "web/sessions_key.h"

#include <ctime>

#include "common/random_id.h"

namespace vel::web {
namespace {

// Taken while released less than this long ago (seconds, as the clients
// have always been told).
constexpr int64_t kTakeWithinSec = 60000;
constexpr int kKeyDigits = 19;

std::string NewKey() {
  for (;;) {
    std::string k = GenSessionKey("f", kKeyDigits);
    if (k.size() > 1 && k[1] != '0') return k;  // no leading zero
  }
}

}  // namespace

SessionsKeyT::SessionsKeyT(std::function<int64_t()> now) : now_(std::move(now)) {}

int64_t SessionsKeyT::Now() const { return now_ ? now_() : static_cast<int64_t>(std::time(nullptr)); }

std::string SessionsKeyT::Issue(const server::UserT& user) {
  const int64_t now = Now();
  UserSessionT rec{user, now, now, 0, {}};
  std::lock_guard lk(mu_);
  for (;;) {
    std::string key = NewKey();
    if (list_.contains(key)) continue;  // a taken key never changes hands
    // The record is moved only once the key has proved free, so a retry still has it whole.
    list_.emplace(key, std::move(rec));
    return key;
  }
}

std::optional<KeyTakeT> SessionsKeyT::Take(std::string_view key) {
  const int64_t now = Now();
  std::lock_guard lk(mu_);
  auto it = list_.find(std::string(key));
  if (it == list_.end()) return std::nullopt;
  KeyTakeT t{it->second.User.Login, false};
  // A held key has time 0, so the difference is the whole clock value and fails the test; an
  // injected clock must therefore run at 60000 or more. Released at 100000, a key is taken at
  // 159999 but not at 160000.
  if (now - it->second.DisconnectTime < kTakeWithinSec) {
    it->second.DisconnectTime = 0;
    t.Taken = true;
  }
  return t;
}

void SessionsKeyT::Release(std::string_view key) {
  const int64_t now = Now();
  std::lock_guard lk(mu_);
  auto it = list_.find(std::string(key));
  if (it != list_.end()) it->second.DisconnectTime = now;
}

void SessionsKeyT::ClearUidConnect() {
  const int64_t now = Now();
  std::lock_guard lk(mu_);
  std::erase_if(list_, [&](const auto& kv) {
    // A held key (0) stays, however old it is.
    return kv.second.DisconnectTime != 0 && now - kv.second.DisconnectTime > kKeyKeepSec;
  });
}

std::optional<UserSessionT> SessionsKeyT::Find(std::string_view key) const {
  std::lock_guard lk(mu_);
  auto it = list_.find(std::string(key));
  if (it == list_.end()) return std::nullopt;
  return it->second;
}

size_t SessionsKeyT::Size() const {
  std::lock_guard lk(mu_);
  return list_.size();
}

}  // namespace vel::web
