#pragma once
// The texts the HTTP range queries answer in place of a coded error, as
// their clients know them (no "#<code>"). Each is a value with identity, as
// the table's are; docs/web.md lists every one in its table of texts, which
// the docs test checks against AllTexts().

#include <span>

#include "common/error.h"

namespace vel::web::texts {

inline constexpr Sentinel IncorrectSerialId{"incorrect serial id"};
inline constexpr Sentinel IncorrectMin{"incorrect min"};
inline constexpr Sentinel IncorrectMax{"incorrect max"};
inline constexpr Sentinel IncorrectDpi{"incorrect dpi"};

// Every text above, in declaration order.
inline std::span<const Sentinel* const> AllTexts() {
  static constexpr const Sentinel* kAll[] = {&IncorrectSerialId, &IncorrectMin, &IncorrectMax, &IncorrectDpi};
  return kAll;
}

}  // namespace vel::web::texts
