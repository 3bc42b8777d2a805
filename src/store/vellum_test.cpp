/*
 * Checks the store against real files in scratch folders: path and key rules, the round trip of
 * plain and sealed documents, listing, removal and racing readers. Several tests change files
 * behind the store's back, through Write or unlink, to tell whether an answer came from the cache
 * or from disk. Others compare a snapshot of the folder tree before and after a failing call. A
 * true Error means failure, so EXPECT_FALSE around a call that returns an Error expects success.
 */
#include "store/vellum.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/crypto.h"
#include "common/file_util.h"
#include "store/store_errors.h"
#include "store/testing/store_testing.h"
#include "support/scratch.h"

namespace vel::store {
namespace {

using vel::testing::ScratchDir;

// The root must end in "/", because the file name is appended as it is; main.cfg itself need not
// exist. Indenting is forced on so that the tests can compare exact bytes.
std::unique_ptr<VellumT> OpenAt(const std::string& root, OptionsT o = {}) {
  o.Opt.Ident = true;
  auto r = VellumT::Open(root + "main.cfg", std::move(o));
  EXPECT_TRUE(r.ok());
  return std::move(*r);
}

// Goes past the store, so its caches learn nothing of the new content. The assertion ends only
// this helper; the calling test runs on.
void Write(const std::string& path, std::string_view data) {
  ASSERT_FALSE(WriteFileAtomic(path, data, 0644));
}

TEST(StoreVellum, OpenSplitsRootAndNameAndTouchesNothing) {
  auto s = VellumT::Open("/opt/srv/nowhere/cfg/main.cfg", {});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->path(), "/opt/srv/nowhere/cfg");
  EXPECT_EQ((*s)->name(), "main.cfg");
  EXPECT_EQ(*(*s)->calcPath("tasks"), "/opt/srv/nowhere/cfg/tasks");
  EXPECT_EQ(*(*s)->calcPath("/tasks"), "/opt/srv/nowhere/cfg/tasks");
  EXPECT_EQ(*(*s)->calcPath("tasks///"), "/opt/srv/nowhere/cfg/tasks");
  EXPECT_EQ(*(*s)->calcPath("grp/b1/.g5"), "/opt/srv/nowhere/cfg/grp/b1/.g5");
  struct stat st;
  // Neither Open nor calcPath may have created a folder.
  EXPECT_NE(::stat("/opt/srv/nowhere", &st), 0);

  auto bare = VellumT::Open("main.cfg", {});
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ((*bare)->path(), "");
  EXPECT_EQ(*(*bare)->calcPath("tasks"), "/tasks");

  // The length 6 keeps the byte after the NUL; without it the view would end at "cfg/" and repeat
  // the case before.
  for (std::string_view bad : {std::string_view(""), std::string_view("cfg/"),
                               std::string_view("cfg/\0x", 6)}) {
    auto r = VellumT::Open(bad, {});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(IncorrectBaseName));
    EXPECT_EQ(r.error().Text(), "#10000 incorrect base name");
  }
}

TEST(StoreVellum, CollectionPathsCannotLeaveTheRoot) {
  auto s = VellumT::Open("/r/main.cfg", {});
  using namespace std::literals;
  // The sv suffix keeps the bytes after a NUL: as a plain C string the last case would shrink to
  // "ta" and be accepted.
  for (std::string_view bad : {""sv, "/"sv, "//"sv, "."sv, ".."sv, "grp/.."sv, "../x"sv, "grp//b1"sv,
                               "./tasks"sv, "//tasks"sv, "a\\b"sv, "ta\0sks"sv}) {
    auto r = (*s)->calcPath(bad);
    EXPECT_FALSE(r.ok()) << bad;
    // RM gets its folder from calcPath, so it must refuse the same paths before it touches the
    // disk.
    EXPECT_FALSE((*s)->RM(bad).ok()) << bad;
  }
  EXPECT_TRUE((*s)->calcPath(".g5").ok());  // a leading dot is a plain name
}

