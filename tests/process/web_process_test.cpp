// The HTTP and WebSocket interface against the real server process on
// loopback: static client files, the small replies, the login exchange,
// the upgrade with its key, the command protocol and its errors, change
// events to every session, server properties with the TCP re-listen, a
// client that stops reading, and bad input that leaves everyone else served.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "process/web_process.h"
#include "server/testing/server_testing.h"
#include "server/users/users.h"
#include "support/tcp_client.h"
#include "support/web_client.h"

namespace vel {
namespace {

using testing::HttpGet;
using testing::HttpReply;
using testing::WsClient;

using testing::kAdminPassword;
using testing::kAdminSalt;

std::string Ping(std::string_view id) { return R"({"cmd":"ping","id":")" + std::string(id) + R"(","p":null,"code":0,"desc":""})"; }

// The web server with a client folder.
class WebProcess : public testing::WebProcessTest {
 protected:
  void Prepare() override {
    const std::string client = inst.main + "client/";
    std::filesystem::create_directories(client + "analytic");
    std::filesystem::create_directories(client + "css");
    server::testing::WriteFile(client + "index.html", "<html>main</html>");
    server::testing::WriteFile(client + "app.js", "console.log(1);");
    server::testing::WriteFile(client + "css/index.html", "css folder");
    server::testing::WriteFile(client + "analytic/index.html", "<html>analytic</html>");
    server::testing::WriteFile(client + "analytic/app.js", "analytic();");
    server::testing::WriteFile(inst.dir.path() + "secret.txt", "secret");
    std::filesystem::create_symlink(inst.dir.path() + "secret.txt", client + "leak");
  }
};

TEST_F(WebProcess, StaticFilesFollowTheRouterAndStayInsideTheClientFolder) {
  struct Case {
    std::string target;
    int status;
    std::string body;
    std::string type;
  } cases[] = {
      {"/", 200, "<html>main</html>", "text/html; charset=utf-8"},
      {"/app.js", 200, "console.log(1);", "text/javascript"},
      {"/ANALYTIC/app.js", 200, "analytic();", "text/javascript"},
      {"/analytic", 200, "<html>analytic</html>", ""},
      {"/analytic/missing.js", 200, "<html>analytic</html>", ""},
      {"/WS", 200, "<html>main</html>", ""},
      {"/Info", 200, "<html>main</html>", ""},
      {"/api", 200, "<html>main</html>", ""},
      {"/nothing/here.js", 200, "<html>main</html>", ""},
      {"/css/site.css", 200, "css folder", ""},
      {"/leak", 404, "404 page not found\n", ""},
  };
  for (const Case& c : cases) {
    Result<HttpReply> r = HttpGet(web, c.target);
    ASSERT_TRUE(r.ok()) << c.target << ": " << r.error().Text();
    EXPECT_EQ(r->status, c.status) << c.target;
    EXPECT_EQ(r->body, c.body) << c.target;
    if (!c.type.empty()) {
      EXPECT_EQ(r->Header("content-type"), c.type) << c.target;
    }
  }
  // Unclean paths are redirected before any route sees them.
  for (auto [target, location] : {std::pair{"/a/../app.js", "/app.js"}, {"//app.js?x=1", "/app.js?x=1"},
                                  {"/./info", "/info"}, {"/%2e%2e/secret.txt", "/secret.txt"}}) {
    Result<HttpReply> r = HttpGet(web, target);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 301) << target;
    EXPECT_EQ(r->Header("location"), location) << target;
  }
  Result<HttpReply> part = HttpGet(web, "/app.js", {{"Range", "bytes=0-6"}});
  ASSERT_TRUE(part.ok());
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "console");
  EXPECT_EQ(part->Header("content-range"), "bytes 0-6/15");
  Result<HttpReply> full = HttpGet(web, "/app.js");
  ASSERT_TRUE(full.ok());
  const std::string lastMod = full->Header("last-modified");
  ASSERT_FALSE(lastMod.empty());
  Result<HttpReply> same = HttpGet(web, "/app.js", {{"If-Modified-Since", lastMod}});
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->status, 304);
  EXPECT_EQ(same->body, "");
  Result<HttpReply> post = testing::HttpRequest(web, "POST", "/info");
  ASSERT_TRUE(post.ok());
  EXPECT_EQ(post->status, 200);
  EXPECT_EQ(post->body, "");
  EXPECT_EQ(post->Header("access-control-allow-origin"), "*");
  EXPECT_EQ(post->Header("access-control-allow-methods"), "POST, GET, OPTIONS, PUT, DELETE");
  EXPECT_EQ(post->Header("access-control-allow-headers"),
            "Accept, Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization");
  EXPECT_NE(server->Out().find("http server start: :" + std::to_string(web)), std::string::npos);
}

