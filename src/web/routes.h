#pragma once
// The bodies of the two small HTTP replies, "info" and "getConnects".

#include <string>
#include <string_view>
#include <vector>

#include "server/process/connects.h"

namespace vel::web {

// The product name the server reports to clients, which may test it.
inline constexpr std::string_view kProductName = "velmar";

// {"product":"velmar","protocol":1,"server-version":"<version>.<build>"}
std::string InfoBody(std::string_view version, std::string_view build);

// {"connects":[{"ip","service","user","time_connect","live_time",
// "last_command"},...]}, every value a JSON string.
std::string ConnectsBody(const std::vector<server::ConnectT>& list);

}  // namespace vel::web
