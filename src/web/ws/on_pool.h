#pragma once
// Work that may wait (a registry's lock, the engine) run from a
// connection's coroutine on the worker threads, the coroutine resuming on
// its own I/O thread with the result.

#include <utility>  // before Boost.Asio's awaitable, which needs it
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <tuple>

#include "web/ws/fair_pool.h"

namespace vel::web {

// f(args...) runs as one job of client; its result is the awaited value.
// Not a coroutine itself: the arguments travel inside the initiation (f
// should capture references only), so nothing is copied out of the
// caller's coroutine frame.
template <class R, class F, class... Args>
auto OnPool(FairPoolT& pool, std::shared_ptr<FairPoolT::ClientT> client, F f, Args... args) {
  namespace net = boost::asio;
  return net::async_initiate<decltype(net::use_awaitable), void(R)>(
      [&pool, client = std::move(client), f](auto handler, Args... args) {
        // The pool's jobs are copyable; the handler is not.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        pool.Post(client, [h, f, in = std::make_tuple(std::move(args)...)]() mutable {
          R r = std::apply(f, in);
          auto ex = net::get_associated_executor(*h);
          net::dispatch(ex, [h, r = std::move(r)]() mutable { (*h)(std::move(r)); });
        });
      },
      net::use_awaitable, std::move(args)...);
}

}  // namespace vel::web
