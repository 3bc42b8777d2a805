// GCC 12 at -O2 reports false -Wrestrict overlaps in std::string's inlined
// copy for the "text" + string joins of this file.
#pragma GCC diagnostic ignored "-Wrestrict"
// The base commands of the web interface against the real server process:
// connecting and releasing bases per session, the bases a session holds
// when it ends, and the replies and errors of each command.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "process/tcp_requests.h"
#include "process/web_process.h"
#include "support/tcp_client.h"
#include "support/web_client.h"

namespace vel {
namespace {

using testing::WsClient;
using Clock = std::chrono::steady_clock;

// Builds the exact reply text a test compares against, so key order and spacing matter. A nonzero
// code other than -1 gets its number put in front of the message: code 11002 with "incorrect base
// name" gives the desc "#11002 incorrect base name". The arguments are joined in as they stand: p
// must already be JSON, and a quote or backslash in the other arguments would not be escaped.
std::string Reply(std::string_view cmd, std::string_view id, std::string_view p, int code = 0,
                  std::string_view message = "") {
  // Errors outside the table (code -1) carry their own text.
  const std::string desc = code == 0    ? std::string()
                           : code == -1 ? std::string(message)
                                        : "#" + std::to_string(code) + " " + std::string(message);
  return R"({"cmd":")" + std::string(cmd) + R"(","id":")" + std::string(id) + R"(","p":)" + std::string(p) +
         R"(,"code":)" + std::to_string(code) + R"(,"desc":")" + desc + R"("})";
}

// One request with its expected answer. The constructor isn't explicit, so the braced rows of the
// tests convert to it, and its default arguments let a successful case stop after three strings. p
// and replyP are raw JSON, not quoted text, which allows malformed parameters such as "5" or "[]".
struct Case {
  // In the initializer list code(code) sets the member from the parameter of the same name, since
  // the parameter hides the member inside the parentheses.
  Case(std::string c, std::string params, std::string reply, int code = 0, std::string message = "")
      : cmd(std::move(c)), p(std::move(params)), replyP(std::move(reply)), code(code), message(std::move(message)) {}
  std::string cmd, p;
  std::string replyP;
  int code = 0;
  std::string message;
};

// The fixture adds helpers over server, inst and Session() from its base class. Helpers that use
// ASSERT leave only themselves on a failure, not the test that called them, so a test may run on
// after a failed Run or AddMemBase with the failure already recorded.
class WebBases : public testing::WebProcessTest {
 protected:
  // Runs the cases in order on one session, each checked byte for byte;
  // the ids "c0", "c1", ... go on from one call to the next.
  void Run(WsClient& s, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      // The number is used up even when the case fails, and it is shared by all sessions of a
      // test. Some tests look for events by these ids, so adding, removing or reordering cases
      // shifts the ids they expect.
      const std::string id = "c" + std::to_string(ids_++);
      // A transport failure ends the run, because later replies could not be matched to their
      // cases. A wrong reply is only noted, and the next case still runs.
      Result<std::string> r = s.Call(c.cmd, id, c.p);
      ASSERT_TRUE(r.ok()) << c.cmd << " " << c.p << ": " << r.error().Text() << "\n" << server->Out();
      EXPECT_EQ(*r, Reply(c.cmd, id, c.replyP, c.code, c.message)) << c.cmd << " " << c.p;
    }
  }

  // A base of the kind given, with the rest of p's keys.
  void AddMemBase(WsClient& s, std::string_view name, std::string_view fs = "mem_fs", std::string_view more = "") {
    // The text in more goes directly after the db_size value, so it has to begin with a comma. The
    // fixed id "add" leaves the ids_ counter alone, and a test's first Run case is therefore still
    // "c0" after a base was added.
    Result<std::string> r = s.Call("addBase", "add",
                                   R"({"baseName":")" + std::string(name) + R"(","fs_type":")" + std::string(fs) +
                                       R"(","db_size":"64MB")" + std::string(more) + "}");
    ASSERT_TRUE(r.ok()) << r.error().Text();
    ASSERT_NE(r->find(R"("code":0,)"), std::string::npos) << *r;
  }

  // The reply of "getBase" for the name.
  std::string GetBase(WsClient& s, std::string_view name) {
    // The id is fixed at "get", so two replies for an unchanged base are equal byte for byte and
    // can be compared whole. On a transport failure the error text is returned instead, which then
    // shows up in the message of the caller's check.
    Result<std::string> r = s.Call("getBase", "get", R"({"baseName":")" + std::string(name) + R"("})");
    return r ? *r : r.error().Text();
  }

  // Ends the server with SIGTERM, requires exit code 0, and starts a new process from the same
  // instance, so what a test reads afterwards must have been stored. Sessions opened earlier
  // belonged to the ended process; tests log in anew after this call.
  void Restart() {
    server->Send(SIGTERM);
    ASSERT_EQ(server->Wait(), 0) << server->Out() << server->Err();
    server = inst.Start();
    WaitForListeners();
  }

  // The registry's connection count over every open base.
  int64_t Connections(WsClient& s) {
    // The count is cut out of the reply by pattern, as the rest of the server information isn't
    // compared. A failed call or a reply without the field records a failure and gives -1, which
    // cannot be mistaken for a real count.
    Result<std::string> r = s.Call("getServerInfo", "info");
    std::smatch m;
    if (!r || !std::regex_search(*r, m, std::regex(R"("ConnectionsToBases":(\d+))"))) {
      ADD_FAILURE() << (r ? *r : r.error().Text());
      return -1;
    }
    return std::stoll(m[1].str());
  }

  // Waits for the count, which a session that ended gives back a moment later.
  ::testing::AssertionResult ConnectionsBecome(WsClient& s, int64_t want) {
    // The count is read before the deadline is looked at, so at least one request is made and a
    // count that is already right returns at once. Otherwise it is asked for again after 20 ms
    // pauses until the patience runs out, and the last value seen goes into the failure text.
    const auto until = Clock::now() + testing::kProcessPatience;
    int64_t got = -1;
    while ((got = Connections(s)) != want) {
      if (Clock::now() > until) return ::testing::AssertionFailure() << got << " connections, not " << want;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ::testing::AssertionSuccess();
  }

  // Runs body(session, i) for i in [0, n) at once, each on a session of
  // its own (logged in one after another: a login challenge is kept per
  // login and address).
  void InParallel(int n, const std::function<void(WsClient&, int)>& body) {
    // Declared before the threads and kept until all are joined, because the threads use the
    // sessions by reference. Filling it completely before the first thread starts means no thread
    // reads the vector while it grows.
    std::vector<std::unique_ptr<WsClient>> clients;
    for (int i = 0; i < n; ++i) clients.push_back(Session());
    std::vector<std::thread> threads;
    // The index is captured by value because the loop changes i while the threads start; the rest
    // is captured by reference, which the joins below keep valid.
    for (int i = 0; i < n; ++i) threads.emplace_back([&, i] { body(*clients[i], i); });
    for (auto& t : threads) t.join();
  }

  // Number of the next case id. The test framework makes a new fixture object for each test, so
  // the count begins at 0 in each of them.
  int ids_ = 0;
};

