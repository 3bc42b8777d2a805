#include "common/errors.h"
#include "common/logger.h"
#include "engine/registry/bases.h"
#include "engine/base/quillbase.h"
#include "web/commands/handlers.h"
#include "web/commands/lower_text.h"

namespace vel::web {
namespace {

// One hit: {"type": 0 a base, 1 a series, "name", "path"}.
void WriteHit(JsonWriter& w, int type, std::string_view name, std::string_view base) {
  w.BeginObject();
  w.Key("type"), w.Int(type);
  w.Key("name"), w.String(name);
  w.Key("path");
  if (type == 0) {
    w.String(base);
  } else {
    std::string path;
    path.reserve(base.size() + 1 + name.size());
    path.append(base).append("/").append(name);
    w.String(path);
  }
  w.EndObject();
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
  JsonWriter w;
  w.BeginArray();
  std::string lower;
  auto matches = [&](std::string_view name) {
    lower.clear();
    AppendLower(lower, name);
    return lower.find(needle) != std::string::npos;
  };
  for (const engine::BasePtr& b : c.svc.bases.GetList()) {
    if (canceled()) return {};
    const std::string base = b->Name();
    if (matches(base)) WriteHit(w, 0, base, base);
    const std::shared_ptr<engine::Quillbase> db = b->Db();
    if (!db || db->IsClose()) continue;
    // A snapshot of the table, taken under its lock: series added or
    // removed meanwhile do not disturb the walk.
    for (const engine::SeriesPtr& s : db->AllSeries()) {
      if (canceled()) return {};
      if (matches(s->Name)) WriteHit(w, 1, s->Name, base);
    }
  }
  w.EndArray();
  c.reply.PutWith("FindItems", [&](JsonWriter& out) { out.RawJson(w.str()); });
  return {};
}

}  // namespace cmd
}  // namespace vel::web
