#pragma once
// The rewrite slot of a base (".rws" beside its block file): a kill that
// comes while a write is being copied into the page cache keeps the pages
// copied so far and drops the rest, so a block rewritten in place can be
// left with its new header and some of its old rows. Every write inside
// the block file that crosses a page is first put in the slot, then made;
// the next open puts back a write the kill cut short. The slot is not
// emptied after each write (that would cost a write more): a write it still
// holds is put back only where the file has its first page and lacks the
// rest beyond the block header, which later header patches alone may
// change.
//
// Slot bytes: offset (8, big-endian), length (8), check (8: XXH64 of the
// data, seeded with the XXH64 of the first 16 bytes), then the data.
// Length 0: empty. A slot whose check fails was itself cut short: the
// write it held never began.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "engine/file/side_file.h"

namespace vel::engine {

class FS;

inline constexpr int64_t kPageBytes = 4096;  // what a kill may cut a write at
inline constexpr int64_t kSlotHeader = 24;

// Whether a write of n bytes at off spans two pages.
constexpr bool CrossesPage(int64_t off, int64_t n) { return n > 1 && off / kPageBytes != (off + n - 1) / kPageBytes; }

// The slot file's bytes for data at off, into out (reused).
void EncodeSlot(std::span<const uint8_t> data, int64_t off, std::vector<uint8_t>& out);

class RewriteSlot {
 public:
  // Opens (creates) the slot file. Not thread safe: the caller serialises.
  Error Open(const std::string& path);
  Error Close();
  bool IsOpen() const { return fd_.open(); }
  // Puts the write of data at off in the slot. On a failure the slot is
  // emptied (Release).
  Error Hold(std::span<const uint8_t> data, int64_t off);
  // Empties the slot: before the file is cut, after which a later append
  // could take the place of the write it holds. On a failure the slot's
  // file is removed and the slot closed.
  Error Release();
  // Makes the slot's last state durable; nothing when it was not written
  // since. Before each sync of the block file: a slot whose emptying a
  // power loss undid would put an old write back over newer bytes.
  Error Sync();

 private:
  SideFd fd_;
  std::string path_;
  std::vector<uint8_t> buf_;
  bool dirty_ = false;
};

// Puts back, into fs, the write the slot file at path holds where the kill
// came inside it: the file has the write's bytes up to its first page
// boundary and other bytes after it beyond the block header. A slot
// without its check, a write whose first page is not there (it never
// began), one the file has whole or but for its header (patched since), or
// one past the end of the file (an append), is left alone. The slot is
// emptied and synced. A slot longer than maxBytes (the base's block size)
// or than its file is never read whole: it is emptied. No slot file:
// nothing to do.
Error ReplayRewriteSlot(const std::string& path, FS& fs, int64_t maxBytes);

}  // namespace vel::engine
