// Load over the WebSocket interface of a running server:
//   web_load --port P --login L --password W [--host 127.0.0.1] [--pid PID]
//            [--sessions 100] [--depth 32] [--seconds 3] [--idle 10000]
//            [--fanout 1000] [--logins 200] [--phases login,ping,idle]
// Measures, in this order: the login exchange (both steps on one keep-alive
// connection), pings over many sessions at once and over one pipelining
// session, the server's resident memory with many idle sessions open (with
// --pid), and the spread with which one event batch reaches many sessions.
// Prints one JSON line. Exit status 0 when every request got its reply, 1
// on a failure (told on stderr), 2 on bad options.

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <utility>  // before asio: its awaitable needs std::exchange
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json_writer.h"
#include "support/web_client.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Ws = websocket::stream<tcp::socket>;

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::string login, password;
  long pid = 0;
  int sessions = 100, depth = 32, seconds = 3, idle = 10000, fanout = 1000, logins = 200;
  std::string phases = "login,ping,idle";
};

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr,
               "web_load: %s\nusage: web_load --port P --login L --password W [--host H] [--pid PID] "
               "[--sessions N] [--depth N] [--seconds N] [--idle N] [--fanout N] [--logins N]\n",
               why.c_str());
  std::exit(2);
}

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "web_load: %s\n", why.c_str());
  std::exit(1);
}

Options Parse(int argc, char** argv) {
  Options o;
  std::map<std::string, std::string> kv;
  for (int i = 1; i < argc; i += 2) {
    const std::string k = argv[i];
    if (!k.starts_with("--") || i + 1 >= argc) Usage("bad option " + k);
    kv[k.substr(2)] = argv[i + 1];
  }
  auto num = [&](const char* k, int& out) {
    if (kv.contains(k)) out = std::atoi(kv[k].c_str());
  };
  if (kv.contains("host")) o.host = kv["host"];
  if (kv.contains("phases")) o.phases = kv["phases"];
  o.port = static_cast<uint16_t>(std::atoi(kv["port"].c_str()));
  o.login = kv["login"];
  o.password = kv["password"];
  if (kv.contains("pid")) o.pid = std::atol(kv["pid"].c_str());
  num("sessions", o.sessions), num("depth", o.depth), num("seconds", o.seconds);
  num("idle", o.idle), num("fanout", o.fanout), num("logins", o.logins);
  if (o.port == 0 || o.login.empty()) Usage("--port and --login are needed");
  return o;
}

uint64_t RssBytes(long pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmRSS:")) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  return 0;
}

