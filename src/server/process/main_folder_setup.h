#pragma once
// The first lay-out of a main folder for a new installation: a
// configuration file a person can start with, and on the very first run a
// legacy user file with one administrator under a fresh random password,
// which the server imports (and deletes) at its start. A second run changes
// nothing that is there, so it is safe before every start.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "server/users/users.h"

namespace vel::server {

inline constexpr std::string_view kAdminLogin = "admin";
inline constexpr std::string_view kAdminName = "Administrator";
// Not the built-in user 0, which the user commands refuse to change: the
// administrator can change the generated password after the first login.
inline constexpr uint64_t kAdminId = 1;
inline constexpr size_t kAdminPasswordSize = 20;

// The main folder as the server takes it: absolute (against the working
// folder), cleaned, ending in "/". Error: the working folder cannot be read.
Result<std::string> MainFolderPath(std::string_view folder);

// Whether the server accepts `mainPath` (as MainFolderPath gives it): its
// configuration file must pass the path rule, so no folder below /tmp,
// /var, /usr and the like.
bool MainFolderAllowed(std::string_view mainPath);

// The default base size limit for a volume with `available` bytes free to
// unprivileged users: 80 % of them as a size text, in whole GiB ("12gb")
// from 1 GiB on, else in whole MiB and never below "1mb".
std::string DefaultSizeLimit(uint64_t available);

// DefaultSizeLimit for the volume holding `path`. Error: the volume cannot
// be examined.
Result<std::string> DefaultSizeLimitAt(const std::string& path);

// The configuration file of a new installation: TCP port 7777, the web
// interface enabled on port 7779 with the time-out "1m", and bases created
// without a folder of their own below mainPath + "bases"; every other key
// at its zero value. Written by the configuration's own writer, so it reads
// as the server would save it.
std::string DefaultConfigText(std::string_view mainPath);

// A new password: kAdminPasswordSize characters of letters and digits
// without the look-alikes (0 O o 1 I l), from the secure random source
// (about 116 bits). Error: the source failed.
Result<std::string> NewAdminPassword();

// The administrator of a new installation: kAdminLogin, every permission,
// any address, a fresh salt and the hash of `password`.
UserT AdminUser(std::string_view password);

// Whose users the main folder holds.
enum class UsersState : uint8_t {
  None,     // no user document in the store and no legacy user file
  Stored,   // the store's user collection holds a document
  Pending,  // a legacy user file waits for the server's import
};

// Looks at mainPath + "cfg/udl/" (documents, as the server's load counts
// them) and mainPath + "db.udl". Error: the file system's, other than a
// missing folder or file.
Result<UsersState> UsersStateOf(const std::string& mainPath);

// What LayOutMainFolder did.
struct SetupReportT {
  std::string mainPath;  // as MainFolderPath gives it
  bool configWritten = false;
  UsersState users = UsersState::None;  // as found before this run
  bool adminWritten = false;
  // When adminWritten: the only copy of the administrator's password. Show
  // it once to the person; never log it or write it to a file.
  std::string password;
};

// Lays out the main folder `folder`, making it when missing: writes
// "config.db.json" (DefaultConfigText, mode 0644) unless a file of that
// name is there, and when UsersStateOf gives None writes "db.udl" (mode
// 0600, version 2, a random key text) holding AdminUser with a new
// password. Files are replaced crash-safely, never half-written. Errors: a
// main folder the server would refuse (the path rule), and the file
// system's; what was written before a failure stays.
Result<SetupReportT> LayOutMainFolder(std::string_view folder);

}  // namespace vel::server
