#pragma once
// A file layer for tests that models what a disk keeps through a power
// loss. It passes every change below its root folder to the OS and keeps,
// beside it, each file's bytes as of its last sync and the writes made
// since, and each folder's names as of its last sync. At a cut of the power
// nothing below the root changes any more; Restore then rewrites the files
// as the disk would hold them: the synced bytes plus some of the unsynced
// writes (each kept whole, dropped, or torn at a 512-byte boundary), under
// the names their folder's last sync kept. It can also fail the writes on
// demand (a full disk, an I/O error).

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_ops.h"

namespace vel::testing {

class PowerLossFs final : public FileOps {
 public:
  // How Restore treats the writes not yet synced.
  enum class Loss {
    Random,   // per file: all kept, all dropped, or each kept, dropped or torn
    DropAll,  // every unsynced write and unsynced name is gone
    // Each file loses its oldest unsynced write and keeps the later ones
    // whole: a disk that wrote them out of order.
    DropOldest,
    // Every unsynced change is kept whole but the writes LoseAt named: a
    // disk that wrote all but those.
    DropMarked,
  };

  // Tracks the files below root (a folder); what is there now counts as
  // synced. Puts itself in place of the file operations; the destructor
  // puts back the ones before.
  explicit PowerLossFs(std::string root);
  ~PowerLossFs() override;
  PowerLossFs(const PowerLossFs&) = delete;
  PowerLossFs& operator=(const PowerLossFs&) = delete;

  int Open(const char* path, int flags, mode_t mode) override;
  int Close(int fd) override;
  ssize_t Pwrite(int fd, const void* p, size_t n, off_t off) override;
  int Ftruncate(int fd, off_t size) override;
  int Fsync(int fd) override;
  int Fdatasync(int fd) override;
  int Rename(const char* from, const char* to) override;
  int Unlink(const char* path) override;

  // From now on every change below the root (a write, a cut, a sync, a
  // rename, a removal, an open that creates or truncates) fails with
  // errnum, changing nothing; 0 lets them pass again.
  void FailWrites(int errnum);
  // The next sync of a file whose path ends with suffix fails with errnum
  // and its writes since the last sync never reach the disk, though reads
  // still see them: a later sync then passes without them.
  void FailNextSync(std::string_view suffix, int errnum);
  // The power goes: every later change below the root fails with EIO and
  // reaches nothing.
  void Cut();
  // Lets n more changes below the root pass, then cuts the power: the
  // change after them already fails.
  void CutAfter(int64_t n);
  bool IsCut() const;
  // After Cut, once the server closed every file below the root: rewrites
  // the root as the disk holds it after the loss, then tracks anew with
  // everything synced and the power back.
  void Restore(std::mt19937_64& rng, Loss loss = Loss::Random);
  // For Loss::DropMarked: the unsynced writes at off of the files whose
  // path ends with suffix never reach the disk.
  void LoseAt(std::string suffix, int64_t off);

  // Writes and cuts not yet synced of the files whose path ends with suffix.
  int64_t Unsynced(std::string_view suffix) const;
  // Each unsynced write below the root: its file's path and where it begins.
  std::vector<std::pair<std::string, int64_t>> UnsyncedWrites() const;
  // Syncs of the files whose path ends with suffix (folder syncs: the
  // folder's path, without its last "/").
  int64_t Syncs(std::string_view suffix) const;
  // Renames and new names below the root not yet made durable by a sync
  // of their folder.
  int64_t UnsyncedNames() const;

 private:
  struct Change {
    int64_t off = 0;
    std::string bytes;  // a write
    int64_t cutTo = -1;  // a cut (ftruncate) when >= 0
  };
  struct Node {
    std::string synced;
    std::vector<Change> pending;
    std::string path;  // its latest name
  };
  using NodePtr = std::shared_ptr<Node>;

  bool below(const std::string& path) const;
  int refuse();  // -1 with errno when changes fail; 0 otherwise (counts one change)
  void scan();
  static void apply(std::string& data, const Change& c);

  mutable std::mutex mu_;
  std::string root_;
  FileOps* before_ = nullptr;
  std::map<std::string, NodePtr> live_;     // names as the OS has them
  std::map<std::string, NodePtr> durable_;  // names as the last folder syncs left them
  std::map<int, NodePtr> fds_;
  std::map<int, std::string> dirFds_;
  std::vector<std::string> syncLog_;
  int failErrno_ = 0;
  std::string failSyncSuffix_;
  int failSyncErrno_ = 0;
  std::vector<std::pair<std::string, int64_t>> lose_;  // LoseAt's
  bool cut_ = false;
  int64_t countdown_ = -1;  // changes left before the cut; -1: no cut planned
};

}  // namespace vel::testing
