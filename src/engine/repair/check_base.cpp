#include "engine/repair/check_base.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <thread>
#include <utility>

#include "common/file_ops.h"
#include "common/endian.h"
#include "common/errors.h"
#include "common/event_hub.h"
#include "common/logger.h"
#include "common/path.h"
#include "common/quote.h"
#include "engine/base/quillbase.h"
#include "engine/blocks/blocks.h"
#include "engine/blocks/chain_directory_file.h"
#include "engine/file/base_files.h"
#include "engine/file/journal_fs.h"
#include "engine/file/block_layout.h"
#include "engine/file/multipart_fs.h"
#include "engine/file/side_file.h"
#include "engine/registry/bases.h"
#include "engine/repair/full_scan.h"

namespace vel::engine {

// --- files of a run -------------------------------------------------------------

RepairFiles::RepairFiles(std::string stem, int64_t dataSize)
    : stem_(std::move(stem)),
      dataSize_(dataSize),
      blockSize_(BlockSizeOf(dataSize)),
      index_(std::make_unique<MapIndexBlockT>()) {}

RepairFiles::~RepairFiles() { Abandon(); }

Error RepairFiles::Open(BaseInterface bi, const RepairOptions& opt, JournalDamage onDamage) {
  bi.BlockSize = blockSize_;
  Result<std::shared_ptr<FS>> fs = opt.openFs ? opt.openFs(bi) : bi.OpenFile();
  if (!fs) {
    if (bi.Fs) (void)bi.Fs->Close();
    return fs.error();
  }
  fs_ = *fs;
  // A block write a kill cut short is whole again before anything reads it.
  if (Error e = ReplayJournal(stem_, *fs_, &journalCut_, onDamage)) return e;
  // The repair may move blocks between chains: the read hints of the last
  // close go with them.
  if (Error e = RemoveChainDirectory(stem_)) return e;
  const std::string bmi = stem_ + ".bmi";
  Result<SideFileT> f = OpenSideFile(bmi);
  if (!f) return f.error();
  indexWasEmpty_ = f->size == 0;
  return f->fd.Close();
}

Error RepairFiles::LoadIndex() {
  auto m = std::make_unique<MapIndexBlockT>();
  if (Error e = m->Open(stem_)) return e;
  index_ = std::move(m);
  return {};
}

Error RepairFiles::ResetIndex(std::unordered_map<int64_t, int64_t>* counts) {
  auto m = std::make_unique<MapIndexBlockT>();
  if (Error e = m->Open(stem_)) {
    VLOG_INFO("repair: block index", stem_ + ".bmi", "unreadable, rebuilt:", e.Text());
    Result<SideFileT> f = OpenSideFile(stem_ + ".bmi");
    if (!f) return f.error();
    if (Error t = SideTruncate(f->fd.get(), 0)) return t;
    if (Error c = f->fd.Close()) return c;
    if (Error again = m->Open(stem_)) return again;
  }
  for (const BlockIndexPtr& idx : m->GetAll(true)) {
    if (counts) (*counts)[idx->Id()] = idx->GetCount();
    (void)m->Delete(idx->Id());
  }
  m->MarkChanged();
  index_ = std::move(m);
  return {};
}

BlockHeaderView DecodeHeader(const uint8_t* p, int64_t off) {
  BlockHeaderView h;
  h.BlockOffset = off;
  LoadHeaderFields(p, h);
  return h;
}

void EncodeHeader(const BlockHeaderView& h, uint8_t* p) { StoreHeaderFields(h, p); }

Result<BlockHeaderView> RepairFiles::ReadHeader(int64_t off) {
  if (off < blockSize_ || off % blockSize_ != 0) return ErrInvalidOffset;
  std::array<uint8_t, kHeaderSize> b;
  if (IoResult r = fs_->ReadAt(b, off); r.err) return r.err;
  return DecodeHeader(b.data(), off);
}

Error RepairFiles::WriteHeader(const BlockHeaderView& h) {
  if (h.BlockOffset == 0) return ErrBlockOffsetZero;
  std::array<uint8_t, kHeaderSize> b;
  EncodeHeader(h, b.data());
  if (IoResult r = fs_->WriteAt(b, h.BlockOffset); r.err) {
    VLOG_ERROR("repair: header write at", h.BlockOffset, "failed:", r.err.Text());
    return r.err;
  }
  return {};
}

Error RepairFiles::Patch(int64_t off, int64_t pos, int64_t value) {
  if (off <= 0) return ErrBlockOffsetZero;
  return WriteField64(*fs_, off + pos, value);
}

Error RepairFiles::PatchLinks(int64_t off, int64_t prev, int64_t next) {
  if (off <= 0) return ErrBlockOffsetZero;
  std::array<uint8_t, 16> b;
  StoreBE64(b.data(), static_cast<uint64_t>(prev));
  StoreBE64(b.data() + 8, static_cast<uint64_t>(next));
  return fs_->WriteAt(b, off + kPreviewBlockPos).err;
}

void RepairFiles::Close() {
  if (done_) return;
  done_ = true;
  bool keepMarker = false;
  if (Error e = index_->Close()) {
    VLOG_ERROR("repair: block index of", stem_, "not saved:", e.Text());
    keepMarker = true;
  }
  if (fs_) {
    if (Error e = fs_->Close()) VLOG_ERROR(e.Text());
    fs_.reset();
  }
  if (Error e = freed_.Close()) {
    VLOG_ERROR("repair: freed-block list of", stem_, "not saved:", e.Text());
    keepMarker = true;
  }
  const std::string marker = stem_ + ".lock";
  if (!keepMarker && Fops().Unlink(marker.c_str()) != 0 && errno != ENOENT) {
    VLOG_ERROR(Error::Errno(errno, "remove " + marker).Text());
  }
}

void RepairFiles::Abandon() {
  if (done_) return;
  done_ = true;
  index_.reset();  // stops its saver without a save
  if (fs_) {
    if (Error e = fs_->Close()) VLOG_ERROR(e.Text());
    fs_.reset();
  }
  // Rewritten, the list would lose the marks of the blocks it handed out,
  // which the next check looks at.
  freed_.Drop();
}

// --- registry of runs -------------------------------------------------------------

bool RepairStateT::Enter(const std::string& key) {
  std::lock_guard lk(mu_);
  return proc_.insert(key).second;
}

void RepairStateT::Leave(const std::string& key) {
  std::lock_guard lk(mu_);
  proc_.erase(key);
}

bool RepairStateT::Running(const std::string& key) const {
  std::lock_guard lk(mu_);
  return proc_.count(key) > 0;
}

RepairStateT& RepairState() {
  static RepairStateT* s = new RepairStateT;  // never destroyed: detached runs may leave it at exit
  return *s;
}

// --- the run ---------------------------------------------------------------------

Repair::Repair(int kind, BaseT& b, RepairFiles& f, const RepairOptions& opt)
    : baseInstance(&b),
      base(b.Name()),
      path(f.Stem()),
      typ(kind),
      files(f),
      hub_(opt.hub ? opt.hub : b.EventHub()) {}

Error Repair::Scan() {
  const std::string key = base + path;
  if (!RepairState().Enter(key)) return ErrRepairStarted;
  Error e;
  if (typ == FastScan) {
    e = fastScan();
  } else if (typ == FullScan) {
    e = fullScan(*this);
  }
  SendEvent(e);
  RepairState().Leave(key);
  return e;
}

void Repair::SendEvent(const Error& e) {
  OutPacketT p;
  p.Param = ValueMap{{"base", Value::Str(base)},
                     {"path", Value::Str(path)},
                     {"errors", Value::I64(errCount)},
                     {"repairs", Value::I64(repairCount)},
                     {"state", Value::I64(state)}};
  if (e) {
    p.Code = -1;
    p.Description = e.Text();
  }
  if (hub_) hub_->SendAllNow(event::BaseRepairStatus, std::move(p));
}

// --- quick check -------------------------------------------------------------------

namespace {

int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMaxTime : kMinTime;
  return r;
}

// The time span a block stands for in its index.
struct Span {
  int64_t start = kMaxTime;
  int64_t end = kMinTime;
};

// Any other class keeps the span of the block before it.
Span SpanOf(const BlockHeaderView& h, Span before) {
  if (h.Class == ClassRows) return {h.Min, h.Max};
  if (h.Class == ClassBlob) return h.Offset > 0 ? Span{h.Min, h.Min} : Span{h.Min, h.Max};
  return before;
}

// Rows (values of a blob series) a block adds to its index.
int64_t RowsOf(const BlockHeaderView& h) {
  if (h.Class == ClassRows) return h.Offset;
  if (h.Class == ClassBlob) return BlobChunkNumber(h.Offset) <= 1 ? 1 : 0;
  return 0;
}

void Widen(BlockSubIndexT& s, int64_t off, Span sp) {
  if (sp.end > s.Max) {
    s.E = off;
    s.Max = sp.end;
  }
  if (sp.start < s.Min) {
    s.S = off;
    s.Min = sp.start;
  }
}

// Why a block is not the next one of a series' chain.
std::string Whose(const BlockHeaderView& h) {
  return h.Delete != 0 ? "which is freed" : "which belongs to series " + std::to_string(h.Id);
}

bool IsHead(const BlockHeaderView& h, int64_t id) { return h.Delete == 0 && h.Id == id && h.PreviewBlock == -1; }

// The file that holds the block file's byte at off: a multi-part file's
// blocks go whole to the part in which they start.
std::string BlockFileAt(const std::string& stem, const std::string& fsType, int64_t off, int64_t bs) {
  const std::string first = FirstBlockFile(stem, fsType);
  if (first.empty()) return stem;
  if (!first.ends_with(".p0")) return first;
  const int64_t chunk = MultipartChunkSize(bs);
  return first.substr(0, first.size() - 1) + std::to_string(chunk > 0 ? off / chunk : 0);
}

}  // namespace

