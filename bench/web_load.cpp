// Load over the WebSocket interface of a running server:
//   web_load --port P --login L --password W [--host 127.0.0.1] [--pid PID]
//            [--sessions 100] [--depth 32] [--seconds 3] [--idle 10000]
//            [--fanout 1000] [--logins 200] [--phases login,ping,idle]
//            [--base web_load] [--rows 1000000] [--streams 1] [--names 100000]
//            [--find ДАВЛЕНИЕ]
// Measures, in this order: the login exchange (both steps on one keep-alive
// connection), pings over many sessions at once and over one pipelining
// session, the server's resident memory with many idle sessions open (with
// --pid), and the spread with which one event batch reaches many sessions.
// The phases "addrow", "read" and "find" (not run unless named) work on the
// base --base, made in memory when missing, with series 1: "addrow" writes
// --rows rows into series 1 from one session that keeps --depth requests in
// flight; "read" reads the whole series by pages of 10 000 rows, over one
// session by continuation points (--streams slices of the series' span read
// side by side in that session) and over --streams keep-alive HTTP
// connections by "getrange" (the same slices, one connection each), then by
// "getrange" again with the base held by no session;
// "find" adds series up to --names (named "Tag <n> Давление")
// and times "findItems" for --find over every base; "starve" times another
// session's getLastValue on series 1, alone and while one session keeps
// --depth getMath over the series in flight.
// Prints one JSON line. Exit status 0 when every request got its reply, 1
// on a failure (told on stderr), 2 on bad options.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <utility>  // before asio: its awaitable needs std::exchange
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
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
  std::string base = "web_load";
  int64_t rows = 1000000;
  int streams = 1, names = 100000;
  std::string find = "ДАВЛЕНИЕ";
};

constexpr const char* kUsage =
    "usage: web_load --port P --login L --password W [--host H] [--pid PID]\n"
    "                [--phases LIST] [--sessions N] [--depth N] [--seconds N] [--idle N]\n"
    "                [--fanout N] [--logins N] [--base NAME] [--rows N] [--streams N]\n"
    "                [--names N] [--find TEXT]\n"
    "  --phases   comma-separated, of login,ping,idle,addrow,read,find,starve\n"
    "             (default login,ping,idle)\n"
    "  --pid      the server's process id: its CPU time and memory are printed\n"
    "  -h, --help this text\n";

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr, "web_load: %s\n%s", why.c_str(), kUsage);
  std::exit(2);
}

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "web_load: %s\n", why.c_str());
  std::exit(1);
}

Options Parse(int argc, char** argv) {
  Options o;
  std::map<std::string, std::string> kv;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
  }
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
  num("streams", o.streams), num("names", o.names);
  if (kv.contains("base")) o.base = kv["base"];
  if (kv.contains("find")) o.find = kv["find"];
  if (kv.contains("rows")) o.rows = std::atoll(kv["rows"].c_str());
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

// A blocking HTTP connection to the server.
tcp::socket Connected(net::io_context& ioc, const Options& o) {
  tcp::socket sock(ioc);
  error_code ec;
  sock.connect(tcp::endpoint(net::ip::make_address(o.host), o.port), ec);
  if (ec) Fail("connect: " + ec.message());
  sock.set_option(tcp::no_delay(true), ec);
  return sock;
}

