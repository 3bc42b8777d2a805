#include "tcp/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/config.h"
#include "common/logger.h"
#include "common/random_id.h"
#include "engine/registry/bases.h"
#include "server/process/start.h"
#include "tcp/commands/cache_writer.h"
#include "tcp/commands/dispatch.h"
#include "tcp/conn/login.h"

namespace vel::tcp {

namespace {

// Back-off after accept failures that would repeat at once (EMFILE and the
// like): from 5 ms, doubling up to 1 s, reset by a successful accept; one
// log line for each run of them.
constexpr int kBackoffMinMs = 5;
constexpr int kBackoffMaxMs = 1000;

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kConnStack = 0;  // the sanitizer's frames need the default
#else
constexpr size_t kConnStack = size_t{1} << 20;
#endif

Error ListenError(std::string_view addr, const std::string& why) {
  return Error::Text("listen tcp4 " + std::string(addr) + ": " + why);
}

std::string RemoteText(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// Starts f on a detached thread; false when no thread could be made.
template <class F>
bool StartThread(F f) {
  auto* heap = new F(std::move(f));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (kConnStack != 0) pthread_attr_setstacksize(&attr, kConnStack);
  pthread_t t;
  const int rc = pthread_create(
      &t, &attr,
      [](void* p) -> void* {
        std::unique_ptr<F> fn(static_cast<F*>(p));
        (*fn)();
        return nullptr;
      },
      heap);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete heap;
    return false;
  }
  return true;
}

int BoundPortOf(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

}  // namespace

int64_t MaxLoginConns() {
  static const int64_t v = EnvCount("VELMAR_TCP_MAX_LOGINS", kDefaultMaxLoginConns, INT64_MAX);
  return v;
}

std::string ListenAddress(std::string_view address, int64_t port) {
  return std::string(address) + ":" + std::to_string(port == 0 ? kDefaultPort : port);
}

Result<int> ListenTcp4(std::string_view addressPort) {
  const size_t colon = addressPort.rfind(':');
  if (colon == std::string_view::npos) return ListenError(addressPort, "missing port in address");
  const std::string host(addressPort.substr(0, colon));
  const std::string_view portText = addressPort.substr(colon + 1);
  int port = -1;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || end != portText.data() + portText.size() || port < 0 || port > 65535)
    return ListenError(addressPort, "invalid port");

  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (host.empty()) {
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (host.find('\0') != std::string::npos) {
    return ListenError(addressPort, "invalid address");
  } else {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0 || res == nullptr)
      return ListenError(addressPort, rc != 0 ? ::gai_strerror(rc) : "no IPv4 address");
    sa.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    ::freeaddrinfo(res);
  }

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return ListenError(addressPort, std::strerror(errno));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    return ListenError(addressPort, std::strerror(err));
  }
  return fd;
}

TcpServerT::TcpServerT(TcpServerOptions opt)
    : opt_(std::move(opt)),
      users_(opt_.users),
      pool_(opt_.pool),
      connects_(opt_.connects) {}

TcpServerT::~TcpServerT() {
  Dispose();
  sessions_.Reap(INT64_MAX, [this](int64_t key) { return disconnect(key); }, 0);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

int64_t TcpServerT::now() const {
  if (opt_.nowSec) return opt_.nowSec();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Error TcpServerT::disconnect(int64_t key) { return pool_.Disconnect(key); }

void TcpServerT::wake() {
  const uint64_t one = 1;
  if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
}

Error TcpServerT::Start() {
  {
    std::lock_guard lk(mu_);
    if (started_ || stopped_) return Error::Text("tcp server already started");
  }
  const std::string addr = opt_.listenAddress ? opt_.listenAddress() : ListenAddress("", 0);
  VLOG_INFO("tcp server start: " + addr);
  Result<int> fd = ListenTcp4(addr);
  if (!fd.ok()) return fd.error();
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    ::close(*fd);
    return Error::Errno(errno, "eventfd");
  }
  boundPort_.store(BoundPortOf(*fd));
  pool_.Reset();
  {
    std::lock_guard lk(mu_);
    started_ = true;
  }
  wg_.Add();
  wg_.Add();
  const int listenFd = *fd;
  if (!StartThread([this, listenFd] { acceptLoop(listenFd); }) ||
      !StartThread([this] { reaperLoop(); })) {
    // Without its threads the server cannot run at all.
    VLOG_ERROR("tcp server: cannot start its threads");
    server::ExitProcess(server::kExitListen);
  }
  return {};
}

void TcpServerT::Dispose() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    stop_.store(true);
    if (!started_) return;
  }
  cv_.notify_all();
  wake();
  {
    std::lock_guard lk(comMx_);
    for (auto& [id, c] : conns_) c->Shutdown();
  }
  wg_.Wait();
}

