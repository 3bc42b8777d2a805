#pragma once
// The texts the HTTP range queries answer in place of a coded error, as
// their clients know them (no "#<code>"); the decimal parser's two reach a
// client only there. Each is a value with identity, as the table's are;
// docs/web.md lists every one in its table of texts, which the docs test
// checks against AllTexts().

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace vel::web::texts {

inline constexpr Sentinel IncorrectSerialId{"incorrect serial id"};
inline constexpr Sentinel IncorrectMin{"incorrect min"};
inline constexpr Sentinel IncorrectMax{"incorrect max"};
inline constexpr Sentinel IncorrectDpi{"incorrect dpi"};
// Followed by the value in double quotes: use WithValue.
inline constexpr Sentinel InvalidDecimal{"invalid decimal integer "};
inline constexpr Sentinel DecimalOutOfRange{"decimal integer out of range "};

// One of the texts above that a value follows, with `quoted`.
inline Error WithValue(const Sentinel& text, std::string_view quoted) {
  std::string s(text.Message);
  s += quoted;
  return Error::Text(std::move(s));
}

// Every text above, in declaration order.
inline std::span<const Sentinel* const> AllTexts() {
  static constexpr const Sentinel* kAll[] = {&IncorrectSerialId, &IncorrectMin, &IncorrectMax,
                                             &IncorrectDpi, &InvalidDecimal, &DecimalOutOfRange};
  return kAll;
}

}  // namespace vel::web::texts
