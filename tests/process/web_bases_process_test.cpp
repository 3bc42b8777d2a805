// The base commands of the web interface against the real server process:
// connecting and releasing bases per session, the bases a session holds
// when it ends, and the replies and errors of each command.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <string_view>
#include <thread>

#include "process/tcp_requests.h"
#include "process/web_process.h"
#include "support/tcp_client.h"
#include "support/web_client.h"

namespace vel {
namespace {

using testing::WsClient;
using Clock = std::chrono::steady_clock;

std::string Reply(std::string_view cmd, std::string_view id, std::string_view p, int code = 0,
                  std::string_view message = "") {
  // Errors outside the table (code -1) carry their own text.
  const std::string desc = code == 0    ? std::string()
                           : code == -1 ? std::string(message)
                                        : "#" + std::to_string(code) + " " + std::string(message);
  return R"({"cmd":")" + std::string(cmd) + R"(","id":")" + std::string(id) + R"(","p":)" + std::string(p) +
         R"(,"code":)" + std::to_string(code) + R"(,"desc":")" + desc + R"("})";
}

struct Case {
  Case(std::string c, std::string params, std::string reply, int code = 0, std::string message = "")
      : cmd(std::move(c)), p(std::move(params)), replyP(std::move(reply)), code(code), message(std::move(message)) {}
  std::string cmd, p;
  std::string replyP;
  int code = 0;
  std::string message;
};

class WebBases : public testing::WebProcessTest {
 protected:
  // Runs the cases in order on one session, each checked byte for byte;
  // the ids "c0", "c1", ... go on from one call to the next.
  void Run(WsClient& s, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      const std::string id = "c" + std::to_string(ids_++);
      Result<std::string> r = s.Call(c.cmd, id, c.p);
      ASSERT_TRUE(r.ok()) << c.cmd << " " << c.p << ": " << r.error().Text() << "\n" << server->Out();
      EXPECT_EQ(*r, Reply(c.cmd, id, c.replyP, c.code, c.message)) << c.cmd << " " << c.p;
    }
  }

  // A base of the kind given, with the rest of p's keys.
  void AddMemBase(WsClient& s, std::string_view name, std::string_view fs = "mem_fs", std::string_view more = "") {
    Result<std::string> r = s.Call("addBase", "add",
                                   R"({"baseName":")" + std::string(name) + R"(","fs_type":")" + std::string(fs) +
                                       R"(","db_size":"64MB")" + std::string(more) + "}");
    ASSERT_TRUE(r.ok()) << r.error().Text();
    ASSERT_NE(r->find(R"("code":0,)"), std::string::npos) << *r;
  }

  // The reply of "getBase" for the name.
  std::string GetBase(WsClient& s, std::string_view name) {
    Result<std::string> r = s.Call("getBase", "get", R"({"baseName":")" + std::string(name) + R"("})");
    return r ? *r : r.error().Text();
  }

  void Restart() {
    server->Send(SIGTERM);
    ASSERT_EQ(server->Wait(), 0) << server->Out() << server->Err();
    server = inst.Start();
    WaitForListeners();
  }

  // The registry's connection count over every open base.
  int64_t Connections(WsClient& s) {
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
    const auto until = Clock::now() + testing::kProcessPatience;
    int64_t got = -1;
    while ((got = Connections(s)) != want) {
      if (Clock::now() > until) return ::testing::AssertionFailure() << got << " connections, not " << want;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ::testing::AssertionSuccess();
  }

  int ids_ = 0;
};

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
  EXPECT_EQ(Connections(*s), 1);
  Run(*other, {
                  {"disconnectBase", R"({"baseName":"b1"})", "{}", 10009, "base not opened"},
                  {"connectBase", R"({"baseName":"b1"})", "{}"},
              });
  EXPECT_EQ(Connections(*s), 2);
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
  for (int i = 0; i < kRequests; ++i)
    ASSERT_FALSE(s->Send(R"({"cmd":"connectBase","id":"r)" + std::to_string(i) + R"(","p":{"baseName":"b1"}})"));
  int ok = 0, already = 0;
  for (int i = 0; i < kRequests;) {
    Result<std::string> r = s->Read();
    ASSERT_TRUE(r.ok()) << r.error().Text();
    if (r->front() == '[') continue;  // the base-status events
    ++i;
    if (r->find(R"("code":0,)") != std::string::npos) ++ok;
    if (r->find(R"("code":10007,)") != std::string::npos) ++already;
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(already, kRequests - 1);
  EXPECT_EQ(Connections(*watcher), 1);
  s->Close();
  EXPECT_TRUE(ConnectionsBecome(*watcher, 0));
}

