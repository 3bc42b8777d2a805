#pragma once
// The web time-out as the engine and the protocols apply it: the bound of
// reads, of the searches of inserts and deletions, and of a whole TCP read
// command. Read from the configuration at each call, so a change applies to
// the next operation; thread safe.

#include <chrono>

namespace vel {

// Without a configuration or a time-out set.
inline constexpr std::chrono::nanoseconds kDefaultEngineTimeout = std::chrono::minutes(1);

// Cfg's DTimeout when above 0, else kDefaultEngineTimeout.
std::chrono::nanoseconds EngineTimeout();

}  // namespace vel
