#pragma once
// Test support for the engine of one open base: a base on disk with an
// empty block file, opened through Quillbase::Open, and readings of a
// series' rows straight from its chain of blocks.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/endian.h"
#include "common/errors.h"
#include "common/path.h"
#include "engine/base/base.h"
#include "engine/base/quillbase.h"
#include "engine/base/quillbase_internals.h"
#include "engine/blocks/blocks.h"
#include "engine/file/fs.h"
#include "engine/file/info_block.h"
#include "support/scratch.h"

namespace vel::engine::testing {

// A base "b" in a scratch folder whose block file holds its info block only,
// as the registry's Add leaves a new base.
class EngineFixture {
 public:
  explicit EngineFixture(int64_t dataSize = 4, std::string fsType = "fs")
      : dir_("quill"), dataSize_(dataSize), fsType_(std::move(fsType)) {
    BasePropsT p;
    p.Name = "b";
    p.Path = dir_.path();
    p.DataSize = dataSize;
    p.FsType = fsType_;
    p.AutoAddSeries = true;
    base = std::make_unique<BaseT>(p);
    MakeBlockFile();
  }
  ~EngineFixture() {
    if (auto db = QuillbaseOf(*base)) (void)db->Close();
    base->ClearDb();
  }
  EngineFixture(const EngineFixture&) = delete;
  EngineFixture& operator=(const EngineFixture&) = delete;

  std::string Folder() const { return dir_.path(); }
  std::string Stem() const { return CleanPath(dir_.path()) + "/b"; }
  int64_t BlockSize() const { return BlockSizeOf(dataSize_); }

// GCC 12 reports a false -Wrestrict overlap in std::string's inlined copy here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  void MakeBlockFile() {
    BaseInterface bi;
    bi.BlockSize = BlockSize();
    bi.Path = dir_.path();
    bi.Name = "b";
    bi.FsType = fsType_;
    bi.Size = int64_t{1} << 40;
    Result<std::shared_ptr<FS>> fs = bi.OpenFile();
    ASSERT_TRUE(fs.ok()) << fs.error().Text();
    const std::vector<uint8_t> info = GenerateInfoBlock(dataSize_);
    ASSERT_FALSE((*fs)->WriteAt(info, 0).err);
    ASSERT_FALSE((*fs)->Close());
  }
#pragma GCC diagnostic pop

  Error Open(const EngineOptions& opt = {}) { return Quillbase::Open(*base, "test", opt); }
  Quillbase& Q() { return *QuillbaseOf(*base); }
  Error Close() {
    std::shared_ptr<Quillbase> db = QuillbaseOf(*base);
    if (!db) return errs::BaseNotOpened;
    Error e = db->Close();
    base->ClearDb();
    return e;
  }

 private:
  vel::testing::ScratchDir dir_;
  int64_t dataSize_;
  std::string fsType_;

 public:
  std::unique_ptr<BaseT> base;
};

// The engine's internals its tests reach: the doors of QuillbaseInternals,
// the retention queue, the system series' writer, the block-file lock.
struct QuillbaseInside : QuillbaseInternals {
  static RetentionQueue& Retention(Quillbase& q) { return q.retention_; }
  static Error AddBlobFromSeries(Quillbase& q, int64_t s, int64_t r, std::span<const uint8_t> value) {
    return q.AddBlobFromSeries(s, r, value);
  }
  static Quillbase::WriteLock Lock(Quillbase& q) { return Quillbase::WriteLock(q); }
};

// A configuration file with the JSON text given, made Cfg for one scope.
class ScopedCfg {
 public:
  ScopedCfg(const std::string& folder, const std::string& json) : old_(Cfg) {
    const std::string path = folder + "config.db.json";
    std::ofstream(path) << json;
    Result<CfgT*> c = NewOptions(path);
    EXPECT_TRUE(c.ok()) << c.error().Text();
  }
  ~ScopedCfg() { Cfg = old_; }
  ScopedCfg(const ScopedCfg&) = delete;
  ScopedCfg& operator=(const ScopedCfg&) = delete;

 private:
  CfgT* old_;
};

// Options whose settings are those a ScopedCfg makes current.
inline EngineOptions ScopedSettings(EngineOptions o = {}) {
  o.env.settings = [] { return static_cast<const CfgT*>(Cfg); };
  return o;
}

inline Value V(int64_t v) { return Value::I64(v); }

// Every row of series id as its chain of blocks holds them, first block to
// write block; copies of the write block, so writers may run meanwhile.
inline std::vector<RowT> ChainRows(Quillbase& q, int64_t id) {
  std::vector<RowT> rows;
  BlockIndexPtr idx = QuillbaseInside::GetBlockIndex(q, id);
  if (!idx) return rows;
  int64_t off = idx->GetS();
  for (int64_t steps = 0; off != -1 && steps < 1'000'000; ++steps) {
    Result<RowBlockPtr> b = QuillbaseInside::GetBlockList(q).GetBlockFullData(off, id, BlockAccess::Reader);
    if (!b.ok()) {
      ADD_FAILURE() << "block " << off << ": " << b.error().Text();
      break;
    }
    BlockReadGuard g(**b);
    for (int64_t i = 0; i < (*b)->Offset; ++i) rows.push_back((*b)->Rows[static_cast<size_t>(i)]);
    off = (*b)->NextBlock;
  }
  return rows;
}

// The value a row of V(v) stores: its 8 big-endian bytes.
inline int64_t RowInt(const RowT& r) { return static_cast<int64_t>(LoadBE64(r.Val.data())); }

}  // namespace vel::engine::testing
