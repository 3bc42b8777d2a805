/*
 * Checks the import of legacy users on whole files and on single records. The whole-file tests
 * write a sealed file into a scratch directory, run LoginsT::Load on a store opened there, and
 * then look at the registry, at the documents on disk and at whether the file is still there: a
 * successful import deletes it, a failed one leaves it and no documents. The other checks pass
 * opened records to AddUserFromPack and AddUserFromPackV1, where flag offsets and full field
 * widths can be tested without a store.
 */
#include "server/users/legacy_users.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "common/errors.h"
#include "server/testing/server_testing.h"
#include "store/requests.h"
#include "support/scratch.h"

namespace vel::server {
namespace {

using testing::LegacyFile;
using testing::LegacyRec;

constexpr const char* kFileKey = "legacy key text";

// Builds a live or deleted record whose texts follow from the login; the salt is set before the
// password because the hash is taken over both.
LegacyRec Rec(uint64_t id, const std::string& login, bool deleted = false) {
  LegacyRec r;
  r.id = id;
  r.login = login;
  r.name = "Name " + login;
  r.token = ("tk" + login).substr(0, 9);  // the field holds 9 bytes
  r.salt = "f123450xc";
  r.password = PasswordHash("pw", r.salt);
  r.deleted = deleted;
  r.ip = "*";
  return r;
}

// Each test gets its own directory and a store opened in it, so the legacy file lies where Load
// looks for it and the documents land under cfg/udl.
class LegacyUsersTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::OpenStore(prj, dir.path()); }

  std::string file() const { return dir.path() + "db.udl"; }
  void Write(const std::string& data) { testing::WriteFile(file(), data); }
  bool FileStays() const { return std::filesystem::exists(file()); }
  Error Load() { return users.Load(*prj.DB, dir.path()); }
  // Documents of "udl" on disk (folders inside are no documents).
  size_t Documents() const {
    const std::string udl = dir.path() + "cfg/udl";
    if (!std::filesystem::exists(udl)) return 0;
    return std::count_if(std::filesystem::directory_iterator(udl), {},
                         [](const auto& e) { return e.is_regular_file(); });
  }

  vel::testing::ScratchDir dir;
  store::ProjectT prj;
  LoginsT users;
};

TEST_F(LegacyUsersTest, Version2FileIsImportedOnceAndDeleted) {
  LegacyRec op = Rec(3, "op");
  op.flags = {570, 574, 580, 582};  // url_get, create_base, create_backup, control_backup
  op.ip = "192.168.100.200";        // all 15 bytes
  Write(LegacyFile(2, 50, kFileKey, {op, Rec(4, "gone", true), Rec(7, "viewer")}));
  ASSERT_FALSE(Load());

  EXPECT_FALSE(FileStays());
  EXPECT_EQ(Documents(), 2u);
  // The header's 50 stands, since the greatest live id gives only 7 + 1 = 8.
  EXPECT_EQ(users.LastID(), 50u);
  EXPECT_EQ(users.LegacyVersion(), 2u);
  EXPECT_FALSE(users.Get("gone"));
  const UserT& u = **users.Get("op");
  EXPECT_EQ(u.Offset, 271);
  // The deleted record still takes up its 626 bytes: 271 + 2 * 626 = 1523.
  EXPECT_EQ((*users.Get("viewer"))->Offset, 1523);
  EXPECT_EQ(u.ID, 3u);
  EXPECT_EQ(u.HashLogin, HashLoginOf("op"));
  EXPECT_EQ(u.Name, "Name op");
  EXPECT_EQ(u.Token, "tkop");
  EXPECT_EQ(u.Salt, "f123450xc");
  EXPECT_EQ(u.Password, PasswordHash("pw", "f123450xc"));
  PermissionT want;
  want.UrlGet = want.CreateBase = want.CreateBackup = want.ControlBackup = true;
  want.Ip = "192.168.100.200";
  EXPECT_EQ(u.Permission, want);
  // The imported users log in.
  EXPECT_TRUE(users.ValidateLogin("op", LoginAnswer(u.Password, "k"), "k", "192.168.100.200:9"));

  // Later starts load the store and never look at a legacy file again.
  Write(LegacyFile(2, 0, kFileKey, {Rec(9, "intruder")}));
  store::ProjectT again;
  testing::OpenStore(again, dir.path());
  LoginsT next;
  ASSERT_FALSE(next.Load(*again.DB, dir.path()));
  EXPECT_TRUE(next.Get("op"));
  EXPECT_FALSE(next.Get("intruder"));
  EXPECT_TRUE(FileStays());
  // Counted anew from the stored ids, 7 + 1; the header's 50 is not part of the stored users.
  EXPECT_EQ(next.LastID(), 8u);
}

