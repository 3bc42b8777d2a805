#pragma once
// The block store of one open base (BlocksT): it owns the block file, the
// freed-block list, the block index of every series with its index cache,
// the block cache, the first-block cache and the table of write blocks. Its
// open cross-checks these files and loads every series' write block; the
// rest of the engine reads block headers and rows through it, and the chain
// operations allocate, link, write back and free blocks through it.
//
// Locks of one base, in the order they may nest: the block-file lock
// (FileLock(), taken by the engine's writers, never by the store),
// a write block's own lock (RowBlockT::Mu), the allocation lock, a series
// index's lock, the store lock, the block cache's lock, a cache holder's
// lock, the lock of a block the cache holds. Write blocks never enter the
// block cache, so a writer may call anything while it holds its write
// block; any other block is locked only for a few field reads or changes,
// with no call into the cache, the index upkeep or another block's header
// under it. The store lock is held only around reads of block bytes and
// nothing is called under it. The table of write blocks, the freed-block
// list, the index cache and the first-block cache each have a lock with no
// other lock taken after it.
//
// Every chain operation (allocation, writes, unlinks, frees) runs with the
// block-file lock held: the engine serialises them per base, and each
// says so with VEL_REQUIRES (common/thread_annotations.h), which clang
// checks. The write-backs of a block in place (UpdateBlock,
// WriteIncompleteBlock, Flush) are not chain operations: the auto-save and
// the close call them without it. Readers that do not take it read write
// blocks through BlockAccess::Reader, which hands out a copy taken under
// the write block's lock. Of the order above, the analysis checks the
// locks of the store itself (block-file, allocation, store lock); the
// others belong to other objects, which it does not relate.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/deadline.h"
#include "common/error.h"
#include "common/mutex.h"
#include "engine/blocks/block_cache.h"
#include "engine/blocks/block_index.h"
#include "engine/blocks/block_search.h"
#include "engine/blocks/chain_directory.h"
#include "engine/blocks/delete_block.h"
#include "engine/blocks/engine_deps.h"
#include "engine/blocks/first_block_cache.h"
#include "engine/blocks/index_maint.h"
#include "engine/blocks/write_blocks.h"
#include "engine/file/block_layout.h"
#include "engine/file/fs.h"
#include "engine/file/journal_fs.h"

namespace vel::engine {

// A block offset below one block or not a multiple of the block size.
inline constexpr Sentinel ErrInvalidOffset{"invalid offset"};
// No block can be appended, reused or recycled.
inline constexpr Sentinel ErrNoFreeSpace{"not free space for insert date"};
// Retention asked to drop a block that is not the first of its chain.
inline constexpr Sentinel ErrNotLastBlock{"cannot delete not last block"};
inline constexpr Sentinel ErrInvalidSeriesClass{"invalid series class"};
// "broken block chain on id:<id>"
Error BrokenChainError(int64_t id);
// "series id '<id>' not found"
Error SeriesNotFoundError(int64_t id);

// Exclusive hold of a block's Mu that knows the blocks the calling thread
// already holds: a block this thread holds exclusively is not locked again,
// so a writer that holds its write block may call the chain operations,
// which guard every block they change. Writers take a write block's lock
// through a BlockGuard (or, for a few field changes with no call under
// them, a BriefBlockHold), never through Mu directly. Taking a block
// exclusively while this thread holds it shared is a programming error and
// aborts (it could never be granted).
class VEL_SCOPED_CAPABILITY BlockGuard {
 public:
  explicit BlockGuard(const RowBlockT& b) VEL_ACQUIRE(b.Mu);
  // Takes the lock only when it is free at this moment (or this thread
  // already holds it exclusively); held() tells whether it got the block.
  // Named as taken for the analysis, which knows no conditional scope: a
  // caller leaves the scope at once when held() is false.
  BlockGuard(const RowBlockT& b, std::try_to_lock_t) VEL_ACQUIRE(b.Mu);
  ~BlockGuard() VEL_RELEASE();
  BlockGuard(const BlockGuard&) = delete;
  BlockGuard& operator=(const BlockGuard&) = delete;
  bool held() const { return held_; }

