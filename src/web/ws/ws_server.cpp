#include "web/ws/ws_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "common/logger.h"
#include "engine/registry/bases.h"
#include "web/protocol/cors.h"
#include "web/ws/frame_gather.h"
#include "web/ws/frame_layer.h"
#include "web/ws/on_pool.h"

namespace vel::web {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Bytes of a message read at once: what a message holds is counted
// against the bounds in steps of it.
constexpr size_t kReadPiece = size_t{64} << 10;

// Bytes of a client's text a log line carries at most.
constexpr size_t kLoggedClientText = 96;

// Client text for a log line: cut before any quoted part (a parser's last
// token may be a password) and to a short prefix.
std::string ForLog(std::string_view text) {
  bool cut = false;
  for (std::string_view mark : {std::string_view("; last read"), std::string_view("'"), std::string_view("\"")}) {
    if (size_t at = text.find(mark); at != std::string_view::npos) {
      text = text.substr(0, at);
      cut = true;
    }
  }
  if (text.size() > kLoggedClientText) {
    size_t n = kLoggedClientText;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    text = text.substr(0, n);
    cut = true;
  }
  std::string out(text);
  if (cut) out += "...";
  return out;
}

std::vector<std::string> SubProtocols(std::string_view h) {
  std::vector<std::string> out;
  while (!h.empty()) {
    const size_t comma = h.find(',');
    std::string_view part = h.substr(0, comma);
    h = comma == std::string_view::npos ? std::string_view{} : h.substr(comma + 1);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (!part.empty()) out.emplace_back(part);
  }
  return out;
}

}  // namespace

struct WsServerT::ConnT : std::enable_shared_from_this<ConnT> {
  ConnT(beast::tcp_stream&& s, net::any_io_executor ex, std::string user, std::string remote, ByteBudgetT* budget)
      : ws(std::move(s)), strand(ex), wake(ex), resume(ex), deadline(ex), messageDue(ex),
        session(std::make_shared<SessionT>(std::move(user), std::move(remote), budget)) {}

  void Post(std::function<void(ConnT&)> f) {
    net::post(strand, [self = shared_from_this(), f = std::move(f)] { f(*self); });
  }
  // Every way the connection is closed wakes a paused reader, so that the
  // session ends.
  void CloseSocket() {
    error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).socket().close(ec);
    resume.cancel();
  }

  websocket::stream<FrameLayerT> ws;
  net::any_io_executor strand;
  net::steady_timer wake, resume, deadline, messageDue;
  std::shared_ptr<SessionT> session;
  std::shared_ptr<FairPoolT::ClientT> client;
  std::shared_ptr<void> slot;
  std::unique_ptr<CountHoldT> counted;
  std::string key;
  bool taken = false;
  server::ConnectT entry;
  // The writer's deadline (all on the connection's I/O thread).
  Clock::time_point writeStart{};
  bool writing = false, deadlineArmed = false, timedOut = false;
  // The message being read (on the I/O thread): its number, and whether
  // its deadline is armed.
  uint64_t message = 0;
  bool messageArmed = false;
};

net::awaitable<WsServerT::UpgradeEnd> WsServerT::Serve(beast::tcp_stream& stream,
                                                       http::request<http::string_body>& req,
                                                       const std::string& remote, std::shared_ptr<void> slot,
                                                       std::unique_ptr<CountHoldT>& counted) {
  deps_.keys.ClearUidConnect();
  auto ph = req.find(http::field::sec_websocket_protocol);
  const std::vector<std::string> protocols =
      ph == req.end() ? std::vector<std::string>{} : SubProtocols(std::string_view(ph->value().data(), ph->value().size()));
  std::optional<KeyTakeT> take;
  if (!protocols.empty()) take = deps_.keys.Take(protocols[0]);
  if (!take) {
    VLOG_ERROR(remote + " incorrect session key");
    co_return UpgradeEnd::Refused;
  }
  auto giveBack = [&] {
    if (take->Taken) deps_.keys.Release(protocols[0]);
  };
  if (!co_await userAllowed(take->Login, remote)) {
    VLOG_WARNING(remote + " session refused for its user");
    giveBack();
    co_return UpgradeEnd::Refused;
  }
  if (!websocket::is_upgrade(req)) {
    VLOG_ERROR(remote + " error upgrade:", "websocket: the client is not using the websocket protocol");
    giveBack();
    co_return UpgradeEnd::BadRequest;
  }
  net::any_io_executor ex = co_await net::this_coro::executor;
  auto c = std::make_shared<ConnT>(std::move(stream), ex, take->Login, remote, &deps_.budget);
  c->client = deps_.workers.NewClient();
  c->slot = std::move(slot);
  c->counted = std::move(counted);
  c->key = protocols[0];
  c->taken = take->Taken;
  if (!co_await accept(c, req)) co_return UpgradeEnd::Session;
  attach(c);
  net::co_spawn(ex, write(c), net::detached);
  co_await read(c);
  end(c);
  co_return UpgradeEnd::Session;
}

