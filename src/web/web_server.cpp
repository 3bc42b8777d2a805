#include "web/web_server.h"

#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <list>
#include <thread>
#include <vector>

#include "common/config.h"
#include "common/errors.h"
#include "common/event_hub.h"
#include "common/logger.h"
#include "engine/registry/bases.h"
#include "server/process/connects.h"
#include "server/users/challenge_keys.h"
#include "server/users/users.h"
#include "web/dispatch.h"
#include "web/frame_layer.h"
#include "web/http_text.h"
#include "web/login.h"
#include "web/props.h"
#include "web/range_queries.h"
#include "web/routes.h"
#include "web/session.h"
#include "web/static_files.h"

namespace vel::web {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kHeaderLimit = 16 * 1024;
constexpr size_t kBodyLimit = 1 << 20;

constexpr const char* kAllowOrigin = "*";
constexpr const char* kAllowMethods = "POST, GET, OPTIONS, PUT, DELETE";
constexpr const char* kAllowHeaders =
    "Accept, Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization";
constexpr const char* kPlainText = "text/plain; charset=utf-8";
// Connections reading their headers, at most, and from one address.
constexpr size_t kMaxInHeaders = 1024;
constexpr size_t kMaxInHeadersPerAddress = kMaxInHeaders / 2;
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

// Room for web connections below the descriptor limit: the rest stays for
// bases, logs, TCP clients and files served.
size_t DescriptorRoom() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  const size_t lim = static_cast<size_t>(rl.rlim_cur);
  const size_t spare = std::max<size_t>(256, lim / 4);
  return lim > spare ? lim - spare : 1;
}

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

beast::string_view Bsv(std::string_view s) { return {s.data(), s.size()}; }

// A file opened for one byte range, for Beast's file body: size() is the
// range's length and reads go through pread from the range's start.
class RangeFile {
 public:
  RangeFile() = default;
  ~RangeFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  RangeFile(RangeFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), first_(o.first_), len_(o.len_), pos_(o.pos_) {}
  RangeFile& operator=(RangeFile&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
      first_ = o.first_, len_ = o.len_, pos_ = o.pos_;
    }
    return *this;
  }

  bool OpenRange(const std::string& path, uint64_t first, uint64_t len) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    first_ = first, len_ = len, pos_ = 0;
    return fd_ >= 0;
  }

  bool is_open() const { return fd_ >= 0; }
  void close(error_code& ec) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ec = {};
  }
  void open(const char*, beast::file_mode, error_code& ec) { ec = make_error_code(boost::system::errc::not_supported); }
  uint64_t size(error_code& ec) const {
    ec = {};
    return len_;
  }
  uint64_t pos(error_code& ec) const {
    ec = {};
    return pos_;
  }
  void seek(uint64_t at, error_code& ec) {
    pos_ = std::min(at, len_);
    ec = {};
  }
  size_t read(void* buf, size_t n, error_code& ec) {
    ec = {};
    const uint64_t want = std::min<uint64_t>(n, len_ - pos_);
    if (want == 0) return 0;
    for (;;) {
      const ssize_t got = ::pread(fd_, buf, want, static_cast<off_t>(first_ + pos_));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        ec = error_code(errno, boost::system::system_category());
        return 0;
      }
      pos_ += static_cast<uint64_t>(got);
      return static_cast<size_t>(got);
    }
  }
  size_t write(const void*, size_t, error_code& ec) {
    ec = make_error_code(boost::system::errc::not_supported);
    return 0;
  }

 private:
  int fd_ = -1;
  uint64_t first_ = 0, len_ = 0, pos_ = 0;
};
using FileBody = http::basic_file_body<RangeFile>;

template <class Body>
void Cors(http::response<Body>& r) {
  r.set("Access-Control-Allow-Origin", kAllowOrigin);
  r.set("Access-Control-Allow-Methods", kAllowMethods);
  r.set("Access-Control-Allow-Headers", kAllowHeaders);
}

std::string RemoteText(const tcp::endpoint& ep) {
  net::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  const std::string port = std::to_string(ep.port());
  if (a.is_v6()) return "[" + a.to_string() + "]:" + port;
  return a.to_string() + ":" + port;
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

std::optional<int64_t> IntegerOf(const Value& v) {
  std::optional<int64_t> out;
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_integral_v<X> && !std::is_same_v<X, bool>) {
          if (std::in_range<int64_t>(x)) out = static_cast<int64_t>(x);
        }
      },
      v.storage());
  return out;
}

// Frames a writer sends at once, and their bytes past the first frame.
constexpr size_t kGatherFrames = 64;
constexpr size_t kGatherBytes = size_t{8} << 20;
// Payloads up to this size are copied beside their heads (one buffer for
// many small replies); larger ones are written from where they lie.
constexpr size_t kGatherCopy = 2048;

