/*
 * Keeps block files in process memory as lists of 2 MiB pages that are mapped when a write first
 * reaches them. Init looks a file up in one process-wide table, or adds it there, and holds a
 * shared pointer, so file systems opened under the same key work on the same bytes. A write checks
 * the limit, maps the pages it needs, copies and then raises the mark; a read checks the mark and
 * returns zeros for unmapped pages. The table's lock guards the lookup by key, the lock in each
 * memT its pages and mark.
 */
#include "engine/file/memory_fs.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "common/path.h"

namespace vel::engine {

namespace {
// One transparent huge page: the file grows by one fault per page, not by
// one per 4 KiB, and fresh pages come zeroed from the kernel.
constexpr int kPageBits = 21;
constexpr int64_t kPage = int64_t{1} << kPageBits;
constexpr size_t kSmallPage = 4096;

// munmap needs the mapped length, which the pointer alone does not tell. unique_ptr calls this
// only for a non-null pointer, so the zero length of a failed mapping is never used.
struct PageDeleter {
  size_t bytes = 0;
  void operator()(uint8_t* p) const { ::munmap(p, bytes); }
};
using Page = std::unique_ptr<uint8_t, PageDeleter>;

// A zeroed page of bytes (at most kPage), aligned to kPage when whole so
// that the kernel can back it with one huge page; null when memory runs out.
Page MapPage(int64_t bytes) {
  // Rounds up to whole 4 KiB pages: 10,000 bytes become 12,288. The caller must ask for at least
  // one byte, as mmap refuses a length of 0.
  const size_t want = (static_cast<size_t>(bytes) + kSmallPage - 1) & ~(kSmallPage - 1);
  if (want < static_cast<size_t>(kPage)) {
    void* p = ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return Page(nullptr, PageDeleter{});
    return Page(static_cast<uint8_t*>(p), PageDeleter{want});
  }
  // mmap aligns only to small pages, so twice the size is mapped to be sure of one aligned 2 MiB
  // stretch inside it. If the base lies 1 MiB past a boundary, 1 MiB is cut off on either side of
  // that stretch.
  const size_t span = 2 * static_cast<size_t>(kPage);
  void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return Page(nullptr, PageDeleter{});
  const auto base = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t at = (base + static_cast<uintptr_t>(kPage) - 1) & ~(static_cast<uintptr_t>(kPage) - 1);
  if (at > base) ::munmap(raw, at - base);
  if (const uintptr_t tail = base + span - (at + static_cast<uintptr_t>(kPage)); tail > 0)
    ::munmap(reinterpret_cast<void*>(at + static_cast<uintptr_t>(kPage)), tail);
  auto* p = reinterpret_cast<uint8_t*>(at);
  ::madvise(p, static_cast<size_t>(kPage), MADV_HUGEPAGE);
  return Page(p, PageDeleter{static_cast<size_t>(kPage)});
}

struct Table {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<memT>> files;
};

// Never destroyed: memory files live until the process ends.
Table& table() {
  static Table* t = new Table;
  return *t;
}

// Both "/mem/reopen" and "/mem/reopen/" with name "m" give one key, so the spelling of the folder
// does not split a file in two.
std::string tableKey(std::string_view path, std::string_view name) {
  std::string key = CleanPath(path);
  key.push_back('/');
  key.append(name);
  return key;
}

Error notReady() { return Error::Errno(EBADF, "memory file system not initialised"); }
}  // namespace

// Owned jointly by the table and the file systems using it, so it outlives its removal from the
// table. mu guards offset and pages; size is set before the file is shared and stays fixed.
struct memT {
  std::mutex mu;
  int64_t size = 0;    // limit in bytes
  int64_t offset = 0;  // end of the highest write
  std::vector<Page> pages;

