#include "web/session.h"

#include <gtest/gtest.h>

#include "common/errors.h"

namespace vel::web {
namespace {

std::shared_ptr<const std::string> Bytes(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

TEST(Session, ARequestCountsAsRunningFromItsRegistration) {
  SessionT s("u", "1.2.3.4:5");
  engine::CancelFlag c;
  ASSERT_EQ(s.AddJob("1", true, c), SessionT::AddResult::Run);
  // The end waits for a request whose worker has not started yet.
  bool idle = false;
  s.BeginEnd([&] { idle = true; });
  EXPECT_FALSE(idle);
  EXPECT_TRUE(c && !c->load());
  EXPECT_TRUE(s.Ctx()->load());
  // A base connected by that late worker is refused, so it is let go.
  EXPECT_FALSE(s.AddBase("b"));
  s.FinishJob("1", Bytes("late"), true);
  EXPECT_FALSE(s.NextFrame());
  EXPECT_TRUE(idle);
  EXPECT_TRUE(c->load());
  EXPECT_EQ(s.AddJob("2", true, c), SessionT::AddResult::Ended);
}

TEST(Session, DuplicateIdsAndCancel) {
  SessionT s("u", "r");
  int kicks = 0;
  s.SetIo({[&] { ++kicks; }, {}, {}});
  engine::CancelFlag a, b;
  ASSERT_EQ(s.AddJob("x", false, a), SessionT::AddResult::Run);
  ASSERT_EQ(s.AddJob("x", false, b), SessionT::AddResult::Duplicate);
  ASSERT_EQ(s.AddJob("x", false, b), SessionT::AddResult::Duplicate);
  EXPECT_EQ(kicks, 1);  // the writer is woken once, not per frame
  auto f = s.NextFrame();
  ASSERT_TRUE(s.NextFrame());
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->text);
  EXPECT_EQ(*f->bytes, R"({"cmd":"","id":"","p":null,"code":11056,"desc":"#11056 package with id already exists"})");
  EXPECT_FALSE(s.NextFrame());
  EXPECT_TRUE(s.CancelJob("y").Is(errs::RequestNotFound));
  EXPECT_FALSE(s.CancelJob("x"));
  EXPECT_TRUE(a->load());
  // The id is free again while the cancelled request still runs.
  EXPECT_EQ(s.AddJob("x", false, b), SessionT::AddResult::Run);
  // Once its reply is queued, the id is free for the client's next request.
  s.FinishJob("x", Bytes("reply"), false);
  EXPECT_EQ(kicks, 2);  // the writer waited again
  EXPECT_EQ(s.AddJob("x", false, b), SessionT::AddResult::Run);
}

TEST(Session, TheReaderPausesAtTheRequestBoundAndResumesOnAWrite) {
  SessionT s("u", "r");
  int resumes = 0;
  s.SetIo({{}, [&] { ++resumes; }, {}});
  for (size_t i = 0; i < kMaxRequestsInFlight; ++i) {
    ASSERT_TRUE(s.MayRead());
    engine::CancelFlag c;
    ASSERT_EQ(s.AddJob(std::to_string(i), true, c), SessionT::AddResult::Run);
    s.FinishJob(std::to_string(i), Bytes("r"), true);
  }
  EXPECT_FALSE(s.MayRead());
  auto f = s.NextFrame();
  ASSERT_TRUE(f);
  s.FrameWritten(*f);
  EXPECT_EQ(resumes, 1);
  EXPECT_TRUE(s.MayRead());
}

TEST(Session, EventsThatAreNotReadCloseTheSession) {
  SessionT s("u", "r");
  int closes = 0;
  s.SetIo({{}, {}, [&] { ++closes; }});
  const auto ev = Bytes("[]");
  for (size_t i = 0; i < kMaxQueuedEvents; ++i) ASSERT_TRUE(s.QueueEvent(ev));
  EXPECT_FALSE(s.QueueEvent(ev));
  EXPECT_FALSE(s.QueueEvent(ev));
  EXPECT_EQ(closes, 1);
}

}  // namespace
}  // namespace vel::web
