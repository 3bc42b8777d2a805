#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/json_writer.h"
#include "common/logger.h"
#include "engine/registry/bases.h"
#include "engine/base/engine.h"
#include "web/commands/handlers.h"
#include "web/commands/lower_text.h"
#include "web/commands/series_names.h"

namespace vel::web {
namespace {

// Bytes of one hit as AppendHit writes it, its comma included.
size_t HitBytes(int type, std::string_view name, std::string_view base, std::string_view slash) {
  return 31 + name.size() + base.size() + (type == 1 ? slash.size() + name.size() : 0);
}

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

// The hits of one base: its own name's, and those of its series.
struct BaseHits {
  std::string base;  // the name as a JSON string body
  bool hit = false;
  std::shared_ptr<const SeriesNames> names;
  std::vector<uint32_t> series;  // indexes into names
};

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
  // The hits are found and measured first, then written once, straight
  // into the reply's text: an answer of every name of a large table runs
  // to megabytes, which a growing text would copy and fault in again and
  // again.
  std::vector<BaseHits> found;
  size_t bytes = 2;
  std::string lower;
  for (const engine::BasePtr& b : c.svc.bases.GetList()) {
    if (canceled()) return {};
    const std::string name = b->Name();
    BaseHits& f = found.emplace_back();
    AppendJsonBody(f.base, name);
    lower.clear();
    AppendLower(lower, name);
    f.hit = lower.find(needle) != std::string::npos;
    if (f.hit) bytes += HitBytes(0, f.base, f.base, slash);
    const std::shared_ptr<engine::Engine> db = b->Db();
    if (!db || db->IsClose()) continue;
    // The names of a snapshot of the table: series added or removed
    // meanwhile do not disturb the walk.
    f.names = SeriesNames::Of(name, db, stop);
    if (!f.names) return {};
    const size_t n = f.names->size();
    for (size_t i = 0; i < n; ++i) {
      if (canceled()) return {};
      if (f.names->Lower(i).find(needle) == std::string_view::npos) continue;
      f.series.push_back(static_cast<uint32_t>(i));
      bytes += HitBytes(1, f.names->Json(i), f.base, slash);
    }
  }
  c.reply.PutDeferred("FindItems", bytes, [found = std::move(found), slash, bytes](JsonWriter& w) {
    w.RawJsonWith(bytes, [&](std::string& out) {
      out.push_back('[');
      bool first = true;
      for (const BaseHits& f : found) {
        if (f.hit) AppendHit(out, first, 0, f.base, f.base, slash);
        for (const uint32_t i : f.series) AppendHit(out, first, 1, f.names->Json(i), f.base, slash);
      }
      out.push_back(']');
    });
  });
  return {};
}

}  // namespace cmd
}  // namespace vel::web
