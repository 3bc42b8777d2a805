#pragma once
// The TCP server's pool of bases opened through it: one registry
// connection per base name, counted across connections and kept sessions.
// Every operation holds the pool's lock for its whole run, the registry's
// connect and disconnect included (lock order: a connection's BufferT lock,
// then the pool, then the registry of bases).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vel::engine {
class BasesT;
class Engine;
}  // namespace vel::engine

namespace vel::tcp {

class DBs {
 public:
  // Over the given registry, which outlives the pool.
  explicit DBs(engine::BasesT& bases) : bases_(bases) {}
  DBs(const DBs&) = delete;
  DBs& operator=(const DBs&) = delete;

  // A pooled name gets one more reference; otherwise the base is connected
  // in the registry (label names the caller) and pooled with count 1.
  // Registry errors pass unchanged (IncorrectBaseName, BaseBusy, the open's).
  Result<int64_t> Connect(std::string_view name, std::string_view label);
  // One reference less; the last one disconnects the base in the registry
  // and drops the entry (a failed disconnect leaves it at count 0 and is
  // returned). "not close connection on id:<key>" for an unknown key.
  Error Disconnect(int64_t key);
  // The pooled engine; "connection not found on id:<key>".
  Result<std::shared_ptr<engine::Engine>> Get(int64_t key);
  // The key of a pooled name; "connection not found on name:<name>".
  Result<int64_t> GetIndex(std::string_view name);
  // References of a key (0 when unknown); for tests and diagnostics.
  int64_t Count(int64_t key);
  // Empties both tables and restarts keys at 0 (at TCP start).
  void Reset();

 private:
  struct Store {
    std::shared_ptr<engine::Engine> DB;
    std::string key;  // base name
    int64_t count = 0;
  };
  std::mutex mu_;
  engine::BasesT& bases_;
  std::map<std::string, int64_t, std::less<>> h_;
  std::map<int64_t, Store> s_;
  int64_t nextKey_ = 0;
};

}  // namespace vel::tcp