Error Repair::fastScan() {
  if (!baseInstance) return errs::BaseInstanceNotFound;
  BaseT& b = *baseInstance;
  FS& fs = files.File();
  InfoFields& info = b.Info();
  if (Error e = GetInfoBlock(fs, files.DataSize(), info)) {
    if (!e.Is(ErrEOF) && !e.Is(ErrOutOfMemory)) return e;
    VLOG_ERROR("check: info block of", BlockFileAt(files.Stem(), b.FsType(), 0, files.BlockSize()), "unreadable:",
               e.Text());
    return errs::BaseCorrupted;
  }
  if (info.Version < kFormatVersion) return errs::BaseOldFormat;
  if (info.BlockDataSize != files.DataSize()) return errs::BaseUnknownFormat;
  Result<int64_t> size = fs.Stat();
  if (!size) return size.error();
  const int64_t bs = files.BlockSize();
  // A kill during a block's append leaves the file cut inside its last
  // block, or without it while a link already names it: nothing saved names
  // it yet, and the chains end before it.
  whole_ = *size - *size % bs;
  if (whole_ < bs) {
    VLOG_ERROR("check: block file", BlockFileAt(files.Stem(), b.FsType(), 0, bs), "holds", *size,
               "bytes, less than its info block");
    return errs::BaseCorrupted;
  }
  cutLinks_.clear();
  backLinks_.clear();
  toFree_.clear();
  rewrite_.clear();
  tornFreed_.clear();

  if (Error e = files.LoadIndex()) return Error::Join({e, errs::BaseIndexCorrupted});
  MapIndexBlockT& map = files.Index();
  if (*size > bs && map.Len() == 0 && !map.Load(SeriesInfoId) && files.IndexFileWasEmpty()) {
    // Blocks but no index at all: the index was lost, and only a full
    // repair can find the chains again.
    return Error::Join({Error::Text("no block index in " + files.Stem() + ".bmi"), errs::BaseIndexCorrupted});
  }

  // Every walk is bounded by the blocks the file holds: a looped chain
  // must not hang the registry, under whose lock the check runs.
  const int64_t bound = whole_ / bs + 1;
  Result<std::vector<int64_t>> maybe = lostCandidates();
  if (!maybe) return maybe.error();
  candidates_.clear();
  candidates_.insert(maybe->begin(), maybe->end());
  onChain_.assign(static_cast<size_t>(whole_ / bs), false);
  walked_.clear();
  indexed_.clear();
  for (const BlockIndexPtr& idx : map.GetAllSorted()) {
    indexed_.insert(idx->Id());
    BlockIndexFields f = idx->Snapshot();
    bool skip = false;
    if (Error e = extendForward(idx->Id(), f, bound, skip)) return e;
    if (!skip) {
      if (Error e = checkHead(idx->Id(), f, bound)) return e;
      if (Error e = walkChain(idx->Id(), f, bound)) return e;
    }
    *idx->Change() = std::move(f);
  }
  if (Error e = unwrittenLinked()) return e;
  // Only once every chain passed, so that a failed check leaves the files
  // as they were: the cut block goes and the links into it end the chains.
  if (whole_ != *size) {
    if (Error e = fs.Truncate(whole_)) return e;
    // The expected trace of a kill during an append, but a trace all the
    // same: the cut is counted and named.
    VLOG_WARNING("check: block file", BlockFileAt(files.Stem(), b.FsType(), whole_, bs), "cut by", *size - whole_,
                 "bytes of a torn last block at", whole_);
    ++errCount;
    ++repairCount;
  }
  if (const JournalCut& j = files.JournalCutAtOpen(); j.bytes > 0) {
    // The play-back of the journal cut it already.
    VLOG_WARNING("check: block file", BlockFileAt(files.Stem(), b.FsType(), j.at, bs), "cut by", j.bytes,
                 "bytes of a torn last block at", j.at);
    ++errCount;
    ++repairCount;
  }
  for (const auto& [off, pos] : cutLinks_) {
    if (Error e = files.Patch(off, pos, -1)) return e;
  }
  for (const auto& [off, prev] : backLinks_) {
    VLOG_INFO("check: block", off, "links back to", prev, "again");
    if (Error e = files.Patch(off, kPreviewBlockPos, prev)) return e;
  }
  for (const BlockHeaderView& h : rewrite_) {
    if (Error e = files.WriteHeader(h)) return e;
  }
  if (Error e = freeLost()) return e;
  // The open refuses a base whose info block and index disagree on the
  // system series' first block.
  if (BlockIndexPtr sys = map.Load(SeriesInfoId)) {
    if (const int64_t s = sys->GetS(); s > 0 && s != info.SystemSeriesOffset) {
      if (Error e = UpdateSystemSeriesOffset(fs, s, info.SystemSeriesOffset)) return e;
    }
  }
  return map.Save();
}

