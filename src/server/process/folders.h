#pragma once
// The two folders the start derives from the environment: the main folder
// (configuration file and store) and the root of the log folder; and the
// making of a folder with its missing parents.

#include <string>
#include <string_view>

#include "common/error.h"

namespace vel::server {

// The running executable's path (/proc/self/exe), or the OS error.
Result<std::string> ExecutablePath();

// The main folder from the executable's path and the VELMAR_DB_ROOT value:
// dbRoot as it is (not cleaned, not made absolute) when not empty, else the
// executable's folder (everything before its last "/"; "/" for one in the
// root folder, "./" for a path without "/"); either with one "/" added
// unless it already ends in "/".
std::string MainFolderOf(std::string_view exePath, std::string_view dbRoot);

// The main folder for this process. The executable's path is looked up
// first, so its failure is returned even when VELMAR_DB_ROOT is set; the
// caller prints it with the date and time and ends with status 1.
Result<std::string> GetDefPath();

// The log-folder root from the VEX_ROOT value: "./" when empty, else the
// lexically cleaned value followed by "/". The start appends "log/".
std::string LogRootOf(std::string_view vexRoot);

// LogRootOf(VEX_ROOT).
std::string GetLogPath();

// mkdir of every missing folder on the way to `path`, with DefaultConfig's
// mode. An existing folder is no error. Errors: the OS error of mkdir
// ("mkdir " and the part that failed) or ENOTDIR when `path` is not a
// folder in the end.
Error MakeFolders(const std::string& path);

}  // namespace vel::server
