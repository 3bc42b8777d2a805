#include "engine/chains/blob.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "common/endian.h"
#include "common/errors.h"
#include "common/logger.h"
#include "engine/blocks/block_cache.h"
#include "engine/file/fs.h"

namespace vel::engine {

using errs::BaseBlockDataCorrupt;
using errs::CoreInvalidDataPointer;
using errs::DataBadBlobFormat;
using errs::DataInvalidTimeBlockId;

Result<uint32_t> BlobStoredLengthOf(size_t len) {
  if (len > static_cast<size_t>(kMaxBlobValue)) return errs::IncorrectParamValueType;
  return static_cast<uint32_t>(len + kBlobQualityBytes);
}

Result<std::span<const uint8_t>> BlobValueBytes(const Value& v) {
  std::span<const uint8_t> b;
  if (const std::string* s = v.If<std::string>()) {
    b = {reinterpret_cast<const uint8_t*>(s->data()), s->size()};
  } else if (const Bytes* x = v.If<Bytes>()) {
    b = *x;
  } else {
    return errs::IncorrectParamValueType;
  }
  if (Result<uint32_t> l = BlobStoredLengthOf(b.size()); !l) return l.error();
  return b;
}

Error EncodeBlobStored(const Quality& q, std::span<const uint8_t> value, std::vector<uint8_t>& out) {
  Result<uint32_t> l = BlobStoredLengthOf(value.size());
  if (!l) return l.error();
  out.resize(*l);
  std::memcpy(out.data(), q.data(), q.size());
  if (!value.empty()) std::memcpy(out.data() + kBlobQualityBytes, value.data(), value.size());
  return {};
}

Result<BlobStoredView> DecodeBlobStored(std::span<const uint8_t> stored) {
  if (stored.size() < static_cast<size_t>(kBlobQualityBytes)) return DataBadBlobFormat;
  BlobStoredView v;
  std::memcpy(v.Q.data(), stored.data(), v.Q.size());
  v.Value = stored.subspan(kBlobQualityBytes);
  return v;
}

namespace {

// The header fields of a block copied at one moment.
struct Hdr {
  int64_t off = -1, prev = -1, next = -1, min = kMaxTime, max = kMinTime, offset = 0, id = 0;
  uint8_t del = 0, cls = ClassRows;
  bool Empty() const { return offset == 0; }
  uint32_t Chunk() const { return BlobChunkNumber(offset); }
  uint32_t Stored() const { return BlobStoredLength(offset); }
};

Hdr HeaderOf(const RowBlockT& b) {
  BlockReadGuard g(b);
  return Hdr{b.BlockOffset, b.PreviewBlock, b.NextBlock, b.Min, b.Max, b.Offset, b.Id, b.Delete, b.Class};
}

// A chunk 1 as the index upkeep reads it: a private copy, so that no lock of
// a shared block is held while the index (and a sub-index split) works.
void IndexView(const Hdr& h, RowBlockT& out) {
  out.BlockOffset = h.off;
  out.Id = h.id;
  out.Class = ClassBlob;
  out.Min = h.min;
  out.Max = h.max;
  out.Offset = h.offset;
}

// A value's stored bytes (quality, then the value) cut into chunks without
// building the whole stored buffer: each chunk copies its part once.
struct Slicer {
  Quality q{};
  std::span<const uint8_t> v;
  uint32_t L = 0;
  int64_t P = 0;  // chunk capacity
  int64_t n = 0;  // chunks

  void Chunk(int64_t k, std::vector<uint8_t>& dst) const {
    const int64_t start = (k - 1) * P;
    const int64_t end = std::min<int64_t>(L, k * P);
    dst.resize(static_cast<size_t>(end - start));
    uint8_t* out = dst.data();
    int64_t pos = start;
    for (; pos < kBlobQualityBytes && pos < end; ++pos) *out++ = q[static_cast<size_t>(pos)];
    if (pos < end) std::memcpy(out, v.data() + (pos - kBlobQualityBytes), static_cast<size_t>(end - pos));
  }
};

Result<Slicer> MakeSlicer(const Quality& q, std::span<const uint8_t> v, int64_t dataSize) {
  Result<uint32_t> l = BlobStoredLengthOf(v.size());
  if (!l) return l.error();
  Slicer s;
  s.q = q;
  s.v = v;
  s.L = *l;
  s.P = ChunkCapacity(dataSize);
  s.n = BlobChunkCount(s.L, s.P);
  return s;
}

// The blob chain of one series in one open store, for one operation.
class Chain {
 public:
  // held: the write block the calling thread holds (or null).
  Chain(BlocksT& bs, int64_t id, const RowBlockT* held)
      : bs_(bs), id_(id), held_(held), bsize_(bs.GetBlockSize()), p_(ChunkCapacity(bs.GetBlockDataSize())) {}

  // The entry point's caller holds the block-file lock of the store this
  // object was made over: said here, since the analysis does not follow
  // the reference member bs_.
  void HoldsFileLock() const VEL_ASSERT_CAPABILITY(bs_.FileLock()) {}

