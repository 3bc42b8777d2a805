/*
 * Encodes a reply once and hands the hub its text as a shared constant string under the event
 * type.
 */
#include "web/commands/command.h"

#include <memory>

#include "common/event_hub.h"

namespace vel::web {

void PublishReply(EventSystemT& hub, int64_t type, const ReplyT& reply) {
  Result<std::string> bytes = reply.Encode();
  if (!bytes) return;
  hub.Publish(type, RawJsonT{std::make_shared<const std::string>(std::move(*bytes))});
}

}  // namespace vel::web
