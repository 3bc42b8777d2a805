#pragma once
// The block cache of one open base: the most recently used blocks of the
// block file, keyed by block offset, so that chain walks and row reads need
// not go to the file for every header. Changed blocks are written back when
// they leave the cache and when the cache is flushed at close.
//
// Blocks are shared (RowBlockPtr): a hit hands out the cached block itself,
// never a copy. Letting a block go (eviction, replacement, Free, Flush) drops
// the cache's pointer and nothing else; a reader still holding the block
// keeps its rows and blob bytes.
//
// Locks: the block store's lock (around header reads ending in Put), then the
// cache's lock, then a holder's lock, then the lock (Mu) of the block the
// holder holds. Nobody takes the cache's lock while holding a holder's lock,
// and nobody calls into the cache (or a holder) while holding the Mu of a
// block the cache may hold: change the block under Mu, release it, then mark
// it changed. A block store's write block is not entered in the cache.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "engine/blocks/int_map.h"
#include "engine/file/block_layout.h"

namespace vel::engine {

// Write-back of a changed block while the cache has no block file.
inline constexpr Sentinel ErrInvalidBaseState{"invalid base state"};

// Writes all of bytes at offset of the block file; the block store provides
// it. Called under the cache's lock, so it must not call into the cache.
using BlockWriteFn = std::function<Error(std::span<const uint8_t> bytes, int64_t offset)>;

// A writer over a file system (kept alive by the writer).
BlockWriteFn FsBlockWriter(std::shared_ptr<FS> fs);

// The holder of one cached block. Valid from its making until it is written
// back, evicted, replaced, flushed or freed; an invalid holder holds no block
// and is never handed out by the cache again. Thread safe.
class CacheBlockT {
 public:
  // A valid holder of block (not null).
  explicit CacheBlockT(RowBlockPtr block) : block_(std::move(block)), isInit_(block_ != nullptr) {}
  CacheBlockT(const CacheBlockT&) = delete;
  CacheBlockT& operator=(const CacheBlockT&) = delete;

  // The held block; null once the holder is invalid.
  RowBlockPtr Get() const;
  bool IsInit() const;
  // When this valid holder holds this very block, marks it changed
  // (NeedUpdate, under the block's Mu) and returns true; otherwise false and
  // nothing is marked: the caller writes the block itself. The caller holds
  // no lock of the block.
  bool SetUpdate(const RowBlockPtr& block);
  // Makes the holder invalid and drops its block, for a block rewritten,
  // deleted or relinked behind the cache's back. The block is not touched
  // and not written: a pending change is given up. Waits for a write-back of
  // this holder in progress, so a direct write made after Free is not
  // overwritten by the cache.
  void Free();

 private:
  friend class CacheT;

  // After the cache's lock, before the held block's Mu.
  mutable Mutex mx_;
  RowBlockPtr block_ VEL_GUARDED_BY(mx_);
  bool isInit_ VEL_GUARDED_BY(mx_);
};

using CacheBlockPtr = std::shared_ptr<CacheBlockT>;

// A hit of CacheT::Get: the holder and the block it held at that moment.
// Both null on a miss.
struct CacheHit {
  CacheBlockPtr holder;
  RowBlockPtr block;
  explicit operator bool() const { return block != nullptr; }
};

// The block cache of one open base (CacheT). Thread safe: every operation
// takes the cache's lock.
class CacheT {
 public:
  inline static constexpr int64_t kDefaultSize = 100;

  // A cache of readCacheSize blocks (0 or less means 100, at most
  // kMaxReadCacheSize) writing back
  // through writer; an empty writer means no block file yet (SetWriter).
  explicit CacheT(int64_t readCacheSize, BlockWriteFn writer = {});
  CacheT(const CacheT&) = delete;
  CacheT& operator=(const CacheT&) = delete;

  // Attaches (or, with an empty writer, detaches) the block file.
  void SetWriter(BlockWriteFn writer);

  // A new valid holder around block, or around a new empty block when block
  // is null.
  static CacheBlockPtr GetNewCacheBlockT(RowBlockPtr block = nullptr);

  // The block cached at offset when its holder is valid; the item becomes
  // the most recently used. A miss when absent, invalid or after Flush.
  CacheHit Get(int64_t offset);

  // Enters holder (not null) under offset, for a writer that has just
  // written the block (the block-file lock held). An offset already cached
  // keeps its slot and recency place; its old holder is written back first
  // and made invalid. A full cache writes back and drops its least recently used
  // item, whose slot the new item takes at the front. Putting the holder
  // already cached there changes nothing. CacheEmpty after Flush;
  // CoreInvalidDataPointer for a null holder.
  Error Put(CacheBlockPtr holder, int64_t offset);

