/*
 * Carries one connection's bytes between its socket and the request handlers. Reads drain a small
 * buffer that is refilled from the socket, while big payloads bypass it; writes try the socket
 * first and wait only when it is full. Both sides wait in the same poll loop against an absolute
 * point in time, so a slow trickle of bytes does not extend a read's deadline. A payload's growing
 * buffer is also counted in a process-wide total, which is why a request on one connection can be
 * refused because of others.
 */
#include "tcp/conn/conn.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/endian.h"
#include "common/logger.h"

namespace vel::tcp {

namespace {
constexpr int64_t kDefaultMaxPacket = int64_t{256} << 20;
constexpr int64_t kDefaultMaxPending = int64_t{1} << 30;
constexpr size_t kChunk = 1024;

using Clock = std::chrono::steady_clock;

std::atomic<int64_t> pendingBytes{0};

// The bytes one request being read has counted against the process's bound;
// given back when it is whole, or at any failure.
class PendingShare {
 public:
  PendingShare() = default;
  ~PendingShare() { Release(); }
  PendingShare(const PendingShare&) = delete;
  PendingShare& operator=(const PendingShare&) = delete;
  // False, taking nothing, when n more would go over the bound.
  bool Take(int64_t n) {
    // Adding first and testing the sum afterwards keeps two threads from both claiming the same
    // last room. fetch_add returns the old total, hence the second + n.
    if (pendingBytes.fetch_add(n) + n > MaxPendingBytes()) {
      pendingBytes.fetch_sub(n);
      return false;
    }
    held_ += n;
    return true;
  }
  void Release() {
    // Harmless when repeated: held_ is zero after the first call, so the destructor can follow
    // GetBuff's explicit release.
    pendingBytes.fetch_sub(held_);
    held_ = 0;
  }

