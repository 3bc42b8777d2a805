/*
 * Keeps per-series block indexes in memory and writes them to a side file of length-prefixed
 * records that starts with a version word. Index setters raise a changed mark shared with the map,
 * and Save turns a listing of the map into a whole new file image, while SaveNew only appends one
 * record. Appended records are remembered until a full save lands, so a save that listed earlier
 * cannot drop them. Listings are numbered to keep an older image from replacing a newer one. A
 * background thread runs delayed saves; Close stops it first, saves once more and then empties the
 * map.
 */
#include "engine/blocks/block_index.h"

#include <algorithm>
#include <cassert>

#include "common/config.h"
#include "common/endian.h"
#include "common/errors.h"
#include "common/file_util.h"
#include "common/logger.h"
#include "engine/file/fs.h"
#include "engine/file/side_file.h"

namespace vel::engine {

namespace {

// Eight 8-byte words: id, Max, Min, S, E, Count, RowCount and the number of sub-indexes.
// EncodeRecord and DecodePayload must agree on this order.
constexpr size_t kFixedFields = 64;  // payload bytes before the sub-indexes
// Five 8-byte words: S, E, Max, Min, Count.
constexpr size_t kSubIndexSize = 40;
// Series-file payload offset of a record's deleted flag.
constexpr size_t kSeriesDeletedAt = 527;

// Returns the position after the word, so that calls can be chained field by field.
inline uint8_t* Put64(uint8_t* p, int64_t v) {
  StoreBE64(p, static_cast<uint64_t>(v));
  return p + 8;
}

inline int64_t Get64(const uint8_t* p) { return static_cast<int64_t>(LoadBE64(p)); }

}  // namespace

// --- BlockIndexT ---

std::vector<BlockSubIndexT> BlockIndexT::GetSubIndex() const {
  LockGuard lk(mu_);
  return f_.subIndex;
}

BlockIndexFields BlockIndexT::Snapshot() const {
  LockGuard lk(mu_);
  return f_;
}

// Counts the leading sub-indexes that are valid ranges in strictly rising, non-overlapping time
// order. For [1..3], [4..6], [6..9] the result is 2, because the third starts at the second's Max.
// An entry with Min above Max also ends the prefix.
int64_t BlockIndexT::OrderedPrefix(const std::vector<BlockSubIndexT>& sub) {
  size_t k = 0;
  while (k < sub.size() && sub[k].Min <= sub[k].Max && (k == 0 || sub[k - 1].Max < sub[k].Min)) ++k;
  return static_cast<int64_t>(k);
}

void BlockIndexT::SetE(int64_t e) {
  LockGuard lk(mu_);
  f_.E = e;
  // Raised while the index lock is held, the same lock under which Bind replaces the mark.
  MarkChanged();
}

void BlockIndexT::SetSubIndex(std::vector<BlockSubIndexT> sub) {
  LockGuard lk(mu_);
  f_.subIndex = std::move(sub);
  MarkChanged();
}

// Appends to "out" and leaves what is already there. The length word does not count its own four
// bytes: two sub-indexes give a length of 64 + 80 = 144 and 148 bytes appended. The E returned is
// the one encoded, as both are read under one lock.
int64_t BlockIndexT::EncodeRecord(std::string& out) const {
  LockGuard lk(mu_);
  const size_t len = kFixedFields + kSubIndexSize * f_.subIndex.size();
  const size_t at = out.size();
  out.resize(at + 4 + len);
  auto* p = reinterpret_cast<uint8_t*>(out.data() + at);
  StoreBE32(p, static_cast<uint32_t>(len));
  p += 4;
  p = Put64(p, Id_);
  p = Put64(p, f_.Max);
  p = Put64(p, f_.Min);
  p = Put64(p, f_.S);
  p = Put64(p, f_.E);
  p = Put64(p, f_.Count);
  p = Put64(p, f_.RowCount);
  p = Put64(p, static_cast<int64_t>(f_.subIndex.size()));
  for (const BlockSubIndexT& s : f_.subIndex) {
    p = Put64(p, s.S);
    p = Put64(p, s.E);
    p = Put64(p, s.Max);
    p = Put64(p, s.Min);
    p = Put64(p, s.Count);
  }
  return f_.E;
}

// Reads what EncodeRecord wrote after the length word. "id" is set only once the sizes have been
// checked, and bytes beyond the last sub-index are ignored.
Result<BlockIndexFields> BlockIndexT::DecodePayload(std::span<const uint8_t> payload, int64_t& id) {
  if (payload.size() < kFixedFields) return ErrLoadIndex;
  const uint8_t* p = payload.data();
  // The sub-index count is the last fixed word. A 144-byte payload has room for (144 - 64) / 40 =
  // 2, so a count of 3 is refused.
  const int64_t n = Get64(p + 56);
  // Checked against what the record holds before anything is allocated.
  if (n < 0 || static_cast<uint64_t>(n) > (payload.size() - kFixedFields) / kSubIndexSize) return ErrLoadIndex;
  id = Get64(p);
  BlockIndexFields f;
  f.Max = Get64(p + 8);
  f.Min = Get64(p + 16);
  f.S = Get64(p + 24);
  f.E = Get64(p + 32);
  f.Count = Get64(p + 40);
  f.RowCount = Get64(p + 48);
  f.subIndex.resize(static_cast<size_t>(n));
  p += kFixedFields;
  for (BlockSubIndexT& s : f.subIndex) {
    s.S = Get64(p);
    s.E = Get64(p + 8);
    s.Max = Get64(p + 16);
    s.Min = Get64(p + 24);
    s.Count = Get64(p + 32);
    p += kSubIndexSize;
  }
  return f;
}

// --- MapIndexBlockT ---

MapIndexBlockT::MapIndexBlockT() : changed_(std::make_shared<std::atomic<bool>>(false)) {}

MapIndexBlockT::~MapIndexBlockT() { StopSaver(); }

// Shares the map's changed mark with the index, so that a later setter on the index makes the next
// Save write.
void MapIndexBlockT::Bind(const BlockIndexPtr& idx) {
  LockGuard lk(idx->mu_);
  idx->mark_ = changed_;
}

BlockIndexPtr MapIndexBlockT::Load(int64_t id) const {
  LockGuard lk(mx_);
  if (id == SeriesInfoId) return s_;
  auto it = m_.find(id);
  return it == m_.end() ? nullptr : it->second;
}

void MapIndexBlockT::Store(int64_t id, BlockIndexPtr idx) {
  if (!idx) return;
  // Done before the map lock is taken, since index locks come first in the lock order.
  Bind(idx);
  LockGuard lk(mx_);
  assert(!holder_ || holder_());
  if (id == SeriesInfoId) {
    s_ = std::move(idx);
  } else {
    // After Close, only the SeriesInfoId index is still accepted, until Open clears the flag.
    if (closed_) return;
    m_[id] = std::move(idx);
  }
  gen_.fetch_add(1, std::memory_order_relaxed);
  MarkChanged();
}

Error MapIndexBlockT::Delete(int64_t id) {
  LockGuard lk(mx_);
  assert(!holder_ || holder_());
  // Keeps the index alive after it leaves the map, so that its deleted flag can still be set.
  BlockIndexPtr gone;
  if (id == SeriesInfoId) {
    if (!s_) return errs::IncorrectSeriesNotFound;
    gone = std::move(s_);
  } else {
    auto it = m_.find(id);
    if (it == m_.end()) return errs::IncorrectSeriesNotFound;
    gone = std::move(it->second);
    m_.erase(it);
  }
  gen_.fetch_add(1, std::memory_order_relaxed);
  // An index stored later under the same id must not be left out of saves.
  withheld_.erase(id);
  // AddAppended reads this flag: without it, a save could bring back a deleted index from its
  // appended record.
  gone->deleted_.store(true, std::memory_order_release);
  MarkChanged();
  return {};
}

int64_t MapIndexBlockT::Len() const {
  LockGuard lk(mx_);
  return static_cast<int64_t>(m_.size());
}

// The check runs inside assert in Store and Delete, so it has no effect where asserts are
// disabled.
void MapIndexBlockT::RequireHolder(std::function<bool()> holder) {
  LockGuard lk(mx_);
  holder_ = std::move(holder);
}

// Unchecked: the block-file lock guards the map here, which the analysis
// cannot tie to the map's own lock.
BlockIndexT* MapIndexBlockT::Held(int64_t id) const VEL_NO_THREAD_SAFETY_ANALYSIS {
  // Every change comes from a holder of the same lock as the caller's.
  if (id == SeriesInfoId) return s_.get();
  // The pointer handed out is borrowed: it stays valid only while the map or another owner keeps
  // the index.
  const auto it = m_.find(id);
  return it == m_.end() ? nullptr : it->second.get();
}

// The caller holds the map lock. The order of the series is unspecified, as it comes from a hash
// map.
std::vector<BlockIndexPtr> MapIndexBlockT::ListLocked(bool includeSystem) const {
  std::vector<BlockIndexPtr> out;
  out.reserve(m_.size() + 1);
  if (includeSystem && s_) out.push_back(s_);
  for (const auto& [id, idx] : m_) out.push_back(idx);
  return out;
}

std::vector<BlockIndexPtr> MapIndexBlockT::GetAll(bool includeSystem) const {
  LockGuard lk(mx_);
  return ListLocked(includeSystem);
}

namespace {

// E is read under each index's lock, outside the map lock (the lock order
// puts index locks first).
void SortByE(std::vector<BlockIndexPtr>& list) {
  // E is copied once per index, because a value changing under the comparator would break the
  // sort.
  std::vector<std::pair<int64_t, BlockIndexPtr>> keyed;
  keyed.reserve(list.size());
  for (auto& idx : list) keyed.emplace_back(idx->GetE(), std::move(idx));
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < keyed.size(); ++i) list[i] = std::move(keyed[i].second);
}

}  // namespace