// One gathered write of whole frames: Beast's queued frames first, then
// each frame's head (final, unmasked, as a server sends) and its payload.
class GatherT {
 public:
  void Clear() {
    own_.clear();
    parts_.clear();
    bufs_.clear();
  }
  bool Empty() const { return parts_.empty(); }
  void Own(std::string_view bytes) {
    if (bytes.empty()) return;
    const size_t at = own_.size();
    own_.append(bytes);
    ownPart(at);
  }
  void Frame(bool text, const std::string& payload) {
    const size_t at = own_.size();
    own_.push_back(static_cast<char>(0x80 | (text ? 0x1 : 0x2)));
    const uint64_t n = payload.size();
    if (n < 126) {
      own_.push_back(static_cast<char>(n));
    } else if (n <= 0xFFFF) {
      own_.push_back(static_cast<char>(126));
      for (int i = 1; i >= 0; --i) own_.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    } else {
      own_.push_back(static_cast<char>(127));
      for (int i = 7; i >= 0; --i) own_.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    }
    if (n <= kGatherCopy) {
      own_.append(payload);
      ownPart(at);
      return;
    }
    ownPart(at);
    parts_.push_back(PartT{&payload, 0, payload.size()});
  }
  // Valid until the next change.
  const std::vector<net::const_buffer>& Buffers() {
    bufs_.clear();
    for (const PartT& p : parts_)
      bufs_.emplace_back((p.ext ? p.ext->data() : own_.data()) + p.at, p.len);
    return bufs_;
  }

 private:
  struct PartT {
    const std::string* ext;  // null: in own_
    size_t at, len;
  };
  void ownPart(size_t at) {
    if (!parts_.empty() && !parts_.back().ext) parts_.back().len += own_.size() - at;
    else parts_.push_back(PartT{nullptr, at, own_.size() - at});
  }

  std::string own_;
  std::vector<PartT> parts_;
  std::vector<net::const_buffer> bufs_;
};

}  // namespace

// ---------------------------------------------------------------------------

struct WebServerT::Impl {
  explicit Impl(WebServerOptions o)
      : opt(std::move(o)),
        users(opt.users ? *opt.users : server::Users),
        connects(opt.connects ? *opt.connects : server::Connects),
        hub(opt.hub ? *opt.hub : Event()),
        table(opt.commands ? *opt.commands : Commands()),
        iocs(MakeIocs(IoThreads(opt))),
        workers(static_cast<size_t>(WorkerThreads(opt)), PerClient(static_cast<size_t>(WorkerThreads(opt)))),
        anonymous(workers.NewClient()),
        budget(opt.maxHeldBytes),
        acceptor(iocs[0]->get_executor()),
        login(users, keys, challenges),
        deps{users, hub, table},
        clientRoot(opt.mainPath + "client/") {}

  static int IoThreads(const WebServerOptions& o) {
    return o.ioThreads > 0 ? o.ioThreads : std::max(1u, std::thread::hardware_concurrency());
  }
  // One context per I/O thread, each run by that thread alone: a
  // connection lives on one of them, so its handlers need no strand and no
  // thread is woken to run another's work.
  static std::vector<std::unique_ptr<net::io_context>> MakeIocs(int n) {
    std::vector<std::unique_ptr<net::io_context>> v;
    for (int i = 0; i < n; ++i) v.push_back(std::make_unique<net::io_context>(1));
    return v;
  }
  net::io_context& NextIoc() { return *iocs[next.fetch_add(1, std::memory_order_relaxed) % iocs.size()]; }

  static int WorkerThreads(const WebServerOptions& o) {
    return o.workerThreads > 0 ? o.workerThreads : std::max(2u, std::thread::hardware_concurrency());
  }
  // One client may hold a quarter of the workers (at least one), so the
  // others always find free ones.
  static size_t PerClient(size_t threads) { return std::max<size_t>(1, threads / 4); }

  struct WsConn;
  struct ConnSlotT;

  std::shared_ptr<ConnSlotT> Admit(const std::string& address, const net::any_io_executor& ex);
  void EnterHeaders(const std::shared_ptr<ConnSlotT>& slot, beast::tcp_stream* stream);
  void LeaveHeaders(ConnSlotT& slot);
  void EvictLocked(ConnSlotT& slot);
  net::awaitable<void> WaitForBudget();
  void Drain(const std::shared_ptr<WsConn>& c);

  net::awaitable<void> Accept();
  net::awaitable<void> ServeHttp(tcp::socket sock, std::shared_ptr<ConnSlotT> slot);
  net::awaitable<bool> ServeWs(beast::tcp_stream& stream, http::request<http::string_body>& req,
                               const std::string& remote, std::shared_ptr<ConnSlotT>& slot);
  net::awaitable<void> Writer(std::shared_ptr<WsConn> c);
  void ArmDeadline(const std::shared_ptr<WsConn>& c, std::chrono::steady_clock::time_point at);
  void EndSession(std::shared_ptr<WsConn> c);
  std::shared_ptr<const std::string> SharedEvents(const std::vector<EventT>& list);

  WebServerOptions opt;
  server::LoginsT& users;
  server::Con& connects;
  EventSystemT& hub;
  const CommandTableT& table;
  std::vector<std::unique_ptr<net::io_context>> iocs;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  std::atomic<size_t> next{0};
  FairPoolT workers;
  // The anonymous queries (HTTP range queries, logins) are one client.
  std::shared_ptr<FairPoolT::ClientT> anonymous;
  ByteBudgetT budget;
  tcp::acceptor acceptor;
  SessionsKeyT keys;
  server::ChallengeKeysT challenges;
  LoginT login;
  DispatchDeps deps;
  const std::string clientRoot;
  std::vector<std::thread> threads;
  std::atomic<size_t> open{0};
  // Connections reading a request's headers, oldest first.
  std::mutex headersMu;
  std::list<std::shared_ptr<ConnSlotT>> inHeaders;
  std::map<std::string, size_t, std::less<>> inHeadersFrom;
  std::atomic<int> port{0};
  bool started = false, stopped = false;

