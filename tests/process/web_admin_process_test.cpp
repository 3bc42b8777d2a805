// The web API's user and tag-group commands against the real server
// process: users made and changed over the web log in (or are refused) over
// TCP and the web, tokens stay with their owners, concurrent claims of one
// login or token make one user, tag groups and references made on either
// interface are seen on the other, and refused requests change nothing.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "process/web_process.h"

namespace vel {
namespace {

using testing::Groups;
using testing::HttpGet;
using testing::IsAck;
using testing::IsData;
using testing::Refs;
using testing::TcpClient;
using testing::TcpFieldReader;
using testing::TcpReply;
using testing::WsClient;
using Json = nlohmann::json;

// The same text is spelled out as "rootkey1" in one row of the refusal table below, so the two
// must change together.
constexpr std::string_view kRootToken = "rootkey1";

// The two test users and "root", the user with id 0 (every permission,
// a token), as an installation's legacy file brings them.
class WebAdmin : public testing::WebProcessTest {
 protected:
  // Writes three records to db.udl under the installation's main directory. Each salt is set
  // before its password line because PasswordHash reads it there; with the two swapped the hash
  // would be made from an empty salt.
  void Prepare() override {
    server::testing::LegacyRec admin, reader, root;
    admin.id = 1;
    admin.login = "admin";
    admin.salt = std::string(testing::kAdminSalt);
    admin.password = server::PasswordHash(testing::kAdminPassword, admin.salt);
    reader.id = 2;
    reader.login = "reader";
    reader.salt = "f87654321";
    reader.password = server::PasswordHash(testing::kReaderPassword, reader.salt);
    root.id = 0;
    root.login = "root";
    root.salt = "f11111111";
    root.password = server::PasswordHash("root pass", root.salt);
    root.token = std::string(kRootToken);
    // Admin and root both get the flags 570 to 582, thirteen of them, the comma putting both
    // pushes into one loop body. Reader gets none, and the permission refusals and blanked tokens
    // tested through its session rest on that.
    for (size_t f = 570; f < 583; ++f) admin.flags.push_back(f), root.flags.push_back(f);
    server::testing::WriteFile(inst.main + "db.udl",
                               server::testing::LegacyFile(2, 3, "legacy key", {admin, reader, root}));
  }

  // A failed connection is recorded as a test failure but the client is still returned, so the
  // caller runs on with an unconnected one.
  TcpClient Tcp() {
    TcpClient c;
    if (Error e = c.Connect(inst.port)) ADD_FAILURE() << e.Text();
    return c;
  }
  // Whether `login` logs in over TCP with `password`.
  bool TcpLogin(std::string_view login, std::string_view password) {
    // Each attempt has a connection of its own, so an earlier login cannot influence it. Where a
    // refusal is expected, a broken connection does not pass for one, because Tcp() has already
    // marked the test as failed.
    TcpClient c = Tcp();
    return c.Login(login, password).ok();
  }
  TcpClient TcpAdmin() {
    TcpClient c = Tcp();
    EXPECT_TRUE(c.Login("admin", testing::kAdminPassword).ok());
    return c;
  }

  // The body of a login by token.
  std::string TokenLogin(std::string_view token) {
    // The token goes into the URL as it is, without escaping, so tests must use tokens of plain
    // URL characters. A failed request comes back as its error text and is compared like any other
    // body.
    Result<testing::HttpReply> r = HttpGet(web, "/login?token=" + std::string(token));
    return r ? r->body : r.error().Text();
  }

  // The reply's "p", or null when the call failed or the reply is no JSON.
  static Json P(const Result<std::string>& reply) {
    // A reply that has no "p" also gives null, since the non-const operator[] inserts a null for a
    // missing key. A check against Json::object() therefore tells an empty "p" from an absent or
    // null one.
    if (!reply) return Json();
    Json j = Json::parse(*reply, nullptr, false);
    return j.is_discarded() ? Json() : j["p"];
  }
  // "code" and "desc" of a reply, as one text.
  static std::string Outcome(const Result<std::string>& reply) {
    if (!reply) return reply.error().Text();
    Json j = Json::parse(*reply, nullptr, false);
    if (j.is_discarded()) return "not JSON: " + *reply;
    // An example: code 13000 with desc "#13000 user not found" gives "13000 #13000 user not
    // found". Success has an empty desc, so it reads "0 " with the blank kept, and tests must
    // compare with that. A missing code or a desc that is no string makes get() throw.
    return std::to_string(j["code"].get<int64_t>()) + " " + j["desc"].get<std::string>();
  }

