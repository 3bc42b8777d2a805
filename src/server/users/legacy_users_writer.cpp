/*
 * Builds a legacy user file in memory, the mirror of the reader: LegacyPlainRecord lays one user
 * out as an opened record, and SealLegacyUserFile puts the header in front and appends each record
 * sealed. Nothing is written to disk here; the caller gets the bytes.
 */
#include "server/users/legacy_users_writer.h"

#include <algorithm>
#include <cstring>

#include "common/crypto.h"
#include "common/endian.h"
#include "server/users/legacy_user_flags.h"
#include "server/users/legacy_users.h"

namespace vel::server {
namespace {

// Expects a zero-filled field: a shorter text ends at the zeros already there, and one of full
// width has no zero after it.
void PutText(std::vector<uint8_t>& p, size_t at, size_t width, std::string_view s) {
  std::memcpy(p.data() + at, s.data(), std::min(width, s.size()));
}

}  // namespace

std::vector<uint8_t> LegacyPlainRecord(const UserT& u, bool deleted, uint64_t version) {
  const bool v1 = version == 1;
  std::vector<uint8_t> p(v1 ? kLegacyPlainSizeV1 : kLegacyPlainSizeV2, 0);
  StoreBE64(p.data(), u.ID);
  PutText(p, 8, 255, u.Login);
  PutText(p, 263, 255, u.Name);
  PutText(p, 518, 9, u.Token);
  PutText(p, 527, 9, u.Salt);
  PutText(p, 536, 32, u.Password);
  p[568] = u.Disabled;
  p[569] = deleted;
  size_t at = 570;
  for (bool PermissionT::*f : kFlagsFrom570) p[at++] = u.Permission.*f;
  if (!v1)
    for (bool PermissionT::*f : kBackupFlagsFrom580) p[at++] = u.Permission.*f;
  // at is 580 for version 1 and 583 otherwise.
  PutText(p, at, 15, u.Permission.Ip);
  return p;
}

Result<std::string> SealLegacyUserFile(uint64_t version, uint64_t lastId, std::string_view key,
                                       std::span<const std::vector<uint8_t>> plains) {
  std::vector<uint8_t> head(kLegacyHeaderSize, 0);
  StoreBE64(head.data(), version);
  StoreBE64(head.data() + 8, lastId);
  // A key of 300 bytes is stored as its first 255, and the sealing key below gets the same cut.
  PutText(head, 16, kLegacyKeySize, key);
  // The reader takes the key up to its first zero byte; seal under that.
  const std::string_view sealKey = key.substr(0, std::min(key.find('\0'), kLegacyKeySize));
  std::string out(head.begin(), head.end());
  for (const std::vector<uint8_t>& plain : plains) {
    Result<std::vector<uint8_t>> sealed = Encrypt(plain, sealKey);
    if (!sealed) return sealed.error();
    out.append(sealed->begin(), sealed->end());
  }
  return out;
}

}  // namespace vel::server
