#pragma once
// Scratch folders and stand-ins shared by the engine benchmarks.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/block_index.h"
#include "engine/block_layout.h"
#include "engine/engine_deps.h"
#include "engine/fs.h"
#include "engine/info_block.h"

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

// A new "fs" block file root+name holding only its info block, side files
// of an earlier run removed. False when the file cannot be made.
inline bool NewBlockFile(const std::string& root, const std::string& name, int64_t dataSize) {
  for (const char* ext : {".db", ".bmi", ".dmi"}) std::filesystem::remove(root + name + ext);
  engine::BaseInterface bi;
  bi.BlockSize = engine::BlockSizeOf(dataSize);
  bi.Path = root;
  bi.Name = name;
  bi.FsType = "fs";
  bi.Size = int64_t{1} << 40;
  Result<std::shared_ptr<engine::FS>> fs = bi.OpenFile();
  if (!fs) return false;
  (void)(*fs)->WriteAt(engine::GenerateInfoBlock(dataSize), 0);
  (void)(*fs)->Close();
  return true;
}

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
  engine::Quillbase* Engine() override { return nullptr; }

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
  uint8_t ClassOf(int64_t id) const override { return id == engine::SeriesInfoId ? 1 : 0; }
  Error Store(int64_t) override { return {}; }
  engine::SeriesT* Series(int64_t) override { return nullptr; }
  std::vector<int64_t> Ids() const override { return {kBenchSeries}; }
};

}  // namespace vel::bench