std::vector<BlockIndexPtr> MapIndexBlockT::GetAllSorted() const {
  std::vector<BlockIndexPtr> list = GetAll(true);
  SortByE(list);
  return list;
}

// Builds the new map aside and swaps it in at the end, so a read or decode error leaves the
// current map as it was. An empty file gives an empty map.
Error MapIndexBlockT::Open(const std::string& stem) {
  std::string path = stem + ".bmi";
  auto opened = OpenSideFile(path);
  if (!opened) return opened.error();
  SideFd fd = std::move(opened->fd);
  const int64_t size = opened->size;

  std::vector<std::pair<int64_t, BlockIndexFields>> got;
  if (size > 0) {
    RecordReaderT rd;
    if (Error e = rd.Start(fd.get(), size)) return e;
    if (rd.Version() != kSideFileVersion) VLOG_INFO("old base format convertation statrt (map)");
    for (;;) {
      auto more = rd.Next();
      if (!more) return more.error();
      if (!*more) break;
      int64_t id = 0;
      auto f = BlockIndexT::DecodePayload(rd.Payload(), id);
      if (!f) return f.error();
      got.emplace_back(id, std::move(*f));
    }
  }
  // Only read: a failed close loses nothing.
  (void)fd.Close();

  // SaveNew may append a second record for an id already in the file. The stable sort keeps file
  // order among equal ids, so the assignment below lets the later one win: of 7 (old), 9, 7 (new),
  // the new 7 stays.
  std::stable_sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::unordered_map<int64_t, BlockIndexPtr> m;
  m.reserve(got.size());
  BlockIndexPtr s;
  for (auto& [id, f] : got) {
    auto idx = std::make_shared<BlockIndexT>(id, std::move(f));
    Bind(idx);
    if (id == SeriesInfoId) {
      s = std::move(idx);
    } else {
      m[id] = std::move(idx);
    }
  }
  {
    LockGuard lk(mx_);
    m_ = std::move(m);
    s_ = std::move(s);
    gen_.fetch_add(1, std::memory_order_relaxed);
    path_ = std::move(path);
    withheld_.clear();
    closed_ = false;
  }
  // The next Save rewrites a file that had content even if no index changes, which folds repeated
  // records into one.
  if (size > 0) MarkChanged();
  LockGuard lk(debounce_);
  stop_ = false;
  return {};
}

