#include "engine/base/quillbase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "common/config.h"
#include "common/engine_timeout.h"
#include "common/errors.h"
#include "common/file_util.h"
#include "common/file_ops.h"
#include "common/logger.h"
#include "common/path.h"
#include "engine/blocks/chain_directory_file.h"
#include "engine/chains/blob.h"
#include "engine/file/fs.h"

namespace vel::engine {

// --- check hooks ------------------------------------------------------------------

namespace {

Error DefaultCheck(BaseT&) { return ErrNotChecked; }

void DefaultRepair(BaseT& b) { VLOG_ERROR("base " + b.Stem() + ": repair is not available"); }

BaseCheckHooks HooksOf(const EngineOptions& opt) {
  BaseCheckHooks h = opt.checks;
  if (!h.check) h.check = DefaultCheck;
  if (!h.repair) h.repair = DefaultRepair;
  return h;
}

bool AutoRepair(const EngineOptions& opt) {
  const CfgT* cfg = opt.env.Settings();
  return cfg != nullptr && cfg->BaseAutoRepair();
}

// mkdir of every missing folder of path.
Error MakeFolders(const std::string& path) {
  if (HasNul(path)) return errs::BaseInvalidPath;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error() : Error::Errno(ENOTDIR, "mkdir " + path);
  }
  std::string part;
  size_t at = 0;
  while (at != std::string::npos) {
    at = path.find('/', at + 1);
    part = path.substr(0, at);
    if (part.empty() || part == "/") continue;
    if (::mkdir(part.c_str(), DefaultConfig.DirMode) != 0 && errno != EEXIST) {
      return Error::Errno(errno, "mkdir " + part);
    }
  }
  if (::stat(path.c_str(), &st) != 0) return Error::Errno(errno, "mkdir " + path);
  return S_ISDIR(st.st_mode) ? Error() : Error::Errno(ENOTDIR, "mkdir " + path);
}

Error MakeMarker(const std::string& marker) {
  Result<int> opened = OpenRegularFile(marker, O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0666);
  if (!opened) return opened.error();
  if (Fops().Close(*opened) != 0) return Error::Errno(errno, "close " + marker);
  // A marker lost at a power loss would let the next open skip the check.
  return SyncFolder(marker.substr(0, marker.rfind('/') + 1));
}

}  // namespace

// --- operations in flight and the block-file lock ------------------------------------

Quillbase::Op::Op(const Quillbase& q) : q_(q), in_(true) {
  q_.inFlight_.fetch_add(1);
  if (q_.closing_.load()) Leave();
}

Quillbase::Op::~Op() { Leave(); }

void Quillbase::Op::Leave() {
  if (!in_) return;
  in_ = false;
  if (q_.inFlight_.fetch_sub(1) == 1 && q_.closing_.load()) {
    LockGuard lk(q_.opMu_);
    q_.opDone_.notify_all();
  }
}

void Quillbase::waitForOperations() {
  closing_.store(true);
  UniqueLock lk(opMu_);
  while (inFlight_.load() != 0) opDone_.wait(lk.native());
}

namespace {

// Retention entries noted while this thread holds a WriteLock of some
// engine; put when its outermost hold ends.
struct Deferred {
  Quillbase* q;
  BlockIndexPtr idx;
  int64_t rows;
};
thread_local std::vector<Deferred> tDeferred;

}  // namespace

constinit thread_local int Quillbase::tWriteDepth = 0;
constinit thread_local bool Quillbase::tAnyDeferred = false;

void Quillbase::LockWrites() {
  blocks_.FileLock().lock();
  ++tWriteDepth;
}

void Quillbase::putDeferred() {
  tAnyDeferred = false;
  if (tDeferred.empty()) return;
  // Moved out first: a put may wait, and nothing may be added meanwhile.
  std::vector<Deferred> due;
  due.swap(tDeferred);
  for (Deferred& d : due) d.q->retention_.Put(d.idx, d.rows);
  due.clear();
  if (tDeferred.empty()) tDeferred.swap(due);  // keep the room
}

Quillbase::WriteLock::WriteLock(Quillbase& q) : q_(q) { q.LockWrites(); }

void Quillbase::putRetention(const BlockIndexPtr& idx, int64_t rows) {
  if (tWriteDepth == 0) {
    retention_.Put(idx, rows);
  } else {
    tDeferred.push_back(Deferred{this, idx, rows});
    tAnyDeferred = true;
  }
}

// --- open ---------------------------------------------------------------------------

