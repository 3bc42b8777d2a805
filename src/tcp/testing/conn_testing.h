#pragma once
// A connection over one end of a socket pair, the test playing the client
// on the other end: what it writes is the request, what it reads the reply.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/endian.h"
#include "tcp/conn/conn.h"

namespace vel::tcp::testing {

class ConnPair {
 public:
  explicit ConnPair(std::string remote = "127.0.0.1:40000") {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
    conn = std::make_unique<ConnT>(sv[0], std::move(remote));
    peer_ = sv[1];
  }
  ~ConnPair() {
    if (peer_ >= 0) ::close(peer_);
  }
  ConnPair(const ConnPair&) = delete;
  ConnPair& operator=(const ConnPair&) = delete;

  // Client side: raw bytes, or one request packet (length + payload).
  void Send(const std::vector<uint8_t>& b) const {
    size_t off = 0;
    while (off < b.size()) {
      const ssize_t w = ::send(peer_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return;
      off += static_cast<size_t>(w);
    }
  }
  void SendPacket(const std::vector<uint8_t>& payload) const {
    std::vector<uint8_t> b(4);
    StoreBE32(b.data(), static_cast<uint32_t>(payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
    Send(b);
  }
  // Everything the server side wrote so far (waits briefly for it).
  std::vector<uint8_t> Received() const {
    std::vector<uint8_t> out;
    uint8_t buf[65536];
    for (;;) {
      const ssize_t n = ::recv(peer_, buf, sizeof(buf), MSG_DONTWAIT);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }
  // Exactly n bytes the server side wrote, waiting up to timeoutMs for them;
  // fewer when the server side ends or the time runs out.
  std::vector<uint8_t> ReadExactly(size_t n, int timeoutMs = 5000) const {
    std::vector<uint8_t> out(n);
    size_t got = 0;
    while (got < n) {
      pollfd p{peer_, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0) break;
      const ssize_t r = ::recv(peer_, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }
  void CloseClient() {
    ::close(peer_);
    peer_ = -1;
  }

  std::unique_ptr<ConnT> conn;

 private:
  int peer_ = -1;
};

// Field builders for request payloads.
struct Req {
  std::vector<uint8_t> b;
  Req& Int(int64_t v) {
    uint8_t x[8];
    StoreBE64(x, static_cast<uint64_t>(v));
    b.insert(b.end(), x, x + 8);
    return *this;
  }
  Req& Int16(int16_t v) {
    uint8_t x[2];
    StoreBE16(x, static_cast<uint16_t>(v));
    b.insert(b.end(), x, x + 2);
    return *this;
  }
  Req& Byte(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Req& Bool(bool v) { return Byte(v ? 1 : 0); }
  Req& Text(std::string_view s) {
    uint8_t x[4];
    StoreBE32(x, static_cast<uint32_t>(s.size()));
    b.insert(b.end(), x, x + 4);
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Req& Raw(std::vector<uint8_t> v) {
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
};

}  // namespace vel::tcp::testing
