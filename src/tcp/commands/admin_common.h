#pragma once
// Pieces the base and series commands share: the request that begins with a
// base name, the acknowledgement that is followed by a change event, and
// looping settings as requests give them and events show them.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/config.h"
#include "common/error.h"
#include "common/json_writer.h"
#include "common/value.h"
#include "tcp/conn/conn.h"

namespace vel::tcp {

// A command's request packet and the base name it begins with.
struct NamedRequest {
  std::optional<TideBufT> rd;  // over the connection's payload buffer, after the name
  std::string name;
};

// Reads the request packet and its base-name field. False when the command
// has ended: *out then holds the packet's read error (no reply), or the
// result of writing the BaseIncorrectName reply to a missing or incomplete
// name.
bool ReadNamedRequest(ConnT& c, NamedRequest& r, Error* out);

// Writes the acknowledgement; once it is written, publishes the event (type,
// cmd, p; id and desc empty, code 0) to the connection's hub. A failed write
// is logged "error write response " + text, returned, and nothing is
// published.
Error AckAndPublish(ConnT& c, int64_t type, std::string cmd, ValueMap p);

// Writes the event's "p" (one value) with the records' own JSON writers.
using PWriter = std::function<void(JsonWriter&)>;
// AckAndPublish of a "p" written by `p`, keys in the records' order.
Error AckAndPublish(ConnT& c, int64_t type, std::string_view cmd, const PWriter& p);

// A data reply's failed write, logged as AckAndPublish does.
Error SendLogged(ConnT& c, TideBufT& pkt);
// AckAndPublish with a data reply in place of the acknowledgement.
Error SendAndPublish(ConnT& c, TideBufT& pkt, int64_t type, std::string cmd, ValueMap p);
Error SendAndPublish(ConnT& c, TideBufT& pkt, int64_t type, std::string_view cmd, const PWriter& p);

// A looping setting from a request: an empty lifetime means none (0),
// another one must pass ParseDuration, whose error comes back as it is.
Result<LoopingT> MakeLooping(uint8_t type, std::string lt);

// {"type": number, "lt": text}, as events show a looping setting.
Value LoopingValue(const LoopingT& l);

}  // namespace vel::tcp
