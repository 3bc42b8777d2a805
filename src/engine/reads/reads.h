#pragma once
// The reads of one open base: rows of a series by time range, onward from a
// continuation point in either direction, thinned to a number of points, at
// a time, and the newest row; and the continuation point for a time. A read
// layer over the block store; the engine's read operations delegate to it.
//
// Rules shared by every read:
//  - Times are the series' own; min and max bound a range inclusively.
//  - Direction toMax (1) walks toward later times, toMin (2) toward earlier
//    ones; results are always in ascending time.
//  - Values: with a decoder (GetConverter of the base's converter for the
//    series' type) the 8 value bytes become the typed value; without one
//    the value is the 8 bytes as Kind::Raw8.
//  - No read returns more than GetRangeLimitSimple rows from a point; a
//    range read from a start time stops at the end of the block in which its
//    10 000th row was taken. A read that stopped at its limit resumes from
//    its EndCP, whose row comes back as the first row of the next page.
//  - A page of blob values also ends after the value that brings its bytes
//    to ReadSource::pageBytes, once it holds two values at least (the first
//    may be the one the previous page ended with), with HasContinuation and
//    its end point set as at the row limit.
//  - Every read is bounded by the web time-out, taken when it starts, and by
//    the caller's Deadline: it then fails with ErrDeadlineExceeded ("context
//    deadline exceeded") or ErrCanceled ("context canceled"), no rows, and
//    the error goes to the debug log. The block search's own DataTimeout
//    inside a read becomes that error too.
//
// Results: a read fills a RecWitchCP and returns its error. "No result"
// leaves it empty (no list, no points); an "empty result" has an empty list
// and no points; some failures keep the rows read so far (said per read).
// The caller owns the list and gives it back to the pool by dropping it.
//
// Locks: GetRangeWithCP (and so the plain GetRange) holds the block-file
// lock for its walk; every other read takes no engine-wide lock and reads
// write blocks as copies taken under their own lock (BlockAccess::Reader),
// so a read that runs beside appends may or may not see the newest rows.
// Every block's rows are read under that block's lock, never past its rows
// in use. A Reads object keeps no state between calls: thread safe.
//
// Blob series (class 1) are read value by value (blob.h): one record per
// value, at the value's time, its value decoded or as Kind::Bytes; a point
// names a value's first chunk with row index 0.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "common/convert.h"
#include "common/deadline.h"
#include "common/error.h"
#include "engine/file/block_layout.h"
#include "engine/file/fs.h"
#include "engine/series/rec.h"
#include "engine/series/record_pointer.h"

namespace vel::engine {

class BlocksT;

inline constexpr uint8_t toMax = 1;
inline constexpr uint8_t toMin = 2;
// Rows one read from a point returns at most.
inline constexpr int64_t GetRangeLimitSimple = 10000;
// Rows per page of a thinned read.
inline constexpr int64_t ThinningPageRows = 1000;
// Value bytes a page of blob values reaches at most (plus its last value).
inline constexpr int64_t ReadPageBytes = int64_t{64} << 20;

inline constexpr Sentinel ErrNoValue{"no value available"};
inline constexpr Sentinel ErrTypeAny{"cannot be used with type any"};
// The blob walk's own plain errors: "empty data" (not DataEmptyData) and
// ErrOutOfRange ("out of range", fs.h).
inline constexpr Sentinel ErrEmptyData{"empty data"};

// What a read asks for. Each read names the fields it looks at and ignores
// the others. The defaults: the whole time axis, toward later times, the
// most rows one read returns, unthinned, no outer neighbours, raw bytes.
// Small and copied by value; the decoder is a plain function pointer.
struct ReadParams {
  int64_t min = kMinTime;
  int64_t max = kMaxTime;
  // Rows from a point (clamped to GetRangeLimitSimple).
  int64_t limit = GetRangeLimitSimple;
  uint8_t direction = toMax;
  // 0: every row; otherwise about this many points (thinning).
  int64_t dpi = 0;
  // The range reads: also the nearest row outside on each side.
  bool outer = false;
  // GetConverter of the base's converter for the series' type; null gives
  // the 8 value bytes as Kind::Raw8.
  Decoder conv = nullptr;
  // The reads from a point (GetRangeFromCP, GetRangeDirection) without a
  // decoder: when set, the rows of a rows series go here in their 20 file
  // bytes each (EncodeRow's), in ascending time, and the result's list
  // stays empty; a page then holds no Value per row, and the blocks it
  // reads from the file go from there to it as they are, without entering
  // the block cache. Emptied when such a read starts. Blob values and
  // thinned rows still go to the list.
  std::vector<uint8_t>* stored = nullptr;
};

// The two ends of a series as its block index gives them: the first and
// last times, the rows and blocks counted, a point at its first block's
// first row and the point for its last time (GetCP of Max).
struct Boundary {
  int64_t Min = 0, Max = 0, Rows = 0, Blocks = 0;
  RecordPointerT Start, End;
};

// What the reads read through. The block store must outlive the Reads.
struct ReadSource {
  BlocksT* blocks = nullptr;
  // The web time-out in ns, asked when a read starts; empty: the
  // configuration's (Cfg->DTimeout()), one minute when none is set.
  std::function<int64_t()> timeout;
  // The byte bound of a page of blob values.
  int64_t pageBytes = ReadPageBytes;
};

class Reads {
 public:
  explicit Reads(ReadSource src);

