// The web interface against hostile and careless clients, through the real
// server process on loopback: refused upgrades on closing connections, a
// peer that stops reading, floods of half-sent requests, large or
// undecodable frames and event floods leave the interface serving everyone
// else, and a session that ends leaves nothing held.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "process/web_process.h"
#include "support/web_client.h"

namespace vel {
namespace {

using testing::HttpGet;
using testing::WsClient;
using Clock = std::chrono::steady_clock;

class WebHostile : public testing::WebProcessTest {
 protected:
  // Polls the connection list (a state the server shows) until pred holds.
  template <class Pred>
  bool ConnectsUntil(Pred pred) {
    const auto until = Clock::now() + testing::kProcessPatience;
    while (Clock::now() < until) {
      Result<testing::HttpReply> r = HttpGet(web, "/getConnects");
      if (r && pred(r->body)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // The server's output and log file so far, once they show `mark` n times
  // (lines reach them a little later).
  std::string LogWith(std::string_view mark, size_t n);
};

// A reply, or its failure as text, for comparisons that show both.
std::string Text(const Result<std::string>& r) { return r ? *r : "error: " + r.error().Text(); }

size_t Count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string WebHostile::LogWith(std::string_view mark, size_t n) {
  const auto until = Clock::now() + testing::kProcessPatience;
  for (;;) {
    std::string all = server->Out() + inst.Logs();
    if (Count(all, mark) >= n || Clock::now() > until) return all;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

TEST_F(WebHostile, RefusedUpgradesOnClosingConnectionsKeepThePortServing) {
  const std::string key = Key();
  for (std::string_view raw : {"GET /ws HTTP/1.0\r\n\r\n", "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"}) {
    for (int i = 0; i < 3; ++i) {
      Result<std::string> r = testing::RawExchange(web, raw, std::chrono::seconds(20));
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_NE(r->find(" 200 OK\r\n"), std::string::npos) << *r;
      Result<testing::HttpReply> info = HttpGet(web, "/info");
      ASSERT_TRUE(info.ok()) << raw << ": " << info.error().Text();
      EXPECT_EQ(info->status, 200);
    }
  }
  // A known key without the upgrade: 400, with the headers of every reply.
  Result<testing::HttpReply> bad = HttpGet(web, "/ws", {{"Sec-WebSocket-Protocol", key}});
  ASSERT_TRUE(bad.ok()) << bad.error().Text();
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->Header("access-control-allow-origin"), "*");
  EXPECT_EQ(bad->Header("access-control-allow-methods"), "POST, GET, OPTIONS, PUT, DELETE");
  EXPECT_EQ(bad->Header("access-control-allow-headers"),
            "Accept, Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization");
  EXPECT_TRUE(HttpGet(web, "/info").ok());
  auto s = SessionWith(key);
  EXPECT_EQ(Text(s->Call("ping", "p")), R"({"cmd":"ping","id":"p","p":null,"code":0,"desc":""})");
}

// The handshake's own refusals carry the headers of every reply.
TEST_F(WebHostile, HandshakeRefusalsCarryTheCrossOriginHeaders) {
  const struct {
    std::string_view fields, status;
  } cases[] = {
      {"Sec-WebSocket-Version: 13\r\n", " 400 "},
      {"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n", " 426 "},
  };
  for (const auto& c : cases) {
    const std::string raw = "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                            "Sec-WebSocket-Protocol: " + Key() + "\r\n" + std::string(c.fields) + "\r\n";
    Result<std::string> r = testing::RawExchange(web, raw, testing::kProcessPatience);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    const std::string head = r->substr(0, r->find("\r\n\r\n") + 2);
    EXPECT_NE(head.find(c.status), std::string::npos) << head;
    for (std::string_view h : {"\r\nAccess-Control-Allow-Origin: *\r\n",
                               "\r\nAccess-Control-Allow-Methods: POST, GET, OPTIONS, PUT, DELETE\r\n",
                               "\r\nAccess-Control-Allow-Headers: Accept, Content-Type, Content-Length, "
                               "Accept-Encoding, X-CSRF-Token, Authorization\r\n"})
      EXPECT_NE(head.find(h), std::string::npos) << h << "\n" << head;
  }
}

// A peer that sends requests with large replies and reads none: the reader
// stops early (bytes held), the writer's deadline closes the connection, and
// the session ends, giving back its base.
TEST_F(WebHostile, APeerThatStopsReadingIsEndedAndReleasesItsBases) {
  auto admin = Session();
  const std::string added = Text(admin->Call("addBase", "a", R"({"baseName":"held","fs_type":"mem_fs","db_size":"64MB"})"));
  ASSERT_NE(added.find(R"("code":0,)"), std::string::npos) << added;
  auto slow = Session();
  ASSERT_EQ(Text(slow->Call("connectBase", "c", R"({"baseName":"held"})")),
            R"({"cmd":"connectBase","id":"c","p":{},"code":0,"desc":""})");
  const int small = 4096;
  ::setsockopt(slow->NativeSocket(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // An unknown command's reply repeats its name: 1 MiB in, 1 MiB out.
  constexpr int kRequests = 96;
  std::atomic<int> sent{0};
  std::thread sender([&] {
    const std::string name(size_t{1} << 20, 'n');
    for (int i = 0; i < kRequests; ++i) {
      if (slow->Send(R"({"cmd":")" + name + R"(","id":")" + std::to_string(i) + R"("})")) return;
      ++sent;
    }
  });
  EXPECT_TRUE(ConnectsUntil([](const std::string& b) { return Count(b, R"("service":"ws")") == 1; }))
      << "the session that stopped reading was not ended";
  sender.join();
  // Before its end the server stopped reading it far below the requests in
  // flight it allows (64): what it took is what the socket buffers hold.
  EXPECT_LT(sent.load(), 48);
  EXPECT_NE(Text(admin->Call("removeBase", "r", R"({"baseName":"held"})")).find(R"("code":0,)"), std::string::npos);
}

TEST_F(WebHostile, UndecodableFramesAreLoggedShortAndWithoutTheirSecrets) {
  auto s = Session();
  const std::string secret = "S3CR3T" + std::string(size_t{1} << 20, 'p');
  ASSERT_FALSE(s->Send(R"({"cmd":"addUser","id":"1","p":{"login":"x","password":")" + secret));
  ASSERT_FALSE(s->Send(R"({"cmd":"addUser","id":"2","p":{"login":"x","password":")" + secret + R"("}})" + "}"));
  EXPECT_EQ(Text(s->Call("ping", "after")), R"({"cmd":"ping","id":"after","p":null,"code":0,"desc":""})");
  const std::string log = LogWith("decode pack:", 2);
  ASSERT_GE(Count(log, "decode pack:"), 2u) << log.substr(0, 2000);
  EXPECT_EQ(log.find("S3CR3T"), std::string::npos);
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) EXPECT_LT(line.size(), 512u) << line.substr(0, 200);
}

// What a browser writes for a text cut inside an emoji gets its answer.
TEST_F(WebHostile, ALoneSurrogateIsAnsweredUnderItsId) {
  auto s = Session();
  ASSERT_FALSE(s->Send(R"({"cmd":"ping","id":"cut","p":{"note":"x\ud83d"}})"));
  ASSERT_FALSE(s->Send(R"({"cmd":"ping","id":"after"})"));
  std::vector<std::string> got;
  while (got.empty() || got.back().find(R"("id":"after")") == std::string::npos) {
    Result<std::string> m = s->Read();
    ASSERT_TRUE(m.ok()) << m.error().Text();
    got.push_back(*m);
  }
  ASSERT_EQ(got.size(), 2u) << got.back();
  EXPECT_EQ(got[0], R"({"cmd":"ping","id":"cut","p":null,"code":11001,"desc":"#11001 bad packet"})");
}

// Half-sent requests from one address, more than the descriptors allow: the
// oldest of them make room, and a new client gets its reply.
TEST_F(WebHostile, AFloodOfHalfSentRequestsKeepsNoClientOut) {
  struct rlimit own;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  constexpr rlim_t kServerFiles = 512;
  constexpr int kFlood = 800;
  ASSERT_GE(own.rlim_max, static_cast<rlim_t>(kFlood + 200));
  own.rlim_cur = own.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &own);
  const struct rlimit lim{kServerFiles, kServerFiles};
  ASSERT_EQ(::prlimit(server->pid(), RLIMIT_NOFILE, &lim, nullptr), 0);

  std::vector<int> flood;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(web);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string half = "GET /info HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < kFlood; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    ASSERT_EQ(::send(fd, half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
    flood.push_back(fd);
  }
  for (int i = 0; i < 3; ++i) {
    Result<testing::HttpReply> info = HttpGet(web, "/info");
    ASSERT_TRUE(info.ok()) << info.error().Text();
    EXPECT_EQ(info->status, 200);
  }
  // The oldest were closed to make room.
  pollfd first{flood.front(), POLLIN, 0};
  EXPECT_EQ(::poll(&first, 1, 0), 1);
  for (int fd : flood) ::close(fd);
  auto s = Session();
  EXPECT_TRUE(s->Call("ping", "p").ok());
}

// A frame that takes long to decode holds up no other session: the
// sessions' pings come back well within the time the frame takes.
TEST_F(WebHostile, ALargeFrameIsDecodedOffTheConnectionsThreads) {
  std::vector<std::unique_ptr<WsClient>> others;
  const unsigned io = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < 3 * io; ++i) others.push_back(Session());
  // A loaded sanitizer build takes minutes to decode the frame.
  auto big = std::make_unique<WsClient>();
  ASSERT_FALSE(big->Connect(web, Key(), testing::kHeavyPatience));
  std::string frame = R"({"cmd":"ping","id":"big","p":[0)";
  while (frame.size() < (size_t{2} << 20)) frame += ",0";
  frame += "]}";
  const auto start = Clock::now();
  ASSERT_FALSE(big->Send(frame));
  Clock::duration slowest{};
  for (size_t i = 0; i < others.size(); ++i) {
    const auto t = Clock::now();
    ASSERT_TRUE(others[i]->Call("ping", std::to_string(i)).ok());
    slowest = std::max(slowest, Clock::now() - t);
  }
  Result<std::string> r = big->Read();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const auto decode = Clock::now() - start;
  EXPECT_LT(slowest * 2, decode) << "slowest ping "
                                 << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()
                                 << " ms, the frame "
                                 << std::chrono::duration_cast<std::chrono::milliseconds>(decode).count() << " ms";
}

// A server whose budget of held bytes is small and whose messages must end
// within a few seconds of their first bytes.
class WebHostileMessages : public WebHostile {
 protected:
  static constexpr size_t kBudget = size_t{2} << 20;
  testing::Env Environment() const override {
    testing::Env env = inst.Environment();
    env["VELMAR_WEB_HELD_BYTES"] = std::to_string(kBudget);
    env["VELMAR_WEB_MESSAGE_TIMEOUT_MS"] = "3000";
    return env;
  }
  // A masked text frame of `length` bytes (the zero mask leaves the payload
  // as it is), of which the first `sent` go out.
  static std::string Frame(size_t length, size_t sent, std::string_view head) {
    std::string f = {'\x81', '\xFF'};
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((uint64_t{length} >> (8 * i)) & 0xFF));
    f.append(4, '\0');
    std::string payload(head);
    payload.resize(sent, 'a');
    return f + payload;
  }
  // Of `sent` bytes written to fd, those the server has read: neither in
  // this side's send queue nor in the server's receive queue (as the
  // kernel's table of connections shows it).
  size_t ServerRead(int fd, size_t sent) const {
    int outq = 0;
    ::ioctl(fd, SIOCOUTQ, &outq);
    sockaddr_in me{};
    socklen_t len = sizeof me;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len);
    char local[32], remote[32];
    std::snprintf(local, sizeof local, ":%04X ", web);
    std::snprintf(remote, sizeof remote, ":%04X ", ntohs(me.sin_port));
    size_t rxq = 0;
    // An IPv6 listener's IPv4 peers are in the second table.
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::ifstream table(path);
      for (std::string line; std::getline(table, line);) {
        const size_t l = line.find(local), r = line.find(remote);
        // local_address rem_address st tx_queue:rx_queue
        if (l == std::string::npos || r == std::string::npos || l > r) continue;
        std::istringstream f(line);
        std::string slot, a, b, st, queues;
        f >> slot >> a >> b >> st >> queues;
        rxq = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
      }
    }
    const size_t held = static_cast<size_t>(outq) + rxq;
    return sent > held ? sent - held : 0;
  }
  static bool ClosedByPeer(int fd) {
    char b;
    const ssize_t n = ::recv(fd, &b, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
};

// Sessions that send most of a large message and go silent hold the
// process's budget from their first bytes: another session's message waits
// until the deadline of their unfinished messages has closed them.
TEST_F(WebHostileMessages, UnfinishedMessagesAreCountedAndEndAtTheirDeadline) {
  constexpr size_t kLarge = size_t{3} << 20;
  const std::string large = Frame(kLarge, kLarge - 1, R"({"cmd":"ping","id":"silent","p":")");
  std::vector<std::unique_ptr<WsClient>> silent;
  std::vector<size_t> sent;
  for (int i = 0; i < 2; ++i) silent.push_back(Session()), sent.push_back(0);
  // Sent until the server has read the budget's worth of them, so that it
  // holds its bound.
  const auto until = Clock::now() + testing::kProcessPatience;
  for (size_t read = 0; read < kBudget;) {
    ASSERT_LT(Clock::now(), until) << "the server read " << read << " bytes";
    read = 0;
    for (size_t i = 0; i < silent.size(); ++i) {
      const int fd = silent[i]->NativeSocket();
      const ssize_t n = ::send(fd, large.data() + sent[i], large.size() - sent[i], MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent[i] += static_cast<size_t>(n);
      read += ServerRead(fd, sent[i]);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto other = Session();
  constexpr size_t kOther = size_t{256} << 10;
  std::string request = R"({"cmd":"ping","id":"other","p":{"pad":")";
  request.resize(kOther - 3, 'b');
  request += "\"}}";
  std::thread sender([fd = other->NativeSocket(), f = Frame(kOther, kOther, request)] {
    (void)::send(fd, f.data(), f.size(), MSG_NOSIGNAL);
  });
  Result<std::string> reply = other->Read();
  sender.join();
  ASSERT_TRUE(reply.ok()) << reply.error().Text();
  EXPECT_EQ(*reply, R"({"cmd":"ping","id":"other","p":null,"code":0,"desc":""})");
  // Its message was read only once the silent ones had been closed.
  for (auto& s : silent) EXPECT_TRUE(ClosedByPeer(s->NativeSocket()));
  EXPECT_GE(Count(LogWith("message not finished in time", 2), "message not finished in time"), 2u);
  EXPECT_EQ(Text(other->Call("ping", "after")), R"({"cmd":"ping","id":"after","p":null,"code":0,"desc":""})");
}

// The watcher, which reads nothing while the events pass, is not cut off by
// the write deadline however long the pacing takes on a loaded machine.
using WebHostileHeldWrites = testing::HeldWrites<WebHostile>;

TEST_F(WebHostileHeldWrites, EventsAreBoundedInSizeAndPacedPerSession) {
  auto sender = Session();
  auto watcher = Session();
  const std::string tooBig(300 << 10, 'x');
  EXPECT_EQ(Text(sender->Call("sendEvent", "big", R"({"event":{"pad":")" + tooBig + R"("}})")),
            R"({"cmd":"sendEvent","id":"big","p":null,"code":11001,"desc":"#11001 bad packet"})");
  // 8 MiB of events: past the burst, at about 1 MiB per second.
  const std::string pad(64 << 10, 'y');
  const auto start = Clock::now();
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 32; ++i)
      ASSERT_FALSE(sender->Send(R"({"cmd":"sendEvent","id":"e)" + std::to_string(i) + R"(","p":{"event":{"pad":")" + pad +
                                R"("}}})"));
    for (int got = 0; got < 32;) {
      Result<std::string> m = sender->Read();
      ASSERT_TRUE(m.ok()) << m.error().Text();
      if (m->starts_with("{")) {
        ASSERT_NE(m->find(R"("code":0,)"), std::string::npos) << m->substr(0, 200);
        ++got;
      }
    }
  }
  EXPECT_GT(Clock::now() - start, std::chrono::seconds(4));
  // The watcher read none of it meanwhile and is still served.
  EXPECT_EQ(Text(watcher->Call("ping", "w")), R"({"cmd":"ping","id":"w","p":null,"code":0,"desc":""})");
}

}  // namespace
}  // namespace vel
