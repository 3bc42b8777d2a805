#include "web/protocol/web_time.h"

#include <cmath>

namespace vel::web {

std::optional<int64_t> CheckedIntPart(double d) {
  // 2^63 is exact as a double; anything at or past it does not fit.
  constexpr double kLimit = 9223372036854775808.0;
  if (!(d < kLimit && d >= -kLimit)) return std::nullopt;  // NaN fails both
  return static_cast<int64_t>(std::trunc(d));
}

std::optional<int64_t> StoredTime(bool ms, double t, double ns) {
  const std::optional<int64_t> whole = CheckedIntPart(t);
  if (!whole) return std::nullopt;
  if (!ms) return whole;
  const std::optional<int64_t> rest = CheckedIntPart(ns);
  int64_t s;
  if (!rest || __builtin_mul_overflow(*whole, int64_t{1000000}, &s) || __builtin_add_overflow(s, *rest, &s))
    return std::nullopt;
  return s;
}

std::optional<int64_t> MsToNs(double t) { return StoredTime(true, t, 0); }

}  // namespace vel::web
