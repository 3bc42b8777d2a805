#include "engine/file/journal_fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <utility>

#include <xxhash.h>

#include "common/endian.h"
#include "common/errors.h"
#include "common/logger.h"

namespace vel::engine {

namespace {

constexpr uint64_t kMagic = 0x564c4a524e4c0001;  // "VLJRNL", format 1
enum Kind : uint64_t { kWrite = 1, kAppend = 2, kSeal = 3 };
constexpr int64_t kRecHead = 32;
// Writes in place held beyond this are sealed by the writer itself.
constexpr int64_t kMaxHeld = int64_t{64} << 20;
constexpr size_t kChunk = 64 << 10;
// Appends kept to be written again after a failed sync: far more than a
// second of the fastest writes (24 bytes each).
constexpr size_t kMaxAppendsKept = size_t{1} << 22;
// Syncs after a failed one that write the appends again before the block
// file counts as failing for good (until the next open).
constexpr int kMaxRewrites = 4;
// Journal space each file takes at its open, so that a disk that fills
// later still lets writes in place through.
constexpr int64_t kJournalReserve = int64_t{1} << 20;

uint64_t HeadCheck(const uint8_t* head, uint64_t seq) { return XXH64(head, 24, seq); }

void PutHead(uint8_t* out, uint64_t kind, int64_t off, int64_t len) {
  StoreBE64(out, kind);
  StoreBE64(out + 8, static_cast<uint64_t>(off));
  StoreBE64(out + 16, static_cast<uint64_t>(len));
}

// Appends one record to out.
void PutRecord(std::vector<uint8_t>& out, uint64_t seq, uint64_t kind, int64_t off, int64_t len,
               std::span<const uint8_t> payload) {
  const size_t at = out.size();
  out.resize(at + static_cast<size_t>(kRecHead) + payload.size());
  uint8_t* h = out.data() + at;
  PutHead(h, kind, off, len);
  StoreBE64(h + 24, XXH64(payload.data(), payload.size(), HeadCheck(h, seq)));
  if (!payload.empty()) std::memcpy(h + kRecHead, payload.data(), payload.size());
}

std::array<uint8_t, kJournalHead> FileHead(uint64_t seq, int64_t size, int64_t prevStart, int64_t prevEnd) {
  std::array<uint8_t, kJournalHead> h{};
  StoreBE64(h.data(), kMagic);
  StoreBE64(h.data() + 8, seq);
  StoreBE64(h.data() + 16, static_cast<uint64_t>(size));
  StoreBE64(h.data() + 24, static_cast<uint64_t>(prevStart));
  StoreBE64(h.data() + 32, static_cast<uint64_t>(prevEnd));
  StoreBE64(h.data() + 40, XXH64(h.data(), 40, 0));
  return h;
}

std::string Folder(const std::string& stem) {
  const std::string f = std::filesystem::path(stem).parent_path().string();
  return f.empty() ? "." : f;
}

// --- play back ---------------------------------------------------------------

struct Rec {
  uint64_t kind = 0;
  int64_t off = 0;
  int64_t len = 0;
  int file = 0;      // index into the journal files
  int64_t at = 0;    // payload position
  int64_t end = 0;   // position after the record
  uint64_t sum = 0;  // an append's XXH64
};

struct Parsed {
  bool valid = false;
  // A head that is neither a head nor the zeros of an emptied file: no
  // write or power cut leaves one (48 bytes within a sector), a bad disk does.
  bool damaged = false;
  uint64_t seq = 0;
  int64_t start = 0;
  int64_t prevStart = 0;
  int64_t prevEnd = 0;
  int64_t validEnd = 0;  // after the last whole record
  std::vector<Rec> recs;
};

// The records of one journal file up to the first that is not whole.
Result<Parsed> Parse(int fd, int64_t size, int index, const std::string& path, std::vector<uint8_t>& buf) {
  Parsed p;
  if (size < kJournalHead) return p;
  std::array<uint8_t, kJournalHead> head{};
  if (IoResult r = PreadFull(fd, head, 0, path); r.err) return r.err;
  if (LoadBE64(head.data()) != kMagic || LoadBE64(head.data() + 40) != XXH64(head.data(), 40, 0)) {
    p.damaged = std::any_of(head.begin(), head.end(), [](uint8_t b) { return b != 0; });
    return p;
  }
  p.valid = true;
  p.seq = LoadBE64(head.data() + 8);
  p.start = static_cast<int64_t>(LoadBE64(head.data() + 16));
  p.prevStart = static_cast<int64_t>(LoadBE64(head.data() + 24));
  p.prevEnd = static_cast<int64_t>(LoadBE64(head.data() + 32));
  int64_t pos = kJournalHead;
  buf.resize(kChunk);
  while (pos <= size - kRecHead) {
    std::array<uint8_t, kRecHead> h{};
    if (IoResult r = PreadFull(fd, h, pos, path); r.err) return r.err;
    Rec rec;
    rec.kind = LoadBE64(h.data());
    rec.off = static_cast<int64_t>(LoadBE64(h.data() + 8));
    rec.len = static_cast<int64_t>(LoadBE64(h.data() + 16));
    if (rec.kind < kWrite || rec.kind > kSeal || rec.off < 0 || rec.len < 0 ||
        rec.len > std::numeric_limits<int64_t>::max() - rec.off)
      break;
    const int64_t payload = rec.kind == kWrite ? rec.len : rec.kind == kAppend ? 8 : 0;
    if (payload > size - pos - kRecHead) break;
    rec.file = index;
    rec.at = pos + kRecHead;
    rec.end = rec.at + payload;
    XXH64_state_t* st = XXH64_createState();
    XXH64_reset(st, HeadCheck(h.data(), p.seq));
    Error err;
    for (int64_t done = 0; done < payload && !err;) {
      const auto n = static_cast<size_t>(std::min<int64_t>(payload - done, kChunk));
      err = PreadFull(fd, std::span(buf.data(), n), rec.at + done, path).err;
      if (!err) {
        XXH64_update(st, buf.data(), n);
        if (rec.kind == kAppend) rec.sum = LoadBE64(buf.data());
      }
      done += static_cast<int64_t>(n);
    }
    const uint64_t sum = XXH64_digest(st);
    XXH64_freeState(st);
    if (err) return err;
    if (sum != LoadBE64(h.data() + 24)) break;
    p.recs.push_back(rec);
    pos = rec.end;
  }
  p.validEnd = pos;
  return p;
}

// Whether fs holds the append's bytes whole.
Result<bool> Holds(FS& fs, const Rec& r, std::vector<uint8_t>& buf) {
  XXH64_state_t* st = XXH64_createState();
  XXH64_reset(st, 0);
  bool whole = true;
  Error err;
  for (int64_t done = 0; done < r.len;) {
    const auto n = static_cast<size_t>(std::min<int64_t>(r.len - done, kChunk));
    IoResult got = fs.ReadAt(std::span(buf.data(), n), r.off + done);
    if (got.n < static_cast<int64_t>(n)) {
      whole = false;
      if (got.err && !got.err.Is(ErrEOF)) err = got.err;
      break;
    }
    XXH64_update(st, buf.data(), n);
    done += static_cast<int64_t>(n);
  }
  const uint64_t sum = XXH64_digest(st);
  XXH64_freeState(st);
  if (err) return err;
  return whole && sum == r.sum;
}

// Empties a journal file without giving back its space, which a full disk
// could then deny the next records: a head of zeros is no head.
Error Empty(SideFd& fd, const std::string& path) {
  constexpr uint8_t kZero[kJournalHead] = {};
  if (IoResult w = PwriteFull(fd.get(), kZero, 0, path); w.err) return w.err;
  return SyncData(fd.get(), path);
}

}  // namespace

Error ReplayJournal(const std::string& stem, FS& fs, JournalCut* cutOut, JournalDamage onDamage) {
  std::array<SideFd, 2> fds;
  std::array<std::string, 2> paths;
  std::array<Parsed, 2> parsed;
  std::vector<uint8_t> buf;
  bool any = false;
  for (int i = 0; i < 2; ++i) {
    paths[i] = stem + kJournalSuffixes[i];
    if (::access(paths[i].c_str(), F_OK) != 0) continue;
    Result<SideFileT> f = OpenSideFile(paths[i]);
    if (!f) return f.error();
    fds[i] = std::move(f->fd);
    any = any || f->size > 0;
    Result<Parsed> p = Parse(fds[i].get(), f->size, i, paths[i], buf);
    if (!p) return p.error();
    parsed[i] = std::move(*p);
    if (parsed[i].damaged) {
      // Its writes cannot be told from noise: the rows they held are lost,
      // and only a full repair can say which the block file still holds.
      if (onDamage == JournalDamage::Refuse) {
        VLOG_ERROR("block file journal", paths[i], "has a damaged head: the base needs a full repair");
        return errs::BaseCorrupted;
      }
      VLOG_ERROR("block file journal", paths[i], "has a damaged head: its writes are dropped");
    }
  }
  if (!any) return {};

  // Older file first.
  std::vector<const Parsed*> order;
  for (const Parsed& p : parsed) {
    if (p.valid) order.push_back(&p);
  }
  if (order.empty()) {
    // Nothing of a journal this file system wrote: nothing to play back.
    for (int i = 0; i < 2; ++i) {
      if (fds[i].open()) {
        if (Error e = Empty(fds[i], paths[i])) return e;
      }
    }
    return {};
  }
  if (order.size() == 2 && order[0]->seq > order[1]->seq) std::swap(order[0], order[1]);
  // The newer file's records follow the older one's to where the older
  // stood at the switch: where a power loss took some of those, the newer
  // ones must go too, else writes would come back without earlier ones.
  // The file then holds for sure what it held when the older one began.
  int64_t base = 0;
  if (const Parsed* newer = order.back(); newer->prevEnd > 0) {
    const bool follows = order.size() == 2 && order[0]->seq + 1 == newer->seq && order[0]->validEnd >= newer->prevEnd;
    if (!follows) {
      base = newer->prevStart;
      order.pop_back();
    }
  }
  std::vector<Rec> all;
  for (const Parsed* p : order) {
    all.insert(all.end(), p->recs.begin(), p->recs.end());
    base = std::max(base, p->start);
  }
  std::ptrdiff_t sealAt = -1;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].kind == kSeal) sealAt = static_cast<std::ptrdiff_t>(i);
  }
  if (sealAt >= 0) base = std::max(base, all[static_cast<size_t>(sealAt)].off);

  // After the last seal: the file keeps what its appends left whole up to
  // the first one it does not hold (the latest append of a place counts);
  // writes in place into what is cut away go with it.
  const size_t tail = static_cast<size_t>(sealAt + 1);
  std::map<std::pair<int64_t, int64_t>, size_t> latest;
  for (size_t i = tail; i < all.size(); ++i) {
    if (all[i].kind == kAppend) latest[{all[i].off, all[i].len}] = i;
  }
  int64_t cutAt = base;
  int64_t torn = std::numeric_limits<int64_t>::max();
  buf.resize(kChunk);
  for (size_t i = tail; i < all.size(); ++i) {
    const Rec& r = all[i];
    if (r.kind == kSeal) continue;
    cutAt = std::max(cutAt, r.off + r.len);
    if (r.kind != kAppend || latest[{r.off, r.len}] != i || r.off >= torn) continue;
    Result<bool> whole = Holds(fs, r, buf);
    if (!whole) return whole.error();
    if (!*whole) torn = r.off;
  }
  cutAt = std::min(cutAt, torn);
  const int64_t sealed = sealAt >= 0 ? all[static_cast<size_t>(sealAt)].off : base;
  auto played = [&](size_t i) {
    const Rec& r = all[i];
    return r.kind == kWrite && r.off + r.len <= (i < tail ? sealed : cutAt);
  };
  int64_t writes = 0;
  for (size_t i = 0; i < all.size(); ++i) writes += played(i) ? 1 : 0;
  Result<int64_t> size = fs.Stat();
  if (!size) return size.error();
  const bool cut = *size > cutAt;
  if (writes > 0 || cut) {
    if (cut) {
      if (Error e = fs.Truncate(cutAt)) return e;
      if (cutOut) *cutOut = JournalCut{cutAt, *size - cutAt};
    }
    if (Error e = fs.Sync()) return e;
    // What is kept after the last seal is sealed before any of it is played
    // back: played back once, its appends no longer match their sums.
    if (tail < all.size()) {
      const Rec& last = all.back();
      // A newer file past the last record (dropped above, or empty) goes
      // first, else the seal could make it follow the older one.
      const int other = 1 - last.file;
      if (fds[other].open() && parsed[other].valid && parsed[other].seq > parsed[last.file].seq) {
        if (Error e = Empty(fds[other], paths[other])) return e;
      }
      std::vector<uint8_t> rec;
      PutRecord(rec, parsed[last.file].seq, kSeal, cutAt, 0, {});
      if (IoResult w = PwriteFull(fds[last.file].get(), rec, last.end, paths[last.file]); w.err) return w.err;
      if (Error e = SideTruncate(fds[last.file].get(), last.end + static_cast<int64_t>(rec.size()))) return e;
      if (Error e = SyncData(fds[last.file].get(), paths[last.file])) return e;
    }
    for (size_t i = 0; i < all.size(); ++i) {
      if (!played(i)) continue;
      const Rec& r = all[i];
      for (int64_t done = 0; done < r.len;) {
        const auto n = static_cast<size_t>(std::min<int64_t>(r.len - done, kChunk));
        std::span<uint8_t> part(buf.data(), n);
        if (IoResult g = PreadFull(fds[r.file].get(), part, r.at + done, paths[r.file]); g.err) return g.err;
        if (IoResult w = fs.WriteAt(part, r.off + done); w.err) return w.err;
        done += static_cast<int64_t>(n);
      }
    }
    if (Error e = fs.Sync()) return e;
    VLOG_INFO("block file", stem, "journal played back:", writes, "writes put back",
              cut ? "cut at " + std::to_string(cutAt) + " from " + std::to_string(*size) : std::string("no cut"));
  }
  // Newer first: an older file gone while a newer one names it would make
  // the next play-back drop the newer one's records and cut the file back.
  const int first = parsed[1].valid && (!parsed[0].valid || parsed[1].seq > parsed[0].seq) ? 1 : 0;
  for (const int i : {first, 1 - first}) {
    if (fds[i].open()) {
      if (Error e = Empty(fds[i], paths[i])) return e;
    }
  }
  return {};
}

