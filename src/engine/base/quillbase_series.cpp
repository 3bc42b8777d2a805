// The series table of Quillbase as its clients see it: the table's own
// operations (map_series.h), which guard themselves.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "engine/base/quillbase.h"
#include "engine/series/series.h"

namespace vel::engine {

// An id that is merely unknown gives an ok result holding null, so callers must test the pointer
// as well as the result.
Result<SeriesPtr> Quillbase::FindSeries(int64_t id) const {
  if (IsReservedId(id)) return errs::SeriesInvalidId;
  return series_.LoadSeries(id);
}
// Skips the reserved-id check of FindSeries, so the system's own series can be reached through it.
SeriesPtr Quillbase::FindAnySeries(int64_t id) const { return series_.Load(id); }
SeriesPtr Quillbase::FindSeriesByName(std::string_view name) const { return series_.LoadByName(name); }
std::vector<SeriesPtr> Quillbase::AllSeries() const { return series_.GetAll(); }
bool Quillbase::FindSeriesNames(std::string_view lower, const std::atomic<bool>& ended,
                                const std::function<void(std::string_view)>& hit) const {
  return series_.FindNames(lower, ended, hit);
}
std::pair<size_t, size_t> Quillbase::SeriesNamesRoom() const { return series_.FindRoom(); }
Error Quillbase::UpdateSeries(const SeriesT& s) { return series_.Update(s); }

// After a Clear the result is ok and holds nullopt, which is not an error.
Result<std::optional<TransitMap>> Quillbase::GetTransitValues(int64_t id) { return series_.GetTransitValues(id); }
// Removing an absent key succeeds, while setting one on an unknown series gives SeriesNotFound.
Error Quillbase::ChangeTransitValues(int64_t id, TransitChange change) {
  using Op = TransitChange::Op;
  switch (change.op) {
    case Op::Set:
      return series_.SetTransitValue(id, change.key, change.value);
    case Op::Remove:
      return series_.RemoveTransitValue(id, change.key);
    case Op::Replace:
      // Keys missing from the new map are lost: {k2: w} replaced by {a: 1} leaves only a.
      return series_.SetTransitValues(id, std::move(change.all));
    case Op::Clear:
      return series_.RemoveTransitValues(id);
  }
  // Reached only when op matches no case above, since each of them returns.
  return errs::IncorrectSeriesTransitValue;
}

}  // namespace vel::engine
