// The series table of Quillbase as its clients see it: the table's own
// operations (map_series.h), which guard themselves.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/quillbase.h"

namespace vel::engine {

SeriesPtr Quillbase::FindSeries(int64_t id) const { return series_.LoadSeries(id); }
SeriesPtr Quillbase::FindAnySeries(int64_t id) const { return series_.Load(id); }
SeriesPtr Quillbase::FindSeriesByName(std::string_view name) const { return series_.LoadByName(name); }
std::vector<SeriesPtr> Quillbase::AllSeries() const { return series_.GetAll(); }
Error Quillbase::UpdateSeries(const SeriesT& s) { return series_.Update(s); }

Result<std::optional<TransitMap>> Quillbase::GetTransitValues(int64_t id) { return series_.GetTransitValues(id); }
Result<std::string> Quillbase::GetTransitValue(int64_t id, std::string_view key) {
  return series_.GetTransitValue(id, key);
}
Error Quillbase::SetTransitValue(int64_t id, std::string_view key, std::string_view value) {
  return series_.SetTransitValue(id, key, value);
}
Error Quillbase::SetTransitValues(int64_t id, TransitMap values) {
  return series_.SetTransitValues(id, std::move(values));
}
Error Quillbase::RemoveTransitValue(int64_t id, std::string_view key) { return series_.RemoveTransitValue(id, key); }
Error Quillbase::RemoveTransitValues(int64_t id) { return series_.RemoveTransitValues(id); }

}  // namespace vel::engine
