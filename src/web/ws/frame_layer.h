#pragma once
// The layer under a session's WebSocket stream. Beast reads through it
// unchanged; once the session runs, the frames Beast writes itself (pongs,
// the close) are taken as whole frames into a queue that the session's
// writer sends in order with its own frames, several in one gathered write,
// so no frame ever lands inside another.

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vel::web {

class FrameLayerT {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;

  explicit FrameLayerT(boost::beast::tcp_stream&& s) : s_(std::move(s)) {}

  executor_type get_executor() noexcept { return s_.get_executor(); }
  boost::beast::tcp_stream& next_layer() noexcept { return s_; }
  const boost::beast::tcp_stream& next_layer() const noexcept { return s_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return s_.async_read_some(b, std::forward<Token>(token));
  }

  // Queued once the writer takes over (Queue): the bytes are copied, the
  // write completes at once and the writer is kicked. Beast writes each of
  // its control frames in one call (they are far below the 64 KiB a call
  // takes), so each arrives whole.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, const Buffers& bufs) {
          if (!queued_) {
            s_.async_write_some(bufs, std::move(handler));
            return;
          }
          const size_t n = boost::asio::buffer_size(bufs);
          const size_t at = control_.size();
          control_.resize(at + n);
          boost::asio::buffer_copy(boost::asio::buffer(control_.data() + at, n), bufs);
          // Beast's frames as the server writes them: the opcode in the first byte.
          if (n > 0 && (static_cast<uint8_t>(control_[at]) & 0x0F) == 0x8) closeQueued_ = true;
          if (kick_) kick_();
          auto ex = boost::asio::get_associated_executor(handler, s_.get_executor());
          boost::asio::post(ex, [h = std::move(handler), n]() mutable { h(boost::system::error_code{}, n); });
        },
        token, b);
  }

  // From here on Beast's writes wait in the queue; kick wakes the writer
  // (called on the connection's thread).
  void Queue(std::function<void()> kick) {
    kick_ = std::move(kick);
    queued_ = true;
  }
  // The writer has ended: writes go to the socket again, and a teardown
  // that waited runs now.
  void Direct() {
    queued_ = false;
    kick_ = nullptr;
    RunTeardown();
  }

  // Beast's frames not yet written, taken by the writer.
  std::string TakeControl() { return std::exchange(control_, std::string()); }
  bool HasControl() const { return !control_.empty(); }
  // A close frame went into the queue: no data frame may follow it.
  bool CloseQueued() const { return closeQueued_; }
  // The teardown after Beast's close, once its frames are written.
  bool TeardownWaits() const { return teardown_ != nullptr; }
  void RunTeardown() {
    if (auto t = std::exchange(teardown_, nullptr)) t();
  }

  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, FrameLayerT& s, Handler&& handler) {
    auto h = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
    s.teardown_ = [&s, role, h] {
      using boost::beast::websocket::async_teardown;
      async_teardown(role, s.s_, std::move(*h));
    };
    if (!s.queued_ || s.control_.empty()) s.RunTeardown();
    else if (s.kick_) s.kick_();
  }
  friend void teardown(boost::beast::role_type role, FrameLayerT& s, boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, s.s_, ec);
  }

 private:
  boost::beast::tcp_stream s_;
  std::string control_;
  std::function<void()> kick_;
  std::function<void()> teardown_;
  bool queued_ = false, closeQueued_ = false;
};

}  // namespace vel::web