  // --- reads from a continuation point -----------------------------------

  // Up to p.limit (at most GetRangeLimitSimple) rows of the point's series
  // from the point onward in p.direction, within [p.min, p.max] (fitted to the
  // series' span). The point must name a live block of its series holding a
  // row of its Time (RowIndex is where to look first; a stale one is
  // corrected). StartCP/EndCP: toMax the point and where the read stopped,
  // toMin where it stopped and the point; a read stopped by a row beyond the
  // range stops on that row, not returned. HasContinuation: the limit was
  // reached. Errors: DataIncorrectLimit (limit < 1), DataIncorrectDirection,
  // DataIncorrectCP (a row index outside the block, no row of that time, a
  // block of another series or freed: empty result), the store's read errors
  // for the point's block (no result) or later blocks (the rows so far),
  // BaseBlockDataCorrupt (a broken chain), the time-out; for a blob series
  // ErrEmptyData or ErrOutOfRange (no value of the range in that direction,
  // no result) and the blob layer's errors. A range that misses the series
  // gives an empty result without points. p.dpi != 0 makes it the thinned
  // read GetRangeFromCP_DPI; p.outer is not looked at.
  Error GetRangeFromCP(RecordPointerT cp, const ReadParams& p, const Deadline& ctx, RecWitchCP& out);
  // The range's rows in a direction from its first (toMax) or last (toMin)
  // block; dpi != 0 thins them (GetRangeFromCP_DPI); p.outer is not looked
  // at. Errors, in this order:
  // DataIncorrectDirection, SeriesIndexNotFound, DataIncorrectLimit (limit
  // <= 0); then those of the read. A toMin read of a range that ends before
  // the series' end starts at the block the time search finds, not at the
  // series' end; its EndCP is still the series' last row.
  Error GetRangeDirection(int64_t id, const ReadParams& p, const Deadline& ctx, RecWitchCP& out);

  // --- range and point reads ---------------------------------------------

