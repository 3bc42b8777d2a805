/*
 * Guards two in-memory queues, each with its own mutex and condition variable. Command texts go in
 * through Push and come out through Poll or PollFor, while ParseRunCommand maps an exact text to
 * its enum value; results and states pass through the other queue. Closing either one refuses new
 * entries but leaves the queued ones to be taken out.
 */
#include "engine/backup/task_channel.h"

#include <utility>

namespace vel::engine {

RunCommand ParseRunCommand(std::string_view text) {
  if (text == "Start") return RunCommand::Start;
  if (text == "Pause") return RunCommand::Pause;
  if (text == "Stop") return RunCommand::Stop;
  return RunCommand::None;
}

// A capacity of 0 becomes 1, since Push would otherwise never find room.
CommandQueue::CommandQueue(size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

bool CommandQueue::Push(std::string cmd) {
  std::unique_lock lk(mu_);
  changed_.wait(lk, [&] { return closed_ || q_.size() < capacity_; });
  if (closed_) return false;
  q_.push_back(std::move(cmd));
  // Pushers and pollers wait on the same condition variable, so all are woken and each rechecks
  // its own predicate.
  changed_.notify_all();
  return true;
}

void CommandQueue::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  changed_.notify_all();
}

std::optional<std::string> CommandQueue::Poll() { return PollFor(std::chrono::milliseconds(0)); }

std::optional<std::string> CommandQueue::PollFor(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  if (q_.empty() && d.count() > 0) changed_.wait_for(lk, d, [&] { return !q_.empty(); });
  if (q_.empty()) return std::nullopt;
  std::string c = std::move(q_.front());
  q_.pop_front();
  changed_.notify_all();
  return c;
}

void RunMessages::Send(RunMessage m) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  q_.push_back(m);
  ready_.notify_all();
}

std::optional<RunMessage> RunMessages::Receive() {
  std::unique_lock lk(mu_);
  ready_.wait(lk, [&] { return closed_ || !q_.empty(); });
  // Empty here means closed too: messages sent before Close still come out first.
  if (q_.empty()) return std::nullopt;
  RunMessage m = q_.front();
  q_.pop_front();
  return m;
}

std::optional<RunMessage> RunMessages::TryReceive() {
  std::lock_guard lk(mu_);
  if (q_.empty()) return std::nullopt;
  RunMessage m = q_.front();
  q_.pop_front();
  return m;
}

void RunMessages::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  ready_.notify_all();
}

}  // namespace vel::engine
