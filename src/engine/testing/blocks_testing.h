#pragma once
// Test support for the block store: doubles of the base record and the
// series table, a file system that counts reads and fails chosen writes, a
// builder of small base files, and a reading of block headers straight from
// the layout, independent of the store's codecs.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "engine/blocks/block_index.h"
#include "engine/blocks/blocks.h"
#include "engine/blocks/engine_deps.h"
#include "engine/file/block_layout.h"
#include "engine/file/fs.h"
#include "engine/file/info_block.h"
#include "engine/file/memory_fs.h"
#include "engine/testing/write_testing.h"
#include "support/scratch.h"

namespace vel::engine::testing {

class FakeBase : public BaseRef {
 public:
  FakeBase(std::string folder, std::string name, std::string fsType)
      : folder_(std::move(folder)), name_(std::move(name)), fs_(std::move(fsType)) {}
  std::string Path() const override { return folder_; }
  std::string Name() const override { return name_; }
  std::string FsType() const override { return fs_; }
  std::string Stem() const override { return folder_ + name_; }  // folder ends in "/"
  InfoFields& Info() override { return info; }
  void SetStatus(int bit, int64_t key) override {
    std::lock_guard lk(mu_);
    statuses.emplace_back(bit, key);
  }

  InfoFields info;
  std::vector<std::pair<int, int64_t>> statuses;

 private:
  std::mutex mu_;
  std::string folder_, name_, fs_;
};

class FakeSeries : public SeriesSource {
 public:
  Error Open(const std::string&, MapIndexBlockT&) override { return openError; }
  bool Known(int64_t id) const override { return id == SeriesInfoId || classes.count(id) > 0; }
  uint8_t ClassOf(int64_t id) const override {
    if (id == SeriesInfoId) return ClassBlob;
    auto it = classes.find(id);
    return it == classes.end() ? ClassRows : it->second;
  }
  SeriesT* Series(int64_t) override { return nullptr; }
  std::vector<int64_t> Ids() const override {
    std::vector<int64_t> ids;
    for (const auto& [id, cls] : classes) ids.push_back(id);
    return ids;
  }

  std::map<int64_t, uint8_t> classes;  // known data series and their class
  Error openError;
};

// Passes everything to a real file system; counts the reads of block data
// and fails whole-block writes at or beyond failFrom with failErrno (after
// writing `partial` bytes), `failures` times.
class FaultFS : public FS {
 public:
  explicit FaultFS(std::shared_ptr<FS> inner, int64_t blockSize) : inner_(std::move(inner)), bs_(blockSize) {}
  Error Close() override { return inner_->Close(); }
  Error Init(const BaseInterface& bi) override { return inner_->Init(bi); }
  IoResult ReadAt(std::span<uint8_t> p, int64_t off) override {
    if (off % bs_ != 0 || p.size() > kHeaderSize) ++dataReads;
    if (off % bs_ == 0 && p.size() == kHeaderSize) ++headerReads;
    IoResult r = inner_->ReadAt(p, off);
    // After the bytes are read: what another thread does before the reader
    // goes on.
    if (onHeaderRead && off % bs_ == 0 && p.size() == kHeaderSize) {
      auto hook = std::move(onHeaderRead);
      onHeaderRead = nullptr;
      hook(off);
    }
    return r;
  }
  Result<int64_t> Seek(int64_t off, int origin) override { return inner_->Seek(off, origin); }
  Result<int64_t> Stat() override { return inner_->Stat(); }
  Error Truncate(int64_t size) override {
    ++truncates;
    return inner_->Truncate(size);
  }
  IoResult WriteAt(std::span<const uint8_t> p, int64_t off) override {
    if (failures > 0 && off >= failFrom && static_cast<int64_t>(p.size()) == bs_) {
      --failures;
      IoResult r = inner_->WriteAt(p.first(static_cast<size_t>(partial)), off);
      r.err = Error::Errno(failErrno, "write");
      return r;
    }
    if (beforeWrite) beforeWrite();
    IoResult r = inner_->WriteAt(p, off);
    if (afterWrite) afterWrite();
    return r;
  }

  Error Sync() override {
    ++syncs;
    if (failSyncs > 0) {
      --failSyncs;
      return Error::Errno(EIO, "sync");
    }
    return inner_->Sync();
  }

  int64_t syncs = 0;
  int failSyncs = 0;  // the next that many syncs fail with EIO
  int64_t dataReads = 0;
  int64_t headerReads = 0;  // block-aligned reads of a header alone
  int64_t truncates = 0;
  // Called once, after the next read of a block header.
  std::function<void(int64_t off)> onHeaderRead;
  // Called after every write that went through while set: what a process
  // killed at that moment leaves.
  std::function<void()> afterWrite;
  // Called before every write while set: what a kill just before it leaves.
  std::function<void()> beforeWrite;
  int failures = 0;
  int failErrno = ENOSPC;
  int64_t failFrom = 0;
  int64_t partial = 0;

