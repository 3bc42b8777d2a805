#pragma once
// The scan of a full repair (RepairBase, check_base.h): rebuilds from the
// block headers alone what an unclean stop or a damaged file can leave wrong.
// It runs over the run's RepairFiles with the base closed and busy:
//
//   start   an empty block file gets the info block of a new base; a ragged
//           end is cut back to whole blocks; ".dmi" is rebuilt from scratch.
//   pass 1  every block in file order (progress 0..49 %): freed blocks and
//           allocated blocks that never took a row go to the freed-block
//           list; rows blocks whose count or bounds do not match their rows
//           are corrected; every other block is summarised per series.
//   pass 2  per series (progress 50..100 %): blocks in time order; broken
//           blob values are freed and their neighbours joined; rows blocks
//           that start with or end within the block before them are freed;
//           the chain is relinked in that order; the block index is rebuilt;
//           series without a definition get a placeholder in ".srd".
//   finish  ".srd" rewritten when needed, the info block's link to the system
//           series' first block set, ".bmi" written.
//
// A blob chain keeps its empty write block when its newest value links to
// it, so the next append after the repair never lands on that value.
//
// Memory: one 49-byte summary per live block plus what is kept per series;
// the block file is read in large sequential pieces.

#include <cstdint>

#include "common/error.h"

namespace vel::engine {

class Repair;

// One block as pass 1 records it (packed: 49 bytes).
struct [[gnu::packed]] SmallBlockInfoT {
  int64_t BlockOffset;
  int64_t Offset;  // rows in use, or a blob chunk's stored length * 2^32 + chunk number
  int64_t Min;
  int64_t Max;
  int64_t NextBlock;
  int64_t PreviewBlock;  // the previous block of the chain
  uint8_t Class;
};
static_assert(sizeof(SmallBlockInfoT) == 49);

// Bytes of the block file read per call in pass 1 (whole blocks, at least one).
inline constexpr int64_t kScanReadBytes = int64_t{4} << 20;

// The full scan of r (r.typ FullScan), its counts and events in r. Errors end
// the scan at once and leave what was written (truncation, freed marks,
// corrected headers, the new ".dmi"); the index is then not saved.
// Errors: BaseInstanceNotFound; the block file's; the info block's;
// BaseUnknownFormat (the record's data_size differs from the info block's
// rows per block); InvalidBaseSize (a ragged end that would leave no data
// block); the freed-block list's (logged); a header write that relinks blob
// values; the index save's.
Error fullScan(Repair& r);

}  // namespace vel::engine
