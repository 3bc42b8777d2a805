#include "engine/base/write_batch.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "common/errors.h"
#include "engine/base/quillbase.h"
#include "engine/series/series.h"
#include "engine/testing/quillbase_testing.h"

namespace vel::engine {
namespace {

using testing::ChainRows;
using testing::EngineFixture;

struct In {
  int64_t id;
  int64_t t;
  std::string value;  // 8 bytes: a fixed-size row
};

// Rows pushed into runs as a client's block goes (a new run at each change
// of series or of value size), each run written with the refusal rule.
std::vector<std::string> WriteRuns(Quillbase& q, const std::vector<In>& rows, bool goOn) {
  std::vector<std::string> refused;
  auto onRefused = [&](const Error& e) {
    refused.push_back(e.Text());
    return goOn;
  };
  WriteBatch b;
  for (const In& r : rows) {
    const std::span<const uint8_t> v(reinterpret_cast<const uint8_t*>(r.value.data()), r.value.size());
    if (!b.Empty() && !b.Joins(r.id, v.size())) {
      if (Error e = q.Write(b, onRefused)) refused.push_back("stop: " + e.Text());
      if (!refused.empty() && !goOn) return refused;
    }
    b.Push(r.id, r.t, v, Quality{0, 0, 0, static_cast<uint8_t>(r.t)});
  }
  if (Error e = q.Write(b, onRefused)) refused.push_back("stop: " + e.Text());
  EXPECT_TRUE(b.Empty());
  return refused;
}

// The batch stores what storing each row alone stores, refuses the system
// series' ids itself, and goes on past a refused row only when told to.
TEST(WriteBatch, StoresAsRowByRowAndRefusesReservedIds) {
  const std::vector<In> rows = {{1, 10, "aaaaaaaa"},          {1, 30, "bbbbbbbb"}, {1, 20, "cc"},
                                {1, 25, "dd"},                {SeriesInfoId, 40, "eeeeeeee"},
                                {1, 50, "ffffffff"},          {EndReservedId, 60, "gggggggg"},
                                {1, 70, "hhh"}};
  for (bool goOn : {true, false}) {
    SCOPED_TRACE(goOn);
    EngineFixture batch, byRow;
    ASSERT_FALSE(batch.Open());
    ASSERT_FALSE(byRow.Open());
    const std::vector<std::string> refused = WriteRuns(batch.Q(), rows, goOn);
    const std::string invalid = Error(errs::SeriesInvalidId).Text();
    if (goOn) {
      EXPECT_EQ(refused, (std::vector<std::string>{invalid, invalid}));
    } else {
      EXPECT_EQ(refused, (std::vector<std::string>{invalid, "stop: " + invalid}));
    }
    for (const In& r : rows) {
      if (IsReservedId(r.id)) break;
      ASSERT_TRUE(byRow.Q().Add(r.id, r.t, Value::Str(r.value), Quality{0, 0, 0, static_cast<uint8_t>(r.t)}).ok());
    }
    if (goOn) {
      ASSERT_TRUE(byRow.Q().Add(1, 50, Value::Str("ffffffff"), {0, 0, 0, 50}).ok());
      ASSERT_TRUE(byRow.Q().Add(1, 70, Value::Str("hhh"), {0, 0, 0, 70}).ok());
    }
    EXPECT_EQ(ChainRows(batch.Q(), 1), ChainRows(byRow.Q(), 1));
  }
}

// A run is cut at its bound, so the write lock is held for a bounded run.
TEST(WriteBatch, ARunIsBounded) {
  WriteBatch b;
  const std::array<uint8_t, 8> v{};
  EXPECT_FALSE(b.Joins(5, 8));
  for (size_t i = 0; i + 1 < WriteBatch::kMaxRunRows; ++i) b.Push(5, static_cast<int64_t>(i), v, {});
  EXPECT_TRUE(b.Joins(5, 8));
  EXPECT_FALSE(b.Joins(5, 3));
  EXPECT_FALSE(b.Joins(6, 8));
  b.Push(5, 99999, v, {});
  EXPECT_FALSE(b.Joins(5, 8));
}

}  // namespace
}  // namespace vel::engine