Error Repair::extendForward(int64_t id, BlockIndexFields& f, int64_t bound, bool& skip) {
  if (f.subIndex.empty()) {
    if (f.E == -1) {
      skip = true;
      return {};
    }
    // Other parts count on at least one sub-index wherever blocks are.
    f.subIndex.push_back(BlockSubIndexT{f.Count, f.S, f.E, f.Min, f.Max});
  }
  if (f.subIndex.back().S == -1 && f.subIndex.back().E == -1) {
    skip = true;
    return {};
  }
  int64_t off = f.subIndex.back().E;
  if (f.Count == 1 && f.S == off && f.E == off && f.RowCount == 0 && f.subIndex.size() == 1) {
    Result<bool> unwritten = dropUnwritten(id, f, off);
    if (!unwritten) return unwritten.error();
    if (*unwritten) {
      skip = true;
      return {};
    }
  }
  const int64_t savedMax = f.Max;
  Span span;
  int64_t rowsEnd = kMinTime;  // where the rows of the blocks walked end
  // Blocks after the one the index ended on that its saved count holds
  // already: an index that ended on a blob value it knew counted that
  // value's later chunks and the block after them too.
  int64_t known = 0;
  for (int64_t step = 0, from = -1;; ++step) {
    if (step >= bound) return loops(id, f.subIndex.back().E);
    Result<BlockHeaderView> r = files.ReadHeader(off);
    if (!r) return Error::Join({r.error(), errs::BaseCorrupted});
    BlockHeaderView& h = *r;
    if (h.Delete != 0 || h.Id != id) {
      // The block the saved index ends on freed since (a removal or a
      // deletion after the last save), or a link into another chain: only
      // the full repair finds the chain's end again.
      ++errCount;
      if (step == 0) {
        VLOG_WARNING("check: series", id, "names block", off, "as its last,", Whose(h));
      } else {
        VLOG_WARNING("check: block of series", id, "at offset", from, "links to block", std::to_string(off) + ",",
                     Whose(h));
      }
      return errs::BaseCorrupted;
    }
    if (h.Class == ClassRows && h.Offset > 0) {
      // Rows blocks follow each other in time; a header that says otherwise
      // is damage, which only the full repair can sort out.
      if (h.Min > h.Max || h.Min < rowsEnd) return outOfOrder(id, off, "lies out of time order in its chain");
      rowsEnd = h.Max;
    }
    if (Result<bool> torn = dropTornValue(id, h, bound); !torn) return torn.error();
    if (step == 0 && h.Class == ClassBlob && BlobChunkNumber(h.Offset) == 1 && h.Min <= savedMax)
      known = BlobChunkCount(BlobStoredLength(h.Offset), ChunkCapacity(files.DataSize()));
    span = SpanOf(h, span);
    BlockSubIndexT* last = &f.subIndex.back();
    if (h.Offset == 0) {
      if (span.end == kMinTime) {
        f.E = off;
        last->E = off;
      }
    } else {
      if (f.Max < span.end) {
        f.E = off;
        f.Max = span.end;
      }
      if (span.start < f.Min) {
        f.S = off;
        f.Min = span.start;
      }
      int64_t rows = RowsOf(h);
      if (step == 0) {
        // The saved count holds this block's rows up to the saved end.
        Result<int64_t> gained = rowsAfter(h, savedMax);
        if (!gained) {
          if (gained.error().Is(errs::BaseCorrupted)) return outOfOrder(id, off, "holds rows out of time order");
          return Error::Join({gained.error(), errs::BaseCorrupted});
        }
        rows = *gained;
      }
      f.RowCount = SatAdd(f.RowCount, rows);
    }
    if (step == 0) {
      Widen(*last, off, span);
    } else if (known > 0) {
      --known;
    } else {
      // Every block counts once, an empty write block too, in the index and
      // in its run, as an append counts it.
      f.Count = SatAdd(f.Count, 1);
      if (last->Count < IndexBlockSize) {
        ++last->Count;
        Widen(*last, off, span);
      } else {
        f.subIndex.push_back(BlockSubIndexT{1, off, off, span.start, span.end});
      }
    }
    if (h.Class == ClassBlob && BlobChunkNumber(h.Offset) == 1 && h.Max == whole_) {
      cutLinks_.emplace_back(off, kMaxPos);
    }
    if (h.NextBlock == whole_) {
      cutLinks_.emplace_back(off, kNextBlockPos);
      return {};
    }
    if (h.NextBlock == -1) return {};
    from = off;
    off = h.NextBlock;
  }
}

