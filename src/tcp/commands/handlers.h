#pragma once
// The command handlers of the TCP protocol, one per command code. Each reads
// its own request packet from the connection, writes its own reply and
// publishes its change event after the reply was written; the error it
// returns is for the dispatcher's log only.

#include "common/error.h"
#include "tcp/conn/conn.h"

namespace vel::tcp {

// Base handles (handles.cpp).
Error fBaseOpen(ConnT& c);   // 2
Error fBaseClose(ConnT& c);  // 7

// Point reads and boundaries, range reads (data_reads.cpp).
Error fDataGetBoundary(ConnT& c);     // 21
Error fDataGetCP(ConnT& c);           // 22
Error fDataGetFromCP(ConnT& c);       // 23
Error fDataGetRangeFromCP(ConnT& c);  // 24
Error fGetRangeDirection(ConnT& c);   // 25
Error fGetValueAtTime(ConnT& c);      // 30
Error fGetLastValue(ConnT& c);        // 33

// Row writes and deletions (row_writes.cpp).
Error fDataAddRow(ConnT& c);      // 26
Error fDataDeleteRow(ConnT& c);   // 27
Error fDataDeleteRows(ConnT& c);  // 28
Error fAddRows(ConnT& c);         // 32

// Users (user_cmds.cpp).
Error fUserGetList(ConnT& c);  // 13 (no packet)
Error fUserGetInfo(ConnT& c);  // 14
Error fUserCreate(ConnT& c);   // 15
Error fUserRemove(ConnT& c);   // 16
Error fUpdateUser(ConnT& c);   // 17

// Server properties (props_cmds.cpp).
Error fPropsGetList(ConnT& c);  // 18 (no packet)
Error fPropsGetInfo(ConnT& c);  // 19
Error fPropsSet(ConnT& c);      // 20

// Base transit values (transit_cmds.cpp).
Error fBaseGetTransitValue(ConnT& c);     // 37
Error fBaseSetTransitValue(ConnT& c);     // 38
Error fBaseRemoveTransitValue(ConnT& c);  // 39

// Tag groups (group_cmds.cpp).
Error fGroupAdd(ConnT& c);         // 40
Error fGroupUpdate(ConnT& c);      // 41
Error fGroupDelete(ConnT& c);      // 42
Error fGroupGetAll(ConnT& c);      // 43
Error fGroupGetRefs(ConnT& c);     // 44
Error fGroupAddRefs(ConnT& c);     // 45
Error fGroupRemoveRefs(ConnT& c);  // 46

// Cached row writes (cached_writes.cpp).
Error fAddRowCache(ConnT& c);            // 29
Error fGetAddRowCacheErrors(ConnT& c);   // 35 (no packet)

// Aggregates (math_cmds.cpp).
Error fMathFunc(ConnT& c);  // 31

// Base management (base_cmds.cpp).
Error fBaseCreate(ConnT& c);   // 1
Error fBaseGetInfo(ConnT& c);  // 3
Error fBaseGetList(ConnT& c);  // 4 (no packet)
Error fBaseRemove(ConnT& c);   // 5
Error fBaseUpdate(ConnT& c);   // 6
Error fBaseRepair(ConnT& c);   // 36
Error fBaseStat(ConnT& c);     // 60

// Series (series_cmds.cpp).
Error fSeriesCreate(ConnT& c);       // 8
Error fSeriesRemove(ConnT& c);       // 9
Error fSeriesUpdate(ConnT& c);       // 10
Error fSeriesGetAll(ConnT& c);       // 11
Error fSeriesGetInfo(ConnT& c);      // 12
Error fSeriesGetInfoById(ConnT& c);  // 34

}  // namespace vel::tcp