  BlocksT& Store() { return bs_; }
  int64_t Capacity() const { return p_; }
  bool ValidOff(int64_t off) const { return bsize_ > 0 && off >= bsize_ && off % bsize_ == 0; }

  // A live blob block of the series.
  Result<RowBlockPtr> Block(int64_t off, BlockAccess a = BlockAccess::Writer) {
    Result<RowBlockPtr> r = bs_.GetBlockInfoByOffset(off, id_, a);
    if (!r) return r;
    const Hdr h = HeaderOf(**r);
    if (h.id != id_ || h.del != 0) return BaseBlockDataCorrupt;
    if (h.cls != ClassBlob) return DataBadBlobFormat;
    return r;
  }

  // The chunk 1 of the value the block at off belongs to; an empty block is
  // itself when allowEmpty, else DataBadBlobFormat.
  Result<RowBlockPtr> ChunkOne(int64_t off, bool allowEmpty, BlockAccess a = BlockAccess::Writer) {
    Result<RowBlockPtr> b = Block(off, a);
    if (!b) return b;
    const Hdr h = HeaderOf(**b);
    if (h.Empty()) {
      if (allowEmpty) return b;
      return DataBadBlobFormat;
    }
    if (h.Chunk() == 1) return b;
    if (!ValidOff(h.max)) return BaseBlockDataCorrupt;
    Result<RowBlockPtr> c = Block(h.max, a);
    if (!c) return c;
    const Hdr c1 = HeaderOf(**c);
    if (c1.Chunk() != 1 || c1.Stored() != h.Stored() || c1.min != h.min) return BaseBlockDataCorrupt;
    return c;
  }

  // A block a link to a value names: a chunk 1 or the empty write block.
  Result<RowBlockPtr> ValueStart(int64_t off) {
    Result<RowBlockPtr> b = Block(off);
    if (!b) return b;
    const Hdr h = HeaderOf(**b);
    if (!h.Empty() && h.Chunk() != 1) return BaseBlockDataCorrupt;
    return b;
  }

  // The chunks of the value whose chunk 1 is first, in order; after gets the
  // block that follows the last one. Every chunk must carry its number, so
  // the walk cannot go round a cycle.
  Result<std::vector<RowBlockPtr>> Chunks(const RowBlockPtr& first, int64_t& after) {
    const Hdr h = HeaderOf(*first);
    const int64_t m = std::max<int64_t>(1, BlobChunkCount(h.Stored(), p_));
    std::vector<RowBlockPtr> out{first};
    after = h.next;
    for (int64_t k = 2; k <= m; ++k) {
      if (!ValidOff(after)) return BaseBlockDataCorrupt;
      Result<RowBlockPtr> c = Block(after);
      if (!c) return c.error();
      const Hdr ch = HeaderOf(**c);
      if (ch.offset != BlobOffset(h.Stored(), static_cast<uint32_t>(k))) return BaseBlockDataCorrupt;
      after = ch.next;
      out.push_back(std::move(*c));
    }
    return out;
  }

  // The block after the value whose chunk 1 (or empty block) is b: chunk 1's
  // Max when set, else the physical link after its last chunk.
  Result<int64_t> After(const RowBlockPtr& b) {
    const Hdr h = HeaderOf(*b);
    if (h.Empty()) return h.next;
    if (h.max != -1) return h.max;
    int64_t after;
    Result<std::vector<RowBlockPtr>> c = Chunks(b, after);
    if (!c) return c.error();
    return after;
  }

  // One 8-byte header field of the block at off: in the cached copy and the
  // write block when they stand for it, and in the file. A link other than
  // the previous one also leaves the index cache.
  Error Patch(int64_t off, int64_t pos, int64_t value) {
    if (off <= 0) return CoreInvalidDataPointer;
    auto apply = [pos, value](RowBlockT& b) {
      if (pos == kPreviewBlockPos) b.PreviewBlock = value;
      else if (pos == kNextBlockPos) b.NextBlock = value;
      else if (pos == kMaxPos) b.Max = value;
    };
    if (CacheHit hit = bs_.Cache().Get(off)) {
      BlockGuard g(*hit.block);
      apply(*hit.block);
    }
    if (RowBlockPtr wb = bs_.WriteBlocks().Load(id_)) {
      BlockGuard g(*wb);
      if (wb->BlockOffset == off) apply(*wb);
    }
    if (pos != kPreviewBlockPos) bs_.IndexCache().Remove(off);
    FS* fs = bs_.File().fs();
    if (!fs) return errs::BaseNotOpened;
    return WriteField64(*fs, off + pos, value);
  }

  // A changed block is kept changed in the block cache when the cache holds
  // this very block (it writes it back later); otherwise it is written now.
  Error SaveChanged(const RowBlockPtr& b) {
    const int64_t off = HeaderOf(*b).off;
    if (CacheHit hit = bs_.Cache().Get(off); hit && hit.holder->SetUpdate(b)) return {};
    return bs_.UpdateBlock(b);
  }

  // count new block offsets; on failure those taken go back.
  Error Allocate(int64_t count, std::vector<int64_t>& offs) VEL_REQUIRES(bs_.FileLock()) {
    offs.clear();
    for (int64_t i = 0; i < count; ++i) {
      Result<int64_t> off = bs_.NextBlockForWrite(id_);
      if (!off) {
        Release(offs);
        return off.error();
      }
      offs.push_back(*off);
    }
    return {};
  }

