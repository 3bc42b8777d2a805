/*
 * Spreads a flat byte space over numbered part files and keeps up to ten of them open in a recency
 * list. An operation divides its offset by the chunk size to get the part and the position in it,
 * then calls take, which finds or opens the part through takeLocked and pins its slot so that the
 * descriptor stays open while I/O runs without the lock. Init must come first, as it sets the
 * chunk size the others test. Writes and cuts note their parts as due, and Sync works through
 * those notes.
 */
#include "engine/file/multipart_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <thread>

#include "common/config.h"
#include "common/file_ops.h"
#include "common/logger.h"
#include "common/path.h"

namespace vel::engine {

namespace {
constexpr int64_t kGiB = int64_t{1} << 30;

// The part number named by file name `file`, or -1 when it is not
// prefix + decimal digits in the form PartName makes (no leading zero).
int64_t partNumber(std::string_view file, std::string_view prefix) {
  if (file.size() <= prefix.size() || file.substr(0, prefix.size()) != prefix) return -1;
  const std::string_view digits = file.substr(prefix.size());
  // Part 7 is written as "7", so "07" is some other file and must not count as a part.
  if (digits.size() > 1 && digits[0] == '0') return -1;
  int64_t n = -1;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // from_chars stops at the first non-digit and accepts a minus sign, so both the end and the sign
  // are checked.
  if (ec != std::errc() || end != digits.data() + digits.size() || n < 0) return -1;
  return n;
}

Error notReady() { return Error::Errno(EBADF, "multipart file system not initialised"); }
}  // namespace

int64_t MultipartChunkSize(int64_t blockSize) {
  // The upper bound keeps 2 * blockSize within int64_t; 0 tells Init to refuse the block size.
  if (blockSize <= 0 || blockSize > INT64_MAX / 2) return 0;
  if (blockSize <= kGiB) return kGiB + kGiB % blockSize;
  return 2 * blockSize;
}

FileMultipartFS::FileMultipartFS() { mapCache_.reserve(2 * cSize); }

FileMultipartFS::~FileMultipartFS() {
  for (auto& e : cache_)
    if (e.file >= 0) Fops().Close(e.file);
}

// Takes no lock, which lets a thread that holds mu_ wait for pins to go. The release order pairs
// with the acquire loads in waitUnpinned and takeLocked, so the pinned I/O is over before the
// descriptor is closed.
FileMultipartFS::Pin::~Pin() {
  if (!slot_) return;
  int32_t v = slot_->pined.load(std::memory_order_relaxed);
  while (v > 0 && !slot_->pined.compare_exchange_weak(v, v - 1, std::memory_order_release,
                                                      std::memory_order_relaxed)) {
  }
}

Error FileMultipartFS::Init(const BaseInterface& bi) {
  if (Error err = CheckBaseName(bi.Path, bi.Name)) return err;
  const int64_t chunk = MultipartChunkSize(bi.BlockSize);
  if (chunk == 0) return Error::Errno(EINVAL, "block size " + std::to_string(bi.BlockSize));

  std::unique_lock lk(mu_);
  // New pins need mu_, which is held here, so a slot once seen unpinned stays so and its
  // descriptor can be closed.
  for (int64_t i = 0; i < cSize; ++i) waitUnpinned(i);
  for (auto& e : cache_)
    if (e.file >= 0) Fops().Close(e.file);
  resetSlots();
  unsynced_.clear();
  folderDue_ = false;
  basePath_ = CleanPath(bi.Path);
  baseName_ = bi.Name;
  maskFile_ = basePath_ + "/" + baseName_ + ".p";
  chunkSize_ = chunk;
  chunkCount_ = -1;

  // The highest part number, not the count: a gap in the numbering must not
  // make Stat name a part that is missing.
  const std::string prefix = baseName_ + ".p";
  // Part numbers above this are skipped so that chunkCount_ * chunkSize_ in Stat and Seek cannot
  // overflow.
  const int64_t maxPart = INT64_MAX / chunkSize_;
  std::error_code ec;
  std::filesystem::directory_iterator it(basePath_, ec);
  if (ec) return Error::Errno(ec.value(), "open " + basePath_);
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return Error::Errno(ec.value(), "readdir " + basePath_);
    const int64_t n = partNumber(it->path().filename().native(), prefix);
    if (n < 0 || n > maxPart) continue;
    std::error_code sec;
    if (it->is_directory(sec)) continue;
    if (n > chunkCount_) chunkCount_ = n;
  }
  if (ec) return Error::Errno(ec.value(), "readdir " + basePath_);
  return {};
}

