#pragma once
// The engine of one open base (Quillbase): made by Open when the registry
// connects the base's first user, ended by Close at the last disconnect,
// the removal of the base or shutdown. It owns the base's block store and
// series table and runs the base's workers (retention, the index saver and,
// with auto_save, the auto-save of idle write blocks). Row writes and reads
// of the base run through it. Its clients (the protocols, tasks and tag
// groups) reach it through its face (engine.h), whose operations it
// declares again below with their contracts there; the doors into the
// series table, the block store and the record are for the engine's own
// parts (quillbase_internals.h).
//
// Locks, outermost first: the base's block-file lock (WriteLock: every row
// write, retention's block drops, deletions, series-table writes), then the
// locks of the block store (blocks.h). A retention entry is put into the
// queue only once the calling thread's outermost WriteLock is released, so a
// writer never waits on the queue while it holds a lock the retention worker
// needs.
//
// Close waits for the operations in flight before it writes anything back,
// and later ones fail with BaseNotOpened: row writes and deletions, which run
// under the block-file lock, find the store closed under it; every other
// operation is counted while it runs.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/convert.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/value.h"
#include "engine/base/base.h"
#include "engine/base/engine.h"
#include "engine/base/engine_options.h"
#include "engine/base/read_query.h"
#include "engine/base/series_storage.h"
#include "engine/base/workers.h"
#include "engine/base/write_batch.h"
#include "engine/blocks/block_index.h"
#include "engine/blocks/blocks.h"
#include "engine/chains/delete_rows.h"
#include "engine/chains/ooo_insert.h"
#include "engine/file/block_layout.h"
#include "engine/reads/aggregates.h"
#include "engine/reads/reads.h"
#include "engine/series/map_series.h"
#include "engine/series/rec.h"

namespace vel::engine {

struct QuillbaseInternals;
namespace testing {
struct QuillbaseInside;
}

// The quick check found nothing to check with: the open goes on unchecked.
inline constexpr Sentinel ErrNotChecked{"not checked"};
// A base left closed for lack of file descriptors (EMFILE, ENFILE, or the
// reserve kept for index saves and closes): no damage, try again later.
inline constexpr Sentinel ErrNoDescriptors{"too many open files: no file descriptor left to open the base"};

class Quillbase final : public Engine, public EngineLink {
 public:
  // Opens the engine of base b and sets it as the record's engine (SetDb),
  // in the order: the record's path made absolute, the path rule, the
  // folder (made 0755 when missing), the damaged bit, the open marker
  // "<stem>.lock" (found: the quick check first), the defaults of fs_type,
  // db_size and data_size, the workers, the block store. The caller (the
  // registry) serialises Open and Close of one base. label names the caller
  // in the debug log. Errors: that of making the path absolute,
  // BaseInvalidPath (nothing made), that of making the folder,
  // BaseCorrupted (bit 2 was set; the check failed: bit 2 set with an event
  // to all; the block store did not open: bit 2 set, the store's error
  // logged), the marker's file errors, the size syntax error of db_size.
  // With baseAutoRepair every BaseCorrupted starts a repair. A failed open
  // leaves no worker running and the record without an engine; a marker it
  // made stays, so the next open checks the base.
  static Error Open(BaseT& b, std::string_view label, const EngineOptions& opt = {});

  // Ends the engine: stops the workers and waits for them, refuses new
  // operations and waits for those in flight, writes back the block cache
  // and the write blocks, syncs the block file, saves and closes the block
  // index, closes the block file and the freed-block list, deletes the open
  // marker. A write-back, sync or save that fails is logged and returned:
  // the engine then keeps what it holds (the write blocks with every row
  // acknowledged), keeps refusing new operations and keeps the marker, and
  // the next Close tries again. BaseNotOpened when the engine is closed
  // already.
  Error Close();
  // A Close failed and no later one succeeded: the engine holds rows that
  // are not on the disk.
  bool CloseFailed() const;
  // Close when still open (at shutdown and on destruction); errors logged.
  void Dispose();
  ~Quillbase();
  Quillbase(const Quillbase&) = delete;
  Quillbase& operator=(const Quillbase&) = delete;

