// The reads of Quillbase: the read layer over this base's block store,
// counted as operations in flight so that a close waits for them.

#include <mutex>

#include "common/errors.h"
#include "engine/quillbase.h"

namespace vel::engine {

namespace {

// What a read that takes no lock may meet when a chain operation changes
// the chain under it: a freed or relinked block, or a point whose row moved.
bool Unsteady(const Error& e) { return e.Is(errs::BaseBlockDataCorrupt) || e.Is(errs::DataIncorrectCP); }
template <class T>
bool Unsteady(const Result<T>& r) {
  return !r.ok() && Unsteady(r.error());
}

// Such a read is made again under the block-file lock, where the chain
// holds still: damage or a bad point it reports then is real.
template <class F>
auto Steady(BlocksT& blocks, F&& read) {
  auto r = read();
  if (!Unsteady(r) || blocks.File().blockDBMutex.HeldByThisThread()) return r;
  std::lock_guard lk(blocks.File().blockDBMutex);
  return read();
}

}  // namespace

Error Quillbase::GetRange(int64_t id, const ReadParams& p, const Deadline& ctx, RecWitchCP& out) {
  Op op(*this);
  if (!op) return errs::BaseNotOpened;
  return Steady(blocks_, [&] { return reads_.GetRange(id, p, ctx, out); });
}

Error Quillbase::GetRangeWithCP(int64_t id, const ReadParams& p, const Deadline& ctx, RecWitchCP& out) {
  Op op(*this);
  if (!op) return errs::BaseNotOpened;
  return Steady(blocks_, [&] { return reads_.GetRangeWithCP(id, p, ctx, out); });
}

Error Quillbase::GetRangeFromCP(RecordPointerT cp, const ReadParams& p, const Deadline& ctx, RecWitchCP& out) {
  Op op(*this);
  if (!op) return errs::BaseNotOpened;
  return Steady(blocks_, [&] { return reads_.GetRangeFromCP(cp, p, ctx, out); });
}

Error Quillbase::GetRangeDirection(int64_t id, const ReadParams& p, const Deadline& ctx, RecWitchCP& out) {
  Op op(*this);
  if (!op) return errs::BaseNotOpened;
  return Steady(blocks_, [&] { return reads_.GetRangeDirection(id, p, ctx, out); });
}

Result<RecT> Quillbase::GetValueAtTime(int64_t id, int64_t t, Decoder conv, bool toRight) {
  Op op(*this);
  if (!op) return errs::BaseNotOpened;
  return Steady(blocks_, [&] { return reads_.GetValueAtTime(id, t, conv, toRight); });
}

Result<RecT> Quillbase::GetLastValue(int64_t id, Decoder conv) {
  Op op(*this);
  if (!op) return errs::BaseNotOpened;
  return Steady(blocks_, [&] { return reads_.GetLastValue(id, conv); });
}

Result<RecordPointerT> Quillbase::GetCP(int64_t id, int64_t t) {
  Op op(*this);
  if (!op) return errs::BaseNotOpened;
  return Steady(blocks_, [&] { return reads_.GetCP(id, t); });
}

Result<Boundary> Quillbase::GetBoundary(int64_t id, Error whenEmpty) {
  Op op(*this);
  if (!op) return errs::BaseNotOpened;
  return Steady(blocks_, [&] { return reads_.GetBoundary(id, whenEmpty); });
}

MathResult Quillbase::GetRangeForMath(int64_t id, int64_t min, int64_t max, int64_t algorithm,
                                      const Deadline& ctx) {
  Op op(*this);
  if (!op) return {std::nullopt, errs::BaseNotOpened};
  const Deadline rctx = reads_.ReadContext(ctx);
  const SeriesPtr s = series_.Load(id);
  if (!s) return {std::nullopt, errs::IncorrectSeriesId};
  return engine::GetRangeForMath(blocks_, db_.Converter, s->Type, id, min, max, algorithm, rctx);
}

}  // namespace vel::engine