// --- the wrapper --------------------------------------------------------------

Result<std::shared_ptr<JournalFs>> JournalFs::Open(std::shared_ptr<FS> inner, const std::string& stem) {
  if (Error e = ReplayJournal(stem, *inner)) return e;
  std::shared_ptr<JournalFs> j(new JournalFs(std::move(inner), stem));
  Result<int64_t> size = j->inner_->Stat();
  if (!size) return size.error();
  bool made = false;
  for (int i = 0; i < 2; ++i) {
    File& f = j->files_[i];
    f.path = stem + kJournalSuffixes[i];
    made = made || ::access(f.path.c_str(), F_OK) != 0;
    Result<SideFileT> o = OpenSideFile(f.path);
    if (!o) return o.error();
    f.fd = std::move(o->fd);
    f.size = o->size;
    if (o->size != 0) {
      if (Error e = Empty(f.fd, f.path)) return e;
    }
    // Room for a second's records taken while the disk has it.
    (void)room(f, kJournalReserve - kRecHead);
  }
  // A journal whose name a power loss took would take its records along.
  if (made) {
    if (Error e = SyncFolder(Folder(stem))) return e;
  }
  LockGuard lk(j->mu_);
  // Emptied files keep the bytes of earlier records: numbers never used
  // before keep them from passing as records of a later use.
  std::random_device rd;
  j->nextSeq_ = ((uint64_t{rd()} << 32 | rd()) >> 2) + 1;
  j->end_ = *size;
  if (Error e = j->begin(j->files_[0], *size, 0, 0)) return e;
  // A loss cuts back the appends only after the records of a journal it
  // can read: its head is on the disk before the first of them.
  if (Error e = SyncData(j->files_[0].fd.get(), j->files_[0].path)) return e;
  return j;
}