// Lists under the map lock, encodes without it, and writes under the save lock. Does nothing if
// the changed mark is down or no file is open.
Error MapIndexBlockT::Save() {
  if (!Changed()) return {};
  std::vector<BlockIndexPtr> list;
  std::unordered_set<int64_t> fresh;  // unsaved indexes this save lists
  uint64_t gen = 0;
  std::string path;
  std::function<Error()> beforeSave;
  std::unordered_set<int64_t> withheld;
  {
    LockGuard lk(mx_);
    if (path_.empty()) return {};
    // Lowered before the listing: a change made while the image is being built raises it again and
    // is picked up by the next save.
    changed_->store(false, std::memory_order_release);
    list = ListLocked(true);
    if (!withheld_.empty()) {
      withheld = withheld_;
      std::erase_if(list, [&](const BlockIndexPtr& idx) { return withheld.contains(idx->Id()); });
    }
    // Numbered under the same lock as the listing, so a higher number means a later listing.
    gen = ++listGen_;
    path = path_;
    beforeSave = beforeSave_;
    fresh.swap(unsaved_);
    // Counted rather than flagged, because overlapping saves may each have listed the same id.
    for (int64_t id : fresh) ++listedUnsaved_[id];
  }
  Error failed;
  {
    SortByE(list);
    std::string image;
    image.reserve(kSideFileHeader + list.size() * (4 + kFixedFields + kSubIndexSize));
    AppendVersionWord(image);
    for (const auto& idx : list) idx->EncodeRecord(image);

    // Outside the save lock, which writers take to append a record: the
    // blocks listed were written before the listing was taken.
    const Error synced = beforeSave ? beforeSave() : Error();
    LockGuard lk(saveMx_);
    // A save that listed later has already written a newer image.
    if (gen >= writtenGen_) {
      AddAppended(list, withheld, image);
      Error e = synced;
      if (!e) e = WriteFileAtomic(path, image, DefaultConfig.FileMode);
      if (e) {
        // The mark was lowered above, so without this a retry would return early and write
        // nothing.
        MarkChanged();
        failed = e;
      } else {
        writtenGen_ = gen;
        saves_.fetch_add(1, std::memory_order_relaxed);
        // The new file needs no more help from these records; only those appended after it matter
        // to the next save.
        appended_.clear();
      }
    }
  }
  if (!fresh.empty()) {
    LockGuard lk(mx_);
    for (int64_t id : fresh) {
      auto it = listedUnsaved_.find(id);
      if (it != listedUnsaved_.end() && --it->second == 0) listedUnsaved_.erase(it);
    }
    // After a failure the ids count as unsaved again, so SaveIfUnsaved keeps trying for them.
    if (failed) unsaved_.insert(fresh.begin(), fresh.end());
    unsavedCount_.store(static_cast<int64_t>(unsaved_.size() + listedUnsaved_.size()), std::memory_order_release);
  }
  return failed;
}