 private:
  std::shared_ptr<FS> inner_;
  int64_t bs_;
};

// A header as the layout fixes its bytes.
struct RawHeader {
  int64_t prev = 0, next = 0, min = 0, max = 0, offset = 0, id = 0;
  uint8_t del = 0, cls = ClassRows;
};

inline RawHeader DecodeRaw(const uint8_t* p) {
  RawHeader h;
  h.prev = static_cast<int64_t>(LoadBE64(p));
  h.next = static_cast<int64_t>(LoadBE64(p + 8));
  h.min = static_cast<int64_t>(LoadBE64(p + 16));
  h.max = static_cast<int64_t>(LoadBE64(p + 24));
  h.offset = static_cast<int64_t>(LoadBE64(p + 32));
  h.id = static_cast<int64_t>(LoadBE64(p + 40));
  h.del = p[48];
  h.cls = p[49];
  return h;
}

inline std::vector<uint8_t> EncodeRaw(const RawHeader& h) {
  std::vector<uint8_t> b(kHeaderSize);
  StoreBE64(b.data(), static_cast<uint64_t>(h.prev));
  StoreBE64(b.data() + 8, static_cast<uint64_t>(h.next));
  StoreBE64(b.data() + 16, static_cast<uint64_t>(h.min));
  StoreBE64(b.data() + 24, static_cast<uint64_t>(h.max));
  StoreBE64(b.data() + 32, static_cast<uint64_t>(h.offset));
  StoreBE64(b.data() + 40, static_cast<uint64_t>(h.id));
  b[48] = h.del;
  b[49] = h.cls;
  return b;
}

// Builds and reads a base's block file through a file system of the type
// given, the way a base made earlier would have left it.
class BaseFiles {
 public:
  BaseFiles(std::string folder, std::string name, std::string fsType, int64_t dataSize)
      : dataSize_(dataSize), bs_(BlockSizeOf(dataSize)) {
    bi_.BlockSize = bs_;
    bi_.Path = std::move(folder);
    bi_.Name = std::move(name);
    bi_.FsType = std::move(fsType);
    bi_.Size = int64_t{1} << 40;
  }
  ~BaseFiles() { Close(); }

  int64_t BlockSize() const { return bs_; }
  int64_t Off(int64_t k) const { return k * bs_; }

  FS& fs() {
    if (!fs_) {
      Result<std::shared_ptr<FS>> r = bi_.OpenFile();
      fs_ = r ? *r : nullptr;
    }
    return *fs_;
  }
  void Close() {
    if (fs_) (void)fs_->Close();
    fs_.reset();
  }

  void Info(int64_t dataSize = 0, int64_t version = 3, int64_t systemOffset = 0) {
    std::vector<uint8_t> b = GenerateInfoBlock(dataSize ? dataSize : dataSize_);
    StoreBE64(b.data(), static_cast<uint64_t>(version));
    StoreBE64(b.data() + 56, static_cast<uint64_t>(systemOffset));
    (void)fs().WriteAt(b, 0);
  }
  // A whole block: the header and, for rows, `rows` rows of times t0, t0+1...
  // (value bytes i, quality 0); blob bytes for a chunk.
  void Block(int64_t k, RawHeader h, const std::vector<uint8_t>& data = {}) {
    std::vector<uint8_t> b(static_cast<size_t>(bs_), 0xee);
    const std::vector<uint8_t> hdr = EncodeRaw(h);
    std::copy(hdr.begin(), hdr.end(), b.begin());
    std::copy(data.begin(), data.end(), b.begin() + kHeaderSize);
    (void)fs().WriteAt(b, Off(k));
  }
  // Blob series 9 over blocks of rowsPerBlock rows: value A of three chunks
  // at 1, 2, 3 (time 5), value B of one chunk at 4 (time 6), the empty write
  // block at 5; the info block first.
  void TwoBlobValues(int64_t rowsPerBlock) {
    const uint32_t la = static_cast<uint32_t>(2 * rowsPerBlock * kRowSize + 10);
    Info();
    Block(1, {-1, Off(2), 5, Off(4), BlobOffset(la, 1), 9, 0, ClassBlob}, std::vector<uint8_t>(80, 1));
    Block(2, {Off(1), Off(3), 5, Off(1), BlobOffset(la, 2), 9, 0, ClassBlob}, std::vector<uint8_t>(80, 2));
    Block(3, {Off(2), Off(4), 5, Off(1), BlobOffset(la, 3), 9, 0, ClassBlob}, std::vector<uint8_t>(10, 3));
    Block(4, {Off(3), Off(5), 6, Off(5), BlobOffset(8, 1), 9, 0, ClassBlob}, std::vector<uint8_t>(8, 4));
    Block(5, {Off(4), -1, kMaxTime, kMinTime, 0, 9, 0, ClassBlob});
  }
  static std::vector<uint8_t> Rows(int64_t t0, int64_t n) {
    std::vector<uint8_t> d(static_cast<size_t>(n * kRowSize), 0);
    for (int64_t i = 0; i < n; ++i) {
      StoreBE64(d.data() + i * kRowSize, static_cast<uint64_t>(t0 + i));
      d[static_cast<size_t>(i * kRowSize + 8)] = static_cast<uint8_t>(i + 1);
    }
    return d;
  }

