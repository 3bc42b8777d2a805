#pragma once
// The frames of change events the sessions get: one encoding of a delivered
// list shared by every session it goes to, except for a session that holds
// a base a status event reports opened (status 1), which gets its own copy
// with that status shown as 3 (bit 1: the session holds the base itself).

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/event_hub.h"
#include "web/commands/command.h"

namespace vel::web {

class EventFramesT {
 public:
  explicit EventFramesT(EventSystemT& hub) : hub_(hub) {}
  EventFramesT(const EventFramesT&) = delete;
  EventFramesT& operator=(const EventFramesT&) = delete;

  // The frame of list for session s (flag: the hub's, set when a status
  // event may be among them); null when the list cannot be encoded (logged).
  // The hub calls the observers of one list one after another under its
  // lock, so the shared encoding is made once per delivery.
  std::shared_ptr<const std::string> For(const std::vector<EventT>& list, bool flag, const CommandSessionT& s);

 private:
  std::shared_ptr<const std::string> shared(const std::vector<EventT>& list);

  EventSystemT& hub_;
  std::mutex mu_;
  uint64_t number_ = 0;
  std::shared_ptr<const std::string> frame_;
};

}  // namespace vel::web
