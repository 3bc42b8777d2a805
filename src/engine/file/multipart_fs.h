#pragma once
// "fs_mp": the block file split into part files <cleaned folder>/<name>.p<N>
// (N decimal from 0, no padding), each covering chunkSize bytes of the flat
// space. A read or write is never split: it goes whole to the part in which it
// starts, so a block starting near the end of a part extends that part beyond
// the chunk size and the next part begins with an unwritten gap. Existing
// bases depend on this mapping.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/file/fs.h"

namespace vel::engine {

// Bytes of block-file space per part for block size b (> 0):
// 2^30 + (2^30 mod b) when b <= 2^30, else 2b. 1,073,743,598 for b = 4050.
int64_t MultipartChunkSize(int64_t blockSize);

// At most cSize (10) part files are open at once, in a recency list; the
// least recently used part that no operation is using is closed to open
// another.
//
// Thread safe. One lock guards the open-part list, the part count and the
// slots; an operation pins its part under the lock and runs its pread/pwrite
// outside it, so I/O on one base runs in parallel. A pinned part is never
// closed or reused; Truncate and Close wait, holding the lock, for the pins of
// the parts they close. The write that creates a new last part runs under the
// lock, so Stat never sees a part count ahead of its data. No other lock is
// taken inside.
//
// Only WriteAt and Truncate create part files; a read, seek or size query of
// a part that does not exist creates nothing.
class FileMultipartFS final : public FS {
 public:
  FileMultipartFS();
  ~FileMultipartFS() override;

  // Closes every open part; all are closed even when one fails, and the
  // first failure is returned.
  Error Close() override;
  // Names the parts and sets chunkCount to the highest part number present
  // (files "<name>.p" + decimal digits without leading zeros; folders are
  // left out), -1 when there is none. A failed listing of the folder is
  // returned. Open parts of an earlier Init are closed first.
  Error Init(const BaseInterface& bi) override;
  // A part that does not exist reads as the end of the data: ErrEOF.
  IoResult ReadAt(std::span<uint8_t> p, int64_t off) override;
  // SeekEnd: off from the end of the last part, plus its start in the flat
  // space (off itself while there is no part). SeekStart: off (EINVAL when
  // negative). Any other origin: 0 and no error.
  Result<int64_t> Seek(int64_t off, int origin) override;
  // Size of the last part plus chunkCount * chunkSize; 0 while there is no part.
  Result<int64_t> Stat() override;
  // Cuts the part holding size to size mod chunkSize (creating it when
  // missing, and then raising chunkCount to it); when later parts exist they
  // are closed and deleted, highest first. On a failed deletion the parts up to the one that failed remain,
  // chunkCount names it and the error is returned.
  Error Truncate(int64_t size) override;
  // Creates the part when missing and raises chunkCount to it.
  IoResult WriteAt(std::span<const uint8_t> p, int64_t off) override;
  // fdatasync of each part written or cut since the last sync, each pinned
  // for its sync and synced outside the lock; the folder too when a part was
  // created. A part that failed stays due for the next sync.
  Error Sync() override;

  // Part numbers of the open parts, most recently used first (diagnostics).
  std::vector<int64_t> OpenParts() const;
  // Number of the last part, -1 while there is none.
  int64_t ChunkCount() const;
  int64_t ChunkSize() const { return chunkSize_; }
  int64_t FileOffset(int64_t off) const override { return chunkSize_ > 0 ? off % chunkSize_ : off; }
  // File name of part n.
  std::string PartName(int64_t n) const { return maskFile_ + std::to_string(n); }

 private:
  static constexpr int64_t cSize = 10;

  struct CacheListT {
    int64_t next = -1;
    int64_t preview = -1;
    std::atomic<int32_t> pined{0};
    std::string name;
    int64_t bucket = -1;  // part number; -1 for a free slot
    int file = -1;
  };

  // A part pinned for one operation; unpins when it goes.
  class Pin {
   public:
    Pin() = default;
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;
    ~Pin();
    int fd() const { return fd_; }

   private:
    friend class FileMultipartFS;
    CacheListT* slot_ = nullptr;
    int fd_ = -1;
  };

  // Pins part n, opening it (with O_CREAT when create) if needed. Holds lk on
  // return; releases it only to yield while every slot is pinned. An open
  // failure changes nothing.
  Error take(std::unique_lock<std::mutex>& lk, int64_t n, bool create, Pin& pin);
  // Under mu_: the slot holding part n, opened into a free or reused slot,
  // or -1 with err set (open failure) or busy set (every slot pinned).
  int64_t takeLocked(int64_t n, bool create, Error& err, bool& busy);
  void toFront(int64_t i);
  void unlink(int64_t i);
  void waitUnpinned(int64_t i) const;
  // Under mu_, nothing pinned: keeps the open parts numbered up to last, in
  // their recency order, in the lowest slots; closes the others.
  void keepParts(int64_t last);
  void resetSlots();

  std::string basePath_;
  std::string baseName_;
  std::string maskFile_;
  int64_t chunkSize_ = 0;
  int64_t chunkCount_ = -1;
  std::unordered_map<int64_t, int64_t> mapCache_;
  std::array<CacheListT, cSize> cache_;
  int64_t start_ = -1;
  int64_t end_ = -1;
  std::unordered_set<int64_t> unsynced_;  // parts written since their last sync
  bool folderDue_ = false;                // a part was created since the last sync
  mutable std::mutex mu_;
};

}  // namespace vel::engine