 private:
  const RowBlockT* b_;
  bool owned_;
  bool held_ = true;
};

// Exclusive hold of a write block's Mu for a few field changes with no call
// under it that may guard a block: taken directly when the calling thread
// holds no block through a guard (nothing to know about then), else as a
// BlockGuard takes it.
class VEL_SCOPED_CAPABILITY BriefBlockHold {
 public:
  // Inline: a single-row write takes it once per row. Unchecked: taken
  // directly or through the guard, which the analysis cannot follow.
  explicit BriefBlockHold(const RowBlockT& b) VEL_ACQUIRE(b.Mu) VEL_NO_THREAD_SAFETY_ANALYSIS : b_(&b) {
    if (tGuarded == 0) {
      b.Mu.lock();
      return;
    }
    guard_.emplace(b);
  }
  ~BriefBlockHold() VEL_RELEASE() VEL_NO_THREAD_SAFETY_ANALYSIS {
    if (guard_) {
      guard_.reset();
      return;
    }
    b_->Mu.unlock();
  }
  BriefBlockHold(const BriefBlockHold&) = delete;
  BriefBlockHold& operator=(const BriefBlockHold&) = delete;

 private:
  friend class BlockGuard;
  friend class BlockReadGuard;
  // Blocks this thread holds through guards.
  static constinit thread_local size_t tGuarded;
  const RowBlockT* b_;
  std::optional<BlockGuard> guard_;
};

// Shared hold of a block's Mu for a few field reads; does nothing when the
// calling thread already holds the block in any mode. Hold it only for
// reads: no call that may change blocks is made under it.
class VEL_SCOPED_CAPABILITY BlockReadGuard {
 public:
  explicit BlockReadGuard(const RowBlockT& b) VEL_ACQUIRE_SHARED(b.Mu);
  ~BlockReadGuard() VEL_RELEASE();
  BlockReadGuard(const BlockReadGuard&) = delete;
  BlockReadGuard& operator=(const BlockReadGuard&) = delete;

 private:
  const RowBlockT* b_;
  bool owned_;
};

// True when the calling thread holds b through a BlockGuard.
bool HeldExclusively(const RowBlockT& b);

// Byte buffers of one size, taken and given back; buffers are not cleared.
// Thread safe.
class BufferPool {
 public:
  class Lease {
   public:
    Lease(BufferPool* pool, std::vector<uint8_t> buf) : pool_(pool), buf_(std::move(buf)) {}
    ~Lease() {
      if (pool_) pool_->Give(std::move(buf_));
    }
    Lease(Lease&& o) noexcept : pool_(o.pool_), buf_(std::move(o.buf_)) { o.pool_ = nullptr; }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;
    std::span<uint8_t> span() { return buf_; }

   private:
    BufferPool* pool_;
    std::vector<uint8_t> buf_;
  };

  // Later buffers have size bytes; spare buffers of another size are dropped.
  void SetSize(size_t size);
  Lease Take();

 private:
  void Give(std::vector<uint8_t> buf);

  Mutex mu_;
  size_t size_ VEL_GUARDED_BY(mu_) = 0;
  std::vector<std::vector<uint8_t>> spare_ VEL_GUARDED_BY(mu_);
};

// Spare rows blocks of DataSize rows, the scratch blocks of row deletion and
// blob values. Thread safe.
class RowBlockPool {
 public:
  void SetSize(int64_t dataSize);
  // A block of class 0 with dataSize rows; its fields and rows are those of
  // its last use, not reset.
  RowBlockPtr Take();
  // Keeps the block for a later Take unless somebody else still holds it.
  void Give(RowBlockPtr b);

