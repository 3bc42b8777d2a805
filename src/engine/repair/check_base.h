#pragma once
// Whole-base checks of a closed base: the quick check (CheckBase), which the
// engine's open runs on a base left open by an unclean stop, and the full
// repair (RepairBase), which rebuilds a damaged base from its block headers
// (full_scan.h). A run works on private handles of the base's files (block
// file, ".bmi", ".dmi", ".srd"), never through an open engine: status bit 3
// (busy) is set for the run, so Connect refuses the base meanwhile, and the
// process-wide RepairState admits one run per base name and file stem.
// Progress and outcome reach every event observer at once (repair-status
// events, type 15) and the log.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/error.h"
#include "engine/base/base.h"
#include "engine/base/quillbase.h"
#include "engine/blocks/block_index.h"
#include "engine/blocks/block_search.h"
#include "engine/blocks/delete_block.h"
#include "engine/file/fs.h"
#include "engine/file/info_block.h"
#include "engine/file/journal_fs.h"
#include "engine/series/series.h"

namespace vel {
class EventSystemT;
}

namespace vel::engine {

class BasesT;

// Kinds of scan.
inline constexpr int FastScan = 0;
inline constexpr int FullScan = 1;

// A second run for the same base name and file stem.
inline constexpr Sentinel ErrRepairStarted{"repair already started"};
// A header write at offset 0, where the info block lives.
inline constexpr Sentinel ErrBlockOffsetZero{"block offset is zero"};

// Settings of a run that the record does not carry; the defaults serve the
// server.
struct RepairOptions {
  // Receives the repair-status events; null: the record's hub (its
  // registry's), none when it has none.
  EventSystemT* hub = nullptr;
  // The registry holding the record: its idle hold of the base ends before
  // the repair (BasesT::EndIdleUse); null: no registry holds one. Must
  // outlive the run.
  BasesT* registry = nullptr;
  // Opens the block file (tests put a failing file system here); empty:
  // BaseInterface::OpenFile.
  std::function<Result<std::shared_ptr<FS>>(BaseInterface&)> openFs;
};

// The 50 header bytes at p as the layout fixes them, whatever they hold, for
// the block at off; and back.
BlockHeaderView DecodeHeader(const uint8_t* p, int64_t off);
void EncodeHeader(const BlockHeaderView& h, uint8_t* p);

// The base's files as one run holds them: the block file, the block index
// map over ".bmi" and the freed-block list over ".dmi" (opened by the full
// scan, and by the quick check for the blocks it frees). Headers are read and written straight through the block file:
// nothing else touches the files while the busy bit is set. Not thread safe;
// one run uses it from one thread.
class RepairFiles {
 public:
  // stem: the cleaned folder, "/", the base name. dataSize: rows per block,
  // 1..kMaxDataSize.
  RepairFiles(std::string stem, int64_t dataSize);
  // Drops what is still open as Abandon does.
  ~RepairFiles();
  RepairFiles(const RepairFiles&) = delete;
  RepairFiles& operator=(const RepairFiles&) = delete;

  // Opens the block file through open (or OpenFile), plays its journal
  // back (a damaged one as onDamage says) and makes sure ".bmi" exists,
  // creating it empty; whether it was missing or empty is kept for the
  // quick check. The open's errors as they are.
  Error Open(BaseInterface bi, const RepairOptions& opt, JournalDamage onDamage = JournalDamage::Refuse);

