#pragma once
// The file-system interface behind a base's block file. Above it the block
// file is one flat byte space addressed by offset; the implementations decide
// where the bytes live: one file ("fs"), numbered part files ("fs_mp") or
// process memory ("mem_fs").

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vel::engine {

inline constexpr Sentinel ErrInvalidFsType{"invalid fs type"};
// A memory file read beyond its size or its written-bytes mark.
inline constexpr Sentinel ErrOutOfMemory{"out of memory"};
// A memory file write beyond its size limit.
inline constexpr Sentinel ErrOutOfRange{"out of range"};

// Origins of FS::Seek.
inline constexpr int SeekStart = 0;
inline constexpr int SeekEnd = 2;

// Bytes moved by a positional read or write and the error that stopped it:
// both, not a Result, since a short transfer reports what it moved. A read
// that moved fewer bytes than asked always carries an error (ErrEOF at the
// end of the data).
struct IoResult {
  int64_t n = 0;
  Error err;
};

struct BaseInterface;

// One open block file. Offsets and sizes are those of the flat block-file
// space. Implementations differ in locking, see their headers; none is
// copyable.
class FS {
 public:
  FS() = default;
  FS(const FS&) = delete;
  FS& operator=(const FS&) = delete;
  virtual ~FS() = default;

  // Releases what the file system holds open.
  virtual Error Close() = 0;
  // Prepares the file system for the base described. A name that is not one
  // plain path component, or a folder or name holding NUL, gives
  // BaseIncorrectName and touches nothing.
  virtual Error Init(const BaseInterface& bi) = 0;
  // Reads all of p from offset off; fewer bytes come with an error.
  virtual IoResult ReadAt(std::span<uint8_t> p, int64_t off) = 0;
  // origin SeekStart or SeekEnd; SeekEnd with 0 gives the end of the data,
  // where the next block is appended.
  virtual Result<int64_t> Seek(int64_t off, int origin) = 0;
  // Size of the data in bytes.
  virtual Result<int64_t> Stat() = 0;
  // Cuts the data to size.
  virtual Error Truncate(int64_t size) = 0;
  // Writes all of p at offset off, growing the data when it ends beyond it.
  virtual IoResult WriteAt(std::span<const uint8_t> p, int64_t off) = 0;
  // Makes every byte written so far survive a power loss (fdatasync), and
  // the file's name too when this file system created it. An index that
  // names blocks must never reach the disk before the blocks do.
  virtual Error Sync() = 0;
  // Where off lies in the file that holds it: a kill cuts a write at that
  // file's pages.
  virtual int64_t FileOffset(int64_t off) const { return off; }
};

// Description of a base's block file, handed to OpenFile and Init.
struct BaseInterface {
  std::shared_ptr<FS> Fs;  // set by OpenFile
  int64_t BlockSize = 0;   // bytes per block, DataSize * 20 + 50
  std::string Path;        // folder of the base
  std::string Name;        // name of the base; the block file's names derive from it
  bool reOpen = false;     // not used
  std::string FsType;      // "fs", "fs_mp" or "mem_fs", exactly
  int64_t Size = 0;        // size limit in bytes; the size of a memory file
  // Set (to the base's stem) for "fs" and "fs_mp": OpenFile plays back the
  // block file's write journal and puts it in front (journal_fs.h).
  std::string Journal;

  // Makes the file system named by FsType, stores it in Fs, runs its Init
  // and returns it, or Init's error. After a failed Init, Fs still holds the
  // file system (nothing of it is open; Close is harmless). Any other type,
  // other letter case or "" included, gives ErrInvalidFsType and leaves Fs
  // empty.
  Result<std::shared_ptr<FS>> OpenFile();
};

// BaseIncorrectName unless name is one plain path component ("", ".", "..",
// "/" and NUL refused) and path holds no NUL. File names are built from them,
// so a bad name must never reach the OS.
Error CheckBaseName(std::string_view path, std::string_view name);

// Positional I/O on a descriptor, retried over EINTR and partial transfers.
// A read that meets the end of the file returns what it read with ErrEOF;
// OS failures come as Error::Errno with `what` as context ("read <file>").
IoResult PreadFull(int fd, std::span<uint8_t> p, int64_t off, std::string_view what);
IoResult PwriteFull(int fd, std::span<const uint8_t> p, int64_t off, std::string_view what);
// fdatasync of fd, retried over EINTR; the OS error as "sync <what>".
Error SyncData(int fd, std::string_view what);
// fsync of the folder, so that names made or renamed in it survive a power
// loss; the OS error as "sync <folder>".
Error SyncFolder(const std::string& folder);

}  // namespace vel::engine
