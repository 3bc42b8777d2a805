#pragma once
// What the base commands share with the series commands.

#include "engine/base/base.h"
#include "web/protocol/packet.h"

namespace vel::web {

// The base under "BaseInst" of the reply, in its JSON form.
void PutBaseInst(ReplyT& r, const engine::BaseT& b);

}  // namespace vel::web