  const std::string& Stem() const { return stem_; }
  int64_t DataSize() const { return dataSize_; }
  int64_t BlockSize() const { return blockSize_; }
  // ".bmi" held no index when the run began (missing or 0 bytes).
  bool IndexFileWasEmpty() const { return indexWasEmpty_; }
  // What the play-back of the block file's journal at Open cut.
  const JournalCut& JournalCutAtOpen() const { return journalCut_; }
  FS& File() { return *fs_; }
  MapIndexBlockT& Index() { return *index_; }
  DeleteBlockT& Freed() { return freed_; }
  // Loads ".bmi" into a fresh index map; the map is left empty (still bound
  // to no file) on failure.
  Error LoadIndex();
  // Replaces the index map by an empty one bound to ".bmi", whose next save
  // rewrites the file. A ".bmi" that does not load is cut to 0 bytes first:
  // it is rebuilt anyway. Counts of the indexes the file held go to
  // `counts` (id -> Count) when given.
  Error ResetIndex(std::unordered_map<int64_t, int64_t>* counts);

  // The header of the block at off, decoded as the layout fixes it, whatever
  // its fields hold. ErrInvalidOffset (blocks.h) for an offset below one
  // block or not a multiple of it; the read's error.
  Result<BlockHeaderView> ReadHeader(int64_t off);
  // Writes the 50 header bytes of h at h.BlockOffset (Id given). Errors:
  // ErrBlockOffsetZero; the write's error, logged at ERROR level.
  Error WriteHeader(const BlockHeaderView& h);
  // 8 bytes big-endian at off + pos (a link or Max of a header).
  Error Patch(int64_t off, int64_t pos, int64_t value);
  // Both links of the header at off in one write.
  Error PatchLinks(int64_t off, int64_t prev, int64_t next);

  // The close of a passed run: saves the block index when changed, closes
  // ".bmi", the block file and the freed-block list (which rewrites ".dmi")
  // and removes the open marker "<stem>.lock". Failures are logged; the
  // marker stays when the index or the freed list could not be written.
  void Close();
  // The end of a failed run: the index map and the freed-block list are
  // dropped unwritten, the files are closed, the marker stays.
  void Abandon();

 private:
  std::string stem_;
  int64_t dataSize_;
  int64_t blockSize_;
  std::shared_ptr<FS> fs_;
  std::unique_ptr<MapIndexBlockT> index_;
  DeleteBlockT freed_;
  JournalCut journalCut_;
  bool indexWasEmpty_ = false;
  bool done_ = false;
};

// The state of one run.
class Repair {
 public:
  // base must outlive the run; files are open.
  Repair(int typ, BaseT& base, RepairFiles& files, const RepairOptions& opt);
  Repair(const Repair&) = delete;
  Repair& operator=(const Repair&) = delete;

  // Registers the run in RepairState (ErrRepairStarted, no event, when one
  // runs for the same name and stem), runs the scan typ names (any other
  // kind does nothing), sends the final repair-status event with the
  // scan's error, and unregisters. Returns the scan's error.
  Error Scan();
  // One repair-status event to every observer at once: p = {"base",
  // "path" (the stem), "errors", "repairs", "state"}; code -1 and desc the
  // error's text with an error, else 0 and "".
  void SendEvent(const Error& e = {});

  // The quick check's scan: the info block and the file size checked, the
  // index loaded, each series' chain followed forward from the last block its
  // index knows (the index's bounds, counts and sub-indexes extended) and its
  // first block found again, every walk bounded by the blocks in the file;
  // then ".bmi" written. No block header changes. Errors as CheckBase's.
  Error fastScan();

  InfoBlockT infoBlock;  // as the full scan read it
  BaseT* baseInstance;
  std::string base;  // the base name
  std::string path;  // the file stem
  int typ;
  int64_t errCount = 0;
  int64_t repairCount = 0;
  int64_t offset = 0;
  int64_t fileCap = 0;
  int64_t state = 0;  // percent, -1 once a full scan has ended
  RepairFiles& files;

