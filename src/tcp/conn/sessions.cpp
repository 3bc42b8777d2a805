/*
 * Moves session uids between the live set and the kept table under one lock, so that no other
 * thread sees a uid in both or between them. NewLive starts a uid, Keep parks it with its handle
 * tables, Take brings it back to a connection, and Reap ends it by releasing the pool references
 * those tables hold.
 */
#include "tcp/conn/sessions.h"

#include "common/logger.h"
#include "common/random_id.h"

namespace vel::tcp {

namespace {
// "q" + 19 digits: 20 bytes, the resume packet's limit.
constexpr int kUidDigits = 19;
}  // namespace

// substr stops at the end of the text, so a uid shorter than 3 characters appears whole before the
// stars.
std::string MaskUid(std::string_view uid) { return std::string(uid.substr(0, 3)) + "****"; }

void ReleaseHandles(BufferT& b, const std::function<Error(int64_t key)>& disconnect) {
  auto release = [&](int64_t key) {
    if (Error e = disconnect(key); !e.ok()) VLOG_ERROR(e);
  };
  std::lock_guard lk(b.mu);
  // These views point into the names stored in b.Dbs, so the table may be cleared only after the
  // loop.
  std::set<std::string_view> done;
  for (const auto& [handle, pair] : b.Dbs) {
    auto it = b.dbName.find(pair.name);
    const bool counted = it != b.dbName.end() && it->second > 0;
    // insert succeeds only for the first handle of a counted name: two handles on "a" with count 2
    // give one release. A name without a count skips the insert, so each of its handles is
    // released.
    if (!counted || done.insert(pair.name).second) release(pair.key);
  }
  b.Dbs.clear();
  b.dbName.clear();
}

std::string SessionsT::NewLive() {
  std::lock_guard lk(mu_);
  for (;;) {
    std::string uid = GenSessionKey("q", kUidDigits);
    if (live_.contains(uid) || kept_.contains(uid)) continue;
    live_.insert(uid);
    return uid;
  }
}

void SessionsT::DropLive(const std::string& uid) {
  std::lock_guard lk(mu_);
  live_.erase(uid);
}

SessionsT::Resume SessionsT::Take(const std::string& uid, std::string_view ip, SessionT& out) {
  std::lock_guard lk(mu_);
  // Checked before the address, so a uid in use is Busy for a client at another address too.
  if (live_.contains(uid)) return Resume::Busy;
  auto it = kept_.find(uid);
  if (it == kept_.end()) return Resume::Unknown;
  if (it->second.Ip != ip) return Resume::WrongAddress;
  out = std::move(it->second);
  kept_.erase(it);
  live_.insert(uid);
  return Resume::Ok;
}

void SessionsT::PutBack(const std::string& uid, SessionT s) {
  std::lock_guard lk(mu_);
  live_.erase(uid);
  kept_[uid] = std::move(s);
}

void SessionsT::Keep(const std::string& uid, SessionT s) { PutBack(uid, std::move(s)); }

// The disconnect callback runs with mu_ held and must not call back into this object, as the mutex
// is not recursive.
size_t SessionsT::Reap(int64_t nowSec, const std::function<Error(int64_t key)>& disconnect,
                       int64_t timeoutSec) {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (auto it = kept_.begin(); it != kept_.end();) {
    // Saturating: a DropTime near the end of the clock never wraps.
    const int64_t until =
        it->second.DropTime > INT64_MAX - timeoutSec ? INT64_MAX : it->second.DropTime + timeoutSec;
    if (until < nowSec) {
      if (it->second.Buf) ReleaseHandles(*it->second.Buf, disconnect);
      it = kept_.erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  return n;
}

bool SessionsT::IsLive(const std::string& uid) const {
  std::lock_guard lk(mu_);
  return live_.contains(uid);
}

bool SessionsT::IsKept(const std::string& uid) const {
  std::lock_guard lk(mu_);
  return kept_.contains(uid);
}

size_t SessionsT::KeptCount() const {
  std::lock_guard lk(mu_);
  return kept_.size();
}

}  // namespace vel::tcp