Result<bool> Repair::dropUnwritten(int64_t id, BlockIndexFields& f, int64_t off) {
  const int64_t bs = files.BlockSize();
  if (off < bs || off % bs != 0) return false;
  if (off < whole_) {
    std::array<uint8_t, kHeaderSize> raw;
    if (IoResult r = files.File().ReadAt(raw, off); r.err) return Error::Join({r.err, errs::BaseCorrupted});
    const BlockHeaderView h = DecodeHeader(raw.data(), off);
    // Never written inside the file (a written header has its links set),
    // or still the freed block it was taken as: nobody else holds it.
    const bool zero = std::all_of(raw.begin(), raw.end(), [](uint8_t c) { return c == 0; });
    if (!zero && h.Delete == 0 && h.Id == id) return false;
    if (!zero && h.Delete == 0) {
      // Another series holds it: the index is older than the block's reuse
      // (a save that failed), and the series' rows are elsewhere.
      ++errCount;
      VLOG_ERROR("check: series", id, "names block", off, "as its first, which belongs to series", h.Id);
      return errs::BaseCorrupted;
    }
    if (h.Delete != 0 && h.Id == id) {
      // Freed as this series' own block: maybe the freed block it was taken
      // as, maybe written since and freed by a deletion that emptied it,
      // the chain going on from another block the index cannot reach. A
      // live block of the series tells: the rows it holds are owed.
      int64_t live = -1;
      if (Error e = eachHeader([&](int64_t at, const uint8_t* p) -> Error {
            const BlockHeaderView b = DecodeHeader(p, at);
            if (live == -1 && at != off && b.Delete == 0 && b.Id == id &&
                !std::all_of(p, p + kHeaderSize, [](uint8_t c) { return c == 0; }))
              live = at;
            return {};
          }))
        return e;
      if (live != -1) {
        ++errCount;
        VLOG_WARNING("check: series", id, "names block", off, "as its first, which is freed, while block", live,
                     "of the series is live");
        return errs::BaseCorrupted;
      }
    }
    if (h.Delete != 0 || zero) toFree_.push_back(off);
  }
  // A chain's first block is named in the index before it is written: the
  // kill came in between, and the series has no block.
  VLOG_INFO("check: series", id, "keeps no block: its first block at", off, "was never written");
  f = BlockIndexFields();
  f.subIndex.push_back(BlockSubIndexT{0, -1, -1, kMaxTime, kMinTime});
  return true;
}

Result<bool> Repair::dropTornValue(int64_t id, BlockHeaderView& h, int64_t bound) {
  if (h.Class != ClassBlob || BlobChunkNumber(h.Offset) != 1) return false;
  const int64_t stored = BlobStoredLength(h.Offset);
  const int64_t m = BlobChunkCount(stored, ChunkCapacity(files.DataSize()));
  // The blocks after chunk 1 up to the chain's end: a whole value, or a
  // later value or rows after a missing chunk, is not an append cut short.
  std::vector<BlockHeaderView> after;
  bool torn = false;
  for (int64_t next = h.NextBlock, k = 2; next != -1; ++k) {
    if (static_cast<int64_t>(after.size()) >= bound) return loops(id, h.BlockOffset);
    if (next == whole_) break;  // a cut block: the cut ends the chain
    Result<BlockHeaderView> r = files.ReadHeader(next);
    if (!r || r->Delete != 0 || r->Id != id || r->Class != ClassBlob) return false;
    const bool chunk = r->Offset == BlobOffset(static_cast<uint32_t>(stored), static_cast<uint32_t>(k));
    if (k <= m && !chunk) torn = true;
    if (k > m && !torn) return false;
    if (!chunk && r->Offset != 0) return false;
    after.push_back(*r);
    next = r->NextBlock;
  }
  if (!torn && static_cast<int64_t>(after.size()) + 1 >= m) return false;
  VLOG_INFO("check: series", id, "loses the value at", h.Min, "whose append a kill cut short");
  h.Offset = 0;
  h.Min = kMaxTime;
  h.Max = kMinTime;
  h.NextBlock = -1;
  rewrite_.push_back(h);
  for (BlockHeaderView b : after) {
    b.Delete = 1;
    b.PreviewBlock = b.NextBlock = -1;
    rewrite_.push_back(b);
    toFree_.push_back(b.BlockOffset);
    tornFreed_.insert(b.BlockOffset);
  }
  return true;
}

Result<bool> Repair::linked(const BlockHeaderView& h) {
  // Allocated by an append this check took back.
  if (tornFreed_.contains(h.PreviewBlock)) return false;
  if (h.PreviewBlock == -1) {
    // A head: the first block of its series' index, found again above.
    BlockIndexPtr idx = files.Index().Load(h.Id);
    return !idx || idx->GetS() == h.BlockOffset;
  }
  // Forward from the block before it: a kill may have left the back link
  // of the block after an inserted one stale.
  int64_t at = h.PreviewBlock;
  for (int steps = 0; steps < 4; ++steps) {
    Result<BlockHeaderView> p = files.ReadHeader(at);
    if (!p) return true;  // not this check's to judge
    if (p->Delete != 0 || p->Id != h.Id) return true;
    if (p->NextBlock == h.BlockOffset) return true;
    if (p->NextBlock == -1) return false;
    at = p->NextBlock;
  }
  return false;
}