// The key's user as it is now: removed, disabled or at an address it may
// not use, it gets no session. The users' registry has a lock that its
// store writes hold: read off the I/O thread.
net::awaitable<bool> WsServerT::userAllowed(const std::string& login, const std::string& remote) {
  server::LoginsT& users = deps_.svc.users;
  co_return co_await OnPool<bool>(
      deps_.workers, deps_.anonymous,
      [&users](const std::string& login, const std::string& from) {
        Result<server::LoginsT::UserPtr> user = users.Get(login);
        return user && !(*user)->Disabled && server::AddressAllowed((*user)->Permission.Ip, from);
      },
      login, remote);
}

// The WebSocket handshake; false when it failed (the socket is closed).
net::awaitable<bool> WsServerT::accept(const std::shared_ptr<ConnT>& c, http::request<http::string_body>& req) {
  websocket::stream<FrameLayerT>& ws = c->ws;
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout to{};
  to.handshake_timeout = set_.handshakeTimeout;
  to.idle_timeout = websocket::stream_base::none();
  to.keep_alive_pings = false;
  ws.set_option(to);
  ws.read_message_max(set_.maxMessage);
  ws.auto_fragment(false);
  // Also on the handshake's refusals (no key, another version), which the
  // WebSocket layer writes itself.
  ws.set_option(websocket::stream_base::decorator([taken = c->taken, k = c->key](websocket::response_type& r) {
    SetCors(r);
    if (taken) r.set(http::field::sec_websocket_protocol, k);
  }));
  error_code ec;
  co_await ws.async_accept(req, net::redirect_error(net::use_awaitable, ec));
  if (!ec) co_return true;
  VLOG_ERROR(c->session->Remote() + " error upgrade:", ec.message());
  if (c->taken) deps_.keys.Release(c->key);
  c->CloseSocket();
  co_return false;
}

// The session's hooks into its connection, its entry in the connection
// list and its observer of the event hub.
void WsServerT::attach(const std::shared_ptr<ConnT>& c) {
  SessionT& s = *c->session;
  // Beast's own frames go out through the writer from here on.
  c->ws.next_layer().Queue([w = c.get()] { w->wake.cancel(); });
  std::weak_ptr<ConnT> weak = c;
  s.SetIo({[weak] {
             if (auto cc = weak.lock()) cc->Post([](ConnT& w) { w.wake.cancel(); });
           },
           [weak] {
             if (auto cc = weak.lock()) cc->Post([](ConnT& w) { w.resume.cancel(); });
           },
           [weak] {
             if (auto cc = weak.lock()) cc->Post([](ConnT& w) { w.CloseSocket(); });
           }});
  c->entry = deps_.svc.connects.Add("ws", s.User(), s.Remote(), [weak] {
    if (auto cc = weak.lock()) cc->Post([](ConnT& w) { w.CloseSocket(); });
  });
  s.SetEventKey(deps_.svc.hub.Attach([this, weak](const std::vector<EventT>& list, bool flag) {
    auto cc = weak.lock();
    if (!cc || list.empty()) return;
    if (std::shared_ptr<const std::string> frame = events_.For(list, flag, *cc->session))
      cc->session->QueueEvent(std::move(frame));
  }));
}

