/*
 * Fills one option table with exact, nested and any-depth entries, then compares the options
 * computed for a range of collection paths. The defaults and the entries differ on purpose, so
 * each expected field shows which of them supplied it.
 */
#include "store/options.h"

#include <gtest/gtest.h>

namespace vel::store {
namespace {

// An empty pk or key and a null encoder mean "not set", so those fields keep what was gathered
// before; enc has no such state.
OptionsInstT Entry(std::string pk, bool enc = false, std::string key = {}, const EncoderT* e = nullptr) {
  OptionsInstT o;
  o.PK = std::move(pk);
  o.Encryption = enc;
  o.SecureKey = std::move(key);
  o.Encoder = e;
  o.Ident = false;  // never taken from an entry
  return o;
}

TEST(StoreOptions, CalcOptionWalksComponentsLaterWinning) {
  OptionsT t;
  t.Opt = Entry("id", false, "defkey", &Json);
  // No entry sets a tag or Ident, so every case below must still show these defaults.
  t.Opt.Tag = "prj";
  t.Opt.Ident = true;
  t.Direct["tasks"] = Entry("ID");
  t.Direct["sealed"] = Entry("", true, "k16k16k16k16k16k", &Msg);
  // Sets nothing but encryption off; the key and encoder expected for this path come from the
  // "sealed" entry passed on the way.
  t.Direct["sealed/open"] = Entry("", false);
  t.Direct["*/x"] = Entry("xid");
  t.Direct["a"] = Entry("aid", true);
  t.Direct["grp"] = Entry("gid");

  struct Case {
    const char* coll;
    const char* pk;
    bool enc;
    const char* key;
    const EncoderT* enc_;
  } cases[] = {
      {"tasks", "ID", false, "defkey", &Json},
      {"tasks///", "ID", false, "defkey", &Json},
      {"/tasks", "id", false, "defkey", &Json},  // empty first component: defaults
      {"other", "id", false, "defkey", &Json},
      {"sealed", "id", true, "k16k16k16k16k16k", &Msg},
      {"sealed/open", "id", false, "k16k16k16k16k16k", &Msg},  // switched off again
      {"x", "xid", false, "defkey", &Json},
      {"q/r/x", "xid", false, "defkey", &Json},
      {"a/x", "xid", false, "defkey", &Json},  // a's entry, then */x over it
      {"a", "aid", true, "defkey", &Json},
      {"grp/b1/.g5", "gid", false, "defkey", &Json},
  };
  for (const Case& c : cases) {
    OptionsInstT o = t.CalcOption(c.coll);
    EXPECT_EQ(o.PK, c.pk) << c.coll;
    EXPECT_EQ(o.Encryption, c.enc) << c.coll;
    EXPECT_EQ(o.SecureKey, c.key) << c.coll;
    EXPECT_EQ(o.Encoder, c.enc_) << c.coll;
    EXPECT_EQ(o.Tag, "prj") << c.coll;
    EXPECT_TRUE(o.Ident) << c.coll;
  }
}

}  // namespace
}  // namespace vel::store
