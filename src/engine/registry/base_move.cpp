/*
 * Turns the record of a move into bytes and back, and stores, loads and deletes it on disk.
 * Encoding and decoding share one field order, read back by position, so both must change
 * together. Loading tells a missing record, which is a normal result, from an unreadable or
 * malformed one, which is an error.
 */
#include "engine/registry/base_move.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/config.h"
#include "common/file_ops.h"
#include "common/file_util.h"
#include "common/path.h"

namespace vel::engine {

namespace {

constexpr std::string_view kMagic = "velmar base move 1";

void Put(std::string& out, std::string_view field) {
  out.append(field);
  out.push_back('\0');
}

}  // namespace

std::string EncodeMoveIntent(const MoveIntentT& m) {
  std::string out;
  Put(out, kMagic);
  for (const std::string* f : {&m.oldName, &m.newName, &m.oldPath, &m.newPath}) Put(out, *f);
  for (const MoveIntentT::File& f : m.files) {
    Put(out, f.from);
    Put(out, f.to);
  }
  return out;
}

Result<MoveIntentT> DecodeMoveIntent(std::string_view data) {
  std::vector<std::string_view> fields;
  // An empty field still uses up its NUL and is pushed, so an empty path keeps its position.
  while (!data.empty()) {
    const size_t end = data.find('\0');
    if (end == std::string_view::npos) return Error::Text("base move record: a field without its end");
    fields.push_back(data.substr(0, end));
    data.remove_prefix(end + 1);
  }
  if (fields.size() < 5 || fields[0] != kMagic) return Error::Text("base move record: not of this form");
  // Two files give 5 + 4 = 9 fields and pass; 8 leave 3 after the header, so one path lacks its
  // partner. Exactly 5 is a move without files.
  if ((fields.size() - 5) % 2 != 0) return Error::Text("base move record: a file without its new path");
  MoveIntentT m;
  m.oldName = fields[1];
  m.newName = fields[2];
  m.oldPath = fields[3];
  m.newPath = fields[4];
  for (size_t i = 5; i < fields.size(); i += 2) m.files.push_back({std::string(fields[i]), std::string(fields[i + 1])});
  return m;
}

Error WriteMoveIntent(const std::string& path, const MoveIntentT& m) {
  return WriteFileAtomic(path, EncodeMoveIntent(m), DefaultConfig.FileMode);
}

Result<std::optional<MoveIntentT>> ReadMoveIntent(const std::string& path) {
  Result<std::string> data = ReadWholeFile(path);
  if (!data) {
    if (data.error().ErrnoValue() == ENOENT) return std::optional<MoveIntentT>();
    return data.error();
  }
  Result<MoveIntentT> m = DecodeMoveIntent(*data);
  if (!m) return Error::Wrap(path, m.error());
  return std::optional<MoveIntentT>(std::move(*m));
}

Error RemoveMoveIntent(const std::string& path) {
  // c_str() would end at an inner NUL, and the unlink would hit a different, shorter path.
  if (HasNul(path)) return Error::Errno(EINVAL, "remove " + path);
  if (Fops().Unlink(path.c_str()) != 0 && errno != ENOENT) return Error::Errno(errno, "remove " + path);
  // Best effort: the record is read again at the next start either way.
  SyncFolderOf(path);
  return {};
}

}  // namespace vel::engine
