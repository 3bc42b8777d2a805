#pragma once
// Row times as the web API exchanges them. A series whose view_time_mod is 0
// stores nanoseconds and speaks milliseconds with a nanosecond remainder;
// every other series passes its times unchanged.
//
// Client times are JSON numbers (doubles) used by their integer part, cut
// toward zero. A time whose stored form does not fit a signed 64-bit integer
// (beyond the range, NaN, infinite) is refused rather than wrapped: the
// caller answers its parameter error.

#include <cstdint>
#include <optional>

namespace vel::web {

// The integer part of d, cut toward zero; none for NaN, infinities and
// values beyond the signed 64-bit range.
std::optional<int64_t> CheckedIntPart(double d);

// Whether a series' times go out in milliseconds.
inline bool MsTimes(int64_t viewTimeMod) { return viewTimeMod == 0; }

// The stored time of a client's time t and nanosecond remainder ns (used
// only in milliseconds mode): int(t) * 1 000 000 + int(ns), or int(t).
// None when either part or the result does not fit.
std::optional<int64_t> StoredTime(bool ms, double t, double ns = 0);

// int(t) * 1 000 000 whatever the series' mode (the aggregate query always
// takes milliseconds); none when it does not fit.
std::optional<int64_t> MsToNs(double t);

// A stored time as the web sends it. In milliseconds mode Time is s / 1e6
// cut toward zero and NsOfTime the rest, with the sign of s.
struct WebTimeT {
  int64_t Time = 0;
  int32_t NsOfTime = 0;
};
inline WebTimeT ToWebTime(bool ms, int64_t s) {
  if (!ms) return {s, 0};
  const int64_t t = s / 1000000;
  return {t, static_cast<int32_t>(s - t * 1000000)};
}

}  // namespace vel::web
