#pragma once
// UTF-8 well-formedness as the JSON writer and reader apply it: the shortest
// encodings of U+0000..U+10FFFF without surrogates. Every byte that does not
// start a complete well-formed sequence counts as one invalid byte.

#include <cstddef>
#include <string>
#include <string_view>

namespace vel {

// Length (2 to 4) of the well-formed multi-byte sequence starting at s[i], or
// 0 when s[i] does not start one. s[i] must be a byte >= 0x80; i < s.size().
size_t Utf8SeqLen(std::string_view s, size_t i);

// True when every byte of s belongs to a well-formed sequence.
bool IsValidUtf8(std::string_view s);

// s with every invalid byte replaced by U+FFFD (EF BF BD).
std::string ToValidUtf8(std::string_view s);

}  // namespace vel
