/*
 * Checks the login formulas on their own, and the user registry against a store opened in a
 * scratch folder. A registry test calls Load first, because that hands the registry its store,
 * then changes users and looks at up to three places: the registry in memory, the document files
 * under cfg/udl/, and a second registry filled through Reload, which sees only what reached the
 * disk. Some tests insert or remove documents directly in the store to make the registry and its
 * documents disagree. One set of fixed values (password "secret", salt "f123450xc", kKey) links
 * the formula test to the login test, so the expected answer can be a literal.
 */
#include "server/users/users.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>

#include "common/errors.h"
#include "common/file_util.h"
#include "server/testing/server_testing.h"
#include "common/lower_case.h"
#include "store/encoder.h"
#include "store/requests.h"
#include "support/scratch.h"

namespace vel::server {
namespace {

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

// Member order matters, since members are destroyed in reverse: the registries' stores must
// outlive them, so users comes after prj, and both come after the folder they work in. A registry
// local to a test body is gone before any member is.
class UsersTest : public ::testing::Test {
 protected:
  // Only opens the store. Load is left to each test, so that a test can put documents in place
  // before the registry reads them.
  void SetUp() override { testing::OpenStore(prj, dir.path()); }

  store::VellumT& db() { return *prj.DB; }
  // Appends without a separator, so dir.path() has to end with one.
  std::string udl() const { return dir.path() + "cfg/udl/"; }

  // HashLogin stays 0 here: Set and Create compute it, but a test that inserts the record straight
  // into the store must fill it in itself. The salt is random, so an expected answer has to be
  // derived from the returned Password and cannot be a literal. Permission.Ip stays empty, which
  // admits any client address.
  static UserT Make(const std::string& login, const std::string& password, uint64_t id = 1) {
    UserT u;
    u.ID = id;
    u.Login = login;
    u.Name = "Name of " + login;
    u.Salt = LoginsT::NewSalt();
    u.Password = PasswordHash(password, u.Salt);
    u.Permission.CreateBase = true;
    return u;
  }

  // What the next start loads: a fresh registry over a store opened anew.
  Error Reload(LoginsT& r) {
    // The registry keeps a pointer to the store it was loaded from, so the project is held until
    // the fixture ends. Holding it through unique_ptr keeps its address fixed when a further
    // Reload makes the vector grow.
    restarts_.push_back(std::make_unique<store::ProjectT>());
    testing::OpenStore(*restarts_.back(), dir.path());
    return r.Load(*restarts_.back()->DB, dir.path());
  }

  vel::testing::ScratchDir dir;
  store::ProjectT prj;
  LoginsT users;

