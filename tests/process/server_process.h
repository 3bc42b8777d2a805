#pragma once
// The built server run as a child process: its own environment and working
// folder, a pipe on each of stdin, stdout and stderr, output collected by
// reader threads.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vel::testing {

// A size field of a process's /proc status ("VmRSS", "VmHWM"), in bytes; 0
// when it cannot be read.
inline int64_t ProcStatusBytes(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::atoll(line.c_str() + field.size() + 1) * 1024;
  return 0;
}

// ASAN_OPTIONS as given, with a small quarantine: what the server measures
// in resident size is then what it holds, not what the sanitizer keeps of
// what it freed.
inline std::string SmallQuarantine() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "quarantine_size_mb=4";
}

// Long enough for a sanitizer build on a loaded machine; a healthy start
// takes a fraction of a second. Reached only when something is wrong.
inline constexpr std::chrono::seconds kProcessPatience{60};
// For a reply that takes a sanitizer build seconds of processor time (a
// frame of megabytes decoded): minutes on a loaded machine, yet within a
// test's time limit.
inline constexpr std::chrono::seconds kHeavyPatience{240};

class ServerProcess {
 public:
  // Starts `binary` with args in `cwd`. The environment holds PATH and the
  // sanitizer settings of the test process, then `env` (an empty value
  // leaves the variable out).
  ServerProcess(const std::string& binary, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env, const std::string& cwd) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) std::abort();
    std::vector<std::string> envText;
    for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
      if (const char* v = std::getenv(name); v && !env.contains(name))
        envText.push_back(std::string(name) + "=" + v);
    for (const auto& [k, v] : env)
      if (!v.empty()) envText.push_back(k + "=" + v);
    std::vector<std::string> argText{binary};
    argText.insert(argText.end(), args.begin(), args.end());

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    // The test ignores SIGPIPE (a write to a server that has ended must not
    // kill it); the server gets the default dispositions and no mask.
    ::signal(SIGPIPE, SIG_IGN);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t pipe, none;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &pipe);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> argv = Pointers(argText), envp = Pointers(envText);
    if (posix_spawn(&pid_, binary.c_str(), &fa, &attr, argv.data(), envp.data()) != 0) std::abort();
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    readers_.emplace_back([this, fd = out[0]] { Collect(fd, out_); });
    readers_.emplace_back([this, fd = err[0]] { Collect(fd, err_); });
  }

  ~ServerProcess() {
    if (status_ == kRunning) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    CloseStdin();
    for (std::thread& t : readers_) t.join();
  }

  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until stdout holds `text`; false when the process ended or the
  // patience ran out first.
  bool WaitForOutput(std::string_view text) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kProcessPatience, [&] {
      return out_.find(text) != std::string::npos || outDone_;
    }) && out_.find(text) != std::string::npos;
  }

  void Send(int sig) { ::kill(pid_, sig); }
  bool Write(std::string_view text) {
    return ::write(stdin_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  void CloseStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // False once the process has ended (its status is kept for Wait).
  bool Running() {
    if (status_ != kRunning) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == 0) return true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return false;
  }

  // The exit status; -1 for an end by signal or when the patience ran out
  // (the process is then killed).
  int Wait() {
    if (status_ != kRunning) return status_;
    const auto deadline = std::chrono::steady_clock::now() + kProcessPatience;
    int st = 0;
    while (::waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        status_ = -1;
        return status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return status_;
  }

  // Output so far; after Wait, wait for the pipes to be drained.
  std::string Out() {
    Drain();
    std::lock_guard lk(mu_);
    return out_;
  }
  // Whether the output holds text within patience: a line logged just
  // before a close may reach the pipe after the peer saw the close.
  bool WaitOut(std::string_view text, std::chrono::milliseconds patience = std::chrono::seconds(5)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, patience, [&] { return out_.find(text) != std::string::npos || outDone_; }) &&
           out_.find(text) != std::string::npos;
  }
  std::string Err() {
    Drain();
    std::lock_guard lk(mu_);
    return err_;
  }

 private:
  static constexpr int kRunning = -2;

  static std::vector<char*> Pointers(std::vector<std::string>& v) {
    std::vector<char*> p;
    for (std::string& s : v) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
  }

  void Collect(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lk(mu_);
      into.append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
    ::close(fd);
    std::lock_guard lk(mu_);
    (&into == &out_ ? outDone_ : errDone_) = true;
    cv_.notify_all();
  }

  // Once the process has ended, the pipes reach their end soon (unless a
  // detached grandchild kept them, which the server never makes).
  void Drain() {
    if (status_ == kRunning) return;
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, kProcessPatience, [&] { return outDone_ && errDone_; });
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int status_ = kRunning;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool outDone_ = false, errDone_ = false;
  std::vector<std::thread> readers_;
};

}  // namespace vel::testing
