#include "server/process/start.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "common/config.h"
#include "common/cpu_limit.h"
#include "common/duration.h"
#include "common/event_hub.h"
#include "common/file_util.h"
#include "common/logger.h"
#include "common/path.h"
#include "engine/base/base.h"
#include "engine/registry/bases.h"
#include "engine/repair/check_base.h"
#include "server/jobs/schedules.h"
#include "server/jobs/tasks.h"
#include "server/groups/tag_groups.h"
#include "server/process/connects.h"
#include "server/process/folders.h"
#include "server/process/instance_lock.h"
#include "server/process/options.h"
#include "server/process/stop_requests.h"
#include "server/users/legacy_users.h"
#include "server/users/users.h"
#include "store/project.h"

namespace vel::server {

namespace {

// Longest wait at the stop for backup and restore runs told to stop; they
// poll their commands between pages of rows.
constexpr std::chrono::seconds kRunStopWait{10};

void PrintTo(int fd, std::string_view text) { WriteAll(fd, text.data(), text.size()); }

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// VELMAR_SCHEDULER_PERIOD, a duration text, in place of the 30 s between
// two scheduler passes (tests run schedules in seconds with it).
std::optional<std::chrono::milliseconds> SchedulerPeriod() {
  const std::string v = Env("VELMAR_SCHEDULER_PERIOD");
  if (v.empty()) return std::nullopt;
  Result<int64_t> ns = ParseDuration(v, false);
  if (!ns || *ns < 1'000'000) {
    VLOG_WARNING("VELMAR_SCHEDULER_PERIOD: not a duration of 1ms or more: " + v);
    return std::nullopt;
  }
  return std::chrono::milliseconds(*ns / 1'000'000);
}

// VELMAR_TEST_KILL_AT_MOVE_STEP=k (k from 0): the process kills itself
// with SIGKILL after the k-th step of base moves and of the start's
// completion of a move cut short, counted over the process's life, so that
// the kill tests reach every step. Unset or not a number: no hook.
std::function<bool(std::string_view)> KillAtMoveStep() {
  const std::string v = Env("VELMAR_TEST_KILL_AT_MOVE_STEP");
  char* end = nullptr;
  const long long k = v.empty() ? -1 : std::strtoll(v.c_str(), &end, 10);
  if (k < 0 || *end != '\0') return {};
  auto steps = std::make_shared<std::atomic<long long>>(0);
  return [steps, k](std::string_view step) {
    if (steps->fetch_add(1) != k) return false;
    const std::string line = "killed after move step " + std::to_string(k) + ": " + std::string(step) + "\n";
    WriteAll(2, line.data(), line.size());
    ::raise(SIGKILL);
    return true;
  };
}

// "YYYY/MM/DD HH:MM:SS", local time: the form of a failure printed before
// the loggers exist.
std::string Timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

template <class F>
void Run(const F& f) {
  if (f) f();
}

template <class F>
Error RunStep(const F& f) {
  return f ? f() : Error();
}

}  // namespace

std::string BannerLine() {
  return "ВЕЛМАР Сервер архивирования. Версия:" + std::string(kVersion) + "." +
         std::string(kBuild);
}

std::string StartLine() {
  return "di_rude start Версия:" + std::string(kVersion) + "." + std::string(kBuild);
}

void IgnoreProcessSignals() {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGTTIN, SIG_IGN);
}

namespace {

// Names the file behind users that did not load, without the cause: the
// store's records when it holds any (they open only under the key that
// sealed them), else the legacy file waiting for its import.
std::string UsersNotLoadedText() {
  const std::string records = MainPath + "cfg/" + std::string(kUserCollection);
  std::error_code ec;
  if (std::filesystem::exists(records, ec) && !std::filesystem::is_empty(records, ec))
    return "the user records in " + records + " did not open under " +
           (store::Prj.DefaultKeyInUse()
                ? "the built-in key (VELMAR_UDL_KEY is unset: is udl.key missing from the main folder?)"
                : "the key in VELMAR_UDL_KEY") +
           ", or they are damaged";
  return "the legacy user file " + MainPath + std::string(kLegacyUserFile) + " did not import";
}

}  // namespace