JournalFs::~JournalFs() {
  if (IsOpen()) (void)Close();
}

Error JournalFs::begin(File& f, int64_t size, int64_t prevStart, int64_t prevEnd) {
  f.seq = nextSeq_++;
  f.start = size;
  const auto head = FileHead(f.seq, size, prevStart, prevEnd);
  if (IoResult w = PwriteFull(f.fd.get(), head, 0, f.path); w.err) return w.err;
  f.pos = kJournalHead;
  f.records = 0;
  return {};
}

Error JournalFs::Close() {
  closed_.store(true, std::memory_order_release);
  Error first;
  for (File& f : files_) {
    if (Error e = f.fd.Close(); e && !first) first = e;
  }
  if (inner_) {
    if (Error e = inner_->Close(); e && !first) first = e;
  }
  return first;
}

void JournalFs::patch(const Held& h, std::span<uint8_t> p, int64_t off) {
  if (h.empty() || p.empty()) return;
  const int64_t end = off + static_cast<int64_t>(p.size());
  auto it = h.upper_bound(off);
  if (it != h.begin()) --it;
  for (; it != h.end() && it->first < end; ++it) {
    const int64_t a = std::max(off, it->first);
    const int64_t b = std::min(end, it->first + static_cast<int64_t>(it->second.size()));
    if (a < b) std::memcpy(p.data() + (a - off), it->second.data() + (a - it->first), static_cast<size_t>(b - a));
  }
}