  // The files of the users' collection in the store.
  size_t UserDocuments() const {
    size_t n = 0;
    // The bool is added as 0 or 1, so subdirectories do not count. Any stray regular file does
    // count, which is why a test that plants one must delete it before comparing numbers.
    for (const auto& e : std::filesystem::directory_iterator(inst.main + "cfg/udl")) n += e.is_regular_file();
    return n;
  }
};

// Events as JSON in the order they arrive, reading frames until `last`
// holds for one of them (which is the last one returned); an empty list
// when the session fails first.
std::vector<Json> EventsUntil(WsClient& w, const std::function<bool(const Json&)>& last) {
  std::vector<Json> out;
  // The loop has no limit of its own: if the awaited event never comes, it ends only when
  // ReadEvent fails.
  for (;;) {
    Result<std::string> frame = w.ReadEvent();
    if (!frame) {
      ADD_FAILURE() << frame.error().Text();
      return {};
    }
    const Json list = Json::parse(*frame, nullptr, false);
    if (!list.is_array()) {
      ADD_FAILURE() << "not an event frame: " << *frame;
      return {};
    }
    for (const Json& e : list) {
      // The event is stored before it is tested, so the matching one is the last of the result.
      // Events behind it in the same frame are dropped and a later call will not see them.
      out.push_back(e);
      if (last(e)) return out;
    }
  }
}

// Every event published before now has reached w once this returns.
void Settle(WsClient& w) {
  // Type 5000 lies outside every range the tests pass to TypesIn, which end at 4999 at the latest,
  // so the marker is not mistaken for a tested event. A failed ASSERT here leaves only this
  // function; the calling test goes on.
  ASSERT_TRUE(w.Call("sendEvent", "settle", R"({"type":5000,"event":{}})").ok());
  // The predicate takes its event by value because operator[] on a const Json must not be used
  // with a key that may be missing; on a copy it just yields null. The other predicates do the
  // same.
  EventsUntil(w, [](Json e) { return e["type"] == 5000; });
}

// The types of events, sorted, of those within [from, to].
std::vector<int> TypesIn(const std::vector<Json>& events, int from, int to) {
  // Both ends of the range are included. An event without a "type" counts as -1 and falls outside
  // any range starting at 0 or above. Sorting lets tests compare the set of types without
  // depending on the order of arrival.
  std::vector<int> out;
  for (const Json& e : events)
    if (int t = Json(e).value("type", -1); t >= from && t <= to) out.push_back(t);
  std::sort(out.begin(), out.end());
  return out;
}

// The steps build on each other: user 3 is made as "operator", gets a new password, is disabled,
// is renamed to "shift" and enabled, and is then removed. After each step logins are tried over
// TCP, by token or both, so a step cannot be moved without changing the later expectations.
TEST_F(WebAdmin, AUserMadeOverTheWebLogsInEverywhereUntilChangedDisabledOrRemoved) {
  auto admin = Session();
  auto watcher = Session("reader");
  // Only one permission is named and the login has a capital. The expected form shows what becomes
  // of that: the login in lower case, the other permissions false, "ip" as "*" and the password
  // blank.
  const Result<std::string> made = admin->Call(
      "addUser", "1",
      R"({"login":"Operator","password":"op pass","token":"op-token","name":"Op","permission":{"create_series":true}})");
  // Compared as exact text, so the order of the keys matters as well as their values. The id is 3
  // because the legacy file already uses 0, 1 and 2.
  const std::string form =
      R"("id":3,"login":"operator","password":"","token":"op-token","name":"Op","permission":{"create_user":false,"delete_user":false,"create_series":true,"delete_series":false,"create_base":false,"delete_base":false,"create_backup":false,"control_backup":false,"delete_backup":false,"ip":"*"},"disabled":false)";
  EXPECT_EQ(*made, R"({"cmd":"addUser","id":"1","p":{"UserInst":{)" + form + R"(}},"code":0,"desc":""})");
  // The event carries the reply with the token blanked.
  std::string blanked = form;
  // The 8 is the length of "op-token"; a token of another length needs another number here.
  blanked.replace(blanked.find("op-token"), 8, "");
  // Takes the very next frame and expects exactly one event in it, so nothing else may be
  // published between opening the watcher and this line.
  EXPECT_EQ(*watcher->ReadEvent(),
            R"([{"type":6,"event":{"cmd":"addUser","id":"1","p":{"UserInst":{)" + blanked + R"(}},"code":0,"desc":""}}])");

  EXPECT_TRUE(TcpLogin("operator", "op pass"));
  EXPECT_TRUE(TokenLogin("op-token").starts_with(R"({"status":"ok","session-uid":")")) << TokenLogin("op-token");
  // Its token goes to itself and to holders of CreateUser only.
  auto op = SessionWith(KeyFor("operator", "op pass"));
  // The lookup ignores case. This session holds only create_series, so it sees the token because
  // it asks about itself; its question about root below gets a blank.
  EXPECT_EQ(P(op->Call("getUser", "g", R"({"login":"OPERATOR"})"))["UserInst"]["token"], "op-token");
  EXPECT_EQ(P(admin->Call("getUser", "g", R"({"login":"operator"})"))["UserInst"]["token"], "op-token");
  EXPECT_EQ(P(watcher->Call("getUser", "g", R"({"login":"operator"})"))["UserInst"]["token"], "");
  EXPECT_EQ(P(op->Call("getUser", "g", R"({"login":"root"})"))["UserInst"]["token"], "");
  const Json list = P(watcher->Call("getUserList", "l"))["UserList"];
  // The three users of the legacy file and the new one. The list is an object keyed by login,
  // which the loop checks against each entry's own "login".
  ASSERT_EQ(list.size(), 4u) << list;
  for (const auto& [login, u] : list.items()) {
    EXPECT_EQ(u["login"], login);
    EXPECT_EQ(u["password"], "");
    EXPECT_EQ(u["token"], "") << login;
  }
  EXPECT_EQ(P(admin->Call("getUserList", "l"))["UserList"]["root"]["token"], std::string(kRootToken));

  // A new password takes effect at once; the old one is refused.
  ASSERT_EQ(Outcome(admin->Call("updateUser", "2", R"({"login":"operator","UserInst":{"password":"new pass"}})")),
            "0 ");
  EXPECT_FALSE(TcpLogin("operator", "op pass"));
  EXPECT_TRUE(TcpLogin("operator", "new pass"));
  // Disabled: refused over TCP and by token, and its open session loses its flagged commands.
  ASSERT_EQ(Outcome(admin->Call("updateUser", "3", R"({"login":"operator","UserInst":{"disabled":true}})")), "0 ");
  // The password is the right one, accepted just above, so the refusal can only come from the user
  // being disabled.
  EXPECT_FALSE(TcpLogin("operator", "new pass"));
  // A disabled user's token answers "user not found", while after the removal further down the
  // same token answers "incorrect token". The two cases are told apart on purpose here.
  EXPECT_EQ(TokenLogin("op-token"), "#13000 user not found");
  // Renamed and enabled again: the new login with the same password and token.
  const Result<std::string> renamed =
      admin->Call("updateUser", "4", R"({"login":"operator","UserInst":{"login":"Shift","disabled":false}})");
  // The rename keeps the id, so this is the same user under a new login and not a new record. The
  // new login is put in lower case as in addUser.
  EXPECT_EQ(P(renamed)["UserInst"]["login"], "shift");
  EXPECT_EQ(P(renamed)["UserInst"]["id"], 3);
  EXPECT_FALSE(TcpLogin("operator", "new pass"));
  EXPECT_TRUE(TcpLogin("shift", "new pass"));
  EXPECT_TRUE(TokenLogin("op-token").starts_with(R"({"status":"ok")"));
  EXPECT_EQ(Outcome(admin->Call("getUser", "g", R"({"login":"operator"})")), "13000 #13000 user not found");

  EXPECT_EQ(*admin->Call("removeUser", "5", R"({"login":"SHIFT"})"),
            R"({"cmd":"removeUser","id":"5","p":{"login":"shift"},"code":0,"desc":""})");
  EXPECT_FALSE(TcpLogin("shift", "new pass"));
  EXPECT_EQ(TokenLogin("op-token"), "#130010 incorrect token");
  // Events 8, 8, 8 and 7 reached the watcher, none with a token.
  std::vector<Json> events = EventsUntil(*watcher, [](Json e) { return e["type"] == 7; });
  for (Json e : events) {
    // The removal's event has only a login in its "p", so there is no token to check in it.
    if (e["event"]["p"].contains("UserInst")) {
      EXPECT_EQ(e["event"]["p"]["UserInst"]["token"], "") << e;
    }
  }
  EXPECT_EQ(TypesIn(events, 6, 8), (std::vector<int>{7, 8, 8, 8}));
}

TEST_F(WebAdmin, TheLegacyUsersTokenLogsIn) {
  // No web command has touched this user, so the token can only come from the legacy file.
  EXPECT_TRUE(TokenLogin(kRootToken).starts_with(R"({"status":"ok","session-uid":")")) << TokenLogin(kRootToken);
}

TEST_F(WebAdmin, RefusedUserCommandsChangeNothing) {
  auto admin = Session();
  auto watcher = Session("reader");
  ASSERT_EQ(Outcome(admin->Call("addUser", "h", R"({"login":"holder","password":"p","token":"abcd"})")), "0 ");
  ASSERT_EQ(Outcome(admin->Call("addUser", "o", R"({"login":"other","password":"p"})")), "0 ");
  // Drains the events of the two users just added, so that the watcher's next reading starts with
  // what the refused commands might publish.
  Settle(*watcher);
  // The raw text of the reply is kept, request id included, so the comparison at the end must send
  // the same id "l". Admin's view holds the tokens, so a changed token would show as well.
  const std::string before = *admin->Call("getUserList", "l");
  const size_t docs = UserDocuments();

  // Each row is a command, its raw parameters and the expected Outcome text. Some rows join a
  // valid change to a refused one, such as the name "n" with the taken login "Holder": if the name
  // were stored before the login is refused, the final list would differ. The token rows show the
  // length limit between "abc", which is refused, and "abcd", which "holder" was given above.
  struct Case {
    const char* cmd;
    const char* p;
    const char* outcome;
  } cases[] = {
      {"getUser", "5", "11001 #11001 bad packet"},
      {"getUser", "{}", "11013 #11013 incorrect login"},
      {"getUser", R"({"login":"nobody"})", "13000 #13000 user not found"},
      {"addUser", "[]", "11001 #11001 bad packet"},
      {"addUser", R"({"login":5,"password":"p"})", "11013 #11013 incorrect login"},
      {"addUser", R"({"login":"","password":"p"})", "13003 #13003 incorrect login length"},
      {"addUser", R"({"login":"HOLDER","password":"p"})", "13001 #13001 bad login"},
      {"addUser", R"({"login":"fresh"})", "13007 #13007 incorrect password"},
      {"addUser", R"({"login":"fresh","password":null})", "13007 #13007 incorrect password"},
      {"addUser", R"({"login":"fresh","password":"p","token":"abc"})", "13014 #13014 incorrect token length"},
      {"addUser", R"({"login":"fresh","password":"p","token":"abcd"})", "13016 #13016 token already used"},
      {"addUser", R"({"login":"fresh","password":"p","token":"rootkey1"})", "13016 #13016 token already used"},
      {"addUser", R"({"login":"fresh","password":"p","permission":{"create_user":1}})",
       "13006 #13006 permission denied"},
      {"addUser", R"({"login":"fresh","password":"p","permission":{"ip":false}})", "13006 #13006 permission denied"},
      {"updateUser", "true", "11001 #11001 bad packet"},
      {"updateUser", R"({"UserInst":{}})", "11013 #11013 incorrect login"},
      {"updateUser", R"({"login":"nobody","UserInst":{}})", "13000 #13000 user not found"},
      {"updateUser", R"({"login":"other","UserInst":"x"})", "13009 #13009 incorrect user properties"},
      {"updateUser", R"({"login":"other","UserInst":{"login":""}})", "13003 #13003 incorrect login length"},
      {"updateUser", R"({"login":"other","UserInst":{"login":"Holder","name":"n"}})", "13001 #13001 bad login"},
      {"updateUser", R"({"login":"holder","UserInst":{"token":""}})", "13014 #13014 incorrect token length"},
      {"updateUser", R"({"login":"other","UserInst":{"token":"abcd"}})", "13016 #13016 token already used"},
      {"updateUser", R"({"login":"other","UserInst":{"name":"n","permission":{"delete_user":"yes"}}})",
       "13006 #13006 permission denied"},
      // The user with id 0 is neither changed nor removed.
      {"updateUser", R"({"login":"root","UserInst":{"permission":{"create_user":false}}})",
       "13013 #13013 this user cannot be changed"},
      {"removeUser", R"({"login":"ROOT"})", "13004 #13004 cant remove this user"},
      {"removeUser", "null", "11001 #11001 bad packet"},
      {"removeUser", R"({"login":7})", "11013 #11013 incorrect login"},
      {"removeUser", R"({"login":"nobody"})", "11013 #11013 incorrect login"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.cmd) + " " + k.p);
    const Result<std::string> r = admin->Call(k.cmd, "x", k.p);
    EXPECT_EQ(Outcome(r), k.outcome);
    EXPECT_EQ(P(r), Json::object());  // an empty "p" beside the error
  }
  // Without the flag the handler is not reached.
  auto reader = Session("reader");
  // Here "p" is null, whereas the refusals in the table, which come from the handlers, carry an
  // empty object.
  EXPECT_EQ(*reader->Call("addUser", "r", R"({"login":"fresh","password":"p"})"),
            R"({"cmd":"addUser","id":"r","p":null,"code":13006,"desc":"#13006 permission denied"})");
  EXPECT_EQ(Outcome(reader->Call("removeUser", "r", R"({"login":"other"})")), "13006 #13006 permission denied");

  // The new login's document cannot be written (a stray file holds its
  // place): the rename fails and the user keeps its login and password.
  const std::string hash = std::to_string(server::HashLoginOf("blocked"));
  const std::string stray = inst.main + "cfg/udl/" + hash;
  server::testing::WriteFile(stray, "stray");
  EXPECT_EQ(Outcome(admin->Call("updateUser", "x", R"({"login":"other","UserInst":{"login":"blocked","password":"q"}})")),
            "11000 document key:" + hash + " exist");
  // Must come before the count of documents below, which would otherwise find one file too many.
  // The login after it uses the old password "p", since the failed update also asked for "q".
  std::filesystem::remove(stray);
  EXPECT_TRUE(TcpLogin("other", "p"));

  // Covers the whole table and the failed rename at once: same users, same fields, same tokens.
  EXPECT_EQ(*admin->Call("getUserList", "l"), before);
  EXPECT_EQ(UserDocuments(), docs);
  EXPECT_TRUE(TokenLogin(kRootToken).starts_with(R"({"status":"ok")"));
  // No refusal published anything: the marker's event is the first since.
  ASSERT_EQ(Outcome(admin->Call("addUser", "m", R"({"login":"marker","password":"p"})")), "0 ");
  std::vector<Json> events = EventsUntil(*watcher, [](Json e) { return e["type"] == 6; });
  EXPECT_EQ(TypesIn(events, 0, 4999), (std::vector<int>{6}));
  // EventsUntil returns an empty list on failure, and back() on that would be undefined.
  ASSERT_FALSE(events.empty());
  // Needed beside the check of types: had a refused addUser published an event of type 6, the
  // reading would have stopped at that one, and the login would not be "marker".
  EXPECT_EQ(events.back()["event"]["p"]["UserInst"]["login"], "marker");
}

TEST_F(WebAdmin, ConcurrentClaimsOfOneLoginOrOneTokenMakeOneUser) {
  constexpr int kClients = 8;
  std::vector<std::unique_ptr<WsClient>> sessions;
  // The sessions are opened before any thread starts, so the threads compete in the addUser calls
  // alone, and each uses a session of its own.
  for (int i = 0; i < kClients; ++i) sessions.push_back(Session());
  // Runs addUser from all sessions at once with params(i) as the parameters of client i, and
  // returns the outcomes by client. The index is captured by value because the loop changes it
  // while threads are running.
  const auto race = [&](auto params) {
    // Sized in advance so that each thread writes only its own element and no lock is needed. The
    // joins make all writes visible before the vector is returned.
    std::vector<std::string> outcomes(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i)
      threads.emplace_back([&, i] { outcomes[i] = Outcome(sessions[i]->Call("addUser", "a", params(i))); });
    for (auto& t : threads) t.join();
    return outcomes;
  };
  const auto count = [](const std::vector<std::string>& v, std::string_view what) {
    return std::count(v.begin(), v.end(), what);
  };
  // One login with the passwords p0 to p7. One success and seven refusals add up to the eight
  // clients, so no other outcome can have occurred.
  const std::vector<std::string> logins =
      race([](int i) { return R"({"login":"twin","password":"p)" + std::to_string(i) + R"("})"; });
  EXPECT_EQ(count(logins, "0 "), 1);
  EXPECT_EQ(count(logins, "13001 #13001 bad login"), kClients - 1);
  // Now the logins t0 to t7 differ and only the token is shared, so a refusal cannot come from the
  // login.
  const std::vector<std::string> tokens = race(
      [](int i) { return R"({"login":"t)" + std::to_string(i) + R"(","password":"p","token":"shared-token"})"; });
  EXPECT_EQ(count(tokens, "0 "), 1);
  EXPECT_EQ(count(tokens, "13016 #13016 token already used"), kClients - 1);

  const Json list = P(sessions[0]->Call("getUserList", "l"))["UserList"];
  EXPECT_EQ(list.size(), 5u) << list;  // admin, reader, root, twin and one t<i>
  int holders = 0;
  for (const auto& [login, u] : list.items()) holders += u["token"] == "shared-token";
  EXPECT_EQ(holders, 1);
  // One document for each user: the fourteen refused claims left no file behind.
  EXPECT_EQ(UserDocuments(), 5u);
}

// --- tag groups --------------------------------------------------------------

class WebGroups : public WebAdmin {
 protected:
  void SetUp() override {
    WebAdmin::SetUp();
    // A failed ASSERT inside the base SetUp returns only from that function, so without this check
    // the code below would run on a fixture that is not ready.
    if (HasFatalFailure()) return;
    tcp = TcpAdmin();
    EXPECT_TRUE(IsAck(tcp.CallAck(1, testing::BaseFields("plant"))));
    // Series 1 and 2 are the ones the tests refer to; a series such as 77 must stay absent, as a
    // refusal depends on it.
    for (int64_t id : {1, 2})
      EXPECT_TRUE(IsAck(tcp.CallAck(8, testing::SeriesFields("plant", id, "s" + std::to_string(id), testing::kLINT))));
  }
  // Logged in as admin for the whole test. It is the second view of the server, against which
  // changes made over the web are checked.
  TcpClient tcp;
};

TEST_F(WebGroups, GroupsAndReferencesMadeOnOneInterfaceAreSeenOnTheOther) {
  auto s = Session();
  auto watcher = Session("reader");
  Settle(*watcher);
  EXPECT_EQ(*s->Call("getTagGroups", "0", R"({"baseName":"plant"})"),
            R"({"cmd":"getTagGroups","id":"0","p":{"GroupInst":[]},"code":0,"desc":""})");
  // Answers with an empty "p" even for a base that was never made; the refusal test shows that a
  // baseName that is no string is still rejected.
  EXPECT_EQ(*s->Call("getGroup", "0", R"({"baseName":"anything"})"),
            R"({"cmd":"getGroup","id":"0","p":{},"code":0,"desc":""})");

  // Made on the web, without a comment; the event is the reply as sent.
  const Result<std::string> made =
      s->Call("addTagGroup", "1", R"({"baseName":"plant","GroupInst":{"name":"pumps","extra":1}})");
  // The id is chosen by the server, so it is taken from the reply and built into later requests
  // and expectations. If the call failed, the value is null and the conversion to a string throws,
  // which ends the test.
  const std::string gid = P(made)["GroupInst"]["id"];
  ASSERT_EQ(gid.substr(0, 1), "g");
  EXPECT_EQ(*made, R"({"cmd":"addTagGroup","id":"1","p":{"GroupInst":{"id":")" + gid +
                       R"(","baseName":"plant","name":"pumps","comment":"","TagRefs":null}},"code":0,"desc":""})");
  std::vector<Json> first = EventsUntil(*watcher, [](Json e) { return e["type"] == 19; });
  ASSERT_FALSE(first.empty());
  // Compared as parsed JSON, so the order of keys does not matter here, unlike in the text
  // comparison above.
  EXPECT_EQ(first.back()["event"], Json::parse(*made));
  EXPECT_EQ(Groups(tcp, "plant"), (std::vector<std::array<std::string, 3>>{{gid, "pumps", ""}}));