  // The rows of [min, max], with the nearest row outside on each side when
  // outer; thinned to about dpi points when 0 < dpi < max - min (a decoder
  // is needed: ErrTypeAny without one). A range after the series' end with
  // outer gives the series' last row. Otherwise GetRangeWithCP. Looks at
  // p.min, p.max, p.conv, p.dpi and p.outer.
  Error GetRange(int64_t id, const ReadParams& p, const Deadline& ctx, RecWitchCP& out);
  // The unthinned range read, under the block-file lock. A page ends at the
  // end of the block in which its 10 000th row was taken (HasContinuation
  // set); EndCP is the last row returned, or, when the walk met a row
  // beyond max inside a block (and no outer), that row's block and index
  // with the last returned row's time, so that continuing from it with
  // GetRangeFromCP returns that last row again first. Errors:
  // SeriesIndexNotFound (empty result without list), the block search's and
  // header reads' errors (no result), a block's rows that cannot be loaded
  // (the rows so far), a blob value that cannot be read and the time-out
  // (no result). Looks at p.min, p.max, p.conv and p.outer.
  Error GetRangeWithCP(int64_t id, const ReadParams& p, const Deadline& ctx, RecWitchCP& out);
  // The row at or after (toRight) or at or before t, found through the time
  // search, not by a walk from the series' end. Errors: SeriesIndexNotFound,
  // ErrNoValue (no row on that side), the reads' errors.
  Result<RecT> GetValueAtTime(int64_t id, int64_t t, Decoder conv, bool toRight, const Deadline& ctx = {});
  // The series' newest row: its write block's last row, or its previous
  // block's when the write block is empty. Errors: SeriesIndexNotFound (no
  // write block; a previous block without rows), the store's errors
  // ("invalid offset" for an empty write block without a previous block).
  Result<RecT> GetLastValue(int64_t id, Decoder conv);
  // A continuation point for t: inside a block the first row at or after t,
  // in a gap between blocks the last row of the earlier block, after the
  // newest row the newest row, before the series its first row. Errors:
  // SeriesIndexNotFound (no index, no row found), DataEmptyData (no rows, no
  // write block), BaseBlockDataCorrupt (a walk that meets a freed block,
  // another series' block or goes round), the reads' errors, the time-out.
  Result<RecordPointerT> GetCP(int64_t id, int64_t t, const Deadline& ctx = {});
  // The series' ends, the index's fields read in one piece. Errors:
  // IncorrectSeriesEmptyData (no block index); whenEmpty, when given, for
  // an index without rows (its times still at their far bounds), before
  // any walk; those of GetCP (DataEmptyData for an index without rows).
  Result<Boundary> GetBoundary(int64_t id, Error whenEmpty = {}, const Deadline& ctx = {});

  // --- thinning (thinning.cpp) ---------------------------------------------

  // Thinned reads from a point: the range cut into intervals of width
  // (max - min) * 4 / dpi, each read in pages of ThinningPageRows rows and
  // reduced to its first row, its minimum and maximum in time order and its
  // last row. toMax walks the intervals upward, toMin downward (both give
  // ascending rows; a toMin result's StartCP is the oldest position reached
  // and its EndCP the point). Stops after the interval in which more than
  // limit rows were gathered (HasContinuation). dpi <= 0 or dpi >= max - min
  // is the plain read. Errors: DataIncorrectLimit (limit <= 0, for a series
  // with an index), DataIncorrectDirection, ErrTypeAny, the page reads'
  // errors (no result), the time-out. p.outer is not looked at.
  Error GetRangeFromCP_DPI(RecordPointerT cp, const ReadParams& p, const Deadline& ctx, RecWitchCP& out);

  // The time-out context of a read started now: caller's, ending at the
  // web time-out from now at the latest. A read given a context made here
  // ends within it (the time-out is never taken again inside a read).
  Deadline ReadContext(const Deadline& caller) const;

 private:
  // A block and a row index in it.
  struct Cursor {
    RowBlockPtr b;
    int64_t i = 0;
  };
  // The point's block read whole; blob: it holds a blob value. A null
  // block: the range misses the series.
  struct Opened {
    RowBlockPtr b;
    bool blob = false;
  };

