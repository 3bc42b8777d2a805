/*
 * Runs a real TcpServerT on a loopback port and drives it with plain blocking sockets. The fixture
 * starts the server before the test body, with a listen address built from an atomic port, so a
 * test moves the listener by storing a new port and calling UpdateSets. Client writes the login
 * packets by hand and reads replies of known length, and a short read stands for failure. The
 * server's counters, connection list and kept sessions change on its own threads, so tests wait
 * for them with Eventually before relying on them.
 */
#include "tcp/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "engine/registry/bases.h"
#include "tcp/testing/users_testing.h"

namespace vel::tcp {
namespace {

using testing::Bytes;
using testing::ErrorReply;
using testing::ToBytes;

const Bytes kUnknownReply = ErrorReply("unknown packet");

// A port nothing listens on right now.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind lets the kernel pick a free one and getsockname reads it back into
  // sa.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// A blocking loopback client with a 5 s patience on every read.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The result is kept, not asserted, because some tests expect a refusal. True only means the
    // kernel finished the handshake; the server may not have accepted yet.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  // ASSERT_EQ needs a function returning void. MSG_NOSIGNAL makes a send to a closed peer fail
  // here instead of killing the test process with SIGPIPE.
  void Send(const Bytes& b) { ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }
  void Packet(uint8_t type, const Bytes& payload) {
    // One type byte, then the payload length as four big-endian bytes: type 0 with "op" goes out
    // as 00 00 00 00 02 6f 70.
    Bytes b{type, 0, 0, 0, 0};
    StoreBE32(b.data() + 1, static_cast<uint32_t>(payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
    Send(b);
  }
  // Gives fewer than n bytes when the connection ends, fails or stays silent past the receive
  // timeout, so callers check the size.
  Bytes Read(size_t n) {
    Bytes out(n);
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }
  // True when the server closes the connection (what it sent before is
  // skipped).
  bool Closed() {
    uint8_t b[256];
    for (;;) {
      const ssize_t r = ::recv(fd_, b, sizeof b, 0);
      // Only an orderly end counts; a timeout or a reset gives -1 and so false.
      if (r <= 0) return r == 0;
    }
  }

  // Logs in and returns the session uid ("" on failure).
  std::string Login(std::string_view login, std::string_view password) {
    Packet(0, ToBytes(login));
    const Bytes r = Read(47);
    if (r.size() != 47) return "";
    // The 47 bytes are 5 of header, 9 of salt, one skipped and 32 of key.
    const std::string salt(r.begin() + 5, r.begin() + 14), key(r.begin() + 15, r.end());
    Packet(1, ToBytes(server::LoginAnswer(server::PasswordHash(password, salt), key)));
    const Bytes h = Read(9);
    if (h.size() != 9 || h[0] != 0) return "";
    // The last four of the nine bytes hold the uid's length, big-endian.
    const Bytes uid = Read(LoadBE32(h.data() + 5));
    return std::string(uid.begin(), uid.end());
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class TcpServer : public ::testing::Test {
 protected:
  void SetUp() override {
    u.Add("op", "secret");
    port = FreePort();
    TcpServerOptions opt{.users = u.users, .pool = pool, .connects = connects};
    // Reads port at the time of the call, so a value stored later takes effect at the next reopen.
    opt.listenAddress = [this] { return ListenAddress("127.0.0.1", port.load()); };
    // With a budget of one attempt, a single wrong password ends the connection.
    opt.tryConnect = [] { return int64_t{1}; };
    Adjust(opt);
    server = std::make_unique<TcpServerT>(std::move(opt));
    ASSERT_TRUE(server->Start().ok());
  }

  virtual void Adjust(TcpServerOptions&) {}

  // Waits (bounded) until the condition holds.
  template <class F>
  static bool Eventually(F f) {
    // At most 500 waits of 10 ms, about 5 s. The condition is evaluated once more for the result,
    // so it must stay true once reached.
    for (int i = 0; i < 500 && !f(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return f();
  }

  testing::TestUsers u;
  server::Con connects;
  engine::BasesT bases;  // no base is opened here
  DBs pool{bases};
  std::atomic<int> port{0};
  // Declared last so that it is destroyed first: its options refer to the users, connects and pool
  // above.
  std::unique_ptr<TcpServerT> server;
};

TEST(TcpListen, AddressTextAndListenFailures) {
  EXPECT_EQ(ListenAddress("", 0), ":7777");
  EXPECT_EQ(ListenAddress("", 7000), ":7000");
  EXPECT_EQ(ListenAddress("127.0.0.1", 7001), "127.0.0.1:7001");
  for (const char* bad : {"127.0.0.1", "127.0.0.1:x", "127.0.0.1:65536", ":-1"})
    EXPECT_FALSE(ListenTcp4(bad).ok()) << bad;

  Result<int> fd = ListenTcp4("127.0.0.1:0");
  ASSERT_TRUE(fd.ok()) << fd.error().Text();
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(*fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  // fd is still open and listening, so SO_REUSEADDR does not let a second listener in.
  Result<int> again = ListenTcp4(taken);  // a port someone listens on
  EXPECT_FALSE(again.ok());
  EXPECT_NE(again.error().Text().find("listen tcp4 " + taken), std::string::npos);
  ::close(*fd);
}

TEST_F(TcpServer, LoginCommandsAndResumeOverLoopback) {
  EXPECT_EQ(server->BoundPort(), port.load());
  std::string uid;
  {
    Client c(port);
    ASSERT_TRUE(c.connected());
    uid = c.Login("op", "secret");
    ASSERT_EQ(uid.size(), 20u);
    ASSERT_TRUE(Eventually([&] { return connects.GetAll().size() == 1; }));
    EXPECT_EQ(connects.GetAll()[0].User, "op");
    EXPECT_EQ(connects.GetAll()[0].Src, "tcp");
    c.Send({47});
    EXPECT_EQ(c.Read(kUnknownReply.size()), kUnknownReply);
    c.Send({0});
    EXPECT_TRUE(c.Closed());
  }
  // The session is kept only once the connection's thread winds down, so resuming before this
  // could come too early.
  ASSERT_TRUE(Eventually([&] { return server->Sessions().IsKept(uid); }));
  EXPECT_TRUE(Eventually([&] { return server->Connections() == 0 && connects.GetAll().empty(); }));

  Client again(port);
  // Packet type 2 resumes by uid alone, without a password exchange.
  again.Packet(2, ToBytes(uid));
  EXPECT_EQ(again.Read(1), Bytes{0});
  again.Send({47});
  EXPECT_EQ(again.Read(kUnknownReply.size()), kUnknownReply);
  EXPECT_TRUE(server->Sessions().IsLive(uid));

  // A failed login keeps nothing and ends the connection.
  Client bad(port);
  EXPECT_EQ(bad.Login("op", "wrong"), "");
  EXPECT_TRUE(bad.Closed());
}

TEST_F(TcpServer, ReopenMovesTheListenerAndKeepsConnections) {
  Client old(port);
  ASSERT_FALSE(old.Login("op", "secret").empty());
  const int first = port;
  port = FreePort();
  // An Error is true when it holds a failure, so EXPECT_FALSE means success.
  EXPECT_FALSE(server->UpdateSets());
  EXPECT_EQ(server->BoundPort(), port.load());
  Client fresh(port);
  EXPECT_FALSE(fresh.Login("op", "secret").empty());
  EXPECT_FALSE(Client(first).connected());
  old.Send({47});
  EXPECT_EQ(old.Read(kUnknownReply.size()), kUnknownReply);

  // A reopen on an address that cannot be listened on answers its error and
  // listens on the old address again.
  const int moved = port;
  // Above 65535, so the listen fails whatever ports are free.
  port = 70000;
  EXPECT_TRUE(server->UpdateSets());
  EXPECT_EQ(server->BoundPort(), moved);
  EXPECT_TRUE(Client(moved).connected());
  port = FreePort();
  EXPECT_FALSE(server->UpdateSets());
  EXPECT_TRUE(Client(port).connected());
}

TEST_F(TcpServer, DisposeClosesEveryConnectionAndKeepsSessions) {
  Client a(port), b(port), idle(port);
  const std::string ua = a.Login("op", "secret");
  ASSERT_FALSE(ua.empty());
  ASSERT_FALSE(b.Login("op", "secret").empty());
  // Waits for idle to be accepted too, so that Dispose meets a connection still in its login
  // phase.
  ASSERT_TRUE(Eventually([&] { return server->Connections() == 3; }));
  server->Dispose();
  EXPECT_EQ(server->Connections(), 0);
  EXPECT_TRUE(a.Closed());
  EXPECT_TRUE(idle.Closed());
  EXPECT_EQ(server->Sessions().KeptCount(), 2u);  // the one still in its login phase keeps none
  EXPECT_TRUE(server->Sessions().IsKept(ua));
  EXPECT_FALSE(Client(port).connected());
  EXPECT_FALSE(server->UpdateSets());  // after the stop: returns at once
  server->Dispose();
}

// A short login phase and room for two connections in it.
class TcpServerLimits : public TcpServer {
 protected:
  void Adjust(TcpServerOptions& o) override {
    o.loginPhase = std::chrono::seconds(1);
    o.maxLoginConns = 2;
  }
};

TEST_F(TcpServerLimits, TheLoginPhaseEndsAtItsDeadlineWhateverTheClientSends) {
  Client c(port);
  ASSERT_TRUE(c.connected());
  // Each probe is answered and each turn is short, yet the phase ends.
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    // A failed send or a short reply both count as the end.
    if (::send(c.fd(), "\xfe", 1, MSG_NOSIGNAL) != 1 || c.Read(6).size() != 6) {
      closed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(closed);
  // A silent server would also set closed, but only after Read's 5 s timeout, which this bound
  // rules out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(Eventually([&] { return server->Connections() == 0 && server->LoggingIn() == 0; }));
}

TEST_F(TcpServerLimits, ConnectionsBeyondTheCapOfTheLoginPhaseAreClosed) {
  Client a(port), b(port);
  // Both must hold their places before the third connects, or it could take one of them.
  ASSERT_TRUE(Eventually([&] { return server->LoggingIn() == 2; }));
  Client over(port);
  // The handshake succeeds even over the cap, so the test looks for the close, not for a refused
  // connect.
  EXPECT_TRUE(over.Closed());
  // A connection that logged in no longer counts.
  ASSERT_FALSE(a.Login("op", "secret").empty());
  ASSERT_TRUE(Eventually([&] { return server->LoggingIn() == 1; }));
  Client next(port);
  EXPECT_FALSE(next.Login("op", "secret").empty());
  // These are a, b and next; the refused one is not counted.
  EXPECT_EQ(server->Connections(), 3);
}

}  // namespace
}  // namespace vel::tcp
