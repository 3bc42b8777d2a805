/*
 * Hashes text to hexadecimal and seals or opens byte messages with AES-GCM through OpenSSL.
 * Encrypt and Decrypt turn a pass-phrase into a key with CreateHash and hand over to GcmSeal and
 * GcmOpen, which also accept raw keys. Both check the key and message sizes before calling the
 * cipher, then follow OpenSSL's order: choose the cipher, set the nonce length, give key and
 * nonce, process the data, finish. Each call makes its own context, so no state is shared between
 * calls.
 */
#include "common/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace vel {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// The key length alone selects the AES variant; null tells the callers to report a key size error.
const EVP_CIPHER* CipherFor(size_t keySize) {
  switch (keySize) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: return nullptr;
  }
}

Error KeySizeError(size_t n) {
  return Error::Text("cipher: invalid key size " + std::to_string(n));
}

Error LibError(const char* what) { return Error::Text(std::string("cipher: ") + what + " failed"); }

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// OpenSSL lengths are int; larger inputs are refused rather than truncated.
bool FitsInt(size_t n) { return n <= static_cast<size_t>(INT32_MAX) - 64; }

}  // namespace

std::string CreateHash(std::string_view key) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // On failure the empty text reaches CipherFor as a key of size 0, so Encrypt and Decrypt return
  // an error instead of going on.
  if (EVP_Digest(key.data(), key.size(), md, &len, EVP_md5(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(len * 2, '0');
  for (unsigned i = 0; i < len; ++i) {
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 0xf];
  }
  return out;
}

Result<std::vector<uint8_t>> GcmSeal(std::span<const uint8_t> key,
                                     std::span<const uint8_t> plain) {
  const EVP_CIPHER* cipher = CipherFor(key.size());
  if (!cipher) return KeySizeError(key.size());
  if (!FitsInt(plain.size())) return Error::Text("cipher: message too large");

  // Sized once for the whole sealed form: 11 plain bytes give 39, with ciphertext at offset 12 and
  // the tag at 23.
  std::vector<uint8_t> out(kGcmNonceSize + plain.size() + kGcmTagSize);
  if (RAND_bytes(out.data(), static_cast<int>(kGcmNonceSize)) != 1) return LibError("nonce");
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return LibError("context");
  // Initialised in two steps because the nonce length must be set after the cipher is chosen and
  // before the nonce is read.
  if (EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kGcmNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), out.data()) != 1)
    return LibError("init");
  uint8_t* ct = out.data() + kGcmNonceSize;
  int n = 0;
  // An empty message skips the update and leaves n at 0; finishing still produces a tag, so the
  // result is 28 bytes.
  if (!plain.empty() &&
      EVP_EncryptUpdate(ctx.get(), ct, &n, plain.data(), static_cast<int>(plain.size())) != 1)
    return LibError("encrypt");
  int fin = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), ct + n, &fin) != 1) return LibError("encrypt");
  // The tag exists only after the final call. GCM adds no padding, so it starts exactly
  // plain.size() bytes into the ciphertext area.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize,
                          ct + plain.size()) != 1)
    return LibError("tag");
  return out;
}

Result<std::vector<uint8_t>> GcmOpen(std::span<const uint8_t> key,
                                     std::span<const uint8_t> sealed) {
  const EVP_CIPHER* cipher = CipherFor(key.size());
  if (!cipher) return KeySizeError(key.size());
  // Checked before the nonce or the tag is touched.
  if (sealed.size() < kGcmNonceSize + kGcmTagSize) return ErrCipherTooShort;
  if (!FitsInt(sealed.size())) return Error::Text("cipher: message too large");

  const uint8_t* nonce = sealed.data();
  // The length check above keeps this unsigned subtraction from wrapping; 28 bytes leave an empty
  // ciphertext.
  const size_t ctLen = sealed.size() - kGcmNonceSize - kGcmTagSize;
  const uint8_t* ct = nonce + kGcmNonceSize;
  // The tag is an input to OpenSSL's ctrl call, which takes a non-const pointer.
  uint8_t tag[kGcmTagSize];
  std::copy(ct + ctLen, ct + ctLen + kGcmTagSize, tag);

  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return LibError("context");
  if (EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kGcmNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1)
    return LibError("init");
  std::vector<uint8_t> out(ctLen);
  int n = 0;
  if (ctLen > 0 &&
      EVP_DecryptUpdate(ctx.get(), out.data(), &n, ct, static_cast<int>(ctLen)) != 1)
    return LibError("decrypt");
  // The expected tag has to be set before the final call, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag) != 1)
    return LibError("tag");
  uint8_t finBuf[16];
  int fin = 0;
  // Until this succeeds, `out` holds unverified plaintext; on a mismatch it is discarded and only
  // the error leaves the function.
  if (EVP_DecryptFinal_ex(ctx.get(), finBuf, &fin) != 1) return ErrCipherAuth;
  return out;
}

Result<std::vector<uint8_t>> Decrypt(std::span<const uint8_t> data, std::string_view passphrase) {
  const std::string key = CreateHash(passphrase);
  return GcmOpen(AsBytes(key), data);
}

Result<std::vector<uint8_t>> Encrypt(std::span<const uint8_t> plain, std::string_view passphrase) {
  const std::string key = CreateHash(passphrase);
  return GcmSeal(AsBytes(key), plain);
}

}  // namespace vel
