/*
 * Forwards each operation of Engine to the Quillbase that the object really is, so clients can use
 * an open base without including the engine's own headers. Most methods are a plain cast and call;
 * Put and DelRows also adapt their arguments or result.
 */
#include "engine/base/engine.h"

#include "engine/base/quillbase.h"
#include "engine/base/write_batch.h"

namespace vel::engine {

namespace {

// The cast is unchecked and relies on every Engine being the base part of a Quillbase. Quillbase
// must declare each method called through it: otherwise the name would resolve to Engine's own
// method, which would call itself without end.
Quillbase& Q(Engine& e) { return static_cast<Quillbase&>(e); }
const Quillbase& Q(const Engine& e) { return static_cast<const Quillbase&>(e); }

}  // namespace

bool Engine::IsClose() const { return Q(*this).IsClose(); }
bool Engine::CloseFailed() const { return Q(*this).CloseFailed(); }
int64_t Engine::SeriesLen() const { return Q(*this).SeriesLen(); }
int64_t Engine::GetBlockSize() const { return Q(*this).GetBlockSize(); }
const ConvertT& Engine::Converter() const { return Q(*this).Converter(); }
std::optional<int64_t> Engine::NewestTime(int64_t id) { return Q(*this).NewestTime(id); }
Error Engine::SetIndexCache(bool use, int64_t slots) { return Q(*this).SetIndexCache(use, slots); }

Result<SeriesPtr> Engine::FindSeries(int64_t id) const { return Q(*this).FindSeries(id); }
SeriesPtr Engine::FindAnySeries(int64_t id) const { return Q(*this).FindAnySeries(id); }
SeriesPtr Engine::FindSeriesByName(std::string_view name) const { return Q(*this).FindSeriesByName(name); }
std::vector<SeriesPtr> Engine::AllSeries() const { return Q(*this).AllSeries(); }
bool Engine::FindSeriesNames(std::string_view lower, const std::atomic<bool>& ended,
                             const std::function<void(std::string_view)>& hit) const {
  return Q(*this).FindSeriesNames(lower, ended, hit);
}
std::pair<size_t, size_t> Engine::SeriesNamesRoom() const { return Q(*this).SeriesNamesRoom(); }
Error Engine::UpdateSeries(const SeriesT& s) { return Q(*this).UpdateSeries(s); }
Result<std::optional<TransitMap>> Engine::GetTransitValues(int64_t id) { return Q(*this).GetTransitValues(id); }
// The change is taken by value and moved on, so it is not copied a second time.
Error Engine::ChangeTransitValues(int64_t id, TransitChange change) {
  return Q(*this).ChangeTransitValues(id, std::move(change));
}
Error Engine::CreateSeries(const SeriesT& s) { return Q(*this).CreateSeries(s); }
Error Engine::DelSeries(int64_t id) { return Q(*this).DelSeries(id); }

Error Engine::Write(WriteBatch& b, const std::function<bool(const Error&)>& refused) {
  return Q(*this).Write(b, refused);
}

Error Engine::Put(int64_t id, int64_t t, std::span<const uint8_t> value, const Quality& q) {
  // One batch per thread, its lists kept, so a stream of rows allocates
  // nothing in it.
  thread_local WriteBatch one;
  // The thread's batch serves every engine it writes to, so it must be empty here; Write leaves it
  // so.
  one.Push(id, t, value, q);
  // Returning false makes Write hand back the row's error instead of passing over it.
  return Q(*this).Write(one, [](const Error&) { return false; });
}

Result<int64_t> Engine::DelRows(int64_t id, int64_t t1, int64_t t2) {
  DelRowsResult r = Q(*this).DelRows(id, t1, t2);
  // An error wins over the count, which is dropped even if some rows were already deleted.
  if (r.err) return r.err;
  return r.count;
}

Error Engine::Read(const ReadQuery& query, ReadResult& out, const Deadline& ctx) {
  return Q(*this).Read(query, out, ctx);
}

void Engine::RefreshRetentionSettings() { Q(*this).RefreshRetentionSettings(); }

}  // namespace vel::engine