 private:
  Mutex mu_;
  int64_t dataSize_ VEL_GUARDED_BY(mu_) = 0;
  std::vector<RowBlockPtr> spare_ VEL_GUARDED_BY(mu_);
};

// How a caller uses a write block handed out by GetBlockInfoByOffset:
// Writer (the block-file lock is held, or the block's lock will be taken
// for every read): the live block; Reader: a copy taken under its lock,
// which a roll-over can never move to another offset.
enum class BlockAccess : uint8_t { Writer, Reader };

struct BlocksOptions {
  int64_t readCacheSize = 0;   // block cache capacity; 0 means 100
  int64_t indexCacheSize = 0;  // index cache capacity; 0 means 10
  bool useIndexCache = true;   // off: the index cache's SkipUse is set
  // Opens the block file (tests put a failing file system here); empty:
  // BaseInterface::OpenFile.
  std::function<Result<std::shared_ptr<FS>>(BaseInterface&)> openFs;
};

// The block-file lock: re-entrant, so a writer that holds it may reach code
// that takes it again. Its epoch counts the outermost takes and releases
// (odd while held), so that a reader that does not take it can tell whether
// a chain operation ran while it read from the file. A quiet hold (a row
// appended in memory, nothing read or written in the file) leaves the epoch
// alone; a take nested in it counts as an outermost take.
// The analysis knows no re-entrant lock: a function that takes it again
// while its caller holds it has no VEL_REQUIRES of it.
class VEL_CAPABILITY("block-file lock") BlockFileMutex {
 public:
  void lock() VEL_ACQUIRE() {
    if (HeldByThisThread()) {
      Nested();
      return;
    }
    mu_.lock();
    Entered(true);
  }
  bool try_lock() VEL_TRY_ACQUIRE(true) {
    if (HeldByThisThread()) {
      Nested();
      return true;
    }
    if (!mu_.try_lock()) return false;
    Entered(true);
    return true;
  }
  // A hold for a change of memory alone: no chain operation, no read or
  // write of the block file under it, unless through a nested lock().
  void lockQuiet() VEL_ACQUIRE() {
    if (HeldByThisThread()) {
      ++depth_;
      return;
    }
    mu_.lock();
    Entered(false);
  }
  void unlock() VEL_RELEASE() {
    if (--depth_ > 0) return;
    owner_.store(nullptr, std::memory_order_relaxed);
    // Only a holder changes the epoch: a plain store suffices.
    if (!quiet_) epoch_.store(epoch_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    mu_.unlock();
  }
  bool HeldByThisThread() const { return owner_.load(std::memory_order_relaxed) == Self(); }
  uint64_t Epoch() const { return epoch_.load(std::memory_order_acquire); }

 private:
  void Entered(bool counted) {
    depth_ = 1;
    quiet_ = !counted;
    if (counted) epoch_.fetch_add(1, std::memory_order_acq_rel);
    owner_.store(Self(), std::memory_order_relaxed);
  }
  // This thread's mark: the address of a thread-local, which costs no call
  // where the thread's id does.
  static const void* Self() { return &tSelf; }
  static constinit thread_local char tSelf;
  // A take inside this thread's hold; one inside a quiet hold makes the
  // hold count from here on.
  void Nested() {
    ++depth_;
    if (quiet_) {
      quiet_ = false;
      epoch_.fetch_add(1, std::memory_order_acq_rel);
    }
  }

  InlineMutex mu_;  // taken once per row written
  int64_t depth_ = 0;   // under mu_
  bool quiet_ = false;  // under mu_: the outermost hold is quiet and nothing counted it
  std::atomic<const void*> owner_{nullptr};
  std::atomic<uint64_t> epoch_{0};
};

class BlocksT {
 public:
  // The block file: its file system and the block-file lock. The
  // operations pass straight to the file system and take no lock.
  class DbFile {
   public:
    BlockFileMutex blockDBMutex;

    Error Init(const BaseInterface& bi);
    Result<int64_t> Seek(int64_t off, int origin);
    IoResult ReadAt(std::span<uint8_t> p, int64_t off);
    IoResult WriteAt(std::span<const uint8_t> p, int64_t off);
    // The write journal (journal_fs.h) that f ends in, when it has one.
    void SetJournal(JournalFs* j) { journal_ = j; }
    JournalFs* Journal() const { return journal_; }
    Result<int64_t> Stat();
    Error Truncate(int64_t size);
    // No error without a file system.
    Error Close();
    // Syncs the file system when something was written or cut since the
    // last sync (one check of a flag otherwise); a failed sync stays due.
    // No error without a file system. Takes no lock: writes go on meanwhile
    // and are due for the next sync.
    Error Sync();
    // The appends made so far reach the disk (a sync without a journal).
    Error SyncAppends() { return journal_ ? journal_->SyncAppends() : Sync(); }
    // Something was written or cut since the last sync began.
    bool SyncDue() const {
      return unsynced_.load(std::memory_order_acquire) || (journal_ && journal_->Unsealed());
    }
    // A block was freed since the last sync began: the writes that unlinked
    // it may not be on the disk yet.
    void NoteFreed() { freedUnsynced_.store(true, std::memory_order_release); }
    bool FreedUnsynced() const { return freedUnsynced_.load(std::memory_order_acquire); }
    FS* fs() const { return f.get(); }
    std::shared_ptr<FS> f;
    // The store's index map while the store is open: whole-block writes
    // save an index that was never saved first (SaveIfUnsaved).
    std::atomic<MapIndexBlockT*> index{nullptr};

