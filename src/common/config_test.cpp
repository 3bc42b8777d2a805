/*
 * Writes real files into a scratch folder, loads them with NewOptions and checks the getters, the
 * setters' answers or the file that Save leaves. Every successful load repoints the global Cfg, so
 * the cases work on the pointer they got back. They run from decoding and defaults through failed
 * loads and setter checks to saving, with parallel saves among them.
 */
#include "common/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "common/file_util.h"
#include "support/scratch.h"

namespace vel {
namespace {

// File names are appended straight to dir.path(), which therefore has to end in a slash.
class ConfigFile : public ::testing::Test {
 protected:
  testing::ScratchDir dir;
  std::string Write(const std::string& name, const std::string& text) {
    std::string p = dir.path() + name;
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the path is handed out.
    std::ofstream(p) << text;
    return p;
  }
  // Each call overwrites the same config.db.json. A failed load is recorded and gives null, which
  // is why callers assert on the pointer before using it.
  CfgT* Load(const std::string& text) {
    auto r = NewOptions(Write("config.db.json", text));
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? *r : nullptr;
  }
};

TEST_F(ConfigFile, EmptyObjectLoadsWithDefaults) {
  CfgT* c = Load("{}");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(Cfg, c);
  EXPECT_EQ(c->Port(), 0);
  EXPECT_EQ(c->TryConnect(), 1);
  EXPECT_EQ(c->WebTimeout(), "1m");
  // The default "1m" is 60 s times 10^9 ns.
  EXPECT_EQ(c->DTimeout(), 60'000'000'000);
  EXPECT_EQ(c->Looping().Type, LoopInherit);
  EXPECT_FALSE(c->WebEnable());
  EXPECT_EQ(c->ConfigPath(), dir.path() + "config.db.json");
  EXPECT_FALSE(c->AppPath().empty());
  EXPECT_FALSE(c->RunPath().empty());
}

TEST_F(ConfigFile, KeysMatchWithoutCaseAndUnknownKeysAreIgnored) {
  CfgT* c = Load(R"({"PORT": 8000, "tryconnect": 3, "Web_Client_Api": {"Enable": true, "timeout": "90s"},
                     "looping": {"type": 2, "lt": "2d"}, "extra": [1, 2], "address": null})");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Port(), 8000);
  EXPECT_EQ(c->TryConnect(), 3);
  EXPECT_TRUE(c->WebEnable());
  EXPECT_EQ(c->DTimeout(), 90'000'000'000);
  // "2d" is 2 × 86,400 s, or 172,800,000,000,000 ns; retention lifetimes accept days, unlike the
  // web time-out.
  EXPECT_EQ(c->Looping().LifeTime, 2 * 86'400'000'000'000);
  EXPECT_EQ(c->Address(), "");
}

TEST_F(ConfigFile, BadFilesFailTheLoad) {
  // error_part is a fragment of the message, not the whole. The type 300 exceeds 255 and so names
  // uint8, and "1d" fails because the web time-out takes no days.
  struct Case {
    const char* text;
    const char* error_part;
  } cases[] = {
      {R"({"port": "80"})", "cannot unmarshal string"},
      {R"({"port": 1.5})", "cannot unmarshal number"},
      {R"({"looping": {"type": 300}})", "uint8"},
      {R"({"web_client_api": 5})", "object"},
      {R"({"port": 1)", ""},
      {R"({"web_client_api": {"timeout": "1d"}})", "time: unknown unit \"d\" in duration \"1d\""},
      {R"({"web_client_api": {"timeout": "soon"}})", "time: invalid duration"},
  };
  for (const auto& c : cases) {
    // The two time-out rows fail after their record was published, so Cfg points at it from then
    // on; the other rows leave Cfg alone.
    auto r = NewOptions(Write("bad.json", c.text));
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.error().Text().find(c.error_part), std::string::npos) << r.error().Text();
  }
  EXPECT_FALSE(NewOptions(dir.path() + "missing.json").ok());
}

// The load itself succeeds: only the parsed lifetime is lost, and the text remains readable for a
// later save.
TEST_F(ConfigFile, ALifetimeThatDoesNotParseLeavesZero) {
  CfgT* c = Load(R"({"looping": {"type": 2, "lt": "forever"}})");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Looping().Lt, "forever");
  EXPECT_EQ(c->Looping().LifeTime, 0);
}

TEST_F(ConfigFile, AReadCacheSizeAboveTheBoundIsCutAtLoad) {
  // 10^18 still fits an int64, so it passes decoding and is cut to 10000 afterwards; 10001 is the
  // first value over the bound.
  for (const char* text : {R"({"read_cache_size": 1000000000000000000})", R"({"read_cache_size": 10001})"}) {
    CfgT* c = Load(text);
    ASSERT_NE(c, nullptr) << text;
    EXPECT_EQ(c->ReadCacheSize(), kMaxReadCacheSize) << text;
  }
  // Loading applies the upper bound only, so 0 stays although it lies below kMinReadCacheSize.
  CfgT* dflt = Load(R"({"read_cache_size": 0})");
  ASSERT_NE(dflt, nullptr);
  EXPECT_EQ(dflt->ReadCacheSize(), 0);
}

TEST_F(ConfigFile, DotSlashNamesAreTakenAgainstTheMainFolder) {
  Write("main.json", R"({"port": 1234})");
  std::string saved = MainPath;
  MainPath = dir.path();
  auto r = NewOptions("./main.json");
  // Restored before the assertions, because a failing ASSERT leaves the function at once and later
  // tests would see the changed folder.
  MainPath = saved;
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ((*r)->Port(), 1234);
  EXPECT_EQ((*r)->ConfigPath(), dir.path() + "main.json");

  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  // Without a leading "./" the name is not joined to MainPath, so it is found only because the
  // working folder was changed.
  auto rel = NewOptions("main.json");
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_TRUE(rel.ok());
}

TEST_F(ConfigFile, SettersCheckAndStore) {
  CfgT* c = Load("{}");
  ASSERT_NE(c, nullptr);
  // An Error is true when it holds a failure, so EXPECT_FALSE means that the value was accepted.
  EXPECT_FALSE(c->SetPort(65535));
  EXPECT_TRUE(c->SetPort(65536).Is(errs::IncorrectPropIpPort));
  EXPECT_TRUE(c->SetPort(-1).Is(errs::IncorrectPropIpPort));
  EXPECT_EQ(c->Port(), 65535);

  EXPECT_FALSE(c->SetAddress("::1"));
  EXPECT_FALSE(c->SetAddress("10.0.0.1"));
  // The last octet exceeds 255, and "host" is a name, which is not resolved. Neither replaces the
  // stored 10.0.0.1.
  EXPECT_TRUE(c->SetAddress("10.0.0.256").Is(errs::IncorrectPropIpAddres));
  EXPECT_TRUE(c->SetAddress("host").Is(errs::IncorrectPropIpAddres));
  EXPECT_EQ(c->Address(), "10.0.0.1");
  EXPECT_FALSE(c->SetAddress(""));

  // Clamped, not refused.
  EXPECT_FALSE(c->SetReadCacheSize(5));
  EXPECT_EQ(c->ReadCacheSize(), 100);
  EXPECT_FALSE(c->SetReadCacheSize(20000));
  EXPECT_EQ(c->ReadCacheSize(), 10000);

  EXPECT_TRUE(c->SetLooping(3, "").Is(errs::IncorrectPropLoopingDuration));
  // Type 4 is refused before its valid "1h" is parsed. Type 0 skips parsing altogether, so
  // "garbage" is stored with a lifetime of 0.
  EXPECT_TRUE(c->SetLooping(4, "1h").Is(errs::IncorrectPropLoopingType));
  EXPECT_FALSE(c->SetLooping(0, "garbage"));
  EXPECT_EQ(c->Looping(), (LoopingT{0, "garbage", 0}));
  EXPECT_FALSE(c->SetLooping(2, "1d"));
  EXPECT_EQ(c->Looping(), (LoopingT{2, "1d", 86'400'000'000'000}));

  // Zero is stored without touching the processor limit of the test process.
  c->SetCPU(0);
  EXPECT_EQ(c->CPU(), 0);
}

TEST_F(ConfigFile, WebSettingsAreStoredStepByStep) {
  CfgT* c = Load("{}");
  ASSERT_NE(c, nullptr);
  // The port passes and is stored, then the address fails before enable and time-out are reached:
  // 8080 stays, enable is still false and "1m" is left from the load.
  EXPECT_TRUE(c->SetWebClientApi(true, 8080, "not-an-ip", "2m").Is(errs::IncorrectPropIpAddres));
  EXPECT_EQ(c->WebPort(), 8080);
  EXPECT_FALSE(c->WebEnable());
  EXPECT_EQ(c->WebTimeout(), "1m");

  // Days are refused here so that a saved time-out always loads again.
  Error e = c->SetWebClientApi(true, 8081, "127.0.0.1", "1d");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "time: unknown unit \"d\" in duration \"1d\"");
  EXPECT_TRUE(c->WebEnable());
  EXPECT_EQ(c->WebAddress(), "127.0.0.1");
  EXPECT_EQ(c->WebTimeout(), "1m");