  // Offsets taken but not linked into the chain become freed blocks: a whole
  // block is written at each (an offset at the end of the file must not stay
  // a hole) and enters the freed-block list. Failures are logged.
  void Release(std::span<const int64_t> offs) {
    for (int64_t off : offs) {
      auto b = std::make_shared<RowBlockT>();
      b->BlockOffset = off;
      b->Id = id_;
      b->Class = ClassBlob;
      b->Delete = 1;
      b->Size = bs_.GetBlockDataSize();
      b->IsFull = true;
      if (CacheHit hit = bs_.Cache().Get(off)) hit.holder->Free();
      bs_.IndexCache().Remove(off);
      if (Error e = bs_.UpdateBlock(b)) continue;  // logged by UpdateBlock
      if (Error e = bs_.Freed().Put(off)) VLOG_ERROR(e.Text());
    }
  }

  // Frees chunks that nothing links to any more; failures are logged.
  void Free(std::span<const RowBlockPtr> chunks) VEL_REQUIRES(bs_.FileLock()) {
    for (const RowBlockPtr& c : chunks) {
      if (Error e = bs_.MarkAsDelBlock(c)) VLOG_ERROR(e.Text());
    }
  }

  // A new chunk k of the value s of time t at off.
  RowBlockPtr NewChunk(const Slicer& s, int64_t k, int64_t t, int64_t off, int64_t prev, int64_t max,
                       int64_t next) const {
    auto b = std::make_shared<RowBlockT>();
    b->BlockOffset = off;
    b->Offset = BlobOffset(s.L, static_cast<uint32_t>(k));
    b->Size = bs_.GetBlockDataSize();
    b->Min = t;
    b->Max = max;
    b->PreviewBlock = prev;
    b->NextBlock = next;
    b->Id = id_;
    b->Class = ClassBlob;
    b->IsFull = true;
    s.Chunk(k, b->Blob);
    return b;
  }

  // Writes a new chunk whole and enters it in the block cache as loaded;
  // returns its offset, which a full disk may have moved.
  Result<int64_t> WriteChunk(const RowBlockPtr& b) VEL_REQUIRES(bs_.FileLock()) {
    const int64_t off = HeaderOf(*b).off;
    // A reused offset may still be cached as the freed block it was.
    if (CacheHit hit = bs_.Cache().Get(off)) hit.holder->Free();
    Result<int64_t> w = bs_.WriteNewBlock(b);
    if (!w) return w;
    bs_.IndexCache().Remove(*w);
    (void)bs_.Cache().Put(CacheT::GetNewCacheBlockT(b), *w);
    return w;
  }

  // Writes chunks from..s.n of s at offs (in order) as a run after the block
  // prev and before the block after; chunk1 is the offset of the value's
  // chunk 1, -1 when the run starts with it. made gets the chunks, whose
  // offsets a full disk may have moved. On a failure nothing of the run
  // stays and every offset goes back.
  Error WriteRun(const Slicer& s, int64_t t, int64_t from, std::span<const int64_t> offs, int64_t prev,
                 int64_t chunk1, int64_t after, std::vector<RowBlockPtr>& made) VEL_REQUIRES(bs_.FileLock()) {
    made.clear();
    made.reserve(offs.size());
    for (int64_t k = from; k <= s.n; ++k) {
      const size_t i = static_cast<size_t>(k - from);
      const int64_t max = k == 1 ? after : chunk1;
      RowBlockPtr b = NewChunk(s, k, t, offs[i], prev, max, k == s.n ? after : offs[i + 1]);
      Result<int64_t> w = WriteChunk(b);
      if (!w) {
        Free(made);
        Release(offs.subspan(i));
        return w.error();
      }
      if (k == 1) chunk1 = *w;
      prev = *w;
      made.push_back(std::move(b));
    }
    return {};
  }

  // Steps a walk value by value may take: the index's blocks and one.
  static int64_t WalkBound(const BlockIndexT& idx) {
    const int64_t count = idx.GetCount();
    return count < 0 ? 1 : count < kMaxTime ? count + 1 : count;
  }

  Error UpdateIndex(const Hdr& c1, int64_t blocks, int64_t values) {
    RowBlockT view;
    IndexView(c1, view);
    return bs_.Maint().UpdateBlobIndex(view, blocks, values, held_);
  }

  Error Append(const RowBlockPtr& wb, const Slicer& s, int64_t t) VEL_REQUIRES(bs_.FileLock());
  Error Insert(BlockIndexT& idx, const Slicer& s, int64_t t, const Deadline& search) VEL_REQUIRES(bs_.FileLock());
  // The chunk 1 of the value of time t; null when the series has none.
  Result<RowBlockPtr> Find(BlockIndexT& idx, int64_t t, const Deadline& search);

