// A base of plain series for the benchmarks that drive the registry.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "common/config.h"
#include "common/convert.h"
#include "engine/base/quillbase.h"
#include "engine/base/quillbase_internals.h"
#include "engine/registry/bases.h"

namespace vel::bench {

// Adds and connects base `name` (fs, 4 GB) in bases with series 1..nSeries
// of type LINT and no retention; aborts on any failure, as a benchmark
// cannot go on without it.
inline std::shared_ptr<engine::Quillbase> MakeBenchBase(engine::BasesT& bases, const std::string& name,
                                                        int64_t nSeries) {
  engine::BasePropsT p;
  p.Name = name;
  p.FsType = "fs";
  p.DbSize = "4gb";
  if (bases.Add(p) || bases.Connect(name, -1, "bench")) std::abort();
  auto q = engine::QuillbaseOf(**bases.Get(name));
  for (int64_t id = 1; id <= nSeries; ++id) {
    engine::SeriesT s;
    s.Id = id;
    s.Name = std::to_string(id);
    s.Type = karo::LINT;
    s.Looping.Type = LoopNone;
    if (engine::QuillbaseInternals::Series(*q).Add(s)) std::abort();
  }
  return q;
}

}  // namespace vel::bench