Result<std::vector<int64_t>> Repair::lostCandidates() {
  DeleteBlockT& freed = files.Freed();
  if (Error e = freed.Open(files.Stem())) return e;
  // The blocks a kill may have caught between their allocation and the
  // link to them: those the list handed out since it was last written whole,
  // and the newest blocks of the file (blocks are appended one at a time
  // under the block-file lock).
  std::vector<int64_t> maybe = freed.TakenAtOpen();
  const int64_t bs = files.BlockSize();
  for (int64_t k = 1; k <= kNewestBlocks && whole_ - k * bs >= bs; ++k) maybe.push_back(whole_ - k * bs);
  // And a power loss can lose the mark that a listed block was handed out
  // while its new header reached the disk.
  const std::vector<int64_t> listed = freed.Blocks();
  maybe.insert(maybe.end(), listed.begin(), listed.end());
  return maybe;
}

Error Repair::unwrittenLinked() {
  DeleteBlockT& freed = files.Freed();
  std::set<int64_t> unwritten;
  for (int64_t off : candidates_) {
    if (off >= whole_ || freed.Has(off)) continue;
    std::array<uint8_t, kHeaderSize> raw;
    if (IoResult r = files.File().ReadAt(raw, off); r.err) continue;
    const BlockHeaderView h = DecodeHeader(raw.data(), off);
    if (h.Delete != 0 || std::all_of(raw.begin(), raw.end(), [](uint8_t c) { return c == 0; })) unwritten.insert(off);
  }
  if (unwritten.empty()) return {};
  // Rare (an append or split caught between its two writes): only then are
  // all headers read, far less than the full repair reads.
  return eachHeader([&](int64_t off, const uint8_t* p) -> Error {
    if (unwritten.contains(off)) return {};
    const BlockHeaderView h = DecodeHeader(p, off);
    if (h.Delete != 0) return {};
    for (const int64_t link : {h.NextBlock, h.PreviewBlock}) {
      if (!unwritten.contains(link)) continue;
      ++errCount;
      VLOG_ERROR("check: block", off, "of series", h.Id, "links to block", link, "which was never written");
      return errs::BaseCorrupted;
    }
    return {};
  });
}

Error Repair::eachHeader(const std::function<Error(int64_t off, const uint8_t* header)>& fn) {
  const int64_t bs = files.BlockSize();
  constexpr int64_t kBatch = 256;
  std::vector<uint8_t> buf;
  for (int64_t at = bs; at < whole_; at += kBatch * bs) {
    const int64_t n = std::min(kBatch, (whole_ - at) / bs);
    buf.resize(static_cast<size_t>(n * bs));
    if (IoResult r = files.File().ReadAt(buf, at); r.err) return Error::Join({r.err, errs::BaseCorrupted});
    for (int64_t k = 0; k < n; ++k)
      if (Error e = fn(at + k * bs, buf.data() + k * bs)) return e;
  }
  return {};
}

Error Repair::freeLost() {
  DeleteBlockT& freed = files.Freed();
  std::vector<BlockHeaderView> orphans;
  for (int64_t off : candidates_) {
    if (off >= whole_) continue;
    const bool listed = freed.Has(off);
    std::array<uint8_t, kHeaderSize> raw;
    if (IoResult r = files.File().ReadAt(raw, off); r.err) continue;
    const BlockHeaderView h = DecodeHeader(raw.data(), off);
    const bool zero = std::all_of(raw.begin(), raw.end(), [](uint8_t c) { return c == 0; });
    // Never written since it was handed out, or freed without reaching the
    // list.
    if (h.Delete != 0 || zero) {
      if (!listed) toFree_.push_back(off);
      continue;
    }
    // Of a series whose chain was walked whole the scan below decides;
    // listed but live, the list never hands it out again.
    if (listed || walked_.contains(h.Id) || forgotten(h.Id)) continue;
    Result<bool> in = linked(h);
    if (!in) return in.error();
    // Written, but the link to it was not (a split's new block, a roll-over's
    // next one): it holds copies only.
    if (!*in) orphans.push_back(h);
  }
  // A power loss keeps any part of a chain operation's writes: a block's
  // unlinking without its free, a new block without the link to it. Of a
  // series whose chain was walked whole, every live block outside it is
  // lost; left live, a later full repair would bring its rows back beside
  // newer ones. So is every live block of a series the index forgot (a
  // removal that a loss stopped after the index was saved without it): the
  // series, made again or left with its record, starts empty, and a later
  // full repair must not merge its old rows into the new ones. One pass
  // over the headers, in large reads.
  const int64_t bs = files.BlockSize();
  if (Error e = eachHeader([&](int64_t off, const uint8_t* p) -> Error {
        if (onChain_[static_cast<size_t>(off / bs)]) return {};
        const BlockHeaderView h = DecodeHeader(p, off);
        if (h.Delete != 0 || !(walked_.contains(h.Id) || forgotten(h.Id)) ||
            std::all_of(p, p + kHeaderSize, [](uint8_t c) { return c == 0; }))
          return {};
        orphans.push_back(h);
        return {};
      }))
    return e;
  for (BlockHeaderView h : orphans) {
    if (forgotten(h.Id)) {
      VLOG_INFO("check: block", h.BlockOffset, "of series", h.Id, "which the index does not know: freed");
    } else {
      VLOG_INFO("check: block", h.BlockOffset, "of series", h.Id, "is linked by no block: freed");
    }
    h.Delete = 1;
    h.PreviewBlock = h.NextBlock = -1;
    if (Error e = files.WriteHeader(h)) return e;
    toFree_.push_back(h.BlockOffset);
  }
  for (int64_t off : toFree_) {
    if (freed.Has(off)) continue;
    if (Error e = freed.Put(off)) return e;
  }
  return {};
}

