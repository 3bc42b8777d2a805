#pragma once
// Server properties over the web API ("getPropsList", "updateProps") and
// the server-state snapshot ("getServerInfo").

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/error.h"
#include "common/json_writer.h"
#include "server/process/services.h"

namespace vel::web {

// Requests on the route "ws" being handled, refused ones included; global as the listener counts them and the
// props command, in another layer, reads them.
extern std::atomic<int64_t> WebApiConnections;

struct StateInfoT {
  std::string CacheMemSize;       // always empty
  std::string IndexMemSize;       // always empty
  std::string TotalBaseMemUsage;  // TotalBaseMemBytesUsage, readable, 2 decimals
  // Heap bytes in use: glibc's allocated arena bytes plus mmapped blocks.
  uint64_t TotalBaseMemBytesUsage = 0;
  int64_t CountOpenedBases = 0;
  int64_t ConnectionsToBases = 0;
  int64_t TcpConnectionsCount = 0;
  int64_t WebApiConnections = 0;
};
void WriteJson(JsonWriter& w, const StateInfoT& s);

// The first reading of the memory statistics at start-up.
void InitStateInfo();
// A consistent snapshot; two callers never fill it at the same time.
StateInfoT GetServerInfo(const server::ServicesT& svc);

}  // namespace vel::web
