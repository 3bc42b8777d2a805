#pragma once
// Text forms of the HTTP side: URL paths and queries, cleaned paths, the
// time and duration texts of the connection list, HTTP dates.

#include <chrono>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vel::web {

// Percent-decoding of a URL part; "+" is a blank only when plus is set
// (queries). Malformed escapes stay as they are. nullopt when the result
// holds a NUL byte, which no path or key may carry.
std::optional<std::string> PercentDecode(std::string_view s, bool plus);

// Percent-encodes what a path may not carry as it is (keeps the unreserved
// characters and "/").
std::string PathEscape(std::string_view path);

// The clean form of a decoded URL path, as the router sees it: rooted,
// repeated "/" collapsed, "." and ".." resolved lexically, a trailing "/"
// kept (the root stays "/").
std::string CleanUrlPath(std::string_view path);

// The query of a URL as key -> every value in order (form rules: "&"
// separated, "+" a blank, percent-decoded). Pairs that do not decode are
// skipped.
std::map<std::string, std::vector<std::string>, std::less<>> ParseQuery(std::string_view raw);

// "2024-05-06 10:11:12.5 +0300 MSK m=+12.000000001": local wall time with
// the fraction (trailing zeros dropped), zone offset and abbreviation, then
// the monotonic reading, seconds since this process started.
std::string TimeConnectText(std::chrono::system_clock::time_point wall,
                            std::chrono::steady_clock::time_point mono);

// "1h2m3.5s", "4m0.25s", "0s", "2.5ms", "1.5µs", "800ns".
std::string DurationText(std::chrono::nanoseconds d);

// RFC 7231 date ("Tue, 15 Nov 1994 08:12:31 GMT"), and its parse (also the
// two obsolete forms are not accepted: nullopt).
std::string HttpDate(std::time_t t);
std::optional<std::time_t> ParseHttpDate(std::string_view s);

}  // namespace vel::web
