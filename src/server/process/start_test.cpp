/*
 * Drives the start and stop sequences with hooks that only append their name to a list, so no
 * server, base or scheduler runs. Each test calls InitBaseEngine, StartServers or StopServers
 * directly and compares the list with the expected order. One step can be made to fail by name,
 * which shows where a sequence breaks off or goes on. Log lines are checked by capturing standard
 * output around the call.
 */
#include "server/process/start.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "common/config.h"
#include "common/errors.h"
#include "common/event_hub.h"
#include "engine/registry/bases.h"
#include "server/groups/tag_groups.h"
#include "server/jobs/schedules.h"
#include "server/jobs/tasks.h"
#include "server/process/connects.h"
#include "server/process/stop_requests.h"
#include "server/users/users.h"

namespace vel::server {
namespace {

TEST(Start, FixedTexts) {
  EXPECT_EQ(BannerLine(), "ВЕЛМАР Сервер архивирования. Версия:1.3.0.466");
  EXPECT_EQ(StartLine(), "di_rude start Версия:1.3.0.466");
  EXPECT_EQ(SignalText(SIGINT), "interrupt");
  EXPECT_EQ(SignalText(SIGTERM), "terminated");
}

// Hooks that record their calls; `failing` names the step that fails.
StartHooksT Recording(std::vector<std::string>& calls, const std::string& failing = "") {
  // The inner lambda copies `failing` because the hooks outlive this call, but it holds `calls` by
  // reference: the caller's vector must live as long as the hooks. `name` is kept as a bare
  // pointer, which is enough for string literals.
  auto step = [&calls, failing](const char* name) {
    return [&calls, failing, name]() -> Error {
      calls.emplace_back(name);
      // The name is recorded before the failure is returned, so a failing step still appears in
      // the list. The default empty `failing` equals no step name, so then every step succeeds.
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
    // The list must end with the failing step: for i = 1 it is "users", "tasks". The exact
    // comparison also proves that the scheduler was not started.
    EXPECT_EQ(calls, std::vector<std::string>(order.begin(), order.begin() + i + 1));
    // Only a failure of the users is logged as a fixed line, and its cause must stay out of the
    // log; the other steps log their own error.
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
  // The services object is a temporary that ends with this statement, which suffices because the
  // recording hooks ignore it.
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