  // --- accessors (the face's, and the record's link) ---
  bool IsClose() const override;
  int64_t SeriesLen() const override;
  void SetSizeLimit(int64_t bytes) override;
  int64_t GetBlockSize() const;
  const ConvertT& Converter() const;
  std::optional<int64_t> NewestTime(int64_t id);
  Error SetIndexCache(bool use, int64_t slots);

  // --- series, as clients see them (map_series.h holds the contracts) ---
  Result<SeriesPtr> FindSeries(int64_t id) const;
  SeriesPtr FindAnySeries(int64_t id) const;
  SeriesPtr FindSeriesByName(std::string_view name) const;
  std::vector<SeriesPtr> AllSeries() const;
  bool FindSeriesNames(std::string_view lower, const std::atomic<bool>& ended,
                       const std::function<void(std::string_view)>& hit) const;
  std::pair<size_t, size_t> SeriesNamesRoom() const;
  Error UpdateSeries(const SeriesT& s);
  Result<std::optional<TransitMap>> GetTransitValues(int64_t id);
  Error ChangeTransitValues(int64_t id, TransitChange change);

  // --- row writes (row_writes.cpp) ---

  // The face's Write; errors as Add, and SeriesInvalidId for a reserved id.
  template <class Refused>
  Error Write(WriteBatch& b, Refused&& refused);


  // Writes one row of a rows series, or one value of a blob series (the
  // engine's own restore and tests; clients write through Write): into
  // the series' write block when newer than every row (made when missing,
  // rolled over when full), in time order into it when not older than the
  // block before it, else by the out-of-order insert. A row with the time
  // of an existing row replaces its value and quality. Takes the
  // block-file lock. Returns the block that took the row (of a blob series:
  // the new write block after an append, null otherwise). Errors, nothing
  // written: BaseNotOpened; the write block's ("series id '<id>' not found"
  // for a series the table does not know without auto_add_series);
  // DataClassMissMatch (a block of another class); BaseBlockDataCorrupt
  // (no block index); IncorrectParamValueType (a value of a kind rows do
  // not take); the roll-over's and the insert's errors.
  Result<RowBlockPtr> Add(int64_t id, int64_t t, const Value& v, const Quality& q);
  // --- series ---

  // Creates series s with its storage (MapSeries::Create): registered, its
  // record stored, its first write block and block index made; every
  // failure after the registration takes it out again. Takes the
  // block-file lock for the storage. Errors: SeriesInvalidId for a
  // reserved id (nothing changed); BaseNotOpened; those of
  // MapSeries::Add (IncorrectSeriesIdExist for a known id, nothing changed)
  // and of the first block.
  Error CreateSeries(const SeriesT& s);

  // --- deletion ---

  // Deletes the rows (the values of a blob series) of series id whose times
  // lie in [t1, t2], as delete_rows.h says, under the block-file lock; the
  // web time-out bounds the search for the first block. The count is of
  // the rows deleted, also beside an error. Errors (count 0):
  // BaseNotOpened; SeriesInvalidId for a reserved id (the series table
  // deletes its records itself); then those of the deletion.
  DelRowsResult DelRows(int64_t id, int64_t t1, int64_t t2);
  // Removes series id: every block of its chain, its write block, block
  // index and first-block record, then its record from the series table;
  // the block index is saved one to two seconds after the last removal.
  // Under the block-file lock. Errors: BaseNotOpened; SeriesInvalidId for a
  // reserved id (nothing changes); IncorrectSeriesNotFound for a series the
  // table does not hold (its blocks, if any, are freed); the deletion's and
  // the record's errors, with what was freed before them gone for good.
  Error DelSeries(int64_t id);

  // --- reads (quillbase_reads.cpp) ---
  // The read query names: the read layer's read (reads.h, whose contracts
  // hold, ReadParams included) or the aggregate query (GetRangeForMath of
  // aggregates.h, with the series' type code and the base's converter,
  // bounded by the web time-out from now as by ctx), its result put into
  // out. A read that meets a chain changed under it is made again under
  // the block-file lock. p.conv is the decoder of the series' type
  // (GetConverter of the base's converter), null for the raw bytes.
  // Errors of its own, nothing read: SeriesInvalidId for a reserved id (the
  // point's for FromPoint), BaseNotOpened once the engine closes;
  // IncorrectSeriesId for an aggregate of a series the table does not hold.
  Error Read(const ReadQuery& query, ReadResult& out, const Deadline& ctx = {});

