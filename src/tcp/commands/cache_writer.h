#pragma once
// Cached row writes: the blocks a connection took with code 29, queued for
// a worker of its own that stores them in the order they came while the
// connection goes on reading commands.
//
// One producer (the connection's task) and one consumer (the worker). The
// queue holds at most 200 blocks and at most MaxCacheBytes() bytes of them
// (a block alone is always taken): a put beyond either waits until the
// worker has taken blocks, which holds the client back. Rows the engine
// refuses, and blocks whose handle or engine is gone by the time the worker
// reaches them, become entries of the session's error ring; nothing taken
// is dropped without a trace except the rest of a block that breaks the
// row layout (logged at ERROR).

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "tcp/commands/cache_budget.h"
#include "tcp/conn/conn.h"

namespace vel::tcp {

// One cached block. Pack holds the block in its first Len bytes; parsing is
// bounded by Len, never by the buffer.
struct CachePackT {
  std::string RemoteIp;  // host:port of the connection that sent it
  int32_t Len = 0;
  std::vector<uint8_t> Pack;
  // The block's bytes counted against the process's budget until the
  // record goes back to the pool.
  CacheBudgetT::Share Budget;
};

// A record from the process-wide pool with room for len bytes (a reused
// buffer that is big enough is kept) and Pack sized to len.
std::unique_ptr<CachePackT> TakeCachePack(int32_t len);
// Gives a record back to the pool, its budget share with it; buffers past a
// few MiB, and records beyond the pool's bound, are freed instead.
void GiveCachePack(std::unique_ptr<CachePackT> p);

// Bytes one connection may have queued: the environment setting
// VELMAR_TCP_CACHE_BYTES (a decimal byte count), 256 MiB when unset or
// invalid. Read once.
int64_t MaxCacheBytes();

// Stores the rows of one block through the handle table b (addFromBuffer).
// The caller holds b.mu. A handle the table does not hold gives one ring
// entry BaseIdNotFound; an engine missing or closed one entry BaseNotOpened
// and the rest of the block is dropped; each row Add refuses one entry with
// its error, and the block goes on. Returns an error only for a block that
// breaks the row layout ("broken packet from " + RemoteIp): the rows before
// the break stay stored.
Error StoreCachedBlock(BufferT& b, const CachePackT& p);

class CacheWriterT {
 public:
  static constexpr size_t kCapacity = 200;

  // Starts the worker over the connection's handle tables and error ring.
  explicit CacheWriterT(std::shared_ptr<BufferT> buf, int64_t maxBytes = MaxCacheBytes());
  // Close().
  ~CacheWriterT();
  CacheWriterT(const CacheWriterT&) = delete;
  CacheWriterT& operator=(const CacheWriterT&) = delete;

  // Queues a block, waiting while the queue is full. False (the record goes
  // back to the pool) once the queue is closed.
  bool Put(std::unique_ptr<CachePackT> p);
  // Closes the queue and returns once the worker has stored every block
  // still queued and ended. Safe to call more than once.
  void Close();

  size_t Waiting() const;
  int64_t QueuedBytes() const;

 private:
  void run();

  std::shared_ptr<BufferT> buf_;
  const int64_t maxBytes_;
  // Whether a waiting producer may go on: the block it holds fits.
  bool roomFor(int64_t len) const;

  mutable std::mutex mu_;
  // The worker waits for a block (or the close) on notEmpty_; a producer
  // held back waits on notFull_ and is woken once the queue has drained to
  // half, so that it refills it in one burst rather than a wake per block.
  std::condition_variable notEmpty_, notFull_;
  std::deque<std::unique_ptr<CachePackT>> q_;
  int64_t bytes_ = 0;
  int64_t waitingLen_ = -1;  // the held-back producer's block; -1 for none
  bool workerWaits_ = false;
  bool open_ = true;
  std::thread worker_;
};

}  // namespace vel::tcp
