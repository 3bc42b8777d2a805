/*
 * Holds the registry of a base's series in memory and keeps it in step with the series records in
 * storage. Open fills it from the stored records, or from the ".srd" file for a version 1 base,
 * which it then converts. Add, Create, Update, Store, Delete and the transit value setters run
 * under a WriteGuard, while lookups take only a shared lock on mx_. Replaced and removed records
 * move to retired_, because block indexes and callers of Series() hold plain pointers to them.
 * Transit values are kept out of memory and are read from the stored record each time.
 */
#include "engine/series/map_series.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <type_traits>
#include <vector>

#include "common/file_ops.h"
#include "common/duration.h"
#include "common/errors.h"
#include "common/file_util.h"
#include "common/json_writer.h"
#include "common/logger.h"
#include "common/lower_case.h"
#include "common/path.h"
#include "engine/blocks/block_index.h"
#include "engine/file/side_file.h"
#include "engine/series/srd.h"

namespace vel::engine {

namespace {

using Clock = std::chrono::steady_clock;

// Rows asked for in each follow-up page. The first one repeats the previous page's last row, so a
// full page brings 9999 new ones.
constexpr int64_t kPageRows = 10000;

// The registry copy drops the transit values, so code that needs them must go to the stored
// record, as Update does before it rewrites one.
std::shared_ptr<SeriesT> Registered(const SeriesT& s) {
  auto p = std::make_shared<SeriesT>(s);
  p->TransitValues.reset();
  return p;
}

void LogLoad(Clock::time_point started) {
  if (logger::DebugLevel.load(std::memory_order_relaxed) != 2) return;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started).count();
  VLOG_DEBUG("load series", ShortDur(ns));
}

// Null when the value is not a byte list; takePage then skips the row, while readSeries reports an
// undecodable record.
const Bytes* RowBytes(const RecT& r) { return r.Value.If<Bytes>(); }

// A ".srd" record keeps only the lifetime's text; without the parsed value
// a converted series would never be shortened.
void FillLifeTime(SeriesT& s) {
  if (s.Looping.Lt.empty()) return;
  Result<int64_t> ns = ParseDuration(s.Looping.Lt);
  // Text that does not parse gives a lifetime of 0 instead of failing the open.
  s.Looping.LifeTime = ns ? *ns : 0;
}

// The caller must hold mx_. The result shares ownership of the records, so it stays usable after
// the lock is released, even if a series is replaced meanwhile.
template <class Map>
std::vector<SeriesPtr> Snapshot(const Map& m) {
  std::vector<SeriesPtr> out;
  out.reserve(m.size());
  for (const auto& kv : m) {
    // The system series' map holds records, the normal series' entries.
    if constexpr (std::is_same_v<std::decay_t<decltype(kv.second)>, std::shared_ptr<SeriesT>>) out.push_back(kv.second);
    else out.push_back(kv.second.s);
  }
  return out;
}

}  // namespace

// The storage's write lock, then `mod`; released in the opposite order.
class MapSeries::WriteGuard {
 public:
  // Lock order is storage, then mod_, then mx_ for short spells inside. Taking a WriteGuard while
  // holding mx_ would turn that order round and could deadlock.
  explicit WriteGuard(MapSeries& m) : st_(m.storage_) {
    st_.LockWrites();
    lk_ = std::unique_lock(m.mod_);
  }
  ~WriteGuard() {
    // Unlocked by hand because members are destroyed only after this body has run; otherwise the
    // storage lock would go first, with mod_ still held.
    lk_.unlock();
    st_.UnlockWrites();
  }
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;

 private:
  SeriesStorage& st_;
  std::unique_lock<std::mutex> lk_;
};

MapSeries::MapSeries(SeriesStorage& storage) : storage_(storage) {}

// --- open and close -------------------------------------------------------------

Error MapSeries::Open(const std::string& path, MapIndexBlockT& index) {
  // Only the address is kept, so the index must outlive its use here. It is set first because
  // startBare, Create and openV1 look series up in it.
  index_ = &index;
  {
    std::unique_lock lk(mx_);
    // Cleared before loading, since CheckOrAdd and registerNew refuse new series while closed_ is
    // set.
    closed_ = false;
  }
  if (storage_.Version() == 1) return openV1(path);
  return openCurrent(path);
}

