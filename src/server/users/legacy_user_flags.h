#pragma once
// The permission flags of a plain legacy user record ("db.udl") in file
// order, which differs from PermissionT's: one byte each from byte 570, and
// in version 2 records the backup flags from byte 580. The reader and the
// writer of the file both walk these tables.

#include "server/users/users.h"

namespace vel::server {

inline constexpr bool PermissionT::*kFlagsFrom570[] = {
    &PermissionT::UrlGet,       &PermissionT::UrlSet,       &PermissionT::CreateUser, &PermissionT::DeleteUser,
    &PermissionT::CreateBase,   &PermissionT::DeleteBase,   &PermissionT::CreateSeries,
    &PermissionT::DeleteSeries, &PermissionT::CreateTask,   &PermissionT::DeleteTask};
inline constexpr bool PermissionT::*kBackupFlagsFrom580[] = {&PermissionT::CreateBackup, &PermissionT::DeleteBackup,
                                                            &PermissionT::ControlBackup};

}  // namespace vel::server
