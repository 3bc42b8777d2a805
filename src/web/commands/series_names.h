#pragma once
// The names of a base's series as the name search needs them, kept between
// searches: each lower-cased, side by side in one text, with its JSON string
// form ready for the reply. A tag picker searches at every key; lower-casing
// and escaping every name of a large table each time would cost far more
// than the search. The names are made again when the engine's series table
// changed since they were taken, so a search always sees the table as it
// is when the search starts.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/engine.h"

namespace vel::web {

class SeriesNames {
 public:
  // The names of db's series, taken again when the table changed since the
  // last call for db (or db is another engine than the last one of that
  // base name). stop() is asked before each name taken; when it says true
  // the result is null. Thread safe; the names given out never change.
  static std::shared_ptr<const SeriesNames> Of(const std::string& base,
                                               const std::shared_ptr<engine::Engine>& db,
                                               const std::function<bool()>& stop);
  // Forgets the names kept for engines that no longer exist.
  static void Prune();

  size_t size() const { return ends_.size(); }
  // The lower-cased name of series i.
  std::string_view Lower(size_t i) const {
    const size_t from = i == 0 ? 0 : ends_[i - 1].lower;
    return std::string_view(lower_).substr(from, ends_[i].lower - from);
  }
  // The name of series i as a JSON string without its quotes.
  std::string_view Json(size_t i) const {
    const size_t from = i == 0 ? 0 : ends_[i - 1].json;
    return std::string_view(json_).substr(from, ends_[i].json - from);
  }

 private:
  struct Ends {
    size_t lower, json;
  };
  std::string lower_, json_;
  std::vector<Ends> ends_;
};

// s as a JSON string without its quotes (the writer's escapes).
void AppendJsonBody(std::string& out, std::string_view s);

}  // namespace vel::web
