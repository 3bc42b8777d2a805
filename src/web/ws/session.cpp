/*
 * Keeps one session's queues and the counts that bound them. Incoming bytes pass through
 * MessageBytes, PushFrame, TakeFrames and FramesDecoded; a request is registered by AddJob and
 * ended by FinishJob, whose reply waits in out_ until NextFrame or NextFrames takes it.
 * FrameWritten or FramesWritten then frees its slot and bytes, which may resume a paused reader.
 * The state is guarded by mu_, and the kick and close hooks are called after it is released.
 * BeginEnd empties the queues and reports when the last running job is done.
 */
#include "web/ws/session.h"

#include <algorithm>

#include "common/errors.h"
#include "common/logger.h"

namespace vel::web {
namespace {

const std::shared_ptr<const std::string>& DuplicateIdReply() {
  // Shared by every session; never destroyed: sessions may still send it while the process exits.
  static const auto* reply = new std::shared_ptr<const std::string>(std::make_shared<const std::string>(
      R"({"cmd":"","id":"","p":null,"code":11056,"desc":"#11056 package with id already exists"})"));
  return *reply;
}

// The most credit a quiet session can save up: two seconds of the allowed event rate.
constexpr double kEventBurst = 2.0 * kEventBytesPerSecond;

}  // namespace

// Wakes the waiters only once the total is back under the bound. They are swapped out and called
// without mu_, so a waiter may call WhenBelow again.
void ByteBudgetT::Sub(size_t n) {
  total_.fetch_sub(n, std::memory_order_relaxed);
  if (!waiting_.load() || Spent()) return;
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lk(mu_);
    wake.swap(waiters_);
    waiting_ = false;
  }
  for (auto& w : wake)
    if (w) w();
}

// Calls wake at once when the budget is not spent, otherwise leaves it for a later Sub. The entry
// popped after the second check is our own, still the last because mu_ is held.
void ByteBudgetT::WhenBelow(std::function<void()> wake) {
  {
    std::lock_guard lk(mu_);
    if (Spent()) {
      waiters_.push_back(std::move(wake));
      waiting_ = true;
      // A Sub between the check and the flag would have missed us.
      if (Spent()) return;
      wake = std::move(waiters_.back());
      waiters_.pop_back();
    }
  }
  if (wake) wake();
}

SessionT::~SessionT() {
  // Returns what was never released; otherwise the process's total would stay too high for good.
  if (budget_ && held_) budget_->Sub(held_);
}

void SessionT::SetIo(SessionIoT io) {
  std::lock_guard lk(mu_);
  io_ = std::move(io);
}

// Past the process's bound only sessions holding bytes wait (for their own
// to drain): one slow peer must not stop every other session's reading.
bool SessionT::mayReadLocked() const {
  return inFlight_ < kMaxRequestsInFlight && held_ < kMaxHeldBytes && !(budget_ && budget_->Spent() && held_ > 0);
}

// Nothing means read now, a time means ask again then, and the maximum means wait for the resume
// hook. An event debt is waited off first: with a credit of minus half a second's bytes the answer
// is now plus 0.5 s.
std::optional<SessionT::Clock::time_point> SessionT::MayRead(Clock::time_point now) {
  std::unique_lock lk(mu_);
  if (eventCredit_ < 0) {
    const double elapsed = std::chrono::duration<double>(now - eventAt_).count();
    eventCredit_ = std::min(kEventBurst, eventCredit_ + elapsed * kEventBytesPerSecond);
    eventAt_ = now;
    if (eventCredit_ < 0)
      return now + std::chrono::duration_cast<Clock::duration>(
                       std::chrono::duration<double>(-eventCredit_ / kEventBytesPerSecond));
  }
  if (mayReadLocked()) return std::nullopt;
  // Set under the same lock as the check, so a release right after it finds the pause and resumes
  // the reader.
  paused_ = true;
  return Clock::time_point::max();
}

// Asked in the middle of a message. partial_ is left out of the session's bound because those
// bytes cannot drain before the message is complete: counting them would make the reader wait for
// itself.
std::optional<SessionT::Clock::time_point> SessionT::MayReadMore() {
  std::function<void()> resume;
  {
    std::lock_guard lk(mu_);
    if (ending_) return std::nullopt;
    // The session's other bytes drain on their own (resumeIfFree).
    if (inFlight_ >= kMaxRequestsInFlight || held_ - partial_ >= kMaxHeldBytes) {
      paused_ = true;
      return Clock::time_point::max();
    }
    if (!budget_ || !budget_->Spent()) return std::nullopt;
    resume = io_.resume;
  }
  // The hook only posts work: safe on the thread of any session's Sub.
  budget_->WhenBelow(std::move(resume));
  return Clock::time_point::max();
}

void SessionT::MessageBytes(size_t n) {
  std::lock_guard lk(mu_);
  // partial_ is the part of held_ that belongs to the message still being read.
  held_ += n;
  partial_ += n;
  if (budget_) budget_->Add(n);
}

void SessionT::DropMessage() {
  std::unique_lock lk(mu_);
  const size_t n = partial_;
  partial_ = 0;
  releaseHeld(n, lk);
}

// Turns the counted message into a queued frame and books only the difference: with 1000 bytes
// counted, a frame of 1200 adds 200 and one of 800 releases 200. True means a drain has been added
// to drainers_ and the caller must start it.
bool SessionT::PushFrame(std::string bytes, bool text) {
  std::unique_lock lk(mu_);
  const size_t counted = partial_;
  partial_ = 0;
  if (ending_) {
    releaseHeld(counted, lk);
    return false;
  }
  if (bytes.size() > counted) {
    held_ += bytes.size() - counted;
    if (budget_) budget_->Add(bytes.size() - counted);
  } else if (bytes.size() < counted) {
    releaseHeld(counted - bytes.size(), lk);
  }
  in_.push_back(InFrameT{std::move(bytes), text});
  // Another drain is worth starting when the queue exceeds a batch for each present one, or when
  // all of them are already running and may be busy for long.
  if (drainers_ == 0 ||
      (drainers_ < kMaxDrainers && (in_.size() > kDrainBatch * drainers_ || runningDrains_ == drainers_))) {
    ++drainers_;
    return true;
  }
  return false;
}

// Takes the oldest frames first. Their bytes stay held until FramesDecoded.
std::vector<InFrameT> SessionT::TakeFrames(size_t max) {
  std::lock_guard lk(mu_);
  std::vector<InFrameT> out;
  const size_t n = std::min(max, in_.size());
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(std::move(in_.front()));
    in_.pop_front();
  }
  return out;
}

void SessionT::FramesDecoded(size_t bytes) {
  std::unique_lock lk(mu_);
  releaseHeld(bytes, lk);
}

// Marks a counted drain as running. True asks the caller for one more, already counted: frames
// remain and no other drain is still about to start.
bool SessionT::DrainRuns() {
  std::lock_guard lk(mu_);
  ++runningDrains_;
  if (in_.empty() || ending_ || runningDrains_ < drainers_ || drainers_ >= kMaxDrainers) return false;
  ++drainers_;
  return true;
}

// True keeps the drain in drainers_, so the caller must run it again. The queue check and the
// decrement share one lock with PushFrame: a new frame is either seen here or finds the lower
// count.
bool SessionT::FinishDrain() {
  std::lock_guard lk(mu_);
  if (runningDrains_ > 0) --runningDrains_;
  if (!in_.empty() && !ending_) return true;
  --drainers_;
  return false;
}

SessionT::AddResult SessionT::AddJob(const std::string& id, bool text, engine::CancelFlag& cancel, uint64_t& seq) {
  std::unique_lock lk(mu_);
  if (ending_) return AddResult::Ended;
  // Taken for a duplicate too, since its error reply is written as a request frame and gives the
  // slot back then. running_ is not raised for it, so no FinishJob follows.
  ++inFlight_;
  if (jobs_.contains(id)) {
    out_.push_back(FrameT{DuplicateIdReply(), text, true});
    held_ += DuplicateIdReply()->size();
    if (budget_) budget_->Add(DuplicateIdReply()->size());
    auto kick = wakeWriterLocked();
    lk.unlock();
    if (kick) kick();
    return AddResult::Duplicate;
  }
  cancel = engine::NewCancelFlag();
  seq = ++nextSeq_;
  jobs_.emplace(id, JobT{cancel, seq});
  ++running_;
  return AddResult::Run;
}

// Ends a job and queues its reply. With a reply queued, the request's slot stays taken until the
// frame is written, so a peer that does not read its replies also stops being read.
void SessionT::FinishJob(const std::string& id, uint64_t seq, std::shared_ptr<const std::string> reply, bool text,
                         bool defer) {
  std::function<void()> idle, kick;
  {
    std::unique_lock lk(mu_);
    // "cancel" may have freed the id for a newer request: that one is not ours to end.
    if (auto it = jobs_.find(id); it != jobs_.end() && it->second.seq == seq) {
      it->second.cancel->store(true);
      jobs_.erase(it);
    }
    if (running_ > 0) --running_;
    // Moved out under the lock, so only the last job to finish gets the callback, and it runs
    // after the unlock.
    if (ending_ && running_ == 0 && onIdle_) idle = std::move(onIdle_);
    if (reply && !ending_ && !closed_) {
      queuedBytes_ += reply->size();
      held_ += reply->size();
      if (budget_) budget_->Add(reply->size());
      out_.push_back(FrameT{std::move(reply), text, true});
      if (defer) deferred_ = true;
      else kick = wakeWriterLocked();
    } else {
      // No reply, or none that will be written: the slot is free now.
      releaseSlot(lk);
    }
  }
  if (kick) kick();
  if (idle) idle();
}

// Wakes the writer once for all replies queued with defer since the last flush.
void SessionT::Flush() {
  std::function<void()> kick;
  {
    std::lock_guard lk(mu_);
    if (!deferred_) return;
    deferred_ = false;
    kick = wakeWriterLocked();
  }
  if (kick) kick();
}

void SessionT::ChargeEvent(size_t bytes, Clock::time_point now) {
  std::lock_guard lk(mu_);
  // A default time point means no event was charged yet, so there is no elapsed time to credit.
  if (eventAt_ != Clock::time_point{}) {
    const double elapsed = std::chrono::duration<double>(now - eventAt_).count();
    eventCredit_ = std::min(kEventBurst, eventCredit_ + elapsed * kEventBytesPerSecond);
  }
  eventAt_ = now;
  // Charged in full even when it goes below zero; MayRead turns the debt into a delay.
  eventCredit_ -= static_cast<double>(bytes);
}

Error SessionT::CancelJob(std::string_view id) {
  std::lock_guard lk(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return errs::RequestNotFound;
  it->second.cancel->store(true);
  // Frees the id for a new request at once, while the job still counts in running_ and inFlight_
  // until its own FinishJob.
  jobs_.erase(it);
  return {};
}

void SessionT::CloseAllJob() {
  std::lock_guard lk(mu_);
  for (auto& [id, job] : jobs_) job.cancel->store(true);
}

void SessionT::releaseSlot(std::unique_lock<std::mutex>& lk) {
  if (inFlight_ > 0) --inFlight_;
  resumeIfFree(lk);
}

// The clamp keeps held_ from wrapping below zero. lk may be released and retaken inside, so
// callers must not rely on state they read before the call.
void SessionT::releaseHeld(size_t bytes, std::unique_lock<std::mutex>& lk) {
  bytes = std::min(bytes, held_);
  held_ -= bytes;
  if (budget_) budget_->Sub(bytes);
  resumeIfFree(lk);
}

void SessionT::resumeIfFree(std::unique_lock<std::mutex>& lk) {
  // The message being read may pass the session's bound; while the
  // process's is spent, its reader waits for the budget itself.
  if (!paused_ || ending_ || inFlight_ >= kMaxRequestsInFlight || held_ - partial_ >= kMaxHeldBytes) return;
  if (budget_ && budget_->Spent() && held_ > partial_) return;
  // Cleared before the unlock, so one pause leads to one resume even when several threads release
  // bytes.
  paused_ = false;
  auto resume = io_.resume;
  lk.unlock();
  if (resume) resume();
  lk.lock();
}

bool SessionT::QueueEvent(std::shared_ptr<const std::string> bytes) {
  std::unique_lock lk(mu_);
  if (ending_ || closed_ || overflowed_) return false;
  // Replies count towards queuedBytes_ as well, so unread replies can make an event overflow.
  // overflowed_ then refuses later events and keeps the close hook from being called twice.
  if (queuedEvents_ + 1 > kMaxQueuedEvents || queuedBytes_ + bytes->size() > kMaxQueuedBytes) {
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

// Gives the kick hook only if the writer found nothing to send; further frames queued before it
// looks again get an empty function. The caller runs the result after unlocking.
std::function<void()> SessionT::wakeWriterLocked() {
  if (!writerWaits_) return {};
  writerWaits_ = false;
  return io_.kick;
}

std::optional<FrameT> SessionT::NextFrame() {
  std::lock_guard lk(mu_);
  if (out_.empty() || ending_ || closed_) {
    // Set under the lock that found nothing to take, so a frame queued next is sure to kick.
    writerWaits_ = true;
    return std::nullopt;
  }
  FrameT f = std::move(out_.front());
  out_.pop_front();
  return f;
}

// Appends to out; nothing appended means the writer now waits for a kick.
void SessionT::NextFrames(size_t maxFrames, size_t maxBytes, std::vector<FrameT>& out) {
  std::lock_guard lk(mu_);
  if (out_.empty() || ending_ || closed_) {
    writerWaits_ = true;
    return;
  }
  size_t bytes = 0, n = 0;
  // The first frame goes whatever its size, or one larger than maxBytes would block the queue.
  // With maxBytes 100 and frames of 60, 30 and 20, the first two are taken.
  while (!out_.empty() && n < maxFrames && (n == 0 || bytes + out_.front().bytes->size() <= maxBytes)) {
    bytes += out_.front().bytes->size();
    out.push_back(std::move(out_.front()));
    out_.pop_front();
    ++n;
  }
}

// Counts a frame written; true for a reply, whose bytes are then no longer held.
bool SessionT::frameWrittenLocked(const FrameT& f) {
  queuedBytes_ -= std::min(queuedBytes_, f.bytes->size());
  if (!f.request) {
    if (queuedEvents_ > 0) --queuedEvents_;
    return false;
  }
  if (inFlight_ > 0) --inFlight_;
  return true;
}

void SessionT::FrameWritten(const FrameT& f) {
  std::unique_lock lk(mu_);
  if (frameWrittenLocked(f)) releaseHeld(f.bytes->size(), lk);
}

void SessionT::FramesWritten(const std::vector<FrameT>& frames) {
  std::unique_lock lk(mu_);
  size_t freed = 0;
  // Kept apart from freed because a reply of zero bytes still frees a slot, which may resume the
  // reader. One release for the whole batch resumes it at most once.
  bool replies = false;
  for (const FrameT& f : frames)
    if (frameWrittenLocked(f)) freed += f.bytes->size(), replies = true;
  if (replies) releaseHeld(freed, lk);
}

bool SessionT::AddBase(const std::string& name) {
  std::lock_guard lk(mu_);
  // Once the session is ending its set of bases can only shrink, so a list taken by Bases then
  // misses none.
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

// Runs onIdle on the calling thread when no job is running, otherwise leaves it to the FinishJob
// of the last one. Setting ending_ under the lock makes AddJob refuse new jobs from then on.
void SessionT::BeginEnd(std::function<void()> onIdle) {
  ctx_->store(true);
  {
    std::lock_guard lk(mu_);
    ending_ = true;
    // Frames never to be read or written leave nothing held behind.
    size_t freed = 0;
    // Only replies are counted here, as events were never added to held_. Frames the writer has
    // already taken are not in out_ and stay held until reported written.
    for (const FrameT& f : out_)
      if (f.request) freed += f.bytes->size();
    for (const InFrameT& f : in_) freed += f.bytes.size();
    freed += partial_;
    partial_ = 0;
    out_.clear();
    in_.clear();
    freed = std::min(freed, held_);
    held_ -= freed;
    if (budget_) budget_->Sub(freed);
    if (running_ != 0) {
      onIdle_ = std::move(onIdle);
      return;
    }
  }
  onIdle();
}

// Stops further replies and events from being queued and frames from being handed out; what is
// already queued stays until BeginEnd.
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
