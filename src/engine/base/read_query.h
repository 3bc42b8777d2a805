#pragma once
// What one read of a base asks for and what it gives (Quillbase::Read):
// the read layer's reads (reads.h, whose contracts hold) and the aggregate
// query (aggregates.h) as one operation. A query names its kind and the
// fields that kind looks at; the makers below fill them. Small and copied
// by value.

#include <cstdint>
#include <optional>

#include "common/error.h"
#include "common/value.h"
#include "engine/reads/reads.h"
#include "engine/series/rec.h"
#include "engine/series/record_pointer.h"

namespace vel::engine {

struct ReadQuery {
  enum class Kind : uint8_t {
    Range,      // id, p: GetRange -> rows
    FromPoint,  // from, p: GetRangeFromCP (p.dpi thins) -> rows
    Direction,  // id, p: GetRangeDirection -> rows
    AtTime,     // id, t, toRight, p.conv: GetValueAtTime -> row
    Last,       // id, p.conv: GetLastValue -> row
    Point,      // id, t: GetCP -> point
    Ends,       // id, whenEmpty: GetBoundary -> ends
    Aggregate,  // id, p.min, p.max, algorithm: GetRangeForMath -> values
  };
  Kind kind = Kind::Range;
  int64_t id = 0;
  RecordPointerT from{};
  int64_t t = 0;
  bool toRight = false;
  Error whenEmpty{};
  int64_t algorithm = 0;
  ReadParams p{};

  static ReadQuery Range(int64_t id, const ReadParams& p) { return {.kind = Kind::Range, .id = id, .p = p}; }
  static ReadQuery FromPoint(const RecordPointerT& cp, const ReadParams& p) {
    return {.kind = Kind::FromPoint, .id = cp.Id, .from = cp, .p = p};
  }
  static ReadQuery Direction(int64_t id, const ReadParams& p) { return {.kind = Kind::Direction, .id = id, .p = p}; }
  static ReadQuery AtTime(int64_t id, int64_t t, Decoder conv, bool toRight) {
    return {.kind = Kind::AtTime, .id = id, .t = t, .toRight = toRight, .p = {.conv = conv}};
  }
  static ReadQuery Last(int64_t id, Decoder conv) { return {.kind = Kind::Last, .id = id, .p = {.conv = conv}}; }
  static ReadQuery Point(int64_t id, int64_t t) { return {.kind = Kind::Point, .id = id, .t = t}; }
  static ReadQuery Ends(int64_t id, Error whenEmpty = {}) {
    return {.kind = Kind::Ends, .id = id, .whenEmpty = whenEmpty};
  }
  static ReadQuery Aggregate(int64_t id, int64_t min, int64_t max, int64_t algorithm) {
    return {.kind = Kind::Aggregate, .id = id, .algorithm = algorithm, .p = {.min = min, .max = max}};
  }
};

// What a read gives: only the member of the query's kind is filled, the
// others keep their defaults. The caller owns the rows' list and gives it
// back to the pool by dropping it.
struct ReadResult {
  RecWitchCP rows;
  RecT row;
  RecordPointerT point{};
  Boundary ends;
  std::optional<ValueMap> values;
};

}  // namespace vel::engine