  EXPECT_FALSE(c->SetWebClientApi(true, 8081, "", "30s"));
  EXPECT_EQ(c->DTimeout(), 30'000'000'000);
  // The port is checked first, so 70000 changes nothing and 8081 remains.
  EXPECT_TRUE(c->SetWebClientApi(true, 70000, "", "30s").Is(errs::IncorrectPropIpPort));
  EXPECT_EQ(c->WebPort(), 8081);
}

TEST_F(ConfigFile, SaveWritesDeclaredKeysWithThreeBlankIndent) {
  CfgT* c = Load(R"({"tryConnect": 0, "unknown": {"x": 1}, "db_path": "/data/<db>&", "hot_start": true})");
  ASSERT_NE(c, nullptr);
  ASSERT_FALSE(c->Save());
  auto text = ReadWholeFile(c->ConfigPath());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "{\n"
            "   \"port\": 0,\n"
            "   \"address\": \"\",\n"
            "   \"tryConnect\": 1,\n"
            "   \"db_path\": \"/data/\\u003cdb\\u003e\\u0026\",\n"
            "   \"cpu\": 0,\n"
            "   \"read_cache_size\": 0,\n"
            "   \"baseAutoRepair\": false,\n"
            "   \"web_client_api\": {\n"
            "      \"enable\": false,\n"
            "      \"port\": 0,\n"
            "      \"address\": \"\",\n"
            "      \"timeout\": \"1m\"\n"
            "   },\n"
            "   \"looping\": {\n"
            "      \"type\": 0,\n"
            "      \"lt\": \"\"\n"
            "   },\n"
            "   \"hot_start\": true\n"
            "}");
  // Saved files load again with the same settings.
  auto again = NewOptions(c->ConfigPath());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->DbPath(), "/data/<db>&");
}