   private:
    // Set after each write completes, cleared as a sync begins: a write that
    // ends during a sync leaves it set for the next one.
    std::atomic<bool> unsynced_{false};
    std::atomic<bool> freedUnsynced_{false};
    // The journal in front of f, when there is one: writes that bypass
    // WriteAt (header fields) leave it unsealed.
    JournalFs* journal_ = nullptr;
  };

  explicit BlocksT(BlocksOptions opt = {});
  ~BlocksT();
  BlocksT(const BlocksT&) = delete;
  BlocksT& operator=(const BlocksT&) = delete;

  // Settings the engine applies before Open: rows per block (1 to
  // kMaxDataSize; BlockSize = rows * 20 + 50, pools sized to it), the size
  // limit of the block file in bytes.
  void SetBlockSize(int64_t rows);
  void SetSizeLimit(int64_t bytes) { size_.store(bytes, std::memory_order_relaxed); }
  // Lets the block file grow again after a full disk stopped it.
  void ResetFreeSizeEnd() {
    endKnown_.store(false, std::memory_order_relaxed);
    isFreeSizeEnd_.store(false, std::memory_order_relaxed);
  }
  BlobHooks Hooks;  // set before Open

  // Opens the store for the base (its record, file stem and engine) and the
  // series table: the freed-block list, the block file, the info block, the
  // block index, the series table, and loads every series' write block.
  // Runs once. Errors: BaseUnknownFormat (rows per block differ from the
  // info block's), the index's error joined with BaseIndexCorrupted (an
  // unreadable ".bmi"), BaseIndexCorrupted (system series' first block
  // disagreeing with the info block, an info-block update that failed, a
  // lost index), "broken block chain on id:<id>" (a last block of another
  // series, or a rows block that is not the end of its chain),
  // BaseBlockDataCorrupt (a last block that cannot be decoded, a cycle, a
  // freed block or a block of another series in a blob chain), and the
  // errors of the files, the series table and the conversions as they are.
  // After a failure every file it opened is closed again; the block index
  // is dropped without being saved.
  Error Open(BaseRef& base, SeriesSource& series);

  // The engine's close of the store: marks it closed, flushes the block
  // cache, writes back the write blocks, syncs the block file, saves and
  // closes the block index, closes the block file and the freed-block list.
  // Every failure is logged; the first is returned, so that the close keeps
  // the base's open marker. A failure before the index is saved keeps
  // everything held (cached blocks, write blocks, files) and a later Close
  // tries again from the start; after it, a later Close retries the
  // freed-block list alone.
  Error Close();
  // A write-back failed while the store was open, though the close went
  // through: the base's open marker must stay.
  bool KeepMarker() const { return keepMarker_; }

  // --- reads -----------------------------------------------------------

