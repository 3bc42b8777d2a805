/*
 * Encodes, decodes and patches the 64 used bytes at the start of a block file. GenerateInfoBlock
 * builds a whole block in memory and DecodeInfoBlock unpacks one from memory; neither touches
 * storage. The other three work on an FS: GetInfoBlock reads through it and checks the version,
 * and the two updates overwrite one 8-byte field each and leave the rest of the block alone.
 */
#include "engine/file/info_block.h"

#include <utility>

#include "common/endian.h"
#include "common/errors.h"
#include "engine/file/block_layout.h"
#include "engine/file/fs.h"

namespace vel::engine {

InfoBlockT DecodeInfoBlock(std::span<const uint8_t> buf) {
  InfoBlockT ib;
  if (buf.size() < static_cast<size_t>(kInfoUsedBytes)) return ib;
  const uint8_t* p = buf.data();
  ib.version = LoadBE64(p + 0);
  ib.typ = LoadBE64(p + 8);
  ib.units = LoadBE64(p + 16);
  ib.decode = LoadBE64(p + 24);
  ib.timeSize = LoadBE64(p + 32);
  ib.valSize = LoadBE64(p + 40);
  ib.qSize = LoadBE64(p + 48);
  ib.seriesOffset = LoadBE64(p + 56);
  // The bound is tested by division, so neither the multiplication nor the addition can wrap. 200
  // units give 200 * 20 + 50 = 4050.
  if (ib.units <= (UINT64_MAX - kHeaderSize) / kRowSize) ib.size = ib.units * kRowSize + kHeaderSize;
  return ib;
}

std::vector<uint8_t> GenerateInfoBlock(int64_t dataSize, uint64_t decode) {
  if (dataSize < 1 || dataSize > kMaxDataSize) return {};
  std::vector<uint8_t> b(static_cast<size_t>(BlockSizeOf(dataSize)), 0);
  uint8_t* p = b.data();
  StoreBE64(p + 0, kFormatVersion);
  StoreBE64(p + 8, 0);
  StoreBE64(p + 16, static_cast<uint64_t>(dataSize));
  StoreBE64(p + 24, decode);
  StoreBE64(p + 32, 8);
  StoreBE64(p + 40, 8);
  StoreBE64(p + 48, 4);
  StoreBE64(p + 56, 0);
  return b;
}

Error GetInfoBlock(FS& fs, int64_t dataSize, InfoFields& rec) {
  // Checked before any read, so rec stays untouched and BlockSizeOf below gets a value in range.
  if (dataSize < 1 || dataSize > kMaxDataSize) return errs::BaseIncorrectSize;
  // The used bytes, then the block's last byte: the same outcome as reading
  // the whole block, without a block-sized buffer.
  uint8_t p[kInfoUsedBytes];
  uint8_t last[1];
  for (const auto& [buf, at] : {std::pair{std::span<uint8_t>(p), int64_t{0}},
                                std::pair{std::span<uint8_t>(last), BlockSizeOf(dataSize) - 1}}) {
    const IoResult r = fs.ReadAt(buf, at);
    if (r.err) return r.err;
    if (r.n < static_cast<int64_t>(buf.size())) return errs::BaseCorrupted;
  }
  // rec is filled before the version is judged, so a caller can still see which version was
  // refused. A stored value with the top bit set turns negative here and fails the lower bound.
  rec.Version = static_cast<int64_t>(LoadBE64(p + 0));
  rec.Type = static_cast<int64_t>(LoadBE64(p + 8));
  rec.BlockDataSize = static_cast<int64_t>(LoadBE64(p + 16));
  rec.SystemSeriesOffset = static_cast<int64_t>(LoadBE64(p + 56));
  if (rec.Version < 1 || rec.Version > kFormatVersion) return errs::BaseUnknownFormat;
  return {};
}

Error UpdateVersion(FS& fs, int64_t version) { return WriteField64(fs, kVersionPos, version); }

Error UpdateSystemSeriesOffset(FS& fs, int64_t offset, int64_t& systemSeriesOffset) {
  if (Error err = WriteField64(fs, kSeriesOffsetPos, offset)) return err;
  systemSeriesOffset = offset;
  return {};
}

}  // namespace vel::engine