IoResult JournalFs::ReadAt(std::span<uint8_t> p, int64_t off) {
  if (!anyHeld_.load(std::memory_order_acquire)) return inner_->ReadAt(p, off);
  SharedLockGuard a(applyMu_);
  IoResult r = inner_->ReadAt(p, off);
  if (r.n > 0) {
    LockGuard lk(mu_);
    const auto got = p.first(static_cast<size_t>(r.n));
    patch(sealing_, got, off);
    patch(held_, got, off);
  }
  return r;
}

void JournalFs::hold(std::span<const uint8_t> p, int64_t off) {
  const int64_t end = off + static_cast<int64_t>(p.size());
  auto it = held_.upper_bound(off);
  if (it != held_.begin() && std::prev(it)->first + static_cast<int64_t>(std::prev(it)->second.size()) > off) --it;
  if (it == held_.end() || it->first >= end) {
    held_.emplace(off, std::vector<uint8_t>(p.begin(), p.end()));
    heldBytes_ += static_cast<int64_t>(p.size());
    anyHeld_.store(true, std::memory_order_release);
    return;
  }
  if (it->first == off && static_cast<int64_t>(it->second.size()) >= static_cast<int64_t>(p.size()) &&
      (std::next(it) == held_.end() || std::next(it)->first >= end)) {
    std::memcpy(it->second.data(), p.data(), p.size());  // the same block again
    return;
  }
  // Merge every held write it overlaps into one extent, the new bytes on top.
  int64_t lo = std::min(off, it->first);
  int64_t hi = end;
  auto last = it;
  for (; last != held_.end() && last->first < end; ++last) {
    hi = std::max(hi, last->first + static_cast<int64_t>(last->second.size()));
  }
  std::vector<uint8_t> merged(static_cast<size_t>(hi - lo));
  for (auto j = it; j != last; ++j) {
    std::memcpy(merged.data() + (j->first - lo), j->second.data(), j->second.size());
    heldBytes_ -= static_cast<int64_t>(j->second.size());
  }
  std::memcpy(merged.data() + (off - lo), p.data(), p.size());
  held_.erase(it, last);
  heldBytes_ += hi - lo;
  held_.emplace(lo, std::move(merged));
}