// Only forgets the slots and closes nothing: descriptors must be closed or moved elsewhere before
// the call, or they leak.
void FileMultipartFS::resetSlots() {
  for (auto& e : cache_) {
    e.next = e.preview = -1;
    e.pined.store(0, std::memory_order_relaxed);
    e.name.clear();
    e.bucket = -1;
    e.file = -1;
  }
  mapCache_.clear();
  start_ = end_ = -1;
}

void FileMultipartFS::waitUnpinned(int64_t i) const {
  while (cache_[i].pined.load(std::memory_order_acquire) > 0) std::this_thread::yield();
}

// Start and end move to the neighbours when i is at either end. The slot's bucket and its entry in
// mapCache_ stay.
void FileMultipartFS::unlink(int64_t i) {
  CacheListT& e = cache_[i];
  if (e.preview >= 0) cache_[e.preview].next = e.next;
  if (e.next >= 0) cache_[e.next].preview = e.preview;
  if (start_ == i) start_ = e.next;
  if (end_ == i) end_ = e.preview;
  e.next = e.preview = -1;
}

void FileMultipartFS::toFront(int64_t i) {
  CacheListT& e = cache_[i];
  if (start_ != i) {
    unlink(i);
    e.preview = -1;
    e.next = start_;
    if (start_ >= 0) cache_[start_].preview = i;
    start_ = i;
    if (end_ == -1) end_ = i;
  }
  if (e.next == e.preview && e.next != -1) VLOG_ERROR("проблемы с элементом кешем", e.next);
  if (start_ == end_ && start_ != 0) VLOG_ERROR("проблемы с кешем");
}

int64_t FileMultipartFS::takeLocked(int64_t n, bool create, Error& err, bool& busy) {
  if (auto it = mapCache_.find(n); it != mapCache_.end()) {
    const int64_t i = it->second;
    cache_[i].pined.fetch_add(1, std::memory_order_relaxed);
    toFront(i);
    return i;
  }

  int64_t slot = -1;
  // mapCache_ has one entry per slot in use, so fewer than cSize entries means that a slot with
  // bucket -1 exists.
  if (static_cast<int64_t>(mapCache_.size()) < cSize) {
    for (int64_t i = 0; i < cSize && slot < 0; ++i)
      if (cache_[i].bucket < 0) slot = i;
  } else {
    // Pins rise only under mu_, so an unpinned slot seen here stays unpinned.
    int64_t i = end_;
    // Walks from the least recently used slot towards the front and takes the first without a pin.
    for (int64_t steps = 0; i >= 0 && steps < cSize; ++steps, i = cache_[i].preview)
      if (cache_[i].pined.load(std::memory_order_acquire) == 0) break;
    if (i < 0 || cache_[i].pined.load(std::memory_order_acquire) != 0) {
      busy = true;
      return -1;
    }
    slot = i;
  }

  // Open before touching the slot, so a failure leaves every mapping as it was.
  std::string name = PartName(n);
  // The first try is without O_CREAT, so that folderDue_ is set only when a part had to be created
  // and its folder entry needs a sync.
  int fd = Fops().Open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0 && errno == ENOENT && create) {
    fd = Fops().Open(name.c_str(), O_RDWR | O_CLOEXEC | O_CREAT, DefaultConfig.FileMode);
    if (fd >= 0) folderDue_ = true;
  }
  if (fd < 0) {
    err = Error::Errno(errno, "open " + name);
    return -1;
  }

  CacheListT& e = cache_[slot];
  const bool reused = e.bucket >= 0;
  if (reused) {
    // The old part's mapping must go before bucket is overwritten; otherwise a lookup of the old
    // number would find the new part's descriptor.
    mapCache_.erase(e.bucket);
    Fops().Close(e.file);  // a failed close of the evicted part helps no one
  }
  e.bucket = n;
  e.name = std::move(name);
  e.file = fd;
  mapCache_[n] = slot;
  // A reused slot is still linked in the list and is moved; a free slot has no links yet and is
  // put in at the front.
  if (reused) {
    toFront(slot);
  } else {
    e.preview = -1;
    e.next = start_;
    if (start_ >= 0) cache_[start_].preview = slot;
    start_ = slot;
    if (end_ == -1) end_ = slot;
  }
  e.pined.fetch_add(1, std::memory_order_relaxed);
  return slot;
}

Error FileMultipartFS::take(std::unique_lock<std::mutex>& lk, int64_t n, bool create, Pin& pin) {
  for (;;) {
    Error err;
    bool busy = false;
    const int64_t i = takeLocked(n, create, err, busy);
    if (i >= 0) {
      pin.slot_ = &cache_[i];
      pin.fd_ = cache_[i].file;
      return {};
    }
    if (!busy) return err;
    if (start_ == end_) VLOG_ERROR("проблемы с кешем");
    // Another thread may change the list while the lock is free, so the next round looks the part
    // up afresh.
    lk.unlock();
    std::this_thread::yield();
    lk.lock();
  }
}