  // The block at off of series id with at least its header: the series'
  // write block when it is at off (see BlockAccess), else the block cache's
  // block when it is not freed, else the header read from the file into a
  // new block (IsFull false) that enters the block cache. ErrInvalidOffset
  // for an offset below one block or not a multiple of it (nothing read);
  // read errors; BaseBlockDataCorrupt for a header that cannot be right;
  // the cache's CacheEmpty (nothing cached on an error).
  Result<RowBlockPtr> GetBlockInfoByOffset(int64_t off, int64_t id, BlockAccess a = BlockAccess::Writer);
  // The header of the block at off of series id, as GetBlockInfoByOffset
  // would hand it out (write block, then a live cached block, then the
  // file), but read from the file into the view only: nothing enters the
  // block cache and nothing is allocated, for walks that look at many
  // headers and keep few. held as for ViewHeader. ErrInvalidOffset, read
  // errors, BaseBlockDataCorrupt for a header that cannot be right.
  Result<BlockHeaderView> PeekHeader(int64_t off, int64_t id, const RowBlockT* held = nullptr);
  // PeekHeader that reads the whole block (BlockSize bytes) into whole
  // when it comes from the file and whole holds it (fromFile set), so that
  // AdoptBlock can make it present without reading it again; a smaller
  // whole (at least the 50 header bytes, else CoreInvalidDataPointer) gets
  // the header only.
  Result<BlockHeaderView> PeekBlock(int64_t off, int64_t id, const RowBlockT* held, std::span<uint8_t> whole,
                                    bool& fromFile);
  // The block at off of series id with its rows present: as
  // GetBlockFullData, but a block neither the write block nor cached is
  // made from whole, the bytes PeekBlock read at off while the caller held
  // the block-file lock (it still holds it), and enters the block cache.
  // Bytes that are not a rows block of the series inside its chain are
  // not used. Errors as GetBlockFullData.
  Result<RowBlockPtr> AdoptBlock(int64_t off, int64_t id, std::span<const uint8_t> whole)
      VEL_REQUIRES(dbFS.blockDBMutex);
  // Makes the rows (class 0) or the chunk bytes (class 1) of b present.
  // The last block of a rows chain takes its rows from the series' write
  // block, and only when it stands at the write block's offset with its id
  // (DataNextDataIndex when the series has no write block); any other block
  // reads them from the file once (IsFull). BaseBlockDataCorrupt for a
  // freed block or a header whose Offset cannot be right; read errors leave
  // IsFull unset. Takes b's lock exclusively; the caller holds no block lock
  // but, possibly, its own write block's.
  Error GetBlockData(const RowBlockPtr& b);
  // GetBlockInfoByOffset, then GetBlockData.
  Result<RowBlockPtr> GetBlockFullData(int64_t off, int64_t id, BlockAccess a = BlockAccess::Writer);
  // GetIndexBlockByTime (the block search) over the series' index.
  Result<int64_t> GetIndexBlockByTime(int64_t id, int64_t t, const Deadline& ctx, const RowBlockT* held = nullptr);
  // Where that search's walk would start (BlockSearch::WalkStart).
  Result<BlockSearch::Start> IndexWalkStart(int64_t id, int64_t t, const RowBlockT* held = nullptr);

  // --- writes ----------------------------------------------------------

  // Writes b's 50 header bytes at its offset; CoreInvalidDataPointer for
  // an offset of 0 or below. Guards b.
  Error WriteBlockInfo(const RowBlockPtr& b) VEL_REQUIRES(dbFS.blockDBMutex);
  // Makes off the next block of b's previous block: in the block cache's
  // copy, in the write block when that is it, and in the file (8 bytes at
  // +8); its index-cache entry goes. CoreInvalidDataPointer when b has no
  // previous block (0 or -1).
  Error WriteBlockPreview(const RowBlockPtr& b, int64_t off) VEL_REQUIRES(dbFS.blockDBMutex);
  // Sets the previous or the next link (pos kPreviewBlockPos or
  // kNextBlockPos) of the block at off of series id: in the block cache's
  // copy and the write block when either holds it, and in the file (8
  // bytes), without reading the block; for the next link its index-cache
  // entry goes. ErrInvalidOffset for an offset that is no block's or lies
  // past the end of the file.
  Error PatchLink(int64_t off, int64_t id, int64_t pos, int64_t value) VEL_REQUIRES(dbFS.blockDBMutex);
  // Writes back every write block with an offset (WriteIncompleteBlock);
  // every failure is logged, the first returned.
  Error Flush();

  // --- allocation and chains ---------------------------------------------

