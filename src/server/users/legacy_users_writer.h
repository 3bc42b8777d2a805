#pragma once
// Writes legacy user files "db.udl" in the layout that ReadLegacyUserFile
// reads (see legacy_users.h): the way a new installation hands the server
// its first administrator, and the fixtures of the import's tests.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "server/users/users.h"

namespace vel::server {

// The opened form of one record: kLegacyPlainSizeV1 bytes for version 1,
// kLegacyPlainSizeV2 for any other version. Texts longer than their field
// are cut to it; Offset and HashLogin are not part of a record. Version 1
// has no backup flags, so those of `u` are dropped there.
std::vector<uint8_t> LegacyPlainRecord(const UserT& u, bool deleted, uint64_t version);

// A whole file: the header (version, lastId, the key text cut to 255 bytes)
// followed by each opened record sealed under `key` as pass phrase with a
// fresh random nonce. Records go in as they are, so a caller may write any
// size or version. Errors: the sealing error. The key is a secret: it
// stands in the file's header, so the file must be kept from other users.
Result<std::string> SealLegacyUserFile(uint64_t version, uint64_t lastId, std::string_view key,
                                       std::span<const std::vector<uint8_t>> plains);

}  // namespace vel::server
