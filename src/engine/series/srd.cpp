/*
 * Converts a series to and from the fixed-layout binary record of the series file. Both directions
 * walk the fields in the same order, with no offsets written down, so a change to the order or
 * width of a field must be made in both functions. Reading goes through a cursor over the caller's
 * bytes, writing through helpers that append fixed widths to a string.
 */
#include "engine/series/srd.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "common/endian.h"
#include "common/errors.h"

namespace vel::engine {
namespace {

constexpr size_t kTextLen = 255;
constexpr size_t kLtLen = 50;

// Reads fields in order; one that does not fit in what is left is skipped
// without moving on.
class Fields {
 public:
  explicit Fields(std::span<const uint8_t> p) : p_(p) {}

  const uint8_t* Take(size_t n) {
    // pos_ never passes the size, so the subtraction cannot wrap, whereas pos_ + n could for a
    // huge n.
    if (p_.size() - pos_ < n) return nullptr;
    const uint8_t* at = p_.data() + pos_;
    pos_ += n;
    return at;
  }
  int64_t I64() {
    const uint8_t* at = Take(8);
    return at ? static_cast<int64_t>(LoadBE64(at)) : 0;
  }
  uint8_t U8() {
    const uint8_t* at = Take(1);
    return at ? *at : 0;
  }
  std::string Text(size_t n) {
    const uint8_t* at = Take(n);
    if (!at) return {};
    // The search stops after n bytes, since a text that fills its field has no zero byte to end
    // it.
    const auto* end = static_cast<const uint8_t*>(std::memchr(at, 0, n));
    return {reinterpret_cast<const char*>(at), end ? static_cast<size_t>(end - at) : n};
  }

 private:
  std::span<const uint8_t> p_;
  size_t pos_ = 0;
};

void PutI64(std::string& out, int64_t v) {
  uint8_t b[8];
  StoreBE64(b, static_cast<uint64_t>(v));
  out.append(reinterpret_cast<const char*>(b), sizeof b);
}

void PutText(std::string& out, std::string_view s, size_t n) {
  const size_t k = std::min(s.size(), n);
  out.append(s.data(), k);
  // Exactly n bytes go out whatever the length of s, which keeps later fields at their offsets:
  // "ab" in a 255-byte field gets 253 zeros.
  out.append(n - k, '\0');
}

}  // namespace

Error decodeSRD(std::span<const uint8_t> payload, SeriesT& s) {
  if (payload.size() < kSrdMinPayload) return errs::IncorrectSeriesFormat;
  Fields f(payload);
  // Filling a fresh value gives the fields the record lacks their defaults instead of leftovers
  // from s.
  SeriesT n;
  n.Id = f.I64();
  n.Class = f.U8();
  n.Type = f.I64();
  n.Name = f.Text(kTextLen);
  n.Comment = f.Text(kTextLen);
  n.deleted = f.U8() != 0;
  n.ViewTimeMod = f.I64();
  n.Looping.Type = f.U8();
  n.Looping.Lt = f.Text(kLtLen);
  s = std::move(n);
  return {};
}

void encodeSRD(const SeriesT& s, std::string& out) {
  out.reserve(out.size() + kSrdRecordLen);
  uint8_t len[4];
  // The length does not count its own four bytes.
  StoreBE32(len, kSrdPayloadLen);
  out.append(reinterpret_cast<const char*>(len), sizeof len);
  PutI64(out, s.Id);
  out.push_back(static_cast<char>(s.Class));
  PutI64(out, s.Type);
  PutText(out, s.Name, kTextLen);
  PutText(out, s.Comment, kTextLen);
  out.push_back(s.deleted ? 1 : 0);
  PutI64(out, s.ViewTimeMod);
  out.push_back(static_cast<char>(s.Looping.Type));
  PutText(out, s.Looping.Lt, kLtLen);
}

}  // namespace vel::engine
