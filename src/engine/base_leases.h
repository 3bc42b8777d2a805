#pragma once
// Bases kept open by a layer while nobody holds them: each base such a layer
// opened is held by one registry connection for a short lease (10 s) after
// its last use ends, so that a run of requests (pages of an HTTP range
// query, series created over TCP) opens and closes (and rewrites the index
// files of) the base once, not per request. A removal, move or repair gives
// an idle hold back at once (BasesT::EndIdleUse); a reaper thread gives it
// back when the lease runs out. Process-wide, never destroyed: its thread
// waits until the process ends.

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "engine/bases.h"

namespace vel::engine {

class Quillbase;

// The engine of one base for one use: the engine the base has open, or else
// one held by a lease, taken for the use and kept a while after it. Not
// thread safe; one use on one thread.
class LeasedEngine {
 public:
  LeasedEngine() = default;
  ~LeasedEngine();
  LeasedEngine(const LeasedEngine&) = delete;
  LeasedEngine& operator=(const LeasedEngine&) = delete;

  // The base's open engine, or a lease's (connecting the base under label
  // when no lease holds it). Bases of the process-wide registry only.
  // Errors: the registry's Connect errors, BaseNotOpened when no engine came
  // of it. Not called under the registry's or a base's lock.
  Error Open(const BasePtr& b, std::string_view label);
  Quillbase& operator*() const { return *db_; }
  Quillbase* operator->() const { return db_.get(); }

 private:
  std::string name_;
  std::shared_ptr<Quillbase> db_;
  bool leased_ = false;
};

}  // namespace vel::engine
