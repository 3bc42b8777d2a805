/*
 * Runs one connection as a coroutine loop: ReadRequest parses a request, Route fills the exchange,
 * and WriteReply sends the result and says whether to go on. Errors come back as error codes
 * through redirect_error, so the steps after each await still run and undo what was set before it.
 * The slot is listed as evictable only during a read, and the stream's deadline is set anew for
 * each read and write and lifted in between.
 */
#include "web/http/http_conn.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "web/protocol/packet.h"

namespace vel::web {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

constexpr size_t kHeaderLimit = 16 * 1024;
// A larger body fails the read with an error that is answered with 400, as does a header past its
// limit.
constexpr size_t kBodyLimit = 1 << 20;

// The next request; nullopt when the connection ends (a bad one has had
// its 400 reply).
net::awaitable<std::optional<HttpRequestT>> ReadRequest(HttpSideT& side, beast::tcp_stream& stream,
                                                        beast::flat_buffer& buf,
                                                        const std::shared_ptr<ConnSlotT>& slot) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kBodyLimit);
  stream.expires_after(side.set.headerTimeout);
  side.admission.EnterHeaders(slot, &stream);
  error_code ec;
  // Reads the whole message, so the deadline and the slot's place in the eviction list cover the
  // body as well as the headers.
  co_await http::async_read(stream, buf, parser, net::redirect_error(net::use_awaitable, ec));
  side.admission.LeaveHeaders(*slot);
  if (ec) {
    // These errors mean that the peer left, the time ran out or the socket was closed here, as by
    // an eviction, so no reply is tried. What remains, such as a parse error, gets the 400.
    if (ec != http::error::end_of_stream && ec != beast::error::timeout && ec != net::error::eof &&
        ec != net::error::connection_reset && ec != net::error::operation_aborted) {
      http::response<http::string_body> bad{http::status::bad_request, 11};
      bad.set(http::field::content_type, "text/plain; charset=utf-8");
      bad.set(http::field::connection, "close");
      bad.body() = "400 Bad Request";
      bad.prepare_payload();
      stream.expires_after(side.set.writeTimeout);
      co_await http::async_write(stream, bad, net::redirect_error(net::use_awaitable, ec));
    }
    co_return std::nullopt;
  }
  stream.expires_never();
  co_return parser.release();
}

// The route's reply; false when the connection goes no further.
net::awaitable<bool> WriteReply(HttpSideT& side, ExchangeT& x) {
  error_code ec;
  x.stream.expires_after(side.set.writeTimeout);
  if (x.file) {
    co_await http::async_write(x.stream, *x.file, net::redirect_error(net::use_awaitable, ec));
  } else {
    x.res.prepare_payload();
    // Counted while it waits to be written: queries wait past the bound.
    const size_t held = x.res.body().size();
    // The size was taken before the write and is given back even when the write fails, so Add and
    // Sub balance. The body buffer is handed on only once the write no longer reads it.
    side.budget.Add(held);
    co_await http::async_write(x.stream, x.res, net::redirect_error(net::use_awaitable, ec));
    side.budget.Sub(held);
    GiveReplyBuffer(std::move(x.res.body()));
    x.hold.reset();
  }
  x.stream.expires_never();
  co_return !ec && x.req.keep_alive();
}

}  // namespace

std::string RemoteText(const tcp::endpoint& ep) {
  net::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  const std::string port = std::to_string(ep.port());
  if (a.is_v6()) return "[" + a.to_string() + "]:" + port;
  return a.to_string() + ":" + port;
}

net::awaitable<void> ServeHttp(HttpSideT& side, tcp::socket sock, std::shared_ptr<ConnSlotT> slot) {
  error_code ec;
  std::string remote;
  {
    const tcp::endpoint ep = sock.remote_endpoint(ec);
    remote = ec ? std::string("?") : RemoteText(ep);
  }
  beast::tcp_stream stream(std::move(sock));
  // Lives across the loop because a read may take in bytes of the next request, which the next
  // ReadRequest must find here.
  beast::flat_buffer buf;
  bool upgraded = false;
  for (;;) {
    std::optional<HttpRequestT> req = co_await ReadRequest(side, stream, buf, slot);
    if (!req) break;
    ExchangeT x{stream, *req, remote, slot, TextReplyT{http::status::ok, req->version()}, std::nullopt, nullptr};
    x.res.keep_alive(req->keep_alive());
    const RouteEnd end = co_await Route(side, x);
    if (end == RouteEnd::Upgraded) {
      upgraded = true;
      break;
    }
    if (end == RouteEnd::Closed) break;
    // Next goes back to reading without WriteReply, so nothing from x.res is sent by this loop.
    if (end == RouteEnd::Next) continue;
    if (!co_await WriteReply(side, x)) break;
  }
  // After an upgrade the connection goes on as a session, so it must not be shut down here.
  if (!upgraded) {
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ec);
    beast::get_lowest_layer(stream).socket().close(ec);
  }
}

}  // namespace vel::web
