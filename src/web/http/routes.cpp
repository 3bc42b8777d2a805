/*
 * Turns one HTTP request into a reply or a WebSocket session. Route decodes and cleans the path,
 * redirects when cleaning changed it, and hands a GET to the first matching entry of kRoutes, or
 * else to StaticFile. Handlers fill x.res or x.file and return Reply for the caller to write; Ws
 * writes its own refusal. Api and Login run their work on side.workers, and Api first waits for
 * the byte budget. Api also passes the page grant on in x.hold, which has to stay until the body
 * is sent.
 */
#include "web/http/routes.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/write.hpp>
#include <string_view>
#include <vector>

#include "common/json_writer.h"
#include "web/commands/props.h"
#include "web/http/http_text.h"
#include "web/http/range_queries.h"
#include "web/http/static_files.h"
#include "web/protocol/cors.h"
#include "web/ws/on_pool.h"

namespace vel::web {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

constexpr const char* kPlainText = "text/plain; charset=utf-8";

// The product name the server reports to clients, which may test it.
constexpr std::string_view kProductName = "velmar";

beast::string_view Bsv(std::string_view s) { return {s.data(), s.size()}; }

template <class Body>
void Cors(http::response<Body>& r) {
  SetCors(r);
}

void NotFound(TextReplyT& res) {
  res.result(http::status::not_found);
  res.set(http::field::content_type, kPlainText);
  res.body() = "404 page not found\n";
}

// {"product":"velmar","protocol":1,"server-version":"<version>.<build>"}
std::string InfoBody(std::string_view version, std::string_view build) {
  JsonWriter w;
  w.BeginObject();
  w.Key("product"), w.String(kProductName);
  w.Key("protocol"), w.Int(1);
  w.Key("server-version"), w.String(std::string(version) + "." + std::string(build));
  w.EndObject();
  return w.Take();
}

// {"connects":[{"ip","service","user","time_connect","live_time",
// "last_command"},...]}, every value a JSON string.
std::string ConnectsBody(const std::vector<server::ConnectT>& list) {
  // One instant for the whole list, so the live times can be compared with each other. The steady
  // clock keeps them right when the wall clock is set.
  const auto now = std::chrono::steady_clock::now();
  JsonWriter w;
  w.BeginObject();
  w.Key("connects");
  w.BeginArray();
  for (const server::ConnectT& c : list) {
    w.BeginObject();
    w.Key("ip"), w.String(c.Ip);
    w.Key("service"), w.String(c.Src);
    w.Key("user"), w.String(c.User);
    w.Key("time_connect"), w.String(TimeConnectText(c.Time, c.Mono));
    w.Key("live_time"), w.String(DurationText(std::chrono::duration_cast<std::chrono::nanoseconds>(now - c.Mono)));
    w.Key("last_command"), w.String(c.LastCommand);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

// The parts of a request target the routes read.
struct TargetT {
  std::string_view rawQuery;
  std::vector<std::string> segs;
};

// While the process holds its bound of reply and request bytes, an HTTP
// query waits before it runs.
net::awaitable<void> WaitForBudget(ByteBudgetT& budget) {
  // Checked again after each wake, since another waiter may have used up the freed bytes first.
  while (budget.Spent()) {
    auto ex = co_await net::this_coro::executor;
    // The timer never runs out by itself; it is there for the callback to cancel, which wakes this
    // coroutine.
    auto timer = std::make_shared<net::steady_timer>(ex, net::steady_timer::time_point::max());
    // The callback holds the timer weakly, so one that comes after the coroutine has gone finds
    // nothing to cancel. The cancel is posted to the coroutine's executor because a timer object
    // must not be used from two threads at once.
    budget.WhenBelow([ex, weak = std::weak_ptr<net::steady_timer>(timer)] {
      net::post(ex, [weak] {
        if (auto t = weak.lock()) t->cancel();
      });
    });
    error_code ec;
    // Cancelling ends the wait with an error; redirect_error puts it in ec, where it would
    // otherwise be thrown.
    co_await timer->async_wait(net::redirect_error(net::use_awaitable, ec));
  }
}

// "ws": a session, or the refusal written here (status 200 with an empty
// body, or 400 for a request that is no upgrade at all).
net::awaitable<RouteEnd> Ws(HttpSideT& side, ExchangeT& x, const TargetT&) {
  // On a refusal the count is dropped only after the reply has been written.
  auto counted = std::make_unique<CountHoldT>(WebApiConnections);
  const WsServerT::UpgradeEnd end = co_await side.ws.Serve(x.stream, x.req, x.remote, x.slot, counted);
  if (end == WsServerT::UpgradeEnd::Session) co_return RouteEnd::Upgraded;
  TextReplyT res{http::status::ok, x.req.version()};
  Cors(res);
  if (end == WsServerT::UpgradeEnd::BadRequest) {
    res.result(http::status::bad_request);
    res.set(http::field::content_type, kPlainText);
    res.set(http::field::sec_websocket_version, "13");
    res.body() = "Bad Request\n";
  }
  res.keep_alive(x.req.keep_alive());
  res.prepare_payload();
  error_code ec;
  x.stream.expires_after(side.set.writeTimeout);
  co_await http::async_write(x.stream, res, net::redirect_error(net::use_awaitable, ec));
  // The write limit must not run on into the wait for the next request.
  x.stream.expires_never();
  counted.reset();
  // After a failed write the connection cannot carry another reply, so it is closed, as it is for
  // a client without keep-alive. The result below is then read from the socket.
  if (ec || !x.req.keep_alive()) beast::get_lowest_layer(x.stream).socket().close(ec);
  co_return beast::get_lowest_layer(x.stream).socket().is_open() ? RouteEnd::Next : RouteEnd::Closed;
}

// "api/<query>": engine work may wait (locks, the web time-out), so it runs
// off the I/O thread.
net::awaitable<RouteEnd> Api(HttpSideT& side, ExchangeT& x, const TargetT& t) {
  side.keys.ClearUidConnect();
  co_await WaitForBudget(side.budget);
  // segs[1] exists because kRoutes asks for two segments. For /api/ it is empty, which RunApiQuery
  // answers with an empty body.
  ApiReplyT r = co_await OnPool<ApiReplyT>(
      side.workers, side.anonymous,
      [&svc = side.svc](const std::string& name, const QueryMap& q, const std::string& from) {
        return RunApiQuery(svc, name, q, from);
      },
      t.segs[1], ParseQuery(t.rawQuery), x.remote);
  if (r.json) x.res.set(http::field::content_type, "application/json");
  else if (!r.body.empty()) x.res.set(http::field::content_type, kPlainText);
  x.res.body() = std::move(r.body);
  x.hold = std::move(r.hold);
  co_return RouteEnd::Reply;
}

net::awaitable<RouteEnd> Info(HttpSideT& side, ExchangeT& x, const TargetT&) {
  side.keys.ClearUidConnect();
  x.res.body() = InfoBody(side.set.version, side.set.build);
  x.res.set(http::field::content_type, kPlainText);
  co_return RouteEnd::Reply;
}

// "login": the users' registry has a lock, so the exchange runs off the I/O
// thread.
net::awaitable<RouteEnd> Login(HttpSideT& side, ExchangeT& x, const TargetT& t) {
  const auto q = ParseQuery(t.rawQuery);
  LoginQueryT lq;
  // Keeps a missing key apart from an empty value: ?token= gives an empty string, no token at all
  // gives nullopt, and Authorize tells the two apart.
  auto firstOf = [&](std::string_view k) -> std::optional<std::string> {
    auto it = q.find(k);
    if (it == q.end() || it->second.empty()) return std::nullopt;
    return it->second.front();
  };
  lq.login = firstOf("login"), lq.pass = firstOf("pass"), lq.token = firstOf("token");
  LoginT& login = side.login;
  LoginReplyT r = co_await OnPool<LoginReplyT>(
      side.workers, side.anonymous,
      [&login](const LoginQueryT& q, const std::string& from) { return login.Authorize(q, from); }, std::move(lq),
      x.remote);
  if (!r.sessionUid.empty()) x.res.set("Session-Uid", r.sessionUid);
  x.res.set(http::field::content_type, kPlainText);
  x.res.body() = std::move(r.body);
  co_return RouteEnd::Reply;
}

net::awaitable<RouteEnd> Connects(HttpSideT& side, ExchangeT& x, const TargetT&) {
  x.res.set(http::field::content_type, "application/json");
  x.res.body() = ConnectsBody(side.svc.connects.GetAll());
  co_return RouteEnd::Reply;
}

// A static client file: 304 when it is not newer than If-Modified-Since,
// one byte range of it for a satisfiable Range header (416 for one that is
// not), else the whole file.
void StaticFile(HttpSideT& side, ExchangeT& x, const TargetT& t) {
  const std::string entry = StaticTarget(side.set.clientRoot, t.segs);
  std::optional<StaticFileT> f = OpenStatic(side.set.clientRoot, entry);
  if (!f) return NotFound(x.res);
  const std::string lastMod = HttpDate(f->mtime);
  auto ims = x.req.find(http::field::if_modified_since);
  std::optional<std::time_t> since;
  if (ims != x.req.end()) since = ParseHttpDate(std::string_view(ims->value().data(), ims->value().size()));
  // The date test comes before the range, so an unchanged file gives 304 even when a Range header
  // is present. Equal times count as unchanged.
  if (since && f->mtime <= *since) {
    x.res.result(http::status::not_modified);
    x.res.set(http::field::last_modified, lastMod);
    return;
  }
  bool unsat = false;
  std::optional<ByteRangeT> range;
  auto rh = x.req.find(http::field::range);
  if (rh != x.req.end()) range = ParseRange(std::string_view(rh->value().data(), rh->value().size()), f->size, unsat);
  if (unsat) {
    x.res.result(http::status::range_not_satisfiable);
    x.res.set(http::field::content_range, "bytes */" + std::to_string(f->size));
    x.res.set(http::field::content_type, kPlainText);
    x.res.body() = "invalid range: failed to overlap\n";
    return;
  }
  // For a 1000-byte file, bytes=200-299 gives firstByte 200 and len 100, and the reply says bytes
  // 200-299/1000. A parsed range is at least one byte long, so firstByte + len - 1 cannot wrap.
  const uint64_t firstByte = range ? range->first : 0, len = range ? range->length : f->size;
  RangeFile file;
  if (!file.OpenRange(f->path, firstByte, len)) return NotFound(x.res);
  // This is a separate message from x.res, so the cross-origin headers set by Route have to be set
  // again.
  FileReplyT& r = x.file.emplace(range ? http::status::partial_content : http::status::ok, x.req.version());
  Cors(r);
  r.keep_alive(x.req.keep_alive());
  r.set(http::field::content_type, Bsv(ContentTypeOf(f->path)));
  r.set(http::field::last_modified, lastMod);
  r.set(http::field::accept_ranges, "bytes");
  if (range)
    r.set(http::field::content_range, "bytes " + std::to_string(firstByte) + "-" +
                                          std::to_string(firstByte + len - 1) + "/" + std::to_string(f->size));
  error_code ec;
  // reset takes the body size from RangeFile, so prepare_payload sets Content-Length to the length
  // of the range, not of the file.
  r.body().reset(std::move(file), ec);
  r.prepare_payload();
}

struct RouteT {
  std::string_view first;  // the first segment
  size_t segments;         // segments the route needs at least
  net::awaitable<RouteEnd> (*fn)(HttpSideT&, ExchangeT&, const TargetT&);
};

// Matched in order and with exact case. A path of just /api has one segment, fails the minimum of
// 2 and is looked up as a static file.
constexpr RouteT kRoutes[] = {
    {"ws", 1, Ws}, {"api", 2, Api}, {"info", 1, Info}, {"login", 1, Login}, {"getConnects", 1, Connects},
};

}  // namespace

net::awaitable<RouteEnd> Route(HttpSideT& side, ExchangeT& x) {
  const std::string_view target(x.req.target().data(), x.req.target().size());
  const size_t qmark = target.find('?');
  TargetT t;
  const std::string_view rawPath = target.substr(0, qmark);
  t.rawQuery = qmark == std::string_view::npos ? std::string_view{} : target.substr(qmark + 1);
  // Decoded before it is cleaned, so an escaped dot is treated like a plain one. When decoding
  // fails, path is nullopt and a GET ends in a 404.
  std::optional<std::string> path = PercentDecode(rawPath, false);
  if (path && path->empty()) *path = "/";
  const std::string clean = path ? CleanUrlPath(*path) : std::string();
  if (path && clean != *path) {
    // Only clean paths reach the routes, so no segment is "." or "..".
    x.res.result(http::status::moved_permanently);
    // clean is decoded text, so it is escaped again; the query was never decoded and goes back as
    // it came.
    std::string loc = PathEscape(clean);
    if (!t.rawQuery.empty()) loc += "?" + std::string(t.rawQuery);
    x.res.set(http::field::location, loc);
    x.res.set(http::field::content_type, "text/html; charset=utf-8");
    x.res.body() = "<a href=\"" + loc + "\">Moved Permanently</a>.\n\n";
    co_return RouteEnd::Reply;
  }
  Cors(x.res);
  // PathSegments gives at least one segment even for an empty path, so segs[0] below is valid.
  t.segs = PathSegments(clean);
  // Every other method gets the cross-origin headers and nothing else.
  if (x.req.method() != http::verb::get) co_return RouteEnd::Reply;
  if (!path) {
    NotFound(x.res);
    co_return RouteEnd::Reply;
  }
  // t lives in this coroutine, which waits here until the handler is done, so a handler may keep
  // its reference across its own waits.
  for (const RouteT& r : kRoutes)
    if (t.segs[0] == r.first && t.segs.size() >= r.segments) co_return co_await r.fn(side, x, t);
  StaticFile(side, x, t);
  co_return RouteEnd::Reply;
}

}  // namespace vel::web
