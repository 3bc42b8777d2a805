#pragma once
// Where the engine keeps the records of a base's series table: in the base
// itself, as the blob values of the system series, one per series at the
// time equal to its id. Records are written and deleted through the engine's
// internal entry points, which reach the system series (the ones clients use
// refuse it), and read through the engine's reads.

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "engine/series/map_series.h"

namespace vel::engine {

class Quillbase;

// The series table's storage of one engine; the engine must outlive the
// storage's use. Every call but the lock pair is an operation of the engine:
// once the engine closes it fails with BaseNotOpened.
class EngineSeriesStorage final : public SeriesStorage {
 public:
  explicit EngineSeriesStorage(Quillbase& q) : q_(q) {}

  int64_t Version() const override;
  Error UpdateVersion(int64_t version) override;
  void LockWrites() override;
  void UnlockWrites() override;
  // The system series' values of [from, to] as raw bytes, one page (a read
  // of the engine's range read: its errors, SeriesIndexNotFound for a base
  // without records).
  Error ReadRange(int64_t from, int64_t to, RecWitchCP& out) override;
  // Up to limit values onward from cp towards larger times.
  Error ReadFromCP(const RecordPointerT& cp, int64_t limit, RecWitchCP& out) override;
  // The value of time id (quality 0), replacing one of that time.
  Error WriteRecord(int64_t id, std::string_view value) override;
  // Deletes the value of time id (the deletion of the system series' rows
  // [id, id]) with its errors.
  Error DeleteRecord(int64_t id) override;
  // A new write block and block index for the series, under the block-file
  // lock.
  Error StartStorage(int64_t id) override;
  // The series' blocks, index and record removed (DelSeries of
  // delete_rows.h), under the block-file lock.
  Error DropSeries(int64_t id) override;

 private:
  Quillbase& q_;
};

}  // namespace vel::engine
