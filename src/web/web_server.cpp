/*
 * Listens on one TCP port and serves each accepted connection as a coroutine on one of several
 * single-threaded I/O contexts, with blocking work handed to a shared worker pool. Start binds the
 * listener, spawns the accept loop on the first context and then starts one thread per context;
 * the loop spreads sockets over the contexts in turn and passes the admitted ones to ServeHttp.
 * Stop ends the I/O threads before the pool. StartWeb and StopWeb do the same for the single
 * server of the process, built from the configuration and a few environment settings.
 */
#include "web/web_server.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "common/config.h"
#include "common/event_hub.h"
#include "common/logger.h"
#include "engine/registry/bases.h"
#include "server/users/challenge_keys.h"
#include "server/process/connects.h"
#include "server/process/services.h"
#include "server/users/users.h"
#include "web/commands/command_table.h"
#include "web/http/admission.h"
#include "web/http/http_conn.h"
#include "web/http/login.h"
#include "web/http/routes.h"
#include "web/ws/fair_pool.h"
#include "web/ws/on_pool.h"
#include "web/ws/ws_server.h"

namespace vel::web {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

// Holds the whole running state. Members are built in declaration order, and later ones are given
// earlier ones: the contexts need opt, the acceptor needs iocs[0], and login, ws and http need the
// keys, the pool and the budget. Moving a declaration can hand out an object that is not built
// yet.
struct WebServerT::Impl {
  Impl(const server::ServicesT& s, WebServerOptions o)
      : svc(s),
        opt(std::move(o)),
        iocs(MakeIocs(IoThreads(opt))),
        workers(static_cast<size_t>(WorkerThreads(opt)), PerClient(static_cast<size_t>(WorkerThreads(opt)))),
        anonymous(workers.NewClient()),
        budget(opt.maxHeldBytes),
        acceptor(iocs[0]->get_executor()),
        login(svc.users, keys, challenges),
        admission(opt.maxConnections),
        ws(WsSettingsT{opt.headerTimeout, opt.writeTimeout, opt.maxMessage, opt.messageTimeout},
           WsDepsT{svc, Commands(), keys, workers, anonymous, budget}),
        http(HttpSideT{HttpSettingsT{opt.headerTimeout, opt.writeTimeout, opt.version, opt.build, opt.mainPath + "client/"},
                       svc, admission, ws, keys, login, workers, anonymous, budget}) {}

  static int IoThreads(const WebServerOptions& o) {
    // hardware_concurrency may return 0 when the count is unknown, hence the lower bound.
    return o.ioThreads > 0 ? o.ioThreads : std::max(1u, std::thread::hardware_concurrency());
  }
  // One context per I/O thread, each run by that thread alone: a
  // connection lives on one of them, so its handlers need no strand and no
  // thread is woken to run another's work.
  static std::vector<std::unique_ptr<net::io_context>> MakeIocs(int n) {
    std::vector<std::unique_ptr<net::io_context>> v;
    for (int i = 0; i < n; ++i) v.push_back(std::make_unique<net::io_context>(1));
    return v;
  }
  // Round robin: with 4 contexts the sockets go to 0, 1, 2, 3, 0 and so on. Relaxed order is
  // enough, as the counter guards no other data.
  net::io_context& NextIoc() { return *iocs[next.fetch_add(1, std::memory_order_relaxed) % iocs.size()]; }

  static int WorkerThreads(const WebServerOptions& o) {
    return o.workerThreads > 0 ? o.workerThreads : std::max(2u, std::thread::hardware_concurrency());
  }
  // One client may hold a quarter of the workers (at least one), so the
  // others always find free ones.
  static size_t PerClient(size_t threads) { return std::max<size_t>(1, threads / 4); }

  net::awaitable<void> Accept();

