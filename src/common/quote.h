#pragma once
// Quoting of user text inside error messages, so that control bytes and
// non-ASCII bytes in a bad input are visible and cannot break a log line.

#include <string>
#include <string_view>

namespace vel {

// `s` in double quotes; '"' and '\' get a backslash; every byte below 0x20,
// 0x7f and every byte of 0x80 and above is written as \xNN (lower-case hex).
std::string QuoteText(std::string_view s);
// The same, appended to `out`.
void AppendQuoted(std::string& out, std::string_view s);

}  // namespace vel
