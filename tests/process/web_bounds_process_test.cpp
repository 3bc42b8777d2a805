// Bounds of the web interface against the real server process: login
// exchanges of clients sharing one address, and the sizes a client sets
// for a base (cache sizes, the size limit), which must never be allocated
// beyond what the server can hold.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "process/prepared_base.h"
#include "process/tcp_requests.h"
#include "process/web_process.h"
#include "support/tcp_client.h"
#include "support/web_client.h"

namespace vel {
namespace {

using testing::HttpGet;
using testing::Md5Hex;

std::string Field(const std::string& body, const std::string& key) {
  std::smatch m;
  const std::regex re("\"" + key + "\":\"([^\"]*)\"");
  return std::regex_search(body, m, re) ? m[1].str() : std::string();
}

class WebBounds : public testing::WebProcessTest {
 protected:
  struct Challenge {
    std::string salt, key;
  };
  Challenge FirstStep(std::string_view login = "admin") {
    Result<testing::HttpReply> r = HttpGet(web, "/login?login=" + std::string(login));
    if (!r) return {};
    return {Field(r->body, "salt"), Field(r->body, "key")};
  }
  // The body of the second step answering the challenge with the password.
  std::string Answer(const Challenge& c, std::string_view login = "admin",
                     std::string_view password = testing::kAdminPassword) {
    const std::string answer = Md5Hex(Md5Hex(std::string(password) + c.salt) + c.key);
    Result<testing::HttpReply> r = HttpGet(web, "/login?login=" + std::string(login) + "&pass=" + answer);
    return r ? r->body : r.error().Text();
  }
  static bool LoggedIn(const std::string& body) { return !Field(body, "session-uid").empty(); }

  bool Alive() {
    Result<testing::HttpReply> r = HttpGet(web, "/info");
    return r.ok() && r->body.find("\"product\"") != std::string::npos;
  }

  // "code" and "desc" of a reply.
  static std::string Outcome(const Result<std::string>& r) {
    if (!r) return r.error().Text();
    const size_t at = r->rfind(R"("code":)");
    return at == std::string::npos ? *r : r->substr(at);
  }
};

TEST_F(WebBounds, FirstStepsFromOneAddressNeverVoidEachOther) {
  // Four exchanges of one user from one host, answered in another order.
  std::vector<Challenge> pending;
  for (int i = 0; i < 4; ++i) pending.push_back(FirstStep());
  for (int i : {2, 0, 3, 1}) EXPECT_TRUE(LoggedIn(Answer(pending[i]))) << i;
  EXPECT_EQ(Answer(pending[0]), "#13002 incorrect login or password");  // each key is good once

  // A client polling the first step between the administrator's two steps.
  const Challenge mine = FirstStep();
  for (int i = 0; i < 300; ++i) ASSERT_FALSE(FirstStep().key.empty());
  EXPECT_TRUE(LoggedIn(Answer(mine)));

  // A wrong answer uses up no key of the pair.
  const Challenge next = FirstStep();
  EXPECT_EQ(Answer(next, "admin", "wrong"), "#13002 incorrect login or password");
  EXPECT_TRUE(LoggedIn(Answer(next)));
}

TEST_F(WebBounds, ParallelLoginsOfOneUserFromOneHostAllSucceed) {
  constexpr int kClients = 4, kRounds = 40;
  std::barrier start(kClients);
  std::atomic<int> ok{0}, fullRounds{0};
  std::vector<std::atomic<int>> perRound(kRounds);
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t)
    clients.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        start.arrive_and_wait();
        if (testing::WebLogin(web, "admin", testing::kAdminPassword).ok()) {
          ++ok;
          if (++perRound[r] == kClients) ++fullRounds;
        }
      }
    });
  for (auto& c : clients) c.join();
  std::printf("rounds of %d parallel logins all succeeding: %d of %d (logins %d of %d)\n", kClients,
              fullRounds.load(), kRounds, ok.load(), kClients * kRounds);
  EXPECT_EQ(ok.load(), kClients * kRounds);
}

