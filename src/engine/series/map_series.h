#pragma once
// The series table of one open base. Its records live in the base itself, as
// the rows of the system series (one blob value per series at the time equal
// to its id, see series.h for the bytes); MapSeries keeps them in memory, by
// id and by name, and writes every change through. Bases of format version 1
// kept the table in "<stem>.srd" (srd.h): the open converts them, and merges
// a ".srd" that a full repair left beside a newer base.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "engine/blocks/engine_deps.h"
#include "engine/series/rec.h"
#include "engine/series/record_pointer.h"
#include "engine/series/series.h"

namespace vel::engine {

class MapIndexBlockT;

// Where the table's records are kept: the system series of the base, reached
// through the engine's internal entry points (never the ones clients use).
// The engine implements it over its block store; every call may come from
// any thread that uses the table.
class SeriesStorage {
 public:
  virtual ~SeriesStorage() = default;

  // The base's format version as its info block gives it.
  virtual int64_t Version() const = 0;
  // Raises the info block's format version.
  virtual Error UpdateVersion(int64_t version) = 0;

  // The base's block-file lock, taken by every write of the table (and held
  // across the read-modify-write of transit values) before the table's own
  // locks, so that table writes are serialised with row writes. Must be
  // re-entrant for one thread: a row write calls Store with it held.
  virtual void LockWrites() = 0;
  virtual void UnlockWrites() = 0;

  // The system series' rows of times [from, to] (GetRange, no converter, no
  // thinning) into out, and the read's error: SeriesIndexNotFound when the
  // system series has no index; with DataNextDataIndex out keeps the rows
  // read before it.
  virtual Error ReadRange(int64_t from, int64_t to, RecWitchCP& out) = 0;
  // Up to limit rows from cp towards larger times (GetRangeFromCP), as
  // ReadRange.
  virtual Error ReadFromCP(const RecordPointerT& cp, int64_t limit, RecWitchCP& out) = 0;

  // Stores value as the row of time id (quality 0), replacing a row of that
  // time (AddBlobFromSeries).
  virtual Error WriteRecord(int64_t id, std::string_view value) = 0;
  // Deletes the rows of time id (DelRows over [id, id]).
  virtual Error DeleteRecord(int64_t id) = 0;
  // Starts storage for a series without a block index (AddNewBlockIndex,
  // index updated). Called without the table's locks.
  virtual Error StartStorage(int64_t id) = 0;
  // Removes a series whose storage did not start: whatever storage it got
  // and its record (the engine's series removal). Called without the
  // table's locks.
  virtual Error DropSeries(int64_t id) = 0;
};

using SeriesPtr = std::shared_ptr<const SeriesT>;

// Thread safe. Registered records are immutable and shared: Load hands out
// the record itself, valid for as long as the caller keeps it. A change is
// made on a copy and handed to Update, which registers a new record and
// points the series' block index at it, so readers that follow the index's
// link (retention) see the new settings. Replaced and dropped records are
// kept until the table is destroyed, because block indexes link them by
// plain pointer. Registered records hold no transit values: those live only
// in the stored records.
//
// Each normal series is registered with its name as the name search takes
// it (lower-cased and as JSON text), made when the series is registered, so
// a search scans the table without lower-casing, escaping or copying
// anything.
//
// Locks, in order: the storage's write lock, `mod` (serialises the writes),
// the map lock (held for map operations, and across the name search's walk;
// nothing of the table is called under it).
class MapSeries final : public SeriesSource {
 public:
  // The storage must outlive the table.
  explicit MapSeries(SeriesStorage& storage);
  MapSeries(const MapSeries&) = delete;
  MapSeries& operator=(const MapSeries&) = delete;