  // References by keys in any case; the client's ids and base names are replaced.
  const Result<std::string> added = s->Call(
      "addTagRefs", "2",
      R"({"baseName":"plant","groupId":")" + gid +
          R"(","refInst":[{"SeriesID":"1"},{"seriesId":"2","id":"mine","baseName":"elsewhere","x":5}]})");
  ASSERT_EQ(Outcome(added), "0 ");
  // The request gave one reference under "SeriesID" and one with an id and base name of its own.
  const Json refs = P(added)["TagsInst"];
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(P(added)["groupId"], gid);
  std::map<std::string, int64_t> want;
  for (Json r : refs) {
    EXPECT_EQ(r["baseName"], "plant");
    // Maps each reference's id from the reply to its series number. TCP must report the same
    // pairs, which are the expectation because the ids are not known beforehand.
    want[r["id"].get<std::string>()] = std::stoll(r["seriesId"].get<std::string>());
  }
  EXPECT_EQ(Refs(tcp, "plant", gid), want);
  EXPECT_FALSE(want.contains("mine"));
  // Series the group references already are left out of the reply.
  EXPECT_EQ(P(s->Call("addTagRefs", "3",
                      R"({"baseName":"plant","groupId":")" + gid + R"(","refInst":[{"seriesId":"2"}]})"))["TagsInst"],
            Json::array());

  // Made over TCP, seen on the web.
  Result<TcpReply> tcpMade = tcp.CallData(40, testing::Key("plant", "valves").Text("south"));
  ASSERT_TRUE(IsData(tcpMade));
  const std::string vid(TcpFieldReader(tcpMade->payload).Text().value_or(""));
  // Leaves the group "valves" with a single reference, to series 2, which the web session reads
  // back below.
  ASSERT_TRUE(IsAck(tcp.CallAck(45, testing::Key("plant", vid).Int(1).Int(2))));
  const Json groups = P(s->Call("getTagGroups", "4", R"({"baseName":"plant"})"))["GroupInst"];
  ASSERT_EQ(groups.size(), 2u);
  std::map<std::string, std::string> names;
  // Keyed by id so that the order of the list does not matter. Name and comment are joined by a
  // slash, giving "pumps/" for the empty comment and "valves/south" for the other.
  for (Json g : groups) names[g["id"].get<std::string>()] = g["name"].get<std::string>() + "/" + g["comment"].get<std::string>();
  EXPECT_EQ(names, (std::map<std::string, std::string>{{gid, "pumps/"}, {vid, "valves/south"}}));
  Json vrefs = P(s->Call("getTagRefs", "5", R"({"baseName":"plant","groupId":")" + vid + R"("})"))["TagsInst"];
  ASSERT_EQ(vrefs.size(), 1u);
  EXPECT_EQ(vrefs[0]["seriesId"], "2");

  // A change of the comment alone keeps the name; TCP sees it.
  EXPECT_EQ(P(s->Call("updateTagGroup", "6",
                      R"({"baseName":"plant","groupId":")" + vid + R"(","GroupInst":{"comment":"east"}})"))["GroupInst"]
                ["name"],
            "valves");
  const auto both = Groups(tcp, "plant");
  // The result is dereferenced below, so a failed TCP call has to stop the test here.
  ASSERT_TRUE(both);
  EXPECT_EQ(both->size(), 2u);
  EXPECT_NE(std::find(both->begin(), both->end(), std::array<std::string, 3>{vid, "valves", "east"}), both->end());

  // Removing one reference, then the group by its other name.
  const std::string one = want.begin()->first;
  const Result<std::string> removed = s->Call(
      "removeTagRefs", "7", R"({"baseName":"plant","groupId":")" + gid + R"(","refInst":[{"id":")" + one + R"("}]})");
  // The reply returns the reference with only its id filled, base name and series being empty, so
  // a client cannot learn from it which series was dropped.
  EXPECT_EQ(*removed, R"({"cmd":"removeTagRefs","id":"7","p":{"TagsInst":[{"id":")" + one +
                          R"(","baseName":"","seriesId":""}],"groupId":")" + gid + R"("},"code":0,"desc":""})");
  EXPECT_EQ(Refs(tcp, "plant", gid)->size(), 1u);
  const Result<std::string> gone = s->Call("removeGroup", "8", R"({"baseName":"plant","groupId":")" + gid + R"("})");
  EXPECT_EQ(P(gone)["GroupInst"]["name"], "pumps");
  EXPECT_EQ(Groups(tcp, "plant"), (std::vector<std::array<std::string, 3>>{{vid, "valves", "east"}}));

  // The watcher saw every change, each under the name the client used
  // (TCP's events may come a little after the web's that followed them).
  std::multiset<std::pair<int, std::string>> changes;
  // The first event of type 19 was used up when the watcher read the web's addTagGroup, so the one
  // counted here is for "valves". The three of type 22 are the two web calls and the TCP one, so a
  // call that added no reference publishes as well. The multiset keeps the repeats and ignores the
  // order.
  for (Json e : EventsUntil(*watcher, [](Json e) { return e["type"] == 21; }))
    if (e["type"] >= 19 && e["type"] <= 23) changes.emplace(e["type"].get<int>(), e["event"]["cmd"].get<std::string>());
  EXPECT_EQ(changes, (std::multiset<std::pair<int, std::string>>{{19, "addTagGroup"},  // TCP's own
                                                              {20, "updateTagGroup"},
                                                              {21, "removeGroup"},
                                                              {22, "addTagRefs"},
                                                              {22, "addTagRefs"},
                                                              {22, "addTagRefs"},
                                                              {23, "removeTagRefs"}}));
}

