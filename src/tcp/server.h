#pragma once
// The TCP server: one IPv4 listener, an accept loop that serves every
// connection on a thread of its own (login phase, then command phase) and
// listens again on request, the sessions kept after a logged-in connection
// ended with their reaper, and the orderly stop.
//
// Threads: the accept loop owns the listener (it alone closes it and
// listens again); each connection's thread owns its socket and closes it;
// other threads only wake them (an eventfd for the accept loop, shutdown()
// for sockets).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "server/process/connects.h"
#include "server/process/services.h"
#include "server/users/users.h"
#include "tcp/conn/conn.h"
#include "tcp/conn/pool.h"
#include "tcp/conn/sessions.h"

namespace vel::tcp {

inline constexpr int64_t kDefaultPort = 7777;
inline constexpr int64_t kDefaultMaxLoginConns = 1000;

// Connections the process's server lets be in the login phase at once: the
// environment setting VELMAR_TCP_MAX_LOGINS (a decimal count),
// kDefaultMaxLoginConns when unset or invalid.
int64_t MaxLoginConns();

// "address:port" as the listener is given it; a port of 0 is 7777.
std::string ListenAddress(std::string_view address, int64_t port);

// Resolves "address:port" as an IPv4 TCP address (an empty address is every
// local address) and listens on it with SO_REUSEADDR; the socket is
// non-blocking and close-on-exec, and the caller owns it. The error names
// the address.
Result<int> ListenTcp4(std::string_view addressPort);

struct TcpServerOptions {
  // The login registry, the pool of opened bases and the list of client
  // connections; they outlive the server.
  server::LoginsT& users;
  DBs& pool;
  server::Con& connects;
  // The listen address, read at the start and at every reopen request.
  std::function<std::string()> listenAddress = {};
  // The login-attempt budget of a new connection.
  std::function<int64_t()> tryConnect = {};
  // What each connection's commands work on (its pool is the one above).
  CommandDeps commands = {};
  std::chrono::steady_clock::duration loginTurn = std::chrono::seconds(5);
  // The whole login phase, from the accept: a client that never logs in is
  // let go after it, however it spends its turns.
  std::chrono::steady_clock::duration loginPhase = std::chrono::seconds(30);
  // Connections in the login phase at once; one more is closed at its accept.
  int64_t maxLoginConns = kDefaultMaxLoginConns;
  // How long a reply of the command phase may wait for the client to take
  // any byte (ConnT::SetWriteTimeout).
  std::chrono::steady_clock::duration writeTimeout = std::chrono::seconds(60);
  int64_t sessionTimeoutSec = kSessionTimeoutSec;
  // Wall clock in seconds since 1970; null: the system clock.
  std::function<int64_t()> nowSec = {};
};

class TcpServerT {
 public:
  explicit TcpServerT(TcpServerOptions opt);
  // Disposes, then releases the sessions still kept.
  ~TcpServerT();
  TcpServerT(const TcpServerT&) = delete;
  TcpServerT& operator=(const TcpServerT&) = delete;

  // Logs "tcp server start: " and the address, listens, empties the pool
  // and starts the accept loop and the session reaper. The listen error
  // when the listener cannot be opened; nothing is started then. Once only.
  Error Start();
  // Stops: the accept loop ends and closes its listener, every connection
  // is shut down, and it returns once every connection's thread has kept
  // its session and torn down. Safe to call more than once.
  void Dispose();
  // The reopen request: the accept loop closes its listener and listens on
  // the address read anew. When that address cannot be listened on, the
  // loop listens on its old address again and the listen error comes back
  // (logged; without any listener only if the old address fails too).
  // Returns once the loop has done so, at once before Start or after
  // Dispose.
  Error UpdateSets();

  // The port the current listener is bound to; 0 while there is none.
  int BoundPort() const { return boundPort_.load(); }
  // Connections whose threads are running.
  int64_t Connections() const { return connections_.load(); }
  // Connections accepted and not logged in yet.
  int64_t LoggingIn() const { return loggingIn_.load(); }
  SessionsT& Sessions() { return sessions_; }

 private:
  class WaitGroup {
   public:
    void Add() {
      std::lock_guard lk(mu_);
      ++n_;
    }
    void Done() {
      std::lock_guard lk(mu_);
      if (--n_ == 0) cv_.notify_all();
    }
    void Wait() {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return n_ == 0; });
    }

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    int64_t n_ = 0;
  };

  void acceptLoop(int listenFd);
  void reaperLoop();
  void spawn(int fd, std::string remote);
  void serve(std::unique_ptr<ConnT> c, std::chrono::steady_clock::time_point accepted);
  void wake();
  int64_t now() const;
  Error disconnect(int64_t key);

  TcpServerOptions opt_;
  server::LoginsT& users_;
  DBs& pool_;
  server::Con& connects_;
  SessionsT sessions_;

  std::mutex mu_;  // started_, stopped_, the reopen tickets
  std::condition_variable cv_;
  bool started_ = false;
  bool stopped_ = false;
  uint64_t reopenAsked_ = 0, reopenDone_ = 0;
  Error reopenError_;  // of the reopen reopenDone_ names
  std::atomic<bool> stop_{false};
  int wakeFd_ = -1;
  std::atomic<int> boundPort_{0};
  std::atomic<int64_t> connections_{0};
  std::atomic<int64_t> loggingIn_{0};

  std::mutex comMx_;  // connections
  std::map<std::string, ConnT*, std::less<>> conns_;
  WaitGroup wg_;
};

// --- the process's TCP side ---

// Starts the TCP server on the configuration's address, port and login
// budget, its commands over svc (which outlives the server); logs the
// error and ends the process with status 3 when the listener cannot be
// opened. The version and build are kept, sent nowhere.
void StartTCP(const server::ServicesT& svc, std::string_view version, std::string_view build);
// Stops the process's TCP server (nothing before StartTCP).
void DisposeTCP();
// The reopen request of the process's TCP server (nothing before StartTCP
// or after DisposeTCP): the listen error when the new address cannot be
// listened on, the server then listening on its old one.
Error UpdateSets();
// Connections of the process's TCP server being served now.
int64_t TcpConnections();

}  // namespace vel::tcp
