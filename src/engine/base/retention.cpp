// The retention worker and the index saver of Quillbase.

#include <algorithm>

#include "common/config.h"
#include "common/logger.h"
#include "engine/base/quillbase.h"
#include "engine/series/series.h"

namespace vel::engine {

namespace {

// The lifetime a setting keeps rows for; 0 when it removes nothing.
int64_t LifeOf(const LoopingT& l) { return l.Type == LoopDuration && l.LifeTime > 0 ? l.LifeTime : 0; }

}  // namespace

int64_t Quillbase::inheritedLifetime() const {
  const LoopingT base = db_.Looping();
  if (base.Type != LoopInherit) return LifeOf(base);
  const CfgT* cfg = opt_.env.Settings();
  return cfg ? LifeOf(cfg->Looping()) : 0;
}

void Quillbase::RefreshRetentionSettings() { inheritedLife_.store(inheritedLifetime(), std::memory_order_relaxed); }

int64_t Quillbase::lifetimeOf(const SeriesT& s, bool fresh) const {
  if (s.Looping.Type != LoopInherit) return LifeOf(s.Looping);
  return fresh ? inheritedLifetime() : inheritedLife_.load(std::memory_order_relaxed);
}

Quillbase::IndexSpan Quillbase::SpanOf(const BlockIndexT& idx) {
  return idx.Read([](const BlockIndexFields& f) { return IndexSpan{f.Min, f.Max, f.S, f.E}; });
}

bool Quillbase::retentionDue(const BlockIndexT& idx, const IndexSpan& sp) {
  const SeriesT* series = idx.LinkSeries();
  if (!series) return false;
  const __int128 life = lifetimeOf(*series, false);
  // An empty index has Max below Min; times far apart must not overflow.
  if (life <= 0 || !(life < static_cast<__int128>(sp.max) - sp.min)) return false;
  // The write block is never dropped: a series of one block keeps it.
  if (sp.s == -1 || sp.s == sp.e) return false;
  const std::optional<FirstBlockInfoT> rec = blocks_.FirstBlocks().LoadTrusted(idx.Id(), sp.min, sp.s, sp.e);
  return !rec || static_cast<__int128>(sp.max) - rec->max > life;
}

void Quillbase::QueueRetention(const BlockIndexPtr& idx) {
  if (idx && retentionDue(*idx, SpanOf(*idx))) putRetention(idx);
}

void Quillbase::LoopingWorker() {
  while (std::optional<RetentionQueue::Entry> e = retention_.Take()) {
    // One oldest block per appended row at most; a step that drops nothing
    // ends the entry.
    for (int64_t i = 0; i < e->rows; ++i) {
      Result<bool> dropped = dropOldest(e->index);
      if (!dropped) {
        VLOG_ERROR(dropped.error().Text());
        break;
      }
      if (!*dropped) break;
    }
    retention_.Done();
  }
  VLOG_DEBUG("looping worker closed");
}

Error Quillbase::validLooping(const BlockIndexPtr& idx) {
  Result<bool> r = dropOldest(idx);
  return r ? Error() : r.error();
}

Result<int64_t> Quillbase::firstBlockNewest(int64_t id, int64_t s, int64_t min, int64_t e, bool locked) {
  if (std::optional<FirstBlockInfoT> rec = blocks_.FirstBlocks().LoadTrusted(id, min, s, e)) return rec->max;
  Result<RowBlockPtr> b = blocks_.GetBlockInfoByOffset(s, id);
  if (!b) return b.error();
  FirstBlockInfoT rec;
  {
    BlockReadGuard g(**b);
    rec.min = (*b)->Min;
    // A blob block spans its value's time alone.
    rec.max = (*b)->Class == ClassBlob ? (*b)->Min : (*b)->Max;
    rec.blockOffset = s;
  }
  if (locked) blocks_.FirstBlocks().Store(id, rec);
  return rec.max;
}

// Unchecked: the block-file lock is taken on the second pass only.
Result<bool> Quillbase::dropOldest(const BlockIndexPtr& idx) VEL_NO_THREAD_SAFETY_ANALYSIS {
  if (!idx || blocks_.IsClose()) return false;
  const SeriesT* series = idx->LinkSeries();
  if (!series) return false;
  const __int128 life = lifetimeOf(*series, true);
  if (life <= 0) return false;

  const int64_t id = idx->Id();
  // Decided before the lock, so that an entry that drops nothing costs the
  // writers nothing, and again under it, since a writer or a deletion may
  // have moved the first block meanwhile.
  for (int pass = 0; pass < 2; ++pass) {
    std::optional<WriteLock> lk;
    if (pass == 1) {
      lk.emplace(*this);
      if (blocks_.IsClose() || blocks_.Index().Load(id) != idx) return false;
    }
    const IndexSpan sp = SpanOf(*idx);
    if (!(life < static_cast<__int128>(sp.max) - sp.min)) return false;
    if (sp.s == -1 || sp.s == sp.e) return false;
    Result<int64_t> newest = firstBlockNewest(id, sp.s, sp.min, sp.e, pass == 1);
    // Without the lock the first block may be going away: asked again under it.
    if (!newest && pass == 0) continue;
    if (!newest) return newest.error();
    if (!(static_cast<__int128>(sp.max) - *newest > life)) return false;
    if (pass == 0) continue;
    // Drops change the chain and the index: under the block-file lock.
    Result<RowBlockPtr> first = blocks_.GetBlockInfoByOffset(sp.s, id);
    if (!first) return first.error();
    if (Error e = blocks_.DelLastBlock(*first, *idx)) return e;
  }
  return true;
}

void Quillbase::IndexWorker() {
  using Clock = std::chrono::steady_clock;
  // Woken every second to refresh the inherited retention setting; the
  // index is saved a whole period after the last save.
  Clock::time_point due = Clock::now() + opt_.indexSavePeriod;
  for (;;) {
    const Clock::duration left = due - Clock::now();
    if (!ctx_.WaitFor(std::min<Clock::duration>(left, std::chrono::seconds(1)))) break;
    RefreshRetentionSettings();
    if (Clock::now() < due) continue;
    if (logger::DebugLevel.load(std::memory_order_relaxed) == 2) {
      VLOG_DEBUG("looping autosave index started", db_.Name());
    }
    if (Error e = blocks_.Index().Save()) VLOG_ERROR(e.Text());
    due = Clock::now() + opt_.indexSavePeriod;
  }
  VLOG_DEBUG("looping autosave index closed");
}

}  // namespace vel::engine