  // Starts a series: its first block, as its write block, written and (when
  // updIdx) registered in a new block index. Allocation and write errors.
  Result<RowBlockPtr> AddNewBlockIndex(int64_t id, bool updIdx) VEL_REQUIRES(dbFS.blockDBMutex);
  // The series' write block, rolled over to a new block when full (rows) or
  // holding a chunk (blob); made when missing for a series the table knows
  // (the empty block that ends a blob chain is taken as it is); the engine
  // registers a new series before. Errors: "broken block chain on
  // id:<id>", ErrInvalidSeriesClass, "series id '<id>' not found", and those
  // of allocation, reads and writes. The caller holds the series' write
  // block through a BlockGuard when it has one.
  Result<RowBlockPtr> GetLastBlockById(int64_t id, bool updIdx) VEL_REQUIRES(dbFS.blockDBMutex);
  // The offset of the next new block of series id: a freed block, else the
  // end of the file while it stays strictly below the size limit (and no
  // block write has met a full disk), else the first block of a victim
  // series is unlinked and reused. The choice and the reservation of the
  // end are atomic. ErrNoFreeSpace when no series can give a block.
  Result<int64_t> NextBlockForWrite(int64_t id) VEL_REQUIRES(dbFS.blockDBMutex);
  // Writes b whole at its offset, allocating one when it has none
  // (BlockOffset 0 or below); returns the offset. When the disk is full
  // (errno 28 or 112) the file is cut back to whole blocks, the block goes
  // to a reused offset, links that named the first offset are patched, and
  // status bit 4 is set; later blocks are never appended while the store is
  // open. CoreInvalidDataPointer for an allocated offset of 0.
  Result<int64_t> WriteNewBlock(const RowBlockPtr& b) VEL_REQUIRES(dbFS.blockDBMutex);
  // WriteNewBlock, then (updIdx) the block enters the index as the new last
  // block; cached copies of the offset written go.
  Error AddBlock(const RowBlockPtr& b, int64_t id, int64_t off, bool updIdx) VEL_REQUIRES(dbFS.blockDBMutex);
  // Writes a new block whose links the caller has set and links its
  // neighbours to it (the caller updates the index). CoreInvalidDataPointer
  // for a next link of 0.
  Error InsertBlock(const RowBlockPtr& b, int64_t id) VEL_REQUIRES(dbFS.blockDBMutex);
  // Writes a new block whose links the caller has set, with no neighbour
  // linked to it yet, and returns its offset (which a full disk may have
  // moved); cached copies of that offset go. For a caller that links it
  // in the order that keeps the file consistent after each write.
  Result<int64_t> WriteUnlinkedBlock(const RowBlockPtr& b) VEL_REQUIRES(dbFS.blockDBMutex);
  // Rewrites b whole at its offset and refreshes its index-cache entry; a
  // write error is logged and returned. CoreInvalidDataPointer for offset 0.
  Error UpdateBlock(const RowBlockPtr& b);
  // Writes b (a write block) back when changed and merges it into the
  // series' index and last sub-index. A write error is logged and returned;
  // the merge happens all the same.
  Error WriteIncompleteBlock(const RowBlockPtr& b);
  // Frees b: Delete 1, links -1, header written, cached copies dropped,
  // offset into the freed-block list.
  Error MarkAsDelBlock(const RowBlockPtr& b) VEL_REQUIRES(dbFS.blockDBMutex);
  // The name says last; it drops the oldest.
  // Retention: drops the first block (rows) or the oldest value (blob) of
  // idx's series; first is that block. ErrNotLastBlock for a block that is
  // not the series' first, IndexDelSingleBlock for the series' only block
  // or value, IndexDelLastBlock for a block without a next block,
  // BaseBlockDataCorrupt for a damaged chain, IncorrectInvalidSeriesClass.
  Error DelLastBlock(const RowBlockPtr& first, BlockIndexT& idx) VEL_REQUIRES(dbFS.blockDBMutex);
  // Unlinks and frees b (a blob value's chunk 1: every chunk of the value)
  // and returns the block after it for a blob value, -1 otherwise. Without
  // force the series' only block or value (IndexDelSingleBlock) and its
  // last block (IndexDelLastBlock) are refused. CoreInvalidDataPointer for
  // a link of 0; index upkeep errors; IncorrectInvalidSeriesClass.
  Result<int64_t> DelSelectBlock(const RowBlockPtr& b, bool force) VEL_REQUIRES(dbFS.blockDBMutex);

  // --- state -------------------------------------------------------------

  int64_t GetBlockDataSize() const { return BlockDataSize; }
  int64_t GetBlockSize() const { return BlockSize; }
  int64_t SizeLimit() const { return size_.load(std::memory_order_relaxed); }
  bool IsFreeSizeEnd() const { return isFreeSizeEnd_.load(std::memory_order_relaxed); }
  // The store is closed: true until the engine's open succeeds.
  bool IsClose() const { return isClose_.load(std::memory_order_acquire); }
  void SetClose(bool closed) { isClose_.store(closed, std::memory_order_release); }

  DbFile& File() { return dbFS; }
  // The block-file lock, under the name the annotations use.
  BlockFileMutex& FileLock() VEL_RETURN_CAPABILITY(dbFS.blockDBMutex) { return dbFS.blockDBMutex; }
  BlockT& WriteBlocks() { return operateBlocks; }
  DeleteBlockT& Freed() { return DeleteBlocks; }
  MapIndexBlockT& Index() { return *mapIndex; }
  IndexCacheT& IndexCache() { return mapIndexCache; }
  CacheT& Cache() { return CacheBlock; }
  FirstBlockCacheT& FirstBlocks() { return cacheFirstBlock; }
  ChainDirectory& Directory() { return directory_; }
  // Valid after Open reached the block file.
  const IndexMaint& Maint() const { return *maint_; }
  SeriesSource* Series() const { return mapSeries; }
  BaseRef* Base() const { return refBase; }
  BufferPool& FullBlockPool() { return poolBytesFullBlock; }
  RowBlockPool& RowBlocks() { return poolRowBlock; }