  const server::ServicesT& svc;
  WebServerOptions opt;
  std::vector<std::unique_ptr<net::io_context>> iocs;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  std::atomic<size_t> next{0};
  FairPoolT workers;
  std::shared_ptr<FairPoolT::ClientT> anonymous;
  ByteBudgetT budget;
  tcp::acceptor acceptor;
  SessionsKeyT keys;
  server::ChallengeKeysT challenges;
  LoginT login;
  AdmissionT admission;
  WsServerT ws;
  HttpSideT http;
  std::vector<std::thread> threads;
  // Stays 0 until Start has bound the listener; atomic because BoundPort may be called from
  // another thread.
  std::atomic<int> port{0};
  // Plain flags, so Start and Stop must not run at the same time.
  bool started = false, stopped = false;
};

// Runs on the first context until the acceptor is closed. A failed accept never ends the loop
// otherwise: it retries at once or after the back-off.
net::awaitable<void> WebServerT::Impl::Accept() {
  // Back-off after accept failures that would repeat at once, from 5 ms
  // doubling up to 1 s; one log line for each run of them.
  int backoffMs = 0;
  for (;;) {
    error_code ec;
    // The socket is tied to its context before the accept, which decides the thread that will
    // serve it.
    tcp::socket sock(NextIoc());
    co_await acceptor.async_accept(sock, net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
      // The peer gave up before it was accepted; this says nothing about the next one, so there is
      // no back-off.
      if (ec == net::error::connection_aborted) continue;
      // Out of descriptors: an idle lease's base gives its own back first
      // (closed on a worker: a close may wait on the base's locks).
      if (ec == net::error::no_descriptors || ec.value() == ENFILE) {
        const bool freed = co_await OnPool<bool>(workers, anonymous, [&bases = svc.bases] {
          return bases.Leases().EndOldestIdle();
        });
        // With a descriptor given back the accept is tried again at once; otherwise the failure is
        // logged and backed off like the rest.
        if (freed) continue;
      }
      if (backoffMs == 0) VLOG_ERROR("http accept:", ec.message());
      // The waits run 5, 10, 20 and so on to 640, then 1000 ms. A value of 0 marks the first
      // failure of a run, the one that is logged, so the log line must come before this step.
      backoffMs = backoffMs == 0 ? 5 : std::min(backoffMs * 2, 1000);
      net::steady_timer t(co_await net::this_coro::executor, std::chrono::milliseconds(backoffMs));
      co_await t.async_wait(net::redirect_error(net::use_awaitable, ec));
      continue;
    }
    // A successful accept ends the run, so the next failure is logged again and starts from 5 ms.
    backoffMs = 0;
    std::string address;
    {
      const tcp::endpoint ep = sock.remote_endpoint(ec);
      // Cuts the port off at the last colon, since an IPv6 address has colons of its own. If the
      // peer has already gone, the address stays empty and admission still decides.
      if (!ec) address = RemoteText(ep).substr(0, RemoteText(ep).rfind(':'));
    }
    net::any_io_executor ex = sock.get_executor();
    std::shared_ptr<ConnSlotT> slot = admission.Admit(address, ex);
    // A refused connection is closed without any reply.
    if (!slot) {
      sock.close(ec);
      continue;
    }
    // Replies are small and written one frame at a time: no waiting for
    // the peer's acknowledgement before each.
    sock.set_option(tcp::no_delay(true), ec);
    // Spawned on the socket's own executor, not the accept loop's, so the connection runs on its
    // context's thread. The admission slot moves along with it.
    net::co_spawn(ex, ServeHttp(http, std::move(sock), std::move(slot)), net::detached);
  }
}

WebServerT::WebServerT(const server::ServicesT& svc, WebServerOptions opt)
    : impl_(std::make_unique<Impl>(svc, std::move(opt))) {}

// Destroying a std::thread that is still joinable would terminate the process, so the threads must
// be joined first.
WebServerT::~WebServerT() { Stop(); }

// Every failure returns before started is set, so no thread is running then and Stop has nothing
// to do.
Error WebServerT::Start() {
  Impl& s = *impl_;
  if (s.started) return Error::Text("web server started already");
  std::string_view listen = s.opt.listen;
  // The last colon separates the port: "[::1]:7779" gives "[::1]" and "7779", and the brackets are
  // stripped below for the resolver.
  const size_t colon = listen.rfind(':');
  if (colon == std::string_view::npos) return Error::Text("listen tcp " + s.opt.listen + ": missing port in address");
  std::string host(listen.substr(0, colon));
  const std::string portText(listen.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  error_code ec;
  tcp::resolver resolver(*s.iocs[0]);
  auto results = resolver.resolve(host.empty() ? "::" : host, portText,
                                  net::ip::resolver_base::passive | net::ip::resolver_base::numeric_service, ec);
  if (ec && host.empty()) results = resolver.resolve("0.0.0.0", portText, net::ip::resolver_base::passive, ec);
  if (ec || results.empty()) return Error::Text("listen tcp " + s.opt.listen + ": " + ec.message());
  const tcp::endpoint ep = results.begin()->endpoint();
  s.acceptor.open(ep.protocol(), ec);
  // Lets a listener on "::" take IPv4 clients too, so an empty host needs only one socket. It must
  // be set before bind.
  if (!ec && ep.protocol() == tcp::v6()) s.acceptor.set_option(net::ip::v6_only(false), ec);
  if (!ec) s.acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(ep, ec);
  if (!ec) s.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    // A separate code for the close keeps the first failure in ec for the message.
    error_code ignored;
    s.acceptor.close(ignored);
    return Error::Text("listen tcp " + s.opt.listen + ": " + ec.message());
  }
  // Read back from the socket, so that with port 0 BoundPort tells the port the system chose.
  s.port = s.acceptor.local_endpoint(ec).port();
  s.started = true;
  net::co_spawn(s.acceptor.get_executor(), s.Accept(), net::detached);
  for (auto& ioc : s.iocs) {
    // Without a guard, run() would return at once on a context that has no socket yet, and its
    // thread would end.
    s.guards.push_back(net::make_work_guard(*ioc));
    s.threads.emplace_back([ctx = ioc.get()] { ctx->run(); });
  }
  return {};
}

// Must not be called on an I/O thread, which would have to join itself. A second call, such as the
// destructor's after an explicit Stop, returns at once.
void WebServerT::Stop() {
  Impl& s = *impl_;
  if (!s.started || s.stopped) return;
  s.stopped = true;
  net::post(s.acceptor.get_executor(), [&s] {
    error_code ec;
    s.acceptor.close(ec);
  });
  for (auto& ioc : s.iocs) ioc->stop();
  for (std::thread& t : s.threads) t.join();
  // Comes after the joins, so no I/O thread can still hand work to the pool.
  s.workers.Stop();
}

int WebServerT::BoundPort() const { return impl_->port.load(); }

SessionsKeyT& WebServerT::Keys() { return impl_->keys; }

// ---------------------------------------------------------------------------

std::string WebListenText(const CfgT& cfg) {
  std::string host = cfg.WebAddress();
  if (host.empty()) host = cfg.Address();
  const int64_t port = cfg.WebPort();
  // With both addresses empty and port 0 this gives ":7779", which Start takes as every interface.
  return host + ":" + std::to_string(port != 0 ? port : kDefaultWebPort);
}

namespace {

// 10 000 idle sessions need as many descriptors.
void RaiseOpenFileLimit() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    // If raising fails, the limit is read again so that the log shows the one in force.
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) ::getrlimit(RLIMIT_NOFILE, &rl);
  }
  VLOG_INFO("open file limit:", static_cast<uint64_t>(rl.rlim_cur));
}

