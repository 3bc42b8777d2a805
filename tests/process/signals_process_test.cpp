// The server as shells start it: standard output on a pipe whose reader has
// gone, and a start in the background of a terminal session. Neither may end
// or stop the process.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "process/installation.h"
#include "server/process/start.h"
#include "support/tcp_client.h"

namespace vel {
namespace {

using testing::Installation;
using Clock = std::chrono::steady_clock;

// The environment of a server child: the sanitizer settings of the test,
// then the installation's.
std::vector<std::string> ChildEnv(const Installation& inst) {
  std::vector<std::string> env;
  for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  for (const auto& [k, v] : inst.Environment()) env.push_back(k + "=" + v);
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (std::string& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// What a forked child needs to start the server, made before the fork.
struct ServerExec {
  explicit ServerExec(const Installation& inst)
      : argText{VELMAR_BIN},
        envText(ChildEnv(inst)),
        cwd(inst.dir.path()),
        null(::open("/dev/null", O_RDWR | O_CLOEXEC)) {
    argv = Pointers(argText);
    envp = Pointers(envText);
  }
  ~ServerExec() { ::close(null); }
  std::vector<std::string> argText, envText;
  std::vector<char*> argv, envp;
  std::string cwd;
  int null;
};

// In a forked child: the default dispositions and no mask, so that the
// server meets SIGPIPE and SIGTTIN as a shell would hand them over, then the
// server. Only calls that are safe after fork.
[[noreturn]] void ExecServer(const std::string& cwd, char** argv, char** envp) {
  ::signal(SIGPIPE, SIG_DFL);
  ::signal(SIGTTIN, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::chdir(cwd.c_str()) != 0) ::_exit(126);
  ::execve(VELMAR_BIN, argv, envp);
  ::_exit(127);
}

// Waits for the start line in the installation's log, or for the end of pid.
bool WaitStarted(const Installation& inst, pid_t pid, int* status) {
  const auto until = Clock::now() + testing::kProcessPatience;
  while (Clock::now() < until) {
    if (Installation::Logs(inst.dir.path() + "logs/log/").find(server::StartLine()) != std::string::npos)
      return true;
    if (::waitpid(pid, status, WNOHANG) == pid) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The exit status, or -1 for an end by signal or no end within the patience.
int WaitExit(pid_t pid) {
  const auto until = Clock::now() + testing::kProcessPatience;
  int st = 0;
  while (::waitpid(pid, &st, WNOHANG) == 0) {
    if (Clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(ServerSignals, AGoneReaderOfStandardOutputDoesNotEndTheServer) {
  Installation inst;
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ::close(out[0]);  // every write to out[1] now fails with EPIPE
  ServerExec x(inst);
  ASSERT_GE(x.null, 0);

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(x.null, 0);
    ::dup2(out[1], 1);
    ::dup2(x.null, 2);
    ExecServer(x.cwd, x.argv.data(), x.envp.data());
  }
  ::close(out[1]);
  int st = 0;
  ASSERT_TRUE(WaitStarted(inst, pid, &st)) << "ended with " << st;
  ::kill(pid, SIGTERM);
  EXPECT_EQ(WaitExit(pid), 0);
  const std::string logs = inst.Logs();
  EXPECT_NE(logs.find("disposing bases"), std::string::npos) << logs;
  EXPECT_NE(logs.find("normal exit"), std::string::npos) << logs;
}

TEST(ServerSignals, AStartInTheBackgroundOfATerminalKeepsServing) {
  Installation inst;
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  int pidPipe[2];
  ASSERT_EQ(::pipe2(pidPipe, O_CLOEXEC), 0);
  ServerExec x(inst);
  ASSERT_GE(x.null, 0);

  // The shell: a session leader with the terminal as its controlling one,
  // in the foreground; the server in a process group of its own, in the
  // background, reading the terminal. The shell waits for it, so its group
  // is not orphaned and a read gets SIGTTIN.
  const pid_t shell = ::fork();
  ASSERT_GE(shell, 0);
  if (shell == 0) {
    if (::setsid() < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) ::_exit(125);
    const pid_t child = ::fork();
    if (child == 0) {
      ::setpgid(0, 0);
      ::dup2(slave, 0);
      ::dup2(x.null, 1);
      ::dup2(x.null, 2);
      ExecServer(x.cwd, x.argv.data(), x.envp.data());
    }
    ::setpgid(child, child);
    (void)!::write(pidPipe[1], &child, sizeof child);
    int s = 0;
    ::waitpid(child, &s, 0);
    ::_exit(WIFEXITED(s) ? WEXITSTATUS(s) : 124);
  }
  ::close(pidPipe[1]);
  ::close(slave);
  pid_t server = -1;
  ASSERT_EQ(::read(pidPipe[0], &server, sizeof server), static_cast<ssize_t>(sizeof server));
  ::close(pidPipe[0]);

  int st = 0;
  ASSERT_TRUE(WaitStarted(inst, shell, &st)) << "ended with " << st;
  // The quit watcher has read the terminal by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  testing::TcpClient c;
  c.SetPatience(std::chrono::seconds(10));
  EXPECT_FALSE(c.Connect(inst.port));
  EXPECT_FALSE(c.Send(254));
  Result<std::vector<uint8_t>> probe = c.ReadExact(6);
  EXPECT_TRUE(probe.ok() && *probe == (std::vector<uint8_t>{0, 0, 0, 0, 1, 1}))
      << (probe.ok() ? "" : probe.error().Text());
  c.Close();

  const bool stopped = !probe.ok();
  ::kill(server, stopped ? SIGKILL : SIGTERM);
  const int status = WaitExit(shell);
  if (!stopped) {
    EXPECT_EQ(status, 0);
  }
  ::close(master);
  if (!stopped) {
    EXPECT_NE(inst.Logs().find("normal exit"), std::string::npos) << inst.Logs();
  }
}

}  // namespace
}  // namespace vel
