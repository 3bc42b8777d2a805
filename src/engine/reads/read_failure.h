#pragma once
// How the reads and aggregates end on a failure. An ended context shows as
// three errors: its own two (ErrDeadlineExceeded, ErrCanceled) and the block
// search's DataTimeout. A read reports each as the context's own error and
// keeps no rows; other failures leave the result as the read says.
// Damage a walk meets in the block headers is a failure too, never the end
// of the data.

#include <string_view>

#include "common/deadline.h"
#include "common/error.h"
#include "engine/blocks/block_search.h"
#include "engine/series/rec.h"

namespace vel::engine {

// True for the errors of an ended context, DataTimeout included.
bool TimedOut(const Error& e);

// e, or for an ended context the context's own error (ErrDeadlineExceeded
// or ErrCanceled as e says when ctx itself has not ended), logged at debug
// level after the prefix `what` ("read: ").
Error ContextError(const Error& e, const Deadline& ctx, std::string_view what);

enum class KeepRows : bool { No, UnlessTimedOut };

// e, with the result it leaves: no rows and no points (out emptied) unless
// keep says the rows so far stay and e is no time-out.
Error FailRead(RecWitchCP& out, const Error& e, KeepRows keep = KeepRows::No);

// False when two blocks that follow each other in a chain (before, then
// after) cannot both be whole: a rows header whose span runs backwards, or
// a rows block that starts before the rows block before it ends. A walk
// that trusted them would skip rows or end short; it reports
// BaseBlockDataCorrupt instead. Blocks without rows bound nothing.
bool RowsFollow(const BlockHeaderView& before, const BlockHeaderView& after);

}  // namespace vel::engine