namespace {

// A failure for lack of descriptors is no damage of the base.
bool OutOfDescriptors(const Error& e) {
  const int n = e.ErrnoValue();
  return n == EMFILE || n == ENFILE || e.Is(ErrNoDescriptors);
}

BlocksOptions StoreOptions(const BaseT& b, const EngineOptions& opt) {
  BlocksOptions o;
  const CfgT* cfg = opt.env.Settings();
  o.readCacheSize = cfg ? cfg->ReadCacheSize() : 0;
  o.indexCacheSize = b.IndexCacheSize();
  o.useIndexCache = b.UseIndexCache();
  o.openFs = opt.openFs;
  return o;
}

}  // namespace

Quillbase::Quillbase(BaseT& b, const EngineOptions& opt)
    : db_(b),
      opt_(opt),
      blocks_(StoreOptions(b, opt)),
      reads_(ReadSource{&blocks_, {}}),
      storage_(*this),
      series_(storage_) {}

Deadline Quillbase::SearchDeadline() { return Deadline::After(EngineTimeout()); }

Quillbase::~Quillbase() { Dispose(); }

Error Quillbase::Open(BaseT& b, std::string_view label, const EngineOptions& opt) {
  if (Error e = b.MakePathAbsolute()) return e;
  const std::string stem = b.Stem();
  if (!ValidPath(stem)) return errs::BaseInvalidPath;
  if (Error e = MakeFolders(b.Path())) return e;

  const BaseCheckHooks hooks = HooksOf(opt);
  if (b.IsStatus(BASE_CORRUPTED)) {
    if (AutoRepair(opt)) hooks.repair(b);
    return errs::BaseCorrupted;
  }

  const std::string marker = stem + ".lock";
  struct stat st;
  if (::stat(marker.c_str(), &st) == 0 || errno != ENOENT) {
    // The last open did not end with a close: whatever hints it left
    // describe a store the check may still change.
    if (Error e = RemoveChainDirectory(stem)) VLOG_WARNING(e.Text());
    if (Error e = hooks.check(b); e && !e.Is(ErrNotChecked)) {
      if (OutOfDescriptors(e)) {
        VLOG_ERROR("base " + stem + " check not run:", e.Text());
        return ErrNoDescriptors;
      }
      VLOG_ERROR("base " + stem + " check failed:", e.Text());
      b.SetStatus(BASE_CORRUPTED, ALL);
      if (AutoRepair(opt)) hooks.repair(b);
      return errs::BaseCorrupted;
    } else if (e) {
      VLOG_WARNING("base " + stem + " was not closed and is opened without a check");
    }
  }
  if (Error e = MakeMarker(marker)) return OutOfDescriptors(e) ? Error(ErrNoDescriptors) : e;

  std::shared_ptr<Quillbase> q(new Quillbase(b, opt));
  if (Error e = q->openStore(q, label, stem)) {
    q->stopWorkers();
    q->closed_.store(true);
    b.ClearDb();
    if (e.Is(errs::BaseCorrupted) && AutoRepair(opt)) hooks.repair(b);
    return e;
  }
  return {};
}

Error Quillbase::openStore(const std::shared_ptr<Quillbase>& self, std::string_view label, const std::string& stem) {
  BaseT& b = db_;
  b.FillFsType();
  autoSave_ = b.AutoSave();
  if (autoSave_) {
    const AutoSaveTimes times = AutoSaveTimesOf(b.AutoSaveDuration(), b.AutoSaveInterval());
    autoSaver_ = std::thread([this, times] { CheckOlderForSave(blocks_, ctx_, times); });
  }
  if (Error e = b.FillDbSize()) return e;
  blocks_.SetSizeLimit(b.Size());

  b.SetDb(self, this);
  RefreshRetentionSettings();
  // Running before the store opens: the open may write series records,
  // which queue retention entries.
  retentionWorker_ = std::thread([this] { LoopingWorker(); });
  indexSaver_ = std::thread([this] { IndexWorker(); });

  path_ = stem;
  VLOG_DEBUG("opening base", b.Name(), "on:", b.Path(), "from", label);

  b.FillDataSize();
  blocks_.SetBlockSize(b.DataSize());
  autoAddSeries_ = b.AutoAddSeries();
  // Bases of format version 2 keep blob values in the old chunk layout.
  blocks_.Hooks = BlobConversionHooks();
  if (Error e = blocks_.Open(b, series_)) {
    // The underlying error tells an operator a permission problem from damage.
    VLOG_ERROR("base " + stem + " open failed:", e.Text());
    if (OutOfDescriptors(e)) return ErrNoDescriptors;
    b.SetStatus(BASE_CORRUPTED, ALL);
    return errs::BaseCorrupted;
  }
  // Past the open, the write-block table and the index map change only in
  // chain operations, under the block-file lock: a writer that holds it
  // looks them up without their own locks.
  auto writer = [this] { return blocks_.File().blockDBMutex.HeldByThisThread(); };
  blocks_.WriteBlocks().RequireHolder(writer);
  blocks_.Index().RequireHolder(writer);
  blocks_.SetClose(false);
  // Started once the block file is in place; stopped before the store closes.
  syncer_ = std::thread([this] { SyncBlockFile(blocks_, ctx_, opt_.syncPeriod); });
  return {};
}

