/*
 * Stands between the program and the file system for one root folder, passing calls on to the real
 * disk while modelling what a power cut would leave there. Writes and truncations queue on a
 * file's node until a sync of the file folds them into its synced bytes; names move from `live_`
 * to `durable_` when their folder is synced. Restore then rebuilds the root from `durable_` plus a
 * chosen part of the queued changes and scans it anew. One mutex guards the model.
 */
#include "support/power_loss_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

namespace vel::testing {

namespace {

// One form per name: no doubled or trailing slashes.
std::string Normal(std::string_view p) {
  // Paths are map keys compared byte by byte, so "/a//b/" and "/a/b" must become one string. Dots
  // and links are not resolved.
  std::string out;
  for (char c : p) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string FolderOf(const std::string& path) {
  const size_t at = path.rfind('/');
  return at == std::string::npos ? std::string() : path.substr(0, at);
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

// The scan takes no lock, so it has to finish before SetFileOps lets other callers in.
PowerLossFs::PowerLossFs(std::string root) : root_(Normal(root)) {
  scan();
  before_ = SetFileOps(this);
}

PowerLossFs::~PowerLossFs() { SetFileOps(before_ == this ? nullptr : before_); }

// The slash test keeps "/tmp/ab" from counting as below "/tmp/a". The root itself is not below.
bool PowerLossFs::below(const std::string& path) const {
  return path.size() > root_.size() && path.compare(0, root_.size(), root_) == 0 && path[root_.size()] == '/';
}

// Gate for each modelled change, called with `mu_` held. With a countdown of 2, two changes pass
// and the third trips the cut. A cut outranks the errno of FailWrites, and while that errno is set
// a positive countdown stands still.
int PowerLossFs::refuse() {
  if (countdown_ == 0) {
    cut_ = true;
    countdown_ = -1;
  } else if (countdown_ > 0 && !cut_ && failErrno_ == 0) {
    --countdown_;
  }
  if (cut_) {
    errno = EIO;
    return -1;
  }
  if (failErrno_ != 0) {
    errno = failErrno_;
    return -1;
  }
  return 0;
}

// Takes what is on disk as fully durable: each file's single node goes into both maps with nothing
// pending.
void PowerLossFs::scan() {
  live_.clear();
  durable_.clear();
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    auto n = std::make_shared<Node>();
    n->path = Normal(it->path().string());
    n->synced = ReadAll(n->path);
    live_[n->path] = n;
    durable_[n->path] = n;
  }
}

// A `cutTo` of zero or more marks a truncation, -1 a write. A write past the end fills the gap
// with zeros: 4 bytes at offset 10 of a 6-byte file give 14 bytes, 6 to 9 zero.
void PowerLossFs::apply(std::string& data, const Change& c) {
  if (c.cutTo >= 0) {
    data.resize(static_cast<size_t>(c.cutTo));
    return;
  }
  const size_t end = static_cast<size_t>(c.off) + c.bytes.size();
  if (data.size() < end) data.resize(end);
  data.replace(static_cast<size_t>(c.off), c.bytes.size(), c.bytes);
}

int PowerLossFs::Open(const char* path, int flags, mode_t mode) {
  FileOps& os = SystemFileOps();
  const std::string p = Normal(path);
  std::lock_guard lk(mu_);
  if (!below(p) && p != root_) return os.Open(path, flags, mode);
  if (flags & O_DIRECTORY) {
    const int fd = os.Open(path, flags, mode);
    if (fd >= 0) dirFds_[fd] = p;
    return fd;
  }
  // Asked before the real open, since afterwards a file just created looks like one that was
  // there.
  struct stat st;
  const bool exists = ::stat(p.c_str(), &st) == 0;
  // Only an open that creates or empties a file uses up the countdown or is refused; plain opens
  // still work after a cut.
  const bool changes = (!exists && (flags & O_CREAT)) || (exists && (flags & O_TRUNC));
  if (changes && refuse() != 0) return -1;
  const int fd = os.Open(path, flags, mode);
  if (fd < 0) return fd;
  // A file created here enters `live_` alone, so its name is lost in a cut until its folder is
  // synced.
  NodePtr& n = live_[p];
  if (!n) {
    n = std::make_shared<Node>();
    n->path = p;
    if (exists) {
      // Made beside the layer: taken as it stands.
      n->synced = ReadAll(p);
      durable_[p] = n;
    }
  }
  if (exists && (flags & O_TRUNC)) n->pending.push_back(Change{0, {}, 0});
  fds_[fd] = n;
  return fd;
}

int PowerLossFs::Close(int fd) {
  {
    std::lock_guard lk(mu_);
    // Forgotten before the real close: once closed, the number may be handed to another thread's
    // open, whose fresh entry a late erase would remove.
    fds_.erase(fd);
    dirFds_.erase(fd);
  }
  return SystemFileOps().Close(fd);
}

ssize_t PowerLossFs::Pwrite(int fd, const void* p, size_t n, off_t off) {
  std::lock_guard lk(mu_);
  auto it = fds_.find(fd);
  if (it == fds_.end()) return SystemFileOps().Pwrite(fd, p, n, off);
  if (refuse() != 0) return -1;
  const ssize_t w = SystemFileOps().Pwrite(fd, p, n, off);
  // Records the `w` bytes really written, which may be fewer than `n`.
  if (w > 0) it->second->pending.push_back(Change{off, std::string(static_cast<const char*>(p), static_cast<size_t>(w)), -1});
  return w;
}

int PowerLossFs::Ftruncate(int fd, off_t size) {
  std::lock_guard lk(mu_);
  auto it = fds_.find(fd);
  if (it == fds_.end()) return SystemFileOps().Ftruncate(fd, size);
  if (refuse() != 0) return -1;
  const int r = SystemFileOps().Ftruncate(fd, size);
  if (r == 0) it->second->pending.push_back(Change{0, {}, size});
  return r;
}

int PowerLossFs::Fsync(int fd) {
  std::lock_guard lk(mu_);
  if (auto d = dirFds_.find(fd); d != dirFds_.end()) {
    if (refuse() != 0) return -1;
    const std::string& dir = d->second;
    // Only names directly in this folder settle. After a move between folders, syncing just the
    // target leaves both names durable, sharing one node. File contents stay pending.
    for (auto it = durable_.begin(); it != durable_.end();) {
      if (FolderOf(it->first) == dir && !live_.contains(it->first)) {
        it = durable_.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& [path, n] : live_) {
      if (FolderOf(path) == dir) durable_[path] = n;
    }
    syncLog_.push_back(dir);
    return 0;  // the model keeps what lasts; the real disk need not wait
  }
  auto it = fds_.find(fd);
  if (it == fds_.end()) return SystemFileOps().Fsync(fd);
  if (refuse() != 0) return -1;
  Node& n = *it->second;
  if (failSyncErrno_ != 0 && n.path.ends_with(failSyncSuffix_)) {
    // The kernel's answer to a write-back the disk refused: the pages stay
    // readable, marked clean, and never reach the disk.
    n.pending.clear();
    // Disarms itself, so a retried sync succeeds although the dropped changes are still missing
    // from `synced`.
    errno = std::exchange(failSyncErrno_, 0);
    return -1;
  }
  // Folded in the order they were made, since later changes may overlap earlier ones.
  for (const Change& c : n.pending) apply(n.synced, c);
  n.pending.clear();
  syncLog_.push_back(n.path);
  return 0;
}

int PowerLossFs::Fdatasync(int fd) { return Fsync(fd); }

int PowerLossFs::Rename(const char* from, const char* to) {
  const std::string f = Normal(from);
  const std::string t = Normal(to);
  std::lock_guard lk(mu_);
  if (!below(f) && !below(t)) return SystemFileOps().Rename(from, to);
  if (refuse() != 0) return -1;
  const int r = SystemFileOps().Rename(from, to);
  if (r != 0) return r;
  auto it = live_.find(f);
  if (it != live_.end()) {
    // The node moves with its pending changes and open descriptors. `durable_` is untouched, so
    // until a folder sync a cut brings back the old name and any file replaced at the target.
    NodePtr n = it->second;
    live_.erase(it);
    n->path = t;
    live_[t] = n;
  }
  return 0;
}

int PowerLossFs::Unlink(const char* path) {
  const std::string p = Normal(path);
  std::lock_guard lk(mu_);
  if (!below(p)) return SystemFileOps().Unlink(path);
  if (refuse() != 0) return -1;
  const int r = SystemFileOps().Unlink(path);
  // The durable name stays, so the file returns after a cut unless its folder was synced.
  if (r == 0) live_.erase(p);
  return r;
}

void PowerLossFs::FailWrites(int errnum) {
  std::lock_guard lk(mu_);
  failErrno_ = errnum;
}

void PowerLossFs::FailNextSync(std::string_view suffix, int errnum) {
  std::lock_guard lk(mu_);
  failSyncSuffix_ = suffix;
  failSyncErrno_ = errnum;
}

void PowerLossFs::Cut() {
  std::lock_guard lk(mu_);
  cut_ = true;
}

// With 0 the very next change is refused; a negative count disarms it. IsCut turns true only when
// that refused change arrives.
void PowerLossFs::CutAfter(int64_t n) {
  std::lock_guard lk(mu_);
  countdown_ = n;
}

bool PowerLossFs::IsCut() const {
  std::lock_guard lk(mu_);
  return cut_;
}

void PowerLossFs::Restore(std::mt19937_64& rng, Loss loss) {
  std::lock_guard lk(mu_);
  std::map<std::string, std::string> disk;
  for (const auto& [path, n] : durable_) {
    std::string data = n->synced;
    // Mode 0 drops all pending changes and 1 keeps them, save those the loss kind singles out; 2
    // and 3 decide change by change. Otherwise drawn per file, in map order, so a seed repeats its
    // outcome.
    int mode = loss == Loss::DropAll                                   ? 0
               : loss == Loss::DropOldest || loss == Loss::DropMarked ? 1
                                                                      : static_cast<int>(rng() % 4);
    for (const Change& c : n->pending) {
      if (mode == 0) break;
      if (loss == Loss::DropOldest && &c == &n->pending.front()) continue;
      if (loss == Loss::DropMarked && c.cutTo < 0 &&
          std::any_of(lose_.begin(), lose_.end(),
                      [&](const auto& m) { return m.second == c.off && EndsWith(path, m.first); }))
        continue;
      if (mode >= 2) {
        const uint64_t r = rng() % 8;
        if (r < 3) continue;  // this write never reached the disk
        if (r == 3 && c.cutTo < 0) {
          // Torn: the sectors before a 512-byte boundary inside it only.
          const int64_t first = (c.off / 512 + 1) * 512;
          const int64_t end = c.off + static_cast<int64_t>(c.bytes.size());
          if (first < end) {
            // The cut always falls inside the write. For 1000 bytes at offset 500, `first` is 512
            // and `end` 1500, giving two choices: cut at 512, keeping 12 bytes, or at 1024,
            // keeping 524.
            const int64_t cut = first + static_cast<int64_t>(rng() % static_cast<uint64_t>((end - first + 511) / 512)) * 512;
            Change part{c.off, c.bytes.substr(0, static_cast<size_t>(cut - c.off)), -1};
            apply(data, part);
            continue;
          }
        }
      }
      apply(data, c);
    }
    disk[path] = std::move(data);
  }
  std::error_code ec;
  // Listed first and removed afterwards, so the walk is not disturbed. Folders stay, as the
  // rewritten files need them.
  std::vector<std::filesystem::path> files;
  for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_directory()) files.push_back(it->path());
  }
  for (const auto& f : files) std::filesystem::remove(f, ec);
  for (const auto& [path, data] : disk) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  // Descriptors opened earlier are no longer tracked, so files must be opened anew for their
  // writes to be modelled.
  fds_.clear();
  dirFds_.clear();
  lose_.clear();
  cut_ = false;
  countdown_ = -1;
  failErrno_ = 0;
  scan();
}

// Takes effect only under Loss::DropMarked, for writes starting exactly at `off`; the marks last
// until the next Restore.
void PowerLossFs::LoseAt(std::string suffix, int64_t off) {
  std::lock_guard lk(mu_);
  lose_.emplace_back(std::move(suffix), off);
}

// Counts truncations too, unlike UnsyncedWrites, whose pairs have the form LoseAt takes.
int64_t PowerLossFs::Unsynced(std::string_view suffix) const {
  std::lock_guard lk(mu_);
  int64_t n = 0;
  for (const auto& [path, node] : live_) {
    if (EndsWith(path, suffix)) n += static_cast<int64_t>(node->pending.size());
  }
  return n;
}

std::vector<std::pair<std::string, int64_t>> PowerLossFs::UnsyncedWrites() const {
  std::lock_guard lk(mu_);
  std::vector<std::pair<std::string, int64_t>> out;
  for (const auto& [path, node] : live_) {
    for (const Change& c : node->pending)
      if (c.cutTo < 0) out.emplace_back(path, c.off);
  }
  return out;
}

// Counts successful syncs of files and folders under the name held at the time; Restore does not
// reset the count.
int64_t PowerLossFs::Syncs(std::string_view suffix) const {
  std::lock_guard lk(mu_);
  int64_t n = 0;
  for (const std::string& p : syncLog_) n += EndsWith(p, suffix) ? 1 : 0;
  return n;
}

int64_t PowerLossFs::UnsyncedNames() const {
  std::lock_guard lk(mu_);
  int64_t n = 0;
  for (const auto& [path, node] : live_) {
    auto it = durable_.find(path);
    // Compares nodes, not just names: renaming a durable file over another counts two, the
    // target's changed node and the old name still durable.
    if (it == durable_.end() || it->second != node) ++n;
  }
  for (const auto& [path, node] : durable_) n += live_.contains(path) ? 0 : 1;
  return n;
}

}  // namespace vel::testing
