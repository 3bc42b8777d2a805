#include "engine/file/rewrite_slot.h"

#include <unistd.h>

#include <algorithm>
#include <array>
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
  Error e = PwriteFull(fd_.get(), buf_, 0, "write rewrite slot").err;
  if (!e) return {};
  // The write it held before could be put back over this one.
  (void)Release();
  return e;
}

Error RewriteSlot::Release() {
  dirty_ = true;
  Error e = PwriteFull(fd_.get(), kEmpty, 0, "write rewrite slot").err;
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

Error ReplayRewriteSlot(const std::string& path, FS& fs, int64_t maxBytes) {
  if (::access(path.c_str(), F_OK) != 0) return {};
  Result<SideFileT> f = OpenSideFile(path);
  if (!f) return f.error();
  const int fd = f->fd.get();
  if (f->size < kSlotHeader) return {};
  std::array<uint8_t, kSlotHeader> head{};
  if (Error e = PreadFull(fd, head, 0, path).err) return e;
  const auto off = static_cast<int64_t>(LoadBE64(head.data()));
  const uint64_t len = LoadBE64(head.data() + 8);
  if (len == 0) return {};
  // At most one block, and no more than the file holds: anything else was
  // never a write of this base.
  if (off >= 0 && len <= static_cast<uint64_t>(std::max<int64_t>(maxBytes, 0)) &&
      len <= static_cast<uint64_t>(f->size - kSlotHeader)) {
    std::vector<uint8_t> data(static_cast<size_t>(len));
    if (Error e = PreadFull(fd, data, kSlotHeader, path).err) return e;
    if (LoadBE64(head.data() + 16) == Check(head.data(), data)) {
      Result<int64_t> size = fs.Stat();
      if (!size) return size.error();
      // An append the kill cut short, or that never began, is left as the
      // quick check expects of a kill during an append: the file ends inside it.
      const auto n = static_cast<int64_t>(len);
      if (off <= *size - n) {
        std::vector<uint8_t> disk(data.size());
        if (IoResult r = fs.ReadAt(disk, off); r.err) return r.err;
        // The part a kill keeps first: up to the first page boundary.
        const int64_t in = fs.FileOffset(off);
        const auto first = static_cast<std::ptrdiff_t>(std::min((in / kPageBytes + 1) * kPageBytes - in, n));
        const auto hdr = static_cast<std::ptrdiff_t>(std::min(n, kHeaderSize));
        if (std::equal(data.begin(), data.begin() + first, disk.begin()) &&
            !std::equal(data.begin() + hdr, data.end(), disk.begin() + hdr)) {
          VLOG_INFO("block write of", len, "bytes at", off, "that a kill cut short put back from", path);
          if (IoResult w = fs.WriteAt(data, off); w.err) return w.err;
          if (Error e = fs.Sync()) return e;
        }
      }
    }
  }
  if (Error e = PwriteFull(fd, kEmpty, 0, "write rewrite slot").err) return e;
  // Empty on the disk before anything writes over what it held.
  return SyncData(fd, path);
}

}  // namespace vel::engine