// A positive decimal from the environment; none when unset or not one.
std::optional<int64_t> PositiveEnv(const char* name) {
  const char* text = std::getenv(name);
  if (!text) return std::nullopt;
  int64_t v = 0;
  const char* end = text + std::strlen(text);
  // The whole text must be digits: "10s", "0", "-5" and a number too big for int64_t all give
  // none.
  if (auto [p, ec] = std::from_chars(text, end, v); ec == std::errc() && p == end && v > 0) return v;
  return std::nullopt;
}

}  // namespace

namespace {
std::atomic<WebServerT*> processServer{nullptr};
}  // namespace

void StartWeb(const server::ServicesT& svc, std::string_view version, std::string_view build) {
  // The process server stays null then, and StopWeb does nothing.
  if (!svc.cfg.WebEnable()) return;
  RaiseOpenFileLimit();
  const std::string listen = WebListenText(svc.cfg);
  VLOG_INFO("http server start: " + listen);
  WebServerOptions opt;
  opt.listen = listen;
  opt.mainPath = svc.mainPath;
  opt.version = std::string(version);
  opt.build = std::string(build);
  // Test settings: tests that hold a client's writes longer than their
  // patience show that no one else waits on it; tests of unfinished
  // messages need neither 30 s nor hundreds of megabytes.
  if (std::optional<int64_t> v = PositiveEnv("VELMAR_WEB_WRITE_TIMEOUT_MS")) opt.writeTimeout = std::chrono::milliseconds(*v);
  if (std::optional<int64_t> v = PositiveEnv("VELMAR_WEB_MESSAGE_TIMEOUT_MS"))
    opt.messageTimeout = std::chrono::milliseconds(*v);
  if (std::optional<int64_t> v = PositiveEnv("VELMAR_WEB_HELD_BYTES")) opt.maxHeldBytes = static_cast<size_t>(*v);
  // Lives until the process ends; StopWeb only stops it.
  auto* server = new WebServerT(svc, std::move(opt));
  if (Error e = server->Start())
    VLOG_ERROR(e.Text() + ": the web interface stays off; give it a free port in \"web_client_api\": {\"port\": ...} of " +
               svc.cfg.ConfigPath());
  // Stored even after a failed Start; StopWeb then finds it not started and returns.
  processServer.store(server);
}

void StopWeb() {
  if (WebServerT* server = processServer.load()) server->Stop();
}

}  // namespace vel::web
