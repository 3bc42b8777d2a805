#pragma once
// Fixed-width loads and stores in a given byte order, for packets, files and
// row values. The pointer needs no alignment; the caller guarantees that the
// 2, 4 or 8 bytes are there.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vel {

namespace endian_detail {
inline constexpr bool kHostLittle = std::endian::native == std::endian::little;
static_assert(kHostLittle || std::endian::native == std::endian::big, "mixed-endian host");

template <class T>
inline T Swap(T v) {
  if constexpr (sizeof(T) == 2) return __builtin_bswap16(v);
  else if constexpr (sizeof(T) == 4) return __builtin_bswap32(v);
  else return __builtin_bswap64(v);
}

template <class T, bool Big>
inline T Load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return kHostLittle == Big ? Swap(v) : v;
}

template <class T, bool Big>
inline void Store(uint8_t* p, T v) {
  if (kHostLittle == Big) v = Swap(v);
  std::memcpy(p, &v, sizeof v);
}
}  // namespace endian_detail

inline uint16_t LoadBE16(const uint8_t* p) { return endian_detail::Load<uint16_t, true>(p); }
inline uint32_t LoadBE32(const uint8_t* p) { return endian_detail::Load<uint32_t, true>(p); }
inline uint64_t LoadBE64(const uint8_t* p) { return endian_detail::Load<uint64_t, true>(p); }
inline void StoreBE16(uint8_t* p, uint16_t v) { endian_detail::Store<uint16_t, true>(p, v); }
inline void StoreBE32(uint8_t* p, uint32_t v) { endian_detail::Store<uint32_t, true>(p, v); }
inline void StoreBE64(uint8_t* p, uint64_t v) { endian_detail::Store<uint64_t, true>(p, v); }

inline uint16_t LoadLE16(const uint8_t* p) { return endian_detail::Load<uint16_t, false>(p); }
inline uint32_t LoadLE32(const uint8_t* p) { return endian_detail::Load<uint32_t, false>(p); }
inline uint64_t LoadLE64(const uint8_t* p) { return endian_detail::Load<uint64_t, false>(p); }
inline void StoreLE16(uint8_t* p, uint16_t v) { endian_detail::Store<uint16_t, false>(p, v); }
inline void StoreLE32(uint8_t* p, uint32_t v) { endian_detail::Store<uint32_t, false>(p, v); }
inline void StoreLE64(uint8_t* p, uint64_t v) { endian_detail::Store<uint64_t, false>(p, v); }

// Up to 8 bytes (n <= 8) as the low-order end of a 64-bit number, missing
// high-order bytes zero: in big-endian they are missing at the front, in
// little-endian at the back.
inline uint64_t LoadBEUpTo8(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}
inline uint64_t LoadLEUpTo8(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = n; i-- > 0;) v = v << 8 | p[i];
  return v;
}

}  // namespace vel