Error TcpServerT::UpdateSets() {
  std::unique_lock lk(mu_);
  if (!started_ || stopped_) return {};
  const uint64_t ticket = ++reopenAsked_;
  lk.unlock();
  wake();
  lk.lock();
  cv_.wait(lk, [&] { return reopenDone_ >= ticket || stopped_; });
  // A later request that was folded into this one answers for both.
  return reopenDone_ >= ticket ? reopenError_ : Error();
}

void TcpServerT::acceptLoop(int listenFd) {
  int backoffMs = 0;
  // Where the listener is: a reopen that cannot listen on the new address
  // goes back here, so a bad setting never leaves the server unreachable.
  std::string listening = opt_.listenAddress ? opt_.listenAddress() : ListenAddress("", 0);
  for (;;) {
    if (backoffMs > 0) {
      // A wait that a stop or a reopen request still cuts short.
      pollfd w{wakeFd_, POLLIN, 0};
      ::poll(&w, 1, backoffMs);
    }
    // A listener of -1 (none since a failed reopen) is ignored by poll.
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {listenFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      VLOG_ERROR("accept error", Error::Errno(errno, "poll"));
      backoffMs = kBackoffMaxMs;
      continue;
    }
    if (fds[0].revents & POLLIN) {
      uint64_t n;
      (void)!::read(wakeFd_, &n, sizeof n);
      std::unique_lock lk(mu_);
      if (stopped_) {
        lk.unlock();
        if (listenFd >= 0) ::close(listenFd);
        boundPort_.store(0);
        wg_.Done();
        return;
      }
      if (reopenAsked_ > reopenDone_) {
        const uint64_t ticket = reopenAsked_;
        lk.unlock();
        if (listenFd >= 0) ::close(listenFd);
        listenFd = -1;
        const std::string addr = opt_.listenAddress ? opt_.listenAddress() : ListenAddress("", 0);
        Error failed;
        if (Result<int> fd = ListenTcp4(addr); fd.ok()) {
          listenFd = *fd;
          listening = addr;
        } else {
          failed = fd.error();
          VLOG_ERROR(failed);
          if (Result<int> old = ListenTcp4(listening); old.ok()) {
            listenFd = *old;
          } else {
            VLOG_ERROR(old.error());
          }
        }
        boundPort_.store(BoundPortOf(listenFd));
        backoffMs = 0;
        lk.lock();
        reopenError_ = failed;
        reopenDone_ = ticket;
        lk.unlock();
        cv_.notify_all();
      }
      continue;
    }
    if (listenFd < 0 || fds[1].revents == 0) continue;

    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd >= 0) {
      backoffMs = 0;
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      spawn(fd, RemoteText(peer));
      continue;
    }
    const int err = errno;
    if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED) {
      backoffMs = 0;
      continue;
    }
    // Out of descriptors: an idle lease's base gives its own back first.
    if ((err == EMFILE || err == ENFILE) && opt_.commands.bases && opt_.commands.bases->Leases().EndOldestIdle())
      continue;
    if (backoffMs == 0) VLOG_ERROR("accept error", Error::Errno(err));
    backoffMs = backoffMs == 0 ? kBackoffMinMs : std::min(backoffMs * 2, kBackoffMaxMs);
  }
}

void TcpServerT::reaperLoop() {
  std::unique_lock lk(mu_);
  while (!stopped_) {
    lk.unlock();
    sessions_.Reap(now(), [this](int64_t key) { return disconnect(key); }, opt_.sessionTimeoutSec);
    lk.lock();
    cv_.wait_for(lk, std::chrono::seconds(opt_.sessionTimeoutSec), [&] { return stopped_; });
  }
  lk.unlock();
  wg_.Done();
}

