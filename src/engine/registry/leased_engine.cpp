#include "engine/registry/leased_engine.h"

#include "common/errors.h"
#include "common/logger.h"

namespace vel::engine {

LeasedEngine::~LeasedEngine() {
  db_.reset();
  if (leased_) bases_.Leases().Release(name_);
  if (connected_) {
    if (Error e = bases_.Disconnect(name_, -1)) VLOG_ERROR(e);
  }
}

Error LeasedEngine::Hold(const BasePtr& b, std::string_view remote) {
  if (leased_ || connected_) return {};
  // A leased base stays with its lease, which each use renews.
  if (bases_.Leases().Holds(b->Name())) return Lease(b, remote);
  if (std::shared_ptr<Engine> open = b->Db(); !open || open->IsClose()) return Lease(b, remote);
  // Should its holder close it before this connect, the connect opens it
  // again and the end of the call closes it.
  name_ = b->Name();
  if (Error e = bases_.Connect(name_, -1, remote)) return e;
  connected_ = true;
  db_ = b->Db();
  if (!db_) return errs::BaseNotOpened;
  return {};
}

Error LeasedEngine::Open(const BasePtr& b, std::string_view remote) {
  db_ = b->Db();
  if (db_ && !db_->IsClose()) {
    name_ = b->Name();
    return {};
  }
  return Lease(b, remote);
}

Error LeasedEngine::Lease(const BasePtr& b, std::string_view remote) {
  if (leased_) return {};
  name_ = b->Name();
  if (Error e = bases_.Leases().Acquire(name_, remote)) return e;
  leased_ = true;
  db_ = b->Db();
  if (!db_ || db_->IsClose()) {
    // The hold outlived its engine (a shutdown closed every base): open it
    // again, keeping the one connection the hold counts.
    if (Error e = bases_.Connect(name_, -1, remote)) return e;
    (void)bases_.Disconnect(name_, -1);
    db_ = b->Db();
  }
  if (!db_) return errs::BaseNotOpened;
  return {};
}

}  // namespace vel::engine