TEST_F(LegacyUsersTest, FlagsStandInFileOrder) {
  // Each flag byte set alone, read back through the record's fields.
  struct Case {
    size_t at;
    bool PermissionT::*flag;
  } cases[] = {
      {570, &PermissionT::UrlGet},       {571, &PermissionT::UrlSet},
      {572, &PermissionT::CreateUser},   {573, &PermissionT::DeleteUser},
      {574, &PermissionT::CreateBase},   {575, &PermissionT::DeleteBase},
      {576, &PermissionT::CreateSeries}, {577, &PermissionT::DeleteSeries},
      {578, &PermissionT::CreateTask},   {579, &PermissionT::DeleteTask},
      {580, &PermissionT::CreateBackup}, {581, &PermissionT::DeleteBackup},
      {582, &PermissionT::ControlBackup},
  };
  for (const Case& c : cases) {
    // With a single byte set, two swapped table entries would set the wrong field and fail the
    // comparison.
    LegacyRec r = Rec(1, "u");
    r.flags = {c.at};
    r.ip = "";
    LegacyUsersT into;
    ASSERT_FALSE(AddUserFromPack(into, testing::LegacyPlain(r, 2), 271));
    PermissionT want;
    want.*c.flag = true;
    EXPECT_EQ(into.users.at(0).Permission, want) << c.at;
  }
  // Version 1 has no backup flags: byte 580 starts the address.
  LegacyRec r = Rec(1, "u");
  r.flags = {570};
  r.ip = "10.0.0.1";
  LegacyUsersT into;
  ASSERT_FALSE(AddUserFromPackV1(into, testing::LegacyPlain(r, 1), 271));
  EXPECT_EQ(into.users.at(0).Permission, (PermissionT{.UrlGet = true, .Ip = "10.0.0.1"}));
  EXPECT_TRUE(AddUserFromPack(into, std::vector<uint8_t>(kLegacyPlainSizeV1), 0));  // too short
}

TEST_F(LegacyUsersTest, Version1UsersHaveNoOffset) {
  LegacyRec a = Rec(3, "a");
  a.flags = {570, 579};
  Write(LegacyFile(1, 0, kFileKey, {a, Rec(70, "b")}));
  ASSERT_FALSE(Load());
  const UserT& u = **users.Get("a");
  EXPECT_EQ(u.Offset, 0);
  EXPECT_EQ((*users.Get("b"))->Offset, 0);
  EXPECT_TRUE(u.Permission.UrlGet && u.Permission.DeleteTask);
  EXPECT_FALSE(u.Permission.CreateBackup || u.Permission.DeleteBackup || u.Permission.ControlBackup);
  // The header says 0, so the ids raise it: 3 gives 4, then 70 gives 71.
  EXPECT_EQ(users.LastID(), 71u);
  EXPECT_EQ(users.LegacyVersion(), 1u);
}

TEST_F(LegacyUsersTest, CutLastRecordIsIgnored) {
  std::string data = LegacyFile(2, 0, kFileKey, {Rec(1, "a"), Rec(2, "b")});
  // The second record is left with 625 of its 626 bytes, so ReadAt fails on it and the loop ends
  // with the first user alone.
  data.resize(data.size() - 1);
  Write(data);
  ASSERT_FALSE(Load());
  EXPECT_TRUE(users.Get("a"));
  EXPECT_FALSE(users.Get("b"));
  EXPECT_EQ(users.LastID(), 2u);
}

TEST_F(LegacyUsersTest, DeletedRecordsNeverConflict) {
  // A slot reused after a removal: the deleted record may come before or
  // after the live one.
  for (bool deletedFirst : {true, false}) {
    // Each round needs a store without users, because Load turns to the legacy file only when no
    // document is stored.
    vel::testing::ScratchDir d2(deletedFirst ? "first" : "last");
    store::ProjectT p2;
    testing::OpenStore(p2, d2.path());
    LegacyRec dead = Rec(1, "bob", true);
    LegacyRec live = Rec(2, "bob");
    testing::WriteFile(d2.path() + "db.udl",
                       LegacyFile(2, 0, kFileKey, deletedFirst ? std::vector{dead, live}
                                                               : std::vector{live, dead}));
    LoginsT reg;
    ASSERT_FALSE(reg.Load(*p2.DB, d2.path())) << deletedFirst;
    EXPECT_EQ((*reg.Get("bob"))->ID, 2u);
  }
}