TEST_F(WebProcess, InfoAndConnectionList) {
  Result<HttpReply> info = HttpGet(web, "/info/x");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->body, R"({"product":"velmar","protocol":1,"server-version":"1.3.0.466"})");
  Result<HttpReply> none = HttpGet(web, "/getConnects");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->body, R"({"connects":[]})");
  EXPECT_EQ(none->Header("content-type"), "application/json");

  auto s = Session();
  ASSERT_TRUE(s->Call("ping", "1").ok());
  Result<HttpReply> one = HttpGet(web, "/getConnects");
  ASSERT_TRUE(one.ok());
  const std::regex form(
      R"re(\{"connects":\[\{"ip":"127\.0\.0\.1:\d+","service":"ws","user":"admin","time_connect":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? [+-]\d{4} \S+ m=\+\d+\.\d{9}","live_time":"[0-9.]+(ns|µs|ms|s)","last_command":"ping"\}\]\})re");
  EXPECT_TRUE(std::regex_match(one->body, form)) << one->body;
}

TEST_F(WebProcess, LoginExchangeGivesOneKeyPerAnswer) {
  EXPECT_EQ(HttpGet(web, "/login")->body, R"({"status":"error"})");
  Result<HttpReply> first = HttpGet(web, "/login?login=Admin");
  ASSERT_TRUE(first.ok());
  const std::regex step1(R"re(\{"status":"ok","salt":"f12345678","key":"[0-9a-f]{32}"\})re");
  ASSERT_TRUE(std::regex_match(first->body, step1)) << first->body;
  const std::string key = first->body.substr(first->body.size() - 34, 32);
  const std::string answer = testing::Md5Hex(server::PasswordHash(kAdminPassword, kAdminSalt) + key);
  Result<HttpReply> second = HttpGet(web, "/login?login=admin&pass=" + answer);
  ASSERT_TRUE(second.ok());
  const std::regex step2(R"re(\{"status":"ok","session-uid":"(f[1-9]\d{18})"\})re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(second->body, m, step2)) << second->body;
  EXPECT_EQ(second->Header("session-uid"), m[1].str());
  // The challenge is good for one answer only.
  EXPECT_EQ(HttpGet(web, "/login?login=admin&pass=" + answer)->body, "#13002 incorrect login or password");
  // An unknown login gets a salt like any other.
  const std::regex unknown(R"re(\{"status":"ok","salt":"[0-9a-z]{9}","key":"[0-9a-f]{32}"\})re");
  EXPECT_TRUE(std::regex_match(HttpGet(web, "/login?login=nobody")->body, unknown));
  EXPECT_EQ(HttpGet(web, "/login?login=nobody&pass=00")->body, "#13002 incorrect login or password");
  EXPECT_EQ(HttpGet(web, "/login?token=wrong")->body, "#130010 incorrect token");
  EXPECT_EQ(HttpGet(web, "/login?token=")->body, "#13002 incorrect login or password");
  // A token, when given, decides alone.
  EXPECT_EQ(HttpGet(web, "/login?login=admin&pass=" + answer + "&token=wrong")->body, "#130010 incorrect token");
}

TEST_F(WebProcess, UpgradeNeedsAKnownKey) {
  WsClient none;
  Error e = none.Connect(web, "");
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("status 200"), std::string::npos) << e.Text();
  WsClient unknown;
  e = unknown.Connect(web, "f1234");
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("status 200"), std::string::npos) << e.Text();

  const std::string key = Key();
  WsClient first;
  ASSERT_FALSE(first.Connect(web, key));
  EXPECT_EQ(first.Selected(), key);
  // A second socket with the key in use runs under its user without the
  // subprotocol, and its end does not release the key of the first.
  {
    WsClient second;
    ASSERT_FALSE(second.Connect(web, key));
    EXPECT_EQ(second.Selected(), "");
    EXPECT_EQ(*second.Call("ping", "s"), Ping("s"));
    second.Close();
  }
  EXPECT_EQ(*first.Call("ping", "f"), Ping("f"));
  first.Close();
  // After the session ended the key is free again.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  WsClient again;
  ASSERT_FALSE(again.Connect(web, key));
  EXPECT_EQ(again.Selected(), key);
  EXPECT_NE(server->Out().find("incorrect session key"), std::string::npos);
}

