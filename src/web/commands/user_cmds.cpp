#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/event_hub.h"
#include "common/lower_case.h"
#include "server/users/users.h"
#include "web/commands/handlers.h"

namespace vel::web {
namespace {

using server::PermissionT;
using server::UserT;

// The flags these commands show and set, in the order of the reply. The
// requests name the same keys (control_backup after delete_backup there);
// every failure gives the same error, so one order serves both.
constexpr std::pair<const char*, bool PermissionT::*> kFlags[] = {
    {"create_user", &PermissionT::CreateUser},     {"delete_user", &PermissionT::DeleteUser},
    {"create_series", &PermissionT::CreateSeries}, {"delete_series", &PermissionT::DeleteSeries},
    {"create_base", &PermissionT::CreateBase},     {"delete_base", &PermissionT::DeleteBase},
    {"create_backup", &PermissionT::CreateBackup}, {"control_backup", &PermissionT::ControlBackup},
    {"delete_backup", &PermissionT::DeleteBackup}};

// "p" as an object (BadPacket otherwise) and its "login" text
// (IncorrectParamLogin otherwise), the reply's "p" made empty first.
Error ReadLogin(CommandCtx& c, const ValueMap*& p, const std::string*& login) {
  c.reply.MakeP();
  p = Object(c.req.Param);
  if (!p) return errs::BadPacket;
  login = TextParam(p, "login");
  if (!login) return errs::IncorrectParamLogin;
  return {};
}

// Whether the caller may see u's token: its own, or the caller makes users.
bool MayKnowToken(const UserT& caller, const UserT& u) {
  return caller.Login == u.Login || (caller.Permission.CreateUser && !caller.Disabled);
}

// {"id","login","password","token","name","permission","disabled"} onto
// out; the password is always "", the token "" unless withToken. Written by
// hand: a user list holds thousands of them, and all but a few texts are
// fixed.
void AppendUser(std::string& out, const UserT& u, bool withToken) {
  out += "{\"id\":";
  out += std::to_string(u.ID);
  out += ",\"login\":";
  AppendJsonString(out, u.Login);
  out += ",\"password\":\"\",\"token\":";
  AppendJsonString(out, withToken ? std::string_view(u.Token) : std::string_view());
  out += ",\"name\":";
  AppendJsonString(out, u.Name);
  out += ",\"permission\":{";
  for (const auto& [key, flag] : kFlags) {
    out += '"';
    out += key;
    out += u.Permission.*flag ? "\":true," : "\":false,";
  }
  out += "\"ip\":";
  AppendJsonString(out, u.Permission.Ip);
  out += u.Disabled ? "},\"disabled\":true}" : "},\"disabled\":false}";
}

void WriteUser(JsonWriter& w, const UserT& u, bool withToken) {
  std::string json;
  AppendUser(json, u, withToken);
  w.RawJson(json);
}

// The flags present in a permission table over p: each must be a boolean
// and "ip" a text, else IncorrectAccesDenied; absent keys keep p's values.
Error ApplyPermission(const ValueMap& m, PermissionT& p) {
  PermissionT out = p;
  for (const auto& [key, flag] : kFlags) {
    auto it = m.find(key);
    if (it == m.end()) continue;
    const bool* b = it->second.If<bool>();
    if (!b) return errs::IncorrectAccesDenied;
    out.*flag = *b;
  }
  if (auto it = m.find("ip"); it != m.end()) {
    const std::string* ip = it->second.If<std::string>();
    if (!ip) return errs::IncorrectAccesDenied;
    out.Ip = *ip;
  }
  p = std::move(out);
  return {};
}

// The registry's refusals of its one-step create and replace, as the
// commands name them.
Error StoreRefusal(const Error& e) {
  if (e.Is(errs::IncorrectUserExist)) return errs::IncorrectLogin;
  return e;
}

// The reply {"UserInst": u} for the caller (it holds CreateUser), and the
// same reply with the token blanked as the command's event.
void ReplyAndPublish(CommandCtx& c, int64_t type, const UserT& u) {
  c.reply.PutWith("UserInst", [&](JsonWriter& w) { WriteUser(w, u, true); });
  ReplyT ev(c.reply.Command, c.reply.Id);
  ev.PutWith("UserInst", [&](JsonWriter& w) { WriteUser(w, u, false); });
  PublishReply(c.svc.hub, type, ev);
}

}  // namespace

namespace cmd {

Outcome GetUserList(CommandCtx& c) {
  c.reply.MakeP();
  std::vector<server::LoginsT::UserPtr> users = c.svc.users.GetLogins();
  std::sort(users.begin(), users.end(), [](const auto& a, const auto& b) { return a->Login < b->Login; });
  std::string list = "{";
  list.reserve(users.size() * 360);
  for (const auto& u : users) {
    if (list.size() > 1) list += ',';
    AppendJsonString(list, u->Login);
    list += ':';
    AppendUser(list, *u, MayKnowToken(c.user, *u));
  }
  list += '}';
  c.reply.PutRaw("UserList", std::move(list));
  return {};
}

Outcome GetUser(CommandCtx& c) {
  const ValueMap* p;
  const std::string* login;
  if (Error e = ReadLogin(c, p, login)) return e;
  Result<server::LoginsT::UserPtr> u = c.svc.users.Get(LowerText(*login));
  if (!u) return errs::IncorrectUserNotFound;
  c.reply.PutWith("UserInst", [&](JsonWriter& w) { WriteUser(w, **u, MayKnowToken(c.user, **u)); });
  return {};
}

Outcome AddUser(CommandCtx& c) {
  const ValueMap* p;
  const std::string* login;
  if (Error e = ReadLogin(c, p, login)) return e;
  if (login->empty()) return errs::IncorrectLoginLength;
  UserT u;
  u.Login = LowerText(*login);
  if (c.svc.users.Get(u.Login)) return errs::IncorrectLogin;
  const std::string* password = TextParam(p, "password");
  if (!password) return errs::IncorrectPassword;
  if (const std::string* token = TextParam(p, "token")) u.Token = *token;
  if (!u.Token.empty())
    if (Error e = c.svc.users.CheckNewToken(u.Token, u.Login)) return e;
  u.Disabled = BoolParam(p, "disabled").value_or(false);
  if (const std::string* name = TextParam(p, "name")) u.Name = *name;
  u.Salt = server::LoginsT::NewSalt();
  u.Password = server::PasswordHash(*password, u.Salt);
  if (const ValueMap* perm = ObjectParam(p, "permission")) {
    u.Permission.Ip.assign(1, '*');  // any address
    if (Error e = ApplyPermission(*perm, u.Permission)) return e;
  }
  // The login and the token are checked again under the registry's lock.
  Result<UserT> made = c.svc.users.Create(std::move(u));
  if (!made) return StoreRefusal(made.error());
  ReplyAndPublish(c, event::AddUser, *made);
  return {};
}

Outcome UpdateUser(CommandCtx& c) {
  const ValueMap* p;
  const std::string* login;
  if (Error e = ReadLogin(c, p, login)) return e;
  Result<server::LoginsT::UserPtr> cur = c.svc.users.Get(LowerText(*login));
  if (!cur) return errs::IncorrectUserNotFound;
  const UserT& old = **cur;
  if (old.ID == 0) return errs::UserCanNotByChanged;
  const ValueMap* inst = ObjectParam(p, "UserInst");
  if (!inst) return errs::IncorrectUserInst;

  UserT u = old;
  if (const std::string* fresh = TextParam(inst, "login")) {
    if (fresh->empty()) return errs::IncorrectLoginLength;
    u.Login = LowerText(*fresh);
    if (u.Login != old.Login && c.svc.users.Get(u.Login)) return errs::IncorrectLogin;
  }
  if (const std::string* password = TextParam(inst, "password"))
    u.Password = server::PasswordHash(*password, old.Salt);
  if (const std::string* token = TextParam(inst, "token"); token && *token != old.Token) {
    if (Error e = c.svc.users.CheckNewToken(*token, old.Login)) return e;
    u.Token = *token;
  }
  if (auto disabled = BoolParam(inst, "disabled")) u.Disabled = *disabled;
  if (const std::string* name = TextParam(inst, "name")) u.Name = *name;
  if (const ValueMap* perm = ObjectParam(inst, "permission"))
    if (Error e = ApplyPermission(*perm, u.Permission)) return e;
  // One locked step: a new login's record is stored before the old one
  // goes, the same login is updated in place, and a failure leaves the user
  // as it was.
  if (Error e = c.svc.users.Replace(old.Login, u)) return StoreRefusal(e);
  ReplyAndPublish(c, event::UpdateUser, u);
  return {};
}

Outcome RemoveUser(CommandCtx& c) {
  const ValueMap* p;
  const std::string* login;
  if (Error e = ReadLogin(c, p, login)) return e;
  Result<server::LoginsT::UserPtr> u = c.svc.users.RemoveLogin(LowerText(*login));
  if (!u) return u.error().Is(errs::IncorrectUserNotFound) ? errs::IncorrectParamLogin : errs::ErrorCantRemoveUser;
  c.reply.Put("login", Value::Str((*u)->Login));
  return {};
}

}  // namespace cmd

}  // namespace vel::web
