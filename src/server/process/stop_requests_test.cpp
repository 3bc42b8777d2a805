/*
 * Exercises the stop queue, the quit watcher and the final wait with real threads, files and
 * pipes. Where a put has to wait for room, it runs on a second thread while the test thread takes.
 */
#include "server/process/stop_requests.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "server/testing/server_testing.h"
#include "support/scratch.h"

namespace vel::server {
namespace {

TEST(StopRequests, EachQueueHoldsOneValue) {
  StopRequestsT q;
  EXPECT_TRUE(q.OfferSignal(SIGINT));
  EXPECT_FALSE(q.OfferSignal(SIGTERM));  // the platform's delivery drops it
  // The pending signal does not hold this up, as the state has its own slot; otherwise the test
  // would hang here.
  q.PutState(7);
  StopRequestsT::Request r = q.Take();  // a signal first
  EXPECT_TRUE(r.isSignal);
  EXPECT_EQ(r.value, SIGINT);

  // A second state waits until the first is taken.
  std::thread writer([&] { q.PutState(8); });
  // Whether the writer runs before or after this Take, 8 can enter only once 7 is gone, so the
  // order is fixed.
  r = q.Take();
  EXPECT_FALSE(r.isSignal);
  EXPECT_EQ(r.value, 7);
  r = q.Take();
  writer.join();
  EXPECT_EQ(r.value, 8);
}

// Runs the quit watcher over `input` and tells whether it put SIGTERM.
bool QuitsOn(const std::string& input) {
  vel::testing::ScratchDir dir;
  const std::string path = dir.path() + "stdin";
  testing::WriteFile(path, input);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  StopRequestsT q;
  WatchQuit(fd, q);
  ::close(fd);
  // The offer probes the slot: it succeeds only if the watcher put nothing. Calling Take first
  // would wait forever in that case.
  if (q.OfferSignal(SIGHUP)) return false;
  return q.Take().value == SIGTERM;
}

// The leading space in " q" and the carriage return in the line after it are first bytes like any
// other, so neither line quits. A line of 64 * 1024 bytes is just within the limit, while 70000
// bytes exceed it and the "q" that follows is never examined.
TEST(QuitWatcher, FirstByteOfALineDecides) {
  struct Case {
    std::string input;
    bool quits;
  } cases[] = {
      {"quit\n", true},
      {"Q\n", true},
      {"hello\n\nqueue\n", true},
      {"x\nq", true},  // a last line without line end
      {" q\n\n\r\n", false},
      {"", false},
      {std::string(70000, 'x') + "\nq\n", false},  // a too long line ends the watcher
      {std::string(64 * 1024, 'q') + "\n", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(QuitsOn(c.input), c.quits) << ::testing::PrintToString(c.input.substr(0, 20));
}

TEST(QuitWatcher, WaitsWhileTheSignalQueueIsFull) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  StopRequestsT q;
  ASSERT_TRUE(q.OfferSignal(SIGINT));
  std::thread watcher([&] { WatchQuit(fds[0], q); });
  // The write end stays open, so it is this line and not the end of input that makes the watcher
  // put its signal.
  ASSERT_EQ(::write(fds[1], "q\n", 2), 2);
  EXPECT_EQ(q.Take().value, SIGINT);
  EXPECT_EQ(q.Take().value, SIGTERM);
  watcher.join();
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(WaitForStop, LogsSignalsAndWaitsPastOthers) {
  StopRequestsT q;
  ASSERT_TRUE(q.OfferSignal(SIGHUP));
  // PutSignal waits until the hangup is taken, so the interrupt cannot be dropped as an offered
  // signal could, and a single WaitForStop logs both.
  std::thread later([&] { q.PutSignal(SIGINT); });
  ::testing::internal::CaptureStdout();
  StopRequestsT::Request r = WaitForStop(q);
  const std::string out = ::testing::internal::GetCapturedStdout();
  later.join();
  EXPECT_EQ(r.value, SIGINT);
  EXPECT_NE(out.find(" hangup\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" interrupt\n"), std::string::npos) << out;

  // Both slots are empty by now, so this put returns at once on the test's own thread.
  q.PutState(5);
  ::testing::internal::CaptureStdout();
  r = WaitForStop(q);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find(" 5\n"), std::string::npos);
  EXPECT_FALSE(r.isSignal);
}

}  // namespace
}  // namespace vel::server
