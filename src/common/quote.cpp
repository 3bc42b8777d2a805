/*
 * Builds the quoted form byte by byte; QuoteText is AppendQuoted into a new string.
 */
#include "common/quote.h"

namespace vel {

void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Unsigned, so that bytes from 0x80 up compare and shift as 128 to 255 and index kHex correctly:
  // 0xd0 gives \xd0.
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f) {
      out.push_back('\\');
      out.push_back('x');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(static_cast<char>(c));
  }
  out.push_back('"');
}

std::string QuoteText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

}  // namespace vel
