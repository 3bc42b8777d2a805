#include "engine/file/journal_fs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/errors.h"
#include "support/power_loss_fs.h"
#include "support/scratch.h"

namespace vel::engine {
namespace {

using vel::testing::PowerLossFs;

constexpr int64_t kBlock = 700;  // crosses 512-byte sectors at most offsets

std::shared_ptr<FS> OpenInner(const std::string& folder) {
  BaseInterface bi;
  bi.BlockSize = kBlock;
  bi.Path = folder;
  bi.Name = "j";
  bi.FsType = "fs";
  Result<std::shared_ptr<FS>> fs = bi.OpenFile();
  EXPECT_TRUE(fs) << fs.error().Text();
  return fs ? *fs : nullptr;
}

std::string Content(FS& fs) {
  const int64_t size = *fs.Stat();
  std::string s(static_cast<size_t>(size), '\0');
  if (size > 0) {
    EXPECT_FALSE(fs.ReadAt(std::span(reinterpret_cast<uint8_t*>(s.data()), s.size()), 0).err);
  }
  return s;
}

// A base's life in small: blocks appended, rewritten whole in place, their
// header fields patched, syncs between; `model` follows every write that
// was made, `states` holds each state since the last sync that returned.
class Life {
 public:
  Life(JournalFs& j, std::mt19937_64& rng) : j_(j), rng_(rng) {}

  // False once a write or sync failed (the power is gone).
  bool Step() {
    const uint64_t r = rng_() % 10;
    const int64_t blocks = static_cast<int64_t>(model.size()) / kBlock;
    if (r == 0) {
      if (j_.Sync()) return false;
      states = {model};
      return true;
    }
    std::vector<uint8_t> bytes;
    int64_t off = 0;
    if (r < 4 || blocks < 2) {
      bytes.assign(static_cast<size_t>(kBlock), static_cast<uint8_t>(rng_()));
      off = blocks * kBlock;
    } else if (r < 8) {
      bytes.assign(static_cast<size_t>(kBlock), static_cast<uint8_t>(rng_()));
      off = 1 + static_cast<int64_t>(rng_() % static_cast<uint64_t>(blocks - 1));
      off *= kBlock;
    } else {
      bytes.assign(8, static_cast<uint8_t>(rng_()));
      off = (1 + static_cast<int64_t>(rng_() % static_cast<uint64_t>(blocks - 1))) * kBlock + 20;
    }
    const bool failed = static_cast<bool>(j_.WriteAt(bytes, off).err);
    if (model.size() < static_cast<size_t>(off) + bytes.size()) model.resize(static_cast<size_t>(off) + bytes.size());
    std::copy(bytes.begin(), bytes.end(), model.begin() + off);
    // An append that failed in the file may still have reached it whole
    // after its journal record did: the play-back then keeps it.
    states.push_back(model);
    return !failed;
  }

  std::string model;
  std::vector<std::string> states{std::string()};

