#pragma once
// The face of one open base's engine: the operations its clients (the
// protocols, tasks and tag groups) call on it, and all they need to know of
// it. A client gets it from the base's record (BaseT::Db, shared: it lives
// while a caller holds it) and writes rows through a write batch
// (write_batch.h) or Put, reads through a read query (read_query.h) and
// sees the series table through the operations below. The engine behind it
// (Quillbase, quillbase.h) is for the engine's own parts.
//
// Every operation is thread safe. Once the engine closes, the operations
// fail with BaseNotOpened (the accessors give what they last held); an
// operation in flight delays the close until it ends.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/deadline.h"
#include "common/error.h"
#include "engine/file/client_constants.h"  // ClassRows, ClassBlob, kMaxCacheSlots

namespace vel {
class ConvertT;
}

namespace vel::engine {

class Quillbase;
class SeriesT;
class WriteBatch;
struct ReadQuery;
struct ReadResult;
struct TransitChange;
using SeriesPtr = std::shared_ptr<const SeriesT>;
using TransitMap = std::map<std::string, std::string, std::less<>>;
using Quality = std::array<uint8_t, 4>;

// Holds nothing of its own: every Engine is the face of a Quillbase, which
// alone makes one, so its operations go straight to that engine, with no
// virtual call.
class Engine {
 public:
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // --- accessors ---
  // The block store is closed (also before its open finished).
  bool IsClose() const;
  // A close failed to write back: the engine holds acknowledged rows that
  // the next close writes.
  bool CloseFailed() const;
  // Normal series of the series table.
  int64_t SeriesLen() const;
  // Bytes per block.
  int64_t GetBlockSize() const;
  // The converter of the base's values (its byte order).
  const ConvertT& Converter() const;
  // The newest time series id's block index holds; nullopt when the series
  // has no block index.
  std::optional<int64_t> NewestTime(int64_t id);
  // Turns the index cache on or off and resizes it to slots (the record's
  // use_index_cache and index_cache_size, at most kMaxCacheSlots). The
  // resize's error.
  Error SetIndexCache(bool use, int64_t slots);

  // --- series ---
  // The normal series of that id; null when absent. SeriesInvalidId for a
  // reserved id: no client reaches the system's own series.
  Result<SeriesPtr> FindSeries(int64_t id) const;
  // The system series for SeriesInfoId, else the normal series; null when
  // absent.
  SeriesPtr FindAnySeries(int64_t id) const;
  // A normal series of that name; any one when several share it.
  SeriesPtr FindSeriesByName(std::string_view name) const;
  std::vector<SeriesPtr> AllSeries() const;
  // The name search over the normal series: hit(name) for each series whose
  // lower-cased name (LowerText, common/lower_case.h) holds `lower`, in
  // AllSeries' order, the name given as JSON string text without its quotes
  // (the JSON writer's escapes). The table's lock is held shared across the
  // walk, so hit must be brief and must not call into the engine. ended is
  // looked at before each series; once it is set the walk stops there and
  // gives false. A closed engine holds no series.
  bool FindSeriesNames(std::string_view lower, const std::atomic<bool>& ended,
                       const std::function<void(std::string_view)>& hit) const;
  // The series' count and the bytes of their names in FindSeriesNames'
  // form, added up: room for the hits of a search.
  std::pair<size_t, size_t> SeriesNamesRoom() const;
  // Replaces the record of series s.Id (map_series.h's contract).
  Error UpdateSeries(const SeriesT& s);
  // The series' transit values (nullopt when it has none); TransitValue
  // (series.h) picks one of them.
  Result<std::optional<TransitMap>> GetTransitValues(int64_t id);
  // Sets, replaces or removes transit values of series id as change says.
  Error ChangeTransitValues(int64_t id, TransitChange change);
  // Creates series s with its storage: registered, its record stored, its
  // first write block and block index made; every failure after the
  // registration takes it out again. Errors: SeriesInvalidId for a
  // reserved id (nothing changed); BaseNotOpened; IncorrectSeriesIdExist
  // for a known id (nothing changed); those of the first block.
  Error CreateSeries(const SeriesT& s);
  // Removes series id with every row of it. Errors: BaseNotOpened;
  // SeriesInvalidId for a reserved id (nothing changes);
  // IncorrectSeriesNotFound for a series the table does not hold; the
  // deletion's and the record's errors, with what was freed before them
  // gone for good.
  Error DelSeries(int64_t id);

  // --- row writes ---
  // Stores the pending run of b in order and empties b: the clients' way
  // to write rows. A refused row (a reserved id, or the error of storing
  // it alone) goes to refused(e): when that returns true the rows after it
  // are stored still, else Write returns e with every row before it stored
  // and none after. Errors of a row: BaseNotOpened; SeriesInvalidId for a
  // reserved id; "series id '<id>' not found" for a series the table does
  // not know without auto_add_series; DataClassMissMatch;
  // BaseBlockDataCorrupt; IncorrectParamValueType; the file's errors.
  Error Write(WriteBatch& b, const std::function<bool(const Error&)>& refused);
  // Stores one row as Write stores a batch of it alone, and returns its
  // error: value holds the 8 value bytes of a rows series (fewer are
  // zero-padded) or the whole value of a blob series. A row with the time
  // of an existing row replaces it. Allocates nothing in steady state.
  Error Put(int64_t id, int64_t t, std::span<const uint8_t> value, const Quality& q);

  // --- deletion ---
  // Deletes the rows (the values of a blob series) of series id whose times
  // lie in [t1, t2] and gives their count. Errors (how many went before it
  // is not told): BaseNotOpened; SeriesInvalidId for a reserved id;
  // DataRecNotFound for a series without rows or write block; DataTimeout
  // when the web time-out ends the search for the first block; read and
  // write errors; BaseBlockDataCorrupt for a damaged chain.
  Result<int64_t> DelRows(int64_t id, int64_t t1, int64_t t2);

  // --- reads ---
  // The read query names a read of rows, points or ends (reads.h holds
  // their contracts, ReadParams included) or an aggregate query, bounded
  // by the web time-out from now as by ctx; its result goes into out. A
  // read that meets a chain changed under it is made again. p.conv is the
  // decoder of the series' type (GetConverter of the base's converter),
  // null for the raw bytes. Errors of its own, nothing read:
  // SeriesInvalidId for a reserved id (the point's for FromPoint),
  // BaseNotOpened once the engine closes; IncorrectSeriesId for an
  // aggregate of a series the table does not hold.
  Error Read(const ReadQuery& query, ReadResult& out, const Deadline& ctx = {});

  // Row writes read the retention setting that series inherit (the base's,
  // else the configuration's) from a copy refreshed every second; a caller
  // that has just changed either may apply it at once.
  void RefreshRetentionSettings();

 private:
  friend class Quillbase;
  Engine() = default;
  ~Engine() = default;
};

}  // namespace vel::engine