void TcpServerT::spawn(int fd, std::string remote) {
  // Counted here, before its thread runs, so that a burst of accepts sees
  // every connection still logging in.
  if (loggingIn_.fetch_add(1) >= opt_.maxLoginConns) {
    loggingIn_.fetch_sub(1);
    VLOG_WARNING("tcp:", opt_.maxLoginConns, "connections are logging in; connection from", remote, "refused");
    ::close(fd);
    return;
  }
  const auto accepted = std::chrono::steady_clock::now();
  auto c = std::make_unique<ConnT>(fd, std::move(remote));
  c->deps = opt_.commands;
  c->deps.pool = &pool_;
  wg_.Add();
  connections_.fetch_add(1);
  ConnT* raw = c.release();
  if (!StartThread([this, raw, accepted] { serve(std::unique_ptr<ConnT>(raw), accepted); })) {
    VLOG_ERROR("tcp: no thread for the connection from", raw->Remote());
    delete raw;
    loggingIn_.fetch_sub(1);
    connections_.fetch_sub(1);
    wg_.Done();
  }
}

void TcpServerT::serve(std::unique_ptr<ConnT> c, std::chrono::steady_clock::time_point accepted) {
  std::string id;
  {
    std::lock_guard lk(comMx_);
    do id = GenSUid("q");
    while (conns_.contains(id));
    conns_.emplace(id, c.get());
    // A Dispose that shut the others down before this one was listed.
    if (stop_.load()) c->Shutdown();
  }
  ConnT* raw = c.get();
  const server::ConnectT entry = connects_.Add("tcp", "", c->Remote(), [raw] { raw->Shutdown(); });

  LoginEnv login{users_, sessions_, stop_, opt_.tryConnect ? opt_.tryConnect() : 1, opt_.loginTurn,
                 [&](std::string_view user) { connects_.SetUser(entry, user); }, accepted + opt_.loginPhase};
  const bool in = LoginPhase(*c, login);
  loggingIn_.fetch_sub(1);
  std::unique_ptr<CacheWriterT> cache;
  if (in) {
    c->ClearDeadline();
    c->SetWriteTimeout(opt_.writeTimeout);
    cache = std::make_unique<CacheWriterT>(c->BufPtr());
    c->cache = cache.get();
    CommandLoop(*c, DispatchEnv{users_, stop_});
  }

  // Tear-down. The session is kept last, once nothing of this connection
  // uses its handle tables any more: until then its uid stays live, so a
  // resume meanwhile is told the session is busy.
  c->Cancel();
  connects_.Del(entry);
  if (cache) {
    // Every block taken is stored before the tables go to the session.
    cache->Close();
    c->cache = nullptr;
  }
  if (c->LoggedIn())
    sessions_.Keep(c->sessionUid, SessionT{c->Ip(), c->user, c->BufPtr(), now()});
  connections_.fetch_sub(1);
  {
    std::lock_guard lk(comMx_);
    conns_.erase(id);
  }
  c.reset();
  wg_.Done();
}

// --- the process's TCP side ---

namespace {

struct ProcessTcp {
  std::mutex mu;
  TcpServerT* server = nullptr;  // never destroyed: threads may run until exit
  std::string version, build;
};

ProcessTcp& Proc() {
  static auto* p = new ProcessTcp();  // never destroyed: DisposeTCP may come from any thread at exit
  return *p;
}

TcpServerT* Current() {
  ProcessTcp& p = Proc();
  std::lock_guard lk(p.mu);
  return p.server;
}

}  // namespace

void StartTCP(const server::ServicesT& svc, std::string_view version, std::string_view build) {
  ProcessTcp& p = Proc();
  // The pool, like the server, is never destroyed: connection threads may
  // run until exit.
  auto* pool = new DBs(svc.bases);
  TcpServerOptions opt{.users = svc.users, .pool = *pool, .connects = svc.connects};
  opt.commands = {&svc.bases, &svc.hub, &svc.users, &svc.groups, &svc.cfg};
  CfgT& cfg = svc.cfg;
  opt.listenAddress = [&cfg] { return ListenAddress(cfg.Address(), cfg.Port()); };
  opt.tryConnect = [&cfg] { return cfg.TryConnect(); };
  opt.maxLoginConns = MaxLoginConns();
  auto* s = new TcpServerT(std::move(opt));
  if (Error e = s->Start(); !e.ok()) {
    VLOG_ERROR(e);
    server::ExitProcess(server::kExitListen);
  }
  std::lock_guard lk(p.mu);
  p.version = version;
  p.build = build;
  p.server = s;
}

void DisposeTCP() {
  if (TcpServerT* s = Current()) s->Dispose();
}

Error UpdateSets() {
  if (TcpServerT* s = Current()) return s->UpdateSets();
  return {};
}

int64_t TcpConnections() {
  TcpServerT* s = Current();
  return s ? s->Connections() : 0;
}

}  // namespace vel::tcp