  // While a store holds the file, reads go through its file system: the
  // file as the next open finds it, writes its journal holds included.
  void ReadThrough(std::function<FS*()> live) { live_ = std::move(live); }
  FS& reader() {
    FS* l = live_ ? live_() : nullptr;
    return l ? *l : fs();
  }

  RawHeader Header(int64_t off) {
    uint8_t b[kHeaderSize];
    (void)reader().ReadAt(b, off);
    return DecodeRaw(b);
  }
  int64_t Word(int64_t pos) {
    uint8_t b[8];
    (void)reader().ReadAt(b, pos);
    return static_cast<int64_t>(LoadBE64(b));
  }
  std::vector<uint8_t> Bytes(int64_t off, int64_t n) {
    std::vector<uint8_t> b(static_cast<size_t>(n));
    (void)reader().ReadAt(b, off);
    return b;
  }
  int64_t Size() {
    Result<int64_t> s = reader().Stat();
    return s ? *s : -1;
  }

 private:
  int64_t dataSize_, bs_;
  BaseInterface bi_;
  std::function<FS*()> live_;
  std::shared_ptr<FS> fs_;
};

// Writes the ".bmi" of stem with the indexes given.
inline Error WriteIndex(const std::string& stem, const std::vector<std::pair<int64_t, BlockIndexFields>>& idx) {
  MapIndexBlockT m;
  if (Error e = m.Open(stem)) return e;
  for (const auto& [id, f] : idx) m.Store(id, std::make_shared<BlockIndexT>(id, f));
  return m.Close();
}

// An index of `count` blocks s..e with one sub-index.
inline BlockIndexFields IndexOf(int64_t s, int64_t e, int64_t count, int64_t rows, int64_t min, int64_t max) {
  BlockIndexFields f;
  f.Count = count;
  f.RowCount = rows;
  f.S = s;
  f.E = e;
  f.Min = min;
  f.Max = max;
  f.subIndex.push_back(BlockSubIndexT{count, s, e, min, max});
  return f;
}

// One base on disk (rows per block `dataSize`) and a store over it, opened
// through a FaultFS.
class StoreFixture {
 public:
  explicit StoreFixture(std::string fsType = "fs", std::string name = "base", int64_t dataSize = 4)
      : dir_("blocks"), fsType_(std::move(fsType)), name_(std::move(name)), dataSize_(dataSize),
        files(dir_.path(), name_, fsType_, dataSize), base(dir_.path(), name_, fsType_) {
    files.ReadThrough([this]() -> FS* {
      JournalFs* j = store ? store->File().Journal() : nullptr;
      return j && j->IsOpen() ? store->File().fs() : nullptr;
    });
  }
  ~StoreFixture() {
    store.reset();
    files.Close();
    if (fsType_ == "mem_fs") ReleaseMemoryFile(dir_.path(), name_);
  }
  StoreFixture(const StoreFixture&) = delete;
  StoreFixture& operator=(const StoreFixture&) = delete;

  std::string Stem() const { return dir_.path() + name_; }

  // A new store over the files (the old one, if any, is dropped unclosed).
  Error Open(int64_t sizeLimit = int64_t{1} << 40) {
    BlocksOptions opt;
    opt.useIndexCache = indexCache;
    opt.openFs = [this](BaseInterface& bi) -> Result<std::shared_ptr<FS>> {
      Result<std::shared_ptr<FS>> r = bi.OpenFile();
      if (!r) return r;
      fault = std::make_shared<FaultFS>(*r, BlockSizeOf(dataSize_));
      return std::shared_ptr<FS>(fault);
    };
    store.reset();
    store = std::make_unique<BlocksT>(std::move(opt));
    store->SetBlockSize(dataSize_);
    store->SetSizeLimit(sizeLimit);
    return store->Open(base, series);
  }

