#pragma once
// What the web side may ask of the TCP server without depending on it: the
// executable puts the TCP module's functions into the start hooks, the
// services object carries them, and the web property commands call them.
// Empty functions (no TCP server) do nothing and count no connections.

#include <cstdint>
#include <functional>

#include "common/error.h"

namespace vel::server {

struct TcpLinkT {
  // The reopen request: the listener closes and listens again on the
  // configuration's current address and port. Returns once the accept loop
  // has taken the request: the listen error when the new address cannot be
  // listened on (the listener is then back on its old address).
  std::function<Error()> UpdateSets;
  // Open TCP client connections.
  std::function<int64_t()> Connections;
};

}  // namespace vel::server
