#include <functional>
#include <memory>
#include <string>

#include "common/errors.h"
#include "common/logger.h"
#include "engine/registry/bases.h"
#include "engine/base/engine.h"
#include "web/commands/handlers.h"
#include "web/commands/lower_text.h"
#include "web/commands/series_names.h"

namespace vel::web {
namespace {

// One hit: {"type": 0 a base, 1 a series, "name", "path"}, the name and the
// path given as JSON string bodies (a series' path: the base's, the
// separator's and the name's bodies side by side, as the whole path's).
void AppendHit(std::string& out, bool& first, int type, std::string_view name, std::string_view base,
               std::string_view slash) {
  out.append(first ? "{\"type\":" : ",{\"type\":");
  first = false;
  out.push_back(type == 0 ? '0' : '1');
  out.append(",\"name\":\"").append(name).append("\",\"path\":\"").append(base);
  if (type == 1) out.append(slash).append(name);
  out.append("\"}");
}

}  // namespace

namespace cmd {

Outcome FindItems(CommandCtx& c) {
  const ValueMap* p = Object(c.req.Param);
  if (!p) return errs::BadPacket;
  const std::string* text = TextParam(p, "findString");
  if (!text) return errs::IncorrectSearchString;
  const std::string needle = ToLower(*text);
  const engine::CancelFlag& ended = c.session.Ctx();
  auto canceled = [&] {
    if (!ended->load(std::memory_order_relaxed)) return false;
    VLOG_DEBUG("FindItems canceled");
    return true;
  };
  const std::function<bool()> stop = canceled;
  SeriesNames::Prune();
  std::string slash;
  AppendJsonBody(slash, "/");
  std::string out = "[";
  bool first = true;
  std::string lower, base;
  for (const engine::BasePtr& b : c.svc.bases.GetList()) {
    if (canceled()) return {};
    const std::string name = b->Name();
    base.clear();
    AppendJsonBody(base, name);
    lower.clear();
    AppendLower(lower, name);
    if (lower.find(needle) != std::string::npos) AppendHit(out, first, 0, base, base, slash);
    const std::shared_ptr<engine::Engine> db = b->Db();
    if (!db || db->IsClose()) continue;
    // The names of a snapshot of the table: series added or removed
    // meanwhile do not disturb the walk.
    const std::shared_ptr<const SeriesNames> names = SeriesNames::Of(name, db, stop);
    if (!names) return {};
    const size_t n = names->size();
    for (size_t i = 0; i < n; ++i) {
      if (canceled()) return {};
      if (names->Lower(i).find(needle) != std::string_view::npos) AppendHit(out, first, 1, names->Json(i), base, slash);
    }
  }
  out.push_back(']');
  c.reply.PutRaw("FindItems", std::move(out));
  return {};
}

}  // namespace cmd
}  // namespace vel::web
