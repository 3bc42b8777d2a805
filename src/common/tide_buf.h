#pragma once
// The binary encoder and decoder of packets and records: fixed-width
// big-endian fields, texts, raw bytes and tagged values. The block index,
// freed-block list and series files and the whole TCP protocol are sequences
// of these fields, so every byte layout here is fixed.
//
// Packet (type >= 0): type(1) N(4, u32 BE) payload(N)
// Record (type < 0):  N(4, u32 BE) payload(N)
// Type-only packet (made with size 0): the type byte alone.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/endian.h"
#include "common/error.h"
#include "common/value.h"

namespace vel {

namespace tide {
// Tags of tagged values.
enum Tag : int64_t { String = 0, Int = 1, Float = 2, Bool = 3, Byte = 4, Map = 5, Bytes = 6 };

// AddAny with a value that no tag can carry.
inline constexpr Sentinel InvalidType{"invalid type"};

// Deepest nesting of maps a reader accepts (the outermost map is level 1);
// deeper input fails like a short value, so client data cannot exhaust the stack.
inline constexpr int kMaxMapDepth = 64;

// Bounds of the pool of released packet storage: lists beyond either bound
// are freed rather than kept.
inline constexpr size_t kPoolMaxLists = 64;
inline constexpr size_t kPoolMaxListBytes = size_t{4} << 20;
}  // namespace tide

// One packet being written, or one payload being read. Not locked: one task
// uses it at a time. Move-only.
//
// Writing: a buffer from NewFlow owns pooled storage; Free (or the destructor)
// hands the storage back to the process-wide pool. Writes cannot fail; the
// storage grows as needed.
//
// Reading: a buffer made over a payload is a non-owning view of it; the caller
// keeps the bytes alive and unchanged while it reads. Readers never look past
// the payload; a failed read returns nullopt and leaves Offset() where it was
// (GetString keeps its 4 length bytes consumed; a failed GetMap or GetAny stays
// after the last field it could read). Lengths read from the payload are checked
// against what is left before anything is allocated.
//
// Reading members on a writing buffer see an empty payload, and writing members
// are meant for buffers from NewFlow only.
class TideBufT {
 public:
  TideBufT() = default;  // an empty payload
  explicit TideBufT(std::span<const uint8_t> payload) : rd_(payload.data()), rn_(payload.size()) {}
  TideBufT(const uint8_t* p, size_t n) : rd_(p), rn_(n) {}
  // A reader over a temporary would dangle.
  explicit TideBufT(Bytes&&) = delete;

  // A buffer for writing a packet of type pacType (its low 8 bits, as signed).
  // `size` is the initial payload capacity and the growth step (1000 when
  // negative); 0 makes a type-only packet. Takes storage from the pool when it
  // has some. The caller bounds `size` when it comes from outside input.
  static TideBufT NewFlow(int64_t pacType, int64_t size);

  ~TideBufT() { Free(); }
  TideBufT(TideBufT&& o) noexcept;
  TideBufT& operator=(TideBufT&& o) noexcept;
  TideBufT(const TideBufT&) = delete;
  TideBufT& operator=(const TideBufT&) = delete;

  // The finished packet (or record, or type byte) as a view of the storage,
  // header filled in now. The view is invalidated by any later write and by
  // Free; calling GetPack again after more writes gives the longer packet.
  std::span<const uint8_t> GetPack();

  // Gives the storage back to the pool (lists over the pool's bounds are
  // freed). Neither the buffer nor any view from GetPack may be used after:
  // send or write the packet first. Safe to call twice.
  void Free();

  // --- Writing ---
  void AddInt(int64_t v) { PutBE64(static_cast<uint64_t>(v)); }
  void AddInt64(int64_t v) { PutBE64(static_cast<uint64_t>(v)); }
  void AddUInt64(uint64_t v) { PutBE64(v); }
  void AddInt32(int32_t v) {
    uint8_t* p = Room(4);
    StoreBE32(p, static_cast<uint32_t>(v));
  }
  void AddFloat(double v) { PutBE64(std::bit_cast<uint64_t>(v)); }
  void AddByte(uint8_t v) { *Room(1) = v; }
  void AddBool(bool v) { *Room(1) = v ? 1 : 0; }
  // The bytes as they are, no length.
  void AddBytes(std::span<const uint8_t> v);
  // n bytes appended unfilled: the caller writes all n at the pointer before
  // anything else is added.
  uint8_t* AddRoom(size_t n) { return Room(n); }
  // 4-byte length, then the bytes (no terminator, no encoding step).
  void AddString(std::string_view v);
  // Int count, then per entry the key, the tag and the value, in key order.
  // Entries of a kind without a tag are left out and not counted.
  void AddMap(const ValueMap& m);
  // Tag, then the value. A value without a tag (any kind but text, i64, f32,
  // f64, bool, u8, byte list and map), or a map holding one at any depth,
  // returns tide::InvalidType and writes nothing.
  Error AddAny(const Value& v);

