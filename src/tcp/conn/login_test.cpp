/*
 * Tests LoginPhase from the client's end of a ConnPair. Run starts the phase on a thread of its
 * own, the test body then sends raw bytes and compares the replies, and done.get() joins that
 * thread and gives the phase's result. Users, sessions and the stop flag belong to the fixture, so
 * a session kept in a test can be resumed over a later connection.
 */
#include "tcp/conn/login.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/errors.h"
#include "support/scratch.h"
#include "support/stdout_capture.h"
#include "tcp/testing/conn_testing.h"
#include "tcp/testing/users_testing.h"

namespace vel::tcp {
namespace {

using testing::Bytes;
using testing::ConnPair;
using testing::ErrorReply;
using testing::ToBytes;

class TcpLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    op = u.Add("op", "secret");
    off = u.Add("off", "secret", [](server::UserT& x) { x.Disabled = true; });
  }

  // Runs the login phase of p's server side on a thread of its own.
  std::future<bool> Run(ConnPair& p, int64_t tryConnect = 1,
                        std::chrono::milliseconds turn = std::chrono::seconds(5)) {
    // The fields are given in LoginEnv's declaration order, and the empty last one means no
    // setUser call. A second Run destroys the previous LoginEnv, so the earlier phase must have
    // returned first, as its thread still refers to it.
    env = std::make_unique<LoginEnv>(LoginEnv{u.users, sessions, stop, tryConnect, turn, {}});
    // The task uses p by reference. A future from std::async waits in its destructor, and the
    // tests declare it after the ConnPair, so even a failed ASSERT ends the thread before p goes.
    return std::async(std::launch::async, [&p, this] { return LoginPhase(*p.conn, *env); });
  }

  // Type 0 for login: the salt and key of the reply (checked byte by byte).
  std::pair<std::string, std::string> Hello(ConnPair& p, std::string_view login) {
    p.Send({0});
    p.SendPacket(ToBytes(login));
    // Status 0 and a 4-byte length, then 9 bytes of salt, a zero and 32 bytes of key: 47 in all,
    // with 9 + 1 + 32 = 42 in the length.
    const Bytes r = p.ReadExactly(5 + 9 + 1 + 32);
    EXPECT_EQ(r.size(), 47u);
    // ASSERT_EQ does not compile in a function that returns a value, so a short reply leaves here
    // before r[14] is indexed.
    if (r.size() != 47) return {};
    EXPECT_EQ(Bytes(r.begin(), r.begin() + 5), (Bytes{0, 0, 0, 0, 42}));
    EXPECT_EQ(r[14], 0);
    std::string salt(r.begin() + 5, r.begin() + 14), key(r.begin() + 15, r.end());
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    return {salt, key};
  }

  static void ExpectReply(ConnPair& p, const Bytes& want) { EXPECT_EQ(p.ReadExactly(want.size()), want); }

  void Answer(ConnPair& p, const std::string& salt, const std::string& key, std::string_view pw) {
    p.Send({1});
    // The password is hashed with the salt and the result combined with the key, so an answer
    // needs both values from the preceding type 0 reply.
    p.SendPacket(ToBytes(server::LoginAnswer(server::PasswordHash(pw, salt), key)));
  }

  testing::TestUsers u;
  server::UserT op, off;
  SessionsT sessions;
  std::atomic<bool> stop{false};
  // Held by pointer because LoginEnv has reference members and cannot be assigned. Declared last,
  // it is destroyed before the users and sessions it refers to.
  std::unique_ptr<LoginEnv> env;
};

TEST_F(TcpLogin, LoginGivesANewSessionUid) {
  ConnPair p;
  auto done = Run(p);
  auto [salt, key] = Hello(p, "OP");  // logins are matched lower-cased
  EXPECT_EQ(salt, op.Salt);
  Answer(p, salt, key, "secret");
  const Bytes r = p.ReadExactly(29);
  ASSERT_EQ(r.size(), 29u);
  // The packet length 24 covers a 4-byte string length and the 20 bytes of the uid, so the reply
  // is 5 + 24 = 29 bytes.
  EXPECT_EQ(Bytes(r.begin(), r.begin() + 9), (Bytes{0, 0, 0, 0, 24, 0, 0, 0, 20}));
  // LoginPhase fills in the connection's user and sessionUid after it has sent the uid, so p.conn
  // may be read only once the thread is joined.
  ASSERT_TRUE(done.get());
  EXPECT_EQ(std::string(r.begin() + 9, r.end()), p.conn->sessionUid);
  EXPECT_TRUE(sessions.IsLive(p.conn->sessionUid));
  EXPECT_EQ(p.conn->user.Login, "op");
  EXPECT_TRUE(p.conn->Buf().Dbs.empty());
}

TEST_F(TcpLogin, WrongAnswersSpendTheBudgetAndEachKeyServesOneAnswer) {
  ConnPair p;
  // With a budget of 2 the first failure leaves 1 and the loop goes on; the second finds 1 - 1 = 0
  // and ends the phase.
  auto done = Run(p, 2);
  auto [salt, key] = Hello(p, "op");
  Answer(p, salt, key, "wrong");
  ExpectReply(p, ErrorReply("#13002 incorrect login or password"));
  // The right answer to the spent key is refused too, and ends the budget.
  Answer(p, salt, key, "secret");
  ExpectReply(p, ErrorReply(errs::IncorrectLoginOrPassword.Text()));
  EXPECT_FALSE(done.get());
  EXPECT_FALSE(p.conn->LoggedIn());
}