  // One encoding of an event list shared by every session it goes to; the
  // hub calls the observers of one list one after another under its lock.
  std::mutex cacheMu;
  uint64_t cacheNumber = 0;
  std::shared_ptr<const std::string> cacheFrame;
};

// An accepted connection's place in the count of open connections (and,
// while it reads a request's headers, in the list of such): the count drops
// once, when the last owner (the HTTP loop, then its session) lets go.
struct WebServerT::Impl::ConnSlotT {
  ConnSlotT(Impl& i, std::string a, net::any_io_executor e) : impl(i), address(std::move(a)), ex(std::move(e)) {
    ++impl.open;
  }
  ~ConnSlotT() { --impl.open; }
  ConnSlotT(const ConnSlotT&) = delete;
  ConnSlotT& operator=(const ConnSlotT&) = delete;

  Impl& impl;
  const std::string address;
  const net::any_io_executor ex;
  // Under headersMu.
  bool listed = false;
  std::list<std::shared_ptr<ConnSlotT>>::iterator at;
  // The stream while it reads headers (only on the connection's thread).
  beast::tcp_stream* reading = nullptr;
};

struct WebServerT::Impl::WsConn : std::enable_shared_from_this<WsConn> {
  WsConn(beast::tcp_stream&& s, net::any_io_executor ex, std::string user, std::string remote, ByteBudgetT* budget)
      : ws(std::move(s)), strand(ex), wake(ex), resume(ex), deadline(ex),
        session(std::make_shared<SessionT>(std::move(user), std::move(remote), budget)) {}

