#pragma once
// A small blocking client of the binary TCP protocol, written from the wire
// format alone (it shares no protocol code with the server): request
// framing, the login exchange, field writers and readers, reply parsing.
// Tests drive the real server process with it; the load program uses it
// too, so it keeps its buffers between calls and allocates nothing per row.
//
// Wire format: a request is a code byte, then for commands with parameters
// a 4-byte big-endian length and the payload. A reply is the byte 0 alone
// (acknowledgement), a data packet (0, 4-byte length, payload) or an error
// packet (1, 4-byte length, one text; the byte 1 alone for an empty text).
// Acknowledgement and data packet begin alike, so the caller says which
// one the command answers with.
//
// Not thread safe: one thread uses one client.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vel::testing {

// Request payload builder; every integer big-endian.
class TcpFields {
 public:
  TcpFields& Int(int64_t v);
  TcpFields& Uint(uint64_t v);
  TcpFields& Int32(int32_t v);
  TcpFields& Int16(int16_t v);
  TcpFields& Double(double v);
  TcpFields& Byte(uint8_t v);
  TcpFields& Bool(bool v) { return Byte(v ? 1 : 0); }
  // 4-byte length, then the bytes.
  TcpFields& Text(std::string_view s);
  TcpFields& Blob(std::span<const uint8_t> b);
  TcpFields& Raw(std::span<const uint8_t> b);
  TcpFields& Raw(std::string_view s);

  // One row of a row block: series id, class 0, time, the 8 value bytes
  // (the value's big-endian form), 4 quality bytes.
  TcpFields& Row(int64_t series, int64_t time, uint64_t value, uint32_t quality);
  // A class-1 row: the bytes as a blob.
  TcpFields& BlobRow(int64_t series, int64_t time, std::span<const uint8_t> value, uint32_t quality);

  void Clear() { b_.clear(); }
  void Reserve(size_t n) { b_.reserve(n); }
  std::span<const uint8_t> bytes() const { return b_; }
  size_t size() const { return b_.size(); }

 private:
  uint8_t* grow(size_t n);
  std::vector<uint8_t> b_;
};

// Reads reply fields in order from a payload it does not own. A field that
// is missing or runs past the end gives nullopt and leaves the position.
class TcpFieldReader {
 public:
  explicit TcpFieldReader(std::span<const uint8_t> p) : p_(p) {}
  std::optional<int64_t> Int();
  std::optional<uint64_t> Uint();
  std::optional<int32_t> Int32();
  std::optional<int16_t> Int16();
  std::optional<double> Double();
  std::optional<uint8_t> Byte();
  std::optional<bool> Bool();
  // The text's bytes as they came (no special case for a lone 0 byte).
  std::optional<std::string_view> Text();
  std::optional<std::span<const uint8_t>> Blob();
  std::optional<std::span<const uint8_t>> Raw(size_t n);
  size_t left() const { return p_.size() - at_; }

 private:
  std::span<const uint8_t> p_;
  size_t at_ = 0;
};

// One reply. Views point into the client's buffer: valid until its next read.
struct TcpReply {
  enum class Kind { Ack, Data, Error };
  Kind kind = Kind::Ack;
  std::span<const uint8_t> payload;  // Data: the payload
  std::string error;                 // Error: the text
  bool ok() const { return kind != Kind::Error; }
};

// One row of a record set; value views the reply buffer.
struct TcpRow {
  int64_t time = 0;
  std::span<const uint8_t> value;  // class 0: 8 bytes; class 1: the blob's bytes
  uint32_t quality = 0;            // the 4 quality bytes, big-endian
};

// The record set of the range reads (codes 23, 24, 25).
struct TcpRecordSet {
  std::string start, end;  // continuation points; "" when none
  bool more = false;       // the read stopped at its limit
  std::vector<TcpRow> rows;
};

// Parses a record set whose values are of class `valueClass` (0: 8 raw
// bytes, 1: blob) into out, reusing its storage. Errors: a field that is
// missing or runs past the payload, bytes left after the rows.
Error ParseRecordSet(std::span<const uint8_t> payload, int valueClass, TcpRecordSet& out);

