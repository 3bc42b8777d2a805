/*
 * Prepares a main folder for the server: the path is made absolute and checked, then the folder,
 * the configuration file and, when no users are found, a user file with one administrator are
 * written in that order. LayOutMainFolder drives the other functions and returns at the first
 * error. Writes depend on what is already in the folder, so a repeated run adds just what is
 * missing. The generated password leaves in the returned report, while the user file gets its
 * salted hash.
 */
#include "server/process/main_folder_setup.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <vector>

#include "common/config.h"
#include "common/disk.h"
#include "common/file_util.h"
#include "common/path.h"
#include "server/users/legacy_users.h"
#include "server/users/legacy_users_writer.h"
#include "store/store_errors.h"
#include "store/vellum.h"

namespace vel::server {
namespace {

constexpr std::string_view kConfigFile = "config.db.json";
constexpr int64_t kTcpPort = 7777;
constexpr int64_t kWebPort = 7779;
constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kMiB = uint64_t{1} << 20;

// Letters and digits a person copies without confusing them.
constexpr std::string_view kPasswordChars = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz23456789";
// With 56 characters the limit below is 256 / 56 * 56 = 224: bytes 224 to 255 are dropped and each
// character answers to exactly four byte values.
static_assert(kPasswordChars.size() == 56);
// Bytes at or above the largest multiple of the set's size are drawn again,
// so every character is equally likely.
constexpr unsigned kPasswordByteLimit = 256 / kPasswordChars.size() * kPasswordChars.size();

// RAND_bytes takes an int length, so n must fit one; any result but 1 means the buffer must not be
// used.
Error SecureBytes(unsigned char* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) return Error::Text("no secure random source");
  return {};
}

Result<std::string> RandomHexKey() {
  unsigned char raw[16];
  if (Error e = SecureBytes(raw, sizeof raw)) return e;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The high half of each byte comes first, so 0xa7 gives "a7" and 16 bytes give 32 digits.
  for (unsigned char b : raw) out += kHex[b >> 4], out += kHex[b & 15];
  return out;
}

Result<bool> FileThere(const std::string& path) {
  Result<bool> there = IsExistsFile(path);
  // This tests whether the lookup worked; whether the file exists is the value inside.
  if (!there) return there.error();
  return *there;
}

}  // namespace

Result<std::string> MainFolderPath(std::string_view folder) {
  std::string p(folder);
  if (!p.starts_with("/")) {
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) return Error::Errno(errno, "getwd");
    p = std::string(cwd) + "/" + p;
  }
  p = CleanPath(p);
  // Callers append file names directly to the result, so the slash has to be there.
  if (!p.ends_with("/")) p += "/";
  return p;
}

bool MainFolderAllowed(std::string_view mainPath) {
  return ValidPath(std::string(mainPath) + std::string(kConfigFile));
}

// Dividing before multiplying avoids the overflow of available * 4. The second term restores what
// the division drops: 7 bytes give 4 + 2 * 4 / 5 = 5, the same as 28 / 5.
std::string DefaultSizeLimit(uint64_t available) {
  // Capped so that the text always parses as a limit (a signed 64-bit size).
  const uint64_t limit = std::min<uint64_t>(available / 5 * 4 + available % 5 * 4 / 5,
                                            std::numeric_limits<int64_t>::max());
  if (limit >= kGiB) return std::to_string(limit / kGiB) + "gb";
  return std::to_string(std::max<uint64_t>(limit / kMiB, 1)) + "mb";
}

Result<std::string> DefaultSizeLimitAt(const std::string& path) {
  const DiskUsage du(path);
  if (du.blockSize == 0) return Error::Text("statfs " + path + ": cannot examine the volume");
  return DefaultSizeLimit(du.Available());
}

std::string DefaultConfigText(std::string_view mainPath) {
  CfgT cfg;
  // Fixed, valid values: the setters cannot refuse them.
  (void)cfg.SetPort(kTcpPort);
  (void)cfg.SetDbPath(std::string(mainPath) + "bases");
  (void)cfg.SetWebClientApi(true, kWebPort, "", "1m");
  return cfg.Encode();
}

