#pragma once
// Change events whose "p" holds records as their own JSON writers write them,
// keys in the records' declared order, where an OutPacketT's map would sort
// them: the same bytes the replies carry.

#include <functional>
#include <string_view>

#include "common/event_hub.h"
#include "common/json_writer.h"

namespace vel::server {

// {"cmd": cmd, "id": "", "p": what `p` writes (one value), "code": 0,
// "desc": ""} as one shared payload for EventSystemT::Publish.
RawJsonT RecordEvent(std::string_view cmd, const std::function<void(JsonWriter&)>& p);

}  // namespace vel::server