 private:
  std::vector<std::unique_ptr<store::ProjectT>> restarts_;
};

// Literals pin the formulas because stored data depends on them: a different login hash would look
// for documents under other names, and a different password hash would no longer match the stored
// ones.
TEST(UserFormulas, KnownValues) {
  EXPECT_EQ(HashLoginOf("op"), 14078628855913645611ull);
  EXPECT_EQ(HashLoginOf("admin"), 2239877576446804528ull);
  EXPECT_EQ(PasswordHash("secret", "f123450xc"), "da8d3e1bc211da86894bd9e0e4a217af");
  // Chained from the line above: the password hash of "secret" goes in with kKey, and the result
  // is the answer that LoginChecks sends for admin.
  EXPECT_EQ(LoginAnswer("da8d3e1bc211da86894bd9e0e4a217af", kKey), "80a7077076daa72e08eb7d4d8e4683d7");

  const std::string k = NewChallengeKey();
  EXPECT_EQ(k.size(), 32u);
  EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(k, NewChallengeKey());
}

TEST(UserFormulas, SaltIsNineCharactersOverTheFixedTail) {
  std::set<std::string> seen;
  for (int i = 0; i < 300; ++i) {
    const std::string s = LoginsT::NewSalt();
    ASSERT_EQ(s.size(), 9u) << s;
    ASSERT_EQ(s[0], 'f') << s;
    // Finds where the digits stop, counting from after the "f". For "f123450xc" that is index 7,
    // so "xc" is compared with the last two characters of the pattern. With eight random digits
    // nothing but digits follows, end becomes 9 and both substrings are empty.
    const size_t digits = s.find_first_not_of("0123456789", 1);
    // "f" and the digits of the number, then the rest of "0000000xc".
    const size_t end = digits == std::string::npos ? 9 : digits;
    EXPECT_EQ(s.substr(end), std::string("0000000xc").substr(end)) << s;
    seen.insert(s);
  }
  // Leaves room for a few chance repeats among 300 random salts, while a constant or very narrow
  // source still fails.
  EXPECT_GT(seen.size(), 290u);
}

TEST(UserFormulas, AllowedAddress) {
  struct Case {
    const char* allowed;
    const char* client;
    bool ok;
  } cases[] = {
      {"", "10.1.2.3:5000", true},
      {"*", "10.1.2.3:5000", true},
      {"10.1.2.3", "10.1.2.3:5000", true},
      {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.3", "10.1.2.4:5000", false},
      {"10.1.2.3", "10.1.2.33:5000", false},
      {"10.1.2.3", "", false},
      {"::1", "[::1]:5000", true},
      {"::1", "::1", true},
      {"::1", "[::2]:5000", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(AddressAllowed(c.allowed, c.client), c.ok) << c.allowed << " from " << c.client;
}

TEST(UserRecord, StoredFormRoundTrips) {
  // Every flag alone, so that a flag read under another flag's key shows.
  bool PermissionT::*flags[] = {
      &PermissionT::UrlGet,       &PermissionT::UrlSet,       &PermissionT::CreateUser,
      &PermissionT::DeleteUser,   &PermissionT::CreateSeries, &PermissionT::DeleteSeries,
      &PermissionT::CreateBase,   &PermissionT::DeleteBase,   &PermissionT::CreateTask,
      &PermissionT::DeleteTask,   &PermissionT::CreateBackup, &PermissionT::ControlBackup,
      &PermissionT::DeleteBackup};
  for (bool PermissionT::*f : flags) {
    // Offset is negative and ID is the largest unsigned value, so passing either through the
    // other's integer type would show. The hash of "op" is above the signed 64-bit maximum too.
    UserT u{.Offset = -5, .ID = UINT64_MAX, .Login = "op", .HashLogin = HashLoginOf("op"),
            .Name = "n", .Token = "t", .Password = "p", .Salt = "s", .Permission = {}, .Disabled = true};
    u.Permission.*f = true;
    u.Permission.Ip = "*";
    Result<std::string> bytes = store::Msg.Marshal(u);
    ASSERT_TRUE(bytes);
    Result<ValueMap> m = store::Msg.Unmarshal(*bytes);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->at("hashLogin"), Value::U64(14078628855913645611ull));
    EXPECT_EQ(m->at("id"), Value::U64(UINT64_MAX));
    Result<UserT> back = UserFromMap(*m);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, u);
  }
}

TEST_F(UsersTest, FreshStoreHasNoUsers) {
  // An Error tests true when it holds an error, so ASSERT_FALSE means success here. A Result is
  // the other way round: it tests true when it holds a value.
  ASSERT_FALSE(users.Load(db(), dir.path()));
  EXPECT_TRUE(users.GetLogins().empty());
  SaltReply a = users.GetLoginSalt("admin");
  SaltReply b = users.GetLoginSalt("admin");
  EXPECT_TRUE(a.Err.Is(errs::IncorrectParamLogin));
  EXPECT_EQ(a.Salt.size(), 9u);
  EXPECT_NE(a.Salt, b.Salt);
  Result<UserT> v = users.ValidateLogin("admin", "x", kKey, "127.0.0.1");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "#13002 incorrect login or password");
}

TEST_F(UsersTest, LoginChecks) {
  ASSERT_FALSE(users.Load(db(), dir.path()));
  UserT admin = Make("admin", "secret");
  // Replaces the random salt from Make with the one in UserFormulas, so the literal answer below
  // applies. Password has to be recomputed after the salt changes, or the two would not belong
  // together.
  admin.Salt = "f123450xc";
  admin.Password = PasswordHash("secret", admin.Salt);
  UserT clerk = Make("бухгалтер", "пароль", 2);
  UserT off = Make("off", "pw", 3);
  off.Disabled = true;
  off.Token = "tok-off";
  admin.Token = "tok-admin";
  for (const UserT& u : {admin, clerk, off}) ASSERT_FALSE(users.Set(u));

  // Salts: known logins always the same one, disabled users included.
  EXPECT_EQ(users.GetLoginSalt("ADMIN").Salt, "f123450xc");
  EXPECT_FALSE(users.GetLoginSalt("ADMIN").Err);
  EXPECT_EQ(users.GetLoginSalt("off").Salt, off.Salt);
  EXPECT_FALSE(users.GetLoginSalt("off").Err);

  const std::string good = "80a7077076daa72e08eb7d4d8e4683d7";
  std::string upper = good;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // Each refused row differs from an accepted login in one respect. The empty-key row carries the
  // answer that is correct for an empty key, so only the key itself can cause the refusal;
  // likewise "off" answers correctly, which leaves its disabled state as the reason.
  struct Case {
    std::string login, answer, key;
    const PrjError* want;  // nullptr: accepted
  } cases[] = {
      {"admin", good, kKey, nullptr},
      {"AdMiN", good, kKey, nullptr},
      {"admin", upper, kKey, &errs::IncorrectLoginOrPassword},
      {"admin", good, "fedcba9876543210fedcba9876543210", &errs::IncorrectLoginOrPassword},
      {"admin", good.substr(0, 31), kKey, &errs::IncorrectLoginOrPassword},
      {"admin", LoginAnswer(admin.Password, ""), "", &errs::IncorrectLoginOrPassword},
      {"nobody", good, kKey, &errs::IncorrectLoginOrPassword},
      {"БУХГАЛТЕР", LoginAnswer(clerk.Password, kKey), kKey, nullptr},
      {"off", LoginAnswer(off.Password, kKey), kKey, &errs::IncorrectUserNotFound},
  };
  for (const Case& c : cases) {
    Result<UserT> r = users.ValidateLogin(c.login, c.answer, c.key, "10.0.0.1:4000");
    if (!c.want) {
      ASSERT_TRUE(r) << c.login << ": " << r.error().Text();
      // The record carries the registered lower-case login, not the spelling the client typed. The
      // Cyrillic row shows that lower-casing must go beyond ASCII.
      EXPECT_EQ(r->Login, LowerText(c.login));
    } else {
      ASSERT_FALSE(r) << c.login;
      EXPECT_TRUE(r.error().Is(*c.want)) << c.login << ": " << r.error().Text();
    }
  }

  // Tokens.
  Result<UserT> t = users.ValidateToken("tok-admin", "10.0.0.1:4000");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Login, "admin");
  // The address "h" is no obstacle, as these users have an empty Ip setting; the two errors come
  // from the token alone.
  EXPECT_EQ(users.ValidateToken("tok-off", "h").error().Text(), "#13000 user not found");
  EXPECT_EQ(users.ValidateToken("tok-none", "h").error().Text(), "#130010 incorrect token");
  // clerk has no token: the empty token never logs anyone in.
  EXPECT_TRUE(users.ValidateToken("", "h").error().Is(errs::IncorrectUserToken));
}

TEST_F(UsersTest, AllowedAddressIsCheckedAtEveryLogin) {
  ASSERT_FALSE(users.Load(db(), dir.path()));
  UserT u = Make("op", "pw");
  u.Token = "tok-op";
  u.Permission.Ip = "10.0.0.5";
  ASSERT_FALSE(users.Set(u));
  // The answer and the token are right in every call below, so the address alone decides. The
  // accepted calls use ports 4000 and 1, which shows that the port plays no part.
  const std::string answer = LoginAnswer(u.Password, kKey);
  EXPECT_TRUE(users.ValidateLogin("op", answer, kKey, "10.0.0.5:4000"));
  EXPECT_TRUE(users.ValidateLogin("op", answer, kKey, "10.0.0.6:4000")
                  .error()
                  .Is(errs::IncorrectLoginOrPassword));
  EXPECT_TRUE(users.ValidateToken("tok-op", "10.0.0.5:1"));
  EXPECT_TRUE(users.ValidateToken("tok-op", "10.0.0.6:1").error().Is(errs::IncorrectLoginOrPassword));
}

TEST_F(UsersTest, LoginWithCapitalsIsNeverFoundByTheChecks) {
  ASSERT_FALSE(users.Load(db(), dir.path()));
  // Set stores "Op" as given and Get matches it exactly, but the login checks look for "op", which
  // is not registered. Code that adds users must therefore lower-case the login first.
  UserT u = Make("Op", "pw");
  ASSERT_FALSE(users.Set(u));
  EXPECT_TRUE(users.Get("Op"));
  EXPECT_TRUE(users.GetLoginSalt("Op").Err.Is(errs::IncorrectParamLogin));
  EXPECT_FALSE(users.ValidateLogin("Op", LoginAnswer(u.Password, kKey), kKey, "h"));
}

TEST_F(UsersTest, SetKeepsHashAndOffsetAndSurvivesARestart) {
  ASSERT_FALSE(users.Load(db(), dir.path()));
  UserT u = Make("op", "pw", 7);
  u.Offset = 897;
  ASSERT_FALSE(users.Set(u));
  // The file name is the decimal hash of "op", the same number as in UserFormulas.
  const std::string doc = udl() + "14078628855913645611";
  ASSERT_TRUE(std::filesystem::exists(doc));

  UserT changed = u;
  changed.Name = "Operator";
  changed.HashLogin = 12345;  // ignored: computed from the login
  changed.Offset = 0;         // ignored: the registered one stays
  ASSERT_FALSE(users.Set(changed));
  EXPECT_EQ((*users.Get("op"))->Offset, 897);
  // Still one file: had the 12345 been used, the change would have gone to a document of another
  // name.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(udl()), {}), 1);

  // The stored document is what the next start loads.
  LoginsT next;
  ASSERT_FALSE(Reload(next));
  Result<LoginsT::UserPtr> got = next.Get("op");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->Name, "Operator");
  EXPECT_EQ((*got)->HashLogin, 14078628855913645611ull);
  EXPECT_EQ((*got)->Offset, 897);
  EXPECT_EQ(**got, (UserT{.Offset = 897, .ID = 7, .Login = "op", .HashLogin = 14078628855913645611ull,
                          .Name = "Operator", .Token = "", .Password = u.Password, .Salt = u.Salt,
                          .Permission = u.Permission, .Disabled = false}));
  // One past the highest id loaded: the only user has id 7, so the next one is 8.
  EXPECT_EQ(next.LastID(), 8u);
  // The record stays readable through got after its removal, because the shared pointer keeps it
  // alive; that is why it can be passed to Remove once more below.
  ASSERT_FALSE(next.Remove(**got));
  EXPECT_FALSE(std::filesystem::exists(doc));
  EXPECT_TRUE(next.Get("op").error().Is(errs::IncorrectUserNotFound));
  EXPECT_TRUE(next.Remove(**got).Is(errs::IncorrectUserNotFound));
}

