/*
 * Drives both queues from two threads, checks the order in which entries come out, then closes
 * each queue to see later ones refused.
 */
#include "engine/backup/task_channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vel::engine {
namespace {

using namespace std::chrono_literals;

TEST(TaskChannel, CommandsWaitForRoomAndCloseDropsLateOnes) {
  CommandQueue q(1);
  ASSERT_TRUE(q.Push("Pause"));
  std::thread pusher([&] { EXPECT_TRUE(q.Push("Start")); });  // waits for room
  // Taking "Pause" frees the single slot; whether the pusher was already waiting or comes later,
  // "Start" follows.
  EXPECT_EQ(q.PollFor(1s), "Pause");
  EXPECT_EQ(q.PollFor(1s), "Start");
  pusher.join();
  EXPECT_EQ(q.Poll(), std::nullopt);
  EXPECT_EQ(q.PollFor(1ms), std::nullopt);
  q.Close();
  EXPECT_FALSE(q.Push("Stop"));
  EXPECT_EQ(ParseRunCommand("Stop"), RunCommand::Stop);
  EXPECT_EQ(ParseRunCommand("stop"), RunCommand::None);
}

TEST(TaskChannel, MessagesKeepTheirOrderUntilClosed) {
  RunMessages m;
  std::thread run([&] {
    m.Send(RunResult{42});
    m.Send(RunState{RunDone});
  });
  EXPECT_EQ(m.Receive(), RunMessage(RunResult{42}));
  EXPECT_EQ(m.Receive(), RunMessage(RunState{RunDone}));
  run.join();
  m.Close();
  // Dropped, so Receive finds the queue closed and empty and does not wait.
  m.Send(RunState{RunFailed});
  EXPECT_EQ(m.Receive(), std::nullopt);
}

}  // namespace
}  // namespace vel::engine
