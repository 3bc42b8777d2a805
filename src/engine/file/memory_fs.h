#pragma once
// "mem_fs": the block file kept in process memory. One memory file per base
// folder and name lives in a process-wide table from the first open until the
// process ends (or ReleaseMemoryFile), across closing and reopening the base.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/file/fs.h"

namespace vel::engine {

struct memT;

// A memory file has a size limit fixed by its first open (the base's Size)
// and a mark: the end of the highest write so far. Its memory is taken in
// pages at the first write that reaches them, never the whole limit up front;
// bytes never written read as zero.
//
// Thread safe: reads and writes hold the memory file's lock, which every file
// system opened on the same folder and name shares. Init must run before any
// other operation and not beside one.
class MemoryFS final : public FS {
 public:
  MemoryFS();
  ~MemoryFS() override;

  // Does nothing: the memory file stays for the next open.
  Error Close() override;
  // Finds the memory file of the cleaned folder and name, or makes an empty
  // one of Size bytes (a negative Size as 0). A file found keeps the size of
  // its first open.
  Error Init(const BaseInterface& bi) override;
  // ErrOutOfMemory when the bytes reach beyond the mark (or the size).
  IoResult ReadAt(std::span<uint8_t> p, int64_t off) override;
  // SeekStart: off; SeekEnd: mark + off; any other origin 0.
  Result<int64_t> Seek(int64_t off, int origin) override;
  // The mark.
  Result<int64_t> Stat() override;
  // Does nothing.
  Error Truncate(int64_t size) override;
  // ErrOutOfRange when the bytes reach beyond the size; ErrOutOfMemory when
  // the process cannot give the pages. A failed write changes nothing.
  IoResult WriteAt(std::span<const uint8_t> p, int64_t off) override;
  // Nothing to make durable: the bytes live as long as the process.
  Error Sync() override { return {}; }

  // The size limit of the memory file in use (0 before Init).
  int64_t Size() const;

 private:
  std::mutex mu_;
  std::string baseName_;
  std::string basePath_;
  std::shared_ptr<memT> mem_;
};

// Drops the memory file of the folder and name from the table, so that a new
// base of the same folder and name starts empty; file systems still open on
// it keep using it. True when there was one. Meant for the removal of a base.
bool ReleaseMemoryFile(std::string_view path, std::string_view name);

// Files the memory file of one folder and name under another, for the move of
// a closed base. False, changing nothing, when there is none to move or the
// new folder and name already have one.
bool RenameMemoryFile(std::string_view path, std::string_view name, std::string_view newPath,
                      std::string_view newName);

}  // namespace vel::engine
