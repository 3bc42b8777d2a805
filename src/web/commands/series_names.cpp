/*
 * Builds and keeps, per base name, the lower-cased and JSON-escaped names of an engine's series.
 * Of compares the engine and its change count with the kept entry; on a mismatch it builds a new
 * set outside the mutex and then stores it. Callers share ownership of a set, so replacing an
 * entry leaves theirs intact.
 */
#include "web/commands/series_names.h"

#include <map>
#include <mutex>
#include <utility>

#include "common/json_writer.h"
#include "engine/series/series.h"
#include "web/commands/lower_text.h"

namespace vel::web {

namespace {

struct Kept {
  // Weak, so that a kept entry does not hold an engine in memory.
  std::weak_ptr<engine::Engine> db;
  uint64_t changes = 0;
  std::shared_ptr<const SeriesNames> names;
};

std::mutex keptMu;
std::map<std::string, Kept, std::less<>> kept;  // by base name

}  // namespace

void AppendJsonBody(std::string& out, std::string_view s) {
  const size_t at = out.size();
  AppendJsonString(out, s);
  out.pop_back();
  out.erase(at, 1);
}

std::shared_ptr<const SeriesNames> SeriesNames::Of(const std::string& base,
                                                   const std::shared_ptr<engine::Engine>& db,
                                                   const std::function<bool()>& stop) {
  const uint64_t now = db->SeriesChanges();
  {
    std::lock_guard lk(keptMu);
    auto it = kept.find(base);
    if (it != kept.end() && it->second.changes == now && it->second.db.lock() == db) return it->second.names;
  }
  uint64_t changes = 0;
  // The count that comes with the list is the one stored, as the table may have changed since now
  // was read.
  const std::vector<engine::SeriesPtr> all = db->AllSeries(changes);
  auto made = std::make_shared<SeriesNames>();
  made->ends_.reserve(all.size());
  // Made at their size at once: a large table's texts run to megabytes.
  size_t bytes = 0;
  for (const engine::SeriesPtr& s : all) bytes += s->Name.size();
  made->lower_.reserve(bytes);
  made->json_.reserve(bytes + bytes / 8);
  for (const engine::SeriesPtr& s : all) {
    if (stop()) return nullptr;
    AppendLower(made->lower_, s->Name);
    AppendJsonBody(made->json_, s->Name);
    // Running ends, not lengths: "Ab" and "cde" give lower ends 2 and 5.
    made->ends_.push_back({made->lower_.size(), made->json_.size()});
  }
  std::shared_ptr<const SeriesNames> names = std::move(made);
  std::lock_guard lk(keptMu);
  Kept& k = kept[base];
  k.db = db;
  k.changes = changes;
  k.names = names;
  return names;
}

void SeriesNames::Prune() {
  std::lock_guard lk(keptMu);
  std::erase_if(kept, [](const auto& e) { return e.second.db.expired(); });
}

}  // namespace vel::web