Result<std::string> NewAdminPassword() {
  std::string out;
  out.reserve(kAdminPasswordSize);
  unsigned char pool[64];
  // On average 56 of the 64 bytes pass the limit, so one draw nearly always yields the 20
  // characters; the loop covers the rare shortfall.
  while (out.size() < kAdminPasswordSize) {
    if (Error e = SecureBytes(pool, sizeof pool)) return e;
    for (unsigned char b : pool) {
      if (b >= kPasswordByteLimit) continue;
      // A byte of 60 gives index 4, the letter E.
      out += kPasswordChars[b % kPasswordChars.size()];
      if (out.size() == kAdminPasswordSize) break;
    }
  }
  return out;
}

UserT AdminUser(std::string_view password) {
  UserT u;
  u.ID = kAdminId;
  u.Login = kAdminLogin;
  u.Name = kAdminName;
  u.Salt = LoginsT::NewSalt();
  // The salt goes into the hash, so it must be set before this line.
  u.Password = PasswordHash(password, u.Salt);
  PermissionT& p = u.Permission;
  // A permission not in this list keeps its default, so a new bool member of PermissionT has to be
  // added here to reach the administrator.
  for (bool PermissionT::*f :
       {&PermissionT::UrlGet, &PermissionT::UrlSet, &PermissionT::CreateUser,
        &PermissionT::DeleteUser, &PermissionT::CreateSeries, &PermissionT::DeleteSeries,
        &PermissionT::CreateBase, &PermissionT::DeleteBase, &PermissionT::CreateTask,
        &PermissionT::DeleteTask, &PermissionT::CreateBackup, &PermissionT::ControlBackup,
        &PermissionT::DeleteBackup})
    p.*f = true;
  p.Ip.assign(1, '*');  // any address
  return u;
}

Result<UsersState> UsersStateOf(const std::string& mainPath) {
  Result<std::vector<std::string>> docs =
      store::VellumT::getFileList(mainPath + "cfg/" + std::string(kUserCollection));
  if (docs && !docs->empty()) return UsersState::Stored;
  // A missing folder counts as no stored users, like an empty list. Other errors must end here:
  // read as "no users", they would lead LayOutMainFolder to write a second administrator.
  if (!docs && !docs.error().Is(store::FolderNotFound)) return docs.error();
  Result<bool> legacy = FileThere(mainPath + std::string(kLegacyUserFile));
  if (!legacy) return legacy.error();
  return *legacy ? UsersState::Pending : UsersState::None;
}

Result<SetupReportT> LayOutMainFolder(std::string_view folder) {
  SetupReportT r;
  Result<std::string> mainPath = MainFolderPath(folder);
  if (!mainPath) return mainPath.error();
  r.mainPath = *mainPath;
  // Both checks come before the first write, so a refused path leaves nothing on disk.
  if (HasNul(r.mainPath) || !MainFolderAllowed(r.mainPath))
    return Error::Text("invalid main folder '" + r.mainPath + "'");

  std::error_code ec;
  std::filesystem::create_directories(r.mainPath, ec);
  if (ec) return Error::Errno(ec.value(), "mkdir " + r.mainPath);

  std::string config = r.mainPath;
  config += kConfigFile;
  Result<bool> hasConfig = FileThere(config);
  if (!hasConfig) return hasConfig.error();
  if (!*hasConfig) {
    if (Error e = WriteFileAtomic(config, DefaultConfigText(r.mainPath), DefaultConfig.FileMode))
      return e;
    r.configWritten = true;
  }

  Result<UsersState> users = UsersStateOf(r.mainPath);
  if (!users) return users.error();
  r.users = *users;
  // With users present the report ends here, its password empty, though configWritten may already
  // be true.
  if (r.users != UsersState::None) return r;

  Result<std::string> password = NewAdminPassword();
  if (!password) return password.error();
  Result<std::string> key = RandomHexKey();
  if (!key) return key.error();
  const UserT admin = AdminUser(*password);
  const std::vector<std::vector<uint8_t>> plains{LegacyPlainRecord(admin, false, 2)};
  Result<std::string> file = SealLegacyUserFile(2, kAdminId + 1, *key, plains);
  if (!file) return file.error();
  // The file holds the password hash and its own sealing key.
  if (Error e = WriteFileAtomic(r.mainPath + std::string(kLegacyUserFile), *file, 0600)) return e;
  // Set after the write succeeded, so a reported password belongs to an account that is in the
  // file.
  r.adminWritten = true;
  r.password = std::move(*password);
  return r;
}

}  // namespace vel::server
