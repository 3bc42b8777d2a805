#pragma once
// Thinning of rows for drawing: a page of rows in ascending time reduced to
// its first row, the rows of its minimum and maximum value in time order,
// and its last row; page after page of one interval folded into the same
// few rows. Values are compared with Less, More and Equal (common/compare.h),
// so rows whose values do not order (texts, NaN) keep only the first and
// last row. The thinned reads themselves are members of Reads (reads.h).
//
// The outputs hold 2 to 4 rows in ascending time, never one row twice;
// `out` is cleared first and must not be one of the inputs. No allocation
// once `out` has room for 4 rows (beyond copying text values).

#include <cstdint>
#include <span>

#include "engine/series/rec.h"

namespace vel::engine {

// Fewer than 5 rows: a copy of them. Otherwise r0; the earlier of the
// minimum and maximum rows (the first rows holding the strictly smallest
// and largest value) unless its time is r0's; the later one unless its time
// is the last row's or the earlier's; the last row. When the two carry
// Equal values only the later may be added, and only when the earlier is
// not r0 and the later is not the last row.
void thinningCalc(std::span<const RecT> page, RecList& out);

// The next page s of an interval whose pages so far thinned to p: p0; the
// extremes found over p1..pk and then s, kept by the rules above with s0
// and the page's last row in the places of r0 and the last row; s's last
// row. page must not be empty.
void thinningCalcNext(std::span<const RecT> page, std::span<const RecT> sofar, RecList& out);

// The mirror of thinningCalcNext for a read toward earlier times: page is
// older than every row of sofar. Output s0; the extremes found over s and
// then p0..pk-1, the earlier unless its time is s0's, the later unless its
// time is pk's or the earlier's; pk. page must not be empty.
void thinningCalcPrev(std::span<const RecT> page, std::span<const RecT> sofar, RecList& out);

// The interval width of a thinned read: (max - min) * 4 / dpi, toward zero,
// computed without overflow and capped at the largest int64; dpi > 0,
// min <= max.
int64_t ThinningWidth(int64_t min, int64_t max, int64_t dpi);

}  // namespace vel::engine
