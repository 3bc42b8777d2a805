/*
 * Passes row blocks from a connection to its worker thread and stores their rows. A record goes
 * from TakeCachePack through Put and the queue to run, which calls StoreCachedBlock and returns
 * the record with GiveCachePack. The queue state is under mu_, the handle tables and error ring
 * under the buffer's own mutex, and the worker does not hold both at once. Close refuses new
 * blocks, lets the worker drain the queue, then joins it.
 */
#include "tcp/commands/cache_writer.h"

#include <cstdint>
#include <utility>

#include "common/errors.h"
#include "common/logger.h"
#include "engine/base/engine.h"
#include "engine/base/write_batch.h"
#include "tcp/commands/reply_texts.h"
#include "tcp/commands/row_block.h"

namespace vel::tcp {

namespace {

constexpr int64_t kDefaultMaxCacheBytes = int64_t{256} << 20;
// The pool keeps this many records, each with a buffer up to kPoolBufBytes.
constexpr size_t kPoolRecords = 256;
constexpr size_t kPoolBufBytes = size_t{4} << 20;

struct PackPool {
  std::mutex mu;
  std::vector<std::unique_ptr<CachePackT>> free;
};

PackPool& Pool() {
  static auto* p = new PackPool();  // used by workers until the process ends
  return *p;
}

}  // namespace

std::unique_ptr<CachePackT> TakeCachePack(int32_t len) {
  std::unique_ptr<CachePackT> p;
  {
    PackPool& pool = Pool();
    std::lock_guard lk(pool.mu);
    if (!pool.free.empty()) {
      p = std::move(pool.free.back());
      pool.free.pop_back();
    }
  }
  if (!p) p = std::make_unique<CachePackT>();
  const size_t n = len > 0 ? static_cast<size_t>(len) : 0;
  // Swapping in a new buffer avoids copying the old contents, as growing in place would.
  if (p->Pack.capacity() < n) {
    std::vector<uint8_t> fresh;
    fresh.reserve(n);
    p->Pack.swap(fresh);
  }
  // A reused buffer may still show bytes of its previous block, so the caller must overwrite all
  // n.
  p->Pack.resize(n);
  p->Len = len;
  return p;
}

void GiveCachePack(std::unique_ptr<CachePackT> p) {
  if (!p) return;
  // Done before pooling, since an idle record would otherwise keep its bytes counted and hold up
  // other connections.
  p->Budget.Reset();
  if (p->Pack.capacity() > kPoolBufBytes) return;
  PackPool& pool = Pool();
  std::lock_guard lk(pool.mu);
  if (pool.free.size() < kPoolRecords) pool.free.push_back(std::move(p));
}

int64_t MaxCacheBytes() {
  static const int64_t v = EnvCount("VELMAR_TCP_CACHE_BYTES", kDefaultMaxCacheBytes, INT64_MAX);
  return v;
}

Error StoreCachedBlock(BufferT& b, const CachePackT& p) {
  const std::span<const uint8_t> block(p.Pack.data(), static_cast<size_t>(p.Len));
  RowBlockReader rd(block, RowBlockReader::kMinCachedRowLeft);
  const std::optional<int64_t> handle = rd.Handle();
  auto it = handle ? b.Dbs.find(*handle) : b.Dbs.end();
  if (it == b.Dbs.end()) {
    // Closed after the block was taken: the client hears of it through the ring.
    b.ErrorStack.Add(errs::BaseIdNotFound);
    return {};
  }
  DbPair& pair = it->second;
  // Raised for as long as the block uses this entry; Done lowers it on every return path.
  pair.use->fetch_add(1);
  struct Done {
    DbPair& p;
    ~Done() { p.use->fetch_sub(1); }
  } done{pair};

  // Runs of one series stored at once; a refused row goes into the ring and
  // the rows after it are stored still, as row by row.
  thread_local engine::WriteBatch run;
  bool closed = false;
  auto refused = [&](const Error& e) {
    b.ErrorStack.Add(e);
    closed = e.Is(errs::BaseNotOpened);
    return !closed;
  };
  RowView row;
  for (;;) {
    const RowBlockReader::Step step = rd.Next(row);
    if (step == RowBlockReader::Step::Row && run.Joins(row.id, row.value.size())) {
      run.Push(row.id, row.time, row.value, row.q);
      continue;
    }
    // Whatever ends a run, be it a row that does not join, the end or a break, the gathered rows
    // are written first. Two joined rows followed by a broken one are thus both handed to the
    // engine before the error is returned.
    if (!run.Empty()) {
      (void)pair.Db->Write(run, refused);
      if (closed) return {};
    }
    switch (step) {
      case RowBlockReader::Step::End:
        return {};
      case RowBlockReader::Step::Broken:
        return texts::BrokenPacket(p.RemoteIp);
      case RowBlockReader::Step::Row:
        if (pair.Db == nullptr || pair.Db->IsClose()) {
          b.ErrorStack.Add(errs::BaseNotOpened);
          return {};
        }
        run.Push(row.id, row.time, row.value, row.q);
        break;
    }
  }
}

// worker_ is the last member declared, so the mutex, queue and flags exist before the thread
// starts using them.
CacheWriterT::CacheWriterT(std::shared_ptr<BufferT> buf, int64_t maxBytes)
    : buf_(std::move(buf)), maxBytes_(maxBytes), worker_([this] { run(); }) {}

CacheWriterT::~CacheWriterT() { Close(); }

// Call with mu_ held. With a bound of 10,000 bytes and blocks of 1,000, the tenth fits exactly and
// the eleventh waits.
bool CacheWriterT::roomFor(int64_t len) const {
  return q_.empty() || (q_.size() < kCapacity && bytes_ + len <= maxBytes_);
}

bool CacheWriterT::Put(std::unique_ptr<CachePackT> p) {
  const int64_t len = p->Len;
  std::unique_lock lk(mu_);
  if (open_ && !roomFor(len)) {
    // Tells the worker what size must fit before it wakes the producer. There is one slot, hence
    // one producer at a time.
    waitingLen_ = len;
    notFull_.wait(lk, [&] { return !open_ || roomFor(len); });
    waitingLen_ = -1;
  }
  if (!open_) {
    lk.unlock();
    GiveCachePack(std::move(p));
    return false;
  }
  bytes_ += len;
  q_.push_back(std::move(p));
  // A worker that is not waiting checks the queue under mu_ before it sleeps, so it needs no
  // notification.
  const bool wake = workerWaits_;
  lk.unlock();
  if (wake) notEmpty_.notify_one();
  return true;
}

void CacheWriterT::Close() {
  {
    std::lock_guard lk(mu_);
    open_ = false;
  }
  notEmpty_.notify_all();
  notFull_.notify_all();
  // The caller must not hold the buffer's mutex: the worker needs it to store what is still
  // queued, and the join would not return.
  if (worker_.joinable()) worker_.join();
}

size_t CacheWriterT::Waiting() const {
  std::lock_guard lk(mu_);
  return q_.size();
}

int64_t CacheWriterT::QueuedBytes() const {
  std::lock_guard lk(mu_);
  return bytes_;
}

void CacheWriterT::run() {
  uint64_t n = 0;
  for (;;) {
    std::unique_ptr<CachePackT> p;
    size_t left = 0;
    bool wake = false;
    {
      std::unique_lock lk(mu_);
      if (q_.empty() && open_) {
        workerWaits_ = true;
        notEmpty_.wait(lk, [&] { return !q_.empty() || !open_; });
        workerWaits_ = false;
      }
      // Tested after the wait and regardless of open_, so a closed queue is emptied before the
      // worker ends.
      if (q_.empty()) break;
      p = std::move(q_.front());
      q_.pop_front();
      bytes_ -= p->Len;
      left = q_.size();
      // With a bound of 10,000 and 5,000 bytes left, a waiting block of 1,000 is woken, but one of
      // 6,000 sleeps on until 4,000 or fewer remain.
      wake = waitingLen_ >= 0 && roomFor(waitingLen_) &&
             (q_.empty() || (left <= kCapacity / 2 && bytes_ <= maxBytes_ / 2));
    }
    if (wake) notFull_.notify_one();
    {
      // Taken block by block and without mu_, so the producer can go on queueing during a slow
      // store.
      std::lock_guard lk(buf_->mu);
      if (Error e = StoreCachedBlock(*buf_, *p)) VLOG_ERROR(e);
    }
    GiveCachePack(std::move(p));
    ++n;
    if (n >= 12 && (n - 12) % 11 == 0) VLOG_DEBUG("cache fill size:", left);
  }
  VLOG_DEBUG("tcp buffer cache closed");
}

}  // namespace vel::tcp
