#pragma once
// The registry of live client connections of both interfaces, in memory only.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vel::server {

struct ConnectT {
  std::string Uid;          // "c" + random decimal; the registry's key
  std::string Ip;           // remote "address:port"
  std::string User;         // login; empty for TCP until the client sends one
  std::string Src;          // "tcp" or "ws"
  std::string LastCommand;  // last WebSocket command name; empty for TCP
  std::chrono::system_clock::time_point Time;  // when added (wall clock)
  std::chrono::steady_clock::time_point Mono;  // when added (monotonic), for live times
};

// The registry. Every operation takes the registry's lock for its few
// instructions and calls nothing outside while holding it, so it nests inside
// any lock of the callers. Thread safe.
class Con {
 public:
  Con() = default;
  Con(const Con&) = delete;
  Con& operator=(const Con&) = delete;

  // Registers a new connection and returns a copy of its entry; callers keep
  // it to name the entry later. The uid is drawn again while it names a
  // registered entry. `closer` closes the connection; it is kept with the
  // entry and never called by the registry.
  ConnectT Add(std::string_view src, std::string_view user, std::string_view ip,
               std::function<void()> closer = {});
  // Removes the entry of e.Uid; nothing when there is none.
  void Del(const ConnectT& e);
  // Sets LastCommand of the entry of e.Uid; nothing when there is none. Only
  // a command's name belongs here, never its parameters.
  void SetCommand(const ConnectT& e, std::string_view cmd);
  // Sets User of the entry of e.Uid; nothing when there is none.
  void SetUser(const ConnectT& e, std::string_view user);
  // Copies of every entry, in no fixed order; later changes do not reach them.
  std::vector<ConnectT> GetAll() const;

 private:
  struct Slot {
    ConnectT entry;
    std::function<void()> closer;
  };
  mutable std::mutex mx;
  std::unordered_map<std::string, Slot> list_;
};

// The process-wide registry: the connection list spans the sessions of both servers.
extern Con Connects;

// Removes its entry from the registry when it goes out of scope, so that a
// connection task removes its entry on every way out.
class ConnectScope {
 public:
  ConnectScope(Con& reg, ConnectT entry) : reg_(&reg), entry_(std::move(entry)) {}
  ~ConnectScope() { reg_->Del(entry_); }
  ConnectScope(const ConnectScope&) = delete;
  ConnectScope& operator=(const ConnectScope&) = delete;
  const ConnectT& entry() const { return entry_; }

 private:
  Con* reg_;
  ConnectT entry_;
};

}  // namespace vel::server