TEST(StoreVellum, KeysAreSingleFileNames) {
  using namespace std::literals;
  for (std::string_view bad : {""sv, "."sv, ".."sv, "a/b"sv, "a\\b"sv, "__$t_.x"sv, "x\0y"sv})
    EXPECT_FALSE(CheckKey(bad).ok()) << bad;
  EXPECT_EQ(CheckKey("a/b").Text(), "invalid document key: \"a/b\"");
  // With allowTemp the prefix is accepted; the other rules still hold.
  EXPECT_FALSE(CheckKey("__$t_.x", true));
  EXPECT_FALSE(CheckKey(".g5"));
  // Only "." and ".." are special; a longer run of dots is an ordinary name.
  EXPECT_FALSE(CheckKey("...."));
}

// A store on a scratch folder with one empty collection "c".
class StoreVellumDoc : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0); }
  // The order of the members matters: the scratch folder must exist before the store opens on it,
  // and the options are taken from that store.
  ScratchDir dir;
  std::unique_ptr<VellumT> s = OpenAt(dir.path());
  const std::string folder = dir.path() + "c";
  const OptionsInstT o = s->options().CalcOption("c");
};

TEST_F(StoreVellumDoc, PutWritesIndentedJsonCrashSafelyAndGetReadsIt) {
  ValueMap doc{{"id", Value::F64(7)}, {"name", Value::Str("n")}};
  ASSERT_FALSE(s->PutDocument("7", folder, doc, o));
  auto tree = testing::Tree(dir.path());
  // The two entries are the folder "c/" and the file "c/7".
  ASSERT_EQ(tree.size(), 2u) << "no temporary file is left";
  // The snapshot prints the mode in decimal: 0644 is 6*64 + 4*8 + 4 = 420.
  EXPECT_EQ(tree["c/7"], "420:{\n  \"id\": 7,\n  \"name\": \"n\"\n}");  // 0644

  auto back = s->GetDocument("7", folder, o);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(**back, doc);
  // Served from the cache from now on: the same shared map.
  EXPECT_EQ(s->GetDocument("7", folder, o)->get(), back->get());
}

TEST_F(StoreVellumDoc, AWrittenDocumentDecodesFromTheCachedBytes) {
  ValueMap doc{{"id", Value::Str("k")}};
  ASSERT_FALSE(s->PutDocument("k", folder, doc, o));
  // With the file gone, the read below can succeed only from the bytes that the write left in the
  // cache.
  ASSERT_EQ(::unlink((folder + "/k").c_str()), 0);
  auto back = s->GetDocument("k", folder, o);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(**back, doc);
}

TEST_F(StoreVellumDoc, ReadFailuresAreReportedAndNotCached) {

  auto missing = s->GetDocument("none", folder, o);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().ErrnoValue(), ENOENT);

  Write(folder + "/empty", "");
  EXPECT_EQ(s->GetDocument("empty", folder, o).error().Text(), "empty document");
  Write(folder + "/bad", "{\"id\": ");
  EXPECT_FALSE(s->GetDocument("bad", folder, o).ok());
  Write(folder + "/bad", "{\"id\": 1}");  // nothing was cached: the fix is seen
  EXPECT_TRUE(s->GetDocument("bad", folder, o).ok());
}

TEST_F(StoreVellumDoc, AFailedEncodingLeavesFileAndCache) {
  ValueMap good{{"id", Value::F64(1)}};
  ASSERT_FALSE(s->PutDocument("1", folder, good, o));
  ASSERT_TRUE(s->GetDocument("1", folder, o).ok());
  auto before = testing::Tree(dir.path());
  // JSON has no form for infinity, so the encoder fails before the store takes its lock or opens a
  // file.
  ValueMap nan{{"id", Value::F64(std::numeric_limits<double>::infinity())}};
  EXPECT_TRUE(s->PutDocument("1", folder, nan, o));
  EXPECT_EQ(testing::Tree(dir.path()), before);
  // The earlier content must still be served after the failed call.
  EXPECT_EQ(**s->GetDocument("1", folder, o), good);
}