// The caller holds the save lock. If a save listed 7 and 8 and SaveNew then appended 9, the image
// gains 9's record here; otherwise replacing the file would lose it.
void MapIndexBlockT::AddAppended(const std::vector<BlockIndexPtr>& list, const std::unordered_set<int64_t>& withheld,
                                 std::string& image) {
  if (appended_.empty()) return;
  std::unordered_set<int64_t> listed = withheld;
  listed.reserve(list.size() + withheld.size());
  for (const BlockIndexPtr& idx : list) listed.insert(idx->Id());
  // Appended after the listing was taken: the file being replaced holds them.
  for (const auto& [id, rec] : appended_) {
    if (!listed.contains(id) && !rec.first->deleted_.load(std::memory_order_acquire)) image += rec.second;
  }
}

// On success the id stays withheld from later saves too, until Delete, Readmit or Open lifts that.
Error MapIndexBlockT::SaveWithout(int64_t id) {
  uint64_t need = 0;  // the first listing without it
  {
    LockGuard lk(mx_);
    if (path_.empty()) return {};
    withheld_.insert(id);
    // With six listings taken so far, the sixth may still hold the id; only listing 7 or later is
    // sure to leave it out.
    need = listGen_ + 1;
  }
  // A save running beside this one may have taken the changed mark and not
  // written its file yet: done only once a listing without it is on disk.
  for (;;) {
    MarkChanged();
    if (Error e = Save()) {
      Readmit(id);
      return e;
    }
    {
      LockGuard lk(saveMx_);
      if (writtenGen_ >= need) return {};
    }
    LockGuard lk(mx_);
    if (path_.empty()) return {};  // closed meanwhile
  }
}