Error MapSeries::openCurrent(const std::string& path) {
  const Clock::time_point started = Clock::now();
  // Registered before the records are read, so a stored record with the same id cannot replace it:
  // CheckOrAdd keeps an entry that is already there.
  SetSysSeries(SystemSeries());

  RecWitchCP page;
  Error e = storage_.ReadRange(SeriesInfoId, std::numeric_limits<int64_t>::max(), page);
  // A base without records may still have a repair's ".srd" to merge.
  if (!e.Is(errs::SeriesIndexNotFound)) {
    // DataNextDataIndex does not count as a failure here; whatever rows came with it are still
    // taken.
    if (e && !e.Is(errs::DataNextDataIndex)) return e;
    takePage(page, 0);
    // Follows the continuation points. If a page ends with series 7, the next might hold 7, 8 and
    // 9, and starting at index 1 takes just 8 and 9. A page of fewer than two rows has nothing new
    // and ends the loop.
    while (page.HasContinuation && page.EndCP) {
      const RecordPointerT cp = *page.EndCP;
      RecWitchCP next;
      Error ne = storage_.ReadFromCP(cp, kPageRows, next);
      if (ne && !ne.Is(errs::DataNextDataIndex)) return ne;
      if (!next.Recs || next.Recs->size() < 2) break;
      // Each page begins with the row at its point, which the last one ended with.
      takePage(next, 1);
      // An end point that has not moved would fetch the same page for ever.
      if (next.EndCP && *next.EndCP == cp) break;
      page = std::move(next);
    }
  }

  // The merge goes first, so that startBare sees the series it added. An error from either step
  // returns before the unlink, and the next open can merge the file again: ids already added are
  // then skipped as known.
  if (Error me = mergeSrd(path)) return me;
  if (Error se = startBare()) return se;
  const std::string srd = path + ".srd";
  // A NUL inside the path would cut the C string short and name a different file.
  if (!HasNul(srd)) Fops().Unlink(srd.c_str());
  LogLoad(started);
  return {};
}

// Rows that are not byte lists or do not decode are passed over, so one bad record does not stop
// the open. When an id occurs twice, the first record stays.
void MapSeries::takePage(const RecWitchCP& page, size_t from) {
  if (!page.Recs) return;
  const RecList& rows = *page.Recs;
  for (size_t i = from; i < rows.size(); ++i) {
    const Bytes* b = RowBytes(rows[i]);
    if (!b) continue;
    SeriesT s;
    if (s.decode(*b)) continue;
    // A record marked deleted is registered too: its id stays taken, but Len() does not count it.
    CheckOrAdd(s);
  }
}

Error MapSeries::mergeSrd(const std::string& path) {
  const std::string srd = path + ".srd";
  Result<int> opened = OpenRegularFile(srd, O_RDONLY | O_CLOEXEC);
  if (!opened) {
    if (opened.error().ErrnoValue() != ENOENT) VLOG_WARNING("series file not merged:", opened.error().Text());
    return {};
  }
  SideFd fd(*opened);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || st.st_size == 0) return {};
  RecordReaderT rd;
  if (rd.Start(fd.get(), static_cast<int64_t>(st.st_size))) return {};
  for (;;) {
    Result<bool> more = rd.Next();
    if (!more) {
      // Damage ends the merge without an error and keeps the series created so far, whereas openV1
      // fails on the same error.
      if (more.error().Is(errs::BaseIndexCorrupted)) return {};
      return more.error();
    }
    if (!*more) return {};
    SeriesT s;
    if (Error e = decodeSRD(rd.Payload(), s)) return e;
    FillLifeTime(s);
    // A record already in the base wins over the one in the file. Skipping known ids also keeps
    // Create from failing with IncorrectSeriesIdExist.
    if (s.deleted || s.Id == SeriesInfoId || Known(s.Id)) continue;
    // Create takes the WriteGuard itself, so this method must be called without one.
    if (Error e = Create(s)) {
      VLOG_ERROR("merge series of " + srd + ":", e.Text());
      return e;
    }
  }
}

