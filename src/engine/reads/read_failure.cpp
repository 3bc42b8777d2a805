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

}  // namespace vel::engine
