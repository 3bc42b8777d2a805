#include "engine/blocks/chain_directory_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/scratch.h"

namespace vel::engine {
namespace {

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::vector<ChainDirectory::Entry> EntriesOf(const ChainDirectory& d, int64_t id) {
  for (ChainDirectory::SeriesEntries& s : d.Lists())
    if (s.id == id) return s.entries;
  return {};
}

// Saved and read back: the same entries in the same recency, only of the
// series the open keeps.
TEST(ChainDirectoryFile, ReadBackOnceWithItsRecencyAndOnlyTheSeriesKept) {
  vel::testing::ScratchDir dir("cdi");
  const std::string stem = dir.path() + "b";
  ChainDirectory d;
  for (int64_t i = 0; i < 1500; ++i) d.Add(3, 10 * i, 4050 * (i + 1));  // several buckets
  d.Add(5, 7, 8100);
  d.Add(9, 1, 12150);
  (void)d.Floor(3, 0);  // 3 is now the most recently used
  ASSERT_FALSE(SaveChainDirectory(stem, d));
  ASSERT_TRUE(Exists(stem + ".cdi"));

  ChainDirectory back;
  const LoadedDirectory got = LoadChainDirectory(stem, back, [](int64_t id) { return id != 9; });
  EXPECT_EQ(got.listed, 1501u);
  EXPECT_TRUE(got.whole);
  EXPECT_TRUE(Exists(stem + ".cdi"));
  const std::vector<ChainDirectory::SeriesEntries> lists = back.Lists();
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0].id, 5);
  EXPECT_EQ(lists[1].id, 3);
  EXPECT_EQ(EntriesOf(back, 3), EntriesOf(d, 3));
  EXPECT_EQ(back.Floor(3, 4995)->off, 4050 * 500);

  ASSERT_FALSE(RemoveChainDirectory(stem));
  ASSERT_FALSE(RemoveChainDirectory(stem));  // absent: no error
  ChainDirectory none;
  const LoadedDirectory absent = LoadChainDirectory(stem, none, [](int64_t) { return true; });
  EXPECT_EQ(absent.listed, 0u);
  EXPECT_FALSE(absent.whole);
  EXPECT_EQ(none.Len(), 0u);
}

// A file cut by a kill during the close keeps the series before the cut;
// one of another form, too short for its version word or far too long gives
// nothing. A damaged one is removed; one cut at a record's end reads as a
// whole file of fewer series.
TEST(ChainDirectoryFile, ACutOrForeignFileGivesWhatCameBeforeTheDamage) {
  vel::testing::ScratchDir dir("cdi");
  const std::string stem = dir.path() + "b", path = stem + ".cdi";
  ChainDirectory d;
  d.Add(1, 5, 4050);
  d.Add(2, 6, 8100);
  d.Add(2, 9, 12150);
  ASSERT_FALSE(SaveChainDirectory(stem, d));
  const auto size = std::filesystem::file_size(path);
  struct Case {
    const char* name;
    std::function<void()> spoil;
    size_t listed;
    bool whole;
  };
  const Case cases[] = {
      {"cut in the last record", [&] { std::filesystem::resize_file(path, size - 3); }, 1, false},
      {"cut after the first record", [&] { std::filesystem::resize_file(path, 8 + 4 + 24); }, 1, true},
      {"a length that is no whole entry",
       [&] {
         std::fstream(path, std::ios::in | std::ios::out | std::ios::binary).seekp(8 + 3).put(25);
       },
       0, false},
      {"another version", [&] { std::fstream(path, std::ios::in | std::ios::out | std::ios::binary).put(1); }, 0,
       false},
      {"shorter than the version word", [&] { std::filesystem::resize_file(path, 5); }, 0, false},
      {"far longer than a close writes", [&] { std::filesystem::resize_file(path, (int64_t{64} << 20) + 1); }, 0,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(SaveChainDirectory(stem, d));
    c.spoil();
    ChainDirectory back;
    const LoadedDirectory got = LoadChainDirectory(stem, back, [](int64_t) { return true; });
    EXPECT_EQ(got.listed, c.listed);
    EXPECT_EQ(back.Len(), c.listed);
    EXPECT_EQ(got.whole, c.whole);
    EXPECT_EQ(Exists(path), c.whole);
  }
}

}  // namespace
}  // namespace vel::engine
