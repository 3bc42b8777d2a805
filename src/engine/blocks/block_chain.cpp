// Block allocation and block chains: operations of BlocksT that give a
// series new blocks, link them, write them back, and unlink and free them.

#include <algorithm>
#include <array>
#include <cstring>
#include <tuple>

#include "common/errors.h"
#include "common/logger.h"
#include "engine/blocks/blocks.h"

namespace vel::engine {

using errs::BaseBlockDataCorrupt;
using errs::CoreInvalidDataPointer;

namespace {

// errno of "no space left on device" (Linux) and of a full disk elsewhere.
constexpr int kErrNoSpace = 28;
constexpr int kErrDiskFull = 112;

bool DiskFull(const Error& e) {
  const int n = e.ErrnoValue();
  return n == kErrNoSpace || n == kErrDiskFull;
}

// The header fields of b, for operations that must not hold b while they
// call into the cache or read other headers.
void CopyHeader(const RowBlockT& b, RowBlockT& out) {
  BlockReadGuard g(b);
  out.Offset = b.Offset;
  out.Size = b.Size;
  out.BlockOffset = b.BlockOffset;
  out.NextBlock = b.NextBlock;
  out.PreviewBlock = b.PreviewBlock;
  out.Min = b.Min;
  out.Max = b.Max;
  out.Id = b.Id;
  out.Delete = b.Delete;
  out.Class = b.Class;
}

// The write block of the calling thread, for the `held` of the index upkeep.
const RowBlockT* HeldWriteBlock(const RowBlockPtr& wb) { return wb && HeldExclusively(*wb) ? wb.get() : nullptr; }

}  // namespace

bool InsertVal(RowBlockT& b, int64_t t, std::span<const uint8_t, 8> val, std::span<const uint8_t, 4> q) {
  const int64_t n = std::clamp<int64_t>(b.Offset, 0, static_cast<int64_t>(b.Rows.size()));
  RowT* rows = b.Rows.data();
  // Rows are in time order: the first row not before t is the one the scan
  // of the rows would stop at.
  int64_t i = n;
  if (n > 0 && rows[n - 1].Time >= t) {
    i = std::lower_bound(rows, rows + n, t, [](const RowT& r, int64_t v) { return r.Time < v; }) - rows;
    if (rows[i].Time == t) {
      std::memcpy(rows[i].Val.data(), val.data(), 8);
      std::memcpy(rows[i].Q.data(), q.data(), 4);
      return true;
    }
  }
  if (n >= static_cast<int64_t>(b.Rows.size())) return false;
  int64_t at = n;
  if (t < b.Max) {
    std::memmove(rows + i + 1, rows + i, static_cast<size_t>(n - i) * sizeof(RowT));
    at = i;
  } else {
    b.Max = t;
  }
  rows[at].Time = t;
  std::memcpy(rows[at].Val.data(), val.data(), 8);
  std::memcpy(rows[at].Q.data(), q.data(), 4);
  if (t < b.Min) b.Min = t;
  b.Offset = n + 1;
  return false;
}

void BlocksT::resetAsWriteBlock(RowBlockT& b, int64_t off) {
  b.PreviewBlock = b.BlockOffset;
  b.NextBlock = -1;
  b.Min = kMaxTime;
  b.Max = kMinTime;
  b.Offset = 0;
  b.Delete = 0;
  b.IsFull = true;
  b.NeedUpdate = false;
  b.Blob.clear();
  b.BlockOffset = off;
}

// --- starting a series and the write block ---------------------------------------

Result<RowBlockPtr> BlocksT::AddNewBlockIndex(int64_t id, bool updIdx) {
  const uint8_t cls = mapSeries ? mapSeries->ClassOf(id) : ClassRows;
  RowBlockPtr wb = RowBlockT::NewWriteBlock(id, cls, BlockDataSize);
  Result<int64_t> off = NextBlockForWrite(id);
  if (!off) return off.error();
  wb->BlockOffset = *off;
  operateBlocks.Store(id, wb);
  if (Error e = AddBlock(wb, id, *off, updIdx)) return e;
  return wb;
}

Result<RowBlockPtr> BlocksT::GetLastBlockById(int64_t id, bool updIdx) {
  if (RowBlockPtr wb = operateBlocks.Load(id)) {
    BlockGuard g(*wb);
    if (wb->Id != id) return BrokenChainError(id);
    if (wb->Class == ClassRows) {
      if (wb->Offset < wb->Size) return wb;
      if (Error e = rollRowsOver(wb, id, updIdx)) return e;
      return wb;
    }
    if (wb->Class == ClassBlob) {
      if (wb->Offset == 0) return wb;
      if (Error e = rollBlobOver(wb, id, updIdx)) return e;
      return wb;
    }
    return ErrInvalidSeriesClass;
  }
  if (!mapSeries || !mapSeries->Known(id)) return SeriesNotFoundError(id);
  if (Result<RowBlockPtr> kept = adoptEmptyBlobEnd(id); !kept || *kept) return kept;

  Result<int64_t> off = NextBlockForWrite(id);
  if (!off) return off.error();
  int64_t prev = -1;
  if (BlockIndexPtr idx = mapIndex->Load(id); idx && idx->GetE() != -1) {
    Result<RowBlockPtr> last = chainEnd(idx->GetE(), id);
    Error err = last ? linkLast(*last, *off) : last.error();
    if (err) {
      giveBack(*off);
      return err;
    }
    BlockReadGuard g(**last);
    prev = (*last)->BlockOffset;
  }
  RowBlockPtr wb = RowBlockT::NewWriteBlock(id, mapSeries->ClassOf(id), BlockDataSize);
  wb->BlockOffset = *off;
  wb->PreviewBlock = prev;
  operateBlocks.Store(id, wb);
  if (Error e = AddBlock(wb, id, *off, updIdx)) return e;
  return wb;
}

Result<RowBlockPtr> BlocksT::adoptEmptyBlobEnd(int64_t id) {
  BlockIndexPtr idx = mapIndex->Load(id);
  if (!idx || idx->GetE() == -1 || mapSeries->ClassOf(id) != ClassBlob) return RowBlockPtr();
  Result<RowBlockPtr> last = chainEnd(idx->GetE(), id);
  if (!last) return last.error();
  auto wb = std::make_shared<RowBlockT>();
  {
    BlockReadGuard g(**last);
    if ((*last)->Class != ClassBlob || (*last)->Offset != 0) return RowBlockPtr();
    wb->CopyFrom(**last);
  }
  // The table's block stands for that offset from now on.
  invalidateCached(wb->BlockOffset);
  const int64_t prev = wb->PreviewBlock;
  resetAsWriteBlock(*wb, wb->BlockOffset);
  wb->PreviewBlock = prev;
  operateBlocks.Store(id, wb);
  return wb;
}

Result<RowBlockPtr> BlocksT::chainEnd(int64_t e, int64_t id) {
  Result<RowBlockPtr> b = GetBlockInfoByOffset(e, id);
  if (!b) return b;
  {
    BlockReadGuard g(**b);
    if ((*b)->Id != id || (*b)->Delete != 0) return BaseBlockDataCorrupt;
  }
  return walkToEnd(*b, id);
}

Error BlocksT::linkLast(const RowBlockPtr& last, int64_t off) {
  int64_t id, chunk1 = -1;
  {
    BlockGuard g(*last);
    id = last->Id;
    last->NextBlock = off;
    if (last->Class == ClassBlob) {
      if (BlobChunkNumber(last->Offset) > 1) chunk1 = last->Max;
      else last->Max = off;
    }
  }
  if (chunk1 != -1) {
    Result<RowBlockPtr> c = GetBlockInfoByOffset(chunk1, id);
    if (!c) return c.error();
    {
      BlockGuard g(**c);
      (*c)->Max = off;
    }
    if (Error e = WriteBlockInfo(*c)) return e;
    mapIndexCache.Remove(chunk1);
  }
  if (Error e = WriteBlockInfo(last)) return e;
  BlockReadGuard g(*last);
  mapIndexCache.Remove(last->BlockOffset);
  return {};
}

Result<RowBlockPtr> BlocksT::writeNextEmpty(const RowBlockT& wb, int64_t id) {
  Result<int64_t> off = NextBlockForWrite(id);
  if (!off) return off.error();
  auto next = std::make_shared<RowBlockT>();
  next->Id = id;
  next->Class = wb.Class;
  next->Size = BlockDataSize;
  next->BlockOffset = wb.BlockOffset;
  resetAsWriteBlock(*next, *off);
  Result<int64_t> w = WriteNewBlock(next);
  if (!w) {
    giveBack(*off);
    return w.error();
  }
  // A reused offset may still be cached as the freed block it was.
  invalidateCached(*w);
  mapIndexCache.Remove(*w);
  return next;
}

void BlocksT::moveOnTo(const RowBlockPtr& wb, const RowBlockT& next, bool updIdx) {
  invalidateCached(wb->BlockOffset, wb.get());
  resetAsWriteBlock(*wb, next.BlockOffset);
  if (updIdx) maint_->AddNewIndex(*wb);
}

Error BlocksT::rollRowsOver(const RowBlockPtr& wb, int64_t id, bool updIdx) {
  BlockGuard g(*wb);
  Result<RowBlockPtr> next = writeNextEmpty(*wb, id);
  if (!next) return next.error();
  wb->NextBlock = (*next)->BlockOffset;
  if (Error e = UpdateBlock(wb)) {
    wb->NextBlock = -1;
    if (Error f = MarkAsDelBlock(*next)) VLOG_ERROR(f.Text());
    return e;
  }
  // A read from a time inside it starts here without a walk.
  if (wb->Offset > 0) directory_.Add(id, wb->Min, wb->BlockOffset);
  moveOnTo(wb, **next, updIdx);
  return {};
}

Error BlocksT::rollBlobOver(const RowBlockPtr& wb, int64_t id, bool updIdx) {
  BlockGuard g(*wb);
  if (wb->NextBlock != -1) {
    // Blocks after a write block that holds a chunk belong to no value any
    // more: free those of the series instead of leaking them.
    Result<int64_t> bound = walkBound();
    if (!bound) return bound.error();
    int64_t next = wb->NextBlock;
    for (int64_t steps = 0; next != -1 && steps < *bound; ++steps) {
      Result<RowBlockPtr> r = GetBlockInfoByOffset(next, id);
      if (!r) return r.error();
      bool ours;
      {
        BlockReadGuard rg(**r);
        ours = (*r)->Id == id && (*r)->Delete == 0;
        next = (*r)->NextBlock;
      }
      if (!ours) break;
      if (Error e = MarkAsDelBlock(*r)) return e;
    }
    wb->NextBlock = -1;
  }
  Result<RowBlockPtr> next = writeNextEmpty(*wb, id);
  if (!next) return next.error();
  const int64_t off = (*next)->BlockOffset;
  const int64_t oldMax = wb->Max;
  wb->NextBlock = off;
  if (BlobChunkNumber(wb->Offset) > 1) {
    Result<RowBlockPtr> c1 = GetBlockInfoByOffset(wb->Max, id);
    if (!c1) return c1.error();
    {
      BlockGuard cg(**c1);
      (*c1)->Max = off;
    }
    if (Error e = WriteBlockInfo(*c1)) return e;
    mapIndexCache.Remove(oldMax);
  } else {
    wb->Max = off;
  }
  // A chunk whose bytes are not in memory (a write block found at open) keeps
  // them on disk: only its header is written.
  if (Error e = wb->IsFull ? UpdateBlock(wb) : WriteBlockInfo(wb)) return e;
  mapIndexCache.Remove(wb->BlockOffset);
  moveOnTo(wb, **next, updIdx);
  return {};
}

// --- allocation ---------------------------------------------------------------

Result<int64_t> BlocksT::NextBlockForWrite(int64_t id) {
  LockGuard lk(allocMu_);
  return nextBlockLocked(id);
}

Result<std::optional<int64_t>> BlocksT::takeFreed() {
  Result<std::optional<int64_t>> freed = DeleteBlocks.TryGet();
  // A power loss can keep a reused block's new rows and lose the list's
  // mark that it was taken: the list then names a live block, which must
  // not be handed out twice (it leaves the list, at worst a lost block).
  for (int64_t n = DeleteBlocks.Len() + 1; freed && *freed && n > 0; --n) {
    std::array<uint8_t, kHeaderSize> hdr{};
    IoResult r;
    {
      LockGuard lk(storeMu_);
      r = dbFS.ReadAt(hdr, **freed);
    }
    BlockHeaderView h;
    LoadHeaderFields(hdr.data(), h);
    if (r.err || h.Delete != 0 || h.Id == 0) break;
    VLOG_ERROR("freed block", **freed, "holds a live block of series", h.Id, ": not reused");
    freed = DeleteBlocks.TryGet();
  }
  // Written over before its unlinking is durable, a power loss could leave
  // its old chain linking to another series' rows. A journal plays its
  // writes back in order: the unlinking comes back with any later write.
  if (!freed || !*freed || !dbFS.FreedUnsynced() || dbFS.Journal()) return freed;
  if (Error e = dbFS.Sync()) {
    if (Error p = DeleteBlocks.Put(**freed)) VLOG_ERROR(p.Text());
    return e;
  }
  return freed;
}

Result<int64_t> BlocksT::nextBlockLocked(int64_t id) {
  Result<std::optional<int64_t>> freed = takeFreed();
  if (!freed) return freed.error();
  if (*freed) return **freed;
  if (!isFreeSizeEnd_.load(std::memory_order_relaxed)) {
    int64_t end = nextAppend_.load(std::memory_order_relaxed);
    // The file grows only by what allocation reserved: once its size has
    // been read, the reserved end is the file's end, without a system call
    // per new block.
    if (!endKnown_ || end < BlockSize) {
      Result<int64_t> st = dbFS.Stat();
      if (!st) return st.error();
      // Whole blocks only, and never an offset handed out before.
      end = std::max({*st, end, BlockSize});
      end = (end + BlockSize - 1) / BlockSize * BlockSize;
    }
    if (end + BlockSize < SizeLimit()) {
      nextAppend_.store(end + BlockSize, std::memory_order_relaxed);
      endKnown_ = true;
      return end;
    }
    // Recycling at the limit is by design but drops acknowledged rows: said
    // once per open, not per block.
    Result<int64_t> r = recycle(id);
    if (r && !limitWarned_) {
      limitWarned_ = true;
      VLOGF_WARNING("base {} reached its size limit of {} bytes: its oldest blocks are recycled", refBase->Name(),
                    SizeLimit());
    }
    return r;
  }
  return recycle(id);
}

Result<int64_t> BlocksT::recycle(int64_t id) {
  BlockIndexPtr victim;
  if (id != SeriesInfoId) {
    if (BlockIndexPtr own = mapIndex->Load(id)) {
      if (own->Read([](const BlockIndexFields& f) { return f.S != f.E; })) victim = own;
    }
  }
  if (!victim) {
    int64_t best = kMaxTime;
    for (const BlockIndexPtr& idx : mapIndex->GetAll(false)) {
      const auto [ok, min] = idx->Read([](const BlockIndexFields& f) {
        return std::pair{f.S != f.E && f.RowCount > 1, f.Min};
      });
      if (ok && (!victim || min < best)) {
        victim = idx;
        best = min;
      }
    }
  }
  if (!victim) return ErrNoFreeSpace;
  const int64_t vid = victim->Id();
  Result<RowBlockPtr> first = GetBlockInfoByOffset(victim->GetS(), vid);
  if (!first) return first.error();
  {
    BlockReadGuard g(**first);
    if ((*first)->Id != vid || (*first)->Delete != 0) return BaseBlockDataCorrupt;
  }
  if (Result<int64_t> r = DelSelectBlock(*first, false); !r) return r.error();
  Result<std::optional<int64_t>> freed = takeFreed();
  if (!freed) return freed.error();
  if (!*freed) return ErrNoFreeSpace;
  return **freed;
}

void BlocksT::giveBack(int64_t off) {
  if (off <= 0) return;
  {
    LockGuard lk(allocMu_);
    // A failed write may have left part of the block: the next allocation
    // reads the file's size again.
    endKnown_ = false;
    if (off + BlockSize == nextAppend_.load(std::memory_order_relaxed)) {
      nextAppend_.store(off, std::memory_order_relaxed);
      return;
    }
  }
  Result<int64_t> st = dbFS.Stat();
  if (st && off < *st) {
    if (Error e = DeleteBlocks.Put(off)) VLOG_ERROR(e.Text());
  }
}

// --- block writes ---------------------------------------------------------------

Result<int64_t> BlocksT::WriteNewBlock(const RowBlockPtr& b) {
  BufferPool::Lease lease = poolBytesFullBlock.Take();
  const std::span<uint8_t> buf = lease.span();
  int64_t off, id;
  {
    BlockReadGuard g(*b);
    b->blockInfoToCache(buf.first<kHeaderSize>());
    if (b->Offset > 0) b->blockDataToCache(buf);
    off = b->BlockOffset;
    id = b->Id;
  }
  if (off <= 0) {
    Result<int64_t> got = NextBlockForWrite(id);
    if (!got) return got.error();
    if (*got == 0) return CoreInvalidDataPointer;
    off = *got;
    BlockGuard g(*b);
    b->BlockOffset = off;
  }
  const IoResult w = dbFS.WriteAt(buf, off);
  if (!w.err) return off;
  if (!DiskFull(w.err)) return w.err;
  return redoOnFullDisk(*b, buf, w.err);
}

Result<int64_t> BlocksT::redoOnFullDisk(RowBlockT& b, std::span<const uint8_t> bytes, const Error& first) {
  int64_t failed, id;
  {
    BlockReadGuard g(b);
    failed = b.BlockOffset;
    id = b.Id;
  }
  isFreeSizeEnd_.store(true, std::memory_order_relaxed);
  endKnown_.store(false, std::memory_order_relaxed);
  VLOG_ERROR(first.Text());

  // A block cut short at the end leaves a file of whole blocks plus a part:
  // cut it back, or every later append lands off the block grid.
  bool inside = false;
  {
    LockGuard lk(allocMu_);
    endKnown_ = false;
    Result<int64_t> st = dbFS.Stat();
    if (st && *st > failed + BlockSize) inside = true;
    if (st && *st > failed && *st <= failed + BlockSize) {
      if (Error e = dbFS.Truncate(failed)) VLOG_ERROR(e.Text());
    }
  }
  mapIndexCache.Remove(failed);

  Result<int64_t> off = NextBlockForWrite(id);
  if (!off) return off.error();
  if (*off == 0) return CoreInvalidDataPointer;
  if (IoResult w = dbFS.WriteAt(bytes, *off); w.err) {
    giveBack(*off);
    return w.err;
  }
  {
    BlockGuard g(b);
    b.BlockOffset = *off;
  }
  if (refBase) refBase->SetStatus(BASE_OVERFLOW, SessionAll);
  if (Error e = repatchPrevious(b, failed, *off)) return e;
  // A reused block whose rewrite failed is still free.
  if (inside) {
    if (Error e = DeleteBlocks.Put(failed)) VLOG_ERROR(e.Text());
  }
  return *off;
}

Error BlocksT::repatchPrevious(const RowBlockT& b, int64_t from, int64_t to) {
  int64_t prev, id;
  uint8_t cls;
  {
    BlockReadGuard g(b);
    prev = b.PreviewBlock;
    id = b.Id;
    cls = b.Class;
  }
  if (prev <= 0) return {};
  Result<RowBlockPtr> p = GetBlockInfoByOffset(prev, id);
  if (!p) return p.error();
  RowBlockT h;
  CopyHeader(**p, h);
  if (h.NextBlock == from) {
    if (Error e = patchField(prev, id, kNextBlockPos, to)) return e;
  }
  if (cls != ClassBlob || h.Class != ClassBlob) return {};
  int64_t chunk1 = prev, max = h.Max;
  if (BlobChunkNumber(h.Offset) > 1) {
    chunk1 = h.Max;
    Result<RowBlockPtr> c = GetBlockInfoByOffset(chunk1, id);
    if (!c) return c.error();
    BlockReadGuard g(**c);
    max = (*c)->Max;
  }
  if (max == from) return patchField(chunk1, id, kMaxPos, to);
  return {};
}

Error BlocksT::AddBlock(const RowBlockPtr& b, int64_t id, int64_t off, bool updIdx) {
  int64_t at;
  {
    BlockGuard g(*b);
    if (b->BlockOffset <= 0 && off > 0) b->BlockOffset = off;
    at = b->BlockOffset;
  }
  // A chain's first block is named in ".bmi" before it reaches the file, so
  // a kill never leaves it written but linked by nobody.
  const bool head = updIdx && at > 0 && maint_->StartsChain(id);
  if (head) {
    BlockGuard g(*b);
    maint_->AddNewIndex(*b);
  }
  Result<int64_t> w = WriteNewBlock(b);
  if (!w) return w.error();
  if (head && *w != at) maint_->MoveHead(id, at, *w);
  if (updIdx && !head) {
    BlockGuard g(*b);
    maint_->AddNewIndex(*b);
  }
  // A reused offset may still be cached as the freed block it was.
  invalidateCached(*w, b.get());
  mapIndexCache.Remove(*w);
  return {};
}

Result<int64_t> BlocksT::WriteUnlinkedBlock(const RowBlockPtr& b) {
  Result<int64_t> w = WriteNewBlock(b);
  if (!w) return w;
  invalidateCached(*w, b.get());
  mapIndexCache.Remove(*w);
  return w;
}

Error BlocksT::InsertBlock(const RowBlockPtr& b, int64_t id) {
  Result<int64_t> w = WriteUnlinkedBlock(b);
  if (!w) return w.error();
  int64_t prev, next;
  {
    BlockReadGuard g(*b);
    prev = b->PreviewBlock;
    next = b->NextBlock;
  }
  if (prev != -1) {
    if (Error e = WriteBlockPreview(b, *w)) return e;
  }
  if (next != -1) {
    if (next == 0) return CoreInvalidDataPointer;
    if (Error e = patchField(next, id, kPreviewBlockPos, *w)) return e;
  }
  return {};
}

Error BlocksT::UpdateBlock(const RowBlockPtr& b) {
  BufferPool::Lease lease = poolBytesFullBlock.Take();
  std::span<uint8_t> buf = lease.span();
  int64_t off;
  IndexItemT item;
  {
    BlockReadGuard g(*b);
    off = b->BlockOffset;
    if (off <= 0) return CoreInvalidDataPointer;
    item = MakeIndexItem(*b);
    b->blockInfoToCache(buf.first<kHeaderSize>());
    // A header read without its data must not overwrite the data on disk.
    if (b->IsFull) b->blockDataToCache(buf);
    else buf = buf.first(kHeaderSize);
  }
  mapIndexCache.Refresh(off, item);
  if (IoResult w = dbFS.WriteAt(buf, off); w.err) {
    VLOG_ERROR(w.err.Text());
    return w.err;
  }
  invalidateCached(off, b.get());
  return {};
}

Error BlocksT::WriteIncompleteBlock(const RowBlockPtr& b) {
  BlockGuard g(*b);
  Error failed;
  if (b->NeedUpdate) {
    if (Error e = UpdateBlock(b)) failed = e;  // logged by UpdateBlock
    else b->NeedUpdate = false;
  }
  if (b->Delete != 0) return failed;
  BlockIndexPtr idx = mapIndex->Load(b->Id);
  if (!idx) return failed;

  const int64_t off = b->BlockOffset, min = b->Min, max = b->Max;
  const bool holds = b->Offset > 0;
  auto edit = idx->Change();
  BlockIndexFields& f = *edit;
  BlockSubIndexT& last = IndexMaint::LastSubIndex(f);
  if (b->Class == ClassRows) {
    IndexMaint::NoteRows(f, off, min, max, 0);
    f.E = off;
    if (f.S == -1) maint_->SetS(b->Id, f, off);
    if (last.S == -1) last.S = off;
    return failed;
  }
  // Blob: the block's Min is its value's time (the largest time when empty).
  // An end names a block that holds a value, as the blob index upkeep keeps
  // it: the empty write block named as E would be claimed again by the
  // sub-index that the next value after a reopen may start there.
  if (min > f.Max && (holds || f.E == -1)) {
    if (holds) f.Max = min;
    f.E = off;
  }
  if (min < f.Min) {
    if (holds) f.Min = min;
    maint_->SetS(b->Id, f, off);
  }
  if (f.S == -1) maint_->SetS(b->Id, f, off);
  if (min > last.Max && (holds || last.E == -1)) {
    if (holds) last.Max = min;
    last.E = off;
  }
  if (min < last.Min) {
    if (holds) last.Min = min;
    last.S = off;
  }
  if (last.S == -1) last.S = off;
  return failed;
}

// --- freeing and unlinking ------------------------------------------------------

Error BlocksT::MarkAsDelBlock(const RowBlockPtr& b) {
  int64_t off;
  {
    BlockGuard g(*b);
    b->Delete = 1;
    b->NextBlock = -1;
    b->PreviewBlock = -1;
    b->NeedUpdate = false;
    off = b->BlockOffset;
  }
  if (Error e = WriteBlockInfo(b)) return e;
  invalidateCached(off);
  mapIndexCache.Remove(off);
  dbFS.NoteFreed();
  return DeleteBlocks.Put(off);
}

Error BlocksT::clearPrevious(const RowBlockPtr& next) {
  int64_t off, id;
  {
    BlockReadGuard g(*next);
    off = next->BlockOffset;
    id = next->Id;
  }
  // On disk at once: a freed block must never stay named by a live one.
  return patchField(off, id, kPreviewBlockPos, -1);
}

void BlocksT::dropWriteBlockIfAt(int64_t id, int64_t off) {
  RowBlockPtr wb = operateBlocks.Load(id);
  if (!wb) return;
  bool at;
  {
    BlockReadGuard g(*wb);
    at = wb->BlockOffset == off;
  }
  if (at) (void)operateBlocks.Delete(id);
}

Error BlocksT::DelLastBlock(const RowBlockPtr& first, BlockIndexT& idx) {
  RowBlockT h;
  CopyHeader(*first, h);
  if (h.PreviewBlock != -1) return ErrNotLastBlock;
  const int64_t id = idx.Id();
  const auto [s, e] = idx.Read([](const BlockIndexFields& f) { return std::pair{f.S, f.E}; });
  if (h.BlockOffset != s) return ErrNotLastBlock;
  if (h.Id != id || h.Delete != 0) return BaseBlockDataCorrupt;
  if (h.Class != ClassRows && h.Class != ClassBlob) return errs::IncorrectInvalidSeriesClass;
  if (s == e) return errs::IndexDelSingleBlock;
  if (h.NextBlock == -1) return errs::IndexDelLastBlock;
  mapIndexCache.Remove(h.BlockOffset);

  std::vector<RowBlockPtr> chunks{first};
  int64_t after = h.NextBlock;
  if (h.Class == ClassBlob) {
    Result<std::vector<RowBlockPtr>> c = valueChunks(first, after);
    if (!c) return c.error();
    chunks = std::move(*c);
    if (after == -1) return errs::IndexDelLastBlock;
  }
  if (after == 0) return CoreInvalidDataPointer;
  Result<RowBlockPtr> next = GetBlockInfoByOffset(after, id);
  if (!next) return next.error();
  RowBlockT nh;
  CopyHeader(**next, nh);
  if (nh.Id != id || nh.Delete != 0) return BaseBlockDataCorrupt;
  if (Error err = clearPrevious(*next)) return err;

  const int64_t blocks = static_cast<int64_t>(chunks.size());
  const int64_t rows = h.Class == ClassRows ? h.Offset : 1;
  for (const RowBlockPtr& c : chunks) {
    if (Error err = MarkAsDelBlock(c)) return err;
  }
  const int64_t count = maint_->DropFirst(idx, rows, blocks, after, nh.Min);
  cacheFirstBlock.Forget(id);
  if (count <= 0) (void)operateBlocks.Delete(id);
  return {};
}

Result<int64_t> BlocksT::DelSelectBlock(const RowBlockPtr& b, bool force) {
  RowBlockT h;
  CopyHeader(*b, h);
  const int64_t id = h.Id;
  if (h.Delete != 0) return BaseBlockDataCorrupt;
  if (!force) {
    if (BlockIndexPtr idx = mapIndex->Load(id); idx && idx->Read([](const BlockIndexFields& f) { return f.S == f.E; }))
      return errs::IndexDelSingleBlock;
    if (h.NextBlock == -1) return errs::IndexDelLastBlock;
  }
  if ((!force && h.NextBlock == 0) || h.PreviewBlock == 0) return CoreInvalidDataPointer;
  if (h.Class != ClassRows && h.Class != ClassBlob) return errs::IncorrectInvalidSeriesClass;
  if (h.Class == ClassBlob && h.Offset != 0 && BlobChunkNumber(h.Offset) != 1) return BaseBlockDataCorrupt;

  const RowBlockT* held = HeldWriteBlock(operateBlocks.Load(id));
  if (Error e = maint_->DelIndex(h, force, held)) return e;
  mapIndexCache.Remove(h.BlockOffset);
  if (h.PreviewBlock > 0) mapIndexCache.Remove(h.PreviewBlock);
  cacheFirstBlock.Forget(id);

  if (h.Class == ClassRows) {
    if (h.PreviewBlock != -1) {
      if (Error e = WriteBlockPreview(b, h.NextBlock)) return e;
    }
    if (h.NextBlock != -1) {
      if (Error e = patchField(h.NextBlock, id, kPreviewBlockPos, h.PreviewBlock)) return e;
    }
    dropWriteBlockIfAt(id, h.BlockOffset);
    if (Error e = MarkAsDelBlock(b)) return e;
    return int64_t{-1};
  }
  return unlinkBlob(b);
}

Result<int64_t> BlocksT::unlinkBlob(const RowBlockPtr& b) {
  RowBlockT h;
  CopyHeader(*b, h);
  const int64_t id = h.Id;
  int64_t after;
  Result<std::vector<RowBlockPtr>> chunks = valueChunks(b, after);
  if (!chunks) return chunks.error();

  if (const int64_t p = h.PreviewBlock; p != -1) {
    Result<RowBlockPtr> pb = GetBlockInfoByOffset(p, id);
    if (!pb) return pb.error();
    int64_t chunk1 = -1;
    {
      BlockGuard g(**pb);
      RowBlockT& q = **pb;
      if (q.Id != id || q.Delete != 0) return BaseBlockDataCorrupt;
      q.NextBlock = after;
      if (q.Max == h.BlockOffset) q.Max = after;  // a one-chunk value
      else chunk1 = q.Max;
    }
    if (chunk1 != -1) {
      if (Error e = patchField(chunk1, id, kMaxPos, after)) return e;
    }
    if (Error e = WriteBlockInfo(*pb)) return e;
    // The previous value's last chunk may hold a rewrite not yet written:
    // it goes to the file with the new link, not away with the cache entry.
    CacheBlock.Invalidate(p, operateBlocks.Load(id).get());
    mapIndexCache.Remove(p);
  }
  if (after == 0) return CoreInvalidDataPointer;
  if (after != -1) {
    if (Error e = patchField(after, id, kPreviewBlockPos, h.PreviewBlock)) return e;
  }
  dropWriteBlockIfAt(id, h.BlockOffset);
  for (const RowBlockPtr& c : *chunks) {
    if (Error e = MarkAsDelBlock(c)) return e;
  }
  return after;
}

}  // namespace vel::engine
