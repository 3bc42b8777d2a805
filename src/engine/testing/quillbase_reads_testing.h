/*
 * Turns each call's arguments into a ReadQuery, runs it into a fresh local ReadResult and hands
 * back the one field that answers it. The range helpers share ReadRows and deliver through out,
 * while the single-answer helpers return a Result holding either the error or the value. Those
 * single-answer helpers take no Deadline and leave that argument of Read at its default.
 */
#pragma once
// The reads of one open base by kind, each made through the one read
// operation (Quillbase::Read), for tests and benchmarks that read many
// kinds; clients build a ReadQuery themselves.

#include <cstdint>
#include <utility>

#include "engine/base/quillbase.h"

namespace vel::engine {

inline Error ReadRows(Quillbase& q, const ReadQuery& query, const Deadline& ctx, RecWitchCP& out) {
  ReadResult r;
  Error e = q.Read(query, r, ctx);
  // Moved before the error is looked at: out loses its earlier contents even on failure and gets
  // whatever r.rows then holds.
  out = std::move(r.rows);
  return e;
}
inline Error GetRange(Quillbase& q, int64_t id, const ReadParams& p, const Deadline& ctx, RecWitchCP& out) {
  return ReadRows(q, ReadQuery::Range(id, p), ctx, out);
}
// Takes no series id; the start is a record pointer, the type GetCP returns.
inline Error GetRangeFromCP(Quillbase& q, RecordPointerT cp, const ReadParams& p, const Deadline& ctx,
                            RecWitchCP& out) {
  return ReadRows(q, ReadQuery::FromPoint(cp, p), ctx, out);
}
inline Error GetRangeDirection(Quillbase& q, int64_t id, const ReadParams& p, const Deadline& ctx,
                               RecWitchCP& out) {
  return ReadRows(q, ReadQuery::Direction(id, p), ctx, out);
}
inline Result<RecT> GetValueAtTime(Quillbase& q, int64_t id, int64_t t, Decoder conv, bool toRight) {
  ReadResult r;
  if (Error e = q.Read(ReadQuery::AtTime(id, t, conv, toRight), r)) return e;
  return std::move(r.row);
}
inline Result<RecT> GetLastValue(Quillbase& q, int64_t id, Decoder conv) {
  ReadResult r;
  if (Error e = q.Read(ReadQuery::Last(id, conv), r)) return e;
  return std::move(r.row);
}
inline Result<RecordPointerT> GetCP(Quillbase& q, int64_t id, int64_t t) {
  ReadResult r;
  if (Error e = q.Read(ReadQuery::Point(id, t), r)) return e;
  return r.point;
}
// The default whenEmpty is an Error that holds no error.
inline Result<Boundary> GetBoundary(Quillbase& q, int64_t id, Error whenEmpty = {}) {
  ReadResult r;
  if (Error e = q.Read(ReadQuery::Ends(id, whenEmpty), r)) return e;
  return r.ends;
}
inline MathResult GetRangeForMath(Quillbase& q, int64_t id, int64_t min, int64_t max, int64_t algorithm,
                                  const Deadline& ctx) {
  ReadResult r;
  Error e = q.Read(ReadQuery::Aggregate(id, min, max, algorithm), r, ctx);
  // Values and error go back together, so a failure does not discard r.values.
  return {std::move(r.values), e};
}

}  // namespace vel::engine
