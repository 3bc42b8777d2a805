// The reads of Quillbase: the read layer over this base's block store,
// counted as operations in flight so that a close waits for them.

#include <mutex>
#include <utility>

#include "common/errors.h"
#include "engine/base/quillbase.h"
#include "engine/base/series_storage.h"

namespace vel::engine {

namespace {

// What a read that takes no lock may meet when a chain operation changes
// the chain under it: a freed or relinked block, or a point whose row moved.
bool Unsteady(const Error& e) { return e.Is(errs::BaseBlockDataCorrupt) || e.Is(errs::DataIncorrectCP); }
template <class T>
bool Unsteady(const Result<T>& r) {
  return !r.ok() && Unsteady(r.error());
}

}  // namespace

// A read made again is one read: both tries share its time-out.
template <class F>
auto Quillbase::steadyRead(const Deadline& ctx, F&& read) {
  using R = decltype(read(ctx));
  Op op(*this);
  if (!op) return R(errs::BaseNotOpened);
  const Deadline rctx = reads_.ReadContext(ctx);
  R r = read(rctx);
  // Under the block-file lock the chain holds still: damage or a bad point
  // the read reports then is real.
  if (!Unsteady(r) || blocks_.FileLock().HeldByThisThread()) return r;
  LockGuard lk(blocks_.FileLock());
  return read(rctx);
}

namespace {

// A one-value read's result into its place in out.
template <class T>
Error Place(Result<T>&& r, T& into) {
  if (!r) return r.error();
  into = std::move(*r);
  return {};
}

}  // namespace

// Every read refuses the system's own series, so no caller can reach the
// series table's records.
Error Quillbase::Read(const ReadQuery& query, ReadResult& out, const Deadline& ctx) {
  using K = ReadQuery::Kind;
  if (IsReservedId(query.id)) return errs::SeriesInvalidId;
  const ReadParams& p = query.p;
  const int64_t id = query.id;
  switch (query.kind) {
    case K::Range:
      return steadyRead(ctx, [&](const Deadline& c) { return reads_.GetRange(id, p, c, out.rows); });
    case K::FromPoint:
      return steadyRead(ctx, [&](const Deadline& c) { return reads_.GetRangeFromCP(query.from, p, c, out.rows); });
    case K::Direction:
      return steadyRead(ctx, [&](const Deadline& c) { return reads_.GetRangeDirection(id, p, c, out.rows); });
    case K::AtTime:
      return Place(steadyRead(ctx, [&](const Deadline& c) {
                   return reads_.GetValueAtTime(id, query.t, p.conv, query.toRight, c);
                 }),
                 out.row);
    case K::Last:
      return Place(steadyRead(ctx, [&](const Deadline&) { return reads_.GetLastValue(id, p.conv); }), out.row);
    case K::Point:
      return Place(steadyRead(ctx, [&](const Deadline& c) { return reads_.GetCP(id, query.t, c); }), out.point);
    case K::Ends:
      return Place(steadyRead(ctx, [&](const Deadline& c) { return reads_.GetBoundary(id, query.whenEmpty, c); }),
                 out.ends);
    case K::Aggregate:
      return aggregate(query, ctx, out);
  }
  return errs::IncorrectParamValue;
}

// The series table's own reads of its series, as raw bytes (no converter)
// and never thinned.
Error EngineSeriesStorage::ReadRange(int64_t from, int64_t to, RecWitchCP& out) {
  return q_.steadyRead(Deadline(), [&](const Deadline& c) {
    return q_.reads_.GetRange(SeriesInfoId, {.min = from, .max = to}, c, out);
  });
}

Error EngineSeriesStorage::ReadFromCP(const RecordPointerT& cp, int64_t limit, RecWitchCP& out) {
  return q_.steadyRead(Deadline(), [&](const Deadline& c) {
    return q_.reads_.GetRangeFromCP(cp, {.limit = limit, .direction = toMax}, c, out);
  });
}

Error Quillbase::aggregate(const ReadQuery& query, const Deadline& ctx, ReadResult& out) {
  Op op(*this);
  if (!op) return errs::BaseNotOpened;
  const Deadline rctx = reads_.ReadContext(ctx);
  const SeriesPtr s = series_.Load(query.id);
  if (!s) return errs::IncorrectSeriesId;
  MathResult r =
      engine::GetRangeForMath(blocks_, db_.Converter, s->Type, query.id, query.p.min, query.p.max, query.algorithm, rctx);
  out.values = std::move(r.Values);
  return r.Err;
}

}  // namespace vel::engine