 private:
  JournalFs& j_;
  std::mt19937_64& rng_;
};

// The blocks of got that no state's writes left as they are: a block must
// be as one of the states has it, but for its patched field, which may be
// as another state has it (the writes after a sync come back as any part
// of them, each whole). Its size must be one of theirs. "" when none.
std::string Unlike(const std::string& got, const std::vector<std::string>& states) {
  std::string bad;
  if (std::none_of(states.begin(), states.end(), [&](const std::string& s) { return s.size() == got.size(); }))
    bad += " size " + std::to_string(got.size());
  auto block = [](const std::string& x, size_t at) { return at < x.size() ? x.substr(at, kBlock) : std::string(); };
  for (size_t at = 0; at < got.size(); at += kBlock) {
    const std::string g = block(got, at);
    bool field = false, rest = false;
    for (const std::string& s : states) {
      const std::string w = block(s, at);
      if (w.size() != g.size()) continue;
      field = field || g.size() < 28 || g.compare(20, 8, w, 20, 8) == 0;
      rest = rest || (g.size() < 28 ? g == w : g.compare(0, 20, w, 0, 20) == 0 && g.compare(28, std::string::npos, w, 28) == 0);
    }
    if (!field || !rest) bad += " block " + std::to_string(at / kBlock);
  }
  return bad;
}

// Whatever part of the unsynced writes a power cut keeps, whole, torn at a
// sector or not at all, and wherever the cut comes (inside a seal, or inside
// the play-back after it), the block file comes back with what the last
// sync covered and some of the later writes, each whole: never a block of
// new and old bytes.
TEST(JournalFs, APowerCutKeepsWhatASyncCoveredAndTearsNoWrite) {
  // VELMAR_POWER_CUTS and VELMAR_POWER_SEED (hex) run other lives.
  const char* cuts = std::getenv("VELMAR_POWER_CUTS");
  const char* seed = std::getenv("VELMAR_POWER_SEED");
  const long rounds = cuts && std::atol(cuts) > 0 ? std::atol(cuts) : 300;
  std::mt19937_64 rng(seed ? std::strtoull(seed, nullptr, 16) : 0x10a1);
  for (long round = 0; round < rounds && !::testing::Test::HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    vel::testing::ScratchDir dir;
    const std::string stem = dir.path() + "j";
    PowerLossFs layer(dir.path());
    Life life = [&] {
      auto j = JournalFs::Open(OpenInner(dir.path()), stem);
      EXPECT_TRUE(j);
      Life l(**j, rng);
      for (int i = 0; i < 4; ++i) EXPECT_TRUE(l.Step());
      // Or the power goes before the journal's first sync.
      if (rng() % 3 != 0) {
        EXPECT_FALSE((*j)->Sync());
        l.states = {l.model};
      }
      layer.CutAfter(static_cast<int64_t>(rng() % 60));
      for (int i = 0; i < 40 && l.Step(); ++i) {
      }
      layer.Cut();
      (void)(*j)->Close();
      return l;
    }();
    layer.Restore(rng);
    if (rng() % 2 == 0) {
      // The power goes again inside the play-back.
      auto inner = OpenInner(dir.path());
      layer.CutAfter(static_cast<int64_t>(rng() % 8));
      (void)ReplayJournal(stem, *inner);
      layer.Cut();
      (void)inner->Close();
      layer.Restore(rng);
    }
    auto inner = OpenInner(dir.path());
    ASSERT_FALSE(ReplayJournal(stem, *inner));
    const std::string got = Content(*inner);
    EXPECT_EQ(Unlike(got, life.states), "") << life.states.size() << " states since the sync";
    // Played back once: a second open finds it as it was.
    ASSERT_FALSE(ReplayJournal(stem, *inner));
    EXPECT_EQ(Content(*inner), got);
    (void)inner->Close();
  }
}

// A kill keeps every write the page cache took: the next open has them all,
// sealed or not; reads saw them before they reached the file. Over several
// lives of one journal: an earlier life's records never come back.
TEST(JournalFs, AKillKeepsEveryWrite) {
  std::mt19937_64 rng(0xc1a5);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    vel::testing::ScratchDir dir;
    const std::string stem = dir.path() + "j";
    std::string model;
    for (int life = 0; life < 3; ++life) {
      SCOPED_TRACE("life " + std::to_string(life));
      auto j = JournalFs::Open(OpenInner(dir.path()), stem);
      ASSERT_TRUE(j);
      ASSERT_EQ(Content(**j), model);
      Life l(**j, rng);
      l.model = model;
      for (int i = 0; i < 30; ++i) ASSERT_TRUE(l.Step());
      ASSERT_EQ(Content(**j), l.model);
      model = l.model;
      if (life == 1) {
        ASSERT_FALSE((*j)->Sync());  // a clean close
      }
      ASSERT_FALSE((*j)->Close());  // else no seal: the journal holds the rest
    }
    auto inner = OpenInner(dir.path());
    ASSERT_FALSE(ReplayJournal(stem, *inner));
    EXPECT_EQ(Content(*inner), model);
    (void)inner->Close();
  }
}

// The journal is read from the disk at every open: a record it does not
// hold whole (a flipped byte, a length claimed beyond the file) ends the
// play-back before it and is never read whole.
TEST(JournalFs, ARecordNotWholeEndsThePlayBack) {
  struct Case {
    const char* name;
    int64_t at;  // from the last record's head
    uint64_t value;
  };
  const Case cases[] = {
      {"a flipped byte in its bytes", 32 + 100, 0},
      {"a length of a terabyte", 16, uint64_t{1} << 40},
      {"an offset at the end of the offsets", 8, uint64_t{INT64_MAX - 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vel::testing::ScratchDir dir;
    const std::string stem = dir.path() + "j";
    const std::vector<uint8_t> a(kBlock, 1), b(kBlock, 2), d(kBlock, 3);
    {
      auto j = JournalFs::Open(OpenInner(dir.path()), stem);
      ASSERT_TRUE(j);
      ASSERT_FALSE((*j)->WriteAt(a, kBlock).err);
      ASSERT_FALSE((*j)->WriteAt(a, 2 * kBlock).err);
      ASSERT_FALSE((*j)->Sync());
      ASSERT_FALSE((*j)->WriteAt(b, kBlock).err);
      ASSERT_FALSE((*j)->WriteAt(d, 2 * kBlock).err);
      ASSERT_FALSE((*j)->Close());
    }
    // Both writes in place went to the second file after the seal.
    const std::string path = stem + ".rwt";
    const int64_t last = kJournalHead + 32 + kBlock;  // after the head and the first record
    {
      std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(last + c.at);
      if (c.value == 0) {
        f.put(9);
      } else {
        uint8_t be[8];
        StoreBE64(be, c.value);
        f.write(reinterpret_cast<const char*>(be), 8);
      }
    }
    auto inner = OpenInner(dir.path());
    ASSERT_FALSE(ReplayJournal(stem, *inner));
    std::string want(static_cast<size_t>(3 * kBlock), '\0');
    std::fill(want.begin() + kBlock, want.begin() + 2 * kBlock, '\2');
    std::fill(want.begin() + 2 * kBlock, want.end(), '\1');
    EXPECT_EQ(Content(*inner), want);
    std::string head(static_cast<size_t>(kJournalHead), '\1');
    std::ifstream(path, std::ios::binary).read(head.data(), kJournalHead);
    EXPECT_EQ(head, std::string(static_cast<size_t>(kJournalHead), '\0')) << "emptied";
    (void)inner->Close();
  }
}

// A head no write leaves (a flipped byte): the open refuses the base, for
// the writes in place it names exist nowhere else, and the full repair
// drops the file and goes on from the block file's appends alone.
TEST(JournalFs, ADamagedHeadRefusesThePlayBackUntilARepairDropsIt) {
  const std::pair<int64_t, const char*> fields[] = {
      {0, "magic"}, {12, "sequence number"}, {20, "block-file size"}, {36, "other file's end"}, {47, "check"}};
  for (const auto& [at, name] : fields) {
    SCOPED_TRACE(name);
    vel::testing::ScratchDir dir;
    const std::string stem = dir.path() + "j";
    const std::vector<uint8_t> a(kBlock, 1), b(kBlock, 2);
    {
      auto j = JournalFs::Open(OpenInner(dir.path()), stem);
      ASSERT_TRUE(j);
      ASSERT_FALSE((*j)->WriteAt(a, kBlock).err);
      ASSERT_FALSE((*j)->Sync());
      ASSERT_FALSE((*j)->WriteAt(b, kBlock).err);      // held: in the journal only
      ASSERT_FALSE((*j)->WriteAt(a, 2 * kBlock).err);  // an append
      ASSERT_FALSE((*j)->Close());
    }
    const std::string path = stem + ".rwt";
    {
      std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
      f.seekg(at);
      const char c = static_cast<char>(f.get());
      f.seekp(at);
      f.put(static_cast<char>(~c));
    }
    const auto journal = [&] {
      std::ifstream in(path, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string damaged = journal();
    std::string before(static_cast<size_t>(3 * kBlock), '\0');
    std::fill(before.begin() + kBlock, before.end(), '\1');
    {
      auto inner = OpenInner(dir.path());
      EXPECT_TRUE(ReplayJournal(stem, *inner).Is(errs::BaseCorrupted));
      EXPECT_EQ(Content(*inner), before);
      (void)inner->Close();
    }
    EXPECT_EQ(journal(), damaged) << "kept for the repair";
    EXPECT_FALSE(JournalFs::Open(OpenInner(dir.path()), stem)) << "the open refuses it too";
    {
      auto inner = OpenInner(dir.path());
      EXPECT_FALSE(ReplayJournal(stem, *inner, nullptr, JournalDamage::Drop));
      EXPECT_EQ(Content(*inner), before);
      (void)inner->Close();
    }
    auto j = JournalFs::Open(OpenInner(dir.path()), stem);
    ASSERT_TRUE(j) << "dropped: nothing left to refuse";
    EXPECT_FALSE((*j)->Close());
  }
}

// A sync of the block file that failed may have left the writes since the
// last one off the disk for good, and the kernel reports that only once:
// the next sync writes the appends since then again, each checked against
// its record, before it reports success; where the file no longer holds
// them as written, every sync fails from then on.
TEST(JournalFs, ASyncAfterAFailedOneWritesTheAppendsAgain) {
  for (const bool lost : {false, true}) {
    SCOPED_TRACE(lost ? "the appends gone from memory too" : "the appends still readable");
    vel::testing::ScratchDir dir;
    const std::string stem = dir.path() + "j";
    PowerLossFs layer(dir.path());
    const std::vector<uint8_t> a(kBlock, 1), b(kBlock, 2), c(kBlock, 3);
    auto j = JournalFs::Open(OpenInner(dir.path()), stem);
    ASSERT_TRUE(j);
    ASSERT_FALSE((*j)->WriteAt(a, kBlock).err);
    ASSERT_FALSE((*j)->Sync());
    ASSERT_FALSE((*j)->WriteAt(b, 2 * kBlock).err);
    ASSERT_FALSE((*j)->WriteAt(b, 3 * kBlock).err);
    layer.FailNextSync(".db", EIO);
    EXPECT_TRUE((*j)->Sync());
    ASSERT_FALSE((*j)->WriteAt(c, 3 * kBlock).err);  // over an append the failed sync covered
    ASSERT_FALSE((*j)->WriteAt(c, 4 * kBlock).err);
    if (lost) {
      // Pages the kernel dropped: the file reads back what the disk has.
      std::fstream f(stem + ".db", std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(2 * kBlock + 5);
      f.put(9);
    }
    EXPECT_EQ(static_cast<bool>((*j)->Sync()), lost);
    EXPECT_EQ(static_cast<bool>((*j)->SyncAppends()), lost);
    if (lost) {
      (void)(*j)->Close();
      continue;
    }
    layer.Cut();
    (void)(*j)->Close();
    std::mt19937_64 rng(7);
    layer.Restore(rng, PowerLossFs::Loss::DropAll);
    auto inner = OpenInner(dir.path());
    ASSERT_FALSE(ReplayJournal(stem, *inner));
    std::string want(static_cast<size_t>(5 * kBlock), '\0');
    std::fill(want.begin() + kBlock, want.begin() + 2 * kBlock, '\1');
    std::fill(want.begin() + 2 * kBlock, want.begin() + 3 * kBlock, '\2');
    std::fill(want.begin() + 3 * kBlock, want.end(), '\3');
    const std::string got = Content(*inner);
    const auto diff = std::mismatch(want.begin(), want.end(), got.begin(), got.end());
    EXPECT_TRUE(got == want) << "what a sync reported on the disk differs from byte "
                             << (diff.first - want.begin()) << " of " << got.size();
    (void)inner->Close();
  }
  // A disk that keeps failing: after five in a row no sync passes.
  {
    vel::testing::ScratchDir dir;
    PowerLossFs layer(dir.path());
    auto j = JournalFs::Open(OpenInner(dir.path()), dir.path() + "j");
    ASSERT_TRUE(j);
    for (int i = 0; i < 5; ++i) {
      ASSERT_FALSE((*j)->WriteAt(std::vector<uint8_t>(kBlock, 1), (i + 1) * kBlock).err);
      layer.FailNextSync(".db", EIO);
      EXPECT_TRUE((*j)->Sync()) << i;
    }
    EXPECT_TRUE((*j)->Sync()) << "a sync passes after five failed";
    (void)(*j)->Close();
  }
}

// A failed sync of a journal file may have dropped its records, and a later
// sync would not say so: no seal passes from then on, so nothing is written
// in place behind a journal a loss could find broken; reads still see every
// write, and a kill keeps them all for the next open.
TEST(JournalFs, AFailedSyncOfTheJournalFailsEveryLaterSeal) {
  vel::testing::ScratchDir dir;
  const std::string stem = dir.path() + "j";
  const std::vector<uint8_t> a(kBlock, 1), b(kBlock, 2), c(kBlock, 3);
  std::string want(static_cast<size_t>(3 * kBlock), '\0');
  std::fill(want.begin() + kBlock, want.begin() + 2 * kBlock, '\2');
  std::fill(want.begin() + 2 * kBlock, want.end(), '\3');
  {
    PowerLossFs layer(dir.path());
    auto j = JournalFs::Open(OpenInner(dir.path()), stem);
    ASSERT_TRUE(j);
    ASSERT_FALSE((*j)->WriteAt(a, kBlock).err);
    ASSERT_FALSE((*j)->Sync());
    ASSERT_FALSE((*j)->WriteAt(b, kBlock).err);  // held
    layer.FailNextSync(".rwt", EIO);             // the file the seal seals
    EXPECT_TRUE((*j)->Sync());
    EXPECT_TRUE((*j)->Sync()) << "a later seal passes";
    ASSERT_FALSE((*j)->WriteAt(c, 2 * kBlock).err);
    EXPECT_EQ(Content(**j), want);
    (void)(*j)->Close();
  }
  auto inner = OpenInner(dir.path());
  ASSERT_FALSE(ReplayJournal(stem, *inner));
  EXPECT_TRUE(Content(*inner) == want) << "a kill keeps every write";
  (void)inner->Close();
}

// A journal that cannot be written fails the write, which then changes
// nothing, not even what reads see.
TEST(JournalFs, AWriteTheJournalCannotTakeFails) {
  vel::testing::ScratchDir dir;
  PowerLossFs layer(dir.path());
  auto j = JournalFs::Open(OpenInner(dir.path()), dir.path() + "j");
  ASSERT_TRUE(j);
  const std::vector<uint8_t> a(kBlock, 1), b(kBlock, 2);
  ASSERT_FALSE((*j)->WriteAt(a, kBlock).err);
  layer.FailWrites(ENOSPC);
  EXPECT_TRUE((*j)->WriteAt(b, kBlock).err);
  EXPECT_TRUE((*j)->WriteAt(b, 2 * kBlock).err);
  layer.FailWrites(0);
  std::string want(static_cast<size_t>(2 * kBlock), '\0');
  std::fill(want.begin() + kBlock, want.end(), '\1');
  EXPECT_EQ(Content(**j), want);
  EXPECT_FALSE((*j)->Sync());
  EXPECT_FALSE((*j)->Close());
}

TEST(JournalFs, NoJournalIsNothingToPlayBack) {
  vel::testing::ScratchDir dir;
  auto inner = OpenInner(dir.path());
  const std::vector<uint8_t> a(kBlock, 1);
  ASSERT_FALSE(inner->WriteAt(a, kBlock).err);
  EXPECT_FALSE(ReplayJournal(dir.path() + "j", *inner));
  EXPECT_EQ(*inner->Stat(), 2 * kBlock);
  // An empty file from an earlier open changes nothing either.
  std::ofstream(dir.path() + "j.rws").put('x');
  EXPECT_FALSE(ReplayJournal(dir.path() + "j", *inner));
  EXPECT_EQ(*inner->Stat(), 2 * kBlock);
  (void)inner->Close();
}

}  // namespace
}  // namespace vel::engine
