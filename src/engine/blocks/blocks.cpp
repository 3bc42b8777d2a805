#include "engine/blocks/blocks.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/endian.h"
#include "common/errors.h"
#include "common/logger.h"
#include "engine/blocks/chain_directory_file.h"
#include "engine/file/info_block.h"

namespace vel::engine {

using errs::BaseBlockDataCorrupt;

Error BrokenChainError(int64_t id) { return Error::Text("broken block chain on id:" + std::to_string(id)); }

Error SeriesNotFoundError(int64_t id) { return Error::Text("series id '" + std::to_string(id) + "' not found"); }

// --- block guards -----------------------------------------------------------

namespace {

struct HeldBlock {
  const RowBlockT* b;
  bool exclusive;
};

// The blocks this thread holds through guards, a handful at most: the
// first few in a plain array, which a thread reaches without the set-up a
// thread-local object with a destructor needs on every use, any more after
// them in a list.
constexpr size_t kHeldInline = 8;
struct HeldList {
  HeldBlock inl[kHeldInline];
  size_t n;     // entries of inl in use
  size_t more;  // entries of tMore in use
};
thread_local HeldList tHeld;
thread_local std::vector<HeldBlock> tMore;

HeldBlock* FindHeld(const RowBlockT* b) {
  if (tHeld.more > 0) {
    for (auto it = tMore.rbegin(); it != tMore.rend(); ++it)
      if (it->b == b) return &*it;
  }
  for (size_t i = tHeld.n; i > 0; --i)
    if (tHeld.inl[i - 1].b == b) return &tHeld.inl[i - 1];
  return nullptr;
}

void PushHeld(const RowBlockT* b, bool exclusive) {
  if (tHeld.n < kHeldInline && tHeld.more == 0) {
    tHeld.inl[tHeld.n++] = HeldBlock{b, exclusive};
    return;
  }
  tMore.push_back(HeldBlock{b, exclusive});
  tHeld.more = tMore.size();
}

void DropHeld(const RowBlockT* b) {
  if (tHeld.more > 0) {
    for (auto it = tMore.end(); it != tMore.begin();) {
      --it;
      if (it->b == b) {
        tMore.erase(it);
        tHeld.more = tMore.size();
        return;
      }
    }
  }
  for (size_t i = tHeld.n; i > 0; --i) {
    if (tHeld.inl[i - 1].b != b) continue;
    for (size_t j = i; j < tHeld.n; ++j) tHeld.inl[j - 1] = tHeld.inl[j];
    --tHeld.n;
    return;
  }
}

}  // namespace

// Not taken when this thread holds b already, which the analysis cannot follow.
BlockGuard::BlockGuard(const RowBlockT& b) VEL_NO_THREAD_SAFETY_ANALYSIS : b_(&b), owned_(false) {
  if (const HeldBlock* h = FindHeld(&b)) {
    if (!h->exclusive) {
      VLOG_ERROR("block lock taken exclusively under its own shared hold");
      std::abort();
    }
    return;
  }
  b.Mu.lock();
  PushHeld(&b, true);
  ++BriefBlockHold::tGuarded;
  owned_ = true;
}

BlockGuard::BlockGuard(const RowBlockT& b, std::try_to_lock_t) VEL_NO_THREAD_SAFETY_ANALYSIS : b_(&b), owned_(false) {
  if (const HeldBlock* h = FindHeld(&b)) {
    held_ = h->exclusive;
    return;
  }
  if (!b.Mu.try_lock()) {
    held_ = false;
    return;
  }
  PushHeld(&b, true);
  ++BriefBlockHold::tGuarded;
  owned_ = true;
}

BlockGuard::~BlockGuard() VEL_NO_THREAD_SAFETY_ANALYSIS {
  if (!owned_) return;
  DropHeld(b_);
  --BriefBlockHold::tGuarded;
  b_->Mu.unlock();
}

// Kept by the guards beside their list: a brief hold goes direct when it is
// 0, for no guard can be asked for while the hold lasts.
constinit thread_local size_t BriefBlockHold::tGuarded = 0;

constinit thread_local char BlockFileMutex::tSelf = 0;

// As BlockGuard: not taken when held already.
BlockReadGuard::BlockReadGuard(const RowBlockT& b) VEL_NO_THREAD_SAFETY_ANALYSIS : b_(&b), owned_(false) {
  if (FindHeld(&b)) return;
  b.Mu.lock_shared();
  PushHeld(&b, false);
  ++BriefBlockHold::tGuarded;
  owned_ = true;
}

BlockReadGuard::~BlockReadGuard() VEL_NO_THREAD_SAFETY_ANALYSIS {
  if (!owned_) return;
  DropHeld(b_);
  --BriefBlockHold::tGuarded;
  b_->Mu.unlock_shared();
}

bool HeldExclusively(const RowBlockT& b) {
  const HeldBlock* h = FindHeld(&b);
  return h && h->exclusive;
}

// --- pools --------------------------------------------------------------------

namespace {
constexpr size_t kSpareMax = 16;
}

void BufferPool::SetSize(size_t size) {
  LockGuard lk(mu_);
  if (size != size_) spare_.clear();
  size_ = size;
}

BufferPool::Lease BufferPool::Take() {
  size_t size;
  {
    LockGuard lk(mu_);
    if (!spare_.empty()) {
      std::vector<uint8_t> b = std::move(spare_.back());
      spare_.pop_back();
      return Lease(this, std::move(b));
    }
    size = size_;
  }
  return Lease(this, std::vector<uint8_t>(size));
}

void BufferPool::Give(std::vector<uint8_t> buf) {
  LockGuard lk(mu_);
  if (buf.size() == size_ && spare_.size() < kSpareMax) spare_.push_back(std::move(buf));
}

void RowBlockPool::SetSize(int64_t dataSize) {
  LockGuard lk(mu_);
  if (dataSize != dataSize_) spare_.clear();
  dataSize_ = dataSize;
}

RowBlockPtr RowBlockPool::Take() {
  int64_t n;
  {
    LockGuard lk(mu_);
    if (!spare_.empty()) {
      RowBlockPtr b = std::move(spare_.back());
      spare_.pop_back();
      return b;
    }
    n = dataSize_;
  }
  return RowBlockT::NewWriteBlock(0, ClassRows, n);
}

void RowBlockPool::Give(RowBlockPtr b) {
  if (!b || b.use_count() != 1) return;
  LockGuard lk(mu_);
  if (static_cast<int64_t>(b->Rows.size()) == dataSize_ && spare_.size() < kSpareMax) spare_.push_back(std::move(b));
}

// --- block file -------------------------------------------------------------

Error BlocksT::DbFile::Init(const BaseInterface& bi) { return f ? f->Init(bi) : Error(errs::BaseNotOpened); }

Result<int64_t> BlocksT::DbFile::Seek(int64_t off, int origin) {
  if (!f) return errs::BaseNotOpened;
  return f->Seek(off, origin);
}

IoResult BlocksT::DbFile::ReadAt(std::span<uint8_t> p, int64_t off) {
  if (!f) return IoResult{0, errs::BaseNotOpened};
  return f->ReadAt(p, off);
}

IoResult BlocksT::DbFile::WriteAt(std::span<const uint8_t> p, int64_t off) {
  if (!f) return IoResult{0, errs::BaseNotOpened};
  // Every write of a block holding rows or a value passes here: a series'
  // first such block waits for its index to be saved, so that a kill never
  // leaves it off the chains the quick check follows.
  MapIndexBlockT* m = index.load(std::memory_order_acquire);
  if (m && p.size() > static_cast<size_t>(kHeaderSize)) {
    BlockHeaderView h;
    LoadHeaderFields(p.data(), h);
    if (h.Offset != 0 && h.Delete == 0) {
      if (Error e = m->SaveIfUnsaved(h.Id)) VLOG_ERROR("block index save:", e.Text());
    }
  }
  IoResult r = f->WriteAt(p, off);
  if (r.n > 0) unsynced_.store(true, std::memory_order_release);
  return r;
}

Error BlocksT::DbFile::Sync() {
  const bool freed = freedUnsynced_.exchange(false, std::memory_order_acq_rel);
  const bool written = unsynced_.exchange(false, std::memory_order_acq_rel);
  if (!f || (!written && !(journal_ && journal_->Unsealed()))) return {};
  Error e = f->Sync();
  // Records of new series appended to ".bmi" name these blocks.
  if (MapIndexBlockT* m = index.load(std::memory_order_acquire); m && !e) e = m->SyncAppended();
  if (e) {
    unsynced_.store(true, std::memory_order_release);
    if (freed) freedUnsynced_.store(true, std::memory_order_release);
  }
  return e;
}

Result<int64_t> BlocksT::DbFile::Stat() {
  if (!f) return errs::BaseNotOpened;
  return f->Stat();
}

Error BlocksT::DbFile::Truncate(int64_t size) {
  if (!f) return errs::BaseNotOpened;
  Error e = f->Truncate(size);
  unsynced_.store(true, std::memory_order_release);
  return e;
}

Error BlocksT::DbFile::Close() {
  Error e = f ? f->Close() : Error();
  journal_ = nullptr;
  return e;
}

// --- store ------------------------------------------------------------------

BlocksT::BlocksT(BlocksOptions opt)
    : mapIndex(std::make_shared<MapIndexBlockT>()),
      mapIndexCache(std::max<int64_t>(opt.indexCacheSize, 0)),
      CacheBlock(opt.readCacheSize,
                 [this](std::span<const uint8_t> bytes, int64_t off) { return dbFS.WriteAt(bytes, off).err; }),
      opt_(std::move(opt)) {
  mapIndexCache.SkipUse.store(!opt_.useIndexCache, std::memory_order_relaxed);
  SetBlockSize(kDefaultDataSize);
}

BlocksT::~BlocksT() { CacheBlock.SetWriter({}); }

void BlocksT::SetBlockSize(int64_t rows) {
  BlockDataSize = rows;
  BlockSize = rows >= 1 && rows <= kMaxDataSize ? BlockSizeOf(rows) : 0;
  poolRowBlock.SetSize(BlockSize > 0 ? rows : 0);
  poolBytesFullBlock.SetSize(static_cast<size_t>(BlockSize));
}

Error BlocksT::Open(BaseRef& base, SeriesSource& series) {
  const auto started = std::chrono::steady_clock::now();
  refBase = &base;
  mapSeries = &series;
  stem_ = base.Stem();
  {
    LockGuard lk(allocMu_);
    endKnown_ = false;
    limitWarned_ = false;
  }

  if (Error e = DeleteBlocks.Open(stem_)) return e;

  BaseInterface bi;
  bi.BlockSize = BlockSize;
  bi.Path = base.Path();
  bi.Name = base.Name();
  bi.FsType = base.FsType();
  bi.Size = SizeLimit();
  // A block file in memory goes with the process: nothing to journal.
  if (bi.FsType != "mem_fs") bi.Journal = stem_;
  Result<std::shared_ptr<FS>> fs = opt_.openFs ? opt_.openFs(bi) : bi.OpenFile();
  if (!fs) {
    dbFS.f = bi.Fs;
    closeOpened();
    return fs.error();
  }
  dbFS.f = *fs;
  dbFS.SetJournal(dynamic_cast<JournalFs*>(bi.Fs.get()));

  if (Error e = openChecked(base, series)) {
    closeOpened();
    return e;
  }
  if (logger::DebugLevel.load(std::memory_order_relaxed) >= 2) {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    VLOG_INFO("base " + stem_ + " opened", "series cached", seriesCached_, "opening time:", took.count(),
              "sec");
  }
  return {};
}

Error BlocksT::openChecked(BaseRef& base, SeriesSource& series) {
  InfoFields& info = base.Info();
  if (Error e = GetInfoBlock(*dbFS.f, BlockDataSize, info)) return e;
  if (info.BlockDataSize != BlockDataSize) return errs::BaseUnknownFormat;

  auto header = [this](int64_t off, int64_t id) { return GetBlockInfoByOffset(off, id, BlockAccess::Writer); };
  search_.emplace(header, &mapIndexCache, BlockSize);
  IndexMaint::Deps deps;
  deps.map = mapIndex.get();
  deps.header = header;
  deps.peek = [this](int64_t off, int64_t id, const RowBlockT* held) { return PeekHeader(off, id, held); };
  deps.dataSize = BlockDataSize;
  deps.system = SystemSeriesSlot{dbFS.f.get(), &info.SystemSeriesOffset};
  deps.dropWriteBlock = [this](int64_t id) { return operateBlocks.Delete(id); };
  deps.seriesOf = [this](int64_t id) { return mapSeries ? mapSeries->Series(id) : nullptr; };
  maint_.emplace(std::move(deps));

  if (Error e = mapIndex->Open(stem_)) return Error::Join({e, errs::BaseIndexCorrupted});
  // The blocks a saved index names must be on the disk before it is.
  mapIndex->SetBeforeSave([this] { return dbFS.Sync(); });
  dbFS.index.store(mapIndex.get(), std::memory_order_release);

  // The info block and the index must agree on the system series' first block.
  BlockIndexPtr sys = mapIndex->Load(SeriesInfoId);
  if (info.SystemSeriesOffset != 0) {
    if (!sys) {
      info.SystemSeriesOffset = 0;
    } else if (const int64_t s = sys->GetS(); s != -1 && s != info.SystemSeriesOffset) {
      return errs::BaseIndexCorrupted;
    }
  } else if (sys) {
    // -1 is "none", which the info block already says with 0.
    if (const int64_t s = sys->GetS(); s != -1 && UpdateSystemSeriesOffset(*dbFS.f, s, info.SystemSeriesOffset))
      return errs::BaseIndexCorrupted;
  }

  // Blocks beyond the info block and the freed ones, but no index at all:
  // the index was lost, and opening would start every series afresh.
  if (mapIndex->Len() == 0 && !sys) {
    Result<int64_t> st = dbFS.Stat();
    if (!st) return st.error();
    const __int128 known = static_cast<__int128>(BlockSize) * (DeleteBlocks.Len() + 1);
    if (*st > known) return errs::BaseIndexCorrupted;
  }

  if (info.Version == 2 && sys && Hooks.ConvertSystemSeries) {
    if (Error e = Hooks.ConvertSystemSeries(*this)) return e;
  }
  if (Error e = series.Open(stem_, *mapIndex)) return e;

  for (int64_t id : series.Ids()) {
    if (id == SeriesInfoId) continue;
    BlockIndexPtr idx = mapIndex->Load(id);
    if (!idx) continue;
    idx->SetLinkSeries(series.Series(id));
    if (info.Version < 3 && series.ClassOf(id) == ClassBlob && Hooks.ConvertSeries) {
      if (Error e = Hooks.ConvertSeries(*this, id)) return e;
    }
  }
  if (BlockIndexPtr s = mapIndex->Load(SeriesInfoId)) s->SetLinkSeries(series.Series(SeriesInfoId));

  if (info.Version < 3) {
    if (Error e = UpdateVersion(*dbFS.f, kFormatVersion)) return e;
    info.Version = kFormatVersion;
  }
  return loadWriteBlocks();
}

Error BlocksT::loadWriteBlocks() {
  const std::vector<BlockIndexPtr> all = mapIndex->GetAllSorted();
  operateBlocks.Init(mapIndex->Len());
  std::vector<RowBlockPtr> unrecorded;
  for (const BlockIndexPtr& idx : all) {
    if (!mapSeries->Known(idx->Id())) {
      if (RowBlockPtr b = unrecordedBlock(*idx)) unrecorded.push_back(std::move(b));
      if (Error e = mapIndex->Delete(idx->Id())) return e;
      continue;
    }
    ++seriesCached_;
    dropLeftSubIndexes(*idx);
    if (Error e = loadWriteBlock(idx)) return e;
  }
  freeUnrecorded(unrecorded);
  const LoadedDirectory hints = LoadChainDirectory(stem_, directory_, [this](int64_t id) {
    return mapSeries->Known(id) && mapSeries->ClassOf(id) == ClassRows && mapIndex->Load(id) != nullptr;
  });
  directorySaved_.reset();
  if (hints.whole) directorySaved_ = directory_.Changes();
  return {};
}

void BlocksT::dropLeftSubIndexes(BlockIndexT& idx) {
  const BlockIndexFields f = idx.Snapshot();
  if (f.subIndex.size() < 2) return;
  const int64_t id = idx.Id();
  std::vector<BlockSubIndexT> kept;
  for (size_t i = 0; i < f.subIndex.size(); ++i) {
    const BlockSubIndexT& s = f.subIndex[i];
    // The last may span nothing: the empty write block alone.
    bool left = i + 1 < f.subIndex.size() && s.Min > s.Max;
    for (int64_t off : {s.S, s.E}) {
      if (left || off == f.S || off == f.E) continue;
      Result<BlockHeaderView> h = PeekHeader(off, id);
      left = h && (h->Id != id || h->Delete != 0);
    }
    if (!left) kept.push_back(s);
  }
  if (kept.size() == f.subIndex.size() || kept.empty()) return;
  VLOG_WARNING("series", id, "index:", f.subIndex.size() - kept.size(),
               "sub-indexes over removed blocks dropped");
  idx.SetSubIndex(std::move(kept));
}

RowBlockPtr BlocksT::unrecordedBlock(const BlockIndexT& idx) {
  const BlockIndexFields f = idx.Snapshot();
  // A chain holding rows stays for a full repair to find its series again.
  if (f.Count != 1 || f.RowCount != 0 || f.S != f.E || f.E < BlockSize || f.E % BlockSize != 0) return nullptr;
  Result<RowBlockPtr> b = GetBlockInfoByOffset(f.E, idx.Id());
  if (!b) {
    VLOG_ERROR(b.error().Text());
    return nullptr;
  }
  BlockReadGuard g(**b);
  if ((*b)->Id != idx.Id() || (*b)->Delete != 0 || (*b)->Offset != 0 || (*b)->NextBlock != -1) return nullptr;
  // A series whose chain was started just before a kill, before its record
  // was written: its only block, still empty, is nobody's.
  return *b;
}

void BlocksT::freeUnrecorded(const std::vector<RowBlockPtr>& blocks) {
  if (blocks.empty()) return;
  // Handed out again while ".bmi" still names it as that series' first, the
  // block would be another chain's there after a kill, and the quick check
  // would refuse the base.
  if (Error e = mapIndex->Save()) {
    VLOG_ERROR("block index save:", e.Text());
    return;
  }
  for (const RowBlockPtr& b : blocks) {
    if (Error e = MarkAsDelBlock(b)) VLOG_ERROR(e.Text());
  }
}

namespace {

// Rows in strict time order from the header's Min to its Max. The format
// has no checksum: rows out of order are how damage shows, and a walk over
// them would skip rows or end short, so no reader or writer takes them.
bool RowsWhole(const RowBlockT& b) {
  const int64_t n = b.Offset;
  if (n <= 0) return true;
  if (static_cast<size_t>(n) > b.Rows.size()) return false;
  const RowT* r = b.Rows.data();
  if (r[0].Time != b.Min || r[n - 1].Time != b.Max) return false;
  for (int64_t i = 1; i < n; ++i) {
    if (r[i].Time <= r[i - 1].Time) return false;
  }
  return true;
}

}  // namespace

Error BlocksT::loadWriteBlock(const BlockIndexPtr& idx) {
  const int64_t id = idx->Id();
  const int64_t e = idx->GetE();
  if (e == -1) return {};
  if (e < BlockSize || e % BlockSize != 0) return ErrInvalidOffset;

  BufferPool::Lease lease = poolBytesFullBlock.Take();
  const std::span<uint8_t> buf = lease.span();
  if (IoResult r = dbFS.ReadAt(buf, e); r.err) return r.err;
  auto b = std::make_shared<RowBlockT>();
  const Error undecodable = FillBlockInfo(*b, buf, BlockDataSize);
  if (b->Id != id || (b->Class == ClassRows && b->NextBlock != -1)) return BrokenChainError(id);
  if (undecodable) return undecodable;
  if (b->Delete != 0) return BaseBlockDataCorrupt;
  b->BlockOffset = e;
  operateBlocks.Store(id, b);

  if (b->Class == ClassRows) {
    if (Error err = b->blockDataFromCache(buf.subspan(kHeaderSize))) return err;
    // Its rows are served from memory from now on, unchecked.
    if (!RowsWhole(*b)) return BaseBlockDataCorrupt;
    // Reads stop at the index's bounds: bounds inside the rows of the
    // chain's ends would hide rows in silence. (Wider bounds hide nothing,
    // and a power loss may leave them: rows the index counted whose block
    // write was lost.)
    if (b->Offset > 0 && idx->GetMax() < b->Max) return errs::BaseIndexCorrupted;
    if (b->Offset > 0 && idx->GetS() == e && idx->GetMin() > b->Min) return errs::BaseIndexCorrupted;
    if (const int64_t s = idx->GetS(); s != e && idx->Snapshot().RowCount > 0) {
      Result<BlockHeaderView> first = PeekHeader(s, id);
      if (first && first->Id == id && first->Delete == 0 && first->Offset > 0 && idx->GetMin() > first->Min)
        return errs::BaseIndexCorrupted;
    }
    return {};
  }
  b->IsFull = b->Offset == 0;
  if (b->Class != ClassBlob || b->Offset == 0) return {};

  // A blob value at E: the write block is the empty block after it, or a
  // new one when the chain ends with the value itself (its bytes must stay).
  Result<RowBlockPtr> last = walkToEnd(b, id);
  if (!last) return last.error();
  const RowBlockPtr l = *last;
  if (l == b) return rollBlobOver(b, id, true);
  bool empty;
  {
    BlockReadGuard g(*l);
    empty = l->Offset == 0;
    b->CopyFrom(*l);
  }
  b->Blob.clear();
  b->IsFull = false;
  // The table's block stands for that offset from now on.
  invalidateCached(b->BlockOffset);
  if (!empty) return rollBlobOver(b, id, true);
  const int64_t prev = b->PreviewBlock;
  resetAsWriteBlock(*b, b->BlockOffset);
  b->PreviewBlock = prev;
  return {};
}

void BlocksT::closeOpened() {
  if (Error e = DeleteBlocks.Close()) VLOG_ERROR(e.Text());
  // Dropped without a save: a failed open must not rewrite the index.
  maint_.reset();
  search_.reset();
  dbFS.index.store(nullptr, std::memory_order_release);
  mapIndex = std::make_shared<MapIndexBlockT>();
  CacheBlock.SetWriter({});
  if (Error e = dbFS.Close()) VLOG_ERROR(e.Text());
  dbFS.f.reset();
}

Error BlocksT::Close() {
  SetClose(true);
  Error first;
  auto keep = [&first](Error e, bool log) {
    if (!e) return;
    if (log) VLOG_ERROR(e.Text());
    if (!first) first = std::move(e);
  };
  if (closedFiles_) {
    // A close before wrote everything back; only the freed-block list failed.
    keep(DeleteBlocks.Close(), true);
    return first;
  }
  keep(CacheBlock.WriteBackAll(), false);  // logged by the cache
  keep(Flush(), false);  // logged by the write-backs
  // Before the index and the freed-block list are saved, and before the
  // close reports success: they name these blocks.
  if (!first) keep(dbFS.Sync(), true);
  if (!first) keep(mapIndex->Close(), true);
  // Whatever is not on the disk stays held (cache, write blocks, files),
  // so that a later close can write it back.
  if (first) return first;
  // Only an earlier eviction can fail here; what it lost is gone, but the
  // next open must check the base.
  if (Error e = CacheBlock.Flush()) {
    VLOG_ERROR("an earlier write-back of a cached block failed:", e.Text());
    keepMarker_ = true;
  }
  CacheBlock.SetWriter({});
  // Only a close that wrote everything back leaves the next open its hints;
  // a file that already holds them is left as it is.
  if (!stem_.empty() &&
             (directorySaved_ != directory_.Changes() ||
              ::access(ChainDirectoryPath(stem_).c_str(), F_OK) != 0)) {
    if (Error e = SaveChainDirectory(stem_, directory_)) VLOG_WARNING("chain directory not saved:", e.Text());
  }
  dbFS.index.store(nullptr, std::memory_order_release);
  keep(dbFS.Close(), true);
  closedFiles_ = true;
  keep(DeleteBlocks.Close(), true);
  return first;
}

// --- reads ------------------------------------------------------------------

namespace {

RowBlockPtr CopyOf(const RowBlockT& b) {
  if (FindHeld(&b)) {
    auto copy = std::make_shared<RowBlockT>();
    copy->CopyFrom(b);
    return copy;
  }
  return b.Snapshot();
}

}  // namespace

RowBlockPtr BlocksT::writeBlockAt(int64_t off, int64_t id, BlockAccess a) {
  RowBlockPtr wb = operateBlocks.Load(id);
  if (!wb) return nullptr;
  {
    BlockReadGuard g(*wb);
    if (wb->BlockOffset != off) return nullptr;
  }
  if (a == BlockAccess::Writer) return wb;
  // A roll-over may move the block on between the test and the copy.
  RowBlockPtr copy = CopyOf(*wb);
  return copy->BlockOffset == off ? copy : nullptr;
}

Result<RowBlockPtr> BlocksT::GetBlockInfoByOffset(int64_t off, int64_t id, BlockAccess a) {
  if (BlockSize <= 0 || off < BlockSize || off % BlockSize != 0) return ErrInvalidOffset;
  if (RowBlockPtr wb = writeBlockAt(off, id, a)) return wb;
  if (CacheHit hit = CacheBlock.Get(off)) {
    BlockReadGuard g(*hit.block);
    if (hit.block->Delete == 0) return hit.block;
  }
  return readBlockInfoByOffset(off);
}

Result<BlockHeaderView> BlocksT::PeekHeader(int64_t off, int64_t id, const RowBlockT* held) {
  std::array<uint8_t, kHeaderSize> hdr;
  bool fromFile = false;
  return PeekBlock(off, id, held, hdr, fromFile);
}

Result<BlockHeaderView> BlocksT::PeekBlock(int64_t off, int64_t id, const RowBlockT* held, std::span<uint8_t> whole,
                                           bool& fromFile) {
  fromFile = false;
  if (BlockSize <= 0 || off < BlockSize || off % BlockSize != 0) return ErrInvalidOffset;
  if (whole.size() < static_cast<size_t>(kHeaderSize)) return errs::CoreInvalidDataPointer;
  if (RowBlockPtr wb = writeBlockAt(off, id, BlockAccess::Writer)) return ViewHeader(*wb, held);
  if (CacheHit hit = CacheBlock.Get(off)) {
    BlockHeaderView h = ViewHeader(*hit.block, held);
    if (h.Delete == 0) return h;
  }
  // The whole block when the buffer takes it, else the header alone.
  const size_t n = whole.size() >= static_cast<size_t>(BlockSize) ? static_cast<size_t>(BlockSize) : kHeaderSize;
  IoResult r;
  {
    LockGuard lk(storeMu_);
    r = dbFS.ReadAt(whole.first(n), off);
  }
  if (r.err) return r.err;
  BlockHeaderView h;
  LoadHeaderFields(whole.data(), h);
  h.BlockOffset = off;
  if (h.Class == ClassRows && (h.Offset < 0 || h.Offset > BlockDataSize)) return BaseBlockDataCorrupt;
  fromFile = n == static_cast<size_t>(BlockSize);
  return h;
}

Result<RowBlockPtr> BlocksT::AdoptBlock(int64_t off, int64_t id, std::span<const uint8_t> whole) {
  // Anything but a plain rows block inside the chain goes the usual way.
  if (!dbFS.blockDBMutex.HeldByThisThread() || whole.size() < static_cast<size_t>(BlockSize) || off < BlockSize ||
      off % BlockSize != 0 || writeBlockAt(off, id, BlockAccess::Writer) || CacheBlock.Get(off))
    return GetBlockFullData(off, id);
  auto b = std::make_shared<RowBlockT>();
  if (FillBlockInfo(*b, whole, BlockDataSize) || b->Class != ClassRows || b->Id != id || b->Delete != 0 ||
      b->NextBlock == -1)
    return GetBlockFullData(off, id);
  b->BlockOffset = off;
  if (Error e = b->blockDataFromCache(whole.subspan(kHeaderSize))) return e;
  if (!RowsWhole(*b)) return BaseBlockDataCorrupt;
  return CacheBlock.Insert(CacheT::GetNewCacheBlockT(std::move(b)), off);
}

Result<RowBlockPtr> BlocksT::readBlockInfoByOffset(int64_t off) {
  // A reader without the block-file lock may read a block a chain
  // operation is changing: its copy is cached only when no chain operation
  // ran meanwhile.
  const bool writer = dbFS.blockDBMutex.HeldByThisThread();
  const uint64_t epoch = dbFS.blockDBMutex.Epoch();
  std::array<uint8_t, kHeaderSize> hdr;
  IoResult r;
  {
    LockGuard lk(storeMu_);
    r = dbFS.ReadAt(hdr, off);
  }
  if (r.err) return r.err;
  auto b = std::make_shared<RowBlockT>();
  if (Error e = FillBlockInfo(*b, hdr, BlockDataSize)) return e;
  b->BlockOffset = off;
  b->IsFull = false;
  // Outside the store lock: an insert may write an evicted block back. A
  // block another thread cached since the miss wins: it may hold changes
  // the file does not have yet.
  if (writer) return CacheBlock.Insert(CacheT::GetNewCacheBlockT(std::move(b)), off);
  auto quiet = [this, epoch] { return epoch % 2 == 0 && dbFS.blockDBMutex.Epoch() == epoch; };
  return CacheBlock.Insert(CacheT::GetNewCacheBlockT(std::move(b)), off, quiet);
}

namespace {

// Whether the header in the file at hdr still describes the live block of
// class cls that b holds: the same series, row count (blob: chunk) and
// oldest time. Its links may have moved on since.
bool DescribedBy(const uint8_t* hdr, const RowBlockT& b, uint8_t cls) {
  BlockHeaderView h;
  LoadHeaderFields(hdr, h);
  return h.Id == b.Id && h.Delete == 0 && h.Class == cls && h.Offset == b.Offset && h.Min == b.Min;
}

}  // namespace

Error BlocksT::GetBlockData(const RowBlockPtr& b) {
  if (!b) return errs::CoreInvalidDataPointer;
  int64_t id, next, off;
  uint8_t cls, del;
  {
    BlockReadGuard g(*b);
    id = b->Id;
    next = b->NextBlock;
    off = b->BlockOffset;
    cls = b->Class;
    del = b->Delete;
  }
  if (del != 0) return BaseBlockDataCorrupt;

  if (cls == ClassRows) {
    if (next == -1) {
      RowBlockPtr wb = operateBlocks.Load(id);
      if (!wb) return errs::DataNextDataIndex;
      if (wb == b) return {};
      // The copy is taken before b is locked: no thread waits for a write
      // block while it holds another block.
      RowBlockPtr copy = CopyOf(*wb);
      if (copy->BlockOffset == off && copy->Id == id) {
        BlockGuard g(*b);
        b->Rows.swap(copy->Rows);
        b->Offset = copy->Offset;
        b->Min = copy->Min;
        b->Max = copy->Max;
        b->IsFull = true;
        return {};
      }
      // Not at the write block's offset: the rows are those in the file.
    }
    BlockGuard g(*b);
    if (b->IsFull && !b->Rows.empty() && b->Rows[0].Time == b->Min) return {};
    const int64_t bytes = b->DataBytes();
    if (bytes < 0 || bytes > BlockSize - kHeaderSize) return BaseBlockDataCorrupt;
    if (b->Rows.size() < static_cast<size_t>(b->Size)) b->Rows.resize(static_cast<size_t>(b->Size));
    // The header comes with the rows, in one read: a reader without the
    // block-file lock may hold a header from before the block was freed
    // and taken again, and the rows must be those that header describes.
    BufferPool::Lease lease = poolBytesFullBlock.Take();
    const std::span<uint8_t> buf = lease.span().first(static_cast<size_t>(kHeaderSize + bytes));
    IoResult r;
    {
      LockGuard lk(storeMu_);
      r = dbFS.ReadAt(buf, b->BlockOffset);
    }
    if (r.err) {
      b->IsFull = false;
      return r.err;
    }
    if (!DescribedBy(buf.data(), *b, ClassRows)) {
      b->IsFull = false;
      return BaseBlockDataCorrupt;
    }
    // Packed as in the file; only the times need their byte order.
    std::memcpy(b->Rows.data(), buf.data() + kHeaderSize, static_cast<size_t>(bytes));
    for (int64_t i = 0; i < b->Offset; ++i) {
      RowT& row = b->Rows[static_cast<size_t>(i)];
      row.Time = static_cast<int64_t>(LoadBE64(reinterpret_cast<const uint8_t*>(&row)));
    }
    if (!RowsWhole(*b)) {
      b->IsFull = false;
      return BaseBlockDataCorrupt;
    }
    b->IsFull = true;
    return {};
  }

  if (cls == ClassBlob) {
    BlockGuard g(*b);
    if (b->IsFull) return {};
    const int64_t bytes = b->DataBytes();
    if (bytes < 0 || bytes > BlockSize - kHeaderSize) return BaseBlockDataCorrupt;
    // With its header, as for rows.
    std::vector<uint8_t> blob(static_cast<size_t>(kHeaderSize + bytes));
    IoResult r;
    {
      LockGuard lk(storeMu_);
      r = dbFS.ReadAt(blob, b->BlockOffset);
    }
    if (r.err) return r.err;
    if (!DescribedBy(blob.data(), *b, ClassBlob)) return BaseBlockDataCorrupt;
    blob.erase(blob.begin(), blob.begin() + kHeaderSize);
    b->Blob.swap(blob);
    b->IsFull = true;
  }
  return {};
}

Result<RowBlockPtr> BlocksT::GetBlockFullData(int64_t off, int64_t id, BlockAccess a) {
  if (RowBlockPtr wb = writeBlockAt(off, id, a)) return wb;  // rows in memory
  Result<RowBlockPtr> b = GetBlockInfoByOffset(off, id, a);
  if (!b) return b;
  if (Error e = GetBlockData(*b)) return e;
  return b;
}

Result<int64_t> BlocksT::GetIndexBlockByTime(int64_t id, int64_t t, const Deadline& ctx, const RowBlockT* held) {
  if (!search_) return errs::BaseNotOpened;
  const BlockIndexPtr idx = mapIndex->Load(id);
  return search_->GetIndexBlockByTime(idx.get(), t, ctx, held);
}

Result<BlockSearch::Start> BlocksT::IndexWalkStart(int64_t id, int64_t t, const RowBlockT* held) {
  if (!search_) return errs::BaseNotOpened;
  const BlockIndexPtr idx = mapIndex->Load(id);
  return search_->WalkStart(idx.get(), t, held);
}

// --- writes -----------------------------------------------------------------

Error BlocksT::WriteBlockInfo(const RowBlockPtr& b) {
  std::array<uint8_t, kHeaderSize> hdr;
  int64_t off;
  {
    BlockReadGuard g(*b);
    off = b->BlockOffset;
    b->blockInfoToCache(hdr);
  }
  if (off <= 0) return errs::CoreInvalidDataPointer;
  return dbFS.WriteAt(hdr, off).err;
}

Error BlocksT::WriteBlockPreview(const RowBlockPtr& b, int64_t off) {
  int64_t prev, id;
  {
    BlockReadGuard g(*b);
    prev = b->PreviewBlock;
    id = b->Id;
  }
  if (prev == 0 || prev == -1) return errs::CoreInvalidDataPointer;
  return patchField(prev, id, kNextBlockPos, off);
}

Error BlocksT::Flush() {
  Error first;
  for (const RowBlockPtr& wb : operateBlocks.GetAll()) {
    int64_t off;
    {
      BlockReadGuard g(*wb);
      off = wb->BlockOffset;
    }
    if (off <= 0) continue;
    if (Error e = WriteIncompleteBlock(wb); e && !first) first = e;
  }
  return first;
}

void BlocksT::setInMemory(int64_t off, int64_t id, int64_t pos, int64_t value) {
  auto apply = [pos, value](RowBlockT& b) {
    if (pos == kPreviewBlockPos) b.PreviewBlock = value;
    else if (pos == kNextBlockPos) b.NextBlock = value;
    else if (pos == kMaxPos) b.Max = value;
  };
  if (CacheHit hit = CacheBlock.Get(off)) {
    BlockGuard g(*hit.block);
    apply(*hit.block);
  }
  if (RowBlockPtr wb = operateBlocks.Load(id)) {
    BlockGuard g(*wb);
    if (wb->BlockOffset == off) apply(*wb);
  }
}

Error BlocksT::patchField(int64_t off, int64_t id, int64_t pos, int64_t value) {
  if (off <= 0) return errs::CoreInvalidDataPointer;
  setInMemory(off, id, pos, value);
  // An index-cache entry names the next link (and a blob chunk's Max).
  if (pos != kPreviewBlockPos) mapIndexCache.Remove(off);
  if (!dbFS.f) return errs::BaseNotOpened;
  return WriteField64(*dbFS.f, off + pos, value);
}

Error BlocksT::PatchLink(int64_t off, int64_t id, int64_t pos, int64_t value) {
  if (BlockSize <= 0 || off < BlockSize || off % BlockSize != 0) return ErrInvalidOffset;
  if (pos != kPreviewBlockPos && pos != kNextBlockPos) return errs::CoreInvalidDataPointer;
  // A damaged link must not grow the file by a patch past its end.
  if (off >= nextAppend_.load(std::memory_order_relaxed)) {
    Result<int64_t> st = dbFS.Stat();
    if (!st) return st.error();
    if (off + BlockSize > std::max(*st, nextAppend_.load(std::memory_order_relaxed))) return ErrInvalidOffset;
  }
  return patchField(off, id, pos, value);
}

void BlocksT::invalidateCached(int64_t off, const RowBlockT* keep) {
  if (CacheHit hit = CacheBlock.Get(off); hit && hit.block.get() != keep) hit.holder->Free();
}

Result<int64_t> BlocksT::walkBound() {
  Result<int64_t> st = dbFS.Stat();
  if (!st) return st.error();
  return std::max(*st, nextAppend_.load(std::memory_order_relaxed)) / std::max<int64_t>(BlockSize, 1) + 1;
}

Result<RowBlockPtr> BlocksT::walkToEnd(RowBlockPtr from, int64_t id) {
  Result<int64_t> bound = walkBound();
  if (!bound) return bound.error();
  RowBlockPtr cur = std::move(from);
  for (int64_t steps = 0;; ++steps) {
    int64_t next;
    {
      BlockReadGuard g(*cur);
      next = cur->NextBlock;
    }
    if (next == -1) return cur;
    if (steps >= *bound) return BaseBlockDataCorrupt;  // a cycle
    Result<RowBlockPtr> r = GetBlockInfoByOffset(next, id);
    if (!r) return r.error();
    {
      BlockReadGuard g(**r);
      if ((*r)->Id != id || (*r)->Delete != 0) return BaseBlockDataCorrupt;
    }
    cur = std::move(*r);
  }
}

Result<std::vector<RowBlockPtr>> BlocksT::valueChunks(const RowBlockPtr& first, int64_t& after) {
  int64_t id, n;
  {
    BlockReadGuard g(*first);
    id = first->Id;
    n = std::max<int64_t>(1, BlobChunkCount(BlobStoredLength(first->Offset), ChunkCapacity(BlockDataSize)));
    if (first->Offset != 0 && BlobChunkNumber(first->Offset) != 1) return BaseBlockDataCorrupt;
    after = first->NextBlock;
  }
  Result<int64_t> bound = walkBound();
  if (!bound) return bound.error();
  if (n > *bound) return BaseBlockDataCorrupt;
  std::vector<RowBlockPtr> chunks{first};
  for (int64_t k = 2; k <= n; ++k) {
    if (after <= 0) return BaseBlockDataCorrupt;
    Result<RowBlockPtr> r = GetBlockInfoByOffset(after, id);
    if (!r) return r.error();
    BlockReadGuard g(**r);
    const RowBlockT& c = **r;
    if (c.Id != id || c.Delete != 0 || c.Class != ClassBlob || BlobChunkNumber(c.Offset) != k)
      return BaseBlockDataCorrupt;
    after = c.NextBlock;
    chunks.push_back(*r);
  }
  return chunks;
}

}  // namespace vel::engine
