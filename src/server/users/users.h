#pragma once
// Users, their permissions and the login checks of both client interfaces.
//
// Stored form: one document per user in the store collection "udl", named by
// the decimal text of HashLogin, holding the fields under their db keys
// (MessagePack, sealed by the collection's options). The registry keeps
// every user in memory; each change is written to its document at once.
//
// Login exchange: the client gets the user's salt and a one-time challenge
// key K (32 lower-case hex digits) and answers with
//   hex(MD5(Password + K)), where Password = hex(MD5(password + salt)).
// Passwords, hashes, answers, tokens and keys never go into a log line.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/json_writer.h"
#include "common/value.h"
#include "store/record.h"

namespace vel::store {
class VellumT;
}

namespace vel::server {

struct PermissionT {
  bool UrlGet = false;
  bool UrlSet = false;
  bool CreateUser = false;
  bool DeleteUser = false;
  bool CreateSeries = false;
  bool DeleteSeries = false;
  bool CreateBase = false;
  bool DeleteBase = false;
  bool CreateTask = false;
  bool DeleteTask = false;
  bool CreateBackup = false;
  bool ControlBackup = false;
  bool DeleteBackup = false;
  // Allowed client address: "" or "*" for any, else one address.
  std::string Ip;

  static std::span<const store::FieldInfo> Fields();
  bool operator==(const PermissionT&) const = default;
};

struct UserT {
  int64_t Offset = 0;  // record place in a version-2 legacy file; else 0
  uint64_t ID = 0;     // 0 is the built-in user
  std::string Login;
  uint64_t HashLogin = 0;  // HashLoginOf(Login); names the document
  std::string Name;
  std::string Token;     // empty: none
  std::string Password;  // PasswordHash: 32 lower-case hex digits
  std::string Salt;      // 9 characters
  PermissionT Permission;
  bool Disabled = false;

  static std::span<const store::FieldInfo> Fields();
  bool operator==(const UserT&) const = default;
};

// The JSON form: the fields in their declared order under their keys,
// "permission" with its flags and "ip" in theirs.
void WriteJson(JsonWriter& w, const UserT& u);

// The shortest token a client may give a user, in bytes.
inline constexpr size_t kMinTokenLength = 4;

// The user collection of the store.
inline constexpr std::string_view kUserCollection = "udl";

// XXH64 with seed 0 of the login's bytes.
uint64_t HashLoginOf(std::string_view login);
// hex(MD5(password + salt)), lower case.
std::string PasswordHash(std::string_view password, std::string_view salt);
// The answer a client gives for a stored password hash and challenge key:
// hex(MD5(passwordHash + key)), lower case.
std::string LoginAnswer(std::string_view passwordHash, std::string_view key);
// A fresh challenge key: 32 lower-case hex digits from the secure source.
std::string NewChallengeKey();

// Whether a user whose Ip setting is `allowed` may log in from `client`:
// "" and "*" allow every address; otherwise the client's address must equal
// the setting. `client` may carry a port ("a.b.c.d:p", "[v6]:p"); only the
// address part is compared.
bool AddressAllowed(std::string_view allowed, std::string_view client);

// A user record from a stored document, fields by db key. Missing fields
// and nil keep their zero values, unknown keys are ignored; integers of any
// width are taken when the value fits the field, texts also from byte lists.
// A value of another kind fails with a text naming the field.
Result<UserT> UserFromMap(const ValueMap& m);

// GetLoginSalt's answer: a salt and, for an unknown login, an error too
// (both: the salt is answered either way, so that a reply does not tell
// known logins from unknown ones).
struct SaltReply {
  std::string Salt;
  Error Err;
};

// The user registry. Every operation takes the registry's lock for its whole
// run, store requests included, and calls back into nothing; the store's own
// locks are taken inside it. Records handed out are shared and never change:
// a change replaces the whole record, so a caller may keep reading what it
// got. Thread safe.
class LoginsT {
 public:
  using UserPtr = std::shared_ptr<const UserT>;

  LoginsT() = default;
  LoginsT(const LoginsT&) = delete;
  LoginsT& operator=(const LoginsT&) = delete;

  // Loads every document of "udl" from `db`, which must outlive the registry
  // and serves every later change. A missing collection counts as empty;
  // with no documents and the legacy file mainPath + "db.udl" present, that
  // file is imported, stored and deleted. Errors: the store's (a document
  // that cannot be read or decoded among them), IncorrectUserExist for a
  // login found twice, the legacy import's. The start ends on any of them.
  Error Load(store::VellumT& db, std::string_view mainPath);
  // Load on the process's project store and main folder.
  Error Load();

  // A new salt: "f" and up to 8 random digits over "0000000xc", always 9
  // characters.
  static std::string NewSalt();

  // The salt of the lower-cased login, disabled users included; for an
  // unknown login a fresh salt with IncorrectParamLogin, so that replies do
  // not tell known logins from unknown ones.
  SaltReply GetLoginSalt(std::string_view login) const;

