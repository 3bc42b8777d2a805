#pragma once
// Base handles of a connection as the data commands resolve them. A client
// binds a handle (its own number) to a base with command 2 and names it as
// the first field of every data command; the handle's pool reference keeps
// the base connected, and so its engine open, for as long as the handle
// exists.

#include <cstdint>

#include "common/error.h"
#include "common/tide_buf.h"
#include "tcp/conn/conn.h"

namespace vel::tcp {

// The connection's pair of a handle, or null. For the connection's own task:
// the table is read without its lock, as only that task changes it. The
// pointer stays valid until the handle is closed.
DbPair* FindHandle(ConnT& c, int64_t handle);

// The pair holds an engine that has not been closed.
bool EngineOpen(const DbPair& p);

// Reads the handle field at rd's position and resolves it for a data
// command. A missing field or a handle the connection does not hold is
// answered with the error reply BaseIdNotFound; a handle whose engine is
// missing or closed with BaseNotOpened. On a refusal the result holds no
// pair and its error is the outcome of sending that reply (no error when it
// was written): the handler returns it as its own result and stops.
Result<DbPair*> LookupHandle(ConnT& c, TideBufT& rd);

// A data command's request as its handler starts on it.
struct DataRequest {
  TideBufT rd;                      // over the payload, positioned after the handle
  engine::Engine* db = nullptr;  // the handle's open engine, held by the handle
};
// Reads the request packet (GetPacket) and resolves its handle
// (LookupHandle). On failure the result's error is what the handler returns:
// the packet's read error (no reply was sent), or the outcome of the
// refusal's reply. The reader views the connection's payload buffer: valid
// until the next packet is read.
Result<DataRequest> ReadDataRequest(ConnT& c);

// The request of a data command on one series: ReadDataRequest, then the
// series id that follows the handle (missing: the error reply
// SeriesIdNotFound, the result then as ReadDataRequest's on a refusal).
struct SeriesRequest : DataRequest {
  int64_t id = 0;
};
Result<SeriesRequest> ReadSeriesRequest(ConnT& c);

// The request of a data command on one series at one time:
// ReadSeriesRequest, then the time that follows the id (missing: the error
// reply "invalid time", the result then as on any other refusal).
struct TimeRequest : SeriesRequest {
  int64_t time = 0;
};
Result<TimeRequest> ReadTimeRequest(ConnT& c);

// Detailed DEBUG lines of the data commands are written from debug level 3.
bool DetailLog();

}  // namespace vel::tcp