TEST_F(TcpLogin, DisabledUserIsRefused) {
  ConnPair p;
  auto done = Run(p);
  // Type 0 still hands a disabled user a salt and a key; the refusal comes with the answer.
  auto [salt, key] = Hello(p, "off");
  Answer(p, salt, key, "secret");
  ExpectReply(p, ErrorReply(errs::IncorrectUserNotFound.Text()));
  EXPECT_FALSE(done.get());
}

TEST_F(TcpLogin, ProbeAndLengthLimits) {
  {
    ConnPair p;
    auto done = Run(p);
    // Probes do not spend the budget: it is 1 here, and two of them are answered before the login.
    p.Send({254, 254});
    EXPECT_EQ(p.ReadExactly(12), (Bytes{0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 1, 1}));
    p.Send({0});
    p.SendPacket(Bytes(255, 'x'));  // the longest login is answered
    EXPECT_EQ(p.ReadExactly(47).size(), 47u);
    p.Send({0});
    p.SendPacket(Bytes(256, 'x'));  // one more ends the connection without a reply
    EXPECT_FALSE(done.get());
    EXPECT_TRUE(p.Received().empty());
  }
  // The lengths are 256 against a limit of 255 and 21 against 20. No payload follows, since the
  // length alone decides.
  for (const Bytes& req : {Bytes{0, 0, 0, 1, 0}, Bytes{2, 0, 0, 0, 21}}) {
    // Over the login phase's limits: no log line either.
    vel::testing::ScratchDir dir("tcp-login-log");
    ConnPair p;
    vel::testing::StdoutCapture cap(dir.path() + "out");
    auto done = Run(p);
    p.Send(req);
    EXPECT_FALSE(done.get());
    EXPECT_EQ(cap.Stop(), "") << int(req[0]);
  }
  // Type 7 is only in this loop because an unknown command does write a log line, though it sends
  // no reply.
  for (const Bytes& req : {Bytes{2, 0, 0, 0, 21}, Bytes{7}, Bytes{1, 0, 0, 1, 0}}) {
    ConnPair p;
    auto done = Run(p);
    p.Send(req);
    EXPECT_FALSE(done.get()) << int(req[0]);
    EXPECT_TRUE(p.Received().empty()) << int(req[0]);
  }
}

TEST_F(TcpLogin, SilenceEndsTheTurn) {
  ConnPair p;
  auto done = Run(p, 1, std::chrono::milliseconds(100));
  // The deadline is set once, before the type byte is read, so the two length bytes that follow do
  // not extend it.
  p.Send({0, 0, 0});  // a half-sent length counts as silence too
  EXPECT_FALSE(done.get());
  EXPECT_TRUE(p.Received().empty());
}

TEST_F(TcpLogin, ResumeTakesTheKeptSession) {
  const std::string uid = sessions.NewLive();
  auto buf = std::make_shared<BufferT>();
  buf->dbName["a"] = 1;
  // Take compares the address without its port, so a client on a new port can resume. The DropTime
  // of 0 does not matter here: only Reap looks at it.
  sessions.Keep(uid, SessionT{"127.0.0.1", op, buf, 0});

  ConnPair p("127.0.0.1:50000");
  auto done = Run(p);
  p.Send({2});
  p.SendPacket(ToBytes(uid));
  EXPECT_EQ(p.ReadExactly(1), Bytes{0});
  ASSERT_TRUE(done.get());
  EXPECT_EQ(p.conn->sessionUid, uid);
  EXPECT_EQ(p.conn->BufPtr(), buf);
  EXPECT_EQ(p.conn->user.Login, "op");
  EXPECT_TRUE(sessions.IsLive(uid));

  // While that connection lives the uid is busy.
  ConnPair q("127.0.0.1:50001");
  auto busy = Run(q);
  q.Send({2});
  q.SendPacket(ToBytes(uid));
  ExpectReply(q, ErrorReply(errs::TcpInvalidSessionBusy.Text()));
  EXPECT_FALSE(busy.get());
}

TEST_F(TcpLogin, ResumeRefusals) {
  const std::string invalid = "#17001 invalid session";
  const std::string uid = sessions.NewLive();
  sessions.Keep(uid, SessionT{"127.0.0.1", op, std::make_shared<BufferT>(), 0});
  const std::string offUid = sessions.NewLive();
  sessions.Keep(offUid, SessionT{"127.0.0.1", off, std::make_shared<BufferT>(), 0});
  {
    // Another address: refused at once, the session stays resumable.
    ConnPair p("127.0.0.2:50000");
    // Two attempts would be left after this one, so the end comes from the wrong address and not
    // from the budget.
    auto done = Run(p, 3);
    p.Send({2});
    p.SendPacket(ToBytes(uid));
    ExpectReply(p, ErrorReply(invalid));
    EXPECT_FALSE(done.get());
    EXPECT_TRUE(sessions.IsKept(uid));
  }
  {
    // Unknown uids spend the budget; a user disabled since ends it.
    ConnPair p;
    // The unknown uid takes the budget from 3 to 2 and the loop goes on; the disabled user then
    // ends the phase with attempts left.
    auto done = Run(p, 3);
    p.Send({2});
    p.SendPacket(ToBytes("q42"));
    ExpectReply(p, ErrorReply(invalid));
    p.Send({2});
    p.SendPacket(ToBytes(offUid));
    ExpectReply(p, ErrorReply(invalid));
    EXPECT_FALSE(done.get());
    // Take had already moved the uid to the live set, so this checks that PutBack reversed it.
    EXPECT_TRUE(sessions.IsKept(offUid));
    EXPECT_FALSE(sessions.IsLive(offUid));
  }
}

}  // namespace
}  // namespace vel::tcp
