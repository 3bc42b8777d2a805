#include "web/login.h"

#include "common/errors.h"
#include "common/json_writer.h"

namespace vel::web {

std::string_view AddressPart(std::string_view remote) { return remote.substr(0, remote.find(':')); }

LoginReplyT LoginT::Authorize(const LoginQueryT& q, std::string_view remote) {
  LoginReplyT r;
  if (!q.login && !q.token) {
    r.body = R"({"status":"error"})";
    return r;
  }
  const std::string_view addr = AddressPart(remote);
  Result<server::UserT> user = Error(errs::IncorrectLoginOrPassword);
  if (q.token) {
    // An empty token is checked as an empty login without an answer.
    if (!q.token->empty()) user = users_.ValidateToken(*q.token, remote);
    else user = users_.ValidateLogin("", "", challenges_.Take("", addr), remote);
  } else if (!q.pass) {
    // The salt of an unknown login is a fresh one, so the reply does not
    // tell known logins from unknown ones.
    const server::SaltReply salt = users_.GetLoginSalt(*q.login);
    const std::string key = challenges_.Issue(*q.login, addr);
    r.body = R"({"status":"ok","salt":)";
    AppendJsonString(r.body, salt.Salt);
    r.body += R"(,"key":)";
    AppendJsonString(r.body, key);
    r.body += '}';
    return r;
  } else {
    user = users_.ValidateLogin(*q.login, *q.pass, challenges_.Take(*q.login, addr), remote);
  }
  if (!user) {
    r.err = user.error();
    r.body = user.error().Text();
    return r;
  }
  r.sessionUid = keys_.Issue(*user);
  keys_.ClearUidConnect();
  r.body = R"({"status":"ok","session-uid":)";
  AppendJsonString(r.body, r.sessionUid);
  r.body += '}';
  return r;
}

}  // namespace vel::web