TEST_F(WebBases, ABaseHeldByASessionIsRemovedOnlyAfterTheSessionEnds) {
  auto holder = Session();
  auto admin = Session();
  AddMemBase(*admin, "b1");
  Run(*holder, {{"connectBase", R"({"baseName":"b1"})", "{}"}});
  Run(*admin, {{"removeBase", R"({"baseName":"b1"})", "{}", -1, "#10002 base in used"}});
  (void)admin->TakeEvents();
  holder->Close();
  ASSERT_TRUE(ConnectionsBecome(*admin, 0));
  Run(*admin, {{"removeBase", R"({"baseName":"b1","extra":[1]})", R"({"baseName":"b1","extra":[1]})"}});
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

TEST_F(WebBases, BadInputGetsItsErrorAndChangesNothing) {
  auto s = Session();
  auto reader = Session("reader");
  AddMemBase(*s, "m1");
  const std::string before = GetBase(*s, "m1");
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
  for (std::string_view cmd : {"addBase", "updateBase", "removeBase", "repairBase"}) {
    Result<std::string> r = reader->Call(cmd, "r", R"({"baseName":"m1","BaseInst":{"comment":"x"}})");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, Reply(cmd, "r", "null", 13006, "permission denied"));
  }
  EXPECT_EQ(GetBase(*s, "m1"), before);
  const std::string list = *s->Call("getBaseList", "l");
  EXPECT_FALSE(Has(list, R"("name":"m2")")) << list;
}

TEST_F(WebBases, AddBaseStoresItsSettingsAndRetentionAcrossARestart) {
  auto s = Session();
  auto watcher = Session();
  const std::string plain = *s->Call("addBase", "a1", R"({"baseName":"m1","fs_type":"mem_fs","db_size":"64MB"})");
  for (std::string_view part :
       {R"("name":"m1","comment":"",)", R"("status":0,"looping":{"type":0,"lt":""},"db_size":"64MB","use_index_cache":false,"index_cache_size":100,"fs_type":"mem_fs","auto_add_series":false,"auto_save":false,"auto_save_duration":"1m","auto_save_interval":"1m","transit_values":null}},"code":0,"desc":""})"})
    EXPECT_TRUE(Has(plain, part)) << plain;
  EXPECT_TRUE(Has(*watcher->ReadEvent(), R"([{"type":0,"event":)" + plain + "}]"));

  const std::string kept = *s->Call(
      "addBase", "a2",
      R"({"baseName":"m2","fs_type":"mem_fs","db_size":"64MB","comment":"c","index_cache_size":50,"auto_save_duration":"soon","looping":{"type":1}})");
  EXPECT_TRUE(Has(kept, R"("looping":{"type":1,"lt":""})")) << kept;
  EXPECT_TRUE(Has(kept, R"("index_cache_size":100,)")) << kept;
  EXPECT_TRUE(Has(kept, R"("auto_save_duration":"soon",)")) << kept;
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
  ASSERT_TRUE(s->Call("sendEvent", "mark", R"({"event":{"mark":"after"}})").ok());
  for (const std::string& e : EventsUntil(*watcher, R"("mark":"after")")) EXPECT_FALSE(Has(e, R"("id":"a4")")) << e;

  Restart();
  auto again = Session();
  EXPECT_TRUE(Has(GetBase(*again, "m2"), R"("looping":{"type":1,"lt":""},)"));
  EXPECT_TRUE(Has(GetBase(*again, "m2"), R"("auto_save_duration":"soon",)"));
  EXPECT_TRUE(Has(GetBase(*again, "m3"), R"("looping":{"type":2,"lt":"7d"},)"));
  EXPECT_TRUE(Has(GetBase(*again, "m3"), R"("index_cache_size":250,)"));
}