  // --- Reading ---
  std::optional<int64_t> GetInt() {
    if (Left() < 8) return std::nullopt;
    return static_cast<int64_t>(TakeBE64());
  }
  std::optional<int64_t> GetInt64() { return GetInt(); }
  std::optional<int32_t> GetInt32() {
    if (Left() < 4) return std::nullopt;
    auto v = static_cast<int32_t>(LoadBE32(rd_ + off_));
    off_ += 4;
    return v;
  }
  std::optional<int16_t> GetInt16() {
    if (Left() < 2) return std::nullopt;
    auto v = static_cast<int16_t>(LoadBE16(rd_ + off_));
    off_ += 2;
    return v;
  }
  std::optional<double> GetFloat() {
    if (Left() < 8) return std::nullopt;
    return std::bit_cast<double>(TakeBE64());
  }
  std::optional<uint8_t> GetByte() {
    if (Left() < 1) return std::nullopt;
    return rd_[off_++];
  }
  // Any non-zero byte is true.
  std::optional<bool> GetBool() {
    if (Left() < 1) return std::nullopt;
    return rd_[off_++] != 0;
  }
  // `length` raw bytes, copied. A negative length fails.
  std::optional<Bytes> GetBytes(int64_t length);
  // The same bytes as a view of the payload (no copy).
  std::optional<std::span<const uint8_t>> GetBytesView(int64_t length);
  // A text; a text of the single byte 0 reads as the empty text.
  std::optional<std::string> GetString();
  // The same text as a view of the payload (no copy).
  std::optional<std::string_view> GetStringView();
  // A map; an unknown tag drops its entry, a later key replaces an earlier one.
  std::optional<ValueMap> GetMap();
  // A tagged value; an unknown tag fails.
  std::optional<Value> GetAny();

  // Position of the next write or read.
  int64_t Offset() const { return static_cast<int64_t>(off_); }
  // Payload bytes not yet read.
  size_t Remaining() const { return Left(); }
  // Length of the storage while writing (0 while reading).
  int64_t Len() const { return static_cast<int64_t>(buf_.size()); }
  int64_t StepSize() const { return step_; }
  int8_t PacType() const { return pac_; }
  bool Empty() const { return empty_; }

  // Lists the pool holds now, and a way to drop them all (tests, memory
  // pressure). Both are safe from any thread.
  static size_t PooledBuffers();
  static void DrainPool();

 private:
  size_t Left() const { return rn_ > off_ ? rn_ - off_ : 0; }  // 0 on a writing buffer
  uint64_t TakeBE64() {
    uint64_t v = LoadBE64(rd_ + off_);
    off_ += 8;
    return v;
  }
  // Makes room for n more bytes at the write position, advances it and returns
  // where the n bytes go.
  uint8_t* Room(size_t n) {
    size_t end = off_ + n;
    if (end > buf_.size()) Grow(end);
    uint8_t* p = buf_.data() + off_;
    off_ = end;
    return p;
  }
  void PutBE64(uint64_t v) { StoreBE64(Room(8), v); }
  void Grow(size_t end);
  void PutTagged(const Value& v);
  bool ReadMap(ValueMap& out, int depth);
  bool ReadTagged(int64_t tag, Value& out, int depth);

  Bytes buf_;                     // writing: the whole packet, header included
  const uint8_t* rd_ = nullptr;   // reading: the payload
  size_t rn_ = 0;
  int64_t step_ = 0;              // bytes
  size_t off_ = 0;
  int8_t pac_ = 0;
  bool empty_ = false;
};

// Up to 8 bytes as the low-order end of a big-endian 64-bit pattern (missing
// high-order bytes are zero), read as a double. Of a longer list the last 8
// bytes count.
double ByteSliceToFloat64(std::span<const uint8_t> b);

}  // namespace vel