  // GetRangeFromCP with the context already derived, in its phases: the
  // point and p checked, p fitted to the series, the point's block read
  // (out the empty result when the range misses); to the first row of the
  // range (false: none, out as the read ends); the rows from there.
  Error fromCP(RecordPointerT cp, ReadParams p, const Deadline& ctx, RecWitchCP& out);
  Result<Opened> openPoint(const RecordPointerT& cp, ReadParams& p, const Deadline& ctx, RecWitchCP& out);
  Result<bool> seekRows(const RecordPointerT& cp, const ReadParams& p, Cursor& c, const Deadline& ctx,
                        RecWitchCP& out);
  Error readRows(RecordPointerT cp, const ReadParams& p, Cursor c, const Deadline& ctx, RecWitchCP& out);
  // The rows block at link that a page goes on to, read whole; null where
  // the chain ends (an empty block). BaseBlockDataCorrupt for a block of
  // another series or class, or one whose rows do not lie onward of after.
  Result<RowBlockPtr> nextRows(int64_t id, int64_t link, int64_t after, bool up);
  // The blob branch of fromCP from the point's block b, p fitted.
  Error blobFromCP(RecordPointerT cp, RowBlockPtr b, const ReadParams& p, const Deadline& ctx, RecWitchCP& out);
  // GetRangeWithCP with the block-file lock held.
  Error rangeWithCP(int64_t id, const ReadParams& p, const Deadline& ctx, RecWitchCP& out);
  // The outer neighbour before p.min into out (its point out's StartCP).
  Error neighbourBefore(int64_t id, const ReadParams& p, const Deadline& ctx, RecWitchCP& out);
  Result<RecordPointerT> cpAt(int64_t id, int64_t t, const Deadline& ctx);
  // cpAt answered from the newest rows block (write block at woff, or the
  // block before it while it is empty); nullopt: t lies further back.
  std::optional<Result<RecordPointerT>> cpInNewest(int64_t id, int64_t woff, int64_t t);
  // The value whose chunk is the block at off, read whole.
  Result<RecT> blobValueAt(int64_t off, int64_t id, Decoder conv);
  // Start points of GetRangeDirection: toMax the first block of the
  // sub-index holding min, toMin the series' last row.
  Result<RecordPointerT> firstPoint(int64_t id, int64_t min);
  Result<RecordPointerT> lastPoint(int64_t id);
  // The block at off read whole, or the block before it when it is the
  // empty block that ends the chain (BackPastEmpty).
  Result<RowBlockPtr> newestBlock(int64_t id, int64_t off);
  // The last row (blob: value) at or before t, found through the time
  // search and a walk over the headers of one sub-index at most.
  Result<RecordPointerT> pointAtOrBefore(int64_t id, int64_t t, const Deadline& ctx);

  struct ThinPages;
  // GetRangeFromCP_DPI with p checked and fitted and the context derived.
  Error thinnedFromCP(RecordPointerT cp, const ReadParams& p, const Deadline& ctx, RecWitchCP& out);
  // Thinned reads, p.min and p.max fitted, w the interval width
  // (thinning.cpp).
  Error rangeThinned(int64_t id, const ReadParams& p, const Deadline& ctx, RecWitchCP& out);
  // From a point, the rows into rows and out's points set; on a failure
  // the rows are not the result's.
  Error thinnedFrom(RecordPointerT cp, ReadParams p, int64_t w, const Deadline& ctx, ThinPages& pages,
                    RecList& rows, RecWitchCP& out);
  // The rows of one interval of a thinned read from a point, its first page
  // in read: more than three thinned with the pages after it (foldPages, cp
  // the point they ended at), appended to rows in the walk's order.
  // Errors: those of the page reads.
  Error thinInterval(RecWitchCP& read, RecordPointerT& cp, const ReadParams& span, const Deadline& ctx,
                     ThinPages& pages, RecList& rows);
  // The pages of one interval after its first, folded into pages.thinned (in
  // time order): each read from at, where the page before ended (toMax its
  // EndCP, toMin its StartCP), within span's min and max in its direction.
  // With after, a page starts past the rows so far and the interval ends
  // once they reach its far end; without, toMax pages start at span.min.
  // read becomes the last page; where a page has no rows, read's end point
  // is at. Errors: those of the page reads.
  Error foldPages(RecWitchCP& read, std::optional<RecordPointerT>& at, const ReadParams& span, bool after,
                  const Deadline& ctx, ThinPages& pages);

  // The error a read ends with: for an ended context (the block search's
  // DataTimeout included) the context's own error, logged; else e.
  Error failed(const Error& e, const Deadline& ctx) const;

  ReadSource src_;
  BlocksT& blocks_;
};

}  // namespace vel::engine