  void Post(std::function<void(WsConn&)> f) {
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
  net::steady_timer wake, resume, deadline;
  std::shared_ptr<SessionT> session;
  std::shared_ptr<FairPoolT::ClientT> client;
  std::shared_ptr<ConnSlotT> slot;
  std::unique_ptr<CountHoldT> counted;
  std::string key;
  bool taken = false;
  server::ConnectT entry;
  // The writer's deadline (all on the connection's I/O thread).
  std::chrono::steady_clock::time_point writeStart{};
  bool writing = false, deadlineArmed = false, timedOut = false;
};

std::shared_ptr<const std::string> WebServerT::Impl::SharedEvents(const std::vector<EventT>& list) {
  const uint64_t n = hub.DeliveryNumber();
  std::lock_guard lk(cacheMu);
  if (cacheFrame && cacheNumber == n) return cacheFrame;
  JsonWriter w;
  w.BeginArray();
  for (const EventT& e : list) WriteJson(w, e);
  w.EndArray();
  if (w.error()) {
    VLOG_ERROR(w.error());
    return nullptr;
  }
  cacheNumber = n;
  cacheFrame = std::make_shared<const std::string>(w.Take());
  return cacheFrame;
}

net::awaitable<void> WebServerT::Impl::Accept() {
  for (;;) {
    error_code ec;
    tcp::socket sock(NextIoc());
    co_await acceptor.async_accept(sock, net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
      VLOG_ERROR("http accept:", ec.message());
      // Out of descriptors: give the others a moment before trying again.
      net::steady_timer t(co_await net::this_coro::executor, std::chrono::milliseconds(50));
      co_await t.async_wait(net::redirect_error(net::use_awaitable, ec));
      continue;
    }
    std::string address;
    {
      const tcp::endpoint ep = sock.remote_endpoint(ec);
      if (!ec) address = RemoteText(ep).substr(0, RemoteText(ep).rfind(':'));
    }
    net::any_io_executor ex = sock.get_executor();
    std::shared_ptr<ConnSlotT> slot = Admit(address, ex);
    if (!slot) {
      sock.close(ec);
      continue;
    }
    // Replies are small and written one frame at a time: no waiting for
    // the peer's acknowledgement before each.
    sock.set_option(tcp::no_delay(true), ec);
    net::co_spawn(ex, ServeHttp(std::move(sock), std::move(slot)), net::detached);
  }
}

// A new connection gets in while the descriptors allow: past a bound on
// connections still reading their headers (from its address, or from all),
// or when no room is left, the oldest of them is closed to make room, so a
// flood of half-sent requests never keeps a client out.
std::shared_ptr<WebServerT::Impl::ConnSlotT> WebServerT::Impl::Admit(const std::string& address,
                                                                      const net::any_io_executor& ex) {
  const size_t room = std::min(opt.maxConnections, DescriptorRoom());
  const size_t headerCap = std::max<size_t>(1, std::min(kMaxInHeaders, room / 2));
  const size_t perAddress = std::max<size_t>(1, std::min(kMaxInHeadersPerAddress, headerCap / 2 + 1));
  std::lock_guard lk(headersMu);
  auto from = inHeadersFrom.find(address);
  if (from != inHeadersFrom.end() && from->second >= perAddress) {
    for (auto& s : inHeaders)
      if (s->address == address) {
        EvictLocked(*s);
        break;
      }
  } else if (inHeaders.size() >= headerCap || (open.load() >= room && !inHeaders.empty())) {
    EvictLocked(*inHeaders.front());
  } else if (open.load() >= room) {
    return nullptr;
  }
  return std::make_shared<ConnSlotT>(*this, address, ex);
}

void WebServerT::Impl::EvictLocked(ConnSlotT& slot) {
  std::shared_ptr<ConnSlotT> s = *slot.at;
  inHeaders.erase(slot.at);
  slot.listed = false;
  if (auto it = inHeadersFrom.find(slot.address); it != inHeadersFrom.end() && --it->second == 0)
    inHeadersFrom.erase(it);
  net::post(slot.ex, [weak = std::weak_ptr<ConnSlotT>(s)] {
    auto s = weak.lock();
    if (!s || !s->reading) return;
    error_code ec;
    s->reading->socket().close(ec);
  });
}

void WebServerT::Impl::EnterHeaders(const std::shared_ptr<ConnSlotT>& slot, beast::tcp_stream* stream) {
  slot->reading = stream;
  std::lock_guard lk(headersMu);
  slot->at = inHeaders.insert(inHeaders.end(), slot);
  slot->listed = true;
  ++inHeadersFrom[slot->address];
}

void WebServerT::Impl::LeaveHeaders(ConnSlotT& slot) {
  slot.reading = nullptr;
  std::lock_guard lk(headersMu);
  if (!slot.listed) return;
  inHeaders.erase(slot.at);
  slot.listed = false;
  if (auto it = inHeadersFrom.find(slot.address); it != inHeadersFrom.end() && --it->second == 0)
    inHeadersFrom.erase(it);
}

// While the process holds its bound of reply and request bytes, an HTTP
// query waits before it runs.
net::awaitable<void> WebServerT::Impl::WaitForBudget() {
  while (budget.Spent()) {
    auto ex = co_await net::this_coro::executor;
    auto timer = std::make_shared<net::steady_timer>(ex, net::steady_timer::time_point::max());
    budget.WhenBelow([ex, weak = std::weak_ptr<net::steady_timer>(timer)] {
      net::post(ex, [weak] {
        if (auto t = weak.lock()) t->cancel();
      });
    });
    error_code ec;
    co_await timer->async_wait(net::redirect_error(net::use_awaitable, ec));
  }
}

net::awaitable<void> WebServerT::Impl::ServeHttp(tcp::socket sock, std::shared_ptr<ConnSlotT> slot) {
  error_code ec;
  std::string remote;
  {
    const tcp::endpoint ep = sock.remote_endpoint(ec);
    remote = ec ? std::string("?") : RemoteText(ep);
  }
  beast::tcp_stream stream(std::move(sock));
  beast::flat_buffer buf;
  bool upgraded = false;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    stream.expires_after(opt.headerTimeout);
    EnterHeaders(slot, &stream);
    co_await http::async_read(stream, buf, parser, net::redirect_error(net::use_awaitable, ec));
    LeaveHeaders(*slot);
    if (ec) {
      if (ec != http::error::end_of_stream && ec != beast::error::timeout && ec != net::error::eof &&
          ec != net::error::connection_reset && ec != net::error::operation_aborted) {
        http::response<http::string_body> bad{http::status::bad_request, 11};
        bad.set(http::field::content_type, kPlainText);
        bad.set(http::field::connection, "close");
        bad.body() = "400 Bad Request";
        bad.prepare_payload();
        stream.expires_after(opt.writeTimeout);
        co_await http::async_write(stream, bad, net::redirect_error(net::use_awaitable, ec));
      }
      break;
    }
    stream.expires_never();
    http::request<http::string_body> req = parser.release();
    const bool keep = req.keep_alive();
    const unsigned version = req.version();

    const std::string_view target(req.target().data(), req.target().size());
    const size_t qmark = target.find('?');
    const std::string_view rawPath = target.substr(0, qmark);
    const std::string_view rawQuery = qmark == std::string_view::npos ? std::string_view{} : target.substr(qmark + 1);

    http::response<http::string_body> res{http::status::ok, version};
    res.keep_alive(keep);
    std::optional<http::response<FileBody>> fileRes;

    std::optional<std::string> path = PercentDecode(rawPath, false);
    if (path && path->empty()) *path = "/";
    const std::string clean = path ? CleanUrlPath(*path) : std::string();
    if (path && clean != *path) {
      // Only clean paths reach the routes, so no segment is "." or "..".
      res.result(http::status::moved_permanently);
      std::string loc = PathEscape(clean);
      if (!rawQuery.empty()) loc += "?" + std::string(rawQuery);
      res.set(http::field::location, loc);
      res.set(http::field::content_type, "text/html; charset=utf-8");
      res.body() = "<a href=\"" + loc + "\">Moved Permanently</a>.\n\n";
    } else {
      Cors(res);
      const std::vector<std::string> segs = PathSegments(clean);
      const std::string& first = segs[0];
      if (req.method() != http::verb::get) {
        // Every other method gets the cross-origin headers and nothing else.
      } else if (!path) {
        res.result(http::status::not_found);
        res.set(http::field::content_type, kPlainText);
        res.body() = "404 page not found\n";
      } else if (first == "ws") {
        upgraded = co_await ServeWs(stream, req, remote, slot);
        if (upgraded) break;
        if (beast::get_lowest_layer(stream).socket().is_open() == false) break;
        continue;
      } else if (first == "api" && segs.size() >= 2) {
        keys.ClearUidConnect();
        co_await WaitForBudget();
        // Engine work may wait (locks, the web time-out): off the I/O thread.
        ApiReplyT r = co_await net::async_initiate<decltype(net::use_awaitable), void(ApiReplyT)>(
            [this](auto handler, std::string name, QueryMap q, std::string from) {
              // The pool's jobs are copyable; the handler is not.
              auto h = std::make_shared<decltype(handler)>(std::move(handler));
              workers.Post(anonymous, [h, name = std::move(name), q = std::move(q), from = std::move(from)]() mutable {
                ApiReplyT reply = RunApiQuery(name, q, from);
                auto ex = net::get_associated_executor(*h);
                net::dispatch(ex, [h, reply = std::move(reply)]() mutable { (*h)(std::move(reply)); });
              });
            },
            net::use_awaitable, segs[1], ParseQuery(rawQuery), remote);
        if (r.json) res.set(http::field::content_type, "application/json");
        else if (!r.body.empty()) res.set(http::field::content_type, kPlainText);
        res.body() = std::move(r.body);
      } else if (first == "info") {
        keys.ClearUidConnect();
        res.body() = InfoBody(opt.version, opt.build);
        res.set(http::field::content_type, kPlainText);
      } else if (first == "login") {
        const auto q = ParseQuery(rawQuery);
        LoginQueryT lq;
        auto firstOf = [&](std::string_view k) -> std::optional<std::string> {
          auto it = q.find(k);
          if (it == q.end() || it->second.empty()) return std::nullopt;
          return it->second.front();
        };
        lq.login = firstOf("login"), lq.pass = firstOf("pass"), lq.token = firstOf("token");
        // The users' registry has a lock: off the I/O thread.
        LoginReplyT r = co_await net::async_initiate<decltype(net::use_awaitable), void(LoginReplyT)>(
            [this](auto handler, LoginQueryT lq, std::string from) {
              auto h = std::make_shared<decltype(handler)>(std::move(handler));
              workers.Post(anonymous, [this, h, lq = std::move(lq), from = std::move(from)]() mutable {
                LoginReplyT reply = login.Authorize(lq, from);
                auto ex = net::get_associated_executor(*h);
                net::dispatch(ex, [h, reply = std::move(reply)]() mutable { (*h)(std::move(reply)); });
              });
            },
            net::use_awaitable, std::move(lq), remote);
        if (!r.sessionUid.empty()) res.set("Session-Uid", r.sessionUid);
        res.set(http::field::content_type, kPlainText);
        res.body() = std::move(r.body);
      } else if (first == "getConnects") {
        res.set(http::field::content_type, "application/json");
        res.body() = ConnectsBody(connects.GetAll());
      } else {
        const std::string entry = StaticTarget(clientRoot, segs);
        std::optional<StaticFileT> f = OpenStatic(clientRoot, entry);
        if (!f) {
          res.result(http::status::not_found);
          res.set(http::field::content_type, kPlainText);
          res.body() = "404 page not found\n";
        } else {
          const std::string lastMod = HttpDate(f->mtime);
          auto ims = req.find(http::field::if_modified_since);
          std::optional<std::time_t> since;
          if (ims != req.end()) since = ParseHttpDate(std::string_view(ims->value().data(), ims->value().size()));
          if (since && f->mtime <= *since) {
            res.result(http::status::not_modified);
            res.set(http::field::last_modified, lastMod);
          } else {
            bool unsat = false;
            std::optional<ByteRangeT> range;
            auto rh = req.find(http::field::range);
            if (rh != req.end())
              range = ParseRange(std::string_view(rh->value().data(), rh->value().size()), f->size, unsat);
            if (unsat) {
              res.result(http::status::range_not_satisfiable);
              res.set(http::field::content_range, "bytes */" + std::to_string(f->size));
              res.set(http::field::content_type, kPlainText);
              res.body() = "invalid range: failed to overlap\n";
            } else {
              const uint64_t firstByte = range ? range->first : 0, len = range ? range->length : f->size;
              RangeFile file;
              if (!file.OpenRange(f->path, firstByte, len)) {
                res.result(http::status::not_found);
                res.set(http::field::content_type, kPlainText);
                res.body() = "404 page not found\n";
              } else {
                fileRes.emplace(range ? http::status::partial_content : http::status::ok, version);
                Cors(*fileRes);
                fileRes->keep_alive(keep);
                fileRes->set(http::field::content_type, Bsv(ContentTypeOf(f->path)));
                fileRes->set(http::field::last_modified, lastMod);
                fileRes->set(http::field::accept_ranges, "bytes");
                if (range)
                  fileRes->set(http::field::content_range, "bytes " + std::to_string(firstByte) + "-" +
                                                              std::to_string(firstByte + len - 1) + "/" +
                                                              std::to_string(f->size));
                fileRes->body().reset(std::move(file), ec);
                fileRes->prepare_payload();
              }
            }
          }
        }
      }
    }
    stream.expires_after(opt.writeTimeout);
    if (fileRes) {
      co_await http::async_write(stream, *fileRes, net::redirect_error(net::use_awaitable, ec));
    } else {
      res.prepare_payload();
      // Counted while it waits to be written: queries wait past the bound.
      const size_t held = res.body().size();
      budget.Add(held);
      co_await http::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
      budget.Sub(held);
    }
    stream.expires_never();
    if (ec || !keep) break;
  }
  if (!upgraded) {
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ec);
    beast::get_lowest_layer(stream).socket().close(ec);
  }
}