TEST_F(WebGroups, RefusedGroupCommandsChangeNothing) {
  auto s = Session();
  auto watcher = Session("reader");
  const std::string gid =
      P(s->Call("addTagGroup", "g", R"({"baseName":"plant","GroupInst":{"name":"pumps"}})"))["GroupInst"]["id"];
  ASSERT_FALSE(gid.empty());
  ASSERT_EQ(Outcome(s->Call("addTagRefs", "r",
                            R"({"baseName":"plant","groupId":")" + gid + R"(","refInst":[{"seriesId":"1"}]})")),
            "0 ");
  // The group and reference made above published events of their own; they must be read away
  // before the refusals start.
  Settle(*watcher);
  const auto groupsBefore = Groups(tcp, "plant");
  const auto refsBefore = Refs(tcp, "plant", gid);
  // The two members without braces, so that a row can add more of them: "{" + key + "}" is a full
  // request, and text put between them extends it.
  const std::string key = R"("baseName":"plant","groupId":")" + gid + R"(")";

  // The fields are std::string because many rows contain the group's id, known only at run time.
  // Several addTagRefs rows put a valid reference to series 2 before a bad one. The group holds
  // only series 1, so if the valid part were added before the refusal, the comparison of
  // references afterwards would show it.
  struct Case {
    std::string cmd, p, outcome;
  } cases[] = {
      {"getGroup", "5", "11001 #11001 bad packet"},
      {"getGroup", R"({"baseName":1})", "11002 #11002 incorrect base name"},
      {"getTagGroups", "{}", "11002 #11002 incorrect base name"},
      {"getTagGroups", R"({"baseName":"nowhere"})", "10001 #10001 base not found"},
      {"getTagGroups", R"({"baseName":"../udl"})", "10001 #10001 base not found"},
      {"addTagGroup", R"({"GroupInst":{"name":"x"}})", "11002 #11002 incorrect base name"},
      {"addTagGroup", R"({"baseName":"plant"})", "18000 #18000 invalid group inst data"},
      {"addTagGroup", R"({"baseName":"plant","GroupInst":{"name":5}})", "18002 #18002 invalid group name"},
      {"addTagGroup", R"({"baseName":"nowhere","GroupInst":{"name":"x"}})", "10001 #10001 base not found"},
      {"addTagGroup", R"({"baseName":"../tasks","GroupInst":{"name":"x"}})", "10001 #10001 base not found"},
      {"updateTagGroup", R"({"groupId":")" + gid + R"("})", "18001 #18001 invalid group id"},
      {"updateTagGroup", R"({"baseName":"plant","groupId":7,"GroupInst":{}})", "18001 #18001 invalid group id"},
      {"updateTagGroup", R"({"baseName":"plant","groupId":"g1","GroupInst":{"name":"x"}})",
       "18001 #18001 invalid group id"},
      {"updateTagGroup", "{" + key + "}", "18000 #18000 invalid group inst data"},
      {"removeTagGroup", R"({"baseName":"plant"})", "18001 #18001 invalid group id"},
      {"removeGroup", R"({"baseName":"plant","groupId":"g1"})", "18005 #18005 group not found"},
      {"removeGroup", R"({"baseName":"../../cfg","groupId":")" + gid + R"("})", "10001 #10001 base not found"},
      {"getTagRefs", R"({"baseName":"plant","groupId":"../)" + gid + R"("})", "18005 #18005 group not found"},
      {"getTagRefs", R"({"baseName":"../../etc","groupId":")" + gid + R"("})", "18005 #18005 group not found"},
      {"addTagRefs", "{" + key + "}", "18004 #18004 array tags ref empty"},
      {"addTagRefs", "{" + key + R"(,"refInst":{}})", "18004 #18004 array tags ref empty"},
      {"addTagRefs", "{" + key + R"(,"refInst":[{"seriesId":"2"},5]})",
       "18000 json: cannot unmarshal f64 into a tag reference"},
      {"addTagRefs", "{" + key + R"(,"refInst":[{"seriesId":2}]})",
       R"(18000 tag reference: field "seriesId": cannot decode f64 as text)"},
      {"addTagRefs", "{" + key + R"(,"refInst":[{"seriesId":"2"},{"seriesId":"77"}]})",
       "16001 #16001 series id not found"},
      {"addTagRefs", "{" + key + R"(,"refInst":[{"seriesId":"2"},{"seriesId":"x"}]})",
       R"(18000 strconv.ParseInt: parsing "x": invalid syntax)"},
      {"addTagRefs", "{" + key + R"(,"refInst":[{}]})", R"(18000 strconv.ParseInt: parsing "": invalid syntax)"},
      {"addTagRefs", R"({"baseName":"../tasks","groupId":")" + gid + R"(","refInst":[{"seriesId":"1"}]})",
       "18005 #18005 group not found"},
      {"removeTagRefs", "{" + key + R"(,"refInst":[{"id":true}]})",
       R"(18000 tag reference: field "id": cannot decode bool as text)"},
      {"removeTagRefs", R"({"baseName":"nowhere","groupId":")" + gid + R"(","refInst":[]})",
       "18005 #18005 group not found"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.cmd + " " + k.p);
    const Result<std::string> r = s->Call(k.cmd, "x", k.p);
    EXPECT_EQ(Outcome(r), k.outcome);
    EXPECT_EQ(P(r), Json::object());
  }
  // Read over TCP both times, so the check does not rely on the interface that refused the
  // commands.
  EXPECT_EQ(Groups(tcp, "plant"), groupsBefore);
  EXPECT_EQ(Refs(tcp, "plant", gid), refsBefore);
  // No refusal published anything: the marker's event is the first since.
  ASSERT_EQ(Outcome(s->Call("removeTagRefs", "m", "{" + key + R"(,"refInst":[]})")), "0 ");
  std::vector<Json> events = EventsUntil(*watcher, [](Json e) { return e["type"] == 23; });
  // The range is split around type 10 instead of using 0 to 4999 as the user test does, since this
  // fixture has a base and its status events would make that check fail at random.
  EXPECT_EQ(TypesIn(events, 0, 9), std::vector<int>{});  // base-status events (10) may come and go
  // The marker itself is the single event of type 23: removing an empty list succeeds and
  // publishes although it changes nothing.
  EXPECT_EQ(TypesIn(events, 11, 4999), std::vector<int>{23});
  EXPECT_EQ(Refs(tcp, "plant", gid), refsBefore);  // an empty list removes nothing
}

}  // namespace
}  // namespace vel
