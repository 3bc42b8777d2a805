#pragma once
// The info block: block 0 of a block file, BlockSize bytes of which the first
// 64 are eight big-endian 64-bit fields and the rest zero:
//   0 version (3)   8 typ (0)   16 units (DataSize)   24 decode (0)
//   32 timeSize (8)   40 valSize (8)   48 qSize (4)   56 seriesOffset (0)
// (values of a new base in brackets). seriesOffset is the block offset of the
// system series' first block, 0 until it has one.

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"

namespace vel::engine {

class FS;

inline constexpr int64_t kFormatVersion = 3;
inline constexpr int64_t kInfoUsedBytes = 64;
inline constexpr int64_t kVersionPos = 0;
inline constexpr int64_t kSeriesOffsetPos = 56;

// The info block as the repair reads it; size is not stored but
// units * 20 + 50 (0 when that does not fit 64 bits).
struct InfoBlockT {
  uint64_t version = 0;
  uint64_t typ = 0;
  uint64_t units = 0;
  uint64_t decode = 0;
  uint64_t timeSize = 0;
  uint64_t valSize = 0;
  uint64_t qSize = 0;
  uint64_t size = 0;
  uint64_t seriesOffset = 0;
};

// Decodes the first 64 bytes; a shorter buffer gives all fields 0.
InfoBlockT DecodeInfoBlock(std::span<const uint8_t> buf);

// The info block of a new base with dataSize rows per block:
// BlockSizeOf(dataSize) bytes; decode is the byte-order code of the value
// bytes (0 big-endian, every base today). Empty for a dataSize outside
// 1..kMaxDataSize.
std::vector<uint8_t> GenerateInfoBlock(int64_t dataSize, uint64_t decode = 0);

// The fields of the base record the info block sets.
struct InfoFields {
  int64_t Version = 0;
  int64_t Type = 0;
  int64_t BlockDataSize = 0;
  int64_t SystemSeriesOffset = 0;
};

// Reads the info block (BlockSize bytes from dataSize) at offset 0 and sets
// rec from offsets 0, 8, 16 and 56. The storage's read error as it is (ErrEOF
// or ErrOutOfMemory for a file shorter than one block, nothing set);
// BaseCorrupted for a short read without error; BaseUnknownFormat for
// version 0 or above 3, with rec set all the same; BaseIncorrectSize for a
// dataSize outside 1..kMaxDataSize. Allocates nothing.
Error GetInfoBlock(FS& fs, int64_t dataSize, InfoFields& rec);

// Writes the 8 bytes of version at offset 0.
Error UpdateVersion(FS& fs, int64_t version);

// Writes the 8 bytes of offset at 56 and, when that succeeded, sets
// systemSeriesOffset (the record's field); after a failure it keeps its value.
Error UpdateSystemSeriesOffset(FS& fs, int64_t offset, int64_t& systemSeriesOffset);

}  // namespace vel::engine
