#pragma once
// File-system queries: existence of a file and the space of a volume.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vel {

// True when the path can be examined (links followed); false with no error
// when it does not exist (ENOENT); the OS error for any other failure
// (EINVAL for a path holding NUL).
Result<bool> IsExistsFile(std::string_view path);

// Statistics of one volume, taken when the record is made. A volume that
// cannot be examined reports 0 everywhere. Byte figures saturate at
// UINT64_MAX.
struct DiskUsage {
  DiskUsage() = default;
  explicit DiskUsage(std::string_view volumePath);  // statvfs now

  uint64_t totalBlocks = 0;
  uint64_t freeBlocks = 0;   // including those reserved for the superuser
  uint64_t availBlocks = 0;  // free to unprivileged users
  uint64_t blockSize = 0;    // bytes (fragment size)

  // Free blocks times the block size.
  uint64_t Free() const;
  uint64_t Size() const;
  uint64_t Available() const;
  uint64_t Used() const;  // Size() - Free()
};

inline DiskUsage NewDiskUsage(std::string_view volumePath) { return DiskUsage(volumePath); }

}  // namespace vel
