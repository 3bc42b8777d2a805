#include "server/process/connects.h"

#include "common/random_id.h"

namespace vel::server {

Con Connects;

ConnectT Con::Add(std::string_view src, std::string_view user, std::string_view ip,
                  std::function<void()> closer) {
  Slot s;
  s.entry.Ip = ip;
  s.entry.User = user;
  s.entry.Src = src;
  s.closer = std::move(closer);
  std::lock_guard lk(mx);
  // A repeated uid would overwrite a live entry, and that connection's Del
  // would then remove the other one.
  do s.entry.Uid = GenSUid("c");
  while (list_.contains(s.entry.Uid));
  s.entry.Time = std::chrono::system_clock::now();
  s.entry.Mono = std::chrono::steady_clock::now();
  ConnectT copy = s.entry;
  list_.emplace(copy.Uid, std::move(s));
  return copy;
}

void Con::Del(const ConnectT& e) {
  decltype(list_)::node_type gone;
  {
    std::lock_guard lk(mx);
    gone = list_.extract(e.Uid);
  }
  // The closer may own the connection: it is destroyed outside the lock.
}

void Con::SetCommand(const ConnectT& e, std::string_view cmd) {
  std::lock_guard lk(mx);
  if (auto it = list_.find(e.Uid); it != list_.end()) it->second.entry.LastCommand = cmd;
}

void Con::SetUser(const ConnectT& e, std::string_view user) {
  std::lock_guard lk(mx);
  if (auto it = list_.find(e.Uid); it != list_.end()) it->second.entry.User = user;
}

std::vector<ConnectT> Con::GetAll() const {
  std::lock_guard lk(mx);
  std::vector<ConnectT> out;
  out.reserve(list_.size());
  for (const auto& [uid, s] : list_) out.push_back(s.entry);
  return out;
}

}  // namespace vel::server