// Both login steps on one keep-alive connection, `n` times; mean µs of one
// whole exchange.
double LoginMicros(const Options& o) {
  net::io_context ioc;
  tcp::socket sock = Connected(ioc, o);
  error_code ec;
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


// --- data phases -------------------------------------------------------------

size_t Count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

int64_t FieldNumber(const std::string& body, const std::string& key) {
  const std::string pat = "\"" + key + "\":";
  const size_t at = body.find(pat);
  return at == std::string::npos ? 0 : std::atoll(body.c_str() + at + pat.size());
}

// One request of a session, waited for (the session runs nothing else).
std::string CallOrFail(vel::testing::WsClient& ws, std::string_view cmd, const std::string& p) {
  vel::Result<std::string> r = ws.Call(cmd, "c", p);
  if (!r) Fail(std::string(cmd) + ": " + r.error().Text());
  return *r;
}

// The base in memory and its series 1 (LREAL, milliseconds), when missing.
void EnsureSeries(vel::testing::WsClient& ws, const Options& o) {
  const std::string base = R"("baseName":")" + o.base + R"(")";
  if (CallOrFail(ws, "getBase", "{" + base + "}").find("\"code\":0,") == std::string::npos) {
    const std::string r = CallOrFail(ws, "addBase", "{" + base + R"(,"fs_type":"mem_fs","db_size":"4gb"})");
    if (r.find("\"code\":0,") == std::string::npos) Fail("addBase: " + r);
  }
  CallOrFail(ws, "addSeries", "{" + base + R"(,"SeriesInst":{"id":"1","name":"load","type":10}})");
  // Held open by this session, as a base in use is: a base nobody holds is
  // opened and closed again by every HTTP query.
  CallOrFail(ws, "connectBase", "{" + base + "}");
}

// addRow with `depth` requests in flight; rows per second.
double AddRowRate(const Options& o, const std::string& key) {
  net::io_context ioc;
  double rate = 0;
  net::co_spawn(ioc, [&]() -> net::awaitable<void> {
    std::unique_ptr<Ws> ws = co_await Open(o, key);
    error_code ec;
    beast::flat_buffer buf;
    const std::string head = R"({"cmd":"addRow","id":")", mid = R"(","p":{"baseName":")" + o.base +
                                                            R"(","seriesId":"1","q":192,"time":)";
    std::string req;
    int64_t sent = 0, got = 0;
    const auto start = Clock::now();
    // Rows from now on, one a millisecond: appended after what the series holds.
    const int64_t t0 = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
    auto send = [&]() -> net::awaitable<void> {
      req.clear();
      req.append(head).append(std::to_string(sent)).append(mid).append(std::to_string(t0 + sent));
      req.append(R"(,"value":)").append(std::to_string(static_cast<double>(sent % 1000) * 0.5)).append("}}");
      ++sent;
      co_await ws->async_write(net::buffer(req), net::redirect_error(net::use_awaitable, ec));
      if (ec) Fail("ws write: " + ec.message());
    };
    while (sent < std::min<int64_t>(o.depth, o.rows)) co_await send();
    while (got < o.rows) {
      buf.clear();
      co_await ws->async_read(buf, net::redirect_error(net::use_awaitable, ec));
      if (ec) Fail("ws read: " + ec.message());
      const std::string_view m(static_cast<const char*>(buf.data().data()), buf.size());
      if (m.front() == '[') continue;  // events
      if (m.find("\"code\":0,") == std::string_view::npos) Fail("addRow: " + std::string(m));
      ++got;
      if (sent < o.rows) co_await send();
    }
    rate = static_cast<double>(got) / std::chrono::duration<double>(Clock::now() - start).count();
    co_await ws->async_close(websocket::close_code::normal, net::redirect_error(net::use_awaitable, ec));
  }, net::detached);
  ioc.run();
  return rate;
}

// Another session's getLastValue latency (median and worst, ms) while one
// session keeps `depth` getMath over the whole series in flight; without
// the flood first when `flood` is false.
std::pair<double, double> StarvedLatency(const Options& o, const std::string& key, bool flood) {
  net::io_context ioc;
  std::atomic<bool> stop{false};
  std::vector<double> ms;
  const std::string base = R"("baseName":")" + o.base + R"(","seriesId":"1")";
  if (flood) {
    net::co_spawn(ioc, [&]() -> net::awaitable<void> {
      std::unique_ptr<Ws> ws = co_await Open(o, key);
      error_code ec;
      beast::flat_buffer buf;
      const std::string req = R"({"cmd":"getMath","id":"m","p":{)" + base +
                              R"(,"timeMin":0,"timeMax":9000000000000,"algorithm":4}})";
      int64_t n = 0;
      auto send = [&]() -> net::awaitable<void> {
        std::string r = req;
        r.replace(r.find(R"("id":"m")"), 8, R"("id":"m)" + std::to_string(n++) + "\"");
        co_await ws->async_write(net::buffer(r), net::redirect_error(net::use_awaitable, ec));
      };
      for (int i = 0; i < o.depth; ++i) co_await send();
      while (!stop) {
        buf.clear();
        co_await ws->async_read(buf, net::redirect_error(net::use_awaitable, ec));
        if (ec) Fail("getMath read: " + ec.message());
        if (static_cast<const char*>(buf.data().data())[0] == '[') continue;
        co_await send();
      }
      ws->next_layer().close(ec);
    }, net::detached);
  }
  net::co_spawn(ioc, [&]() -> net::awaitable<void> {
    std::unique_ptr<Ws> ws = co_await Open(o, key);
    error_code ec;
    beast::flat_buffer buf;
    const std::string req = R"({"cmd":"getLastValue","id":"v","p":{)" + base + "}}";
    // The flood has its requests in flight first.
    net::steady_timer t(ioc, std::chrono::milliseconds(300));
    co_await t.async_wait(net::redirect_error(net::use_awaitable, ec));
    const auto until = Clock::now() + std::chrono::seconds(o.seconds);
    while (Clock::now() < until && ms.size() < 100000) {
      const auto t0 = Clock::now();
      co_await ws->async_write(net::buffer(req), net::redirect_error(net::use_awaitable, ec));
      for (;;) {
        buf.clear();
        co_await ws->async_read(buf, net::redirect_error(net::use_awaitable, ec));
        if (ec) Fail("getLastValue read: " + ec.message());
        if (static_cast<const char*>(buf.data().data())[0] != '[') break;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    stop = true;
    ws->next_layer().close(ec);
  }, net::detached);
  Run(ioc, 2);
  if (ms.empty()) return {0, 0};
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.back()};
}

