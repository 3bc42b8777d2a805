#include "web/ws/sessions_key.h"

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

SessionsKeyT::SessionsKeyT(std::function<int64_t()> now, size_t maxKeys)
    : now_(std::move(now)), max_(maxKeys == 0 ? 1 : maxKeys) {}

int64_t SessionsKeyT::Now() const { return now_ ? now_() : static_cast<int64_t>(std::time(nullptr)); }

void SessionsKeyT::queueLocked(const std::string& key, Entry& e, int64_t t) {
  e.rec.DisconnectTime = t;
  e.at = byTime_.emplace(t, key);
}

std::string SessionsKeyT::Issue(const server::UserT& user) {
  const int64_t now = Now();
  std::lock_guard lk(mu_);
  for (;;) {
    std::string key = NewKey();
    auto [it, fresh] = list_.try_emplace(key);
    if (!fresh) continue;  // a key in the table never changes hands
    it->second.rec = UserSessionT{user, now, 0, 0, {}};
    queueLocked(it->first, it->second, now);
    // The new key sorts after every other key of its second, so the
    // oldest unused key is never the one being returned unless it is alone.
    while (list_.size() > max_ && byTime_.begin()->second != key) {
      list_.erase(byTime_.begin()->second);
      byTime_.erase(byTime_.begin());
    }
    return key;
  }
}

std::optional<KeyTakeT> SessionsKeyT::Take(std::string_view key) {
  const int64_t now = Now();
  std::lock_guard lk(mu_);
  auto it = list_.find(std::string(key));
  if (it == list_.end()) return std::nullopt;
  Entry& e = it->second;
  KeyTakeT t{e.rec.User.Login, false};
  if (now - e.rec.DisconnectTime < kTakeWithinSec) {
    if (e.rec.DisconnectTime != 0) byTime_.erase(e.at);
    e.rec.DisconnectTime = 0;
    t.Taken = true;
  }
  return t;
}

void SessionsKeyT::Release(std::string_view key) {
  const int64_t now = Now();
  std::lock_guard lk(mu_);
  auto it = list_.find(std::string(key));
  if (it == list_.end()) return;
  if (it->second.rec.DisconnectTime != 0) byTime_.erase(it->second.at);
  queueLocked(it->first, it->second, now);
}

void SessionsKeyT::ClearUidConnect() {
  const int64_t now = Now();
  std::lock_guard lk(mu_);
  while (!byTime_.empty() && now - byTime_.begin()->first > kKeyKeepSec) {
    list_.erase(byTime_.begin()->second);
    byTime_.erase(byTime_.begin());
  }
}

std::optional<UserSessionT> SessionsKeyT::Find(std::string_view key) const {
  std::lock_guard lk(mu_);
  auto it = list_.find(std::string(key));
  if (it == list_.end()) return std::nullopt;
  return it->second.rec;
}

size_t SessionsKeyT::Size() const {
  std::lock_guard lk(mu_);
  return list_.size();
}

}  // namespace vel::web