IoResult FileMultipartFS::ReadAt(std::span<uint8_t> p, int64_t off) {
  std::unique_lock lk(mu_);
  if (chunkSize_ <= 0) return {0, notReady()};
  if (off < 0) return {0, Error::Errno(EINVAL, "read " + maskFile_)};
  Pin pin;
  if (Error err = take(lk, off / chunkSize_, false, pin)) {
    // Without create a missing part fails with ENOENT, which for a reader is the end of the data.
    if (err.ErrnoValue() == ENOENT) return {0, ErrEOF};
    return {0, std::move(err)};
  }
  const int64_t pos = off % chunkSize_;
  lk.unlock();
  return PreadFull(pin.fd(), p, pos, pin.slot_->name);
}

IoResult FileMultipartFS::WriteAt(std::span<const uint8_t> p, int64_t off) {
  std::unique_lock lk(mu_);
  if (chunkSize_ <= 0) return {0, notReady()};
  if (off < 0) return {0, Error::Errno(EINVAL, "write " + maskFile_)};
  // With blocks of 4050, the block at 1,073,740,050 starts in part 0 and runs 502 bytes past the
  // chunk size; the next, at 1,073,744,100, goes to part 1 at position 502.
  const int64_t n = off / chunkSize_;
  const int64_t pos = off % chunkSize_;
  Pin pin;
  if (Error err = take(lk, n, true, pin)) return {0, std::move(err)};
  unsynced_.insert(n);
  // The lock stays held until the data is written, so a Stat that sees the new count also sees the
  // bytes. pin goes before lk, as it was declared later.
  if (n > chunkCount_) {
    chunkCount_ = n;
    return PwriteFull(pin.fd(), p, pos, pin.slot_->name);
  }
  lk.unlock();
  return PwriteFull(pin.fd(), p, pos, pin.slot_->name);
}

Result<int64_t> FileMultipartFS::Stat() {
  std::unique_lock lk(mu_);
  if (chunkSize_ <= 0) return notReady();
  if (chunkCount_ < 0) return int64_t{0};
  Pin pin;
  if (Error err = take(lk, chunkCount_, false, pin)) return err;
  struct stat st {};
  if (::fstat(pin.fd(), &st) != 0) return Error::Errno(errno, "stat " + pin.slot_->name);
  int64_t size = 0;
  // For a last part 2 of 4,050 bytes and a chunk of 1,073,743,598 this gives 2,147,491,246.
  if (__builtin_add_overflow(static_cast<int64_t>(st.st_size), chunkCount_ * chunkSize_, &size))
    return Error::Errno(EOVERFLOW, "stat " + pin.slot_->name);
  return size;
}

Result<int64_t> FileMultipartFS::Seek(int64_t off, int origin) {
  if (origin == SeekStart) {
    if (off < 0) return Error::Errno(EINVAL, "seek " + maskFile_);
    return off;
  }
  if (origin != SeekEnd) return int64_t{0};
  std::unique_lock lk(mu_);
  if (chunkSize_ <= 0) return notReady();
  if (chunkCount_ < 0) return off;
  Pin pin;
  if (Error err = take(lk, chunkCount_, false, pin)) return err;
  // off counts within the last part only: going back beyond its start makes lseek fail, even when
  // earlier parts exist.
  const off_t pos = ::lseek(pin.fd(), off, SEEK_END);
  if (pos < 0) return Error::Errno(errno, "seek " + pin.slot_->name);
  int64_t at = 0;
  if (__builtin_add_overflow(static_cast<int64_t>(pos), chunkCount_ * chunkSize_, &at))
    return Error::Errno(EOVERFLOW, "seek " + pin.slot_->name);
  return at;
}

