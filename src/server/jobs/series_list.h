#pragma once
// The series list of a backup task: a text cut at every ",", each piece
// changing a list that starts empty (a series may appear more than once):
//   "*"                    every normal series of the base
//   -12 (no inner blanks)  removes every entry of id 12 so far
//   a-b (matching ^[0-9]*\s*-\s*[0-9]*$ as cut)
//                          every series with an id from a to b (either
//                          order), both parts decimal integers once trimmed,
//                          else IncorrectSeriesList
//   anything else          trimmed, a decimal integer (a leading "+"
//                          allowed): the series of that id when the base
//                          has one; else a number-format error naming it
// An empty result is IncorrectSeriesList.

#include <string_view>
#include <vector>

#include "common/error.h"
#include "engine/base/engine.h"
#include "engine/series/series.h"

namespace vel::server {

// `all` is the base's normal series (MapSeries::GetAll), in any order.
Result<std::vector<engine::SeriesT>> ParseSeriesList(std::string_view text,
                                                     const std::vector<engine::SeriesPtr>& all);

}  // namespace vel::server