  // Row writes read the retention setting that series inherit (the base's,
  // else the configuration's) from a copy the index saver refreshes every
  // second; a caller that has just changed either may apply it at once.
  void RefreshRetentionSettings();

 private:
  // Engine internals: the system series' writer, the workers, the lock pair.
  // The engine's own files and its tests' QuillbaseInside reach them.
  friend struct testing::QuillbaseInside;
  // The doors into the series table, the block store and the record, for
  // the engine's own parts (quillbase_internals.h).
  friend struct QuillbaseInternals;
  friend class WriteBatch;

  MapSeries& Series() { return series_; }
  BlocksT& GetBlockList() { return blocks_; }
  // The series' block index; null when it has none.
  BlockIndexPtr GetBlockIndex(int64_t id);
  // The file stem: the cleaned folder, "/", the base name.
  const std::string& Path() const { return path_; }
  BaseT& DB() { return db_; }

  // Stores value as the blob row of series s (the system series) whose time
  // is the recorded series' id r, quality 0, replacing a value of that time.
  // Takes the block-file lock (re-entrant: the series table holds it for
  // its writes). Errors: DataClassMissMatch when s is not a blob series;
  // those of the write block and of the blob write.
  Error AddBlobFromSeries(int64_t s, int64_t r, std::span<const uint8_t> value);

  // The run entries of the write batch (write_batch.h), which stores its
  // runs through them; RunRow is one row of a run for AddRun.
  using RunRow = engine::RunRow;
  // Writes rows of series id in their order, each exactly as Add writes it
  // with the bytes as a text value, under one hold of the block-file lock
  // for the whole run instead of one per row; rows put into the retention
  // queue once the lock is released. stored counts the rows written: on
  // the first failure the error is returned with every row before it
  // stored and none after. Errors as Add.
  Error AddRun(int64_t id, std::span<const RunRow> rows, size_t& stored);
  // The run entry for rows whose values have a fixed size: each row's Time,
  // its 8 value bytes exactly as they are stored (in the base's byte order,
  // as a client sends them) and its quality, with no value object and no
  // conversion. A rows series stores each row as Add stores it; a blob
  // series takes the 8 bytes as the row's value, as AddRun would. Under one
  // hold of the block-file lock for the whole run, rows appended in time
  // order into the write block under one hold of its lock and of the
  // series' index per stretch; results row by row as Add's. stored counts
  // the rows written: on the first failure the error is returned with every
  // row before it stored and none after. No allocation per row. The caller
  // refuses reserved ids (CheckClientSeriesId) as for AddRun. Errors as Add.
  Error AddFixedRun(int64_t id, std::span<const RowT> rows, size_t& stored);
  // AddFixedRun of one row. The common row (newer than every row of its
  // series, room in the write block) is stored under one hold of the
  // block-file lock, the write block's and the index's, with no look-up but
  // the two tables' own and nothing allocated; any other row goes on as
  // AddFixedRun's.
  Error AddFixedRow(int64_t id, const RowT& row);

  // --- workers (retention.cpp) ---

  // The retention worker's body: takes entries until the queue is closed.
  void LoopingWorker();
  // One retention step for a series: drops its oldest block when every
  // row of it is older than the series' lifetime allows (series setting,
  // else the base's, else the configuration's; only type 2 acts). Takes
  // the block-file lock only to drop. Errors: the header read's and the
  // drop's.
  Error validLooping(const BlockIndexPtr& idx);
  // The index saver's body: saves the block index every period until the
  // workers are cancelled.
  void IndexWorker();
  // Notes an appended row of idx's series for retention: when its
  // retention setting may have a block to drop (a lifetime shorter than the
  // series' span, and the first block older than it or not known), the
  // index goes into the queue at once, or, while this thread holds a
  // WriteLock, when its outermost hold ends.
  void QueueRetention(const BlockIndexPtr& idx);
  // Asks for a save of the block index one to two seconds after the last
  // request (after a series removal).
  void DebounceIndexSave();
  RetentionQueue& Retention() { return retention_; }

