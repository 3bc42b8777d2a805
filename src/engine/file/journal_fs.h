#pragma once
// The block file's write journal: a disk may keep any part of a write that
// was not synced, torn at a sector, and a kill may keep part of one the
// kernel was copying. A block rewritten in place could then hold new and
// old bytes side by side, which the block format cannot tell. So no byte
// inside the file changes before the journal holds it durably:
//
// - a write inside the file ("in place") goes to the journal with its bytes
//   and is held in memory (reads see it); it reaches the file only at the
//   next seal;
// - a write from the end of the file on (an append) goes to the file at
//   once; the journal holds its place and an XXH64 of its bytes; so does a
//   write over exactly such an append since the journal file began (no
//   older state of it is on the disk), the later append counting for both;
// - a seal (Sync) switches writers to the other journal file, syncs the
//   block file (every journaled append is then on the disk), seals the
//   first journal and syncs it, writes the held writes into the block file,
//   syncs it, and empties the first journal.
//
// At the next open the journal is played back: every write before the last
// seal again, and of those after it the longest run whose appends the file
// holds whole, the file cut where that run ends. What a power loss keeps is
// thus the state after some write of the last second, never a torn block;
// a kill keeps the page cache and with it every write.
//
// Journal files "<stem>.rws" and "<stem>.rwt", each: a head of 48 bytes
// (magic, sequence number, block-file size when it was begun, the other
// file's two (that size, where it ended) when this one was begun, or 0 and
// 0 once that one was sealed, XXH64 of those), then records of a 32-byte head (kind, offset, length, check)
// and a payload: the bytes (a write in place), the XXH64 of the bytes (an
// append), nothing (a seal; its offset the block file's size). All numbers
// big-endian. A record's check is the XXH64 of its payload seeded with the
// XXH64 of its first 24 bytes seeded with the file's sequence number, so
// bytes of an earlier use of the file never pass as records.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "engine/file/fs.h"
#include "engine/file/side_file.h"

namespace vel::engine {

inline constexpr int64_t kJournalHead = 48;
inline constexpr const char* kJournalSuffixes[2] = {".rws", ".rwt"};

// Where the play-back cut the block file: an append it did not hold whole
// (a kill inside it, or a power loss) and what followed it.
struct JournalCut {
  int64_t at = 0;
  int64_t bytes = 0;  // 0: no cut
};

// What the play-back does with a journal file whose head is damaged (not a
// head, not zeros): refuse it (BaseCorrupted, nothing changed), or drop it as
// the full repair does, which rebuilds from the block file alone.
enum class JournalDamage { Refuse, Drop };

// Plays back the journal of the block file fs, whose files are stem plus
// the suffixes, and empties it (see above); the cut into *cut when given.
// No journal files, or only empty ones or ones of another use: nothing
// changes in fs. A damaged head: see JournalDamage.
Error ReplayJournal(const std::string& stem, FS& fs, JournalCut* cut = nullptr,
                    JournalDamage onDamage = JournalDamage::Refuse);

class JournalFs final : public FS {
 public:
  // Plays back the journal of inner's block file and opens it anew for
  // inner's writes. inner is initialised; the wrapper owns it from here on.
  static Result<std::shared_ptr<JournalFs>> Open(std::shared_ptr<FS> inner, const std::string& stem);
  ~JournalFs() override;

  // Closes the journal and the block file. Writes not yet sealed stay in
  // the journal for the next open.
  Error Close() override;
  Error Init(const BaseInterface& bi) override { return inner_->Init(bi); }
  IoResult ReadAt(std::span<uint8_t> p, int64_t off) override;
  Result<int64_t> Seek(int64_t off, int origin) override { return inner_->Seek(off, origin); }
  Result<int64_t> Stat() override { return inner_->Stat(); }
  // Seals, then cuts the block file.
  Error Truncate(int64_t size) override;
  // A journal write that fails fails the write: nothing of it is made.
  IoResult WriteAt(std::span<const uint8_t> p, int64_t off) override;
  // Seals (see above). A seal that failed is taken up again by the next.
  // After a failed sync of the block file, whose writes the kernel may then
  // have dropped and reports so only once, the next writes every append
  // made since the last good one again, checked against its sum, before
  // it syncs; one it no longer reads back as written, or a fifth failure
  // in a row, fails every later sync (the next open's play-back cuts the
  // file where it no longer holds an append). A failed sync of
  // a journal file fails every later seal: writes in place are then held
  // in memory (up to a bound, beyond it refused) for this open's reads.
  Error Sync() override;
  // Only the appends made so far reach the disk, not the writes it holds:
  // enough where a later write must never outlive an earlier append (the
  // play-back keeps a write in place only where the appends before it are
  // whole). One sync of the block file against a seal's four; their blocks
  // are rewritten through the journal from then on.
  Error SyncAppends();
  int64_t FileOffset(int64_t off) const override { return inner_->FileOffset(off); }

