/*
 * Keeps the server's users in memory and in the store's user collection, and decides who may log
 * in. Load fills the registry from the stored documents or, when there are none, from the legacy
 * file. Two maps share one mutex: list_ finds a record by login, tokens_ leads from a token to a
 * login. Methods ending in Locked expect the caller to hold mu_. Changes go to the store first and
 * to the maps only once that succeeded; a registered record is const and gets replaced as a whole,
 * so readers can use it after the lock is released.
 */
#include "server/users/users.h"

#include <openssl/crypto.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/config.h"
#include "common/crypto.h"
#include "common/disk.h"
#include "common/errors.h"
#include "common/logger.h"
#include "common/random_id.h"
#include "server/users/legacy_users.h"
#include "common/lower_case.h"
#include "store/project.h"
#include "store/record.h"
#include "store/requests.h"
#include "store/store_errors.h"

namespace vel::server {

using store::Field;
using store::FieldInfo;

LoginsT Users;

// The order differs from that of the legacy file, which has its own tables in legacy_user_flags.h.
// The array is static because the returned span points into it.
std::span<const FieldInfo> PermissionT::Fields() {
  static constexpr FieldInfo f[] = {
      Field<&PermissionT::UrlGet>("UrlGet", "url_get"),
      Field<&PermissionT::UrlSet>("UrlSet", "url_set"),
      Field<&PermissionT::CreateUser>("CreateUser", "create_user"),
      Field<&PermissionT::DeleteUser>("DeleteUser", "delete_user"),
      Field<&PermissionT::CreateSeries>("CreateSeries", "create_series"),
      Field<&PermissionT::DeleteSeries>("DeleteSeries", "delete_series"),
      Field<&PermissionT::CreateBase>("CreateBase", "create_base"),
      Field<&PermissionT::DeleteBase>("DeleteBase", "delete_base"),
      Field<&PermissionT::CreateTask>("CreateTask", "create_task"),
      Field<&PermissionT::DeleteTask>("DeleteTask", "delete_task"),
      Field<&PermissionT::CreateBackup>("CreateBackup", "create_backup"),
      Field<&PermissionT::ControlBackup>("ControlBackup", "control_backup"),
      Field<&PermissionT::DeleteBackup>("DeleteBackup", "delete_backup"),
      Field<&PermissionT::Ip>("Ip", "ip"),
  };
  return f;
}

std::span<const FieldInfo> UserT::Fields() {
  static constexpr FieldInfo f[] = {
      Field<&UserT::Offset>("Offset", "offset"),
      Field<&UserT::ID>("ID", "id"),
      Field<&UserT::Login>("Login", "login"),
      Field<&UserT::HashLogin>("HashLogin", "hashLogin"),
      Field<&UserT::Name>("Name", "name"),
      Field<&UserT::Token>("Token", "token"),
      Field<&UserT::Password>("Password", "password"),
      Field<&UserT::Salt>("Salt", "salt"),
      Field<&UserT::Permission>("Permission", "permission"),
      Field<&UserT::Disabled>("Disabled", "disabled"),
  };
  return f;
}

void WriteJson(JsonWriter& w, const UserT& u) { store::WriteRecord(w, u); }

// storeLocked computes this anew to find the document of an existing user, so another hash or seed
// would miss the documents already stored.
uint64_t HashLoginOf(std::string_view login) { return XXH64(login.data(), login.size(), 0); }

// The salt follows the password with nothing between: "pw" and "f123450xc" are hashed as
// "pwf123450xc".
std::string PasswordHash(std::string_view password, std::string_view salt) {
  std::string s;
  s.reserve(password.size() + salt.size());
  s.append(password).append(salt);
  return CreateHash(s);
}

// A client that knows the password builds the same value from the salt and the challenge:
// PasswordHash(PasswordHash(password, salt), key).
std::string LoginAnswer(std::string_view passwordHash, std::string_view key) {
  return PasswordHash(passwordHash, key);
}

std::string NewChallengeKey() {
  // 39 secure random digits carry over 129 bits; MD5 spreads them over the
  // 32 hex digits.
  return CreateHash(GenSessionKey("", 39));
}

bool AddressAllowed(std::string_view allowed, std::string_view client) {
  if (allowed.empty() || allowed == "*") return true;
  std::string_view host = client;
  if (host.starts_with('[')) {
    const size_t end = host.find(']');
    host = end == std::string_view::npos ? host.substr(1) : host.substr(1, end - 1);
  } else if (const size_t colon = host.find(':');
             colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
    host = host.substr(0, colon);  // one ":" is a port; more make a bare IPv6 address
  }
  return host == allowed;
}

// Stored documents: keys as written, integers of integer kinds only, texts
// also from byte lists.
Result<UserT> UserFromMap(const ValueMap& m) {
  UserT u;
  if (Error e = store::ReadRecord(m, u, {.what = "udl document", .bytesAsText = true})) return e;
  return u;
}

// The registry.

std::string LoginsT::NewSalt() {
  std::string salt = "0000000xc";
  const std::string id = GenSUid("f");  // "f" and 1 to 8 digits: never longer than the salt
  // Overwrites the front only, so the length stays 9, the width of the salt field in a legacy
  // record: "f12345" gives "f123450xc".
  salt.replace(0, id.size(), id);
  return salt;
}

Error LoginsT::Load() {
  if (!store::Prj.DB) return store::IncorrectBaseNotOpened;
  return Load(*store::Prj.DB, MainPath);
}

// Stored documents win: the legacy file is looked for only when the collection is missing or
// empty. With neither, the registry stays empty and the call succeeds. mu_ is held throughout, so
// methods that take the lock never see a half-filled registry.
Error LoginsT::Load(store::VellumT& db, std::string_view mainPath) {
  std::lock_guard lk(mu_);
  db_ = &db;
  list_.clear();
  tokens_.clear();
  Result<store::Recs> recs = db.NewSelect().From(std::string(kUserCollection)).Select();
  if (!recs && !recs.error().Is(store::FolderNotFound)) return recs.error();
  if (recs && !recs->empty()) {
    for (const store::RecT& r : *recs) {
      Result<UserT> u = UserFromMap(*r.Data);
      if (!u) return Error::Wrap(std::string(kUserCollection) + "/" + r.Id, u.error());
      if (list_.contains(u->Login)) return errs::IncorrectUserExist;
      if (u->ID >= lastID_) lastID_ = u->ID + 1;
      registerLocked(std::make_shared<const UserT>(std::move(*u)));
    }
    return {};
  }
  // Joined without a separator, so mainPath must end with one.
  const std::string legacy = std::string(mainPath) + std::string(kLegacyUserFile);
  Result<bool> exists = IsExistsFile(legacy);
  if (!exists) return exists.error();
  if (!*exists) return {};
  return importLegacy(legacy);
}

Error LoginsT::importLegacy(const std::string& path) {
  Result<LegacyUsersT> file = ReadLegacyUserFile(path);
  if (!file) return file.error();
  // Every user is stored before any is registered; when one cannot be, the
  // ones stored before it are removed again, so the collection is empty and
  // the next start imports the untouched file once more.
  std::vector<uint64_t> stored;
  for (UserT& u : file->users) {
    // The reader leaves HashLogin unset; it must be there before the insert, as the removal after
    // a failure goes by it.
    u.HashLogin = HashLoginOf(u.Login);
    if (Error e = insertLocked(u)) {
      for (uint64_t h : stored) {
        // Left behind, it stops the next start from importing the file.
        if (Error rm = removeDocLocked(h)) VLOG_ERROR("user document", h, "left after a failed import:", rm);
      }
      return e;
    }
    stored.push_back(u.HashLogin);
  }
  for (UserT& u : file->users) registerLocked(std::make_shared<const UserT>(std::move(u)));
  lastID_ = file->lastId;
  version_ = file->version;
  hKey_ = std::move(file->key);
  // Logged only: the users are stored by now, and a later Load that finds documents ignores the
  // file.
  if (::unlink(path.c_str()) != 0) VLOG_ERROR(Error::Errno(errno, "remove " + path).Text());
  return {};
}

SaltReply LoginsT::GetLoginSalt(std::string_view login) const {
  const std::string lower = LowerText(login);
  {
    std::lock_guard lk(mu_);
    if (UserPtr u = findLocked(lower)) return {u->Salt, {}};
  }
  return {NewSalt(), errs::IncorrectParamLogin};
}

// The last check of both login paths, after the password or token was accepted. The client gets
// the same error as for a wrong password; the log names the address as the reason.
Result<UserT> LoginsT::admit(const UserPtr& u, std::string_view clientAddr) const {
  if (!AddressAllowed(u->Permission.Ip, clientAddr)) {
    VLOG_WARNING("login of user", u->Login, "refused: address", clientAddr, "not allowed");
    return errs::IncorrectLoginOrPassword;
  }
  return *u;
}

Result<UserT> LoginsT::ValidateLogin(std::string_view login, std::string_view answer,
                                     std::string_view key, std::string_view clientAddr) const {
  const std::string lower = LowerText(login);
  UserPtr u;
  {
    std::lock_guard lk(mu_);
    u = findLocked(lower);
  }
  // The record never changes once registered, so the check runs outside the
  // lock on the record as it was at the lookup.
  if (!u) return errs::IncorrectLoginOrPassword;
  if (u->Disabled) return errs::IncorrectUserNotFound;
  // Without a challenge key the right answer would be the same at every login.
  if (key.empty()) return errs::IncorrectLoginOrPassword;
  const std::string want = LoginAnswer(u->Password, key);
  // The sizes come first because CRYPTO_memcmp reads want.size() bytes from both sides; its
  // running time does not depend on where they differ.
  if (answer.size() != want.size() || CRYPTO_memcmp(answer.data(), want.data(), want.size()) != 0)
    return errs::IncorrectLoginOrPassword;
  return admit(u, clientAddr);
}

// An empty result means refusal: no key, an unknown login or a disabled user. The client's address
// is not checked here, unlike in ValidateLogin.
std::string LoginsT::ExpectedAnswer(std::string_view login, std::string_view key) const {
  if (key.empty()) return {};
  UserPtr u;
  {
    std::lock_guard lk(mu_);
    u = findLocked(LowerText(login));
  }
  if (!u || u->Disabled) return {};
  return LoginAnswer(u->Password, key);
}

Result<UserT> LoginsT::ValidateToken(std::string_view token, std::string_view clientAddr) const {
  UserPtr u;
  if (!token.empty()) {
    std::lock_guard lk(mu_);
    u = findTokenLocked(token);
  }
  if (!u) return errs::IncorrectUserToken;
  if (u->Disabled) return errs::IncorrectUserNotFound;
  return admit(u, clientAddr);
}

// Takes the login as given; GetLoginSalt and ValidateLogin lower it first.
Result<LoginsT::UserPtr> LoginsT::Get(std::string_view login) const {
  std::lock_guard lk(mu_);
  if (UserPtr u = findLocked(login)) return u;
  return errs::IncorrectUserNotFound;
}

std::vector<LoginsT::UserPtr> LoginsT::GetLogins() const {
  std::lock_guard lk(mu_);
  std::vector<UserPtr> out;
  out.reserve(list_.size());
  for (const auto& [login, u] : list_) out.push_back(u);
  return out;
}

bool LoginsT::TokenTaken(std::string_view token, std::string_view exceptLogin) const {
  std::lock_guard lk(mu_);
  return tokenTakenLocked(token, exceptLogin);
}

// The length counts bytes. The lock is released before this returns, so Create and Replace test
// the token again under their own lock.
Error LoginsT::CheckNewToken(std::string_view token, std::string_view owner) const {
  if (token.size() < kMinTokenLength) return errs::IncorrectTokenLength;
  if (TokenTaken(token, owner)) return errs::IncorrectTokenAlreadyUsed;
  return {};
}

Error LoginsT::Set(UserT rec) {
  std::lock_guard lk(mu_);
  return storeLocked(std::move(rec));
}

Error LoginsT::storeLocked(UserT rec) {
  rec.HashLogin = HashLoginOf(rec.Login);
  if (UserPtr old = findLocked(rec.Login)) {
    // The place in the legacy file belongs to the registered user; what the caller put in Offset
    // is ignored.
    rec.Offset = old->Offset;
    if (!db_) return store::IncorrectBaseNotOpened;
    Error e = db_->NewUpdate()
                  .To(std::string(kUserCollection))
                  .PKs({std::to_string(rec.HashLogin)})
                  .FieldSet(store::RecordToMap(rec))
                  .Strict(true)
                  .Update();
    if (e) return e;
  } else if (Error e = insertLocked(rec)) {
    return e;
  }
  registerLocked(std::make_shared<const UserT>(std::move(rec)));
  return {};
}

Error LoginsT::Remove(const UserT& rec) {
  std::lock_guard lk(mu_);
  UserPtr old = findLocked(rec.Login);
  if (!old) return errs::IncorrectUserNotFound;
  if (Error e = removeDocLocked(old->HashLogin)) return e;
  unregisterLocked(old->Login);
  return {};
}

Result<LoginsT::UserPtr> LoginsT::RemoveLogin(std::string_view login) {
  std::lock_guard lk(mu_);
  UserPtr old = findLocked(login);
  if (!old) return errs::IncorrectUserNotFound;
  if (old->ID == 0) return errs::ErrorCantRemoveUser;
  // An enabled user who may create users can go only if another such user remains. A disabled one
  // does not count as the one that remains, and can itself be removed freely.
  if (old->Permission.CreateUser && !old->Disabled) {
    bool another = false;
    for (const auto& [login, u] : list_)
      if (u != old && u->Permission.CreateUser && !u->Disabled) another = true;
    if (!another) return errs::ErrorCantRemoveUser;
  }
  if (Error e = removeDocLocked(old->HashLogin)) return e;
  unregisterLocked(old->Login);
  return old;
}

Result<UserT> LoginsT::Create(UserT rec) {
  std::lock_guard lk(mu_);
  if (findLocked(rec.Login)) return errs::IncorrectUserExist;
  if (tokenTakenLocked(rec.Token, rec.Login)) return errs::IncorrectTokenAlreadyUsed;
  // The first user gets 1, so id 0, which RemoveLogin refuses to remove, is not handed out;
  // lastID_ then becomes 2.
  rec.ID = lastID_ == 0 ? 1 : lastID_;
  rec.HashLogin = HashLoginOf(rec.Login);
  if (Error e = insertLocked(rec)) return e;
  // Moved on only after the insert, so a failed Create uses up no id.
  lastID_ = rec.ID + 1;
  registerLocked(std::make_shared<const UserT>(rec));
  return rec;
}

Error LoginsT::Replace(std::string_view oldLogin, UserT rec) {
  std::lock_guard lk(mu_);
  UserPtr old = findLocked(oldLogin);
  if (!old) return errs::IncorrectUserNotFound;
  // The user itself may keep its token, under the new login too.
  if (tokenTakenLocked(rec.Token, oldLogin)) return errs::IncorrectTokenAlreadyUsed;
  if (rec.Login == oldLogin) return storeLocked(std::move(rec));
  if (findLocked(rec.Login)) return errs::IncorrectUserExist;
  rec.HashLogin = HashLoginOf(rec.Login);
  // A new login means a new document. Inserting it first keeps the user stored at each moment; if
  // the old document cannot be removed, the new one is taken back and the registry still holds the
  // old user.
  if (Error e = insertLocked(rec)) return e;
  if (Error e = removeDocLocked(old->HashLogin)) {
    if (Error rm = removeDocLocked(rec.HashLogin))
      VLOG_ERROR("user document", rec.HashLogin, "left after a failed rename:", rm);
    return e;
  }
  unregisterLocked(old->Login);
  registerLocked(std::make_shared<const UserT>(std::move(rec)));
  return {};
}

uint64_t LoginsT::LastID() const {
  std::lock_guard lk(mu_);
  return lastID_;
}

uint64_t LoginsT::LegacyVersion() const {
  std::lock_guard lk(mu_);
  return version_;
}

Error LoginsT::insertLocked(const UserT& rec) {
  if (!db_) return store::IncorrectBaseNotOpened;
  return db_->NewInsert().To(std::string(kUserCollection)).Insert(rec);
}

Error LoginsT::removeDocLocked(uint64_t hashLogin) {
  if (!db_) return store::IncorrectBaseNotOpened;
  return db_->NewRemove()
      .From(std::string(kUserCollection))
      .PKs({std::to_string(hashLogin)})
      .Remove()
      .err;
}

// An older record of the same login goes first, or its token would keep leading to this login and
// emplace would leave the old entry in list_.
void LoginsT::registerLocked(UserPtr u) {
  unregisterLocked(u->Login);
  if (!u->Token.empty()) tokens_.emplace(u->Token, u->Login);
  std::string login = u->Login;
  list_.emplace(std::move(login), std::move(u));
}

void LoginsT::unregisterLocked(const std::string& login) {
  auto it = list_.find(login);
  if (it == list_.end()) return;
  const std::string& token = it->second->Token;
  if (!token.empty()) {
    // Several users may share a token, as Load does not refuse that, so only the entry of this
    // login is erased.
    auto [b, e] = tokens_.equal_range(token);
    for (auto t = b; t != e; ++t)
      if (t->second == login) {
        tokens_.erase(t);
        break;
      }
  }
  // Comes last, because token refers into the record that this may free.
  list_.erase(it);
}

LoginsT::UserPtr LoginsT::findLocked(std::string_view login) const {
  auto it = list_.find(login);
  return it == list_.end() ? nullptr : it->second;
}

LoginsT::UserPtr LoginsT::findTokenLocked(std::string_view token) const {
  auto it = tokens_.find(token);
  return it == tokens_.end() ? nullptr : findLocked(it->second);
}

// An empty token is never taken, so any number of users can have none. The entry of exceptLogin
// itself does not count.
bool LoginsT::tokenTakenLocked(std::string_view token, std::string_view exceptLogin) const {
  if (token.empty()) return false;
  auto [b, e] = tokens_.equal_range(token);
  for (auto t = b; t != e; ++t)
    if (t->second != exceptLogin) return true;
  return false;
}

}  // namespace vel::server