TEST_F(UsersTest, FailedChangesLeaveTheRegistryAsItWas) {
  ASSERT_FALSE(users.Load(db(), dir.path()));
  // A document under the login's hash that the registry does not know.
  UserT stray = Make("ghost", "pw");
  stray.HashLogin = HashLoginOf("ghost");
  // Inserted after Load and past the registry, so the registry has no "ghost" and Set takes the
  // insert path, where the store refuses the occupied name.
  ASSERT_FALSE(db().NewInsert().To("udl").Insert(stray));
  Error e = users.Set(Make("ghost", "other"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "document key:" + std::to_string(stray.HashLogin) + " exist");
  EXPECT_FALSE(users.Get("ghost"));

  // A registered user whose document has gone: the update fails, the record stays.
  UserT u = Make("op", "pw");
  ASSERT_FALSE(users.Set(u));
  ASSERT_FALSE(db().NewRemove().From("udl").PKs({std::to_string(HashLoginOf("op"))}).Remove().err);
  UserT changed = u;
  changed.Name = "changed";
  EXPECT_TRUE(users.Set(changed));
  EXPECT_EQ((*users.Get("op"))->Name, u.Name);
  // The document is removed before the entry, so a failure on the missing document leaves the
  // entry in place.
  EXPECT_TRUE(users.Remove(u));
  EXPECT_TRUE(users.Get("op"));
}

TEST_F(UsersTest, RemoveLoginJudgesTheUserThatHoldsTheLoginNow) {
  ASSERT_FALSE(users.Load(db(), dir.path()));
  ASSERT_FALSE(users.Set(Make("root", "pw", 0)));
  ASSERT_FALSE(users.Set(Make("bob", "pw", 5)));
  // Between a look-up of "bob" and its removal, bob is renamed and the
  // first user takes the login: the removal must refuse, not take it.
  LoginsT::UserPtr seen = *users.Get("bob");
  // The order of the two renames matters: "bob" must be free before root can take it, since
  // Replace refuses a login in use. Afterwards "rob" has id 5 and "bob" has id 0.
  UserT rob = *seen;
  rob.Login = "rob";
  ASSERT_FALSE(users.Replace("bob", rob));
  UserT root = **users.Get("root");
  root.Login = "bob";
  ASSERT_FALSE(users.Replace("root", root));

  Result<LoginsT::UserPtr> r = users.RemoveLogin("bob");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errs::ErrorCantRemoveUser));
  EXPECT_EQ((*users.Get("bob"))->ID, 0u);
  EXPECT_TRUE(users.RemoveLogin("nobody").error().Is(errs::IncorrectUserNotFound));

  r = users.RemoveLogin("rob");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->ID, 5u);
  EXPECT_FALSE(users.Get("rob"));
  LoginsT next;
  ASSERT_FALSE(Reload(next));
  EXPECT_FALSE(next.Get("rob"));
  EXPECT_TRUE(next.Get("bob"));
}