// A thread that runs posted jobs in order, for the work of one read stream.
class Worker {
 public:
  Worker() : t_([this] { Loop(); }) {}
  ~Worker() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    t_.join();
  }
  void Post(std::function<void()> job) {
    {
      std::lock_guard lk(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      job();
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread t_;
};

// The whole series by pages over one session: `streams` slices of its
// span, each read by getRange and then from its end points, side by side.
// The connection's thread only moves frames; each stream's pages are
// parsed and its next request made on a thread of its own, so the client
// is not the bound. Rows per second; `rows` gets the rows read (each once).
double WsReadRate(const Options& o, const std::string& key, int64_t minMs, int64_t maxMs, int64_t& rows) {
  net::io_context ioc;
  const int k = std::min(1024, std::max(1, o.streams));
  const int64_t width = (maxMs - minMs) / k + 1;
  const std::string p = R"(","p":{"baseName":")" + o.base + R"(","seriesId":"1",)";
  // Per stream: the last row time asked for, whether the next page starts
  // on the row the page before ended with, and the rows it read.
  struct Stream {
    int64_t to = 0;
    bool first = true;
    int64_t rows = 0;
  };
  std::vector<Stream> st(static_cast<size_t>(k));
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < k; ++i) workers.push_back(std::make_unique<Worker>());
  // Owned by the connection's thread: requests to write, idle buffers, and
  // the streams still reading.
  std::deque<std::string> outbox;
  std::vector<beast::flat_buffer> spare;
  int open = k, pending = k;  // streams reading; requests whose reply is still to read
  net::steady_timer wake(ioc, Clock::time_point::max());
  std::unique_ptr<Ws> ws;
  // A stream's page on its worker; what it asks next goes back to the
  // connection's thread.
  auto parse = [&](int i, beast::flat_buffer page) {
    const std::string_view m(static_cast<const char*>(page.data().data()), page.size());
    // The code, the flag and the end point come last: looked for from the end.
    if (m.rfind("\"code\":0,") == std::string_view::npos) Fail("read: " + std::string(m.substr(0, 300)));
    Stream& s = st[static_cast<size_t>(i)];
    int64_t n = static_cast<int64_t>(Count(m, "{\"Time\":"));
    if (!s.first && n > 0) --n;  // the row the page before ended with
    s.first = false;
    s.rows += n;
    std::string next;
    if (m.rfind("\"HasContinuation\":true") != std::string_view::npos) {
      const std::string_view cpKey = "\"EndCP\":\"";
      const size_t at = m.rfind(cpKey) + cpKey.size();
      next = R"({"cmd":"getRangeFromCP","id":")" + std::to_string(i) + p + R"("cp":")" +
             std::string(m.substr(at, m.find('"', at) - at)) + R"(","limit":10000,"timeMin":0,"timeMax":)" +
             std::to_string(s.to) + "}}";
    }
    net::post(ioc, [&, next = std::move(next), page = std::move(page)]() mutable {
      page.clear();
      spare.push_back(std::move(page));
      if (next.empty()) --open;
      else outbox.push_back(std::move(next)), ++pending;
      wake.cancel();
    });
  };
  const auto start = Clock::now();
  net::co_spawn(ioc, [&]() -> net::awaitable<void> {
    ws = co_await Open(o, key);
    ws->read_message_max(size_t{1} << 30);
    error_code ec;
    for (int i = 0; i < k; ++i) {
      const int64_t lo = minMs + i * width, hi = std::min(maxMs, lo + width - 1);
      st[static_cast<size_t>(i)].to = hi;
      outbox.push_back(R"({"cmd":"getRange","id":")" + std::to_string(i) + p + R"("timeMin":)" +
                       std::to_string(lo) + R"(,"timeMax":)" + std::to_string(hi) + "}}");
    }
    // The writer: one write at a time, woken by the timer's cancel.
    net::co_spawn(ioc, [&]() -> net::awaitable<void> {
      error_code wec;
      while (open > 0) {
        if (outbox.empty()) {
          co_await wake.async_wait(net::redirect_error(net::use_awaitable, wec));
          continue;
        }
        const std::string r = std::move(outbox.front());
        outbox.pop_front();
        co_await ws->async_write(net::buffer(r), net::redirect_error(net::use_awaitable, wec));
        if (wec) Fail("ws write: " + wec.message());
      }
    }, net::detached);
    while (open > 0) {
      if (pending == 0) {  // every reply is read: wait for a stream's next request
        co_await wake.async_wait(net::redirect_error(net::use_awaitable, ec));
        continue;
      }
      beast::flat_buffer buf;
      if (!spare.empty()) {
        buf = std::move(spare.back());
        spare.pop_back();
      } else {
        buf.reserve(size_t{1} << 20);
      }
      co_await ws->async_read(buf, net::redirect_error(net::use_awaitable, ec));
      if (ec) Fail("ws read: " + ec.message());
      const char* data = static_cast<const char*>(buf.data().data());
      if (buf.size() == 0 || data[0] == '[') continue;  // events
      // The stream is the request id, the first text of the reply.
      const std::string_view m(data, std::min<size_t>(buf.size(), 256));
      const size_t idAt = m.find("\"id\":\"");
      const int i = idAt == std::string_view::npos ? -1 : std::atoi(m.substr(idAt + 6).data());
      if (i < 0 || i >= k) Fail("read: a reply of no stream: " + std::string(m));
      --pending;
      workers[static_cast<size_t>(i)]->Post([&parse, i, page = std::move(buf)]() mutable { parse(i, std::move(page)); });
    }
    co_await ws->async_close(websocket::close_code::normal, net::redirect_error(net::use_awaitable, ec));
  }, net::detached);
  ioc.run();
  workers.clear();
  rows = 0;
  for (const Stream& s : st) rows += s.rows;
  return static_cast<double>(rows) / std::chrono::duration<double>(Clock::now() - start).count();
}

