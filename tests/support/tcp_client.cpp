/*
 * Speaks the client side of a big-endian binary protocol over TCP. TcpFields appends request
 * fields to one buffer, Send frames them in tx_ and Write pushes them out; readReply pulls the
 * answer into rx_, and TcpFieldReader or ParseRecordSet takes it apart as views that the next
 * reply overwrites. Sends and receives never block by themselves: they poll between attempts,
 * against one deadline per call. A login needs a connected client and runs AskSalt before Answer,
 * since the answer is computed from the challenge.
 */
#include "support/tcp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>

#include "common/endian.h"

namespace vel::testing {

// --- TcpFields ----------------------------------------------------------

uint8_t* TcpFields::grow(size_t n) {
  // The resize may move the buffer, so the returned pointer holds only until the next append.
  const size_t at = b_.size();
  b_.resize(at + n);
  return b_.data() + at;
}

TcpFields& TcpFields::Int(int64_t v) { return Uint(static_cast<uint64_t>(v)); }
TcpFields& TcpFields::Uint(uint64_t v) {
  StoreBE64(grow(8), v);
  return *this;
}
TcpFields& TcpFields::Int32(int32_t v) {
  StoreBE32(grow(4), static_cast<uint32_t>(v));
  return *this;
}
TcpFields& TcpFields::Int16(int16_t v) {
  StoreBE16(grow(2), static_cast<uint16_t>(v));
  return *this;
}
// Sends the bit pattern unchanged, so -0.0 and NaN bits survive; 1.0 goes out as 3F F0 and six
// zero bytes.
TcpFields& TcpFields::Double(double v) { return Uint(std::bit_cast<uint64_t>(v)); }
TcpFields& TcpFields::Byte(uint8_t v) {
  b_.push_back(v);
  return *this;
}
TcpFields& TcpFields::Text(std::string_view s) {
  Int32(static_cast<int32_t>(s.size()));
  return Raw(s);
}
TcpFields& TcpFields::Blob(std::span<const uint8_t> b) {
  Int32(static_cast<int32_t>(b.size()));
  return Raw(b);
}
TcpFields& TcpFields::Raw(std::span<const uint8_t> b) {
  // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!b.empty()) std::memcpy(grow(b.size()), b.data(), b.size());
  return *this;
}
TcpFields& TcpFields::Raw(std::string_view s) {
  return Raw(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

TcpFields& TcpFields::Row(int64_t series, int64_t time, uint64_t value, uint32_t quality) {
  // 29 = 8 series + 1 class + 8 time + 8 value + 4 quality; growing once fixes the offsets 0, 8,
  // 9, 17 and 25.
  uint8_t* p = grow(29);
  StoreBE64(p, static_cast<uint64_t>(series));
  p[8] = 0;
  StoreBE64(p + 9, static_cast<uint64_t>(time));
  StoreBE64(p + 17, value);
  StoreBE32(p + 25, quality);
  return *this;
}

TcpFields& TcpFields::BlobRow(int64_t series, int64_t time, std::span<const uint8_t> value,
                              uint32_t quality) {
  // The blob's own length makes this row 25 bytes plus the value: a 3-byte value takes 28.
  Int(series).Byte(1).Int(time).Blob(value);
  StoreBE32(grow(4), quality);
  return *this;
}

// --- TcpFieldReader -----------------------------------------------------

std::optional<std::span<const uint8_t>> TcpFieldReader::Raw(size_t n) {
  // Comparing with what is left, not at_ + n with the size, keeps a huge n from wrapping around;
  // at_ never passes the end.
  if (left() < n) return std::nullopt;
  std::span<const uint8_t> s = p_.subspan(at_, n);
  at_ += n;
  return s;
}

std::optional<uint64_t> TcpFieldReader::Uint() {
  auto s = Raw(8);
  if (!s) return std::nullopt;
  return LoadBE64(s->data());
}
std::optional<int64_t> TcpFieldReader::Int() {
  auto v = Uint();
  if (!v) return std::nullopt;
  return static_cast<int64_t>(*v);
}
std::optional<int32_t> TcpFieldReader::Int32() {
  auto s = Raw(4);
  if (!s) return std::nullopt;
  return static_cast<int32_t>(LoadBE32(s->data()));
}
std::optional<int16_t> TcpFieldReader::Int16() {
  auto s = Raw(2);
  if (!s) return std::nullopt;
  return static_cast<int16_t>(LoadBE16(s->data()));
}
std::optional<double> TcpFieldReader::Double() {
  auto v = Uint();
  if (!v) return std::nullopt;
  return std::bit_cast<double>(*v);
}
std::optional<uint8_t> TcpFieldReader::Byte() {
  auto s = Raw(1);
  if (!s) return std::nullopt;
  return (*s)[0];
}
std::optional<bool> TcpFieldReader::Bool() {
  auto v = Byte();
  if (!v) return std::nullopt;
  return *v != 0;
}
std::optional<std::span<const uint8_t>> TcpFieldReader::Blob() {
  const size_t start = at_;
  auto n = Raw(4);
  if (!n) return std::nullopt;
  // The length is taken as unsigned, so a negative one becomes huge and fails here. The 4 length
  // bytes are already consumed by then, hence the step back to start.
  auto b = Raw(LoadBE32(n->data()));
  if (!b) at_ = start;
  return b;
}
std::optional<std::string_view> TcpFieldReader::Text() {
  auto b = Blob();
  if (!b) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
}

// --- helpers --------------------------------------------------------------

Error ParseRecordSet(std::span<const uint8_t> payload, int valueClass, TcpRecordSet& out) {
  TcpFieldReader r(payload);
  auto start = r.Text();
  auto end = r.Text();
  auto more = r.Bool();
  auto count = r.Int();
  // A failed field leaves the position, so the ones after it may read wrong bytes; testing all
  // four together still rejects the header, before out is touched.
  if (!start || !end || !more || !count) return Error::Text("record set: header incomplete");
  out.start.assign(*start);
  out.end.assign(*end);
  out.more = *more;
  out.rows.clear();
  // Never trust the count for a reservation beyond what the bytes can hold.
  const size_t minRow = valueClass == 0 ? 20 : 16;
  // The smallest row is 8 time + 8 value + 4 quality = 20 bytes, or 16 with an empty blob's 4-byte
  // length as the value. Dividing avoids an overflowing product: 100 bytes left allow at most 5
  // class-0 rows.
  if (*count < 0 || static_cast<uint64_t>(*count) > r.left() / minRow)
    return Error::Text("record set: count " + std::to_string(*count) + " beyond the payload");
  out.rows.resize(static_cast<size_t>(*count));
  for (TcpRow& row : out.rows) {
    auto t = r.Int();
    auto v = valueClass == 0 ? r.Raw(8) : r.Blob();
    auto q = r.Raw(4);
    if (!t || !v || !q) return Error::Text("record set: row incomplete");
    row.time = *t;
    row.value = *v;
    row.quality = LoadBE32(q->data());
  }
  if (r.left() != 0) return Error::Text("record set: " + std::to_string(r.left()) + " bytes after the rows");
  return {};
}

namespace {

std::string Md5Hex(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

std::string_view AsText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

const Sentinel kTimeout{"timeout"};

}  // namespace

std::string LoginAnswerFor(std::string_view password, std::string_view salt, std::string_view key) {
  // The inner hash enters the outer one as its 32 hex characters, not as 16 raw bytes.
  return Md5Hex(Md5Hex(std::string(password) + std::string(salt)) + std::string(key));
}

namespace {

// Binds INADDR_ANY:port (0: any port) and returns the port bound, 0 when
// none.
uint16_t BindTcp4(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  // Without SO_REUSEADDR, old connections lingering in TIME_WAIT would make a port look taken.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  socklen_t len = sizeof a;
  uint16_t bound = 0;
  // For port 0 the kernel chooses at bind, so the number has to be read back from the socket.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    bound = ntohs(a.sin_port);
  ::close(fd);
  return bound;
}

}  // namespace

// A port the kernel hands out for bind(0) or connect() may be taken by any
// socket between the pick and the server's bind, so ports are picked below
// the ephemeral range, each held by an flock on a file under the test root
// (one per port, shared by every test process) until this process ends.
uint16_t FreeTcpPort() {
  static std::mutex mu;
  std::lock_guard lk(mu);
  unsigned ephemeralLow = 32768;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%u", &ephemeralLow) != 1) ephemeralLow = 32768;
    std::fclose(f);
  }
  constexpr unsigned kLow = 10000;
  const char* root = std::getenv("VELMAR_TEST_ROOT");
  // mkdir makes only this last level and its result is not looked at: an existing folder is fine,
  // and a missing root shows as a failed open below.
  const std::string dir = std::string(root && *root ? root : "/opt/velmar-test") + "/ports/";
  ::mkdir(dir.c_str(), 0777);
  // Asks for more than 1000 ports below the range. With a low end of 32768 the span is 22768,
  // covering ports 10000 to 32767.
  if (ephemeralLow > kLow + 1000 && ephemeralLow <= 65536) {
    const unsigned span = ephemeralLow - kLow;
    // A random start keeps parallel processes from contending for the same files. The modulo
    // wraps, so each port is tried at most once: first 22767 of span 22768 gives 32767, then
    // 10000.
    const unsigned first = static_cast<unsigned>(std::random_device{}()) % span;
    for (unsigned i = 0; i < span; ++i) {
      const auto port = static_cast<uint16_t>(kLow + (first + i) % span);
      const int fd = ::open((dir + std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) break;
      // An flock belongs to the open file, so a second open of the same port file is refused even
      // within this process. The bind then rules out ports used by programs that know nothing of
      // these locks.
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && BindTcp4(port) == port) return port;  // fd stays open: the hold
      ::close(fd);
    }
  }
  return BindTcp4(0);  // no port folder or no room below the ephemeral range
}

// --- TcpClient ------------------------------------------------------------

TcpClient::~TcpClient() { Close(); }

TcpClient::TcpClient(TcpClient&& o) noexcept
    : fd_(o.fd_), patience_(o.patience_), rx_(std::move(o.rx_)), tx_(std::move(o.tx_)) {
  // Otherwise both destructors would close the same descriptor.
  o.fd_ = -1;
}

TcpClient& TcpClient::operator=(TcpClient&& o) noexcept {
  if (this != &o) {
    // Drops the connection held so far; the self-assignment test above keeps this from closing the
    // very socket to be kept.
    Close();
    fd_ = o.fd_;
    o.fd_ = -1;
    patience_ = o.patience_;
    rx_ = std::move(o.rx_);
    tx_ = std::move(o.tx_);
  }
  return *this;
}

namespace {
bool Ipv4(std::string_view host, uint16_t port, sockaddr_in& a) {
  a = sockaddr_in{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  // inet_pton needs a terminated string, which a view does not promise. It takes dotted numbers
  // only, so "localhost" is refused.
  return ::inet_pton(AF_INET, std::string(host).c_str(), &a.sin_addr) == 1;
}
}  // namespace

Error TcpClient::Connect(uint16_t port, std::string_view host, std::string_view from) {
  // An earlier connection ends here even when the new address then proves invalid.
  Close();
  sockaddr_in a, local;
  if (!Ipv4(host, port, a)) return Error::Text("not an IPv4 address: " + std::string(host));
  if (!from.empty() && !Ipv4(from, 0, local)) return Error::Text("not an IPv4 address: " + std::string(from));
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return Error::Errno(errno, "socket");
  if (!from.empty() && ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    // Saved first because close may overwrite errno.
    const int e = errno;
    Close();
    return Error::Errno(e, "bind");
  }
  // This call blocks as long as the system lets it; patience_ governs only later reads and writes.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    const int e = errno;
    Close();
    return Error::Errno(e, "connect");
  }
  // Small requests leave at once instead of waiting for the acknowledgement of earlier ones.
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {};
}

void TcpClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string TcpClient::LocalAddress() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "";
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

Error TcpClient::waitFor(short events, std::chrono::steady_clock::time_point until) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return kTimeout;
    pollfd p{fd_, events, 0};
    // The cast cut off a fraction of a millisecond; adding 1 keeps the wait from ending early: 1.4
    // ms left counts as 1 and polls for 2. A timeout or a signal loops back to measure the time
    // again.
    const int n = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    // A hangup or socket error also counts as ready; the caller's next send or recv then reports
    // it.
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return Error::Errno(errno, "poll");
  }
}

Error TcpClient::Write(std::span<const uint8_t> bytes) {
  if (fd_ < 0) return Error::Text("not connected");
  // One deadline covers the whole buffer, however many sends it takes.
  const auto until = std::chrono::steady_clock::now() + patience_;
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a fatal SIGPIPE;
    // MSG_DONTWAIT returns on a full buffer, so that the deadline can apply.
    const ssize_t w = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      off += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Error e = waitFor(POLLOUT, until)) return e;
      continue;
    }
    return Error::Errno(errno, "send");
  }
  return {};
}

