#pragma once
// The engine of a base for one call of a caller that holds no session (an
// HTTP range query, a TCP series creation): taken through an idle lease of
// the registry (BaseLeasesT), so that a run of such calls opens the base
// once, and given back when the call ends.

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "engine/base/engine.h"
#include "engine/registry/bases.h"

namespace vel::engine {

class LeasedEngine {
 public:
  explicit LeasedEngine(BasesT& bases) : bases_(bases) {}
  ~LeasedEngine();
  LeasedEngine(const LeasedEngine&) = delete;
  LeasedEngine& operator=(const LeasedEngine&) = delete;

  // The engine the base has open, used without a hold of its own; else
  // Lease. Lease's errors.
  Error Open(const BasePtr& b, std::string_view remote);
  // A use of the base's lease, connecting it when none holds it: the
  // lease's errors (BaseBusy, ErrNoDescriptors, the open's), or
  // BaseNotOpened when no engine came of it.
  Error Lease(const BasePtr& b, std::string_view remote);
  // A base that has an engine open is held by a registry connection of
  // this call alone (so that its holder's close waits for the call), any
  // other through Lease. Connect's or Lease's errors.
  Error Hold(const BasePtr& b, std::string_view remote);

  Engine& operator*() const { return *db_; }
  Engine* operator->() const { return db_.get(); }

 private:
  BasesT& bases_;
  std::string name_;
  std::shared_ptr<Engine> db_;
  bool leased_ = false;
  bool connected_ = false;
};

}  // namespace vel::engine
