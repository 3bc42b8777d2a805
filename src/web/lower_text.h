#pragma once
// Unicode simple lower case of UTF-8 text, code point by code point (Latin,
// Cyrillic, Greek and every other script alike), for the name search.
// ASCII takes a fast path; a byte that starts no well-formed sequence is
// kept as it is, so every input gives an answer.

#include <string>
#include <string_view>

namespace vel::web {

// s in lower case, appended to out.
void AppendLower(std::string& out, std::string_view s);
inline std::string ToLower(std::string_view s) {
  std::string out;
  AppendLower(out, s);
  return out;
}

}  // namespace vel::web
