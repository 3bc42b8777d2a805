#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/json_writer.h"
#include "common/logger.h"
#include "engine/registry/bases.h"
#include "engine/base/engine.h"
#include "web/commands/handlers.h"
#include "web/commands/lower_text.h"

namespace vel::web {
namespace {

// A hit: {"type": 0 a base, 1 a series, "name", "path"}, the name and the
// path as JSON string text (a series' path: the base's, the separator's and
// the name's texts side by side, as the whole path's).
constexpr std::string_view kHead = ",{\"type\":1,\"name\":\"", kPath = "\",\"path\":\"", kEnd = "\"}";

// Bytes of one series' hit, its comma included, without its name (twice)
// and its base's text.
constexpr size_t kHitBytes = kHead.size() + kPath.size() + kEnd.size();

// The hits as the JSON list's text, written after the reply's head in the
// buffer that becomes the reply's text (no copy of megabytes of hits). Its
// room is reserved up front, so appending the pieces of a hit only checks
// it, and nothing is zeroed.
class Hits {
 public:
  explicit Hits(std::string head) : out_(std::move(head)) { out_.push_back('['); }
  ~Hits() { GiveReplyBuffer(std::move(out_)); }
  Hits(const Hits&) = delete;
  Hits& operator=(const Hits&) = delete;

  void Base(std::string_view base) {
    out_.append(first_ ? "{\"type\":0,\"name\":\"" : ",{\"type\":0,\"name\":\"");
    out_.append(base).append(kPath).append(base).append(kEnd);
    first_ = false;
  }
  // middle: kPath, the base's text and the separator's.
  void Series(std::string_view name, std::string_view middle) {
    out_.append(kHead.substr(first_ ? 1 : 0)).append(name).append(middle).append(name).append(kEnd);
    first_ = false;
  }
  // The whole text, the list closed.
  std::string Take() {
    out_.push_back(']');
    return std::move(out_);
  }

 private:
  std::string out_;
  bool first_ = true;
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
    VLOG_DEBUG("FindItems canceled");
    return Outcome{};
  };
  std::string slash;
  AppendJsonText(slash, "/");

  struct Base {
    std::string name, json;  // the name, and as JSON string text
    std::string middle;      // of its series' hits (Hits::Series)
    std::shared_ptr<engine::Engine> db;  // null when closed
  };
  std::vector<Base> bases;
  // Room for every name as a hit: an answer of every name of a large table
  // runs to megabytes, which a growing text would copy and fault in again
  // and again.
  size_t room = 2;
  for (const engine::BasePtr& b : c.svc.bases.GetList()) {
    std::string name = b->Name();
    Base& f = bases.emplace_back(Base{std::move(name), {}, {}, b->Db()});
    AppendJsonText(f.json, f.name);
    room += kHitBytes + 2 * f.json.size();
    if (!f.db || f.db->IsClose()) {
      f.db.reset();
      continue;
    }
    const auto [count, nameBytes] = f.db->SeriesNamesRoom();
    f.middle.append(kPath).append(f.json).append(slash);
    room += count * (kHitBytes + f.json.size() + slash.size()) + 2 * nameBytes;
  }

  Hits hits(c.reply.WholeHead("FindItems", room));
  std::string lower;
  for (const Base& f : bases) {
    if (ended->load(std::memory_order_relaxed)) return canceled();
    lower.clear();
    AppendLower(lower, f.name);
    if (lower.find(needle) != std::string::npos) hits.Base(f.json);
    if (!f.db) continue;
    const bool walked = f.db->FindSeriesNames(
        needle, *ended, [&](std::string_view name) { hits.Series(name, f.middle); });
    if (!walked) return canceled();
  }
  c.reply.PutWhole("FindItems", hits.Take());
  return {};
}

}  // namespace cmd
}  // namespace vel::web