StartHooksT DefaultHooks() {
  StartHooksT h;
  h.LoadUsers = [] {
    Error e = Users.Load();
    if (e) VLOG_WARNING(UsersNotLoadedText());
    return e;
  };
  h.LoadTasks = [] { return Tasks.Load(); };
  h.LoadSchedules = [] { return Schedules.Load(); };
  h.StartJobRunner = [] {
    if (std::optional<std::chrono::milliseconds> p = SchedulerPeriod()) Schedules.SetPeriod(*p);
    Schedules.StartJobRunner();
  };
  h.InitBases = [] {
    // The registry's surroundings are the process's, loaded by now.
    engine::Bases.SetEnv(engine::EngineEnv{.settings = [] { return static_cast<const CfgT*>(Cfg); },
                                           .mainPath = MainPath,
                                           .store = &store::Prj,
                                           .hub = &Event(),
                                           .defaultDbSize = engine::SizeDB()});
    engine::InstallBaseChecks(engine::Bases);  // before the first base opens
    engine::Bases.SetStopMove(KillAtMoveStep());
    return engine::Bases.Init();
  };
  // Backup and restore runs and automatic repairs hold their base; none may
  // work while the bases close. No scheduled start may come after the stop.
  h.StopRuns = [] {
    Schedules.StopJobRunner();
    Tasks.StopRuns(kRunStopWait);
    engine::WaitRepairTasks();
  };
  h.DisposeBases = [] { return engine::Bases.Dispose(); };
  return h;
}

int InitBaseEngine(const StartHooksT& hooks) {
  if (RunStep(hooks.LoadUsers)) {
    // The cause may name store documents; the line is fixed.
    VLOG_ERROR("#0001 invalid base configuration");
    return kExitFailure;
  }
  for (const auto* step : {&hooks.LoadTasks, &hooks.LoadSchedules, &hooks.InitBases}) {
    if (Error e = RunStep(*step)) {
      VLOG_ERROR(e);
      return kExitFailure;
    }
  }
  Run(hooks.StartJobRunner);
  return 0;
}

ServicesT ProcessServices(TcpLinkT link) {
  return ServicesT{engine::Bases, Users,   Tasks,           Schedules, TagGroups(),         Connects,
                   *Cfg,          Event(), std::move(link), MainPath,  [] { return engine::SizeDB(); },
                   [](std::shared_ptr<engine::BaseT> b) {
                     engine::RepairOptions opt;
                     opt.hub = &Event();
                     opt.registry = &engine::Bases;
                     return engine::StartRepairTask(std::move(b), std::move(opt));
                   }};
}

void StartServers(const StartHooksT& hooks, const ServicesT& svc) {
  if (hooks.StartTCP) hooks.StartTCP(svc, kVersion, kBuild);
  if (hooks.StartWeb) hooks.StartWeb(svc, kVersion, kBuild);
}

void StopServers(const StartHooksT& hooks) {
  Run(hooks.DisposeTCP);
  Run(hooks.StopWeb);
  Run(hooks.StopRuns);
  if (Error e = RunStep(hooks.DisposeBases)) VLOG_ERROR(e);
}