  // The base's block-file lock (blocks_.FileLock()), re-entrant; the
  // retention entries noted under it are put after the outermost release.
  // Unlock only what this thread locked.
  // The quiet take and the release are inline: a single-row write takes
  // and gives back the lock once per row.
  void LockWrites() VEL_ACQUIRE(blocks_.FileLock());
  void UnlockWrites() VEL_RELEASE(blocks_.FileLock()) {
    --tWriteDepth;
    blocks_.FileLock().unlock();
    if (tWriteDepth == 0 && tAnyDeferred) putDeferred();
  }
  void LockWritesQuiet() VEL_ACQUIRE(blocks_.FileLock()) {
    blocks_.FileLock().lockQuiet();
    ++tWriteDepth;
  }
  // The same as a scope.
  class VEL_SCOPED_CAPABILITY WriteLock {
   public:
    explicit WriteLock(Quillbase& q) VEL_ACQUIRE(q.blocks_.FileLock());
    // A quiet hold (BlockFileMutex::lockQuiet): for a change of memory alone.
    struct Quiet {};
    WriteLock(Quillbase& q, Quiet) VEL_ACQUIRE(q.blocks_.FileLock()) : q_(q) { q.LockWritesQuiet(); }
    // The analysis cannot tie q_ to the q the constructor locked.
    ~WriteLock() VEL_RELEASE() VEL_NO_THREAD_SAFETY_ANALYSIS { q_.UnlockWrites(); }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

   private:
    Quillbase& q_;
  };
  // This thread's WriteLock holds, of any engine, and whether retention
  // entries wait for the outermost one's end (putDeferred puts them).
  static constinit thread_local int tWriteDepth;
  static constinit thread_local bool tAnyDeferred;
  static void putDeferred();

  // The series table's storage reaches the system series through the
  // internal entry points.
  friend class EngineSeriesStorage;

  // Counts an operation in flight for Close; false (nothing counted) once
  // the engine is closing.
  class Op {
   public:
    explicit Op(const Quillbase& q);
    ~Op();
    Op(const Op&) = delete;
    Op& operator=(const Op&) = delete;
    explicit operator bool() const { return in_; }

   private:
    void Leave();
    const Quillbase& q_;
    bool in_;
  };

  // read(rctx) as an operation in flight (BaseNotOpened once closing),
  // rctx the read's time-out context taken once from ctx; made again with
  // the same rctx under the block-file lock when it met a chain changed
  // under it (quillbase_reads.cpp), so a retried read still ends in time.
  template <class F>
  auto steadyRead(const Deadline& ctx, F&& read);
  // Read's aggregate query.
  Error aggregate(const ReadQuery& query, const Deadline& ctx, ReadResult& out);

  Quillbase(BaseT& b, const EngineOptions& opt);
  // The web time-out from now: the bound of the starting-block search of
  // out-of-order and blob inserts.
  static Deadline SearchDeadline();

  // Open from the record's defaults on (steps past the marker).
  Error openStore(const std::shared_ptr<Quillbase>& self, std::string_view label, const std::string& stem);
  void startWorkers(bool autoSave);
  // Cancels the workers, closes the retention queue and waits for them.
  void stopWorkers();
  void waitForOperations();

