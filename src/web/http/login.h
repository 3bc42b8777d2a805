#pragma once
// The login exchange of the route "login": first the user's salt and a
// one-time challenge key, then the answer (or a token) for a login session
// key. Thread safe; no lock is held while the user registry is asked.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "server/users/challenge_keys.h"
#include "server/users/users.h"
#include "web/ws/sessions_key.h"

namespace vel::web {

// The query keys that count (first value of each; present even when empty).
struct LoginQueryT {
  std::optional<std::string> login, pass, token;
};

// Every login answers status 200 with a body, a refusal too (its text), so
// the reply carries no error of its own.
struct LoginReplyT {
  std::string body;        // status 200, no content type of its own
  std::string sessionUid;  // the "Session-Uid" header when not empty
};

class LoginT {
 public:
  // All three must outlive this.
  LoginT(server::LoginsT& users, SessionsKeyT& keys, server::ChallengeKeysT& challenges)
      : users_(users), keys_(keys), challenges_(challenges) {}

  // `remote` is the peer as "address:port". Each challenge key is kept for
  // the login and the whole address and is good for one answer within its
  // time.
  LoginReplyT Authorize(const LoginQueryT& q, std::string_view remote);

 private:
  Result<server::UserT> checkAnswer(std::string_view login, std::string_view answer, std::string_view addr,
                                    std::string_view remote);

  server::LoginsT& users_;
  SessionsKeyT& keys_;
  server::ChallengeKeysT& challenges_;
};

// The address of a remote address text without its port: the dotted IPv4
// address, or "[...]" for an IPv6 peer written "[...]:port".
std::string_view AddressPart(std::string_view remote);

}  // namespace vel::web