// The letters keep the two numbers apart: session 1 with key 11 gives "s1k11" and session 11 with
// key 1 gives "s11k1". Sessions thus write separate keys, and a missing one tells whose change was
// lost.
std::string TransitKey(int session, int k) { return "s" + std::to_string(session) + "k" + std::to_string(k); }

// True only if the call itself went through and the reply carries code 0; the transport check
// comes first because a failed result has no text to search.
bool Done(const Result<std::string>& r) { return r.ok() && r->find(R"("code":0,)") != std::string::npos; }

// The connection count after each step is what proves ownership. The refusals also show that
// connecting to an unknown base answers 11002, while disconnecting from one answers 10001, and
// that a base which exists but isn't held by the session answers 10009.
TEST_F(WebBases, ASessionHoldsOneConnectionPerBaseAndReleasesOnlyItsOwn) {
  auto s = Session();
  auto other = Session();
  AddMemBase(*s, "b1");
  Run(*s, {
              {"connectBase", "5", "{}", 11001, "bad packet"},
              {"connectBase", "{}", "{}", 11002, "incorrect base name"},
              {"connectBase", R"({"baseName":7})", "{}", 11002, "incorrect base name"},
              {"connectBase", R"({"baseName":"none"})", "{}", 11002, "incorrect base name"},
              {"disconnectBase", "[]", "{}", 11001, "bad packet"},
              {"disconnectBase", R"({"baseName":true})", "{}", 11002, "incorrect base name"},
              {"disconnectBase", R"({"baseName":"none"})", "{}", 10001, "base not found"},
              {"disconnectBase", R"({"baseName":"b1"})", "{}", 10009, "base not opened"},
              {"connectBase", R"({"baseName":"b1"})", "{}"},
              {"connectBase", R"({"baseName":"b1"})", "{}", 10007, "base already connection"},
          });
  // One connection after all these requests: the refused connects and the repeated one added
  // nothing.
  EXPECT_EQ(Connections(*s), 1);
  // The first case is refused although s holds b1 at this moment, so a session cannot release
  // another's connection. The connect that follows is counted beside that of s, which makes two.
  Run(*other, {
                  {"disconnectBase", R"({"baseName":"b1"})", "{}", 10009, "base not opened"},
                  {"connectBase", R"({"baseName":"b1"})", "{}"},
              });
  EXPECT_EQ(Connections(*s), 2);
  // After the release the second disconnect is refused again rather than taking the connection of
  // s, and the count stays at one.
  Run(*other, {
                  {"disconnectBase", R"({"baseName":"b1"})", "{}"},
                  {"disconnectBase", R"({"baseName":"b1"})", "{}", 10009, "base not opened"},
              });
  EXPECT_EQ(Connections(*s), 1);
  Run(*s, {{"disconnectBase", R"({"baseName":"b1"})", "{}"}});
  EXPECT_EQ(Connections(*s), 0);
}

TEST_F(WebBases, ConnectsRacingInOneSessionLeaveOneConnection) {
  auto s = Session();
  auto watcher = Session();
  AddMemBase(*s, "b1");
  constexpr int kRequests = 30;
  // All requests go out before a reply is read, so that the server has many of them in hand at
  // once. Send returns an error value, and false means it was sent.
  for (int i = 0; i < kRequests; ++i)
    ASSERT_FALSE(s->Send(R"({"cmd":"connectBase","id":"r)" + std::to_string(i) + R"(","p":{"baseName":"b1"}})"));
  int ok = 0, already = 0;
  // The counter moves only for replies. Events arrive on the same connection as JSON arrays and
  // are skipped by their first character, so exactly 30 replies are read whatever comes between
  // them.
  for (int i = 0; i < kRequests;) {
    Result<std::string> r = s->Read();
    ASSERT_TRUE(r.ok()) << r.error().Text();
    if (r->front() == '[') continue;  // the base-status events
    ++i;
    if (r->find(R"("code":0,)") != std::string::npos) ++ok;
    if (r->find(R"("code":10007,)") != std::string::npos) ++already;
  }
  // Which request wins is left open, as replies are not matched to ids. With 30 requests the sums
  // must be 1 success and 29 refusals with code 10007.
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(already, kRequests - 1);
  // The watcher asks for the count because s is closed next and the same question has to be put
  // again afterwards.
  EXPECT_EQ(Connections(*watcher), 1);
  // The session ends without a disconnectBase, so the count can only return to 0 if the server
  // releases what the session held.
  s->Close();
  EXPECT_TRUE(ConnectionsBecome(*watcher, 0));
}

