#pragma once
// The pieces the background workers of an open base are made of: the
// retention queue between row writes and the retention worker, the
// cancellable wait the periodic workers sleep in, and the auto-save pass
// over the idle write blocks. The worker bodies themselves are members of
// Quillbase (retention, index saver) or run over the block store (auto-save).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/blocks/block_index.h"

namespace vel::engine {

class BlocksT;

// The retention queue: bounded and closable, with one entry per series.
// A row write puts the index of the series it appended to; a put for a
// series already queued only counts one row more on its entry, so a fast
// writer costs one lock and a short scan per row and wakes the worker once
// per batch. The worker may drop one oldest block per counted row.
//
// Thread safe. A put waits while `capacity` series are queued and its own
// is not among them; it takes no other lock, so writers put only after
// releasing the block-file lock and the write block's lock (the worker
// needs the former once it has taken an entry). After Close a put does
// nothing, waiting putters return at once, and Take hands out what is
// still queued and then nullopt.
class RetentionQueue {
 public:
  struct Entry {
    BlockIndexPtr index;
    int64_t rows = 0;  // appended rows this entry stands for
  };

  explicit RetentionQueue(size_t capacity = 10);
  RetentionQueue(const RetentionQueue&) = delete;
  RetentionQueue& operator=(const RetentionQueue&) = delete;

  // Counts `rows` (above 0) appended rows of idx's series (not null).
  void Put(const BlockIndexPtr& idx, int64_t rows = 1);
  // The oldest entry; waits while the queue is empty and open. nullopt once
  // it is closed and empty.
  std::optional<Entry> Take();
  // Marks the entry last taken as dealt with (for WaitIdle).
  void Done();
  void Close();
  bool IsOpen() const;
  // Series queued now.
  size_t Len() const;
  // Waits until nothing is queued and the last entry taken is done, or
  // until the queue is closed. For tests and for callers that must see
  // retention caught up.
  void WaitIdle() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  mutable std::condition_variable idle_;
  std::vector<Entry> ring_;  // capacity slots
  size_t head_ = 0;
  size_t len_ = 0;
  bool busy_ = false;  // an entry is taken and not done yet
  bool closed_ = false;
};

// The workers' cancellable context: a cancel flag and the waits that end
// early when it is set. Thread safe.
class WorkerContext {
 public:
  WorkerContext() = default;
  WorkerContext(const WorkerContext&) = delete;
  WorkerContext& operator=(const WorkerContext&) = delete;

  // Sleeps for d; false when the context is (or gets) cancelled.
  bool WaitFor(std::chrono::steady_clock::duration d) const;
  void Cancel();
  bool Cancelled() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
};

// Idle age and period of the auto-save worker from the record's
// auto_save_duration and auto_save_interval texts: a duration that does not
// parse gives 30 s, one below a second 29 s, used in whole seconds; an
// interval that does not parse gives 29 s, one below a second 30 s.
struct AutoSaveTimes {
  int64_t idleSeconds = 30;
  std::chrono::nanoseconds period{std::chrono::seconds(29)};
};
AutoSaveTimes AutoSaveTimesOf(std::string_view duration, std::string_view interval);

// One auto-save pass at Unix second `now`: every rows write block of the
// table that is marked changed and whose last row came more than
// idleSeconds ago is written whole, and unmarked when the write succeeded
// (a failed write is logged by the write and stays marked). A block whose
// lock is taken is skipped until the next pass; so is one that left the
// table or was freed meanwhile. Takes no block-file lock. Returns the
// blocks written.
int64_t SaveIdleWriteBlocks(BlocksT& store, int64_t now, int64_t idleSeconds);

// The auto-save worker's body: a pass after every period until ctx is
// cancelled, over the write blocks and then over the block cache's changed
// blocks (CacheT::WriteBackIdle).
// Each pass then syncs the block file, so what it wrote survives a power
// loss.
void CheckOlderForSave(BlocksT& store, const WorkerContext& ctx, const AutoSaveTimes& times);

// The block-file syncer's body: after every period until ctx is cancelled,
// syncs the block file when something was written since the last sync, so
// that a written block reaches the disk within about one period. Holds no
// lock a writer needs while it syncs. A failure is logged once until a
// sync succeeds again, and stays due.
void SyncBlockFile(BlocksT& store, const WorkerContext& ctx, std::chrono::milliseconds period);

// The current Unix second.
int64_t UnixNow();

}  // namespace vel::engine