void RaiseOpenFiles() {
  rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

std::string FieldValue(const std::string& body, const std::string& key) {
  const std::string pat = "\"" + key + "\":\"";
  const size_t at = body.find(pat);
  if (at == std::string::npos) return {};
  const size_t from = at + pat.size();
  return body.substr(from, body.find('"', from) - from);
}

// Both login steps on one keep-alive connection, `n` times; mean µs of one
// whole exchange.
double LoginMicros(const Options& o) {
  net::io_context ioc;
  tcp::socket sock(ioc);
  error_code ec;
  sock.connect(tcp::endpoint(net::ip::make_address(o.host), o.port), ec);
  if (ec) Fail("connect: " + ec.message());
  sock.set_option(tcp::no_delay(true), ec);
  beast::flat_buffer buf;
  auto get = [&](const std::string& target) {
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, o.host);
    http::write(sock, req, ec);
    http::response<http::string_body> res;
    if (!ec) http::read(sock, buf, res, ec);
    if (ec) Fail("login: " + ec.message());
    return res.body();
  };
  const auto start = Clock::now();
  for (int i = 0; i < o.logins; ++i) {
    const std::string first = get("/login?login=" + o.login);
    const std::string salt = FieldValue(first, "salt"), key = FieldValue(first, "key");
    const std::string answer = vel::testing::Md5Hex(vel::testing::Md5Hex(o.password + salt) + key);
    const std::string second = get("/login?login=" + o.login + "&pass=" + answer);
    if (FieldValue(second, "session-uid").empty()) Fail("login refused: " + second);
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / std::max(1, o.logins);
}

net::awaitable<std::unique_ptr<Ws>> Open(const Options& o, const std::string& key) {
  auto ex = co_await net::this_coro::executor;
  auto ws = std::make_unique<Ws>(ex);
  error_code ec;
  co_await ws->next_layer().async_connect(tcp::endpoint(net::ip::make_address(o.host), o.port),
                                          net::redirect_error(net::use_awaitable, ec));
  if (ec) Fail("ws connect: " + ec.message());
  ws->next_layer().set_option(tcp::no_delay(true), ec);
  ws->set_option(websocket::stream_base::decorator(
      [key](websocket::request_type& r) { r.set(http::field::sec_websocket_protocol, key); }));
  co_await ws->async_handshake(o.host, "/ws", net::redirect_error(net::use_awaitable, ec));
  if (ec) Fail("ws handshake: " + ec.message());
  co_return ws;
}

// Pings in rounds of `depth` back-to-back requests until `until`; counts
// the replies.
net::awaitable<void> Pinger(const Options& o, const std::string& key, int depth, Clock::time_point until,
                            std::atomic<int64_t>& replies, std::atomic<int>& done) {
  std::unique_ptr<Ws> ws = co_await Open(o, key);
  error_code ec;
  beast::flat_buffer buf;
  std::vector<std::string> reqs;
  for (int i = 0; i < depth; ++i) reqs.push_back(R"({"cmd":"ping","id":")" + std::to_string(i) + R"(","p":null})");
  while (Clock::now() < until) {
    for (const std::string& r : reqs) {
      co_await ws->async_write(net::buffer(r), net::redirect_error(net::use_awaitable, ec));
      if (ec) Fail("ws write: " + ec.message());
    }
    for (int i = 0; i < depth; ++i) {
      buf.clear();
      co_await ws->async_read(buf, net::redirect_error(net::use_awaitable, ec));
      if (ec) Fail("ws read: " + ec.message());
    }
    replies += depth;
  }
  co_await ws->async_close(websocket::close_code::normal, net::redirect_error(net::use_awaitable, ec));
  ++done;
}

void Run(net::io_context& ioc, int threads) {
  std::vector<std::thread> t;
  for (int i = 0; i < threads; ++i) t.emplace_back([&] { ioc.run(); });
  for (auto& x : t) x.join();
}

double PingRate(const Options& o, const std::string& key, int sessions, int depth) {
  net::io_context ioc;
  std::atomic<int64_t> replies{0};
  std::atomic<int> done{0};
  const auto start = Clock::now();
  const auto until = start + std::chrono::seconds(o.seconds);
  for (int i = 0; i < sessions; ++i)
    net::co_spawn(ioc, Pinger(o, key, depth, until, replies, done), net::detached);
  Run(ioc, sessions > 1 ? 4 : 1);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(replies.load()) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  RaiseOpenFiles();
  vel::JsonWriter out;
  out.BeginObject();

  auto phase = [&](std::string_view p) { return o.phases.find(p) != std::string::npos; };
  auto cpuTicks = [&]() -> int64_t {
    std::ifstream f("/proc/" + std::to_string(o.pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), {});
    const size_t close = text.rfind(')');
    if (!o.pid || close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    int64_t utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::atoll(field.c_str());
      if (i == 15) stime = std::atoll(field.c_str());
    }
    return utime + stime;
  };
  if (phase("login")) {
    const int64_t t0 = cpuTicks();
    const double loginUs = LoginMicros(o);
    const int64_t t1 = cpuTicks();
    out.Key("login_exchange_us"), out.Double(loginUs);
    // Server processor time of one exchange (both requests), from its
    // clock ticks; 0 without --pid.
    if (o.pid)
      out.Key("login_server_cpu_us"),
          out.Double(static_cast<double>(t1 - t0) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK)) /
                     std::max(1, o.logins));
  }

  vel::Result<std::string> key = vel::testing::WebLogin(o.port, o.login, o.password);
  if (!key) Fail("login: " + key.error().Text());

  if (phase("ping")) {
    out.Key("ping_sessions"), out.Int(o.sessions);
    out.Key("ping_depth"), out.Int(o.depth);
    out.Key("ping_per_s_many"), out.Double(static_cast<int64_t>(PingRate(o, *key, o.sessions, o.depth)));
    out.Key("ping_per_s_one"), out.Double(static_cast<int64_t>(PingRate(o, *key, 1, 64)));
  }

  // Idle sessions, then one event batch over the first `fanout` of them.
  if (phase("idle")) {
    net::io_context ioc;
    std::vector<std::unique_ptr<Ws>> open;
    std::mutex mu;
    const uint64_t before = o.pid ? RssBytes(o.pid) : 0;
    const int total = std::max(o.idle, o.fanout);
    for (int i = 0; i < total; ++i) {
      net::co_spawn(ioc, [&]() -> net::awaitable<void> {
        auto ws = co_await Open(o, *key);
        std::lock_guard lk(mu);
        open.push_back(std::move(ws));
      }, net::detached);
    }
    Run(ioc, 4);
    ioc.restart();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const uint64_t after = o.pid ? RssBytes(o.pid) : 0;
    out.Key("idle_sessions"), out.Int(static_cast<int64_t>(open.size()));
    out.Key("server_rss_before"), out.Uint(before);
    out.Key("server_rss_idle"), out.Uint(after);

    std::atomic<int> got{0};
    std::mutex tmu;
    Clock::time_point first = Clock::time_point::max(), last{};
    for (int i = 0; i < o.fanout; ++i) {
      net::co_spawn(ioc, [&, ws = open[static_cast<size_t>(i)].get()]() -> net::awaitable<void> {
        beast::flat_buffer buf;
        error_code ec;
        for (;;) {
          buf.clear();
          co_await ws->async_read(buf, net::redirect_error(net::use_awaitable, ec));
          if (ec) Fail("event read: " + ec.message());
          const std::string m = beast::buffers_to_string(buf.data());
          if (m.find("\"fanout\"") == std::string::npos) continue;
          const auto now = Clock::now();
          std::lock_guard lk(tmu);
          first = std::min(first, now);
          last = std::max(last, now);
          ++got;
          co_return;
        }
      }, net::detached);
    }
    std::thread reader([&] { Run(ioc, 4); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    vel::testing::WsClient sender;
    if (vel::Error e = sender.Connect(o.port, *key)) Fail(e.Text());
    if (!sender.Call("sendEvent", "f", R"({"event":{"fanout":1}})")) Fail("sendEvent");
    reader.join();
    out.Key("fanout_sessions"), out.Int(got.load());
    out.Key("fanout_spread_ms"), out.Double(std::chrono::duration<double, std::milli>(last - first).count());
    for (auto& ws : open) {
      error_code ec;
      ws->next_layer().close(ec);
    }
  }
  out.EndObject();
  std::printf("%s\n", out.str().c_str());
  return 0;
}
