#pragma once
// One HTTP connection: requests read one after another (keep-alive), each
// routed and answered in turn, until the peer closes, a request is bad, the
// reply asks to close or the connection becomes a WebSocket session.
//
// Limits: the header time-out to read a request's headers (also between
// keep-alive requests), 16 KiB of headers, 1 MiB of request body; a reply
// is counted against the process's bound of held bytes while it waits to
// be written, and written within the write time-out.

#include <utility>  // before Boost.Asio's awaitable, which needs it
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "web/http/routes.h"

namespace vel::web {

boost::asio::awaitable<void> ServeHttp(HttpSideT& side, boost::asio::ip::tcp::socket sock,
                                       std::shared_ptr<ConnSlotT> slot);

// The peer as "address:port" ("[address]:port" for IPv6; an IPv4 peer on a
// dual-stack socket as its IPv4 address).
std::string RemoteText(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace vel::web
