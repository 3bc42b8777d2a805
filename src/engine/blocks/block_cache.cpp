/*
 * Keeps blocks in a fixed table of slots, finds them by file offset through a map and orders them
 * by use in a doubly linked list threaded through the slots. A hit moves its slot to the front; a
 * new block takes a free slot or the one at the back, whose old block is written first if it
 * changed. Every write goes through WriteBack, which encodes under the block's lock and records
 * the first failure for Flush and WriteBackError to report. An empty table tells the other
 * operations that Flush has ended the cache.
 */
#include "engine/blocks/block_cache.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <shared_mutex>

#include "common/config.h"
#include "common/errors.h"
#include "common/logger.h"
#include "engine/file/fs.h"

namespace vel::engine {

namespace {

constexpr double kMapFill = 0.6;

int64_t NowSeconds() { return static_cast<int64_t>(::time(nullptr)); }

intmap::Map NewOffsetMap(int64_t size) {
  // Positive size and a fill factor in (0, 1): New cannot fail here.
  return std::move(intmap::Map::New(size, kMapFill).value());
}

// The configuration bounds the size already; one given here directly is
// held to the same bound.
int64_t SlotCount(int64_t size) { return size <= 0 ? CacheT::kDefaultSize : std::min(size, kMaxReadCacheSize); }

}  // namespace

BlockWriteFn FsBlockWriter(std::shared_ptr<FS> fs) {
  return [fs = std::move(fs)](std::span<const uint8_t> bytes, int64_t offset) {
    return fs->WriteAt(bytes, offset).err;
  };
}

RowBlockPtr CacheBlockT::Get() const {
  LockGuard lk(mx_);
  return block_;
}

bool CacheBlockT::IsInit() const {
  LockGuard lk(mx_);
  return isInit_;
}

bool CacheBlockT::SetUpdate(const RowBlockPtr& block) {
  LockGuard lk(mx_);
  // The test is for the same object, not equal contents: a block that left the cache while the
  // caller changed it must not be taken for the one here now.
  if (!isInit_ || block == nullptr || block_ != block) return false;
  LockGuard blk(block->Mu);
  block->NeedUpdate = true;
  block->LastUpdate = NowSeconds();
  return true;
}

void CacheBlockT::Free() {
  LockGuard lk(mx_);
  isInit_ = false;
  block_.reset();
}

// SlotCount gives at least one slot, so a new cache is never mistaken for a flushed one, whose
// table is empty.
CacheT::CacheT(int64_t readCacheSize, BlockWriteFn writer)
    : items_(static_cast<size_t>(SlotCount(readCacheSize))),
      mapBlocks_(NewOffsetMap(SlotCount(readCacheSize))),
      size_(SlotCount(readCacheSize)),
      writer_(std::move(writer)) {}

void CacheT::SetWriter(BlockWriteFn writer) {
  LockGuard lk(mu_);
  writer_ = std::move(writer);
}

CacheBlockPtr CacheT::GetNewCacheBlockT(RowBlockPtr block) {
  if (block == nullptr) block = std::make_shared<RowBlockT>();
  return std::make_shared<CacheBlockT>(std::move(block));
}

CacheHit CacheT::Get(int64_t offset) {
  LockGuard lk(mu_);
  if (!Initialised()) return {};
  const auto slot = mapBlocks_.Get(offset);
  if (!slot) return {};
  CacheHit hit;
  {
    const CacheBlockPtr& h = items_[static_cast<size_t>(*slot)].block;
    LockGuard hl(h->mx_);
    // An invalid holder keeps its slot and place in the order, so it drifts to the back and is
    // evicted in its turn.
    if (!h->isInit_) return {};
    hit.holder = h;
    hit.block = h->block_;
  }
  Up(*slot);
  return hit;
}

Error CacheT::Put(CacheBlockPtr holder, int64_t offset) {
  if (holder == nullptr) return errs::CoreInvalidDataPointer;
  LockGuard lk(mu_);
  if (!Initialised()) return errs::CacheEmpty;
  if (const auto slot = mapBlocks_.Get(offset)) {
    CacheItemT& it = items_[static_cast<size_t>(*slot)];
    // Flushing would make this very holder invalid, and the cache would then store a holder that
    // can no longer be hit.
    if (it.block == holder) return {};
    FlushBlock(*slot);
    it.block = std::move(holder);
    return {};
  }
  PlaceNew(std::move(holder), offset);
  return {};
}

Result<RowBlockPtr> CacheT::Insert(CacheBlockPtr holder, int64_t offset) {
  return Insert(std::move(holder), offset, {});
}

Result<RowBlockPtr> CacheT::Insert(CacheBlockPtr holder, int64_t offset, const std::function<bool()>& fresh) {
  if (holder == nullptr) return errs::CoreInvalidDataPointer;
  RowBlockPtr mine = holder->Get();
  if (mine == nullptr) return errs::CoreInvalidDataPointer;
  LockGuard lk(mu_);
  if (!Initialised()) return errs::CacheEmpty;
  if (const auto slot = mapBlocks_.Get(offset)) {
    CacheItemT& it = items_[static_cast<size_t>(*slot)];
    {
      LockGuard hl(it.block->mx_);
      if (it.block->isInit_ && it.block->block_ != nullptr) {
        RowBlockPtr there = it.block->block_;
        Up(*slot);
        return there;
      }
    }
    if (fresh && !fresh()) return mine;
    // An invalid holder has nothing left to write back.
    it.block = std::move(holder);
    Up(*slot);
    return mine;
  }
  if (fresh && !fresh()) return mine;
  PlaceNew(std::move(holder), offset);
  return mine;
}

// With three slots filled in the order 0, 1, 2, the front is 2 and the back 0. A fourth block
// takes slot 0; Up then makes 0 the front and 1 the back.
void CacheT::PlaceNew(CacheBlockPtr holder, int64_t offset) {
  if (count_ < size_) {
    const int64_t slot = count_++;
    CacheItemT& it = items_[static_cast<size_t>(slot)];
    it = CacheItemT{start_, -1, offset, std::move(holder)};
    if (start_ >= 0) items_[static_cast<size_t>(start_)].preview = slot;
    if (end_ < 0) end_ = slot;
    start_ = slot;
    mapBlocks_.Put(offset, slot);
    return;
  }
  const int64_t victim = end_;
  CacheItemT& it = items_[static_cast<size_t>(victim)];
  // The old offset leaves the map before the new one enters, so the map holds no more than size_
  // offsets, the size it was made for.
  mapBlocks_.Del(it.offset);
  mapBlocks_.Put(offset, victim);
  FlushBlock(victim);
  it.offset = offset;
  it.block = std::move(holder);
  Up(victim);
}

void CacheT::Invalidate(int64_t offset, const RowBlockT* keep) {
  LockGuard lk(mu_);
  if (!Initialised()) return;
  const auto slot = mapBlocks_.Get(offset);
  if (!slot) return;
  CacheBlockT* h = items_[static_cast<size_t>(*slot)].block.get();
  {
    LockGuard hl(h->mx_);
    if (keep != nullptr && h->block_.get() == keep) return;
  }
  // The item stays in the map with an invalid holder: lookups miss, and Insert can refill the
  // slot.
  FlushBlock(*slot);
}

void CacheT::SetUpdate(int64_t offset) {
  LockGuard lk(mu_);
  if (!Initialised()) return;
  const auto slot = mapBlocks_.Get(offset);
  if (!slot) return;
  CacheBlockT& h = *items_[static_cast<size_t>(*slot)].block;
  LockGuard hl(h.mx_);
  if (!h.isInit_ || h.block_ == nullptr) return;
  LockGuard blk(h.block_->Mu);
  h.block_->NeedUpdate = true;
  h.block_->LastUpdate = NowSeconds();
}

int64_t CacheT::WriteBackIdle(int64_t now, int64_t idleSeconds) {
  LockGuard lk(mu_);
  if (!Initialised()) return 0;
  int64_t written = 0;
  for (int64_t slot = 0; slot < count_; ++slot) {
    CacheBlockT* h = items_[static_cast<size_t>(slot)].block.get();
    if (h == nullptr) continue;
    LockGuard hl(h->mx_);
    if (!h->isInit_ || h->block_ == nullptr) continue;
    RowBlockT& b = *h->block_;
    {
      SharedLockGuard blk(b.Mu);
      // The age must exceed the limit: with idleSeconds 10 and a last change at 100, a call at 110
      // passes the block by and one at 111 writes it.
      if (!b.NeedUpdate || now - b.LastUpdate <= idleSeconds) continue;
    }
    WriteBack(b);
    ++written;
  }
  return written;
}

Error CacheT::WriteBackAll() {
  LockGuard lk(mu_);
  if (!Initialised()) return {};
  Error failed;
  for (int64_t slot = 0; slot < count_; ++slot) {
    CacheBlockT* h = items_[static_cast<size_t>(slot)].block.get();
    if (h == nullptr) continue;
    LockGuard hl(h->mx_);
    if (!h->isInit_ || h->block_ == nullptr) continue;
    // WriteBack reports only through firstError_, which keeps the earliest failure. It is cleared
    // for each block so that this pass sees its own failures, then an older one is put back: with
    // A stored and B failing now, B is returned and A stays stored.
    const Error before = firstError_;
    firstError_ = {};
    WriteBack(*h->block_, true);
    if (firstError_ && !failed) failed = firstError_;
    if (before) firstError_ = before;
  }
  return failed;
}

Error CacheT::Flush() {
  LockGuard lk(mu_);
  if (Initialised()) {
    for (int64_t slot = 0; slot < count_; ++slot) {
      FlushBlock(slot);
      items_[static_cast<size_t>(slot)].block.reset();
    }
    // Swapping with an empty vector frees the memory, which clear() would keep.
    std::vector<CacheItemT>().swap(items_);
    mapBlocks_ = NewOffsetMap(1);
    std::vector<uint8_t>().swap(buf_);
    count_ = 0;
    start_ = end_ = -1;
  }
  return firstError_;
}

Error CacheT::WriteBackError() const {
  LockGuard lk(mu_);
  return firstError_;
}

int64_t CacheT::Len() const {
  LockGuard lk(mu_);
  return mapBlocks_.Size();
}

int64_t CacheT::SlotOf(int64_t offset) const {
  LockGuard lk(mu_);
  const auto slot = mapBlocks_.Get(offset);
  return slot ? *slot : -1;
}

std::vector<int64_t> CacheT::Offsets() const {
  LockGuard lk(mu_);
  std::vector<int64_t> out;
  out.reserve(static_cast<size_t>(count_));
  for (int64_t s = start_; s >= 0 && static_cast<int64_t>(out.size()) < count_;
       s = items_[static_cast<size_t>(s)].next) {
    out.push_back(items_[static_cast<size_t>(s)].offset);
  }
  return out;
}

void CacheT::FlushBlock(int64_t slot) {
  CacheBlockT* h = items_[static_cast<size_t>(slot)].block.get();
  if (h == nullptr) return;
  LockGuard hl(h->mx_);
  if (h->isInit_ && h->block_ != nullptr) WriteBack(*h->block_);
  h->isInit_ = false;
  h->block_.reset();
}

void CacheT::WriteBack(RowBlockT& b, bool keep) {
  {
    // Most victims are unchanged: a shared look does not wait for readers.
    SharedLockGuard blk(b.Mu);
    if (!b.NeedUpdate) return;
  }
  int64_t offset;
  std::span<const uint8_t> bytes;
  // Declared out here because bytes may point into it until the writer has run.
  uint8_t header[kHeaderSize];
  // Held through the write: a writer that changes the block and writes it
  // itself must not have its write overtaken by this older encoding.
  LockGuard blk(b.Mu);
  {
    // Unmarked together with the encoding, so a change made after it marks
    // the block again and is not lost.
    if (!b.NeedUpdate) return;
    b.NeedUpdate = false;
    offset = b.BlockOffset;
    if (offset == 0 || !writer_) {
      // Nothing to encode.
    } else if (b.IsFull && b.Size >= 1 && b.Size <= kMaxDataSize) {
      const auto blockSize = static_cast<size_t>(BlockSizeOf(b.Size));
      // buf_ only grows, so it may be longer than this block; the span cuts it to the exact size
      // to be written.
      if (buf_.size() < blockSize) buf_.resize(blockSize);
      const std::span<uint8_t> buf(buf_.data(), blockSize);
      b.blockInfoToCache(buf.first<kHeaderSize>());
      const auto used = static_cast<size_t>(b.blockDataToCache(buf));
      // Bytes past the data are undefined; zeros keep the file free of
      // whatever an earlier block left in the buffer.
      std::memset(buf.data() + used, 0, blockSize - used);
      bytes = buf;
    } else {
      // This branch writes the header alone, which leaves the data bytes behind it in the file
      // untouched.
      b.blockInfoToCache(std::span<uint8_t, kHeaderSize>(header));
      bytes = std::span<const uint8_t>(header, kHeaderSize);
    }
  }
  if (offset == 0) {
    VLOG_ERROR(errs::CoreInvalidDataPointer);
    Record(errs::CoreInvalidDataPointer);
    return;
  }
  if (!writer_) {
    VLOG_ERROR(ErrInvalidBaseState.Message);
    Record(ErrInvalidBaseState);
    return;
  }
  if (Error e = writer_(bytes, offset)) {
    VLOG_ERROR(e.Text());
    Record(std::move(e));
    if (keep) b.NeedUpdate = true;  // blk is still held
  }
}

void CacheT::Record(Error e) {
  if (!firstError_) firstError_ = std::move(e);
}

// With the order 2, 1, 0, moving slot 0 sets the next of 1 to -1 and the back to 1, then links 0
// ahead of 2, giving 0, 2, 1. The neighbours must be joined before the slot's own links are
// overwritten.
void CacheT::Up(int64_t slot) {
  CacheItemT& it = items_[static_cast<size_t>(slot)];
  if (slot != start_) {
    if (it.preview >= 0) items_[static_cast<size_t>(it.preview)].next = it.next;
    if (it.next >= 0) items_[static_cast<size_t>(it.next)].preview = it.preview;
    if (end_ == slot) end_ = it.preview;
    it.preview = -1;
    it.next = start_;
    if (start_ >= 0) items_[static_cast<size_t>(start_)].preview = slot;
    start_ = slot;
  }
  if (it.next == it.preview && it.next != -1) VLOG_ERROR("проблемы с элементом кеша", it.next);
  // Slots fill from 0, so a list of one item has slot 0 at both ends; any other slot there means
  // broken links. These checks only log.
  if (start_ == end_ && start_ != -1 && start_ != 0) VLOG_ERROR("проблемы с кешем");
}

}  // namespace vel::engine
