/*
 * Computes CRCs of 1 to 64 bits by two routes. A register fed bit by bit, most significant bit
 * first, serves arbitrary definitions, while a 256-entry table built at compile time serves the
 * one equal to X25. CalculateCRC refuses bad widths before choosing, because the register's
 * top-bit shift is undefined for them.
 */
#include "common/crc.h"

#include <array>

namespace vel {
namespace {

constexpr uint64_t Reflect(uint64_t v, uint64_t width) {
  uint64_t r = 0;
  for (uint64_t i = 0; i < width; ++i) {
    r = (r << 1) | (v & 1);
    v >>= 1;
  }
  return r;
}

constexpr uint64_t Mask(uint64_t width) {
  // Shifting a 64-bit value by 64 is undefined, so full width is a separate case; width 16 gives
  // 0xFFFF.
  return width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
}

uint64_t Bitwise(const Parameters& p, std::span<const uint8_t> data) {
  const uint64_t top = uint64_t{1} << (p.Width - 1);
  uint64_t crc = p.Init;
  for (uint8_t byte : data) {
    const uint64_t b = p.ReflectIn ? Reflect(byte, 8) : byte;
    for (int i = 7; i >= 0; --i) {
      const bool dataBit = (b >> i) & 1;
      const bool topBit = (crc & top) != 0;
      // Bits pushed above Width only move further left, so they never affect `topBit`, and the
      // final mask drops them.
      crc <<= 1;
      if (topBit != dataBit) crc ^= p.Polynomial;
    }
  }
  if (p.ReflectOut) crc = Reflect(crc & Mask(p.Width), p.Width);
  return (crc ^ p.FinalXor) & Mask(p.Width);
}

// Reflected table form of X25: the register runs bit-reversed, so the
// reflected output needs no final reversal.
constexpr std::array<uint16_t, 256> MakeX25Table() {
  std::array<uint16_t, 256> t{};
  const uint16_t poly = static_cast<uint16_t>(Reflect(X25.Polynomial, 16));
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i);
    for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ poly) : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint16_t, 256> kX25Table = MakeX25Table();

uint64_t X25Table(std::span<const uint8_t> data) {
  uint16_t crc = static_cast<uint16_t>(Reflect(X25.Init, 16));
  for (uint8_t b : data) crc = static_cast<uint16_t>((crc >> 8) ^ kX25Table[(crc ^ b) & 0xff]);
  return (crc ^ X25.FinalXor) & 0xffff;
}

}  // namespace

uint64_t CalculateCRC(const Parameters& crcParams, std::span<const uint8_t> data) {
  if (crcParams.Width == 0 || crcParams.Width > 64) return 0;
  if (crcParams == X25) return X25Table(data);
  return Bitwise(crcParams, data);
}

}  // namespace vel
