/*
 * Blocking calls are built from asynchronous Boost.Beast operations by running an io_context until
 * each one has finished. HttpRequest and RawExchange use a new context and connection per call,
 * while WsClient keeps one of each in Impl, with its read buffer and time limit. WebLogin makes
 * two HTTP requests and yields a key that Connect can offer as subprotocol. Connect must succeed
 * before messages are sent or read. Call queues event frames in events_, which ReadEvent empties
 * before it reads the socket and TakeEvents hands over whole.
 */
#include "support/web_client.h"

#include <openssl/evp.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace vel::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// How long any one step may take before the client gives up.
constexpr std::chrono::seconds kPatience{20};

Error Fail(std::string_view what, const error_code& ec) { return Error::Text(std::string(what) + ": " + ec.message()); }

// Searches the text instead of parsing JSON, so the field must be written without spaces round the
// colon, and escapes stay undecoded. In {"salt":"ab"} the pattern is found at 1 and is 8 long, so
// the value runs from 9 up to the quote at 11. A missing field and an empty value both give an
// empty string.
std::string FieldValue(std::string_view body, std::string_view key) {
  const std::string pat = "\"" + std::string(key) + "\":\"";
  const size_t at = body.find(pat);
  if (at == std::string_view::npos) return {};
  const size_t from = at + pat.size();
  const size_t end = body.find('"', from);
  return std::string(body.substr(from, end - from));
}

}  // namespace

// Runs one asynchronous operation to its end on the private io_context.
template <class Start>
error_code RunOne(net::io_context& ioc, Start&& start) {
  error_code result = net::error::would_block;
  start([&](error_code ec, auto&&...) { result = ec; });
  // A context that ran out of work stays stopped; without the restart a second run() would return
  // at once and leave would_block as the result.
  ioc.restart();
  ioc.run();
  return result;
}

Result<HttpReply> HttpRequest(uint16_t port, std::string_view method, std::string_view target,
                              const HeaderList& headers) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.expires_after(kPatience);
  error_code ec = RunOne(ioc, [&](auto h) {
    stream.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), h);
  });
  if (ec) return Fail("connect", ec);
  http::request<http::string_body> req;
  req.method_string(beast::string_view(method.data(), method.size()));
  req.target(beast::string_view(target.data(), target.size()));
  req.version(11);
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::connection, "close");
  // set() replaces a field of the same name, so a caller can override Host or Connection, and the
  // last of duplicate names wins.
  for (const auto& [k, v] : headers) req.set(beast::string_view(k), beast::string_view(v));
  req.prepare_payload();
  stream.expires_after(kPatience);
  ec = RunOne(ioc, [&](auto h) { http::async_write(stream, req, h); });
  if (ec) return Fail("write", ec);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // 64 << 20 is 67108864 bytes (64 MiB); a larger body ends in a read error.
  parser.body_limit(64 << 20);
  // A HEAD reply may announce a length but carries no body, and the parser would otherwise wait
  // for one.
  if (method == "HEAD") parser.skip(true);
  stream.expires_after(kPatience);
  ec = RunOne(ioc, [&](auto h) { http::async_read(stream, buf, parser, h); });
  if (ec) return Fail("read", ec);
  HttpReply r;
  auto& res = parser.get();
  // An HTTP error status such as 404 is still a successful Result; only transport and parse
  // failures return an Error.
  r.status = static_cast<int>(res.result_int());
  for (const auto& f : res) {
    std::string name(f.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = std::string(f.value());
  }
  r.body = res.body();
  return r;
}

Result<std::string> RawExchange(uint16_t port, std::string_view bytes, std::chrono::milliseconds patience) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  // Set once, so this one deadline covers connecting, writing and all reads together.
  stream.expires_after(patience);
  error_code ec = RunOne(ioc, [&](auto h) {
    stream.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), h);
  });
  if (ec) return Fail("connect", ec);
  ec = RunOne(ioc, [&](auto h) { net::async_write(stream, net::buffer(bytes.data(), bytes.size()), h); });
  // A server that refuses the request may close before taking all of it.
  if (ec && ec != net::error::connection_reset && ec != net::error::broken_pipe) return Fail("write", ec);
  std::string out;
  char buf[4096];
  for (;;) {
    size_t n = 0;
    ec = RunOne(ioc, [&](auto h) {
      // RunOne's handler keeps only the error code, so this wrapper saves the byte count before
      // passing the error on.
      stream.async_read_some(net::buffer(buf), [&n, h](error_code e, size_t got) mutable {
        n = got;
        h(e);
      });
    });
    out.append(buf, n);
    if (ec) break;
  }
  // A reset counts as the end of the reply like a normal close; other errors, a time-out included,
  // discard the bytes collected so far.
  if (ec == net::error::eof || ec == net::error::connection_reset) return out;
  return Fail("read", ec);
}

std::string Md5Hex(std::string_view text) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned int i = 0; i < n; ++i) {
    // High half first: byte 0xAF gives 10 and 15, hence "af".
    s += kHex[d[i] >> 4];
    s += kHex[d[i] & 15];
  }
  return s;
}