Error FileMultipartFS::Truncate(int64_t size) {
  std::unique_lock lk(mu_);
  if (chunkSize_ <= 0) return notReady();
  if (size < 0) return Error::Errno(EINVAL, "truncate " + maskFile_);
  const int64_t n = size / chunkSize_;
  {
    // The inner scope drops this pin before the wait below, which would otherwise wait for itself
    // forever.
    Pin pin;
    if (Error err = take(lk, n, true, pin)) return err;
    unsynced_.insert(n);
    if (Fops().Ftruncate(pin.fd(), size % chunkSize_) != 0)
      return Error::Errno(errno, "truncate " + pin.slot_->name);
  }
  if (n > chunkCount_) chunkCount_ = n;
  if (n == chunkCount_) return {};

  for (int64_t i = 0; i < cSize; ++i) waitUnpinned(i);
  // Parts after n must be closed and out of the cache before they are deleted, or a later lookup
  // would reach a deleted file through its open descriptor.
  keepParts(n);
  // Highest first, so a failure leaves the parts numbered without a gap.
  for (int64_t p = chunkCount_; p > n; --p) {
    const std::string name = PartName(p);
    if (Fops().Unlink(name.c_str()) != 0 && errno != ENOENT) {
      Error err = Error::Errno(errno, "remove " + name);
      chunkCount_ = p;
      return err;
    }
    unsynced_.erase(p);
    folderDue_ = true;
    chunkCount_ = p - 1;
  }
  return {};
}

Error FileMultipartFS::Sync() {
  std::unique_lock lk(mu_);
  if (chunkSize_ <= 0) return notReady();
  std::vector<int64_t> due(unsynced_.begin(), unsynced_.end());
  // Cleared before the lock is first released, so a write that comes in during the sync marks its
  // part as due again.
  unsynced_.clear();
  const bool folder = folderDue_;
  folderDue_ = false;
  Error first;
  for (int64_t n : due) {
    Error err;
    {
      Pin pin;
      err = take(lk, n, false, pin);
      if (!err) {
        lk.unlock();
        err = SyncData(pin.fd(), pin.slot_->name);
      }
    }
    // take returns with the lock held when it fails, while a sync has released it; the set below
    // needs it in both cases.
    if (!lk.owns_lock()) lk.lock();
    // A part cut away meanwhile has nothing left to sync.
    if (err && err.ErrnoValue() == ENOENT) err = {};
    if (err) {
      unsynced_.insert(n);
      if (!first) first = std::move(err);
    }
  }
  if (folder) {
    lk.unlock();
    Error err = SyncFolder(basePath_);
    lk.lock();
    if (err) {
      // Put back so that the next Sync tries the folder again; parts that failed are put back in
      // the same way.
      folderDue_ = true;
      if (!first) first = std::move(err);
    }
  }
  return first;
}

void FileMultipartFS::keepParts(int64_t last) {
  struct Kept {
    int64_t bucket;
    std::string name;
    int file;
  };
  std::vector<Kept> kept;
  kept.reserve(cSize);
  int64_t i = start_;
  for (int64_t steps = 0; i >= 0 && steps < cSize; ++steps, i = cache_[i].next) {
    CacheListT& e = cache_[i];
    if (e.bucket <= last) {
      kept.push_back({e.bucket, std::move(e.name), e.file});
      // Marks the descriptor as moved to kept, so the closing loop below passes over it.
      e.file = -1;
    }
  }
  for (auto& e : cache_)
    if (e.file >= 0) Fops().Close(e.file);
  resetSlots();
  const auto count = static_cast<int64_t>(kept.size());
  for (int64_t j = 0; j < count; ++j) {
    CacheListT& e = cache_[j];
    e.bucket = kept[j].bucket;
    e.name = std::move(kept[j].name);
    e.file = kept[j].file;
    // Slot numbers now follow recency: with three kept parts the links are 0, 1, 2, slot 0 being
    // the most recent, and -1 ends both directions.
    e.preview = j - 1;
    e.next = j + 1 < count ? j + 1 : -1;
    mapCache_[e.bucket] = j;
  }
  if (count > 0) {
    start_ = 0;
    end_ = count - 1;
  }
}

Error FileMultipartFS::Close() {
  std::unique_lock lk(mu_);
  // Waits for running I/O before closing. The chunk size and part count are left alone, so a later
  // operation opens its part anew.
  for (int64_t i = 0; i < cSize; ++i) waitUnpinned(i);
  Error first;
  for (auto& e : cache_) {
    if (e.file >= 0 && Fops().Close(e.file) != 0 && !first) first = Error::Errno(errno, "close " + e.name);
    e.file = -1;
  }
  resetSlots();
  return first;
}

std::vector<int64_t> FileMultipartFS::OpenParts() const {
  std::lock_guard lk(mu_);
  std::vector<int64_t> out;
  int64_t i = start_;
  // The step limit ends the walk after cSize slots whatever the links say.
  for (int64_t steps = 0; i >= 0 && steps < cSize; ++steps, i = cache_[i].next)
    out.push_back(cache_[i].bucket);
  return out;
}

int64_t FileMultipartFS::ChunkCount() const {
  std::lock_guard lk(mu_);
  return chunkCount_;
}

}  // namespace vel::engine
