/*
 * Runs ReadMemInfo on small files written to a scratch folder, then on the machine's real
 * /proc/meminfo.
 */
#include "common/mem_info.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/scratch.h"

namespace vel {
namespace {

TEST(MemInfoTest, ReadsFieldsInBytes) {
  testing::ScratchDir dir;
  const std::string path = dir.path() + "meminfo";
  // The temporary stream closes at the end of the statement, so the text is on file before it is
  // read. SwapCached is there to show that it does not overwrite Cached, which must be 3072.
  std::ofstream(path) << "MemTotal:       16000 kB\n"
                         "MemFree:          100 kB\n"
                         "MemAvailable:    9999 kB\n"
                         "Buffers:            2 kB\n"
                         "Cached:             3 kB\n"
                         "SwapCached:        77 kB\n"
                         "SReclaimable:       4 kB\n"
                         "HugePages_Total:    0\n";
  auto m = ReadMemInfo(path);
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_EQ(m->MemTotal, 16000u * 1024);
  EXPECT_EQ(m->MemFree, 100u * 1024);
  EXPECT_EQ(m->Buffers, 2u * 1024);
  EXPECT_EQ(m->Cached, 3u * 1024);
  EXPECT_EQ(m->SReclaimable, 4u * 1024);

  // Opening again truncates the file, so no MemTotal is left from above.
  std::ofstream(path) << "Nothing: 1 kB\n";
  EXPECT_FALSE(ReadMemInfo(path).ok());
  EXPECT_FALSE(ReadMemInfo(dir.path() + "missing").ok());
}

TEST(MemInfoTest, MachineHasMemory) {
  auto m = ReadMemInfo();
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_GT(m->MemTotal, m->MemFree);
}

}  // namespace
}  // namespace vel