TEST_F(WebBounds, SizesOutOfRangeAreRefusedWithTheirErrorAndNeverAllocated) {
  std::unique_ptr<testing::WsClient> s = Session();
  const std::string badCache = R"("code":10018,"desc":"#10018 incorrect base index size"})";
  const std::string badSize = R"("code":10013,"desc":"#10013 incorrect base size"})";
  const std::string fine = R"("code":0,"desc":""})";
  auto add = [&](std::string_view name, std::string_view more) {
    return Outcome(s->Call("addBase", "add",
                           R"({"baseName":")" + std::string(name) + R"(","fs_type":"mem_fs")" + std::string(more) + "}"));
  };
  auto update = [&](std::string_view name, std::string_view inst) {
    return Outcome(s->Call("updateBase", "upd",
                           R"({"baseName":")" + std::string(name) + R"(","BaseInst":)" + std::string(inst) + "}"));
  };

  EXPECT_EQ(add("huge", R"(,"db_size":"64MB","index_cache_size":1e18)"), badCache);
  EXPECT_EQ(add("huge", R"(,"db_size":"64MB","index_cache_size":1000001)"), badCache);
  // No base was made (an unknown name answers as one).
  EXPECT_EQ(Outcome(s->Call("getBase", "get", R"({"baseName":"huge"})")),
            R"("code":11002,"desc":"#11002 incorrect base name"})");
  // The least size that holds a series' blocks (five blocks of 4050 bytes).
  EXPECT_EQ(add("tiny", R"(,"db_size":"1kb")"), badSize);
  EXPECT_EQ(add("tiny", R"(,"db_size":"20249b")"), badSize);
  EXPECT_EQ(add("small", R"(,"db_size":"20250b")"), fine);
  EXPECT_EQ(Outcome(s->Call("addSeries", "ser", R"({"baseName":"small","SeriesInst":{}})")), fine);

  ASSERT_EQ(add("open", R"(,"db_size":"64MB","index_cache_size":200000)"), fine);
  ASSERT_EQ(Outcome(s->Call("connectBase", "con", R"({"baseName":"open"})")), fine);
  EXPECT_EQ(update("open", R"({"use_index_cache":true,"index_cache_size":1e18})"), badCache);
  EXPECT_EQ(update("open", R"({"db_size":"1kb"})"), badSize);
  ASSERT_TRUE(Alive()) << server->Err();
  EXPECT_EQ(update("open", R"({"use_index_cache":true,"index_cache_size":1000000})"), fine);
  const std::string base = *s->Call("getBase", "get", R"({"baseName":"open"})");
  EXPECT_NE(base.find(R"("db_size":"64MB","use_index_cache":true,"index_cache_size":1000000,)"), std::string::npos)
      << base;
}

TEST_F(WebBounds, TcpRefusesASizeLimitBelowTheBlocksOfASeries) {
  testing::TcpClient c;
  ASSERT_FALSE(c.Connect(inst.port));
  ASSERT_TRUE(c.Login("admin", testing::kAdminPassword).ok());
  auto create = [&](std::string_view name, std::string_view size) {
    testing::TcpFields f;
    f.Text(name).Text("").Text("").Text("mem_fs").Text(size).Byte(0).Text("").Bool(false).Bool(false).Text("").Text("");
    return c.CallAck(1, f);
  };
  EXPECT_TRUE(testing::IsError(create("tiny", "1kb"), "#10013 incorrect base size"));
  EXPECT_TRUE(testing::IsAck(create("small", "20250b")));
  EXPECT_TRUE(testing::IsAck(c.CallAck(8, testing::SeriesFields("small", 1, "temp", testing::kLINT))));
  c.Close();
}

// A record stored before the bound with an index cache no server could make.
class WebBoundsStored : public WebBounds {
 protected:
  void Prepare() override {
    // The bases' folder the server is given, so the base is made there.
    inst.Config("{" + inst.PortField() + R"(, "db_path": ")" + inst.dir.path() + R"(bases"})");
    testing::PrepareBases(inst, {{"plant", 10}}, [](engine::BasePropsT& p) {
      p.UseIndexCache = true;
      p.IndexCacheSize = 1'000'000'000'000'000'000;
    });
  }
};

TEST_F(WebBoundsStored, AStoredHugeIndexCacheOpensWithinTheBound) {
  for (int start = 0; start < 2; ++start) {
    Result<testing::HttpReply> r =
        HttpGet(web, "/api/getrange?baseName=plant&serId=1&timeMin=0&timeMax=9000000000000000000&dpi=0");
    ASSERT_TRUE(r.ok()) << r.error().Text() << server->Err();
    size_t rows = 0;
    for (size_t at = r->body.find("\"Time\""); at != std::string::npos; at = r->body.find("\"Time\"", at + 1)) ++rows;
    EXPECT_EQ(rows, 10u) << r->body.substr(0, 200);
    ASSERT_TRUE(Alive()) << server->Err();
    server->Send(SIGTERM);
    ASSERT_EQ(server->Wait(), 0) << server->Err();
    server = inst.Start();
    WaitForListeners();
  }
}

}  // namespace
}  // namespace vel