// The whole series by "getrange" as the WebSocket read takes it: --streams
// keep-alive connections, each on a thread of its own with its own slice of
// the range, each page from the last row's time of the page before. Rows per
// second; `rows` gets the rows read (each once).
double HttpReadRate(const Options& o, int64_t minNs, int64_t maxNs, int64_t& rows) {
  const int k = std::min(1024, std::max(1, o.streams));
  const int64_t width = (maxNs - minNs) / k + 1;
  std::vector<int64_t> got(static_cast<size_t>(k), 0);
  auto slice = [&](int i) {
    net::io_context ioc;
    tcp::socket sock = Connected(ioc, o);
    error_code ec;
    beast::flat_buffer buf;
    int64_t from = minNs + i * width;
    const int64_t to = std::min(maxNs, from + width - 1);
    bool first = true;
    for (;;) {
      http::request<http::empty_body> req{http::verb::get,
                                          "/api/getrange?baseName=" + o.base + "&serId=1&timeMin=" +
                                              std::to_string(from) + "&timeMax=" + std::to_string(to) + "&dpi=0",
                                          11};
      req.set(http::field::host, o.host);
      http::write(sock, req, ec);
      http::response_parser<http::string_body> parser;
      parser.body_limit(size_t{1} << 30);
      if (!ec) http::read(sock, buf, parser, ec);
      if (ec) Fail("getrange: " + ec.message());
      const std::string& body = parser.get().body();
      if (body.empty() || body.front() != '{') Fail("getrange: " + body.substr(0, 300));
      int64_t n = static_cast<int64_t>(Count(body, "{\"Time\":"));
      if (!first && n > 0) --n;
      first = false;
      got[static_cast<size_t>(i)] += n;
      if (body.find("\"HasContinuation\":true") == std::string::npos) break;
      const size_t last = body.rfind("{\"Time\":");
      from = std::atoll(body.c_str() + last + 8);
    }
  };
  const auto start = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < k; ++i) threads.emplace_back(slice, i);
  }
  rows = 0;
  for (int64_t n : got) rows += n;
  return static_cast<double>(rows) / std::chrono::duration<double>(Clock::now() - start).count();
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

  if (phase("addrow") || phase("read") || phase("find") || phase("starve")) {
    vel::testing::WsClient ws;
    if (vel::Error e = ws.Connect(o.port, *key)) Fail(e.Text());
    EnsureSeries(ws, o);
    // Server processor time per item of a phase, in microseconds (with --pid).
    auto cpuPer = [&](const char* name, int64_t ticks, int64_t items) {
      if (!o.pid || items <= 0) return;
      out.Key(name), out.Double(static_cast<double>(ticks) * 1e6 /
                                static_cast<double>(::sysconf(_SC_CLK_TCK)) / static_cast<double>(items));
    };
    if (phase("addrow")) {
      out.Key("addrow_depth"), out.Int(o.depth);
      const int64_t t0 = cpuTicks();
      out.Key("addrow_rows_per_s"), out.Double(static_cast<int64_t>(AddRowRate(o, *key)));
      cpuPer("addrow_server_cpu_us", cpuTicks() - t0, o.rows);
    }
    // A session's getLastValue beside a session flooding getMath.
    if (phase("starve")) {
      const auto [alone, aloneMax] = StarvedLatency(o, *key, false);
      const auto [flooded, floodedMax] = StarvedLatency(o, *key, true);
      out.Key("starve_alone_ms"), out.Double(alone);
      out.Key("starve_alone_max_ms"), out.Double(aloneMax);
      out.Key("starve_flooded_ms"), out.Double(flooded);
      out.Key("starve_flooded_max_ms"), out.Double(floodedMax);
    }
    if (phase("read")) {
      const std::string b =
          CallOrFail(ws, "getBoundary", R"({"baseName":")" + o.base + R"(","seriesId":"1"})");
      const int64_t count = FieldNumber(b, "Count"), lo = FieldNumber(b, "Min"), hi = FieldNumber(b, "Max");
      out.Key("read_series_rows"), out.Int(count);
      int64_t got = 0;
      const int64_t t0 = cpuTicks();
      const double ws1 = WsReadRate(o, *key, lo, hi, got);
      if (got != count) Fail("ws read " + std::to_string(got) + " of " + std::to_string(count) + " rows");
      out.Key("read_ws_streams"), out.Int(o.streams);
      out.Key("read_ws_rows_per_s"), out.Double(static_cast<int64_t>(ws1));
      cpuPer("read_ws_server_cpu_us_per_row", cpuTicks() - t0, got);
      auto http = [&](const std::string& name) {
        const int64_t c0 = cpuTicks();
        const double h = HttpReadRate(o, lo * 1000000, hi * 1000000 + 999999, got);
        if (got != count) Fail("http read " + std::to_string(got) + " of " + std::to_string(count) + " rows");
        out.Key(name + "_rows_per_s"), out.Double(static_cast<int64_t>(h));
        cpuPer((name + "_server_cpu_us_per_row").c_str(), cpuTicks() - c0, got);
      };
      http("read_http");
      // Again with the base held by no session: the queries open it themselves.
      CallOrFail(ws, "disconnectBase", R"({"baseName":")" + o.base + R"("})");
      http("read_http_unheld");
      CallOrFail(ws, "connectBase", R"({"baseName":")" + o.base + R"("})");
    }
    if (phase("find")) {
      const std::string base = R"({"baseName":")" + o.base + R"(","SeriesInst":{"type":10,"id":")";
      for (int i = 2; i <= o.names; ++i) {
        const std::string r = CallOrFail(
            ws, "addSeries", base + std::to_string(i) + R"(","name":"Tag )" + std::to_string(i) + R"( Давление"}})");
        if (r.find("\"code\":0,") == std::string::npos) break;  // made elsewhere, or no room
      }
      const int calls = 20;
      const auto t0 = Clock::now();
      size_t hits = 0;
      for (int i = 0; i < calls; ++i) hits = Count(CallOrFail(ws, "findItems", R"({"findString":")" + o.find + R"("})"), "\"type\":1");
      const std::string all = CallOrFail(ws, "findItems", R"({"findString":""})");
      out.Key("find_series"), out.Int(static_cast<int64_t>(Count(all, "\"type\":1")));
      out.Key("find_hits"), out.Int(static_cast<int64_t>(hits));
      out.Key("find_ms"), out.Double(std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / calls);
    }
  }
  out.EndObject();
  std::printf("%s\n", out.str().c_str());
  return 0;
}