void MapIndexBlockT::Readmit(int64_t id) {
  {
    LockGuard lk(mx_);
    if (withheld_.erase(id) == 0) return;
  }
  MarkChanged();
}

// Appends one record instead of rewriting the file. The bytes are not synced here; SyncAppended
// does that.
Error MapIndexBlockT::SaveNew(int64_t id) {
  BlockIndexPtr idx;
  std::string path;
  {
    LockGuard lk(mx_);
    if (path_.empty()) return {};
    if (id == SeriesInfoId) {
      idx = s_;
    } else if (auto it = m_.find(id); it != m_.end()) {
      idx = it->second;
    }
    path = path_;
  }
  if (!idx) return errs::IncorrectSeriesNotFound;
  std::string rec;
  idx->EncodeRecord(rec);

  // Held from open to close, so that a full save cannot replace the file between finding its size
  // and writing at its end.
  LockGuard lk(saveMx_);
  Result<SideFileT> f = OpenSideFile(path);
  if (!f) return f.error();
  std::string bytes;
  if (f->size == 0) AppendVersionWord(bytes);
  bytes += rec;
  const std::span<const uint8_t> out(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (IoResult w = PwriteFull(f->fd.get(), out, f->size, path); w.err) {
    // A record cut short would make the whole file unreadable.
    if (Error t = SideTruncate(f->fd.get(), f->size)) VLOG_ERROR(t.Text());
    (void)f->fd.Close();
    return w.err;
  }
  if (Error e = f->fd.Close()) return e;
  // Recorded only after the write and close succeeded, and before the save lock is released, so
  // the next save to write sees it.
  appended_[id] = {std::move(idx), std::move(rec)};
  appendUnsynced_.store(true, std::memory_order_release);
  return {};
}

Error MapIndexBlockT::SyncAppended() {
  // Taken down before the sync: an append that finishes during it raises the flag again and gets
  // its own sync.
  if (!appendUnsynced_.exchange(false, std::memory_order_acq_rel)) return {};
  std::string path;
  {
    LockGuard lk(mx_);
    path = path_;
  }
  if (path.empty()) return {};
  Error err;
  Result<SideFileT> f = OpenSideFile(path);
  if (!f) {
    err = f.error();
  } else {
    err = SyncData(f->fd.get(), path);
    (void)f->fd.Close();
  }
  if (err) appendUnsynced_.store(true, std::memory_order_release);
  return err;
}

void MapIndexBlockT::SetBeforeSave(std::function<Error()> f) {
  LockGuard lk(mx_);
  beforeSave_ = std::move(f);
}

void MapIndexBlockT::MarkUnsaved(int64_t id) {
  LockGuard lk(mx_);
  if (path_.empty()) return;
  unsaved_.insert(id);
  unsavedCount_.store(static_cast<int64_t>(unsaved_.size() + listedUnsaved_.size()), std::memory_order_release);
}

Error MapIndexBlockT::SaveIfUnsaved(int64_t id) {
  // Lets the common case, with nothing unsaved, pass without the map lock. Ids being written by a
  // running save are counted as well.
  if (unsavedCount_.load(std::memory_order_acquire) == 0) return {};
  {
    LockGuard lk(mx_);
    if (listedUnsaved_.count(id) == 0 && unsaved_.count(id) == 0) return {};
  }
  // A save that listed it may still be writing: a newer one lands after it.
  MarkChanged();
  return Save();
}

void MapIndexBlockT::SetDebounceDelay(std::chrono::milliseconds d) {
  LockGuard lk(debounce_);
  delay_ = d;
}

void MapIndexBlockT::DebounceSave() {
  LockGuard lk(debounce_);
  if (stop_) return;
  // Timed from the first unsaved request: a steady stream of requests must
  // not put the save off for ever.
  if (debounceIsRun_) return;
  timeStart_ = std::chrono::steady_clock::now();
  debounceIsRun_ = true;
  // The thread starts with the first request. StopSaver joins it, so a request after the next Open
  // starts a new one.
  if (!saver_.joinable()) saver_ = std::thread([this] { SaverLoop(); });
  wake_.notify_all();
}

void MapIndexBlockT::SaverLoop() {
  UniqueLock lk(debounce_);
  for (;;) {
    while (!stop_ && !debounceIsRun_) wake_.wait(lk.native());
    // A later request moves timeStart_; the deadline is checked again on waking.
    while (!stop_ && std::chrono::steady_clock::now() - timeStart_ <= delay_) {
      // The loop goes on while the elapsed time equals the delay, so the extra millisecond puts
      // the wake-up past the deadline.
      wake_.wait_until(lk.native(), timeStart_ + delay_ + std::chrono::milliseconds(1));
    }
    // A pending request is dropped here; Close makes up for it with its own Save.
    if (stop_) return;
    debounceIsRun_ = false;
    // Under the debounce lock: a request made now waits and then asks anew.
    if (Error e = Save()) VLOG_ERROR("block index save:", e.Text());
  }
}

void MapIndexBlockT::StopSaver() {
  {
    LockGuard lk(debounce_);
    stop_ = true;
    debounceIsRun_ = false;
  }
  wake_.notify_all();
  // Joined without the debounce lock, which the thread needs in order to see the stop flag and
  // return.
  if (saver_.joinable()) saver_.join();
}

// If the save fails, the map and path are kept and Close can be called again, but the saver stays
// stopped and delayed requests are ignored until Open.
Error MapIndexBlockT::Close() {
  StopSaver();
  if (Error e = Save()) return e;
  LockGuard lk(mx_);
  m_.clear();
  gen_.fetch_add(1, std::memory_order_relaxed);
  // An empty path turns later calls to Save, SaveNew and MarkUnsaved into no-ops.
  path_.clear();
  closed_ = true;
  return {};
}

// --- SeriesCount ---

Result<int64_t> SeriesCount(const std::string& stem) {
  auto f = OpenSideFile(stem + ".srd");
  if (!f) return f.error();
  if (f->size == 0) return int64_t{0};
  RecordReaderT rd;
  if (Error e = rd.Start(f->fd.get(), f->size)) return e;
  if (rd.Version() != kSideFileVersion) return errs::IncorrectSeriesFormat;
  int64_t count = 0;
  for (;;) {
    auto more = rd.Next();
    if (!more) {
      // A record cut by the end of the file ends the count.
      if (more.error().Is(ErrEOF)) return count;
      return more.error();
    }
    if (!*more) return count;
    const auto p = rd.Payload();
    // The flag is at offset 527, so a payload needs at least 528 bytes to hold it.
    if (p.size() <= kSeriesDeletedAt) return errs::IncorrectSeriesFormat;
    if (p[kSeriesDeletedAt] == 0) ++count;
  }
}

}  // namespace vel::engine