 private:
  void UndoAppend(const RowBlockPtr& wb, const std::vector<int64_t>& chunks, int64_t prev0, const Slicer& s,
                  int64_t t) VEL_REQUIRES(bs_.FileLock());
  Error InsertChain(int64_t qoff, int64_t eoff, const Slicer& s, int64_t t) VEL_REQUIRES(bs_.FileLock());
  Error Rewrite(const RowBlockPtr& f, const Slicer& s, int64_t t) VEL_REQUIRES(bs_.FileLock());
  Error RewriteLonger(const Hdr& fh, const Slicer& s, int64_t t) VEL_REQUIRES(bs_.FileLock());

  BlocksT& bs_;
  int64_t id_;
  const RowBlockT* held_;
  int64_t bsize_;
  int64_t p_;
};

// --- append -------------------------------------------------------------------

// The caller holds wb (the series' empty write block) through a BlockGuard.
Error Chain::Append(const RowBlockPtr& wb, const Slicer& s, int64_t t) {
  const int64_t first = wb->BlockOffset;
  const int64_t prev0 = wb->PreviewBlock;
  Hdr c1;
  std::vector<int64_t> chunks;
  for (int64_t k = 1; k <= s.n; ++k) {
    wb->Offset = BlobOffset(s.L, static_cast<uint32_t>(k));
    wb->IsFull = true;
    wb->NeedUpdate = true;
    wb->Min = t;
    wb->Max = k == 1 ? -1 : first;
    s.Chunk(k, wb->Blob);
    if (k == 1) {
      c1 = HeaderOf(*wb);
      c1.cls = ClassBlob;
    }
    chunks.push_back(wb->BlockOffset);
    // Writes chunk k and moves the write block on to a new empty block.
    Result<RowBlockPtr> r = bs_.GetLastBlockById(id_, k == s.n);
    if (!r) {
      UndoAppend(wb, chunks, prev0, s, t);
      return r.error();
    }
  }
  return UpdateIndex(c1, s.n - 1, 1);
}

// A failed append takes its value out again: the chunks written after chunk
// 1 are freed and the write block goes back to chunk 1's offset, empty, so
// the chain is as it was and no later append builds on half a value.
void Chain::UndoAppend(const RowBlockPtr& wb, const std::vector<int64_t>& chunks, int64_t prev0, const Slicer& s,
                       int64_t t) {
  const int64_t first = chunks.front();
  int64_t prev = wb->PreviewBlock;
  if (wb->NextBlock != -1) {
    // Taken for the next chunk by a roll-over that failed after it.
    const int64_t taken = wb->NextBlock;
    Release(std::span<const int64_t>(&taken, 1));
  }
  if (wb->BlockOffset != first) {
    // Chunk 1 is on disk by now; recycling may have moved its back link.
    Result<RowBlockPtr> b = bs_.GetBlockInfoByOffset(first, id_);
    prev = b ? HeaderOf(**b).prev : prev0;
    // The offset the write block moved to was never linked: a freed block.
    if (std::find(chunks.begin(), chunks.end(), wb->BlockOffset) == chunks.end()) {
      const int64_t moved = wb->BlockOffset;
      Release(std::span<const int64_t>(&moved, 1));
    }
  }
  for (size_t j = 1; j < chunks.size(); ++j) {
    auto h = std::make_shared<RowBlockT>();
    h->BlockOffset = chunks[j];
    h->Id = id_;
    h->Class = ClassBlob;
    h->Size = bs_.GetBlockDataSize();
    h->Min = t;
    h->Max = first;
    h->Offset = BlobOffset(s.L, static_cast<uint32_t>(j + 1));
    if (Error e = bs_.MarkAsDelBlock(h)) VLOG_ERROR(e.Text());
  }
  wb->BlockOffset = first;
  wb->PreviewBlock = prev;
  wb->NextBlock = -1;
  wb->Min = kMaxTime;
  wb->Max = kMinTime;
  wb->Offset = 0;
  wb->Blob.clear();
  wb->IsFull = true;
  wb->NeedUpdate = true;
  bs_.IndexCache().Remove(first);
  // Written now, so that chunk 1 is gone from the file too; a failure leaves
  // it marked for the close.
  if (!bs_.UpdateBlock(wb)) wb->NeedUpdate = false;
}

// --- insert and rewrite -----------------------------------------------------------

Error Chain::Insert(BlockIndexT& idx, const Slicer& s, int64_t t, const Deadline& search) {
  Result<int64_t> start = bs_.GetIndexBlockByTime(id_, t, search, held_);
  if (!start) return start.error();
  if (*start == -1) return DataInvalidTimeBlockId;
  Result<RowBlockPtr> cur = ChunkOne(*start, true);
  if (!cur) return cur.error();
  Hdr sh = HeaderOf(**cur);
  if (t < sh.min) {
    if (sh.prev == -1) return InsertChain(-1, sh.off, s, t);
    cur = ChunkOne(sh.prev, false);
    if (!cur) return cur.error();
    sh = HeaderOf(**cur);
  }
  // Every step moves to the next value: more steps than the index has blocks
  // means the links go round.
  const int64_t bound = WalkBound(idx);
  for (int64_t steps = 0;; ++steps) {
    if (steps > bound) {
      VLOG_ERROR(BaseBlockDataCorrupt, "blob chain of series", id_, "runs past its block count at", sh.off);
      return BaseBlockDataCorrupt;
    }
    if (!sh.Empty() && t == sh.min) return Rewrite(*cur, s, t);
    Result<int64_t> next = After(*cur);
    if (!next) return next.error();
    if (*next == 0) return errs::IncorrectParamTime;
    // No place: nothing is written, and the caller must not hear success.
    if (*next == -1) return DataInvalidTimeBlockId;
    Result<RowBlockPtr> e = ValueStart(*next);
    if (!e) return e.error();
    const Hdr eh = HeaderOf(**e);
    if (sh.min <= t && t <= eh.min) {
      if (!eh.Empty() && t == eh.min) return Rewrite(*e, s, t);
      // The block before E must be the last chunk of S's value.
      const bool one = sh.Empty() || BlobChunkCount(sh.Stored(), p_) <= 1;
      if (eh.prev != sh.off || !one) {
        if (!ValidOff(eh.prev)) return BaseBlockDataCorrupt;
        Result<RowBlockPtr> q = Block(eh.prev);
        if (!q) return q.error();
        const Hdr qh = HeaderOf(**q);
        if (qh.next != eh.off || (qh.off != sh.off && qh.max != sh.off)) return BaseBlockDataCorrupt;
      }
      return InsertChain(eh.prev, eh.off, s, t);
    }
    cur = std::move(e);
    sh = eh;
  }
}

Result<RowBlockPtr> Chain::Find(BlockIndexT& idx, int64_t t, const Deadline& search) {
  Result<int64_t> start = bs_.GetIndexBlockByTime(id_, t, search, held_);
  if (!start) return start.error();
  if (*start == -1) return RowBlockPtr{};
  Result<RowBlockPtr> cur = ChunkOne(*start, true);
  if (!cur) return cur;
  Hdr h = HeaderOf(**cur);
  if (t < h.min && h.prev != -1) {
    cur = ChunkOne(h.prev, false);
    if (!cur) return cur;
    h = HeaderOf(**cur);
  }
  const int64_t bound = WalkBound(idx);
  for (int64_t steps = 0; steps <= bound; ++steps) {
    if (h.Empty() || t < h.min) return RowBlockPtr{};
    if (t == h.min) return cur;
    Result<int64_t> next = After(*cur);
    if (!next) return next.error();
    if (*next == -1) return RowBlockPtr{};
    if (*next == 0) return errs::IncorrectParamTime;
    cur = ValueStart(*next);
    if (!cur) return cur;
    h = HeaderOf(**cur);
  }
  VLOG_ERROR(BaseBlockDataCorrupt, "blob chain of series", id_, "runs past its block count at", h.off);
  return BaseBlockDataCorrupt;
}

// A new value of s.n chunks between the block qoff (the previous value's last
// chunk, -1 for none) and the block eoff that follows it. The chunks are
// written before anything links to them.
Error Chain::InsertChain(int64_t qoff, int64_t eoff, const Slicer& s, int64_t t) {
  if (eoff == 0) return CoreInvalidDataPointer;
  if (qoff != -1) bs_.IndexCache().Remove(qoff);
  std::vector<int64_t> offs;
  if (Error e = Allocate(s.n, offs)) return e;

  // Allocation at the size limit may recycle the series' oldest value: when
  // that was a block the value goes between, nothing is changed.
  int64_t qChunk1 = qoff;
  {
    Result<RowBlockPtr> eb = bs_.GetBlockInfoByOffset(eoff, id_);
    Error bad = eb ? Error() : eb.error();
    if (eb) {
      const Hdr eh = HeaderOf(**eb);
      if (eh.del != 0 || eh.id != id_ || eh.prev != qoff) bad = errs::DataInsertDataOutDiapason;
    }
    if (!bad && qoff != -1) {
      Result<RowBlockPtr> qb = bs_.GetBlockInfoByOffset(qoff, id_);
      if (!qb) {
        bad = qb.error();
      } else {
        const Hdr qh = HeaderOf(**qb);
        if (qh.del != 0 || qh.id != id_ || qh.next != eoff) bad = errs::DataInsertDataOutDiapason;
        if (qh.Chunk() > 1) qChunk1 = qh.max;
      }
    }
    if (bad) {
      Release(offs);
      return bad;
    }
  }

  std::vector<RowBlockPtr> made;
  if (Error e = WriteRun(s, t, 1, offs, qoff, -1, eoff, made)) return e;
  const int64_t c1 = HeaderOf(*made.front()).off;
  const int64_t prev = HeaderOf(*made.back()).off;

  if (qoff != -1) {
    Error e = Patch(qoff, kNextBlockPos, c1);
    if (!e) e = Patch(qChunk1, kMaxPos, c1);
    if (e) {
      Free(made);
      return e;
    }
  } else {
    bs_.FirstBlocks().Forget(id_);
  }
  if (Error e = Patch(eoff, kPreviewBlockPos, prev)) return e;
  return UpdateIndex(HeaderOf(*made.front()), s.n, 1);
}

// The value whose chunk 1 is f gets the bytes of s; f stays its chunk 1.
Error Chain::Rewrite(const RowBlockPtr& f, const Slicer& s, int64_t t) {
  const Hdr fh = HeaderOf(*f);
  const int64_t m = std::max<int64_t>(1, BlobChunkCount(fh.Stored(), p_));
  const int64_t n = s.n;
  if (n > m) return RewriteLonger(fh, s, t);

  int64_t x;
  Result<std::vector<RowBlockPtr>> chunks = Chunks(f, x);
  if (!chunks) return chunks.error();
  std::vector<RowBlockPtr>& c = *chunks;
  for (int64_t k = 1; k <= n; ++k) {
    RowBlockT& b = *c[static_cast<size_t>(k - 1)];
    BlockGuard g(b);
    b.Offset = BlobOffset(s.L, static_cast<uint32_t>(k));
    s.Chunk(k, b.Blob);
    b.IsFull = true;
    if (n < m && k == n) b.NextBlock = x;
    if (n < m && k == 1) b.Max = x;
  }
  if (n == m) {
    for (const RowBlockPtr& b : c) {
      if (Error e = SaveChanged(b)) return e;
    }
    return {};
  }
  // Shorter: the first n chunks are written at once and relinked to the
  // block after the value, then the chunks left over are freed.
  for (int64_t k = 1; k <= n; ++k) {
    if (Error e = bs_.UpdateBlock(c[static_cast<size_t>(k - 1)])) return e;
  }
  if (x != -1) {
    if (Error e = Patch(x, kPreviewBlockPos, HeaderOf(*c[static_cast<size_t>(n - 1)]).off)) return e;
  }
  for (int64_t k = n + 1; k <= m; ++k) {
    if (Error e = bs_.MarkAsDelBlock(c[static_cast<size_t>(k - 1)])) return e;
  }
  bs_.IndexCache().Remove(fh.off);
  return UpdateIndex(HeaderOf(*c.front()), n - m, 0);
}

// Longer: the chunks added after chunk m are written first (linked back to
// chunk m and on to the block after the value), then the old chunks are
// rewritten, the last of them linking to the first new one.
Error Chain::RewriteLonger(const Hdr& fh, const Slicer& s, int64_t t) {
  const int64_t m = std::max<int64_t>(1, BlobChunkCount(fh.Stored(), p_));
  const int64_t n = s.n;
  std::vector<int64_t> offs;
  if (Error e = Allocate(n - m, offs)) return e;

  // Read after the allocation, which may have recycled the value itself.
  Result<RowBlockPtr> f = bs_.GetBlockInfoByOffset(fh.off, id_);
  Error bad = f ? Error() : f.error();
  if (f) {
    const Hdr now = HeaderOf(**f);
    if (now.del != 0 || now.id != id_ || now.offset != fh.offset) bad = errs::DataInsertDataOutDiapason;
  }
  int64_t x = -1;
  Result<std::vector<RowBlockPtr>> chunks = std::vector<RowBlockPtr>{};
  if (!bad) {
    chunks = Chunks(*f, x);
    if (!chunks) bad = chunks.error();
  }
  if (bad) {
    Release(offs);
    return bad;
  }
  std::vector<RowBlockPtr>& c = *chunks;

  std::vector<RowBlockPtr> made;
  if (Error e = WriteRun(s, t, m + 1, offs, HeaderOf(*c.back()).off, fh.off, x, made)) return e;
  const int64_t firstNew = HeaderOf(*made.front()).off;
  const int64_t prev = HeaderOf(*made.back()).off;
  for (int64_t k = 1; k <= m; ++k) {
    const RowBlockPtr& b = c[static_cast<size_t>(k - 1)];
    {
      BlockGuard g(*b);
      b->Offset = BlobOffset(s.L, static_cast<uint32_t>(k));
      s.Chunk(k, b->Blob);
      b->IsFull = true;
      if (k == m) b->NextBlock = firstNew;
    }
    if (Error e = bs_.UpdateBlock(b)) return e;
  }
  bs_.IndexCache().Remove(HeaderOf(*c.back()).off);
  if (x != -1) {
    if (Error e = Patch(x, kPreviewBlockPos, prev)) return e;
  }
  return UpdateIndex(HeaderOf(*c.front()), n - m, 0);
}

}  // namespace

// --- writes -------------------------------------------------------------------

Result<BlobWrite> AddInBlockBlob(BlocksT& blocks, const RowBlockPtr& wb, int64_t id, int64_t t,
                                 std::span<const uint8_t> value, const Quality& q, const Deadline& search) {
  if (!wb) return CoreInvalidDataPointer;
  BlockGuard g(*wb);
  BlockIndexPtr idx = blocks.Index().Load(id);
  if (!idx) return DataInvalidTimeBlockId;
  Result<Slicer> s = MakeSlicer(q, value, blocks.GetBlockDataSize());
  if (!s) return s.error();
  if (wb->Class != ClassBlob) return errs::DataClassMissMatch;
  if (wb->Id != id || blocks.WriteBlocks().Load(id) != wb) return BrokenChainError(id);

  Chain chain(blocks, id, wb.get());
  chain.HoldsFileLock();
  // A write block that still holds a value keeps it: it is rolled over
  // before a newer value is appended.
  if (wb->Offset != 0 && t >= wb->Min) {
    Result<RowBlockPtr> r = blocks.GetLastBlockById(id, true);
    if (!r) return r.error();
    if (*r != wb) return BrokenChainError(id);
  }
  const bool insert = wb->Offset == 0 ? t <= idx->GetMax() : t < wb->Min;
  if (insert) {
    if (Error e = chain.Insert(*idx, *s, t, search)) return e;
    return BlobWrite{};
  }
  if (Error e = chain.Append(wb, *s, t)) return e;
  return BlobWrite{wb, idx};
}

Result<BlobWrite> AddInBlockBlob(BlocksT& blocks, const RowBlockPtr& wb, int64_t id, int64_t t, const Value& v,
                                 const Quality& q, const Deadline& search) {
  Result<std::span<const uint8_t>> b = BlobValueBytes(v);
  if (!b) return b.error();
  return AddInBlockBlob(blocks, wb, id, t, *b, q, search);
}

Result<BlobWrite> AddBlobFromSeries(BlocksT& blocks, int64_t s, int64_t r, std::span<const uint8_t> value,
                                    const Deadline& search) {
  LockGuard lk(blocks.FileLock());
  Result<RowBlockPtr> wb = blocks.GetLastBlockById(s, true);
  if (!wb) return wb.error();
  if (HeaderOf(**wb).cls != ClassBlob) return errs::DataClassMissMatch;
  return AddInBlockBlob(blocks, *wb, s, r, value, Quality{}, search);
}

Result<bool> DeleteBlobValue(BlocksT& blocks, int64_t id, int64_t t, const Deadline& search) {
  BlockIndexPtr idx = blocks.Index().Load(id);
  if (!idx) return errs::SeriesIndexNotFound;
  Result<RowBlockPtr> c1 = Chain(blocks, id, nullptr).Find(*idx, t, search);
  if (!c1) return c1.error();
  if (!*c1) return false;
  const int64_t prev = ViewHeader(**c1).PreviewBlock;
  if (Result<int64_t> r = blocks.DelSelectBlock(*c1, true); !r) return r.error();
  if (Error e = RepointBlobEnds(blocks, *idx, prev)) return e;
  return true;
}

Error RepointBlobEnds(BlocksT& blocks, BlockIndexT& idx, int64_t prev) {
  if (prev == -1) return {};
  Result<RowBlockPtr> p = blocks.GetBlockInfoByOffset(prev, idx.Id());
  if (!p) return p.error();
  const BlockHeaderView h = ViewHeader(**p);
  if (h.Id != idx.Id() || h.Delete != 0) return errs::BaseBlockDataCorrupt;
  if (h.Class != ClassBlob || BlobChunkNumber(h.Offset) <= 1) return {};
  auto ed = idx.Change();
  BlockIndexFields& f = *ed;
  if (f.E == prev) f.E = h.Max;
  for (BlockSubIndexT& s : f.subIndex)
    if (s.E == prev) s.E = h.Max;
  return {};
}

// --- reads ----------------------------------------------------------------------

Result<RowBlockPtr> GetBlobPreviewBlock(BlocksT& blocks, int64_t off, int64_t id, BlockAccess a) {
  return Chain(blocks, id, nullptr).ChunkOne(off, false, a);
}

Result<BlobValue> GetBlobValue(BlocksT& blocks, const RowBlockPtr& first, Decoder dec, BlockAccess a) {
  if (!first) return CoreInvalidDataPointer;
  if (Error e = blocks.GetBlockData(first)) return e;
  const int64_t p = ChunkCapacity(blocks.GetBlockDataSize());
  BlobValue out;
  Bytes bytes;
  Hdr h;
  {
    BlockReadGuard g(*first);
    h = Hdr{first->BlockOffset, first->PreviewBlock, first->NextBlock, first->Min, first->Max,
            first->Offset, first->Id, first->Delete, first->Class};
    if (h.cls != ClassBlob || h.Chunk() != 1 || first->Blob.size() < static_cast<size_t>(kBlobQualityBytes))
      return DataBadBlobFormat;
    if (static_cast<int64_t>(first->Blob.size()) != BlobChunkBytes(h.offset, p)) return BaseBlockDataCorrupt;
    std::memcpy(out.Q.data(), first->Blob.data(), out.Q.size());
  }
  const int64_t L = h.Stored();
  const int64_t n = BlobChunkCount(L, p);
  if (n > 1) {
    // A length read from the file is held against the file before the value
    // is allocated.
    Result<int64_t> size = blocks.File().Stat();
    if (!size) return size.error();
    if (n > *size / std::max<int64_t>(blocks.GetBlockSize(), 1)) return BaseBlockDataCorrupt;
  }
  bytes.reserve(static_cast<size_t>(L - kBlobQualityBytes));
  {
    BlockReadGuard g(*first);
    bytes.insert(bytes.end(), first->Blob.begin() + kBlobQualityBytes, first->Blob.end());
  }
  int64_t cur = h.next;
  for (int64_t k = 2; k <= n; ++k) {
    if (cur <= 0) return BaseBlockDataCorrupt;
    Result<RowBlockPtr> c = blocks.GetBlockFullData(cur, h.id, a);
    if (!c) return c.error();
    BlockReadGuard g(**c);
    const RowBlockT& b = **c;
    if (b.Id != h.id || b.Delete != 0 || b.Class != ClassBlob ||
        b.Offset != BlobOffset(static_cast<uint32_t>(L), static_cast<uint32_t>(k)) ||
        static_cast<int64_t>(b.Blob.size()) != BlobChunkBytes(b.Offset, p))
      return BaseBlockDataCorrupt;
    bytes.insert(bytes.end(), b.Blob.begin(), b.Blob.end());
    cur = b.NextBlock;
  }
  out.Time = h.min;
  out.Next = h.max;
  out.Val = dec ? dec(bytes.data(), bytes.size()) : Value::Blob(std::move(bytes));
  return out;
}

// --- conversion of old bases --------------------------------------------------------

namespace {

// Headers of the old layout name no chunk the current reader accepts: they
// are read and written straight through the block file.
Result<Hdr> ReadRawHeader(BlocksT& blocks, int64_t off) {
  std::array<uint8_t, kHeaderSize> b;
  const IoResult r = blocks.File().ReadAt(b, off);
  if (r.err) return r.err;
  if (r.n < kHeaderSize) return BaseBlockDataCorrupt;
  auto word = [&b](size_t at) { return static_cast<int64_t>(LoadBE64(b.data() + at)); };
  return Hdr{off, word(0), word(8), word(16), word(24), word(32), word(40), b[48], b[49]};
}

Error WriteRawHeader(BlocksT& blocks, const Hdr& h) {
  std::array<uint8_t, kHeaderSize> b;
  auto put = [&b](size_t at, int64_t v) { StoreBE64(b.data() + at, static_cast<uint64_t>(v)); };
  put(0, h.prev);
  put(8, h.next);
  put(16, h.min);
  put(24, h.max);
  put(32, h.offset);
  put(40, h.id);
  b[48] = h.del;
  b[49] = h.cls;
  blocks.Cache().Invalidate(h.off);
  blocks.IndexCache().Remove(h.off);
  return blocks.File().WriteAt(b, h.off).err;
}

}  // namespace

Error BlobToV3(BlocksT& blocks, int64_t id) {
  BlockIndexPtr idx = blocks.Index().Load(id);
  if (!idx) return {};
  int64_t off = idx->GetS();
  if (off <= 0) return {};
  const int64_t p = ChunkCapacity(blocks.GetBlockDataSize());
  const int64_t bs = blocks.GetBlockSize();
  Result<int64_t> size = blocks.File().Stat();
  if (!size) return size.error();
  const int64_t bound = *size / std::max<int64_t>(bs, 1) + 1;
  int64_t steps = 0;
  auto step = [&](int64_t at) -> Result<Hdr> {
    if (++steps > bound || bs <= 0 || at < bs || at % bs != 0) return BaseBlockDataCorrupt;
    Result<Hdr> h = ReadRawHeader(blocks, at);
    if (!h) return h;
    if (h->id != id || h->del != 0 || h->cls != ClassBlob) return BaseBlockDataCorrupt;
    return h;
  };
  while (off != -1) {
    Result<Hdr> f = step(off);
    if (!f) return f.error();
    Hdr& fh = *f;
    // An empty block stays empty; a value in the current layout (the
    // stored length is in the upper half) was converted by an earlier run.
    if (fh.offset <= 0 || (fh.offset >> 32) != 0) {
      int64_t after = fh.next;
      const int64_t m = fh.offset > 0 ? BlobChunkCount(fh.Stored(), p) : 0;
      for (int64_t k = 2; k <= m && after != -1; ++k) {
        Result<Hdr> c = step(after);
        if (!c) return c.error();
        after = c->next;
      }
      off = after;
      continue;
    }
    const int64_t L = fh.offset + 1;
    if (L > kMaxBlobStored) return BaseBlockDataCorrupt;
    const uint32_t stored = static_cast<uint32_t>(L);
    const int64_t n = BlobChunkCount(L, p);
    int64_t after = fh.next;
    for (int64_t k = 2; k <= n && after != -1; ++k) {
      Result<Hdr> c = step(after);
      if (!c) return c.error();
      c->offset = BlobOffset(stored, static_cast<uint32_t>(k));
      c->max = fh.off;
      if (Error e = WriteRawHeader(blocks, *c)) return e;
      after = c->next;
    }
    // Chunk 1 names the block after the value, the empty write block too:
    // an append links only the value it writes, so a -1 left here would hide
    // every later value from the walks that go value by value.
    fh.max = after;
    fh.offset = BlobOffset(stored, 1);
    if (Error e = WriteRawHeader(blocks, fh)) return e;
    off = after;
  }
  return {};
}

BlobHooks BlobConversionHooks() {
  BlobHooks h;
  h.ConvertSystemSeries = [](BlocksT& b) { return BlobToV3(b, SeriesInfoId); };
  h.ConvertSeries = [](BlocksT& b, int64_t id) { return BlobToV3(b, id); };
  return h;
}

}  // namespace vel::engine
