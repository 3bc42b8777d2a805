/*
 * Saves a ChainDirectory as a big-endian version word followed by one length-prefixed record per
 * series, and loads it back. Records keep the order of Lists, so adding them in file order
 * restores the recency. A load reports trouble by a warning and removes the file instead of
 * returning an error; entries added before a damaged record stay listed.
 */
#include "engine/blocks/chain_directory_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>

#include "common/file_ops.h"
#include "common/endian.h"
#include "common/file_util.h"
#include "common/logger.h"
#include "engine/file/fs.h"
#include "engine/file/side_file.h"

namespace vel::engine {

namespace {

void Put64(std::string& out, int64_t v) {
  uint8_t b[8];
  StoreBE64(b, static_cast<uint64_t>(v));
  out.append(reinterpret_cast<const char*>(b), sizeof b);
}

int64_t Get64(const uint8_t* p) { return static_cast<int64_t>(LoadBE64(p)); }

// Records longer than this would need a length with its top bit set.
constexpr size_t kMaxPayload = 0x7fffffff;
// A full directory's file, each of its entries a series of its own, is
// about 28 MiB.
constexpr off_t kMaxFileBytes = off_t{64} << 20;

}  // namespace

Error SaveChainDirectory(const std::string& stem, const ChainDirectory& d) {
  std::string out;
  Put64(out, static_cast<int64_t>(kChainDirectoryVersion));
  for (const ChainDirectory::SeriesEntries& s : d.Lists()) {
    if (s.entries.empty()) continue;
    // Caps n at 134217727 entries, a payload of 2147483640 bytes, just under kMaxPayload. Entries
    // beyond that, the latest in time, are left out.
    const size_t n = std::min(s.entries.size(), (kMaxPayload - 8) / 16);
    uint8_t len[4];
    // The length covers the id and the entries but not itself: two entries give 40, and the record
    // takes 44 bytes.
    StoreBE32(len, static_cast<uint32_t>(8 + 16 * n));
    out.append(reinterpret_cast<const char*>(len), sizeof len);
    Put64(out, s.id);
    for (size_t i = 0; i < n; ++i) {
      Put64(out, s.entries[i].min);
      Put64(out, s.entries[i].off);
    }
  }
  const std::string path = ChainDirectoryPath(stem);
  Result<SideFileT> f = OpenSideFile(path);
  if (!f) return f.error();
  // Without this, a shorter directory would leave the tail of a longer earlier one behind its last
  // record, and a load would parse it.
  if (Error e = SideTruncate(f->fd.get(), 0)) return e;
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(out.data()), out.size());
  if (IoResult w = PwriteFull(f->fd.get(), bytes, 0, path); w.err) return w.err;
  // The open trusts these hints once the marker is gone, and the marker goes
  // next: they must be on the disk first.
  if (Error e = SyncData(f->fd.get(), path)) return e;
  return f->fd.Close();
}

LoadedDirectory LoadChainDirectory(const std::string& stem, ChainDirectory& d,
                                   const std::function<bool(int64_t)>& keep) {
  const std::string path = ChainDirectoryPath(stem);
  LoadedDirectory got;
  auto drop = [&stem] {
    if (Error e = RemoveChainDirectory(stem)) VLOG_WARNING(e.Text());
  };
  struct stat st;
  // Any stat failure, a missing file included, ends the load with no warning and no removal.
  if (::stat(path.c_str(), &st) != 0) return got;
  if (st.st_size > kMaxFileBytes) {
    // Far beyond what a close writes: not this system's, and never read
    // into memory.
    VLOG_WARNING("chain directory", path, "of", static_cast<int64_t>(st.st_size), "bytes not used");
    drop();
    return got;
  }
  Result<std::string> whole = ReadWholeFile(path);
  if (!whole) {
    VLOG_WARNING("chain directory not read:", whole.error().Text());
    drop();
    return got;
  }
  const auto* p = reinterpret_cast<const uint8_t*>(whole->data());
  const size_t size = whole->size();
  // The size test comes first so that the version word is not read past the end.
  if (size < 8 || LoadBE64(p) != kChainDirectoryVersion) {
    VLOG_WARNING("chain directory", path, "of an unknown form, not used");
    drop();
    return got;
  }
  got.whole = true;
  for (size_t pos = 8; pos < size;) {
    const size_t len = size - pos >= 4 ? LoadBE32(p + pos) : 0;
    // 24 is an id plus one entry. Fewer than four bytes left give len 0, which fails here before
    // size - pos - 4 could wrap. A length of 40 passes with two entries; 30 fails, as 22 is not a
    // multiple of 16.
    if (len < 24 || (len - 8) % 16 != 0 || len > size - pos - 4) {
      VLOG_WARNING("chain directory", path, "cut or damaged at byte", pos, "; the rest not used");
      got.whole = false;
      drop();
      break;
    }
    const uint8_t* r = p + pos + 4;
    // Moves on before keep is asked, so a refused series is skipped as a whole record.
    pos += 4 + len;
    const int64_t id = Get64(r);
    if (!keep(id)) continue;
    for (const uint8_t* e = r + 8; e < r + len; e += 16) {
      d.Add(id, Get64(e), Get64(e + 8));
      // Counts entries handed to Add, including those Add ignores as duplicates or for lack of
      // room.
      ++got.listed;
    }
  }
  return got;
}

Error RemoveChainDirectory(const std::string& stem) {
  const std::string path = ChainDirectoryPath(stem);
  // A file that is already gone counts as removed.
  if (Fops().Unlink(path.c_str()) != 0 && errno != ENOENT) return Error::Errno(errno, "remove " + path);
  return {};
}

}  // namespace vel::engine