// The route "ws". Returns true when the connection became a session (which
// has ended by then, or ends on its own); false when the HTTP connection
// goes on (or was closed).
net::awaitable<bool> WebServerT::Impl::ServeWs(beast::tcp_stream& stream, http::request<http::string_body>& req,
                                               const std::string& remote, std::shared_ptr<ConnSlotT>& slot) {
  auto counted = std::make_unique<CountHoldT>(WebApiConnections);
  error_code ec;
  keys.ClearUidConnect();
  // Status 200 with an empty body, or the reply of a request that is no
  // upgrade at all.
  auto refuse = [&](bool badRequest = false) -> net::awaitable<bool> {
    http::response<http::string_body> res{http::status::ok, req.version()};
    Cors(res);
    if (badRequest) {
      res.result(http::status::bad_request);
      res.set(http::field::content_type, kPlainText);
      res.set(http::field::sec_websocket_version, "13");
      res.body() = "Bad Request\n";
    }
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    stream.expires_after(opt.writeTimeout);
    co_await http::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
    stream.expires_never();
    counted.reset();
    if (ec || !req.keep_alive()) beast::get_lowest_layer(stream).socket().close(ec);
    co_return false;
  };
  auto ph = req.find(http::field::sec_websocket_protocol);
  const std::vector<std::string> protocols =
      ph == req.end() ? std::vector<std::string>{} : SubProtocols(std::string_view(ph->value().data(), ph->value().size()));
  std::optional<KeyTakeT> take;
  if (!protocols.empty()) take = keys.Take(protocols[0]);
  if (!take) {
    VLOG_ERROR(remote + " incorrect session key");
    co_return co_await refuse();
  }
  // The key's user as it is now: removed, disabled or at an address it may
  // not use, it gets no session. The users' registry has a lock that its
  // store writes hold: read off the I/O thread.
  const bool allowed = co_await net::async_initiate<decltype(net::use_awaitable), void(bool)>(
      [this](auto handler, std::string login, std::string from) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        workers.Post(anonymous, [this, h, login = std::move(login), from = std::move(from)]() mutable {
          Result<server::LoginsT::UserPtr> user = users.Get(login);
          const bool ok = user && !(*user)->Disabled && server::AddressAllowed((*user)->Permission.Ip, from);
          auto ex = net::get_associated_executor(*h);
          net::dispatch(ex, [h, ok]() mutable { (*h)(ok); });
        });
      },
      net::use_awaitable, take->Login, remote);
  if (!allowed) {
    VLOG_WARNING(remote + " session refused for its user");
    if (take->Taken) keys.Release(protocols[0]);
    co_return co_await refuse();
  }
  if (!websocket::is_upgrade(req)) {
    VLOG_ERROR(remote + " error upgrade:", "websocket: the client is not using the websocket protocol");
    if (take->Taken) keys.Release(protocols[0]);
    co_return co_await refuse(true);
  }

  net::any_io_executor ex = co_await net::this_coro::executor;
  auto c = std::make_shared<WsConn>(std::move(stream), ex, take->Login, remote, &budget);
  c->client = workers.NewClient();
  c->slot = slot;
  c->counted = std::move(counted);
  c->key = protocols[0];
  c->taken = take->Taken;
  websocket::stream<FrameLayerT>& ws = c->ws;
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout to{};
  to.handshake_timeout = opt.headerTimeout;
  to.idle_timeout = websocket::stream_base::none();
  to.keep_alive_pings = false;
  ws.set_option(to);
  ws.read_message_max(opt.maxMessage);
  ws.auto_fragment(false);
  if (c->taken) {
    ws.set_option(websocket::stream_base::decorator(
        [k = c->key](websocket::response_type& r) { r.set(http::field::sec_websocket_protocol, k); }));
  }
  co_await ws.async_accept(req, net::redirect_error(net::use_awaitable, ec));
  if (ec) {
    VLOG_ERROR(remote + " error upgrade:", ec.message());
    if (c->taken) keys.Release(c->key);
    c->CloseSocket();
    co_return true;
  }

  SessionT& s = *c->session;
  // Beast's own frames go out through the writer from here on.
  ws.next_layer().Queue([w = c.get()] { w->wake.cancel(); });
  std::weak_ptr<WsConn> weak = c;
  s.SetIo({[weak] {
             if (auto cc = weak.lock()) cc->Post([](WsConn& w) { w.wake.cancel(); });
           },
           [weak] {
             if (auto cc = weak.lock()) cc->Post([](WsConn& w) { w.resume.cancel(); });
           },
           [weak] {
             if (auto cc = weak.lock()) cc->Post([](WsConn& w) { w.CloseSocket(); });
           }});
  c->entry = connects.Add("ws", s.User(), remote, [weak] {
    if (auto cc = weak.lock()) cc->Post([](WsConn& w) { w.CloseSocket(); });
  });
  s.SetEventKey(hub.Attach([this, weak](const std::vector<EventT>& list, bool flag) {
    auto cc = weak.lock();
    if (!cc || list.empty()) return;
    SessionT& ss = *cc->session;
    std::shared_ptr<const std::string> frame;
    bool own = false;
    if (flag) {
      for (const EventT& e : list) {
        const auto* p = std::get_if<EventPacketT>(&e.Event);
        if (e.Type != event::BaseStatus || !p || !p->Packet.Param) continue;
        const ValueMap& m = *p->Packet.Param;
        auto n = m.find("baseName"), st = m.find("status");
        if (n == m.end() || st == m.end() || !n->second.If<std::string>()) continue;
        if (IntegerOf(st->second) == 1 && ss.HoldsBase(*n->second.If<std::string>())) own = true;
      }
    }
    if (own) {
      // Bases this session holds itself are shown with bit 1 set.
      JsonWriter w;
      w.BeginArray();
      for (const EventT& e : list) {
        const auto* p = std::get_if<EventPacketT>(&e.Event);
        bool mine = false;
        std::string name;
        if (e.Type == event::BaseStatus && p && p->Packet.Param) {
          const ValueMap& m = *p->Packet.Param;
          auto n = m.find("baseName"), st = m.find("status");
          if (n != m.end() && st != m.end() && n->second.If<std::string>() && IntegerOf(st->second) == 1 &&
              ss.HoldsBase(*n->second.If<std::string>())) {
            mine = true;
            name = *n->second.If<std::string>();
          }
        }
        if (!mine) {
          WriteJson(w, e);
          continue;
        }
        EventPacketT copy = *p;
        copy.Packet.Param = ValueMap{{"baseName", Value::Str(name)}, {"status", Value::I64(3)}};
        WriteJson(w, EventT{e.Type, copy});
      }
      w.EndArray();
      if (w.error()) {
        VLOG_ERROR(w.error());
        return;
      }
      frame = std::make_shared<const std::string>(w.Take());
    } else {
      frame = SharedEvents(list);
    }
    if (frame) ss.QueueEvent(std::move(frame));
  }));

  net::co_spawn(ex, Writer(c), net::detached);

  // The reading loop: no read time limit; Beast answers pings and closes.
  // Frames are only read here: the workers decode and run them.
  beast::flat_buffer buf;
  for (;;) {
    if (std::optional<Clock::time_point> until = s.MayRead()) {
      c->resume.expires_at(*until);
      co_await c->resume.async_wait(net::redirect_error(net::use_awaitable, ec));
      if (s.Ending() || !beast::get_lowest_layer(ws).socket().is_open()) break;
      continue;
    }
    buf.clear();
    // A large message's buffer is not kept for the small ones after it.
    if (buf.capacity() > (size_t{1} << 20)) buf.shrink_to_fit();
    co_await ws.async_read(buf, net::redirect_error(net::use_awaitable, ec));
    if (ec) break;
    std::string frame(static_cast<const char*>(buf.data().data()), buf.size());
    if (s.PushFrame(std::move(frame), ws.got_text())) workers.Post(c->client, [this, c] { Drain(c); });
  }
  if (ec == websocket::error::closed && ws.reason().code == websocket::close_code::going_away)
    VLOG_INFO(remote + " disconnect: " + ec.message());
  else
    VLOG_ERROR(remote + " read:" + ec.message());
  EndSession(c);
  co_return true;
}

