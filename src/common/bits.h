#pragma once
// Bit and byte helpers for status words and record headers. Every position
// and length is checked: nothing shifts by 64 or more, nothing reads past
// the input.

#include <cstddef>
#include <cstdint>
#include <span>

namespace vel {

// n with bit pos set; a pos outside 0..63 leaves n as it is.
constexpr int64_t SetBit(int64_t n, int pos) {
  if (pos < 0 || pos >= 64) return n;
  return static_cast<int64_t>(static_cast<uint64_t>(n) | (uint64_t{1} << pos));
}

// n with bit pos cleared; a pos outside 0..63 leaves n as it is.
constexpr int64_t ClearBit(int64_t n, int pos) {
  if (pos < 0 || pos >= 64) return n;
  return static_cast<int64_t>(static_cast<uint64_t>(n) & ~(uint64_t{1} << pos));
}

// Bit pos of n is set and the masked value is positive, so bit 63 reads as
// false; a pos outside 0..63 reads as false.
constexpr bool GetBit(int64_t n, int pos) {
  if (pos < 0 || pos >= 64) return false;
  return static_cast<int64_t>(static_cast<uint64_t>(n) & (uint64_t{1} << pos)) > 0;
}

// The first 4 bytes of b, big-endian; 0 when b holds fewer than 4.
constexpr int32_t ByteSliceToInt32(std::span<const uint8_t> b) {
  if (b.size() < 4) return 0;
  const uint32_t v = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) |
                     uint32_t{b[3]};
  return static_cast<int32_t>(v);
}

// True when any of the first (at most 8) bytes of b is not 0.
constexpr bool ByteSliceToBool(std::span<const uint8_t> b) {
  const size_t n = b.size() < 8 ? b.size() : 8;
  for (size_t i = 0; i < n; ++i)
    if (b[i] != 0) return true;
  return false;
}

}  // namespace vel