  // Checks a login answer for the challenge key the exchange handed out
  // (each key is good for one check; keeping it so is the caller's).
  // Errors: IncorrectLoginOrPassword for an unknown login, a wrong answer
  // (upper-case hex included), an empty key or an address the user's Ip does
  // not allow (that one also logs a WARNING); IncorrectUserNotFound for a
  // disabled user. On success a copy of the user's record.
  Result<UserT> ValidateLogin(std::string_view login, std::string_view answer,
                              std::string_view key, std::string_view clientAddr) const;

  // The answer ValidateLogin takes for the key from the user's record as it
  // is now: empty for an unknown or disabled login, or an empty key.
  std::string ExpectedAnswer(std::string_view login, std::string_view key) const;

  // Finds the user holding the token. Errors: IncorrectUserToken when none
  // does (always for the empty token), IncorrectUserNotFound for a disabled
  // user, IncorrectLoginOrPassword (with a WARNING) for an address the
  // user's Ip does not allow.
  Result<UserT> ValidateToken(std::string_view token, std::string_view clientAddr) const;

  // The record of exactly this login (not lower-cased), or
  // IncorrectUserNotFound.
  Result<UserPtr> Get(std::string_view login) const;
  // Every registered record, in no fixed order.
  std::vector<UserPtr> GetLogins() const;
  // True when a user other than `exceptLogin` holds the non-empty token,
  // disabled users included.
  bool TokenTaken(std::string_view token, std::string_view exceptLogin = {}) const;
  // The checks of a token being given to the user `owner`:
  // IncorrectTokenLength below kMinTokenLength bytes, then
  // IncorrectTokenAlreadyUsed when TokenTaken.
  Error CheckNewToken(std::string_view token, std::string_view owner) const;

  // Stores a new or changed user. HashLogin is computed from the login; for
  // a registered login the registered Offset is kept and every field of the
  // stored document is replaced (a document lacking a field fails); a new
  // login is inserted (a document already under its hash fails). Neither
  // lower-cases the login nor assigns or checks the id. On error the
  // registry is unchanged.
  Error Set(UserT rec);
  // Removes the user with rec.Login: its document, then its entry. An
  // unregistered login gives IncorrectUserNotFound and touches nothing; a
  // store error leaves the registry unchanged.
  Error Remove(const UserT& rec);
  // Removes the user that holds the login now, in one step with the check
  // of its id, so that a rename between a look-up and the removal cannot
  // make it take another user. IncorrectUserNotFound for an unregistered
  // login, ErrorCantRemoveUser for the first user (id 0) and for the last
  // enabled user holding CreateUser (else no client could make users again,
  // as for the administrator velmar-setup makes), else as Remove. On
  // success the removed record.
  Result<UserPtr> RemoveLogin(std::string_view login);

  // Creates a user in one step: IncorrectUserExist for a registered login,
  // IncorrectTokenAlreadyUsed for a token another user holds; else the user
  // gets the next id (LastID, 1 when it is 0), is stored, and LastID then
  // moves past it. Returns the stored record. A failure changes nothing.
  Result<UserT> Create(UserT rec);
  // Replaces the user registered as oldLogin with rec, which may carry a new
  // login: IncorrectUserNotFound when oldLogin is unknown,
  // IncorrectTokenAlreadyUsed for a token another user holds; then the same
  // login is a Set. A new login: IncorrectUserExist when it is taken; the
  // new document is written before the old one goes, and when the old one
  // cannot be removed the new one is removed again, so a failure leaves the
  // user as it was.
  Error Replace(std::string_view oldLogin, UserT rec);

  uint64_t LastID() const;
  // The header version of an imported legacy file; 0 when none was imported.
  uint64_t LegacyVersion() const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Table = std::unordered_map<std::string, UserPtr, Hash, std::equal_to<>>;
  using TokenIndex = std::unordered_multimap<std::string, std::string, Hash, std::equal_to<>>;

  Error importLegacy(const std::string& path);
  Error storeLocked(UserT rec);
  Error insertLocked(const UserT& rec);
  Error removeDocLocked(uint64_t hashLogin);
  void registerLocked(UserPtr u);
  void unregisterLocked(const std::string& login);
  UserPtr findLocked(std::string_view login) const;
  UserPtr findTokenLocked(std::string_view token) const;
  bool tokenTakenLocked(std::string_view token, std::string_view exceptLogin) const;
  Result<UserT> admit(const UserPtr& u, std::string_view clientAddr) const;

  mutable std::mutex mu_;
  store::VellumT* db_ = nullptr;
  uint64_t lastID_ = 0;
  uint64_t version_ = 0;  // legacy header version
  std::string hKey_;      // legacy header key text; secret
  Table list_;
  TokenIndex tokens_;     // token -> login; empty tokens are not indexed
};

// The process-wide registry: every session of both servers logs in against the one list.
extern LoginsT Users;

}  // namespace vel::server
