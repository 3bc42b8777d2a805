#pragma once
// MD5 text hash and AES-GCM sealing. Sealed form: 12-byte nonce, ciphertext,
// 16-byte tag; no additional data.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vel {

inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;

// Input too short to hold a nonce and a tag.
inline constexpr Sentinel ErrCipherTooShort{"cipher: ciphertext too short"};
// Tag mismatch: wrong key, or the data was changed.
inline constexpr Sentinel ErrCipherAuth{"cipher: message authentication failed"};

// MD5 of the key's bytes as 32 lower-case hexadecimal digits.
std::string CreateHash(std::string_view key);

// Seals `plain` with AES-GCM under a raw key of 16, 24 or 32 bytes (AES-128,
// -192, -256) and a fresh random nonce. Returns nonce | ciphertext | tag.
// Thread safe.
Result<std::vector<uint8_t>> GcmSeal(std::span<const uint8_t> key,
                                     std::span<const uint8_t> plain);
// Opens what GcmSeal made. Errors: ErrCipherTooShort (fewer than 28 bytes),
// ErrCipherAuth, a text for a bad key size or a library failure.
Result<std::vector<uint8_t>> GcmOpen(std::span<const uint8_t> key,
                                     std::span<const uint8_t> sealed);

// AES-256-GCM with the pass-phrase key: the 32 ASCII characters of
// CreateHash(passphrase) are the key bytes (not the 16-byte digest).
Result<std::vector<uint8_t>> Decrypt(std::span<const uint8_t> data, std::string_view passphrase);
// The sealing counterpart of Decrypt.
Result<std::vector<uint8_t>> Encrypt(std::span<const uint8_t> plain, std::string_view passphrase);

}  // namespace vel
