#pragma once
// The files that make up a base "<folder>/<name>": one table, each use of
// them (a move, a removal, the size, the backup guard) picking its rows by
// flag. The uses differ on purpose: the open marker and the backup state
// move and go with the base but are no data, so they do not count for its
// size; the block file moves and counts only in the form its file system
// writes, while a removal and the backup guard take every form there is.
// Pure names and folder listings: no file is opened or changed here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vel::engine {

// The uses of a base's files.
enum BaseFileUse : uint8_t {
  kFileMoved = 1 << 0,    // renamed with the base
  kFileRemoved = 1 << 1,  // deleted with the base, and with a create's leftovers
  kFileSized = 1 << 2,    // counted in the base's size
  kFileGuarded = 1 << 3,  // never a backup's target nor a restore's source
};

struct BaseFileKind {
  std::string_view suffix;  // after the stem; for parts followed by the part number
  std::string_view fsType;  // a block file of that file system; empty: every base has it
  bool parts;               // one file a part: "<stem>.p" and the part number
  uint8_t uses;             // BaseFileUse bits
};

// In the order a move renames and a removal deletes them, block file first.
inline constexpr BaseFileKind kBaseFiles[] = {
    {".db", "fs", false, kFileMoved | kFileRemoved | kFileSized | kFileGuarded},
    {".p", "fs_mp", true, kFileMoved | kFileRemoved | kFileSized | kFileGuarded},
    {".bmi", "", false, kFileMoved | kFileRemoved | kFileSized | kFileGuarded},  // block index
    {".dmi", "", false, kFileMoved | kFileRemoved | kFileSized | kFileGuarded},  // freed-block list
    {".srd", "", false, kFileMoved | kFileRemoved | kFileSized | kFileGuarded},  // series file
    {".lock", "", false, kFileMoved | kFileRemoved | kFileGuarded},              // open marker
    {".sbt", "", false, kFileMoved | kFileRemoved | kFileGuarded},               // backup state
    {".cdi", "", false, kFileMoved | kFileRemoved | kFileGuarded},               // read hints, see chain_directory_file.h
    {".rws", "", false, kFileMoved | kFileRemoved | kFileGuarded},               // write journal, see journal_fs.h
    {".rwt", "", false, kFileMoved | kFileRemoved | kFileGuarded},               // its second file
};

// In place of a file system: the block files of every one.
inline constexpr std::string_view kAnyFs = "*";

// The number of a part file from the text after "<name>.p", as the
// multipart file system writes it: decimal, no leading zero, at most 18
// digits. None for anything else ("<name>.pump.p0" is another base's).
std::optional<uint64_t> PartNumber(std::string_view digits);

// The part files of base `name` in the folder, "<folder>/<name>.p<N>", in
// ascending part order; the folder's open error.
Result<std::vector<std::string>> PartFiles(const std::string& folder, const std::string& name);

// The files of base `name` in the folder that `use` takes, in table order:
// the fixed names whether they exist or not, the part files found in the
// folder. Block files only of fsType (kAnyFs: of every file system; a type
// without a block file, such as "mem_fs", takes none). A folder that cannot
// be listed gives no part files, its error in *listErr when given.
std::vector<std::string> BaseFilePaths(const std::string& folder, const std::string& name, uint8_t use,
                                       std::string_view fsType, Error* listErr = nullptr);

// True when the text after a stem (".bmi", ".p3", ...) names a file that
// `use` takes, block files of every file system included.
bool IsBaseFileSuffix(std::string_view suffix, uint8_t use);

// The first file of the block file at stem: "<stem>.db" for "fs",
// "<stem>.p0" for "fs_mp"; empty for a file system without one.
std::string FirstBlockFile(const std::string& stem, std::string_view fsType);

}  // namespace vel::engine
