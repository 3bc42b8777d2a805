#include "server/process/start.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "common/config.h"
#include "common/errors.h"
#include "common/event_hub.h"
#include "engine/registry/bases.h"
#include "server/groups/tag_groups.h"
#include "server/jobs/schedules.h"
#include "server/jobs/tasks.h"
#include "server/process/connects.h"
#include "server/users/server_testing.h"
#include "server/users/users.h"
#include "support/scratch.h"

namespace vel::server {
namespace {

TEST(Start, FixedTexts) {
  EXPECT_EQ(BannerLine(), "ВЕЛМАР Сервер архивирования. Версия:1.3.0.466");
  EXPECT_EQ(StartLine(), "di_rude start Версия:1.3.0.466");
  EXPECT_EQ(SignalText(SIGINT), "interrupt");
  EXPECT_EQ(SignalText(SIGTERM), "terminated");
}

TEST(StopRequests, EachQueueHoldsOneValue) {
  StopRequestsT q;
  EXPECT_TRUE(q.OfferSignal(SIGINT));
  EXPECT_FALSE(q.OfferSignal(SIGTERM));  // the platform's delivery drops it
  q.PutState(7);
  StopRequestsT::Request r = q.Take();  // a signal first
  EXPECT_TRUE(r.isSignal);
  EXPECT_EQ(r.value, SIGINT);

  // A second state waits until the first is taken.
  std::thread writer([&] { q.PutState(8); });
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
  if (q.OfferSignal(SIGHUP)) return false;
  return q.Take().value == SIGTERM;
}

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
  std::thread later([&] { q.PutSignal(SIGINT); });
  ::testing::internal::CaptureStdout();
  StopRequestsT::Request r = WaitForStop(q);
  const std::string out = ::testing::internal::GetCapturedStdout();
  later.join();
  EXPECT_EQ(r.value, SIGINT);
  EXPECT_NE(out.find(" hangup\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" interrupt\n"), std::string::npos) << out;

  q.PutState(5);
  ::testing::internal::CaptureStdout();
  r = WaitForStop(q);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find(" 5\n"), std::string::npos);
  EXPECT_FALSE(r.isSignal);
}

// Hooks that record their calls; `failing` names the step that fails.
StartHooksT Recording(std::vector<std::string>& calls, const std::string& failing = "") {
  auto step = [&calls, failing](const char* name) {
    return [&calls, failing, name]() -> Error {
      calls.emplace_back(name);
      return failing == name ? Error::Text(std::string("cause of ") + name) : Error();
    };
  };
  StartHooksT h;
  h.LoadUsers = step("users");
  h.LoadTasks = step("tasks");
  h.LoadSchedules = step("schedules");
  h.InitBases = step("bases");
  h.StartJobRunner = [&calls] { calls.emplace_back("scheduler"); };
  h.StartTCP = [&calls](const ServicesT&, std::string_view v, std::string_view b) {
    calls.push_back("tcp " + std::string(v) + "." + std::string(b));
  };
  h.StartWeb = [&calls](const ServicesT&, std::string_view v, std::string_view b) {
    calls.push_back("web " + std::string(v) + "." + std::string(b));
  };
  h.DisposeTCP = [&calls] { calls.emplace_back("tcp stop"); };
  h.StopWeb = [&calls] { calls.emplace_back("web stop"); };
  h.StopRuns = [&calls] { calls.emplace_back("runs stop"); };
  h.DisposeBases = step("bases stop");
  return h;
}

TEST(InitBaseEngine, LoadsInOrderAndStartsTheSchedulerLast) {
  std::vector<std::string> calls;
  EXPECT_EQ(InitBaseEngine(Recording(calls)), 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"users", "tasks", "schedules", "bases", "scheduler"}));

  EXPECT_EQ(InitBaseEngine(StartHooksT{}), 0);  // empty hooks succeed
}

TEST(InitBaseEngine, AFailureStopsTheStartWithStatus1) {
  const std::vector<std::string> order{"users", "tasks", "schedules", "bases"};
  for (size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(order[i]);
    std::vector<std::string> calls;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(InitBaseEngine(Recording(calls, order[i])), kExitFailure);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(calls, std::vector<std::string>(order.begin(), order.begin() + i + 1));
    if (i == 0) {
      EXPECT_NE(out.find("#0001 invalid base configuration\n"), std::string::npos) << out;
      EXPECT_EQ(out.find("cause of users"), std::string::npos) << out;
    } else {
      EXPECT_NE(out.find("cause of " + order[i] + "\n"), std::string::npos) << out;
    }
  }
}

TEST(StartAndStop, ServersInOrderRunsStoppedBeforeBasesClose) {
  std::vector<std::string> calls;
  StartHooksT h = Recording(calls, "bases stop");
  CfgT cfg;
  StartServers(h, ServicesT{engine::Bases, Users, Tasks, Schedules, TagGroups(), Connects, cfg, Event(), {}});
  ::testing::internal::CaptureStdout();
  StopServers(h);  // the failure of the last step is logged only
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(calls, (std::vector<std::string>{"tcp 1.3.0.466", "web 1.3.0.466", "tcp stop",
                                             "web stop", "runs stop", "bases stop"}));
  EXPECT_NE(out.find("ERROR: "), std::string::npos) << out;
  EXPECT_NE(out.find("cause of bases stop"), std::string::npos) << out;
}

}  // namespace
}  // namespace vel::server