// A power loss can keep a series' record and lose the blocks and index
// entry written beside it (none synced yet); a repair then finds no chain.
// Such a series comes back empty, as it was made, rather than listed with
// reads that find no index.
// A series without an index beside an index of rows without a series is
// damage, though: an id changed in the index file, whose rows a fresh
// start would hide.
Error MapSeries::startBare() {
  // Two passes: first the series without an index, then the indexes without a series. If series 5
  // has no index and index 9 holds 120 rows but has no record, the open fails; if index 9 holds no
  // rows, series 5 is started empty.
  std::vector<int64_t> bare;
  for (int64_t id : Ids())
    if (!index_->Load(id)) bare.push_back(id);
  if (bare.empty()) return {};
  for (const BlockIndexPtr& idx : index_->GetAllSorted()) {
    if (idx->Id() == SeriesInfoId || Known(idx->Id()) || idx->Snapshot().RowCount <= 0) continue;
    VLOG_ERROR("block index: rows of series", idx->Id(), "which has no record, and series", bare.front(),
               "without an index");
    return errs::BaseIndexCorrupted;
  }
  for (int64_t id : bare) {
    VLOG_WARNING("series", id, "has no blocks left: started empty");
    if (Error e = storage_.StartStorage(id)) return e;
  }
  return {};
}

// Converts a version 1 base: the ".srd" file is loaded into the registry, each series is written
// as a record, the version becomes 3, and the file is removed last. Stopped before the version
// changes, the next open starts again from the file.
Error MapSeries::openV1(const std::string& path) {
  const Clock::time_point started = Clock::now();
  const std::string srd = path + ".srd";
  Result<SideFileT> f = OpenSideFile(srd);
  if (!f) return f.error();
  // Closes the file and joins a close error to the first one, so neither is lost.
  auto fail = [&](Error e) { return Error::Join({std::move(e), f->fd.Close()}); };

  if (f->size > 0) {
    RecordReaderT rd;
    if (Error e = rd.Start(f->fd.get(), f->size)) return fail(e);
    for (;;) {
      Result<bool> more = rd.Next();
      if (!more) {
        if (more.error().Is(errs::BaseIndexCorrupted)) return fail(errs::MapSeriesDataBroken);
        return fail(more.error());
      }
      if (!*more) break;
      SeriesT s;
      if (Error e = decodeSRD(rd.Payload(), s)) return fail(e);
      FillLifeTime(s);
      if (!s.deleted) CheckOrAdd(s);
    }
  }

  std::vector<int64_t> ids = Ids();
  for (int64_t id : ids) {
    // The index keeps a plain pointer to the registered record, which stays valid after a
    // replacement because the old record goes to retired_.
    if (BlockIndexPtr idx = index_->Load(id)) idx->SetLinkSeries(Series(id));
  }
  // The file may have held a SeriesInfoId record, which CheckOrAdd put into sys_; the built-in one
  // is used only when it did not.
  if (!Known(SeriesInfoId)) SetSysSeries(SystemSeries());
  LogLoad(started);

  // Ids() follows the map's own order; sorting makes the records go out by ascending id.
  std::sort(ids.begin(), ids.end());
  {
    WriteGuard g(*this);
    for (int64_t id : ids) {
      // The lookup holds mx_ only inside the lambda, and the shared pointer keeps the record alive
      // during the write.
      const Owned s = [&] {
        std::shared_lock lk(mx_);
        return findLocked(id);
      }();
      if (!s) continue;
      if (Error e = writeRecord(*s)) return e;
    }
  }
  if (Error e = storage_.UpdateVersion(3)) return e;

  // The records and the new version are already written here, so trouble with the old file is
  // logged and does not fail the open.
  if (Error e = f->fd.Close()) VLOG_ERROR("close " + srd + ":", e.Text());
  if (Fops().Unlink(srd.c_str()) != 0) VLOG_ERROR(Error::Errno(errno, "remove " + srd).Text());
  return {};
}

// Empties the normal series but leaves sys_ in place, so the system series can still be loaded.
// Records move to retired_, which keeps pointers handed out earlier valid. A second call finds
// nothing to do.
Error MapSeries::Close() {
  std::unique_lock lk(mx_);
  for (auto& [id, e] : series_) {
    // The entry has only a raw pointer to its name text, so the memory must go back to names_
    // before the map is cleared.
    freeForms(e);
    retired_.push_back(std::move(e.s));
  }
  series_.clear();
  byName_.clear();
  live_ = 0;
  nameBytes_ = 0;
  closed_ = true;
  return {};
}