net::awaitable<void> WebServerT::Impl::Writer(std::shared_ptr<WsConn> c) {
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
    if (!c->deadlineArmed) ArmDeadline(c, c->writeStart + opt.writeTimeout);
    co_await net::async_write(layer.next_layer(), gather.Buffers(), net::redirect_error(net::use_awaitable, ec));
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
void WebServerT::Impl::ArmDeadline(const std::shared_ptr<WsConn>& c, Clock::time_point at) {
  c->deadlineArmed = true;
  c->deadline.expires_at(at);
  c->deadline.async_wait([this, weak = std::weak_ptr<WsConn>(c)](error_code e) {
    auto cc = weak.lock();
    if (!cc) return;
    cc->deadlineArmed = false;
    if (e || !cc->writing) return;
    const Clock::time_point due = cc->writeStart + opt.writeTimeout;
    if (Clock::now() < due) {
      ArmDeadline(cc, due);
      return;
    }
    cc->timedOut = true;
    cc->CloseSocket();
  });
}

// One turn of a session on a worker: the next frames are decoded and
// registered in the order read (quick commands run at once), then the
// others run; their replies are written back together.
void WebServerT::Impl::Drain(const std::shared_ptr<WsConn>& c) {
  SessionT& s = *c->session;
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
      if (IsQuick(table, in->Command)) RunRequest(deps, s, *in, f.text, std::move(cancel), seq, true);
      else run.push_back(Ready{std::move(*in), f.text, std::move(cancel), seq});
    }
    frames.clear();
    s.FramesDecoded(bytes);
  }
  // The connection list shows the last command read: one update a batch.
  if (last) connects.SetCommand(c->entry, *last);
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
  if (s.FinishDrain()) workers.Post(c->client, [this, c] { Drain(c); });
}

