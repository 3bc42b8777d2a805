#include "web/http/login.h"

#include "common/errors.h"
#include "common/json_writer.h"

namespace vel::web {

std::string_view AddressPart(std::string_view remote) {
  if (remote.starts_with('[')) {
    const size_t end = remote.find(']');
    return end == std::string_view::npos ? remote : remote.substr(0, end + 1);
  }
  return remote.substr(0, remote.rfind(':'));
}

Result<server::UserT> LoginT::checkAnswer(std::string_view login, std::string_view answer, std::string_view addr,
                                          std::string_view remote) {
  // A disabled user is told so whatever the answer, as before any key is
  // tried; with no key the check fails as a wrong answer.
  Result<server::UserT> user = users_.ValidateLogin(login, answer, "", remote);
  if (user.ok() || !user.error().Is(errs::IncorrectLoginOrPassword)) return user;
  // The pending keys' answers were computed at their first steps: a wrong
  // answer costs one look-up, a right one a single check against the record
  // as it is now.
  const std::string key = challenges_.Take(login, addr, answer);
  if (key.empty()) return errs::IncorrectLoginOrPassword;
  return users_.ValidateLogin(login, answer, key, remote);
}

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
    else user = checkAnswer("", "", addr, remote);
  } else if (!q.pass) {
    // The salt of an unknown login is a fresh one, so the reply does not
    // tell known logins from unknown ones.
    const server::SaltReply salt = users_.GetLoginSalt(*q.login);
    const std::string key = challenges_.Issue(
        *q.login, addr, [&](std::string_view k) { return users_.ExpectedAnswer(*q.login, k); });
    r.body = R"({"status":"ok","salt":)";
    AppendJsonString(r.body, salt.Salt);
    r.body += R"(,"key":)";
    AppendJsonString(r.body, key);
    r.body += '}';
    return r;
  } else {
    user = checkAnswer(*q.login, *q.pass, addr, remote);
  }
  if (!user) {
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
