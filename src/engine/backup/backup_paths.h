#pragma once
// Where backup files may be written and read from: the name templates of a
// backup, and the checks every backup or restore path passes once it is in
// its final form (after template expansion):
//  - the folder, cleaned, passes the path rule (ValidPath), also where its
//    symbolic links lead, and lies outside the configuration store's folder;
//  - the file name is one plain path component (ValidName, not empty);
//  - the file is opened without following a symbolic link at its name, must
//    be a regular file and must not be a file of any base (a base's block
//    file or parts, ".bmi", ".dmi", ".lock", ".srd", ".sbt"), by name and by
//    device and inode, nor the configuration file or the main folder's
//    "udl.key" by device and inode, so neither a name nor a link can make a
//    backup truncate a base's or the server's own file or a restore read one.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "engine/file/side_file.h"

namespace vel::engine {

class BasesT;

// What the checks know of the server around them; the server hands its own
// in (RunOptions::places, the web's task commands), a test its own.
struct BackupPlaces {
  // The main folder, ending in "/": its store folder "cfg" takes no backup,
  // its "udl.key" is guarded, relative base folders lie below it. Empty:
  // none of these, relative folders from the working folder.
  std::string mainPath;
  // The server's configuration file, guarded; empty: none.
  std::string configPath;
  // The registry whose bases' files are guarded; null: the run's own base
  // alone. Must outlive the places.
  BasesT* bases = nullptr;
};
// The places of reg's surroundings: its main folder, the configuration file
// of its settings as loaded now, reg itself.
BackupPlaces PlacesOf(BasesT& reg);

// The local time the templates use.
struct NameTime {
  int Year = 0;
  int Month = 1;  // 1..12
  int Day = 1;
  int Hour = 0;
  int Minute = 0;
};
// Now, in local time.
NameTime LocalNameTime();

// Expands a template: every "%y" by the year, then "%m" by the English
// month name ("January" ... "December"), "%d" by the day without a leading
// zero, "%t" by hour and minute as "HH_MM", and "%base" by the base name,
// in that order. Other text stays as it is.
std::string NameGenerator(std::string_view tmpl, std::string_view baseName, const NameTime& t);

// The cleaned folder; IncorrectTaskBackupPath when it or the folder its
// links lead to fails the path rule or lies in the configuration store.
Result<std::string> BackupFolder(std::string_view folder, const BackupPlaces& places);
// IncorrectTaskBackupName for an empty name or one that is not a plain
// path component.
Error CheckBackupName(std::string_view name);
// Makes the folder with its parents (the default folder mode); the OS error.
Error MakeBackupFolder(const std::string& folder);

// The file stems (cleaned folder, "/", name) of the base `own` and of every
// base of the places' registry; folders that are relative lie under the
// main folder.
std::vector<std::string> BaseStems(std::string_view own, const BackupPlaces& places);
// True when path, cleaned, is a file of a base of one of the stems.
bool IsBaseFile(std::string_view path, std::span<const std::string> stems);

// Opens a backup file after the checks of the file comment: for writing
// (read and write, created with the default file mode, truncated only once
// it passed them) or for reading. Errors: IncorrectTaskBackupName (a base's
// or the server's file, or not a regular file), the OS errors (ELOOP for a
// symbolic link).
Result<SideFd> OpenBackupFile(const std::string& path, bool write, std::span<const std::string> stems,
                              const BackupPlaces& places);

}  // namespace vel::engine
