/*
 * Builds a list of series from a comma-separated text in one pass from left to right. Each piece
 * is sorted by its shape, tried in the order star, removal, range, single id, and edits a list of
 * pointers into the caller's vector. The order of the pieces matters, since a removal touches only
 * what earlier pieces added. The first bad piece ends the parse with an error, and records are
 * copied only once the list is complete.
 */
#include "server/jobs/series_list.h"

#include <algorithm>
#include <unordered_map>

#include "common/errors.h"
#include "server/groups/doc_fields.h"

namespace vel::server {
namespace {

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && Blank(s.back())) s.remove_suffix(1);
  return s;
}

bool AllDigits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), Digit); }

// ^[0-9]*\s*-\s*[0-9]*$, where \s is the regular-expression blank set.
bool RangePiece(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  size_t i = 0;
  while (i < s.size() && Digit(s[i])) ++i;
  while (i < s.size() && space(s[i])) ++i;
  if (i == s.size() || s[i] != '-') return false;
  ++i;
  while (i < s.size() && space(s[i])) ++i;
  while (i < s.size() && Digit(s[i])) ++i;
  return i == s.size();
}

}  // namespace

Result<std::vector<engine::SeriesT>> ParseSeriesList(std::string_view text,
                                                     const std::vector<engine::SeriesPtr>& all) {
  std::unordered_map<int64_t, const engine::SeriesT*> byId;
  byId.reserve(all.size());
  for (const engine::SeriesPtr& s : all)
    if (s) byId.emplace(s->Id, s.get());

  std::vector<const engine::SeriesT*> list;
  // An empty text still gives one empty piece, and so does a trailing comma; both end in
  // ParseDecimal's error.
  for (size_t from = 0;;) {
    const size_t comma = text.find(',', from);
    const std::string_view piece = text.substr(from, comma == std::string_view::npos ? text.npos : comma - from);
    const std::string_view t = Trim(piece);
    // Compared before trimming, so " * " goes on to the number branch and fails there.
    if (piece == "*") {
      for (const engine::SeriesPtr& s : all)
        if (s) list.push_back(s.get());
    } else if (t.size() > 1 && t[0] == '-' && AllDigits(t.substr(1))) {
      // Tried before the range shape, which "-12" would also match with an empty left part.
      Result<int64_t> id = ParseDecimal(t.substr(1));
      if (!id) return id.error();
      std::erase_if(list, [&](const engine::SeriesT* s) { return s->Id == *id; });
    } else if (RangePiece(piece)) {
      const size_t dash = piece.find('-');
      const std::string_view a = Trim(piece.substr(0, dash)), b = Trim(piece.substr(dash + 1));
      // RangePiece lets either side be empty, so "1-" and "-" come this far and are refused here.
      if (!AllDigits(a) || !AllDigits(b)) return errs::IncorrectSeriesList;
      Result<int64_t> lo = ParseDecimal(a), hi = ParseDecimal(b);
      if (!lo || !hi) return errs::IncorrectSeriesList;
      // "3-1" gives l = 1 and h = 3.
      const int64_t l = std::min(*lo, *hi), h = std::max(*lo, *hi);
      for (const engine::SeriesPtr& s : all)
        if (s && s->Id >= l && s->Id <= h) list.push_back(s.get());
    } else {
      Result<int64_t> id = ParseDecimal(t);
      if (!id) return Error::Wrap("series list", id.error());
      // An unknown id adds nothing: "2,9" without a series 9 gives just 2.
      if (auto it = byId.find(*id); it != byId.end()) list.push_back(it->second);
    }
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  if (list.empty()) return errs::IncorrectSeriesList;
  std::vector<engine::SeriesT> out;
  out.reserve(list.size());
  for (const engine::SeriesT* s : list) out.push_back(*s);
  return out;
}

}  // namespace vel::server
