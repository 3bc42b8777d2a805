#pragma once
// Unicode simple lower case of UTF-8 text for the name search: the one
// lower-casing of the server (logins use it too).

#include "common/lower_case.h"

namespace vel::web {

using vel::AppendLower;
inline std::string ToLower(std::string_view s) { return LowerText(s); }

}  // namespace vel::web