Error TcpClient::Write(std::string_view bytes) {
  return Write(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Bytes taken before a failure are not put back, so after a timeout midway the stream no longer
// stands at the start of a reply.
Error TcpClient::readInto(uint8_t* p, size_t n) {
  if (fd_ < 0) return Error::Text("not connected");
  const auto until = std::chrono::steady_clock::now() + patience_;
  size_t off = 0;
  while (off < n) {
    const ssize_t r = ::recv(fd_, p + off, n - off, MSG_DONTWAIT);
    if (r > 0) {
      off += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) return ErrEOF;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (Error e = waitFor(POLLIN, until)) return e;
      continue;
    }
    // A peer that closes with unread input sends a reset, so callers see both kinds of ending as
    // ErrEOF.
    if (errno == ECONNRESET) return ErrEOF;
    return Error::Errno(errno, "recv");
  }
  return {};
}

Result<std::vector<uint8_t>> TcpClient::ReadExact(size_t n) {
  std::vector<uint8_t> out(n);
  if (Error e = readInto(out.data(), n)) return e;
  return out;
}

bool TcpClient::WaitClosed(std::vector<uint8_t>* before) {
  if (fd_ < 0) return false;
  const auto until = std::chrono::steady_clock::now() + patience_;
  uint8_t buf[4096];
  for (;;) {
    const ssize_t r = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (r > 0) {
      if (before) before->insert(before->end(), buf, buf + r);
      continue;
    }
    if (r == 0 || (r < 0 && errno == ECONNRESET)) return true;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    // Patience run out, or a failed poll: the end was not seen.
    if (waitFor(POLLIN, until)) return false;
  }
}

bool TcpClient::Silent(std::chrono::milliseconds d) {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  int n;
  // Poll takes no bytes, so a later read still gets them. The peer's close also makes the socket
  // readable and thus counts as not silent. A signal restarts the full wait.
  do n = ::poll(&p, 1, static_cast<int>(d.count()));
  while (n < 0 && errno == EINTR);
  return n == 0;
}

Error TcpClient::Send(uint8_t code) { return Write(std::span(&code, 1)); }

Error TcpClient::Send(uint8_t code, std::span<const uint8_t> payload) {
  // Code, length and payload share one buffer and go to Write together. An empty payload still
  // sends a zero length, unlike the overload with the code alone.
  tx_.resize(5 + payload.size());
  tx_[0] = code;
  StoreBE32(tx_.data() + 1, static_cast<uint32_t>(payload.size()));
  if (!payload.empty()) std::memcpy(tx_.data() + 5, payload.data(), payload.size());
  return Write(tx_);
}

Result<TcpReply> TcpClient::readReply(bool data) {
  uint8_t head[5];
  // The first byte is read alone: an acknowledgement has no more, and asking for five would wait
  // until the patience ran out.
  if (Error e = readInto(head, 1)) return e;
  if (head[0] > 1) return Error::Text("reply of unknown type " + std::to_string(head[0]));
  TcpReply r;
  if (head[0] == 0 && !data) return r;
  if (Error e = readInto(head + 1, 4)) return e;
  const uint32_t n = LoadBE32(head + 1);
  // Checked before the resize, so a garbled length cannot ask for up to 4 GiB; exactly 2 GiB still
  // passes.
  if (n > (uint32_t{1} << 31)) return Error::Text("reply length " + std::to_string(n));
  rx_.resize(n);
  if (Error e = readInto(rx_.data(), n)) return e;
  if (head[0] == 0) {
    r.kind = TcpReply::Kind::Data;
    r.payload = rx_;
    return r;
  }
  // An error packet holds a text with its own length inside the packet's: "no" comes as packet
  // length 6, text length 2, then the two letters. The text must fill the packet exactly.
  TcpFieldReader fr(rx_);
  auto text = fr.Text();
  if (!text || fr.left() != 0) return Error::Text("malformed error reply of " + std::to_string(n) + " bytes");
  r.kind = TcpReply::Kind::Error;
  r.error.assign(*text);
  return r;
}

Result<TcpReply> TcpClient::ReadAck() { return readReply(false); }
Result<TcpReply> TcpClient::ReadData() { return readReply(true); }

Result<TcpReply> TcpClient::CallAck(uint8_t code, const TcpFields& f) {
  if (Error e = Send(code, f)) return e;
  return ReadAck();
}
Result<TcpReply> TcpClient::CallData(uint8_t code, const TcpFields& f) {
  if (Error e = Send(code, f)) return e;
  return ReadData();
}
Result<TcpReply> TcpClient::CallData(uint8_t code) {
  if (Error e = Send(code)) return e;
  return ReadData();
}

Result<TcpClient::Challenge> TcpClient::AskSalt(std::string_view login) {
  if (Error e = Send(0, std::span(reinterpret_cast<const uint8_t*>(login.data()), login.size()))) return e;
  Result<TcpReply> r = ReadData();
  if (!r) return r.error();
  // A refusal by the server and a broken connection both reach the caller as an Error.
  if (!r->ok()) return Error::Text(r->error);
  // Raw bytes: the salt, a 0 byte, the 32 characters of the key.
  const std::span<const uint8_t> p = r->payload;
  // Split from the end, as the salt's length is not sent: in 41 bytes the salt is the first 8, the
  // zero stands at index 8 and the key fills 9 to 40. The size test comes first so the subtraction
  // cannot wrap.
  if (p.size() < 33 || p[p.size() - 33] != 0)
    return Error::Text("salt reply of " + std::to_string(p.size()) + " bytes");
  // Copied into strings, because reading the reply to Answer overwrites rx_.
  return Challenge{std::string(AsText(p.first(p.size() - 33))), std::string(AsText(p.last(32)))};
}

Result<TcpReply> TcpClient::Answer(std::string_view answer) {
  if (Error e = Send(1, std::span(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()))) return e;
  return ReadData();
}

Result<std::string> TcpClient::Login(std::string_view login, std::string_view password) {
  Result<Challenge> c = AskSalt(login);
  if (!c) return c.error();
  Result<TcpReply> r = Answer(LoginAnswerFor(password, c->salt, c->key));
  if (!r) return r.error();
  if (!r->ok()) return Error::Text(r->error);
  TcpFieldReader fr(r->payload);
  auto uid = fr.Text();
  // The uid must be the whole payload; trailing bytes count as a malformed reply.
  if (!uid || fr.left() != 0) return Error::Text("session reply of " + std::to_string(r->payload.size()) + " bytes");
  return std::string(*uid);
}

Result<TcpReply> TcpClient::Resume(std::string_view uid) {
  if (Error e = Send(2, std::span(reinterpret_cast<const uint8_t*>(uid.data()), uid.size()))) return e;
  return ReadAck();
}

}  // namespace vel::testing
