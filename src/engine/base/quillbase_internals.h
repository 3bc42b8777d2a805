#pragma once
// The doors into one open base's engine that its own parts need: the series
// table, the block store, the record and the file stem. For src/engine
// (backup, restore, repair, the registry, the series table's storage) and
// tests only; the layer check refuses it to the rest of src, whose code
// uses the face of Quillbase.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "engine/base/quillbase.h"

namespace vel::engine {

struct QuillbaseInternals {
  static MapSeries& Series(Quillbase& q) { return q.Series(); }
  static BlocksT& GetBlockList(Quillbase& q) { return q.GetBlockList(); }
  // The series' block index; null when it has none.
  static BlockIndexPtr GetBlockIndex(Quillbase& q, int64_t id) { return q.GetBlockIndex(id); }
  // The file stem: the cleaned folder, "/", the base name.
  static const std::string& Path(const Quillbase& q) { return q.Path(); }
  static BaseT& DB(Quillbase& q) { return q.DB(); }
  // The write batch's run entries, for tests and load programs that drive
  // one of them alone.
  static Error AddRun(Quillbase& q, int64_t id, std::span<const RunRow> rows, size_t& stored) {
    return q.AddRun(id, rows, stored);
  }
  static Error AddFixedRun(Quillbase& q, int64_t id, std::span<const RowT> rows, size_t& stored) {
    return q.AddFixedRun(id, rows, stored);
  }
};

}  // namespace vel::engine
