/*
 * Gives each test its own empty folder under one shared root: the constructor builds a path unique
 * to the process and the call, clears it and creates it, and the destructor deletes the whole
 * tree.
 */
#include "support/scratch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

namespace vel::testing {

const std::string& ScratchRoot() {
  static const std::string root = [] {
    const char* env = std::getenv("VELMAR_TEST_ROOT");
    std::string r = (env && *env) ? env : "/opt/velmar-test";
    if (r.back() != '/') r += '/';
    return r;
  }();
  return root;
}

ScratchDir::ScratchDir(const std::string& name) {
  static std::atomic<int> seq{0};
  std::string leaf = name;
  if (leaf.empty()) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    leaf = info ? std::string(info->test_suite_name()) + "." + info->name() : "scratch";
  }
  // The pid separates processes running at once, seq the folders within one: pid 812, third
  // folder, name "wal" gives "812-2-wal/".
  path_ = ScratchRoot() + std::to_string(::getpid()) + "-" + std::to_string(seq++) + "-" + leaf + "/";
  std::error_code ec;
  // A recycled pid can meet a folder left by a crashed run.
  std::filesystem::remove_all(path_, ec);
  std::filesystem::create_directories(path_, ec);
  if (ec) ADD_FAILURE() << "cannot make scratch folder " << path_ << ": " << ec.message();
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace vel::testing
