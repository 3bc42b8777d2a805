#include "common/random_id.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace vel {
namespace {

// A secret drawn from a failing source would be predictable: if OpenSSL and
// the kernel both refuse, stopping is the only safe answer.
void SecureRandom(void* out, size_t n) {
  if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) == 1) return;
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    const ssize_t r = ::getrandom(p, n, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::fputs("fatal: no secure random source\n", stderr);
      std::abort();
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
}

constexpr uint32_t kIdRange = 100000000;
// Largest multiple of kIdRange that fits in 32 bits: draws at or above it are
// redrawn so that every id is equally likely.
constexpr uint32_t kIdLimit = (UINT32_MAX / kIdRange) * kIdRange;

}  // namespace

std::string GenSUid(std::string_view prefix) {
  uint32_t v;
  do SecureRandom(&v, sizeof v);
  while (v >= kIdLimit);
  std::string out(prefix);
  out += std::to_string(v % kIdRange);
  return out;
}

std::string GenSessionKey(std::string_view prefix, int digits) {
  std::string out(prefix);
  if (digits <= 0) return out;
  out.reserve(out.size() + static_cast<size_t>(digits));
  unsigned char pool[64];
  while (digits > 0) {
    SecureRandom(pool, sizeof pool);
    for (unsigned char b : pool) {
      if (b >= 250) continue;  // 250 = 25 * 10: keeps the digits uniform
      out.push_back(static_cast<char>('0' + b % 10));
      if (--digits == 0) break;
    }
  }
  return out;
}

}  // namespace vel
