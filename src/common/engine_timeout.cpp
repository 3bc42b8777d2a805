/*
 * Turns the configured time-out into a duration; a null configuration, zero and negative values
 * give the default.
 */
#include "common/engine_timeout.h"

#include <cstdint>

#include "common/config.h"

namespace vel {

std::chrono::nanoseconds EngineTimeout() {
  const int64_t ns = Cfg ? Cfg->DTimeout() : 0;
  return ns > 0 ? std::chrono::nanoseconds(ns) : kDefaultEngineTimeout;
}

}  // namespace vel