  // Loads the table of the base whose files start with path (folder + "/"
  // + name), by the storage's format version:
  //  - 2 or 3: registers the system series and every decodable stored record
  //    (records that do not decode are skipped), reading the system series
  //    in pages of 10 000 rows; then merges a leftover "<path>.srd": each
  //    live record of an id the table does not know is added, and storage is
  //    started for it unless it has a block index already; then the file is
  //    deleted. A base without stored records still merges.
  //  - 1: the records of "<path>.srd" (created when missing) are the table:
  //    live ones are registered and linked to their block indexes, written
  //    through in ascending id order, the version is raised to 3 and the
  //    file is deleted (close and delete failures are logged).
  // Records from ".srd" get their lifetime parsed from its text (0 when it
  // does not parse).
  // Errors: the reads' and writes' errors; for ".srd": MapSeriesDataBroken
  // (a version-1 file's length with its top bit set; a merge just ends
  // there), IncorrectSeriesFormat (a payload too short), ErrEOF (a record
  // running past the end of the file), the errors of Add and StartStorage in
  // a merge (also logged) and OS errors; the file is kept on every error.
  // index must outlive the table.
  Error Open(const std::string& path, MapIndexBlockT& index) override;
  // Drops the normal series; the table counts as closed. The system series
  // stays loadable.
  Error Close();
  bool Closed() const;

  // The system series for SeriesInfoId, else the normal series; null when
  // absent.
  SeriesPtr Load(int64_t id) const;
  SeriesPtr LoadSeries(int64_t id) const;
  SeriesPtr LoadSysSeries(int64_t id) const;
  // A normal series of that name (byte for byte); any one when several
  // share it.
  SeriesPtr LoadByName(std::string_view name) const;
  // Register a copy of s (without transit values) in place of the record of
  // its id; nothing happens on a closed table.
  void SetSeries(const SeriesT& s);
  void SetSysSeries(const SeriesT& s);
  void DelSeries(int64_t id);
  // Registers a copy of s (in the system slot for SeriesInfoId) unless its
  // id is registered; true when it did.
  bool CheckOrAdd(const SeriesT& s);
  // Normal series not marked deleted.
  int64_t Len() const;
  // Snapshots; GetAll in no fixed order.
  std::vector<SeriesPtr> GetAll() const;
  std::vector<SeriesPtr> GetSystemAll() const;

  // The name search: hit(name) for each normal series whose lower-cased name
  // (LowerText, common/lower_case.h) holds `lower`, in GetAll's order, the
  // name given as JSON string text without its quotes (the JSON writer's
  // escapes). The walk holds the map lock shared, as a snapshot would, so a
  // series added or removed meanwhile waits for it: hit must be brief and
  // must not call into the table. ended is looked at before each series;
  // once it is set the walk stops there and gives false.
  bool FindNames(std::string_view lower, const std::atomic<bool>& ended,
                 const std::function<void(std::string_view)>& hit) const;
  // The normal series' count and the bytes of their names in FindNames'
  // form, added up: room for the hits of a search.
  std::pair<size_t, size_t> FindRoom() const;

  // Adds a series: its class is set from its type, a copy is registered and
  // the record (with the transit values s carries) written through. Errors:
  // BaseNotOpened (closed), IncorrectNewSeriesId (SeriesInfoId),
  // IncorrectSeriesIdExist (a registered id), IncorrectNewSeriesType; with
  // these nothing changes. A write error is returned and leaves the series
  // registered. The caller then starts its storage (Create does both).
  Error Add(const SeriesT& s);
  // A new series with its storage: registered as by Add, its storage
  // started (StartStorage) unless the series has a block index already (a
  // repair's placeholder: its blocks survived, and the index is linked to
  // the new record), then its record written. The chain is in ".bmi" before
  // the record is written, so a kill never leaves a recorded series without
  // its index (the next open frees the empty block of a chain without a
  // record). Every failure after the registration takes the series out
  // again: unregistered, or dropped whole once its storage started
  // (DropSeries, whose own failure is logged). Errors: those of Add and
  // StartStorage. Called without the table's locks.
  Error Create(const SeriesT& s);
  // Replaces the properties of a registered normal series; its stored
  // transit values are kept. Errors: BaseNotOpened, IncorrectSeriesIdExist
  // (not registered, the system series included), IncorrectNewSeriesType (a
  // refused type, or one of another class); a read error of the stored
  // record other than SeriesNotFound or an undecodable record, and a write
  // error: with all of these the table and the stored record stay as they
  // were.
  Error Update(const SeriesT& s);
  // The automatic addition of a series met in a block of class cls: when the
  // id is not registered, a series named by the id in decimal, of type SANY,
  // inheriting its retention, is registered and written through; a known id
  // (the system series' always) returns at once without a lock, so the block
  // store may call it from inside a table write. Errors: BaseNotOpened; a
  // write error (the series stays registered).
  Error Store(int64_t id, uint8_t cls);
  // Deletes the stored record, then unregisters the series. Errors:
  // IncorrectSeriesNotFound (not a registered normal series); the delete's
  // error, which leaves the series registered.
  Error Delete(int64_t id);