 private:
  vel::testing::ScratchDir dir_;
  std::string fsType_, name_;
  int64_t dataSize_;

 public:
  BaseFiles files;
  FakeBase base;
  FakeSeries series;
  bool indexCache = true;  // for the next Open
  std::shared_ptr<FaultFS> fault;
  std::unique_ptr<BlocksT> store;
};

// Appends rows of times t0, t0 + 1, ... to series id the way a row write
// does: through the write block, rolled over when full.
inline void Append(BlocksT& s, int64_t id, int64_t t0, int64_t n) {
  for (int64_t t = t0; t < t0 + n; ++t) {
    const uint8_t v[8] = {static_cast<uint8_t>(t)}, q[4] = {};
    if (Error e = PutRow(s, id, t, v, q)) {
      ADD_FAILURE() << e.Text();
      return;
    }
  }
}

// Where series id's rows index disagrees with its chain, or "" when it
// agrees: the sub-indexes must cover the chain in order, the first from the
// chain's first block, each a run from S to E holding Count blocks and
// spanning exactly the rows of its run (an empty run the empty span), so
// that every block lies in exactly one run; and the index spans and counts
// its whole chain.
inline std::string SubIndexDrift(BlocksT& s, int64_t id) {
  BlockIndexPtr idx = s.Index().Load(id);
  if (!idx) return "";  // no block yet
  const BlockIndexFields f = idx->Snapshot();
  struct At {
    int64_t off, min, max;
  };
  std::vector<At> chain;
  std::map<int64_t, size_t> pos;
  for (int64_t off = f.S; off != -1;) {
    if (chain.size() > 10'000'000) return "chain loops";
    Result<BlockHeaderView> h = s.PeekHeader(off, id);
    if (!h) return "block " + std::to_string(off) + ": " + h.error().Text();
    if (h->Id != id || h->Delete != 0) return "block " + std::to_string(off) + " not of the chain";
    pos[off] = chain.size();
    chain.push_back(h->Offset > 0 ? At{off, h->Min, h->Max} : At{off, kMaxTime, kMinTime});
    off = h->NextBlock;
  }
  auto span = [&](size_t a, size_t b) {
    At r{0, kMaxTime, kMinTime};
    for (size_t i = a; i <= b; ++i) {
      r.min = std::min(r.min, chain[i].min);
      r.max = std::max(r.max, chain[i].max);
    }
    return r;
  };
  auto text = [](const char* what, size_t i, int64_t got, int64_t want) {
    return std::string(what) + " of sub-index " + std::to_string(i) + " is " + std::to_string(got) + ", its run's " +
           std::to_string(want);
  };
  if (chain.empty()) return f.subIndex.size() <= 1 ? "" : "sub-indexes over an empty chain";
  if (f.E != chain.back().off) return "index E " + std::to_string(f.E) + " is not the chain's end";
  if (f.Count != static_cast<int64_t>(chain.size()))
    return "index Count " + std::to_string(f.Count) + ", the chain's " + std::to_string(chain.size());
  if (f.subIndex.empty()) return "no sub-index over " + std::to_string(chain.size()) + " blocks";
  if (f.subIndex.front().S != chain.front().off)
    return "the first sub-index starts at " + std::to_string(f.subIndex.front().S) + ", the chain at " +
           std::to_string(chain.front().off);
  const At all = span(0, chain.size() - 1);
  if (f.Min != all.min || f.Max != all.max)
    return "index span [" + std::to_string(f.Min) + ", " + std::to_string(f.Max) + "], the chain's [" +
           std::to_string(all.min) + ", " + std::to_string(all.max) + "]";
  size_t next = 0;
  for (size_t i = 0; i < f.subIndex.size(); ++i) {
    const BlockSubIndexT& sub = f.subIndex[i];
    const auto a = pos.find(sub.S), b = pos.find(sub.E);
    if (a == pos.end() || b == pos.end()) return "sub-index " + std::to_string(i) + " ends outside the chain";
    if (a->second != next) return text("S", i, sub.S, chain[next].off);
    if (b->second < a->second) return "sub-index " + std::to_string(i) + " ends before it starts";
    if (const auto n = static_cast<int64_t>(b->second - a->second + 1); sub.Count != n)
      return text("Count", i, sub.Count, n);
    const At r = span(a->second, b->second);
    if (sub.Min != r.min) return text("Min", i, sub.Min, r.min);
    if (sub.Max != r.max) return text("Max", i, sub.Max, r.max);
    next = b->second + 1;
  }
  if (next != chain.size()) return "the sub-indexes end at block " + std::to_string(next) + " of " +
                                   std::to_string(chain.size());
  return "";
}

}  // namespace vel::engine::testing
