#pragma once
// The routes of the HTTP listener, by the first segment of the clean path:
// "ws" (the WebSocket upgrade), "api" (the range queries, with a second
// segment), "info", "login" and "getConnects"; any other path names a
// static client file. Every GET reply but a redirect carries the
// cross-origin headers; every other method gets them and nothing else.

#include <utility>  // before Boost.Asio's awaitable, which needs it
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "server/process/connects.h"
#include "web/http/admission.h"
#include "web/http/login.h"
#include "web/http/range_file.h"
#include "web/ws/fair_pool.h"
#include "web/ws/session.h"
#include "web/ws/sessions_key.h"
#include "web/ws/ws_server.h"

namespace vel::web {

struct HttpSettingsT {
  std::chrono::milliseconds headerTimeout{30000};  // also between keep-alive requests
  std::chrono::milliseconds writeTimeout{10000};
  std::string version, build;  // for "info"
  std::string clientRoot;      // ends in "/"
};

// What the routes share; every reference outlives the listener.
struct HttpSideT {
  HttpSettingsT set;
  const server::ServicesT& svc;
  AdmissionT& admission;
  WsServerT& ws;
  SessionsKeyT& keys;
  LoginT& login;
  FairPoolT& workers;
  // The anonymous queries (HTTP range queries, logins) are one client.
  std::shared_ptr<FairPoolT::ClientT> anonymous;
  ByteBudgetT& budget;
};

using HttpRequestT = boost::beast::http::request<boost::beast::http::string_body>;
using TextReplyT = boost::beast::http::response<boost::beast::http::string_body>;
using FileReplyT = boost::beast::http::response<FileBody>;

// One request on its connection and the reply the route gives it: the
// text reply, or a file reply when file is set.
struct ExchangeT {
  boost::beast::tcp_stream& stream;
  HttpRequestT& req;
  const std::string& remote;
  std::shared_ptr<ConnSlotT>& slot;
  TextReplyT res;
  std::optional<FileReplyT> file;
  // Given up once res has been written (the page budget's grant of its body).
  std::shared_ptr<void> hold;
};

enum class RouteEnd {
  Reply,     // write the reply
  Upgraded,  // the connection became a WebSocket session
  Closed,    // the connection was closed
  Next,      // the reply was written: read the next request
};

boost::asio::awaitable<RouteEnd> Route(HttpSideT& side, ExchangeT& x);

}  // namespace vel::web
