/*
 * Converts blocks between memory and the bytes of a block file. When reading, FillBlockInfo must
 * come first: it sets Offset, Class and Size, from which blockDataFromCache learns how many bytes
 * to decode. When writing, blockInfoToCache gives the header and blockDataToCache the data behind
 * it. DataBytes is the check both reading steps share.
 */
#include "engine/file/block_layout.h"

#include <algorithm>

#include "common/errors.h"
#include "engine/file/fs.h"

namespace vel::engine {

void EncodeRows(std::span<const RowT> rows, uint8_t* out) {
  for (const RowT& r : rows) {
    EncodeRow(r, out);
    out += kRowSize;
  }
}

void DecodeRows(const uint8_t* in, std::span<RowT> rows) {
  for (RowT& r : rows) {
    DecodeRow(in, r);
    in += kRowSize;
  }
}

std::shared_ptr<RowBlockT> RowBlockT::NewWriteBlock(int64_t id, uint8_t cls, int64_t dataSize) {
  auto b = std::make_shared<RowBlockT>();
  b->Size = dataSize;
  b->Id = id;
  b->Class = cls;
  b->IsFull = true;
  // A dataSize out of range still yields a block, but one without rows.
  if (cls == ClassRows && dataSize > 0 && dataSize <= kMaxDataSize) b->Rows.resize(static_cast<size_t>(dataSize));
  return b;
}

void RowBlockT::CopyFrom(const RowBlockT& src) {
  Offset = src.Offset;
  Size = src.Size;
  BlockOffset = src.BlockOffset;
  NextBlock = src.NextBlock;
  PreviewBlock = src.PreviewBlock;
  Min = src.Min;
  Max = src.Max;
  Id = src.Id;
  LastUpdate = src.LastUpdate;
  Rows = src.Rows;
  Blob = src.Blob;
  Delete = src.Delete;
  Class = src.Class;
  IsFull = src.IsFull;
  NeedUpdate = src.NeedUpdate;
}

std::shared_ptr<RowBlockT> RowBlockT::Snapshot() const {
  auto copy = std::make_shared<RowBlockT>();
  SharedLockGuard lk(Mu);
  copy->CopyFrom(*this);
  return copy;
}

void RowBlockT::DropData() {
  LockGuard lk(Mu);
  IsFull = false;
  // Swapping with an empty temporary releases the storage, which clear() would keep as capacity.
  std::vector<RowT>().swap(Rows);
  std::vector<uint8_t>().swap(Blob);
}

void RowBlockT::blockInfoToCache(std::span<uint8_t, kHeaderSize> out) const {
  StoreHeaderFields(*this, out.data());
}

int64_t RowBlockT::blockDataToCache(std::span<uint8_t> buf) const {
  if (buf.size() <= static_cast<size_t>(kHeaderSize)) return static_cast<int64_t>(buf.size());
  const size_t room = buf.size() - kHeaderSize;
  uint8_t* out = buf.data() + kHeaderSize;
  if (Class == ClassRows) {
    // A negative Offset counts as 0, because the cast alone would turn it into a huge row count.
    const size_t rows = std::min({Offset < 0 ? size_t{0} : static_cast<size_t>(Offset), Rows.size(),
                                  room / kRowSize});
    EncodeRows(std::span<const RowT>(Rows.data(), rows), out);
    return kHeaderSize + static_cast<int64_t>(rows) * kRowSize;
  }
  const size_t n = std::min(Blob.size(), room);
  if (n > 0) std::memcpy(out, Blob.data(), n);  // an empty Blob may have no storage
  return kHeaderSize + static_cast<int64_t>(n);
}

int64_t RowBlockT::DataBytes() const {
  // This also keeps the chunk capacity above zero for the division in BlobChunkBytes.
  if (Size < 1 || Size > kMaxDataSize) return Offset == 0 ? 0 : -1;
  if (Class == ClassRows) return Offset >= 0 && Offset <= Size ? Offset * kRowSize : -1;
  // With Size 200 a chunk holds 4000 bytes, so chunk 3 of a 9000-byte stored value gives 1000.
  return BlobChunkBytes(Offset, ChunkCapacity(Size));
}

Error RowBlockT::blockDataFromCache(std::span<const uint8_t> data) {
  const int64_t bytes = DataBytes();
  if (bytes < 0 || static_cast<uint64_t>(bytes) > data.size()) return errs::BaseBlockDataCorrupt;
  if (Class == ClassRows) {
    // Rows grows to Size rather than Offset, leaving room for appended rows; entries past Offset
    // are not valid data.
    if (Rows.size() < static_cast<size_t>(Size)) Rows.resize(static_cast<size_t>(Size));
    DecodeRows(data.data(), std::span<RowT>(Rows.data(), static_cast<size_t>(Offset)));
  } else {
    Blob.assign(data.begin(), data.begin() + bytes);
  }
  IsFull = true;
  return {};
}

Error FillBlockInfo(RowBlockT& b, std::span<const uint8_t> buf, int64_t dataSize) {
  if (buf.size() < static_cast<size_t>(kHeaderSize)) return errs::BaseBlockDataCorrupt;
  LoadHeaderFields(buf.data(), b);
  // The header bytes do not carry Size, so it must be set before DataBytes measures Offset against
  // it.
  b.Size = dataSize;
  if (b.DataBytes() < 0) return errs::BaseBlockDataCorrupt;
  return {};
}

Error WriteField64(FS& fs, int64_t pos, int64_t value) {
  uint8_t b[8];
  StoreBE64(b, static_cast<uint64_t>(value));
  return fs.WriteAt(b, pos).err;
}

}  // namespace vel::engine
