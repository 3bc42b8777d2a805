/*
 * Connects row writers to the background work on an open base. Writers put series indexes into a
 * ring guarded by one mutex, and the retention worker takes them out in order of arrival. The
 * periodic loops sleep in WorkerContext::WaitFor, so a cancel ends them at their next wait, and an
 * auto-save pass writes idle blocks first and syncs the file last.
 */
#include "engine/base/workers.h"

#include <ctime>

#include "common/duration.h"
#include "common/logger.h"
#include "engine/blocks/blocks.h"

namespace vel::engine {

// --- retention queue ------------------------------------------------------------

RetentionQueue::RetentionQueue(size_t capacity) : ring_(capacity == 0 ? 1 : capacity) {}

void RetentionQueue::Put(const BlockIndexPtr& idx, int64_t rows) {
  std::unique_lock lk(mu_);
  for (;;) {
    // Tested again after each wait, so a putter that Close wakes leaves without queueing. The scan
    // below is repeated too, since another putter may have queued this series meanwhile.
    if (closed_) return;
    for (size_t i = 0; i < len_; ++i) {
      Entry& e = ring_[(head_ + i) % ring_.size()];
      if (e.index == idx) {
        e.rows += rows;
        return;
      }
    }
    if (len_ < ring_.size()) break;
    notFull_.wait(lk);
  }
  Entry& e = ring_[(head_ + len_) % ring_.size()];
  e.index = idx;
  e.rows = rows;
  // A taker sleeps only while len_ is 0, so only the first entry needs a wakeup.
  if (len_++ == 0) notEmpty_.notify_one();
}

std::optional<RetentionQueue::Entry> RetentionQueue::Take() {
  std::unique_lock lk(mu_);
  // Asking for the next entry also finishes the previous one, so a worker that loops on Take needs
  // no Done in between.
  if (busy_) {
    busy_ = false;
    if (len_ == 0) idle_.notify_all();
  }
  notEmpty_.wait(lk, [this] { return len_ > 0 || closed_; });
  if (len_ == 0) return std::nullopt;
  Entry e = std::move(ring_[head_]);
  ring_[head_] = Entry{};
  head_ = (head_ + 1) % ring_.size();
  // Putters wait only on a full ring, so just the step down from capacity wakes them. All are
  // woken, as one whose series got queued meanwhile needs no slot.
  if (len_-- == ring_.size()) notFull_.notify_all();
  busy_ = true;
  return e;
}

void RetentionQueue::Done() {
  std::lock_guard lk(mu_);
  busy_ = false;
  if (len_ == 0) idle_.notify_all();
}

void RetentionQueue::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  notEmpty_.notify_all();
  notFull_.notify_all();
  idle_.notify_all();
}

bool RetentionQueue::IsOpen() const {
  std::lock_guard lk(mu_);
  return !closed_;
}

size_t RetentionQueue::Len() const {
  std::lock_guard lk(mu_);
  return len_;
}

void RetentionQueue::WaitIdle() const {
  std::unique_lock lk(mu_);
  idle_.wait(lk, [this] { return closed_ || (len_ == 0 && !busy_); });
}

// --- worker context ---------------------------------------------------------------

bool WorkerContext::WaitFor(std::chrono::steady_clock::duration d) const {
  std::unique_lock lk(mu_);
  // wait_for returns the predicate's value, so a flag set before the call also ends the sleep at
  // once.
  return !cv_.wait_for(lk, d, [this] { return cancelled_; });
}

void WorkerContext::Cancel() {
  std::lock_guard lk(mu_);
  cancelled_ = true;
  cv_.notify_all();
}

bool WorkerContext::Cancelled() const {
  std::lock_guard lk(mu_);
  return cancelled_;
}

// --- auto-save --------------------------------------------------------------------

namespace {

constexpr int64_t kSecond = 1'000'000'000;

}  // namespace

AutoSaveTimes AutoSaveTimesOf(std::string_view duration, std::string_view interval) {
  AutoSaveTimes t;
  if (Result<int64_t> d = ParseDuration(duration)) t.idleSeconds = *d < kSecond ? 29 : *d / kSecond;
  if (Result<int64_t> i = ParseDuration(interval)) {
    t.period = std::chrono::nanoseconds(*i < kSecond ? 30 * kSecond : *i);
  }
  return t;
}

int64_t UnixNow() { return static_cast<int64_t>(::time(nullptr)); }

int64_t SaveIdleWriteBlocks(BlocksT& store, int64_t now, int64_t idleSeconds) {
  int64_t saved = 0;
  for (const RowBlockPtr& wb : store.WriteBlocks().GetAll()) {
    BlockGuard g(*wb, std::try_to_lock);
    if (!g.held()) continue;
    // Read under the lock: a writer may have touched the block since the
    // table was listed.
    if (wb->Class != ClassRows || !wb->NeedUpdate || now - wb->LastUpdate <= idleSeconds) continue;
    // A series removed meanwhile may have freed the block and its offset.
    if (wb->Delete != 0 || wb->BlockOffset <= 0 || store.WriteBlocks().Load(wb->Id) != wb) continue;
    if (store.UpdateBlock(wb)) continue;  // logged by the write
    // Still under the block's lock, so no row can arrive between the write and the clearing of the
    // mark.
    wb->NeedUpdate = false;
    ++saved;
  }
  return saved;
}

void CheckOlderForSave(BlocksT& store, const WorkerContext& ctx, const AutoSaveTimes& times) {
  // The wait comes first, so nothing is saved at the start, and a cancel during the wait ends the
  // loop without a final pass.
  while (ctx.WaitFor(times.period)) {
    const int64_t now = UnixNow();
    SaveIdleWriteBlocks(store, now, times.idleSeconds);
    store.Cache().WriteBackIdle(now, times.idleSeconds);
    if (Error e = store.File().Sync()) VLOG_ERROR("auto-save sync:", e.Text());
  }
}

void SyncBlockFile(BlocksT& store, const WorkerContext& ctx, std::chrono::milliseconds period) {
  bool failing = false;
  while (ctx.WaitFor(period)) {
    if (!store.File().SyncDue()) continue;
    Error e = store.File().Sync();
    if (e && !failing) VLOG_ERROR("block file sync:", e.Text());
    failing = static_cast<bool>(e);
  }
}

}  // namespace vel::engine
