#pragma once
// The freed-block list of an open base: blocks of the block file that no
// series uses any more, handed out again oldest first before the file grows.
// In memory a queue; on disk the side file ".dmi":
//
//   0        8  version word, 3
//   8+13k    4  item payload length, 9
//   12+13k   8  freed block offset
//   20+13k   1  0 live, 1 taken (non-zero reads as taken)
//
// Handing out and freeing cost one write at a known slot each; taken slots
// are reused by later frees (oldest taken first) and vanish when the file is
// rewritten compactly at Close.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "engine/file/side_file.h"

namespace vel::engine {

// Get with no live item.
inline constexpr Sentinel ErrDelEmpty{"empty"};
// An item payload shorter than 9 bytes.
inline constexpr Sentinel ErrDelDecode{"decode dIndex error"};
// Two live items of the file name the same block.
inline constexpr Sentinel ErrDelBrokenHash{"broken delete items hash"};

// One freed block.
struct delItemT {
  int64_t offset = 0;       // file position of the item's slot (its length field)
  int64_t blockOffset = 0;  // the freed block in the block file
  bool deleted = false;     // handed out again; never true inside the queue
  bool reusable = true;     // the slot is 13 bytes long (a longer item's is not reused)
};

// The freed-block list, not a deletion.
// Thread safe: every operation holds the list's lock for its whole duration,
// and no other lock is taken under it. Owns the ".dmi" descriptor.
class DeleteBlockT {
 public:
  DeleteBlockT() = default;
  ~DeleteBlockT() = default;
  DeleteBlockT(const DeleteBlockT&) = delete;
  DeleteBlockT& operator=(const DeleteBlockT&) = delete;

  // Opens or creates "<stem>.dmi" and loads the live items in file order,
  // collecting the slots of taken items for reuse. An empty file gets the
  // version word. A list that was open is dropped first without being
  // rewritten. Errors: OS errors, ErrEOF (a file shorter than its version word
  // or one that ends inside an item), BaseIndexCorrupted (an item length with
  // its top bit set), ErrDelDecode, ErrDelBrokenHash. A failed Open leaves
  // the list closed and the file as it was.
  Error Open(const std::string& stem);

  // Records a freed block as the newest live item, in the oldest reusable
  // slot or at the end of the file. A block that is already live is not
  // entered twice (it would be handed out twice): the call is logged as an
  // ERROR and does nothing. On a write failure nothing is added.
  Error Put(int64_t blockOffset);

  // The block is a live item.
  bool Has(int64_t blockOffset) const;
  // Blocks of the live items, oldest first.
  std::vector<int64_t> Blocks() const;
  // Blocks of the items the file marked taken when it was opened: handed
  // out since the file was last written compactly (at Close).
  std::vector<int64_t> TakenAtOpen() const;

  // True when a live item exists. Check followed by Get is not atomic; a
  // caller that wants a block calls Get (or TryGet) alone.
  bool Check() const;
  // Live items.
  int64_t Len() const;

  // Hands out the oldest live item, its slot marked taken (also the last
  // one's, so that the quick check finds a block a kill caught before it was
  // written). Errors: ErrDelEmpty, or the OS error of marking the slot
  // taken, in which case the list is left as it was.
  Result<int64_t> Get();
  // Get with "no live item" as nullopt instead of an error.
  Result<std::optional<int64_t>> TryGet();

  // Rewrites the file with the live items alone, in queue order, through a
  // temporary file renamed over it (a failure leaves the old file whole),
  // then closes it. On failure the error is returned and the list stays open.
  // Closing a list that is not open does nothing.
  Error Close();
  // Closes the list without writing the file, which keeps its items and
  // taken marks as they are (a run that failed leaves it as it found it).
  void Drop();

 private:
  void Reset() VEL_REQUIRES(mu_);
  // Writes the taken mark of the item at `slot`.
  Error MarkTaken(int64_t slot) VEL_REQUIRES(mu_);
  // The queue's oldest item leaves it; its slot becomes reusable.
  void PopFront() VEL_REQUIRES(mu_);

  mutable Mutex mu_;
  std::deque<delItemT> DeleteBlock VEL_GUARDED_BY(mu_);    // live items, oldest first
  std::deque<int64_t> free_ VEL_GUARDED_BY(mu_);           // reusable slots, oldest taken first
  std::unordered_set<int64_t> live_ VEL_GUARDED_BY(mu_);   // block offsets of DeleteBlock
  std::vector<int64_t> takenAtOpen_ VEL_GUARDED_BY(mu_);
  SideFd file_ VEL_GUARDED_BY(mu_);
  std::string path_ VEL_GUARDED_BY(mu_);
  int64_t end_ VEL_GUARDED_BY(mu_) = kSideFileHeader;      // where an item without a free slot goes
};

}  // namespace vel::engine
