/*
 * Keeps the queue of freed blocks in memory and its side file in step. Open replays the slots into
 * a queue, a set for duplicate checks and a list of reusable slots; Put and Get then write one
 * slot before they change memory, so a failed write leaves the state as it was. Close replaces the
 * file with the queue alone, while Drop only forgets the state. The public methods lock; the
 * private helpers expect the lock held.
 */
#include "engine/blocks/delete_block.h"

#include "common/config.h"
#include "common/endian.h"
#include "common/file_util.h"
#include "common/logger.h"
#include "engine/file/fs.h"

namespace vel::engine {

namespace {

constexpr uint32_t kItemPayload = 9;
constexpr int64_t kItemSize = 4 + kItemPayload;
constexpr int64_t kMarkAt = 4 + 8;  // taken mark, from the slot start

void EncodeItem(uint8_t* out, int64_t blockOffset) {
  StoreBE32(out, kItemPayload);
  StoreBE64(out + 4, static_cast<uint64_t>(blockOffset));
  out[kMarkAt] = 0;
}

}  // namespace

void DeleteBlockT::Reset() {
  file_ = SideFd();
  path_.clear();
  DeleteBlock.clear();
  free_.clear();
  live_.clear();
  takenAtOpen_.clear();
  end_ = kSideFileHeader;
}

Error DeleteBlockT::Open(const std::string& stem) {
  LockGuard lk(mu_);
  Reset();
  std::string path = stem + ".dmi";
  auto opened = OpenSideFile(path);
  if (!opened) return opened.error();
  SideFd fd = std::move(opened->fd);
  const int64_t size = opened->size;

  if (size == 0) {
    std::string word;
    AppendVersionWord(word);
    if (Error e = SideTruncate(fd.get(), 0)) return e;
    if (Error e = PwriteFull(fd.get(), {reinterpret_cast<const uint8_t*>(word.data()), word.size()}, 0, path).err)
      return e;
    // The members are set only once the version word is written; Reset has already placed end_
    // right behind it.
    file_ = std::move(fd);
    path_ = std::move(path);
    return {};
  }

  RecordReaderT rd;
  if (Error e = rd.Start(fd.get(), size)) return e;
  // Another version is only logged; its items are read by the same layout.
  if (rd.Version() != kSideFileVersion) VLOG_INFO("start convert old format base (del)");

  // Loaded apart, so that a failure leaves the list closed and empty.
  std::deque<delItemT> items;
  std::deque<int64_t> freeSlots;
  std::vector<int64_t> taken;
  std::unordered_set<int64_t> live;
  // An accepted item takes at least 13 bytes, so this count is never too low.
  live.reserve(static_cast<size_t>(size / kItemSize));
  int64_t end = kSideFileHeader;
  for (;;) {
    auto more = rd.Next();
    if (!more) return more.error();
    if (!*more) break;
    const auto p = rd.Payload();
    if (p.size() < kItemPayload) return ErrDelDecode;
    delItemT it{rd.Pos(), static_cast<int64_t>(LoadBE64(p.data())), p[8] != 0, p.size() == kItemPayload};
    // Only live items must be unique: a block freed and handed out repeatedly can leave several
    // taken slots.
    if (it.deleted) {
      taken.push_back(it.blockOffset);
      if (it.reusable) freeSlots.push_back(it.offset);
    } else {
      if (!live.insert(it.blockOffset).second) return ErrDelBrokenHash;
      items.push_back(it);
    }
    // Counted from the last whole item, not the file size: after one 13-byte slot and 3 stray
    // bytes the size is 24 but end is 21, so the next appended item overwrites the strays.
    end = rd.Pos() + 4 + static_cast<int64_t>(p.size());
  }
  DeleteBlock = std::move(items);
  free_ = std::move(freeSlots);
  live_ = std::move(live);
  takenAtOpen_ = std::move(taken);
  end_ = end;
  file_ = std::move(fd);
  path_ = std::move(path);
  return {};
}

Error DeleteBlockT::Put(int64_t blockOffset) {
  LockGuard lk(mu_);
  if (live_.contains(blockOffset)) {
    VLOGF_ERROR("block {} is freed twice; the second free is ignored", blockOffset);
    return {};
  }
  // The slot is only looked at here and claimed after the write, so a failed Put leaves it for the
  // next one.
  const bool reuse = !free_.empty();
  const int64_t slot = reuse ? free_.front() : end_;
  uint8_t item[kItemSize];
  EncodeItem(item, blockOffset);
  if (Error e = PwriteFull(file_.get(), item, slot, path_).err) return e;
  if (reuse) {
    free_.pop_front();
  } else {
    end_ += kItemSize;
  }
  DeleteBlock.push_back(delItemT{slot, blockOffset});
  live_.insert(blockOffset);
  return {};
}

bool DeleteBlockT::Has(int64_t blockOffset) const {
  LockGuard lk(mu_);
  return live_.contains(blockOffset);
}

std::vector<int64_t> DeleteBlockT::Blocks() const {
  LockGuard lk(mu_);
  std::vector<int64_t> out;
  out.reserve(DeleteBlock.size());
  for (const delItemT& d : DeleteBlock) out.push_back(d.blockOffset);
  return out;
}

// A snapshot from Open: later calls to Get or Put do not change it.
std::vector<int64_t> DeleteBlockT::TakenAtOpen() const {
  LockGuard lk(mu_);
  return takenAtOpen_;
}

bool DeleteBlockT::Check() const {
  LockGuard lk(mu_);
  return !DeleteBlock.empty();
}

int64_t DeleteBlockT::Len() const {
  LockGuard lk(mu_);
  return static_cast<int64_t>(DeleteBlock.size());
}

Error DeleteBlockT::MarkTaken(int64_t slot) {
  // The mark is the item's last byte; the rest of the slot stays as it is.
  const uint8_t taken = 1;
  // For the slot at 8 this writes the single byte at 20.
  return PwriteFull(file_.get(), {&taken, 1}, slot + kMarkAt, path_).err;
}

// The queue must not be empty. A longer item's slot is not offered again, since a 13-byte item in
// it would leave stray bytes where the next length is expected.
void DeleteBlockT::PopFront() {
  const delItemT it = DeleteBlock.front();
  DeleteBlock.pop_front();
  live_.erase(it.blockOffset);
  if (it.reusable) free_.push_back(it.offset);
}

Result<int64_t> DeleteBlockT::Get() {
  LockGuard lk(mu_);
  if (DeleteBlock.empty()) return ErrDelEmpty;
  const delItemT it = DeleteBlock.front();
  // The last item too is marked taken, not cut from the file: a kill before
  // the block is written or linked leaves it among the blocks handed out,
  // where the quick check looks for it.
  if (Error e = MarkTaken(it.offset)) return e;
  PopFront();
  return it.blockOffset;
}

Result<std::optional<int64_t>> DeleteBlockT::TryGet() {
  auto r = Get();
  if (r) return std::optional<int64_t>(*r);
  // Only an empty list becomes nullopt; a failed mark is still an error.
  if (r.error().Is(ErrDelEmpty)) return std::optional<int64_t>();
  return r.error();
}

Error DeleteBlockT::Close() {
  LockGuard lk(mu_);
  if (!file_.open()) return {};
  std::string image;
  image.reserve(static_cast<size_t>(kSideFileHeader + kItemSize * static_cast<int64_t>(DeleteBlock.size())));
  AppendVersionWord(image);
  for (const delItemT& it : DeleteBlock) {
    uint8_t item[kItemSize];
    EncodeItem(item, it.blockOffset);
    image.append(reinterpret_cast<const char*>(item), sizeof item);
  }
  // Written by path, not through file_, so after a failure the open descriptor still serves the
  // old file.
  if (Error e = WriteFileAtomic(path_, image, DefaultConfig.FileMode)) return e;
  Error e = file_.Close();
  Reset();
  return e;
}

void DeleteBlockT::Drop() {
  LockGuard lk(mu_);
  Reset();
}

}  // namespace vel::engine
