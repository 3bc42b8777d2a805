#pragma once
// The duration text used for retention lifetimes, time-outs and schedule
// intervals, and its short printed form.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vel {

// Parses a duration text into signed nanoseconds: an optional sign, then one
// or more terms "<number><unit>" that add up ("1h30m", "1.5h", "-2d12h"); "0"
// alone is zero. Units: ns, us, µs (U+00B5), μs (U+03BC), ms, s, m, h and,
// when allowDays, d = 24h (exact case). The total must fit in int64.
// Errors are plain texts (input quoted by QuoteText):
//   time: invalid duration "<in>"
//   time: missing unit in duration "<in>"
//   time: unknown unit "<unit>" in duration "<in>"
// Thread safe.
Result<int64_t> ParseDuration(std::string_view s, bool allowDays = true);

// Standard duration form ("1h2m3.5s", "1.5ms", "250µs", "0s"), then shortened:
// a trailing "m0s" and then a trailing "h0m" are dropped (2h -> "2h",
// 90 min -> "1h30m", "1h0m5s" stays). Defined for every int64.
std::string ShortDur(int64_t ns);

}  // namespace vel