TEST_F(WebProcess, CommandsAndTheirReplies) {
  auto s = Session();
  EXPECT_EQ(*s->Call("ping", "1"), Ping("1"));
  // A reply goes out in its request's frame type.
  ASSERT_FALSE(s->Send(R"({"cmd":"ping","id":"b","p":null})", true));
  bool binary = false;
  Result<std::string> r = s->Read(&binary);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(binary);
  EXPECT_EQ(*r, Ping("b"));
  EXPECT_EQ(*s->Call("Ping", "2"), R"({"cmd":"Ping","id":"2","p":null,"code":11001,"desc":"#11001 bad packet"})");
  EXPECT_EQ(*s->Call("cancel", "3", R"({"id":"nothing"})"),
            R"({"cmd":"cancel","id":"3","p":null,"code":11057,"desc":"#11057 request id not found"})");
  EXPECT_EQ(*s->Call("cancel", "4", R"({"id":"4"})"), R"({"cmd":"cancel","id":"4","p":null,"code":0,"desc":""})");
  EXPECT_EQ(*s->Call("getBaseList", "5"), R"({"cmd":"getBaseList","id":"5","p":{"BaseList":[]},"code":0,"desc":""})");
  EXPECT_EQ(*s->Call("sendEvent", "6", R"({"type":1})"),
            R"({"cmd":"sendEvent","id":"6","p":null,"code":11001,"desc":"#11001 bad packet"})");
  Result<std::string> info = s->Call("getServerInfo", "7");
  const std::regex infoForm(
      R"re(\{"cmd":"getServerInfo","id":"7","p":\{"ServerInfo":\{"CacheMemSize":"","IndexMemSize":"","TotalBaseMemUsage":"[0-9.]+ [KMG]?B","TotalBaseMemBytesUsage":\d+,"CountOpenedBases":0,"ConnectionsToBases":0,"TcpConnectionsCount":0,"WebApiConnections":1\}\},"code":0,"desc":""\})re");
  EXPECT_TRUE(std::regex_match(*info, infoForm)) << *info;
  const std::string props = *s->Call("getPropsList", "8");
  EXPECT_EQ(props, R"({"cmd":"getPropsList","id":"8","p":{"PropsList":{"address":"","base_auto_repair":false,"cpu":0,"db_path":")" +
                       inst.dir.path() +
                       R"(bases","looping":{"type":0,"lt":""},"port":)" + std::to_string(inst.port) +
                       R"(,"read_cache_size":0,"web_client_api":{"enable":true,"port":)" + std::to_string(web) +
                       R"(,"address":"","timeout":"1m"}}},"code":0,"desc":""})");

  // Frames that do not decode get no reply; the session goes on.
  for (std::string_view bad : {"not json", "[1,2]", R"({"cmd":5,"id":"x"})", R"({"cmd":"ping","id":7})",
                               R"({"cmd":"ping","id":"d","p":)"}) {
    ASSERT_FALSE(s->Send(bad));
  }
  ASSERT_FALSE(s->Send(std::string("\x01\xff\x00garbage", 10), true));
  std::string deep(100, '[');
  deep += std::string(100, ']');
  ASSERT_FALSE(s->Send(R"({"cmd":"ping","id":"deep","p":)" + deep + "}"));
  EXPECT_EQ(*s->Call("ping", "after"), Ping("after"));

  // A permission is checked against the user's current record.
  auto reader = Session("reader");
  EXPECT_EQ(*reader->Call("updateProps", "u", R"({"PropsInst":{}})"),
            R"({"cmd":"updateProps","id":"u","p":null,"code":13006,"desc":"#13006 permission denied"})");
}

TEST_F(WebProcess, EventsReachEverySessionTheSendersToo) {
  std::vector<std::unique_ptr<WsClient>> all;
  for (int i = 0; i < 3; ++i) all.push_back(Session());
  EXPECT_EQ(*all[0]->Call("sendEvent", "e", R"({"event":{"a":1}})"),
            R"({"cmd":"sendEvent","id":"e","p":null,"code":0,"desc":""})");
  for (auto& c : all) EXPECT_EQ(*c->ReadEvent(), R"([{"type":2000,"event":{"a":1}}])");
  ASSERT_TRUE(all[1]->Call("sendEvent", "t", R"({"type":7.9,"event":{"b":"x<y"}})").ok());
  for (auto& c : all) EXPECT_EQ(*c->ReadEvent(), R"([{"type":7,"event":{"b":"x\u003cy"}}])");
}

TEST_F(WebProcess, UpdatePropsSavesTheFileAndMovesTheTcpListener) {
  auto s = Session();
  auto other = Session();
  const uint16_t newPort = testing::FreeTcpPort();
  const std::string p = R"({"PropsInst":{"port":)" + std::to_string(newPort) + R"(,"read_cache_size":5}})";
  EXPECT_EQ(*s->Call("updateProps", "1", p), R"({"cmd":"updateProps","id":"1","p":)" + p + R"(,"code":0,"desc":""})");
  EXPECT_EQ(*other->ReadEvent(), R"([{"type":9,"event":{"cmd":"updateProps","id":"1","p":)" + p + R"(,"code":0,"desc":""}}])");
  const std::string saved = testing::ReadFile(inst.main + "config.db.json");
  EXPECT_NE(saved.find("{\n   \"port\": " + std::to_string(newPort) + ",\n   \"address\": \"\","), std::string::npos) << saved;
  EXPECT_NE(saved.find("\n   \"read_cache_size\": 100,"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\n   \"web_client_api\": {\n      \"enable\": true,"), std::string::npos) << saved;
  testing::TcpClient tcp;
  EXPECT_FALSE(tcp.Connect(newPort)) << "no TCP listener on the new port";
  testing::TcpClient old;
  EXPECT_TRUE(old.Connect(inst.port)) << "the old port still listens";

  // Refused values change nothing, the web port and address included.
  for (auto [props, reply] :
       {std::pair{R"({"PropsInst":{"port":70000}})", R"("code":11041,"desc":"#11041 invalid ip port")"},
        {R"({"PropsInst":{"cpu":1,"web_client_api":{"port":70000}}})", R"("code":11041,"desc":"#11041 invalid ip port")"},
        {R"({"PropsInst":{"web_client_api":{"address":"nowhere"}}})", R"("code":11040,"desc":"#11040 invalid ip address")"},
        {R"({"PropsInst":{"looping":{"type":4,"lt":"1d"}}})", R"("code":11045,"desc":"#11045 invalid looping type")"},
        {R"({"Props":{}})", R"("code":11047,"desc":"#11047 incorrect new properties")"},
        {R"(5)", R"("code":11001,"desc":"#11001 bad packet")"}}) {
    Result<std::string> r = s->Call("updateProps", "x", props);
    ASSERT_TRUE(r.ok()) << props << ": " << r.error().Text() << "\n" << server->Out();
    EXPECT_NE(r->find(std::string(R"("p":{},)") + reply), std::string::npos) << props << " -> " << *r;
  }
  const std::string after = *s->Call("getPropsList", "g");
  EXPECT_NE(after.find(R"("cpu":0,)"), std::string::npos) << after;
  EXPECT_NE(after.find(R"("port":)" + std::to_string(newPort) + ",\"read"), std::string::npos) << after;
  EXPECT_NE(after.find(R"("web_client_api":{"enable":true,"port":)" + std::to_string(web) + R"(,"address":"")"),
            std::string::npos)
      << after;
}

// A TCP port or address the listener cannot take (the web port, an address
// of no local interface) is answered with its error, the listener stays
// where it was and nothing is saved: a saved one would end the next start
// with status 3.
TEST_F(WebProcess, UpdatePropsKeepsTheTcpListenerWhenTheNewOneCannotOpen) {
  auto s = Session();
  const std::string before = testing::ReadFile(inst.main + "config.db.json");
  for (const std::string& props : {R"({"PropsInst":{"port":)" + std::to_string(web) + "}}",
                                   std::string(R"({"PropsInst":{"address":"192.0.2.1"}})")}) {
    Result<std::string> r = s->Call("updateProps", "x", props);
    ASSERT_TRUE(r.ok()) << props;
    EXPECT_EQ(r->find(R"("code":0,)"), std::string::npos) << props << " -> " << *r;
    testing::TcpClient tcp;
    EXPECT_FALSE(tcp.Connect(inst.port)) << props << ": no TCP listener left";
    EXPECT_EQ(testing::ReadFile(inst.main + "config.db.json"), before) << props;
  }
}

// A delivery that waited on the slow client would never arrive.
using WebProcessHeldWrites = testing::HeldWrites<WebProcess>;

TEST_F(WebProcessHeldWrites, AClientThatStopsReadingHoldsUpNoOne) {
  auto slow = std::make_unique<WsClient>();
  ASSERT_FALSE(slow->Connect(web, Key()));
  const int small = 4096;
  ::setsockopt(slow->NativeSocket(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::vector<std::unique_ptr<WsClient>> others;
  for (int i = 0; i < 100; ++i) others.push_back(Session());
  auto sender = Session();
  // Each event is large, so the slow client's socket is full after a few.
  const std::string pad(200000, 'x');
  for (int round = 0; round < 8; ++round) {
    ASSERT_TRUE(sender->Call("sendEvent", "r" + std::to_string(round),
                             R"({"event":{"n":)" + std::to_string(round) + R"(,"pad":")" + pad + R"("}})")
                    .ok());
    for (auto& c : others) {
      Result<std::string> e = c->ReadEvent();
      ASSERT_TRUE(e.ok()) << e.error().Text();
      ASSERT_NE(e->find(R"({"n":)" + std::to_string(round) + ","), std::string::npos);
    }
  }
  EXPECT_EQ(*sender->Call("ping", "still"), Ping("still"));
}

TEST_F(WebProcess, BadInputClosesOnlyItsOwnConnection) {
  auto s = Session();
  // Malformed HTTP and a header section that never ends.
  Result<std::string> bad = testing::RawExchange(web, "GARBAGE\r\n\r\n", std::chrono::seconds(10));
  ASSERT_TRUE(bad.ok()) << bad.error().Text();
  EXPECT_TRUE(bad->starts_with("HTTP/1.1 400")) << *bad;
  std::string endless = "GET / HTTP/1.1\r\nHost: x\r\n";
  while (endless.size() < 40000) endless += "X-Filler: " + std::string(100, 'y') + "\r\n";
  Result<std::string> big = testing::RawExchange(web, endless, std::chrono::seconds(10));
  ASSERT_TRUE(big.ok()) << big.error().Text();
  EXPECT_FALSE(big->starts_with("HTTP/1.1 200")) << big->substr(0, 100);
  // A message past the limit closes its session with 1009. Only the frame's
  // head is sent: the server refuses it on its length, and no byte it leaves
  // unread can turn its close into a reset that loses the close frame.
  auto huge = Session();
  const uint8_t head[] = {0x81, 0xff, 0, 0, 0, 0, 0x04, 0, 0, 0x01, 1, 2, 3, 4};  // text, masked, 64 MiB + 1
  ASSERT_EQ(::send(huge->NativeSocket(), head, sizeof head, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof head));
  Result<std::string> r = huge->Read();
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(huge->CloseCode(), 1009);
  EXPECT_EQ(*s->Call("ping", "ok"), Ping("ok"));
}

// A client frame: final, masked (with a fixed key), of the given opcode.
std::string ClientFrame(uint8_t op, std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | op));
  const uint64_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    f.push_back(static_cast<char>(0x80 | 126));
    for (int i = 1; i >= 0; --i) f.push_back(static_cast<char>(n >> (8 * i)));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>(n >> (8 * i)));
  }
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(mask, 4);
  for (size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return f;
}

struct ServerFrame {
  uint8_t op = 0;
  std::string payload;
};

// The server's frames read from the raw socket, each checked to be final and
// unmasked; stops after `want` frames, at the end of the stream or on a
// malformed head (the frames read so far, and `clean` false then).
std::vector<ServerFrame> ReadServerFrames(int fd, std::string& buf, size_t want, bool& clean) {
  std::vector<ServerFrame> out;
  clean = true;
  auto fill = [&](size_t n) {
    while (buf.size() < n) {
      char chunk[65536];
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) return false;
      buf.append(chunk, static_cast<size_t>(got));
    }
    return true;
  };
  while (out.size() < want && fill(2)) {
    const uint8_t b0 = static_cast<uint8_t>(buf[0]), b1 = static_cast<uint8_t>(buf[1]);
    if ((b0 & 0xF0) != 0x80 || (b1 & 0x80) != 0) {
      clean = false;
      break;
    }
    size_t head = 2;
    uint64_t n = b1 & 0x7F;
    if (n >= 126) {
      const size_t bytes = n == 126 ? 2 : 8;
      if (!fill(2 + bytes)) break;
      n = 0;
      for (size_t i = 0; i < bytes; ++i) n = n << 8 | static_cast<uint8_t>(buf[2 + i]);
      head += bytes;
    }
    if (!fill(head + n)) break;
    out.push_back(ServerFrame{static_cast<uint8_t>(b0 & 0x0F), buf.substr(head, n)});
    buf.erase(0, head + n);
  }
  return out;
}

TEST_F(WebProcess, RepliesGoOutWholeInOrderWithControlFramesBetweenThem) {
  auto s = Session();
  const int fd = s->NativeSocket();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  const timeval patience{30, 0};  // a lost frame fails the test instead of hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  // One burst: pings around a control ping, and replies of every length form
  // (short, 16-bit and 64-bit lengths, copied and written in place).
  std::string burst;
  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i) {
    // Appended: GCC 12 reports a false -Wrestrict for "p" + text.
    std::string id = std::string("p").append(std::to_string(i));
    if (i == 20) id += std::string(3000, 'm');
    if (i == 40) id += std::string(70000, 'l');
    burst += ClientFrame(0x1, R"({"cmd":"ping","id":")" + id + R"("})");
    ids.push_back(id);
    if (i == 30) burst += ClientFrame(0x9, "beat");
  }
  ASSERT_EQ(::send(fd, burst.data(), burst.size(), MSG_NOSIGNAL), static_cast<ssize_t>(burst.size()));
  std::string buf;
  bool clean = false;
  std::vector<ServerFrame> got = ReadServerFrames(fd, buf, ids.size() + 1, clean);
  ASSERT_TRUE(clean);
  ASSERT_EQ(got.size(), ids.size() + 1);
  size_t next = 0, pongs = 0;
  for (const ServerFrame& f : got) {
    if (f.op == 0xA) {
      EXPECT_EQ(f.payload, "beat");
      ++pongs;
      continue;
    }
    ASSERT_EQ(f.op, 0x1);
    ASSERT_LT(next, ids.size());
    EXPECT_EQ(f.payload, Ping(ids[next])) << "reply " << next;
    ++next;
  }
  EXPECT_EQ(pongs, 1u);
  // The close is answered by one close frame with the code, and nothing after it.
  const std::string close = ClientFrame(0x8, std::string("\x03\xe8", 2));
  ASSERT_EQ(::send(fd, close.data(), close.size(), MSG_NOSIGNAL), static_cast<ssize_t>(close.size()));
  got = ReadServerFrames(fd, buf, 10, clean);
  EXPECT_TRUE(clean);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].op, 0x8);
  EXPECT_EQ(got[0].payload, std::string("\x03\xe8", 2));
  EXPECT_TRUE(buf.empty());
  EXPECT_EQ(*Session()->Call("ping", "after"), Ping("after"));
}

}  // namespace
}  // namespace vel
