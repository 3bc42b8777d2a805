/*
 * Shares one registry connection per base name among many users. One table leads from name to key,
 * the other from key to engine, name and reference count; both change under the same lock, so they
 * stay in step. Callers keep the key from Connect and give it back to Disconnect once for each
 * Connect.
 */
#include "tcp/conn/pool.h"

#include <limits>

#include "engine/base/base.h"
#include "engine/base/engine.h"
#include "engine/registry/bases.h"

namespace vel::tcp {

Result<int64_t> DBs::Connect(std::string_view name, std::string_view label) {
  std::lock_guard lk(mu_);
  if (auto it = h_.find(name); it != h_.end()) {
    Store& st = s_[it->second];
    // An entry left at count 0 by a failed disconnect still has its engine and is taken up again
    // here without asking the registry.
    if (st.count > 0 || st.DB) {
      ++st.count;
      return it->second;
    }
  }
  if (Error e = bases_.Connect(name, -1, label); !e.ok()) return e;
  // The connect above already took a registry reference, so a failed lookup has to give it back.
  auto rec = bases_.Get(name);
  if (!rec.ok()) {
    (void)bases_.Disconnect(name, -1);
    return rec.error();
  }
  std::shared_ptr<engine::Engine> db = (*rec)->Db();
  if (auto it = h_.find(name); it != h_.end()) {  // an entry left at count 0
    Store& st = s_[it->second];
    st.DB = std::move(db);
    st.count = 1;
    return it->second;
  }
  const int64_t key = nextKey_;
  nextKey_ = nextKey_ >= std::numeric_limits<int64_t>::max() - 1 ? 0 : nextKey_ + 1;
  h_.emplace(std::string(name), key);
  s_[key] = Store{std::move(db), std::string(name), 1};
  return key;
}

Error DBs::Disconnect(int64_t key) {
  std::lock_guard lk(mu_);
  auto it = s_.find(key);
  if (it == s_.end()) return Error::Text("not close connection on id:" + std::to_string(key));
  Store& st = it->second;
  if (st.count > 1) {
    --st.count;
    return {};
  }
  st.count = 0;
  if (Error e = bases_.Disconnect(st.key, -1); !e.ok()) return e;
  // The name must go first: st.key lives inside the entry that the next line destroys.
  h_.erase(st.key);
  s_.erase(it);
  return {};
}

Result<std::shared_ptr<engine::Engine>> DBs::Get(int64_t key) {
  std::lock_guard lk(mu_);
  auto it = s_.find(key);
  if (it == s_.end()) return Error::Text("connection not found on id:" + std::to_string(key));
  // The caller shares ownership, so the engine object outlives the removal of its entry.
  return it->second.DB;
}

Result<int64_t> DBs::GetIndex(std::string_view name) {
  std::lock_guard lk(mu_);
  auto it = h_.find(name);
  if (it == h_.end()) return Error::Text("connection not found on name:" + std::string(name));
  return it->second;
}

int64_t DBs::Count(int64_t key) {
  std::lock_guard lk(mu_);
  auto it = s_.find(key);
  return it == s_.end() ? 0 : it->second.count;
}

void DBs::Reset() {
  std::lock_guard lk(mu_);
  h_.clear();
  s_.clear();
  nextKey_ = 0;
}

}  // namespace vel::tcp
