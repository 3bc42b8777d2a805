/*
 * Carries the byte stream of one client socket: reads length-prefixed packets and writes replies,
 * with each wait bound by the connection's deadline. Small reads pass through rbuf_, where rpos_
 * and rend_ mark the unread bytes, and GetPacket collects a payload in payload_. readExact is the
 * base of the packet readers, Write that of the replies, and both wait in waitFor. A packet must
 * be read or discarded to its end before the next command, or the following bytes are taken for
 * the wrong thing.
 */
#include "tcp/conn.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/endian.h"
#include "common/logger.h"

namespace vel::tcp {

namespace {
constexpr int64_t kDefaultMaxPacket = int64_t{256} << 20;
constexpr size_t kChunk = 1024;
}  // namespace

// Takes the variable only if its whole text is a decimal number from 1 to max. Unset, empty, "0",
// "64k" or an overflowing number gives dflt.
int64_t EnvByteCount(const char* name, int64_t dflt, int64_t max) {
  const char* s = std::getenv(name);
  if (s == nullptr || *s == 0) return dflt;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old value would reject
  // a good number.
  errno = 0;
  const long long n = std::strtoll(s, &end, 10);
  if (errno != 0 || end == s || *end != 0 || n <= 0 || n > max) return dflt;
  return static_cast<int64_t>(n);
}

// Read once, on the first call; later changes to the environment have no effect. The upper bound
// is the largest int32_t, the type in which GetLenPacket returns a length.
int64_t MaxPacketLen() {
  static const int64_t v = EnvByteCount("VELMAR_TCP_MAX_PACKET", kDefaultMaxPacket, 0x7fffffffLL);
  return v;
}

ConnT::ConnT(int fd, std::string remote) : fd_(fd), remote_(std::move(remote)) {
  // Keeps the text before the first colon: "host:4000" gives "host". With no colon, find returns
  // npos and substr takes the whole string.
  const size_t colon = remote_.find(':');
  ip_ = remote_.substr(0, colon);
}

ConnT::~ConnT() {
  if (fd_ >= 0) ::close(fd_);
}

// Ends traffic both ways but leaves the descriptor open until the destructor, so its number cannot
// be reused while a read or write is still working with it.
void ConnT::Shutdown() {
  shut_.store(true);
  ::shutdown(fd_, SHUT_RDWR);
}

// Waits until the socket is ready or the deadline passes. The time left is worked out anew on each
// turn, so interrupted polls do not lengthen the wait. A deadline of max() means no limit.
Error ConnT::waitFor(short events) {
  for (;;) {
    int timeoutMs = -1;
    if (deadline_ != std::chrono::steady_clock::time_point::max()) {
      const auto left = deadline_ - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return ErrTimeout;
      // Rounded up: with 0.4 ms left, rounding down would give 0 and report a timeout early.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeoutMs = ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
    }
    pollfd p{fd_, events, 0};
    const int r = ::poll(&p, 1, timeoutMs);
    // Errors and hang-ups also count as ready; the caller's next recv or send reports them.
    if (r > 0) return {};
    if (r == 0) return ErrTimeout;
    if (errno == EINTR) continue;
    return Error::Errno(errno);
  }
}

// Call only when the buffer is used up, since resetting the positions drops unread bytes. Success
// means at least one byte is there.
Error ConnT::fill() {
  rpos_ = rend_ = 0;
  for (;;) {
    if (Error e = waitFor(POLLIN); !e.ok()) return e;
    const ssize_t n = ::recv(fd_, rbuf_, sizeof(rbuf_), 0);
    if (n > 0) {
      rend_ = static_cast<size_t>(n);
      return {};
    }
    if (n == 0) return ErrEOF;
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return Error::Errno(errno);
  }
}

Error ConnT::readExact(uint8_t* p, size_t n) {
  while (n > 0) {
    // The socket is touched only once the buffer is empty, which keeps the bytes in order. For
    // example, with 4 bytes buffered and 10 wanted, 4 are copied first and the other 6 come from a
    // refill.
    if (rpos_ == rend_) {
      // Large payloads go straight from the socket into the caller's buffer.
      if (n >= sizeof(rbuf_)) {
        if (Error e = waitFor(POLLIN); !e.ok()) return e;
        const ssize_t r = ::recv(fd_, p, n, 0);
        if (r > 0) {
          p += r;
          n -= static_cast<size_t>(r);
          continue;
        }
        if (r == 0) return ErrEOF;
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return Error::Errno(errno);
      }
      if (Error e = fill(); !e.ok()) return e;
    }
    const size_t take = std::min(n, rend_ - rpos_);
    std::memcpy(p, rbuf_ + rpos_, take);
    rpos_ += take;
    p += take;
    n -= take;
  }
  return {};
}

Result<uint8_t> ConnT::ReadByte() {
  if (rpos_ == rend_) {
    if (Error e = fill(); !e.ok()) return e;
  }
  return rbuf_[rpos_++];
}

Result<int32_t> ConnT::GetLenPacket() {
  uint8_t b[4];
  if (Error e = readExact(b, 4); !e.ok()) return Error::Text("error read len packet " + e.Text());
  const uint32_t n = LoadBE32(b);
  // With the top bit set the length would turn negative as an int32_t.
  if (n & 0x80000000u) return Error::Text("invalid packet len");
  if (static_cast<int64_t>(n) > MaxPacketLen()) {
    VLOG_ERROR("tcp: packet of", n, "bytes from", remote_, "is over the limit of", MaxPacketLen(),
               "bytes; connection closed");
    // The payload is left unread, so the start of the next command cannot be found and the
    // connection has to end. A length equal to the limit still passes.
    Shutdown();
    return ErrPacketTooLong;
  }
  return static_cast<int32_t>(n);
}

Error ConnT::GetBuff(std::vector<uint8_t>& out, size_t n) {
  out.resize(n);
  if (n == 0) return {};
  Error e = readExact(out.data(), n);
  if (e.ok()) return {};
  // The end of the stream stays recognisable as ErrEOF; other errors are wrapped in text.
  if (e.Is(ErrEOF)) return ErrEOF;
  return Error::Text("Read error - " + e.Text() + "\n");
}

// The returned view points into payload_, so it is valid only until the next call, which resizes
// and overwrites that buffer.
Result<std::span<const uint8_t>> ConnT::GetPacket() {
  auto n = GetLenPacket();
  if (!n.ok()) {
    VLOG_ERROR(n.error());
    return n.error();
  }
  if (Error e = GetBuff(payload_, static_cast<size_t>(*n)); !e.ok()) return e;
  std::span<const uint8_t> view(payload_.data(), payload_.size());
  return view;
}

// Reads past one packet without storing it, in chunks: 2500 bytes go as 1024, 1024 and 452.
Error ConnT::DiscardPacket() {
  auto n = GetLenPacket();
  if (!n.ok()) return n.error();
  uint8_t scratch[kChunk];
  size_t left = static_cast<size_t>(*n);
  while (left > 0) {
    const size_t take = std::min(left, sizeof(scratch));
    Error e = readExact(scratch, take);
    if (!e.ok()) return e.Is(ErrEOF) ? Error(ErrEOF) : Error::Text("Read error - " + e.Text() + "\n");
    left -= take;
  }
  return {};
}

Error ConnT::Write(std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  while (n > 0) {
    // MSG_DONTWAIT makes a full send buffer return at once, so the wait happens in waitFor under
    // the deadline. MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a signal that
    // would end the process.
    const ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Error e = waitFor(POLLOUT); !e.ok()) return e;
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    // A send that returns 0 sets no errno, so EPIPE stands in for a stale value.
    return Error::Errno(w < 0 ? errno : EPIPE);
  }
  return {};
}

Error ConnT::LogWrite(Error e) {
  if (!e.ok()) VLOG_ERROR("error write response " + e.Text());
  return e;
}

Error ConnT::SendAck() {
  static constexpr uint8_t kAck[1] = {0};
  return Write(kAck);
}

Error ConnT::SendPacket(TideBufT& pkt) {
  Error e = Write(pkt.GetPack());
  // Freed whether or not the write succeeded, and only after it, because the write reads the
  // packet's bytes.
  pkt.Free();
  return e;
}

// Returns the outcome of the write, not the error being reported, so a handler that has told the
// client of a refusal returns success.
Error ConnT::SendError(std::string_view text) {
  VLOG_DEBUG("SendError", text);
  TideBufT pkt = TideBufT::NewFlow(1, static_cast<int64_t>(text.size()));
  pkt.AddString(text);
  return LogWrite(SendPacket(pkt));
}

Error ConnT::SendError(const Error& e) { return SendError(e.ok() ? std::string() : e.Text()); }

}  // namespace vel::tcp
