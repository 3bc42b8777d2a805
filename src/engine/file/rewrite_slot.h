#pragma once
// The rewrite slot of a base (".rws" beside its block file): a kill that
// comes while a write is being copied into the page cache keeps the pages
// copied so far and drops the rest, so a block rewritten in place can be
// left with its new header and some of its old rows. Every block-file
// write that crosses a page is first put in the slot, then made, then the
// slot is emptied; the next open puts back a write the kill cut short.
//
// Slot bytes: offset (8, big-endian), length (8), check (8: FNV-1a over the
// first 16 bytes and the data), then the data. Length 0: empty. A slot
// whose check fails was itself cut short: the write it held never began.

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
  // Puts the write of data at off in the slot.
  Error Hold(std::span<const uint8_t> data, int64_t off);
  // Empties the slot once the write is made.
  Error Release();

 private:
  SideFd fd_;
  std::vector<uint8_t> buf_;
};

// Puts back, into fs, a write the slot file at path holds whose first page
// the block file has already (the kill came inside it); a slot without its
// check, a write whose first page is not there (it never began), or one
// past the end of the file (an append), is left alone. Either way the slot is emptied. No slot file: nothing to do.
Error ReplayRewriteSlot(const std::string& path, FS& fs);

}  // namespace vel::engine