Result<std::string> WebLogin(uint16_t port, std::string_view login, std::string_view password) {
  Result<HttpReply> first = HttpGet(port, "/login?login=" + std::string(login));
  if (!first) return first.error();
  const std::string salt = FieldValue(first->body, "salt"), key = FieldValue(first->body, "key");
  if (salt.empty() || key.empty()) return Error::Text(first->body);
  const std::string answer = Md5Hex(Md5Hex(std::string(password) + salt) + key);
  // The login goes into the query as it is, without percent-encoding.
  Result<HttpReply> second = HttpGet(port, "/login?login=" + std::string(login) + "&pass=" + answer);
  if (!second) return second.error();
  const std::string uid = FieldValue(second->body, "session-uid");
  if (uid.empty()) return Error::Text(second->body);
  return uid;
}

struct WsClient::Impl {
  // Declared before ws, which is built on it and must be destroyed first.
  net::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buf;
  std::chrono::milliseconds patience{kPatience};
  template <class Start>
  error_code Run(Start&& start) {
    // The deadline starts anew for each operation, so a Call that reads several messages may last
    // longer than patience in total.
    beast::get_lowest_layer(ws).expires_after(patience);
    return RunOne(ioc, std::forward<Start>(start));
  }
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
WsClient::~WsClient() = default;

Error WsClient::Connect(uint16_t port, std::string_view key, std::chrono::milliseconds patience) {
  impl_->patience = patience;
  error_code ec = impl_->Run([&](auto h) {
    beast::get_lowest_layer(impl_->ws).async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), h);
  });
  if (ec) return Fail("connect", ec);
  beast::get_lowest_layer(impl_->ws).socket().set_option(tcp::no_delay(true), ec);
  if (!key.empty()) {
    // The decorator edits the upgrade request, so it must be set before the handshake; it holds
    // its own copy of the key.
    impl_->ws.set_option(websocket::stream_base::decorator(
        [k = std::string(key)](websocket::request_type& r) { r.set(http::field::sec_websocket_protocol, k); }));
  }
  impl_->ws.read_message_max(256 << 20);
  websocket::response_type res;
  ec = impl_->Run([&](auto h) { impl_->ws.async_handshake(res, "127.0.0.1", "/ws", h); });
  if (ec) return Error::Text("upgrade refused: status " + std::to_string(res.result_int()) + " (" + ec.message() + ")");
  selected_ = std::string(res[http::field::sec_websocket_protocol]);
  return {};
}

Error WsClient::Send(std::string_view payload, bool binary) {
  // The frame type stays set on the stream, so every send sets it again.
  impl_->ws.binary(binary);
  error_code ec = impl_->Run([&](auto h) { impl_->ws.async_write(net::buffer(payload.data(), payload.size()), h); });
  if (ec) return Fail("ws write", ec);
  return {};
}

Result<std::string> WsClient::Read(bool* binary) {
  // async_read appends to the buffer; without this the previous message would precede the new one.
  impl_->buf.clear();
  error_code ec = impl_->Run([&](auto h) { impl_->ws.async_read(impl_->buf, h); });
  if (ec) return Fail("ws read", ec);
  if (binary) *binary = impl_->ws.got_binary();
  return beast::buffers_to_string(impl_->buf.data());
}

// The arguments are pasted in unescaped, and p must already be JSON text.
Result<std::string> WsClient::Call(std::string_view cmd, std::string_view id, std::string_view p) {
  const std::string req =
      "{\"cmd\":\"" + std::string(cmd) + "\",\"id\":\"" + std::string(id) + "\",\"p\":" + std::string(p) + "}";
  if (Error e = Send(req)) return e;
  // The closing quote keeps id 1 from matching "id":"12". Non-event messages without this text are
  // dropped.
  const std::string idField = "\"id\":\"" + std::string(id) + "\"";
  for (;;) {
    Result<std::string> m = Read();
    if (!m) return m;
    if (!m->empty() && m->front() == '[') {
      events_.push_back(std::move(*m));
      continue;
    }
    if (m->find(idField) != std::string::npos) return m;
  }
}

std::vector<std::string> WsClient::TakeEvents() { return std::exchange(events_, {}); }

Result<std::string> WsClient::ReadEvent() {
  if (!events_.empty()) {
    std::string e = std::move(events_.front());
    events_.erase(events_.begin());
    return e;
  }
  for (;;) {
    Result<std::string> m = Read();
    if (!m) return m;
    if (!m->empty() && m->front() == '[') return m;
  }
}

int WsClient::CloseCode() const { return static_cast<int>(impl_->ws.reason().code); }

// Does nothing unless the session is open; otherwise it waits for the closing handshake within the
// time limit and ignores its result.
void WsClient::Close() {
  if (impl_->ws.is_open()) (void)impl_->Run([&](auto h) { impl_->ws.async_close(websocket::close_code::normal, h); });
}

// The stream still owns the descriptor, so the caller must not close it.
int WsClient::NativeSocket() { return beast::get_lowest_layer(impl_->ws).socket().native_handle(); }

}  // namespace vel::testing
