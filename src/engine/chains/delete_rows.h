#pragma once
// Row deletion over the block store of one open base: the rows (or blob
// values) of one series whose times lie in a closed range, and a whole series
// with every block of its chain and its block index.
//
// Locking. Deletions are serialised with appends, retention and series-table
// writes by the base's block-file lock (FileLock()). They change
// chains through the block store's chain operations, which run with that
// lock held, so both take it themselves for their whole run; it is
// recursive, so a caller that holds it already simply enters again: the
// engine, which calls both under its own hold of the lock (Quillbase's
// WriteLock, whose outermost release puts deferred retention entries), the
// series table, whose writes take it, and DelSeries reaching DelRows through
// the table. A write block is changed only under its own lock, so that
// readers copying it (BlockAccess::Reader) never see a half-cut block; other
// blocks are changed under their lock, with no call made under it.
//
// Deletions done before a failure stay done, and the block index reflects
// them.

#include <cstdint>
#include <functional>

#include "common/deadline.h"
#include "common/error.h"

namespace vel::engine {

class BlocksT;

// Who asks for a deletion. Clients may not touch the reserved series (the
// system series holds the series table); the series table itself deletes
// its records through the system series.
enum class DelCaller : uint8_t { Client, SeriesTable };

// A count beside the error, not a Result: a failure part way keeps the
// rows deleted before it.
struct DelRowsResult {
  // Rows deleted (values for a blob series); -1 when a block wholly inside
  // the range could not be unlinked.
  int64_t count = 0;
  Error err;
};

// Deletes the rows of series id whose times lie in [t1, t2] (both included;
// nothing when t1 > t2). Blocks wholly inside the range, other than the write
// block, are unlinked and freed at once; the rows of the range are cut out of
// every other block in one pass and the block saved once (left changed in
// the block cache when the cache holds it, else written at once); a block
// emptied that way is unlinked and freed. The write block keeps its place
// in the chain and in the table when emptied. The index's RowCount, its
// Min and Max and those of its first and last sub-index follow the rows that
// remain. On a blob series every value whose time lies in the range goes with
// all its chunks; the empty write block is never a value, and the walk stops
// at the first value past t2.
//
// ctx bounds the search for the first block only. Errors, with count 0:
// SeriesInvalidId for a reserved id asked by a client; DataRecNotFound when
// the series has no write block (the system series excepted) or no block at
// all; SeriesIndexNotFound without a block index; DataTimeout when ctx ends
// the search; the search's and the first read's errors. Later errors come
// with the rows deleted so far: read and write errors, BaseBlockDataCorrupt
// for a chain that leaves the series, loops or meets a freed block,
// IncorrectInvalidSeriesClass for a block of the other class, and the
// unlink's errors (count -1 for a block wholly inside the range).
DelRowsResult DelRows(BlocksT& bs, int64_t id, int64_t t1, int64_t t2, const Deadline& ctx,
                      DelCaller who = DelCaller::Client);

// Removes the series' record from the series table (MapSeries::Delete):
// IncorrectSeriesNotFound for a series the table does not hold. Called with
// the block-file lock held.
using DropSeriesRecord = std::function<Error(int64_t id)>;

// Removes series id: every block of its chain is freed exactly once (a blob
// series value by value, each with all its chunks, then its empty write
// block), its write block leaves the table, its block index and its
// first-block record go, then dropRecord removes its record, and a debounced
// save of the block-index map is asked for. A chain that leaves the series
// or meets a freed block ends the walk there (logged): the blocks past that
// point cannot be followed and are left to the repair, the rest of the
// removal goes on. Errors: SeriesInvalidId for a reserved id (nothing
// changes); read errors and the unlink's errors, which end the removal with
// the blocks freed so far gone from the index; the index map's Delete error;
// the first-block cache's errors other than IncorrectSeriesNotFound;
// dropRecord's error.
Error DelSeries(BlocksT& bs, int64_t id, const DropSeriesRecord& dropRecord);

}  // namespace vel::engine
