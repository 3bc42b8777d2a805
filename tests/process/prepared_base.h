#pragma once
// Bases made by the engine in the test process before the server starts,
// so that a test has many rows at hand without sending them: each base has
// series 1 (LINT) holding its rows one second apart from kPreparedT0 (ns),
// each value three times its time, quality 0xC0000000 (as the TCP tests
// write and check them).

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/convert.h"
#include "engine/base/quillbase.h"
#include "engine/base/quillbase_internals.h"
#include "engine/registry/bases.h"
#include "engine/testing/bases_testing.h"
#include "process/installation.h"
#include "server/testing/server_testing.h"

namespace vel::testing {

inline constexpr int64_t kPreparedT0 = 1'700'000'000LL * 1'000'000'000LL;
inline constexpr int64_t kPreparedStep = 1'000'000'000;

// Every base {name, rows} in the installation's registry (its db_path);
// `edit` then changes each stored record (the base closed).
inline void PrepareBases(const Installation& inst, const std::vector<std::pair<std::string, int64_t>>& bases,
                         const std::function<void(engine::BasePropsT&)>& edit = {}) {
  // The installation's own configuration and key, put back at the end.
  engine::testing::ScopedMainFolder main;
  main.Open(inst.main, "", server::testing::kTestUdlKey);
  if (::testing::Test::HasFatalFailure()) return;
  {
    engine::BasesOptions o;
    o.env = engine::testing::ScopedMainFolder::Env();
    o.freeDisk = [](const std::string&) { return uint64_t{1} << 42; };
    engine::BasesT reg(std::move(o));
    ASSERT_FALSE(reg.Init());
    for (const auto& [name, rows] : bases) {
      engine::BasePropsT p;
      p.Name = name;
      p.FsType = "fs";
      p.DbSize = "64mb";
      ASSERT_FALSE(reg.Add(p));
      ASSERT_FALSE(reg.Connect(name, -1, "test"));
      auto q = engine::QuillbaseOf(**reg.Get(name));
      engine::SeriesT s;
      s.Id = 1;
      s.Name = "flow";
      s.Type = karo::LINT;
      s.Looping.Type = LoopNone;
      ASSERT_FALSE(engine::QuillbaseInternals::Series(*q).Add(s));
      for (int64_t k = 0; k < rows; ++k) {
        const int64_t t = kPreparedT0 + k * kPreparedStep;
        ASSERT_TRUE(q->Add(1, t, Value::I64(3 * t), {0xC0, 0, 0, 0}).ok());
      }
      q.reset();
      ASSERT_FALSE(reg.Disconnect(name, -1));
      if (edit) {
        engine::BaseT& b = **reg.Get(name);
        b.Edit(edit);
        ASSERT_FALSE(b.Update());
      }
    }
    (void)reg.Dispose();
  }
}

}  // namespace vel::testing
