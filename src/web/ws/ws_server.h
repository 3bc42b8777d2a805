#pragma once
// The WebSocket sessions of the JSON command protocol: the upgrade of an
// HTTP request on the route "ws" under a login session key, and each
// session's connection, its reader, its writer and its end.
//
// Threads: a connection's reads, writes and timers run on the one I/O
// thread its socket was given; its frames are decoded and its requests run
// on the worker pool, the session as one client of it.

#include <atomic>
#include <utility>  // before Boost.Asio's awaitable, which needs it
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "server/process/connects.h"
#include "web/commands/command_table.h"
#include "web/ws/event_frames.h"
#include "web/ws/fair_pool.h"
#include "web/ws/run_request.h"
#include "web/ws/session.h"
#include "web/ws/sessions_key.h"

namespace vel::web {

// Holds a count up for as long as it lives.
class CountHoldT {
 public:
  explicit CountHoldT(std::atomic<int64_t>& n) : n_(n) { ++n_; }
  ~CountHoldT() { --n_; }
  CountHoldT(const CountHoldT&) = delete;
  CountHoldT& operator=(const CountHoldT&) = delete;

 private:
  std::atomic<int64_t>& n_;
};

struct WsSettingsT {
  std::chrono::milliseconds handshakeTimeout{30000};
  // Every gathered write of a session must end within it, or the
  // connection is closed.
  std::chrono::milliseconds writeTimeout{10000};
  size_t maxMessage = size_t{64} << 20;  // close 1009 past it
  // A message must end within it of its first bytes, or the connection is
  // closed.
  std::chrono::milliseconds messageTimeout{30000};
};

// What the sessions share; every reference outlives the server.
struct WsDepsT {
  const server::ServicesT& svc;
  const CommandTableT& table;
  SessionsKeyT& keys;
  FairPoolT& workers;
  // The anonymous client of the pool (the user check of an upgrade).
  std::shared_ptr<FairPoolT::ClientT> anonymous;
  ByteBudgetT& budget;
};

class WsServerT {
 public:
  WsServerT(WsSettingsT set, WsDepsT deps) : set_(set), deps_(std::move(deps)), events_(deps_.svc.hub) {}
  WsServerT(const WsServerT&) = delete;
  WsServerT& operator=(const WsServerT&) = delete;

  enum class UpgradeEnd {
    Session,     // the connection became a session (ended by now, or ends on its own)
    Refused,     // status 200 with an empty body
    BadRequest,  // no upgrade at all: status 400
  };
  // The route "ws": the first subprotocol must be a login session key whose
  // user exists, is enabled and may use the peer's address. A session
  // keeps slot and counted (the route's count) until it ends; a refusal
  // leaves both to the caller, which answers the request.
  boost::asio::awaitable<UpgradeEnd> Serve(boost::beast::tcp_stream& stream,
                                           boost::beast::http::request<boost::beast::http::string_body>& req,
                                           const std::string& remote, std::shared_ptr<void> slot,
                                           std::unique_ptr<CountHoldT>& counted);

 private:
  struct ConnT;
  boost::asio::awaitable<bool> userAllowed(const std::string& login, const std::string& remote);
  boost::asio::awaitable<bool> accept(const std::shared_ptr<ConnT>& c,
                                      boost::beast::http::request<boost::beast::http::string_body>& req);
  void attach(const std::shared_ptr<ConnT>& c);
  boost::asio::awaitable<void> read(std::shared_ptr<ConnT> c);
  void armMessageDeadline(const std::shared_ptr<ConnT>& c);
  boost::asio::awaitable<void> write(std::shared_ptr<ConnT> c);
  void armDeadline(const std::shared_ptr<ConnT>& c, std::chrono::steady_clock::time_point at);
  void drain(const std::shared_ptr<ConnT>& c);
  void end(std::shared_ptr<ConnT> c);

  const WsSettingsT set_;
  const WsDepsT deps_;
  EventFramesT events_;
};

}  // namespace vel::web
