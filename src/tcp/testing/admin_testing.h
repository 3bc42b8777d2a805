#pragma once
// Test fixture of the base and series commands: the engine's registry
// fixture (the real engine over a store in a scratch folder, the manual hub
// whose events are kept as JSON texts) made the commands' registry, and a
// handler call over a ConnPair whose connection works on them.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/endian.h"
#include "common/tide_buf.h"
#include "engine/testing/bases_testing.h"
#include "tcp/testing/conn_testing.h"
#include "tcp/testing/users_testing.h"  // ErrorReply

namespace vel::tcp::testing {

using Handler = Error (*)(ConnT&);

inline const std::vector<uint8_t> kAck{0};

class AdminTest : public engine::testing::BasesTestBase {
 protected:
  void SetUp() override {
    KeepEvents();
    BasesTestBase::SetUp();
    if (HasFatalFailure()) return;
    deps_.bases = reg_.get();
    deps_.hub = &hub_;
    deps_.cfg = Cfg;
  }
  // Runs a handler on one request packet (or on the code byte alone) and
  // gives what it wrote; the handler reports no error.
  std::vector<uint8_t> Call(Handler h, const Req& req) {
    ConnPair p;
    p.conn->deps = deps_;
    p.SendPacket(req.b);
    EXPECT_FALSE(h(*p.conn));
    return p.Received();
  }
  std::vector<uint8_t> CallBare(Handler h) {
    ConnPair p;
    p.conn->deps = deps_;
    EXPECT_FALSE(h(*p.conn));
    return p.Received();
  }
  // The payload of a data reply (a failure when the reply is none).
  static std::vector<uint8_t> Payload(const std::vector<uint8_t>& reply) {
    if (reply.size() < 5 || reply[0] != 0 || LoadBE32(reply.data() + 1) != reply.size() - 5) {
      ADD_FAILURE() << "not a data reply of " << reply.size() << " bytes";
      return {};
    }
    return std::vector<uint8_t>(reply.begin() + 5, reply.end());
  }
  // What read(rd) decodes from a data reply's payload, which it must take
  // up whole (bytes left over are a failure).
  template <class Read>
  static auto ReadOne(const std::vector<uint8_t>& reply, Read read) {
    const std::vector<uint8_t> p = Payload(reply);
    TideBufT rd(p);
    auto r = read(rd);
    EXPECT_EQ(rd.Remaining(), 0u);
    return r;
  }
  // A base made straight in the registry: a small "fs" base below db_path.
  void MakeBase(const std::string& name) { BasesTestBase::MakeBase(name, 200, "10mb"); }
  // What every call's connection works on; a fixture may add its users
  // and tag groups.
  CommandDeps deps_;
};

}  // namespace vel::tcp::testing