TEST_F(ConfigFile, SaveReplacesTheFileWholeAndKeepsItsMode) {
  CfgT* c = Load("{}");
  ASSERT_NE(c, nullptr);
  // 0600 differs from the 0644 that Save passes on, so finding 0600 afterwards shows that the
  // existing file's mode was kept.
  ASSERT_EQ(chmod(c->ConfigPath().c_str(), 0600), 0);
  ASSERT_FALSE(c->SetPort(7000));
  ASSERT_FALSE(c->Save());
  struct stat st;
  ASSERT_EQ(stat(c->ConfigPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(access((c->ConfigPath() + ".tmp").c_str(), F_OK), 0);
  auto again = NewOptions(c->ConfigPath());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->Port(), 7000);
}

TEST_F(ConfigFile, ConcurrentSavesEachLeaveAWholeFile) {
  CfgT* c = Load("{}");
  ASSERT_NE(c, nullptr);
  // 320 saves in all compete for one path, with the threads setting ports 1000 to 1007.
  constexpr int kThreads = 8, kSaves = 40;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSaves; ++i) {
        (void)c->SetPort(1000 + t);
        // Failures are only counted here and are checked once the threads have been joined.
        if (c->Save()) failed.fetch_add(1);
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  auto again = NewOptions(c->ConfigPath());
  ASSERT_TRUE(again.ok()) << again.error().Text();
  // Each SetPort is followed by a save on the same thread, so the last save to take its turn runs
  // after the last port change and must have written the final value.
  EXPECT_EQ((*again)->Port(), c->Port());
  // A temporary file left behind by one of the saves would appear here under another name.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string(), "config.db.json");
}

TEST_F(ConfigFile, ReadsLikeTheStoresDocuments) {
  // Invalid UTF-8 inside a text reads as U+FFFD, as in every stored document.
  CfgT* c = Load("{\"db_path\": \"/data/a\xff\"}");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->DbPath(), "/data/a\xEF\xBF\xBD");
  // A syntax fault says what it is, without the JSON library's own tag.
  auto r = NewOptions(Write("bad.json", R"({"port": 1)"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Text().starts_with("json: ")) << r.error().Text();
  EXPECT_EQ(r.error().Text().find("[json.exception"), std::string::npos) << r.error().Text();
}

}  // namespace
}  // namespace vel
