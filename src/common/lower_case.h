#pragma once
// Lower-casing of logins and of names searched for: the Unicode simple
// lower-case mapping (ICU's) of every code point of a UTF-8 text (one code
// point to one, no locale, no context: "Σ" is always "σ", "İ" is "i").
// ASCII takes a fast path.

#include <string>
#include <string_view>

namespace vel {

// s with every code point replaced by its simple lower-case mapping,
// appended to out. Bytes that do not start a well-formed UTF-8 sequence are
// kept as they are, so every input gives an answer. Thread safe.
void AppendLower(std::string& out, std::string_view s);
std::string LowerText(std::string_view s);

}  // namespace vel