  // Enters holder (not null) under offset unless a valid holder is cached
  // there, for a block read from the file on a miss: another thread may
  // have cached (and changed) the block since the miss, and that block is
  // the one to use. Returns the block cached at offset afterwards (the
  // new one or the one already there); CacheEmpty after Flush,
  // CoreInvalidDataPointer for a null holder or block.
  Result<RowBlockPtr> Insert(CacheBlockPtr holder, int64_t offset);
  // The same, but a new block is entered only when fresh() holds, asked
  // under the cache's lock; otherwise the holder's block is returned
  // uncached. fresh must not call into the cache.
  Result<RowBlockPtr> Insert(CacheBlockPtr holder, int64_t offset, const std::function<bool()>& fresh);

  // Marks the block cached at offset changed when its holder is valid.
  // Marking a block changed (here or through its holder) sets its
  // LastUpdate to the current Unix second.
  void SetUpdate(int64_t offset);

  // Writes back every changed block whose last change came more than
  // idleSeconds before now (Unix seconds); the blocks stay cached. For the
  // auto-save, so that a change inside an older block has the same crash
  // window as a row in a write block. Returns the blocks written.
  int64_t WriteBackIdle(int64_t now, int64_t idleSeconds);

  // Lets the block cached at offset go unless it is keep, for a block
  // rewritten or relinked behind the cache's back: a pending change is
  // written back first (it is the block's own, the caller only changed
  // fields it also wrote). Not for a block being freed or reused, whose
  // change is given up by CacheBlockT::Free.
  void Invalidate(int64_t offset, const RowBlockT* keep = nullptr);

  // Writes back every changed block, makes every holder invalid and leaves
  // the cache uninitialised: afterwards Put gives CacheEmpty and Get misses.
  // Returns the first write-back failure of the cache's life (evictions
  // included), so that the close can keep the base's open marker.
  Error Flush();
  // Writes back every changed block and keeps them all cached; a block
  // whose write fails stays marked, for a later try. The first failure of
  // this pass, none when every write went through.
  Error WriteBackAll();

  // The first write-back failure so far, or none. A failure is logged at
  // ERROR when it happens: the write's error text, CoreInvalidDataPointer
  // for a changed block at offset 0 (nothing written), "invalid base state"
  // when there is no writer. The block is unmarked either way.
  Error WriteBackError() const;

  // Capacity, cached offsets, and the slot of an offset (-1 when absent),
  // for statistics and tests.
  int64_t Size() const { return size_; }
  int64_t Len() const;
  int64_t SlotOf(int64_t offset) const;
  // Cached offsets from the most to the least recently used, valid holders
  // or not.
  std::vector<int64_t> Offsets() const;

 private:
  struct CacheItemT {
    int64_t next = -1;     // slot of the next less recently used item
    int64_t preview = -1;  // slot of the next more recently used item
    int64_t offset = 0;
    CacheBlockPtr block;
  };

  // Write-back of one slot; the holder becomes invalid.
  void FlushBlock(int64_t slot) VEL_REQUIRES(mu_);
  // Writes the block back when it is marked changed and unmarks it. The
  // caller also holds the block's holder's lock.
  // keep: a failed write leaves the block marked.
  void WriteBack(RowBlockT& b, bool keep = false) VEL_REQUIRES(mu_);
  void Record(Error e) VEL_REQUIRES(mu_);
  // Moves an item to the front.
  void Up(int64_t slot) VEL_REQUIRES(mu_);
  // Enters holder at a new offset: a free slot, else the least recently
  // used one (written back first).
  void PlaceNew(CacheBlockPtr holder, int64_t offset) VEL_REQUIRES(mu_);
  bool Initialised() const VEL_REQUIRES(mu_) { return !items_.empty(); }

  // After the block store's lock, before any holder's lock.
  mutable Mutex mu_;
  std::vector<CacheItemT> items_ VEL_GUARDED_BY(mu_);  // slots; empty after Flush
  intmap::Map mapBlocks_ VEL_GUARDED_BY(mu_);          // offset -> slot
  int64_t count_ VEL_GUARDED_BY(mu_) = 0;              // filled slots
  int64_t start_ VEL_GUARDED_BY(mu_) = -1;
  int64_t end_ VEL_GUARDED_BY(mu_) = -1;
  const int64_t size_;
  BlockWriteFn writer_ VEL_GUARDED_BY(mu_);
  std::vector<uint8_t> buf_ VEL_GUARDED_BY(mu_);  // one block, for whole-block write-backs
  Error firstError_ VEL_GUARDED_BY(mu_);
};

}  // namespace vel::engine
