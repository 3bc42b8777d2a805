#pragma once
// The block index of every series of an open base, and the map that holds
// them all in memory from the base's open to its close, kept on disk in the
// side file ".bmi". Each record (after the version word 3) is
//
//   L(4, u32 BE, top bit clear) = 64 + 40 n
//   Id Max Min S E Count RowCount n                 (8 bytes BE each)
//   n times: S E Max Min Count                      (8 bytes BE each)
//
// Max comes before Min, in the record and in each sub-index. A save writes
// every series, the system series included, in ascending order of E; a load
// enters them by ascending Id.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"

namespace vel::engine {

class SeriesT;

// Id of the system series, which holds the base's series table.
inline constexpr int64_t SeriesInfoId = std::numeric_limits<int64_t>::min();
// Blocks per sub-index before a new one is started.
inline constexpr int64_t IndexBlockSize = 1000;

// A record too short for its fields, or with a sub-index count that does not
// fit it.
inline constexpr Sentinel ErrLoadIndex{"error load index"};

// A run of consecutive blocks of one chain.
struct BlockSubIndexT {
  int64_t Count = 0;  // blocks
  int64_t S = -1;     // first block's offset
  int64_t E = -1;     // last block's offset
  int64_t Min = std::numeric_limits<int64_t>::max();
  int64_t Max = std::numeric_limits<int64_t>::min();
  bool operator==(const BlockSubIndexT&) const = default;
};

// The stored fields of a block index other than its id, as a plain value.
// An empty series has S = E = -1, Min = INT64_MAX and Max = INT64_MIN.
struct BlockIndexFields {
  int64_t Count = 0;     // blocks in the chain
  int64_t RowCount = 0;  // rows; values for a blob series
  int64_t S = -1;        // first (oldest) block
  int64_t E = -1;        // write block (rows) or first chunk of the newest value (blob)
  int64_t Min = std::numeric_limits<int64_t>::max();
  int64_t Max = std::numeric_limits<int64_t>::min();
  std::vector<BlockSubIndexT> subIndex;  // chain order
  bool operator==(const BlockIndexFields&) const = default;
};

// The index of one series. Shared: the map and the operations on the series
// hold it by shared_ptr. Every field is read and written under the index's
// own lock (through the accessors, Read or Change), which lies after the
// debounce lock and before the map lock in the lock order. Every change marks
// the map that holds the index changed, so the next save writes it.
class BlockIndexT {
 public:
  explicit BlockIndexT(int64_t id) : Id_(id) {}
  BlockIndexT(int64_t id, BlockIndexFields f) : Id_(id), f_(std::move(f)) {}
  BlockIndexT(const BlockIndexT&) = delete;
  BlockIndexT& operator=(const BlockIndexT&) = delete;

  int64_t Id() const { return Id_; }

  int64_t GetCount() const { return Get(&BlockIndexFields::Count); }
  int64_t GetRowCount() const { return Get(&BlockIndexFields::RowCount); }
  int64_t GetS() const { return Get(&BlockIndexFields::S); }
  int64_t GetE() const { return Get(&BlockIndexFields::E); }
  int64_t GetMin() const { return Get(&BlockIndexFields::Min); }
  int64_t GetMax() const { return Get(&BlockIndexFields::Max); }
  std::vector<BlockSubIndexT> GetSubIndex() const;
  // Every field, copied under the lock.
  BlockIndexFields Snapshot() const;

  void SetE(int64_t e);
  void SetSubIndex(std::vector<BlockSubIndexT> sub);

  // Runs f(const BlockIndexFields&) under the lock and returns its result:
  // several fields read consistently without copying the sub-indexes.
  template <class F>
  auto Read(F&& f) const {
    LockGuard lk(mu_);
    return f(static_cast<const BlockIndexFields&>(f_));
  }

  // As Read, but runs f(const BlockIndexFields&, size_t ordered), where the
  // first `ordered` sub-indexes are in strict time order (each with Min <=
  // Max and its Max below the next one's Min) and so may be binary searched.
  // Worked out at the first such read after a change and kept until the next.
  template <class F>
  auto ReadOrdered(F&& f) const {
    LockGuard lk(mu_);
    if (ordered_ < 0) ordered_ = OrderedPrefix(f_.subIndex);
    return f(static_cast<const BlockIndexFields&>(f_), static_cast<size_t>(ordered_));
  }

