#pragma once
// Memory of the machine, for status reports.

#include <cstdint>
#include <string>

#include "common/error.h"

namespace vel {

// Machine memory from /proc/meminfo, in bytes.
struct MemInfo {
  uint64_t MemTotal = 0;
  uint64_t MemFree = 0;
  uint64_t Buffers = 0;
  uint64_t Cached = 0;
  uint64_t SReclaimable = 0;
};

// Reads the five fields (missing ones stay 0) from `path`; errors: the OS
// error of opening or reading, or a text when MemTotal is not found.
Result<MemInfo> ReadMemInfo(const std::string& path = "/proc/meminfo");

}  // namespace vel
