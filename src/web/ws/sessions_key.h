#pragma once
// The table of login session keys: a key is issued by a successful login
// and presented as the WebSocket subprotocol to open a session under its
// user. Memory only; lost at restart.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/users/users.h"

namespace vel::web {

// Seconds a released (or never used) key is kept.
inline constexpr int64_t kKeyKeepSec = 600;
// Keys kept at most, keys held by a session aside: past it the key released
// (or issued) longest ago goes first.
inline constexpr size_t kMaxSessionKeys = 100000;

struct UserSessionT {
  server::UserT User;          // copy taken at login; sessions use its Login
  int64_t StartTime = 0;       // Unix s
  int64_t DisconnectTime = 0;  // Unix s; 0 while a session holds the key
  int64_t Protocol = 0;
  std::string Ip;
};

// What an upgrade learns of a presented key.
struct KeyTakeT {
  std::string Login;  // the key's user
  // The key was free and is now marked in use by the caller, who must
  // Release it at the end (and only then: a socket that did not take the
  // key never releases it, so it cannot expire under the session holding it).
  bool Taken = false;
};

// Thread safe: one lock, held only for table work; never across a user
// check or a reply.
class SessionsKeyT {
 public:
  // `now` gives Unix seconds; empty: the system clock.
  explicit SessionsKeyT(std::function<int64_t()> now = {}, size_t maxKeys = kMaxSessionKeys);
  SessionsKeyT(const SessionsKeyT&) = delete;
  SessionsKeyT& operator=(const SessionsKeyT&) = delete;

  // Stores a record for the user and returns its new key: "f" and 19
  // random decimal digits from the secure source (over 60 bits), drawn
  // again while it names a key in the table. Past the bound the oldest key
  // not held by a session is removed.
  std::string Issue(const server::UserT& user);

  // Looks the key up for an upgrade; nullopt when it is unknown. A key free
  // to take (released less than 60000 s ago, that is not held) is marked in
  // use at once.
  std::optional<KeyTakeT> Take(std::string_view key);

  // The end of the session that took the key: its DisconnectTime becomes
  // now. A key removed meanwhile is not made again.
  void Release(std::string_view key);

  // Removes every record released more than kKeyKeepSec seconds ago.
  void ClearUidConnect();

  std::optional<UserSessionT> Find(std::string_view key) const;
  size_t Size() const;

 private:
  struct Entry;
  using ByTime = std::multimap<int64_t, std::string>;  // DisconnectTime -> key, keys not in use
  struct Entry {
    UserSessionT rec;
    ByTime::iterator at;  // valid while rec.DisconnectTime != 0
  };
  int64_t Now() const;
  void queueLocked(const std::string& key, Entry& e, int64_t t);

  const std::function<int64_t()> now_;
  const size_t max_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> list_;
  // Expiry visits only the keys due, oldest first, so its cost does not
  // grow with the number of keys issued.
  ByTime byTime_;
};

}  // namespace vel::web