  // Holds the index's lock for a change of several fields; marks the map
  // changed when released. Must not call other members of the same index.
  // The analysis cannot follow a guard handed out by value (Change), so
  // the Edit's own members go unchecked; the fields are reached only
  // through it.
  class Edit {
   public:
    explicit Edit(BlockIndexT& idx) VEL_NO_THREAD_SAFETY_ANALYSIS : idx_(&idx) { idx.mu_.lock(); }
    ~Edit() VEL_NO_THREAD_SAFETY_ANALYSIS {
      idx_->MarkChanged();
      idx_->mu_.unlock();
    }
    Edit(const Edit&) = delete;
    Edit& operator=(const Edit&) = delete;
    BlockIndexFields* operator->() VEL_NO_THREAD_SAFETY_ANALYSIS { return &idx_->f_; }
    BlockIndexFields& operator*() VEL_NO_THREAD_SAFETY_ANALYSIS { return idx_->f_; }

   private:
    BlockIndexT* idx_;
  };
  Edit Change() { return Edit(*this); }

  // The series record, set when the index is made or when the block store
  // opens; not stored. It points at a record that outlives the index's use
  // by the engine.
  void SetLinkSeries(SeriesT* series) { linkSeries_.store(series, std::memory_order_release); }
  SeriesT* LinkSeries() const { return linkSeries_.load(std::memory_order_acquire); }

  // Appends the index's record (length and payload) to `out`, encoded under
  // the lock; returns the E it wrote.
  int64_t EncodeRecord(std::string& out) const;
  // A record payload as fields; the id goes to `id`. ErrLoadIndex when the
  // payload is too short for its fixed fields or its sub-indexes.
  static Result<BlockIndexFields> DecodePayload(std::span<const uint8_t> payload, int64_t& id);

 private:
  friend class MapIndexBlockT;
  using Mark = std::shared_ptr<std::atomic<bool>>;

  int64_t Get(int64_t BlockIndexFields::*field) const {
    LockGuard lk(mu_);
    return f_.*field;
  }
  void MarkChanged() VEL_REQUIRES(mu_) {
    ordered_ = -1;
    if (mark_) mark_->store(true, std::memory_order_release);
  }
  static int64_t OrderedPrefix(const std::vector<BlockSubIndexT>& sub);

  // After the map's debounce lock, before its map lock (MapIndexBlockT).
  // Held for a few field reads or changes (the system series' first-block
  // record, written under it when its chain's start moves, is the longest).
  mutable BriefMutex mu_;
  const int64_t Id_;
  BlockIndexFields f_ VEL_GUARDED_BY(mu_);
  Mark mark_ VEL_GUARDED_BY(mu_);  // the changed flag of the map holding the index
  mutable int64_t ordered_ VEL_GUARDED_BY(mu_) = -1;  // ReadOrdered's prefix; -1 until worked out
  std::atomic<SeriesT*> linkSeries_{nullptr};
  std::atomic<bool> deleted_{false};  // taken out of its map
};

using BlockIndexPtr = std::shared_ptr<BlockIndexT>;

// The block indexes of one open base. Thread safe. Locks in the order they
// may nest: the debounce lock, an index's own lock, the map lock, the save
// lock. The map lock is held only for map operations and for taking a save's
// listing; indexes are encoded under their own locks outside it.
class MapIndexBlockT {
 public:
  MapIndexBlockT();
  // Stops the debounced saver without saving (Close is the orderly way).
  ~MapIndexBlockT();
  MapIndexBlockT(const MapIndexBlockT&) = delete;
  MapIndexBlockT& operator=(const MapIndexBlockT&) = delete;

