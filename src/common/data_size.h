#pragma once
// Byte sizes: the size text used for base size limits (binary units) and the
// readable form of a byte count used in reports (decimal units).

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vel {

// Reasons of a refused size text; the error of UnmarshalText wraps one of
// them, so callers may test err.Is(ErrSizeRange) and so on.
inline constexpr Sentinel ErrSizeSyntax{"invalid syntax"};
inline constexpr Sentinel ErrSizeRange{"value out of range"};
inline constexpr Sentinel ErrSizeBits{
    "unit with capital unit prefix and lower case unit (b) - bits, not bytes "};

// An unsigned number of bytes.
struct ByteSize {
  static constexpr uint64_t B = 1;
  static constexpr uint64_t KB = B << 10;
  static constexpr uint64_t MB = B << 20;
  static constexpr uint64_t GB = B << 30;
  static constexpr uint64_t TB = B << 40;
  static constexpr uint64_t PB = B << 50;
  static constexpr uint64_t EB = B << 60;

  uint64_t value = 0;

  // Parses "<digits>[blanks]<unit>" (units by powers of 1024, case-insensitive:
  // "", b, byte, k, kb, kilo, kilobyte(s), ... e, eb; no fractions) and sets
  // `value` even on failure: 0 for a syntax or bits error, UINT64_MAX for a
  // range error. Error text: UnmarshalText: parsing "<input>": <reason>,
  // the reason being ErrSizeSyntax, ErrSizeRange or ErrSizeBits ("10Mb").
  Error UnmarshalText(std::string_view t);

  friend bool operator==(ByteSize, ByteSize) = default;
};

// A byte count in decimal units: up to 1000 "<n> B"; else KB, MB, GB or TB
// (the largest whose divisor the count exceeds) as "<i>.<digits> <unit>" with
// `decimals` digits, truncated, not rounded ("1.50 KB"); "<i> <unit>" when
// decimals is 0. Decimals beyond the divisor's width are cut to it.
std::string LenReadable(int64_t length, int decimals);

}  // namespace vel