Result<int64_t> Repair::rowsAfter(const BlockHeaderView& h, int64_t savedMax) {
  if (h.Class == ClassBlob) return h.Min > savedMax ? RowsOf(h) : 0;
  if (h.Class != ClassRows || h.Offset <= 0 || h.Max <= savedMax) return 0;
  if (h.Min > savedMax) return RowsOf(h);
  const int64_t n = std::min(h.Offset, files.DataSize());
  rowBuf_.resize(static_cast<size_t>(n * kRowSize));
  if (IoResult r = files.File().ReadAt(rowBuf_, h.BlockOffset + kHeaderSize); r.err) return r.err;
  int64_t after = 0, before = kMinTime;
  for (int64_t i = 0; i < n; ++i) {
    const auto t = static_cast<int64_t>(LoadBE64(rowBuf_.data() + i * kRowSize));
    // The rows are in hand: out of order, or not those the header spans,
    // they are damage.
    if ((i > 0 && t <= before) || (i == 0 && t != h.Min) || (i == n - 1 && t != h.Max)) return errs::BaseCorrupted;
    before = t;
    if (t > savedMax) ++after;
  }
  return after;
}

Error Repair::loops(int64_t id, int64_t off) {
  ++errCount;
  VLOG_WARNING("check: chain of series", id, "from block", off, "runs past the file's", whole_ / files.BlockSize() - 1,
               "blocks: it loops");
  return errs::BaseCorrupted;
}

Error Repair::outOfOrder(int64_t id, int64_t off, const char* what) {
  ++errCount;
  VLOG_WARNING("check: block of series", id, "at offset", off, what);
  return errs::BaseCorrupted;
}

Error Repair::checkHead(int64_t id, BlockIndexFields& f, int64_t bound) {
  auto read = [this](int64_t off) -> Result<BlockHeaderView> {
    Result<BlockHeaderView> r = files.ReadHeader(off);
    if (!r) return Error::Join({r.error(), errs::BaseCorrupted});
    return r;
  };
  while (!f.subIndex.empty()) {
    BlockSubIndexT& first = f.subIndex.front();
    Result<BlockHeaderView> s = read(first.S);
    if (!s) return s.error();
    if (IsHead(*s, id)) {
      first.Min = f.Min = s->Min;
      return {};
    }
    // The first block the index names, whose back link a loss left naming
    // a block that does not link to it (the unlinking of the block before
    // it kept, its own patch lost): it is the head, and walkChain sets the
    // link.
    if (s->Delete == 0 && s->Id == id && s->PreviewBlock > 0) {
      Result<BlockHeaderView> p = files.ReadHeader(s->PreviewBlock);
      if (p && (p->Delete != 0 || p->Id != id || p->NextBlock != first.S)) {
        first.Min = f.Min = s->Min;
        return {};
      }
    }
    Result<BlockHeaderView> e = read(first.E);
    if (!e) return e.error();
    if (IsHead(*e, id)) {
      first.S = first.E;
      first.Min = f.Min = e->Min;
      f.S = first.E;
      f.Count = f.Count - first.Count + 1;
      first.Count = 1;
      return {};
    }
    // The only sub-index ends with the chain's last block, so the walk back
    // from it always finds the head; dropping it would leave the index
    // without any.
    const bool only = f.subIndex.size() == 1;
    if (e->Id == id && e->PreviewBlock != -1 && (e->Min < first.Max || only)) {
      BlockHeaderView h = *e;
      int64_t walked = 1;  // blocks from the head to first.E, both included
      for (; !IsHead(h, id); ++walked) {
        if (walked > bound) return loops(id, first.E);
        if (h.Id != id || h.Delete != 0 || h.PreviewBlock == -1) {
          ++errCount;
          VLOG_WARNING("check: series", id, "finds no first block back from block", std::to_string(first.E) + ":",
                       "block", std::to_string(h.BlockOffset) + ",", Whose(h));
          return errs::BaseCorrupted;
        }
        Result<BlockHeaderView> p = read(h.PreviewBlock);
        if (!p) return p.error();
        h = *p;
      }
      first.S = h.BlockOffset;
      first.Min = f.Min = h.Min;
      f.S = h.BlockOffset;
      // The walk counted the sub-index's blocks: the counts stay exact, and
      // retention, which ends a series when its count reaches 0, stays right.
      f.Count = f.Count - first.Count + walked;
      first.Count = walked;
      continue;
    }
    if (only) {
      ++errCount;
      VLOG_WARNING("check: series", id, "finds no first block from the blocks", first.S, "and", first.E,
                   "its index names");
      return errs::BaseCorrupted;
    }
    f.subIndex.erase(f.subIndex.begin());
  }
  return {};
}

