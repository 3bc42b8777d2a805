#pragma once
// Test fixture of the tag groups and the objects above them: the engine's
// registry fixture (the real engine over a store in a scratch folder, the
// manual hub whose events are kept as JSON texts).

#include <gtest/gtest.h>

#include <cstdint>

#include "engine/testing/bases_testing.h"
#include "store/project.h"
#include "store/vellum.h"

namespace vel::server::testing {

inline constexpr int64_t kNsPerMs = 1'000'000;
using engine::testing::kGood;

class GroupsTestBase : public engine::testing::BasesTestBase {
 protected:
  void SetUp() override {
    KeepEvents();
    BasesTestBase::SetUp();
  }

  store::VellumT* Db() { return store::Prj.DB.get(); }
};

}  // namespace vel::server::testing
