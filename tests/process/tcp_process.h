#pragma once
// The fixture of the real-process TCP tests: a server on a free port with an
// administrator and a user without rights, and the helpers that build
// request payloads and check replies byte by byte.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <random>
#include <thread>

#include "common/endian.h"
#include "process/installation.h"
#include "process/tcp_requests.h"
#include "server/testing/server_testing.h"
#include "server/users/users.h"
#include "support/tcp_client.h"

namespace vel {
// Inline: not every test file that includes this uses each helper.
namespace {

using testing::Installation;
using testing::TcpClient;
using testing::TcpFieldReader;
using testing::TcpFields;
using testing::TcpRecordSet;
using testing::TcpReply;
using testing::AsBytes;
using testing::BaseFields;
using testing::FromCP;
using testing::HandleSeries;
using testing::IsAck;
using testing::IsData;
using testing::IsError;
using testing::kAdminPassword;
using testing::kAdminSalt;
using testing::kGood;
using testing::kLINT;
using testing::kReaderPassword;
using testing::kSTRING;
using testing::Name;
using testing::Open;
using testing::Paged;
using testing::ReadAllPages;
using testing::Range;
using testing::SeriesFields;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr int64_t kMaxPacket = 1 << 20;  // VELMAR_TCP_MAX_PACKET of the test servers
constexpr int64_t kTimeMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kTimeMax = std::numeric_limits<int64_t>::max();

inline std::string Hex(std::span<const uint8_t> b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += kHex[x >> 4];
    s += kHex[x & 15];
    s += ' ';
  }
  return s;
}

inline Bytes Be32(uint32_t v) {
  Bytes b(4);
  StoreBE32(b.data(), v);
  return b;
}

inline Bytes Concat(std::initializer_list<std::span<const uint8_t>> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An error reply on the wire: 1, the payload length, one text.
inline Bytes ErrorBytes(std::string_view text) {
  const uint32_t n = static_cast<uint32_t>(text.size());
  return Concat({Bytes{1}, Be32(4 + n), Be32(n), AsBytes(text)});
}

// Reads as many bytes as `want` holds and compares them.
inline ::testing::AssertionResult Receives(TcpClient& c, const Bytes& want) {
  Result<Bytes> got = c.ReadExact(want.size());
  if (!got) return ::testing::AssertionFailure() << "read: " << got.error().Text() << "; wanted " << Hex(want);
  if (*got != want) return ::testing::AssertionFailure() << "got    " << Hex(*got) << "\nwanted " << Hex(want);
  return ::testing::AssertionSuccess();
}

// --- request payloads -----------------------------------------------------

// A row block of n class-0 rows of one series at times from, from + step, ...;
// each value is three times its time.
inline TcpFields Block(int64_t handle, int64_t series, int64_t from, int64_t n, int64_t step = 10) {
  TcpFields f;
  f.Reserve(8 + 29 * static_cast<size_t>(n));
  f.Int(handle);
  for (int64_t i = 0; i < n; ++i) f.Row(series, from + i * step, static_cast<uint64_t>(3 * (from + i * step)), kGood);
  return f;
}

// A class-0 point row (codes 30, 33): time, value, quality.
struct Point {
  int64_t time = 0;
  uint64_t value = 0;
  uint32_t quality = 0;
  bool operator==(const Point&) const = default;
};
inline std::ostream& operator<<(std::ostream& o, const Point& p) {
  return o << "{" << p.time << ", " << p.value << ", " << p.quality << "}";
}
inline std::optional<Point> ParsePoint(std::span<const uint8_t> payload) {
  TcpFieldReader r(payload);
  auto t = r.Int();
  auto v = r.Uint();
  auto q = r.Raw(4);
  if (!t || !v || !q || r.left() != 0) return std::nullopt;
  return Point{*t, *v, LoadBE32(q->data())};
}
inline Point Expected(int64_t time) { return {time, static_cast<uint64_t>(3 * time), kGood}; }

// --- the server -----------------------------------------------------------

// A server on a free port with two users: "admin" holding every permission
// and "reader" holding none; bases go below the installation's "bases".
class TcpProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    inst.TwoUsers(kAdminSalt, kAdminPassword, kReaderPassword);
    inst.Config("{" + inst.PortField() + ", \"db_path\": \"" + inst.dir.path() + "bases\"}");
    testing::Env env = inst.Environment();
    env["VELMAR_TCP_MAX_PACKET"] = std::to_string(kMaxPacket);
    for (const auto& [k, v] : Extra()) env[k] = v;
    server = inst.Start({}, env);

    // The first connect that succeeds says the server listens.
    const auto until = Clock::now() + testing::kProcessPatience;
    TcpClient probe;
    while (probe.Connect(inst.port)) {
      if (Clock::now() > until) FAIL() << "no listener on " << inst.port << "\n" << server->Out() << server->Err();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Settings of the server beyond the fixture's own.
  virtual testing::Env Extra() const { return {}; }

  void TearDown() override {
    // The stop closes connections in every phase: logging in, logged in
    // and idle, and blocked inside a half-sent packet.
    TcpClient loggingIn = Connect();
    (void)loggingIn.Write(Bytes{0, 0});
    TcpClient idle = Admin();
    (void)idle.CallData(4);
    TcpClient halfway = Admin();
    (void)halfway.Write(Concat({Bytes{3}, Be32(100), Bytes(10, 'x')}));
    server->Send(SIGTERM);
    EXPECT_EQ(server->Wait(), 0) << server->Out() << server->Err();
    EXPECT_EQ(server->Err(), "");  // sanitizer reports land here
  }

  TcpClient Connect(std::string_view from = "") {
    TcpClient c;
    if (Error e = c.Connect(inst.port, "127.0.0.1", from)) ADD_FAILURE() << e.Text();
    return c;
  }
  // Logged in as `login`; its session uid into *uid when given.
  TcpClient As(std::string_view login, std::string* uid = nullptr) {
    TcpClient c = Connect();
    Result<std::string> s = c.Login(login, login == "admin" ? kAdminPassword : kReaderPassword);
    if (!s) ADD_FAILURE() << login << ": " << s.error().Text();
    if (s && uid) *uid = *s;
    return c;
  }
  TcpClient Admin(std::string* uid = nullptr) { return As("admin", uid); }

  // A base with series 1 (LINT) and the handle 1 on it, through c.
  void BaseWithSeries(TcpClient& c, std::string_view base) {
    EXPECT_TRUE(IsAck(c.CallAck(1, BaseFields(base))));
    EXPECT_TRUE(IsAck(c.CallAck(8, SeriesFields(base, 1, "temp", kLINT))));
    EXPECT_TRUE(IsAck(c.CallAck(2, Open(1, base))));
  }

  Installation inst;
  std::unique_ptr<testing::ServerProcess> server;
};

}  // namespace
}  // namespace vel
