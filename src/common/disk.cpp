/*
 * Asks the operating system about a path or a volume and turns the answers into a Result or a
 * plain record.
 */
#include "common/disk.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <limits>

#include "common/path.h"

namespace vel {
namespace {

// Returns the largest uint64_t when the product does not fit, so a huge volume never shows as a
// small one.
uint64_t SatMul(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<uint64_t>::max();
  return r;
}

}  // namespace

Result<bool> IsExistsFile(std::string_view path) {
  const std::string p(path);
  // c_str() would end at the NUL, so "a\0b" would silently test "a".
  if (HasNul(p)) return Error::Errno(EINVAL, p);
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Error::Errno(errno, "stat " + p);
}

uint64_t DiskUsage::Free() const { return SatMul(freeBlocks, blockSize); }
uint64_t DiskUsage::Size() const { return SatMul(totalBlocks, blockSize); }
uint64_t DiskUsage::Available() const { return SatMul(availBlocks, blockSize); }
uint64_t DiskUsage::Used() const {
  const uint64_t size = Size(), free = Free();
  // Guards the unsigned subtraction, which would wrap if Free() exceeded Size().
  return size > free ? size - free : 0;
}

DiskUsage::DiskUsage(std::string_view volumePath) {
  const std::string p(volumePath);
  // Leaves every field at its zero initializer, as the failed call below does.
  if (HasNul(p)) return;
  struct statvfs st;
  if (::statvfs(p.c_str(), &st) != 0) return;
  totalBlocks = st.f_blocks;
  freeBlocks = st.f_bfree;
  availBlocks = st.f_bavail;
  // statvfs counts its blocks in units of f_frsize, not of f_bsize.
  blockSize = st.f_frsize;
}

}  // namespace vel
