// The TCP server's bounds against the real process: memory taken by
// requests that announce more than they send, the process-wide bound on
// bytes of requests still being read, and the cap on connections in the
// login phase.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/endian.h"
#include "process/installation.h"
#include "server/testing/server_testing.h"
#include "server/users/users.h"
#include "support/tcp_client.h"

namespace vel {
namespace {

using testing::TcpClient;
using testing::TcpReply;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kReaderPassword = "reader secret";

// The resident memory of a process in bytes; 0 when unknown.
int64_t ResidentBytes(pid_t pid) { return testing::ProcStatusBytes(pid, "VmRSS"); }

// A request head: the code byte and a 4-byte length.
Bytes Head(uint8_t code, uint32_t len) {
  Bytes b(5);
  b[0] = code;
  StoreBE32(b.data() + 1, len);
  return b;
}

// A server with the user "reader" (no permission) and extra settings.
class TcpLimits : public ::testing::Test {
 protected:
  void Start(const testing::Env& extra) {
    server::testing::LegacyRec reader;
    reader.id = 1;
    reader.login = "reader";
    reader.salt = "f87654321";
    reader.password = server::PasswordHash(kReaderPassword, reader.salt);
    server::testing::WriteFile(inst.main + "db.udl", server::testing::LegacyFile(2, 2, "legacy key", {reader}));
    testing::Env env = inst.Environment();
    for (const auto& [k, v] : extra) env[k] = v;
    server = inst.Start({}, env);
    const auto until = Clock::now() + testing::kProcessPatience;
    TcpClient probe;
    while (probe.Connect(inst.port)) {
      if (Clock::now() > until) FAIL() << "no listener on " << inst.port << "\n" << server->Out();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  void TearDown() override {
    if (!server) return;
    server->Send(SIGTERM);
    EXPECT_EQ(server->Wait(), 0) << server->Out() << server->Err();
    EXPECT_EQ(server->Err(), "");
  }
  TcpClient Reader() {
    TcpClient c;
    if (Error e = c.Connect(inst.port)) ADD_FAILURE() << e.Text();
    Result<std::string> s = c.Login("reader", kReaderPassword);
    if (!s) ADD_FAILURE() << s.error().Text();
    return c;
  }

  testing::Installation inst;
  std::unique_ptr<testing::ServerProcess> server;
};

TEST_F(TcpLimits, RequestsThatAnnounceMuchAndSendLittleTakeNoMemory) {
  Start({});
  std::vector<TcpClient> clients;
  for (int i = 0; i < 8; ++i) clients.push_back(Reader());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int64_t before = ResidentBytes(server->pid());
  // Six bytes each: a command not flagged, 64 MiB announced, one byte sent.
  for (TcpClient& c : clients) {
    Bytes b = Head(3, 64u << 20);
    b.push_back(0);
    ASSERT_FALSE(c.Write(b));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const int64_t after = ResidentBytes(server->pid());
  EXPECT_LT(after - before, int64_t{64} << 20) << before << " -> " << after;
  // Every one of them is still served once it sends the rest.
  Result<TcpReply> r = [&] {
    TcpClient& c = clients.front();
    (void)c.Write(Bytes((64u << 20) - 1, 0));
    return c.ReadAck();
  }();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->kind, TcpReply::Kind::Error);  // no base of an empty name
}

TEST_F(TcpLimits, BytesOfRequestsBeingReadAreBoundedAcrossTheProcess) {
  Start({{"VELMAR_TCP_MAX_PENDING", std::to_string(1 << 20)}});
  constexpr uint32_t kLen = 900000;
  TcpClient a = Reader(), b = Reader();
  // Each holds half the bound once its first 300 000 bytes are in.
  ASSERT_FALSE(a.Write(Head(3, kLen)));
  ASSERT_FALSE(a.Write(Bytes(300000, 0)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_FALSE(b.Write(Head(3, kLen)));
  ASSERT_FALSE(b.Write(Bytes(300000, 0)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // More for b would go over: b is let go, a is still served.
  (void)b.Write(Bytes(300000, 0));
  EXPECT_TRUE(b.WaitClosed());
  ASSERT_FALSE(a.Write(Bytes(kLen - 300000, 0)));
  Result<TcpReply> r = a.ReadAck();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->kind, TcpReply::Kind::Error);
  EXPECT_TRUE(server->WaitOut("requests being read hold over 1048576 bytes; connection from")) << server->Out();
}

TEST_F(TcpLimits, ConnectionsBeyondTheLoginCapAreClosedAtOnce) {
  Start({{"VELMAR_TCP_MAX_LOGINS", "2"}});
  // A salt reply shows a connection counted in the login phase. The start's
  // probe leaves it a moment after its end is logged, so a connection
  // refused meanwhile is tried again; once a and b are both in, nothing
  // else is, and the next one is over.
  auto inLoginPhase = [&](TcpClient& c) {
    const auto until = Clock::now() + testing::kProcessPatience;
    for (;;) {
      c = TcpClient();
      if (Error e = c.Connect(inst.port)) return ::testing::AssertionFailure() << e.Text();
      if (c.AskSalt("reader").ok()) return ::testing::AssertionSuccess();
      if (Clock::now() > until) return ::testing::AssertionFailure() << "refused\n" << server->Out();
    }
  };
  TcpClient a, b, over;
  ASSERT_TRUE(inLoginPhase(a));
  ASSERT_TRUE(inLoginPhase(b));
  ASSERT_FALSE(over.Connect(inst.port));
  EXPECT_TRUE(over.WaitClosed());
  EXPECT_TRUE(server->WaitForOutput("connection from " + over.LocalAddress() + " refused")) << server->Out();
  // Logged in, a connection leaves room for the next: a's count ends just
  // after its reply, so a connection refused meanwhile is tried again.
  Result<std::string> in = a.Login("reader", kReaderPassword);
  ASSERT_TRUE(in.ok()) << in.error().Text() << "\n" << server->Out();
  const auto until = Clock::now() + testing::kProcessPatience;
  for (;;) {
    TcpClient next;
    ASSERT_FALSE(next.Connect(inst.port));
    if (next.Login("reader", kReaderPassword).ok()) break;
    ASSERT_LT(Clock::now(), until) << server->Out();
  }
}

TEST_F(TcpLimits, LoginPacketsThatEndTheirConnectionWriteNoLogLine) {
  Start({});
  // Lengths over the login packet's 255 bytes: just over, over the packet
  // limit, the largest and one with its top bit set.
  for (uint8_t type : {uint8_t{0}, uint8_t{1}, uint8_t{2}}) {
    for (uint32_t len : {256u, (256u << 20) + 1, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
      SCOPED_TRACE(std::to_string(type) + " " + std::to_string(len));
      TcpClient c;
      ASSERT_FALSE(c.Connect(inst.port));
      Bytes b = Head(type, len);
      b.push_back('x');
      ASSERT_FALSE(c.Write(b));
      std::vector<uint8_t> got;
      EXPECT_TRUE(c.WaitClosed(&got));
      EXPECT_TRUE(got.empty());
    }
  }
  // Stopped, so that every line of those connections is in.
  server->Send(SIGTERM);
  EXPECT_EQ(server->Wait(), 0) << server->Out() << server->Err();
  // The start's probe connects and leaves without a byte: that line alone.
  std::istringstream out(server->Out());
  for (std::string line; std::getline(out, line);) {
    if (line.find("ERROR") != std::string::npos) {
      EXPECT_NE(line.find("error read packet type"), std::string::npos) << line;
    }
  }
  server.reset();
}

}  // namespace
}  // namespace vel
