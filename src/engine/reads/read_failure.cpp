/*
 * Tells an ended context from other read errors, empties results where needed, and checks that
 * neighbouring block headers agree in time.
 */
#include "engine/reads/read_failure.h"

#include "common/errors.h"
#include "common/logger.h"

namespace vel::engine {

bool TimedOut(const Error& e) {
  return e.Is(errs::DataTimeout) || e.Is(ErrDeadlineExceeded) || e.Is(ErrCanceled);
}

Error ContextError(const Error& e, const Deadline& ctx, std::string_view what) {
  if (!TimedOut(e)) return e;
  Error c = ctx.Err();
  if (!c) c = e.Is(ErrCanceled) ? Error(ErrCanceled) : Error(ErrDeadlineExceeded);
  VLOG_DEBUG(what, c.Text());
  return c;
}

Error FailRead(RecWitchCP& out, const Error& e, KeepRows keep) {
  if (keep == KeepRows::No || TimedOut(e)) out = RecWitchCP{};
  return e;
}

namespace {

bool HasRows(const BlockHeaderView& h) { return h.Class == ClassRows && h.Offset > 0 && h.Delete == 0; }

}  // namespace

bool RowsFollow(const BlockHeaderView& before, const BlockHeaderView& after) {
  if (!HasRows(after)) return true;
  if (after.Min > after.Max) return false;
  // Touching borders pass, as rows may share a time: [0, 10] then [10, 20] is accepted, [0, 10]
  // then [9, 20] is not.
  return !HasRows(before) || (before.Min <= before.Max && before.Max <= after.Min);
}

}  // namespace vel::engine
