#pragma once
// Where a read of a rows series from a time starts its walk. The block
// search narrows to a sub-index and, with the index cache off, hands back
// the sub-index's first block, so that a walk from there reads every block
// before the time. Any block of the chain whose oldest row is earlier than
// the time is as good a start, with the same answer: every row at or after
// the time, and the last row before it, lie in that block or after it. The
// start is taken from the base's chain directory (its header checked), and
// the headers from there on to the time are read alone, without rows, each
// block passed listed in the directory for the next read.

#include <cstdint>

#include "common/deadline.h"
#include "common/error.h"

namespace vel::engine {

class BlocksT;

// The block from which a walk toward later times finds the rows of series
// id at or after t: the block search's result (GetIndexBlockByTime, with
// its errors, for a blob series, a time the index answers without a walk,
// or a start the directory cannot better), else the last block of the
// chain, short of its last block, whose oldest row is earlier than t.
// Headers are read without entering the block cache; bounded by ctx
// (DataTimeout) and the index's block count (BaseBlockDataCorrupt); a block
// of another series or freed on the way gives BaseBlockDataCorrupt.
// Thread safe; takes no engine lock.
Result<int64_t> ReadStart(BlocksT& blocks, int64_t id, int64_t t, const Deadline& ctx);

}  // namespace vel::engine