Error Repair::walkChain(int64_t id, BlockIndexFields& f, int64_t bound) {
  if (f.S == -1) return {};
  const int64_t bs = files.BlockSize();
  const int64_t dataSize = files.DataSize();
  // The ends the sub-indexes and the index name: a read starts at any of them.
  std::set<int64_t> ends;
  for (const BlockSubIndexT& s : f.subIndex) {
    if (s.S != -1) ends.insert(s.S);
    if (s.E != -1) ends.insert(s.E);
  }
  if (f.E != -1) ends.insert(f.E);
  blockBuf_.resize(static_cast<size_t>(bs));
  int64_t off = f.S, prev = -1, blocks = 0, rows = 0, rowsEnd = kMinTime;
  // Blocks per sub-index, in chain order: each runs from its S to its E.
  std::vector<int64_t> counts(f.subIndex.size(), 0);
  std::vector<Span> spans(f.subIndex.size());
  Span span;
  size_t sub = 0;
  bool inSub = false;
  int chunkClass = -1;
  // Of the blob value being walked: its stored length, chunks left, chunk 1.
  int64_t stored = 0, chunksLeft = 0, valueMax = -1;
  while (off != -1) {
    if (off == whole_ && prev != -1 &&
        std::find(cutLinks_.begin(), cutLinks_.end(), std::pair{prev, kNextBlockPos}) != cutLinks_.end())
      break;  // the cut last block, whose link goes once the check passed
    if (blocks >= bound || off < bs || off % bs != 0 || off >= whole_)
      return outOfOrder(id, prev, "links to a block outside the file's blocks");
    if (IoResult r = files.File().ReadAt(blockBuf_, off); r.err) return Error::Join({r.err, errs::BaseCorrupted});
    BlockHeaderView h = DecodeHeader(blockBuf_.data(), off);
    for (const BlockHeaderView& w : rewrite_) {
      if (w.BlockOffset == off) h = w;
    }
    if (h.Delete != 0 || h.Id != id) return outOfOrder(id, prev, "links to a block not its series'");
    // Reads follow the forward links; a back link a loss (or a kill during
    // an insert) left naming another block is set from them once the check
    // passed, before a deletion or an insert goes back along it.
    if (h.PreviewBlock != prev) backLinks_.emplace_back(off, prev);
    if (chunkClass == -1) chunkClass = h.Class;
    if (h.Class != chunkClass) return outOfOrder(id, off, "is of another class than its chain");
    if (h.Class == ClassRows) {
      if (h.Offset < 0 || h.Offset > dataSize) return outOfOrder(id, off, "holds a row count beyond its block");
      if (h.Offset > 0) {
        if (h.Min > h.Max || h.Min <= rowsEnd) return outOfOrder(id, off, "lies out of time order in its chain");
        int64_t before = kMinTime;
        for (int64_t i = 0; i < h.Offset; ++i) {
          const auto t = static_cast<int64_t>(LoadBE64(blockBuf_.data() + kHeaderSize + i * kRowSize));
          if ((i > 0 && t <= before) || (i == 0 && t != h.Min) || (i == h.Offset - 1 && t != h.Max))
            return outOfOrder(id, off, "holds rows out of time order");
          before = t;
        }
        rowsEnd = h.Max;
        rows = SatAdd(rows, h.Offset);
      }
    } else if (h.Class == ClassBlob) {
      const int64_t k = BlobChunkNumber(h.Offset);
      if (chunksLeft > 0) {
        if (k < 2 || h.Offset != BlobOffset(static_cast<uint32_t>(stored), static_cast<uint32_t>(k)))
          return outOfOrder(id, off, "breaks the blob value before it");
        --chunksLeft;
      } else {
        // Chunk 1 names the block after its value, where the next value or
        // the empty write block is.
        if (valueMax != -1 && valueMax != off) return outOfOrder(id, off, "is not where the value before it ends");
        valueMax = -1;
        if (h.Offset != 0) {
          if (k != 1 || BlobChunkBytes(h.Offset, ChunkCapacity(dataSize)) < 0 || h.Min <= rowsEnd)
            return outOfOrder(id, off, "starts no blob value in time order");
          stored = BlobStoredLength(h.Offset);
          chunksLeft = BlobChunkCount(stored, ChunkCapacity(dataSize)) - 1;
          rowsEnd = h.Min;
          valueMax = h.Max;
          rows = SatAdd(rows, 1);
        }
      }
    }
    ends.erase(off);
    onChain_[static_cast<size_t>(off / bs)] = true;
    if (!inSub && sub < f.subIndex.size() && f.subIndex[sub].S == off) inSub = true;
    if (!inSub) return outOfOrder(id, off, "lies between the index's runs of blocks");
    ++counts[sub];
    span = SpanOf(h, span);
    if (h.Offset != 0) {
      spans[sub].start = std::min(spans[sub].start, span.start);
      spans[sub].end = std::max(spans[sub].end, span.end);
    }
    if (f.subIndex[sub].E == off) {
      ++sub;
      inSub = false;
    }
    ++blocks;
    prev = off;
    off = h.NextBlock;
  }
  if (chunksLeft > 0) return outOfOrder(id, prev, "ends its chain inside a blob value");
  if (!ends.empty()) return outOfOrder(id, *ends.begin(), "is named by the index but not in its chain");
  if (sub != f.subIndex.size()) return outOfOrder(id, prev, "ends its chain before its index's last block");
  // A kill can leave a split's new block linked and the index without it:
  // the counts are those of the chain.
  walked_.insert(id);
  // So are the bounds: a read plans from them, and one left from before a
  // deletion and a new oldest row would skip that row.
  Span all;
  for (size_t i = 0; i < counts.size(); ++i) {
    f.subIndex[i].Count = counts[i];
    f.subIndex[i].Min = spans[i].start;
    f.subIndex[i].Max = spans[i].end;
    all.start = std::min(all.start, spans[i].start);
    all.end = std::max(all.end, spans[i].end);
  }
  f.Min = all.start;
  f.Max = all.end;
  f.Count = blocks;
  f.RowCount = rows;
  return {};
}

// --- the two runs --------------------------------------------------------------------