 private:
  // Open steps after the block file, with the files to close on failure.
  Error openChecked(BaseRef& base, SeriesSource& series);
  Error loadWriteBlocks();
  // Unchecked as freeUnrecorded.
  Error loadWriteBlock(const BlockIndexPtr& idx) VEL_NO_THREAD_SAFETY_ANALYSIS;
  // The only block of an index whose series is not in the table when that
  // block holds nothing (its record never reached the file); null otherwise.
  RowBlockPtr unrecordedBlock(const BlockIndexT& idx);
  // Frees those blocks, whose indexes have left the map, once ".bmi" no
  // longer names them (saved first; after a failed save they are left
  // unfreed: lost blocks rather than a base the quick check refuses).
  // Unchecked: it runs in Open, before any other thread sees the
  // store, and without the block-file lock the chain operations otherwise
  // need.
  void freeUnrecorded(const std::vector<RowBlockPtr>& blocks) VEL_NO_THREAD_SAFETY_ANALYSIS;
  // Drops the sub-indexes an older upkeep left over removed blocks: an
  // inner one spanning nothing, or one naming a block no longer a live
  // block of the series. They hold no block of their own.
  void dropLeftSubIndexes(BlockIndexT& idx);
  void closeOpened();

  Result<RowBlockPtr> readBlockInfoByOffset(int64_t off);
  // The write block of id when it stands at off, as access a hands it out;
  // null otherwise.
  RowBlockPtr writeBlockAt(int64_t off, int64_t id, BlockAccess a);
  // Steps a walk may take at most: the file's blocks and one.
  Result<int64_t> walkBound();
  // From the block at `from` of series id (already checked) along next
  // links to the chain's last block; bounded, and every block on the way
  // must be a live block of the series (BaseBlockDataCorrupt).
  Result<RowBlockPtr> walkToEnd(RowBlockPtr from, int64_t id);
  // The n chunks of the blob value whose chunk 1 is first, in chain order,
  // each checked; `after` gets the block that follows the value.
  Result<std::vector<RowBlockPtr>> valueChunks(const RowBlockPtr& first, int64_t& after);

  // A header field of the block at off (of series id) set in memory: in
  // the block cache's copy and in the write block when it is there.
  void setInMemory(int64_t off, int64_t id, int64_t pos, int64_t value);
  // setInMemory and the 8 bytes at off + pos; for the next link and Max the
  // index-cache entry goes. CoreInvalidDataPointer for off 0 or below.
  Error patchField(int64_t off, int64_t id, int64_t pos, int64_t value);
  // Drops the block cache's copy of off unless it is keep.
  void invalidateCached(int64_t off, const RowBlockT* keep = nullptr);

