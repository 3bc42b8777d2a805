#pragma once
// Aggregates of one series over a time range, computed in one pass over its
// blocks: minimum, maximum, integral and average, working time and a
// histogram of the time spent at each value, chosen by a bit mask.
//
// Every chosen calculator sees the same rows in time order: one row at time
// min carrying the value of the last row at or before min (zero bytes, for a
// text series the empty text, when there is none), the rows after min up to
// max, and one closing row at time max carrying the value of the last row
// given before it, so that the range's last value holds to its end. A range
// with no row inside gets the start value at min and again at max.
//
// Results are a map of result key to value, which ValueMap keeps in
// ascending byte order:
//   "min", "max"      the extreme as the series' value kind (a REAL as f32,
//                     ULINT exact); it starts from the kind's far bound, so
//                     a range without rows gives the bound; none for texts,
//                     which do not order; a CHAR as the u8 of its byte.
//   "integral"        trapezoid rule over the values as f64 (time in the
//                     series' unit), "average" it divided by the span fed,
//                     0 when that is not a number.
//   "work_time", "stop_time" (f64, time units) and their "_percent" of
//                     max - min; the value read as a bool.
//   "histogram"       a list of maps {"V": value, "T": i64 total time},
//                     ascending by the value as a number (texts that are no
//                     number count as 0, not-a-number last); none when no
//                     time was counted.
// A result that is not a finite number (the percentages of an empty span,
// an infinite extreme) stays so: JSON cannot hold it, and the reply's
// writer says so (JsonWriter::error).
// Write the map with WriteMathResult, which keeps the histogram's "V" before
// "T".
//
// Time differences are exact for every pair of times, so wide ranges (the
// whole time axis) neither overflow nor wrap.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/convert.h"
#include "common/deadline.h"
#include "common/error.h"
#include "common/json_writer.h"
#include "common/value.h"
#include "engine/file/block_layout.h"

namespace vel::engine {

class BlocksT;
// The calculators behind a MathQuery (aggregates.cpp).
class MathCalcs;

// Bits of the algorithm mask, in the order the calculators are made; other
// bits are ignored.
inline constexpr int64_t MathMin = 1;
inline constexpr int64_t MathMax = 2;
inline constexpr int64_t MathIntegral = 4;
inline constexpr int64_t MathWork = 8;
inline constexpr int64_t MathHistogram = 16;

// What a query gives: no Values for "no result"; an error may come with
// the results so far.
struct MathResult {
  std::optional<ValueMap> Values;
  Error Err;
};

// The calculators of one query, fed in time order. A plain object for one
// thread; no locks, no I/O.
class MathQuery {
 public:
  MathQuery();
  ~MathQuery();
  MathQuery(const MathQuery&) = delete;
  MathQuery& operator=(const MathQuery&) = delete;

  // Makes the calculators of the bits set in algorithm for the values of
  // type code typ under conv's byte order, over [min, max]. Errors, taken
  // bit by bit in table order, the first one returned: SeriesIncorrectType
  // for a type without a decoder; for the histogram DataInvalidTimeDiapason
  // when max <= min, tested before the type. A mask without a known bit
  // gives an empty map.
  Error Init(const ConvertT& conv, int64_t typ, int64_t min, int64_t max, int64_t algorithm);

  // The next rows of the series, in time order (one block's rows in use at
  // a time). False once a row after max was met: the pass is over, later
  // rows would be ignored.
  bool FeedRows(std::span<const RowT> rows);
  // The next value of a blob series at time t (its value decoded); for a
  // rows series the value goes in as its row bytes would. False as for
  // FeedRows.
  bool FeedValue(int64_t t, Value v);

  // Ends the pass (the closing row, or the start value at min and max) and
  // gives the merged results; later calls give them again.
  ValueMap Finish();
  // The merged results as they stand, without ending the pass (the results
  // "so far" that come with an error).
  ValueMap Results() const;

 private:
  // A row, or a blob series' value, that a pass keeps for later.
  struct Held {
    RowT row{};
    Value val;
    bool isValue = false;
  };
  void Give(int64_t t, const Held& h);
  void Close();
  // For a row or value at t past min_: false, the range closed, when t is
  // past max_; otherwise the start is given (once) and true.
  bool Enter(int64_t t);

  std::unique_ptr<MathCalcs> calcs_;  // null for a mask without a known bit
  ConvertT conv_;
  int64_t min_ = 0, max_ = 0;
  Held start_, last_;
  bool given_ = false, closed_ = false, finished_ = false;
};

// The query over series id of type code typ in the block store: makes the
// calculators (their Init error ends it, no result), then takes the
// block-file lock until it returns and walks the series' blocks from the
// block the time search gives for min, rows series row by row (never past a
// block's rows in use), blob series value by value. ctx is the whole
// query's time-out (see Reads::ReadContext). Results and errors:
//   - no block index: the results of calculators that saw nothing, with
//     SeriesIndexNotFound;
//   - a range that misses the index's span: those results, no error;
//   - the block search's error (no result);
//   - a header or a block's rows or a value that cannot be read, a block of
//     another series or freed (BaseBlockDataCorrupt), of the other class
//     (DataClassMissMatch), a walk longer than the file's blocks
//     (BaseBlockDataCorrupt): the results so far with the error;
//   - an ended ctx: no result, ErrDeadlineExceeded or ErrCanceled.
MathResult GetRangeForMath(BlocksT& blocks, const ConvertT& conv, int64_t typ, int64_t id, int64_t min,
                           int64_t max, int64_t algorithm, const Deadline& ctx);

// Writes the results as one JSON object in key order; the histogram's items
// as {"V": ..., "T": ...}. A failure (a non-finite number left in a map made
// elsewhere) is the writer's error().
void WriteMathResult(JsonWriter& w, const ValueMap& m);

}  // namespace vel::engine