bool MapSeries::Closed() const {
  std::shared_lock lk(mx_);
  return closed_;
}

// --- registry -----------------------------------------------------------------

MapSeries::Named MapSeries::named(const SeriesT& s) {
  Named n{Registered(s), {}, 0};
  AppendLower(n.forms, s.Name);
  n.lower = n.forms.size();
  AppendJsonText(n.forms, s.Name);
  return n;
}

// The caller must hold mx_, shared or exclusive. SeriesInfoId is looked up only in sys_, any other
// id only in series_.
MapSeries::Owned MapSeries::findLocked(int64_t id) const {
  if (id == SeriesInfoId) {
    auto it = sys_.find(id);
    return it == sys_.end() ? nullptr : it->second;
  }
  auto it = series_.find(id);
  return it == series_.end() ? nullptr : it->second.s;
}

// Adds or replaces an entry; the caller must hold mx_ exclusively. Dropping the old entry first
// keeps live_, nameBytes_ and byName_ right: with three live series, replacing one takes live_
// from 3 to 2 and back to 3.
void MapSeries::putLocked(Named n) {
  const int64_t id = n.s->Id;
  dropLocked(id);
  byName_.emplace(std::string_view(n.s->Name), id);
  live_ += n.s->deleted ? 0 : 1;
  // An empty name still gets one byte. freeForms works out the same size from the two lengths,
  // since memory must be returned with the size it was allocated with.
  Entry e{std::move(n.s), static_cast<char*>(names_.allocate(std::max<size_t>(n.forms.size(), 1), 1)), n.lower,
          n.forms.size() - n.lower};
  n.forms.copy(e.forms, n.forms.size());
  nameBytes_ += e.json;
  series_.emplace(id, std::move(e));
}

void MapSeries::freeForms(const Entry& e) { names_.deallocate(e.forms, std::max<size_t>(e.lower + e.json, 1), 1); }

// Undoes what putLocked did, and does nothing for an unknown id. The caller must hold mx_
// exclusively.
void MapSeries::dropLocked(int64_t id) {
  auto it = series_.find(id);
  if (it == series_.end()) return;
  const SeriesT& old = *it->second.s;
  auto [b, e] = byName_.equal_range(std::string_view(old.Name));
  for (; b != e; ++b) {
    // The name can match entries of other series, so the one to erase is picked by id.
    if (b->second == id) {
      byName_.erase(b);
      break;
    }
  }
  live_ -= old.deleted ? 0 : 1;
  nameBytes_ -= it->second.json;
  freeForms(it->second);
  retired_.push_back(std::move(it->second.s));
  series_.erase(it);
}

SeriesPtr MapSeries::Load(int64_t id) const {
  std::shared_lock lk(mx_);
  return findLocked(id);
}

// Looks only among the normal series, so unlike Load it gives null for SeriesInfoId.
SeriesPtr MapSeries::LoadSeries(int64_t id) const {
  std::shared_lock lk(mx_);
  auto it = series_.find(id);
  return it == series_.end() ? nullptr : it->second.s;
}

SeriesPtr MapSeries::LoadSysSeries(int64_t id) const {
  std::shared_lock lk(mx_);
  auto it = sys_.find(id);
  return it == sys_.end() ? nullptr : it->second;
}

SeriesPtr MapSeries::LoadByName(std::string_view name) const {
  std::shared_lock lk(mx_);
  auto it = byName_.find(name);
  if (it == byName_.end()) return nullptr;
  auto s = series_.find(it->second);
  return s == series_.end() ? nullptr : s->second.s;
}

// Changes memory only and writes no record. It replaces an entry with the same id, and does
// nothing once the registry is closed.
void MapSeries::SetSeries(const SeriesT& s) {
  Named e = named(s);
  std::unique_lock lk(mx_);
  if (!closed_) putLocked(std::move(e));
}

