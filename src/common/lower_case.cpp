/*
 * Walks the text once, lower-casing ASCII by arithmetic and sending longer sequences through ICU's
 * decode, map and encode steps.
 */
#include "common/lower_case.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace vel {

void AppendLower(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < n) {
    const uint8_t b = p[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b));
      ++i;
      continue;
    }
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // U8_NEXT has already moved i past the ill-formed bytes, so copying from start keeps them and
    // the loop still advances.
    if (c < 0) {
      out.append(s.data() + start, static_cast<size_t>(i - start));
      continue;
    }
    c = u_tolower(c);
    // The mapped form may differ in length: the Kelvin sign has three bytes, its "k" one.
    uint8_t buf[4];
    int32_t len = 0;
    U8_APPEND_UNSAFE(buf, len, c);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
  }
}

std::string LowerText(std::string_view s) {
  std::string out;
  AppendLower(out, s);
  return out;
}

}  // namespace vel