  // Makes every page that bytes [from, to) touch; false, with the page list
  // possibly longer but the contents unchanged, when memory runs out.
  bool grow(int64_t from, int64_t to) {
    // to is exclusive and must be above from; an empty range at 0 would turn -1 into a huge index.
    const auto last = static_cast<size_t>((to - 1) >> kPageBits);
    try {
      if (pages.size() <= last) pages.resize(last + 1);
    } catch (const std::bad_alloc&) {
      return false;
    }
    for (auto i = static_cast<size_t>(from >> kPageBits); i <= last; ++i) {
      if (pages[i]) continue;
      // The page at the limit is cut short: with a size of 10,000 page 0 gets 10,000 bytes, not 2
      // MiB. As to is at most size, this is at least 1.
      const int64_t bytes = std::min(kPage, size - static_cast<int64_t>(i) * kPage);
      pages[i] = MapPage(bytes);
      if (!pages[i]) return false;
    }
    return true;
  }
};

MemoryFS::MemoryFS() = default;
MemoryFS::~MemoryFS() = default;

Error MemoryFS::Init(const BaseInterface& bi) {
  if (Error err = CheckBaseName(bi.Path, bi.Name)) return err;
  std::lock_guard lk(mu_);
  baseName_ = bi.Name;
  basePath_ = bi.Path;
  Table& t = table();
  std::lock_guard tl(t.mu);
  auto& slot = t.files[tableKey(bi.Path, bi.Name)];
  // A null slot means that operator[] has just added the key; only then is the size taken from
  // this base.
  if (!slot) {
    slot = std::make_shared<memT>();
    slot->size = std::max<int64_t>(bi.Size, 0);
  }
  mem_ = slot;
  return {};
}

Error MemoryFS::Close() { return {}; }

Error MemoryFS::Truncate(int64_t) { return {}; }

int64_t MemoryFS::Size() const { return mem_ ? mem_->size : 0; }

IoResult MemoryFS::ReadAt(std::span<uint8_t> p, int64_t off) {
  if (!mem_) return {0, notReady()};
  memT& m = *mem_;
  std::lock_guard lk(m.mu);
  // The mark never exceeds the size, so the mark bounds both.
  if (off < 0 || off > m.offset || p.size() > static_cast<uint64_t>(m.offset - off))
    return {0, ErrOutOfMemory};
  size_t done = 0;
  while (done < p.size()) {
    const int64_t at = off + static_cast<int64_t>(done);
    const auto page = static_cast<size_t>(at >> kPageBits);
    const int64_t in = at & (kPage - 1);
    // Stops at the page edge: 4,050 bytes from 2,095,152 are read as 2,000 from page 0 and 2,050
    // from page 1.
    const size_t n = std::min(p.size() - done, static_cast<size_t>(kPage - in));
    if (page < m.pages.size() && m.pages[page])
      std::memcpy(p.data() + done, m.pages[page].get() + in, n);
    else
      std::memset(p.data() + done, 0, n);
    done += n;
  }
  return {static_cast<int64_t>(p.size()), {}};
}

IoResult MemoryFS::WriteAt(std::span<const uint8_t> p, int64_t off) {
  if (!mem_) return {0, notReady()};
  memT& m = *mem_;
  std::lock_guard lk(m.mu);
  // Subtracting from the size, rather than adding to off, keeps the test from overflowing for an
  // offset near INT64_MAX.
  if (off < 0 || off > m.size || p.size() > static_cast<uint64_t>(m.size - off))
    return {0, ErrOutOfRange};
  const int64_t end = off + static_cast<int64_t>(p.size());
  // All pages are made before the first byte is copied, so running out of memory leaves contents
  // and mark as they were.
  if (!p.empty() && !m.grow(off, end)) return {0, ErrOutOfMemory};
  size_t done = 0;
  while (done < p.size()) {
    const int64_t at = off + static_cast<int64_t>(done);
    const int64_t in = at & (kPage - 1);
    const size_t n = std::min(p.size() - done, static_cast<size_t>(kPage - in));
    std::memcpy(m.pages[static_cast<size_t>(at >> kPageBits)].get() + in, p.data() + done, n);
    done += n;
  }
  if (end > m.offset) m.offset = end;
  return {static_cast<int64_t>(p.size()), {}};
}

Result<int64_t> MemoryFS::Stat() {
  if (!mem_) return notReady();
  std::lock_guard lk(mem_->mu);
  return mem_->offset;
}

Result<int64_t> MemoryFS::Seek(int64_t off, int origin) {
  if (origin == SeekStart) return off;
  if (origin != SeekEnd) return int64_t{0};
  if (!mem_) return notReady();
  std::lock_guard lk(mem_->mu);
  int64_t at = 0;
  if (__builtin_add_overflow(mem_->offset, off, &at)) return Error::Errno(EOVERFLOW, "seek");
  return at;
}

bool ReleaseMemoryFile(std::string_view path, std::string_view name) {
  Table& t = table();
  std::lock_guard tl(t.mu);
  return t.files.erase(tableKey(path, name)) > 0;
}

bool RenameMemoryFile(std::string_view path, std::string_view name, std::string_view newPath,
                      std::string_view newName) {
  Table& t = table();
  std::lock_guard tl(t.mu);
  const std::string key = tableKey(path, name);
  auto from = t.files.find(key);
  if (from == t.files.end()) return false;
  // The insert may rehash: keep the file, not the iterator.
  std::shared_ptr<memT> mem = from->second;
  // Inserting before erasing leaves the old entry in place when the new key is taken, which
  // includes a rename to the same key.
  if (!t.files.try_emplace(tableKey(newPath, newName), std::move(mem)).second) return false;
  t.files.erase(key);
  return true;
}

}  // namespace vel::engine
