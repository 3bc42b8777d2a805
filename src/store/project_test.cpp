/*
 * Opens projects on scratch folders and checks the name, encoding and mode the server's table
 * gives the stored records, then how opening fails. KeyEnv pins VELMAR_UDL_KEY where the outcome
 * hangs on it; elsewhere a test gives OpenWithKey a key of 32 bytes or lets Open read the setting
 * the process has. Several checks read the files directly, so they hold the form on disk and not
 * just a round trip through the store.
 */
#include "store/project.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "common/crypto.h"
#include "common/file_util.h"
#include "store/requests.h"
#include "store/store_errors.h"
#include "store/testing/store_testing.h"
#include "support/scratch.h"

namespace vel::store {
namespace {

// The table's primary key for "udl" matches the first field's own name, "HashLogin"; the db key
// "hashLogin" differs in case and is the name that gets stored.
struct UserRec {
  uint64_t HashLogin = 0;
  std::string Login;
  bool Enabled = true;
  static std::span<const FieldInfo> Fields() {
    static constexpr FieldInfo f[] = {Field<&UserRec::HashLogin>("HashLogin", "hashLogin"),
                                      Field<&UserRec::Login>("Login", "login"),
                                      Field<&UserRec::Enabled>("Enabled", "enabled")};
    return f;
  }
};

// Sets or clears the key setting for one test.
class KeyEnv {
 public:
  explicit KeyEnv(const char* v) {
    // Copies the old value, since setenv may invalidate the pointer getenv returned. had_ tells an
    // unset variable from one set to an empty text, so the destructor can restore either.
    if (const char* old = std::getenv("VELMAR_UDL_KEY")) old_ = old, had_ = true;
    v ? ::setenv("VELMAR_UDL_KEY", v, 1) : ::unsetenv("VELMAR_UDL_KEY");
  }
  ~KeyEnv() { had_ ? ::setenv("VELMAR_UDL_KEY", old_.c_str(), 1) : ::unsetenv("VELMAR_UDL_KEY"); }

