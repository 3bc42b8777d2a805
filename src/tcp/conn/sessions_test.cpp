/*
 * Checks the life of a uid in SessionsT without any connection: drawn as live, kept, taken, put
 * back and reaped. Times are plain numbers passed in as DropTime and nowSec, so the time-out is
 * tested without waiting, and a counting callback stands in for the pool.
 */
#include "tcp/conn/sessions.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace vel::tcp {
namespace {

// Without a buf the session gets empty tables of its own, so reaping it calls disconnect for
// nothing.
SessionT Kept(std::string ip, int64_t dropTime, std::shared_ptr<BufferT> buf = nullptr) {
  SessionT s;
  s.Ip = std::move(ip);
  s.User.Login = "op";
  s.Buf = buf ? std::move(buf) : std::make_shared<BufferT>();
  s.DropTime = dropTime;
  return s;
}

TEST(TcpSessions, UidsAreLongRandomAndUnique) {
  SessionsT s;
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string uid = s.NewLive();
    ASSERT_EQ(uid.size(), 20u);
    EXPECT_EQ(uid[0], 'q');
    EXPECT_EQ(uid.find_first_not_of("0123456789", 1), std::string::npos) << uid;
    EXPECT_TRUE(s.IsLive(uid));
    seen.insert(uid);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(MaskUid("q1234567890"), "q12****");
}

TEST(TcpSessions, ResumeChecksAndTakeOver) {
  SessionsT s;
  const std::string uid = s.NewLive();
  SessionT out;
  EXPECT_EQ(s.Take(uid, "127.0.0.1", out), SessionsT::Resume::Busy);  // its connection lives
  EXPECT_EQ(s.Take("q1", "127.0.0.1", out), SessionsT::Resume::Unknown);

  auto buf = std::make_shared<BufferT>();
  // Keep takes the uid out of the live set itself; no DropLive is needed before it.
  s.Keep(uid, Kept("127.0.0.1", 100, buf));
  EXPECT_FALSE(s.IsLive(uid));
  EXPECT_EQ(s.Take(uid, "127.0.0.2", out), SessionsT::Resume::WrongAddress);
  EXPECT_TRUE(s.IsKept(uid));  // a wrong address leaves it resumable

  ASSERT_EQ(s.Take(uid, "127.0.0.1", out), SessionsT::Resume::Ok);
  EXPECT_EQ(out.Buf, buf);  // the same tables, not a copy
  EXPECT_TRUE(s.IsLive(uid));
  EXPECT_FALSE(s.IsKept(uid));
  EXPECT_EQ(s.Take(uid, "127.0.0.1", out), SessionsT::Resume::Busy);

  // out was filled by the successful Take above, so the same session goes back.
  s.PutBack(uid, std::move(out));
  EXPECT_TRUE(s.IsKept(uid));
  EXPECT_FALSE(s.IsLive(uid));
}

TEST(TcpSessions, ReaperReleasesAfterTheTimeOutOneReferencePerBase) {
  SessionsT s;
  auto buf = std::make_shared<BufferT>();
  // Two handles on "a" hold one pool reference together; "c" was never
  // counted, so its handle holds its own.
  buf->Dbs[1] = DbPair{nullptr, 5, "a"};
  buf->Dbs[2] = DbPair{nullptr, 5, "a"};
  buf->Dbs[3] = DbPair{nullptr, 7, "b"};
  buf->Dbs[4] = DbPair{nullptr, 9, "c"};
  // "a" counts both its handles and "b" its one, while "c" is left out on purpose to reach the
  // release per handle.
  buf->dbName = {{"a", 2}, {"b", 1}};
  const std::string uid = s.NewLive();
  s.Keep(uid, Kept("127.0.0.1", 1000, buf));
  const std::string other = s.NewLive();
  s.Keep(other, Kept("127.0.0.1", 1005));

  std::map<int64_t, int> released;
  auto disconnect = [&](int64_t key) -> Error {
    ++released[key];
    return key == 5 ? Error::Text("refused") : Error();  // logged; the rest goes on
  };
  // The session ends at 1000 + 10 = 1010 and is reaped only when that is earlier than now, so 1010
  // is too soon and 1011 is not.
  EXPECT_EQ(s.Reap(1010, disconnect), 0u);  // 10 s are not over yet
  EXPECT_TRUE(released.empty());
  EXPECT_EQ(s.Reap(1011, disconnect), 1u);
  // Key 5 appears once although its release failed: it is not tried again, and keys 7 and 9 are
  // still released.
  EXPECT_EQ(released, (std::map<int64_t, int>{{5, 1}, {7, 1}, {9, 1}}));
  EXPECT_TRUE(buf->Dbs.empty());
  EXPECT_TRUE(buf->dbName.empty());
  EXPECT_FALSE(s.IsKept(uid));
  // Dropped at 1005, this one lasts until 1015.
  EXPECT_TRUE(s.IsKept(other));
  // Live sessions are never reaped.
  const std::string live = s.NewLive();
  // The one session released is the other kept one; the live uid is not in the table that Reap
  // walks.
  EXPECT_EQ(s.Reap(INT64_MAX, disconnect), 1u);
  EXPECT_TRUE(s.IsLive(live));
  EXPECT_EQ(s.KeptCount(), 0u);
}

}  // namespace
}  // namespace vel::tcp
