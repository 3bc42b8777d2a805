#pragma once
// TCP sessions: the uids live connections use, and the sessions kept after
// their connection ended so that a client can resume them (with the base
// handles they held) until the reaper releases them.
//
// A uid is in exactly one of two places: the live set while a connection
// uses it, or the kept table from the end of that connection until a resume
// takes it back or the reaper releases it. Every operation takes the
// sessions' lock for its whole run (lock order: this lock, then the pool of
// opened bases inside the release callbacks). Thread safe.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "common/error.h"
#include "server/users/users.h"
#include "tcp/conn/conn.h"

namespace vel::tcp {

// How long a kept session stays resumable, and how often the reaper runs.
inline constexpr int64_t kSessionTimeoutSec = 10;

// One kept session.
struct SessionT {
  std::string Ip;                // client IPv4 address, without port
  server::UserT User;            // the logged-in user's record
  std::shared_ptr<BufferT> Buf;  // the connection's handle tables themselves
  int64_t DropTime = 0;          // when the connection ended, seconds since 1970
};

// The form of a uid that may go into a log line: its first 3 characters
// and "****".
std::string MaskUid(std::string_view uid);

// Releases the pool references a handle table holds and empties it: one per
// base name with a count above 0 in dbName (a connection holds one reference
// per name however many handles it has on it), and one per handle whose
// name has no count there. `disconnect` releases a pool key; its failures
// are logged on the ERROR logger and the rest is released all the same.
void ReleaseHandles(BufferT& b, const std::function<Error(int64_t key)>& disconnect);

class SessionsT {
 public:
  SessionsT() = default;
  SessionsT(const SessionsT&) = delete;
  SessionsT& operator=(const SessionsT&) = delete;

  // A new session uid ("q" and 19 random decimal digits, 20 bytes, over 63
  // random bits), drawn again while it names a live or kept session, and
  // added to the live set.
  std::string NewLive();
  // Takes a uid out of the live set without keeping a session (a login
  // whose reply could not be written).
  void DropLive(const std::string& uid);

  enum class Resume {
    Ok,            // taken: out of the kept table, into the live set
    Busy,          // a live connection uses the uid
    Unknown,       // no kept session under the uid
    WrongAddress,  // kept for another client address; it stays kept
  };
  // The resume check and take-over as one step. On Ok `out` holds the
  // session.
  Resume Take(const std::string& uid, std::string_view ip, SessionT& out);
  // Undoes a Take: the uid leaves the live set and the session is kept
  // again unchanged.
  void PutBack(const std::string& uid, SessionT s);
  // At the end of a logged-in connection: the uid leaves the live set and
  // the session is kept under it.
  void Keep(const std::string& uid, SessionT s);

  // Releases (ReleaseHandles with `disconnect`) and deletes every kept
  // session whose DropTime plus the time-out is earlier than nowSec.
  // Returns how many it released.
  size_t Reap(int64_t nowSec, const std::function<Error(int64_t key)>& disconnect,
              int64_t timeoutSec = kSessionTimeoutSec);

  bool IsLive(const std::string& uid) const;
  bool IsKept(const std::string& uid) const;
  size_t KeptCount() const;

 private:
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> live_;
  std::map<std::string, SessionT, std::less<>> kept_;
};

}  // namespace vel::tcp