namespace {

bool IsFolder(const std::string& p) {
  struct stat st;
  return !HasNul(p) && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& p) {
  struct stat st;
  return !HasNul(p) && ::stat(p.c_str(), &st) == 0;
}

std::string Quoted(const BaseT& b) { return QuoteText(b.Name()); }

Error Logged(Error e) {
  VLOG_ERROR(e.Text());
  return e;
}

// The record's defaults and the checks of the base's files before bit 3 is
// set; every failure is logged.
Error PrepareRun(BaseT& b, int typ) {
  b.FillFsType();
  if (typ == FullScan) {
    if (Error e = b.FillDbSize()) return Logged(e);
  } else {
    const std::string text = b.DbSize();
    int64_t limit = 0;
    if (!text.empty()) {
      Result<int64_t> r = ParseSizeLimit(text);
      if (!r) return Logged(r.error());
      limit = *r;
    }
    b.SetSize(limit);
  }
  // Resolved as the engine's open resolves it, so that a run started before
  // the base was ever opened looks in the same folder.
  if (Error e = b.MakePathAbsolute()) return Logged(e);
  if (!IsFolder(CleanPath(b.Path()))) return Logged(errs::BaseInvalidPath);
  const std::string stem = b.Stem();
  if (!ValidPath(stem)) return Logged(errs::BaseInvalidPath);
  const std::string fsType = b.FsType();
  std::string first = FirstBlockFile(stem, fsType);
  if (first.empty()) first = stem;
  if (!Exists(first)) return Logged(errs::BaseInvalidPath);
  b.FillDataSize();
  if (b.DataSize() < 1 || b.DataSize() > kMaxDataSize) return Logged(errs::BaseIncorrectSize);
  return {};
}

// Steps from bit 3 on (set by the caller): the files opened, the scan run,
// bit 3 cleared; the outcome logged. On success the files are closed as a
// passed run closes them (before that, a full repair clears bit 2).
Error RunScan(BaseT& b, int typ, const RepairOptions& opt) {
  const std::string name = Quoted(b);
  VLOG_INFO("run repair base", name);
  RepairFiles files(b.Stem(), b.DataSize());
  BaseInterface bi;
  bi.Path = b.Path();
  bi.Name = b.Name();
  bi.FsType = b.FsType();
  bi.Size = b.Size();
  // The full repair rebuilds from the block file: a journal it cannot read
  // is no reason to stop it.
  if (Error e = files.Open(bi, opt, typ == FullScan ? JournalDamage::Drop : JournalDamage::Refuse)) {
    VLOG_ERROR(e.Text());
    files.Abandon();
    b.ClearStatus(BASE_BUSY, ALL);
    return e;
  }
  Repair r(typ, b, files, opt);
  const Error e = r.Scan();
  if (e) {
    VLOG_ERROR("repair base", name, "end with error:", e.Text());
    files.Abandon();
    b.ClearStatus(BASE_BUSY, ALL);
    return e;
  }
  VLOG_INFO("repair base", name, "end", "error found:", r.errCount, "error repair:", r.repairCount);
  if (typ == FullScan) b.ClearStatus(BASE_CORRUPTED, NO_ONE);
  b.ClearStatus(BASE_BUSY, ALL);
  files.Close();
  return {};
}

void LogTwice(const BaseT& b) { VLOG_ERROR("try run repair base", Quoted(b), "twice (canceled)"); }

}  // namespace

Error CheckBase(BaseT& b, const RepairOptions& opt) {
  // The caller, the engine's open, holds the base lock already.
  if (b.IsStatus(BASE_BUSY)) {
    LogTwice(b);
    return errs::BaseIdBusy;
  }
  if (Error e = PrepareRun(b, FastScan)) return e;
  b.SetStatus(BASE_BUSY, ALL);
  return RunScan(b, FastScan, opt);
}

namespace {

// Under the base lock: refuses a base busy or open, else sets busy, so that
// an open that comes meanwhile is refused at once instead of waiting for
// the lock the whole repair holds.
Error ClaimLocked(BaseT& b) {
  if (b.IsStatus(BASE_BUSY)) {
    LogTwice(b);
    return errs::BaseIdBusy;
  }
  // The callers test bit 0 without the base lock: a Connect may have opened
  // the base since, and a repair over an open engine would corrupt it.
  if (b.Db() || b.IsStatus(BASE_CONNECTED)) {
    VLOG_ERROR("repair base", Quoted(b), "canceled: the base is open");
    return errs::BaseInUsed;
  }
  b.SetStatus(BASE_BUSY, ALL);
  return {};
}

// Under the base lock, with busy claimed.
Error RunClaimed(BaseT& b, const RepairOptions& opt) {
  if (Error e = PrepareRun(b, FullScan)) {
    b.ClearStatus(BASE_BUSY, ALL);
    return e;
  }
  return RunScan(b, FullScan, opt);
}

}  // namespace

Error RepairBase(BaseT& b, const RepairOptions& opt) {
  if (opt.registry) opt.registry->EndIdleUse(b.Name());
  std::lock_guard lk(b);
  if (Error e = ClaimLocked(b)) return e;
  return RunClaimed(b, opt);
}

// --- background runs ----------------------------------------------------------------

namespace {

struct Tasks {
  std::mutex mu;
  std::condition_variable done;
  int64_t running = 0;
};

Tasks& RepairTasks() {
  static Tasks* t = new Tasks;  // never destroyed: detached runs may end at exit
  return *t;
}

// Runs f on a thread of its own that WaitRepairTasks waits for.
void RunTracked(std::function<void()> f) {
  Tasks& t = RepairTasks();
  {
    std::lock_guard lk(t.mu);
    ++t.running;
  }
  std::thread([f = std::move(f)]() mutable {
    f();
    // What the run holds (a base's last reference among them) goes before
    // the waiters are told: released later, it could outlive the process's
    // file layer at exit.
    f = nullptr;
    Tasks& tk = RepairTasks();
    std::lock_guard lk(tk.mu);
    if (--tk.running == 0) tk.done.notify_all();
  }).detach();
}

}  // namespace

Error StartRepairTask(std::shared_ptr<BaseT> b, RepairOptions opt) {
  if (!b) return errs::BaseNotFound;
  // Claimed here, so that a caller told the run started is never followed
  // by a run refused for an open that came in between.
  // A base whose lock is taken is being opened, closed or checked: refused
  // at once rather than waited for.
  if (opt.registry) opt.registry->EndIdleUse(b->Name());
  if (!b->TryLock()) return errs::BaseInUsed;
  {
    std::lock_guard lk(*b, std::adopt_lock);
    if (Error e = ClaimLocked(*b)) return e;
  }
  RunTracked([b = std::move(b), opt = std::move(opt)] {
    std::lock_guard lk(*b);
    (void)RunClaimed(*b, opt);
  });
  return {};
}

void WaitRepairTasks() {
  Tasks& t = RepairTasks();
  std::unique_lock lk(t.mu);
  t.done.wait(lk, [&t] { return t.running == 0; });
}

BaseCheckHooks BaseChecks(BasesT& reg) {
  BaseCheckHooks h;
  h.check = [](BaseT& b) { return CheckBase(b); };
  // The open hands over a reference; the registry's shared record keeps the
  // base alive for the run even when it is removed meanwhile. The lookup
  // waits for the registry's lock, which the open holds.
  h.repair = [&reg](BaseT& b) {
    RunTracked([&reg, name = b.Name()] {
      RepairOptions opt;
      opt.registry = &reg;
      if (Result<BasePtr> rec = reg.Get(name)) (void)RepairBase(**rec, opt);
    });
  };
  return h;
}

void InstallBaseChecks(BasesT& reg) { reg.SetCheckHooks(BaseChecks(reg)); }

}  // namespace vel::engine