// Version 3 reads no records, and the header-only and all-deleted files yield no live user, so
// these three end in MainConfigBroken. The header cut to 100 of 271 bytes fails before that, and
// the repeated login is refused while reading, before anything is stored.
TEST_F(LegacyUsersTest, FilesThatImportNothingFailAndStay) {
  struct Case {
    const char* what;
    std::string data;
    const PrjError* want;  // nullptr: some other error
  } cases[] = {
      {"version 3", LegacyFile(3, 0, kFileKey, {Rec(1, "a")}), &errs::MainConfigBroken},
      {"header only", LegacyFile(2, 0, kFileKey, {}), &errs::MainConfigBroken},
      {"only deleted", LegacyFile(2, 0, kFileKey, {Rec(1, "a", true)}), &errs::MainConfigBroken},
      {"short header", LegacyFile(2, 0, kFileKey, {}).substr(0, 100), nullptr},
      {"two live logins", LegacyFile(2, 0, kFileKey, {Rec(1, "a"), Rec(2, "a")}),
       &errs::IncorrectUserExist},
  };
  // The cases share one registry and store; this works because a failed import leaves no document,
  // so the next Load reads the new file again.
  for (const Case& c : cases) {
    Write(c.data);
    Error e = Load();
    ASSERT_TRUE(e) << c.what;
    if (c.want) {
      EXPECT_TRUE(e.Is(*c.want)) << c.what << ": " << e.Text();
    }
    EXPECT_TRUE(FileStays()) << c.what;
    EXPECT_EQ(Documents(), 0u) << c.what;
    EXPECT_TRUE(users.GetLogins().empty()) << c.what;
  }
}

TEST_F(LegacyUsersTest, DamagedFileLeavesTheCollectionEmpty) {
  // The key text in the header was changed: no record opens.
  std::string data = LegacyFile(2, 0, kFileKey, {Rec(1, "a"), Rec(2, "b")});
  // Byte 16 is the first of the key text: 'l' becomes 'm', so the text keeps its length but the
  // pass phrase no longer matches.
  data[16] ^= 1;
  Write(data);
  Error e = Load();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Is(ErrCipherAuth)) << e.Text();
  EXPECT_TRUE(FileStays());
  EXPECT_EQ(Documents(), 0u);

  // The second record damaged: nothing is stored either.
  data = LegacyFile(2, 0, kFileKey, {Rec(1, "a"), Rec(2, "b")});
  // The second record starts at 271 + 626 = 897; 40 bytes into it lies ciphertext, so its
  // authentication fails after the first record has already opened.
  data[271 + 626 + 40] ^= 1;
  Write(data);
  EXPECT_TRUE(Load());
  EXPECT_EQ(Documents(), 0u);
}

TEST_F(LegacyUsersTest, FailedInsertRemovesWhatItInserted) {
  Write(LegacyFile(2, 0, kFileKey, {Rec(1, "a"), Rec(2, "b"), Rec(3, "c")}));
  // Something that is no document blocks the second user's place.
  const std::string blocker = dir.path() + "cfg/udl/" + std::to_string(HashLoginOf("b"));
  // A directory under the document's name makes the insert of b fail after a was stored; a must be
  // removed again and c is never tried. Documents() counts regular files, so the directory itself
  // does not show.
  std::filesystem::create_directories(blocker);
  ASSERT_TRUE(Load());
  EXPECT_EQ(Documents(), 0u);
  EXPECT_TRUE(FileStays());
  EXPECT_TRUE(users.GetLogins().empty());

  // The next start imports the untouched file in full.
  std::filesystem::remove(blocker);
  store::ProjectT again;
  testing::OpenStore(again, dir.path());
  LoginsT next;
  ASSERT_FALSE(next.Load(*again.DB, dir.path()));
  EXPECT_EQ(next.GetLogins().size(), 3u);
  EXPECT_EQ(Documents(), 3u);
  EXPECT_FALSE(FileStays());
}

// Texts that fill their field have no zero byte of their own, so FixedText must stop at the width
// and not run into the next field.
TEST(LegacyUserRecord, FieldsFillTheirWholeWidth) {
  LegacyRec r;
  r.id = 0xFEDCBA9876543210ull;
  r.login = std::string(255, 'l');
  r.name = std::string(255, 'n');
  r.token = "123456789";
  r.salt = "f12345678";
  r.password = std::string(32, 'p');
  r.ip = "111.111.111.111";
  r.disabled = true;
  LegacyUsersT into;
  into.lastId = 10;
  ASSERT_FALSE(AddUserFromPack(into, testing::LegacyPlain(r, 2), 897));
  const UserT& u = into.users.at(0);
  EXPECT_EQ(u.ID, r.id);
  EXPECT_EQ(u.Login, r.login);
  EXPECT_EQ(u.Name, r.name);
  EXPECT_EQ(u.Token, r.token);
  EXPECT_EQ(u.Salt, r.salt);
  EXPECT_EQ(u.Password, r.password);
  EXPECT_EQ(u.Permission.Ip, r.ip);
  EXPECT_TRUE(u.Disabled);
  EXPECT_EQ(u.Offset, 897);
  EXPECT_EQ(into.lastId, r.id + 1);
}

}  // namespace
}  // namespace vel::server
