#include "engine/base/series_storage.h"

#include <span>

#include "common/errors.h"
#include "engine/base/quillbase.h"
#include "engine/chains/delete_rows.h"
#include "engine/file/info_block.h"

namespace vel::engine {

int64_t EngineSeriesStorage::Version() const { return q_.DB().Info().Version; }

Error EngineSeriesStorage::UpdateVersion(int64_t version) {
  FS* fs = q_.GetBlockList().File().fs();
  if (!fs) return errs::BaseNotOpened;
  if (Error e = engine::UpdateVersion(*fs, version)) return e;
  q_.DB().Info().Version = version;
  return {};
}

// Held across the calls of the series table, which the analysis cannot follow.
void EngineSeriesStorage::LockWrites() VEL_NO_THREAD_SAFETY_ANALYSIS { q_.LockWrites(); }

void EngineSeriesStorage::UnlockWrites() VEL_NO_THREAD_SAFETY_ANALYSIS { q_.UnlockWrites(); }

// ReadRange and ReadFromCP are in quillbase_reads.cpp: the table's own
// series is read behind the entry points that refuse it to every client.

Error EngineSeriesStorage::WriteRecord(int64_t id, std::string_view value) {
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(value.data()), value.size());
  return q_.AddBlobFromSeries(SeriesInfoId, id, bytes);
}

Error EngineSeriesStorage::DeleteRecord(int64_t id) {
  Quillbase::Op op(q_);
  if (!op) return errs::BaseNotOpened;
  Quillbase::WriteLock lk(q_);
  return DelRows(q_.blocks_, SeriesInfoId, id, id, Quillbase::SearchDeadline(), DelCaller::SeriesTable).err;
}

Error EngineSeriesStorage::StartStorage(int64_t id) {
  Quillbase::WriteLock lk(q_);
  Result<RowBlockPtr> b = q_.blocks_.AddNewBlockIndex(id, true);
  return b ? Error() : b.error();
}

// Also while the engine opens (a merge of the table), before the block
// store counts as open: the engine's DelSeries would refuse.
Error EngineSeriesStorage::DropSeries(int64_t id) {
  Quillbase::WriteLock lk(q_);
  return DelSeries(q_.blocks_, id, [this](int64_t i) { return q_.series_.Delete(i); });
}

}  // namespace vel::engine
