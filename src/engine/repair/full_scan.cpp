#include "engine/repair/full_scan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/file_ops.h"
#include "common/config.h"
#include "common/endian.h"
#include "common/errors.h"
#include "common/file_util.h"
#include "common/logger.h"
#include "common/quote.h"
#include "engine/file/block_layout.h"
#include "engine/file/side_file.h"
#include "engine/repair/check_base.h"
#include "engine/series/srd.h"

namespace vel::engine {

namespace {

using Chain = std::vector<SmallBlockInfoT>;

constexpr int64_t kTypeSANY = 27;
constexpr int64_t kTypeBANY = 28;

uint32_t ChunkOf(const SmallBlockInfoT& e) { return BlobChunkNumber(e.Offset); }
bool IsFirstChunk(const SmallBlockInfoT& e) { return e.Class == ClassBlob && ChunkOf(e) == 1; }
// The empty block a blob chain ends with, taking the next value.
bool IsEmptyBlobEnd(const SmallBlockInfoT& e) { return e.Class == ClassBlob && e.Offset == 0 && e.Min == kMaxTime; }

// Time order; blob chunks of one time by chunk number; of two rows blocks
// starting together the longer first, so that the one it contains is the
// one dropped. The rest only makes the order total.
bool Before(const SmallBlockInfoT& a, const SmallBlockInfoT& b) {
  if (a.Min != b.Min) return a.Min < b.Min;
  if (a.Class != b.Class) return a.Class < b.Class;
  if (a.Class == ClassBlob) {
    if (ChunkOf(a) != ChunkOf(b)) return ChunkOf(a) < ChunkOf(b);
  } else if (a.Max != b.Max) {
    return a.Max > b.Max;
  }
  return a.BlockOffset < b.BlockOffset;
}

int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMaxTime : kMinTime;
  return r;
}

// Sets state to -1 on every way out of the scan.
struct EndState {
  Repair& r;
  ~EndState() { r.state = -1; }
};

class FullScanner {
 public:
  explicit FullScanner(Repair& r)
      : r_(r), f_(r.files), bs_(r.files.BlockSize()), name_(QuoteText(r.base)) {}

  Error Run();

 private:
  Error start();
  Error pass1();
  Error scanBlock(const uint8_t* p, int64_t off);
  Error pass2();
  Error repairSeries(int64_t id, Chain& L);
  Error blobValues(int64_t id, Chain& L, const Chain& ends, int64_t& kept);
  Error dropValue(int64_t id, Chain& L, size_t from, size_t to);
  Error dropContained(int64_t id, Chain& L);
  void relinkAndIndex(int64_t id, const Chain& L, int64_t kept);
  Error finish();
  Error readSeries();
  Error writeSeries();

  // Progress of the pass whose range starts at `base` (0 or 50); an event
  // when the percentage changes.
  void progress(int64_t base);
  // A freed block into the freed-block list; its error is logged.
  Error put(int64_t off);
  // The header of the block summarised by e of series id written as freed,
  // both links -1.
  Error markFreed(int64_t id, const SmallBlockInfoT& e);
  // Lists the block as freed and marks it; either error is returned.
  Error freeBlock(int64_t id, const SmallBlockInfoT& e);
  // Frees an allocated block that never took a row (pass 1's rule).
  Error freeLost(int64_t id, const SmallBlockInfoT& e);
  // Of the rows block h read at p, the rows that are in time order (and
  // within its header's span while that span holds most of them) moved
  // together in the file, the rest dropped with a WARNING; h.Offset
  // follows. True when rows were dropped; the write's error.
  Result<bool> keepRowsInOrder(const uint8_t* p, BlockHeaderView& h);
  // Rows blocks a and b of series id, a before b in the chain and
  // overlapping it in time: their rows merged in time order into a, then b,
  // on disk and in both. False when b was left empty and freed.
  Result<bool> mergeOverlap(int64_t id, SmallBlockInfoT& a, SmallBlockInfoT& b);
  void note(const char* what) const;
  void count(int64_t found, int64_t repaired) {
    r_.errCount += found;
    r_.repairCount += repaired;
  }
  Error patch(int64_t off, int64_t pos, int64_t value) { return f_.Patch(off, pos, value); }

  Repair& r_;
  RepairFiles& f_;
  const int64_t bs_;
  const std::string name_;
  int64_t units_ = 0;
  int64_t sent_ = -1;  // percentage of the last progress event