bool JournalFs::overlapsHeld(int64_t off, int64_t n) const {
  auto it = held_.upper_bound(off);
  if (it != held_.begin() && std::prev(it)->first + static_cast<int64_t>(std::prev(it)->second.size()) > off) return true;
  return it != held_.end() && it->first < off + n;
}

bool JournalFs::room(File& f, int64_t n) {
  const int64_t need = f.pos + n + kRecHead;  // and a seal after it
  if (need <= f.size) return true;
  for (const int64_t want : {std::max(need, 2 * f.size), need}) {
    if (::posix_fallocate(f.fd.get(), 0, want) == 0) {
      f.size = want;
      return true;
    }
  }
  return false;
}

IoResult JournalFs::WriteAt(std::span<const uint8_t> p, int64_t off) {
  if (off < 0 || p.empty()) return inner_->WriteAt(p, off);
  // A journal file the disk cannot grow is emptied by a seal, and the
  // write tried once more.
  for (int attempt = 0;; ++attempt) {
    IoResult r;
    bool full = false;
    {
      LockGuard lk(mu_);
      File& f = files_[active_];
      const auto n = static_cast<int64_t>(p.size());
      int64_t inPlace = off < end_ ? std::min(n, end_ - off) : 0;
      // A block appended since this journal file began has no older state
      // on the disk to keep: its rewrite goes to the file at once, journaled
      // as an append that takes the place of the first.
      if (inPlace == n && off >= f.start) {
        const auto it = young_.find(off);
        if (it != young_.end() && it->second == n && !overlapsHeld(off, n)) inPlace = 0;
      }
      if (inPlace > 0 && journalBroken_.load(std::memory_order_acquire) && heldBytes_ + inPlace > kMaxHeld) {
        // No seal can take them any more: held in memory up to the bound only.
        return IoResult{0, Error::Errno(EIO, "block file journal: a sync failed; no more writes in place are held")};
      }
      rec_.clear();
      if (inPlace > 0) PutRecord(rec_, f.seq, kWrite, off, inPlace, p.first(static_cast<size_t>(inPlace)));
      uint64_t appendSum = 0;
      if (inPlace < n) {
        const auto rest = p.subspan(static_cast<size_t>(inPlace));
        std::array<uint8_t, 8> sum{};
        appendSum = XXH64(rest.data(), rest.size(), 0);
        StoreBE64(sum.data(), appendSum);
        PutRecord(rec_, f.seq, kAppend, off + inPlace, n - inPlace, sum);
      }
      Error err;
      if (!room(f, static_cast<int64_t>(rec_.size()))) {
        err = Error::Errno(ENOSPC, "write " + f.path);
      } else if (IoResult w = PwriteFull(f.fd.get(), rec_, f.pos, f.path); w.err) {
        err = w.err;
      }
      if (err) {
        if (attempt > 0 || err.ErrnoValue() != ENOSPC || f.records == 0) return IoResult{0, err};
        full = true;
      } else {
        f.pos += static_cast<int64_t>(rec_.size());
        ++f.records;
        unsealed_.store(true, std::memory_order_release);
        if (inPlace > 0) hold(p.first(static_cast<size_t>(inPlace)), off);
        r.n = inPlace;
        if (inPlace < n) {
          young_[off + inPlace] = n - inPlace;
          IoResult w = inner_->WriteAt(p.subspan(static_cast<size_t>(inPlace)), off + inPlace);
          if (w.n > 0) end_ = std::max(end_, off + inPlace + w.n);
          // Only a write the file took whole can be written again whole.
          if (w.n == n - inPlace && appends_.size() < kMaxAppendsKept) {
            appends_.push_back({off + inPlace, n - inPlace, appendSum});
          } else if (w.n == n - inPlace && !lostAppends_) {
            // Syncs that keep failing: too many to write again in time.
            lostAppends_ = Error::Errno(EIO, "sync " + f.path + ": the block file failed to sync for too long");
          }
          r.n += w.n;
          r.err = w.err;
        }
        if (heldBytes_ <= kMaxHeld) return r;
      }
    }
    Error e = seal();
    if (e) VLOG_ERROR("block file journal seal:", e.Text());
    if (!full) return r;  // the write was made; the seal only bounded what is held
    if (e) return IoResult{0, e};
  }
}