 private:
  // Quick check of one series' index (fields f of series id), bounded by
  // `bound` steps per walk.
  Error extendForward(int64_t id, BlockIndexFields& f, int64_t bound, bool& skip);
  Error checkHead(int64_t id, BlockIndexFields& f, int64_t bound);
  // The chain of series id as the index f now names it, walked whole from
  // its first block as reads walk it: every block the series' own, live,
  // in the file, its rows whole and in time order across the chain, blob
  // values whole in their chunks, every sub-index a run of it; the index
  // then takes the chain's block and row counts. A power loss keeps any part of the
  // writes since the last sync (a removal, a deletion, a split, each torn
  // at a sector), so damage can lie anywhere in a chain: BaseCorrupted,
  // for the full repair.
  Error walkChain(int64_t id, BlockIndexFields& f, int64_t bound);
  // Rows (values) of the block h the index ended on with times after
  // savedMax, the index's end when it was saved: the rows it gained since.
  // BaseCorrupted for rows out of time order or beside the header's span.
  Result<int64_t> rowsAfter(const BlockHeaderView& h, int64_t savedMax);
  // Damage the walk met in the block at off: counted, logged, BaseCorrupted.
  Error outOfOrder(int64_t id, int64_t off, const char* what);
  // A walk from block off of series id that never ends: counted and logged.
  Error loops(int64_t id, int64_t off);
  // An index whose only block, at off, holds no row: when that block is not
  // the series' (never written), the index is made empty and true returned;
  // the block goes back to the freed list at the end when nobody holds it.
  Result<bool> dropUnwritten(int64_t id, BlockIndexFields& f, int64_t off);
  // The blob value whose chunk 1 is h, when a kill cut its append short: a
  // later chunk is missing and nothing follows but blocks of the append
  // (its chunks, empty blocks). Its chunk 1 becomes the chain's empty end
  // block and those blocks are freed once the check passed; h is then the
  // empty block. False, changing nothing, for a whole value or any other
  // shape.
  Result<bool> dropTornValue(int64_t id, BlockHeaderView& h, int64_t bound);
  // Frees what no chain holds: the blocks dropUnwritten gave up, of the
  // candidates (lostCandidates) those never written or written but linked
  // by no block, and every live block of a series whose chain was walked
  // whole that is not in it.
  Error freeLost();
  // The blocks freeLost looks at: those the freed list handed out since it
  // was last written whole, those it lists, and the file's newest. Opens
  // the freed list.
  Result<std::vector<int64_t>> lostCandidates();
  // BaseCorrupted when a live block links to one of those never written
  // (or still freed): a power loss kept the link but not the block.
  Error unwrittenLinked();
  // Calls fn with each block's offset and header bytes below whole_, in
  // large reads; fn's error ends the walk. A read error is BaseCorrupted.
  Error eachHeader(const std::function<Error(int64_t off, const uint8_t* header)>& fn);
  // The block h is its chain's: the block its back link names reaches it
  // within a few forward links, or it is its index's first block. What
  // cannot be told (read errors, a block of another series or freed on the
  // way) counts as linked.
  Result<bool> linked(const BlockHeaderView& h);
  // Newest blocks of the file the check looks at for a block linked by
  // nobody.
  static constexpr int64_t kNewestBlocks = 8;

  std::vector<uint8_t> rowBuf_;
  std::vector<uint8_t> blockBuf_;
  int64_t whole_ = 0;  // bytes of the block file in whole blocks
  // Links (block, field) to the block after the whole ones, which is cut or
  // missing: set to -1 once the check passed.
  std::vector<std::pair<int64_t, int64_t>> cutLinks_;
  // Blocks whose back link names another block than the one before them in
  // their chain (block, the one before): set once the check passed.
  std::vector<std::pair<int64_t, int64_t>> backLinks_;
  std::vector<int64_t> toFree_;  // blocks of no chain, freed once the check passed
  // The blocks freeLost looks at and the series whose chain walkChain
  // walked; per block of the file, whether a walked chain holds it.
  std::set<int64_t> candidates_, walked_;
  std::unordered_set<int64_t> indexed_;  // every series the saved index knows
  // A live block of a series the index does not know outlived its chain:
  // the index is saved with a chain before any of its blocks is written.
  bool forgotten(int64_t id) const { return !IsReservedId(id) && !indexed_.contains(id); }
  std::vector<bool> onChain_;
  // Headers written once the check passed (torn values' chunks 1 emptied,
  // the blocks after them freed), and the blocks so freed.
  std::vector<BlockHeaderView> rewrite_;
  std::set<int64_t> tornFreed_;

