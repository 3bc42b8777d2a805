/*
 * Turns a legacy user file into a LegacyUsersT and leaves the file as it is. ReadLegacyUserFile
 * takes version, last id and key text from the header, then loops over the fixed-size sealed
 * records, opens each with the key text and hands it to AddRecord, which skips deleted ones and
 * collects the rest in the shared result. AddUserFromPackV1 and AddUserFromPack reach the same
 * AddRecord with a record that is already open.
 */
#include "server/users/legacy_users.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/crypto.h"
#include "common/endian.h"
#include "common/errors.h"
#include "common/path.h"
#include "server/users/legacy_user_flags.h"

namespace vel::server {
namespace {

// Bytes of a fixed text field up to its first zero byte.
std::string FixedText(std::span<const uint8_t> p, size_t at, size_t width) {
  const auto* b = reinterpret_cast<const char*>(p.data() + at);
  const void* nul = std::memchr(b, 0, width);
  return std::string(b, nul ? static_cast<const char*>(nul) - b : width);
}

Error AddRecord(LegacyUsersT& into, std::span<const uint8_t> p, int64_t offset, bool v2) {
  const size_t need = v2 ? kLegacyPlainSizeV2 : kLegacyPlainSizeV1;
  if (p.size() < need) return Error::Text("legacy user record too short");
  // A deleted slot may hold a login that a live record reuses.
  if (p[569] != 0) return {};
  UserT u;
  u.Offset = offset;
  u.ID = LoadBE64(p.data());
  u.Login = FixedText(p, 8, 255);
  u.Name = FixedText(p, 263, 255);
  u.Token = FixedText(p, 518, 9);
  u.Salt = FixedText(p, 527, 9);
  u.Password = FixedText(p, 536, 32);
  u.Disabled = p[568] != 0;
  size_t at = 570;
  for (bool PermissionT::*f : kFlagsFrom570) u.Permission.*f = p[at++] != 0;
  if (v2)
    for (bool PermissionT::*f : kBackupFlagsFrom580) u.Permission.*f = p[at++] != 0;
  // The loops leave at on the address: 580 for version 1, 583 for version 2. Its 15 bytes then end
  // at 595 or 598, the sizes checked above.
  u.Permission.Ip = FixedText(p, at, 15);
  if (!into.logins.insert(u.Login).second) return errs::IncorrectUserExist;
  // With lastId 0 the ids 3 and 70 raise it to 4 and 71; with 50 from the header, 3 and 7 leave it
  // alone.
  if (u.ID >= into.lastId) into.lastId = u.ID + 1;
  into.users.push_back(std::move(u));
  return {};
}

// Reads exactly n bytes at off; false for a short read or a read error.
bool ReadAt(int fd, uint8_t* buf, size_t n, off_t off, int* err) {
  // pread may deliver fewer bytes than asked, so the loop asks for the rest; an interrupted call
  // is repeated, and *err is 0 when the file simply ended.
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, buf + got, n - got, off + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      *err = r < 0 ? errno : 0;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Error AddUserFromPackV1(LegacyUsersT& into, std::span<const uint8_t> plain, int64_t offset) {
  return AddRecord(into, plain, offset, false);
}

Error AddUserFromPack(LegacyUsersT& into, std::span<const uint8_t> plain, int64_t offset) {
  return AddRecord(into, plain, offset, true);
}

Result<LegacyUsersT> ReadLegacyUserFile(const std::string& path) {
  // c_str() would end at an embedded zero byte and open another path.
  if (HasNul(path)) return Error::Errno(EINVAL, "open " + path);
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Error::Errno(errno, "open " + path);

  uint8_t head[kLegacyHeaderSize];
  int err = 0;
  if (!ReadAt(fd.get(), head, sizeof head, 0, &err))
    return err ? Error::Errno(err, "read " + path) : Error::Wrap("read " + path, ErrEOF);
  LegacyUsersT out;
  out.version = LoadBE64(head);
  // Set before the first record, because AddRecord only raises it.
  out.lastId = LoadBE64(head + 8);
  out.key = FixedText(head, 16, kLegacyKeySize);

  if (out.version == 1 || out.version == 2) {
    const bool v2 = out.version == 2;
    const size_t size = v2 ? kLegacySealedSizeV2 : kLegacySealedSizeV1;
    // Large enough for either version; version 1 fills the first 623 bytes.
    uint8_t rec[kLegacySealedSizeV2];
    for (off_t off = kLegacyHeaderSize; ReadAt(fd.get(), rec, size, off, &err);
         off += static_cast<off_t>(size)) {
      Result<std::vector<uint8_t>> plain = Decrypt({rec, size}, out.key);
      if (!plain) return Error::Wrap("legacy user record at " + std::to_string(off), plain.error());
      if (Error e = AddRecord(out, *plain, off, v2)) return e;
    }
  }
  if (out.version == 1)
    for (UserT& u : out.users) u.Offset = 0;
  if (out.users.empty()) return errs::MainConfigBroken;
  return out;
}

}  // namespace vel::server