Error JournalFs::Sync() { return seal(); }

Error JournalFs::SyncAppends() {
  uint64_t upto = 0, failures = 0;
  bool rewrite = false;
  {
    LockGuard lk(mu_);
    // Once on the disk, a rewrite in place would tear what a sync covered.
    young_.clear();
    if (lostAppends_) return lostAppends_;
    upto = appendsBase_ + appends_.size();
    failures = syncFailures_;
    rewrite = syncFailed_;
  }
  if (!rewrite) {
    Error e = inner_->Sync();
    if (settle(e, upto, failures)) return e;
  }
  // The appends must be written again first, which only a seal may do.
  return seal();
}

Error JournalFs::syncFile() {
  for (;;) {
    uint64_t upto = 0, failures = 0;
    bool rewrite = false;
    {
      LockGuard lk(mu_);
      if (lostAppends_) return lostAppends_;
      rewrite = syncFailed_;
      upto = appendsBase_ + appends_.size();
      failures = syncFailures_;
    }
    if (rewrite) {
      if (Error e = rewriteAppends()) return e;
    }
    Error e = inner_->Sync();
    if (settle(e, upto, failures)) return e;
  }
}

bool JournalFs::settle(const Error& e, uint64_t upto, uint64_t failures) {
  LockGuard lk(mu_);
  if (e) {
    ++syncFailures_;
    syncFailed_ = true;
    return true;
  }
  // A sync beside this one failed: the kernel told it, not this one, of
  // writes it dropped.
  if (syncFailures_ != failures) return false;
  const uint64_t done = std::min<uint64_t>(upto - std::min(upto, appendsBase_), appends_.size());
  appends_.erase(appends_.begin(), appends_.begin() + static_cast<std::ptrdiff_t>(done));
  appendsBase_ += done;
  syncFailed_ = false;
  rewrites_ = 0;
  return true;
}

