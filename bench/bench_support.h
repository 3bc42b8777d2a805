#pragma once
// Scratch folders and stand-ins shared by the engine benchmarks.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/base.h"
#include "engine/base/quillbase.h"
#include "engine/blocks/block_index.h"
#include "engine/blocks/engine_deps.h"
#include "engine/file/block_layout.h"
#include "engine/file/fs.h"
#include "engine/file/info_block.h"

namespace vel::bench {

// A folder for one run below VELMAR_TEST_ROOT (default /opt/velmar-test,
// never the build tree), removed at exit. root ends in "/".
struct ScratchFolder {
  std::string root;
  explicit ScratchFolder(std::string_view tag) {
    const char* base = std::getenv("VELMAR_TEST_ROOT");
    root = std::string(base && *base ? base : "/opt/velmar-test") + "/" + std::string(tag) + "-" +
           std::to_string(::getpid());
    std::filesystem::create_directories(root);
    root += "/";
  }
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

// A new block file root+name on fsType, of size bytes, holding only its info
// block, side files of an earlier run removed. False when the file cannot be
// made or its info block written.
inline bool NewBlockFile(const std::string& root, const std::string& name, int64_t dataSize,
                         const std::string& fsType = "fs", int64_t size = int64_t{1} << 40) {
  for (const char* ext : {".db", ".bmi", ".dmi", ".cdi"}) std::filesystem::remove(root + name + ext);
  engine::BaseInterface bi;
  bi.BlockSize = engine::BlockSizeOf(dataSize);
  bi.Path = root;
  bi.Name = name;
  bi.FsType = fsType;
  bi.Size = size;
  Result<std::shared_ptr<engine::FS>> fs = bi.OpenFile();
  if (!fs) return false;
  const bool wrote = !(*fs)->WriteAt(engine::GenerateInfoBlock(dataSize), 0).err;
  const bool closed = !(*fs)->Close();
  return wrote && closed;
}

// Properties of a base root+name on fsType with the default block size and no
// retention; a case adds what it needs before opening.
inline engine::BasePropsT BaseProps(const std::string& root, const std::string& name,
                                    const std::string& fsType = "fs") {
  engine::BasePropsT p;
  p.Name = name;
  p.Path = root;
  p.FsType = fsType;
  p.DataSize = engine::kDefaultDataSize;
  p.Looping.Type = LoopNone;
  return p;
}

// A base of props over a new block file of fileSize bytes, opened by the
// engine, which is closed again at the end. Aborts when the file cannot be
// made or the base not opened: a benchmark without its base measures nothing.
class OpenBase {
 public:
  explicit OpenBase(const engine::BasePropsT& props, int64_t fileSize = int64_t{1} << 40) : rec_(props) {
    if (!NewBlockFile(props.Path, props.Name, props.DataSize, props.FsType, fileSize)) std::abort();
    if (engine::Quillbase::Open(rec_, "bench")) std::abort();
  }
  ~OpenBase() {
    if (auto db = engine::QuillbaseOf(rec_)) (void)db->Close();
  }
  OpenBase(const OpenBase&) = delete;
  OpenBase& operator=(const OpenBase&) = delete;
  std::shared_ptr<engine::Quillbase> Db() const { return engine::QuillbaseOf(rec_); }

 private:
  engine::BaseT rec_;
};

// A base record in a folder, on "fs", with no status events.
class BenchBase : public engine::BaseRef {
 public:
  BenchBase(std::string root, std::string name) : root_(std::move(root)), name_(std::move(name)) {}
  std::string Path() const override { return root_; }
  std::string Name() const override { return name_; }
  std::string FsType() const override { return "fs"; }
  std::string Stem() const override { return root_ + name_; }
  engine::InfoFields& Info() override { return info_; }
  void SetStatus(int, int64_t) override {}

 private:
  std::string root_, name_;
  engine::InfoFields info_;
};

// A series table holding one rows series, kBenchSeries.
inline constexpr int64_t kBenchSeries = 1;
class OneSeries : public engine::SeriesSource {
 public:
  Error Open(const std::string&, engine::MapIndexBlockT&) override { return {}; }
  bool Known(int64_t id) const override { return id == kBenchSeries || id == engine::SeriesInfoId; }
  uint8_t ClassOf(int64_t id) const override {
    return id == engine::SeriesInfoId ? engine::ClassBlob : engine::ClassRows;
  }
  engine::SeriesT* Series(int64_t) override { return nullptr; }
  std::vector<int64_t> Ids() const override { return {kBenchSeries}; }
};

}  // namespace vel::bench