void ExitProcess(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

// Asked for the usage, the process prints it and ends before it takes the
// locks: so it does while another server runs, too.
void UsageBeforeTheLocks(int argc, char** argv) {
  Result<std::string> mainPath = GetDefPath();
  if (!mainPath) return;
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  OptionSetT set = ServerOptionSet(argc > 0 ? argv[0] : "velmar", *mainPath);
  std::string usage;
  if (set.Parse(args, usage) != ParseOutcome::Help) return;
  PrintTo(STDERR_FILENO, usage);
  ExitProcess(ExitStatusOf(ParseOutcome::Help));
}

void RunServerProcess(int argc, char** argv, StartHooksT hooks) {
  IgnoreProcessSignals();
  BlockStopSignals();
  Run(hooks.InitStateInfo);
  PrintTo(STDOUT_FILENO, BannerLine() + "\n");
  UsageBeforeTheLocks(argc, argv);

  Result<InstanceLockT> lock = Init();
  if (!lock) {
    PrintTo(STDOUT_FILENO, lock.error().Text() + "\n");
    ExitProcess(kExitLocked);
  }
  // This function leaves only by ExitProcess, which destroys nothing: its
  // locals (the locks, the stop requests, the services) live until the end,
  // and the descriptors of the locks stay open on every exit that does not
  // release them.
  InstanceLockT held = std::move(*lock);

  Result<std::string> mainPath = GetDefPath();
  if (!mainPath) {
    PrintTo(STDERR_FILENO, Timestamp() + " " + mainPath.error().Text() + "\n");
    ExitProcess(kExitFailure);
  }
  MainPath = *mainPath;
  // A second server with another TMPDIR would pass the lock above.
  Result<InstanceLockT> mainLock = InitMainLock(MainPath, held);
  if (!mainLock) {
    PrintTo(STDOUT_FILENO, mainLock.error().Text() + "\n");
    ExitProcess(kExitLocked);
  }
  const InstanceLockT mainHeld = std::move(*mainLock);

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  OptionSetT set = ServerOptionSet(argc > 0 ? argv[0] : "velmar", MainPath);
  std::string complaint;
  if (ParseOutcome out = set.Parse(args, complaint); out != ParseOutcome::Proceed) {
    PrintTo(STDERR_FILENO, complaint);
    ExitProcess(ExitStatusOf(out));
  }
  const ServerOptionsT opt = ServerOptionsOf(set);
  ApplyDebug(opt.debug);

  const std::string logFolder = GetLogPath() + "log/";
  if (Error e = MakeFolders(logFolder)) {
    PrintTo(STDOUT_FILENO, e.Text() + "\n");
    ExitProcess(kExitFailure);
  }
  logger::Init(logFolder);

  if (!ValidPath(opt.cfg)) {
    VLOGF_ERROR("invalid config path '{}'", opt.cfg);
    ExitProcess(kExitFailure);
  }
  if (Result<CfgT*> cfg = NewOptions(opt.cfg); !cfg) {
    VLOG_ERROR(cfg.error());
    held.Release();
    ExitProcess(kExitNormal);
  }
  if (Error e = store::Prj.Open(MainPath + "cfg/main.cfg")) {
    VLOG_ERROR(e);
    ExitProcess(kExitFailure);
  }
  if (store::Prj.DefaultKeyInUse())
    VLOG_WARNING("user records are sealed with the built-in key: set VELMAR_UDL_KEY");

  if (opt.cpuPassed) Cfg->SetCPU(opt.cpu);
  if (opt.tpPassed) {
    // A port no listener can open ends the start as the listener would.
    if (Error e = Cfg->SetPort(opt.tp)) {
      VLOG_ERROR(e, opt.tp);
      ExitProcess(kExitListen);
    }
  }
  if (Error e = engine::SetSizeDB(opt.size)) {  // the parser checked it already
    VLOG_ERROR(e);
    ExitProcess(kExitUsage);
  }

  VLOG_INFO(StartLine());
  StopRequestsT stops;
  StartSignalThread(stops);
  SetProcessorLimit(static_cast<int>(std::clamp<int64_t>(Cfg->CPU(), 0, INT_MAX)));

  // One services object for both servers.
  const ServicesT svc = ProcessServices(hooks.TcpLink);

  if (int status = InitBaseEngine(hooks)) ExitProcess(status);
  StartServers(hooks, svc);
  if (!Env("VEX_ROOT").empty()) std::thread([&stops] { WatchQuit(STDIN_FILENO, stops); }).detach();

  WaitForStop(stops);
  StopServers(hooks);
  VLOG_INFO("normal exit");
  held.Release();
  ExitProcess(kExitNormal);
}

}  // namespace vel::server
