#pragma once
// What the web side may ask of the TCP server without depending on it: the
// TCP module registers its functions here at start-up, and the web property
// commands call them. Before registration (or in a process without a TCP
// server) the calls do nothing and count no connections.

#include <cstdint>
#include <functional>

namespace vel::server {

struct TcpLinkT {
  // The reopen request: the listener closes and listens again on the
  // configuration's current address and port. Returns once the accept loop
  // has taken the request.
  std::function<void()> UpdateSets;
  // Open TCP client connections.
  std::function<int64_t()> Connections;
};

// Start-up, before the web server starts. Not thread safe against the calls
// below: register once, before any client is served.
void SetTcpLink(TcpLinkT link);

void UpdateTcpListener();
int64_t TcpConnectionsCount();

}  // namespace vel::server
