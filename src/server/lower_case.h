#pragma once
// Lower-casing of logins: the Unicode simple lower-case mapping of every
// code point of a UTF-8 text (one code point to one, no locale, no context:
// "Σ" is always "σ", "İ" is "i").

#include <string>
#include <string_view>

namespace vel::server {

// s with every code point replaced by its simple lower-case mapping. Bytes
// that do not start a well-formed UTF-8 sequence are kept as they are.
// Thread safe.
std::string LowerText(std::string_view s);

}  // namespace vel::server
