/*
 * Writes users with LegacyPlainRecord and reads them back with the reader function of the same
 * version, one permission at a time, to show that writer and reader agree on the opened layout; no
 * sealing or file is involved.
 */
#include "server/users/legacy_users_writer.h"

#include <gtest/gtest.h>

#include "server/users/legacy_users.h"

namespace vel::server {
namespace {

// The reader is checked against the file's byte offsets elsewhere; here each
// permission must come back as the one written, in both versions.
TEST(LegacyUsersWriter, EachPermissionReadsBackAsWritten) {
  bool PermissionT::*flags[] = {
      &PermissionT::UrlGet,       &PermissionT::UrlSet,       &PermissionT::CreateUser,
      &PermissionT::DeleteUser,   &PermissionT::CreateSeries, &PermissionT::DeleteSeries,
      &PermissionT::CreateBase,   &PermissionT::DeleteBase,   &PermissionT::CreateTask,
      &PermissionT::DeleteTask,   &PermissionT::CreateBackup, &PermissionT::ControlBackup,
      &PermissionT::DeleteBackup};
  bool PermissionT::*backup[] = {&PermissionT::CreateBackup, &PermissionT::ControlBackup,
                                 &PermissionT::DeleteBackup};
  for (uint64_t version : {1, 2}) {
    for (bool PermissionT::*f : flags) {
      UserT u;
      u.ID = 7;
      u.Login = "u";
      u.Permission.*f = true;
      // The address follows the flags, at 580 in version 1 and 583 in version 2, so a disagreement
      // on the number of flags would garble it.
      u.Permission.Ip = "10.0.0.1";
      LegacyUsersT into;
      const std::vector<uint8_t> plain = LegacyPlainRecord(u, false, version);
      ASSERT_FALSE(version == 1 ? AddUserFromPackV1(into, plain, 271)
                                : AddUserFromPack(into, plain, 271));
      PermissionT want = u.Permission;
      // A version 1 record has no place for these, so a CreateBackup set above comes back false.
      if (version == 1)
        for (bool PermissionT::*b : backup) want.*b = false;
      EXPECT_EQ(into.users.at(0).Permission, want) << version;
    }
  }
}

}  // namespace
}  // namespace vel::server
