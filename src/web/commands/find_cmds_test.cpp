// The name search against its model: every base and series name lower-cased
// and searched one by one, each hit written by the general JSON writer.

#include <gtest/gtest.h>

#include "common/json_writer.h"
#include "web/commands/lower_text.h"
#include "web/testing/commands_testing.h"

namespace vel::web {
namespace {

using testing::CommandsTest;

class FindItems : public CommandsTest {
 protected:
  std::string Model(const std::string& text) {
    const std::string needle = ToLower(text);
    auto hit = [&](JsonWriter& w, int type, const std::string& name, const std::string& path) {
      w.BeginObject();
      w.Key("type"), w.Int(type);
      w.Key("name"), w.String(name);
      w.Key("path"), w.String(path);
      w.EndObject();
    };
    JsonWriter w;
    w.BeginArray();
    for (const engine::BasePtr& b : reg_->GetList()) {
      const std::string base = b->Name();
      if (ToLower(base).find(needle) != std::string::npos) hit(w, 0, base, base);
      const std::shared_ptr<engine::Engine> db = b->Db();
      if (!db || db->IsClose()) continue;
      for (const engine::SeriesPtr& s : db->AllSeries())
        if (ToLower(s->Name).find(needle) != std::string::npos) hit(w, 1, s->Name, base + "/" + s->Name);
    }
    w.EndArray();
    return R"({"cmd":"findItems","id":"1","p":{"FindItems":)" + w.str() + R"(},"code":0,"desc":""})";
  }
  std::string Find(const std::string& text) {
    JsonWriter p;
    p.BeginObject();
    p.Key("findString"), p.String(text);
    p.EndObject();
    return Run("findItems", p.str());
  }
};

TEST_F(FindItems, HitsAreTheModelsToTheByteAsTheTablesChange) {
  MakeBase("Plant");
  MakeBase("other.tag");
  MakeBase("idle");
  std::shared_ptr<engine::Quillbase> q = Hold("Plant");
  std::shared_ptr<engine::Quillbase> o = Hold("other.tag");
  const std::vector<std::string> names = {
      "Tag.ТЕМП",  "tag.1", "TAG.10", "a\"b\\c", "<&>", "bad\xff", "cut\xe2\x80", "\xa8start", "x\xe2\x80\xa8y",
      "tab\tnl\n", "",      "ΣΑΣ",    "İx",     "/",
  };
  int64_t id = 1;
  for (const std::string& n : names) {
    engine::SeriesT s;
    s.Id = id++;
    s.Name = n;
    s.Type = karo::LINT;
    ASSERT_FALSE(q->CreateSeries(s));
  }
  // Enough hits for the reply to outgrow its first room.
  for (int64_t k = 0; k < 1500; ++k) {
    engine::SeriesT s;
    s.Id = 100 + k;
    s.Name = (k % 2 ? "tag." : "Unit.Flow.") + std::to_string(k);
    s.Type = karo::LINT;
    ASSERT_FALSE(o->CreateSeries(s));
  }
  // Texts a request can carry (invalid UTF-8 reaches no handler as such).
  const std::vector<std::string> needles = {"", "tag", "TAG.1", "темп", "\"", "<", "bad", "σας", "i̇", "/", "zzz",
                                            "plant", "\t", "\xe2\x80\xa8"};
  auto same = [&](const char* when) {
    for (const std::string& n : needles) EXPECT_EQ(Find(n), Model(n)) << when << ": " << n;
  };
  same("at first");
  same("kept");
  engine::SeriesT s = **q->FindSeries(2);
  s.Name = "renamed.TAG";
  ASSERT_FALSE(q->UpdateSeries(s));
  ASSERT_FALSE(o->DelSeries(100));
  same("after a change");
  o.reset();
  Release("other.tag");
  same("with a base closed");
  o = Hold("other.tag");
  same("reopened");
  // Once the session ends the search stops: the reply carries no hits.
  session_.Ctx()->store(true);
  EXPECT_EQ(Find(""), R"({"cmd":"findItems","id":"1","p":null,"code":0,"desc":""})");
  q.reset();
  o.reset();
  Release("Plant");
  Release("other.tag");
}

}  // namespace
}  // namespace vel::web
