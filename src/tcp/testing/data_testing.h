#pragma once
// Test support of the data commands: a handler run against a connection
// pair with its whole reply collected, replies built field by field, and
// an open base bound to a handle without the registry.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "common/endian.h"
#include "engine/base/quillbase.h"
#include "engine/base/quillbase_internals.h"
#include "engine/testing/quillbase_testing.h"
#include "tcp/conn/conn.h"
#include "tcp/testing/conn_testing.h"

namespace vel::tcp::data_testing {

using testing::ConnPair;
using testing::Req;

using Bytes = std::vector<uint8_t>;
using Handler = Error (*)(ConnT&);

struct Exchanged {
  Error err;  // the handler's result
  Bytes out;  // everything it wrote
};

// Sends payload as one request packet, runs h in a task of its own and
// collects what it writes, so replies larger than the socket's buffer
// cannot stall it.
inline Exchanged Exchange(ConnPair& p, Handler h, const Bytes& payload) {
  p.SendPacket(payload);
  Exchanged c;
  std::atomic<bool> done{false};
  std::thread t([&] {
    c.err = h(*p.conn);
    done.store(true);
  });
  for (;;) {
    const bool finished = done.load();
    Bytes got = p.Received();
    c.out.insert(c.out.end(), got.begin(), got.end());
    if (finished && got.empty()) break;
    if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  t.join();
  return c;
}

// A data reply with this payload.
inline Bytes DataReply(const Bytes& payload) {
  // Sized once and copied into: GCC 12 reports false bounds faults for an
  // insert after a sized construction.
  Bytes b(5 + payload.size());
  b[0] = 0;
  StoreBE32(b.data() + 1, static_cast<uint32_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), b.begin() + 5);
  return b;
}

// The text of an error reply; "<not an error reply>" for anything else.
inline std::string ErrorText(const Bytes& b) {
  if (b.size() < 9 || b[0] != 1) return "<not an error reply>";
  const uint32_t len = LoadBE32(b.data() + 5);
  if (b.size() != 9 + size_t{len}) return "<not an error reply>";
  return std::string(b.begin() + 9, b.end());
}

// The payload of a data reply; empty for anything else.
inline Bytes Payload(const Bytes& b) {
  if (b.size() < 5 || b[0] != 0 || LoadBE32(b.data() + 1) != b.size() - 5) return {};
  return Bytes(b.begin() + 5, b.end());
}

inline const Bytes kAck = {0};

// An open engine over a scratch base (auto-added series), bound to handle 1
// of a connection pair whose peer is "127.0.0.1:40000".
class BaseOnHandle : public ::testing::Test {
 protected:
  explicit BaseOnHandle(int64_t dataSize = 4) : f_(dataSize) {}
  void SetUp() override {
    ASSERT_FALSE(f_.Open());
    Bind(1, f_.base->Db());
  }
  void Bind(int64_t handle, std::shared_ptr<engine::Engine> db) {
    DbPair pair;
    pair.Db = std::move(db);
    pair.name = "b";
    p_.conn->Buf().Dbs.emplace(handle, std::move(pair));
  }
  engine::Quillbase& Q() { return f_.Q(); }
  // A series of that type in the table (its storage starts with its first row).
  void AddSeries(int64_t id, int64_t type) {
    engine::SeriesT s;
    s.Id = id;
    s.Type = type;
    s.Name = "s" + std::to_string(id);
    ASSERT_FALSE(engine::QuillbaseInternals::Series(Q()).Add(s));
  }
  void AddRow(int64_t id, int64_t t, const Value& v, engine::Quality q = {}) {
    Result<engine::RowBlockPtr> r = Q().Add(id, t, v, q);
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }
  Exchanged Do(Handler h, const Bytes& payload) { return data_testing::Exchange(p_, h, payload); }

  engine::testing::EngineFixture f_;
  ConnPair p_;
};

}  // namespace vel::tcp::data_testing