void MapSeries::SetSysSeries(const SeriesT& s) {
  Owned p = Registered(s);
  std::unique_lock lk(mx_);
  Owned& slot = sys_[s.Id];
  if (slot) retired_.push_back(std::move(slot));
  slot = std::move(p);
}

void MapSeries::DelSeries(int64_t id) {
  std::unique_lock lk(mx_);
  dropLocked(id);
}

// True only if the series was added; an existing entry is left as it is. The closed_ check applies
// to normal series, not to the system one.
bool MapSeries::CheckOrAdd(const SeriesT& s) {
  if (s.Id == SeriesInfoId) {
    Owned p = Registered(s);
    std::unique_lock lk(mx_);
    return sys_.try_emplace(s.Id, std::move(p)).second;
  }
  Named e = named(s);
  std::unique_lock lk(mx_);
  if (closed_ || series_.contains(s.Id)) return false;
  putLocked(std::move(e));
  return true;
}

int64_t MapSeries::Len() const {
  std::shared_lock lk(mx_);
  return live_;
}

std::vector<SeriesPtr> MapSeries::GetAll() const {
  std::shared_lock lk(mx_);
  return Snapshot(series_);
}

// `lower` must already be in lower case, and an empty one matches every name. `hit` runs with mx_
// held shared, so it must not call anything here that locks mx_ exclusively, and it must copy text
// it wants to keep. False means the search stopped early because `ended` was set.
bool MapSeries::FindNames(std::string_view lower, const std::atomic<bool>& ended,
                          const std::function<void(std::string_view)>& hit) const {
  std::shared_lock lk(mx_);
  for (const auto& [id, e] : series_) {
    if (ended.load(std::memory_order_relaxed)) return false;
    if (e.Lower().find(lower) != std::string_view::npos) hit(e.Json());
  }
  return true;
}

// What FindNames would pass to `hit` if every name matched: the number of names and their total
// JSON bytes. Series marked deleted count here, though not in Len().
std::pair<size_t, size_t> MapSeries::FindRoom() const {
  std::shared_lock lk(mx_);
  return {series_.size(), nameBytes_};
}

std::vector<SeriesPtr> MapSeries::GetSystemAll() const {
  std::shared_lock lk(mx_);
  return Snapshot(sys_);
}

bool MapSeries::Known(int64_t id) const {
  std::shared_lock lk(mx_);
  return findLocked(id) != nullptr;
}

// An unknown id is answered with ClassRows, not an error.
uint8_t MapSeries::ClassOf(int64_t id) const {
  std::shared_lock lk(mx_);
  const Owned s = findLocked(id);
  return s ? s->Class : ClassRows;
}

// The pointer outlives the lock because replaced records go to retired_, but after an Update it
// shows the old state.
SeriesT* MapSeries::Series(int64_t id) {
  std::shared_lock lk(mx_);
  return findLocked(id).get();
}

std::vector<int64_t> MapSeries::Ids() const {
  std::shared_lock lk(mx_);
  std::vector<int64_t> ids;
  ids.reserve(series_.size());
  for (const auto& [id, s] : series_) ids.push_back(id);
  return ids;
}

// --- writes -------------------------------------------------------------------

Error MapSeries::writeRecord(const SeriesT& s) {
  std::string rec;
  if (Error e = s.encode(rec)) return e;
  return storage_.WriteRecord(s.Id, rec);
}

// Checks and registers a new series, and returns its encoded record for the caller to write.
// Callers hold the WriteGuard, so no other Add, Create or Store can take the id between the check
// and putLocked. The class comes from the type, whatever `s` carries. Encoding comes before
// registering, so a failure there leaves the registry unchanged.
Result<std::string> MapSeries::registerNew(const SeriesT& s) {
  {
    std::shared_lock lk(mx_);
    if (closed_) return errs::BaseNotOpened;
    if (s.Id == SeriesInfoId) return errs::IncorrectNewSeriesId;
    if (series_.contains(s.Id)) return errs::IncorrectSeriesIdExist;
  }
  Result<uint8_t> cls = ValidSeriesType(s.Type);
  if (!cls) return cls.error();
  SeriesT rec = s;
  rec.Class = *cls;
  std::string bytes;
  if (Error e = rec.encode(bytes)) return e;
  Named e = named(rec);
  std::unique_lock lk(mx_);
  putLocked(std::move(e));
  return bytes;
}