  std::unordered_map<int64_t, Chain> blockChain_;
  std::unordered_map<int64_t, int64_t> hint_;  // blocks per series in the old index
  std::unordered_map<int64_t, SeriesT> series_;
  bool seriesNeedUpdate_ = false;
};

void FullScanner::note(const char* what) const {
  if (logger::DebugLevel.load(std::memory_order_relaxed) > 0) VLOG_INFO("repair: base", name_, what);
}

void FullScanner::progress(int64_t base) {
  if (r_.fileCap <= 0) return;
  const double pct = std::floor(static_cast<double>(r_.offset) / static_cast<double>(r_.fileCap) * 100.0);
  const int64_t s = static_cast<int64_t>(std::clamp(pct, 0.0, 100.0)) / 2 + base;
  if (s == sent_) return;
  sent_ = s;
  r_.state = s;
  r_.SendEvent();
}

Error FullScanner::put(int64_t off) {
  if (Error e = f_.Freed().Put(off)) {
    VLOG_ERROR("repair: base", name_, "freed-block list:", e.Text());
    return e;
  }
  return {};
}

Error FullScanner::markFreed(int64_t id, const SmallBlockInfoT& e) {
  BlockHeaderView h;
  h.BlockOffset = e.BlockOffset;
  h.Id = id;
  h.Min = e.Min;
  h.Max = e.Max;
  h.Offset = e.Offset;
  h.Class = e.Class;
  h.Delete = 1;
  h.PreviewBlock = h.NextBlock = -1;
  return f_.WriteHeader(h);
}

Error FullScanner::freeBlock(int64_t id, const SmallBlockInfoT& e) {
  if (Error err = put(e.BlockOffset)) return err;
  return markFreed(id, e);
}

Error FullScanner::freeLost(int64_t id, const SmallBlockInfoT& e) {
  if (Error err = put(e.BlockOffset)) return err;
  note("lost deleted block repaired");
  if (markFreed(id, e)) ++r_.errCount;
  return {};
}

namespace {

// Indexes into t of a longest strictly rising run of its times among those
// `use` takes, in order (patience sorting: n log n, once per damaged block).
template <class Use>
std::vector<int64_t> LongestRise(const std::vector<int64_t>& t, Use&& use) {
  std::vector<int64_t> tails, prev(t.size(), -1);  // tails: index of the smallest last time per length
  for (int64_t i = 0; i < static_cast<int64_t>(t.size()); ++i) {
    if (!use(t[static_cast<size_t>(i)])) continue;
    auto at = std::lower_bound(tails.begin(), tails.end(), t[static_cast<size_t>(i)],
                               [&t](int64_t k, int64_t v) { return t[static_cast<size_t>(k)] < v; });
    if (at != tails.begin()) prev[static_cast<size_t>(i)] = *(at - 1);
    if (at == tails.end()) {
      tails.push_back(i);
    } else {
      *at = i;
    }
  }
  std::vector<int64_t> out(tails.size());
  for (int64_t k = tails.empty() ? -1 : tails.back(), w = static_cast<int64_t>(out.size()); k != -1;
       k = prev[static_cast<size_t>(k)])
    out[static_cast<size_t>(--w)] = k;
  return out;
}

}  // namespace

Result<bool> FullScanner::keepRowsInOrder(const uint8_t* p, BlockHeaderView& h) {
  const uint8_t* rows = p + kHeaderSize;
  const int64_t n = std::clamp<int64_t>(h.Offset, 0, units_);
  std::vector<int64_t> t(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) t[static_cast<size_t>(i)] = static_cast<int64_t>(LoadBE64(rows + i * kRowSize));
  std::vector<int64_t> keep = LongestRise(t, [](int64_t) { return true; });
  // A header whose span holds most rows tells which of two runs is the
  // damaged one: a row whose time was hit lies outside it, in order or not.
  // So does one whose start is its first row's time: a write torn at a
  // sector keeps the block's first bytes, and the rows past the header's
  // span are older bytes the write never reached.
  // A header whose span holds none of its rows was torn from them at the
  // sector where they start: they are what the block held before.
  if (h.Min <= h.Max) {
    std::vector<int64_t> inside = LongestRise(t, [&h](int64_t v) { return h.Min <= v && v <= h.Max; });
    if (inside.empty() && n > 0) {
      VLOG_WARNING("repair: base", name_, "block of series", h.Id, "at offset", h.BlockOffset,
                   "holds no row of its header's span: its", n, "rows dropped");
      h.Offset = 0;
      return true;
    }
    if (2 * inside.size() >= keep.size() || (n > 0 && t[0] == h.Min)) keep = std::move(inside);
  }
  if (keep.empty() || static_cast<int64_t>(keep.size()) == n) return false;
  std::string dropped;
  int64_t listed = 0;
  for (int64_t i = 0, k = 0; i < n; ++i) {
    if (k < static_cast<int64_t>(keep.size()) && keep[static_cast<size_t>(k)] == i) {
      ++k;
      continue;
    }
    if (++listed > 10) continue;
    dropped += (dropped.empty() ? "" : ", ") + std::to_string(i) + " (time " + std::to_string(t[static_cast<size_t>(i)]) + ")";
  }
  if (listed > 10) dropped += " and " + std::to_string(listed - 10) + " more";
  VLOG_WARNING("repair: base", name_, "block of series", h.Id, "at offset", h.BlockOffset, "holds rows out of time order:",
               listed, "of", n, "dropped, rows", dropped);
  std::vector<uint8_t> kept(keep.size() * kRowSize);
  for (size_t k = 0; k < keep.size(); ++k)
    std::memcpy(kept.data() + k * kRowSize, rows + keep[k] * kRowSize, kRowSize);
  if (IoResult w = f_.File().WriteAt(kept, h.BlockOffset + kHeaderSize); w.err) {
    VLOG_ERROR("repair: rows write at", h.BlockOffset, "failed:", w.err.Text());
    return w.err;
  }
  h.Offset = static_cast<int64_t>(keep.size());
  // The bounds follow from the rows kept.
  h.Min = t[static_cast<size_t>(keep.front())];
  h.Max = t[static_cast<size_t>(keep.back())];
  return true;
}

// --- start ---------------------------------------------------------------------

Error FullScanner::start() {
  r_.state = -1;
  FS& fs = f_.File();
  Result<int64_t> size = fs.Stat();
  if (!size) return size.error();
  if (*size == 0) {
    // Through the handle already open: a second open of a memory or
    // multipart file need not see the same bytes.
    const std::vector<uint8_t> info = GenerateInfoBlock(f_.DataSize());
    if (IoResult w = fs.WriteAt(info, 0); w.err) return w.err;
  }
  if (Error e = GetInfoBlock(fs, f_.DataSize(), r_.baseInstance->Info())) return e;
  std::array<uint8_t, kInfoUsedBytes> raw;
  if (IoResult rd = fs.ReadAt(raw, 0); rd.err) return rd.err;
  InfoBlockT ib = DecodeInfoBlock(raw);
  if (ib.typ != 0) ib.timeSize = ib.valSize = ib.qSize = ib.seriesOffset = 0;
  r_.infoBlock = ib;
  // Rows per block of the record and of the file must agree: the scan
  // steps by one and reads rows by the other, and the open refuses the
  // base otherwise.
  if (ib.units != static_cast<uint64_t>(f_.DataSize())) return errs::BaseUnknownFormat;
  units_ = static_cast<int64_t>(ib.units);

  if (const int64_t rest = *size % bs_; rest != 0) {
    if (*size - rest <= bs_) {
      VLOG_ERROR(Error(errs::InvalidBaseSize).Text());
      return errs::InvalidBaseSize;
    }
    if (Error e = fs.Truncate(*size - rest)) return e;
  }
  r_.offset = bs_;
  if (Error e = f_.ResetIndex(&hint_)) return e;
  blockChain_.clear();
  Result<int64_t> cap = fs.Stat();
  if (!cap) return cap.error();
  r_.fileCap = *cap;

  const std::string dmi = f_.Stem() + ".dmi";
  if (Fops().Unlink(dmi.c_str()) != 0 && errno != ENOENT) return Error::Errno(errno, "remove " + dmi);
  return f_.Freed().Open(f_.Stem());
}

// --- pass 1 --------------------------------------------------------------------

Error FullScanner::pass1() {
  FS& fs = f_.File();
  const int64_t per = std::max<int64_t>(1, kScanReadBytes / bs_);
  std::vector<uint8_t> buf(static_cast<size_t>(per * bs_));
  while (r_.offset < r_.fileCap) {
    const int64_t want = std::min(per, (r_.fileCap - r_.offset) / bs_);
    if (want <= 0) break;
    const IoResult rd = fs.ReadAt(std::span<uint8_t>(buf.data(), static_cast<size_t>(want * bs_)), r_.offset);
    if (rd.err && !rd.err.Is(ErrEOF)) {
      r_.SendEvent(rd.err);
      return rd.err;
    }
    const int64_t got = std::min(want, rd.n / bs_);
    for (int64_t i = 0; i < got; ++i) {
      progress(0);
      if (Error e = scanBlock(buf.data() + i * bs_, r_.offset)) return e;
      r_.offset += bs_;
    }
    if (got < want) break;  // the end of the file
  }
  return {};
}

Error FullScanner::scanBlock(const uint8_t* p, int64_t off) {
  BlockHeaderView h = DecodeHeader(p, off);
  if (h.Delete != 0) return put(off);
  SmallBlockInfoT e{off, h.Offset, h.Min, h.Max, h.NextBlock, h.PreviewBlock, h.Class};
  const bool lost = (h.Class == ClassBlob && h.Min == kMaxTime) || (h.Class != ClassBlob && h.Offset == 0);
  // A blob chain's empty end is kept for pass 2, which keeps it when the
  // chain's newest value links to it.
  if (lost && !(IsEmptyBlobEnd(e) && r_.infoBlock.version > 2)) return freeLost(h.Id, e);

  if (h.Class == ClassRows) {
    if (h.Offset < 0) {
      // No row count to trust: the block is lost.
      count(1, 1);
      return freeLost(h.Id, e);
    }
    const uint8_t* rows = p + kHeaderSize;
    auto timeAt = [rows](int64_t i) { return static_cast<int64_t>(LoadBE64(rows + i * kRowSize)); };
    const int64_t n = std::min(h.Offset, units_);
    bool ordered = true;
    for (int64_t i = 1; i < n && ordered; ++i) ordered = timeAt(i - 1) < timeAt(i);
    const bool ok = ordered && h.Offset >= 1 && h.Offset <= units_ && h.Min <= h.Max && h.Min == timeAt(0) &&
                    h.Max == timeAt(h.Offset - 1);
    if (!ok) {
      bool write = false;
      if (h.Offset > units_) {
        h.Offset = units_;
        note("broken block sets 0x0ff repaired");
        count(1, 1);
        write = true;
      }
      Result<bool> dropped = keepRowsInOrder(p, h);
      if (!dropped) return dropped.error();
      if (h.Offset == 0) {
        count(1, 1);
        return freeLost(h.Id, e);
      }
      int64_t lo = h.Min, hi = h.Max;  // the rows kept set them
      if (*dropped) {
        count(1, 1);
        write = true;
      } else {
        lo = kMaxTime;
        hi = kMinTime;
        for (int64_t i = 0; i < h.Offset; ++i) {
          const int64_t t = timeAt(i);
          lo = std::min(lo, t);
          hi = std::max(hi, t);
        }
      }
      if (lo != h.Min || hi != h.Max) {
        h.Min = lo;
        h.Max = hi;
        note("broken block sets repaired");
        count(1, 1);
        write = true;
      }
      if (write && f_.WriteHeader(h)) ++r_.errCount;
      e.Offset = h.Offset;
      e.Min = h.Min;
      e.Max = h.Max;
    }
  }

  auto [it, fresh] = blockChain_.try_emplace(h.Id);
  if (fresh) {
    // The old index's count, bounded by what the file can still hold, saves
    // the regrowth of a long list.
    if (auto hint = hint_.find(h.Id); hint != hint_.end() && hint->second > 0) {
      const int64_t left = (r_.fileCap - off) / bs_ + 1;
      it->second.reserve(static_cast<size_t>(std::min(hint->second, left - 1) + 1));
    }
  }
  it->second.push_back(e);
  return {};
}

// --- pass 2 --------------------------------------------------------------------

Error FullScanner::pass2() {
  int64_t recorded = 0;
  std::vector<int64_t> ids;
  ids.reserve(blockChain_.size());
  for (const auto& [id, L] : blockChain_) {
    recorded += static_cast<int64_t>(L.size());
    ids.push_back(id);
  }
  hint_ = {};
  r_.fileCap = recorded;
  r_.offset = 0;
  if (Error e = readSeries()) {
    VLOG_ERROR("repair: base", name_, "series file:", e.Text());
    seriesNeedUpdate_ = true;
  }
  std::sort(ids.begin(), ids.end());
  for (int64_t id : ids) {
    auto it = blockChain_.find(id);
    Chain L = std::move(it->second);
    blockChain_.erase(it);
    if (Error e = repairSeries(id, L)) return e;
  }
  return {};
}

Error FullScanner::repairSeries(int64_t id, Chain& L) {
  std::sort(L.begin(), L.end(), Before);
  // Empty blob ends sort last (their Min is the largest time).
  Chain ends;
  while (!L.empty() && IsEmptyBlobEnd(L.back())) {
    ends.push_back(L.back());
    L.pop_back();
  }
  int64_t kept = -1;
  if (!L.empty() && L.front().Class == ClassBlob && r_.infoBlock.version > 2) {
    if (Error e = blobValues(id, L, ends, kept)) return e;
  } else if (!L.empty() && L.front().Class == ClassRows) {
    if (Error e = dropContained(id, L)) return e;
  }
  for (const SmallBlockInfoT& e : ends) {
    if (e.BlockOffset == kept) {
      L.push_back(e);
    } else if (Error err = freeLost(id, e)) {
      return err;
    }
  }
  relinkAndIndex(id, L, kept);
  return {};
}

Error FullScanner::blobValues(int64_t id, Chain& L, const Chain& ends, int64_t& kept) {
  const int64_t cap = ChunkCapacity(f_.DataSize());
  // Chunks before the oldest chunk 1 belong to a value whose chunk 1 is
  // gone: kept, they would start the chain with a link to a freed block.
  size_t lead = 0;
  while (lead < L.size() && !IsFirstChunk(L[lead])) ++lead;
  if (lead > 0) {
    if (Error e = dropValue(id, L, 0, lead)) return e;
    if (L.empty()) return {};
  }
  if (IsFirstChunk(L.front()) && L.front().PreviewBlock != -1) {
    L.front().PreviewBlock = -1;
    if (Error e = patch(L.front().BlockOffset, kPreviewBlockPos, -1)) return e;
  }
  constexpr size_t npos = static_cast<size_t>(-1);
  size_t prevFirst = npos;  // chunk 1 of the value before
  size_t i = 0;
  while (i < L.size() && !IsFirstChunk(L[i])) ++i;
  while (i < L.size()) {
    // A value's chunks carry its time. Later chunks of another time belong
    // to a value whose chunk 1 is gone (a removal cut short after it freed
    // that block): they go alone, and the value before them stays whole.
    size_t j = i + 1;
    while (j < L.size() && !IsFirstChunk(L[j]) && (L[j].Min == L[i].Min || ChunkOf(L[j]) == 0)) ++j;
    size_t strays = j;
    while (strays < L.size() && !IsFirstChunk(L[strays])) ++strays;
    if (strays > j) {
      if (Error e = dropValue(id, L, j, strays)) return e;
    }
    // The chunks must run 1, 2, 3 ... and, beyond what the numbering says,
    // be as many as the value's length needs: a short value cannot be read.
    const uint32_t stored = BlobStoredLength(L[i].Offset);
    bool broken = false;
    int64_t chunks = 1;
    for (size_t k = i + 1; k < j && !broken; ++k) {
      const uint32_t c = ChunkOf(L[k]);
      if (c == 0) continue;
      broken = c != k - i + 1 || BlobStoredLength(L[k].Offset) != stored;
      ++chunks;
    }
    if (broken || chunks != BlobChunkCount(stored, cap)) {
      if (Error e = dropValue(id, L, i, j)) return e;
      continue;  // L[i] is the next value now, if any
    }
    const int64_t h = L[i].BlockOffset;
    if (prevFirst != npos) {
      // Joined to the value before only once this one is known whole: a
      // link to a value dropped above would name a freed block. Corrected
      // on disk only: the relinking below finds and counts them.
      const SmallBlockInfoT& last = L[i - 1];
      const SmallBlockInfoT& next = L[i];
      if (last.NextBlock != next.BlockOffset) {
        if (Error e = patch(last.BlockOffset, kNextBlockPos, next.BlockOffset)) return e;
      }
      if (next.PreviewBlock != last.BlockOffset) {
        if (Error e = patch(next.BlockOffset, kPreviewBlockPos, last.BlockOffset)) return e;
      }
    }
    if (prevFirst != npos && L[prevFirst].Max != h) {
      L[prevFirst].Max = h;
      if (Error e = patch(L[prevFirst].BlockOffset, kMaxPos, h)) return e;
      count(1, 1);
    }
    for (size_t k = i + 1; k < j; ++k) {
      if (L[k].Offset == 0 || L[k].Max == h) continue;
      L[k].Max = h;
      if (patch(L[k].BlockOffset, kMaxPos, h)) ++r_.errCount;
      count(1, 1);
    }
    prevFirst = i;
    i = j;
  }
  if (L.empty()) return {};

  for (const SmallBlockInfoT& e : ends) {
    if (L.back().NextBlock == e.BlockOffset || e.PreviewBlock == L.back().BlockOffset) kept = e.BlockOffset;
  }
  // The chain ends with its empty block, or nowhere; so does the newest
  // value's chunk 1, whose Max names the block after the value.
  SmallBlockInfoT& last = L.back();
  const bool endWrong = last.NextBlock != kept || (prevFirst != npos && L[prevFirst].Max != kept);
  if (endWrong) {
    last.NextBlock = kept;
    if (patch(last.BlockOffset, kNextBlockPos, kept)) ++r_.errCount;
    if (prevFirst != npos && L[prevFirst].Max != kept) {
      L[prevFirst].Max = kept;
      if (patch(L[prevFirst].BlockOffset, kMaxPos, kept)) ++r_.errCount;
    }
    count(1, 1);
  }
  return {};
}

Error FullScanner::dropValue(int64_t id, Chain& L, size_t from, size_t to) {
  // The block before in time order: the dropped value's own back link may
  // be older than a value written between (a loss kept one and not the
  // other), and would join the wrong block.
  const int64_t before = from > 0 ? L[from - 1].BlockOffset : -1;
  for (size_t k = from; k < to; ++k) {
    if (Error e = freeBlock(id, L[k])) return e;
  }
  L.erase(L.begin() + static_cast<std::ptrdiff_t>(from), L.begin() + static_cast<std::ptrdiff_t>(to));

  // Neighbours are joined only among this series' own blocks: a link that
  // leaves the list names nothing the repair may change.
  auto find = [&L](int64_t off) -> SmallBlockInfoT* {
    if (off <= 0) return nullptr;
    for (SmallBlockInfoT& e : L)
      if (e.BlockOffset == off) return &e;
    return nullptr;
  };
  SmallBlockInfoT* b = find(before);
  SmallBlockInfoT* n = from < L.size() ? &L[from] : nullptr;
  const int64_t nOff = n ? n->BlockOffset : -1;
  if (b) {
    b->NextBlock = nOff;
    if (Error e = patch(b->BlockOffset, kNextBlockPos, nOff)) return e;
    SmallBlockInfoT* first = IsFirstChunk(*b) ? b : find(b->Max);
    if (first && first->Class == ClassBlob) {
      first->Max = nOff;
      if (Error e = patch(first->BlockOffset, kMaxPos, nOff)) return e;
    }
  }
  if (n) {
    n->PreviewBlock = b ? b->BlockOffset : -1;
    if (Error e = patch(n->BlockOffset, kPreviewBlockPos, n->PreviewBlock)) return e;
  }
  return {};
}

Error FullScanner::dropContained(int64_t id, Chain& L) {
  // Each entry is compared with the last one kept, also after a drop.
  size_t w = 1;
  for (size_t k = 1; k < L.size(); ++k) {
    const SmallBlockInfoT& prev = L[w - 1];
    if (L[k].Min <= prev.Min || L[k].Max <= prev.Max) {
      // Mostly the copy a split left behind; otherwise rows out of place.
      VLOG_WARNING("repair: base", name_, "block of series", id, "at offset", L[k].BlockOffset,
                   "does not follow the block before it in time: its", L[k].Offset, "rows from", L[k].Min, "to",
                   L[k].Max, "dropped");
      if (Error e = freeBlock(id, L[k])) return e;
      count(1, 1);
      continue;
    }
    if (L[k].Class == ClassRows && L[k].Min <= prev.Max) {
      // A power loss kept one block's new state beside its neighbour's old
      // one; either may hold rows that are owed.
      Result<bool> kept = mergeOverlap(id, L[w - 1], L[k]);
      if (!kept) return kept.error();
      if (!*kept) continue;
    }
    L[w++] = L[k];
  }
  L.resize(std::min(w, L.size()));
  return {};
}

// The header's row count, patched in place as the links are.
constexpr int64_t kOffsetPos = 32;
constexpr int64_t kMinPos = 16;

int64_t RowTime(const uint8_t* row) { return static_cast<int64_t>(LoadBE64(row)); }

Result<bool> FullScanner::mergeOverlap(int64_t id, SmallBlockInfoT& a, SmallBlockInfoT& b) {
  const int64_t na = std::clamp<int64_t>(a.Offset, 0, units_);
  const int64_t nb = std::clamp<int64_t>(b.Offset, 0, units_);
  std::vector<uint8_t> ra(static_cast<size_t>(na * kRowSize)), rb(static_cast<size_t>(nb * kRowSize));
  if (IoResult rd = f_.File().ReadAt(ra, a.BlockOffset + kHeaderSize); rd.err) return rd.err;
  if (IoResult rd = f_.File().ReadAt(rb, b.BlockOffset + kHeaderSize); rd.err) return rd.err;
  // Both blocks' rows in time order; a time both hold keeps the younger
  // block's row.
  std::vector<uint8_t> all;
  all.reserve(ra.size() + rb.size());
  int64_t i = 0, j = 0;
  while (i < na || j < nb) {
    const uint8_t* x = i < na ? ra.data() + i * kRowSize : nullptr;
    const uint8_t* y = j < nb ? rb.data() + j * kRowSize : nullptr;
    const uint8_t* take;
    if (!y || (x && RowTime(x) < RowTime(y))) {
      take = x;
      ++i;
    } else {
      if (x && RowTime(x) == RowTime(y)) ++i;
      take = y;
      ++j;
    }
    all.insert(all.end(), take, take + kRowSize);
  }
  const int64_t n = static_cast<int64_t>(all.size()) / kRowSize;
  const int64_t inA = std::min(n, units_);
  VLOG_WARNING("repair: base", name_, "blocks of series", id, "at offsets", a.BlockOffset, "and", b.BlockOffset,
               "overlap in time: their", na + nb, "rows merged into", n);
  const std::span<const uint8_t> partA(all.data(), static_cast<size_t>(inA * kRowSize));
  if (IoResult w = f_.File().WriteAt(partA, a.BlockOffset + kHeaderSize); w.err) return w.err;
  a.Offset = inA;
  a.Max = RowTime(all.data() + (inA - 1) * kRowSize);
  if (Error e = patch(a.BlockOffset, kOffsetPos, a.Offset)) return e;
  if (Error e = patch(a.BlockOffset, kMaxPos, a.Max)) return e;
  count(1, 1);
  if (inA == n) {
    // All of them fit in the first: the second goes.
    if (Error e = freeBlock(id, b)) return e;
    return false;
  }
  const std::span<const uint8_t> partB(all.data() + inA * kRowSize, static_cast<size_t>((n - inA) * kRowSize));
  if (IoResult w = f_.File().WriteAt(partB, b.BlockOffset + kHeaderSize); w.err) return w.err;
  b.Offset = n - inA;
  b.Min = RowTime(partB.data());
  if (Error e = patch(b.BlockOffset, kOffsetPos, b.Offset)) return e;
  if (Error e = patch(b.BlockOffset, kMinPos, b.Min)) return e;
  return true;
}

void FullScanner::relinkAndIndex(int64_t id, const Chain& L, int64_t kept) {
  if (L.empty()) return;
  BlockIndexFields f;
  int64_t rows = 0, start = kMaxTime, end = kMinTime;
  for (size_t i = 0; i < L.size(); ++i) {
    const SmallBlockInfoT& e = L[i];
    ++r_.offset;
    progress(50);

    const int64_t prev = i == 0 ? -1 : L[i - 1].BlockOffset;
    const int64_t next = i + 1 < L.size() ? L[i + 1].BlockOffset : -1;
    if (e.PreviewBlock != prev || e.NextBlock != next) {
      count(1, 1);
      note("lost chain repaired");
      if (f_.PatchLinks(e.BlockOffset, prev, next)) ++r_.errCount;
    }

    if (id != SeriesInfoId && !series_.count(id)) {
      SeriesT s;
      s.Name = std::to_string(id) + "-???";
      s.Type = e.Class == ClassBlob ? kTypeBANY : kTypeSANY;
      s.Id = id;
      s.Class = e.Class;
      series_.emplace(id, std::move(s));
      seriesNeedUpdate_ = true;
    }

    const int64_t off = e.BlockOffset;
    if (off == kept) {
      // The empty end counts as a block of the chain, as the engine counts
      // its write block, and spans nothing.
      f.Count = SatAdd(f.Count, 1);
      ++f.subIndex.back().Count;
      continue;
    }
    if (e.Class == ClassRows) {
      rows = e.Offset;
      start = e.Min;
      end = e.Max;
    } else if (e.Class == ClassBlob) {
      rows = ChunkOf(e) <= 1 ? 1 : 0;
      start = end = e.Min;
    } else {
      rows = 0;  // a damaged class: counted as a block, spanning what came before
    }
    if (f.subIndex.empty()) {
      f.Count = 1;
      f.RowCount = rows;
      f.S = f.E = off;
      f.Min = start;
      f.Max = end;
      f.subIndex.push_back(BlockSubIndexT{1, off, off, start, end});
      continue;
    }
    f.Count = SatAdd(f.Count, 1);
    f.RowCount = SatAdd(f.RowCount, rows);
    if (f.Max < end) {
      f.E = off;
      f.Max = end;
    }
    if (start < f.Min) {
      f.S = off;
      f.Min = start;
    }
    BlockSubIndexT& s = f.subIndex.back();
    if (s.Count < IndexBlockSize) {
      ++s.Count;
      if (end > s.Max) {
        s.E = off;
        s.Max = end;
      }
      if (start < s.Min) {
        s.S = off;
        s.Min = start;
      }
    } else {
      f.subIndex.push_back(BlockSubIndexT{1, off, off, start, end});
    }
  }
  f_.Index().Store(id, std::make_shared<BlockIndexT>(id, std::move(f)));
}

// --- finish --------------------------------------------------------------------

Error FullScanner::finish() {
  if (seriesNeedUpdate_) {
    if (Error e = writeSeries()) {
      VLOG_ERROR("repair: base", name_, "series file:", e.Text());
      ++r_.errCount;
    }
  }
  MapIndexBlockT& map = f_.Index();
  // The rebuilt index replaces the file whatever it held.
  map.MarkChanged();
  const BlockIndexPtr sys = map.Load(SeriesInfoId);
  const int64_t first = sys ? sys->GetS() : 0;
  if (static_cast<int64_t>(r_.infoBlock.seriesOffset) != first) {
    if (Error e = UpdateSystemSeriesOffset(f_.File(), first, r_.baseInstance->Info().SystemSeriesOffset)) return e;
  }
  return map.Save();
}

Error FullScanner::readSeries() {
  series_.clear();
  const std::string path = f_.Stem() + ".srd";
  Result<SideFileT> f = OpenSideFile(path);
  if (!f) return f.error();
  if (f->size == 0) {
    std::string word;
    AppendVersionWord(word);
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(word.data()), word.size());
    if (IoResult w = PwriteFull(f->fd.get(), bytes, 0, "write " + path); w.err) return w.err;
    return f->fd.Close();
  }
  RecordReaderT rd;
  if (Error e = rd.Start(f->fd.get(), f->size)) return e;
  if (rd.Version() < 1 || rd.Version() > 3) return Error::Text("invalid base format");
  for (;;) {
    Result<bool> more = rd.Next();
    if (!more) return more.error().Is(errs::BaseIndexCorrupted) ? Error(errs::MapSeriesDataBroken) : more.error();
    if (!*more) break;
    SeriesT s;
    if (Error e = decodeSRD(rd.Payload(), s)) return e;
    if (!s.deleted) series_.try_emplace(s.Id, std::move(s));
  }
  return f->fd.Close();
}

Error FullScanner::writeSeries() {
  std::vector<int64_t> ids;
  ids.reserve(series_.size());
  for (const auto& [id, s] : series_)
    if (!s.deleted) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  std::string image;
  image.reserve(kSideFileHeader + ids.size() * kSrdRecordLen);
  AppendVersionWord(image);
  for (int64_t id : ids) encodeSRD(series_.at(id), image);
  return WriteFileAtomic(f_.Stem() + ".srd", image, DefaultConfig.FileMode);
}

Error FullScanner::Run() {
  EndState end{r_};
  if (!r_.baseInstance) return errs::BaseInstanceNotFound;
  if (Error e = start()) return e;
  if (Error e = pass1()) return e;
  if (Error e = pass2()) return e;
  return finish();
}

}  // namespace

Error fullScan(Repair& r) { return FullScanner(r).Run(); }

}  // namespace vel::engine
