#pragma once
// The legacy user file "db.udl" of earlier installations. Big-endian:
//   0    u64 version (1 or 2)      8  u64 last id
//   16   255-byte key text (up to the first zero byte)
//   271  sealed records back to back, 623 bytes (version 1) or 626 (version 2)
// A sealed record is nonce | ciphertext | tag (AES-256-GCM) under the key
// text as pass phrase (Decrypt); it opens to 595 or 598 bytes:
//   0 u64 id, 8 login[255], 263 name[255], 518 token[9], 527 salt[9],
//   536 password hash[32], 568 disabled, 569 deleted, then one byte each:
//   570 url_get, url_set, create_user, delete_user, create_base, delete_base,
//   create_series, delete_series, create_task, delete_task, and
//   version 1: 580 ip[15]; version 2: 580 create_backup, delete_backup,
//   control_backup, 583 ip[15].
// Texts end at their first zero byte; a flag is set when its byte is not 0.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "server/users/users.h"

namespace vel::server {

inline constexpr std::string_view kLegacyUserFile = "db.udl";
inline constexpr size_t kLegacyHeaderSize = 271;
inline constexpr size_t kLegacyKeySize = 255;
inline constexpr size_t kLegacySealedSizeV1 = 623;
inline constexpr size_t kLegacySealedSizeV2 = 626;
inline constexpr size_t kLegacyPlainSizeV1 = 595;
inline constexpr size_t kLegacyPlainSizeV2 = 598;

// What a legacy file holds, as the import takes it over.
struct LegacyUsersT {
  uint64_t version = 0;
  std::string key;      // the header's key text: a secret, never logged
  uint64_t lastId = 0;  // the header's, raised past every imported id
  std::vector<UserT> users;  // live users in file order; HashLogin not set
  std::unordered_set<std::string> logins;  // of `users`
};

// Read one opened record (version 1 or 2) into `into`: a record marked
// deleted is skipped and never conflicts with another; a live login met
// before gives IncorrectUserExist; otherwise the user (with Offset =
// offset) is added and lastId raised to its id + 1 when the id is at least
// lastId. A record shorter than its version's size is refused.
Error AddUserFromPackV1(LegacyUsersT& into, std::span<const uint8_t> plain, int64_t offset);
Error AddUserFromPack(LegacyUsersT& into, std::span<const uint8_t> plain, int64_t offset);

// Reads and opens the whole file. Records are read until one cannot be read
// in full (the end of the file, a cut last record), which ends the reading
// without error; another version reads none. Version-1 users get Offset 0.
// Errors: the OS error of open or a header read, the opening error of a
// record that does not open, IncorrectUserExist, and MainConfigBroken when
// no user was read. The file is not changed.
Result<LegacyUsersT> ReadLegacyUserFile(const std::string& path);

}  // namespace vel::server