void WebServerT::Impl::EndSession(std::shared_ptr<WsConn> c) {
  // Only the socket that took the key gives it back.
  if (c->taken) keys.Release(c->key);
  c->Post([](WsConn& w) { w.wake.cancel(); });
  // Reads in progress watch their request's signal: they end with the
  // session rather than run on to the web time-out.
  c->session->CloseAllJob();
  c->session->BeginEnd([this, c] {
    workers.Post(c->client, [this, c] {
      SessionT& s = *c->session;
      for (const std::string& name : s.Bases()) {
        if (Error e = engine::Bases.Disconnect(name, s.EventKey())) VLOG_ERROR("base disconnect error;", e);
      }
      s.SetClosed();
      s.CloseAllJob();
      hub.Detach(s.EventKey());
      connects.Del(c->entry);
      c->Post([](WsConn& w) {
        w.CloseSocket();
        w.counted.reset();
      });
    });
  });
}

// ---------------------------------------------------------------------------

WebServerT::WebServerT(WebServerOptions opt) : impl_(std::make_unique<Impl>(std::move(opt))) {}

WebServerT::~WebServerT() { Stop(); }

Error WebServerT::Start() {
  Impl& s = *impl_;
  if (s.started) return Error::Text("web server started already");
  std::string_view listen = s.opt.listen;
  const size_t colon = listen.rfind(':');
  if (colon == std::string_view::npos) return Error::Text("listen tcp " + s.opt.listen + ": missing port in address");
  std::string host(listen.substr(0, colon));
  const std::string portText(listen.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  error_code ec;
  tcp::resolver resolver(*s.iocs[0]);
  auto results = resolver.resolve(host.empty() ? "::" : host, portText,
                                  net::ip::resolver_base::passive | net::ip::resolver_base::numeric_service, ec);
  if (ec && host.empty()) results = resolver.resolve("0.0.0.0", portText, net::ip::resolver_base::passive, ec);
  if (ec || results.empty()) return Error::Text("listen tcp " + s.opt.listen + ": " + ec.message());
  const tcp::endpoint ep = results.begin()->endpoint();
  s.acceptor.open(ep.protocol(), ec);
  if (!ec && ep.protocol() == tcp::v6()) s.acceptor.set_option(net::ip::v6_only(false), ec);
  if (!ec) s.acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(ep, ec);
  if (!ec) s.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    s.acceptor.close(ignored);
    return Error::Text("listen tcp " + s.opt.listen + ": " + ec.message());
  }
  s.port = s.acceptor.local_endpoint(ec).port();
  s.started = true;
  net::co_spawn(s.acceptor.get_executor(), s.Accept(), net::detached);
  for (auto& ioc : s.iocs) {
    s.guards.push_back(net::make_work_guard(*ioc));
    s.threads.emplace_back([ctx = ioc.get()] { ctx->run(); });
  }
  return {};
}

