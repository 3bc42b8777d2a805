// User commands: list (code 13), read (14), create (15), remove (16) and
// change (17) the server's users. Logins are lower-cased before any lookup
// and stored so. A token goes out only to its own user or to a holder of
// CreateUser; every other reply and every event carries "" for it.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/errors.h"
#include "common/event_hub.h"
#include "common/tide_buf.h"
#include "common/lower_case.h"
#include "server/users/users.h"
#include "store/record.h"
#include "tcp/commands/admin_common.h"
#include "tcp/commands/dispatch.h"
#include "tcp/commands/handlers.h"
#include "tcp/commands/reply_texts.h"

namespace vel::tcp {

namespace {

using server::UserT;

// The fixed part of a user record: seven bools and the lengths of its three
// texts.
constexpr size_t kUserRecordFixed = 7 + 3 * 4;

void AddUserRecord(TideBufT& pkt, const UserT& u) {
  const server::PermissionT& p = u.Permission;
  pkt.AddString(u.Login);
  pkt.AddString(u.Name);
  pkt.AddBool(u.Disabled);
  pkt.AddBool(p.CreateUser);
  pkt.AddBool(p.DeleteUser);
  pkt.AddBool(p.CreateBase);
  pkt.AddBool(p.DeleteBase);
  pkt.AddBool(p.CreateSeries);
  pkt.AddBool(p.DeleteSeries);
  pkt.AddString(p.Ip);
}

size_t UserRecordSize(const UserT& u) {
  return kUserRecordFixed + u.Login.size() + u.Name.size() + u.Permission.Ip.size();
}

// The login field of a request: missing, incomplete or empty ends the
// command with "incorrect login" (false, *out what the handler returns).
bool ReadLogin(ConnT& c, TideBufT& rd, std::string& login, Error* out) {
  std::optional<std::string> l = rd.GetString();
  if (!l || l->empty()) {
    *out = c.SendError(texts::Uncoded(errs::IncorrectParamLogin));
    return false;
  }
  login = std::move(*l);
  return true;
}

// The request packet and its first login field, as ReadLogin; a packet
// that cannot be read ends the command with its error (no reply).
bool ReadLoginRequest(ConnT& c, std::optional<TideBufT>& rd, std::string& login, Error* out) {
  auto pk = c.GetPacket();
  if (!pk) {
    *out = pk.error();
    return false;
  }
  rd.emplace(*pk);
  return ReadLogin(c, *rd, login, out);
}

// The user fields of 15 and 17 after their logins.
struct UserFields {
  std::string password, name, ip;
  bool disabled = false;
  bool createUser = false, deleteUser = false, createBase = false, deleteBase = false;
  bool createSeries = false, deleteSeries = false;
  std::optional<std::string> token;  // absent: none given
};

// False when the password is missing (the caller answers).
bool ReadUserFields(TideBufT& rd, UserFields& f) {
  std::optional<std::string> pw = rd.GetString();
  if (!pw) return false;
  f.password = std::move(*pw);
  f.name = rd.GetString().value_or("");
  for (bool* b : {&f.disabled, &f.createUser, &f.deleteUser, &f.createBase, &f.deleteBase, &f.createSeries,
                  &f.deleteSeries})
    *b = rd.GetBool().value_or(false);
  f.ip = rd.GetString().value_or("");
  f.token = rd.GetString();
  return true;
}

void Apply(const UserFields& f, UserT& u) {
  u.Name = f.name;
  u.Disabled = f.disabled;
  u.Permission.CreateUser = f.createUser;
  u.Permission.DeleteUser = f.deleteUser;
  u.Permission.CreateBase = f.createBase;
  u.Permission.DeleteBase = f.deleteBase;
  u.Permission.CreateSeries = f.createSeries;
  u.Permission.DeleteSeries = f.deleteSeries;
  u.Permission.Ip = f.ip;
}

// {"UserInst": the record's JSON form}, with its secrets blanked.
PWriter UserEvent(UserT u) {
  u.Password.clear();
  u.Salt.clear();
  u.Token.clear();
  return [u = std::move(u)](JsonWriter& w) {
    w.BeginObject();
    w.Key("UserInst");
    WriteJson(w, u);
    w.EndObject();
  };
}

// A refusal of the registry's one-step create or replace, as the client is told.
Error SendStoreError(ConnT& c, const Error& e) {
  if (e.Is(errs::IncorrectUserExist)) return c.SendError(texts::Uncoded(errs::IncorrectLogin));
  if (e.Is(errs::IncorrectUserNotFound)) return c.SendError(texts::Uncoded(errs::IncorrectUserNotFound));
  return c.SendError(e);
}

}  // namespace

Error fUserGetList(ConnT& c) {
  const auto users = c.Users().GetLogins();
  size_t size = 8;
  for (const auto& u : users) size += UserRecordSize(*u);
  TideBufT pkt = TideBufT::NewFlow(0, static_cast<int64_t>(size));
  pkt.AddInt(static_cast<int64_t>(users.size()));
  for (const auto& u : users) AddUserRecord(pkt, *u);
  return SendLogged(c, pkt);
}

Error fUserGetInfo(ConnT& c) {
  std::optional<TideBufT> rd;
  std::string login;
  Error err;
  if (!ReadLoginRequest(c, rd, login, &err)) return err;
  auto u = c.Users().Get(LowerText(login));
  if (!u) return c.SendError(login);
  const UserT& user = **u;
  const bool mayKnow =
      user.Login == c.user.Login || Permitted(c.Users(), c.user.Login, &server::PermissionT::CreateUser);
  const std::string_view token = mayKnow ? std::string_view(user.Token) : std::string_view();
  TideBufT pkt = TideBufT::NewFlow(0, static_cast<int64_t>(UserRecordSize(user) + 4 + token.size()));
  AddUserRecord(pkt, user);
  pkt.AddString(token);
  return SendLogged(c, pkt);
}

Error fUserCreate(ConnT& c) {
  std::optional<TideBufT> rd;
  std::string login;
  Error err;
  if (!ReadLoginRequest(c, rd, login, &err)) return err;
  login = LowerText(login);
  if (c.Users().Get(login)) return c.SendError(texts::Uncoded(errs::IncorrectLogin));
  UserFields f;
  if (!ReadUserFields(*rd, f)) return c.SendError(texts::Uncoded(errs::IncorrectPassword));
  if (f.token) {
    if (Error e = c.Users().CheckNewToken(*f.token, login)) return c.SendError(e);
  }

  UserT u;
  u.Login = std::move(login);
  u.Salt = server::LoginsT::NewSalt();
  u.Password = server::PasswordHash(f.password, u.Salt);
  Apply(f, u);
  if (f.token) u.Token = *f.token;
  // The registry tests the login and the token again under its lock, so
  // two creates of one login cannot both succeed.
  Result<UserT> made = c.Users().Create(std::move(u));
  if (!made) return SendStoreError(c, made.error());
  return AckAndPublish(c, event::AddUser, "addUser", UserEvent(std::move(*made)));
}

Error fUserRemove(ConnT& c) {
  std::optional<TideBufT> rd;
  std::string login;
  Error err;
  if (!ReadLoginRequest(c, rd, login, &err)) return err;
  auto u = c.Users().RemoveLogin(LowerText(login));
  if (!u && u.error().Is(errs::IncorrectUserNotFound)) return c.SendError(login);
  if (!u && u.error().Is(errs::ErrorCantRemoveUser)) return c.SendError(texts::Uncoded(errs::ErrorCantRemoveUser));
  if (!u) return c.SendError(u.error());
  return AckAndPublish(c, event::RemoveUser, "removeUser", {{"login", Value::Str(std::move(login))}});
}

Error fUpdateUser(ConnT& c) {
  std::optional<TideBufT> rd;
  std::string current, fresh;
  Error err;
  if (!ReadLoginRequest(c, rd, current, &err)) return err;
  auto cur = c.Users().Get(LowerText(current));
  if (!cur) return c.SendError(texts::Uncoded(errs::IncorrectUserNotFound));
  const UserT& old = **cur;
  if (!ReadLogin(c, *rd, fresh, &err)) return err;
  fresh = LowerText(fresh);
  if (auto other = c.Users().Get(fresh); other && (*other)->Login != old.Login) return c.SendError(texts::Uncoded(errs::IncorrectLogin));
  UserFields f;
  if (!ReadUserFields(*rd, f)) return c.SendError(texts::Uncoded(errs::IncorrectPassword));

  UserT u = old;
  if (f.token && *f.token != old.Token) {
    if (Error e = c.Users().CheckNewToken(*f.token, old.Login)) return c.SendError(e);
    u.Token = *f.token;
  }
  u.Login = std::move(fresh);
  u.HashLogin = server::HashLoginOf(u.Login);
  u.Password = server::PasswordHash(f.password, old.Salt);
  Apply(f, u);
  // One locked step: a new login's record is stored before the old one
  // goes, so a failure leaves the user as it was.
  if (Error e = c.Users().Replace(old.Login, u)) return SendStoreError(c, e);
  return AckAndPublish(c, event::UpdateUser, "updateUser", UserEvent(std::move(u)));
}

}  // namespace vel::tcp