// The reading loop: no time limit between messages, a deadline on each
// message that does not arrive in one piece; Beast answers pings and
// closes. A message is read a piece at a time and held from its first
// byte, so that unfinished messages count against the bounds. Frames are
// only read here: the workers decode and run them.
net::awaitable<void> WsServerT::read(std::shared_ptr<ConnT> c) {
  SessionT& s = *c->session;
  websocket::stream<FrameLayerT>& ws = c->ws;
  error_code ec;
  beast::flat_buffer buf;
  bool inMessage = false;
  size_t counted = 0;  // of the message being read
  for (;;) {
    if (std::optional<Clock::time_point> until = inMessage ? s.MayReadMore() : s.MayRead()) {
      c->resume.expires_at(*until);
      co_await c->resume.async_wait(net::redirect_error(net::use_awaitable, ec));
      if (s.Ending() || !beast::get_lowest_layer(ws).socket().is_open()) break;
      continue;
    }
    if (!inMessage) {
      counted = 0;
      buf.clear();
      // A large message's buffer is not kept for the small ones after it.
      if (buf.capacity() > (size_t{1} << 20)) buf.shrink_to_fit();
    }
    co_await ws.async_read_some(buf, kReadPiece, net::redirect_error(net::use_awaitable, ec));
    if (ec) break;
    inMessage = !ws.is_message_done();
    if (buf.size() > counted) s.MessageBytes(buf.size() - counted), counted = buf.size();
    if (inMessage) {
      if (!c->messageArmed) armMessageDeadline(c);
      continue;
    }
    if (c->messageArmed) {
      ++c->message;
      c->messageArmed = false;
      c->messageDue.cancel();
    }
    std::string frame(static_cast<const char*>(buf.data().data()), buf.size());
    if (s.PushFrame(std::move(frame), ws.got_text())) deps_.workers.Post(c->client, [this, c] { drain(c); });
  }
  c->messageDue.cancel();
  s.DropMessage();
  if (ec == websocket::error::closed && ws.reason().code == websocket::close_code::going_away)
    VLOG_INFO(s.Remote() + " disconnect: " + ec.message());
  else
    VLOG_ERROR(s.Remote() + " read:" + ec.message());
}

// A message still unfinished at its deadline ends the connection.
void WsServerT::armMessageDeadline(const std::shared_ptr<ConnT>& c) {
  c->messageArmed = true;
  c->messageDue.expires_after(set_.messageTimeout);
  c->messageDue.async_wait([at = c->message, weak = std::weak_ptr<ConnT>(c)](error_code e) {
    auto cc = weak.lock();
    if (!cc || e || !cc->messageArmed || cc->message != at) return;
    VLOG_WARNING(cc->session->Remote() + " message not finished in time: session closed");
    cc->CloseSocket();
  });
}

net::awaitable<void> WsServerT::write(std::shared_ptr<ConnT> c) {
  SessionT& s = *c->session;
  FrameLayerT& layer = c->ws.next_layer();
  error_code ec;
  std::vector<FrameT> frames;
  GatherT gather;
  for (;;) {
    frames.clear();
    gather.Clear();
    gather.Own(layer.TakeControl());
    // After a close frame no data frame may go out.
    if (!layer.CloseQueued()) s.NextFrames(kGatherFrames, kGatherBytes, frames);
    if (frames.empty() && gather.Empty()) {
      if (layer.TeardownWaits()) {
        layer.RunTeardown();
        continue;
      }
      if (s.Ending()) break;
      c->wake.expires_at(net::steady_timer::time_point::max());
      co_await c->wake.async_wait(net::redirect_error(net::use_awaitable, ec));
      continue;
    }
    for (const FrameT& f : frames) gather.Frame(f.text, *f.bytes);
    c->writeStart = Clock::now();
    c->writing = true;
    if (!c->deadlineArmed) armDeadline(c, c->writeStart + set_.writeTimeout);
    co_await net::async_write(layer.next_layer(), gather.Buffers(), LargePieces{}, net::redirect_error(net::use_awaitable, ec));
    c->writing = false;
    if (ec) {
      VLOG_ERROR(s.Remote() + " write:", ec.message());
      if (c->timedOut) VLOG_ERROR("timeout pipe write error workerOut close");
      else if (ec == net::error::broken_pipe) VLOG_ERROR("broken pipe error workerOut close");
      c->CloseSocket();
      break;
    }
    s.FramesWritten(frames);
  }
  frames.clear();
  c->deadline.cancel();
  layer.Direct();
  VLOG_DEBUG("workerOut done");
}