TEST_F(StoreVellumDoc, TemporaryNamesAreNeverListed) {
  ASSERT_EQ(::mkdir((folder + "/sub").c_str(), 0755), 0);
  // A folder and a file that both begin with a dot: the folder is skipped for its type, while the
  // file ".h" is listed.
  ASSERT_EQ(::mkdir((folder + "/.g5").c_str(), 0755), 0);
  Write(folder + "/b", "{}");
  Write(folder + "/a", "{}");
  Write(folder + "/.h", "{}");
  Write(folder + "/__$t_.left", "{}");  // left over by a crash
  auto names = s->Names(folder);
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(**names, (std::vector<std::string>{".h", "a", "b"}));

  // PutDocument accepts a temporary name, but the cached list must not gain it.
  ASSERT_FALSE(s->PutDocument("__$t_.x", folder, ValueMap{}, o));
  ASSERT_FALSE(s->PutDocument("0", folder, ValueMap{}, o));
  // "0" stands last because it was appended to the cached list; a fresh listing would sort it
  // between ".h" and "a".
  EXPECT_EQ(**s->Names(folder), (std::vector<std::string>{".h", "a", "b", "0"}));
  EXPECT_EQ(**names, (std::vector<std::string>{".h", "a", "b"})) << "a handed-out list never changes";
}

TEST(StoreVellum, AMissingFolderIsFolderNotFoundJoinedWithTheOsError) {
  auto r = VellumT::getFileList("/opt/velmar-no-such-folder/x");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(FolderNotFound));
  // The errno must still be found inside the joined error.
  EXPECT_EQ(r.error().ErrnoValue(), ENOENT);
  EXPECT_TRUE(r.error().Text().starts_with("#20000 folder not found\n")) << r.error().Text();
}

TEST(StoreVellum, SealedDocumentsUseAFreshNonceAndFailOnAnyChangedByte) {
  ScratchDir dir;
  OptionsT opts;
  opts.Direct["udl"].Encryption = true;
  opts.Direct["udl"].SecureKey = "0123456789abcdef0123456789abcdef";
  opts.Direct["udl"].Encoder = &Msg;
  auto s = OpenAt(dir.path(), opts);
  const std::string folder = dir.path() + "udl";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  const OptionsInstT o = s->options().CalcOption("udl");
  ValueMap doc{{"hashLogin", Value::U64(~0ull)}, {"login", Value::Str("root")}};
  ASSERT_FALSE(s->PutDocument("a", folder, doc, o));
  ASSERT_FALSE(s->PutDocument("b", folder, doc, o));
  const std::string a = *ReadWholeFile(folder + "/a");
  const std::string b = *ReadWholeFile(folder + "/b");
  // Equal documents under one key must differ on disk, since each sealing draws its own nonce.
  EXPECT_NE(a, b);
  // GCM does not pad: the ciphertext is as long as the encoded document, and only the nonce and
  // the tag are added.
  EXPECT_EQ(a.size(), kGcmNonceSize + Msg.Marshal(doc)->size() + kGcmTagSize);
  EXPECT_EQ(*DecryptAES(o.SecureKey, a), *DecryptAES(o.SecureKey, b));

  // Flips one bit in each byte in turn, so the nonce, the ciphertext and the tag are all covered.
  for (size_t i = 0; i < a.size(); ++i) {
    std::string bent = a;
    bent[i] = static_cast<char>(bent[i] ^ 0x01);
    // A new store starts with empty caches, so the bent file has to be read from disk.
    auto fresh = OpenAt(dir.path(), opts);
    Write(folder + "/x", bent);
    EXPECT_FALSE(fresh->GetDocument("x", folder, o).ok()) << "byte " << i;
  }
  auto fresh = OpenAt(dir.path(), opts);
  // 27 bytes is one short of a 12-byte nonce and a 16-byte tag, so not even an empty document
  // fits.
  Write(folder + "/short", a.substr(0, 27));
  EXPECT_FALSE(fresh->GetDocument("short", folder, o).ok());
  OptionsInstT wrong = o;
  wrong.SecureKey[0] ^= 1;
  // The wrong key comes first on purpose: its failure must not be cached, or the right key would
  // fail on the next line.
  EXPECT_TRUE(fresh->GetDocument("a", folder, wrong).error().Is(ErrCipherAuth));
  EXPECT_EQ(**fresh->GetDocument("a", folder, o), doc);
}

