/*
 * Runs the real command loop on a second thread over a connection pair and checks the bytes the
 * client gets back. Code 47, which has no row, serves as a probe: its unknown-packet reply shows
 * that the loop is still reading codes at that point. The last test needs no connection and
 * compares the whole table with a separate list of flags.
 */
#include "tcp/commands/dispatch.h"

#include <gtest/gtest.h>

#include <future>

#include "tcp/testing/conn_testing.h"
#include "tcp/testing/users_testing.h"

namespace vel::tcp {
namespace {

using testing::Bytes;
using testing::ConnPair;
using testing::ErrorReply;

// After the leading 1 come two big-endian lengths: 18 for the rest, which is 4 length bytes plus
// 14 of text, then 14 for the text itself.
const Bytes kUnknownReply{1, 0, 0, 0, 18, 0, 0, 0, 14, 'u', 'n', 'k', 'n', 'o', 'w', 'n',
                          ' ', 'p', 'a', 'c', 'k', 'e', 't'};
const Bytes kDenied = ErrorReply("#13006 permission denied");

class TcpDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    reader = u.Add("reader", "pw");
    admin = u.Add("admin", "pw", [](server::UserT& x) {
      x.Permission.CreateBase = x.Permission.CreateUser = x.Permission.CreateSeries = true;
    });
    // Holds CreateBase on purpose, so that a refusal of code 1 can come only from Disabled.
    off = u.Add("off", "pw", [](server::UserT& x) {
      x.Disabled = true;
      x.Permission.CreateBase = true;
    });
  }

  // The command loop of p's server side, logged in as `user`, on a thread.
  std::future<void> Run(ConnPair& p, const server::UserT& user) {
    p.conn->user = user;
    p.conn->sessionUid = "q1";
    // The future of std::async blocks in its destructor until the loop returns, so a test must end
    // the loop, and p has to outlive the future.
    return std::async(std::launch::async, [&p, this] { CommandLoop(*p.conn, env); });
  }

  // Code byte and a request packet of n filler bytes.
  static Bytes Command(uint8_t code, size_t n) {
    Bytes b{code, 0, 0, 0, 0};
    StoreBE32(b.data() + 1, static_cast<uint32_t>(n));
    b.resize(5 + n, 0x2f);
    return b;
  }

  testing::TestUsers u;
  server::UserT reader, admin, off;
  std::atomic<bool> stop{false};
  // Binds references to u.users and stop, so it is declared after both.
  DispatchEnv env{u.users, stop};
};

TEST_F(TcpDispatch, QuietCodesUnknownCodesAndTheEnd) {
  ConnPair p;
  auto done = Run(p, reader);
  // Codes 50 to 52 must stay silent: a reply to one of them would arrive ahead of the expected
  // bytes and break the comparison.
  p.Send({50, 51, 52, 47});
  EXPECT_EQ(p.ReadExactly(kUnknownReply.size()), kUnknownReply);
  for (uint8_t code : {53, 61, 255}) {
    // Sent one at a time, each after the previous reply, because answering an unknown code drops
    // what the reader has buffered.
    p.Send({code});
    EXPECT_EQ(p.ReadExactly(kUnknownReply.size()), kUnknownReply) << int(code);
  }
  p.Send({0, 47});  // 0 ends the phase; what follows is never read
  done.get();
  EXPECT_TRUE(p.Received().empty());
  // Read here only after done.get(), when the loop's thread no longer uses the connection.
  EXPECT_EQ(p.conn->ReadByte().value(), 47);
}

TEST_F(TcpDispatch, FlaggedCommandsAreRefusedAndTheirPacketConsumed) {
  struct Case {
    const server::UserT* user;
    uint8_t code;
  };
  server::UserT gone;
  gone.Login = "gone";  // removed from the registry since it logged in
  for (const Case& c : {Case{&reader, 1}, Case{&reader, 20}, Case{&reader, 36}, Case{&off, 1},
                        Case{&gone, 8}, Case{&admin, 5}, Case{&admin, 27}}) {
    ConnPair p;
    auto done = Run(p, *c.user);
    // Left unread, the packet would break the probe: 10000 is stored as 0, 0, 39, 16, and the
    // first 0 would be taken as the code that ends the loop.
    Bytes req = Command(c.code, 10000);  // longer than the reader's buffer
    req.push_back(47);
    p.Send(req);
    EXPECT_EQ(p.ReadExactly(kDenied.size()), kDenied) << c.user->Login << " " << int(c.code);
    EXPECT_EQ(p.ReadExactly(kUnknownReply.size()), kUnknownReply);
    p.CloseClient();
    done.get();
  }
}

TEST_F(TcpDispatch, StopAndReadFailuresEndTheLoop) {
  {
    ConnPair p;
    // Set before the loop starts, so it returns without reading the 47.
    stop = true;
    auto done = Run(p, admin);
    p.Send({47});
    done.get();
    EXPECT_TRUE(p.Received().empty());
    stop = false;
  }
  {
    ConnPair p;
    auto done = Run(p, admin);
    // The admin user lacks DeleteBase, so code 5 is refused, but only two of the four length bytes
    // arrive; the discard fails and the next read of a code ends the loop.
    p.Send({5, 0, 0});  // the end of the stream inside a refused packet
    p.CloseClient();
    done.get();
  }
}

TEST(TcpCommandTable, FlagsOfTheChangingCommands) {
  using P = server::PermissionT;
  // Kept apart from BuildTable, so that a flag added, dropped or changed there fails here until
  // this list agrees.
  const std::map<int, bool P::*> flagged{
      {1, &P::CreateBase},    {5, &P::DeleteBase},    {6, &P::CreateBase},    {8, &P::CreateSeries},
      {9, &P::DeleteSeries},  {10, &P::CreateSeries}, {15, &P::CreateUser},   {16, &P::DeleteUser},
      {17, &P::CreateUser},   {20, &P::CreateUser},   {26, &P::CreateSeries}, {27, &P::DeleteSeries},
      {28, &P::DeleteSeries}, {29, &P::CreateSeries}, {32, &P::CreateSeries}, {36, &P::CreateBase}};
  const auto& t = CommandTable();
  for (int code = 0; code < 256; ++code) {
    auto it = flagged.find(code);
    EXPECT_EQ(t[code].flag, it == flagged.end() ? nullptr : it->second) << code;
    const bool served = (code >= 1 && code <= 46) || code == 60;
    EXPECT_EQ(t[code].kind == CommandT::Kind::Handler, served) << code;
    EXPECT_EQ(t[code].handler != nullptr, served) << code;
    if (served) {
      // Codes 4, 13, 18 and 35 are the ones sent without a request packet.
      EXPECT_EQ(t[code].packet, code != 4 && code != 13 && code != 18 && code != 35) << code;
    }
  }
}

}  // namespace
}  // namespace vel::tcp
