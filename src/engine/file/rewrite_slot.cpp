#include "engine/file/rewrite_slot.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <xxhash.h>

#include "common/endian.h"
#include "common/file_ops.h"
#include "common/logger.h"
#include "engine/file/block_layout.h"
#include "engine/file/fs.h"

namespace vel::engine {

namespace {

uint64_t Check(const uint8_t* head, std::span<const uint8_t> data) {
  return XXH64(data.data(), data.size(), XXH64(head, 16, 0));
}

Error PwriteAll(int fd, std::span<const uint8_t> p, int64_t off, const char* what) {
  while (!p.empty()) {
    const ssize_t n = Fops().Pwrite(fd, p.data(), p.size(), off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Errno(errno, what);
    }
    p = p.subspan(static_cast<size_t>(n));
    off += n;
  }
  return {};
}

constexpr uint8_t kEmpty[kSlotHeader] = {};

}  // namespace

void EncodeSlot(std::span<const uint8_t> data, int64_t off, std::vector<uint8_t>& out) {
  out.resize(static_cast<size_t>(kSlotHeader) + data.size());
  StoreBE64(out.data(), static_cast<uint64_t>(off));
  StoreBE64(out.data() + 8, data.size());
  StoreBE64(out.data() + 16, Check(out.data(), data));
  if (!data.empty()) std::memcpy(out.data() + kSlotHeader, data.data(), data.size());
}

Error RewriteSlot::Open(const std::string& path) {
  Result<SideFileT> f = OpenSideFile(path);
  if (!f) return f.error();
  fd_ = std::move(f->fd);
  path_ = path;
  return {};
}

Error RewriteSlot::Close() { return fd_.Close(); }

Error RewriteSlot::Hold(std::span<const uint8_t> data, int64_t off) {
  EncodeSlot(data, off, buf_);
  dirty_ = true;
  Error e = PwriteAll(fd_.get(), buf_, 0, "write rewrite slot");
  if (!e) return {};
  // The write it held before could be put back over this one.
  (void)Release();
  return e;
}

Error RewriteSlot::Release() {
  dirty_ = true;
  Error e = PwriteAll(fd_.get(), kEmpty, 0, "write rewrite slot");
  if (!e) return {};
  // A slot that cannot be emptied goes with its file: writes go unguarded
  // from here on rather than risk an old one put back.
  (void)Fops().Unlink(path_.c_str());
  (void)fd_.Close();
  return e;
}

Error RewriteSlot::Sync() {
  if (!dirty_ || !fd_.open()) return {};
  if (Error e = SyncData(fd_.get(), "rewrite slot")) return e;
  dirty_ = false;
  return {};
}

Error ReplayRewriteSlot(const std::string& path, FS& fs) {
  if (::access(path.c_str(), F_OK) != 0) return {};
  Result<SideFileT> f = OpenSideFile(path);
  if (!f) return f.error();
  const int fd = f->fd.get();
  if (f->size < kSlotHeader) return {};
  std::vector<uint8_t> slot(static_cast<size_t>(f->size));
  for (size_t got = 0; got < slot.size();) {
    const ssize_t n = ::pread(fd, slot.data() + got, slot.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::Errno(errno, "read " + path);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  const auto off = static_cast<int64_t>(LoadBE64(slot.data()));
  const uint64_t len = LoadBE64(slot.data() + 8);
  if (len == 0) return {};
  const bool whole = off >= 0 && len <= slot.size() - kSlotHeader;
  const std::span<const uint8_t> data(slot.data() + kSlotHeader, whole ? static_cast<size_t>(len) : 0);
  if (whole && LoadBE64(slot.data() + 16) == Check(slot.data(), data)) {
    // The part a kill keeps first: up to the first page boundary.
    const int64_t in = fs.FileOffset(off);
    const size_t first =
        static_cast<size_t>(std::min<int64_t>((in / kPageBytes + 1) * kPageBytes - in, static_cast<int64_t>(len)));
    Result<int64_t> size = fs.Stat();
    if (!size) return size.error();
    std::vector<uint8_t> disk(data.size());
    // An append the kill cut short, or that never began, is left as the
    // quick check expects of a kill during an append: the file ends inside it.
    const bool inside = off + static_cast<int64_t>(len) <= *size;
    if (inside) {
      if (IoResult r = fs.ReadAt(disk, off); r.err) return r.err;
    }
    const auto head = static_cast<std::ptrdiff_t>(std::min<uint64_t>(len, kHeaderSize));
    if (inside && std::equal(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(first), disk.begin()) &&
        !std::equal(data.begin() + head, data.end(), disk.begin() + head)) {
      VLOG_INFO("block write of", len, "bytes at", off, "that a kill cut short put back from", path);
      if (IoResult w = fs.WriteAt(data, off); w.err) return w.err;
      if (Error e = fs.Sync()) return e;
    }
  }
  if (Error e = PwriteAll(fd, kEmpty, 0, "write rewrite slot")) return e;
  // Empty on the disk before anything writes over what it held.
  return SyncData(fd, path);
}

}  // namespace vel::engine