  // Transit values, kept in the stored record only. Reads take no lock;
  // changes hold the write locks from reading the record to writing it back,
  // through the checks of Update, and leave the registered record alone.
  // Errors: SeriesNotFound (no stored record of that id), the record's
  // decode error, read and write errors, the errors of Update's checks.
  // Absent transit values come back as nullopt; an empty set as an empty map.
  Result<std::optional<TransitMap>> GetTransitValues(int64_t id);
  // IncorrectSeriesTransitValueKey for a key the record lacks.
  Result<std::string> GetTransitValue(int64_t id, std::string_view key);
  Error SetTransitValue(int64_t id, std::string_view key, std::string_view value);
  Error SetTransitValues(int64_t id, TransitMap values);
  // A key the record lacks changes nothing and succeeds.
  Error RemoveTransitValue(int64_t id, std::string_view key);
  // Leaves the record without transit values.
  Error RemoveTransitValues(int64_t id);

  // --- the block store's view (SeriesSource) ---
  bool Known(int64_t id) const override;
  uint8_t ClassOf(int64_t id) const override;
  SeriesT* Series(int64_t id) override;
  std::vector<int64_t> Ids() const override;

 private:
  using Owned = std::shared_ptr<SeriesT>;
  class WriteGuard;
  // A copy of s to register, with its name as the name search takes it:
  // the lower-cased name (LowerText) and then its JSON string text, side by
  // side. Made before the map lock is taken.
  struct Named {
    Owned s;
    std::string forms;
    size_t lower = 0;  // bytes of the lower-cased name
  };
  static Named named(const SeriesT& s);
  // A registered normal series; its name's forms live in names_.
  struct Entry {
    Owned s;
    char* forms = nullptr;
    size_t lower = 0, json = 0;
    std::string_view Lower() const { return {forms, lower}; }
    std::string_view Json() const { return {forms + lower, json}; }
  };

  // Add's checks and registration, under the write guard: the record's
  // bytes, to be written through.
  Result<std::string> registerNew(const SeriesT& s);
  Error openCurrent(const std::string& path);
  Error openV1(const std::string& path);
  Error mergeSrd(const std::string& path);
  // Starts the storage of each recorded series that has no block index.
  Error startBare();
  // Registers the decodable records of a page, from row `from` on.
  void takePage(const RecWitchCP& page, size_t from);

  // The stored record of id. undecodable is set when a row was found but its
  // value is not a record.
  Result<SeriesT> readSeries(int64_t id, bool* undecodable = nullptr);
  // Update's checks: the registered record that s may replace.
  Result<Owned> checkUpdate(const SeriesT& s) const;
  Error writeRecord(const SeriesT& s);
  template <class F>
  Error changeTransit(int64_t id, F&& change);

  // Under the map lock held exclusively.
  void putLocked(Named n);
  void freeForms(const Entry& e);
  void dropLocked(int64_t id);
  Owned findLocked(int64_t id) const;

  SeriesStorage& storage_;
  MapIndexBlockT* index_ = nullptr;

  std::mutex mod_;
  mutable std::shared_mutex mx_;
  std::unordered_map<int64_t, Owned> sys_;
  // The normal series' entries and their names' forms, each taken from one
  // pool: a name search walks the whole table, and entries scattered among
  // the other memory of their series' creations would make each of its
  // steps a cache miss. Under the map lock like the table.
  std::pmr::unsynchronized_pool_resource names_;
  std::pmr::unordered_map<int64_t, Entry> series_{&names_};
  // Views into the registered records' names.
  std::unordered_multimap<std::string_view, int64_t> byName_;
  std::vector<Owned> retired_;
  int64_t live_ = 0;
  size_t nameBytes_ = 0;  // of the entries' json forms
  bool closed_ = false;
};

}  // namespace vel::engine