  Result<int64_t> nextBlockLocked(int64_t id) VEL_REQUIRES(dbFS.blockDBMutex, allocMu_);
  // A block of the freed list, once the writes that unlinked it are on the
  // disk; none when the list is empty.
  Result<std::optional<int64_t>> takeFreed() VEL_REQUIRES(allocMu_);
  Result<int64_t> recycle(int64_t id) VEL_REQUIRES(dbFS.blockDBMutex, allocMu_);
  // Gives an allocated offset that was never written back: to the freed
  // list inside the file, or to the file's end reservation.
  void giveBack(int64_t off);
  // The redo of a block write that met a full disk (see WriteNewBlock).
  Result<int64_t> redoOnFullDisk(RowBlockT& b, std::span<const uint8_t> bytes, const Error& first)
      VEL_REQUIRES(dbFS.blockDBMutex);
  // Re-points links of b's previous block (and its value's chunk 1) that
  // name `from` to `to`.
  Error repatchPrevious(const RowBlockT& b, int64_t from, int64_t to);
  // Rolls a blob write block that holds a chunk over to a new empty write
  // block after it (data: whether the chunk bytes are in memory and written
  // whole, else only the header is written).
  Error rollBlobOver(const RowBlockPtr& wb, int64_t id, bool updIdx) VEL_REQUIRES(dbFS.blockDBMutex);
  Error rollRowsOver(const RowBlockPtr& wb, int64_t id, bool updIdx) VEL_REQUIRES(dbFS.blockDBMutex);
  // A roll-over writes the new empty block first, unlinked, then links the
  // full block to it: a process killed between the two leaves the chain
  // ending at the full block, never at a link to a block the file lacks.
  // writeNextEmpty allocates and writes the empty block that follows wb
  // (its offset where a full disk moved it; the offset given back on a
  // failure); moveOnTo makes wb that block, in the index too when updIdx.
  Result<RowBlockPtr> writeNextEmpty(const RowBlockT& wb, int64_t id) VEL_REQUIRES(dbFS.blockDBMutex);
  void moveOnTo(const RowBlockPtr& wb, const RowBlockT& next, bool updIdx);
  // Sets a block up as the new write block at off, after its old offset.
  static void resetAsWriteBlock(RowBlockT& b, int64_t off);
  // The last block of the chain of id through its block at e (checked).
  Result<RowBlockPtr> chainEnd(int64_t e, int64_t id);
  // A blob chain ends with its empty write block; one found on disk while
  // the table has none for id (a series-table write while the store opens)
  // becomes the table's write block, so that no empty block is left inside
  // the chain, where it would end the readers' walks. Null when the chain
  // has no such end.
  Result<RowBlockPtr> adoptEmptyBlobEnd(int64_t id);
  // Links the chain's last block (and for a blob its value's chunk 1) to off.
  Error linkLast(const RowBlockPtr& last, int64_t off) VEL_REQUIRES(dbFS.blockDBMutex);
  Result<int64_t> unlinkBlob(const RowBlockPtr& b) VEL_REQUIRES(dbFS.blockDBMutex);
  // The new first block's previous link -1: in memory and at once on disk.
  Error clearPrevious(const RowBlockPtr& next);
  void dropWriteBlockIfAt(int64_t id, int64_t off);

  // The store lock: around reads of block bytes, with nothing called under it.
  Mutex storeMu_ VEL_ACQUIRED_AFTER(allocMu_);
  DbFile dbFS;
  BlockT operateBlocks;
  DeleteBlockT DeleteBlocks;
  std::shared_ptr<MapIndexBlockT> mapIndex;
  IndexCacheT mapIndexCache;
  SeriesSource* mapSeries = nullptr;
  CacheT CacheBlock;
  FirstBlockCacheT cacheFirstBlock;
  ChainDirectory directory_;
  // The directory's Changes() that its file on disk holds, when it holds it.
  std::optional<uint64_t> directorySaved_;
  BaseRef* refBase = nullptr;
  int64_t BlockDataSize = kDefaultDataSize;
  int64_t BlockSize = BlockSizeOf(kDefaultDataSize);
  RowBlockPool poolRowBlock;
  BufferPool poolBytesFullBlock;
  std::atomic<int64_t> size_{0};
  std::atomic<bool> isFreeSizeEnd_{false};
  std::atomic<bool> isClose_{true};
  bool closedFiles_ = false;  // Close wrote everything back and closed the block file
  bool keepMarker_ = false;   // a write-back failed at some time: the next open checks

  // Allocation: the choice of an offset and the reservation of the end.
  Mutex allocMu_ VEL_ACQUIRED_AFTER(dbFS.blockDBMutex);
  // The end of the file as allocation reserved it: written under allocMu_,
  // read by the chain walks without it.
  std::atomic<int64_t> nextAppend_{0};
  // nextAppend_ is the file's end (its size was read since the open and no
  // failed write may have left bytes past it); set under allocMu_, reset
  // also without it when a full disk stops appends.
  std::atomic<bool> endKnown_{false};
  bool limitWarned_ VEL_GUARDED_BY(allocMu_) = false;  // the size limit recycled a block since the open
  int64_t seriesCached_ = 0;  // series loaded by the open

  std::optional<BlockSearch> search_;
  std::optional<IndexMaint> maint_;
  BlocksOptions opt_;
  std::string stem_;
};

// Sorted insert of one row into a rows block with room for it, rows in time
// order: a row of the same time takes the new value and quality (true);
// otherwise the row goes before the first later row, Max and Min widen and
// Offset grows (false). A row that does not fit (Offset at Size) is not
// stored. The caller holds b's lock or owns b.
bool InsertVal(RowBlockT& b, int64_t t, std::span<const uint8_t, 8> val, std::span<const uint8_t, 4> q);

}  // namespace vel::engine
