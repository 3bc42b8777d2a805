#pragma once
// The login phase of a TCP connection: until the client logs in (type 0
// login, type 1 answer) or resumes a kept session (type 2), only these
// packet types and the probe 254 are understood, and every turn has an
// absolute deadline. Payloads here are raw bytes, not text fields.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "server/users/users.h"
#include "tcp/conn/conn.h"
#include "tcp/conn/sessions.h"

namespace vel::tcp {

inline constexpr size_t kMaxLoginPacket = 255;   // types 0 and 1
inline constexpr size_t kMaxResumePacket = 20;   // type 2

struct LoginEnv {
  server::LoginsT& users;
  SessionsT& sessions;
  const std::atomic<bool>& stop;  // the server is stopping
  int64_t tryConnect = 1;         // failed answers and unknown uids a connection may try
  std::chrono::steady_clock::duration turn = std::chrono::seconds(5);
  // Names the connection's user in the registry of live connections; may be empty.
  std::function<void(std::string_view login)> setUser;
  // The end of the whole phase (the connection's accept plus the phase's
  // length): no turn runs past it, whatever the client sends.
  std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max();
};

// Runs the login phase on c. True when the connection is logged in: c.user
// holds the user's record, c.sessionUid the session's uid (in the live set
// of env.sessions) and c.BufPtr() the handle tables (new, or the resumed
// session's own). False when the connection is to end; then no session is
// live or taken for it. Every failure is answered and logged as the
// protocol says; the challenge key of a type-0 reply is a fresh random one
// and good for one answer.
bool LoginPhase(ConnT& c, const LoginEnv& env);

}  // namespace vel::tcp