TEST_F(WebBases, ABaseHeldByASessionIsRemovedOnlyAfterTheSessionEnds) {
  auto holder = Session();
  auto admin = Session();
  AddMemBase(*admin, "b1");
  Run(*holder, {{"connectBase", R"({"baseName":"b1"})", "{}"}});
  // Code -1 means Reply takes the text as given, which is why "#10002" is written out here instead
  // of being passed as the code.
  Run(*admin, {{"removeBase", R"({"baseName":"b1"})", "{}", -1, "#10002 base in used"}});
  (void)admin->TakeEvents();
  holder->Close();
  // Closing is noticed by the server a little later. Removing the base without this wait could
  // still be refused as in use.
  ASSERT_TRUE(ConnectionsBecome(*admin, 0));
  // A successful removal answers with the request's own parameters, including a key the command
  // has no use for, such as "extra".
  Run(*admin, {{"removeBase", R"({"baseName":"b1","extra":[1]})", R"({"baseName":"b1","extra":[1]})"}});
  // The event may have come in before the reply or may still be on its way, so those already
  // received are searched first and then one more is waited for. The text searched for holds no
  // code, so an event of the earlier refused removal would match too; that is why the events were
  // emptied before.
  bool removedEvent = false;
  for (int i = 0; i < 5 && !removedEvent; ++i) {
    for (const std::string& e : admin->TakeEvents())
      if (e.find(R"({"type":1,"event":{"cmd":"removeBase")") != std::string::npos) removedEvent = true;
    if (!removedEvent) {
      Result<std::string> e = admin->ReadEvent();
      ASSERT_TRUE(e.ok()) << e.error().Text();
      if (e->find(R"({"type":1,"event":{"cmd":"removeBase")") != std::string::npos) removedEvent = true;
    }
  }
  EXPECT_TRUE(removedEvent);
  // With no base left the list is an empty array, not null.
  EXPECT_EQ(*admin->Call("getBaseList", "l"), Reply("getBaseList", "l", R"({"BaseList":[]})"));
}

// The events a session received up to the one carrying `mark` (sent with
// sendEvent after the requests whose events are looked for).
std::vector<std::string> EventsUntil(WsClient& c, std::string_view mark) {
  std::vector<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    Result<std::string> e = c.ReadEvent();
    if (!e) {
      ADD_FAILURE() << e.error().Text();
      break;
    }
    seen.push_back(*e);
    if (e->find(mark) != std::string::npos) break;
  }
  return seen;
}

bool Has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Takes the whole reply for m1 before the bad requests and compares it afterwards, so a change to
// any field shown there would be noticed.
TEST_F(WebBases, BadInputGetsItsErrorAndChangesNothing) {
  auto s = Session();
  auto reader = Session("reader");
  AddMemBase(*s, "m1");
  const std::string before = GetBase(*s, "m1");
  // Several updateBase rows put a valid new comment beside one bad field, so a request applied in
  // part would change m1. The empty p also differs by command: "{}" for some and "null" for
  // others. An unknown base is 11002 in most rows, but removeBase gives code -1 with its own text.
  // A transit key that is absent from the request and one that isn't stored both answer 11052.
  Run(*s, {
              {"addBase", "5", "{}", 11001, "bad packet"},
              {"addBase", R"({"baseName":5})", "{}", 11002, "incorrect base name"},
              {"addBase", R"({"baseName":"a/b"})", "{}", 11002, "incorrect base name"},
              {"addBase", R"({"baseName":".hidden"})", "{}", 11002, "incorrect base name"},
              {"addBase", R"({"baseName":"x:y"})", "{}", 11002, "incorrect base name"},
              {"addBase", R"({"baseName":"m1","fs_type":"mem_fs","db_size":"64MB"})", "{}", 10006, "base already exist"},
              {"addBase", R"({"baseName":"m2","fs_type":"mem_fs","db_size":"64MB","auto_save":true,"auto_save_interval":"often"})",
               "{}", 11003, "incorrect new base properties"},
              {"getBase", "[]", "{}", 11001, "bad packet"},
              {"getBase", R"({"baseName":"m2"})", "{}", 11002, "incorrect base name"},
              {"getBaseStat", R"({"baseName":1})", "{}", 11002, "incorrect base name"},
              {"repairBase", "null", "{}", 11001, "bad packet"},
              {"repairBase", R"({"baseName":"m2"})", "{}", 11002, "incorrect base name"},
              {"removeBase", R"({"name":"m1"})", "{}", 11002, "incorrect base name"},
              {"removeBase", R"({"baseName":"m2"})", "{}", -1, "#10001 base not found"},
              {"updateBase", "5", "null", 11001, "bad packet"},
              {"updateBase", R"({"baseName":"m2","BaseInst":{}})", "null", 11002, "incorrect base name"},
              {"updateBase", R"({"baseName":"m1","BaseInst":7})", "null", 11003, "incorrect new base properties"},
              {"updateBase", R"({"baseName":"m1","BaseInst":{"comment":"new","name":"a\\b"}})", "null", 11002,
               "incorrect base name"},
              {"updateBase", R"({"baseName":"m1","BaseInst":{"comment":"new","looping":{"type":2,"lt":"soon"}}})", "null",
               11046, "invalid looping duration"},
              {"updateBase", R"({"baseName":"m1","BaseInst":{"comment":"new","db_size":""}})", "null", 10013,
               "incorrect base size"},
              {"baseGetTransitValue", "5", "null", 11001, "bad packet"},
              {"baseGetTransitValue", R"({"baseName":"m1"})", "null", 11052, "incorrect base transit value key"},
              {"baseGetTransitValue", R"({"baseName":"m1","key":"k"})", "null", 11052, "incorrect base transit value key"},
              {"baseSetTransitValue", R"({"baseName":"m1","key":"k"})", "null", 11053, "incorrect base transit value"},
              {"baseSetTransitValue", R"({"baseName":"none","key":"k","val":1})", "null", 11002, "incorrect base name"},
              {"baseRemoveTransitValue", R"({"baseName":"m1","key":3})", "null", 11052, "incorrect base transit value key"},
          });
  // The base m1 exists, yet addBase answers 13006 and not 10006 here, so the permission is decided
  // before the parameters are judged.
  for (std::string_view cmd : {"addBase", "updateBase", "removeBase", "repairBase"}) {
    Result<std::string> r = reader->Call(cmd, "r", R"({"baseName":"m1","BaseInst":{"comment":"x"}})");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, Reply(cmd, "r", "null", 13006, "permission denied"));
  }
  EXPECT_EQ(GetBase(*s, "m1"), before);
  // The refused addBase for m2 had a valid name and size and failed on its interval alone; the
  // list shows that no base was left behind by it.
  const std::string list = *s->Call("getBaseList", "l");
  EXPECT_FALSE(Has(list, R"("name":"m2")")) << list;
}

