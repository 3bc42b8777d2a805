/*
 * Tracks the running requests of one client session, the frames waiting to be written and the
 * bases it holds, guarded by one mutex. A request takes a slot in AddJob, FinishJob queues its
 * reply, the writer fetches that with NextFrame, and FrameWritten frees the slot. MayRead pauses
 * reading when the slots are used up, and a freed slot resumes it. Callbacks run with the mutex
 * released, so they can call back into the session. BeginEnd stops new work and reports idle once
 * the running jobs have finished.
 */
#include "web/session.h"

#include "common/errors.h"
#include "common/logger.h"

namespace vel::web {
namespace {

const std::shared_ptr<const std::string>& DuplicateIdReply() {
  // Never freed, so the one shared text stays valid even while other statics are destroyed at
  // exit.
  static const auto* reply = new std::shared_ptr<const std::string>(std::make_shared<const std::string>(
      R"({"cmd":"","id":"","p":null,"code":11056,"desc":"#11056 package with id already exists"})"));
  return *reply;
}

}  // namespace

void SessionT::SetIo(SessionIoT io) {
  std::lock_guard lk(mu_);
  io_ = std::move(io);
}

bool SessionT::MayRead() {
  std::lock_guard lk(mu_);
  if (inFlight_ < kMaxRequestsInFlight) return true;
  paused_ = true;
  return false;
}

SessionT::AddResult SessionT::AddJob(const std::string& id, bool text, engine::CancelFlag& cancel) {
  std::unique_lock lk(mu_);
  if (ending_) return AddResult::Ended;
  // Counted before the duplicate check, since the error reply to a duplicate also holds a slot
  // until it is written.
  ++inFlight_;
  if (jobs_.contains(id)) {
    out_.push_back(FrameT{DuplicateIdReply(), text, true});
    auto kick = wakeWriterLocked();
    lk.unlock();
    if (kick) kick();
    return AddResult::Duplicate;
  }
  cancel = engine::NewCancelFlag();
  jobs_.emplace(id, JobT{cancel});
  ++running_;
  return AddResult::Run;
}

void SessionT::FinishJob(const std::string& id, std::shared_ptr<const std::string> reply, bool text) {
  std::function<void()> idle, kick;
  {
    std::unique_lock lk(mu_);
    if (auto it = jobs_.find(id); it != jobs_.end()) {
      it->second.cancel->store(true);
      jobs_.erase(it);
    }
    if (running_ > 0) --running_;
    if (ending_ && running_ == 0 && onIdle_) idle = std::move(onIdle_);
    if (reply && !ending_ && !closed_) {
      queuedBytes_ += reply->size();
      out_.push_back(FrameT{std::move(reply), text, true});
      kick = wakeWriterLocked();
    } else {
      // No reply, or none that will be written: the slot is free now.
      releaseSlot(lk);
    }
  }
  if (kick) kick();
  if (idle) idle();
}

Error SessionT::CancelJob(std::string_view id) {
  std::lock_guard lk(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return errs::RequestNotFound;
  it->second.cancel->store(true);
  // running_ stays as it is: the job is at work until it calls FinishJob, which lowers the count
  // even if the id is gone from jobs_.
  jobs_.erase(it);
  return {};
}

void SessionT::CloseAllJob() {
  std::lock_guard lk(mu_);
  for (auto& [id, job] : jobs_) job.cancel->store(true);
}

void SessionT::releaseSlot(std::unique_lock<std::mutex>& lk) {
  if (inFlight_ > 0) --inFlight_;
  if (paused_ && inFlight_ < kMaxRequestsInFlight && !ending_) {
    paused_ = false;
    auto resume = io_.resume;
    // The lock is released for the callback and taken again, so a caller must not rely on state it
    // read before.
    lk.unlock();
    if (resume) resume();
    lk.lock();
  }
}

bool SessionT::QueueEvent(std::shared_ptr<const std::string> bytes) {
  std::unique_lock lk(mu_);
  if (ending_ || closed_ || overflowed_) return false;
  if (queuedEvents_ + 1 > kMaxQueuedEvents || queuedBytes_ + bytes->size() > kMaxQueuedBytes) {
    // Once set, further events are refused at the top and close is not called again. Waiting
    // replies count toward the byte limit too, as FinishJob adds their size.
    overflowed_ = true;
    auto close = io_.close;
    lk.unlock();
    VLOG_WARNING(remote_ + " events not read in time: session closed");
    if (close) close();
    return false;
  }
  ++queuedEvents_;
  queuedBytes_ += bytes->size();
  out_.push_back(FrameT{std::move(bytes), true, false});
  auto kick = wakeWriterLocked();
  lk.unlock();
  if (kick) kick();
  return true;
}

std::function<void()> SessionT::wakeWriterLocked() {
  if (!writerWaits_) return {};
  // One kick per wait: until NextFrame next finds nothing to hand out, the writer is taken to be
  // at work.
  writerWaits_ = false;
  return io_.kick;
}

std::optional<FrameT> SessionT::NextFrame() {
  std::lock_guard lk(mu_);
  if (out_.empty() || ending_ || closed_) {
    // Noted under the same lock as the check, so a frame queued right afterwards finds the flag
    // set and kicks the writer.
    writerWaits_ = true;
    return std::nullopt;
  }
  FrameT f = std::move(out_.front());
  out_.pop_front();
  return f;
}

void SessionT::FrameWritten(const FrameT& f) {
  std::unique_lock lk(mu_);
  // Clamped because the counter is unsigned: a wrap below zero would look like a full queue to
  // QueueEvent.
  queuedBytes_ -= std::min(queuedBytes_, f.bytes->size());
  if (!f.request) {
    if (queuedEvents_ > 0) --queuedEvents_;
    return;
  }
  releaseSlot(lk);
}

bool SessionT::AddBase(const std::string& name) {
  std::lock_guard lk(mu_);
  if (ending_) return false;
  bases_.insert(name);
  return true;
}

bool SessionT::RemoveBase(std::string_view name) {
  std::lock_guard lk(mu_);
  auto it = bases_.find(name);
  if (it == bases_.end()) return false;
  bases_.erase(it);
  return true;
}

bool SessionT::HoldsBase(std::string_view name) const {
  std::lock_guard lk(mu_);
  return bases_.contains(name);
}

std::vector<std::string> SessionT::Bases() const {
  std::lock_guard lk(mu_);
  return {bases_.begin(), bases_.end()};
}

void SessionT::BeginEnd(std::function<void()> onIdle) {
  ctx_->store(true);
  {
    std::lock_guard lk(mu_);
    ending_ = true;
    out_.clear();
    if (running_ != 0) {
      // Left for the FinishJob that brings running_ to zero. With no job running, onIdle is called
      // at once on the caller's thread.
      onIdle_ = std::move(onIdle);
      return;
    }
  }
  onIdle();
}

void SessionT::SetClosed() {
  std::lock_guard lk(mu_);
  closed_ = true;
}

bool SessionT::Ending() const {
  std::lock_guard lk(mu_);
  return ending_;
}

bool SessionT::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

size_t SessionT::RunningForTest() const {
  std::lock_guard lk(mu_);
  return running_;
}

}  // namespace vel::web
