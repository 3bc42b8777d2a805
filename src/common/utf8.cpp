/*
 * Checks and repairs UTF-8. Both whole-text functions step over ASCII themselves and ask
 * Utf8SeqLen about other bytes: a length moves them past the sequence, while 0 ends the check or
 * has one byte replaced.
 */
#include "common/utf8.h"

#include <cstdint>

namespace vel {

size_t Utf8SeqLen(std::string_view s, size_t i) {
  auto at = [&](size_t k) -> uint8_t { return static_cast<uint8_t>(s[k]); };
  const size_t left = s.size() - i;
  const uint8_t c = at(i);
  auto cont = [&](size_t k) { return (at(i + k) & 0xC0) == 0x80; };
  // C0 and C1 could only start overlong forms, so they end at the final return 0, as stray
  // continuation bytes do.
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3) return 0;
    const uint8_t c1 = at(i + 1);
    // Exclude overlong forms (E0 80..9F) and surrogates (ED A0..BF).
    const uint8_t lo = c == 0xE0 ? 0xA0 : 0x80;
    const uint8_t hi = c == 0xED ? 0x9F : 0xBF;
    return c1 >= lo && c1 <= hi && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4) return 0;
    const uint8_t c1 = at(i + 1);
    // Exclude overlong forms (F0 80..8F) and code points above U+10FFFF.
    const uint8_t lo = c == 0xF0 ? 0x90 : 0x80;
    const uint8_t hi = c == 0xF4 ? 0x8F : 0xBF;
    return c1 >= lo && c1 <= hi && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = Utf8SeqLen(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = Utf8SeqLen(s, i);
    if (n != 0) {
      i += n;
      continue;
    }
    // Copies the valid run before the bad byte, then resumes one byte later. A cut-off E2 82
    // therefore becomes two replacements, as neither byte starts a complete sequence.
    out.append(s.data() + start, i - start);
    out.append("\xEF\xBF\xBD");
    start = ++i;
  }
  out.append(s.data() + start, s.size() - start);
  return out;
}

}  // namespace vel