  // The series' index (the system series' id looks at the system slot);
  // null when absent, and for normal series after Close.
  BlockIndexPtr Load(int64_t id) const;
  // Enters or replaces the index and marks the map changed; the index's
  // later changes mark this map. After Close, a normal series' Store does
  // nothing. Must not be called under an index's lock.
  void Store(int64_t id, BlockIndexPtr idx);
  // Removes the index and marks the map changed; IncorrectSeriesNotFound
  // when absent.
  Error Delete(int64_t id);
  // Indexes of normal series.
  int64_t Len() const;
  // From now on Store and Delete are called only by a thread for which
  // holder() is true (checked in debug builds).
  void RequireHolder(std::function<bool()> holder);
  // Load for a thread that holds what RequireHolder named: no lock, no
  // reference taken. Valid while that thread holds it and changes nothing
  // in the map itself.
  BlockIndexT* Held(int64_t id) const;
  // Moves on with every Store, Delete, Open and Close: a pointer from Held
  // is still the map's while it has not moved.
  uint64_t Generation() const { return gen_.load(std::memory_order_relaxed); }
  // Every index, the system series' first when asked for, then the normal
  // ones in no particular order: a snapshot, so the map may change meanwhile.
  std::vector<BlockIndexPtr> GetAll(bool includeSystem) const;
  // Every index, the system series' included, in ascending order of E
  // (equal values in no particular order). Takes each index's lock: not to
  // be called under one.
  std::vector<BlockIndexPtr> GetAllSorted() const;

  // Opens or creates "<stem>.bmi" and loads it; a non-empty file leaves the
  // map marked changed, so the first save rewrites it. Errors: OS errors,
  // ErrEOF (a file shorter than its version word, or ending inside a record),
  // BaseIndexCorrupted (a record length with its top bit set), ErrLoadIndex.
  // Replaces what the map held. A failed Open changes nothing.
  Error Open(const std::string& stem);

  // When the map is marked changed, writes every index to a temporary file
  // in the same folder and renames it over ".bmi", so the old file stays
  // whole on any failure. A failure is returned and leaves the map marked
  // changed. Nothing happens before Open or after Close. Not to be called
  // under an index's lock or the map lock.
  Error Save();
  // Runs before a save renames its file into place (after the listing is
  // taken), so that the block writes the image names are durable first; its
  // error fails the save, which then leaves the old file as it was.
  void SetBeforeSave(std::function<Error()> f);

  // Saves at once without the index of id, which stays in the map for the
  // removal of its chain; later saves leave it out too, until Delete or
  // Readmit. For a series about to be removed: a kill during or after the
  // frees of its blocks must not leave ".bmi" naming them, or the quick
  // check refuses the chain that meets a freed block. Save's errors, after
  // which later saves write the index again. Not to be called under an
  // index's lock or the map lock.
  Error SaveWithout(int64_t id);
  // Later saves write the index of id again (its removal failed).
  void Readmit(int64_t id);

  // Notes that the index of series id has never been saved: a block that
  // holds its rows must not reach the block file before the index is in
  // ".bmi", or a kill leaves the block off every chain the quick check knows.
  void MarkUnsaved(int64_t id);
  // Saves at once when the index of id was marked unsaved and no save that
  // listed it has ended yet (that save is waited for, then a newer one is
  // written); otherwise nothing. Save's errors. The test for "nothing" is
  // one atomic load while no index is unsaved. Not to be called under an
  // index's lock or the map lock.
  Error SaveIfUnsaved(int64_t id);

  // Appends the current record of the index of series id to ".bmi", so
  // that the file names the index from now on without a rewrite of every
  // index (a later record of an id replaces an earlier one at Open, and the
  // next save writes the file compactly again). For a series whose chain
  // starts, before its first block is written. No sync: it holds against a
  // kill of the process, as the block writes do. A write cut short is cut
  // off again. IncorrectSeriesNotFound for an id without an index; OS
  // errors. Nothing happens before Open or after Close. Not to be called
  // under an index's lock or the map lock.
  Error SaveNew(int64_t id);
  // Syncs ".bmi" when SaveNew appended to it since the last such sync, so
  // that the series it names outlive a power loss beside their synced
  // blocks. A failure stays due. OS errors.
  Error SyncAppended();

  // Asks for a save one debounce delay (1 s) after the first request not
  // yet saved; later requests join that save, which runs once, on a saver
  // thread of the map, and a failure goes to the ERROR logger.
  // Waits while a debounced save runs. Does nothing after Close. Not to be
  // called under an index's lock or the map lock.
  void DebounceSave();

