#pragma once
// "fs": the block file kept as one file, <cleaned folder>/<name>.db.

#include <atomic>
#include <string>

#include "engine/file/fs.h"

namespace vel::engine {

// No lock of its own: positional reads and writes of the OS are safe side by
// side. Init and Close must not run beside other operations (the block store
// serialises them).
class FileFS final : public FS {
 public:
  FileFS() = default;
  ~FileFS() override;

  // Closes the file; the OS's EINVAL error when no file is open.
  Error Close() override;
  // Opens (creating when missing) the ".db" file for reading and writing with
  // the default file mode; a file already open is closed first.
  Error Init(const BaseInterface& bi) override;
  IoResult ReadAt(std::span<uint8_t> p, int64_t off) override;
  // The file's own seek (origin 1 included); the position does not affect
  // ReadAt and WriteAt.
  Result<int64_t> Seek(int64_t off, int origin) override;
  Result<int64_t> Stat() override;
  Error Truncate(int64_t size) override;
  IoResult WriteAt(std::span<const uint8_t> p, int64_t off) override;
  // fdatasync of the file; the folder too after Init created the file.
  Error Sync() override;

  // Full name of the block file ("" before Init).
  const std::string& FileName() const { return file_; }

 private:
  std::string baseName_;
  std::string basePath_;
  std::string file_;
  int fd_ = -1;
  // The folder entry is not yet synced; syncs may run side by side.
  std::atomic<bool> created_{false};
};

}  // namespace vel::engine
