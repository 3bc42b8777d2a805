#pragma once
#include <string>

namespace vel::testing {

// Root of every folder a test creates. Taken from VELMAR_TEST_ROOT, else
// "/opt/velmar-test": the server's path rule refuses main and base folders
// under /tmp, /var, /root and the like, so the build tree (which CI may put
// under /tmp) is never used for them.
const std::string& ScratchRoot();

// A fresh, empty folder below ScratchRoot() for one test, ending in "/".
// It is removed by ~ScratchDir.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name = "");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace vel::testing