  // Stops the debounced saver, saves, then drops the normal series' indexes
  // (the system series' stays loadable) and forgets the file. The caller has
  // stopped every other saver and writer first: changes made meanwhile may be
  // left unsaved. A failed save is returned and leaves the map open and
  // changed: the caller must keep the base's open marker then.
  Error Close();

  // The map or an index in it changed since the last save.
  bool Changed() const { return changed_->load(std::memory_order_acquire); }
  void MarkChanged() { changed_->store(true, std::memory_order_release); }
  // Files written by saves since construction.
  int64_t Saves() const { return saves_.load(std::memory_order_relaxed); }
  // Debounce delay, for tests.
  void SetDebounceDelay(std::chrono::milliseconds d);

 private:
  std::vector<BlockIndexPtr> ListLocked(bool includeSystem) const VEL_REQUIRES(mx_);
  void Bind(const BlockIndexPtr& idx);
  void SaverLoop();
  // The appended records of ids the listing lacks, added to the image.
  void AddAppended(const std::vector<BlockIndexPtr>& list, const std::unordered_set<int64_t>& withheld,
                   std::string& image) VEL_REQUIRES(saveMx_);
  void StopSaver();

  // The map lock: after every index's lock, before the save lock.
  mutable Mutex mx_ VEL_ACQUIRED_BEFORE(saveMx_);
  std::unordered_map<int64_t, BlockIndexPtr> m_ VEL_GUARDED_BY(mx_);  // normal series
  BlockIndexPtr s_ VEL_GUARDED_BY(mx_);                                // the system series
  std::atomic<uint64_t> gen_{0};  // Generation(); moved under mx_
  std::string path_ VEL_GUARDED_BY(mx_);  // ".bmi"; empty without a file
  bool closed_ VEL_GUARDED_BY(mx_) = false;
  uint64_t listGen_ VEL_GUARDED_BY(mx_) = 0;  // saves listed
  std::function<Error()> beforeSave_ VEL_GUARDED_BY(mx_);
  std::function<bool()> holder_ VEL_GUARDED_BY(mx_);

  Mutex saveMx_;
  uint64_t writtenGen_ VEL_GUARDED_BY(saveMx_) = 0;  // newest listing on disk

  // Records appended since the last save that wrote the file (id -> index,
  // record); a save whose listing missed one writes it too, unless the
  // index was deleted meanwhile.
  std::unordered_map<int64_t, std::pair<BlockIndexPtr, std::string>> appended_ VEL_GUARDED_BY(saveMx_);

  // Left out of every save (SaveWithout).
  std::unordered_set<int64_t> withheld_ VEL_GUARDED_BY(mx_);
  // Never saved, and listed by a save still writing (id -> saves).
  std::unordered_set<int64_t> unsaved_ VEL_GUARDED_BY(mx_);
  std::unordered_map<int64_t, int> listedUnsaved_ VEL_GUARDED_BY(mx_);
  std::atomic<int64_t> unsavedCount_{0};  // entries of both

  // The debounce lock, the outermost: the saver thread saves under it.
  Mutex debounce_ VEL_ACQUIRED_BEFORE(mx_);
  std::condition_variable wake_;
  std::chrono::steady_clock::time_point timeStart_ VEL_GUARDED_BY(debounce_){};
  bool debounceIsRun_ VEL_GUARDED_BY(debounce_) = false;
  bool stop_ VEL_GUARDED_BY(debounce_) = false;
  std::thread saver_;  // started under debounce_, joined outside it once stop_ is set
  std::chrono::milliseconds delay_ VEL_GUARDED_BY(debounce_){1000};

  std::shared_ptr<std::atomic<bool>> changed_;
  std::atomic<int64_t> saves_{0};
  std::atomic<bool> appendUnsynced_{false};  // set after each append, cleared as a sync begins
};

// Live records of an old base's series file "<stem>.srd" (created empty when
// absent, which counts 0). Errors: IncorrectSeriesFormat for a version other
// than 3 or a record too short for its deleted flag, BaseIndexCorrupted for a
// length with its top bit set, ErrEOF for a file shorter than its version
// word, OS errors. A record running past the end of the file ends the count.
Result<int64_t> SeriesCount(const std::string& stem);

}  // namespace vel::engine