TEST_F(WebBases, AddBaseStoresItsSettingsAndRetentionAcrossARestart) {
  auto s = Session();
  auto watcher = Session();
  // Gives only name, file system and size, so the reply shows the defaults of the remaining
  // settings.
  const std::string plain = *s->Call("addBase", "a1", R"({"baseName":"m1","fs_type":"mem_fs","db_size":"64MB"})");
  // The reply is checked in two pieces because the fields between them, such as the uid, aren't
  // known to the test.
  for (std::string_view part :
       {R"("name":"m1","comment":"",)", R"("status":0,"looping":{"type":0,"lt":""},"db_size":"64MB","use_index_cache":false,"index_cache_size":100,"fs_type":"mem_fs","auto_add_series":false,"auto_save":false,"auto_save_duration":"1m","auto_save_interval":"1m","transit_values":null}},"code":0,"desc":""})"})
    EXPECT_TRUE(Has(plain, part)) << plain;
  // Events come as an array, and this one wraps the complete reply to the request. The watcher's
  // next event is taken to be this one, so the check has to follow the first addBase before other
  // requests cause events.
  EXPECT_TRUE(Has(*watcher->ReadEvent(), R"([{"type":0,"event":)" + plain + "}]"));

  // Some settings are taken without an error: a cache size of 50 comes back as 100, a looping of
  // type 1 needs no "lt", and "soon" is kept as the auto save duration. auto_save isn't set here;
  // in the bad input test it is true and an unusable interval is refused with 11003.
  const std::string kept = *s->Call(
      "addBase", "a2",
      R"({"baseName":"m2","fs_type":"mem_fs","db_size":"64MB","comment":"c","index_cache_size":50,"auto_save_duration":"soon","looping":{"type":1}})");
  EXPECT_TRUE(Has(kept, R"("looping":{"type":1,"lt":""})")) << kept;
  EXPECT_TRUE(Has(kept, R"("index_cache_size":100,)")) << kept;
  EXPECT_TRUE(Has(kept, R"("auto_save_duration":"soon",)")) << kept;
  // A cache size above 100 is kept but loses its fraction: 250.9 becomes 250.
  const std::string week = *s->Call(
      "addBase", "a3",
      R"({"baseName":"m3","fs_type":"mem_fs","db_size":"64MB","index_cache_size":250.9,"looping":{"type":2,"lt":"7d"}})");
  EXPECT_TRUE(Has(week, R"("looping":{"type":2,"lt":"7d"})")) << week;
  EXPECT_TRUE(Has(week, R"("index_cache_size":250,)")) << week;
  // An "lt" that is no duration is answered after the base was made; the
  // base stays, without retention and without an event.
  const std::string bad = *s->Call(
      "addBase", "a4", R"({"baseName":"m4","fs_type":"mem_fs","db_size":"64MB","looping":{"type":2,"lt":""}})");
  EXPECT_TRUE(Has(bad, R"("p":{},"code":-1,"desc":"time: invalid duration)")) << bad;
  EXPECT_TRUE(Has(GetBase(*s, "m4"), R"("looping":{"type":0,"lt":""})"));
  // An event of the failed request would carry its id "a4", so its absence before the mark shows
  // that none was published.
  ASSERT_TRUE(s->Call("sendEvent", "mark", R"({"event":{"mark":"after"}})").ok());
  for (const std::string& e : EventsUntil(*watcher, R"("mark":"after")")) EXPECT_FALSE(Has(e, R"("id":"a4")")) << e;

  // The bases are of the kind "mem_fs", yet their settings must outlive the process. Both the
  // texts taken as given and the adjusted number 250 are read back.
  Restart();
  auto again = Session();
  EXPECT_TRUE(Has(GetBase(*again, "m2"), R"("looping":{"type":1,"lt":""},)"));
  EXPECT_TRUE(Has(GetBase(*again, "m2"), R"("auto_save_duration":"soon",)"));
  EXPECT_TRUE(Has(GetBase(*again, "m3"), R"("looping":{"type":2,"lt":"7d"},)"));
  EXPECT_TRUE(Has(GetBase(*again, "m3"), R"("index_cache_size":250,)"));
}

// The base is made with "fs" so that it has a folder on disk, where the file belonging to its name
// can be checked after the rename.
TEST_F(WebBases, ARenameKeepsTagGroupsAndBackupStateAndIsRefusedWhileHeld) {
  auto s = Session();
  auto watcher = Session();
  AddMemBase(*s, "m1", "fs");
  std::smatch m;
  const std::string rec = GetBase(*s, "m1");
  // The raw string has the delimiter "re" because the pattern itself contains a closing
  // parenthesis followed by a quote, which would end a plain raw string.
  ASSERT_TRUE(std::regex_search(rec, m, std::regex(R"re("path":"([^"]+)")re"))) << rec;
  const std::string folder = m[1].str();
  // Has to be there before the rename. Later only the file's name is checked, not these 16 bytes.
  server::testing::WriteFile(folder + "/m1.sbt", std::string(16, '\1'));
  // The tag group is made over the TCP interface under the name m1 and read back under m9, so the
  // test also shows that both interfaces follow the rename.
  testing::TcpClient tcp;
  ASSERT_FALSE(tcp.Connect(inst.port));
  ASSERT_TRUE(tcp.Login("admin", testing::kAdminPassword).ok());
  testing::TcpFields group;
  group.Text("m1").Text("pumps").Text("north");
  ASSERT_TRUE(testing::IsData(tcp.CallData(40, group)));

  // Changes the name and several settings in one request. Unlike addBase, which answers a type 2
  // looping with an empty "lt" with an error, this command accepts type 2 without one. The cache
  // size 20 comes back as 100, and the reply's baseName is already the new name.
  const std::string r = *s->Call(
      "updateBase", "u",
      R"({"baseName":"m1","BaseInst":{"name":"m9","comment":"moved","looping":{"type":2},"use_index_cache":true,"index_cache_size":20}})");
  EXPECT_TRUE(r.starts_with(R"({"cmd":"updateBase","id":"u","p":{"BaseInst":{"uid":")")) << r;
  EXPECT_TRUE(Has(r, R"(},"baseName":"m9"},"code":0,"desc":""})")) << r;
  for (std::string_view part : {R"("name":"m9","comment":"moved",)", R"("looping":{"type":2,"lt":""},)",
                                R"("use_index_cache":true,"index_cache_size":100,)", R"("transit_values":{}})"})
    EXPECT_TRUE(Has(r, part)) << r;
  ASSERT_TRUE(s->Call("sendEvent", "mark", R"({"event":{"mark":"u"}})").ok());
  // The events are joined into one text, since it matters only that the wanted event is among them
  // and not at which place.
  std::string events;
  for (const std::string& e : EventsUntil(*watcher, R"("mark":"u")")) events += e;
  EXPECT_TRUE(Has(events, R"({"type":2,"event":)" + r + "}")) << events;
  EXPECT_TRUE(std::filesystem::exists(folder + "/m9.sbt"));
  EXPECT_FALSE(std::filesystem::exists(folder + "/m1.sbt"));
  std::optional<std::vector<std::array<std::string, 3>>> groups = testing::Groups(tcp, "m9");
  // Both conditions are needed before the element access below: the result may be empty, and the
  // list may hold another number of groups.
  ASSERT_TRUE(groups && groups->size() == 1);
  EXPECT_EQ((*groups)[0][1], "pumps");
  EXPECT_EQ((*groups)[0][2], "north");
  // The old name must be unknown now, or the base would be reachable under two names.
  EXPECT_EQ(GetBase(*s, "m1"), Reply("getBase", "get", "{}", 11002, "incorrect base name"));

  // A base some session holds is not moved, and nothing else of the
  // request changes either.
  auto holder = Session();
  Run(*holder, {{"connectBase", R"({"baseName":"m9"})", "{}"}});
  Run(*s, {{"updateBase", R"({"baseName":"m9","BaseInst":{"name":"m8","comment":"lost"}})", "null", 10005,
            "base cannot be moved"}});
  holder->Close();
  // The session's connection is released a little after the close, and the restart should begin
  // with no base held.
  ASSERT_TRUE(ConnectionsBecome(*s, 0));

  Restart();
  auto again = Session();
  // The comment "moved" stands for the accepted update and "lost" for the refused one, so this one
  // check shows both that the rename was stored and that the refused request left no trace on
  // disk.
  const std::string after = GetBase(*again, "m9");
  EXPECT_TRUE(Has(after, R"("name":"m9","comment":"moved",)")) << after;
  EXPECT_TRUE(Has(after, R"("looping":{"type":2,"lt":""},)")) << after;
}

// First the rules for single values, then many sessions changing the same base at once.
TEST_F(WebBases, BaseTransitValuesAndConcurrentChangesLoseNothing) {
  auto s = Session();
  auto watcher = Session();
  AddMemBase(*s, "m1");
  (void)watcher->TakeEvents();
  // A value may be any JSON here, and null counts as a value: the key k must afterwards be present
  // with null, not missing.
  Run(*s, {{"baseSetTransitValue", R"({"baseName":"m1","key":"k","val":null})", "null"},
           {"baseSetTransitValue", R"({"baseName":"m1","key":"n","val":{"a":[1,"x"]}})", "null"}});
  // The reply holds the base with all its transit values and, apart from that, the one that was
  // asked for.
  const std::string got = *s->Call("baseGetTransitValue", "g", R"({"baseName":"m1","key":"k"})");
  EXPECT_TRUE(Has(got, R"("transit_values":{"k":null,"n":{"a":[1,"x"]}}},"TransitionValue":{"k":null}},"code":0,)")) << got;
  // Removing a key that is already gone succeeds as well, so only the read that follows tells that
  // it is missing.
  Run(*s, {{"baseRemoveTransitValue", R"({"baseName":"m1","key":"k"})", "null"},
           {"baseRemoveTransitValue", R"({"baseName":"m1","key":"k"})", "null"},
           {"baseGetTransitValue", R"({"baseName":"m1","key":"k"})", "null", 11052, "incorrect base transit value key"}});
  ASSERT_TRUE(s->Call("sendEvent", "mark", R"({"event":{"mark":"t"}})").ok());
  std::string events;
  for (const std::string& e : EventsUntil(*watcher, R"("mark":"t")")) events += e;
  // The ids come from the order of the Run cases: c0 and c1 are the two sets, c2 and c3 the two
  // removals. A case put in front would shift them.
  EXPECT_TRUE(Has(events, R"({"type":24,"event":{"cmd":"baseSetTransitValue","id":"c0","p":null,"code":0,"desc":""}})"));
  EXPECT_TRUE(Has(events, R"({"type":25,"event":{"cmd":"baseRemoveTransitValue","id":"c2","p":null,"code":0,"desc":""}})"));

  constexpr int kSessions = 6, kKeys = 25;
  // Six sessions with 25 keys each write 150 values into one base. If a change read the values,
  // altered them and stored them without excluding the others, it would put back an older state
  // and drop a neighbour's key, although each call had answered with success.
  InParallel(kSessions, [&](WsClient& c, int i) {
    for (int k = 0; k < kKeys; ++k) {
      const std::string key = TransitKey(i, k);
      EXPECT_TRUE(Done(c.Call("baseSetTransitValue", key,
                              R"({"baseName":"m1","key":")" + key + R"(","val":)" + std::to_string(k) + "}")));
    }
  });
  // Read only after InParallel has joined its threads, so all writes have been answered. Each key
  // must be there with its own number, as in "s2k7":7.
  const std::string all = GetBase(*s, "m1");
  for (int i = 0; i < kSessions; ++i)
    for (int k = 0; k < kKeys; ++k)
      EXPECT_TRUE(Has(all, "\"" + TransitKey(i, k) + "\":" + std::to_string(k))) << i << " " << k;
}

TEST_F(WebBases, RepairRunsOnlyOnAClosedBaseAndAnnouncesItself) {
  auto s = Session();
  auto reader = Session("reader");
  AddMemBase(*s, "r1", "fs");
  // Asked before anything else is done with the base, so the refusal is due to the login alone and
  // not to the base's status.
  Run(*reader, {{"repairBase", R"({"baseName":"r1"})", "null", 13006, "permission denied"}});
  // The same session is refused while it holds the base itself, and succeeds right after letting
  // go.
  Run(*s, {{"connectBase", R"({"baseName":"r1"})", "{}"},
           {"repairBase", R"({"baseName":"r1"})", "{}", 11051, "incorrect base status"},
           {"disconnectBase", R"({"baseName":"r1"})", "{}"},
           {"repairBase", R"({"baseName":"r1"})", "{}"}});
  bool announced = false;
  // Other events, such as those of the connects above, may come first, so up to 50 are read. Type
  // and base name must be found in the same event.
  for (int i = 0; i < 50 && !announced; ++i) {
    Result<std::string> e = s->ReadEvent();
    ASSERT_TRUE(e.ok()) << e.error().Text();
    announced = Has(*e, R"({"type":15,)") && Has(*e, R"("r1")");
  }
  EXPECT_TRUE(announced);
  // Once the run is over the base opens again.
  const auto until = Clock::now() + testing::kProcessPatience;
  std::string r;
  // The reply to repairBase doesn't mean the run is over, so the connect is tried until it
  // succeeds. The condition stops at the first success without looking at the clock, which matters
  // because a further connect would answer 10007. The assignment keeps the last reply for the
  // check below.
  while (!Has(r = *s->Call("connectBase", "again", R"({"baseName":"r1"})"), R"("code":0,)") && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(Has(r, R"("code":0,)")) << r;
}

// The JSON form of a series as replies give it.
std::string SeriesJson(std::string_view id, std::string_view name, int type, int cls, std::string_view comment = "",
                       std::string_view looping = R"({"type":0,"lt":""})", int viewTimeMod = 0) {
  return R"({"name":")" + std::string(name) + R"(","type":)" + std::to_string(type) + R"(,"id":")" + std::string(id) +
         R"(","comment":")" + std::string(comment) + R"(","view_time_mod":)" + std::to_string(viewTimeMod) +
         R"(,"looping":)" + std::string(looping) + R"(,"class":)" + std::to_string(cls) + "}";
}

TEST_F(WebBases, SeriesCommandsAnswerTheirTables) {
  auto s = Session();
  auto watcher = Session();
  AddMemBase(*s, "m1");
  // Leaves a gap on purpose: with 0, 1 and 3 taken, 2 is the lowest free id, which the next
  // request must get.
  for (std::string_view id : {"0", "1", "3"}) {
    Result<std::string> r = s->Call("addSeries", "a", R"({"baseName":"m1","SeriesInst":{"id":")" + std::string(id) +
                                                          R"(","name":"t)" + std::string(id) + R"(","type":4}})");
    ASSERT_TRUE(r.ok() && Has(*r, R"("code":0,)")) << (r ? *r : r.error().Text());
  }
  // Without an id the lowest free one is taken, and the defaults apply.
  const std::string made = *s->Call("addSeries", "new", R"({"baseName":"m1","SeriesInst":{}})");
  // The uid isn't known beforehand, so the start and the end of the reply are compared apart. The
  // series takes its id as its name and has type 27 by default.
  EXPECT_TRUE(made.starts_with(R"({"cmd":"addSeries","id":"new","p":{"BaseInst":{"uid":")")) << made;
  EXPECT_TRUE(Has(made, R"(},"SeriesInst":)" + SeriesJson("2", "2", 27, 0) + R"(},"code":0,"desc":""})")) << made;
  // Shows how loose numbers are read: "+10" becomes id 10, type 19.9 becomes 19, view_time_mod 1.5
  // becomes 1, and the looping type 258 becomes 2, its lowest byte (258 = 256 + 2). An empty name
  // is accepted here, though updateSeries refuses one.
  const std::string blob = *s->Call(
      "addSeries", "b",
      R"({"baseName":"m1","SeriesInst":{"id":"+10","name":"","type":19.9,"view_time_mod":1.5,"comment":"text","looping":{"type":258,"lt":"1h"}}})");
  EXPECT_TRUE(Has(blob, SeriesJson("10", "", 19, 1, "text", R"({"type":2,"lt":"1h"})", 1))) << blob;

  // Ids must be strings: the number 1 and " 1" are refused, "+3" is read as 3. The smallest 64-bit
  // number can be parsed, unlike the 20-digit one, but is no usable id, and each command has its
  // own answer for it. Series 1 cannot go from type 4 to 19, which is of another class. The later
  // read of series 1 shows that the comment "c" sent with refused updates was not kept.
  Run(*s, {
              {"addSeries", "5", "null", 11001, "bad packet"},
              {"addSeries", R"({"baseName":"none","SeriesInst":{}})", "null", 11002, "incorrect base name"},
              {"addSeries", R"({"baseName":"m1"})", "null", 11032, "incorrect new series properties"},
              {"addSeries", R"({"baseName":"m1","SeriesInst":{"id":"1"}})", "null", 11030, "incorrect series id exist"},
              {"addSeries", R"({"baseName":"m1","SeriesInst":{"id":"x1"}})", "null", 11037, "incorrect new series id"},
              {"addSeries", R"({"baseName":"m1","SeriesInst":{"id":"99999999999999999999"}})", "null", 11037,
               "incorrect new series id"},
              {"addSeries", R"({"baseName":"m1","SeriesInst":{"id":"-9223372036854775808"}})", "null", 16014,
               "invalid series id"},
              {"addSeries", R"({"baseName":"m1","SeriesInst":{"id":"20","type":12}})", "null", 11034,
               "incorrect new series type"},
              {"addSeries", R"({"baseName":"m1","SeriesInst":{"id":"20","type":29}})", "null", 11034,
               "incorrect new series type"},
              {"addSeries", R"({"baseName":"m1","SeriesInst":{"id":"20","type":-1}})", "null", 11034,
               "incorrect new series type"},
              {"addSeries", R"({"baseName":"m1","SeriesInst":{"id":"20","looping":{"type":2}}})", "null", 11046,
               "invalid looping duration"},
              {"getSeries", R"({"baseName":"m1"})", "null", 11031, "incorrect series name"},
              {"getSeries", R"({"baseName":"m1","seriesName":"nope"})", "{}", 11031, "incorrect series name"},
              {"getSeries", R"({"baseName":"m1","seriesName":"t1"})", R"({"SeriesInst":)" + SeriesJson("1", "t1", 4, 0) + "}"},
              {"getSeriesById", R"({"baseName":"m1","seriesId":1})", "null", 11029, "incorrect series id"},
              {"getSeriesById", R"({"baseName":"m1","seriesId":" 1"})", "null", 11029, "incorrect series id"},
              {"getSeriesById", R"({"baseName":"m1","seriesId":"77"})", "{}", 11031, "incorrect series name"},
              {"getSeriesById", R"({"baseName":"m1","seriesId":"-9223372036854775808"})", "{}", 11031,
               "incorrect series name"},
              {"getSeriesById", R"({"baseName":"m1","seriesId":"+3"})", R"({"SeriesInst":)" + SeriesJson("3", "t3", 4, 0) + "}"},
              {"getSeriesList", R"({"baseName":"none"})", "null", 11002, "incorrect base name"},
              {"updateSeries", R"({"baseName":"m1","seriesId":"77","SeriesInst":{}})", "null", 11029, "incorrect series id"},
              {"updateSeries", R"({"baseName":"m1","seriesId":"1"})", "null", 11032, "incorrect new series properties"},
              {"updateSeries", R"({"baseName":"m1","seriesId":"1","SeriesInst":{"comment":"c","name":""}})", "null", 11033,
               "incorrect new series name"},
              {"updateSeries", R"({"baseName":"m1","seriesId":"1","SeriesInst":{"comment":"c","type":19}})", "null", 11034,
               "incorrect new series type"},
              {"updateSeries", R"({"baseName":"m1","seriesId":"-9223372036854775808","SeriesInst":{}})", "null", 11030,
               "incorrect series id exist"},
              {"getSeriesById", R"({"baseName":"m1","seriesId":"1"})", R"({"SeriesInst":)" + SeriesJson("1", "t1", 4, 0) + "}"},
              {"removeSeries", R"({"baseName":"m1","seriesId":"77"})", "null", 11035, "series not found"},
              {"removeSeries", R"({"baseName":"m1","seriesId":"-9223372036854775808"})", "null", 16014, "invalid series id"},
          });
  // Type 7 is accepted for a series of type 4, both being of class 0. A type 2 looping without
  // "lt" is accepted as well, whereas addSeries refuses it with 11046.
  const std::string changed = *s->Call(
      "updateSeries", "u",
      R"({"baseName":"m1","seriesId":"1","SeriesInst":{"name":"flow","type":7,"comment":"c","looping":{"type":2}}})");
  EXPECT_TRUE(Has(changed, R"(},"SeriesInst":)" + SeriesJson("1", "flow", 7, 0, "c", R"({"type":2,"lt":""})") +
                               R"(},"code":0,"desc":""})"))
      << changed;
  // The answer repeats the parameters with their keys sorted, so "extra" moves ahead of
  // "seriesId", and it keeps the id as written, "+0", though series 0 is what gets removed.
  Run(*s, {{"removeSeries", R"({"baseName":"m1","seriesId":"+0","extra":{"k":[true]}})",
            R"({"baseName":"m1","extra":{"k":[true]},"seriesId":"+0"})"}});
  const std::string list = *s->Call("getSeriesList", "l", R"({"baseName":"m1"})");
  // The closing quote belongs to the search text; without it, "1" would be found in "10" too.
  for (std::string_view id : {"1", "2", "3", "10"})
    EXPECT_TRUE(Has(list, R"("id":")" + std::string(id) + "\"")) << list;
  EXPECT_FALSE(Has(list, R"("id":"0")")) << list;
  ASSERT_TRUE(s->Call("sendEvent", "mark", R"({"event":{"mark":"s"}})").ok());
  std::string events;
  for (const std::string& e : EventsUntil(*watcher, R"("mark":"s")")) events += e;
  // made and changed are complete replies, so these checks require that the event carries the same
  // text the caller received, uid included.
  EXPECT_TRUE(Has(events, R"({"type":3,"event":)" + made + "}"));
  EXPECT_TRUE(Has(events, R"({"type":5,"event":)" + changed + "}"));
  EXPECT_TRUE(Has(events, R"({"type":4,"event":{"cmd":"removeSeries",)"));
  // The text is only the beginning of a code and so matches any from 11000 to 11099, for instance
  // the 11034 of a refused type.
  EXPECT_FALSE(Has(events, R"("code":110)")) << "a refused command published its event";
}

// Unlike the values of a base, those of a series must be strings, and a series without values
// answers null.
TEST_F(WebBases, SeriesTransitValuesAndConcurrentChangesLoseNothing) {
  auto s = Session();
  auto watcher = Session();
  AddMemBase(*s, "m1");
  ASSERT_TRUE(Has(*s->Call("addSeries", "a", R"({"baseName":"m1","SeriesInst":{"id":"5","type":4}})"), R"("code":0,)"));
  (void)watcher->TakeEvents();
  // Without braces, so that further keys can be added after it before the object is closed.
  const std::string series = R"("baseName":"m1","seriesId":"5")";
  // These are the ids c0 to c2, and c1 is looked for among the events later.
  Run(*s, {
              {"seriesGetTransitValues", "{" + series + "}", R"({"Values":null})"},
              {"seriesSetTransitValues", "{" + series + R"(,"vals":{"a":"1","b":"2"}})", "null"},
              {"seriesSetTransitValue", "{" + series + R"(,"key":"c","val":"3"})", "null"},
          });
  // A change of the series keeps its transit values.
  ASSERT_TRUE(Has(*s->Call("updateSeries", "u", "{" + series + R"(,"SeriesInst":{"comment":"kept"}})"), R"("code":0,)"));
  // These cases are c3 to c18. Removing the unknown key "zz" succeeds, while reading an unknown
  // key or giving none answers 16007. An unknown series is 16006 when read but 16008 when set.
  // Removing all values brings back null, whereas setting an empty object gives {}: the two states
  // are kept apart.
  Run(*s, {
              {"seriesGetTransitValue", "{" + series + R"(,"key":"a"})", R"({"Value":"1"})"},
              {"seriesGetTransitValues", "{" + series + "}", R"({"Values":{"a":"1","b":"2","c":"3"}})"},
              {"seriesGetTransitValue", "{" + series + R"(,"key":"z"})", "null", 16007,
               "incorrect series transit value key"},
              {"seriesGetTransitValue", "{" + series + "}", "null", 16007, "incorrect series transit value key"},
              {"seriesGetTransitValues", R"({"baseName":"m1","seriesId":"77"})", "null", 16006, "series not found"},
              {"seriesGetTransitValues", R"({"baseName":"m1","seriesId":"x"})", "null", 11029, "incorrect series id"},
              // The value check comes before the base lookup.
              {"seriesSetTransitValues", R"({"baseName":"none","seriesId":"5","vals":{"a":"1","n":2}})", "null", 16009,
               "incorrect set series transit value"},
              {"seriesSetTransitValue", "{" + series + R"(,"key":"c","val":3})", "null", 16009,
               "incorrect set series transit value"},
              {"seriesSetTransitValue", R"({"baseName":"m1","seriesId":"77","key":"c","val":"3"})", "null", 16008,
               "incorrect series transit value"},
              {"seriesRemoveTransitValue", "{" + series + R"(,"key":"zz"})", "null"},
              {"seriesRemoveTransitValue", "{" + series + R"(,"key":"a"})", "null"},
              {"seriesGetTransitValues", "{" + series + "}", R"({"Values":{"b":"2","c":"3"}})"},
              {"seriesRemoveTransitValues", "{" + series + "}", "null"},
              {"seriesGetTransitValues", "{" + series + "}", R"({"Values":null})"},
              {"seriesSetTransitValues", "{" + series + R"(,"vals":{}})", "null"},
              {"seriesGetTransitValues", "{" + series + "}", R"({"Values":{}})"},
          });
  ASSERT_TRUE(s->Call("sendEvent", "mark", R"({"event":{"mark":"t"}})").ok());
  std::string events;
  for (const std::string& e : EventsUntil(*watcher, R"("mark":"t")")) events += e;
  // The writers publish after every call, failed ones too.
  EXPECT_TRUE(Has(events, R"({"type":26,"event":{"cmd":"seriesSetTransitValues","id":"c1","p":null,"code":0,"desc":""}})"));
  // Ids follow from counting the cases: c9 is the set with a number among its values, c11 the set
  // on series 77 and c15 the removal of all values. They must be adjusted when cases above are
  // added or moved.
  EXPECT_TRUE(Has(events,
                  R"({"type":26,"event":{"cmd":"seriesSetTransitValues","id":"c9","p":null,"code":16009,"desc":"#16009 incorrect set series transit value"}})"));
  EXPECT_TRUE(Has(events,
                  R"({"type":26,"event":{"cmd":"seriesSetTransitValue","id":"c11","p":null,"code":16008,"desc":"#16008 incorrect series transit value"}})"));
  EXPECT_TRUE(Has(events, R"({"type":27,"event":{"cmd":"seriesRemoveTransitValues","id":"c15","p":null,"code":0,"desc":""}})"));

  // Sessions setting keys of one series while another changes the series.
  constexpr int kSessions = 6, kKeys = 20;
  // Seven sessions run: 0 to 5 each set 20 keys, and number 6 changes the comment of the same
  // series 20 times. An update that stored the series as it had read it earlier would wipe out
  // keys set in the meantime.
  InParallel(kSessions + 1, [&](WsClient& c, int i) {
    for (int k = 0; k < kKeys; ++k) {
      const std::string key = TransitKey(i, k);
      if (i == kSessions)
        EXPECT_TRUE(Done(c.Call("updateSeries", key, "{" + series + R"(,"SeriesInst":{"comment":")" + key + R"("}})")));
      else
        EXPECT_TRUE(Done(c.Call("seriesSetTransitValue", key, "{" + series + R"(,"key":")" + key + R"(","val":"v"})")));
    }
  });
  // One request reads all values after the threads have ended. The loop covers the six writing
  // sessions only, because the texts made for session 6 were used as comments and never as keys.
  const std::string all = *s->Call("seriesGetTransitValues", "all", "{" + series + "}");
  for (int i = 0; i < kSessions; ++i)
    for (int k = 0; k < kKeys; ++k)
      EXPECT_TRUE(Has(all, "\"" + TransitKey(i, k) + "\":\"v\"")) << i << " " << k;
}

}  // namespace
}  // namespace vel
