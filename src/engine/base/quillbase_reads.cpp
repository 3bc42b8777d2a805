// The reads of Quillbase: the read layer over this base's block store,
// counted as operations in flight so that a close waits for them.

#include <mutex>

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
  if (!Unsteady(r) || blocks_.File().blockDBMutex.HeldByThisThread()) return r;
  std::lock_guard lk(blocks_.File().blockDBMutex);
  return read(rctx);
}

// Every read entry point refuses the system's own series, so no caller can
// reach the series table's records.
Error Quillbase::GetRange(int64_t id, const ReadParams& p, const Deadline& ctx, RecWitchCP& out) {
  if (IsReservedId(id)) return errs::SeriesInvalidId;
  return steadyRead(ctx, [&](const Deadline& c) { return reads_.GetRange(id, p, c, out); });
}

Error Quillbase::GetRangeWithCP(int64_t id, const ReadParams& p, const Deadline& ctx, RecWitchCP& out) {
  if (IsReservedId(id)) return errs::SeriesInvalidId;
  return steadyRead(ctx, [&](const Deadline& c) { return reads_.GetRangeWithCP(id, p, c, out); });
}

Error Quillbase::GetRangeFromCP(RecordPointerT cp, const ReadParams& p, const Deadline& ctx, RecWitchCP& out) {
  if (IsReservedId(cp.Id)) return errs::SeriesInvalidId;
  return steadyRead(ctx, [&](const Deadline& c) { return reads_.GetRangeFromCP(cp, p, c, out); });
}

Error Quillbase::GetRangeDirection(int64_t id, const ReadParams& p, const Deadline& ctx, RecWitchCP& out) {
  if (IsReservedId(id)) return errs::SeriesInvalidId;
  return steadyRead(ctx, [&](const Deadline& c) { return reads_.GetRangeDirection(id, p, c, out); });
}

Result<RecT> Quillbase::GetValueAtTime(int64_t id, int64_t t, Decoder conv, bool toRight) {
  if (IsReservedId(id)) return errs::SeriesInvalidId;
  return steadyRead({}, [&](const Deadline& c) { return reads_.GetValueAtTime(id, t, conv, toRight, c); });
}

Result<RecT> Quillbase::GetLastValue(int64_t id, Decoder conv) {
  if (IsReservedId(id)) return errs::SeriesInvalidId;
  return steadyRead({}, [&](const Deadline&) { return reads_.GetLastValue(id, conv); });
}

Result<RecordPointerT> Quillbase::GetCP(int64_t id, int64_t t) {
  if (IsReservedId(id)) return errs::SeriesInvalidId;
  return steadyRead({}, [&](const Deadline& c) { return reads_.GetCP(id, t, c); });
}

Result<Boundary> Quillbase::GetBoundary(int64_t id, Error whenEmpty) {
  if (IsReservedId(id)) return errs::SeriesInvalidId;
  return steadyRead({}, [&](const Deadline& c) { return reads_.GetBoundary(id, whenEmpty, c); });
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

MathResult Quillbase::GetRangeForMath(int64_t id, int64_t min, int64_t max, int64_t algorithm,
                                      const Deadline& ctx) {
  if (IsReservedId(id)) return {std::nullopt, errs::SeriesInvalidId};
  Op op(*this);
  if (!op) return {std::nullopt, errs::BaseNotOpened};
  const Deadline rctx = reads_.ReadContext(ctx);
  const SeriesPtr s = series_.Load(id);
  if (!s) return {std::nullopt, errs::IncorrectSeriesId};
  return engine::GetRangeForMath(blocks_, db_.Converter, s->Type, id, min, max, algorithm, rctx);
}

}  // namespace vel::engine