// One timer per connection watches the write in progress; it is armed
// again only while writes go on, not for every frame.
void WsServerT::armDeadline(const std::shared_ptr<ConnT>& c, Clock::time_point at) {
  c->deadlineArmed = true;
  c->deadline.expires_at(at);
  c->deadline.async_wait([this, weak = std::weak_ptr<ConnT>(c)](error_code e) {
    auto cc = weak.lock();
    if (!cc) return;
    cc->deadlineArmed = false;
    if (e || !cc->writing) return;
    const Clock::time_point due = cc->writeStart + set_.writeTimeout;
    if (Clock::now() < due) {
      armDeadline(cc, due);
      return;
    }
    cc->timedOut = true;
    cc->CloseSocket();
  });
}

// One turn of a session on a worker: the next frames are decoded and
// registered in the order read (quick commands run at once), then the
// others run; their replies are written back together.
void WsServerT::drain(const std::shared_ptr<ConnT>& c) {
  SessionT& s = *c->session;
  const DispatchDeps deps{deps_.svc, deps_.table};
  struct Ready {
    InPacketT req;
    bool text;
    engine::CancelFlag cancel;
    uint64_t seq;
  };
  std::vector<Ready> run;
  std::optional<std::string> last;
  {
    std::lock_guard lk(s.RegisterLock());
    std::vector<InFrameT> frames = s.TakeFrames(kDrainBatch);
    size_t bytes = 0;
    for (InFrameT& f : frames) {
      bytes += f.bytes.size();
      Result<InPacketT> in = DecodeRequest(f.bytes);
      if (!in) {
        VLOG_ERROR("decode pack:", ForLog(in.error().Text()));
        continue;
      }
      last = in->Command;
      engine::CancelFlag cancel;
      uint64_t seq = 0;
      if (s.AddJob(in->Id, f.text, cancel, seq) != SessionT::AddResult::Run) continue;
      if (deps_.table.IsQuick(in->Command)) RunRequest(deps, s, *in, f.text, std::move(cancel), seq, true);
      else run.push_back(Ready{std::move(*in), f.text, std::move(cancel), seq});
    }
    frames.clear();
    s.FramesDecoded(bytes);
  }
  if (s.DrainRuns()) deps_.workers.Post(c->client, [this, c] { drain(c); });
  // The connection list shows the last command read: one update a batch.
  if (last) deps_.svc.connects.SetCommand(c->entry, *last);
  // A slow request does not hold back the replies before it.
  auto since = Clock::now();
  for (Ready& r : run) {
    RunRequest(deps, s, r.req, r.text, std::move(r.cancel), r.seq, true);
    if (const auto now = Clock::now(); now - since > std::chrono::milliseconds(1)) {
      s.Flush();
      since = now;
    }
  }
  s.Flush();
  if (s.FinishDrain()) deps_.workers.Post(c->client, [this, c] { drain(c); });
}

void WsServerT::end(std::shared_ptr<ConnT> c) {
  // Only the socket that took the key gives it back.
  if (c->taken) deps_.keys.Release(c->key);
  c->Post([](ConnT& w) { w.wake.cancel(); });
  // Reads in progress watch their request's signal: they end with the
  // session rather than run on to the web time-out.
  c->session->CloseAllJob();
  c->session->BeginEnd([this, c] {
    deps_.workers.Post(c->client, [this, c] {
      SessionT& s = *c->session;
      for (const std::string& name : s.Bases()) {
        if (Error e = deps_.svc.bases.Disconnect(name, s.EventKey())) VLOG_ERROR("base disconnect error;", e);
      }
      s.SetClosed();
      s.CloseAllJob();
      deps_.svc.hub.Detach(s.EventKey());
      deps_.svc.connects.Del(c->entry);
      c->Post([](ConnT& w) {
        w.CloseSocket();
        w.counted.reset();
      });
    });
  });
}

}  // namespace vel::web
