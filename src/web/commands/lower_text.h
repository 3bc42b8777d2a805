#pragma once
// Unicode simple lower case of UTF-8 text for the name search: the one
// lower-casing of the server (logins use it too).

#include "server/users/lower_case.h"

namespace vel::web {

using server::AppendLower;
inline std::string ToLower(std::string_view s) { return server::LowerText(s); }

}  // namespace vel::web