Error JournalFs::rewriteAppends() {
  // Writers wait: a block written again must not pass over a newer write.
  LockGuard lk(mu_);
  if (++rewrites_ > kMaxRewrites) {
    // A disk that keeps failing: each pass would write more again.
    lostAppends_ = Error::Errno(EIO, "sync " + stem_ + ": the block file failed to sync " +
                                         std::to_string(kMaxRewrites + 1) + " times in a row");
    VLOG_ERROR(lostAppends_.Text());
    return lostAppends_;
  }
  std::vector<uint8_t> buf;
  std::set<std::pair<int64_t, int64_t>> seen;  // the newest write of a place counts
  for (auto it = appends_.rbegin(); it != appends_.rend(); ++it) {
    if (!seen.insert({it->off, it->len}).second) continue;
    buf.resize(static_cast<size_t>(it->len));
    IoResult r = inner_->ReadAt(buf, it->off);
    if (r.err || r.n != it->len || XXH64(buf.data(), buf.size(), 0) != it->sum) {
      lostAppends_ = Error::Errno(EIO, "sync " + stem_ + ": the block file no longer holds a write at " +
                                           std::to_string(it->off) + " that a failed sync may have lost");
      VLOG_ERROR(lostAppends_.Text());
      return lostAppends_;
    }
    if (IoResult w = inner_->WriteAt(buf, it->off); w.err) return w.err;
  }
  return {};
}