 private:
  std::string old_;
  bool had_ = false;
};

TEST(StoreProject, OpensTheServersCollectionTable) {
  vel::testing::ScratchDir dir;
  KeyEnv env(nullptr);
  ProjectT prj;
  ASSERT_FALSE(prj.Open(dir.path() + "cfg/main.cfg"));
  ASSERT_TRUE(prj.Opened);
  EXPECT_TRUE(prj.DefaultKeyInUse());
  VellumT& db = *prj.DB;
  EXPECT_EQ(db.path(), dir.path() + "cfg");

  testing::TaskRec base;
  base.Name = "plant1";
  ASSERT_FALSE(db.NewInsert().To("bases").Insert(base));
  EXPECT_TRUE(ReadWholeFile(dir.path() + "cfg/bases/plant1")->starts_with("{\n  \"id\": 0,\n  \"name\": \"plant1\","));

  UserRec u{0x8000000000000001ull, "root", true};
  ASSERT_FALSE(db.NewInsert().To("udl").Insert(u));
  // The hash 0x8000000000000001 lies above INT64_MAX, so the file name shows that the key is
  // printed unsigned: a signed reading would give -9223372036854775807.
  const std::string sealed = *ReadWholeFile(dir.path() + "cfg/udl/9223372036854775809");
  auto plain = DecryptAES(kDefaultUdlKey, sealed);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(sealed.size(), kGcmNonceSize + plain->size() + kGcmTagSize);
  EXPECT_EQ(*Msg.Unmarshal(*plain), (ValueMap{{"hashLogin", Value::U64(u.HashLogin)},
                                              {"login", Value::Str("root")},
                                              {"enabled", Value::Bool(true)}}));

  ASSERT_FALSE(db.NewInsert().To("grp/b1").Insert(Value::Map({{"id", Value::Str("g5")}})));
  ASSERT_FALSE(db.NewInsert().To("grp/b1/.g5").Insert(Value::Map({{"id", Value::Str("r1")}})));
  auto groups = db.NewSelect().From("grp/b1").Select();
  ASSERT_TRUE(groups.ok());
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ((*groups)[0].Id, "g5");

  // "future" has no entry of its own in the table, so this shows the defaults of o.Opt at work:
  // key "id" and indented JSON.
  ASSERT_FALSE(db.NewInsert().To("future").Insert(Value::Map({{"id", Value::Str("f")}, {"x", Value::F64(1)}})));
  EXPECT_EQ(*ReadWholeFile(dir.path() + "cfg/future/f"), "{\n  \"id\": \"f\",\n  \"x\": 1\n}");

  // Another key does not open the users written under the first.
  ProjectT other;
  ASSERT_FALSE(other.OpenWithKey(dir.path() + "cfg/main.cfg", std::string(32, 'k')));
  EXPECT_FALSE(other.DefaultKeyInUse());
  // Opening under the wrong key succeeds; the mismatch shows only when a sealed record is read and
  // its GCM tag does not fit. "bases" is not sealed and still reads.
  EXPECT_TRUE(other.DB->NewSelect().From("udl").Select().error().Is(ErrCipherAuth));
  EXPECT_EQ(other.DB->NewSelect().From("bases").Select()->size(), 1u);
}

// A failed stat gives 07777, which equals neither 0700 nor 0600, so a missing user folder or file
// fails those checks.
mode_t ModeOf(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777;
}

TEST(StoreProject, UserRecordsAreReadableByTheServersUserAlone) {
  vel::testing::ScratchDir dir;
  ProjectT prj;
  ASSERT_FALSE(prj.OpenWithKey(dir.path() + "cfg/main.cfg", std::string(32, 'k')));
  VellumT& db = *prj.DB;
  const mode_t oldMask = ::umask(0);  // whatever a shell hands over
  UserRec u{1ull << 62, "root", true};
  testing::TaskRec base;
  base.Name = "plant1";
  // Both results are kept and asserted only once the mask is back: a failing ASSERT leaves the
  // function at once and would carry umask 0 into later tests.
  Error e = db.NewInsert().To("udl").Insert(u);
  Error eb = db.NewInsert().To("bases").Insert(base);
  ::umask(oldMask);
  ASSERT_FALSE(e);
  ASSERT_FALSE(eb);
  const std::string folder = dir.path() + "cfg/udl";
  const std::string file = folder + "/" + std::to_string(u.HashLogin);
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_EQ(ModeOf(file), 0600u);
  // Other collections keep their modes.
  EXPECT_EQ(ModeOf(dir.path() + "cfg/bases") & 0755u, 0755u);

  // A store made before: the next write of a user closes folder and file.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  ASSERT_FALSE(db.NewUpdate()
                   .To("udl")
                   .PKs({std::to_string(u.HashLogin)})
                   .FieldSet(ValueMap{{"enabled", Value::Bool(false)}})
                   .Update());
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_EQ(ModeOf(file), 0600u);
}

TEST(StoreProject, BadPathsAndKeysLeaveItClosed) {
  for (const char* bad : {"", "/srv/db/cfg/"}) {
    ProjectT prj;
    // Open settles the key before it looks at the path, so these cases reach the path check only
    // when the key setting is usable.
    EXPECT_TRUE(prj.Open(bad).Is(IncorrectBaseName)) << bad;
    EXPECT_FALSE(prj.Opened);
    EXPECT_EQ(prj.DB, nullptr);
  }
  {
    KeyEnv env("short secret");
    ProjectT prj;
    Error e = prj.Open("/srv/db/cfg/main.cfg");
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text().find("short secret"), std::string::npos) << "the key is never shown";
    EXPECT_FALSE(prj.Opened);
  }
  {
    KeyEnv env("0123456789abcdef0123456789abcdef");
    auto k = UdlKeySetting();
    ASSERT_TRUE(k.ok());
    EXPECT_EQ(k->key, "0123456789abcdef0123456789abcdef");
    EXPECT_FALSE(k->isDefault);
  }
}

}  // namespace
}  // namespace vel::store