// Only registers the series and writes its record; unlike Create, it starts no storage and links
// no index.
Error MapSeries::Add(const SeriesT& s) {
  WriteGuard g(*this);
  Result<std::string> bytes = registerNew(s);
  if (!bytes) return bytes.error();
  return storage_.WriteRecord(s.Id, *bytes);
}

Error MapSeries::Create(const SeriesT& s) {
  bool started = false;
  Error failed;
  {
    WriteGuard g(*this);
    Result<std::string> bytes = registerNew(s);
    if (!bytes) return bytes.error();
    // A repair's placeholder stands for a series whose blocks and index
    // survived: a new write block would cut its chain off.
    if (BlockIndexPtr idx = index_ ? index_->Load(s.Id) : nullptr) {
      idx->SetLinkSeries(Series(s.Id));
    } else {
      // Set before the call, so that a start which fails halfway is dropped as well.
      started = true;
      failed = storage_.StartStorage(s.Id);
    }
    if (!failed) failed = storage_.WriteRecord(s.Id, *bytes);
  }
  if (!failed) return {};
  // A series left registered without its record or storage could take no
  // row, or be gone after the next open, and would block its id meanwhile.
  if (started) {
    if (Error d = storage_.DropSeries(s.Id)) VLOG_ERROR(d);
  }
  // A record never written makes the drop above fail at its last step,
  // before the table lets the series go.
  if (LoadSeries(s.Id)) DelSeries(s.Id);
  return failed;
}

// Returns the registered record if `s` may replace it. The type may change only within its class,
// and an invalid type gives the same error as one of another class. SeriesInfoId is refused, since
// only series_ is searched.
Result<MapSeries::Owned> MapSeries::checkUpdate(const SeriesT& s) const {
  Owned cur;
  {
    std::shared_lock lk(mx_);
    if (closed_) return errs::BaseNotOpened;
    auto it = series_.find(s.Id);
    if (it == series_.end()) return errs::IncorrectSeriesIdExist;
    cur = it->second.s;
  }
  Result<uint8_t> cls = ValidSeriesType(s.Type);
  if (!cls || *cls != cur->Class) return errs::IncorrectNewSeriesType;
  return cur;
}

Error MapSeries::Update(const SeriesT& s) {
  WriteGuard g(*this);
  Result<Owned> cur = checkUpdate(s);
  if (!cur) return cur.error();

  SeriesT rec = s;
  rec.Class = (*cur)->Class;
  // An update always writes a live record, so updating a series marked deleted brings it back into
  // Len().
  rec.deleted = false;
  // Only a record that is missing or unreadable as a record goes without
  // its transit values; any other failure could be passing.
  bool undecodable = false;
  Result<SeriesT> stored = readSeries(s.Id, &undecodable);
  if (stored) {
    // Transit values passed in by the caller are ignored; the stored ones carry over.
    rec.TransitValues = std::move(stored->TransitValues);
  } else if (stored.error().Is(errs::SeriesNotFound) || undecodable) {
    rec.TransitValues.reset();
  } else {
    return stored.error();
  }
  // Written before the registry changes, so a failed write leaves the old record in force.
  if (Error e = writeRecord(rec)) return e;

  Named e = named(rec);
  const Owned next = e.s;
  {
    std::unique_lock lk(mx_);
    putLocked(std::move(e));
  }
  // Indexes link the record by plain pointer; the old one stays alive in
  // retired_, so a reader still holding it is safe.
  if (index_) {
    // Relinked only if the index still points at the record just replaced; any other link is left
    // alone.
    if (BlockIndexPtr idx = index_->Load(s.Id); idx && idx->LinkSeries() == cur->get()) {
      idx->SetLinkSeries(next.get());
    }
  }
  return {};
}