// The login answer for a password, its salt and the challenge key:
// hex(MD5(hex(MD5(password + salt)) + key)), lower case.
std::string LoginAnswerFor(std::string_view password, std::string_view salt, std::string_view key);

// A TCP port free on every local IPv4 address, held for this process: no
// other test process picks it, and no connection's local port is drawn
// from it.
uint16_t FreeTcpPort();

class TcpClient {
 public:
  TcpClient() = default;
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;
  TcpClient(TcpClient&& o) noexcept;
  TcpClient& operator=(TcpClient&& o) noexcept;

  // Connects to an IPv4 address and port (TCP_NODELAY on), from the local
  // address `from` when one is given (any 127.x.y.z works on loopback).
  // Errors: the socket's, with errno.
  Error Connect(uint16_t port, std::string_view host = "127.0.0.1", std::string_view from = "");
  // Closes the socket; later calls fail.
  void Close();
  bool connected() const { return fd_ >= 0; }
  // The client's own address as the server sees it: "127.0.0.1:port".
  std::string LocalAddress() const;

  // How long any one read or write may wait (default 60 s, long enough
  // for a sanitizer build on a loaded machine).
  void SetPatience(std::chrono::milliseconds d) { patience_ = d; }

  // --- raw bytes ---
  Error Write(std::span<const uint8_t> bytes);
  Error Write(std::string_view bytes);
  // Exactly n bytes. Errors: ErrEOF at the end of the stream, "timeout"
  // when the patience ran out, the socket's.
  Result<std::vector<uint8_t>> ReadExact(size_t n);
  // True when the server ended the connection (end of stream or reset)
  // within the patience, taking whatever bytes came before it into `before`.
  bool WaitClosed(std::vector<uint8_t>* before = nullptr);
  // True when nothing arrived for `d` and the connection is still open.
  bool Silent(std::chrono::milliseconds d);

  // --- requests ---
  // The code byte alone.
  Error Send(uint8_t code);
  // The code byte, then the payload as a request packet.
  Error Send(uint8_t code, std::span<const uint8_t> payload);
  Error Send(uint8_t code, const TcpFields& f) { return Send(code, f.bytes()); }

  // --- replies ---
  // An error reply of the empty text (the byte 1 alone) is not told apart
  // from the start of a longer one: the client waits for its length.
  // An acknowledgement or an error reply.
  Result<TcpReply> ReadAck();
  // A data reply or an error reply.
  Result<TcpReply> ReadData();
  // Send, then ReadAck / ReadData.
  Result<TcpReply> CallAck(uint8_t code, const TcpFields& f);
  Result<TcpReply> CallData(uint8_t code, const TcpFields& f);
  Result<TcpReply> CallData(uint8_t code);

  // --- login phase (payloads are raw bytes, not text fields) ---
  struct Challenge {
    std::string salt, key;
  };
  // Type 0: the login; the salt and the challenge key of the reply.
  Result<Challenge> AskSalt(std::string_view login);
  // Type 1: the answer; a data reply holding the session uid as one text,
  // or an error reply.
  Result<TcpReply> Answer(std::string_view answer);
  // AskSalt, then Answer with the answer computed from the password. The
  // session uid; an error reply comes back as an error holding its text.
  Result<std::string> Login(std::string_view login, std::string_view password);
  // Type 2: resume a session; an acknowledgement or an error reply.
  Result<TcpReply> Resume(std::string_view uid);

 private:
  Error waitFor(short events, std::chrono::steady_clock::time_point until);
  Error readInto(uint8_t* p, size_t n);
  Result<TcpReply> readReply(bool data);

  int fd_ = -1;
  std::chrono::milliseconds patience_{60000};
  std::vector<uint8_t> rx_;  // payload of the last reply
  std::vector<uint8_t> tx_;  // the request being sent
};

}  // namespace vel::testing