TEST(StoreVellum, RmRemovesOneCollectionAndItsCacheEntries) {
  ScratchDir dir;
  auto s = OpenAt(dir.path());
  const OptionsInstT o = s->options().CalcOption("grp");
  // Parents come before children, since mkdir makes one level at a time. "grp/b10" shares its
  // first letters with "grp/b1" and must outlive it.
  for (const char* c : {"grp", "grp/b1", "grp/b1/.g5", "grp/b10"}) {
    const std::string f = dir.path() + c;
    ASSERT_EQ(::mkdir(f.c_str(), 0755), 0);
    ASSERT_FALSE(s->PutDocument("d", f, ValueMap{}, o));
    // Fills the list cache too, so that the checks after RM can notice an entry left behind.
    ASSERT_TRUE(s->Names(f).ok());
  }
  EXPECT_FALSE(s->RM("grp/b1/"));
  EXPECT_FALSE(s->RM("grp/b1"));  // already gone: no error
  auto tree = testing::Tree(dir.path());
  EXPECT_EQ(tree.count("grp/b1/"), 0u);
  EXPECT_EQ(tree.count("grp/b10/d"), 1u);
  EXPECT_EQ(tree.count("grp/d"), 1u);
  // A list still in the cache would be returned without a look at the disk, so this error shows
  // that it was dropped.
  EXPECT_TRUE(s->Names(dir.path() + "grp/b1").error().Is(FolderNotFound));
  // The same for a document one level further down.
  EXPECT_FALSE(s->GetDocument("d", dir.path() + "grp/b1/.g5", o).ok());
  EXPECT_TRUE(s->GetDocument("d", dir.path() + "grp/b10", o).ok());
}

TEST(StoreVellum, DeepCopyIsIndependentOfItsSource) {
  ValueMap src{{"m", Value::Map({{"n", Value()}})}, {"l", Value::List({Value(), Value::I8(1)})}};
  ValueMap copy = DeepCopyMap(src);
  EXPECT_EQ(copy, src);
  (*copy["m"].IfMap())["n"] = Value::I64(5);
  // The change went into a nested map, so a copy that shared its inner values would show it here.
  EXPECT_EQ(src["m"], Value::Map({{"n", Value()}}));
}

// Readers racing a writer: the cache never goes back to older content.
TEST_F(StoreVellumDoc, ConcurrentReadsNeverCacheOlderContent) {
  // Counting starts at 0, the value each reader starts from, so any drop means that older content
  // came back.
  ASSERT_FALSE(s->PutDocument("k", folder, ValueMap{{"n", Value::F64(0)}}, o));
  std::atomic<bool> done{false};
  std::atomic<bool> backwards{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      double seen = 0;
      while (!done) {
        s->CacheDocument().Remove(folder + "/k");  // force file reads as well
        auto d = s->GetDocument("k", folder, o);
        if (!d.ok()) continue;
        double n = *(*d)->at("n").If<double>();
        // The writer only counts upwards, so a smaller number than this reader saw before can only
        // be stale content put back.
        if (n < seen) backwards = true;
        seen = n;
      }
    });
  }
  constexpr int kWrites = 200;
  for (int i = 1; i <= kWrites; ++i)
    ASSERT_FALSE(s->PutDocument("k", folder, ValueMap{{"n", Value::F64(i)}}, o));
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_FALSE(backwards);
  // After the last write and with the readers joined, the final value must be served, from the
  // cache or from the file.
  EXPECT_EQ((*s->GetDocument("k", folder, o))->at("n"), Value::F64(kWrites));
}

}  // namespace
}  // namespace vel::store
