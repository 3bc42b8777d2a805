#pragma once
// The web server: one plain-HTTP listener (HTTP/1.1 with keep-alive) with
// the routes "ws", "api", "info", "login", "getConnects" and the static
// client files, and the WebSocket sessions of the JSON command protocol.
//
// Threads: a few I/O threads run every socket asynchronously (an idle
// session costs a few kilobytes, no thread); each connection's reads and
// writes run on the one I/O thread it was given. Requests are decoded and
// run on a pool of worker threads shared fairly: each session, and the
// anonymous queries as one, has its own queue, served round-robin, and
// holds at most a quarter of the workers at once.
//
// Limits on outside input: 30 s to read a request's headers (also between
// keep-alive requests; an upgraded socket has no read limit between
// messages, and 30 s to finish a message once begun), 16 KiB of
// headers, 1 MiB of request body, 64 MiB per WebSocket message (close
// 1009), JSON nesting 64, 64 requests of a session in progress, bytes held
// per session and across the process, a bound on open connections below
// the descriptor limit and on connections reading their headers (the
// oldest goes first), a 10 s deadline on every frame written.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "web/ws/sessions_key.h"

namespace vel {
class CfgT;
}

namespace vel::server {
struct ServicesT;
}

namespace vel::web {

inline constexpr int64_t kDefaultWebPort = 7779;

struct WebServerOptions {
  std::string listen;    // "host:port"; an empty host listens on every interface
  std::string mainPath;  // ends in "/"; client files lie below its "client/"
  std::string version, build;
  int ioThreads = 0;      // 0: one per processor
  int workerThreads = 0;  // 0: one per processor, at least 2
  // Also kept below the descriptor limit, with room for bases and logs.
  size_t maxConnections = 30000;
  // Bytes of requests not yet decoded and replies not yet written, across
  // the process; past it readers and HTTP queries wait.
  size_t maxHeldBytes = size_t{256} << 20;
  std::chrono::milliseconds headerTimeout{30000};
  std::chrono::milliseconds writeTimeout{10000};
  size_t maxMessage = size_t{64} << 20;
  // A WebSocket message must end within it of its first bytes.
  std::chrono::milliseconds messageTimeout{30000};
};

class WebServerT {
 public:
  // svc: what the commands work on; it outlives the server.
  WebServerT(const server::ServicesT& svc, WebServerOptions opt);
  // Stops first.
  ~WebServerT();
  WebServerT(const WebServerT&) = delete;
  WebServerT& operator=(const WebServerT&) = delete;

  // Opens the listener and starts the threads; the listen error when it
  // cannot be opened (nothing runs then). Once only.
  Error Start();
  // Closes the listener and every connection and joins the threads. The
  // process itself never stops its web server; tests do.
  void Stop();

  int BoundPort() const;
  SessionsKeyT& Keys();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The configuration's listen text: the web address, else the main address,
// then ":" and the web port (7779 for 0).
std::string WebListenText(const CfgT& cfg);

// Start-up: when web_client_api.enable is set, raises the open-file limit
// to its hard limit (logged), logs "http server start: " and the listen
// text and starts the process's web server. A listener that cannot be
// opened is logged on the ERROR logger and the server goes on without the
// web interface. Its commands work on svc, which lives until the process
// ends. Returns at once.
void StartWeb(const server::ServicesT& svc, std::string_view version, std::string_view build);
// The stop: closes the process's web listener and connections and waits
// for the commands in progress, so no web command reaches the runs and
// bases the stop ends next. Nothing when none was started.
void StopWeb();

}  // namespace vel::web