// The last enabled user who may make users stays, so a client can always
// make users again (the administrator velmar-setup makes has id 1).
TEST_F(UsersTest, TheLastEnabledUserHoldingCreateUserIsNotRemoved) {
  ASSERT_FALSE(users.Load(db(), dir.path()));
  auto maker = [](const std::string& login, uint64_t id, bool create, bool disabled) {
    UserT u = Make(login, "pw", id);
    u.Permission.CreateUser = create;
    u.Disabled = disabled;
    return u;
  };
  ASSERT_FALSE(users.Set(maker("admin", 1, true, false)));
  ASSERT_FALSE(users.Set(maker("plain", 2, false, false)));
  ASSERT_FALSE(users.Set(maker("off", 3, true, true)));
  // Only admin counts here: plain lacks the flag and off is disabled, so removing admin would
  // leave nobody able to create users.
  EXPECT_TRUE(users.RemoveLogin("admin").error().Is(errs::ErrorCantRemoveUser));
  // A disabled holder may go; so may the admin once another may make users.
  ASSERT_TRUE(users.RemoveLogin("off"));
  ASSERT_FALSE(users.Set(maker("second", 4, true, false)));
  ASSERT_TRUE(users.RemoveLogin("admin"));
  EXPECT_TRUE(users.RemoveLogin("second").error().Is(errs::ErrorCantRemoveUser));
  ASSERT_TRUE(users.RemoveLogin("plain"));
}