// Code 43 over TCP: the tag groups of a base, as the reply's bytes.
std::string TcpGroups(testing::TcpClient& c, std::string_view base) {
  Result<testing::TcpReply> r = c.CallData(43, testing::Name(base));
  if (!r) return r.error().Text();
  return std::string(r->payload.begin(), r->payload.end()) + (r->ok() ? "" : r->error);
}

TEST_F(WebBases, ARenameKeepsTagGroupsAndIsRefusedWhileHeld) {
  auto s = Session();
  auto watcher = Session();
  AddMemBase(*s, "m1", "fs");
  std::smatch m;
  const std::string rec = GetBase(*s, "m1");
  ASSERT_TRUE(std::regex_search(rec, m, std::regex(R"re("path":"([^"]+)")re"))) << rec;
  const std::string folder = m[1].str();
  server::testing::WriteFile(folder + "/m1.sbt", std::string(16, '\1'));
  testing::TcpClient tcp;
  ASSERT_FALSE(tcp.Connect(inst.port));
  ASSERT_TRUE(tcp.Login("admin", testing::kAdminPassword).ok());
  testing::TcpFields group;
  group.Text("m1").Text("pumps").Text("north");
  ASSERT_TRUE(testing::IsData(tcp.CallData(40, group)));

  const std::string r = *s->Call(
      "updateBase", "u",
      R"({"baseName":"m1","BaseInst":{"name":"m9","comment":"moved","looping":{"type":2},"use_index_cache":true,"index_cache_size":20}})");
  EXPECT_TRUE(r.starts_with(R"({"cmd":"updateBase","id":"u","p":{"BaseInst":{"uid":")")) << r;
  EXPECT_TRUE(Has(r, R"(},"baseName":"m9"},"code":0,"desc":""})")) << r;
  for (std::string_view part : {R"("name":"m9","comment":"moved",)", R"("looping":{"type":2,"lt":""},)",
                                R"("use_index_cache":true,"index_cache_size":100,)", R"("transit_values":{}})"})
    EXPECT_TRUE(Has(r, part)) << r;
  ASSERT_TRUE(s->Call("sendEvent", "mark", R"({"event":{"mark":"u"}})").ok());
  std::string events;
  for (const std::string& e : EventsUntil(*watcher, R"("mark":"u")")) events += e;
  EXPECT_TRUE(Has(events, R"({"type":2,"event":)" + r + "}")) << events;
  EXPECT_TRUE(Has(TcpGroups(tcp, "m9"), "pumps"));
  EXPECT_FALSE(Has(TcpGroups(tcp, "m1"), "pumps"));
  EXPECT_EQ(GetBase(*s, "m1"), Reply("getBase", "get", "{}", 11002, "incorrect base name"));

  // A base some session holds is not moved, and nothing else of the
  // request changes either.
  auto holder = Session();
  Run(*holder, {{"connectBase", R"({"baseName":"m9"})", "{}"}});
  Run(*s, {{"updateBase", R"({"baseName":"m9","BaseInst":{"name":"m8","comment":"lost"}})", "null", 10005,
            "base cannot be moved"}});
  holder->Close();
  ASSERT_TRUE(ConnectionsBecome(*s, 0));

  Restart();
  auto again = Session();
  const std::string after = GetBase(*again, "m9");
  EXPECT_TRUE(Has(after, R"("name":"m9","comment":"moved",)")) << after;
  EXPECT_TRUE(Has(after, R"("looping":{"type":2,"lt":""},)")) << after;
}

TEST_F(WebBases, BaseTransitValuesAndConcurrentChangesLoseNothing) {
  auto s = Session();
  auto watcher = Session();
  AddMemBase(*s, "m1");
  (void)watcher->TakeEvents();
  Run(*s, {{"baseSetTransitValue", R"({"baseName":"m1","key":"k","val":null})", "null"},
           {"baseSetTransitValue", R"({"baseName":"m1","key":"n","val":{"a":[1,"x"]}})", "null"}});
  const std::string got = *s->Call("baseGetTransitValue", "g", R"({"baseName":"m1","key":"k"})");
  EXPECT_TRUE(Has(got, R"("transit_values":{"k":null,"n":{"a":[1,"x"]}}},"TransitionValue":{"k":null}},"code":0,)")) << got;
  Run(*s, {{"baseRemoveTransitValue", R"({"baseName":"m1","key":"k"})", "null"},
           {"baseRemoveTransitValue", R"({"baseName":"m1","key":"k"})", "null"},
           {"baseGetTransitValue", R"({"baseName":"m1","key":"k"})", "null", 11052, "incorrect base transit value key"}});
  ASSERT_TRUE(s->Call("sendEvent", "mark", R"({"event":{"mark":"t"}})").ok());
  std::string events;
  for (const std::string& e : EventsUntil(*watcher, R"("mark":"t")")) events += e;
  EXPECT_TRUE(Has(events, R"({"type":24,"event":{"cmd":"baseSetTransitValue","id":"c0","p":null,"code":0,"desc":""}})"));
  EXPECT_TRUE(Has(events, R"({"type":25,"event":{"cmd":"baseRemoveTransitValue","id":"c2","p":null,"code":0,"desc":""}})"));

  constexpr int kSessions = 6, kKeys = 25;
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < kSessions; ++i) clients.push_back(Session());
  std::vector<std::thread> threads;
  for (int i = 0; i < kSessions; ++i) {
    threads.emplace_back([&, i] {
      WsClient* c = clients[i].get();
      for (int k = 0; k < kKeys; ++k) {
        const std::string key = "s" + std::to_string(i) + "k" + std::to_string(k);
        Result<std::string> r =
            c->Call("baseSetTransitValue", key, R"({"baseName":"m1","key":")" + key + R"(","val":)" + std::to_string(k) + "}");
        EXPECT_TRUE(r.ok() && Has(*r, R"("code":0,)"));
      }
    });
  }
  for (auto& t : threads) t.join();
  const std::string all = GetBase(*s, "m1");
  for (int i = 0; i < kSessions; ++i)
    for (int k = 0; k < kKeys; ++k)
      EXPECT_TRUE(Has(all, "\"s" + std::to_string(i) + "k" + std::to_string(k) + "\":" + std::to_string(k)))
          << i << " " << k;
}

TEST_F(WebBases, RepairRunsOnlyOnAClosedBaseAndAnnouncesItself) {
  auto s = Session();
  auto reader = Session("reader");
  AddMemBase(*s, "r1", "fs");
  Run(*reader, {{"repairBase", R"({"baseName":"r1"})", "null", 13006, "permission denied"}});
  Run(*s, {{"connectBase", R"({"baseName":"r1"})", "{}"},
           {"repairBase", R"({"baseName":"r1"})", "{}", 11051, "incorrect base status"},
           {"disconnectBase", R"({"baseName":"r1"})", "{}"},
           {"repairBase", R"({"baseName":"r1"})", "{}"}});
  bool announced = false;
  for (int i = 0; i < 50 && !announced; ++i) {
    Result<std::string> e = s->ReadEvent();
    ASSERT_TRUE(e.ok()) << e.error().Text();
    announced = Has(*e, R"({"type":15,)") && Has(*e, R"("r1")");
  }
  EXPECT_TRUE(announced);
  // Once the run is over the base opens again.
  const auto until = Clock::now() + testing::kProcessPatience;
  std::string r;
  while (!Has(r = *s->Call("connectBase", "again", R"({"baseName":"r1"})"), R"("code":0,)") && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(Has(r, R"("code":0,)")) << r;
}

}  // namespace
}  // namespace vel