Error MapSeries::Store(int64_t id, uint8_t cls) {
  // The block store calls this while it writes the system series for a
  // table write that holds `mod`: a known id must not wait for it. The
  // system series' record is fixed and never stored.
  if (id == SeriesInfoId || Known(id)) return {};
  // The id is checked again under the guard, because another thread may have registered it since
  // the first look.
  WriteGuard g(*this);
  {
    std::shared_lock lk(mx_);
    if (closed_) return errs::BaseNotOpened;
    if (findLocked(id)) return {};
  }
  SeriesT s;
  // The placeholder is named after its id, so series 42 is called "42". Its class comes from the
  // caller, not from the type.
  s.Name = std::to_string(id);
  s.Type = 27;
  s.Id = id;
  s.Looping.Type = LoopInherit;
  s.Class = cls;
  Named e = named(s);
  {
    std::unique_lock lk(mx_);
    putLocked(std::move(e));
  }
  return writeRecord(s);
}

Error MapSeries::Delete(int64_t id) {
  WriteGuard g(*this);
  {
    std::shared_lock lk(mx_);
    if (!series_.contains(id)) return errs::IncorrectSeriesNotFound;
  }
  // The stored record goes first; if that fails, the series stays registered.
  if (Error e = storage_.DeleteRecord(id)) return e;
  std::unique_lock lk(mx_);
  dropLocked(id);
  return {};
}

// --- transit values -------------------------------------------------------------

Result<SeriesT> MapSeries::readSeries(int64_t id, bool* undecodable) {
  RecWitchCP r;
  Error e = storage_.ReadRange(id, id, r);
  const bool rows = r.Recs && !r.Recs->empty();
  if (e.Is(errs::SeriesIndexNotFound)) return errs::SeriesNotFound;
  // DataNextDataIndex is accepted only when rows came with it.
  if (e && !(e.Is(errs::DataNextDataIndex) && rows)) return e;
  // The first row must be the one asked for: if 7 was wanted and the row has time 9, series 7 has
  // no record.
  if (!rows || r.Recs->front().Time != id) return errs::SeriesNotFound;
  const Bytes* b = RowBytes(r.Recs->front());
  SeriesT s;
  Error de = b ? s.decode(*b) : Error::Text("msgpack: series record is not a byte list");
  if (de) {
    if (undecodable) *undecodable = true;
    return de;
  }
  return s;
}

// Reads the record, changes a copy and writes it back under one guard, so two changes at once
// cannot lose each other's values. The registry needs no update, as it holds no transit values.
template <class F>
Error MapSeries::changeTransit(int64_t id, F&& change) {
  WriteGuard g(*this);
  Result<SeriesT> rec = readSeries(id);
  if (!rec) return rec.error();
  change(rec->TransitValues);
  // Refuses a record whose series is not registered or has another class, before anything is
  // written.
  if (Result<Owned> cur = checkUpdate(*rec); !cur) return cur.error();
  return writeRecord(*rec);
}

Result<std::optional<TransitMap>> MapSeries::GetTransitValues(int64_t id) {
  Result<SeriesT> rec = readSeries(id);
  if (!rec) return rec.error();
  return std::move(rec->TransitValues);
}

Result<std::string> MapSeries::GetTransitValue(int64_t id, std::string_view key) {
  Result<SeriesT> rec = readSeries(id);
  if (!rec) return rec.error();
  return TransitValue(rec->TransitValues, key);
}

Error MapSeries::SetTransitValue(int64_t id, std::string_view key, std::string_view value) {
  return changeTransit(id, [&](std::optional<TransitMap>& tv) {
    // A series without transit values has no map at all, so one is made for the first key.
    if (!tv) tv.emplace();
    (*tv)[std::string(key)] = std::string(value);
  });
}

Error MapSeries::SetTransitValues(int64_t id, TransitMap values) {
  return changeTransit(id, [&](std::optional<TransitMap>& tv) { tv = std::move(values); });
}

// Removing the last key leaves an empty map, whereas RemoveTransitValues leaves none. A missing
// key is no error, and the record is written back all the same.
Error MapSeries::RemoveTransitValue(int64_t id, std::string_view key) {
  return changeTransit(id, [&](std::optional<TransitMap>& tv) {
    if (!tv) return;
    if (auto it = tv->find(key); it != tv->end()) tv->erase(it);
  });
}

Error MapSeries::RemoveTransitValues(int64_t id) {
  return changeTransit(id, [](std::optional<TransitMap>& tv) { tv.reset(); });
}

}  // namespace vel::engine