TEST_F(UsersTest, RecordsHandedOutNeverChange) {
  ASSERT_FALSE(users.Load(db(), dir.path()));
  ASSERT_FALSE(users.Set(Make("op", "pw")));
  LoginsT::UserPtr before = *users.Get("op");
  UserT changed = *before;
  changed.Name = "new name";
  ASSERT_FALSE(users.Set(changed));
  EXPECT_EQ(before->Name, "Name of op");
  EXPECT_EQ((*users.Get("op"))->Name, "new name");
}

TEST_F(UsersTest, LoadTakesEveryIntegerWidthAndRefusesBadDocuments) {
  // Older stores may hold narrower integers and texts as byte lists.
  ValueMap doc{{"HashLogin", Value::U64(HashLoginOf("old"))},
               {"id", Value::U8(41)},
               {"offset", Value::I16(-3)},
               {"login", Value::Blob({'o', 'l', 'd'})},
               {"hashLogin", Value::I64(static_cast<int64_t>(HashLoginOf("old") >> 1))},
               {"permission", Value::Map({{"create_user", Value::Bool(true)}, {"ip", Value::Str("*")}})},
               {"unknown", Value::Str("ignored")},
               {"token", Value()}};
  // The hash under "hashLogin" is shifted right by one so that it surely fits a signed 64-bit
  // value. It then no longer equals the hash of "old", and Load is still expected to accept the
  // document.
  ASSERT_FALSE(db().NewInsert().To("udl").Insert(doc));
  ASSERT_FALSE(users.Load(db(), dir.path()));
  Result<LoginsT::UserPtr> old = users.Get("old");
  ASSERT_TRUE(old);
  EXPECT_EQ((*old)->ID, 41u);
  EXPECT_EQ((*old)->Offset, -3);
  EXPECT_TRUE((*old)->Permission.CreateUser);
  EXPECT_EQ((*old)->Permission.Ip, "*");
  EXPECT_EQ(users.LastID(), 42u);

  struct Case {
    const char* key;
    Value v;
  } bad[] = {
      {"login", Value::I64(5)},
      {"id", Value::I64(-1)},
      {"offset", Value::U64(UINT64_MAX)},
      {"disabled", Value::U8(1)},
      {"permission", Value::Str("all")},
  };
  // Each map holds just the one field. Missing fields are accepted, so a refusal can only come
  // from that value: a wrong kind, or a number outside the field's range such as -1 for the
  // unsigned id.
  for (const Case& c : bad) {
    ValueMap m{{c.key, c.v}};
    EXPECT_FALSE(UserFromMap(m)) << c.key;
  }
}

