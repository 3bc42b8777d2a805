#pragma once
// The server process: start-up in its fixed order, the wait for a stop
// request (SIGINT, SIGTERM, a quit line on standard input, a ServiceState
// value; server/process/stop_requests.h) and the orderly shutdown.
//
// Every path out of the process goes through ExitProcess (std::_Exit after
// flushing), because the threads of the scheduler, the client servers and
// the runs keep going until the very end and must never meet destroyed
// globals.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "server/process/services.h"

namespace vel::server {

inline constexpr std::string_view kVersion = "1.3.0";
inline constexpr std::string_view kBuild = "466";

// Exit statuses of the process.
inline constexpr int kExitNormal = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitListen = 3;  // the TCP listener cannot be opened
inline constexpr int kExitLocked = 255;

// "ВЕЛМАР Сервер архивирования. Версия:1.3.0.466" (no line end).
std::string BannerLine();
// "di_rude start Версия:1.3.0.466".
std::string StartLine();

// Ignores SIGPIPE and SIGTTIN for the whole process. A log line written to
// a pipe whose reader has gone, or a read of the terminal by a server
// started in the background, must fail as a write or read (both are
// handled) instead of ending or stopping the process with its bases open.
// Call before any thread exists.
void IgnoreProcessSignals();

// The steps that other modules plug into the start-up and shutdown. Every
// hook may be empty, which counts as a step that does nothing and succeeds.
// The hooks run on the process entry's thread, in the documented order.
struct StartHooksT {
  // A first reading of the memory statistics for the server state.
  std::function<void()> InitStateInfo;
  // InitBaseEngine, in this order. A failure ends the process with status 1.
  std::function<Error()> LoadUsers;      // failure: "#0001 invalid base configuration"
  std::function<Error()> LoadTasks;      // failure: its error logged
  std::function<Error()> LoadSchedules;  // failure: its error logged
  std::function<Error()> InitBases;      // failure: its error logged
  // Starts the scheduler loop on its own thread and returns. Runs after
  // the registry of bases is filled, so no scheduled start at boot finds
  // it empty.
  std::function<void()> StartJobRunner;
  // The run hook: each starts its server over the process's services on a
  // thread of its own and returns at once (the web one when its interface
  // is enabled); the TCP server ends the process with status 3 when it
  // cannot listen.
  using StartFn = std::function<void(const ServicesT& svc, std::string_view version, std::string_view build)>;
  StartFn StartTCP;
  StartFn StartWeb;
  // What the web's property commands ask of the TCP server (the services'
  // link).
  TcpLinkT TcpLink;
  // The stop hook, in this order: the TCP server closes its listener and
  // connections and waits for their threads; the web server does the same,
  // so no client command starts a run or opens a base; the running backup and
  // restore runs are told to stop and waited for a bounded time, so no
  // engine is closed under a worker; then the registry of bases closes
  // every open base (its error is logged on the ERROR logger and the stop
  // goes on).
  std::function<void()> DisposeTCP;
  std::function<void()> StopWeb;
  std::function<void()> StopRuns;
  std::function<Error()> DisposeBases;
};

// The hooks of the modules present in this build: the Load of users, tasks
// and schedules, the registry of bases with the quick check and automatic
// repair of bases, the scheduler loop, and at the stop the end of the
// scheduler, of backup and restore runs and of automatic repairs; the others
// are empty until their modules exist (the executable adds the TCP server's).
StartHooksT DefaultHooks();

// Loads the server objects and fills the registry of bases, logging each
// failure. Returns 0 to go on, else the exit status (1).
int InitBaseEngine(const StartHooksT& hooks);

// The run hook: hands the services, the version and the build to both
// servers and starts them, TCP first.
void StartServers(const StartHooksT& hooks, const ServicesT& svc);

// The stop hook's steps (see StartHooksT).
void StopServers(const StartHooksT& hooks);

// Flushes stdout and stderr and ends the process at once with `status`:
// no static destructor and no atexit handler runs.
[[noreturn]] void ExitProcess(int status);

// The whole process: start-up, wait for a stop request, shutdown. Never
// returns. args[0] is the program name used in the usage text.
[[noreturn]] void RunServerProcess(int argc, char** argv, StartHooksT hooks);

}  // namespace vel::server