Error JournalFs::seal() {
  LockGuard s(sealMu_);
  bool resumed = false;
  if (Error e = sealOnce(resumed)) return e;
  // A seal a failure left half-way is done; what came after it is not.
  return resumed ? sealOnce(resumed) : Error();
}

Error JournalFs::journalFailed(const Error& e) {
  // The kernel may have dropped the journal's records and tells only this
  // sync: a later one that passed would let a loss find the journal broken
  // behind writes already made in place. Nothing more is written in place
  // until the next open plays back what the journal holds.
  journalError_ = Error::Errno(EIO, "block file journal: a sync failed (" + e.Text() +
                                        "); writes in place wait for the next open");
  journalBroken_.store(true, std::memory_order_release);
  VLOG_ERROR(journalError_.Text());
  return journalError_;
}

Error JournalFs::sealOnce(bool& resumed) {
  if (journalError_) return journalError_;
  int old = -1;
  int64_t size = 0;
  bool nothing = false;
  {
    LockGuard lk(mu_);
    resumed = sealingFile_ >= 0;
    if (sealingFile_ < 0 && files_[active_].records == 0) {
      unsealed_.store(false, std::memory_order_release);
      nothing = true;
    } else if (sealingFile_ < 0) {
      const int next = 1 - active_;
      if (Error e = begin(files_[next], end_, files_[active_].start, files_[active_].pos)) return e;
      old = active_;
      active_ = next;
      young_.clear();
      unsealed_.store(false, std::memory_order_release);
      sealing_.swap(held_);
      heldBytes_ = 0;
      sealingFile_ = old;
      sealSize_ = end_;
    }
    old = sealingFile_;
    size = sealSize_;
  }
  // Nothing journaled since the last seal; the file may still hold writes
  // of the journal's play-back or a cut.
  if (nothing) return syncFile();
  File& f = files_[old];
  // The appends it names are on the disk before its seal says so.
  if (Error e = syncFile()) return e;
  std::vector<uint8_t> rec;
  PutRecord(rec, f.seq, kSeal, size, 0, {});
  if (IoResult w = PwriteFull(f.fd.get(), rec, f.pos, f.path); w.err) return w.err;
  if (Error e = SyncData(f.fd.get(), f.path)) return journalFailed(e);
  // sealing_ changes only here, under sealMu_: read without mu_.
  for (const auto& [off, bytes] : sealing_) {
    if (IoResult w = inner_->WriteAt(bytes, off); w.err) return w.err;
  }
  if (Error e = syncFile()) return e;
  File* fresh = nullptr;
  {
    // The active file no longer needs this one before it: its own records
    // count even where this one is gone. Set before this one is emptied,
    // so that no moment has the records after the switch depend on a file
    // that is no longer there.
    LockGuard lk(mu_);
    File& now = files_[active_];
    const auto head = FileHead(now.seq, now.start, 0, 0);
    if (IoResult w = PwriteFull(now.fd.get(), head, 0, now.path); w.err) return w.err;
    fresh = &now;
  }
  if (Error e = SyncData(fresh->fd.get(), fresh->path)) return journalFailed(e);
  if (Error e = Empty(f.fd, f.path)) return e;
  f.pos = 0;
  f.records = 0;
  LockGuard a(applyMu_);
  LockGuard lk(mu_);
  sealing_.clear();
  sealingFile_ = -1;
  anyHeld_.store(!held_.empty(), std::memory_order_release);
  return {};
}

Error JournalFs::Truncate(int64_t size) {
  if (Error e = seal()) return e;
  LockGuard lk(mu_);
  if (Error e = inner_->Truncate(size)) return e;
  end_ = size;
  return {};
}

int64_t JournalFs::HeldBytes() const {
  LockGuard lk(mu_);
  int64_t n = heldBytes_;
  for (const auto& [off, b] : sealing_) n += static_cast<int64_t>(b.size());
  return n;
}

}  // namespace vel::engine
