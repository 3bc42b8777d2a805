#pragma once
// How a backup or restore run talks to the task that started it: command
// texts in ("Start", "Pause", "Stop"), polled by the worker without waiting;
// and one ordered stream out, a backup's result (the latest row time
// written) and then exactly one final state. One stream keeps the result
// before the state without the monitor having to wait on two queues.
//
// The task side owns both ends and may drive them from any thread; the
// ready-made queues below are thread safe.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vel::engine {

// Final states of a run.
inline constexpr int64_t RunStopped = 0;
inline constexpr int64_t RunFailed = 3;
inline constexpr int64_t RunDone = 4;

enum class RunCommand : uint8_t { None, Start, Pause, Stop };
// "Start", "Pause" and "Stop" exactly; every other text is None (ignored).
RunCommand ParseRunCommand(std::string_view text);

struct RunResult {
  int64_t Time = 0;  // latest row time written, ms (see backup.h)
  friend bool operator==(const RunResult&, const RunResult&) = default;
};
struct RunState {
  int64_t State = 0;  // RunStopped, RunFailed or RunDone
  friend bool operator==(const RunState&, const RunState&) = default;
};
using RunMessage = std::variant<RunResult, RunState>;

// Commands into a run. Called from the worker's thread only.
class RunCommands {
 public:
  virtual ~RunCommands() = default;
  // The next command text, or nullopt at once when none is waiting.
  virtual std::optional<std::string> Poll() = 0;
  // The same, waiting at most d for one (a paused worker).
  virtual std::optional<std::string> PollFor(std::chrono::milliseconds d) = 0;
};

// Where a run reports. Send may block until the reader takes the message
// (a queue without buffer); it cannot fail. A run sends at most one
// RunResult and then exactly one RunState, and nothing after it.
class RunOutput {
 public:
  virtual ~RunOutput() = default;
  virtual void Send(RunMessage m) = 0;
};

// A bounded FIFO of command texts.
class CommandQueue final : public RunCommands {
 public:
  explicit CommandQueue(size_t capacity = 5);
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;

  // Waits while the queue is full; false, the text dropped, once it is
  // closed (a late "Stop" after the run ended is harmless).
  bool Push(std::string cmd);
  // Wakes waiting pushers; commands still queued can be polled.
  void Close();

  std::optional<std::string> Poll() override;
  std::optional<std::string> PollFor(std::chrono::milliseconds d) override;

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::string> q_;
  bool closed_ = false;
};

// An unbounded FIFO of run messages for the task's monitor.
class RunMessages final : public RunOutput {
 public:
  RunMessages() = default;
  RunMessages(const RunMessages&) = delete;
  RunMessages& operator=(const RunMessages&) = delete;

  // Does nothing once closed.
  void Send(RunMessage m) override;
  // The oldest message, waiting for one; nullopt once closed and empty.
  std::optional<RunMessage> Receive();
  // The oldest message, or nullopt at once.
  std::optional<RunMessage> TryReceive();
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<RunMessage> q_;
  bool closed_ = false;
};

}  // namespace vel::engine
