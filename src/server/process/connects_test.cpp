#include "server/process/connects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace vel::server {
namespace {

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

TEST(Connects, EntriesFollowTheirConnection) {
  Con reg;
  EXPECT_TRUE(reg.GetAll().empty());

  const auto before = std::chrono::system_clock::now();
  ConnectT tcp = reg.Add("tcp", "", "10.0.0.7:50122");
  ConnectT ws = reg.Add("ws", "operator", "10.0.0.8:50200");
  EXPECT_EQ(tcp.Uid[0], 'c');
  EXPECT_TRUE(AllDigits(tcp.Uid.substr(1))) << tcp.Uid;
  EXPECT_NE(tcp.Uid, ws.Uid);
  EXPECT_GE(tcp.Time, before);

  // The TCP login sets the user as soon as the client sends it.
  reg.SetUser(tcp, "admin");
  for (const char* cmd : {"ping", "getBaseList", "getRange"}) reg.SetCommand(ws, cmd);

  std::vector<ConnectT> all = reg.GetAll();
  ASSERT_EQ(all.size(), 2u);
  std::sort(all.begin(), all.end(), [](const ConnectT& a, const ConnectT& b) { return a.Src < b.Src; });
  EXPECT_EQ(all[0].Src, "tcp");
  EXPECT_EQ(all[0].User, "admin");
  EXPECT_EQ(all[0].Ip, "10.0.0.7:50122");
  EXPECT_EQ(all[0].LastCommand, "");
  EXPECT_EQ(all[1].Src, "ws");
  EXPECT_EQ(all[1].User, "operator");
  EXPECT_EQ(all[1].LastCommand, "getRange");

  // A copy taken before does not see later changes.
  reg.SetCommand(ws, "getTasks");
  EXPECT_EQ(all[1].LastCommand, "getRange");

  // Calls for an entry already removed change nothing.
  reg.Del(ws);
  reg.SetCommand(ws, "x");
  reg.SetUser(ws, "x");
  reg.Del(ws);
  all = reg.GetAll();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Uid, tcp.Uid);
  reg.Del(tcp);
  EXPECT_TRUE(reg.GetAll().empty());
}

TEST(Connects, ScopeRemovesTheEntryAndTheCloserIsDroppedOutsideTheLock) {
  Con reg;
  // A closer that owns the connection: destroying it may call back into the
  // registry (here GetAll), which must not deadlock.
  struct Conn {
    Conn(Con* r, size_t* o) : reg(r), out(o) {}
    ~Conn() { *out = reg->GetAll().size(); }
    Con* reg;
    size_t* out;
  };
  size_t seenAtClose = 99;
  {
    auto conn = std::make_shared<Conn>(&reg, &seenAtClose);
    ConnectScope scope(reg, reg.Add("tcp", "", "127.0.0.1:1", [conn] {}));
    conn.reset();
    EXPECT_EQ(reg.GetAll().size(), 1u);
  }
  EXPECT_EQ(seenAtClose, 0u);
  EXPECT_TRUE(reg.GetAll().empty());
}

}  // namespace
}  // namespace vel::server
