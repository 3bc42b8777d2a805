/*
 * Checks the hash and the AES-GCM functions against known answers, by round trips, and with
 * altered, short or wrongly keyed input. The failure cases test for the particular sentinel where
 * there is one, so a length error cannot pass for an authentication error.
 */
#include "common/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vel {
namespace {

std::vector<uint8_t> B(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> Hex(std::string_view h) {
  std::vector<uint8_t> out;
  // Takes two digits at a time; an odd last digit would be dropped.
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(CryptoTest, CreateHashIsLowerHexMd5) {
  EXPECT_EQ(CreateHash(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(CreateHash("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

// Published AES-256-GCM vector: zero key, zero nonce, 16 zero bytes.
TEST(CryptoTest, GcmOpenKnownAnswer) {
  const std::vector<uint8_t> key(32, 0);
  // The nonce comes first, and the decoded bytes are appended as 16 of ciphertext and 16 of tag,
  // the layout GcmOpen expects.
  std::vector<uint8_t> sealed(12, 0);
  for (uint8_t b : Hex("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"))
    sealed.push_back(b);
  auto r = GcmOpen(key, sealed);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, std::vector<uint8_t>(16, 0));
}

TEST(CryptoTest, DecryptUsesHexTextOfHashAsKey) {
  const std::string hex = CreateHash("secret");
  // Sealing with the hexadecimal text as a raw key and opening by pass-phrase fixes how Decrypt
  // derives its key; a round trip through Encrypt would not notice if both changed.
  auto sealed = GcmSeal(B(hex), B("hello world"));
  ASSERT_TRUE(sealed.ok()) << sealed.error().Text();
  ASSERT_EQ(sealed->size(), 12u + 11u + 16u);
  auto r = Decrypt(*sealed, "secret");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, B("hello world"));
  EXPECT_TRUE(Decrypt(*sealed, "Secret").error().Is(ErrCipherAuth));
}

TEST(CryptoTest, RoundTripAndTampering) {
  for (size_t len : {0u, 1u, 16u, 1000u}) {
    std::vector<uint8_t> plain(len);
    for (size_t i = 0; i < len; ++i) plain[i] = static_cast<uint8_t>(i);
    auto sealed = Encrypt(plain, "pass");
    ASSERT_TRUE(sealed.ok());
    auto r = Decrypt(*sealed, "pass");
    ASSERT_TRUE(r.ok()) << len;
    EXPECT_EQ(*r, plain);

    // The middle depends on the length: with no plaintext it is byte 14 of 28, inside the tag,
    // while 16 plain bytes put it at 22 of 44, in the ciphertext.
    for (size_t pos : {size_t{0}, sealed->size() / 2, sealed->size() - 1}) {
      auto bad = *sealed;
      bad[pos] ^= 1;  // nonce, middle, tag
      EXPECT_TRUE(Decrypt(bad, "pass").error().Is(ErrCipherAuth)) << len << "@" << pos;
    }
  }
  // Fresh nonces: the same input seals differently.
  EXPECT_NE(*Encrypt(B("x"), "p"), *Encrypt(B("x"), "p"));
}

TEST(CryptoTest, ShortInputsFail) {
  for (size_t len : {0u, 11u, 12u, 27u}) {
    std::vector<uint8_t> data(len, 7);
    EXPECT_TRUE(Decrypt(data, "pass").error().Is(ErrCipherTooShort)) << len;
  }
  // 28 bytes is the shortest input that passes the length check, so this one fails at the tag
  // instead.
  EXPECT_TRUE(Decrypt(std::vector<uint8_t>(28, 7), "pass").error().Is(ErrCipherAuth));
}

TEST(CryptoTest, RawKeySizes) {
  for (size_t n : {16u, 24u, 32u}) {
    const std::vector<uint8_t> key(n, 0x42);
    auto sealed = GcmSeal(key, B("data"));
    ASSERT_TRUE(sealed.ok()) << n;
    auto r = GcmOpen(key, *sealed);
    ASSERT_TRUE(r.ok()) << n;
    EXPECT_EQ(*r, B("data"));
  }
  const std::vector<uint8_t> odd(20, 1);
  // 20 bytes matches no AES key size, and the 40-byte input is long enough that only the key can
  // be refused.
  EXPECT_FALSE(GcmSeal(odd, B("x")).ok());
  EXPECT_FALSE(GcmOpen(odd, std::vector<uint8_t>(40, 0)).ok());
}

}  // namespace
}  // namespace vel
