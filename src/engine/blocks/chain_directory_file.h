#pragma once
// The chain directory kept across an orderly close: "<stem>.cdi", written by
// a close whose directory changed since its open and read back by the next
// open, so that the first read of a series after an open finds its start
// block without walking the headers of its sub-index. It only ever
// describes a close that completed: an open that follows an unclean stop,
// and a repair, remove it unread. Its entries stay hints, each checked
// against its block's header before use, so a damaged or foreign file costs
// reads, never a wrong row.
//
// Layout: the 8-byte big-endian version word 1, then one side-file record
// per series (4-byte big-endian length, payload): the series id, then its
// entries in time order, each the block's oldest row time and its offset,
// all big-endian signed 64-bit. Series least recently used first.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "engine/blocks/chain_directory.h"

namespace vel::engine {

inline constexpr std::string_view kChainDirectorySuffix = ".cdi";
inline constexpr uint64_t kChainDirectoryVersion = 1;

inline std::string ChainDirectoryPath(const std::string& stem) { return stem + std::string(kChainDirectorySuffix); }

// Writes every entry of d to "<stem>.cdi", replacing what was there.
// OS errors; a file left half written is read back up to its cut.
Error SaveChainDirectory(const std::string& stem, const ChainDirectory& d);

struct LoadedDirectory {
  size_t listed = 0;   // entries listed
  bool whole = false;  // the file was there and read to its end
};

// Lists in d the saved entries of the series keep accepts. An absent file
// lists nothing; a damaged one what came before the damage (logged), and is
// removed, as is one of another form or far larger than a close writes.
LoadedDirectory LoadChainDirectory(const std::string& stem, ChainDirectory& d,
                                   const std::function<bool(int64_t)>& keep);

// Removes "<stem>.cdi"; an absent file is no error.
Error RemoveChainDirectory(const std::string& stem);

}  // namespace vel::engine
