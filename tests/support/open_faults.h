#pragma once
// Cases of faults still open in the code are skipped, naming the fault, so
// that the test run stays green while they are mended;
// VELMAR_OPEN_FAULTS=1 runs them anyway.

#include <cstdlib>
#include <string_view>

namespace vel::testing {

inline bool RunOpenFaultCases() {
  const char* v = std::getenv("VELMAR_OPEN_FAULTS");
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace vel::testing