TEST_F(UsersTest, LoadFailsOnADuplicateLoginOrAnUnreadableDocument) {
  UserT a = Make("dup", "pw");
  // Different hashes give the two records separate documents; with the same hash the second insert
  // would collide in the store and Load would never meet the duplicate login.
  a.HashLogin = 1;
  UserT b = a;
  b.HashLogin = 2;
  ASSERT_FALSE(db().NewInsert().To("udl").Insert(a));
  ASSERT_FALSE(db().NewInsert().To("udl").Insert(b));
  EXPECT_TRUE(users.Load(db(), dir.path()).Is(errs::IncorrectUserExist));

  // Takes the duplicate away, so the second load can fail only because of the unreadable file
  // written next.
  std::filesystem::remove(udl() + "2");
  testing::WriteFile(udl() + "3", "not sealed");
  LoginsT next;
  EXPECT_TRUE(Reload(next));
}

TEST_F(UsersTest, CreateAssignsIdsAndKeepsTokensUnique) {
  ASSERT_FALSE(users.Load(db(), dir.path()));
  UserT a = Make("a", "pw", 0);
  a.Token = "tok-a";
  Result<UserT> ca = users.Create(a);
  ASSERT_TRUE(ca) << ca.error().Text();
  EXPECT_EQ(ca->ID, 1u);
  EXPECT_EQ(ca->HashLogin, HashLoginOf("a"));
  EXPECT_EQ(users.LastID(), 2u);

  UserT b = Make("b", "pw", 0);
  b.Token = "tok-a";
  EXPECT_TRUE(users.Create(b).error().Is(errs::IncorrectTokenAlreadyUsed));
  // Both the login and the token of a are taken by now, and the error names the login, so that
  // check comes first. Neither failed attempt uses up an id: LastID stays 2, and b gets 2 later.
  EXPECT_TRUE(users.Create(a).error().Is(errs::IncorrectUserExist));
  EXPECT_EQ(users.LastID(), 2u);
  EXPECT_TRUE(users.TokenTaken("tok-a"));
  EXPECT_FALSE(users.TokenTaken("tok-a", "a"));

  b.Token = "a";  // a token equal to another user's login is fine
  Result<UserT> cb = users.Create(b);
  ASSERT_TRUE(cb);
  EXPECT_EQ(cb->ID, 2u);
  EXPECT_EQ(users.LastID(), 3u);
}

