#include "web/ws/session.h"

#include <gtest/gtest.h>

#include "common/errors.h"

namespace vel::web {
namespace {

std::shared_ptr<const std::string> Bytes(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

TEST(Session, ARequestCountsAsRunningFromItsRegistration) {
  SessionT s("u", "1.2.3.4:5");
  engine::CancelFlag c;
  uint64_t seq = 0;
  ASSERT_EQ(s.AddJob("1", true, c, seq), SessionT::AddResult::Run);
  // The end waits for a request whose worker has not started yet.
  bool idle = false;
  s.BeginEnd([&] { idle = true; });
  EXPECT_FALSE(idle);
  EXPECT_TRUE(c && !c->load());
  EXPECT_TRUE(s.Ctx()->load());
  // A base connected by that late worker is refused, so it is let go.
  EXPECT_FALSE(s.AddBase("b"));
  s.FinishJob("1", seq, Bytes("late"), true);
  EXPECT_FALSE(s.NextFrame());
  EXPECT_TRUE(idle);
  EXPECT_TRUE(c->load());
  EXPECT_EQ(s.AddJob("2", true, c, seq), SessionT::AddResult::Ended);
}

TEST(Session, DuplicateIdsAndCancel) {
  SessionT s("u", "r");
  int kicks = 0;
  s.SetIo({[&] { ++kicks; }, {}, {}});
  engine::CancelFlag a, b;
  uint64_t sa = 0, sb = 0;
  ASSERT_EQ(s.AddJob("x", false, a, sa), SessionT::AddResult::Run);
  ASSERT_EQ(s.AddJob("x", false, b, sb), SessionT::AddResult::Duplicate);
  ASSERT_EQ(s.AddJob("x", false, b, sb), SessionT::AddResult::Duplicate);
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
  EXPECT_EQ(s.AddJob("x", false, b, sb), SessionT::AddResult::Run);
  // Once its reply is queued, the id is free for the client's next request.
  s.FinishJob("x", sb, Bytes("reply"), false);
  EXPECT_EQ(kicks, 2);  // the writer waited again
  EXPECT_EQ(s.AddJob("x", false, b, sb), SessionT::AddResult::Run);
}

// The bytes of a message count from their arrival, once: past the
// process's bound the reader of an unfinished message waits for room made
// by others, and a message that never ends gives its bytes back.
TEST(Session, UnfinishedMessagesCountAgainstTheBudget) {
  ByteBudgetT budget(100);
  SessionT a("u", "a", &budget), b("u", "b", &budget);
  int resumed = 0;
  a.SetIo({{}, [&] { ++resumed; }, {}});
  a.MessageBytes(60);
  EXPECT_EQ(budget.Total(), 60u);
  EXPECT_FALSE(a.MayReadMore());
  b.MessageBytes(50);
  EXPECT_TRUE(budget.Spent());
  EXPECT_EQ(a.MayReadMore(), SessionT::Clock::time_point::max());
  EXPECT_EQ(resumed, 0);
  b.DropMessage();
  EXPECT_EQ(resumed, 1);
  EXPECT_EQ(budget.Total(), 60u);
  EXPECT_FALSE(a.MayReadMore());
  a.MessageBytes(10);
  a.PushFrame(std::string(70, 'x'), true);
  EXPECT_EQ(budget.Total(), 70u);
  a.FramesDecoded(70);
  EXPECT_EQ(budget.Total(), 0u);
}

TEST(Session, ACancelledRequestEndsOnlyItsOwnEntry) {
  SessionT s("u", "r");
  engine::CancelFlag first, second, third;
  uint64_t s1 = 0, s2 = 0, s3 = 0;
  ASSERT_EQ(s.AddJob("x", true, first, s1), SessionT::AddResult::Run);
  ASSERT_FALSE(s.CancelJob("x"));
  ASSERT_EQ(s.AddJob("x", true, second, s2), SessionT::AddResult::Run);
  // The cancelled request ends while the new one with its id runs.
  s.FinishJob("x", s1, Bytes("first"), true);
  EXPECT_FALSE(second->load());
  EXPECT_EQ(s.AddJob("x", true, third, s3), SessionT::AddResult::Duplicate);
  s.FinishJob("x", s2, Bytes("second"), true);
  EXPECT_TRUE(second->load());
  EXPECT_EQ(s.AddJob("x", true, third, s3), SessionT::AddResult::Run);
}

TEST(Session, TheReaderPausesAtTheRequestBoundAndResumesOnAWrite) {
  SessionT s("u", "r");
  int resumes = 0;
  s.SetIo({{}, [&] { ++resumes; }, {}});
  for (size_t i = 0; i < kMaxRequestsInFlight; ++i) {
    engine::CancelFlag c;
    uint64_t seq = 0;
    ASSERT_EQ(s.MayRead(), std::nullopt);
    ASSERT_EQ(s.AddJob(std::to_string(i), true, c, seq), SessionT::AddResult::Run);
    s.FinishJob(std::to_string(i), seq, Bytes("r"), true);
  }
  EXPECT_NE(s.MayRead(), std::nullopt);
  auto f = s.NextFrame();
  ASSERT_TRUE(f);
  s.FrameWritten(*f);
  EXPECT_EQ(resumes, 1);
  EXPECT_EQ(s.MayRead(), std::nullopt);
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

TEST(Session, BytesHeldPauseTheReaderHereAndAcrossTheProcess) {
  ByteBudgetT budget(kMaxHeldBytes * 3 / 2);
  SessionT big("u", "r", &budget), other("u", "r", &budget);
  int bigResumes = 0, otherResumes = 0;
  big.SetIo({{}, [&] { ++bigResumes; }, {}});
  other.SetIo({{}, [&] { ++otherResumes; }, {}});
  EXPECT_TRUE(big.PushFrame(std::string(kMaxHeldBytes, ' '), true));
  // Its own bound: paused until what it holds is decoded.
  EXPECT_EQ(big.MayRead(), SessionT::Clock::time_point::max());
  std::vector<InFrameT> frames = big.TakeFrames(kDrainBatch);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_FALSE(big.FinishDrain());
  {
    SessionT gone("u", "r", &budget);
    EXPECT_TRUE(gone.PushFrame(std::string(kMaxHeldBytes / 2, ' '), true));
    EXPECT_EQ(budget.Total(), kMaxHeldBytes * 3 / 2);
    // Past the process's bound a session holding nothing still reads; one
    // holding some waits for its own to drain.
    EXPECT_EQ(other.MayRead(), std::nullopt);
    EXPECT_TRUE(other.PushFrame("x", true));
    EXPECT_EQ(other.MayRead(), SessionT::Clock::time_point::max());
    big.FramesDecoded(kMaxHeldBytes);
    EXPECT_EQ(bigResumes, 1);
    other.TakeFrames(1);
    other.FramesDecoded(1);
    EXPECT_EQ(otherResumes, 1);
    EXPECT_EQ(other.MayRead(), std::nullopt);
    // What a session never decodes is given back at its end.
    gone.BeginEnd([] {});
  }
  EXPECT_EQ(budget.Total(), 0u);
}

TEST(Session, DrainJobsAreAskedForOnlyWhenFramesPileUp) {
  SessionT s("u", "r");
  EXPECT_TRUE(s.PushFrame("a", true));
  for (size_t i = 1; i < kDrainBatch; ++i) EXPECT_FALSE(s.PushFrame("b", true)) << i;
  EXPECT_TRUE(s.PushFrame("c", true));  // a second drain job for the pile
  EXPECT_EQ(s.TakeFrames(kDrainBatch).size(), kDrainBatch);
  EXPECT_TRUE(s.FinishDrain());
  EXPECT_EQ(s.TakeFrames(kDrainBatch).size(), 1u);
  EXPECT_FALSE(s.FinishDrain());
  EXPECT_FALSE(s.FinishDrain());
  EXPECT_TRUE(s.PushFrame("d", true));
}

// A frame read while every drain job runs its requests gets a drain job of
// its own: a request behind a slow one, a cancel of it, is not held back.
TEST(Session, AFrameReadWhileEveryDrainJobRunsGetsAnother) {
  SessionT s("u", "r");
  EXPECT_TRUE(s.PushFrame("slow", true));
  EXPECT_EQ(s.TakeFrames(kDrainBatch).size(), 1u);
  EXPECT_FALSE(s.DrainRuns());  // nothing waits
  EXPECT_TRUE(s.PushFrame("cancel", true));
  EXPECT_EQ(s.TakeFrames(kDrainBatch).size(), 1u);
  // A frame read between a job's decode and its run.
  EXPECT_FALSE(s.PushFrame("ping", true));
  EXPECT_TRUE(s.DrainRuns());
  EXPECT_EQ(s.TakeFrames(kDrainBatch).size(), 1u);
  EXPECT_FALSE(s.DrainRuns());
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(s.FinishDrain());
  // At most kMaxDrainers jobs run at once.
  EXPECT_TRUE(s.PushFrame("a", true));
  s.TakeFrames(kDrainBatch);
  for (size_t i = 1; i < kMaxDrainers; ++i) {
    EXPECT_FALSE(s.DrainRuns());
    EXPECT_TRUE(s.PushFrame("b", true)) << i;
    s.TakeFrames(kDrainBatch);
  }
  EXPECT_FALSE(s.DrainRuns());
  EXPECT_FALSE(s.PushFrame("c", true));
  EXPECT_TRUE(s.FinishDrain());  // the job that ends takes it
}

TEST(Session, EventsAreSentAtTheirPace) {
  SessionT s("u", "r");
  const auto t0 = SessionT::Clock::now();
  s.ChargeEvent(kEventBytesPerSecond, t0);
  EXPECT_EQ(s.MayRead(t0), std::nullopt);  // within the burst
  s.ChargeEvent(2 * kEventBytesPerSecond, t0);
  std::optional<SessionT::Clock::time_point> until = s.MayRead(t0);
  ASSERT_TRUE(until);
  EXPECT_GT(*until, t0 + std::chrono::milliseconds(900));
  EXPECT_LT(*until, t0 + std::chrono::milliseconds(1100));
  EXPECT_EQ(s.MayRead(t0 + std::chrono::milliseconds(1100)), std::nullopt);
}

}  // namespace
}  // namespace vel::web
