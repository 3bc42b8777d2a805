#pragma once
// Numbers of the engine that its clients see as well: the face
// (engine/base/engine.h) hands them on, and the engine's parts that own
// them (the block layout, the index cache) include them from here.

#include <cstdint>

namespace vel::engine {

// The class of a series and of every block of its chain (header byte 49):
// rows of fixed 20 bytes, or blob values stored in chunks.
inline constexpr uint8_t ClassRows = 0;
inline constexpr uint8_t ClassBlob = 1;

// The most slots an index cache takes (some 100 MB of index cache): a larger
// size is cut to it when a cache is made and refused by Resize, since the
// slots are allocated at once.
inline constexpr int64_t kMaxCacheSlots = 1'000'000;

}  // namespace vel::engine