  // The row write proper into w, the write block of series id, which the
  // caller holds with the block-file lock; `queued` gets the index to note
  // for retention.
  // raw, when given, is the row's 8 value bytes for a rows series, taken
  // instead of converting v (which a blob series and the debug log use).
  Result<RowBlockPtr> addInWriteBlock(RowBlockPtr w, int64_t id, int64_t t, const Value& v, const Quality& q,
                                      BlockIndexPtr& queued, const std::array<uint8_t, 8>* raw = nullptr)
      VEL_REQUIRES(blocks_.FileLock());
  // The runs of AddRun and AddFixedRun: row(i) gives row i as a RowT and
  // value(i) its value for the rows that take the general way.
  template <class RowAt, class ValueAt>
  Error addRun(int64_t id, size_t n, const RowAt& row, const ValueAt& value, size_t& stored);
  // Appends rows row(i), i from `from` below n, to w, the write block of the
  // series whose index is idx, while each is newer than every row of the
  // series and w has room: what addInWriteBlock does with such a row, under
  // one hold of w's lock and of the index's. Returns the rows taken; due
  // counts them when the series has become due for retention.
  // appendNewer of one row into the write block and index held in the
  // tables for id: false (nothing changed) when there are none, or the row
  // is not newer than every row of the series, or the block is full. due:
  // the series has become due for retention.
  bool appendOne(int64_t id, const RowT& row, bool& due) VEL_REQUIRES(blocks_.FileLock());
  template <class RowAt>
  size_t appendNewer(RowBlockT& w, BlockIndexT& idx, const RowAt& row, size_t from, size_t n, int64_t& due);
  // The write block of series id for a row write, made when missing (the
  // caller holds the block-file lock): a series the table does not know is
  // registered first when the base adds series on their first row, else
  // "series id '<id>' not found". Errors of the registration, then
  // GetLastBlockById's.
  Result<RowBlockPtr> writeBlockFor(int64_t id) VEL_REQUIRES(blocks_.FileLock());
  // The rows row(i), i from `from` below n, that addInWriteBlock would each
  // hand to the out-of-order insert, put in together (w held as there);
  // placed counts those stored, 0 when row(from) goes another way. Errors
  // as the insert's, at the row after the placed ones.
  Error addBackRun(const RowBlockPtr& w, int64_t id, const std::function<RowT(size_t)>& row, size_t from, size_t n,
                   size_t& placed) VEL_REQUIRES(blocks_.FileLock());
  // Index fields retention looks at, read together.
  struct IndexSpan {
    int64_t min, max, s, e;
  };
  static IndexSpan SpanOf(const BlockIndexT& idx);
  // The lifetime that governs a series (its own setting, else the base's,
  // else the configuration's; 0 for no retention): fresh, or the copy.
  int64_t lifetimeOf(const SeriesT& s, bool fresh) const;
  int64_t inheritedLifetime() const;
  // The writer's test of QueueRetention.
  bool retentionDue(const BlockIndexT& idx, const IndexSpan& sp);
  // Puts idx into the queue for `rows` appended rows, or defers the put
  // under a WriteLock.
  void putRetention(const BlockIndexPtr& idx, int64_t rows = 1);
  // One retention step; true when a block was dropped.
  Result<bool> dropOldest(const BlockIndexPtr& idx);
  // The newest time of the series' first block at s, from the first-block
  // cache or its header; a header read enters the cache only when `locked`
  // (the caller holds the write lock): one read beside a writer may be
  // older than the record a writer dropped meanwhile.
  Result<int64_t> firstBlockNewest(int64_t id, int64_t s, int64_t min, int64_t e, bool locked);

  BaseT& db_;
  EngineOptions opt_;
  std::string path_;
  BlocksT blocks_;
  // Where the last out-of-order rows of a few series went, for back-fills.
  InsertHints insertHints_;
  Reads reads_;
  EngineSeriesStorage storage_;
  MapSeries series_;
  RetentionQueue retention_;
  WorkerContext ctx_;
  std::thread autoSaver_, retentionWorker_, indexSaver_, syncer_;
  mutable Mutex closeMu_ VEL_ACQUIRED_BEFORE(blocks_.FileLock());  // serialises the closes
  bool stopped_ VEL_GUARDED_BY(closeMu_) = false;  // workers stopped, operations refused
  bool autoSave_ = false;  // LastUpdate kept on every append
  bool autoAddSeries_ = false;  // a row of an unknown series registers it
  std::atomic<int64_t> inheritedLife_{0};  // ns; the copy of inheritedLifetime()

  mutable std::atomic<int64_t> inFlight_{0};
  std::atomic<bool> closing_{false};
  mutable Mutex opMu_;
  mutable std::condition_variable opDone_;
  std::atomic<bool> closed_{false};
};

// The engine behind a face (every Engine is a Quillbase's), or null.
inline std::shared_ptr<Quillbase> QuillbaseOf(std::shared_ptr<Engine> e) {
  return std::static_pointer_cast<Quillbase>(std::move(e));
}
// The engine behind the face of b's open engine (BaseT::Db), or null.
inline std::shared_ptr<Quillbase> QuillbaseOf(const BaseT& b) { return QuillbaseOf(b.Db()); }

template <class Refused>
Error Quillbase::Write(WriteBatch& b, Refused&& refused) {
  const size_t n = b.size();
  for (size_t from = 0; from < n;) {
    size_t stored = 0;
    Error e = b.store(*this, from, stored);
    if (!e) break;
    from += stored + 1;
    if (!refused(e)) {
      b.clear();
      return e;
    }
  }
  b.clear();
  return {};
}

}  // namespace vel::engine