 private:
  int64_t held_ = 0;
};
}  // namespace

int64_t EnvCount(const char* name, int64_t dflt, int64_t max) {
  const char* s = std::getenv(name);
  if (s == nullptr || *s == 0) return dflt;
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(s, &end, 10);
  // strtoll reports overflow only through errno, which is why it is cleared first. Trailing
  // characters also reject the value, so "64k" gives dflt and not 64.
  if (errno != 0 || end == s || *end != 0 || n <= 0 || n > max) return dflt;
  return static_cast<int64_t>(n);
}

int64_t MaxPacketLen() {
  static const int64_t v = EnvCount("VELMAR_TCP_MAX_PACKET", kDefaultMaxPacket, 0x7fffffffLL);
  return v;
}

int64_t MaxPendingBytes() {
  // The ceiling of a quarter of the int64_t range leaves headroom for Take, which adds to the
  // total before testing it.
  static const int64_t v = EnvCount("VELMAR_TCP_MAX_PENDING", kDefaultMaxPending, INT64_MAX / 4);
  return v;
}

int64_t PendingRequestBytes() { return pendingBytes.load(); }

ConnT::ConnT(int fd, std::string remote) : fd_(fd), remote_(std::move(remote)) {
  const size_t colon = remote_.find(':');
  // Without a colon, find gives npos and the whole of remote_ becomes the address.
  ip_ = remote_.substr(0, colon);
}

ConnT::~ConnT() {
  if (fd_ >= 0) ::close(fd_);
}

void ConnT::Shutdown() {
  // Set before the socket is shut, so a thread woken by the shutdown already sees IsShut() as
  // true.
  shut_.store(true);
  ::shutdown(fd_, SHUT_RDWR);
}

Error ConnT::waitFor(short events, Clock::time_point until) {
  for (;;) {
    int timeoutMs = -1;
    if (until != Clock::time_point::max()) {
      const auto left = until - Clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return ErrTimeout;
      // Rounded up, because 0.4 ms cut to 0 would make poll return at once and report a time-out
      // early.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeoutMs = ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
    }
    pollfd p{fd_, events, 0};
    const int r = ::poll(&p, 1, timeoutMs);
    if (r > 0) return {};
    if (r == 0) return ErrTimeout;
    // The loop works out the time left again, so signals cannot lengthen the wait.
    if (errno == EINTR) continue;
    return Error::Errno(errno);
  }
}

Error ConnT::fill() {
  // Discards whatever is buffered, so callers come here only once rpos_ has reached rend_.
  rpos_ = rend_ = 0;
  for (;;) {
    if (Error e = waitFor(POLLIN, deadline_); !e.ok()) return e;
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
    if (rpos_ == rend_) {
      // Large payloads go straight from the socket into the caller's buffer.
      if (n >= sizeof(rbuf_)) {
        if (Error e = waitFor(POLLIN, deadline_); !e.ok()) return e;
        // Asks for no more than n, leaving the next request's bytes in the socket. For n = 5000
        // with 100 bytes buffered, those 100 are copied first and the other 4900 are read
        // directly; once fewer than 4096 remain, they go through the buffer.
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

Result<uint32_t> ConnT::ReadLen() {
  uint8_t b[4];
  if (Error e = readExact(b, 4); !e.ok()) return Error::Text("error read len packet " + e.Text());
  return LoadBE32(b);
}

Result<int32_t> ConnT::GetLenPacket() {
  Result<uint32_t> len = ReadLen();
  if (!len.ok()) return len.error();
  const uint32_t n = *len;
  if (n & 0x80000000u) return Error::Text("invalid packet len");
  if (static_cast<int64_t>(n) > MaxPacketLen()) {
    VLOG_ERROR("tcp: packet of", n, "bytes from", remote_, "is over the limit of", MaxPacketLen(),
               "bytes; connection closed");
    Shutdown();
    return ErrPacketTooLong;
  }
  // The cast cannot overflow, as MaxPacketLen() is at most 0x7fffffff.
  return static_cast<int32_t>(n);
}

Error ConnT::GetBuff(std::vector<uint8_t>& out, size_t n) {
  out.clear();
  if (n == 0) return {};
  PendingShare share;
  for (size_t have = 0; have < n;) {
    // A payload of 200000 bytes grows to 65536, then 131072, then 200000, and only the increase is
    // counted at each step.
    const size_t to = std::min(n, std::max(kFirstPayloadChunk, 2 * have));
    if (!share.Take(static_cast<int64_t>(to - have))) {
      VLOG_ERROR("tcp: requests being read hold over", MaxPendingBytes(), "bytes; connection from", remote_,
                 "closed");
      // Given back before the peer can see the close: a request that goes on
      // at once must find the bytes free.
      share.Release();
      Shutdown();
      return ErrPendingOverLimit;
    }
    out.resize(to);
    Error e = readExact(out.data() + have, to - have);
    if (e.Is(ErrEOF)) return ErrEOF;
    if (!e.ok()) return Error::Text("Read error - " + e.Text() + "\n");
    have = to;
  }
  return {};
}

void ConnT::ReleaseLarge() {
  // Swapping with an empty vector really frees the storage; clear() would keep the capacity. Views
  // from GetPacket are invalid after this.
  if (payload_.capacity() > kKeepPayloadBytes) std::vector<uint8_t>().swap(payload_);
}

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
  const std::span<const uint8_t> parts[1] = {bytes};
  return Write(parts);
}

Error ConnT::Write(std::span<const std::span<const uint8_t>> parts) {
  constexpr size_t kMaxParts = 4;
  if (parts.size() > kMaxParts) return Error::Errno(EINVAL);
  iovec iov[kMaxParts];
  size_t n = 0;
  for (const std::span<const uint8_t> b : parts) {
    // An empty part left at the end would make sendmsg return 0, which is reported below as EPIPE.
    if (b.empty()) continue;
    iov[n++] = iovec{const_cast<uint8_t*>(b.data()), b.size()};
  }
  iovec* v = iov;
  // Every byte the peer takes gives the write its time anew.
  auto stall = [&] {
    if (writeTimeout_ == Clock::duration::max()) return deadline_;
    const Clock::time_point now = Clock::now();
    // Tests the room left before adding, since now plus a huge timeout would overflow.
    const Clock::time_point at = writeTimeout_ > Clock::time_point::max() - now ? Clock::time_point::max()
                                                                                 : now + writeTimeout_;
    return std::min(deadline_, at);
  };
  Clock::time_point until = stall();
  while (n > 0) {
    msghdr m{};
    m.msg_iov = v;
    m.msg_iovlen = n;
    // A vanished peer gives EPIPE instead of a SIGPIPE that could end the process, and a full
    // socket returns at once so that the waiting is done in waitFor, under a time limit.
    const ssize_t w = ::sendmsg(fd_, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      // Past the parts sent whole, into the one sent in part.
      for (size_t left = static_cast<size_t>(w); left > 0;) {
        // With parts of 5, 10 and 20 bytes and w = 12, the first is dropped, the second moves on
        // by 7 with 3 left, and the third is untouched.
        const size_t take = std::min(left, v->iov_len);
        v->iov_base = static_cast<uint8_t*>(v->iov_base) + take;
        v->iov_len -= take;
        left -= take;
        if (v->iov_len == 0) {
          ++v;
          --n;
        }
      }
      until = stall();
      continue;
    }
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Error e = waitFor(POLLOUT, until); !e.ok()) {
        // This covers deadline_ too, because until is the earlier of the two limits.
        if (e.Is(ErrTimeout)) Shutdown();
        return e;
      }
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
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
  // Freed only after the write, which sends straight from the packet's storage.
  pkt.Free();
  return e;
}

Error ConnT::SendPacket(TideBufT& pkt, std::span<const uint8_t> tail) {
  const std::span<const uint8_t> p = pkt.GetPack();
  if (p.size() < 5) {
    pkt.Free();
    return Error::Errno(EINVAL);
  }
  // The head is copied so that its length can be raised without altering pkt. A payload of 14
  // bytes with a 1-byte tail is announced as 15, and neither body nor tail is copied.
  uint8_t head[5];
  std::memcpy(head, p.data(), 5);
  StoreBE32(head + 1, static_cast<uint32_t>(LoadBE32(head + 1) + tail.size()));
  const std::span<const uint8_t> parts[3] = {head, p.subspan(5), tail};
  Error e = Write(parts);
  pkt.Free();
  return e;
}

Error ConnT::SendError(std::string_view text) {
  VLOG_DEBUG("SendError", text);
  TideBufT pkt = TideBufT::NewFlow(1, static_cast<int64_t>(text.size()));
  // The text carries its own 4-byte length, so 30 bytes of text make a payload of 34.
  pkt.AddString(text);
  return LogWrite(SendPacket(pkt));
}

Error ConnT::SendError(const Error& e) { return SendError(e.ok() ? std::string() : e.Text()); }

}  // namespace vel::tcp