TEST_F(UsersTest, ReplaceRenamesWithoutLosingTheUser) {
  ASSERT_FALSE(users.Load(db(), dir.path()));
  UserT a = Make("a", "pw");
  a.Token = "tok-a";
  UserT b = Make("b", "pw", 2);
  ASSERT_FALSE(users.Set(a));
  ASSERT_FALSE(users.Set(b));

  UserT renamed = a;
  renamed.Login = "a2";
  EXPECT_TRUE(users.Replace("a", UserT{b}).Is(errs::IncorrectUserExist));
  EXPECT_TRUE(users.Replace("zz", renamed).Is(errs::IncorrectUserNotFound));
  UserT thief = b;
  thief.Login = "b2";
  thief.Token = "tok-a";
  EXPECT_TRUE(users.Replace("b", thief).Is(errs::IncorrectTokenAlreadyUsed));
  // The same stolen token again, now without a rename, because Replace handles an unchanged login
  // on a separate path and the token check has to cover both.
  thief.Login = "b";
  EXPECT_TRUE(users.Replace("b", thief).Is(errs::IncorrectTokenAlreadyUsed));
  EXPECT_EQ((*users.Get("b"))->Token, "");

  // The new document's place is taken: the user stays as it was.
  UserT stray = Make("a2", "pw");
  stray.HashLogin = HashLoginOf("a2");
  ASSERT_FALSE(db().NewInsert().To("udl").Insert(stray));
  // Writing the new document comes first and fails on the stray one, so the document of "a" has
  // not been touched yet.
  EXPECT_TRUE(users.Replace("a", renamed));
  EXPECT_TRUE(users.Get("a"));
  EXPECT_TRUE(std::filesystem::exists(udl() + std::to_string(HashLoginOf("a"))));
  ASSERT_FALSE(db().NewRemove().From("udl").PKs({std::to_string(stray.HashLogin)}).Remove().err);

  ASSERT_FALSE(users.Replace("a", renamed));
  EXPECT_FALSE(users.Get("a"));
  // The token must lead to the new login, so the token index has to follow the rename along with
  // the user table.
  EXPECT_EQ((*users.ValidateToken("tok-a", "h")).Login, "a2");
  EXPECT_FALSE(std::filesystem::exists(udl() + std::to_string(HashLoginOf("a"))));
  LoginsT next;
  ASSERT_FALSE(Reload(next));
  EXPECT_TRUE(next.Get("a2"));
  EXPECT_FALSE(next.Get("a"));
}

}  // namespace
}  // namespace vel::server