  bool IsOpen() const { return !closed_.load(std::memory_order_acquire); }
  // Writes were journaled since the last seal.
  bool Unsealed() const { return unsealed_.load(std::memory_order_acquire); }
  // Bytes of writes in place not yet in the block file.
  int64_t HeldBytes() const;

 private:
  struct File {
    SideFd fd;
    std::string path;
    uint64_t seq = 0;
    int64_t start = 0;    // the block file's size when it was begun
    int64_t pos = 0;      // where the next record goes
    int64_t size = 0;     // bytes the file has room for
    int64_t records = 0;  // since the head
  };
  using Held = std::map<int64_t, std::vector<uint8_t>>;  // offset -> bytes; no two overlap

  JournalFs(std::shared_ptr<FS> inner, std::string stem) : inner_(std::move(inner)), stem_(std::move(stem)) {}
  Error begin(File& f, int64_t size, int64_t prevStart, int64_t prevEnd) VEL_REQUIRES(mu_);
  Error seal();
  Error sealOnce(bool& resumed) VEL_REQUIRES(sealMu_);
  void hold(std::span<const uint8_t> p, int64_t off) VEL_REQUIRES(mu_);
  bool overlapsHeld(int64_t off, int64_t n) const VEL_REQUIRES(mu_);
  // Whether f has room for a record of n bytes and a seal after it; grows
  // the file when the disk lets it.
  static bool room(File& f, int64_t n);
  static void patch(const Held& h, std::span<uint8_t> p, int64_t off);
  // Syncs the block file; after a failed sync first writes the appends
  // since the last good one again.
  Error syncFile() VEL_REQUIRES(sealMu_) VEL_EXCLUDES(mu_);
  Error rewriteAppends() VEL_REQUIRES(sealMu_) VEL_EXCLUDES(mu_);
  // A failed sync of a journal file: every later seal fails with it.
  Error journalFailed(const Error& e) VEL_REQUIRES(sealMu_);
  // Books a sync that began with appends_ up to number upto and with
  // syncFailures_ at failures; false: it must be made again, the appends
  // written again first.
  bool settle(const Error& e, uint64_t upto, uint64_t failures) VEL_EXCLUDES(mu_);

  std::shared_ptr<FS> inner_;
  std::string stem_;

  Mutex sealMu_;  // one seal at a time; taken before mu_
  // Held while a read patches what it read from the block file, so that a
  // seal drops the writes it made only after reads that may have missed them.
  SharedMutex applyMu_;
  mutable Mutex mu_;
  File files_[2];  // the active one under mu_; the other the seal's
  int active_ VEL_GUARDED_BY(mu_) = 0;
  Held held_ VEL_GUARDED_BY(mu_);      // newest
  // Older: the seal writes these. Changed under sealMu_ and mu_ both, read
  // under either.
  Held sealing_;
  int sealingFile_ VEL_GUARDED_BY(mu_) = -1;  // a seal under way (or failed): its journal file
  int64_t sealSize_ VEL_GUARDED_BY(mu_) = 0;
  int64_t end_ VEL_GUARDED_BY(mu_) = 0;  // the block file's size as its writes left it
  int64_t heldBytes_ VEL_GUARDED_BY(mu_) = 0;
  // Appends journaled in the active file: offset -> length. A write over
  // exactly one of them is journaled as an append again.
  std::unordered_map<int64_t, int64_t> young_ VEL_GUARDED_BY(mu_);
  // Appends not yet covered by a sync that returned, oldest first; the
  // first is number appendsBase_ of all the open made.
  struct Append {
    int64_t off;
    int64_t len;
    uint64_t sum;
  };
  std::vector<Append> appends_ VEL_GUARDED_BY(mu_);
  uint64_t appendsBase_ VEL_GUARDED_BY(mu_) = 0;
  uint64_t syncFailures_ VEL_GUARDED_BY(mu_) = 0;
  bool syncFailed_ VEL_GUARDED_BY(mu_) = false;
  int rewrites_ VEL_GUARDED_BY(mu_) = 0;  // passes since the last good sync
  Error lostAppends_ VEL_GUARDED_BY(mu_);  // set once: every later sync fails
  uint64_t nextSeq_ VEL_GUARDED_BY(mu_) = 1;
  std::vector<uint8_t> rec_ VEL_GUARDED_BY(mu_);  // a record being written
  Error journalError_ VEL_GUARDED_BY(sealMu_);
  std::atomic<bool> journalBroken_{false};  // journalError_ is set
  std::atomic<bool> anyHeld_{false};               // held_ or sealing_ not empty
  std::atomic<bool> unsealed_{false};
  std::atomic<bool> closed_{false};
};

}  // namespace vel::engine