void Quillbase::stopWorkers() {
  ctx_.Cancel();
  retention_.Close();
  for (std::thread* t : {&autoSaver_, &retentionWorker_, &indexSaver_, &syncer_}) {
    if (t->joinable()) t->join();
  }
}

// --- close --------------------------------------------------------------------------

Error Quillbase::Close() {
  LockGuard closing(closeMu_);
  if (closed_.load()) return errs::BaseNotOpened;
  if (!stopped_) {
    stopWorkers();
    {
      WriteLock lk(*this);
      blocks_.SetClose(true);
    }
    waitForOperations();
    stopped_ = true;
  }

  // Flushes the block cache and the write blocks, syncs the block file,
  // saves and closes the index, closes the block file and the freed-block
  // list; logs each failure and returns the first.
  if (Error failed = blocks_.Close()) {
    // The rows acknowledged stay held here, new work is refused, and the
    // next close tries again; the marker makes the next open check the base.
    VLOG_ERROR("base " + path_ + " not written back whole; kept for another close, open marker kept:",
               failed.Text());
    return failed;
  }
  closed_.store(true);
  if (Error e = series_.Close()) VLOG_ERROR(e.Text());

  const std::string marker = path_ + ".lock";
  if (blocks_.KeepMarker()) {
    VLOG_ERROR("base " + path_ + ": a block write failed while it was open; open marker kept");
  } else if (Fops().Unlink(marker.c_str()) != 0 && errno != ENOENT) {
    VLOG_ERROR(Error::Errno(errno, "remove " + marker).Text());
  }
  VLOG_INFO("base " + path_ + " closed");
  return {};
}

bool Quillbase::CloseFailed() const {
  LockGuard closing(closeMu_);
  return stopped_ && !closed_.load();
}

void Quillbase::Dispose() {
  if (closed_.load()) {
    stopWorkers();
    return;
  }
  if (Error e = Close()) VLOG_ERROR("base " + path_ + ": acknowledged rows not written back:", e.Text());
}

// --- accessors ----------------------------------------------------------------------

bool Quillbase::IsClose() const { return blocks_.IsClose(); }

int64_t Quillbase::SeriesLen() const { return series_.Len(); }

void Quillbase::SetSizeLimit(int64_t bytes) {
  blocks_.SetSizeLimit(bytes);
  blocks_.ResetFreeSizeEnd();
}

BlockIndexPtr Quillbase::GetBlockIndex(int64_t id) {
  Op op(*this);
  if (!op) return nullptr;
  return blocks_.Index().Load(id);
}

int64_t Quillbase::GetBlockSize() const { return blocks_.GetBlockSize(); }

const ConvertT& Quillbase::Converter() const { return db_.Converter; }

std::optional<int64_t> Quillbase::NewestTime(int64_t id) {
  const BlockIndexPtr idx = GetBlockIndex(id);
  if (!idx) return std::nullopt;
  return idx->GetMax();
}

Error Quillbase::SetIndexCache(bool use, int64_t slots) {
  IndexCacheT& cache = blocks_.IndexCache();
  cache.SkipUse.store(!use);
  return cache.Resize(slots);
}

// --- deletion -----------------------------------------------------------------------

// As for row writes, Close marks the store closed under the block-file lock:
// a deletion that holds it ends before the close writes back, and the
// series-table write it makes inside is never refused half-way.

DelRowsResult Quillbase::DelRows(int64_t id, int64_t t1, int64_t t2) {
  WriteLock lk(*this);
  if (blocks_.IsClose()) return {0, errs::BaseNotOpened};
  return engine::DelRows(blocks_, id, t1, t2, SearchDeadline(), DelCaller::Client);
}

Error Quillbase::CreateSeries(const SeriesT& s) {
  // Handlers refuse a reserved id at their own point among their checks;
  // this keeps any other caller off the system's ids.
  if (Error e = CheckClientSeriesId(s.Id)) return e;
  Op op(*this);
  if (!op) return errs::BaseNotOpened;
  return series_.Create(s);
}

Error Quillbase::DelSeries(int64_t id) {
  WriteLock lk(*this);
  if (blocks_.IsClose()) return errs::BaseNotOpened;
  // The removal asks for the debounced save of the block index itself.
  return engine::DelSeries(blocks_, id, [this](int64_t i) { return series_.Delete(i); });
}

void Quillbase::DebounceIndexSave() {
  Op op(*this);
  if (op) blocks_.Index().DebounceSave();
}

}  // namespace vel::engine
