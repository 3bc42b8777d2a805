#pragma once
// The record of a base move in progress, "bases.move" in the main folder:
// written (synced) before the first file of a rename or move is touched and
// deleted once the move is done or undone, so that the next start can finish
// or undo a move a crash cut short. The registry moves one base at a time
// (under its lock), so one record is enough.
//
// Form: the text "velmar base move 1", then the old name, the new name, the
// old folder, the new folder and each file's old and new path, every field
// ended by a NUL byte (paths never hold one).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vel::engine {

inline constexpr std::string_view kMoveRecordFile = "bases.move";

struct MoveIntentT {
  struct File {
    std::string from, to;
  };
  std::string oldName, newName;
  std::string oldPath, newPath;  // cleaned folders
  std::vector<File> files;       // in the order they are renamed
};

std::string EncodeMoveIntent(const MoveIntentT& m);
// Errors: a text naming what does not fit the form.
Result<MoveIntentT> DecodeMoveIntent(std::string_view data);

// Writes the record to `path`, synced with its folder.
Error WriteMoveIntent(const std::string& path, const MoveIntentT& m);
// nullopt when there is no record; the read's or the decoder's error.
Result<std::optional<MoveIntentT>> ReadMoveIntent(const std::string& path);
// Deletes the record (none is no error) and syncs its folder.
Error RemoveMoveIntent(const std::string& path);

}  // namespace vel::engine