  EventSystemT* hub_;
};

// Process-wide registry of the running scans, keyed by the base name
// followed directly by the file stem. Thread safe; its lock is held only
// while the set is read or changed.
class RepairStateT {
 public:
  // False, changing nothing, when a run holds key already.
  bool Enter(const std::string& key);
  void Leave(const std::string& key);
  bool Running(const std::string& key) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> proc_;
};
RepairStateT& RepairState();

// The quick check of a closed base whose open marker was found, run by the
// engine's open under the registry's and the base's locks (it takes neither).
// Follows each series' chain from the last block its index knows, extends
// the index and re-finds each chain's first block; writes ".bmi" and removes
// the marker on success. A last block cut short (a kill during its append)
// is dropped on success with a WARNING, counted as an error found and
// repaired, and the links into it end their chains. The record's empty
// fs_type becomes "fs_mp", its
// path is made absolute as the engine's open makes it, its data_size 0
// becomes 200. Errors (each logged): BaseIdBusy (bit 3 set); the size
// syntax's error for db_size; BaseInvalidPath (folder missing, stem failing
// the path rule, first block-file part missing); BaseIncorrectSize (a
// data_size beyond kMaxDataSize); the block file's or
// ".bmi"'s open error; ErrRepairStarted; the scan's: BaseInstanceNotFound,
// the info block's (BaseCorrupted for a short file, BaseUnknownFormat, also
// for rows per block other than the record's),
// BaseOldFormat (version below 3: repaired only), BaseCorrupted (a file
// without a whole data block; a chain that leaves its series, meets
// a freed block or loops, joined with a read error where one occurred; a
// first block another series holds; rows out of time order in a block it
// walks, or a block that starts before the one before it ends),
// a load error of ".bmi" joined with BaseIndexCorrupted (also for a missing
// or empty ".bmi" beside data blocks: the index is lost), the index save's.
// After a failure the base's files are as they were and the marker stays.
Error CheckBase(BaseT& b, const RepairOptions& opt = {});

// The full repair of a closed base, in the caller's thread: holds the base
// lock for the whole run, rebuilds chains, block index, freed-block list and
// missing series definitions from the block headers (full_scan.h), clears
// bit 2 (damaged) without an event and removes the open marker on success.
// Refused (logged, nothing touched) when bit 3 is set or the base is open
// (it has an engine, or bit 0 is set). An empty db_size becomes DefaultDbSize() in
// the record. The outcome is logged and sent as events; it is also
// returned: no error on success, else the refusal's (BaseIdBusy,
// BaseInUsed for an open base) or the run's error as CheckBase gives them.
Error RepairBase(BaseT& b, const RepairOptions& opt = {});

// RepairBase(*b, opt) with its refusal taken at once in the caller's thread
// (BaseIdBusy, BaseInUsed, also while another holds the base lock;
// BaseNotFound for no record) and the run itself
// on a thread of its own, which keeps b alive; returns at once.
Error StartRepairTask(std::shared_ptr<BaseT> b, RepairOptions opt = {});
// Waits until every run started by StartRepairTask has ended (shutdown).
void WaitRepairTasks();

// CheckBase as the engine's quick check and, for baseAutoRepair, a run of
// RepairBase on a thread of its own over reg's record of the base's name
// (WaitRepairTasks waits for those runs too); reg must outlive the runs.
BaseCheckHooks BaseChecks(BasesT& reg);
// Gives reg's opens those hooks (BasesT::SetCheckHooks). Called once by the
// server's start, before any base opens; until then the open's defaults
// stay (no check, no repair).
void InstallBaseChecks(BasesT& reg);

}  // namespace vel::engine
