#pragma once
// Generic CRC over a byte list; X25 (CRC-16/X-25) guards continuation points.

#include <cstdint>
#include <span>
#include <string_view>

namespace vel {

// A CRC definition. Width is in bits, 1 to 64.
struct Parameters {
  uint64_t Width;
  uint64_t Polynomial;
  bool ReflectIn;
  bool ReflectOut;
  uint64_t Init;
  uint64_t FinalXor;

  friend bool operator==(const Parameters&, const Parameters&) = default;
};

// CRC-16/X-25: check value 0x906E for "123456789".
inline constexpr Parameters X25{16, 0x1021, true, true, 0xFFFF, 0xFFFF};

// The CRC of `data` under `crcParams`, in the low Width bits. A Width outside
// 1..64 gives 0. X25 takes a table path (a byte per step); others are bitwise.
uint64_t CalculateCRC(const Parameters& crcParams, std::span<const uint8_t> data);
inline uint64_t CalculateCRC(const Parameters& crcParams, std::string_view data) {
  return CalculateCRC(crcParams, std::span<const uint8_t>(
                                     reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

}  // namespace vel