void WebServerT::Stop() {
  Impl& s = *impl_;
  if (!s.started || s.stopped) return;
  s.stopped = true;
  net::post(s.acceptor.get_executor(), [&s] {
    error_code ec;
    s.acceptor.close(ec);
  });
  for (auto& ioc : s.iocs) ioc->stop();
  for (std::thread& t : s.threads) t.join();
  s.workers.Stop();
}

int WebServerT::BoundPort() const { return impl_->port.load(); }

SessionsKeyT& WebServerT::Keys() { return impl_->keys; }

// ---------------------------------------------------------------------------

std::string WebListenText() {
  std::string host = Cfg->WebAddress();
  if (host.empty()) host = Cfg->Address();
  const int64_t port = Cfg->WebPort();
  return host + ":" + std::to_string(port != 0 ? port : kDefaultWebPort);
}

namespace {

// 10 000 idle sessions need as many descriptors.
void RaiseOpenFileLimit() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) ::getrlimit(RLIMIT_NOFILE, &rl);
  }
  VLOG_INFO("open file limit:", static_cast<uint64_t>(rl.rlim_cur));
}

}  // namespace

namespace {
std::atomic<WebServerT*> processServer{nullptr};
}  // namespace

void StartWeb(std::string_view version, std::string_view build) {
  if (!Cfg || !Cfg->WebEnable()) return;
  RaiseOpenFileLimit();
  const std::string listen = WebListenText();
  VLOG_INFO("http server start: " + listen);
  WebServerOptions opt;
  opt.listen = listen;
  opt.mainPath = MainPath;
  opt.version = std::string(version);
  opt.build = std::string(build);
  // A test setting: tests that hold a client's writes longer than their
  // patience show that no one else waits on it.
  if (const char* ms = std::getenv("VELMAR_WEB_WRITE_TIMEOUT_MS")) {
    int64_t v = 0;
    const char* end = ms + std::strlen(ms);
    if (auto [p, ec] = std::from_chars(ms, end, v); ec == std::errc() && p == end && v > 0)
      opt.writeTimeout = std::chrono::milliseconds(v);
  }
  // Lives until the process ends; StopWeb only stops it.
  auto* server = new WebServerT(std::move(opt));
  if (Error e = server->Start())
    VLOG_ERROR(e.Text() + ": the web interface stays off; give it a free port in \"web_client_api\": {\"port\": ...} of " +
               Cfg->ConfigPath());
  processServer.store(server);
}

void StopWeb() {
  if (WebServerT* server = processServer.load()) server->Stop();
}

}  // namespace vel::web
